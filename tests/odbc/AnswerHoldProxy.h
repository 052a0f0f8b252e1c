// A loopback relay in front of a server that, once told to, keeps what the
// server sends from the client until it is told to let it go: a call that
// waits for that answer stays inside the driver for as long as the test
// wants. The client's bytes always pass. It tells when it holds bytes, so a
// test waits for that state, not for a time. Plain POSIX calls: nothing
// shared with the code under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "odbc/LoopbackListener.h"
#include "unit/net/LoopbackServer.h"

namespace tarnell::test {

class TAnswerHoldProxy {
 public:
  explicit TAnswerHoldProxy(int upstreamPort) : FUpstreamPort(upstreamPort) {}
  // Held bytes go, so that no serving thread waits when the listener stops them.
  ~TAnswerHoldProxy() { Release(); }
  TAnswerHoldProxy(const TAnswerHoldProxy&) = delete;
  TAnswerHoldProxy& operator=(const TAnswerHoldProxy&) = delete;

  int Port() const { return FListener.Port(); }

  // From now on the server's bytes are kept back (of every connection).
  void Hold() {
    std::lock_guard guard(FLock);
    FHolding = true;
  }
  // Until some of the server's bytes are kept back; false when none came within
  // a minute, a bound only a broken run reaches.
  bool WaitHeld() {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, std::chrono::minutes(1), [this] { return FHeldBytes > 0; });
  }
  // The bytes kept back go on, and so does everything after them.
  void Release() {
    std::lock_guard guard(FLock);
    FHolding = false;
    FChanged.notify_all();
  }

 private:
  // Passes the server's bytes to the client, waiting while they are held.
  void Downward(int server, int client) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(server, buffer, sizeof buffer, 0)) > 0) {
      {
        std::unique_lock lock(FLock);
        if (FHolding) {
          FHeldBytes += n;
          FChanged.notify_all();
          FChanged.wait(lock, [this] { return !FHolding; });
        }
      }
      if (!WriteAllFd(client, buffer, static_cast<size_t>(n))) break;
    }
    ::shutdown(client, SHUT_WR);
  }

  void Serve(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FListener.Keep(server);
    sockaddr_in address = TLoopbackListener::Loopback(FUpstreamPort);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    std::thread downward([&] { Downward(server, client); });
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0)
      if (!WriteAllFd(server, buffer, static_cast<size_t>(n))) break;
    ::shutdown(server, SHUT_WR);
    downward.join();
  }

  const int FUpstreamPort;
  std::mutex FLock;  // guards the two below
  std::condition_variable FChanged;
  bool FHolding = false;
  long long FHeldBytes = 0;
  TLoopbackListener FListener{[this](int client) { Serve(client); }};  // last
};

}  // namespace tarnell::test
