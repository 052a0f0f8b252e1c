// The server as a library: start on an ephemeral port, answer a PRELOGIN, and
// stop while a client is still connected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

#include "TdsTestServer.h"

namespace tds {
namespace {

// Runs the server inside the test process and talks to it over a plain loopback socket. The test
// starts it on an ephemeral port, compares the port file with the bound port, sends one hand-built
// PRELOGIN packet, and stops the server while the socket is still open.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(InProcessServer, AnswersAndStopsWithOpenConnections) {
  std::string portFile = ::testing::TempDir() + "/tds-port";
  ServerConfig config;
  config.portFile = portFile;
  TdsTestServer server(config);
  server.start();
  ASSERT_GT(server.port(), 0);
  int written = 0;
  std::ifstream(portFile) >> written;
  EXPECT_EQ(written, server.port());
  // The config names no databases, so these are the defaults; the upper-case spelling shows that
  // the lookup ignores case.
  EXPECT_TRUE(server.hasDatabase("TARNELL"));
  EXPECT_TRUE(server.hasDatabase("master"));

  int fd = Connect(server.port());
  // Bytes 2 and 3 hold the packet length, high byte first, header included: 8 + 11 = 19.
  const uint8_t header[8] = {0x12, 1, 0, 19, 0, 0, 1, 0};
  uint8_t packet[19] = {};
  std::memcpy(packet, header, 8);
  const uint8_t payload[] = {1, 0, 6, 0, 1, 0xFF, 0, 0, 0, 0, 0};
  std::memcpy(packet + 8, payload, sizeof payload);
  ASSERT_EQ(::send(fd, packet, sizeof packet, 0), 19);
  uint8_t reply[64];
  ssize_t n = 0, r;
  while (n < 8 && (r = ::recv(fd, reply + n, sizeof reply - static_cast<size_t>(n), 0)) > 0) n += r;
  ASSERT_GE(n, 8);
  EXPECT_EQ(reply[0], 0x04);  // tabular result
  // The length counts the header too, so it is compared with all bytes received. A reply over 64
  // bytes would fill the buffer, end the loop and fail the assertion.
  size_t len = static_cast<size_t>((reply[2] << 8) | reply[3]);
  while (static_cast<size_t>(n) < len && (r = ::recv(fd, reply + n, sizeof reply - static_cast<size_t>(n), 0)) > 0) n += r;
  ASSERT_EQ(static_cast<size_t>(n), len);
  // option 1 (encryption) points at its one byte: "not supported"
  const uint8_t* body = reply + 8;
  size_t i = 0;
  while (body[i] != 0xFF && body[i] != 1) i += 5;
  ASSERT_EQ(body[i], 1);
  // Offsets count from the start of the body, not of the packet.
  size_t offset = static_cast<size_t>((body[i + 1] << 8) | body[i + 2]);
  EXPECT_EQ(body[offset], 2);

  server.stop();  // with the client still connected
  // Zero from recv means that the server closed the connection in an orderly way.
  EXPECT_EQ(::recv(fd, reply, sizeof reply, 0), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tds
