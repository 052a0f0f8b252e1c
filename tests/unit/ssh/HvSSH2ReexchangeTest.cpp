// Key re-exchanges the client started, against a scripted server that lets
// other messages cross the client's KEXINIT as a real server may: a
// keep-alive's reply, channel data for one channel that breaks it. The
// exchange completes and the connection goes on; only the broken channel
// closes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/TdsUtils.h"
#include "net/KdVioTcp.h"
#include "ssh/HvSSH2Channel.h"
#include "ssh/HvSSH2Connection.h"
#include "unit/ssh/SshScriptedServer.h"

namespace tarnell {
namespace {

using test::ConfirmChannel;
using test::ReadText;
using test::ScriptedServer;
using test::WriteText;

// Bytes sent after which the client re-keys; an IGNORE of this size starts it.
constexpr int kRekeyLimit = 1000;
constexpr int kWindow = 4096;

void SendChannelData(ScriptedServer& s, uint32_t channel, const Bytes& data) {
  TSSH2DataStream m;
  m.WritePacketType(SshMsg::ChannelData);
  m.WriteInt32(channel);
  m.WriteAsString(data);
  s.SendPacket(m);
}

// The next message of a type other than IGNORE and window adjustments.
Bytes ReadMessage(ScriptedServer& s) {
  for (;;) {
    Bytes m = s.ReadPacket();
    if (m.empty() || (m[0] != SshMsg::Ignore && m[0] != SshMsg::ChannelWindowAdjust)) return m;
  }
}

// A logged-in client connection to the script with a re-key limit (0: none)
// and a small window; the errors it reports are kept.
class RekeyRun {
 public:
  explicit RekeyRun(ScriptedServer& server, int64_t rekeyLimit = kRekeyLimit) {
    TSshConnectionParameters p = test::ScriptedServerParameters();
    p._RekeyLimitSize = rekeyLimit;
    p._WindowSize = kWindow;
    p._OnError = [this](const std::exception& e) {
      std::lock_guard lock(FLock);
      FErrors.push_back(e.what());
    };
    FVio = std::make_unique<TKdVioTcp>(nullptr, WideString(), W("127.0.0.1"), server.Port(), TIPVersion::ivIPv4);
    FVio->SetTimeout(10);
    FVio->Connect();
    Connection = std::make_unique<TSsh2Connection>(p);
    Connection->Connect(*FVio);
  }
  ~RekeyRun() {
    Connection.reset();
    FVio.reset();
  }
  // An IGNORE past the limit: the client's KEXINIT follows it.
  void StartRekey() { Connection->SendIgnorableData(Bytes(kRekeyLimit, 1)); }
  std::vector<std::string> Errors() {
    std::lock_guard lock(FLock);
    return FErrors;
  }

  std::unique_ptr<TSsh2Connection> Connection;

