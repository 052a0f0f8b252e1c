// Batches of every shape an application sends (counts, messages, errors
// before any row, after rows, between results, at the end; a procedure's),
// and a reader that takes each result in turn as applications do, so the
// same table runs through the Driver Manager and into the driver directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "odbc/OdbcTestSupport.h"
#include "odbc/RawServer.h"

namespace tarnell::test {

// The functions the reader calls, as unixODBC exports them; a directly loaded
// driver's table (TDriverApi) has members of the same names.
struct TManagerApi {
  decltype(&::SQLExecDirectW) SQLExecDirectW = &::SQLExecDirectW;
  decltype(&::SQLPrepareW) SQLPrepareW = &::SQLPrepareW;
  decltype(&::SQLExecute) SQLExecute = &::SQLExecute;
  decltype(&::SQLBindParameter) SQLBindParameter = &::SQLBindParameter;
  decltype(&::SQLMoreResults) SQLMoreResults = &::SQLMoreResults;
  decltype(&::SQLNumResultCols) SQLNumResultCols = &::SQLNumResultCols;
  decltype(&::SQLRowCount) SQLRowCount = &::SQLRowCount;
  decltype(&::SQLFetchScroll) SQLFetchScroll = &::SQLFetchScroll;
  decltype(&::SQLBindCol) SQLBindCol = &::SQLBindCol;
  decltype(&::SQLSetStmtAttrW) SQLSetStmtAttrW = &::SQLSetStmtAttrW;
  decltype(&::SQLGetStmtAttrW) SQLGetStmtAttrW = &::SQLGetStmtAttrW;
  decltype(&::SQLSetConnectAttrW) SQLSetConnectAttrW = &::SQLSetConnectAttrW;
  decltype(&::SQLFreeStmt) SQLFreeStmt = &::SQLFreeStmt;
  decltype(&::SQLEndTran) SQLEndTran = &::SQLEndTran;
  decltype(&::SQLGetDiagRecW) SQLGetDiagRecW = &::SQLGetDiagRecW;
};

// What the fixture holds before each batch: table t (n int primary key) with
// 1 to 5, procedure `mixed` (a result, an error, a result) and procedure
// `described` (a result, a statement that fails at its first row after
// describing its columns, a result).
inline const char* const BatchFixture[] = {
    "CREATE TABLE t (n int PRIMARY KEY)",
    "CREATE PROCEDURE mixed AS SELECT n FROM t WHERE n = 1; RAISERROR('in the procedure', 16, 1); "
    "SELECT n FROM t WHERE n = 2",
    "CREATE PROCEDURE described AS SELECT n FROM t WHERE n <= 2; SELECT n, 10 / (n - 1) AS q FROM t WHERE n = 1; "
    "SELECT n FROM t WHERE n <= 3",
};
inline const char* const BatchFixtureDrops[] = {"DROP PROCEDURE mixed", "DROP PROCEDURE described", "DROP TABLE t"};
inline const char* const BatchReset =
    "DROP TABLE t; CREATE TABLE t (n int PRIMARY KEY); INSERT INTO t VALUES (1), (2), (3), (4), (5)";

struct TBatchShape {
  const char* Batch;
  // Each result as the reader tells it, the execution's first: "count 2",
  // "rows 1 2" (column 1 of every row), "error 42000" (a statement that
  // failed), a fetch's error after rows as "rows 1 2 error 22012" (told once,
  // by a warning or a failure), and " +01000" for the messages that came with it.
  std::vector<std::string> Results;
  // What the statements did: the number of rows of t afterwards.
  int RowsAfter;
};

inline const TBatchShape BatchShapes[] = {
    // A stored INSERT is told stored: the execution succeeds, the duplicate
    // is a result of its own, the SELECT after it comes.
    {"INSERT INTO t VALUES (6); INSERT INTO t VALUES (1); SELECT COUNT(*) FROM t",
     {"count 1", "error 23000", "rows 6"}, 6},
    {"DELETE FROM t WHERE n <= 2; INSERT INTO t VALUES (7); RAISERROR('mid16', 16, 1); INSERT INTO t VALUES (8); "
     "SELECT n FROM t ORDER BY n",
     {"count 2", "count 1", "error 42000", "count 1", "rows 3 4 5 7 8"}, 5},
    // SQL Server's order: the count, the message, the next result's metadata.
    {"INSERT INTO t VALUES (6); PRINT 'info'; SELECT 6", {"count 1", "rows 6 +01000"}, 6},
    {"UPDATE t SET n = n WHERE n < 3; PRINT 'between'; UPDATE t SET n = n WHERE n > 3",
     {"count 2", "count 2 +01000"}, 5},
    {"SELECT n FROM t WHERE n = 1; RAISERROR('e16', 16, 1); SELECT n FROM t WHERE n = 2",
     {"rows 1", "error 42000", "rows 2"}, 5},
    {"SELECT n FROM t WHERE n < 3; RAISERROR('at the end', 16, 1)", {"rows 1 2", "error 42000"}, 5},
    {"SELECT n FROM t WHERE n < 3; PRINT 'last'", {"rows 1 2", "count -1 +01000"}, 5},
    // A run-time error after rows ends its own result only.
    {"SELECT n, 10 / (n - 3) FROM t ORDER BY n; SELECT n FROM t WHERE n = 5", {"rows 1 2 error 22012", "rows 5"},
     5},
    {"EXEC mixed", {"rows 1", "error 42000", "rows 2"}, 5},
    {"EXEC mixed; DELETE FROM t WHERE n = 5", {"rows 1", "error 42000", "rows 2", "count 1"}, 4},
    // A statement that fails at its first row, having described its columns,
    // is its error alone: no empty result stands before the next statement's.
    {"INSERT INTO t VALUES (6); SELECT 1 / 0; SELECT 42", {"count 1", "error 22012", "rows 42"}, 6},
    {"SELECT n FROM t WHERE n <= 2; SELECT n, 10 / (n - 1) AS q FROM t WHERE n = 1; SELECT n FROM t WHERE n <= 3",
     {"rows 1 2", "error 22012", "rows 1 2 3"}, 5},
    {"EXEC described", {"rows 1 2", "error 22012", "rows 1 2 3"}, 5},
    // A later statement's empty result stays a result.
    {"SELECT n FROM t WHERE n = 1; SELECT n, 10 / (n - 1) FROM t WHERE n = 1; SELECT n FROM t WHERE n = 9",
     {"rows 1", "error 22012", "rows"}, 5},
    {"UPDATE t SET n = n WHERE n < 3; DELETE FROM t WHERE n = 5; INSERT INTO t VALUES (1)",
     {"count 2", "count 1", "error 23000"}, 4},
    // A first statement that touches no row: the execution's SQL_NO_DATA, its count 0.
    {"DELETE FROM t WHERE n = 9; UPDATE t SET n = n WHERE n < 3", {"count 0", "count 2"}, 5},
    // An error before anything could be given fails the execution; statements
    // that give nothing (SET) do not come first.
    {"RAISERROR('first', 16, 1); SELECT n FROM t WHERE n = 1", {"error 42000"}, 5},
    {"SET NOCOUNT ON; RAISERROR('no count', 16, 1); SET NOCOUNT OFF; DELETE FROM t WHERE n = 1", {"error 42000"},
     4},
};

// The ways an application runs a batch: straight, prepared (its executions
// each run it), and each of these with a parameter (a marker in place of a
// value of the text).
enum class TBatchPath { Direct, Prepared, Parameterised, PreparedWithParameter };
inline constexpr TBatchPath BatchPaths[] = {TBatchPath::Direct, TBatchPath::Prepared, TBatchPath::Parameterised,
                                            TBatchPath::PreparedWithParameter};

inline const char* BatchPathName(TBatchPath path) {
  switch (path) {
    case TBatchPath::Direct: return "direct";
    case TBatchPath::Prepared: return "prepared";
    case TBatchPath::Parameterised: return "direct with a parameter";
    default: return "prepared with a parameter";
  }
}

inline bool PathPrepares(TBatchPath path) {
  return path == TBatchPath::Prepared || path == TBatchPath::PreparedWithParameter;
}

inline bool PathHasParameter(TBatchPath path) {
  return path == TBatchPath::Parameterised || path == TBatchPath::PreparedWithParameter;
}

// `batch` with its first value of n (after "VALUES (" or a comparison with
// n) as a marker, that value in `value`; empty for a text without one, and
// for a procedure call (EXEC first), which is no batch of its own statements.
inline std::string BatchWithMarker(const std::string& batch, SQLINTEGER& value) {
  static const std::regex place(R"((VALUES \(|\bn [<>=]+ )(\d+))");
  std::smatch found;
  if (batch.starts_with("EXEC") || !std::regex_search(batch, found, place)) return {};
  value = SQLINTEGER(std::stoi(found[2].str()));
  return found.prefix().str() + found[1].str() + "?" + found.suffix().str();
}

// The batch's text as `path` runs it (empty: the path does not apply).
inline std::string BatchText(const std::string& batch, TBatchPath path, SQLINTEGER& value) {
  return PathHasParameter(path) ? BatchWithMarker(batch, value) : batch;
}

// Runs `text` (BatchText's) on `stmt` by `path`: with a parameter `value`
// is bound as an integer marker; a prepared path prepares it first when
// `prepare` (its later executions run it again as prepared).
template <class Api>
SQLRETURN RunBatch(const Api& api, SQLHSTMT stmt, const std::string& text, TBatchPath path, SQLINTEGER& value,
                   bool prepare) {
  std::u16string wide = Wide(text);
  if (PathHasParameter(path)) {
    EXPECT_EQ(api.SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, nullptr),
              SQL_SUCCESS);
  }
  if (!PathPrepares(path)) return api.SQLExecDirectW(stmt, Sql(wide), SQL_NTS);
  if (prepare) {
    EXPECT_EQ(api.SQLPrepareW(stmt, Sql(wide), SQL_NTS), SQL_SUCCESS) << text;
  }
  return api.SQLExecute(stmt);
}

