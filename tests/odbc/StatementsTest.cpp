// Statements through unixODBC's Driver Manager on a connection to the test
// server: executing, describing, fetching rowsets into bound buffers,
// SQLGetData in pieces, row counts, further results and statement attributes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TdsTestServer.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/StatementFixture.h"

namespace tarnell::test {
namespace {

class Statements : public StatementFixture {};


// The README's job: create a table, insert, select it back through bound
// columns of three C types; the row count of the insert; the description.
TEST_F(Statements, CreateInsertSelect) {
  ASSERT_EQ(Exec("CREATE TABLE people (id int NOT NULL, name nvarchar(30), note varchar(10))"), SQL_SUCCESS)
      << FirstMessage();
  ASSERT_EQ(Exec("INSERT INTO people VALUES (1, N'Ana', 'a'), (2, N'Bob', NULL), (3, N'Cy', 'c')"),
            SQL_SUCCESS)
      << FirstMessage();
  SQLLEN count = -7;
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 3);

  std::u16string sql = Wide("SELECT id, name, note FROM people ORDER BY id");
  ASSERT_EQ(SQLPrepareW(FStmt, Sql(sql), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
  SQLSMALLINT columns = 0;
  EXPECT_EQ(SQLNumResultCols(FStmt, &columns), SQL_SUCCESS);
  EXPECT_EQ(columns, 3);

  SQLWCHAR name[32];
  SQLSMALLINT nameLength = 0, type = 0, digits = -1, nullable = -1;
  SQLULEN size = 0;
  ASSERT_EQ(SQLDescribeColW(FStmt, 2, name, 32, &nameLength, &type, &size, &digits, &nullable), SQL_SUCCESS);
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(name)), "name");
  EXPECT_EQ(nameLength, 4);
  EXPECT_EQ(type, SQL_WVARCHAR);
  EXPECT_EQ(size, 30u);
  EXPECT_EQ(digits, 0);
  EXPECT_EQ(nullable, SQL_NULLABLE);
  ASSERT_EQ(SQLDescribeColW(FStmt, 1, nullptr, 0, nullptr, &type, nullptr, nullptr, &nullable), SQL_SUCCESS);
  EXPECT_EQ(type, SQL_INTEGER);
  EXPECT_EQ(nullable, SQL_NO_NULLS);
  SQLLEN numeric = 0;
  EXPECT_EQ(SQLColAttributeW(FStmt, 3, SQL_DESC_LENGTH, nullptr, 0, nullptr, &numeric), SQL_SUCCESS);
  EXPECT_EQ(numeric, 10);
  EXPECT_EQ(SQLColAttributeW(FStmt, 0, SQL_DESC_COUNT, nullptr, 0, nullptr, &numeric), SQL_SUCCESS);
  EXPECT_EQ(numeric, 3);
  char label[16] = {};
  SQLSMALLINT labelLength = 0;
  EXPECT_EQ(SQLColAttributeW(FStmt, 1, SQL_DESC_LABEL, label, sizeof label, &labelLength, nullptr), SQL_SUCCESS);
  EXPECT_EQ(labelLength, 4);
  EXPECT_EQ(SQLDescribeColW(FStmt, 4, name, 32, nullptr, nullptr, nullptr, nullptr, nullptr), SQL_ERROR);
  EXPECT_EQ(FirstState(), "07009");

  SQLINTEGER id = 0;
  SQLWCHAR wide[8];
  char note[4];
  SQLLEN idInd = 0, wideInd = 0, noteInd = 0;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &id, 0, &idInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_WCHAR, wide, sizeof wide, &wideInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_CHAR, note, sizeof note, &noteInd), SQL_SUCCESS);
  struct Row {
    int id;
    std::string name;
    SQLLEN nameInd;
    std::string note;
    SQLLEN noteInd;
  };
  const Row expected[] = {{1, "Ana", 6, "a", 1}, {2, "Bob", 6, "", SQL_NULL_DATA}, {3, "Cy", 4, "c", 1}};
  for (const Row& row : expected) {
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(id, row.id);
    EXPECT_EQ(idInd, 4);
    std::u16string got(reinterpret_cast<char16_t*>(wide));
    EXPECT_EQ(got, Wide(row.name));
    EXPECT_EQ(wideInd, row.nameInd);
    EXPECT_EQ(noteInd, row.noteInd);
    if (row.noteInd > 0) {
      EXPECT_EQ(std::string(note), row.note);
    }
  }
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
  EXPECT_EQ(SQLCloseCursor(FStmt), SQL_SUCCESS);
  EXPECT_EQ(SQLCloseCursor(FStmt), SQL_ERROR);
  EXPECT_EQ(FirstState(), "24000");
  // Prepared once, executed again.
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(SQLExecute(FStmt), SQL_ERROR);
  EXPECT_EQ(FirstState(), "24000");
}

// Rowsets of 10 over 25 rows, column-wise (BufferLength 0 for the integers)
// and row-wise: 10, 10, 5 with SQL_ROW_NOROW for the missing positions, then NO_DATA.
// Columns are named as the query named them: repeated names stay repeated
// (whatever their case) and an unnamed column reads "" and SQL_UNNAMED, in
// SQLDescribeCol and in each name attribute of SQLColAttribute.
TEST_F(Statements, ColumnsKeepTheNamesTheQueryGave) {
  struct Case {
    const char* Sql;
    std::vector<std::string> Names;
  };
  const Case cases[] = {
      {"SELECT 1 AS a, 2 AS a, 3 AS a, 4 AS user_id, 5 AS USER_ID", {"a", "a", "a", "user_id", "USER_ID"}},
      {"SELECT 1, 2", {"", ""}},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode == SQL_AUTOCOMMIT_ON ? "autocommit: " : "manual commit: ") + c.Sql);
      ASSERT_EQ(Exec(c.Sql), SQL_SUCCESS) << FirstMessage();
      for (SQLUSMALLINT i = 1; i <= c.Names.size(); ++i) {
        const std::string& expected = c.Names[i - 1];
        SQLWCHAR name[32] = {u'?'};
        SQLSMALLINT length = -1;
        ASSERT_EQ(SQLDescribeColW(FStmt, i, name, 32, &length, nullptr, nullptr, nullptr, nullptr), SQL_SUCCESS);
        EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(name)), expected) << i;
        EXPECT_EQ(length, SQLSMALLINT(expected.size())) << i;
        for (const SQLUSMALLINT field : {SQL_DESC_NAME, SQL_DESC_LABEL, SQL_DESC_BASE_COLUMN_NAME}) {
          SQLWCHAR text[32] = {u'?'};
          SQLSMALLINT bytes = -1;
          ASSERT_EQ(SQLColAttributeW(FStmt, i, field, text, sizeof text, &bytes, nullptr), SQL_SUCCESS);
          EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(text)), expected) << i << " field " << field;
        }
        SQLLEN unnamed = -1;
        ASSERT_EQ(SQLColAttributeW(FStmt, i, SQL_DESC_UNNAMED, nullptr, 0, nullptr, &unnamed), SQL_SUCCESS);
        EXPECT_EQ(unnamed, expected.empty() ? SQL_UNNAMED : SQL_NAMED) << i;
      }
      // The values are each column's own.
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
      for (SQLUSMALLINT i = 1; i <= c.Names.size(); ++i) {
        SQLINTEGER value = 0;
        ASSERT_EQ(SQLGetData(FStmt, i, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, i);
      }
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    }
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

TEST_F(Statements, RowsetsOfTenOverTwentyFiveRows) {
  FillNumbers(25);
  SQLINTEGER n[10];
  SQLLEN nInd[10];
  SQLUSMALLINT statuses[10];
  SQLULEN fetched = 0;
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(10), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT n, s FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n, 0, nInd), SQL_SUCCESS);
  int next = 1;
  for (SQLULEN expected : {10u, 10u, 5u}) {
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(fetched, expected);
    for (SQLULEN i = 0; i < 10; ++i) {
      if (i < expected) {
        EXPECT_EQ(statuses[i], SQL_ROW_SUCCESS);
        EXPECT_EQ(n[i], next++);
        EXPECT_EQ(nInd[i], 4);
      } else {
        EXPECT_EQ(statuses[i], SQL_ROW_NOROW);
      }
    }
  }
  EXPECT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_NO_DATA);
  EXPECT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY106");

  // Row-wise: one structure per row.
  struct Row {
    SQLINTEGER n;
    SQLLEN nInd;
    char s[12];
    SQLLEN sInd;
  } rows[10];
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_BIND_TYPE, Int(sizeof(Row)), 0), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT n, s FROM t WHERE n > 20 ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &rows[0].n, 0, &rows[0].nInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, rows[0].s, sizeof rows[0].s, &rows[0].sInd), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(fetched, 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(rows[i].n, 21 + i);
    EXPECT_EQ(std::string(rows[i].s), "row " + std::to_string(21 + i));
    EXPECT_EQ(rows[i].sInd, 6);
  }
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
}

