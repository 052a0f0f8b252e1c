// sql_variant values as a server sends them, each with its base type: read
// as text (8-bit and UTF-16, bound, by SQLGetData whole and in parts) they
// give the text a column of the base type gives; read as SQL_C_BINARY or
// SQL_C_DEFAULT, the bytes of the base type's structure. A value is not sent
// as a sql_variant: such an input parameter is refused by name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "odbc/OdbcTestSupport.h"
#include "odbc/StatementFixture.h"

namespace tarnell::test {
namespace {

constexpr SQLSMALLINT kSSVariant = -150;

class VariantValues : public StatementFixture {
 protected:
  void TearDown() override {
    Exec("DROP TABLE v");
    StatementFixture::TearDown();
  }

  // The text of column `column` of the open row read as `cType` in one call.
  std::string WholeText(SQLUSMALLINT column, SQLSMALLINT cType) {
    char16_t buffer[128] = {};
    SQLLEN length = 0;
    EXPECT_EQ(SQLGetData(FStmt, column, cType, buffer, sizeof buffer, &length), SQL_SUCCESS) << FirstMessage();
    if (cType == SQL_C_WCHAR) return Narrow(std::u16string_view(buffer, size_t(length / 2)));
    return std::string(reinterpret_cast<const char*>(buffer), size_t(length));
  }

  // The same read in parts of `room` bytes (the terminator among them),
  // joined; every part but the last is 01004 with the length left.
  std::string TextInParts(SQLUSMALLINT column, SQLSMALLINT cType, SQLLEN room) {
    std::string joined;
    for (;;) {
      char buffer[16] = {};
      SQLLEN length = 0;
      const SQLRETURN rc = SQLGetData(FStmt, column, cType, buffer, room, &length);
      if (rc == SQL_NO_DATA) break;
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstMessage();
      if (!SQL_SUCCEEDED(rc)) break;
      const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
      const size_t part = rc == SQL_SUCCESS ? size_t(length) : size_t(room) - unit;
      if (cType == SQL_C_WCHAR) {
        for (size_t i = 0; i < part; i += 2) joined += buffer[i];  // the texts are ASCII
      } else {
        joined.append(buffer, part);
      }
      if (rc == SQL_SUCCESS) break;
    }
    return joined;
  }

  // The bytes of column `column` read as `cType` (SQL_C_BINARY or SQL_C_DEFAULT), in hexadecimal.
  std::string Bytes(SQLUSMALLINT column, SQLSMALLINT cType) {
    unsigned char buffer[64] = {};
    SQLLEN length = 0;
    EXPECT_EQ(SQLGetData(FStmt, column, cType, buffer, sizeof buffer, &length), SQL_SUCCESS) << FirstMessage();
    std::string hex;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (SQLLEN i = 0; i < length && i < SQLLEN(sizeof buffer); ++i) {
      hex += kDigits[buffer[i] >> 4];
      hex += kDigits[buffer[i] & 0x0F];
    }
    return hex;
  }
};

// One value of each base type whose text or bytes its variant kind alone
// would not give. Text: what the base type's column gives (checked too);
// Bytes: its structure as SQL_C_BINARY reads it (empty: not checked here).
struct VariantCase {
  const char* Value;  // T-SQL of the base type's value
  const char* Text;
  const char* Bytes;
};

const VariantCase kVariantCases[] = {
    // The time at its own offset, not the UTC time labelled with it.
    {"CAST('2020-06-15 12:34:56.1234567 +05:30' AS datetimeoffset(7))", "2020-06-15 12:34:56.1234567 +05:30",
     // SQL_SS_TIMESTAMPOFFSET_STRUCT: 2020-06-15 12:34:56, 123456700 ns, +05:30.
     "E40706000F000C0022003800BCCC5B0705001E00"},
    {"CAST('2020-06-15 00:00:00 -14:00' AS datetimeoffset(0))", "2020-06-15 00:00:00 -14:00",
     "E40706000F0000000000000000000000F2FF0000"},
    {"CAST(0x00FF AS varbinary(10))", "00FF", "00FF"},
    {"CAST(0x01 AS binary(4))", "01000000", "01000000"},
    {"CAST(2.2250738585072014e-308 AS float)", "2.2250738585072014E-308", ""},
    {"CAST(3.4028235e38 AS real)", "3.4028235E38", ""},
    {"CAST(1 AS bit)", "1", "01"},
    {"CAST(0 AS bit)", "0", "00"},
    // SQL_SS_TIME2_STRUCT: 12:34:56, 789000000 ns.
    {"CAST('12:34:56.789' AS time(3))", "12:34:56.789", "0C00220038000000402F072F"},
    {"CAST('23:59:59.9999999' AS time(7))", "23:59:59.9999999", "17003B003B0000009CC99A3B"},
    {"CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier)", "6F9619FF-8B86-D011-B42D-00C04FC964FF",
     ""},
    // SQL_NUMERIC_STRUCT: precision 10, scale 4, positive, 123456780.
    {"CAST(12345.678 AS decimal(10,4))", "12345.6780", "0A0401" "0CCD5B07000000000000000000000000"},
    {"CAST(-0.5 AS numeric(38,2))", "-0.50", "260200" "32000000000000000000000000000000"},
    {"CAST(12345678901234567890.12 AS decimal(22,2))", "12345678901234567890.12",
     "160201" "143A20D80B3B12ED4200000000000000"},
    // SQL_DATE_STRUCT.
    {"CAST('2020-06-15' AS date)", "2020-06-15", "E40706000F00"},
    // SQL_TIMESTAMP_STRUCT of each time stamp, with its own fraction digits as text.
    {"CAST('2020-06-15 12:34:56.123' AS datetime)", "2020-06-15 12:34:56.123", "E40706000F000C0022003800C0D45407"},
    {"CAST('2020-06-15 12:34:00' AS smalldatetime)", "2020-06-15 12:34:00", "E40706000F000C0022000000" "00000000"},
    {"CAST('2020-06-15 12:34:56.1234567' AS datetime2(7))", "2020-06-15 12:34:56.1234567",
     "E40706000F000C0022003800BCCC5B07"},
    {"CAST('0001-01-01 00:00:00' AS datetime2(0))", "0001-01-01 00:00:00", "010001000100000000000000" "00000000"},
};

// Each variant read as text, in both commit modes: 8-bit and UTF-16 by
// SQLGetData, bound, and in parts of 7 bytes (the last ones included); the
// same text as the base type's own column gives.
TEST_F(VariantValues, TextOfEachBaseType) {
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const VariantCase& c : kVariantCases) {
      SCOPED_TRACE(c.Value);
      const std::string select = std::string("SELECT CAST(") + c.Value + " AS sql_variant), " + c.Value;
      ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(WholeText(1, SQL_C_CHAR), c.Text);
      EXPECT_EQ(WholeText(2, SQL_C_CHAR), c.Text) << "the base type's column";
      ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(WholeText(1, SQL_C_WCHAR), c.Text);
      for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
        ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
        EXPECT_EQ(TextInParts(1, cType, cType == SQL_C_CHAR ? 7 : 8), c.Text) << "in parts, C type " << cType;
      }
      ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
      char bound[64] = {};
      SQLLEN boundLength = 0;
      ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, bound, sizeof bound, &boundLength), SQL_SUCCESS);
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(std::string(bound), c.Text) << "bound";
      EXPECT_EQ(boundLength, SQLLEN(std::strlen(c.Text)));
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
      if (mode == SQL_AUTOCOMMIT_OFF) {
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
      }
    }
  }
}

