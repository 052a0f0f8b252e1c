// The client's side of the identification lines and of a key exchange
// against a scripted server on loopback: what it accepts and what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"
#include "ssh/HvSSH2Connection.h"
#include "ssh/HvSSH2KeyExchanger.h"
#include "unit/ssh/SshScriptedServer.h"

namespace tarnell {
namespace {

using test::ConnectTo;
using test::ScriptedServer;
using test::WriteText;

TSshConnectionParameters Parameters(const std::string& kex) {
  TSshConnectionParameters p;
  p._ConnectionInfo = std::make_shared<THvSSHConnectionInfo>();
  p._ConnectionInfo->CiphersClient = p._ConnectionInfo->CiphersServer = {THvSymmetricAlgorithm::saAES128_ctr};
  p._ConnectionInfo->HMACAlgorithms = {THvHMACAlgorithm::hmacSHA1};
  p._KeyExchangeAlgorithms = kex;
  p._HostkeyAlgorithms = "ssh-rsa";
  p._UserName = "u";
  return p;
}

TEST(SshVersion, IdentificationLines) {
  struct Case {
    std::vector<std::string> segments;
    std::string version;
    bool refusedAsVersion;
  } cases[] = {
      {{"SSH-2.0-OpenSSH_9.2\r\n"}, "SSH-2.0-OpenSSH_9.2", false},
      {{"SSH-1.99-Old\r\n"}, "SSH-1.99-Old", false},
      {{"SSH-2.0-Spl", "it_1.0\r\n"}, "SSH-2.0-Split_1.0", false},
      {{"Welcome\r\nto the host\r\nSSH-2.0-Chatty\r\n"}, "SSH-2.0-Chatty", false},
      {{"SSH-1.5-Ancient\r\n"}, "SSH-1.5-Ancient", true},
      {{"SSH-2x0-Broken\r\n"}, "SSH-2x0-Broken", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ScriptedServer server([&](ScriptedServer& s) {
      for (const std::string& segment : c.segments) {
        s.Send(segment);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      s.ReadLine();
    });
    std::string version;
    const auto [code, text] = ConnectTo(server, Parameters("ecdh-sha2-nistp256"), &version);
    EXPECT_EQ(version, c.version);
    const bool versionError =
        code == THvErrorCode::seNotCompatibleServerVersion || code == THvErrorCode::seInvalidServerVersion;
    EXPECT_EQ(versionError, c.refusedAsVersion) << text;
  }
}

TEST(SshVersion, OldProtocolMessageNamesSsh2) {
  ScriptedServer server([](ScriptedServer& s) {
    s.Send("SSH-1.5-Ancient\r\n");
    s.ReadLine();
  });
  const auto [code, text] = ConnectTo(server, Parameters("ecdh-sha2-nistp256"));
  EXPECT_EQ(code, THvErrorCode::seNotCompatibleServerVersion);
  EXPECT_EQ(text, "The protocol version of server is not compatible for SSH2");
}

// The server's KEXINIT offering one method and the algorithms of Parameters.
TSSH2DataStream ServerKexInit(const std::string& kex) {
  TSSH2DataStream s;
  s.WritePacketType(SshMsg::KexInit);
  s.WriteBuf(Bytes(16, 0));
  for (const char* list : {"", "ssh-rsa", "aes128-ctr", "aes128-ctr", "hmac-sha1", "hmac-sha1", "none", "none", "", ""})
    WriteText(s, list);
  s.WriteBool(false);
  s.WriteInt32(0);
  TSSH2DataStream out;
  out.WritePacketType(SshMsg::KexInit);
  out.WriteBuf(Bytes(16, 0));
  WriteText(out, kex);
  TSSH2DataReader r(s.Data(), s.DataLength());
  r.ReadByte();
  r.Read(16);
  r.ReadString();
  const Bytes rest = r.ReadAll();
  out.WriteBuf(rest);
  return out;
}

// Group exchange groups and server values outside the safe ranges are refused
// before they are used.
TEST(SshKeyExchangeChecks, GroupExchangeRanges) {
  const TBigInteger p1024 = TBigInteger(1).Shl_(1023).Add(TBigInteger(1));
  const TBigInteger small = TBigInteger(1).Shl_(511).Add(TBigInteger(1));
  const TBigInteger huge = TBigInteger(1).Shl_(8200).Add(TBigInteger(1));
  struct Case {
    const char* name;
    TBigInteger p, g, f;
  } cases[] = {
      {"512-bit prime", small, TBigInteger(2), TBigInteger(5)},
      {"8201-bit prime", huge, TBigInteger(2), TBigInteger(5)},
      {"g = 1", p1024, TBigInteger(1), TBigInteger(5)},
      {"g = p-1", p1024, p1024.Minus(TBigInteger(1)), TBigInteger(5)},
      {"f = 1", p1024, TBigInteger(2), TBigInteger(1)},
      {"f = p-1", p1024, TBigInteger(2), p1024.Minus(TBigInteger(1))},
      {"f = p", p1024, TBigInteger(2), p1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](ScriptedServer& s) {
      s.Send("SSH-2.0-Scripted\r\n");
      s.ReadLine();
      s.ReadPacket();
      s.SendPacket(ServerKexInit("diffie-hellman-group-exchange-sha256"));
      s.ReadPacket();  // the group request
      TSSH2DataStream group;
      group.WritePacketType(31);
      group.Write(c.p);
      group.Write(c.g);
      s.SendPacket(group);
      s.ReadPacket();  // the client's e
      TSSH2DataStream reply;
      reply.WritePacketType(33);
      WriteText(reply, "ignored host key");
      reply.Write(c.f);
      WriteText(reply, "ignored signature");
      s.SendPacket(reply);
      s.ReadPacket();
    });
    EXPECT_EQ(ConnectTo(server, Parameters("diffie-hellman-group-exchange-sha256")).first,
              THvErrorCode::seInvalidMessage);
  }
}

TEST(SshKeyExchangeChecks, EcdhPointOffTheCurve) {
  ScriptedServer server([](ScriptedServer& s) {
    s.Send("SSH-2.0-Scripted\r\n");
    s.ReadLine();
    s.ReadPacket();
    s.SendPacket(ServerKexInit("ecdh-sha2-nistp256"));
    Bytes init = s.ReadPacket();
    TSSH2DataReader r(init);
    r.ReadByte();
    Bytes point = r.ReadString();
    point.back() ^= 1;  // y no longer matches x
    TSSH2DataStream reply;
    reply.WritePacketType(31);
    WriteText(reply, "ignored host key");
    reply.WriteAsString(point);
    WriteText(reply, "ignored signature");
    s.SendPacket(reply);
    s.ReadPacket();
  });
  EXPECT_EQ(ConnectTo(server, Parameters("ecdh-sha2-nistp256")).first, THvErrorCode::seInvalidMessage);
}

TEST(SshKeyExchangeChecks, ChooseAlgorithmNamesBothLists) {
  EXPECT_EQ(TKeyExchanger::ChooseAlgorithm("a,b,c", "c,b", THvErrorCode::seVerifyEncAlgFailed), "b");
  try {
    TKeyExchanger::ChooseAlgorithm("a,b", "c", THvErrorCode::seInvalidKeyExchangeAlgorithm);
    FAIL();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidKeyExchangeAlgorithm);
    EXPECT_NE(std::string(e.what()).find("(a,b <-> c)"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tarnell
