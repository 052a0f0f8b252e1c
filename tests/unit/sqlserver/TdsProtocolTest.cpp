// Packets over a real loopback socket: the peer is a plain POSIX server.
#include <gtest/gtest.h>

#include <future>

#include "core/KdVioOptions.h"
#include "net/KdVioHandler.h"
#include "net/KdVioTcp.h"
#include "sqlserver/TdsProtocol.h"
#include "unit/net/LoopbackServer.h"

using namespace tarnell;
using tarnell::test::LoopbackServer;
using tarnell::test::WriteAllFd;

namespace {

// Collects bytes until the other side closes or the read fails; both end the loop the same way. It
// blocks until then, so server handlers also use it to keep the connection open while the client
// is still working.
Bytes ReadAllFd(int fd) {
  Bytes data;
  uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return data;
    data.insert(data.end(), buffer, buffer + n);
  }
}

// The fields of the 8-byte TDS header that the tests check, with the data after it. `length`
// counts the header as well, so a packet without data has 8.
struct Packet {
  uint8_t type, status;
  uint16_t length;
  uint8_t id;
  Bytes payload;
};

// Cuts a byte stream into packets by the length in each header. Every length must be at least 8
// and stay within `wire`, because it places the payload's end and the next packet's start
// directly.
std::vector<Packet> SplitPackets(const Bytes& wire) {
  std::vector<Packet> packets;
  size_t at = 0;
  while (at + 8 <= wire.size()) {
    // The length is big-endian, unlike the integers in the payload: 02 00 is 512. The bytes
    // expected to be zero are the session id at 4 and 5 and the window at 7.
    Packet p{wire[at], wire[at + 1], static_cast<uint16_t>((wire[at + 2] << 8) | wire[at + 3]), wire[at + 6], {}};
    EXPECT_EQ(wire[at + 4], 0);
    EXPECT_EQ(wire[at + 5], 0);
    EXPECT_EQ(wire[at + 7], 0);
    p.payload.assign(wire.begin() + at + 8, wire.begin() + at + p.length);
    packets.push_back(p);
    at += p.length;
  }
  // A remainder shorter than a header leaves the loop early and shows up here.
  EXPECT_EQ(at, wire.size());
  return packets;
}

// Builds a server packet with id 1. A negative `length` means the true one, 11 for three payload
// bytes; passing a number puts a false length in the header while the payload stays as given.
Bytes PacketBytes(uint8_t type, uint8_t status, const Bytes& payload, int length = -1) {
  if (length < 0) length = static_cast<int>(payload.size() + 8);
  Bytes wire = {type, status, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 1, 0};
  wire.reserve(wire.size() + payload.size());
  wire.insert(wire.end(), payload.begin(), payload.end());
  return wire;
}

// A protocol connected to a loopback peer, recording socket-error reports.
struct Client {
  TTDSProtocol protocol;
  std::vector<std::pair<int32_t, WideString>> socketErrors;

  // Connects in the constructor and needs a listening peer on `port`. The error callback captures
  // `this`, so a Client must stay where it was built.
  explicit Client(int port, int packetSize = 512) {
    protocol.CreateVio(u"127.0.0.1", port, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
    protocol.SetVioTimeout(10);
    protocol.SetPacketSize(packetSize);
    TTDSConnectionSettings settings;
    protocol.Connect(
        settings, false, nullptr, [](const auto&, void*) {},
        [this](int32_t code, const WideString& text, void*) { socketErrors.emplace_back(code, text); });
  }
};

// Sends a message of `payloadSize` bytes and answers the packets the peer saw.
std::vector<Packet> SendMessage(size_t payloadSize, int packetSize, uint8_t status = 0) {
  // Declared before the server so that it is destroyed after it, since the handler sets it.
  std::promise<Bytes> received;
  LoopbackServer server([&](int fd) { received.set_value(ReadAllFd(fd)); });
  EXPECT_TRUE(server.Ok());
  {
    Client client(server.Port(), packetSize);
    TTDSWriteMemoryStream stream;
    // Leaves room for the first packet's header, which WritePackets needs at the front of the
    // stream even when there is no data.
    stream.SkipWriteData(8);
    for (size_t i = 0; i < payloadSize; ++i) stream.WriteByte(static_cast<uint8_t>(i));
    client.protocol.WritePackets(TdsPacketType::SQLBatch, status, -1, nullptr, stream);
    // A request has been sent, so a response is due and its last packet is still to come.
    EXPECT_FALSE(client.protocol.IsLastPacket());
  }  // closing lets the peer see the end
  std::vector<Packet> packets = SplitPackets(received.get_future().get());
  // Runs on across packets, so a byte lost, repeated or out of order at a packet boundary breaks
  // the match with the pattern written above.
  size_t at = 0;
  for (const Packet& p : packets)
    for (uint8_t b : p.payload) EXPECT_EQ(b, static_cast<uint8_t>(at++));
  EXPECT_EQ(at, payloadSize);
  return packets;
}

}  // namespace

