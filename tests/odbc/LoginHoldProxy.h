// A loopback relay in front of the test server that holds one answer of
// each connection until a time planned for that connection, counted from its
// accept: the login answer (the server's second message), or the pre-login
// answer (its first). Ahead of a held login answer it sends filler packets at
// once: ENVCHANGE tokens naming the database unchanged, which the client
// reads as they come but decodes only once the answer's last byte has come,
// so that a connect spends a while between its last read and its end. It
// notes when it let each answer go and when that connection's client sent its
// next bytes. Connections are served side by side, each on threads of its
// own. Plain POSIX calls: nothing shared with the code under test.
#pragma once

#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "odbc/LoopbackListener.h"
#include "unit/net/LoopbackServer.h"

namespace tarnell::test {

class TLoginHoldProxy {
 public:
  using Clock = std::chrono::steady_clock;
  enum class THeld { PreLogin, Login };

  // The login answer held, `fillerBytes` of filler ahead of it.
  TLoginHoldProxy(int upstreamPort, size_t fillerBytes)
      : FUpstreamPort(upstreamPort), FHeld(THeld::Login), FFiller(Filler(fillerBytes)) {}
  // The pre-login answer held, nothing ahead of it.
  explicit TLoginHoldProxy(int upstreamPort) : FUpstreamPort(upstreamPort), FHeld(THeld::PreLogin) {}

  int Port() const { return FListener.Port(); }

  // When the login answers of the connections accepted from now on go, in
  // the order they come, after their accept; one beyond the plan goes at once.
  void Plan(std::vector<Clock::duration> releases) {
    std::lock_guard guard(FLock);
    FPlan = std::move(releases);
    FNext = 0;
  }

  // For the last connection whose client spoke after its answer: the time
  // from the answer's release to those bytes (a client that runs a statement
  // as soon as it is connected: how long its connect took past its last read).
  Clock::duration AnswerToNextRequest() const {
    std::lock_guard guard(FLock);
    return FAnswerToNext;
  }

 private:
  // Response packets (type 4, not the message's last) of ENVCHANGE tokens
  // that change the database to "tarnell", which it already is.
  static std::string Filler(size_t bytes) {
    std::string name;
    for (const char c : std::string("tarnell")) name += {c, '\0'};
    const std::string value = std::string(1, char(name.size() / 2)) + name;  // B_VARCHAR
    std::string token = "\x01" + value + value;
    token = "\xE3" + std::string(1, char(token.size() & 0xFF)) + std::string(1, char(token.size() >> 8)) + token;
    std::string tokens;
    while (tokens.size() < bytes) tokens += token;
    std::string packets;
    constexpr size_t kPayload = 4096 - 8;
    for (size_t at = 0, id = 1; at < tokens.size(); at += kPayload, ++id) {
      const size_t size = std::min(kPayload, tokens.size() - at) + 8;
      packets += {'\x04', '\x00', char(size >> 8), char(size & 0xFF), '\0', '\0', char(id & 0xFF), '\0'};
      packets.append(tokens, at, size - 8);
    }
    return packets;
  }

  // One whole TDS message of the server's (its packets as they came); empty when the server ended.
  static std::string ReadMessage(int server) {
    std::string message;
    for (;;) {
      char header[8];
      if (!ReadAllFd(server, header, sizeof header)) return {};
      const size_t length = (size_t(uint8_t(header[2])) << 8) | uint8_t(header[3]);
      if (length < sizeof header) return {};
      std::string packet(header, sizeof header);
      packet.resize(length);
      if (!ReadAllFd(server, packet.data() + sizeof header, length - sizeof header)) return {};
      message += packet;
      if (header[1] & 0x01) return message;
    }
  }

  void Serve(int client) {
    const Clock::time_point accepted = Clock::now();
    Clock::time_point release = accepted;
    {
      std::lock_guard guard(FLock);
      if (FNext < FPlan.size()) release += FPlan[FNext++];
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FListener.Keep(server);
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in address = TLoopbackListener::Loopback(FUpstreamPort);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    std::atomic<int64_t> releasedAt{0};  // steady-clock ticks once the answer went
    const auto hold = [&] {
      std::this_thread::sleep_until(release);
      releasedAt = Clock::now().time_since_epoch().count();
    };
    std::thread upward([&] {
      char buffer[4096];
      ssize_t n;
      bool noted = false;
      while ((n = ::recv(client, buffer, sizeof buffer, 0)) > 0) {
        if (const int64_t released = releasedAt.load(); released != 0 && !noted) {
          noted = true;
          std::lock_guard guard(FLock);
          FAnswerToNext = Clock::now().time_since_epoch() - Clock::duration(released);
        }
        if (!WriteAllFd(server, buffer, static_cast<size_t>(n))) break;
      }
      ::shutdown(server, SHUT_WR);
    });
    const std::string preLogin = ReadMessage(server);
    if (FHeld == THeld::PreLogin) hold();
    std::string login;
    if (!preLogin.empty() && WriteAllFd(client, preLogin)) login = ReadMessage(server);
    // The filler goes at once (the client reads it and waits for the rest), the answer at its time.
    if (!login.empty() && WriteAllFd(client, FFiller)) {
      if (FHeld == THeld::Login) hold();
      if (WriteAllFd(client, login)) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(server, buffer, sizeof buffer, 0)) > 0)
          if (!WriteAllFd(client, buffer, static_cast<size_t>(n))) break;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    upward.join();
  }

  const int FUpstreamPort;
  const THeld FHeld;
  const std::string FFiller;
  mutable std::mutex FLock;  // guards the three below
  std::vector<Clock::duration> FPlan;
  size_t FNext = 0;
  Clock::duration FAnswerToNext{};
  TLoopbackListener FListener{[this](int client) { Serve(client); }};  // last
};

}  // namespace tarnell::test
