/*
 * Turns reals into decimal text and reads decimal text back as integers, reals or TBcd values. For
 * writing, to_chars first gives scientific text, with 15 digits or the fewest that read back, and
 * one layout routine then chooses the positional or scientific form; the separator is replaced
 * last, so all earlier steps work with '.'. The integer readers add up the digits themselves,
 * while the real and decimal readers rebuild the number as plain ASCII and leave rounding or
 * packing to strtold and its relatives or to TryTextToBcd. Text outside a reader's grammar answers
 * false.
 */
#include "convert/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnell {

namespace {

// Serves both as the count of significant digits and as the highest decimal exponent still written
// positionally: 123456789012345 appears in full, 1E15 does not.
constexpr int kGeneralDigits = 15;
constexpr int kMaxBcdDigits = 64;

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// NaN, the infinities and zero, which the forms below write alike; false
// for any other value.
template <class Real>
bool SpecialText(Real value, std::string& text) {
  if (std::isnan(value)) text = "NAN";
  else if (std::isinf(value)) text = value < 0 ? "-INF" : "INF";
  else if (value == 0) text = "0";
  else return false;
  return true;
}

// to_chars' scientific text "-d.ddde+xx" in the general layout: trailing
// zeros dropped, positional when the decimal exponent e (value = 0.ddd x
// 10^e) lies in -3..lastPoint, else scientific ("1.5E20", "1E-5").
std::string GeneralLayout(std::string_view text, int lastPoint) {
  // The text must contain an 'e'. The callers ensure this by handling NaN and the infinities
  // first, whose to_chars text has none.
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  // from_chars accepts a minus but no plus, so "e+20" is read from the 2 and "e-05" from its sign.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  std::string out = text[0] == '-' ? "-" : "";
  // 1234.5 arrives as "1.2345e+03": point is 4 and count is 5, so the branches below write "1234"
  // and then ".5".
  const int point = exponent + 1;  // value = 0.digits x 10^point
  const int count = int(digits.size());
  if (point >= -3 && point <= lastPoint) {
    if (point <= 0) {
      // 0.00012 has the digits 12 and point -3, which puts three zeros after the separator.
      out += "0." + std::string(size_t(-point), '0') + digits;
    } else {
      out.append(digits, 0, size_t(std::min(point, count)));
      // Restores the zeros dropped above: 100 is left with the digit 1 and point 3, so two zeros
      // follow.
      if (point > count) out.append(size_t(point - count), '0');
      if (count > point) out += "." + digits.substr(size_t(point));
    }
  } else {
    out += digits[0];
    if (count > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  }
  return out;
}

// The general form written with '.' (ASCII), from the value's 15 rounded
// significant digits.
std::string GeneralText(long double value) {
  std::string special;
  if (SpecialText(value, special)) return special;
  char buf[64];
  // The precision counts digits after the point, hence one less than 15. to_chars writes no
  // terminator, so the length comes from its end pointer.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, kGeneralDigits - 1).ptr;
  return GeneralLayout(std::string_view(buf, size_t(end - buf)), kGeneralDigits);
}

// The fewest significant digits that read back as `value` of its own type;
// a negative zero keeps its sign ("-0", as strtod reads it back).
template <class Real>
std::string ShortestText(Real value, int lastPoint) {
  std::string special;
  // SpecialText drops the sign of zero, which is put back here; GeneralText leaves -0.0 as "0".
  if (SpecialText(value, special)) return value == 0 && std::signbit(value) ? "-0" : special;
  char buf[64];
  // Without a precision to_chars fits the text to the argument's own type, so a float must not be
  // widened on the way: 0.1f gives "0.1", but as a double 0.10000000149011612.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  return GeneralLayout(std::string_view(buf, size_t(end - buf)), lastPoint);
}

// Sign and digits of integer text; false when the text is not of that form.
struct IntegerDigits {
  bool Negative = false;
  unsigned __int128 Magnitude = 0;  // saturates far above 2^64
};

// Accumulates into `out`, which must therefore be freshly initialised. Leading blanks are skipped;
// a blank after the digits or a sign without digits is invalid.
bool ScanInteger(WideStringView text, IntegerDigits& out) {
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) out.Negative = text[i++] == u'-';
  // Ten times the cap plus a digit still fits 128 bits, so a text of any length stays at 2^100
  // instead of wrapping back into the 64-bit range.
  constexpr unsigned __int128 kCap = (unsigned __int128)1 << 100;
  const size_t first = i;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    out.Magnitude = std::min(out.Magnitude * 10 + unsigned(text[i] - u'0'), kCap);
  }
  return i > first;
}

}  // namespace

std::string FloatToGeneralText(long double value) { return GeneralText(value); }

WideString FloatToGeneralText(long double value, char16_t decimalSeparator) {
  return WithDecimalSeparator(GeneralText(value), decimalSeparator);
}

// A single's text keeps the positional form one decade less than the
// general form's, so that its 9 digits, sign and point stay within 15.
std::string ShortestRealText(float value) { return ShortestText(value, kGeneralDigits - 1); }
std::string ShortestRealText(double value) { return ShortestText(value, kGeneralDigits); }

WideString ShortestRealText(float value, char16_t decimalSeparator) {
  return WithDecimalSeparator(ShortestRealText(value), decimalSeparator);
}

WideString ShortestRealText(double value, char16_t decimalSeparator) {
  return WithDecimalSeparator(ShortestRealText(value), decimalSeparator);
}

WideString WithDecimalSeparator(std::string_view text, char16_t decimalSeparator) {
  WideString wide(text.begin(), text.end());
  for (char16_t& c : wide)
    if (c == u'.') c = decimalSeparator;
  return wide;
}

