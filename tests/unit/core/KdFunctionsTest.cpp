/*
 * Checks the core conversions against results written out by hand: decimals, integers, GUIDs,
 * UTF-8 and UTF-16 buffers, dates, time stamps and doubles. Decimal cases are built with Laid,
 * which fixes the digit layout itself, or with B, which parses text. Failure cases fix the refusal
 * and, in several places, the exact message or an output left untouched. No test depends on
 * another.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

#include "core/KdDateUtils.h"
#include "core/KdExceptions.h"
#include "core/KdFunctions.h"

using namespace tarnell;

namespace {
TBcd B(const char* text) {
  TBcd value;
  EXPECT_TRUE(TryTextToBcd(text, '.', value)) << text;
  return value;
}
// A TBcd with an explicit layout: digits as written, `places` of them decimals.
TBcd Laid(const char* digits, int places, bool negative = false) {
  // Value-initialised, so that the digits the loop does not reach are zero.
  TBcd value{};
  value.Precision = static_cast<uint8_t>(std::strlen(digits));
  // The top bit holds the sign and the low bits the decimals: "15" with one place, negative, gives
  // 0x81.
  value.SignSpecialPlaces = static_cast<uint8_t>(places | (negative ? 0x80 : 0));
  for (int i = 0; digits[i]; ++i) value.SetDigit(i, digits[i] - '0');
  return value;
}
}  // namespace

TEST(KdFunctions, BcdDigitCounts) {
  // Trailing zeros among the decimals do not count: 123.40 has one used decimal, 12.340 has two.
  EXPECT_EQ(BcdActualScale(Laid("12340", 2)), 1);
  EXPECT_EQ(BcdActualScale(Laid("12340", 3)), 2);
  EXPECT_EQ(BcdActualScale(Laid("01", 1)), 1);
  EXPECT_EQ(BcdActualScale(Laid("100", 0)), 0);
  EXPECT_TRUE(BcdIsIntegral(Laid("1200", 2) /* 12.00 */));
  EXPECT_FALSE(BcdIsIntegral(Laid("1201", 2)));
  // The span runs from the first nonzero digit to the last, so 100 gives 1, 1005 gives 4 with its
  // inner zeros, and all zeros give 0.
  EXPECT_EQ(BcdSignificantDigitSpan(Laid("100", 0)), 1);
  EXPECT_EQ(BcdSignificantDigitSpan(Laid("005", 2)), 1);
  EXPECT_EQ(BcdSignificantDigitSpan(Laid("1005", 1)), 4);
  EXPECT_EQ(BcdSignificantDigitSpan(Laid("000", 1)), 0);
}

TEST(KdFunctions, RescaleBcd) {
  TBcd dest;
  // False means that nonzero digits were lost, yet dest is still written: 123.45 in four digits
  // with one place becomes 123.4, not rounded up to 123.5.
  EXPECT_FALSE(RescaleBcd(Laid("12345", 2), dest, 4, 1));
  EXPECT_EQ(BcdToText(dest), "123.4");
  // Widening pads both ends: one zero in front and one behind.
  EXPECT_TRUE(RescaleBcd(Laid("12345", 2), dest, 7, 3));
  EXPECT_EQ(dest, Laid("0123450", 3));
  EXPECT_FALSE(RescaleBcd(Laid("01234", 1), dest, 3, 0));  // only the 4 is lost
  EXPECT_EQ(dest, Laid("123", 0));
  // Only zeros are cut off here, so the value is unchanged and the result is true.
  EXPECT_TRUE(RescaleBcd(Laid("01230", 1), dest, 3, 0));
  EXPECT_FALSE(RescaleBcd(Laid("912", 1), dest, 2, 1));  // a leading 9 dropped
  EXPECT_EQ(BcdToText(dest), "1.2");
  TBcd negative = Laid("15", 1, true);
  negative.SignSpecialPlaces |= 0x40;  // the special flag is cleared
  EXPECT_TRUE(RescaleBcd(negative, dest, 3, 2));
  EXPECT_EQ(dest, Laid("150", 2, true));
  const TBcd before = dest;
  // A precision of 65 is refused before dest is written, unlike a lossy rescale, which returns
  // false with a new value in dest.
  EXPECT_FALSE(RescaleBcd(B("1"), dest, 65, 0));
  EXPECT_EQ(dest, before);  // untouched
}

