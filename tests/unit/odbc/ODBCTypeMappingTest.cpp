/*
 * Checks the conversions between ODBC type codes and the internal data types, in both directions,
 * for the base mapping and for SQL Server's. Most tests are tables run through both objects, with
 * one expected column for each where the results can differ. An internal type is a data type plus
 * a subtype, and the subtype can change the ODBC type chosen. Codes arriving from ODBC that have
 * no mapping yield -1, whereas an internal type without an ODBC counterpart raises
 * EAssertionFailed. The last tests cover the verbose type split, the default buffer sizes and the
 * subtype derived from a field description.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/DataTypeCodes.h"
#include "core/FieldDescs.h"
#include "core/RecordSource.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCTypeMapping.h"

namespace tarnell {
namespace {

// Both objects are constant and shared by the tests, so no conversion may depend on an earlier
// one. The conversions called through the class name instead are the same for both mappings.
const TODBCTypeMapping kBase;
const TODBCMSSQLTypeMapping kMSSQL;

TEST(TODBCTypeMapping, CTypeToInternalType) {
  struct Row { SQLSMALLINT CType; int32_t DataType; };
  // SQL_C_DEFAULT maps to dtUnknown, which is an accepted result and must stay distinct from -1,
  // the answer for a code that is no C type. The older codes such as SQL_C_DATE give the same
  // internal type as their SQL_C_TYPE_ forms. The rejected codes 100 and 114 lie just outside the
  // interval range, 101 to 113.
  const Row rows[] = {
      {SQL_C_CHAR, dtAStr},           {SQL_C_WCHAR, dtWStr},
      {SQL_C_NUMERIC, dtODBCNumeric}, {SQL_C_LONG, dtInt32},
      {SQL_C_SLONG, dtInt32},         {SQL_C_SHORT, dtInt16},
      {SQL_C_SSHORT, dtInt16},        {SQL_C_TINYINT, dtInt8},
      {SQL_C_STINYINT, dtInt8},       {SQL_C_SBIGINT, dtInt64},
      {SQL_BIGINT, dtInt64},          {SQL_C_UTINYINT, dtUInt8},
      {SQL_C_USHORT, dtUInt16},       {SQL_C_ULONG, dtUInt32},
      {SQL_C_UBIGINT, dtUInt64},      {SQL_C_FLOAT, dtSingle},
      {SQL_C_DOUBLE, dtFloat},        {SQL_C_DATE, dtODBCDate},
      {SQL_C_TYPE_DATE, dtODBCDate},  {SQL_C_TIME, dtODBCTime},
      {SQL_C_TYPE_TIME, dtODBCTime},  {SQL_C_TIMESTAMP, dtSQLTimeStamp},
      {SQL_C_TYPE_TIMESTAMP, dtSQLTimeStamp},
      {SQL_C_BIT, dtODBCBit},         {SQL_C_BINARY, dtBytes},
      {SQL_C_GUID, dtODBCGuid},       {SQL_C_DEFAULT, dtUnknown},
      {SQL_C_INTERVAL_YEAR, dtIntervalYear},
      {SQL_C_INTERVAL_DAY_TO_SECOND, dtIntervalDayToSecond},
      {SQL_C_INTERVAL_MINUTE_TO_SECOND, dtIntervalMinuteToSecond},
      // Outside the C type set.
      {3, -1}, {6, -1}, {12, -1}, {100, -1}, {114, -1}, {-1, -1}, {-9, -1}, {-29, -1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TODBCTypeMapping::ConvertCTypeToInternalType(r.CType), r.DataType) << r.CType;
    // The accepted C types are exactly those with a mapping.
    EXPECT_EQ(IsValidCType(r.CType), r.DataType != -1) << r.CType;
  }
  // The 13 interval codes are converted by position, so the internal interval types must keep the
  // order of the ODBC codes. Offset 0 is the year interval and offset 12 is minute to second.
  for (int code = 0; code < 13; ++code)
    EXPECT_EQ(TODBCTypeMapping::ConvertCTypeToInternalType(SQLSMALLINT(SQL_C_INTERVAL_YEAR + code)),
              dtIntervalYear + code);
}

TEST(TODBCTypeMapping, InternalTypeToDefaultCType) {
  // Base and SQL Server differ only on currency.
  struct Row { uint16_t DataType; SQLSMALLINT Base; SQLSMALLINT MSSQL; };
  // Many internal types share one C type, so this mapping cannot be reversed: dtAStr, dtFixedAStr
  // and dtMemo all become SQL_C_CHAR. dtSQLTimeStampOffset becomes the plain timestamp structure,
  // which has no field for an offset. Currency is a double in the base mapping but the decimal
  // SQL_C_NUMERIC for SQL Server.
  const Row rows[] = {
      {dtAStr, SQL_C_CHAR, SQL_C_CHAR},         {dtExtAStr, SQL_C_CHAR, SQL_C_CHAR},
      {dtFixedAStr, SQL_C_CHAR, SQL_C_CHAR},    {dtMemo, SQL_C_CHAR, SQL_C_CHAR},
      {dtWStr, SQL_C_WCHAR, SQL_C_WCHAR},       {dtExtWStr, SQL_C_WCHAR, SQL_C_WCHAR},
      {dtFixedWStr, SQL_C_WCHAR, SQL_C_WCHAR},  {dtWideMemo, SQL_C_WCHAR, SQL_C_WCHAR},
      {dtInt8, SQL_C_STINYINT, SQL_C_STINYINT}, {dtInt16, SQL_C_SSHORT, SQL_C_SSHORT},
      {dtInt32, SQL_C_SLONG, SQL_C_SLONG},      {dtInt64, SQL_C_SBIGINT, SQL_C_SBIGINT},
      {dtUInt8, SQL_C_UTINYINT, SQL_C_UTINYINT}, {dtUInt16, SQL_C_USHORT, SQL_C_USHORT},
      {dtUInt32, SQL_C_ULONG, SQL_C_ULONG},     {dtUInt64, SQL_C_UBIGINT, SQL_C_UBIGINT},
      {dtSingle, SQL_C_FLOAT, SQL_C_FLOAT},     {dtFloat, SQL_C_DOUBLE, SQL_C_DOUBLE},
      {dtExtended, SQL_C_DOUBLE, SQL_C_DOUBLE}, {dtCurrency, SQL_C_DOUBLE, SQL_C_NUMERIC},
      {dtBCD, SQL_C_NUMERIC, SQL_C_NUMERIC},    {dtFMTBCD, SQL_C_NUMERIC, SQL_C_NUMERIC},
      {dtODBCNumeric, SQL_C_NUMERIC, SQL_C_NUMERIC}, {dtODBCDecimal, SQL_C_NUMERIC, SQL_C_NUMERIC},
      {dtDate, SQL_C_TYPE_DATE, SQL_C_TYPE_DATE}, {dtODBCDate, SQL_C_TYPE_DATE, SQL_C_TYPE_DATE},
      {dtTime, SQL_C_TYPE_TIME, SQL_C_TYPE_TIME}, {dtODBCTime, SQL_C_TYPE_TIME, SQL_C_TYPE_TIME},
      {dtDateTime, SQL_C_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP},
      {dtSQLTimeStamp, SQL_C_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP},
      {dtSQLTimeStampOffset, SQL_C_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP},
      {dtBool, SQL_C_BIT, SQL_C_BIT},           {dtODBCBit, SQL_C_BIT, SQL_C_BIT},
      {dtBytes, SQL_C_BINARY, SQL_C_BINARY},    {dtVarBytes, SQL_C_BINARY, SQL_C_BINARY},
      {dtExtVarBytes, SQL_C_BINARY, SQL_C_BINARY}, {dtBlob, SQL_C_BINARY, SQL_C_BINARY},
      {dtGuid, SQL_C_GUID, SQL_C_GUID},         {dtODBCGuid, SQL_C_GUID, SQL_C_GUID},
      {dtIntervalYear, SQL_C_INTERVAL_YEAR, SQL_C_INTERVAL_YEAR},
      {dtIntervalMinuteToSecond, SQL_C_INTERVAL_MINUTE_TO_SECOND, SQL_C_INTERVAL_MINUTE_TO_SECOND},
  };
  for (const Row& r : rows) {
    // The second argument is the subtype. It is 0 throughout this table; the date and time
    // subtypes, which change the result for SQL Server, are checked with the concise types below.
    EXPECT_EQ(kBase.ConvertInternalTypeToCType(r.DataType, 0), r.Base) << r.DataType;
    EXPECT_EQ(kMSSQL.ConvertInternalTypeToCType(r.DataType, 0), r.MSSQL) << r.DataType;
  }
}

TEST(TODBCTypeMapping, InternalTypeWithoutCTypeIsAnAssertion) {
  // The literals are cast because a braced list in a range-based for needs a single element type,
  // here the uint16_t of the constants.
  for (uint16_t dataType : {dtUnknown, dtVariant, dtArray, dtXml, uint16_t(157), uint16_t(173)}) {
    EXPECT_THROW(kBase.ConvertInternalTypeToCType(dataType, 0), EAssertionFailed) << dataType;
  }
  // dtVariant and dtXml are left out of this list because SQL Server's mapping gives them a C
  // type, while the base mapping asserts on both.
  for (uint16_t dataType : {dtUnknown, dtArray, uint16_t(157), uint16_t(173)}) {
    EXPECT_THROW(kMSSQL.ConvertInternalTypeToCType(dataType, 0), EAssertionFailed) << dataType;
  }
}

// SQL Server's own types have a C type for SQL_C_DEFAULT: xml is wide text,
// a sql_variant its value's bytes.
TEST(TODBCTypeMapping, SqlServersOwnTypesHaveDefaultCTypes) {
  EXPECT_EQ(kMSSQL.ConvertInternalTypeToCType(dtXml, 0), SQL_C_WCHAR);
  EXPECT_EQ(kMSSQL.ConvertInternalTypeToCType(dtVariant, 0), SQL_C_BINARY);
}

TEST(TODBCTypeMapping, ConciseTypeToInternalType) {
  struct Row { SQLSMALLINT Concise; TInternalTypeInfo Base; TInternalTypeInfo MSSQL; };
  // Concise type 0 gives dtUnknown in both mappings, which is not the same as -1 for no mapping.
  // Fixed length is carried in the subtype for SQL_CHAR and SQL_WCHAR, but by the data type itself
  // for SQL_BINARY, which is dtBytes. The two mappings differ for tinyint, bit and guid, and only
  // SQL Server's knows -150 and -152.
  const Row rows[] = {
      {0, {dtUnknown, 0}, {dtUnknown, 0}},
      {SQL_CHAR, {dtAStr, stFixed}, {dtAStr, stFixed}},
      {SQL_VARCHAR, {dtAStr, 0}, {dtAStr, 0}},
      {SQL_LONGVARCHAR, {dtMemo, 0}, {dtMemo, 0}},
      {SQL_WCHAR, {dtWStr, stFixedWide}, {dtWStr, stFixedWide}},
      {SQL_WVARCHAR, {dtWStr, 0}, {dtWStr, 0}},
      {SQL_WLONGVARCHAR, {dtWideMemo, 0}, {dtWideMemo, 0}},
      {SQL_NUMERIC, {dtFMTBCD, 0}, {dtFMTBCD, 0}},
      {SQL_DECIMAL, {dtFMTBCD, 0}, {dtFMTBCD, 0}},
      {SQL_INTEGER, {dtInt32, 0}, {dtInt32, 0}},
      {SQL_SMALLINT, {dtInt16, 0}, {dtInt16, 0}},
      {SQL_TINYINT, {dtInt8, 0}, {dtUInt8, 0}},  // SQL Server's tinyint is 0..255
      {SQL_BIGINT, {dtInt64, 0}, {dtInt64, 0}},
      {SQL_FLOAT, {dtFloat, 0}, {dtFloat, 0}},
      {SQL_DOUBLE, {dtFloat, 0}, {dtFloat, 0}},
      {SQL_REAL, {dtSingle, 0}, {dtSingle, 0}},
      {SQL_TYPE_DATE, {dtDate, 0}, {dtDate, 0}},
      {SQL_TYPE_TIME, {dtTime, 0}, {dtTime, 0}},
      {SQL_TYPE_TIMESTAMP, {dtSQLTimeStamp, 0}, {dtSQLTimeStamp, 0}},
      {SQL_BIT, {dtBool, 0}, {dtODBCBit, 0}},
      {SQL_BINARY, {dtBytes, 0}, {dtBytes, 0}},
      {SQL_VARBINARY, {dtVarBytes, 0}, {dtVarBytes, 0}},
      {SQL_LONGVARBINARY, {dtBlob, 0}, {dtBlob, 0}},
      {SQL_GUID, {dtGuid, 0}, {dtODBCGuid, 0}},
      {-150, {-1, 0}, {dtVariant, 0}},
      {-152, {-1, 0}, {dtXml, 0}},
      {SQL_INTERVAL_YEAR, {dtIntervalYear, 0}, {dtIntervalYear, 0}},
      {SQL_INTERVAL_HOUR_TO_SECOND, {dtIntervalHourToSecond, 0}, {dtIntervalHourToSecond, 0}},
      // The verbose codes and the driver-specific code have no internal type.
      {SQL_DATETIME, {-1, 0}, {-1, 0}},
      {SQL_INTERVAL, {-1, 0}, {-1, 0}},
      {-1000, {-1, 0}, {-1, 0}},
      {114, {-1, 0}, {-1, 0}},
  };
  for (const Row& r : rows) {
    // Some distinctions are lost on the way in. SQL_NUMERIC and SQL_DECIMAL both become dtFMTBCD,
    // which converts back to SQL_DECIMAL. SQL_FLOAT and SQL_DOUBLE both become dtFloat, which
    // converts back to SQL_DOUBLE in the base mapping and SQL_FLOAT in SQL Server's.
    const TInternalTypeInfo base = kBase.ConvertConciseTypeToInternalType(r.Concise);
    const TInternalTypeInfo mssql = kMSSQL.ConvertConciseTypeToInternalType(r.Concise);
    EXPECT_EQ(base.DataType, r.Base.DataType) << r.Concise;
    EXPECT_EQ(base.SubType, r.Base.SubType) << r.Concise;
    EXPECT_EQ(mssql.DataType, r.MSSQL.DataType) << r.Concise;
    EXPECT_EQ(mssql.SubType, r.MSSQL.SubType) << r.Concise;
  }
}

TEST(TODBCTypeMapping, InternalTypeToConciseType) {
  struct Row { uint16_t DataType; uint16_t SubType; SQLSMALLINT Base; SQLSMALLINT MSSQL; };
  // Either fixed subtype makes a string type fixed, and the data type alone decides its width:
  // dtExtAStr with stFixedWide is SQL_CHAR, and dtExtWStr with stFixed is SQL_WCHAR. Unsigned
  // integers share the code of the signed type of the same size. SQL Server's mapping reads stTime
  // and stDate on dtSQLTimeStamp, where the base mapping reports a timestamp regardless. The
  // reverse holds for stSingle on dtFloat: it gives SQL_REAL only in the base mapping.
  const Row rows[] = {
      {dtAStr, 0, SQL_VARCHAR, SQL_VARCHAR},         {dtAStr, stFixed, SQL_CHAR, SQL_CHAR},
      {dtExtAStr, stFixedWide, SQL_CHAR, SQL_CHAR},  {dtExtAStr, 0, SQL_VARCHAR, SQL_VARCHAR},
      {dtWStr, 0, SQL_WVARCHAR, SQL_WVARCHAR},       {dtWStr, stFixedWide, SQL_WCHAR, SQL_WCHAR},
      {dtExtWStr, stFixed, SQL_WCHAR, SQL_WCHAR},    {dtFixedAStr, 0, SQL_CHAR, SQL_CHAR},
      {dtFixedWStr, 0, SQL_WCHAR, SQL_WCHAR},
      {dtInt8, 0, SQL_TINYINT, SQL_TINYINT},         {dtUInt8, 0, SQL_TINYINT, SQL_TINYINT},
      {dtInt16, 0, SQL_SMALLINT, SQL_SMALLINT},      {dtUInt16, 0, SQL_SMALLINT, SQL_SMALLINT},
      {dtInt32, 0, SQL_INTEGER, SQL_INTEGER},        {dtUInt32, 0, SQL_INTEGER, SQL_INTEGER},
      {dtInt64, 0, SQL_BIGINT, SQL_BIGINT},          {dtUInt64, 0, SQL_BIGINT, SQL_BIGINT},
      {dtSingle, 0, SQL_REAL, SQL_REAL},
      {dtFloat, 0, SQL_DOUBLE, SQL_FLOAT},           {dtFloat, stSingle, SQL_REAL, SQL_FLOAT},
      {dtExtended, 0, SQL_DOUBLE, SQL_DOUBLE},       {dtCurrency, 0, SQL_DOUBLE, SQL_DECIMAL},
      {dtBCD, 0, SQL_DECIMAL, SQL_DECIMAL},          {dtFMTBCD, 0, SQL_DECIMAL, SQL_DECIMAL},
      {dtODBCNumeric, 0, SQL_NUMERIC, SQL_NUMERIC},  {dtODBCDecimal, 0, SQL_DECIMAL, SQL_DECIMAL},
      {dtDate, 0, SQL_TYPE_DATE, SQL_TYPE_DATE},     {dtODBCDate, 0, SQL_TYPE_DATE, SQL_TYPE_DATE},
      {dtTime, 0, SQL_TYPE_TIME, SQL_TYPE_TIME},     {dtODBCTime, 0, SQL_TYPE_TIME, SQL_TYPE_TIME},
      {dtDateTime, 0, SQL_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP},
      {dtSQLTimeStamp, 0, SQL_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP},
      {dtSQLTimeStamp, stTime, SQL_TYPE_TIMESTAMP, SQL_TYPE_TIME},
      {dtSQLTimeStamp, stDate, SQL_TYPE_TIMESTAMP, SQL_TYPE_DATE},
      {dtSQLTimeStampOffset, 0, SQL_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP},
      {dtBool, 0, SQL_BIT, SQL_BIT},                 {dtODBCBit, 0, SQL_BIT, SQL_BIT},
      {dtBytes, 0, SQL_BINARY, SQL_BINARY},
      {dtVarBytes, 0, SQL_VARBINARY, SQL_VARBINARY}, {dtVarBytes, stFixed, SQL_BINARY, SQL_BINARY},
      {dtExtVarBytes, 0, SQL_VARBINARY, SQL_VARBINARY}, {dtExtVarBytes, stFixed, SQL_BINARY, SQL_BINARY},
      {dtBlob, 0, SQL_LONGVARBINARY, SQL_LONGVARBINARY},
      {dtMemo, 0, SQL_LONGVARCHAR, SQL_LONGVARCHAR},
      {dtWideMemo, 0, SQL_WLONGVARCHAR, SQL_WLONGVARCHAR},
      {dtGuid, 0, SQL_GUID, SQL_GUID},               {dtODBCGuid, 0, SQL_GUID, SQL_GUID},
      {dtIntervalYear, 0, SQL_INTERVAL_YEAR, SQL_INTERVAL_YEAR},
      {dtIntervalDayToHour, 0, SQL_INTERVAL_DAY_TO_HOUR, SQL_INTERVAL_DAY_TO_HOUR},
      {dtIntervalMinuteToSecond, 0, SQL_INTERVAL_MINUTE_TO_SECOND, SQL_INTERVAL_MINUTE_TO_SECOND},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(kBase.ConvertInternalTypeToConciseType(r.DataType, r.SubType), r.Base)
        << r.DataType << "/" << r.SubType;
    EXPECT_EQ(kMSSQL.ConvertInternalTypeToConciseType(r.DataType, r.SubType), r.MSSQL)
        << r.DataType << "/" << r.SubType;
  }
  // These two stand outside the table because each row also runs through the base mapping, which
  // asserts on both types.
  EXPECT_EQ(kMSSQL.ConvertInternalTypeToConciseType(dtVariant, 0), -150);
  EXPECT_EQ(kMSSQL.ConvertInternalTypeToConciseType(dtXml, 0), -152);
  // A date (time) column's default C type is the date (time) structure, as its concise type says.
  EXPECT_EQ(kMSSQL.ConvertInternalTypeToCType(dtSQLTimeStamp, stDate), SQL_C_TYPE_DATE);
  // The same data type with subtype 0 gives SQL_C_TYPE_TIMESTAMP, so a caller that drops the
  // subtype would get a buffer of another layout.
  EXPECT_EQ(kMSSQL.ConvertInternalTypeToCType(dtSQLTimeStamp, stTime), SQL_C_TYPE_TIME);
}

TEST(TODBCTypeMapping, InternalTypeWithoutConciseTypeIsAnAssertionNamingIt) {
  for (uint16_t dataType : {dtVariant, dtXml, dtObject, uint16_t(0), uint16_t(159)}) {
    // The exception is caught by hand, not with EXPECT_THROW, because its message is examined too.
    // Calling rfind with position 0 can match only at the start, so it returns 0 for a message
    // beginning with the number and npos otherwise. The " (" after the number keeps a longer
    // number with the same first digits from passing.
    try {
      kBase.ConvertInternalTypeToConciseType(dataType, 0);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining data
      // types are still tried.
      ADD_FAILURE() << dataType;
    } catch (const EAssertionFailed& e) {
      // The assertion adds where it was raised after the number.
      EXPECT_EQ(Utf16ToUtf8(e.Message()).rfind(std::to_string(dataType) + " (", 0), 0u) << dataType;
    }
  }
  // dtObject is used here since dtVariant and dtXml do have concise types in SQL Server's mapping.
  EXPECT_THROW(kMSSQL.ConvertInternalTypeToConciseType(dtObject, 0), EAssertionFailed);
}

TEST(TODBCTypeMapping, VerboseTypeAndSubCode) {
  struct Row { SQLSMALLINT Concise; SQLSMALLINT SqlType; SQLSMALLINT SubCode; };
  // Date, time and interval types split into a general type and a subcode: SQL_TYPE_DATE becomes
  // SQL_DATETIME with SQL_CODE_DATE. Any other code passes through unchanged with subcode 0. That
  // includes SQL_DATETIME itself, which carries nothing to tell which of its kinds is meant.
  const Row rows[] = {
      {SQL_TYPE_DATE, SQL_DATETIME, SQL_CODE_DATE},
      {SQL_TYPE_TIME, SQL_DATETIME, SQL_CODE_TIME},
      {SQL_TYPE_TIMESTAMP, SQL_DATETIME, SQL_CODE_TIMESTAMP},
      {SQL_INTERVAL_YEAR, SQL_INTERVAL, SQL_CODE_YEAR},
      {SQL_INTERVAL_DAY_TO_SECOND, SQL_INTERVAL, SQL_CODE_DAY_TO_SECOND},
      {SQL_INTERVAL_MINUTE_TO_SECOND, SQL_INTERVAL, SQL_CODE_MINUTE_TO_SECOND},
      {SQL_INTEGER, SQL_INTEGER, 0},
      {SQL_WVARCHAR, SQL_WVARCHAR, 0},
      {SQL_DATETIME, SQL_DATETIME, 0},
      {-150, -150, 0},
  };
  for (const Row& r : rows) {
    const TVerboseSqlType verbose = TODBCTypeMapping::ConvertConciseTypeToSqlType(r.Concise);
    EXPECT_EQ(verbose.SqlType, r.SqlType) << r.Concise;
    EXPECT_EQ(verbose.SubCode, r.SubCode) << r.Concise;
  }
  // Through the class's own concise type.
  EXPECT_EQ(kBase.ConvertInternalTypeToSqlType(dtODBCDate, 0).SubCode, SQL_CODE_DATE);
  EXPECT_EQ(kBase.ConvertInternalTypeToSqlType(dtFloat, 0).SqlType, SQL_DOUBLE);
  // The conversion runs in two steps, internal to concise and concise to verbose, so the mappings'
  // differences carry over: dtFloat ends as SQL_DOUBLE in one and SQL_FLOAT in the other. On the
  // next line dtSQLTimeStamp passes through SQL_TYPE_TIMESTAMP to SQL_DATETIME.
  EXPECT_EQ(kMSSQL.ConvertInternalTypeToSqlType(dtFloat, 0).SqlType, SQL_FLOAT);
  EXPECT_EQ(kMSSQL.ConvertInternalTypeToSqlType(dtSQLTimeStamp, 0).SqlType, SQL_DATETIME);
}

TEST(TODBCTypeMapping, DefaultBufferSizes) {
  struct Row { SQLSMALLINT CType; SQLLEN Size; };
  // Sizes are those of the ODBC C types: a date is three two-byte fields, 6 bytes, and a timestamp
  // is six such fields plus a four-byte fraction, 16. Some SQL type codes are answered as well, so
  // SQL_FLOAT is 8 while SQL_C_FLOAT is 4. Character and binary types have no fixed size and give
  // 0, as does an unknown code such as 114, so 0 alone does not tell a variable length from an
  // invalid type.
  const Row rows[] = {
      {SQL_C_NUMERIC, 19}, {SQL_DECIMAL, 19},
      {SQL_C_LONG, 4}, {SQL_C_FLOAT, 4}, {SQL_C_SLONG, 4}, {SQL_C_ULONG, 4},
      {SQL_C_SHORT, 2}, {SQL_C_SSHORT, 2}, {SQL_C_USHORT, 2},
      {SQL_C_DOUBLE, 8}, {SQL_FLOAT, 8}, {SQL_C_SBIGINT, 8}, {SQL_C_UBIGINT, 8}, {SQL_BIGINT, 8},
      {SQL_C_DATE, 6}, {SQL_C_TIME, 6}, {SQL_C_TYPE_DATE, 6}, {SQL_C_TYPE_TIME, 6},
      {SQL_C_TIMESTAMP, 16}, {SQL_C_TYPE_TIMESTAMP, 16}, {SQL_C_GUID, 16},
      {SQL_C_INTERVAL_YEAR, 28}, {SQL_C_INTERVAL_DAY_TO_SECOND, 28}, {SQL_C_INTERVAL_MINUTE_TO_SECOND, 28},
      {SQL_C_TINYINT, 1}, {SQL_C_STINYINT, 1}, {SQL_C_UTINYINT, 1}, {SQL_C_BIT, 1},
      {SQL_C_CHAR, 0}, {SQL_C_WCHAR, 0}, {SQL_C_BINARY, 0}, {SQL_C_DEFAULT, 0}, {114, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(TODBCTypeMapping::GetDefBufferSize(r.CType), r.Size) << r.CType;
}

TEST(TODBCTypeMapping, FieldInternalSubType) {
  struct Row {
    uint16_t DataType; uint16_t SubType; uint16_t Length; uint16_t Scale; bool Fixed; bool AutoIncrement;
    uint16_t Base; uint16_t MSSQL;
  };
  // In each row the base mapping returns the field's own subtype, while SQL Server's refines it. A
  // currency decimal becomes stMoney at length 19 and stSmallMoney at length 10, but stays
  // stCurrency at 18. An auto-increment field becomes stIdentity, even replacing an existing
  // subtype as in the dtFMTBCD row, where 2 is lost. Strings and the dtODBCDecimal row keep theirs
  // despite the flag. A fixed string gets stFixed whether it is narrow or wide.
  const Row rows[] = {
      {dtAStr, 0, 10, 0, true, false, 0, stFixed},          // char
      {dtWStr, 0, 10, 0, true, false, 0, stFixed},          // nchar
      {dtWStr, 0, 10, 0, false, false, 0, 0},               // nvarchar
      {dtExtAStr, 3, 10, 0, false, true, 3, 3},             // strings ignore identity
      {dtSQLTimeStamp, 0, 0, 7, false, false, 0, 0},                 // datetime2(7): no time column
      {dtSQLTimeStamp, stTime, 0, 3, false, false, stTime, stTime},  // time(3)
      {dtSQLTimeStamp, stDate, 0, 0, false, false, stDate, stDate},
      {dtSQLTimeStamp, 1, 0, 3, false, false, 1, 1},
      {dtODBCDecimal, stCurrency, 19, 4, false, false, stCurrency, stMoney},
      {dtODBCDecimal, stCurrency, 10, 4, false, false, stCurrency, stSmallMoney},
      {dtODBCDecimal, stCurrency, 18, 4, false, false, stCurrency, stCurrency},
      {dtODBCDecimal, 0, 19, 4, false, true, 0, 0},
      {dtInt32, 0, 0, 0, false, true, 0, stIdentity},
      {dtInt32, 0, 0, 0, false, false, 0, 0},
      {dtFMTBCD, 2, 38, 0, false, true, 2, stIdentity},
  };
  for (const Row& r : rows) {
    // Each row gets a new field description, so no length, scale or flag carries over from the row
    // before.
    TFieldDesc field(&TData::ClassInfo());
    field.SetDataType(r.DataType);
    field.SetSubDataType(r.SubType);
    field.Length = r.Length;
    field.Scale = r.Scale;
    field.Fixed = r.Fixed;
    field.IsAutoIncrement = r.AutoIncrement;
    EXPECT_EQ(kBase.GetFieldInternalSubType(field), r.Base) << r.DataType;
    // The message names only the data type, which several rows share, so a failing row has to be
    // found by its expected and actual subtypes too.
    EXPECT_EQ(kMSSQL.GetFieldInternalSubType(field), r.MSSQL) << r.DataType;
  }
}

}  // namespace
}  // namespace tarnell
