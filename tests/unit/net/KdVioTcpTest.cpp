#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "net/KdVioTcp.h"
#include "unit/net/LoopbackServer.h"

using namespace tarnell;
using tarnell::test::LoopbackServer;

namespace {

void Echo(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !test::WriteAllFd(fd, buffer, static_cast<size_t>(n))) return;
  }
}

std::unique_ptr<TKdVioTcp> Client(int port, const WideString& host = u"127.0.0.1",
                                  TIPVersion ipVersion = TIPVersion::ivIPv4) {
  return std::make_unique<TKdVioTcp>(nullptr, WideString(), host, port, ipVersion);
}

std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SocketException& e) {
    return e.what();
  }
  return "<no exception>";
}

}  // namespace

TEST(KdVioTcp, EchoesOneMebibyteEachWay) {
  LoopbackServer server(Echo);
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->Connect();
  ASSERT_TRUE(vio->Connected());

  constexpr int Total = 1 << 20;
  constexpr int Chunk = 65536;
  std::vector<uint8_t> sent(Chunk), received(Chunk);
  for (int done = 0; done < Total; done += Chunk) {
    for (int i = 0; i < Chunk; ++i) sent[i] = static_cast<uint8_t>((done + i) * 7 + (done + i) / 251);
    ASSERT_EQ(vio->Write(sent.data(), 0, Chunk), Chunk);
    // Small reads go through the read-ahead buffer, large ones straight in.
    ASSERT_EQ(vio->Read(received.data(), 0, 8), 8);
    ASSERT_EQ(vio->Read(received.data(), 8, 1000), 1000);
    ASSERT_EQ(vio->Read(received.data(), 1008, Chunk - 1008), Chunk - 1008);
    ASSERT_EQ(received, sent) << "at " << done;
  }
  EXPECT_EQ(vio->LastErrorCode(), 0);
}

// A child made by fork that closes its parent's transport (as a child's exit
// frees what it inherited) lets go of its copy of the socket alone: a
// shutdown would end the connection for the parent too. A read or write
// there is refused, with nothing sent or taken; the parent's connection goes on.
TEST(KdVioTcp, AChildClosesOnlyItsCopyOfTheParentsSocket) {
  LoopbackServer server(Echo);
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->Connect();
  std::fflush(nullptr);  // a child's exit flushes no copy of the output
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint8_t byte = 'x';
    const bool refused = vio->Write(&byte, 0, 1) == 0 && vio->LastErrorCode() == EPERM &&
                         vio->Read(&byte, 0, 1) == 0 && vio->LastErrorCode() == EPERM;
    vio.reset();
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child spoke on its parent's socket";
  const uint8_t sent[5] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t received[5] = {};
  ASSERT_EQ(vio->Write(sent, 0, 5), 5);
  ASSERT_EQ(vio->Read(received, 0, 5), 5);
  EXPECT_EQ(std::memcmp(sent, received, 5), 0);
}

TEST(KdVioTcp, ReadAfterPeerCloseGivesBufferedBytes) {
  LoopbackServer server([](int fd) { test::WriteAllFd(fd, std::string(100, 'x')); });
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->Connect();
  uint8_t buffer[6000];
  ASSERT_EQ(vio->Read(buffer, 0, 8), 8);  // pulls what arrived into the read-ahead buffer
  // 92 bytes buffered, then the peer's close: a large read returns what there is.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(vio->Read(buffer, 0, 5000), 92);
  EXPECT_EQ(vio->LastErrorCode(), 0);
  EXPECT_EQ(vio->Read(buffer, 0, 8), 0);
  EXPECT_EQ(vio->LastErrorCode(), 0);  // code 0 with a short read: the peer closed
}

TEST(KdVioTcp, ReadTimeOut) {
  LoopbackServer server(test::DrainFd);
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->SetReceiveTimeout(1);
  vio->Connect();
  uint8_t buffer[8];
  EXPECT_EQ(vio->Read(buffer, 0, 8), 0);
  EXPECT_EQ(vio->LastErrorCode(), ETIMEDOUT);
  EXPECT_EQ(Utf16ToUtf8(vio->LastError()),
            SocketErrorMessage("Error on data reading from the connection", ETIMEDOUT));
}

