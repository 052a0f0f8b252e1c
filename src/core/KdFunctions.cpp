/*
 * Conversions that keep no state of their own between calls: exact decimals, GUIDs, UTF-8 and
 * numbers. The decimal helpers treat a TBcd as a row of digits with a point between two of them
 * and work on digit positions, never through binary floating point. The Try functions fill their
 * output only on success, so a caller's default survives bad text. The two buffer functions work
 * in two passes: a call without a destination measures, and a second call with room writes.
 */
#include "core/KdFunctions.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <random>

#include "core/KdCodePage.h"
#include "core/KdExceptions.h"

#include "core/KdModules.h"

namespace tarnell {

// A const at namespace scope has internal linkage by default; this declaration ahead of the
// definition makes the object visible to other translation units.
extern const TModuleInfo kKdFunctionsModule;
const TModuleInfo kKdFunctionsModule = {"KdFunctions", nullptr, nullptr};

// Zeros between the outer non-zero digits count, zeros outside them do not: 0012.300 gives 3,
// 10.01 gives 4 and 100 gives 1.
int BcdSignificantDigitSpan(const TBcd& value) {
  const int precision = std::min<int>(value.Precision, TBcd::MaxPrecision);
  int first = -1, last = -1;
  for (int i = 0; i < precision; ++i) {
    if (value.Digit(i) == 0) continue;
    if (first < 0) first = i;
    last = i;
  }
  return first < 0 ? 0 : last - first + 1;
}

int BcdActualScale(const TBcd& value) {
  const int precision = std::min<int>(value.Precision, TBcd::MaxPrecision);
  const int places = std::min(value.Places(), precision);
  // Walks back from the last decimal place, whose digit index is precision - 1. For 12.340
  // (precision 5, 3 places) index 4 holds 0 and index 3 holds 4, so the answer is 2.
  for (int scale = places; scale > 0; --scale)
    if (value.Digit(precision - places + scale - 1) != 0) return scale;
  return 0;
}

bool BcdIsIntegral(const TBcd& value) { return BcdActualScale(value) == 0; }

bool RescaleBcd(const TBcd& source, TBcd& dest, int precision, int scale) {
  if (precision > TBcd::MaxPrecision || precision < 1 || scale < 0 || scale > precision) return false;
  const int srcPrecision = std::min<int>(source.Precision, TBcd::MaxPrecision);
  // Capping the places at the precision keeps srcInt from going negative.
  const int srcPlaces = std::min(source.Places(), srcPrecision);
  const int srcInt = srcPrecision - srcPlaces;
  const int dstInt = precision - scale;
  // Built apart and copied at the end, so source and dest may be the same object. Positions the
  // walk does not reach keep the digits of a fresh TBcd.
  TBcd result;
  result.Precision = static_cast<uint8_t>(precision);
  result.SignSpecialPlaces = static_cast<uint8_t>((source.SignSpecialPlaces & 0x80) | scale);
  bool exact = true;
  // Source digit i sits at position i - srcInt relative to the point; the
  // destination's digit j at j - dstInt. Walk the source and place or drop.
  for (int i = 0; i < srcPrecision; ++i) {
    // Example: 12.345 to precision 4, scale 1 has srcInt 2 and dstInt 3, so each digit moves one
    // to the right. 1, 2 and 3 land at 1 to 3; 4 and 5 fall outside, leaving 012.3 and an answer
    // of false.
    const int j = i - srcInt + dstInt;
    const int d = source.Digit(i);
    if (j >= 0 && j < precision) {
      result.SetDigit(j, d);
    } else if (d != 0) {
      exact = false;
    }
  }
  // dest is written even when digits were lost; false alone does not mean it was left untouched.
  dest = result;
  return exact;
}

// ---- GUIDs -------------------------------------------------------------------

namespace {

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits at text[pos].
bool ReadHex(WideStringView text, size_t pos, int digits, uint64_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    // There is no bounds check here: the caller must have made sure that pos + digits lies within
    // the text, as TryTextToGuid does with its test for 38 characters.
    const int d = HexDigit(text[pos + static_cast<size_t>(i)]);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

}  // namespace

WideString GuidToText(const TGuid& g) {
  // The text takes 38 characters and a terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.D1, g.D2, g.D3, g.D4[0],
                g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return Utf8ToUtf16(buf);
}

bool TryTextToGuid(WideStringView text, TGuid& guid) {
  if (text.size() != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' ||
      text[19] != u'-' || text[24] != u'-')
    return false;
  uint64_t v;
  TGuid g;
  if (!ReadHex(text, 1, 8, v)) return false;
  g.D1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, 10, 4, v)) return false;
  g.D2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, v)) return false;
  g.D3 = static_cast<uint16_t>(v);
  // Where each byte's digit pair starts; the step from 22 to 25 passes over the last hyphen.
  static constexpr size_t kPos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kPos[i], 2, v)) return false;
    g.D4[i] = static_cast<uint8_t>(v);
  }
  guid = g;
  return true;
}

