#include <gtest/gtest.h>

#include <string>

#include "core/KdCodePage.h"
#include "core/TextDecoder.h"

namespace tarnell {
namespace {

struct TDecoded {
  std::string Bytes;  // what the buffer holds before its terminator
  size_t Whole = 0;
};

TDecoded Decode(uint32_t from, uint32_t to, std::string_view text, size_t room) {
  const TTextDecoder& decoder = TextDecoderFor(from, to);
  uint8_t buffer[64];
  std::fill(std::begin(buffer), std::end(buffer), uint8_t(0xAB));
  size_t whole = 0, written = 0;
  decoder.Decode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), buffer, room, whole, written);
  const size_t unit = to == CP_UTF16LE ? 2 : 1;
  if (room >= unit) {
    EXPECT_LE(written + unit, room);
    EXPECT_EQ(buffer[written], 0) << "the terminator";
  } else {
    EXPECT_EQ(buffer[0], 0xAB) << "no room for the terminator";
  }
  EXPECT_EQ(buffer[room], 0xAB) << "written past the room";
  return {std::string(reinterpret_cast<const char*>(buffer), written), whole};
}

// Each pair of pages gives what the general conversion (through UTF-16) gives,
// cut to the room on a whole character with the whole length.
TEST(TextDecoder, AsTheGeneralConversionCutOnWholeCharacters) {
  const std::string grusse1252 = "Gr\xFC\xDF" "e \x80";           // "Grüße €" in code page 1252
  const std::string grusseUtf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";
  struct Case {
    uint32_t From, To;
    std::string Text;
    size_t Room;
    std::string Bytes;
    size_t Whole;
  };
  const std::string wide = std::string("G\0r\0\xFC\0\xDF\0e\0 \0\xAC\x20", 14);
  const Case cases[] = {
      {1252, CP_UTF8, grusse1252, 32, grusseUtf8, 11},
      {1252, CP_UTF8, grusse1252, 6, "Gr\xC3\xBC", 11},  // room for half of "ß"
      {1252, CP_UTF8, grusse1252, 1, "", 11},
      {1252, CP_UTF8, grusse1252, 0, "", 11},
      {1252, CP_UTF16LE, grusse1252, 32, wide, 14},
      {1252, CP_UTF16LE, grusse1252, 7, wide.substr(0, 4), 14},
      {1252, CP_UTF16LE, grusse1252, 1, "", 14},
      {1252, 1252, grusse1252, 4, "Gr\xFC", 7},
      {1252, 28591, "\x80\xE9", 8, "?\xE9", 2},  // the euro sign is not in Latin-1
      {CP_UTF8, CP_UTF8, grusseUtf8, 12, grusseUtf8, 11},
      {CP_UTF8, CP_UTF8, grusseUtf8, 11, "Gr\xC3\xBC\xC3\x9F" "e ", 11},
      {CP_UTF8, CP_UTF8, "caf\xE9!", 16, "caf\xEF\xBF\xBD!", 7},  // not UTF-8: as the general conversion has it
      {CP_UTF8, CP_UTF16LE, "\xF0\x9F\x98\x80" "a", 8, std::string("\x3D\xD8\x00\xDE" "a\0", 6), 6},
      {CP_UTF8, CP_UTF16LE, "\xF0\x9F\x98\x80" "a", 5, "", 6},  // a surrogate pair is not split
      {932, CP_UTF8, "\x82\xA0", 8, "\xE3\x81\x82", 3},        // a multi-byte page: the general conversion
  };
  for (const Case& c : cases) {
    const TDecoded decoded = Decode(c.From, c.To, c.Text, c.Room);
    EXPECT_EQ(decoded.Bytes, c.Bytes) << c.From << " to " << c.To << " in " << c.Room;
    EXPECT_EQ(decoded.Whole, c.Whole) << c.From << " to " << c.To << " in " << c.Room;
  }
  EXPECT_TRUE(TextDecoderFor(1252, CP_UTF8).Direct());
  EXPECT_TRUE(TextDecoderFor(CP_UTF8, CP_UTF16LE).Direct());
  EXPECT_FALSE(TextDecoderFor(932, CP_UTF8).Direct());
  EXPECT_FALSE(TextDecoderFor(CP_UTF8, 1252).Direct());
}

// Every byte of a single-byte page decodes as CodePageToWide and WideToCodePage have it.
TEST(TextDecoder, EveryByteOfASingleBytePage) {
  for (const uint32_t page : {1250u, 1251u, 1252u, 1253u, 874u}) {
    std::string all;
    for (int b = 1; b < 256; ++b) all += char(b);
    const std::string expected = WideToCodePage(CP_UTF8, CodePageToWide(page, all));
    const TTextDecoder& decoder = TextDecoderFor(page, CP_UTF8);
    std::string out(expected.size() + 1, '\0');
    size_t whole = 0, written = 0;
    decoder.Decode(reinterpret_cast<const uint8_t*>(all.data()), all.size(), reinterpret_cast<uint8_t*>(out.data()),
                   out.size(), whole, written);
    EXPECT_EQ(out.substr(0, written), expected) << page;
    EXPECT_EQ(whole, expected.size()) << page;
  }
}

}  // namespace
}  // namespace tarnell