TEST(TdsPackets, PayloadOfExactlyOnePacket) {
  // 504 bytes fill the packet to the last byte. The end flag has to be on this full packet, with
  // no empty one after it.
  const auto packets = SendMessage(512 - 8, 512);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].type, TdsPacketType::SQLBatch);
  EXPECT_EQ(packets[0].length, 512);
  EXPECT_EQ(packets[0].status, 0x01);
  EXPECT_EQ(packets[0].id, 1);
}

TEST(TdsPackets, OneByteMoreGivesTwoPackets) {
  // 505 bytes: 504 go in the first packet, which must not carry the end flag, and the last one in
  // a packet of 8 + 1 = 9.
  const auto packets = SendMessage(512 - 7, 512);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].length, 512);
  EXPECT_EQ(packets[0].status, 0x00);
  EXPECT_EQ(packets[0].id, 1);
  EXPECT_EQ(packets[1].length, 9);
  EXPECT_EQ(packets[1].status, 0x01);
  EXPECT_EQ(packets[1].id, 2);
}

TEST(TdsPackets, EmptyMessageIsOneHeader) {
  const auto packets = SendMessage(0, 4096, 0x02);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].length, 8);
  EXPECT_EQ(packets[0].status, 0x03);  // the caller's status plus end of message
}

TEST(TdsPackets, PacketIdWraps) {
  // 257 full packets and one more byte make 258. Ids start at 1, so index 254 has 255, and the
  // one-byte counter then passes through 0 without skipping it.
  const auto packets = SendMessage(257 * 504 + 1, 512);
  ASSERT_EQ(packets.size(), 258u);
  EXPECT_EQ(packets[254].id, 255);
  EXPECT_EQ(packets[255].id, 0);  // the 256th packet
  EXPECT_EQ(packets[256].id, 1);
  EXPECT_EQ(packets[257].length, 9);
  for (size_t i = 0; i + 1 < packets.size(); ++i) EXPECT_EQ(packets[i].status, 0) << i;
}

TEST(TdsPackets, ReadsPayloadsIntoTheStream) {
  // Three packets of 11, 8 and 10 bytes go out in a single write, so the client must divide them
  // by their headers and not by what one receive returns.
  Bytes script = PacketBytes(TdsPacketType::Reply, 0, {1, 2, 3});
  const Bytes empty = PacketBytes(TdsPacketType::Reply, 0, {});
  const Bytes last = PacketBytes(TdsPacketType::Reply, 1, {4, 5});
  script.insert(script.end(), empty.begin(), empty.end());
  script.insert(script.end(), last.begin(), last.end());
  LoopbackServer server([&](int fd) {
    WriteAllFd(fd, script.data(), script.size());
    ReadAllFd(fd);
  });
  Client client(server.Port());
  // The five bytes asked for below are all in the stream by then; a call for more data would mean
  // some were lost.
  TTDSReadMemoryStream stream([](TTDSReadMemoryStream&) { FAIL(); });
  EXPECT_EQ(client.protocol.ReadTdsPacket(stream, -1, false, nullptr), TdsPacketType::Reply);
  EXPECT_FALSE(client.protocol.EndOfMessageRead());
  client.protocol.ReadTdsPacket(stream, -1, false, nullptr);  // length 8: nothing added
  EXPECT_EQ(stream.Unread(), 3u);
  client.protocol.ReadTdsPacket(stream, -1, false, nullptr);
  EXPECT_TRUE(client.protocol.EndOfMessageRead());
  uint8_t out[5];
  // One read spans the payloads of the first and last packet, which shows they were joined without
  // headers between them.
  stream.Read(out, 5);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 3, 4, 5}));
}