// The cursor type a statement's next execution reads by: a prepared one that a
// first execution made static (01S02) stays static, without telling it again.
template <class Api>
SQLULEN CursorInUse(const Api& api, SQLHSTMT stmt) {
  SQLULEN inUse = 0;
  EXPECT_EQ(api.SQLGetStmtAttrW(stmt, SQL_ATTR_CURSOR_TYPE, &inUse, 0, nullptr), SQL_SUCCESS);
  return inUse;
}

// ---- raw replies of a batch, for a raw server's script ----
// The login; the test's own request comes next (the session set-up in front of it).
inline const std::string BatchLogin = "login\nread\n";
inline const std::string EndDone = "FD0000C1000000000000000000";
inline const char* const DivideByZeroMessage = "Divide by zero error encountered.";

// In manual-commit mode the session's set-up and the transaction's begin come first, each on its own.
inline std::string Prelude(SQLULEN mode) {
  const std::string beginDone = "FD" "0000" "0000" "0000000000000000";
  return BatchLogin + (mode == SQL_AUTOCOMMIT_OFF ? "reply " + EndDone + "\nread\nreply " + beginDone + "\nread\n" : "");
}

// A DONE-family token (`token`: FD, FE or FF) of `status`, a SELECT's, with `count`.
inline std::string DoneHex(const char* token, uint16_t status, uint64_t count) {
  return token + LittleEndianHex(status, 2) + "C100" + LittleEndianHex(count, 8);
}