// A variant holding text with U+0000 reads whole, each zero a character:
// 8-bit and UTF-16, by SQLGetData and bound; its length counts every
// character, as its bytes (SQL_C_BINARY) have it.
TEST_F(VariantValues, TextHoldingZerosReadsWhole) {
  Run("CREATE TABLE v (n nvarchar(10), c varchar(10))");
  std::u16string wide(u"a\0\0\0b", 5);
  char narrow[] = {'x', 0, 'y'};
  SQLLEN wideLength = SQLLEN(2 * wide.size()), narrowLength = 3;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 10, 0, wide.data(), 0, &wideLength),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, narrow, 0, &narrowLength),
            SQL_SUCCESS);
  Run("INSERT INTO v VALUES (?, ?)");
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  const struct Case {
    const char* Column;
    std::u16string Text;
  } cases[] = {{"n", wide}, {"c", std::u16string(u"x\0y", 3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Column);
    const std::string select = std::string("SELECT CAST(") + c.Column + " AS sql_variant) FROM v";
    for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
      const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
      for (const bool bound : {false, true}) {
        SCOPED_TRACE(std::string(cType == SQL_C_WCHAR ? "SQL_C_WCHAR" : "SQL_C_CHAR") + (bound ? " bound" : ""));
        char buffer[64];
        std::memset(buffer, 0x7F, sizeof buffer);
        SQLLEN length = 0;
        ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
        if (bound) {
          ASSERT_EQ(SQLBindCol(FStmt, 1, cType, buffer, sizeof buffer, &length), SQL_SUCCESS);
        }
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
        if (!bound) {
          ASSERT_EQ(SQLGetData(FStmt, 1, cType, buffer, sizeof buffer, &length), SQL_SUCCESS) << FirstMessage();
        }
        ASSERT_EQ(length, SQLLEN(c.Text.size() * unit));
        std::u16string read;
        for (size_t i = 0; i < c.Text.size(); ++i) {
          char16_t u = 0;
          std::memcpy(&u, buffer + i * unit, unit);
          read += u;
        }
        EXPECT_EQ(read, c.Text);
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
      }
    }
  }
}

