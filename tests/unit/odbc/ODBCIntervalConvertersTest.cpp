// SQL_INTERVAL_STRUCT: the text form, and the converters against the
// internal types, the numeric structure, the bit and other intervals.
#include <random>

#include "odbc/ODBCDataConverters.h"
#include "odbc/ODBCIntervalFields.h"
#include "unit/odbc/ODBCConverterCall.h"

namespace tarnell::test {
namespace {

// Runs interval values through the converters and compares status and destination with literal
// expectations. Most of the traffic goes through a call object: the source value is set first, an
// interval code travels as the scale of whichever side is an interval, and Run returns the status.
// ParseIntervalText, FormatIntervalText and the two fraction functions are called directly.
// Interval builds the structures and Shown flattens them to one line, so a wrong type, sign or
// field appears in a single string comparison. Many failing cases come in two forms: without
// Ignore the destination stays untouched, with it a clamped, cut or zero value is written under
// the same status.
class ODBCIntervalConvertersTest : public ODBCUnitTest {};

// The five slots serve both interval families: the first is the year or the day, the second the
// month or the hour. {0, 11} with SQL_IS_MONTH is therefore eleven months, and {0, 7} with
// SQL_IS_HOUR seven hours. Slots left out of the braces are zero.
SQL_INTERVAL_STRUCT Interval(int code, TIntervalFields f, bool negative = false) {
  SQL_INTERVAL_STRUCT interval{};
  interval.interval_type = SQLINTERVAL(code);
  interval.interval_sign = negative ? SQL_TRUE : SQL_FALSE;
  SetIntervalFields(interval, f);
  return interval;
}

// "type sign: fields" of a structure, "-" for an untouched destination.
std::string Shown(const SQL_INTERVAL_STRUCT& interval) {
  const TIntervalFields f = IntervalFieldsOf(interval);
  // All five fields are printed whatever the type, so a stray value in a field the type does not
  // use fails a comparison too. Minus 1 day 2:03:04.5 as DAY TO SECOND reads "10 -: 1 2 3 4
  // 500000".
  return std::to_string(int(interval.interval_type)) + (interval.interval_sign == SQL_TRUE ? " -: " : " +: ") +
         std::to_string(f.YearOrDay) + " " + std::to_string(f.MonthOrHour) + " " + std::to_string(f.Minute) + " " +
         std::to_string(f.Second) + " " + std::to_string(f.Fraction);
}
std::string Shown(const ConversionCall& call) {
  // Untouched is asked first, so a destination nobody wrote is not read as an interval.
  return call.Untouched() ? "-" : Shown(call.Result<SQL_INTERVAL_STRUCT>());
}

// The expected code settles what bare text means: "12:30" is 12 minutes 30 seconds for MINUTE TO
// SECOND but 12 hours 30 minutes for HOUR TO MINUTE. A qualifier in the text has to agree with
// that code, so "'5' DAY" is refused for SQL_IS_HOUR. Fractions are scaled to millionths, ".5"
// giving 500000, and digits past the sixth are cut with csFractionTruncated. A field may go up to
// 2147483647; one more is an invalid value.
TEST_F(ODBCIntervalConvertersTest, ParserShapesAndQualifiers) {
  struct Case {
    const char* text;
    int expected;
    S status;
    const char* shown;  // for csSuccess and csFractionTruncated
  } cases[] = {
      {"{INTERVAL '1-2' YEAR TO MONTH}", SQL_IS_YEAR_TO_MONTH, S::csSuccess, "7 +: 1 2 0 0 0"},
      {"interval '1-2' year to month", SQL_IS_YEAR_TO_MONTH, S::csSuccess, "7 +: 1 2 0 0 0"},
      {"'1-2' YEAR TO MONTH", SQL_IS_YEAR_TO_MONTH, S::csSuccess, "7 +: 1 2 0 0 0"},
      {"1-2", SQL_IS_YEAR_TO_MONTH, S::csSuccess, "7 +: 1 2 0 0 0"},
      {"5", SQL_IS_HOUR, S::csSuccess, "4 +: 0 5 0 0 0"},
      {"5", SQL_IS_DAY_TO_HOUR, S::csInvalidIntervalValue, nullptr},
      {"-'10 5:30' Day to minute", SQL_IS_DAY_TO_MINUTE, S::csSuccess, "9 -: 10 5 30 0 0"},
      {"{INTERVAL +'10 5' DAY TO HOUR}", SQL_IS_DAY_TO_HOUR, S::csSuccess, "8 +: 10 5 0 0 0"},
      {"'12:30' Minute to second", SQL_IS_MINUTE_TO_SECOND, S::csSuccess, "13 +: 0 0 12 30 0"},
      {"12:30", SQL_IS_MINUTE_TO_SECOND, S::csSuccess, "13 +: 0 0 12 30 0"},
      {"12:30", SQL_IS_HOUR_TO_MINUTE, S::csSuccess, "11 +: 0 12 30 0 0"},
      {"'5' Day XYZ", SQL_IS_DAY, S::csInvalidIntervalValue, nullptr},
      {"'5' Day to hour", SQL_IS_DAY_TO_HOUR, S::csInvalidIntervalValue, nullptr},
      {"'5' DAY", SQL_IS_DAY, S::csSuccess, "3 +: 5 0 0 0 0"},
      {"'5' DAY", SQL_IS_HOUR, S::csInvalidIntervalValue, nullptr},
      // The fraction keeps its leading zeros.
      {"'1.05' Second", SQL_IS_SECOND, S::csSuccess, "6 +: 0 0 0 1 50000"},
      {"'1.5' SECOND(2,3)", SQL_IS_SECOND, S::csSuccess, "6 +: 0 0 0 1 500000"},
      {"1.000001", SQL_IS_SECOND, S::csSuccess, "6 +: 0 0 0 1 1"},
      {"'1.12345678' SECOND", SQL_IS_SECOND, S::csFractionTruncated, "6 +: 0 0 0 1 123456"},
      {"'3' HOUR(2)", SQL_IS_HOUR, S::csSuccess, "4 +: 0 3 0 0 0"},
      {"'3' HOUR(x)", SQL_IS_HOUR, S::csInvalidIntervalValue, nullptr},
      {"'3' HOUR(2,1)", SQL_IS_HOUR, S::csInvalidIntervalValue, nullptr},
      {"'1 2:3:4.5' DAY TO SECOND", SQL_IS_DAY_TO_SECOND, S::csSuccess, "10 +: 1 2 3 4 500000"},
      {"'1 2:3:4' DAY(5) TO SECOND(3)", SQL_IS_DAY_TO_SECOND, S::csSuccess, "10 +: 1 2 3 4 0"},
      {"'1:2:3' HOUR TO SECOND", SQL_IS_HOUR_TO_SECOND, S::csSuccess, "12 +: 0 1 2 3 0"},
      {"'2:3.25' MINUTE TO SECOND", SQL_IS_MINUTE_TO_SECOND, S::csSuccess, "13 +: 0 0 2 3 250000"},
      {"'1:2:3.4' HOUR TO SECOND", SQL_IS_HOUR_TO_SECOND, S::csSuccess, "12 +: 0 1 2 3 400000"},
      {"'1 2' DAY TO HOUR TO", SQL_IS_DAY_TO_HOUR, S::csSuccess, "8 +: 1 2 0 0 0"},
      {"'1 2' DAY HOUR", SQL_IS_DAY_TO_HOUR, S::csInvalidIntervalValue, nullptr},
      {"'2147483647' DAY", SQL_IS_DAY, S::csSuccess, "3 +: 2147483647 0 0 0 0"},
      {"'2147483648' DAY", SQL_IS_DAY, S::csInvalidIntervalValue, nullptr},
      {"'1--2' YEAR TO MONTH", SQL_IS_YEAR_TO_MONTH, S::csInvalidIntervalValue, nullptr},
      {"'1 2 3' DAY", SQL_IS_DAY, S::csInvalidIntervalValue, nullptr},
      {"", SQL_IS_DAY, S::csInvalidIntervalValue, nullptr},
      {"   ", SQL_IS_DAY, S::csInvalidIntervalValue, nullptr},
      {"{INTERVAL '5' DAY", SQL_IS_DAY, S::csInvalidIntervalValue, nullptr},
      {"'5", SQL_IS_DAY, S::csInvalidIntervalValue, nullptr},
      {"''", SQL_IS_DAY, S::csInvalidIntervalValue, nullptr},
  };
  for (const Case& c : cases) {
    // Left uninitialized, so the type, sign and used fields compared below have to come from the
    // parser. After a failure nothing is read from it.
    SQL_INTERVAL_STRUCT interval;
    EXPECT_EQ(TSQLODBCDataConverters::ParseIntervalText(W(c.text), c.expected, interval), c.status) << c.text;
    if (c.shown) {
      EXPECT_EQ(Shown(interval), c.shown) << c.text;
    }
  }
}

// Fields are written without padding, 3 hours 4 minutes being '3:4', while the fraction is padded
// to six digits and then loses its trailing zeros: 50000 becomes .05 and 750000 becomes .75. The
// minus sign stands outside the quotes. The writer takes the full unsigned range, up to
// 4294967295, which is wider than what the parser accepts. Code 0 has no qualifier to write and
// still succeeds with the first field.
TEST_F(ODBCIntervalConvertersTest, FormatIntervalText) {
  struct Case {
    int code;
    TIntervalFields fields;
    bool negative;
    const char* text;
  } cases[] = {
      {SQL_IS_DAY_TO_SECOND, {1, 2, 3, 4, 500000}, true, "{INTERVAL -'1 2:3:4.5' DAY TO SECOND}"},
      {SQL_IS_HOUR_TO_MINUTE, {0, 3, 4, 0, 0}, false, "{INTERVAL '3:4' HOUR TO MINUTE}"},
      {SQL_IS_SECOND, {0, 0, 0, 1, 50000}, false, "{INTERVAL '1.05' SECOND}"},
      {SQL_IS_SECOND, {0, 0, 0, 0, 1}, false, "{INTERVAL '0.000001' SECOND}"},
      {SQL_IS_YEAR_TO_MONTH, {1, 2, 0, 0, 0}, false, "{INTERVAL '1-2' YEAR TO MONTH}"},
      {SQL_IS_YEAR, {4294967295u, 0, 0, 0, 0}, false, "{INTERVAL '4294967295' YEAR}"},
      {SQL_IS_MONTH, {0, 11, 0, 0, 0}, true, "{INTERVAL -'11' MONTH}"},
      {SQL_IS_DAY_TO_HOUR, {3, 4, 0, 0, 0}, false, "{INTERVAL '3 4' DAY TO HOUR}"},
      {SQL_IS_DAY_TO_MINUTE, {3, 4, 5, 0, 0}, false, "{INTERVAL '3 4:5' DAY TO MINUTE}"},
      {SQL_IS_HOUR_TO_SECOND, {0, 4, 5, 6, 0}, false, "{INTERVAL '4:5:6' HOUR TO SECOND}"},
      {SQL_IS_MINUTE_TO_SECOND, {0, 0, 5, 6, 750000}, false, "{INTERVAL '5:6.75' MINUTE TO SECOND}"},
      {0, {7, 0, 0, 0, 0}, false, "{INTERVAL '7' }"},
  };
  for (const Case& c : cases) {
    S status;
    const WideString text =
        TSQLODBCDataConverters::FormatIntervalText(Interval(c.code, c.fields, c.negative), c.code, 100, status);
    EXPECT_EQ(status, S::csSuccess) << c.text;
    EXPECT_EQ(Utf16ToUtf8(text), c.text);
  }
  const SQL_INTERVAL_STRUCT seconds = Interval(SQL_IS_DAY_TO_SECOND, {1, 2, 3, 4, 500000}, true);
  const std::string whole = "{INTERVAL -'1 2:3:4.5' DAY TO SECOND}";
  // The whole text has 37 characters and its point is at index 19. A limit of 37 fits, and 36 down
  // to 19 still keep everything before the point, so the loss counts as a truncated fraction. At
  // 18 the digit of the seconds goes as well, which is an overflow.
  const int64_t point = int64_t(whole.find('.'));
  for (const auto& [maxLength, status] : {std::pair{int64_t(whole.size()), S::csSuccess},
                                          std::pair{int64_t(whole.size()) - 1, S::csFractionTruncated},
                                          std::pair{point, S::csFractionTruncated},
                                          std::pair{point - 1, S::csValueOverflow}}) {
    S got;
    TSQLODBCDataConverters::FormatIntervalText(seconds, SQL_IS_DAY_TO_SECOND, maxLength, got);
    EXPECT_EQ(got, status) << maxLength;
  }
}

// Every code: random values written as text read back as the same structure.
TEST_F(ODBCIntervalConvertersTest, TextRoundTripOfEveryCode) {
  // A fixed seed, and a generator whose sequence the C++ standard defines, make a failing round
  // repeatable.
  std::mt19937 random(1214);
  for (int round = 0; round < 300; ++round) {
    // Codes 1 to 13 run from SQL_IS_YEAR to SQL_IS_MINUTE_TO_SECOND.
    const int code = int(random() % 13) + 1;
    // The bound is exclusive: 2147483647 is the largest field the parser reads back, although the
    // formatter can write larger ones.
    const auto any = [&] { return uint32_t(random() % 2147483648u); };
    // Braced initializers are evaluated left to right, which keeps the order of the random draws
    // fixed. The fraction stays below one million because it counts millionths of a second.
    TIntervalFields all{any(), any(), any(), any(), uint32_t(random() % 1000000)};
    SQL_INTERVAL_STRUCT source = Interval(code, {}, random() % 2 == 0);
    // Only the code's fields: interval to interval of the same code keeps them.
    SetIntervalFields(source, all);
    // Values in fields outside the code never reach the text, so if they stayed in the source the
    // final comparison could fail on them.
    auto keep = ODBCCall("IntervalToInterval");
    ASSERT_EQ(keep.Source(source).SourceScale(code).DestLen(0, code).Ignore().Run(), S::csSuccess);
    source = keep.Result<SQL_INTERVAL_STRUCT>();
    S status;
    // The longest text possible here, a negative DAY TO SECOND with four ten-digit fields and a
    // six-digit fraction, has 78 characters, so 200 never cuts.
    const WideString text = TSQLODBCDataConverters::FormatIntervalText(source, code, 200, status);
    SQL_INTERVAL_STRUCT parsed;
    ASSERT_EQ(TSQLODBCDataConverters::ParseIntervalText(text, code, parsed), S::csSuccess) << Utf16ToUtf8(text);
    EXPECT_EQ(Shown(parsed), Shown(source)) << Utf16ToUtf8(text);
  }
}

// A number fills the single field its destination code names, with the sign moved to
// interval_sign: -5 becomes 5 days or 5 months, negative. A code with several fields has no single
// place for it and gives csInvalidDataMapping. With Ignore, an integer above 4294967295 is clamped
// to that maximum, whereas the single-precision 1E30 leaves 0. For a multi-field code the Int32
// converter writes nothing even with Ignore, while the Int64 one puts the 5 in the first slot. BCD
// sources carry four implied decimals, so -25000 is -2.5 and is cut to 2.
TEST_F(ODBCIntervalConvertersTest, NumbersToIntervals) {
  struct Case {
    const char* converter;
    // A callback, since the source's C++ type differs from converter to converter.
    std::function<void(ConversionCall&)> source;
    int destScale;
    bool ignore;
    S status;
    const char* shown;
  } cases[] = {
      {"Int32ToInterval", [](auto& c) { c.Source(int32_t(-5)); }, SQL_IS_DAY, false, S::csSuccess, "3 -: 5 0 0 0 0"},
      {"Int32ToInterval", [](auto& c) { c.Source(int32_t(-5)); }, SQL_IS_MONTH, false, S::csSuccess,
       "2 -: 0 5 0 0 0"},
      {"Int32ToInterval", [](auto& c) { c.Source(int32_t(5)); }, SQL_IS_DAY_TO_SECOND, true, S::csInvalidDataMapping,
       "-"},
      {"Int64ToInterval", [](auto& c) { c.Source(int64_t(5)); }, SQL_IS_DAY_TO_SECOND, true, S::csInvalidDataMapping,
       "10 +: 5 0 0 0 0"},
      {"Int64ToInterval", [](auto& c) { c.Source(int64_t(1) << 32); }, SQL_IS_SECOND, true, S::csValueOutOfRange,
       "6 +: 0 0 0 4294967295 0"},
      {"Int64ToInterval", [](auto& c) { c.Source(int64_t(1) << 32); }, SQL_IS_SECOND, false, S::csValueOutOfRange,
       "-"},
      {"UInt64ToInterval", [](auto& c) { c.Source(uint64_t(1) << 63); }, SQL_IS_YEAR, true, S::csValueOutOfRange,
       "1 +: 4294967295 0 0 0 0"},
      // True is 1, not -1.
      {"BoolToInterval", [](auto& c) { c.Source(int16_t(-1)); }, SQL_IS_MINUTE, false, S::csSuccess,
       "5 +: 0 0 1 0 0"},
      {"BitToInterval", [](auto& c) { c.Source(uint8_t(1)); }, SQL_IS_HOUR, false, S::csSuccess, "4 +: 0 1 0 0 0"},
      {"FloatToInterval", [](auto& c) { c.Source(-7.5); }, SQL_IS_SECOND, false, S::csFractionTruncated, "-"},
      {"FloatToInterval", [](auto& c) { c.Source(-7.5); }, SQL_IS_SECOND, true, S::csFractionTruncated,
       "6 -: 0 0 0 7 0"},
      {"SingleToInterval", [](auto& c) { c.Source(1E30f); }, SQL_IS_DAY, true, S::csValueOutOfRange,
       "3 +: 0 0 0 0 0"},
      {"ExtendedToInterval", [](auto& c) { c.SourceExtended(12.0L); }, SQL_IS_YEAR, false, S::csSuccess,
       "1 +: 12 0 0 0 0"},
      {"BCDToInterval", [](auto& c) { c.Source(int64_t(-25000)); }, SQL_IS_DAY, true, S::csFractionTruncated,
       "3 -: 2 0 0 0 0"},
      {"NumericToInterval",
       [](auto& c) {
         SQL_NUMERIC_STRUCT n{};
         // 125 at scale 1 is 12.5, and sign 1 means positive; the hour field keeps 12 and the half
         // is reported as a truncated fraction.
         n.precision = 3, n.scale = 1, n.sign = 1, n.val[0] = 125;
         c.Source(n);
       },
       SQL_IS_HOUR, true, S::csFractionTruncated, "4 +: 0 12 0 0 0"},
  };
  for (const Case& c : cases) {
    auto call = ODBCCall(c.converter);
    c.source(call);
    EXPECT_EQ(call.DestLen(0, c.destScale).Ignore(c.ignore).Run(), c.status) << c.converter << " " << c.shown;
    EXPECT_EQ(Shown(call), c.shown) << c.converter;
  }
  TBcd bcd;
  // 1E25 is far beyond a 32-bit field. This converter raises EConvertError for it, where the
  // integer converters above return csValueOutOfRange.
  ASSERT_TRUE(TryTextToBcd("1E25", '.', bcd));
  EXPECT_THROW(ODBCCall("FMTBCDToInterval").Source(bcd).DestLen(0, SQL_IS_DAY).Run(), EConvertError);
  ASSERT_TRUE(TryTextToBcd("-42", '.', bcd));
  auto fmtbcd = ODBCCall("FMTBCDToInterval");
  EXPECT_EQ(fmtbcd.Source(bcd).DestLen(0, SQL_IS_MINUTE).Run(), S::csSuccess);
  EXPECT_EQ(Shown(fmtbcd), "5 -: 0 0 42 0 0");
}

TEST_F(ODBCIntervalConvertersTest, IntervalsToNumbers) {
  // Returns the finished call, so the caller can look at the destination after the status has been
  // checked. The destination scale of 2 shows in the BCD and numeric results further down.
  const auto run = [](const char* converter, SQL_INTERVAL_STRUCT interval, bool ignore, S status) {
    auto call = NewODBCCall(converter);
    EXPECT_EQ(call->Source(interval).SourceScale(int(interval.interval_type)).DestLen(18, 2).Ignore(ignore).Run(),
              status)
        << converter;
    return call;
  };
  const SQL_INTERVAL_STRUCT seconds = Interval(SQL_IS_SECOND, {0, 0, 0, 7, 500000});
  // 7 seconds and 500000 millionths are 7.5: an integer destination loses the half, and a double
  // holds it exactly.
  EXPECT_TRUE(run("IntervalToInt32", seconds, false, S::csFractionTruncated)->Untouched());
  EXPECT_EQ(run("IntervalToInt32", seconds, true, S::csFractionTruncated)->Result<int32_t>(), 7);
  EXPECT_EQ(run("IntervalToFloat", seconds, false, S::csSuccess)->Result<double>(), 7.5);
  EXPECT_EQ(run("IntervalToSingle", Interval(SQL_IS_SECOND, {0, 0, 0, 1, 50000}, true), false, S::csSuccess)
                ->Result<float>(),
            -1.05f);
  // 200 does not fit a signed byte: the destination stays untouched without Ignore and gets the
  // nearest limit, 127, with it. In the same way a negative day becomes 0 in an unsigned type.
  EXPECT_EQ(run("IntervalToInt8", Interval(SQL_IS_DAY, {200}), false, S::csValueOutOfRange)->Untouched(), true);
  EXPECT_EQ(run("IntervalToInt8", Interval(SQL_IS_DAY, {200}), true, S::csValueOutOfRange)->Result<int8_t>(), 127);
  EXPECT_EQ(run("IntervalToUInt16", Interval(SQL_IS_DAY, {1}, true), true, S::csValueOutOfRange)->Result<uint16_t>(),
            0);
  // The largest field value with a minus sign needs more than 32 bits, but is well within an
  // int64.
  EXPECT_EQ(run("IntervalToInt64", Interval(SQL_IS_MINUTE, {0, 0, 4294967295u}, true), false, S::csSuccess)
                ->Result<int64_t>(),
            -4294967295LL);
  // 65536 is true, whatever its low bits.
  EXPECT_EQ(run("IntervalToBool", Interval(SQL_IS_YEAR, {65536}), false, S::csSuccess)->Result<int16_t>(), -1);
  // A bit records zero or not zero, so 2 hours gives 1 and no range error.
  EXPECT_EQ(run("IntervalToBit", Interval(SQL_IS_HOUR, {0, 2}), false, S::csSuccess)->Result<uint8_t>(), 1);
  // A day and an hour together have no single number, so the mapping itself is refused.
  EXPECT_EQ(run("IntervalToInt32", Interval(SQL_IS_DAY_TO_HOUR, {1, 2}), false, S::csInvalidDataMapping)->Untouched(),
            true);
  // Cut to four decimals, then to the two of the destination's scale.
  EXPECT_EQ(run("IntervalToBCD", Interval(SQL_IS_SECOND, {0, 0, 0, 7, 123456}), true, S::csInvalidValueScale)
                ->Result<int64_t>(),
            71200);
  // The same 7.123456 without Ignore ends at the first cut, to 7.1234, and reports that. With
  // Ignore the conversion went on to 7.12, stored as 71200, and reported the scale instead.
  EXPECT_TRUE(run("IntervalToBCD", Interval(SQL_IS_SECOND, {0, 0, 0, 7, 123456}), false, S::csFractionTruncated)
                  ->Untouched());
  // 7.05 needs just two decimals, so neither cut loses anything; with four implied decimals it is
  // stored as -70500.
  EXPECT_EQ(run("IntervalToBCD", Interval(SQL_IS_SECOND, {0, 0, 0, 7, 50000}, true), false, S::csSuccess)
                ->Result<int64_t>(),
            -70500);
  EXPECT_EQ(BcdToText(run("IntervalToFMTBCD", Interval(SQL_IS_SECOND, {0, 0, 0, 7, 50000}), false, S::csSuccess)
                          ->ResultBcd()),
            "7.05");
  auto numeric = run("IntervalToNumeric", Interval(SQL_IS_DAY, {5}, true), false, S::csSuccess);
  const auto n = numeric->Result<SQL_NUMERIC_STRUCT>();
  // In SQL_NUMERIC_STRUCT a sign of 0 means negative and 1 positive.
  EXPECT_EQ(n.sign, 0);
  EXPECT_EQ(n.scale, 2);
  // The value is stored low byte first: 5 at scale 2 is 500, that is 244 + 256 * 1.
  EXPECT_EQ(n.val[0] + 256 * n.val[1], 500);
}

TEST_F(ODBCIntervalConvertersTest, IntervalsAsTextAndBytes) {
  auto text = ODBCCall("IntervalToAStr");
  EXPECT_EQ(text.Source(Interval(SQL_IS_HOUR_TO_MINUTE, {0, 3, 4})).SourceScale(SQL_IS_HOUR_TO_MINUTE).DestLen(100).Run(),
            S::csSuccess);
  EXPECT_EQ(text.Text(dtAStr), "{INTERVAL '3:4' HOUR TO MINUTE}");
  auto cut = ODBCCall("IntervalToWStr");
  // "{INTERVAL '1.25' SECOND}" has 24 characters with the point at index 12. A limit of 22 keeps
  // the seconds digit, so the status is a truncated fraction and not an overflow.
  EXPECT_EQ(cut.Source(Interval(SQL_IS_SECOND, {0, 0, 0, 1, 250000})).SourceScale(SQL_IS_SECOND).DestLen(22).Run(),
            S::csFractionTruncated);
  EXPECT_TRUE(cut.Untouched());
  auto cutIgnored = ODBCCall("IntervalToExtAStr");
  EXPECT_EQ(cutIgnored.Source(Interval(SQL_IS_SECOND, {0, 0, 0, 1, 250000}))
                .SourceScale(SQL_IS_SECOND)
                .HeapDest()
                .DestLen(5)
                .Ignore()
                .Run(),
            S::csValueOverflow);
  // Five characters end long before the point. The status is an overflow, yet Ignore still
  // delivers the part that fits.
  EXPECT_EQ(cutIgnored.Text(dtExtAStr), "{INTE");

  auto parsed = ODBCCall("WStrToInterval");
  EXPECT_EQ(parsed.SourceText(dtWStr, "'1.05' SECOND").DestLen(0, SQL_IS_SECOND).Run(), S::csSuccess);
  EXPECT_EQ(Shown(parsed), "6 +: 0 0 0 1 50000");
  auto bad = ODBCCall("ExtAStrToInterval");
  // The text is well formed, but its DAY qualifier disagrees with the HOUR destination.
  EXPECT_EQ(bad.SourceText(dtExtAStr, "'5' DAY").DestLen(0, SQL_IS_HOUR).Run(), S::csInvalidIntervalValue);
  EXPECT_TRUE(bad.Untouched());

  const SQL_INTERVAL_STRUCT interval = Interval(SQL_IS_DAY, {9});
  auto bytes = ODBCCall("IntervalToVarBytes");
  EXPECT_EQ(bytes.Source(interval).DestLen(100).Run(), S::csSuccess);
  // The structure's size: four bytes of type, two of sign, two of padding and five four-byte
  // fields.
  EXPECT_EQ(bytes.Info().DestLen, 28);
  auto back = ODBCCall("VarBytesToInterval");
  // Two bytes more than the 28 reported are handed back, as the var-bytes image is longer than the
  // structure it carries.
  back.SourceBytes(bytes.Dest(), 30);
  EXPECT_EQ(back.Run(), S::csSuccess);
  EXPECT_EQ(Shown(back), Shown(interval));
  auto shortBytes = ODBCCall("BytesToInterval");
  // One byte short of a structure: refused as a whole, with nothing written.
  EXPECT_EQ(shortBytes.SourceImage(std::string(27, '\x01')).Run(), S::csInvalidBinaryValue);
  EXPECT_TRUE(shortBytes.Untouched());
}

TEST_F(ODBCIntervalConvertersTest, IntervalsAndTimes) {
  // 1:30:00.250 as milliseconds, 5400250. The 250 milliseconds turn up as 250000 millionths in the
  // interval.
  const int32_t msecs = (1 * 3600 + 30 * 60) * 1000 + 250;
  auto toHms = ODBCCall("TimeToInterval");
  EXPECT_EQ(toHms.Source(msecs).DestLen(0, SQL_IS_HOUR_TO_SECOND).Run(), S::csSuccess);
  EXPECT_EQ(Shown(toHms), "12 +: 0 1 30 0 250000");
  auto toHour = ODBCCall("TimeToInterval");
  // An hour alone cannot hold the 30 minutes, and dropping them is a range error here, not a
  // truncated fraction.
  EXPECT_EQ(toHour.Source(msecs).DestLen(0, SQL_IS_HOUR).Run(), S::csValueOutOfRange);
  EXPECT_TRUE(toHour.Untouched());
  auto toDay = ODBCCall("TimeToInterval");
  // A time of day has no day part to give, so the mapping is refused; Ignore leaves a zero
  // interval of the requested type.
  EXPECT_EQ(toDay.Source(msecs).DestLen(0, SQL_IS_DAY).Ignore().Run(), S::csInvalidDataMapping);
  EXPECT_EQ(Shown(toDay), "3 +: 0 0 0 0 0");
  auto dated = ODBCCall("DateTimeToInterval");
  // kDateDelta days is the base date, the one an interval is placed on when it becomes a date and
  // time below. One day later there is a date part the interval cannot carry, hence
  // csDataTruncated.
  EXPECT_EQ(dated.Source((kDateDelta + 1.0) * kMSecsPerDay + msecs).DestLen(0, SQL_IS_HOUR_TO_SECOND).Run(),
            S::csDataTruncated);
  auto midday = ODBCCall("DateTimeToInterval");
  // Noon on the base date: there is no date part to lose and no minutes beyond the hour.
  EXPECT_EQ(midday.Source(double(kDateDelta) * kMSecsPerDay + 12 * 3600000.0).DestLen(0, SQL_IS_HOUR).Run(),
            S::csSuccess);
  EXPECT_EQ(Shown(midday), "4 +: 0 12 0 0 0");

  // The fraction is read back in the unit it was written in.
  auto back = ODBCCall("IntervalToTime");
  EXPECT_EQ(back.Source(toHms.Result<SQL_INTERVAL_STRUCT>()).SourceScale(SQL_IS_HOUR_TO_SECOND).Run(), S::csSuccess);
  EXPECT_EQ(back.Result<int32_t>(), msecs);
  auto half = ODBCCall("IntervalToDateTime");
  EXPECT_EQ(half.Source(Interval(SQL_IS_SECOND, {0, 0, 0, 1, 500000})).SourceScale(SQL_IS_SECOND).Run(), S::csSuccess);
  // 1.5 seconds are 1500 milliseconds past the start of the base date.
  EXPECT_EQ(half.Result<double>(), double(kDateDelta) * kMSecsPerDay + 1500);
  auto late = ODBCCall("IntervalToTime");
  // 24 hours is one past the last hour of a day; with Ignore the time becomes 0.
  EXPECT_EQ(late.Source(Interval(SQL_IS_HOUR, {0, 24})).SourceScale(SQL_IS_HOUR).Ignore().Run(),
            S::csInvalidDateTimeValue);
  EXPECT_EQ(late.Result<int32_t>(), 0);
  auto days = ODBCCall("IntervalToTime");
  EXPECT_EQ(days.Source(Interval(SQL_IS_DAY, {1})).SourceScale(SQL_IS_DAY).Run(), S::csInvalidDataMapping);
}

// Fields are copied by position. One the destination lacks has to be zero, otherwise the status is
// csValueOutOfRange, and one the source lacks becomes zero: 0 days 5 hours fits HOUR, 1 day 5
// hours does not. Ignore still writes the shared fields. Two codes without a common field are an
// invalid mapping. Because the slots are shared between families, DAY to MONTH under Ignore
// carries the 9 from the second slot over as months.
TEST_F(ODBCIntervalConvertersTest, IntervalToInterval) {
  struct Case {
    int from;
    TIntervalFields fields;
    int to;
    bool ignore;
    S status;
    const char* shown;
  } cases[] = {
      {SQL_IS_DAY_TO_HOUR, {0, 5}, SQL_IS_HOUR, false, S::csSuccess, "4 -: 0 5 0 0 0"},
      {SQL_IS_DAY_TO_HOUR, {1, 5}, SQL_IS_HOUR, false, S::csValueOutOfRange, "-"},
      {SQL_IS_DAY_TO_HOUR, {1, 5}, SQL_IS_HOUR, true, S::csValueOutOfRange, "4 -: 0 5 0 0 0"},
      {SQL_IS_MINUTE_TO_SECOND, {0, 0, 3, 4, 5}, SQL_IS_MINUTE_TO_SECOND, false, S::csSuccess, "13 -: 0 0 3 4 5"},
      // No carrying: a year and six months are not 18 months.
      {SQL_IS_YEAR_TO_MONTH, {1, 6}, SQL_IS_MONTH, false, S::csValueOutOfRange, "-"},
      {SQL_IS_YEAR, {2}, SQL_IS_YEAR_TO_MONTH, false, S::csSuccess, "7 -: 2 0 0 0 0"},
      {SQL_IS_MINUTE_TO_SECOND, {0, 0, 3, 4, 250000}, SQL_IS_MINUTE, false, S::csValueOutOfRange, "-"},
      // The fraction goes with the second, unchecked.
      {SQL_IS_MINUTE_TO_SECOND, {0, 0, 3, 0, 250000}, SQL_IS_MINUTE, false, S::csSuccess, "5 -: 0 0 3 0 0"},
      {SQL_IS_SECOND, {0, 0, 0, 4, 250000}, SQL_IS_MINUTE, false, S::csInvalidDataMapping, "-"},
      {SQL_IS_HOUR, {0, 7}, SQL_IS_DAY_TO_SECOND, false, S::csSuccess, "10 -: 0 7 0 0 0"},
      {SQL_IS_DAY_TO_SECOND, {1, 2, 3, 4, 5}, SQL_IS_HOUR_TO_MINUTE, true, S::csValueOutOfRange, "11 -: 0 2 3 0 0"},
      {SQL_IS_YEAR, {2}, SQL_IS_DAY, false, S::csInvalidDataMapping, "-"},
      {SQL_IS_DAY, {2}, SQL_IS_MINUTE_TO_SECOND, false, S::csInvalidDataMapping, "-"},
      {SQL_IS_DAY, {2, 9}, SQL_IS_MONTH, true, S::csInvalidDataMapping, "2 -: 0 9 0 0 0"},
      {SQL_IS_DAY, {2}, 0, true, S::csInvalidDataMapping, "0 -: 0 0 0 0 0"},
  };
  for (const Case& c : cases) {
    auto call = ODBCCall("IntervalToInterval");
    // Sources are negative throughout, so a row that shows fields also shows that the sign was
    // carried over.
    call.Source(Interval(c.from, c.fields, true)).SourceScale(c.from).DestLen(0, c.to).Ignore(c.ignore);
    EXPECT_EQ(call.Run(), c.status) << c.from << " to " << c.to;
    EXPECT_EQ(Shown(call), c.shown) << c.from << " to " << c.to;
  }
  // A multi-field destination of a pair without a common unit keeps its fields.
  auto kept = ODBCCall("IntervalToInterval");
  // The destination already holds 8 days 9 hours. They survive the refused conversion even under
  // Ignore, unlike the single-field destinations in the table, which were overwritten.
  SQL_INTERVAL_STRUCT before = Interval(SQL_IS_DAY_TO_HOUR, {8, 9});
  kept.DestBytes(std::string_view(reinterpret_cast<const char*>(&before), sizeof before));
  kept.Source(Interval(SQL_IS_YEAR, {2})).SourceScale(SQL_IS_YEAR).DestLen(0, SQL_IS_DAY_TO_HOUR).Ignore();
  EXPECT_EQ(kept.Run(), S::csInvalidDataMapping);
  EXPECT_EQ(Shown(kept), "8 +: 8 9 0 0 0");
}

// The application's fraction in its interval seconds precision against the
// converters' millionths: 3 digits are thousandths, 9 billionths; a cut
// digit that is not 0 is reported; precisions outside 0..9 act as the nearest.
TEST_F(ODBCIntervalConvertersTest, FractionAndSecondsPrecision) {
  // Every row is checked in both directions, so its fraction must fit in whole millionths. At
  // precision 3 a 5 is 5 * 1000 = 5000, at precision 1 it is 500000, and precision 40 gives the
  // same as 9.
  struct Case {
    int Precision;
    uint32_t Fraction, Micros;
  } cases[] = {{6, 123456, 123456}, {3, 5, 5000}, {0, 0, 0}, {9, 123456000, 123456}, {1, 5, 500000},
               {40, 123456000, 123456}};
  for (const Case& c : cases) {
    EXPECT_EQ(FractionToMicros(c.Fraction, c.Precision), c.Micros) << c.Precision;
    // Starts true, so the function has to clear the flag itself when no digit is lost.
    bool cut = true;
    EXPECT_EQ(FractionFromMicros(c.Micros, c.Precision, cut), c.Fraction) << c.Precision;
    EXPECT_FALSE(cut) << c.Precision;
  }
  bool cut = false;
  // Three digits keep 345 of 345678; the lost 678 is not zero, so the flag is set.
  EXPECT_EQ(FractionFromMicros(345678, 3, cut), 345u);
  EXPECT_TRUE(cut);
  // The last three digits are dropped without rounding, which would have given 123457.
  EXPECT_EQ(FractionToMicros(123456789, 9), 123456u);  // digits past the sixth are cut
}

}  // namespace
}  // namespace tarnell::test
