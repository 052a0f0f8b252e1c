// A transport that fails under a session ends the session: the call it met
// fails (08S01; a commit in doubt 08007), the transport is closed, and every
// later call of the session fails at once with 08S01, naming why the
// connection was closed, and sends nothing. Through the HTTP tunnel behind a
// CONNECT proxy that closes a read as it arrives or ends one the server is
// slow to answer, and over TCP behind a proxy that silences the server until
// the query time-out's attention goes unanswered.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TunnelServer.h"
#include "odbc/FaultProxy.h"
#include "odbc/OdbcSession.h"
#include "odbc/ServerSuite.h"
#include "odbc/TunnelFaultProxy.h"

namespace tarnell::test {
namespace {

class TransportFailures : public ServerSuite {
 protected:
  void SetUp() override {
    tunnel::TunnelConfig config;
    config.targetPort = Server->port();
    FScript = std::make_unique<tunnel::TunnelServer>(config);
    FScript->start();
  }
  void TearDown() override { FScript->stop(); }

  // Connects `session` through the tunnel behind the fault proxy.
  // Connects through the proxy, armed to pass everything, in the commit mode asked for.
  void ConnectThroughProxy(TOdbcSession& session, bool manual = false) {
    FProxy.Arm({});
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(
        Server->port(), "Use Http=yes;Http Url=" + FScript->url() +
                            ";Proxy Host Name=127.0.0.1;Proxy Port=" + std::to_string(FProxy.Port()))))
        << session.Diagnostic();
    if (manual) SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0);
  }

  int ScriptPosts() { return FScript->stats().actions['w']; }


  // After the session's transport failed: each of `statements` fails with
  // 08S01 naming the closed connection and why (`reason`), no request
  // reaches the tunnel script, and the connection reads as dead.
  void ExpectGivenUp(TOdbcSession& session, const std::vector<std::string>& statements, const std::string& reason) {
    const int posts = ScriptPosts();
    for (const std::string& sql : statements) {
      SCOPED_TRACE(sql);
      EXPECT_EQ(session.Exec(sql), SQL_ERROR);
      const std::string diagnostic = session.Diagnostic();
      EXPECT_EQ(diagnostic.substr(0, 5), "08S01") << diagnostic;
      EXPECT_NE(diagnostic.find("Error on data writing to the connection: Invalid socket (" + reason),
                std::string::npos)
          << diagnostic;
    }
    EXPECT_EQ(ScriptPosts(), posts);
    EXPECT_TRUE(session.Dead());
  }

  // Logins the test server has seen so far.
  static size_t Logins() {
    size_t logins = 0;
    for (const std::string& line : RequestLog()) logins += line.find("\"type\":\"login\"") != std::string::npos;
    return logins;
  }

  // After the session was given up by `failed` (the statement and its fetch,
  // which must fail 08S01, saying `reason`): every later statement fails
  // 08S01 at once, each naming the first reason the connection was closed
  // for, and none runs on a connection the driver opens for it (no further
  // login).
  static void ExpectNoLaterStatementRuns(TOdbcSession& session, const std::function<SQLRETURN()>& failed,
                                         const std::string& reason = "") {
    const size_t logins = Logins();
    EXPECT_EQ(failed(), SQL_ERROR);
    EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
    EXPECT_NE(session.Diagnostic().find(reason), std::string::npos) << session.Diagnostic();
    std::string first;
    for (const char* sql : {"SELECT 3", "CREATE TABLE #kept (n int)", "SELECT 4"}) {
      SCOPED_TRACE(sql);
      EXPECT_EQ(session.Exec(sql), SQL_ERROR);
      const std::string diagnostic = session.Diagnostic();
      EXPECT_EQ(diagnostic.substr(0, 5), "08S01") << diagnostic;
      EXPECT_NE(diagnostic.find("Invalid socket (the connection was closed after "), std::string::npos) << diagnostic;
      EXPECT_NE(diagnostic.find(reason), std::string::npos) << diagnostic;
      if (first.empty()) first = diagnostic;
      EXPECT_EQ(diagnostic, first);
    }
    EXPECT_TRUE(session.Dead());
    EXPECT_EQ(Logins(), logins);
  }

  std::unique_ptr<tunnel::TunnelServer> FScript;
  TTunnelFaultProxy FProxy;
};

