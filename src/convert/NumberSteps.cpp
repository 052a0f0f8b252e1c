/*
 * Supplies the shared last steps of the number converters: reading a slot into a wide type,
 * checking the range and storing the result as an integer, real, BCD, text, byte image or variant.
 * Numeric stores follow one pattern: a value that does not fit gives an error status, and
 * something is written only when IgnoreConvertErrors is set, usually the nearest limit. Text steps
 * encode for the destination first and then cut, starting at SourceOffset so that a long value can
 * be fetched in pieces. Results travel back through the TConvertInfo that the caller passes in.
 */
#include "convert/NumberSteps.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "convert/DataConverters.h"
#include "convert/NumberText.h"
#include "core/KdCodePage.h"
#include "core/MemData.h"
#include "core/MemUtils.h"

namespace tarnell {

// LoadExtended and StoreExtended copy the raw bytes of a long double, so on a platform with
// another layout the slots would hold garbage; the build stops there instead.
static_assert(std::numeric_limits<long double>::digits == 64, "dtExtended needs the x87 80-bit format");

namespace {

// Int128 holds the full range of both int64_t and uint64_t, so one signed comparison serves all
// the integer types. Storing 300 as int8_t reports csValueOutOfRange and writes 127 if errors are
// ignored; otherwise the slot is left untouched.
template <class T>
TConvertStatus StoreChecked(void* dest, Int128 value, bool ignoreConvertErrors) {
  constexpr Int128 lo = std::numeric_limits<T>::min();
  constexpr Int128 hi = std::numeric_limits<T>::max();
  if (value >= lo && value <= hi) {
    StoreValue(dest, T(value));
    return TConvertStatus::csSuccess;
  }
  if (ignoreConvertErrors) StoreValue(dest, T(value < 0 ? lo : hi));
  return TConvertStatus::csValueOutOfRange;
}

constexpr long double kBCDLimit = kBCDIntegerLimit;

// Text in the encoding of the destination type: 8-bit text in the ANSI code
// page, wide text as it is.
template <class Str>
Str Encoded(WideStringView text);
template <>
AnsiString Encoded<AnsiString>(WideStringView text) {
  return WideToAnsi(text);
}
template <>
WideString Encoded<WideString>(WideStringView text) {
  return WideString(text);
}

// Where a piece of the text starts: SQLGetData reads a value as text in
// pieces, SourceOffset characters on from the last piece.
template <class Str>
int64_t PieceStart(const TConvertInfo& info, const Str& text) {
  // An offset past the end becomes the end, so a fetch after the last piece yields empty text
  // instead of reading beyond the string.
  return std::clamp<int64_t>(info.SourceOffset, 0, int64_t(text.size()));
}

template <class Str>
TConvertStatus CopyEncoded(uint16_t destType, TConvertInfo& info, const Str& text) {
  info.SourceLen = -1;
  const bool ignore = info.IgnoreConvertErrors;
  const int64_t from = PieceStart(info, text);
  switch (destType) {
    case dtAStr:
      return TDataConverters::CopyToAStr(text.c_str(), from, info.SourceLen, info.Dest, 0, info.DestLen, ignore);
    case dtWStr:
      return TDataConverters::CopyToWStr(text.c_str(), from, info.SourceLen, info.Dest, 0, info.DestLen, ignore);
    case dtExtAStr:
      return TDataConverters::CopyToExtAStr(info.StringHeap, text.c_str(), from, info.SourceLen, info.Dest, 0,
                                            info.DestLen, ignore);
    case dtExtWStr:
      return TDataConverters::CopyToExtWStr(info.StringHeap, text.c_str(), from, info.SourceLen, info.Dest, 0,
                                            info.DestLen, ignore);
    default: KD_ASSERT(false, "Not a text type"); return TConvertStatus::csInvalidDataMapping;
  }
}

// Too-long number text: does the integer part still fit?
template <class Str>
TConvertStatus DecimalTextFit(const Str& text, const Str& separator, int64_t destLen) {
  // For "1234.56" a room of 7 is enough, 4 to 6 lose only decimals, and 3 would cut the integer
  // part and is an overflow. Text without a separator that is too long is an overflow as well.
  if (int64_t(text.size()) <= destLen) return TConvertStatus::csSuccess;
  // Searching for an empty separator would succeed at position 0 and make every cut look like lost
  // decimals.
  const size_t at = separator.empty() ? Str::npos : text.find(separator);
  return at == Str::npos || destLen < int64_t(at) ? TConvertStatus::csValueOverflow
                                                   : TConvertStatus::csFractionTruncated;
}

template <class Str>
TConvertStatus CopyDecimalEncoded(uint16_t destType, TConvertInfo& info, WideStringView text, char16_t separator) {
  const Str encoded = Encoded<Str>(text);
  const Str rest = encoded.substr(size_t(PieceStart(info, encoded)));
  // Judged on the encoded text that is left from the piece start, since DestLen counts units of
  // the destination. It comes before the copy, while DestLen is still the room the caller gave.
  const TConvertStatus fit = DecimalTextFit(rest, Encoded<Str>(WideStringView(&separator, 1)), info.DestLen);
  const TConvertStatus copied = CopyEncoded(destType, info, encoded);
  // The copy is made even when the text does not fit, but the fit status wins, because it tells
  // lost decimals from a lost integer part.
  return fit != TConvertStatus::csSuccess ? fit : copied;
}

}  // namespace

Int128 LoadInteger(uint16_t type, const void* slot) {
  switch (type) {
    case dtInt8: return LoadValue<int8_t>(slot);
    case dtUInt8: return LoadValue<uint8_t>(slot);
    case dtInt16: return LoadValue<int16_t>(slot);
    case dtUInt16: return LoadValue<uint16_t>(slot);
    case dtInt32: return LoadValue<int32_t>(slot);
    case dtUInt32: return LoadValue<uint32_t>(slot);
    case dtInt64: return LoadValue<int64_t>(slot);
    case dtUInt64: return LoadValue<uint64_t>(slot);
    // The boolean is read as 16 bits and any nonzero value counts, so a stored -1 also gives 1.
    default: return LoadValue<int16_t>(slot) != 0 ? 1 : 0;  // dtBool
  }
}

long double LoadReal(uint16_t type, const void* slot) {
  switch (type) {
    case dtSingle: return LoadValue<float>(slot);
    case dtExtended: return LoadExtended(slot);
    default: return LoadValue<double>(slot);  // dtFloat, dtCurrency
  }
}

long double LoadExtended(const void* slot) {
  // Only kExtendedSize bytes are copied, while a long double in memory may be padded beyond them;
  // starting from 0 gives those bytes a defined content.
  long double value = 0;
  std::memcpy(&value, slot, kExtendedSize);
  return value;
}

void StoreExtended(void* slot, long double value) { std::memcpy(slot, &value, kExtendedSize); }

float RoundToSingle(long double value) {
  // Half a unit in the last place above the largest single rounds up to infinity.
  constexpr long double kOverflow = 0x1.ffffffp127L;
  // Infinity is chosen by hand because a cast of a finite value beyond the range of the target
  // type is undefined in C++. The limit itself is a tie that rounds to even, which is upwards,
  // hence >= and not >. NaN and infinities skip this and go through the cast.
  if (std::isfinite(value) && std::fabs(value) >= kOverflow)
    return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  return float(value);
}

double RoundToDouble(long double value) {
  // The same halfway point for double: half a unit in the last place above the largest finite
  // value.
  constexpr long double kOverflow = 0x1.fffffffffffff8p1023L;
  if (std::isfinite(value) && std::fabs(value) >= kOverflow)
    return value < 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return double(value);
}

TConvertStatus StoreSingleChecked(TConvertInfo& info, long double value, float rounded) {
  // A value that rounds to the largest single fits; one that rounds past it
  // has become infinite.
  if (std::isfinite(rounded)) {
    StoreValue(info.Dest, rounded);
    return TConvertStatus::csSuccess;
  }
  // The sign comes from the unrounded value. NaN is not finite either and so is reported as out of
  // range.
  constexpr float kLimit = std::numeric_limits<float>::max();
  if (info.IgnoreConvertErrors) StoreValue(info.Dest, value < 0 ? -kLimit : kLimit);
  return TConvertStatus::csValueOutOfRange;
}

// dtBool can be read with LoadInteger but not stored here; it ends in the assertion.
TConvertStatus StoreInteger(uint16_t destType, void* dest, Int128 value, bool ignoreConvertErrors) {
  switch (destType) {
    case dtInt8: return StoreChecked<int8_t>(dest, value, ignoreConvertErrors);
    case dtUInt8: return StoreChecked<uint8_t>(dest, value, ignoreConvertErrors);
    case dtInt16: return StoreChecked<int16_t>(dest, value, ignoreConvertErrors);
    case dtUInt16: return StoreChecked<uint16_t>(dest, value, ignoreConvertErrors);
    case dtInt32: return StoreChecked<int32_t>(dest, value, ignoreConvertErrors);
    case dtUInt32: return StoreChecked<uint32_t>(dest, value, ignoreConvertErrors);
    case dtInt64: return StoreChecked<int64_t>(dest, value, ignoreConvertErrors);
    case dtUInt64: return StoreChecked<uint64_t>(dest, value, ignoreConvertErrors);
    default: KD_ASSERT(false, "Not an integer type"); return TConvertStatus::csInvalidDataMapping;
  }
}

WideString IntegerText(Int128 value) {
  const bool negative = value < 0;
  // Negated as unsigned, because the lowest Int128 has no positive counterpart and negating it as
  // signed would overflow.
  unsigned __int128 magnitude = negative ? 0 - (unsigned __int128)value : (unsigned __int128)value;
  WideString digits;
  // The body runs at least once, so 0 gives "0" and not empty text. 305 yields 5, 0 and 3, each
  // put in front of the last.
  do {
    digits.insert(digits.begin(), char16_t(u'0' + int(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? u"-" + digits : digits;
}

char16_t TextDecimalSeparator(const TConvertInfo& info) {
  return (info.FormatSettingsPtr ? *info.FormatSettingsPtr : DefaultFormatSettings()).DecimalSeparator;
}

// True when digits and separator are single ASCII characters in the destination too, which
// WriteDecimalText relies on when it writes one unit for each byte. Wide text does not depend on
// the code page.
bool IsAsciiNumberText(uint16_t destType, char16_t separator) {
  const bool ansi = destType == dtAStr || destType == dtExtAStr;
  return separator < 0x80 && (!ansi || KeepsAsciiNumberText(AnsiCodePage()));
}

TConvertStatus CopyNumberText(uint16_t destType, TConvertInfo& info, WideStringView text) {
  if (destType == dtAStr || destType == dtExtAStr) return CopyEncoded(destType, info, Encoded<AnsiString>(text));
  return CopyEncoded(destType, info, Encoded<WideString>(text));
}

// For text that is already 8-bit, which saves the round trip through wide text that CopyNumberText
// would need.
TConvertStatus CopyAnsiNumberText(uint16_t destType, TConvertInfo& info, const AnsiString& text) {
  KD_ASSERT(destType == dtAStr || destType == dtExtAStr, "Not an ANSI text type");
  return CopyEncoded(destType, info, text);
}

TConvertStatus CopyDecimalText(uint16_t destType, TConvertInfo& info, WideStringView text, char16_t separator) {
  if (destType == dtAStr || destType == dtExtAStr)
    return CopyDecimalEncoded<AnsiString>(destType, info, text, separator);
  return CopyDecimalEncoded<WideString>(destType, info, text, separator);
}

// wholeLength counts the characters before the separator from the start of the text, not from
// SourceOffset. With "1234.56", wholeLength 4 and DestLen 5, the cut reports csStringTruncated
// and, if errors are ignored, leaves "1234."; with DestLen 3 it is csValueOverflow. The buffer
// must hold DestLen characters and one more for the terminator.
TConvertStatus WriteDecimalText(uint16_t destType, TConvertInfo& info, std::string_view text, size_t wholeLength) {
  KD_ASSERT(destType == dtAStr || destType == dtWStr, "Not a text type written in place");
  const size_t from = size_t(std::clamp<int64_t>(info.SourceOffset, 0, int64_t(text.size())));
  const int64_t rest = int64_t(text.size() - from);
  // Set before any return, so the caller learns how much is left even when nothing is written.
  info.SourceLen = rest;
  int64_t count = rest;
  TConvertStatus status = TConvertStatus::csSuccess;
  // No room even for the terminator (a buffer of length 0 asks for the
  // length): a truncation, nothing written.
  if (info.DestLen < 0) return TConvertStatus::csStringTruncated;
  if (rest > info.DestLen) {
    // Goes negative once the piece starts among the decimals; a cut there can no longer be an
    // overflow.
    const int64_t wholeLeft = int64_t(wholeLength) - int64_t(from);
    status = wholeLeft > info.DestLen ? TConvertStatus::csValueOverflow : TConvertStatus::csStringTruncated;
    if (!info.IgnoreConvertErrors) return status;
    count = info.DestLen;
  }
  const char* source = text.data() + from;
  if (destType == dtAStr) {
    char* out = static_cast<char*>(info.Dest);
    std::memcpy(out, source, size_t(count));
    out[count] = 0;
  } else {
    char16_t* out = static_cast<char16_t*>(info.Dest);
    // Widened through uint8_t so that a byte above 127 is not sign-extended.
    for (int64_t i = 0; i < count; ++i) out[i] = char16_t(uint8_t(source[i]));
    out[count] = 0;
  }
  info.DestLen = count;
  return status;
}

TConvertStatus CopyValueImage(uint16_t destType, TConvertInfo& info, const void* image, int64_t length) {
  info.SourceLen = length;
  // The copy steps get local lengths, so info keeps the full image length and the room the caller
  // gave, whatever they do to theirs.
  int64_t sourceLen = length;
  int64_t destLen = info.DestLen;
  const bool ignore = info.IgnoreConvertErrors;
  switch (destType) {
    case dtBytes: return TDataConverters::CopyToBytes(image, 0, sourceLen, info.Dest, 0, destLen, ignore, info.PadBytes);
    case dtVarBytes: return TDataConverters::CopyToVarBytes(image, 0, sourceLen, info.Dest, 0, destLen, ignore);
    case dtExtVarBytes:
      return TDataConverters::CopyToExtVarBytes(info.StringHeap, image, 0, sourceLen, info.Dest, 0, destLen, ignore);
    case dtBlob: return TDataConverters::CopyToBlob(image, 0, sourceLen, info.Dest, 0, destLen, ignore);
    default: KD_ASSERT(false, "Not a byte type"); return TConvertStatus::csInvalidDataMapping;
  }
}

TConvertStatus StoreVariant(TConvertInfo& info, Variant value) {
  // The destination slot holds a handle to an existing variant object; the value is moved into
  // that object and the slot itself does not change.
  auto* object = HandleToObject<TVariantObject>(LoadValue<void*>(info.Dest));
  KD_ASSERT(object != nullptr, "No variant object in the destination");
  object->SetValue(std::move(value));
  return TConvertStatus::csSuccess;
}

bool IsValidBcd(const TBcd& value) {
  // The precision is tested first, which keeps the digit loop within the digits a TBcd can hold.
  if (value.Precision > TBcd::MaxPrecision || value.Places() > value.Precision) return false;
  for (int i = 0; i < value.Precision; ++i)
    if (value.Digit(i) > 9) return false;
  return true;
}

double BcdToDouble(const TBcd& value) {
  const std::string text = BcdToText(value);
  double result = 0;
  // Parsing the whole text rounds once, to the nearest double, where adding up digits would gather
  // rounding errors. from_chars also ignores the locale and expects a point.
  std::from_chars(text.data(), text.data() + text.size(), result);
  return result;
}

TConvertStatus RealToBCD(TConvertInfo& info, long double value, bool currencyDigits) {
  TConvertStatus status = TConvertStatus::csSuccess;
  // The second test is written as a negation so that NaN, which fails every comparison, is caught
  // too; it is then replaced by the positive limit.
  if (value < -kBCDLimit || !(value <= kBCDLimit)) {
    status = TConvertStatus::csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return status;
    value = value < 0 ? -kBCDLimit : kBCDLimit;
  }
  // The fraction in units of 10^-8, so that a binary value like 0.1 reads as
  // its four decimals; anything finer than 10^-4 is a fifth decimal.
  const long double integral = std::trunc(value);
  // For 12.3456 the integral part is 12 and the fraction 3456, with no excess; for 0.12345 it is
  // 1234.5, an excess of 0.5. A fraction that rounds up to 10000, as for 0.999999999, carries into
  // the integer part when raw is summed.
  const long double fraction = std::nearbyint((value - integral) * 10000.0L * 10000.0L) / 10000.0L;
  const long double excess = std::fabs(fraction - std::trunc(fraction));
  // With currencyDigits a small remainder is let through: 0.123405 gives 1234.05, whose excess of
  // 0.05 passes there but counts as a cut fraction otherwise.
  if (currencyDigits ? excess > 0.09L : excess != 0) {
    status = TConvertStatus::csFractionTruncated;
    if (!info.IgnoreConvertErrors) return status;
  }
  // Within the limit the raw value fits 64 bits (at the limit itself there are no decimals).
  static_assert(Int128(kBCDIntegerLimit) * 10000 < std::numeric_limits<int64_t>::max());
  // Further decimals are cut, not rounded, so 0.12345 becomes 1234. Both parts carry the sign of
  // the value: -1.5 gives -10000 - 5000 = -15000.
  const int64_t raw = int64_t(integral) * 10000 + int64_t(std::trunc(fraction));
  const TConvertStatus scale =
      TDataConverters::CheckCurrencyScale(info.Dest, info.DestLen, raw, info.DestScale, info.IgnoreConvertErrors);
  // A range or fraction status found earlier outranks what the scale check reports.
  return status != TConvertStatus::csSuccess ? status : scale;
}

TConvertStatus RealToFMTBCD(TConvertInfo& info, long double value) {
  TConvertStatus status = TConvertStatus::csSuccess;
  TBcd bcd;
  // Going through text takes the decimals a reader would see, not the long binary expansion. Text
  // that does not parse into a TBcd counts as out of range and becomes zero when errors are
  // ignored.
  if (!TryTextToBcd(FloatToGeneralText(value), '.', bcd)) {
    status = TConvertStatus::csValueOutOfRange;
    if (!info.IgnoreConvertErrors) return status;
    bcd = ZeroBcd();
  }
  // A real's decimals past the scale are cut as its fraction is cut into an
  // integer (csFractionTruncated); only integer digits the precision cannot
  // hold are out of range. The fit is made whole first, so that a value both
  // too fine and too large is out of range.
  TBcd fitted;
  TConvertStatus fit = TDataConverters::CheckBcdPrecisionScale(bcd, fitted, info.DestLen, info.DestScale, true);
  if (fit == TConvertStatus::csInvalidValueScale) fit = TConvertStatus::csFractionTruncated;
  // The check above ran as if errors were ignored, so the caller's own setting is applied here: a
  // value that had to be cut is stored only when errors are ignored.
  if (fit == TConvertStatus::csSuccess || info.IgnoreConvertErrors) BcdSlot(info.Dest) = fitted;
  return status != TConvertStatus::csSuccess ? status : fit;
}

}  // namespace tarnell
