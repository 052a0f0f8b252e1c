// Channels and user authentication of our SSH client against sshd: the
// receive window follows the application's reads, EOF leaves buffered data
// readable, the banner reaches its event, refused logins say why, and a
// session channel asks for a terminal, a shell, a subsystem and a break.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "crypto/TdsUtils.h"
#include "peers/openssh/SshSession.h"
#include "unit/Eventually.h"

namespace tarnell::test {
namespace {

// Sends `size` patterned bytes to its one connection, then closes it.
class SenderServer {
 public:
  explicit SenderServer(int size) {
    FListen = ListenOnLoopback(FPort);
    FThread = std::thread([this, size] {
      const int fd = accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      Bytes data(static_cast<size_t>(size));
      for (int i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 251);
      for (size_t at = 0; at < data.size();) {
        const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fd);
    });
  }
  ~SenderServer() {
    shutdown(FListen, SHUT_RDWR);
    FThread.join();
    close(FListen);
  }
  int Port() const { return FPort; }

 private:
  int FListen = -1, FPort = 0;
  std::thread FThread;
};

TEST(SshChannel, WindowFollowsReadsAndEofKeepsBufferedData) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  constexpr int kSize = 4 * 1024 * 1024;
  SenderServer sender(kSize);
  TSshConnectionParameters p = DefaultParameters();
  SshSession session(sshd.Port(), p);
  auto channel = session.Direct(sender.Port());
  ASSERT_TRUE(channel->WaitForReady(10000));
  // Nothing read yet: the buffer fills to the window announced and stops there (a pause
  // lets bytes past the window show; on a loaded machine it may only miss them).
  EXPECT_TRUE(Eventually([&] { return channel->InCount() >= p._WindowSize; })) << channel->InCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(channel->InCount(), p._WindowSize);
  // Reading gives the window back; everything arrives, then EOF.
  Bytes got(kSize + 1);
  int total = 0;
  for (int tries = 0; total < kSize && tries < 1000000; ++tries) {
    const int n = channel->Read(got.data(), total, kSize + 1 - total, 1);
    if (n == 0 && channel->IsEOF() && channel->InCount() == 0) break;
    total += n;
  }
  ASSERT_EQ(total, kSize);
  for (int i = 0; i < kSize; i += 4093) ASSERT_EQ(got[static_cast<size_t>(i)], i % 251) << i;
  EXPECT_TRUE(channel->Readable(1, 30000) || channel->IsEOF());
  EXPECT_TRUE(channel->IsEOF());
  EXPECT_EQ(channel->Read(got.data(), 0, 10, 1), 0);
}

TEST(SshAuthentication, BannerReachesItsEvent) {
  const std::string banner = "/tmp/tarnell-ssh-banner.txt";
  std::ofstream(banner) << "Authorised use only\n";
  SshdServer sshd("Banner " + banner);
  SSHD_REQUIRED(sshd);
  TSshConnectionParameters p = DefaultParameters();
  std::string seen;
  p._OnBanner = [&](const std::string& text) { seen += text; };
  SshSession session(sshd.Port(), p);
  EXPECT_EQ(seen, "Authorised use only\n");
  std::remove(banner.c_str());
}

TEST(SshAuthentication, RefusedLoginListsTheServersMethods) {
  SshdServer sshd("PasswordAuthentication no\nKbdInteractiveAuthentication no");
  SSHD_REQUIRED(sshd);
  TSshConnectionParameters p = DefaultParameters();
  p._ClientKey = LoadKey(SshKeys::Get().File("other_rsa"));
  try {
    SshSession session(sshd.Port(), p);
    FAIL() << "logged in with a key sshd does not know";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seAuthenticationFailed);
    EXPECT_STREQ(e.what(), "Authentication failed; publickey");
  }
}

}  // namespace
}  // namespace tarnell::test

