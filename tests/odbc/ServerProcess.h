// The test server as a process of its own (tds-test-server, TARNELL_TEST_SERVER) on a
// free loopback port: for tests that need it apart from their own process (a password
// only the child holds, a server killed under a session).
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarnell::test {

class TServerProcess {
 public:
  // `options` follow the port options on its command line; `inChild` runs in the child
  // before the server starts (an environment of its own).
  explicit TServerProcess(const std::vector<std::string>& options = {},
                          const std::function<void()>& inChild = nullptr) {
    char pattern[] = "/tmp/tarnell-server-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    FDir = pattern;
    const std::string portFile = FDir + "/port";
    std::vector<std::string> line = {TARNELL_TEST_SERVER, "--port", "0", "--port-file", portFile};
    line.insert(line.end(), options.begin(), options.end());
    std::vector<char*> arguments;
    for (std::string& argument : line) arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    FPid = fork();
    if (FPid == 0) {
      if (inChild) inChild();
      execv(TARNELL_TEST_SERVER, arguments.data());
      _exit(127);
    }
    // Until it listens (it writes the port then), or at most 10 s.
    for (int i = 0; i < 200 && FPort == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream(portFile) >> FPort;
    }
  }
  ~TServerProcess() {
    Stop(SIGTERM);
    if (!FDir.empty()) std::filesystem::remove_all(FDir);
  }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  int Port() const { return FPort; }
  // Killed (SIGKILL) and reaped: the system closes its sockets, as for a server that crashed.
  void Kill() { Stop(SIGKILL); }

 private:
  void Stop(int signal) {
    if (FPid <= 0) return;
    kill(FPid, signal);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

  std::string FDir;
  pid_t FPid = -1;
  int FPort = 0;
};

}  // namespace tarnell::test