// Runs `sql` and fetches its rows until the fetch ends; answers how it ended.
SQLRETURN ExecAndFetch(TOdbcSession& session, const std::string& sql) {
  SQLRETURN rc = session.Exec(sql);
  while (rc == SQL_SUCCESS) rc = SQLFetch(session.Stmt);
  return rc;
}

const char* const EarlierFailure = "the connection was closed after an earlier failure: ";

// The proxy closes the connection of a tunnel read as the read arrives (an
// idle timer firing just then), while the POST that carried the statement
// went through: the statement fails, and no later statement takes its
// answer, in both commit modes. In manual-commit mode nothing of the lost
// transaction is committed: the commit fails too. Each round counts its own
// table: the statement whose answer was lost may run on the server only
// after its round was counted.
TEST_F(TransportFailures, ReadClosedAsItArrivesEndsTheSession) {
  TOdbcSession direct;
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Connect(Server->port()))) << direct.Diagnostic();
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual commit" : "autocommit");
    const std::string table = manual ? "lost_read_manual" : "lost_read_autocommit";
    direct.Exec("DROP TABLE " + table);
    ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE " + table + " (n int)"))) << direct.Diagnostic();
    TOdbcSession session;
    ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(session, manual));
    EXPECT_EQ(session.Scalar("SELECT 1"), 1);
    ASSERT_TRUE(SQL_SUCCEEDED(session.Exec("INSERT INTO " + table + " VALUES (1)"))) << session.Diagnostic();
    FProxy.Arm({1});
    EXPECT_EQ(session.Exec("INSERT INTO " + table + " VALUES (2)"), SQL_ERROR);
    EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
    EXPECT_EQ(FProxy.Closed(), 1);
    ExpectGivenUp(session, {"SELECT 3", "INSERT INTO " + table + " VALUES (4)", "SELECT COUNT(*) FROM " + table},
                  EarlierFailure);
    if (manual) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_ERROR);
      EXPECT_EQ(TOdbcSession::FirstDiagnostic(SQL_HANDLE_DBC, session.Dbc).substr(0, 5), "08S01");
    }
    session.Disconnect();
    // Autocommit: the first row, and the second if the server ran it before
    // its answer was lost; manual commit: nothing.
    const SQLINTEGER rows = direct.Scalar("SELECT COUNT(*) FROM " + table);
    if (manual) EXPECT_EQ(rows, 0);
    else EXPECT_TRUE(rows == 1 || rows == 2) << rows;
  }
  direct.Exec("DROP TABLE lost_read_autocommit");
  direct.Exec("DROP TABLE lost_read_manual");
}

// The read of a commit's answer is closed as it arrives: the commit is in
// doubt (08007), and the session is given up with it.
TEST_F(TransportFailures, CommitWhoseReadIsClosedEndsTheSession) {
  TOdbcSession session;
  ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(session, true));
  EXPECT_EQ(session.Scalar("SELECT 1"), 1);
  FProxy.Arm({1});
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_ERROR);
  EXPECT_EQ(TOdbcSession::FirstDiagnostic(SQL_HANDLE_DBC, session.Dbc).substr(0, 5), "08007");
  ExpectGivenUp(session, {"SELECT 1", "SELECT 42"}, EarlierFailure);
}

// A proxy that ends a request unanswered for 2 s (its read time-out) and a
// statement of a minute: the statement fails with 08S01 saying that the proxy
// ended the request while the server was still working, which bounds every
// statement through it, and the session is given up.
TEST_F(TransportFailures, ReadAProxyEndsWhileTheServerWorks) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual commit" : "autocommit");
    TOdbcSession session;
    ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(session, manual));
    EXPECT_EQ(session.Scalar("SELECT 1"), 1);
    FProxy.Arm({0, std::chrono::seconds(2)});
    EXPECT_EQ(session.Exec(std::string(LongWait) + "; SELECT 2"), SQL_ERROR);
    const std::string diagnostic = session.Diagnostic();
    EXPECT_EQ(diagnostic.substr(0, 5), "08S01") << diagnostic;
    EXPECT_NE(diagnostic.find("(the proxy ended the request after 2 s while the server was still working: through "
                              "this proxy no statement can run longer than its read time-out)"),
              std::string::npos)
        << diagnostic;
    ExpectGivenUp(session, {"SELECT 3", "SELECT 4"}, EarlierFailure);
  }
}

