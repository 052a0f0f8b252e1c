// The sshd test bed: OpenSSH's sshd on a loopback port with throw-away host
// keys (RSA, DSA, ECDSA) and a configuration per test, a client key it
// accepts, and an echo server for direct-tcpip channels to reach.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnell::test {

// CI=true: what a test needs must be there, a test never skips for its lack.
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Skips the test with the reason when sshd cannot run here; under CI=true it fails instead.
#define SSHD_REQUIRED(bed)                                                        \
  do {                                                                            \
    if (!(bed).Started()) {                                                       \
      if (UnderCi()) FAIL() << "sshd did not start: " << (bed).Why();             \
      GTEST_SKIP() << "sshd cannot start here: " << (bed).Why();                  \
    }                                                                             \
  } while (0)

inline int RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A listening socket on 127.0.0.1 at a port the system picks.
inline int ListenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && listen(fd, 16) == 0)
    port = ntohs(a.sin_port);
  return fd;
}

inline int FreeLoopbackPort() {
  int port = 0;
  close(ListenOnLoopback(port));
  return port;
}

inline bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Keys made once per test process: ssh-keygen is slow for RSA and DSA.
class SshKeys {
 public:
  static SshKeys& Get() {
    static SshKeys keys;
    return keys;
  }
  const std::string& Dir() const { return FDir; }
  std::string File(const std::string& name) const { return FDir + "/" + name; }
  bool Ok() const { return FOk; }

