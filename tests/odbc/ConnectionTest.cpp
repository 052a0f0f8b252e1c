// Connection settings that change what statements see, through unixODBC's
// Driver Manager on a connection to the test server: "String Types" maps the
// character columns to 8-bit or UTF-16 strings and text values.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "odbc/OdbcSession.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

class ConnectionSettings : public ServerSuite {
 protected:
  // A new session, with `extra` after the suite's keywords.
  void Connect(const std::string& extra) {
    FSession.reset();
    FSession = std::make_unique<TOdbcSession>();
    ASSERT_EQ(FSession->Connect(Server->port(), extra), SQL_SUCCESS) << FSession->Diagnostic();
    FStmt = FSession->Stmt;
  }
  SQLRETURN Exec(const std::u16string& sql) { return FSession->Exec(sql); }
  std::string FirstMessage() const { return FSession->Diagnostic(); }

  std::unique_ptr<TOdbcSession> FSession;
  SQLHSTMT FStmt = SQL_NULL_HSTMT;
};

// Each character type described under each setting, and its value read back
// whole as UTF-16 (the 8-bit forms hold what the ANSI code page holds).
TEST_F(ConnectionSettings, StringTypesMapTheCharacterColumns) {
  Connect("");
  ASSERT_EQ(Exec(u"CREATE TABLE st (c char(4), v varchar(40), tx text, nc nchar(4), nv nvarchar(40), nt ntext,"
                 u" vm varchar(max), nm nvarchar(max))"),
            SQL_SUCCESS)
      << FirstMessage();
  const std::u16string v = u"d\u00E9j\u00E0";  // four characters of the ANSI code page
  ASSERT_EQ(Exec(u"INSERT INTO st VALUES ('" + v + u"', '" + v + u" vu', '" + v + u" t', N'" + v + u"', N'" + v +
                 u" vu', N'" + v + u" t', '" + v + u" m', N'" + v + u" m')"),
            SQL_SUCCESS)
      << FirstMessage();
  const std::u16string expected[] = {v, v + u" vu", v + u" t", v, v + u" vu", v + u" t", v + u" m", v + u" m"};
  struct Setting {
    const char* keyword;
    SQLSMALLINT types[8];
  } settings[] = {
      {"", {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR, SQL_LONGVARCHAR,
            SQL_WLONGVARCHAR}},
      {"String Types=Default", {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR,
                                SQL_LONGVARCHAR, SQL_WLONGVARCHAR}},
      {"String Types=Ansi", {SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR, SQL_CHAR, SQL_VARCHAR, SQL_LONGVARCHAR,
                             SQL_LONGVARCHAR, SQL_LONGVARCHAR}},
      {"String Types=Unicode", {SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR, SQL_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR,
                                SQL_WLONGVARCHAR, SQL_WLONGVARCHAR}},
  };
  for (const Setting& setting : settings) {
    SCOPED_TRACE(setting.keyword);
    Connect(setting.keyword);
    ASSERT_EQ(Exec(u"SELECT c, v, tx, nc, nv, nt, vm, nm FROM st"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    for (SQLUSMALLINT i = 1; i <= std::size(expected); ++i) {
      SCOPED_TRACE(i);
      SQLSMALLINT type = 0;
      ASSERT_EQ(SQLDescribeColW(FStmt, i, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr), SQL_SUCCESS);
      EXPECT_EQ(type, setting.types[i - 1]);
      SQLWCHAR text[64] = {};
      SQLLEN length = 0;
      ASSERT_EQ(SQLGetData(FStmt, i, SQL_C_WCHAR, text, sizeof text, &length), SQL_SUCCESS) << FirstMessage();
      EXPECT_TRUE(std::u16string(reinterpret_cast<char16_t*>(text)) == expected[i - 1]);
    }
  }
  EXPECT_EQ(Exec(u"DROP TABLE st"), SQL_SUCCESS) << FirstMessage();
}

// A one- or two-digit year in date text is one of the hundred years up to 2049.
TEST_F(ConnectionSettings, TwoDigitYearsOfDateText) {
  struct {
    const char* keyword;
    const char* text;
    const char* expected;
  } cases[] = {{"", "60-01-02", "1960-01-02 00:00:00.000"},
               {"", "49-01-02", "2049-01-02 00:00:00.000"},
               {"", "7-01-02", "2007-01-02 00:00:00.000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + c.text);
    Connect(c.keyword);
    SQLCHAR text[32] = {};
    std::strcpy(reinterpret_cast<char*>(text), c.text);
    SQLLEN length = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_TYPE_TIMESTAMP, 23, 3, text, sizeof text, &length),
              SQL_SUCCESS);
    ASSERT_EQ(Exec(u"SELECT ?"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    char date[64] = {};
    ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, date, sizeof date, nullptr), SQL_SUCCESS) << FirstMessage();
    EXPECT_STREQ(date, c.expected);
  }
}

// The columns of a SELECT over one table name their table and column.
TEST_F(ConnectionSettings, ColumnsNameTheirTable) {
  Connect("");
  ASSERT_EQ(Exec(u"CREATE TABLE named (id int, label varchar(10))"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(Exec(u"SELECT label AS shown FROM named"), SQL_SUCCESS) << FirstMessage();
  auto text = [&](SQLUSMALLINT field) {
    SQLWCHAR value[64] = {};
    EXPECT_EQ(SQLColAttributeW(FStmt, 1, field, value, sizeof value, nullptr, nullptr), SQL_SUCCESS) << field;
    return Narrow(reinterpret_cast<char16_t*>(value));
  };
  EXPECT_EQ(text(SQL_DESC_BASE_TABLE_NAME), "named");
  EXPECT_EQ(text(SQL_DESC_TABLE_NAME), "named");
  EXPECT_EQ(text(SQL_DESC_BASE_COLUMN_NAME), "label");
  EXPECT_EQ(text(SQL_DESC_NAME), "shown");
  EXPECT_EQ(Exec(u"DROP TABLE named"), SQL_SUCCESS) << FirstMessage();
}

}  // namespace
}  // namespace tarnell::test
