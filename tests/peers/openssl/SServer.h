// `openssl s_server` on a free loopback port for the TLS peer tests, stopped at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "peers/LocalDaemon.h"
#include "peers/openssl/OpenSslCli.h"

namespace tarnell::test {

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
    std::fflush(nullptr);  // the child would write out what stdout still buffers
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
