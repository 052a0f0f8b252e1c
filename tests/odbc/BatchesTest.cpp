// Batches whose statements end in errors, read as applications read them:
// the execution's return, each result's counts, rows and records in
// statement order, closing a cursor with the rest of the response behind it,
// and a session the driver gave up in the middle of a batch. Through the
// Driver Manager, on raw servers playing SQL Server's token order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "odbc/BatchShapes.h"
#include "odbc/OdbcSession.h"
#include "odbc/RawServer.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

const char* ModeName(SQLULEN mode) { return mode == SQL_AUTOCOMMIT_ON ? "autocommit" : "manual commit"; }

// "call:RETURN" and the states of the records the call left ("call:ERROR 08S01").
std::string Outcome(const std::string& call, SQLRETURN rc, SQLHSTMT stmt) {
  std::string text = call + ":" +
                     (rc == SQL_SUCCESS             ? "SUCCESS"
                      : rc == SQL_SUCCESS_WITH_INFO ? "INFO"
                      : rc == SQL_NO_DATA           ? "NO_DATA"
                      : rc == SQL_ERROR             ? "ERROR"
                                                    : std::to_string(rc));
  for (const TDiagRecord& record : ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, stmt))
    text += " " + record.State;
  return text;
}

// The first message text the statement holds.
std::string FirstRecordText(SQLHSTMT stmt) {
  const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, stmt);
  return records.empty() ? std::string() : records[0].Message;
}

class Batches : public ServerSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SQL_SUCCEEDED(Session.Connect(Server->port()))) << Session.Diagnostic();
    for (const char* sql : BatchFixtureDrops) Session.Exec(sql);
    for (const char* sql : BatchFixture) ASSERT_TRUE(SQL_SUCCEEDED(Session.Exec(sql))) << Session.Diagnostic();
  }
  // Closes the cursor, sets t back to 1..5 and commits.
  void Reset() {
    ASSERT_TRUE(SQL_SUCCEEDED(Session.Exec(BatchReset))) << Session.Diagnostic();
    ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Session.Dbc, SQL_COMMIT), SQL_SUCCESS);
  }

  TOdbcSession Session;
};

// Each batch shape read as applications read it: forward-only a row at a
// time and by rowsets of 3, and through a static, a keyset-driven and a
// dynamic cursor (their rows fetched again from the first and the last, no
// error told again; the last two read the batch as a static cursor does); in
// both commit modes; run straight, prepared (executed twice) and each with a
// parameter. The execution tells the first statement's outcome, every later
// result comes in statement order with its own messages, and the statements
// did what they say (t's rows afterwards, committed). The Driver Manager
// answers SQL_NO_DATA itself after a failed execution.
TEST_F(Batches, EachShapeReadAsApplicationsReadIt) {
  const TManagerApi api;
  for (const TBatchPath path : BatchPaths)
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
      for (const SQLULEN cursor : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC})
        for (const SQLULEN rowset : {SQLULEN(1), SQLULEN(3)})
          for (const TBatchShape& shape : BatchShapes) {
            SQLINTEGER value = 0;
            const std::string text = BatchText(shape.Batch, path, value);
            if (text.empty()) continue;
            ASSERT_EQ(SQLSetConnectAttr(Session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
            // A statement of its own: a prepared one keeps its cursor type.
            TStatementHandle handle(Session.Dbc);
            SQLHSTMT stmt = handle.Stmt;
            ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0), SQL_SUCCESS);
            ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(rowset)), 0), SQL_SUCCESS);
            for (int run = 0; run < (PathPrepares(path) ? 2 : 1); ++run) {
              SCOPED_TRACE(std::string(BatchPathName(path)) + (run > 0 ? " again, " : ", ") + ModeName(mode) +
                           ", " + CursorTypeName(cursor) + ", rowsets of " + std::to_string(rowset) + ": " + text);
              Reset();
              const SQLULEN inUse = CursorInUse(api, stmt);
              const SQLRETURN executed = RunBatch(api, stmt, text, path, value, run == 0);
              EXPECT_EQ(ReadBatch(api, stmt, executed, rowset, inUse), shape.Results);
              ASSERT_TRUE(SQL_SUCCEEDED(SQLFreeStmt(stmt, SQL_CLOSE)));
              ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROWS_FETCHED_PTR, nullptr, 0), SQL_SUCCESS);
              EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Session.Dbc, SQL_COMMIT), SQL_SUCCESS) << Session.Diagnostic();
              EXPECT_EQ(Session.Scalar("SELECT COUNT(*) FROM t"), shape.RowsAfter);
            }
          }
}