TEST(KdFunctions, TextToUInt64) {
  struct Case {
    const char16_t* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {u"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {u"18446744073709551616", false, 0},
      {u"0", true, 0},
      {u"  +42", true, 42},
      {u"$FFFFFFFFFFFFFFFF", true, std::numeric_limits<uint64_t>::max()},
      {u"0x1f", true, 31},
      {u"$10000000000000000", false, 0},
      {u"-0", true, 0},
      {u"-000", true, 0},
      {u"-1", false, 0},
      {u"12a", false, 0},
      {u"42 ", false, 0},
      {u"", false, 0},
      {u"+", false, 0},
      {u"0x", false, 0},
      {u"1 2", false, 0},
  };
  // Leading blanks, a plus and the hex prefixes $ and 0x are accepted, a trailing blank is not. A
  // minus passes only in front of zero.
  for (const auto& c : cases) {
    uint64_t value = 99;
    EXPECT_EQ(TryTextToUInt64(c.text, value), c.ok) << Utf16ToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(value, c.value) << Utf16ToUtf8(c.text);
      EXPECT_EQ(TextToUInt64(c.text), c.value);
    } else {
      // Both forms must agree: wherever the Try form returns false, the other one throws.
      EXPECT_THROW(TextToUInt64(c.text), EConvertError);
    }
  }
  try {
    TextToUInt64(u"12a");
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "''12a'' is not a valid integer value");
  }
}

TEST(KdFunctions, GuidText) {
  TGuid guid;
  ASSERT_TRUE(TryTextToGuid(u"{00112233-4455-6677-8899-aabbccddeeff}", guid));
  // The first three groups are read as numbers; the last two fill D4 byte by byte in text order.
  EXPECT_EQ(guid.D1, 0x00112233u);
  EXPECT_EQ(guid.D2, 0x4455);
  EXPECT_EQ(guid.D3, 0x6677);
  EXPECT_EQ(guid.D4[0], 0x88);
  EXPECT_EQ(guid.D4[7], 0xFF);
  EXPECT_EQ(GuidToText(guid), u"{00112233-4455-6677-8899-AABBCCDDEEFF}");
  for (const char16_t* bad : {u"00112233-4455-6677-8899-AABBCCDDEEFF", u"{00112233-4455-6677-8899-AABBCCDDEEF}",
                              u"{0011223G-4455-6677-8899-AABBCCDDEEFF}", u"{00112233+4455-6677-8899-AABBCCDDEEFF}",
                              u""}) {
    // Starts from a known GUID, so that a parser which writes fields before it finds the error is
    // caught.
    TGuid untouched = guid;
    EXPECT_FALSE(TryTextToGuid(bad, untouched)) << Utf16ToUtf8(bad);
    EXPECT_EQ(untouched, guid);
  }
  const TGuid a = NewGuid(), b = NewGuid();
  EXPECT_NE(a, b);
  TGuid parsed;
  ASSERT_TRUE(TryTextToGuid(GuidToText(a), parsed));
  EXPECT_EQ(parsed, a);
}

