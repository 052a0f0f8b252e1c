// The server's stream broken at every byte: a proxy between the driver and
// the test server shuts the connection after each byte offset of a login, a
// query with a result and a procedure call, or changes each of their bytes
// (lengths of packets and tokens among them). Every case must end, with an
// error wherever the stream was cut; the handles must free and connect again.
// Leaks show in the sanitizer build's leak check at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TunnelServer.h"
#include "odbc/DriverLibrary.h"
#include "odbc/FaultProxy.h"
#include "odbc/LoginHoldProxy.h"
#include "odbc/OdbcSession.h"
#include "odbc/ServerSuite.h"
#include "unit/Eventually.h"

namespace tarnell::test {
namespace {

// The server bytes after each step of the scenario.
struct TStepEnds {
  long long Login = 0, Query = 0, Call = 0;
};

class FaultInjection : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    ServerSuite::SetUpTestSuite();
    Proxy = std::make_unique<TFaultProxy>(Server->port());
  }
  static void TearDownTestSuite() {
    Proxy.reset();
    ServerSuite::TearDownTestSuite();
  }

  // Connect, a query with rows read as text, a procedure call with an output
  // parameter; `ends` (when given) gets the server bytes after each step.
  // True when every step succeeded.
  static bool Scenario(TOdbcSession& session, TStepEnds* ends = nullptr) {
    if (!SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) return false;
    if (ends) ends->Login = Proxy->ServerBytes();
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
    if (!SQL_SUCCEEDED(session.Exec("SELECT 1 AS a, N'two' AS b, CAST(3.25 AS decimal(5,2)) AS c "
                                    "UNION ALL SELECT 4, NULL, NULL")))
      return false;
    SQLRETURN rc;
    while ((rc = SQLFetch(session.Stmt)) == SQL_SUCCESS)
      for (SQLUSMALLINT column = 1; column <= 3; ++column) {
        char text[32];
        SQLLEN length = 0;
        if (!SQL_SUCCEEDED(SQLGetData(session.Stmt, column, SQL_C_CHAR, text, sizeof text, &length))) return false;
      }
    if (rc != SQL_NO_DATA) return false;
    if (ends) ends->Query = Proxy->ServerBytes();
    SQLFreeStmt(session.Stmt, SQL_CLOSE);
    SQLINTEGER value = 21;
    SQLLEN valueLength = 0, textLength = SQL_NTS;
    char text[32] = "t";
    SQLBindParameter(session.Stmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0,
                     &valueLength);
    SQLBindParameter(session.Stmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_WVARCHAR, 20, 0, text, sizeof text,
                     &textLength);
    if (!SQL_SUCCEEDED(session.Exec("{call tds_in_out(?, ?)}"))) return false;
    while (SQLMoreResults(session.Stmt) == SQL_SUCCESS) {
    }
    if (ends) ends->Call = Proxy->ServerBytes();
    return value == 42;
  }

  // After a broken run: the handles free, and (with `reconnect`) the same
  // connection handle connects again.
  static void Finish(TOdbcSession& session, bool reconnect, const std::string& label) {
    EXPECT_EQ(session.Disconnect(), SQL_SUCCESS) << label;
    if (!reconnect) return;
    Proxy->Arm({});
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(Proxy->Port()))) << label << ": " << session.Diagnostic();
    EXPECT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << label << ": " << session.Diagnostic();
    EXPECT_EQ(session.Disconnect(), SQL_SUCCESS) << label;
  }

  static TStepEnds CleanRun() {
    Proxy->Arm({});
    TOdbcSession session;
    TStepEnds ends;
    EXPECT_TRUE(Scenario(session, &ends)) << session.Diagnostic();
    return ends;
  }

  static inline std::unique_ptr<TFaultProxy> Proxy;
};

// Whether this case also connects again: every case frees its handles, every
// sixteenth (and the last) shows the connection handle still connects.
bool Reconnects(long long index, long long count) { return index % 16 == 0 || index == count - 1; }

TEST_F(FaultInjection, ConnectionShutAfterEveryByte) {
  const TStepEnds ends = CleanRun();
  ASSERT_GT(ends.Login, 0);
  ASSERT_GT(ends.Query, ends.Login);
  ASSERT_GT(ends.Call, ends.Query);
  TOdbcSession session;
  for (long long cut = 0; cut < ends.Call; ++cut) {
    Proxy->Arm({cut, -1});
    EXPECT_FALSE(Scenario(session)) << "a stream cut after " << cut << " bytes passed for whole";
    Finish(session, Reconnects(cut, ends.Call), "cut after " + std::to_string(cut));
  }
}

TEST_F(FaultInjection, EveryByteChanged) {
  const TStepEnds ends = CleanRun();
  TOdbcSession session;
  for (long long at = 0; at < ends.Call; ++at) {
    // The connection shuts at the end of the changed byte's step: a length
    // made longer waits for nothing.
    const long long stepEnd = at < ends.Login ? ends.Login : at < ends.Query ? ends.Query : ends.Call;
    Proxy->Arm({stepEnd, at});
    Scenario(session);
    Finish(session, Reconnects(at, ends.Call), "byte " + std::to_string(at) + " changed");
  }
}

// A server that stops in the middle of an answer while the driver connects
// (the login's, or the set-up batch's right after it) and neither sends on
// nor closes: the login time-out bounds the whole connect. The connect fails
// with HYT00 once it has passed, and the driver closes the connection.
TEST_F(FaultInjection, ConnectStalledByTheServerTimesOut) {
  Proxy->Arm({});
  long long loginEnd = 0;
  {
    TOdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(Proxy->Port()))) << session.Diagnostic();
    loginEnd = Proxy->ServerBytes();
  }
  for (const long long stallAt : {loginEnd / 2, loginEnd - 20, loginEnd - 1}) {
    const std::string label = "stalled after " + std::to_string(stallAt) + " of " + std::to_string(loginEnd);
    TFault fault{stallAt, -1};
    fault.Stall = true;
    Proxy->Arm(fault);
    TOdbcSession session;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session.Connect(Proxy->Port(), "Connect Timeout=1"), SQL_ERROR) << label;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(session.State(), "HYT00") << label << ": " << session.Diagnostic();
    // A bound far above the time-out, so a loaded machine passes: the fault is a wait without end.
    EXPECT_LT(took, std::chrono::seconds(20)) << label;
    EXPECT_TRUE(Eventually([&] { return Proxy->ClientClosed(); })) << label << ": the connection was left open";
  }
  Proxy->Arm({});
}

