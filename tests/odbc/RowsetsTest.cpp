// Rowsets through libodbc on the test server: SQL_FETCH_NEXT after a change
// of the rowset size (the attribute, or another ARD) starts after the rowset
// the last fetch returned, on every cursor type; SQLSetPos(SQL_POSITION) on
// a row of a forward-only cursor's rowset and SQLGetData of that row's
// columns; and every bit the driver claims in SQL_GETDATA_EXTENSIONS and the
// cursor-attribute answers, each exercised.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "odbc/StatementFixture.h"

using namespace tarnell::test;

namespace {

const char* CursorName(SQLULEN type) {
  switch (type) {
    case SQL_CURSOR_STATIC: return "Static";
    case SQL_CURSOR_KEYSET_DRIVEN: return "Keyset";
    case SQL_CURSOR_DYNAMIC: return "Dynamic";
    default: return "ForwardOnly";
  }
}

std::string RowText(int n) { return "row " + std::to_string(n); }

// A long value of row `n` (SQLGetData reads it in parts where the buffer is short).
std::string LongText(int n) { return std::string(size_t(300 + n), char('a' + n % 26)); }

class RowsetFixture : public StatementFixture {
 protected:
  void TearDown() override {
    SQLFreeStmt(FStmt, SQL_CLOSE);
    StatementFixture::TearDown();
  }
  // t (n int PRIMARY KEY, s varchar(20), b varchar(max)) with rows 1 .. count.
  void FillRows(int count) {
    Run("CREATE TABLE t (n int PRIMARY KEY, s varchar(20), b varchar(max))");
    Refill(count);
  }
  // t holds rows 1 .. count again.
  void Refill(int count) {
    Run("DELETE FROM t");
    std::string values;
    for (int i = 1; i <= count; ++i)
      values += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ", '" + RowText(i) + "', '" + LongText(i) + "')");
    Run("INSERT INTO t VALUES " + values);
  }
  void SetAttr(SQLINTEGER attribute, SQLLEN value) {
    ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttrW(FStmt, attribute, Int(value), 0))) << attribute << ": " << FirstMessage();
  }
  // Column `column` of the current row as text (SQL_C_CHAR, in parts when long), or "error: STATE".
  std::string Text(SQLUSMALLINT column) {
    std::string text;
    char part[64];
    SQLLEN ind = 0;
    SQLRETURN rc;
    while ((rc = SQLGetData(FStmt, column, SQL_C_CHAR, part, sizeof part, &ind)) == SQL_SUCCESS ||
           rc == SQL_SUCCESS_WITH_INFO) {
      if (ind == SQL_NULL_DATA) return "NULL";
      text += part;
    }
    if (rc != SQL_NO_DATA) return "error: " + FirstState();
    return text;
  }
  SQLULEN RowNumber() {
    SQLULEN row = 0;
    EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_ROW_NUMBER, &row, 0, nullptr), SQL_SUCCESS) << FirstMessage();
    return row;
  }
};

// ---- SQL_FETCH_NEXT after a change of the rowset size ----

class RowsetSize : public RowsetFixture, public ::testing::WithParamInterface<SQLULEN> {};

// The rowset grows and shrinks between fetches (SQL_ATTR_ROW_ARRAY_SIZE, and
// an explicit ARD of another array size put in and taken out), by SQLFetch
// and SQLFetchScroll(SQL_FETCH_NEXT) in turn: every row comes once, in order.
TEST_P(RowsetSize, NextStartsAfterTheRowsetTheLastFetchReturned) {
  FillRows(40);
  SQLINTEGER n[8] = {};
  SQLULEN fetched = 0;
  SetAttr(SQL_ATTR_CURSOR_TYPE, SQLLEN(GetParam()));
  SetAttr(SQL_ATTR_ROWS_FETCHED_PTR, reinterpret_cast<SQLLEN>(&fetched));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n FROM t ORDER BY n"))) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n, 0, nullptr), SQL_SUCCESS);
  // Another ARD: n bound at the same buffer, an array of 5.
  SQLHDESC ard = SQL_NULL_HDESC;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FDbc, &ard), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescField(ard, 0, SQL_DESC_ARRAY_SIZE, Int(5), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_TYPE, Int(SQL_C_SLONG), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, n, 0), SQL_SUCCESS);
  SQLHDESC own = SQL_NULL_HDESC;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &own, 0, nullptr), SQL_SUCCESS);
  // Sizes by the attribute, 0 for the other ARD (5); odd steps by SQLFetch.
  const SQLLEN sizes[] = {1, 3, 1, 2, 0, 1, 4, 0, 8, 2, 1, 3, 8};
  std::vector<int> rows;
  size_t step = 0;
  for (; step < std::size(sizes); ++step) {
    if (sizes[step] == 0) {
      ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, ard, 0), SQL_SUCCESS) << FirstMessage();
    } else {
      ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, own, 0), SQL_SUCCESS) << FirstMessage();
      SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, sizes[step]);
    }
    const SQLRETURN rc = step % 2 == 0 ? SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0) : SQLFetch(FStmt);
    if (rc == SQL_NO_DATA) break;
    ASSERT_EQ(rc, SQL_SUCCESS) << "step " << step << ": " << FirstMessage();
    for (SQLULEN i = 0; i < fetched; ++i) rows.push_back(n[i]);
  }
  std::vector<int> expected;
  for (int i = 1; i <= 40; ++i) expected.push_back(i);
  EXPECT_EQ(rows, expected);
  // The last rowset is cut short by the end; then nothing more, whatever the size.
  EXPECT_EQ(step, std::size(sizes));
  EXPECT_EQ(fetched, 4u);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, own, 0), SQL_SUCCESS);
  SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 1);
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
  SQLFreeStmt(FStmt, SQL_CLOSE);
  SQLFreeHandle(SQL_HANDLE_DESC, ard);
}

