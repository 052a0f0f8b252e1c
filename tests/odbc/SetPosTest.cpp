// Positioned operations through libodbc on the test server: SQLSetPos on a
// row of a rowset of 10 updates, deletes, refreshes and adds rows (also with
// columns at execution), each change read back through a second connection;
// a row that no longer matches (another connection changed it since it was
// read: its row version or its values), and a row of a table without a
// unique key that matches several, change nothing, also under SET NOCOUNT
// ON; values are written at their columns' precision; the written row is
// read back by what the change wrote, where the server names the tables and
// where it does not. Run over static, keyset-driven and dynamic cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "odbc/SetPosFixture.h"

using namespace tarnell::test;

namespace {

using SetPos = SetPosFixture;

TEST_P(SetPos, UpdateRowThreeFromBoundBuffers) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  SetText(2, "third");
  SetText(3, "not written");  // only row 3 is asked for
  ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FStatuses[2], SQL_ROW_UPDATED);
  EXPECT_EQ(FStatuses[3], SQL_ROW_SUCCESS);
  SQLLEN count = 0;
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 1);
  // The cursor's row carries the new value too.
  char text[21];
  SQLLEN ind = 0;
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
  EXPECT_STREQ(text, "third");
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{3, "third"}}));
}

// Buffers bound as SQL_C_DEFAULT after the fetch are read in the C types the
// columns' types give (an int, text), as the fetch would have read them.
TEST_P(SetPos, UpdateFromBuffersBoundAsDefault) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_DEFAULT, FN, sizeof FN[0], FNInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_DEFAULT, FS, sizeof FS[0], FSInd), SQL_SUCCESS);
  SetText(2, "third");
  ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{3, "third"}}));
}

// A binary column bound as text reads as its hexadecimal digits, and the
// digits written back are the bytes again: rows written unchanged keep them.
TEST_P(SetPos, BinaryColumnBoundAsTextKeepsItsBytes) {
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varbinary(10))");
  RunElsewhere("INSERT INTO t VALUES (1, 0x00AB), (2, 0xFF00), (3, 0x)");
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(FFetched, 3u);
  EXPECT_STREQ(FS[0], "00AB");
  EXPECT_STREQ(FS[1], "FF00");
  EXPECT_STREQ(FS[2], "");
  SetText(1, "0102ff");
  ASSERT_EQ(SQLSetPos(FStmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  Commit();
  EXPECT_EQ(TableSeenByOther(), (std::vector<std::string>{"1=00AB", "2=0102FF", "3="}));
}

// A result that repeats its columns' names is described with them as they
// are, and its rows are still found by their key and written.
TEST_P(SetPos, UpdateOverRepeatedColumnNames) {
  FillKeyed();
  OpenRowset("SELECT n, s, n, s FROM t ORDER BY n");
  const char* expected[] = {"n", "s", "n", "s"};
  for (SQLUSMALLINT i = 1; i <= 4; ++i) {
    SQLWCHAR name[8] = {};
    ASSERT_EQ(SQLDescribeColW(FStmt, i, name, 8, nullptr, nullptr, nullptr, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(name)), expected[i - 1]) << i;
  }
  SetText(4, "fifth");
  ASSERT_EQ(SQLSetPos(FStmt, 5, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FStatuses[4], SQL_ROW_UPDATED);
  ASSERT_EQ(SQLSetPos(FStmt, 7, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLSetPos(FStmt, 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  char text[21];
  SQLLEN ind = 0;
  ASSERT_EQ(SQLGetData(FStmt, 4, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
  EXPECT_STREQ(text, "row 2");
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{5, "fifth"}, {7, ""}}));
}

TEST_P(SetPos, DeleteThenPositionOnTheDeletedRow) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FStatuses[2], SQL_ROW_DELETED);
  EXPECT_EQ(SQLSetPos(FStmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY109");
  // The rows after it keep their places in the rowset.
  ASSERT_EQ(SQLSetPos(FStmt, 4, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
  SQLINTEGER n = 0;
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, 4);
  // Row 0 positions on every row in turn: past the deleted one, named in a
  // diagnostic, to the last row of the rowset.
  EXPECT_EQ(SQLSetPos(FStmt, 0, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(DiagnosticPlaces(), (std::vector<std::string>{"HY109 row 3 column -1"}));
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, 10);
  // Fetched again, the row is not back: a hole in its place, or gone from a dynamic cursor.
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_NO_DATA);
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS) << FirstMessage();
  if (CursorType() == SQL_CURSOR_DYNAMIC) {
    EXPECT_EQ(FN[2], 4);
    EXPECT_EQ(FFetched, 9u);
  } else {
    EXPECT_EQ(FStatuses[2], SQL_ROW_DELETED);
    EXPECT_EQ(FN[3], 4);
    EXPECT_EQ(FFetched, 10u);
  }
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{3, ""}}));
}

// Row 0 gives every row of its rowset a status. A row another connection
// deleted since the fetch fails in SQL_ROW_ERROR, named by a diagnostic:
// HY109 where the cursor knows it gone (a keyset-driven or dynamic cursor's
// refresh said SQL_ROW_DELETED, the rows after it keeping their places, and
// it says so again when asked alone), the server's finding no row where it
// does not (a static cursor); every other row is deleted.
TEST_P(SetPos, EveryRowTellsARowAlreadyGone) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  RunElsewhere("DELETE FROM t WHERE n = 2");
  ASSERT_EQ(SQLSetPos(FStmt, 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  const bool known = CursorType() != SQL_CURSOR_STATIC;
  EXPECT_EQ(FStatuses[1], known ? SQL_ROW_DELETED : SQL_ROW_SUCCESS);
  // The rows after it keep their places (a dynamic cursor drops it when it reads the rowset again).
  ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FN[2], 3);
  EXPECT_EQ(SQLSetPos(FStmt, 0, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS_WITH_INFO) << FirstMessage();
  EXPECT_EQ(DiagnosticPlaces(), std::vector<std::string>{known ? "HY109 row 2 column -1" : "HY000 row 2 column -1"});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(FStatuses[i], i == 1 ? SQL_ROW_ERROR : SQL_ROW_DELETED) << "row " << i + 1;
  SQLLEN count = -1;
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 9);
  if (known) {
    EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(FirstState(), "HY109");
  }
  // Read again, a dynamic cursor finds every row gone; the others keep holes.
  EXPECT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), CursorType() == SQL_CURSOR_DYNAMIC ? SQL_NO_DATA : SQL_SUCCESS);
  Commit();
  EXPECT_EQ(TableSeenByOther(), std::vector<std::string>{});
}

TEST_P(SetPos, RefreshGivesTheFetchedValuesBack) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  SetText(2, "scribbled");
  FN[2] = 99;
  ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FN[2], 3);
  EXPECT_STREQ(FS[2], "row 3");
  EXPECT_EQ(FStatuses[2], SQL_ROW_SUCCESS);
  EXPECT_EQ(TableSeenByOther(), Numbered({}));
}

TEST_P(SetPos, AddFromBoundBuffers) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  FN[0] = 11;
  SetText(0, "added");
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FStatuses[0], SQL_ROW_ADDED);
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{11, "added"}}));
}

