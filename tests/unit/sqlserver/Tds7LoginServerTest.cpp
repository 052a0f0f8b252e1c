// The login against the test server, in its normal mode and in its raw-reply mode.
#include <gtest/gtest.h>

#include <future>

#include <cstdio>
#include <fstream>
#include <memory>

#include "unit/sqlserver/TdsLoginFixture.h"

using namespace tarnell;
using namespace tarnell::test;

// One server serves all five rounds, while each round builds its own Login, so nothing negotiated
// for one version carries over into the next. Version, packet size and database are set before
// Connect because they are part of what the login asks for.
TEST(Tds7Login, EveryVersionAgainstTheTestServer) {
  Server server;
  struct Case {
    int minor;
    // The whole 32-bit value expected after the login. Its top byte holds major and minor as two
    // hex digits, so a request for 7.3 must end as 0x730A0003.
    uint32_t negotiated;
  } cases[] = {{0, 0x70000000}, {1, 0x71000001}, {2, 0x72090002}, {3, 0x730A0003}, {4, 0x74000004}};
  for (const Case& c : cases) {
    Login login(server.Port());
    login.protocol.SetProtocolVersion(7, c.minor);
    login.protocol.SetPacketSize(8192);
    login.settings.Database = u"other";
    ASSERT_NO_THROW(login.Connect()) << c.minor;
    EXPECT_EQ(login.protocol.TdsVersion(), c.negotiated) << c.minor;
    EXPECT_FALSE(login.programName.empty());
    EXPECT_FALSE(login.versionText.empty());
    ASSERT_EQ(login.databases.size(), 1u);
    EXPECT_EQ(login.databases[0].first, u"other");
    ASSERT_EQ(login.packetSizes.size(), 1u);
    // An environment change reports its values as text, the new one first. The recorded size is
    // therefore the string 8192, while PacketSize() below is the number taken from it.
    EXPECT_EQ(login.packetSizes[0].first, u"8192");
    EXPECT_EQ(login.protocol.PacketSize(), 8192);
    // TDS 7.0 has no collations, so the round with minor 0 records none. Code page 1252 is still
    // expected there, so it cannot depend on a recorded collation.
    EXPECT_EQ(login.collations.size(), c.minor >= 1 ? 1u : 0u);
    EXPECT_EQ(login.protocol.ServerEncoding().CodePage(), 1252u);
    EXPECT_EQ(login.protocol.EncryptionUsed(), TTDS7Protocol::EncryptNone);
    EXPECT_FALSE(login.infos.empty());  // "Changed database context to ..."
  }
  // Read after the loop, so the search covers the logins of all five versions. Finding the
  // database name first shows that the logins were logged at all; without that, the missing
  // password would prove nothing.
  const std::string log = server.log.Read();
  EXPECT_NE(log.find("database=other"), std::string::npos);
  EXPECT_EQ(log.find(Password), std::string::npos);
}

// Builds a SQL batch by hand (ALL_HEADERS with a transaction descriptor, then
// the text) in the context's write stream.
TEST(Tds7Login, TheServerTakesTheNextRequest) {
  Server server;
  Login login(server.Port());
  login.protocol.SetPacketSize(8192);
  login.Connect();
  TTDS7CommandContext& context = login.protocol.LoginContext();
  // The text is 18 + 3450 = 3468 UTF-16 units, or 6936 bytes: too much for a 4096-byte packet, but
  // within the 8192 set above. The x's follow a SQL comment mark, so the batch still only runs SET
  // NOCOUNT ON.
  WriteBatch(context, u"SET NOCOUNT ON -- " + std::u16string(3450, u'x'));
  context.SendPacket(TdsPacketType::SQLBatch, 0);
  context.ReadResponse();
  // The status is a set of bits, so only the error bit is tested; others may be set without
  // failing the test.
  EXPECT_EQ(context.DoneStatus() & TdsDoneStatus::Error, 0);
  EXPECT_NE(server.log.Read().find("SET NOCOUNT ON -- xxxx"), std::string::npos);
}

// A peer that answers PRELOGIN and LOGIN7 with scripted payloads and then
// reports the lengths of the packets of the next message.
TEST(Tds7Login, WrongPasswordGivesTheServersError) {
  Server server;
  Login login(server.Port());
  login.settings.Password = u"wrong";
  try {
    login.Connect();
    // FAIL() records the failure and returns from the test instead of throwing, so it never lands
    // in the catch below.
    FAIL();
  } catch (const ETDSError& e) {
    EXPECT_STREQ(e.what(), "Login failed for user 'tarnell'.");
    EXPECT_EQ(e.ErrorCode, 18456);
    EXPECT_EQ(e.SeverityClass, 14);
  }
  EXPECT_EQ(login.protocol.Vio(), nullptr);  // the transport is closed
}

