// An HTTP CONNECT proxy on loopback for the HTTP tunnel (plain http) that
// fails the tunnel's reads ("a=r" requests) as proxies do: it closes the
// connection that carries the n-th read from now as the request arrives,
// passing nothing on (an idle timer that fires just then), or closes a
// connection whose read has had no byte of answer for a given time (a read
// time-out), or cuts the answer of the n-th read short, closing its
// connection once the answer's head and a given count of its body's bytes (or
// a given count of its head's) went through (a proxy or load balancer dropping
// a connection in the middle of an answer), or adds bytes to the n-th read's
// answer beyond the length its head announces. Everything else passes
// unchanged.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "odbc/ConnectProxy.h"

namespace tarnell::test {

struct TTunnelFault {
  int CloseRead = 0;                        // the read from now that is closed as it arrives; 0: none
  std::chrono::milliseconds ReadLimit{0};  // a read unanswered this long is closed; 0: none
  int CutAnswer = 0;                        // the read from now whose answer is cut short; 0: none
  int AnswerBodyBytes = 0;                  // the bytes of that answer's body passed before the cut
  int AnswerHeadBytes = -1;                 // or, when not negative, the bytes of its head passed before the cut
  int OverrunAnswer = 0;                    // the read from now whose answer gets more bytes than it announces; 0: none
  int OverrunAt = 0;                        // the bytes of its body before the added ones (past its end: at its end)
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
    FCutAnswer = fault.CutAnswer;
    FAnswerBodyBytes = fault.AnswerBodyBytes;
    FAnswerHeadBytes = fault.AnswerHeadBytes;
    FOverrunAnswer = fault.OverrunAnswer;
    FOverrunAt = fault.OverrunAt;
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

  // The answer being cut short or added to: its bytes until the head's end
  // is known, then where its body starts and how long its head says it is;
  // the answer bytes that came, and for a cut how many may pass in all.
  struct TAnswer {
    bool Cut = false;
    bool Overrun = false;
    std::string Head;
    size_t BodyStart = std::string::npos;
    size_t BodyLength = 0;
    size_t Seen = 0;
    size_t Allowed = std::string::npos;

    // What goes on of `size` answer bytes that came.
    std::string Pass(const char* data, size_t size, const TTunnelFault& fault) {
      if (BodyStart == std::string::npos) {
        Head.append(data, size);
        if (const size_t end = Head.find("\r\n\r\n"); end != std::string::npos) {
          BodyStart = end + 4;
          const size_t length = Head.find("Content-Length: ");
          if (length < end) BodyLength = std::stoul(Head.substr(length + 16));
        }
      }
      if (Cut && fault.AnswerHeadBytes >= 0) Allowed = static_cast<size_t>(fault.AnswerHeadBytes);
      else if (Cut && BodyStart != std::string::npos) Allowed = BodyStart + static_cast<size_t>(fault.AnswerBodyBytes);
      std::string out(data, Cut ? std::min(size, Allowed == std::string::npos ? size : Allowed - Seen) : size);
      if (Overrun && BodyStart != std::string::npos) {
        const size_t at = BodyStart + std::min(static_cast<size_t>(fault.OverrunAt), BodyLength);
        if (at >= Seen && at <= Seen + size) {
          out.insert(at - Seen, "more");
          Overrun = false;
        }
      }
      Seen += Cut ? out.size() : size;
      return out;
    }
    bool Done() const { return Cut && Allowed != std::string::npos && Seen >= Allowed; }
  };

  void Relay(int client, int upstream) {
    using Clock = std::chrono::steady_clock;
    bool awaiting = false;  // a read went on and no byte of its answer came yet
    Clock::time_point since;
    TAnswer answer;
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
          const int read = ++FReads;
          if (read == FCloseRead) {
            ++FClosed;
            return;
          }
          answer = TAnswer{};
          answer.Cut = read == FCutAnswer;
          answer.Overrun = read == FOverrunAnswer;
          awaiting = true;
          since = Clock::now();
        }
        if (side == 1) awaiting = false;
        const std::string out = side == 1 && (answer.Cut || answer.Overrun)
                                    ? answer.Pass(buffer, static_cast<size_t>(n), Fault())
                                    : std::string(buffer, static_cast<size_t>(n));
        if (!WriteAllFd(fds[1 - side].fd, out.data(), out.size())) return;
        if (side == 1 && answer.Done()) {
          ++FClosed;
          return;
        }
      }
    }
  }

  TTunnelFault Fault() const {
    TTunnelFault fault;
    fault.AnswerBodyBytes = FAnswerBodyBytes;
    fault.AnswerHeadBytes = FAnswerHeadBytes;
    fault.OverrunAt = FOverrunAt;
    return fault;
  }

  std::atomic<int> FReads{0}, FCloseRead{0}, FClosed{0}, FCutAnswer{0}, FAnswerBodyBytes{0}, FAnswerHeadBytes{-1},
      FOverrunAnswer{0}, FOverrunAt{0};
  std::atomic<long long> FReadLimit{0};  // milliseconds
  TConnectProxy FProxy{[this](int client, int upstream) { Relay(client, upstream); }};  // last
};

}  // namespace tarnell::test