INSTANTIATE_TEST_SUITE_P(CursorTypes, RowsetSize,
                         ::testing::Values(SQLULEN(SQL_CURSOR_FORWARD_ONLY), SQLULEN(SQL_CURSOR_STATIC),
                                           SQLULEN(SQL_CURSOR_KEYSET_DRIVEN), SQLULEN(SQL_CURSOR_DYNAMIC)),
                         [](const ::testing::TestParamInfo<SQLULEN>& info) { return CursorName(info.param); });

// ---- where a scroll leads ----

// How a scroll is asked for: SQLFetchScroll with SQL_ATTR_ROW_ARRAY_SIZE, or
// SQLExtendedFetch with SQL_ROWSET_SIZE (an ODBC 2 application's way).
enum class TScrollCall { scFetchScroll, scExtendedFetch };

class ScrollPosition : public RowsetFixture, public ::testing::WithParamInterface<std::tuple<SQLULEN, TScrollCall>> {
 protected:
  SQLULEN CursorType() const { return std::get<0>(GetParam()); }
  bool Extended() const { return std::get<1>(GetParam()) == TScrollCall::scExtendedFetch; }
  // One fetch of `size` rows: its answer, the rows as their numbers (n) in
  // FRows, and whether 01S06 came.
  SQLRETURN Scroll(SQLULEN size, SQLSMALLINT orientation, SQLLEN offset) {
    SQLULEN fetched = 0;
    SQLRETURN rc;
    std::fill(std::begin(FN), std::end(FN), 0);
    if (Extended()) {
      SetAttr(SQL_ROWSET_SIZE, SQLLEN(size));
      rc = SQLExtendedFetch(FStmt, SQLUSMALLINT(orientation), offset, &fetched, FStatuses);
    } else {
      SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, SQLLEN(size));
      SetAttr(SQL_ATTR_ROWS_FETCHED_PTR, reinterpret_cast<SQLLEN>(&fetched));
      rc = SQLFetchScroll(FStmt, orientation, offset);
    }
    FRows.assign(FN, FN + (SQL_SUCCEEDED(rc) ? fetched : 0));
    FWarnedOfStart = false;
    for (const auto& record : ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt))
      if (record.State == "01S06") FWarnedOfStart = true;
    return rc;
  }
  SQLINTEGER FN[12] = {};
  SQLUSMALLINT FStatuses[12] = {};
  std::vector<SQLINTEGER> FRows;
  bool FWarnedOfStart = false;
};

