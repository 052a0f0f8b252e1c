// Converters of SQL_NUMERIC_STRUCT (dtODBCNumeric and dtODBCDecimal share
// them). Integers and Booleans go in and out through the 128-bit magnitude;
// reals, decimals and other structures go through decimal text, which
// TextToNumericStruct reads against the destination's scale (DestScale) and
// precision (DestLen).
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <string>

#include "convert/NumberSteps.h"
#include "convert/NumberText.h"
#include "convert/SourceText.h"
#include "core/Bcd.h"
#include "core/KdNumeric.h"
#include "odbc/ODBCConvertSteps.h"
#include "odbc/ODBCDataConverters.h"

namespace tarnell {

namespace {

using S = TConvertStatus;
using UInt128 = unsigned __int128;

constexpr int64_t kNumericSize = 19;
constexpr UInt128 kMaxMagnitude = ~UInt128(0);
constexpr UInt128 kMaxInt128 = kMaxMagnitude >> 1;
// The largest scale the signed scale byte holds.
constexpr int32_t kMaxNumericScale = 127;

UInt128 Magnitude(const SQL_NUMERIC_STRUCT& n) {
  UInt128 magnitude;
  std::memcpy(&magnitude, n.val, sizeof magnitude);
  return magnitude;
}

void SetMagnitude(SQL_NUMERIC_STRUCT& n, UInt128 magnitude) { std::memcpy(n.val, &magnitude, sizeof magnitude); }

bool IsNegative(const SQL_NUMERIC_STRUCT& n) { return n.sign != 1; }

// magnitude * 10 + digit; false on overflow, leaving it as it was.
bool Mul10Add(UInt128& magnitude, unsigned digit) {
  if (magnitude > (kMaxMagnitude - digit) / 10) return false;
  magnitude = magnitude * 10 + digit;
  return true;
}

// The value with its decimals cut (csFractionTruncated when one was not 0);
// beyond the 128-bit signed range it is clamped with csValueOutOfRange.
S ScaledValue(const SQL_NUMERIC_STRUCT& n, __int128& value) {
  UInt128 magnitude = Magnitude(n);
  S status = S::csSuccess;
  for (int scale = int8_t(n.scale); scale > 0 && magnitude != 0; --scale) {
    if (magnitude % 10 != 0) status = S::csFractionTruncated;
    magnitude /= 10;
  }
  for (int scale = int8_t(n.scale); scale < 0 && magnitude != 0 && status == S::csSuccess; ++scale)
    if (!Mul10Add(magnitude, 0)) status = S::csValueOutOfRange;
  if (magnitude > kMaxInt128 || status == S::csValueOutOfRange) {
    status = S::csValueOutOfRange;
    magnitude = kMaxInt128;
  }
  value = IsNegative(n) ? -__int128(magnitude) : __int128(magnitude);
  return status;
}

SqlNumericStruct AsCoreNumeric(const SQL_NUMERIC_STRUCT& n) { return std::bit_cast<SqlNumericStruct>(n); }

// Text of a real or an exact decimal as plain digits ("-", digits, "." and
// decimals), however large or small the value: no exponent.
std::string PlainNumberText(const DecimalNumeral& numeral) {
  if (numeral.IsZero()) return "0";
  const std::string& digits = numeral.Digits;
  const int point = numeral.Point;
  std::string text = numeral.Negative ? "-" : "";
  if (point <= 0)
    text += "0." + std::string(size_t(-point), '0') + digits;
  else if (size_t(point) >= digits.size())
    text += digits + std::string(size_t(point) - digits.size(), '0');
  else
    text += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  return text;
}

// A dtBCD value (x 10000): "-", the integer part and the decimals that are
// not trailing zeros.
std::string CurrencyText(int64_t raw) {
  const UInt128 magnitude = raw < 0 ? UInt128(0) - UInt128(__int128(raw)) : UInt128(raw);
  std::string text = (raw < 0 ? "-" : "") + std::to_string(uint64_t(magnitude / 10000));
  std::string decimals = std::to_string(uint64_t(magnitude % 10000) + 10000).substr(1);
  decimals.erase(decimals.find_last_not_of('0') + 1);
  return decimals.empty() ? text : text + "." + decimals;
}

// The length check made before reading number text written from a real or
// decimal source: integer digits beyond DestLen - DestScale overflow, and
// decimals beyond DestScale are cut.
S PreCheckNumberText(std::string_view text, const TConvertInfo& info) {
  const int64_t length = int64_t(text.size());
  int64_t lead = text.starts_with('-') ? 1 : 0;
  if (size_t(lead) < text.size() && text[size_t(lead)] == '0') ++lead;
  if (length - lead <= info.DestLen) return S::csSuccess;
  const size_t point = text.find('.');
  if (point == std::string_view::npos) return S::csValueOverflow;
  const int64_t q = int64_t(point) + 1;
  if (q - lead - 1 > info.DestLen - info.DestScale) return S::csValueOverflow;
  return length - q > info.DestScale ? S::csFractionTruncated : S::csSuccess;
}

// Number text read into the destination structure after the length check.
S StoreNumberText(TConvertInfo& info, std::string_view text) {
  const S check = info.DestLen > 0 ? PreCheckNumberText(text, info) : S::csSuccess;
  SQL_NUMERIC_STRUCT n;
  const S read = TSQLODBCDataConverters::TextToNumericStruct(W(text), info.DestScale, info.DestLen, n);
  if (read == S::csSuccess || info.IgnoreConvertErrors) StoreValue(info.Dest, n);
  return MaxStatus(check, read);
}

S StoreIntegerValue(TConvertInfo& info, __int128 value) {
  SQL_NUMERIC_STRUCT n;
  const S status = TSQLODBCDataConverters::IntegerToNumericStruct(value, info.DestScale, n);
  return StoreUnlessFailed(info, status, n);
}

// The exact decimal of the structure's text; false when no TBcd holds it.
bool ReadBcd(const SQL_NUMERIC_STRUCT& n, TBcd& bcd) {
  return TryReadBcdText(TSQLODBCDataConverters::NumericToFormattedText(n, u'.'), u'.', bcd);
}

S NumericToReal(uint16_t destType, const SQL_NUMERIC_STRUCT& n, TConvertInfo& info) {
  TDecimalNumber number;
  if (!TryReadDecimalText(TSQLODBCDataConverters::NumericToFormattedText(n, u'.'), u'.', number)) {
    if (info.IgnoreConvertErrors) StoreValue(info.Dest, 0.0);
    return S::csInvalidNumericValue;
  }
  switch (destType) {
    case dtSingle: return StoreSingleChecked(info, number.Extended(), number.Single());
    case dtExtended: StoreExtended(info.Dest, number.Extended()); break;
    default: StoreValue(info.Dest, number.Double()); break;
  }
  return S::csSuccess;
}

// The structure's text in ASCII: sign, digits, separator and decimals; a
// negative scale stands for that many zeros after the digits.
size_t PlainNumericText(const SQL_NUMERIC_STRUCT& n, char decimalSeparator, char (&text)[kMaxScaledDecimalText],
                        size_t& wholeLength) {
  return WriteScaledDecimalText(Magnitude(n), IsNegative(n), int8_t(n.scale), decimalSeparator, text, wholeLength);
}
AnsiString PlainNumericText(const SQL_NUMERIC_STRUCT& n, char decimalSeparator) {
  char text[kMaxScaledDecimalText];
  size_t whole;
  return AnsiString(text, PlainNumericText(n, decimalSeparator, text, whole));
}

S FromNumeric(uint16_t destType, TConvertInfo& info) {
  const auto n = LoadValue<SQL_NUMERIC_STRUCT>(info.Source);
  if (IsIntegerDataType(destType) || destType == dtBool || destType == dtBit) {
    __int128 value;
    const S status = ScaledValue(n, value);
    if (status != S::csSuccess && !info.IgnoreConvertErrors) return status;
    if (destType == dtBool) return StoreUnlessFailed(info, status, int16_t(value != 0 ? -1 : 0));
    if (destType == dtBit) return StoreUnlessFailed(info, status, uint8_t(value != 0 ? 1 : 0));
    return MaxStatus(status, StoreInteger(destType, info.Dest, value, info.IgnoreConvertErrors));
  }
  switch (destType) {
    case dtSingle: case dtFloat: case dtExtended: return NumericToReal(destType, n, info);
    case dtBCD: case dtFMTBCD: {
      TBcd bcd;
      if (!ReadBcd(n, bcd)) {
        if (destType == dtFMTBCD && info.IgnoreConvertErrors) BcdSlot(info.Dest) = ZeroBcd();
        return S::csInvalidNumericValue;
      }
      if (destType == dtBCD)
        return TDataConverters::BcdToCurrencyChecked(bcd, info.Dest, info.DestLen, info.DestScale,
                                                     info.IgnoreConvertErrors);
      return TDataConverters::CheckBcdPrecisionScale(bcd, BcdSlot(info.Dest), info.DestLen, info.DestScale,
                                                     info.IgnoreConvertErrors);
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return StructToBytes(destType, info, kNumericSize);
    default: {
      // ASCII digits go straight into the application's text buffer: no
      // UTF-16 or code page on the way, no string in between.
      const char16_t separator = TextDecimalSeparator(info);
      const bool ascii = IsAsciiNumberText(destType, separator);
      if (ascii && (destType == dtAStr || destType == dtWStr)) {
        char text[kMaxScaledDecimalText];
        size_t whole;
        const size_t length = PlainNumericText(n, char(separator), text, whole);
        return WriteDecimalText(destType, info, std::string_view(text, length), whole);
      }
      if (ascii && destType == dtExtAStr) return CopyAnsiNumberText(destType, info, PlainNumericText(n, char(separator)));
      if (destType == dtExtAStr || destType == dtExtWStr)
        return CopyNumberText(destType, info, TSQLODBCDataConverters::NumericToFormattedText(n, separator));
      // Only decimals lost from text is a truncation of the text, as above.
      const S status = CopyDecimalText(destType, info, TSQLODBCDataConverters::NumericToFormattedText(n, separator),
                                       separator);
      return status == S::csFractionTruncated ? S::csStringTruncated : status;
    }
  }
}

S ToNumeric(uint16_t sourceType, TConvertInfo& info) {
  if (IsIntegerDataType(sourceType) || sourceType == dtBool)
    return StoreIntegerValue(info, LoadInteger(sourceType, info.Source));
  switch (sourceType) {
    case dtBit: return StoreIntegerValue(info, LoadValue<uint8_t>(info.Source));
    case dtSingle: case dtFloat: case dtExtended: {
      // Every digit of the 15-digit form, written out without an exponent.
      DecimalNumeral numeral;
      if (!DecimalNumeral::TryParse(FloatToGeneralText(LoadReal(sourceType, info.Source)), '.', numeral))
        return S::csInvalidNumericValue;
      return StoreNumberText(info, PlainNumberText(numeral));
    }
    case dtBCD: return StoreNumberText(info, CurrencyText(LoadValue<int64_t>(info.Source)));
    case dtFMTBCD: {
      const TBcd& bcd = BcdSlot(info.Source);
      if (!IsValidBcd(bcd)) return S::csInvalidNumericValue;
      return StoreNumberText(info, BcdToText(bcd, '.'));
    }
    case dtBytes: case dtVarBytes: case dtExtVarBytes: return StructFromBytes(sourceType, info, kNumericSize);
    default: {
      SQL_NUMERIC_STRUCT n;
      const S status = TSQLODBCDataConverters::TextToNumericStruct(ReadSourceText(sourceType, info), info.DestScale,
                                                                   info.DestLen, n);
      return StoreUnlessFailed(info, status, n);
    }
  }
}

}  // namespace

TConvertStatus TSQLODBCDataConverters::NumericToInt64Value(const SQL_NUMERIC_STRUCT& source, int64_t& value) {
  __int128 scaled;
  const S status = ScaledValue(source, scaled);
  if (status == S::csValueOutOfRange || scaled < INT64_MIN || scaled > INT64_MAX) {
    value = 0;
    return S::csValueOutOfRange;
  }
  value = int64_t(scaled);
  return status;
}

TConvertStatus TSQLODBCDataConverters::IntegerToNumericStruct(__int128 value, int32_t scale, SQL_NUMERIC_STRUCT& dest) {
  dest = SQL_NUMERIC_STRUCT{};
  dest.precision = 38;
  dest.sign = value < 0 ? 0 : 1;
  UInt128 magnitude = value < 0 ? UInt128(0) - UInt128(value) : UInt128(value);
  S status = S::csSuccess;
  for (int32_t places = 0; places < scale; ++places) {
    if (places == kMaxNumericScale || !Mul10Add(magnitude, 0)) {
      status = S::csValueOutOfRange;
      break;
    }
    dest.scale = SQLSCHAR(places + 1);
  }
  SetMagnitude(dest, magnitude);
  return status;
}

TConvertStatus TSQLODBCDataConverters::TextToNumericStruct(WideStringView text, int32_t scale, int64_t precision,
                                                           SQL_NUMERIC_STRUCT& dest) {
  dest = SQL_NUMERIC_STRUCT{};
  dest.sign = 1;
  UInt128 magnitude = 0;
  int64_t digits = 0;
  int32_t places = 0;
  const auto finish = [&](S status) {
    dest.precision = SQLCHAR(std::min<int64_t>(digits, 255));
    dest.scale = SQLSCHAR(places);
    SetMagnitude(dest, magnitude);
    return status;
  };
  // One more digit of the value; false when the precision or the magnitude is exceeded.
  const auto addDigit = [&](unsigned digit) {
    ++digits;
    return (precision <= 0 || digits <= precision) && Mul10Add(magnitude, digit);
  };
  const auto isDigit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  if (i < text.size() && text[i] == u'-') {
    dest.sign = 0;
    ++i;
  } else if (i < text.size() && text[i] == u'+') {
    ++i;
  }
  while (i < text.size() && text[i] == u'0') ++i;
  bool point = false;
  S status = S::csSuccess;
  for (; i < text.size() && text[i] != u' '; ++i) {
    const char16_t c = text[i];
    if (c == u',' || c == u'.') {
      if (point || i + 1 == text.size() || !isDigit(text[i + 1])) return finish(S::csInvalidNumericValue);
      point = true;
      continue;
    }
    if (!isDigit(c)) return finish(S::csInvalidNumericValue);
    // Decimals past the scale are cut, though still read as digits; only a
    // cut digit that is not 0 loses anything.
    if (point && places >= scale) {
      if (c != u'0') status = S::csFractionTruncated;
      continue;
    }
    if (!addDigit(unsigned(c - u'0'))) return finish(S::csValueOutOfRange);
    if (point) ++places;
  }
  for (; i < text.size(); ++i)
    if (text[i] != u' ') return finish(S::csInvalidNumericValue);
  for (; places < std::min(scale, kMaxNumericScale); ++places)
    if (!addDigit(0)) return finish(S::csValueOutOfRange);
  return finish(status);
}

WideString TSQLODBCDataConverters::NumericToFormattedText(const SQL_NUMERIC_STRUCT& source, char16_t decimalSeparator) {
  if (int8_t(source.scale) >= 0) return NumericToText(AsCoreNumeric(source), decimalSeparator);
  // A negative scale gives zeros after the digits and no separator.
  const AnsiString text = PlainNumericText(source, '.');
  return WideString(text.begin(), text.end());
}

KD_ODBC_NUMERIC_PARTNERS(KD_ODBC_FROM, KD_ODBC_DEFINE_FROM)
KD_ODBC_NUMERIC_PARTNERS(KD_ODBC_TO, KD_ODBC_DEFINE_TO)

TConvertStatus TSQLODBCDataConverters::NumericToNumeric(TConvertInfo& info) {
  const auto source = LoadValue<SQL_NUMERIC_STRUCT>(info.Source);
  SQL_NUMERIC_STRUCT n;
  const S status = TextToNumericStruct(NumericToFormattedText(source, u'.'), info.DestScale, info.DestLen, n);
  return StoreUnlessFailed(info, status, n);
}

}  // namespace tarnell
