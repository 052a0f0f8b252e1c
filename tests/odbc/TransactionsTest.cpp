// Transactions and server messages through unixODBC on the test server, in
// both commit modes: work of several statements committed and rolled back as
// a second connection sees it, transactions the server ended, server errors
// by SQLSTATE and native error, informational messages and row counts
// without a count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odbc/OdbcTestSupport.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

// One connection with its statement.
struct TLink {
  SQLHDBC Dbc = SQL_NULL_HDBC;
  SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// Every record of a handle, native errors included.
std::vector<TDiagRecord> Diagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
  return ReadDiagnostics(&SQLGetDiagRecW, handleType, handle);
}

std::string Describe(const std::vector<TDiagRecord>& records) {
  std::string text;
  for (const TDiagRecord& r : records) text += r.State + " (" + std::to_string(r.Native) + ") " + r.Message + "\n";
  return text;
}

// The parameter: autocommit on (true) or manual commit (false).
class Transactions : public ServerSuite, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
    ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, Int(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(Connect(FMain, GetParam()));
    ASSERT_NO_FATAL_FAILURE(Connect(FOther, true));
  }
  void TearDown() override {
    SQLEndTran(SQL_HANDLE_DBC, FMain.Dbc, SQL_ROLLBACK);
    for (const char* table : {"tx_child", "tx_rows", "tx_ddl", "tx_unique", "tx_parent", "tx_checked", "tx_large"})
      Exec(FOther, std::string("DROP TABLE ") + table);
    Exec(FOther, "DROP PROCEDURE IF EXISTS tx_talk");
    for (TLink* link : {&FMain, &FOther}) {
      if (link->Stmt) SQLFreeHandle(SQL_HANDLE_STMT, link->Stmt);
      SQLDisconnect(link->Dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, link->Dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
  }

  bool Autocommit() const { return GetParam(); }

  SQLRETURN Connect(TLink& link, bool autocommit, const std::string& password = "Tarnell-Test-1") {
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &link.Dbc), SQL_SUCCESS);
    std::u16string text = Wide("DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(Server->port()) +
                               ";UID=tarnell;PWD=" + password + ";Database=tarnell");
    const SQLRETURN rc =
        SQLDriverConnectW(link.Dbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) return rc;
    EXPECT_EQ(SQLSetConnectAttrW(link.Dbc, SQL_ATTR_AUTOCOMMIT,
                                 Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, link.Dbc, &link.Stmt), SQL_SUCCESS);
    return rc;
  }
  SQLRETURN Exec(TLink& link, const std::string& sql) {
    SQLFreeStmt(link.Stmt, SQL_CLOSE);
    std::u16string text = Wide(sql);
    return SQLExecDirectW(link.Stmt, Sql(text), SQL_NTS);
  }
  void Run(TLink& link, const std::string& sql) {
    const SQLRETURN rc = Exec(link, sql);
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA)
        << sql << ": " << Describe(Diagnostics(SQL_HANDLE_STMT, link.Stmt));
  }
  void EndTran(SQLSMALLINT completion) {
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FMain.Dbc, completion), SQL_SUCCESS)
        << Describe(Diagnostics(SQL_HANDLE_DBC, FMain.Dbc));
  }
  // The main statement's records, each 01000, as "native:text".
  std::vector<std::string> Infos() {
    std::vector<std::string> texts;
    for (const TDiagRecord& r : Diagnostics(SQL_HANDLE_STMT, FMain.Stmt)) {
      EXPECT_EQ(r.State, "01000");
      const size_t bracket = r.Message.rfind(']');
      texts.push_back(std::to_string(r.Native) + ":" + r.Message.substr(bracket + 1));
    }
    return texts;
  }
  // The values of tx_rows as the other connection sees them, in order.
  std::string CommittedRows() {
    if (!SQL_SUCCEEDED(Exec(FOther, "SELECT n FROM tx_rows ORDER BY n")))
      return Describe(Diagnostics(SQL_HANDLE_STMT, FOther.Stmt));
    std::string rows;
    SQLINTEGER n = 0;
    while (SQLFetch(FOther.Stmt) == SQL_SUCCESS) {
      EXPECT_EQ(SQLGetData(FOther.Stmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
      rows += (rows.empty() ? "" : ",") + std::to_string(n);
    }
    SQLFreeStmt(FOther.Stmt, SQL_CLOSE);
    return rows;
  }
  // A committed, empty tx_rows (n int PRIMARY KEY).
  void MakeRowsTable() {
    Run(FMain, "CREATE TABLE tx_rows (n int PRIMARY KEY)");
    if (!Autocommit()) EndTran(SQL_COMMIT);
  }

  SQLHENV FEnv = SQL_NULL_HENV;
  TLink FMain, FOther;
};

INSTANTIATE_TEST_SUITE_P(BothCommitModes, Transactions, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Autocommit" : "ManualCommit";
                         });

