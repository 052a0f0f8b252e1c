/*
 * Runs the converters between the integer types, Bool, reals, BCD, text, bytes, blobs and
 * variants, and compares status and stored result with hand-worked values. A test builds a
 * ConversionCall from a converter name, sets the source and any destination length, scale or
 * ignore flag, calls Run, and only then reads the destination. Describe supplies the limits and
 * width of a type; SetSource and ReadBack rely on it to put values into a slot and get them out
 * again. Failing conversions are run both without the ignore flag, where the destination must stay
 * as it was, and with it, where a clamped or cut value must appear alongside the same error
 * status.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ConversionCall.h"
#include "convert/ConverterManager.h"
#include "convert/NumberText.h"
#include "core/Bcd.h"

namespace tarnell {
namespace {

using S = TConvertStatus;

// The order matters: RangeTable uses the index in this array as the index into a row's expect
// string, so reordering it shifts the meaning of the whole table.
constexpr uint16_t kIntegers[] = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64};

struct IntegerType {
  // Int128 lets one type hold both INT64_MIN and UINT64_MAX, so comparisons between signed and
  // unsigned types need no special cases.
  Int128 min, max;
  int size;
};

// The default branch serves dtUInt64 but also catches types that are not listed. ToText depends on
// that for dtBool, which gets size 8 here.
IntegerType Describe(uint16_t type) {
  switch (type) {
    case dtInt8: return {INT8_MIN, INT8_MAX, 1};
    case dtUInt8: return {0, UINT8_MAX, 1};
    case dtInt16: return {INT16_MIN, INT16_MAX, 2};
    case dtUInt16: return {0, UINT16_MAX, 2};
    case dtInt32: return {INT32_MIN, INT32_MAX, 4};
    case dtUInt32: return {0, UINT32_MAX, 4};
    case dtInt64: return {INT64_MIN, INT64_MAX, 8};
    default: return {0, UINT64_MAX, 8};
  }
}

// Reads the integer a slot of that type holds (little-endian, sign-extended).
Int128 ReadBack(uint16_t type, const uint8_t* slot) {
  const IntegerType t = Describe(type);
  // Starting from zero matters because the copy fills only the low t.size bytes; the rest must
  // already be clear for unsigned types.
  uint64_t bits = 0;
  std::memcpy(&bits, slot, size_t(t.size));
  // Example: an Int8 slot with 0x80 has bit 7 set, so all bits from 8 up are set and the result is
  // -128. The size < 8 test also keeps the shift count below 64, since shifting a 64-bit value by
  // 64 is undefined.
  if (t.min < 0 && t.size < 8 && (bits >> (8 * t.size - 1)) & 1) bits |= ~uint64_t(0) << (8 * t.size);
  return t.min < 0 ? Int128(int64_t(bits)) : Int128(bits);
}

// Builds the name under which a converter is looked up, in the form "Int32ToInt8".
std::string Name(uint16_t source, uint16_t dest) {
  return std::string(DataTypeName(source)) + "To" + std::string(DataTypeName(dest));
}

// The casts to unsigned keep the low bits, so a negative value arrives as its two's complement
// pattern: -5 as Int8 becomes 0xFB. The width passed to Source comes from Describe, not from the
// value.
void SetSource(ConversionCall& call, uint16_t type, Int128 value) {
  switch (Describe(type).size) {
    case 1: call.Source(uint8_t(value)); break;
    case 2: call.Source(uint16_t(value)); break;
    case 4: call.Source(uint32_t(value)); break;
    default: call.Source(uint64_t(value)); break;
  }
}

// The integer range table: a value of the row's type against every other
// integer type, in the order Int8 UInt8 Int16 UInt16 Int32 UInt32 Int64
// UInt64. '=' stores the value, '<' is out of range below (the minimum with
// IgnoreConvertErrors), '>' out of range above (the maximum), '.' is the
// row's own type.
struct RangeRow {
  uint16_t source;
  Int128 value;
  // Needs eight characters, one per entry of kIntegers, with '.' at the position of source.
  const char* expect;
};

// The values sit at or just past a limit of some type. For example Int16 200 is too big for Int8
// (127) but fits UInt8 (255), hence ">=" at the start. INT32_MAX + 1 and 1 << 63 are computed in
// Int128 because the narrower signed types would overflow.
const RangeRow kRangeTable[] = {
    {dtInt8, -128, ".<=<=<=<"},
    {dtInt8, -1, ".<=<=<=<"},
    {dtInt8, 127, ".======="},
    {dtUInt8, 255, ">.======"},
    {dtInt16, -32768, "<<.<=<=<"},
    {dtInt16, -129, "<<.<=<=<"},
    {dtInt16, 200, ">=.====="},
    {dtInt16, 32767, ">>.====="},
    {dtUInt16, 65535, ">>>.===="},
    {dtInt32, INT32_MIN, "<<<<.<=<"},
    {dtInt32, 65536, ">>>>.==="},
    {dtInt32, INT32_MAX, ">>>>.==="},
    {dtUInt32, UINT32_MAX, ">>>>>.=="},
    {dtInt64, INT64_MIN, "<<<<<<.<"},
    {dtInt64, Int128(INT32_MAX) + 1, ">>>>>=.="},
    {dtInt64, INT64_MAX, ">>>>>>.="},
    {dtUInt64, Int128(1) << 63, ">>>>>>>."},
    {dtUInt64, UINT64_MAX, ">>>>>>>."},
};

TEST(IntegerConverters, RangeTable) {
  for (const RangeRow& row : kRangeTable) {
    for (int column = 0; column < 8; ++column) {
      const uint16_t dest = kIntegers[column];
      const char expect = row.expect[column];
      if (expect == '.') continue;
      const std::string name = Name(row.source, dest);
      // For '=' this is the maximum too, but the bound is then not used.
      const Int128 bound = expect == '<' ? Describe(dest).min : Describe(dest).max;
      // Each pass gets its own call, so a value clamped in one cannot influence the Untouched
      // check of another.
      for (bool ignore : {false, true}) {
        ConversionCall call(name);
        SetSource(call, row.source, row.value);
        const S status = call.Ignore(ignore).Run();
        const std::string where = name + " of " + Utf16ToUtf8(IntegerText(row.value)) + (ignore ? " ignoring" : "");
        if (expect == '=') {
          EXPECT_EQ(status, S::csSuccess) << where;
          EXPECT_TRUE(ReadBack(dest, call.Dest()) == row.value) << where;
        } else {
          // Ignoring changes what is stored, not what is reported: the status is out of range in
          // both passes.
          EXPECT_EQ(status, S::csValueOutOfRange) << where;
          if (ignore)
            EXPECT_TRUE(ReadBack(dest, call.Dest()) == bound) << where;
          else
            EXPECT_TRUE(call.Untouched()) << where;
        }
      }
    }
  }
}

// Only the value's own bytes are written: an 8-bit destination keeps the
// second byte of its 2-byte slot.
TEST(IntegerConverters, NarrowDestinationsWriteTheirWidthOnly) {
  ConversionCall call("Int32ToInt8");
  EXPECT_EQ(call.Source(int32_t(-5)).Run(), S::csSuccess);
  // -5 in one byte is 256 - 5 = 251, or 0xFB.
  EXPECT_EQ(call.Dest()[0], 0xFB);
  EXPECT_EQ(call.Dest()[1], ConversionCall::kFill);
}

TEST(IntegerConverters, BoolAndFromBool) {
  for (int32_t value : {5, -7, 0}) {
    ConversionCall call("Int32ToBool");
    EXPECT_EQ(call.Source(value).Run(), S::csSuccess);
    // True is stored as a 16-bit -1, whatever the sign or size of the source number.
    EXPECT_EQ(call.Result<int16_t>(), value ? -1 : 0);
  }
  // Any non-zero word is true, and true is 1 in every integer and real.
  for (uint16_t dest : kIntegers) {
    ConversionCall call(Name(dtBool, dest));
    // 0x0100 has a zero low byte, so a converter that looked at that byte alone would wrongly give
    // 0.
    EXPECT_EQ(call.Source(int16_t(0x0100)).Run(), S::csSuccess);
    EXPECT_TRUE(ReadBack(dest, call.Dest()) == 1) << Name(dtBool, dest);
    ConversionCall no(Name(dtBool, dest));
    EXPECT_EQ(no.Source(int16_t(0)).Run(), S::csSuccess);
    EXPECT_TRUE(ReadBack(dest, no.Dest()) == 0);
  }
  ConversionCall single("BoolToSingle"), real("BoolToFloat"), extended("BoolToExtended"), bcd("BoolToBCD");
  single.Source(int16_t(-1)).Run();
  real.Source(int16_t(2)).Run();
  extended.Source(int16_t(3)).Run();
  bcd.Source(int16_t(1)).Run();
  EXPECT_EQ(single.Result<float>(), 1.0f);
  EXPECT_EQ(real.Result<double>(), 1.0);
  EXPECT_EQ(extended.ResultExtended(), 1.0L);
  // BCD is read as a 64-bit integer scaled by 10000, so 1 appears as 10000.
  EXPECT_EQ(bcd.Result<int64_t>(), 10000);
  ConversionCall fmt("BoolToFMTBCD");
  EXPECT_EQ(fmt.Source(int16_t(9)).Run(), S::csSuccess);
  EXPECT_EQ(BcdToText(fmt.ResultBcd()), "1");
  ConversionCall text("BoolToAStr");
  EXPECT_EQ(text.Source(int16_t(-1)).DestLen(10).Run(), S::csSuccess);
  EXPECT_EQ(text.Text(dtAStr), "1");
}

TEST(IntegerConverters, ToReals) {
  ConversionCall big("UInt64ToFloat");
  EXPECT_EQ(big.Source(UINT64_MAX).Run(), S::csSuccess);
  // A double has 53 significant bits, so 2^64 - 1 rounds up to 2^64.
  EXPECT_EQ(big.Result<double>(), 18446744073709551616.0);
  ConversionCall exact("Int64ToExtended");
  EXPECT_EQ(exact.Source(INT64_MAX).Run(), S::csSuccess);
  // A 64-bit significand is enough to hold 2^63 - 1 without rounding.
  EXPECT_EQ(exact.ResultExtended(), 9223372036854775807.0L);
  ConversionCall rounded("Int32ToSingle");
  EXPECT_EQ(rounded.Source(int32_t(16777217)).Run(), S::csSuccess);
  // 16777217 is 2^24 + 1, halfway between two floats; the tie goes to the even one, 16777216.
  EXPECT_EQ(rounded.Result<float>(), 16777216.0f);
  ConversionCall negative("Int8ToFloat");
  EXPECT_EQ(negative.Source(int8_t(-3)).Run(), S::csSuccess);
  EXPECT_EQ(negative.Result<double>(), -3.0);
}

TEST(IntegerConverters, ToBCD) {
  struct Case {
    const char* name;
    Int128 value;
    bool ignore;
    S status;
    // -1 is free to act as a marker because a converted integer gives a multiple of 10000.
    int64_t raw;  // -1: untouched
  };
  // The largest whole number whose scaled form fits in 64 bits: 922337203685477 * 10000. One more
  // would give 9223372036854780000, above INT64_MAX. Saturation therefore stops at a whole number
  // and not at INT64_MAX itself.
  const int64_t kSaturated = 9223372036854770000;
  const Case cases[] = {
      {"Int32ToBCD", -12, false, S::csSuccess, -120000},
      {"UInt32ToBCD", UINT32_MAX, false, S::csSuccess, int64_t(UINT32_MAX) * 10000},
      {"Int64ToBCD", 922337203685477, false, S::csSuccess, kSaturated},
      {"Int64ToBCD", 922337203685478, false, S::csValueOutOfRange, -1},
      {"Int64ToBCD", 922337203685478, true, S::csValueOutOfRange, kSaturated},
      {"Int64ToBCD", -922337203685478, true, S::csValueOutOfRange, -kSaturated},
      {"UInt64ToBCD", UINT64_MAX, false, S::csValueOutOfRange, -1},
      {"UInt64ToBCD", UINT64_MAX, true, S::csValueOutOfRange, kSaturated},
  };
  for (const Case& c : cases) {
    ConversionCall call(c.name);
    // The source type is taken from the name. starts_with anchors at the first character, so
    // "UInt32" is not mistaken for "Int32". A new case with another source type needs its own
    // branch, or it is set up as dtUInt64.
    SetSource(call, std::string_view(c.name).starts_with("Int32") ? dtInt32
                    : std::string_view(c.name).starts_with("UInt32") ? dtUInt32
                    : std::string_view(c.name).starts_with("Int64")  ? dtInt64
                                                                      : dtUInt64,
              c.value);
    EXPECT_EQ(call.Ignore(c.ignore).Run(), c.status) << c.name;
    if (c.raw == -1)
      EXPECT_TRUE(call.Untouched()) << c.name;
    else
      EXPECT_EQ(call.Result<int64_t>(), c.raw) << c.name;
  }
  // Integers are whole, so a scale never fails.
  ConversionCall scaled("Int16ToBCD");
  EXPECT_EQ(scaled.Source(int16_t(7)).DestLen(5, 0).Run(), S::csSuccess);
  EXPECT_EQ(scaled.Result<int64_t>(), 70000);
}

TEST(IntegerConverters, ToFMTBCD) {
  struct Case {
    int32_t value;
    // Total number of digits allowed; destScale of them are reserved for the fraction, which
    // leaves destLen - destScale for the integer part.
    int64_t destLen;
    int32_t destScale;
    bool ignore;
    S status;
    const char* text;  // nullptr: untouched
  };
  // Example: length 5 and scale 2 leave three integer digits, so -123 fits, while -1234 does not
  // and becomes -999.99 when ignoring. With length 3 and scale 1, 123 has only two integer digits
  // to use and becomes 99.9.
  const Case cases[] = {
      {100, 3, 0, false, S::csSuccess, "100"},
      {100, 2, 0, true, S::csValueOutOfRange, "99"},  // every integer digit counts
      {123, 2, 0, false, S::csValueOutOfRange, nullptr},
      {123, 2, 0, true, S::csValueOutOfRange, "99"},
      {-123, 2, 0, true, S::csValueOutOfRange, "-99"},
      {-1234, 5, 2, true, S::csValueOutOfRange, "-999.99"},
      {-123, 5, 2, false, S::csSuccess, "-123"},
      {123, 3, 1, true, S::csValueOutOfRange, "99.9"},
      {123, 0, 0, false, S::csSuccess, "123"},  // nothing to check
      {-2147483647 - 1, 10, 0, false, S::csSuccess, "-2147483648"},
  };
  for (const Case& c : cases) {
    ConversionCall call("Int32ToFMTBCD");
    EXPECT_EQ(call.Source(c.value).DestLen(c.destLen, c.destScale).Ignore(c.ignore).Run(), c.status) << c.value;
    if (c.text)
      EXPECT_EQ(BcdToText(call.ResultBcd()), c.text) << c.value;
    else
      EXPECT_TRUE(call.Untouched());
  }
  ConversionCall zero("Int32ToFMTBCD");
  // Length 0 switches the check off only when the scale is 0 as well. With scale 1 no digit is
  // left for the value, so the clamped result is zero.
  EXPECT_EQ(zero.Source(int32_t(5)).DestLen(0, 1).Ignore().Run(), S::csValueOutOfRange);
  EXPECT_EQ(zero.ResultBcd(), ZeroBcd());
  ConversionCall top("UInt64ToFMTBCD");
  EXPECT_EQ(top.Source(UINT64_MAX).Run(), S::csSuccess);
  EXPECT_EQ(BcdToText(top.ResultBcd()), "18446744073709551615");
}

TEST(IntegerConverters, ToText) {
  const uint16_t kTexts[] = {dtAStr, dtWStr, dtExtAStr, dtExtWStr};
  for (uint16_t type : kTexts) {
    const std::string name = Name(dtInt32, type);
    // For these two types the slot holds a pointer to the text instead of the text itself, which
    // is why they need HeapDest and a different failure check.
    const bool heap = type == dtExtAStr || type == dtExtWStr;
    ConversionCall fits(name);
    if (heap) fits.HeapDest();
    EXPECT_EQ(fits.Source(int32_t(-12345)).DestLen(20).Run(), S::csSuccess) << name;
    EXPECT_EQ(fits.Text(type), "-12345") << name;
    // Run replaces the capacity of 20 by the length actually written. It counts characters, so the
    // wide types report 6 as well.
    EXPECT_EQ(fits.Info().DestLen, 6);
    EXPECT_EQ(fits.Info().SourceLen, 6);

    ConversionCall tooLong(name);
    if (heap) tooLong.HeapDest();
    EXPECT_EQ(tooLong.Source(int32_t(-12345)).DestLen(4).Run(), S::csValueOverflow) << name;
    if (heap) {
      // The slot is a pointer here, so failure is recognised by null and not by the fill pattern.
      EXPECT_EQ(tooLong.Result<void*>(), nullptr) << name;
    } else {
      EXPECT_TRUE(tooLong.Untouched()) << name;
    }

    ConversionCall cut(name);
    if (heap) cut.HeapDest();
    EXPECT_EQ(cut.Source(int32_t(-12345)).DestLen(4).Ignore().Run(), S::csValueOverflow) << name;
    // The sign takes one of the four places, leaving three digits.
    EXPECT_EQ(cut.Text(type), "-123") << name;
    EXPECT_EQ(cut.Info().DestLen, 4);
    // SourceLen keeps the full length of 6, so a caller can tell how much was cut from the 4 in
    // DestLen.
    EXPECT_EQ(cut.Info().SourceLen, 6);
  }
  struct Case {
    const char* name;
    Int128 value;
    const char* text;
  };
  const Case cases[] = {{"UInt64ToAStr", UINT64_MAX, "18446744073709551615"},
                        {"Int64ToAStr", INT64_MIN, "-9223372036854775808"},
                        {"UInt32ToWStr", UINT32_MAX, "4294967295"},
                        {"Int8ToAStr", 0, "0"},
                        {"UInt8ToWStr", 200, "200"},
                        {"BoolToWStr", 0, "0"}};
  for (const Case& c : cases) {
    ConversionCall call(c.name);
    const std::string_view n(c.name);
    // A name that matches none of the prefixes is treated as dtBool. SetSource then writes eight
    // bytes, which is fine for the value 0 used here.
    const uint16_t source = n.starts_with("UInt64") ? dtUInt64
                            : n.starts_with("Int64") ? dtInt64
                            : n.starts_with("UInt32") ? dtUInt32
                            : n.starts_with("Int8")   ? dtInt8
                            : n.starts_with("UInt8")  ? dtUInt8
                                                      : dtBool;
    SetSource(call, source, c.value);
    EXPECT_EQ(call.DestLen(30).Run(), S::csSuccess) << c.name;
    EXPECT_EQ(call.Text(n.ends_with("AStr") ? dtAStr : dtWStr), c.text) << c.name;
  }
}

TEST(IntegerConverters, ByteImages) {
  ConversionCall one("Int8ToBytes");
  EXPECT_EQ(one.Source(uint16_t(0x7F85)).DestLen(4).Run(), S::csSuccess);
  // Only the low byte of the source word counts, so 0x7F is dropped. The image is padded with
  // zeros up to DestLen, and the fifth byte still shows the fill.
  EXPECT_EQ(std::vector<uint8_t>(one.Dest(), one.Dest() + 5), (std::vector<uint8_t>{0x85, 0, 0, 0, 0xCC}));
  EXPECT_EQ(one.Info().DestLen, 4);  // the record's DestLen stays
  EXPECT_EQ(one.Info().SourceLen, 1);

  ConversionCall yes("BoolToVarBytes");
  EXPECT_EQ(yes.Source(int16_t(0x0500)).DestLen(8).Run(), S::csSuccess);
  // The first two bytes are the length, low byte first. The Bool is normalised before it is
  // copied: 0x0500 turns into the word 1.
  EXPECT_EQ(std::vector<uint8_t>(yes.Dest(), yes.Dest() + 4), (std::vector<uint8_t>{2, 0, 1, 0}));

  ConversionCall small("Int64ToBytes");
  // The full width of the type has to fit, not just the significant bytes: the value 1 still needs
  // eight bytes.
  EXPECT_EQ(small.Source(int64_t(1)).DestLen(4).Run(), S::csBinaryTruncated);
  EXPECT_TRUE(small.Untouched());
  ConversionCall cut("Int64ToBytes");
  EXPECT_EQ(cut.Source(int64_t(0x0102030405060708)).DestLen(4).Ignore().Run(), S::csBinaryTruncated);
  // Cutting keeps the leading bytes of the little-endian image, which are the low half of the
  // number.
  EXPECT_EQ(std::vector<uint8_t>(cut.Dest(), cut.Dest() + 4), (std::vector<uint8_t>{8, 7, 6, 5}));

  ConversionCall heap("UInt16ToExtVarBytes");
  EXPECT_EQ(heap.HeapDest().Source(uint16_t(0xBEEF)).DestLen(10).Run(), S::csSuccess);
  // The slot holds the address of the buffer, whose contents begin with the same two-byte length.
  const uint8_t* buf = heap.Result<const uint8_t*>();
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{2, 0, 0xEF, 0xBE}));

  ConversionCall blob("Int32ToBlob");
  EXPECT_EQ(blob.BlobDest().Source(int32_t(-2)).Run(), S::csSuccess);
  uint8_t back[8] = {};
  // Eight bytes are requested and four returned, which shows that the blob is exactly as long as
  // the Int32.
  EXPECT_EQ(blob.Blob().Read(0, 8, back), 4);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(IntegerConverters, Variants) {
  struct Case {
    uint16_t source;
    Int128 value;
    // The expected codes are spelled out per row because they do not follow the order of the
    // types: Int16 and Int32 have 0x02 and 0x03, the others lie between 0x10 and 0x15.
    VarType type;
  };
  const Case cases[] = {{dtInt8, -5, 0x10},   {dtUInt8, 250, 0x11},        {dtInt16, -300, 0x02},
                        {dtUInt16, 60000, 0x12}, {dtInt32, -70000, 0x03}, {dtUInt32, UINT32_MAX, 0x13},
                        {dtInt64, INT64_MIN, 0x14}, {dtUInt64, UINT64_MAX, 0x15}};
  for (const Case& c : cases) {
    ConversionCall call(Name(c.source, dtVariant));
    SetSource(call, c.source, c.value);
    EXPECT_EQ(call.VariantDest().Run(), S::csSuccess);
    EXPECT_EQ(call.VariantValue().Type(), c.type) << Name(c.source, dtVariant);
    // UINT64_MAX does not fit a signed 64-bit integer, so this type is read through AsUInt64. The
    // comparison uses the constant and not c.value, so a further dtUInt64 row would need this
    // changed.
    if (c.source == dtUInt64)
      EXPECT_EQ(call.VariantValue().AsUInt64(), UINT64_MAX);
    else
      EXPECT_TRUE(Int128(call.VariantValue().AsInt64()) == c.value);
  }
  ConversionCall yes("BoolToVariant");
  EXPECT_EQ(yes.VariantDest().Source(int16_t(7)).Run(), S::csSuccess);
  EXPECT_EQ(yes.VariantValue().Type(), 0x0B);
  EXPECT_TRUE(yes.VariantValue().AsBoolean());
}

// Integer values survive the way to text and back through the text readers.
TEST(IntegerConverters, TextRoundTrip) {
  for (Int128 value : {Int128(INT64_MIN), Int128(-1), Int128(0), Int128(42), Int128(INT64_MAX)}) {
    ConversionCall out("Int64ToWStr");
    // The longest value, INT64_MIN, takes 20 characters, so 40 leaves no chance of a cut.
    out.Source(int64_t(value)).DestLen(40).Run();
    int64_t back = 0;
    // No length is handed over, so the end has to be found from the text in the destination.
    ASSERT_TRUE(TryReadInt64Text(reinterpret_cast<const char16_t*>(out.Dest()), back));
    EXPECT_TRUE(Int128(back) == value);
  }
}

// A pair of the general matrix is registered once both of its converters
// exist; the integers among each other are complete.
TEST(IntegerConverters, RegisteredPairs) {
  TConverterManager manager;
  for (uint16_t source : kIntegers)
    for (uint16_t dest : kIntegers) {
      if (source == dest) continue;
      const TOnDemandConverter* pair = manager.DetectOnDemandConverter(source, dest);
      // ASSERT and not EXPECT, because the next lines dereference the pointer.
      ASSERT_NE(pair, nullptr) << Name(source, dest);
      // Get converts from source to dest and Put goes the other way, so the names are mirrored. As
      // the loops visit both orders, each converter is checked once in either role.
      EXPECT_EQ(pair->FGetDataConverter, FindDataConverter(Name(source, dest)));
      EXPECT_EQ(pair->FPutDataConverter, FindDataConverter(Name(dest, source)));
    }
}

}  // namespace
}  // namespace tarnell
