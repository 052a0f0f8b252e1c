/*
 * Checks the converters from text to integers, reals, decimals and Booleans, for 8-bit and UTF-16
 * text, each either direct or behind a pointer. A TextSource holds the text and attaches it to a
 * ConversionCall, the call runs the converter chosen by name, and SlotText turns the destination
 * back into text for comparison. A grammar table covers what counts as a number, and shorter case
 * lists cover limits of single types. The comma test changes the default format settings of the
 * process and puts them back, as the other tests rely on the point as separator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "ConversionCall.h"
#include "convert/ConverterManager.h"
#include "convert/NumberText.h"
#include "core/Bcd.h"
#include "core/FormatSettings.h"

namespace tarnell {
namespace {

using S = TConvertStatus;

// A text source of each of the four kinds, in the form its converters read.
class TextSource {
 public:
  // The pointers are set to this object's own strings, so a copied TextSource would still point
  // into the original. The wide text is made by widening each char, which suits the plain ASCII
  // used here.
  TextSource(uint16_t type, const std::string& text) : FType(type), FAnsi(text), FWide(text.begin(), text.end()) {
    FAnsiPtr = FAnsi.c_str();
    FWidePtr = FWide.c_str();
  }
  // Only addresses are handed over, so the TextSource has to stay alive until the call has run.
  void Attach(ConversionCall& call) const {
    TConvertInfo& info = call.Info();
    // -1 means that the length is not given and the text ends at its zero.
    info.SourceLen = -1;
    switch (FType) {
      case dtAStr: info.Source = FAnsi.c_str(); break;
      case dtWStr: info.Source = FWide.c_str(); break;
      // Ext converters expect the address of a pointer to the text, which is why the pointers are
      // kept as fields and not made on the spot.
      case dtExtAStr: info.Source = &FAnsiPtr; break;
      default: info.Source = &FWidePtr; break;
    }
  }

 private:
  uint16_t FType;
  std::string FAnsi;
  WideString FWide;
  const char* FAnsiPtr;
  const char16_t* FWidePtr;
};

constexpr uint16_t kTextTypes[] = {dtAStr, dtWStr, dtExtAStr, dtExtWStr};

// Builds the name under which a converter is looked up, so dtAStr and dtInt32 give "AStrToInt32".
std::string Name(uint16_t source, uint16_t dest) {
  return std::string(DataTypeName(source)) + "To" + std::string(DataTypeName(dest));
}

// What a destination slot holds, as text.
std::string SlotText(uint16_t type, const ConversionCall& call) {
  // Reads the raw slot by type. A slot must be read as the type the converter wrote, or the text
  // would mean nothing.
  const uint8_t* slot = call.Dest();
  char buf[64];
  switch (type) {
    case dtInt8: case dtUInt8: case dtInt16: case dtBool: case dtUInt16: case dtInt32: case dtUInt32: case dtInt64:
    case dtUInt64:
      return IntegerSlotText(type, slot);
    // The raw value counts ten-thousandths, so 42 shows as 420000.
    case dtBCD: return IntegerSlotText(dtInt64, slot);  // the raw 64-bit value
    // Nine significant digits tell any two singles apart, as 17 do for doubles below, so equal
    // texts mean equal values.
    case dtSingle: std::snprintf(buf, sizeof buf, "%.9g", double(LoadValue<float>(slot))); return buf;
    case dtFloat: std::snprintf(buf, sizeof buf, "%.17g", LoadValue<double>(slot)); return buf;
    case dtExtended: std::snprintf(buf, sizeof buf, "%.21Lg", call.ResultExtended()); return buf;
    default: return BcdToText(call.ResultBcd());  // dtFMTBCD
  }
}

// The grammar table: one text against Int32, UInt64, Float, BCD (raw value)
// and Bool. A cell is the status (S success, F fraction truncated, R out of
// range, I invalid text: csInvalidIntegerValue, csInvalidNumericValue or
// csInvalidBooleanValue by destination) and what is written with
// IgnoreConvertErrors (Float cells as %.17g); without it only S writes,
// except R into BCD, which is written saturated all the same.
struct GrammarRow {
  // The cells are separated by blanks, one for each entry of kGrammarDests in the same order.
  const char* text;
  const char* cells;
};

// The order is tied to the columns of the table below; changing it here alone would check cells
// against the wrong type.
const uint16_t kGrammarDests[] = {dtInt32, dtUInt64, dtFloat, dtBCD, dtBool};

// An integer out of range is clamped only while the value still fits 64 bits: into Int32,
// 9223372036854775807 gives 2147483647, but one more gives 0. Fractions are cut, not rounded, so
// 12.7 gives 12 and 1.23456 gives the raw decimal 12345. For "-0.5" the Int32 reader reports a
// lost fraction, while UInt64 reports out of range because of the sign. Empty text is invalid
// everywhere but in BCD, which reads it as 0.
const GrammarRow kGrammar[] = {
    {" 42 ", "S:42 S:42 S:42 S:420000 S:-1"},
    {"\t\r\n-17\n", "S:-17 R:0 S:-17 S:-170000 S:-1"},
    // No hexadecimal prefix: such text is not a number.
    {"0x1F", "I:0 I:0 I:0 I:0 I:0"},
    {"0X1f", "I:0 I:0 I:0 I:0 I:0"},
    {"$1F", "I:0 I:0 I:0 I:0 I:0"},
    {"$10", "I:0 I:0 I:0 I:0 I:0"},
    {"x10", "I:0 I:0 I:0 I:0 I:0"},
    {"x4", "I:0 I:0 I:0 I:0 I:0"},
    {"-$10", "I:0 I:0 I:0 I:0 I:0"},
    {"$FFFFFFFFFFFFFFFF", "I:0 I:0 I:0 I:0 I:0"},
    {"0000000000000000001", "S:1 S:1 S:1 S:10000 S:-1"},
    {"0x", "I:0 I:0 I:0 I:0 I:0"},
    {"12.7", "F:12 F:12 S:12.699999999999999 S:127000 S:-1"},
    {"-12.7", "F:-12 R:0 S:-12.699999999999999 S:-127000 S:-1"},
    {"-0.5", "F:0 R:0 S:-0.5 S:-5000 S:-1"},
    {"1E30", "R:0 R:0 S:1e+30 R:9223372036854775807 S:-1"},
    {"-1E30", "R:0 R:0 S:-1e+30 R:-9223372036854775808 S:-1"},
    {"1.5e3", "S:1500 S:1500 S:1500 S:15000000 S:-1"},
    {"1e+2", "S:100 S:100 S:100 S:1000000 S:-1"},
    {"25E-1", "F:2 F:2 S:2.5 S:25000 S:-1"},
    {"1E", "S:1 S:1 S:1 I:0 S:-1"},
    {"1E500", "I:0 I:0 I:0 I:0 I:0"},
    {"1E499", "R:0 R:0 S:inf I:0 S:-1"},
    {"1E-499", "F:0 F:0 S:0 I:0 S:-1"},  // no TBcd has 499 places
    {"1E0000000000002", "S:100 S:100 S:100 S:1000000 S:-1"},
    {".", "S:0 S:0 S:0 S:0 S:0"},
    {"-.5", "F:0 R:0 S:-0.5 S:-5000 S:-1"},
    {"5.", "S:5 S:5 S:5 S:50000 S:-1"},
    {"", "I:0 I:0 I:0 S:0 I:0"},
    {"   ", "I:0 I:0 I:0 S:0 I:0"},
    {"+", "I:0 I:0 I:0 S:0 I:0"},
    {"-", "I:0 I:0 I:0 S:0 I:0"},
    {"1 2", "I:0 I:0 I:0 I:0 I:0"},
    {"1,5", "I:0 I:0 S:1.5 S:15000 I:0"},
    {"1,234.5", "I:0 I:0 I:0 I:0 I:0"},
    {"1.23456", "F:1 F:1 S:1.2345600000000001 F:12345 S:-1"},
    {"inf", "I:0 I:0 I:0 I:0 I:0"},
    {"NaN", "I:0 I:0 I:0 I:0 I:0"},
    {"TRUE", "I:0 I:0 I:0 I:0 S:-1"},
    {"false", "I:0 I:0 I:0 I:0 S:0"},
    {"yes", "I:0 I:0 I:0 I:0 I:0"},
    {"0.0", "S:0 S:0 S:0 S:0 S:0"},
    {"-2", "S:-2 R:0 S:-2 S:-20000 S:-1"},
    {"-0", "S:0 S:0 S:-0 S:0 S:0"},
    {"9223372036854775807", "R:2147483647 S:9223372036854775807 S:9.2233720368547758e+18 R:9223372036854775807 S:-1"},
    {"9223372036854775808", "R:0 S:9223372036854775808 S:9.2233720368547758e+18 R:9223372036854775807 S:-1"},
    {"18446744073709551616", "R:0 R:0 S:1.8446744073709552e+19 R:9223372036854775807 S:-1"},
    {"1.5E19", "R:0 S:15000000000000000000 S:1.5e+19 R:9223372036854775807 S:-1"},
    {"-0x0", "I:0 I:0 I:0 I:0 I:0"},
    {"3000000000", "R:2147483647 S:3000000000 S:3000000000 S:30000000000000 S:-1"},
    {"-3000000000", "R:-2147483648 R:0 S:-3000000000 S:-30000000000000 S:-1"},
};

S StatusOf(char code, uint16_t dest) {
  switch (code) {
    case 'S': return S::csSuccess;
    case 'F': return S::csFractionTruncated;
    case 'R': return S::csValueOutOfRange;
    // Invalid text has a different status for integers, for Booleans and for the remaining types.
    default:
      return IsIntegerDataType(dest) ? S::csInvalidIntegerValue
             : dest == dtBool       ? S::csInvalidBooleanValue
                                    : S::csInvalidNumericValue;
  }
}

// Runs each row against five destinations and four text kinds, first strictly and then ignoring
// errors. All four kinds must agree on both status and value.
TEST(StringNumberConverters, GrammarTable) {
  for (const GrammarRow& row : kGrammar) {
    // Extraction stops at blanks, so one read yields one cell; the stream is made anew for each
    // row to start at its first column.
    std::istringstream cells(row.cells);
    for (uint16_t dest : kGrammarDests) {
      std::string cell;
      cells >> cell;
      const S status = StatusOf(cell[0], dest);
      // Skips the status letter and the colon, so "R:2147483647" leaves "2147483647".
      const std::string expect = cell.substr(2);
      for (uint16_t sourceType : kTextTypes) {
        const TextSource source(sourceType, row.text);
        const std::string where = Name(sourceType, dest) + " of \"" + row.text + "\"";
        ConversionCall strict(Name(sourceType, dest));
        source.Attach(strict);
        EXPECT_EQ(strict.Run(), status) << where;
        // BCD out of range is the one failure that writes even in a strict run, so it is compared
        // by value like a success.
        if (status == S::csSuccess || (dest == dtBCD && status == S::csValueOutOfRange))
          EXPECT_EQ(SlotText(dest, strict), expect) << where;
        else
          EXPECT_TRUE(strict.Untouched()) << where;
        // Uses a new call rather than the strict one, so that the value found can only come from
        // this run.
        ConversionCall ignoring(Name(sourceType, dest));
        source.Attach(ignoring);
        // Ignoring errors changes what is written, not what is reported.
        EXPECT_EQ(ignoring.Ignore().Run(), status) << where << " ignoring";
        EXPECT_EQ(SlotText(dest, ignoring), expect) << where << " ignoring";
      }
    }
  }
}

// The length and scale are passed to DestLen; 0 and 0 set no limit for the types tested here, as
// "1.5" into BCD with them keeps its fraction.
struct Case {
  const char* name;
  const char* text;
  int64_t destLen;
  int32_t destScale;
  bool ignore;
  S status;
  const char* value;  // nullptr: untouched
};

// Derives both types from the converter name alone, runs the case and compares status and slot. It
// uses only EXPECT checks, so one failing row does not stop the rest and control always returns to
// the caller.
void RunCases(const Case* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const Case& c = cases[i];
    ConversionCall call(c.name);
    const std::string_view name(c.name);
    // The prefix decides how the text has to be attached: as a pointer to a pointer for Ext names,
    // and as 8-bit or UTF-16 text.
    const uint16_t source = name.starts_with("ExtA") ? dtExtAStr : name.starts_with("ExtW") ? dtExtWStr
                            : name.starts_with("A")  ? dtAStr
                                                     : dtWStr;
    // A named variable, because the call keeps pointers into it until Run below.
    TextSource text(source, c.text);
    text.Attach(call);
    const size_t to = name.find("To");
    uint16_t dest = 0;
    // Finds the type code whose name follows "To", for example Int8 in "AStrToInt8". A name that
    // matches none leaves 0, which SlotText would treat as FMTBCD.
    for (uint16_t type = 1; type < 64; ++type)
      if (DataTypeName(type) == name.substr(to + 2)) dest = type;
    const std::string where = std::string(c.name) + " of \"" + c.text + "\"";
    EXPECT_EQ(call.DestLen(c.destLen, c.destScale).Ignore(c.ignore).Run(), c.status) << where;
    if (c.value)
      EXPECT_EQ(SlotText(dest, call), c.value) << where;
    else
      EXPECT_TRUE(call.Untouched()) << where;
  }
}

// Covers clamping for each integer width and the edges of the 64-bit range.
TEST(StringNumberConverters, NarrowIntegers) {
  // With errors ignored, values past a narrow type's limits are clamped: 300 gives 127 in Int8 and
  // -32769 gives -32768 in Int16. Values that do not fit 64 bits give 0 instead, as 1E30 does. For
  // "300.5" into UInt8 the strict run stops at the lost fraction, while the ignoring run goes on
  // and reports the range error.
  const Case cases[] = {
      {"AStrToInt8", "300", 0, 0, false, S::csValueOutOfRange, nullptr},
      {"AStrToInt8", "300", 0, 0, true, S::csValueOutOfRange, "127"},
      {"WStrToInt8", "-128", 0, 0, false, S::csSuccess, "-128"},
      {"WStrToUInt8", "-5", 0, 0, true, S::csValueOutOfRange, "0"},
      {"AStrToUInt8", "300.5", 0, 0, true, S::csValueOutOfRange, "255"},  // the greater status
      {"AStrToUInt8", "300.5", 0, 0, false, S::csFractionTruncated, nullptr},
      {"AStrToInt16", "1E30", 0, 0, true, S::csValueOutOfRange, "0"},
      {"ExtAStrToInt16", "-32769", 0, 0, true, S::csValueOutOfRange, "-32768"},
      {"ExtWStrToUInt16", "65535", 0, 0, false, S::csSuccess, "65535"},
      {"AStrToUInt16", "$FFFF", 0, 0, false, S::csInvalidIntegerValue, nullptr},
      {"AStrToUInt32", "4294967296", 0, 0, true, S::csValueOutOfRange, "4294967295"},
      {"WStrToUInt32", "-1", 0, 0, true, S::csValueOutOfRange, "0"},
      {"WStrToInt64", "9223372036854775808", 0, 0, false, S::csValueOutOfRange, nullptr},
      {"WStrToInt64", "-9223372036854775808", 0, 0, false, S::csSuccess, "-9223372036854775808"},
      {"WStrToInt64", "-9223372036854775809", 0, 0, true, S::csValueOutOfRange, "0"},
      {"WStrToInt64", "-9.223372036854775808E18", 0, 0, false, S::csSuccess, "-9223372036854775808"},
      {"AStrToUInt64", "18446744073709551615", 0, 0, false, S::csSuccess, "18446744073709551615"},
  };
  RunCases(cases, std::size(cases));
}

// Covers rounding and the upper limit of singles, and the exponent limit that applies to Extended
// as well.
TEST(StringNumberConverters, Reals) {
  // Single results are compared as nine digits, so 0.1 appears as 0.100000001. An overflow with
  // errors ignored gives the largest finite single with the sign kept, never infinity.
  const Case cases[] = {
      {"AStrToSingle", "3.5E38", 0, 0, false, S::csValueOutOfRange, nullptr},
      {"AStrToSingle", "3.5E38", 0, 0, true, S::csValueOutOfRange, "3.40282347e+38"},
      {"AStrToSingle", "-3.5E38", 0, 0, true, S::csValueOutOfRange, "-3.40282347e+38"},
      {"AStrToSingle", "3.4E38", 0, 0, false, S::csSuccess, "3.39999995e+38"},
      // The largest single and what rounds to it fit; half a unit above it is infinite.
      {"AStrToSingle", "3.4028234E+38", 0, 0, false, S::csSuccess, "3.40282347e+38"},
      {"AStrToSingle", "-3.40282356E+38", 0, 0, false, S::csSuccess, "-3.40282347e+38"},
      {"AStrToSingle", "3.4028235677973366163753939545814256845E+38", 0, 0, false, S::csValueOutOfRange, nullptr},
      {"AStrToSingle", "3.4028236E+38", 0, 0, false, S::csValueOutOfRange, nullptr},
      {"WStrToSingle", "0.1", 0, 0, false, S::csSuccess, "0.100000001"},
      {"WStrToSingle", "x", 0, 0, true, S::csInvalidNumericValue, "0"},
      {"AStrToExtended", "0.1", 0, 0, false, S::csSuccess, "0.100000000000000000001"},
      {"AStrToExtended", "1E4000", 0, 0, false, S::csInvalidNumericValue, nullptr},  // exponent too large
      {"AStrToExtended", "1E499", 0, 0, false, S::csSuccess, "9.99999999999999999975e+498"},
      {"ExtWStrToFloat", "  2.5  ", 0, 0, false, S::csSuccess, "2.5"},
      {"ExtAStrToFloat", "1 .5", 0, 0, false, S::csInvalidNumericValue, nullptr},
  };
  RunCases(cases, std::size(cases));
}

// Covers the two decimal types, where destLen is the number of digits and destScale the number of
// places.
TEST(StringNumberConverters, Decimals) {
  // With 5 digits and 2 places the largest value is 999.99, so -123456 is written as -999.99 when
  // errors are ignored. Surplus places are cut: 123.456 becomes 123.45, and -1.2345 at scale 2
  // becomes -1.23, raw -12300. For BCD, 922337203685477.5807 is the greatest value, since times
  // 10000 it is the largest Int64; one more ten-thousandth is out of range and is written
  // saturated.
  const Case cases[] = {
      {"AStrToBCD", "1.5", 0, 0, false, S::csSuccess, "15000"},
      {"AStrToBCD", "1.23456", 0, 0, true, S::csFractionTruncated, "12345"},
      {"AStrToBCD", "-1.2345", 10, 2, false, S::csInvalidValueScale, nullptr},
      {"AStrToBCD", "-1.2345", 10, 2, true, S::csInvalidValueScale, "-12300"},
      {"WStrToBCD", "922337203685477.5807", 0, 0, false, S::csSuccess, "9223372036854775807"},
      {"WStrToBCD", "922337203685477.5808", 0, 0, false, S::csValueOutOfRange, "9223372036854775807"},
      {"WStrToBCD", "abc", 0, 0, false, S::csInvalidNumericValue, nullptr},
      {"WStrToBCD", "abc", 0, 0, true, S::csInvalidNumericValue, "0"},
      {"AStrToFMTBCD", "123.45", 5, 2, false, S::csSuccess, "123.45"},
      {"AStrToFMTBCD", "123,45", 5, 2, false, S::csSuccess, "123.45"},
      {"AStrToFMTBCD", "123.456", 5, 2, false, S::csInvalidValueScale, nullptr},
      {"AStrToFMTBCD", "123.456", 5, 2, true, S::csInvalidValueScale, "123.45"},
      {"AStrToFMTBCD", "-123456", 5, 2, true, S::csValueOutOfRange, "-999.99"},
      {"AStrToFMTBCD", "1.5e2", 0, 0, false, S::csSuccess, "150"},
      {"AStrToFMTBCD", "", 0, 0, false, S::csSuccess, "0"},
      {"AStrToFMTBCD", "-", 5, 2, false, S::csSuccess, "0"},
      {"AStrToFMTBCD", "bad", 5, 2, false, S::csInvalidNumericValue, nullptr},
      {"AStrToFMTBCD", "bad", 5, 2, true, S::csInvalidNumericValue, "0"},
      {"AStrToFMTBCD", "1e99999999999", 0, 0, false, S::csInvalidNumericValue, nullptr},
      // 64 digits are taken; a 65th before the separator is invalid, after it dropped.
      {"AStrToFMTBCD", "0001234567890123456789012345678901234567890123456789012345678901234", 0, 0, false,
       S::csSuccess, "1234567890123456789012345678901234567890123456789012345678901234"},
      {"AStrToFMTBCD", "12345678901234567890123456789012345678901234567890123456789012345", 0, 0, false,
       S::csInvalidNumericValue, nullptr},
      {"AStrToFMTBCD", "1234567890123456789012345678901234567890123456789012345678901234.56", 0, 0, false,
       S::csSuccess, "1234567890123456789012345678901234567890123456789012345678901234"},
      {"AStrToFMTBCD", "0.000123456789012345678901234567890123456789012345678901234567890123456789", 0, 0, false,
       S::csInvalidNumericValue, nullptr},  // 67 places: no TBcd holds them
      {"AStrToFMTBCD", "12.123456789012345678901234567890123456789012345678901234567890123456789", 0, 0, false,
       S::csSuccess, "12.12345678901234567890123456789012345678901234567890123456789012"},
  };
  RunCases(cases, std::size(cases));
}

// The text is at most SourceLen characters, ends at a zero, and an Ext
// source without a buffer is empty.
TEST(StringNumberConverters, SourceText) {
  const char text[] = "12345";
  ConversionCall limited("AStrToInt32");
  limited.Info().Source = text;
  // Only "123" may be read, although the text goes on.
  limited.Info().SourceLen = 3;
  EXPECT_EQ(limited.Run(), S::csSuccess);
  EXPECT_EQ(limited.Result<int32_t>(), 123);
  // The octal escape takes three digits at most, so this is 77, a zero and then 9. With SourceLen
  // 5 the reader has to stop at the zero and not at the length.
  const char16_t wide[] = u"77\0009";
  ConversionCall zero("WStrToInt32");
  zero.Info().Source = wide;
  zero.Info().SourceLen = 5;
  EXPECT_EQ(zero.Run(), S::csSuccess);
  EXPECT_EQ(zero.Result<int32_t>(), 77);
  // Source itself is valid and points to this null pointer, which stands for a text without a
  // buffer.
  const char* none = nullptr;
  for (const char* name : {"ExtAStrToBCD", "ExtWStrToFMTBCD"}) {
    ConversionCall empty(name);
    empty.Info().Source = &none;
    empty.Info().SourceLen = -1;
    EXPECT_EQ(empty.Run(), S::csSuccess) << name;
  }
  // Empty text is a number only for the decimal types, which give 0; an integer converter calls
  // the same source invalid.
  ConversionCall emptyInt("ExtAStrToInt8");
  emptyInt.Info().Source = &none;
  EXPECT_EQ(emptyInt.Run(), S::csInvalidIntegerValue);
  // 8-bit text is decoded from the ANSI code page: a no-break space is no blank.
  const char nbsp[] = "\xA0" "5";
  ConversionCall ansi("AStrToInt32");
  ansi.Info().Source = nbsp;
  ansi.Info().SourceLen = -1;
  EXPECT_EQ(ansi.Run(), S::csInvalidIntegerValue);
}

// Under a locale with the comma as decimal separator the reals and decimals
// take either mark, the integer and Boolean readers only the comma.
TEST(StringNumberConverters, CommaLocale) {
  // Kept to be restored at the end, since the default settings apply to the whole process.
  const TFormatSettings saved = DefaultFormatSettings();
  TFormatSettings comma = saved;
  comma.DecimalSeparator = u',';
  SetDefaultFormatSettings(comma);
  // "1,5" into Int32 is a number whose fraction is lost, giving 1, whereas "1.5" is no number at
  // all for that reader. Under Bool "0,5" is true because it is not zero.
  const Case cases[] = {
      {"AStrToFloat", "1.5", 0, 0, false, S::csSuccess, "1.5"},
      {"AStrToFloat", "1,5", 0, 0, false, S::csSuccess, "1.5"},
      {"WStrToBCD", "-2.25", 0, 0, false, S::csSuccess, "-22500"},
      {"WStrToFMTBCD", "3,125", 0, 0, false, S::csSuccess, "3.125"},
      {"AStrToInt32", "1.5", 0, 0, false, S::csInvalidIntegerValue, nullptr},
      {"AStrToInt32", "1,5", 0, 0, true, S::csFractionTruncated, "1"},
      {"AStrToBool", "0,5", 0, 0, false, S::csSuccess, "-1"},
      {"AStrToBool", "0.5", 0, 0, false, S::csInvalidBooleanValue, nullptr},
  };
  RunCases(cases, std::size(cases));
  // Reached even if rows above failed, as RunCases does not raise or stop on a failed check.
  SetDefaultFormatSettings(saved);
}

// Reals written as text read back: the 15-digit text of any double reads as
// that text's nearest double, and doubles of 15 digits come back unchanged.
TEST(StringNumberConverters, RealTextRoundTrip) {
  std::mt19937_64 random(99);
  for (int i = 0; i < 20000; ++i) {
    // Any 64 random bits form a double, so this also reaches very small and very large magnitudes;
    // infinities and NaN have no number text and are skipped.
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    ConversionCall out("FloatToAStr");
    ASSERT_EQ(out.Source(value).DestLen(40).Run(), S::csSuccess);
    const std::string text = out.Text(dtAStr);
    ConversionCall back("AStrToFloat");
    TextSource source(dtAStr, text);
    source.Attach(back);
    ASSERT_EQ(back.Run(), S::csSuccess) << text;
    // Compared with strtod of the text and not with the original value, because 15 digits do not
    // identify every double.
    ASSERT_EQ(back.Result<double>(), std::strtod(text.c_str(), nullptr)) << text;
  }
  std::uniform_int_distribution<int> exponent(-40, 40);
  for (int i = 0; i < 20000; ++i) {
    char digits[64];
    // One digit before the point and 14 after it make 15 significant digits, the most that a
    // double is sure to preserve.
    std::snprintf(digits, sizeof digits, "%.14e", double(random() % 1000000000000000ULL) * 1e-14);
    const double value = std::strtod((std::string(digits) + "e" + std::to_string(exponent(random))).c_str(), nullptr);
    if (value == 0) continue;
    ConversionCall out("FloatToWStr");
    ASSERT_EQ(out.Source(value).DestLen(40).Run(), S::csSuccess);
    ConversionCall back("WStrToFloat");
    TextSource source(dtWStr, out.Text(dtWStr));
    source.Attach(back);
    ASSERT_EQ(back.Run(), S::csSuccess);
    // Here the original value itself must come back, bit rounding included, because it was made
    // from 15 digits.
    ASSERT_EQ(back.Result<double>(), value) << out.Text(dtWStr);
  }
}

// With both directions built, the text pairs of the numbers are registered.
TEST(StringNumberConverters, RegisteredPairs) {
  // A newly constructed manager already holds these pairs; nothing is added here.
  TConverterManager manager;
  struct Pair {
    uint16_t source, dest;
    TConvertProcedure get, put;
  };
  // The get procedure converts from the first type to the second and put goes back. Currency is
  // served by the Float converters and has none of its own in this pair.
  const Pair pairs[] = {
      {dtAStr, dtInt32, &TDataConverters::AStrToInt32, &TDataConverters::Int32ToAStr},
      {dtWStr, dtCurrency, &TDataConverters::WStrToFloat, &TDataConverters::FloatToWStr},
      {dtExtWStr, dtFMTBCD, &TDataConverters::ExtWStrToFMTBCD, &TDataConverters::FMTBCDToExtWStr},
      {dtExtAStr, dtBool, &TDataConverters::ExtAStrToBool, &TDataConverters::BoolToExtAStr},
  };
  for (const Pair& p : pairs) {
    const TOnDemandConverter* found = manager.DetectOnDemandConverter(p.source, p.dest);
    ASSERT_NE(found, nullptr) << Name(p.source, p.dest);
    EXPECT_EQ(found->FGetDataConverter, p.get);
    EXPECT_EQ(found->FPutDataConverter, p.put);
  }
}

}  // namespace
}  // namespace tarnell