// Closing a cursor reads and drops the rest of the response whatever it
// holds: a server error in it is the close's warning (its record), the
// cursor is closed, the connection stays in step and the next statement
// runs; in manual-commit mode the transaction goes on. SQLCloseCursor and
// SQLFreeStmt(SQL_CLOSE) (the close pyodbc makes before each execution),
// after the first row of batches whose rest holds an error right before the
// next result, in a procedure, at the end, behind a count, or a message.
TEST_F(Batches, ClosingACursorDropsTheRestWhateverItHolds) {
  const struct {
    const char* Batch;
    const char* Told;  // the state of the close's first record
  } cases[] = {
      {"SELECT 1 AS a; RAISERROR('e16', 16, 1); SELECT 2 AS b", "42000"},
      {"EXEC mixed", "42000"},
      {"SELECT 1 AS a; SELECT 2 AS b; RAISERROR('last', 16, 1)", "42000"},
      {"SELECT 1 AS a; UPDATE t SET n = n WHERE n = 1; RAISERROR('e16', 16, 1); SELECT 2 AS b", "42000"},
      // A message is told as the messages of any call are.
      {"SELECT 1 AS a; PRINT 'p'; SELECT 2 AS b", "01000"},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
    for (const bool closeCursor : {true, false})
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(ModeName(mode)) + (closeCursor ? ", SQLCloseCursor: " : ", SQL_CLOSE: ") +
                     c.Batch);
        ASSERT_EQ(SQLSetConnectAttr(Session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
        Reset();
        // Work of the transaction before the batch, which must survive the close.
        ASSERT_TRUE(SQL_SUCCEEDED(Session.Exec("INSERT INTO t VALUES (9)"))) << Session.Diagnostic();
        std::u16string text = Wide(c.Batch);
        ASSERT_EQ(SQLExecDirectW(Session.Stmt, Sql(text), SQL_NTS), SQL_SUCCESS) << Session.Diagnostic();
        ASSERT_EQ(SQLFetch(Session.Stmt), SQL_SUCCESS) << Session.Diagnostic();
        const SQLRETURN closed = closeCursor ? SQLCloseCursor(Session.Stmt) : SQLFreeStmt(Session.Stmt, SQL_CLOSE);
        EXPECT_EQ(closed, SQL_SUCCESS_WITH_INFO) << Session.Diagnostic();
        EXPECT_EQ(Session.State(), c.Told) << Session.Diagnostic();
        EXPECT_EQ(SQLMoreResults(Session.Stmt), SQL_NO_DATA) << Session.Diagnostic();
        EXPECT_FALSE(Session.Dead());
        std::u16string next = Wide("SELECT 42");
        ASSERT_EQ(SQLExecDirectW(Session.Stmt, Sql(next), SQL_NTS), SQL_SUCCESS) << Session.Diagnostic();
        SQLINTEGER value = 0;
        ASSERT_EQ(SQLFetch(Session.Stmt), SQL_SUCCESS) << Session.Diagnostic();
        EXPECT_EQ(SQLGetData(Session.Stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(value, 42);
        EXPECT_EQ(Session.Scalar("SELECT COUNT(*) FROM t WHERE n = 9"), 1);
        ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Session.Dbc, SQL_COMMIT), SQL_SUCCESS) << Session.Diagnostic();
      }
}

// A result of one row (i int, v varchar(max), d date), as far as its row.
std::string OneRowHex() {
  const std::string columns = std::string("810300") + "00000000" "0100" "26" "04" "01" "6900" +
                              "00000000" "0100" "A7" "FFFF" "0904D00034" "01" "7600" + "00000000" "0100" "28" "01" +
                              "6400";
  return columns + "D1" "04" "01000000" "0300000000000000" "03000000" "616263" "00000000" "0346460B";
}

// The batch's next result: s int with rows 7, 8 and 9, the last of the response.
std::string SevenToNineHex() {
  std::string result = std::string("810100") + "00000000" "0000" "38" "017300";
  for (uint32_t s = 7; s <= 9; ++s) result += "D1" + LittleEndianHex(s, 4);
  return result + "FD1000C1000300000000000000";
}

// A server error of `severity` ending a statement, the batch going on (DONE with the more and error bits).
std::string ErrorDoneHex(uint8_t severity) {
  return ServerMessageHex(0xAA, 8134, severity, DivideByZeroMessage) + "FD0300C1000000000000000000";
}

// The bytes a reply of `hexLength` digits takes on the wire in packets of `payload` bytes.
size_t WireBytes(size_t hexLength, size_t payload) {
  const size_t bytes = hexLength / 2;
  return bytes + 8 * ((bytes + payload - 1) / payload);
}

// A batch's reply cut short anywhere from a run-time error after rows to its
// end is never told complete: the execution fails 08S01, or a later call
// does and every move to a next result after it fails 08S01 too (none
// answers SQL_NO_DATA). The error is told once it arrived whole, also where
// the DONE after it did not, and so is the row before it. Rows 1-5 of
// `SELECT id`, the divide-by-zero error, and the next statement's rows 7-9,
// cut every third byte; forward-only and static cursors, both commit modes.
TEST_F(Batches, CutReplyIsNeverToldComplete) {
  std::string rows = std::string("810100") + "00000000" "0000" "38" "0269006400";
  for (uint32_t id = 1; id <= 5; ++id) rows += "D1" + LittleEndianHex(id, 4);
  const std::string whole = rows + ErrorDoneHex(16) + SevenToNineHex();
  const std::string error = ServerMessageHex(0xAA, 8134, 16, DivideByZeroMessage);
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
    for (const SQLULEN cursor : {SQLULEN(SQL_CURSOR_FORWARD_ONLY), SQLULEN(SQL_CURSOR_STATIC)})
      for (size_t cut = rows.size(); cut < whole.size(); cut += 6) {
        SCOPED_TRACE(std::string(ModeName(mode)) + ", " + CursorTypeName(cursor) +
                     ", cut after byte " + std::to_string(cut / 2));
        RawServer server(Prelude(mode) + "reply " + whole.substr(0, cut) + "\nread\nreply " + EndDone + "\nclose\n");
        TOdbcSession session;
        ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
        ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0), SQL_SUCCESS);
        const SQLRETURN executed = session.Exec("SELECT id FROM t; SELECT s FROM u");
        if (executed == SQL_ERROR) {
          EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
          continue;
        }
        std::vector<std::string> calls;
        bool lost = false;
        for (int result = 0; result < 4; ++result) {
          SQLRETURN rc;
          while (SQL_SUCCEEDED(rc = SQLFetch(session.Stmt)) && calls.size() < 20) calls.push_back("fetch");
          calls.push_back(Outcome("fetch", rc, session.Stmt));
          lost = lost || calls.back().find("08S01") != std::string::npos;
          rc = SQLMoreResults(session.Stmt);
          calls.push_back(Outcome("more", rc, session.Stmt));
          lost = lost || calls.back().find("08S01") != std::string::npos;
          // Once the loss is told, every move tells it again.
          if (lost) {
            EXPECT_EQ(calls.back(), "more:ERROR 08S01");
          }
          ASSERT_NE(rc, SQL_NO_DATA) << testing::PrintToString(calls);
        }
        EXPECT_TRUE(lost) << testing::PrintToString(calls);
        // The error that arrived whole before the cut is told, the loss with it or after it.
        const bool errorTold = std::any_of(calls.begin(), calls.end(),
                                           [](const std::string& call) { return call.find("22012") != std::string::npos; });
        EXPECT_EQ(errorTold, cut >= rows.size() + error.size()) << testing::PrintToString(calls);
        // Cut inside the first statement's end: the rows come up to the last
        // one, which comes too where the error behind it arrived whole.
        if (cursor == SQL_CURSOR_FORWARD_ONLY && cut < rows.size() + ErrorDoneHex(16).size()) {
          EXPECT_EQ(std::count(calls.begin(), calls.end(), "fetch"), cut >= rows.size() + error.size() ? 5 : 4)
              << testing::PrintToString(calls);
        }
      }
}

