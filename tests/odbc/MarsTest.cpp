// Several statements with open results on one connection: with MARS each
// runs in a session of its own, multiplexed over the one transport; without
// it a second statement gets an additional connection or the busy error.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "odbc/OdbcSession.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

constexpr int BigRows = 10000;
constexpr const char* Mars = "MultipleActiveResultSets=True";

class MarsTest : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    ServerSuite::SetUpTestSuite();
    // A table of 0..9999, made once for the suite through its own connection.
    MarsTest setup;
    setup.Open("");
    setup.ExecOk("CREATE TABLE digits (d int)");
    setup.ExecOk("INSERT INTO digits VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)");
    setup.ExecOk("CREATE TABLE big (n int)");
    setup.ExecOk("INSERT INTO big SELECT a.d * 1000 + b.d * 100 + c.d * 10 + e.d FROM digits a, digits b, digits c, digits e");
    setup.Close();
  }

  void TestBody() override {}
  void TearDown() override { Close(); }

  // A new session on the suite's server (or `port`), with `more` after the login keywords.
  void Open(const std::string& more, int port = 0) {
    FSession = std::make_unique<TOdbcSession>();
    FDbc = FSession->Dbc;
    ASSERT_TRUE(SQL_SUCCEEDED(FSession->Connect(port != 0 ? port : Server->port(), more))) << FSession->Diagnostic();
  }
  void Close() {
    for (SQLHSTMT stmt : FStmts) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    FStmts.clear();
    FSession.reset();
    FDbc = SQL_NULL_HDBC;
  }
  SQLHSTMT NewStatement() {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    FStmts.push_back(stmt);
    return stmt;
  }
  SQLRETURN Exec(SQLHSTMT stmt, const std::string& sql) {
    SQLFreeStmt(stmt, SQL_CLOSE);
    std::u16string text = Wide(sql);
    return SQLExecDirectW(stmt, Sql(text), SQL_NTS);
  }
  void ExecOk(const std::string& sql) {
    SQLHSTMT stmt = NewStatement();
    const SQLRETURN rc = Exec(stmt, sql);
    EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << ": " << Diagnostic(SQL_HANDLE_STMT, stmt);
    SQLFreeStmt(stmt, SQL_CLOSE);
  }
  static std::string Diagnostic(SQLSMALLINT type, SQLHANDLE handle) { return TOdbcSession::FirstDiagnostic(type, handle); }
  // The next row's first column; false at the end of the result.
  static bool FetchInt(SQLHSTMT stmt, SQLINTEGER& value) {
    const SQLRETURN rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) return false;
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << Diagnostic(SQL_HANDLE_STMT, stmt);
    if (!SQL_SUCCEEDED(rc)) return false;
    EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr)));
    return true;
  }
  // Reads the rest of an ascending 0..n-1 result, checking each value.
  static int ReadRest(SQLHSTMT stmt, int next) {
    SQLINTEGER n = 0;
    while (FetchInt(stmt, n)) {
      if (n != next) {
        ADD_FAILURE() << "row " << next << " read as " << n;
        return next;
      }
      ++next;
    }
    return next;
  }
  static size_t Count(const std::string& kind) {
    const auto log = RequestLog();
    return static_cast<size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
      return line.find("\"type\":\"" + kind + "\"") != std::string::npos;
    }));
  }
  static size_t CountText(const std::string& text) {
    const auto log = RequestLog();
    return static_cast<size_t>(std::count_if(
        log.begin(), log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

  std::unique_ptr<TOdbcSession> FSession;
  SQLHDBC FDbc = SQL_NULL_HDBC;  // the session's
  std::vector<SQLHSTMT> FStmts;
};

// A: one row of 10,000; B: an INSERT and a SELECT to the end; A on to its end.
// In both commit modes, on one connection (one login).
TEST_F(MarsTest, SecondStatementRunsWhileTheFirstHasRowsLeft) {
  for (const bool autocommit : {true, false}) {
    SCOPED_TRACE(autocommit ? "autocommit" : "manual commit");
    Open(Mars);
    if (!autocommit) {
      ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    }
    const size_t loginsBefore = Count("login");
    ExecOk("CREATE TABLE side (v int)");
    if (!autocommit) {
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
    SQLHSTMT a = NewStatement(), b = NewStatement();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(a, "SELECT n FROM big ORDER BY n"))) << Diagnostic(SQL_HANDLE_STMT, a);
    SQLINTEGER first = -1;
    ASSERT_TRUE(FetchInt(a, first));
    EXPECT_EQ(first, 0);

    ASSERT_TRUE(SQL_SUCCEEDED(Exec(b, "INSERT INTO side VALUES (42)"))) << Diagnostic(SQL_HANDLE_STMT, b);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(b, "SELECT v FROM side"))) << Diagnostic(SQL_HANDLE_STMT, b);
    SQLINTEGER v = 0;
    ASSERT_TRUE(FetchInt(b, v));
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(FetchInt(b, v));

    EXPECT_EQ(ReadRest(a, 1), BigRows);
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
    // Committed or autocommitted: a new statement sees the row.
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(b, "SELECT count(*) FROM side")));
    ASSERT_TRUE(FetchInt(b, v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(Count("login") - loginsBefore, 0u) << "no additional connection under MARS";
    ExecOk("DROP TABLE side");
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
    Close();
  }
  EXPECT_GE(CountText("\"syn 1\""), 1u);
}

