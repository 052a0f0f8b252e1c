/*
 * Converts the SQL numeric structure to text, double and TBcd, and back from TBcd and double. On
 * the way out, WriteScaledDecimalText lays out the digits, and the ASCII, UTF-16 and double forms
 * are all built on its text. On the way in everything passes through a TBcd: a double becomes its
 * shortest text, then a TBcd, then the structure. A result TBcd or structure is assigned only
 * after the checks have passed, so a failed conversion leaves the caller's object as it was.
 */
#include "core/KdNumeric.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include "core/Bcd.h"
#include "core/FormatSettings.h"
#include "core/KdExceptions.h"

namespace tarnell {

namespace {
[[noreturn]] void RaiseNumericOverflow() { throw EConvertError(std::string_view("Numeric overflow")); }
}  // namespace

// Sign and scale do not count, so a zero marked negative is zero as well.
bool NumericIsZero(const SqlNumericStruct& n) {
  return std::all_of(std::begin(n.val), std::end(n.val), [](uint8_t b) { return b == 0; });
}

size_t WriteScaledDecimalText(unsigned __int128 magnitude, bool negative, int scale, char decimalSeparator,
                              char (&out)[kMaxScaledDecimalText], size_t& wholeLength) {
  char buffer[kMaxUInt128Digits];
  // Zero has no digits of its own: "0" or "0.00" come from the rules below.
  const char* digits = magnitude == 0 ? std::end(buffer) : WriteDecimalDigits(magnitude, buffer);
  // The digits sit at the end of the buffer, running from `digits` to its end; for zero the count
  // is 0.
  const size_t count = size_t(std::end(buffer) - digits);
  // With at most 39 digits, this clamp is what keeps the text within `out`; nothing below checks
  // the length.
  scale = std::clamp(scale, -255, 255);
  char* at = out;
  if (count != 0 && negative) *at++ = '-';
  if (scale <= 0) {
    if (count == 0) {
      *at++ = '0';
    } else {
      at = std::copy(digits, static_cast<const char*>(std::end(buffer)), at);
      at = std::fill_n(at, -scale, '0');
    }
    wholeLength = size_t(at - out);
    return wholeLength;
  }
  const size_t places = size_t(scale);
  // 12345 with scale 2 writes 123, the separator and 45, with wholeLength 3. 5 with scale 3 has no
  // whole digits, so a 0 stands in, and two zeros of padding go before the 5: 0.005.
  if (count > places)
    at = std::copy(digits, static_cast<const char*>(std::end(buffer) - places), at);
  else
    *at++ = '0';
  wholeLength = size_t(at - out);
  *at++ = decimalSeparator;
  const size_t shown = std::min(places, count);
  at = std::fill_n(at, places - shown, '0');
  at = std::copy(std::end(buffer) - shown, std::end(buffer), at);
  return size_t(at - out);
}

size_t WriteNumericText(const SqlNumericStruct& n, char decimalSeparator, char (&out)[kMaxScaledDecimalText],
                        size_t& wholeLength) {
  unsigned __int128 magnitude;
  // Copied, not cast, because val starts at offset 3 and has no 16-byte alignment. The bytes are
  // taken as they lie, which gives the value on a little-endian host.
  std::memcpy(&magnitude, n.val, sizeof magnitude);
  return WriteScaledDecimalText(magnitude, NumericIsNegative(n), n.scale, decimalSeparator, out, wholeLength);
}

std::string NumericToAsciiText(const SqlNumericStruct& n, char decimalSeparator) {
  char text[kMaxScaledDecimalText];
  size_t whole;
  return std::string(text, WriteNumericText(n, decimalSeparator, text, whole));
}

WideString NumericToText(const SqlNumericStruct& n, char16_t decimalSeparator) {
  // The '.' only marks the place: the wanted separator is a char16_t that may not fit a char, so
  // it goes in after widening.
  const std::string text = NumericToAsciiText(n, '.');
  WideString wide(text.begin(), text.end());
  if (const size_t at = wide.find(u'.'); at != WideString::npos) wide[at] = decimalSeparator;
  return wide;
}

WideString NumericToText(const SqlNumericStruct& n) {
  return NumericToText(n, DefaultFormatSettings().DecimalSeparator);
}

double NumericToDouble(const SqlNumericStruct& n) {
  // from_chars accepts only '.' as the decimal point, whatever the locale.
  const std::string text = NumericToAsciiText(n, '.');
  double value = 0;
  // The text is a plain numeral; from_chars rounds it correctly (overflow cannot
  // occur: a 16-byte magnitude is below 3.5E38).
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

bool TryNumericToBcd(const SqlNumericStruct& n, TBcd& bcd) {
  // Taken first, so that zero converts whatever precision and scale the structure states.
  if (NumericIsZero(n)) {
    bcd = ZeroBcd();
    return true;
  }
  const std::string digits = UnsignedToDecimalDigits(n.val, sizeof n.val);
  // A 16-byte magnitude has at most 39 digits, so a larger stated precision
  // loses nothing by being held as the largest a TBcd has.
  const int precision = std::min<int>(n.precision, TBcd::MaxPrecision);
  if (int(digits.size()) > precision || n.scale > precision || n.scale > TBcd::MaxPlaces) return false;
  TBcd out;
  out.Precision = uint8_t(precision);
  out.SignSpecialPlaces = uint8_t(n.scale | (NumericIsNegative(n) ? 0x80 : 0));
  // Digits are right-aligned in the precision: 123 with precision 5 goes to positions 2 to 4.
  const int first = precision - int(digits.size());
  for (size_t i = 0; i < digits.size(); ++i) out.SetDigit(first + int(i), digits[i] - '0');
  bcd = out;
  return true;
}

void NumericToBcd(const SqlNumericStruct& n, TBcd& bcd) {
  if (!TryNumericToBcd(n, bcd)) RaiseNumericOverflow();
}

void BcdToNumeric(const TBcd& bcd, SqlNumericStruct& n) {
  const Bytes magnitude = BcdToUnsignedBytes(bcd);
  if (magnitude.size() > sizeof n.val) RaiseNumericOverflow();
  SqlNumericStruct out;
  out.precision = bcd.Precision;
  out.scale = uint8_t(bcd.Places());
  out.sign = bcd.IsNegative() ? 0 : 1;
  // out.val starts as zeros, so a magnitude shorter than 16 bytes leaves the high bytes zero.
  std::memcpy(out.val, magnitude.data(), magnitude.size());
  n = out;
}

void DoubleToNumeric(int precision, int scale, SqlNumericStruct& n, double value) {
  if (!std::isfinite(value)) throw EConvertError(std::string_view("Invalid floating point value for a numeric"));
  // The shortest text of a double has at most 24 characters, so to_chars cannot run out of room.
  char text[32];
  const auto result = std::to_chars(std::begin(text), std::end(text), value);  // shortest exact form
  DecimalNumeral numeral;
  KD_ASSERT(DecimalNumeral::TryParse(std::string_view(text, size_t(result.ptr - text)), '.', numeral),
            "Unreadable floating point text");
  TBcd bcd;
  // With 0 and 0 every digit is kept. Otherwise rounding works on the decimal text: 1.005 with
  // scale 2 gives 1.01, although the binary value lies slightly below 1.005.
  const bool fits = (precision != 0 || scale != 0) ? numeral.ToBcd(scale, bcd) : numeral.ToBcd(bcd);
  if (!fits) RaiseNumericOverflow();
  BcdToNumeric(bcd, n);
}

}  // namespace tarnell
