// Column value decoding of the command context: the raw bytes of a cell to
// money, decimals, dates and times, text by collation, large values,
// sql_variant values and output parameters.
//
// Sizes and ranges are checked before anything is read: a cell that does not
// fit its type raises ETDSError naming the type, never reads past its bytes.
// Money and decimals stay in integer arithmetic all the way to their
// internal forms.
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "core/Blob.h"
#include "core/Encoding.h"
#include "core/KdFunctions.h"
#include "core/MemData.h"
#include "sqlserver/TdsCommandContext.h"

namespace tarnell {

namespace {

using UInt128 = unsigned __int128;

// 1899-12-30 minus 1900-01-01 in days, and the day number of 0001-01-01.
constexpr int32_t DayOffset1900 = 2;
constexpr int32_t DayOffset0001 = 693593;
constexpr uint32_t MinutesPerDay = 1440;
constexpr uint32_t TicksPerDay = 25920000;  // 1/300 s
constexpr uint32_t MaxMSecOfDay = 86399999;
// At scale 7 one unit is 100 ns, the finest a time cell can carry.
constexpr int MaxTimeScale = 7;
// 14 hours, the largest offset accepted in either direction.
constexpr int MaxOffsetMinutes = 840;
constexpr size_t MaxVariantLength = 8016;

constexpr uint64_t Pow10Loop(int n) {
  uint64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// Every time cell takes a few: looked up, not multiplied out.
constexpr std::array<uint64_t, 20> Pow10Table = [] {
  // 20 entries, because 10^19 is the largest power of ten that fits in 64 bits.
  std::array<uint64_t, 20> table{};
  for (int n = 0; n < 20; ++n) table[size_t(n)] = Pow10Loop(n);
  return table;
}();

constexpr uint64_t Pow10(int n) { return n >= 0 && n < 20 ? Pow10Table[size_t(n)] : Pow10Loop(n); }

constexpr UInt128 Pow10Wide(int n) {
  UInt128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

[[noreturn]] void RaiseData(const std::string& message) { throw ETDSError(std::string_view(message)); }

// Reads n bytes as a little-endian number: 10 27 gives 0x2710, which is 10000. Nothing is checked
// here, so the length has to be validated before the call.
uint64_t LoadUnsigned(const uint8_t* p, size_t n) {
  // The sizes of dates and times of day, composed without a loop.
  switch (n) {
    case 3: return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16;
    case 4: return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
    case 5:
      return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24 | uint64_t{p[4]} << 32;
    default: {
      uint64_t v = 0;
      for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
      return v;
    }
  }
}

uint16_t LoadWord(const uint8_t* p) { return static_cast<uint16_t>(LoadUnsigned(p, 2)); }
// The cast keeps the bit pattern, so FF FF FF FF reads as -1.
int32_t LoadInt32(const uint8_t* p) { return static_cast<int32_t>(LoadUnsigned(p, 4)); }

// ---- dates and times ----

// "Wrong <type> <what> <value>": out of line, so that the checks of every
// date cell stay in line.
[[noreturn, gnu::cold, gnu::noinline]] void RaiseWrong(const char* type, const char* what, long long value) {
  RaiseData("Wrong " + std::string(type) + " " + what + " " + std::to_string(value));
}

inline void CheckScale(int scale, const char* type) {
  if (scale < 0 || scale > MaxTimeScale) RaiseWrong(type, "scale", scale);
}

// Both bounds are inclusive. This has to run before any load, as the load functions trust the
// length they are given.
inline void CheckLength(size_t len, size_t min, size_t max, const char* type) {
  if (len < min || len > max) RaiseWrong(type, "size", static_cast<long long>(len));
}

// A time of day of `v` units of 10^-scale seconds that is not within one day
// (a server may round 23:59:59.9999999 up to 24:00:00), in words.
[[noreturn, gnu::cold, gnu::noinline]] void RaiseTimeOutsideDay(uint64_t v, int scale) {
  const uint64_t seconds = v / Pow10(scale), fraction = v % Pow10(scale);
  char text[64];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  std::string time = text;
  // The fraction is padded with zeros to `scale` digits: 5 units at scale 3 print as ".005", not
  // ".5".
  if (fraction != 0) {
    std::snprintf(text, sizeof text, ".%0*llu", scale, static_cast<unsigned long long>(fraction));
    time += text;
  }
  RaiseData("a time of " + time + ", outside 00:00:00 to 23:59:59.9999999");
}

// Units of 10^-scale seconds since midnight, read from `len` bytes and
// checked to lie within one day.
inline uint64_t LoadTimeOfDay(const uint8_t* p, size_t len, int scale) {
  const uint64_t v = LoadUnsigned(p, len);
  // The field width alone does not bound the value: five bytes reach 2^40 - 1, about 1.0995 *
  // 10^12, while a day at scale 7 has 864,000,000,000 units. The decoders rely on this check to
  // keep the hour below 24 and their narrowing casts exact.
  if (v >= 86400 * Pow10(scale)) RaiseTimeOutsideDay(v, scale);
  return v;
}

// Rounded to milliseconds half up; a time that rounds up to midnight stays
// at 23:59:59.999.
uint32_t TimeOfDayToMSec(uint64_t v, int scale) {
  // Everything is brought to 100 ns units first. At scale 7 a value of 14999 gives 1 ms and 15000
  // gives 2 ms. The last unit of the day, 863,999,999,999, would round to 86,400,000 ms, which
  // added to a date would give the next day, hence the cap.
  const uint64_t hundredNs = v * Pow10(MaxTimeScale - scale);
  const uint64_t ms = (hundredNs + 5000) / 10000;
  return ms > MaxMSecOfDay ? MaxMSecOfDay : static_cast<uint32_t>(ms);
}

// Days since 0001-01-01 as days since 1899-12-30.
int32_t LoadDate(const uint8_t* p) { return static_cast<int32_t>(LoadUnsigned(p, 3)) - DayOffset0001; }

// The fraction counts away from zero on negative days, because in a TDateTime the time of day is
// the absolute value of the fraction. Day -1 at 06:00 is therefore -1.25, not -0.75.
TDateTime JoinDateAndTime(int32_t days, uint32_t msec) {
  const double fraction = static_cast<double>(msec) / kMSecsPerDay;
  return days < 0 ? days - fraction : days + fraction;
}

// The calendar date of a day number (days since 1899-12-30), years 1 to
// 9999 of the Gregorian calendar, in integers: every date cell comes here.
[[noreturn, gnu::cold, gnu::noinline]] void RaiseDayOutsideCalendar(int32_t days) {
  RaiseData("a date of day " + std::to_string(static_cast<int64_t>(days) + DayOffset0001) +
            " counted from 0001-01-01, outside the calendar (0001-01-01 to 9999-12-31)");
}

inline void DecodeDays(int32_t days, int16_t& year, uint16_t& month, uint16_t& day) {
  constexpr int32_t LastDay = 2958465;  // 9999-12-31
  // The range check must come before the unsigned arithmetic below, where a negative day would
  // wrap to a huge number.
  if (days < -DayOffset0001 || days > LastDay) RaiseDayOutsideCalendar(days);
  // Days since 0000-03-01, in 400-year eras of 146,097 days; the year starts
  // in March, so a leap day is its last.
  const uint32_t z = static_cast<uint32_t>(days + DayOffset0001 + 306);
  // Day 0, 1899-12-30, has z = 693899. That is era 4 and day 109511 of the era.
  const uint32_t era = z / 146097;
  const uint32_t dayOfEra = z - era * 146097;
  // The quotients take out the leap days before the division by 365: add one for each four years,
  // give one back for each century, and hold the last day of the era in year 399. For day 109511
  // this is (109511 - 75 + 2 - 0) / 365 = 299, and the day of the year is 109511 - 109207 = 304.
  const uint32_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Counted from March, five months in a row have 153 days, which gives the month without a table.
  // Day 304 gives 1522 / 153 = 9, day 304 - 275 + 1 = 30 and month 12.
  const uint32_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  day = static_cast<uint16_t>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  month = static_cast<uint16_t>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year. Day 2 comes out as month 1 of March-year 1899, that is 1900-01-01.
  year = static_cast<int16_t>(era * 400 + yearOfEra + (month <= 2 ? 1 : 0));
}

// Writes only the three date fields, so it can run before or after the time of day is decoded into
// the same stamp.
template <class Stamp>
void SetDate(Stamp& stamp, int32_t days) {
  DecodeDays(days, stamp.Year, stamp.Month, stamp.Day);
}

// The classic DATETIME (8 bytes: days, ticks) and SMALLDATETIME (4 bytes:
// days, minutes) layouts.
struct ClassicDateTime {
  int32_t Days = 0;  // since 1899-12-30
  // Filled for both layouts, so that the timestamp decoder needs no case for the small one.
  uint32_t MSec = 0;
  // Set only when Small is true. GetDateTimeFromRow divides it directly instead of going through
  // milliseconds.
  uint32_t Minutes = 0;
  bool Small = false;
};

ClassicDateTime LoadClassicDateTime(const uint8_t* p, size_t len) {
  ClassicDateTime v;
  // The length picks the layout, not the type code, since the nullable type carries either size.
  if (len == 4) {
    v.Small = true;
    // The day count is an unsigned word here, so a small value never lies before 1900-01-01.
    v.Days = LoadWord(p) + DayOffset1900;
    v.Minutes = LoadWord(p + 2);
    if (v.Minutes >= MinutesPerDay) RaiseData("Wrong TDS_DATETIMNTYPE minutes " + std::to_string(v.Minutes));
    v.MSec = v.Minutes * 60000;
  } else if (len == 8) {
    // Here the day count is signed: -53690 is 1753-01-01 and becomes -53688 counted from
    // 1899-12-30.
    v.Days = LoadInt32(p) + DayOffset1900;
    const uint32_t ticks = static_cast<uint32_t>(LoadInt32(p + 4));
    if (ticks >= TicksPerDay) RaiseData("Wrong TDS_DATETIMNTYPE ticks " + std::to_string(ticks));
    // A tick is 10/3 ms, and the formula rounds to the nearest one: 1 tick gives 23 / 6 = 3, 2
    // ticks give 43 / 6 = 7 and 3 ticks give 10. The last tick of a day gives 86,399,997, so no
    // cap is needed.
    v.MSec = static_cast<uint32_t>((uint64_t{ticks} * 20 + 3) / 6);
  } else {
    RaiseData("Packet reading error: Wrong TDS_DATETIMNTYPE size " + std::to_string(len));
  }
  return v;
}

bool IsClassicDateTimeType(uint8_t type) {
  return type == TdsType::DATETIM4TYPE || type == TdsType::DATETIMETYPE || type == TdsType::DATETIMNTYPE;
}

[[noreturn]] void RaiseDateTimeType(uint8_t type) {
  RaiseData("Packet reading error: DateTime type " + std::to_string(type));
}

// Byte counts of the time part of the three scaled types.
struct ScaledLayout {
  size_t TimeBytes;
  bool HasDate;
};

// The time comes first, then three bytes of date, then two bytes of offset, so the time's size is
// what remains of the length. A 10-byte datetimeoffset has 5 + 3 + 2. The default branch takes any
// other type for a datetimeoffset, so the caller must have settled the type already.
inline ScaledLayout CheckScaledValue(uint8_t type, int scale, size_t len) {
  switch (type) {
    case TdsType::TIMENTYPE:
      CheckScale(scale, "TDS_TIMENTYPE");
      CheckLength(len, 3, 5, "TDS_TIMENTYPE");
      return {len, false};
    case TdsType::DATETIME2NTYPE:
      CheckScale(scale, "TDS_DATETIME2NTYPE");
      CheckLength(len, 6, 8, "TDS_DATETIME2NTYPE");
      return {len - 3, true};
    default:
      CheckScale(scale, "TDS_DATETIMEOFFSETNTYPE");
      CheckLength(len, 8, 10, "TDS_DATETIMEOFFSETNTYPE");
      return {len - 5, true};
  }
}

bool IsScaledType(uint8_t type) {
  return type == TdsType::TIMENTYPE || type == TdsType::DATETIME2NTYPE || type == TdsType::DATETIMEOFFSETNTYPE;
}

// ---- text ----

bool IsWideType(uint8_t type) { return Tds7TypeToDetails[type].IsNCharType; }

// An odd last byte is dropped: 5 bytes give 2 characters. The units are copied as they are, which
// relies on a host that is little-endian like the wire.
WideString WideFromBytes(const uint8_t* p, size_t byteCount) {
  WideString text(byteCount / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), p, text.size() * 2);
  return text;
}

// The encoding 8-bit text of `collation` is decoded with.
const Encoding& SourceEncoding(bool autoTranslate, const TTDSCollation& collation) {
  return autoTranslate ? CollationToEncoding(collation) : Encoding::Default();
}

// 8-bit cell text in the ANSI code page (translated when asked and needed).
AnsiString AnsiFromCell(bool autoTranslate, const TTDSCollation& collation, const uint8_t* p, size_t len) {
  if (autoTranslate) {
    const Encoding& source = CollationToEncoding(collation);
    // When both code pages are the same the bytes are already right and are copied without a
    // conversion.
    if (source.CodePage() != Encoding::Default().CodePage()) return source.GetAnsiString(p, len);
  }
  return AnsiString(reinterpret_cast<const char*>(p), len);
}

AnsiString GuidText(const uint8_t* p) {
  // The first three parts are little-endian numbers and the last eight bytes keep their order.
  // Bytes 00 01 02 up to 07 give D1 = 0x03020100, D2 = 0x0504 and D3 = 0x0706.
  TGuid guid;
  guid.D1 = static_cast<uint32_t>(LoadUnsigned(p, 4));
  guid.D2 = LoadWord(p + 4);
  guid.D3 = LoadWord(p + 6);
  std::memcpy(guid.D4, p + 8, 8);
  return Utf16ToUtf8(GuidToText(guid));  // ASCII only
}

}  // namespace

// ---- money and decimals ----

int64_t TTDSCommandContext::GetCurrencyAsBcdFromRow(const uint8_t* buf, size_t len) {
  // The result counts ten-thousandths in both sizes, so 1.00 is 10000.
  if (len == 4) return LoadInt32(buf);
  if (len == 8) {
    // The 8-byte form sends its high half first, each half little-endian: 1.00 is 00 00 00 00 10
    // 27 00 00. Both halves go through uint32_t, as a sign-extended low half would overwrite the
    // high one.
    const uint64_t high = static_cast<uint32_t>(LoadInt32(buf));
    const uint64_t low = static_cast<uint32_t>(LoadInt32(buf + 4));
    return static_cast<int64_t>((high << 32) | low);
  }
  RaiseData("Packet reading error: Wrong Currency size " + std::to_string(len));
}

void TTDSCommandContext::GetCurrencyAsDBNumericFromRow(const uint8_t* buf, size_t len, SqlNumericStruct& numeric) {
  const int64_t amount = GetCurrencyAsBcdFromRow(buf, len);
  numeric = SqlNumericStruct{};
  // The largest 4-byte amount, 214748.3647, has 10 digits, and the largest 8-byte one has 19.
  numeric.precision = len == 4 ? 10 : 19;
  numeric.scale = 4;
  numeric.sign = amount >= 0 ? 1 : 0;
  // Negating in unsigned arithmetic also works for the lowest int64 value, whose magnitude 2^63
  // has no signed form.
  uint64_t magnitude = amount >= 0 ? static_cast<uint64_t>(amount) : 0 - static_cast<uint64_t>(amount);
  // The magnitude is stored lowest byte first. The bytes above the eighth are zero from the reset.
  for (size_t i = 0; i < 8; ++i, magnitude >>= 8) numeric.val[i] = static_cast<uint8_t>(magnitude);
}

void TTDSCommandContext::GetDBNumericFromRow(int precision, int scale, SqlNumericStruct& numeric, size_t len,
                                             const uint8_t* buf) {
  // One byte of sign, then the magnitude, lowest byte first. The upper limit keeps the copy below
  // inside val.
  if (len < 1 || len > 1 + sizeof(numeric.val))
    RaiseData("Packet reading error: Wrong Decimal size " + std::to_string(len));
  // The reset clears the bytes of val that a short value does not fill.
  numeric = SqlNumericStruct{};
  numeric.sign = buf[0];
  std::memcpy(numeric.val, buf + 1, len - 1);
  numeric.precision = static_cast<uint8_t>(precision);
  numeric.scale = static_cast<uint8_t>(scale);
}

double TTDSCommandContext::GetDBNumericAsDoubleFromRow(int precision, int scale, size_t len, const uint8_t* buf) {
  SqlNumericStruct numeric;
  GetDBNumericFromRow(precision, scale, numeric, len, buf);
  return NumericToDouble(numeric);
}

// Answers the decimal in ten-thousandths, the internal form of currency. A value outside int64
// raises EConvertError, which GetVariantData catches in order to keep the exact decimal instead.
int64_t TTDSCommandContext::GetDBNumericAsBcdFromRow(int precision, int scale, size_t len, const uint8_t* buf) {
  SqlNumericStruct numeric;
  GetDBNumericFromRow(precision, scale, numeric, len, buf);
  UInt128 magnitude = 0;
  // Starts at the last byte, because val holds the lowest byte first.
  for (size_t i = sizeof(numeric.val); i-- > 0;) magnitude = (magnitude << 8) | numeric.val[i];
  constexpr int CurrencyScale = 4;
  constexpr int MaxPow10 = 38;  // 10^38 < 2^128
  const auto overflow = [] { throw EConvertError(std::string_view("Numeric overflow")); };
  if (scale <= CurrencyScale) {
    // With scale 2, 123.45 arrives as 12345 and is multiplied by 100 to give 1234500.
    const UInt128 factor = Pow10Wide(CurrencyScale - scale);
    // Checked before the multiplication, as a 128-bit product would wrap without notice.
    if (magnitude > ~UInt128{0} / factor) overflow();
    magnitude *= factor;
  } else if (scale - CurrencyScale > MaxPow10) {
    // The magnitude is below 2^128, about 3.4 * 10^38, and the divisor would be at least 10^39.
    // The quotient stays under 0.35 and rounds to zero, while the divisor itself would not fit in
    // 128 bits.
    magnitude = 0;  // below half a ten-thousandth
  } else {
    // With scale 6, 1.234550 arrives as 1234550. Divided by 100 it leaves 12345 and a rest of 50,
    // and the tie rounds up to 12346. The sign is applied only later, so negative values round the
    // same way.
    const UInt128 divisor = Pow10Wide(scale - CurrencyScale);
    const UInt128 rest = magnitude % divisor;
    magnitude /= divisor;
    if (rest >= divisor - rest) ++magnitude;  // half away from zero
  }
  const bool negative = NumericIsNegative(numeric);
  // The negative range of int64 reaches one further than the positive one, so -2^63 is accepted
  // and +2^63 is not.
  const UInt128 limit = UInt128{static_cast<uint64_t>(std::numeric_limits<int64_t>::max())} + (negative ? 1 : 0);
  if (magnitude > limit) overflow();
  const uint64_t value = static_cast<uint64_t>(magnitude);
  // Negated while still unsigned, so a magnitude of 2^63 gives the lowest int64 value without
  // signed overflow.
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

void TTDSCommandContext::GetDBNumericAsFmtBcdFromRow(int precision, int scale, TBcd& bcd, size_t len,
                                                     const uint8_t* buf) {
  SqlNumericStruct numeric;
  GetDBNumericFromRow(precision, scale, numeric, len, buf);
  TBcd exact;
  NumericToBcd(numeric, exact);
  // When the value can't be brought to the given precision and scale, it is handed over as it was
  // decoded.
  if (!RescaleBcd(exact, bcd, precision, scale)) bcd = exact;
}

// ---- dates and times ----

TDateTime TTDSCommandContext::GetDateTimeFromRow(uint8_t tdsFieldType, int scale, size_t len, const uint8_t* srcBuf) {
  if (tdsFieldType == TdsType::DATENTYPE) {
    CheckLength(len, 3, 3, "TDS_DATENTYPE");
    return LoadDate(srcBuf);
  }
  if (IsScaledType(tdsFieldType)) {
    const ScaledLayout layout = CheckScaledValue(tdsFieldType, scale, len);
    const uint32_t msec = TimeOfDayToMSec(LoadTimeOfDay(srcBuf, layout.TimeBytes, scale), scale);
    // A time alone is a fraction of day 0: 12:00 gives 0.5.
    if (!layout.HasDate) return static_cast<double>(msec) / kMSecsPerDay;
    // The offset of DATETIMEOFFSET is not applied: the value is the UTC time.
    return JoinDateAndTime(LoadDate(srcBuf + layout.TimeBytes), msec);
  }
  if (!IsClassicDateTimeType(tdsFieldType)) RaiseDateTimeType(tdsFieldType);
  const ClassicDateTime v = LoadClassicDateTime(srcBuf, len);
  // Days is at least 2 in this layout, so the fraction can simply be added, with none of the sign
  // handling of JoinDateAndTime.
  if (v.Small) return v.Days + static_cast<double>(v.Minutes) / MinutesPerDay;
  return JoinDateAndTime(v.Days, v.MSec);
}

// Expects a value already checked to lie within one day. At scale 3, 45296789 gives Fractions =
// 789 * 10^6 = 789,000,000 ns and leaves 45296 seconds, which is 12:34:56.
void TTDSCommandContext::DecodeTimeOfDay(TSQLTimeStamp& stamp, int scale, uint64_t v) {
  if (scale > 0) {
    stamp.Fractions = static_cast<uint32_t>((v % Pow10(scale)) * Pow10(9 - scale));
    v /= Pow10(scale);
  } else {
    stamp.Fractions = 0;
  }
  stamp.Second = static_cast<uint16_t>(v % 60);
  stamp.Minute = static_cast<uint16_t>((v / 60) % 60);
  stamp.Hour = static_cast<uint16_t>(v / 3600);
}

void TTDSCommandContext::GetSQLTimeStampFromRow(uint8_t tdsFieldType, int scale, TSQLTimeStamp& stamp,
                                                const uint8_t* srcBuf, size_t len) {
  if (tdsFieldType == TdsType::DATENTYPE) {
    CheckLength(len, 3, 3, "TDS_DATENTYPE");
    // Decoded into a local and assigned at the end, so a cell that raises leaves the caller's
    // stamp as it was. The other branches do the same.
    TSQLTimeStamp result;
    SetDate(result, LoadDate(srcBuf));
    stamp = result;
    return;
  }
  if (IsScaledType(tdsFieldType)) {
    const ScaledLayout layout = CheckScaledValue(tdsFieldType, scale, len);
    TSQLTimeStamp result;
    DecodeTimeOfDay(result, scale, LoadTimeOfDay(srcBuf, layout.TimeBytes, scale));
    // A time alone lies on day 0, 1899-12-30.
    SetDate(result, layout.HasDate ? LoadDate(srcBuf + layout.TimeBytes) : 0);
    stamp = result;
    return;
  }
  if (!IsClassicDateTimeType(tdsFieldType)) RaiseDateTimeType(tdsFieldType);
  const ClassicDateTime v = LoadClassicDateTime(srcBuf, len);
  TSQLTimeStamp result;
  SetDate(result, v.Days);
  // Works on the rounded milliseconds, so 2 ticks show as 7,000,000 ns and not as 6,666,667.
  result.Hour = static_cast<uint16_t>(v.MSec / 3600000);
  result.Minute = static_cast<uint16_t>(v.MSec / 60000 % 60);
  result.Second = static_cast<uint16_t>(v.MSec / 1000 % 60);
  result.Fractions = v.MSec % 1000 * 1000000;
  stamp = result;
}

void TTDSCommandContext::GetSQLTimeStampOffsetFromRow(int scale, size_t len, TSQLTimeStampOffset& stamp,
                                                      const uint8_t* srcBuf) {
  const ScaledLayout layout = CheckScaledValue(TdsType::DATETIMEOFFSETNTYPE, scale, len);
  // The last two bytes are the offset in signed minutes. It is split below by division that
  // truncates toward zero, so hours and minutes both carry the sign: -330 becomes -5 and -30.
  const int16_t offset = static_cast<int16_t>(LoadWord(srcBuf + len - 2));
  if (offset > MaxOffsetMinutes || offset < -MaxOffsetMinutes)
    RaiseData("Wrong TDS_DATETIMEOFFSETNTYPE offset value " + std::to_string(offset));
  TSQLTimeStamp utc;
  DecodeTimeOfDay(utc, scale, LoadTimeOfDay(srcBuf, layout.TimeBytes, scale));
  SetDate(utc, LoadDate(srcBuf + layout.TimeBytes));
  // The fields keep the UTC values as received; the offset travels beside them.
  stamp = TSQLTimeStampOffset{utc.Year, utc.Month,     utc.Day,       utc.Hour,
                              utc.Minute, utc.Second, utc.Fractions, static_cast<int16_t>(offset / 60),
                              static_cast<int16_t>(offset % 60)};
}

void TTDSCommandContext::GetODBCDateFromRow(const uint8_t* srcBuf, size_t len, TODBCDate& date) {
  CheckLength(len, 3, 3, "TDS_DATENTYPE");
  TODBCDate result;
  DecodeDays(LoadDate(srcBuf), result.Year, result.Month, result.Day);
  date = result;
}

void TTDSCommandContext::GetODBCTimeFromRow(const uint8_t* srcBuf, size_t len, int scale, TODBCTime& time) {
  // Called for its checks only: a time has no date or offset behind it, so all `len` bytes are the
  // time.
  CheckScaledValue(TdsType::TIMENTYPE, scale, len);
  TSQLTimeStamp stamp;
  DecodeTimeOfDay(stamp, scale, LoadTimeOfDay(srcBuf, len, scale));
  // The fraction is cut off, not rounded: 12:34:56.9 becomes 12:34:56.
  time = TODBCTime{stamp.Hour, stamp.Minute, stamp.Second};
}

// ---- text and large values ----

AnsiString TTDSCommandContext::GetAnsiStringFromRow(const TTDSFieldInfo& field, const uint8_t* srcBuf,
                                                    size_t len) const {
  if (len == 0) return {};
  return IsWideType(field.TdsFieldType) ? WideToAnsi(WideFromBytes(srcBuf, len))
                                        : AnsiFromCell(FAutoTranslate, field.Collation, srcBuf, len);
}

WideString TTDSCommandContext::GetWideStringFromRow(const TTDSFieldInfo& field, const uint8_t* srcBuf,
                                                    size_t len) const {
  if (len == 0 || srcBuf == nullptr) return {};
  // National character types hold UTF-16 and need no collation. Other text is decoded by the
  // column's collation when FAutoTranslate is set, and by the default encoding otherwise.
  return IsWideType(field.TdsFieldType) ? WideFromBytes(srcBuf, len)
                                        : SourceEncoding(FAutoTranslate, field.Collation).GetWideString(srcBuf, len);
}

Variant TTDSCommandContext::StringCellToVariant(uint8_t tdsFieldType, const TTDSCollation& collation,
                                                const uint8_t* buf, size_t len) const {
  if (IsWideType(tdsFieldType)) return Variant(WideFromBytes(buf, len));
  return Variant::FromAnsi(len == 0 ? AnsiString() : AnsiFromCell(FAutoTranslate, collation, buf, len));
}

void TTDSCommandContext::StoreComplexData(const TTDSCellValue& cell, TBlob& blob, TStoreBlobType blobType,
                                          const TTDSCollation& collation) const {
  // The value replaces the blob's content: a longer old value must not show
  // through behind a shorter new one.
  blob.Clear();
  // Points at the cell's own bytes until a conversion is needed, so a large value is not copied
  // for nothing. `converted` is declared outside the block because `data` may point to it until
  // the write.
  const Bytes* data = &cell.Buf;
  Bytes converted;
  // Binary data is never converted, and with FAutoTranslate off text is stored byte for byte too.
  // Otherwise the blob's own kind, Unicode or not, decides the target encoding.
  if (FAutoTranslate && blobType != TStoreBlobType::sbImage) {
    const Encoding& target = blob.IsUnicode() ? Encoding::Unicode() : Encoding::Default();
    const Encoding& source = blobType == TStoreBlobType::sbWide ? Encoding::Unicode() : CollationToEncoding(collation);
    if (source.CodePage() != target.CodePage()) {
      converted = Encoding::Convert(source, target, cell.Buf);
      data = &converted;
    }
  }
  if (!data->empty()) blob.Write(0, static_cast<int64_t>(data->size()), data->data());
}

// ---- sql_variant ----

namespace {

// The form of a date or time base type: a datetime keeps milliseconds, a
// smalldatetime none, the others their scale.
TServerForm TimeStampForm(uint8_t baseType, int scale) {
  switch (baseType) {
    case TdsType::DATENTYPE: return {TValueForm::vfDate};
    case TdsType::TIMENTYPE: return {TValueForm::vfTime, uint8_t(scale)};
    case TdsType::DATETIME2NTYPE: return {TValueForm::vfTimeStamp, uint8_t(scale)};
    case TdsType::DATETIM4TYPE: return {TValueForm::vfTimeStamp, 0};
    default: return {TValueForm::vfTimeStamp, 3};
  }
}

// A datetimeoffset as the time at its offset, the offset beside it, as a
// column of the type holds it (the wire carries the UTC time).
Variant TimeStampAtOffset(int scale, size_t len, const uint8_t* value) {
  TSQLTimeStampOffset stamp;
  TTDSCommandContext::GetSQLTimeStampOffsetFromRow(scale, len, stamp, value);
  // Converted in place: the same stamp is source and result.
  SQLTimeStampOffsetFromUtc(stamp, stamp);
  return Variant(stamp);
}

}  // namespace

// The bytes are the base type, the number of property bytes, the properties and then the data. The
// cell is not const because a NULL found inside the value is reported through cell.IsNull.
Variant TTDSCommandContext::GetVariantData(TTDSCellValue& cell) const {
  const Bytes& b = cell.Buf;
  if (b.empty()) {
    cell.IsNull = true;
    return Variant();
  }
  if (b.size() < 2) RaiseData("Broken sql_variant value of " + std::to_string(b.size()) + " bytes");
  const uint8_t baseType = b[0];
  const TTdsTypeDetails& type = Tds7TypeToDetails[baseType];
  // A table entry without a name marks a code that is no known type.
  if (type.Name.empty()) RaiseData("Unknown sql_variant base type " + std::to_string(baseType));
  const uint8_t propBytes = b[1];
  // The size test must precede the subtraction for dataLength below: 5 bytes in all with 7
  // property bytes would wrap to a huge length.
  if (propBytes != type.PropBytes || b.size() < 2u + propBytes)
    RaiseData("Wrong sql_variant property size " + std::to_string(propBytes) + " for " + std::string(type.Name));
  const uint8_t* props = b.data() + 2;
  const uint8_t* value = props + propBytes;
  const size_t dataLength = b.size() - 2 - propBytes;

  TTDSCollation collation;
  size_t len = dataLength;
  switch (type.LengthType) {
    case 2: {
      // The maximum length is a 2-byte property. Character types carry their collation in front of
      // it, binary types do not.
      const size_t maxLengthAt = type.IsCharType ? TTDSCollation::WireSize : 0;
      if (type.IsCharType) collation = TTDSCollation::FromWire(props);
      const uint16_t maxLength = LoadWord(props + maxLengthAt);
      if (maxLength == 0xFFFF) {
        cell.IsNull = true;
        return Variant();
      }
      // Never takes more than the bytes that are present, nor more than the value's declared
      // maximum.
      len = std::min<size_t>(maxLength, dataLength);
      // For these types zero length is an empty value and not NULL, which is marked by the maximum
      // length 0xFFFF above. The types of the next cases treat zero length as NULL.
      if (len == 0) {  // an empty value of a text or binary type
        if (type.IsBinType) return Variant::FromBytes(Bytes()).WithServerForm({TValueForm::vfBytes});
        return IsWideType(baseType) ? Variant(WideString()) : Variant::FromAnsi(AnsiString());
      }
      break;
    }
    case 0:
      // A fixed-size type must have exactly its size or nothing. Zero passes on to the next case
      // and becomes NULL.
      if (len != 0 && len != static_cast<size_t>(type.MaxLength))
        RaiseData("Wrong sql_variant data length " + std::to_string(len) + " for " + std::string(type.Name));
      [[fallthrough]];
    case 1:
      if (len == 0) {
        cell.IsNull = true;
        return Variant();
      }
      break;
    default:
      RaiseData("Unknown LengthType " + std::to_string(type.LengthType) + " for dtVariant");
  }
  if (len > MaxVariantLength)
    RaiseData("Broken packet, data length " + std::to_string(len) + " exceeds field length " +
              std::to_string(MaxVariantLength));

  // Meaningful only for the scaled date and time types. For other types the last property is
  // something else, and their branches don't use it; decimals read props[1] themselves.
  const int scale = propBytes > 0 ? props[propBytes - 1] : 0;  // the last property of scaled types
  switch (baseType) {
    case TdsType::GUIDTYPE:
      // GuidText reads 16 bytes without a check of its own.
      if (len < 16) RaiseData("Wrong sql_variant data length " + std::to_string(len) + " for GUIDTYPE");
      return Variant::FromAnsi(GuidText(value)).WithServerForm({TValueForm::vfGuid});
    case TdsType::INT1TYPE:
      return Variant(value[0]);
    case TdsType::BITTYPE:
    case TdsType::BITNTYPE:
      return Variant(value[0] != 0).WithServerForm({TValueForm::vfBit});
    case TdsType::INT2TYPE:
      return Variant(static_cast<int16_t>(LoadWord(value)));
    case TdsType::INT4TYPE:
      return Variant(LoadInt32(value));
    case TdsType::INT8TYPE:
      return Variant(static_cast<int64_t>(LoadUnsigned(value, 8)));
    case TdsType::INTNTYPE:
      switch (len) {
        // One byte is unsigned, 0 to 255, while the longer sizes are signed.
        case 1: return Variant(value[0]);
        case 2: return Variant(static_cast<int16_t>(LoadWord(value)));
        case 4: return Variant(LoadInt32(value));
        case 8: return Variant(static_cast<int64_t>(LoadUnsigned(value, 8)));
        default: RaiseData("TDS_INTNTYPE: unknown DataLen " + std::to_string(len));
      }
    case TdsType::FLT4TYPE:
    case TdsType::FLT8TYPE:
    case TdsType::FLTNTYPE:
      if (len == 4) {
        float f;
        // Copied instead of read through a cast pointer, as the value may start at any address
        // within the buffer.
        std::memcpy(&f, value, 4);
        return Variant(f);
      }
      if (len == 8) {
        double d;
        std::memcpy(&d, value, 8);
        return Variant(d);
      }
      RaiseData("TDS_FLTNTYPE: unknown DataLen " + std::to_string(len));
    case TdsType::MONEYTYPE:
    case TdsType::MONEYNTYPE:
    case TdsType::MONEY4TYPE:
      return Variant::FromCurrency(GetCurrencyAsBcdFromRow(value, len))
          .WithServerForm({TValueForm::vfMoney, 4, uint8_t(len == 4 ? 10 : 19)});
    case TdsType::DECIMALNTYPE:
    case TdsType::NUMERICNTYPE: {
      const int precision = props[0];
      const TServerForm form{TValueForm::vfDecimal, props[1], props[0]};
      // Currency is tried first. 1,000,000,000,000,000 would need 10^19 ten-thousandths, more than
      // the 9.22 * 10^18 of int64, so it takes the catch branch and becomes a TBcd. Both results
      // carry the same declared precision and scale.
      try {
        return Variant::FromCurrency(GetDBNumericAsBcdFromRow(precision, props[1], len, value)).WithServerForm(form);
      } catch (const EConvertError&) {
        // Beyond the range of currency: the exact decimal instead.
        TBcd bcd;
        GetDBNumericAsFmtBcdFromRow(precision, props[1], bcd, len, value);
        return Variant(bcd).WithServerForm(form);
      }
    }
    case TdsType::DATENTYPE:
    case TdsType::TIMENTYPE:
    case TdsType::DATETIME2NTYPE:
    case TdsType::DATETIM4TYPE:
    case TdsType::DATETIMETYPE:
    case TdsType::DATETIMNTYPE: {
      TSQLTimeStamp stamp;
      GetSQLTimeStampFromRow(baseType, scale, stamp, value, len);
      return Variant(stamp).WithServerForm(TimeStampForm(baseType, scale));
    }
    case TdsType::DATETIMEOFFSETNTYPE:
      return TimeStampAtOffset(scale, len, value).WithServerForm({TValueForm::vfTimeStamp, uint8_t(scale)});
    case TdsType::BINARYTYPE:
    case TdsType::BIGVARBINTYPE:
    case TdsType::BIGBINARYTYPE:
      return Variant::FromBytes(value, len).WithServerForm({TValueForm::vfBytes});
    case TdsType::BIGVARCHRTYPE:
    case TdsType::BIGCHARTYPE:
    case TdsType::NVARCHARTYPE:
    case TdsType::NCHARTYPE:
      // Text is read in the collation the value carries.
      return StringCellToVariant(baseType, collation, value, len);
    default:
      RaiseData("Unknown VarFieldInfo.TdsFieldType " + std::to_string(baseType));
  }
}

// ---- output parameters ----

namespace {

// The size decides between single and double precision, because the nullable type covers both. Any
// other size raises.
Variant FloatCellToVariant(const Bytes& buf) {
  if (buf.size() == 4) {
    float f;
    std::memcpy(&f, buf.data(), 4);
    return Variant(f);
  }
  if (buf.size() == 8) {
    double d;
    std::memcpy(&d, buf.data(), 8);
    return Variant(d);
  }
  RaiseData("Unknown TDS_FLTNTYPE Data.Size " + std::to_string(buf.size()));
}

// Picks the width by the bytes received and not by the type code, so fixed and nullable integers
// share one path.
Variant IntCellToVariant(const Bytes& buf) {
  switch (buf.size()) {
    case 1: return Variant(buf[0]);
    case 2: return Variant(static_cast<int16_t>(LoadWord(buf.data())));
    case 4: return Variant(LoadInt32(buf.data()));
    case 8: return Variant(static_cast<int64_t>(LoadUnsigned(buf.data(), 8)));
    default: RaiseData("Unknown TDS_INTNTYPE Data.Size " + std::to_string(buf.size()));
  }
}

}  // namespace

void TTDSCommandContext::SetOutParamValue(const TTDSParamRef& paramRef, const TTDSFieldInfo& field,
                                          const TTDSCellValue& cell) {
  const int idx = paramRef.ParamIndex;
  const int item = paramRef.ItemIndex;
  // The null flag is reported for every value, null or not, and before the value itself. A null
  // ends here, without a call of OnParamSetValue.
  if (OnParamSetNull) OnParamSetNull(idx, item, cell.IsNull);
  if (cell.IsNull || !OnParamSetValue) return;
  const Bytes& buf = cell.Buf;
  const uint8_t type = field.TdsFieldType;
  const TTdsTypeDetails& details = Tds7TypeToDetails[type];

  if (details.HasTextPointer) {
    // Large values are written into a blob object, so without the callback that supplies it
    // nothing is stored.
    if (!OnParamGetObject) return;
    // Null when the parameter holds no object or one that is not a TBlob. Both cases lead to a new
    // blob.
    TBlob* blob = dynamic_cast<TBlob*>(OnParamGetObject(idx, item));
    Ref<TBlob> created;
    if (blob == nullptr) {
      // The new blob is handed to the parameter before it is filled. `created` keeps it alive
      // until the end of this branch, since `blob` is only a plain pointer.
      created = MakeShared<TBlob>(details.IsNCharType);
      blob = created.Get();
      Variant value;
      blob->ToVariant(value);
      OnParamSetValue(idx, item, value);
    }
    const TStoreBlobType blobType = details.IsNCharType  ? TStoreBlobType::sbWide
                                    : details.IsAnsiType ? TStoreBlobType::sbAnsi
                                                         : TStoreBlobType::sbImage;
    // Rollback is off only while the server's value is stored. The old setting is put back on the
    // normal path and also when storing raises, for instance from a failed conversion.
    const bool rollback = blob->RollbackEnabled();
    blob->SetRollbackEnabled(false);
    try {
      StoreComplexData(cell, *blob, blobType, field.Collation);
    } catch (...) {
      blob->SetRollbackEnabled(rollback);
      throw;
    }
    blob->SetRollbackEnabled(rollback);
    return;
  }

  Variant value;
  switch (type) {
    case TdsType::GUIDTYPE:
      value = Variant::FromAnsi(GuidText(buf.data()));
      break;
    case TdsType::DATENTYPE:
    case TdsType::TIMENTYPE:
    case TdsType::DATETIME2NTYPE:
    case TdsType::DATETIM4TYPE:
    case TdsType::DATETIMETYPE:
    case TdsType::DATETIMNTYPE: {
      TSQLTimeStamp stamp;
      // The scale comes from the column description here, whereas a sql_variant carries its own
      // among its properties.
      GetSQLTimeStampFromRow(type, field.Scale, stamp, buf.data(), buf.size());
      value = Variant(stamp);
      break;
    }
    case TdsType::DATETIMEOFFSETNTYPE:
      // Its UTC fields alone would be another time, labelled as none.
      value = TimeStampAtOffset(field.Scale, buf.size(), buf.data());
      break;
    case TdsType::INTNTYPE:
    case TdsType::INT8TYPE:
    case TdsType::INT4TYPE:
    case TdsType::INT2TYPE:
    case TdsType::INT1TYPE:
      value = IntCellToVariant(buf);
      break;
    case TdsType::BITTYPE:
    case TdsType::BITNTYPE:
      // A bit without any byte reads as false.
      value = Variant(!buf.empty() && buf[0] != 0);
      break;
    case TdsType::FLT4TYPE:
    case TdsType::FLT8TYPE:
    case TdsType::FLTNTYPE:
      value = FloatCellToVariant(buf);
      break;
    case TdsType::MONEYTYPE:
    case TdsType::MONEYNTYPE:
    case TdsType::MONEY4TYPE:
      value = Variant::FromCurrency(GetCurrencyAsBcdFromRow(buf.data(), buf.size()));
      break;
    case TdsType::DECIMALNTYPE:
    case TdsType::NUMERICNTYPE:
      // A parameter declared as float gets a double, which may lose digits. For others the decimal
      // stays exact as a TBcd.
      if (paramRef.UserType == utFloat) {
        value = Variant(GetDBNumericAsDoubleFromRow(field.Precision, field.Scale, buf.size(), buf.data()));
      } else {
        TBcd bcd;
        GetDBNumericAsFmtBcdFromRow(field.Precision, field.Scale, bcd, buf.size(), buf.data());
        value = Variant(bcd);
      }
      break;
    case TdsType::VARBINARYTYPE:
    case TdsType::BINARYTYPE:
    case TdsType::BIGVARBINTYPE:
    case TdsType::BIGBINARYTYPE:
    case TdsType::UDTTYPE:
      // Zero bytes are a value too: the parameter must not keep what it sent.
      value = Variant::FromBytes(buf.data(), buf.size());
      break;
    case TdsType::VARCHARTYPE:
    case TdsType::CHARTYPE:
    case TdsType::BIGVARCHRTYPE:
    case TdsType::BIGCHARTYPE:
    case TdsType::NVARCHARTYPE:
    case TdsType::NCHARTYPE:
    case TdsType::XMLTYPE:
      value = StringCellToVariant(field, buf.data(), buf.size());
      break;
    case TdsType::SSVARIANTTYPE: {
      // GetVariantData may set IsNull on the cell it is given, and this one is const, so it works
      // on a copy.
      TTDSCellValue copy = cell;
      value = GetVariantData(copy);
      break;
    }
    default:
      RaiseData("Unknown FieldInfo.TdsFieldType " + std::to_string(type));
  }
  // Reached only after a successful decode: a cell that raises above leaves the parameter's value
  // unset, although its null flag has been reported.
  OnParamSetValue(idx, item, value);
}

}  // namespace tarnell
