// TData: typed comparison of field values. Every side is read in its own
// stored width; a pair of types without a meaningful order raises a
// conversion error rather than answering "equal".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <variant>

#include "core/FormatSettings.h"
#include "core/KdCodePage.h"
#include "core/KdDateUtils.h"
#include "core/KdFunctions.h"
#include "core/KdNumeric.h"
#include "core/KdTimeStamp.h"
#include "core/MemUtils.h"
#include "core/RecordBuffer.h"
#include "core/RecordSource.h"

namespace tarnell {

namespace {

using Opt = TCompareOption;

// Date and time values closer than this many days (about a millisecond) are equal.
constexpr double kDateTolerance = 1.15e-8;

// Uses only operator<, so it serves integers, reals and sizes alike, and the extremes of a 64-bit
// type cannot overflow as they could in a subtraction.
template <class T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Two values within the tolerance tie before any ordering takes place. With kDateTolerance,
// 1.15e-8 days times 86400 seconds is about 0.00099 s, so times 0.5 ms apart give 0 and times 2 ms
// apart are ordered.
int CompareReal(double a, double b, double tolerance) {
  if (tolerance > 0 && std::fabs(a - b) < tolerance) return 0;
  return Order(a, b);
}

// Marked noreturn because callers use it as a guard and go straight on to read the buffers in a
// fixed layout; it must never come back to them.
[[noreturn]] void CannotCompare(uint16_t valueType, uint16_t fieldType) {
  throw EConvertError("Cannot compare values of type " + std::to_string(valueType) + " and " +
                      std::to_string(fieldType));
}

[[noreturn]] void CannotConvertType() { throw EConvertError("Cannot convert type"); }

bool IsRealType(uint16_t t) { return t == dtSingle || t == dtFloat || t == dtExtended || t == dtCurrency; }
bool IsDateType(uint16_t t) { return t == dtDate || t == dtTime || t == dtDateTime; }
bool IsBoolType(uint16_t t) { return t == dtBool || t == dtODBCBit; }

// An integer of any stored width, widened without loss.
__int128 LoadInteger(const void* p, uint16_t type) {
  switch (type) {
    case dtInt8: return LoadValue<int8_t>(p);
    case dtInt16: return LoadValue<int16_t>(p);
    case dtInt32: return LoadValue<int32_t>(p);
    case dtInt64: return LoadValue<int64_t>(p);
    case dtUInt8: return LoadValue<uint8_t>(p);
    case dtUInt16: return LoadValue<uint16_t>(p);
    case dtUInt32: return LoadValue<uint32_t>(p);
    // Any type not listed is read as eight unsigned bytes, so callers test IsIntegerDataType
    // first. The 128-bit result holds both a negative int64_t and the largest uint64_t, which lets
    // signed and unsigned fields be ordered directly.
    default: return LoadValue<uint64_t>(p);
  }
}

long double LoadReal(const void* p, uint16_t type) {
  switch (type) {
    case dtSingle: return LoadValue<float>(p);
    case dtExtended: {
      long double value = 0;
      // The stored form is ten bytes, while a long double variable usually takes more. Copying
      // sizeof(value) would read into the next field, and the zero start leaves no undefined bytes
      // behind.
      std::memcpy(&value, p, 10);
      return value;
    }
    default:
      // Integers must be caught before the last line, which would take their bytes for a double.
      if (IsIntegerDataType(type)) return static_cast<long double>(LoadInteger(p, type));
      return LoadValue<double>(p);
  }
}

TBcd LoadDecimal(const void* p, uint16_t type) {
  TBcd bcd;
  switch (type) {
    case dtFMTBCD: return LoadValue<TBcd>(p);
    // dtBCD is stored as a 64-bit currency integer, not as a TBcd, so it is converted by way of
    // Variant.
    case dtBCD: return Variant::FromCurrency(LoadValue<int64_t>(p)).AsBcd();
    case dtODBCNumeric:
    case dtODBCDecimal: NumericToBcd(LoadValue<SqlNumericStruct>(p), bcd); return bcd;
    default:
      if (IsIntegerDataType(type)) {
        const __int128 v = LoadInteger(p, type);
        // The 128-bit value goes through whichever 64-bit type can hold it: -1 through int64_t,
        // 18446744073709551615 through uint64_t. Using one type for both would corrupt one end of
        // the range.
        return v < 0 ? Variant(int64_t(v)).AsBcd() : Variant(uint64_t(v)).AsBcd();
      }
      // Reals reach the decimal form through double, so a dtExtended value is rounded to double
      // precision first.
      return Variant(double(LoadReal(p, type))).AsBcd();
  }
}

// Counted bytes of a byte value: fixed (Length bytes), count-prefixed, or in the heap.
std::string_view LoadBytes(const void* p, uint16_t type, int32_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(p);
  // The record holds only a pointer for this type. A null pointer gives an empty view, and
  // otherwise the view refers to the original storage, so it must not outlive the buffer or heap
  // block.
  if (type == dtExtVarBytes) bytes = LoadRef<const uint8_t>(p);
  if (!bytes) return {};
  // dtBytes has no count of its own, so the field length is used. A negative length is raised to
  // 0, since as a size_t it would become enormous.
  if (type == dtBytes) return {reinterpret_cast<const char*>(bytes), size_t(std::max(length, 0))};
  // The count sits in the first two bytes and the content follows it; the view leaves the count
  // out.
  return {reinterpret_cast<const char*>(bytes + 2), LoadCount(bytes)};
}

// The ordering parts of an ODBC date or time structure, three 16-bit words.
int CompareOdbcDateParts(const void* a, const void* b, bool signedFirst) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  // The words are year, month, day or hour, minute, second, most significant first, so the first
  // difference decides. Only a year can be negative, hence the signed read for dates.
  int c = signedFirst ? Order(LoadValue<int16_t>(x), LoadValue<int16_t>(y))
                      : Order(LoadValue<uint16_t>(x), LoadValue<uint16_t>(y));
  if (c == 0) c = Order(LoadValue<uint16_t>(x + 2), LoadValue<uint16_t>(y + 2));
  if (c == 0) c = Order(LoadValue<uint16_t>(x + 4), LoadValue<uint16_t>(y + 4));
  return c;
}

// The text of a value as the comparisons render it: 8-bit or UTF-16.
struct FieldText {
  // Keeps the encoding the value arrived in; Ansi() and Wide() convert only when the other one is
  // asked for.
  std::variant<std::string, WideString> Text;
  bool CaseInsensitive = false;  // numbers, decimals and GUIDs compare without case
  std::string Ansi() const {
    if (const auto* s = std::get_if<std::string>(&Text)) return *s;
    return WideToAnsi(std::get<WideString>(Text));
  }
  WideString Wide() const {
    if (const auto* w = std::get_if<WideString>(&Text)) return *w;
    return AnsiToWide(std::get<std::string>(Text));
  }
};

WideString FloatText(double value) {
  WideString text = Utf8ToUtf16(DoubleToText(value, 15));
  // DoubleToText writes a point, but the text on the other side is expected in the configured
  // format. With a comma as separator, 1.5 must read "1,5" to match.
  std::replace(text.begin(), text.end(), u'.', DefaultFormatSettings().DecimalSeparator);
  return text;
}

WideString DateText(TDateTime value, WideStringView format) {
  return FormatDateTimeText(format, DateTimeToSQLTimeStamp(value), DefaultFormatSettings());
}

// The whole content of a large value: its bytes, or its UTF-16 text.
FieldText BlobText(TBlob* blob) {
  // An empty large value still needs its object; a null pointer here is a broken record, not an
  // empty text.
  KD_ASSERT(blob, "BLOB field without its object");
  if (blob->IsUnicode()) return {blob->AsWideString()};
  const Bytes bytes = blob->AsBytes();
  // Built from a range and not from a C string, so zero bytes inside the content are kept.
  return {std::string(bytes.begin(), bytes.end())};
}

}  // namespace

