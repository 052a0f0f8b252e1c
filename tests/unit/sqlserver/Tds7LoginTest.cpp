// The login against a plain loopback peer, where the exact bytes matter.
#include <gtest/gtest.h>

#include <future>

#include "unit/sqlserver/TdsLoginFixture.h"

using namespace tarnell;
using namespace tarnell::test;

// Drives the SQL Server login over a loopback socket against peers that record what they receive.
// Each peer answers PRELOGIN and then hands the recorded bytes or sizes to the test through a
// promise, so the checks wait until the peer has finished reading. The exchange has a fixed order:
// PRELOGIN, its reply, LOGIN7, and only then a batch. The first test logs in fully and sends a
// batch; the others end in an expected exception. Packet sizes here include the 8-byte header.
TEST(Tds7Login, NegotiatedPacketSizeIsApplied) {
  Bytes loginReply = LoginAck();
  Append(loginReply, EnvChange(4, BVarChar(u"600"), BVarChar(u"4096")));
  Append(loginReply, Done());
  std::promise<std::vector<int>> lengths;
  LoopbackServer peer([&](int fd) {
    ReadPacketFd(fd);
    ReplyFd(fd, PreLoginReply(2));
    ReadPacketFd(fd);
    ReplyFd(fd, loginReply);
    std::vector<int> seen;
    for (Bytes packet = ReadPacketFd(fd); !packet.empty(); packet = ReadPacketFd(fd)) {
      seen.push_back(static_cast<int>(packet.size()));
      // The end-of-message bit in the status byte ends the loop. Without the break the peer would
      // wait for another packet while the test waits for the promise.
      if (packet[1] & 0x01) break;
    }
    lengths.set_value(seen);
  });
  Login login(peer.Port());
  login.Connect();
  ASSERT_EQ(login.protocol.PacketSize(), 600);
  TTDS7CommandContext& context = login.protocol.LoginContext();
  WriteBatch(context, std::u16string(500, u'x'));  // 22 + 1000 bytes of payload
  context.SendPacket(TdsPacketType::SQLBatch, 0);
  // Of the 600 bytes 8 are header, so the first packet carries 592 bytes of payload. The remaining
  // 430 go into a second packet of 438 bytes. At the old size of 4096 one packet of 1030 bytes
  // would arrive.
  EXPECT_EQ(lengths.get_future().get(), (std::vector<int>{600, 8 + 1022 - 592}));
}

TEST(Tds7Login, LongStringsNeverReachTheWire) {
  struct Case {
    const char* name;
    std::function<void(TTDSConnectionSettings&)> set;
    // One character past the limit is enough, except for the server: its checked text is host,
    // backslash and instance, 10 + 120 = 130 characters.
    std::string message;
  } cases[] = {
      {"user", [](auto& s) { s.Username = WideString(129, u'u'); },
       "UserName " + std::string(129, 'u') + " length exceeds maxlength 128"},
      {"password", [](auto& s) { s.Password = WideString(129, u'p'); }, "Password length exceeds maxlength 128"},
      {"application", [](auto& s) { s.ApplicationName = WideString(129, u'a'); },
       "AppName " + std::string(129, 'a') + " length exceeds maxlength 128"},
      {"server", [](auto& s) { s.InstanceName = WideString(120, u'i'); },
       "ServerName 127.0.0.1\\" + std::string(120, 'i') + " length exceeds maxlength 128"},
      {"database", [](auto& s) { s.Database = WideString(129, u'd'); },
       "Database " + std::string(129, 'd') + " length exceeds maxlength 128"},
  };
  for (const Case& c : cases) {
    std::promise<Bytes> received;
    LoopbackServer peer([&](int fd) {
      Bytes seen;
      uint8_t buffer[4096];
      bool answered = false;
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        seen.insert(seen.end(), buffer, buffer + n);
        if (!answered) {
          ReplyFd(fd, PreLoginReply(2));
          answered = true;
        }
      }
      received.set_value(seen);
    });
    {
      // The login has its own scope so that it is destroyed before the test waits for received;
      // the peer fulfils that promise only after recv reports the end of the connection.
      Login login(peer.Port());
      c.set(login.settings);
      try {
        login.Connect();
        FAIL() << c.name;
      } catch (const Exception& e) {
        EXPECT_EQ(e.what(), c.message) << c.name;
        if (std::string_view(c.name) == "password") {
          // The message has a capital P but no small one of its own, so a single 'p' would mean
          // that the password's text got into it.
          EXPECT_EQ(std::string(e.what()).find('p'), std::string::npos);
        }
      }
    }
    const Bytes seen = received.get_future().get();
    ASSERT_GE(seen.size(), 8u) << c.name;
    EXPECT_EQ(seen[0], TdsPacketType::PreLogin) << c.name;
    // Header bytes 2 and 3 hold the packet's length, high byte first. If it equals the number of
    // bytes received, nothing followed the PRELOGIN.
    EXPECT_EQ(seen.size(), static_cast<size_t>((seen[2] << 8) | seen[3])) << c.name << ": only PRELOGIN was sent";
  }
}

