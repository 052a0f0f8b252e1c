/*
 * Converts exact numbers between little-endian binary integers, decimal digit strings, numeral
 * text and the packed TBcd. DecimalNumeral is the hub for text and TBcd: parsing and unpacking
 * both fill one and normalize it, and ToBcd rounds a copy and packs its digits by weight. The
 * integer conversions work on plain digit strings, so a TBcd reaches binary form through its digit
 * text. Nothing is kept between calls, and the functions that can refuse input write their output
 * argument only on success.
 */
#include "core/Bcd.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "core/KdExceptions.h"

namespace tarnell {

// Replaces one nibble and keeps its neighbour: position 5 is the low nibble of Fraction[2],
// position 4 the high one. The index is not checked, so callers keep it within 0..63.
void TBcd::SetDigit(int i, int value) {
  uint8_t& b = Fraction[i >> 1];
  b = (i & 1) ? uint8_t((b & 0xF0) | (value & 0x0F)) : uint8_t((b & 0x0F) | (value << 4));
}

TBcd ZeroBcd() {
  TBcd bcd;
  bcd.Precision = 8;
  bcd.SignSpecialPlaces = 2;
  return bcd;
}

namespace {

// "00" to "99": two digits per division.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[size_t(2 * i)] = char('0' + i / 10);
    pairs[size_t(2 * i + 1)] = char('0' + i % 10);
  }
  return pairs;
}();

// The digits of `value` ending before `end`, at least `minDigits` of them
// (leading zeros); answers the first.
char* WriteUInt64Digits(uint64_t value, char* end, int minDigits) {
  char* first = end;
  // Fills backwards, so 1234 writes "34" and then "12". Zero skips both pair steps and still gets
  // its single '0' from the last branch.
  while (value >= 100) {
    first -= 2;
    std::memcpy(first, &kDigitPairs[size_t(2 * (value % 100))], 2);
    value /= 100;
  }
  if (value >= 10) {
    first -= 2;
    std::memcpy(first, &kDigitPairs[size_t(2 * value)], 2);
  } else {
    *--first = char('0' + value);
  }
  while (end - first < minDigits) *--first = '0';
  return first;
}

}  // namespace

char* WriteDecimalDigits(unsigned __int128 value, char (&buffer)[kMaxUInt128Digits]) {
  // 128-bit divisions only for the parts above 64 bits, 19 digits at a time.
  constexpr uint64_t kTen19 = 10000000000000000000ull;
  char* first = std::end(buffer);
  // Each pass peels off the lowest 19 digits, padded because zeros inside the number count; only
  // the leading part goes out unpadded. The largest value takes two passes: 19 + 19 + 1 = 39
  // digits.
  for (; value > UINT64_MAX; value /= kTen19) first = WriteUInt64Digits(uint64_t(value % kTen19), first, 19);
  return WriteUInt64Digits(uint64_t(value), first, 0);
}

std::string UnsignedToDecimalDigits(const uint8_t* littleEndian, size_t count) {
  // Up to 128 bits (every numeric structure and decimal cell) the machine
  // divides; only longer magnitudes take the word-wise division below.
  if (count <= 16) {
    unsigned __int128 value = 0;
    // Starts at the most significant byte. A count of 0 leaves the value 0 and gives "0".
    for (size_t i = count; i-- > 0;) value = (value << 8) | littleEndian[i];
    char digits[kMaxUInt128Digits];
    return std::string(WriteDecimalDigits(value, digits), std::end(digits));
  }
  // 16-bit words, most significant first, divided by 100 until nothing is left:
  // each remainder gives two digits, produced from the least significant end.
  std::vector<uint32_t> words((count + 1) / 2);
  for (size_t i = 0; i < count; ++i) {
    // Byte pairs fill the words from the back. With 17 bytes there are 9 words, and byte 16
    // becomes the low half of words[0].
    const size_t w = words.size() - 1 - i / 2;
    words[w] |= uint32_t(littleEndian[i]) << ((i & 1) ? 8 : 0);
  }
  size_t first = 0;
  std::string reversed;
  for (;;) {
    while (first < words.size() && words[first] == 0) ++first;
    if (first == words.size()) break;
    uint32_t remainder = 0;
    for (size_t w = first; w < words.size(); ++w) {
      // The remainder is at most 99, so `cur` is at most 6553599: it fits 32 bits, and its
      // quotient still fits a 16-bit word.
      const uint32_t cur = (remainder << 16) | words[w];
      words[w] = cur / 100;
      remainder = cur % 100;
    }
    reversed += char('0' + remainder % 10);
    reversed += char('0' + remainder / 10);
  }
  while (reversed.size() > 1 && reversed.back() == '0') reversed.pop_back();
  // No digit was produced, which means all bytes were zero.
  if (reversed.empty()) return "0";
  return {reversed.rbegin(), reversed.rend()};
}