// ODBC's positioning rules, case by case, over a result of 10 rows: where the
// cursor stands (the first row of the rowset of 3 an absolute fetch placed,
// before the start, after the end), the scroll asked for with its rowset size,
// and the rowset it gives (none: SQL_NO_DATA) with 01S06 where a scroll back
// reached past the start. Then the loops an application ends on SQL_NO_DATA:
// back from the last rowset by SQL_FETCH_RELATIVE -1 and by SQL_FETCH_PRIOR.
TEST_P(ScrollPosition, FollowsOdbcPositioningRules) {
  FillRows(10);
  constexpr SQLLEN Before = 0, After = 11;  // where the cursor stands outside the rows
  const struct {
    SQLLEN From;  // the first row of the current rowset of 3, or Before / After
    SQLSMALLINT Orientation;
    SQLLEN Offset;
    SQLULEN Size;
    int First;  // the first row given, 0 for none (SQL_NO_DATA)
    bool WarnsOfStart;
  } cases[] = {
      {Before, SQL_FETCH_NEXT, 0, 3, 1, false},
      {7, SQL_FETCH_NEXT, 0, 3, 10, false},
      {10, SQL_FETCH_NEXT, 0, 3, 0, false},
      {After, SQL_FETCH_NEXT, 0, 3, 0, false},
      {Before, SQL_FETCH_PRIOR, 0, 3, 0, false},
      {1, SQL_FETCH_PRIOR, 0, 3, 0, false},
      {3, SQL_FETCH_PRIOR, 0, 3, 1, true},
      {5, SQL_FETCH_PRIOR, 0, 3, 2, false},
      {After, SQL_FETCH_PRIOR, 0, 3, 8, false},
      {After, SQL_FETCH_PRIOR, 0, 12, 1, true},
      {Before, SQL_FETCH_RELATIVE, 2, 3, 2, false},
      {Before, SQL_FETCH_RELATIVE, 0, 3, 0, false},
      {Before, SQL_FETCH_RELATIVE, -1, 3, 0, false},
      {1, SQL_FETCH_RELATIVE, -1, 3, 0, false},
      {5, SQL_FETCH_RELATIVE, -2, 3, 3, false},
      {5, SQL_FETCH_RELATIVE, 0, 3, 5, false},
      {3, SQL_FETCH_RELATIVE, -3, 3, 1, true},
      {3, SQL_FETCH_RELATIVE, -5, 3, 0, false},
      {5, SQL_FETCH_RELATIVE, 6, 3, 0, false},
      {5, SQL_FETCH_RELATIVE, LLONG_MAX, 3, 0, false},
      {5, SQL_FETCH_RELATIVE, LLONG_MIN, 3, 0, false},
      {After, SQL_FETCH_RELATIVE, -2, 3, 9, false},
      {After, SQL_FETCH_RELATIVE, 1, 3, 0, false},
      {5, SQL_FETCH_ABSOLUTE, -2, 3, 9, false},
      {5, SQL_FETCH_ABSOLUTE, 0, 3, 0, false},
      {5, SQL_FETCH_ABSOLUTE, 11, 3, 0, false},
      {5, SQL_FETCH_ABSOLUTE, -12, 3, 0, false},
      {5, SQL_FETCH_ABSOLUTE, -11, 12, 1, false},
      {5, SQL_FETCH_ABSOLUTE, LLONG_MIN, 3, 0, false},
      {5, SQL_FETCH_FIRST, 0, 3, 1, false},
      {Before, SQL_FETCH_LAST, 0, 3, 8, false},
      {Before, SQL_FETCH_LAST, 0, 12, 1, false},
  };
  SetAttr(SQL_ATTR_CURSOR_TYPE, SQLLEN(CursorType()));
  InBothCommitModes([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE("from " + std::to_string(c.From) + ", orientation " + std::to_string(c.Orientation) + " by " +
                   std::to_string(c.Offset) + ", rowset of " + std::to_string(c.Size));
      ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n FROM t ORDER BY n"))) << FirstMessage();
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, FN, 0, nullptr), SQL_SUCCESS);
      if (c.From != Before) {
        EXPECT_EQ(Scroll(3, SQL_FETCH_ABSOLUTE, c.From), c.From == After ? SQL_NO_DATA : SQL_SUCCESS) << FirstMessage();
      }
      const SQLRETURN rc = Scroll(c.Size, c.Orientation, c.Offset);
      std::vector<SQLINTEGER> expected;
      for (int n = c.First; c.First > 0 && n <= 10 && expected.size() < c.Size; ++n) expected.push_back(n);
      EXPECT_EQ(rc, c.First == 0 ? SQL_NO_DATA : c.WarnsOfStart ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(FRows, expected);
      EXPECT_EQ(FWarnedOfStart, c.WarnsOfStart);
    }
    // The loops back: the last rowset, then each one before it, then the end.
    for (const SQLSMALLINT back : {SQL_FETCH_RELATIVE, SQL_FETCH_PRIOR}) {
      SCOPED_TRACE(back == SQL_FETCH_PRIOR ? "prior" : "relative -1");
      ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n FROM t ORDER BY n"))) << FirstMessage();
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, FN, 0, nullptr), SQL_SUCCESS);
      std::vector<SQLINTEGER> firsts;
      SQLRETURN rc = Scroll(3, SQL_FETCH_LAST, 0);
      while (SQL_SUCCEEDED(rc) && firsts.size() < 20) {
        firsts.push_back(FRows.front());
        rc = Scroll(3, back, back == SQL_FETCH_PRIOR ? 0 : -1);
      }
      EXPECT_EQ(rc, SQL_NO_DATA);
      const std::vector<SQLINTEGER> expected =
          back == SQL_FETCH_PRIOR ? std::vector<SQLINTEGER>{8, 5, 2, 1} : std::vector<SQLINTEGER>{8, 7, 6, 5, 4, 3, 2, 1};
      EXPECT_EQ(firsts, expected);
      // Before the start, the next rowset is the first.
      EXPECT_EQ(Scroll(3, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(FRows, (std::vector<SQLINTEGER>{1, 2, 3}));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(CursorTypes, ScrollPosition,
                         ::testing::Combine(::testing::Values(SQLULEN(SQL_CURSOR_STATIC),
                                                              SQLULEN(SQL_CURSOR_KEYSET_DRIVEN),
                                                              SQLULEN(SQL_CURSOR_DYNAMIC)),
                                            ::testing::Values(TScrollCall::scFetchScroll,
                                                              TScrollCall::scExtendedFetch)),
                         [](const ::testing::TestParamInfo<std::tuple<SQLULEN, TScrollCall>>& info) {
                           return std::string(CursorName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == TScrollCall::scExtendedFetch ? "_ExtendedFetch"
                                                                                            : "_FetchScroll");
                         });

// ---- SQLSetPos(SQL_POSITION) on a forward-only cursor ----

using ForwardOnlyPosition = RowsetFixture;

// A block fetch of 7 rows on the default cursor, n bound and s and b left to
// SQLGetData (as Node.js's odbc reads a batch of rows with long columns):
// SQLSetPos positions on rows 7, 1 and 2, and SQLGetData reads each row's
// columns (the long one in parts), the bound buffers holding every row; row 8
// is HY107. The next rowset: its 2 rows, row 3 HY107. The other operations
// stay refused (HY109), and SQL_ATTR_ROW_NUMBER follows the position.
TEST_F(ForwardOnlyPosition, GetDataOfEachRowOfABlock) {
  FillRows(9);
  SQLINTEGER n[7] = {};
  SQLULEN fetched = 0;
  SetAttr(SQL_ATTR_CONCURRENCY, SQL_CONCUR_ROWVER);
  SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 7);
  SetAttr(SQL_ATTR_ROWS_FETCHED_PTR, reinterpret_cast<SQLLEN>(&fetched));
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s, b FROM t ORDER BY n"))) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(fetched, 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(n[i], i + 1);
  for (const SQLSETPOSIROW row : {7, 1, 2}) {
    SCOPED_TRACE(row);
    ASSERT_EQ(SQLSetPos(FStmt, row, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(RowNumber(), row);
    EXPECT_EQ(Text(2), RowText(int(row)));
    EXPECT_EQ(Text(3), LongText(int(row)));
    EXPECT_EQ(Text(1), std::to_string(row));  // a bound column too, after the later ones
  }
  EXPECT_EQ(SQLSetPos(FStmt, 8, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY107");
  for (const SQLUSMALLINT operation : {SQL_REFRESH, SQL_UPDATE, SQL_DELETE}) {
    EXPECT_EQ(SQLSetPos(FStmt, 1, operation, SQL_LOCK_NO_CHANGE), SQL_ERROR) << operation;
    EXPECT_EQ(FirstState(), "HY109") << operation;
  }
  // The position holds after the refusals.
  EXPECT_EQ(Text(2), RowText(2));
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(n[0], 8);
  EXPECT_EQ(n[1], 9);
  EXPECT_EQ(Text(2), RowText(8));
  ASSERT_EQ(SQLSetPos(FStmt, 2, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Text(3), LongText(9));
  EXPECT_EQ(RowNumber(), 9u);
  EXPECT_EQ(SQLSetPos(FStmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY107");
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
  EXPECT_EQ(SQLSetPos(FStmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
}

// Each way a forward-only rowset reaches the application, positioned on its
// rows 3 and 1: nothing bound (every row through a record); a column the
// record set writes and one converted (n as text); and a catalog result read
// through the cache. With every column bound the later rows keep nothing for
// SQLGetData: HY109 names the row, and the first row still reads.
TEST_F(ForwardOnlyPosition, EachWayTheRowsArrive) {
  FillRows(5);
  SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 4);
  {
    SCOPED_TRACE("nothing bound");
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s FROM t ORDER BY n"))) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(Text(2), RowText(3));
    ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(Text(1), "1");
  }
  char number[4][12] = {};
  SQLLEN length[4] = {};
  {
    SCOPED_TRACE("a column written, one converted, one left");
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, n, s FROM t ORDER BY n"))) << FirstMessage();
    SQLINTEGER n[4] = {};
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, number, sizeof number[0], length), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    EXPECT_STREQ(number[2], "3");
    ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(Text(3), RowText(3));
    EXPECT_EQ(Text(2), "3");
    ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(Text(3), RowText(1));
    SQLFreeStmt(FStmt, SQL_UNBIND);
  }
  {
    SCOPED_TRACE("every column bound");
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n FROM t ORDER BY n"))) << FirstMessage();
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, number, sizeof number[0], length), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_STREQ(number[2], "3");
    EXPECT_EQ(Text(1), "error: HY109");
    EXPECT_NE(FirstMessage().find("row 3 of the rowset"), std::string::npos) << FirstMessage();
    ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(Text(1), "1");
    SQLFreeStmt(FStmt, SQL_CLOSE);
    SQLFreeStmt(FStmt, SQL_UNBIND);
  }
  {
    SCOPED_TRACE("a catalog result");
    std::vector<std::string> names;
    SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 1);
    ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_ALL_TYPES), SQL_SUCCESS) << FirstMessage();
    while (SQLFetch(FStmt) == SQL_SUCCESS) names.push_back(Text(1));
    ASSERT_GE(names.size(), 4u);
    SQLFreeStmt(FStmt, SQL_CLOSE);
    SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 4);
    ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_ALL_TYPES), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    for (const SQLSETPOSIROW row : {4, 2}) {
      ASSERT_EQ(SQLSetPos(FStmt, row, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(Text(1), names[size_t(4 + row - 1)]) << row;
    }
  }
}

// With SQL_ATTR_RETRIEVE_DATA off a fetch writes no buffer: every column of
// every row of the rowset is SQLGetData's after SQLSetPos, with some columns
// bound and with every one bound.
TEST_F(ForwardOnlyPosition, RetrieveDataOffLeavesEveryRowToGetData) {
  FillRows(4);
  SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 3);
  SetAttr(SQL_ATTR_RETRIEVE_DATA, SQL_RD_OFF);
  for (const bool everyBound : {false, true}) {
    SCOPED_TRACE(everyBound ? "every column bound" : "n bound");
    SQLINTEGER n[3] = {-1, -1, -1};
    char s[3][21] = {};
    char b[3][400] = {};
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s, b FROM t ORDER BY n"))) << FirstMessage();
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n, 0, nullptr), SQL_SUCCESS);
    if (everyBound) {
      ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, s, sizeof s[0], nullptr), SQL_SUCCESS);
      ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_CHAR, b, sizeof b[0], nullptr), SQL_SUCCESS);
    }
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(n[1], -1);
    for (const SQLSETPOSIROW row : {2, 3, 1}) {
      SCOPED_TRACE(row);
      ASSERT_EQ(SQLSetPos(FStmt, row, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(Text(3), LongText(int(row)));
      EXPECT_EQ(Text(2), RowText(int(row)));
      EXPECT_EQ(Text(1), std::to_string(row));
    }
    SQLFreeStmt(FStmt, SQL_CLOSE);
    SQLFreeStmt(FStmt, SQL_UNBIND);
  }
}

