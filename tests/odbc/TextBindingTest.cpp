// Values and descriptions as clients that bind everything as text meet them
// (PHP's PDO_ODBC and odbc_*): every parameter given as SQL_C_CHAR, a
// column's buffer sized by its display size, a prepared statement run row
// after row with values at execution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "odbc/OdbcTestSupport.h"
#include "odbc/StatementFixture.h"

namespace tarnell::test {
namespace {

class TextBinding : public StatementFixture {
 protected:
  void TearDown() override {
    Exec("DROP TABLE v");
    StatementFixture::TearDown();
  }
  // Runs the prepared statement with `text` for its only parameter, bound as
  // SQL_C_CHAR or given by SQLPutData: the return code of the call that ran it.
  SQLRETURN RunWithText(const char* text, bool atExecution) {
    std::strncpy(FText, text, sizeof FText - 1);
    return RunWithBuffer(FText, atExecution);
  }
  // The same for the parameter bound to `buffer` (FText or FWideText), its
  // indicator FTextInd.
  SQLRETURN RunWithBuffer(SQLPOINTER buffer, bool atExecution) {
    FTextInd = atExecution ? SQLLEN(SQL_DATA_AT_EXEC) : SQLLEN(SQL_NTS);
    SQLRETURN rc = SQLExecute(FStmt);
    if (!atExecution || rc != SQL_NEED_DATA) return rc;
    SQLPOINTER token = nullptr;
    if ((rc = SQLParamData(FStmt, &token)) != SQL_NEED_DATA) return rc;
    EXPECT_EQ(token, buffer);
    if ((rc = SQLPutData(FStmt, buffer, SQL_NTS)) != SQL_SUCCESS) return rc;
    return SQLParamData(FStmt, &token);
  }
  // Prepares `sql`, whose one marker is `sqlType` (`size`, `digits`), bound to FText.
  void PrepareText(const std::string& sql, SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT digits) {
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(Prepare(sql), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, sqlType, size, digits, FText, sizeof FText,
                               &FTextInd),
              SQL_SUCCESS);
  }

  char FText[64] = {};
  char16_t FWideText[64] = {};
  SQLLEN FTextInd = 0;
};

// A column's display size holds its value as text: binary data as two
// digits a byte, the large types at the long character types' 2147483647
// (which sends a client to SQLGetData), date and time types by their scale
// and offset. A buffer of the display size and its terminator takes the
// text whole, and only the bytes the indicator names are written.
TEST_F(TextBinding, DisplaySizeHoldsTheText) {
  const struct Case {
    const char* Declaration;
    const char* Literal;
    SQLLEN Display;
    const char* Text;
  } cases[] = {
      {"varbinary(50)", "0x00FF", 100, "00FF"},
      {"binary(2)", "0x00FF", 4, "00FF"},
      {"varbinary(max)", "0x00FF", 2147483647, "00FF"},
      {"image", "0x00FF", 2147483647, "00FF"},
      {"xml", "'<a/>'", 2147483647, "<a/>"},
      {"varchar(max)", "'ab'", 2147483647, "ab"},
      {"nvarchar(max)", "N'ab'", 2147483647, "ab"},
      {"date", "'2024-02-29'", 10, "2024-02-29"},
      {"time(0)", "'23:59:59'", 8, "23:59:59"},
      {"time(3)", "'23:59:59.123'", 12, "23:59:59.123"},
      {"time(7)", "'23:59:59.1234567'", 16, "23:59:59.1234567"},
      {"datetime2(0)", "'2024-02-29 23:59:59'", 19, "2024-02-29 23:59:59"},
      {"datetime2(3)", "'2024-02-29 23:59:59.123'", 23, "2024-02-29 23:59:59.123"},
      {"datetime2(7)", "'2024-02-29 23:59:59.1234567'", 27, "2024-02-29 23:59:59.1234567"},
      {"datetimeoffset(0)", "'2024-02-29 23:59:59 +05:30'", 26, "2024-02-29 23:59:59 +05:30"},
      {"datetimeoffset(3)", "'2024-02-29 23:59:59.123 -14:00'", 30, "2024-02-29 23:59:59.123 -14:00"},
      {"datetimeoffset(7)", "'2024-02-29 23:59:59.1234567 +05:30'", 34, "2024-02-29 23:59:59.1234567 +05:30"},
      {"datetime", "'2024-02-29 23:59:59.997'", 23, "2024-02-29 23:59:59.997"},
      {"smalldatetime", "'2024-02-29 23:59:00'", 19, "2024-02-29 23:59:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Declaration);
    Run(std::string("CREATE TABLE v (c ") + c.Declaration + ")");
    Run(std::string("INSERT INTO v VALUES (") + c.Literal + ")");
    ASSERT_EQ(Exec("SELECT c FROM v"), SQL_SUCCESS) << FirstMessage();
    SQLLEN display = 0;
    ASSERT_EQ(SQLColAttributeW(FStmt, 1, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &display), SQL_SUCCESS);
    EXPECT_EQ(display, c.Display);
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeColW(FStmt, 1, nullptr, 0, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
    if (type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY) {
      EXPECT_EQ(display, SQLLEN(std::min<SQLULEN>(2 * size, 2147483647))) << "column size " << size;
    }
    // As PDO_ODBC reads it: bound in a buffer of the display size when that
    // is small, by SQLGetData in a fixed one otherwise.
    const bool bound = display < 256;
    std::vector<char> buffer(size_t(bound ? display + 1 : 256) + 8, '#');
    const SQLLEN room = SQLLEN(buffer.size() - 8);
    SQLLEN ind = 0;
    if (bound) {
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, buffer.data(), room, &ind), SQL_SUCCESS);
    }
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    if (!bound) {
      ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, buffer.data(), room, &ind), SQL_SUCCESS) << FirstMessage();
    }
    EXPECT_EQ(ind, SQLLEN(std::strlen(c.Text)));
    EXPECT_STREQ(buffer.data(), c.Text);
    EXPECT_EQ(std::string(buffer.end() - 8, buffer.end()), "########");
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    Run("DROP TABLE v");
  }
}