TEST(Tds7Login, UnknownDatabaseJoinsBothMessages) {
  Server server;
  Login login(server.Port());
  login.settings.Database = u"missing";
  try {
    login.Connect();
    FAIL();
  } catch (const ETDSError& e) {
    // Two server messages end up in one exception: the code is that of the failed login, the text
    // holds both, joined by a newline. Comparing the position with 0 pins the start of the text
    // and leaves the wording after the database name open.
    EXPECT_EQ(e.ErrorCode, 18456);
    const std::string text = e.what();
    EXPECT_EQ(text.find("Login failed for user 'tarnell'.\nCannot open database \"missing\""), 0u) << text;
  }
}

// Over-long login strings are refused after PRELOGIN and before LOGIN7.
TEST(Tds7Login, RawReplies) {
  // The shortest reply that these cases count as a successful login: an acknowledgement, then
  // DONE.
  const Bytes ok = [] {
    Bytes b = LoginAck();
    Append(b, Done());
    return b;
  }();
  // Joins tokens in the order given. The order matters to the cases: an error that follows an
  // acknowledgement must still fail the login.
  auto with = [&](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& part : parts) Append(b, part);
    return b;
  };
  // The malformed replies differ in where their lengths break. In the truncated token, 0x20 0x00
  // announces 32 bytes and one follows. The E3 token declares 3 bytes, but its body has 1 for the
  // type, 5 for "db" and 1 for the empty string. A numeric packet size outside 512..32767 is
  // refused, while one that is no number leaves the login successful.
  struct Case {
    const char* name;
    Bytes prelogin, reply;
    bool encrypt;
    std::string error;  // empty: the login succeeds
  } cases[] = {
      {"info does not fail", PreLoginReply(2), with({Message(0xAB, 5701, 10, u"context"), ok}), false, ""},
      {"error of class 11 fails", PreLoginReply(2), with({Message(0xAA, 4060, 11, u"no such database"), Done()}),
       false, "no such database"},
      {"error fails even with an acknowledgement", PreLoginReply(2),
       with({LoginAck(), Message(0xAA, 18456, 14, u"Login failed"), Done()}), false, "Login failed"},
      {"error of class 10 is information", PreLoginReply(2), with({Message(0xAA, 1, 10, u"note"), ok}), false, ""},
      {"unknown token", PreLoginReply(2), with({LoginAck(), Bytes{0x55, 1, 2, 3}}), false, "Unknown Token 55"},
      {"token below minimal", PreLoginReply(2), Bytes{0x10, 0, 0}, false, "Token 10 below minimal"},
      {"token not implemented", PreLoginReply(2), Bytes{0x88, 0, 0}, false, "Token 88 Not implemented yet"},
      {"no acknowledgement", PreLoginReply(2), Done(), false, "The server did not acknowledge the login"},
      {"truncated token", PreLoginReply(2), Bytes{0xAD, 0x20, 0x00, 0x01}, false,
       "Unexpected end of the server's response"},
      {"unknown server version", PreLoginReply(2), with({LoginAck(0x75000000), Done()}), false,
       "Unknown server protocol version 75000000"},
      {"packet size 65536", PreLoginReply(2),
       with({LoginAck(), EnvChange(4, BVarChar(u"65536"), BVarChar(u"4096")), Done()}), false,
       "The server's packet size 65536 is outside 512..32767"},
      {"packet size 7", PreLoginReply(2), with({LoginAck(), EnvChange(4, BVarChar(u"7"), BVarChar(u"4096")), Done()}),
       false, "The server's packet size 7 is outside 512..32767"},
      {"packet size text", PreLoginReply(2),
       with({LoginAck(), EnvChange(4, BVarChar(u"big"), BVarChar(u"4096")), Done()}), false, ""},
      {"short collation", PreLoginReply(2), with({LoginAck(), EnvChange(7, Bytes{2, 9, 4}, Bytes{0}), Done()}), false,
       "Collation of 2 bytes in an environment change"},
      {"token longer than its length", PreLoginReply(2),
       with({Token(0xE3, with({Bytes{1}, BVarChar(u"db"), BVarChar(u"")}), 3), ok}), false,
       "Token E3 is longer than its length 3"},
      {"bad transaction descriptor", PreLoginReply(2),
       with({LoginAck(), EnvChange(8, Bytes{3, 1, 2, 3}, Bytes{0}), Done()}), false, "Transaction descriptor of 3 bytes"},
      {"unknown environment change is skipped", PreLoginReply(2),
       with({EnvChange(13, BVarChar(u"x"), BVarChar(u"y")), ok}), false, ""},
      // The server and the ways on are named ($PORT: the server's port).
      {"server cannot encrypt", PreLoginReply(2), ok, true,
       "SQL Server does not support encryption: the server at 127.0.0.1:$PORT did not agree to encrypt the session; "
       "leave out Encrypt=yes to connect without encryption, or enable TLS on the server"},
      {"server encrypts the login only", PreLoginReply(0), ok, true,
       "SQL Server does not support encryption: the server at 127.0.0.1:$PORT did not agree to encrypt the session; "
       "leave out Encrypt=yes to connect without encryption, or enable TLS on the server"},
      // The handshake goes out in PRELOGIN; an answer that is no TLS record ends the login.
      {"login-only encryption, no TLS answer", PreLoginReply(0), ok, false, "Unknown protocol version"},
      {"instance mismatch", PreLoginReply(2, 1), ok, false,
       "Connection terminated due to INSTOPT: Server reported instance name mismatch for "},
  };
  for (const Case& c : cases) {
    // The script follows the login's two exchanges: read PRELOGIN and answer, read LOGIN7 and
    // answer. It is fixed when the server is built, so each case needs its own server.
    Server server("read\nreply " + Hex(c.prelogin) + "\nread\nreply " + Hex(c.reply) + "\n");
    Login login(server.Port());
    if (c.error.empty()) {
      EXPECT_NO_THROW(login.Connect(c.encrypt)) << c.name;
      EXPECT_NE(login.protocol.Vio(), nullptr) << c.name;
      continue;
    }
    try {
      login.Connect(c.encrypt);
      // Unlike FAIL(), this does not return, so the transport check below and the remaining cases
      // still run.
      ADD_FAILURE() << c.name;
    } catch (const Exception& e) {
      // A copy, because the case is const and the port is known only once its server runs.
      // Messages without the placeholder stay as they are.
      std::string error = c.error;
      if (const size_t at = error.find("$PORT"); at != std::string::npos)
        error.replace(at, 5, std::to_string(server.Port()));
      // The whole message is compared, not just a part, so even the space that ends the instance
      // mismatch text counts.
      EXPECT_EQ(e.what(), error) << c.name;
    }
    EXPECT_EQ(login.protocol.Vio(), nullptr) << c.name << ": the connection is dropped";
  }
}