// Once the library unloads, a failing read records nothing.
TEST(KdVioTcp, UnloadingSilencesReadErrors) {
  LoopbackServer server(test::DrainFd);
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->SetReceiveTimeout(1);
  vio->Connect();
  SetTransportsUnloading(true);
  uint8_t buffer[8];
  EXPECT_EQ(vio->Read(buffer, 0, 8), 0);
  SetTransportsUnloading(false);
  EXPECT_EQ(vio->LastErrorCode(), 0);
  EXPECT_TRUE(vio->LastError().empty());
}

// A listener whose accept queue is full drops further SYNs, so a connect to it
// never completes: an address that never answers, on this machine only.
class FullBacklog {
 public:
  FullBacklog() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(FListener, 0) != 0) return;
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      FFillers.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, 200) == 0) {
        FFull = true;
        return;
      }
    }
  }
  ~FullBacklog() {
    for (int fd : FFillers) ::close(fd);
    ::close(FListener);
  }
  bool Full() const { return FFull; }
  int Port() const { return FPort; }

 private:
  int FListener;
  int FPort = 0;
  bool FFull = false;
  std::vector<int> FFillers;
};

// A numeric address is connected on the calling thread, the time-out kept by
// the connect's own wait; a name goes to a thread of its own (its resolver may
// block), waited for within the time-out.
TEST(KdVioTcp, ConnectTimeOutAgainstSilentAddress) {
  FullBacklog silent;
  if (!silent.Full()) GTEST_SKIP() << "the loopback listener never stopped answering";
  for (const char16_t* host : {u"127.0.0.1", u"localhost"}) {
    auto vio = Client(silent.Port(), host);
    vio->SetConnectionTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MessageOf([&] { vio->Connect(); }),
              "Cannot connect to server on host '" + Utf16ToUtf8(host) + "': Connection timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_FALSE(vio->Connected());
    vio.reset();  // freed at once while an abandoned attempt winds down
  }
}

