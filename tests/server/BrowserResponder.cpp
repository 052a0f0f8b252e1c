/*
 * Answers instance lookups over UDP on the loopback address from a thread of its own. The
 * constructor binds the socket, reads back the port and only then starts the thread, which builds
 * its answer once and polls for requests until the destructor sets the stop flag.
 */
#include "BrowserResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tds {

BrowserResponder::BrowserResponder(int port, std::vector<std::string> instances, int tcpPort)
    : instances_(std::move(instances)), tcpPort_(tcpPort) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("browser socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t size = sizeof addr;
  // getsockname fills in the port the system chose when port is 0. A throwing constructor runs no
  // destructor, so the socket is closed here.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd_);
    throw std::runtime_error("browser bind failed on port " + std::to_string(port));
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

BrowserResponder::~BrowserResponder() {
  stop_ = true;
  // Join before close, or the thread could poll a closed descriptor.
  thread_.join();
  ::close(fd_);
}

std::string BrowserResponder::reply() const {
  std::string text;
  for (const std::string& instance : instances_)
    text += "ServerName;TARNELL-TEST;InstanceName;" + instance + ";IsClustered;No;Version;16.0.1000.0;tcp;" +
            std::to_string(tcpPort_) + ";;";
  std::string datagram = "\x05";
  // Little-endian length: 300 bytes of text give 0x2C, then 0x01.
  datagram += static_cast<char>(text.size() & 0xFF);
  datagram += static_cast<char>(text.size() >> 8);
  return datagram + text;
}

void BrowserResponder::run() {
  const std::string answer = reply();
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the thread.
    if (::poll(&p, 1, 50) <= 0) continue;
    char request[1024];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(fd_, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n >= 1 && request[0] == 0x03)
      ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
  }
}

}  // namespace tds