TEST(Tds7Login, RawInformationReachesTheCallback) {
  Bytes reply = Message(0xAB, 5701, 0, u"Changed database context to 'x'.");
  Append(reply, EnvChange(1, BVarChar(u"x"), BVarChar(u"master")));
  Append(reply, LoginAck(0x07010000));  // an old server's notation of TDS 7.1
  Append(reply, EnvChange(4, BVarChar(u"512"), BVarChar(u"4096")));
  // After the length 5 come little-endian fields: 19 04 gives the LCID 0x0419 and D0 00 the flags
  // 0x00D0. That Russian locale is why code page 1251 is expected below.
  Append(reply, EnvChange(7, Bytes{5, 0x19, 0x04, 0xD0, 0x00, 0x00}, Bytes{0}));
  // Eight descriptor bytes, lowest first: 1 to 8 read as 0x0807060504030201. No transaction
  // context is set in this test, so the protocol itself retains the value.
  Append(reply, EnvChange(8, Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8}, Bytes{0}));
  Append(reply, {0xFD, 0, 0, 0, 0, 0, 0, 0, 0});  // DONE of TDS 7.0/7.1: 4-byte count
  Server server("read\nreply " + Hex(PreLoginReply(2)) + "\nread\nreply " + Hex(reply) + "\n");
  Login login(server.Port());
  login.protocol.SetProtocolVersion(7, 1);
  login.Connect();
  ASSERT_EQ(login.infos.size(), 1u);
  EXPECT_EQ(login.infos[0].ErrorCode, 5701u);
  EXPECT_EQ(login.infos[0].MsgText, u"Changed database context to 'x'.");
  EXPECT_EQ(login.infos[0].ServerName, u"RAW");
  EXPECT_EQ(login.infos[0].LineNumber, 7);
  EXPECT_EQ(login.protocol.TdsVersion(), 0x70000000u);
  EXPECT_EQ(login.programName, u"Raw Server");
  EXPECT_EQ(login.versionText, u"16.0.4660");
  EXPECT_EQ(login.protocol.PacketSize(), 512);
  EXPECT_EQ(login.protocol.ServerCollation().LCID, 0x0419);
  EXPECT_EQ(login.protocol.ServerCollation().Flags, 0x00D0);
  EXPECT_EQ(login.protocol.ServerEncoding().CodePage(), 1251u);
  EXPECT_EQ(login.protocol.RetainedTransactionId(), 0x0807060504030201);
}