// SQLExtendedFetch, ODBC 2's block fetch: a rowset of SQL_ROWSET_SIZE rows
// whatever SQL_ATTR_ROW_ARRAY_SIZE says (which it leaves as it was), the
// count and the row statuses written where the call says. A rowset with a
// failed row answers SQL_SUCCESS_WITH_INFO, even when every row failed, adds
// 01S01 and reports a row that only carries a warning as SQL_ROW_SUCCESS;
// without a failed row the warnings stay as SQLFetchScroll reports them.
//
// Every handle keeps its records in one order: by severity (errors, then
// warnings by state, 01S01 above 01004), and in the order they came within
// a state. So the 01S01 added after the rows were read still comes before a
// row's 01004, as the driver reads back any other handle's records; a rule
// of its own for this one call would make SQLExtendedFetch the one place
// where a warning of lower rank comes first.
TEST_F(Statements, ExtendedFetchRowsets) {
  Run("CREATE TABLE t (n int, s varchar(20))");
  Run("INSERT INTO t VALUES (1, 'a'), (2, 'longer'), (300, 'b'), (400, 'c')");
  SQLSCHAR n[3];
  char text[3][4];
  SQLLEN textInd[3];
  SQLULEN fetched = 0;
  SQLUSMALLINT statuses[3];
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ROWSET_SIZE, Int(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
  const struct {
    const char* Where;
    SQLRETURN Rc;
    SQLULEN Fetched;
    std::vector<SQLUSMALLINT> Statuses;
    std::vector<std::string> Records;  // state and row number
  } cases[] = {
      {"n IN (1, 2)", SQL_SUCCESS_WITH_INFO, 2, {SQL_ROW_SUCCESS, SQL_ROW_SUCCESS_WITH_INFO}, {"01004 row 2"}},
      {"n IN (1, 2, 300)",
       SQL_SUCCESS_WITH_INFO,
       3,
       {SQL_ROW_SUCCESS, SQL_ROW_SUCCESS, SQL_ROW_ERROR},
       {"22003 row 3", "01S01 row -1", "01004 row 2"}},
      {"n > 200", SQL_SUCCESS_WITH_INFO, 2, {SQL_ROW_ERROR, SQL_ROW_ERROR},
       {"22003 row 1", "22003 row 2", "01S01 row -1"}},
      {"n = 1", SQL_SUCCESS, 1, {SQL_ROW_SUCCESS}, {}},
      {"n > 1000", SQL_NO_DATA, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where);
    ASSERT_EQ(Exec(std::string("SELECT n, s FROM t WHERE ") + c.Where + " ORDER BY n"), SQL_SUCCESS)
        << FirstMessage();
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_STINYINT, n, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, text, sizeof text[0], textInd), SQL_SUCCESS);
    std::fill(std::begin(statuses), std::end(statuses), SQLUSMALLINT{99});
    fetched = 99;
    EXPECT_EQ(SQLExtendedFetch(FStmt, SQL_FETCH_NEXT, 0, &fetched, statuses), c.Rc);
    EXPECT_EQ(fetched, c.Fetched);
    EXPECT_EQ(std::vector<SQLUSMALLINT>(statuses, statuses + c.Fetched), c.Statuses);
    std::vector<std::string> records;
    for (const TDiagRecord& record : ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt)) {
      SQLLEN row = 0;
      const auto number = static_cast<SQLSMALLINT>(records.size() + 1);
      SQLGetDiagFieldW(SQL_HANDLE_STMT, FStmt, number, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr);
      records.push_back(record.State + " row " + std::to_string(row));
    }
    EXPECT_EQ(records, c.Records);
    SQLULEN arraySize = 0;
    ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, &arraySize, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(arraySize, 1u);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  }
  // The rows of a rowset read, the next call reads on from them.
  ASSERT_EQ(Exec("SELECT n, s FROM t WHERE n < 100 ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_STINYINT, n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ROWSET_SIZE, Int(1), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLExtendedFetch(FStmt, SQL_FETCH_NEXT, 0, &fetched, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n[0], 1);
  EXPECT_EQ(SQLExtendedFetch(FStmt, SQL_FETCH_NEXT, 0, nullptr, statuses), SQL_SUCCESS);
  EXPECT_EQ(n[0], 2);
  EXPECT_EQ(statuses[0], SQL_ROW_SUCCESS);
  EXPECT_EQ(SQLExtendedFetch(FStmt, SQL_FETCH_NEXT, 0, &fetched, statuses), SQL_NO_DATA);
}

// A static cursor scrolls: next, prior, relative, absolute from the end, last.
TEST_F(Statements, StaticCursorScrolls) {
  FillNumbers(25);
  SQLINTEGER n[10];
  SQLULEN fetched = 0;
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(10), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT n FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n, 0, nullptr), SQL_SUCCESS);
  struct Step {
    SQLSMALLINT orientation;
    SQLLEN offset;
    SQLRETURN rc;
    int first;
    SQLULEN rows;
  } steps[] = {
      {SQL_FETCH_NEXT, 0, SQL_SUCCESS, 1, 10},     {SQL_FETCH_NEXT, 0, SQL_SUCCESS, 11, 10},
      {SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 1, 10},    {SQL_FETCH_RELATIVE, 13, SQL_SUCCESS, 14, 10},
      {SQL_FETCH_ABSOLUTE, -5, SQL_SUCCESS, 21, 5}, {SQL_FETCH_ABSOLUTE, 11, SQL_SUCCESS, 11, 10},
      {SQL_FETCH_RELATIVE, -15, SQL_NO_DATA, 0, 0}, {SQL_FETCH_LAST, 0, SQL_SUCCESS, 16, 10},
      {SQL_FETCH_NEXT, 0, SQL_NO_DATA, 0, 0},       {SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 16, 10},
      {SQL_FETCH_FIRST, 0, SQL_SUCCESS, 1, 10},     {SQL_FETCH_PRIOR, 0, SQL_NO_DATA, 0, 0},
      // The largest offsets: after the end or before the start, from where the next move comes back.
      {SQL_FETCH_NEXT, 0, SQL_SUCCESS, 1, 10},      {SQL_FETCH_RELATIVE, INT64_MAX, SQL_NO_DATA, 0, 0},
      {SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 16, 10},    {SQL_FETCH_ABSOLUTE, INT64_MIN, SQL_NO_DATA, 0, 0},
      {SQL_FETCH_NEXT, 0, SQL_SUCCESS, 1, 10},      {SQL_FETCH_RELATIVE, INT64_MIN, SQL_NO_DATA, 0, 0},
      {SQL_FETCH_ABSOLUTE, INT64_MAX, SQL_NO_DATA, 0, 0}, {SQL_FETCH_PRIOR, 0, SQL_SUCCESS, 16, 10},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.orientation) + " " + std::to_string(step.offset));
    ASSERT_EQ(SQLFetchScroll(FStmt, step.orientation, step.offset), step.rc) << FirstMessage();
    EXPECT_EQ(fetched, step.rows);
    if (step.rows > 0) {
      EXPECT_EQ(n[0], step.first);
      EXPECT_EQ(n[step.rows - 1], step.first + int(step.rows) - 1);
    }
  }
  EXPECT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_BOOKMARK, 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY106");
}

// SQLGetData of 100 characters into 41 bytes: 40, 40, 20, then NO_DATA;
// binary in pieces; NULL with and without an indicator.
TEST_F(Statements, GetDataInPieces) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += char('a' + i % 26);
  ASSERT_EQ(Exec("SELECT '" + hundred + "' AS txt, CAST(0x0102030405 AS varbinary(10)) AS bin, " +
                 "CAST(NULL AS int) AS nothing, N'" + hundred + "' AS wtxt"),
            SQL_SUCCESS)
      << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  char piece[41];
  SQLLEN ind = 0;
  std::string whole;
  for (size_t expected : {40u, 40u, 20u}) {
    const SQLRETURN rc = SQLGetData(FStmt, 1, SQL_C_CHAR, piece, sizeof piece, &ind);
    ASSERT_EQ(rc, expected == 20 ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO) << FirstMessage();
    if (rc == SQL_SUCCESS_WITH_INFO) {
      EXPECT_EQ(FirstState(), "01004");
    }
    EXPECT_EQ(std::strlen(piece), expected);
    whole += piece;
  }
  EXPECT_EQ(whole, hundred);
  EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, piece, sizeof piece, &ind), SQL_NO_DATA);

  unsigned char bytes[2];
  std::vector<unsigned char> got;
  SQLRETURN rc;
  while ((rc = SQLGetData(FStmt, 2, SQL_C_BINARY, bytes, sizeof bytes, &ind)) != SQL_NO_DATA) {
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << FirstMessage();
    got.insert(got.end(), bytes, bytes + std::min<SQLLEN>(ind, sizeof bytes));
  }
  EXPECT_EQ(got, (std::vector<unsigned char>{1, 2, 3, 4, 5}));

  SQLINTEGER value = 0;
  EXPECT_EQ(SQLGetData(FStmt, 3, SQL_C_SLONG, &value, 0, &ind), SQL_SUCCESS);
  EXPECT_EQ(ind, SQL_NULL_DATA);
  EXPECT_EQ(SQLGetData(FStmt, 3, SQL_C_SLONG, &value, 0, &ind), SQL_NO_DATA);

  SQLWCHAR wpiece[31];
  std::u16string wwhole;
  while ((rc = SQLGetData(FStmt, 4, SQL_C_WCHAR, wpiece, sizeof wpiece, &ind)) != SQL_NO_DATA) {
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << FirstMessage();
    wwhole += reinterpret_cast<char16_t*>(wpiece);
  }
  EXPECT_EQ(wwhole, Wide(hundred));
  EXPECT_EQ(SQLGetData(FStmt, 5, SQL_C_CHAR, piece, sizeof piece, &ind), SQL_ERROR);
  EXPECT_EQ(FirstState(), "07009");

  // A NULL without an indicator.
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT CAST(NULL AS int)"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22002");
}

// Row counts; an UPDATE of no rows gives NO_DATA under ODBC 3 and SUCCESS under ODBC 2.
TEST_F(Statements, RowCountsAndNoData) {
  FillNumbers(5);
  SQLLEN count = 0;
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY010");
  ASSERT_EQ(Exec("UPDATE t SET n = n + 100 WHERE n > 2"), SQL_SUCCESS);
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Exec("UPDATE t SET n = 0 WHERE n = 3"), SQL_NO_DATA);
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 0);
  Run("DROP TABLE t");
  CloseAll();

  Open(SQL_OV_ODBC2);
  FillNumbers(2);
  EXPECT_EQ(Exec("DELETE FROM t WHERE n = 9"), SQL_SUCCESS);
}

// A statement of a batch that fails is a result of its own (SQL_ERROR with its
// message); the batch's later statements ran and their results follow it.
TEST_F(Statements, BatchGoesOnAfterAFailedStatement) {
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_ON ? "autocommit" : "manual commit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0), SQL_SUCCESS);
    ASSERT_EQ(Exec("SELECT 1; SELECT 1/0; SELECT 3"), SQL_SUCCESS) << FirstMessage();
    std::vector<SQLINTEGER> rows;
    std::vector<SQLRETURN> outcomes;
    SQLRETURN more = SQL_SUCCESS;
    do {
      for (SQLINTEGER value = 0; SQLFetch(FStmt) == SQL_SUCCESS;) {
        ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        rows.push_back(value);
      }
      more = SQLMoreResults(FStmt);
      outcomes.push_back(more);
      if (more == SQL_ERROR) {
        EXPECT_NE(FirstMessage().find("Divide by zero"), std::string::npos) << FirstMessage();
      }
    } while (more != SQL_NO_DATA && outcomes.size() < 5);
    EXPECT_EQ(rows, (std::vector<SQLINTEGER>{1, 3}));
    EXPECT_EQ(outcomes, (std::vector<SQLRETURN>{SQL_ERROR, SQL_SUCCESS, SQL_NO_DATA}));
    // Closed after the failure, the rest of the batch is dropped and the session is free.
    ASSERT_EQ(Exec("SELECT 1; SELECT 1/0; SELECT 3"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLMoreResults(FStmt), SQL_ERROR);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(FirstText("SELECT 4"), "4");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
  }
}

