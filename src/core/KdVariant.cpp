/*
 * Converts a tagged value, with FType naming the kind and FValue holding the data, into numbers,
 * text, dates, decimals and time stamps. Integer reads try TryIntegral first, so exact integers
 * never pass through a double; what is left goes through RealValue and is rounded by RoundTo.
 * Strings are parsed from their AsAnsiString form, and decimals are built from text. ChangeType
 * picks the matching As method and wraps its result. A kind or text that cannot be converted
 * raises EVariantTypeCastError, and a number outside the target's range raises
 * EVariantOverflowError.
 */
#include "core/KdVariant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <strings.h>

#include "core/KdCodePage.h"
#include "core/KdFunctions.h"
#include "core/MemUtils.h"

namespace tarnell {
namespace {

// ---- text helpers -------------------------------------------------------

// The ASCII text of a string kind (other characters make it no number/date).
std::string Trimmed(const std::string& text) {
  // Cuts spaces and tabs only; a line break stays in the text and makes the integer and date
  // parsers refuse it.
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

// Decimal, or hexadecimal after "$" or "0x"; an optional sign before either.
bool ParseIntegerText(const std::string& raw, bool& negative, uint64_t& magnitude) {
  // Answers sign and magnitude apart, so that the caller applies its own limits: "-$1F" gives
  // negative and 31. A false result means "not an integer that fits 64 bits", and the callers then
  // try the text as a real number.
  std::string text = Trimmed(raw);
  negative = false;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int base = 10;
  // After a lone sign, i equals the text length; compare accepts that position, and the length
  // test below then refuses the text.
  if (text.compare(i, 1, "$") == 0) {
    base = 16, i += 1;
  } else if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0) {
    base = 16, i += 2;
  }
  if (i >= text.size()) return false;
  const char* end = text.data() + text.size();
  // from_chars reads no sign for an unsigned target, so "--5" and "$-5" fail. The end test refuses
  // trailing characters, as in "12x" or "1.5".
  const auto r = std::from_chars(text.data() + i, end, magnitude, base);
  return r.ec == std::errc() && r.ptr == end;
}

bool ParseRealText(const std::string& raw, double& value) { return TryTextToDouble(Trimmed(raw), value); }

std::string FloatText(double value, int digits) {
  std::string text = DoubleToText(value, digits);
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c == 'e' ? 'E' : c; });
  const size_t e = text.find('E');
  if (e != std::string::npos) {  // "1E+20" -> "1E20", "1E-05" -> "1E-5"
    std::string exponent = text.substr(e + 1);
    const bool minus = exponent[0] == '-';
    // k steps over the sign and the leading zeros but stops at the last digit, so an exponent is
    // never left empty.
    size_t k = (exponent[0] == '-' || exponent[0] == '+') ? 1 : 0;
    while (k + 1 < exponent.size() && exponent[k] == '0') ++k;
    text = text.substr(0, e + 1) + (minus ? "-" : "") + exponent.substr(k);
  }
  return text;
}

std::string CurrencyText(int64_t scaled) {
  const bool negative = scaled < 0;
  // Negating in unsigned arithmetic also works for the lowest int64_t, whose positive counterpart
  // does not exist as a signed value.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction) {
    char buf[8];
    // The padding to four digits keeps the place value: a scaled 10005 has fraction 5, printed as
    // ".0005", giving "1.0005". A scaled -12500 gives ".2500", trimmed to "-1.25".
    std::snprintf(buf, sizeof buf, ".%04u", static_cast<unsigned>(fraction));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text;
}