// A time stamp given as text keeps every digit it gives, whatever the
// parameter's scale (DecimalDigits): up to the server's 7 they reach it
// whole, more are rounded to 100 ns, bound and at execution; one that rounds
// past 9999-12-31 is refused by the driver, in its own name, as ODBC's 22008.
TEST_F(TextBinding, TimeStampTextKeepsItsDigits) {
  const struct Case {
    SQLSMALLINT Digits;
    const char* Given;
    const char* Stored;  // nullptr: refused
  } cases[] = {
      {7, "2024-02-29 23:59:59.1234567", "2024-02-29 23:59:59.1234567"},
      {7, "2024-02-29 23:59:59.123456789", "2024-02-29 23:59:59.1234568"},
      {7, "2024-02-29 23:59:59.0000001", "2024-02-29 23:59:59.0000001"},
      {5, "2024-02-29 23:59:59.1234567", "2024-02-29 23:59:59.1234567"},
      {5, "2024-02-29 23:59:59.12", "2024-02-29 23:59:59.1200000"},
      {3, "2024-02-29 23:59:59.9996", "2024-02-29 23:59:59.9996000"},
      {0, "2024-02-29 23:59:59.4999999", "2024-02-29 23:59:59.4999999"},
      {0, "2024-02-29 23:59:59", "2024-02-29 23:59:59.0000000"},
      {0, "2024-02-29 23:59:59.999999999", "2024-03-01 00:00:00.0000000"},
      {7, "9999-12-31 23:59:59.9999999", "9999-12-31 23:59:59.9999999"},
      {6, "9999-12-31 23:59:59.9999999", "9999-12-31 23:59:59.9999999"},
      {0, "9999-12-31 23:59:59.99999999", nullptr},
  };
  InBothCommitModes([&] {
    Run("CREATE TABLE v (s datetime2(7))");
    for (const Case& c : cases) {
      for (const bool atExecution : {false, true}) {
        SCOPED_TRACE(std::string(c.Given) + " with " + std::to_string(c.Digits) + " digits" +
                     (atExecution ? " at execution" : ""));
        Run("DELETE FROM v");
        PrepareText("INSERT INTO v VALUES (?)", SQL_TYPE_TIMESTAMP, 20 + c.Digits, c.Digits);
        const SQLRETURN rc = RunWithText(c.Given, atExecution);
        if (c.Stored) {
          EXPECT_EQ(rc, SQL_SUCCESS) << FirstMessage();
          EXPECT_EQ(FirstText("SELECT s FROM v"), c.Stored);
          continue;
        }
        EXPECT_EQ(rc, SQL_ERROR);
        const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].State, "22008");
        EXPECT_EQ(records[0].Native, 0);
        EXPECT_EQ(records[0].Message,
                  "[Norvane][ODBC]Datetime field overflow: The rounded time stamp is past 9999-12-31");
        EXPECT_EQ(FirstText("SELECT COUNT(*) FROM v"), "0");
      }
    }
    Run("DROP TABLE v");
  });
}

