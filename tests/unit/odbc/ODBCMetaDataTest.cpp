/*
 * Checks the size, scale and type answers of TODBCMetaData and of TODBCMSSQLMetaData, which
 * derives from it and replaces part of those rules. The size tests feed a table of arguments to
 * the size methods and compare the answers column by column. The type table tests then check the
 * rows of TypeInfos() in order, and the row that GetTypeInfoIndex picks from them by type, sub
 * type and size. The last tests cover static helpers that need no metadata object: telling a
 * missing object from other server errors, and turning catalog patterns into LIKE patterns.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/DataTypeCodes.h"
#include "odbc/ODBCMetaData.h"
#include "sqlserver/TdsError.h"

namespace tarnell {
namespace {

// The sentinel works because no row expects a real -1 in a column read through Value; such an
// answer could not be told from NULL.
constexpr int64_t NUL = -1;  // an empty (NULL) answer in the tables below

// Folds a Variant into one comparable number, so that a table row can tell NULL from 0: SQL_CHAR
// expects NUL decimal digits where SQL_INTEGER expects 0.
int64_t Value(const Variant& v) { return v.IsNullOrEmpty() ? NUL : v.AsInt64(); }

// The rules with no database behind them. The radix is asked by type alone, while the octet length
// also takes the second field of a row and the decimal digits the third, so rows that differ only
// in the other fields repeat those answers.
TEST(TODBCMetaData, BaseSizeRules) {
  const TODBCMetaData meta(SQL_OV_ODBC3);
  // The first line holds the arguments and the second the expected answers.
  struct Row {
    SQLSMALLINT Type; SQLLEN L; SQLSMALLINT S; bool U;
    SQLLEN Column; SQLLEN Display; int64_t Octet; int64_t Digits; int64_t Radix;
  };
  // Where a scale adds decimals it also adds the point: a time stamp is 19 wide at scale 0 and 19
  // + 1 + 7 = 27 at scale 7, and a day to second interval goes from 15 to 15 + 1 + 3 = 19 at scale
  // 3. A decimal's display size adds two to its precision, 18 giving 20. Wide characters take two
  // octets, so 10 of them make 20, and binary shows two digits a byte, so 16 bytes make 32.
  const Row rows[] = {
      {SQL_CHAR, 10, 0, false, 10, 10, 10, NUL, NUL},
      {SQL_VARCHAR, 300, 0, false, 300, 300, 300, NUL, NUL},
      {SQL_WCHAR, 10, 0, false, 10, 10, 20, NUL, NUL},
      {SQL_WVARCHAR, 4000, 0, false, 4000, 4000, 8000, NUL, NUL},
      {SQL_LONGVARCHAR, 77, 0, false, 0, 2147483647, NUL, NUL, NUL},
      {SQL_WLONGVARCHAR, 77, 0, false, 0, 2147483647, NUL, NUL, NUL},
      {SQL_NUMERIC, 18, 4, false, 18, 20, 20, 4, 10},
      {SQL_DECIMAL, 38, 0, false, 38, 40, 40, 0, 10},
      {SQL_INTEGER, 0, 0, false, 10, 11, 4, 0, 10},
      {SQL_INTEGER, 0, 0, true, 10, 10, 4, 0, 10},
      {SQL_SMALLINT, 0, 0, false, 5, 6, 2, 0, 10},
      {SQL_SMALLINT, 0, 0, true, 5, 5, 2, 0, 10},
      {SQL_FLOAT, 0, 0, false, 15, 24, 8, 0, 10},
      {SQL_DOUBLE, 0, 0, false, 15, 24, 8, 0, 10},
      {SQL_REAL, 0, 0, false, 7, 15, 4, 0, 10},
      {SQL_BIT, 0, 0, false, 1, 1, 1, NUL, 2},
      {SQL_TINYINT, 0, 0, false, 3, 4, 1, 0, 10},
      {SQL_TINYINT, 0, 0, true, 3, 3, 1, 0, 10},
      {SQL_BIGINT, 0, 0, false, 19, 20, 20, 0, 10},
      {SQL_BIGINT, 0, 0, true, 20, 20, 20, 0, 10},
      {SQL_BINARY, 16, 0, false, 16, 32, 16, NUL, NUL},
      {SQL_VARBINARY, 100, 0, false, 100, 200, 100, NUL, NUL},
      {SQL_LONGVARBINARY, 100, 0, false, 0, 0, NUL, NUL, NUL},
      {SQL_TYPE_DATE, 0, 0, false, 10, 10, 6, NUL, NUL},
      {SQL_TYPE_TIME, 0, 0, false, 8, 8, 6, 0, NUL},
      {SQL_TYPE_TIME, 0, 3, false, 12, 12, 6, 3, NUL},
      {SQL_TYPE_TIMESTAMP, 0, 0, false, 19, 19, 16, 0, NUL},
      {SQL_TYPE_TIMESTAMP, 0, 7, false, 27, 27, 16, 7, NUL},
      {SQL_GUID, 0, 0, false, 36, 36, 16, NUL, NUL},
      {SQL_INTERVAL_YEAR, 0, 0, false, 6, 6, 34, NUL, NUL},
      {SQL_INTERVAL_MONTH, 0, 0, false, 6, 6, 34, NUL, NUL},
      {SQL_INTERVAL_DAY, 0, 0, false, 6, 6, 34, NUL, NUL},
      {SQL_INTERVAL_HOUR, 0, 0, false, 6, 6, 34, NUL, NUL},
      {SQL_INTERVAL_MINUTE, 0, 0, false, 6, 6, 34, NUL, NUL},
      {SQL_INTERVAL_SECOND, 0, 0, false, 6, 6, 34, 0, NUL},
      {SQL_INTERVAL_SECOND, 0, 6, false, 13, 13, 34, 6, NUL},
      {SQL_INTERVAL_YEAR_TO_MONTH, 0, 0, false, 9, 9, 34, NUL, NUL},
      {SQL_INTERVAL_DAY_TO_HOUR, 0, 0, false, 9, 9, 34, NUL, NUL},
      {SQL_INTERVAL_HOUR_TO_MINUTE, 0, 0, false, 9, 9, 34, NUL, NUL},
      {SQL_INTERVAL_DAY_TO_MINUTE, 0, 0, false, 12, 12, 34, NUL, NUL},
      {SQL_INTERVAL_DAY_TO_SECOND, 0, 0, false, 15, 15, 34, 0, NUL},
      {SQL_INTERVAL_DAY_TO_SECOND, 0, 3, false, 19, 19, 34, 3, NUL},
      {SQL_INTERVAL_HOUR_TO_SECOND, 0, 0, false, 12, 12, 34, 0, NUL},
      {SQL_INTERVAL_HOUR_TO_SECOND, 0, 2, false, 15, 15, 34, 2, NUL},
      {SQL_INTERVAL_MINUTE_TO_SECOND, 0, 0, false, 9, 9, 34, 0, NUL},
      {SQL_INTERVAL_MINUTE_TO_SECOND, 0, 1, false, 11, 11, 34, 1, NUL},
      {-150, 8000, 0, false, 8000, 8000, NUL, NUL, NUL},
      {0, 5, 0, false, 5, 5, NUL, NUL, NUL},
  };
  for (const Row& r : rows) {
    // The loop carries on after a failed row, so the type and scale in the message are what
    // identify it.
    EXPECT_EQ(meta.GetODBCColumnSize(r.Type, r.L, r.S, r.U), r.Column) << r.Type << "/" << r.S;
    EXPECT_EQ(meta.GetODBCDisplaySize(r.Type, r.L, r.S, r.U), r.Display) << r.Type << "/" << r.S;
    EXPECT_EQ(Value(meta.GetODBCOctetLength(r.Type, r.L)), r.Octet) << r.Type;
    EXPECT_EQ(Value(meta.GetODBCDecimalDigits(r.Type, r.S)), r.Digits) << r.Type << "/" << r.S;
    EXPECT_EQ(Value(meta.GetODBCPrecRadix(r.Type)), r.Radix) << r.Type;
  }
}

// The same questions under SQL Server's rules, which differ mainly where the length is 0 and where
// a column's length already includes its decimals. The decimal digits are not asked here, so the
// row has no field for them.
TEST(TODBCMetaData, SQLServerSizeRules) {
  const TODBCMSSQLMetaData meta(SQL_OV_ODBC3);
  struct Row {
    SQLSMALLINT Type; SQLLEN L; SQLSMALLINT S; bool U;
    SQLLEN Column; SQLLEN Display; int64_t Octet; int64_t Radix;
  };
  // A length of 0 yields a default column size but not a default display size: SQL_WVARCHAR
  // answers 2000 and 0, while a length of 50 answers 50, 50 and 100 octets. SQL_NUMERIC of length
  // 0 likewise reports 18 digits, yet its display size is 0 + 2 = 2. SQL_FLOAT and SQL_REAL count
  // binary digits, 53 and 24, which agrees with their radix of 2.
  const Row rows[] = {
      {SQL_GUID, 16, 0, false, 36, 36, 16, NUL},
      {SQL_FLOAT, 8, 0, false, 53, 24, 8, 2},
      {SQL_REAL, 4, 0, false, 24, 15, 4, 2},
      {SQL_DOUBLE, 0, 0, false, 15, 24, 8, 2},
      {SQL_WVARCHAR, 0, 0, false, 2000, 0, 0, NUL},
      {SQL_WVARCHAR, 50, 0, false, 50, 50, 100, NUL},
      {SQL_CHAR, 0, 0, false, 2000, 0, 0, NUL},
      {SQL_VARCHAR, 0, 0, false, 2000, 0, 0, NUL},
      {SQL_WCHAR, 0, 0, false, 2000, 0, 0, NUL},
      {SQL_BINARY, 0, 0, false, 2000, 4000, 0, NUL},
      {SQL_VARBINARY, 0, 0, false, 2000, 4000, 0, NUL},
      {SQL_WLONGVARCHAR, 0, 0, false, 1073741823, 2147483647, 2147483646, NUL},
      {SQL_WLONGVARCHAR, 100, 0, false, 100, 2147483647, 200, NUL},
      {SQL_LONGVARCHAR, 0, 0, false, 2147483647, 2147483647, 2147483647, NUL},
      {SQL_LONGVARCHAR, 100, 0, false, 100, 2147483647, 100, NUL},
      // Binary as two digits a byte of the column size, held to the long character types'.
      {SQL_LONGVARBINARY, 0, 0, false, 2147483647, 2147483647, 2147483647, NUL},
      {SQL_LONGVARBINARY, 9, 0, false, 9, 18, 9, NUL},
      {-152, 0, 0, false, 0, 2147483647, 2147483646, NUL},  // xml
      {0, 0, 0, false, 2147483647, 0, NUL, NUL},
      {SQL_BIGINT, 0, 0, false, 19, 20, 20, 10},
      {SQL_BIGINT, 0, 0, true, 20, 20, 20, 10},
      {SQL_NUMERIC, 0, 0, false, 18, 2, 2, 10},
      {SQL_DECIMAL, 10, 2, false, 10, 12, 12, 10},
      {SQL_INTEGER, 0, 0, false, 10, 11, 4, 10},
      {SQL_TYPE_TIMESTAMP, 0, 3, false, 23, 23, 16, NUL},
      // A column's time and time stamps of a scale: the size the scale makes (datetime
      // 23 and smalldatetime 16 keep theirs; 34 is a datetimeoffset's).
      {SQL_TYPE_TIME, 16, 0, false, 8, 8, 6, NUL},
      {SQL_TYPE_TIME, 16, 3, false, 12, 12, 6, NUL},
      {SQL_TYPE_TIMESTAMP, 27, 0, false, 19, 19, 16, NUL},
      {SQL_TYPE_TIMESTAMP, 27, 3, false, 23, 23, 16, NUL},
      {SQL_TYPE_TIMESTAMP, 23, 3, false, 23, 23, 16, NUL},
      {SQL_TYPE_TIMESTAMP, 16, 0, false, 16, 19, 16, NUL},
      {SQL_TYPE_TIMESTAMP, 34, 0, false, 26, 19, 16, NUL},
      {SQL_TYPE_TIMESTAMP, 34, 7, false, 34, 27, 16, NUL},
      {SQL_BIT, 0, 0, false, 1, 1, 1, 0},
      {-150, 0, 0, false, 8000, 0, 8000, 10},
      {-150, 8016, 0, false, 8000, 8016, 8000, 10},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(meta.GetODBCColumnSize(r.Type, r.L, r.S, r.U), r.Column) << r.Type << "/" << r.L;
    EXPECT_EQ(meta.GetODBCDisplaySize(r.Type, r.L, r.S, r.U), r.Display) << r.Type << "/" << r.L;
    EXPECT_EQ(Value(meta.GetODBCOctetLength(r.Type, r.L)), r.Octet) << r.Type << "/" << r.L;
    EXPECT_EQ(Value(meta.GetODBCPrecRadix(r.Type)), r.Radix) << r.Type;
  }
  // The limit for wide text equals the column size that the table above gives for a length of 0,
  // and the same holds for type 0.
  EXPECT_EQ(meta.GetODBCMaxColumnSize(SQL_WVARCHAR), 2000);
  EXPECT_EQ(meta.GetODBCMaxColumnSize(0), 2147483647);
}

// Checks the row at index 0, which stands for a type the table does not hold. Only its column size
// differs between the two classes, so the caller passes it in.
void ExpectUnknownRowFirst(const TODBCMetaData& meta, int64_t columnSize) {
  // The bounds check of at() turns an empty table into a test failure instead of an undefined
  // read.
  const TODBCTypeInfo& unknown = meta.TypeInfos().at(0);
  EXPECT_EQ(unknown.TypeName, u"UNKNOWN");
  EXPECT_EQ(unknown.ConciseType, 0);
  EXPECT_EQ(Value(unknown.ColumnSize), columnSize);
  EXPECT_EQ(unknown.Nullable, 1);
  EXPECT_EQ(unknown.CaseSensitive, 0);
  EXPECT_EQ(unknown.Searchable, 0);
  EXPECT_EQ(Value(unknown.FixedPrecScale), 0);
  EXPECT_EQ(unknown.LocalTypeName.AsString(), u"UNKNOWN");
  EXPECT_EQ(unknown.SqlType, 0);
  // These fields must be NULL and not 0, unlike FixedPrecScale above, where 0 is the expected
  // answer.
  for (const Variant* v : {&unknown.LiteralPrefix, &unknown.LiteralSuffix, &unknown.CreateParams,
                           &unknown.UnsignedAttribute, &unknown.AutoUniqueValue, &unknown.MinimumScale,
                           &unknown.MaximumScale, &unknown.SqlDatetimeSub, &unknown.NumPrecRadix,
                           &unknown.IntervalPrecision})
    EXPECT_TRUE(v->IsNullOrEmpty());
  EXPECT_TRUE(unknown.InternalSubTypes.empty());
}

// The base class holds this row alone. SQL Server's table holds it and 37 named types, hence 38.
TEST(TODBCMetaData, UnknownRowFirst) {
  const TODBCMetaData base(SQL_OV_ODBC3);
  EXPECT_EQ(base.TypeInfos().size(), 1u);
  ExpectUnknownRowFirst(base, 0);
  const TODBCMSSQLMetaData mssql(SQL_OV_ODBC3);
  EXPECT_EQ(mssql.TypeInfos().size(), 38u);
  ExpectUnknownRowFirst(mssql, 2147483647);
}

// Pins the table row by row, order included. The order matters to GetTypeInfoIndex: when no size
// fits it takes the first row of the type, so putting another type 93 row ahead of datetime2 would
// change what such a column is called.
TEST(TODBCMetaData, SQLServerTypeTable) {
  const TODBCMSSQLMetaData meta(SQL_OV_ODBC3);
  const auto& infos = meta.TypeInfos();
  // Name, type, column size, SQL_DATA_TYPE, datetime sub code, radix, sub types.
  struct Row {
    const char16_t* Name; SQLSMALLINT Type; int64_t ColumnSize; SQLSMALLINT SqlType; int64_t Sub; int64_t Radix;
    std::vector<uint16_t> SubTypes;
  };
  // Rows ascend by type number. For dates and times the concise type splits into a general type 9
  // and a sub code: 91 becomes 9 with 1, 92 becomes 9 with 2 and 93 becomes 9 with 3. For the
  // other rows both type columns are equal and the sub code is NULL. Types that share a number are
  // told apart by sub type or size, as money (stMoney, 19) and decimal (38) are.
  const Row rows[] = {
      {u"xml", -152, 0, -152, NUL, NUL, {}},
      {u"sql_variant", -150, 8000, -150, NUL, 10, {}},
      {u"uniqueidentifier", -11, 36, -11, NUL, NUL, {}},
      {u"ntext", -10, 1073741823, -10, NUL, NUL, {}},
      {u"nvarchar", -9, 4000, -9, NUL, NUL, {}},
      {u"sysname", -9, 128, -9, NUL, NUL, {}},
      {u"nchar", -8, 4000, -8, NUL, NUL, {}},
      {u"bit", -7, 1, -7, NUL, NUL, {}},
      {u"tinyint", -6, 3, -6, NUL, 10, {}},
      {u"tinyint identity", -6, 3, -6, NUL, 10, {stIdentity}},
      {u"bigint", -5, 19, -5, NUL, 10, {}},
      {u"bigint identity", -5, 19, -5, NUL, 10, {stIdentity}},
      {u"image", -4, 2147483647, -4, NUL, NUL, {}},
      {u"varbinary", -3, 8000, -3, NUL, NUL, {}},
      {u"binary", -2, 8000, -2, NUL, NUL, {}},
      {u"timestamp", -2, 8, -2, NUL, NUL, {}},
      {u"text", -1, 2147483647, -1, NUL, NUL, {}},
      {u"char", 1, 8000, 1, NUL, NUL, {}},
      {u"numeric", 2, 38, 2, NUL, 10, {}},
      {u"numeric() identity", 2, 38, 2, NUL, 10, {stIdentity}},
      {u"decimal", 3, 38, 3, NUL, 10, {}},
      {u"money", 3, 19, 3, NUL, 10, {stMoney}},
      {u"smallmoney", 3, 10, 3, NUL, 10, {stSmallMoney}},
      {u"decimal() identity", 3, 38, 3, NUL, 10, {stIdentity}},
      {u"int", 4, 10, 4, NUL, 10, {}},
      {u"int identity", 4, 10, 4, NUL, 10, {stIdentity}},
      {u"smallint", 5, 5, 5, NUL, 10, {}},
      {u"smallint identity", 5, 5, 5, NUL, 10, {stIdentity}},
      {u"float", 6, 53, 6, NUL, 2, {}},
      {u"real", 7, 24, 7, NUL, 2, {}},
      {u"varchar", 12, 8000, 12, NUL, NUL, {}},
      {u"date", 91, 10, 9, 1, NUL, {}},
      {u"time", 92, 16, 9, 2, NUL, {stTime}},
      {u"datetime2", 93, 27, 9, 3, NUL, {}},
      {u"datetime", 93, 23, 9, 3, NUL, {}},
      {u"smalldatetime", 93, 16, 9, 3, NUL, {}},
      {u"datetimeoffset", 93, 34, 9, 3, NUL, {stTimeStampOffset}},
  };
  // Must stop the test on a mismatch, because the loop below indexes infos by the length of rows.
  // The extra one is the UNKNOWN row.
  ASSERT_EQ(infos.size(), std::size(rows) + 1);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // Skips the UNKNOWN row at index 0, so rows[0], xml, is compared with infos[1].
    const TODBCTypeInfo& info = infos[i + 1];
    EXPECT_EQ(info.TypeName, r.Name) << i;
    EXPECT_EQ(info.LocalTypeName.AsString(), r.Name) << i;
    EXPECT_EQ(info.ConciseType, r.Type) << i;
    EXPECT_EQ(Value(info.ColumnSize), r.ColumnSize) << i;
    EXPECT_EQ(info.SqlType, r.SqlType) << i;
    EXPECT_EQ(Value(info.SqlDatetimeSub), r.Sub) << i;
    EXPECT_EQ(Value(info.NumPrecRadix), r.Radix) << i;
    EXPECT_EQ(info.InternalSubTypes, r.SubTypes) << i;
    EXPECT_TRUE(info.IntervalPrecision.IsNullOrEmpty()) << i;
  }
  // A few descriptive values in full.
  const auto named = [&](const char16_t* name) -> const TODBCTypeInfo& {
    // The name must be in the table: for another name find_if returns end(), which may not be
    // dereferenced.
    return *std::find_if(infos.begin(), infos.end(), [&](const TODBCTypeInfo& info) { return info.TypeName == name; });
  };
  const TODBCTypeInfo& money = named(u"money");
  EXPECT_EQ(money.LiteralPrefix.AsString(), u"$");
  EXPECT_TRUE(money.LiteralSuffix.IsNullOrEmpty());
  EXPECT_TRUE(money.CreateParams.IsNullOrEmpty());
  EXPECT_EQ(Value(money.FixedPrecScale), 1);
  // Equal minimum and maximum mark a scale that cannot be chosen, which goes with the fixed
  // precision flag above and the absence of create parameters.
  EXPECT_EQ(Value(money.MinimumScale), 4);
  EXPECT_EQ(Value(money.MaximumScale), 4);
  const TODBCTypeInfo& identity = named(u"int identity");
  // An identity type differs from its plain type in more than the name: it takes no NULL and its
  // values are generated.
  EXPECT_EQ(identity.Nullable, 0);
  EXPECT_EQ(Value(identity.AutoUniqueValue), 1);
  EXPECT_EQ(Value(identity.UnsignedAttribute), 0);
  const TODBCTypeInfo& xml = named(u"xml");
  // The prefix carries the N of a Unicode literal as well as the opening quote.
  EXPECT_EQ(xml.LiteralPrefix.AsString(), u"N'");
  EXPECT_EQ(xml.CaseSensitive, 1);
  EXPECT_EQ(xml.Searchable, 0);
  EXPECT_EQ(named(u"nvarchar").CreateParams.AsString(), u"max length");
  EXPECT_EQ(Value(named(u"date").MaximumScale), 0);
  // The two ends of the scale range are separate answers: a date has a maximum of 0 but a NULL
  // minimum.
  EXPECT_TRUE(named(u"date").MinimumScale.IsNullOrEmpty());
  // SQL Server's tinyint runs from 0 to 255, so it is unsigned where int above is signed.
  EXPECT_EQ(Value(named(u"tinyint").UnsignedAttribute), 1);
}

// Looks a column's type up by type, sub type and size, and compares names instead of positions, so
// that a failure says which type was chosen.
TEST(TODBCMetaData, TypeInfoIndex) {
  const TODBCMSSQLMetaData meta(SQL_OV_ODBC3);
  // Indexes without a bounds check, which relies on GetTypeInfoIndex answering 0, the UNKNOWN row,
  // when nothing matches.
  const auto name = [&](SQLSMALLINT type, uint16_t subType, SQLLEN size) {
    return meta.TypeInfos()[meta.GetTypeInfoIndex(type, subType, size)].TypeName;
  };
  struct Row { SQLSMALLINT Type; uint16_t SubType; SQLLEN Size; const char16_t* Name; };
  // The size decides between rows of one type: a time stamp of 23 is datetime and one of 16 is
  // smalldatetime. It also means that wide text of exactly 128 is named sysname, while 50 falls
  // back to nvarchar, the first row of that type. An unknown type gives UNKNOWN both without a sub
  // type and with one that no row holds.
  const Row rows[] = {
      {SQL_TYPE_TIME, stTime, 16, u"time"},
      {SQL_TYPE_TIMESTAMP, stTimeStampOffset, 34, u"datetimeoffset"},
      {SQL_TYPE_TIMESTAMP, 0, 23, u"datetime"},
      {SQL_TYPE_TIMESTAMP, 0, 16, u"smalldatetime"},
      {SQL_TYPE_TIMESTAMP, 0, 5, u"datetime2"},            // no size fits: the first of the type
      {SQL_INTEGER, stIdentity, 10, u"int identity"},
      {SQL_DECIMAL, stMoney, 19, u"money"},
      {SQL_DECIMAL, stSmallMoney, 10, u"smallmoney"},
      {SQL_DECIMAL, 0, 38, u"decimal"},
      {SQL_WVARCHAR, 0, 128, u"sysname"},
      {SQL_WVARCHAR, 0, 50, u"nvarchar"},
      {SQL_BINARY, 0, 8, u"timestamp"},
      // A sub type found only under another type names the column.
      {SQL_DOUBLE, stMoney, 8, u"money"},
      {SQL_INTERVAL_DAY, 0, 6, u"UNKNOWN"},
      {SQL_INTERVAL_DAY, 999, 6, u"UNKNOWN"},
  };
  for (const Row& r : rows) EXPECT_EQ(name(r.Type, r.SubType, r.Size), r.Name) << r.Type << "/" << r.SubType;
}

// ODBC 2 applications know the older date and time codes, so for them 91, 92 and 93 become 9, 10
// and 11. Versions 3 and 3.80 get the type unchanged.
TEST(TODBCMetaData, ConciseTypeByVersion) {
  const TODBCMetaData odbc2(SQL_OV_ODBC2);
  const TODBCMetaData odbc3(SQL_OV_ODBC3);
  const TODBCMetaData odbc380(SQL_OV_ODBC3_80);
  // Only the ODBC 2 answer needs a field, since the later versions must return Type itself.
  struct Row { SQLSMALLINT Type; SQLSMALLINT ODBC2; };
  // The last three rows pass through in any version: an ordinary type, SQL_DATETIME, which already
  // has the number 9, and a driver's own type.
  const Row rows[] = {{SQL_TYPE_DATE, SQL_DATE}, {SQL_TYPE_TIME, SQL_TIME}, {SQL_TYPE_TIMESTAMP, SQL_TIMESTAMP},
                      {SQL_INTEGER, SQL_INTEGER}, {SQL_DATETIME, SQL_DATETIME}, {-150, -150}};
  for (const Row& r : rows) {
    EXPECT_EQ(odbc2.GetConciseTypeByVer(r.Type), r.ODBC2) << r.Type;
    EXPECT_EQ(odbc3.GetConciseTypeByVer(r.Type), r.Type) << r.Type;
    EXPECT_EQ(odbc380.GetConciseTypeByVer(r.Type), r.Type) << r.Type;
  }
}

}  // namespace
}  // namespace tarnell

// A missing database or object is told by the server's message number in any
// language, or by the English text where a server sends another number.
TEST(TODBCMSSQLMetaData, NotFoundErrorsByNumberOrText) {
  // The first three texts are not English, so only their numbers can give them away. Number 50000
  // is the reverse case, told by its text. The last two are errors of other kinds and must stay
  // false, even though 208 also speaks of an object name.
  struct Case {
    int32_t number;
    const char* text;
    bool notFound;
  } cases[] = {
      {911, "Datenbank 'x' ist nicht vorhanden.", true},
      {15009, "L'objet 'x' n'existe pas.", true},
      {15250, "Le nom de base de données doit être celui de la base active.", true},
      {50000, "Database 'x' does not exist. Make sure that the name is entered correctly.", true},
      {208, "Invalid object name 'x'.", false},
      {18456, "Login failed for user 'x'.", false},
  };
  for (const Case& c : cases) {
    tarnell::ETDSError e(std::string_view(c.text));
    // The number is set apart from the text, so each case can pair them freely.
    e.ErrorCode = c.number;
    EXPECT_EQ(tarnell::TODBCMSSQLMetaData::IsNotFoundError(e), c.notFound) << c.number;
    // The same when the message is one of several of the response.
    tarnell::ETDSError joined(std::string_view("Changed database context."));
    // The leading error is a harmless notice here, so the answer has to come from the list of
    // messages and not from ErrorCode.
    joined.ErrorCode = 5701;
    // The cast is required: braces do not allow the narrowing from int32_t to uint32_t.
    joined.Messages.push_back({uint32_t(c.number), 0, 0, 16, tarnell::Utf8ToUtf16(c.text), {}, {}});
    EXPECT_EQ(tarnell::TODBCMSSQLMetaData::IsNotFoundError(joined), c.notFound) << c.number;
  }
}

// A message that names the procedure called is about that procedure (a server
// without it), not an absent object; the name counts only whole, in any case.
TEST(TODBCMSSQLMetaData, MissingProcedureIsNoAbsentObject) {
  // In the third case sp_tables is only the beginning of sp_tableswc, so the message does not name
  // it and the error still counts as a missing object. The second case differs from its procedure
  // in letter case alone and does match.
  struct Case {
    const char* text;
    const char16_t* procedure;
    bool namesProcedure;
    bool notFound;
  } cases[] = {
      {"procedure sp_tableswc(unknown, unknown, unknown, unknown) does not exist", u"sp_tableswc", true, false},
      {"Could not find stored procedure 'SP_TABLESWC'.", u"sp_tableswc", true, false},
      {"procedure sp_tableswc(unknown) does not exist", u"sp_tables", false, true},
      {"Database 'x' does not exist. Make sure that the name is entered correctly.", u"sp_tableswc", false, true},
      {"Database 'x' does not exist. Make sure that the name is entered correctly.", u"", false, true},
  };
  for (const Case& c : cases) {
    tarnell::ETDSError e(std::string_view(c.text));
    // One number for all cases, so that the different answers can only come from the text and the
    // procedure name.
    e.ErrorCode = 2812;
    EXPECT_EQ(tarnell::TODBCMSSQLMetaData::NamesProcedure(e, c.procedure), c.namesProcedure) << c.text;
    // The procedure name can turn the answer around: the first text says "does not exist", yet it
    // is not a missing object once it names the procedure called.
    EXPECT_EQ(tarnell::TODBCMSSQLMetaData::IsNotFoundError(e, c.procedure), c.notFound) << c.text;
  }
}

// In a LIKE pattern a single character in brackets stands for itself, so \_ becomes [_] and \%
// becomes [%], while a bare _ or % stays a wildcard. A literal [ must become [[] or it would open
// a set. A backslash before another character, or at the end, is kept as it is.
TEST(TODBCMSSQLMetaData, PatternEscapesBecomeLikeLiterals) {
  EXPECT_EQ(tarnell::TODBCMSSQLMetaData::ConvertPatternEscapes(u"a\\_b\\%c_d%"), u"a[_]b[%]c_d%");
  EXPECT_EQ(tarnell::TODBCMSSQLMetaData::ConvertPatternEscapes(u"br[a]ck\\x\\"), u"br[[]a]ck\\x\\");
  // HasWildcard reads the pattern in its backslash form, where an escaped underscore is plain
  // text.
  EXPECT_TRUE(tarnell::TODBCMetaData::HasWildcard(u"ab_c"));
  EXPECT_FALSE(tarnell::TODBCMetaData::HasWildcard(u"ab\\_c"));
  EXPECT_TRUE(tarnell::TODBCMetaData::HasWildcard(u"a%"));
}