// Login answers that come as the login time-out runs out, on several threads
// at once. A proxy holds each answer back to a planned moment and sends
// filler ahead of it that the driver decodes only once the answer's last byte
// has come, so the time-out passes while a connect that read its whole answer
// still has work to do. The plan spreads the answers from well before the
// time-out to past it, most of them so that the time-out falls inside that
// work; the time-out follows the decoding time measured first (whole seconds,
// four decoding times at least), so the plan fits a slow machine as it fits a
// fast one. Every connect either succeeds and its first statement runs, or
// fails HYT00 naming the time-out: never a success on a transport the time-out
// closed. Each thread's plan begins with an answer sent at once (a whole
// time-out for a decoding time that took a quarter of it at most: that connect
// succeeds) and ends with one sent past the time-out (nothing to read before
// it passes: that connect times out), so the plan reaches both sides of the
// time-out on any machine; where the answers between fell is only told.
TEST_F(FaultInjection, LoginAnswerAsTheTimeOutPasses) {
  using Clock = TLoginHoldProxy::Clock;
  TLoginHoldProxy proxy(Server->port(), size_t{4} << 20);
  // How long a connect takes from its answer's release to its first
  // statement, the filler read long before (the answer goes 0.7 s after the
  // accept): the while the time-out is aimed at.
  proxy.Plan({std::chrono::milliseconds(700)});
  {
    TOdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(proxy.Port(), "Connect Timeout=300"))) << session.Diagnostic();
    EXPECT_EQ(session.Scalar("SELECT 1"), 1);
  }
  const Clock::duration decode = proxy.AnswerToNextRequest();
  // The earliest answer of the plan goes three decoding times before the
  // time-out: a decoding time after the accept at least.
  const int seconds = static_cast<int>(
      std::max<Clock::rep>(1, std::chrono::ceil<std::chrono::seconds>(4 * decode).count()));
  const std::string timeout = "Connect Timeout=" + std::to_string(seconds);

  constexpr int kThreads = 4;
  // Where each answer goes after the one sent at once, in decoding times before the time-out.
  const double before[] = {3, 1.5, 0.9, 0.75, 0.6, 0.45, 0.3, 0.15, -0.5};
  constexpr size_t kConnects = 1 + std::size(before);
  std::vector<Clock::duration> plan;
  for (int thread = 0; thread < kThreads; ++thread) {
    plan.push_back(Clock::duration::zero());
    for (const double share : before)
      plan.push_back(std::chrono::seconds(seconds) - std::chrono::duration_cast<Clock::duration>(share * decode));
  }
  proxy.Plan(plan);
  std::atomic<int> succeeded{0}, timedOut{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread)
    threads.emplace_back([&] {
      for (size_t i = 0; i < kConnects; ++i) {
        TOdbcSession session;
        if (SQL_SUCCEEDED(session.Connect(proxy.Port(), timeout))) {
          ++succeeded;
          EXPECT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << "told connected: " << session.Diagnostic();
          continue;
        }
        ++timedOut;
        const std::string failure = session.Diagnostic();
        EXPECT_EQ(failure.substr(0, 5), "HYT00") << failure;
        EXPECT_NE(failure.find("Login timeout expired (" + std::to_string(seconds) + " s) at 127.0.0.1:" +
                               std::to_string(proxy.Port())),
                  std::string::npos)
            << failure;
      }
    });
  for (std::thread& thread : threads) thread.join();
  std::printf("decoding %lld ms, login time-out %d s: %d connects succeeded, %d timed out\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(decode).count()), seconds,
              succeeded.load(), timedOut.load());
  EXPECT_GT(succeeded, 0) << "no answer of the plan came in time";
  EXPECT_GT(timedOut, 0) << "no answer of the plan came too late";
}

// A server whose pre-login answer comes only after the login time-out, to
// several connects at once, over TCP and through the HTTP tunnel: each fails
// HYT00 naming the time-out and the pre-login handshake. The transport's own
// read time-out is as long as the login's, and a socket may end its wait a
// few milliseconds before the deadline's watchdog fires: that read's failure
// is the time-out all the same. The answer is held from the accept, which
// comes after the connect began, for longer than the time-out; the time-out
// leaves a loaded machine room for the tunnel's own start (a dozen at once)
// before the pre-login.
TEST_F(FaultInjection, PreLoginAnswerPastTheTimeOut) {
  TLoginHoldProxy proxy(Server->port());
  tunnel::TunnelConfig config;
  config.targetPort = proxy.Port();
  tunnel::TunnelServer script(config);
  script.start();
  constexpr int kConnects = 12;
  constexpr int kTimeout = 5;
  proxy.Plan(std::vector<TLoginHoldProxy::Clock::duration>(
      2 * kConnects, std::chrono::seconds(kTimeout) + std::chrono::milliseconds(500)));
  const std::string expected = "Login timeout expired (" + std::to_string(kTimeout) + " s) at 127.0.0.1:" +
                               std::to_string(proxy.Port()) + " during the pre-login handshake";
  for (const std::string& way : {std::string(), ";Use Http=yes;Http Url=" + script.url()}) {
    const char* label = way.empty() ? "TCP" : "HTTP tunnel";
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnects; ++i)
      threads.emplace_back([&] {
        TOdbcSession session;
        EXPECT_EQ(session.Connect(proxy.Port(), "Connect Timeout=" + std::to_string(kTimeout) + way), SQL_ERROR)
            << label;
        const std::string failure = session.Diagnostic();
        EXPECT_EQ(failure.substr(0, 5), "HYT00") << label << ": " << failure;
        EXPECT_NE(failure.find(expected), std::string::npos) << label << ": " << failure;
      });
    for (std::thread& thread : threads) thread.join();
  }
  script.stop();
}

// A fetch loop over a long result, the server's answer stopping in the
// middle of a packet: silent with the connection left open (the read times
// out: the query time-out's grace bounds the transport's reads), or shut.
// The fetch fails with 08S01 and the session is given up. Nothing of the
// packet read before the failure is decoded afterwards: the next fetch (and
// SQLMoreResults) fails again rather than finding an end of the rows or of
// the results, and every later call, a
// catalog call answered without the server among them, fails with 08S01
// naming the first failure (a statement on the open cursor too, before the
// cursor's state), with nothing sent. The cursor closes without the server:
// SQLCloseCursor and SQLFreeStmt(SQL_CLOSE) succeed. Calls that only read the
// handles' state go on.
TEST_F(FaultInjection, CallsAfterAFailedFetchTellTheFirstFailure) {
  const TDriverLibrary driver(TARNELL_DRIVER_PATH);
  Proxy->Arm({});
  long long loginEnd = 0;
  {
    TOdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(Proxy->Port()))) << session.Diagnostic();
    loginEnd = Proxy->ServerBytes();
  }
  struct TCase {
    const char* name;
    bool stall;
    bool manual;
  };
  const TCase cases[] = {
      {"silent", true, false},
      {"silent, manual commit", true, true},
      {"shut", false, false},
  };
  // The message of a diagnostic, without its state and the vendor's prefixes.
  const auto message = [](const std::string& diagnostic) { return diagnostic.substr(diagnostic.rfind(']') + 1); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Some way into the rows, where a packet is half read.
    TFault fault{loginEnd + 3 * 4096 + 3, -1};
    fault.Stall = c.stall;
    Proxy->Arm(fault);
    TOdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) << session.Diagnostic();
    SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(c.manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, Int(1), 0);
    ASSERT_TRUE(SQL_SUCCEEDED(session.Exec(NumbersQuery(20000)))) << session.Diagnostic();
    long fetched = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(session.Stmt)) == SQL_SUCCESS) ++fetched;
    EXPECT_EQ(rc, SQL_ERROR);
    const std::string failure = session.Diagnostic();
    ASSERT_EQ(failure.substr(0, 5), "08S01") << failure;
    EXPECT_GT(fetched, 0);
    // A request refused names the write it would make; a call that sends
    // nothing only that the connection was closed, and why.
    const std::string reason = "the connection was closed after an earlier failure: " + message(failure);
    const std::string refused = "(" + reason + ")";
    const std::string closed = "08S01 [Norvane][ODBC][Microsoft SQL Server]T" + reason.substr(1);
    const auto expectClosed = [&](SQLRETURN called, SQLHSTMT stmt, bool request = false) {
      EXPECT_EQ(called, SQL_ERROR);
      const std::string diagnostic = TOdbcSession::FirstDiagnostic(SQL_HANDLE_STMT, stmt);
      if (request) {
        EXPECT_EQ(diagnostic.substr(0, 5), "08S01") << diagnostic;
        EXPECT_NE(diagnostic.find(refused), std::string::npos) << diagnostic;
      } else {
        EXPECT_EQ(diagnostic, closed);
      }
    };
    const size_t requests = RequestLog().size();
    {
      SCOPED_TRACE("the next fetch");
      expectClosed(SQLFetch(session.Stmt), session.Stmt);
    }
    {
      SCOPED_TRACE("the next result");
      expectClosed(SQLMoreResults(session.Stmt), session.Stmt);
    }
    {
      // Straight into the driver, past the Driver Manager's own 24000: the
      // loss comes before the cursor's state.
      SCOPED_TRACE("a statement on the open cursor");
      SQLHSTMT driverStmt = session.Stmt;  // in: the Driver Manager's handle; out: the driver's
      ASSERT_EQ(SQLGetInfo(session.Dbc, SQL_DRIVER_HSTMT, &driverStmt, sizeof driverStmt, nullptr), SQL_SUCCESS);
      std::u16string select = u"SELECT 2";
      EXPECT_EQ(driver.Get<decltype(&::SQLExecDirectW)>("SQLExecDirectW")(driverStmt, Sql(select), SQL_NTS),
                SQL_ERROR);
      const auto records =
          ReadDiagnostics(driver.Get<decltype(&::SQLGetDiagRecW)>("SQLGetDiagRecW"), SQL_HANDLE_STMT, driverStmt);
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records[0].State + " " + records[0].Message, closed);
    }
    {
      // The cursor closes without the server, and the statement runs into the loss.
      SCOPED_TRACE("the cursor closed");
      EXPECT_EQ(SQLCloseCursor(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
      EXPECT_EQ(SQLFreeStmt(session.Stmt, SQL_CLOSE), SQL_SUCCESS) << session.Diagnostic();
      std::u16string select = u"SELECT 3";
      expectClosed(SQLExecDirectW(session.Stmt, Sql(select), SQL_NTS), session.Stmt, true);
    }
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, session.Dbc, &other), SQL_SUCCESS);
    {
      // The form DBI's ping uses: an empty text that the driver answers itself.
      SCOPED_TRACE("a catalog call");
      std::u16string table = u"NOXXTABLE", empty;
      expectClosed(SQLTablesW(other, Sql(empty), 0, Sql(empty), 0, Sql(table), SQL_NTS, Sql(empty), 0), other);
    }
    {
      SCOPED_TRACE("a statement");
      SQLFreeStmt(other, SQL_CLOSE);
      std::u16string select = u"SELECT 2";
      expectClosed(SQLExecDirectW(other, Sql(select), SQL_NTS), other, true);
    }
    EXPECT_EQ(RequestLog().size(), requests);
    SQLCHAR dbms[64] = {};
    EXPECT_EQ(SQLGetInfo(session.Dbc, SQL_DBMS_NAME, dbms, sizeof dbms, nullptr), SQL_SUCCESS);
    EXPECT_TRUE(session.Dead());
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, other), SQL_SUCCESS);
    Finish(session, false, c.name);
  }
  Proxy->Arm({});
}

