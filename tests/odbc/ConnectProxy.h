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

#include <functional>
#include <string>

#include "odbc/LoopbackListener.h"
#include "unit/net/LoopbackServer.h"

namespace tarnell::test {

class TConnectProxy {
 public:
  using TRelay = std::function<void(int client, int upstream)>;

  // Declare it after everything `relay` uses, so it stops its threads first.
  explicit TConnectProxy(TRelay relay) : FRelay(std::move(relay)) {}

  int Port() const { return FListener.Port(); }
  int Connections() const { return FListener.Connections(); }
  bool Stopping() const { return FListener.Stopping(); }

 private:
  void Serve(int client) {
    const std::string head = ReadHeadFd(client);  // CONNECT host:port HTTP/1.1
    const size_t colon = head.find(':'), blank = head.find(' ', colon);
    if (head.rfind("CONNECT ", 0) != 0 || colon == std::string::npos || blank == std::string::npos) return;
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FListener.Keep(upstream);
    sockaddr_in address = TLoopbackListener::Loopback(std::stoi(head.substr(colon + 1, blank - colon - 1)));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (WriteAllFd(client, "HTTP/1.1 200 Connection established\r\n\r\n")) FRelay(client, upstream);
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }

  const TRelay FRelay;
  TLoopbackListener FListener{[this](int client) { Serve(client); }};  // last
};

}  // namespace tarnell::test
