// The RPC parameter writers of the TDS 7 command context: one ParamMetaData
// entry per parameter reference (name, status, type, TYPE_INFO, value), the
// sql_variant form, the declaration list of sp_executesql and sp_prepare,
// and one column of a table-valued parameter's metadata.
//
// A value its SQL Server type cannot hold is refused with
// ETDSValueRangeError before anything of it is written: no value is ever
// masked or wrapped into another one.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "core/Encoding.h"
#include "core/KdCodePage.h"
#include "core/KdDateUtils.h"
#include "core/KdNeverDestroyed.h"
#include "core/KdNumeric.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsCommandContext.h"
#include "sqlserver/TdsSQLRewriting.h"

namespace tarnell {

namespace {

using namespace TdsType;

// Written where the 8-byte total length of a PLP value would stand. It has to stay distinct from a
// total of 0, which is an empty value and not NULL.
constexpr uint64_t PlpNull = ~uint64_t{0};
constexpr int MaxScale = 7;
constexpr int MaxPrecision = 38;
// Both limits describe the same room: 4000 UTF-16 units are 8000 bytes. AddVariantParam tests the
// byte count and uses the character limit for its message.
constexpr size_t MaxVariantBytes = 8000;
constexpr size_t MaxVariantChars = 4000;
// The datetime and smalldatetime bounds are compared with days counted from 1900-01-01, so
// DayOfDateTimeZero must already have been taken off. LastDayNumber belongs to the other count,
// from 0001-01-01, which date, datetime2 and datetimeoffset use.
constexpr int32_t DateTimeFirstDay = -53690;  // 1753-01-01 counted from 1900-01-01
constexpr int32_t DateTimeLastDay = 2958463;  // 9999-12-31
constexpr int32_t SmallDateTimeLastDay = 65535;  // 2079-06-06
constexpr int32_t LastDayNumber = 3652058;  // 9999-12-31 counted from 0001-01-01
// TDateTime counts from 1899-12-30, so 1900-01-01 is day 2. Subtracting this gives datetime days,
// and adding DayOfDateZero gives date days: 1900-01-01 becomes 0 in the first count and 693595 in
// the second.
constexpr int32_t DayOfDateTimeZero = 2;    // TDateTime of 1900-01-01
constexpr int32_t DayOfDateZero = 693593;   // days from 0001-01-01 to 1899-12-30
constexpr int64_t TicksPerDay = 25920000;   // 1/300 s
constexpr int64_t HundredNsPerDay = 864000000000;
constexpr int64_t SecondsPerDay = 86400;

// The two helpers differ in the flag handed to the exception: true for date and time values, false
// for numbers, scales and sizes. Neither returns, so callers need no fallback value after them.
[[noreturn]] void RaiseRange(const std::string& message) { throw ETDSValueRangeError(message, false); }
[[noreturn]] void RaiseDateRange(const std::string& message) { throw ETDSValueRangeError(message, true); }

// Yields 1 for zero or a negative n, and int64_t holds powers up to 10^18. The callers stay within
// 0..8; DeclaredDecimal has its own 128-bit version because it needs up to 10^38.
int64_t Pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// Bytes of the time part of the scaled types by scale 0..7.
int TimeLength(int scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Must run before the scale reaches Pow10 or the wire. Pow10 does not complain about a negative
// exponent, so a scale of 9 would turn Pow10(8 - scale) into 1 and give a wrong time without any
// error.
void CheckScale(int scale) {
  if (scale < 0 || scale > MaxScale) RaiseRange("Scale " + std::to_string(scale) + " is out of range 0..7");
}

// Returns the value as a signed 64-bit integer after checking it against low..high, both
// inclusive. With 0..255, 255 passes and 256 raises. typeName is used for the message.
int64_t IntegerIn(const Variant& value, int64_t low, int64_t high, const char* typeName) {
  // An unsigned value above the int64_t maximum is refused here first, while its digits can still
  // be put into the message. Overflows found by AsInt64 below are reported without the number.
  if (value.Type() == varUInt64 && value.AsUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    RaiseRange("Value " + std::to_string(value.AsUInt64()) + " is out of range for " + typeName);
  int64_t v = 0;
  try {
    v = value.AsInt64();
  } catch (const EVariantOverflowError&) {
    RaiseRange(std::string("Value is out of range for ") + typeName);
  }
  if (v < low || v > high) RaiseRange("Value " + std::to_string(v) + " is out of range for " + typeName);
  return v;
}

// The size a parameter's user type gives it, where that names its declaration:
// an integer of a nullable integer type, a real, a smalldatetime; null otherwise.
const TTdsSizedUserType* DeclaredBySize(const TTDSParamRef& ref) {
  const TTdsSizedUserType* sized = FindSizedUserType(ref.UserType);
  if (ref.TdsFieldType == INTNTYPE) return sized && sized->IsInteger() ? sized : nullptr;
  // A real is known by its user type alone, while utSmallDateTime counts only together with
  // DATETIMNTYPE. For other parameters the null below sends GetParamDeclaration to the format text
  // of the type.
  if (ref.UserType == utReal || (ref.TdsFieldType == DATETIMNTYPE && ref.UserType == utSmallDateTime)) return sized;
  return nullptr;
}

// Writes the low `bytes` bytes, lowest first, whatever the byte order of the host: 0x123456 in 3
// bytes goes out as 56 34 12. Higher bits are dropped without notice, so range checks belong
// before the call. At most 8 bytes, since a shift by 64 is undefined.
void WriteLE(TTDSWriteMemoryStream& ws, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) ws.WriteByte(static_cast<uint8_t>(v >> (8 * i)));
}

// The whole-day part and the time-of-day fraction of a date-time; for
// negative day numbers the fraction counts forward too.
void SplitDateTime(TDateTime value, int64_t& days, double& fraction) {
  // NaN and infinity have to be stopped before the cast to int64_t, which is undefined for them.
  if (!std::isfinite(value)) RaiseDateRange("The date-time value is not a number");
  const double whole = std::trunc(value);
  // A coarse bound that keeps the cast below well defined. The exact range of each SQL type is
  // checked by the caller, which knows the type.
  if (whole < -1e9 || whole > 1e9) RaiseDateRange("The date-time value is out of range");
  days = static_cast<int64_t>(whole);
  // Truncation goes toward zero, so -1.25 splits into day -1 and fraction 0.25, which is
  // 1899-12-29 06:00. The fraction is at least 0 and less than 1 for either sign.
  fraction = std::fabs(value - whole);
}

// A time stamp whose fields name a real date and time of day.
void CheckTimeStamp(int year, int month, int day, int hour, int minute, int second, uint32_t fractions) {
  // TryMakeDate is called for its verdict and the date it makes is not used. Seconds stop at 59,
  // so a leap second is refused. A caller that sends just the date passes zeros for the time
  // fields, and the time of the value is then not judged.
  TDateTime unused;
  if (!TryMakeDate(year, month, day, unused) || hour > 23 || minute > 59 || second > 59 || fractions > 999999999)
    RaiseDateRange("Invalid date or time: " + std::to_string(year) + "-" + std::to_string(month) + "-" +
                   std::to_string(day) + " " + std::to_string(hour) + ":" + std::to_string(minute) + ":" +
                   std::to_string(second));
}

// Days since 0001-01-01 (day 0).
int64_t DayNumber(int year, int month, int day) {
  // The result of TryMakeDate is not looked at, so the fields must have passed CheckTimeStamp
  // first, as the callers here ensure. 1899-12-30 is day 0 of TDateTime and gives 693593.
  TDateTime date = 0;
  TryMakeDate(year, month, day, date);
  return static_cast<int64_t>(date) + DayOfDateZero;
}

// 100-ns units since midnight: exactly from a time stamp, else from the
// fraction of a date-time (a value past the last unit stays in the day).
uint64_t TimeOfDayUnits(const Variant& value) {
  if (value.Type() == varSQLTimeStamp || value.Type() == varSQLTimeStampOffset) {
    const TSQLTimeStampOffset s = value.AsSQLTimeStampOffset();
    // The date fields are not looked at, so the time can be taken from a time stamp whose date
    // part is not a real date.
    if (s.Hour > 23 || s.Minute > 59 || s.Second > 59 || s.Fractions > 999999999)
      RaiseDateRange("Invalid time of day");
    // Fractions are nanoseconds, and what lies below 100 ns is cut. 01:02:03.5 gives 3723 *
    // 10000000 + 5000000 = 37235000000 units.
    return (uint64_t{s.Hour} * 3600 + s.Minute * 60 + s.Second) * 10000000 + s.Fractions / 100;
  }
  int64_t days;
  double fraction;
  SplitDateTime(value.AsDate(), days, fraction);
  const int64_t units = std::llround(fraction * static_cast<double>(HundredNsPerDay));
  // Rounding can reach 864000000000, which would be midnight of the next day. The day is handled
  // elsewhere and could not follow, so the result is held at 863999999999.
  return static_cast<uint64_t>(std::min(units, HundredNsPerDay - 1));
}

// The scaled time and the day number of a time stamp (the offset form's
// fields as they stand: they are the UTC ones, the offset travels beside).
void EncodeScaledStamp(TTDSWriteMemoryStream& ws, const TSQLTimeStampOffset& s, int scale) {
  CheckScale(scale);
  CheckTimeStamp(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, s.Fractions);
  int64_t f = 0;
  int64_t carry = 0;
  if (scale > 0) {
    // Leaves one digit more than the scale, and that digit decides the rounding in the next step.
    // Scale 3 with 123456789 ns: dividing by 10^5 gives 1234, then (1234 + 5) / 10 gives 123.
    f = s.Fractions / Pow10(8 - scale);
    f = (f + 5) / 10;  // rounded to the scale
    // Rounding up can overflow the fraction: .9996 at scale 3 becomes 1000, which does not fit
    // three digits. The fraction then restarts at 0 and one second is carried.
    if (f >= Pow10(scale)) {
      f = 0;
      carry = 1;
    }
  }
  int64_t seconds = carry + int64_t{s.Hour} * 3600 + s.Minute * 60 + s.Second;
  int64_t dayCarry = 0;
  // After CheckTimeStamp the clock reads at most 23:59:59, or 86399 seconds, so just the carried
  // second can reach 86400. The time then becomes midnight and the day moves on by one.
  if (seconds >= SecondsPerDay) {
    seconds = 0;
    dayCarry = 1;
  }
  const int64_t day = DayNumber(s.Year, s.Month, s.Day) + dayCarry;
  // Checked after the carry, because 9999-12-31 23:59:59.9999 at scale 3 would otherwise become a
  // day the type does not have.
  if (day > LastDayNumber) RaiseDateRange("The rounded time stamp is past 9999-12-31");
  // Time goes as a count of units of the scale since midnight, and the widths from TimeLength are
  // just enough: scale 2 reaches 8639999 in 3 bytes, scale 4 reaches 863999999 in 4, and scale 7
  // reaches 863999999999 in 5.
  WriteLE(ws, static_cast<uint64_t>(seconds * Pow10(scale) + f), TimeLength(scale));
  WriteLE(ws, static_cast<uint64_t>(day), 3);
}

// Text and byte values as the bytes that go on the wire.
Bytes BlobContent(TBlob& blob) {
  Bytes bytes(static_cast<size_t>(blob.Size()));
  // The whole blob is copied into memory in one read. Whether the bytes are 8-bit text, UTF-16 or
  // binary is for the caller to settle through IsUnicode.
  if (!bytes.empty()) blob.Read(0, static_cast<int64_t>(bytes.size()), bytes.data());
  return bytes;
}

// Null means the value holds no object, and TextBytes and BinaryBytes then go on to read it as a
// string. An object of another class is a programming error and trips the assertion.
TBlob* AsBlob(const Variant& value) {
  auto* blob = dynamic_cast<TBlob*>(value.Object());
  KD_ASSERT(value.Object() == nullptr || blob != nullptr, "a large value that is not a blob");
  return blob;
}

// Units are copied as they lie in memory, which on a little-endian host is the order TDS uses; two
// units give 4 bytes. The copy is skipped for an empty string because memcpy must not be given a
// null pointer.
Bytes WideBytes(WideStringView s) {
  Bytes bytes(s.size() * 2);
  if (!s.empty()) std::memcpy(bytes.data(), s.data(), bytes.size());
  return bytes;
}

Bytes AnsiBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 8-bit text of the ANSI code page in `codePage`, through UTF-16 when the
// two differ (a character the page lacks becomes '?').
std::string EightBitText(std::string_view ansi, uint32_t codePage) {
  if (codePage == AnsiCodePage()) return std::string(ansi);
  // ASCII text is the same bytes in both pages (as it is in every page the server names).
  const bool ascii = std::all_of(ansi.begin(), ansi.end(), [](char c) { return uint8_t(c) < 0x80; });
  // Both pages are asked, because the text is read in one and sent in the other. If either gave
  // the codes below 0x80 another meaning, copying the bytes would change the text.
  if (ascii && KeepsAsciiText(codePage) && KeepsAsciiText(AnsiCodePage())) return std::string(ansi);
  return WideToCodePage(codePage, AnsiToWide(ansi));
}

// A text value in UTF-16 (isNChar) or as 8-bit text in `codePage`; a byte
// array goes as its bytes.
Bytes TextBytes(const Variant& value, bool isNChar, uint32_t codePage) {
  if (const VariantArray* array = value.Array(); array != nullptr && array->ElemType == varByte) return array->Data;
  if (TBlob* blob = AsBlob(value)) {
    Bytes content = BlobContent(*blob);
    const std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
    // The kind of text in the blob and the kind wanted on the wire make four cases. Bytes pass
    // unchanged when both are UTF-16, or when both are 8-bit in the same code page; otherwise they
    // go through a conversion.
    if (!blob->IsUnicode()) {
      if (isNChar) return WideBytes(AnsiToWide(bytes));
      return codePage == AnsiCodePage() ? content : AnsiBytes(EightBitText(bytes, codePage));
    }
    if (isNChar) return content;
    // The bytes are copied into real char16_t units before the conversion, since a byte buffer
    // should not be read through a char16_t pointer. An odd last byte is left out: 5 bytes give 2
    // units.
    WideString wide(content.size() / 2, u'\0');
    if (!wide.empty()) std::memcpy(wide.data(), content.data(), wide.size() * 2);
    return AnsiBytes(WideToCodePage(codePage, wide));
  }
  // varString is the 8-bit string type and is decoded from the ANSI code page. Values of other
  // types, numbers included, go as the text AsString makes of them.
  if (isNChar) return WideBytes(value.Type() == varString ? AnsiToWide(value.AsAnsiString()) : value.AsString());
  return AnsiBytes(value.Type() == varString ? EightBitText(value.AsAnsiString(), codePage)
                                             : WideToCodePage(codePage, value.AsString()));
}

// A binary value: an array's bytes, a blob's content, or a string's raw
// code units.
Bytes BinaryBytes(const Variant& value) {
  if (const VariantArray* array = value.Array(); array != nullptr && array->ElemType == varByte) return array->Data;
  if (TBlob* blob = AsBlob(value)) return BlobContent(*blob);
  if (value.Type() == varString) return AnsiBytes(value.AsAnsiString());
  // No encoding is applied, so the same letters differ by string type: AB is 2 bytes from an 8-bit
  // string and 4 bytes (41 00 42 00) from a wide one.
  return WideBytes(value.AsString());
}

// Precision and scale of a decimal value as it is sent: a precision above 38
// is kept only when the digits fit 38.
SqlNumericStruct DecimalValue(const Variant& value) {
  TBcd bcd;
  try {
    bcd = value.AsBcd();
  } catch (const EVariantOverflowError&) {
    RaiseRange("The decimal value is out of range");
  }
  SqlNumericStruct n;
  try {
    BcdToNumeric(bcd, n);
  } catch (const EConvertError&) {
    RaiseRange("The decimal value needs more than 38 digits");
  }
  if (n.scale > MaxPrecision) RaiseRange("Scale " + std::to_string(n.scale) + " is out of range 0..38");
  if (n.precision > MaxPrecision) {
    // A stated precision above 38 may just be generous, so the digits really present are counted,
    // with room for a zero before the point. 123.45 with precision 40 needs max(5, 3) = 5 digits
    // and is sent with precision 38.
    const std::string digits = UnsignedToDecimalDigits(n.val, sizeof n.val);
    const size_t needed = std::max<size_t>(digits.size(), n.scale + 1);
    if (needed > MaxPrecision)
      RaiseRange("Precision " + std::to_string(n.precision) + " is out of range 1..38");
    n.precision = MaxPrecision;
  }
  // A type cannot have more decimals than digits: 0.005 with precision 1 and scale 3 becomes
  // precision 3. A precision of 0 with scale 0 stays 0, and the callers replace it with a default.
  if (n.precision < n.scale) n.precision = n.scale;
  return n;
}

// `value` as a decimal of `precision` and `scale` (a null stays null): more
// decimals are rounded half away from zero, as a server converts them; a
// value that needs more digits before the point than the type holds is out of range.
TDeclaredDecimal DeclaredDecimal(const Variant& value, int precision, int scale) {
  if (precision < 1 || precision > MaxPrecision || scale < 0 || scale > precision)
    RaiseRange("Precision " + std::to_string(precision) + " and scale " + std::to_string(scale) +
               " are out of range for decimal");
  // A null keeps the declared precision and scale, because WriteDecimal sends both ahead of the
  // length that marks NULL.
  TDeclaredDecimal declared{uint8_t(precision), uint8_t(scale), std::nullopt};
  if (value.IsNullOrEmpty()) return declared;
  SqlNumericStruct n = DecimalValue(value);
  unsigned __int128 magnitude = 0;
  // The 16 little-endian bytes of val are handled as one 128-bit integer, which has room for 38
  // digits. The sign stays in n, so the steps below work on the magnitude, and rounding up moves
  // away from zero for negative values too.
  std::memcpy(&magnitude, n.val, sizeof magnitude);
  const auto power = [](int digits) {
    unsigned __int128 p = 1;
    for (int i = 0; i < digits; ++i) p *= 10;
    return p;
  };
  if (n.scale > scale) {
    const unsigned __int128 divisor = power(n.scale - scale);
    // 1.235 to scale 2: magnitude 1235 and divisor 10 give 123 with remainder 5, which is at least
    // half, so the result is 124, or 1.24. For -1.235 it is -1.24.
    magnitude = magnitude / divisor + (magnitude % divisor >= divisor / 2 ? 1 : 0);
  } else if (n.scale < scale) {
    // Tested before multiplying, since the 128-bit product could wrap and then pass the precision
    // test below. Going from scale 0 to 10, the magnitude must be under 10^28 so that the product
    // stays under 10^38.
    if (magnitude >= power(MaxPrecision - (scale - n.scale))) RaiseRange("The decimal value is out of range");
    magnitude *= power(scale - n.scale);
  }
  // Must follow the rounding, which can add a digit: 9.995 as decimal(3,2) rounds from 999 to
  // 1000, which no longer fits three digits.
  if (magnitude >= power(precision))
    RaiseRange("The value needs more than the " + std::to_string(precision - scale) +
               " digits before the point of decimal(" + std::to_string(precision) + "," + std::to_string(scale) + ")");
  n.precision = uint8_t(precision);
  n.scale = uint8_t(scale);
  std::memcpy(n.val, &magnitude, sizeof magnitude);
  declared.Value = n;
  return declared;
}

// The parts of a possibly quoted two-part name ("dbo.t", "[a.b].[c]").
std::vector<WideStringView> SplitTypeName(WideStringView name) {
  // The parts are views into `name` and stay valid only as long as its characters do. An empty
  // name yields one empty part.
  std::vector<WideStringView> parts;
  size_t start = 0;
  bool quoted = false;
  // Runs one step past the last character, so that the end of the name closes the last part
  // through the same branch as a dot.
  for (size_t i = 0; i <= name.size(); ++i) {
    // A bracket opens a quoted part only as the first character of that part; further in it is an
    // ordinary character.
    if (i < name.size() && name[i] == u'[' && i == start) quoted = true;
    if (i < name.size() && quoted) {
      if (name[i] == u']') {
        // A doubled bracket is stepped over and leaves the quote open, so a dot after it still
        // belongs to the same part. A single one ends the quote, and the next dot splits again.
        if (i + 1 < name.size() && name[i + 1] == u']') ++i;
        else quoted = false;
      }
      continue;
    }
    if (i == name.size() || name[i] == u'.') {
      WideStringView part = name.substr(start, i - start);
      if (part.size() >= 2 && part.front() == u'[' && part.back() == u']') part = part.substr(1, part.size() - 2);
      parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

// "[schema].[type] READONLY" of a table-valued parameter: each part of the
// application's type name bracket-quoted, so the name cannot carry SQL.
WideString TableTypeDeclaration(const Variant& value) {
  // The cast gives null both for a value with no object and for an object of another class, so
  // these and an empty type name end in the same error.
  const auto* table = dynamic_cast<const TMSSQLTableObject*>(value.Object());
  if (table == nullptr || table->TableTypeName().empty())
    throw ETDSError(std::string_view("A table-valued parameter needs its table type name"));
  WideString decl;
  for (WideStringView part : SplitTypeName(table->TableTypeName())) {
    if (!decl.empty()) decl += u'.';
    decl += u'[';
    for (char16_t c : part) {
      decl += c;
      // A closing bracket inside a name would end the quoting early, so it is doubled: the part
      // a]b is written as [a]]b].
      if (c == u']') decl += u']';
    }
    decl += u']';
  }
  return decl + u" READONLY";
}

// A result parameter counts as an output. The answer decides three things: the by-reference
// status, whether a decimal keeps its bound precision and scale, and whether a NULL is declared
// with the full length.
bool IsOutput(TParamDirection direction) {
  return direction == TParamDirection::pdOutput || direction == TParamDirection::pdInputOutput ||
         direction == TParamDirection::pdResult;
}

}  // namespace

void TTDS7CommandContext::InitParamRef(TTDSParamRef& ref, TTdsParamType paramType, uint8_t statusFlags,
                                       uint32_t userType, uint8_t tdsFieldType) {
  // Starting from a fresh object keeps a name, length, scale or direction of an earlier use from
  // leaking into the new parameter.
  ref = TTDSParamRef{};
  ref.TdsParamType = paramType;
  ref.StatusFlags = statusFlags;
  ref.UserType = userType;
  ref.TdsFieldType = tdsFieldType;
}

// Decides three things that have to agree: the 0xFFFF maximum length in TYPE_INFO, the PLP form of
// the value after it, and MAX in declarations. xml parameters are refused without it.
bool TTDS7CommandContext::SupportsPLP() const { return TdsVersion() >= TdsVersions::TDS72; }

// Under automatic translation 8-bit text goes in the code page of the
// session's collation and carries that collation, so the server reads the
// bytes as they were meant; without it the bytes go as the application gave them.
uint32_t TTDS7CommandContext::ParamCodePage() const {
  return FAutoTranslate ? FTds7Protocol->ServerEncoding().CodePage() : AnsiCodePage();
}

// The collation has to describe the bytes TextBytes produces with ParamCodePage. UTF-16 text and
// untranslated 8-bit text carry the server's collation as it is; translated 8-bit text carries it
// only when its code page matches.
TTDSCollation TTDS7CommandContext::ParamCollation(bool isAnsi) const {
  const TTDSCollation& server = FTds7Protocol->ServerCollation();
  if (!isAnsi || !FAutoTranslate) return server;
  // Before the server named its collation: one of the code page's own.
  const uint32_t codePage = ParamCodePage();
  return CollationToCodePage(server) == codePage ? server : CodePageCollation(codePage);
}

void TTDS7CommandContext::WriteCollation(const TTDSCollation& collation) {
  uint8_t wire[TTDSCollation::WireSize];
  collation.ToWire(wire);
  FWriteStream->Write(wire, sizeof wire);
}

// Writes the references first..last, both inclusive, in list order. The bounds are clamped, so a
// large `last` means up to the end and a negative `first` means from the start. Without names the
// server matches parameters by position.
void TTDS7CommandContext::WriteParamValues(bool withNames, int first, int last) {
  if (ParamRefs.empty()) return;
  last = std::min(last, static_cast<int>(ParamRefs.size()) - 1);
  for (int i = std::max(first, 0); i <= last; ++i) {
    TTDSParamRef& ref = ParamRefs[i];
    // ParamsDeclaration skips by the same test. The two must stay alike, or the declared list and
    // the values sent would no longer describe the same parameters.
    if (ref.SkipParam || (ref.ParamDirection == TParamDirection::pdResult && !FForceAddResultParam)) continue;
    const WideString name = withNames && !ref.Name.empty() ? u"@" + ref.Name : WideString();
    KD_ASSERT(OnParamGetValue != nullptr, "parameters without a value callback");
    const Variant* found = OnParamGetValue(ref.ParamIndex, ref.ItemIndex);
    static const TKdNeverDestroyed<Variant> none;
    const Variant& value = found != nullptr ? *found : *none;
    ref.TdsParamType = TTdsParamType::ptValue;
    if (IsOutput(ref.ParamDirection)) {
      // An unbound output still goes with its type and value, since the server needs the type to
      // return something; its status asks for the default as the input side.
      ref.StatusFlags = ref.IsBound ? TdsParamStatus::ByRef : TdsParamStatus::ByRefDefault;
      WriteParam(ref, value, name);
    } else if (ref.IsBound) {
      ref.StatusFlags = TdsParamStatus::Input;
      WriteParam(ref, value, name);
    } else {
      // The server takes the parameter's default.
      TTDSParamRef unbound = ref;
      // Changes are made on a copy, so the reference keeps its real type and user type for later
      // use. NULLTYPE makes WriteParam stop after the type byte.
      unbound.StatusFlags = TdsParamStatus::Default;
      unbound.UserType = 0;
      unbound.TdsFieldType = NULLTYPE;
      WriteParam(unbound, Variant(), name);
    }
  }
}

// The server reads the entry strictly in order: name, status, type, TYPE_INFO, value. What
// TYPE_INFO holds depends on the type, so the writes below must keep their sequence.
void TTDS7CommandContext::WriteParam(const TTDSParamRef& ref, const Variant& value, WideStringView name) {
  TTDSWriteMemoryStream& ws = *FWriteStream;
  ws.WriteB_VARCHARW(name);
  ws.WriteByte(ref.StatusFlags);
  ws.WriteByte(ref.TdsFieldType);
  if (ref.TdsFieldType == NULLTYPE) return;
  const TTdsTypeDetails& details = (*FTdsTypeToDetails)[ref.TdsFieldType];
  KD_ASSERT(!details.Name.empty(), "parameter of a type the client does not know");
  if (ref.TdsFieldType == XMLTYPE) {
    // TYPE_INFO: no schema collection; the value as UTF-16 text.
    if (!SupportsPLP()) throw ETDSError(std::string_view("xml parameters need TDS 7.2"));
    ws.WriteByte(0);
    WriteUShortLenParamValue(XMLTYPE, true, value);
    return;
  }
  // This is the maximum length inside TYPE_INFO. The length of the value itself follows later,
  // from WriteLongLenParamValue, which counts the bytes after conversion.
  if (details.HasTextPointer) ws.WriteDWord(static_cast<uint32_t>(std::min<int64_t>(GetValueLength(ref.TdsFieldType, value), 0x7FFFFFFF)));
  // The 0xFFFF written here announces a PLP value, and the LengthType 2 case below asks the same
  // SupportsPLP(). If the two disagreed, the server would read the start of the value as a length
  // of the wrong size.
  if (ref.TdsParamType == TTdsParamType::ptValue && details.VarLength) {
    if (SupportsPLP())
      ws.WriteWord(0xFFFF);  // the value goes as PLP
    else
      WriteLE(ws, static_cast<uint32_t>(details.MaxLength), details.LengthType == 1 ? 1 : details.LengthType == 2 ? 2 : 4);
  }
  if (details.IsCharType && TdsVersion() >= TdsVersions::TDS71) WriteCollation(ParamCollation(details.IsAnsiType));
  switch (details.LengthType) {
    case 1:
      switch (ref.TdsFieldType) {
        case DATENTYPE:
          WriteByteLenParamValue(ref.TdsFieldType, ref.UserType, value, ref.Scale);
          break;
        case TIMENTYPE:
        case DATETIME2NTYPE:
        case DATETIMEOFFSETNTYPE:
          CheckScale(ref.Scale);
          ws.WriteByte(static_cast<uint8_t>(ref.Scale));
          WriteByteLenParamValue(ref.TdsFieldType, ref.UserType, value, ref.Scale);
          break;
        case DECIMALNTYPE:
        case NUMERICNTYPE:
          // The maximum size goes first; precision and scale follow from WriteDecimal, which both
          // branches below reach and which also writes the value.
          ws.WriteByte(GetVarlenSize(ref.TdsFieldType, ref.UserType));
          // An output comes back in the type the call gives it (a server
          // converts the procedure's value into it): the precision and scale
          // the application bound, not those of the value going in.
          if (IsOutput(ref.ParamDirection) && ref.Length != 0)
            WriteDecimal(DeclaredDecimal(value, ref.Length, ref.Scale));
          else
            WriteByteLenParamValue(ref.TdsFieldType, ref.UserType, value, ref.Scale);
          break;
        default:
          ws.WriteByte(GetVarlenSize(ref.TdsFieldType, ref.UserType));
          WriteByteLenParamValue(ref.TdsFieldType, ref.UserType, value, ref.Scale);
      }
      break;
    case 2:
      WriteUShortLenParamValue(ref.TdsFieldType, SupportsPLP(), value);
      break;
    case 3:
      // The callback gets the parameter index and the stream, and writes everything after the type
      // byte; `value` is not read. Without a callback a table type reaches WriteLongLenParamValue,
      // which raises an error for it.
      if (ref.TdsFieldType == TABLETYPE && ref.OnParamSetExtValue)
        ref.OnParamSetExtValue(ref.ParamIndex, ws);
      else
        WriteLongLenParamValue(ref.TdsFieldType, true, value);
      break;
    default:
      throw ETDSError("Unknown lengthType " + std::to_string(details.LengthType));
  }
}

void TTDS7CommandContext::WriteDecimal(const TDeclaredDecimal& decimal) {
  TTDSWriteMemoryStream& ws = *FWriteStream;
  ws.WriteByte(decimal.Precision);
  ws.WriteByte(decimal.Scale);
  if (!decimal.Value) {
    ws.WriteByte(0);
    return;
  }
  // One sign byte and 16 bytes of magnitude, sent at full width however small the number. -1.24 as
  // decimal(5,2) goes as 05 02 11 00 7C followed by 15 zero bytes. The sign byte is 1 for zero and
  // above, 0 for negative.
  ws.WriteByte(17);
  ws.WriteByte(NumericIsNegative(*decimal.Value) ? 0 : 1);
  ws.Write(decimal.Value->val, sizeof decimal.Value->val);
}

// Gives the maximum size for TYPE_INFO, which must match the length byte WriteByteLenParamValue
// writes for a value that is not null: 4 for real and smalldatetime, 8 for float, money and
// datetime.
uint8_t TTDS7CommandContext::GetVarlenSize(uint8_t tdsFieldType, uint32_t userType) const {
  const TTdsTypeDetails& details = (*FTdsTypeToDetails)[tdsFieldType];
  if (!details.LengthSubstitutes) {
    if (tdsFieldType == DECIMALNTYPE || tdsFieldType == NUMERICNTYPE) return 17;
    if (tdsFieldType == GUIDTYPE) return 16;
    return 1;
  }
  const TTdsSizedUserType* sized = FindSizedUserType(userType);
  switch (tdsFieldType) {
    // INTNTYPE covers several integer widths, so the width comes from the user type. Without an
    // integer user type it cannot be known, and guessing would misalign the bytes that follow.
    case INTNTYPE:
      if (!sized || !sized->IsInteger()) throw ETDSError("GetVarlenSize wrong UserType " + std::to_string(userType));
      return sized->Size;
    case BITNTYPE:
      return 1;
    case FLTNTYPE:
      return userType == utReal ? sized->Size : 8;
    case MONEYNTYPE:
      return 8;
    case DATETIMNTYPE:
      return userType == utSmallDateTime ? sized->Size : 8;
    default:
      throw ETDSError("GetVarlenSize unknown param type " + HexText(tdsFieldType));
  }
}

int64_t TTDS7CommandContext::GetValueLength(uint8_t tdsFieldType, const Variant& value) const {
  const bool nchar = (*FTdsTypeToDetails)[tdsFieldType].IsNCharType;
  if (value.IsObject()) {
    TBlob* blob = AsBlob(value);
    KD_ASSERT(blob != nullptr, "a large-value parameter without its object");
    // 8-bit content doubles when it goes out as UTF-16: 100 bytes count as 200. Size already
    // counts bytes for a Unicode blob, so that is taken as it is.
    return blob->IsUnicode() || !nchar ? blob->Size() : blob->Size() * 2;
  }
  if (const VariantArray* array = value.Array()) return array->ElemType == varByte ? static_cast<int64_t>(array->Data.size()) : array->Count();
  if (value.IsNullOrEmpty()) return 0;
  const int64_t chars = static_cast<int64_t>(value.AsString().size());
  return nchar ? chars * 2 : chars;
}

void TTDS7CommandContext::WriteByteLenParamValue(uint8_t tdsFieldType, uint32_t userType, const Variant& value,
                                                 int scale) {
  TTDSWriteMemoryStream& ws = *FWriteStream;
  const bool isDecimal = tdsFieldType == DECIMALNTYPE || tdsFieldType == NUMERICNTYPE;
  // A length of 0 is the NULL of these types. Decimals are left out because their precision and
  // scale must go out even for a NULL; their own case does that.
  if (value.IsNullOrEmpty() && !isDecimal) {
    ws.WriteByte(0);
    return;
  }
  switch (tdsFieldType) {
    case GUIDTYPE: {
      const VariantArray* array = value.Array();
      if (array == nullptr || array->ElemType != varByte || array->Data.size() != 16)
        throw EConvertError(std::string_view("A uniqueidentifier value must be 16 bytes"));
      ws.WriteB_VARBYTE(array->Data.data(), 16);
      return;
    }
    case INTNTYPE: {
      const TTdsSizedUserType* sized = FindSizedUserType(userType);
      if (!sized || !sized->IsInteger()) throw ETDSError("Unknown UserType " + std::to_string(userType));
      std::string name(sized->SqlName);  // messages name the type in lower case
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      // Range-checked against the user type before the length byte is written, so 40000 as
      // smallint is refused although a wider integer could carry it. A smallint of -2 goes as 02
      // FE FF.
      const int64_t v = IntegerIn(value, sized->Low, sized->High, name.c_str());
      ws.WriteByte(sized->Size);
      WriteLE(ws, static_cast<uint64_t>(v), sized->Size);
      return;
    }
    case DATENTYPE: {
      int64_t days;
      double fraction;
      if (value.Type() == varSQLTimeStamp || value.Type() == varSQLTimeStampOffset) {
        const TSQLTimeStampOffset s = value.AsSQLTimeStampOffset();
        // The time fields are passed as zeros because a date does not send them.
        CheckTimeStamp(s.Year, s.Month, s.Day, 0, 0, 0, 0);
        days = DayNumber(s.Year, s.Month, s.Day);
      } else {
        SplitDateTime(value.AsDate(), days, fraction);
        // Moves the TDateTime day to the count from 0001-01-01: 1900-01-01 is 2 + 693593 = 693595.
        // The fraction is dropped, since the type has no time of day.
        days += DayOfDateZero;
      }
      if (days < 0 || days > LastDayNumber) RaiseDateRange("The date is outside 0001-01-01 .. 9999-12-31");
      ws.WriteByte(3);
      WriteLE(ws, static_cast<uint64_t>(days), 3);
      return;
    }
    case TIMENTYPE: {
      CheckScale(scale);
      // Digits beyond the scale are cut, so the time cannot run over into the next day. 01:02:03.5
      // is 37235000000 units and at scale 3 becomes 37235000000 / 10^4 = 3723500.
      const uint64_t units = TimeOfDayUnits(value) / static_cast<uint64_t>(Pow10(MaxScale - scale));
      ws.WriteByte(static_cast<uint8_t>(TimeLength(scale)));
      WriteLE(ws, units, TimeLength(scale));
      return;
    }
    case DATETIME2NTYPE: {
      CheckScale(scale);
      const TSQLTimeStamp s = value.AsSQLTimeStamp();
      ws.WriteByte(static_cast<uint8_t>(TimeLength(scale) + 3));
      // Shares the encoder of datetimeoffset with an offset of 0. The length byte above covers the
      // time plus 3 day bytes, 8 in all at scale 7.
      EncodeScaledStamp(ws, TSQLTimeStampOffset{s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, s.Fractions, 0, 0},
                        scale);
      return;
    }
    case DATETIMEOFFSETNTYPE: {
      CheckScale(scale);
      const TSQLTimeStampOffset s = value.AsSQLTimeStampOffset();
      // The two parts are added as they stand, so both carry the sign: -03:30 is -3 * 60 - 30 =
      // -210. The limit of 840 minutes is 14 hours.
      const int offset = s.TimeZoneHour * 60 + s.TimeZoneMinute;
      if (offset < -840 || offset > 840) RaiseDateRange("Time zone offset " + std::to_string(offset) + " minutes is out of range");
      // Three day bytes and two offset bytes follow the time, which makes 10 at scale 7.
      ws.WriteByte(static_cast<uint8_t>(TimeLength(scale) + 5));
      EncodeScaledStamp(ws, s, scale);
      WriteLE(ws, static_cast<uint16_t>(offset), 2);
      return;
    }
    case BITNTYPE:
      ws.WriteByte(1);
      ws.WriteByte(value.AsBoolean() ? 1 : 0);
      return;
    case DECIMALNTYPE:
    case NUMERICNTYPE: {
      const uint8_t widest = TdsVersion() >= TdsVersions::TDS71 ? 29 : 28;
      if (value.IsNullOrEmpty()) {
        WriteDecimal(TDeclaredDecimal{widest, 0, std::nullopt});
        return;
      }
      SqlNumericStruct n = DecimalValue(value);
      if (n.precision == 0) n.precision = widest;
      WriteDecimal(TDeclaredDecimal{n.precision, n.scale, n});
      return;
    }
    case FLTNTYPE: {
      // AsCurrency returns the amount times 10000, so 12.34 arrives as 123400 and is divided back.
      double v = userType == utDecimal ? static_cast<double>(value.AsCurrency()) / 10000 : value.AsDouble();
      if (userType == utReal) {
        // A finite double beyond the float range has no float to become. NaN and infinity are let
        // past this test and are not reported as out of range.
        if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
          RaiseRange("Value is out of range for real");
        ws.WriteByte(4);
        ws.WriteSingle(static_cast<float>(v));
      } else {
        ws.WriteByte(8);
        ws.WriteDouble(v);
      }
      return;
    }
    case MONEYNTYPE: {
      int64_t money = 0;
      try {
        money = value.AsCurrency();
      } catch (const EVariantOverflowError&) {
        RaiseRange("Value is out of range for money");
      }
      ws.WriteByte(8);
      // The high half of a money value goes first, each half in little-endian order. 1.00 is 10000
      // units, so the bytes are 00 00 00 00 10 27 00 00.
      ws.WriteDWord(static_cast<uint32_t>(static_cast<uint64_t>(money) >> 32));
      ws.WriteDWord(static_cast<uint32_t>(money));
      return;
    }
    case DATETIMNTYPE: {
      int64_t days;
      double fraction;
      if (value.Type() == varSQLTimeStamp || value.Type() == varSQLTimeStampOffset) {
        const TSQLTimeStampOffset s = value.AsSQLTimeStampOffset();
        CheckTimeStamp(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, s.Fractions);
        // Brought back to TDateTime days so that the subtraction after the branches serves both of
        // them.
        days = DayNumber(s.Year, s.Month, s.Day) - DayOfDateZero;
        fraction = static_cast<double>(TimeOfDayUnits(value)) / static_cast<double>(HundredNsPerDay);
      } else {
        SplitDateTime(value.AsDate(), days, fraction);
      }
      days -= DayOfDateTimeZero;
      if (userType == utSmallDateTime) {
        // smalldatetime counts whole minutes: 23:59:30 is 1439.5 and rounds to 1440, one more than
        // a day has room for.
        int64_t minutes = std::llround(fraction * 1440);
        if (minutes >= 1440) {  // rounds up into the next day
          minutes = 0;
          ++days;
        }
        // Checked after rounding, because the last minute of 2079-06-06 can round into a day that
        // no longer fits the two bytes.
        if (days < 0 || days > SmallDateTimeLastDay)
          RaiseDateRange("The date is outside the smalldatetime range 1900-01-01 .. 2079-06-06");
        ws.WriteByte(4);
        WriteLE(ws, static_cast<uint64_t>(days), 2);
        WriteLE(ws, static_cast<uint64_t>(minutes), 2);
      } else {
        if (days < DateTimeFirstDay || days > DateTimeLastDay)
          RaiseDateRange("The date is outside the datetime range 1753-01-01 .. 9999-12-31");
        // Noon is 12960000 ticks of 1/300 s. Unlike smalldatetime, a time that rounds up to
        // midnight is held at the last tick and does not move the day.
        const int64_t ticks = std::min<int64_t>(std::llround(fraction * TicksPerDay), TicksPerDay - 1);
        ws.WriteByte(8);
        ws.WriteInt32(static_cast<int32_t>(days));
        ws.WriteInt32(static_cast<int32_t>(ticks));
      }
      return;
    }
    default:
      throw ETDSError("LENGTH_TYPE_BYTE: TdsFieldType " + std::to_string(tdsFieldType) + " not implemented yet");
  }
}

// supportPLP must say the same as the maximum length already sent for this parameter or column,
// because the server picks the form it expects from that. It also decides how NULL looks: eight
// bytes of FF, or two.
void TTDS7CommandContext::WriteUShortLenParamValue(uint8_t tdsFieldType, bool supportPLP, const Variant& value) {
  TTDSWriteMemoryStream& ws = *FWriteStream;
  if (value.IsNullOrEmpty()) {
    if (supportPLP)
      ws.WriteUInt64(PlpNull);
    else
      ws.WriteWord(0xFFFF);
    return;
  }
  Bytes bytes;
  switch (tdsFieldType) {
    case BIGVARBINTYPE:
      bytes = BinaryBytes(value);
      break;
    case BIGVARCHRTYPE:
    case NVARCHARTYPE:
    case XMLTYPE:
      bytes = TextBytes(value, (*FTdsTypeToDetails)[tdsFieldType].IsNCharType, ParamCodePage());
      break;
    default:
      throw ETDSError("LENGTH_TYPE_USHORT: TdsFieldType " + std::to_string(tdsFieldType) + " not implemented yet");
  }
  // Gives an empty PLP value a real address to pass. In the other form an empty value skips
  // WriteUS_VARBYTE, because the TDS 7 stream marks NULL with the length it writes for empty data.
  static const uint8_t none = 0;
  if (supportPLP) {
    ws.WriteUS_VARBYTE(bytes.empty() ? &none : bytes.data(), bytes.size(), true);
  } else if (bytes.empty()) {
    ws.WriteWord(0);  // an empty value, not NULL
  } else {
    ws.WriteUS_VARBYTE(bytes.data(), bytes.size(), false);
  }
}

void TTDS7CommandContext::WriteLongLenParamValue(uint8_t tdsFieldType, bool writeVariantMaxLen, const Variant& value) {
  TTDSWriteMemoryStream& ws = *FWriteStream;
  switch (tdsFieldType) {
    case IMAGETYPE:
    case TEXTTYPE:
    case NTEXTTYPE: {
      if (value.IsNullOrEmpty()) {
        // All bits set means NULL here; a length of 0 is an empty value and goes through the
        // normal path below.
        ws.WriteDWord(0xFFFFFFFF);
        return;
      }
      Bytes bytes;
      if (tdsFieldType == IMAGETYPE) {
        const VariantArray* array = value.Array();
        // Strings are refused for image, although BinaryBytes would accept them and send their raw
        // code units.
        if ((array == nullptr || array->ElemType != varByte) && AsBlob(value) == nullptr)
          throw ETDSError(std::string_view("Not an array or Blob"));
        bytes = BinaryBytes(value);
      } else {
        bytes = TextBytes(value, tdsFieldType == NTEXTTYPE, ParamCodePage());
      }
      if (bytes.size() >= 0x7FFFFFFF) RaiseRange("The value is larger than 2 GB");
      ws.WriteDWord(static_cast<uint32_t>(bytes.size()));
      ws.Write(bytes.data(), bytes.size());
      return;
    }
    case SSVARIANTTYPE:
      AddVariantParam(writeVariantMaxLen, value);
      return;
    default:
      throw ETDSError("LENGTH_TYPE_LONG: TdsFieldType " + std::to_string(tdsFieldType) + " not implemented yet");
  }
}

void TTDS7CommandContext::AddVariantParam(bool withMaxLen, const Variant& value) {
  TTDSWriteMemoryStream& ws = *FWriteStream;
  // A total length of 0 is the NULL of sql_variant. A real value is never that short, since its
  // base type and property count alone take two bytes.
  if (value.IsNullOrEmpty()) {
    if (withMaxLen) ws.WriteDWord(0);
    ws.WriteDWord(0);
    return;
  }
  uint8_t baseType;
  if (value.IsArray() || value.IsObject()) {
    baseType = BIGVARBINTYPE;
  } else {
    const uint32_t kind = value.Type();
    // Keeps the type code within the range of the lookup that follows.
    if (kind > 258) throw ETDSError("Variant type " + std::to_string(kind) + " out of VariantTypeToTdsParamType size");
    baseType = VariantTypeToTdsParamType(kind);
    if (baseType == 0) throw ETDSError("Unknown VariantTypeToTdsParamType " + std::to_string(kind));
  }
  // Integers go in the narrowest integer type that holds them: a negative
  // 8-bit value is no tinyint, a large unsigned one no int.
  int64_t integer = 0;
  if (baseType == INT1TYPE || baseType == INT2TYPE || baseType == INT4TYPE || baseType == INT8TYPE) {
    integer = IntegerIn(value, INT64_MIN, INT64_MAX, "bigint");
    // Each test sees the type the one before it chose, so a value can climb several steps: 70000
    // starting as INT1TYPE moves to INT2TYPE and then INT4TYPE, while -5 stops at INT2TYPE.
    if (baseType == INT1TYPE && (integer < 0 || integer > 255)) baseType = INT2TYPE;
    if (baseType == INT2TYPE && (integer < INT16_MIN || integer > INT16_MAX)) baseType = INT4TYPE;
    if (baseType == INT4TYPE && (integer < INT32_MIN || integer > INT32_MAX)) baseType = INT8TYPE;
  }
  const TTdsTypeDetails& details = (*FTdsTypeToDetails)[baseType];
  KD_ASSERT(!details.Name.empty(), "sql_variant base type without a row");

  // The total length stands in front of the content, so the content is built in a buffer of its
  // own and copied once its size is known.
  TTDS7WriteMemoryStream buffer;
  buffer.WriteByte(baseType);
  // The server finds the start of the data through this count, so it has to match the properties
  // written after it: the collation for text, and the maximum length for text and binary.
  buffer.WriteByte(details.PropBytes);
  if (details.IsCharType && TdsVersion() >= TdsVersions::TDS71) {
    uint8_t wire[TTDSCollation::WireSize];
    ParamCollation(details.IsAnsiType).ToWire(wire);
    buffer.Write(wire, sizeof wire);
  }
  switch (baseType) {
    case BIGVARCHRTYPE:
    case NVARCHARTYPE:
    case BIGVARBINTYPE: {
      const Bytes bytes =
          baseType == BIGVARBINTYPE ? BinaryBytes(value) : TextBytes(value, baseType == NVARCHARTYPE, ParamCodePage());
      // Tested before the cast to 16 bits below. The limit applies to the bytes after conversion:
      // 4001 UTF-16 units are 8002 bytes and are refused.
      if (bytes.size() > MaxVariantBytes)
        RaiseRange("A sql_variant value holds at most " +
                   std::to_string(baseType == NVARCHARTYPE ? MaxVariantChars : MaxVariantBytes) +
                   (baseType == NVARCHARTYPE ? " characters" : " bytes"));
      buffer.WriteWord(static_cast<uint16_t>(bytes.size()));  // the maximum-length property
      buffer.Write(bytes.data(), bytes.size());
      break;
    }
    case INT1TYPE:
    case INT2TYPE:
    case INT4TYPE:
    case INT8TYPE:
      // No length precedes the number, because the base type fixes its width.
      WriteLE(buffer, static_cast<uint64_t>(integer), details.MaxLength);
      break;
    case BITTYPE:
      buffer.WriteByte(value.AsBoolean() ? 1 : 0);
      break;
    case FLT4TYPE:
      buffer.WriteSingle(static_cast<float>(value.AsDouble()));
      break;
    case FLT8TYPE:
      buffer.WriteDouble(value.AsDouble());
      break;
    case DATETIMETYPE: {
      int64_t days;
      double fraction;
      SplitDateTime(value.AsDate(), days, fraction);
      days -= DayOfDateTimeZero;
      if (days < DateTimeFirstDay || days > DateTimeLastDay)
        RaiseDateRange("The date is outside the datetime range 1753-01-01 .. 9999-12-31");
      buffer.WriteInt32(static_cast<int32_t>(days));
      buffer.WriteInt32(static_cast<int32_t>(std::min<int64_t>(std::llround(fraction * TicksPerDay), TicksPerDay - 1)));
      break;
    }
    default:
      throw ETDSError("AddVariantParam " + HexText(baseType, 2) + " not implemented yet");
  }
  // Counts the base type, the property count, the properties and the data. An int has no
  // properties, so it takes 1 + 1 + 4 = 6.
  const uint32_t length = static_cast<uint32_t>(buffer.WritePosition());
  // A parameter carries the maximum length as part of its TYPE_INFO. Table rows pass false,
  // because AddColmetadataTVP has already given it for the column.
  if (withMaxLen) ws.WriteDWord(length);
  ws.WriteDWord(length);
  ws.Write(buffer.GetBuffer(), length);
}

WideString TTDS7CommandContext::GetParamDeclaration(const TTDSParamRef& ref, const Variant& value) const {
  const TTdsTypeDetails& details = (*FTdsTypeToDetails)[ref.TdsFieldType];
  const bool pre72 = TdsVersion() < TdsVersions::TDS72;
  // Puts the argument in place of the first %s; a format without one comes back unchanged.
  auto fill = [&](std::string_view argument) {
    std::string fmt(details.Fmt);
    const size_t at = fmt.find("%s");
    if (at != std::string::npos) fmt.replace(at, 2, argument);
    return fmt;
  };
  std::string decl;
  if (ref.TdsFieldType == XMLTYPE) {
    decl = "XML";
  } else if (ref.TdsFieldType == TABLETYPE) {
    return TableTypeDeclaration(value);
  } else if (details.Fmt.empty()) {
    decl = "SQL_VARIANT";
  } else if (details.HasScaleAndPrecision) {
    // A parameter declared with a precision keeps it whatever its value (so a
    // prepared statement's declaration stays the same from value to value);
    // otherwise the value's own precision and scale.
    int precision = 8, scale = 2;
    if (ref.Length != 0) {
      precision = ref.Length;
      scale = ref.Scale;
    } else if (!value.IsNullOrEmpty()) {
      // The same DecimalValue prepares the number in WriteByteLenParamValue, so declaration and
      // value agree on precision and scale.
      const SqlNumericStruct n = DecimalValue(value);
      precision = n.precision == 0 ? 29 : n.precision;
      scale = n.scale;
    }
    if (precision < 1 || precision > MaxPrecision || scale < 0 || scale > precision)
      RaiseRange("Precision " + std::to_string(precision) + " and scale " + std::to_string(scale) +
                 " are out of range for decimal");
    std::string fmt(details.Fmt);
    fmt.replace(fmt.find("%d"), 2, std::to_string(precision));
    // The first replacement has used up the first %d, so this search finds the one for the scale.
    // The order of the two lines matters.
    fmt.replace(fmt.find("%d"), 2, std::to_string(scale));
    decl = fmt;
  } else if (details.FmtHasLength) {
    switch (ref.TdsFieldType) {
      case TIMENTYPE:
      case DATETIME2NTYPE:
      case DATETIMEOFFSETNTYPE:
        CheckScale(ref.Scale);
        decl = fill(std::to_string(ref.Scale));
        break;
      default: {
        // A NULL input declares the smallest length; a NULL that comes back
        // as output keeps the full one, so the returned value is not cut.
        if (value.IsNullOrEmpty() && !IsOutput(ref.ParamDirection)) {
          decl = fill(pre72 ? "1" : "MAX");
          break;
        }
        switch (ref.TdsFieldType) {
          case IMAGETYPE:
            decl = std::string(details.Fmt);
            break;
          case VARBINARYTYPE: case BINARYTYPE: case BIGVARBINTYPE: case VARCHARTYPE:
          case CHARTYPE: case BIGVARCHRTYPE: case BIGCHARTYPE:
            // The length does not follow the value, so the declaration stays the same from one
            // value to the next. MAX exists from TDS 7.2 on; before that the largest plain length
            // is used, 8000 bytes here and 4000 characters for UTF-16 types.
            decl = fill(pre72 ? "8000" : "MAX");
            break;
          case BIGBINARYTYPE:
            decl = fill("8000");
            break;
          case NVARCHARTYPE:
          case NCHARTYPE:
            decl = fill(pre72 ? "4000" : "MAX");
            break;
          default:
            throw ETDSError("Unknown TdsFieldType " + HexText(ref.TdsFieldType, 2));
        }
      }
    }
  } else if (const TTdsSizedUserType* sized = DeclaredBySize(ref)) {
    decl = std::string(sized->SqlName);
  } else if (ref.TdsFieldType == INTNTYPE) {
    throw ETDSError("GetParamDeclaration: Unknown UserType " + std::to_string(ref.UserType));
  } else {
    decl = std::string(details.Fmt);
  }
  // Any direction other than input is marked. A table type has returned earlier and so does not
  // get the keyword, READONLY being part of its text.
  if (ref.ParamDirection != TParamDirection::pdInput && ref.TdsFieldType != NULLTYPE) decl += " OUTPUT";
  return Utf8ToUtf16(decl);
}

// Sends the declaration list as an unnamed ntext parameter of its own. ptDefinition leaves out the
// maximum-length word that values get, and FReturnParamBase grows by one for the extra parameter.
void TTDS7CommandContext::WriteParamsDeclaration() {
  TTDSParamRef definition;
  InitParamRef(definition, TTdsParamType::ptDefinition, TdsParamStatus::Input, 0, NTEXTTYPE);
  WriteParam(definition, Variant(ParamsDeclaration()));
  ++FReturnParamBase;
}

namespace {

// Whether a parameter's declaration reads more of its value than whether it is null.
bool DeclarationReadsValue(const TTDSParamRef& ref, const TTdsTypeDetails& details) {
  return ref.TdsFieldType == TABLETYPE || (details.HasScaleAndPrecision && ref.Length == 0);
}

// A value standing for any that is not null, where a declaration reads no more of it.
const Variant& NotNullStandIn() {
  static const TKdNeverDestroyed<Variant> value(int32_t{0});
  return *value;
}

// Compares the fields GetParamDeclaration reads from a reference. If that method starts to read
// another one, it has to be added here, or ParamsDeclaration would reuse a type that does not fit.
bool DeclaredAlike(const TTDSParamRef& a, const TTDSParamRef& b) {
  return a.TdsFieldType == b.TdsFieldType && a.UserType == b.UserType && a.Length == b.Length &&
         a.Scale == b.Scale && a.ParamDirection == b.ParamDirection;
}

}  // namespace

// Returns the type text when it holds for any value, and an empty string when it depends on the
// value. Before TDS 7.2 an nvarchar input declares length 4000 for a value but 1 for NULL, so the
// result is empty; with MAX for both it is not.
WideString TTDS7CommandContext::FixedDeclaration(const TTDSParamRef& ref) const {
  if (DeclarationReadsValue(ref, (*FTdsTypeToDetails)[ref.TdsFieldType])) return {};
  WideString type = GetParamDeclaration(ref, NotNullStandIn());
  return type == GetParamDeclaration(ref, Variant()) ? type : WideString();
}

WideString TTDS7CommandContext::ParamsDeclaration() {
  // A chunk of a parameter array repeats every parameter once per set: the
  // type a parameter is declared with, null and not null, is made once, and
  // its value is looked at only when the two differ.
  struct TMadeType {
    const TTDSParamRef* Ref = nullptr;
    WideString Types[2];  // not null, null
    bool ReadsNull = false;
  };
  // Indexed by ParamIndex. For 100 sets of 3 parameters that are declared alike, the list has 300
  // entries but needs 6 type texts, two for each parameter.
  std::vector<TMadeType> made;
  static const TKdNeverDestroyed<Variant> none;
  KD_ASSERT(OnParamGetValue != nullptr, "parameters without a value callback");
  const auto valueOf = [this](const TTDSParamRef& ref) -> const Variant& {
    const Variant* found = OnParamGetValue(ref.ParamIndex, ref.ItemIndex);
    return found != nullptr ? *found : *none;
  };
  WideString list;
  list.reserve(ParamRefs.size() * 16);
  for (const TTDSParamRef& ref : ParamRefs) {
    if (ref.SkipParam || (ref.ParamDirection == TParamDirection::pdResult && !FForceAddResultParam)) continue;
    // The names go into SQL text: only plain identifiers may.
    if (!IsPlainParamName(ref.Name))
      throw ETDSError(u"Parameter name \"" + ref.Name + u"\" is not a valid identifier");
    if (!list.empty()) list += u',';
    list += u'@';
    list += ref.Name;
    list += u' ';
    // These cannot use the cache: the first kind varies with the value, and a negative index has
    // no slot.
    if (DeclarationReadsValue(ref, (*FTdsTypeToDetails)[ref.TdsFieldType]) || ref.ParamIndex < 0) {
      list += GetParamDeclaration(ref, valueOf(ref));
      continue;
    }
    // Grown before the reference to the slot is taken, since resizing moves the slots. The Ref
    // pointers aim into ParamRefs, which must not change during the loop.
    if (made.size() <= size_t(ref.ParamIndex)) made.resize(size_t(ref.ParamIndex) + 1);
    TMadeType& type = made[size_t(ref.ParamIndex)];
    if (type.Ref == nullptr || !DeclaredAlike(*type.Ref, ref)) {
      type = {&ref, {GetParamDeclaration(ref, NotNullStandIn()), GetParamDeclaration(ref, *none)}};
      type.ReadsNull = type.Types[0] != type.Types[1];
    }
    // The value callback runs only when the null and not-null texts differ; otherwise the first
    // text serves both.
    list += type.Types[type.ReadsNull && valueOf(ref).IsNullOrEmpty() ? 1 : 0];
  }
  return list;
}

void TTDS7CommandContext::AddColmetadataTVP(bool isTimestamp, uint16_t flags, int32_t size, int32_t scale,
                                            int32_t length, WideStringView fieldName, const TTDSCollation& collation,
                                            const TTdsTypeDetails& typeDetails, uint8_t tdsFieldType,
                                            uint16_t dataType) {
  TTDSWriteMemoryStream& ws = *FWriteStream;
  const uint32_t userType = isTimestamp ? utTimestamp : utNone;
  if (TdsVersion() >= TdsVersions::TDS72)
    ws.WriteDWord(userType);
  else
    ws.WriteWord(static_cast<uint16_t>(userType));
  // Flags, type, type details, collation and name follow the user type in the fixed order of
  // column metadata. The user type above takes four bytes from TDS 7.2 on and two before.
  ws.WriteWord(flags);
  ws.WriteByte(tdsFieldType);
  switch (typeDetails.LengthType) {
    case 1:
      // For decimals `length` carries the precision, so the bytes are size, precision, scale.
      if (dataType == dtBCD || dataType == dtFMTBCD || dataType == dtODBCNumeric || dataType == dtODBCDecimal) {
        ws.WriteByte(static_cast<uint8_t>(size));
        ws.WriteByte(static_cast<uint8_t>(length));
        ws.WriteByte(static_cast<uint8_t>(scale));
      } else if (dataType == dtBool || dataType == dtODBCBit) {
        ws.WriteByte(1);
      } else if (dataType == dtGuid) {
        ws.WriteByte(16);
      } else if (tdsFieldType == TIMENTYPE || tdsFieldType == DATETIME2NTYPE || tdsFieldType == DATETIMEOFFSETNTYPE) {
        CheckScale(scale);
        ws.WriteByte(static_cast<uint8_t>(scale));
      } else if (tdsFieldType != DATENTYPE) {
        ws.WriteByte(static_cast<uint8_t>(size));
      }
      break;
    case 2:
      // A length of 0 stands for MAX, and WriteTableValue sends the cells of such a column as PLP.
      // Other lengths count characters for UTF-16 types, so 50 becomes 100 bytes.
      if (length == 0)
        ws.WriteWord(0xFFFF);
      else
        ws.WriteWord(static_cast<uint16_t>(typeDetails.IsNCharType ? length * 2 : length));
      break;
    case 3:
      ws.WriteDWord(length == 0 ? 0x7FFFFFFF : static_cast<uint32_t>(length));
      break;
    default:
      break;
  }
  if (typeDetails.IsCharType && TdsVersion() >= TdsVersions::TDS71) WriteCollation(collation);
  ws.WriteB_VARCHARW(fieldName);
}

void TTDS7CommandContext::WriteTableValue(WideStringView schemaName, WideStringView typeName,
                                          const std::vector<TTDSTableColumn>& columns,
                                          const TTDSTableRowEvent& nextRow) {
  TTDSWriteMemoryStream& ws = *FWriteStream;
  // 0xFFFF in the column count field means that there is no column metadata, so it cannot serve as
  // a real count.
  if (columns.empty() || columns.size() >= 0xFFFF)
    throw ETDSError("A table-valued parameter of " + std::to_string(columns.size()) + " columns");
  ws.WriteByte(0);  // no database name
  ws.WriteB_VARCHARW(schemaName);
  ws.WriteB_VARCHARW(typeName);
  ws.WriteWord(static_cast<uint16_t>(columns.size()));
  for (const TTDSTableColumn& column : columns) {
    const TTdsTypeDetails& details = (*FTdsTypeToDetails)[column.TdsFieldType];
    if (details.Name.empty()) throw ETDSError("Unknown DataType " + std::to_string(column.DataType));
    AddColmetadataTVP(column.IsTimestamp, column.Flags, column.Size, column.Scale, column.Length, WideStringView(),
                      ParamCollation(details.IsAnsiType), details, column.TdsFieldType, column.DataType);
  }
  ws.WriteByte(0);  // no ordering
  std::vector<Variant> values;
  // The callback fills the same vector for each row and returns false after the last one. Rows are
  // written as they come, so the table is not gathered in memory as variants first.
  while (nextRow(values)) {
    // A row carries no count of its own: the server reads as many cells as the metadata named, and
    // a missing or extra one would shift what follows. The test comes before the row marker.
    if (values.size() != columns.size())
      throw ETDSError("A row of " + std::to_string(values.size()) + " values for " + std::to_string(columns.size()) +
                      " columns");
    ws.WriteByte(1);  // a row
    for (size_t i = 0; i < columns.size(); ++i) {
      const TTDSTableColumn& column = columns[i];
      switch ((*FTdsTypeToDetails)[column.TdsFieldType].LengthType) {
        case 1:
          WriteByteLenParamValue(column.TdsFieldType, column.UserType, values[i], column.Scale);
          break;
        case 2:
          // PLP is used for columns whose metadata announced MAX, that is a length of 0. A column
          // with a fixed limit uses two-byte lengths even where PLP is supported.
          WriteUShortLenParamValue(column.TdsFieldType, column.Length == 0 && SupportsPLP(), values[i]);
          break;
        default:
          WriteLongLenParamValue(column.TdsFieldType, false, values[i]);
      }
    }
  }
  ws.WriteByte(0);  // the end
}

}  // namespace tarnell
