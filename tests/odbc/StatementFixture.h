// A connection and one statement on the suite's test server for each test,
// with the helpers the statement tests share.
#pragma once

#include <string>
#include <vector>

#include "odbc/OdbcTestSupport.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {

// Runs `sql` on `statement` (of the fixture's connection or another).
inline SQLRETURN ExecOn(SQLHSTMT statement, const std::string& sql) {
  std::u16string text = Wide(sql);
  return SQLExecDirectW(statement, Sql(text), SQL_NTS);
}

class StatementFixture : public ServerSuite {
 protected:
  void SetUp() override { Open(SQL_OV_ODBC3); }
  // The tests share the server's database: what a test made goes with it.
  void TearDown() override {
    for (const char* table : {"t", "people"}) Exec(std::string("DROP TABLE ") + table);
    CloseAll();
  }

  void Open(SQLLEN version) {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
    ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, Int(version), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    Connect(FDbc);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
  }
  // Connects `dbc` to the suite's server; `more` adds keywords ("Key=value;...").
  static void Connect(SQLHDBC dbc, const std::string& more = "") {
    ASSERT_TRUE(SQL_SUCCEEDED(TryConnect(dbc, more))) << TOdbcSession::FirstDiagnostic(SQL_HANDLE_DBC, dbc);
  }
  // The same, answering how the connect ended.
  static SQLRETURN TryConnect(SQLHDBC dbc, const std::string& more = "") {
    std::u16string text = Wide("DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(Server->port()) +
                               ";UID=tarnell;PWD=Tarnell-Test-1;Database=tarnell" + TunnelKeywords() + more);
    return SQLDriverConnectW(dbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  }
  // The rows of the open (int, text) result as "n=s", a NULL text as "NULL".
  std::vector<std::string> FetchPairs() {
    std::vector<std::string> pairs;
    SQLINTEGER n = 0;
    char text[16];
    SQLLEN ind = 0;
    while (SQLFetch(FStmt) == SQL_SUCCESS) {
      EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr)));
      EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 2, SQL_C_CHAR, text, sizeof text, &ind)));
      pairs.push_back(std::to_string(n) + "=" + (ind == SQL_NULL_DATA ? std::string("NULL") : std::string(text)));
    }
    return pairs;
  }
  void CloseAll() {
    if (FStmt) {
      EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, FStmt), SQL_SUCCESS);
    }
    FStmt = SQL_NULL_HSTMT;
    SQLDisconnect(FDbc);
    SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
    SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
  }

  SQLRETURN Exec(const std::string& sql) {
    SQLFreeStmt(FStmt, SQL_CLOSE);
    std::u16string text = Wide(sql);
    return SQLExecDirectW(FStmt, Sql(text), SQL_NTS);
  }
  SQLRETURN Prepare(const std::string& sql) {
    std::u16string text = Wide(sql);
    return SQLPrepareW(FStmt, Sql(text), SQL_NTS);
  }
  // Runs a statement that must succeed and closes its cursor.
  void Run(const std::string& sql) {
    const SQLRETURN rc = Exec(sql);
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << ": " << FirstMessage();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  }
  // The first column of the first row as text (SQL_C_CHAR), "NULL" for a null.
  std::string FirstText(const std::string& sql) {
    if (!SQL_SUCCEEDED(Exec(sql))) return "error: " + FirstMessage();
    if (SQLFetch(FStmt) != SQL_SUCCESS) return "no row: " + FirstMessage();
    char text[256] = {};
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, &ind))) return "error: " + FirstMessage();
    SQLFreeStmt(FStmt, SQL_CLOSE);
    return ind == SQL_NULL_DATA ? "NULL" : std::string(text);
  }
  std::string FirstState() {
    auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt);
    return records.empty() ? "" : records[0].State;
  }
  std::string FirstMessage() {
    auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt);
    return records.empty() ? "" : records[0].State + " " + records[0].Message;
  }
  // Where each diagnostic record of the statement points: "state row r column c".
  std::vector<std::string> DiagnosticPlaces() {
    const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt);
    std::vector<std::string> places;
    for (size_t i = 0; i < records.size(); ++i) {
      SQLLEN row = 0;
      SQLINTEGER column = 0;
      const auto record = SQLSMALLINT(i + 1);
      SQLGetDiagFieldW(SQL_HANDLE_STMT, FStmt, record, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr);
      SQLGetDiagFieldW(SQL_HANDLE_STMT, FStmt, record, SQL_DIAG_COLUMN_NUMBER, &column, 0, nullptr);
      places.push_back(records[i].State + " row " + std::to_string(row) + " column " + std::to_string(column));
    }
    return places;
  }
  // Runs `work` once in each commit mode, manual commit first (pyodbc's
  // default), committing what it left.
  template <class Work>
  void InBothCommitModes(Work work) {
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
      SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
      ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
      work();
      if (mode == SQL_AUTOCOMMIT_OFF) {
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
      }
    }
  }
  // A table t (n int, s varchar(20)) holding 1 .. count and their texts.
  void FillNumbers(int count) {
    Run("CREATE TABLE t (n int, s varchar(20))");
    std::string values;
    for (int i = 1; i <= count; ++i)
      values += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ", 'row " + std::to_string(i) + "')");
    Run("INSERT INTO t VALUES " + values);
  }

  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
  SQLHSTMT FStmt = SQL_NULL_HSTMT;
};

}  // namespace tarnell::test
