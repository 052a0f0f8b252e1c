#include <gtest/gtest.h>

#include <string>

#include "net/KdBase64.h"

using namespace tarnell;

namespace {
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string S(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
}  // namespace

// RFC 4648, section 10.
TEST(KdBase64, Rfc4648Vectors) {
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
  EXPECT_EQ(S(TBase64::Decode(B(" Zm 9v\tYg = = "))), "foob");
  EXPECT_EQ(S(TBase64::Decode(B("Zg==Zm9v"))), "f");          // the first "=" ends decoding
  EXPECT_EQ(S(TBase64::Decode(B("Zm9v\xC3\xA9YmFy"))), "foobar");  // bytes >= 128 skipped
  EXPECT_EQ(S(TBase64::Decode(B("Zm9vYmE"))), "fooba");       // unpadded partial group
  EXPECT_TRUE(TBase64::Decode(B("Z")).empty());               // 6 bits make no byte
}

TEST(KdBase64, EveryByteRoundTripsWithLineBreaks) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (size_t length = 0; length <= all.size(); length += 37) {
    const Bytes part(all.begin(), all.begin() + static_cast<long>(length));
    Bytes encoded = TBase64::Encode(part);
    ASSERT_EQ(encoded.size(), (length + 2) / 3 * 4);
    for (size_t at = 76; at < encoded.size(); at += 78) encoded.insert(encoded.begin() + static_cast<long>(at), {'\r', '\n'});
    EXPECT_EQ(TBase64::Decode(encoded), part) << length;
  }
}
