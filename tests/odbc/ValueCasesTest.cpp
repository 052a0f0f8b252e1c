// Values at the limits of their types written as parameters every way an
// application gives them (at once, at execution in one piece, at execution in
// pieces; 8-bit and UTF-16 text, native structures) and read back, each
// compared with what the server holds; output parameters declared with the
// precision and scale the application bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "odbc/OdbcSession.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/RawServer.h"
#include "odbc/StatementFixture.h"

namespace tarnell::test {
namespace {

class ValueCases : public StatementFixture {
 protected:
  void TearDown() override {
    Exec("DROP TABLE v");
    Exec("DROP PROCEDURE IF EXISTS out_value");
    StatementFixture::TearDown();
  }
  // What the server holds in v's one row, by `check` (a server expression of c), as text.
  std::string Held(const std::string& check) { return FirstText("SELECT " + check + " FROM v"); }
  std::string RowCount() { return FirstText("SELECT COUNT(*) FROM v"); }

  // Executes the prepared INSERT, its one parameter at execution, giving
  // `bytes` in pieces of `piece` bytes (all at once for 0). The answer of the
  // first call that did not succeed, or of the execution's end.
  SQLRETURN PutInPieces(const std::string& bytes, size_t piece) {
    SQLRETURN rc = SQLExecute(FStmt);
    if (rc != SQL_NEED_DATA) return rc;
    SQLPOINTER token = nullptr;
    rc = SQLParamData(FStmt, &token);
    if (rc != SQL_NEED_DATA) return rc;
    const size_t step = piece == 0 ? std::max<size_t>(bytes.size(), 1) : piece;
    for (size_t at = 0; at < bytes.size() || at == 0; at += step) {
      const size_t n = std::min(step, bytes.size() - at);
      rc = SQLPutData(FStmt, const_cast<char*>(bytes.data() + at), SQLLEN(n));
      if (rc != SQL_SUCCESS) return rc;
      if (bytes.empty()) break;
    }
    return SQLParamData(FStmt, &token);
  }
};

// The bytes of `text` as UTF-16.
std::string Utf16Bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), 2 * text.size());
}

