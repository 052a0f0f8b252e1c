// Server programs the tests run on loopback (sshd, HTTP proxies): started from an
// argument vector, never through a shell, with their output in a log file, ending
// with the test process; ready once their port takes connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnell::test {

// CI=true: what a test needs must be there, a test never skips for its lack.
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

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

// A connection to 127.0.0.1:`port` whose reads give up after 10 s (a silent peer
// fails the test, never hangs it); -1 where nothing takes it.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

inline bool CanConnect(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One program for the life of the object.
class TLocalDaemon {
 public:
  // Starts argv[0] with `argv`, its standard error in `logPath`, and waits up to
  // `waitMs` for 127.0.0.1:`port` to take connections.
  TLocalDaemon(const std::vector<std::string>& argv, std::string logPath, int port, int waitMs)
      : FLogPath(std::move(logPath)) {
    if (access(argv[0].c_str(), X_OK) != 0) {
      FWhy = argv[0] + " is not installed";
      return;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::fflush(nullptr);  // the child would write out what stdout still buffers
    FPid = fork();
    if (FPid == 0) {
      // The program ends with the test process, and holds none of its output pipes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (!freopen(FLogPath.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(127);
      execv(args[0], args.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!CanConnect(port) && std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(FPid, &status, WNOHANG) == FPid) {
        FPid = -1;
        FWhy = argv[0] + " exited: " + Log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    FStarted = CanConnect(port);
    if (!FStarted) FWhy = argv[0] + " did not listen: " + Log();
  }
  // Asks the program to end (SIGTERM) and waits for it.
  ~TLocalDaemon() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    waitpid(FPid, nullptr, 0);
  }
  TLocalDaemon(const TLocalDaemon&) = delete;
  TLocalDaemon& operator=(const TLocalDaemon&) = delete;

  bool Started() const { return FStarted; }
  const std::string& Why() const { return FWhy; }
  std::string Log() const { return ReadTextFile(FLogPath); }
  // The program and every process it started end at once (SIGKILL), so their sockets close.
  void Kill() {
    if (FPid <= 0) return;
    KillTree(FPid);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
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

  std::string FLogPath, FWhy;
  pid_t FPid = -1;
  bool FStarted = false;
};

}  // namespace tarnell::test
