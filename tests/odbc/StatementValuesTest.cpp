// Values through statements as applications bind them: GUIDs read as text,
// large binary parameters, decimals of scale 38, the escape scan switched
// off, the names markers take on the wire, and each common C type bound to
// each column type, in and out.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "odbc/OdbcSession.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/RawServer.h"
#include "odbc/StatementFixture.h"

namespace tarnell::test {
namespace {

class StatementValues : public StatementFixture {
 protected:
  void TearDown() override {
    for (const char* table : {"g", "v"}) Exec(std::string("DROP TABLE ") + table);
    for (const char* procedure : {"echo", "described", "rows_out", "out_value"}) Exec(std::string("DROP PROCEDURE IF EXISTS ") + procedure);
    StatementFixture::TearDown();
  }
  // Whether the request log holds a line that contains `text`.
  static bool Logged(const std::string& text) {
    for (const std::string& line : RequestLog())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

// SQL Server's xml type code.
constexpr SQLSMALLINT kSSXml = -152;
constexpr const char* kGuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// A GUID read as text is the 36-character form without braces, bound or by
// SQLGetData, 8-bit or UTF-16; as SQL_C_GUID it is the structure; a buffer
// sized from the column size (36 + 1) holds it whole.
TEST_F(StatementValues, GuidAsText) {
  Run("CREATE TABLE g (id uniqueidentifier)");
  Run(std::string("INSERT INTO g VALUES ('") + kGuid + "')");
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  ASSERT_EQ(Exec("SELECT id, id AS w, id AS s FROM g"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLDescribeColW(FStmt, 1, nullptr, 0, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
  EXPECT_EQ(type, SQL_GUID);
  ASSERT_EQ(size, 36u);
  char bound[37] = {};
  SQLLEN boundInd = 0;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, bound, sizeof bound, &boundInd), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(std::string(bound), kGuid);
  EXPECT_EQ(boundInd, 36);
  SQLWCHAR wide[37] = {};
  SQLLEN wideInd = 0;
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_WCHAR, wide, sizeof wide, &wideInd), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(wide)), kGuid);
  EXPECT_EQ(wideInd, 72);
  SQLGUID guid = {};
  ASSERT_EQ(SQLGetData(FStmt, 3, SQL_C_GUID, &guid, sizeof guid, nullptr), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(guid.Data1, 0x6F9619FFu);
  EXPECT_EQ(guid.Data2, 0x8B86);
  EXPECT_EQ(guid.Data4[7], 0xFF);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);

  // A GUID parameter given and returned as text.
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  Run("CREATE PROCEDURE echo @v uniqueidentifier OUTPUT AS SET @v = @v");
  char text[37] = {};
  std::strcpy(text, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  SQLLEN ind = SQL_NTS;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_GUID, 36, 0, text, sizeof text, &ind),
            SQL_SUCCESS);
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("{call echo(?)}"))) << FirstMessage();
  EXPECT_EQ(std::string(text), kGuid);
  EXPECT_EQ(ind, 36);
}

// Binary parameters past 65,535 bytes go whole, bound as SQL_VARBINARY (with
// a column size or none) and as SQL_LONGVARBINARY, at once or in pieces.
TEST_F(StatementValues, BinaryParametersOver64K) {
  Run("CREATE TABLE v (n int, b varbinary(max))");
  std::vector<uint8_t> value(100000);
  for (size_t i = 0; i < value.size(); ++i) value[i] = uint8_t(i * 7 + i / 256);
  struct Case {
    SQLSMALLINT sqlType;
    SQLULEN size;
    bool pieces;
  } cases[] = {{SQL_VARBINARY, 0, false}, {SQL_VARBINARY, value.size(), false}, {SQL_LONGVARBINARY, value.size(), false},
               {SQL_VARBINARY, 0, true},  {SQL_LONGVARBINARY, 0, true}};
  SQLINTEGER n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(n));
    ++n;
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    SQLLEN length = c.pieces ? SQLLEN(SQL_LEN_DATA_AT_EXEC(SQLLEN(value.size()))) : SQLLEN(value.size());
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, c.sqlType, c.size, 0, value.data(),
                               SQLLEN(value.size()), &length),
              SQL_SUCCESS);
    SQLRETURN rc = Exec("INSERT INTO v VALUES (?, ?)");
    if (c.pieces) {
      ASSERT_EQ(rc, SQL_NEED_DATA) << FirstMessage();
      SQLPOINTER token = nullptr;
      ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
      for (size_t at = 0; at < value.size(); at += 30000)
        ASSERT_EQ(SQLPutData(FStmt, value.data() + at, SQLLEN(std::min<size_t>(30000, value.size() - at))), SQL_SUCCESS);
      rc = SQLParamData(FStmt, &token);
    }
    ASSERT_EQ(rc, SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(Exec("SELECT b FROM v WHERE n = " + std::to_string(n)), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    std::vector<uint8_t> back(value.size() + 10);
    SQLLEN backInd = 0;
    ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_BINARY, back.data(), SQLLEN(back.size()), &backInd), SQL_SUCCESS);
    ASSERT_EQ(backInd, SQLLEN(value.size()));
    back.resize(value.size());
    EXPECT_TRUE(back == value);
  }
}

// SQL Server's decimals take 38 digits after the point: such a parameter is
// accepted and its value round-trips; 39 is refused.
TEST_F(StatementValues, DecimalScale38) {
  Run("CREATE TABLE v (d decimal(38,38))");
  const std::string digits = "0.12345678901234567890123456789012345678";
  char text[64] = {};
  std::strcpy(text, digits.c_str());
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 38, 38, text, sizeof text, nullptr),
            SQL_SUCCESS)
      << FirstMessage();
  ASSERT_EQ(Exec("INSERT INTO v VALUES (?)"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  EXPECT_EQ(FirstText("SELECT d FROM v"), digits);
  EXPECT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 38, 39, text, sizeof text, nullptr),
            SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY104");
}

// SQL_ATTR_NOSCAN reads back as set; when on, the text reaches the server
// with its escape clauses as written.
TEST_F(StatementValues, NoScan) {
  SQLULEN value = 99;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_NOSCAN, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, SQLULEN(SQL_NOSCAN_OFF));
  EXPECT_EQ(FirstText("SELECT {d '2024-01-02'} AS scanned").substr(0, 10), "2024-01-02");
  EXPECT_FALSE(Logged("{d '2024-01-02'} AS scanned"));
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_NOSCAN, Int(SQL_NOSCAN_ON), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_NOSCAN, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, SQLULEN(SQL_NOSCAN_ON));
  EXPECT_EQ(FirstText("SELECT {d '2024-01-02'} AS unscanned").substr(0, 10), "2024-01-02");
  EXPECT_TRUE(Logged("SELECT {d '2024-01-02'} AS unscanned"));
  EXPECT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_NOSCAN, Int(7), 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY024");
}

// Markers go to the server as @P0, @P1, ...
TEST_F(StatementValues, GeneratedParameterNames) {
  SQLINTEGER a = 1, b = 2;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &a, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &b, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(FirstText("SELECT ? + ? AS named"), "3");
  EXPECT_TRUE(Logged("SELECT @P0 + @P1 AS named"));
}

// An application value: its C type, its bytes and the length it is bound with.
struct CValue {
  SQLSMALLINT CType;
  std::vector<uint8_t> Bytes;
  SQLLEN Length;
  bool IsText() const { return CType == SQL_C_CHAR || CType == SQL_C_WCHAR; }
};

template <class T>
CValue Of(SQLSMALLINT cType, const T& value) {
  CValue v{cType, std::vector<uint8_t>(sizeof value), SQLLEN(sizeof value)};
  std::memcpy(v.Bytes.data(), &value, sizeof value);
  return v;
}
CValue Text(const std::string& text) {
  CValue v{SQL_C_CHAR, std::vector<uint8_t>(text.begin(), text.end()), SQL_NTS};
  v.Bytes.push_back(0);
  return v;
}
CValue WText(const std::string& text) {
  const std::u16string wide = Wide(text) + u'\0';
  CValue v{SQL_C_WCHAR, std::vector<uint8_t>(wide.size() * 2), SQL_NTS};
  std::memcpy(v.Bytes.data(), wide.data(), v.Bytes.size());
  return v;
}
CValue Numeric(uint64_t magnitude, SQLSCHAR scale) {
  SQL_NUMERIC_STRUCT n{};
  n.precision = 18;
  n.scale = scale;
  n.sign = 1;
  std::memcpy(n.val, &magnitude, sizeof magnitude);
  return Of(SQL_C_NUMERIC, n);
}
// The value the buffer holds as text, for the messages.
std::string Shown(const CValue& v, const std::vector<uint8_t>& buffer) {
  if (v.CType == SQL_C_CHAR) return reinterpret_cast<const char*>(buffer.data());
  if (v.CType == SQL_C_WCHAR) return Narrow(reinterpret_cast<const char16_t*>(buffer.data()));
  std::string hex;
  for (size_t i = 0; i < v.Bytes.size(); ++i) hex += "0123456789ABCDEF"[buffer[i] >> 4], hex += "0123456789ABCDEF"[buffer[i] & 15];
  return hex;
}

// Each common C type bound to each column type, as an input (the column reads
// back as `Expected`) and as an input/output parameter of a procedure that
// returns it: text C types come back as `Expected`, the others as they went.
TEST_F(StatementValues, EachTypeAsEachCType) {
  const SQL_DATE_STRUCT date{2024, 2, 29};
  const SQL_TIME_STRUCT time{13, 14, 15};
  const SQL_TIMESTAMP_STRUCT stamp{2024, 2, 29, 13, 14, 15, 123456000};
  const SQL_TIMESTAMP_STRUCT midnight{2024, 2, 29, 0, 0, 0, 0};
  const SQLGUID guid{0x6F9619FF, 0x8B86, 0xD011, {0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF}};
  struct Case {
    const char* Column;
    SQLSMALLINT SqlType;
    SQLULEN Size;
    SQLSMALLINT Digits;
    CValue Value;
    const char* Expected;
  } cases[] = {
      {"int", SQL_INTEGER, 0, 0, Of(SQL_C_SLONG, SQLINTEGER{-70000}), "-70000"},
      {"int", SQL_INTEGER, 0, 0, Of(SQL_C_SBIGINT, SQLBIGINT{70000}), "70000"},
      {"int", SQL_INTEGER, 0, 0, Of(SQL_C_DOUBLE, 70000.0), "70000"},
      {"int", SQL_INTEGER, 0, 0, Text("-12"), "-12"},
      {"int", SQL_INTEGER, 0, 0, WText("12"), "12"},
      {"bigint", SQL_BIGINT, 0, 0, Of(SQL_C_SBIGINT, SQLBIGINT{9000000000}), "9000000000"},
      {"smallint", SQL_SMALLINT, 0, 0, Of(SQL_C_SSHORT, SQLSMALLINT{-300}), "-300"},
      {"tinyint", SQL_TINYINT, 0, 0, Of(SQL_C_UTINYINT, SQLCHAR{200}), "200"},
      {"bit", SQL_BIT, 0, 0, Of(SQL_C_BIT, SQLCHAR{1}), "1"},
      {"bit", SQL_BIT, 0, 0, Text("1"), "1"},
      {"float", SQL_DOUBLE, 0, 0, Of(SQL_C_DOUBLE, -2.25), "-2.25"},
      {"float", SQL_FLOAT, 53, 0, Text("1.5"), "1.5"},
      {"real", SQL_REAL, 0, 0, Of(SQL_C_FLOAT, 1.5f), "1.5"},
      {"decimal(9,1)", SQL_DECIMAL, 9, 1, Of(SQL_C_DOUBLE, 12345.6), "12345.6"},
      {"decimal(9,1)", SQL_DECIMAL, 9, 1, Text("-12345.6"), "-12345.6"},
      {"decimal(9,1)", SQL_DECIMAL, 9, 1, Of(SQL_C_SLONG, SQLINTEGER{12345}), "12345.0"},
      {"decimal(9,1)", SQL_DECIMAL, 9, 1, Numeric(12345, 0), "12345.0"},
      {"numeric(20,4)", SQL_NUMERIC, 20, 4, Text("1234567890123456.1234"), "1234567890123456.1234"},
      {"money", SQL_DECIMAL, 19, 4, Text("-12.3456"), "-12.3456"},
      {"date", SQL_TYPE_DATE, 10, 0, Of(SQL_C_TYPE_DATE, date), "2024-02-29"},
      {"date", SQL_TYPE_DATE, 10, 0, Text("2024-02-29"), "2024-02-29"},
      {"date", SQL_TYPE_DATE, 10, 0, Of(SQL_C_TYPE_TIMESTAMP, midnight), "2024-02-29"},
      {"time(0)", SQL_TYPE_TIME, 8, 0, Of(SQL_C_TYPE_TIME, time), "13:14:15"},
      {"time(7)", SQL_TYPE_TIME, 16, 7, Of(SQL_C_TYPE_TIME, time), "13:14:15.0000000"},
      {"time(0)", SQL_TYPE_TIME, 8, 0, Text("13:14:15"), "13:14:15"},
      {"datetime2(6)", SQL_TYPE_TIMESTAMP, 26, 6, Of(SQL_C_TYPE_TIMESTAMP, stamp), "2024-02-29 13:14:15.123456"},
      {"datetime2(3)", SQL_TYPE_TIMESTAMP, 23, 3, Text("2024-02-29 13:14:15.123"), "2024-02-29 13:14:15.123"},
      {"datetime", SQL_TYPE_TIMESTAMP, 23, 3, Of(SQL_C_TYPE_TIMESTAMP, midnight), "2024-02-29 00:00:00.000"},
      {"uniqueidentifier", SQL_GUID, 36, 0, Of(SQL_C_GUID, guid), kGuid},
      {"uniqueidentifier", SQL_GUID, 36, 0, Text(kGuid), kGuid},
      {"nvarchar(20)", SQL_WVARCHAR, 20, 0, WText("abc"), "abc"},
      {"nvarchar(20)", SQL_WVARCHAR, 20, 0, Text("abc"), "abc"},
      {"nvarchar(max)", SQL_WVARCHAR, 1073741823, 0, Text("abc"), "abc"},  // no buffer of the stated size
      {"varchar(20)", SQL_VARCHAR, 0, 0, Of(SQL_C_SLONG, SQLINTEGER{-5}), "-5"},
      {"nvarchar(20)", SQL_WVARCHAR, 20, 0, Of(SQL_C_SLONG, SQLINTEGER{42}), "42"},
      {"varchar(20)", SQL_VARCHAR, 20, 0, Text("abc"), "abc"},
      {"varchar(20)", SQL_VARCHAR, 20, 0, Of(SQL_C_DOUBLE, 2.5), "2.5"},
      {"xml", kSSXml, 0, 0, WText("<a>1</a>"), "<a>1</a>"},
      {"xml", kSSXml, 0, 0, Text("<a>1</a>"), "<a>1</a>"},
      {"xml", SQL_WLONGVARCHAR, 0, 0, WText("<a>1</a>"), "<a>1</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Column) + " as C type " + std::to_string(c.Value.CType) + " (" + c.Expected + ")");
    Exec("DROP TABLE v");
    Exec("DROP PROCEDURE IF EXISTS echo");
    Run(std::string("CREATE TABLE v (c ") + c.Column + ")");
    Run(std::string("CREATE PROCEDURE echo @v ") + c.Column + " OUTPUT AS SET @v = @v");
    // In.
    std::vector<uint8_t> buffer = c.Value.Bytes;
    buffer.resize(std::max<size_t>(buffer.size(), 128), 0);
    SQLLEN length = c.Value.Length;
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, c.Value.CType, c.SqlType, c.Size, c.Digits, buffer.data(),
                               SQLLEN(buffer.size()), &length),
              SQL_SUCCESS)
        << FirstMessage();
    if (c.Value.CType == SQL_C_NUMERIC) {
      SQLHDESC apd = SQL_NULL_HDESC;
      ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr), SQL_SUCCESS);
      const auto& n = *reinterpret_cast<const SQL_NUMERIC_STRUCT*>(c.Value.Bytes.data());
      ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_PRECISION, Int(n.precision), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_SCALE, Int(n.scale), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_DATA_PTR, buffer.data(), 0), SQL_SUCCESS);
    }
    const SQLRETURN in = Exec("INSERT INTO v VALUES (?)");
    EXPECT_EQ(in, SQL_SUCCESS) << "in: " << FirstMessage();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    if (in == SQL_SUCCESS) {
      EXPECT_EQ(FirstText("SELECT c FROM v"), c.Expected) << "in";
    }
    // In and out.
    std::fill(buffer.begin(), buffer.end(), 0);
    std::copy(c.Value.Bytes.begin(), c.Value.Bytes.end(), buffer.begin());
    length = c.Value.Length;
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, c.Value.CType, c.SqlType, c.Size, c.Digits,
                               buffer.data(), SQLLEN(buffer.size()), &length),
              SQL_SUCCESS);
    if (c.Value.CType == SQL_C_NUMERIC) {
      SQLHDESC apd = SQL_NULL_HDESC;
      ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr), SQL_SUCCESS);
      ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_PRECISION, Int(18), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_SCALE, Int(0), 0), SQL_SUCCESS);
      ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_DATA_PTR, buffer.data(), 0), SQL_SUCCESS);
    }
    const SQLRETURN out = Exec("{call echo(?)}");
    EXPECT_EQ(out, SQL_SUCCESS) << "out: " << FirstMessage();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    if (out != SQL_SUCCESS) continue;
    if (c.Value.IsText()) {
      EXPECT_EQ(Shown(c.Value, buffer), c.Expected) << "out";
    } else {
      // A numeric structure's precision byte counts the digits it holds.
      const size_t from = c.Value.CType == SQL_C_NUMERIC ? 1 : 0;
      EXPECT_TRUE(std::equal(c.Value.Bytes.begin() + from, c.Value.Bytes.end(), buffer.begin() + from))
          << "out: " << Shown(c.Value, buffer);
    }
  }
}