// Further results of a batch: two result sets, then the end; the count of
// the statement between them is a result of its own.
TEST_F(Statements, MoreResults) {
  FillNumbers(3);
  SQLINTEGER n = 0;
  EXPECT_EQ(SQLMoreResults(FStmt), SQL_NO_DATA);
  ASSERT_EQ(Exec("SELECT n FROM t WHERE n = 1; UPDATE t SET n = n * 10 WHERE n > 1; SELECT n FROM t ORDER BY n"),
            SQL_SUCCESS)
      << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(SQLMoreResults(FStmt), SQL_SUCCESS) << FirstMessage();
  SQLSMALLINT columns = -1;
  SQLLEN count = 0;
  EXPECT_EQ(SQLNumResultCols(FStmt, &columns), SQL_SUCCESS);
  EXPECT_EQ(columns, 0);
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(SQLMoreResults(FStmt), SQL_SUCCESS) << FirstMessage();
  std::vector<int> second;
  while (SQLFetch(FStmt) == SQL_SUCCESS) second.push_back(n);
  EXPECT_EQ(second, (std::vector<int>{1, 20, 30}));
  EXPECT_EQ(SQLMoreResults(FStmt), SQL_NO_DATA);
  // The session is free again.
  ASSERT_EQ(Exec("SELECT COUNT(*) FROM t"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(n, 3);
  // A result closed half-read leaves the session usable.
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT n FROM t; SELECT n FROM t"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT 42"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(n, 42);
}

// What each result of the open execution shows, SQLMoreResults moving on:
// "rows 1 2" (the first column of a result set), "count 3" (SQLRowCount of
// a result without columns) or "error 22012" (a statement that failed).
std::vector<std::string> ResultChain(SQLHSTMT stmt) {
  std::vector<std::string> results;
  for (SQLRETURN more = SQL_SUCCESS; more != SQL_NO_DATA && results.size() < 10; more = SQLMoreResults(stmt)) {
    if (more == SQL_ERROR) {
      const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, stmt);
      results.push_back("error " + (records.empty() ? std::string() : records[0].State));
      continue;
    }
    SQLSMALLINT columns = 0;
    EXPECT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
    if (columns == 0) {
      SQLLEN count = 0;
      EXPECT_EQ(SQLRowCount(stmt, &count), SQL_SUCCESS);
      results.push_back("count " + std::to_string(count));
      // No cursor is open on a count.
      EXPECT_EQ(SQLFetch(stmt), SQL_ERROR);
      continue;
    }
    std::string rows = "rows";
    for (SQLINTEGER n = 0; SQLFetch(stmt) == SQL_SUCCESS;) {
      EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
      rows += " " + std::to_string(n);
    }
    results.push_back(rows);
  }
  return results;
}

// Each statement of a batch that returns no rows gives its row count as a
// result of its own, in order with the result sets: SQLRowCount after the
// execution is the first statement's, SQLMoreResults moves to the next count
// or result set. SET NOCOUNT ON leaves no counts; a procedure's own
// statements are not results of the batch.
TEST_F(Statements, EachStatementOfABatchIsAResult) {
  struct Case {
    const char* Batch;
    SQLRETURN Executed;
    std::vector<std::string> Results;
  };
  const Case cases[] = {
      {"UPDATE t SET s = 'a' WHERE n < 3; UPDATE t SET s = 'b' WHERE n >= 3; DELETE FROM t WHERE n > 99",
       SQL_SUCCESS, {"count 2", "count 3", "count 0"}},
      {"INSERT INTO t VALUES (6, 'six'); SELECT n FROM t WHERE n > 4 ORDER BY n; UPDATE t SET s = 'c' WHERE n > 4",
       SQL_SUCCESS, {"count 1", "rows 5 6", "count 2"}},
      {"SELECT n FROM t WHERE n = 1; DELETE FROM t WHERE n = 6; UPDATE t SET s = 'd' WHERE n = 1; SELECT n FROM t "
       "WHERE n < 3 ORDER BY n",
       SQL_SUCCESS, {"rows 1", "count 1", "count 1", "rows 1 2"}},
      // An empty result set, then a count read behind it.
      {"SELECT n FROM t WHERE n > 99; UPDATE t SET s = 'e' WHERE n = 2", SQL_SUCCESS, {"rows", "count 1"}},
      // The first count is 0: the execution says SQL_NO_DATA, the chain goes on.
      {"DELETE FROM t WHERE n > 99; UPDATE t SET s = 'f' WHERE n < 3", SQL_NO_DATA, {"count 0", "count 2"}},
      {"SET NOCOUNT ON; UPDATE t SET s = 'g' WHERE n < 3; UPDATE t SET s = 'h'; SET NOCOUNT OFF", SQL_SUCCESS,
       {"count -1"}},
      {"CREATE TABLE u (x int); INSERT INTO u VALUES (1), (2); DROP TABLE u", SQL_SUCCESS, {"count 2"}},
      {"EXEC counts", SQL_SUCCESS, {"rows 1"}},
      {"EXEC counts; UPDATE t SET s = 'i' WHERE n = 5", SQL_SUCCESS, {"rows 1", "count 1"}},
      // A statement that fails between them is a result of its own.
      {"SELECT n FROM t WHERE n = 1; SELECT 1/0; UPDATE t SET s = 'j' WHERE n < 3; UPDATE t SET s = 'k' WHERE n = 1",
       SQL_SUCCESS, {"rows 1", "error 22012", "count 2", "count 1"}},
      // One that fails after a count is a result of its own: the execution tells the count.
      {"UPDATE t SET s = 'l' WHERE n < 3; SELECT 1/0; UPDATE t SET s = 'm' WHERE n = 1", SQL_SUCCESS,
       {"count 2", "error 22012", "count 1"}},
      // One that fails before any result fails the execution, as a single statement would.
      {"SELECT 1/0; UPDATE t SET s = 'm' WHERE n = 1", SQL_ERROR, {}},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_ON ? "autocommit" : "manual commit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0), SQL_SUCCESS);
    FillNumbers(5);
    Run("CREATE PROCEDURE counts AS UPDATE t SET s = 'p' WHERE n < 3; SELECT n FROM t WHERE n = 1; "
        "UPDATE t SET s = 'q'");
    // A static cursor reads a result set whole as it opens.
    for (const SQLULEN cursor : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC}) {
      ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0), SQL_SUCCESS);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(cursor == SQL_CURSOR_STATIC ? "static: " : "forward-only: ") + c.Batch);
        ASSERT_EQ(Exec(c.Batch), c.Executed) << FirstMessage();
        if (c.Executed == SQL_ERROR) EXPECT_EQ(SQLMoreResults(FStmt), SQL_NO_DATA);
        else EXPECT_EQ(ResultChain(FStmt), c.Results);
        // The session is free again.
        EXPECT_EQ(FirstText("SELECT 7"), "7");
      }
    }
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_FORWARD_ONLY), 0), SQL_SUCCESS);
    Run("DROP PROCEDURE counts");
    Run("DROP TABLE t");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
  }
}

// Results of a batch not reached yet go when the statement is closed, runs
// again or is freed: the session is free for the next statement, on the same
// handle or another one, and for the end of the transaction.
TEST_F(Statements, ResultsNotReachedGoWithTheStatement) {
  const std::string batch = "UPDATE t SET s = 'a' WHERE n < 3; UPDATE t SET s = 'b'; SELECT n FROM t ORDER BY n";
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_ON ? "autocommit" : "manual commit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0), SQL_SUCCESS);
    FillNumbers(3);
    SQLLEN count = 0;
    // Closed after the first count.
    ASSERT_EQ(Exec(batch), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(SQLMoreResults(FStmt), SQL_NO_DATA);
    EXPECT_EQ(FirstText("SELECT COUNT(*) FROM t WHERE s = 'b'"), "3");
    // Run again without closing, after the second count.
    std::u16string text = Wide(batch);
    ASSERT_EQ(SQLExecDirectW(FStmt, Sql(text), SQL_NTS), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLMoreResults(FStmt), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirectW(FStmt, Sql(text), SQL_NTS), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 2);
    // Prepared anew.
    std::u16string other = Wide("SELECT COUNT(*) FROM t");
    ASSERT_EQ(SQLPrepareW(FStmt, Sql(other), SQL_NTS), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    // Freed: another statement of the connection runs, and the transaction ends.
    ASSERT_EQ(Exec(batch), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, FStmt), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
    EXPECT_EQ(FirstText("SELECT COUNT(*) FROM t WHERE s = 'b'"), "3");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS) << FirstMessage();
    Run("DROP TABLE t");
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
  }
  // A connection that goes with such a statement open frees it.
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc), SQL_SUCCESS);
  Connect(dbc);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
  std::u16string text = Wide("CREATE TABLE u (x int); INSERT INTO u VALUES (1), (2); SELECT x FROM u; DROP TABLE u");
  ASSERT_EQ(SQLExecDirectW(stmt, Sql(text), SQL_NTS), SQL_SUCCESS);
  SQLLEN count = 0;
  EXPECT_EQ(SQLRowCount(stmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(SQLDisconnect(dbc), SQL_SUCCESS);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
  EXPECT_EQ(FirstText("SELECT 5"), "5");
}

// Statement attributes: what the driver cannot give is reported with the
// value it used (01S02); cursor attributes are fixed once a statement is prepared.
TEST_F(Statements, Attributes) {
  SQLULEN value = 99;
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_MAX_ROWS, Int(5), 0), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstState(), "01S02");
  EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_MAX_ROWS, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, 0u);
  // Positioned changes are optimistic: locking becomes row versions.
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_LOCK), 0), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstState(), "01S02");
  EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, SQLULEN(SQL_CONCUR_ROWVER));
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_READ_ONLY), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, SQLULEN(SQL_CONCUR_READ_ONLY));
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_ROWVER), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, SQLULEN(SQL_CURSOR_STATIC));
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(7), 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY024");
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_QUERY_TIMEOUT, Int(12), 0), SQL_SUCCESS);
  EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_QUERY_TIMEOUT, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, 12u);

  SQLHDESC ard = SQL_NULL_HDESC, allocated = SQL_NULL_HDESC;
  EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &allocated), SQL_SUCCESS);
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, allocated, 0), SQL_SUCCESS);
  SQLHDESC current = SQL_NULL_HDESC;
  EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &current, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(current, allocated);
  // Freeing it gives the statement its own ARD back.
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, allocated), SQL_SUCCESS);
  EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &current, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(current, ard);

  std::u16string sql = Wide("SELECT 1");
  ASSERT_EQ(SQLPrepareW(FStmt, Sql(sql), SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_FORWARD_ONLY), 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY011");
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS);
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "24000");
}

// A statement whose execution failed is back where it was before it: with
// no cursor (SQLCloseCursor finds none), its cursor attributes change, and
// the next execution opens the cursor asked for; a prepared statement stays
// prepared, its cursor attributes fixed. A failed batch with a result after
// the failure too; in both commit modes.
TEST_F(Statements, CursorAttributesChangeAfterAFailedExecution) {
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_ON ? "autocommit" : "manual commit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const char* failing : {"SELECT * FROM no_such_table", "SELECT 1/0; SELECT 3"}) {
      SCOPED_TRACE(failing);
      std::u16string text = Wide(failing);
      ASSERT_EQ(SQLExecDirectW(FStmt, Sql(text), SQL_NTS), SQL_ERROR);
      EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_READ_ONLY), 0), SQL_SUCCESS)
          << FirstMessage();
      EXPECT_EQ(SQLCloseCursor(FStmt), SQL_ERROR);
      EXPECT_EQ(FirstState(), "24000");
      // Run again without a close: the static cursor scrolls.
      std::u16string rows = Wide("SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3");
      ASSERT_EQ(SQLExecDirectW(FStmt, Sql(rows), SQL_NTS), SQL_SUCCESS) << FirstMessage();
      SQLINTEGER value = 0;
      ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
      EXPECT_EQ(value, 3);
      ASSERT_EQ(SQLCloseCursor(FStmt), SQL_SUCCESS);
      ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_FORWARD_ONLY), 0), SQL_SUCCESS);
    }
    ASSERT_EQ(Prepare("SELECT * FROM no_such_table"), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(FStmt), SQL_ERROR);
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0), SQL_ERROR);
    EXPECT_EQ(FirstState(), "HY011");
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    if (mode == SQL_AUTOCOMMIT_OFF) {
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK), SQL_SUCCESS);
    }
  }
}