// Manual commit: two inserts and SQLEndTran(SQL_COMMIT), the link dropped
// after every byte the server sends from the login on (the begin, both
// inserts, the commit). The answer must be what the server holds: success
// with both rows, 08S01 (the commit never reached the server) with none,
// 08007 (the commit went, its outcome unknown) with both or none; never one
// row, and never a success after an insert failed.
TEST_F(FaultInjection, CommitAnswersWhatTheServerHolds) {
  TOdbcSession direct;
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Connect(Server->port()))) << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE fault_commit (n int)"))) << direct.Diagnostic();
  struct TRun {
    bool Inserted = false;
    SQLRETURN Commit = SQL_ERROR;
    std::string State;
  };
  auto transaction = [](TOdbcSession& session, long long* loginEnd) {
    TRun run;
    if (!SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) return run;
    if (loginEnd) *loginEnd = Proxy->ServerBytes();
    SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    run.Inserted = SQL_SUCCEEDED(session.Exec("INSERT INTO fault_commit VALUES (1)")) &&
                   SQL_SUCCEEDED(session.Exec("INSERT INTO fault_commit VALUES (2)"));
    run.Commit = SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT);
    run.State = TOdbcSession::FirstDiagnostic(SQL_HANDLE_DBC, session.Dbc).substr(0, 5);
    return run;
  };
  auto committedRows = [&direct] {
    std::string rows;
    if (!SQL_SUCCEEDED(direct.Exec("SELECT COUNT(*) FROM fault_commit"))) return direct.Diagnostic();
    SQLINTEGER count = -1;
    if (SQLFetch(direct.Stmt) == SQL_SUCCESS) SQLGetData(direct.Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
    direct.Exec("DELETE FROM fault_commit");
    return std::to_string(count);
  };

  Proxy->Arm({});
  long long loginEnd = 0;
  {
    TOdbcSession session;
    const TRun clean = transaction(session, &loginEnd);
    ASSERT_TRUE(clean.Inserted && clean.Commit == SQL_SUCCESS) << session.Diagnostic();
  }
  const long long end = Proxy->ServerBytes();
  ASSERT_EQ(committedRows(), "2");
  for (long long cut = loginEnd; cut < end; ++cut) {
    Proxy->Arm({cut, -1});
    TRun run;
    {
      TOdbcSession session;
      run = transaction(session, nullptr);
    }
    const std::string rows = committedRows();
    const std::string label = "cut after " + std::to_string(cut) + " of " + std::to_string(end) + " bytes: commit " +
                              std::to_string(run.Commit) + " " + run.State + ", rows " + rows;
    if (run.Commit == SQL_SUCCESS) {
      EXPECT_TRUE(run.Inserted) << label;
      EXPECT_EQ(rows, "2") << label;
    } else if (run.State == "08007") {
      EXPECT_TRUE(rows == "2" || rows == "0") << label;
    } else {
      EXPECT_EQ(run.State, "08S01") << label;
      EXPECT_EQ(rows, "0") << label;
    }
  }
}

