// The SQL_C_BIT byte against the internal types.
#include <cmath>
#include <limits>

#include "convert/NumberText.h"
#include "unit/odbc/ODBCConverterCall.h"

namespace tarnell::test {
namespace {

class ODBCBitConvertersTest : public ODBCUnitTest {};

TEST_F(ODBCBitConvertersTest, BitReadAsItsByte) {
  auto int32 = ODBCCall("BitToInt32");
  EXPECT_EQ(int32.Source(uint8_t(2)).Run(), S::csSuccess);
  EXPECT_EQ(int32.Result<int32_t>(), 2);
  auto boolean = ODBCCall("BitToBool");
  EXPECT_EQ(boolean.Source(uint8_t(1)).Run(), S::csSuccess);
  // True in the 16-bit Boolean is -1, not the 1 of the source byte.
  EXPECT_EQ(boolean.Result<int16_t>(), -1);
  auto uint8 = ODBCCall("BitToUInt8");
  EXPECT_EQ(uint8.Source(uint8_t(200)).Run(), S::csSuccess);
  EXPECT_EQ(uint8.Result<uint8_t>(), 200);
  // A byte no 8-bit signed value holds is out of range, not a negative number.
  auto int8 = ODBCCall("BitToInt8");
  EXPECT_EQ(int8.Source(uint8_t(200)).Run(), S::csValueOutOfRange);
  auto real = ODBCCall("BitToFloat");
  EXPECT_EQ(real.Source(uint8_t(1)).Run(), S::csSuccess);
  EXPECT_EQ(real.Result<double>(), 1.0);
  auto bcd = ODBCCall("BitToBCD");
  EXPECT_EQ(bcd.Source(uint8_t(1)).DestLen(5, 2).Run(), S::csSuccess);
  // The BCD result is a 64-bit integer counting ten-thousandths, so 1 is stored as 10000 even
  // though DestLen names 2.
  EXPECT_EQ(bcd.Result<int64_t>(), 10000);
  auto fmtbcd = ODBCCall("BitToFMTBCD");
  EXPECT_EQ(fmtbcd.Source(uint8_t(1)).DestLen(5, 2).Run(), S::csSuccess);
  EXPECT_EQ(BcdToText(fmtbcd.ResultBcd()), "1");
  auto text = ODBCCall("BitToAStr");
  EXPECT_EQ(text.Source(uint8_t(1)).DestLen(10).Run(), S::csSuccess);
  EXPECT_EQ(text.Text(dtAStr), "1");
  auto tooShort = ODBCCall("BitToAStr");
  // Even one digit needs room: a length of zero gives an overflow status, not an empty text
  // reported as success.
  EXPECT_EQ(tooShort.Source(uint8_t(1)).DestLen(0).Run(), S::csValueOverflow);
  auto blob = ODBCCall("BitToBlob");
  EXPECT_EQ(blob.Source(uint8_t(1)).BlobDest().Run(), S::csSuccess);
  // The blob receives the raw byte 01, not the digit "1" that the text converters write.
  EXPECT_EQ(blob.BlobContent(), std::string(1, '\x01'));
  auto variant = ODBCCall("BitToVariant");
  EXPECT_EQ(variant.Source(uint8_t(1)).VariantDest().Run(), S::csSuccess);
  EXPECT_EQ(variant.VariantValue(), Variant(uint8_t(1)));
}

TEST_F(ODBCBitConvertersTest, NumbersToBit) {
  // Folds one conversion into an int: 0 or 1 when a byte was written, -1 when the destination
  // stayed untouched. That keeps a refused value apart from a stored 0.
  const auto bitOf = [](const char* converter, auto value, bool ignore, S status) {
    auto call = ODBCCall(converter);
    EXPECT_EQ(call.Source(value).Ignore(ignore).Run(), status) << converter;
    return call.Untouched() ? -1 : int(call.Result<uint8_t>());
  };
  EXPECT_EQ(bitOf("Int32ToBit", int32_t(2), false, S::csSuccess), 1);
  EXPECT_EQ(bitOf("Int64ToBit", int64_t(-7), false, S::csSuccess), 1);
  // The low bits of 65536 are zero; the value is not.
  EXPECT_EQ(bitOf("UInt32ToBit", uint32_t(65536), false, S::csSuccess), 1);
  EXPECT_EQ(bitOf("UInt8ToBit", uint8_t(0), false, S::csSuccess), 0);
  EXPECT_EQ(bitOf("BoolToBit", int16_t(-1), false, S::csSuccess), 1);
  // A float is tested against zero and not cut to a whole number first, so -0.25 gives 1 with
  // plain success. The BCD converters below treat fractions differently.
  EXPECT_EQ(bitOf("FloatToBit", -0.25, false, S::csSuccess), 1);
  // NaN counts as 0 and is no error.
  EXPECT_EQ(bitOf("FloatToBit", std::nan(""), false, S::csSuccess), 0);
  EXPECT_EQ(bitOf("SingleToBit", 0.0f, false, S::csSuccess), 0);
  // 5000 is 0.5 in ten-thousandths. The fraction is reported in both runs: without Ignore nothing
  // is written, with it the whole part 0 gives bit 0. -20000 is exactly -2, so it succeeds and
  // gives 1.
  EXPECT_EQ(bitOf("BCDToBit", int64_t(5000), false, S::csFractionTruncated), -1);
  EXPECT_EQ(bitOf("BCDToBit", int64_t(5000), true, S::csFractionTruncated), 0);
  EXPECT_EQ(bitOf("BCDToBit", int64_t(-20000), false, S::csSuccess), 1);

  TBcd value;
  ASSERT_TRUE(TryTextToBcd("2.5", '.', value));
  // The whole part of 2.5 is 2, which is not zero, so the stored bit is 1 although the status
  // still reports the lost fraction.
  EXPECT_EQ(bitOf("FMTBCDToBit", value, true, S::csFractionTruncated), 1);
  ASSERT_TRUE(TryTextToBcd("0.0", '.', value));
  EXPECT_EQ(bitOf("FMTBCDToBit", value, false, S::csSuccess), 0);
  ASSERT_TRUE(TryTextToBcd("1E30", '.', value));
  // 1E30 is a valid TBcd but far beyond a 64-bit integer. This ends in an exception, not a status,
  // and Ignore does not suppress it.
  EXPECT_THROW(bitOf("FMTBCDToBit", value, true, S::csSuccess), EConvertError);
}

// Text has to be a whole number in the signed 32-bit range: -2147483648 passes and 2147483648, one
// above the top, does not. A sign and outer spaces are accepted; words, inner spaces, a hex prefix
// and empty text are not. A refused text leaves the destination untouched, unless Ignore is set,
// which stores 0.
TEST_F(ODBCBitConvertersTest, TextToBit) {
  struct Case {
    uint16_t type;
    const char* text;
    bool ignore;
    S status;
    int bit;  // -1: untouched
  } cases[] = {
      {dtAStr, "0", false, S::csSuccess, 0},
      {dtAStr, "1", false, S::csSuccess, 1},
      {dtWStr, "-7", false, S::csSuccess, 1},
      {dtExtAStr, "1  ", false, S::csSuccess, 1},
      {dtExtWStr, " +0", false, S::csSuccess, 0},
      {dtAStr, "-2147483648", false, S::csSuccess, 1},
      {dtAStr, "2147483648", false, S::csInvalidBooleanValue, -1},
      {dtAStr, "true", false, S::csInvalidBooleanValue, -1},
      {dtWStr, "False", true, S::csInvalidBooleanValue, 0},
      {dtAStr, "1 2", false, S::csInvalidBooleanValue, -1},
      {dtAStr, "", false, S::csInvalidBooleanValue, -1},
      {dtAStr, "0x1", false, S::csInvalidBooleanValue, -1},
  };
  for (const Case& c : cases) {
    // The converter's name is made from the type's name, so the type column alone selects the
    // converter under test.
    const std::string name = std::string(DataTypeName(c.type)) + "ToBit";
    auto call = ODBCCall(name);
    EXPECT_EQ(call.SourceText(c.type, c.text).Ignore(c.ignore).Run(), c.status) << name << " '" << c.text << "'";
    EXPECT_EQ(call.Untouched() ? -1 : int(call.Result<uint8_t>()), c.bit) << name << " '" << c.text << "'";
  }
}

TEST_F(ODBCBitConvertersTest, BytesBlobsAndVariantsToBit) {
  auto bytes = ODBCCall("BytesToBit");
  // The explicit length 2 keeps the zero byte, at which a plain C string would end. Two bytes are
  // too many for a bit: the status says so, and only the run with Ignore below yields 1.
  EXPECT_EQ(bytes.SourceImage(std::string("\x01\x00", 2)).Run(), S::csInvalidBinaryValue);
  EXPECT_EQ(bytes.Result<uint8_t>(), 0);
  auto ignored = ODBCCall("VarBytesToBit");
  EXPECT_EQ(ignored.SourceVarBytes(dtVarBytes, std::string("\x01\x00", 2)).Ignore().Run(), S::csInvalidBinaryValue);
  EXPECT_EQ(ignored.Result<uint8_t>(), 1);
  auto one = ODBCCall("ExtVarBytesToBit");
  EXPECT_EQ(one.SourceVarBytes(dtExtVarBytes, std::string("\x07", 1)).Run(), S::csSuccess);
  // The byte 07 comes out as 1: the result is normalised, not copied.
  EXPECT_EQ(one.Result<uint8_t>(), 1);

  auto empty = ODBCCall("BlobToBit");
  // An empty blob is a valid 0, whereas empty text is refused as an invalid Boolean.
  EXPECT_EQ(empty.SourceBlob("").Run(), S::csSuccess);
  EXPECT_EQ(empty.Result<uint8_t>(), 0);
  auto longBlob = ODBCCall("BlobToBit");
  EXPECT_EQ(longBlob.SourceBlob("\x01\x01").Ignore().Run(), S::csInvalidBlobValue);
  EXPECT_EQ(longBlob.Result<uint8_t>(), 1);

  auto variant = ODBCCall("VariantToBit");
  EXPECT_EQ(variant.SourceVariant(Variant(int32_t(65536))).Run(), S::csSuccess);
  EXPECT_EQ(variant.Result<uint8_t>(), 1);
  auto text = ODBCCall("VariantToBit");
  // Text inside a variant gets the same status as plain text that is no number, and Ignore again
  // stores 0.
  EXPECT_EQ(text.SourceVariant(Variant(u"abc")).Ignore().Run(), S::csInvalidBooleanValue);
  EXPECT_EQ(text.Result<uint8_t>(), 0);
}

}  // namespace
}  // namespace tarnell::test