// A server error reaches the application with the server's message; the statement runs again.
TEST_F(Statements, ServerErrors) {
  EXPECT_EQ(Exec("SELECT * FROM no_such_table"), SQL_ERROR);
  EXPECT_NE(FirstMessage().find("no_such_table"), std::string::npos) << FirstMessage();
  ASSERT_EQ(Exec("SELECT 1"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
}

// Parameters: markers counted outside strings and comments, described, bound
// in several C types, a NULL, a value too long for its column size.
TEST_F(Statements, Parameters) {
  Run("CREATE TABLE t (n int, s varchar(20))");
  std::u16string sql = Wide("INSERT INTO t /* ? */ VALUES (?, ?) -- '?'");
  ASSERT_EQ(SQLPrepareW(FStmt, Sql(sql), SQL_NTS), SQL_SUCCESS);
  SQLSMALLINT count = 0;
  EXPECT_EQ(SQLNumParams(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 2);
  SQLINTEGER n = 0;
  char text[32] = {};
  SQLLEN nInd = 0, textInd = SQL_NTS;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, &nInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text, sizeof text, &textInd),
            SQL_SUCCESS);
  SQLSMALLINT type = 0, digits = -1, nullable = 0;
  SQLULEN size = 0;
  EXPECT_EQ(SQLDescribeParam(FStmt, 2, &type, &size, &digits, &nullable), SQL_SUCCESS);
  EXPECT_EQ(type, SQL_VARCHAR);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(nullable, SQL_NULLABLE);
  EXPECT_EQ(SQLDescribeParam(FStmt, 3, &type, &size, &digits, &nullable), SQL_ERROR);
  EXPECT_EQ(FirstState(), "07009");
  struct Row {
    int n;
    const char* text;
    SQLLEN textInd;
  } rows[] = {{1, "one", SQL_NTS}, {2, "two and more", 3}, {3, nullptr, SQL_NULL_DATA}};
  for (const Row& row : rows) {
    n = row.n;
    std::strcpy(text, row.text ? row.text : "");
    textInd = row.textInd;
    ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
    SQLLEN affected = 0;
    EXPECT_EQ(SQLRowCount(FStmt, &affected), SQL_SUCCESS);
    EXPECT_EQ(affected, 1);
  }
  // Longer than the column size given: 22001, nothing inserted.
  n = 4;
  std::strcpy(text, "twenty-one characters");
  textInd = SQL_NTS;
  EXPECT_EQ(SQLExecute(FStmt), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22001");

  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  double limit = 1.5;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_FLOAT, 15, 0, &limit, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT n, s FROM t WHERE n > ? ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FetchPairs(), (std::vector<std::string>{"2=two", "3=NULL"}));

  // A precision or decimal digits a numeric type cannot hold; none is taken
  // in part (65,537 read as its low 16 bits would be precision 1).
  const struct {
    SQLSMALLINT Type;
    SQLULEN Size;
    SQLSMALLINT Digits;
  } refused[] = {{SQL_DECIMAL, 10, 70},  {SQL_DECIMAL, 10, -1},   {SQL_NUMERIC, 65537, 2},
                 {SQL_DECIMAL, 65, 0},   {SQL_FLOAT, 65589, 0},   {SQL_NUMERIC, SQLULEN(-1), 0}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::to_string(c.Type) + " " + std::to_string(c.Size) + "," + std::to_string(c.Digits));
    EXPECT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, c.Type, c.Size, c.Digits, text, 0, nullptr),
              SQL_ERROR);
    EXPECT_EQ(FirstState(), "HY104");
  }
}

// A parameter array run row by row: the row marked SQL_PARAM_IGNORE is skipped
// and reported unused; every row counts as processed.
TEST_F(Statements, ParameterArrayWithAnIgnoredRow) {
  Run("CREATE TABLE t (n int, s varchar(20))");
  SQLINTEGER n[3] = {10, 20, 30};
  SQLWCHAR s[3][8] = {};
  SQLLEN sInd[3] = {SQL_NTS, SQL_NTS, SQL_NTS};
  for (int i = 0; i < 3; ++i) {
    const std::u16string text = Wide("v" + std::to_string(i));
    std::memcpy(s[i], text.c_str(), (text.size() + 1) * 2);
  }
  SQLUSMALLINT operations[3] = {SQL_PARAM_PROCEED, SQL_PARAM_IGNORE, SQL_PARAM_PROCEED};
  SQLUSMALLINT statuses[3] = {99, 99, 99};
  SQLULEN processed = 0;
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_OPERATION_PTR, operations, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 20, 0, s, sizeof s[0], sInd),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("INSERT INTO t VALUES (?, ?)"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(processed, 3u);
  EXPECT_EQ(statuses[0], SQL_PARAM_SUCCESS);
  EXPECT_EQ(statuses[1], SQL_PARAM_UNUSED);
  EXPECT_EQ(statuses[2], SQL_PARAM_SUCCESS);
  SQLLEN affected = 0;
  EXPECT_EQ(SQLRowCount(FStmt, &affected), SQL_SUCCESS);
  EXPECT_EQ(affected, 2);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT n, s FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FetchPairs(), (std::vector<std::string>{"10=v0", "30=v2"}));
}

// A parameter array of an INSERT goes to the server as batches of rows. A row
// whose value cannot be converted stops the array there: the rows before it
// run, it is in error, the rest unused. A row the server refuses undoes the
// whole array (it runs in one transaction): every row sent is in error.
TEST_F(Statements, ParameterArrayAsNativeBatch) {
  Run("CREATE TABLE t (n int PRIMARY KEY, s varchar(5))");
  struct Case {
    std::vector<int> keys;
    std::vector<const char*> texts;
    SQLRETURN rc;
    std::string state;
    std::vector<SQLUSMALLINT> statuses;
    SQLULEN processed;
    SQLLEN rowCount;  // when the execution succeeds
    int rowsInTable;
  } cases[] = {
      {{1, 2, 3, 4}, {"a", "b", "c", "d"}, SQL_SUCCESS, "", {SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS}, 4, 4, 4},
      {{5, 6, 7, 8}, {"e", "too long", "g", "h"}, SQL_ERROR, "22001", {SQL_PARAM_SUCCESS, SQL_PARAM_ERROR, SQL_PARAM_UNUSED, SQL_PARAM_UNUSED}, 2, 0, 5},
      {{9, 10, 1, 11}, {"i", "j", "k", "l"}, SQL_ERROR, "", {SQL_PARAM_ERROR, SQL_PARAM_ERROR, SQL_PARAM_ERROR, SQL_PARAM_ERROR}, 4, 0, 5},
  };
  for (const Case& c : cases) {
    SQLINTEGER n[4];
    char s[4][16] = {};
    SQLLEN sInd[4];
    for (int i = 0; i < 4; ++i) {
      n[i] = c.keys[size_t(i)];
      std::strcpy(s[i], c.texts[size_t(i)]);
      sInd[i] = SQL_NTS;
    }
    SQLUSMALLINT statuses[4] = {99, 99, 99, 99};
    SQLULEN processed = 0;
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(4), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, n, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 5, 0, s, sizeof s[0], sInd),
              SQL_SUCCESS);
    const SQLRETURN rc = Exec("INSERT INTO t VALUES (?, ?)");
    EXPECT_EQ(rc, c.rc) << c.keys[0] << ": " << FirstMessage();
    if (!c.state.empty()) {
      EXPECT_EQ(FirstState(), c.state) << c.keys[0];
    }
    EXPECT_EQ(std::vector<SQLUSMALLINT>(statuses, statuses + 4), c.statuses) << c.keys[0];
    EXPECT_EQ(processed, c.processed) << c.keys[0];
    if (rc == SQL_SUCCESS) {
      SQLLEN affected = 0;
      EXPECT_EQ(SQLRowCount(FStmt, &affected), SQL_SUCCESS);
      EXPECT_EQ(affected, c.rowCount);
    }
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(Exec("SELECT COUNT(*) FROM t"), SQL_SUCCESS) << FirstMessage();
    SQLINTEGER count = -1;
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_SLONG, &count, 0, nullptr)));
    EXPECT_EQ(count, c.rowsInTable) << c.keys[0];
  }
}

// Large values in a native batch: each row's text goes in an object of its
// own; an empty text stays empty (not NULL) and a NULL stays NULL.
TEST_F(Statements, LargeValuesInANativeBatch) {
  Run("CREATE TABLE t (n int, w nvarchar(max))");
  SQLINTEGER n[4] = {1, 2, 3, 4};
  SQLWCHAR w[4][16] = {};
  SQLLEN wInd[4] = {SQL_NTS, SQL_NTS, SQL_NULL_DATA, SQL_NTS};
  const char16_t* texts[4] = {u"first", u"", u"", u"\u0436\u0437"};
  for (int i = 0; i < 4; ++i) std::memcpy(w[i], texts[i], (std::char_traits<char16_t>::length(texts[i]) + 1) * 2);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(4), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 0, 0, w, sizeof w[0], wInd),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("INSERT INTO t VALUES (?, ?)"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT n, w FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  std::vector<std::u16string> seen;
  while (SQLFetch(FStmt) == SQL_SUCCESS) {
    SQLWCHAR text[16] = {};
    SQLLEN ind = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 2, SQL_C_WCHAR, text, sizeof text, &ind)));
    seen.push_back(ind == SQL_NULL_DATA ? u"NULL" : std::u16string(reinterpret_cast<char16_t*>(text)));
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"first", u"", u"NULL", u"\u0436\u0437"}));
}