Bytes DecimalDigitsToUnsigned(std::string_view digits) {
  // Base 2^32 limbs, least significant first; nine digits per multiply-add.
  std::vector<uint32_t> limbs;
  size_t pos = 0;
  while (pos < digits.size()) {
    // Horner's scheme in chunks: "12345678901" gives 123456789 first, then 123456789 * 100 + 1.
    // The multiplier follows the length of the chunk, so a short last chunk is scaled correctly.
    const size_t n = std::min<size_t>(9, digits.size() - pos);
    uint64_t multiplier = 1, addend = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = digits[pos + i];
      KD_ASSERT(c >= '0' && c <= '9', "Invalid decimal digit");
      multiplier *= 10;
      addend = addend * 10 + uint64_t(c - '0');
    }
    pos += n;
    uint64_t carry = addend;
    for (uint32_t& limb : limbs) {
      const uint64_t cur = uint64_t(limb) * multiplier + carry;
      limb = uint32_t(cur);
      carry = cur >> 32;
    }
    // Leading zero chunks add no limb. The first non-zero chunk creates the first one through this
    // carry.
    if (carry) limbs.push_back(uint32_t(carry));
  }
  Bytes out;
  for (uint32_t limb : limbs)
    for (int b = 0; b < 4; ++b) out.push_back(uint8_t(limb >> (8 * b)));
  while (out.size() > 1 && out.back() == 0) out.pop_back();
  // Empty input and input of zeros alone both end here without limbs.
  if (out.empty()) out.push_back(0);
  return out;
}

namespace {
std::string BcdDigitText(const TBcd& bcd) {
  // Precision is a raw byte and may exceed 64; the cap keeps Digit inside the 32 bytes of
  // Fraction.
  const int precision = std::min<int>(bcd.Precision, TBcd::MaxPrecision);
  std::string digits;
  digits.reserve(precision);
  for (int i = 0; i < precision; ++i) {
    const int d = bcd.Digit(i);
    KD_ASSERT(d < 10, "Invalid BCD digit");
    digits += char('0' + d);
  }
  return digits;
}

// Brings a numeral to its one canonical form. Dropping a leading zero moves the point, dropping a
// trailing one does not: "00120" with Point 3 becomes "12" with Point 1, both 1.2. Zero loses its
// sign, so "-0" equals "0".
void Normalize(DecimalNumeral& n) {
  size_t lead = 0;
  while (lead < n.Digits.size() && n.Digits[lead] == '0') ++lead;
  n.Digits.erase(0, lead);
  n.Point -= int(lead);
  while (!n.Digits.empty() && n.Digits.back() == '0') n.Digits.pop_back();
  if (n.Digits.empty()) {
    n.Point = 0;
    n.Negative = false;
  }
}
}  // namespace

Bytes BcdToUnsignedBytes(const TBcd& bcd) { return DecimalDigitsToUnsigned(BcdDigitText(bcd)); }

bool DecimalNumeral::TryParse(std::string_view text, char decimalSeparator, DecimalNumeral& out) {
  DecimalNumeral n;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) n.Negative = text[i++] == '-';
  int intDigits = 0;
  bool seenPoint = false, anyDigit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      n.Digits += c;
      anyDigit = true;
      if (!seenPoint) ++intDigits;
    } else if (c == decimalSeparator && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return false;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negativeExp = text[i++] == '-';
    // An exponent letter needs something after it: "1e" and "1e+" both fail here.
    if (i == text.size()) return false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), 100000000L);  // far beyond any fit
    if (negativeExp) exponent = -exponent;
  }
  if (i != text.size()) return false;
  // "1.25e1" has one integer digit and exponent 1, so Point is 2 and one written place remains:
  // 12.5.
  n.Point = int(intDigits + exponent);
  n.WrittenPlaces = int(std::max(0L, long(n.Digits.size()) - intDigits - exponent));
  Normalize(n);
  out = std::move(n);
  return true;
}

