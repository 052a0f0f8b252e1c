// A fake SQL Server Browser on UDP 127.0.0.1 (a free port, not 1434, which
// may be taken on this machine) that answers requests from a script.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "unit/net/LoopbackServer.h"

namespace tarnell::test {

inline std::string BrowserReply(const std::string& text) {
  std::string datagram = "\x05";
  datagram += static_cast<char>(text.size() & 0xFF);
  datagram += static_cast<char>(text.size() >> 8);
  return datagram + text;
}

// Answers each request with the next step of its script: a reply from itself,
// a reply from another loopback address, or nothing.
class FakeBrowser {
 public:
  struct Step {
    std::string reply;  // empty: stay silent
    bool fromOtherAddress = false;
  };

  explicit FakeBrowser(std::vector<Step> script) : FScript(std::move(script)) {
    FSocket = test::BindUdp("127.0.0.1");
    FOther = test::BindUdp("127.0.0.2");
    sockaddr_in in{};
    socklen_t length = sizeof in;
    ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&in), &length);
    FPort = ntohs(in.sin_port);
    FThread = std::thread([this] { Run(); });
  }
  ~FakeBrowser() {
    FStop = true;
    FThread.join();
    ::close(FSocket);
    if (FOther >= 0) ::close(FOther);
  }
  int Port() const { return FPort; }
  bool CanSendFromOtherAddress() const { return FOther >= 0; }
  int Requests() const { return FRequests; }

 private:
  void Run() {
    while (!FStop) {
      pollfd entry{FSocket, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      char request[16];
      sockaddr_in client{};
      socklen_t length = sizeof client;
      if (::recvfrom(FSocket, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&client), &length) != 1 ||
          request[0] != 0x03)
        continue;
      const size_t index = static_cast<size_t>(FRequests++);
      if (index >= FScript.size() || FScript[index].reply.empty()) continue;
      const Step& step = FScript[index];
      const std::string datagram = BrowserReply(step.reply);
      ::sendto(step.fromOtherAddress ? FOther : FSocket, datagram.data(), datagram.size(), 0,
               reinterpret_cast<sockaddr*>(&client), length);
    }
  }

  std::vector<Step> FScript;
  int FSocket = -1;
  int FOther = -1;
  int FPort = 0;
  std::atomic<int> FRequests{0};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace tarnell::test
