// Keyset-driven and dynamic cursors through libodbc on the test server: the
// open reads the keys of every row (the request log shows it), rowsets are
// read by key, a keyset-driven cursor sees another connection's update when
// it reads the row again and its delete as SQL_ROW_DELETED, a dynamic cursor
// reads its rows again at every fetch, a query without a usable key, or one
// whose key query would give other rows, is opened static with 01S02, and a
// row of which a value is refused fails alone in a rowset read by key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "odbc/OdbcSession.h"
#include "odbc/ServerProcess.h"
#include "odbc/SetPosFixture.h"

using namespace tarnell::test;

namespace {

class Cursors : public SetPosFixture {
 protected:
  // t with rows 1 .. 25 ("row n").
  void Fill25() {
    FillKeyed();
    RunElsewhere("INSERT INTO t SELECT n + 10, s FROM t");
    RunElsewhere("INSERT INTO t SELECT n + 20, s FROM t WHERE n <= 5");
    RunElsewhere("UPDATE t SET s = 'row ' || n");
  }
  // The statements the server was sent after its log's first `from` lines
  // (transaction requests left out).
  // The statements' requests: not the transactions', nor the session set-up
  // that runs alone before a manual-commit transaction's first request.
  static std::vector<std::string> RequestsSince(size_t from) {
    std::vector<std::string> log = RequestLog(), statements;
    for (size_t i = from; i < log.size(); ++i)
      if (log[i].find("\"type\":\"transaction\"") == std::string::npos &&
          log[i].find("\"text\":\"SET NO_BROWSETABLE ON; set implicit_transactions off select USER_NAME()\"") ==
              std::string::npos)
        statements.push_back(log[i]);
    return statements;
  }
  static size_t Count(const std::vector<std::string>& lines, const std::string& part) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.find(part) != std::string::npos; }));
  }
  std::string Row(int i) const {
    return std::to_string(FN[i]) + "=" + (FSInd[i] == SQL_NULL_DATA ? std::string("NULL") : std::string(FS[i]));
  }
  SQLULEN CursorTypeInUse() {
    SQLULEN type = 99;
    EXPECT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, &type, 0, nullptr), SQL_SUCCESS);
    return type;
  }
};

// The open runs a describe-only query and a query of the keys; each rowset
// is one request selecting its rows by key, and nothing is read twice.
TEST_P(Cursors, KeysAtOpenRowsByKeyPerRowset) {
  Fill25();
  const size_t before = RequestLog().size();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  EXPECT_EQ(CursorTypeInUse(), CursorType());
  std::vector<std::string> requests = RequestsSince(before);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find("WHERE 1=0"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("\"SELECT n FROM t ORDER BY n\""), std::string::npos) << requests[1];
  EXPECT_NE(requests[2].find("(n=@P_0_n) OR (n=@P_1_n)"), std::string::npos) << requests[2];
  EXPECT_EQ(Count(requests, "@P_"), 1u);
  EXPECT_EQ(FFetched, 10u);
  EXPECT_EQ(Row(0), "1=row 1");
  EXPECT_EQ(Row(9), "10=row 10");

  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Row(0), "11=row 11");
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Row(0), "16=row 16");
  EXPECT_EQ(Row(9), "25=row 25");
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_ABSOLUTE, 3), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Row(0), "3=row 3");
  SQLLEN count = 0;
  ASSERT_EQ(SQLRowCount(FStmt, &count), SQL_SUCCESS);
  requests = RequestsSince(before);
  // A keyset-driven cursor keeps the rows it read: the last rowset reads
  // only rows 21 .. 25, rows 3 .. 12 come without a request. A dynamic one
  // reads every rowset whole.
  const size_t byKey = Count(requests, "@P_0_n");
  if (CursorType() == SQL_CURSOR_KEYSET_DRIVEN) EXPECT_EQ(byKey, 3u);
  else EXPECT_EQ(byKey, 4u);
  EXPECT_EQ(requests.size(), 2 + byKey);
}

