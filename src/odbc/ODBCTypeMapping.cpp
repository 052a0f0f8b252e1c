/*
 * Translates type codes between ODBC C types, ODBC SQL types and internal data types through
 * switch tables, with arithmetic for the contiguous interval ranges. An unknown ODBC code gives
 * -1, while an internal type without a counterpart raises an assertion. The verbose form of a SQL
 * type is derived from its concise form, so both follow one table. The SQL Server class answers
 * for the types it treats differently and passes the rest to the base. Its sub types for result
 * columns feed back into these mappings, which use them to tell fixed from variable text and a
 * date from a time. The mappings keep no state between calls.
 */
#include "odbc/ODBCTypeMapping.h"

#include <string>

#include "core/DataTypeCodes.h"
#include "core/FieldDescs.h"
#include "core/KdExceptions.h"

namespace tarnell {

namespace {

// ODBC's SQL_INTERVAL_STRUCT codes 1..13, as C types (101..113), as SQL
// types (101..113) and as internal types (160..172).
constexpr int kIntervalTypeCount = 13;

// The upper bound is exclusive: 101 + 13 = 114, so 113 is the last code accepted.
bool IsIntervalODBCType(SQLSMALLINT type) {
  return type >= SQL_C_INTERVAL_YEAR && type < SQL_C_INTERVAL_YEAR + kIntervalTypeCount;
}

bool IsIntervalDataType(uint16_t dataType) {
  return dataType >= dtIntervalYear && dataType <= dtIntervalMinuteToSecond;
}

// The ODBC interval type (C or SQL; both use 101..113) of an interval data type.
SQLSMALLINT IntervalODBCType(uint16_t dataType) {
  // Relies on both enumerations listing the intervals in the same order: internal 162 becomes 101
  // + (162 - 160) = 103. The argument is not checked here, so callers test IsIntervalDataType
  // first.
  return SQLSMALLINT(SQL_C_INTERVAL_YEAR + (dataType - dtIntervalYear));
}

// Inverse of IntervalODBCType: 113 becomes 160 + 12 = 172. Callers test IsIntervalODBCType first.
uint16_t IntervalDataType(SQLSMALLINT odbcType) {
  return uint16_t(dtIntervalYear + (odbcType - SQL_C_INTERVAL_YEAR));
}

// Either fixed sub type counts for narrow and wide text alike, because GetFieldInternalSubType of
// the SQL Server mapping reports stFixed for wide columns too.
bool IsFixedSubType(uint16_t subType) { return subType == stFixed || subType == stFixedWide; }

// An internal type that has no ODBC counterpart reached a mapping: the
// caller built a record the driver cannot describe.
[[noreturn]] void UnmappedDataType(uint16_t dataType) {
  // The message carries just the numeric code. Because this never returns, the mappings can end
  // their default branch with it and need no fallback value.
  RaiseAssertion(std::to_string(dataType), __FILE__, __LINE__);
}

}  // namespace

// The result is wider than the uint16_t type codes so that -1 cannot collide with one of them.
int32_t TODBCTypeMapping::ConvertCTypeToInternalType(SQLSMALLINT cType) {
  switch (cType) {
    case SQL_C_CHAR: return dtAStr;
    case SQL_C_WCHAR: return dtWStr;
    case SQL_C_NUMERIC: return dtODBCNumeric;
    case SQL_C_LONG: case SQL_C_SLONG: return dtInt32;
    case SQL_C_SHORT: case SQL_C_SSHORT: return dtInt16;
    case SQL_C_TINYINT: case SQL_C_STINYINT: return dtInt8;
    case SQL_C_SBIGINT: case SQL_BIGINT: return dtInt64;  // -5 is accepted as a signed 64-bit C type
    case SQL_C_UTINYINT: return dtUInt8;
    case SQL_C_USHORT: return dtUInt16;
    case SQL_C_ULONG: return dtUInt32;
    case SQL_C_UBIGINT: return dtUInt64;
    case SQL_C_FLOAT: return dtSingle;
    case SQL_C_DOUBLE: return dtFloat;
    // The ODBC 2 code (9) and the ODBC 3 code (91) name the same date structure; the time and time
    // stamp pairs below work the same way.
    case SQL_C_DATE: case SQL_C_TYPE_DATE: return dtODBCDate;
    case SQL_C_TIME: case SQL_C_TYPE_TIME: return dtODBCTime;
    // SQL_TIMESTAMP_STRUCT is the record cache's own time stamp layout.
    case SQL_C_TIMESTAMP: case SQL_C_TYPE_TIMESTAMP: return dtSQLTimeStamp;
    case SQL_C_BIT: return dtODBCBit;
    case SQL_C_BINARY: return dtBytes;
    case SQL_C_GUID: return dtODBCGuid;
    // A valid code that names no layout: dtUnknown keeps it apart from the -1 of an unknown code.
    case SQL_C_DEFAULT: return dtUnknown;
    default:
      // Both arms promote to int, so -1 arrives as -1 and does not wrap to 65535.
      return IsIntervalODBCType(cType) ? IntervalDataType(cType) : -1;
  }
}

// Many internal types share one C type, so this cannot be undone exactly: dtFMTBCD gives
// SQL_C_NUMERIC, which ConvertCTypeToInternalType turns into dtODBCNumeric. The sub type matters
// only to the override.
SQLSMALLINT TODBCTypeMapping::ConvertInternalTypeToCType(uint16_t dataType, uint16_t /*subType*/) const {
  switch (dataType) {
    case dtAStr: case dtExtAStr: case dtFixedAStr: case dtMemo: return SQL_C_CHAR;
    case dtWStr: case dtExtWStr: case dtFixedWStr: case dtWideMemo: return SQL_C_WCHAR;
    case dtInt8: return SQL_C_STINYINT;
    case dtInt16: return SQL_C_SSHORT;
    case dtInt32: return SQL_C_SLONG;
    case dtInt64: return SQL_C_SBIGINT;
    case dtUInt8: return SQL_C_UTINYINT;
    case dtUInt16: return SQL_C_USHORT;
    case dtUInt32: return SQL_C_ULONG;
    case dtUInt64: return SQL_C_UBIGINT;
    case dtSingle: return SQL_C_FLOAT;
    case dtFloat: case dtExtended: case dtCurrency: return SQL_C_DOUBLE;
    case dtBCD: case dtFMTBCD: case dtODBCNumeric: case dtODBCDecimal: return SQL_C_NUMERIC;
    case dtDate: case dtODBCDate: return SQL_C_TYPE_DATE;
    case dtTime: case dtODBCTime: return SQL_C_TYPE_TIME;
    case dtDateTime: case dtSQLTimeStamp: case dtSQLTimeStampOffset: return SQL_C_TYPE_TIMESTAMP;
    case dtBool: case dtODBCBit: return SQL_C_BIT;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: case dtBlob: return SQL_C_BINARY;
    case dtGuid: case dtODBCGuid: return SQL_C_GUID;
    default:
      if (IsIntervalDataType(dataType)) return IntervalODBCType(dataType);
      UnmappedDataType(dataType);
  }
}

TInternalTypeInfo TODBCTypeMapping::ConvertConciseTypeToInternalType(SQLSMALLINT conciseType) const {
  switch (conciseType) {
    // Code 0 is ODBC's unknown type: a legitimate answer, unlike the -1 at the end.
    case 0: return {dtUnknown, 0};
    // The sub type records the fixed length, which dtAStr alone does not say; with it
    // ConvertInternalTypeToConciseType finds SQL_CHAR again instead of SQL_VARCHAR.
    case SQL_CHAR: return {dtAStr, stFixed};
    case SQL_VARCHAR: return {dtAStr, 0};
    case SQL_LONGVARCHAR: return {dtMemo, 0};
    case SQL_WCHAR: return {dtWStr, stFixedWide};
    case SQL_WVARCHAR: return {dtWStr, 0};
    case SQL_WLONGVARCHAR: return {dtWideMemo, 0};
    // Both exact types merge here, so the way back from dtFMTBCD gives SQL_DECIMAL for either.
    case SQL_NUMERIC: case SQL_DECIMAL: return {dtFMTBCD, 0};
    case SQL_INTEGER: return {dtInt32, 0};
    case SQL_SMALLINT: return {dtInt16, 0};
    case SQL_TINYINT: return {dtInt8, 0};
    case SQL_BIGINT: return {dtInt64, 0};
    case SQL_FLOAT: case SQL_DOUBLE: return {dtFloat, 0};
    case SQL_REAL: return {dtSingle, 0};
    // Dates and times are known by their ODBC 3 codes 91 to 93; the ODBC 2 codes 9 to 11 reach the
    // default branch and give -1.
    case SQL_TYPE_DATE: return {dtDate, 0};
    case SQL_TYPE_TIME: return {dtTime, 0};
    case SQL_TYPE_TIMESTAMP: return {dtSQLTimeStamp, 0};
    case SQL_BIT: return {dtBool, 0};
    case SQL_BINARY: return {dtBytes, 0};
    case SQL_VARBINARY: return {dtVarBytes, 0};
    case SQL_LONGVARBINARY: return {dtBlob, 0};
    case SQL_GUID: return {dtGuid, 0};
    default:
      if (IsIntervalODBCType(conciseType)) return {IntervalDataType(conciseType), 0};
      return {-1, 0};
  }
}

SQLSMALLINT TODBCTypeMapping::ConvertInternalTypeToConciseType(uint16_t dataType, uint16_t subType) const {
  switch (dataType) {
    case dtAStr: case dtExtAStr: return IsFixedSubType(subType) ? SQL_CHAR : SQL_VARCHAR;
    case dtWStr: case dtExtWStr: return IsFixedSubType(subType) ? SQL_WCHAR : SQL_WVARCHAR;
    case dtFixedAStr: return SQL_CHAR;
    case dtFixedWStr: return SQL_WCHAR;
    // Signed and unsigned types share a SQL type, since the SQL type code does not express the
    // sign.
    case dtInt8: case dtUInt8: return SQL_TINYINT;
    case dtInt16: case dtUInt16: return SQL_SMALLINT;
    case dtInt32: case dtUInt32: return SQL_INTEGER;
    case dtInt64: case dtUInt64: return SQL_BIGINT;
    case dtSingle: return SQL_REAL;
    // A single-precision column held as dtFloat is recognised by its sub type alone.
    case dtFloat: return subType == stSingle ? SQL_REAL : SQL_DOUBLE;
    case dtExtended: case dtCurrency: return SQL_DOUBLE;
    case dtBCD: case dtFMTBCD: case dtODBCDecimal: return SQL_DECIMAL;
    case dtODBCNumeric: return SQL_NUMERIC;
    case dtDate: case dtODBCDate: return SQL_TYPE_DATE;
    case dtTime: case dtODBCTime: return SQL_TYPE_TIME;
    case dtDateTime: case dtSQLTimeStamp: case dtSQLTimeStampOffset: return SQL_TYPE_TIMESTAMP;
    case dtBool: case dtODBCBit: return SQL_BIT;
    case dtBytes: return SQL_BINARY;
    case dtVarBytes: case dtExtVarBytes: return subType == stFixed ? SQL_BINARY : SQL_VARBINARY;
    case dtBlob: return SQL_LONGVARBINARY;
    case dtMemo: return SQL_LONGVARCHAR;
    case dtWideMemo: return SQL_WLONGVARCHAR;
    case dtGuid: case dtODBCGuid: return SQL_GUID;
    default:
      if (IsIntervalDataType(dataType)) return IntervalODBCType(dataType);
      UnmappedDataType(dataType);
  }
}

TVerboseSqlType TODBCTypeMapping::ConvertConciseTypeToSqlType(SQLSMALLINT conciseType) {
  // The sub code is the distance from 90: SQL_TYPE_TIMESTAMP, 93, becomes SQL_DATETIME with sub
  // code 3.
  if (conciseType >= SQL_TYPE_DATE && conciseType <= SQL_TYPE_TIMESTAMP)
    return {SQL_DATETIME, SQLSMALLINT(conciseType - 90)};
  // Codes 101 to 113 give sub codes 1 to 13 under the one verbose type SQL_INTERVAL.
  if (IsIntervalODBCType(conciseType)) return {SQL_INTERVAL, SQLSMALLINT(conciseType - 100)};
  return {conciseType, 0};
}

TVerboseSqlType TODBCTypeMapping::ConvertInternalTypeToSqlType(uint16_t dataType, uint16_t subType) const {
  // The inner call is virtual, so SQL Server's choices apply here without an override: its
  // dtSQLTimeStamp with stDate gives SQL_TYPE_DATE and then SQL_DATETIME with sub code 1.
  return ConvertConciseTypeToSqlType(ConvertInternalTypeToConciseType(dataType, subType));
}

SQLLEN TODBCTypeMapping::GetDefBufferSize(SQLSMALLINT cType) {
  switch (cType) {
    // SQL_DECIMAL is a SQL type code without a C type of the same number, accepted here beside the
    // C code; so are SQL_FLOAT and SQL_BIGINT below.
    case SQL_C_NUMERIC: case SQL_DECIMAL: return sizeof(SQL_NUMERIC_STRUCT);
    case SQL_C_LONG: case SQL_C_SLONG: case SQL_C_ULONG: return sizeof(SQLINTEGER);
    case SQL_C_FLOAT: return sizeof(SQLREAL);
    case SQL_C_SHORT: case SQL_C_SSHORT: case SQL_C_USHORT: return sizeof(SQLSMALLINT);
    // SQL_FLOAT (6) is a double, whereas SQL_C_FLOAT (7) above is the single-precision SQLREAL.
    case SQL_C_DOUBLE: case SQL_FLOAT: return sizeof(SQLDOUBLE);
    case SQL_C_SBIGINT: case SQL_C_UBIGINT: case SQL_BIGINT: return sizeof(SQLBIGINT);
    case SQL_C_DATE: case SQL_C_TYPE_DATE: return sizeof(SQL_DATE_STRUCT);
    case SQL_C_TIME: case SQL_C_TYPE_TIME: return sizeof(SQL_TIME_STRUCT);
    case SQL_C_TIMESTAMP: case SQL_C_TYPE_TIMESTAMP: return sizeof(SQL_TIMESTAMP_STRUCT);
    case SQL_C_GUID: return sizeof(SQLGUID);
    case SQL_C_TINYINT: case SQL_C_STINYINT: case SQL_C_UTINYINT: case SQL_C_BIT: return 1;
    default:
      // An unknown code also gives 0, so 0 alone does not prove a variable-length type.
      return IsIntervalODBCType(cType) ? SQLLEN(sizeof(SQL_INTERVAL_STRUCT)) : 0;
  }
}

uint16_t TODBCTypeMapping::GetFieldInternalSubType(const TFieldDesc& field) const {
  return field.SubDataType();
}

// SQL Server ---------------------------------------------------------------

SQLSMALLINT TODBCMSSQLTypeMapping::ConvertInternalTypeToCType(uint16_t dataType, uint16_t subType) const {
  // Money travels as an exact number.
  if (dataType == dtCurrency) return SQL_C_NUMERIC;
  // Must agree with ConvertInternalTypeToConciseType, which describes the same sub types as
  // SQL_TYPE_DATE and SQL_TYPE_TIME; otherwise the default buffer layout would not fit the
  // described type.
  if (dataType == dtSQLTimeStamp && subType == stDate) return SQL_C_TYPE_DATE;
  if (dataType == dtSQLTimeStamp && subType == stTime) return SQL_C_TYPE_TIME;
  // xml is text of wide characters (its literals are N'...'); a sql_variant,
  // whose values are of any type, is read as its value's bytes.
  if (dataType == dtXml) return SQL_C_WCHAR;
  if (dataType == dtVariant) return SQL_C_BINARY;
  return TODBCTypeMapping::ConvertInternalTypeToCType(dataType, subType);
}

TInternalTypeInfo TODBCMSSQLTypeMapping::ConvertConciseTypeToInternalType(SQLSMALLINT conciseType) const {
  switch (conciseType) {
    // dtODBCBit and dtODBCGuid replace the base's dtBool and dtGuid; the way back gives the same
    // SQL and C types for either form.
    case SQL_BIT: return {dtODBCBit, 0};
    case SQL_GUID: return {dtODBCGuid, 0};
    // SQL Server's tinyint holds 0..255.
    case SQL_TINYINT: return {dtUInt8, 0};
    // Driver-specific codes are caught before the base mapping, which would answer -1.
    case kSSVariant: return {dtVariant, 0};
    case kSSXml: return {dtXml, 0};
    default: return TODBCTypeMapping::ConvertConciseTypeToInternalType(conciseType);
  }
}

SQLSMALLINT TODBCMSSQLTypeMapping::ConvertInternalTypeToConciseType(uint16_t dataType, uint16_t subType) const {
  switch (dataType) {
    // Unlike in the base mapping, the sub type is not consulted: stSingle also gives SQL_FLOAT.
    case dtFloat: return SQL_FLOAT;
    case dtCurrency: return SQL_DECIMAL;
    case dtVariant: return kSSVariant;
    case dtXml: return kSSXml;
    // A date or time-of-day column is described as the date or time it is
    // (its type-info row is SQL_TYPE_DATE's or SQL_TYPE_TIME's): applications
    // read a time column as a time, not as a time stamp of no day.
    case dtSQLTimeStamp:
      if (subType == stDate) return SQL_TYPE_DATE;
      return subType == stTime ? SQL_TYPE_TIME : SQL_TYPE_TIMESTAMP;
    default: return TODBCTypeMapping::ConvertInternalTypeToConciseType(dataType, subType);
  }
}

uint16_t TODBCMSSQLTypeMapping::GetFieldInternalSubType(const TFieldDesc& field) const {
  const uint16_t dataType = field.DataType();
  // A range test, so it depends on the numeric order of the string type codes. The Fixed flag wins
  // over the stored sub type: a fixed dtExtWStr column reports stFixed and is then described as
  // SQL_WCHAR.
  if (dataType >= dtAStr && dataType <= dtExtWStr)
    return field.Fixed ? stFixed : field.SubDataType();
  // A time stamp's own sub type says whether it holds a date, a time of day or
  // both (by scale alone, a datetime2(7) would be named as a time column).
  if (dataType == dtSQLTimeStamp) return field.SubDataType();
  if (dataType == dtODBCDecimal) {
    if (field.SubDataType() != stCurrency) return field.SubDataType();
    // Both money types arrive as stCurrency and are told apart by length: 19 gives stMoney, 10
    // gives stSmallMoney, and another length keeps stCurrency.
    if (field.Length == 19) return stMoney;
    if (field.Length == 10) return stSmallMoney;
    return field.SubDataType();
  }
  // Reached by the types not settled above; for them the auto-increment flag replaces the field's
  // own sub type.
  return field.IsAutoIncrement ? stIdentity : field.SubDataType();
}

}  // namespace tarnell