TEST(KdFunctions, Utf8Buffers) {
  char dest[8];
  // With a buffer, the result counts the terminator: 3 + 1 = 4.
  EXPECT_EQ(Utf8FromWideBuffer(dest, 4, u"abcd", 4), 4);  // 3 characters and the terminator
  EXPECT_STREQ(dest, "abc");
  // The euro sign takes three bytes: 2 + 3 + 1 = 6.
  EXPECT_EQ(Utf8FromWideBuffer(dest, 8, u"ab\u20AC", 3), 6);
  EXPECT_STREQ(dest, "ab\xE2\x82\xAC");
  // Five bytes leave four for text, but "ab" and the euro need five. A cut inside the euro would
  // leave invalid UTF-8, so the result is 2 + 1 = 3.
  EXPECT_EQ(Utf8FromWideBuffer(dest, 5, u"ab\u20AC", 3), 3);  // the euro gives way whole
  EXPECT_STREQ(dest, "ab");
  // A null buffer asks for the size: one byte for the letter and four for the surrogate pair.
  EXPECT_EQ(Utf8FromWideBuffer(nullptr, 0, u"a\U0001F600", 3), 5);  // needed, no terminator
  EXPECT_EQ(Utf8FromWideBuffer(dest, 0, u"a", 1), 0);

  char16_t wide[4];
  EXPECT_EQ(WideFromUtf8Buffer(wide, 4, "abcd", 4), 4);
  EXPECT_EQ(WideString(wide), u"abc");
  // Three units leave two for text, while the letter and its surrogate pair need three; half a
  // pair must not be written.
  EXPECT_EQ(WideFromUtf8Buffer(wide, 3, "a\xF0\x9F\x98\x80", 5), 2);  // the pair gives way whole
  EXPECT_EQ(WideString(wide), u"a");
  EXPECT_EQ(WideFromUtf8Buffer(nullptr, 0, "a\xF0\x9F\x98\x80", 5), 3);

  EXPECT_EQ(EncodeUtf8Text(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(EncodeUtf8Text(u""), "");
  EXPECT_EQ(DecodeUtf8Text("\xC3\xA9"), u"\u00E9");
  // Byte 0x80 is the euro sign in Windows-1252 but a control character in Latin-1, so this case
  // tells the two apart.
  EXPECT_EQ(AnsiToUtf8Text("\xE9\x80"), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(Utf8ToAnsiText("\xC3\xA9\xE2\x82\xAC"), "\xE9\x80");
}

TEST(KdDateUtils, MakeAndCheckDates) {
  TDateTime d;
  // 2000 is a leap year because 400 divides it; 1900 is not, as a century year.
  EXPECT_TRUE(TryMakeDate(2000, 2, 29, d));
  EXPECT_FALSE(TryMakeDate(1900, 2, 29, d));
  EXPECT_FALSE(TryMakeDate(0, 1, 1, d));
  EXPECT_FALSE(TryMakeDate(10000, 1, 1, d));
  EXPECT_TRUE(TryMakeDate(1899, 12, 30, d));
  EXPECT_EQ(d, 0.0);
  EXPECT_TRUE(TryMakeDate(1, 1, 1, d));
  // Day 0 is 30 December 1899; kDateDelta shifts to a count in which 1 January of year 1 is day 1.
  EXPECT_EQ(d, 1.0 - kDateDelta);
  EXPECT_FALSE(TryMakeTime(24, 0, 0, 0, d));
  EXPECT_FALSE(TryMakeTime(0, 0, 0, 1000, d));
  // Before day 0 the fraction still counts forward from midnight: 29 December is day -1, and 06:00
  // makes it -1.25, not -0.75.
  EXPECT_DOUBLE_EQ(MakeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
  try {
    MakeDateTime(2001, 2, 29, 0, 0, 0, 0);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Invalid argument to date encode");
  }
  TDateTimeParts p;
  ASSERT_TRUE(TryDecodeDateTime(-1.25, p));
  EXPECT_EQ((std::array{p.Year, p.Month, p.Day, p.Hour}), (std::array{1899, 12, 29, 6}));
  // This late, neighbouring doubles lie about 40 microseconds apart, so cutting the fraction
  // instead of rounding it could give 998.
  ASSERT_TRUE(TryDecodeDateTime(MakeDateTime(9999, 12, 31, 23, 59, 59, 999), p));
  EXPECT_EQ(p.MSec, 999);
}

TEST(KdDateUtils, TimeStamps) {
  // Time is in milliseconds since midnight: 43200000 is half a day.
  EXPECT_DOUBLE_EQ(CheckedTimeStampToDateTime({43200000, kDateDelta + 2}), 2.5);
  EXPECT_DOUBLE_EQ(CheckedTimeStampToDateTime({21600000, kDateDelta - 1}), -1.25);
  try {
    CheckedTimeStampToDateTime({-1, 5});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'5.-1' is not a valid timestamp");
  }
  // Date 0 is refused, as the count starts at 1.
  EXPECT_THROW(CheckedTimeStampToDateTime({0, 0}), EConvertError);
  const TTimeStamp back = DateTimeToTimeStamp(-1.25);
  EXPECT_EQ(back.Date, kDateDelta - 1);
  EXPECT_EQ(back.Time, 21600000);
  // SQL time stamps: a fraction that rounds up carries into the next day.
  EXPECT_DOUBLE_EQ(SQLTimeStampToDateTime({2024, 12, 31, 23, 59, 59, 999999999}), MakeDateTime(2025, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(SQLTimeStampToDateTime({}), 0.0);
  EXPECT_THROW(SQLTimeStampToDateTime({2024, 2, 30}), EConvertError);
  // A fraction of 1000000000 nanoseconds is a whole second and is refused, while 999999999 is
  // valid and rounds up.
  EXPECT_THROW(SQLTimeStampToDateTime({2024, 1, 1, 0, 0, 0, 1000000000}), EConvertError);
  EXPECT_EQ(DateTimeToSQLTimeStamp(MakeDateTime(2024, 5, 1, 13, 4, 5, 120)),
            (TSQLTimeStamp{2024, 5, 1, 13, 4, 5, 120000000}));
  // The tick counter wraps at 2^32: 6 ticks up to the wrap and 5 after it make 11.
  EXPECT_EQ(TickDelta(4294967290u, 5), 11u);
}

TEST(KdFunctions, DoubleTextInTheCForm) {
  struct Case {
    const char* Text;
    bool Valid;
    double Value;
  };
  const Case cases[] = {
      {"1.5", true, 1.5},   {"+2.5e3", true, 2500}, {"-.25", true, -0.25}, {"1E-6", true, 1e-6},
      {"1,5", false, 0},    {"", false, 0},         {"+", false, 0},       {"+-5", false, 0},
      {"inf", false, 0},    {"nan", false, 0},      {"1e999", false, 0},   {" 1", false, 0},
  };
  // Unlike the integer parser, this one refuses a leading blank. Text that overflows a double,
  // such as 1e999, fails instead of giving infinity.
  for (const Case& c : cases) {
    double value = 0;
    EXPECT_EQ(TryTextToDouble(c.Text, value), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_EQ(value, c.Value) << c.Text;
    }
  }
  EXPECT_EQ(DoubleToText(0.1, 15), "0.1");
  // The number counts significant digits: 1e20 needs 21 before the point, more than 15, so the
  // exponent form is used.
  EXPECT_EQ(DoubleToText(1e20, 15), "1e+20");
  EXPECT_EQ(DoubleToText(1.0 / 3, 7), "0.3333333");
}