namespace tarnell::test {
namespace {

// sshd that passes the test's variables on to the commands it runs.
class SshChannelComponent : public SshClientTest {
 protected:
  SshChannelComponent() : SshClientTest(true, "AcceptEnv TARNELL_*") {}
};

// Everything the channel delivers until the server's EOF.
std::string ReadToEnd(THvSSHChannel& channel) {
  std::string text;
  uint8_t buffer[4096];
  for (int i = 0; i < 1000; ++i) {
    const int n = channel.ReadNoWait(buffer, 0, sizeof buffer);
    text.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    if (n == 0 && channel.Stream()->IsEOF()) break;
  }
  return text;
}

// The environment lines go out as "env" requests when the channel opens: a
// session channel (no destination host, port -1) whose command prints them.
TEST_F(SshChannelComponent, EnvironmentLinesReachTheSession) {
  THvSSHChannel channel;
  channel.Environment = {" TARNELL_GREETING = hello there ", "=no name", "TARNELL_EMPTY", "TARNELL_EQ=a=b"};
  channel.SetClient(&Client);
  channel.SetDirect(true);
  channel.SetDestHost("");
  channel.SetDestPort(-1);
  channel.Connect();
  channel.Stream()->SendExec("printf '%s|%s|%s' \"$TARNELL_GREETING\" \"${TARNELL_EMPTY-unset}\" \"$TARNELL_EQ\"");
  EXPECT_EQ(ReadToEnd(channel), "hello there||a=b");
  channel.Disconnect();
}

// Non-blocking: writes are queued and sent by a thread, arrivals are
// announced by another; a handler may read what arrived.
TEST_F(SshChannelComponent, NonBlockingEchoThroughTheWorkerThreads) {
  THvSSHChannel channel;
  channel.SetNonBlocking(true);
  std::mutex lock;
  std::condition_variable arrived;
  std::string received;
  channel.OnAsyncReceive = [&](THvSSHChannel& sender) {
    uint8_t buffer[65536];
    const int n = sender.ReadNoWait(buffer, 0, sizeof buffer);
    std::lock_guard guard(lock);
    received.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    arrived.notify_all();
  };
  std::atomic<int> errors{0};
  channel.OnAsyncError = [&](THvSSHChannel&, std::exception_ptr) { ++errors; };
  OpenDirect(channel, Client, Echo.Port());
  EXPECT_THROW(channel.SetNonBlocking(false), EHvError) << "fixed while connected";
  std::string sent(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 + i / 977);
  for (size_t at = 0; at < sent.size(); at += 100000) {
    const int piece = static_cast<int>(std::min<size_t>(100000, sent.size() - at));
    ASSERT_EQ(channel.WriteBuffer(reinterpret_cast<const uint8_t*>(sent.data() + at), 0, piece), piece);
  }
  {
    std::unique_lock guard(lock);
    arrived.wait_for(guard, std::chrono::seconds(60), [&] { return received.size() >= sent.size(); });
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes came back";
  }
  EXPECT_EQ(channel.OutCount(), 0);
  EXPECT_EQ(errors, 0);
  channel.Disconnect();
}

// A queued write on a channel the server has closed goes to OnAsyncError;
// the handler may disconnect the channel from the writer's own thread.
TEST_F(SshChannelComponent, NonBlockingWriteFailureReachesItsEvent) {
  int port = 0;
  const int listener = ListenOnLoopback(port);
  std::thread closer([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) close(fd);
  });
  THvSSHChannel channel;
  channel.SetNonBlocking(true);
  std::promise<std::string> failure;
  channel.OnAsyncError = [&](THvSSHChannel& sender, std::exception_ptr e) {
    sender.Disconnect();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      failure.set_value(error.what());
    }
  };
  OpenDirect(channel, Client, port);
  closer.join();
  close(listener);
  for (int i = 0; i < 500 && channel.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(channel.Connected()) << "sshd closes the channel when its target closes";
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(channel.WriteBuffer(data, 0, 4), 4) << "queued";
  auto message = failure.get_future();
  ASSERT_EQ(message.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(message.get(), HvErrorText(THvErrorCode::seCannotSendData));
}

// Text in UTF-8 or the ANSI code page, skipping, and reading what is there.
TEST_F(SshChannelComponent, TextSkippingAndAvailableReads) {
  THvSSHChannel channel;
  OpenDirect(channel, Client, Echo.Port());
  channel.UseUnicode = true;
  channel.WriteString(u"Gr\u00FC\u00DFe \u2713");
  ASSERT_TRUE(channel.Readable(11, 10000)) << "eleven bytes in UTF-8";
  EXPECT_EQ(channel.ReadString(), u"Gr\u00FC\u00DFe \u2713");
  EXPECT_EQ(channel.ReadString(), u"") << "nothing left";
  channel.UseUnicode = false;
  channel.WriteString(u"0123456789");
  ASSERT_TRUE(channel.Readable(10, 10000));
  EXPECT_EQ(channel.SkipBuffer(4), 4);
  Bytes rest(16);
  ASSERT_EQ(channel.ReadAvailable(rest), 6);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 6), "456789");
  channel.Disconnect();
  EXPECT_EQ(channel.SkipBuffer(4), 0);
  EXPECT_THROW(channel.WriteString(u"gone"), EHvError) << "nothing could be sent";
}