// SQL_C_DEFAULT on SQL Server's own types: xml reads as wide text and a
// sql_variant as its value's bytes, exactly as SQL_C_WCHAR and SQL_C_BINARY
// read them, bound and by SQLGetData.
TEST_F(StatementValues, DefaultCTypeOfXmlAndVariant) {
  Run("CREATE TABLE v (x xml, s sql_variant)");
  Run("INSERT INTO v VALUES (N'<a>1</a>', CAST(7 AS int)), (N'<b/>', N'text')");
  // The outcome of reading `column` as `cType` on every row: return codes, indicators, bytes.
  auto read = [&](SQLUSMALLINT column, SQLSMALLINT cType, bool bound) {
    std::string seen;
    unsigned char buffer[64];
    SQLLEN ind = 0;
    EXPECT_EQ(Exec("SELECT x, s FROM v ORDER BY CAST(x AS nvarchar(10))"), SQL_SUCCESS) << FirstMessage();
    if (bound) {
      EXPECT_EQ(SQLBindCol(FStmt, column, cType, buffer, sizeof buffer, &ind), SQL_SUCCESS) << FirstMessage();
    }
    for (;;) {
      std::memset(buffer, 0xEE, sizeof buffer);
      SQLRETURN rc = SQLFetch(FStmt);
      if (rc == SQL_NO_DATA) break;
      if (!bound && SQL_SUCCEEDED(rc)) rc = SQLGetData(FStmt, column, cType, buffer, sizeof buffer, &ind);
      seen += std::to_string(rc) + " " + (SQL_SUCCEEDED(rc) ? "" : FirstMessage()) + " " + std::to_string(ind) + " ";
      for (const unsigned char byte : buffer) seen += std::to_string(byte) + ",";
      seen += "\n";
      if (!SQL_SUCCEEDED(rc)) break;
    }
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    return seen;
  };
  for (const bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "bound" : "SQLGetData");
    EXPECT_EQ(read(1, SQL_C_DEFAULT, bound), read(1, SQL_C_WCHAR, bound)) << "xml";
    EXPECT_EQ(read(2, SQL_C_DEFAULT, bound), read(2, SQL_C_BINARY, bound)) << "sql_variant";
    EXPECT_EQ(read(1, SQL_C_DEFAULT, bound).rfind("0 ", 0), 0u);
  }
}

