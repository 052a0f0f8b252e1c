// A small TCP server on the loopback address for the transport tests, written
// with plain POSIX calls so it shares nothing with the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnell::test {

inline bool WriteAllFd(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
inline bool WriteAllFd(int fd, const std::string& text) { return WriteAllFd(fd, text.data(), text.size()); }

// Reads exactly `size` bytes; false when the peer closed or the read failed first.
inline bool ReadAllFd(int fd, void* buffer, size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until the blank line that ends an HTTP head (or the peer closes).
inline std::string ReadHeadFd(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) {
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  return head;
}

// Reads and drops everything until the peer closes.
inline void DrainFd(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// A UDP socket bound to a free port of a loopback address; -1 when that fails.
inline int BindUdp(const char* address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &in.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Listens on 127.0.0.1 (or ::1) on a free port and runs the handler for each
// accepted connection, one at a time, on its own thread.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler, int family = AF_INET) : FHandler(std::move(handler)) {
    FListener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListener < 0) return;
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    }
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(FListener, 8) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(FListener);
      FListener = -1;
      return;
    }
    FPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    FThread = std::thread([this] { Run(); });
  }

  ~LoopbackServer() {
    FStopping = true;
    if (FListener >= 0) ::shutdown(FListener, SHUT_RDWR);
    {
      std::lock_guard guard(FLock);
      if (FClient >= 0) ::shutdown(FClient, SHUT_RDWR);
    }
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) ::close(FListener);
  }

  bool Ok() const { return FListener >= 0; }
  int Port() const { return FPort; }
  int Accepted() const { return FAccepted; }
  // Waits (at most `seconds`) until `count` connections were served and closed here; whether
  // that came. The close is on its way to the client then (on loopback, as good as there).
  bool WaitClosed(int count, int seconds = 10) const {
    std::unique_lock lock(FLock);
    return FClosedChanged.wait_for(lock, std::chrono::seconds(seconds), [&] { return FClosed >= count; });
  }

 private:
  void Run() {
    while (!FStopping) {
      const int fd = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ++FAccepted;
      {
        std::lock_guard guard(FLock);
        FClient = FStopping ? -1 : fd;
      }
      if (!FStopping) FHandler(fd);
      {
        std::lock_guard guard(FLock);
        FClient = -1;
      }
      ::close(fd);
      {
        std::lock_guard guard(FLock);
        ++FClosed;
      }
      FClosedChanged.notify_all();
    }
  }

  Handler FHandler;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FAccepted{0};
  mutable std::mutex FLock;
  mutable std::condition_variable FClosedChanged;
  int FClient = -1;   // under FLock
  int FClosed = 0;    // under FLock: connections served and closed
  std::thread FThread;
};

}  // namespace tarnell::test