// en-US: M/d/yyyy h:mm:ss AM; the date alone at midnight, the time alone on day 0.
std::string DateText(TDateTime value) {
  TDateTimeParts p;
  // A value that cannot be decoded as a date is still shown, as a plain number.
  if (!TryDecodeDateTime(value, p)) return FloatText(value, 15);
  char buf[64];
  std::string text;
  // Milliseconds count as a time although they are not printed, so a day with only 5 ms set shows
  // "12:00:00 AM" after its date. Zero itself has no time and therefore prints as a date.
  const bool hasTime = p.Hour || p.Minute || p.Second || p.MSec;
  if (std::trunc(value) != 0 || !hasTime) {
    std::snprintf(buf, sizeof buf, "%d/%d/%04d", p.Month, p.Day, p.Year);
    text = buf;
  }
  if (hasTime) {
    // Hours 0 and 12 both show as 12, and 13 shows as 1; the AM or PM suffix tells them apart.
    const int hour12 = p.Hour % 12 == 0 ? 12 : p.Hour % 12;
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d %s", hour12, p.Minute, p.Second, p.Hour < 12 ? "AM" : "PM");
    if (!text.empty()) text += ' ';
    text += buf;
  }
  return text;
}

std::string TimeStampText(int year, int month, int day, int hour, int minute, int second, uint32_t fractions) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string text(buf);
  if (fractions) {
    // Nanoseconds are padded to nine digits before the trailing zeros go: 500000000 becomes ".5"
    // and 1000000 becomes ".001".
    std::snprintf(buf, sizeof buf, ".%09u", fractions);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    text += f;
  }
  return text;
}

// Reads a date, a time, or both: yyyy-mm-dd or m/d/yyyy, then h:nn[:ss[.fff]] [AM|PM].
bool ParseDateText(const std::string& raw, TDateTime& value) {
  // Scans once from left to right with the shared position i, which the two lambdas below advance
  // as they match. Any character that fits no expected place makes the whole text fail.
  const std::string text = Trimmed(raw);
  size_t i = 0;
  // Reads up to maxDigits digits and answers whether there was at least one. A longer run is not
  // refused here; its remaining digits fail at whatever the caller expects next.
  auto number = [&](int& out, int maxDigits) {
    const size_t start = i;
    out = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < size_t(maxDigits))
      out = out * 10 + (text[i++] - '0');
    return i > start;
  };
  auto skip = [&](char c) {
    if (i < text.size() && text[i] == c) return ++i, true;
    return false;
  };
  TDateTime date = 0, time = 0;
  bool hasDate = false, hasTime = false;
  int a, b, c;
  const size_t mark = i;
  if (number(a, 4) && (skip('-') || skip('/'))) {
    // The separator just read chooses the field order and must appear again: "2024-03-05" is year,
    // month, day, while "3/5/2024" is month, day, year.
    const char sep = text[i - 1];
    if (!number(b, 2) || !skip(sep) || !number(c, 4)) return false;
    const bool ok = sep == '-' ? TryMakeDate(a, b, c, date) : TryMakeDate(c, a, b, date);
    if (!ok) return false;
    hasDate = true;
    if (i < text.size() && !skip('T') && !skip(' ')) return false;
    while (skip(' ')) {
    }
  } else {
    // What looked like the first date field may be an hour, as the 10 in "10:30", so the scan goes
    // back to the start and reads it as a time.
    i = mark;
  }
  if (i < text.size()) {
    int hour, minute, second = 0, msec = 0;
    if (!number(hour, 2) || !skip(':') || !number(minute, 2)) return false;
    if (skip(':')) {
      if (!number(second, 2)) return false;
      if (skip('.')) {
        const size_t start = i;
        int digits;
        if (!number(digits, 3)) return false;
        // Scales a short fraction to milliseconds: ".5" becomes 500 and ".05" becomes 50. Digits
        // after the third are skipped without rounding, so ".1239" gives 123.
        for (size_t n = i - start; n < 3; ++n) digits *= 10;
        msec = digits;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      }
    }
    while (skip(' ')) {
    }
    if (i < text.size()) {
      const std::string suffix = text.substr(i);
      const bool pm = suffix == "PM" || suffix == "pm";
      if (!pm && suffix != "AM" && suffix != "am") return false;
      // With a suffix the hour must be 1 to 12, so "13:00 PM" is refused. The remainder by 12
      // turns 12 AM into 0 and 12 PM into 12.
      if (hour < 1 || hour > 12) return false;
      hour = hour % 12 + (pm ? 12 : 0);
      i = text.size();
    }
    if (!TryMakeTime(hour, minute, second, msec, time)) return false;
    hasTime = true;
  }
  if (!hasDate && !hasTime) return false;
  // The fraction of a TDateTime is the time of day whatever the sign of the day, so before day 0
  // it is subtracted: day -1 at 6:00 is -1.25, not -0.75.
  value = date >= 0 ? date + time : date - time;
  return true;
}

