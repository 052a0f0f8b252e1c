// The HTTP client against small loopback servers written with plain sockets:
// address splitting, request text, bodies by length, by chunks and to the
// close, retries, redirects and their limits, a CONNECT proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/KdConnectionPool.h"
#include "net/KdHttp.h"
#include "unit/net/LoopbackServer.h"

using namespace tarnell;
using tarnell::test::LoopbackServer;

namespace {

// Answers every connection with the next canned reply (the last one repeats),
// recording each request head.
class CannedServer {
 public:
  explicit CannedServer(std::vector<std::string> replies)
      : FReplies(std::move(replies)), FServer([this](int fd) { Serve(fd); }) {}
  int Port() const { return FServer.Port(); }
  std::string Url(const std::string& path = "/script.php") const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  int Accepted() const { return FServer.Accepted(); }
  std::vector<std::string> Heads() {
    std::lock_guard guard(FLock);
    return FHeads;
  }

 private:
  void Serve(int fd) {
    const std::string head = test::ReadHeadFd(fd);
    std::string reply;
    {
      std::lock_guard guard(FLock);
      FHeads.push_back(head);
      reply = FReplies[std::min(FNext++, FReplies.size() - 1)];
    }
    test::WriteAllFd(fd, reply);
  }

  std::vector<std::string> FReplies;
  std::mutex FLock;
  std::vector<std::string> FHeads;
  size_t FNext = 0;
  LoopbackServer FServer;
};

std::string Reply(int status, const std::string& reason, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Body(TKdHttpWebRequest& request) { return request.GetResponse()->ReadAsString(); }

}  // namespace

TEST(KdHttpUrl, ParseURLCutsEveryPart) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    const char* port;
    const char* path;
    const char* resource;
    const char* query;
  } cases[] = {
      {"https://u:p@host.example:8443/dir/tunnel.php;x=1?a=t&s=h#frag", "https:", "u", "p", "host.example", ":8443",
       "/dir/", "tunnel.php", "?a=t&s=h"},
      {"host.example", "", "", "", "host.example", "", "/", "", ""},
      {"host.example/a/b", "", "", "", "host.example", "", "/a/b", "", ""},
      {"http://[::1]:8080/x", "http:", "", "", "[::1]", ":8080", "/x", "", ""},
      {"http://h/", "http:", "", "", "h", "", "/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const THvUrlParts parts = THvSecureConnection::ParseURL(c.url);
    EXPECT_EQ(parts.Scheme, c.scheme);
    EXPECT_EQ(parts.User, c.user);
    EXPECT_EQ(parts.Password, c.password);
    EXPECT_EQ(parts.Host, c.host);
    EXPECT_EQ(parts.Port, c.port);
    EXPECT_EQ(parts.Path, c.path);
    EXPECT_EQ(parts.Resource, c.resource);
    EXPECT_EQ(parts.Query, c.query);
  }
}

TEST(KdHttpUrl, VersionsDatesAndEncoding) {
  EXPECT_TRUE(THvVersion::Parse("1.2.3.4").IsEqual(THvVersion(1, 2, 3, 4)));
  EXPECT_EQ(THvVersion::Parse("1.1").ToString(), "1.1");
  for (const char* bad : {"1.2.3.4.5", "1.x", "1", "", "1..2"}) EXPECT_THROW(THvVersion::Parse(bad), EConvertError) << bad;
  const double date = ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(date), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), date);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), date);
  EXPECT_THROW(ParseHttpDate("yesterday"), EConvertError);
  EXPECT_EQ(PercentEncode("db host&x=1/é"), "db%20host%26x%3D1%2F%C3%A9");
}

TEST(KdHttpHeaders, TextFormsAndRestrictedNames) {
  THvWebRequestHeaderCollection headers;
  headers.Add("X-One", "1");
  headers.Add("X-Two", "a=b");
  EXPECT_EQ(headers.ToString(), "X-One: 1\r\nX-Two: a=b\r\n");
  EXPECT_EQ(headers.Text(), "X-One=1\r\nX-Two=a=b\r\n");
  headers.SetText("A=1\r\nB\r\n");
  EXPECT_EQ(headers.ToString(), "A: 1\r\nB: \r\n");
  try {
    headers.Add("content-length", "5");
    FAIL() << "accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The 'content-length' header must be modified using the appropriate property or method");
  }
}