// A TDS 7.2+ server writes 4-byte line numbers in its login reply already; a
// 7.1 server answering a newer request writes 2. Both read the same.
TEST(Tds7Login, LoginReplyLineNumberOfEitherWidth) {
  for (const int width : {2, 4}) {
    Bytes reply = Message(0xAB, 5701, 0, u"Changed database context to 'x'.", width);
    // A second message shows that the first was consumed to its exact end; a line number read with
    // the wrong width would shift everything after it.
    Append(reply, Message(0xAB, 5703, 0, u"Changed language setting to us_english.", width));
    // The acknowledgement comes after both messages, so the server's version is not yet known when
    // they are read. The client asks for 7.4 in both rounds, so its own request cannot tell the
    // widths apart either.
    Append(reply, LoginAck(width == 4 ? 0x74000004 : 0x07010000));
    // DONE changes with the version too: its row count takes 8 bytes from 7.2 on (13 in all) and 4
    // before (9 in all).
    Append(reply, width == 4 ? Bytes{0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} : Bytes{0xFD, 0, 0, 0, 0, 0, 0, 0, 0});
    Server server("read\nreply " + Hex(PreLoginReply(2)) + "\nread\nreply " + Hex(reply) + "\n");
    Login login(server.Port());
    login.protocol.SetProtocolVersion(7, 4);
    ASSERT_NO_THROW(login.Connect()) << width;
    ASSERT_EQ(login.infos.size(), 2u) << width;
    EXPECT_EQ(login.infos[1].ErrorCode, 5703u);
    EXPECT_EQ(login.infos[1].LineNumber, 7) << width;
  }
}

TEST(Tds7Login, RawInformationWithABadLineNumberWidth) {
  Bytes reply = Message(0xAB, 5701, 0, u"x", 2);
  reply.push_back(0);  // three bytes left for the line number
  // Byte 0 is the token type and byte 1 the low byte of the length. Without this step the added
  // byte would lie outside the token and be read as the start of the next one.
  reply[1] += 1;       // token length covers them
  Server server("read\nreply " + Hex(PreLoginReply(2)) + "\nread\nreply " + Hex(reply) + "\n");
  Login login(server.Port());
  try {
    login.Connect();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("line number of 3 bytes"), std::string::npos) << e.what();
  }
}

TEST(Tds7Login, RawTransactionDescriptors) {
  const Bytes descriptor = {8, 1, 0, 0, 0, 0, 0, 0, 0};
  // Logs in with the given changes placed between acknowledgement and DONE. The scripted server is
  // gone when this returns, so callers may only inspect the state left in the login.
  auto run = [&](std::initializer_list<Bytes> changes, TTDS7TransactionContext* context) {
    Bytes reply = LoginAck();
    for (const Bytes& change : changes) Append(reply, change);
    Append(reply, Done());
    Server server("read\nreply " + Hex(PreLoginReply(2)) + "\nread\nreply " + Hex(reply) + "\n");
    auto login = std::make_unique<Login>(server.Port());
    login->protocol.SetCurrentTransactionContext(context);
    login->Connect();
    return login;
  };
  // Without a current context the descriptor is retained; a commit clears it.
  EXPECT_EQ(run({EnvChange(8, descriptor, Bytes{0})}, nullptr)->protocol.RetainedTransactionId(), 1);
  EXPECT_EQ(run({EnvChange(8, descriptor, Bytes{0}), EnvChange(9, Bytes{0}, descriptor)}, nullptr)
                ->protocol.RetainedTransactionId(),
            0);
  // With one, the context takes it, and a rollback ends the context.
  TTDS7TransactionContext context;
  // A nonzero start value makes the reset visible: after the rollback the count must be 0. The
  // context is declared before the logins that hold its address, so it outlives them.
  context.OpenResultCount = 3;
  auto begun = run({EnvChange(8, descriptor, Bytes{0})}, &context);
  EXPECT_EQ(context.TransactionId, 1);
  EXPECT_EQ(begun->protocol.CurrentTransactionContext(), &context);
  // Both changes arrive in one reply: type 8 begins transaction 1, then type 10, with an empty new
  // value and the descriptor as the old one, ends it.
  auto ended = run({EnvChange(8, descriptor, Bytes{0}), EnvChange(10, Bytes{0}, descriptor)}, &context);
  EXPECT_EQ(context.TransactionId, 0);
  EXPECT_EQ(context.OpenResultCount, 0);
  EXPECT_EQ(ended->protocol.CurrentTransactionContext(), nullptr);
  // The ended transaction must not fall back to the protocol's own retained id once the context is
  // detached.
  EXPECT_EQ(ended->protocol.RetainedTransactionId(), 0);
}
