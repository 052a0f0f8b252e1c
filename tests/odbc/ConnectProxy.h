// The skeleton of the tests' HTTP CONNECT proxies on loopback: it listens on a
// free port, answers each "CONNECT host:port" by connecting to that loopback
// port, and hands both sockets to the owner's relay, each connection on a
// thread of its own. The owner's relay decides what passes and when a
// connection closes; it returns when the connection should end, and stops
// when Stopping() turns true. Plain POSIX calls: nothing shared with the code
// under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/net/LoopbackServer.h"

namespace tarnell::test {

class TConnectProxy {
 public:
  using TRelay = std::function<void(int client, int upstream)>;

  // Declare it after everything `relay` uses, so it stops its threads first.
  explicit TConnectProxy(TRelay relay) : FRelay(std::move(relay)) {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(FListener, 16) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    FPort = ntohs(address.sin_port);
    FAcceptor = std::thread([this] { Accept(); });
  }
  ~TConnectProxy() {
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
  TConnectProxy(const TConnectProxy&) = delete;
  TConnectProxy& operator=(const TConnectProxy&) = delete;

  int Port() const { return FPort; }
  int Connections() const { return FConnections; }
  bool Stopping() const { return FStopping; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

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
      FThreads.emplace_back([this, client] { Serve(client); });
    }
  }

  void Serve(int client) {
    const std::string head = ReadHeadFd(client);  // CONNECT host:port HTTP/1.1
    const size_t colon = head.find(':'), blank = head.find(' ', colon);
    if (head.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || blank == std::string::npos) return;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard guard(FLock);
      FOpen.push_back(upstream);
    }
    sockaddr_in address = Loopback(std::stoi(head.substr(colon + 1, blank - colon - 1)));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (WriteAllFd(client, "HTTP/1.1 200 Connection established\r\n\r\n")) FRelay(client, upstream);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }

  const TRelay FRelay;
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