// Columns bound SQL_C_DEFAULT with buffer length 0, column-wise (an int and
// a GUID), are read at each row's own place, as the fetch wrote them: an
// update of row 2 stores row 2's values, and each row added its own.
TEST_P(SetPos, DefaultBindingsWithoutLengthStepAsTheFetch) {
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, v int, g uniqueidentifier)");
  RunElsewhere("INSERT INTO t VALUES (1, 10, '00000001-0000-0000-0000-000000000000'), "
               "(2, 20, '00000002-0000-0000-0000-000000000000'), (3, 30, '00000003-0000-0000-0000-000000000000')");
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_ROWVER), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_STATUS_PTR, FStatuses, 0), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, v, g FROM t ORDER BY n"))) << FirstMessage();
  SQLINTEGER n[3] = {}, v[3] = {};
  SQLGUID g[3] = {};
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_DEFAULT, v, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_DEFAULT, g, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ((std::vector<SQLINTEGER>{v[0], v[1], v[2]}), (std::vector<SQLINTEGER>{10, 20, 30}));
  EXPECT_EQ((std::vector<SQLUINTEGER>{g[0].Data1, g[1].Data1, g[2].Data1}), (std::vector<SQLUINTEGER>{1, 2, 3}));
  v[1] = 99;
  g[1].Data1 = 0x99;
  ASSERT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  for (SQLSETPOSIROW row : {2, 3}) {
    n[row - 1] = SQLINTEGER(9 + row);
    v[row - 1] = SQLINTEGER(90 + 10 * row);
    g[row - 1].Data1 = SQLUINTEGER(0x10 + row);
    ASSERT_EQ(SQLSetPos(FStmt, row, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << row << ": " << FirstMessage();
  }
  Commit();
  std::vector<std::string> rows;
  Elsewhere("SELECT n, v, g FROM t ORDER BY n", [&](SQLHSTMT stmt) {
    SQLINTEGER key = 0, value = 0;
    SQLGUID guid = {};
    while (SQLFetch(stmt) == SQL_SUCCESS) {
      SQLGetData(stmt, 1, SQL_C_SLONG, &key, 0, nullptr);
      SQLGetData(stmt, 2, SQL_C_SLONG, &value, 0, nullptr);
      SQLGetData(stmt, 3, SQL_C_GUID, &guid, 0, nullptr);
      rows.push_back(std::to_string(key) + "=" + std::to_string(value) + "," + std::to_string(guid.Data1));
    }
  });
  EXPECT_EQ(rows, (std::vector<std::string>{"1=10,1", "2=99,153", "3=30,3", "11=110,18", "12=120,19"}));
}

// Row 0 adds every row of SQL_ATTR_ROW_ARRAY_SIZE.
TEST_P(SetPos, AddEveryRowOfTheRowset) {
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20))");
  RunElsewhere("INSERT INTO t VALUES (1, 'row 1')");
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(FFetched, 1u);
  for (int i = 0; i < 10; ++i) {
    FN[i] = 100 + i;
    std::snprintf(FS[i], sizeof FS[i], "new %d", i);
    FSInd[i] = SQL_NTS;
  }
  ASSERT_EQ(SQLSetPos(FStmt, 0, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  Commit();
  EXPECT_EQ(TableSeenByOther().size(), 11u);
}

// A column at execution: SQLSetPos asks for it, two pieces append, and the
// last SQLParamData writes the row: an INSERT for an add, an UPDATE for an update.
TEST_P(SetPos, ColumnsAtExecution) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  for (SQLUSMALLINT operation : {SQL_ADD, SQL_UPDATE}) {
    SCOPED_TRACE(operation);
    FN[2] = operation == SQL_ADD ? 20 : 3;
    FSInd[2] = SQL_LEN_DATA_AT_EXEC(0);
    ASSERT_EQ(SQLSetPos(FStmt, 3, operation, SQL_LOCK_NO_CHANGE), SQL_NEED_DATA) << FirstMessage();
    SQLPOINTER token = nullptr;
    ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
    EXPECT_EQ(token, FS[2]);
    ASSERT_EQ(SQLPutData(FStmt, (SQLPOINTER) "two ", 4), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLPutData(FStmt, (SQLPOINTER) "pieces", SQL_NTS), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLParamData(FStmt, &token), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FStatuses[2], operation == SQL_ADD ? SQL_ROW_ADDED : SQL_ROW_UPDATED);
  }
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{3, "two pieces"}, {20, "two pieces"}}));
}

// Columns at execution in pieces take them as parameters do: UTF-16 text in
// pieces of odd byte counts and hexadecimal digits cut between pieces are
// joined; a number in more than one piece is refused at the second (HY019)
// and UTF-16 text ending in an odd byte at SQLParamData (22018), nothing
// written either way.
TEST_P(SetPos, ColumnPiecesJoinAsParameters) {
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, v int, w nvarchar(20), b varbinary(10))");
  RunElsewhere("INSERT INTO t VALUES (1, 1, N'one', 0x01), (2, 2, N'two', 0x02)");
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_ROWVER), 0), SQL_SUCCESS);
  const auto open = [&] {
    EXPECT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, v, w, b FROM t ORDER BY n"))) << FirstMessage();
    EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  };
  SQLINTEGER n = 0;
  char v[16] = {}, b[32] = {};
  char16_t w[32] = {};
  SQLLEN nInd = 0, vInd = SQL_COLUMN_IGNORE, wInd = SQL_COLUMN_IGNORE, bInd = SQL_COLUMN_IGNORE;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &n, 0, &nInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, v, sizeof v, &vInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_WCHAR, w, sizeof w, &wInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 4, SQL_C_CHAR, b, sizeof b, &bInd), SQL_SUCCESS);
  // Starts an update of row 1 with the columns at execution `given` (the
  // others kept), answering the last call: each column gets its pieces.
  const auto update = [&](std::vector<std::pair<SQLLEN*, std::vector<std::string>>> given) {
    open();
    for (SQLLEN* ind : {&vInd, &wInd, &bInd}) *ind = SQL_COLUMN_IGNORE;
    for (auto& column : given) *column.first = SQL_LEN_DATA_AT_EXEC(0);
    SQLRETURN rc = SQLSetPos(FStmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE);
    if (rc != SQL_NEED_DATA) return rc;
    SQLPOINTER token = nullptr;
    for (auto& column : given) {
      if ((rc = SQLParamData(FStmt, &token)) != SQL_NEED_DATA) return rc;
      for (std::string& piece : column.second)
        if ((rc = SQLPutData(FStmt, piece.data(), SQLLEN(piece.size()))) != SQL_SUCCESS) return rc;
    }
    return SQLParamData(FStmt, &token);
  };
  const auto rowOne = [&] {
    std::string row;
    Elsewhere("SELECT v, CAST(w AS varbinary(40)), b FROM t WHERE n = 1", [&](SQLHSTMT stmt) {
      char text[3][64] = {};
      SQLLEN ind = 0;
      if (SQLFetch(stmt) != SQL_SUCCESS) return;
      for (SQLUSMALLINT i = 1; i <= 3; ++i) SQLGetData(stmt, i, SQL_C_CHAR, text[i - 1], sizeof text[0], &ind);
      row = std::string(text[0]) + " " + text[1] + " " + text[2];
    });
    return row;
  };
  const auto refreshed = [&] {
    // The Driver Manager leaves the cursor once data at execution failed: a new one.
    EXPECT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  };
  const std::string text(reinterpret_cast<const char*>(u"a\U0001F600\u65E5b"), 10);
  std::vector<std::string> bytes;
  for (const char c : text) bytes.emplace_back(1, c);
  ASSERT_EQ(update({{&wInd, bytes}, {&bInd, {"00FF7", "F80"}}}), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Commit();
  EXPECT_EQ(rowOne(), "1 61003DD800DEE5656200 00FF7F80");

  EXPECT_EQ(update({{&vInd, {"12", "34"}}}), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY019") << FirstMessage();
  refreshed();
  EXPECT_EQ(update({{&wInd, {std::string("a\0b", 3)}}}), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22018") << FirstMessage();
  EXPECT_NE(FirstMessage().find("UTF-16 text of column 3 ends in an odd byte"), std::string::npos) << FirstMessage();
  refreshed();
  Commit();
  EXPECT_EQ(rowOne(), "1 61003DD800DEE5656200 00FF7F80");
  EXPECT_EQ(update({{&vInd, {"1234"}}}), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Commit();
  EXPECT_EQ(rowOne(), "1234 61003DD800DEE5656200 00FF7F80");
}

// Row 0 acts on every row: rows marked ignored are left alone, a column of
// length SQL_COLUMN_IGNORE keeps the row's value, and each row's columns at
// execution are asked for in turn, the later rows written after the earlier.
TEST_P(SetPos, EveryRowWithIgnoredRowsAndColumnsAtExecution) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  SQLUSMALLINT operations[10];
  std::fill(std::begin(operations), std::end(operations), SQLUSMALLINT(SQL_ROW_PROCEED));
  operations[1] = SQL_ROW_IGNORE;
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_OPERATION_PTR, operations, 0), SQL_SUCCESS);
  for (int i = 0; i < 10; ++i) FSInd[i] = i < 3 ? SQL_DATA_AT_EXEC : SQL_COLUMN_IGNORE;
  ASSERT_EQ(SQLSetPos(FStmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_NEED_DATA) << FirstMessage();
  SQLPOINTER token = nullptr;
  for (int row : {0, 2}) {
    ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA) << FirstMessage();
    EXPECT_EQ(token, FS[row]);
    const std::string text = row == 0 ? "first" : "third";
    ASSERT_EQ(SQLPutData(FStmt, (SQLPOINTER) text.c_str(), SQLLEN(text.size())), SQL_SUCCESS) << FirstMessage();
  }
  ASSERT_EQ(SQLParamData(FStmt, &token), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FStatuses[0], SQL_ROW_UPDATED);
  EXPECT_EQ(FStatuses[1], SQL_ROW_SUCCESS);
  EXPECT_EQ(FStatuses[2], SQL_ROW_UPDATED);
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{1, "first"}, {3, "third"}}));
}

// The row was changed by another connection since it was read: nothing is
// written, the row is in error.
TEST_P(SetPos, UpdateOfARowChangedElsewhereFails) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  RunElsewhere("DELETE FROM t WHERE n = 3");
  SetText(2, "lost");
  EXPECT_EQ(SQLSetPos(FStmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FStatuses[2], SQL_ROW_ERROR);
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{3, ""}}));
}

