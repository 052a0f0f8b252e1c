// Input an application or a server should never send, and what the driver
// makes of it: always a clear error or a sound result, never a hang, a crash
// or a success that is none. Through the Driver Manager, on the test server
// (its raw mode plays a broken server).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TdsTestServer.h"
#include "odbc/OdbcSession.h"
#include "odbc/RawServer.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

// The login; the test's own request comes next (the session set-up in front of it).
const std::string LoggedIn = "login\nread\n";

class HostileInput : public ServerSuite {
 protected:
  void SetUp() override { ASSERT_TRUE(SQL_SUCCEEDED(Session.Connect(Server->port()))) << Session.Diagnostic(); }

  // The whole value of column 1 of `sql` read in pieces of `bufferBytes`
  // into `cType`; fails the test when the pieces do not end in SQL_NO_DATA.
  std::u16string ReadInPieces(const std::string& sql, SQLSMALLINT cType, size_t bufferBytes) {
    EXPECT_TRUE(SQL_SUCCEEDED(Session.Exec(sql))) << Session.Diagnostic();
    EXPECT_EQ(SQLFetch(Session.Stmt), SQL_SUCCESS);
    const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
    std::u16string value;
    std::vector<uint8_t> buffer(bufferBytes);
    for (int piece = 0; piece < 200; ++piece) {
      SQLLEN length = 0;
      const SQLRETURN rc = SQLGetData(Session.Stmt, 1, cType, buffer.data(), SQLLEN(bufferBytes), &length);
      if (rc == SQL_NO_DATA) return value;
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << Session.Diagnostic();
      if (!SQL_SUCCEEDED(rc)) return value;
      for (size_t i = 0; i + unit <= bufferBytes; i += unit) {
        const char16_t c = unit == 2 ? char16_t(buffer[i] | (buffer[i + 1] << 8)) : char16_t(buffer[i]);
        if (c == 0) break;
        value += c;
      }
    }
    ADD_FAILURE() << sql << ": the pieces never end";
    return value;
  }

  TOdbcSession Session;
};

