// What the driver says of a type agrees wherever it says it: SQLDescribeCol
// with SQLColumns and the column attributes, SQLGetTypeInfo with itself, and
// the catalog's datetimeoffset code with what SQLBindParameter takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odbc/OdbcTestSupport.h"
#include "odbc/StatementFixture.h"

namespace tarnell::test {
namespace {

class TypeMetadata : public StatementFixture {
 protected:
  void TearDown() override {
    Exec("DROP TABLE m");
    Exec("DROP PROCEDURE m_long");
    StatementFixture::TearDown();
  }

  struct CatalogType {
    std::string Name;
    SQLLEN Size = -1;
  };
  // TYPE_NAME and COLUMN_SIZE of SQLColumns for column `column` of table m.
  CatalogType CatalogColumn(const std::string& column) {
    SQLFreeStmt(FStmt, SQL_CLOSE);
    std::u16string table = Wide("m"), name = Wide(column);
    EXPECT_EQ(SQLColumnsW(FStmt, nullptr, 0, nullptr, 0, Sql(table), SQL_NTS, Sql(name), SQL_NTS), SQL_SUCCESS)
        << FirstMessage();
    EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS) << FirstMessage();
    char typeName[64] = {};
    SQLINTEGER size = -1;
    SQLLEN ind = 0;
    EXPECT_EQ(SQLGetData(FStmt, 6, SQL_C_CHAR, typeName, sizeof typeName, &ind), SQL_SUCCESS) << FirstMessage();
    EXPECT_EQ(SQLGetData(FStmt, 7, SQL_C_SLONG, &size, 0, &ind), SQL_SUCCESS) << FirstMessage();
    SQLFreeStmt(FStmt, SQL_CLOSE);
    return {typeName, size};
  }

  // Makes table m with one column c<i> of each type, in order.
  void CreateTable(const std::vector<std::string>& types) {
    std::string create = "CREATE TABLE m (";
    for (size_t i = 0; i < types.size(); ++i) create += (i ? ", c" : "c") + std::to_string(i) + " " + types[i];
    Run(create + ")");
  }

  // A text attribute of result column `column`.
  std::string TextAttribute(SQLUSMALLINT column, SQLUSMALLINT field) {
    char text[64] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLColAttribute(FStmt, column, field, text, sizeof text, &length, nullptr), SQL_SUCCESS)
        << FirstMessage();
    return text;
  }
  // A number attribute of result column `column`.
  SQLLEN NumberAttribute(SQLUSMALLINT column, SQLUSMALLINT field) {
    SQLLEN value = -1;
    EXPECT_EQ(SQLColAttributeW(FStmt, column, field, nullptr, 0, nullptr, &value), SQL_SUCCESS) << FirstMessage();
    return value;
  }
};

// Each type's column size in SQLDescribeCol is the one SQLColumns gives: the
// scale's digits count for time, datetime2 and datetimeoffset; bit, xml and
// sql_variant have the octet lengths of their values, a sql_variant the size
// of its type-info row.
TEST_F(TypeMetadata, DescribedSizesAgreeWithTheCatalog) {
  const struct Case {
    const char* Type;
    SQLULEN Size;
    SQLLEN OctetLength;
  } cases[] = {
      {"time(0)", 8, 6},           {"time(3)", 12, 6},        {"time(7)", 16, 6},
      {"datetime2(0)", 19, 16},    {"datetime2(3)", 23, 16},  {"datetime2(7)", 27, 16},
      {"datetimeoffset(0)", 26, 16}, {"datetimeoffset(7)", 34, 16}, {"datetime", 23, 16},
      {"smalldatetime", 16, 16},   {"date", 10, 6},           {"bit", 1, 1},
      {"sql_variant", 8000, 8000}, {"xml", 0, 2147483646},
  };
  std::vector<std::string> types;
  for (const Case& c : cases) types.push_back(c.Type);
  CreateTable(types);
  ASSERT_EQ(Exec("SELECT * FROM m"), SQL_SUCCESS) << FirstMessage();
  std::vector<SQLULEN> described;
  std::vector<SQLLEN> octets;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeColW(FStmt, SQLUSMALLINT(i + 1), nullptr, 0, nullptr, nullptr, &size, nullptr, nullptr),
              SQL_SUCCESS);
    described.push_back(size);
    SQLLEN octet = -1;
    ASSERT_EQ(SQLColAttributeW(FStmt, SQLUSMALLINT(i + 1), SQL_DESC_OCTET_LENGTH, nullptr, 0, nullptr, &octet),
              SQL_SUCCESS);
    octets.push_back(octet);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Type);
    EXPECT_EQ(described[i], cases[i].Size);
    EXPECT_EQ(octets[i], cases[i].OctetLength);
    if (cases[i].Size != 0) {
      EXPECT_EQ(CatalogColumn("c" + std::to_string(i)).Size, SQLLEN(cases[i].Size)) << "SQLColumns";
    }
  }
}

