// The HTTP tunnel transport against the tunnel test server (relaying to a
// loopback server of the test) and against canned script replies.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TunnelServer.h"
#include "net/KdHttp.h"
#include "net/KdVioHttp.h"
#include "odbc/ConnectProxy.h"
#include "odbc/TunnelFaultProxy.h"
#include "unit/net/LoopbackServer.h"

using namespace tarnell;
using tarnell::test::LoopbackServer;

namespace {

// The relayed server: sends `greeting` at once (then sets `greeted`), then echoes.
LoopbackServer::Handler Greeter(std::string greeting, std::atomic<bool>& greeted) {
  return [greeting, &greeted](int fd) {
    test::WriteAllFd(fd, greeting);
    greeted = true;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) test::WriteAllFd(fd, buffer, static_cast<size_t>(n));
  };
}

// A script that serves one connection at a time must pass over the spare
// connection the tunnel opens ahead of need (it sends nothing until a
// request takes it): a connection silent for a while is closed unread.
bool RequestArrives(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 300) > 0;
}

struct TunnelBed {
  explicit TunnelBed(tunnel::TunnelConfig config = {}, std::string greeting = "")
      : upstream(Greeter(std::move(greeting), greeted)) {
    config.targetPort = upstream.Port();
    server = std::make_unique<tunnel::TunnelServer>(config);
    server->start();
  }
  // Through the HTTP proxy on that loopback port when one is given.
  std::unique_ptr<TKdVioHttp> Vio(const std::string& url = "", int proxyPort = 0) {
    THttpOptions options;
    options.Enabled = true;
    options.Url = Utf8ToUtf16(url.empty() ? server->url() : url);
    if (proxyPort != 0) {
      options.ProxyOptions.Hostname = u"127.0.0.1";
      options.ProxyOptions.Port = proxyPort;
    }
    return std::make_unique<TKdVioHttp>(nullptr, options, u"127.0.0.1", upstream.Port(), TIPVersion::ivIPv4);
  }
  // Whether the whole greeting reached the script (it waits in the script's socket then).
  bool WaitGreeted() const {
    for (int i = 0; i < 2000 && !greeted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return greeted;
  }
  std::atomic<bool> greeted{false};
  LoopbackServer upstream;
  std::unique_ptr<tunnel::TunnelServer> server;
};

// A CONNECT proxy whose idle timer fires as a request arrives: when a client's
// bytes come after the connection has been silent for `pauseMs` or more, it
// closes both sides without passing them on. A client that closes an idle
// connection itself is not counted.
class TPausingProxy {
 public:
  explicit TPausingProxy(int pauseMs) : FPause(pauseMs) {}

  int Port() const { return FProxy.Port(); }
  int Connections() const { return FProxy.Connections(); }
  // Connections closed as a request arrived after a pause.
  int Closed() const { return FClosed; }

 private:
  void Relay(int client, int upstream) {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[65536];
    while (!FProxy.Stopping()) {
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        if (side == 0 && ::recv(client, buffer, 1, MSG_PEEK) > 0 && Clock::now() - last >= FPause) {
          ++FClosed;
          return;
        }
        const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !test::WriteAllFd(fds[1 - side].fd, buffer, static_cast<size_t>(n))) return;
        last = Clock::now();
      }
    }
  }

  const std::chrono::milliseconds FPause;
  std::atomic<int> FClosed{0};
  test::TConnectProxy FProxy{[this](int client, int upstream) { Relay(client, upstream); }};  // last
};

// Writes `text` through the tunnel and reads the echo back; false (the
// transport's error in `error`) when that fails.
bool Echo(TKdVioHttp& vio, const std::string& text, std::string& error) {
  if (vio.Write(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size())) !=
      static_cast<int>(text.size())) {
    error = Utf16ToUtf8(vio.LastError());
    return false;
  }
  std::string back(text.size(), '\0');
  for (size_t got = 0; got < back.size();) {
    const int n = vio.ReadNoWait(reinterpret_cast<uint8_t*>(back.data()), static_cast<int>(got),
                                 static_cast<int>(back.size() - got));
    if (n <= 0) {
      error = Utf16ToUtf8(vio.LastError());
      return false;
    }
    got += static_cast<size_t>(n);
  }
  error = back == text ? "" : "echoed " + back;
  return error.empty();
}

}  // namespace

