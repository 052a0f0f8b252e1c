// Converters from blobs and memos.
#include <gtest/gtest.h>

#include "ConversionCall.h"
#include "convert/DataConverters.h"
#include "convert/ValueSteps.h"

namespace tarnell {
namespace {

using S = TConvertStatus;
using namespace std::string_literals;

// Copies the object representation byte for byte, so the blob holds multi-byte values in the
// machine's own byte order. It suits plain value types such as int32_t, double and TSQLTimeStamp;
// a type that owns memory would yield pointer bytes instead of its content.
template <class T>
std::string Image(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The first `size` bytes of the destination in hexadecimal ("-": untouched).
std::string FixedResult(const ConversionCall& call, size_t size) {
  // The untouched check comes first so that a converter that wrote nothing is told apart from one
  // that wrote zeros.
  return call.Untouched() ? "-" : Hex(call.Dest(), size);
}

// One run of one converter. The result is upper-case hexadecimal, two digits a byte, and its
// length also decides how many destination bytes are compared for most types.
struct FixedCase {
  const char* name;
  std::string blob;
  bool ignore;
  S status;
  std::string result;
};

// Runs each fixed-size converter by name and compares both the status and the raw destination
// bytes. Strict and ignoring rows often come in pairs, because the status stays the same while the
// bytes written differ.
TEST(BlobToFixed, TableOfCases) {
  // Expected in the destination when an invalid date and time is converted with errors ignored.
  const double kNullMSecs = PairToMSecs(kNullDatePair);
  uint8_t ones[34];
  std::memset(ones, 1, sizeof ones);
  // 738000 is 0x000B42D0, which lies in memory as D0 42 0B 00, the result expected of BlobToDate.
  const std::string day = Image(int32_t(738000));
  // 29 February exists in 2024, so this stamp must pass the date check; month13 below fails it by
  // its month alone.
  const TSQLTimeStamp stamp{2024, 2, 29, 10, 20, 30, 5};
  const TSQLTimeStamp month13{2024, 13, 1, 0, 0, 0, 0};
  // A date and time as milliseconds: 738000 whole days and 1.234 seconds.
  const double msecs = 738000.0 * kMSecsPerDay + 1234;
  // A blob shorter than the type is invalid and leaves integers untouched; with errors ignored the
  // bytes at hand are copied, so three bytes into an Int32 give 010203 and the fill byte CC stays.
  // A longer blob gives its first bytes: "12345678" into an Int16 gives 3132. The strict date rows
  // still write the invalid value, while the ignoring rows put a substitute there, such as
  // 5A950A00 for the day number -1.
  const FixedCase cases[] = {
      {"BlobToInt32", "", false, S::csSuccess, "00000000"},
      {"BlobToInt8", "\x85", false, S::csSuccess, "85"},
      {"BlobToInt32", "\x01\x02\x03", false, S::csInvalidBlobValue, "-"},
      {"BlobToInt32", "\x01\x02\x03", true, S::csInvalidBlobValue, "010203CC"},
      {"BlobToUInt64", "12345678", false, S::csSuccess, "3132333435363738"},
      {"BlobToInt16", "12345678", true, S::csInvalidBlobValue, "3132"},
      {"BlobToExtended", "0123456789", false, S::csSuccess, "30313233343536373839"},
      {"BlobToBool", "", false, S::csSuccess, "0000"},
      {"BlobToBool", "\x01\x00"s, false, S::csSuccess, "FFFF"},
      {"BlobToBool", "\x00\x01"s, false, S::csSuccess, "FFFF"},
      {"BlobToBool", "\x01", false, S::csInvalidBlobValue, "0000"},
      {"BlobToBool", "\x01", true, S::csInvalidBlobValue, "FFFF"},
      {"BlobToDate", day, false, S::csSuccess, "D0420B00"},
      {"BlobToDate", "", false, S::csSuccess, "00000000"},
      {"BlobToDate", "\xFF\xFF\xFF\xFF", false, S::csInvalidDateTimeValue, "FFFFFFFF"},
      {"BlobToDate", "\xFF\xFF\xFF\xFF", true, S::csInvalidDateTimeValue, "5A950A00"},
      {"BlobToTime", "\xFF\xFF\xFF\xFF", true, S::csInvalidDateTimeValue, "00000000"},
      {"BlobToTime", "\x01", false, S::csInvalidBlobValue, "-"},
      {"BlobToDateTime", Image(msecs), false, S::csSuccess, Hex(reinterpret_cast<const uint8_t*>(&msecs), 8)},
      // An empty blob is 0 ms, which is no date and time.
      {"BlobToDateTime", "", false, S::csInvalidDateTimeValue, "0000000000000000"},
      {"BlobToDateTime", "", true, S::csInvalidDateTimeValue, Hex(reinterpret_cast<const uint8_t*>(&kNullMSecs), 8)},
      {"BlobToDateTime", Image(-5.0), false, S::csInvalidDateTimeValue, "00000000000014C0"},
      {"BlobToDateTime", "abc", false, S::csInvalidBlobValue, "-"},
      {"BlobToDateTime", "abc", true, S::csInvalidBlobValue, Hex(reinterpret_cast<const uint8_t*>(&kNullMSecs), 8)},
      {"BlobToSQLTimeStamp", Image(stamp), false, S::csSuccess, Hex(reinterpret_cast<const uint8_t*>(&stamp), 16)},
      {"BlobToSQLTimeStamp", Image(month13), false, S::csInvalidSQLTimeStampValue,
       Hex(reinterpret_cast<const uint8_t*>(&month13), 16)},
      {"BlobToSQLTimeStamp", Image(month13), true, S::csInvalidSQLTimeStampValue,
       Hex(reinterpret_cast<const uint8_t*>(&kNullSQLTimeStamp), 16)},
      {"BlobToSQLTimeStamp", "", false, S::csSuccess, std::string(32, '0')},
      {"BlobToFMTBCD", std::string(34, '\x01'), false, S::csSuccess, Hex(ones, 34)},
  };
  // A fresh ConversionCall for each row keeps the untouched check meaningful, since no earlier
  // result is left in the destination.
  for (const FixedCase& c : cases) {
    ConversionCall call(c.name);
    call.SourceBlob(c.blob).Ignore(c.ignore);
    const TConvertStatus status = call.Run();
    // Time stamps are compared over 16 bytes and FMTBCD over 34; elsewhere the expected text gives
    // the size, so "85" means one byte.
    const size_t size = std::string_view(c.name).ends_with("SQLTimeStamp") ? 16
                        : std::string_view(c.name).ends_with("FMTBCD")     ? 34
                                                                           : c.result.size() / 2;
    EXPECT_EQ(status, c.status) << c.name << " of " << Hex(reinterpret_cast<const uint8_t*>(c.blob.data()), c.blob.size());
    // The expected "-" has length 1 and so gives size 0. Raising it to 1 makes an unexpected write
    // show up as a hexadecimal byte in the failure text instead of as an empty string.
    EXPECT_EQ(FixedResult(call, std::max<size_t>(size, 1)), c.result)
        << c.name << " of " << Hex(reinterpret_cast<const uint8_t*>(c.blob.data()), c.blob.size());
  }
}

// The offsets and destLen go into the call; the two After fields are what the converter must leave
// in SourceLen and DestLen.
struct SliceCase {
  const char* name;
  uint16_t dest;
  std::string blob;
  int64_t sourceOffset, destOffset, destLen;
  bool ignore;
  S status;
  std::string result;
  int64_t sourceLenAfter, destLenAfter;
};

// Checks reading a blob slice by slice, where the caller learns from SourceLen how much was left
// from its offset on and from DestLen how much the destination holds.
TEST(BlobToBytes, SlicesInPieces) {
  const std::string ten = "0123456789";
  // From offset 7 of ten bytes three remain, so SourceLen is 3; written at destination offset 2
  // they end at 5, and the two fill bytes before them stay. A cut slice reports its full remainder
  // in SourceLen, such as 10 - 4 = 6, and is written only when errors are ignored. A destination
  // offset of 5 in a length of 4 leaves 4 - 5 = -1 and writes nothing.
  const SliceCase cases[] = {
      {"BlobToBytes", dtBytes, ten, 0, 0, 4, false, S::csBinaryTruncated, "-", 10, 4},
      {"BlobToBytes", dtBytes, ten, 0, 0, 4, true, S::csBinaryTruncated, "0123", 10, 4},
      {"BlobToBytes", dtBytes, ten, 4, 0, 4, true, S::csBinaryTruncated, "4567", 6, 4},
      {"BlobToBytes", dtBytes, ten, 8, 0, 4, true, S::csSuccess, "89\0\0"s, 2, 2},
      // An offset past the end is an empty slice, never a read past the end.
      {"BlobToBytes", dtBytes, ten, 25, 0, 4, false, S::csSuccess, "\0\0\0\0"s, 0, 0},
      {"BlobToBytes", dtBytes, ten, 0, 5, 4, true, S::csBinaryTruncated, "-", 10, -1},
      {"BlobToBytes", dtBytes, "", 0, 0, 2, false, S::csSuccess, "\0\0"s, 0, 0},
      {"BlobToVarBytes", dtVarBytes, ten, 7, 2, 10, false, S::csSuccess, "5:\xCC\xCC" "789", 3, 5},
      {"BlobToVarBytes", dtVarBytes, ten, 0, 0, 3, false, S::csBinaryTruncated, "-", 10, 3},
      {"BlobToVarBytes", dtVarBytes, ten, 0, 0, 3, true, S::csBinaryTruncated, "3:012", 10, 3},
      {"BlobToExtVarBytes", dtExtVarBytes, ten, 6, 0, 10, false, S::csSuccess, "4:6789", 4, 4},
      {"BlobToExtVarBytes", dtExtVarBytes, ten, 11, 0, 10, false, S::csSuccess, "0:", 0, 0},
  };
  for (const SliceCase& c : cases) {
    ConversionCall call(c.name);
    call.SourceBlob(c.blob).Lengths(c.sourceOffset, c.destOffset, c.destLen).Ignore(c.ignore);
    // Has to precede Run, because it sets the form of destination that the converter writes to.
    if (c.dest == dtExtVarBytes) call.HeapDest();
    const std::string label = std::string(c.name) + " from " + std::to_string(c.sourceOffset);
    EXPECT_EQ(call.Run(), c.status) << label;
    // Fixed-length bytes are shown over the whole requested length, which brings the zero padding
    // after "89" into the comparison. The other kinds are shown over the length the converter
    // reported.
    const int64_t shown = c.dest == dtBytes ? c.destLen : call.Info().DestLen;
    EXPECT_EQ(call.Rendered(c.dest, shown), c.result) << label;
    EXPECT_EQ(call.Info().SourceLen, c.sourceLenAfter) << label;
    EXPECT_EQ(call.Info().DestLen, c.destLenAfter) << label;
  }
}

// The destination length is 0 in every run and yet the whole slice arrives, so it sets no limit
// here. Offsets at the end (6) and past it (9) both give an empty byte array, not an empty
// variant.
TEST(BlobToVariant, ByteArrayOfTheSlice) {
  for (auto [offset, expected] : {std::pair<int64_t, std::string>{0, "abcdef"}, {3, "def"}, {6, ""}, {9, ""}}) {
    ConversionCall call("BlobToVariant");
    call.SourceBlob("abcdef").VariantDest().Lengths(offset, 0, 0);
    EXPECT_EQ(call.Run(), S::csSuccess);
    const Variant& value = call.VariantValue();
    // Stops the test on a wrong type, since the next line goes through the array pointer.
    ASSERT_EQ(value.Type(), varArray | varByte);
    EXPECT_EQ(std::string(value.Array()->Data.begin(), value.Array()->Data.end()), expected) << offset;
    EXPECT_EQ(call.Info().SourceLen, int64_t(expected.size()));
  }
}

// Runs narrow and wide memos into the four text destinations. Offsets and lengths count characters
// in both widths, not bytes.
TEST(MemoToText, SlicesInPieces) {
  const std::string ten = "0123456789";
  // The literal is split after each zero because "\01" would be read as one octal escape. The s
  // suffix keeps the embedded zeros, giving 20 bytes for ten UTF-16 units.
  const std::string wideTen = "0\0" "1\0" "2\0" "3\0" "4\0" "5\0" "6\0" "7\0" "8\0" "9\0"s;
  // The unicode field tells the source blob's width, and has to agree with the converter named in
  // the row.
  struct MemoCase {
    const char* name;
    uint16_t dest;
    std::string blob;
    bool unicode;
    int64_t sourceOffset, destOffset, destLen;
    bool ignore;
    S status;
    std::string result;
    int64_t sourceLenAfter, destLenAfter;
  };
  // Results include the terminating zero, which DestLen leaves out: "0123\0" goes with a length of
  // 4. Wide results are rendered as UTF-8, so the é of "café" shows as C3 A9 although DestLen
  // counts it once. For wideTen from offset 8, two characters remain, which are the last four
  // bytes of the blob.
  const MemoCase cases[] = {
      {"MemoToAStr", dtAStr, ten, false, 0, 0, 4, false, S::csStringTruncated, "-", 10, 4},
      {"MemoToAStr", dtAStr, ten, false, 0, 0, 4, true, S::csStringTruncated, "0123\0"s, 10, 4},
      {"MemoToAStr", dtAStr, ten, false, 8, 0, 4, false, S::csSuccess, "89\0"s, 2, 2},
      {"MemoToAStr", dtAStr, ten, false, 12, 0, 4, false, S::csSuccess, "\0"s, 0, 0},
      {"MemoToWStr", dtWStr, "caf\xE9", false, 0, 0, 10, false, S::csSuccess, "caf\xC3\xA9\0"s, 4, 4},
      {"MemoToExtAStr", dtExtAStr, ten, false, 5, 0, 10, false, S::csSuccess, "56789\0"s, 5, 5},
      {"MemoToExtWStr", dtExtWStr, "ab", false, 0, 0, 10, false, S::csSuccess, "ab\0"s, 2, 2},
      {"WideMemoToWStr", dtWStr, "a\0b\0c\0"s, true, 0, 0, 10, false, S::csSuccess, "abc\0"s, 3, 3},
      {"WideMemoToWStr", dtWStr, wideTen, true, 8, 0, 4, false, S::csSuccess, "89\0"s, 2, 2},
      {"WideMemoToAStr", dtAStr, "c\0a\0f\0\xE9\0"s, true, 0, 0, 10, false, S::csSuccess, "caf\xE9\0"s, 4, 4},
      {"WideMemoToExtAStr", dtExtAStr, wideTen, true, 0, 0, 3, true, S::csStringTruncated, "012\0"s, 10, 3},
      {"WideMemoToExtWStr", dtExtWStr, wideTen, true, 9, 0, 3, false, S::csSuccess, "9\0"s, 1, 1},
  };
  for (const MemoCase& c : cases) {
    ConversionCall call(c.name);
    call.SourceBlob(c.blob, c.unicode).Lengths(c.sourceOffset, c.destOffset, c.destLen).Ignore(c.ignore);
    if (c.dest == dtExtAStr || c.dest == dtExtWStr) call.HeapDest();
    const std::string label = std::string(c.name) + " from " + std::to_string(c.sourceOffset);
    EXPECT_EQ(call.Run(), c.status) << label;
    EXPECT_EQ(call.Rendered(c.dest), c.result) << label;
    EXPECT_EQ(call.Info().SourceLen, c.sourceLenAfter) << label;
    EXPECT_EQ(call.Info().DestLen, c.destLenAfter) << label;
    // The offset is used up by the call, so a caller that reads in pieces must set it again before
    // each one.
    EXPECT_EQ(call.Info().SourceOffset, 0) << label;
  }
}

// DestLen is the room for the whole text including what is already there. With offset 2 and length
// 6, only four of the ten digits fit after "xy"; in the wide call all three fit and the length
// becomes 2 + 3 = 5.
TEST(MemoToText, DestOffsetAppendsForBothWidths) {
  ConversionCall narrow("MemoToAStr");
  narrow.SourceBlob("0123456789").DestBytes("xy").Lengths(0, 2, 6).Ignore();
  EXPECT_EQ(narrow.Run(), S::csStringTruncated);
  EXPECT_EQ(narrow.Rendered(dtAStr), "xy0123\0"s);
  ConversionCall wide("WideMemoToWStr");
  wide.SourceBlob("0\0" "1\0" "2\0"s, true).DestBytes("x\0y\0"s).Lengths(0, 2, 6);
  EXPECT_EQ(wide.Run(), S::csSuccess);
  EXPECT_EQ(wide.Rendered(dtWStr), "xy012\0"s);
  EXPECT_EQ(wide.Info().DestLen, 5);
}

// A narrow blob given to a wide converter raises instead of returning a status, so Ignore is no
// way to pass over it.
TEST(MemoToText, WrongWidthIsAProgrammingError) {
  ConversionCall call("WideMemoToAStr");
  call.SourceBlob("abc", false).DestLen(10);
  EXPECT_THROW(call.Run(), EAssertionFailed);
}

}  // namespace
}  // namespace tarnell