// Several statements, DDL among them, are one transaction until SQLEndTran:
// a commit shows them to another connection, a rollback undoes them (the
// table made inside it too). In autocommit mode each statement stands alone.
TEST_P(Transactions, WorkIsCommittedOrRolledBackAsAWhole) {
  Run(FMain, "CREATE TABLE tx_rows (n int PRIMARY KEY)");
  Run(FMain, "INSERT INTO tx_rows VALUES (1)");
  Run(FMain, "INSERT INTO tx_rows VALUES (2)");
  Run(FMain, "UPDATE tx_rows SET n = 3 WHERE n = 2");
  EndTran(SQL_COMMIT);
  EXPECT_EQ(CommittedRows(), "1,3");

  Run(FMain, "CREATE TABLE tx_ddl (a int)");
  Run(FMain, "INSERT INTO tx_rows VALUES (4)");
  Run(FMain, "DELETE FROM tx_rows WHERE n = 1");
  EndTran(SQL_ROLLBACK);
  EXPECT_EQ(CommittedRows(), Autocommit() ? "3,4" : "1,3");
  EXPECT_EQ(Exec(FOther, "SELECT a FROM tx_ddl"), Autocommit() ? SQL_SUCCESS : SQL_ERROR);
  // SQLEndTran without work is a success in either mode.
  EndTran(SQL_COMMIT);
}

// Disconnecting with work not ended is refused (25000) and keeps the
// connection; after the rollback it disconnects.
TEST_P(Transactions, DisconnectInsideATransactionIsRefused) {
  MakeRowsTable();
  Run(FMain, "INSERT INTO tx_rows VALUES (1)");
  if (Autocommit()) {
    EXPECT_EQ(SQLDisconnect(FMain.Dbc), SQL_SUCCESS);
    FMain.Stmt = SQL_NULL_HSTMT;  // freed with the connection
    return;
  }
  ASSERT_EQ(SQLDisconnect(FMain.Dbc), SQL_ERROR);
  const auto records = Diagnostics(SQL_HANDLE_DBC, FMain.Dbc);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "25000");
  Run(FMain, "INSERT INTO tx_rows VALUES (2)");  // still connected, still the same transaction
  EndTran(SQL_ROLLBACK);
  EXPECT_EQ(CommittedRows(), "");
  EXPECT_EQ(SQLDisconnect(FMain.Dbc), SQL_SUCCESS);
  FMain.Stmt = SQL_NULL_HSTMT;
}

// A transaction the server ended (a deadlock victim, an error under
// XACT_ABORT, a ROLLBACK in the batch): what it held is gone, the statements
// after it run in a new transaction that SQLEndTran commits.
TEST_P(Transactions, ATransactionTheServerEndedIsFollowedByANewOne) {
  struct TCase {
    const char* Ending;
    const char* State;  // of the ending statement; empty when it succeeds
    SQLINTEGER Native;
  };
  const TCase cases[] = {
      {"RAISERROR(1205, 13, 1)", "40001", 1205},
      {"SET XACT_ABORT ON; INSERT INTO tx_rows VALUES (1)", "23000", 2627},
      {"IF @@TRANCOUNT > 0 ROLLBACK", "", 0},
  };
  MakeRowsTable();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ending);
    Run(FMain, "DELETE FROM tx_rows");
    if (!Autocommit()) EndTran(SQL_COMMIT);
    Run(FMain, "INSERT INTO tx_rows VALUES (1)");
    const SQLRETURN rc = Exec(FMain, c.Ending);
    const auto records = Diagnostics(SQL_HANDLE_STMT, FMain.Stmt);
    Run(FMain, "SET XACT_ABORT OFF");
    if (*c.State) {
      EXPECT_EQ(rc, SQL_ERROR);
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records[0].State, c.State);
      EXPECT_EQ(records[0].Native, c.Native);
    } else {
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << Describe(records);
    }
    Run(FMain, "INSERT INTO tx_rows VALUES (2)");
    EndTran(SQL_COMMIT);
    // In manual-commit mode the server undid the first row; in autocommit it was kept.
    EXPECT_EQ(CommittedRows(), Autocommit() ? "1,2" : "2");
  }
}