// The requests a statement's call sends besides its own, and the statement's
// own: the session's deferred set-up and, in manual-commit mode, the begin of
// its transaction before the first statement; a parameter array's savepoint
// inside an open transaction, the set-up in front of the array's own begin,
// its commit and, when a row fails, its rollback; SQLPrepare's prepare and
// SQLDescribeParam's description of the markers. A server that stops in the
// middle of one of their answers is handled as one stopping in the statement's
// own request. Silent, the connection open: the query time-out's attention,
// unanswered, closes the connection after its grace (HYT00); a cancel from
// another thread sends the attention and, unanswered, closes the connection
// after its 30 s (08S01); the connection reads as dead. Held until the
// attention comes (the server answers it): the call ends as timed out (HYT00)
// or cancelled (HY008), at once, and the session goes on; a rollback of an
// array's own transaction that the attention stopped gives the session up
// (the server still holds the transaction). Cut: 08S01. In autocommit mode
// the set-up runs alone before a statement with a parameter (it cannot ride
// with an RPC). A commit whose answer never ends is in doubt (08007) and the
// session is lost with it: the next statement fails with 08S01.
TEST_F(FaultInjection, SetUpAndBeginOfTheFirstStatementStalledOrCut) {
  TOdbcSession direct;
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Connect(Server->port()))) << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE fault_array (n int)"))) << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE fault_array_key (n int PRIMARY KEY)"))) << direct.Diagnostic();
  const auto setManual = [](TOdbcSession& session, bool manual) {
    SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON), 0);
  };
  // The server bytes where the set-up's answer and the begin's answer end,
  // from a clean run: a transaction of two statements (the second answer as
  // long as the first's own), committed, and the first statement of the next
  // (the begin's answer and the statement's, without a set-up).
  Proxy->Arm({});
  long long loginEnd = 0, firstEnd = 0, secondEnd = 0, commitEnd = 0, thirdEnd = 0;
  {
    TOdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(Proxy->Port()))) << session.Diagnostic();
    loginEnd = Proxy->ServerBytes();
    setManual(session, true);
    ASSERT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << session.Diagnostic();
    firstEnd = Proxy->ServerBytes();
    ASSERT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << session.Diagnostic();
    secondEnd = Proxy->ServerBytes();
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_SUCCESS);
    commitEnd = Proxy->ServerBytes();
    ASSERT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << session.Diagnostic();
    thirdEnd = Proxy->ServerBytes();
    SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK);
  }
  const long long statement = secondEnd - firstEnd, beginEnd = firstEnd - statement;
  const long long setUpEnd = beginEnd - (thirdEnd - commitEnd - statement);
  ASSERT_GT(setUpEnd, loginEnd);
  ASSERT_GT(beginEnd, setUpEnd);
  const long long inSetUp = loginEnd + (setUpEnd - loginEnd) / 2, inBegin = setUpEnd + (beginEnd - setUpEnd) / 2;

  // The call the fault meets, after a lead that runs whole: the statement
  // ("SELECT 1", in autocommit mode "SELECT ?"), a parameter array of two
  // sets (inserting 1 and 2; into a key column 1 twice, whose second set
  // fails), SQLExecute of an UPDATE with two markers (its prepare goes to
  // the server with its first execution), SQLDescribeParam of the UPDATE's
  // first marker, SQLEndTran's commit.
  enum class TCall { Statement, Array, FailingArray, Execute, Describe, Commit };
  // Where the fault is: at a given byte, or in the first or last answer of the
  // call (a byte into it, or its last byte withheld), from a clean run of the case.
  enum class TWhere { Given, FirstAnswer, LastAnswer };
  enum class TEnd { TimeOut, Cancel, Cut, HeldTimeOut, HeldCancel };
  struct TCase {
    const char* name;
    TCall call;
    bool leadSelect;  // "SELECT 1" runs first
    TWhere where;
    long long at;
    TEnd end;
    bool manual;
    const char* state;      // of the call's first record
    const char* following;  // a state of a record after it, or none
  };
  const TCase cases[] = {
      {"set-up silent, time-out", TCall::Statement, false, TWhere::Given, inSetUp, TEnd::TimeOut, true, "HYT00",
       nullptr},
      {"begin silent, time-out", TCall::Statement, false, TWhere::Given, inBegin, TEnd::TimeOut, true, "HYT00",
       nullptr},
      {"set-up silent, cancel", TCall::Statement, false, TWhere::Given, inSetUp, TEnd::Cancel, true, "08S01", nullptr},
      {"begin silent, cancel", TCall::Statement, false, TWhere::Given, inBegin, TEnd::Cancel, true, "08S01", nullptr},
      {"set-up cut", TCall::Statement, false, TWhere::Given, inSetUp, TEnd::Cut, true, "08S01", nullptr},
      {"begin cut", TCall::Statement, false, TWhere::Given, inBegin, TEnd::Cut, true, "08S01", nullptr},
      {"set-up silent, time-out, autocommit", TCall::Statement, false, TWhere::Given, inSetUp, TEnd::TimeOut, false,
       "HYT00", nullptr},
      {"set-up cut, autocommit", TCall::Statement, false, TWhere::Given, inSetUp, TEnd::Cut, false, "08S01", nullptr},
      {"set-up held, cancel", TCall::Statement, false, TWhere::Given, inSetUp, TEnd::HeldCancel, true, "HY008",
       nullptr},
      {"array's savepoint silent, time-out", TCall::Array, true, TWhere::FirstAnswer, 0, TEnd::TimeOut, true, "HYT00",
       nullptr},
      {"array's savepoint held, cancel", TCall::Array, true, TWhere::FirstAnswer, 0, TEnd::HeldCancel, true, "HY008",
       nullptr},
      {"set-up before an array's begin held, time-out, autocommit", TCall::Array, false, TWhere::FirstAnswer, 0,
       TEnd::HeldTimeOut, false, "HYT00", nullptr},
      {"set-up before an array's begin held, cancel, autocommit", TCall::Array, false, TWhere::FirstAnswer, 0,
       TEnd::HeldCancel, false, "HY008", nullptr},
      {"array's rollback held, time-out, autocommit", TCall::FailingArray, true, TWhere::LastAnswer, 0,
       TEnd::HeldTimeOut, false, "23000", "HYT00"},
      {"array's rollback held, cancel, autocommit", TCall::FailingArray, true, TWhere::LastAnswer, 0, TEnd::HeldCancel,
       false, "23000", "HY008"},
      {"prepare held, time-out", TCall::Execute, true, TWhere::FirstAnswer, 0, TEnd::HeldTimeOut, false, "HYT00",
       nullptr},
      {"prepare held, cancel", TCall::Execute, true, TWhere::FirstAnswer, 0, TEnd::HeldCancel, false, "HY008", nullptr},
      {"description silent, time-out", TCall::Describe, true, TWhere::FirstAnswer, 0, TEnd::TimeOut, false, "HYT00",
       nullptr},
      {"description held, cancel", TCall::Describe, true, TWhere::FirstAnswer, 0, TEnd::HeldCancel, false, "HY008",
       nullptr},
      {"commit silent", TCall::Commit, true, TWhere::LastAnswer, 0, TEnd::TimeOut, true, "08007", nullptr},
  };
  SQLINTEGER values[2] = {1, 2};
  std::u16string insert = u"INSERT INTO fault_array VALUES (?)", insertKey = u"INSERT INTO fault_array_key VALUES (?)",
                 update = u"UPDATE fault_array SET n = ? WHERE n = ?";
  const auto lead = [&](TOdbcSession& session, const TCase& c) {
    if (c.leadSelect && !SQL_SUCCEEDED(session.Exec("SELECT 1"))) return false;
    SQLFreeStmt(session.Stmt, SQL_CLOSE);
    if (c.call != TCall::Describe && c.call != TCall::Execute) return true;
    SQLBindParameter(session.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &values[0], 0, nullptr);
    SQLBindParameter(session.Stmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &values[1], 0, nullptr);
    return SQLPrepareW(session.Stmt, Sql(update), SQL_NTS) == SQL_SUCCESS;
  };
  const auto run = [&](TOdbcSession& session, const TCase& c) -> SQLRETURN {
    SQLINTEGER value = 7;
    SQLLEN valueLength = 0;
    switch (c.call) {
      case TCall::Statement:
        if (c.manual) return session.Exec("SELECT 1");
        SQLBindParameter(session.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &valueLength);
        return session.Exec("SELECT ?");
      case TCall::Array:
      case TCall::FailingArray:
        values[1] = c.call == TCall::Array ? 2 : 1;
        SQLFreeStmt(session.Stmt, SQL_CLOSE);
        SQLSetStmtAttr(session.Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
        SQLBindParameter(session.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr);
        return SQLExecDirectW(session.Stmt, Sql(c.call == TCall::Array ? insert : insertKey), SQL_NTS);
      case TCall::Execute:
        return SQLExecute(session.Stmt);
      case TCall::Describe: {
        SQLSMALLINT type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        return SQLDescribeParam(session.Stmt, 1, &type, &size, &digits, &nullable);
      }
      case TCall::Commit:
        return SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT);
    }
    return SQL_ERROR;
  };
  const auto connect = [&](TOdbcSession& session, const TCase& c) {
    if (!SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) return false;
    setManual(session, c.manual);
    if (c.end == TEnd::TimeOut || c.end == TEnd::HeldTimeOut)
      SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    return true;
  };
  // The states of the records of the call's handle.
  const auto states = [](const TOdbcSession& session, const TCase& c) {
    const SQLSMALLINT type = c.call == TCall::Commit ? SQL_HANDLE_DBC : SQL_HANDLE_STMT;
    const SQLHANDLE handle = c.call == TCall::Commit ? SQLHANDLE(session.Dbc) : SQLHANDLE(session.Stmt);
    std::vector<std::string> found;
    for (const TDiagRecord& record : ReadDiagnostics(&SQLGetDiagRecW, type, handle)) found.push_back(record.State);
    return found;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    long long at = c.at;
    if (c.where != TWhere::Given) {
      Proxy->Arm({});
      TOdbcSession session;
      ASSERT_TRUE(connect(session, c) && lead(session, c)) << session.Diagnostic();
      const long long before = Proxy->ServerBytes();
      const SQLRETURN rc = run(session, c);
      ASSERT_TRUE(c.call == TCall::FailingArray ? rc == SQL_ERROR : SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
          << session.Diagnostic();
      const long long after = Proxy->ServerBytes();
      ASSERT_GT(after, before) << "the call sends nothing";
      at = c.where == TWhere::FirstAnswer ? before + 4 : after - 1;
      SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK);
    }
    TFault fault{at, -1};
    fault.Stall = c.end == TEnd::TimeOut || c.end == TEnd::Cancel;
    const bool held = c.end == TEnd::HeldTimeOut || c.end == TEnd::HeldCancel;
    fault.Hold = held;
    Proxy->Arm(fault);
    TOdbcSession session;
    ASSERT_TRUE(connect(session, c) && lead(session, c)) << session.Diagnostic();
    const auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return run(session, c); });
    if (c.end == TEnd::Cancel || c.end == TEnd::HeldCancel) {
      // The cancel comes once the call waits at the fault: its answer has reached the cut.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (Proxy->ServerBytes() < at && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_GE(Proxy->ServerBytes(), at) << "the call never reached the fault";
      EXPECT_EQ(SQLCancel(session.Stmt), SQL_SUCCESS);
    }
    // Far above the 30 s of an unanswered cancel, so a loaded machine passes:
    // the fault is a wait without end.
    if (call.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "the call still waits after 90 s";
      Proxy->EndConnection();
    }
    const SQLRETURN rc = call.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, SQL_ERROR);
    const std::vector<std::string> found = states(session, c);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], c.state) << session.Diagnostic();
    if (c.following) {
      EXPECT_NE(std::find(found.begin() + 1, found.end(), c.following), found.end()) << session.Diagnostic();
    }
    if (c.end == TEnd::TimeOut) {
      EXPECT_LT(took, std::chrono::seconds(30));
    }
    if (held) {
      EXPECT_LT(took, std::chrono::seconds(20));
    }
    // The server answered the attention: the session goes on, unless the
    // attention stopped an array's rollback (the server still holds its
    // transaction, so the session is given up).
    if (held && c.call != TCall::FailingArray) {
      EXPECT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << session.Diagnostic();
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK), SQL_SUCCESS);
    } else if (c.call == TCall::Commit) {
      // In doubt, the session is given up as after any link failure.
      EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
      EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
    } else {
      EXPECT_TRUE(session.Dead());
    }
    Finish(session, false, c.name);
  }
  Proxy->Arm({});
  // No row of a failed or stopped array stayed.
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("SELECT COUNT(*) FROM fault_array_key"))) << direct.Diagnostic();
  SQLINTEGER count = -1;
  ASSERT_EQ(SQLFetch(direct.Stmt), SQL_SUCCESS);
  SQLGetData(direct.Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
  EXPECT_EQ(count, 0);
}