TEST(KdVioHttp, ScriptAddressForms) {
  struct Case {
    const char* given;
    const char* used;
  } cases[] = {{"http://h/tunnel.php", "http://h/tunnel.php"},
               {"  http://h/dir/ ", "http://h/dir/"},
               {"http://h/dir", "http://h/dir/"},
               {"http://h/TUNNEL.PHP", "http://h/TUNNEL.PHP/"}};
  for (const Case& c : cases) {
    THttpOptions options;
    options.Url = Utf8ToUtf16(c.given);
    TKdVioHttp vio(nullptr, options, u"db host&x", 1433, TIPVersion::ivIPv4);
    EXPECT_EQ(vio.Url(), c.used);
    // The server name is percent-encoded; the id is 128 random bits.
    EXPECT_EQ(vio.ActionUrl('c'), std::string(c.used) + "?a=c&s=db%20host%26x&p=1433&id=" + vio.TunnelId() + "&port=0");
    EXPECT_EQ(vio.TunnelId().size(), 32u);
  }
  THttpOptions options;
  TKdVioHttp a(nullptr, options, u"h", 1, TIPVersion::ivIPv4), b(nullptr, options, u"h", 1, TIPVersion::ivIPv4);
  EXPECT_NE(a.TunnelId(), b.TunnelId());
  a.SetReceiveTimeout(0);
  EXPECT_EQ(a.ReceiveTimeout(), 1);
}