// ---- what the driver says it can do ----

class Claims : public RowsetFixture {
 protected:
  // A cursor of `type` over t (10 rows) with n and s bound (and b with
  // FEveryBound), rowsets of 3, the first fetched.
  void Open(SQLULEN type, SQLULEN concurrency = SQL_CONCUR_READ_ONLY) {
    SQLFreeStmt(FStmt, SQL_CLOSE);
    SetAttr(SQL_ATTR_CURSOR_TYPE, SQLLEN(type));
    SetAttr(SQL_ATTR_CONCURRENCY, SQLLEN(concurrency));
    SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 3);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s, b FROM t ORDER BY n"))) << FirstMessage();
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, FN, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, FS, sizeof FS[0], FSInd), SQL_SUCCESS);
    if (FEveryBound) {
      ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_CHAR, FB, sizeof FB[0], FBInd), SQL_SUCCESS);
    }
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  }
  void SetText(int row, const char* text) {
    std::snprintf(FS[row], sizeof FS[row], "%s", text);
    FSInd[row] = SQL_NTS;
  }
  // `sql` on a statement of its own on the connection; the first column of its first row as text.
  std::string Other(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    std::u16string text = Wide(sql);
    std::string answer;
    const SQLRETURN rc = SQLExecDirectW(stmt, Sql(text), SQL_NTS);
    char value[64] = {};
    SQLLEN ind = 0;
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) answer = "error";
    else if (SQLFetch(stmt) == SQL_SUCCESS && SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &ind)))
      answer = value;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return answer;
  }
  SQLUINTEGER Info(SQLUSMALLINT type) {
    SQLUINTEGER value = 0;
    EXPECT_EQ(SQLGetInfoW(FDbc, type, &value, sizeof value, nullptr), SQL_SUCCESS);
    return value;
  }

  SQLINTEGER FN[3] = {};
  char FS[3][21] = {};
  SQLLEN FSInd[3] = {};
  bool FEveryBound = false;
  char FB[3][400] = {};
  SQLLEN FBInd[3] = {};
};