// A fetch loop over an open result far larger than the socket buffers, the
// server's answer stopping some way into the rows: held until the client
// sends again (a server that answers the attention) or silent (no byte more,
// the connection left open). SQLCancel from another thread reaches the fetch
// that waits for the rows: the attention goes. Answered, the fetch fails with
// HY008 at once, the rest of the result is given up and the cursor closed (a
// further fetch finds none, rather than an end of the rows; SQLCloseCursor,
// which the Driver Manager still wants, succeeds), and the statement runs
// again on the same session, in both commit modes. Left
// unanswered (the proxy keeps the connection open, so only the driver's
// deadline can end the fetch), the session is given up 30 s after the
// attention: 08S01 naming the unacknowledged attention, the driver closes the
// connection, and it reads as dead; the cursor then closes without the server
// (CloseOnLostLink: SQLCloseCursor and SQLFreeStmt(SQL_CLOSE) succeed).
TEST_F(FaultInjection, FetchWaitingForTheServerCancelled) {
  const long rows = 360000;
  const TDriverLibrary driver(TARNELL_DRIVER_PATH);
  const auto driverCancel = driver.Get<decltype(&::SQLCancel)>("SQLCancel");
  Proxy->Arm({});
  long long loginEnd = 0;
  {
    TOdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(Proxy->Port()))) << session.Diagnostic();
    loginEnd = Proxy->ServerBytes();
  }
  // Some hundreds of rows into the result (the set-up's answers come first).
  const long long at = loginEnd + 16384;
  struct TCase {
    const char* name;
    bool held;
    bool manual;
    const char* state;
  };
  const TCase cases[] = {
      {"held, cancel", true, false, "HY008"},
      {"held, cancel, manual commit", true, true, "HY008"},
      {"silent, cancel", false, false, "08S01"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TFault fault{at, -1};
    fault.Hold = c.held;
    fault.Stall = !c.held;
    Proxy->Arm(fault);
    TOdbcSession session;
    ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) << session.Diagnostic();
    SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(c.manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON), 0);
    ASSERT_TRUE(SQL_SUCCEEDED(session.Exec(NumbersQuery(rows)))) << session.Diagnostic();
    SQLHSTMT driverStmt = session.Stmt;  // in: the Driver Manager's handle; out: the driver's
    ASSERT_EQ(SQLGetInfo(session.Dbc, SQL_DRIVER_HSTMT, &driverStmt, sizeof driverStmt, nullptr), SQL_SUCCESS);
    std::atomic<long> fetched{0};
    auto fetch = std::async(std::launch::async, [&] {
      SQLRETURN rc;
      while ((rc = SQLFetch(session.Stmt)) == SQL_SUCCESS) ++fetched;
      return rc;
    });
    // The link falls silent once the proxy has passed its bytes; the loop
    // then soon waits for rows that do not come.
    while (Proxy->ServerBytes() < at && fetch.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    const auto start = std::chrono::steady_clock::now();
    // The cancel goes once the loop waits for rows (no row came over two
    // looks), and again until the loop ends: one between two fetches would
    // close the cursor rather than stop a fetch. To the driver itself (the
    // Driver Manager's SQLCancel clears the statement's records without a
    // lock, racing the fetches' own). Far above the 30 s of an unanswered
    // cancel, so a loaded machine passes: the fault is a wait without end.
    long seen[2] = {-1, -2};
    while (fetch.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(90)) {
      seen[0] = std::exchange(seen[1], fetched.load());
      if (seen[0] == seen[1]) {
        EXPECT_EQ(driverCancel(driverStmt), SQL_SUCCESS);
      }
    }
    if (fetch.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "the fetch still waits after 90 s";
      Proxy->EndConnection();
    }
    const SQLRETURN rc = fetch.get();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(session.State(), c.state) << session.Diagnostic();
    EXPECT_GT(fetched.load(), 0);
    EXPECT_LT(fetched.load(), rows);
    if (c.held) {
      EXPECT_LT(took, std::chrono::seconds(20));
      EXPECT_EQ(SQLFetch(session.Stmt), SQL_ERROR);
      EXPECT_EQ(session.State(), "24000") << session.Diagnostic();
      EXPECT_EQ(SQLCloseCursor(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
      ExpectNumbers(session.Stmt, 3);
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK), SQL_SUCCESS);
    } else {
      EXPECT_NE(session.Diagnostic().find(
                    "Operation cancelled, and the server did not acknowledge the attention within 30 s"),
                std::string::npos)
          << session.Diagnostic();
      for (int i = 0; i < 500 && !Proxy->ClientClosed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(Proxy->ClientClosed()) << "the driver left the connection open";
      EXPECT_TRUE(session.Dead());
      // The cursor closes without the server, which the driver gave up.
      EXPECT_EQ(SQLCloseCursor(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
      EXPECT_EQ(SQLFreeStmt(session.Stmt, SQL_CLOSE), SQL_SUCCESS) << session.Diagnostic();
    }
    Finish(session, false, c.name);
  }
  Proxy->Arm({});
}

// ---- calls stopped part-way: what they tell ----

// How a call is stopped at a point of the server's answers, under the query
// time-out or SQLCancel: silent (the server's bytes from there on are
// dropped, the connection left open); held (they wait until the attention
// has gone, then come with its acknowledgement behind them); acknowledged
// (from the start of an answer, they are dropped until the attention has
// gone: the server stopped the request and acknowledges the attention);
// acknowledged and then silent (a cancel acknowledged so, and nothing the
// server sends after the client's next request gets through, the connection
// left open). Or cut: the connection shut there.
enum class TStop {
  SilentTimeOut,
  SilentCancel,
  HeldTimeOut,
  HeldCancel,
  AckedTimeOut,
  AckedCancel,
  AckedThenSilent,
  Cut
};

bool ByCancel(TStop stop) {
  return stop == TStop::SilentCancel || stop == TStop::HeldCancel || stop == TStop::AckedCancel ||
         stop == TStop::AckedThenSilent;
}
bool ByTimeOut(TStop stop) {
  return stop == TStop::SilentTimeOut || stop == TStop::HeldTimeOut || stop == TStop::AckedTimeOut;
}
bool Acked(TStop stop) { return stop == TStop::AckedTimeOut || stop == TStop::AckedCancel; }
// The server answers the attention: the session goes on.
bool Answered(TStop stop) { return Acked(stop) || stop == TStop::HeldTimeOut || stop == TStop::HeldCancel; }
// The server's bytes wait for the attention.
bool HeldForTheAttention(TStop stop) { return Answered(stop) || stop == TStop::AckedThenSilent; }

TFault FaultAt(TStop stop, long long at) {
  TFault fault{at, -1};
  fault.Stall = stop == TStop::SilentTimeOut || stop == TStop::SilentCancel;
  fault.Hold = HeldForTheAttention(stop);
  fault.Drop = Acked(stop) || stop == TStop::AckedThenSilent;
  fault.SilentAfterAck = stop == TStop::AckedThenSilent;
  return fault;
}

// Runs `call` on a thread of its own; a cancel goes from here once the
// server's bytes reached `at` and, where they are held, the proxy holds
// them (the call waits for the rest): through the Driver Manager, or by
// `cancel` when given. A call that
// still waits after 90 s (far above the 30 s an unanswered cancel takes)
// fails the test, and its connection is shut.
SQLRETURN RunStopped(TFaultProxy& proxy, TOdbcSession& session, TStop stop, long long at,
                     const std::function<SQLRETURN()>& call, const std::function<SQLRETURN()>& cancel = {}) {
  auto running = std::async(std::launch::async, call);
  if (ByCancel(stop)) {
    const auto reached = [&] { return proxy.ServerBytes() >= at && (!HeldForTheAttention(stop) || proxy.Holding()); };
    while (!reached() && running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    EXPECT_EQ(cancel ? cancel() : SQLCancel(session.Stmt), SQL_SUCCESS);
  }
  if (running.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waits after 90 s";
    proxy.EndConnection();
  }
  return running.get();
}

// The rows of `table`, counted on `direct`, which then empties it.
int CountAndEmpty(TOdbcSession& direct, const std::string& table) {
  SQLINTEGER count = -1;
  if (SQL_SUCCEEDED(direct.Exec("SELECT COUNT(*) FROM " + table)) && SQLFetch(direct.Stmt) == SQL_SUCCESS)
    SQLGetData(direct.Stmt, 1, SQL_C_SLONG, &count, 0, nullptr);
  direct.Exec("DELETE FROM " + table);
  return count;
}

// A parameter array of two sets inserting 1 and 2, stopped in one of its
// requests. In autocommit mode the array runs in a transaction of its own:
// a commit whose answer came before the attention's acknowledgement stored
// the rows, and the array says so; a commit written whose answer never came
// (the attention unanswered, the link closed; or the link cut) leaves the
// rows all stored or none: 08007, every set SQL_PARAM_DIAG_UNAVAILABLE, all
// processed. A stop before any set ran (the session's set-up, the begin, a
// savepoint; in manual-commit mode too) is told as a stop inside the array's
// own requests is: the first set in error, the rest unused, one processed.
// A begin whose answer came before the acknowledgement began the array's
// transaction on the server: it is rolled back, so what the session runs next
// in autocommit mode is committed. A cancel's deadline (30 s) also bounds
// what the stopped call sends after the acknowledgement: a rollback left
// unanswered gives the session up (08S01, naming the cancel), and the server
// ends the transaction with it. The rows are counted on another connection.
TEST_F(FaultInjection, ArrayStoppedTellsWhatTheServerHolds) {
  TOdbcSession direct;
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Connect(Server->port()))) << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE fault_outcome (n int)"))) << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE fault_outcome_after (n int)"))) << direct.Diagnostic();
  // What runs before the array: nothing (it is the connection's first
  // statement), "SELECT 1" (in manual-commit mode its transaction stays
  // open, and the array sets a savepoint in it), or "SELECT 1" committed
  // (the array begins the next transaction).
  enum class TLead { None, Select, Committed };
  constexpr SQLUSMALLINT kUnknown = SQL_PARAM_DIAG_UNAVAILABLE, kOk = SQL_PARAM_SUCCESS;
  struct TCase {
    const char* name;
    bool manual;
    TLead lead;
    bool lastAnswer;  // the fault at the call's last answer byte, else 4 bytes into its first answer (an
                      // acknowledged stop: at the start of the answer after the begin's)
    TStop stop;
    const char* state;  // of the call's first record; none: the call succeeds
    SQLUSMALLINT statuses[2];
    SQLULEN processed;
    int stored;
  };
  const TCase cases[] = {
      {"commit's answer held, time-out", false, TLead::Select, true, TStop::HeldTimeOut, nullptr, {kOk, kOk}, 2, 2},
      {"commit's answer held, cancel", false, TLead::Select, true, TStop::HeldCancel, nullptr, {kOk, kOk}, 2, 2},
      {"commit's answer silent, time-out", false, TLead::Select, true, TStop::SilentTimeOut, "08007",
       {kUnknown, kUnknown}, 2, 2},
      {"commit's answer silent, cancel", false, TLead::Select, true, TStop::SilentCancel, "08007", {kUnknown, kUnknown},
       2, 2},
      {"commit's answer cut", false, TLead::Select, true, TStop::Cut, "08007", {kUnknown, kUnknown}, 2, 2},
      {"begin held, time-out", false, TLead::Select, false, TStop::HeldTimeOut, "HYT00",
       {SQL_PARAM_ERROR, SQL_PARAM_UNUSED}, 1, 0},
      {"set-up held, time-out, manual commit", true, TLead::None, false, TStop::HeldTimeOut, "HYT00",
       {SQL_PARAM_ERROR, SQL_PARAM_UNUSED}, 1, 0},
      {"set-up held, cancel, manual commit", true, TLead::None, false, TStop::HeldCancel, "HY008",
       {SQL_PARAM_ERROR, SQL_PARAM_UNUSED}, 1, 0},
      {"set-up cut, manual commit", true, TLead::None, false, TStop::Cut, "08S01", {SQL_PARAM_ERROR, SQL_PARAM_UNUSED},
       1, 0},
      {"begin held, cancel, manual commit", true, TLead::Committed, false, TStop::HeldCancel, "HY008",
       {SQL_PARAM_ERROR, SQL_PARAM_UNUSED}, 1, 0},
      {"savepoint held, time-out, manual commit", true, TLead::Select, false, TStop::HeldTimeOut, "HYT00",
       {SQL_PARAM_ERROR, SQL_PARAM_UNUSED}, 1, 0},
      {"begin held, cancel", false, TLead::Select, false, TStop::HeldCancel, "HY008",
       {SQL_PARAM_ERROR, SQL_PARAM_UNUSED}, 1, 0},
      {"acknowledged after the begin, rollback silent", false, TLead::Select, false, TStop::AckedThenSilent, "08S01",
       {SQL_PARAM_ERROR, SQL_PARAM_ERROR}, 2, 0},
  };
  SQLINTEGER values[2] = {1, 2};
  SQLUSMALLINT statuses[2];
  SQLULEN processed = 0;
  std::u16string insert = u"INSERT INTO fault_outcome VALUES (?)";
  const auto prepare = [&](TOdbcSession& session, const TCase& c) {
    if (!SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) return false;
    SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(c.manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON), 0);
    if (ByTimeOut(c.stop)) SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    if (c.lead != TLead::None && !SQL_SUCCEEDED(session.Exec("SELECT 1"))) return false;
    if (c.lead == TLead::Committed && SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT) != SQL_SUCCESS) return false;
    SQLFreeStmt(session.Stmt, SQL_CLOSE);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0);
    SQLBindParameter(session.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr);
    // The application's bytes, so what the call writes shows.
    statuses[0] = statuses[1] = 0xEEEE;
    processed = 99;
    return true;
  };
  const auto run = [&](TOdbcSession& session) { return SQLExecDirectW(session.Stmt, Sql(insert), SQL_NTS); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    long long before = 0, after = 0, second = 0;
    {
      Proxy->Arm({});
      TOdbcSession session;
      ASSERT_TRUE(prepare(session, c)) << session.Diagnostic();
      before = Proxy->ServerBytes();
      ASSERT_EQ(run(session), SQL_SUCCESS) << session.Diagnostic();
      after = Proxy->ServerBytes();
      const std::vector<long long> starts = Proxy->AnswerStarts();
      const auto next = std::upper_bound(starts.begin(), starts.end(), before);
      ASSERT_NE(next, starts.end());
      second = *next;
      SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK);
    }
    CountAndEmpty(direct, "fault_outcome");
    const long long at = c.stop == TStop::AckedThenSilent ? second : c.lastAnswer ? after - 1 : before + 4;
    Proxy->Arm(FaultAt(c.stop, at));
    TOdbcSession session;
    ASSERT_TRUE(prepare(session, c)) << session.Diagnostic();
    const SQLRETURN rc = RunStopped(*Proxy, session, c.stop, at, [&] { return run(session); });
    if (c.state) {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(session.State(), c.state) << session.Diagnostic();
    } else {
      EXPECT_EQ(rc, SQL_SUCCESS) << session.Diagnostic();
    }
    if (c.stop == TStop::AckedThenSilent) {
      EXPECT_NE(session.Diagnostic().find("Operation cancelled, and the server did not answer within 30 s of the "
                                          "cancel"),
                std::string::npos)
          << session.Diagnostic();
    }
    EXPECT_EQ(statuses[0], c.statuses[0]);
    EXPECT_EQ(statuses[1], c.statuses[1]);
    EXPECT_EQ(processed, c.processed);
    // Answered, the session goes on (in autocommit mode outside any
    // transaction: what it runs next stays); given up, it reads as dead.
    if (Answered(c.stop)) {
      SQLSetStmtAttr(session.Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(1), 0);
      EXPECT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << session.Diagnostic();
      if (!c.manual) {
        EXPECT_TRUE(SQL_SUCCEEDED(session.Exec("INSERT INTO fault_outcome_after VALUES (1)"))) << session.Diagnostic();
      }
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK), SQL_SUCCESS);
    } else {
      EXPECT_TRUE(session.Dead());
    }
    session.Disconnect();
    EXPECT_EQ(CountAndEmpty(direct, "fault_outcome"), c.stored);
    EXPECT_EQ(CountAndEmpty(direct, "fault_outcome_after"), Answered(c.stop) && !c.manual ? 1 : 0);
  }
  Proxy->Arm({});
}