// Under SET NOCOUNT ON, which sends no counts, a positioned UPDATE or DELETE
// is told as written exactly when it was: with a key and without one; a row
// another connection changed or deleted since the fetch is still refused with
// nothing written. The session's setting stays as the application left it.
TEST_P(SetPos, ChangesUnderNoCountAreToldAsWritten) {
  struct TCase {
    const char* Name;
    bool Keyed;
    SQLUSMALLINT Operation;
    const char* Other;  // what another connection does to row 2 after the fetch
  };
  const char* changes = "UPDATE t SET s = 'theirs' WHERE n = 2";
  const char* deletes = "DELETE FROM t WHERE n = 2";
  const TCase cases[] = {
      {"keyed, update", true, SQL_UPDATE, nullptr},
      {"keyed, delete", true, SQL_DELETE, nullptr},
      {"keyed, update of a row changed elsewhere", true, SQL_UPDATE, changes},
      {"keyed, delete of a row deleted elsewhere", true, SQL_DELETE, deletes},
      {"keyless, update", false, SQL_UPDATE, nullptr},
      {"keyless, delete", false, SQL_DELETE, nullptr},
      {"keyless, update of a row changed elsewhere", false, SQL_UPDATE, changes},
      {"keyless, delete of a row deleted elsewhere", false, SQL_DELETE, deletes},
  };
  Run("SET NOCOUNT ON");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunElsewhere("DROP TABLE IF EXISTS t");
    if (c.Keyed) FillKeyed();
    else FillKeyless();
    OpenRowset("SELECT n, s FROM t ORDER BY n");
    if (c.Other) RunElsewhere(c.Other);
    SetText(1, "mine");
    const bool update = c.Operation == SQL_UPDATE;
    const SQLRETURN rc = SQLSetPos(FStmt, 2, c.Operation, SQL_LOCK_NO_CHANGE);
    ExpectRowTwoOutcome(rc, 2, update ? SQL_ROW_UPDATED : SQL_ROW_DELETED,
                        c.Other ? "changed or deleted since it was read, and nothing was written" : nullptr);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    const std::string other = c.Other == changes ? "theirs" : "";
    EXPECT_EQ(TableSeenByOther(), Numbered({{2, c.Other ? other : update ? "mine" : ""}}));
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
  EXPECT_EQ(FirstText("SELECT @@OPTIONS & 512"), "512");
}

// Optimistic concurrency: a positioned UPDATE or DELETE finds its row only as
// it was read. Where the result holds the table's row version that is
// compared, else the row's other values (NULLs as NULLs; a value of every
// common type matches itself exactly); under SQL_CONCUR_VALUES the values also
// where the row version is read. A row another connection changed or deleted
// since is in error and keeps the other's change, the other rows of row 0 are
// written; a read-only cursor refuses before anything is written.
TEST_P(SetPos, OptimisticChangesFindOnlyTheRowAsRead) {
  enum TVersion { NoVersion, VersionNotRead, VersionRead };
  struct TCase {
    const char* Name;
    TVersion Version;
    SQLULEN Concurrency;
    const char* Other;  // what another connection does to row 2 after the fetch
    SQLSETPOSIROW Row;
    SQLUSMALLINT Operation;
    bool RowTwoRefused;
  };
  const char* changes = "UPDATE t SET s = 'theirs' WHERE n = 2";
  const char* deletes = "DELETE FROM t WHERE n = 2";
  const char* rewrites = "UPDATE t SET s = s WHERE n = 2";  // the same values, a new row version
  const TCase cases[] = {
      {"version read, row 2 changed", VersionRead, SQL_CONCUR_ROWVER, changes, 2, SQL_UPDATE, true},
      {"version not read, row 2 changed", VersionNotRead, SQL_CONCUR_ROWVER, changes, 2, SQL_UPDATE, true},
      {"no version, row 2 changed, deleted", NoVersion, SQL_CONCUR_ROWVER, changes, 2, SQL_DELETE, true},
      {"version not read, row 2 deleted", VersionNotRead, SQL_CONCUR_ROWVER, deletes, 2, SQL_UPDATE, true},
      {"version not read, row 2 changed, row 0", VersionNotRead, SQL_CONCUR_ROWVER, changes, 0, SQL_UPDATE, true},
      {"no version, row 2 deleted, row 0", NoVersion, SQL_CONCUR_ROWVER, deletes, 0, SQL_DELETE, true},
      {"version read, row 2 changed, row 0", VersionRead, SQL_CONCUR_ROWVER, changes, 0, SQL_DELETE, true},
      {"no version, unchanged, row 0", NoVersion, SQL_CONCUR_ROWVER, "", 0, SQL_UPDATE, false},
      {"version not read, unchanged, row 0", VersionNotRead, SQL_CONCUR_ROWVER, "", 0, SQL_DELETE, false},
      {"no version, the row of NULLs", NoVersion, SQL_CONCUR_ROWVER, "", 1, SQL_UPDATE, false},
      {"version read, row 2 rewritten", VersionRead, SQL_CONCUR_ROWVER, rewrites, 2, SQL_UPDATE, true},
      {"values, version read, row 2 rewritten", VersionRead, SQL_CONCUR_VALUES, rewrites, 2, SQL_UPDATE, false},
      {"values, version read, row 2 changed, row 0", VersionRead, SQL_CONCUR_VALUES, changes, 0, SQL_UPDATE, true},
      {"values, no version, the row of NULLs", NoVersion, SQL_CONCUR_VALUES, "", 1, SQL_DELETE, false},
      {"read-only, update", VersionNotRead, SQL_CONCUR_READ_ONLY, "", 2, SQL_UPDATE, false},
      {"read-only, delete of row 0", NoVersion, SQL_CONCUR_READ_ONLY, "", 0, SQL_DELETE, false},
  };
  // Row 1 holds NULLs; the others a value of each type that must compare
  // equal to itself as the cursor read it.
  const std::string columns = "s, d, sd, d2, dt, tm, dto, r, f, m, mo, bt, w, bin, g, big, note";
  const std::string values =
      "'2024-02-29 13:14:15.997', '2024-02-29 13:14:00', '2024-02-29 13:14:15.1234567', '2024-02-29', "
      "'13:14:15.1234567', '2024-02-29 13:14:15.1234567 +05:30', 0.1, 0.30000000000000004, 12345678.1234, "
      "922337203685.4775, 1, N'wide', 0x0102, '6F9619FF-8B86-D011-B42D-00C04FC964FF', 9007199254740993, "
      "'a large value'";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunElsewhere("DROP TABLE IF EXISTS t");
    RunElsewhere(std::string("CREATE TABLE t (n int PRIMARY KEY, s varchar(20), d datetime, sd smalldatetime, "
                             "d2 datetime2, dt date, tm time, dto datetimeoffset, r real, f float, m decimal(12, 4), "
                             "mo money, bt bit, w nvarchar(20), bin varbinary(8), g uniqueidentifier, big bigint, "
                             "note varchar(max)") +
                 (c.Version == NoVersion ? ")" : ", rv rowversion)"));
    std::string rows = "(1";
    for (size_t at = 0; at != std::string::npos; at = columns.find(',', at + 1)) rows += ", NULL";
    rows += ")";
    for (int i = 2; i <= 10; ++i) {
      const std::string n = std::to_string(i);
      rows += ", (" + n + ", 'row " + n + "', " + values + ")";
    }
    RunElsewhere("INSERT INTO t (n, " + columns + ") VALUES " + rows);
    OpenRowset("SELECT n, " + columns + (c.Version == VersionRead ? ", rv" : "") + " FROM t ORDER BY n",
               c.Concurrency);
    SQLULEN concurrency = 0;
    ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, &concurrency, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(concurrency, c.Concurrency);
    if (*c.Other) RunElsewhere(c.Other);
    // The table as it should end: key to text, a row deleted gone.
    std::map<int, std::string> expected = {{1, "NULL"}};
    for (int i = 2; i <= 10; ++i) expected[i] = "row " + std::to_string(i);
    if (c.Other == changes) expected[2] = "theirs";
    if (c.Other == deletes) expected.erase(2);
    const bool update = c.Operation == SQL_UPDATE;
    for (int i = 0; i < 10; ++i) SetText(i, ("mine " + std::to_string(i + 1)).c_str());

    const SQLRETURN rc = SQLSetPos(FStmt, c.Row, c.Operation, SQL_LOCK_NO_CHANGE);
    if (c.Concurrency == SQL_CONCUR_READ_ONLY) {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(FirstState(), "HY092");
      for (int i = 0; i < 10; ++i) EXPECT_EQ(FStatuses[i], SQL_ROW_SUCCESS) << "row " << i + 1;
    } else {
      const bool everyRow = c.Row == 0;
      EXPECT_EQ(rc, !c.RowTwoRefused ? SQL_SUCCESS : everyRow ? SQL_SUCCESS_WITH_INFO : SQL_ERROR) << FirstMessage();
      const std::vector<std::string> refused = {"HY000 row 2 column -1"};
      EXPECT_EQ(DiagnosticPlaces(), c.RowTwoRefused ? refused : std::vector<std::string>{});
      if (c.RowTwoRefused) {
        EXPECT_NE(FirstMessage().find("changed or deleted since it was read, and nothing was written"),
                  std::string::npos)
            << FirstMessage();
      }
      int written = 0;
      for (int i = 0; i < 10; ++i) {
        const bool asked = everyRow || SQLSETPOSIROW(i + 1) == c.Row;
        const bool refusedRow = i == 1 && c.RowTwoRefused;
        const SQLUSMALLINT status = !asked        ? SQLUSMALLINT(SQL_ROW_SUCCESS)
                                    : refusedRow ? SQLUSMALLINT(SQL_ROW_ERROR)
                                    : update     ? SQLUSMALLINT(SQL_ROW_UPDATED)
                                                 : SQLUSMALLINT(SQL_ROW_DELETED);
        EXPECT_EQ(FStatuses[i], status) << "row " << i + 1;
        if (!asked || refusedRow) continue;
        ++written;
        if (update) expected[i + 1] = "mine " + std::to_string(i + 1);
        else expected.erase(i + 1);
      }
      SQLLEN count = -1;
      EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
      EXPECT_EQ(count, written);
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    std::vector<std::string> table;
    for (const auto& [n, text] : expected) table.push_back(std::to_string(n) + "=" + text);
    EXPECT_EQ(TableSeenByOther(), table);
  }
}

