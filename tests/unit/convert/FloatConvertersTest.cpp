/*
 * Runs the converters that read single, double and extended values, and checks both the status and
 * what is written to the destination. Most tests are tables: a helper builds the converter's name
 * from the type codes or the row gives it, SetReal stores the value in the width of the source
 * type, and ConversionCall runs the conversion. Many cases run with and without ignoring errors,
 * because a strict failure must leave the destination untouched while an ignored one writes a
 * clipped or cut value. Text is also checked on random values, by reading it back and by comparing
 * it with a separate rendering.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "ConversionCall.h"
#include "convert/ConverterManager.h"
#include "convert/DataConverters.h"
#include "convert/NumberText.h"
#include "core/Bcd.h"

namespace tarnell {
namespace {

using S = TConvertStatus;

// These are long doubles so that one table can feed all source types; narrowing keeps both NaN and
// infinity.
constexpr long double kNaN = std::numeric_limits<long double>::quiet_NaN();
constexpr long double kInf = std::numeric_limits<long double>::infinity();

// Rounds the table's long double to the source type before the call, so 0.1L becomes the nearest
// float for dtSingle. An extended value goes through its own setter because its slot holds ten
// bytes, fewer than a long double may take in memory. Other types, currency among them, are passed
// as doubles.
void SetReal(ConversionCall& call, uint16_t type, long double value) {
  if (type == dtSingle)
    call.Source(float(value));
  else if (type == dtExtended)
    call.SourceExtended(value);
  else
    call.Source(double(value));
}

// Gives names such as FloatToInt32, so the type names must match the names of the converters.
std::string Name(uint16_t source, uint16_t dest) {
  return std::string(DataTypeName(source)) + "To" + std::string(DataTypeName(dest));
}

// The order is that of the cells in each row of the table below; changing one means changing the
// other.
const uint16_t kIntegers[] = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64};

// Reals into the eight integer types (Int8 UInt8 Int16 UInt16 Int32 UInt32
// Int64 UInt64). Each cell is the status (S success, F fraction truncated,
// R out of range) and the value written with IgnoreConvertErrors; without
// it only S writes.
struct IntegerRow {
  uint16_t source;
  long double value;
  // Eight cells separated by spaces, each a status letter, a colon and the expected value.
  const char* cells;
};

// A fraction is reported ahead of an integer range error: 300.5 into Int8 is F with the clipped
// value 127, while 70000 is R with 127. UInt64 differs, as it rejects a negative value first, so
// -0.5 is R there and F elsewhere. Clipping works only while the value fits a signed 64-bit
// integer: 9223372036854775807 clips to 127 for Int8, but one more gives 0. NaN and infinity also
// give 0.
const IntegerRow kIntegerTable[] = {
    {dtFloat, kNaN, "R:0 R:0 R:0 R:0 R:0 R:0 R:0 R:0"},
    {dtFloat, 1E19L, "R:0 R:0 R:0 R:0 R:0 R:0 R:0 S:10000000000000000000"},
    {dtFloat, -0.5L, "F:0 F:0 F:0 F:0 F:0 F:0 F:0 R:0"},
    {dtFloat, -0.0L, "S:0 S:0 S:0 S:0 S:0 S:0 S:0 S:0"},
    {dtFloat, 2.5L, "F:2 F:2 F:2 F:2 F:2 F:2 F:2 F:2"},
    {dtFloat, -2.5L, "F:-2 F:0 F:-2 F:0 F:-2 F:0 F:-2 R:0"},
    {dtFloat, 300.5L, "F:127 F:255 F:300 F:300 F:300 F:300 F:300 F:300"},
    {dtSingle, 70000.0L, "R:127 R:255 R:32767 R:65535 S:70000 S:70000 S:70000 S:70000"},
    {dtSingle, 40000.0L, "R:127 R:255 R:32767 S:40000 S:40000 S:40000 S:40000 S:40000"},
    {dtFloat, -1.0L, "S:-1 R:0 S:-1 R:0 S:-1 R:0 S:-1 R:0"},
    {dtExtended, 9223372036854775807.0L, "R:127 R:255 R:32767 R:65535 R:2147483647 R:4294967295 S:9223372036854775807 "
                                         "S:9223372036854775807"},
    {dtExtended, 9223372036854775808.0L, "R:0 R:0 R:0 R:0 R:0 R:0 R:0 S:9223372036854775808"},
    {dtExtended, -9223372036854775808.0L, "R:-128 R:0 R:-32768 R:0 R:-2147483648 R:0 S:-9223372036854775808 R:0"},
    {dtExtended, 18446744073709551615.0L, "R:0 R:0 R:0 R:0 R:0 R:0 R:0 S:18446744073709551615"},
    {dtExtended, 18446744073709551616.0L, "R:0 R:0 R:0 R:0 R:0 R:0 R:0 R:0"},
    {dtFloat, -kInf, "R:0 R:0 R:0 R:0 R:0 R:0 R:0 R:0"},
    {dtCurrency, 12.0001L, "F:12 F:12 F:12 F:12 F:12 F:12 F:12 F:12"},
};

TEST(FloatConverters, ToIntegers) {
  for (const IntegerRow& row : kIntegerTable) {
    // The stream hands out one cell for each pass of the inner loop, which keeps the cells in step
    // with the destination types.
    std::istringstream cells(row.cells);
    for (uint16_t dest : kIntegers) {
      std::string cell;
      cells >> cell;
      const S status = cell[0] == 'S' ? S::csSuccess : cell[0] == 'F' ? S::csFractionTruncated : S::csValueOutOfRange;
      // Currency is held as a double and read by the Float converters.
      const std::string name = Name(row.source == dtCurrency ? dtFloat : row.source, dest);
      const std::string where = name + " of " + FloatToGeneralText(row.value);
      // The conversion runs twice on separate calls: strictly, where only success may write, and
      // then ignoring errors, where the cell's value is expected whatever the status.
      ConversionCall strict(name);
      SetReal(strict, row.source, row.value);
      EXPECT_EQ(strict.Run(), status) << where;
      if (status == S::csSuccess)
        EXPECT_EQ(IntegerSlotText(dest, strict.Dest()), cell.substr(2)) << where;
      else
        EXPECT_TRUE(strict.Untouched()) << where;
      ConversionCall ignoring(name);
      SetReal(ignoring, row.source, row.value);
      EXPECT_EQ(ignoring.Ignore().Run(), status) << where << " ignoring";
      EXPECT_EQ(IntegerSlotText(dest, ignoring.Dest()), cell.substr(2)) << where << " ignoring";
    }
  }
}

TEST(FloatConverters, ToReals) {
  constexpr float kMaxSingle = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest single rounds to infinity.
  ConversionCall big("FloatToSingle");
  // The limit is not the largest single itself but the point from which rounding would give
  // infinity, about 3.40282357E38. This value lies just above it.
  EXPECT_EQ(big.Source(3.4028236e38).Run(), S::csValueOutOfRange);
  EXPECT_TRUE(big.Untouched());
  ConversionCall clipped("FloatToSingle");
  EXPECT_EQ(clipped.Source(3.4028236e38).Ignore().Run(), S::csValueOutOfRange);
  EXPECT_EQ(clipped.Result<float>(), kMaxSingle);
  ConversionCall half("ExtendedToSingle");
  // Exactly half a unit above the largest single. Ties round to even, which here means up to
  // infinity, so the value is already out of range.
  EXPECT_EQ(half.SourceExtended(0x1.ffffffp127L).Run(), S::csValueOutOfRange);
  ConversionCall low("ExtendedToSingle");
  EXPECT_EQ(low.SourceExtended(-1E39L).Ignore().Run(), S::csValueOutOfRange);
  EXPECT_EQ(low.Result<float>(), -kMaxSingle);
  ConversionCall nan("FloatToSingle");
  EXPECT_EQ(nan.Source(double(kNaN)).Ignore().Run(), S::csValueOutOfRange);
  // NaN has no sign to clip by and ends at the positive limit.
  EXPECT_EQ(nan.Result<float>(), kMaxSingle);
  ConversionCall fits("FloatToSingle");
  EXPECT_EQ(fits.Source(3.4E38).Run(), S::csSuccess);
  EXPECT_EQ(fits.Result<float>(), 3.4E38f);
  // The largest single, and a value just below the half unit that rounds to it.
  ConversionCall largest("FloatToSingle");
  EXPECT_EQ(largest.Source(double(kMaxSingle)).Run(), S::csSuccess);
  EXPECT_EQ(largest.Result<float>(), kMaxSingle);
  ConversionCall roundsDown("ExtendedToSingle");
  // The extended value closest to the half-unit point from below, with a negative sign. It must
  // still round to the largest single.
  EXPECT_EQ(roundsDown.SourceExtended(-0x1.fffffefffffffffep127L).Run(), S::csSuccess);
  EXPECT_EQ(roundsDown.Result<float>(), -kMaxSingle);
  ConversionCall third("FloatToSingle");
  EXPECT_EQ(third.Source(1.0 / 3).Run(), S::csSuccess);
  EXPECT_EQ(third.Result<float>(), 1.0f / 3);

  ConversionCall wide("SingleToFloat");
  EXPECT_EQ(wide.Source(0.1f).Run(), S::csSuccess);
  // Widening is exact, so the error of 0.1f is carried along and the result differs from the
  // double 0.1.
  EXPECT_EQ(wide.Result<double>(), double(0.1f));
  ConversionCall wider("FloatToExtended");
  EXPECT_EQ(wider.Source(0.1).Run(), S::csSuccess);
  EXPECT_EQ(wider.ResultExtended(), (long double)0.1);
  ConversionCall narrow("ExtendedToFloat");
  EXPECT_EQ(narrow.SourceExtended(1.0L / 3).Run(), S::csSuccess);
  EXPECT_EQ(narrow.Result<double>(), 1.0 / 3);
  ConversionCall huge("ExtendedToFloat");
  EXPECT_EQ(huge.SourceExtended(1E400L).Run(), S::csSuccess);  // no range check: infinity
  EXPECT_EQ(huge.Result<double>(), std::numeric_limits<double>::infinity());
}

TEST(FloatConverters, ToBCD) {
  struct Case {
    const char* name;
    long double value;
    int64_t destLen;
    int32_t destScale;
    bool ignore;
    S status;
    // The value times 10000, as stored. The marker for untouched can't be mistaken for a result,
    // because clipping stops at -9223372036854770000.
    int64_t raw;  // INT64_MIN: untouched
  };
  constexpr int64_t kNone = INT64_MIN;
  // Four decimals are kept and extra digits are cut, so 1.23456 gives 12345. Currency tolerates a
  // tiny remainder: 1.23450005 scales to 12345.0005 and passes, while the same value as a Float
  // fails; a remainder of 0.1 fails for both. A non-zero destination scale is a separate check:
  // -1.23 at scale 1 is an invalid scale, and ignoring that writes -12000, cut toward zero. Scale
  // 0 skips this check. The range ends at 922337203685477 on either side of zero, and NaN clips to
  // the positive end.
  const Case cases[] = {
      {"FloatToBCD", 1.23456, 0, 0, false, S::csFractionTruncated, kNone},
      {"FloatToBCD", 1.23456, 0, 0, true, S::csFractionTruncated, 12345},
      {"FloatToBCD", 1.23450005, 0, 0, false, S::csFractionTruncated, kNone},
      {"CurrencyToBCD", 1.23450005, 0, 0, false, S::csSuccess, 12345},
      {"CurrencyToBCD", 1.2346, 0, 0, false, S::csSuccess, 12346},
      {"CurrencyToBCD", 1.23451, 0, 0, false, S::csFractionTruncated, kNone},
      {"FloatToBCD", 0.1, 0, 0, false, S::csSuccess, 1000},
      {"SingleToBCD", 0.5, 0, 0, false, S::csSuccess, 5000},
      {"FloatToBCD", -2.5, 0, 0, false, S::csSuccess, -25000},
      {"FloatToBCD", -1.23, 0, 1, false, S::csInvalidValueScale, kNone},
      {"FloatToBCD", -1.23, 0, 1, true, S::csInvalidValueScale, -12000},
      {"FloatToBCD", 1.2, 0, 1, false, S::csSuccess, 12000},
      {"ExtendedToBCD", 922337203685477.0L, 0, 0, false, S::csSuccess, 9223372036854770000},
      {"ExtendedToBCD", 922337203685477.5L, 0, 0, false, S::csValueOutOfRange, kNone},
      {"FloatToBCD", 922337203685478.0, 0, 0, true, S::csValueOutOfRange, 9223372036854770000},
      {"FloatToBCD", -1E300, 0, 0, true, S::csValueOutOfRange, -9223372036854770000},
      {"FloatToBCD", double(kNaN), 0, 0, false, S::csValueOutOfRange, kNone},
      {"FloatToBCD", double(kNaN), 0, 0, true, S::csValueOutOfRange, 9223372036854770000},
      {"ExtendedToBCD", 123456789012.3456L, 0, 0, false, S::csSuccess, 1234567890123456},
  };
  for (const Case& c : cases) {
    ConversionCall call(c.name);
    const std::string_view n(c.name);
    // The source type follows from the start of the name. Currency has no branch of its own
    // because it is held as a double.
    SetReal(call, n.starts_with("Single") ? dtSingle : n.starts_with("Extended") ? dtExtended : dtFloat, c.value);
    const std::string where = std::string(c.name) + " of " + FloatToGeneralText(c.value);
    EXPECT_EQ(call.DestLen(c.destLen, c.destScale).Ignore(c.ignore).Run(), c.status) << where;
    if (c.raw == kNone)
      EXPECT_TRUE(call.Untouched()) << where;
    else
      EXPECT_EQ(call.Result<int64_t>(), c.raw) << where;
  }
}

TEST(FloatConverters, ToFMTBCD) {
  struct Case {
    const char* name;
    long double value;
    // Total digits allowed in the destination. With a length and scale of 0, as in many rows, no
    // limit is applied to the digits or the decimals.
    int64_t destLen;
    int32_t destScale;
    bool ignore;
    S status;
    const char* text;  // nullptr: untouched
  };
  // The value is first taken to 15 significant digits, which is why the single nearest to 0.1
  // shows as 0.100000001490116. Length 9 and scale 1 leave eight digits before the point, so
  // 123456789.25 is out of range and clips to 99999999.9. Range is reported ahead of a lost
  // decimal. Surplus decimals are cut: 1.25 at scale 1 gives 1.2. NaN and infinity have no digits
  // to clip to and write 0.
  const Case cases[] = {
      {"SingleToFMTBCD", 0.1L, 0, 0, false, S::csSuccess, "0.100000001490116"},
      {"FloatToFMTBCD", 0.1L, 0, 0, false, S::csSuccess, "0.1"},
      {"FloatToFMTBCD", -1234.5L, 10, 2, false, S::csSuccess, "-1234.5"},
      {"FloatToFMTBCD", 1.25L, 10, 1, false, S::csFractionTruncated, nullptr},
      {"FloatToFMTBCD", 1.25L, 10, 1, true, S::csFractionTruncated, "1.2"},
      {"FloatToFMTBCD", 3.14159L, 9, 1, true, S::csFractionTruncated, "3.1"},
      {"SingleToFMTBCD", -3.14159L, 9, 1, true, S::csFractionTruncated, "-3.1"},
      {"FloatToFMTBCD", 12345678.9L, 9, 1, true, S::csSuccess, "12345678.9"},
      {"FloatToFMTBCD", 12345678.95L, 9, 1, true, S::csFractionTruncated, "12345678.9"},
      {"FloatToFMTBCD", 123456789.5L, 9, 1, false, S::csValueOutOfRange, nullptr},
      {"FloatToFMTBCD", 123456789.25L, 9, 1, true, S::csValueOutOfRange, "99999999.9"},
      {"FloatToFMTBCD", 12345.0L, 4, 0, true, S::csValueOutOfRange, "9999"},
      {"FloatToFMTBCD", 1E20L, 0, 0, false, S::csSuccess, "100000000000000000000"},
      {"FloatToFMTBCD", 1.5E-5L, 0, 0, false, S::csSuccess, "0.000015"},
      {"ExtendedToFMTBCD", 123456789.123456789L, 0, 0, false, S::csSuccess, "123456789.123457"},
      {"FloatToFMTBCD", kNaN, 0, 0, false, S::csValueOutOfRange, nullptr},
      {"FloatToFMTBCD", kNaN, 0, 0, true, S::csValueOutOfRange, "0"},
      {"FloatToFMTBCD", -kInf, 10, 2, true, S::csValueOutOfRange, "0"},
      {"FloatToFMTBCD", 1E100L, 0, 0, false, S::csValueOutOfRange, nullptr},
  };
  for (const Case& c : cases) {
    ConversionCall call(c.name);
    const std::string_view n(c.name);
    SetReal(call, n.starts_with("Single") ? dtSingle : n.starts_with("Extended") ? dtExtended : dtFloat, c.value);
    const std::string where = std::string(c.name) + " of " + FloatToGeneralText(c.value);
    EXPECT_EQ(call.DestLen(c.destLen, c.destScale).Ignore(c.ignore).Run(), c.status) << where;
    if (c.text)
      EXPECT_EQ(BcdToText(call.ResultBcd()), c.text) << where;
    else
      EXPECT_TRUE(call.Untouched()) << where;
  }
}

TEST(FloatConverters, ToText) {
  struct Case {
    // The value is an extended in every row; only the final checks with a comma use doubles.
    long double value;
    int64_t destLen;
    bool ignore;
    S status;
    const char* text;  // nullptr: untouched
  };
  // An extended gets 15 significant digits and turns to the exponent form below 0.0001 and from
  // 1E15 on. When 123.456 doesn't fit, losing only decimals is a truncated fraction: room for 5
  // gives 123.4 and room for 3 gives 123. Room for 2 would cut the integral part, which is an
  // overflow. Unlike a single or a double, an extended negative zero loses its sign.
  const Case cases[] = {
      {123.456L, 20, false, S::csSuccess, "123.456"},
      {123.456L, 5, false, S::csFractionTruncated, nullptr},
      {123.456L, 5, true, S::csFractionTruncated, "123.4"},
      {123.456L, 3, true, S::csFractionTruncated, "123"},
      {123.456L, 2, false, S::csValueOverflow, nullptr},
      {123.456L, 2, true, S::csValueOverflow, "12"},
      {1E20L, 3, false, S::csValueOverflow, nullptr},
      {1.5E20L, 3, true, S::csFractionTruncated, "1.5"},
      {0.00001L, 20, false, S::csSuccess, "1E-5"},
      {0.0001L, 20, false, S::csSuccess, "0.0001"},
      {0.000123L, 20, false, S::csSuccess, "0.000123"},
      {1E15L, 20, false, S::csSuccess, "1E15"},
      {999999999999999.0L, 20, false, S::csSuccess, "999999999999999"},
      {123456789012345678.0L, 30, false, S::csSuccess, "1.23456789012346E17"},
      {-2.5E-10L, 30, false, S::csSuccess, "-2.5E-10"},
      {100.0L, 20, false, S::csSuccess, "100"},
      {-0.0L, 20, false, S::csSuccess, "0"},
      {0.1L, 20, false, S::csSuccess, "0.1"},
      {1.0L / 3, 20, false, S::csSuccess, "0.333333333333333"},
      {2.0L / 3, 20, false, S::csSuccess, "0.666666666666667"},
      {kNaN, 20, false, S::csSuccess, "NAN"},
      {kInf, 20, false, S::csSuccess, "INF"},
      {-kInf, 20, false, S::csSuccess, "-INF"},
      {1E308L * 10, 20, false, S::csSuccess, "1E309"},  // only an extended holds it
  };
  for (const Case& c : cases) {
    for (uint16_t type : {dtAStr, dtWStr, dtExtAStr, dtExtWStr}) {
      const std::string name = Name(dtExtended, type);
      ConversionCall call(name);
      if (type == dtExtAStr || type == dtExtWStr) call.HeapDest();
      const std::string where = name + " of " + FloatToGeneralText(c.value) + " in " + std::to_string(c.destLen);
      EXPECT_EQ(call.SourceExtended(c.value).DestLen(c.destLen).Ignore(c.ignore).Run(), c.status) << where;
      if (c.text) {
        EXPECT_EQ(call.Text(type), c.text) << where;
      } else if (type == dtAStr || type == dtWStr) {
        EXPECT_TRUE(call.Untouched()) << where;
      }
    }
  }
  // The separator comes from the record's format settings.
  TFormatSettings comma;
  comma.DecimalSeparator = u',';
  ConversionCall german("FloatToWStr");
  EXPECT_EQ(german.Source(-1.5).DestLen(10).Settings(comma).Run(), S::csSuccess);
  EXPECT_EQ(german.Text(dtWStr), "-1,5");
  ConversionCall shortComma("FloatToAStr");
  EXPECT_EQ(shortComma.Source(12.25).DestLen(3).Settings(comma).Ignore().Run(), S::csFractionTruncated);
  // The cut takes the first three characters of "12,25", so the separator stays at the end.
  EXPECT_EQ(shortComma.Text(dtAStr), "12,");
}

// A single or a double as text is the shortest text that reads back as the
// same value of its own type, laid out as the general form (a single turns
// to the exponent form a decade earlier; a negative zero keeps its sign): a
// single's text never passes 15 characters, a double's 24.
TEST(FloatConverters, TextReadsBackAsTheSameValue) {
  struct Case {
    uint16_t source;
    long double value;  // rounded to the source's type first
    const char* text;
  };
  // The sharpest cases are the limits. A single shows 1E13 in full and 1E14 with an exponent,
  // while a double changes between 999999999999999 and 1E15. "-1.10352213E-10" reaches the 15
  // characters allowed for a single, and "-2.2250738585072014E-308" the 24 allowed for a double.
  // The smallest subnormals need just one digit.
  const Case cases[] = {
      {dtSingle, 0.1L, "0.1"},
      {dtSingle, 0.3L, "0.3"},
      {dtSingle, 1.0L / 3, "0.33333334"},
      {dtSingle, 2.5E-10L, "2.5E-10"},
      {dtSingle, 1.5E20L, "1.5E20"},
      {dtSingle, -1.10352213E-10L, "-1.10352213E-10"},
      {dtSingle, FLT_MAX, "3.4028235E38"},
      {dtSingle, -FLT_MIN, "-1.1754944E-38"},
      {dtSingle, FLT_TRUE_MIN, "1E-45"},
      {dtSingle, 1E13L, "10000000000000"},
      {dtSingle, -1E14L, "-1E14"},
      {dtSingle, -123456.79L, "-123456.79"},
      {dtSingle, 0.0001L, "0.0001"},
      {dtSingle, -0.00012345679L, "-0.00012345679"},
      {dtFloat, 0.1L, "0.1"},
      {dtFloat, 1.0L / 3, "0.3333333333333333"},
      {dtFloat, DBL_MAX, "1.7976931348623157E308"},
      {dtFloat, -DBL_MIN, "-2.2250738585072014E-308"},
      {dtFloat, 5E-324L, "5E-324"},
      {dtFloat, 1E15L, "1E15"},
      {dtFloat, 999999999999999.0L, "999999999999999"},
      {dtFloat, 123456789012345.67L, "123456789012345.67"},
      {dtFloat, 1E16L, "1E16"},
      {dtFloat, -2.5E-10L, "-2.5E-10"},
      {dtFloat, 0.30000000000000004L, "0.30000000000000004"},
      {dtSingle, -0.0L, "-0"},
      {dtSingle, 0.0L, "0"},
      {dtFloat, -0.0L, "-0"},
      {dtFloat, 0.0L, "0"},
  };
  for (const Case& c : cases) {
    for (uint16_t type : {dtAStr, dtWStr}) {
      const std::string name = Name(c.source, type);
      ConversionCall call(name);
      SetReal(call, c.source, c.value);
      EXPECT_EQ(call.DestLen(30).Run(), S::csSuccess) << name << " of " << c.text;
      EXPECT_EQ(call.Text(type), c.text) << name;
    }
  }
  // Random bit patterns of every finite value: exact on the way back, and
  // within the display sizes.
  std::mt19937_64 random(20240229);
  // The seed is fixed, so every run draws the same values and a failure can be repeated.
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    float f;
    // One draw serves both types: all 64 bits form the double and the low 32 bits the float.
    const auto low = uint32_t(bits);
    std::memcpy(&f, &low, sizeof f);
    // Infinity and NaN are left out because they don't have a numeric text to measure, and NaN
    // would never compare equal to itself.
    if (std::isfinite(d)) {
      ConversionCall call("FloatToAStr");
      ASSERT_EQ(call.Source(d).DestLen(30).Run(), S::csSuccess);
      const std::string text = call.Text(dtAStr);
      EXPECT_LE(text.size(), 24u) << text;
      // The comparison treats -0 and 0 as equal, so the sign of zero is covered only by the table
      // above.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    }
    if (std::isfinite(f)) {
      ConversionCall call("SingleToAStr");
      ASSERT_EQ(call.Source(f).DestLen(30).Run(), S::csSuccess);
      const std::string text = call.Text(dtAStr);
      EXPECT_LE(text.size(), 15u) << text;
      // Reads straight to a float, since going through a double would round twice and could hide
      // or cause a mismatch.
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    }
  }
}

// An independent rendering of a double's text: printf's correctly rounded
// scientific digits, the fewest that read back as the value, in the general
// form's layout.
std::string ReferenceGeneral(double value) {
  // Zero is handled first, as its sign is invisible to a comparison and has to be taken from the
  // sign bit.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  // Precision p prints p + 1 significant digits. Seventeen digits identify any double, so the loop
  // ends with text that reads back as the value, and stopping at the first match makes it the
  // shortest.
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  std::string s(buf);
  const bool negative = s[0] == '-';
  if (negative) s.erase(0, 1);
  const size_t e = s.find('e');
  std::string digits = s.substr(0, 1) + s.substr(2, e - 2);
  // Reads the signed exponent after the letter, so "e+02" gives 2.
  const int exponent = std::atoi(s.c_str() + e + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = negative ? "-" : "";
  // The plain form covers exponents from -4 to 14, so 0.0001 and 999999999999999 are written out
  // while 1E15 is not. This boundary has to agree with the one in the converter.
  if (exponent < -4 || exponent >= 15) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "E" + std::to_string(exponent);
  }
  // The zeros between the point and the first digit: exponent -3 needs two, so the digits 123
  // become 0.00123.
  if (exponent < 0) return out + "0." + std::string(size_t(-exponent - 1), '0') + digits;
  // Digits before the point. With exponent 3, the digits 15 are padded to 1500; with exponent 2,
  // the digits 123456 are split into 123.456.
  const size_t integral = size_t(exponent) + 1;
  if (digits.size() <= integral) return out + digits + std::string(integral - digits.size(), '0');
  return out + digits.substr(0, integral) + "." + digits.substr(integral);
}

TEST(FloatConverters, TextMatchesReferenceOnRandomDoubles) {
  std::mt19937_64 random(20240521);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns over the whole range, and values of everyday size.
    double value = std::bit_cast<double>(random());
    // Every odd pass replaces the bit pattern with an everyday value: 53 random bits divided by
    // 2^53 give a fraction below 1, which is scaled by a power of two from -30 to 30. Half of
    // these are negative. Purely random bits would rarely land in the range where the plain form
    // is used.
    if (i % 2) value = std::ldexp(double(random() >> 11) / 9007199254740992.0, exponent(random)) * (i % 4 == 1 ? -1 : 1);
    if (!std::isfinite(value)) continue;
    ConversionCall call("FloatToAStr");
    // Room for 40 exceeds the longest text a double can have, so no truncation can interfere.
    // ASSERT stops at the first failure instead of repeating it thousands of times.
    ASSERT_EQ(call.Source(value).DestLen(40).Run(), S::csSuccess);
    // The hexadecimal form in the failure message shows the exact value, free of the decimal
    // rounding being tested.
    ASSERT_EQ(call.Text(dtAStr), ReferenceGeneral(value)) << std::hexfloat << value;
  }
}

TEST(FloatConverters, BoolImagesAndVariants) {
  // NaN counts as false together with both zeros, although it doesn't compare equal to zero.
  for (long double zero : {0.0L, -0.0L, kNaN}) {
    ConversionCall call("FloatToBool");
    EXPECT_EQ(call.Source(double(zero)).Run(), S::csSuccess);
    EXPECT_EQ(call.Result<int16_t>(), 0);
  }
  ConversionCall yes("SingleToBool");
  // This is a subnormal single. It is still not zero, so it must be true; treating such small
  // values as zero would break this.
  EXPECT_EQ(yes.Source(1E-40f).Run(), S::csSuccess);
  // True is stored as -1, all bits set, in a two-byte slot.
  EXPECT_EQ(yes.Result<int16_t>(), -1);

  struct Image {
    uint16_t source;
    // Bytes in the image, which for an extended is the ten bytes of its slot and not sizeof(long
    // double).
    int64_t size;
  };
  for (const Image& image : {Image{dtSingle, 4}, Image{dtFloat, 8}, Image{dtExtended, 10}}) {
    ConversionCall call(Name(image.source, dtVarBytes));
    SetReal(call, image.source, -1.5L);
    EXPECT_EQ(call.DestLen(16).Run(), S::csSuccess);
    EXPECT_EQ(call.Result<uint16_t>(), image.size);
    uint8_t expected[16] = {};
    if (image.source == dtSingle) StoreValue(expected, -1.5f);
    if (image.source == dtFloat) StoreValue(expected, -1.5);
    if (image.source == dtExtended) StoreExtended(expected, -1.5L);
    // The first two bytes of the destination hold the length, so the image starts at offset 2.
    EXPECT_EQ(std::memcmp(call.Dest() + 2, expected, size_t(image.size)), 0);
  }
  ConversionCall bytes("ExtendedToBytes");
  // An extended needs ten bytes, so eight are too few.
  EXPECT_EQ(bytes.SourceExtended(1).DestLen(8).Run(), S::csBinaryTruncated);

  for (uint16_t source : {dtSingle, dtFloat, dtExtended}) {
    ConversionCall call(Name(source, dtVariant));
    // 0.25 is exact in all three source types, so the double in the variant can be compared
    // without a tolerance.
    SetReal(call, source, 0.25L);
    EXPECT_EQ(call.VariantDest().Run(), S::csSuccess);
    EXPECT_EQ(call.VariantValue().Type(), varDouble);
    EXPECT_EQ(call.VariantValue().AsDouble(), 0.25);
  }
}

TEST(FloatConverters, CurrencyPairsUseTheFloatConverters) {
  TConverterManager manager;
  // A lookup yields a converter for each direction: the get side goes from the first type to the
  // second, and the put side goes back. Both must be the Float versions, since currency is held as
  // a double. The pointer is asserted first because the next checks dereference it.
  const TOnDemandConverter* toInt = manager.DetectOnDemandConverter(dtCurrency, dtInt32);
  ASSERT_NE(toInt, nullptr);
  EXPECT_EQ(toInt->FGetDataConverter, &TDataConverters::FloatToInt32);
  EXPECT_EQ(toInt->FPutDataConverter, &TDataConverters::Int32ToFloat);
  const TOnDemandConverter* single = manager.DetectOnDemandConverter(dtSingle, dtCurrency);
  ASSERT_NE(single, nullptr);
  // Converting to currency is likewise plain widening to a double, with no rounding to four
  // decimals at this step.
  EXPECT_EQ(single->FGetDataConverter, &TDataConverters::SingleToFloat);
}

}  // namespace
}  // namespace tarnell