// A prepared SELECT of two columns described before it runs (SQLNumResultCols,
// SQLDescribeCol), its description stopped: the call fails with the stop's
// state and takes no columns for the statement's. Acknowledged, the session
// goes on and the execution gives the columns and the rows; a description
// that came whole before the acknowledgement is taken. A text the server
// refuses to describe is left to its execution, which tells why.
TEST_F(FaultInjection, DescriptionStoppedFailsTheCall) {
  TOdbcSession direct;
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Connect(Server->port()))) << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE fault_described (n int)"))) << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("INSERT INTO fault_described VALUES (1), (2)"))) << direct.Diagnostic();
  std::u16string select = u"SELECT n, n + 1 AS m FROM fault_described ORDER BY n";
  {
    std::u16string refused = u"SELECT no_such_column FROM fault_described";
    SQLSMALLINT columns = -1;
    ASSERT_EQ(SQLPrepareW(direct.Stmt, Sql(refused), SQL_NTS), SQL_SUCCESS) << direct.Diagnostic();
    EXPECT_EQ(SQLNumResultCols(direct.Stmt, &columns), SQL_SUCCESS) << direct.Diagnostic();
    EXPECT_EQ(columns, 0);
    EXPECT_EQ(SQLExecute(direct.Stmt), SQL_ERROR);
    EXPECT_EQ(direct.State(), "42S22") << direct.Diagnostic();
  }
  struct TCase {
    const char* name;
    bool manual;
    bool describeCol;   // SQLDescribeCol of column 1, else SQLNumResultCols
    TStop stop;
    const char* state;  // none: the description is taken
  };
  const TCase cases[] = {
      {"acknowledged, time-out", false, false, TStop::AckedTimeOut, "HYT00"},
      {"acknowledged, time-out, manual commit", true, false, TStop::AckedTimeOut, "HYT00"},
      {"acknowledged, cancel", false, false, TStop::AckedCancel, "HY008"},
      {"acknowledged, cancel, SQLDescribeCol, manual commit", true, true, TStop::AckedCancel, "HY008"},
      {"silent, time-out", false, false, TStop::SilentTimeOut, "HYT00"},
      {"cut, SQLDescribeCol", false, true, TStop::Cut, "08S01"},
      {"answer held, time-out", false, false, TStop::HeldTimeOut, nullptr},
  };
  SQLSMALLINT columns = -1;
  const auto prepare = [&](TOdbcSession& session, const TCase& c) {
    if (!SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) return false;
    SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(c.manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON), 0);
    if (ByTimeOut(c.stop)) SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    if (!SQL_SUCCEEDED(session.Exec("SELECT 1"))) return false;
    SQLFreeStmt(session.Stmt, SQL_CLOSE);
    columns = -1;
    return SQLPrepareW(session.Stmt, Sql(select), SQL_NTS) == SQL_SUCCESS;
  };
  const auto run = [&](TOdbcSession& session, const TCase& c) {
    if (!c.describeCol) return SQLNumResultCols(session.Stmt, &columns);
    SQLSMALLINT type = 0;
    return SQLDescribeColW(session.Stmt, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    long long before = 0;
    {
      Proxy->Arm({});
      TOdbcSession session;
      ASSERT_TRUE(prepare(session, c)) << session.Diagnostic();
      before = Proxy->ServerBytes();
      ASSERT_EQ(run(session, c), SQL_SUCCESS) << session.Diagnostic();
      ASSERT_GT(Proxy->ServerBytes(), before) << "the description asks nothing of the server";
      SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK);
    }
    const long long at = Acked(c.stop) ? before : before + 4;
    Proxy->Arm(FaultAt(c.stop, at));
    TOdbcSession session;
    ASSERT_TRUE(prepare(session, c)) << session.Diagnostic();
    const SQLRETURN rc = RunStopped(*Proxy, session, c.stop, at, [&] { return run(session, c); });
    if (!Answered(c.stop)) {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(session.State(), c.state) << session.Diagnostic();
      EXPECT_EQ(columns, -1);
      EXPECT_TRUE(session.Dead());
      continue;
    }
    if (c.state) {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(session.State(), c.state) << session.Diagnostic();
      EXPECT_EQ(columns, -1);
    } else {
      EXPECT_EQ(rc, SQL_SUCCESS) << session.Diagnostic();
      if (!c.describeCol) {
        EXPECT_EQ(columns, 2);
      }
    }
    ASSERT_EQ(SQLExecute(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
    ASSERT_EQ(SQLNumResultCols(session.Stmt, &columns), SQL_SUCCESS) << session.Diagnostic();
    EXPECT_EQ(columns, 2);
    std::string rows;
    SQLINTEGER n = 0, m = 0;
    while (SQLFetch(session.Stmt) == SQL_SUCCESS) {
      SQLGetData(session.Stmt, 1, SQL_C_SLONG, &n, 0, nullptr);
      SQLGetData(session.Stmt, 2, SQL_C_SLONG, &m, 0, nullptr);
      rows += std::to_string(n) + "," + std::to_string(m) + ";";
    }
    EXPECT_EQ(rows, "1,2;2,3;");
    SQLFreeStmt(session.Stmt, SQL_CLOSE);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK), SQL_SUCCESS);
  }
  Proxy->Arm({});
}

