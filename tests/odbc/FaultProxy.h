// A loopback proxy in front of the test server that spoils what the server
// sends: it shuts the connection once a given count of the server's bytes
// went through (or holds it open, passing nothing more: a server that stops
// in the middle of its answer), optionally after changing one of them on the
// way (and then also once the server falls silent), or holds the server's
// bytes from that count on until the client sends again (an attention: a
// server whose answer waits until it is cancelled), or drops them until
// then (a server that stops its answer at the attention), and after that
// may fall silent (a link that fails once the attention is acknowledged).
// It notes where the server's answers stand as each request of the client
// arrives. One client connection at a time (the driver's tests connect one
// after another).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "odbc/LoopbackListener.h"

namespace tarnell::test {

struct TFault {
  long long CutAt = -1;     // server bytes passed before the connection is shut; -1: none
  long long ChangeAt = -1;  // the server byte changed (XOR Mask); -1: none
  uint8_t Mask = 0xFF;      // 0xFF: a small length becomes a large one and the reverse
  bool Stall = false;       // at CutAt the connection stays open until the client closes it
  bool Hold = false;        // at CutAt the server's bytes wait until the client sends more, then go on
  bool Drop = false;        // with Hold: the bytes that waited are dropped (a server that stopped its
                            // answer at the attention and only acknowledges it); CutAt then at a message's start
  long long Skip = 0;       // at CutAt this many server bytes are dropped, and the rest goes on
  bool SilentAfterAck = false;  // with Hold: once the held bytes went, the server's bytes are dropped from the
                                // client's next request on, the connection left open
};

class TFaultProxy {
 public:
  explicit TFaultProxy(int upstreamPort) : FUpstreamPort(upstreamPort) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = TLoopbackListener::Loopback(0);
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListen, 4) != 0)
      throw std::runtime_error("proxy cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { AcceptLoop(); });
  }
  ~TFaultProxy() {
    FStopping = true;
    ::shutdown(FListen, SHUT_RDWR);
    FThread.join();
    ::close(FListen);
  }
  TFaultProxy(const TFaultProxy&) = delete;
  TFaultProxy& operator=(const TFaultProxy&) = delete;

  int Port() const { return FPort; }
  // The fault of the connections from now on (TFault{} for none).
  void Arm(const TFault& fault) {
    FCutAt = fault.CutAt;
    FChangeAt = fault.ChangeAt;
    FMask = fault.Mask;
    FStall = fault.Stall;
    FHold = fault.Hold;
    FDrop = fault.Drop;
    FSkip = fault.Skip;
    FSilentAfterAck = fault.SilentAfterAck;
  }
  // Server bytes the current (or last) connection has passed so far.
  long long ServerBytes() const { return FServerBytes; }
  // The server bytes the current (or last) connection had passed when each
  // request of the client began to arrive: where each answer starts, for a
  // client that waits for an answer before it sends again.
  std::vector<long long> AnswerStarts() {
    std::lock_guard lock(FMarksLock);
    return FAnswerStarts;
  }
  // Whether the server's bytes wait for the client to send more (Hold).
  bool Holding() const { return FHolding; }
  // Whether the client closed the current (or last) connection.
  bool ClientClosed() const { return FClientClosed; }
  // Shuts the current connection (a stalled one too): a test whose client
  // still waits on it ends the wait rather than hang.
  void EndConnection() {
    if (const int client = FClient; client >= 0) ::shutdown(client, SHUT_RDWR);
    if (const int server = FServer; server >= 0) ::shutdown(server, SHUT_RDWR);
  }
  // Resets the current connection: the client gets a reset, never a close.
  void ResetConnection() {
    const int client = FClient;
    if (client < 0) return;
    const linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    FReset = true;
    if (const int server = FServer; server >= 0) ::shutdown(server, SHUT_RDWR);
  }

 private:
  static bool SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void AcceptLoop() {
    while (!FStopping) {
      const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Packets go on at once, as between the driver and the server directly.
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      sockaddr_in address = TLoopbackListener::Loopback(FUpstreamPort);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        FClient = client;
        FServer = server;
        Relay(client, server);
        FClient = -1;
        FServer = -1;
      }
      ::close(server);
      ::close(client);
    }
  }

  // Once a byte was changed, a server silent for a moment is waiting for a
  // client that waits for it (a length made longer, an end-of-message bit
  // cleared): the connection is shut rather than left to the time-outs.
  bool ServerSends(int server, long long changeAt) const {
    if (changeAt < 0 || FServerBytes <= changeAt) return true;
    pollfd entry{server, POLLIN, 0};
    return ::poll(&entry, 1, 200) > 0;
  }

  // Held server bytes go on (or, with `drop`, are dropped) once the client
  // sent more than `clientMark` bytes; until then what the server sends is
  // held too. What the server sends in answer to the client's bytes is read
  // after them. False when either side ended.
  bool HoldUntilClientSends(int client, int server, long long clientMark, const uint8_t* first, size_t size,
                            bool drop) {
    std::vector<uint8_t> held(first, first + size);
    struct THolding {
      std::atomic<bool>& Flag;
      ~THolding() { Flag = false; }
    } holding{FHolding};
    FHolding = true;
    while (FClientBytes <= clientMark) {
      if (FClientClosed) return false;
      pollfd entry{server, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0 || FClientBytes > clientMark) continue;
      uint8_t buffer[4096];
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      held.insert(held.end(), buffer, buffer + n);
    }
    if (drop) return true;
    FServerBytes += static_cast<long long>(held.size());
    return SendAll(client, held.data(), held.size());
  }

  // Client to server unchanged on a thread of its own; server to client here, with the fault.
  void Relay(int client, int server) {
    FClientClosed = false;
    FReset = false;
    FClientBytes = 0;
    FServerBytes = 0;
    {
      std::lock_guard lock(FMarksLock);
      FAnswerStarts.clear();
    }
    std::thread upward([=, this] {
      uint8_t buffer[4096];
      ssize_t n;
      while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
        {
          // A request in several pieces marks one place.
          std::lock_guard lock(FMarksLock);
          if (FAnswerStarts.empty() || FAnswerStarts.back() != FServerBytes) FAnswerStarts.push_back(FServerBytes);
        }
        FClientBytes += n;
        if (!SendAll(server, buffer, static_cast<size_t>(n))) break;
      }
      if (n == 0) FClientClosed = true;
      ::shutdown(server, SHUT_WR);
    });
    long long cutAt = FCutAt;
    const long long changeAt = FChangeAt;
    const bool stall = FStall, hold = FHold, drop = FDrop, silentAfterAck = FSilentAfterAck;
    long long skip = FSkip;
    long long silentFrom = -1;  // past this many client bytes the server's bytes are dropped
    uint8_t buffer[4096];
    for (ssize_t n; ServerSends(server, changeAt) && (n = ::recv(server, buffer, sizeof buffer, 0)) > 0;) {
      if (silentFrom >= 0 && FClientBytes > silentFrom) continue;
      const long long at = FServerBytes;
      size_t pass = static_cast<size_t>(n);
      if (cutAt >= 0 && at + n > cutAt) pass = static_cast<size_t>(cutAt - at);
      if (changeAt >= at && changeAt < at + static_cast<long long>(pass)) buffer[changeAt - at] ^= FMask;
      // Counted before they go: the client may ask as soon as it has them.
      FServerBytes = at + static_cast<long long>(pass);
      if (!SendAll(client, buffer, pass)) break;
      if (pass < static_cast<size_t>(n) && skip > 0) {
        const size_t dropped = static_cast<size_t>(std::min<long long>(skip, n - static_cast<ssize_t>(pass)));
        skip -= static_cast<long long>(dropped);
        // Bytes still to drop are the next piece's first: the cut stays where the stream is.
        if (skip > 0) continue;
        cutAt = -1;
        const size_t rest = static_cast<size_t>(n) - pass - dropped;
        FServerBytes += static_cast<long long>(rest);
        if (!SendAll(client, buffer + pass + dropped, rest)) break;
        continue;
      }
      if (pass < static_cast<size_t>(n) && hold) {
        cutAt = -1;
        if (!HoldUntilClientSends(client, server, FClientBytes, buffer + pass, static_cast<size_t>(n) - pass, drop))
          break;
        // The acknowledgement comes before the client sends again.
        if (silentAfterAck) silentFrom = FClientBytes;
        continue;
      }
      // Stalled, the server's bytes from the cut on are dropped until the
      // client gives up (the server then sees the end of the connection).
      if (pass < static_cast<size_t>(n) && !stall) break;
    }
    // A reset connection only stops reading: its close (linger 0) sends the reset.
    ::shutdown(client, FReset ? SHUT_RD : SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    upward.join();
  }

  int FUpstreamPort;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<long long> FCutAt{-1}, FChangeAt{-1}, FServerBytes{0}, FSkip{0};
  std::atomic<uint8_t> FMask{0xFF};
  std::atomic<bool> FStall{false}, FHold{false}, FDrop{false}, FSilentAfterAck{false}, FClientClosed{false},
      FHolding{false}, FReset{false};
  std::atomic<long long> FClientBytes{0};  // the client's bytes on the relayed connection so far
  std::atomic<int> FClient{-1}, FServer{-1};  // the relayed connection's sockets while it runs
  std::mutex FMarksLock;
  std::vector<long long> FAnswerStarts;  // under FMarksLock
  std::thread FThread;
};

}  // namespace tarnell::test