// The request text: target with "+" for blanks, headers in their order, Basic
// credentials, the body of a POST.
TEST(KdHttpRequest, RequestTextAndBody) {
  CannedServer server({Reply(200, "OK", "done")});
  TKdHttpWebRequest request(server.Url("/s.php?a=w&q=two words"));
  request.Method = THvRequestMethod::rmPOST;
  request.CachePolicy = THvRequestCacheLevel::clNoCacheNoStore;
  request.ContentType = "application/octet-stream";
  request.Credentials = {"", "pw", "user"};
  request.ContentLength = 5;
  request.WriteBuffer("hello and more");
  auto response = request.GetResponse();
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->ReadAsString(), "done");
  const std::string head = server.Heads().at(0);
  EXPECT_EQ(head,
            "POST /s.php?a=w&q=two+words HTTP/1.1\r\nHost: 127.0.0.1\r\nCache-Control: no-store,no-cache\r\n"
            "Pragma: no-cache\r\nAuthorization: Basic dXNlcjpwdw==\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 5\r\n\r\n");
  TKdHttpWebRequest get(server.Url());
  get.ContentLength = 0;
  try {
    get.GetResponse();
    FAIL() << "sent";
  } catch (const HttpException& e) {
    EXPECT_STREQ(e.what(), "Cannot send a content-body with the GET verb-type");
  }
}

// Chunks of 0x10 and 5 bytes with an extension and trailers: 21 bytes, then
// the trailers among the headers; a chunk without its line end is refused.
TEST(KdHttpResponse, ChunkedBodiesWithTrailers) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  CannedServer server({head + "10;name=v\r\n0123456789abcdef\r\n5\r\nghijk\r\n0\r\nX-Sum: 21\r\nX-End: yes\r\n\r\n",
                       head + "5\r\nabcdeXY0\r\n\r\n"});
  TKdHttpWebRequest request(server.Url());
  auto response = request.GetResponse();
  EXPECT_TRUE(response->Chunked());
  EXPECT_EQ(response->ReadAsString(), "0123456789abcdefghijk");
  uint8_t byte;
  EXPECT_EQ(response->ReadBuffer(&byte, 0, 1), 0);
  EXPECT_EQ(response->GetResponseHeader("x-sum"), "21");
  EXPECT_EQ(response->GetResponseHeader("X-End"), "yes");
  EXPECT_THROW(response->GetResponseHeader("X-None"), HttpException);

  TKdHttpWebRequest broken(server.Url());
  auto bad = broken.GetResponse();
  try {
    bad->ReadAsString();
    FAIL() << "read";
  } catch (const HttpException& e) {
    EXPECT_STREQ(e.what(), "Protocol error: message is invalid");
  }
}

// A body whose connection closes before its announced length came is a lost
// connection, as a chunk cut short is, not a whole body; a refusal whose body
// was cut still tells its status.
TEST(KdHttpResponse, SizedBodyCutShortFails) {
  CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                       "HTTP/1.1 500 Broken\r\nContent-Length: 10\r\n\r\noops"});
  TKdHttpWebRequest request(server.Url());
  auto response = request.GetResponse();
  try {
    response->ReadAsString();
    FAIL() << "read";
  } catch (const HttpException& e) {
    EXPECT_STREQ(e.what(), "Protocol error: message length is invalid");
  }
  TKdHttpWebRequest refused(server.Url());
  try {
    refused.GetResponse();
    FAIL() << "answered";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 500);
    EXPECT_STREQ(e.what(), "Broken");
  }
}