TEST_F(HostileInput, RowArraySizeBeyondAnyRowsetIsRefused) {
  const SQLULEN huge = SQLULEN(1) << 60;
  for (SQLINTEGER attribute : {SQLINTEGER(SQL_ATTR_ROW_ARRAY_SIZE), SQLINTEGER(SQL_ATTR_PARAMSET_SIZE),
                               SQLINTEGER(SQL_ROWSET_SIZE)}) {
    EXPECT_EQ(SQLSetStmtAttr(Session.Stmt, attribute, Int(SQLLEN(huge)), 0), SQL_ERROR) << attribute;
    EXPECT_EQ(Session.State(), "HY024") << attribute;
  }
  // A large size that is allowed costs only the rows that come.
  constexpr SQLULEN rows = 100000;
  std::vector<SQLINTEGER> values(rows);
  std::vector<SQLUSMALLINT> statuses(rows, 0xFFFF);
  SQLULEN fetched = 0;
  ASSERT_EQ(SQLSetStmtAttr(Session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(rows)), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttr(Session.Stmt, SQL_ATTR_ROW_STATUS_PTR, statuses.data(), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttr(Session.Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(Session.Stmt, 1, SQL_C_SLONG, values.data(), 0, nullptr), SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Session.Exec("SELECT 1 UNION ALL SELECT 2"))) << Session.Diagnostic();
  ASSERT_EQ(SQLFetch(Session.Stmt), SQL_SUCCESS) << Session.Diagnostic();
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(values[1], 2);
  EXPECT_EQ(statuses[1], SQL_ROW_SUCCESS);
  EXPECT_EQ(statuses[2], SQL_ROW_NOROW);
  EXPECT_EQ(statuses[rows - 1], SQL_ROW_NOROW);
}

TEST_F(HostileInput, MoreMarkersThanSQLServerTakesAreRefusedAtPrepare) {
  const auto markers = [](size_t count) {
    std::string text = "SELECT ?";
    for (size_t i = 1; i < count; ++i) text += ",?";
    return Wide(text);
  };
  std::u16string sql = markers(2100);
  ASSERT_EQ(SQLPrepareW(Session.Stmt, Sql(sql), SQL_NTS), SQL_SUCCESS) << Session.Diagnostic();
  SQLSMALLINT count = 0;
  EXPECT_EQ(SQLNumParams(Session.Stmt, &count), SQL_SUCCESS);
  EXPECT_EQ(count, 2100);
  for (size_t n : {size_t(2101), size_t(65537), size_t(1000000)}) {
    sql = markers(n);
    EXPECT_EQ(SQLPrepareW(Session.Stmt, Sql(sql), SQL_NTS), SQL_ERROR) << n;
    EXPECT_EQ(Session.State(), "42000") << n;
    EXPECT_NE(Session.Diagnostic().find("at most 2100"), std::string::npos) << Session.Diagnostic();
    EXPECT_EQ(SQLExecDirectW(Session.Stmt, Sql(sql), SQL_NTS), SQL_ERROR) << n;
  }
}

// Values that are text only when read as text come in pieces as text does,
// and the pieces end.
TEST_F(HostileInput, GetDataPiecesOfConvertedValuesEnd) {
  // A number's first piece holds its whole digits (with fewer the call is
  // 22003, numeric value out of range): its decimals may come in pieces.
  struct Case {
    const char* sql;
    const char16_t* text;
    size_t pieceChars;
  } cases[] = {
      {"SELECT CAST(-12345.678901 AS decimal(18,6))", u"-12345.678901", 6},
      {"SELECT CAST(-12345.678901 AS decimal(18,6))", u"-12345.678901", 7},
      {"SELECT CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier)",
       u"6F9619FF-8B86-D011-B42D-00C04FC964FF", 3},
  };
  for (const Case& c : cases) {
    const std::u16string whole = ReadInPieces(c.sql, SQL_C_WCHAR, 256);
    EXPECT_NE(whole.find(c.text), std::u16string::npos) << c.sql;
    EXPECT_EQ(ReadInPieces(c.sql, SQL_C_CHAR, c.pieceChars + 1), whole) << c.sql;
    EXPECT_EQ(ReadInPieces(c.sql, SQL_C_WCHAR, 2 * (c.pieceChars + 1)), whole) << c.sql;
  }
}

TEST_F(HostileInput, ColumnBoundPastTheResultFailsTheFetch) {
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  ASSERT_TRUE(SQL_SUCCEEDED(Session.Exec("SELECT 1, 2"))) << Session.Diagnostic();
  const SQLRETURN bound = SQLBindCol(Session.Stmt, 1000, SQL_C_SLONG, &value, 0, &indicator);
  if (bound == SQL_ERROR) {
    EXPECT_EQ(Session.State(), "07009");
    return;
  }
  EXPECT_EQ(SQLFetch(Session.Stmt), SQL_ERROR);
  EXPECT_EQ(Session.State(), "07009");
}

// Numbers past what a descriptor counts (SQLSMALLINT) name no column or
// parameter: the binding is refused as any number past the columns is.
TEST_F(HostileInput, NumbersPastADescriptorsCountAreRefused) {
  SQLINTEGER value = 0;
  SQLLEN indicator = 0;
  for (SQLUSMALLINT number : {SQLUSMALLINT(32768), SQLUSMALLINT(40000), SQLUSMALLINT(65535)}) {
    EXPECT_EQ(SQLBindCol(Session.Stmt, number, SQL_C_SLONG, &value, 0, &indicator), SQL_ERROR) << number;
    EXPECT_EQ(Session.State(), "07009") << number;
    EXPECT_EQ(SQLBindParameter(Session.Stmt, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0,
                               &indicator),
              SQL_ERROR)
        << number;
    EXPECT_EQ(Session.State(), "07009") << number;
  }
  // The statement's bindings are as they were: nothing was bound.
  ASSERT_TRUE(SQL_SUCCEEDED(Session.Exec("SELECT 7"))) << Session.Diagnostic();
  ASSERT_EQ(SQLBindCol(Session.Stmt, 1, SQL_C_SLONG, &value, 0, &indicator), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(Session.Stmt), SQL_SUCCESS) << Session.Diagnostic();
  EXPECT_EQ(value, 7);
}

TEST_F(HostileInput, MeaninglessInputLengthIsRefused) {
  char text[8] = "abc";
  std::u16string sql = Wide("SELECT ?");
  ASSERT_EQ(SQLPrepareW(Session.Stmt, Sql(sql), SQL_NTS), SQL_SUCCESS);
  for (SQLLEN length : {SQLLEN(-5), SQLLEN(-6), SQLLEN(-99)}) {
    SQLLEN indicator = length;
    ASSERT_EQ(SQLBindParameter(Session.Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 8, 0, text, sizeof text,
                               &indicator),
              SQL_SUCCESS);
    EXPECT_EQ(SQLExecute(Session.Stmt), SQL_ERROR) << length;
    EXPECT_EQ(Session.State(), "HY090") << length;
    SQLFreeStmt(Session.Stmt, SQL_CLOSE);
  }
}

TEST_F(HostileInput, NumResultColsWithoutAPointer) {
  ASSERT_TRUE(SQL_SUCCEEDED(Session.Exec("SELECT 1, 2")));
  EXPECT_EQ(SQLNumResultCols(Session.Stmt, nullptr), SQL_SUCCESS);
}

TEST_F(HostileInput, AttributeThatIsNoneIsAnInvalidIdentifier) {
  SQLULEN value = 0;
  EXPECT_EQ(SQLSetStmtAttr(Session.Stmt, 4242, Int(1), 0), SQL_ERROR);
  EXPECT_EQ(Session.State(), "HY092");
  EXPECT_EQ(SQLGetStmtAttr(Session.Stmt, 4242, &value, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(Session.State(), "HY092");
  // An ODBC attribute this driver does not serve stays "not implemented".
  EXPECT_EQ(SQLSetStmtAttr(Session.Stmt, SQL_ATTR_KEYSET_SIZE, Int(10), 0), SQL_ERROR);
  EXPECT_EQ(Session.State(), "HYC00");
  // The same on the connection.
  const auto connectionState = [&] { return ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_DBC, Session.Dbc)[0].State; };
  EXPECT_EQ(SQLSetConnectAttr(Session.Dbc, 4242, Int(1), 0), SQL_ERROR);
  EXPECT_EQ(connectionState(), "HY092");
  EXPECT_EQ(SQLGetConnectAttr(Session.Dbc, 4242, &value, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(connectionState(), "HY092");
  EXPECT_EQ(SQLSetConnectAttr(Session.Dbc, SQL_ATTR_DISCONNECT_BEHAVIOR, Int(SQL_DB_DISCONNECT), 0), SQL_ERROR);
  EXPECT_EQ(connectionState(), "HYC00");
}

// Raw servers of its own per test; the suite's server is only for the driver's registration.
class HostileServer : public ServerSuite {};

// A server that sends a packet header promising more than ever comes, then
// neither answers the attention nor closes: the time-out still ends the call,
// as a time-out (HYT00), and the connection is given up.
TEST_F(HostileServer, PacketCutShortEndsAtTheTimeOut) {
  RawServer server(LoggedIn + "send 0401006400000100FD00000000\n");
  TOdbcSession session;
  ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
  ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_QUERY_TIMEOUT, Int(1), 0), SQL_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
  const auto took = std::chrono::steady_clock::now() - start;
  // Bounded, not timed: one second of time-out and the attention's grace
  // (5 s), with room for a loaded machine; a read without a deadline took
  // twice the receive time-out or forever.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_NE(session.Diagnostic().find("Timeout expired"), std::string::npos) << session.Diagnostic();
  EXPECT_EQ(session.State(), "HYT00") << session.Diagnostic();
  EXPECT_EQ(session.Exec("SELECT 2"), SQL_ERROR);
  EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
  EXPECT_EQ(session.Disconnect(), SQL_SUCCESS);
}

// An empty message (a header of length 8 ending the message) is no response:
// the statement fails rather than pass for one that returned nothing.
TEST_F(HostileServer, EmptyResponseIsNoSuccess) {
  RawServer server(LoggedIn + "send 0401000800000100\nreply FD1000C1000100000000000000\n");
  TOdbcSession session;
  ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
  EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
  EXPECT_NE(session.Diagnostic().find("final DONE"), std::string::npos) << session.Diagnostic();
  EXPECT_EQ(session.Disconnect(), SQL_SUCCESS);
}

// A server error of severity 20 or more ends the session: the server closes
// the connection after it. A server that sends one and keeps the connection
// open (an ERROR of severity 20, an INFO token given 32) is taken at its
// word: the statement fails with 08S01 and the server's text, the connection
// reads as dead, and the next statement fails 08S01 at once naming that
// error, with nothing sent (the server would answer it with a DONE), in both
// commit modes.
TEST_F(HostileServer, FatalServerErrorEndsTheSession) {
  const struct {
    uint8_t Token;
    uint8_t Severity;
  } cases[] = {{0xAA, 20}, {0xAB, 32}};
  const std::string errorDone = "FD0200C1000000000000000000";
  for (const auto& c : cases)
    for (const bool manual : {false, true}) {
      SCOPED_TRACE(std::to_string(c.Severity) + (manual ? ", manual commit" : ", autocommit"));
      // Its own bound: the server closes after the answer a driver that went on would get,
      // so such a driver's later requests fail instead of waiting for ever.
      RawServer server(LoggedIn + "reply " + ServerMessageHex(c.Token, 50000, c.Severity, "fatal error") + errorDone +
                       "\nread\nreply FD0000C1000000000000000000\nclose\n");
      TOdbcSession session;
      ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
      if (manual) SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0);
      // In manual-commit mode the error answers the begin of the transaction in front.
      EXPECT_EQ(session.Exec("SELECT 1"), SQL_ERROR);
      EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
      EXPECT_NE(session.Diagnostic().find("fatal error"), std::string::npos) << session.Diagnostic();
      EXPECT_TRUE(session.Dead());
      EXPECT_EQ(session.Exec("SELECT 2"), SQL_ERROR);
      EXPECT_EQ(session.Diagnostic(),
                "08S01 [Norvane][ODBC][Microsoft SQL Server]Error on data writing to the connection: Invalid socket (the "
                "connection was closed after the server's error of severity " +
                    std::to_string(c.Severity) + ": fatal error)");
      EXPECT_EQ(session.Disconnect(), SQL_SUCCESS);
    }
}

// A value the driver cannot decode (the server should never send it) fails
// its row, and the rows after it still come: the row's other cells are read
// past, so the response stays in step. Three rows (id int, v) whose first v is
// refused; bound, one row a fetch and the three in one rowset; in both commit
// modes; the next statement then runs.
TEST_F(HostileServer, ValueTheDriverRefusesFailsItsRowAndTheRowsAfterItCome) {
  const struct {
    const char* Name;
    const char* Column;  // the column description of v (after its user type and flags)
    const char* Bad;     // v's cell in the first row
    const char* Good;    // v's cell in the other rows
  } cases[] = {
      {"date of 0xFFFFFF days", "28", "03FFFFFF", "0346460B"},
      {"datetime ticks 0xFFFFFFFF", "6F08", "0800000000FFFFFFFF", "08EBB0000000000000"},
      {"datetimeoffset offset 0x7FFF", "2B07", "0A000000000046460BFF7F", "0A000000000046460B0000"},
      {"sql_variant property size past its total", "62491F0000", "040000003805FFFF", "06000000380007000000"},
  };
  const auto row = [](const std::string& id, const std::string& cell) { return "D1" + id + "000000" + cell; };
  const std::string setUpDone = "FD0000C1000000000000000000", beginDone = "FD" "0000" "0000" "0000000000000000";
  for (const auto& c : cases) {
    // COLMETADATA of id int and v; the three rows; DONE with a count of 3.
    const std::string rows = std::string("810200") + "00000000" "0000" "38" "0269006400" + "00000000" "0100" +
                             c.Column + "017600" + row("01", c.Bad) + row("02", c.Good) + row("03", c.Good) +
                             "FD1000C1000300000000000000";
    // The next statement's one row (n int = 4).
    const std::string next = "810100" "00000000" "0000" "38" "016E00" "D104000000" "FD1000C1000100000000000000";
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
      for (const SQLULEN rowset : {SQLULEN(1), SQLULEN(3)}) {
        SCOPED_TRACE(std::string(c.Name) + (mode == SQL_AUTOCOMMIT_ON ? ", autocommit" : ", manual commit") +
                     ", rowset of " + std::to_string(rowset));
        // In manual-commit mode the session's set-up and the transaction's begin come first, each on its own.
        const std::string first = mode == SQL_AUTOCOMMIT_OFF ? "reply " + setUpDone + "\nread\nreply " + beginDone + "\nread\n" : "";
        RawServer server(LoggedIn + first + "reply " + rows + "\nread\nreply " + next + "\n");
        TOdbcSession session;
        ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
        ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
        SQLINTEGER ids[3] = {};
        char texts[3][64] = {};
        SQLLEN idLengths[3] = {}, textLengths[3] = {};
        SQLUSMALLINT statuses[3] = {};
        SQLULEN fetched = 0;
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(rowset)), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(session.Stmt, 1, SQL_C_SLONG, ids, 0, idLengths), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(session.Stmt, 2, SQL_C_CHAR, texts, sizeof texts[0], textLengths), SQL_SUCCESS);
        ASSERT_EQ(session.Exec("SELECT id, v FROM broken"), SQL_SUCCESS) << session.Diagnostic();
        std::vector<SQLINTEGER> came;
        // A rowset of the refused row alone fails (every row of it failed),
        // its status and the rows fetched telling it as a larger rowset's.
        EXPECT_EQ(SQLFetch(session.Stmt), rowset == 1 ? SQL_ERROR : SQL_SUCCESS_WITH_INFO);
        EXPECT_EQ(session.State(), "HY000") << session.Diagnostic();
        EXPECT_EQ(fetched, rowset);
        EXPECT_EQ(statuses[0], SQL_ROW_ERROR);
        // The current row is the refused one: no column of it to read.
        SQLINTEGER id = 0;
        EXPECT_EQ(SQLGetData(session.Stmt, 1, SQL_C_SLONG, &id, 0, nullptr), SQL_ERROR);
        EXPECT_EQ(session.State(), "24000") << session.Diagnostic();
        for (SQLULEN i = 1; i < fetched; ++i) {
          EXPECT_EQ(statuses[i], SQL_ROW_SUCCESS);
          came.push_back(ids[i]);
        }
        SQLRETURN rc;
        while ((rc = SQLFetch(session.Stmt)) == SQL_SUCCESS && came.size() < 5) came.push_back(ids[0]);
        EXPECT_EQ(rc, SQL_NO_DATA) << session.Diagnostic();
        EXPECT_EQ(came, (std::vector<SQLINTEGER>{2, 3}));
        EXPECT_EQ(SQLMoreResults(session.Stmt), SQL_NO_DATA) << session.Diagnostic();
        ASSERT_EQ(SQLFreeStmt(session.Stmt, SQL_UNBIND), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
        ASSERT_EQ(session.Exec("SELECT n FROM next"), SQL_SUCCESS) << session.Diagnostic();
        ASSERT_EQ(SQLFetch(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
        SQLINTEGER n = 0;
        EXPECT_EQ(SQLGetData(session.Stmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(n, 4);
        EXPECT_EQ(SQLFreeStmt(session.Stmt, SQL_CLOSE), SQL_SUCCESS);
      }
    }
  }
}

// A raw server's answer to a SELECT of id and q = 10/(id-6) over ids 1..10, as
// a real server sends it: rows 1-5, then ERROR 8134 "Divide by zero error
// encountered." of `severity` and DONE with the error bit; with `later` (the
// tokens of the batch's later results) the DONE has the more-results bit too
// and `later` follows. Then the next statement's one row (n int = 4), and the
// server closes (a driver that went on after a fatal error fails instead of
// waiting for ever). In manual-commit mode the session's set-up and the
// transaction's begin come first, each on its own.
const char* const DivideByZeroText = "Divide by zero error encountered.";
std::string DivideByZeroScript(uint8_t severity, SQLULEN mode, const std::string& later = "") {
  std::string rows = std::string("810200") + "00000000" "0000" "38" "0269006400" + "00000000" "0000" "38" "017100";
  for (int32_t id = 1; id <= 5; ++id)
    rows += "D1" + LittleEndianHex(uint32_t(id), 4) + LittleEndianHex(uint32_t(10 / (id - 6)), 4);
  const std::string errorDone = later.empty() ? "FD0200C1000000000000000000" : "FD0300C1000000000000000000";
  const std::string next = "810100" "00000000" "0000" "38" "016E00" "D104000000" "FD1000C1000100000000000000";
  const std::string setUpDone = "FD0000C1000000000000000000", beginDone = "FD" "0000" "0000" "0000000000000000";
  const std::string first =
      mode == SQL_AUTOCOMMIT_OFF ? "reply " + setUpDone + "\nread\nreply " + beginDone + "\nread\n" : "";
  return LoggedIn + first + "reply " + rows + ServerMessageHex(0xAA, 8134, severity, DivideByZeroText) + errorDone +
         later + "\nread\nreply " + next + "\nclose\n";
}

// The batch's second statement after the one that failed: a result of s int
// with rows 7, 8 and 9, the last of the response.
std::string SecondResultHex() {
  std::string result = std::string("810100") + "00000000" "0000" "38" "017300";
  for (uint32_t s = 7; s <= 9; ++s) result += "D1" + LittleEndianHex(s, 4);
  return result + "FD1000C1000300000000000000";
}

// The server's divide-by-zero record: its state by `severity`, its number and text.
void ExpectDivideByZero(const TDiagRecord& record, uint8_t severity) {
  EXPECT_EQ(record.State, severity == 16 ? "22012" : "08S01");
  EXPECT_EQ(record.Native, 8134);
  EXPECT_NE(record.Message.find(DivideByZeroText), std::string::npos) << record.Message;
}

// A SELECT that a run-time error stops after some rows gives every row sent
// before the error: the fetch that meets it returns the rows read before it
// as a fetch of its own (rows fetched and statuses true); where they fill
// fewer rows than the rowset it returns SQL_SUCCESS_WITH_INFO with the
// server's record (no row number: no row failed), a full rowset or a row a
// fetch SQL_SUCCESS. The next fetch fails with the server's state and text,
// then SQL_NO_DATA, and the connection's next statement runs. Severity 20
// gives the rows the same way (the warning with the server's record, 08S01);
// its next fetch fails 08S01 and the session is given up. One row a call,
// rowsets of 3 (the error inside a partial one), 5 (after a full one) and
// 100, and SQLGetData; in both commit modes.
TEST_F(HostileServer, RowsBeforeAServerErrorComeAndTheNextFetchFails) {
  constexpr SQLULEN getData = 0;  // unbound, read by SQLGetData
  for (const uint8_t severity : {uint8_t(16), uint8_t(20)})
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
      for (const SQLULEN rowset : {SQLULEN(1), SQLULEN(3), SQLULEN(5), SQLULEN(100), getData}) {
        SCOPED_TRACE("severity " + std::to_string(severity) +
                     (mode == SQL_AUTOCOMMIT_ON ? ", autocommit" : ", manual commit") +
                     (rowset == getData ? std::string(", SQLGetData") : ", rowset of " + std::to_string(rowset)));
        RawServer server(DivideByZeroScript(severity, mode));
        TOdbcSession session;
        ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
        ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
        const SQLULEN size = rowset == getData ? 1 : rowset;
        std::vector<SQLINTEGER> ids(size), qs(size);
        std::vector<SQLLEN> idLengths(size), qLengths(size);
        std::vector<SQLUSMALLINT> statuses(size, 0xFFFF);
        SQLULEN fetched = 0;
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(size)), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_STATUS_PTR, statuses.data(), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        if (rowset != getData) {
          ASSERT_EQ(SQLBindCol(session.Stmt, 1, SQL_C_SLONG, ids.data(), 0, idLengths.data()), SQL_SUCCESS);
          ASSERT_EQ(SQLBindCol(session.Stmt, 2, SQL_C_SLONG, qs.data(), 0, qLengths.data()), SQL_SUCCESS);
        }
        ASSERT_EQ(session.Exec("SELECT id, 10/(id-6) AS q FROM t"), SQL_SUCCESS) << session.Diagnostic();
        // Each fetch's return and rows as "id:q", up to the one that fails.
        std::vector<SQLRETURN> returns;
        std::vector<std::vector<std::string>> fetches;
        SQLRETURN rc;
        while (((rc = SQLFetch(session.Stmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && fetches.size() < 10) {
          returns.push_back(rc);
          if (rc == SQL_SUCCESS_WITH_INFO) {
            const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, session.Stmt);
            ASSERT_EQ(records.size(), 1u) << session.Diagnostic();
            ExpectDivideByZero(records[0], severity);
            SQLLEN rowNumber = 0;
            EXPECT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, session.Stmt, 1, SQL_DIAG_ROW_NUMBER, &rowNumber, 0, nullptr),
                      SQL_SUCCESS);
            EXPECT_EQ(rowNumber, SQL_NO_ROW_NUMBER);
          }
          std::vector<std::string>& got = fetches.emplace_back();
          for (SQLULEN i = 0; i < fetched; ++i) {
            EXPECT_EQ(statuses[i], SQL_ROW_SUCCESS) << i;
            if (rowset == getData) {
              EXPECT_EQ(SQLGetData(session.Stmt, 1, SQL_C_SLONG, &ids[0], 0, nullptr), SQL_SUCCESS);
              EXPECT_EQ(SQLGetData(session.Stmt, 2, SQL_C_SLONG, &qs[0], 0, nullptr), SQL_SUCCESS)
                  << session.Diagnostic();
            }
            got.push_back(std::to_string(ids[i]) + ":" + std::to_string(qs[i]));
          }
          for (SQLULEN i = fetched; i < size; ++i) EXPECT_EQ(statuses[i], SQL_ROW_NOROW) << i;
        }
        std::vector<SQLRETURN> expectedReturns;
        std::vector<std::vector<std::string>> expected;
        const std::vector<std::string> all = {"1:-2", "2:-2", "3:-3", "4:-5", "5:-10"};
        for (size_t at = 0; at < all.size(); at += size) {
          expected.emplace_back(all.begin() + at, all.begin() + std::min(all.size(), at + size));
          expectedReturns.push_back(expected.back().size() < size ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
        }
        EXPECT_EQ(fetches, expected);
        EXPECT_EQ(returns, expectedReturns);
        // The next fetch fails with the server's error.
        ASSERT_EQ(rc, SQL_ERROR);
        const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, session.Stmt);
        ASSERT_FALSE(records.empty());
        ExpectDivideByZero(records[0], severity);
        if (severity == 16) {
          EXPECT_EQ(SQLFetch(session.Stmt), SQL_NO_DATA) << session.Diagnostic();
          EXPECT_EQ(SQLMoreResults(session.Stmt), SQL_NO_DATA) << session.Diagnostic();
          ASSERT_EQ(SQLFreeStmt(session.Stmt, SQL_UNBIND), SQL_SUCCESS);
          ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
          EXPECT_EQ(session.Scalar("SELECT n FROM next"), 4);
        } else {
          // The session is given up: the next statement fails at once, naming the error.
          EXPECT_TRUE(session.Dead());
          EXPECT_EQ(session.Exec("SELECT n FROM next"), SQL_ERROR);
          EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
          EXPECT_NE(session.Diagnostic().find(DivideByZeroText), std::string::npos) << session.Diagnostic();
        }
      }
}

// A batch's statement that a run-time error stops after some rows ends its
// own result only: the server goes on with the batch, and the results after
// it come. The rows before the error, the fetch that fails with it, then
// SQL_NO_DATA; SQLMoreResults moves to the second statement's result (its
// three rows, then SQL_NO_DATA); the next SQLMoreResults finds no more and
// the connection's next statement runs. One row a fetch and rowsets of 3, in
// both commit modes. Severity 20 gives the session up: no later result comes.
TEST_F(HostileServer, BatchResultsAfterRowsBeforeAServerErrorCome) {
  for (const uint8_t severity : {uint8_t(16), uint8_t(20)})
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
      for (const SQLULEN rowset : {SQLULEN(1), SQLULEN(3)}) {
        SCOPED_TRACE("severity " + std::to_string(severity) +
                     (mode == SQL_AUTOCOMMIT_ON ? ", autocommit" : ", manual commit") + ", rowset of " +
                     std::to_string(rowset));
        RawServer server(DivideByZeroScript(severity, mode, SecondResultHex()));
        TOdbcSession session;
        ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
        ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
        SQLINTEGER values[3] = {};
        SQLULEN fetched = 0;
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(rowset)), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(session.Stmt, 1, SQL_C_SLONG, values, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(session.Exec("SELECT id, 10/(id-6) AS q FROM t; SELECT s FROM u"), SQL_SUCCESS)
            << session.Diagnostic();
        // The first column of every row of the current result, and the return that ended it.
        const auto readResult = [&](SQLRETURN& end) {
          std::vector<SQLINTEGER> got;
          while (SQL_SUCCEEDED(end = SQLFetch(session.Stmt)) && got.size() < 20)
            got.insert(got.end(), values, values + fetched);
          return got;
        };
        SQLRETURN end;
        EXPECT_EQ(readResult(end), (std::vector<SQLINTEGER>{1, 2, 3, 4, 5}));
        ASSERT_EQ(end, SQL_ERROR);
        const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, session.Stmt);
        ASSERT_FALSE(records.empty());
        ExpectDivideByZero(records[0], severity);
        if (severity == 20) {
          // The session is given up: no later result comes, and the next
          // statement fails at once, naming the error.
          EXPECT_EQ(SQLMoreResults(session.Stmt), SQL_NO_DATA) << session.Diagnostic();
          EXPECT_TRUE(session.Dead());
          EXPECT_EQ(session.Exec("SELECT n FROM next"), SQL_ERROR);
          EXPECT_EQ(session.State(), "08S01") << session.Diagnostic();
          EXPECT_NE(session.Diagnostic().find(DivideByZeroText), std::string::npos) << session.Diagnostic();
          continue;
        }
        EXPECT_EQ(SQLFetch(session.Stmt), SQL_NO_DATA) << session.Diagnostic();
        ASSERT_EQ(SQLMoreResults(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
        EXPECT_EQ(readResult(end), (std::vector<SQLINTEGER>{7, 8, 9}));
        EXPECT_EQ(end, SQL_NO_DATA) << session.Diagnostic();
        EXPECT_EQ(SQLMoreResults(session.Stmt), SQL_NO_DATA) << session.Diagnostic();
        ASSERT_EQ(SQLFreeStmt(session.Stmt, SQL_UNBIND), SQL_SUCCESS);
        ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
        EXPECT_EQ(session.Scalar("SELECT n FROM next"), 4);
      }
}

// Moving to the next result after the rows that came before a server error
// reports the error, as it does one still unread; the next move goes on to
// the batch's result after the failed statement (where there is one: the
// results end otherwise), and the connection's next statement runs.
TEST_F(HostileServer, MoreResultsAfterRowsBeforeAServerErrorReportsIt) {
  for (const bool later : {false, true})
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
      SCOPED_TRACE(std::string(mode == SQL_AUTOCOMMIT_ON ? "autocommit" : "manual commit") +
                   (later ? ", a result after it" : ", no result after it"));
      RawServer server(DivideByZeroScript(16, mode, later ? SecondResultHex() : ""));
      TOdbcSession session;
      ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
      ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
      SQLINTEGER ids[5] = {};
      SQLULEN fetched = 0;
      ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(5), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
      ASSERT_EQ(SQLBindCol(session.Stmt, 1, SQL_C_SLONG, ids, 0, nullptr), SQL_SUCCESS);
      ASSERT_EQ(session.Exec("SELECT id, 10/(id-6) AS q FROM t"), SQL_SUCCESS) << session.Diagnostic();
      ASSERT_EQ(SQLFetch(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
      EXPECT_EQ(fetched, 5u);
      EXPECT_EQ(ids[4], 5);
      EXPECT_EQ(SQLMoreResults(session.Stmt), SQL_ERROR);
      EXPECT_EQ(session.State(), "22012") << session.Diagnostic();
      if (later) {
        ASSERT_EQ(SQLMoreResults(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
        ASSERT_EQ(SQLFetch(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
        EXPECT_EQ(fetched, 3u);
        EXPECT_EQ(std::vector<SQLINTEGER>(ids, ids + 3), (std::vector<SQLINTEGER>{7, 8, 9}));
        EXPECT_EQ(SQLFetch(session.Stmt), SQL_NO_DATA) << session.Diagnostic();
      }
      EXPECT_EQ(SQLMoreResults(session.Stmt), SQL_NO_DATA) << session.Diagnostic();
      ASSERT_EQ(SQLFreeStmt(session.Stmt, SQL_UNBIND), SQL_SUCCESS);
      ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
      EXPECT_EQ(session.Scalar("SELECT n FROM next"), 4);
    }
}

// A scrollable cursor reads its whole result at execution: a value the driver
// cannot decode in the last row of the result (a date of 0xFFFFFF days in
// the third of three rows) fails the execution HY000, whichever rowset the
// rows come in, never leaving the rowset short of that row without a word.
// A server error read behind that row (ERROR and DONE with the error bit)
// comes with it, its own record after the refusal's. Static and keyset
// cursors, rowsets of 1 and 3, both commit modes; the next statement then runs.
// With a sql_variant column before the date, the refused row's variant is
// released with it (the leak checker sees every run).
TEST_F(HostileServer, ValueTheDriverRefusesInACachedResultFailsTheExecution) {
  const std::string setUpDone = "FD0000C1000000000000000000", beginDone = "FD" "0000" "0000" "0000000000000000";
  const std::string next = "810100" "00000000" "0000" "38" "016E00" "D104000000" "FD1000C1000100000000000000";
  for (const bool serverError : {false, true})
  for (const bool variant : {false, true}) {
    // v sql_variant holding the int 7, before d.
    const std::string variantColumn = variant ? "00000000" "0100" "62491F0000" "017600" : "";
    const std::string variantCell = variant ? "06000000380007000000" : "";
    const auto row = [&](const std::string& id, const std::string& date) {
      return "D1" + id + "000000" + variantCell + date;
    };
    // COLMETADATA of id int (v) and d date; rows 1 and 2 hold 2024-01-01, row 3 the date refused.
    const std::string columns = std::string(variant ? "810300" : "810200") + "00000000" "0000" "38" "0269006400" +
                                variantColumn + "00000000" "0100" "28" + "016400";
    const std::string rows = columns + row("01", "0346460B") + row("02", "0346460B") + row("03", "03FFFFFF") +
                             (serverError ? ServerMessageHex(0xAA, 8134, 16, DivideByZeroText) +
                                                "FD0200C1000000000000000000"
                                          : "FD1000C1000300000000000000");
    for (const SQLULEN cursor : {SQLULEN(SQL_CURSOR_STATIC), SQLULEN(SQL_CURSOR_KEYSET_DRIVEN)})
      for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
        for (const SQLULEN rowset : {SQLULEN(1), SQLULEN(3)}) {
          SCOPED_TRACE(std::string(cursor == SQL_CURSOR_STATIC ? "static" : "keyset") +
                       (mode == SQL_AUTOCOMMIT_ON ? ", autocommit" : ", manual commit") + ", rowset of " +
                       std::to_string(rowset) + (serverError ? ", a server error behind the row" : "") +
                       (variant ? ", a variant before the date" : ""));
          std::string first =
              mode == SQL_AUTOCOMMIT_OFF ? "reply " + setUpDone + "\nread\nreply " + beginDone + "\nread\n" : "";
          // A keyset-driven cursor asks for the result's description first: without a key in it, the
          // statement runs as a static cursor's (01S02).
          if (cursor == SQL_CURSOR_KEYSET_DRIVEN) first += "reply " + columns + "FD1000C1000000000000000000\nread\n";
          RawServer server(LoggedIn + first + "reply " + rows + "\nread\nreply " + next + "\n");
          TOdbcSession session;
          ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
          ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
          ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttr(session.Stmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0)));
          ASSERT_EQ(SQLSetStmtAttr(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(SQLLEN(rowset)), 0), SQL_SUCCESS);
          SQLINTEGER ids[3] = {};
          ASSERT_EQ(SQLBindCol(session.Stmt, 1, SQL_C_SLONG, ids, 0, nullptr), SQL_SUCCESS);
          ASSERT_EQ(session.Exec("SELECT id, d FROM broken"), SQL_ERROR) << session.Diagnostic();
          const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, session.Stmt);
          const bool keyset = cursor == SQL_CURSOR_KEYSET_DRIVEN;
          ASSERT_FALSE(records.empty());
          EXPECT_EQ(records[0].State, "HY000") << records[0].Message;
          // The driver's own words, naming the column and the value.
          EXPECT_EQ(records[0].Message,
                    "[Norvane][ODBC]The value of column 'd' cannot be read: a date of day 16777215 counted from "
                    "0001-01-01, outside the calendar (0001-01-01 to 9999-12-31)");
          // After the refusal: the server's error, and the keyset cursor's change to static (01S02).
          std::vector<std::string> others;
          for (size_t i = 1; i < records.size(); ++i) {
            others.push_back(records[i].State);
            if (records[i].State != "01S02") ExpectDivideByZero(records[i], 16);
          }
          std::sort(others.begin(), others.end());
          std::vector<std::string> expected;
          if (keyset) expected.push_back("01S02");
          if (serverError) expected.push_back("22012");
          EXPECT_EQ(others, expected);
          // The next statement on a statement handle of its own, forward-only.
          ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, session.Stmt), SQL_SUCCESS);
          ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, session.Dbc, &session.Stmt), SQL_SUCCESS);
          EXPECT_EQ(session.Scalar("SELECT n FROM next"), 4);
        }
  }
}

}  // namespace
}  // namespace tarnell::test