// Normalize drops trailing zeros from Digits but leaves WrittenPlaces, so "120.50" still asks for
// two places.
int DecimalNumeral::NaturalPlaces() const { return std::max({0, int(Digits.size()) - Point, WrittenPlaces}); }

void DecimalNumeral::RoundToPlaces(int places) {
  WrittenPlaces = std::min(WrittenPlaces, places);
  // The number of leading digits that survive. Rounding 1.25 to one place keeps 2 of "125"; the
  // dropped '5' turns "12" into "13".
  const long keep = long(Point) + places;
  if (keep >= long(Digits.size())) return;
  // With `keep` 0 the first digit still decides: 0.07 to one place becomes 0.1. A negative `keep`
  // is below half a unit and gives zero.
  const bool up = keep >= 0 && Digits[size_t(keep)] >= '5';
  Digits.resize(size_t(std::max(0L, keep)));
  if (up) {
    size_t i = Digits.size();
    while (i > 0 && Digits[i - 1] == '9') Digits[--i] = '0';
    // The carry ran through all kept digits: 9.96 to one place goes from "99" to "00" to "100",
    // and Point rises from 1 to 2.
    if (i == 0) {
      Digits.insert(Digits.begin(), '1');
      ++Point;
    } else {
      ++Digits[i - 1];
    }
  }
  Normalize(*this);
}

bool DecimalNumeral::ToBcd(int places, TBcd& out) const {
  if (places < 0 || places > TBcd::MaxPlaces) return false;
  DecimalNumeral n = *this;
  n.RoundToPlaces(places);
  const int intCount = std::max(0, n.Point);
  // At least one digit, so zero without places still has precision 1.
  const int total = std::max(1, intCount + places);
  if (total > TBcd::MaxPrecision) return false;
  TBcd bcd;
  bcd.Precision = uint8_t(total);
  bcd.SignSpecialPlaces = uint8_t(places | (n.Negative ? 0x80 : 0));
  // Digit j of the numeral has weight 10^(Point-1-j); position i of the TBcd
  // has weight 10^(intCount-1-i).
  const int shift = intCount - n.Point;
  // 0.05 with two places has the digit "5", Point -1 and shift 1, which stores the digits 0 and 5.
  // Rounding has already limited the digits to the positions counted in `total`.
  for (size_t j = 0; j < n.Digits.size(); ++j) bcd.SetDigit(int(j) + shift, n.Digits[j] - '0');
  out = bcd;
  return true;
}

DecimalNumeral BcdToNumeral(const TBcd& bcd) {
  DecimalNumeral n;
  n.Digits = BcdDigitText(bcd);
  // Goes negative when there are more places than digits: 2 digits with 5 places give Point -3.
  n.Point = int(n.Digits.size()) - bcd.Places();
  n.WrittenPlaces = bcd.Places();
  n.Negative = bcd.IsNegative();
  Normalize(n);
  return n;
}

std::string BcdToText(const TBcd& bcd, char decimalSeparator) {
  const DecimalNumeral n = BcdToNumeral(bcd);
  if (n.IsZero()) return "0";
  std::string text = n.Negative ? "-" : "";
  const int len = int(n.Digits.size());
  // The point may lie outside the digits on either side: "123" with Point 5 prints 12300, and "5"
  // with Point -1 prints 0.05.
  if (n.Point <= 0) {
    text += '0';
  } else {
    text.append(n.Digits, 0, size_t(std::min(n.Point, len)));
    if (n.Point > len) text.append(size_t(n.Point - len), '0');
  }
  if (len > n.Point) {
    text += decimalSeparator;
    if (n.Point < 0) text.append(size_t(-n.Point), '0');
    text.append(n.Digits, size_t(std::max(0, n.Point)));
  }
  return text;
}

bool TryTextToBcd(std::string_view text, char decimalSeparator, TBcd& out) {
  DecimalNumeral n;
  return DecimalNumeral::TryParse(text, decimalSeparator, n) && n.ToBcd(out);
}

}  // namespace tarnell