// The "t" reply gives the tunnel number and the keep-alive period; later
// requests carry the number.
TEST(KdVioHttp, ConnectLearnsTunnelNumberAndKeepAlivePeriod) {
  for (auto [idle, period] : {std::pair{20, 10000u}, std::pair{300, 270000u}}) {
    tunnel::TunnelConfig config;
    config.idleSeconds = idle;
    TunnelBed bed(config, "hello");
    auto vio = bed.Vio();
    vio->Connect();
    EXPECT_TRUE(vio->Connected());
    EXPECT_EQ(vio->PortID(), 4001);
    EXPECT_EQ(vio->ScriptNotificationTime(), period);
    uint8_t data[5];
    ASSERT_EQ(vio->Read(data, 0, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "hello");
    vio->Close();
    EXPECT_FALSE(vio->Connected());
    const auto targets = bed.server->stats().targets;
    ASSERT_GE(targets.size(), 3u);
    EXPECT_TRUE(targets.front().ends_with("&port=0"));  // the start
    EXPECT_TRUE(targets.back().ends_with("&port=4001")) << targets.back();  // the close
    // Connecting again: a new id, and the start names the previous number.
    const std::string firstId = vio->TunnelId();
    vio->Connect();
    EXPECT_NE(vio->TunnelId(), firstId);
    EXPECT_EQ(vio->PortID(), 4002);
    const auto again = bed.server->stats().targets;
    const auto start = std::find_if(again.begin() + static_cast<long>(targets.size()), again.end(),
                                    [](const std::string& t) { return t.find("a=c&") != std::string::npos; });
    ASSERT_NE(start, again.end());
    EXPECT_TRUE(start->ends_with("&id=" + vio->TunnelId() + "&port=4001")) << *start;
  }
}

// A read smaller than the reply is served on from the held reply; a poll
// without a held reply asks nothing.
TEST(KdVioHttp, HeldReplyServesTheNextReads) {
  TunnelBed bed({}, std::string(10000, 'x'));
  auto vio = bed.Vio();
  vio->Connect();
  ASSERT_TRUE(bed.WaitGreeted());
  uint8_t buffer[4096];
  EXPECT_EQ(vio->ReadNoWait(buffer, 0, 4096), 4096);
  EXPECT_TRUE(vio->WaitForData(0));
  EXPECT_EQ(vio->ReadNoWait(buffer, 0, 4096), 4096);
  EXPECT_EQ(vio->ReadNoWait(buffer, 0, 4096), 1808);
  EXPECT_EQ(bed.server->stats().actions['r'], 1);
  EXPECT_FALSE(vio->WaitForData(0));
  EXPECT_EQ(bed.server->stats().actions['s'], 0);
}

// Writes are gathered and posted in pieces of at most 2 MiB; the data arrives whole.
// An asynchronous receive over the tunnel: its thread waits with "s" while
// writes are posted. A first "t" refused during set-up closed the transport
// for a moment; Close must still stop the idle receive thread, not only wait
// for it.
TEST(KdVioHttp, AsynchronousReceiveAndCloseAfterARefusedTest) {
  tunnel::TunnelConfig config;
  config.refuseFirstTests = 1;
  TunnelBed bed(config);
  auto vio = bed.Vio();
  vio->Connect();
  uint8_t buffer[16] = {};
  std::promise<int> received;
  vio->BeginReceive(buffer, 0, sizeof buffer, [&] { received.set_value(vio->EndReceive()); });
  const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(vio->Write(ping, 0, 4), 4);
  vio->Flush();
  auto echoed = received.get_future();
  ASSERT_EQ(echoed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(echoed.get(), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "ping");
  // Not armed again: the receive thread idles, and Close must stop it.
  std::promise<void> closed;
  std::thread closer([&] {
    vio->Close();
    closed.set_value();
  });
  const bool done = closed.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(done) << "Close waited for a receive thread it never stopped";
  if (!done) closer.detach();  // the process cannot end cleanly: the failure says why
  else closer.join();
  EXPECT_GE(bed.server->stats().actions['t'], 2);
}

TEST(KdVioHttp, FiveMiBGoAsThreePosts) {
  TunnelBed bed;
  auto vio = bed.Vio();
  vio->Connect();
  std::vector<uint8_t> data(5 * 1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  for (size_t at = 0; at < data.size(); at += 4096)
    ASSERT_EQ(vio->Write(data.data(), static_cast<int>(at), 4096), 4096);
  vio->Flush();
  EXPECT_EQ(bed.server->stats().postSizes, (std::vector<size_t>{2097152, 2097152, 1048576}));
  std::vector<uint8_t> back(data.size());
  ASSERT_EQ(vio->Read(back.data(), 0, static_cast<int>(back.size())), static_cast<int>(back.size()));
  EXPECT_EQ(back, data);
}

// A long poll waits for data; when the script cannot be reached any more the
// wait ends after a few failed polls, with the failure, not never.
TEST(KdVioHttp, WaitForDataEndsWhenTheScriptIsGone) {
  TunnelBed bed;
  auto vio = bed.Vio();
  vio->Connect();
  std::jthread later([&] {  // joined on every way out
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint8_t ping[1] = {'p'};
    vio->Write(ping, 0, 1);
    vio->Flush();
  });
  EXPECT_TRUE(vio->WaitForData(-1));
  later.join();
  EXPECT_GE(bed.server->stats().actions['s'], 1);
  uint8_t byte = 0;
  EXPECT_EQ(vio->ReadNoWait(&byte, 0, 1), 1);
  EXPECT_EQ(byte, 'p');
  bed.server->stop();
  EXPECT_TRUE(vio->WaitForData(-1));
  EXPECT_FALSE(vio->Connected());
  EXPECT_FALSE(vio->LastError().empty());
}

// "ER:" without a text reports the script's generic error and closes.
TEST(KdVioHttp, EmptyScriptErrorClosesTheTransport) {
  LoopbackServer script([](int fd) {
    if (!RequestArrives(fd)) return;
    const std::string head = test::ReadHeadFd(fd);
    std::string body = "OK:";
    if (head.find("a=t&") != std::string::npos) body = "OK:4001\n20\n";
    if (head.find("a=w&") != std::string::npos) body = "ER:";
    // One reply per connection, and it says so: a kept connection would be taken again.
    test::WriteAllFd(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body);
  });
  THttpOptions options;
  options.Url = Utf8ToUtf16("http://127.0.0.1:" + std::to_string(script.Port()) + "/t.php");
  TKdVioHttp vio(nullptr, options, u"127.0.0.1", 1433, TIPVersion::ivIPv4);
  vio.Connect();
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(vio.Write(data, 0, 3), 3);
  vio.Flush();
  EXPECT_EQ(vio.LastError(), u"HTTP script reported error");
  EXPECT_FALSE(vio.Connected());
}

// A script that never confirms the start fails the connect with its address
// and its answer.
TEST(KdVioHttp, UnconfirmedStartFails) {
  LoopbackServer script([](int fd) {
    if (!RequestArrives(fd)) return;
    test::ReadHeadFd(fd);
    test::WriteAllFd(fd, "HTTP/1.1 500 Script Broken\r\nContent-Length: 4\r\n\r\noops");
  });
  THttpOptions options;
  options.Url = Utf8ToUtf16("http://127.0.0.1:" + std::to_string(script.Port()) + "/t.php");
  TKdVioHttp vio(nullptr, options, u"127.0.0.1", 1433, TIPVersion::ivIPv4);
  vio.SetConnectionTimeout(2);
  try {
    vio.Connect();
    FAIL() << "connected";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.what(), "Cannot establish HTTP connection: the tunnel at http://127.0.0.1:" +
                            std::to_string(script.Port()) + "/t.php answered 500 Script Broken");
  }
  EXPECT_FALSE(vio.Connected());
}

// A Close from another thread (the login time-out's) ends a connect under
// way at once, whatever its requests wait for: here a script that answers
// every request 503, the HTTP client retrying each after a pause, within a
// connection time-out of 2 minutes; once the retries are under way each
// answer comes 5 s late, so the connect would run on for minutes. The
// connect fails and the tunnel stays closed.
TEST(KdVioHttp, CloseFromAnotherThreadEndsTheConnect) {
  tunnel::TunnelConfig config;
  config.fail503Every = 1;
  TunnelBed bed(config);
  auto vio = bed.Vio();
  vio->SetConnectionTimeout(120);
  const auto tests = [&bed] {
    const std::vector<std::string> targets = bed.server->stats().targets;
    return std::count_if(targets.begin(), targets.end(),
                         [](const std::string& target) { return target.find("?a=t") != std::string::npos; });
  };
  auto connect = std::async(std::launch::async, [&vio] {
    try {
      vio->Connect();
      return std::string("connected");
    } catch (const HttpException& e) {
      return std::string(e.what());
    }
  });
  // A status test refused and asked again: the HTTP client's retries are under way.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tests() < 2 && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(tests(), 2);
  bed.server->setSlow(5000);
  vio->Close();
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(connect.get().rfind("Cannot establish HTTP connection", 0), 0u);
  EXPECT_FALSE(vio->Connected());
}

// A proxy closes a kept connection when a request arrives after 1.5 s of
// silence. With the kept connections' idle limit far below that (100 ms, so
// that a loaded machine's late write still comes in time), the statements
// 2 s apart run on new connections and none is lost.
TEST(KdVioHttp, KeptConnectionsIdleBeyondTheLimitAreNotTaken) {
  TunnelBed bed;
  TPausingProxy proxy(1500);
  auto vio = bed.Vio("", proxy.Port());
  EXPECT_EQ(vio->KeptIdleLimit(), TKdVioHttp::DefaultKeptIdleLimit);
  vio->SetKeptIdleLimit(100);
  vio->Connect();
  const int opened = proxy.Connections();
  std::string error;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(Echo(*vio, "statement " + std::to_string(i), error)) << i << ": " << error;
  }
  EXPECT_EQ(proxy.Closed(), 0);
  EXPECT_GE(proxy.Connections(), opened + 3);
  vio->Close();
}

// The same proxy and pause with an idle limit above the proxy's: the kept
// connection is taken, the proxy closes it as the write arrives, and the
// write, which must not go twice, is lost; the failure says what happened.
// Back-to-back work keeps its connections.
TEST(KdVioHttp, KeptConnectionClosedAsTheWriteArrivesSaysSo) {
  TunnelBed bed;
  TPausingProxy proxy(1500);
  auto vio = bed.Vio("", proxy.Port());
  vio->SetKeptIdleLimit(10000);
  vio->Connect();
  std::string error;
  ASSERT_TRUE(Echo(*vio, "first", error)) << error;
  const int opened = proxy.Connections();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Echo(*vio, "next " + std::to_string(i), error)) << error;
  EXPECT_EQ(proxy.Connections(), opened);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(Echo(*vio, "after the pause", error));
  EXPECT_GE(proxy.Closed(), 1);
  EXPECT_NE(error.find("An existing connection was forcibly closed by the remote host"), std::string::npos) << error;
  EXPECT_NE(error.find("(the proxy closed a kept connection after the request was sent)"), std::string::npos) << error;
  EXPECT_FALSE(vio->Connected());
}