// A long column is named by the type it was declared with: varchar(max),
// nvarchar(max) and varbinary(max) are long types of the names varchar,
// nvarchar and varbinary (as SQLColumns names them), text, ntext and image
// keep theirs; the sizes are the long types' either way. In both commit modes.
TEST_F(TypeMetadata, LongColumnsNamedAsDeclared) {
  const struct Case {
    const char* Type;
    SQLSMALLINT SqlType;
    SQLULEN Size;
    const char* Name;
    SQLLEN OctetLength;
    SQLLEN Searchable;  // a (max) column is compared as its variable-length type is
  } cases[] = {
      {"varchar(max)", SQL_LONGVARCHAR, 2147483647, "varchar", 2147483647, SQL_SEARCHABLE},
      {"nvarchar(max)", SQL_WLONGVARCHAR, 1073741823, "nvarchar", 2147483646, SQL_SEARCHABLE},
      {"varbinary(max)", SQL_LONGVARBINARY, 2147483647, "varbinary", 2147483647, SQL_PRED_BASIC},
      {"text", SQL_LONGVARCHAR, 2147483647, "text", 2147483647, SQL_PRED_CHAR},
      {"ntext", SQL_WLONGVARCHAR, 1073741823, "ntext", 2147483646, SQL_PRED_CHAR},
      {"image", SQL_LONGVARBINARY, 2147483647, "image", 2147483647, SQL_PRED_NONE},
      {"varchar(10)", SQL_VARCHAR, 10, "varchar", 10, SQL_SEARCHABLE},
      {"xml", -152, 0, "xml", 2147483646, SQL_PRED_NONE},
  };
  std::vector<std::string> types;
  for (const Case& c : cases) types.push_back(c.Type);
  CreateTable(types);
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    ASSERT_EQ(Exec("SELECT * FROM m"), SQL_SUCCESS) << FirstMessage();
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.Type);
      const auto column = SQLUSMALLINT(i + 1);
      SQLSMALLINT type = 0;
      SQLULEN size = 0;
      ASSERT_EQ(SQLDescribeColW(FStmt, column, nullptr, 0, nullptr, &type, &size, nullptr, nullptr), SQL_SUCCESS);
      EXPECT_EQ(type, c.SqlType);
      EXPECT_EQ(size, c.Size);
      EXPECT_EQ(TextAttribute(column, SQL_DESC_TYPE_NAME), c.Name);
      EXPECT_EQ(TextAttribute(column, SQL_DESC_LOCAL_TYPE_NAME), c.Name);
      EXPECT_EQ(NumberAttribute(column, SQL_DESC_OCTET_LENGTH), c.OctetLength);
      EXPECT_EQ(NumberAttribute(column, SQL_DESC_LENGTH), SQLLEN(c.Size));
      EXPECT_EQ(NumberAttribute(column, SQL_DESC_SEARCHABLE), c.Searchable);
    }
    if (mode == SQL_AUTOCOMMIT_OFF) {
      SQLFreeStmt(FStmt, SQL_CLOSE);
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Type);
    const CatalogType catalog = CatalogColumn("c" + std::to_string(i));
    EXPECT_EQ(catalog.Name, cases[i].Name) << "SQLColumns";
    if (cases[i].Size != 0) {
      EXPECT_EQ(catalog.Size, SQLLEN(cases[i].Size)) << "SQLColumns";
    }
  }
}