// Every bit of SQL_GETDATA_EXTENSIONS and of the four cursor types'
// SQL_xxx_CURSOR_ATTRIBUTES1 and 2 answers has an exercise here that shows
// it true on that cursor type, with one column left unbound and with every
// column bound (a forward-only rowset keeps its later rows only for the
// first); a bit without one fails the test.
TEST_F(Claims, EveryClaimedBitHolds) {
  FillRows(10);
  using TExercise = std::function<void(SQLULEN type)>;
  struct TClaim {
    SQLUINTEGER Bit;
    const char* Name;
    TExercise Exercise;
  };
  // Row 2's b, read by SQLGetData where it is unbound.
  const auto positionAndRead = [&](SQLULEN type) {
    Open(type);
    ASSERT_EQ(SQLSetPos(FStmt, 2, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FEveryBound ? std::string(FB[1]) : Text(3), LongText(2));
  };
  const std::vector<TClaim> attributes1 = {
      {SQL_CA1_NEXT, "NEXT", [&](SQLULEN type) {
         Open(type);
         ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
         EXPECT_EQ(FN[0], 4);
       }},
      {SQL_CA1_ABSOLUTE, "ABSOLUTE", [&](SQLULEN type) {
         Open(type);
         ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_ABSOLUTE, 6), SQL_SUCCESS) << FirstMessage();
         EXPECT_EQ(FN[0], 6);
       }},
      {SQL_CA1_RELATIVE, "RELATIVE", [&](SQLULEN type) {
         Open(type);
         ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_RELATIVE, 5), SQL_SUCCESS) << FirstMessage();
         EXPECT_EQ(FN[0], 6);
       }},
      {SQL_CA1_LOCK_NO_CHANGE, "LOCK_NO_CHANGE", positionAndRead},
      {SQL_CA1_POS_POSITION, "POS_POSITION", positionAndRead},
      {SQL_CA1_POS_UPDATE, "POS_UPDATE", [&](SQLULEN type) {
         Open(type, SQL_CONCUR_ROWVER);
         SetText(1, "changed");
         ASSERT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
         SQLFreeStmt(FStmt, SQL_CLOSE);
         EXPECT_EQ(Other("SELECT s FROM t WHERE n = 2"), "changed");
       }},
      {SQL_CA1_POS_DELETE, "POS_DELETE", [&](SQLULEN type) {
         Open(type, SQL_CONCUR_ROWVER);
         ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
         SQLFreeStmt(FStmt, SQL_CLOSE);
         EXPECT_EQ(Other("SELECT COUNT(*) FROM t WHERE n = 3"), "0");
       }},
      {SQL_CA1_POS_REFRESH, "POS_REFRESH", [&](SQLULEN type) {
         Open(type);
         SetText(0, "scribbled");
         ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
         EXPECT_STREQ(FS[0], "row 1");
       }},
  };
  // An optimistic cursor reads back the concurrency asked for, writes a row
  // as it was read and refuses one changed since by another statement.
  const auto optimistic = [&](SQLULEN concurrency) {
    return [&, concurrency](SQLULEN type) {
      Open(type, concurrency);
      SQLULEN value = 0;
      EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, &value, 0, nullptr), SQL_SUCCESS);
      EXPECT_EQ(value, concurrency);
      Other("UPDATE t SET s = 'elsewhere' WHERE n = 2");
      SetText(1, "mine");
      SetText(2, "mine");
      EXPECT_EQ(SQLSetPos(FStmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS_WITH_INFO) << FirstMessage();
      SQLFreeStmt(FStmt, SQL_CLOSE);
      EXPECT_EQ(Other("SELECT s FROM t WHERE n = 2"), "elsewhere");
      EXPECT_EQ(Other("SELECT s FROM t WHERE n = 3"), "mine");
    };
  };
  const std::vector<TClaim> attributes2 = {
      {SQL_CA2_READ_ONLY_CONCURRENCY, "READ_ONLY_CONCURRENCY", [&](SQLULEN type) {
         SQLFreeStmt(FStmt, SQL_CLOSE);
         EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_READ_ONLY), 0), SQL_SUCCESS);
         Open(type);
         SQLULEN concurrency = 0;
         EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, &concurrency, 0, nullptr), SQL_SUCCESS);
         EXPECT_EQ(concurrency, SQLULEN(SQL_CONCUR_READ_ONLY));
         EXPECT_EQ(SQLSetPos(FStmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
       }},
      {SQL_CA2_OPT_ROWVER_CONCURRENCY, "OPT_ROWVER_CONCURRENCY", optimistic(SQL_CONCUR_ROWVER)},
      {SQL_CA2_OPT_VALUES_CONCURRENCY, "OPT_VALUES_CONCURRENCY", optimistic(SQL_CONCUR_VALUES)},
      {SQL_CA2_SENSITIVITY_UPDATES, "SENSITIVITY_UPDATES", [&](SQLULEN type) {
         Open(type);
         Other("UPDATE t SET s = 'elsewhere' WHERE n = 2");
         ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
         ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS) << FirstMessage();
         EXPECT_STREQ(FS[1], "elsewhere");
         SQLFreeStmt(FStmt, SQL_CLOSE);
       }},
      {SQL_CA2_SENSITIVITY_DELETIONS, "SENSITIVITY_DELETIONS", [&](SQLULEN type) {
         Open(type);
         Other("DELETE FROM t WHERE n = 2");
         ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
         ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS) << FirstMessage();
         EXPECT_EQ(FN[1], 3);  // no hole where row 2 was
         SQLFreeStmt(FStmt, SQL_CLOSE);
       }},
      {SQL_CA2_CRC_EXACT, "CRC_EXACT", [&](SQLULEN type) {
         Open(type);
         SQLLEN count = -1;
         ASSERT_EQ(SQLGetDiagFieldW(SQL_HANDLE_STMT, FStmt, 0, SQL_DIAG_CURSOR_ROW_COUNT, &count, 0, nullptr),
                   SQL_SUCCESS);
         EXPECT_EQ(count, 10);
       }},
  };
  const SQLULEN types[] = {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC};
  const SQLUSMALLINT infos[4][2] = {
      {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2},
      {SQL_STATIC_CURSOR_ATTRIBUTES1, SQL_STATIC_CURSOR_ATTRIBUTES2},
      {SQL_KEYSET_CURSOR_ATTRIBUTES1, SQL_KEYSET_CURSOR_ATTRIBUTES2},
      {SQL_DYNAMIC_CURSOR_ATTRIBUTES1, SQL_DYNAMIC_CURSOR_ATTRIBUTES2},
  };
  const auto exerciseEach = [&](SQLUINTEGER claimed, const std::vector<TClaim>& table, SQLULEN type) {
    for (const TClaim& claim : table) {
      if (!(claimed & claim.Bit)) continue;
      SCOPED_TRACE(claim.Name);
      claimed &= ~claim.Bit;
      claim.Exercise(type);
      SQLFreeStmt(FStmt, SQL_CLOSE);
      SQLFreeStmt(FStmt, SQL_UNBIND);
      Refill(10);
    }
    EXPECT_EQ(claimed, 0u) << "claimed without an exercise";
  };
  const auto exerciseBothBindings = [&](SQLUINTEGER claimed, const std::vector<TClaim>& table, SQLULEN type) {
    for (const bool everyBound : {false, true}) {
      SCOPED_TRACE(everyBound ? "every column bound" : "b unbound");
      FEveryBound = everyBound;
      exerciseEach(claimed, table, type);
    }
    FEveryBound = false;
  };
  for (size_t i = 0; i < std::size(types); ++i) {
    SCOPED_TRACE(CursorName(types[i]));
    SCOPED_TRACE("ATTRIBUTES1");
    exerciseBothBindings(Info(infos[i][0]), attributes1, types[i]);
    SCOPED_TRACE("ATTRIBUTES2");
    exerciseBothBindings(Info(infos[i][1]), attributes2, types[i]);
  }

  // SQL_GETDATA_EXTENSIONS, on the default cursor.
  const std::vector<TClaim> getData = {
      {SQL_GD_ANY_COLUMN, "ANY_COLUMN", [&](SQLULEN) {
         SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 1);
         ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s, b FROM t ORDER BY n"))) << FirstMessage();
         ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_CHAR, FS[0], sizeof FS[0], FSInd), SQL_SUCCESS);
         ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO) << FirstMessage();  // b cut to the buffer
         EXPECT_EQ(Text(1), "1");  // before the bound column
       }},
      {SQL_GD_ANY_ORDER, "ANY_ORDER", [&](SQLULEN) {
         SetAttr(SQL_ATTR_ROW_ARRAY_SIZE, 1);
         ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s, b FROM t ORDER BY n"))) << FirstMessage();
         ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
         EXPECT_EQ(Text(3), LongText(1));
         EXPECT_EQ(Text(1), "1");
         EXPECT_EQ(Text(2), RowText(1));
       }},
      {SQL_GD_BLOCK, "BLOCK", positionAndRead},
      {SQL_GD_BOUND, "BOUND", [&](SQLULEN) {
         Open(SQL_CURSOR_FORWARD_ONLY);
         EXPECT_EQ(Text(2), RowText(1));
         ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
         EXPECT_EQ(Text(1), "3");
       }},
  };
  SCOPED_TRACE("SQL_GETDATA_EXTENSIONS");
  exerciseBothBindings(Info(SQL_GETDATA_EXTENSIONS), getData, SQL_CURSOR_FORWARD_ONLY);
}