// Rounds half to even (the OLE rule) and checks the range of T.
template <class T>
bool RoundTo(double value, T& out) {
  if (!std::isfinite(value)) return false;
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  const double r = std::nearbyint(value);  // default rounding mode: to nearest, ties to even
  // For 64-bit types the maximum becomes 2^63 or 2^64 as a double, and adding 1 does not change
  // it. The >= therefore refuses exactly the first value that does not fit, before the cast would
  // be undefined.
  if (r < static_cast<double>(std::numeric_limits<T>::min()) ||
      r >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
    return false;
  out = static_cast<T>(r);
  return true;
}

}  // namespace

// ---- errors ----------------------------------------------------------------

std::string VarTypeName(VarType type) {
  // varArray is a flag on top of the element type; it is stripped and the element named by a
  // second call, giving "Array Byte" for a byte array.
  if (type & varArray) return "Array " + VarTypeName(type & ~varArray);
  switch (type) {
    case varEmpty: return "Empty";
    case varNull: return "Null";
    case varSmallint: return "Smallint";
    case varInteger: return "Integer";
    case varSingle: return "Single";
    case varDouble: return "Double";
    case varCurrency: return "Currency";
    case varDate: return "Date";
    case varOleStr: return "OleStr";
    case varBoolean: return "Boolean";
    case varVariant: return "Variant";
    case varShortInt: return "ShortInt";
    case varByte: return "Byte";
    case varWord: return "Word";
    case varLongWord: return "LongWord";
    case varInt64: return "Int64";
    case varUInt64: return "UInt64";
    case varString: return "String";
    case varUString: return "UnicodeString";
    case varFMTBcd: return "FMTBcd";
    case varSQLTimeStamp: return "SQLTimeStamp";
    case varSQLTimeStampOffset: return "SQLTimeStampOffset";
    case varByRef: return "Object";
    default: return "Unknown (" + std::to_string(type) + ")";
  }
}

EVariantTypeCastError::EVariantTypeCastError(VarType from, VarType to)
    : EVariantError("Could not convert variant of type (" + VarTypeName(from) + ") into type (" + VarTypeName(to) +
                    ")") {}

EVariantOverflowError::EVariantOverflowError() : EVariantError("Variant overflow") {}

int VariantArray::Count() const {
  // Byte arrays keep their content in Data and other arrays in Items, so the element type decides
  // which size counts.
  return static_cast<int>(ElemType == varByte ? Data.size() : Items.size());
}

// ---- construction ----------------------------------------------------------

Variant Variant::FromBytes(const uint8_t* data, size_t count) {
  // With a count of zero `data` is not touched, so it may be null then.
  return FromBytes(count ? Bytes(data, data + count) : Bytes());
}

Variant Variant::FromBytes(Bytes bytes) {
  auto array = std::make_shared<VariantArray>();
  array->ElemType = varByte;
  array->Data = std::move(bytes);
  return Variant(varArray | varByte, std::move(array));
}

Variant Variant::FromArray(std::vector<Variant> items) {
  auto array = std::make_shared<VariantArray>();
  array->ElemType = varVariant;
  array->Items = std::move(items);
  return Variant(varArray | varVariant, std::move(array));
}