// A positioned update writes each value at its column's own precision and
// scale: row 1, written through SQLSetPos from text, reads back as row 2,
// which another connection inserted from the same text (a decimal kept its
// fraction, a datetime2 its 100 ns, where they were cut before).
TEST_P(SetPos, UpdateWritesEachValueAsItsColumnHoldsIt) {
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"decimal(12, 4)", "12.3456"},
      {"datetime2", "2024-02-29 13:14:15.1234567"},
      {"datetime2(3)", "2024-02-29 13:14:15.123"},
      {"datetime", "2024-02-29 13:14:15.997"},
      {"smalldatetime", "2024-02-29 13:14:00"},
      {"date", "2024-02-29"},
      {"time", "13:14:15.1234567"},
      {"datetimeoffset", "2024-02-29 13:14:15.1234567 +05:30"},
      {"money", "922337203685.4775"},
      {"real", "0.1"},
      {"float", "0.30000000000000004"},
  };
  std::string create = "CREATE TABLE t (n int PRIMARY KEY", select = "SELECT n", literals;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string name = "c" + std::to_string(i);
    create += ", " + name + " " + columns[i].first;
    select += ", " + name;
    literals += ", '" + columns[i].second + "'";
  }
  RunElsewhere(create + ")");
  RunElsewhere("INSERT INTO t (n) VALUES (1)");
  RunElsewhere("INSERT INTO t VALUES (2" + literals + ")");
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_ROWVER), 0), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec(select + " FROM t ORDER BY n"))) << FirstMessage();
  std::vector<std::array<char, 40>> texts(columns.size());
  std::vector<SQLLEN> lengths(columns.size());
  for (size_t i = 0; i < columns.size(); ++i)
    ASSERT_EQ(SQLBindCol(FStmt, SQLUSMALLINT(i + 2), SQL_C_CHAR, texts[i].data(), 40, &lengths[i]), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  for (size_t i = 0; i < columns.size(); ++i) {
    std::snprintf(texts[i].data(), texts[i].size(), "%s", columns[i].second.c_str());
    lengths[i] = SQL_NTS;
  }
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Commit();
  std::vector<std::vector<std::string>> rows;
  Elsewhere(select + " FROM t ORDER BY n", [&](SQLHSTMT stmt) {
    while (SQLFetch(stmt) == SQL_SUCCESS) {
      std::vector<std::string>& row = rows.emplace_back();
      for (size_t i = 0; i < columns.size(); ++i) {
        char text[64] = {};
        SQLLEN ind = 0;
        SQLGetData(stmt, SQLUSMALLINT(i + 2), SQL_C_CHAR, text, sizeof text, &ind);
        row.push_back(ind == SQL_NULL_DATA ? "NULL" : text);
      }
    }
  });
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(rows[0][i], rows[1][i]) << columns[i].first;
}

// Text holding U+0000 keeps its zeros through a positioned change: a row
// whose text is not changed is found by its old value and keeps it, and text
// given with its length is written whole, 8-bit and UTF-16, short (in place)
// and long (heap-held) alike.
TEST_P(SetPos, TextHoldingZerosKeepsThem) {
  const std::u16string longText = std::u16string(u"a\0b", 3) + std::u16string(40, u'x') + std::u16string(u"\0", 1);
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20), w nvarchar(60), v varchar(60))");
  for (const char* n : {"1", "2"})
    RunElsewhere(std::string("INSERT INTO t VALUES (") + n +
                 ", 'one', CAST(0x6100000062000000 AS nvarchar(60)), CAST(0x61000062 AS varchar(60)))");
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_VALUES), 0), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s, w, v FROM t ORDER BY n"))) << FirstMessage();
  SQLINTEGER n = 0;
  char s[21] = {};
  char16_t w[61] = {};
  char v[61] = {};
  SQLLEN nInd = 0, sInd = 0, wInd = 0, vInd = 0;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &n, 0, &nInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, s, sizeof s, &sInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_WCHAR, w, sizeof w, &wInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 4, SQL_C_CHAR, v, sizeof v, &vInd), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(std::u16string(w, size_t(wInd / 2)), std::u16string(u"a\0b\0", 4));
  EXPECT_EQ(std::string(v, size_t(vInd)), std::string("a\0\0b", 4));
  // Row 1: another column changes; the text goes back as it was read.
  std::snprintf(s, sizeof s, "two");
  sInd = SQL_NTS;
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  // Row 2: the text itself changes, given with its length.
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  std::memcpy(w, longText.data(), 2 * longText.size());
  wInd = SQLLEN(2 * longText.size());
  std::memcpy(v, "\0z\0", 3);
  vInd = 3;
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Commit();
  std::vector<std::string> rows;
  Elsewhere("SELECT s, CAST(w AS varbinary(200)), CAST(v AS varbinary(200)) FROM t ORDER BY n", [&](SQLHSTMT stmt) {
    while (SQLFetch(stmt) == SQL_SUCCESS) {
      std::string& row = rows.emplace_back();
      for (SQLUSMALLINT i = 1; i <= 3; ++i) {
        char text[512] = {};
        SQLGetData(stmt, i, SQL_C_CHAR, text, sizeof text, nullptr);
        row += std::string(i > 1 ? " " : "") + text;
      }
    }
  });
  std::string hex;
  for (const char16_t unit : longText) {
    char pair[5];
    std::snprintf(pair, sizeof pair, "%02X%02X", unsigned(unit & 0xFF), unsigned(unit >> 8));
    hex += pair;
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"two 6100000062000000 61000062", "one " + hex + " 007A00"}));
}

