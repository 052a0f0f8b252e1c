// The skeleton of the tests' loopback proxies: it listens on a free port of
// the loopback address and serves each accepted connection on a thread of its
// own. When it stops it shuts down every socket it holds (the accepted ones
// and those its owner hands it, such as each connection's upstream), so a
// serving thread blocked on one returns, and waits for the threads. Plain
// POSIX calls: nothing shared with the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnell::test {

class TLoopbackListener {
 public:
  using TServe = std::function<void(int client)>;

  // Declare it after everything `serve` uses, so it stops its threads first.
  explicit TLoopbackListener(TServe serve) : FServe(std::move(serve)) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(FListener, 64) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    FPort = ntohs(address.sin_port);
    FAcceptor = std::thread([this] { Accept(); });
  }
  ~TLoopbackListener() {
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
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  int Port() const { return FPort; }
  int Connections() const { return FConnections; }
  bool Stopping() const { return FStopping; }

  // A socket of a served connection's own, shut down and closed with the accepted ones.
  void Keep(int fd) {
    std::lock_guard guard(FLock);
    FOpen.push_back(fd);
  }

  // Closes a served connection at once (after SO_LINGER 0: with a reset),
  // which is then neither shut down nor closed again.
  void CloseNow(int fd) {
    std::lock_guard guard(FLock);
    std::erase(FOpen, fd);
    ::close(fd);
  }

  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

 private:
  void Accept() {
    for (;;) {
      const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || FStopping) {
        if (client >= 0) ::close(client);
        return;
      }
      ++FConnections;
      std::lock_guard guard(FLock);
      FOpen.push_back(client);
      FThreads.emplace_back([this, client] { FServe(client); });
    }
  }

  const TServe FServe;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FConnections{0};
  std::mutex FLock;  // guards the two lists
  std::vector<int> FOpen;
  std::vector<std::thread> FThreads;
  std::thread FAcceptor;  // last
};

}  // namespace tarnell::test
