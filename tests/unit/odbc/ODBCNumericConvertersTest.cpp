// SQL_NUMERIC_STRUCT against the internal types, and through text against
// the exact decimal TBcd.
#include <bit>
#include <limits>
#include <random>

#include "core/KdCodePage.h"
#include "core/KdNumeric.h"
#include "odbc/ODBCDataConverters.h"
#include "unit/odbc/ODBCConverterCall.h"

namespace tarnell::test {
namespace {

// Adds nothing to its base; it gives these tests a suite name of their own.
class ODBCNumericConvertersTest : public ODBCUnitTest {};

using UInt128 = unsigned __int128;

// Builds a source value of magnitude / 10^scale: Numeric(12345, 2) is 123.45 and Numeric(5, -3) is
// 5000. The precision is 38 whatever the number of digits, even for the 39 digits of the largest
// magnitude.
SQL_NUMERIC_STRUCT Numeric(UInt128 magnitude, int scale, bool negative = false) {
  SQL_NUMERIC_STRUCT n{};
  n.precision = 38;
  n.scale = SQLSCHAR(scale);
  // ODBC's sign is 1 for positive and 0 for negative. A negative zero can be built as well, and
  // several tests use one.
  n.sign = negative ? 0 : 1;
  // The structure keeps its magnitude with the lowest byte first, so the plain copy relies on a
  // little-endian machine.
  std::memcpy(n.val, &magnitude, sizeof magnitude);
  return n;
}

// Reads the magnitude back by the same byte copy as Numeric, and so depends on the same byte
// order.
UInt128 MagnitudeOf(const SQL_NUMERIC_STRUCT& n) {
  UInt128 magnitude;
  std::memcpy(&magnitude, n.val, sizeof magnitude);
  return magnitude;
}

// "precision/scale/sign/magnitude" of a structure, or "-" for an untouched destination.
std::string Shown(const ConversionCall& call) {
  // Asked first, so that a destination the converter left alone is not read as a number.
  if (call.Untouched()) return "-";
  const auto n = call.Result<SQL_NUMERIC_STRUCT>();
  // The int8_t step keeps a negative scale negative in the text.
  return std::to_string(n.precision) + "/" + std::to_string(int(int8_t(n.scale))) + "/" + std::to_string(n.sign) +
         "/" + UnsignedToDecimalDigits(n.val, 16);
}

// 10^20 is too large for an integer literal, so it is made from two factors of 10^10.
constexpr UInt128 kTen20 = UInt128(10000000000ULL) * 10000000000ULL;

// Integers report precision 38, while reals and currency report the digits they hold: 1E20 gives
// 21, and -12.25 at scale 4 gives 122500 with 6. The scale multiplies the magnitude, so -1234 at
// scale 2 is stored as 123400 with sign 0. INT64_MAX at scale 30 would need 19 + 30 = 49 digits
// and is refused. The currency source counts ten-thousandths: -5000 is -0.5 and comes out as 5 at
// scale 1.
TEST_F(ODBCNumericConvertersTest, IntegersAndRealsToNumeric) {
  struct Case {
    const char* converter;
    // A function and not a value, because each converter reads its own C++ type; the casts in the
    // lambdas choose which one Source stores.
    std::function<void(ConversionCall&)> source;
    int64_t destLen;
    int32_t destScale;
    // Without it a lossy value leaves the destination alone. With it 0.5 at scale 0 still reports
    // the lost fraction but writes a zero. An infinity writes nothing even so.
    bool ignore;
    S status;
    const char* shown;
  } cases[] = {
      {"Int32ToNumeric", [](auto& c) { c.Source(int32_t(-1234)); }, 10, 2, false, S::csSuccess, "38/2/0/123400"},
      {"UInt64ToNumeric", [](auto& c) { c.Source(uint64_t(1) << 63); }, 38, 0, false, S::csSuccess,
       "38/0/1/9223372036854775808"},
      {"Int64ToNumeric", [](auto& c) { c.Source(INT64_MIN); }, 38, 0, false, S::csSuccess,
       "38/0/0/9223372036854775808"},
      // True is 1, not -1.
      {"BoolToNumeric", [](auto& c) { c.Source(int16_t(-1)); }, 38, 0, false, S::csSuccess, "38/0/1/1"},
      {"BitToNumeric", [](auto& c) { c.Source(uint8_t(1)); }, 38, 3, false, S::csSuccess, "38/3/1/1000"},
      {"Int64ToNumeric", [](auto& c) { c.Source(INT64_MAX); }, 38, 30, false, S::csValueOutOfRange, "-"},
      // Reals take the precision asked, however large or small they are.
      {"FloatToNumeric", [](auto& c) { c.Source(1E20); }, 38, 0, false, S::csSuccess, "21/0/1/100000000000000000000"},
      {"FloatToNumeric", [](auto& c) { c.Source(1E-6); }, 10, 6, false, S::csSuccess, "6/6/1/1"},
      {"FloatToNumeric", [](auto& c) { c.Source(-12.25); }, 10, 4, false, S::csSuccess, "6/4/0/122500"},
      {"FloatToNumeric", [](auto& c) { c.Source(0.5); }, 10, 0, false, S::csFractionTruncated, "-"},
      {"FloatToNumeric", [](auto& c) { c.Source(0.5); }, 10, 0, true, S::csFractionTruncated, "0/0/1/0"},
      {"FloatToNumeric", [](auto& c) { c.Source(1E20); }, 10, 0, true, S::csValueOutOfRange, "11/0/1/1000000000"},
      {"SingleToNumeric", [](auto& c) { c.Source(1.5f); }, 5, 1, false, S::csSuccess, "2/1/1/15"},
      {"FloatToNumeric", [](auto& c) { c.Source(std::numeric_limits<double>::infinity()); }, 10, 0, true,
       S::csInvalidNumericValue, "-"},
      {"ExtendedToNumeric", [](auto& c) { c.SourceExtended(123.0L); }, 5, 2, false, S::csSuccess, "5/2/1/12300"},
      {"BCDToNumeric", [](auto& c) { c.Source(int64_t(-5000)); }, 10, 1, false, S::csSuccess, "1/1/0/5"},
      {"BCDToNumeric", [](auto& c) { c.Source(int64_t(123456789)); }, 10, 4, false, S::csSuccess,
       "9/4/1/123456789"},
  };
  for (const Case& c : cases) {
    // A new call for each case, since Untouched must speak of this run and not of an earlier one.
    auto call = ODBCCall(c.converter);
    c.source(call);
    EXPECT_EQ(call.DestLen(c.destLen, c.destScale).Ignore(c.ignore).Run(), c.status) << c.converter << " " << c.shown;
    EXPECT_EQ(Shown(call), c.shown) << c.converter;
  }
  TBcd bcd;
  // Kept out of the table because the source has to be parsed first, and a failed parse would
  // leave nothing worth converting.
  ASSERT_TRUE(TryTextToBcd("-0.0625", '.', bcd));
  auto fmtbcd = ODBCCall("FMTBCDToNumeric");
  EXPECT_EQ(fmtbcd.Source(bcd).DestLen(10, 4).Run(), S::csSuccess);
  // Leading zeros after the point are not digits of the magnitude: -0.0625 is 625 at scale 4, and
  // the precision is 4.
  EXPECT_EQ(Shown(fmtbcd), "4/4/0/625");
}

// Decimals beyond the scale are cut and not rounded, so 12.345 at scale 2 becomes 1234 when errors
// are ignored, and dropping only zeros, as in 12.300, is no loss. A larger scale uses up
// precision: 12.3 at scale 3 is 12300, five digits, which fits 10 but not 4. Blanks around a
// number are accepted, but one inside it is not. The last two rows sit on either side of the limit
// of 128 bits.
TEST_F(ODBCNumericConvertersTest, TextToNumeric) {
  struct Case {
    uint16_t type;
    const char* text;
    int64_t destLen;
    int32_t destScale;
    bool ignore;
    S status;
    const char* shown;
  } cases[] = {
      {dtAStr, "12.345", 10, 2, false, S::csFractionTruncated, "-"},
      {dtAStr, "12.345", 10, 2, true, S::csFractionTruncated, "4/2/1/1234"},
      {dtAStr, "12.300", 10, 1, false, S::csSuccess, "3/1/1/123"},
      {dtWStr, "12.3", 10, 3, false, S::csSuccess, "5/3/1/12300"},
      {dtWStr, "12.3", 4, 3, false, S::csValueOutOfRange, "-"},
      {dtExtAStr, " -0012.3 ", 10, 1, false, S::csSuccess, "3/1/0/123"},
      {dtAStr, "5 ", 10, 0, false, S::csSuccess, "1/0/1/5"},
      {dtAStr, "1 5", 10, 0, false, S::csInvalidNumericValue, "-"},
      {dtAStr, "1,5", 10, 1, false, S::csSuccess, "2/1/1/15"},
      {dtAStr, "1.2.3", 10, 1, false, S::csInvalidNumericValue, "-"},
      {dtAStr, "1.", 10, 1, false, S::csInvalidNumericValue, "-"},
      {dtAStr, "1.2x", 10, 0, true, S::csInvalidNumericValue, "1/0/1/1"},
      {dtExtWStr, "", 10, 2, false, S::csSuccess, "2/2/1/0"},
      {dtAStr, "+.05", 10, 2, false, S::csSuccess, "2/2/1/5"},
      {dtAStr, "340282366920938463463374607431768211455", 0, 0, false, S::csSuccess,
       "39/0/1/340282366920938463463374607431768211455"},
      {dtAStr, "340282366920938463463374607431768211456", 0, 0, false, S::csValueOutOfRange, "-"},
  };
  for (const Case& c : cases) {
    // The data type's name selects the converter, so dtAStr runs AStrToNumeric.
    const std::string name = std::string(DataTypeName(c.type)) + "ToNumeric";
    auto call = ODBCCall(name);
    call.SourceText(c.type, c.text).DestLen(c.destLen, c.destScale).Ignore(c.ignore);
    // The quotes in the message make leading and trailing blanks visible.
    EXPECT_EQ(call.Run(), c.status) << name << " '" << c.text << "'";
    EXPECT_EQ(Shown(call), c.shown) << name << " '" << c.text << "'";
  }
}

// Covers the way out of the structure: the fraction is judged first, then the range, and a value
// out of range is held to the nearest limit when errors are ignored.
TEST_F(ODBCNumericConvertersTest, NumericToNumbers) {
  // Runs one conversion, checks its status and hands the call back, so that the caller can read
  // the result as the type it expects. The same DestLen serves all the targets here.
  const auto run = [](const char* converter, SQL_NUMERIC_STRUCT n, bool ignore, S status) {
    auto call = NewODBCCall(converter);
    EXPECT_EQ(call->Source(n).DestLen(18, 4).Ignore(ignore).Run(), status) << converter;
    return call;
  };
  // 123.45 does not fit an integer exactly. Strictly nothing is written; the next line ignores the
  // loss and gets 123.
  EXPECT_TRUE(run("NumericToInt32", Numeric(12345, 2), false, S::csFractionTruncated)->Untouched());
  EXPECT_EQ(run("NumericToInt32", Numeric(12345, 2), true, S::csFractionTruncated)->Result<int32_t>(), 123);
  EXPECT_EQ(run("NumericToInt32", Numeric(12345, 0, true), false, S::csSuccess)->Result<int32_t>(), -12345);
  // 200 is above the largest int8_t and is held to 127.
  EXPECT_EQ(run("NumericToInt8", Numeric(200, 0), true, S::csValueOutOfRange)->Result<int8_t>(), 127);
  // Decimals are cut before the range is judged.
  EXPECT_EQ(run("NumericToInt64", Numeric(kTen20, 5), false, S::csSuccess)->Result<int64_t>(), 1000000000000000);
  // A negative scale multiplies: 5 with scale -3 is 5 * 1000.
  EXPECT_EQ(run("NumericToInt16", Numeric(5, -3), false, S::csSuccess)->Result<int16_t>(), 5000);
  // A negative value for an unsigned target is held to 0 and reported, whereas the negative zero
  // of the next line is an ordinary success.
  EXPECT_EQ(run("NumericToUInt64", Numeric(5, 0, true), true, S::csValueOutOfRange)->Result<uint64_t>(), 0u);
  EXPECT_EQ(run("NumericToUInt64", Numeric(0, 0, true), false, S::csSuccess)->Result<uint64_t>(), 0u);
  EXPECT_EQ(run("NumericToUInt64", Numeric(UINT64_MAX, 0), false, S::csSuccess)->Result<uint64_t>(), UINT64_MAX);
  // 65536 is true, whatever its low bits.
  EXPECT_EQ(run("NumericToBool", Numeric(65536, 0), false, S::csSuccess)->Result<int16_t>(), -1);
  // True is 1 for a bit where the Bool above stores -1.
  EXPECT_EQ(run("NumericToBit", Numeric(65536, 0), false, S::csSuccess)->Result<uint8_t>(), 1);
  // 12.25 has an exact binary form, so comparing with EXPECT_EQ is sound.
  EXPECT_EQ(run("NumericToFloat", Numeric(1225, 2, true), false, S::csSuccess)->Result<double>(), -12.25);
  // 2^128 - 1 lies just above the largest float, 2^128 - 2^104, so it is out of range and held to
  // that limit.
  EXPECT_EQ(run("NumericToSingle", Numeric(~UInt128(0), 0), true, S::csValueOutOfRange)->Result<float>(),
            std::numeric_limits<float>::max());
  // The result must be the long double nearest to 0.1; going through a double would lose bits and
  // fail the comparison.
  EXPECT_EQ(run("NumericToExtended", Numeric(1, 1), false, S::csSuccess)->ResultExtended(), 0.1L);
  // The currency form counts ten-thousandths, so 12.345 becomes 123450. The next line's 1.23456
  // has a fifth decimal that this form cannot hold.
  EXPECT_EQ(run("NumericToBCD", Numeric(12345, 3), false, S::csSuccess)->Result<int64_t>(), 123450);
  EXPECT_EQ(run("NumericToBCD", Numeric(123456, 5), false, S::csFractionTruncated)->Untouched(), true);
  EXPECT_EQ(BcdToText(run("NumericToFMTBCD", Numeric(12345, 3), false, S::csSuccess)->ResultBcd()), "12.345");

  auto bytes = ODBCCall("NumericToExtVarBytes");
  EXPECT_EQ(bytes.Source(Numeric(1, 0)).HeapDest().DestLen(100).Run(), S::csSuccess);
  // The size of the whole structure: one byte each for precision, scale and sign, and 16 for the
  // magnitude.
  EXPECT_EQ(bytes.Info().DestLen, 19);
  auto shortBytes = ODBCCall("BytesToNumeric");
  // One byte short of the 19 a structure needs, so the image is refused and nothing is written.
  EXPECT_EQ(shortBytes.SourceImage(std::string(18, '\x01')).Run(), S::csInvalidBinaryValue);
  EXPECT_TRUE(shortBytes.Untouched());
}

TEST_F(ODBCNumericConvertersTest, NumericToText) {
  TFormatSettings comma = ODBCFormatSettings();
  // The decimal separator comes from the settings passed to the call, so 125 at scale 1 reads
  // 12,5.
  comma.DecimalSeparator = u',';
  auto text = ODBCCall("NumericToAStr");
  EXPECT_EQ(text.Source(Numeric(125, 1)).DestLen(20).Settings(comma).Run(), S::csSuccess);
  EXPECT_EQ(text.Text(dtAStr), "12,5");
  auto zero = ODBCCall("NumericToWStr");
  EXPECT_EQ(zero.Source(Numeric(0, 3, true)).DestLen(20).Run(), S::csSuccess);
  // The scale's zeros are kept, but a zero shows no minus sign even when the structure carries
  // one.
  EXPECT_EQ(zero.Text(dtWStr), "0.000");
  auto small = ODBCCall("NumericToExtAStr");
  EXPECT_EQ(small.Source(Numeric(5, 2, true)).HeapDest().DestLen(20).Run(), S::csSuccess);
  // The digits are filled up with zeros to reach the scale, and one zero is put before the point.
  EXPECT_EQ(small.Text(dtExtAStr), "-0.05");
  // Whole digits lost are out of range (22003), decimals lost a truncation (01004).
  auto cut = ODBCCall("NumericToAStr");
  // The text is 1234.56 and three characters lose the 4, a whole digit, so this is an overflow and
  // not a truncation.
  EXPECT_EQ(cut.Source(Numeric(123456, 2)).DestLen(3).Ignore().Run(), S::csValueOverflow);
  EXPECT_EQ(cut.Text(dtAStr), "123");
}

// Text written straight into the application's buffer, 8-bit or UTF-16: the
// status of a value too long for it, what is written, and the length left
// from the piece's start (SQLGetData reads text in pieces).
TEST_F(ODBCNumericConvertersTest, NumericTextIntoTheBuffer) {
  // The text -1234.56 has 8 characters, 5 of them before the point. A capacity of 5 loses only
  // decimals and is a truncation, while 4 loses a whole digit and is an overflow. From offset 6
  // only 56 is left, so a short buffer there is again a truncation.
  struct Case {
    SQL_NUMERIC_STRUCT source;
    int64_t offset;  // characters already read
    // Counts characters besides the terminator: 39 digits fit a capacity of 39.
    int64_t capacity;
    S status;
    std::string written;  // "-": nothing written
    // The length of the whole text less the offset, whatever the capacity: 8 - 6 = 2 even when one
    // character was written.
    int64_t left;
  } cases[] = {
      {Numeric(123456, 2, true), 0, 20, S::csSuccess, "-1234.56", 8},
      {Numeric(123456, 2, true), 0, 6, S::csStringTruncated, "-1234.", 8},
      {Numeric(123456, 2, true), 0, 5, S::csStringTruncated, "-1234", 8},
      {Numeric(123456, 2, true), 0, 4, S::csValueOverflow, "-123", 8},
      {Numeric(123456, 2, true), 6, 1, S::csStringTruncated, "5", 2},  // a later piece: decimals only
      {Numeric(123456, 2, true), 6, 2, S::csSuccess, "56", 2},
      {Numeric(123456, 2, true), 8, 4, S::csSuccess, "", 0},
      {Numeric(123456, 0), 0, 5, S::csValueOverflow, "12345", 6},  // no decimals: every digit is whole
      {Numeric(123456, 0), 3, 3, S::csSuccess, "456", 3},
      {Numeric(12, -3), 0, 10, S::csSuccess, "12000", 5},  // a negative scale: zeros after the digits
      {Numeric(12, -3), 0, 4, S::csValueOverflow, "1200", 5},
      {Numeric(0, 4), 0, 10, S::csSuccess, "0.0000", 6},
      {Numeric(0, 4, true), 0, 3, S::csStringTruncated, "0.0", 6},
      {Numeric(7, 3, true), 0, 10, S::csSuccess, "-0.007", 6},
      {Numeric(~UInt128(0), 0), 0, 39, S::csSuccess, "340282366920938463463374607431768211455", 39},
      {Numeric(123, 1), 0, -1, S::csStringTruncated, "-", 4},  // no room even for the terminator
  };
  for (const char* name : {"NumericToAStr", "NumericToWStr"}) {
    // NumericTo has nine characters, so index 9 is the first letter of the target type, A or W.
    const uint16_t type = name[9] == 'A' ? dtAStr : dtWStr;
    for (const Case& c : cases) {
      auto call = ODBCCall(name);
      // Ignore is needed for the cut pieces to be written at all; the strict call at the end shows
      // the other side.
      call.Source(c.source).Lengths(c.offset, 0, c.capacity).Ignore();
      EXPECT_EQ(call.Run(), c.status) << name << " " << c.written;
      EXPECT_EQ(call.Untouched() ? "-" : call.Text(type), c.written) << name;
      // Run replaces the source length with what is left from the offset, which tells a caller
      // reading in pieces how much remains.
      EXPECT_EQ(call.Info().SourceLen, c.left) << name << " " << c.written;
    }
  }
  // Without IgnoreConvertErrors a value too long leaves the buffer as it was.
  auto strict = ODBCCall("NumericToAStr");
  // 1234.56 keeps its whole digits in five characters, so the status is a truncation, yet without
  // Ignore the buffer stays as it was.
  EXPECT_EQ(strict.Source(Numeric(123456, 2)).DestLen(5).Run(), S::csStringTruncated);
  EXPECT_TRUE(strict.Untouched());
}

// ANSI text is written straight from the digits where the page keeps ASCII,
// else through the page's own encoding; both give the page's bytes.
TEST_F(ODBCNumericConvertersTest, NumericToAnsiTextInThePagesBytes) {
  // The cases also cover the shape of the text: a negative scale appends zeros, so 12 becomes
  // 12000, but a zero stays a single 0. With scale 38 a magnitude of 39 digits keeps one digit
  // before the point.
  struct Case {
    uint32_t codePage;
    SQL_NUMERIC_STRUCT source;
    std::string expected;
  } cases[] = {
      {1252, Numeric(123456789, 4, true), "-12345.6789"},
      {1252, Numeric(12, -3), "12000"},
      {1252, Numeric(0, -3, true), "0"},
      {1252, Numeric(~UInt128(0), 38), "3.40282366920938463463374607431768211455"},
      {65001, Numeric(5, 3, true), "-0.005"},
      {932, Numeric(42, 0), "42"},
      // EBCDIC: digits are F0-F9, '-' is 60 and '.' is 4B.
      {500, Numeric(125, 2, true), "\x60\xF1\x4B\xF2\xF5"},
  };
  // The code page is shared state outside this test, so it is remembered here and put back after
  // the loop. The checks inside are EXPECT and not ASSERT, because a fatal one would return before
  // the restore.
  const uint32_t saved = AnsiCodePage();
  for (const Case& c : cases) {
    // Has to come before Run, which writes its text in the page that is current.
    SetAnsiCodePage(c.codePage);
    auto text = ODBCCall("NumericToAStr");
    EXPECT_EQ(text.Source(c.source).DestLen(60).Run(), S::csSuccess) << c.codePage;
    EXPECT_EQ(text.Text(dtAStr), c.expected) << c.codePage;
  }
  SetAnsiCodePage(saved);
}

// Random decimals of up to 38 digits: the structure's text is the exact
// value (TBcd as the reference), reads back as the same structure, and cuts
// to fewer decimals as the reference does.
TEST_F(ODBCNumericConvertersTest, RandomRoundTripThroughText) {
  // The fixed seed makes each run draw the same values, so a literal named in a failure can be
  // produced again.
  std::mt19937_64 random(20261214);
  for (int round = 0; round < 2000; ++round) {
    const int digitCount = int(random() % 38) + 1;
    // Runs from 0 to digitCount, so both whole numbers and pure fractions occur.
    const int scale = int(random() % (digitCount + 1));
    std::string digits;
    for (int i = 0; i < digitCount; ++i) digits += char('0' + random() % 10);
    // Puts the point scale digits from the right: 12345 with scale 2 becomes 123 and then .45.
    std::string literal = digits.substr(0, size_t(digitCount - scale));
    // Happens when the scale equals the digit count; the text then starts with 0 and the point.
    if (literal.empty()) literal = "0";
    if (scale > 0) literal += "." + digits.substr(size_t(digitCount - scale));
    if (random() % 2) literal = "-" + literal;
    TBcd reference;
    ASSERT_TRUE(TryTextToBcd(literal, '.', reference)) << literal;
    SqlNumericStruct core;
    BcdToNumeric(reference, core);
    SQL_NUMERIC_STRUCT n;
    // A byte copy works because both structures share one layout; the bit_cast further down makes
    // the trip the other way.
    std::memcpy(&n, &core, sizeof n);

    auto text = ODBCCall("NumericToAStr");
    // The longest text is a minus, a zero, the point and 38 decimals, 41 characters, so 60 cannot
    // cut it.
    ASSERT_EQ(text.Source(n).DestLen(60).Run(), S::csSuccess) << literal;
    TBcd read;
    ASSERT_TRUE(TryTextToBcd(text.Text(dtAStr), '.', read)) << text.Text(dtAStr);
    // Both sides go through BcdToText, since the literal itself may carry leading zeros that the
    // converted text lacks.
    ASSERT_EQ(BcdToText(read), BcdToText(reference)) << literal;

    auto back = ODBCCall("AStrToNumeric");
    // Asks for the original scale: magnitudes can only be compared at the same scale, as 1.5 is 15
    // at scale 1 but 150 at scale 2.
    ASSERT_EQ(back.SourceText(dtAStr, text.Text(dtAStr)).DestLen(38, scale).Run(), S::csSuccess) << literal;
    const auto n2 = back.Result<SQL_NUMERIC_STRUCT>();
    EXPECT_EQ(MagnitudeOf(n2), MagnitudeOf(n)) << literal;
    EXPECT_EQ(int(n2.scale), scale) << literal;
    // A zero loses its minus on the way through text, so the sign is compared for other values
    // only.
    if (MagnitudeOf(n) != 0) {
      EXPECT_EQ(n2.sign, n.sign) << literal;
    }

    // Fewer decimals: the reference cut at the same place.
    const int fewer = int(random() % (scale + 1));
    // Takes the surplus decimals off the end: 123.45 cut from two decimals to one is 123.4. Cut to
    // none it is 123. and the next line removes the point.
    std::string cutLiteral = literal.substr(0, literal.size() - size_t(scale - fewer));
    if (fewer == 0 && scale > 0) cutLiteral.pop_back();  // the point
    // Only a non-zero digit in the part cut off counts as a loss: 123.40 cut to one decimal is a
    // success, and 123.45 is a truncation. The point may be in that part too, and the search
    // passes over it.
    const bool dropped = literal.substr(cutLiteral.size()).find_first_of("123456789") != std::string::npos;
    auto cut = ODBCCall("NumericToNumeric");
    // Ignore lets the cut value be written, so that it can be compared below even when a fraction
    // was lost.
    ASSERT_EQ(cut.Source(n).DestLen(38, fewer).Ignore().Run(), dropped ? S::csFractionTruncated : S::csSuccess)
        << literal << " to " << fewer;
    TBcd expected, got;
    ASSERT_TRUE(TryTextToBcd(cutLiteral, '.', expected)) << cutLiteral;
    auto gotCore = std::bit_cast<SqlNumericStruct>(cut.Result<SQL_NUMERIC_STRUCT>());
    // Only the value is compared, so the precision is set to the widest before the conversion
    // instead of relying on the one the converter reported.
    gotCore.precision = 38;
    NumericToBcd(gotCore, got);
    EXPECT_EQ(BcdToText(got), BcdToText(expected)) << literal << " to " << fewer;
  }
}

}  // namespace
}  // namespace tarnell::test