// A body without a length is read to the close, also when it comes in pieces.
TEST(KdHttpResponse, CloseDelimitedBodyIsReadToTheClose) {
  LoopbackServer server([](int fd) {
    test::ReadHeadFd(fd);
    test::WriteAllFd(fd, "HTTP/1.0 200 OK\r\n\r\nfirst ");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    test::WriteAllFd(fd, "second");
  });
  TKdHttpWebRequest request("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  auto response = request.GetResponse();
  EXPECT_EQ(response->ContentLength(), -1);
  EXPECT_EQ(response->ReadAsString(), "first second");
  EXPECT_FALSE(response->WaitForData(0));
}

// Ten 503 replies are retried (with growing pauses), then the 200 is read;
// eleven end with the 503.
TEST(KdHttpRequest, RetriesOf503) {
  std::vector<std::string> replies(10, Reply(503, "Service Unavailable", "busy"));
  replies.push_back(Reply(200, "OK", "finally"));
  CannedServer server(replies);
  TKdHttpWebRequest request(server.Url());
  EXPECT_EQ(Body(request), "finally");
  EXPECT_EQ(server.Accepted(), 11);

  CannedServer failing({Reply(503, "Service Unavailable", "busy")});
  TKdHttpWebRequest again(failing.Url());
  try {
    again.GetResponse();
    FAIL() << "answered";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 503);
    EXPECT_STREQ(e.what(), "Service Unavailable");
  }
  EXPECT_EQ(failing.Accepted(), 11);
}

// Requests sent before any reply is read are under way at once: the first
// server answers only once the second request has reached the other server.
// A sent request answered 503 goes again when its reply is read.
TEST(KdHttpRequest, SentRequestsAreUnderWayAtOnce) {
  std::mutex lock;
  std::condition_variable arrived;
  bool secondArrived = false;
  bool answeredBeside = false;
  LoopbackServer first([&](int fd) {
    if (test::ReadHeadFd(fd).empty()) return;
    {
      std::unique_lock guard(lock);
      answeredBeside = arrived.wait_for(guard, std::chrono::seconds(10), [&] { return secondArrived; });
    }
    test::WriteAllFd(fd, Reply(200, "OK", "one"));
  });
  LoopbackServer second([&](int fd) {
    if (test::ReadHeadFd(fd).empty()) return;
    {
      std::lock_guard guard(lock);
      secondArrived = true;
    }
    arrived.notify_all();
    test::WriteAllFd(fd, Reply(200, "OK", "two"));
  });
  TKdHttpWebRequest one("http://127.0.0.1:" + std::to_string(first.Port()) + "/");
  TKdHttpWebRequest two("http://127.0.0.1:" + std::to_string(second.Port()) + "/");
  one.Send();
  two.Send();
  EXPECT_EQ(Body(one), "one");
  EXPECT_EQ(Body(two), "two");
  EXPECT_TRUE(answeredBeside);

  CannedServer busy({Reply(503, "Service Unavailable", "busy"), Reply(200, "OK", "after")});
  TKdHttpWebRequest retried(busy.Url());
  retried.Send();
  EXPECT_EQ(Body(retried), "after");
  EXPECT_EQ(busy.Accepted(), 2);
}

