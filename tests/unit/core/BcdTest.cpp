/*
 * Checks conversions between decimal text, TBcd values and little-endian unsigned byte arrays. The
 * early tests run tables of inputs through the converters and compare the text, precision and
 * places that come back, along with the numerals that must be refused. The last test feeds
 * pseudo-random 128-bit values through both directions and uses built-in integer arithmetic as the
 * reference.
 */
#include <gtest/gtest.h>

#include "core/Bcd.h"
#include "core/KdExceptions.h"

using namespace tarnell;

namespace {
// Walks the bytes from last to first, so a little-endian array reads as ordinary hex: 256, stored
// as 00 01, gives "0100".
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto it = b.rbegin(); it != b.rend(); ++it) {
    s += digits[*it >> 4];
    s += digits[*it & 15];
  }
  return s;
}
}  // namespace

TEST(Bcd, DigitsToUnsignedAndBack) {
  struct Case {
    std::string digits;
    std::string hexBigEndian;
  } cases[] = {
      {"0", "00"},
      {"255", "ff"},
      {"256", "0100"},
      {"4294967296", "0100000000"},
      {"18446744073709551615", "ffffffffffffffff"},    // 2^64-1
      {"18446744073709551616", "010000000000000000"},  // 2^64
      {"10000000000000000000", "8ac7230489e80000"},    // 10^19: a 64-bit value of 20 digits
      {"170000000000000000005", "093739534d28680005"},  // 17 * 10^19 + 5: zeros inside the low 19 digits
      {"100000000000000000000000000000000000000", "4b3b4ca85a86c47a098a224000000000"},  // 10^38
      {"99999999999999999999999999999999999999", "4b3b4ca85a86c47a098a223fffffffff"},  // 10^38-1
      {"340282366920938463463374607431768211455", "ffffffffffffffffffffffffffffffff"},  // 2^128-1
      {"340282366920938463463374607431768211456", "0100000000000000000000000000000000"},
      {"0000123", "7b"},
  };
  for (const auto& c : cases) {
    const Bytes b = DecimalDigitsToUnsigned(c.digits);
    EXPECT_EQ(Hex(b), c.hexBigEndian) << c.digits;
    std::string expected = c.digits;
    // Strips leading zeros but keeps one digit. For "0" the search returns npos, so min picks size
    // - 1 = 0 and nothing is erased; for "0000123" four characters go.
    expected.erase(0, std::min(expected.find_first_not_of('0'), expected.size() - 1));
    EXPECT_EQ(UnsignedToDecimalDigits(b.data(), b.size()), expected);
  }
  // Three bytes show that the length need not be a power of two: 1 + 0 * 256 + 1 * 65536 = 65537.
  // A length of zero reads as the number 0.
  const uint8_t oddLength[3] = {0x01, 0x00, 0x01};  // 65537
  EXPECT_EQ(UnsignedToDecimalDigits(oddLength, 3), "65537");
  EXPECT_EQ(UnsignedToDecimalDigits(oddLength, 0), "0");
}

TEST(Bcd, DigitNibblesAndUnsignedBytes) {
  TBcd bcd;
  ASSERT_TRUE(TryTextToBcd("-123.45", '.', bcd));
  EXPECT_EQ(bcd.Precision, 5);
  EXPECT_EQ(bcd.Places(), 2);
  EXPECT_TRUE(bcd.IsNegative());
  EXPECT_EQ(bcd.Fraction[0], 0x12);
  EXPECT_EQ(bcd.Fraction[1], 0x34);
  EXPECT_EQ(bcd.Fraction[2], 0x50);  // nibbles after the last digit are 0
  EXPECT_EQ(bcd.Fraction[3], 0x00);
  EXPECT_EQ(Hex(BcdToUnsignedBytes(bcd)), "3039");  // 12345, sign and places ignored

  TBcd bad = bcd;
  // The low nibble becomes 10, which is no decimal digit, and it lies within the five digits in
  // use, so the conversion must assert.
  bad.Fraction[1] = 0x3A;
  EXPECT_THROW(BcdToUnsignedBytes(bad), EAssertionFailed);
}

