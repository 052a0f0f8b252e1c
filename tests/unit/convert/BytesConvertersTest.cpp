// Converters from byte strings.
#include <gtest/gtest.h>

#include "ConversionCall.h"
#include "convert/DataConverters.h"
#include "convert/ValueSteps.h"

namespace tarnell {
namespace {

using S = TConvertStatus;
using namespace std::string_literals;

// The three sources holding `bytes`: dtBytes with SourceLen, dtVarBytes
// and dtExtVarBytes with their length words.
void SetSource(ConversionCall& call, uint16_t type, std::string_view bytes) {
  // SourceLen starts differently for the three: the plain byte count for dtBytes, the count plus 2
  // for dtVarBytes (its image includes the length word), and unset for dtExtVarBytes, whose slot
  // holds only a pointer.
  if (type == dtBytes)
    call.SourceImage(bytes);
  else
    call.SourceVarBytes(type, bytes);
}

// The source type comes from the converter's name, so a table row needs no column for it. Names
// with neither prefix count as dtBytes, which suits this file only because its converters all
// start from byte strings.
uint16_t SourceTypeOf(std::string_view name) {
  return name.starts_with("ExtVarBytes") ? dtExtVarBytes : name.starts_with("VarBytes") ? dtVarBytes : dtBytes;
}

// The length of `result` also sets how much of the slot is compared: two digits stand for one
// byte, so "01020304" checks four bytes and nothing after them.
struct FixedCase {
  const char* name;
  std::string bytes;
  bool ignore;
  S status;
  std::string result;  // hexadecimal, "-" when untouched
};

// Sources with zero bytes carry the `s` suffix or an explicit length, because a std::string built
// from a plain literal ends at its first zero. Rows that differ only in `ignore` show what that
// flag changes: three bytes for an Int16 leave the slot alone when strict and store the first two
// when errors are ignored, with the same status both times. An empty source writes nothing in
// either mode.
TEST(BytesToFixed, TableOfCases) {
  // Sixteen bytes of the right size but with month 13, so the row fails on the content and not on
  // the length.
  const TSQLTimeStamp month13{2024, 13, 1, 0, 0, 0, 0};
  const double twoDays = 2.0 * kMSecsPerDay;
  const FixedCase cases[] = {
      {"BytesToInt32", "\x01\x02\x03\x04", false, S::csSuccess, "01020304"},
      {"BytesToInt32", "", false, S::csInvalidBinaryValue, "-"},
      {"BytesToInt32", "", true, S::csInvalidBinaryValue, "-"},
      {"VarBytesToInt16", "\x01\x02\x03", false, S::csInvalidBinaryValue, "-"},
      {"VarBytesToInt16", "\x01\x02\x03", true, S::csInvalidBinaryValue, "0102"},
      {"ExtVarBytesToUInt8", "\x7F", false, S::csSuccess, "7F"},
      {"VarBytesToBool", "\x01", true, S::csInvalidBinaryValue, "FFFF"},
      {"VarBytesToBool", "\x01", false, S::csInvalidBinaryValue, "0000"},
      {"BytesToBool", "\x00\x00"s, false, S::csSuccess, "0000"},
      {"ExtVarBytesToDate", "\xFF\xFF\xFF\xFF", true, S::csInvalidDateTimeValue, "5A950A00"},
      {"VarBytesToTime", "\x10\x00\x00\x00"s, false, S::csSuccess, "10000000"},
      {"BytesToDateTime", std::string(reinterpret_cast<const char*>(&twoDays), 8), false, S::csSuccess,
       Hex(reinterpret_cast<const uint8_t*>(&twoDays), 8)},
      // Eight zero bytes are 0 ms: no date and time, a status rather than an error.
      {"VarBytesToDateTime", std::string(8, '\0'), false, S::csInvalidDateTimeValue, "0000000000000000"},
      {"ExtVarBytesToSQLTimeStamp", std::string(reinterpret_cast<const char*>(&month13), 16), true,
       S::csInvalidSQLTimeStampValue, Hex(reinterpret_cast<const uint8_t*>(&kNullSQLTimeStamp), 16)},
      {"BytesToSQLTimeStamp", "short", false, S::csInvalidBinaryValue, "-"},
  };
  for (const FixedCase& c : cases) {
    // A new call for each row brings a freshly marked slot; a reused one would hold the previous
    // row's bytes and could never read as untouched again.
    ConversionCall call(c.name);
    SetSource(call, SourceTypeOf(c.name), c.bytes);
    call.Ignore(c.ignore);
    EXPECT_EQ(call.Run(), c.status) << c.name << " of " << c.bytes.size() << " bytes";
    EXPECT_EQ(call.Untouched() ? "-" : Hex(call.Dest(), c.result.size() / 2), c.result)
        << c.name << " of " << c.bytes.size() << " bytes";
  }
}

// `destLenAfter` counts characters, not bytes, and leaves out the terminator, while `result`
// includes it. Five bytes "A\0B\0C" thus give a length of 2 and the text "AB" plus a zero.
struct TextCase {
  const char* name;
  uint16_t dest;
  std::string bytes;
  int64_t sourceOffset, destOffset, destLen;
  bool ignore;
  S status;
  std::string result;
  int64_t destLenAfter;
};

// Text ends at the first zero character, an odd last byte of a UTF-16 source is dropped, and \xE9
// passes to 8-bit text unchanged. When six bytes meet a room of three, the strict row writes no
// text but still reports a length of 3; the ignoring row keeps "abc".
TEST(BytesToText, TableOfCases) {
  const TextCase cases[] = {
      {"BytesToAStr", dtAStr, "ab\0c\0\0"s, 0, 0, 10, false, S::csSuccess, "ab\0"s, 2},
      {"BytesToWStr", dtWStr, "A\0B\0C"s, 0, 0, 10, false, S::csSuccess, "AB\0"s, 2},
      {"BytesToWStr", dtWStr, "A\0B\0\0\0"s, 0, 0, 10, false, S::csSuccess, "AB\0"s, 2},
      {"VarBytesToAStr", dtAStr, "caf\xE9", 1, 0, 10, false, S::csSuccess, "af\xE9\0"s, 3},
      {"VarBytesToExtWStr", dtExtWStr, "A\0B\0C"s, 0, 0, 10, false, S::csSuccess, "AB\0"s, 2},
      {"ExtVarBytesToAStr", dtAStr, "abcdef", 0, 0, 3, false, S::csStringTruncated, "-", 3},
      {"ExtVarBytesToExtAStr", dtExtAStr, "abcdef", 0, 0, 3, true, S::csStringTruncated, "abc\0"s, 3},
      {"BytesToExtAStr", dtExtAStr, "xyz", 0, 0, 10, false, S::csSuccess, "xyz\0"s, 3},
  };
  for (const TextCase& c : cases) {
    ConversionCall call(c.name);
    SetSource(call, SourceTypeOf(c.name), c.bytes);
    call.Lengths(c.sourceOffset, c.destOffset, c.destLen).Ignore(c.ignore);
    // Heap kinds must start with a null pointer, since the marker bytes would otherwise be taken
    // for a buffer address. The cleared pointer also means such a slot cannot render as "-".
    if (c.dest == dtExtAStr || c.dest == dtExtWStr) call.HeapDest();
    EXPECT_EQ(call.Run(), c.status) << c.name;
    // Rendered takes its count from DestLen as the converter left it, so a wrong length shows up
    // here as well as in the next check.
    EXPECT_EQ(call.Rendered(c.dest), c.result) << c.name;
    EXPECT_EQ(call.Info().DestLen, c.destLenAfter) << c.name;
  }
}

struct ByteCase {
  const char* name;
  uint16_t dest;
  std::string bytes;
  int64_t sourceOffset, destOffset, destLen;
  bool ignore;
  S status;
  std::string result;
  int64_t sourceLenAfter, destLenAfter;
};

// Fixed dtBytes destinations are filled with zeros up to `destLen`, while the length-word kinds
// store their count instead. With a destination offset the count covers the skipped part: offset 4
// plus three bytes gives 7, and the four skipped bytes keep the marker. A source offset past the
// end, 9 in "abc", yields an empty value with success.
TEST(BytesToBytes, TableOfCases) {
  const ByteCase cases[] = {
      {"BytesToBytes", dtBytes, "abcdef", 0, 0, 10, false, S::csSuccess, "abcdef\0\0\0\0"s, 6, 6},
      {"BytesToBytes", dtBytes, "abcdef", 0, 0, 4, true, S::csBinaryTruncated, "abcd", 6, 4},
      {"BytesToBytes", dtBytes, "abcdef", 0, 0, 4, false, S::csBinaryTruncated, "-", 6, 4},
      {"VarBytesToBytes", dtBytes, "abcdef", 4, 0, 3, false, S::csSuccess, "ef\0"s, 2, 2},
      {"ExtVarBytesToBytes", dtBytes, "abc", 9, 0, 3, false, S::csSuccess, "\0\0\0"s, 0, 0},
      {"BytesToVarBytes", dtVarBytes, "xyz", 0, 4, 10, false, S::csSuccess, "7:\xCC\xCC\xCC\xCCxyz", 3, 7},
      {"ExtVarBytesToVarBytes", dtVarBytes, "xyz", 1, 0, 10, false, S::csSuccess, "2:yz", 2, 2},
      {"VarBytesToExtVarBytes", dtExtVarBytes, "xyz", 0, 0, 2, true, S::csBinaryTruncated, "2:xy", 3, 2},
  };
  for (const ByteCase& c : cases) {
    ConversionCall call(c.name);
    SetSource(call, SourceTypeOf(c.name), c.bytes);
    call.Lengths(c.sourceOffset, c.destOffset, c.destLen).Ignore(c.ignore);
    if (c.dest == dtExtVarBytes) call.HeapDest();
    EXPECT_EQ(call.Run(), c.status) << c.name;
    // A dtBytes slot is compared over its full size so that the zero fill is checked too: the
    // first row compares 10 bytes although DestLen ends at 6.
    const int64_t shown = c.dest == dtBytes ? c.destLen : call.Info().DestLen;
    EXPECT_EQ(call.Rendered(c.dest, shown), c.result) << c.name;
    EXPECT_EQ(call.Info().SourceLen, c.sourceLenAfter) << c.name;
    EXPECT_EQ(call.Info().DestLen, c.destLenAfter) << c.name;
  }
}

// Read as a signed 16-bit number, 40000 would be -25536. Starting at 39990 leaves ten bytes, which
// only an unsigned reading of the length word can give.
TEST(BytesToBytes, LengthWordsAboveHalfTheRangeAreLengths) {
  const std::string big(40000, 'q');
  ConversionCall call("VarBytesToBytes");
  call.SourceVarBytes(dtVarBytes, big).Lengths(39990, 0, 16);
  EXPECT_EQ(call.Run(), S::csSuccess);
  EXPECT_EQ(call.Info().SourceLen, 10);
  EXPECT_EQ(call.Rendered(dtBytes, 10), std::string(10, 'q'));
}

// A DestLen of 0 sets no limit here and comes back as the number of bytes written. Offset 5 equals
// the size of "01234", so the bytes are appended. In the last call six bytes exceed the limit of
// 4, and the strict mode leaves the old content whole.
TEST(BytesToBlob, WholeOrAtAnOffset) {
  ConversionCall whole("BytesToBlob");
  whole.SourceImage("abcdef").BlobDest(false, "old").Lengths(0, 0, 0);
  EXPECT_EQ(whole.Run(), S::csSuccess);
  EXPECT_EQ(whole.BlobContent(), "abcdef");
  EXPECT_EQ(whole.Info().DestLen, 6);

  ConversionCall later("VarBytesToBlob");
  later.SourceVarBytes(dtVarBytes, "XY").BlobDest(false, "01234").Lengths(0, 5, 0);
  EXPECT_EQ(later.Run(), S::csSuccess);
  EXPECT_EQ(later.BlobContent(), "01234XY");

  ConversionCall cut("ExtVarBytesToBlob");
  cut.SourceVarBytes(dtExtVarBytes, "abcdef").BlobDest(false, "old").Lengths(0, 0, 4);
  EXPECT_EQ(cut.Run(), S::csBinaryTruncated);
  EXPECT_EQ(cut.BlobContent(), "old");
}

TEST(BytesToVariant, ByteArrayFromTheOffset) {
  for (const char* name : {"BytesToVariant", "VarBytesToVariant", "ExtVarBytesToVariant"}) {
    ConversionCall call(name);
    SetSource(call, SourceTypeOf(name), "abcdef");
    call.VariantDest().Lengths(2, 0, 0);
    EXPECT_EQ(call.Run(), S::csSuccess) << name;
    const VariantArray* array = call.VariantValue().Array();
    ASSERT_NE(array, nullptr) << name;
    EXPECT_EQ(std::string(array->Data.begin(), array->Data.end()), "cdef") << name;
    EXPECT_EQ(call.Info().SourceLen, 4) << name;
  }
}

// The text follows the bytes as they lie in memory, with no swapping in the first three groups: 00
// 11 22 33 becomes 00112233. Rendering 38 units reads 39 characters, the last being the
// terminator.
TEST(BytesToGuid, TextOfTheStoredOrder) {
  const std::string bytes = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF"s;
  const std::string text = "{00112233-4455-6677-8899-AABBCCDDEEFF}"s + '\0';
  for (const char* name : {"BytesToGuid", "VarBytesToGuid", "ExtVarBytesToGuid"}) {
    ConversionCall call(name);
    SetSource(call, SourceTypeOf(name), bytes);
    EXPECT_EQ(call.Run(), S::csSuccess) << name;
    EXPECT_EQ(call.Rendered(dtGuid, 38), text) << name;
    EXPECT_EQ(call.Info().SourceLen, SourceTypeOf(name) == dtBytes ? 38 : 16) << name;
  }
  ConversionCall shortOne("BytesToGuid");
  // SourceImage pads with zeros, so a sixteenth byte is readable; the refusal has to come from
  // SourceLen being 15.
  shortOne.SourceImage(bytes.substr(0, 15));
  EXPECT_EQ(shortOne.Run(), S::csInvalidGUIDValue);
  EXPECT_TRUE(shortOne.Untouched());
  // The all-zero GUID stands in, and the status still tells.
  ConversionCall substituted("VarBytesToGuid");
  substituted.SourceVarBytes(dtVarBytes, bytes.substr(0, 15)).Ignore();
  EXPECT_EQ(substituted.Run(), S::csInvalidGUIDValue);
  EXPECT_EQ(substituted.Rendered(dtGuid, 38), std::string(kNullGuidText) + '\0');
  EXPECT_EQ(substituted.Info().SourceLen, 15);
}

// A null pointer behaves like a value of no bytes: kinds that need a fixed number of bytes report
// an invalid value, while text, bytes and variants succeed and come out empty.
TEST(BytesToValue, NullHeapBufferIsAnEmptyValue) {
  auto nullSource = [](ConversionCall& call) { call.SourceVarBytes(dtExtVarBytes, "", true); };
  ConversionCall number("ExtVarBytesToInt32");
  nullSource(number);
  EXPECT_EQ(number.Run(), S::csInvalidBinaryValue);
  ConversionCall text("ExtVarBytesToAStr");
  nullSource(text);
  text.DestLen(4);
  EXPECT_EQ(text.Run(), S::csSuccess);
  // One zero byte is the terminator alone, which also proves that DestLen went from 4 to 0, as
  // Rendered reads DestLen plus one characters.
  EXPECT_EQ(text.Rendered(dtAStr), "\0"s);
  ConversionCall bytes("ExtVarBytesToBytes");
  nullSource(bytes);
  bytes.DestLen(2);
  EXPECT_EQ(bytes.Run(), S::csSuccess);
  EXPECT_EQ(bytes.Rendered(dtBytes, 2), "\0\0"s);
  ConversionCall variant("ExtVarBytesToVariant");
  nullSource(variant);
  variant.VariantDest();
  EXPECT_EQ(variant.Run(), S::csSuccess);
  EXPECT_EQ(variant.VariantValue().Array()->Data.size(), 0u);
  ConversionCall guid("ExtVarBytesToGuid");
  nullSource(guid);
  EXPECT_EQ(guid.Run(), S::csInvalidGUIDValue);
}

}  // namespace
}  // namespace tarnell