// Each value given as text, 8-bit and UTF-16: at once with its length, at
// execution in one piece and at execution in pieces of 1, 2 and 3 bytes.
// Text and bytes join their pieces (hexadecimal digits and UTF-16 units cut
// between pieces too); a number, date, time or GUID in more than one piece
// is refused on the second (HY019) and nothing is stored. Both commit modes.
TEST_F(ValueCases, TextInEveryMode) {
  struct Case {
    const char* Column;
    SQLSMALLINT SqlType;
    SQLULEN Size;
    SQLSMALLINT Digits;
    std::u16string Value;  // as the application gives it (8-bit: each unit a byte)
    const char* Check;     // what the server is asked
    const char* Held;      // and answers
  } cases[] = {
      {"int", SQL_INTEGER, 0, 0, u"2147483647", "CAST(c AS nvarchar(40))", "2147483647"},
      {"int", SQL_INTEGER, 0, 0, u"-2147483648", "CAST(c AS nvarchar(40))", "-2147483648"},
      {"bigint", SQL_BIGINT, 0, 0, u"-9223372036854775808", "CAST(c AS nvarchar(40))", "-9223372036854775808"},
      {"decimal(38,10)", SQL_DECIMAL, 38, 10, u"-9999999999999999999999999999.9999999999", "CAST(c AS nvarchar(60))",
       "-9999999999999999999999999999.9999999999"},
      {"decimal(10,5)", SQL_DECIMAL, 10, 5, u"-99999.99999", "CAST(c AS nvarchar(40))", "-99999.99999"},
      {"money", SQL_DECIMAL, 19, 4, u"-922337203685477.5808", "CAST(c AS nvarchar(40))", "-922337203685477.5808"},
      {"smallmoney", SQL_DECIMAL, 10, 4, u"214748.3647", "CAST(c AS nvarchar(40))", "214748.3647"},
      {"float", SQL_DOUBLE, 0, 0, u"3.141592653589793", "CASE WHEN c = 3.141592653589793 THEN 'same' END", "same"},
      {"date", SQL_TYPE_DATE, 10, 0, u"9999-12-31", "CAST(c AS nvarchar(40))", "9999-12-31"},
      {"time(7)", SQL_TYPE_TIME, 16, 7, u"23:59:59.9999999", "CAST(c AS nvarchar(40))", "23:59:59.9999999"},
      {"datetime2(7)", SQL_TYPE_TIMESTAMP, 27, 7, u"0001-01-01 00:00:00.0000001", "CAST(c AS nvarchar(40))",
       "0001-01-01 00:00:00.0000001"},
      {"datetimeoffset(7)", SQL_TYPE_TIMESTAMP, 34, 7, u"2024-02-29 23:59:59.1234567 +05:30",
       "CAST(c AS nvarchar(40))", "2024-02-29 23:59:59.1234567 +05:30"},
      {"datetime", SQL_TYPE_TIMESTAMP, 23, 3, u"2024-02-29 23:59:59.997", "CAST(c AS nvarchar(40))",
       "2024-02-29 23:59:59.997"},
      {"smalldatetime", SQL_TYPE_TIMESTAMP, 16, 0, u"2024-02-29 23:59", "CAST(c AS nvarchar(40))",
       "2024-02-29 23:59:00"},
      {"uniqueidentifier", SQL_GUID, 36, 0, u"6F9619FF-8B86-D011-B42D-00C04FC964FF", "CAST(c AS nvarchar(40))",
       "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"varbinary(10)", SQL_VARBINARY, 10, 0, u"00FF7F80", "c", "00FF7F80"},
      {"varbinary(max)", SQL_VARBINARY, 0, 0, u"0102030405", "c", "0102030405"},
      {"nvarchar(20)", SQL_WVARCHAR, 20, 0, std::u16string(u"a\0\0\0b", 5), "CAST(c AS varbinary(40))",
       "61000000000000006200"},
      {"nvarchar(max)", SQL_WVARCHAR, 0, 0, u"a\U0001F600\u65E5b", "CAST(c AS varbinary(40))",
       "61003DD800DEE5656200"},
      {"varchar(20)", SQL_VARCHAR, 20, 0, std::u16string(u"x\0y", 3), "CAST(c AS varbinary(40))", "780079"},
  };
  InBothCommitModes([&] {
    for (const Case& c : cases) {
      Exec("DROP TABLE v");
      Run(std::string("CREATE TABLE v (c ") + c.Column + ")");
      const bool textual = c.SqlType == SQL_VARBINARY || c.SqlType == SQL_WVARCHAR || c.SqlType == SQL_VARCHAR;
      for (const bool wide : {false, true}) {
        // 8-bit text of a supplementary character is out of this table: its
        // pieces are the 8-bit text tests' own.
        const bool ascii = std::all_of(c.Value.begin(), c.Value.end(), [](char16_t u) { return u < 0x80; });
        if (!wide && !ascii) continue;
        const std::string bytes = wide ? Utf16Bytes(c.Value) : std::string(c.Value.begin(), c.Value.end());
        for (const size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(~0)}) {
          const bool atOnce = piece == size_t(~0);
          SCOPED_TRACE(std::string(c.Column) + (wide ? " as SQL_C_WCHAR" : " as SQL_C_CHAR") +
                       (atOnce ? ", at once" : ", at execution in pieces of " + std::to_string(piece)));
          Run("DELETE FROM v");
          ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
          ASSERT_EQ(Prepare("INSERT INTO v VALUES (?)"), SQL_SUCCESS) << FirstMessage();
          std::string buffer = bytes;
          SQLLEN length = atOnce ? SQLLEN(bytes.size()) : SQL_LEN_DATA_AT_EXEC(0);
          ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, wide ? SQL_C_WCHAR : SQL_C_CHAR, c.SqlType, c.Size,
                                     c.Digits, buffer.data(), SQLLEN(buffer.size()), &length),
                    SQL_SUCCESS);
          const SQLRETURN rc = atOnce ? SQLExecute(FStmt) : PutInPieces(bytes, piece);
          const bool severalPieces = !atOnce && piece != 0 && piece < bytes.size();
          if (severalPieces && !textual) {
            // HY019 at the second piece, also after a first piece that is
            // no value alone ("-", "9", "2024-").
            EXPECT_EQ(rc, SQL_ERROR);
            EXPECT_EQ(FirstState(), "HY019") << FirstMessage();
            EXPECT_EQ(RowCount(), "0");
            continue;
          }
          ASSERT_EQ(rc, SQL_SUCCESS) << FirstMessage();
          EXPECT_EQ(Held(c.Check), c.Held);
        }
      }
    }
  });
}