// Row 0 goes on past a row whose change the server refuses (a CHECK
// constraint): the other rows are written, the refused one is in
// SQL_ROW_ERROR with a diagnostic naming it, and the call answers
// SQL_SUCCESS_WITH_INFO; only when every row is refused does it answer
// SQL_ERROR, and then nothing is written.
TEST_P(SetPos, EveryRowGoesOnPastARefusedRow) {
  FillKeyed("s <> 'refused'");
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  std::vector<std::pair<int, std::string>> written;
  for (int i = 0; i < 10; ++i) {
    const std::string text = i == 3 ? "refused" : "new " + std::to_string(i + 1);
    SetText(i, text.c_str());
    if (i != 3) written.emplace_back(i + 1, text);
  }
  // The server's refusal keeps its state (a constraint: 23000) on its row.
  EXPECT_EQ(SQLSetPos(FStmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS_WITH_INFO) << FirstMessage();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(FStatuses[i], i == 3 ? SQL_ROW_ERROR : SQL_ROW_UPDATED) << "row " << i + 1;
  EXPECT_EQ(DiagnosticPlaces(), (std::vector<std::string>{"23000 row 4 column -1"}));
  EXPECT_NE(FirstMessage().find("CHECK constraint"), std::string::npos) << FirstMessage();
  // Every row refused.
  std::vector<std::string> everyRow;
  for (int i = 0; i < 10; ++i) {
    SetText(i, "refused");
    everyRow.push_back("23000 row " + std::to_string(i + 1) + " column -1");
  }
  EXPECT_EQ(SQLSetPos(FStmt, 0, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(FStatuses[i], SQL_ROW_ERROR) << "row " << i + 1;
  EXPECT_EQ(DiagnosticPlaces(), everyRow);
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered(written));
}

// 8-bit text that is not valid in the locale's UTF-8 (Latin-1 "café") is
// refused with 22018 for its column by an update and an add, and the table
// keeps its rows.
TEST_P(SetPos, TextNotInTheLocalesCharacterSetIsRefused) {
  if (!LocaleIsUtf8()) GTEST_SKIP() << "the locale names a character set other than UTF-8";
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  for (const SQLUSMALLINT operation : {SQL_UPDATE, SQL_ADD}) {
    SCOPED_TRACE(operation == SQL_UPDATE ? "update" : "add");
    if (operation == SQL_ADD) FN[2] = 77;
    SetText(2, "caf\xE9");
    EXPECT_EQ(SQLSetPos(FStmt, 3, operation, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(FirstState(), "22018");
    EXPECT_NE(FirstMessage().find("column 2 is not valid in the application's character set"), std::string::npos)
        << FirstMessage();
  }
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({}));
}

// Text written into an integer column by an update and an add is a numeric
// literal or refused (22018): "x10", "0x1F" and "$10" are no numbers, and the
// table keeps its rows; "1e3" is 1000.
TEST_P(SetPos, IntegerTextIsANumericLiteral) {
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s int)");
  RunElsewhere("INSERT INTO t VALUES (1, 1), (2, 2), (3, 3), (4, 4), (5, 5), (6, 6), (7, 7), (8, 8), (9, 9), (10, 10)");
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  for (const SQLUSMALLINT operation : {SQL_UPDATE, SQL_ADD}) {
    for (const char* text : {"x10", "0x1F", "$10"}) {
      SCOPED_TRACE(std::string(operation == SQL_UPDATE ? "update" : "add") + " '" + text + "'");
      if (operation == SQL_ADD) FN[2] = 77;
      SetText(2, text);
      EXPECT_EQ(SQLSetPos(FStmt, 3, operation, SQL_LOCK_NO_CHANGE), SQL_ERROR);
      EXPECT_EQ(FirstState(), "22018") << FirstMessage();
    }
  }
  FN[2] = 3;
  SetText(2, "1e3");
  EXPECT_EQ(SQLSetPos(FStmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  Commit();
  std::vector<std::string> rows;
  for (int i = 1; i <= 10; ++i) rows.push_back(std::to_string(i) + "=" + (i == 3 ? "1000" : std::to_string(i)));
  EXPECT_EQ(TableSeenByOther(), rows);
}

// A column length no value can have (a 32-bit length with garbage above it)
// is refused before the buffer is read, bound and through SQLPutData; the
// same row then goes through with its real length.
TEST_P(SetPos, LengthsPastAnyValueAreRefused) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  for (const SQLLEN length : {SQLLEN(3000000000), SQLLEN(0x7fff00000000)}) {
    for (const bool atExecution : {false, true}) {
      SCOPED_TRACE(std::to_string(length) + (atExecution ? " by SQLPutData" : " bound"));
      SetText(2, "ab");
      FSInd[2] = atExecution ? SQLLEN(SQL_LEN_DATA_AT_EXEC(0)) : length;
      SQLRETURN rc = SQLSetPos(FStmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE);
      if (atExecution) {
        ASSERT_EQ(rc, SQL_NEED_DATA) << FirstMessage();
        SQLPOINTER token = nullptr;
        ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
        rc = SQLPutData(FStmt, FS[2], length);
      }
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(FirstState(), "HY090") << FirstMessage();
      if (atExecution) {
        // The Driver Manager leaves the cursor once data at execution failed: a new one.
        EXPECT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
        OpenRowset("SELECT n, s FROM t ORDER BY n");
      }
    }
  }
  SetText(2, "ab");
  ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({{3, "ab"}}));
}

// Without a unique key two equal rows match one positioned change: it is
// refused and rolled back, in autocommit mode in a transaction of its own.
TEST_P(SetPos, KeylessRowMatchingSeveralIsNotChanged) {
  RunElsewhere("CREATE TABLE t (n int, s varchar(20))");
  RunElsewhere("INSERT INTO t VALUES (1, 'twin'), (1, 'twin'), (2, 'single')");
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  SetText(0, "changed");
  EXPECT_EQ(SQLSetPos(FStmt, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FStatuses[0], SQL_ROW_ERROR);
  EXPECT_EQ(SQLSetPos(FStmt, 1, SQL_DELETE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  // The single row changes.
  SetText(2, "changed");
  EXPECT_EQ(SQLSetPos(FStmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  Commit();
  EXPECT_EQ(TableSeenByOther(), (std::vector<std::string>{"1=twin", "1=twin", "2=changed"}));
}

TEST_P(SetPos, RowNumberAndRefusals) {
  FillKeyed();
  RunElsewhere("INSERT INTO t SELECT n + 10, s FROM t");
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
  SQLULEN number = 0;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(number, 11u);
  ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS);
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(number, 13u);
  // Row 0 positions on every row in turn, the last one current afterwards.
  ASSERT_EQ(SQLSetPos(FStmt, 0, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(number, 20u);
  SQLINTEGER n = 0;
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(n, 20);
  EXPECT_EQ(SQLSetPos(FStmt, 11, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY107");
  // Beyond 16 bits: row 65,537 is not row 1.
  EXPECT_EQ(SQLSetPos(FStmt, 65537, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY107");
  EXPECT_EQ(SQLSetPos(FStmt, 1, 9, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY092");
  // No row is locked (SQL_LOCK_TYPES says SQL_LCK_NO_CHANGE alone): a lock
  // asked for is refused before the row is touched.
  SQLINTEGER lockTypes = 0;
  ASSERT_EQ(SQLGetInfoW(FDbc, SQL_LOCK_TYPES, &lockTypes, sizeof lockTypes, nullptr), SQL_SUCCESS);
  EXPECT_EQ(lockTypes, SQL_LCK_NO_CHANGE);
  for (const SQLUSMALLINT lock : {SQL_LOCK_EXCLUSIVE, SQL_LOCK_UNLOCK}) {
    for (const SQLUSMALLINT operation : {SQL_POSITION, SQL_REFRESH, SQL_UPDATE, SQL_DELETE}) {
      SCOPED_TRACE("lock " + std::to_string(lock) + ", operation " + std::to_string(operation));
      FStatuses[0] = 99;
      EXPECT_EQ(SQLSetPos(FStmt, 1, operation, lock), SQL_ERROR);
      EXPECT_EQ(FirstState(), "HYC00");
      EXPECT_EQ(FStatuses[0], 99);
    }
  }
  SQLUSMALLINT supported = SQL_FALSE;
  ASSERT_EQ(SQLGetFunctions(FDbc, SQL_API_SQLSETPOS, &supported), SQL_SUCCESS);
  EXPECT_EQ(supported, SQL_TRUE);
  // A forward-only cursor positions on a row of its rowset, and does nothing more.
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_FORWARD_ONLY), 0), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s FROM t ORDER BY n")));
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
  EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(number, 2u);
  EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY109");
}

// A read-only cursor writes nothing: an update, delete or add is refused
// before anything reaches the server, and the rows stay as they were read.
TEST_P(SetPos, ReadOnlyCursorRefusesChanges) {
  FillKeyed();
  OpenRowset("SELECT n, s FROM t ORDER BY n", SQL_CONCUR_READ_ONLY);
  SetText(2, "changed");
  FN[0] = 11;
  const std::vector<std::pair<SQLSETPOSIROW, SQLUSMALLINT>> changes = {
      {3, SQL_UPDATE}, {3, SQL_DELETE}, {1, SQL_ADD}, {0, SQL_UPDATE}, {0, SQL_DELETE}};
  for (auto [row, operation] : changes) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(SQLSetPos(FStmt, row, operation, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(FirstState(), "HY092");
    EXPECT_EQ(FStatuses[2], SQL_ROW_SUCCESS);
  }
  // Positioning and refreshing still work.
  EXPECT_EQ(SQLSetPos(FStmt, 3, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_STREQ(FS[2], "row 3");
  Commit();
  EXPECT_EQ(TableSeenByOther(), Numbered({}));
}

// Manual commit waits for one transaction to span the statements until
// SQLEndTran (today the second statement of a manual-commit connection is refused).
// Row numbers are taken at their full width: row 65,537 of a rowset that
// large is that row, not row 1.
using SetPosLarge = SetPosFixture;

TEST_P(SetPosLarge, UpdateBeyondSixteenBitRowNumbers) {
  constexpr SQLULEN rows = 65537;
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20))");
  RunElsewhere("INSERT INTO t VALUES (1, 'row')");
  for (int count = 1; count < 65536; count *= 2)
    RunElsewhere("INSERT INTO t SELECT n + " + std::to_string(count) + ", s FROM t");
  RunElsewhere("INSERT INTO t VALUES (65537, 'row')");
  std::vector<SQLINTEGER> n(rows);
  std::vector<char> s(rows * 21);
  std::vector<SQLLEN> sInd(rows);
  SQLULEN fetched = 0;
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CONCURRENCY, Int(SQL_CONCUR_ROWVER), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(rows)), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s FROM t ORDER BY n"))) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n.data(), 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, s.data(), 21, sInd.data()), SQL_SUCCESS);
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(fetched, rows);
  std::snprintf(&s[(rows - 1) * 21], 21, "last");
  sInd[rows - 1] = SQL_NTS;
  ASSERT_EQ(SQLSetPos(FStmt, rows, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  SQLULEN number = 0;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_ROW_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(number, rows);
  Commit();
  EXPECT_EQ(TableSeenByOther("SELECT n, s FROM t WHERE n IN (1, 65537) ORDER BY n"),
            (std::vector<std::string>{"1=row", "65537=last"}));
}

// A positioned change writes every value the application changed, or nothing
// of the row. A column the driver cannot write (an expression, a column of a
// view or of a DISTINCT result whose table the server did not name, a column
// of a join's other table) reads SQL_ATTR_READONLY, and a change or an add
// that gives it a value fails its row, the error naming the column; a row of
// a result without any column the driver can write fails whatever its values.
// The other rows of row 0 go on.
TEST_P(SetPos, ValuesTheDriverCannotWriteFailTheirRow) {
  struct TCase {
    const char* Name;
    const char* Query;  // n and a text column second
    SQLUSMALLINT Operation;
    SQLSETPOSIROW Row;
    const char* Text;  // row 2's text (the others keep theirs); null: every buffer as read
    SQLLEN Updatable;  // SQL_DESC_UPDATABLE of column 2
    const char* Refusal;  // in row 2's error; null: written
  };
  const char* expression = "SELECT n, CAST(LOWER(s) AS varchar(20)) AS e FROM t ORDER BY n";
  const char* view = "SELECT n, s FROM tv ORDER BY n";
  const char* join = "SELECT t.n, v.x FROM t JOIN v ON v.n = t.n ORDER BY t.n";
  const char* noColumn = "No column of this result can be written";
  const TCase cases[] = {
      {"the table's column", "SELECT n, s FROM t ORDER BY n", SQL_UPDATE, 2, "mine", SQL_ATTR_WRITE, nullptr},
      {"an expression", expression, SQL_UPDATE, 2, "mine", SQL_ATTR_READONLY, "\"e\" cannot be written"},
      {"an expression, row 0", expression, SQL_UPDATE, 0, "mine", SQL_ATTR_READONLY, "\"e\" cannot be written"},
      {"an expression, unchanged", expression, SQL_UPDATE, 2, nullptr, SQL_ATTR_READONLY, nullptr},
      {"an expression, added", expression, SQL_ADD, 2, "mine", SQL_ATTR_READONLY, "\"e\" cannot be written"},
      {"a view", view, SQL_UPDATE, 2, "mine", SQL_ATTR_READONLY, noColumn},
      {"a view, unchanged", view, SQL_UPDATE, 2, nullptr, SQL_ATTR_READONLY, noColumn},
      {"a view, added", view, SQL_ADD, 2, "mine", SQL_ATTR_READONLY, noColumn},
      {"distinct", "SELECT DISTINCT n, s FROM t ORDER BY n", SQL_UPDATE, 2, "mine", SQL_ATTR_READONLY, noColumn},
      {"a join's other table", join, SQL_UPDATE, 2, "mine", SQL_ATTR_READONLY, "\"x\" cannot be written"},
      {"a join's first table", "SELECT t.n, t.s, v.x FROM t JOIN v ON v.n = t.n ORDER BY t.n", SQL_UPDATE, 2,
       "mine", SQL_ATTR_WRITE, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunElsewhere("DROP TABLE IF EXISTS t");
    FillKeyed();
    RunElsewhere("CREATE TABLE v (n int PRIMARY KEY, x varchar(20))");
    RunElsewhere("INSERT INTO v SELECT n, 'x' FROM t");
    RunElsewhere("CREATE VIEW tv AS SELECT n, s FROM t");
    OpenRowset(c.Query);
    SQLLEN updatable = -1;
    ASSERT_EQ(SQLColAttributeW(FStmt, 2, SQL_DESC_UPDATABLE, nullptr, 0, nullptr, &updatable), SQL_SUCCESS);
    EXPECT_EQ(updatable, c.Updatable);
    const std::string before = FS[1];
    if (c.Operation == SQL_ADD) FN[1] = 77;
    if (c.Text) SetText(1, c.Text);
    const SQLRETURN rc = SQLSetPos(FStmt, c.Row, c.Operation, SQL_LOCK_NO_CHANGE);
    ExpectRowTwoOutcome(rc, c.Row, c.Operation == SQL_ADD ? SQL_ROW_ADDED : SQL_ROW_UPDATED, c.Refusal);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    const bool writesS = !c.Refusal && c.Text && c.Query != join;
    EXPECT_EQ(TableSeenByOther(), Numbered(writesS ? std::vector<std::pair<int, std::string>>{{2, c.Text}}
                                                   : std::vector<std::pair<int, std::string>>{}));
    EXPECT_EQ(TableSeenByOther("SELECT n, x FROM v WHERE x <> 'x'"), std::vector<std::string>{}) << before;
    RunElsewhere("DROP VIEW tv");
    RunElsewhere("DROP TABLE v");
  }
}

// An update that changes no value is still checked as optimistic
// concurrency asks: the row is read by its old values (no statement writes
// it), and a row another connection changed or deleted since the fetch
// fails as a changed one does, also when the application set its value back
// to the one it read. With every column unbound there is nothing to update (21S02).
TEST_P(SetPos, UpdateThatChangesNoValueIsChecked) {
  struct TCase {
    const char* Name;
    SQLULEN Concurrency;
    bool VersionRead;
    const char* Other;  // what another connection does to row 2 after the fetch
    SQLSETPOSIROW Row;
    bool RowTwoRefused;
  };
  const char* changes = "UPDATE t SET s = 'theirs' WHERE n = 2";
  const char* deletes = "DELETE FROM t WHERE n = 2";
  const char* rewrites = "UPDATE t SET s = s WHERE n = 2";
  const TCase cases[] = {
      {"values, row 2 unchanged", SQL_CONCUR_VALUES, false, "", 2, false},
      {"values, row 2 changed", SQL_CONCUR_VALUES, false, changes, 2, true},
      {"values, row 2 deleted", SQL_CONCUR_VALUES, false, deletes, 2, true},
      {"values, row 2 changed, row 0", SQL_CONCUR_VALUES, false, changes, 0, true},
      {"version read, row 2 rewritten", SQL_CONCUR_ROWVER, true, rewrites, 2, true},
      {"version read, row 0 unchanged", SQL_CONCUR_ROWVER, true, "", 0, false},
      {"version not read, row 2 changed", SQL_CONCUR_ROWVER, false, changes, 2, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunElsewhere("DROP TABLE IF EXISTS t");
    RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20), d datetime, sd smalldatetime, tm time, "
                 "rv rowversion)");
    std::string rows;
    for (int i = 1; i <= 10; ++i)
      rows += std::string(i > 1 ? ", " : "") + "(" + std::to_string(i) + ", 'row " + std::to_string(i) +
              "', '2024-02-29 13:14:15.997', '2024-02-29 13:14:00', '13:14:15.1234567')";
    RunElsewhere("INSERT INTO t (n, s, d, sd, tm) VALUES " + rows);
    OpenRowset(std::string("SELECT n, s, d, sd, tm") + (c.VersionRead ? ", rv" : "") + " FROM t ORDER BY n",
               c.Concurrency);
    if (*c.Other) RunElsewhere(c.Other);
    SetText(1, "row 2");  // set back to the value it read
    const size_t requests = RequestLog().size();
    const SQLRETURN rc = SQLSetPos(FStmt, c.Row, SQL_UPDATE, SQL_LOCK_NO_CHANGE);
    ExpectRowTwoOutcome(rc, c.Row, SQL_ROW_UPDATED,
                        c.RowTwoRefused ? "changed or deleted since it was read" : nullptr);
    // The check reads; nothing was written. Its old date-times go as their
    // columns' own types, as the server compares them.
    const std::vector<std::string> log = RequestLog();
    bool checked = false;
    for (size_t i = requests; i < log.size(); ++i) {
      EXPECT_EQ(log[i].find("UPDATE"), std::string::npos) << log[i];
      if (log[i].find("SELECT 1 AS found") == std::string::npos) continue;
      checked = true;
      if (c.Concurrency != SQL_CONCUR_VALUES) continue;
      for (const char* type : {" datetime = ", " smalldatetime = ", " time(7) = "})
        EXPECT_NE(log[i].find(type), std::string::npos) << type << " in " << log[i];
    }
    EXPECT_TRUE(checked);
    // Every column unbound: nothing to update.
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    EXPECT_EQ(SQLSetPos(FStmt, 3, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(FirstState(), "21S02");
    EXPECT_EQ(FStatuses[2], SQL_ROW_ERROR);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    std::vector<std::pair<int, std::string>> expected;
    if (c.Other == changes) expected = {{2, "theirs"}};
    if (c.Other == deletes) expected = {{2, ""}};
    EXPECT_EQ(TableSeenByOther(), Numbered(expected));
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  }
}

// A row version bound by the application is the server's stamp, not a value
// it gives: the row is updated twice from the same buffers although the first
// write gave the row a new version the buffer does not hold.
TEST_P(SetPos, BoundRowVersionIsNotAValueGiven) {
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20), rv rowversion)");
  RunElsewhere("INSERT INTO t (n, s) VALUES (1, 'row 1'), (2, 'row 2')");
  OpenRowset("SELECT n, s, rv FROM t ORDER BY n");
  unsigned char versions[10][8] = {};
  SQLLEN lengths[10] = {};
  ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_BINARY, versions, sizeof versions[0], lengths), SQL_SUCCESS);
  ASSERT_EQ(SQLSetPos(FStmt, 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  for (const char* text : {"first", "second"}) {
    SetText(1, text);
    EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << text << ": " << FirstMessage();
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  Commit();
  EXPECT_EQ(TableSeenByOther(), (std::vector<std::string>{"1=row 1", "2=second"}));
}

// The call's return and the rows' statuses say what was written: a value a
// row-0 change cannot convert fails its row alone (SQL_SUCCESS_WITH_INFO,
// SQL_ROW_ERROR), a single row's failure is SQL_ERROR with the row in
// SQL_ROW_ERROR; a NULL given for a column with a default stores NULL and an
// unbound column takes the default; an add after SQLExtendedFetch adds the
// rows of the rowset it fetched.
TEST_P(SetPos, ReturnsAndStatusesSayWhatWasWritten) {
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20) NULL DEFAULT 'dflt')");
  RunElsewhere("INSERT INTO t VALUES (1, 'row 1'), (2, 'row 2'), (3, 'row 3')");
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(FFetched, 3u);
  SQLLEN count = -1;
  // Row 0 adds ten rows, the second too long for its column.
  for (int i = 0; i < 10; ++i) {
    FN[i] = 11 + i;
    SetText(i, ("new " + std::to_string(11 + i)).c_str());
  }
  std::memset(FS[1], 'x', sizeof FS[1]);
  FSInd[1] = sizeof FS[1];
  EXPECT_EQ(SQLSetPos(FStmt, 0, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS_WITH_INFO) << FirstMessage();
  EXPECT_EQ(DiagnosticPlaces(), std::vector<std::string>{"22001 row 2 column 2"});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(FStatuses[i], i == 1 ? SQL_ROW_ERROR : SQL_ROW_ADDED) << "row " << i + 1;
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 9);
  // One row's update refused alone.
  EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22001");
  EXPECT_EQ(FStatuses[1], SQL_ROW_ERROR);
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 0);
  // A NULL given is stored; an unbound column takes its default.
  FN[0] = 30;
  FSInd[0] = SQL_NULL_DATA;
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FStatuses[0], SQL_ROW_ADDED);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, nullptr, 0, nullptr), SQL_SUCCESS);
  FN[0] = 31;
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Commit();
  std::vector<std::string> table = {"1=row 1", "2=row 2", "3=row 3", "11=new 11"};
  for (int n = 13; n <= 20; ++n) table.push_back(std::to_string(n) + "=new " + std::to_string(n));
  table.insert(table.end(), {"30=NULL", "31=dflt"});
  EXPECT_EQ(TableSeenByOther(), table);

  // SQLExtendedFetch's rowset of 3 (the ARD's array size left 1): an add of row 0 adds 3 rows.
  RunElsewhere("DELETE FROM t WHERE n > 3");
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ROWSET_SIZE, Int(3), 0), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s FROM t ORDER BY n"))) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, FN, 0, FNInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_CHAR, FS, sizeof FS[0], FSInd), SQL_SUCCESS);
  SQLULEN fetched = 0;
  SQLUSMALLINT statuses[3] = {};
  ASSERT_EQ(SQLExtendedFetch(FStmt, SQL_FETCH_NEXT, 0, &fetched, statuses), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(fetched, 3u);
  for (int i = 0; i < 3; ++i) {
    FN[i] = 40 + i;
    SetText(i, "extended");
  }
  ASSERT_EQ(SQLSetPos(FStmt, 0, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 3);
  // SQLSetPos writes SQLExtendedFetch's own status array too, until the next fetch.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(statuses[i], SQL_ROW_ADDED) << "row " << i + 1;
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(statuses[0], SQL_ROW_SUCCESS);
  // A cursor read by SQLFetchScroll leaves it alone.
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT n, s FROM t ORDER BY n"))) << FirstMessage();
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  statuses[0] = 99;
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(statuses[0], 99);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Commit();
  EXPECT_EQ(TableSeenByOther(), (std::vector<std::string>{"1=row 1", "2=row 2", "3=row 3", "40=extended",
                                                          "41=extended", "42=extended"}));
}

// A column the result holds twice (or three times, or again under an alias)
// is one value: copies the application gives differently are refused before
// anything is sent, naming the column; copies given alike, or one given and
// the others unbound, write it once.
TEST_P(SetPos, ColumnHeldTwiceIsOneValue) {
  struct TCase {
    const char* Name;
    const char* Query;  // its third column a copy of n, bound; any fourth unbound
    bool FirstBound;
    SQLINTEGER First, Second;  // row 2's copies of n
    bool Refused;
  };
  const char* twice = "SELECT n, s, n FROM t ORDER BY n";
  const char* thrice = "SELECT n, s, n, n FROM t ORDER BY n";
  const TCase cases[] = {
      {"the copies differ", twice, true, 2, 55, true},
      {"the copies agree", twice, true, 55, 55, false},
      {"the first copy unbound", twice, false, 0, 55, false},
      {"a copy under an alias", "SELECT n, s, n AS m FROM t ORDER BY n", true, 55, 55, false},
      {"a third copy unbound", thrice, true, 55, 55, false},
      {"a third copy unbound, the others differ", thrice, true, 2, 55, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunElsewhere("DROP TABLE IF EXISTS t");
    FillKeyed();
    OpenRowset(c.Query);
    SQLINTEGER copies[10] = {};
    ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_SLONG, copies, 0, nullptr), SQL_SUCCESS);
    if (!c.FirstBound) {
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, nullptr, 0, nullptr), SQL_SUCCESS);
    }
    FN[1] = c.First;
    copies[1] = c.Second;
    SetText(1, "moved");
    EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), c.Refused ? SQL_ERROR : SQL_SUCCESS)
        << FirstMessage();
    EXPECT_EQ(FStatuses[1], c.Refused ? SQL_ROW_ERROR : SQL_ROW_UPDATED);
    if (c.Refused) {
      EXPECT_NE(FirstMessage().find("\"n\" is in the result more than once"), std::string::npos) << FirstMessage();
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    std::vector<std::string> table = Numbered({{2, ""}});
    table.push_back("55=moved");
    EXPECT_EQ(TableSeenByOther(), c.Refused ? Numbered({}) : table);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  }
}

// The row a positioned change wrote is read back by what the change wrote,
// where the server gives the result's key or not: values the server filled
// reach the cursor, and a write is told failed only when it did not happen.
class SetPosReadBack : public SetPosFixture {
 protected:
  // t's column d bound as the third column, the first rowset fetched again.
  void BindThird() {
    ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_SLONG, FD, 0, FDInd), SQL_SUCCESS);
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS) << FirstMessage();
  }
  // The cursor's last row after a fetch of the last rowset.
  SQLULEN FetchLast() {
    EXPECT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << FirstMessage();
    return FFetched - 1;
  }

  // An add that leaves columns to their defaults (a value left out, or the
  // key the only value given) is told added, and the cursor shows the
  // defaults the server gave.
  void AddLeavingDefaults() {
    RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20), d int DEFAULT 5)");
    FillRows();
    OpenRowset("SELECT t.n, t.s, t.d FROM t ORDER BY t.n");
    BindThird();
    FN[0] = 11;
    FSInd[0] = SQL_NULL_DATA;
    FDInd[0] = SQL_COLUMN_IGNORE;
    EXPECT_EQ(SQLSetPos(FStmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FStatuses[0], SQL_ROW_ADDED);
    // The key alone.
    FN[0] = 12;
    FSInd[0] = SQL_COLUMN_IGNORE;
    EXPECT_EQ(SQLSetPos(FStmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FStatuses[0], SQL_ROW_ADDED);
    const SQLULEN last = FetchLast();
    EXPECT_EQ(FN[last], 12);
    EXPECT_EQ(FD[last], 5);
    EXPECT_EQ(FN[last - 1], 11);
    EXPECT_EQ(FSInd[last - 1], SQL_NULL_DATA);
    EXPECT_EQ(FD[last - 1], 5);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    EXPECT_EQ(TableSeenByOther("SELECT n, d FROM t WHERE n > 10 ORDER BY n"),
              (std::vector<std::string>{"11=5", "12=5"}));
  }

  // A change whose row the read-back cannot single out (identical rows of a
  // table without a key) is told written, as its count says.
  void IdenticalRowsWritten() {
    FillKeyless();
    OpenRowset("SELECT t.n, t.s FROM t ORDER BY t.n");
    FN[0] = 1;
    SetText(0, "row 1");
    EXPECT_EQ(SQLSetPos(FStmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FStatuses[0], SQL_ROW_ADDED);
    FN[1] = 3;
    SetText(1, "row 3");
    EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FStatuses[1], SQL_ROW_UPDATED);
    SQLLEN count = -1;
    EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    std::vector<std::string> table = Numbered({{2, ""}});
    table.insert(table.begin(), "1=row 1");
    table.insert(table.begin() + 2, "3=row 3");
    EXPECT_EQ(TableSeenByOther(), table);
  }

  // An update of a table with a computed column is told updated, and the
  // cursor shows the value the server computed from the new values.
  void UpdateOfComputedColumnsTable() {
    RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20), d AS CAST(n * 2 AS int))");
    FillRows();
    OpenRowset("SELECT t.n, t.s, t.d FROM t ORDER BY t.n");
    BindThird();
    FN[1] = 20;
    SetText(1, "moved");
    EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FStatuses[1], SQL_ROW_UPDATED);
    EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FD[1], 40);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    EXPECT_EQ(TableSeenByOther("SELECT n, d FROM t WHERE n > 10 ORDER BY n"), std::vector<std::string>{"20=40"});
  }

  SQLINTEGER FD[10] = {};
  SQLLEN FDInd[10] = {};
};