TEST(TdsPackets, SkippedPayloadIsDropped) {
  const Bytes script = PacketBytes(TdsPacketType::Reply, 1, Bytes(100, 7));
  LoopbackServer server([&](int fd) {
    WriteAllFd(fd, script.data(), script.size());
    ReadAllFd(fd);
  });
  Client client(server.Port());
  TTDSReadMemoryStream stream([](TTDSReadMemoryStream&) {});
  // With the skip flag set, the 100 bytes are taken off the socket but not put in the stream, and
  // the header's end flag still counts.
  client.protocol.ReadTdsPacket(stream, -1, true, nullptr);
  EXPECT_EQ(stream.Unread(), 0u);
  EXPECT_TRUE(client.protocol.EndOfMessageRead());
}

TEST(TdsPackets, BadPacketLength) {
  // 7 and 0 are shorter than the header itself; 513 and 0xFFFF exceed the packet size of 512 that
  // Client sets. Both sides raise the same message.
  for (int length : {7, 0, 513, 0xFFFF}) {
    const Bytes script = PacketBytes(TdsPacketType::Reply, 0, Bytes(16, 0), length);
    LoopbackServer server([&](int fd) {
      WriteAllFd(fd, script.data(), script.size());
      ReadAllFd(fd);
    });
    Client client(server.Port());
    TTDSReadMemoryStream stream([](TTDSReadMemoryStream&) {});
    // A request makes a response due; the failure must not leave it so.
    TTDSWriteMemoryStream request;
    request.SkipWriteData(8);
    client.protocol.WritePackets(TdsPacketType::SQLBatch, 0, -1, nullptr, request);
    try {
      client.protocol.ReadTdsPacket(stream, -1, false, nullptr);
      FAIL() << length;
    } catch (const ETDSProtocolError& e) {
      EXPECT_STREQ(e.what(), "Packet size exceeds max packet length");
    }
    // Were the response still marked as due, later code would wait for packets of a message that
    // can no longer be followed.
    EXPECT_TRUE(client.protocol.IsLastPacket());
  }
}

TEST(TdsPackets, PeerCloseIsGraceful) {
  // The peer closes after half a header, and in another run halfway through a payload.
  for (size_t cut : {4u, 12u}) {
    // The whole packet would be 28 bytes: a cut at 4 stops inside the header, one at 12 after the
    // header and 4 of the 20 payload bytes.
    const Bytes script = PacketBytes(TdsPacketType::Reply, 1, Bytes(20, 1));
    // Unlike the other handlers this one does not wait for the client, so the connection ends
    // right after the partial packet.
    LoopbackServer server([&](int fd) { WriteAllFd(fd, script.data(), cut); });
    Client client(server.Port());
    TTDSReadMemoryStream stream([](TTDSReadMemoryStream&) {});
    try {
      client.protocol.ReadTdsPacket(stream, -1, false, nullptr);
      FAIL() << cut;
    } catch (const ETDSError& e) {
      EXPECT_STREQ(e.what(), "Connection has been gracefully closed by server");
      EXPECT_EQ(e.TdsErrorCode, -1);
      EXPECT_EQ(e.ErrorCode, 0);
    }
    // The callback gets the failure exactly once, with the text the exception carries; the code -1
    // and the zero ErrorCode show that no system error was behind it.
    ASSERT_EQ(client.socketErrors.size(), 1u);
    EXPECT_EQ(client.socketErrors[0].first, -1);
    EXPECT_EQ(client.socketErrors[0].second, u"Connection has been gracefully closed by server");
    EXPECT_TRUE(client.protocol.IsLastPacket());
  }
}