// The description of one int column of a one-letter `name`, and rows of it.
inline std::string IntColumnHex(char name, std::initializer_list<uint32_t> rows) {
  std::string result = std::string("810100") + "00000000" "0000" "38" "01" + LittleEndianHex(uint8_t(name), 2);
  for (const uint32_t row : rows) result += "D1" + LittleEndianHex(row, 4);
  return result;
}

// A batch (or, with `procedure`, a procedure: DONEINPROC for each statement,
// then its return status and DONEPROC) whose second statement fails at its
// first row after describing its columns, as SQL Server sends a run-time
// error of a SELECT's first row: rows 1 and 2; the description, the
// divide-by-zero error, a DONE with the error bit; rows 7, 8 and 9. The
// script answers it in commit `mode`.
inline const char* const FailedBeforeRowsBatch =
    "SELECT a FROM t; SELECT a, 10 / (a - 1) AS q FROM t WHERE a = 1; SELECT s FROM u";
inline const std::vector<std::string> FailedBeforeRowsResults = {"rows 1 2", "error 22012", "rows 7 8 9"};
inline std::string FailedBeforeRowsScript(bool procedure, SQLULEN mode) {
  const char* statement = procedure ? "FF" : "FD";
  const std::string tail = procedure ? DoneHex("FF", 0x11, 3) + "7900000000" + DoneHex("FE", 0x00, 0)
                                     : DoneHex("FD", 0x10, 3);
  const std::string reply = IntColumnHex('a', {1, 2}) + DoneHex(statement, 0x11, 2) + IntColumnHex('q', {}) +
                            ServerMessageHex(0xAA, 8134, 16, DivideByZeroMessage) + DoneHex(statement, 0x03, 0) +
                            IntColumnHex('s', {7, 8, 9}) + tail;
  return Prelude(mode) + "reply " + reply + "\nread\nreply " + EndDone + "\nclose\n";
}

inline const char* CursorTypeName(SQLULEN cursor) {
  switch (cursor) {
    case SQL_CURSOR_FORWARD_ONLY: return "forward-only";
    case SQL_CURSOR_STATIC: return "static";
    case SQL_CURSOR_KEYSET_DRIVEN: return "keyset-driven";
    default: return "dynamic";
  }
}