// Another connection changes rows the cursor holds: a keyset-driven cursor
// sees an update when it reads the row again (SQL_REFRESH) and a delete as
// SQL_ROW_DELETED in the row's place, also for a row whose block it reads
// only later; a dynamic cursor sees both at its next fetch, the deleted row gone.
TEST_P(Cursors, ChangesOfAnotherConnection) {
  Fill25();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  RunElsewhere("UPDATE t SET s = 'changed' WHERE n = 3");
  RunElsewhere("DELETE FROM t WHERE n IN (5, 15)");
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_FIRST, 0), SQL_SUCCESS) << FirstMessage();
  if (CursorType() == SQL_CURSOR_DYNAMIC) {
    EXPECT_EQ(Row(2), "3=changed");
    EXPECT_EQ(Row(4), "6=row 6");
    EXPECT_EQ(FStatuses[4], SQL_ROW_SUCCESS);
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(Row(0), "12=row 12");
    EXPECT_EQ(Row(3), "16=row 16");
    return;
  }
  // Read before the changes: the rows as they were until read again.
  EXPECT_EQ(Row(2), "3=row 3");
  EXPECT_EQ(FStatuses[4], SQL_ROW_SUCCESS);
  ASSERT_EQ(SQLSetPos(FStmt, 3, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Row(2), "3=changed");
  ASSERT_EQ(SQLSetPos(FStmt, 5, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FStatuses[4], SQL_ROW_DELETED);
  EXPECT_EQ(SQLSetPos(FStmt, 5, SQL_UPDATE, SQL_LOCK_NO_CHANGE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY109");
  // Row 15 was read after its delete: a hole in its place.
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_ABSOLUTE, 11), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Row(3), "14=row 14");
  EXPECT_EQ(FStatuses[4], SQL_ROW_DELETED);
  EXPECT_EQ(Row(5), "16=row 16");
  EXPECT_EQ(FFetched, 10u);
}

// The rowset grows after the open past the block rows are read by: every
// row comes with its values, and SQLGetData reads the first one's.
TEST_P(Cursors, RowsetLargerThanTheBlock) {
  Fill25();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(10), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(4), 0), SQL_SUCCESS);
  std::u16string text = Wide("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(SQLExecDirectW(FStmt, Sql(text), SQL_NTS), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(10), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FFetched, 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Row(i), std::to_string(i + 1) + "=row " + std::to_string(i + 1));
  char first[21] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, first, sizeof first, &ind), SQL_SUCCESS) << FirstMessage();
  EXPECT_STREQ(first, "row 1");
}

// A rowset of 2,500 rows (their keys would pass SQL Server's 2,100
// parameters per request) is read by key 500 rows a request.
TEST_P(Cursors, LargeRowsetReadByKeyInParts) {
  RunElsewhere("CREATE TABLE t (n int PRIMARY KEY, s varchar(20))");
  RunElsewhere("INSERT INTO t VALUES (1, 'row')");
  for (int count = 1; count < 2500; count *= 2)
    RunElsewhere("INSERT INTO t SELECT n + " + std::to_string(count) + ", s FROM t WHERE n + " +
                 std::to_string(count) + " <= 2500");
  constexpr SQLULEN rows = 2500;
  std::vector<SQLINTEGER> n(rows);
  SQLULEN fetched = 0;
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(rows)), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  const size_t before = RequestLog().size();
  ASSERT_EQ(Exec("SELECT n, s FROM t ORDER BY n"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, n.data(), 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(fetched, rows);
  for (SQLULEN i = 0; i < rows; ++i) ASSERT_EQ(n[i], SQLINTEGER(i + 1)) << i;
  // A dynamic cursor's live block then holds the last part: the first is
  // read again for the current row.
  EXPECT_EQ(Count(RequestsSince(before), "@P_0_n"), CursorType() == SQL_CURSOR_DYNAMIC ? 6u : 5u);
}

// Rows deleted by another connection at the end of the result: a
// keyset-driven cursor shows holes, a dynamic one a shorter last rowset.
TEST_P(Cursors, RowsGoneAtTheEnd) {
  Fill25();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  RunElsewhere("DELETE FROM t WHERE n >= 24");
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Row(0), "16=row 16");
  if (CursorType() == SQL_CURSOR_DYNAMIC) {
    EXPECT_EQ(FFetched, 8u);
    EXPECT_EQ(Row(7), "23=row 23");
    EXPECT_EQ(FStatuses[8], SQL_ROW_NOROW);
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_NO_DATA);
  } else {
    EXPECT_EQ(FFetched, 10u);
    EXPECT_EQ(FStatuses[7], SQL_ROW_SUCCESS);
    EXPECT_EQ(FStatuses[8], SQL_ROW_DELETED);
    EXPECT_EQ(FStatuses[9], SQL_ROW_DELETED);
  }
  Commit();
}