// Text into a number in two pieces: the first is taken, the second refused
// with HY019, and nothing is stored; the statement runs again with the value
// in one piece.
TEST_F(ValueCases, NumberInTwoPiecesIsRefused) {
  Run("CREATE TABLE v (c int)");
  ASSERT_EQ(Prepare("INSERT INTO v VALUES (?)"), SQL_SUCCESS);
  SQLLEN length = SQL_DATA_AT_EXEC;
  char token[4] = {};
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 0, 0, token, 0, &length),
            SQL_SUCCESS);
  SQLPOINTER awaited = nullptr;
  ASSERT_EQ(SQLExecute(FStmt), SQL_NEED_DATA);
  ASSERT_EQ(SQLParamData(FStmt, &awaited), SQL_NEED_DATA);
  char first[] = "123", second[] = "45";
  EXPECT_EQ(SQLPutData(FStmt, first, 3), SQL_SUCCESS);
  EXPECT_EQ(SQLPutData(FStmt, second, 2), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY019");
  EXPECT_EQ(RowCount(), "0");
  ASSERT_EQ(Prepare("INSERT INTO v VALUES (?)"), SQL_SUCCESS);
  EXPECT_EQ(PutInPieces("12345", 0), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Held("c"), "12345");
}

// A time stamp structure into a time parameter keeps every digit of its
// fraction the parameter's scale holds, and a time just before midnight
// stays there.
TEST_F(ValueCases, TimeStampStructuresIntoTimes) {
  struct Case {
    const char* Column;
    SQLULEN Size;
    SQLSMALLINT Digits;
    SQL_TIMESTAMP_STRUCT Value;
    const char* Held;
  } cases[] = {
      {"time(7)", 16, 7, {2024, 2, 29, 23, 59, 59, 999900000}, "23:59:59.9999000"},
      {"time(7)", 16, 7, {2024, 2, 29, 1, 2, 3, 123456000}, "01:02:03.1234560"},
      {"time(6)", 15, 6, {2024, 2, 29, 1, 2, 3, 123456000}, "01:02:03.123456"},
      {"time(4)", 13, 4, {1, 1, 1, 23, 59, 59, 999900000}, "23:59:59.9999"},
      {"time(0)", 8, 0, {1, 1, 1, 0, 0, 0, 0}, "00:00:00"},
  };
  InBothCommitModes([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Column) + " " + c.Held);
      Exec("DROP TABLE v");
      Run(std::string("CREATE TABLE v (c ") + c.Column + ")");
      SQL_TIMESTAMP_STRUCT stamp = c.Value;
      SQLLEN length = sizeof stamp;
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIME, c.Size, c.Digits,
                                 &stamp, sizeof stamp, &length),
                SQL_SUCCESS);
      ASSERT_TRUE(SQL_SUCCEEDED(Exec("INSERT INTO v VALUES (?)"))) << FirstMessage();
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      EXPECT_EQ(Held("CAST(c AS nvarchar(40))"), c.Held);
    }
  });
}

// An output parameter goes with the precision and scale the application
// bound (the request log shows the call's types) and comes back exact, the
// server converting the procedure's value into it; an input/output one too.
TEST_F(ValueCases, DecimalOutputsKeepTheBoundScale) {
  struct Case {
    const char* Type;
    const char* Value;
    SQLULEN Precision;
    SQLSMALLINT Scale;
    const char* Declared;
    const char* Read;
  } cases[] = {
      {"money", "12345678901.2345", 19, 4, "(19,4)", "12345678901.2345"},
      {"money", "-922337203685477.5808", 19, 4, "(19,4)", "-922337203685477.5808"},
      {"money", "922337203685477.5807", 19, 4, "(19,4)", "922337203685477.5807"},
      {"smallmoney", "-214748.3648", 10, 4, "(10,4)", "-214748.3648"},
      {"decimal(38,10)", "1234567890123456789012345678.0123456789", 38, 10, "(38,10)",
       "1234567890123456789012345678.0123456789"},
      {"money", "12345678901.2345", 38, 10, "(38,10)", "12345678901.2345000000"},
  };
  InBothCommitModes([&] {
    for (const Case& c : cases) {
      for (const SQLSMALLINT direction : {SQL_PARAM_OUTPUT, SQL_PARAM_INPUT_OUTPUT}) {
        SCOPED_TRACE(std::string(c.Type) + " " + c.Value + (direction == SQL_PARAM_OUTPUT ? " out" : " in and out"));
        Exec("DROP PROCEDURE IF EXISTS out_value");
        Run(std::string("CREATE PROCEDURE out_value @d ") + c.Type + " OUTPUT AS SET @d = CAST('" + c.Value + "' AS " +
            c.Type + ")");
        char buffer[64] = "0";
        SQLLEN length = SQL_NTS;
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(FStmt, 1, direction, SQL_C_CHAR, SQL_DECIMAL, c.Precision, c.Scale, buffer,
                                   sizeof buffer, &length),
                  SQL_SUCCESS);
        const size_t logged = RequestLog().size();
        ASSERT_EQ(Exec("{call out_value(?)}"), SQL_SUCCESS) << FirstMessage();
        while (SQLMoreResults(FStmt) == SQL_SUCCESS) {
        }
        EXPECT_EQ(std::string(buffer), c.Read);
        EXPECT_EQ(length, SQLLEN(std::strlen(c.Read)));
        const std::vector<std::string> log = RequestLog();
        bool declared = false;
        for (size_t i = logged; i < log.size(); ++i)
          declared = declared || (log[i].find("out_value") != std::string::npos &&
                                  log[i].find(std::string(c.Declared) + " = ") != std::string::npos);
        EXPECT_TRUE(declared) << "no call declaring " << c.Declared << ": " << log.back();
      }
    }
  });
}

