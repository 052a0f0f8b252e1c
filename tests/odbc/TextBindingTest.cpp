// Values and descriptions as clients that bind everything as text meet them
// (PHP's PDO_ODBC and odbc_*): every parameter given as SQL_C_CHAR, a
// column's buffer sized by its display size, a prepared statement run row
// after row with values at execution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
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
    FTextInd = atExecution ? SQLLEN(SQL_DATA_AT_EXEC) : SQLLEN(SQL_NTS);
    SQLRETURN rc = SQLExecute(FStmt);
    if (!atExecution || rc != SQL_NEED_DATA) return rc;
    SQLPOINTER token = nullptr;
    if ((rc = SQLParamData(FStmt, &token)) != SQL_NEED_DATA) return rc;
    EXPECT_EQ(token, FText);
    if ((rc = SQLPutData(FStmt, FText, SQL_NTS)) != SQL_SUCCESS) return rc;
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

// A time stamp given as text keeps every digit the parameter's scale allows
// (100 ns at 7), rounded to it, bound and at execution; one that rounds past
// 9999-12-31 is refused by the driver, in its own name, as ODBC's 22008.
TEST_F(TextBinding, TimeStampTextKeepsTheScalesDigits) {
  const struct Case {
    SQLSMALLINT Digits;
    const char* Given;
    const char* Stored;  // nullptr: refused
  } cases[] = {
      {7, "2024-02-29 23:59:59.1234567", "2024-02-29 23:59:59.1234567"},
      {7, "2024-02-29 23:59:59.123456789", "2024-02-29 23:59:59.1234568"},
      {7, "2024-02-29 23:59:59.0000001", "2024-02-29 23:59:59.0000001"},
      {5, "2024-02-29 23:59:59.1234567", "2024-02-29 23:59:59.1234600"},
      {3, "2024-02-29 23:59:59.9996", "2024-03-01 00:00:00.0000000"},
      {0, "2024-02-29 23:59:59.4999999", "2024-02-29 23:59:59.0000000"},
      {7, "9999-12-31 23:59:59.9999999", "9999-12-31 23:59:59.9999999"},
      {6, "9999-12-31 23:59:59.9999999", nullptr},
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