// A marker SQLDescribeParam describes is named by the type its column or
// procedure parameter was declared with, as a result column is: a (max)
// marker is a long type of the name varchar, nvarchar or varbinary in the
// IPD, text, ntext and image keep theirs. A marker the application binds is
// named by the type it binds. In both commit modes, by the statement's
// table and by a procedure call.
TEST_F(TypeMetadata, LongMarkersNamedAsDeclared) {
  const struct Case {
    const char* Type;
    SQLSMALLINT SqlType;
    const char* Name;
  } cases[] = {
      {"varchar(max)", SQL_LONGVARCHAR, "varchar"}, {"nvarchar(max)", SQL_WLONGVARCHAR, "nvarchar"},
      {"varbinary(max)", SQL_LONGVARBINARY, "varbinary"}, {"text", SQL_LONGVARCHAR, "text"},
      {"ntext", SQL_WLONGVARCHAR, "ntext"}, {"image", SQL_LONGVARBINARY, "image"},
      {"varchar(10)", SQL_VARCHAR, "varchar"},
  };
  std::vector<std::string> types;
  std::string parameters;
  for (const Case& c : cases) {
    types.push_back(c.Type);
    parameters += (parameters.empty() ? "@p" : ", @p") + std::to_string(types.size() - 1) + " " + c.Type;
  }
  CreateTable(types);
  Run("CREATE PROCEDURE m_long " + parameters + " AS RETURN 0");
  std::string call = "{call m_long(";
  for (size_t i = 0; i < std::size(cases); ++i) call += i ? ", ?" : "?";
  call += ")}";
  SQLHDESC ipd = SQL_NULL_HDESC;
  ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_IMP_PARAM_DESC, &ipd, 0, nullptr), SQL_SUCCESS);
  auto ipdText = [&](SQLSMALLINT record, SQLSMALLINT field) {
    char text[64] = {};
    EXPECT_EQ(SQLGetDescField(ipd, record, field, text, sizeof text, nullptr), SQL_SUCCESS);
    return std::string(text);
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.Type);
      const auto marker = SQLSMALLINT(i + 1);
      for (const std::string& sql : {"INSERT INTO m (c" + std::to_string(i) + ") VALUES (?)", call}) {
        SCOPED_TRACE(sql);
        const SQLSMALLINT record = sql == call ? marker : 1;
        ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
        ASSERT_EQ(Prepare(sql), SQL_SUCCESS) << FirstMessage();
        SQLSMALLINT type = 0;
        ASSERT_EQ(SQLDescribeParam(FStmt, SQLUSMALLINT(record), &type, nullptr, nullptr, nullptr), SQL_SUCCESS)
            << FirstMessage();
        EXPECT_EQ(type, c.SqlType);
        EXPECT_EQ(ipdText(record, SQL_DESC_TYPE_NAME), c.Name);
        EXPECT_EQ(ipdText(record, SQL_DESC_LOCAL_TYPE_NAME), c.Name);
      }
      // The application's binding names the marker by the type it gives.
      char value[4] = "abc";
      SQLLEN length = SQL_NTS;
      ASSERT_EQ(SQLBindParameter(FStmt, SQLUSMALLINT(marker), SQL_PARAM_INPUT, SQL_C_CHAR, c.SqlType, 0, 0, value, 0,
                                 &length),
                SQL_SUCCESS);
      const char* bound = c.SqlType == SQL_LONGVARCHAR ? "text" : c.SqlType == SQL_WLONGVARCHAR ? "ntext"
                          : c.SqlType == SQL_LONGVARBINARY                     ? "image"
                                                                               : c.Name;
      EXPECT_EQ(ipdText(marker, SQL_DESC_TYPE_NAME), bound);
    }
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    if (mode == SQL_AUTOCOMMIT_OFF) {
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

// The type-info row of datetimeoffset is a time stamp's: SQL_DATA_TYPE 9
// (datetime) with SQL_DATETIME_SUB 3, as its neighbours have.
TEST_F(TypeMetadata, TypeInfoOfDateTimeOffset) {
  ASSERT_EQ(SQLGetTypeInfoW(FStmt, SQL_TYPE_TIMESTAMP), SQL_SUCCESS) << FirstMessage();
  int rows = 0;
  while (SQLFetch(FStmt) == SQL_SUCCESS) {
    char name[64] = {};
    SQLSMALLINT dataType = 0, sub = 0;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, name, sizeof name, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(FStmt, 16, SQL_C_SSHORT, &dataType, 0, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLGetData(FStmt, 17, SQL_C_SSHORT, &sub, 0, &ind), SQL_SUCCESS);
    SCOPED_TRACE(name);
    EXPECT_EQ(dataType, SQL_DATETIME);
    EXPECT_EQ(sub, SQL_CODE_TIMESTAMP);
    ++rows;
  }
  EXPECT_EQ(rows, 4);
}

// The catalog's code of datetimeoffset (-155) is taken as a parameter's SQL
// type: text naming an offset keeps it, a C time stamp is the time at +00:00,
// the fraction kept to the stated digits; in both commit modes, read back as
// the column holds it.
TEST_F(TypeMetadata, DateTimeOffsetCodeAsParameterType) {
  Run("CREATE TABLE m (id int, d datetimeoffset(7))");
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_OFF, SQL_AUTOCOMMIT_ON}) {
    SCOPED_TRACE(mode == SQL_AUTOCOMMIT_OFF ? "manual commit" : "autocommit");
    ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, Int(SQLLEN(mode)), 0), SQL_SUCCESS);
    Run("DELETE FROM m");
    char text[] = "2020-06-15 12:34:56.1234567 +05:30";
    SQLLEN textLength = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, kSSTimeStampOffset, 34, 7, text, 0, &textLength),
              SQL_SUCCESS)
        << FirstMessage();
    Run("INSERT INTO m VALUES (1, ?)");
    // The IPD holds a time stamp; the descriptor takes no -155 of its own.
    SQLHDESC ipd = SQL_NULL_HDESC;
    ASSERT_EQ(SQLGetStmtAttrW(FStmt, SQL_ATTR_IMP_PARAM_DESC, &ipd, 0, nullptr), SQL_SUCCESS);
    SQLSMALLINT type = 0;
    ASSERT_EQ(SQLGetDescFieldW(ipd, 1, SQL_DESC_CONCISE_TYPE, &type, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_TYPE_TIMESTAMP);
    EXPECT_EQ(SQLSetDescFieldW(ipd, 1, SQL_DESC_CONCISE_TYPE, Int(kSSTimeStampOffset), 0), SQL_ERROR);
    SQL_TIMESTAMP_STRUCT stamp{2021, 1, 2, 3, 4, 5, 600000000};
    ASSERT_EQ(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, kSSTimeStampOffset, 34, 7, &stamp, 0,
                               nullptr),
              SQL_SUCCESS)
        << FirstMessage();
    Run("INSERT INTO m VALUES (2, ?)");
    ASSERT_EQ(SQLFreeStmt(FStmt, SQL_RESET_PARAMS), SQL_SUCCESS);
    if (mode == SQL_AUTOCOMMIT_OFF) {
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
    ASSERT_EQ(Exec("SELECT d FROM m ORDER BY id"), SQL_SUCCESS) << FirstMessage();
    std::vector<std::string> read;
    char value[64];
    SQLLEN ind = 0;
    while (SQLFetch(FStmt) == SQL_SUCCESS) {
      ASSERT_EQ(SQLGetData(FStmt, 1, SQL_C_CHAR, value, sizeof value, &ind), SQL_SUCCESS) << FirstMessage();
      read.push_back(value);
    }
    EXPECT_EQ(read, (std::vector<std::string>{"2020-06-15 12:34:56.1234567 +05:30", "2021-01-02 03:04:05.6000000 +00:00"}));
    if (mode == SQL_AUTOCOMMIT_OFF) {
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
}

}  // namespace
}  // namespace tarnell::test