// SQLDescribeParam on a procedure call escape describes each marker by the
// procedure's parameter it stands for (the return value for "? =").
TEST_F(StatementValues, DescribeParamOfAProcedureCall) {
  Run("CREATE PROCEDURE described @a int, @b nvarchar(20) OUTPUT, @c decimal(10,2) AS RETURN 0");
  struct Case {
    const char* Sql;
    std::vector<std::vector<SQLLEN>> Params;  // type, size, digits of each marker
  } cases[] = {
      {"{ call described(?, ?, ?) }", {{SQL_INTEGER, 10, 0}, {SQL_WVARCHAR, 20, 0}, {SQL_DECIMAL, 10, 2}}},
      {"{? = call described(?, ?, ?)}", {{SQL_INTEGER, 10, 0}, {SQL_INTEGER, 10, 0}, {SQL_WVARCHAR, 20, 0},
                                          {SQL_DECIMAL, 10, 2}}},
      {"EXEC described ?, ?", {{SQL_INTEGER, 10, 0}, {SQL_WVARCHAR, 20, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(Prepare(c.Sql), SQL_SUCCESS) << FirstMessage();
    for (size_t i = 0; i < c.Params.size(); ++i) {
      SQLSMALLINT type = 0, digits = -1, nullable = -1;
      SQLULEN size = 0;
      ASSERT_EQ(SQLDescribeParam(FStmt, SQLUSMALLINT(i + 1), &type, &size, &digits, &nullable), SQL_SUCCESS)
          << FirstMessage();
      EXPECT_EQ(std::vector<SQLLEN>({type, SQLLEN(size), digits}), c.Params[i]) << "marker " << i + 1;
    }
  }
  EXPECT_TRUE(Logged("sp_procedure_params_rowset"));
  EXPECT_FALSE(Logged("sp_describe_undeclared_parameters"));
}

// The description of a marker runs on the statement's own session and
// leaves its temporary tables as they are; one the server refuses keeps the
// default description.
TEST_F(StatementValues, DescribeParamKeepsTheSessionsTemporaryTables) {
  Run("CREATE TABLE #described (n int, t nvarchar(10))");
  ASSERT_EQ(Prepare("UPDATE #described SET t = ? WHERE n = ?"), SQL_SUCCESS) << FirstMessage();
  SQLSMALLINT type = 0, digits = -1, nullable = -1;
  SQLULEN size = 0;
  ASSERT_EQ(SQLDescribeParam(FStmt, 2, &type, &size, &digits, &nullable), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(type, SQL_INTEGER);
  EXPECT_TRUE(Logged("sp_describe_undeclared_parameters"));
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  EXPECT_EQ(FirstText("SELECT COUNT(*) FROM #described"), "0");
  // A text the server refuses to describe keeps the default description.
  ASSERT_EQ(Prepare("UPDATE no_such_table SET t = ? WHERE n = ?"), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(SQLDescribeParam(FStmt, 2, &type, &size, &digits, &nullable), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(type, SQL_WVARCHAR);
}

// The output parameters of a call that returns rows are there once its cursor
// is closed, whether or not every row and result was read.
TEST_F(StatementValues, OutputsAfterTheCursorIsClosed) {
  Run("CREATE PROCEDURE rows_out @v int OUTPUT AS SELECT 1 AS a UNION ALL SELECT 2; SELECT 3 AS b; SET @v = @v * 2");
  for (const bool viaFreeStmt : {false, true}) {
    SCOPED_TRACE(viaFreeStmt ? "SQLFreeStmt(SQL_CLOSE)" : "SQLCloseCursor");
    SQLINTEGER value = 21;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &ind),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("{call rows_out(?)}"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    EXPECT_EQ(value, 21);  // not there while the rows are read
    ASSERT_EQ(viaFreeStmt ? SQLFreeStmt(FStmt, SQL_CLOSE) : SQLCloseCursor(FStmt), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(ind, 4);
    EXPECT_EQ(FirstText("SELECT 5"), "5");  // the session is free again
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  }
}

// The request lines of the server's log that start with one of `kinds`
// ("sp_prepare", ...), each cut to its procedure name, from line `from` on.
std::vector<std::string> Requests(const std::vector<std::string>& log, size_t from,
                                  std::initializer_list<const char*> kinds) {
  std::vector<std::string> found;
  for (size_t i = from; i < log.size(); ++i)
    for (const char* kind : kinds)
      if (log[i].find(std::string("\"text\":\"") + kind + " ") != std::string::npos) found.push_back(kind);
  return found;
}

// A prepared INSERT is prepared on the server once and executed by its
// handle; rebinding a parameter as another type prepares it again. A
// prepared SELECT runs unprepared.
TEST_F(StatementValues, ServerPrepareWhereItPays) {
  Run("CREATE TABLE v (n bigint)");
  const size_t start = RequestLog().size();
  SQLINTEGER n = 1;
  ASSERT_EQ(Prepare("INSERT INTO v VALUES (?)"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
  n = 2;
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
  SQLBIGINT big = 9000000000;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &big, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(Requests(RequestLog(), start, {"sp_prepare", "sp_execute", "sp_unprepare", "sp_executesql"}),
            (std::vector<std::string>{"sp_prepare", "sp_execute", "sp_execute", "sp_unprepare", "sp_prepare",
                                      "sp_execute"}));
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  EXPECT_EQ(FirstText("SELECT SUM(n) FROM v"), "9000000003");

  const size_t selects = RequestLog().size();
  ASSERT_EQ(Prepare("SELECT n FROM v WHERE n = ?"), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &big, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(FStmt), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(Requests(RequestLog(), selects, {"sp_prepare", "sp_execute", "sp_executesql"}),
            (std::vector<std::string>{"sp_executesql"}));
}

// An interval's fraction counts in the descriptor's interval seconds
// precision: 3 digits make 12.345678 seconds 12 and 345 (cut, 01S07), and
// a parameter of 5 thousandths is 0.005 seconds. The interval code reaches
// the converters, so the text names its qualifier.
TEST_F(StatementValues, IntervalSecondsPrecision) {
  ASSERT_EQ(Exec("SELECT '12.345678' AS s, '12.5' AS h"), SQL_SUCCESS) << FirstMessage();
  SQL_INTERVAL_STRUCT cut{}, exact{};
  SQLLEN cutInd = 0, exactInd = 0;
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_INTERVAL_SECOND, &cut, sizeof cut, &cutInd), SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(FStmt, 2, SQL_C_INTERVAL_SECOND, &exact, sizeof exact, &exactInd), SQL_SUCCESS);
  SQLHDESC ard = SQL_NULL_HDESC;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
  for (SQLSMALLINT column : {1, 2}) {
    ASSERT_EQ(SQLSetDescField(ard, column, SQL_DESC_PRECISION, Int(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, column, SQL_DESC_DATA_PTR, column == 1 ? &cut : &exact, 0), SQL_SUCCESS);
  }
  EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstState(), "01S07");
  EXPECT_EQ(cut.intval.day_second.second, 12u);
  EXPECT_EQ(cut.intval.day_second.fraction, 345u);
  EXPECT_EQ(exact.intval.day_second.fraction, 500u);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);

  SQL_INTERVAL_STRUCT value{};
  value.interval_type = SQL_IS_SECOND;
  value.intval.day_second.second = 12;
  value.intval.day_second.fraction = 5;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_INTERVAL_SECOND, SQL_VARCHAR, 40, 0, &value, 0, nullptr),
            SQL_SUCCESS);
  SQLHDESC apd = SQL_NULL_HDESC;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_APP_PARAM_DESC, &apd, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_PRECISION, Int(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_DATA_PTR, &value, 0), SQL_SUCCESS);
  EXPECT_EQ(FirstText("SELECT ? AS v"), "{INTERVAL '12.005' SECOND}");
}

// A time stamp or time bound with more fractional digits than the server
// keeps (ODBC allows 9; pyodbc states 14, from the first row of the type
// information) goes as datetime2(7) or time(7), its fraction rounded to
// 100 ns; so does one whose fraction has more digits than it states: no
// digit is cut to the stated scale.
TEST_F(StatementValues, FractionDigitsBeyondTheServers) {
  Run("CREATE TABLE v (s datetime2(7), t time(7))");
  SQL_TIMESTAMP_STRUCT stamp{2024, 1, 1, 0, 0, 3, 123456789};
  SQL_TIME_STRUCT time{13, 14, 15};
  const struct Case {
    SQLSMALLINT digits;
    const char* stamp;
    const char* time;
  } cases[] = {
      {0, "2024-01-01 00:00:03.1234568", "13:14:15.0000000"},
      {3, "2024-01-01 00:00:03.1234568", "13:14:15.0000000"},
      {7, "2024-01-01 00:00:03.1234568", "13:14:15.0000000"},
      {8, "2024-01-01 00:00:03.1234568", "13:14:15.0000000"},
      {9, "2024-01-01 00:00:03.1234568", "13:14:15.0000000"},
      {14, "2024-01-01 00:00:03.1234568", "13:14:15.0000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DecimalDigits " + std::to_string(c.digits));
    for (const SQLSMALLINT type : {SQL_TYPE_TIMESTAMP, SQL_TIMESTAMP}) {
      Run("DELETE FROM v");
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, type, 20 + c.digits, c.digits,
                                 &stamp, 0, nullptr),
                SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_TYPE_TIME, SQL_TYPE_TIME, 9 + c.digits, c.digits,
                                 &time, 0, nullptr),
                SQL_SUCCESS);
      const SQLRETURN rc = Exec("INSERT INTO v VALUES (?, ?)");
      ASSERT_TRUE(SQL_SUCCEEDED(rc)) << FirstMessage();
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      EXPECT_EQ(FirstText("SELECT s FROM v"), c.stamp);
      EXPECT_EQ(FirstText("SELECT t FROM v"), c.time);
    }
  }
}

// Interval texts read as each interval C type give the same fields bound
// and by SQLGetData: the fraction with the default seconds precision (6),
// and no truncation warning.
TEST_F(StatementValues, IntervalsBoundAndByGetDataAgree) {
  const struct Case {
    const char* text;
    SQLSMALLINT cType;
    SQLINTERVAL code;
    SQLUINTEGER first, second, third, fourth, fraction;  // year/day, month/hour, minute, second, fraction
  } cases[] = {
      {"5", SQL_C_INTERVAL_YEAR, SQL_IS_YEAR, 5, 0, 0, 0, 0},
      {"7", SQL_C_INTERVAL_MONTH, SQL_IS_MONTH, 0, 7, 0, 0, 0},
      {"2-3", SQL_C_INTERVAL_YEAR_TO_MONTH, SQL_IS_YEAR_TO_MONTH, 2, 3, 0, 0, 0},
      {"3", SQL_C_INTERVAL_DAY, SQL_IS_DAY, 3, 0, 0, 0, 0},
      {"4", SQL_C_INTERVAL_HOUR, SQL_IS_HOUR, 0, 4, 0, 0, 0},
      {"6", SQL_C_INTERVAL_MINUTE, SQL_IS_MINUTE, 0, 0, 6, 0, 0},
      {"1.05", SQL_C_INTERVAL_SECOND, SQL_IS_SECOND, 0, 0, 0, 1, 50000},
      {"3 4", SQL_C_INTERVAL_DAY_TO_HOUR, SQL_IS_DAY_TO_HOUR, 3, 4, 0, 0, 0},
      {"3 4:5", SQL_C_INTERVAL_DAY_TO_MINUTE, SQL_IS_DAY_TO_MINUTE, 3, 4, 5, 0, 0},
      {"3 4:5:6.05", SQL_C_INTERVAL_DAY_TO_SECOND, SQL_IS_DAY_TO_SECOND, 3, 4, 5, 6, 50000},
      {"4:5", SQL_C_INTERVAL_HOUR_TO_MINUTE, SQL_IS_HOUR_TO_MINUTE, 0, 4, 5, 0, 0},
      {"4:5:6.123456", SQL_C_INTERVAL_HOUR_TO_SECOND, SQL_IS_HOUR_TO_SECOND, 0, 4, 5, 6, 123456},
      {"5:6.05", SQL_C_INTERVAL_MINUTE_TO_SECOND, SQL_IS_MINUTE_TO_SECOND, 0, 0, 5, 6, 50000},
  };
  auto fields = [](const SQL_INTERVAL_STRUCT& v) {
    if (v.interval_type == SQL_IS_YEAR || v.interval_type == SQL_IS_MONTH || v.interval_type == SQL_IS_YEAR_TO_MONTH)
      return std::vector<SQLUINTEGER>{SQLUINTEGER(v.interval_type), v.intval.year_month.year, v.intval.year_month.month};
    const auto& d = v.intval.day_second;
    return std::vector<SQLUINTEGER>{SQLUINTEGER(v.interval_type), d.day, d.hour, d.minute, d.second, d.fraction};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " as C type " + std::to_string(c.cType));
    SQL_INTERVAL_STRUCT expected{};
    expected.interval_type = c.code;
    if (c.code == SQL_IS_YEAR || c.code == SQL_IS_MONTH || c.code == SQL_IS_YEAR_TO_MONTH) {
      expected.intval.year_month = {c.first, c.second};
    } else {
      expected.intval.day_second = {c.first, c.second, c.third, c.fourth, c.fraction};
    }
    const std::string sql = std::string("SELECT '") + c.text + "' AS i";
    SQL_INTERVAL_STRUCT bound{};
    SQLLEN ind = 0;
    ASSERT_EQ(Exec(sql), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLBindCol(FStmt, 1, c.cType, &bound, sizeof bound, &ind), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstState();
    EXPECT_EQ(fields(bound), fields(expected));
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    SQL_INTERVAL_STRUCT got{};
    ASSERT_EQ(Exec(sql), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(FStmt, 1, c.cType, &got, sizeof got, &ind), SQL_SUCCESS) << FirstState();
    EXPECT_EQ(fields(got), fields(expected));
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  }
}

// 8-bit text (SQL_C_CHAR) is UTF-8 here: nvarchar and varchar values read
// whole; read in parts, a buffer too short is filled (01004, the indicator
// the byte length left), the next SQLGetData going on from the next byte;
// bound, the one part ends on a whole character.
// A SQL_C_CHAR parameter reaches a varchar column in code page 1252.
TEST_F(StatementValues, EightBitTextInTheLocalesCharacterSet) {
  if (!LocaleIsUtf8()) GTEST_SKIP() << "the locale names a character set other than UTF-8";
  const std::string eAcute = "\xC3\xA9", sun = "\xE6\x97\xA5", book = "\xE6\x9C\xAC";
  Run("CREATE TABLE v (n nvarchar(10), v varchar(10))");
  // é日本 (UTF-16) and éééé (1252, all ten bytes: twenty in UTF-8).
  Run("INSERT INTO v VALUES (CAST(0xE900E5652C67 AS nvarchar(10)), CAST(0xE9E9E9E9E9E9E9E9E9E9 AS varchar(10)))");
  char text[64] = {};
  SQLLEN ind = 0;
  ASSERT_EQ(Exec("SELECT n, v FROM v"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
  EXPECT_EQ(std::string(text), eAcute + sun + book);
  EXPECT_EQ(ind, 8);
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, text, sizeof text, &ind), SQL_SUCCESS);
  std::string tenTimes;
  for (int i = 0; i < 10; ++i) tenTimes += eAcute;
  EXPECT_EQ(std::string(text), tenTimes);
  EXPECT_EQ(ind, 20);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);

  // Five bytes of room (four and the zero): 日 goes on in the next part.
  ASSERT_EQ(Exec("SELECT n FROM v"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  const struct Part {
    SQLRETURN rc;
    std::string text;
    SQLLEN ind;
  } parts[] = {{SQL_SUCCESS_WITH_INFO, eAcute + sun.substr(0, 2), 8}, {SQL_SUCCESS, sun.substr(2) + book, 4}};
  for (const Part& part : parts) {
    std::memset(text, 0x7F, sizeof text);
    EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, 5, &ind), part.rc);
    if (part.rc == SQL_SUCCESS_WITH_INFO) {
      EXPECT_EQ(FirstState(), "01004");
    }
    EXPECT_EQ(std::string(text), part.text);
    EXPECT_EQ(ind, part.ind);
  }
  EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, 5, &ind), SQL_NO_DATA);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  // Bound, the value ends before the character that does not fit.
  ASSERT_EQ(Exec("SELECT n FROM v"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_CHAR, text, 5, &ind), SQL_SUCCESS);
  EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(std::string(text), eAcute);
  EXPECT_EQ(ind, 8);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);

  // é€ and 日 as SQL_C_CHAR parameters: into varchar as 1252 bytes (日 as '?'), into nvarchar whole.
  Run("DELETE FROM v");
  std::string latin = eAcute + "\xE2\x82\xAC", mixed = sun + eAcute;
  SQLLEN latinInd = SQL_NTS, mixedInd = SQL_NTS;
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 10, 0, mixed.data(), 0, &mixedInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, latin.data(), 0, &latinInd),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("INSERT INTO v VALUES (?, ?)"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, mixed.data(), 0, &mixedInd),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("INSERT INTO v VALUES (?, ?)"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  std::vector<std::string> stored;
  ASSERT_EQ(Exec("SELECT UNICODE(n), CAST(v AS varbinary(10)) FROM v ORDER BY v"), SQL_SUCCESS) << FirstMessage();
  while (SQLFetch(FStmt) == SQL_SUCCESS) {
    SQLINTEGER point = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_SLONG, &point, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 2, SQL_C_BINARY, text, sizeof text, &ind)));
    stored.push_back(std::to_string(point) + " " + std::string(text, size_t(ind)));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"26085 ?\xE9", "26085 \xE9\x80"}));
}

// 8-bit text that is not valid in the locale's UTF-8 (Latin-1 "café", a bad
// continuation, an encoded surrogate, a character cut short) is refused with
// 22018 and stores nothing: as a bound parameter into nvarchar and varchar,
// and through SQLPutData, where a character cut short by the last piece is
// refused by SQLParamData. A character that pieces split (a 4-byte one too)
// is joined whole. In both commit modes.
TEST_F(StatementValues, EightBitTextNotInTheLocalesCharacterSetIsRefused) {
  if (!LocaleIsUtf8()) GTEST_SKIP() << "the locale names a character set other than UTF-8";
  const std::string invalid[] = {"caf\xE9", "a\xC3(b", "\xED\xA0\x80", "\xF0\x9F\x98"};
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    Run("CREATE TABLE v (n nvarchar(20), v varchar(20))");
    auto refused = [&](SQLRETURN rc) {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(FirstState(), "22018");
      EXPECT_NE(FirstMessage().find("parameter 1 is not valid in the application's character set (UTF-8)"),
                std::string::npos)
          << FirstMessage();
    };
    for (const std::string& text : invalid) {
      for (const char* column : {"n", "v"}) {
        SCOPED_TRACE(std::string(column) + " <- " + text);
        const SQLSMALLINT sqlType = column[0] == 'n' ? SQL_WVARCHAR : SQL_VARCHAR;
        SQLLEN ind = SQLLEN(text.size());
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, sqlType, 20, 0,
                                   const_cast<char*>(text.data()), 0, &ind),
                  SQL_SUCCESS);
        refused(Exec(std::string("INSERT INTO v (") + column + ") VALUES (?)"));
        // Through SQLPutData: the piece itself, or (cut short) SQLParamData after it.
        ind = SQL_LEN_DATA_AT_EXEC(0);
        ASSERT_EQ(Exec(std::string("INSERT INTO v (") + column + ") VALUES (?)"), SQL_NEED_DATA) << FirstMessage();
        SQLPOINTER token = nullptr;
        ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
        const SQLRETURN put = SQLPutData(FStmt, const_cast<char*>(text.data()), SQLLEN(text.size()));
        if (put == SQL_SUCCESS) refused(SQLParamData(FStmt, &token));
        else refused(put);
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
        ASSERT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
      }
    }
    EXPECT_EQ(FirstText("SELECT COUNT(*) FROM v"), "0");
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    // Pieces that split "a😀é" inside its characters.
    const std::string pieces[] = {"a\xF0\x9F", "\x98", "\x80\xC3", "\xA9"};
    for (const char* column : {"n", "v"}) {
      SCOPED_TRACE(column);
      SQLLEN ind = SQL_LEN_DATA_AT_EXEC(0);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, column[0] == 'n' ? SQL_WVARCHAR : SQL_VARCHAR,
                                 20, 0, nullptr, 0, &ind),
                SQL_SUCCESS);
      ASSERT_EQ(Exec(std::string("INSERT INTO v (") + column + ") VALUES (?)"), SQL_NEED_DATA) << FirstMessage();
      SQLPOINTER token = nullptr;
      ASSERT_EQ(SQLParamData(FStmt, &token), SQL_NEED_DATA);
      for (const std::string& piece : pieces)
        ASSERT_EQ(SQLPutData(FStmt, const_cast<char*>(piece.data()), SQLLEN(piece.size())), SQL_SUCCESS)
            << FirstMessage();
      ASSERT_EQ(SQLParamData(FStmt, &token), SQL_SUCCESS) << FirstMessage();
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    // The varchar column (code page 1252) has no 😀: its '?' is the column's, not the input's.
    auto storedBytes = [&](const std::string& sql) {
      char bytes[40] = {};
      SQLLEN ind = 0;
      EXPECT_EQ(Exec(sql), SQL_SUCCESS) << FirstMessage();
      EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
      EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_BINARY, bytes, sizeof bytes, &ind), SQL_SUCCESS);
      EXPECT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
      return std::string(bytes, size_t(std::max<SQLLEN>(ind, 0)));
    };
    EXPECT_EQ(storedBytes("SELECT CAST(n AS varbinary(20)) FROM v WHERE n IS NOT NULL"),
              std::string("a\0=\xD8\0\xDE\xE9\0", 8));
    EXPECT_EQ(storedBytes("SELECT CAST(v AS varbinary(20)) FROM v WHERE v IS NOT NULL"), "a?\xE9");
    Run("DROP TABLE v");
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// Statement text that is not valid in the locale's UTF-8 is refused with
// 22018 naming the statement text and the byte where it goes wrong (counted
// from 1), through SQLExecDirect, SQLPrepare and SQLNativeSql alike. The
// connection is made as an 8-bit application (isql, DBI) makes it: on a
// connection made by SQLDriverConnectW, unixODBC converts an 8-bit call's
// text itself before the driver sees it.
TEST_F(StatementValues, StatementTextNotInTheLocalesCharacterSetNamesTheByte) {
  if (!LocaleIsUtf8()) GTEST_SKIP() << "the locale names a character set other than UTF-8";
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc), SQL_SUCCESS);
  const std::string connection = "DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(Server->port()) +
                                 ";UID=tarnell;PWD=Tarnell-Test-1;Database=tarnell" + TunnelKeywords();
  ASSERT_EQ(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection.c_str())),
                             SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
            SQL_SUCCESS);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
  auto first = [](SQLSMALLINT type, SQLHANDLE handle) {
    const auto records = ReadDiagnostics(&SQLGetDiagRecW, type, handle);
    return records.empty() ? std::string() : records[0].State + " " + records[0].Message;
  };
  const std::string prefix = "22018 [Norvane][ODBC]Invalid character value for cast specification: the statement "
                             "text is not valid in the application's character set (UTF-8) at byte ";
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 'caf\xE9'", "12 (0xE9)"},
      {"SELECT '\xC3\xA9', 'a\xC3(b'", "16 (0xC3)"},
      {"SELECT 'cut \xF0\x9F\x98", "13 (0xF0)"},
  };
  for (const auto& [sql, where] : cases) {
    SCOPED_TRACE(where);
    auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str()));
    EXPECT_EQ(SQLExecDirect(stmt, text, SQL_NTS), SQL_ERROR);
    EXPECT_EQ(first(SQL_HANDLE_STMT, stmt), prefix + where);
    EXPECT_EQ(SQLPrepare(stmt, text, SQLINTEGER(sql.size())), SQL_ERROR);
    EXPECT_EQ(first(SQL_HANDLE_STMT, stmt), prefix + where);
    SQLCHAR out[64];
    SQLINTEGER length = 0;
    EXPECT_EQ(SQLNativeSql(dbc, text, SQL_NTS, out, sizeof out, &length), SQL_ERROR);
    EXPECT_EQ(first(SQL_HANDLE_DBC, dbc), prefix + where);
  }
  const std::string valid = "SELECT 'caf\xC3\xA9'";
  EXPECT_EQ(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(valid.c_str())), SQL_NTS), SQL_SUCCESS)
      << first(SQL_HANDLE_STMT, stmt);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// A time column is a time of day in every description (SQL_TYPE_TIME, the