// Orders exactly, without going through a real: first the sign, then the position of the decimal
// point, then the digits. Comparing by position is valid only while Digits has no leading zeros.
int CompareBcdValues(const TBcd& a, const TBcd& b) {
  const DecimalNumeral x = BcdToNumeral(a), y = BcdToNumeral(b);
  // A zero carrying a negative sign counts as plain zero, so -0 and 0 are equal.
  const bool xNeg = x.Negative && !x.IsZero(), yNeg = y.Negative && !y.IsZero();
  if (xNeg != yNeg) return xNeg ? -1 : 1;
  int magnitude;
  // Zero is settled before Point is looked at, because the point position of a zero says nothing
  // about its size.
  if (x.IsZero() || y.IsZero()) {
    magnitude = x.IsZero() == y.IsZero() ? 0 : (x.IsZero() ? -1 : 1);
  } else if (x.Point != y.Point) {
    magnitude = x.Point < y.Point ? -1 : 1;
  } else {
    // Same magnitude: the digits decide, a missing digit counting as 0.
    std::string dx = x.Digits, dy = y.Digits;
    // Padding makes both strings equally long, so text order equals numeric order. With the same
    // Point, "15" against "1499" becomes "1500" against "1499" and is greater, while "15" and
    // "150" tie.
    const size_t n = std::max(dx.size(), dy.size());
    dx.resize(n, '0');
    dy.resize(n, '0');
    magnitude = Sign(dx.compare(dy));
  }
  // Below zero the larger magnitude is the smaller number: for -12.5 and -3.75 the magnitude
  // result is 1 and the answer -1.
  return xNeg ? -magnitude : magnitude;
}