TGuid NewGuid() {
  std::random_device device;  // the system's entropy source
  TGuid g;
  g.D1 = device();
  // D2 takes the low half of a and D3 twelve bits of its high half, so no random bit is used
  // twice.
  const uint32_t a = device(), b = device(), c = device();
  g.D2 = static_cast<uint16_t>(a);
  g.D3 = static_cast<uint16_t>(((a >> 16) & 0x0FFF) | 0x4000);  // version 4
  std::memcpy(g.D4, &b, 4);
  std::memcpy(g.D4 + 4, &c, 4);
  g.D4[0] = static_cast<uint8_t>((g.D4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

// ---- UTF-8 -----------------------------------------------------------------------

namespace {

// The code point at text[i] (a pair or a lone surrogate as U+FFFD) and its unit count.
char32_t NextCodePoint(const char16_t* text, int count, int i, int& units) {
  const char32_t c = text[i];
  units = 1;
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    units = 2;
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
    return 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
  }
  return (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
}

// Must agree with the byte count Utf16ToUtf8 produces, since Utf8FromWideBuffer checks the room
// with this number but copies the converted bytes.
int Utf8Length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

}  // namespace

int Utf8FromWideBuffer(char* dest, int maxDestBytes, const char16_t* source, int sourceChars) {
  int written = 0;
  for (int i = 0, units; i < sourceChars; i += units) {
    const char32_t cp = NextCodePoint(source, sourceChars, i, units);
    const int n = Utf8Length(cp);
    // Stops at the first character that does not fit, even if a shorter one follows. With room for
    // 4 bytes, "aé€" writes 1 + 2 bytes and the terminator, and answers 4.
    if (dest && written + n + 1 > maxDestBytes) break;  // keep room for the terminator
    if (dest) {
      const std::string bytes = Utf16ToUtf8(WideStringView(source + i, static_cast<size_t>(units)));
      std::memcpy(dest + written, bytes.data(), bytes.size());
    }
    written += n;
  }
  // The measured size leaves out the terminator, so the caller must allocate one byte more.
  if (!dest) return written;
  if (maxDestBytes <= 0) return 0;
  dest[written] = 0;
  return written + 1;
}

int WideFromUtf8Buffer(char16_t* dest, int maxDestChars, const char* source, int sourceBytes) {
  const WideString text = sourceBytes > 0 ? Utf8ToUtf16(std::string_view(source, static_cast<size_t>(sourceBytes)))
                                          : WideString();
  const int total = static_cast<int>(text.size());
  if (!dest) return total;
  if (maxDestChars <= 0) return 0;
  int n = std::min(total, maxDestChars - 1);
  // Only a cut can leave a high surrogate without its partner, hence the test for n < total.
  if (n > 0 && n < total && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;  // never split a pair
  std::memcpy(dest, text.data(), static_cast<size_t>(n) * 2);
  dest[n] = 0;
  return n + 1;
}

std::string EncodeUtf8Text(WideStringView text) { return Utf16ToUtf8(text); }
WideString DecodeUtf8Text(std::string_view bytes) { return Utf8ToUtf16(bytes); }
std::string AnsiToUtf8Text(std::string_view ansi) { return Utf16ToUtf8(AnsiToWide(ansi)); }
AnsiString Utf8ToAnsiText(std::string_view utf8) { return WideToAnsi(Utf8ToUtf16(utf8)); }

// ---- numbers ---------------------------------------------------------------------

bool TryTextToUInt64(WideStringView text, uint64_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  bool negative = false;
  // The sign comes before the base prefix, so "+$FF" is read but "$+FF" is not.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  unsigned base = 10;
  if (i < text.size() && text[i] == u'$') {
    base = 16, ++i;
  } else if (i + 1 < text.size() && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16, i += 2;
  }
  // Refuses text without digits, such as "", "+" or "0x".
  if (i == text.size()) return false;
  uint64_t result = 0;
  for (; i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    // HexDigit also accepts letters, so the comparison with base is what refuses "1A" in decimal.
    // Trailing blanks fail here too.
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // Tests before multiplying, because unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a decimal 5 still passes and gives 2^64-1, while a 6 is refused.
    if (result > (UINT64_MAX - static_cast<unsigned>(d)) / base) return false;
    result = result * base + static_cast<unsigned>(d);
  }
  if (negative && result != 0) return false;
  value = result;
  return true;
}

bool TryTextToDouble(std::string_view text, double& value) {
  const bool plus = !text.empty() && text[0] == '+';
  // std::from_chars does not accept a leading plus, so it is removed first; the minus is then no
  // longer allowed, which refuses "+-5".
  if (plus) text.remove_prefix(1);
  const size_t first = !plus && !text.empty() && text[0] == '-' ? 1 : 0;
  // Requiring a digit or a point keeps out "inf" and "nan", which std::from_chars would accept.
  if (first >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[first])) || text[first] == '.'))
    return false;
  double result = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), result);
  // A pointer short of the end means trailing characters, as in "1.5x"; a value out of range, such
  // as "1e999", comes back as an error code.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(result)) return false;
  value = result;
  return true;
}

std::string DoubleToText(double value, int digits) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, digits);
  // std::to_chars writes no terminator, so the string is built from the range it reports.
  return std::string(buf, r.ptr);
}

uint64_t TextToUInt64(WideStringView text) {
  uint64_t value;
  if (!TryTextToUInt64(text, value))
    throw EConvertError(u"''" + WideString(text) + u"'' is not a valid integer value");
  return value;
}

}  // namespace tarnell