// "time" type, its fraction digits) and reads as one: as SQL_TIME_STRUCT
// (its fraction cut, 01S07), as a time stamp that keeps the fraction, and
// as text; SQLGetTypeInfo lists "time" under SQL_TYPE_TIME.
TEST_F(StatementValues, TimeColumnsAreTimesOfDay) {
  Run("CREATE TABLE v (t0 time(0), t7 time(7))");
  Run("INSERT INTO v VALUES ('13:14:15', '13:14:15.1234567')");
  ASSERT_EQ(Exec("SELECT t0, t7 FROM v"), SQL_SUCCESS) << FirstMessage();
  const struct {
    SQLULEN Size;
    SQLSMALLINT Digits;
    const char* Text;
    SQLUINTEGER Fraction;
  } expected[] = {{8, 0, "13:14:15", 0}, {16, 7, "13:14:15.1234567", 123456700}};
  for (SQLUSMALLINT i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    SQLSMALLINT type = 0, digits = -1;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeColW(FStmt, i, nullptr, 0, nullptr, &type, &size, &digits, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_TYPE_TIME);
    // The size of the column's text: its scale's digits count.
    EXPECT_EQ(size, expected[i - 1].Size);
    EXPECT_EQ(digits, expected[i - 1].Digits);
    SQLLEN number = 0;
    ASSERT_EQ(SQLColAttributeW(FStmt, i, SQL_DESC_TYPE, nullptr, 0, nullptr, &number), SQL_SUCCESS);
    EXPECT_EQ(number, SQL_DATETIME);
    SQLHDESC ird = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
    SQLSMALLINT code = 0;
    ASSERT_EQ(SQLGetDescFieldW(ird, i, SQL_DESC_DATETIME_INTERVAL_CODE, &code, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(code, SQL_CODE_TIME);
    SQLWCHAR name[32] = {};
    ASSERT_EQ(SQLColAttributeW(FStmt, i, SQL_DESC_TYPE_NAME, name, sizeof name, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(Narrow(reinterpret_cast<const char16_t*>(name)), "time");
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  for (SQLUSMALLINT i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const std::string select = std::string("SELECT ") + (i == 1 ? "t0" : "t7") + " FROM v";
    ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    SQL_TIME_STRUCT time{};
    EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_DEFAULT, &time, sizeof time, nullptr),
              expected[i - 1].Fraction ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
    if (expected[i - 1].Fraction) {
      EXPECT_EQ(FirstState(), "01S07");
    }
    EXPECT_EQ(time.hour * 10000 + time.minute * 100 + time.second, 131415);
    ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    SQL_TIMESTAMP_STRUCT stamp{};
    EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, nullptr), SQL_SUCCESS);
    EXPECT_EQ(stamp.hour * 10000 + stamp.minute * 100 + stamp.second, 131415);
    EXPECT_EQ(stamp.fraction, expected[i - 1].Fraction);
    ASSERT_EQ(Exec(select), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    char text[32] = {};
    EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, nullptr), SQL_SUCCESS);
    EXPECT_STREQ(text, expected[i - 1].Text);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  }

  // The catalog says the same, with the size of each column's own text.
  std::u16string table = Wide("v");
  ASSERT_EQ(SQLColumnsW(FStmt, nullptr, 0, nullptr, 0, Sql(table), SQL_NTS, nullptr, 0), SQL_SUCCESS) << FirstMessage();
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    SQLSMALLINT dataType = 0, sqlType = 0, sub = 0, digits = -1;
    SQLINTEGER size = 0, octets = 0;
    char typeName[32] = {};
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 5, SQL_C_SSHORT, &dataType, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 6, SQL_C_CHAR, typeName, sizeof typeName, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 7, SQL_C_SLONG, &size, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 8, SQL_C_SLONG, &octets, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 9, SQL_C_SSHORT, &digits, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 14, SQL_C_SSHORT, &sqlType, 0, nullptr)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 15, SQL_C_SSHORT, &sub, 0, nullptr)));
    EXPECT_EQ(dataType, SQL_TYPE_TIME);
    EXPECT_STREQ(typeName, "time");
    EXPECT_EQ(SQLULEN(size), expected[row].Size);
    EXPECT_EQ(octets, SQLINTEGER(sizeof(SQL_TIME_STRUCT)));
    EXPECT_EQ(digits, expected[row].Digits);
    EXPECT_EQ(sqlType, SQL_DATETIME);
    EXPECT_EQ(sub, SQL_CODE_TIME);
  }
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_TYPE_TIME), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  char typeName[32] = {};
  ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_CHAR, typeName, sizeof typeName, nullptr)));
  EXPECT_STREQ(typeName, "time");
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);

  // A bound SQL_TIME_STRUCT goes in and comes back.
  SQL_TIME_STRUCT in{23, 59, 58}, out{};
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIME, SQL_TYPE_TIME, 8, 0, &in, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("UPDATE v SET t0 = ?"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT t0 FROM v"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_TYPE_TIME, &out, sizeof out, nullptr), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  EXPECT_EQ(out.hour * 10000 + out.minute * 100 + out.second, 235958);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
}

// The local date as the test sees it.
SQL_DATE_STRUCT LocalDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return SQL_DATE_STRUCT{SQLSMALLINT(local.tm_year + 1900), SQLUSMALLINT(local.tm_mon + 1),
                         SQLUSMALLINT(local.tm_mday)};
}

bool OnDate(const SQL_TIMESTAMP_STRUCT& stamp, const SQL_DATE_STRUCT& date) {
  return stamp.year == date.year && stamp.month == date.month && stamp.day == date.day;
}

// A time column read as a time stamp lies on the local date of the call,
// with its time of day and its fraction: bound (one row, and a rowset of two
// written from the packet or from a static cursor's cache) or by SQLGetData,
// as SQL_C_TYPE_TIMESTAMP or ODBC 2's SQL_C_TIMESTAMP. A time stamp
// parameter into a time column gives it its time of day. In both commit
// modes; a call across midnight may give either day.
TEST_F(StatementValues, TimeReadAsTimeStampLiesOnToday) {
  const struct {
    const char* Name;
    SQLLEN Cursor;
    SQLLEN Rows;
    bool GetData;
    SQLSMALLINT CType;
  } cases[] = {
      {"bound", SQL_CURSOR_FORWARD_ONLY, 1, false, SQL_C_TYPE_TIMESTAMP},
      {"bound rowset", SQL_CURSOR_FORWARD_ONLY, 2, false, SQL_C_TYPE_TIMESTAMP},
      {"bound rowset, static", SQL_CURSOR_STATIC, 2, false, SQL_C_TIMESTAMP},
      {"SQLGetData", SQL_CURSOR_FORWARD_ONLY, 1, true, SQL_C_TYPE_TIMESTAMP},
      {"SQLGetData, static", SQL_CURSOR_STATIC, 1, true, SQL_C_TIMESTAMP},
  };
  const SQLUINTEGER fractions[] = {123456700, 0};
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    Run("CREATE TABLE v (n int, t time(7))");
    Run("INSERT INTO v VALUES (1, '13:14:15.1234567')");
    SQL_TIMESTAMP_STRUCT in{2001, 2, 3, 0, 1, 2, 0};
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, &in, 0,
                               nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("INSERT INTO v VALUES (2, ?)"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    const int times[] = {131415, 102};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(c.Cursor), 0), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(c.Rows), 0), SQL_SUCCESS);
      ASSERT_EQ(Exec("SELECT t FROM v ORDER BY n"), SQL_SUCCESS) << FirstMessage();
      SQL_TIMESTAMP_STRUCT out[2] = {};
      SQLLEN ind[2] = {};
      if (!c.GetData) {
        ASSERT_EQ(SQLBindCol(FStmt, 1, c.CType, out, sizeof out[0], ind), SQL_SUCCESS);
      }
      for (SQLLEN row = 0; row < 2; row += c.Rows) {
        const SQL_DATE_STRUCT before = LocalDate();
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
        if (c.GetData) {
          ASSERT_EQ(SQLGetData(FStmt, 1, c.CType, &out[row], sizeof out[row], &ind[row]), SQL_SUCCESS)
              << FirstMessage();
        } else if (c.Rows == 1) {
          out[row] = out[0];
          ind[row] = ind[0];
        }
        const SQL_DATE_STRUCT after = LocalDate();
        for (SQLLEN i = row; i < row + c.Rows; ++i) {
          SCOPED_TRACE(i);
          EXPECT_EQ(ind[i], SQLLEN(sizeof(SQL_TIMESTAMP_STRUCT)));
          EXPECT_TRUE(OnDate(out[i], before) || OnDate(out[i], after))
              << out[i].year << "-" << out[i].month << "-" << out[i].day;
          EXPECT_EQ(out[i].hour * 10000 + out[i].minute * 100 + out[i].second, times[i]);
          EXPECT_EQ(out[i].fraction, fractions[i]);
        }
      }
      EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    }
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_FORWARD_ONLY), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
    Run("DROP TABLE v");
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// Output parameters of a procedure read as applications bind them: a time
// of day as a time stamp lies on the local date of the call and keeps its
// fraction, as text it shows its fraction, as SQL_TIME_STRUCT it drops it
// (01S07); a value of fixed size as bytes is as long as its type, not as the
// buffer. In both commit modes.
TEST_F(StatementValues, OutputParametersOfTimeAndFixedSizes) {
  const struct {
    const char* Declaration;
    const char* Value;
    SQLSMALLINT SqlType;
    SQLULEN Size;
    SQLSMALLINT Digits;
    SQLSMALLINT CType;
    SQLRETURN Returned;
    SQLLEN Length;
  } cases[] = {
      {"time(7)", "'13:14:15.1234567'", SQL_TYPE_TIME, 16, 7, SQL_C_TYPE_TIMESTAMP, SQL_SUCCESS, 16},
      {"time(7)", "'13:14:15.1234567'", SQL_TYPE_TIME, 16, 7, SQL_C_CHAR, SQL_SUCCESS, 16},
      {"time(7)", "'13:14:15.1234567'", SQL_TYPE_TIME, 16, 7, SQL_C_TYPE_TIME, SQL_SUCCESS_WITH_INFO, 6},
      {"time(0)", "'13:14:15'", SQL_TYPE_TIME, 8, 0, SQL_C_TIMESTAMP, SQL_SUCCESS, 16},
      {"uniqueidentifier", "'6F9619FF-8B86-D011-B42D-00C04FC964FF'", SQL_GUID, 36, 0, SQL_C_BINARY, SQL_SUCCESS, 16},
      {"int", "7", SQL_INTEGER, 0, 0, SQL_C_BINARY, SQL_SUCCESS, 4},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.Declaration) + " as C type " + std::to_string(c.CType));
      Run(std::string("CREATE PROCEDURE out_value @v ") + c.Declaration + " OUTPUT AS SET @v = " + c.Value);
      alignas(8) unsigned char buffer[64];
      std::memset(buffer, 0xAB, sizeof buffer);
      SQLLEN length = 0;
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, c.CType, c.SqlType, c.Size, c.Digits, buffer,
                                 sizeof buffer, &length),
                SQL_SUCCESS);
      const SQL_DATE_STRUCT before = LocalDate();
      const SQLRETURN rc = Exec("{call out_value(?)}");
      const SQL_DATE_STRUCT after = LocalDate();
      EXPECT_EQ(rc, c.Returned) << FirstMessage();
      if (c.Returned == SQL_SUCCESS_WITH_INFO) {
        EXPECT_EQ(FirstState(), "01S07");
      }
      EXPECT_EQ(length, c.Length);
      if (c.CType == SQL_C_TYPE_TIMESTAMP || c.CType == SQL_C_TIMESTAMP) {
        SQL_TIMESTAMP_STRUCT stamp;
        std::memcpy(&stamp, buffer, sizeof stamp);
        EXPECT_TRUE(OnDate(stamp, before) || OnDate(stamp, after)) << stamp.year << "-" << stamp.month << "-" << stamp.day;
        EXPECT_EQ(stamp.hour * 10000 + stamp.minute * 100 + stamp.second, 131415);
        EXPECT_EQ(stamp.fraction, c.Digits == 7 ? 123456700u : 0u);
      } else if (c.CType == SQL_C_CHAR) {
        EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "13:14:15.1234567");
      } else if (c.CType == SQL_C_TYPE_TIME) {
        SQL_TIME_STRUCT time;
        std::memcpy(&time, buffer, sizeof time);
        EXPECT_EQ(time.hour * 10000 + time.minute * 100 + time.second, 131415);
      }
      EXPECT_EQ(buffer[c.Length + (c.CType == SQL_C_CHAR ? 1 : 0)], 0xAB) << "written past the value";
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      Run("DROP PROCEDURE out_value");
    }
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// A time stamp read as a date drops its time of day with a truncation
// warning (01S07), as ODBC has it: bound and by SQLGetData.
TEST_F(StatementValues, TimeStampReadAsDateIsTruncated) {
  Run("CREATE TABLE v (d datetime2(7), m datetime)");
  Run("INSERT INTO v VALUES ('2024-02-29 13:14:15.1234567', '2024-02-29 00:00:00')");
  SQL_DATE_STRUCT bound{};
  SQLLEN boundLength = 0;
  ASSERT_EQ(Exec("SELECT d, m FROM v"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_TYPE_DATE, &bound, sizeof bound, &boundLength), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstState(), "01S07");
  EXPECT_EQ(bound.year * 10000 + bound.month * 100 + bound.day, 20240229);
  EXPECT_EQ(boundLength, SQLLEN(sizeof bound));
  SQL_DATE_STRUCT got{};
  SQLLEN length = 0;
  EXPECT_EQ(SQLGetData(FStmt, 2, SQL_C_TYPE_DATE, &got, sizeof got, &length), SQL_SUCCESS) << FirstMessage();
  EXPECT_EQ(got.year * 10000 + got.month * 100 + got.day, 20240229);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
  Run("DROP TABLE v");
}

