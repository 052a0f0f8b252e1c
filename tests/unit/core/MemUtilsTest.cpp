#include <gtest/gtest.h>

#include <vector>

#include "core/KdExceptions.h"
#include "core/MemUtils.h"

using namespace tarnell;

// A secret's buffer is overwritten where it lies, not only given up.
TEST(MemUtils, WipeTextOverwritesTheBuffer) {
  WideString secret(40, u'x');
  secret.reserve(64);
  const char16_t* buffer = secret.data();
  const size_t capacity = secret.capacity();
  WipeText(secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), buffer) << "the string still owns its buffer";
  for (size_t i = 0; i < capacity; ++i) ASSERT_EQ(buffer[i], 0) << i;
  WideString shortSecret = u"pw";  // kept inside the string object
  WipeText(shortSecret);
  EXPECT_TRUE(shortSecret.empty());
}

namespace {

constexpr size_t kStackPainted = 64 * 1024;

// Fills the stack below the caller's frame with 0xA5.
[[gnu::noinline, gnu::no_sanitize_address]] void PaintStackBelow() {
  auto* area = static_cast<volatile unsigned char*>(__builtin_alloca(kStackPainted));
  for (size_t i = 0; i < kStackPainted; ++i) area[i] = 0xA5;
}

// Copies the stack below the caller's frame, its deepest byte first.
[[gnu::noinline, gnu::no_sanitize_address]] void CopyStackBelow(unsigned char* copy) {
  const auto* area = static_cast<const volatile unsigned char*>(__builtin_alloca(kStackPainted));
  for (size_t i = 0; i < kStackPainted; ++i) copy[i] = area[i];
}

}  // namespace

// The stack below the caller is zeroed as deep as asked, and no deeper than
// that and the frames of the clear's own call: a thread needs no more stack for
// the wipe. (The three calls start from the same frame, so their areas lie over
// one another, give or take their own few bytes of frame.)
TEST(MemUtils, WipeStackBelowClearsAsDeepAsAsked) {
  constexpr size_t kWiped = 16 * 1024, kFrames = 256, kClearCall = 4096;
  std::vector<unsigned char> below(kStackPainted);
  PaintStackBelow();
  WipeStackBelow(kWiped);
  CopyStackBelow(below.data());
  // `depth` bytes below the caller's frame.
  const auto at = [&](size_t depth) { return below[kStackPainted - 1 - depth]; };
  for (size_t depth = kFrames; depth < kWiped - kFrames; ++depth) ASSERT_EQ(at(depth), 0) << depth;
  for (size_t depth = kWiped + kClearCall; depth < kStackPainted - kFrames; ++depth)
    ASSERT_EQ(at(depth), 0xA5) << depth;
}

TEST(MemUtils, Hex) {
  uint8_t out[8] = {};
  EXPECT_EQ(HexToBytes("0aFf1G", out, 3), 3u);  // G counts as 0
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x10);
  EXPECT_EQ(HexToBytes("01g2", out, 2), 1u);  // g lies above f: stop
  EXPECT_EQ(HexToBytes("0102", out, 8), 2u);  // the text ends first
  EXPECT_EQ(HexToBytes("012", out, 8), 1u);   // half a pair is no byte
  EXPECT_EQ(HexWideToBytes(u"ab\u0130\u0131", out, 2), 1u);  // units above 0xFF stop
  EXPECT_EQ(HexWideToBytes(WideStringView(u"a\0", 2), out, 1), 0u);
  char hex[5] = {};
  const uint8_t data[] = {0x0F, 0xA0};
  BytesToHex(data, hex, 2);
  EXPECT_STREQ(hex, "0FA0");
  char16_t whex[5] = {};
  BytesToHexWide(data, whex, 2);
  EXPECT_EQ(WideString(whex), u"0FA0");
}