// A batch whose first statement fails, its reply cut short or its connection
// closed anywhere after the error token: the execution tells the statement's
// error and then the loss (08S01), and the session is given up, whether the
// cut came before the DONE that ends the failed statement or in the drain of
// the rest (after a row of the next result too). A cut before the error
// arrived whole (its packet cut by the close, when the connection closes)
// tells the loss alone. The reply: the divide-by-zero error, then the next
// statement's rows 7-9, in packets of 16 bytes; every third byte,
// forward-only and static cursors, both commit modes.
TEST_F(Batches, CutAfterAFailedStatementFollowsItsError) {
  const size_t payload = 16;
  const std::string error = ServerMessageHex(0xAA, 8134, 16, DivideByZeroMessage);
  const std::string whole = ErrorDoneHex(16) + SevenToNineHex();
  for (const bool closes : {false, true})
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
      for (const SQLULEN cursor : {SQLULEN(SQL_CURSOR_FORWARD_ONLY), SQLULEN(SQL_CURSOR_STATIC)})
        for (size_t cut = 6; cut < whole.size(); cut += 6) {
          SCOPED_TRACE(std::string(closes ? "connection closed" : "reply cut short") + ", " + ModeName(mode) + ", " +
                       CursorTypeName(cursor) + ", after byte " + std::to_string(cut / 2));
          const size_t wire = WireBytes(cut, payload);
          const std::string sent = closes ? "close-after " + std::to_string(wire) + "\nreply " + whole
                                          : "reply " + whole.substr(0, cut);
          // In hexadecimal digits, what came in whole packets.
          const size_t arrived = closes ? wire / (payload + 8) * payload * 2 : cut;
          RawServer server(Prelude(mode) + "payload " + std::to_string(payload) + "\n" + sent + "\nread\nreply " +
                           EndDone + "\nclose\n");
          TOdbcSession session;
          ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
          ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
          ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0), SQL_SUCCESS);
          const std::string told = Outcome("exec", session.Exec("SELECT 1/0; SELECT s FROM u"), session.Stmt);
          EXPECT_EQ(told, arrived < error.size() ? "exec:ERROR 08S01" : "exec:ERROR 22012 08S01");
          if (arrived >= error.size()) {
            EXPECT_NE(FirstRecordText(session.Stmt).find(DivideByZeroMessage), std::string::npos);
          }
          EXPECT_TRUE(session.Dead());
          EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
          EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
        }
}

