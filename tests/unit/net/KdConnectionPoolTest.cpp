// The HTTP client's connection pools: which parameters share a pool, reuse of
// an idle connection, a busy pool, and the validation that trims idle ones.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/KdConnectionPool.h"
#include "net/KdHttp.h"
#include "net/KdVioTcp.h"
#include "unit/net/LoopbackServer.h"

using namespace tarnell;
using tarnell::test::LoopbackServer;

namespace {

// Answers every request on a connection until the client closes it, or until
// it has been idle for idleMs.
LoopbackServer::Handler KeepAliveHandler(int idleMs) {
  return [idleMs](int fd) {
    timeval timeout{idleMs / 1000, (idleMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (!test::ReadHeadFd(fd).empty()) test::WriteAllFd(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
}

std::string Get(int port, const std::string& group, bool trust = false, int maxIdleTime = 0) {
  TKdHttpWebRequest request("http://127.0.0.1:" + std::to_string(port) + "/");
  request.ConnectionGroupName = group;
  request.SSLOptions.TrustServerCertificate = trust;
  request.MaxIdleTime = maxIdleTime;
  return request.GetResponse()->ReadAsString();
}

THvSecureConnectionParameters BaseParameters() {
  THvSecureConnectionParameters p;
  p.Hostname = "gate.example";
  p.Port = 443;
  p.IsSecure = true;
  p.ConnectionGroupName = "g";
  p.ProxyOptions.Hostname = u"proxy";
  p.ProxyOptions.Username = u"user";
  p.ProxyOptions.Password = u"Secret";
  return p;
}

}  // namespace

// Only what cannot change the peer or its trust may differ within a pool.
TEST(KdConnectionPool, WhichParametersShareAPool) {
  struct Case {
    const char* what;
    void (*change)(THvSecureConnectionParameters&);
    bool same;
  } cases[] = {
      {"host case", [](THvSecureConnectionParameters& p) { p.Hostname = "GATE.example"; }, true},
      {"time-out", [](THvSecureConnectionParameters& p) { p.Timeout = 99; }, true},
      {"proxy user case", [](THvSecureConnectionParameters& p) { p.ProxyOptions.Username = u"USER"; }, true},
      {"proxy password case", [](THvSecureConnectionParameters& p) { p.ProxyOptions.Password = u"secret"; }, false},
      {"trust", [](THvSecureConnectionParameters& p) { p.SSLOptions.TrustServerCertificate = true; }, false},
      {"validity", [](THvSecureConnectionParameters& p) { p.SSLOptions.IgnoreServerCertificateValidity = true; }, false},
      {"constraints",
       [](THvSecureConnectionParameters& p) { p.SSLOptions.IgnoreServerCertificateConstraints = true; }, false},
      {"CA", [](THvSecureConnectionParameters& p) { p.SSLOptions.CA = u"ca.pem"; }, false},
      {"identity", [](THvSecureConnectionParameters& p) { p.SSLOptions.IdentityDNSName = u"other"; }, false},
      {"secure", [](THvSecureConnectionParameters& p) { p.IsSecure = false; }, false},
      {"port", [](THvSecureConnectionParameters& p) { p.Port = 8443; }, false},
      {"pool size", [](THvSecureConnectionParameters& p) { p.MaxPoolSize = 5; }, false},
      {"idle bound", [](THvSecureConnectionParameters& p) { p.MaxIdleTime = 1000; }, false},
  };
  const THvSecureConnectionParameters base = BaseParameters();
  for (const Case& c : cases) {
    THvSecureConnectionParameters other = BaseParameters();
    c.change(other);
    EXPECT_EQ(base.Equals(&other), c.same) << c.what;
  }
  EXPECT_FALSE(base.Equals(nullptr));
}

// Requests of one group reuse the idle connection; a request that differs in
// its trust settings never gets it. The server, one connection at a time,
// keeps one 1.5 s idle: back-to-back requests find it open on a loaded machine.
TEST(KdConnectionPool, ReusesAnIdleConnectionOfEqualParameters) {
  THvConnectionPoolManager::Clear();
  LoopbackServer server(KeepAliveHandler(1500));
  EXPECT_EQ(Get(server.Port(), "reuse"), "ok");
  EXPECT_EQ(Get(server.Port(), "reuse"), "ok");
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(Get(server.Port(), "reuse", true), "ok");  // served once the first connection idles out
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(Get(server.Port(), ""), "ok");  // no group: a connection of its own
  EXPECT_EQ(server.Accepted(), 3);
  THvConnectionPoolManager::Clear();
}

// A kept connection that has carried nothing for longer than the requests'
// idle bound is closed, not handed out again; within it (2 s: back-to-back
// requests keep it on a loaded machine), it is reused.
TEST(KdConnectionPool, ConnectionIdleBeyondTheBoundIsNotTaken) {
  THvConnectionPoolManager::Clear();
  LoopbackServer server(KeepAliveHandler(10000));
  EXPECT_EQ(Get(server.Port(), "idle", false, 2000), "ok");
  EXPECT_EQ(Get(server.Port(), "idle", false, 2000), "ok");
  EXPECT_EQ(server.Accepted(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Get(server.Port(), "idle", false, 2000), "ok");  // served once the client closed the first
  EXPECT_EQ(server.Accepted(), 2);
  THvConnectionPoolManager::Clear();
}

// A full pool makes a taker wait, then refuse; a connection given back lets
// a waiting taker go on.
TEST(KdConnectionPool, BusyPoolWaitsThenRefuses) {
  THvConnectionPoolManager::Clear();
  THvConnectionPool::SetBusyWaitMs(300);
  THvSecureConnectionParameters parameters;
  parameters.Hostname = "127.0.0.1";
  parameters.Port = 9;
  parameters.MaxPoolSize = 1;
  THvSecureConnection* first = THvConnectionPoolManager::GetConnection(parameters);
  try {
    THvConnectionPoolManager::GetConnection(parameters);
    FAIL() << "handed out";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Maximum connections reached in pool");
  }
  // The taker's wait outlasts the give-back by far, however loaded the
  // machine; the thread is joined on every way out (a refusal throws).
  THvConnectionPool::SetBusyWaitMs(30000);
  std::jthread giveBack([first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first->TryReturnToPool();  // never connected: discarded, its slot freed
  });
  THvSecureConnection* second = THvConnectionPoolManager::GetConnection(parameters);
  giveBack.join();
  ASSERT_NE(second, nullptr);
  second->TryReturnToPool();
  THvConnectionPoolManager::Clear();
}

// An idle connection lives through eight validations and is closed at the
// ninth; the pool, then empty, goes with it.
TEST(KdConnectionPool, ValidationClosesLongIdleConnections) {
  THvConnectionPoolManager::Clear();
  LoopbackServer server(KeepAliveHandler(20000));
  EXPECT_EQ(Get(server.Port(), "idle"), "ok");
  ASSERT_EQ(THvConnectionPoolManager::PoolCount(), 1);
  for (int pass = 1; pass <= 8; ++pass) THvConnectionPoolManager::ValidateNow();
  EXPECT_EQ(THvConnectionPoolManager::PoolCount(), 1);
  EXPECT_EQ(Get(server.Port(), "idle"), "ok");  // still the same connection
  EXPECT_EQ(server.Accepted(), 1);
  for (int pass = 1; pass <= 9; ++pass) THvConnectionPoolManager::ValidateNow();
  EXPECT_EQ(THvConnectionPoolManager::PoolCount(), 0);
}

// A connection the server closed is found dead at the next validation.
TEST(KdConnectionPool, DeadIdleConnectionIsDiscarded) {
  THvConnectionPoolManager::Clear();
  LoopbackServer server(KeepAliveHandler(50));
  EXPECT_EQ(Get(server.Port(), "dead"), "ok");
  ASSERT_TRUE(server.WaitClosed(1));
  THvConnectionPoolManager::ValidateNow();
  THvConnectionPoolManager::ValidateNow();
  EXPECT_EQ(THvConnectionPoolManager::PoolCount(), 0);
}

// A bind address gives the connection its local address, at a port the
// system picks: the server's port is for the far end (a listener on it here
// would make the bind fail).
TEST(KdSecureConnection, BindAddressKeepsAFreeLocalPort) {
  LoopbackServer server(test::DrainFd);
  ASSERT_TRUE(server.Ok());
  THvSecureConnectionParameters p;
  p.Hostname = "127.0.0.1";
  p.Port = server.Port();
  p.BindAddress = "127.0.0.2";
  THvSecureConnection* connection = new THvSecureConnection();
  connection->CreateVio(p);
  connection->Connect();
  auto* tcp = dynamic_cast<TKdVioTcp*>(connection->Vio());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->GetLocalIP(), u"127.0.0.2");
  EXPECT_NE(tcp->GetLocalPort(), server.Port());
  EXPECT_EQ(tcp->GetRemotePort(), server.Port());
  connection->Disconnect();
  connection->Release();
}

// A connection the peer ended while it idled shows it without a read: by its close, or by
// a reset. A write after the reset fails before any byte leaves (ENothingWritten: the
// request never reached the peer and may go again); after a mere close the bytes are
// taken, and may have reached the peer.
TEST(KdSecureConnection, AnEndedConnectionShowsAndAWriteTellsWhetherNothingLeft) {
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    LoopbackServer server([reset](int fd) {
      if (!reset) return;
      const linger abortive{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    });
    ASSERT_TRUE(server.Ok());
    THvSecureConnectionParameters p;
    p.Hostname = "127.0.0.1";
    p.Port = server.Port();
    THvSecureConnection* connection = new THvSecureConnection();
    connection->CreateVio(p);
    connection->Connect();
    ASSERT_TRUE(server.WaitClosed(1));
    EXPECT_TRUE(connection->HasUnaskedInput());
    const std::string request = "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    if (reset)
      EXPECT_THROW(connection->Write(request), ENothingWritten);
    else
      EXPECT_EQ(connection->Write(request), static_cast<int>(request.size()));
    connection->Disconnect();
    connection->Release();
  }
}