// A proxy closes the connection in the middle of a tunnel answer that came
// with its length, as the tunnel's script sends them: the short answer is a
// lost connection, not a whole one followed by the next answer's bytes. The
// statement fails with 08S01 and the session is given up, in both commit
// modes: no later statement runs, neither on it nor on a connection of its
// own.
TEST_F(TransportFailures, SizedTunnelAnswerCutShortEndsTheSession) {
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual commit" : "autocommit");
    TOdbcSession session;
    ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(session, manual));
    // A read that waited for bytes the cut took would end with the time-out.
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, Int(10), 0);
    EXPECT_EQ(session.Scalar("SELECT 1"), 1);
    // Far more rows than one answer holds: the next answer brings more of them.
    FProxy.Arm({0, {}, 1, 100});
    ExpectNoLaterStatementRuns(session, [&] { return ExecAndFetch(session, NumbersQuery(20000)); });
    EXPECT_EQ(FProxy.Closed(), 1);
    if (manual) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_ERROR);
      EXPECT_EQ(TOdbcSession::FirstDiagnostic(SQL_HANDLE_DBC, session.Dbc).substr(0, 5), "08S01");
    }
  }
}

// A proxy spoils a small tunnel answer that came with its length: it closes
// the connection in the middle of the answer's headers, or it sends more bytes
// than the length says (inside the body, so that the length ends before the
// server's answer does; or after the whole body). The statement fails at once
// with 08S01 naming what happened (not the status line's "OK", not a wait for
// bytes that never come), and the session is given up, in both commit modes.
TEST_F(TransportFailures, SpoiledTunnelAnswerEndsTheSession) {
  const std::string overrun = "more bytes came than the answer's announced length";
  TTunnelFault headCut{0, {}, 1};
  headCut.AnswerHeadBytes = 24;  // into the line after the status line
  TTunnelFault overrunInside;
  overrunInside.OverrunAnswer = 1;
  overrunInside.OverrunAt = 5;  // past "OK:" and into the server's packet header
  TTunnelFault overrunAfter;
  overrunAfter.OverrunAnswer = 1;
  overrunAfter.OverrunAt = 1 << 20;
  const struct {
    const char* name;
    TTunnelFault fault;
    std::string reason;
  } cases[] = {
      {"headers cut", headCut, "(the proxy closed the connection in the middle of the answer's headers)"},
      {"bytes inside the body", overrunInside, overrun},
      {"bytes after the body", overrunAfter, overrun},
  };
  for (const auto& c : cases) {
    for (const bool manual : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (manual ? ", manual commit" : ", autocommit"));
      TOdbcSession session;
      ASSERT_NO_FATAL_FAILURE(ConnectThroughProxy(session, manual));
      // A read that waited for bytes that never come would end with the time-out.
      SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, Int(60), 0);
      EXPECT_EQ(session.Scalar("SELECT 1"), 1);
      FProxy.Arm(c.fault);
      const auto start = std::chrono::steady_clock::now();
      ExpectNoLaterStatementRuns(session, [&] { return ExecAndFetch(session, "SELECT 2"); }, c.reason);
      EXPECT_LT(std::chrono::steady_clock::now() - start, EndedEarly);
      if (manual) {
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_ERROR);
        EXPECT_EQ(TOdbcSession::FirstDiagnostic(SQL_HANDLE_DBC, session.Dbc).substr(0, 5), "08S01");
      }
    }
  }
}