// Data at execution: a varbinary(max) of 100,000 bytes and an nvarchar(max)
// sent by SQLPutData in pieces, the token SQLParamData hands back for each,
// and the values read back whole. Executing again asks for the data again.
TEST_F(Statements, DataAtExecutionInPieces) {
  Run("CREATE TABLE t (n int, b varbinary(max), w nvarchar(max))");
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 251);
  std::u16string text;
  for (int i = 0; i < 3000; ++i) text += u"\u0436x" + Wide(std::to_string(i % 10));
  ASSERT_EQ(Prepare("INSERT INTO t VALUES (?, ?, ?)"), SQL_SUCCESS);
  SQLINTEGER n = 1;
  SQLLEN bInd = SQL_LEN_DATA_AT_EXEC(SQLLEN(bytes.size())), wInd = SQL_DATA_AT_EXEC;
  int bToken = 0, wToken = 0;  // the application's tokens: addresses it recognises
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, bytes.size(), 0, &bToken, 0,
                             &bInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 0, 0, &wToken, 0, &wInd),
            SQL_SUCCESS);
  // Sends every awaited value in pieces of `piece` bytes (characters for text).
  auto supply = [&](size_t piece) -> SQLRETURN {
    SQLPOINTER token = nullptr;
    SQLRETURN rc;
    while ((rc = SQLParamData(FStmt, &token)) == SQL_NEED_DATA) {
      if (token == &bToken) {
        for (size_t at = 0; at < bytes.size(); at += piece)
          EXPECT_EQ(SQLPutData(FStmt, bytes.data() + at, SQLLEN(std::min(piece, bytes.size() - at))), SQL_SUCCESS)
              << at << ": " << FirstMessage();
      } else {
        EXPECT_EQ(token, &wToken);
        for (size_t at = 0; at < text.size(); at += piece)
          EXPECT_EQ(SQLPutData(FStmt, const_cast<char16_t*>(text.data() + at),
                               SQLLEN(std::min(piece, text.size() - at) * 2)),
                    SQL_SUCCESS)
              << at << ": " << FirstMessage();
      }
    }
    return rc;
  };
  for (size_t piece : {4096u, 777u}) {
    ASSERT_EQ(SQLExecute(FStmt), SQL_NEED_DATA) << FirstMessage();
    ASSERT_EQ(supply(piece), SQL_SUCCESS) << FirstMessage();
    SQLLEN affected = 0;
    EXPECT_EQ(SQLRowCount(FStmt, &affected), SQL_SUCCESS);
    EXPECT_EQ(affected, 1);
    ++n;
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT n, b, w FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  for (int row = 1; row <= 2; ++row) {
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    std::vector<uint8_t> b(bytes.size() + 10);
    std::u16string w(text.size() + 10, u'\0');
    SQLLEN bLen = 0, wLen = 0;
    ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_BINARY, b.data(), SQLLEN(b.size()), &bLen), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLGetData(FStmt, 3, SQL_C_WCHAR, w.data(), SQLLEN(w.size() * 2), &wLen), SQL_SUCCESS)
        << FirstMessage();
    ASSERT_EQ(bLen, SQLLEN(bytes.size()));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), b.begin())) << row;
    ASSERT_EQ(wLen, SQLLEN(text.size() * 2));
    EXPECT_EQ(w.substr(0, text.size()), text) << row;
  }
}

// The rules around data at execution: SQLCancel while values are awaited
// returns to the prepared statement (nothing runs); a fixed-size value in two
// pieces is HY019; pieces beyond the column size are 22001; a NULL piece; an
// array whose second row comes at execution hands back that row's token and
// then runs as one batch.
TEST_F(Statements, DataAtExecutionRules) {
  Run("CREATE TABLE t (n int, s varchar(6))");
  ASSERT_EQ(Prepare("INSERT INTO t VALUES (?, ?)"), SQL_SUCCESS);
  SQLINTEGER n[2] = {1, 2};
  SQLLEN nInd[2] = {0, 0};
  char s[2][8] = {"a", "b"};
  SQLLEN sInd[2] = {SQL_DATA_AT_EXEC, SQL_DATA_AT_EXEC};
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, n, 0, nInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 6, 0, s, sizeof s[0], sInd),
            SQL_SUCCESS);
  SQLPOINTER token = nullptr;
  // Cancelled while waiting: SQLParamData is out of sequence, the statement runs again.
  ASSERT_EQ(SQLExecute(FStmt), SQL_NEED_DATA);
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
  EXPECT_EQ(token, s[0]);
  EXPECT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
  EXPECT_EQ(SQLParamData(FStmt, &token), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY010");
  // Pieces beyond the column size of 6.
  ASSERT_EQ(SQLExecute(FStmt), SQL_NEED_DATA);
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
  EXPECT_EQ(SQLPutData(FStmt, const_cast<char*>("abcd"), 4), SQL_SUCCESS);
  EXPECT_EQ(SQLPutData(FStmt, const_cast<char*>("efg"), SQL_NTS), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22001");
  EXPECT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
  // Two pieces of "abc" + "def", then the same row again with a NULL.
  ASSERT_EQ(SQLExecute(FStmt), SQL_NEED_DATA);
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
  EXPECT_EQ(SQLPutData(FStmt, const_cast<char*>("abc"), 3), SQL_SUCCESS);
  EXPECT_EQ(SQLPutData(FStmt, const_cast<char*>("def"), SQL_NTS), SQL_SUCCESS);
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_SUCCESS) << FirstMessage();
  n[0] = 3;
  ASSERT_EQ(SQLExecute(FStmt), SQL_NEED_DATA);
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
  EXPECT_EQ(SQLPutData(FStmt, nullptr, SQL_NULL_DATA), SQL_SUCCESS);
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_SUCCESS) << FirstMessage();
  // An integer in two pieces.
  nInd[0] = SQL_DATA_AT_EXEC;
  sInd[0] = SQL_NTS;
  ASSERT_EQ(SQLExecute(FStmt), SQL_NEED_DATA);
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
  EXPECT_EQ(token, &n[0]);
  SQLINTEGER four = 4;
  EXPECT_EQ(SQLPutData(FStmt, &four, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLPutData(FStmt, &four, 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY019");
  EXPECT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
  // An array of two rows, the second row's text at execution: one batch.
  nInd[0] = 0;
  n[0] = 10;
  n[1] = 20;
  std::strcpy(s[0], "ten");
  sInd[1] = SQL_LEN_DATA_AT_EXEC(6);
  SQLUSMALLINT statuses[2] = {99, 99};
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(2), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(FStmt), SQL_NEED_DATA) << FirstMessage();
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
  EXPECT_EQ(token, s[1]);
  EXPECT_EQ(SQLPutData(FStmt, const_cast<char*>("twenty"), 6), SQL_SUCCESS);
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(statuses[0], SQL_PARAM_SUCCESS);
  EXPECT_EQ(statuses[1], SQL_PARAM_SUCCESS);
  SQLLEN affected = 0;
  EXPECT_EQ(SQLRowCount(FStmt, &affected), SQL_SUCCESS);
  EXPECT_EQ(affected, 2);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);

  ASSERT_EQ(Exec("SELECT n, s FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FetchPairs(), (std::vector<std::string>{"1=abcdef", "3=NULL", "10=ten", "20=twenty"}));
}

// Date and time parameters keep their values (the converters' day and
// millisecond forms are turned into the record's date-time form).
TEST_F(Statements, DateAndTimeParameters) {
  Run("CREATE TABLE t (d date, tm time(0), ts datetime2(3))");
  SQL_DATE_STRUCT date{2024, 2, 29};
  SQL_TIME_STRUCT time{13, 14, 15};
  SQL_TIMESTAMP_STRUCT stamp{1999, 12, 31, 23, 59, 58, 123000000};
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0, &date, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_TYPE_TIME, SQL_TYPE_TIME, 8, 0, &time, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 23, 3, &stamp, 0,
                             nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("INSERT INTO t VALUES (?, ?, ?)"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT d, tm, ts FROM t"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  SQL_DATE_STRUCT d{};
  SQL_TIME_STRUCT t{};
  SQL_TIMESTAMP_STRUCT ts{};
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_TYPE_DATE, &d, 0, nullptr))) << FirstMessage();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 2, SQL_C_TYPE_TIME, &t, 0, nullptr))) << FirstMessage();
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 3, SQL_C_TYPE_TIMESTAMP, &ts, 0, nullptr))) << FirstMessage();
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 20240229);
  EXPECT_EQ(t.hour * 10000 + t.minute * 100 + t.second, 131415);
  EXPECT_EQ(ts.year * 10000 + ts.month * 100 + ts.day, 19991231);
  EXPECT_EQ(ts.hour * 10000 + ts.minute * 100 + ts.second, 235958);
  EXPECT_EQ(ts.fraction, 123000000u);
}

// Date and time columns: each described by its own type and type name (a
// date as SQL_TYPE_DATE, a time of day as SQL_TYPE_TIME) and the size its
// scale makes; a datetimeoffset keeps its offset in text and in the
// 20-byte structure, and its time stamp is the UTC time of the instant.
TEST_F(Statements, DateAndTimeColumnsDescribed) {
  Run("CREATE TABLE t (d date, tm time(3), t7 datetime2(7), t3 datetime2(3), dto datetimeoffset(2),"
      " dt datetime, sdt smalldatetime)");
  Run("INSERT INTO t VALUES ('2024-02-29', '13:14:15.123', '2024-02-29 13:14:15.1234567',"
      " '2024-02-29 13:14:15.123', '2024-02-29 01:14:15.12 +05:30', '2024-02-29 13:14:15.123',"
      " '2024-02-29 13:14:00')");
  ASSERT_EQ(Exec("SELECT d, tm, t7, t3, dto, dt, sdt FROM t"), SQL_SUCCESS) << FirstMessage();
  struct Column {
    SQLSMALLINT type;
    SQLULEN size;
    const char* typeName;
  } columns[] = {{SQL_TYPE_DATE, 10, "date"},          {SQL_TYPE_TIME, 12, "time"},
                 {SQL_TYPE_TIMESTAMP, 27, "datetime2"}, {SQL_TYPE_TIMESTAMP, 23, "datetime2"},
                 {SQL_TYPE_TIMESTAMP, 29, "datetimeoffset"}, {SQL_TYPE_TIMESTAMP, 23, "datetime"},
                 {SQL_TYPE_TIMESTAMP, 16, "smalldatetime"}};
  for (SQLUSMALLINT i = 1; i <= std::size(columns); ++i) {
    const Column& c = columns[i - 1];
    SCOPED_TRACE(c.typeName);
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeColW(FStmt, i, nullptr, 0, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    SQLWCHAR name[32] = {};
    ASSERT_EQ(SQLColAttributeW(FStmt, i, SQL_DESC_TYPE_NAME, name, sizeof name, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(name)), c.typeName);
  }
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  SQL_DATE_STRUCT date{};
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_DEFAULT, &date, sizeof date, nullptr), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(date.year * 10000 + date.month * 100 + date.day, 20240229);

  ASSERT_EQ(Exec("SELECT dto, dto, dto FROM t"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  SQLWCHAR text[40] = {};
  SQLLEN length = 0;
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_WCHAR, text, sizeof text, &length), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(text)), "2024-02-29 01:14:15.12 +05:30");
  // SQL_SS_TIMESTAMPOFFSET_STRUCT's layout: the time at the offset, then the offset.
  struct {
    SQLSMALLINT year;
    SQLUSMALLINT month, day, hour, minute, second;
    SQLUINTEGER fraction;
    SQLSMALLINT tzHour, tzMinute;
  } offset{};
  static_assert(sizeof offset == 20);
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_BINARY, &offset, sizeof offset, &length), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(length, 20);
  EXPECT_EQ(offset.year * 10000 + offset.month * 100 + offset.day, 20240229);
  EXPECT_EQ(offset.hour * 10000 + offset.minute * 100 + offset.second, 11415);
  EXPECT_EQ(offset.fraction, 120000000u);
  EXPECT_EQ(offset.tzHour * 100 + offset.tzMinute, 530);
  SQL_TIMESTAMP_STRUCT utc{};
  ASSERT_EQ(SQLGetData(FStmt, 3, SQL_C_TYPE_TIMESTAMP, &utc, sizeof utc, nullptr), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(utc.year * 10000 + utc.month * 100 + utc.day, 20240228);
  EXPECT_EQ(utc.hour * 10000 + utc.minute * 100 + utc.second, 194415);
}