// A parameter array inside a manual-commit transaction runs under a
// savepoint; the transaction still decides what stays.
TEST_P(Transactions, ParameterArraysInsideTheTransaction) {
  MakeRowsTable();
  SQLINTEGER values[3] = {5, 6, 7};
  ASSERT_EQ(SQLSetStmtAttrW(FMain.Stmt, SQL_ATTR_PARAMSET_SIZE, Int(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FMain.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr),
            SQL_SUCCESS);
  Run(FMain, "INSERT INTO tx_rows VALUES (?)");
  SQLFreeStmt(FMain.Stmt, SQL_RESET_PARAMS);
  ASSERT_EQ(SQLSetStmtAttrW(FMain.Stmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
  Run(FMain, "INSERT INTO tx_rows VALUES (8)");
  EndTran(SQL_ROLLBACK);
  EXPECT_EQ(CommittedRows(), Autocommit() ? "5,6,7,8" : "");
}

// Each server error number of the table gives its SQLSTATE and itself as
// the native error, raised by a real statement where the server can show it
// (by RAISERROR with the number where it cannot).
TEST_P(Transactions, ServerErrorsGiveTheirStateAndNumber) {
  struct TCase {
    const char* Sql;
    const char* State;
    SQLINTEGER Native;
  };
  const TCase cases[] = {
      {"INSERT INTO tx_rows VALUES (1)", "23000", 2627},
      {"INSERT INTO tx_unique VALUES (1)", "23000", 2601},
      {"INSERT INTO tx_child VALUES (99)", "23000", 547},
      {"INSERT INTO tx_checked (n) VALUES (-1)", "23000", 547},
      {"INSERT INTO tx_unique VALUES (NULL)", "23000", 515},
      {"SELECT * FROM tx_no_such_table", "42S02", 208},
      {"CREATE TABLE tx_rows (n int)", "42S01", 2714},
      {"SELECT no_such_column FROM tx_rows", "42S22", 207},
      {"SELECT 1 +", "42000", 102},
      {"SELECT * FROM WHERE", "42000", 156},
      {"EXEC tx_no_such_procedure", "42000", 2812},
      {"RAISERROR(229, 14, 1)", "42000", 229},
      {"RAISERROR(230, 14, 1)", "42000", 230},
      {"RAISERROR(8152, 16, 1)", "22001", 8152},
      {"INSERT INTO tx_checked (s) VALUES ('too long')", "22001", 2628},
      {"SELECT CAST(3000000000 AS int)", "22003", 8115},
      {"DECLARE @v int = 300; SELECT CAST(@v AS tinyint)", "22003", 220},
      {"DECLARE @f float = 3e9; SELECT CAST(@f AS int)", "22003", 232},
      {"SELECT 1 / 0", "22012", 8134},
      {"SELECT CAST('no date' AS datetime)", "22007", 241},
      {"SELECT CAST('2023-02-30' AS datetime)", "22007", 242},
      {"SELECT CAST('abc' AS int)", "22018", 245},
      {"SELECT CAST('abc' AS decimal(5, 2))", "22018", 8114},
      {"RAISERROR(1205, 13, 1)", "40001", 1205},
  };
  MakeRowsTable();
  for (const char* sql :
       {"INSERT INTO tx_rows VALUES (1)", "CREATE TABLE tx_unique (v int NOT NULL)", "CREATE UNIQUE INDEX ux_tx ON tx_unique (v)",
        "INSERT INTO tx_unique VALUES (1)", "CREATE TABLE tx_parent (id int NOT NULL PRIMARY KEY)",
        "CREATE TABLE tx_child (pid int REFERENCES tx_parent (id))",
        "CREATE TABLE tx_checked (n int CHECK (n > 0), s varchar(3))"})
    Run(FMain, sql);
  // Committed, so that the deadlock's rollback leaves them.
  if (!Autocommit()) EndTran(SQL_COMMIT);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    EXPECT_EQ(Exec(FMain, c.Sql), SQL_ERROR);
    const auto records = Diagnostics(SQL_HANDLE_STMT, FMain.Stmt);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, c.State) << Describe(records);
    EXPECT_EQ(records[0].Native, c.Native) << Describe(records);
    SQLINTEGER native = 0;
    EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_STMT, FMain.Stmt, 1, SQL_DIAG_NATIVE, &native, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(native, c.Native);
  }
  if (!Autocommit()) EndTran(SQL_COMMIT);
}

// A server error whose number has no state of its own takes it from its
// severity: 42000 for the user errors (11 to 16), HY000 for resource and
// software errors (17 to 19); from the statement and from SQLMoreResults.
TEST_P(Transactions, ServerErrorsOutsideTheTableTakeTheirSeverity) {
  struct TCase {
    const char* Sql;
    const char* State;
    SQLINTEGER Native;
  };
  const TCase cases[] = {
      {"RAISERROR('user error', 11, 1)", "42000", 50000},
      {"RAISERROR('user error', 16, 1)", "42000", 50000},
      {"RAISERROR(50123, 14, 1)", "42000", 50123},
      {"THROW 50001, 'thrown', 1", "42000", 50001},
      {"USE tx_no_such_database", "42000", 911},
      {"RAISERROR('resource error', 17, 1)", "HY000", 50000},
      {"RAISERROR('software error', 18, 1)", "HY000", 50000},
  };
  auto expectError = [&](SQLRETURN rc, const TCase& c) {
    EXPECT_EQ(rc, SQL_ERROR);
    const auto records = Diagnostics(SQL_HANDLE_STMT, FMain.Stmt);
    ASSERT_EQ(records.size(), 1u) << Describe(records);
    EXPECT_EQ(records[0].State, c.State) << Describe(records);
    EXPECT_EQ(records[0].Native, c.Native);
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    expectError(Exec(FMain, c.Sql), c);
    ASSERT_EQ(Exec(FMain, std::string("SELECT 1 AS a; ") + c.Sql), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(FMain.Stmt), SQL_SUCCESS);
    expectError(SQLMoreResults(FMain.Stmt), c);
    // The session goes on.
    Run(FMain, "SELECT 1");
  }
  if (!Autocommit()) EndTran(SQL_COMMIT);
}

// An error of severity 20 or more ends the session on the server: the
// statement fails with 08S01 and the error's own number and text, and so does
// the next one, on the closed link. In SQLMoreResults too.
TEST_P(Transactions, AFatalServerErrorIs08S01AndEndsTheConnection) {
  for (const char* sql : {"RAISERROR('fatal error', 20, 1) WITH LOG",
                          "SELECT 1 AS a; RAISERROR('fatal error', 21, 1) WITH LOG"}) {
    SCOPED_TRACE(sql);
    SQLRETURN rc = Exec(FMain, sql);
    if (rc == SQL_SUCCESS) {
      EXPECT_EQ(SQLFetch(FMain.Stmt), SQL_SUCCESS);
      rc = SQLMoreResults(FMain.Stmt);
    }
    EXPECT_EQ(rc, SQL_ERROR);
    auto records = Diagnostics(SQL_HANDLE_STMT, FMain.Stmt);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "08S01") << Describe(records);
    EXPECT_EQ(records[0].Native, 50000);
    EXPECT_NE(records[0].Message.find("fatal error"), std::string::npos) << Describe(records);

    EXPECT_EQ(Exec(FMain, "SELECT 1"), SQL_ERROR);
    records = Diagnostics(SQL_HANDLE_STMT, FMain.Stmt);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "08S01") << Describe(records);

    SQLFreeHandle(SQL_HANDLE_STMT, FMain.Stmt);
    SQLDisconnect(FMain.Dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, FMain.Dbc);
    FMain = {};
    ASSERT_NO_FATAL_FAILURE(Connect(FMain, Autocommit()));
  }
}

