/*
 * Checks THMAC against known HMAC results for MD5, SHA-1 and SHA-2 digests, then checks its block
 * size, its refusal of a null digest and its reuse. The key and the digest go in at construction,
 * and THMAC takes the digest over through a unique_ptr, so the table stores factories that make a
 * new digest for a new THMAC. Data then takes one of two paths, a single ComputeHash call or
 * TransformBlock calls closed by TransformFinalBlock, and the last test requires both to give the
 * same bytes. After TransformFinalBlock the object needs Initialize before the next message, while
 * ComputeHash leaves it ready.
 */
#include "crypto/KdHMAC.h"

#include <gtest/gtest.h>

#include <functional>

#include "CryptoTestUtil.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

using test::Ascii;
using test::FromHex;
using test::ToHex;

using DigestMaker = std::function<std::unique_ptr<THashAlgorithm>()>;
// Gives back a factory, not a digest. The lambda captures nothing and builds a new T per call; the
// std::function return type turns unique_ptr<T> into unique_ptr<THashAlgorithm>. T must be
// default-constructible.
template <typename T>
DigestMaker Make() {
  return [] { return std::make_unique<T>(); };
}

// The Bytes constructor takes the count first, the reverse of this helper's order: Repeat(0x0b,
// 16) is sixteen bytes of 0b.
Bytes Repeat(uint8_t value, size_t count) { return Bytes(count, value); }
// Counts up from 1, not 0, so Counting(25) is 01 02 ... 19 in hex. Past 255 bytes the cast would
// wrap the value to 0.
Bytes Counting(size_t count) {
  Bytes b(count);
  for (size_t i = 0; i < count; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

// One row of the table: which digest to use, what goes in, and the text the result must match.
struct MacVector {
  const char* name;
  DigestMaker make;
  // HMAC hashes a key that is longer than the digest's block before using it. The rows reach that
  // path with 80 bytes for the 64-byte blocks of MD5 and SHA-1, and with 131 bytes for SHA-2,
  // which is past the 128-byte block of SHA-384 and SHA-512 too.
  Bytes key;
  Bytes data;
  // Lower-case hex of the full result, because the comparison is between texts.
  const char* mac;
};

// These strings must stay above kVectors: globals of one source file are constructed in order of
// definition, and a row built earlier would read a string that does not exist yet.
const std::string kLargeKeyFirst = "Test Using Larger Than Block-Size Key - Hash Key First";
// 73 characters, so the data too runs past the 64-byte block of MD5 and SHA-1.
const std::string kLargeBoth = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
const std::string kLargeBoth4231 =
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
    "hashed before being used by the HMAC algorithm.";

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2).
const MacVector kVectors[] = {
    {"MD5-1", Make<THash_MD5>(), Repeat(0x0b, 16), Ascii("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
    {"MD5-2", Make<THash_MD5>(), Ascii("Jefe"), Ascii("what do ya want for nothing?"),
     "750c783e6ab0b503eaa86e310a5db738"},
    {"MD5-3", Make<THash_MD5>(), Repeat(0xaa, 16), Repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {"MD5-4", Make<THash_MD5>(), Counting(25), Repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"MD5-6", Make<THash_MD5>(), Repeat(0xaa, 80), Ascii(kLargeKeyFirst), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"MD5-7", Make<THash_MD5>(), Repeat(0xaa, 80), Ascii(kLargeBoth), "6f630fad67cda0ee1fb1f562db3aa53e"},
    {"SHA1-1", Make<THash_SHA1>(), Repeat(0x0b, 20), Ascii("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"SHA1-2", Make<THash_SHA1>(), Ascii("Jefe"), Ascii("what do ya want for nothing?"),
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"SHA1-3", Make<THash_SHA1>(), Repeat(0xaa, 20), Repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"SHA1-4", Make<THash_SHA1>(), Counting(25), Repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"SHA1-6", Make<THash_SHA1>(), Repeat(0xaa, 80), Ascii(kLargeKeyFirst), "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"SHA1-7", Make<THash_SHA1>(), Repeat(0xaa, 80), Ascii(kLargeBoth), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {"SHA224-1", Make<THash_SHA2_224>(), Repeat(0x0b, 20), Ascii("Hi There"),
     "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {"SHA224-2", Make<THash_SHA2_224>(), Ascii("Jefe"), Ascii("what do ya want for nothing?"),
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {"SHA256-1", Make<THash_SHA2_256>(), Repeat(0x0b, 20), Ascii("Hi There"),
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"SHA256-2", Make<THash_SHA2_256>(), Ascii("Jefe"), Ascii("what do ya want for nothing?"),
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"SHA256-3", Make<THash_SHA2_256>(), Repeat(0xaa, 20), Repeat(0xdd, 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"SHA256-4", Make<THash_SHA2_256>(), Counting(25), Repeat(0xcd, 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"SHA256-6", Make<THash_SHA2_256>(), Repeat(0xaa, 131), Ascii(kLargeKeyFirst),
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"SHA256-7", Make<THash_SHA2_256>(), Repeat(0xaa, 131), Ascii(kLargeBoth4231),
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"SHA384-1", Make<THash_SHA2_384>(), Repeat(0x0b, 20), Ascii("Hi There"),
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {"SHA384-2", Make<THash_SHA2_384>(), Ascii("Jefe"), Ascii("what do ya want for nothing?"),
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {"SHA384-6", Make<THash_SHA2_384>(), Repeat(0xaa, 131), Ascii(kLargeKeyFirst),
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {"SHA512-1", Make<THash_SHA2_512>(), Repeat(0x0b, 20), Ascii("Hi There"),
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f17"
     "02e696c203a126854"},
    {"SHA512-2", Make<THash_SHA2_512>(), Ascii("Jefe"), Ascii("what do ya want for nothing?"),
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b"
     "636e070a38bce737"},
    {"SHA512-6", Make<THash_SHA2_512>(), Repeat(0xaa, 131), Ascii(kLargeKeyFirst),
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0ae"
     "c8b915a985d786598"},
};

// A mismatch does not end the loop, since EXPECT_EQ lets it go on; the streamed row name tells
// which vectors failed.
TEST(HMAC, PublishedVectors) {
  for (const auto& v : kVectors) {
    THMAC mac(v.make(), v.key);
    EXPECT_EQ(ToHex(mac.ComputeHash(v.data)), v.mac) << v.name;
  }
}

// HMAC pads the key to the digest's block, so a wrong block size would change the result. SHA-384
// shows that the block does not follow the output length: it gives 48 bytes but works in 128-byte
// blocks, like SHA-512. The empty key is accepted.
TEST(HMAC, BlockSizeFollowsTheDigest) {
  EXPECT_EQ(THMAC(std::make_unique<THash_SHA2_512>(), Bytes()).BlockSize(), 128u);
  EXPECT_EQ(THMAC(std::make_unique<THash_SHA2_384>(), Bytes()).BlockSize(), 128u);
  EXPECT_EQ(THMAC(std::make_unique<THash_SHA2_256>(), Bytes()).BlockSize(), 64u);
  EXPECT_EQ(THMAC(std::make_unique<THash_MD5>(), Bytes()).BlockSize(), 64u);
  EXPECT_EQ(THMAC(std::make_unique<THash_SHA2_384>(), Bytes()).HashSize(), 48u);
}

TEST(HMAC, MissingDigestIsRefused) {
  try {
    THMAC mac(nullptr, Bytes(4, 1));
    // Reached only if the constructor returns. FAIL records the failure and leaves the test. An
    // exception of another type is not caught below, and gtest reports it as a failure.
    FAIL();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidInputArgs);
  }
}

TEST(HMAC, ReuseAndIncrementalFeeding) {
  THMAC mac(std::make_unique<THash_SHA2_256>(), Ascii("Jefe"));
  const Bytes data = Ascii("what do ya want for nothing?");
  const Bytes first = mac.ComputeHash(data);
  // The second call matches only if the first one restored the keyed starting state.
  EXPECT_EQ(mac.ComputeHash(data), first);

  // The 28 bytes go in as 10, 0 and 18. The empty middle piece must change nothing, and no
  // Initialize is needed because ComputeHash came before.
  mac.TransformBlock(data, 0, 10);
  mac.TransformBlock(data, 10, 0);
  mac.TransformFinalBlock(data, 10, data.size() - 10);
  EXPECT_EQ(mac.Hash(), first);

  // An empty message includes the inner pad on both paths.
  mac.Initialize();
  const Bytes empty = mac.ComputeHash(Bytes());
  // This follows ComputeHash directly, so the streaming path starts from a fresh state.
  mac.TransformFinalBlock(Bytes(), 0, 0);
  EXPECT_EQ(mac.Hash(), empty);
}

}  // namespace
}  // namespace tarnell
