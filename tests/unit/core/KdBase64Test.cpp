/*
 * Checks Base64 in its three forms: whole byte arrays, ranges of a buffer, and streams. Known
 * vectors fix the exact text, and round trips with line breaks check that decoding ignores where
 * the breaks fall. The stream results are compared with the array form or the source data, so a
 * fault at a boundary between pieces shows as a difference.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/KdExceptions.h"
#include "core/KdBase64.h"

using namespace tarnell;

namespace {
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string S(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
}  // namespace

// RFC 4648, section 10.
TEST(KdBase64, Rfc4648Vectors) {
  // The lengths 0 to 6 leave each possible remainder of 3: one byte over gives two pad signs, two
  // bytes over give one.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(S(TBase64::Encode(B(plain))), encoded) << plain;
    EXPECT_EQ(S(TBase64::Decode(B(encoded))), plain) << encoded;
  }
}

TEST(KdBase64, RangeForms) {
  const Bytes data = B("xxfoobarxx");
  EXPECT_EQ(S(TBase64::Encode(data.data(), 2, 6)), "Zm9vYmFy");
  const Bytes text = B("..Zm9vYmFy..");
  EXPECT_EQ(S(TBase64::Decode(text.data(), 2, 8)), "foobar");
}

TEST(KdBase64, DecodeSkipsOutsideAlphabetAndStopsAtPad) {
  EXPECT_EQ(S(TBase64::Decode(B("Zm9v\r\nYmFy"))), "foobar");
  // Blanks may stand inside a group and between the pad signs as well.
  EXPECT_EQ(S(TBase64::Decode(B(" Zm 9v\tYg = = "))), "foob");
  EXPECT_EQ(S(TBase64::Decode(B("Zg==Zm9v"))), "f");          // the first "=" ends decoding
  EXPECT_EQ(S(TBase64::Decode(B("Zm9v\xC3\xA9YmFy"))), "foobar");  // bytes >= 128 skipped
  EXPECT_EQ(S(TBase64::Decode(B("Zm9vYmE"))), "fooba");       // unpadded partial group
  EXPECT_TRUE(TBase64::Decode(B("Z")).empty());               // 6 bits make no byte
}

TEST(KdBase64, EveryByteRoundTripsWithLineBreaks) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // The lengths run 0, 37, 74 up to 222. As 37 leaves remainder 1 when divided by 3, they pass
  // through all three group endings.
  for (size_t length = 0; length <= all.size(); length += 37) {
    const Bytes part(all.begin(), all.begin() + static_cast<long>(length));
    Bytes encoded = TBase64::Encode(part);
    ASSERT_EQ(encoded.size(), (length + 2) / 3 * 4);
    // The step is 78 because each insertion adds two bytes to the 76 of a line. At length 74 the
    // 100 characters get one break.
    for (size_t at = 76; at < encoded.size(); at += 78) encoded.insert(encoded.begin() + static_cast<long>(at), {'\r', '\n'});
    EXPECT_EQ(TBase64::Decode(encoded), part) << length;
  }
}

TEST(KdBase64, StreamFormsAcrossPieces) {
  // 200003 is 3 * 66667 + 2, so the data ends in a partial group.
  Bytes data(200003);
  uint32_t x = 12345;
  // A generator with a fixed seed gives the same bytes on each run; the unsigned arithmetic wraps
  // by definition.
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  MemoryStream plain, encoded, decoded;
  plain.Write(data.data(), static_cast<int>(data.size()));
  plain.SetPosition(0);
  TBase64::Encode(&plain, &encoded);
  EXPECT_EQ(encoded.ToArray(), TBase64::Encode(data));

  // Line breaks every 76 characters move the group boundaries against the pieces.
  const Bytes text = encoded.ToArray();
  MemoryStream broken;
  for (size_t at = 0; at < text.size(); at += 76) {
    broken.Write(text.data() + at, static_cast<int>(std::min<size_t>(76, text.size() - at)));
    broken.Write("\r\n", 2);
  }
  broken.SetPosition(0);
  // The 29 old bytes lie where the result goes. Had it been appended, the length would be 200032
  // instead of 200003.
  decoded.Write("stale bytes beyond the result", 29);
  decoded.SetPosition(0);
  TBase64::Decode(&broken, &decoded);
  EXPECT_EQ(decoded.Length(), static_cast<int>(data.size()));
  decoded.SetPosition(decoded.Length());
  EXPECT_EQ(decoded.ToArray(), data);
}

TEST(KdBase64, StreamFormsNeedTwoStreams) {
  MemoryStream stream;
  // The unary plus turns each lambda into a plain function pointer, because the elements of the
  // braced list must share one type.
  for (auto action : {+[](MemoryStream* a, MemoryStream* b) { TBase64::Encode(a, b); },
                      +[](MemoryStream* a, MemoryStream* b) { TBase64::Decode(a, b); }}) {
    EXPECT_THROW(action(&stream, &stream), Exception);
    EXPECT_THROW(action(nullptr, &stream), Exception);
    EXPECT_THROW(action(&stream, nullptr), Exception);
  }
  try {
    TBase64::Decode(&stream, &stream);
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid input arguments");
  }
}
