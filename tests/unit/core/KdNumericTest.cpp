/*
 * Checks the 16-byte SQL numeric against text, TBcd and double, in both directions where they
 * exist. Numeric builds the struct from decimal digits, and Text prints it with a fixed point, so
 * most expected values can be read as plain numbers. The limits tested are the 128-bit value, the
 * stated precision and the digits a TBcd holds.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/FormatSettings.h"
#include "core/KdExceptions.h"
#include "core/KdNumeric.h"

using namespace tarnell;

namespace {
SqlNumericStruct Numeric(const std::string& digits, uint8_t scale, uint8_t sign, uint8_t precision = 38) {
  SqlNumericStruct n;
  n.precision = precision;
  n.scale = scale;
  n.sign = sign;
  const Bytes b = DecimalDigitsToUnsigned(digits);
  EXPECT_LE(b.size(), sizeof n.val);
  // Copies just the bytes the number needs; 2^128 - 1 fills all 16.
  std::memcpy(n.val, b.data(), std::min(b.size(), sizeof n.val));
  return n;
}
std::string Text(const SqlNumericStruct& n) { return Utf16ToUtf8(NumericToText(n, u'.')); }

const std::string kMax38(38, '9');  // 10^38 - 1
}  // namespace

TEST(KdNumeric, ToText) {
  struct Case {
    std::string digits;
    uint8_t scale, sign;
    std::string text;
  } cases[] = {
      {"12345", 2, 0, "-123.45"},
      {"12345", 6, 0, "-0.012345"},
      {"0", 3, 1, "0.000"},
      {"0", 0, 0, "0"},  // no minus for zero
      {"5", 3, 1, "0.005"},
      {"100", 0, 1, "100"},
      {"12345", 2, 2, "-123.45"},  // any sign other than 1 is negative
      {kMax38, 0, 1, kMax38},
      {kMax38, 38, 1, "0." + kMax38},
      {"1", 38, 0, "-0." + std::string(37, '0') + "1"},
      {"340282366920938463463374607431768211455", 0, 1, "340282366920938463463374607431768211455"},
  };
  // The scale only places the point: 12345 with scale 6 gets a zero in front to give 0.012345, and
  // zero with scale 3 keeps its decimals.
  for (const auto& c : cases) EXPECT_EQ(Text(Numeric(c.digits, c.scale, c.sign)), c.text) << c.digits;
}

TEST(KdNumeric, ToTextUsesTheProcessDecimalSeparator) {
  // The settings are shared by the whole process, so they are put back at the end for the tests
  // that follow.
  const TFormatSettings saved = DefaultFormatSettings();
  TFormatSettings comma = saved;
  comma.DecimalSeparator = u',';
  SetDefaultFormatSettings(comma);
  EXPECT_EQ(NumericToText(Numeric("15", 1, 1)), u"1,5");
  // The conversion to double must give -1.5 even while the process separator is a comma.
  EXPECT_DOUBLE_EQ(NumericToDouble(Numeric("15", 1, 0)), -1.5);
  SetDefaultFormatSettings(saved);
  EXPECT_EQ(NumericToText(Numeric("15", 1, 1)), u"1.5");
}

TEST(KdNumeric, BcdRoundTripsOnATable) {
  struct Case {
    std::string digits;
    uint8_t precision, scale, sign;
  } cases[] = {
      {"12345", 10, 2, 0}, {"5", 3, 3, 1},     {kMax38, 38, 0, 1}, {kMax38, 38, 38, 0},
      {"1", 1, 0, 1},      {"1234567", 7, 7, 1}, {"340282366920938463463374607431768211455", 39, 10, 1},
  };
  for (const auto& c : cases) {
    const SqlNumericStruct n = Numeric(c.digits, c.scale, c.sign, c.precision);
    TBcd bcd;
    NumericToBcd(n, bcd);
    EXPECT_EQ(bcd.Precision, c.precision);
    EXPECT_EQ(bcd.Places(), c.scale);
    EXPECT_EQ(bcd.IsNegative(), c.sign == 0);
    EXPECT_EQ(BcdToText(bcd), Text(n)) << c.digits;
    SqlNumericStruct back;
    BcdToNumeric(bcd, back);
    // Compares raw bytes, so precision, scale, sign and the unused high bytes of the value must
    // all come back the same.
    EXPECT_EQ(std::memcmp(&back, &n, sizeof n), 0) << c.digits;
  }
}

TEST(KdNumeric, ToBcdZeroIsPrecisionEightTwoPlaces) {
  TBcd bcd;
  // Zero takes a fixed form: the stated precision 20, scale 5 and negative sign are all dropped.
  NumericToBcd(Numeric("0", 5, 0, 20), bcd);
  EXPECT_EQ(bcd.Precision, 8);
  EXPECT_EQ(bcd.SignSpecialPlaces, 2);
}

TEST(KdNumeric, ToBcdReportsOverflowInsteadOfDroppingDigits) {
  TBcd bcd;
  // Five digits stated as precision 4: the leading digit would be lost.
  EXPECT_FALSE(TryNumericToBcd(Numeric("12345", 2, 1, 4), bcd));
  // The throwing form must refuse the same value as the Try form above.
  EXPECT_THROW(NumericToBcd(Numeric("12345", 2, 1, 4), bcd), Exception);
  // A scale beyond the precision, or beyond what a TBcd holds.
  EXPECT_FALSE(TryNumericToBcd(Numeric("5", 3, 1, 2), bcd));
  EXPECT_FALSE(TryNumericToBcd(Numeric("5", 64, 1, 64), bcd));
  // The sign follows the text's rule: sign 2 is negative in both.
  NumericToBcd(Numeric("15", 1, 2, 2), bcd);
  EXPECT_TRUE(bcd.IsNegative());
  EXPECT_EQ(BcdToText(bcd), "-1.5");
  // A precision beyond 64 loses nothing: the value has at most 39 digits.
  NumericToBcd(Numeric("15", 1, 1, 200), bcd);
  // The stated precision of 200 is lowered to 64, the most a TBcd holds.
  EXPECT_EQ(bcd.Precision, 64);
  EXPECT_EQ(BcdToText(bcd), "1.5");
}

TEST(KdNumeric, BcdToNumericOverflowAt17Bytes) {
  TBcd bcd;
  SqlNumericStruct n;
  // The limit is the byte width, not the digit count: 10^38 and 2^128 both have 39 digits, but
  // only the second needs a 17th byte.
  ASSERT_TRUE(TryTextToBcd("1" + std::string(38, '0'), '.', bcd));  // 10^38: 39 digits, fits
  BcdToNumeric(bcd, n);
  EXPECT_EQ(Text(n), "1" + std::string(38, '0'));
  EXPECT_EQ(n.precision, 39);
  ASSERT_TRUE(TryTextToBcd("340282366920938463463374607431768211456", '.', bcd));  // 2^128
  try {
    BcdToNumeric(bcd, n);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Numeric overflow");
  }
}

TEST(KdNumeric, DoubleToNumeric) {
  struct Case {
    double value;
    int precision, scale;
    const char* text;
  } cases[] = {
      {1.5, 0, 0, "1.5"},       {-0.1, 0, 0, "-0.1"},          {1e20, 0, 0, "100000000000000000000"},
      {1e-6, 0, 0, "0.000001"}, {2.675, 10, 2, "2.68"},        {0.125, 10, 2, "0.13"},
      {-1.005, 10, 3, "-1.005"}, {123.0, 10, 3, "123.000"},    {0.0, 0, 0, "0"},
      {1.5, 5, 0, "2"},
  };
  for (const auto& c : cases) {
    SqlNumericStruct n;
    // With precision and scale 0 the scale comes from the value, so -0.1 stays -0.1 without binary
    // noise. A given scale rounds halves away from zero on the decimal text: 2.675 becomes 2.68,
    // though the double lies just below it.
    DoubleToNumeric(c.precision, c.scale, n, c.value);
    EXPECT_EQ(Text(n), c.text) << c.value;
  }
  SqlNumericStruct n;
  // 1e300 is far beyond 2^128, and NaN and infinity have no digits to store; each must throw.
  EXPECT_THROW(DoubleToNumeric(0, 0, n, 1e300), Exception);
  EXPECT_THROW(DoubleToNumeric(0, 0, n, std::numeric_limits<double>::quiet_NaN()), Exception);
  EXPECT_THROW(DoubleToNumeric(0, 0, n, std::numeric_limits<double>::infinity()), Exception);
}

TEST(KdNumeric, ToDouble) {
  EXPECT_DOUBLE_EQ(NumericToDouble(Numeric("12345", 2, 0)), -123.45);
  EXPECT_DOUBLE_EQ(NumericToDouble(Numeric(kMax38, 0, 1)), 1e38);
  // Scale 38 is the smallest step at full precision.
  EXPECT_DOUBLE_EQ(NumericToDouble(Numeric("1", 38, 1)), 1e-38);
}