// Over TCP bytes go missing out of the middle of a long result: the answer
// breaks the protocol, the fetch fails with 08S01, and the session is given
// up, in both commit modes, as it is for a connection the server closed.
TEST_F(TransportFailures, BytesLostOutOfAResultEndTheSession) {
  TFaultProxy proxy(Server->port());
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual commit" : "autocommit");
    // The server's bytes up to the result, from a clean run of the same steps
    // (its transaction ended, so that its connection closes: the proxy
    // serves one at a time).
    const auto lead = [&](TOdbcSession& session) {
      ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(proxy.Port()))) << session.Diagnostic();
      if (manual) SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0);
      SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, Int(10), 0);
      EXPECT_EQ(session.Scalar("SELECT 1"), 1);
      if (manual) {
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK), SQL_SUCCESS);
      }
    };
    proxy.Arm({});
    long long leadEnd = 0;
    {
      TOdbcSession session;
      ASSERT_NO_FATAL_FAILURE(lead(session));
      leadEnd = proxy.ServerBytes();
    }
    // Seven bytes of the result's second packet are lost.
    TFault lost{leadEnd + 6000, -1};
    lost.Skip = 7;
    proxy.Arm(lost);
    TOdbcSession session;
    ASSERT_NO_FATAL_FAILURE(lead(session));
    ExpectNoLaterStatementRuns(session, [&] { return ExecAndFetch(session, NumbersQuery(2000)); });
    session.Disconnect();
  }
  proxy.Arm({});
}

// Over TCP the server falls silent in the middle of an answer: the query
// time-out's attention goes unanswered, the driver closes the connection
// (HYT00), and every later call says so with 08S01, a prepared statement
// whose handle lived on the server among them.
TEST_F(TransportFailures, CallsAfterAnUnansweredTimeOutSayWhyTheConnectionClosed) {
  TFaultProxy proxy(Server->port());
  SQLINTEGER values[2] = {1, 2};
  std::u16string update = u"UPDATE lost_time SET n = ? WHERE n = ?";
  SQLHSTMT prepared = SQL_NULL_HSTMT;
  // Connects, prepares and runs the UPDATE once on a statement of its own.
  const auto lead = [&](TOdbcSession& session) {
    if (!SQL_SUCCEEDED(session.Connect(proxy.Port()))) return false;
    SQLAllocHandle(SQL_HANDLE_STMT, session.Dbc, &prepared);
    SQLBindParameter(prepared, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &values[0], 0, nullptr);
    SQLBindParameter(prepared, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &values[1], 0, nullptr);
    if (SQLPrepareW(prepared, Sql(update), SQL_NTS) != SQL_SUCCESS) return false;
    const SQLRETURN rc = SQLExecute(prepared);
    return SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;  // no row to change
  };
  TOdbcSession direct;
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Connect(Server->port()))) << direct.Diagnostic();
  direct.Exec("DROP TABLE lost_time");
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE lost_time (n int)"))) << direct.Diagnostic();
  long long leadEnd = 0;
  {
    TOdbcSession session;
    ASSERT_TRUE(lead(session)) << TOdbcSession::FirstDiagnostic(SQL_HANDLE_STMT, prepared);
    leadEnd = proxy.ServerBytes();
  }
  // Silent a few bytes into the answer of the statement after the lead.
  TFault silent{leadEnd + 4, -1};
  silent.Stall = true;
  proxy.Arm(silent);
  TOdbcSession session;
  ASSERT_TRUE(lead(session)) << TOdbcSession::FirstDiagnostic(SQL_HANDLE_STMT, prepared);
  SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, Int(1), 0);
  EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
  EXPECT_EQ(session.State(), "HYT00") << session.Diagnostic();
  const std::string closed =
      "08S01 [Norvane][ODBC][Microsoft SQL Server]Error on data writing to the connection: Invalid socket (the connection was "
      "closed after the time-out's attention went unanswered)";
  std::u16string select = u"SELECT 2";
  const struct {
    const char* name;
    SQLHSTMT stmt;
    std::function<SQLRETURN()> call;
  } calls[] = {
      {"a statement", session.Stmt, [&] { return session.Exec("SELECT 2"); }},
      {"the prepared statement", prepared, [&] { return SQLExecute(prepared); }},
      // A new text first releases the prepared handle on the server.
      {"a new text for the prepared one", prepared, [&] { return SQLExecDirectW(prepared, Sql(select), SQL_NTS); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), SQL_ERROR);
    EXPECT_EQ(TOdbcSession::FirstDiagnostic(SQL_HANDLE_STMT, c.stmt), closed);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, prepared);
  EXPECT_TRUE(session.Dead());
  session.Disconnect();
  proxy.Arm({});
  direct.Exec("DROP TABLE lost_time");
}

}  // namespace
}  // namespace tarnell::test