// A decimal output or input/output parameter bound without a precision, or
// with one or a scale the server's decimal cannot be declared with (above 38
// digits, more decimals than digits), is refused (HY104) at
// SQLBindParameter: the call could declare no type that keeps the
// procedure's decimals. An input without one takes its value's own.
TEST_F(ValueCases, DecimalOutputNeedsAPrecision) {
  char buffer[64] = "1.25";
  SQLLEN length = SQL_NTS;
  const struct {
    SQLULEN Size;
    SQLSMALLINT Digits;
  } refused[] = {{0, 0}, {0, 2}, {39, 0}, {39, 2}, {38, 39}, {5, 6}, {1, 2}};
  for (const SQLSMALLINT type : {SQL_DECIMAL, SQL_NUMERIC}) {
    for (const SQLSMALLINT direction : {SQL_PARAM_OUTPUT, SQL_PARAM_INPUT_OUTPUT}) {
      for (const auto& r : refused) {
        SCOPED_TRACE("(" + std::to_string(r.Size) + "," + std::to_string(r.Digits) + ") type " + std::to_string(type) +
                     " direction " + std::to_string(direction));
        EXPECT_EQ(SQLBindParameter(FStmt, 1, direction, SQL_C_CHAR, type, r.Size, r.Digits, buffer, sizeof buffer,
                                   &length),
                  SQL_ERROR);
        EXPECT_EQ(FirstState(), "HY104");
      }
      EXPECT_EQ(SQLBindParameter(FStmt, 1, direction, SQL_C_CHAR, type, 38, 38, buffer, sizeof buffer, &length),
                SQL_SUCCESS)
          << FirstMessage();
    }
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  Run("CREATE TABLE v (c decimal(10,2))");
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 0, 0, buffer, sizeof buffer, &length),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("INSERT INTO v VALUES (?)"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Held("c"), "1.25");
}

