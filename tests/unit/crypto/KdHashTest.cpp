/*
 * Checks the MD2, MD4, MD5, SHA-1 and SHA-2 classes against published digests, then checks how
 * they behave when fed in pieces, reused, given null or out-of-range input, or run past 4 GiB. The
 * tests work through THashAlgorithm: ComputeHash does a whole message at once, while
 * TransformBlock calls closed by TransformFinalBlock do it in steps, with the result read from
 * Hash. ComputeHash leaves the object ready for a new message; after TransformFinalBlock,
 * Initialize has to come first. Two subclasses set the byte counter by hand and capture the last
 * block, so the length field can be checked without hashing gigabytes.
 */
#include "crypto/KdHash.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "CryptoTestUtil.h"
#include "core/KdExceptions.h"

namespace tarnell {
namespace {

using test::Ascii;
using test::FromHex;
using test::ToHex;

using HashMaker = std::function<std::unique_ptr<THashAlgorithm>()>;
// Wraps a digest type in a factory so that one table or array can hold different types and still
// get a fresh object for each message.
template <typename T>
HashMaker Make() {
  return [] { return std::make_unique<T>(); };
}

// One row: a digest factory, the message as text and the expected digest as lower-case hex. The
// name repeats between rows, so a failure report needs the message as well.
struct Vector {
  const char* name;
  HashMaker make;
  // A std::string rather than a literal pointer, so that a row can compute its message, such as
  // the one of a million letters.
  std::string message;
  const char* digest;
};

// 56 characters, or 448 bits. With the 0x80 byte and the 8-byte length that makes 65, one too many
// for a 64-byte block, so the finish needs a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 characters, or 896 bits: the same edge for the 128-byte blocks of SHA-384 and SHA-512, whose
// length field takes 16 bytes (112 + 1 + 16 = 129).
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";
// 62 characters, which also pushes the padding of MD4 and MD5 into a second block.
const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 80 characters: one full block and 16 bytes left over for MD4 and MD5, but exactly five 16-byte
// blocks for MD2.
const std::string kDigits80 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

// RFC 1319, 1320, 1321 test suites and FIPS 180-4 examples.
const Vector kVectors[] = {
    {"MD2", Make<THash_MD2>(), "", "8350e5a3e24c153df2275c9f80692773"},
    {"MD2", Make<THash_MD2>(), "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"MD2", Make<THash_MD2>(), "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"MD2", Make<THash_MD2>(), "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"MD2", Make<THash_MD2>(), "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {"MD2", Make<THash_MD2>(), kAlnum, "da33def2a42df13975352846c30338cd"},
    {"MD2", Make<THash_MD2>(), kDigits80, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {"MD4", Make<THash_MD4>(), "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"MD4", Make<THash_MD4>(), "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"MD4", Make<THash_MD4>(), "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"MD4", Make<THash_MD4>(), "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"MD4", Make<THash_MD4>(), "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"MD4", Make<THash_MD4>(), kAlnum, "043f8582f241db351ce627e153e7f0e4"},
    {"MD4", Make<THash_MD4>(), kDigits80, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"MD5", Make<THash_MD5>(), "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", Make<THash_MD5>(), "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5", Make<THash_MD5>(), "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", Make<THash_MD5>(), "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5", Make<THash_MD5>(), "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5", Make<THash_MD5>(), kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5", Make<THash_MD5>(), kDigits80, "57edf4a22be3c955ac49da2e2107b67a"},
    {"SHA1", Make<THash_SHA1>(), "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA1", Make<THash_SHA1>(), "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA1", Make<THash_SHA1>(), k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA1", Make<THash_SHA1>(), std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"SHA224", Make<THash_SHA2_224>(), "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {"SHA224", Make<THash_SHA2_224>(), "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"SHA224", Make<THash_SHA2_224>(), k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"SHA256", Make<THash_SHA2_256>(), "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA256", Make<THash_SHA2_256>(), "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256", Make<THash_SHA2_256>(), k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA256", Make<THash_SHA2_256>(), std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"SHA384", Make<THash_SHA2_384>(), "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {"SHA384", Make<THash_SHA2_384>(), "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"SHA384", Make<THash_SHA2_384>(), k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"SHA512", Make<THash_SHA2_512>(), "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a"
     "81a538327af927da3e"},
    {"SHA512", Make<THash_SHA2_512>(), "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
     "0e2a9ac94fa54ca49f"},
    {"SHA512", Make<THash_SHA2_512>(), k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26"
     "545e96e55b874be909"},
};

TEST(Digests, PublishedVectors) {
  for (const auto& v : kVectors) {
    auto hash = v.make();
    const Bytes digest = hash->ComputeHash(Ascii(v.message));
    // The message is cut to 20 characters to keep the million-letter rows out of the failure text;
    // substr copes with shorter and empty messages.
    EXPECT_EQ(ToHex(digest), v.digest) << v.name << " of " << v.message.substr(0, 20);
    EXPECT_EQ(digest.size(), hash->HashSize()) << v.name;
    // Hash must still give the digest although ComputeHash has already made the object ready for
    // the next message.
    EXPECT_EQ(hash->Hash(), digest) << v.name;
  }
}

TEST(Digests, SizesOfTheTruncatedVariants) {
  EXPECT_EQ(THash_SHA2_224().HashSize(), 28u);
  EXPECT_EQ(THash_SHA2_384().HashSize(), 48u);
  EXPECT_EQ(THash_SHA1().HashSize(), 20u);
}

// Every piece size, including empty pieces, around the one- and two-block finishes.
TEST(Digests, PiecesGiveTheSameDigestAsOneCall) {
  const HashMaker makers[] = {Make<THash_MD2>(), Make<THash_MD4>(), Make<THash_MD5>(), Make<THash_SHA1>(),
                              Make<THash_SHA2_224>(), Make<THash_SHA2_256>(), Make<THash_SHA2_384>(),
                              Make<THash_SHA2_512>()};
  // The seed is fixed, so messages and piece sizes repeat from run to run and a failure can be
  // reproduced.
  std::mt19937 rng(5);
  // The lengths sit around the block edges: 16 for MD2, 64 and 128 for the others. 55 is the
  // longest message whose padding fits one 64-byte block (55 + 1 + 8 = 64) and 56 the first that
  // spills; 111 and 112 are the same pair for 128-byte blocks with a 16-byte length. 300 spans
  // several blocks.
  const size_t lengths[] = {0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 300};
  for (const auto& make : makers) {
    for (size_t length : lengths) {
      const Bytes message = test::RandomBytes(rng, length);
      auto whole = make();
      const Bytes expected = whole->ComputeHash(message);
      auto pieces = make();
      size_t at = 0;
      while (at < length) {
        // Sizes run from 0 to 69, so a piece can be larger than a 64-byte block. The minimum keeps
        // the last piece inside the message.
        const size_t piece = std::min<size_t>(rng() % 70, length - at);  // 0 is a valid piece
        pieces->TransformBlock(message, at, piece);
        at += piece;
      }
      // By now the whole message has been fed, so the final call adds nothing and only triggers
      // the padding. Its offset equals the array's size, which is allowed with a count of 0; for
      // length 0 it is the only call.
      pieces->TransformFinalBlock(message, at, 0);
      // typeid looks through the base pointer to the real class, so the report names the digest
      // that failed.
      EXPECT_EQ(pieces->Hash(), expected) << typeid(*pieces).name() << " length " << length;
    }
  }
}

TEST(Digests, EmptyInputsAndReuse) {
  THash_SHA2_256 sha;
  const Bytes empty = sha.ComputeHash(Bytes());
  sha.TransformFinalBlock(Bytes(), 0, 0);
  EXPECT_EQ(sha.Hash(), empty);
  // Drops the finished state left by TransformFinalBlock.
  sha.Initialize();

  const Bytes abc = Ascii("abc");
  const Bytes first = sha.ComputeHash(abc);
  EXPECT_EQ(sha.ComputeHash(abc), first);  // ComputeHash leaves the object ready

  // A second final block without Initialize continues from the finished state.
  sha.TransformFinalBlock(abc, 0, 3);
  // The first final block after ComputeHash starts a new message, so it still gives the plain
  // digest of abc.
  EXPECT_EQ(sha.Hash(), first);
  sha.TransformFinalBlock(abc, 0, 3);
  EXPECT_NE(sha.Hash(), first);
}

// State is 0 while no message is under way, 1 after the first block has gone in, and 0 again after
// the final block.
TEST(Digests, StateAndCopyingTransform) {
  THash_MD5 md5;
  EXPECT_EQ(md5.State(), 0);
  const Bytes data = Ascii("message digest");
  Bytes copy(20, 0);
  // This overload hashes the input and also copies it to the output at its own offset. The 14
  // bytes land at positions 3 to 16, and the return value is the number of bytes taken.
  EXPECT_EQ(md5.TransformBlock(data.data(), 0, data.size(), copy.data(), 3), data.size());
  EXPECT_EQ(md5.State(), 1);
  EXPECT_EQ(Bytes(copy.begin() + 3, copy.begin() + 17), data);
  // A null pointer is accepted when the count is 0.
  md5.TransformFinalBlock(nullptr, 0, 0);
  EXPECT_EQ(md5.State(), 0);
  EXPECT_EQ(ToHex(md5.Hash()), "f96b697d7cb7938d525a2f31aaf161d0");
}

// The bit length written by the finish is 64 bits wide: a count past 4 GiB is not cut to 32 bits.
class LongMD5 : public THash_MD5 {
 public:
  // Sets the byte counter without hashing anything. The digest that follows is of no use; what
  // counts is the padding, whose position and length field come from this counter.
  void PretendFed(uint64_t count) { FCount = count; }
  Bytes lastBlock;

 protected:
  // Keeps a copy of the block before handing it on, so after the finish lastBlock holds the block
  // that carries the length.
  void Compress(const uint8_t* block) override {
    lastBlock.assign(block, block + 64);
    THash_MD5::Compress(block);
  }
};

// The same probe for SHA-1, which writes its length with the high byte first, where MD5 puts the
// low byte first.
class LongSHA1 : public THash_SHA1 {
 public:
  void PretendFed(uint64_t count) { FCount = count; }
  Bytes lastBlock;

 protected:
  void Compress(const uint8_t* block) override {
    lastBlock.assign(block, block + 64);
    THash_SHA1::Compress(block);
  }
};

TEST(Digests, LengthCounterIsSixtyFourBits) {
  const uint64_t count = (uint64_t{1} << 32) + 5;  // 5 bytes pending after 2^32 bytes
  LongMD5 md5;
  md5.PretendFed(count);
  md5.TransformFinalBlock(nullptr, 0, 0);
  // The product is 0x800000028: the low word is 0x28 and the high word 8. A counter cut to 32 bits
  // would leave the high word zero. The field fills the last 8 of the 64 bytes.
  EXPECT_EQ(ToHex(md5.lastBlock.data() + 56, 8), "2800000008000000");  // (2^32 + 5) * 8, little-endian
  // Five pending bytes put the 0x80 marker at index 5. Marker and length fit in one block (5 + 1 +
  // 8 = 14), so lastBlock shows both.
  EXPECT_EQ(md5.lastBlock[5], 0x80);

  LongSHA1 sha;
  sha.PretendFed(count);
  sha.TransformFinalBlock(nullptr, 0, 0);
  EXPECT_EQ(ToHex(sha.lastBlock.data() + 56, 8), "0000000800000028");  // big-endian
}

}  // namespace
}  // namespace tarnell

namespace tarnell {
namespace {

TEST(Digests, RangeOutsideTheArrayIsAnAssertionNotACrash) {
  THash_SHA1 sha;
  const Bytes data(10, 1);
  // 8 + 5 = 13 is past the 10 bytes.
  EXPECT_THROW(sha.TransformBlock(data, 8, 5), EAssertionFailed);
  // An offset beyond the end is refused even with nothing to read, while the next line shows that
  // an offset equal to the size is still in range.
  EXPECT_THROW(sha.TransformFinalBlock(data, 11, 0), EAssertionFailed);
  EXPECT_NO_THROW(sha.TransformBlock(data, 10, 0));
}

}  // namespace
}  // namespace tarnell