// A time, datetime2 or datetimeoffset placeholder bound as described but
// with DecimalDigits 0 (as DBD::ODBC binds it) keeps the fraction its text
// gives, row after row of one prepared statement, bound and at execution,
// whatever the value before needed.
TEST_F(TextBinding, DescribedTimesBoundWithoutDigitsKeepTheirFraction) {
  const struct Case {
    const char* Declaration;
    const char* Before;  // the text before the time of day
    const char* After;   // and after it
  } cases[] = {
      {"time(7)", "", ""},
      {"datetime2(7)", "2024-02-29 ", ""},
      {"datetimeoffset(7)", "2024-02-29 ", " +05:30"},
  };
  const char* fractions[] = {"", ".1234567", ".5", "", ".0000001"};
  InBothCommitModes([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Declaration);
      Run(std::string("CREATE TABLE v (k int, c ") + c.Declaration + ")");
      ASSERT_EQ(Prepare("INSERT INTO v VALUES (?, ?)"), SQL_SUCCESS) << FirstMessage();
      SQLSMALLINT type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      ASSERT_EQ(SQLDescribeParam(FStmt, 2, &type, &size, &digits, &nullable), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(digits, 7);
      SQLINTEGER key = 0;
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &key, 0, nullptr),
                SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, type, size, 0, FText, sizeof FText, &FTextInd),
                SQL_SUCCESS);
      std::vector<std::string> expected;
      for (const char* fraction : fractions) {
        const std::string given = std::string(c.Before) + "12:34:56" + fraction + c.After;
        SCOPED_TRACE(given);
        ++key;
        EXPECT_EQ(RunWithText(given.c_str(), key % 2 == 0), SQL_SUCCESS) << FirstMessage();
        const std::string decimals = *fraction ? std::string(fraction + 1) : "";
        expected.push_back(std::to_string(key) + "=" + c.Before + "12:34:56." + decimals +
                           std::string(7 - decimals.size(), '0') + c.After);
      }
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      ASSERT_EQ(Exec("SELECT k, c FROM v ORDER BY k"), SQL_SUCCESS) << FirstMessage();
      std::vector<std::string> stored;
      SQLINTEGER k = 0;
      char text[64];
      SQLLEN ind = 0;
      while (SQLFetch(FStmt) == SQL_SUCCESS) {
        ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &k, 0, nullptr), SQL_SUCCESS);
        ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS) << FirstMessage();
        stored.push_back(std::to_string(k) + "=" + text);
      }
      EXPECT_EQ(stored, expected);
      Run("DROP TABLE v");
    }
  });
}

// A real given as text is judged by the type's own range: what rounds to the
// largest single is stored as it; what rounds past it (half a unit in the
// last place above it) is out of range.
TEST_F(TextBinding, RealTextToTheLargestSingle) {
  const struct Case {
    const char* Given;
    float Stored;  // 0: refused, 22003
  } cases[] = {
      {"3.4E+38", 3.4E+38f},
      {"3.4028234E+38", FLT_MAX},
      {"3.40282356E+38", FLT_MAX},
      {"-3.4028235E+38", -FLT_MAX},
      {"3.4028236E+38", 0},
      {"-3.5E+38", 0},
      {"1E+39", 0},
  };
  InBothCommitModes([&] {
    Run("CREATE TABLE v (r real)");
    for (const Case& c : cases) {
      for (const bool atExecution : {false, true}) {
        SCOPED_TRACE(std::string(c.Given) + (atExecution ? " at execution" : ""));
        Run("DELETE FROM v");
        PrepareText("INSERT INTO v VALUES (?)", SQL_REAL, 24, 0);
        const SQLRETURN rc = RunWithText(c.Given, atExecution);
        if (c.Stored == 0) {
          EXPECT_EQ(rc, SQL_ERROR);
          EXPECT_EQ(FirstState(), "22003");
          continue;
        }
        ASSERT_EQ(rc, SQL_SUCCESS) << FirstMessage();
        ASSERT_EQ(Exec("SELECT r FROM v"), SQL_SUCCESS) << FirstMessage();
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
        SQLREAL stored = 0;
        ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_FLOAT, &stored, 0, nullptr), SQL_SUCCESS) << FirstMessage();
        EXPECT_EQ(stored, c.Stored);
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
      }
    }
    Run("DROP TABLE v");
  });
}

