// Local and remote port forwarding, the channel stream and the console
// transfer of the client component, against sshd on loopback.
#include <gtest/gtest.h>

#include <future>

#include "crypto/TdsUtils.h"
#include "peers/openssh/SshSession.h"
#include "platform/OleDb.h"
#include "ssh/HvSSHChannel.h"
#include "ssh/HvSSHClient.h"
#include "ssh/HvSSHFlows.h"

namespace tarnell::test {
namespace {

using SshForwarding = SshClientTest;
using SshStream = SshClientTest;
using SshConsoleTransfer = SshClientTest;

// A forwarding channel of the client to the echo server's port: local
// (listening on a free port here) or remote (sshd listens on it).
void SetUpForward(THvSSHChannel& forward, THvSSHClient& client, int echoPort, bool remote) {
  forward.SetClient(&client);
  forward.SetRemote(remote);
  forward.SetSourcePort(FreeLoopbackPort());
  forward.SetDestHost("127.0.0.1");
  forward.SetDestPort(echoPort);
}

// A TCP connection of the test to 127.0.0.1:port.
int Dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `size` bytes on fd (from another thread) and reads them back.
bool EchoOverSocket(int fd, int size, uint8_t seed) {
  Bytes out(static_cast<size_t>(size)), in(out.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + seed);
  std::thread writer([&] {
    for (size_t at = 0; at < out.size();) {
      const ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  });
  size_t got = 0;
  while (got < in.size()) {
    const ssize_t n = recv(fd, in.data() + got, in.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  return got == in.size() && in == out;
}

TEST_F(SshForwarding, LocalForwardCarriesSeveralConnections) {
  THvSSHChannel forward;
  SetUpForward(forward, Client, Echo.Port(), false);
  forward.Connect();
  ASSERT_EQ(forward.GetListenedPort(), forward.SourcePort());
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i)
    clients.emplace_back([&, i] {
      const int fd = Dial(forward.SourcePort());
      if (fd >= 0 && EchoOverSocket(fd, 2 * 1024 * 1024, static_cast<uint8_t>(i))) ++good;
      if (fd >= 0) close(fd);
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good, 4);
  forward.Disconnect();
  EXPECT_EQ(forward.GetListenedPort(), -1);
}

// A forwarded connection whose channel cannot open (nothing listens at the
// target) reaches OnChannelError, which then stands in for OnError.
TEST_F(SshForwarding, RefusedTargetReachesTheChannelErrorHook) {
  THvSSHChannel forward;
  SetUpForward(forward, Client, FreeLoopbackPort(), false);
  std::promise<std::string> error;
  std::atomic<int> plainErrors{0};
  forward.OnError = [&](const std::exception&) { ++plainErrors; };
  forward.OnChannelError = [&](THvSSHChannel& sender, THvSSHChannelInfo&, const std::exception& e) {
    EXPECT_EQ(&sender, &forward);
    error.set_value(e.what());
  };
  forward.Connect();
  const int fd = Dial(forward.SourcePort());
  auto message = error.get_future();
  ASSERT_EQ(message.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(message.get().empty());
  EXPECT_EQ(plainErrors, 0);
  if (fd >= 0) close(fd);
  forward.Disconnect();
}

// The channel as a COM sequential stream: counts on success, S_FALSE when
// the channel raised (not Direct) or is gone; the caller's reference outlives it.
TEST_F(SshForwarding, SequentialStreamReadsWritesAndOutlivesTheChannel) {
  auto channel = std::make_unique<THvSSHChannel>();
  auto stream = com::ComPtr<com::ISequentialStream>::Attach(channel->GetSequentialStream());
  char buffer[16] = {};
  com::ULONG done = 99;
  EXPECT_EQ(stream->Read(buffer, sizeof buffer, &done), com::S_FALSE) << "not a Direct channel";
  EXPECT_EQ(done, 0u);
  OpenDirect(*channel, Client, Echo.Port());
  ASSERT_EQ(stream->Write("sequential", 10, &done), com::S_OK);
  EXPECT_EQ(done, 10u);
  ASSERT_EQ(stream->Read(buffer, 10, &done), com::S_OK);
  EXPECT_EQ(std::string(buffer, done), "sequential");
  com::ComPtr<com::IUnknown> unknown = stream.As<com::IUnknown>();
  EXPECT_TRUE(unknown);
  channel.reset();
  EXPECT_EQ(stream->Write("late", 4, &done), com::S_FALSE);
  EXPECT_EQ(done, 0u);
}

TEST_F(SshForwarding, ConnectionPastTheLimitIsClosed) {
  THvSSHChannel forward;
  SetUpForward(forward, Client, Echo.Port(), false);
  std::atomic<int> refused{0};
  forward.OnSocketDisconnect = [&](const std::string&) { ++refused; };
  forward.Connect();
  std::vector<int> open;
  for (int i = 0; i < THvSSHChannel::kMaxForwardedConnections; ++i) {
    const int fd = Dial(forward.SourcePort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(EchoOverSocket(fd, 100, 1)) << i;  // each one is carried
    open.push_back(fd);
  }
  const int extra = Dial(forward.SourcePort());
  ASSERT_GE(extra, 0);
  char c;
  EXPECT_LE(recv(extra, &c, 1, 0), 0) << "the connection past the limit stays open";
  EXPECT_EQ(refused, 1);
  close(extra);
  for (int fd : open) close(fd);
  forward.Disconnect();
}

TEST_F(SshForwarding, RemoteForwardReachesTheLocalTarget) {
  THvSSHChannel forward;
  SetUpForward(forward, Client, Echo.Port(), true);
  forward.Connect();
  EXPECT_TRUE(forward.Connected());
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = Dial(forward.SourcePort());
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(fd, 0) << "sshd does not listen on the forwarded port";
  EXPECT_TRUE(EchoOverSocket(fd, 1024 * 1024, 7));
  close(fd);
  forward.Disconnect();
}

// Replies to global requests are matched to them in order: the reply to a
// cancel-tcpip-forward, which nobody waits for, is not taken for the
// tcpip-forward sent behind it, which sshd refuses (the port is taken).
TEST_F(SshForwarding, GlobalRequestRepliesMatchTheirRequests) {
  TSsh2Connection& connection = *Client.Connection();
  const int first = FreeLoopbackPort();
  ASSERT_TRUE(connection.OpenForwardedPort("127.0.0.1", first, 10000, Echo.Port(), "127.0.0.1"));
  int takenPort = 0;
  const int taken = ListenOnLoopback(takenPort);
  connection.CancelForwardedPort("127.0.0.1", first);
  EXPECT_FALSE(connection.OpenForwardedPort("127.0.0.1", takenPort, 10000, Echo.Port(), "127.0.0.1"));
  close(taken);
  EXPECT_TRUE(connection.OpenForwardedPort("127.0.0.1", FreeLoopbackPort(), 10000, Echo.Port(), "127.0.0.1"));
}

TEST_F(SshStream, ReadsWritesInPiecesAndHasNoPosition) {
  THvSSHChannel channel;
  channel.SetClient(&Client);
  channel.SetDestHost("127.0.0.1");
  channel.SetDestPort(Echo.Port());
  EXPECT_THROW(channel.GetSSHStream(), EHvError) << "only a Direct channel has a stream";
  channel.SetDirect(true);
  channel.Connect();
  THvSSHStream& stream = channel.GetSSHStream();
  const std::string text = "pieces of a stream";
  for (size_t at = 0; at < text.size(); at += 5)
    EXPECT_EQ(stream.Write(reinterpret_cast<const uint8_t*>(text.data() + at), static_cast<int>(std::min<size_t>(5, text.size() - at))),
              static_cast<int>(std::min<size_t>(5, text.size() - at)));
  std::string back(text.size(), '\0');
  for (size_t at = 0; at < back.size(); at += 3)
    ASSERT_EQ(stream.Read(reinterpret_cast<uint8_t*>(back.data() + at), static_cast<int>(std::min<size_t>(3, back.size() - at))),
              static_cast<int>(std::min<size_t>(3, back.size() - at)));
  EXPECT_EQ(back, text);
  try {
    stream.Seek(0, 0);
    FAIL();
  } catch (const EHvError& e) {
    EXPECT_STREQ(e.what(), "Seek not implemented");
  }
  EXPECT_THROW(stream.SetSize(10), EHvError);
  channel.Disconnect();
  uint8_t b;
  EXPECT_EQ(channel.ReadBuffer(&b, 0, 1), 0) << "nothing after the end";
}

// Collects what its one connection sends until it closes.
class CollectorServer {
 public:
  CollectorServer() {
    FListen = ListenOnLoopback(FPort);
    FThread = std::thread([this] {
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      char buffer[4096];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) Received.append(buffer, static_cast<size_t>(n));
      close(fd);
    });
  }
  ~CollectorServer() {
    shutdown(FListen, SHUT_RDWR);
    if (FThread.joinable()) FThread.join();
    close(FListen);
  }
  int Port() const { return FPort; }
  void Wait() {
    if (FThread.joinable()) FThread.join();
  }
  std::string Received;

 private:
  int FListen = -1, FPort = 0;
  std::thread FThread;
};

// A console's output reaches the channel (and the far end behind it); a
// command that cannot start says why in the channel.
TEST_F(SshConsoleTransfer, OutputReachesTheChannel) {
  for (const bool starts : {true, false}) {
    CollectorServer collector;
    auto channel = std::make_shared<THvSSHChannel>();
    OpenDirect(*channel, Client, collector.Port());
    auto console = std::make_shared<TConsoleApp>(
        starts ? std::vector<std::string>{"printf", "<%s>", "two words", "quote\"d"}
               : std::vector<std::string>{"/nonexistent/tool"});
    {
      TListRWFlows flows;
      flows.CreateShellToChannelTransferring(channel, console);
      for (int i = 0; i < 200 && channel->Connected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    channel->Disconnect();
    collector.Wait();
    if (starts)
      EXPECT_EQ(collector.Received, "<two words><quote\"d>");
    else
      EXPECT_NE(collector.Received.find("Cannot start /nonexistent/tool"), std::string::npos) << collector.Received;
  }
}

}  // namespace
}  // namespace tarnell::test

namespace tarnell::test {
namespace {

// Answers each request with its text in capitals; tells its start and end.
class CapitalsProcessor : public THvSSHSubSystemProcessor {
 public:
  CapitalsProcessor(std::shared_ptr<THvSSHChannel> channel, std::atomic<int>& inits, std::atomic<int>& closes)
      : THvSSHSubSystemProcessor(std::move(channel)), FInits(inits), FCloses(closes) {}
  void Init() override { ++FInits; }
  void ProcessRequest() override {
    uint8_t buffer[256];
    const int n = FChannel->ReadNoWait(buffer, 0, sizeof buffer);
    for (int i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(std::toupper(buffer[i]));
    if (n > 0) FChannel->WriteBuffer(buffer, 0, n);
  }
  void Close() override { ++FCloses; }

 private:
  std::atomic<int>& FInits;
  std::atomic<int>& FCloses;
};

// A subsystem served over a channel: sshd carries the far end's requests to
// it and its answers back; its thread ends when the far end closes.
TEST_F(SshConsoleTransfer, SubSystemServesTheChannelsRequests) {
  int port = 0;
  const int listener = ListenOnLoopback(port);
  std::string answers;
  std::thread peer([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (const std::string request : {"first request;", "second one."}) {
      send(fd, request.data(), request.size(), 0);
      std::string answer;
      char buffer[256];
      while (answer.size() < request.size()) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
      }
      answers += answer;
    }
    close(fd);
  });
  std::atomic<int> inits{0}, closes{0};
  auto channel = std::make_shared<THvSSHChannel>();
  OpenDirect(*channel, Client, port);
  {
    TListRWFlows flows;
    flows.CreateSubSystemThread(channel, std::make_unique<CapitalsProcessor>(channel, inits, closes));
    peer.join();
    for (int i = 0; i < 250 && closes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  close(listener);
  EXPECT_EQ(answers, "FIRST REQUEST;SECOND ONE.");
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(closes, 1) << "the far end's close ends the thread";
  EXPECT_FALSE(channel->Connected());
}

}  // namespace
}  // namespace tarnell::test