// SQLSetPos(SQL_UPDATE) of a fetched row whose UPDATE the time-out or a
// cancel stopped, on a server that acknowledges the attention without a
// count: the call tells the stop (HYT00, HY008), not a count of matching
// rows, and the session goes on.
TEST_F(FaultInjection, PositionedUpdateStoppedTellsTheStop) {
  TOdbcSession direct;
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Connect(Server->port()))) << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE fault_positioned (n int PRIMARY KEY, s varchar(20))")))
      << direct.Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("INSERT INTO fault_positioned VALUES (1, 'one'), (2, 'two')")))
      << direct.Diagnostic();
  struct TCase {
    const char* name;
    bool manual;
    TStop stop;
    const char* state;
  };
  const TCase cases[] = {
      {"time-out", false, TStop::AckedTimeOut, "HYT00"},
      {"cancel", false, TStop::AckedCancel, "HY008"},
      {"time-out, manual commit", true, TStop::AckedTimeOut, "HYT00"},
      {"cancel, manual commit", true, TStop::AckedCancel, "HY008"},
  };
  SQLINTEGER n[2] = {};
  char s[2][21] = {};
  SQLLEN nLength[2] = {}, sLength[2] = {};
  const auto prepare = [&](TOdbcSession& session, const TCase& c) {
    if (!SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) return false;
    SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(c.manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON), 0);
    if (ByTimeOut(c.stop)) SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_CONCURRENCY, reinterpret_cast<SQLPOINTER>(SQL_CONCUR_ROWVER), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
    if (!SQL_SUCCEEDED(session.Exec("SELECT n, s FROM fault_positioned ORDER BY n"))) return false;
    SQLBindCol(session.Stmt, 1, SQL_C_SLONG, n, 0, nLength);
    SQLBindCol(session.Stmt, 2, SQL_C_CHAR, s, sizeof s[0], sLength);
    if (SQLFetchScroll(session.Stmt, SQL_FETCH_NEXT, 0) != SQL_SUCCESS) return false;
    std::snprintf(s[0], sizeof s[0], "changed");
    sLength[0] = SQL_NTS;
    return true;
  };
  const auto run = [&](TOdbcSession& session) { return SQLSetPos(session.Stmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE); };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    long long before = 0;
    {
      Proxy->Arm({});
      TOdbcSession session;
      ASSERT_TRUE(prepare(session, c)) << session.Diagnostic();
      before = Proxy->ServerBytes();
      ASSERT_EQ(run(session), SQL_SUCCESS) << session.Diagnostic();
      SQLFreeStmt(session.Stmt, SQL_CLOSE);
      SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK);
    }
    direct.Exec("UPDATE fault_positioned SET s = 'one' WHERE n = 1");
    Proxy->Arm(FaultAt(c.stop, before));
    TOdbcSession session;
    ASSERT_TRUE(prepare(session, c)) << session.Diagnostic();
    EXPECT_EQ(RunStopped(*Proxy, session, c.stop, before, [&] { return run(session); }), SQL_ERROR);
    EXPECT_EQ(session.State(), c.state) << session.Diagnostic();
    EXPECT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << session.Diagnostic();
    SQLFreeStmt(session.Stmt, SQL_CLOSE);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK), SQL_SUCCESS);
    session.Disconnect();
    direct.Exec("UPDATE fault_positioned SET s = 'one' WHERE n = 1");
  }
  Proxy->Arm({});
}