// The result is a view into the caller's characters and is valid only as long as they are. Text
// made of blanks alone gives an empty view.
WideStringView TrimNumberText(WideStringView text) {
  size_t first = 0, last = text.size();
  while (first < last && text[first] <= u' ') ++first;
  while (last > first && text[last - 1] <= u' ') --last;
  return text.substr(first, last - first);
}

bool TryReadInt64Text(WideStringView text, int64_t& value) {
  IntegerDigits n;
  if (!ScanInteger(text, n)) return false;
  // A negative number may reach 2^63, one more than a positive one.
  const unsigned __int128 limit = (unsigned __int128)std::numeric_limits<int64_t>::max() + (n.Negative ? 1 : 0);
  if (n.Magnitude > limit) return false;
  // Negating in unsigned arithmetic avoids signed overflow for -9223372036854775808, whose
  // magnitude no int64_t holds.
  value = n.Negative ? int64_t(0 - uint64_t(n.Magnitude)) : int64_t(n.Magnitude);
  return true;
}

bool TryReadUInt64Text(WideStringView text, uint64_t& value) {
  IntegerDigits n;
  if (!ScanInteger(text, n) || n.Magnitude > std::numeric_limits<uint64_t>::max()) return false;
  if (n.Negative && n.Magnitude != 0) return false;
  value = uint64_t(n.Magnitude);
  return true;
}

// Integer digits and a power of ten carry no decimal point, so no locale.
long double TDecimalNumber::Extended() const { return std::strtold(Exact.c_str(), nullptr); }
// A number accepted for the extended range can exceed this one: "1E400" gives an infinity here and
// in Single().
double TDecimalNumber::Double() const { return std::strtod(Exact.c_str(), nullptr); }
float TDecimalNumber::Single() const { return std::strtof(Exact.c_str(), nullptr); }

bool TryReadDecimalText(WideStringView text, char16_t decimalSeparator, TDecimalNumber& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  std::string digits;
  long fractionDigits = 0;
  bool mantissa = false, point = false;
  for (; i < text.size(); ++i) {
    if (IsDigit(text[i])) {
      // Leading zeros are not kept, but those after the separator still count as places: "0.05"
      // leaves the digit 5 with two places.
      if (!digits.empty() || text[i] != u'0') digits += char(text[i]);
      if (point) ++fractionDigits;
      mantissa = true;
    } else if (text[i] == decimalSeparator && !point) {
      point = mantissa = true;
    } else {
      break;
    }
  }
  if (!mantissa) return false;
  long exponent = 0;
  if (i < text.size() && (text[i] == u'E' || text[i] == u'e')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negativeExponent = text[i++] == u'-';
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      exponent = exponent * 10 + (text[i] - u'0');
      // Tested after each digit, so a long exponent cannot overflow. The limit holds for either
      // sign.
      if (exponent >= 500) return false;
    }
    if (negativeExponent) exponent = -exponent;
  }
  while (i < text.size() && text[i] == u' ') ++i;
  if (i != text.size()) return false;
  TDecimalNumber number;
  // "12.50E3" becomes "1250e1", the exponent 3 less two places. Without significant digits a plain
  // "0" remains, with its minus if given.
  number.Exact = (negative ? "-" : "") + (digits.empty() ? "0" : digits + "e" + std::to_string(exponent - fractionDigits));
  // Only overflow is refused; strtold answers zero or a tiny value on underflow. `value` is
  // assigned after this last check, so a failed reading leaves it unchanged.
  if (std::isinf(number.Extended())) return false;
  value = std::move(number);
  return true;
}

// Skips no blanks itself, unlike TryReadDecimalText, so the text has to be trimmed beforehand.
bool TryReadBcdText(WideStringView text, char16_t decimalSeparator, TBcd& value) {
  size_t i = 0;
  std::string sign;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) sign = text[i++] == u'-' ? "-" : "";
  std::string integral, fraction;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (IsDigit(text[i])) {
      std::string& part = point ? fraction : integral;
      if (point || !integral.empty() || text[i] != u'0') part += char(text[i]);
    } else if (text[i] == decimalSeparator && !point) {
      point = true;
    } else {
      break;
    }
  }
  std::string exponent;
  if (i < text.size() && (text[i] == u'E' || text[i] == u'e')) {
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) exponent += char(text[i++]);
    for (; i < text.size() && IsDigit(text[i]); ++i) exponent += char(text[i]);
    int32_t parsed;
    // An exponent without digits fails here, so "1E" is invalid although TryReadDecimalText reads
    // it as 1. A value beyond 32 bits fails too.
    const auto [end, error] = std::from_chars(exponent.data() + (exponent[0] == '+'), exponent.data() + exponent.size(), parsed);
    if (error != std::errc() || end != exponent.data() + exponent.size()) return false;
  }
  if (i != text.size()) return false;
  // Has to precede the resize below, whose unsigned subtraction would wrap with more than 64
  // integer digits.
  if (int(integral.size()) > kMaxBcdDigits) return false;
  // Leading zeros of the decimals (below 1) are not counted among the 64 digits.
  size_t lead = 0;
  if (integral.empty())
    while (lead < fraction.size() && fraction[lead] == '0') ++lead;
  // Ten integer digits leave room for 54 decimals, while a number starting 0.00 may keep 66, two
  // of them the leading zeros. The rest is cut, not rounded.
  fraction.resize(std::min(fraction.size(), lead + size_t(kMaxBcdDigits) - integral.size()));
  if (integral.empty() && fraction.empty()) integral = "0";
  // The integer part stays empty when there are decimals, so "0.05" is handed on as ".05".
  std::string canonical = sign + integral;
  if (!fraction.empty()) canonical += "." + fraction;
  if (!exponent.empty()) canonical += "e" + exponent;
  return TryTextToBcd(canonical, '.', value);
}

}  // namespace tarnell