// A row added through the cursor keeps its values when it is fetched
// (read again by key for a dynamic cursor).
TEST_P(Cursors, AddedRowIsFetchedWithItsValues) {
  Fill25();
  OpenRowset("SELECT n, s FROM t ORDER BY n");
  FN[0] = 26;
  SetText(0, "added");
  ASSERT_EQ(SQLSetPos(FStmt, 1, SQL_ADD, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Row(9), "26=added");
  EXPECT_EQ(FStatuses[9], SQL_ROW_SUCCESS);
  EXPECT_EQ(Row(8), "25=row 25");
  Commit();
}

// The query's own markers stay bound through the describe, key and by-key requests.
TEST_P(Cursors, ParameterizedQuery) {
  Fill25();
  SQLINTEGER low = 20;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &low, 0, nullptr), SQL_SUCCESS);
  OpenRowset("SELECT n, s FROM t WHERE n > ? ORDER BY n");
  EXPECT_EQ(FFetched, 5u);
  EXPECT_EQ(Row(0), "21=row 21");
  EXPECT_EQ(Row(4), "25=row 25");
  EXPECT_EQ(FStatuses[5], SQL_ROW_NOROW);
  // Executed again with another value, the cursor is rebuilt.
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  low = 22;
  std::u16string text = Wide("SELECT n, s FROM t WHERE n > ? ORDER BY n");
  ASSERT_EQ(SQLExecDirectW(FStmt, Sql(text), SQL_NTS), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(FFetched, 3u);
  EXPECT_EQ(Row(0), "23=row 23");
}