// A lock another session holds past SET LOCK_TIMEOUT is HYT00 with 1222.
TEST_P(Transactions, LockTimeOutIsHYT00) {
  MakeRowsTable();
  Run(FOther, "BEGIN TRANSACTION");
  Run(FOther, "INSERT INTO tx_rows VALUES (1)");
  Run(FMain, "SET LOCK_TIMEOUT 0");
  EXPECT_EQ(Exec(FMain, "INSERT INTO tx_rows VALUES (2)"), SQL_ERROR);
  const auto records = Diagnostics(SQL_HANDLE_STMT, FMain.Stmt);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].State, "HYT00") << Describe(records);
  EXPECT_EQ(records[0].Native, 1222);
  Run(FOther, "ROLLBACK");
}

// A refused login is 28000 with the server's 18456.
TEST_P(Transactions, FailedLoginIs28000) {
  TLink link;
  EXPECT_EQ(Connect(link, Autocommit(), "wrong"), SQL_ERROR);
  const auto records = Diagnostics(SQL_HANDLE_DBC, link.Dbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].State, "28000") << Describe(records);
  EXPECT_EQ(records[0].Native, 18456);
  SQLFreeHandle(SQL_HANDLE_DBC, link.Dbc);
}

// PRINT and RAISERROR up to severity 10 make the call SQL_SUCCESS_WITH_INFO
// with one 01000 record each, in order and with its number: from a batch,
// from a procedure and between two results.
TEST_P(Transactions, InformationalMessagesAreReported) {
  auto infos = [&] { return Infos(); };
  EXPECT_EQ(Exec(FMain, "PRINT 'first'; RAISERROR('second %d', 10, 1, 2); RAISERROR(50123, 0, 1)"),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(infos(), (std::vector<std::string>{"0:first", "50000:second 2", "50123:Error 50123 was raised."}));

  Run(FMain, "CREATE PROCEDURE tx_talk AS PRINT 'inside'; SELECT 1 AS a");
  EXPECT_EQ(Exec(FMain, "EXEC tx_talk"), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(infos(), (std::vector<std::string>{"0:inside"}));
  Run(FMain, "DROP PROCEDURE tx_talk");

  // Between two results: reported by the call that reads past the first.
  std::vector<std::string> seen;
  ASSERT_EQ(Exec(FMain, "SELECT 1 AS a; PRINT 'between'; SELECT 2 AS b"), SQL_SUCCESS);
  for (SQLRETURN rc = SQLFetch(FMain.Stmt); rc != SQL_NO_DATA; rc = SQLFetch(FMain.Stmt)) {
    for (const std::string& text : infos()) seen.push_back(text);
  }
  EXPECT_EQ(SQLMoreResults(FMain.Stmt), SQL_SUCCESS_WITH_INFO);
  for (const std::string& text : infos()) seen.push_back(text);
  EXPECT_EQ(seen, (std::vector<std::string>{"0:between"}));
  EXPECT_EQ(SQLFetch(FMain.Stmt), SQL_SUCCESS);
  if (!Autocommit()) {
    EndTran(SQL_COMMIT);
    return;
  }
  // In autocommit mode a statement run while another still reads its rows
  // gets a session of its own: its messages come all the same.
  Run(FMain, "CREATE TABLE tx_rows (n int)");
  std::string values;
  for (int i = 0; i < 1000; ++i) values += (i ? ",(" : "(") + std::to_string(i) + ")";
  for (int i = 0; i < 4; ++i) Run(FMain, "INSERT INTO tx_rows VALUES " + values);
  ASSERT_EQ(Exec(FMain, "SELECT n FROM tx_rows"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FMain.Stmt), SQL_SUCCESS);
  SQLHSTMT second = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FMain.Dbc, &second), SQL_SUCCESS);
  std::u16string print = Wide("PRINT 'elsewhere'");
  EXPECT_EQ(SQLExecDirectW(second, Sql(print), SQL_NTS), SQL_SUCCESS_WITH_INFO);
  const auto records = Diagnostics(SQL_HANDLE_STMT, second);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message.substr(records[0].Message.rfind(']') + 1), "elsewhere");
  SQLFreeHandle(SQL_HANDLE_STMT, second);
}