// OnConnect as the channel opens; OnDisconnect when it leaves the connection,
// by the application's Disconnect or (on the receive thread) the server's CLOSE.
TEST_F(SshChannelComponent, ConnectAndDisconnectEvents) {
  THvSSHChannel channel;
  std::atomic<int> connects{0}, disconnects{0};
  channel.OnConnect = [&](THvSSHChannel&) { ++connects; };
  channel.OnDisconnect = [&](THvSSHChannel&) { ++disconnects; };
  OpenDirect(channel, Client, Echo.Port());
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(disconnects, 0);
  channel.Disconnect();
  EXPECT_EQ(disconnects, 1);
  channel.Disconnect();
  EXPECT_EQ(disconnects, 1) << "nothing left to leave";

  int port = 0;
  const int listener = ListenOnLoopback(port);
  std::thread closer([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) close(fd);
  });
  channel.SetDestPort(port);
  channel.Connect();
  closer.join();
  close(listener);
  for (int i = 0; i < 500 && disconnects < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(disconnects, 2) << "the server closed the channel when its target closed";
}

// The lifecycle events come in order; a client destroyed before its channel
// disconnects it and leaves it without a client.
TEST_F(SshChannelComponent, ClientEventsAndAClientDestroyedFirst) {
  auto client = std::make_unique<THvSSHClient>();
  std::mutex lock;
  std::vector<std::string> events;
  const auto record = [&](const char* name) {
    return [&, name] {
      std::lock_guard guard(lock);
      events.emplace_back(name);
    };
  };
  client->BeforeConnect = record("BeforeConnect");
  client->AfterConnect = record("AfterConnect");
  client->BeforeDisconnect = record("BeforeDisconnect");
  client->AfterDisconnect = record("AfterDisconnect");
  LogIn(*client, Sshd.Port());
  client->Disconnect();
  EXPECT_EQ(events, (std::vector<std::string>{"BeforeConnect", "AfterConnect", "BeforeDisconnect", "AfterDisconnect"}));
  client->BeforeDisconnect = client->AfterDisconnect = nullptr;
  LogIn(*client, Sshd.Port());
  THvSSHChannel channel;
  OpenDirect(channel, *client, Echo.Port());
  ASSERT_TRUE(channel.Connected());
  client.reset();
  EXPECT_EQ(channel.Client(), nullptr);
  EXPECT_FALSE(channel.Connected());
  uint8_t byte = 0;
  EXPECT_EQ(channel.WriteBuffer(&byte, 0, 1), 0);
  EXPECT_THROW(channel.Connect(), EHvError) << "no client";
}

