// The HTTP tunnel through HTTP proxies that close idle connections (tinyproxy, squid):
// the driver reaches the test server through the proxy and the tunnel test server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TdsTestServer.h"
#include "TunnelServer.h"
#include "odbc/HttpProxies.h"
#include "odbc/OdbcSession.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

// A tunnel over http and one over https side by side through one proxy, each
// to a server of its own: the suite's server and a second one.
class TTunnelSides {
 public:
  struct Side {
    const char* Name;
    std::unique_ptr<tunnel::TunnelServer> Script;
    TOdbcSession Session;
    int Connections = 0;  // the script's accepted connections after the last step
  };

  explicit TTunnelSides(int firstServerPort)
      : FDir((std::filesystem::temp_directory_path() / ("tarnell-tunnel-proxy-" + std::to_string(getpid()))).string()),
        FFirstPort(firstServerPort),
        FSecondServer(SecondServerConfig()) {
    std::filesystem::create_directories(FDir);
    FCertificates = MakeTestCertificates(FDir);
    FSecondServer.start();
  }
  ~TTunnelSides() {
    for (Side& side : Sides) {
      side.Session.Disconnect();
      if (side.Script) side.Script->stop();
    }
    std::filesystem::remove_all(FDir);
  }
  TTunnelSides(const TTunnelSides&) = delete;
  TTunnelSides& operator=(const TTunnelSides&) = delete;

  // Starts both scripts and connects a session through the proxy to each.
  void Connect(const THttpProxy& proxy) {
    ASSERT_TRUE(FCertificates);
    for (Side& side : Sides) {
      const bool https = &side == &Sides[1];
      const int serverPort = https ? FSecondServer.port() : FFirstPort;
      tunnel::TunnelConfig config;
      config.targetPort = serverPort;
      if (https) {
        config.tlsCert = FDir + "/server.pem";
        config.tlsKey = FDir + "/server.key";
      }
      side.Script = std::make_unique<tunnel::TunnelServer>(config);
      side.Script->start();
      ASSERT_TRUE(SQL_SUCCEEDED(side.Session.Connect(
          serverPort, "Use Http=yes;Http Url=" + side.Script->url() + ";Proxy Host Name=127.0.0.1;Proxy Port=" +
                          std::to_string(proxy.Port()) + (https ? ";Http Trust Server Certificate=yes" : ""))))
          << side.Session.Diagnostic();
    }
  }

  // Runs `step` on each side's session, the side named in failures.
  void OnEach(const std::string& proxyName, const std::function<void(TOdbcSession&)>& step) {
    for (Side& side : Sides) {
      SCOPED_TRACE(proxyName + " " + side.Name);
      step(side.Session);
      side.Connections = side.Script->stats().connections;
    }
  }

  static void Run(TOdbcSession& session, const std::string& sql) {
    EXPECT_TRUE(SQL_SUCCEEDED(session.Exec(sql))) << sql << ": " << session.Diagnostic();
  }

  Side Sides[2] = {{"http", nullptr, {}}, {"https", nullptr, {}}};

 private:
  static tds::ServerConfig SecondServerConfig() {
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    return config;
  }

  std::string FDir;
  bool FCertificates = false;
  int FFirstPort;
  tds::TdsTestServer FSecondServer;
};

class TunnelProxies : public ServerSuite {};

// Through HTTP proxies that close a connection idle for 2 s (tinyproxy's Timeout, squid's
// read_timeout on CONNECT tunnels): a statement 4 s after the last finds the tunnel's kept
// connections closed and runs on new ones, in both commit modes, and a transaction lives on
// across such a pause.
TEST_F(TunnelProxies, ConnectionsAProxyClosedWhileIdleAreReplaced) {
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::seconds(4)); };
  for (const TProxyKind kind : {TProxyKind::Tinyproxy, TProxyKind::Squid}) {
    THttpProxy proxy(kind, 2);
    PROXY_REQUIRED(proxy, kind);
    TTunnelSides bed(Server->port());
    ASSERT_NO_FATAL_FAILURE(bed.Connect(proxy));
    const auto& run = TTunnelSides::Run;
    bed.OnEach(ProxyName(kind), [&](TOdbcSession& session) {
      EXPECT_EQ(session.Scalar("SELECT 1"), 1);
      session.Exec("DROP TABLE kept");
      run(session, "CREATE TABLE kept (n int)");
    });
    const int before[2] = {bed.Sides[0].Connections, bed.Sides[1].Connections};
    pause();
    bed.OnEach(ProxyName(kind), [&](TOdbcSession& session) {
      EXPECT_EQ(session.Scalar("SELECT 2"), 2);
      ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
      run(session, "INSERT INTO kept VALUES (1)");
    });
    pause();
    bed.OnEach(ProxyName(kind), [&](TOdbcSession& session) {
      run(session, "INSERT INTO kept VALUES (2)");
      // Both rows belong to the one transaction: they go back together.
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK), SQL_SUCCESS);
      EXPECT_EQ(session.Scalar("SELECT COUNT(*) FROM kept"), 0);
      run(session, "INSERT INTO kept VALUES (3)");
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_SUCCESS);
      EXPECT_EQ(session.Scalar("SELECT COUNT(*) FROM kept"), 1);
      run(session, "DROP TABLE kept");
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_SUCCESS);
    });
    // The proxy closed the kept connections: the script saw new ones.
    EXPECT_GT(bed.Sides[0].Connections, before[0] + 1);
    EXPECT_GT(bed.Sides[1].Connections, before[1] + 1);
  }
}

// Squid closes an idle CONNECT tunnel on a timer that fires on a coarse clock,
// so with read_timeout 2 s it closes one idle for 1 to 3 s, now and then just
// as a request arrives, which it then never passes on. Statements 2.3 s apart,
// one transaction across all the pauses: each statement after a pause runs on
// new connections (the kept ones have idled past their bound), so none is
// lost, and the transaction's rows are all there at its commit.
TEST_F(TunnelProxies, TransactionLivesAcrossPausesJustAboveSquidsIdleTimeout) {
  constexpr int Pauses = 4;
  THttpProxy proxy(TProxyKind::Squid, 2);
  PROXY_REQUIRED(proxy, TProxyKind::Squid);
  TTunnelSides bed(Server->port());
  ASSERT_NO_FATAL_FAILURE(bed.Connect(proxy));
  const auto& run = TTunnelSides::Run;
  bed.OnEach("squid", [&](TOdbcSession& session) {
    session.Exec("DROP TABLE paused");
    run(session, "CREATE TABLE paused (n int)");
    ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
  });
  for (int i = 1; i <= Pauses; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    bed.OnEach("squid after pause " + std::to_string(i), [&](TOdbcSession& session) {
      run(session, "INSERT INTO paused VALUES (" + std::to_string(i) + ")");
      EXPECT_EQ(session.Scalar("SELECT COUNT(*) FROM paused"), i);
    });
  }
  bed.OnEach("squid", [&](TOdbcSession& session) {
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_SUCCESS) << session.Diagnostic();
    ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
    EXPECT_EQ(session.Scalar("SELECT SUM(n) FROM paused"), Pauses * (Pauses + 1) / 2);
    run(session, "DROP TABLE paused");
  });
}

}  // namespace
}  // namespace tarnell::test