// ---- string operations ----

int TData::CompareAnsiZ(const char* s1, const char* s2, TCompareOptions options) const {
  // Both pointers become string views by a scan for the terminator, so neither may be null.
  // CompareTypedValues replaces null texts with "" beforehand.
  return CompareAnsiStr(s1, s2, options);
}

namespace {

bool IsAscii(std::string_view s) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
  // ASCII.
  return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) < 0x80; });
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// CompareWideText's order for texts that are ASCII in every code page, without converting them.
int CompareAsciiText(std::string_view a, std::string_view b, bool caseSensitive) {
  // The first pass ignores case, so letters outrank case over the whole text: "B" comes after "a",
  // although its byte is smaller.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // When one text is the start of the other, the shorter comes first, whatever the case
  // differences.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Case only breaks a tie between texts that are otherwise equal, and lower case comes first:
  // "abc" against "abC" gives -1. An ordinal comparison would put the capital first.
  if (caseSensitive)
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] == AsciiLower(a[i]) ? -1 : 1;
  return 0;
}

}  // namespace

// Callers may rely only on the sign of the result, since the ordinal branch returns differences:
// "ab" against "abcd" gives -2. Ordinal mode is tested first and therefore overrides
// coCaseInsensitive.
int TData::CompareAnsiStr(std::string_view s1, std::string_view s2, TCompareOptions options) const {
  if (options.Has(Opt::coOrdinalCompare)) {
    const size_t n = std::min(s1.size(), s2.size());
    for (size_t i = 0; i < n; ++i)
      if (s1[i] != s2[i]) return int(uint8_t(s1[i])) - int(uint8_t(s2[i]));
    return int(s1.size()) - int(s2.size());
  }
  const bool caseSensitive = !options.Has(Opt::coCaseInsensitive);
  // A shortcut that spares two conversions. It has to agree with CompareWideText in every detail,
  // or a sort mixing ASCII and other texts would follow two different orders.
  if (IsAscii(s1) && IsAscii(s2)) return CompareAsciiText(s1, s2, caseSensitive);
  return CompareWideText(AnsiToWide(s1), AnsiToWide(s2), caseSensitive);
}

int TData::CompareWideStr(WideStringView s1, WideStringView s2, TCompareOptions options) const {
  // Orders by UTF-16 code unit, with no regard to language or case.
  if (options.Has(Opt::coOrdinalCompare)) return Sign(s1.compare(s2));
  return CompareWideText(s1, s2, !options.Has(Opt::coCaseInsensitive));
}

// Cuts text2 to the length of text and compares the two. substr stops at the end, so a shorter
// text2 is compared whole, and an empty text equals anything.
int TData::CompareWidePrefix(WideStringView text, WideStringView text2, TCompareOptions options) const {
  const size_t n = text.size();
  if (options.Has(Opt::coOrdinalCompare)) return CompareWideStr(text, text2.substr(0, n), options);
  return CompareWideText(text, text2.substr(0, n), !options.Has(Opt::coCaseInsensitive));
}

// The value is the search text and the field is what is searched. coPartialCompare looks for the
// value anywhere and takes precedence; coPartialKey compares the start of the field; without
// either, the whole texts are compared.
int TData::MatchAnsiPart(std::string_view value, std::string_view field, TCompareOptions options) const {
  if (options.Has(Opt::coPartialCompare)) {
    // An empty search text would be found in every field, so it is declared a mismatch. This mode
    // answers only 0 for found or 1 for not found, which is no sort order.
    if (value.empty()) return 1;
    if (!options.Has(Opt::coCaseInsensitive)) return field.find(value) != std::string_view::npos ? 0 : 1;
    // Case folding is done in UTF-16 because 8-bit letters beyond ASCII depend on the code page.
    return WideLowerCase(AnsiToWide(field)).find(WideLowerCase(AnsiToWide(value))) != WideString::npos ? 0 : 1;
  }
  if (!options.Has(Opt::coPartialKey)) return CompareAnsiStr(value, field, options);
  // For the value "ab", k is 2: the field "abc" is cut to "ab" and matches, while "a" is too short
  // and gives 1. An empty value takes the full field length, so it matches only an empty field.
  const size_t k = value.empty() ? field.size() : value.size();
  if (field.size() < k) return 1;
  return CompareAnsiStr(value, field.substr(0, k), options);
}