// A statement that fails at its first row after describing its columns
// (its COLMETADATA, the error, a DONE with the error bit: SQL Server's order
// for a run-time error of the first row) is its error alone: SQLMoreResults
// goes from the error to the next statement's rows, no empty result between.
// In a batch (DONE) and in a procedure (DONEINPROC, then the procedure's
// return status and DONEPROC), forward-only and static, both commit modes.
TEST_F(Batches, StatementFailedBeforeItsFirstRowOpensNoResult) {
  for (const bool procedure : {false, true})
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
      for (const SQLULEN cursor : {SQLULEN(SQL_CURSOR_FORWARD_ONLY), SQLULEN(SQL_CURSOR_STATIC)}) {
        SCOPED_TRACE(std::string(procedure ? "procedure, " : "batch, ") + ModeName(mode) + ", " +
                     CursorTypeName(cursor));
        RawServer server(FailedBeforeRowsScript(procedure, mode));
        TOdbcSession session;
        ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
        ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0), SQL_SUCCESS);
        const SQLRETURN executed = session.Exec(FailedBeforeRowsBatch);
        EXPECT_EQ(ReadBatch(TManagerApi(), session.Stmt, executed, 1, cursor), FailedBeforeRowsResults);
      }
}

// A batch of five statements, results of three columns and of one between
// counts, prepared and straight, read through a dynamic cursor (made static)
// and a static one that scroll each result back and forth (NEXT, PRIOR,
// RELATIVE): every move to the next result takes the next statement's, with
// its own columns (a prepared statement's description is its first result's),
// in both commit modes.
TEST_F(Batches, PreparedBatchScrolledResultByResult) {
  std::u16string text = Wide(
      "UPDATE t SET n = n WHERE n < 3; SELECT n, n * 2, n * 3 FROM t ORDER BY n; DELETE FROM t WHERE n = 5; "
      "SELECT n FROM t WHERE n < 3 ORDER BY n; INSERT INTO t VALUES (9)");
  for (const bool prepared : {true, false})
    for (const SQLULEN cursor : {SQL_CURSOR_DYNAMIC, SQL_CURSOR_STATIC})
      for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
        SCOPED_TRACE(std::string(prepared ? "prepared, " : "direct, ") + CursorTypeName(cursor) + ", " +
                     ModeName(mode));
        ASSERT_EQ(SQLSetConnectAttr(Session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
        Reset();
        TStatementHandle handle(Session.Dbc);
        SQLHSTMT stmt = handle.Stmt;
        ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(2), 0), SQL_SUCCESS);
        if (prepared) {
          ASSERT_EQ(SQLPrepareW(stmt, Sql(text), SQL_NTS), SQL_SUCCESS) << FirstRecordText(stmt);
        }
        SQLRETURN rc = prepared ? SQLExecute(stmt) : SQLExecDirectW(stmt, Sql(text), SQL_NTS);
        std::vector<std::string> results;
        while (SQL_SUCCEEDED(rc) && results.size() < 8) {
          SQLSMALLINT columns = 0;
          EXPECT_EQ(SQLNumResultCols(stmt, &columns), SQL_SUCCESS);
          SQLLEN count = 0;
          EXPECT_EQ(SQLRowCount(stmt, &count), SQL_SUCCESS);
          if (columns == 0) {
            results.push_back("count " + std::to_string(count));
          } else {
            SQLINTEGER first[2] = {};
            EXPECT_EQ(SQLBindCol(stmt, columns, SQL_C_SLONG, first, 0, nullptr), SQL_SUCCESS);
            std::string moves = "columns " + std::to_string(columns) + ":";
            for (const auto& [orientation, offset] : std::vector<std::pair<SQLSMALLINT, SQLLEN>>{
                     {SQL_FETCH_NEXT, 0}, {SQL_FETCH_NEXT, 0}, {SQL_FETCH_PRIOR, 0}, {SQL_FETCH_RELATIVE, 1},
                     {SQL_FETCH_RELATIVE, -1}}) {
              const SQLRETURN fetched = SQLFetchScroll(stmt, orientation, offset);
              moves +=
                  " " + (fetched == SQL_SUCCESS ? std::to_string(first[0]) : Outcome("fetch", fetched, stmt));
            }
            EXPECT_EQ(SQLFreeStmt(stmt, SQL_UNBIND), SQL_SUCCESS);
            results.push_back(moves);
          }
          rc = SQLMoreResults(stmt);
        }
        EXPECT_EQ(rc, SQL_NO_DATA) << Outcome("more", rc, stmt) << " " << FirstRecordText(stmt);
        EXPECT_EQ(results, (std::vector<std::string>{"count 2", "columns 3: 3 9 3 6 3", "count 1",
                                                     "columns 1: 1 fetch:NO_DATA 1 2 1", "count 1"}));
        ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Session.Dbc, SQL_COMMIT), SQL_SUCCESS);
        EXPECT_EQ(Session.Scalar("SELECT COUNT(*) FROM t"), 5);
      }
}