TEST_P(SetPosReadBack, AddLeavingDefaults) { AddLeavingDefaults(); }
TEST_P(SetPosReadBack, IdenticalRowsWritten) { IdenticalRowsWritten(); }
TEST_P(SetPosReadBack, UpdateOfComputedColumnsTable) { UpdateOfComputedColumnsTable(); }

// A server that names no table of a result's columns (as a T-SQL server of
// another make may answer): a column the query does not qualify with its
// table is tied to none and reads SQL_ATTR_READONLY with no base table, and a
// change, an add or a delete through such a result fails its row and writes
// nothing; qualified columns name their table, are written, and are read back
// as where the server names the tables.
class SetPosWithoutTableNames : public SetPosReadBack {
 protected:
  static void SetUpTestSuite() {
    StartSuite([](tds::ServerConfig& config) { config.browseTokens = false; });
  }
};

TEST_P(SetPosWithoutTableNames, OnlyQualifiedColumnsAreWritten) {
  struct TCase {
    const char* Name;
    const char* Query;
    SQLUSMALLINT Operation;
    SQLLEN Updatable;     // SQL_DESC_UPDATABLE of column 2
    const char* Refusal;  // in row 2's error; null: written
  };
  const char* unqualified = "SELECT n, s FROM t ORDER BY n";
  const char* noColumn = "No column of this result can be written";
  const TCase cases[] = {
      {"unqualified", unqualified, SQL_UPDATE, SQL_ATTR_READONLY, noColumn},
      {"unqualified, added", unqualified, SQL_ADD, SQL_ATTR_READONLY, noColumn},
      {"unqualified, deleted", unqualified, SQL_DELETE, SQL_ATTR_READONLY,
       "Key fields not found: no column of this result is a column of t by the server's word or the query's "
       "(select its key, and name the table in the query: table.column); nothing was written"},
      {"qualified, deleted", "SELECT t.n, t.s FROM t ORDER BY t.n", SQL_DELETE, SQL_ATTR_WRITE, nullptr},
      {"every column", "SELECT * FROM t ORDER BY n", SQL_UPDATE, SQL_ATTR_READONLY, noColumn},
      {"qualified", "SELECT t.n, t.s FROM t ORDER BY t.n", SQL_UPDATE, SQL_ATTR_WRITE, nullptr},
      {"qualified by an alias", "SELECT a.n, a.s FROM t a ORDER BY a.n", SQL_UPDATE, SQL_ATTR_WRITE, nullptr},
      {"qualified, added", "SELECT t.n, t.s FROM t ORDER BY t.n", SQL_ADD, SQL_ATTR_WRITE, nullptr},
      {"the text unqualified", "SELECT t.n, s FROM t ORDER BY t.n", SQL_UPDATE, SQL_ATTR_READONLY,
       "\"s\" cannot be written: the server did not name its table"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    RunElsewhere("DROP TABLE IF EXISTS t");
    FillKeyed();
    // Described before anything else is asked of it, each column names its
    // table exactly when it reads writable.
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec(c.Query))) << FirstMessage();
    for (SQLUSMALLINT column = 1; column <= 2; ++column) {
      char16_t table[32] = {};
      SQLLEN writable = -1;
      ASSERT_EQ(SQLColAttributeW(FStmt, column, SQL_DESC_BASE_TABLE_NAME, table, sizeof table, nullptr, nullptr),
                SQL_SUCCESS);
      ASSERT_EQ(SQLColAttributeW(FStmt, column, SQL_DESC_UPDATABLE, nullptr, 0, nullptr, &writable), SQL_SUCCESS);
      EXPECT_EQ(Narrow(table), writable == SQL_ATTR_WRITE ? "t" : "") << "column " << column;
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    OpenRowset(c.Query);
    SQLLEN updatable = -1;
    ASSERT_EQ(SQLColAttributeW(FStmt, 2, SQL_DESC_UPDATABLE, nullptr, 0, nullptr, &updatable), SQL_SUCCESS);
    EXPECT_EQ(updatable, c.Updatable);
    const bool add = c.Operation == SQL_ADD;
    if (add) FN[1] = 77;
    SetText(1, "mine");
    EXPECT_EQ(SQLSetPos(FStmt, 2, c.Operation, SQL_LOCK_NO_CHANGE), c.Refusal ? SQL_ERROR : SQL_SUCCESS)
        << FirstMessage();
    const bool remove = c.Operation == SQL_DELETE;
    EXPECT_EQ(FStatuses[1], c.Refusal ? SQL_ROW_ERROR : add ? SQL_ROW_ADDED : remove ? SQL_ROW_DELETED : SQL_ROW_UPDATED);
    if (c.Refusal) {
      EXPECT_NE(FirstMessage().find(c.Refusal), std::string::npos) << FirstMessage();
    }
    SQLLEN count = -1;
    EXPECT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
    EXPECT_EQ(count, c.Refusal ? 0 : 1);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    Commit();
    const std::pair<int, std::string> written = {add ? 77 : 2, remove ? "" : "mine"};
    EXPECT_EQ(TableSeenByOther(), Numbered(c.Refusal ? std::vector<std::pair<int, std::string>>{}
                                                     : std::vector<std::pair<int, std::string>>{written}));
  }
}