// The UTF-16 counterpart of MatchAnsiPart, with the same precedence of options and the same 0 or 1
// answer for a contained text.
int TData::MatchWidePart(WideStringView value, WideStringView field, TCompareOptions options) const {
  if (options.Has(Opt::coPartialCompare)) {
    if (value.empty()) return 1;
    if (!options.Has(Opt::coCaseInsensitive)) return field.find(value) != WideStringView::npos ? 0 : 1;
    return WideLowerCase(field).find(WideLowerCase(value)) != WideString::npos ? 0 : 1;
  }
  if (options.Has(Opt::coPartialKey)) return field.size() < value.size() ? 1 : CompareWidePrefix(value, field, options);
  return CompareWideStr(value, field, options);
}

int TData::CompareBinary(const uint8_t* bytes1, size_t length1, const uint8_t* bytes2, size_t length2,
                         TCompareOptions options) {
  if (options.Has(Opt::coPartialCompare)) {
    // Needed for the meaning of the loop below: a sequence longer than the field cannot be
    // contained in it.
    if (length1 > length2) return 1;
    // Tries each start position at which the value still fits. Unlike in the text searches, an
    // empty value is found at once, and the length test spares memcmp a pointer that may be null.
    for (size_t at = 0; at + length1 <= length2; ++at)
      if (length1 == 0 || std::memcmp(bytes1, bytes2 + at, length1) == 0) return 0;
    return 1;
  }
  if (options.Has(Opt::coPartialKey)) {
    if (length2 < length1) return 1;
    // Sign is applied because memcmp promises only the sign of its result, not its size.
    return Sign(length1 ? std::memcmp(bytes1, bytes2, length1) : 0);
  }
  const size_t n = std::min(length1, length2);
  const int c = n ? std::memcmp(bytes1, bytes2, n) : 0;
  // With equal leading bytes the shorter sequence comes first: {1,2} against {1,2,3} gives -1.
  return c != 0 ? Sign(c) : Order(length1, length2);
}

// ---- values ----

namespace {

// A field value rendered as text for a text comparison (see TData::CompareAsAnsiText).
FieldText RenderFieldText(const void* fieldBuf, uint16_t dataType, int32_t length) {
  const TFormatSettings& settings = DefaultFormatSettings();
  switch (dataType) {
    // The scan stops after length + 1 bytes, so a field without a terminator is not read further.
    case dtAStr: return {std::string(static_cast<const char*>(fieldBuf), strnlen(static_cast<const char*>(fieldBuf), size_t(length) + 1))};
    case dtExtAStr: {
      const char* text = LoadRef<const char>(fieldBuf);
      // A heap text without storage is rendered as empty text; constructing a string from a null
      // pointer is undefined.
      return {std::string(text ? text : "")};
    }
    case dtWStr: return {WideString(static_cast<const char16_t*>(fieldBuf), WideStrLength(static_cast<const char16_t*>(fieldBuf)))};
    case dtExtWStr: {
      const char16_t* text = LoadRef<const char16_t>(fieldBuf);
      return {WideString(text ? text : u"")};
    }
    case dtSingle:
    case dtFloat:
    case dtCurrency: return {FloatText(double(LoadReal(fieldBuf, dataType)))};
    case dtBCD: {
      WideString text = Variant::FromCurrency(LoadValue<int64_t>(fieldBuf)).AsString();
      std::replace(text.begin(), text.end(), u'.', settings.DecimalSeparator);
      // The true sets CaseInsensitive, which also makes the callers skip trimming.
      return {text, true};
    }
    case dtFMTBCD: return {BcdToText(LoadValue<TBcd>(fieldBuf), char(settings.DecimalSeparator)), true};
    // The stored GUID text is read up to 38 characters, the length of a GUID in braces, and may
    // lack a terminator.
    case dtGuid: return {std::string(static_cast<const char*>(fieldBuf), strnlen(static_cast<const char*>(fieldBuf), 38)), true};
    case dtODBCNumeric:
    case dtODBCDecimal: return {NumericToText(LoadValue<SqlNumericStruct>(fieldBuf), settings.DecimalSeparator), true};
    case dtODBCGuid: return {GuidToText(LoadValue<TGuid>(fieldBuf)), true};
    case dtDate: return {DateText(LoadValue<double>(fieldBuf), settings.ShortDateFormat)};
    case dtTime: return {DateText(LoadValue<double>(fieldBuf), settings.LongTimeFormat)};
    case dtDateTime: return {DateText(LoadValue<double>(fieldBuf), u"c")};
    case dtODBCDate:
    case dtODBCTime: {
      Variant value;
      const auto* p = static_cast<const uint8_t*>(fieldBuf);
      TDateTime date;
      const bool ok = dataType == dtODBCDate
                          ? TryMakeDate(LoadValue<int16_t>(p), LoadValue<uint16_t>(p + 2), LoadValue<uint16_t>(p + 4), date)
                          : TryMakeTime(LoadValue<uint16_t>(p), LoadValue<uint16_t>(p + 2), LoadValue<uint16_t>(p + 4), 0, date);
      // Parts that form no real date or time give empty text, so one bad record does not stop a
      // search.
      if (!ok) return {WideString()};
      return {DateText(date, dataType == dtODBCDate ? settings.ShortDateFormat : settings.LongTimeFormat)};
    }
    case dtSQLTimeStamp: {
      const auto stamp = LoadValue<TSQLTimeStamp>(fieldBuf);
      WideString format = settings.ShortDateFormat + u" " + settings.LongTimeFormat;
      // The fraction appears only when there is one, so a stamp on the full second matches text
      // written without it. The separator is quoted to make it a literal in the format.
      if (stamp.Fractions != 0) format += WideString(u"\"") + settings.DecimalSeparator + u"\"zzz";
      return {FormatDateTimeText(format, stamp, settings)};
    }
    case dtVariant: {
      auto* object = LoadRef<TVariantObject>(fieldBuf);
      return {object ? object->Value().AsString() : WideString()};
    }
    default:
      if (IsIntegerDataType(dataType)) {
        const __int128 v = LoadInteger(fieldBuf, dataType);
        // Split by sign as in LoadDecimal, since std::to_string has no 128-bit overload.
        return {v < 0 ? std::to_string(int64_t(v)) : std::to_string(uint64_t(v))};
      }
      CannotConvertType();
  }
}

}  // namespace