// MARS as users write it: each spelling of the keyword connects without a
// warning (an unknown keyword's 01S00), and a second statement runs while
// the first has rows left over the one connection (no further login).
TEST_F(MarsTest, EverySpellingOfTheKeywordTurnsItOn) {
  for (const char* keyword : {"MARS_Connection=yes", "MARS Connection=yes", "MARS Connectionion=yes", "MARS=yes",
                              "Multiple Active Result Sets=True"}) {
    SCOPED_TRACE(keyword);
    Open(keyword);
    EXPECT_EQ(Diagnostic(SQL_HANDLE_DBC, FDbc), "");
    const size_t loginsBefore = Count("login");
    SQLHSTMT a = NewStatement(), b = NewStatement();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(a, "SELECT n FROM big ORDER BY n"))) << Diagnostic(SQL_HANDLE_STMT, a);
    SQLINTEGER n = -1;
    ASSERT_TRUE(FetchInt(a, n));
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(b, "SELECT n FROM big WHERE n < 3 ORDER BY n"))) << Diagnostic(SQL_HANDLE_STMT, b);
    EXPECT_EQ(ReadRest(b, 0), 3);
    EXPECT_EQ(Count("login") - loginsBefore, 0u) << "no additional connection under MARS";
    Close();
  }
}

// Eight statements open at once, read one row each in turn to their ends.
TEST_F(MarsTest, EightStatementsInterleavedByRow) {
  Open(Mars);
  constexpr int Statements = 8;
  std::vector<SQLHSTMT> stmts;
  std::vector<int> next(Statements, 0);
  for (int i = 0; i < Statements; ++i) {
    stmts.push_back(NewStatement());
    const int rows = 1500 + 250 * i;
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(stmts[i], "SELECT n FROM big WHERE n < " + std::to_string(rows) + " ORDER BY n")))
        << Diagnostic(SQL_HANDLE_STMT, stmts[i]);
  }
  for (bool any = true; any;) {
    any = false;
    for (int i = 0; i < Statements; ++i) {
      if (next[i] < 0) continue;
      SQLINTEGER n = 0;
      if (!FetchInt(stmts[i], n)) {
        EXPECT_EQ(next[i], 1500 + 250 * i) << "statement " << i;
        next[i] = -1;
        continue;
      }
      ASSERT_EQ(n, next[i]) << "statement " << i;
      ++next[i];
      any = true;
    }
  }
  EXPECT_GE(CountText("\"syn 7\""), 1u);
}

// A statement whose rows are never read holds back only its own session.
TEST_F(MarsTest, UnreadStatementDoesNotHoldBackTheOthers) {
  Open(Mars);
  SQLHSTMT a = NewStatement(), b = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(a, "SELECT n FROM big ORDER BY n")));
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(b, "SELECT n FROM big WHERE n < 3000 ORDER BY n"))) << Diagnostic(SQL_HANDLE_STMT, b);
    ASSERT_EQ(ReadRest(b, 0), 3000) << "round " << round;
  }
  // The server held A's rows back at A's window (session 0 after the login's).
  EXPECT_GE(CountText("window 0 closed"), 1u);
  // Closing the unread statement lets its session go; the connection goes on.
  EXPECT_TRUE(SQL_SUCCEEDED(SQLFreeStmt(a, SQL_CLOSE)));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(a, "SELECT n FROM big WHERE n < 10 ORDER BY n"))) << Diagnostic(SQL_HANDLE_STMT, a);
  EXPECT_EQ(ReadRest(a, 0), 10);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(b, "SELECT n FROM big WHERE n < 5 ORDER BY n")));
  EXPECT_EQ(ReadRest(b, 0), 5);
}

// Statements of one MARS connection used from several threads at once.
TEST_F(MarsTest, StatementsOnThreadsShareTheConnection) {
  Open(Mars);
  constexpr int Threads = 4;
  std::vector<SQLHSTMT> stmts;
  for (int i = 0; i < Threads; ++i) stmts.push_back(NewStatement());
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < Threads; ++i)
    results.push_back(std::async(std::launch::async, [this, stmt = stmts[i], rows = 1000 + 500 * i] {
      for (int round = 0; round < 5; ++round) {
        if (!SQL_SUCCEEDED(Exec(stmt, "SELECT n FROM big WHERE n < " + std::to_string(rows) + " ORDER BY n")))
          return Diagnostic(SQL_HANDLE_STMT, stmt);
        const int read = ReadRest(stmt, 0);
        if (read != rows) return "round " + std::to_string(round) + " read " + std::to_string(read);
      }
      return std::string();
    }));
  for (auto& result : results) EXPECT_EQ(result.get(), "");
}