// Binary values read as text are two upper-case hexadecimal digits a byte,
// as ODBC has it (zero bytes included): whole, in parts of an odd buffer (the
// indicators count the digits still to come), bound to a short buffer
// (01004 and the whole length), as 8-bit and UTF-16 text, for each binary
// column type and for an output parameter. Text given for a binary parameter
// is digits too, of either case; another character or an odd count is 22018.
// In both commit modes.
TEST_F(StatementValues, BytesAsTextAreHexDigits) {
  std::string large;  // 70,000 bytes: 00 01 ... FF 00 01 ...
  for (int i = 0; i < 70000; ++i) large += "0123456789ABCDEF"[(i % 256) >> 4], large += "0123456789ABCDEF"[i % 16];
  const struct {
    const char* Declaration;
    std::string Literal;
    std::string Digits;
  } columns[] = {
      {"varbinary(10)", "0xABCD00EF", "ABCD00EF"},
      {"binary(4)", "0x00FF", "00FF0000"},
      {"image", "0x0A", "0A"},
      {"varbinary(max)", "0x" + large, large},
  };
  // Reads column 1 of the open row by SQLGetData in parts of `room` characters.
  auto readInParts = [this](SQLSMALLINT cType, size_t room, std::vector<SQLLEN>& indicators) {
    const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
    std::string joined;
    std::vector<char> buffer((room + 1) * unit);
    for (SQLLEN ind = 0;;) {
      const SQLRETURN rc = SQLGetData(FStmt, 1, cType, buffer.data(), SQLLEN(buffer.size()), &ind);
      if (rc == SQL_NO_DATA) break;
      EXPECT_TRUE(SQL_SUCCEEDED(rc)) << FirstMessage();
      if (!SQL_SUCCEEDED(rc)) break;
      indicators.push_back(ind);
      const size_t got = std::min<size_t>(size_t(ind) / unit, room);
      for (size_t i = 0; i < got; ++i) joined += buffer[i * unit];
    }
    return joined;
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const auto& c : columns) {
      SCOPED_TRACE(c.Declaration);
      Run(std::string("CREATE TABLE v (b ") + c.Declaration + ")");
      Run("INSERT INTO v VALUES (" + c.Literal + ")");
      for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
        SCOPED_TRACE(cType == SQL_C_CHAR ? "SQL_C_CHAR" : "SQL_C_WCHAR");
        const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
        ASSERT_EQ(Exec("SELECT b FROM v"), SQL_SUCCESS) << FirstMessage();
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
        std::vector<SQLLEN> indicators;
        EXPECT_EQ(readInParts(cType, 7, indicators), c.Digits);
        ASSERT_FALSE(indicators.empty());
        EXPECT_EQ(indicators[0], SQLLEN(c.Digits.size() * unit));
        if (indicators.size() > 1) {
          EXPECT_EQ(indicators[1], SQLLEN((c.Digits.size() - 7) * unit));
        }
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
        // Bound to a buffer of 3 characters: the first digits, 01004 when cut, the whole length.
        char bound[8 * 2] = {};
        SQLLEN length = 0;
        ASSERT_EQ(Exec("SELECT b FROM v"), SQL_SUCCESS) << FirstMessage();
        ASSERT_EQ(SQLBindCol(FStmt, 1, cType, bound, SQLLEN(4 * unit), &length), SQL_SUCCESS);
        const bool cut = c.Digits.size() > 3;
        ASSERT_EQ(SQLFetch(FStmt), cut ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
        if (cut) {
          EXPECT_EQ(FirstState(), "01004");
        }
        EXPECT_EQ(length, SQLLEN(c.Digits.size() * unit));
        for (size_t i = 0; i < std::min<size_t>(3, c.Digits.size()); ++i) EXPECT_EQ(bound[i * unit], c.Digits[i]) << i;
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
      }
      Run("DROP TABLE v");
    }
    Run("CREATE TABLE v (n int, b varbinary(10), m varbinary(max))");
    const struct {
      const char* Digits;
      SQLSMALLINT CType;
      const char* Stored;  // nullptr: refused with 22018
    } inputs[] = {
        {"ab00EF", SQL_C_CHAR, "AB00EF"}, {"0A0b", SQL_C_WCHAR, "0A0B"}, {"", SQL_C_CHAR, ""},
        {"0G", SQL_C_CHAR, nullptr},      {"ABC", SQL_C_WCHAR, nullptr},
    };
    for (const auto& in : inputs) {
      SCOPED_TRACE(in.Digits);
      std::u16string wide = Wide(in.Digits);
      const bool narrow = in.CType == SQL_C_CHAR;
      SQLPOINTER value = narrow ? SQLPOINTER(in.Digits) : SQLPOINTER(wide.data());
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, in.CType, SQL_VARBINARY, 10, 0, value, 0, nullptr),
                SQL_SUCCESS);
      ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, in.CType, SQL_LONGVARBINARY, 0, 0, value, 0, nullptr),
                SQL_SUCCESS);
      const SQLRETURN rc = Exec("INSERT INTO v VALUES (1, ?, ?)");
      const std::string state = FirstState();
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      if (!in.Stored) {
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(state, "22018");
        continue;
      }
      ASSERT_EQ(rc, SQL_SUCCESS) << state;
      EXPECT_EQ(FirstText("SELECT b FROM v"), in.Stored);
      EXPECT_EQ(FirstText("SELECT m FROM v"), in.Stored);
      Run("DELETE FROM v");
    }
    Run("DROP TABLE v");
    Run("CREATE PROCEDURE out_value @v varbinary(10) OUTPUT AS SET @v = 0x00AB");
    char out[16] = {};
    SQLLEN outLength = 0;
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_OUTPUT, SQL_C_CHAR, SQL_VARBINARY, 10, 0, out, sizeof out,
                               &outLength),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("{call out_value(?)}"), SQL_SUCCESS) << FirstMessage();
    EXPECT_STREQ(out, "00AB");
    EXPECT_EQ(outLength, 4);
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    Run("DROP PROCEDURE out_value");
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// sql_variant values of the date and time types, as SQL Server sends them
// (the bundled server keeps a variant as its SQLite value, so a server script
// plays them): a time(3) and a datetime2(7) in a result, the time again as an
// output parameter. As C time stamps the time lies on the local date and
// both keep their fractions.
TEST_F(StatementValues, VariantDatesAndTimesAsTimeStamps) {
  // COLMETADATA of two sql_variant columns t and d; a row of the variants
  // time(3) 12:01:02.500 and datetime2(7) 2024-01-02 13:14:15.1234567; DONE.
  const std::string rows =
      "81020000000000010062491F000001740000000000010062491F0000016400"
      "D1" "07000000" "29" "01" "03" "24229402" "0B000000" "2A" "01" "07" "07C4AAF46E" "46460B"
      "FD1000C1000100000000000000";
  // RETURNSTATUS 0, RETURNVALUE of the first parameter (unnamed, as the call sent it: a
  // sql_variant holding the time(3)), DONEPROC.
  const std::string output =
      "7900000000" "AC" "0000" "00" "01" "00000000" "0100" "62491F0000" "07000000" "29" "01" "03" "24229402"
      "FE0000E0000000000000000000";
  RawServer server("login\nread\nreply " + rows + "\nread\nreply " + output + "\n");
  TOdbcSession session;
  ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
  ASSERT_EQ(session.Exec("SELECT t, d FROM variants"), SQL_SUCCESS) << session.Diagnostic();
  ASSERT_EQ(SQLFetch(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
  const SQL_DATE_STRUCT before = LocalDate();
  SQL_TIMESTAMP_STRUCT time{}, stamp{};
  SQLLEN length = 0;
  ASSERT_EQ(SQLGetData(session.Stmt, 1, SQL_C_TYPE_TIMESTAMP, &time, sizeof time, &length), SQL_SUCCESS)
      << session.Diagnostic();
  const SQL_DATE_STRUCT after = LocalDate();
  EXPECT_TRUE(OnDate(time, before) || OnDate(time, after)) << time.year << "-" << time.month << "-" << time.day;
  EXPECT_EQ(time.hour * 10000 + time.minute * 100 + time.second, 120102);
  EXPECT_EQ(time.fraction, 500000000u);
  ASSERT_EQ(SQLGetData(session.Stmt, 2, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &length), SQL_SUCCESS)
      << session.Diagnostic();
  EXPECT_EQ(stamp.year * 10000 + stamp.month * 100 + stamp.day, 20240102);
  EXPECT_EQ(stamp.hour * 10000 + stamp.minute * 100 + stamp.second, 131415);
  EXPECT_EQ(stamp.fraction, 123456700u);
  ASSERT_EQ(SQLFreeStmt(session.Stmt, SQL_CLOSE), SQL_SUCCESS);

  SQL_TIMESTAMP_STRUCT out{};
  SQLLEN outLength = 0;
  ASSERT_EQ(SQLBindParameter(session.Stmt, 1, SQL_PARAM_OUTPUT, SQL_C_TYPE_TIMESTAMP, -150 /* SQL_SS_VARIANT */, 0,
                             0, &out, sizeof out, &outLength),
            SQL_SUCCESS);
  const SQL_DATE_STRUCT called = LocalDate();
  ASSERT_EQ(session.Exec("{call variant_out(?)}"), SQL_SUCCESS) << session.Diagnostic();
  const SQL_DATE_STRUCT returned = LocalDate();
  EXPECT_EQ(outLength, SQLLEN(sizeof out));
  EXPECT_TRUE(OnDate(out, called) || OnDate(out, returned)) << out.year << "-" << out.month << "-" << out.day;
  EXPECT_EQ(out.hour * 10000 + out.minute * 100 + out.second, 120102);
  EXPECT_EQ(out.fraction, 500000000u);
}

// Reals read as text, as SQL Server sends them: a float and a real column and
// a sql_variant holding either, as 8-bit and as wide text. Each is the
// shortest text that reads back as the value of its type (the variant's as
// its column's), a negative zero "-0".
TEST_F(StatementValues, RealsAndVariantRealsAsText) {
  const auto doubleHex = [](double value) { return LittleEndianHex(std::bit_cast<uint64_t>(value), 8); };
  const auto floatHex = [](float value) { return LittleEndianHex(std::bit_cast<uint32_t>(value), 4); };
  const auto variantOf = [&](double value) { return "0A000000" "3E" "00" + doubleHex(value); };
  const auto variantOfReal = [&](float value) { return "06000000" "3B" "00" + floatHex(value); };
  const struct Row {
    double Float;
    float Real;
    std::string Variant;
    std::vector<std::string> Texts;
  } rows[] = {
      {-0.0, -0.0f, variantOf(DBL_MAX), {"-0", "-0", "1.7976931348623157E308"}},
      {0.30000000000000004, FLT_MAX, variantOf(0.30000000000000004),
       {"0.30000000000000004", "3.4028235E38", "0.30000000000000004"}},
      {0.0, 0.1f, variantOfReal(FLT_MAX), {"0", "0.1", "3.4028235E38"}},
      {-DBL_MAX, -FLT_MIN, variantOf(-0.0), {"-1.7976931348623157E308", "-1.1754944E-38", "-0"}},
      {1e-5, 1e-5f, variantOfReal(-0.0f), {"1E-5", "1E-5", "-0"}},
  };
  // COLMETADATA of a float f, a real r and a sql_variant v; the rows; DONE.
  std::string result = "81" "0300" "00000000" "0100" "6D" "08" "01" "6600" "00000000" "0100" "6D" "04" "01" "7200"
                       "00000000" "0100" "62" "491F0000" "01" "7600";
  for (const Row& row : rows) result += "D1" "08" + doubleHex(row.Float) + "04" + floatHex(row.Real) + row.Variant;
  result += "FD" "1000" "C100" + LittleEndianHex(std::size(rows), 8);
  RawServer server("login\nread\nreply " + result + "\nread\nreply " + result + "\n");
  TOdbcSession session;
  ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
  for (const SQLSMALLINT cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
    SCOPED_TRACE(cType == SQL_C_CHAR ? "SQL_C_CHAR" : "SQL_C_WCHAR");
    ASSERT_EQ(session.Exec("SELECT f, r, v FROM reals"), SQL_SUCCESS) << session.Diagnostic();
    for (const Row& row : rows) {
      ASSERT_EQ(SQLFetch(session.Stmt), SQL_SUCCESS) << session.Diagnostic();
      std::vector<std::string> texts;
      for (SQLUSMALLINT column = 1; column <= 3; ++column) {
        char16_t buffer[40] = {};
        SQLLEN length = 0;
        ASSERT_EQ(SQLGetData(session.Stmt, column, cType, buffer, sizeof buffer, &length), SQL_SUCCESS)
            << session.Diagnostic();
        // The texts are ASCII.
        texts.push_back(cType == SQL_C_CHAR ? std::string(reinterpret_cast<const char*>(buffer))
                                            : std::string(buffer, buffer + length / 2));
      }
      EXPECT_EQ(texts, row.Texts);
    }
    EXPECT_EQ(SQLFetch(session.Stmt), SQL_NO_DATA);
    ASSERT_EQ(SQLFreeStmt(session.Stmt, SQL_CLOSE), SQL_SUCCESS);
  }
}

// A length of text or bytes past what any parameter takes (a (max) value's
// 2^31 - 1 bytes; a 32-bit length that reaches the 64-bit SQLLEN as garbage
// makes such) is refused HY090 before the 2-byte buffer is read, bound and
// through SQLPutData; the statement then runs with its true length.
TEST_F(StatementValues, LengthsPastAnyParameterAreRefused) {
  Run("CREATE TABLE v (s varchar(max), n nvarchar(max), b varbinary(max))");
  char buffer[2] = {'a', 'b'};
  const struct Target {
    SQLSMALLINT CType;
    SQLSMALLINT SqlType;
    const char* Insert;
  } targets[] = {{SQL_C_CHAR, SQL_VARCHAR, "INSERT INTO v (s) VALUES (?)"},
                 {SQL_C_WCHAR, SQL_WVARCHAR, "INSERT INTO v (n) VALUES (?)"},
                 {SQL_C_BINARY, SQL_VARBINARY, "INSERT INTO v (b) VALUES (?)"}};
  int stored = 0;
  for (const SQLLEN length : {SQLLEN(3000000000), SQLLEN(0x7fff00000000)}) {
    for (const Target& t : targets) {
      for (const bool atExecution : {false, true}) {
        SCOPED_TRACE(std::string(t.Insert) + " with length " + std::to_string(length) +
                     (atExecution ? " by SQLPutData" : " bound"));
        SQLLEN ind = atExecution ? SQLLEN(SQL_DATA_AT_EXEC) : length;
        ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, t.CType, t.SqlType, 0, 0, buffer, sizeof buffer, &ind),
                  SQL_SUCCESS);
        // Runs the insert with `given` as the value's length; the code of the call that takes it.
        const auto run = [&](SQLLEN given) {
          if (!atExecution) ind = given;
          SQLRETURN rc = Exec(t.Insert);
          if (!atExecution || rc != SQL_NEED_DATA) return rc;
          SQLPOINTER token = nullptr;
          if ((rc = SQLParamData(FStmt, &token)) != SQL_NEED_DATA) return rc;
          if ((rc = SQLPutData(FStmt, buffer, given)) != SQL_SUCCESS) return rc;
          return SQLParamData(FStmt, &token);
        };
        EXPECT_EQ(run(length), SQL_ERROR);
        const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].State, "HY090");
        EXPECT_EQ(records[0].Message, "[Norvane][ODBC]Invalid string or buffer length");
        EXPECT_EQ(run(sizeof buffer), SQL_SUCCESS) << FirstMessage();
        ++stored;
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
      }
    }
  }
  EXPECT_EQ(FirstText("SELECT COUNT(*) FROM v"), std::to_string(stored));
}

