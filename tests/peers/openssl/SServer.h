// `openssl s_server` on a free loopback port for the TLS peer tests, stopped at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "peers/openssl/OpenSslCli.h"

namespace tarnell::test {

inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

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

// `openssl s_server -www` with the folder's cert.pem and key.pem; its output goes to
// `logFile` in the folder when one is named.
class SServer {
 public:
  SServer(const ScratchDir& dir, const std::vector<std::string>& extra, const std::string& logFile = {})
      : FPort(FreeLoopbackPort()) {
    std::vector<std::string> args{"openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(FPort),
                                  "-cert", dir.File("cert.pem"), "-key", dir.File("key.pem")};
    if (logFile.empty()) args.insert(args.begin() + 2, "-quiet");
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string log = logFile.empty() ? "/dev/null" : dir.File(logFile);
    FPid = fork();
    if (FPid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen(log.c_str(), "w", stdout);
      dup2(fileno(stdout), fileno(stderr));
      execvp("openssl", argv.data());
      _exit(127);
    }
  }
  ~SServer() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  int Port() const { return FPort; }
  // A connection once the server listens (bounded wait).
  int Connect() const {
    for (int i = 0; i < 100; ++i) {
      const int fd = ConnectLoopback(FPort);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  // Waits (bounded) until the server accepts connections.
  bool WaitListening() const {
    const int fd = Connect();
    if (fd < 0) return false;
    close(fd);
    return true;
  }

 private:
  int FPort;
  pid_t FPid = -1;
};

}  // namespace tarnell::test