// A real or float read as text, bound in a buffer of the column's display
// size and its terminator (as PDO_ODBC sizes it) or by SQLGetData, as 8-bit
// and as wide text: the whole text, no 01004, and it reads back as the same
// value (a real as a single). The display sizes are 15 and 24.
TEST_F(TextBinding, FloatTextReadsBackExactly) {
  std::vector<float> reals = {FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN, 0.1f, 0.3f, 1.0f / 3, -2.0f / 3,
                              2.5e-10f, 1.5e20f, -1.10352213e-10f, -1e14f, -123456.79f, 0.0f};
  std::vector<double> floats = {DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, 0.1, 0.3, 1.0 / 3, -2.0 / 3,
                                2.5e-10, 1.5e20, -1.10352213e-10, -1.7976931348623157e308, 123456789012345.67, 0.0};
  // And random bit patterns of finite values.
  std::mt19937_64 random(97);
  while (reals.size() < 100) {
    const uint64_t bits = random();
    double d;
    float f;
    std::memcpy(&d, &bits, sizeof d);
    const auto low = uint32_t(bits >> 7);
    std::memcpy(&f, &low, sizeof f);
    if (!std::isfinite(d) || !std::isfinite(f)) continue;
    reals.push_back(f);
    floats.push_back(d);
  }
  Run("CREATE TABLE v (k int, r real, f float)");
  std::vector<SQLINTEGER> keys(reals.size());
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = SQLINTEGER(i);
  ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(SQLLEN(keys.size())), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, keys.data(), 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_FLOAT, SQL_REAL, 24, 0, reals.data(), 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_FLOAT, 53, 0, floats.data(), 0, nullptr),
            SQL_SUCCESS);
  Run("INSERT INTO v VALUES (?, ?, ?)");
  ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
    for (const bool bound : {true, false}) {
      SCOPED_TRACE(std::string(cType == SQL_C_CHAR ? "SQL_C_CHAR" : "SQL_C_WCHAR") + (bound ? " bound" : " by SQLGetData"));
      ASSERT_EQ(Exec("SELECT r, f FROM v ORDER BY k"), SQL_SUCCESS) << FirstMessage();
      SQLLEN display[2] = {};
      for (SQLUSMALLINT column = 1; column <= 2; ++column) {
        ASSERT_EQ(SQLColAttributeW(FStmt, column, SQL_DESC_DISPLAY_SIZE, nullptr, 0, nullptr, &display[column - 1]),
                  SQL_SUCCESS);
      }
      EXPECT_EQ(display[0], 15);
      EXPECT_EQ(display[1], 24);
      const size_t unit = cType == SQL_C_CHAR ? 1 : 2;
      std::vector<char> real(unit * size_t(display[0] + 1)), dbl(unit * size_t(display[1] + 1));
      SQLLEN realInd = 0, dblInd = 0;
      if (bound) {
        ASSERT_EQ(SQLBindCol(FStmt, 1, cType, real.data(), SQLLEN(real.size()), &realInd), SQL_SUCCESS);
        ASSERT_EQ(SQLBindCol(FStmt, 2, cType, dbl.data(), SQLLEN(dbl.size()), &dblInd), SQL_SUCCESS);
      }
      // The text of a buffer as ASCII.
      const auto text = [&](const std::vector<char>& buffer) {
        if (unit == 1) return std::string(buffer.data());
        return Narrow(std::u16string(reinterpret_cast<const char16_t*>(buffer.data())));
      };
      for (size_t i = 0; i < reals.size(); ++i) {
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
        if (!bound) {
          ASSERT_EQ(SQLGetData(FStmt, 1, cType, real.data(), SQLLEN(real.size()), &realInd), SQL_SUCCESS)
              << FirstMessage();
          ASSERT_EQ(SQLGetData(FStmt, 2, cType, dbl.data(), SQLLEN(dbl.size()), &dblInd), SQL_SUCCESS)
              << FirstMessage();
        }
        const std::string realText = text(real), dblText = text(dbl);
        EXPECT_EQ(realInd, SQLLEN(unit * realText.size()));
        EXPECT_EQ(dblInd, SQLLEN(unit * dblText.size()));
        EXPECT_EQ(std::strtof(realText.c_str(), nullptr), reals[i]) << realText;
        EXPECT_EQ(std::strtod(dblText.c_str(), nullptr), floats[i]) << dblText;
      }
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    }
  }
  // The forms stay the driver's: exponent from 1E15 (a real's from 1E14), none below it.
  EXPECT_EQ(FirstText("SELECT r FROM v WHERE k = 9"), "1.5E20");
  EXPECT_EQ(FirstText("SELECT f FROM v WHERE k = 8"), "2.5E-10");
  EXPECT_EQ(FirstText("SELECT r FROM v WHERE k = 12"), "-123456.79");
  EXPECT_EQ(FirstText("SELECT f FROM v WHERE k = 12"), "123456789012345.67");
  EXPECT_EQ(FirstText("SELECT r FROM v WHERE k = 11"), "-1E14");
}