// A newly prepared text's marker is described as the server sees it, not by
// the binding the statement kept from the text before (also after
// SQL_RESET_PARAMS); a value the described type holds then goes in. The
// binding answers for a marker the server cannot describe. In both commit modes.
TEST_F(Statements, DescribeParamOfANewTextAsksTheServer) {
  Run("CREATE TABLE r (price decimal(18,4))");
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit") +
                   (reset ? ", parameters reset" : ""));
      char small[8] = "1.25";
      SQLLEN smallInd = SQL_NTS;
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_NUMERIC, 3, 2, small, sizeof small,
                                 &smallInd),
                SQL_SUCCESS);
      ASSERT_EQ(Exec("SELECT ?"), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
      if (reset) {
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      }
      std::u16string insert = Wide("INSERT INTO r (price) VALUES (?)");
      ASSERT_EQ(SQLPrepareW(FStmt, Sql(insert), SQL_NTS), SQL_SUCCESS) << FirstMessage();
      SQLSMALLINT type = 0, digits = -1;
      SQLULEN size = 0;
      ASSERT_EQ(SQLDescribeParam(FStmt, 1, &type, &size, &digits, nullptr), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(type, SQL_DECIMAL);
      EXPECT_EQ(size, 18u);
      EXPECT_EQ(digits, 4);
      char price[8] = "100";
      SQLLEN priceInd = SQL_NTS;
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, type, size, digits, price, sizeof price,
                                 &priceInd),
                SQL_SUCCESS);
      EXPECT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
      // The server cannot describe this marker: the binding does.
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_NUMERIC, 3, 2, small, sizeof small,
                                 &smallInd),
                SQL_SUCCESS);
      std::u16string select = Wide("SELECT ?");
      ASSERT_EQ(SQLPrepareW(FStmt, Sql(select), SQL_NTS), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLDescribeParam(FStmt, 1, &type, &size, &digits, nullptr), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(type, SQL_NUMERIC);
      EXPECT_EQ(size, 3u);
      EXPECT_EQ(digits, 2);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    }
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
  EXPECT_EQ(FirstText("SELECT COUNT(*) FROM r WHERE price = 100"), "4");
  Run("DROP TABLE r");
}

// A text that ran with its markers bound (by SQLExecDirect, or prepared
// and executed) and is then bound again, without a new SQLPrepare, is still
// described as the server sees its markers, not as the earlier binding.
TEST_F(Statements, DescribeParamAfterTheTextRan) {
  Run("CREATE TABLE r (n int, name nvarchar(30), price decimal(18,4))");
  const std::string insert = "INSERT INTO r (n, name, price) VALUES (?, ?, ?)";
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "direct");
    char text[3][16] = {"1", "abc", "2.5"};
    SQLLEN ind[3] = {SQL_NTS, SQL_NTS, SQL_NTS};
    for (SQLUSMALLINT i = 0; i < 3; ++i)
      ASSERT_EQ(SQLBindParameter(FStmt, i + 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 15, 0, text[i], sizeof text[i],
                                 &ind[i]),
                SQL_SUCCESS);
    if (prepared) {
      ASSERT_EQ(Prepare(insert), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
    } else {
      ASSERT_EQ(Exec(insert), SQL_SUCCESS) << FirstMessage();
    }
    for (SQLUSMALLINT i = 0; i < 3; ++i)
      ASSERT_EQ(SQLBindParameter(FStmt, i + 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 5, 0, text[i], sizeof text[i],
                                 &ind[i]),
                SQL_SUCCESS);
    const struct {
      SQLSMALLINT Type;
      SQLULEN Size;
      SQLSMALLINT Digits;
    } expected[] = {{SQL_INTEGER, 10, 0}, {SQL_WVARCHAR, 30, 0}, {SQL_DECIMAL, 18, 4}};
    for (SQLUSMALLINT i = 0; i < 3; ++i) {
      SCOPED_TRACE(i + 1);
      SQLSMALLINT type = 0, digits = -1;
      SQLULEN size = 0;
      ASSERT_EQ(SQLDescribeParam(FStmt, i + 1, &type, &size, &digits, nullptr), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(type, expected[i].Type);
      EXPECT_EQ(size, expected[i].Size);
      EXPECT_EQ(digits, expected[i].Digits);
    }
    // It runs again with the new binding.
    if (prepared) {
      EXPECT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  }
  EXPECT_EQ(FirstText("SELECT COUNT(*) FROM r WHERE name = N'abc' AND price = 2.5"), "3");
  Run("DROP TABLE r");
}

// Described before it runs: a prepared SELECT's columns (its markers not
// bound yet), a prepared INSERT has none; the markers of an INSERT take the
// types of their columns from the server, a bound marker keeps its binding.
TEST_F(Statements, DescribedBeforeExecution) {
  Run("CREATE TABLE people (id int, name nvarchar(30), amount decimal(10,2), born date)");
  std::u16string insert = Wide("INSERT INTO people (name, amount, id, born) VALUES (?, ?, ?, ?)");
  ASSERT_EQ(SQLPrepareW(FStmt, Sql(insert), SQL_NTS), SQL_SUCCESS) << FirstMessage();
  SQLSMALLINT columns = -1, type = 0, digits = -1;
  SQLULEN size = 0;
  ASSERT_EQ(SQLNumResultCols(FStmt, &columns), SQL_SUCCESS);
  EXPECT_EQ(columns, 0);
  struct Param {
    SQLSMALLINT type;
    SQLULEN size;
    SQLSMALLINT digits;
  } expected[] = {{SQL_WVARCHAR, 30, 0}, {SQL_DECIMAL, 10, 2}, {SQL_INTEGER, 10, 0}, {SQL_TYPE_DATE, 10, 0}};
  for (SQLUSMALLINT i = 1; i <= std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(SQLDescribeParam(FStmt, i, &type, &size, &digits, nullptr), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(type, expected[i - 1].type);
    EXPECT_EQ(size, expected[i - 1].size);
    EXPECT_EQ(digits, expected[i - 1].digits);
  }
  FillNumbers(3);
  std::u16string select = Wide("SELECT n, s FROM t WHERE n > ? ORDER BY n");
  ASSERT_EQ(SQLPrepareW(FStmt, Sql(select), SQL_NTS), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLNumResultCols(FStmt, &columns), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(columns, 2);
  ASSERT_EQ(SQLDescribeColW(FStmt, 2, nullptr, 0, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
  EXPECT_EQ(type, SQL_VARCHAR);
  EXPECT_EQ(size, 20u);
  SQLSMALLINT nullable = -1;
  ASSERT_EQ(SQLDescribeParam(FStmt, 1, &type, &size, &digits, &nullable), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(type, SQL_INTEGER);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(nullable, SQL_NULLABLE);
  // Then it runs as usual.
  SQLINTEGER above = 1;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &above, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
  SQLINTEGER n = 0;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(n, 2);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);

  // A marker the application bound is described as bound.
  ASSERT_EQ(SQLDescribeParam(FStmt, 1, &type, &size, nullptr, nullptr), SQL_SUCCESS);
  EXPECT_EQ(type, SQL_INTEGER);
  ASSERT_EQ(SQLDescribeParam(FStmt, 9, &type, nullptr, nullptr, nullptr), SQL_ERROR);
  EXPECT_EQ(FirstState(), "07009");
}

// A prepared query describes its result also after its cursor is closed,
// however it closed (SQLCloseCursor, SQLFreeStmt(SQL_CLOSE), SQLCancel, the
// commit that closes cursors, SQLMoreResults past the last result), and
// runs again as prepared.
TEST_F(Statements, PreparedQueryDescribedAfterItsCursorCloses) {
  FillNumbers(3);
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
  ASSERT_EQ(Prepare("SELECT n, s AS text FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  const struct {
    const char* Name;
    std::function<SQLRETURN()> Close;
  } closes[] = {
      {"SQLCloseCursor", [&] { return SQLCloseCursor(FStmt); }},
      {"SQLFreeStmt", [&] { return SQLFreeStmt(FStmt, SQL_CLOSE); }},
      {"SQLCancel", [&] { return SQLCancel(FStmt); }},
      {"commit", [&] { return SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT); }},
      {"SQLMoreResults", [&] { return SQLMoreResults(FStmt) == SQL_NO_DATA ? SQL_SUCCESS : SQL_ERROR; }},
  };
  for (const auto& c : closes) {
    SCOPED_TRACE(c.Name);
    ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(c.Close(), SQL_SUCCESS) << FirstMessage();
    SQLSMALLINT columns = 0, type = 0, length = 0;
    ASSERT_EQ(SQLNumResultCols(FStmt, &columns), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(columns, 2);
    SQLWCHAR name[16] = {};
    ASSERT_EQ(SQLDescribeColW(FStmt, 2, name, 16, &length, &type, nullptr, nullptr, nullptr), SQL_SUCCESS)
        << FirstMessage();
    EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(name)), "text");
    EXPECT_EQ(type, SQL_VARCHAR);
  }
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
  SQLINTEGER n = 0;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(n, 1);
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
}

// Escape clauses are rewritten where they stand; the text around them runs too.
TEST_F(Statements, EscapeClauses) {
  struct Case {
    const char* sql;
    const char* value;
  } cases[] = {
      {"SELECT {d '2024-02-29'}", "2024-02-29"},  // a date as text is the date alone
      {"SELECT {fn POSITION('b' IN 'abc')}", "2"},
      {"SELECT {fn CHAR_LENGTH('abcd')}", "4"},
      {"SELECT '{d not an escape}'", "{d not an escape}"},
      {"SELECT {fn CHAR_LENGTH('ab')} + {fn CHAR_LENGTH('cde')}", "5"},
      // Sent with their braces: the server reads them itself.
      {"SELECT {ts '2024-01-31 10:20:30'}", "2024-01-31 10:20:30"},
      {"SELECT {fn LENGTH('abc  ')}", "3"},
      {"SELECT {fn LOCATE('c', 'abcabc', 4)}", "6"},
      {"SELECT {fn CONVERT('12', SQL_INTEGER)} + 1", "13"},
      {"SELECT {fn UCASE({fn LCASE('aB')})}", "AB"},
      {"SELECT CONVERT(varchar(36), {guid '6F9619FF-8B86-D011-B42D-00C04FC964FF'})",
       "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      // Rewritten into the server's own functions.
      {"SELECT CONVERT(varchar(8), {t '10:20:30'})", "10:20:30"},
      {"SELECT {fn CONVERT(3.5, SQL_VARCHAR(10))}", "3.5"},
      {"SELECT CASE WHEN {fn CURDATE()} = CONVERT(date, GETDATE()) THEN 'today' END", "today"},
      {"SELECT {fn CURRENT_TIMESTAMP(3)}", "20"},
      {"SELECT {fn DAYNAME({d '2024-02-29'})}", "Thursday"},
      {"SELECT {fn TRUNCATE(1.27, 1)}", "1.2"},
      {"SELECT {fn TIMESTAMPDIFF(SQL_TSI_DAY, {d '2024-02-28'}, {d '2024-03-01'})}", "2"},
      {"SELECT CONVERT(varchar(10), {fn TIMESTAMPADD(SQL_TSI_DAY, 2, {d '2024-02-28'})})", "2024-03-01"},
      // Braces inside names are no clauses.
      {"SELECT 'x' AS [{d '2024-01-01'}]", "x"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Exec(c.sql), SQL_SUCCESS) << c.sql << ": " << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << c.sql;
    char text[64] = {};
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, nullptr))) << c.sql;
    EXPECT_EQ(std::string(text).substr(0, std::strlen(c.value)), c.value) << c.sql;
  }
}

// An outer join and a LIKE escape character go to the server in their
// brace form; the text around them runs as written.
TEST_F(Statements, OuterJoinAndLikeEscapeClauses) {
  FillNumbers(3);
  Run("CREATE TABLE people (n int, name varchar(20))");
  Run("INSERT INTO people VALUES (1, 'a%b'), (3, 'axb')");
  ASSERT_EQ(Exec("SELECT t.n, people.name FROM {oj t LEFT OUTER JOIN people ON t.n = people.n} "
                 "WHERE t.n < 3 ORDER BY t.n"),
            SQL_SUCCESS)
      << FirstMessage();
  std::vector<std::string> rows;
  for (SQLRETURN rc = SQLFetch(FStmt); rc == SQL_SUCCESS; rc = SQLFetch(FStmt)) {
    SQLINTEGER n = 0;
    char name[21] = {};
    SQLLEN nameInd = 0;
    ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 2, SQL_C_CHAR, name, sizeof name, &nameInd)));
    rows.push_back(std::to_string(n) + "=" + (nameInd == SQL_NULL_DATA ? "NULL" : name));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1=a%b", "2=NULL"}));
  ASSERT_EQ(Exec("SELECT n FROM people WHERE name LIKE 'a\\%b' {escape '\\'}"), SQL_SUCCESS) << FirstMessage();
  SQLINTEGER n = 0;
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
}