// Time and time stamp outputs come back whole, whatever fractional digits the
// application stated (DBD::ODBC states 1 for a described time(7) and binds 23
// characters for a time stamp): the call declares the server's finest scale,
// and the text has the stated digits, more where the value holds more. A time
// stamp stated with room for an offset (a datetimeoffset's 34 characters,
// the catalog's -155) is declared a datetimeoffset and comes back with its
// offset; text going in and out keeps its digits and offset. Both commit modes.
TEST_F(ValueCases, TimeOutputsComeBackWhole) {
  struct Case {
    const char* Type;          // the procedure's parameter
    const char* Value;         // what the procedure sets
    SQLSMALLINT SqlType;       // the binding
    SQLULEN Size;
    SQLSMALLINT Digits;
    SQLSMALLINT Direction;
    const char* Read;
  } cases[] = {
      {"time(7)", "'23:59:59.9999999'", SQL_TYPE_TIME, 51, 1, SQL_PARAM_OUTPUT, "23:59:59.9999999"},
      {"time(7)", "'23:59:59.9999999'", SQL_TYPE_TIME, 8, 0, SQL_PARAM_OUTPUT, "23:59:59.9999999"},
      {"time(0)", "'01:02:03'", SQL_TYPE_TIME, 8, 0, SQL_PARAM_OUTPUT, "01:02:03"},
      {"time(3)", "'12:34:56.789'", SQL_TYPE_TIME, 16, 7, SQL_PARAM_OUTPUT, "12:34:56.7890000"},
      {"time(7)", "@d", SQL_TYPE_TIME, 16, 7, SQL_PARAM_INPUT_OUTPUT, "23:59:59.9999999"},
      {"datetime2(7)", "'9999-12-31 23:59:59.9999999'", SQL_TYPE_TIMESTAMP, 23, 1, SQL_PARAM_OUTPUT,
       "9999-12-31 23:59:59.9999999"},
      {"datetimeoffset(7)", "'2020-06-15 12:34:56.1234567 +05:30'", SQL_TYPE_TIMESTAMP, 34, 7, SQL_PARAM_OUTPUT,
       "2020-06-15 12:34:56.1234567 +05:30"},
      {"datetimeoffset(7)", "'2020-06-15 12:34:56.1234567 +05:30'", kSSTimeStampOffset, 34, 7, SQL_PARAM_OUTPUT,
       "2020-06-15 12:34:56.1234567 +05:30"},
      {"datetimeoffset(7)", "@d", kSSTimeStampOffset, 34, 7, SQL_PARAM_INPUT_OUTPUT, "0001-01-01 00:00:00.0000001 -14:00"},
  };
  InBothCommitModes([&] {
    for (const Case& c : cases) {
      const bool inOut = c.Direction == SQL_PARAM_INPUT_OUTPUT;
      SCOPED_TRACE(std::string(c.Type) + " = " + c.Value + " bound (" + std::to_string(c.Size) + "," +
                   std::to_string(c.Digits) + (inOut ? ") in and out" : ") out"));
      Exec("DROP PROCEDURE IF EXISTS out_value");
      Run(std::string("CREATE PROCEDURE out_value @d ") + c.Type + " OUTPUT AS SET @d = " + c.Value);
      char buffer[64] = {};
      SQLLEN length = SQL_NTS;
      // What goes in is what comes back.
      if (inOut) std::strcpy(buffer, c.Read);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 1, c.Direction, SQL_C_CHAR, c.SqlType, c.Size, c.Digits, buffer, sizeof buffer,
                                 &length),
                SQL_SUCCESS)
          << FirstMessage();
      ASSERT_EQ(Exec("{call out_value(?)}"), SQL_SUCCESS) << FirstMessage();
      while (SQLMoreResults(FStmt) == SQL_SUCCESS) {
      }
      EXPECT_EQ(std::string(buffer), c.Read);
      EXPECT_EQ(length, SQLLEN(std::strlen(c.Read)));
    }
  });
}

// A datetimeoffset output or input/output read as a C time stamp is its UTC
// time, as the same value read from a column is (12:34:56 +05:30 reads
// 07:04:56), bound as the time stamp of a datetimeoffset's size or by the
// catalog's -155; a C time stamp going in is the time at +00:00, so what
// comes out goes back in unchanged. Both commit modes.
TEST_F(ValueCases, OffsetOutputsReadAsTimeStampsAreUtc) {
  const char* value = "'2020-06-15 12:34:56.1234567 +05:30'";
  const SQL_TIMESTAMP_STRUCT utc = {2020, 6, 15, 7, 4, 56, 123456700};
  const auto same = [](const SQL_TIMESTAMP_STRUCT& a, const SQL_TIMESTAMP_STRUCT& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.fraction == b.fraction;
  };
  InBothCommitModes([&] {
    // The column's reading.
    ASSERT_EQ(Exec(std::string("SELECT CAST(") + value + " AS datetimeoffset(7))"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    SQL_TIMESTAMP_STRUCT column = {};
    ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_TYPE_TIMESTAMP, &column, sizeof column, nullptr), SQL_SUCCESS);
    EXPECT_TRUE(same(column, utc)) << column.hour << ":" << column.minute;
    for (const SQLSMALLINT sqlType : {SQLSMALLINT(SQL_TYPE_TIMESTAMP), kSSTimeStampOffset}) {
      for (const SQLSMALLINT direction : {SQL_PARAM_OUTPUT, SQL_PARAM_INPUT_OUTPUT}) {
        const bool inOut = direction == SQL_PARAM_INPUT_OUTPUT;
        SCOPED_TRACE("SQL type " + std::to_string(sqlType) + (inOut ? " in and out" : " out"));
        Exec("DROP PROCEDURE IF EXISTS out_value");
        Run(std::string("CREATE PROCEDURE out_value @d datetimeoffset(7) OUTPUT AS SET @d = ") +
            (inOut ? "@d" : value));
        SQL_TIMESTAMP_STRUCT stamp = inOut ? utc : SQL_TIMESTAMP_STRUCT{};
        SQLLEN length = sizeof stamp;
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(FStmt, 1, direction, SQL_C_TYPE_TIMESTAMP, sqlType, 34, 7, &stamp, sizeof stamp,
                                   &length),
                  SQL_SUCCESS)
            << FirstMessage();
        ASSERT_EQ(Exec("{call out_value(?)}"), SQL_SUCCESS) << FirstMessage();
        while (SQLMoreResults(FStmt) == SQL_SUCCESS) {
        }
        EXPECT_TRUE(same(stamp, utc)) << stamp.hour << ":" << stamp.minute << ":" << stamp.second;
      }
    }
  });
}

