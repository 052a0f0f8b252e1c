// An HTTP CONNECT proxy on loopback for the HTTP tunnel (plain http) that
// fails the tunnel's reads ("a=r" requests) as proxies do: it closes the
// connection that carries the n-th read from now as the request arrives,
// passing nothing on (an idle timer that fires just then), or closes a
// connection whose read has had no byte of answer for a given time (a read
// time-out). Everything else passes unchanged. Each connection is served on a
// thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnell::test {

struct TTunnelFault {
  int CloseRead = 0;                        // the read from now that is closed as it arrives; 0: none
  std::chrono::milliseconds ReadLimit{0};  // a read unanswered this long is closed; 0: none
};

class TTunnelFaultProxy {
 public:
  TTunnelFaultProxy() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(FListener, 16) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    FPort = ntohs(address.sin_port);
    FAcceptor = std::thread([this] { Accept(); });
  }
  ~TTunnelFaultProxy() {
    FStopping = true;
    ::shutdown(FListener, SHUT_RDWR);
    if (FAcceptor.joinable()) FAcceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(FLock);
      for (int fd : FOpen) ::shutdown(fd, SHUT_RDWR);
      threads.swap(FThreads);
    }
    for (std::thread& thread : threads) thread.join();
    for (int fd : FOpen) ::close(fd);
    ::close(FListener);
  }
  TTunnelFaultProxy(const TTunnelFaultProxy&) = delete;
  TTunnelFaultProxy& operator=(const TTunnelFaultProxy&) = delete;

  int Port() const { return FPort; }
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
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  static bool SendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  // Whether a piece of the client's bytes begins a tunnel read: each request
  // is written whole, so a request line starts the piece.
  static bool StartsRead(const char* data, size_t size) {
    const std::string head(data, std::min<size_t>(size, 256));
    return head.rfind("GET ", 0) == 0 && head.find("?a=r&") < head.find("\r\n");
  }

  void Accept() {
    for (;;) {
      const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || FStopping) {
        if (client >= 0) ::close(client);
        return;
      }
      std::lock_guard guard(FLock);
      FOpen.push_back(client);
      FThreads.emplace_back([this, client] { Serve(client); });
    }
  }

  void Serve(int client) {
    // "CONNECT host:port HTTP/1.1" and its headers, up to the blank line.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
    const size_t colon = head.find(':'), blank = head.find(' ', colon);
    if (head.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || blank == std::string::npos) return;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard guard(FLock);
      FOpen.push_back(upstream);
    }
    sockaddr_in address = Loopback(std::stoi(head.substr(colon + 1, blank - colon - 1)));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (SendAll(client, established.data(), established.size())) Relay(client, upstream);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }

  void Relay(int client, int upstream) {
    using Clock = std::chrono::steady_clock;
    bool awaiting = false;  // a read went on and no byte of its answer came yet
    Clock::time_point since;
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[65536];
    while (!FStopping) {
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
        if (!SendAll(fds[1 - side].fd, buffer, static_cast<size_t>(n))) return;
      }
    }
  }

  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FReads{0}, FCloseRead{0}, FClosed{0};
  std::atomic<long long> FReadLimit{0};  // milliseconds
  std::mutex FLock;  // guards the two lists
  std::vector<int> FOpen;
  std::vector<std::thread> FThreads;
  std::thread FAcceptor;  // last
};

}  // namespace tarnell::test