// Counts past 32 bits reach SQLRowCount whole: a server's DONE (count bit set,
// an UPDATE) with 2^32 + 5 rows, then one with the largest signed 64-bit count.
TEST_F(StatementValues, RowCountsPast32Bits) {
  auto done = [](const std::string& status, const std::string& count) { return "FD" + status + "C500" + count; };
  // The session's set-up (a request of its own before the first statement) ends without a count.
  RawServer server("login\nread\nreply " + done("0000", "0000000000000000") + "\nread\nreply " +
                   done("1000", "0500000001000000") + "\nread\nreply " + done("1000", "FFFFFFFFFFFFFF7F") + "\n");
  TOdbcSession session;
  ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
  for (const SQLLEN expected : {SQLLEN(4294967301), SQLLEN(INT64_MAX)}) {
    SCOPED_TRACE(expected);
    ASSERT_EQ(session.Exec("UPDATE huge SET n = n + 1"), SQL_SUCCESS) << session.Diagnostic();
    SQLLEN rows = 0;
    ASSERT_EQ(SQLRowCount(session.Stmt, &rows), SQL_SUCCESS);
    EXPECT_EQ(rows, expected);
    ASSERT_EQ(SQLFreeStmt(session.Stmt, SQL_CLOSE), SQL_SUCCESS);
  }
}

// A server's ERROR token followed by the DONEPROC of a procedure call that failed.
std::string FailedCallHex(uint32_t number, uint8_t severity, const std::string& text) {
  return ServerMessageHex(0xAA, number, severity, text) + "FE0200E0000000000000000000";
}

// The server refuses the description of a marker: for a lock it waited for
// in vain (1222) or a deadlock it chose the session for (1205) the call fails
// with the server's state and number, and the next call asks again; a text
// it cannot deduce a type for (11502) keeps the default description.
void DescriptionsRefused(SQLULEN mode) {
  // After the session's set-up (a request of its own), each description is refused.
  RawServer server("login\nread\nreply FD0000C5000000000000000000\nread\nreply " +
                   FailedCallHex(1222, 16, "Lock request time out period exceeded.") + "\nread\nreply " +
                   FailedCallHex(1205, 13, "Transaction was deadlocked and has been chosen as the deadlock victim.") +
                   "\nread\nreply " + FailedCallHex(11502, 16, "The type of parameter '@P1' cannot be deduced.") +
                   "\n");
  TOdbcSession session;
  ASSERT_TRUE(SQL_SUCCEEDED(session.Connect(server.Port()))) << session.Diagnostic();
  ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0), SQL_SUCCESS);
  std::u16string insert = u"INSERT INTO locked (n) VALUES (?)";
  ASSERT_EQ(SQLPrepareW(session.Stmt, Sql(insert), SQL_NTS), SQL_SUCCESS) << session.Diagnostic();
  const struct {
    SQLRETURN Result;
    const char* State;
    SQLINTEGER Native;
  } calls[] = {{SQL_ERROR, "HYT00", 1222}, {SQL_ERROR, "40001", 1205}, {SQL_SUCCESS, "", 0}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.Native);
    SQLSMALLINT type = 0, digits = -1, nullable = -1;
    SQLULEN size = 0;
    EXPECT_EQ(SQLDescribeParam(session.Stmt, 1, &type, &size, &digits, &nullable), c.Result) << session.Diagnostic();
    const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, session.Stmt);
    if (c.Result == SQL_SUCCESS) {
      EXPECT_TRUE(records.empty()) << records[0].Message;
      EXPECT_EQ(type, SQL_WVARCHAR);
      EXPECT_EQ(size, 4000u);
      continue;
    }
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, c.State) << records[0].Message;
    EXPECT_EQ(records[0].Native, c.Native);
  }
}

// In both commit modes.
TEST_F(StatementValues, ADescriptionTheServerRefusesForALockFails) {
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_ON ? "autocommit" : "manual commit");
    DescriptionsRefused(mode);
  }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit < 0xDC00; }

// Text read in parts (a buffer shorter than the value) under a UTF-8
// locale, whatever the column's stored width and the C type's: every part
// but the last fills the buffer (01004; a character may go on in the next
// part, as ODBC has it and as pyodbc joins the parts), each indicator is the
// length still to come in the C type's bytes, and the parts join to the
// value. Bound, the one part a fetch gives ends on a whole character.
TEST_F(StatementValues, TextInPartsJoinsToTheValue) {
  if (!LocaleIsUtf8()) GTEST_SKIP() << "the locale names a character set other than UTF-8";
  // "aé€ß" in code page 1252, and "aé日😀" (a surrogate pair) in UTF-16, five times.
  const std::string latinBytes = "0x61E980DF61E980DF61E980DF61E980DF61E980DF";
  std::string latinUtf8, nationalUtf8, nationalHex;
  std::u16string latinWide, nationalWide;
  for (int i = 0; i < 5; ++i) {
    latinUtf8 += "a\xC3\xA9\xE2\x82\xAC\xC3\x9F";
    latinWide += u"a\u00E9\u20AC\u00DF";
    nationalUtf8 += "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
    nationalWide += u"a\u00E9\u65E5\U0001F600";
    nationalHex += "6100E900E5653DD800DE";
  }
  Run("CREATE TABLE v (k int, vm varchar(max), t text, vs varchar(40), nm nvarchar(max), nt ntext, x xml, "
      "ns nvarchar(40))");
  Run("INSERT INTO v VALUES (1, CAST(" + latinBytes + " AS varchar(max)), CAST(" + latinBytes + " AS varchar(max)), CAST(" +
      latinBytes + " AS varchar(40)), CAST(0x" + nationalHex + " AS nvarchar(max)), CAST(0x" + nationalHex +
      " AS nvarchar(max)), CAST(N'<a>' + CAST(0x" + nationalHex + " AS nvarchar(max)) + N'</a>' AS xml), CAST(0x" +
      nationalHex + " AS nvarchar(40)))");
  struct Column {
    const char* Name;
    std::string Narrow;
    std::u16string Wide;
  } columns[] = {{"vm", latinUtf8, latinWide},       {"t", latinUtf8, latinWide},
                 {"vs", latinUtf8, latinWide},       {"nm", nationalUtf8, nationalWide},
                 {"nt", nationalUtf8, nationalWide}, {"x", "<a>" + nationalUtf8 + "</a>", u"<a>" + nationalWide + u"</a>"},
                 {"ns", nationalUtf8, nationalWide}};
  auto wholeUtf8 = [](const std::string& piece) {
    size_t i = 0;
    while (i < piece.size()) {
      const auto lead = uint8_t(piece[i]);
      if (lead >= 0x80 && lead < 0xC0) return false;
      i += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    }
    return i == piece.size();
  };
  for (const Column& c : columns) {
    for (const bool wide : {false, true}) {
      const SQLSMALLINT cType = wide ? SQL_C_WCHAR : SQL_C_CHAR;
      const SQLLEN unit = wide ? 2 : 1;
      const std::string whole = wide ? std::string(reinterpret_cast<const char*>(c.Wide.data()), 2 * c.Wide.size())
                                     : c.Narrow;
      for (SQLLEN room = 2 * unit; room <= 12 * unit; room += unit) {
        SCOPED_TRACE(std::string(c.Name) + (wide ? " as SQL_C_WCHAR" : " as SQL_C_CHAR") + ", buffer of " +
                     std::to_string(room) + " bytes");
        ASSERT_EQ(Exec(std::string("SELECT ") + c.Name + " FROM v"), SQL_SUCCESS) << FirstMessage();
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
        std::string joined;
        for (int part = 0;; ++part) {
          ASSERT_LT(part, 200) << "no end";
          char buffer[32];
          std::memset(buffer, 0x7F, sizeof buffer);
          SQLLEN ind = 0;
          const SQLRETURN rc = SQLGetData(FStmt, 1, cType, buffer, room, &ind);
          if (rc == SQL_NO_DATA) break;
          ASSERT_TRUE(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) << FirstMessage();
          const SQLLEN left = SQLLEN(whole.size() - joined.size());
          EXPECT_EQ(ind, left) << "part " << part;
          const SQLLEN taken = std::min(left, room - unit);
          EXPECT_EQ(rc, taken < left ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS) << "part " << part;
          if (rc == SQL_SUCCESS_WITH_INFO) {
            EXPECT_EQ(FirstState(), "01004");
          }
          EXPECT_EQ(std::string(buffer + taken, size_t(unit)), std::string(size_t(unit), '\0')) << "part " << part;
          joined.append(buffer, size_t(taken));
          if (rc == SQL_SUCCESS) break;
        }
        EXPECT_TRUE(joined == whole);
      }
      // Bound, the one part a fetch gives ends on a whole character too.
      SCOPED_TRACE(std::string(c.Name) + (wide ? " bound as SQL_C_WCHAR" : " bound as SQL_C_CHAR"));
      ASSERT_EQ(Exec(std::string("SELECT ") + c.Name + " FROM v"), SQL_SUCCESS) << FirstMessage();
      char buffer[32];
      SQLLEN ind = 0;
      const SQLLEN room = wide ? 10 : 6;  // each cuts a character of "aé日😀" (or "aé€ß")
      ASSERT_EQ(SQLBindCol(FStmt, 1, cType, buffer, room, &ind), SQL_SUCCESS);
      EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS_WITH_INFO);
      EXPECT_EQ(ind, SQLLEN(whole.size()));
      if (wide) {
        const std::u16string piece(reinterpret_cast<const char16_t*>(buffer));
        EXPECT_TRUE(c.Wide.starts_with(piece) && !IsHighSurrogate(piece.back()) && piece.size() >= 2);
      } else {
        const std::string piece(buffer);
        EXPECT_TRUE(c.Narrow.starts_with(piece) && wholeUtf8(piece) && piece.size() >= 3) << piece;
      }
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    }
  }
}

