/*
 * Works out the column size, display size, octet length, digits and radix of a column from its
 * ODBC type, length and scale, and keeps the table of type rows by which a column's type is named.
 * Constructors fill that table through InitTypeInfos, and lookups only read it. The size rules are
 * layered: the SQL Server class decides its own cases and passes the rest to the base class by
 * qualified calls. Where the base class calls a size rule unqualified it gets the dialect's
 * answer, so changing an override can also change display sizes and the UNKNOWN row.
 */
#include "odbc/ODBCMetaData.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "odbc/ODBCTypeMapping.h"

namespace tarnell {

namespace {

constexpr int32_t kMaxInt32 = 2147483647;
// The largest size of a datetime2 (7 digits); a time stamp's size below it
// is a datetime's (23) or a smalldatetime's (16), above it a datetimeoffset's.
constexpr SQLLEN kTimeStampSize = 27;
// The most bytes a sql_variant's value holds (its type-info row's size).
constexpr SQLLEN kVariantSize = 8000;

// The range test relies on ODBC numbering the interval codes without a gap, from 101 for YEAR to
// 113 for MINUTE TO SECOND.
bool IsIntervalType(SQLSMALLINT type) { return type >= SQL_INTERVAL_YEAR && type <= SQL_INTERVAL_MINUTE_TO_SECOND; }

// Types whose text has a seconds fraction: `width` without one, one more for
// the point and `scale` more with one.
SQLLEN WithFraction(SQLLEN width, SQLSMALLINT scale) { return scale > 0 ? width + 1 + scale : width; }

// Width of an interval's text; the types with seconds widen by their scale.
SQLLEN IntervalWidth(SQLSMALLINT type, SQLSMALLINT scale) {
  // Call it only for types that pass IsIntervalType, since any other type would get the default of
  // 6. DAY TO SECOND with scale 3 gives 15 + 1 + 3 = 19, and with scale 0 just 15.
  switch (type) {
    case SQL_INTERVAL_SECOND: return WithFraction(6, scale);
    case SQL_INTERVAL_YEAR_TO_MONTH: case SQL_INTERVAL_DAY_TO_HOUR: case SQL_INTERVAL_HOUR_TO_MINUTE: return 9;
    case SQL_INTERVAL_DAY_TO_MINUTE: return 12;
    case SQL_INTERVAL_DAY_TO_SECOND: return WithFraction(15, scale);
    case SQL_INTERVAL_HOUR_TO_SECOND: return WithFraction(12, scale);
    case SQL_INTERVAL_MINUTE_TO_SECOND: return WithFraction(9, scale);
    default: return 6;  // YEAR, MONTH, DAY, HOUR, MINUTE
  }
}

// Decides for which types GetODBCDecimalDigits hands the scale on; SQL_TYPE_DATE and the intervals
// without seconds are left out, so they have no digits.
bool HasSecondsFraction(SQLSMALLINT type) {
  switch (type) {
    case SQL_TYPE_TIME: case SQL_TYPE_TIMESTAMP: case SQL_INTERVAL_SECOND: case SQL_INTERVAL_DAY_TO_SECOND:
    case SQL_INTERVAL_HOUR_TO_SECOND: case SQL_INTERVAL_MINUTE_TO_SECOND:
      return true;
    default:
      return false;
  }
}

// A size answered as a Variant, as the catalog and descriptors hand it on.
Variant SizeValue(SQLLEN value) { return Variant(int64_t(value)); }

}  // namespace

// A virtual call in a base constructor does not reach a subclass, so this adds the base row only.
// A dialect has to run its own InitTypeInfos from its own constructor.
TODBCMetaData::TODBCMetaData(int32_t odbcVersion) : FODBCVersion(odbcVersion) { TODBCMetaData::InitTypeInfos(); }

// For an ODBC 2 application 91, 92 and 93 become 9, 10 and 11. The type rows hold the 3.x codes,
// so GetTypeInfoIndex needs the type as it was before this mapping.
SQLSMALLINT TODBCMetaData::GetConciseTypeByVer(SQLSMALLINT conciseType) const {
  // 3.80 applications are ODBC 3 applications too.
  if (FODBCVersion >= int32_t(SQL_OV_ODBC3)) return conciseType;
  switch (conciseType) {
    case SQL_TYPE_DATE: return SQL_DATE;
    case SQL_TYPE_TIME: return SQL_TIME;
    case SQL_TYPE_TIMESTAMP: return SQL_TIMESTAMP;
    default: return conciseType;
  }
}

// One pass ranks the rows: a row of the type that fits by size or sub type wins at once, then a
// row of another type with the sub type, then the first row of the type, then row 0. In SQL
// Server's table, type 93 with size 16 and sub type 0 passes datetime2 and datetime and ends at
// smalldatetime; type 3 with sub type 8192 passes decimal and ends at money.
size_t TODBCMetaData::GetTypeInfoIndex(SQLSMALLINT conciseType, uint16_t internalSubType, SQLLEN size) const {
  constexpr size_t kUnset = SIZE_MAX;
  size_t sameTypeFirst = kUnset;
  size_t subTypeElsewhere = kUnset;
  for (size_t i = 0; i < FTypeInfos.size(); ++i) {
    const TODBCTypeInfo& info = FTypeInfos[i];
    const auto& subTypes = info.InternalSubTypes;
    const bool hasSubType = std::find(subTypes.begin(), subTypes.end(), internalSubType) != subTypes.end();
    if (info.ConciseType == conciseType) {
      // Size decides only between a column and a row that both have no sub type; otherwise money's
      // size of 19 would claim a plain decimal of precision 19. The null test must come before
      // AsInt64.
      if (subTypes.empty() && internalSubType == 0 && !info.ColumnSize.IsNullOrEmpty() &&
          info.ColumnSize.AsInt64() == size)
        return i;
      if (hasSubType) return i;
      if (sameTypeFirst == kUnset) sameTypeFirst = i;
    } else if (subTypeElsewhere == kUnset && hasSubType) {
      // Remembered rather than returned, because a later row may match the type as well: an int
      // with sub type 4096 meets "tinyint identity" first and must go on to "int identity".
      subTypeElsewhere = i;
    }
  }
  // The sub type outweighs the type: type -9 with sub type 22 is named time, not nvarchar.
  if (subTypeElsewhere != kUnset) return subTypeElsewhere;
  return sameTypeFirst != kUnset ? sameTypeFirst : 0;
}

SQLLEN TODBCMetaData::GetODBCColumnSize(SQLSMALLINT odbcType, SQLLEN length, SQLSMALLINT scale,
                                        bool isUnsigned) const {
  switch (odbcType) {
    case SQL_LONGVARCHAR: case SQL_WLONGVARCHAR: case SQL_LONGVARBINARY: return 0;
    case SQL_INTEGER: return 10;
    case SQL_SMALLINT: return 5;
    case SQL_FLOAT: case SQL_DOUBLE: return 15;
    case SQL_REAL: return 7;
    case SQL_BIT: return 1;
    case SQL_TINYINT: return 3;
    // The largest signed value has 19 digits, the largest unsigned one 20.
    case SQL_BIGINT: return isUnsigned ? 20 : 19;
    case SQL_TYPE_DATE: return 10;
    case SQL_TYPE_TIME: return WithFraction(8, scale);
    // "yyyy-mm-dd hh:mm:ss" is 19 characters; scale 3 makes it 19 + 1 + 3 = 23.
    case SQL_TYPE_TIMESTAMP: return WithFraction(19, scale);
    case SQL_GUID: return 36;
    default:
      // Text, binary and numbers of their declared length; unknown types too.
      return IsIntervalType(odbcType) ? IntervalWidth(odbcType, scale) : length;
  }
}

SQLLEN TODBCMetaData::GetODBCDisplaySize(SQLSMALLINT odbcType, SQLLEN length, SQLSMALLINT scale,
                                         bool isUnsigned) const {
  switch (odbcType) {
    case SQL_LONGVARCHAR: case SQL_WLONGVARCHAR: case kSSXml: return kMaxInt32;
    // The column size comes from the dialect's override: for SQL Server a varbinary of length 50
    // gives 100, and one of length 0 gives 4000, from the default size of 2000.
    case SQL_BINARY: case SQL_VARBINARY: case SQL_LONGVARBINARY:
      // Two hexadecimal digits a byte of the column size the driver gives,
      // held to the long character types' size.
      return std::min<SQLLEN>(2 * GetODBCColumnSize(odbcType, length, scale, isUnsigned), kMaxInt32);
    case SQL_NUMERIC: case SQL_DECIMAL: return length + 2;  // sign and point
    case SQL_INTEGER: return isUnsigned ? 10 : 11;
    case SQL_SMALLINT: return isUnsigned ? 5 : 6;
    // The text of a float or a real reads back as the same value: up to 17
    // or 9 significant digits, sign, point and exponent ("-1.10352213E-10").
    case SQL_FLOAT: case SQL_DOUBLE: return 24;
    case SQL_REAL: return 15;
    case SQL_TINYINT: return isUnsigned ? 3 : 4;
    // Room for a sign and 19 digits, or for 20 unsigned digits, so both cases share one width.
    case SQL_BIGINT: return 20;
    // The qualified call skips a dialect's override, so a time stamp of scale 3 is 23 wide here
    // whatever length is passed.
    default: return TODBCMetaData::GetODBCColumnSize(odbcType, length, scale, isUnsigned);
  }
}

SQLLEN TODBCMetaData::GetODBCMaxColumnSize(SQLSMALLINT odbcType) const {
  // Length 0 asks for the type's own size, and the unsigned flag makes a base BIGINT 20 instead of
  // 19. The call is virtual: FLOAT gives 15 here but 53 for SQL Server.
  return GetODBCColumnSize(odbcType, 0, 0, true);
}

Variant TODBCMetaData::GetODBCOctetLength(SQLSMALLINT conciseType, SQLLEN length) const {
  switch (conciseType) {
    case SQL_CHAR: case SQL_VARCHAR: case SQL_BINARY: case SQL_VARBINARY: return SizeValue(length);
    // The length counts characters of two bytes each, so 50 gives 100.
    case SQL_WCHAR: case SQL_WVARCHAR: return SizeValue(2 * length);
    // Counted as text with room for sign and point: precision 18 gives 20.
    case SQL_NUMERIC: case SQL_DECIMAL: return SizeValue(length + 2);
    case SQL_INTEGER: case SQL_REAL: return SizeValue(4);
    case SQL_SMALLINT: return SizeValue(2);
    case SQL_FLOAT: case SQL_DOUBLE: return SizeValue(8);
    case SQL_TINYINT: case SQL_BIT: return SizeValue(1);
    case SQL_BIGINT: return SizeValue(20);
    // The ODBC date and time structures hold three 16-bit fields each; the time stamp structure
    // below has six and a 32-bit fraction, 16 bytes in all.
    case SQL_TYPE_DATE: case SQL_TYPE_TIME: return SizeValue(6);
    case SQL_TYPE_TIMESTAMP: case SQL_GUID: return SizeValue(16);
    default: return IsIntervalType(conciseType) ? SizeValue(34) : Variant();
  }
}

Variant TODBCMetaData::GetODBCDecimalDigits(SQLSMALLINT conciseType, SQLSMALLINT scale) const {
  switch (conciseType) {
    case SQL_NUMERIC: case SQL_DECIMAL: return Variant(int32_t(scale));
    // These types answer a real 0, which differs from the empty Variant that text, binary, bit and
    // date types get.
    case SQL_INTEGER: case SQL_SMALLINT: case SQL_FLOAT: case SQL_DOUBLE: case SQL_REAL: case SQL_TINYINT:
    case SQL_BIGINT:
      return Variant(int32_t(0));
    default: return HasSecondsFraction(conciseType) ? Variant(int32_t(scale)) : Variant();
  }
}

Variant TODBCMetaData::GetODBCPrecRadix(SQLSMALLINT conciseType) const {
  switch (conciseType) {
    case SQL_NUMERIC: case SQL_DECIMAL: case SQL_INTEGER: case SQL_SMALLINT: case SQL_FLOAT: case SQL_DOUBLE:
    case SQL_REAL: case SQL_TINYINT: case SQL_BIGINT:
      return Variant(int32_t(10));
    case SQL_BIT: return Variant(int32_t(2));
    default: return Variant();
  }
}

void TODBCMetaData::InitTypeInfos() {
  // A dialect's constructor runs this a second time on a table the base constructor has already
  // filled; without the clear there would be two UNKNOWN rows.
  FTypeInfos.clear();
  TODBCTypeInfo unknown;
  unknown.TypeName = u"UNKNOWN";
  unknown.Nullable = SQL_NULLABLE;
  unknown.CaseSensitive = SQL_FALSE;
  unknown.Searchable = SQL_PRED_NONE;
  unknown.FixedPrecScale = Variant(int32_t(0));
  AddDerivedTypeInfo(std::move(unknown));
}

void TODBCMetaData::AddTypeInfo(TODBCTypeInfo info) { FTypeInfos.push_back(std::move(info)); }

void TODBCMetaData::AddDerivedTypeInfo(TODBCTypeInfo info) {
  const SQLSMALLINT type = info.ConciseType;
  // Resolved through the virtual size rules, so the UNKNOWN row (type 0) gets size 0 in the base
  // class and 2147483647 once the SQL Server class rebuilds the table.
  info.ColumnSize = SizeValue(GetODBCMaxColumnSize(type));
  info.NumPrecRadix = GetODBCPrecRadix(type);
  if (type >= SQL_TYPE_DATE && type <= SQL_TYPE_TIMESTAMP) {
    info.SqlType = SQL_DATETIME;
    // 91, 92 and 93 give the sub codes 1, 2 and 3.
    info.SqlDatetimeSub = Variant(int32_t(type - 90));
  } else if (IsIntervalType(type)) {
    info.SqlType = SQL_INTERVAL;
    // Codes 101 to 113 give the sub codes 1 to 13.
    info.SqlDatetimeSub = Variant(int32_t(type - 100));
  } else {
    info.SqlType = type;
    info.SqlDatetimeSub = Variant();
  }
  // Has to be copied before the move below takes the name away.
  info.LocalTypeName = Variant(info.TypeName);
  AddTypeInfo(std::move(info));
}

// SQL Server ---------------------------------------------------------------

namespace {

// INT32_MIN serves as the mark because 0 is a real value in these columns. It does not fit the
// SQLSMALLINT columns, which therefore cannot be NULL.
constexpr int32_t N = INT32_MIN;  // NULL in the table below

// One row of SQL Server's type-info table; TYPE_NAME doubles as
// LOCAL_TYPE_NAME and INTERVAL_PRECISION is always NULL.
struct TMSSQLTypeRow {
  const char16_t* Name;
  SQLSMALLINT Type;
  int32_t ColumnSize;
  const char16_t* Prefix;
  const char16_t* Suffix;
  const char16_t* CreateParams;
  SQLSMALLINT Nullable;
  SQLSMALLINT CaseSensitive;
  SQLSMALLINT Searchable;
  int32_t Unsigned;
  int32_t FixedPrecScale;
  int32_t AutoUnique;
  int32_t MinScale;
  int32_t MaxScale;
  // Equals Type except in the date and time rows, where it is 9 and DatetimeSub tells them apart.
  SQLSMALLINT SqlType;
  int32_t DatetimeSub;
  int32_t Radix;
  // An initializer_list only refers to its elements. They live as long as the static table does,
  // so rows should be written there and not assembled at run time.
  std::initializer_list<uint16_t> SubTypes;
};

// In the order SQLGetTypeInfoW lists them: by DATA_TYPE, then the closest
// match of the ODBC type first. datetimeoffset comes last of the time stamps:
// its offset has no place in an ODBC time stamp, and applications take the
// first row of a type for its precision (pyodbc's datetime parameters).
const TMSSQLTypeRow kMSSQLTypes[] = {
    {u"xml", -152, 0, u"N'", u"'", nullptr, 1, 1, 0, N, 0, N, N, N, -152, N, N, {}},
    {u"sql_variant", -150, 8000, nullptr, nullptr, nullptr, 1, 0, 2, N, 0, N, 0, 0, -150, N, 10, {}},
    {u"uniqueidentifier", -11, 36, u"'", u"'", nullptr, 1, 0, 2, N, 0, N, N, N, -11, N, N, {}},
    {u"ntext", -10, 1073741823, u"N'", u"'", nullptr, 1, 0, 1, N, 0, N, N, N, -10, N, N, {}},
    {u"nvarchar", -9, 4000, u"N'", u"'", u"max length", 1, 0, 3, N, 0, N, N, N, -9, N, N, {}},
    {u"sysname", -9, 128, u"N'", u"'", nullptr, 0, 0, 3, N, 0, N, N, N, -9, N, N, {}},
    {u"nchar", -8, 4000, u"N'", u"'", u"length", 1, 0, 3, N, 0, N, N, N, -8, N, N, {}},
    {u"bit", -7, 1, nullptr, nullptr, nullptr, 1, 0, 2, N, 0, N, 0, 0, -7, N, N, {}},
    {u"tinyint", -6, 3, nullptr, nullptr, nullptr, 1, 0, 2, 1, 0, 0, 0, 0, -6, N, 10, {}},
    {u"tinyint identity", -6, 3, nullptr, nullptr, nullptr, 0, 0, 2, 1, 0, 1, 0, 0, -6, N, 10, {4096}},
    {u"bigint", -5, 19, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, 0, 0, -5, N, 10, {}},
    {u"bigint identity", -5, 19, nullptr, nullptr, nullptr, 0, 0, 2, 0, 0, 1, 0, 0, -5, N, 10, {4096}},
    {u"image", -4, 2147483647, u"0x", nullptr, nullptr, 1, 0, 0, N, 0, N, N, N, -4, N, N, {}},
    {u"varbinary", -3, 8000, u"0x", nullptr, u"max length", 1, 0, 2, N, 0, N, N, N, -3, N, N, {}},
    {u"binary", -2, 8000, u"0x", nullptr, u"length", 1, 0, 2, N, 0, N, N, N, -2, N, N, {}},
    {u"timestamp", -2, 8, u"0x", nullptr, nullptr, 0, 0, 2, N, 0, N, N, N, -2, N, N, {}},
    {u"text", -1, 2147483647, u"'", u"'", nullptr, 1, 0, 1, N, 0, N, N, N, -1, N, N, {}},
    {u"char", 1, 8000, u"'", u"'", u"length", 1, 0, 3, N, 0, N, N, N, 1, N, N, {}},
    {u"numeric", 2, 38, nullptr, nullptr, u"precision,scale", 1, 0, 2, 0, 0, 0, 0, 38, 2, N, 10, {}},
    {u"numeric() identity", 2, 38, nullptr, nullptr, u"precision", 0, 0, 2, 0, 0, 1, 0, 0, 2, N, 10, {4096}},
    {u"decimal", 3, 38, nullptr, nullptr, u"precision,scale", 1, 0, 2, 0, 0, 0, 0, 38, 3, N, 10, {}},
    {u"money", 3, 19, u"$", nullptr, nullptr, 1, 0, 2, 0, 1, 0, 4, 4, 3, N, 10, {8192}},
    {u"smallmoney", 3, 10, u"$", nullptr, nullptr, 1, 0, 2, 0, 1, 0, 4, 4, 3, N, 10, {16384}},
    {u"decimal() identity", 3, 38, nullptr, nullptr, u"precision", 0, 0, 2, 0, 0, 1, 0, 0, 3, N, 10, {4096}},
    {u"int", 4, 10, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, 0, 0, 4, N, 10, {}},
    {u"int identity", 4, 10, nullptr, nullptr, nullptr, 0, 0, 2, 0, 0, 1, 0, 0, 4, N, 10, {4096}},
    {u"smallint", 5, 5, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, 0, 0, 5, N, 10, {}},
    {u"smallint identity", 5, 5, nullptr, nullptr, nullptr, 0, 0, 2, 0, 0, 1, 0, 0, 5, N, 10, {4096}},
    {u"float", 6, 53, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, N, N, 6, N, 2, {}},
    {u"real", 7, 24, nullptr, nullptr, nullptr, 1, 0, 2, 0, 0, 0, N, N, 7, N, 2, {}},
    {u"varchar", 12, 8000, u"'", u"'", u"max length", 1, 0, 3, N, 0, N, N, N, 12, N, N, {}},
    {u"date", 91, 10, u"'", u"'", nullptr, 1, 0, 3, N, 0, N, N, 0, 9, 1, N, {}},
    {u"time", 92, 16, u"'", u"'", u"scale", 1, 0, 3, N, 0, N, 0, 7, 9, 2, N, {22}},
    {u"datetime2", 93, 27, u"'", u"'", u"scale", 1, 0, 3, N, 0, N, 0, 7, 9, 3, N, {}},
    {u"datetime", 93, 23, u"'", u"'", nullptr, 1, 0, 3, N, 0, N, 3, 3, 9, 3, N, {}},
    {u"smalldatetime", 93, 16, u"'", u"'", nullptr, 1, 0, 3, N, 0, N, 0, 0, 9, 3, N, {}},
    {u"datetimeoffset", 93, 34, u"'", u"'", u"scale", 1, 0, 3, N, 0, N, 0, 7, 9, 3, N, {25}},
};

Variant TextOrNull(const char16_t* text) { return text ? Variant(text) : Variant(); }
Variant NumberOrNull(int32_t value) { return value == N ? Variant() : Variant(value); }

TODBCTypeInfo MakeTypeInfo(const TMSSQLTypeRow& row) {
  TODBCTypeInfo info;
  info.TypeName = row.Name;
  info.ConciseType = row.Type;
  // Not passed through NumberOrNull: xml's 0 is stored as a number, and an N in this column would
  // come out as a huge negative size.
  info.ColumnSize = Variant(row.ColumnSize);
  info.LiteralPrefix = TextOrNull(row.Prefix);
  info.LiteralSuffix = TextOrNull(row.Suffix);
  info.CreateParams = TextOrNull(row.CreateParams);
  info.Nullable = row.Nullable;
  info.CaseSensitive = row.CaseSensitive;
  info.Searchable = row.Searchable;
  info.UnsignedAttribute = NumberOrNull(row.Unsigned);
  info.FixedPrecScale = NumberOrNull(row.FixedPrecScale);
  info.AutoUniqueValue = NumberOrNull(row.AutoUnique);
  info.LocalTypeName = Variant(row.Name);
  info.MinimumScale = NumberOrNull(row.MinScale);
  info.MaximumScale = NumberOrNull(row.MaxScale);
  info.SqlType = row.SqlType;
  info.SqlDatetimeSub = NumberOrNull(row.DatetimeSub);
  info.NumPrecRadix = NumberOrNull(row.Radix);
  // Copies the values into the row's own vector, so the finished row does not depend on the
  // table's lists.
  info.InternalSubTypes.assign(row.SubTypes.begin(), row.SubTypes.end());
  return info;
}

}  // namespace

TODBCMSSQLMetaData::TODBCMSSQLMetaData(int32_t odbcVersion) : TODBCMetaData(odbcVersion) {
  // Runs after the base constructor, when virtual calls already reach this class's overrides, and
  // replaces the table built there.
  TODBCMSSQLMetaData::InitTypeInfos();
}

void TODBCMSSQLMetaData::InitTypeInfos() {
  // Has to come first: it empties the table and puts UNKNOWN at index 0, the index that
  // GetTypeInfoIndex returns when nothing fits.
  TODBCMetaData::InitTypeInfos();
  // The rows go in as written, not through AddDerivedTypeInfo, so varchar keeps 8000 although
  // GetODBCMaxColumnSize would give 2000. Their order also decides lookups: a decimal of precision
  // 18 fits no row by size and takes the first row of its type, decimal.
  for (const TMSSQLTypeRow& row : kMSSQLTypes) AddTypeInfo(MakeTypeInfo(row));
}

SQLLEN TODBCMSSQLMetaData::GetODBCColumnSize(SQLSMALLINT odbcType, SQLLEN length, SQLSMALLINT scale,
                                             bool isUnsigned) const {
  switch (odbcType) {
    case SQL_GUID: return 36;
    case SQL_FLOAT: return 53;  // bits of the mantissa
    case SQL_REAL: return 24;
    case kSSVariant: return kVariantSize;
    // A time and the time stamps of a scale (datetime2, and datetimeoffset,
    // whose text of 7 digits is 34 long) count the digits of their scale.
    case SQL_TYPE_TIME: return WithFraction(8, scale);
    case SQL_TYPE_TIMESTAMP:
      // The base 26 is the 19 characters of a time stamp and 7 for an offset such as " +02:00";
      // scale 7 gives 26 + 1 + 7 = 34. The larger limit must be tested first, since such a length
      // also passes the next test.
      if (length >= kTimeStampOffsetSize) return WithFraction(26, scale);
      if (length >= kTimeStampSize) return WithFraction(19, scale);
      // The shorter time stamps keep their length, 23 or 16, through the test below the switch.
      // With length 0 they reach the base rule, where scale 3 gives 23.
      break;
    default: break;
  }
  // Any other nonzero length is returned as it is, for integer types too, so a caller who wants
  // the type's own size must pass 0.
  if (length != 0) return length;
  switch (odbcType) {
    // Counted in characters; at two bytes each this is the 2147483646 that GetODBCOctetLength
    // answers for length 0.
    case SQL_WLONGVARCHAR: return 1073741823;
    // Type 0 is that of the UNKNOWN row, which takes its size from here.
    case SQL_LONGVARBINARY: case SQL_LONGVARCHAR: case 0: return kMaxInt32;
    case SQL_CHAR: case SQL_VARCHAR: case SQL_WCHAR: case SQL_WVARCHAR: case SQL_BINARY: case SQL_VARBINARY:
      return 2000;
    case SQL_BIGINT: return isUnsigned ? 20 : 19;
    // 18 is SQL Server's default precision for a decimal declared without one.
    case SQL_NUMERIC: case SQL_DECIMAL: return 18;
    default: return TODBCMetaData::GetODBCColumnSize(odbcType, 0, scale, isUnsigned);
  }
}

Variant TODBCMSSQLMetaData::GetODBCOctetLength(SQLSMALLINT conciseType, SQLLEN length) const {
  switch (conciseType) {
    // Length 0 stands for no declared limit. The largest even byte count is used, because each
    // character takes two bytes.
    case SQL_WLONGVARCHAR: return SizeValue(length != 0 ? 2 * length : kMaxInt32 - 1);
    case SQL_LONGVARBINARY: case SQL_LONGVARCHAR: return SizeValue(length != 0 ? length : kMaxInt32);
    case kSSXml: return SizeValue(kMaxInt32 - 1);  // UTF-16 text of any length, as ntext
    case kSSVariant: return SizeValue(kVariantSize);
    default: return TODBCMetaData::GetODBCOctetLength(conciseType, length);
  }
}

Variant TODBCMSSQLMetaData::GetODBCPrecRadix(SQLSMALLINT conciseType) const {
  switch (conciseType) {
    case kSSVariant: return Variant(int32_t(10));
    case SQL_BIT: return Variant(int32_t(0));
    // Goes with GetODBCColumnSize, which gives FLOAT and REAL in bits (53 and 24); change the two
    // together, or a reader would take 53 for decimal digits.
    case SQL_FLOAT: case SQL_REAL: case SQL_DOUBLE: return Variant(int32_t(2));
    default: return TODBCMetaData::GetODBCPrecRadix(conciseType);
  }
}

}  // namespace tarnell