TEST(MemUtils, WideTextInBuffers) {
  char16_t dest[4];
  CopyWideText(dest, u"abcdef", 3);
  EXPECT_EQ(WideString(dest), u"abc");
  EXPECT_EQ(WideStrLength(u"abc"), 3u);
  char16_t text[] = u"ab  ";
  TrimTrailingBlanksWide(text, -1);
  EXPECT_EQ(WideString(text), u"ab");
  char narrow[] = {'x', ' ', '\0', ' ', 'y'};
  TrimTrailingBlanks(narrow, 4);  // blanks and zeros from position 4 back
  EXPECT_STREQ(narrow, "x");
  EXPECT_EQ(narrow[4], 'y');
  uint64_t v = 0x0102030405060708;
  SwapBytes64(v);
  EXPECT_EQ(v, 0x0807060504030201u);
}

TEST(MemUtils, StringSortComparison) {
  EXPECT_EQ(CompareWideZ(u"abc", u"ABD"), -1);  // letters first, case later
  EXPECT_EQ(CompareWideZ(u"abc", u"ABC"), -1);  // then lower case first
  EXPECT_EQ(CompareWideZNoCase(u"abc", u"ABC"), 0);
  EXPECT_EQ(CompareWideZNoCase(u"\u00E9T\u00C9", u"\u00C9t\u00E9"), 0);
  EXPECT_EQ(CompareWideZ(u"ab", u"abc"), -1);
  EXPECT_EQ(CompareWideCounted(u"abX", u"abY", 2), 0);
  EXPECT_EQ(CompareWideCountedNoCase(u"Zx", u"zY", 2), -1);
}

TEST(MemUtils, ZlibHooks) {
  CheckCompressorsLinked();
  const std::string text(5000, 'z');
  Bytes packed(200);
  size_t packedLen = packed.size();
  CallCompressor(packed.data(), packedLen, text.data(), text.size());
  EXPECT_LT(packedLen, 100u);
  EXPECT_EQ(packed[0], 0x78);  // a zlib stream
  std::string unpacked(5000, '\0');
  size_t unpackedLen = unpacked.size();
  CallUncompressor(unpacked.data(), unpackedLen, packed.data(), packedLen);
  EXPECT_EQ(unpackedLen, 5000u);
  EXPECT_EQ(unpacked, text);

  size_t tooSmall = 4999;
  try {
    CallUncompressor(unpacked.data(), tooSmall, packed.data(), packedLen);
    FAIL();
  } catch (const EZLibError& e) {
    EXPECT_STREQ(e.what(), "ZLib error: target buffer may be too small");
  }
  size_t room = 10;
  EXPECT_THROW(ZlibCompressBuffer(packed.data(), room, text.data(), text.size()), EZLibError);
  const uint8_t garbage[] = {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF};
  room = unpacked.size();
  EXPECT_THROW(ZlibUncompressBuffer(unpacked.data(), room, garbage, sizeof garbage), EZDecompressionError);
}

TEST(MemUtils, MissingHooksAreReported) {
  SetCompressorHooks(nullptr, ZlibUncompressBuffer);
  EXPECT_THROW(CheckCompressorsLinked(), Exception);
  size_t n = 0;
  EXPECT_THROW(CallCompressor(nullptr, n, nullptr, 0), EAssertionFailed);
  SetCompressorHooks(ZlibCompressBuffer, nullptr);
  try {
    CheckCompressorsLinked();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Uncompressor function is not linked");
  }
  SetCompressorHooks(ZlibCompressBuffer, ZlibUncompressBuffer);
}

TEST(MemUtils, CaseMapping) {
  // ASCII, Latin-1, Greek and a letter outside the basic plane (a surrogate pair).
  const WideString lower = u"abc \u00e9\u00fe \u03b1\u03c9 \U0001043C 1_$";
  const WideString upper = u"ABC \u00c9\u00de \u0391\u03a9 \U00010414 1_$";
  EXPECT_EQ(WideUpperCase(lower), upper);
  EXPECT_EQ(WideLowerCase(upper), lower);
  // One character each way: the length never changes.
  EXPECT_EQ(WideUpperCase(u"stra\u00dfe"), u"STRA\u00dfE");
  const WideString lone = u"a\xD800z";  // an unpaired surrogate stays
  EXPECT_EQ(WideUpperCase(lone), u"A\xD800Z");
}
