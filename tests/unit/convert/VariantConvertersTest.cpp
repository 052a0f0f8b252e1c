// Converters from variants and GUIDs.
#include <gtest/gtest.h>

#include <cfloat>

#include "ConversionCall.h"
#include "convert/DataConverters.h"
#include "convert/ValueSteps.h"
#include "convert/NumberSteps.h"

namespace tarnell {
namespace {

using S = TConvertStatus;
using namespace std::string_literals;

// The destination's value as text ("-": untouched).
std::string Result(const ConversionCall& call, std::string_view name) {
  // Must come first: a refused conversion leaves the marker bytes, which would otherwise be read
  // as a number.
  if (call.Untouched()) return "-";
  // Takes what follows the first "To": in "VariantToInt8" it is found at 7, and 7 + 2 gives
  // "Int8".
  const std::string_view dest = name.substr(name.find("To") + 2);
  if (dest == "Int8") return std::to_string(call.Result<int8_t>());
  if (dest == "UInt8") return std::to_string(call.Result<uint8_t>());
  // A Bool destination is a 16-bit word, so true, with all bits set, shows as "-1".
  if (dest == "Int16" || dest == "Bool") return std::to_string(call.Result<int16_t>());
  if (dest == "UInt16") return std::to_string(call.Result<uint16_t>());
  if (dest == "Int32" || dest == "Date" || dest == "Time") return std::to_string(call.Result<int32_t>());
  if (dest == "UInt32") return std::to_string(call.Result<uint32_t>());
  // BCD is read as a 64-bit count of ten-thousandths: 1.2345 shows as "12345".
  if (dest == "Int64" || dest == "BCD") return std::to_string(call.Result<int64_t>());
  if (dest == "UInt64") return std::to_string(call.Result<uint64_t>());
  if (dest == "Single") return std::to_string(call.Result<float>());
  if (dest == "Float" || dest == "DateTime") return std::to_string(call.Result<double>());
  if (dest == "Extended") return std::to_string(double(LoadExtended(call.Dest())));
  if (dest == "FMTBCD") return BcdToText(call.Result<TBcd>());
  // Whatever no line above has named is read as a time stamp, so a new destination type needs its
  // own line before this one.
  const auto ts = call.Result<TSQLTimeStamp>();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%09u", ts.Year, ts.Month, ts.Day, ts.Hour,
                ts.Minute, ts.Second, ts.Fractions);
  return text;
}

// The variant as text for messages.
std::string Shown(const Variant& value) {
  // A value whose AsString raises EConvertError is named by its type instead, so that composing a
  // failure message does not end the test with that error.
  try {
    return Utf16ToUtf8(value.AsString());
  } catch (const EConvertError&) {
    return VarTypeName(value.Type());
  }
}

// One run and what it must leave behind. The status and the result are checked separately because
// a failing status can come with a written substitute; "-" demands that the slot was not written.
struct VariantCase {
  const char* name;
  Variant value;
  bool ignore;
  S status;
  std::string result;
};

// With `ignore` off, a failing conversion leaves the slot alone. With it on, the same status comes
// back, but a substitute is written: the nearest bound for a number out of range (200 gives 127 in
// an Int8, -1 gives 0 in a UInt32) and zero for text that cannot be read.
TEST(VariantToValue, TableOfCases) {
  TDateTime noon;
  ASSERT_TRUE(TryMakeDateTime(2024, 5, 1, 12, 0, 0, 0, noon));
  TDateTime may1;
  ASSERT_TRUE(TryMakeDate(2024, 5, 1, may1));
  // A TDateTime counts days from 1899-12-30, which makes this date 45413; kDateDelta shifts that
  // to the day count a Date slot holds.
  const std::string day = std::to_string(int32_t(may1) + kDateDelta);
  // Fractions depend on the source: the real 2.5 becomes the Int16 2 with csSuccess, while the
  // text "3.9" gives 3 with csFractionTruncated. For BCD, 1.23456 is 12345.6 ten-thousandths, cut
  // to 12345. A Date refuses a time of day and a Time refuses a day, both with csDataTruncated.
  // Half a day is 0.5 * 86400000 = 43200000 milliseconds.
  const VariantCase cases[] = {
      {"VariantToInt8", Variant(int32_t(100)), false, S::csSuccess, "100"},
      {"VariantToInt8", Variant(int32_t(200)), false, S::csValueOutOfRange, "-"},
      {"VariantToInt8", Variant(int32_t(200)), true, S::csValueOutOfRange, "127"},
      {"VariantToInt8", Variant(int32_t(-200)), true, S::csValueOutOfRange, "-128"},
      {"VariantToUInt8", Variant(u"300"), true, S::csValueOutOfRange, "255"},
      {"VariantToInt16", Variant(2.5), false, S::csSuccess, "2"},
      {"VariantToUInt16", Variant(int32_t(-1)), true, S::csValueOutOfRange, "0"},
      {"VariantToInt32", Variant(u"12x"), false, S::csInvalidIntegerValue, "-"},
      {"VariantToInt32", Variant(u"12x"), true, S::csInvalidIntegerValue, "0"},
      // Text as a text column reads it: a numeric literal, no hexadecimal prefix.
      {"VariantToInt32", Variant(u"0x1F"), false, S::csInvalidIntegerValue, "-"},
      {"VariantToInt32", Variant(u"$10"), false, S::csInvalidIntegerValue, "-"},
      {"VariantToInt32", Variant(u" 1e3 "), false, S::csSuccess, "1000"},
      {"VariantToInt32", Variant(u"3.9"), true, S::csFractionTruncated, "3"},
      {"VariantToInt32", Variant(int64_t(5000000000)), false, S::csInvalidIntegerValue, "-"},
      {"VariantToUInt32", Variant(int32_t(-1)), false, S::csValueOutOfRange, "-"},
      {"VariantToUInt32", Variant(int32_t(-1)), true, S::csValueOutOfRange, "0"},
      {"VariantToUInt32", Variant(int64_t(5000000000)), true, S::csValueOutOfRange, "4294967295"},
      {"VariantToInt64", Variant(u"-9223372036854775808"), false, S::csSuccess, "-9223372036854775808"},
      {"VariantToUInt64", Variant(uint64_t(18446744073709551615u)), false, S::csSuccess, "18446744073709551615"},
      {"VariantToInt64", Variant::Null(), true, S::csInvalidIntegerValue, "0"},
      {"VariantToFloat", Variant(u"1.5"), false, S::csSuccess, "1.500000"},
      {"VariantToSingle", Variant(int32_t(3)), false, S::csSuccess, "3.000000"},
      {"VariantToExtended", Variant(u"x"), true, S::csInvalidNumericValue, "0.000000"},
      {"VariantToBCD", Variant(1.23456), false, S::csFractionTruncated, "-"},
      {"VariantToBCD", Variant(1.23456), true, S::csFractionTruncated, "12345"},
      {"VariantToBCD", Variant(u"bad"), true, S::csInvalidNumericValue, "0"},
      {"VariantToFMTBCD", Variant(1.25), false, S::csSuccess, "1.25"},
      {"VariantToBool", Variant(u"True"), false, S::csSuccess, "-1"},
      {"VariantToBool", Variant(int32_t(0)), false, S::csSuccess, "0"},
      {"VariantToBool", Variant(u"maybe"), false, S::csInvalidBooleanValue, "-"},
      {"VariantToBool", Variant(u"maybe"), true, S::csInvalidBooleanValue, "0"},
      {"VariantToDate", Variant::FromDate(noon), false, S::csDataTruncated, "-"},
      {"VariantToDate", Variant::FromDate(noon), true, S::csDataTruncated, day},
      {"VariantToDate", Variant::FromDate(may1), false, S::csSuccess, day},
      {"VariantToTime", Variant::FromDate(0.5), false, S::csSuccess, "43200000"},
      {"VariantToTime", Variant::FromDate(noon), false, S::csDataTruncated, "-"},
      {"VariantToDateTime", Variant::FromDate(0.5), false, S::csSuccess,
       std::to_string(double(kDateDelta) * kMSecsPerDay + 43200000)},
      {"VariantToDateTime", Variant(u"x"), true, S::csInvalidDateTimeValue, "0.000000"},
      {"VariantToSQLTimeStamp", Variant::FromDate(noon), false, S::csSuccess, "2024-05-01 12:00:00.000000000"},
      // Before 0001-01-01: a status, not an error.
      {"VariantToSQLTimeStamp", Variant::FromDate(-693594.5), false, S::csInvalidDateTimeValue, "-"},
      {"VariantToSQLTimeStamp", Variant::FromDate(-1e9), true, S::csInvalidDateTimeValue,
       "1899-12-30 00:00:00.000000000"},
  };
  for (const VariantCase& c : cases) {
    // A new call per case gives a freshly marked destination, without which "-" could not be told
    // from an earlier result.
    ConversionCall call(c.name);
    call.SourceVariant(c.value).Ignore(c.ignore);
    EXPECT_EQ(call.Run(), c.status) << c.name << " of " << Shown(c.value);
    EXPECT_EQ(Result(call, c.name), c.result) << c.name << " of " << Shown(c.value);
  }
}

TEST(VariantToText, TextOrAStatus) {
  // As text, a null is empty and a success, unlike VariantToInt64 in the table above, which
  // answers csInvalidIntegerValue for it.
  ConversionCall null("VariantToAStr");
  null.SourceVariant(Variant::Null()).DestLen(10);
  EXPECT_EQ(null.Run(), S::csSuccess);
  // The s suffix is needed: a plain "\0" literal would become an empty std::string and lose the
  // terminating zero that is expected here.
  EXPECT_EQ(null.Rendered(dtAStr), "\0"s);

  ConversionCall number("VariantToWStr");
  number.SourceVariant(Variant(int32_t(-42))).DestLen(10);
  EXPECT_EQ(number.Run(), S::csSuccess);
  EXPECT_EQ(number.Rendered(dtWStr), "-42\0"s);

  ConversionCall offsets("VariantToExtAStr");
  // Source offset 1 skips the "c" and destination offset 2 keeps the "ab" already in the buffer,
  // so "af\xE9" lands behind it. The accented letter is a single byte in the 8-bit text.
  offsets.SourceVariant(Variant(u"caf\u00e9")).HeapDest("ab").Lengths(1, 2, 10);
  EXPECT_EQ(offsets.Run(), S::csSuccess);
  EXPECT_EQ(offsets.Rendered(dtExtAStr), "abaf\xE9\0"s);

  // Six characters do not fit into three and errors are not ignored, so the heap slot keeps its
  // null pointer rather than receiving a shortened text.
  ConversionCall cut("VariantToExtWStr");
  cut.SourceVariant(Variant(u"abcdef")).HeapDest().DestLen(3);
  EXPECT_EQ(cut.Run(), S::csStringTruncated);
  EXPECT_EQ(cut.Rendered(dtExtWStr), "(null)");

  // An array has no text: a status, or the empty text.
  const Variant array = Variant::FromBytes(Bytes{1, 2});
  ConversionCall refused("VariantToAStr");
  refused.SourceVariant(array).DestLen(10);
  EXPECT_EQ(refused.Run(), S::csInvalidDataMapping);
  EXPECT_TRUE(refused.Untouched());
  // With errors ignored the status itself turns into csSuccess here, whereas the number
  // conversions above still report their failure.
  ConversionCall empty("VariantToAStr");
  empty.SourceVariant(array).DestLen(10).Ignore();
  EXPECT_EQ(empty.Run(), S::csSuccess);
  EXPECT_EQ(empty.Rendered(dtAStr), "\0"s);
}

// A server's value reads as text as its base type's column does: a bit 1 or
// 0, bytes as hexadecimal digits, a GUID without braces, a decimal or money
// with its scale's decimals; a bit as a number is 1, not -1.
TEST(VariantToText, ServerFormsAsTheirColumns) {
  // FromCurrency takes ten-thousandths, so 15000 is 1.5 and the form's scale of 2 pads it to
  // "1.50"; -5000 gives "-0.50". The braces of the GUID are dropped, and empty bytes give empty
  // text with success.
  const struct Case {
    Variant Value;
    std::string Text;
  } cases[] = {
      {Variant(true).WithServerForm({TValueForm::vfBit}), "1"},
      {Variant(false).WithServerForm({TValueForm::vfBit}), "0"},
      {Variant::FromBytes(Bytes{0x00, 0xFF, 0x1A}).WithServerForm({TValueForm::vfBytes}), "00FF1A"},
      {Variant::FromBytes(Bytes{}).WithServerForm({TValueForm::vfBytes}), ""},
      {Variant::FromAnsi("{6F9619FF-8B86-D011-B42D-00C04FC964FF}").WithServerForm({TValueForm::vfGuid}),
       "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {Variant::FromCurrency(15000).WithServerForm({TValueForm::vfDecimal, 2, 5}), "1.50"},
      {Variant::FromCurrency(-5000).WithServerForm({TValueForm::vfDecimal, 2, 5}), "-0.50"},
      {Variant::FromCurrency(10000).WithServerForm({TValueForm::vfMoney, 4, 19}), "1.0000"},
  };
  for (const Case& c : cases) {
    // The 8-bit and the UTF-16 converter must agree on the same text for every form.
    for (const char* converter : {"VariantToAStr", "VariantToWStr"}) {
      ConversionCall call(converter);
      call.SourceVariant(c.Value).DestLen(40);
      EXPECT_EQ(call.Run(), S::csSuccess) << c.Text;
      const uint16_t type = std::string(converter) == "VariantToAStr" ? dtAStr : dtWStr;
      EXPECT_EQ(call.Text(type), c.Text) << converter;
    }
  }
  ConversionCall bit("VariantToInt32");
  bit.SourceVariant(Variant(true).WithServerForm({TValueForm::vfBit}));
  EXPECT_EQ(bit.Run(), S::csSuccess);
  EXPECT_EQ(bit.Result<int32_t>(), 1);
}

// A variant holding a real reads as a real column does: the shortest text
// that reads back as the same value of its type, a negative zero "-0", and
// too little room for the whole digits is an overflow.
TEST(VariantToText, RealsAsTheShortestText) {
  // Float and double cases are kept apart because the shortest text depends on the type: 0.1f must
  // read "0.1", though widened to double it would need 0.10000000149011612. The double
  // 0.30000000000000004 needs all 17 digits, since a shorter text reads back as its neighbor 0.3.
  const struct Case {
    Variant value;
    const char* text;
  } cases[] = {
      {Variant(DBL_MAX), "1.7976931348623157E308"},
      {Variant(0.30000000000000004), "0.30000000000000004"},
      {Variant(-0.0), "-0"},
      {Variant(0.0), "0"},
      {Variant(1e-5), "1E-5"},
      {Variant(0.1f), "0.1"},
      {Variant(-0.0f), "-0"},
      {Variant(FLT_MAX), "3.4028235E38"},
  };
  for (const Case& c : cases) {
    for (const uint16_t type : {dtAStr, dtWStr}) {
      ConversionCall call(type == dtAStr ? "VariantToAStr" : "VariantToWStr");
      call.SourceVariant(c.value).DestLen(30);
      EXPECT_EQ(call.Run(), S::csSuccess) << c.text;
      EXPECT_EQ(call.Text(type), c.text);
    }
  }
  // The three whole digits of 123.25 do not fit into two characters. A number cut there would read
  // as a different one, so the status is csValueOverflow and not the csStringTruncated of ordinary
  // text.
  ConversionCall narrow("VariantToAStr");
  narrow.SourceVariant(Variant(123.25)).DestLen(2);
  EXPECT_EQ(narrow.Run(), S::csValueOverflow);
}

struct ImageCase {
  Variant value;
  S status;
  // Compared by length as well as content, so expected images with zero bytes are written as s
  // literals, which keep them.
  std::string image;
};

TEST(VariantToBytes, DataImages) {
  // The expected eight bytes are taken from this variable's own memory, which spares writing out
  // the double's bit pattern.
  const double half = 0.5;
  // Numbers are stored low byte first: currency 10000 is 0x2710, hence 10 27. Strings include
  // their terminator, so the UTF-16 "AB" takes six bytes. A server decimal takes 19 bytes:
  // precision, scale, a sign byte (1 for positive, 0 for negative) and a 16-byte magnitude, so
  // -0.50 at scale 2 stores 50, or 0x32. The time form has two padding bytes before its fraction,
  // and the offsets -5 and -30 become FB FF and E2 FF.
  const ImageCase cases[] = {
      {Variant(), S::csSuccess, ""},
      {Variant::Null(), S::csSuccess, ""},
      {Variant(int16_t(-2)), S::csSuccess, "\xFE\xFF"},
      {Variant(uint16_t(0x1234)), S::csSuccess, "\x34\x12"},
      {Variant(int32_t(1)), S::csSuccess, "\x01\0\0\0"s},
      {Variant(float(1.0f)), S::csSuccess, "\0\0\x80\x3F"s},
      {Variant(half), S::csSuccess, std::string(reinterpret_cast<const char*>(&half), 8)},
      {Variant::FromDate(half), S::csSuccess, std::string(reinterpret_cast<const char*>(&half), 8)},
      {Variant::FromCurrency(10000), S::csSuccess, "\x10\x27\0\0\0\0\0\0"s},
      {Variant(int64_t(-1)), S::csSuccess, std::string(8, '\xFF')},
      {Variant(true), S::csSuccess, "\xFF"},
      {Variant(false), S::csSuccess, "\0"s},
      {Variant(int8_t(-1)), S::csSuccess, "\xFF"},
      {Variant(uint8_t(7)), S::csSuccess, "\x07"},
      {Variant::FromOleStr(u"AB"), S::csSuccess, "A\0B\0\0\0"s},
      {Variant(u"AB"), S::csSuccess, "A\0B\0\0\0"s},
      {Variant::FromAnsi("AB"), S::csSuccess, "AB\0"s},
      {Variant::FromBytes(Bytes{9, 8, 7}), S::csSuccess, "\x09\x08\x07"},
      {Variant(ZeroBcd()), S::csInvalidDataMapping, ""},
      {Variant::FromArray({Variant(int32_t(1))}), S::csInvalidDataMapping, ""},
      // A server's value: the structure of its base type.
      {Variant(true).WithServerForm({TValueForm::vfBit}), S::csSuccess, "\x01"},
      {Variant::FromCurrency(-5000).WithServerForm({TValueForm::vfDecimal, 2, 5}), S::csSuccess,
       "\x05\x02\x00\x32"s + std::string(15, '\0')},
      {Variant(ZeroBcd()).WithServerForm({TValueForm::vfDecimal, 1, 3}), S::csSuccess,
       "\x03\x01\x01"s + std::string(16, '\0')},
      {Variant::FromCurrency(10000).WithServerForm({TValueForm::vfMoney, 4, 19}), S::csSuccess,
       "\x10\x27\0\0\0\0\0\0"s},
      {Variant(TSQLTimeStamp{2024, 2, 29, 1, 2, 3, 4}).WithServerForm({TValueForm::vfDate}), S::csSuccess,
       "\xE8\x07\x02\0\x1D\0"s},
      {Variant(TSQLTimeStamp{1899, 12, 30, 1, 2, 3, 4}).WithServerForm({TValueForm::vfTime, 7}), S::csSuccess,
       "\x01\0\x02\0\x03\0\0\0\x04\0\0\0"s},
      {Variant(TSQLTimeStamp{2024, 2, 29, 1, 2, 3, 4}).WithServerForm({TValueForm::vfTimeStamp, 3}), S::csSuccess,
       "\xE8\x07\x02\0\x1D\0\x01\0\x02\0\x03\0\x04\0\0\0"s},
      {Variant(TSQLTimeStampOffset{2024, 2, 29, 1, 2, 3, 4, -5, -30}), S::csSuccess,
       "\xE8\x07\x02\0\x1D\0\x01\0\x02\0\x03\0\x04\0\0\0\xFB\xFF\xE2\xFF"s},
  };
  for (const ImageCase& c : cases) {
    Bytes image;
    // Calls the image step directly, without a converter or a destination slot, so lengths and
    // offsets play no part in this table.
    EXPECT_EQ(TDataConverters::VariantDataImage(c.value, image), c.status) << VarTypeName(c.value.Type());
    // For the refused kinds this also checks that the image stays empty.
    EXPECT_EQ(std::string(image.begin(), image.end()), c.image) << VarTypeName(c.value.Type());
  }
}

TEST(VariantToBytes, ImagesIntoByteDestinations) {
  // The Int32 image has four bytes and the room is six, so two zeros pad the slot, while SourceLen
  // reports the four bytes of the image.
  ConversionCall bytes("VariantToBytes");
  bytes.SourceVariant(Variant(int32_t(1))).DestLen(6);
  EXPECT_EQ(bytes.Run(), S::csSuccess);
  EXPECT_EQ(bytes.Rendered(dtBytes, 6), "\x01\0\0\0\0\0"s);
  EXPECT_EQ(bytes.Info().SourceLen, 4);

  // An empty variant has no bytes to copy, and here the slot is not padded either. DestLen comes
  // back as 3, the destination offset plus zero bytes.
  ConversionCall empty("VariantToBytes");
  empty.SourceVariant(Variant()).Lengths(0, 3, 6);
  EXPECT_EQ(empty.Run(), S::csSuccess);
  EXPECT_TRUE(empty.Untouched());
  EXPECT_EQ(empty.Info().DestLen, 3);

  // A BCD without a server form has no data image, and that status reaches the caller without a
  // length word being written.
  ConversionCall refused("VariantToVarBytes");
  refused.SourceVariant(Variant(ZeroBcd())).DestLen(6);
  EXPECT_EQ(refused.Run(), S::csInvalidDataMapping);
  EXPECT_TRUE(refused.Untouched());

  // The image of "AB" is six bytes. Source offset 2 skips the "A", which leaves four: the "B" and
  // the two-byte terminator, counted by the length word.
  ConversionCall var("VariantToVarBytes");
  var.SourceVariant(Variant::FromOleStr(u"AB")).Lengths(2, 0, 10);
  EXPECT_EQ(var.Run(), S::csSuccess);
  EXPECT_EQ(var.Rendered(dtVarBytes, 4), "4:B\0\0\0"s);

  // Three bytes meet room for two: with errors ignored the first two are stored, the length word
  // says 2, and the status still reports the cut.
  ConversionCall heap("VariantToExtVarBytes");
  heap.SourceVariant(Variant::FromBytes(Bytes{1, 2, 3})).HeapDest().DestLen(2).Ignore();
  EXPECT_EQ(heap.Run(), S::csBinaryTruncated);
  EXPECT_EQ(heap.Rendered(dtExtVarBytes, 2), "2:\x01\x02");

  // The blob must end up with the four bytes of the image, terminating zero included, and nothing
  // of its earlier content.
  ConversionCall blob("VariantToBlob");
  blob.SourceVariant(Variant::FromAnsi("xyz")).BlobDest(false, "old");
  EXPECT_EQ(blob.Run(), S::csSuccess);
  EXPECT_EQ(blob.BlobContent(), "xyz\0"s);
}

const std::string kGuid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
// The bytes follow the order of the digits in the text, so the first group 00112233 gives 00 11 22
// 33 and not the reversed order of a little-endian GUID structure. The s suffix matters because
// the first byte is zero.
const std::string kGuidBytes = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF"s;

struct GuidBytesCase {
  std::string text;
  int64_t destLen;
  // When set, failing text yields zero bytes and too little room yields the leading bytes; when
  // not set, both leave the slot unwritten.
  bool ignore;
  S status;
  std::string bytes;  // "-" when untouched
};

TEST(GuidToBytes, TableOfCases) {
  // Braces, hyphens and letter case make no difference to a well-formed GUID. The text is judged
  // before the room: a bad digit with room for only 8 bytes answers csInvalidGUIDValue, not
  // csBinaryTruncated. Its zero substitute is limited by the room too, 8 bytes instead of 16.
  const GuidBytesCase cases[] = {
      {kGuid, 16, false, S::csSuccess, kGuidBytes},
      {"00112233445566778899aabbccddeeff", 16, false, S::csSuccess, kGuidBytes},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", 20, false, S::csSuccess, kGuidBytes},
      {kGuid, 8, false, S::csBinaryTruncated, "-"},
      // Too little room: the GUID's first bytes, and the status says it was cut.
      {kGuid, 8, true, S::csBinaryTruncated, kGuidBytes.substr(0, 8)},
      {kGuid, 0, true, S::csBinaryTruncated, "-"},
      // Text that is not hexadecimal is no GUID.
      {"{00112233-4455-6677-8899-AABBCCDDEEFG}", 16, false, S::csInvalidGUIDValue, "-"},
      {"{00112233-4455-6677-8899-AABBCCDDEEFG}", 16, true, S::csInvalidGUIDValue, std::string(16, '\0')},
      {"{00112233-4455-6677-8899-AABBCCDDEEFG}", 8, false, S::csInvalidGUIDValue, "-"},
      {"{00112233-4455-6677-8899-AABBCCDDEEFG}", 8, true, S::csInvalidGUIDValue, std::string(8, '\0')},
      {"{0011}", 16, false, S::csInvalidGUIDValue, "-"},
      {"", 16, false, S::csInvalidGUIDValue, "-"},
  };
  for (const GuidBytesCase& c : cases) {
    ConversionCall call("GuidToBytes");
    call.SourceText(dtAStr, c.text).DestLen(c.destLen).Ignore(c.ignore);
    EXPECT_EQ(call.Run(), c.status) << c.text;
    // Reads no more than the 16 bytes of a GUID and no more than the room: a length of 20 gives
    // 16, and 8 gives 8. The lower bound of 0 keeps a negative length from turning into a huge
    // count.
    const std::string shown = call.Rendered(dtBytes, std::max<int64_t>(std::min<int64_t>(c.destLen, 16), 0));
    EXPECT_EQ(shown, c.bytes) << c.text;
  }
}

TEST(GuidToBytes, LengthWordsAndHeapBuffers) {
  ConversionCall var("GuidToVarBytes");
  var.SourceText(dtAStr, kGuid).DestLen(16);
  EXPECT_EQ(var.Run(), S::csSuccess);
  EXPECT_EQ(var.Rendered(dtVarBytes, 16), "16:" + kGuidBytes);
  // Too little room: the GUID's first bytes as far as the room goes, a
  // length word that claims no more, and the status says it was cut.
  ConversionCall small("GuidToVarBytes");
  small.SourceText(dtAStr, kGuid).DestLen(8).Ignore();
  EXPECT_EQ(small.Run(), S::csBinaryTruncated);
  EXPECT_EQ(small.Rendered(dtVarBytes, 8), "8:" + kGuidBytes.substr(0, 8));
  // Without Ignore not even the length word may be written.
  ConversionCall refused("GuidToVarBytes");
  refused.SourceText(dtAStr, kGuid).DestLen(8);
  EXPECT_EQ(refused.Run(), S::csBinaryTruncated);
  EXPECT_TRUE(refused.Untouched());

  // There is room for 20, but DestLen must come back as 16, the number of bytes stored.
  ConversionCall heap("GuidToExtVarBytes");
  heap.SourceText(dtAStr, kGuid).HeapDest().DestLen(20);
  EXPECT_EQ(heap.Run(), S::csSuccess);
  EXPECT_EQ(heap.Rendered(dtExtVarBytes, 16), "16:" + kGuidBytes);
  EXPECT_EQ(heap.Info().DestLen, 16);
  ConversionCall cut("GuidToExtVarBytes");
  cut.SourceText(dtAStr, kGuid).HeapDest().DestLen(4);
  EXPECT_EQ(cut.Run(), S::csBinaryTruncated);
  // Invalid text must leave the pointer null, so a refused conversion does not hand the caller a
  // buffer.
  ConversionCall bad("GuidToExtVarBytes");
  bad.SourceText(dtAStr, "nonsense").HeapDest().DestLen(20);
  EXPECT_EQ(bad.Run(), S::csInvalidGUIDValue);
  EXPECT_EQ(bad.Rendered(dtExtVarBytes), "(null)");
}

TEST(GuidToText, OffsetsOfTheEightBitCopiesOnly) {
  // Source offset 1 drops the opening brace, so the copy begins with the first digit.
  ConversionCall ansi("GuidToAStr");
  ansi.SourceText(dtAStr, kGuid).Lengths(1, 0, 40);
  EXPECT_EQ(ansi.Run(), S::csSuccess);
  EXPECT_EQ(ansi.Rendered(dtAStr), kGuid.substr(1) + '\0');
  // The UTF-16 copy takes no notice of offsets 1 and 3: the whole text starts at the beginning of
  // the slot.
  ConversionCall wide("GuidToWStr");
  wide.SourceText(dtAStr, kGuid).Lengths(1, 3, 40);
  EXPECT_EQ(wide.Run(), S::csSuccess);
  EXPECT_EQ(wide.Rendered(dtWStr), kGuid + '\0');
  // Ten of the 38 characters fit; with errors ignored those ten are stored with a terminator
  // behind them, and the status still reports the cut.
  ConversionCall heap("GuidToExtWStr");
  heap.SourceText(dtAStr, kGuid).HeapDest().DestLen(10).Ignore();
  EXPECT_EQ(heap.Run(), S::csStringTruncated);
  EXPECT_EQ(heap.Rendered(dtExtWStr), kGuid.substr(0, 10) + '\0');
  ConversionCall cut("GuidToExtAStr");
  cut.SourceText(dtAStr, kGuid).HeapDest().DestLen(10);
  EXPECT_EQ(cut.Run(), S::csStringTruncated);
}

TEST(GuidRoundTrip, BytesToTextAndBack) {
  ConversionCall toText("BytesToGuid");
  toText.SourceImage(kGuidBytes);
  // An ASSERT, because the second conversion reads this one's destination and would have nothing
  // meaningful to work on after a failure.
  ASSERT_EQ(toText.Run(), S::csSuccess);
  ConversionCall toBytes("GuidToBytes");
  // The text is taken by its fixed length: 32 digits, four hyphens and two braces make 38
  // characters.
  toBytes.SourceText(dtAStr, std::string(reinterpret_cast<const char*>(toText.Dest()), 38)).DestLen(16);
  ASSERT_EQ(toBytes.Run(), S::csSuccess);
  EXPECT_EQ(toBytes.Rendered(dtBytes, 16), kGuidBytes);
}

}  // namespace
}  // namespace tarnell
