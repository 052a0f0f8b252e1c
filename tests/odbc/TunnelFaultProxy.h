// An HTTP CONNECT proxy on loopback for the HTTP tunnel (plain http) that
// fails the tunnel's reads ("a=r" requests) as proxies do: it closes the
// connection that carries the n-th read from now as the request arrives,
// passing nothing on (an idle timer that fires just then), or closes a
// connection whose read has had no byte of answer for a given time (a read
// time-out). Everything else passes unchanged.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "odbc/ConnectProxy.h"

namespace tarnell::test {

struct TTunnelFault {
  int CloseRead = 0;                        // the read from now that is closed as it arrives; 0: none
  std::chrono::milliseconds ReadLimit{0};  // a read unanswered this long is closed; 0: none
};

class TTunnelFaultProxy {
 public:
  int Port() const { return FProxy.Port(); }
  // The fault from now on (TTunnelFault{} for none); reads are counted from here.
  void Arm(const TTunnelFault& fault) {
    FReads = 0;
    FClosed = 0;
    FCloseRead = fault.CloseRead;
    FReadLimit = fault.ReadLimit.count();
  }
  // Connections the fault closed since it was armed.
  int Closed() const { return FClosed; }

 private:
  // Whether a piece of the client's bytes begins a tunnel read: each request
  // is written whole, so a request line starts the piece.
  static bool StartsRead(const char* data, size_t size) {
    const std::string head(data, std::min<size_t>(size, 256));
    return head.rfind("GET ", 0) == 0 && head.find("?a=r&") < head.find("\r\n");
  }

  void Relay(int client, int upstream) {
    using Clock = std::chrono::steady_clock;
    bool awaiting = false;  // a read went on and no byte of its answer came yet
    Clock::time_point since;
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[65536];
    while (!FProxy.Stopping()) {
      const long long limit = FReadLimit;
      if (awaiting && limit > 0 && Clock::now() - since >= std::chrono::milliseconds(limit)) {
        ++FClosed;
        return;
      }
      if (::poll(fds, 2, 20) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (side == 0 && StartsRead(buffer, static_cast<size_t>(n))) {
          if (++FReads == FCloseRead) {
            ++FClosed;
            return;
          }
          awaiting = true;
          since = Clock::now();
        }
        if (side == 1) awaiting = false;
        if (!WriteAllFd(fds[1 - side].fd, buffer, static_cast<size_t>(n))) return;
      }
    }
  }

  std::atomic<int> FReads{0}, FCloseRead{0}, FClosed{0};
  std::atomic<long long> FReadLimit{0};  // milliseconds
  TConnectProxy FProxy{[this](int client, int upstream) { Relay(client, upstream); }};  // last
};

}  // namespace tarnell::test