// Renders the field as text, brings it to 8-bit and hands both texts to MatchAnsiPart. valueText
// is taken by value because trimming may change it.
int TData::CompareAsAnsiText(std::string valueText, const void* fieldBuf, uint16_t dataType, int32_t length,
                             bool isFixed, TCompareOptions options) {
  const FieldText field =
      IsBlobDataType(dataType) ? BlobText(LoadRef<TBlob>(fieldBuf)) : RenderFieldText(fieldBuf, dataType, length);
  std::string fieldText = field.Ansi();
  // Returns before the trimming step, which is meant for stored strings and not for rendered
  // decimals or GUIDs.
  if (field.CaseInsensitive) return MatchAnsiPart(valueText, fieldText, options.With(Opt::coCaseInsensitive));
  // Both sides are trimmed or neither is; trimming just one would make equal texts differ by their
  // tails. The test uses the field's type, so rendered numbers and dates stay as they are.
  if (IsStringDataType(dataType) && TrimApplies(isFixed)) {
    valueText = TrimTrailingControls(std::move(valueText));
    fieldText = TrimTrailingControls(std::move(fieldText));
  }
  return MatchAnsiPart(valueText, fieldText, options);
}

// Same steps as CompareAsAnsiText in UTF-16. A change to one belongs in the other too, or the
// result would depend on the encoding of the search value.
int TData::CompareAsWideText(WideString valueText, const void* fieldBuf, uint16_t dataType, int32_t length,
                             bool isFixed, TCompareOptions options) {
  const FieldText field =
      IsBlobDataType(dataType) ? BlobText(LoadRef<TBlob>(fieldBuf)) : RenderFieldText(fieldBuf, dataType, length);
  WideString fieldText = field.Wide();
  if (field.CaseInsensitive) return MatchWidePart(valueText, fieldText, options.With(Opt::coCaseInsensitive));
  if (IsStringDataType(dataType) && TrimApplies(isFixed)) {
    valueText = TrimTrailingControls(std::move(valueText));
    fieldText = TrimTrailingControls(std::move(fieldText));
  }
  return MatchWidePart(valueText, fieldText, options);
}