// Without MARS: an additional connection for the second statement, or the
// busy error where additional connections are off or a transaction is open.
TEST_F(MarsTest, WithoutMarsASecondStatementNeedsAnotherConnection) {
  struct Case {
    const char* more;
    bool autocommit;
    const char* error;  // empty: the second statement runs on an additional connection
  };
  const Case cases[] = {
      {"", true, ""},
      {"MultipleConnections=False", true, "Object was open"},
      {"", false, "manual or distributed transaction mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.more) + (c.autocommit ? " autocommit" : " manual commit"));
    Open(c.more);
    if (!c.autocommit) {
      ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    }
    SQLHSTMT a = NewStatement(), b = NewStatement();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(a, "SELECT n FROM big ORDER BY n")));
    SQLINTEGER n = -1;
    ASSERT_TRUE(FetchInt(a, n));
    const size_t loginsBefore = Count("login");
    const SQLRETURN rc = Exec(b, "SELECT n FROM big WHERE n < 3 ORDER BY n");
    if (*c.error == '\0') {
      ASSERT_TRUE(SQL_SUCCEEDED(rc)) << Diagnostic(SQL_HANDLE_STMT, b);
      EXPECT_EQ(ReadRest(b, 0), 3);
      EXPECT_EQ(Count("login") - loginsBefore, 1u);
    } else {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_NE(Diagnostic(SQL_HANDLE_STMT, b).find(c.error), std::string::npos) << Diagnostic(SQL_HANDLE_STMT, b);
    }
    EXPECT_EQ(ReadRest(a, 1), BigRows);
    Close();
  }
}

// A server that breaks the session protocol on the second session: the
// statement on it fails with the session layer's message, the first
// statement reports the failure too, and the connection is closed, all
// without a hang.
class MarsFaultTest : public MarsTest, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(MarsFaultTest, BrokenSessionProtocolFailsEveryStatementOfTheConnection) {
  const auto [fault, message] = GetParam();
  tds::ServerConfig config;
  config.databases = {{"tarnell", ":memory:"}};
  config.smpFault = fault;
  tds::TdsTestServer faulty(config);
  faulty.start();
  Open(Mars, faulty.port());
  SQLHSTMT a = NewStatement(), b = NewStatement();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(a, "CREATE TABLE many (n int)")));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(a, "INSERT INTO many VALUES (0),(1),(2),(3),(4),(5),(6),(7),(8),(9)")));
  // Ten thousand rows: more than a window of packets.
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(a, "SELECT a.n * 1000 + b.n * 100 + c.n * 10 + d.n FROM many a, many b, many c, many d")));
  SQLINTEGER n = 0;
  ASSERT_TRUE(FetchInt(a, n));

  // B's rows come on the faulty session; whichever statement's read meets
  // the fault reports it, and the other fails with it.
  SQLRETURN rcB = Exec(b, "SELECT a.n FROM many a, many b, many c, many d");
  SQLRETURN rcA = SQL_SUCCESS;
  for (int i = 0; i < BigRows && (SQL_SUCCEEDED(rcA) || SQL_SUCCEEDED(rcB)); ++i) {
    if (SQL_SUCCEEDED(rcA)) rcA = SQLFetch(a);
    if (SQL_SUCCEEDED(rcB)) rcB = SQLFetch(b);
  }
  EXPECT_EQ(rcA, SQL_ERROR);
  EXPECT_EQ(rcB, SQL_ERROR);
  const std::string errorA = Diagnostic(SQL_HANDLE_STMT, a), errorB = Diagnostic(SQL_HANDLE_STMT, b);
  EXPECT_EQ(errorA.substr(0, 5), "08S01") << errorA;
  EXPECT_EQ(errorB.substr(0, 5), "08S01") << errorB;
  if (*message != '\0') {
    EXPECT_NE((errorA + errorB).find(message), std::string::npos) << errorA << " | " << errorB;
  }
  // So does anything new on the connection.
  EXPECT_EQ(Exec(b, "SELECT 1"), SQL_ERROR);
  Close();
  faulty.stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, MarsFaultTest,
                         ::testing::Values(std::make_pair("sequence", "Sequence number is not valid"),
                                           std::make_pair("window", "Sequence number is not valid"),
                                           std::make_pair("data-after-fin", "Session is not established")));

}  // namespace
}  // namespace tarnell::test
