// A server gone since the session's last request is found before an answer the driver
// gives without it. DBI's ping (SQLTables with empty catalog and schema texts and the
// table "NOXXTABLE", which the driver answers with an empty result of its own) fails
// 08S01 once a killed server's close, or a reset, lies on the session's socket, also under
// TLS, and the session is given up; while the server lives the same call answers the empty
// result and the session goes on. Through the HTTP tunnel the driver does not hold the
// server's socket: the call answers as before, and the next statement finds the loss.
// A cursor that a failed SQLEndTran closed on a killed server tells the loss when fetched.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TunnelServer.h"
#include "odbc/FaultProxy.h"
#include "odbc/OdbcSession.h"
#include "odbc/ServerProcess.h"
#include "odbc/ServerSuite.h"
#include "unit/net/TcpStates.h"

namespace tarnell::test {
namespace {

// DBI's ping (DBD::ODBC), on the session's statement.
SQLRETURN Ping(TOdbcSession& session) {
  SQLFreeStmt(session.Stmt, SQL_CLOSE);
  std::u16string table = u"NOXXTABLE", empty;
  return SQLTablesW(session.Stmt, Sql(empty), 0, Sql(empty), 0, Sql(table), SQL_NTS, Sql(empty), 0);
}

class PeerClosed : public ServerSuite {};

TEST_F(PeerClosed, APingFindsAServerGoneSinceTheLastRequest) {
  ASSERT_TRUE(MakeTestCertificates(Config->Directory()));
  const std::vector<std::string> tls = {"--encryption", "on", "--tls-cert", Config->Directory() + "/server.pem",
                                        "--tls-key", Config->Directory() + "/server.key"};
  enum class TRoute { Direct, ThroughResettingProxy, Tunnel };
  const struct {
    const char* Name;
    std::vector<std::string> ServerOptions;
    std::string Keywords;
    TRoute Route;
    const char* Reason;  // why the session was given up; null: the ping answers as before
  } cases[] = {
      {"a killed server", {}, "", TRoute::Direct, "the server closed the connection"},
      {"a killed server under TLS", tls, "Encrypt=yes;TrustServerCertificate=yes", TRoute::Direct,
       "the server closed the connection"},
      {"a reset", {}, "", TRoute::ThroughResettingProxy,
       "the connection to the server failed: Connection reset by peer (system error 104)"},
      {"a killed server behind the HTTP tunnel", {}, "", TRoute::Tunnel, nullptr},
  };
  for (const auto& c : cases) {
    for (const bool manual : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (manual ? ", manual commit" : ", autocommit"));
      TServerProcess server(c.ServerOptions);
      ASSERT_GT(server.Port(), 0) << "the test server did not start";
      std::unique_ptr<TFaultProxy> proxy;
      std::unique_ptr<tunnel::TunnelServer> tunnel;
      std::string keywords = c.Keywords;
      if (c.Route == TRoute::ThroughResettingProxy) proxy = std::make_unique<TFaultProxy>(server.Port());
      if (c.Route == TRoute::Tunnel) {
        tunnel::TunnelConfig config;
        config.targetPort = server.Port();
        tunnel = std::make_unique<tunnel::TunnelServer>(config);
        tunnel->start();
        keywords += ";Use Http=yes;Http Url=" + tunnel->url();
      }
      const int port = proxy ? proxy->Port() : server.Port();
      TOdbcSession session;
      ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(port, keywords))) << session.Diagnostic();
      if (manual) {
        SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0);
        ASSERT_TRUE(SQL_SUCCEEDED(session.Exec("CREATE TABLE ping_t (n int)"))) << session.Diagnostic();
      }
      // Alive: the empty result, and the session goes on.
      EXPECT_EQ(Ping(session), SQL_SUCCESS) << session.Diagnostic();
      EXPECT_EQ(SQLFetch(session.Stmt), SQL_NO_DATA);
      EXPECT_EQ(session.Scalar("SELECT 7"), 7);
      EXPECT_EQ(Ping(session), SQL_SUCCESS) << session.Diagnostic();

      if (proxy) {
        proxy->ResetConnection();
      } else {
        server.Kill();
      }
      // Until the close or reset has reached the socket that saw it (the driver's, or the tunnel's).
      ASSERT_TRUE(WaitUntilNoneEstablishedTo(port));
      const SQLRETURN pinged = Ping(session);
      if (c.Reason == nullptr) {
        EXPECT_EQ(pinged, SQL_SUCCESS) << session.Diagnostic();
        EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
        EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
        continue;
      }
      std::string reason = c.Reason;
      EXPECT_EQ(pinged, SQL_ERROR);
      EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
      reason[0] = char(std::toupper(static_cast<unsigned char>(reason[0])));
      EXPECT_TRUE(session.Diagnostic().ends_with("]" + reason)) << session.Diagnostic();
      EXPECT_TRUE(session.Dead());
      // Given up: the next statement fails at once, saying why.
      EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
      EXPECT_NE(session.Diagnostic().find("Invalid socket (" + std::string(c.Reason) + ")"), std::string::npos)
          << session.Diagnostic();
    }
  }
}

// The server is killed under an open cursor in manual-commit mode, and
// SQLEndTran fails: the Driver Manager still takes the cursor for open, so
// its fetches reach the driver, which tells the loss (08S01) rather than a
// cursor state the application did not make (24000), as does SQLMoreResults;
// SQLCloseCursor closes it, and nothing is left to fetch. A forward-only
// cursor with rows still due and a static one read whole; a commit and a
// rollback.
TEST_F(PeerClosed, ACursorAFailedEndOfTransactionClosedTellsTheLoss) {
  for (const SQLULEN cursor : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC}) {
    for (const SQLSMALLINT completion : {SQL_COMMIT, SQL_ROLLBACK}) {
      SCOPED_TRACE(std::string(cursor == SQL_CURSOR_STATIC ? "static" : "forward-only") +
                   (completion == SQL_COMMIT ? ", commit" : ", rollback"));
      TServerProcess server;
      ASSERT_GT(server.Port(), 0) << "the test server did not start";
      TOdbcSession session;
      ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
      ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0), SQL_SUCCESS);
      ASSERT_EQ(session.Exec(NumbersQuery(50000)), SQL_SUCCESS) << session.Diagnostic();
      ASSERT_EQ(SQLFetch(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
      server.Kill();
      ASSERT_TRUE(WaitUntilNoneEstablishedTo(server.Port()));
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, completion), SQL_ERROR);
      // 08007 for a commit sent on the lost link, whose outcome is not known.
      EXPECT_EQ(TOdbcSession::FirstDiagnostic(SQL_HANDLE_DBC, session.Dbc).substr(0, 2), "08");
      EXPECT_TRUE(session.Dead());
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(SQLFetch(session.Stmt), SQL_ERROR);
        EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
      }
      EXPECT_EQ(SQLMoreResults(session.Stmt), SQL_ERROR);
      EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
      EXPECT_EQ(SQLCloseCursor(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
      EXPECT_EQ(SQLFetch(session.Stmt), SQL_ERROR);
      EXPECT_EQ(session.State(), "HY010") << session.Diagnostic();
    }
  }
}

}  // namespace
}  // namespace tarnell::test