// Output text and names cut to their buffers under a UTF-8 locale end on a
// whole character: an input/output parameter read as SQL_C_CHAR (UTF-8) or
// SQL_C_WCHAR (no half of a surrogate pair), and a column name.
TEST_F(StatementValues, OutputTextAndNamesEndOnWholeCharacters) {
  if (!LocaleIsUtf8()) GTEST_SKIP() << "the locale names a character set other than UTF-8";
  // The procedure adds "!": "é日" comes back as "é日!" (2 + 3 + 1 bytes), "a😀" as "a😀!" (four units).
  std::string narrow = "\xC3\xA9\xE6\x97\xA5";
  char narrowBuffer[16] = {};
  std::memcpy(narrowBuffer, narrow.data(), narrow.size());
  SQLINTEGER number = 1;
  SQLLEN numberInd = 0, textInd = SQLLEN(narrow.size());
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, &numberInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_WVARCHAR, 20, 0, narrowBuffer, 5,
                             &textInd),
            SQL_SUCCESS);
  EXPECT_EQ(Exec("{call tds_in_out(?, ?)}"), SQL_SUCCESS_WITH_INFO) << FirstMessage();
  EXPECT_EQ(FirstState(), "01004");
  EXPECT_EQ(std::string(narrowBuffer), "\xC3\xA9");
  EXPECT_EQ(textInd, 6);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);

  const std::u16string wide = u"a\U0001F600";
  char16_t wideBuffer[8] = {};
  std::memcpy(wideBuffer, wide.data(), 2 * wide.size());
  number = 1;
  textInd = SQLLEN(2 * wide.size());
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, &numberInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_WCHAR, SQL_WVARCHAR, 20, 0, wideBuffer, 6,
                             &textInd),
            SQL_SUCCESS);
  EXPECT_EQ(Exec("{call tds_in_out(?, ?)}"), SQL_SUCCESS_WITH_INFO) << FirstMessage();
  EXPECT_TRUE(std::u16string(wideBuffer) == u"a");
  EXPECT_EQ(textInd, 8);
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);

  std::u16string select = u"SELECT 1 AS [a\U0001F600b]";
  ASSERT_EQ(SQLExecDirectW(FStmt, Sql(select), SQL_NTS), SQL_SUCCESS) << FirstMessage();
  SQLWCHAR name[3] = {};
  SQLSMALLINT nameLength = 0;
  EXPECT_EQ(SQLDescribeColW(FStmt, 1, name, 3, &nameLength, nullptr, nullptr, nullptr, nullptr),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t*>(name)) == u"a");
  EXPECT_EQ(nameLength, 4);
}

// The values above in both commit modes: a GUID read as text is 36
// characters, 100,000 bytes and a decimal of scale 38 round-trip, and the
// escape scan switched off reads back as set; in manual-commit mode the
// work is committed with SQLEndTran.
TEST_F(StatementValues, ValuesInBothCommitModes) {
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    Run("CREATE TABLE v (g uniqueidentifier, b varbinary(max), d decimal(38,38))");
    std::vector<uint8_t> bytes(100000, 0x5A);
    char guid[37] = {}, decimal[41] = {};
    std::strcpy(guid, kGuid);
    std::strcpy(decimal, "0.12345678901234567890123456789012345678");
    SQLLEN guidInd = SQL_NTS, bytesInd = SQLLEN(bytes.size()), decimalInd = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_GUID, 36, 0, guid, 0, &guidInd), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_VARBINARY, 0, 0, bytes.data(),
                               SQLLEN(bytes.size()), &bytesInd),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 38, 38, decimal, 0, &decimalInd),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("INSERT INTO v VALUES (?, ?, ?)"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    EXPECT_EQ(FirstText("SELECT g FROM v"), kGuid);
    EXPECT_EQ(FirstText("SELECT DATALENGTH(b) FROM v"), "100000");
    EXPECT_EQ(FirstText("SELECT d FROM v"), decimal);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_NOSCAN, Int(SQL_NOSCAN_ON), 0), SQL_SUCCESS);
    SQLULEN noscan = 0;
    ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_NOSCAN, &noscan, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(noscan, SQLULEN(SQL_NOSCAN_ON));
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_NOSCAN, Int(SQL_NOSCAN_OFF), 0), SQL_SUCCESS);
    Run("DROP TABLE v");
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// Zero bytes and empty text are values, apart from NULL: from literals, as
// parameters (one row and arrays) and from an output parameter, each read
// bound and through SQLGetData (indicator 0, then SQL_NO_DATA), in both
// commit modes.
TEST_F(StatementValues, EmptyValuesAreNotNull) {
  constexpr int kColumns = 5;  // varbinary(10), varbinary(max), varchar(10), nvarchar(10), nvarchar(max)
  const SQLSMALLINT cTypes[kColumns] = {SQL_C_BINARY, SQL_C_BINARY, SQL_C_CHAR, SQL_C_WCHAR, SQL_C_WCHAR};
  const SQLSMALLINT sqlTypes[kColumns] = {SQL_VARBINARY, SQL_LONGVARBINARY, SQL_VARCHAR, SQL_WVARCHAR,
                                          SQL_WLONGVARCHAR};
  // Row n as each column reads: "" for empty, "NULL", else the value's length.
  auto readBound = [&](int n) {
    std::string seen;
    EXPECT_EQ(Exec("SELECT b, bm, v, w, wm FROM v WHERE n = " + std::to_string(n)), SQL_SUCCESS) << FirstMessage();
    char buffers[kColumns][32];
    SQLLEN ind[kColumns];
    for (SQLUSMALLINT c = 0; c < kColumns; ++c) {
      ind[c] = 99;
      EXPECT_EQ(SQLBindCol(FStmt, c + 1, cTypes[c], buffers[c], sizeof buffers[c], &ind[c]), SQL_SUCCESS);
    }
    EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    for (SQLLEN i : ind) seen += (i == SQL_NULL_DATA ? "NULL" : std::to_string(i)) + " ";
    EXPECT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    return seen;
  };
  auto readByGetData = [&](int n) {
    std::string seen;
    EXPECT_EQ(Exec("SELECT b, bm, v, w, wm FROM v WHERE n = " + std::to_string(n)), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    for (SQLUSMALLINT c = 0; c < kColumns; ++c) {
      char buffer[32];
      SQLLEN ind = 99;
      EXPECT_EQ(SQLGetData(FStmt, c + 1, cTypes[c], buffer, sizeof buffer, &ind), SQL_SUCCESS) << c;
      seen += (ind == SQL_NULL_DATA ? "NULL" : std::to_string(ind)) + " ";
      // Nothing more of the value: a second call has no data.
      EXPECT_EQ(SQLGetData(FStmt, c + 1, cTypes[c], buffer, sizeof buffer, &ind), SQL_NO_DATA) << c;
    }
    return seen;
  };
  auto expectRows = [&](const std::vector<std::pair<int, std::string>>& rows) {
    for (const auto& [n, expected] : rows) {
      SCOPED_TRACE("row " + std::to_string(n));
      EXPECT_EQ(readBound(n), expected);
      EXPECT_EQ(readByGetData(n), expected);
    }
  };
  const std::string empty = "0 0 0 0 0 ", null = "NULL NULL NULL NULL NULL ";
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    Run("CREATE TABLE v (n int, b varbinary(10), bm varbinary(max), v varchar(10), w nvarchar(10), wm nvarchar(max))");
    Run("INSERT INTO v VALUES (1, 0x, 0x, '', N'', N''), (2, NULL, NULL, NULL, NULL, NULL)");

    // One row of parameters: zero lengths, and the text ones also as empty terminated strings.
    char bytes[4] = {}, text[4] = {};
    SQLWCHAR wide[4] = {};
    SQLPOINTER values[kColumns] = {bytes, bytes, text, wide, wide};
    for (const SQLLEN length : {SQLLEN(0), SQLLEN(SQL_NTS)}) {
      SQLINTEGER n = length == 0 ? 3 : 4;
      SQLLEN lengths[kColumns];
      ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr), SQL_SUCCESS);
      for (SQLUSMALLINT c = 0; c < kColumns; ++c) {
        lengths[c] = cTypes[c] == SQL_C_BINARY ? 0 : length;
        ASSERT_EQ(SQLBindParameter(FStmt, c + 2, SQL_PARAM_INPUT, cTypes[c], sqlTypes[c], 10, 0, values[c], 4, &lengths[c]),
                  SQL_SUCCESS);
      }
      ASSERT_EQ(Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)"), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    }

    // An array of three rows: a value, empty values, NULLs, column-wise.
    SQLINTEGER numbers[3] = {5, 6, 7};
    char byteRows[3][4] = {{1, 2}, {}, {}}, textRows[3][4] = {"ab", "", ""};
    SQLWCHAR wideRows[3][4] = {{u'a', u'b'}, {}, {}};
    SQLLEN byteLengths[3] = {2, 0, SQL_NULL_DATA}, textLengths[3] = {2, 0, SQL_NULL_DATA},
           wideLengths[3] = {4, 0, SQL_NULL_DATA};
    SQLPOINTER rowValues[kColumns] = {byteRows, byteRows, textRows, wideRows, wideRows};
    SQLLEN* rowLengths[kColumns] = {byteLengths, byteLengths, textLengths, wideLengths, wideLengths};
    const SQLLEN widths[kColumns] = {4, 4, 4, sizeof wideRows[0], sizeof wideRows[0]};
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, numbers, 0, nullptr),
              SQL_SUCCESS);
    for (SQLUSMALLINT c = 0; c < kColumns; ++c)
      ASSERT_EQ(SQLBindParameter(FStmt, c + 2, SQL_PARAM_INPUT, cTypes[c], sqlTypes[c], 10, 0, rowValues[c], widths[c],
                                 rowLengths[c]),
                SQL_SUCCESS);
    ASSERT_EQ(Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?)"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);

    expectRows({{1, empty}, {2, null}, {3, empty}, {4, empty}, {5, "2 2 2 4 4 "}, {6, empty}, {7, null}});
    EXPECT_EQ(FirstText("SELECT COUNT(*) FROM v WHERE b = 0x AND bm = 0x AND v = '' AND w = N'' AND wm = N''"), "4");

    // An output parameter set to empty values comes back as such.
    Run("CREATE PROCEDURE echo @b varbinary(10) OUTPUT, @v varchar(10) OUTPUT, @w nvarchar(10) OUTPUT "
        "AS SET @b = 0x; SET @v = ''; SET @w = N''");
    char outBytes[4] = {1}, outText[4] = "x";
    SQLWCHAR outWide[4] = {u'x'};
    SQLLEN outLengths[3] = {1, SQL_NTS, SQL_NTS};
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_BINARY, SQL_VARBINARY, 10, 0, outBytes, 4,
                               &outLengths[0]),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, outText, 4,
                               &outLengths[1]),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT_OUTPUT, SQL_C_WCHAR, SQL_WVARCHAR, 10, 0, outWide,
                               sizeof outWide, &outLengths[2]),
              SQL_SUCCESS);
    ASSERT_EQ(Exec("{call echo(?, ?, ?)}"), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(outLengths[0], 0);
    EXPECT_EQ(outLengths[1], 0);
    EXPECT_EQ(outLengths[2], 0);
    EXPECT_EQ(outText[0], '\0');
    EXPECT_EQ(outWide[0], u'\0');
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);

    Run("DROP PROCEDURE echo");
    Run("DROP TABLE v");
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// SQLGetData of binary writes the value's bytes and no more: an application
// may declare a buffer larger than it has room behind the value (bytes
// after them are not the driver's). A value larger than the buffer comes in
// pieces. Through the streaming and the static cursor.
TEST_F(StatementValues, GetDataOfBinaryWritesOnlyTheValue) {
  Run("CREATE TABLE v (b varbinary(20), m varbinary(max), f binary(4))");
  Run("INSERT INTO v VALUES (0x010203, 0x0A0B, 0x01020304)");
  struct Case {
    SQLUSMALLINT Column;
    std::vector<unsigned char> Value;
    const char* Sql = "SELECT b, m, f FROM v";
  };
  // The last an empty value alone in its row, which has no bytes to copy.
  const Case cases[] = {{1, {1, 2, 3}}, {2, {0x0A, 0x0B}}, {3, {1, 2, 3, 4}},
                        {1, {}, "SELECT CAST(0x AS varbinary(10))"}};
  for (const SQLULEN cursor : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC}) {
    SCOPED_TRACE(cursor == SQL_CURSOR_STATIC ? "static" : "forward-only");
    ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQLLEN(cursor)), 0), SQL_SUCCESS);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Sql) + ", column " + std::to_string(c.Column));
      ASSERT_EQ(Exec(c.Sql), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
      unsigned char buffer[64];
      std::memset(buffer, 0xEE, sizeof buffer);
      SQLLEN ind = 0;
      ASSERT_EQ(SQLGetData(FStmt, c.Column, SQL_C_BINARY, buffer, 32, &ind), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(ind, SQLLEN(c.Value.size()));
      EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + c.Value.size()), c.Value);
      EXPECT_EQ(std::vector<unsigned char>(buffer + c.Value.size(), std::end(buffer)),
                std::vector<unsigned char>(sizeof buffer - c.Value.size(), 0xEE));
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    }
  }
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_CURSOR_TYPE, Int(SQL_CURSOR_FORWARD_ONLY), 0), SQL_SUCCESS);
}

// Parameter rows bound row-wise without padding put wide text at odd
// addresses (pyodbc's fast_executemany lays its rows out so): the text is
// read where it lies, with a length or up to its zero, into text, large text
// and number columns.
TEST_F(StatementValues, WideTextAtOddAddressesInParameterRows) {
  Run("CREATE TABLE v (n int, s nvarchar(20), m nvarchar(max), d decimal(9,2))");
#pragma pack(push, 1)
  struct Row {
    SQLINTEGER n;
    char pad;
    SQLWCHAR s[8];
    SQLLEN sInd;
    SQLWCHAR m[8];
    SQLLEN mInd;
    SQLWCHAR d[8];
    SQLLEN dInd;
    char tail[3];
  };
#pragma pack(pop)
  static_assert(sizeof(Row) % 4 == 0 && offsetof(Row, s) % 2 == 1 && offsetof(Row, m) % 2 == 1 &&
                offsetof(Row, d) % 2 == 1);
  Row rows[2] = {};
  // Fields of a packed row are written bytewise, as the driver must read them.
  auto put = [](void* field, SQLLEN* ind, const std::u16string& text, SQLLEN length) {
    std::memcpy(field, text.c_str(), (text.size() + 1) * 2);
    std::memcpy(ind, &length, sizeof length);
  };
  rows[0].n = 1;
  put(rows[0].s, &rows[0].sInd, u"abc", SQL_NTS);
  put(rows[0].m, &rows[0].mInd, u"long", 8);
  put(rows[0].d, &rows[0].dInd, u"12.5", SQL_NTS);
  rows[1].n = 2;
  put(rows[1].s, &rows[1].sInd, u"de", 4);
  put(rows[1].m, &rows[1].mInd, u"x", SQL_NTS);
  put(rows[1].d, &rows[1].dInd, u"-1", 4);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_BIND_TYPE, Int(sizeof(Row)), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(2), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &rows[0].n, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 20, 0, rows[0].s,
                             sizeof rows[0].s, &rows[0].sInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 3, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, 0, 0, rows[0].m,
                             sizeof rows[0].m, &rows[0].mInd),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FStmt, 4, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_DECIMAL, 9, 2, rows[0].d,
                             sizeof rows[0].d, &rows[0].dInd),
            SQL_SUCCESS);
  ASSERT_EQ(Exec("INSERT INTO v VALUES (?, ?, ?, ?)"), SQL_SUCCESS) << FirstMessage();
  ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAMSET_SIZE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttrW(FStmt, SQL_ATTR_PARAM_BIND_TYPE, Int(SQL_PARAM_BIND_BY_COLUMN), 0), SQL_SUCCESS);
  EXPECT_EQ(FirstText("SELECT CONCAT(s, '|', m, '|', d) FROM v WHERE n = 1"), "abc|long|12.50");
  EXPECT_EQ(FirstText("SELECT CONCAT(s, '|', m, '|', d) FROM v WHERE n = 2"), "de|x|-1.00");
}