// Parameters given as text in the type SQLDescribeParam describes (as
// PDO_ODBC, Node's odbc and Ruby's binding give them), 8-bit and wide, bound
// and at execution: money and smallmoney take their whole ranges (described
// as decimals of 19 and 10 digits, 4 decimals), a datetimeoffset the local
// time and offset its text names (none is +00:00; one beyond 14:00, or a
// time at UTC outside the calendar, is 22008 with its reason), a time and a
// datetime2 every digit of their scale. Each value is read back on another
// statement.
TEST_F(TextBinding, DescribedParametersTakeTheirText) {
  constexpr const char* kOutsideAtUtc = "The time at UTC is outside 0001-01-01 .. 9999-12-31";
  const struct Case {
    const char* Declaration;
    const char* Given;
    const char* Stored;  // nullptr: refused, 22008
    const char* Reason = nullptr;  // of the refusal
  } cases[] = {
      {"money", "922337203685477.5807", "922337203685477.5807"},
      {"money", "-922337203685477.5808", "-922337203685477.5808"},
      {"money", "12345.6789", "12345.6789"},
      {"smallmoney", "214748.3647", "214748.3647"},
      {"smallmoney", "-214748.3648", "-214748.3648"},
      {"smallmoney", "1", "1.0000"},
      {"datetimeoffset(7)", "2024-02-29 23:59:59.1234567 +05:30", "2024-02-29 23:59:59.1234567 +05:30"},
      {"datetimeoffset(7)", "2024-02-29 23:59:59.1234567+05:30", "2024-02-29 23:59:59.1234567 +05:30"},
      {"datetimeoffset(7)", "2024-01-01 01:00:00 +05:45", "2024-01-01 01:00:00.0000000 +05:45"},
      {"datetimeoffset(7)", "2024-12-31 23:00:00 -14:00", "2024-12-31 23:00:00.0000000 -14:00"},
      {"datetimeoffset(7)", "2024-02-29 12:00:00 +00:00", "2024-02-29 12:00:00.0000000 +00:00"},
      {"datetimeoffset(7)", "2024-02-29 12:00:00.5", "2024-02-29 12:00:00.5000000 +00:00"},
      {"datetimeoffset(3)", "2024-02-29 23:59:59.123 -08:00", "2024-02-29 23:59:59.123 -08:00"},
      {"datetimeoffset(0)", "2024-02-29 23:59:59 +14:00", "2024-02-29 23:59:59 +14:00"},
      {"datetimeoffset(7)", "2024-02-29 23:59:59 +14:01", nullptr, "Time zone offset 841 minutes is out of range"},
      {"datetimeoffset(7)", "2024-02-29 23:59:59 -15:00", nullptr, "Time zone offset -900 minutes is out of range"},
      // Its UTC time must lie within 0001-01-01 .. 9999-12-31 too.
      {"datetimeoffset(7)", "0001-01-01 00:00:00 +05:00", nullptr, kOutsideAtUtc},
      {"datetimeoffset(7)", "9999-12-31 23:00:00 -05:00", nullptr, kOutsideAtUtc},
      {"datetimeoffset(7)", "9999-12-31 10:00:00 -14:00", nullptr, kOutsideAtUtc},
      {"datetimeoffset(7)", "0001-01-01 05:00:00 +05:00", "0001-01-01 05:00:00.0000000 +05:00"},
      {"time(7)", "23:59:59.1234567", "23:59:59.1234567"},
      {"time(7)", "00:00:00.0000001", "00:00:00.0000001"},
      {"time(3)", "12:34:56.789", "12:34:56.789"},
      {"datetime2(7)", "2024-02-29 23:59:59.1234567", "2024-02-29 23:59:59.1234567"},
  };
  SQLHSTMT reader = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &reader), SQL_SUCCESS);
  // `sql` run on `reader`, leaving the prepared INSERT alone.
  const auto onReader = [&](const std::string& sql) {
    std::u16string text = Wide(sql);
    const SQLRETURN rc = SQLExecDirectW(reader, Sql(text), SQL_NTS);
    EXPECT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql;
  };
  // The stored value as text, read on `reader`.
  const auto stored = [&] {
    char text[64] = {};
    SQLLEN ind = 0;
    onReader("SELECT c FROM v");
    EXPECT_EQ(SQLFetch(reader), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(reader, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
    EXPECT_EQ(SQLFreeStmt(reader, SQL_CLOSE), SQL_SUCCESS);
    return std::string(text);
  };
  InBothCommitModes([&] {
    for (const Case& c : cases) {
      Run(std::string("CREATE TABLE v (c ") + c.Declaration + ")");
      ASSERT_EQ(Prepare("INSERT INTO v VALUES (?)"), SQL_SUCCESS) << FirstMessage();
      SQLSMALLINT type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      ASSERT_EQ(SQLDescribeParam(FStmt, 1, &type, &size, &digits, &nullable), SQL_SUCCESS) << FirstMessage();
      if (std::string(c.Declaration).ends_with("money")) {
        EXPECT_EQ(type, SQL_DECIMAL);
        EXPECT_EQ(size, c.Declaration[0] == 's' ? 10u : 19u);
        EXPECT_EQ(digits, 4);
      }
      for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
        const std::u16string wide = Wide(c.Given);
        std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, FWideText);
        std::strncpy(FText, c.Given, sizeof FText - 1);
        SQLPOINTER buffer = cType == SQL_C_CHAR ? SQLPOINTER(FText) : SQLPOINTER(FWideText);
        ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, cType, type, size, digits, buffer,
                                   cType == SQL_C_CHAR ? sizeof FText : sizeof FWideText, &FTextInd),
                  SQL_SUCCESS);
        for (const bool atExecution : {false, true}) {
          SCOPED_TRACE(std::string(c.Given) + " into " + c.Declaration + (cType == SQL_C_CHAR ? " as 8-bit" : " as wide") +
                       (atExecution ? " text at execution" : " text"));
          onReader("DELETE FROM v");
          const SQLRETURN rc = RunWithBuffer(buffer, atExecution);
          if (!c.Stored) {
            EXPECT_EQ(rc, SQL_ERROR);
            const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt);
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].State, "22008");
            EXPECT_EQ(records[0].Message, std::string("[Norvane][ODBC]Datetime field overflow: ") + c.Reason);
            continue;
          }
          ASSERT_EQ(rc, SQL_SUCCESS) << FirstMessage();
          EXPECT_EQ(stored(), c.Stored);
        }
      }
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      Run("DROP TABLE v");
    }
  });
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, reader), SQL_SUCCESS);
  // A procedure's money parameters are described alike.
  Run("CREATE PROCEDURE moneys @m money, @s smallmoney AS RETURN 0");
  ASSERT_EQ(Prepare("{call moneys(?, ?)}"), SQL_SUCCESS) << FirstMessage();
  for (const SQLUSMALLINT marker : {1, 2}) {
    SQLSMALLINT type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeParam(FStmt, marker, &type, &size, &digits, &nullable), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(std::vector<SQLLEN>({type, SQLLEN(size), digits}),
              std::vector<SQLLEN>({SQL_DECIMAL, marker == 1 ? 19 : 10, 4}));
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Run("DROP PROCEDURE moneys");
}

