// The server's stream broken at every byte: a proxy between the driver and
// the test server shuts the connection after each byte offset of a login, a
// query with a result and a procedure call, or changes each of their bytes
// (lengths of packets and tokens among them). Every case must end, with an
// error wherever the stream was cut; the handles must free and connect again.
// Leaks show in the sanitizer build's leak check at exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odbc/FaultProxy.h"
#include "odbc/OdbcSession.h"
#include "odbc/ServerSuite.h"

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

}  // namespace
}  // namespace tarnell::test