TEST_P(SetPosWithoutTableNames, AddLeavingDefaults) { AddLeavingDefaults(); }
TEST_P(SetPosWithoutTableNames, IdenticalRowsWritten) { IdenticalRowsWritten(); }
TEST_P(SetPosWithoutTableNames, UpdateOfComputedColumnsTable) { UpdateOfComputedColumnsTable(); }

// The key selected twice, the copy the application gives changed.
TEST_P(SetPosWithoutTableNames, ColumnHeldTwiceIsOneValue) {
  FillKeyed();
  OpenRowset("SELECT t.n, t.s, t.n FROM t ORDER BY t.n");
  SQLINTEGER copies[10] = {};
  ASSERT_EQ(SQLBindCol(FStmt, 3, SQL_C_SLONG, copies, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, nullptr, 0, nullptr), SQL_SUCCESS);
  copies[1] = 55;
  SetText(1, "moved");
  EXPECT_EQ(SQLSetPos(FStmt, 2, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FStatuses[1], SQL_ROW_UPDATED);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Commit();
  std::vector<std::string> table = Numbered({{2, ""}});
  table.push_back("55=moved");
  EXPECT_EQ(TableSeenByOther(), table);
}

INSTANTIATE_TEST_SUITE_P(CommitModes, SetPos,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(SQLULEN(SQL_CURSOR_STATIC), SQLULEN(SQL_CURSOR_KEYSET_DRIVEN),
                                                              SQLULEN(SQL_CURSOR_DYNAMIC))),
                         SetPosParamName);
// A rowset of 65,537 rows is read whole, as a static cursor reads it.
INSTANTIATE_TEST_SUITE_P(CommitModes, SetPosLarge,
                         ::testing::Combine(::testing::Values(true), ::testing::Values(SQLULEN(SQL_CURSOR_STATIC))),
                         SetPosParamName);

INSTANTIATE_TEST_SUITE_P(CommitModes, SetPosReadBack,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(SQLULEN(SQL_CURSOR_STATIC), SQLULEN(SQL_CURSOR_KEYSET_DRIVEN),
                                                              SQLULEN(SQL_CURSOR_DYNAMIC))),
                         SetPosParamName);
INSTANTIATE_TEST_SUITE_P(CommitModes, SetPosWithoutTableNames,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(SQLULEN(SQL_CURSOR_STATIC), SQLULEN(SQL_CURSOR_KEYSET_DRIVEN))),
                         SetPosParamName);

}  // namespace