// A parameter array of datetimeoffset text (one native batch): each row
// keeps the offset its text names, a row without one is at +00:00; also
// when the stated size is a datetime2's (27), where the text tells, and the
// row that names an offset comes after one that does not.
TEST_F(TextBinding, DateTimeOffsetTextInAnArray) {
  InBothCommitModes([&] {
    for (const SQLULEN size : {SQLULEN(34), SQLULEN(27)}) {
      SCOPED_TRACE("stated size " + std::to_string(size));
      Run("CREATE TABLE v (k int, o datetimeoffset(7))");
      const SQLINTEGER keys[4] = {1, 2, 3, 4};
      char texts[4][40] = {"2024-02-29 23:59:59.1234567", "2024-02-29 23:59:59.1234567 +05:30",
                           "2024-02-29 23:59:59.1234567-08:00", "2024-02-29 23:59:59.1234567"};
      SQLLEN lengths[4] = {SQL_NTS, SQL_NTS, SQL_NTS, SQL_NTS};
      ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(4), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, SQLPOINTER(keys), 0,
                                 nullptr),
                SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_TIMESTAMP, size, 7, texts,
                                 sizeof texts[0], lengths),
                SQL_SUCCESS);
      Run("INSERT INTO v VALUES (?, ?)");
      ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      ASSERT_EQ(Exec("SELECT o FROM v ORDER BY k"), SQL_SUCCESS) << FirstMessage();
      std::vector<std::string> stored;
      char text[64];
      SQLLEN ind = 0;
      while (SQLFetch(FStmt) == SQL_SUCCESS) {
        ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS) << FirstMessage();
        stored.emplace_back(text);
      }
      EXPECT_EQ(stored, (std::vector<std::string>{"2024-02-29 23:59:59.1234567 +00:00",
                                                  "2024-02-29 23:59:59.1234567 +05:30",
                                                  "2024-02-29 23:59:59.1234567 -08:00",
                                                  "2024-02-29 23:59:59.1234567 +00:00"}));
      Run("DROP TABLE v");
    }
  });
}

