// The sshd test bed: OpenSSH's sshd on a loopback port with throw-away host
// keys (RSA, DSA, ECDSA) and a configuration per test, a client key it
// accepts, and an echo server for direct-tcpip channels to reach.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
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

#include "peers/LocalDaemon.h"

namespace tarnell::test {

// Skips the test with the reason when sshd cannot run here; under CI=true it fails instead.
#define SSHD_REQUIRED(bed)                                                        \
  do {                                                                            \
    if (!(bed).Started()) {                                                       \
      if (UnderCi()) FAIL() << "sshd did not start: " << (bed).Why();             \
      GTEST_SKIP() << "sshd cannot start here: " << (bed).Why();                  \
    }                                                                             \
  } while (0)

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
    std::ofstream(File("authorized_keys")) << ReadTextFile(File("client_rsa.pub"))
                                           << ReadTextFile(File("client_ecdsa.pub"));
  }
  ~SshKeys() {
    if (!FDir.empty()) std::filesystem::remove_all(FDir);
  }
  bool Make(const std::string& name, const std::string& options) {
    return RunQuiet("ssh-keygen -q -m PEM -N '' " + options + " -f " + File(name)) == 0;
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
    FDaemon = std::make_unique<TLocalDaemon>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", FDir + "/sshd_config"}, FDir + "/sshd.log", FPort,
        5000);
  }
  ~SshdServer() {
    FDaemon.reset();
    if (!FDir.empty()) std::filesystem::remove_all(FDir);
  }
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  bool Started() const { return FDaemon && FDaemon->Started(); }
  std::string Why() const { return FDaemon ? FDaemon->Why() : FWhy; }
  // The server going away: sshd and every process it started for its
  // connections end at once (SIGKILL), so their sockets close.
  void Kill() {
    if (FDaemon) FDaemon->Kill();
  }
  int Port() const { return FPort; }
  std::string Log() const { return ReadTextFile(FDir + "/sshd.log"); }

 private:
  std::string FDir, FWhy;
  int FPort = 0;
  std::unique_ptr<TLocalDaemon> FDaemon;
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