 private:
  std::unique_ptr<TKdVioTcp> FVio;
  std::mutex FLock;
  std::vector<std::string> FErrors;
};

// The reply to a keep-alive the server sent before it read our KEXINIT is
// the keep-alive's, not a message of the exchange.
TEST(SshReexchange, KeepAliveReplyCrossingOurKexInit) {
  std::promise<uint8_t> answer;
  ScriptedServer server([&](ScriptedServer& s) {
    s.Handshake();
    const Bytes clientInit = ReadMessage(s);  // after the IGNORE past the limit
    TSSH2DataStream reply;
    reply.WritePacketType(SshMsg::RequestFailure);
    s.SendPacket(reply);
    s.KeyExchange(clientInit);
    // The new keys work both ways: a global request is answered.
    TSSH2DataStream request;
    request.WritePacketType(SshMsg::GlobalRequest);
    WriteText(request, "keepalive@openssh.com");
    request.WriteBool(true);
    s.SendPacket(request);
    const Bytes m = ReadMessage(s);
    answer.set_value(m.empty() ? 0 : m[0]);
    ReadMessage(s);  // to the client's end
  });
  RekeyRun run(server);
  run.StartRekey();
  auto reply = answer.get_future();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reply.get(), SshMsg::RequestFailure);
  EXPECT_EQ(run.Connection->KeyExchangeCount(), 2);
  EXPECT_FALSE(run.Connection->IsClosed());
  EXPECT_TRUE(run.Errors().empty()) << run.Errors().front();
}

// Data past one channel's window, sent before the server read our KEXINIT:
// that channel closes (its stream lost bytes); the exchange completes and
// the other channel goes on with the new keys.
TEST(SshReexchange, BrokenChannelDuringAnExchangeClosesOnlyThatChannel) {
  constexpr uint32_t kPeerA = 11, kPeerB = 12;
  std::promise<void> closeSeen;
  ScriptedServer server([&](ScriptedServer& s) {
    s.Handshake();
    const uint32_t a = ConfirmChannel(s, kPeerA);
    const uint32_t b = ConfirmChannel(s, kPeerB);
    const Bytes clientInit = ReadMessage(s);  // after the IGNORE past the limit
    SendChannelData(s, a, Bytes(kWindow + 1, 'a'));
    s.KeyExchange(clientInit);
    SendChannelData(s, b, Bytes{'o', 'k'});
    for (Bytes m = ReadMessage(s); !m.empty(); m = ReadMessage(s)) {
      TSSH2DataReader r(m);
      if (r.ReadByte() == SshMsg::ChannelClose && r.ReadUInt32() == kPeerA) closeSeen.set_value();
    }
  });
  RekeyRun run(server);
  auto a = TSsh2Channel::Create(*run.Connection, THvChannelType::ctForwardedLocalToRemote);
  a->OpenDirect("127.0.0.1", 1);
  ASSERT_TRUE(a->WaitForReady(10000));
  auto b = TSsh2Channel::Create(*run.Connection, THvChannelType::ctForwardedLocalToRemote);
  b->OpenDirect("127.0.0.1", 2);
  ASSERT_TRUE(b->WaitForReady(10000));
  run.StartRekey();
  uint8_t data[2] = {};
  EXPECT_EQ(b->Read(data, 0, 2, 2), 2);
  EXPECT_EQ(std::string(data, data + 2), "ok");
  EXPECT_EQ(closeSeen.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the broken channel was not closed";
  EXPECT_TRUE(a->IsClosed());
  EXPECT_EQ(a->InCount(), 0) << "nothing of the refused data is passed on";
  EXPECT_FALSE(b->IsClosed());
  EXPECT_EQ(run.Connection->KeyExchangeCount(), 2);
  EXPECT_FALSE(run.Connection->IsClosed());
  ASSERT_EQ(run.Errors().size(), 1u);
  EXPECT_NE(run.Errors()[0].find("length"), std::string::npos) << run.Errors()[0];
}

// A re-exchange that fails (the server's reply is not a point of the curve)
// leaves no keys to go on with: the connection closes at once, the
// application is told why, and a channel's reader sees the end.
TEST(SshReexchange, FailedExchangeEndsTheConnection) {
  ScriptedServer server([&](ScriptedServer& s) {
    s.Handshake();
    ConfirmChannel(s, 11);
    ReadMessage(s);  // the client's KEXINIT, after the IGNORE past the limit
    s.SendKexInit();
    ReadMessage(s);  // the client's ECDH value
    TSSH2DataStream reply;
    reply.WritePacketType(31);
    WriteText(reply, "no host key");
    WriteText(reply, "no point");
    WriteText(reply, "no signature");
    s.SendPacket(reply);
    while (!ReadMessage(s).empty()) {
    }
  });
  RekeyRun run(server);
  auto channel = TSsh2Channel::Create(*run.Connection, THvChannelType::ctForwardedLocalToRemote);
  channel->OpenDirect("127.0.0.1", 1);
  ASSERT_TRUE(channel->WaitForReady(10000));
  // A read that only its time-out ended would take a minute.
  channel->SetTimeout(60000);
  run.StartRekey();
  uint8_t data[1];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel->Read(data, 0, 1, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(run.Connection->IsClosed());
  EXPECT_TRUE(channel->IsClosed());
  ASSERT_EQ(run.Errors().size(), 1u);
  EXPECT_EQ(run.Errors()[0], HvErrorText(THvErrorCode::seInvalidMessage));
}

// IGNOREs sent from another thread without pause while the server re-keys:
// none may go out between our NEWKEYS and the switch to the new keys (the
// server would find its MAC wrong under the new ones).
TEST(SshReexchange, NothingSentUnderOldKeysAfterNewKeys) {
  std::promise<bool> newKeysHeld;
  ScriptedServer server([&](ScriptedServer& s) {
    s.Handshake();
    for (int i = 0; i < 50; ++i) s.ReadPacket();  // the sender is under way
    const Bytes serverInit = s.SendKexInit();
    s.KeyExchange(s.ReadSkippingIgnore(), serverInit);
    for (int i = 0; i < 200; ++i) s.ReadPacket();  // a MAC error raises here
    newKeysHeld.set_value(true);
    while (!s.ReadPacket().empty()) {
    }
  });
  RekeyRun run(server, 0);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    try {
      while (!stop) run.Connection->SendIgnorableData(Bytes(16, 2));
    } catch (const std::exception&) {  // the server gave up and closed
    }
  });
  auto held = newKeysHeld.get_future();
  const bool ready = held.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  stop = true;
  sender.join();
  ASSERT_TRUE(ready) << "the server could not read the client after the exchange";
  EXPECT_EQ(run.Connection->KeyExchangeCount(), 2);
}

}  // namespace
}  // namespace tarnell