// A datetimeoffset(0) read as text goes back with the type and size
// SQLDescribeCol gives it (SQL_TYPE_TIMESTAMP, 26: a datetime2(6)'s size
// too): its text's offset makes it a datetimeoffset, bound and at execution.
TEST_F(TextBinding, DescribedOffsetOfScaleZeroGoesBack) {
  InBothCommitModes([&] {
    Run("CREATE TABLE v (k int, o datetimeoffset(0))");
    Run("INSERT INTO v VALUES (0, '2020-06-15 12:34:56 +05:30')");
    ASSERT_EQ(Exec("SELECT o FROM v"), SQL_SUCCESS) << FirstMessage();
    SQLSMALLINT type = 0, digits = -1, nullable = 0;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(FStmt, 1, nullptr, 0, nullptr, &type, &size, &digits, &nullable), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_TYPE_TIMESTAMP);
    EXPECT_EQ(size, 26u);
    const std::string read = FirstText("SELECT o FROM v");
    ASSERT_EQ(read, "2020-06-15 12:34:56 +05:30");
    SQLINTEGER key = 0;
    for (const bool atExecution : {false, true}) {
      SCOPED_TRACE(atExecution ? "at execution" : "bound");
      PrepareText("INSERT INTO v VALUES (?, ?)", type, size, digits);
      ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, type, size, digits, FText, sizeof FText,
                                 &FTextInd),
                SQL_SUCCESS);
      ++key;
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &key, 0, nullptr),
                SQL_SUCCESS);
      EXPECT_EQ(RunWithText(read.c_str(), atExecution), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(FirstText("SELECT o FROM v WHERE k = " + std::to_string(key)), read);
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    Run("DROP TABLE v");
  });
}

