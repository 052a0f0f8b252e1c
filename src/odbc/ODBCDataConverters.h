// TSQLODBCDataConverters: the converters between the ODBC C structures
// (SQL_DATE_STRUCT, SQL_TIME_STRUCT, SQLGUID, the SQL_C_BIT byte,
// SQL_NUMERIC_STRUCT and SQL_INTERVAL_STRUCT) and the internal types, on top
// of the shared steps of TDataConverters. They follow the conversion rules of
// DataTypes.h: every failure is a status; without IgnoreConvertErrors a
// failing converter leaves the destination unwritten, with it the converter
// writes the substitute its family names and still answers the status.
//
// The statement code calls them with IgnoreConvertErrors set, so a status is
// the only sign of a failure: a structure that holds no date or time answers
// csInvalidDateTimeValue even where a substitute is written.
#pragma once

#include <cstdint>

#include "convert/DataConverters.h"
#include "odbc/ODBCConverterLists.h"
#include "odbc/ODBCHeaders.h"

namespace tarnell {

static_assert(sizeof(SQL_DATE_STRUCT) == 6 && sizeof(SQL_TIME_STRUCT) == 6, "ODBC date and time layouts");
static_assert(sizeof(SQLGUID) == 16, "SQLGUID layout");
static_assert(sizeof(SQL_NUMERIC_STRUCT) == 19, "SQL_NUMERIC_STRUCT layout");

class TSQLODBCDataConverters : public TDataConverters {
 public:
  TSQLODBCDataConverters() = delete;

  // Reads GUID text: trimmed, given the braces it lacks when longer than one
  // character, then the registry form "{8-4-4-4-12}" in either case. Text that
  // is no GUID answers csInvalidGUIDValue: `dest` keeps its bytes, or with
  // ignoreConvertErrors receives the all-zero GUID.
  static TConvertStatus TextToODBCGuid(WideStringView text, SQLGUID& dest, bool ignoreConvertErrors);
  // A GUID read as text takes ODBC's form, the 36 characters without braces
  // (the size SQL_GUID's column reports); a dtGuid cell keeps the registry form.
  static WideString ODBCGuidText(const SQLGUID& guid);
#define KD_DECLARE_GUID_CELL_TO_TEXT(D) static TConvertStatus GuidToODBC##D(TConvertInfo& info);
  KD_ODBC_GUID_TEXT_TYPES(KD_DECLARE_GUID_CELL_TO_TEXT)
#undef KD_DECLARE_GUID_CELL_TO_TEXT

  // Numeric structures. The value of one is its magnitude / 10^scale, the
  // scale a signed byte (a negative scale multiplies); sign 1 is positive,
  // any other value negative.
  //
  // The value as a signed 64-bit integer, decimals cut: csFractionTruncated
  // when a cut digit was not 0; a value past the 64-bit range is 0 and
  // csValueOutOfRange.
  static TConvertStatus NumericToInt64Value(const SQL_NUMERIC_STRUCT& source, int64_t& value);
  // An integer as precision 38, sign, magnitude, then scaled up to `scale`
  // decimals (a magnitude past 128 bits is csValueOutOfRange, and the
  // structure keeps the last scale that fitted).
  static TConvertStatus IntegerToNumericStruct(__int128 value, int32_t scale, SQL_NUMERIC_STRUCT& dest);
  // Decimal text ("," or "." as the point, blanks before and after, an
  // optional sign) with at most `scale` decimals and `precision` digits
  // (leading zeros not counted; 0 or less: no limit but the magnitude's):
  // more decimals are cut (csFractionTruncated when a cut one is not 0), more digits are
  // csValueOutOfRange, anything else csInvalidNumericValue. Fewer decimals
  // are padded with zeros to `scale`, the empty text is zero.
  static TConvertStatus TextToNumericStruct(WideStringView text, int32_t scale, int64_t precision,
                                            SQL_NUMERIC_STRUCT& dest);
  // Decimal text with `decimalSeparator`: every decimal of the scale, "-"
  // before a negative value that is not zero.
  static WideString NumericToFormattedText(const SQL_NUMERIC_STRUCT& source, char16_t decimalSeparator);