// SQL_STATIC_SENSITIVITY claims a bit exactly where the static and
// keyset-driven cursors show their own change of that kind after a scroll
// away and back: an added row among the rows, an updated row's new values,
// a deleted row gone without a hole (they leave one, SQL_ROW_DELETED).
TEST_F(Claims, StaticSensitivityIsWhatTheCursorsShow) {
  FillRows(10);
  SQLUSMALLINT statuses[3] = {};
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  const auto scrollAwayAndBack = [&] {
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS) << FirstMessage();
  };
  struct TCase {
    SQLUINTEGER Bit;
    const char* Name;
    std::function<bool(SQLULEN type)> Shows;
  } cases[] = {
      {SQL_SS_ADDITIONS, "ADDITIONS", [&](SQLULEN type) {
         Open(type, SQL_CONCUR_ROWVER);
         FN[0] = 11;
         SetText(0, "added");
         EXPECT_EQ(SQLSetPos(FStmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
         EXPECT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << FirstMessage();
         return FN[2] == 11 && std::string(FS[2]) == "added";
       }},
      {SQL_SS_DELETIONS, "DELETIONS", [&](SQLULEN type) {
         Open(type, SQL_CONCUR_ROWVER);
         EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
         scrollAwayAndBack();
         EXPECT_TRUE(statuses[1] == SQL_ROW_DELETED || FN[1] == 3) << statuses[1] << " " << FN[1];
         return statuses[1] != SQL_ROW_DELETED;
       }},
      {SQL_SS_UPDATES, "UPDATES", [&](SQLULEN type) {
         Open(type, SQL_CONCUR_ROWVER);
         SetText(1, "mine");
         EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
         SetText(1, "scribbled");
         scrollAwayAndBack();
         return std::string(FS[1]) == "mine";
       }},
  };
  const SQLUINTEGER claimed = Info(SQL_STATIC_SENSITIVITY);
  for (const SQLULEN type : {SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN}) {
    SCOPED_TRACE(CursorName(type));
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      EXPECT_EQ(c.Shows(type), (claimed & c.Bit) != 0);
      SQLFreeStmt(FStmt, SQL_CLOSE);
      SQLFreeStmt(FStmt, SQL_UNBIND);
      Refill(10);
    }
  }
}