// The states of the records `stmt` holds.
template <class Api>
std::vector<std::string> RecordStates(const Api& api, SQLHSTMT stmt) {
  std::vector<std::string> states;
  for (const TDiagRecord& record : ReadDiagnostics(api.SQLGetDiagRecW, SQL_HANDLE_STMT, stmt))
    states.push_back(record.State);
  return states;
}

// Reads every result of the batch `executed` began through a cursor of
// type `cursor`, rowsets of `rowset` rows of column 1; a scrollable cursor's
// rows are fetched again from the first and the last, which tells no error
// again. A scrollable cursor tells an error after its rows once: the fetch
// after the rowset it warned with answers SQL_NO_DATA (a state told again
// shows as " again STATE"); forward-only, the next fetch fails with it. A
// keyset-driven or dynamic cursor reads a batch as a static one does: the
// first result that has rows, at the execution or through SQLMoreResults,
// says so with 01S02 (no message of the result's own, left out of it), and
// from then on the cursor type in use reads static.
template <class Api>
std::vector<std::string> ReadBatch(const Api& api, SQLHSTMT stmt, SQLRETURN executed, SQLULEN rowset,
                                   SQLULEN cursor) {
  std::vector<std::string> results;
  std::vector<SQLINTEGER> values(rowset);
  SQLULEN fetched = 0;
  const bool scrollable = cursor != SQL_CURSOR_FORWARD_ONLY;
  // The execution's records, before another call clears them.
  std::vector<std::string> opened = RecordStates(api, stmt);
  const bool byKey = cursor == SQL_CURSOR_KEYSET_DRIVEN || cursor == SQL_CURSOR_DYNAMIC;
  bool madeStatic = false;
  EXPECT_EQ(api.SQLSetStmtAttrW(stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  for (SQLRETURN rc = executed; rc != SQL_NO_DATA || results.empty();
       rc = api.SQLMoreResults(stmt), opened = RecordStates(api, stmt)) {
    if (results.size() > 12) {
      ADD_FAILURE() << "the results never end";
      break;
    }
    if (rc == SQL_ERROR) {
      results.push_back("error " + (opened.empty() ? std::string("?") : opened[0]));
      continue;
    }
    SQLSMALLINT columns = 0;
    EXPECT_EQ(api.SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
    if (byKey && columns > 0 && !madeStatic) {
      const auto told = std::find(opened.begin(), opened.end(), "01S02");
      EXPECT_NE(told, opened.end()) << results.size();
      if (told != opened.end()) opened.erase(told);
      madeStatic = true;
    }
    if (byKey) {
      SQLULEN inUse = 0;
      EXPECT_EQ(api.SQLGetStmtAttrW(stmt, SQL_ATTR_CURSOR_TYPE, &inUse, 0, nullptr), SQL_SUCCESS);
      EXPECT_EQ(inUse, madeStatic ? SQLULEN(SQL_CURSOR_STATIC) : cursor) << results.size();
    }
    std::string messages;
    for (const std::string& state : opened) messages += " +" + state;
    if (columns == 0) {
      SQLLEN count = 0;
      EXPECT_EQ(api.SQLRowCount(stmt, &count), SQL_SUCCESS);
      results.push_back("count " + std::to_string(count) + messages);
      continue;
    }
    EXPECT_EQ(api.SQLBindCol(stmt, 1, SQL_C_SLONG, values.data(), 0, nullptr), SQL_SUCCESS);
    std::string text = "rows";
    std::set<std::string> told;
    SQLRETURN fetch;
    int fetches = 0;
    bool rows = false;
    while ((fetch = api.SQLFetchScroll(stmt, SQL_FETCH_NEXT, 0)) != SQL_NO_DATA && ++fetches < 20) {
      if (fetch != SQL_ERROR) {
        for (SQLULEN i = 0; i < fetched; ++i) text += " " + std::to_string(values[i]);
        rows = rows || fetched > 0;
      }
      if (fetch != SQL_SUCCESS) {
        for (const std::string& state : RecordStates(api, stmt))
          if (told.insert(state).second) text += " error " + state;
          else if (scrollable) text += " again " + state;
      }
      if (fetch == SQL_ERROR) break;
    }
    if (scrollable && rows) {
      for (const SQLSMALLINT again : {SQLSMALLINT(SQL_FETCH_FIRST), SQLSMALLINT(SQL_FETCH_LAST)}) {
        EXPECT_EQ(api.SQLFetchScroll(stmt, again, 0), SQL_SUCCESS) << text;
        EXPECT_TRUE(RecordStates(api, stmt).empty()) << text;
      }
    }
    EXPECT_EQ(api.SQLFreeStmt(stmt, SQL_UNBIND), SQL_SUCCESS);
    results.push_back(text + messages);
  }
  return results;
}

}  // namespace tarnell::test