// Without a key to read rows by, or for a statement that is no SELECT, the
// cursor is static: 01S02 at execution, and the attribute says static.
TEST_P(Cursors, QueryWithoutKeyBecomesStatic) {
  RunElsewhere("CREATE TABLE t (n int, s varchar(20))");
  RunElsewhere("INSERT INTO t VALUES (1, 'a'), (1, 'a'), (2, 'b')");
  for (const char* sql : {"SELECT n, s FROM t ORDER BY n", "SELECT COUNT(*), MAX(s) FROM t",
                          "WITH c AS (SELECT n, s FROM t) SELECT n, s FROM c ORDER BY n"}) {
    SCOPED_TRACE(sql);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
    EXPECT_EQ(Exec(sql), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(FirstState(), "01S02");
    EXPECT_EQ(CursorTypeInUse(), SQLULEN(SQL_CURSOR_STATIC));
    SQLINTEGER n = 0;
    ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(n, sql[7] == 'C' ? 3 : 2);
  }
}

// Every query gives through a keyset-driven or dynamic cursor the rows, in
// the order, that it gives forward-only (a batch: its first result). Only one
// SELECT of columns and expressions of its own row from tables, with a WHERE
// and an ORDER BY of columns, reads by key; any other text (a select list
// that chooses rows, reads other rows or names what it sorts by, a later
// statement) is opened static with 01S02 before anything is sent.
TEST_P(Cursors, EveryQueryGivesItsOwnRows) {
  RunElsewhere("CREATE TABLE t (k int PRIMARY KEY, n int, s varchar(20))");
  RunElsewhere("INSERT INTO t VALUES (1, 50, 'e'), (2, 40, 'b'), (3, 10, 'd'), (4, 30, 'a'), (5, 20, 'c')");
  const struct {
    const char* SQL;
    bool ByKey;
  } cases[] = {
      {"SELECT k, s FROM t ORDER BY n", true},
      {"SELECT k, n AS m, s FROM t WHERE n > 10 ORDER BY t.n DESC", true},
      {"SELECT k, s FROM t ORDER BY s", true},
      {"SELECT TOP 3 k, s FROM t ORDER BY n", false},
      {"SELECT TOP 2 WITH TIES k, s FROM t ORDER BY n", false},
      {"SELECT DISTINCT k, s FROM t ORDER BY k", false},
      {"SELECT n AS k, k AS n, s FROM t ORDER BY k", false},
      {"SELECT k, n AS m, s FROM t ORDER BY m", false},
      {"SELECT k, n, s FROM t ORDER BY 2", false},
      {"SELECT k, UPPER(s) AS s FROM t ORDER BY s DESC", false},
      // One query, whatever its strings, comments, subqueries and names hold.
      {"SELECT k, s FROM t WHERE s <> 'x; PRINT ''y''; SELECT 1' ORDER BY n;", true},
      {"SELECT k, s /* ; DELETE FROM t */ FROM t WHERE k > 1 ORDER BY n -- ; EXEC p", true},
      {"SELECT [k], t.[s] AS [print] FROM [t] WHERE [n] > 0 ORDER BY [n]", true},
      {"SELECT k, s FROM t WHERE k IN (SELECT k FROM t WHERE n > 10) ORDER BY n", true},
      {"SELECT k, s FROM t WHERE k IN (SELECT TOP 2 k FROM t ORDER BY n) ORDER BY n", true},
      {"SELECT * FROM t ORDER BY n", true},
      {"SELECT x.k, x.s, x.n * 2 AS twice FROM t AS x WHERE x.n > 10 ORDER BY x.n", true},
      // Values read from other rows: the by-key read would compute them over the rowset's rows.
      {"SELECT k, ROW_NUMBER() OVER (ORDER BY n) AS rn FROM t ORDER BY k", false},
      {"SELECT k, RANK() OVER (ORDER BY n) FROM t ORDER BY k", false},
      {"SELECT k, LAG(s) OVER (ORDER BY n) AS before FROM t ORDER BY k", false},
      {"SELECT k, NTILE(2) OVER (ORDER BY n) FROM t ORDER BY k", false},
      {"SELECT k, FIRST_VALUE(s) OVER (ORDER BY n) AS f FROM t ORDER BY k", false},
      // Names the select list gives as strings, without AS.
      {"SELECT n 'k', k 'n', s FROM t ORDER BY k", false},
      // A batch: the key query would run its later statements.
      {"SELECT k, s FROM t ORDER BY n; SELECT k FROM t WHERE k = 1", false},
      {"SELECT k, s FROM t ORDER BY n PRINT 'done'", false},
      {"SELECT k, s FROM t ORDER BY n; DELETE FROM t WHERE k = 0", false},
      {"DECLARE @x int = 2 SELECT k, s FROM t WHERE k > @x ORDER BY n", false},
  };
  // Each row's columns as text, "|"-joined.
  const auto rows = [&](SQLULEN type, const std::string& sql, std::string& state, size_t& requests) {
    std::vector<std::string> read;
    // (The close of a batch tells the messages of the statements it read past.)
    EXPECT_TRUE(SQL_SUCCEEDED(SQLFreeStmt(FStmt, SQL_CLOSE))) << FirstMessage();
    EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(type)), 0), SQL_SUCCESS);
    const size_t before = RequestLog().size();
    const SQLRETURN rc = Exec(sql);
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstMessage();
    state = rc == SQL_SUCCESS_WITH_INFO ? FirstState() : "";
    requests = RequestsSince(before).size();
    SQLSMALLINT columns = 0;
    EXPECT_EQ(SQLNumResultCols(FStmt, &columns), SQL_SUCCESS);
    while (SQL_SUCCEEDED(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0))) {
      std::string row;
      for (SQLUSMALLINT c = 1; c <= SQLUSMALLINT(columns); ++c) {
        char text[32] = {};
        SQLLEN ind = 0;
        EXPECT_EQ(SQLGetData(FStmt, c, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS) << FirstMessage();
        row += (c > 1 ? "|" : "") + std::string(ind == SQL_NULL_DATA ? "NULL" : text);
      }
      read.push_back(row);
    }
    return read;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SQL);
    std::string state;
    size_t requests = 0;
    const std::vector<std::string> expected = rows(SQL_CURSOR_FORWARD_ONLY, c.SQL, state, requests);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(rows(CursorType(), c.SQL, state, requests), expected);
    EXPECT_EQ(state, c.ByKey ? "" : "01S02");
    EXPECT_EQ(CursorTypeInUse(), c.ByKey ? CursorType() : SQLULEN(SQL_CURSOR_STATIC));
    // Static: the query alone; by key: its description and its keys (the rows come by key as they are fetched).
    EXPECT_EQ(requests, c.ByKey ? 2u : 1u);
  }
  Commit();
}