// Messages after a procedure's last result come as one more result without
// columns (SQL_SUCCESS_WITH_INFO with their 01000 records), then SQL_NO_DATA:
// called by the call escape, by EXEC text and with a parameter (RPC); and
// after the last result of a batch.
TEST_P(Transactions, MessagesAfterTheLastResultAreOneMoreResult) {
  Run(FMain, "CREATE PROCEDURE tx_talk @n int = 0 AS PRINT 'a'; SELECT 1 AS a; SELECT 2 AS b; PRINT 'b'; PRINT 'c'");
  SQLINTEGER n = 5;
  for (const char* sql : {"{call tx_talk}", "EXEC tx_talk", "{call tx_talk(?)}", "EXEC tx_talk ?"}) {
    SCOPED_TRACE(sql);
    SQLFreeStmt(FMain.Stmt, SQL_RESET_PARAMS);
    if (std::string(sql).find('?') != std::string::npos) {
      ASSERT_EQ(SQLBindParameter(FMain.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr),
                SQL_SUCCESS);
    }
    ASSERT_EQ(Exec(FMain, sql), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(Infos(), (std::vector<std::string>{"0:a"}));
    SQLINTEGER value = 0;
    for (SQLINTEGER expected : {1, 2}) {
      if (expected == 2) {
        ASSERT_EQ(SQLMoreResults(FMain.Stmt), SQL_SUCCESS);
      }
      ASSERT_EQ(SQLFetch(FMain.Stmt), SQL_SUCCESS) << Describe(Diagnostics(SQL_HANDLE_STMT, FMain.Stmt));
      EXPECT_EQ(SQLGetData(FMain.Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
      EXPECT_EQ(value, expected);
    }
    EXPECT_EQ(SQLMoreResults(FMain.Stmt), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(Infos(), (std::vector<std::string>{"0:b", "0:c"}));
    SQLSMALLINT columns = -1;
    EXPECT_EQ(SQLNumResultCols(FMain.Stmt, &columns), SQL_SUCCESS);
    EXPECT_EQ(columns, 0);
    EXPECT_EQ(SQLMoreResults(FMain.Stmt), SQL_NO_DATA);
    EXPECT_EQ(SQLMoreResults(FMain.Stmt), SQL_NO_DATA);
  }
  SQLFreeStmt(FMain.Stmt, SQL_RESET_PARAMS);
  // A batch: the same after its last result; without messages there is none.
  ASSERT_EQ(Exec(FMain, "SELECT 1 AS a; PRINT 'after'"), SQL_SUCCESS);
  EXPECT_EQ(SQLMoreResults(FMain.Stmt), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(Infos(), (std::vector<std::string>{"0:after"}));
  EXPECT_EQ(SQLMoreResults(FMain.Stmt), SQL_NO_DATA);
  ASSERT_EQ(Exec(FMain, "SELECT 1 AS a"), SQL_SUCCESS);
  EXPECT_EQ(SQLMoreResults(FMain.Stmt), SQL_NO_DATA);
  Run(FMain, "DROP PROCEDURE tx_talk");
  if (!Autocommit()) EndTran(SQL_COMMIT);
}

// Ending the transaction closes the cursor whose rows are still arriving (a
// large value read by SQLGetData in parts, a forward-only result fetched
// part-way), so the commit or rollback can go: the rest of the response is
// dropped, and the statement runs again at once on a session in step. SQLEndTran
// (on the connection or the environment) closes every cursor, whatever its rows,
// in either mode, as SQL_CB_CLOSE says: after SQLEndTran on the connection
// unixODBC takes them all for closed and runs the statement again without
// SQLCloseCursor (it refuses fetches itself). Switching autocommit on commits
// too, and closes only a cursor still reading.
TEST_P(Transactions, EndingTheTransactionClosesACursorStillReading) {
  enum class TEnd { Commit, Rollback, EnvironmentCommit, AutocommitOn };
  struct TCase {
    const char* Select;
    SQLSMALLINT CType;  // of the first SQLGetData; 0: none
    bool Arrived;       // the response has arrived whole by then
  };
  const TCase cases[] = {
      {"SELECT b FROM tx_large WHERE i IN (2, 3) ORDER BY i", SQL_C_BINARY, false},
      {"SELECT v FROM tx_large ORDER BY i", SQL_C_CHAR, false},
      {"SELECT n FROM tx_large ORDER BY i", SQL_C_WCHAR, false},
      {"SELECT x FROM tx_large ORDER BY i", SQL_C_WCHAR, false},
      {"SELECT a.i FROM tx_large a, tx_large b, tx_large c", 0, false},
      {"SELECT i FROM tx_large ORDER BY i", SQL_C_SLONG, true},
  };
  MakeRowsTable();
  std::string hex;
  for (int i = 0; i < 10000; ++i) hex += "0123456789ABCDEF"[i % 16];
  // 30 rows with values of 5000 bytes and 9000 characters; a three-way join of them has 27,000.
  Run(FMain, "CREATE TABLE tx_large (i int, b varbinary(max), v varchar(max), n nvarchar(max), x xml)");
  for (int i = 1; i <= 30; ++i)
    Run(FMain, "INSERT INTO tx_large VALUES (" + std::to_string(i) + ", 0x" + hex +
                   ", REPLICATE('v', 9000), REPLICATE(N'n', 9000), "
                   "CAST(N'<a>' + REPLICATE(N'x', 9000) + N'</a>' AS xml))");
  if (!Autocommit()) EndTran(SQL_COMMIT);
  std::string committed;
  int n = 0, count = 0;
  for (TEnd end : {TEnd::Commit, TEnd::Rollback, TEnd::EnvironmentCommit, TEnd::AutocommitOn}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Select) + ", end " + std::to_string(int(end)));
      Run(FMain, "INSERT INTO tx_rows VALUES (" + std::to_string(++n) + ")");
      ASSERT_EQ(Exec(FMain, c.Select), SQL_SUCCESS) << Describe(Diagnostics(SQL_HANDLE_STMT, FMain.Stmt));
      ASSERT_EQ(SQLFetch(FMain.Stmt), SQL_SUCCESS);
      char part[64];
      SQLLEN length = 0;
      if (c.CType) {
        EXPECT_EQ(SQLGetData(FMain.Stmt, 1, c.CType, part, sizeof part, &length),
                  c.Arrived ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO);
      }
      if (end == TEnd::AutocommitOn) {
        EXPECT_EQ(SQLSetConnectAttrW(FMain.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS)
            << Describe(Diagnostics(SQL_HANDLE_DBC, FMain.Dbc));
      } else if (end == TEnd::EnvironmentCommit) {
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_ENV, FEnv, SQL_COMMIT), SQL_SUCCESS)
            << Describe(Diagnostics(SQL_HANDLE_ENV, FEnv));
      } else {
        EndTran(end == TEnd::Commit ? SQL_COMMIT : SQL_ROLLBACK);
      }
      if (Autocommit() || end != TEnd::Rollback) {
        committed += (committed.empty() ? "" : ",") + std::to_string(n);
        ++count;
      }
      if (end != TEnd::AutocommitOn || (!Autocommit() && !c.Arrived)) {
        // unixODBC keeps its own cursor state open across an attribute and
        // across SQLEndTran on the environment.
        if (end == TEnd::AutocommitOn || end == TEnd::EnvironmentCommit) SQLFreeStmt(FMain.Stmt, SQL_CLOSE);
        std::u16string text = Wide("SELECT COUNT(*) FROM tx_rows");
        ASSERT_EQ(SQLExecDirectW(FMain.Stmt, Sql(text), SQL_NTS), SQL_SUCCESS)
            << Describe(Diagnostics(SQL_HANDLE_STMT, FMain.Stmt));
        SQLINTEGER rows = -1;
        ASSERT_EQ(SQLFetch(FMain.Stmt), SQL_SUCCESS);
        EXPECT_EQ(SQLGetData(FMain.Stmt, 1, SQL_C_SLONG, &rows, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(rows, count);
      }
      if (end == TEnd::AutocommitOn && !Autocommit()) {
        ASSERT_EQ(SQLSetConnectAttrW(FMain.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
      }
      EXPECT_EQ(CommittedRows(), committed);
    }
  }
}

// SQLRowCount is -1 where the server sent no count (DDL, SET NOCOUNT ON),
// and such a statement is a success, not SQL_NO_DATA.
TEST_P(Transactions, RowCountWithoutACountIsMinusOne) {
  SQLLEN count = 0;
  ASSERT_EQ(Exec(FMain, "CREATE TABLE tx_rows (n int)"), SQL_SUCCESS);
  EXPECT_EQ(SQLRowCount(FMain.Stmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, -1);
  ASSERT_EQ(Exec(FMain, "INSERT INTO tx_rows VALUES (1), (2)"), SQL_SUCCESS);
  EXPECT_EQ(SQLRowCount(FMain.Stmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 2);
  Run(FMain, "SET NOCOUNT ON");
  ASSERT_EQ(Exec(FMain, "UPDATE tx_rows SET n = n + 1"), SQL_SUCCESS);
  EXPECT_EQ(SQLRowCount(FMain.Stmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, -1);
  Run(FMain, "SET NOCOUNT OFF");
  if (!Autocommit()) EndTran(SQL_COMMIT);
}

}  // namespace
}  // namespace tarnell::test