// A server may answer an output in the procedure's own type rather than the
// call's: money and smallmoney outputs at their limits, answered as MONEYN
// (a server script plays the answer), read exact into a SQL_DECIMAL(19,4)
// binding as 8-bit text and as a numeric structure.
TEST_F(ValueCases, MoneyOutputsAnsweredAsMoney) {
  struct Case {
    const char* Money;  // MONEYN length and value, as the RETURNVALUE carries them
    const char* Text;
    bool Negative;
    uint64_t Scaled;  // the value times 10^4
  } cases[] = {
      {"08" "00000080" "00000000", "-922337203685477.5808", true, 9223372036854775808u},
      {"08" "FFFFFF7F" "FFFFFFFF", "922337203685477.5807", false, 9223372036854775807u},
      {"08" "48700000" "79DF0D86", "12345678901.2345", false, 123456789012345u},
      {"04" "00000080", "-214748.3648", true, 2147483648u},
  };
  // Each call: RETURNSTATUS 0, RETURNVALUE of the first parameter (unnamed,
  // nullable MONEYN of 8 bytes, or 4 for smallmoney), DONEPROC.
  // The first call asks for the procedure's parameters first: it has none said (DONE).
  std::string script = "login\nread\nreply FD0000C1000000000000000000\n";
  for (int pass = 0; pass < 2; ++pass) {  // as SQL_C_CHAR, then as SQL_C_NUMERIC
    for (const Case& c : cases) {
      script += std::string("read\nreply 7900000000" "AC" "0000" "00" "01" "00000000" "0100" "6E") +
                std::string(c.Money, 2) + c.Money + "FE0000E0000000000000000000\n";
    }
  }
  RawServer server(script);
  TOdbcSession session;
  ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
  for (const SQLSMALLINT type : {SQL_C_CHAR, SQL_C_NUMERIC}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Text) + (type == SQL_C_CHAR ? " as SQL_C_CHAR" : " as SQL_C_NUMERIC"));
      char text[64] = "0";
      SQL_NUMERIC_STRUCT number{};
      SQLLEN length = 0;
      ASSERT_EQ(SQLFreeStmt(session.Stmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(session.Stmt, 1, SQL_PARAM_OUTPUT, type, SQL_DECIMAL, 19, 4,
                                 type == SQL_C_CHAR ? static_cast<SQLPOINTER>(text) : &number,
                                 type == SQL_C_CHAR ? SQLLEN(sizeof text) : SQLLEN(sizeof number), &length),
                SQL_SUCCESS);
      if (type == SQL_C_NUMERIC) {
        // The structure's precision and scale are the descriptor's (ODBC sets them apart for SQL_C_NUMERIC).
        SQLHDESC apd = SQL_NULL_HDESC;
        ASSERT_EQ(SQLGetStmtAttr(session.Stmt, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(19), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(4), 0), SQL_SUCCESS);
        ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_DATA_PTR, &number, 0), SQL_SUCCESS);
      }
      ASSERT_EQ(session.Exec("{call money_out(?)}"), SQL_SUCCESS) << session.Diagnostic();
      while (SQLMoreResults(session.Stmt) == SQL_SUCCESS) {
      }
      if (type == SQL_C_CHAR) {
        EXPECT_EQ(std::string(text), c.Text);
        EXPECT_EQ(length, SQLLEN(std::strlen(c.Text)));
        continue;
      }
      uint64_t scaled = 0;
      std::memcpy(&scaled, number.val, sizeof scaled);
      EXPECT_EQ(number.sign, c.Negative ? 0 : 1);
      EXPECT_EQ(number.scale, 4);
      EXPECT_EQ(scaled, c.Scaled);
      EXPECT_TRUE(std::all_of(number.val + 8, number.val + 16, [](SQLCHAR b) { return b == 0; }));
    }
  }
}