namespace {

bool IsNumberType(uint16_t t) { return IsIntegerDataType(t) || IsRealType(t) || IsExactDecimalDataType(t); }

// Two numbers of any stored types: integers exactly, decimals exactly, the rest as reals.
int CompareNumbers(const void* value, uint16_t valueType, const void* fieldBuf, uint16_t dataType) {
  // Both types are checked before anything is loaded, because the Load functions read unknown
  // types in a default width instead of refusing them.
  if (!IsNumberType(valueType) || !IsNumberType(dataType)) CannotCompare(valueType, dataType);
  // Integers stay out of the real path, where neighbouring large values could round to the same
  // number.
  if (IsIntegerDataType(valueType) && IsIntegerDataType(dataType))
    return Order(LoadInteger(value, valueType), LoadInteger(fieldBuf, dataType));
  // One exact decimal is enough to take both sides through BCD, so a decimal 0.1 is not first
  // turned into a binary approximation.
  if (IsExactDecimalDataType(valueType) || IsExactDecimalDataType(dataType))
    return CompareBcdValues(LoadDecimal(value, valueType), LoadDecimal(fieldBuf, dataType));
  return Order(LoadReal(value, valueType), LoadReal(fieldBuf, dataType));
}

bool LoadBool(const void* p, uint16_t type) {
  // dtBool takes two bytes and dtODBCBit one. Any nonzero pattern is true, so 1 and 0xFFFF compare
  // as equal.
  return type == dtBool ? LoadValue<uint16_t>(p) != 0 : LoadValue<uint8_t>(p) != 0;
}

int CompareGuids(const void* value, const void* fieldBuf, TCompareOptions options) {
  const auto x = LoadValue<TGuid>(value), y = LoadValue<TGuid>(fieldBuf);
  // The first three parts are compared as numbers, since on a little-endian machine their bytes
  // lie in reverse order. Only D4 is a plain byte sequence.
  int c = Order(x.D1, y.D1);
  if (c == 0) c = Order(x.D2, y.D2);
  if (c == 0) c = Order(x.D3, y.D3);
  return c != 0 ? c : TData::CompareBinary(x.D4, 8, y.D4, 8, options);
}

bool IsIntegralKind(VarType t) {
  // The range test relies on the type codes from varShortInt to varUInt64 being contiguous and all
  // integers.
  return t == varSmallint || t == varInteger || (t >= varShortInt && t <= varUInt64);
}

__int128 IntegralOf(const Variant& v) {
  // Unsigned 64-bit values are read separately, as those above the int64_t maximum do not fit
  // AsInt64.
  return v.Type() == varUInt64 ? __int128(v.AsUInt64()) : __int128(v.AsInt64());
}

}  // namespace