// A float or double sent as a decimal of a smaller scale: the decimals past
// the scale are cut (01S07) and the value goes; integer digits past the
// precision are 22003 and nothing goes. In both commit modes.
TEST_F(StatementValues, FloatIntoADecimalOfSmallerScale) {
  struct Case {
    double Value;
    SQLRETURN Rc;
    const char* State;
    const char* Stored;  // nullptr: nothing
  };
  const Case cases[] = {
      {3.14159, SQL_SUCCESS_WITH_INFO, "01S07", "3.1"},
      {-12345678.96, SQL_SUCCESS_WITH_INFO, "01S07", "-12345678.9"},
      {12345678.5, SQL_SUCCESS, "", "12345678.5"},
      {123456789.5, SQL_ERROR, "22003", nullptr},
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    Run("CREATE TABLE v (n int, d decimal(9, 1))");
    SQLINTEGER n = 0;
    for (const Case& c : cases) {
      for (const SQLSMALLINT cType : {SQL_C_DOUBLE, SQL_C_FLOAT}) {
        double value = c.Value;
        float single = float(c.Value);
        SCOPED_TRACE(std::to_string(value) + (cType == SQL_C_FLOAT ? " as float" : " as double"));
        // A float cannot hold every case's digits exactly; the cases it can are those below 1e7.
        if (cType == SQL_C_FLOAT && std::abs(value) > 1e7) continue;
        ++n;
        ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(FStmt, 2, SQL_PARAM_INPUT, cType, SQL_DECIMAL, 9, 1,
                                   cType == SQL_C_FLOAT ? static_cast<SQLPOINTER>(&single) : &value, 0, nullptr),
                  SQL_SUCCESS);
        EXPECT_EQ(Exec("INSERT INTO v VALUES (?, ?)"), c.Rc) << FirstMessage();
        EXPECT_EQ(FirstState(), c.State);
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
        EXPECT_EQ(FirstText("SELECT COALESCE(CAST(d AS varchar(20)), 'none') FROM v WHERE n = " + std::to_string(n)),
                  c.Stored ? c.Stored : "no row: ");
      }
    }
    Run("DROP TABLE v");
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// A decimal read as text by SQLGetData, 8-bit and UTF-16: a buffer that holds
// the whole digits but not every decimal gets what fits (01004, the
// indicator the full length); one too short for the whole digits is 22003.
TEST_F(StatementValues, DecimalAsTextByGetData) {
  Run("CREATE TABLE v (m decimal(18,4), w decimal(10,0))");
  Run("INSERT INTO v VALUES (-1234.5678, 12345), (0, 0)");
  struct Case {
    int column;
    size_t chars;  // the buffer's characters, terminator included
    SQLRETURN rc;
    const char* state;
    const char* text;  // nullptr: not checked
    SQLLEN length;     // characters; 0: not checked
  } row1[] = {
      {1, 20, SQL_SUCCESS, "", "-1234.5678", 10},
      {1, 8, SQL_SUCCESS_WITH_INFO, "01004", "-1234.5", 10},
      {1, 6, SQL_SUCCESS_WITH_INFO, "01004", "-1234", 10},
      {1, 5, SQL_ERROR, "22003", nullptr, 0},
      {2, 6, SQL_SUCCESS, "", "12345", 5},
      {2, 5, SQL_ERROR, "22003", nullptr, 0},
  };
  for (SQLSMALLINT cType : {SQLSMALLINT(SQL_C_CHAR), SQLSMALLINT(SQL_C_WCHAR)}) {
    const SQLLEN unit = cType == SQL_C_WCHAR ? 2 : 1;
    for (const Case& c : row1) {
      ASSERT_EQ(Exec("SELECT m, w FROM v ORDER BY m"), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
      uint8_t buffer[64] = {};
      SQLLEN ind = 0;
      const SQLRETURN rc = SQLGetData(FStmt, SQLUSMALLINT(c.column), cType, buffer, SQLLEN(c.chars) * unit, &ind);
      const std::string label = std::to_string(cType) + " column " + std::to_string(c.column) + " in " +
                                std::to_string(c.chars);
      EXPECT_EQ(rc, c.rc) << label << ": " << FirstMessage();
      EXPECT_EQ(FirstState(), c.state) << label;
      if (c.text) {
        std::string text;
        for (size_t i = 0; i < c.chars && buffer[i * unit] != 0; ++i) text += char(buffer[i * unit]);
        EXPECT_EQ(text, c.text) << label;
      }
      if (c.length) {
        EXPECT_EQ(ind, c.length * unit) << label;
      }
    }
  }
  // Zero keeps its scale; a scale of 0 has no separator.
  ASSERT_EQ(Exec("SELECT m, w FROM v ORDER BY m DESC"), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  char text[16] = {};
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, nullptr), SQL_SUCCESS);
  EXPECT_STREQ(text, "0.0000");
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, text, sizeof text, nullptr), SQL_SUCCESS);
  EXPECT_STREQ(text, "0");
}

// SQLGetData's target may change from row to row and within a row: each
// call converts as it asks, also when the ARD's record (SQL_ARD_TYPE) changes
// between rows.
TEST_F(StatementValues, GetDataTargetsChange) {
  Run("CREATE TABLE v (k int, m decimal(9,3))");
  Run("INSERT INTO v VALUES (1, 12.345), (2, 23.456), (3, 34.567), (4, 45.678)");
  SQLHDESC ard = SQL_NULL_HDESC;
  ASSERT_EQ(SQLGetStmtAttr(FStmt, SQL_ATTR_APP_ROW_DESC, &ard, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(Exec("SELECT k, m FROM v ORDER BY k"), SQL_SUCCESS) << FirstMessage();
  // Row 1: as text, then the same column again once read whole (no data).
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  char text[16] = {};
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, text, sizeof text, nullptr), SQL_SUCCESS);
  EXPECT_STREQ(text, "12.345");
  EXPECT_EQ(SQLGetData(FStmt, 2, SQL_C_CHAR, text, sizeof text, nullptr), SQL_NO_DATA);
  // Row 2: a double, then the key as an integer and again as text.
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  SQLDOUBLE real = 0;
  ASSERT_EQ(SQLGetData(FStmt, 2, SQL_C_DOUBLE, &real, 0, nullptr), SQL_SUCCESS);
  EXPECT_DOUBLE_EQ(real, 23.456);
  SQLINTEGER key = 0;
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_SLONG, &key, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(key, 2);
  // Row 3: the ARD's record says numeric of scale 2, read with SQL_ARD_TYPE.
  ASSERT_EQ(SQLSetDescField(ard, 2, SQL_DESC_TYPE, Int(SQL_C_NUMERIC), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescField(ard, 2, SQL_DESC_PRECISION, Int(9), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetDescField(ard, 2, SQL_DESC_SCALE, Int(2), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  SQL_NUMERIC_STRUCT n{};
  EXPECT_EQ(SQLGetData(FStmt, 2, SQL_ARD_TYPE, &n, sizeof n, nullptr), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstState(), "01S07");
  EXPECT_EQ(n.scale, 2);
  EXPECT_EQ(n.val[0] | (n.val[1] << 8), 3456);  // 34.567 cut to two places
  // Row 4: the record's scale changed to 1; the same call follows it.
  ASSERT_EQ(SQLSetDescField(ard, 2, SQL_DESC_SCALE, Int(1), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
  n = {};
  EXPECT_EQ(SQLGetData(FStmt, 2, SQL_ARD_TYPE, &n, sizeof n, nullptr), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(n.scale, 1);
  EXPECT_EQ(n.val[0] | (n.val[1] << 8), 456);  // 45.678 cut to one place
  // Back to text: the plan of the first row's target is not taken for it.
  ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, nullptr), SQL_SUCCESS);
  EXPECT_STREQ(text, "4");
  EXPECT_EQ(SQLFetch(FStmt), SQL_NO_DATA);
}

// A value of fixed size (an integer, a float, a date or a time) is not read
// in parts: into a SQL_C_BINARY buffer shorter than it, SQLGetData fails
// 22003 (a loop that reads while SQL_SUCCESS_WITH_INFO comes ends), and so
// does a bound fetch, for each row of a rowset. The structures of decimal,
// money and uniqueidentifier values are read in parts that join to them.
TEST_F(StatementValues, FixedSizeValueIntoAShortBinaryBufferIsOutOfRange) {
  const char* const values[] = {"CAST(7 AS smallint)", "CAST(7 AS int)", "CAST(7 AS bigint)",
                                "CAST(1.5 AS real)", "CAST(1.5 AS float)", "CAST('2024-02-29' AS date)",
                                "CAST('13:14:15.1234567' AS time(7))", "CAST('2024-02-29 13:14:15' AS datetime)",
                                "CAST('2024-02-29 13:14' AS smalldatetime)",
                                "CAST('2024-02-29 13:14:15.1234567' AS datetime2(7))",
                                "CAST('2024-02-29 13:14:15.1234567 +05:30' AS datetimeoffset(7))"};
  uint8_t whole[64], buffer[64];
  SQLLEN length = 0;
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (const char* value : values) {
      SCOPED_TRACE(value);
      const std::string sql = std::string("SELECT ") + value;
      ASSERT_EQ(Exec(sql), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
      ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_BINARY, whole, sizeof whole, &length), SQL_SUCCESS) << FirstMessage();
      ASSERT_GT(length, 1);
      for (SQLLEN room = 1; room < length; ++room) {
        SCOPED_TRACE(room);
        ASSERT_EQ(Exec(sql), SQL_SUCCESS) << FirstMessage();
        ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
        int calls = 0;
        SQLRETURN rc;
        while ((rc = SQLGetData(FStmt, 1, SQL_C_BINARY, buffer, room, &length)) == SQL_SUCCESS_WITH_INFO && ++calls < 40) {
        }
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(FirstState(), "22003") << FirstMessage();
        // The same call again fails the same way; a buffer that holds the value then takes it.
        EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_BINARY, buffer, room, &length), SQL_ERROR);
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(SQLGetData(FStmt, 1, SQL_C_BINARY, buffer, sizeof buffer, &length), SQL_SUCCESS) << FirstMessage();
        EXPECT_EQ(std::memcmp(buffer, whole, size_t(length)), 0);
        // Bound: the row fails the same way.
        ASSERT_EQ(Exec(sql), SQL_SUCCESS) << FirstMessage();
        ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_BINARY, buffer, room, &length), SQL_SUCCESS);
        EXPECT_EQ(SQLFetch(FStmt), SQL_ERROR);
        EXPECT_EQ(FirstState(), "22003") << FirstMessage();
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
      }
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    }
    // A rowset: each row fails (22003 naming it), the fetch with them.
    uint8_t rows[2][3];
    SQLLEN lengths[2] = {};
    SQLUSMALLINT statuses[2] = {};
    ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(2), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_ROW_STATUS_PTR, statuses, 0), SQL_SUCCESS);
    ASSERT_EQ(Exec("SELECT CAST(7 AS int) UNION ALL SELECT CAST(8 AS int)"), SQL_SUCCESS) << FirstMessage();
    ASSERT_EQ(SQLBindCol(FStmt, 1, SQL_C_BINARY, rows, sizeof rows[0], lengths), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(FStmt), SQL_ERROR);
    EXPECT_EQ(statuses[0], SQL_ROW_ERROR);
    EXPECT_EQ(statuses[1], SQL_ROW_ERROR);
    EXPECT_EQ(DiagnosticPlaces(), (std::vector<std::string>{"22003 row 1 column 1", "22003 row 2 column 1"}));
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_UNBIND), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(1), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(FStmt, SQL_ATTR_ROW_STATUS_PTR, nullptr, 0), SQL_SUCCESS);
    // Structures come in parts of 5 bytes that join to them.
    for (const char* value : {"CAST(12.5 AS decimal(10,2))", "CAST(1.5 AS money)",
                              "CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier)"}) {
      SCOPED_TRACE(value);
      const std::string sql = std::string("SELECT ") + value;
      ASSERT_EQ(Exec(sql), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
      ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_BINARY, whole, sizeof whole, &length), SQL_SUCCESS) << FirstMessage();
      const std::vector<uint8_t> expected(whole, whole + length);
      ASSERT_EQ(Exec(sql), SQL_SUCCESS) << FirstMessage();
      ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
      std::vector<uint8_t> parts;
      SQLRETURN rc;
      while ((rc = SQLGetData(FStmt, 1, SQL_C_BINARY, buffer, 5, &length)) == SQL_SUCCESS_WITH_INFO &&
             parts.size() < sizeof whole)
        parts.insert(parts.end(), buffer, buffer + 5);
      ASSERT_EQ(rc, SQL_SUCCESS) << FirstMessage();
      parts.insert(parts.end(), buffer, buffer + length);
      EXPECT_EQ(parts, expected);
      ASSERT_EQ(SQLFreeStmt(FStmt, SQL_CLOSE), SQL_SUCCESS);
    }
    if (mode == SQL_AUTOCOMMIT_OFF) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

}  // namespace
}  // namespace tarnell::test