Variant Variant::FromObject(Ref<TSharedObject> object) {
  // A null reference becomes the Null variant, so a varByRef value made here always has an object.
  if (!object) return Variant::Null();
  return Variant(varByRef, Ref<TSharedObject>(std::move(object)));
}

bool Variant::IsString() const noexcept { return FType == varOleStr || FType == varString || FType == varUString; }

bool Variant::IsNumeric() const noexcept {
  // The ranges rely on the numeric order of the type codes. Dates and BCD values fall outside
  // them, which is why AsBoolean names those two separately.
  return (FType >= varSmallint && FType <= varCurrency) || (FType >= varShortInt && FType <= varUInt64);
}

VariantArray* Variant::Array() const noexcept {
  const auto* array = std::get_if<std::shared_ptr<VariantArray>>(&FValue);
  return array ? array->get() : nullptr;
}

TSharedObject* Variant::Object() const noexcept {
  const auto* object = std::get_if<Ref<TSharedObject>>(&FValue);
  return object ? object->Get() : nullptr;
}

// Nothing is converted for the comparison: an Integer 1 and a Double 1 differ. Arrays are equal
// when both sides share the same VariantArray, as shared pointers compare by address and not by
// content.
bool operator==(const Variant& a, const Variant& b) noexcept { return a.FType == b.FType && a.FValue == b.FValue; }

// ---- conversions -----------------------------------------------------------

void Variant::CastError(VarType to) const { throw EVariantTypeCastError(FType, to); }

// Integral kinds that fit 64 signed bits, exactly; false for every other value.
bool Variant::TryIntegral(int64_t& value) const {
  // Currency is also stored as int64_t, but scaled by 10000; without the exclusion 1.25 would be
  // read as 12500.
  if (const auto* i = std::get_if<int64_t>(&FValue); i && FType != varCurrency) {
    value = *i;
    return true;
  }
  if (const auto* u = std::get_if<uint64_t>(&FValue)) {
    // Larger unsigned values are reported as not integral, so callers that can hold them need
    // their own varUInt64 case.
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    value = static_cast<int64_t>(*u);
    return true;
  }
  return false;
}

// `to` is used just for the error message, so that a failed cast names the type the caller asked
// for. Null, arrays and objects end in that error, while Empty counts as 0.
double Variant::RealValue(VarType to) const {
  int64_t integral;
  if (TryIntegral(integral)) return static_cast<double>(integral);
  switch (FType) {
    case varEmpty: return 0;
    case varBoolean: return std::get<bool>(FValue) ? -1 : 0;
    case varUInt64: return static_cast<double>(std::get<uint64_t>(FValue));
    case varCurrency: return static_cast<double>(std::get<int64_t>(FValue)) / 10000;
    case varSingle:
    case varDouble:
    case varDate: return std::get<double>(FValue);
    case varFMTBcd: {
      double value = 0;
      TryTextToDouble(BcdToText(std::get<TBcd>(FValue)), value);
      return value;
    }
    case varSQLTimeStamp: return SQLTimeStampToDateTime(std::get<TSQLTimeStamp>(FValue));
    // The offset plays no part here: the local time fields are converted as they stand, without a
    // shift to UTC.
    case varSQLTimeStampOffset: return SQLTimeStampToDateTime(AsSQLTimeStamp());
    case varOleStr:
    case varUString:
    case varString: {
      double value;
      if (!ParseRealText(AsAnsiString(), value)) CastError(to);
      return value;
    }
    default: CastError(to);
  }
}

