// The SQL Server Browser side of the test server: a UDP socket on 127.0.0.1
// that answers the enumeration request (0x03) with 0x05, the 2-byte length
// and one record per configured instance, all on the server's TCP port.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tds {

class BrowserResponder {
 public:
  // port 0: an ephemeral port (see port()).
  BrowserResponder(int port, std::vector<std::string> instances, int tcpPort);
  ~BrowserResponder();
  BrowserResponder(const BrowserResponder&) = delete;
  BrowserResponder& operator=(const BrowserResponder&) = delete;
  int port() const { return port_; }

 private:
  void run();
  std::string reply() const;

  std::vector<std::string> instances_;
  int tcpPort_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tds