// A join that gives a row of the key's table on several rows has no key per
// row (KeysRepeat finds it where the server names a key): the query opens
// static with 01S02 and gives its own rows, also across rowsets of one.
TEST_P(Cursors, JoinThatRepeatsAKeyGivesItsRows) {
  FillKeyed();
  RunElsewhere("CREATE TABLE h (a int PRIMARY KEY, n int, v varchar(5))");
  RunElsewhere("INSERT INTO h VALUES (1, 1, 'x'), (2, 1, 'y'), (3, 2, 'z'), (4, 3, 'w')");
  const char* sql = "SELECT t.n, t.s, h.v FROM t JOIN h ON h.n = t.n ORDER BY t.n, h.v";
  std::vector<std::string> expected, read;
  for (const SQLULEN type : {SQLULEN(SQL_CURSOR_FORWARD_ONLY), CursorType()}) {
    EXPECT_TRUE(SQL_SUCCEEDED(SQLFreeStmt(FStmt, SQL_CLOSE)));
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(type)), 0), SQL_SUCCESS);
    const SQLRETURN rc = Exec(sql);
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << FirstMessage();
    if (type != SQL_CURSOR_FORWARD_ONLY) {
      EXPECT_EQ(rc, SQL_SUCCESS_WITH_INFO);
      EXPECT_EQ(FirstState(), "01S02");
      EXPECT_EQ(CursorTypeInUse(), SQLULEN(SQL_CURSOR_STATIC));
    }
    std::vector<std::string>& rows = type == SQL_CURSOR_FORWARD_ONLY ? expected : read;
    while (SQL_SUCCEEDED(SQLFetchScroll(FStmt, SQL_FETCH_NEXT, 0))) {
      char text[3][21] = {};
      for (SQLUSMALLINT col = 1; col <= 3; ++col)
        EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, col, SQL_C_CHAR, text[col - 1], 21, nullptr)));
      rows.push_back(std::string(text[0]) + "|" + text[1] + "|" + text[2]);
    }
  }
  EXPECT_EQ(expected.size(), 4u);
  EXPECT_EQ(read, expected);
  Commit();
  RunElsewhere("DROP TABLE h");
}