TEST(Bcd, TextRoundTrips) {
  // Precision leaves out leading zeros but is at least the number of places: "0.05" has one
  // significant digit, yet precision 2. Trailing zeros count in precision and places, while the
  // text drops them, as "12.3400" shows. A null text means that the input itself is expected back.
  struct Case {
    const char* in;
    const char* text;
    int precision, places;
  } cases[] = {
      {"0", "0", 1, 0},
      {"-0.00", "0", 2, 2},
      {"007", "7", 1, 0},
      {"0.05", "0.05", 2, 2},
      {"100", "100", 3, 0},
      {"+1.5e3", "1500", 4, 0},
      {"1E-6", "0.000001", 6, 6},
      {"12.3400", "12.34", 6, 4},
      {"9999999999999999999999999999999999999999999999999999999999999999", nullptr, 64, 0},
  };
  for (const auto& c : cases) {
    TBcd bcd;
    ASSERT_TRUE(TryTextToBcd(c.in, '.', bcd)) << c.in;
    EXPECT_EQ(bcd.Precision, c.precision) << c.in;
    EXPECT_EQ(bcd.Places(), c.places) << c.in;
    EXPECT_EQ(BcdToText(bcd), c.text ? c.text : c.in) << c.in;
  }
  TBcd bcd;
  ASSERT_TRUE(TryTextToBcd("1,5", ',', bcd));
  EXPECT_EQ(BcdToText(bcd, ','), "1,5");
}

TEST(Bcd, RefusesWhatIsNotANumeralOrDoesNotFit) {
  for (const char* bad : {"", "-", ".", "1.2.3", "1e", "e5", "12a", " 1", "1 ", "0x10", "1e+"}) {
    TBcd bcd;
    EXPECT_FALSE(TryTextToBcd(bad, '.', bcd)) << bad;
  }
  TBcd bcd;
  EXPECT_FALSE(TryTextToBcd(std::string(65, '9'), '.', bcd));           // 65 digits
  EXPECT_FALSE(TryTextToBcd("0." + std::string(63, '0') + "1", '.', bcd));  // 64 places
  // The exponent exceeds the 32-bit range and must be refused, not wrapped round to a small one.
  EXPECT_FALSE(TryTextToBcd("1e99999999999", '.', bcd));
}

TEST(Bcd, NumeralRoundsHalfAwayFromZero) {
  struct Case {
    const char* in;
    int places;
    const char* out;
  } cases[] = {
      {"0.125", 2, "0.13"}, {"-0.125", 2, "-0.13"}, {"9.995", 2, "10"}, {"0.004", 2, "0"},
      {"0.005", 2, "0.01"}, {"0.0004", 2, "0"},     {"123.4", 0, "123"}, {"999.5", 0, "1000"},
  };
  // Rounding may carry into a new digit: 9.995 becomes 10.00. The value keeps the two places asked
  // for, although its text is just "10".
  for (const auto& c : cases) {
    DecimalNumeral n;
    ASSERT_TRUE(DecimalNumeral::TryParse(c.in, '.', n));
    TBcd bcd;
    ASSERT_TRUE(n.ToBcd(c.places, bcd));
    EXPECT_EQ(bcd.Places(), c.places) << c.in;
    EXPECT_EQ(BcdToText(bcd), c.out) << c.in;
  }
}

TEST(Bcd, ZeroIsPrecisionEightTwoPlaces) {
  const TBcd z = ZeroBcd();
  EXPECT_EQ(z.Precision, 8);
  EXPECT_EQ(z.SignSpecialPlaces, 2);
  EXPECT_EQ(BcdToText(z), "0");
}

// Random 128-bit magnitudes against the compiler's own 128-bit arithmetic.
TEST(Bcd, RandomMagnitudesAgainstBuiltIn128BitIntegers) {
  // The seed is fixed so that a failure can be repeated, and nonzero because this xorshift
  // generator would stay at zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 2000; ++i) {
    unsigned __int128 v = (unsigned __int128)next() << 64 | next();
    v >>= next() % 128;  // every magnitude from 1 to 128 bits
    std::string expected;
    // Peels off decimal digits from the lowest up, putting each in front. Zero runs no iteration,
    // so the next line supplies its digit.
    for (unsigned __int128 t = v; t; t /= 10) expected.insert(expected.begin(), char('0' + int(t % 10)));
    if (expected.empty()) expected = "0";
    uint8_t le[16];
    for (int b = 0; b < 16; ++b) le[b] = uint8_t(v >> (8 * b));
    ASSERT_EQ(UnsignedToDecimalDigits(le, 16), expected);
    const Bytes back = DecimalDigitsToUnsigned(expected);
    unsigned __int128 w = 0;
    // Rebuilds the number from the most significant byte, which is the last one; testing before
    // the decrement lets the unsigned index stop at zero.
    for (size_t b = back.size(); b-- > 0;) w = w << 8 | back[b];
    ASSERT_EQ(w == v, true) << expected;
    // The result carries no high zero bytes, except that zero itself takes one byte.
    ASSERT_TRUE(back.size() == 1 || back.back() != 0) << "not minimal: " << expected;
  }
}