// 8-bit text cut once (a bound column, an output parameter) with room for
// less than its first character gets the terminator alone, with 01004 and
// the whole length; with room for it, the whole characters that fit.
TEST_F(ValueCases, RoomForLessThanOneCharacter) {
  if (!LocaleIsUtf8()) GTEST_SKIP() << "the locale names a character set other than UTF-8";
  Run("CREATE TABLE v (c nvarchar(10))");
  Run("INSERT INTO v VALUES (CAST(0xE5652C67 AS nvarchar(10)))");  // 日本: 3 + 3 bytes in UTF-8
  for (const SQLLEN room : {SQLLEN(1), SQLLEN(2), SQLLEN(3), SQLLEN(4), SQLLEN(7)}) {
    SCOPED_TRACE("bound with room " + std::to_string(room));
    char buffer[8];
    std::memset(buffer, 0x7F, sizeof buffer);
    SQLLEN ind = 0;
    ASSERT_EQ(Exec("SELECT c FROM v"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, buffer, room, &ind), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(FStmt), room < 7 ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    EXPECT_EQ(ind, 6);
    EXPECT_EQ(std::string(buffer), room < 4 ? "" : room < 7 ? "\xE6\x97\xA5" : "\xE6\x97\xA5\xE6\x9C\xAC");
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  }
  // The procedure adds "!": "é" comes back as "é!" (2 + 1 bytes).
  SQLINTEGER number = 1;
  SQLLEN numberInd = 0, textInd = 2;
  char text[8] = "\xC3\xA9";
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, &numberInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_WVARCHAR, 20, 0, text, 2, &textInd),
            SQL_SUCCESS);
  EXPECT_EQ(Exec("{call tds_in_out(?, ?)}"), SQL_SUCCESS_WITH_INFO) << FirstMessage();
  EXPECT_EQ(FirstState(), "01004");
  EXPECT_EQ(std::string(text), "");
  EXPECT_EQ(textInd, 3);
}

// UTF-16 text whose byte count is odd: given at once it is refused (HY090),
// never cut; in pieces the last one leaving an odd byte is refused by
// SQLParamData (22018) and nothing runs. Hexadecimal digits in pieces that
// leave half a byte at the end likewise.
TEST_F(ValueCases, OddTextIsRefusedNotCut) {
  Run("CREATE TABLE v (c nvarchar(20), b varbinary(20))");
  const std::string text = Utf16Bytes(u"abc");
  for (const bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "at once" : "at execution");
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(Prepare("INSERT INTO v (c) VALUES (?)"), SQL_SUCCESS);
    std::string buffer = text;
    SQLLEN length = atOnce ? SQLLEN(text.size() - 1) : SQL_DATA_AT_EXEC;
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 20, 0, buffer.data(),
                               SQLLEN(buffer.size()), &length),
              SQL_SUCCESS);
    const SQLRETURN rc = atOnce ? SQLExecute(FStmt) : PutInPieces(text.substr(0, text.size() - 1), 2);
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(FirstState(), atOnce ? "HY090" : "22018") << FirstMessage();
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(Prepare("INSERT INTO v (b) VALUES (?)"), SQL_SUCCESS);
  SQLLEN length = SQL_DATA_AT_EXEC;
  char token[4] = {};
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARBINARY, 20, 0, token, 0, &length),
            SQL_SUCCESS);
  EXPECT_EQ(PutInPieces("00FF7F8", 2), SQL_ERROR);
  EXPECT_EQ(FirstState(), "22018") << FirstMessage();
  EXPECT_EQ(RowCount(), "0");
}

// An output parameter's text holding U+0000 reads back whole, every zero a
// character: 'a', three zeros, 'b' is five characters as 8-bit and as UTF-16
// text.
TEST_F(ValueCases, ZerosInsideOutputTextKept) {
  const std::string narrow("a\0\0\0b", 5);
  const std::string wide = Utf16Bytes(std::u16string(u"a\0\0\0b", 5));
  Run("CREATE PROCEDURE out_value @d nvarchar(20) OUTPUT AS SET @d = CAST(0x61000000000000006200 AS nvarchar(20))");
  for (const SQLSMALLINT type : {SQL_C_CHAR, SQL_C_WCHAR}) {
    SCOPED_TRACE(type == SQL_C_CHAR ? "output as SQL_C_CHAR" : "output as SQL_C_WCHAR");
    std::string buffer(64, '\x7F');
    SQLLEN length = 0;
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, type, SQL_WVARCHAR, 20, 0, buffer.data(),
                               SQLLEN(buffer.size()), &length),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("{call out_value(?)}"), SQL_SUCCESS) << FirstMessage();
    while (SQLMoreResults(FStmt) == SQL_SUCCESS) {
    }
    EXPECT_EQ(buffer.substr(0, size_t(std::max<SQLLEN>(length, 0))), type == SQL_C_WCHAR ? wide : narrow);
  }
}