// The bytes of PRELOGIN and LOGIN7 as a peer sees them.
TEST(Tds7Login, PreLoginAndLogin7Bytes) {
  std::promise<std::pair<Bytes, Bytes>> received;
  LoopbackServer peer([&](int fd) {
    Bytes prelogin = ReadPacketFd(fd);
    ReplyFd(fd, PreLoginReply(2));
    received.set_value({prelogin, ReadPacketFd(fd)});
  });
  Login login(peer.Port());
  login.settings.ApplicationName = u"app.exe";
  login.settings.Password = u"ab";
  login.settings.ApplicationReadOnly = true;
  login.protocol.SetPacketSize(4096);
  EXPECT_THROW(login.Connect(), ETDSError);  // the peer never answers LOGIN7 and closes
  auto [prelogin, login7] = received.get_future().get();

  // PRELOGIN of TDS 7.4: five options, D = 26, INSTOPT is a single 0 byte.
  const Bytes expectedOptions = {0x00, 0, 26, 0, 6, 0x01, 0, 32, 0, 1, 0x02, 0, 33, 0, 1,
                                 0x03, 0, 34, 0, 4, 0x04, 0, 38, 0, 1, 0xFF};
  ASSERT_EQ(prelogin.size(), 8u + 39u);
  EXPECT_EQ(prelogin[0], 0x12);
  EXPECT_EQ(prelogin[1], 0x01);
  // Five entries of 5 bytes and the 0xFF terminator make 26 bytes. Their offsets count from behind
  // the packet header, so offset 26 is prelogin[34] and offset 38 is prelogin[46].
  EXPECT_EQ(Bytes(prelogin.begin() + 8, prelogin.begin() + 8 + 26), expectedOptions);
  EXPECT_EQ(Bytes(prelogin.begin() + 34, prelogin.begin() + 40), (Bytes{9, 0, 0, 0, 0, 0}));
  EXPECT_EQ(prelogin[40], 0);  // no encryption asked
  EXPECT_EQ(prelogin[41], 0);  // default instance
  EXPECT_EQ(Bytes(prelogin.begin() + 42, prelogin.begin() + 46), Le32(static_cast<uint32_t>(getpid())));
  EXPECT_EQ(prelogin[46], 0);  // no MARS

  ASSERT_GE(login7.size(), 8u + 94u);
  EXPECT_EQ(login7[0], 0x10);
  const uint8_t* p = login7.data() + 8;
  auto u16 = [p](size_t at) { return static_cast<uint16_t>(p[at] | (p[at + 1] << 8)); };
  auto u32 = [p](size_t at) { return static_cast<uint32_t>(p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (p[at + 3] << 24)); };
  // A text is found through two 16-bit values: its offset from p, and behind that its length in
  // characters, not bytes.
  auto text = [&](size_t at) {
    std::u16string s;
    for (size_t i = 0; i < u16(at + 2); ++i) s += static_cast<char16_t>(u16(u16(at) + 2 * i));
    return s;
  };
  EXPECT_EQ(u32(0), login7.size() - 8);
  EXPECT_EQ(u32(4), 0x74000004u);
  EXPECT_EQ(u32(8), 4096u);
  EXPECT_EQ(u32(12), 0x0683F2F8u);
  EXPECT_EQ(p[24], 0xE0);
  EXPECT_EQ(p[25], 0x03);  // ODBC
  EXPECT_EQ(p[26], 0x20);  // read-only intent under TDS 7.4
  EXPECT_EQ(u16(36), 94);  // variable data starts behind the fixed part
  EXPECT_EQ(text(40), u"tarnell");
  EXPECT_EQ(u16(46), 2);
  // "ab": 61 00 62 00 with nibbles swapped and XOR A5.
  const uint16_t pw = u16(44);
  EXPECT_EQ(Bytes(p + pw, p + pw + 4), (Bytes{0x16 ^ 0xA5, 0x00 ^ 0xA5, 0x26 ^ 0xA5, 0x00 ^ 0xA5}));
  EXPECT_EQ(text(48), u"app.exe");
  EXPECT_EQ(text(52), u"127.0.0.1");
  EXPECT_EQ(u16(58), 0);
  EXPECT_EQ(text(60), u"app");
  EXPECT_EQ(u16(70), 0);  // no database
  EXPECT_EQ(Bytes(p + 72, p + 78), Bytes(6, 0));
  EXPECT_EQ(u16(80), 0);
  EXPECT_EQ(u32(90), 0u);
}

// Replies scripted byte by byte in the test server's raw mode.
