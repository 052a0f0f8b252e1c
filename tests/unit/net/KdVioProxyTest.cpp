// The HTTP CONNECT exchange against a stub proxy on loopback. The target host
// is never resolved by the client, so it may be any name.
#include <gtest/gtest.h>

#include <mutex>

#include "net/KdVioTcp.h"
#include "unit/net/LoopbackServer.h"

using namespace tarnell;
using tarnell::test::LoopbackServer;

namespace {

// Records the request head and answers with a fixed reply, then echoes.
class StubProxy {
 public:
  // The handler captures this, so a StubProxy must stay where it was built: a copy or move would
  // leave the handler on the old object.
  explicit StubProxy(std::string reply)
      : FReply(std::move(reply)), FServer([this](int fd) { Serve(fd); }) {}

  int Port() const { return FServer.Port(); }
  bool Ok() const { return FServer.Ok(); }
  int Accepted() const { return FServer.Accepted(); }
  std::string Request() {
    std::lock_guard guard(FLock);
    return FRequest;
  }

 private:
  // The head is stored before the reply goes out, so a test whose Connect has returned finds it in
  // Request() without waiting.
  void Serve(int fd) {
    const std::string head = test::ReadHeadFd(fd);
    {
      std::lock_guard guard(FLock);
      FRequest = head;
    }
    // With an empty reply nothing is sent, yet the socket stays open in the echo loop until the
    // client closes.
    if (!FReply.empty()) test::WriteAllFd(fd, FReply);
    char c;
    while (::recv(fd, &c, 1, 0) == 1) test::WriteAllFd(fd, &c, 1);
  }

  std::string FReply;
  std::mutex FLock;
  std::string FRequest;
  // Declared last, so it is built after the reply, lock and request its handler uses, and
  // destroyed before them.
  LoopbackServer FServer;
};

// The password is set even when the user is empty; the first test shows that no credentials header
// is sent then.
std::unique_ptr<TKdVioTcp> ThroughProxy(int proxyPort, const WideString& target, const WideString& user = {},
                                        const WideString& provider = {}) {
  TProxyOptions proxy;
  proxy.Hostname = u"127.0.0.1";
  proxy.Port = proxyPort;
  proxy.Username = user;
  // The accented letter is one UTF-16 unit but two UTF-8 bytes, C3 A9, so the Base64 expected
  // below also checks the encoding.
  proxy.Password = u"s3cr\u00E9t";
  return std::make_unique<TKdVioTcp>(&proxy, provider, target, 1433, TIPVersion::ivIPv4);
}

}  // namespace

TEST(KdVioProxy, TunnelOpensAndNextByteIsTheServers) {
  // The T directly follows the blank line, so a client that read on past the head would swallow
  // it.
  StubProxy proxy("HTTP/1.1 200 Connection established\r\n\r\nT");
  ASSERT_TRUE(proxy.Ok());
  auto vio = ThroughProxy(proxy.Port(), u"sqlhost.example");
  vio->Connect();
  // Neither user nor provider is given, so the request is plain HTTP/1.0 without headers; with
  // both, the next test expects HTTP/1.1.
  EXPECT_EQ(proxy.Request(), "CONNECT sqlhost.example:1433 HTTP/1.0\r\n\r\n");
  uint8_t byte = 0;
  ASSERT_EQ(vio->Read(&byte, 0, 1), 1);
  EXPECT_EQ(byte, 'T');  // the proxy's head was not read past its end
  const uint8_t ping[2] = {'o', 'k'};
  uint8_t back[2] = {};
  ASSERT_EQ(vio->Write(ping, 0, 2), 2);
  ASSERT_EQ(vio->Read(back, 0, 2), 2);
  EXPECT_EQ(back[1], 'k');
}

TEST(KdVioProxy, CredentialsAndUserAgent) {
  StubProxy proxy("HTTP/1.0 200 OK\r\nVia: stub\r\n\r\n");
  ASSERT_TRUE(proxy.Ok());
  auto vio = ThroughProxy(proxy.Port(), u"::1", u"user", u"Tarnell");
  vio->Connect();
  // Base64 of the UTF-8 bytes of "user:s3crét"; an IPv6 literal target is bracketed.
  EXPECT_EQ(proxy.Request(),
            "CONNECT [::1]:1433 HTTP/1.1\r\nUser-Agent: Tarnell\r\n"
            "Proxy-Authorization: Basic dXNlcjpzM2Nyw6l0\r\n\r\n");
}

TEST(KdVioProxy, RefusalsAndBadAnswers) {
  // A bad version is quoted as the reply's first nine characters, so "HTTP/2 200" gives "HTTP/2
  // 20". The filler reply never ends its head, so only the size limit can refuse it.
  struct Case {
    std::string reply;
    std::string message;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "HTTP error: 407 Proxy Authentication Required; Proxy-Authenticate: Basic realm=\"x\""},
      {"HTTP/1.0 403 Forbidden\r\n\r\n", "HTTP error: 403 Forbidden"},
      {"HTTP/1.0 403 Interdit \xE0 vous\r\n\r\n", "HTTP error: 403 Interdit \xC3\xA0 vous"},  // read as Windows-1252
      {"HTTP/2 200\r\n\r\n", "Unknown HTTP version: HTTP/2 20"},
      {"http/1.1 200 OK\r\n\r\n", "Unknown HTTP version: http/1.1 "},
      {"HTTP/1.1 200 OK\r\nX-Filler: " + std::string(2000, 'a'), "HTTP response is very large"},
      {"", "The HTTP proxy closed the connection"},
  };
  for (const auto& c : cases) {
    // An empty reply: the stub closes at once instead.
    LoopbackServer closing([](int fd) { test::ReadHeadFd(fd); });
    StubProxy proxy(c.reply);
    ASSERT_TRUE(proxy.Ok() && closing.Ok());
    auto vio = ThroughProxy(c.reply.empty() ? closing.Port() : proxy.Port(), u"sqlhost.example");
    try {
      vio->Connect();
      // Not a fatal failure, so the remaining replies are still tried.
      ADD_FAILURE() << "accepted: " << c.reply;
    } catch (const SocketException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(vio->Connected());
  }
}

TEST(KdVioProxy, OversizedHeadStopsAtItsLimit) {
  // Exactly 995 bytes without the end of the head are still read on; 996 are too many.
  const std::string start = "HTTP/1.1 200 OK\r\nX: ";
  // The start is 20 bytes, so 973 fill bytes and the first line break make 995; the blank line
  // then ends the head at 997.
  StubProxy fits(start + std::string(995 - start.size() - 2, 'a') + "\r\n\r\n");
  ASSERT_TRUE(fits.Ok());
  auto vio = ThroughProxy(fits.Port(), u"sqlhost.example");
  EXPECT_NO_THROW(vio->Connect());
}

TEST(KdVioProxy, TargetWithLineBreakIsRefusedBeforeConnecting) {
  StubProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(proxy.Ok());
  // The target goes into the CONNECT line, where a break would begin a new header line. CR and LF
  // are each tried alone as well as together.
  for (const char16_t* target : {u"sqlhost\r\nX-Injected: 1", u"sqlhost\n", u"sql\rhost"}) {
    auto vio = ThroughProxy(proxy.Port(), target);
    try {
      vio->Connect();
      ADD_FAILURE() << "accepted a line break";
    } catch (const SocketException& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid host name for the HTTP proxy: it contains a line break");
    }
  }
  // One stub serves all three targets, so zero shows that none of them got as far as a connection.
  EXPECT_EQ(proxy.Accepted(), 0);
}