// On the first connection the second request is read and met with the
// connection's close; every other request is answered on a kept connection.
LoopbackServer::Handler ClosesUnderTheSecondRequest(std::shared_ptr<std::atomic<int>> heads) {
  auto connections = std::make_shared<std::atomic<int>>(0);
  return [connections, heads](int fd) {
    const bool first = (*connections)++ == 0;
    for (int n = 1; !test::ReadHeadFd(fd).empty(); ++n) {
      ++*heads;
      if (first && n == 2) return;
      test::WriteAllFd(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  };
}

std::string PooledGet(int port, const std::string& group, bool resendable = true) {
  TKdHttpWebRequest request("http://127.0.0.1:" + std::to_string(port) + "/");
  request.ConnectionGroupName = group;
  request.Resendable = resendable;
  request.SetReadWriteTimeout(5);
  return request.GetResponse()->ReadAsString();
}

// A kept connection the server closes under a request: a request that may go
// twice goes again on a new connection; one that must not (a tunnel read)
// fails, and the server has seen it once.
TEST(KdHttpRequest, ClosedUnderARequestIsResentOnlyWhenSafe) {
  THvConnectionPoolManager::Clear();
  auto heads = std::make_shared<std::atomic<int>>(0);
  LoopbackServer server(ClosesUnderTheSecondRequest(heads));
  EXPECT_EQ(PooledGet(server.Port(), "resend"), "ok");
  EXPECT_EQ(PooledGet(server.Port(), "resend"), "ok");
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(heads->load(), 3);

  auto onceHeads = std::make_shared<std::atomic<int>>(0);
  LoopbackServer once(ClosesUnderTheSecondRequest(onceHeads));
  EXPECT_EQ(PooledGet(once.Port(), "once", false), "ok");
  EXPECT_ANY_THROW(PooledGet(once.Port(), "once", false));
  EXPECT_EQ(onceHeads->load(), 2);
  EXPECT_EQ(once.Accepted(), 1);
  THvConnectionPoolManager::Clear();
}

// A request on a kept connection whose server never answers, aborted (a
// connect's deadline): it fails with the lost connection, without a status,
// though the client's own retry of a lost kept connection goes by a 503 that
// no server sent.
TEST(KdHttpRequest, AbortedUnansweredRequestHasNoStatus) {
  THvConnectionPoolManager::Clear();
  std::mutex lock;
  std::condition_variable arrived;
  int heads = 0;
  LoopbackServer server([&](int fd) {
    for (;;) {
      if (test::ReadHeadFd(fd).empty()) return;
      int n;
      {
        std::lock_guard guard(lock);
        n = ++heads;
      }
      arrived.notify_all();
      if (n == 1) test::WriteAllFd(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  EXPECT_EQ(PooledGet(server.Port(), "unanswered"), "ok");
  TKdHttpWebRequest request("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  request.ConnectionGroupName = "unanswered";
  request.SetReadWriteTimeout(30);
  std::thread aborter([&] {
    std::unique_lock guard(lock);
    arrived.wait(guard, [&] { return heads == 2; });
    guard.unlock();
    request.Abort();
  });
  try {
    request.GetResponse();
    ADD_FAILURE() << "answered";
  } catch (const Exception& e) {
    const auto* status = dynamic_cast<const HttpException*>(&e);
    EXPECT_EQ(status ? status->StatusCode() : 0, 0) << e.what();
    EXPECT_EQ(std::string(e.what()).find("Service Unavailable"), std::string::npos) << e.what();
  }
  aborter.join();
  EXPECT_EQ(request.StatusCode(), 0);
  EXPECT_EQ(server.Accepted(), 1);
  THvConnectionPoolManager::Clear();
}

// A reply that ends its connection ("Connection: close", or a body up to the
// close) never leaves it in the pool; a kept connection the server closed
// while it idled is replaced before anything is written on it.
TEST(KdHttpRequest, OnlyReusableConnectionsAreKept) {
  THvConnectionPoolManager::Clear();
  LoopbackServer closing([](int fd) {
    if (test::ReadHeadFd(fd).empty()) return;
    test::WriteAllFd(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }  // left open until the client lets go
  });
  EXPECT_EQ(PooledGet(closing.Port(), "closing"), "ok");
  EXPECT_EQ(PooledGet(closing.Port(), "closing", false), "ok");
  EXPECT_EQ(closing.Accepted(), 2);

  LoopbackServer oneEach([](int fd) {
    if (!test::ReadHeadFd(fd).empty()) test::WriteAllFd(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  EXPECT_EQ(PooledGet(oneEach.Port(), "idle"), "ok");
  ASSERT_TRUE(oneEach.WaitClosed(1));
  EXPECT_EQ(PooledGet(oneEach.Port(), "idle", false), "ok");
  EXPECT_EQ(oneEach.Accepted(), 2);
  THvConnectionPoolManager::Clear();
}

// Error statuses carry the reply body; a status line without a second blank
// reads as status 0 and counts as success.
TEST(KdHttpRequest, ErrorStatusesAndOddStatusLines) {
  CannedServer server({Reply(404, "Not Found", "no script"), "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"});
  TKdHttpWebRequest request(server.Url());
  try {
    request.GetResponse();
    FAIL() << "answered";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 404);
    EXPECT_EQ(e.ServerMessage(), "no script");
    EXPECT_STREQ(e.what(), "Not Found");
  }
  EXPECT_EQ(request.StatusCode(), 404);
  TKdHttpWebRequest odd(server.Url());
  auto response = odd.GetResponse();
  EXPECT_EQ(response->StatusCode(), 0);
  EXPECT_EQ(response->StatusDescription(), "200");
  EXPECT_EQ(response->ReadAsString(), "ok");
}

// A redirect to the same address stops at once; a chain stops past the limit.
TEST(KdHttpRequest, RedirectLimits) {
  CannedServer loop({Reply(302, "Found", "", "Location: /script.php\r\n")});
  TKdHttpWebRequest request(loop.Url());
  try {
    request.GetResponse();
    FAIL() << "answered";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 302);
  }
  EXPECT_EQ(loop.Accepted(), 1);

  CannedServer chain({Reply(307, "Temporary Redirect", "", "Location: /a\r\n"),
                      Reply(307, "Temporary Redirect", "", "Location: /b\r\n"),
                      Reply(307, "Temporary Redirect", "", "Location: /c\r\n"),
                      Reply(307, "Temporary Redirect", "", "Location: /d\r\n")});
  TKdHttpWebRequest limited(chain.Url());
  limited.MaximumAutomaticRedirections = 3;
  EXPECT_THROW(limited.GetResponse(), HttpException);
  EXPECT_EQ(chain.Accepted(), 4);

  // A server may not name the proxy that would then get every request.
  CannedServer useProxy({Reply(305, "Use Proxy", "", "Location: http://127.0.0.1:1/\r\n")});
  TKdHttpWebRequest proxied(useProxy.Url());
  proxied.Proxy.Credentials = {"", "pw", "user"};
  try {
    proxied.GetResponse();
    FAIL() << "followed";
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode(), 305);
  }
  EXPECT_EQ(proxied.Proxy.Address, "");
}

// Credentials follow a redirect within the origin, never to another origin.
TEST(KdHttpRequest, RedirectDropsCredentialsAcrossOrigins) {
  CannedServer other({Reply(200, "OK", "other")});
  CannedServer first({Reply(302, "Found", "", "Location: /same\r\n"),
                      Reply(302, "Found", "", "Location: " + other.Url("/elsewhere") + "\r\n")});
  TKdHttpWebRequest request(first.Url());
  request.Credentials = {"", "pw", "user"};
  request.Method = THvRequestMethod::rmPOST;
  request.ContentLength = 2;
  request.WriteBuffer("hi");
  EXPECT_EQ(Body(request), "other");
  const auto heads = first.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[1].find("POST /same HTTP/1.1"), std::string::npos);
  EXPECT_NE(heads[1].find("Authorization: Basic"), std::string::npos);
  const std::string last = other.Heads().at(0);
  EXPECT_NE(last.find("POST /elsewhere"), std::string::npos);
  EXPECT_EQ(last.find("Authorization"), std::string::npos) << last;
}

// Through a CONNECT proxy on loopback: the proxy sees the CONNECT with its
// credentials, the server the request with its own and none of the proxy's.
TEST(KdHttpRequest, ThroughAConnectProxy) {
  CannedServer target({Reply(200, "OK", "via proxy")});
  std::mutex lock;
  std::string connectHead;
  LoopbackServer proxy([&](int fd) {
    const std::string head = test::ReadHeadFd(fd);
    {
      std::lock_guard guard(lock);
      connectHead = head;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(target.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    test::WriteAllFd(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    const std::string request = test::ReadHeadFd(fd);
    test::WriteAllFd(upstream, request);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(upstream, buffer, sizeof buffer, 0)) > 0) test::WriteAllFd(fd, buffer, static_cast<size_t>(n));
    ::close(upstream);
  });
  TKdHttpWebRequest request("http://sqlgate.example:" + std::to_string(target.Port()) + "/t.php");
  request.Proxy.Address = "127.0.0.1";
  request.Proxy.Port = proxy.Port();
  request.Proxy.Credentials = {"", "proxypw", "proxyuser"};
  request.Credentials = {"", "pw", "user"};
  EXPECT_EQ(Body(request), "via proxy");
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(connectHead.rfind("CONNECT sqlgate.example:" + std::to_string(target.Port()) + " HTTP/1.1\r\n", 0), 0u)
        << connectHead;
    EXPECT_NE(connectHead.find("Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cHc="), std::string::npos);
    EXPECT_EQ(connectHead.find("\r\nAuthorization"), std::string::npos);
  }
  const std::string head = target.Heads().at(0);
  EXPECT_NE(head.find("GET /t.php HTTP/1.1"), std::string::npos);
  EXPECT_NE(head.find("Authorization: Basic dXNlcjpwdw=="), std::string::npos);
  EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos);
}

// A server that closes inside the reply's status line or inside its headers:
// the failure reads as one line and names the cut, never the status line's
// reason phrase; the request has no status.
TEST(KdHttpResponse, CloseInsideTheHeadIsNamed) {
  const std::string closed =
      "Error on data reading from the connection: An existing connection was forcibly closed by the remote host";
  const struct {
    const char* reply;
    std::string message;
  } cases[] = {
      {"HTTP/1.1 20", closed},
      {"HTTP/1.1 200 OK\r\nContent-Le", closed + " (the web server closed the connection in the middle of the answer's headers)"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", closed + " (the web server closed the connection in the middle of the answer's headers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    CannedServer server({c.reply});
    TKdHttpWebRequest request(server.Url());
    try {
      request.GetResponse();
      FAIL() << "answered";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(request.StatusCode(), 0);
  }
}

// A proxy that answers the CONNECT and then loses the connection: closed
// once the request has come whole (the answer's read meets the end), or reset
// while a large request is still being written (the write fails). The
// failure names the loss as a cut inside the headers is named, never by the
// CONNECT answer's reason phrase, and the request has no status.
TEST(KdHttpRequest, LossRightAfterTheProxysConnectAnswerIsNamed) {
  const std::string named =
      "Error on data reading from the connection: An existing connection was forcibly closed by the remote host "
      "(the proxy closed the connection right after its answer to the CONNECT)";
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset while writing" : "closed after the request");
    LoopbackServer proxy([reset](int fd) {
      test::ReadHeadFd(fd);
      test::WriteAllFd(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      if (!reset) {
        test::ReadHeadFd(fd);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      char first;
      ::recv(fd, &first, 1, 0);  // the request is on its way
      const linger abort{1, 0};  // the close resets
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
    TKdHttpWebRequest request("http://sqlgate.example:1433/t.php");
    request.Proxy.Address = "127.0.0.1";
    request.Proxy.Port = proxy.Port();
    if (reset) {
      // More than the socket buffers on both sides take.
      const std::string body(64 << 20, 'x');
      request.Method = THvRequestMethod::rmPOST;
      request.ContentLength = static_cast<int64_t>(body.size());
      request.WriteBuffer(body);
    }
    try {
      request.GetResponse();
      FAIL() << "answered";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), named);
    }
    EXPECT_EQ(request.StatusCode(), 0);
  }
}

// Bytes beyond a body of announced length (a request is never pipelined, so
// nothing may follow it) fail the read that reaches the body's end, whether
// they came in the same piece or wait on the connection after a body read
// straight into the caller's buffer; a close right after the body is none.
TEST(KdHttpResponse, BytesBeyondTheAnnouncedLengthFail) {
  const std::string large(200000, 'x');
  const struct {
    std::string reply;
    size_t length;  // of the body
    bool fails;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 3, true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + large + "more", large.size(), true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", 3, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + large, large.size(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    CannedServer server({c.reply});
    TKdHttpWebRequest request(server.Url());
    auto response = request.GetResponse();
    std::vector<uint8_t> body(c.length);
    try {
      // Two reads: the second reaches the body's end.
      const int first = response->ReadBuffer(body.data(), 0, 1);
      int got = first;
      while (got < static_cast<int>(c.length)) {
        const int n = response->ReadBuffer(body.data(), got, static_cast<int>(c.length) - got);
        ASSERT_GT(n, 0);
        got += n;
      }
      EXPECT_FALSE(c.fails) << "read whole";
    } catch (const HttpException& e) {
      EXPECT_TRUE(c.fails) << e.what();
      EXPECT_STREQ(e.what(), "Protocol error: more bytes came than the answer's announced length (Content-Length)");
    }
  }
}

// A hostile reply head cannot grow without end.
TEST(KdHttpResponse, EndlessHeadIsRefused) {
  LoopbackServer server([](int fd) {
    test::ReadHeadFd(fd);
    test::WriteAllFd(fd, "HTTP/1.1 200 OK\r\nX: ");
    const std::string filler(4096, 'a');
    for (int i = 0; i < 64 && test::WriteAllFd(fd, filler); ++i) {
    }
  });
  TKdHttpWebRequest request("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  EXPECT_THROW(request.GetResponse(), Exception);
}
