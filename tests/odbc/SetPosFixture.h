// The fixture of the positioned-operation and cursor tests: a statement on
// the suite's test server in either commit mode, a table t made and read by
// another connection, and a rowset of 10 bound column-wise.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "odbc/StatementFixture.h"

namespace tarnell::test {

// Parameters: autocommit mode, and the cursor type OpenRowset asks for.
class SetPosFixture : public StatementFixture, public ::testing::WithParamInterface<std::tuple<bool, SQLULEN>> {
 protected:
  void SetUp() override {
    StatementFixture::SetUp();
    if (!AutoCommit()) {
      ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
    }
  }
  void TearDown() override {
    SQLFreeStmt(FStmt, SQL_CLOSE);
    if (!AutoCommit()) {
      SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK);
      // The fixture's own clean-up runs on this connection: in a transaction
      // of its own it would hold the server's locks (and refuse the
      // disconnect) into the next test.
      SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0);
    }
    RunElsewhere("DROP TABLE t");
    StatementFixture::TearDown();
  }
  bool AutoCommit() const { return std::get<0>(GetParam()); }
  SQLULEN CursorType() const { return std::get<1>(GetParam()); }
  void Commit() {
    if (!AutoCommit()) {
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }

  // t (n int PRIMARY KEY, s varchar(20)) with rows 1 .. 10 ("row 1" ...), made by another connection;
  // `textCheck`, when given, is a CHECK constraint on s.
  void FillKeyed(const std::string& textCheck = "") {
    RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20)" +
                 (textCheck.empty() ? "" : " CHECK (" + textCheck + ")") + ")");
    FillRows();
  }
  // The same rows in t (n int, s varchar(20)), which has no key.
  void FillKeyless() {
    RunElsewhere("CREATE TABLE t (n int, s varchar(20))");
    FillRows();
  }
  void FillRows() {
    std::string values;
    for (int i = 1; i <= 10; ++i) {
      const std::string n = std::to_string(i);
      values += i > 1 ? ",(" : "(";
      values += n + ", 'row " + n + "')";
    }
    RunElsewhere("INSERT INTO t (n, s) VALUES " + values);
  }
  // A cursor of the suite's type over `sql` with n and s bound column-wise,
  // rowsets of 10, the first fetched; updatable unless `concurrency` says otherwise.
  void OpenRowset(const std::string& sql, SQLULEN concurrency = SQL_CONCUR_ROWVER) {
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQLLEN(concurrency)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(10), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_STATUS_PTR, FStatuses, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &FFetched, 0), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(sql))) << FirstMessage();
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, FN, 0, FNInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, FS, sizeof FS[0], FSInd), SQL_SUCCESS);
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  }
  void SetText(int row, const char* text) {
    std::snprintf(FS[row], sizeof FS[row], "%s", text);
    FSInd[row] = SQL_NTS;
  }
  // Runs `sql` on a connection of its own (autocommit) and hands its result to `read`.
  void Elsewhere(const std::string& sql, const std::function<void(SQLHSTMT)>& read = {}) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc), SQL_SUCCESS);
    Connect(dbc);
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    std::u16string text = Wide(sql);
    const SQLRETURN rc = SQLExecDirectW(stmt, Sql(text), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) {
      auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, stmt);
      ADD_FAILURE() << sql << ": " << (records.empty() ? "" : records[0].State + " " + records[0].Message);
    }
    if (read) read(stmt);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
  void RunElsewhere(const std::string& sql) { Elsewhere(sql); }
  // The table as another connection reads it: "n=s" in key order.
  std::vector<std::string> TableSeenByOther(const std::string& sql = "SELECT n, s FROM t ORDER BY n") {
    std::vector<std::string> rows;
    Elsewhere(sql, [&](SQLHSTMT stmt) {
      SQLINTEGER n = 0;
      char s[32];
      SQLLEN ind = 0;
      while (SQLFetch(stmt) == SQL_SUCCESS) {
        SQLGetData(stmt, 1, SQL_C_SLONG, &n, 0, nullptr);
        SQLGetData(stmt, 2, SQL_C_CHAR, s, sizeof s, &ind);
        rows.push_back(std::to_string(n) + "=" + (ind == SQL_NULL_DATA ? std::string("NULL") : std::string(s)));
      }
    });
    return rows;
  }
  // What SQLSetPos(row, ...) on a rowset of 10 answered (`rc`): the rows asked
  // for (every row for row 0) in `done`, but row 2 in SQL_ROW_ERROR with its
  // error holding `refusal` where one is given; SQLRowCount the rows written.
  void ExpectRowTwoOutcome(SQLRETURN rc, SQLSETPOSIROW row, SQLUSMALLINT done, const char* refusal) {
    const bool everyRow = row == 0;
    EXPECT_EQ(rc, !refusal ? SQL_SUCCESS : everyRow ? SQL_SUCCESS_WITH_INFO : SQL_ERROR) << FirstMessage();
    if (refusal) {
      EXPECT_EQ(DiagnosticPlaces(), std::vector<std::string>{"HY000 row 2 column -1"});
      EXPECT_NE(FirstMessage().find(refusal), std::string::npos) << FirstMessage();
    }
    for (int i = 0; i < 10; ++i) {
      const bool asked = everyRow || SQLSETPOSIROW(i + 1) == row;
      EXPECT_EQ(FStatuses[i], !asked ? SQL_ROW_SUCCESS : i == 1 && refusal ? SQL_ROW_ERROR : done) << "row " << i + 1;
    }
    SQLLEN count = -1;
    EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, (everyRow ? 10 : 1) - (refusal ? 1 : 0));
  }
  static std::vector<std::string> Numbered(std::vector<std::pair<int, std::string>> changes) {
    std::vector<std::string> rows;
    for (int i = 1; i <= 10; ++i) {
      const std::string n = std::to_string(i);
      rows.push_back(n + "=row " + n);
    }
    for (auto& [n, text] : changes) {
      if (n <= 10 && text.empty()) rows.erase(rows.begin() + (n - 1));
      else if (n <= 10) rows[size_t(n - 1)] = std::to_string(n) + "=" + text;
      else rows.push_back(std::to_string(n) + "=" + text);
    }
    return rows;
  }

  SQLINTEGER FN[10] = {};
  SQLLEN FNInd[10] = {};
  char FS[10][21] = {};
  SQLLEN FSInd[10] = {};
  SQLUSMALLINT FStatuses[10] = {};
  SQLULEN FFetched = 0;
};

// "AutoCommit_Static" and the like.
inline std::string SetPosParamName(const ::testing::TestParamInfo<std::tuple<bool, SQLULEN>>& info) {
  const SQLULEN type = std::get<1>(info.param);
  const char* cursor = type == SQL_CURSOR_STATIC ? "Static" : type == SQL_CURSOR_KEYSET_DRIVEN ? "Keyset" : "Dynamic";
  return std::string(std::get<0>(info.param) ? "AutoCommit_" : "ManualCommit_") + cursor;
}

}  // namespace tarnell::test