 private:
  SshKeys() {
    char pattern[] = "/tmp/tarnell-sshkeys-XXXXXX";
    if (!mkdtemp(pattern)) return;
    FDir = pattern;
    FOk = Make("host_rsa", "-t rsa -b 2048") && Make("host_ecdsa", "-t ecdsa -b 256") &&
          Make("client_rsa", "-t rsa -b 2048") && Make("client_ecdsa", "-t ecdsa -b 256") &&
          Make("other_rsa", "-t rsa -b 2048");
    FHasDsa = Make("host_dsa", "-t dsa");
    std::ofstream(File("authorized_keys")) << Read(File("client_rsa.pub")) << Read(File("client_ecdsa.pub"));
  }
  ~SshKeys() {
    if (!FDir.empty()) std::filesystem::remove_all(FDir);
  }
  bool Make(const std::string& name, const std::string& options) {
    return RunQuiet("ssh-keygen -q -m PEM -N '' " + options + " -f " + File(name)) == 0;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 public:
  bool FHasDsa = false;

 private:
  std::string FDir;
  bool FOk = false;
};

// One sshd process for the life of the object; `extra` lines come first in
// the configuration (algorithm settings, RekeyLimit, PermitOpen...).
class SshdServer {
 public:
  explicit SshdServer(const std::string& extra = "", bool withDsa = false) {
    if (access("/usr/sbin/sshd", X_OK) != 0) {
      FWhy = "/usr/sbin/sshd is not installed (openssh-server)";
      return;
    }
    SshKeys& keys = SshKeys::Get();
    if (!keys.Ok()) {
      FWhy = "ssh-keygen failed";
      return;
    }
    if (geteuid() == 0) mkdir("/run/sshd", 0755);  // sshd's privilege separation folder
    char pattern[] = "/tmp/tarnell-sshd-XXXXXX";
    if (!mkdtemp(pattern)) return;
    FDir = pattern;
    FPort = FreeLoopbackPort();
    std::ofstream cfg(FDir + "/sshd_config");
    // sshd takes the first value of a keyword: the test's own lines go first.
    cfg << extra << "\n";
    cfg << "Port " << FPort << "\nListenAddress 127.0.0.1\n"
        << "HostKey " << keys.File("host_rsa") << "\nHostKey " << keys.File("host_ecdsa") << "\n";
    if (withDsa && keys.FHasDsa) cfg << "HostKey " << keys.File("host_dsa") << "\n";
    cfg << "PidFile " << FDir << "/sshd.pid\nAuthorizedKeysFile " << keys.File("authorized_keys") << "\n"
        << "StrictModes no\nPermitRootLogin yes\nUsePAM no\nPasswordAuthentication yes\n"
        << "AllowTcpForwarding yes\nLogLevel ERROR\nMaxStartups 100\n"
        // sshd runs a session's command with the user's shell; bash, started so by sshd,
        // reads the user's rc files (seconds on some machines) unless it is a nested shell.
        // The tests check the channel, not the login user's start-up.
        << "SetEnv SHLVL=1\nPermitUserRC no\n";
    cfg.close();
    std::fflush(nullptr);  // the child would write out what stdout still buffers
    FPid = fork();
    if (FPid == 0) {
      // sshd ends with the test process, and holds none of its output pipes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string log = FDir + "/sshd.log";
      if (!freopen(log.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(127);
      const std::string config = FDir + "/sshd_config";
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !CanConnect(FPort); ++i) {
      int status;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        FWhy = "sshd exited: " + Log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FStarted = CanConnect(FPort);
    if (!FStarted) FWhy = "sshd did not listen: " + Log();
  }
  ~SshdServer() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
    if (!FDir.empty()) std::filesystem::remove_all(FDir);
  }
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  bool Started() const { return FStarted; }
  const std::string& Why() const { return FWhy; }
  // The server going away: sshd and every process it started for its
  // connections end at once (SIGKILL), so their sockets close.
  void Kill() {
    if (FPid <= 0) return;
    KillTree(FPid);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
  int Port() const { return FPort; }
  std::string Log() const {
    std::ifstream in(FDir + "/sshd.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  // The process and its descendants (found through /proc), children first stopped
  // with the parent so that none starts another meanwhile.
  static void KillTree(pid_t pid) {
    kill(pid, SIGSTOP);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;) KillTree(child);
    kill(pid, SIGKILL);
  }

  std::string FDir, FWhy;
  int FPort = 0;
  pid_t FPid = -1;
  bool FStarted = false;
};

// A local user with a password, for password and keyboard-interactive logins, while the
// object lives; only root can make one. A user the tests made (its comment says so) is
// removed when the last test process that uses it ends, so a machine is left as found;
// one that was there before is never touched. Test processes running at the same time
// share the user: each holds a shared lock on a file while it uses it, and only one that
// gets the lock alone removes the user.
class TestPasswordUser {
 public:
  TestPasswordUser(std::string name, const std::string& password) : FName(std::move(name)) {
    if (geteuid() != 0) {
      FWhy = "making a local user with a password needs root";
      return;
    }
    FLock = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FLock < 0 || flock(FLock, LOCK_SH) != 0) {
      FWhy = std::string("cannot lock ") + kLockFile;
      return;
    }
    // Two processes may both find no user; the second useradd then fails harmlessly.
    RunQuiet("id " + FName + " || useradd -M -s /bin/sh -c '" + kComment + "' " + FName);
    FReady = RunQuiet("echo '" + FName + ":" + password + "' | chpasswd") == 0;
    if (!FReady) FWhy = "useradd or chpasswd failed for " + FName;
  }
  ~TestPasswordUser() {
    if (FLock < 0) return;
    // Alone on the lock: no other test process uses the user.
    if (flock(FLock, LOCK_EX | LOCK_NB) == 0 && MadeByTests()) RunQuiet("userdel -f " + FName);
    close(FLock);
  }
  TestPasswordUser(const TestPasswordUser&) = delete;
  TestPasswordUser& operator=(const TestPasswordUser&) = delete;

  bool Ready() const { return FReady; }
  const std::string& Why() const { return FWhy; }
  // Root could make the user but did not.
  bool Failed() const { return !FReady && FLock >= 0; }

 private:
  static constexpr const char* kLockFile = "/run/tarnell-test-user.lock";
  static constexpr const char* kComment = "Tarnell test user";

  bool MadeByTests() const {
    const passwd* entry = getpwnam(FName.c_str());
    return entry != nullptr && entry->pw_gecos != nullptr && std::string(entry->pw_gecos) == kComment;
  }

  std::string FName, FWhy;
  int FLock = -1;
  bool FReady = false;
};

// Echoes every connection's bytes back until the peer closes.
class EchoServer {
 public:
  EchoServer() {
    FListen = ListenOnLoopback(FPort);
    FThread = std::thread([this] { Accept(); });
  }
  ~EchoServer() {
    FStop = true;
    shutdown(FListen, SHUT_RDWR);
    close(FListen);
    FThread.join();
    for (std::thread& t : FClients) t.join();
  }
  int Port() const { return FPort; }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0 || FStop) {
        if (fd >= 0) close(fd);
        return;
      }
      FClients.emplace_back([fd] {
        char buf[65536];
        for (;;) {
          const ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          ssize_t off = 0;
          while (off < n) {
            const ssize_t w = send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
        close(fd);
      });
    }
  }

  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::vector<std::thread> FClients;
};

}  // namespace tarnell::test