// The hexadecimal digits of `bytes`, as T-SQL writes a binary literal.
std::string HexLiteral(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex = "0x";
  for (const unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Text holding U+0000 read from a column is every character it holds, the
// zeros included (at the start, inside, at the end): bound and by
// SQLGetData, whole and in parts, as 8-bit text, as UTF-16 text and as
// bytes, through every cursor kind, in place and heap-held and large values.
TEST_F(ValueCases, ZerosInsideColumnTextKept) {
  const std::u16string shortText(u"\0a\0\0\0b\0", 7);
  const std::u16string longText = std::u16string(u"a\0\0b", 4) + std::u16string(40, u'x') + std::u16string(u"\0y\0", 3);
  struct Case {
    const char* Column;
    std::u16string Text;
    bool Wide;
  } cases[] = {
      {"varchar(20)", shortText, false},  {"varchar(60)", longText, false}, {"nvarchar(20)", shortText, true},
      {"nvarchar(60)", longText, true},   {"nchar(9)", shortText + u"  ", true},
      {"varchar(max)", longText, false},  {"nvarchar(max)", longText, true},
  };
  struct Mode {
    const char* Name;
    SQLSMALLINT CType;
    bool Bound;
    size_t Part;  // bytes a SQLGetData call takes (0: all)
  } modes[] = {
      {"bound SQL_C_CHAR", SQL_C_CHAR, true, 0},      {"bound SQL_C_WCHAR", SQL_C_WCHAR, true, 0},
      {"bound SQL_C_BINARY", SQL_C_BINARY, true, 0},  {"SQLGetData SQL_C_CHAR", SQL_C_CHAR, false, 0},
      {"SQLGetData SQL_C_CHAR in parts", SQL_C_CHAR, false, 3},
      {"SQLGetData SQL_C_WCHAR in parts", SQL_C_WCHAR, false, 6},
      {"SQLGetData SQL_C_BINARY in parts", SQL_C_BINARY, false, 5},
  };
  const SQLULEN cursors[] = {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC};
  for (const Case& c : cases) {
    const std::string narrow(c.Text.begin(), c.Text.end());
    const std::string wide = Utf16Bytes(c.Text);
    Exec("DROP TABLE v");
    Run(std::string("CREATE TABLE v (k int PRIMARY KEY, c ") + c.Column + ")");
    Run(std::string("INSERT INTO v VALUES (1, CAST(") + HexLiteral(c.Wide ? wide : narrow) + " AS " + c.Column + "))");
    for (const SQLULEN cursor : cursors) {
      for (const Mode& m : modes) {
        SCOPED_TRACE(std::string(c.Column) + ", " + m.Name + ", cursor type " + std::to_string(cursor));
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
        ASSERT_TRUE(SQL_SUCCEEDED(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0)));
        ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT c FROM v"))) << FirstMessage();
        const size_t terminator = m.CType == SQL_C_BINARY ? 0 : m.CType == SQL_C_WCHAR ? 2 : 1;
        std::string read;
        if (m.Bound) {
          std::string buffer(256, '\x7F');
          SQLLEN length = 0;
          ASSERT_EQ(SQLBindCol(FStmt, 1, m.CType, buffer.data(), SQLLEN(buffer.size()), &length), SQL_SUCCESS);
          ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
          read = buffer.substr(0, size_t(std::max<SQLLEN>(length, 0)));
          EXPECT_EQ(std::string(terminator, '\0'), buffer.substr(read.size(), terminator));
        } else {
          ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
          const size_t room = m.Part == 0 ? 256 : m.Part + terminator;
          for (SQLRETURN rc = SQL_SUCCESS_WITH_INFO; rc == SQL_SUCCESS_WITH_INFO;) {
            std::string buffer(room, '\x7F');
            SQLLEN length = 0;
            rc = SQLGetData(FStmt, 1, m.CType, buffer.data(), SQLLEN(room), &length);
            ASSERT_TRUE(SQL_SUCCEEDED(rc)) << FirstMessage();
            const size_t got = length == SQL_NO_TOTAL ? room - terminator
                                                      : std::min(size_t(length), room - terminator);
            read += buffer.substr(0, got);
          }
        }
        const std::string expected = m.CType == SQL_C_CHAR ? narrow : m.CType == SQL_C_WCHAR || c.Wide ? wide : narrow;
        EXPECT_EQ(read, expected);
      }
    }
  }
}

}  // namespace
}  // namespace tarnell::test