// Text for an integer is a numeric literal (a sign, digits, a point, an
// exponent, blanks around) or invalid (22018): "x", "$" and "0x" start no
// hexadecimal digits. As a parameter bound, at execution and in an array;
// as a text column read into a C integer.
TEST_F(TextBinding, IntegerTextIsANumericLiteral) {
  const struct Case {
    const char* Text;
    SQLRETURN Rc;
    const char* State;
    const char* Stored;  // nullptr: nothing
  } cases[] = {
      {"x10", SQL_ERROR, "22018", nullptr},       {"0x1F", SQL_ERROR, "22018", nullptr},
      {"x4", SQL_ERROR, "22018", nullptr},        {"$10", SQL_ERROR, "22018", nullptr},
      {"-0x0", SQL_ERROR, "22018", nullptr},      {"1e3", SQL_SUCCESS, "", "1000"},
      {" -12 ", SQL_SUCCESS, "", "-12"},          {"+7", SQL_SUCCESS, "", "7"},
      {"3.9", SQL_SUCCESS_WITH_INFO, "01S07", "3"},
  };
  InBothCommitModes([&] {
    Run("CREATE TABLE v (n int)");
    for (const Case& c : cases) {
      for (const bool atExecution : {false, true}) {
        SCOPED_TRACE(std::string("'") + c.Text + "'" + (atExecution ? " at execution" : " bound"));
        Run("DELETE FROM v");
        PrepareText("INSERT INTO v VALUES (?)", SQL_INTEGER, 10, 0);
        EXPECT_EQ(RunWithText(c.Text, atExecution), c.Rc) << FirstMessage();
        EXPECT_EQ(FirstState(), c.State);
        EXPECT_EQ(FirstText("SELECT n FROM v"), c.Stored ? c.Stored : "no row: ");
      }
    }
    // In an array: the row of hexadecimal text is refused, and the array
    // stops there as at any refused set.
    Run("DELETE FROM v");
    char texts[4][8] = {"5", "6", "x10", "7"};
    SQLLEN lengths[4] = {SQL_NTS, SQL_NTS, SQL_NTS, SQL_NTS};
    SQLUSMALLINT statuses[4] = {};
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(4), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 10, 0, texts, sizeof texts[0],
                               lengths),
              SQL_SUCCESS);
    EXPECT_EQ(Exec("INSERT INTO v VALUES (?)"), SQL_ERROR);
    EXPECT_EQ(FirstState(), "22018");
    EXPECT_EQ(std::vector<SQLUSMALLINT>(statuses, statuses + 4),
              (std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_ERROR, SQL_PARAM_UNUSED}));
    ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_PARAM_STATUS_PTR, nullptr, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    EXPECT_EQ(FirstText("SELECT SUM(n) FROM v"), "11");
    // A text column read into a C integer, by SQLGetData and bound.
    for (const char* text : {"x10", "0x1F", "$10"}) {
      SCOPED_TRACE(std::string("column '") + text + "'");
      const std::string select = std::string("SELECT CAST('") + text + "' AS varchar(10))";
      ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
      SQLINTEGER n = 0;
      EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_ERROR);
      EXPECT_EQ(FirstState(), "22018");
      ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);
      EXPECT_EQ(SQLFetch(FStmt), SQL_ERROR);
      EXPECT_EQ(FirstState(), "22018");
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    }
    Run("DROP TABLE v");
  });
}

// A value SQLPutData refuses ends the wait for data in the driver as in the
// Driver Manager: the prepared INSERT runs again for the next row, so a loop
// of rows loses only the bad one.
TEST_F(TextBinding, RefusedPieceEndsTheWaitForData) {
  InBothCommitModes([&] {
    Run("CREATE TABLE v (k int, n int)");
    SQLINTEGER key = 0;
    PrepareText("INSERT INTO v VALUES (?, ?)", SQL_INTEGER, 10, 0);
    // The text goes second: rebind it there and the key first.
    ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_INTEGER, 10, 0, FText, sizeof FText,
                               &FTextInd),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &key, 0, nullptr),
              SQL_SUCCESS);
    const char* values[] = {"1", "two", "3", "4"};
    for (key = 1; key <= 4; ++key) {
      SCOPED_TRACE("row " + std::to_string(key));
      const SQLRETURN rc = RunWithText(values[key - 1], true);
      if (key != 2) {
        EXPECT_EQ(rc, SQL_SUCCESS) << FirstMessage();
        continue;
      }
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(FirstState(), "22018");
      // Nothing waits any more.
      SQLPOINTER token = nullptr;
      EXPECT_EQ(SQLParamData(FStmt, &token), SQL_ERROR);
      EXPECT_EQ(FirstState(), "HY010");
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(Exec("SELECT k, CAST(n AS varchar(10)) FROM v ORDER BY k"), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(FetchPairs(), (std::vector<std::string>{"1=1", "3=3", "4=4"}));
    Run("DROP TABLE v");
  });
}

}  // namespace
}  // namespace tarnell::test