int64_t Variant::AsInt64() const {
  int64_t value;
  if (TryIntegral(value)) return value;
  switch (FType) {
    case varEmpty: return 0;
    case varBoolean: return std::get<bool>(FValue) ? -1 : 0;
    case varCurrency: {
      const int64_t scaled = std::get<int64_t>(FValue);
      // Integer arithmetic keeps large amounts exact. A scaled 25000 (2.5) has an even whole part
      // and stays 2, 35000 (3.5) goes up to 4, and -35000 goes to -4.
      int64_t whole = scaled / 10000, rest = scaled % 10000;  // round half to even
      if (rest > 5000 || (rest == 5000 && (whole & 1))) ++whole;
      if (rest < -5000 || (rest == -5000 && (whole & 1))) --whole;
      return whole;
    }
    case varOleStr:
    case varUString:
    case varString: {
      bool negative;
      uint64_t magnitude;
      if (ParseIntegerText(AsAnsiString(), negative, magnitude)) {
        // The negative side reaches one further than the positive: 2^63 is accepted with a minus
        // sign and becomes the lowest int64_t through the unsigned negation below.
        if (magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) throw EVariantOverflowError();
        return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
      }
      break;
    }
    default: break;
  }
  // Reached by real kinds, BCD, time stamps and text such as "1.5" or "1E3". An unsigned value
  // above the signed maximum also arrives here and raises the overflow.
  if (!RoundTo(RealValue(varInt64), value)) throw EVariantOverflowError();
  return value;
}

int32_t Variant::AsInteger() const {
  int64_t value;
  // Checked before AsInt64 is called, because that would raise the same error with Int64 as the
  // target; the catch below renames it for strings in the same way.
  if (FType == varNull || FType == varByRef || IsArray()) CastError(varInteger);
  if (IsString()) {
    try {
      value = AsInt64();
    } catch (const EVariantTypeCastError&) {
      CastError(varInteger);
    }
  } else {
    value = AsInt64();
  }
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw EVariantOverflowError();
  return static_cast<int32_t>(value);
}

uint64_t Variant::AsUInt64() const {
  if (const auto* u = std::get_if<uint64_t>(&FValue)) return *u;
  if (IsString()) {
    bool negative;
    uint64_t magnitude;
    if (ParseIntegerText(AsAnsiString(), negative, magnitude)) {
      // "-0" is allowed and gives 0; any other negative integer text is out of range.
      if (negative && magnitude != 0) throw EVariantOverflowError();
      return magnitude;
    }
    uint64_t value;
    double real;
    if (!ParseRealText(AsAnsiString(), real)) CastError(varUInt64);
    if (!RoundTo(real, value)) throw EVariantOverflowError();
    return value;
  }
  // Real kinds are rounded straight to uint64_t, since going through AsInt64 would refuse values
  // from 2^63 up to the unsigned maximum.
  if (FType == varSingle || FType == varDouble || FType == varDate || FType == varFMTBcd) {
    uint64_t value;
    if (!RoundTo(RealValue(varUInt64), value)) throw EVariantOverflowError();
    return value;
  }
  if (FType == varNull || FType == varByRef || IsArray()) CastError(varUInt64);
  const int64_t value = AsInt64();
  if (value < 0) throw EVariantOverflowError();
  return static_cast<uint64_t>(value);
}

double Variant::AsDouble() const { return RealValue(varDouble); }

int64_t Variant::AsCurrency() const {
  if (FType == varCurrency) return std::get<int64_t>(FValue);
  int64_t integral;
  if (TryIntegral(integral)) {
    // The limits are divided instead of the value multiplied, so the test itself cannot overflow.
    if (integral > std::numeric_limits<int64_t>::max() / 10000 || integral < std::numeric_limits<int64_t>::min() / 10000)
      throw EVariantOverflowError();
    return integral * 10000;
  }
  int64_t scaled;
  // Scaling comes before rounding, so four decimals survive: 1.25 becomes 12500.
  if (!RoundTo(RealValue(varCurrency) * 10000, scaled)) throw EVariantOverflowError();
  return scaled;
}