// A text outside the shape read by key reaches the server only as the
// application wrote it: no describe or key query of the driver's own runs
// what it holds (a SELECT INTO's table, a statement that follows).
TEST_P(Cursors, NoRequestOfTheDriverRunsAnotherShape) {
  FillKeyed();
  for (const char* sql : {"SELECT n, s INTO t2 FROM t", "SELECT n, s FROM t ORDER BY n (SELECT n FROM t)",
                          "SELECT n, s FROM t FOR BROWSE"}) {
    SCOPED_TRACE(sql);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLFreeStmt(FStmt, SQL_CLOSE)));
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
    const size_t before = RequestLog().size();
    Exec(sql);
    const std::vector<std::string> requests = RequestsSince(before);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].find("1=0"), std::string::npos) << requests[0];
  }
  Commit();
}

// A cursor type put in place of the one asked for (01S02) holds for that
// execution only: its close, or the next execution, goes back to the
// application's, and the next query of the shape read by key opens with it.
TEST_P(Cursors, SubstitutedTypeLastsOneExecution) {
  Fill25();
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(CursorType())), 0), SQL_SUCCESS);
  std::u16string top = Wide("SELECT TOP 3 n, s FROM t ORDER BY n"), all = Wide("SELECT n, s FROM t ORDER BY n");
  ASSERT_EQ(SQLPrepareW(FStmt, Sql(top), SQL_NTS), SQL_SUCCESS) << FirstMessage();
  for (const char* close : {"SQLCloseCursor", "SQLMoreResults"}) {
    SCOPED_TRACE(close);
    ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(FirstState(), "01S02");
    EXPECT_EQ(CursorTypeInUse(), SQLULEN(SQL_CURSOR_STATIC));
    if (close[3] == 'C') {
      ASSERT_EQ(SQLCloseCursor(FStmt), SQL_SUCCESS);
      EXPECT_EQ(CursorTypeInUse(), CursorType());
    } else {
      ASSERT_EQ(SQLMoreResults(FStmt), SQL_NO_DATA);
    }
  }
  ASSERT_EQ(SQLExecDirectW(FStmt, Sql(all), SQL_NTS), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(CursorTypeInUse(), CursorType());
  ASSERT_EQ(SQLFetchScroll(FStmt, SQL_FETCH_LAST, 0), SQL_SUCCESS) << FirstMessage();
  SQLINTEGER n = 0;
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(n, 25);
  Commit();
}

INSTANTIATE_TEST_SUITE_P(CommitModes, Cursors,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(SQLULEN(SQL_CURSOR_KEYSET_DRIVEN),
                                                              SQLULEN(SQL_CURSOR_DYNAMIC))),
                         SetPosParamName);

// A server that rounds a time up to 24:00:00 (as one of another make does),
// a value the driver refuses, in either commit mode and cursor type.
class RefusedValue : public ServerSuite, public ::testing::WithParamInterface<std::tuple<bool, SQLULEN>> {};