// The hooks are told about the channel: before its SSH channel opens (their
// answer kept), with the data each way, and after it leaves the connection.
TEST_F(SshChannelComponent, HooksSeeTheChannelInformation) {
  THvSSHChannel channel;
  channel.BeforeChannelConnect = [&](THvSSHChannel& sender, THvSSHChannelInfo& info, bool& direct) {
    EXPECT_EQ(&sender, &channel);
    EXPECT_EQ(info.SSHChannel, &channel);
    EXPECT_EQ(info.DestHost, "127.0.0.1");
    EXPECT_EQ(info.DestPort, Echo.Port());
    EXPECT_FALSE(info.IsSession || info.Remote);
    ASSERT_TRUE(info.Client);
    EXPECT_EQ(info.Client->User, CurrentUser());
    EXPECT_EQ(sender.Stream(), nullptr) << "raised before the SSH channel exists";
    direct = true;
  };
  std::string sent, received;
  channel.OnDataToClient = [&](THvSSHChannel&, THvSSHChannelInfo&, const uint8_t* buffer, int offset, int count) {
    sent.append(reinterpret_cast<const char*>(buffer) + offset, static_cast<size_t>(count));
  };
  channel.OnDataFromClient = [&](THvSSHChannel&, THvSSHChannelInfo&, const uint8_t* buffer, int offset, int count) {
    received.append(reinterpret_cast<const char*>(buffer) + offset, static_cast<size_t>(count));
  };
  std::promise<THvSSHChannelInfo> after;
  channel.AfterChannelDisconnect = [&](THvSSHChannel&, THvSSHChannelInfo& info) { after.set_value(info); };
  OpenDirect(channel, Client, Echo.Port());
  EXPECT_TRUE(channel.ChannelInfo().Direct) << "the hook's answer is kept";
  const std::string text = "--hello";
  ASSERT_EQ(channel.WriteBuffer(reinterpret_cast<const uint8_t*>(text.data()), 2, 5), 5);
  uint8_t buffer[16] = {};
  ASSERT_EQ(channel.ReadBuffer(buffer, 3, 5), 5);
  EXPECT_EQ(sent, "hello");
  EXPECT_EQ(received, "hello") << "the hook gets the offset the read wrote at";
  channel.Disconnect();
  auto info = after.get_future();
  ASSERT_EQ(info.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const THvSSHChannelInfo last = info.get();
  EXPECT_TRUE(last.Direct);
  EXPECT_EQ(last.DestPort, Echo.Port());
}

// A session's information says so; when the server ends the session, the
// hook runs after OnDisconnect, on the receive thread.
TEST_F(SshChannelComponent, SessionInformationAndTheServersClose) {
  THvSSHChannel channel;
  std::mutex lock;
  std::condition_variable done;
  std::string order;
  channel.OnDisconnect = [&](THvSSHChannel&) {
    std::lock_guard guard(lock);
    order += "disconnect ";
  };
  channel.AfterChannelDisconnect = [&](THvSSHChannel&, THvSSHChannelInfo& info) {
    std::lock_guard guard(lock);
    order += info.IsSession ? "after-session" : "after-other";
    done.notify_all();
  };
  channel.SetClient(&Client);
  channel.SetDirect(true);
  channel.SetDestHost("");
  channel.SetDestPort(-1);
  channel.Connect();
  EXPECT_TRUE(channel.ChannelInfo().IsSession);
  channel.Stream()->SendExec("true");
  {
    std::unique_lock guard(lock);
    done.wait_for(guard, std::chrono::seconds(10), [&] { return order.find("after") != std::string::npos; });
    EXPECT_EQ(order, "disconnect after-session");
  }
  channel.Disconnect();
}

// After the server's EOF the channel stays until what it brought is read.
TEST_F(SshChannelComponent, CloseIfDisconnectedWaitsForTheBufferedData) {
  THvSSHChannel channel;
  EXPECT_FALSE(channel.CloseIfDisconnected()) << "nothing open";
  channel.SetClient(&Client);
  channel.SetDirect(true);
  channel.SetDestHost("");
  channel.SetDestPort(-1);
  channel.Connect();
  const auto stream = channel.Stream();
  EXPECT_FALSE(channel.CloseIfDisconnected()) << "open, no EOF yet";
  stream->SendExec("printf left");
  for (int i = 0; i < 500 && !stream->IsEOF(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stream->IsEOF());
  EXPECT_FALSE(channel.CloseIfDisconnected()) << "data still buffered";
  uint8_t buffer[8];
  ASSERT_EQ(channel.ReadBuffer(buffer, 0, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "left");
  EXPECT_TRUE(channel.CloseIfDisconnected());
  EXPECT_EQ(channel.Stream(), nullptr);
}

// sshd with a subsystem of its own: "tarnell-echo" runs cat.
class SshSessionRequests : public SshClientTest {
 protected:
  SshSessionRequests() : SshClientTest(true, "Subsystem tarnell-echo cat") {}

  void OpenSession(THvSSHChannel& channel) {
    channel.SetClient(&Client);
    channel.SetDirect(true);
    channel.SetDestHost("");
    channel.SetDestPort(-1);
    channel.SetTimeout(5);
    channel.Connect();
  }
};

void Send(THvSSHChannel& channel, const std::string& text) {
  ASSERT_EQ(channel.WriteBuffer(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size())),
            static_cast<int>(text.size()));
}

// What the channel delivers until `wanted` shows up (or EOF, or a bounded
// number of empty waits).
std::string ReadUntil(THvSSHChannel& channel, const std::string& wanted) {
  std::string text;
  uint8_t buffer[4096];
  for (int i = 0; i < 20 && text.find(wanted) == std::string::npos; ++i) {
    const int n = channel.ReadNoWait(buffer, 0, sizeof buffer);
    text.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    if (n == 0 && channel.Stream()->IsEOF()) break;
  }
  return text;
}

// A pseudo-terminal of the type and size asked for, a shell on it, and a new
// size the shell sees at once; a break on a terminal is taken.
TEST_F(SshSessionRequests, TerminalShellAndWindowChange) {
  THvSSHChannel channel;
  OpenSession(channel);
  const auto stream = channel.Stream();
  THvTerminalInfo terminal;
  terminal.TerminalType = "xterm";
  terminal.Cols = 100;
  terminal.Rows = 30;
  stream->SendTerminalReq(terminal);
  stream->SendShell();
  Send(channel, "echo T=$TERM; stty size | sed s/^/S=/\n");
  std::string text = ReadUntil(channel, "S=30 100");
  EXPECT_NE(text.find("S=30 100"), std::string::npos) << text;
  EXPECT_NE(text.find("T=xterm"), std::string::npos) << text;
  terminal.Cols = 120;
  terminal.Rows = 40;
  stream->SendWindowChangeReq(terminal);
  stream->SendBreak(100);
  Send(channel, "stty size | sed s/^/S=/; exit\n");
  text = ReadToEnd(channel);
  EXPECT_NE(text.find("S=40 120"), std::string::npos) << text;
  channel.Disconnect();
}

// Without a terminal sshd refuses a break, and refuses the keep-alive it does
// not know: both are optional, so the session goes on.
TEST_F(SshSessionRequests, RefusedBreakAndKeepAliveLeaveTheSessionOpen) {
  THvSSHChannel channel;
  OpenSession(channel);
  const auto stream = channel.Stream();
  stream->SendExec("cat");
  stream->SendBreak(250);
  stream->SendAlive();
  Send(channel, "still here");
  EXPECT_EQ(ReadUntil(channel, "still here"), "still here");
  EXPECT_FALSE(stream->IsClosed());
  channel.Disconnect();
}

// A subsystem the server offers carries data; one it does not offer is
// refused, and the refusal closes the session channel.
TEST_F(SshSessionRequests, SubsystemOfferedAndRefused) {
  THvSSHChannel channel;
  OpenSession(channel);
  channel.Stream()->SendSubsystem("tarnell-echo");
  Send(channel, "through the subsystem");
  EXPECT_EQ(ReadUntil(channel, "through the subsystem"), "through the subsystem");
  channel.Disconnect();

  THvSSHChannel refused;
  OpenSession(refused);
  const auto stream = refused.Stream();
  stream->SendSubsystem("tarnell-none");
  for (int i = 0; i < 500 && !stream->IsClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stream->IsClosed());
  refused.Disconnect();
}

}  // namespace
}  // namespace tarnell::test