// A failure of the transport, or the driver giving the session up, closes
// the transport: the peer sees its end at once, and every later write or read
// fails at once without touching the wire, naming why the connection closed;
// a call that sends nothing says only why.
TEST(TdsPackets, SessionGivenUpRefusesLaterRequests) {
  struct Case {
    const char* name;
    bool readFails;      // the peer closes in the middle of a header
    const char* reason;  // else the session is given up with this reason
    const char* told;
  } cases[] = {
      {"read failed", true, nullptr,
       "the connection was closed after an earlier failure: Connection has been gracefully closed by server"},
      {"given up", false, "the connection was closed after a test", "the connection was closed after a test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<Bytes> received;
    LoopbackServer server([&](int fd) {
      if (c.readFails) {
        // Four bytes of a header, then only the sending side is shut down. The client sees the end
        // of the data, while the peer can still read and so notice when the client closes.
        WriteAllFd(fd, PacketBytes(TdsPacketType::Reply, 1, Bytes(20, 1)).data(), 4);
        ::shutdown(fd, SHUT_WR);
      }
      // Returns only when the client's socket is closed. The test waits for it while `client` is
      // still alive, so the close must come from the failure and not from the destructor; an empty
      // result also shows that nothing was sent.
      received.set_value(ReadAllFd(fd));
    });
    Client client(server.Port());
    TTDSReadMemoryStream stream([](TTDSReadMemoryStream&) {});
    if (c.readFails) EXPECT_THROW(client.protocol.ReadTdsPacket(stream, -1, false, nullptr), ETDSError);
    else client.protocol.AbortTransport(c.reason);
    // The transport is closed: the peer has its end without waiting for anything.
    EXPECT_TRUE(received.get_future().get().empty());
    EXPECT_TRUE(client.protocol.LinkLost());
    EXPECT_EQ(client.protocol.ClosedReason(), c.told);
    const std::string because = std::string(" (") + c.told + ")";
    TTDSWriteMemoryStream request;
    request.SkipWriteData(8);
    request.WriteByte(1);
    try {
      client.protocol.WritePackets(TdsPacketType::SQLBatch, 0, -1, nullptr, request);
      ADD_FAILURE() << "the write went";
    } catch (const ETDSError& e) {
      EXPECT_EQ(e.what(), "Error on data writing to the connection: Invalid socket" + because);
      EXPECT_EQ(e.TdsErrorCode, -1);
    }
    // Lets a caller tell that the request never went out, as opposed to one that was sent and got
    // no answer.
    EXPECT_FALSE(client.protocol.LastRequestWritten());
    try {
      client.protocol.ReadTdsPacket(stream, -1, false, nullptr);
      ADD_FAILURE() << "the read went";
    } catch (const ETDSError& e) {
      EXPECT_EQ(e.what(), "Error on data reading from the connection: Invalid socket" + because);
    }
    // A call that sends nothing names no read or write: the reason is its sentence.
    try {
      client.protocol.RaiseLinkLost(nullptr);
    } catch (const ETDSError& e) {
      // The reason starts in lower case because it normally stands in brackets after another
      // message; alone it becomes a sentence, so "the connection" turns into "The connection".
      EXPECT_EQ(e.what(), "T" + std::string(c.told).substr(1));
      EXPECT_EQ(e.TdsErrorCode, -1);
    }
  }
}

TEST(TdsPackets, WriteToClosedPeerFails) {
  std::promise<void> closed;
  LoopbackServer server([&](int fd) {
    ::shutdown(fd, SHUT_RDWR);
    closed.set_value();
  });
  Client client(server.Port());
  // The shutdown must have happened before the first write, or the early rounds would go to a peer
  // that is still open.
  closed.get_future().wait();
  EXPECT_THROW(
      {
        // The first packets may still be taken by the kernel; the stream of
        // them cannot all be.
        for (int round = 0; round < 50; ++round) {
          TTDSWriteMemoryStream again;
          again.SkipWriteData(8);
          // 200000 bytes a round, up to 10 million in all, far more than socket buffers would be
          // expected to take from a peer that no longer reads.
          for (int i = 0; i < 200000; ++i) again.WriteByte(1);
          client.protocol.WritePackets(TdsPacketType::SQLBatch, 0, -1, nullptr, again);
        }
      },
      ETDSError);
  EXPECT_FALSE(client.socketErrors.empty());
  // Only checked for not being zero, because the system decides which error a write to a closed
  // peer gives.
  EXPECT_NE(client.socketErrors[0].first, 0);
}

TEST(TdsPackets, PacketSizeLimits) {
  TTDSProtocol protocol;
  EXPECT_EQ(protocol.PacketSize(), 4096);
  protocol.SetPacketSize(512);
  protocol.SetPacketSize(32767);
  EXPECT_EQ(protocol.PacketSize(), 32767);
  EXPECT_THROW(protocol.SetPacketSize(511), Exception);
  EXPECT_THROW(protocol.SetPacketSize(8), Exception);
  EXPECT_THROW(protocol.SetPacketSize(65536), Exception);
  // A refused size leaves the last accepted one in force.
  EXPECT_EQ(protocol.PacketSize(), 32767);
}

TEST(TdsPackets, ProtocolVersions) {
  TTDSProtocol protocol;
  // The high byte of `ver` is the major version and the low byte the minor: 0x0703 is 7.3. `tds`
  // is the value for the login, which cannot be computed from it by a simple rule.
  struct Case {
    int ver;
    uint32_t tds;
  } cases[] = {{0x0500, 0x05000000}, {0x0700, 0x70000000}, {0x0701, 0x71000001},
               {0x0702, 0x72090002}, {0x0703, 0x730A0003}, {0x0704, 0x74000004}};
  for (const auto& c : cases) {
    protocol.SetProtocolVersion(c.ver);
    EXPECT_EQ(protocol.TdsVersion(), c.tds);
    EXPECT_EQ(protocol.GetProtocolVersion(), c.ver);
  }
  // The form with two numbers must give the same as 0x0702 above.
  protocol.SetProtocolVersion(7, 2);
  EXPECT_EQ(protocol.TdsVersion(), 0x72090002u);
  try {
    protocol.SetProtocolVersion(0x0705);
    FAIL();
  } catch (const Exception& e) {
    // The version is shown in hex without its leading zero.
    EXPECT_STREQ(e.what(), "Unknown protocol version 705");
  }
}

TEST(TdsPackets, EncodingDefaultsTo1252) {
  TTDSProtocol protocol;
  EXPECT_EQ(protocol.ServerEncoding().CodePage(), 1252u);
  // Zero means no particular page and falls back to 1252 instead of being stored.
  protocol.SetEncoding(0);
  EXPECT_EQ(protocol.ServerEncoding().CodePage(), 1252u);
  protocol.SetEncoding(1251);
  EXPECT_EQ(protocol.GetEncoding(), 1251);
  EXPECT_EQ(protocol.ServerEncoding().CodePage(), 1251u);
}

TEST(TdsPackets, TransportChoice) {
  TTDSProtocol protocol;
  TSSHOptions ssh;
  ssh.Enabled = true;
  // Nothing connects here: CreateVio only builds the transport, so the unused port does not matter
  // and the object's type is all that is checked.
  protocol.CreateVio(u"127.0.0.1", 1, &ssh, nullptr, nullptr, TIPVersion::ivIPv4);
  EXPECT_NE(dynamic_cast<TKdVioHandler*>(protocol.Vio()), nullptr) << "SSH options enabled: the SSH tunnel";
  // Drops the first transport so that the second choice is made anew on the same protocol.
  protocol.FreeVio();
  TSSHOptions sshOff;
  // Options are passed but not enabled, so the choice must depend on the flag and not on the
  // pointer being there.
  protocol.CreateVio(u"127.0.0.1", 1, &sshOff, nullptr, nullptr, TIPVersion::ivIPv4);
  EXPECT_NE(dynamic_cast<TKdVioTcp*>(protocol.Vio()), nullptr);
}