TEST(KdVioTcp, CloseFromAnotherThreadDuringConnectWakesIt) {
  FullBacklog silent;
  if (!silent.Full()) GTEST_SKIP() << "the loopback listener never stopped answering";
  struct Case {
    const char16_t* host;
    int timeout;
  } cases[] = {{u"127.0.0.1", 0}, {u"127.0.0.1", 30}, {u"localhost", 30}};  // the last on a connector thread
  for (const Case& c : cases) {
    auto vio = Client(silent.Port(), c.host);
    vio->SetConnectionTimeout(c.timeout);
    auto connecting = std::async(std::launch::async, [&] { return MessageOf([&] { vio->Connect(); }); });
    // A Close that comes before the connect has begun is undone by the connect's
    // own start, so close until the connect has been woken (bounded).
    for (int i = 0; i < 400; ++i) {
      vio->Close();
      if (connecting.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
    }
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.timeout;
    EXPECT_EQ(connecting.get(), "Socket was aborted") << c.timeout;
    EXPECT_FALSE(vio->Connected());
  }
}

TEST(KdVioTcp, AddressLiterals) {
  struct Case {
    const char16_t* host;
    bool literal;
  } cases[] = {{u"127.0.0.1", true}, {u"::1", true},       {u"FE80:0:0:0:0:0:0:1", true}, {u"localhost", false},
               {u"127.1", false},    {u"fe80::1%lo", false}, {u"", false},                 {u"10.0.0.1 ", false}};
  for (const Case& c : cases) EXPECT_EQ(IsAddressLiteral(c.host), c.literal) << Utf16ToUtf8(c.host);
}

TEST(KdVioTcp, RefusedAndUnknownHost) {
  int port;
  {
    LoopbackServer closed(test::DrainFd);
    ASSERT_TRUE(closed.Ok());
    port = closed.Port();
  }
  for (int timeout : {0, 5}) {
    auto vio = Client(port);
    vio->SetConnectionTimeout(timeout);
    try {
      vio->Connect();
      FAIL() << "connected to a closed port";
    } catch (const SocketException& e) {
      EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
      EXPECT_EQ(e.what(), "Cannot connect to server on host '127.0.0.1': connection refused by 127.0.0.1:" +
                              std::to_string(port) + " (system error 111)");
    }
    EXPECT_FALSE(vio->Connected());
  }
  // An IPv6 literal cannot resolve as IPv4; nothing is asked of a name server.
  auto vio = Client(port, u"::1", TIPVersion::ivIPv4);
  const std::string unknown = MessageOf([&] { vio->Connect(); });
  EXPECT_EQ(unknown.rfind("Unknown host '::1': ", 0), 0u) << unknown;
  EXPECT_NE(unknown.find(" (resolver error -"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find_first_of("\r\n"), std::string::npos) << unknown;
}

TEST(KdVioTcp, IPVersionSetting) {
  LoopbackServer v4(Echo, AF_INET);
  ASSERT_TRUE(v4.Ok());
  struct Case {
    const char16_t* host;
    TIPVersion version;
    const char16_t* remoteIP;
  } cases[] = {
      {u"127.0.0.1", TIPVersion::ivIPv4, u"127.0.0.1"},
      {u"127.0.0.1", TIPVersion::ivIPBoth, u"127.0.0.1"},
      {u"", TIPVersion::ivIPv4, u"127.0.0.1"},  // an empty host is localhost
  };
  for (const auto& c : cases) {
    auto vio = Client(v4.Port(), c.host, c.version);
    vio->Connect();
    EXPECT_EQ(vio->GetRemoteIP(), c.remoteIP);
    EXPECT_EQ(vio->GetRemotePort(), v4.Port());
    EXPECT_EQ(vio->GetLocalIP(), u"127.0.0.1");
  }

  LoopbackServer v6(Echo, AF_INET6);
  if (!v6.Ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto vio = Client(v6.Port(), u"::1", TIPVersion::ivIPv6);
  vio->Connect();
  EXPECT_EQ(vio->GetRemoteIP(), u"0:0:0:0:0:0:0:1");
  uint8_t data[3] = {1, 2, 3}, back[3] = {};
  ASSERT_EQ(vio->Write(data, 0, 3), 3);
  ASSERT_EQ(vio->Read(back, 0, 3), 3);
  EXPECT_EQ(back[2], 3);
  auto v4only = Client(v6.Port(), u"::1", TIPVersion::ivIPv4);
  EXPECT_THROW(v4only->Connect(), SocketException);
}

TEST(KdVioTcp, CloseFromAnotherThreadWakesBlockedReader) {
  LoopbackServer server(test::DrainFd);
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->SetReceiveTimeout(0);  // no time-out: only Close can end the read
  vio->Connect();
  auto reading = std::async(std::launch::async, [&] {
    uint8_t buffer[8];
    return vio->Read(buffer, 0, 8);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  vio->Close();
  EXPECT_EQ(reading.get(), 0);
  EXPECT_EQ(vio->LastErrorCode(), 0);  // reported as a closed connection
  EXPECT_FALSE(vio->Connected());
  vio->Close();  // twice is harmless
}

TEST(KdVioTcp, AsynchronousReceive) {
  // The server answers only once the second BeginReceive has been refused, so
  // the first receive is surely still pending at that point.
  std::promise<void> refused;
  auto gate = refused.get_future().share();
  LoopbackServer server([gate](int fd) {
    gate.wait();
    test::WriteAllFd(fd, "hello");
    test::DrainFd(fd);
  });
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->Connect();
  uint8_t buffer[16] = {};
  std::promise<int> received;
  vio->BeginReceive(buffer, 2, 10, [&] { received.set_value(vio->EndReceive()); });
  EXPECT_EQ(MessageOf([&] {
              try {
                vio->BeginReceive(buffer, 0, 1, {});
              } catch (const Exception& e) {
                throw SocketException(e.Message());
              }
            }),
            "Input/Output error");
  refused.set_value();
  auto result = received.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 2), 5), "hello");

  // Armed again with nothing to read: Close ends the waiting thread.
  vio->BeginReceive(buffer, 0, 16, [&] {
    try {
      vio->EndReceive();
    } catch (...) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  vio->Close();
  EXPECT_FALSE(vio->Connected());
}

// A short Read takes more than it was asked for; the asynchronous receive that
// follows gets those bytes first (the socket will not signal them again), and
// then waits on the socket as before.
TEST(KdVioTcp, AsynchronousReceiveAfterReadAhead) {
  std::promise<void> more;
  auto gate = more.get_future().share();
  LoopbackServer server([gate](int fd) {
    test::WriteAllFd(fd, "abcdefgh");
    gate.wait();
    test::WriteAllFd(fd, "ij");
    test::DrainFd(fd);
  });
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->Connect();
  std::string got;
  uint8_t first = 0;
  ASSERT_EQ(vio->Read(&first, 0, 1), 1);
  got += static_cast<char>(first);
  // The rest of the first write may come in a later segment: read it through
  // the asynchronous receive until all eight bytes are here.
  uint8_t buffer[16];
  const auto receiveOnce = [&] {
    std::promise<int> received;
    vio->BeginReceive(buffer, 0, sizeof buffer, [&] { received.set_value(vio->EndReceive()); });
    auto result = received.get_future();
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    const int n = result.get();
    got.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(std::max(n, 0)));
    return n > 0;
  };
  const bool hadReadAhead = vio->ReadAheadCount() > 0;
  for (int i = 0; i < 8 && got.size() < 8; ++i) ASSERT_TRUE(receiveOnce()) << "bytes read ahead were lost: " << got;
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_EQ(vio->ReadAheadCount(), 0);
  more.set_value();
  for (int i = 0; i < 2 && got.size() < 10; ++i) ASSERT_TRUE(receiveOnce());
  EXPECT_EQ(got, "abcdefghij");
  vio->Close();
  if (!hadReadAhead) GTEST_LOG_(INFO) << "the first write came in pieces: the read-ahead path was not taken";
}

TEST(KdVioTcp, TargetIsFixedWhileConnected) {
  LoopbackServer server(test::DrainFd);
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->Connect();
  EXPECT_EQ(MessageOf([&] { vio->SetPort(1); }), "Cannot change port for the active connection");
  EXPECT_EQ(MessageOf([&] { vio->SetHost(u"x"); }), "Cannot change host for the active connection");
  EXPECT_EQ(MessageOf([&] { vio->SetIPVersion(TIPVersion::ivIPv6); }),
            "Cannot change TCP/IP version for the active connection");
  EXPECT_EQ(Utf16ToUtf8(vio->LastError()), "Cannot change TCP/IP version for the active connection");
  vio->Close();
  vio->SetPort(1);
  EXPECT_EQ(vio->Port(), 1);
}

TEST(KdVioTcp, NotConnected) {
  auto vio = Client(1);
  uint8_t buffer[4] = {};
  EXPECT_EQ(MessageOf([&] { vio->ReadNoWait(buffer, 0, 4); }), "Socket not connected");
  EXPECT_EQ(MessageOf([&] { vio->WaitForData(0); }), "Socket not connected");
  EXPECT_EQ(vio->Write(buffer, 0, 4), 0);
  EXPECT_EQ(Utf16ToUtf8(vio->LastError()), "Error on data writing to the connection: Invalid socket");
}

TEST(KdVioTcp, ListeningSide) {
  TKdVioTcp listener;
  listener.SetIPVersion(TIPVersion::ivIPv4);
  listener.SetBindAddress(u"127.0.0.1");
  listener.Bind();
  listener.Listen(4);
  const int port = listener.GetLocalPort();
  ASSERT_GT(port, 0);

  auto client = Client(port);
  client->Connect();
  listener.BeginAccept({});
  EXPECT_EQ(MessageOf([&] { listener.BeginAccept({}); }), "Socket error");  // the accepted one is still held
  std::unique_ptr<TKdVioTcp> accepted = listener.EndAccept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->GetRemotePort(), client->GetLocalPort());
  EXPECT_EQ(accepted->GetSocketOption(IPPROTO_TCP, TCP_NODELAY), 1);

  const uint8_t ping[4] = {'p', 'i', 'n', 'g'};
  uint8_t back[4] = {};
  ASSERT_EQ(client->Write(ping, 0, 4), 4);
  ASSERT_EQ(accepted->Read(back, 0, 4), 4);
  EXPECT_EQ(std::memcmp(back, ping, 4), 0);

  TKdVioTcp wildcard;
  wildcard.SetIPVersion(TIPVersion::ivIPBoth);
  try {
    wildcard.Bind();
    EXPECT_EQ(wildcard.BindAddress(), u"::");
  } catch (const SocketException&) {
    EXPECT_EQ(wildcard.BindAddress(), u"::");  // no IPv6 here: the address was still chosen
  }
}

TEST(KdVioTcp, WriteGivesUpAfterThreeEmptySends) {
  // A transport whose send accepts nothing and reports no error.
  struct Stuck : TKdVio {
    int sends = 0;
    void Connect() override {}
    int ReadNoWait(uint8_t*, int, int) override { return 0; }
    int WriteNoWait(const uint8_t*, int, int) override {
      ++sends;
      return 0;
    }
  } stuck;
  uint8_t data[10] = {};
  EXPECT_EQ(stuck.Write(data, 0, 10), 0);
  EXPECT_EQ(stuck.sends, 3);
}

TEST(KdVioTcp, SocketSettingsAfterConnect) {
  LoopbackServer server(test::DrainFd);
  ASSERT_TRUE(server.Ok());
  const auto seconds = [](int fd, int name) {
    timeval tv{};
    socklen_t length = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, name, &tv, &length);
    return tv.tv_sec;
  };
  auto vio = Client(server.Port());
  vio->SetSendTimeout(0);
  vio->SetReceiveTimeout(0);
  vio->Connect();
  const int fd = vio->GetSocket();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(seconds(fd, SO_RCVTIMEO), 0);
  EXPECT_EQ(vio->GetSocketOption(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(vio->GetSocketOption(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(vio->GetSocketOption(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(vio->GetSocketOption(IPPROTO_TCP, TCP_NODELAY), 1);
  // Changes go to the open socket at once.
  vio->SetReceiveTimeout(7);
  vio->SetSendTimeout(9);
  EXPECT_EQ(seconds(fd, SO_RCVTIMEO), 7);
  EXPECT_EQ(seconds(fd, SO_SNDTIMEO), 9);
  vio->SetTimeout(4);  // the receive and the connection time-out
  EXPECT_EQ(seconds(fd, SO_RCVTIMEO), 4);
  EXPECT_EQ(vio->ConnectionTimeout(), 4);
  EXPECT_EQ(vio->Timeout(), 4);
}

TEST(KdVioTcp, CloseFromTheReceiveCallback) {
  LoopbackServer server([](int fd) {
    test::WriteAllFd(fd, "x");
    test::DrainFd(fd);
  });
  ASSERT_TRUE(server.Ok());
  auto vio = Client(server.Port());
  vio->Connect();
  uint8_t buffer[4];
  std::promise<void> closed;
  vio->BeginReceive(buffer, 0, 4, [&] {
    vio->EndReceive();
    vio->Close();  // on the receive thread itself: does not wait for itself
    closed.set_value();
  });
  auto done = closed.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(vio->Connected());
  vio.reset();
}

// The peer's close or reset is seen without a read and without waiting; bytes waiting, on
// the socket or read ahead, and a peer that is silent read as open, and nothing is consumed.
TEST(KdVioTcp, PeerClosedLooksWithoutReading) {
  const std::string bytes(100, 'x');
  struct Case {
    const char* name;
    std::function<void(int)> peer;  // the server's side; its socket is closed when it returns
    bool peerEnds;                  // the peer's close or reset comes
    int readFirst;                  // bytes read before the look (the rest is read ahead)
    bool closed;                    // what the look answers
    int code;
  } cases[] = {
      {"a silent peer", test::DrainFd, false, 0, false, 0},
      {"the peer's close", [](int) {}, true, 0, true, 0},
      {"the peer's reset",
       [](int fd) {
         const linger abort{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       },
       true, 0, true, ECONNRESET},
      {"bytes, then the close", [&](int fd) { test::WriteAllFd(fd, bytes); }, true, 0, false, 0},
      {"bytes read ahead, then the close", [&](int fd) { test::WriteAllFd(fd, bytes); }, true, 8, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.peer);
    ASSERT_TRUE(server.Ok());
    auto vio = Client(server.Port());
    vio->Connect();
    if (c.peerEnds) {
      // Waits for the close or reset to arrive, reading nothing.
      pollfd entry{vio->GetSocket(), POLLRDHUP, 0};
      ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    }
    uint8_t buffer[100];
    if (c.readFirst > 0) {
      ASSERT_EQ(vio->Read(buffer, 0, c.readFirst), c.readFirst);
    }
    int code = -1;
    EXPECT_EQ(vio->PeerClosed(code), c.closed);
    EXPECT_EQ(code, c.code);
    if (!c.peerEnds || c.closed) continue;
    // What waited is all there; once it is read, the close is seen.
    const int rest = static_cast<int>(bytes.size()) - c.readFirst;
    ASSERT_EQ(vio->Read(buffer, 0, rest), rest);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(rest)), bytes.substr(0, rest));
    EXPECT_TRUE(vio->PeerClosed(code));
    EXPECT_EQ(code, 0);
  }
  // A transport closed here leaves the reason to its owner.
  LoopbackServer server([](int) {});
  auto vio = Client(server.Port());
  vio->Connect();
  vio->Close();
  int code = -1;
  EXPECT_FALSE(vio->PeerClosed(code));
}