// A row of which the driver refuses a value fails alone when its rowset is
// read by key: rowsets of 10, 3 and 1 over 10 rows whose 5th and 10th are
// refused give the other 8, each refused row SQL_ROW_ERROR and counted in the
// rows fetched (the fetch SQL_SUCCESS_WITH_INFO, or SQL_ERROR for a rowset of
// it alone) with the driver's own words naming the column and the value; the
// cursor scrolls on.
TEST_P(RefusedValue, RowFailsAloneInARowsetReadByKey) {
  TServerProcess server({"--time-day-end"});
  ASSERT_NE(server.Port(), 0);
  TOdbcSession session;
  ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
  ASSERT_EQ(session.Exec("CREATE TABLE t (n int PRIMARY KEY, at time(7))"), SQL_SUCCESS) << session.Diagnostic();
  ASSERT_EQ(session.Exec("INSERT INTO t VALUES (1, '12:00:00'), (2, '12:00:00'), (3, '12:00:00'), "
                         "(4, '12:00:00'), (5, '23:59:59.99999999'), (6, '12:00:00'), (7, '12:00:00'), "
                         "(8, '12:00:00'), (9, '12:00:00'), (10, '23:59:59.99999999')"),
            SQL_SUCCESS)
      << session.Diagnostic();
  const bool autoCommit = std::get<0>(GetParam());
  const SQLULEN type = std::get<1>(GetParam());
  ASSERT_EQ(SQLSetConnectAttrW(session.Dbc, SQL_ATTR_AUTOCOMMIT,
                               Int(autoCommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
            SQL_SUCCESS);
  const std::string refusal =
      "HY000 [Norvane][ODBC]The value of column 'at' cannot be read: a time of 24:00:00, outside 00:00:00 to "
      "23:59:59.9999999";
  const std::vector<std::string> expected = {"1", "2", "3", "4", "refused", "6", "7", "8", "9", "refused"};
  SQLINTEGER n[10] = {};
  char at[10][32] = {};
  SQLLEN lengths[10] = {};
  SQLUSMALLINT statuses[10] = {};
  SQLULEN fetched = 0;
  for (const SQLULEN size : {SQLULEN(10), SQLULEN(3), SQLULEN(1)}) {
    SCOPED_TRACE("rowset of " + std::to_string(size));
    const SQLHSTMT stmt = session.Stmt;
    ASSERT_EQ(SQLFreeStmt(stmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(stmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(type)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(size)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(stmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(session.Exec("SELECT n, at FROM t ORDER BY n"), SQL_SUCCESS) << session.Diagnostic();
    SQLULEN inUse = 0;
    ASSERT_EQ(SQLGetStmtAttrW(stmt, SQL_ATTR_CURSOR_TYPE, &inUse, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(inUse, type);
    ASSERT_EQ(SQLBindCol(stmt, 1, SQL_C_SLONG, n, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(stmt, 2, SQL_C_CHAR, at, sizeof at[0], lengths), SQL_SUCCESS);
    // Each row as its n, or "refused".
    const auto fetch = [&](SQLSMALLINT orientation, std::vector<std::string>& seen) {
      fetched = 0;
      const SQLRETURN rc = SQLFetchScroll(stmt, orientation, 0);
      if (rc == SQL_NO_DATA) return rc;
      if (rc != SQL_SUCCESS) {
        EXPECT_EQ(session.Diagnostic(), refusal);
      }
      const size_t before = seen.size();
      for (SQLULEN i = 0; i < fetched; ++i) {
        EXPECT_TRUE(statuses[i] == SQL_ROW_SUCCESS || statuses[i] == SQL_ROW_ERROR) << statuses[i];
        if (statuses[i] == SQL_ROW_SUCCESS) {
          EXPECT_EQ(std::string(at[i]).substr(0, 8), "12:00:00");
        }
        seen.push_back(statuses[i] == SQL_ROW_ERROR ? "refused" : std::to_string(n[i]));
      }
      const size_t refused = size_t(std::count(seen.begin() + SQLLEN(before), seen.end(), "refused"));
      const size_t rows = seen.size() - before;
      EXPECT_EQ(rc, refused == 0 ? SQL_SUCCESS : refused == rows ? SQL_ERROR : SQL_SUCCESS_WITH_INFO);
      return rc;
    };
    std::vector<std::string> seen;
    while (fetch(SQL_FETCH_NEXT, seen) != SQL_NO_DATA && seen.size() < 20) {
    }
    EXPECT_EQ(seen, expected);
    // Scrolling on: the last rowset again, then the first.
    seen.clear();
    fetch(SQL_FETCH_LAST, seen);
    EXPECT_EQ(seen, std::vector<std::string>(expected.end() - SQLLEN(size), expected.end()));
    seen.clear();
    fetch(SQL_FETCH_FIRST, seen);
    EXPECT_EQ(seen, std::vector<std::string>(expected.begin(), expected.begin() + SQLLEN(size)));
  }
  if (!autoCommit) {
    EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, session.Dbc, SQL_COMMIT), SQL_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(CommitModes, RefusedValue,
                         ::testing::Combine(::testing::Values(true, false),
                                            ::testing::Values(SQLULEN(SQL_CURSOR_KEYSET_DRIVEN),
                                                              SQLULEN(SQL_CURSOR_DYNAMIC))),
                         SetPosParamName);

}  // namespace