// An ODBC 2 application asks SQL_FETCH_DIRECTION what the cursors scroll by
// and SQL_POSITIONED_STATEMENTS what statements name them, as an ODBC 3 one
// may too; PHP's odbc_fetch_row($result, $n) reads row n by an absolute fetch
// when the directions name it, else the next row: rows 3, 1, 5, 2 come as asked.
TEST_F(Claims, Odbc2InformationTypesNameTheScrolls) {
  FillRows(5);
  const SQLUINTEGER scrolls = SQL_FD_FETCH_NEXT | SQL_FD_FETCH_FIRST | SQL_FD_FETCH_LAST | SQL_FD_FETCH_PRIOR |
                              SQL_FD_FETCH_ABSOLUTE | SQL_FD_FETCH_RELATIVE;
  EXPECT_EQ(Info(SQL_FETCH_DIRECTION), scrolls);
  EXPECT_EQ(Info(SQL_POSITIONED_STATEMENTS), 0u);
  CloseAll();
  StatementFixture::Open(SQL_OV_ODBC2);
  SQLUINTEGER directions = 0, positioned = 99;
  ASSERT_EQ(SQLGetInfo(FDbc, SQL_FETCH_DIRECTION, &directions, sizeof directions, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLGetInfo(FDbc, SQL_POSITIONED_STATEMENTS, &positioned, sizeof positioned, nullptr), SQL_SUCCESS);
  EXPECT_EQ(directions, scrolls);
  EXPECT_EQ(positioned, 0u);
  ASSERT_NE(directions & SQL_FD_FETCH_ABSOLUTE, 0u);
  for (const SQLULEN type : {SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC}) {
    SCOPED_TRACE(CursorName(type));
    ASSERT_EQ(SQLSetStmtOption(FStmt, SQL_CURSOR_TYPE, type), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s FROM t ORDER BY n"))) << FirstMessage();
    std::vector<std::string> rows;
    for (const SQLLEN n : {3, 1, 5, 2}) {
      SQLULEN count = 0;
      SQLUSMALLINT status = 0;
      ASSERT_EQ(SQLExtendedFetch(FStmt, SQL_FETCH_ABSOLUTE, n, &count, &status), SQL_SUCCESS) << FirstMessage();
      rows.push_back(Text(2));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{RowText(3), RowText(1), RowText(5), RowText(2)}));
    SQLFreeStmt(FStmt, SQL_CLOSE);
  }
}

// SQL_ATTR_CURSOR_SENSITIVITY reads what each cursor type shows of others'
// changes: a static cursor nothing, a keyset-driven one its rows as read until
// SQL_REFRESH, a dynamic one updates and deletes but no additions; SQL_SENSITIVE,
// which none gives, is the dynamic cursor with 01S02. SQL_ATTR_SIMULATE_CURSOR
// reads SQL_SC_UNIQUE (a change that would reach more than one row is
// undone), and takes the others with 01S02.
TEST_F(Claims, StatementAttributesSayWhatTheCursorDoes) {
  const auto get = [&](SQLINTEGER attribute) {
    SQLULEN value = 99;
    EXPECT_EQ(SQLGetStmtAttrW(FStmt, attribute, &value, 0, nullptr), SQL_SUCCESS);
    return attribute == SQL_ATTR_CURSOR_SENSITIVITY ? SQLULEN(SQLUINTEGER(value)) : value;
  };
  const struct {
    SQLULEN Type;
    SQLULEN Sensitivity;
  } types[] = {
      {SQL_CURSOR_FORWARD_ONLY, SQL_INSENSITIVE},
      {SQL_CURSOR_STATIC, SQL_INSENSITIVE},
      {SQL_CURSOR_KEYSET_DRIVEN, SQL_UNSPECIFIED},
      {SQL_CURSOR_DYNAMIC, SQL_UNSPECIFIED},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(CursorName(t.Type));
    SetAttr(SQL_ATTR_CURSOR_TYPE, SQLLEN(t.Type));
    EXPECT_EQ(get(SQL_ATTR_CURSOR_SENSITIVITY), t.Sensitivity);
  }
  const struct {
    SQLULEN Asked;
    SQLRETURN Answer;
    SQLULEN Type;  // the cursor type afterwards (from keyset-driven)
    SQLULEN Reads;
  } sensitivities[] = {
      {SQL_UNSPECIFIED, SQL_SUCCESS, SQL_CURSOR_KEYSET_DRIVEN, SQL_UNSPECIFIED},
      {SQL_SENSITIVE, SQL_SUCCESS_WITH_INFO, SQL_CURSOR_KEYSET_DRIVEN, SQL_UNSPECIFIED},
      {SQL_INSENSITIVE, SQL_SUCCESS, SQL_CURSOR_STATIC, SQL_INSENSITIVE},
  };
  for (const auto& c : sensitivities) {
    SCOPED_TRACE("sensitivity " + std::to_string(c.Asked));
    SetAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_KEYSET_DRIVEN);
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_SENSITIVITY, Int(SQLLEN(c.Asked)), 0), c.Answer);
    EXPECT_EQ(FirstState(), c.Answer == SQL_SUCCESS_WITH_INFO ? "01S02" : "");
    EXPECT_EQ(get(SQL_ATTR_CURSOR_TYPE), c.Type);
    EXPECT_EQ(get(SQL_ATTR_CURSOR_SENSITIVITY), c.Reads);
  }
  SetAttr(SQL_ATTR_CURSOR_TYPE, SQL_CURSOR_FORWARD_ONLY);
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_SENSITIVITY, Int(SQL_SENSITIVE), 0), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(get(SQL_ATTR_CURSOR_TYPE), SQLULEN(SQL_CURSOR_DYNAMIC));

  EXPECT_EQ(get(SQL_ATTR_SIMULATE_CURSOR), SQLULEN(SQL_SC_UNIQUE));
  const struct {
    SQLULEN Asked;
    SQLRETURN Answer;
    const char* State;
  } simulations[] = {
      {SQL_SC_UNIQUE, SQL_SUCCESS, ""},
      {SQL_SC_NON_UNIQUE, SQL_SUCCESS_WITH_INFO, "01S02"},
      {SQL_SC_TRY_UNIQUE, SQL_SUCCESS_WITH_INFO, "01S02"},
      {3, SQL_ERROR, "HY024"},
  };
  for (const auto& c : simulations) {
    SCOPED_TRACE("simulation " + std::to_string(c.Asked));
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_SIMULATE_CURSOR, Int(SQLLEN(c.Asked)), 0), c.Answer);
    EXPECT_EQ(FirstState(), c.State);
    EXPECT_EQ(get(SQL_ATTR_SIMULATE_CURSOR), SQLULEN(SQL_SC_UNIQUE));
  }
}

