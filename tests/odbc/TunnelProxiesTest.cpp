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

class TunnelProxies : public ServerSuite {};

// Through HTTP proxies that close a connection idle for 2 s (tinyproxy's Timeout, squid's
// read_timeout on CONNECT tunnels), a tunnel over http and one over https side by side (each
// to a server of its own): a statement 4 s after the last finds the tunnel's kept connections
// closed and runs on new ones, in both commit modes, and a transaction lives on across such a pause.
TEST_F(TunnelProxies, ConnectionsAProxyClosedWhileIdleAreReplaced) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarnell-tunnel-proxy-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(MakeTestCertificates(dir));
  tds::ServerConfig serverConfig;
  serverConfig.databases = {{"tarnell", ":memory:"}};
  tds::TdsTestServer secondServer(serverConfig);
  secondServer.start();
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::seconds(4)); };
  for (const TProxyKind kind : {TProxyKind::Tinyproxy, TProxyKind::Squid}) {
    THttpProxy proxy(kind, 2);
    PROXY_REQUIRED(proxy, kind);
    struct Side {
      const char* Name;
      std::unique_ptr<tunnel::TunnelServer> Script;
      TOdbcSession Session;
      int Connections = 0;
    } sides[2] = {{"http", nullptr, {}}, {"https", nullptr, {}}};
    for (Side& side : sides) {
      const bool https = &side == &sides[1];
      tunnel::TunnelConfig config;
      config.targetPort = https ? secondServer.port() : Server->port();
      if (https) {
        config.tlsCert = dir + "/server.pem";
        config.tlsKey = dir + "/server.key";
      }
      side.Script = std::make_unique<tunnel::TunnelServer>(config);
      side.Script->start();
      ASSERT_TRUE(SQL_SUCCEEDED(side.Session.Connect(
          https ? secondServer.port() : Server->port(),
          "Use Http=yes;Http Url=" + side.Script->url() + ";Proxy Host Name=127.0.0.1;Proxy Port=" +
              std::to_string(proxy.Port()) + (https ? ";Http Trust Server Certificate=yes" : ""))))
          << side.Session.Diagnostic();
    }
    // Runs `step` on each side's session with the side named in failures.
    const auto onEach = [&](const std::function<void(TOdbcSession&)>& step) {
      for (Side& side : sides) {
        SCOPED_TRACE(std::string(ProxyName(kind)) + " " + side.Name);
        step(side.Session);
        side.Connections = side.Script->stats().connections;
      }
    };
    const auto scalar = [](TOdbcSession& session, const std::string& sql) {
      EXPECT_TRUE(SQL_SUCCEEDED(session.Exec(sql))) << sql << ": " << session.Diagnostic();
      SQLINTEGER value = -1;
      EXPECT_EQ(SQLFetch(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
      SQLGetData(session.Stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
      SQLFreeStmt(session.Stmt, SQL_CLOSE);
      return value;
    };
    const auto run = [](TOdbcSession& session, const std::string& sql) {
      EXPECT_TRUE(SQL_SUCCEEDED(session.Exec(sql))) << sql << ": " << session.Diagnostic();
    };
    onEach([&](TOdbcSession& session) {
      EXPECT_EQ(scalar(session, "SELECT 1"), 1);
      session.Exec("DROP TABLE kept");
      run(session, "CREATE TABLE kept (n int)");
    });
    const int before[2] = {sides[0].Connections, sides[1].Connections};
    pause();
    onEach([&](TOdbcSession& session) {
      EXPECT_EQ(scalar(session, "SELECT 2"), 2);
      ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
      run(session, "INSERT INTO kept VALUES (1)");
    });
    pause();
    onEach([&](TOdbcSession& session) {
      run(session, "INSERT INTO kept VALUES (2)");
      // Both rows belong to the one transaction: they go back together.
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK), SQL_SUCCESS);
      EXPECT_EQ(scalar(session, "SELECT COUNT(*) FROM kept"), 0);
      run(session, "INSERT INTO kept VALUES (3)");
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_SUCCESS);
      EXPECT_EQ(scalar(session, "SELECT COUNT(*) FROM kept"), 1);
      run(session, "DROP TABLE kept");
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_SUCCESS);
    });
    // The proxy closed the kept connections: the script saw new ones.
    EXPECT_GT(sides[0].Connections, before[0] + 1);
    EXPECT_GT(sides[1].Connections, before[1] + 1);
    for (Side& side : sides) {
      side.Session.Disconnect();
      side.Script->stop();
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnell::test