bool Variant::AsBoolean() const {
  switch (FType) {
    case varEmpty: return false;
    case varBoolean: return std::get<bool>(FValue);
    case varOleStr:
    case varUString:
    case varString: {
      const std::string text = Trimmed(AsAnsiString());
      // The length test makes the comparison cover the whole word, so "trueish" is no match; it
      // then fails as a number too and raises the cast error.
      if (text.size() == 4 && strncasecmp(text.c_str(), "true", 4) == 0) return true;
      if (text.size() == 5 && strncasecmp(text.c_str(), "false", 5) == 0) return false;
      double value;
      if (!ParseRealText(text, value)) CastError(varBoolean);
      return value != 0;
    }
    default:
      // Null, arrays, objects and time stamps are refused here, although RealValue could turn a
      // time stamp into a number.
      if (!IsNumeric() && FType != varDate && FType != varFMTBcd) CastError(varBoolean);
      return RealValue(varBoolean) != 0;
  }
}

TDateTime Variant::AsDate() const {
  if (IsString()) {
    TDateTime value;
    // Text must look like a date or a time; "45000" raises a cast error, whereas the number 45000
    // is taken as a day count.
    if (!ParseDateText(AsAnsiString(), value)) CastError(varDate);
    return value;
  }
  return RealValue(varDate);
}

void Variant::WipeText() noexcept {
  // The namespace is needed because the plain name would find this method instead of the free
  // function.
  if (auto* text = std::get_if<WideString>(&FValue)) tarnell::WipeText(*text);
}

WideString Variant::AsString() const {
  switch (FType) {
    case varEmpty:
    // Null reads as empty text here and in AsAnsiString, while the numeric and date conversions
    // raise a cast error for it.
    case varNull: return {};
    case varOleStr:
    case varUString: return std::get<WideString>(FValue);
    case varString: return AnsiToWide(std::get<AnsiString>(FValue));
    default: return Utf8ToUtf16(AsAnsiString());
  }
}

AnsiString Variant::AsAnsiString() const {
  int64_t integral;
  if (TryIntegral(integral)) return std::to_string(integral);
  switch (FType) {
    case varEmpty:
    case varNull: return {};
    case varString: return std::get<AnsiString>(FValue);
    case varOleStr:
    case varUString: return WideToAnsi(std::get<WideString>(FValue));
    case varUInt64: return std::to_string(std::get<uint64_t>(FValue));
    case varBoolean: return std::get<bool>(FValue) ? "True" : "False";
    // A Single is held widened to double, where 0.1 has become about 0.10000000149; seven digits
    // hide that tail.
    case varSingle: return FloatText(std::get<double>(FValue), 7);
    case varDouble: return FloatText(std::get<double>(FValue), 15);
    case varCurrency: return CurrencyText(std::get<int64_t>(FValue));
    case varDate: return DateText(std::get<double>(FValue));
    case varFMTBcd: return BcdToText(std::get<TBcd>(FValue));
    case varSQLTimeStamp: {
      const auto& s = std::get<TSQLTimeStamp>(FValue);
      return TimeStampText(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, s.Fractions);
    }
    case varSQLTimeStampOffset: {
      const auto& s = std::get<TSQLTimeStampOffset>(FValue);
      char zone[16];
      // Either part may carry the sign alone: an offset of minus half an hour is hour 0 and minute
      // -30, and must print as "-00:30".
      const bool minus = s.TimeZoneHour < 0 || s.TimeZoneMinute < 0;
      std::snprintf(zone, sizeof zone, " %c%02d:%02d", minus ? '-' : '+', std::abs(s.TimeZoneHour),
                    std::abs(s.TimeZoneMinute));
      return TimeStampText(s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, s.Fractions) + zone;
    }
    default: CastError(varString);
  }
}