// Under a static cursor SQLRowCount tells each result's rows, the
// execution's first as every later one's: the cursor has read them.
TEST_F(Batches, StaticCursorCountsEveryResultsRows) {
  Reset();
  ASSERT_EQ(SQLSetStmtAttr(Session.Stmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_STATIC), 0), SQL_SUCCESS)
      << Session.Diagnostic();
  ASSERT_EQ(Session.Exec("SELECT n FROM t WHERE n <= 2; SELECT n FROM t; SELECT n FROM t WHERE n = 5"), SQL_SUCCESS)
      << Session.Diagnostic();
  std::vector<SQLLEN> counts;
  do {
    SQLLEN count = -2;
    EXPECT_EQ(SQLRowCount(Session.Stmt, &count), SQL_SUCCESS);
    counts.push_back(count);
  } while (SQLMoreResults(Session.Stmt) == SQL_SUCCESS && counts.size() < 5);
  EXPECT_EQ(counts, (std::vector<SQLLEN>{2, 5, 1}));
  ASSERT_TRUE(SQL_SUCCEEDED(SQLFreeStmt(Session.Stmt, SQL_CLOSE)));
}

// Once the driver gives the session up in the middle of a batch, no later
// result is opened and nothing more is read on it. A server error of
// severity 20 behind the first row: the fetch that reaches past the row tells
// it (08S01), and every SQLMoreResults after it answers SQL_NO_DATA; without a
// fetch the first SQLMoreResults tells it, and the later ones SQL_NO_DATA. A
// reply cut short (its message ends inside the error) or a connection closed
// there: every SQLMoreResults fails 08S01 with the first reason. The server
// sends its packets 7, 64, 512 and 4096 bytes long; both commit modes.
TEST_F(Batches, GivenUpSessionOpensNoLaterResult) {
  const std::string whole = OneRowHex() + ErrorDoneHex(20) + SevenToNineHex();
  // Up to the middle of the error token.
  const std::string cut = whole.substr(0, OneRowHex().size() + 12);
  const struct {
    const char* Name;
    std::string Reply;  // the reply (the whole of it, or where the connection closes)
    bool Closes;        // the connection closes after the reply's first bytes
    bool Fatal;         // the server's error (else a broken link)
  } replies[] = {
      {"severity 20", whole, false, true},
      {"reply cut short", cut, false, false},
      {"connection closed", cut, true, false},
  };
  for (const auto& reply : replies)
    for (const size_t payload : {7, 64, 512, 4096})
      for (const bool fetchFirst : {true, false})
        for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
          // A connection closed inside the first packet takes the execution with it.
          if (reply.Closes && payload >= cut.size() / 2) continue;
          SCOPED_TRACE(std::string(reply.Name) + ", packets of " + std::to_string(payload) + ", " +
                       (fetchFirst ? "a fetch first, " : "") + ModeName(mode));
          const std::string sent =
              reply.Closes ? "close-after " + std::to_string(WireBytes(reply.Reply.size(), payload)) + "\nreply " + whole
                           : "reply " + reply.Reply;
          RawServer server(Prelude(mode) + "payload " + std::to_string(payload) + "\n" + sent + "\nread\nreply " +
                           EndDone + "\nclose\n");
          TOdbcSession session;
          ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
          ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
          ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(3), 0), SQL_SUCCESS);
          SQLINTEGER ids[3] = {};
          ASSERT_EQ(SQLBindCol(session.Stmt, 1, SQL_C_SLONG, ids, 0, nullptr), SQL_SUCCESS);
          std::vector<std::string> got = {
              Outcome("exec", session.Exec("SELECT i, v, d FROM t; SELECT s FROM u"), session.Stmt)};
          std::vector<std::string> expected = {"exec:SUCCESS"};
          if (fetchFirst) {
            got.push_back(Outcome("fetch", SQLFetch(session.Stmt), session.Stmt));
            // The row with the error as its warning; a cut reply fails the fetch.
            expected.push_back(reply.Fatal ? "fetch:INFO 08S01" : "fetch:ERROR 08S01");
            if (reply.Fatal) {
              EXPECT_EQ(ids[0], 1);
            }
          }
          std::vector<std::string> texts;
          for (int i = 0; i < 3; ++i) {
            got.push_back(Outcome("more", SQLMoreResults(session.Stmt), session.Stmt));
            texts.push_back(FirstRecordText(session.Stmt));
            // The fatal error is told once (by the fetch, or by the first move), then nothing more comes.
            const bool told = fetchFirst || i > 0;
            expected.push_back(!reply.Fatal ? "more:ERROR 08S01" : told ? "more:NO_DATA" : "more:ERROR 08S01");
          }
          EXPECT_EQ(got, expected);
          if (reply.Fatal && !fetchFirst) {
            EXPECT_NE(texts[0].find(DivideByZeroMessage), std::string::npos) << texts[0];
          }
          // A cut reply: every move tells the loss naming its first reason.
          if (!reply.Fatal) {
            EXPECT_EQ(texts[2], texts[1]);
            for (const std::string& text : texts) {
              if (!reply.Closes) {
                EXPECT_NE(text.find("Unexpected end"), std::string::npos) << text;
              }
            }
          }
          EXPECT_TRUE(session.Dead());
          EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
          EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
        }
}

}  // namespace
}  // namespace tarnell::test