// A positioned change (SQLSetPos SQL_UPDATE, SQL_ADD, SQL_DELETE) whose
// answer came whole before the acknowledgement of the time-out's or a
// cancel's attention (the server's bytes held until the attention went) was
// made by the server: it is told done, with its row status and its row count,
// in both commit modes, its re-read left out; the row is changed on the
// server, and the session goes on. The cancel goes to the driver itself: the
// Driver Manager's, from another thread, leaves its own state at "cancelled"
// and refuses SQLRowCount (HY010) without asking the driver.
TEST_F(FaultInjection, PositionedChangeAnsweredBeforeTheAttentionIsDone) {
  TOdbcSession direct;
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Connect(Server->port()))) << direct.Diagnostic();
  direct.Exec("DROP TABLE fault_answered");
  ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("CREATE TABLE fault_answered (n int PRIMARY KEY, s varchar(20))")))
      << direct.Diagnostic();
  struct TCase {
    const char* name;
    SQLUSMALLINT operation;
    bool manual;
    TStop stop;
    SQLUSMALLINT status;
    const char* rows;  // the table's rows after the change, "n=s;" each
  };
  const TCase cases[] = {
      {"update, cancel", SQL_UPDATE, false, TStop::HeldCancel, SQL_ROW_UPDATED, "1=changed;2=two;"},
      {"update, time-out, manual commit", SQL_UPDATE, true, TStop::HeldTimeOut, SQL_ROW_UPDATED, "1=changed;2=two;"},
      {"add, cancel, manual commit", SQL_ADD, true, TStop::HeldCancel, SQL_ROW_ADDED, "1=one;2=two;3=three;"},
      {"delete, time-out", SQL_DELETE, false, TStop::HeldTimeOut, SQL_ROW_DELETED, "2=two;"},
  };
  SQLINTEGER n[2] = {};
  char s[2][21] = {};
  SQLLEN nLength[2] = {}, sLength[2] = {};
  SQLUSMALLINT statuses[2] = {};
  const auto prepare = [&](TOdbcSession& session, const TCase& c) {
    if (!SQL_SUCCEEDED(session.Connect(Proxy->Port(), "Connect Timeout=10"))) return false;
    SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(c.manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON), 0);
    if (ByTimeOut(c.stop)) SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, Int(1), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_ROWVER), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(2), 0);
    SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0);
    if (!SQL_SUCCEEDED(session.Exec("SELECT n, s FROM fault_answered ORDER BY n"))) return false;
    SQLBindCol(session.Stmt, 1, SQL_C_SLONG, n, 0, nLength);
    SQLBindCol(session.Stmt, 2, SQL_C_CHAR, s, sizeof s[0], sLength);
    if (SQLFetchScroll(session.Stmt, SQL_FETCH_NEXT, 0) != SQL_SUCCESS) return false;
    if (c.operation == SQL_ADD) n[0] = 3;
    std::snprintf(s[0], sizeof s[0], c.operation == SQL_ADD ? "three" : "changed");
    sLength[0] = SQL_NTS;
    return true;
  };
  const auto run = [&](TOdbcSession& session, const TCase& c) {
    return SQLSetPos(session.Stmt, 1, c.operation, SQL_LOCK_NO_CHANGE);
  };
  const TDriverLibrary driver(TARNELL_DRIVER_PATH);
  const auto driverCancel = driver.Get<decltype(&::SQLCancel)>("SQLCancel");
  const auto reset = [&] {
    direct.Exec("DELETE FROM fault_answered");
    ASSERT_TRUE(SQL_SUCCEEDED(direct.Exec("INSERT INTO fault_answered VALUES (1, 'one'), (2, 'two')")))
        << direct.Diagnostic();
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the change's answer starts: measured on a run that is not stopped.
    long long before = 0;
    reset();
    {
      Proxy->Arm({});
      TOdbcSession session;
      ASSERT_TRUE(prepare(session, c)) << session.Diagnostic();
      before = Proxy->ServerBytes();
      ASSERT_EQ(run(session, c), SQL_SUCCESS) << session.Diagnostic();
      SQLFreeStmt(session.Stmt, SQL_CLOSE);
      SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_ROLLBACK);
    }
    reset();
    Proxy->Arm(FaultAt(c.stop, before));
    TOdbcSession session;
    ASSERT_TRUE(prepare(session, c)) << session.Diagnostic();
    statuses[0] = 99;
    SQLHSTMT driverStmt = session.Stmt;  // in: the Driver Manager's handle; out: the driver's
    ASSERT_EQ(SQLGetInfo(session.Dbc, SQL_DRIVER_HSTMT, &driverStmt, sizeof driverStmt, nullptr), SQL_SUCCESS);
    EXPECT_EQ(RunStopped(
                  *Proxy, session, c.stop, before, [&] { return run(session, c); },
                  [&] { return driverCancel(driverStmt); }),
              SQL_SUCCESS)
        << session.Diagnostic();
    EXPECT_EQ(statuses[0], c.status);
    SQLLEN count = -2;
    EXPECT_EQ(SQLRowCount(session.Stmt, &count), SQL_SUCCESS) << session.Diagnostic();
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(SQL_SUCCEEDED(session.Exec("SELECT 1"))) << session.Diagnostic();
    SQLFreeStmt(session.Stmt, SQL_CLOSE);
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_SUCCESS);
    session.Disconnect();
    Proxy->Arm({});
    std::string rows;
    if (SQL_SUCCEEDED(direct.Exec("SELECT n, s FROM fault_answered ORDER BY n"))) {
      SQLINTEGER key = 0;
      char text[21] = {};
      while (SQLFetch(direct.Stmt) == SQL_SUCCESS) {
        SQLGetData(direct.Stmt, 1, SQL_C_SLONG, &key, 0, nullptr);
        SQLGetData(direct.Stmt, 2, SQL_C_CHAR, text, sizeof text, nullptr);
        rows += std::to_string(key) + "=" + text + ";";
      }
    }
    EXPECT_EQ(rows, c.rows);
  }
  direct.Exec("DROP TABLE fault_answered");
}

}  // namespace
}  // namespace tarnell::test