TBcd Variant::AsBcd() const {
  if (FType == varFMTBcd) return std::get<TBcd>(FValue);
  std::string text;
  switch (FType) {
    case varCurrency: text = CurrencyText(std::get<int64_t>(FValue)); break;
    case varSingle:
    case varDouble:
    case varDate: {
      const double value = std::get<double>(FValue);
      // Infinity and NaN have no decimal text to build a BCD value from.
      if (!std::isfinite(value)) throw EVariantOverflowError();
      text = DoubleToText(value, 15);
      break;
    }
    case varOleStr:
    case varUString:
    case varString: text = Trimmed(AsAnsiString()); break;
    default:
      // Taken out before AsInt64 below, which would raise an overflow for values beyond the signed
      // range.
      if (FType == varUInt64) {
        text = std::to_string(std::get<uint64_t>(FValue));
        break;
      }
      if (FType != varEmpty && FType != varBoolean && !IsNumeric()) CastError(varFMTBcd);
      text = std::to_string(AsInt64());
  }
  TBcd value;
  if (!TryTextToBcd(text, '.', value)) {
    // For a string the failure means unreadable text and is a cast error; for a number it counts
    // as not fitting, hence the overflow.
    if (IsString()) CastError(varFMTBcd);
    throw EVariantOverflowError();
  }
  return value;
}

TSQLTimeStamp Variant::AsSQLTimeStamp() const {
  if (const auto* s = std::get_if<TSQLTimeStamp>(&FValue)) return *s;
  if (const auto* s = std::get_if<TSQLTimeStampOffset>(&FValue))
    return TSQLTimeStamp{s->Year, s->Month, s->Day, s->Hour, s->Minute, s->Second, s->Fractions};
  return DateTimeToSQLTimeStamp(AsDate());
}

TSQLTimeStampOffset Variant::AsSQLTimeStampOffset() const {
  if (const auto* s = std::get_if<TSQLTimeStampOffset>(&FValue)) return *s;
  const TSQLTimeStamp s = AsSQLTimeStamp();
  // Other kinds get a zero offset, which leaves the fields unshifted. Since AsSQLTimeStamp drops
  // an offset, going there and back loses it: 10:00 +02:00 returns as 10:00 +00:00.
  return TSQLTimeStampOffset{s.Year, s.Month, s.Day, s.Hour, s.Minute, s.Second, s.Fractions, 0, 0};
}

Variant Variant::ChangeType(VarType type) const {
  // A value already of the wanted kind is returned as it is. For arrays and objects this is the
  // one way to succeed, as the switch below has no case for them.
  if (type == FType) return *this;
  // `sample` serves just to name the target type. The value is read as 64 bits and then checked
  // against that type, so 300 raises an overflow for varByte and passes for varWord.
  auto narrow = [this](auto sample) {
    using T = decltype(sample);
    const int64_t value = AsInt64();
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) throw EVariantOverflowError();
    return Variant(static_cast<T>(value));
  };
  switch (type) {
    case varEmpty: return Variant();
    case varNull: return Variant::Null();
    case varSmallint: return narrow(int16_t{});
    case varInteger: return Variant(AsInteger());
    case varSingle: {
      const double value = AsDouble();
      // Tested before the cast, as a double beyond the float range has no defined float result.
      // Infinity raises here too, while NaN passes the comparison.
      if (std::fabs(value) > std::numeric_limits<float>::max()) throw EVariantOverflowError();
      return Variant(static_cast<float>(value));
    }
    case varDouble: return Variant(AsDouble());
    case varCurrency: return FromCurrency(AsCurrency());
    case varDate: return FromDate(AsDate());
    case varOleStr: return FromOleStr(AsString());
    case varBoolean: return Variant(AsBoolean());
    case varShortInt: return narrow(int8_t{});
    case varByte: return narrow(uint8_t{});
    case varWord: return narrow(uint16_t{});
    case varLongWord: return narrow(uint32_t{});
    case varInt64: return Variant(AsInt64());
    case varUInt64: return Variant(AsUInt64());
    case varString: return FromAnsi(AsAnsiString());
    case varUString: return Variant(AsString());
    case varFMTBcd: return Variant(AsBcd());
    case varSQLTimeStamp: return Variant(AsSQLTimeStamp());
    default: CastError(type);
  }
}

}  // namespace tarnell