// Positioned statements (WHERE CURRENT OF a cursor's name) are not among the claims: the
// driver's cursors are its own, and the server knows no cursor of that name.
TEST_F(Claims, NoPositionedStatementOnAnyCursor) {
  FillRows(3);
  for (const SQLULEN type : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC}) {
    SCOPED_TRACE(CursorName(type));
    std::u16string name = Wide("c1");
    SQLFreeStmt(FStmt, SQL_CLOSE);
    ASSERT_EQ(SQLSetCursorNameW(FStmt, Sql(name), SQL_NTS), SQL_SUCCESS) << FirstMessage();
    Open(type, SQL_CONCUR_ROWVER);
    EXPECT_EQ(Other("UPDATE t SET s = 'positioned' WHERE CURRENT OF c1"), "error");
    SQLFreeStmt(FStmt, SQL_CLOSE);
    EXPECT_EQ(Other("SELECT COUNT(*) FROM t WHERE s = 'positioned'"), "0");
    for (const SQLUSMALLINT attributes : {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, SQL_STATIC_CURSOR_ATTRIBUTES1})
      EXPECT_EQ(Info(attributes) & (SQL_CA1_POSITIONED_UPDATE | SQL_CA1_POSITIONED_DELETE | SQL_CA1_SELECT_FOR_UPDATE),
                0u);
  }
}

}  // namespace