// A proxy that ends a request unanswered for 1 s (its read time-out), and a
// server that would answer after a minute: the read fails, saying that the proxy ended
// it while the server was still working, which bounds every statement
// through it; no kept connection was closed.
TEST(KdVioHttp, ReadTheProxyEndsWhileTheServerWorksSaysSo) {
  LoopbackServer slow([](int fd) {
    char buffer[256];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    pollfd closing{fd, POLLIN, 0};  // the tunnel's end of the test closes the connection first
    if (::poll(&closing, 1, 60000) == 0) test::WriteAllFd(fd, "late");
  });
  tunnel::TunnelConfig config;
  config.targetPort = slow.Port();
  tunnel::TunnelServer script(config);
  script.start();
  tarnell::test::TTunnelFaultProxy proxy;
  proxy.Arm({0, std::chrono::seconds(1)});
  THttpOptions options;
  options.Enabled = true;
  options.Url = Utf8ToUtf16(script.url());
  options.ProxyOptions.Hostname = u"127.0.0.1";
  options.ProxyOptions.Port = proxy.Port();
  TKdVioHttp vio(nullptr, options, u"127.0.0.1", slow.Port(), TIPVersion::ivIPv4);
  vio.Connect();
  std::string error;
  EXPECT_FALSE(Echo(vio, "ping", error));
  EXPECT_EQ(proxy.Closed(), 1);
  EXPECT_EQ(error,
            "Error on data reading from the connection: An existing connection was forcibly closed by the remote host "
            "(the proxy ended the request after 1 s while the server was still working: through this proxy no "
            "statement can run longer than its read time-out)");
  vio.Close();
  script.stop();
}
