/*
 * Checks the converters that read decimals, either dtBCD (an int64_t holding the value x 10000) or
 * dtFMTBCD (a TBcd record), into integers, reals, decimals, text, bytes and variants. The tables
 * give values as text: Bcd() parses it, and for a dtBCD source BcdToCurrencyChecked() turns the
 * record into the raw integer. A ConversionCall picks the converter by name, takes source and
 * options, and runs; only then are its status and destination compared. Each conversion gets a new
 * ConversionCall, so an untouched destination can be told from one written by an earlier run.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "ConversionCall.h"
#include "convert/NumberText.h"
#include "core/Bcd.h"

namespace tarnell {
namespace {

using S = TConvertStatus;

// Text that does not parse fails the test through EXPECT_TRUE, but does not stop it: the caller
// still gets the record and goes on.
TBcd Bcd(const char* text) {
  TBcd bcd;
  EXPECT_TRUE(TryTextToBcd(text, '.', bcd)) << text;
  return bcd;
}

// Builds a converter name from two type codes, in the "<source>To<dest>" form of the names written
// out in the tests below.
std::string Name(uint16_t source, uint16_t dest) {
  return std::string(DataTypeName(source)) + "To" + std::string(DataTypeName(dest));
}

// The order is that of the cells in an IntegerRow: CheckIntegerRow reads one cell per type, so a
// type added or moved here changes every row.
const uint16_t kIntegers[] = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64, dtBool};

// Decimals into the integer types and Bool (Int8 UInt8 Int16 UInt16 Int32
// UInt32 Int64 UInt64 Bool). A cell is the status (S success, F fraction
// truncated, R out of range) and what IgnoreConvertErrors writes; "-" when
// the converter writes nothing even then.
struct IntegerRow {
  const char* value;  // the decimal value; dtBCD sources hold it x 10000
  const char* cells;
};

// A lost fraction is reported before a range error: -2.5 into UInt8 is F and writes 0, while the
// whole number -2 is R and writes 0. Fractions are cut towards zero, and values out of range
// saturate, so 300 gives 127 in Int8 and 255 in UInt8. Bool takes the integer part: 0.5 gives 0,
// 2.5 gives -1.
const IntegerRow kIntegerTable[] = {
    {"2.5", "F:2 F:2 F:2 F:2 F:2 F:2 F:2 F:2 F:-1"},
    {"-2.5", "F:-2 F:0 F:-2 F:0 F:-2 F:0 F:-2 F:0 F:-1"},
    {"-2", "S:-2 R:0 S:-2 R:0 S:-2 R:0 S:-2 R:0 S:-1"},
    {"0.5", "F:0 F:0 F:0 F:0 F:0 F:0 F:0 F:0 F:0"},
    {"-0.5", "F:0 F:0 F:0 F:0 F:0 F:0 F:0 F:0 F:0"},
    {"300", "R:127 R:255 S:300 S:300 S:300 S:300 S:300 S:300 S:-1"},
    {"70000", "R:127 R:255 R:32767 R:65535 S:70000 S:70000 S:70000 S:70000 S:-1"},
    {"-922337203685477.5808", "F:-128 F:0 F:-32768 F:0 F:-2147483648 F:0 F:-922337203685477 F:0 F:-1"},
};

// Runs one row for one source type, each cell both without and with IgnoreConvertErrors. The
// status must be the same both times; the option only decides whether a failed conversion writes
// its value.
void CheckIntegerRow(uint16_t source, const IntegerRow& row) {
  std::istringstream cells(row.cells);
  for (uint16_t dest : kIntegers) {
    std::string cell;
    cells >> cell;
    const S status = cell[0] == 'S' ? S::csSuccess : cell[0] == 'F' ? S::csFractionTruncated : S::csValueOutOfRange;
    // Skips the status letter and the colon: "R:127" leaves "127".
    std::string expect = cell.substr(2);
    const std::string name = Name(source, dest);
    const std::string where = name + " of " + row.value;
    for (bool ignore : {false, true}) {
      ConversionCall call(name);
      if (source == dtBCD) {
        // The raw form of a dtBCD source: "-2.5" becomes -25000. A value that does not fit four
        // places or 64 bits would stop the row here, so such rows belong to dtFMTBCD alone.
        int64_t raw = 0;
        ASSERT_EQ(TDataConverters::BcdToCurrencyChecked(Bcd(row.value), &raw, 0, 0, false), S::csSuccess);
        call.Source(raw);
      } else {
        call.Source(Bcd(row.value));
      }
      EXPECT_EQ(call.Ignore(ignore).Run(), status) << where;
      if (status == S::csSuccess || ignore)
        EXPECT_EQ(IntegerSlotText(dest, call.Dest()), expect) << where << (ignore ? " ignoring" : "");
      else
        EXPECT_TRUE(call.Untouched()) << where;
    }
  }
}

TEST(BcdConverters, ToIntegers) {
  for (const IntegerRow& row : kIntegerTable) {
    CheckIntegerRow(dtBCD, row);
    CheckIntegerRow(dtFMTBCD, row);
  }
}

// FMTBCD values whose integer part passes 64 bits are out of range like any
// other, never an error; saturated with IgnoreConvertErrors.
TEST(BcdConverters, WideFMTBCDToIntegers) {
  // The edges of 64 bits: 9223372036854775808 is one too many for Int64 but fits UInt64, and its
  // negative is just the lowest Int64. With a fraction, -100000000000000000000.5 is F and still
  // saturates. The last row has 64 digits, the most a record holds.
  const IntegerRow rows[] = {
      {"100000000000000000000", "R:127 R:255 R:32767 R:65535 R:2147483647 R:4294967295 R:9223372036854775807 "
                                "R:18446744073709551615 S:-1"},
      {"-100000000000000000000.5", "F:-128 F:0 F:-32768 F:0 F:-2147483648 F:0 F:-9223372036854775808 F:0 F:-1"},
      {"9223372036854775808", "R:127 R:255 R:32767 R:65535 R:2147483647 R:4294967295 R:9223372036854775807 "
                              "S:9223372036854775808 S:-1"},
      {"-9223372036854775808", "R:-128 R:0 R:-32768 R:0 R:-2147483648 R:0 S:-9223372036854775808 R:0 S:-1"},
      {"-7", "S:-7 R:0 S:-7 R:0 S:-7 R:0 S:-7 R:0 S:-1"},
      {"1234567890123456789012345678901234567890123456789012345678901234",
       "R:127 R:255 R:32767 R:65535 R:2147483647 R:4294967295 R:9223372036854775807 R:18446744073709551615 S:-1"},
  };
  for (const IntegerRow& row : rows) CheckIntegerRow(dtFMTBCD, row);
}

// The comparisons are exact, so a result one rounding step off fails: raw -12345 must give the
// very double that -1.2345 is.
TEST(BcdConverters, ToReals) {
  ConversionCall third("BCDToFloat");
  EXPECT_EQ(third.Source(int64_t(-12345)).Run(), S::csSuccess);
  EXPECT_EQ(third.Result<double>(), -1.2345);
  ConversionCall top("BCDToExtended");
  EXPECT_EQ(top.Source(INT64_MAX).Run(), S::csSuccess);
  EXPECT_EQ(top.ResultExtended(), 9223372036854775807.0L / 10000);
  ConversionCall single("BCDToSingle");
  EXPECT_EQ(single.Source(int64_t(1000)).Run(), S::csSuccess);
  EXPECT_EQ(single.Result<float>(), 0.1f);

  ConversionCall fmt("FMTBCDToFloat");
  EXPECT_EQ(fmt.Source(Bcd("0.1")).Run(), S::csSuccess);
  EXPECT_EQ(fmt.Result<double>(), 0.1);
  ConversionCall wide("FMTBCDToExtended");
  EXPECT_EQ(wide.Source(Bcd("-123456789.987654321")).Run(), S::csSuccess);
  // The literal has no L suffix and is a double before the cast, so the expected extended value
  // carries only double precision.
  EXPECT_EQ(wide.ResultExtended(), (long double)-123456789.987654321);
  ConversionCall huge("FMTBCDToSingle");
  // 1e60 is far above the largest float, about 3.4e38; the converter gives infinity and still
  // reports success.
  EXPECT_EQ(huge.Source(Bcd("1e60")).Run(), S::csSuccess);
  EXPECT_EQ(huge.Result<float>(), std::numeric_limits<float>::infinity());
}

TEST(BcdConverters, ToBCD) {
  struct Case {
    const char* name;
    const char* value;
    int64_t destLen;
    int32_t destScale;
    bool ignore;
    S status;
    int64_t raw;  // INT64_MIN + 1: untouched
  };
  // INT64_MIN and INT64_MAX are themselves expected results in the table, so the mark for an
  // untouched destination has to be another value.
  constexpr int64_t kNone = INT64_MIN + 1;
  // A length and scale of 0 set no limit: 1.2345 passes whole, but with scale 2 it is refused, or
  // cut to two places when errors are ignored. Places past the fourth are cut, not rounded:
  // 1.23456 gives 12345. Unlike in the integer converters, a value out of range writes the
  // saturated limit even when errors are not ignored.
  const Case cases[] = {
      {"BCDToBCD", "1.2345", 0, 0, false, S::csSuccess, 12345},
      {"BCDToBCD", "1.2345", 10, 2, false, S::csInvalidValueScale, kNone},
      {"BCDToBCD", "-1.2345", 10, 2, true, S::csInvalidValueScale, -12300},
      {"BCDToBCD", "-1.23", 10, 2, false, S::csSuccess, -12300},
      {"FMTBCDToBCD", "1.50", 0, 0, false, S::csSuccess, 15000},
      {"FMTBCDToBCD", "1.23456", 0, 0, false, S::csFractionTruncated, kNone},
      {"FMTBCDToBCD", "1.23456", 0, 0, true, S::csFractionTruncated, 12345},
      {"FMTBCDToBCD", "100000000000000000000", 0, 0, false, S::csValueOutOfRange, INT64_MAX},
      {"FMTBCDToBCD", "-100000000000000000000", 0, 0, true, S::csValueOutOfRange, INT64_MIN},
      {"FMTBCDToBCD", "-922337203685477.5808", 0, 0, false, S::csSuccess, INT64_MIN},
  };
  for (const Case& c : cases) {
    ConversionCall call(c.name);
    // "FMTBCD..." does not start with "BCD", so this picks out just the converters whose source is
    // the raw int64_t.
    if (std::string_view(c.name).starts_with("BCD")) {
      int64_t raw = 0;
      TDataConverters::BcdToCurrencyChecked(Bcd(c.value), &raw, 0, 0, false);
      call.Source(raw);
    } else {
      call.Source(Bcd(c.value));
    }
    const std::string where = std::string(c.name) + " of " + c.value;
    EXPECT_EQ(call.DestLen(c.destLen, c.destScale).Ignore(c.ignore).Run(), c.status) << where;
    if (c.raw == kNone)
      EXPECT_TRUE(call.Untouched()) << where;
    else
      EXPECT_EQ(call.Result<int64_t>(), c.raw) << where;
  }
}

TEST(BcdConverters, ToFMTBCD) {
  // dtBCD values are laid out with four places, five for an odd digit count.
  struct Layout {
    int64_t raw;
    const char* text;
    int precision, places;
  };
  // Raw 12345 has five digits, so a zero is added: 1.23450, precision 6 with 5 places. Raw 120000
  // has six and stays at 4 places. Raw 0 and 5 still take five digits. The text drops the added
  // zero, so precision and places are checked on their own.
  const Layout layouts[] = {{5, "0.0005", 5, 5},          {12345, "1.2345", 6, 5},  {120000, "12", 6, 4},
                            {-25000, "-2.5", 6, 5},      {0, "0", 5, 5},           {INT64_MIN, "-922337203685477.5808", 20, 5},
                            {INT64_MAX, "922337203685477.5807", 20, 5}};
  for (const Layout& l : layouts) {
    ConversionCall call("BCDToFMTBCD");
    EXPECT_EQ(call.Source(l.raw).Run(), S::csSuccess);
    EXPECT_EQ(BcdToText(call.ResultBcd()), l.text);
    EXPECT_EQ(call.ResultBcd().Precision, l.precision) << l.text;
    EXPECT_EQ(call.ResultBcd().Places(), l.places) << l.text;
  }
  ConversionCall fitted("BCDToFMTBCD");
  // Ignoring errors does not change the status: 1.2345 is cut to two places and the lost scale is
  // still reported.
  EXPECT_EQ(fitted.Source(int64_t(12345)).DestLen(5, 2).Ignore().Run(), S::csInvalidValueScale);
  EXPECT_EQ(BcdToText(fitted.ResultBcd()), "1.23");

  ConversionCall scale("FMTBCDToFMTBCD");
  EXPECT_EQ(scale.Source(Bcd("123.45")).DestLen(5, 1).Run(), S::csInvalidValueScale);
  EXPECT_TRUE(scale.Untouched());
  ConversionCall cut("FMTBCDToFMTBCD");
  EXPECT_EQ(cut.Source(Bcd("123.45")).DestLen(5, 1).Ignore().Run(), S::csInvalidValueScale);
  // Cut, not rounded: rounding 123.45 half up to one place would give 123.5.
  EXPECT_EQ(BcdToText(cut.ResultBcd()), "123.4");
  ConversionCall same("FMTBCDToFMTBCD");
  EXPECT_EQ(same.Source(Bcd("-0.001")).Run(), S::csSuccess);
  EXPECT_EQ(same.ResultBcd(), Bcd("-0.001"));
}

TEST(BcdConverters, ToText) {
  struct Case {
    const char* name;
    const char* value;
    int32_t sourceScale;
    int64_t destLen;
    bool ignore;
    S status;
    const char* text;  // nullptr: untouched
  };
  // The source scale is a least number of places: 1.5 with scale 3 gives "1.500", but 2.12345 with
  // scale 2 keeps all its digits. When only fraction digits do not fit, the status is
  // csFractionTruncated, and "123.45" in four characters keeps the bare separator. When the
  // integer part does not fit, it is csValueOverflow, and ignoring errors writes the leading
  // digits, "12" in two characters.
  const Case cases[] = {
      {"BCDToAStr", "-0.5", 0, 20, false, S::csSuccess, "-0.5"},
      {"BCDToAStr", "12", 0, 20, false, S::csSuccess, "12"},
      {"BCDToAStr", "-1.2345", 0, 20, false, S::csSuccess, "-1.2345"},
      {"BCDToAStr", "1.5", 0, 20, false, S::csSuccess, "1.5"},
      {"BCDToAStr", "-3.0001", 0, 20, false, S::csSuccess, "-3.0001"},
      {"BCDToWStr", "-922337203685477.5808", 0, 30, false, S::csSuccess, "-922337203685477.5808"},
      {"BCDToAStr", "-1.2345", 0, 4, true, S::csFractionTruncated, "-1.2"},
      {"BCDToAStr", "-1.2345", 0, 1, false, S::csValueOverflow, nullptr},
      {"BCDToAStr", "12345", 0, 4, false, S::csValueOverflow, nullptr},
      {"FMTBCDToAStr", "1.5", 3, 20, false, S::csSuccess, "1.500"},
      {"FMTBCDToAStr", "2", 2, 20, false, S::csSuccess, "2.00"},
      {"FMTBCDToAStr", "2.12345", 2, 20, false, S::csSuccess, "2.12345"},
      {"FMTBCDToWStr", "-0.05", 0, 20, false, S::csSuccess, "-0.05"},
      {"FMTBCDToExtWStr", "123.45", 0, 4, true, S::csFractionTruncated, "123."},
      {"FMTBCDToExtAStr", "123.45", 0, 2, true, S::csValueOverflow, "12"},
      {"FMTBCDToAStr", "0.0005", 0, 20, false, S::csSuccess, "0.0005"},
  };
  for (const Case& c : cases) {
    ConversionCall call(c.name);
    const std::string_view n(c.name);
    if (n.starts_with("BCD")) {
      int64_t raw = 0;
      TDataConverters::BcdToCurrencyChecked(Bcd(c.value), &raw, 0, 0, false);
      call.Source(raw);
    } else {
      call.Source(Bcd(c.value));
    }
    // The Ext names are tested first, since "ExtAStr" also ends with "AStr" and would otherwise be
    // read as the plain type.
    const uint16_t type = n.ends_with("ExtAStr") ? dtExtAStr : n.ends_with("ExtWStr") ? dtExtWStr
                          : n.ends_with("AStr")  ? dtAStr
                                                 : dtWStr;
    if (type == dtExtAStr || type == dtExtWStr) call.HeapDest();
    const std::string where = std::string(c.name) + " of " + c.value;
    EXPECT_EQ(call.SourceScale(c.sourceScale).DestLen(c.destLen).Ignore(c.ignore).Run(), c.status) << where;
    if (c.text)
      EXPECT_EQ(call.Text(type), c.text) << where;
    else
      EXPECT_TRUE(call.Untouched()) << where;
  }
  // The separator comes from the settings of the call, also before a zero added by the source
  // scale: 7 with scale 1 gives "7,0".
  TFormatSettings comma;
  comma.DecimalSeparator = u',';
  ConversionCall german("BCDToWStr");
  EXPECT_EQ(german.Source(int64_t(-5000)).DestLen(10).Settings(comma).Run(), S::csSuccess);
  EXPECT_EQ(german.Text(dtWStr), "-0,5");
  ConversionCall germanFmt("FMTBCDToAStr");
  EXPECT_EQ(germanFmt.Source(Bcd("7")).SourceScale(1).DestLen(10).Settings(comma).Run(), S::csSuccess);
  EXPECT_EQ(germanFmt.Text(dtAStr), "7,0");
}

// Decimal values survive the way to text and back.
TEST(BcdConverters, TextRoundTrip) {
  // A fixed seed gives the same 2000 values on every run, so a failure can be repeated. The cast
  // keeps all 64 bits, so raw values of both signs occur; the longest text, 21 characters, fits
  // the length of 40.
  std::mt19937_64 random(7);
  for (int i = 0; i < 2000; ++i) {
    const int64_t raw = int64_t(random());
    ConversionCall out("BCDToWStr");
    ASSERT_EQ(out.Source(raw).DestLen(40).Run(), S::csSuccess);
    TBcd bcd;
    ASSERT_TRUE(TryReadBcdText(reinterpret_cast<const char16_t*>(out.Dest()), u'.', bcd));
    int64_t back = 0;
    ASSERT_EQ(TDataConverters::BcdToCurrencyChecked(bcd, &back, 0, 0, false), S::csSuccess);
    ASSERT_EQ(back, raw) << out.Text(dtWStr);

    // The second way to text, through a record, must agree with the direct one. This also shows
    // that the zero added to an odd digit count does not reach the text.
    ConversionCall fmt("BCDToFMTBCD");
    fmt.Source(raw).Run();
    ConversionCall text("FMTBCDToAStr");
    ASSERT_EQ(text.Source(fmt.ResultBcd()).DestLen(40).Run(), S::csSuccess);
    ASSERT_EQ(text.Text(dtAStr), out.Text(dtWStr));
  }
}

TEST(BcdConverters, BoolImagesAndVariants) {
  // 0.5 has a zero integer part, but the lost fraction makes it an error, so not even False is
  // written.
  ConversionCall half("BCDToBool");
  EXPECT_EQ(half.Source(int64_t(5000)).Run(), S::csFractionTruncated);
  EXPECT_TRUE(half.Untouched());

  ConversionCall image("BCDToBytes");
  // The image is the raw int64_t as it lies in memory, not the decimal value, so all eight bytes
  // must come back unchanged.
  EXPECT_EQ(image.Source(int64_t(0x0102030405060708)).DestLen(8).Run(), S::csSuccess);
  EXPECT_EQ(LoadValue<int64_t>(image.Dest()), 0x0102030405060708);
  const TBcd value = Bcd("-12.5");
  ConversionCall record("FMTBCDToVarBytes");
  EXPECT_EQ(record.Source(value).DestLen(40).Run(), S::csSuccess);
  // The variable form puts a 16-bit length before the data: 34, the size of the record, which
  // follows at offset 2. One byte less, 33 below, does not hold the record and is reported as
  // truncated.
  EXPECT_EQ(record.Result<uint16_t>(), 34);
  EXPECT_EQ(std::memcmp(record.Dest() + 2, &value, 34), 0);
  ConversionCall small("FMTBCDToBytes");
  EXPECT_EQ(small.Source(value).DestLen(33).Run(), S::csBinaryTruncated);

  ConversionCall variant("BCDToVariant");
  // The variant holds the value as a double, with the scale taken out: raw -12500 becomes -1.25.
  EXPECT_EQ(variant.VariantDest().Source(int64_t(-12500)).Run(), S::csSuccess);
  EXPECT_EQ(variant.VariantValue().Type(), varDouble);
  EXPECT_EQ(variant.VariantValue().AsDouble(), -1.25);
  ConversionCall fmtVariant("FMTBCDToVariant");
  EXPECT_EQ(fmtVariant.VariantDest().Source(value).Run(), S::csSuccess);
  EXPECT_EQ(fmtVariant.VariantValue().AsDouble(), -12.5);
}

// A record that breaks the TBcd layout is a status, whatever the destination.
TEST(BcdConverters, BrokenFMTBCDRecords) {
  // Three ways to break a record: 65 digits where 64 is the limit, more decimal places than the
  // two digits of 12, and a half byte of A, which is no decimal digit.
  TBcd tooLong = Bcd("1");
  tooLong.Precision = 65;
  TBcd places = Bcd("12");
  places.SignSpecialPlaces = 3;
  TBcd nibble = Bcd("12");
  nibble.Fraction[0] = 0xA2;
  for (const TBcd& broken : {tooLong, places, nibble}) {
    for (uint16_t dest : {dtInt32, dtUInt64, dtBool, dtFloat, dtBCD, dtFMTBCD, dtAStr, dtWStr}) {
      for (bool ignore : {false, true}) {
        ConversionCall call(Name(dtFMTBCD, dest));
        // Ignoring errors does not help here: there is no value to cut or saturate, so the
        // destination stays untouched in both runs.
        EXPECT_EQ(call.Source(broken).DestLen(20).Ignore(ignore).Run(), S::csInvalidNumericValue) << Name(dtFMTBCD, dest);
        EXPECT_TRUE(call.Untouched());
      }
    }
    // Bytes are the exception: the record is copied as it is, with no look at its layout, so a
    // broken one succeeds when the destination has 34 bytes.
    ConversionCall bytes("FMTBCDToBytes");
    EXPECT_EQ(bytes.Source(broken).DestLen(34).Run(), S::csSuccess);
  }
}

}  // namespace
}  // namespace tarnell