// The value's type picks the branch, and each branch then checks the field's type before reading
// its buffer. The sign tells how the value stands to the field: negative means the value comes
// first.
int TData::CompareTypedValues(const void* value, uint16_t valueType, const void* fieldBuf, uint16_t dataType,
                              int32_t length, bool, bool isFixed, TCompareOptions options) {
  // The direct text paths below compare whole texts, so either partial option has to send the work
  // through the Match functions.
  const bool partial = options.Has(Opt::coPartialKey) || options.Has(Opt::coPartialCompare);
  switch (valueType) {
    case dtAStr:
    case dtGuid:
    case dtExtAStr: {
      const char* text = valueType == dtExtAStr ? LoadRef<const char>(value) : static_cast<const char*>(value);
      if (!text) text = "";
      // Skips rendering and copying, which is possible only when nothing needs trimming, since
      // trimming changes the text.
      if (dataType == dtAStr && !partial && !TrimApplies(isFixed))
        return CompareAnsiZ(text, static_cast<const char*>(fieldBuf), options);
      if (dataType == dtExtAStr && !partial) {
        const char* fieldText = LoadRef<const char>(fieldBuf);
        return CompareAnsiZ(text, fieldText ? fieldText : "", options);
      }
      return CompareAsAnsiText(text, fieldBuf, dataType, length, isFixed, options);
    }
    case dtWStr:
    case dtExtWStr: {
      const char16_t* text = valueType == dtExtWStr ? LoadRef<const char16_t>(value) : static_cast<const char16_t*>(value);
      if (!text) text = u"";
      if ((dataType == dtWStr || dataType == dtExtWStr) && !partial && !TrimApplies(isFixed)) {
        // Text against text: no rendering, no copies (the common case of sorting).
        const char16_t* fieldText =
            dataType == dtExtWStr ? LoadRef<const char16_t>(fieldBuf) : static_cast<const char16_t*>(fieldBuf);
        return CompareWideStr(text, fieldText ? fieldText : u"", options);
      }
      return CompareAsWideText(text, fieldBuf, dataType, length, isFixed, options);
    }
    case dtFloat:
    case dtCurrency:
      if (IsDateType(dataType)) {
        double fieldDate;
        GetDateFromBuf(fieldBuf, &fieldDate, TDateFormat::dfDateTime);
        // A real against a date is taken as a day count and gets the date tolerance, so rounding
        // in the last digits does not separate equal moments.
        return CompareReal(LoadValue<double>(value), fieldDate, kDateTolerance);
      }
      return CompareNumbers(value, valueType, fieldBuf, dataType);
    case dtBCD:
      // Both integers have the same fixed scale, so their order is that of the amounts and no BCD
      // conversion is needed.
      if (dataType == dtBCD) return Order(LoadValue<int64_t>(value), LoadValue<int64_t>(fieldBuf));
      return CompareNumbers(value, valueType, fieldBuf, dataType);
    case dtDate:
    case dtTime:
    case dtDateTime:
      // Only types stored as a double may pass, because both sides are loaded as one below. A
      // dtSingle or an integer would be misread.
      if (!IsDateType(dataType) && dataType != dtFloat && dataType != dtCurrency) CannotCompare(valueType, dataType);
      return CompareReal(LoadValue<double>(value), LoadValue<double>(fieldBuf), kDateTolerance);
    case dtSQLTimeStamp:
      if (dataType != dtSQLTimeStamp) CannotCompare(valueType, dataType);
      return CompareSQLTimeStamps(LoadValue<TSQLTimeStamp>(value), LoadValue<TSQLTimeStamp>(fieldBuf));
    case dtSQLTimeStampOffset:
      if (dataType != dtSQLTimeStampOffset) CannotCompare(valueType, dataType);
      return CompareSQLTimeStampOffsets(LoadValue<TSQLTimeStampOffset>(value), LoadValue<TSQLTimeStampOffset>(fieldBuf));
    case dtBool:
    case dtODBCBit:
      if (!IsBoolType(dataType)) CannotCompare(valueType, dataType);
      return Order(LoadBool(value, valueType), LoadBool(fieldBuf, dataType));
    case dtBytes:
    case dtVarBytes:
    case dtExtVarBytes: {
      if (!IsBytesDataType(dataType)) CannotCompare(valueType, dataType);
      // The three byte layouts may be mixed, as LoadBytes reduces each to its content. length is
      // the field's size and serves both sides, so a dtBytes value must supply that many bytes.
      const std::string_view x = LoadBytes(value, valueType, length), y = LoadBytes(fieldBuf, dataType, length);
      return CompareBinary(reinterpret_cast<const uint8_t*>(x.data()), x.size(),
                           reinterpret_cast<const uint8_t*>(y.data()), y.size(), options);
    }
    case dtVariant: {
      if (dataType != dtVariant) CannotCompare(valueType, dataType);
      auto* x = LoadRef<TVariantObject>(value);
      auto* y = LoadRef<TVariantObject>(fieldBuf);
      // A missing object is replaced by a default Variant instead of being dereferenced.
      return CompareVariantValues(x ? x->Value() : Variant(), y ? y->Value() : Variant(), options);
    }
    case dtODBCGuid:
      if (dataType != dtODBCGuid) CannotCompare(valueType, dataType);
      return CompareGuids(value, fieldBuf, options);
    case dtODBCDate:
    case dtODBCTime:
      // A date and a time have the same three-word layout, so mixing them would yield a
      // meaningless order without any sign of trouble.
      if (dataType != valueType) CannotCompare(valueType, dataType);
      return CompareOdbcDateParts(value, fieldBuf, valueType == dtODBCDate);
    default:
      // Takes the numeric types without a case of their own, such as integers, dtSingle and
      // dtFMTBCD.
      if (IsNumberType(valueType)) return CompareNumbers(value, valueType, fieldBuf, dataType);
      if (IsBlobDataType(valueType)) {
        // The whole value, zero bytes included.
        const FieldText text = BlobText(LoadRef<TBlob>(value));
        // The encoding of the large value decides which comparison runs, so the value itself is
        // not converted.
        if (const auto* bytes = std::get_if<std::string>(&text.Text))
          return CompareAsAnsiText(*bytes, fieldBuf, dataType, length, isFixed, options);
        return CompareAsWideText(text.Wide(), fieldBuf, dataType, length, isFixed, options);
      }
      RaiseAssertion("No comparison for type " + std::to_string(valueType), __FILE__, __LINE__);
  }
}