// SQLCancel from another thread stops a running WAITFOR: the execution
// ends early with HY008, and the connection stays alive and usable, in both
// commit modes.
TEST_F(Statements, CancelFromAnotherThread) {
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    SQLRETURN rc = SQL_SUCCESS;
    std::string state;
    const size_t logged = RequestLog().size();
    std::chrono::steady_clock::time_point onServer;
    {
      std::jthread runner([&] {  // joined on every way out
        rc = Exec(std::string(LongWait) + "; SELECT 1");
        state = FirstState();
      });
      // The cancel goes once the server runs the WAITFOR: a cancel before the request
      // has gone out (a loaded machine, a tunnel) is a cancel of nothing.
      EXPECT_TRUE(WaitForRequest(LongWait, logged));
      onServer = std::chrono::steady_clock::now();
      EXPECT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
    }
    // Ended by the cancel, not by the WAITFOR's end.
    EXPECT_LT(std::chrono::steady_clock::now() - onServer, EndedEarly);
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(state, "HY008");
    SQLUINTEGER dead = 9;
    EXPECT_EQ(SQLGetConnectAttrW(FDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(dead, SQLUINTEGER(SQL_CD_FALSE));
    // The statement and its session are usable again.
    ASSERT_EQ(Exec("SELECT 2"), SQL_SUCCESS) << FirstMessage();
    SQLINTEGER value = 0;
    SQLLEN indicator = 0;
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, &indicator), SQL_SUCCESS);
    EXPECT_EQ(value, 2);
    SQLFreeStmt(FStmt, SQL_CLOSE);
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// SQLCancel between two calls, on an open cursor with one row of a long
// result fetched: the cursor counts as closed, as the Driver Manager takes it
// (its own state goes back to allocated or prepared), so the statement runs
// at once again, its text given anew or the prepared one, and nothing of the
// first result reaches the second; in both commit modes. The call after the
// cancel closes the cursor, not the cancel (DirectLoad calls the driver
// straight).
TEST_F(Statements, CancelBetweenCallsClosesTheCursor) {
  const long rows = 5000;  // more than a packet: the rest is still due at the cancel
  std::u16string sql = Wide(NumbersQuery(rows));
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const bool prepared : {false, true}) {
      SCOPED_TRACE(std::string(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit") +
                   (prepared ? ", prepared" : ", direct"));
      SQLFreeStmt(FStmt, SQL_CLOSE);
      const auto run = [&] { return prepared ? SQLExecute(FStmt) : SQLExecDirectW(FStmt, Sql(sql), SQL_NTS); };
      if (prepared) {
        ASSERT_EQ(SQLPrepareW(FStmt, Sql(sql), SQL_NTS), SQL_SUCCESS) << FirstMessage();
      }
      ASSERT_EQ(run(), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
      ASSERT_EQ(run(), SQL_SUCCESS) << FirstMessage();
      long count = 0;
      std::string ending;
      EXPECT_EQ(FetchNumberRows(FStmt, count, ending), SQL_NO_DATA) << ending;
      EXPECT_EQ(count, rows);
    }
    SQLFreeStmt(FStmt, SQL_CLOSE);
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// SQL_ATTR_QUERY_TIMEOUT: a WAITFOR longer than the time-out ends after it
// with HYT00 (the driver sends the attention itself, and the server
// acknowledges it: the wait does not run to its end); the statement and its
// session run the next statement, and without the time-out the wait completes.
TEST_F(Statements, QueryTimeout) {
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_QUERY_TIMEOUT, Int(1), 0), SQL_SUCCESS);
  SQLULEN timeout = 0;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_QUERY_TIMEOUT, &timeout, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(timeout, 1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exec("WAITFOR DELAY '00:01:00'; SELECT 1"), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HYT00") << FirstMessage();
  EXPECT_EQ(FirstMessage().find("did not acknowledge"), std::string::npos) << FirstMessage();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  // Far below the minute of the wait, so a loaded machine (the attention and its
  // acknowledgement through the HTTPS tunnel) passes: the fault is the wait run out.
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The time-outs from here on leave room for a slow round trip (a loaded
  // machine, the HTTPS tunnel): what is checked is the session, not the clock.
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_QUERY_TIMEOUT, Int(10), 0), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT 2"), SQL_SUCCESS) << FirstMessage();
  SQLINTEGER value = 0;
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, 2);
  // A wait shorter than the time-out is no failure; none at all waits it out.
  EXPECT_EQ(Exec("WAITFOR DELAY '00:00:00.200'"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_QUERY_TIMEOUT, Int(0), 0), SQL_SUCCESS);
  EXPECT_EQ(Exec("WAITFOR DELAY '00:00:01.200'; SELECT 3"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, 3);
}

// Without a query time-out a request may outlast the connection's (login)
// time-out: a wait a second longer than that time-out completes. The time-out
// is the shortest of 1, 2, 4, 8 and 16 s that lets the login through: a login
// through the https tunnel on a loaded machine may take longer than a second.
TEST_F(Statements, NoQueryTimeoutOutlastsTheLoginTimeout) {
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc), SQL_SUCCESS);
  int timeout = 1;
  for (; !SQL_SUCCEEDED(TryConnect(dbc, ";Connection Timeout=" + std::to_string(timeout))); timeout *= 2) {
    const std::string failure = TOdbcSession::FirstDiagnostic(SQL_HANDLE_DBC, dbc);
    ASSERT_EQ(failure.substr(0, 5), "HYT00") << failure;
    ASSERT_LT(timeout, 16) << "no login within 16 s";
  }
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
  const int wait = timeout + 1;
  std::u16string sql = Wide("WAITFOR DELAY '00:00:" + std::string(wait < 10 ? "0" : "") + std::to_string(wait) +
                            "'; SELECT 4");
  EXPECT_EQ(SQLExecDirectW(stmt, Sql(sql), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER value = 0;
  EXPECT_EQ(SQLFetch(stmt), SQL_SUCCESS);
  EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// A native batch stopped by the time-out is HYT00 and leaves nothing done:
// the array's transaction is rolled back.
TEST_F(Statements, QueryTimeoutStopsANativeBatch) {
  FillNumbers(3);
  SQLINTEGER keys[2] = {1, 2};
  SQLUSMALLINT statuses[2] = {99, 99};
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_QUERY_TIMEOUT, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(2), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, keys, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(Exec(std::string("DELETE FROM t WHERE n = ?; ") + LongWait), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HYT00") << FirstMessage();
  EXPECT_EQ(statuses[0], SQL_PARAM_ERROR);
  EXPECT_EQ(statuses[1], SQL_PARAM_ERROR);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_QUERY_TIMEOUT, Int(0), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT COUNT(*) FROM t"), SQL_SUCCESS) << FirstMessage();
  SQLINTEGER count = -1;
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &count, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(count, 3);
}

// Each row's status is what that row raised: a fraction cut from the first
// row's value is a warning of that row only.
TEST_F(Statements, ParameterRowStatusesAreEachRowsOwn) {
  Run("CREATE TABLE t (n int, s varchar(20))");
  double values[3] = {1.5, 2, 3};
  SQLUSMALLINT statuses[3] = {99, 99, 99};
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_INTEGER, 0, 0, values, 0, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(Exec("INSERT INTO t (n) VALUES (?)"), SQL_SUCCESS_WITH_INFO) << FirstMessage();
  EXPECT_EQ(FirstState(), "01S07");
  EXPECT_EQ(statuses[0], SQL_PARAM_SUCCESS_WITH_INFO);
  EXPECT_EQ(statuses[1], SQL_PARAM_SUCCESS);
  EXPECT_EQ(statuses[2], SQL_PARAM_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0), SQL_SUCCESS);
}

// Output and input/output parameters of a procedure call and its return
// value; a NULL output without an indicator gives 22002.
TEST_F(Statements, OutputParameters) {
  SQLINTEGER result = -1, number = 21;
  SQLWCHAR text[8] = {u'a', 0};
  SQLLEN resultInd = 0, numberInd = 0, textInd = SQL_NTS;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &result, 0, &resultInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0,
                             &numberInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT_OUTPUT, SQL_C_WCHAR, SQL_WVARCHAR, 7, 0, text, sizeof text,
                             &textInd),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("{? = call tds_in_out(?, ?)}"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(resultInd, 4);
  EXPECT_EQ(number, 42);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(text)), u"a!");
  EXPECT_EQ(textInd, 4);

  // An output-only parameter goes in as NULL and comes back NULL: without an
  // indicator that is 22002.
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(Exec("{call tds_in_out(?)}"), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22002") << FirstMessage();
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, &numberInd),
            SQL_SUCCESS);
  EXPECT_EQ(Exec("{call tds_in_out(?)}"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(numberInd, SQL_NULL_DATA);
  // A call with more markers than parameters bound is refused, not run without arguments.
  EXPECT_EQ(Exec("{call tds_in_out(?, ?)}"), SQL_ERROR);
  EXPECT_EQ(FirstState(), "07002") << FirstMessage();
}

// An input/output text whose returned value does not fit its buffer comes
// back cut at a whole character and terminated, with 01004 and the whole
// value's length; one that fits comes back whole. In both commit modes.
TEST_F(Statements, OutputTextCutToItsBuffer) {
  struct Case {
    SQLSMALLINT CType;
    SQLSMALLINT SqlType;
    const char* In;
    SQLLEN Buffer;  // bytes
    SQLRETURN Rc;
    const char* Out;  // as UTF-8
    SQLLEN Length;    // bytes
  };
  const Case cases[] = {
      {SQL_C_WCHAR, SQL_WVARCHAR, "hi!", 8, SQL_SUCCESS_WITH_INFO, "hi!", 8},
      {SQL_C_WCHAR, SQL_WVARCHAR, "hi!", 10, SQL_SUCCESS, "hi!!", 8},
      {SQL_C_WCHAR, SQL_WVARCHAR, "hi", 8, SQL_SUCCESS, "hi!", 6},
      {SQL_C_WCHAR, SQL_WVARCHAR, "hi", 6, SQL_SUCCESS_WITH_INFO, "hi", 6},
      {SQL_C_WCHAR, SQL_WVARCHAR, "hi", 5, SQL_SUCCESS_WITH_INFO, "h", 6},
      {SQL_C_WCHAR, SQL_VARCHAR, "hi", 6, SQL_SUCCESS_WITH_INFO, "hi", 6},
      {SQL_C_CHAR, SQL_WVARCHAR, "hi", 3, SQL_SUCCESS_WITH_INFO, "hi", 3},
      {SQL_C_CHAR, SQL_WVARCHAR, "hi", 4, SQL_SUCCESS, "hi!", 3},
      {SQL_C_CHAR, SQL_VARCHAR, "hi", 3, SQL_SUCCESS_WITH_INFO, "hi", 3},
      {SQL_C_CHAR, SQL_VARCHAR, "hi", 4, SQL_SUCCESS, "hi!", 3},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode == SQL_AUTOCOMMIT_OFF ? "manual commit, " : "autocommit, ") + c.In + " in " +
                   std::to_string(c.Buffer) + (c.CType == SQL_C_WCHAR ? " wide" : " narrow"));
      // Room behind the declared buffer shows a write past it.
      unsigned char buffer[32];
      std::memset(buffer, 0xAB, sizeof buffer);
      const std::u16string wide = Wide(c.In);
      const size_t inBytes = c.CType == SQL_C_WCHAR ? wide.size() * 2 : std::strlen(c.In);
      std::memcpy(buffer, c.CType == SQL_C_WCHAR ? static_cast<const void*>(wide.data()) : c.In, inBytes);
      SQLINTEGER number = 1;
      SQLLEN numberInd = 0, textInd = SQLLEN(inBytes);
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0,
                                 &numberInd),
                SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT_OUTPUT, c.CType, c.SqlType, 20, 0, buffer, c.Buffer,
                                 &textInd),
                SQL_SUCCESS);
      EXPECT_EQ(Exec("{call tds_in_out(?, ?)}"), c.Rc) << FirstMessage();
      if (c.Rc == SQL_SUCCESS_WITH_INFO) {
        EXPECT_EQ(FirstState(), "01004");
      }
      EXPECT_EQ(number, 2);
      EXPECT_EQ(textInd, c.Length);
      const std::string out = c.CType == SQL_C_WCHAR ? Narrow(reinterpret_cast<const char16_t*>(buffer))
                                                     : std::string(reinterpret_cast<const char*>(buffer));
      EXPECT_EQ(out, c.Out);
      EXPECT_EQ(buffer[c.Buffer], 0xAB);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    }
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// Procedure call escapes with literal and marker arguments, alone or among
// other statements: every result arrives, and each output, input/output and
// return-value parameter comes back once the results are read.
TEST_F(Statements, ProcedureCallEscapes) {
  struct Param {
    SQLSMALLINT direction;
    SQLINTEGER value;
  };
  struct Case {
    const char* sql;
    std::vector<Param> params;
    std::vector<SQLINTEGER> outputs;  // every parameter's value afterwards
    std::vector<SQLINTEGER> rows;     // the first column of every row of every result
  } cases[] = {
      {"{? = call tds_return_value(?)}", {{SQL_PARAM_OUTPUT, -1}, {SQL_PARAM_INPUT, 4}}, {5, 4}, {4}},
      {"{call tds_in_out(?)}", {{SQL_PARAM_INPUT_OUTPUT, 5}}, {10}, {}},
      {"{CALL tds_in_out(?, N'z')}", {{SQL_PARAM_INPUT_OUTPUT, 21}}, {42}, {}},
      {"{?=call tds_in_out(?, N'z')}", {{SQL_PARAM_OUTPUT, -1}, {SQL_PARAM_INPUT_OUTPUT, 3}}, {0, 6}, {}},
      {"{call tds_in_out(?, DEFAULT)}", {{SQL_PARAM_INPUT_OUTPUT, 8}}, {16}, {}},
      {"{call tds_return_value(7)} SELECT 2", {}, {}, {7, 2}},
      {"{call tds_return_value(1)} {call tds_return_value(2)}", {}, {}, {1, 2}},
      {"{call tds_return_value(?)} SELECT 2", {{SQL_PARAM_INPUT, 9}}, {9}, {9, 2}},
      {"SELECT 1 AS a; {call tds_return_value(?)}", {{SQL_PARAM_INPUT, 7}}, {7}, {1, 7}},
      {"SELECT ? AS a; {call tds_in_out(?)}", {{SQL_PARAM_INPUT, 1}, {SQL_PARAM_INPUT_OUTPUT, 6}}, {1, 12}, {1}},
      {"SELECT 1 AS a; {? = call tds_return_value(?)}", {{SQL_PARAM_OUTPUT, -1}, {SQL_PARAM_INPUT, 2}}, {3, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    std::vector<SQLINTEGER> values;
    std::vector<SQLLEN> indicators(c.params.size(), 0);
    for (const Param& p : c.params) values.push_back(p.value);
    for (size_t i = 0; i < c.params.size(); ++i)
      ASSERT_EQ(SQLBindParameter(FStmt, SQLUSMALLINT(i + 1), c.params[i].direction, SQL_C_SLONG, SQL_INTEGER, 0, 0,
                                 &values[i], 0, &indicators[i]),
                SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(c.sql))) << FirstMessage();
    std::vector<SQLINTEGER> rows;
    SQLRETURN more = SQL_SUCCESS;
    do {
      SQLSMALLINT columns = 0;
      ASSERT_EQ(SQLNumResultCols(FStmt, &columns), SQL_SUCCESS);
      for (SQLRETURN rc = columns > 0 ? SQLFetch(FStmt) : SQL_NO_DATA; rc == SQL_SUCCESS; rc = SQLFetch(FStmt)) {
        SQLINTEGER value = 0;
        ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        rows.push_back(value);
      }
      more = SQLMoreResults(FStmt);
      ASSERT_TRUE(more == SQL_SUCCESS || more == SQL_NO_DATA) << FirstMessage();
    } while (more == SQL_SUCCESS);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(values, c.outputs);
  }
}

// Output values arrive behind a batch's results: an output bound without an
// indicator is not judged (22002) before they are there.
TEST_F(Statements, OutputWithoutIndicatorAfterResults) {
  SQLINTEGER result = -1, n = 4;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &result, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT 1 AS a; {? = call tds_return_value(?)}"), SQL_SUCCESS) << FirstMessage();
  SQLRETURN rc = SQL_SUCCESS;
  while ((rc = SQLMoreResults(FStmt)) == SQL_SUCCESS) {
  }
  EXPECT_EQ(rc, SQL_NO_DATA);
  EXPECT_EQ(result, 5);
}

// A prepared call runs again with new inputs, and a parameter array calls
// once per row, each row getting its own outputs.
TEST_F(Statements, PreparedCallAndParameterArray) {
  SQLINTEGER result = -1, value = 2;
  SQLLEN resultInd = 0, valueInd = 0;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &result, 0, &resultInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &valueInd),
            SQL_SUCCESS);
  std::u16string call = u"{? = call tds_in_out(?)}";
  ASSERT_EQ(SQLPrepareW(FStmt, Sql(call), SQL_NTS), SQL_SUCCESS) << FirstMessage();
  for (SQLINTEGER input : {2, 7}) {
    value = input;
    ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(value, input * 2);
    EXPECT_EQ(result, 0);
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  SQLINTEGER values[3] = {1, 2, 3};
  SQLLEN indicators[3] = {0, 0, 0};
  SQLUSMALLINT statuses[3] = {};
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, indicators),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("{call tds_in_out(?)}"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(std::vector<SQLINTEGER>(values, values + 3), (std::vector<SQLINTEGER>{2, 4, 6}));
  EXPECT_EQ(std::vector<SQLUSMALLINT>(statuses, statuses + 3),
            (std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS}));
}

