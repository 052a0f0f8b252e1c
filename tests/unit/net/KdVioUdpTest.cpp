/*
 * Exchanges one datagram each way between TKdVioUdp and a plain loopback socket, then checks which
 * calls and addresses are refused.
 */
#include <gtest/gtest.h>

#include "net/KdVioUdp.h"
#include "unit/net/LoopbackServer.h"

using namespace tarnell;

TEST(KdVioUdp, DatagramsBothWays) {
  const int peer = test::BindUdp("127.0.0.1");
  ASSERT_GE(peer, 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(peer, reinterpret_cast<sockaddr*>(&address), &length);

  TKdVioUdp vio(u"127.0.0.1", ntohs(address.sin_port), TIPVersion::ivIPv4);
  EXPECT_THROW(vio.Connect(), SocketException);
  vio.CreateSocket();
  vio.SetReceiveTimeout(1);
  const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(vio.Write(ping, 0, 4), 4);

  char received[16];
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  // The peer learns the client's port from the sender address of this datagram and answers there,
  // so the client has to write first.
  ASSERT_EQ(::recvfrom(peer, received, sizeof received, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 4);
  ASSERT_EQ(::sendto(peer, "pong!", 5, 0, reinterpret_cast<sockaddr*>(&from), fromLength), 5);
  uint8_t buffer[8] = {};
  bool fromHost = false;
  // The answer has five bytes and the limit is three, so "pon" lands in buffer[1] to buffer[3],
  // after the offset of 1.
  EXPECT_EQ(vio.ReadFromHost(buffer, 1, fromHost, 3), 3);  // a datagram cut to the buffer
  EXPECT_TRUE(fromHost);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 1), 3), "pon");
  EXPECT_THROW(vio.ReadNoWait(buffer, 0, 1), EAssertionFailed);
  EXPECT_THROW(vio.WriteNoWait(buffer, 0, 1), EAssertionFailed);
  ::close(peer);

  // An IPv6 address cannot be resolved under ivIPv4; Write reports that as -1 with a text in
  // LastError, not by throwing.
  TKdVioUdp unresolvable(u"::1", 1434, TIPVersion::ivIPv4);
  unresolvable.CreateSocket();
  EXPECT_EQ(unresolvable.Write(ping, 0, 4), -1);
  EXPECT_EQ(Utf16ToUtf8(unresolvable.LastError()).rfind("Unknown host '::1': ", 0), 0u);
}