// A variant of a bit, a decimal, a date, a time or a time stamp read as
// bytes gives its base type's byte or structure, the same as SQL_C_DEFAULT,
// bound and by SQLGetData; so does one kept in a sql_variant column.
TEST_F(VariantValues, BytesOfEachBaseType) {
  for (const VariantCase& c : kVariantCases) {
    if (*c.Bytes == '\0') continue;
    SCOPED_TRACE(c.Value);
    const std::string select = std::string("SELECT CAST(") + c.Value + " AS sql_variant)";
    for (const SQLSMALLINT cType : {SQL_C_BINARY, SQL_C_DEFAULT}) {
      ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(Bytes(1, cType), c.Bytes) << "C type " << cType;
    }
    ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
    unsigned char bound[64] = {};
    SQLLEN length = 0;
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_BINARY, bound, sizeof bound, &length), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(length * 2, SQLLEN(std::strlen(c.Bytes))) << "bound";
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  }
  // A bit is the number its column gives, 1, not a Boolean's -1.
  ASSERT_EQ(Exec("SELECT CAST(CAST(1 AS bit) AS sql_variant)"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  SQLINTEGER number = 0;
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &number, 0, nullptr), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(number, 1);
  Run("CREATE TABLE v (id int, s sql_variant)");
  Run("INSERT INTO v VALUES (1, CAST(CAST('2020-06-15' AS date) AS sql_variant))");
  ASSERT_EQ(Exec("SELECT s, CAST(s AS varchar(20)) FROM v"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Bytes(1, SQL_C_BINARY), "E40706000F00");
  EXPECT_EQ(WholeText(2, SQL_C_CHAR), "2020-06-15") << "the server's own conversion of the variant";
}

// A sql_variant input or input/output parameter is refused by name (HYC00),
// at SQLBindParameter and, for a record typed through the descriptor, at
// execution, for every C type; nothing reaches the server. A NULL, which has
// no base type, is stored (in both commit modes); a value given after such a
// bind is refused at execution. An output one is still bound.
TEST_F(VariantValues, VariantInputParameterIsRefused) {
  Run("CREATE TABLE v (id int, s sql_variant)");
  char text[] = "abc";
  SQLINTEGER number = 5;
  SQLLEN length = 3;
  const struct {
    SQLSMALLINT CType;
    SQLPOINTER Value;
  } values[] = {{SQL_C_CHAR, text}, {SQL_C_WCHAR, text}, {SQL_C_BINARY, text}, {SQL_C_DEFAULT, text},
                {SQL_C_SLONG, &number}};
  for (const SQLSMALLINT direction : {SQL_PARAM_INPUT, SQL_PARAM_INPUT_OUTPUT}) {
    for (const auto& v : values) {
      SCOPED_TRACE("direction " + std::to_string(direction) + ", C type " + std::to_string(v.CType));
      EXPECT_EQ(SQLBindParameter(FStmt, 1, direction, v.CType, kSSVariant, 8000, 0, v.Value, 4, &length), SQL_ERROR);
      EXPECT_EQ(FirstState(), "HYC00");
      EXPECT_NE(FirstMessage().find("a sql_variant parameter is not supported"), std::string::npos) << FirstMessage();
    }
  }
  // Typed through the IPD: the execution refuses it.
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, nullptr),
            SQL_SUCCESS);
  SQLHDESC ipd = SQL_NULL_HDESC;
  ASSERT_EQ(SQLGetStmtAttr(FStmt, SQL_ATTR_IMP_PARAM_DESC, &ipd, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescField(ipd, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQLLEN(kSSVariant)), 0),
            SQL_SUCCESS);
  EXPECT_EQ(Exec("INSERT INTO v VALUES (1, ?)"), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HYC00");
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT COUNT(*) FROM v"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  SQLINTEGER rows = -1;
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &rows, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(rows, 0);
  // A NULL is stored; a value in its place is refused at execution.
  InBothCommitModes([&] {
    Run("DELETE FROM v");
    SQLLEN nullInd = SQL_NULL_DATA;
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, kSSVariant, 8000, 0, text, 4, &nullInd),
              SQL_SUCCESS)
        << FirstMessage();
    EXPECT_EQ(Exec("INSERT INTO v VALUES (2, ?)"), SQL_SUCCESS) << FirstMessage();
    nullInd = 3;
    EXPECT_EQ(Exec("INSERT INTO v VALUES (3, ?)"), SQL_ERROR);
    EXPECT_EQ(FirstState(), "HYC00");
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(Exec("SELECT id, CASE WHEN s IS NULL THEN 'NULL' ELSE 'value' END FROM v"), SQL_SUCCESS)
        << FirstMessage();
    EXPECT_EQ(FetchPairs(), std::vector<std::string>{"2=NULL"});
  });
  // An output parameter of the type is still taken.
  char out[16] = {};
  SQLLEN outLength = 0;
  EXPECT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, SQL_C_CHAR, kSSVariant, 8000, 0, out, sizeof out, &outLength),
            SQL_SUCCESS);
}

}  // namespace
}  // namespace tarnell::test
