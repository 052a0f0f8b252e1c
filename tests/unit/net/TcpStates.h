// The states of this machine's TCP connections, read from /proc/net/tcp and tcp6: a test
// that ends a connection from the far side waits for the client's socket to have seen
// the close or reset (it leaves the established state then) without touching it.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarnell::test {

// Whether a connection to local port `port` (any loopback address) is still established.
inline bool EstablishedTo(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "01") return true;
    }
  }
  return false;
}

// Waits until no connection to `port` is established, at most `seconds`; answers whether that came.
inline bool WaitUntilNoneEstablishedTo(int port, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (EstablishedTo(port)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnell::test