// A call escape with more markers than bound parameters is refused, not run
// without its arguments.
TEST_F(Statements, CallEscapeWithTooFewParameters) {
  SQLINTEGER value = 1;
  SQLLEN indicator = 0;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &indicator),
            SQL_SUCCESS);
  EXPECT_EQ(Exec("{call tds_in_out(?, ?)}"), SQL_ERROR);
  EXPECT_EQ(FirstState(), "07002");
  EXPECT_EQ(value, 1);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  EXPECT_EQ(Exec("{? = call tds_return_value(?)}"), SQL_ERROR);
  EXPECT_EQ(FirstState(), "07002");
}

// Escape clauses nested deeper than any real statement are refused with a
// clear error; the statement and its connection stay usable.
TEST_F(Statements, EscapesNestedTooDeeply) {
  std::string deep = "SELECT ";
  for (int i = 0; i < 300; ++i) deep += "{fn UCASE(";
  deep += "'a'";
  for (int i = 0; i < 300; ++i) deep += ")}";
  EXPECT_EQ(Exec(deep), SQL_ERROR);
  EXPECT_EQ(FirstState(), "42000");
  ASSERT_EQ(Exec("SELECT {fn UCASE({fn UCASE('b')})}"), SQL_SUCCESS) << FirstMessage();
  char text[4] = {};
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, nullptr), SQL_SUCCESS);
  EXPECT_STREQ(text, "B");
}

}  // namespace
}  // namespace tarnell::test