  // Intervals. The interval code (SQL_IS_YEAR 1 .. SQL_IS_MINUTE_TO_SECOND
  // 13) is an argument, never read from the structure; the fraction counts
  // millionths of a second (ODBCIntervalFields.h).
  //
  // A single-field interval's value (Year, Month, Day, Hour, Minute, Second)
  // as a signed integer: csFractionTruncated for a fraction that is not 0,
  // and 0 with csInvalidDataMapping for any other code.
  static TConvertStatus IntervalToInt64Value(const SQL_INTERVAL_STRUCT& interval, int32_t code, int64_t& value);
  // The same as a real, the fraction included.
  static TConvertStatus IntervalToDoubleValue(const SQL_INTERVAL_STRUCT& interval, int32_t code, double& value);
  // A whole number as a single-field interval of `code`. A magnitude past
  // 32 bits is csValueOutOfRange, a code of no single field
  // csInvalidDataMapping; on either `dest` keeps its bytes unless `flag`,
  // with which the field gets 4294967295 or the first field the magnitude.
  static TConvertStatus Int64ToSingleFieldInterval(SQL_INTERVAL_STRUCT& dest, int32_t code, bool flag,
                                                   __int128 value);
  // "{INTERVAL [-]'value' QUALIFIER}": csFractionTruncated when longer than
  // `maxLength` but the text up to the "." fits, csValueOverflow when
  // longer otherwise.
  static WideString FormatIntervalText(const SQL_INTERVAL_STRUCT& interval, int32_t code, int64_t maxLength,
                                       TConvertStatus& status);
  // Interval text of the `expectedCode` kind, case-insensitive, with or
  // without braces, the word INTERVAL, a sign, quotes and a qualifier.
  // Anything else is csInvalidIntervalValue (the structure then holds what
  // was read); fraction digits past the sixth are cut (csFractionTruncated).
  static TConvertStatus ParseIntervalText(WideStringView text, int32_t expectedCode, SQL_INTERVAL_STRUCT& interval);
  // The hour, minute, second and fraction of the code as milliseconds since
  // midnight (the day is not read). A code without them is
  // csInvalidDataMapping, fields that are no time of day
  // csInvalidDateTimeValue; either gives 0.
  static TConvertStatus IntervalToTimeOfDay(const SQL_INTERVAL_STRUCT& interval, int32_t code, int32_t& msecs);
  // A time of day (on day zero, else csDataTruncated) as an interval of
  // `code`: parts the code has no field for must be 0 (csValueOutOfRange),
  // codes without hour, minute or second are csInvalidDataMapping. A failure
  // leaves `dest` as it was unless `flag`.
  static TConvertStatus TimeStampToInterval(int32_t day, int32_t msecs, SQL_INTERVAL_STRUCT& dest, bool flag,
                                            int32_t code);

  KD_ODBC_DATETIME_CONVERTERS(KD_DECLARE_ODBC_CONVERTER)
  KD_ODBC_BIT_CONVERTERS(KD_DECLARE_ODBC_CONVERTER)
  KD_ODBC_NUMERIC_CONVERTERS(KD_DECLARE_ODBC_CONVERTER)
  KD_ODBC_INTERVAL_CONVERTERS(KD_DECLARE_ODBC_CONVERTER)
};

}  // namespace tarnell

// A family's converters defined through its shared routines (inside namespace
// tarnell): From<Family>(destination type, info) for structure to partner,
// To<Family>(source type, info) for partner to structure.
#define KD_ODBC_DEFINE_FROM(S, D) \
  TConvertStatus TSQLODBCDataConverters::S##To##D(TConvertInfo& info) { return From##S(dt##D, info); }
#define KD_ODBC_DEFINE_TO(S, D) \
  TConvertStatus TSQLODBCDataConverters::S##To##D(TConvertInfo& info) { return To##D(dt##S, info); }