int TData::CompareVariantValues(const Variant& value, const Variant& field, TCompareOptions options) const {
  constexpr VarType byteArray = varArray | varByte;
  if (value.Type() == byteArray || field.Type() == byteArray) {
    // Null is handled before the arrays are touched and sorts first: a null value gives -1, a null
    // field 1.
    if (value.IsNull() || field.IsNull()) return value.IsNull() == field.IsNull() ? 0 : (field.IsNull() ? 1 : -1);
    if (value.Type() != field.Type()) return Order(value.Type(), field.Type());
    const Bytes& x = value.Array()->Data;
    const Bytes& y = field.Array()->Data;
    // Length decides before content here, so {9} comes before {1,2}; CompareBinary alone would
    // order them the other way. It then sees only arrays of equal size.
    if (x.size() != y.size()) return Order(x.size(), y.size());
    return CompareBinary(x.data(), x.size(), y.data(), y.size(), options);
  }
  if (value.IsNumeric() && field.IsNumeric()) {
    // Two integers are compared in 128 bits and two currencies in their own type; only mixed kinds
    // go through double, where large integers can lose digits.
    if (IsIntegralKind(value.Type()) && IsIntegralKind(field.Type())) return Order(IntegralOf(value), IntegralOf(field));
    if (value.Type() == varCurrency && field.Type() == varCurrency) return Order(value.AsCurrency(), field.AsCurrency());
    return Order(value.AsDouble(), field.AsDouble());
  }
  if (value.Type() == field.Type()) {
    switch (value.Type()) {
      case varEmpty:
      case varNull: return 0;
      case varOleStr:
      case varString:
      case varUString: return CompareWideStr(value.AsString(), field.AsString(), options);
      case varDate: return CompareReal(value.AsDate(), field.AsDate(), kDateTolerance);
      case varBoolean: return Order(value.AsBoolean(), field.AsBoolean());
      case varFMTBcd: return CompareBcdValues(value.AsBcd(), field.AsBcd());
      case varSQLTimeStamp: return CompareSQLTimeStamps(value.AsSQLTimeStamp(), field.AsSQLTimeStamp());
      case varSQLTimeStampOffset:
        return CompareSQLTimeStampOffsets(value.AsSQLTimeStampOffset(), field.AsSQLTimeStampOffset());
      default: throw EConvertError("Cannot compare variants of type " + VarTypeName(value.Type()));
    }
  }
  // Unlike types without a string on either side are ordered by type code. That says nothing about
  // their values but gives a sort a stable rule instead of an exception.
  if (!value.IsString() && !field.IsString()) return Order(value.Type(), field.Type());
  // If one side is a string, both are compared as text, so the partial options apply.
  return MatchAnsiPart(value.AsAnsiString(), field.AsAnsiString(), options);
}

// Finds the field's storage in the record and passes it on with its type. Blank fields are not
// examined here, so the caller must sort out nulls first, as CompareFields does.
int TData::CompareFieldValue(const void* value, uint16_t valueType, const TFieldDesc& field, void* recBuf,
                             TCompareOptions options, bool mapped) {
  TFieldValueBuf buf;
  // Tested before mapped, so a field inside a parent is read as an attribute in either case.
  if (field.HasParent()) {
    buf = ReadChildAttribute(field, recBuf);
  } else if (mapped) {
    buf = GetMappedFieldBuf(recBuf, field);
  } else {
    // A plain field lies at a fixed offset, and its description supplies what the other two
    // branches get from their readers.
    buf.Buffer = static_cast<uint8_t*>(recBuf) + field.Offset;
    buf.DataType = field.DataType();
    buf.FieldLength = field.Length;
    buf.IsFixed = field.Fixed;
  }
  KD_ASSERT(buf.Buffer, "Field value without storage");
  return CompareTypedValues(value, valueType, buf.Buffer, buf.DataType, buf.FieldLength, buf.HasParent, buf.IsFixed,
                            options);
}

int TData::CompareFields(void* recBuf1, void* recBuf2, const TFieldDesc& field, TCompareOptions options,
                         bool mapped) {
  TFieldValueBuf first = mapped ? GetMappedFieldBuf(recBuf1, field) : GetFieldBuf(recBuf1, field);
  // A field without storage counts as null, which also keeps a null pointer from reaching
  // CompareFieldValue.
  const bool null1 = first.IsBlank || !first.Buffer;
  const bool null2 = mapped ? GetMappedFieldBuf(recBuf2, field).IsBlank : GetNull(field, recBuf2);
  if (null1 || null2) {
    // Nulls come first and two nulls are equal. coInvertNullOrder flips only this result, never
    // the order of real values.
    const int order = null1 == null2 ? 0 : (null1 ? -1 : 1);
    return options.Has(Opt::coInvertNullOrder) ? -order : order;
  }
  // Text holding U+0000 compares whole.
  if (!mapped && (TextLength(field, recBuf1) >= 0 || TextLength(field, recBuf2) >= 0)) {
    // One side with a kept length is enough to come here. The usual path stops at the first zero,
    // so "a", zero, "b" would compare equal to "a".
    const std::string_view a = KeptTextBytes(field, recBuf1), b = KeptTextBytes(field, recBuf2);
    if (field.DataType() == dtAStr || field.DataType() == dtExtAStr) return CompareAnsiStr(a, b, options);
    // The views hold bytes, while a UTF-16 view counts 16-bit units, hence the halved size.
    return CompareWideStr(WideStringView(reinterpret_cast<const char16_t*>(a.data()), a.size() / 2),
                          WideStringView(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2), options);
  }
  // The first record's field serves as the value, already located; the second record is passed
  // whole and its field is looked up again inside.
  return CompareFieldValue(first.Buffer, first.DataType, field, recBuf2, options, mapped);
}

}  // namespace tarnell
