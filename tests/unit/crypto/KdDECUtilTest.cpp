/*
 * Checks the byte-level crypto helpers against hand-worked values: rotation, byte order, XOR,
 * comparison, reversal, scrambling and wiping. Each test builds its own buffers, so none depends
 * on another's order. Zero counts appear beside ordinary ones to pin down that they change
 * nothing.
 */
#include "crypto/KdDECUtil.h"

#include <gtest/gtest.h>

#include "CryptoTestUtil.h"

namespace tarnell {
namespace {

TEST(KdDECUtil, RotateAndSwap) {
  EXPECT_EQ(RotateLeft32(0x12345678, 0), 0x12345678u);
  // A plain shift of a 32-bit value by 32 is undefined in C++, so a full turn needs its own check.
  EXPECT_EQ(RotateLeft32(0x12345678, 32), 0x12345678u);
  EXPECT_EQ(RotateLeft32(0x12345678, 8), 0x34567812u);
  EXPECT_EQ(SwapInt32(0x11223344), 0x44332211u);
  // The low half comes first: the pair forms 0x1122334455667788 before the swap.
  EXPECT_EQ(SwapInt64(0x55667788, 0x11223344), 0x8877665544332211ull);
  uint32_t words[2] = {0x11223344, 0xAABBCCDD};
  // Source and destination are the same array, so swapping in place must work.
  SwapInt32Buffer(words, words, 2);
  EXPECT_EQ(words[0], 0x44332211u);
  EXPECT_EQ(words[1], 0xDDCCBBAAu);
}

TEST(KdDECUtil, ReverseNibble) {
  EXPECT_EQ(ReverseNibble(1), 8);
  EXPECT_EQ(ReverseNibble(3), 12);
  EXPECT_EQ(ReverseNibble(15), 15);
  EXPECT_EQ(ReverseNibble(0xF2), 4);  // only the low 4 bits count
}

TEST(KdDECUtil, XorBuffersChangesExactlyTheBytesAsked) {
  Bytes dest(16, 0);
  const Bytes source(7, 0xFF);
  // The offset counts 4-byte words, not bytes: index 1 leaves bytes 0-3 alone, and the 7 bytes
  // land at 4-10.
  XorBuffers(dest.data(), 1, source.data(), 7);
  EXPECT_EQ(test::ToHex(dest), "00000000ffffffffffffff0000000000");
  XorBuffers(dest.data(), 0, source.data(), 0);
  EXPECT_EQ(test::ToHex(dest), "00000000ffffffffffffff0000000000");
}

TEST(KdDECUtil, CompareBuffers) {
  const uint8_t a[] = {0x01, 0xFF};
  const uint8_t b[] = {0x01, 0x00};
  // The result is the unsigned difference at the mismatch, 0xFF - 0x00 = 255.
  EXPECT_EQ(CompareBuffers(a, b, 2), 255);
  EXPECT_EQ(CompareBuffers(b, a, 2), -255);
  EXPECT_EQ(CompareBuffers(a, b, 1), 0);
  EXPECT_EQ(CompareBuffers(a, b, 0), 0);
  EXPECT_TRUE(ConstantTimeEquals(a, b, 1));
  EXPECT_FALSE(ConstantTimeEquals(a, b, 2));
  EXPECT_TRUE(ConstantTimeEquals(a, b, 0));
}

TEST(KdDECUtil, ReverseBytes) {
  Bytes b = test::FromHex("0102030405");
  ReverseBytes(b, 0, 1);
  ReverseBytes(b, 2, 0);
  EXPECT_EQ(test::ToHex(b), "0102030405");
  // Arguments are start and count: bytes 1-3, 02 03 04, become 04 03 02.
  ReverseBytes(b, 1, 3);
  EXPECT_EQ(test::ToHex(b), "0104030205");
  ReverseBytes(b, 0, 5);
  EXPECT_EQ(test::ToHex(b), "0502030401");
}

TEST(KdDECUtil, PutIntegers) {
  Bytes b(12, 0);
  PutInt32LE(0x11223344, b, 0);
  PutInt32BE(0x11223344, b.data(), 4);
  EXPECT_EQ(test::ToHex(b), "443322111122334400000000");
  Bytes c(10, 0);
  // Here the offset is in bytes and may be unaligned.
  PutInt64BE(c.data(), 1, 0x0102030405060708ull);
  EXPECT_EQ(test::ToHex(c), "00010203040506070800");
}

TEST(KdDECUtil, ScrambleBufferIsDeterministicAndChains) {
  Bytes one(32, 0), two(32, 0);
  const uint32_t s1 = ScrambleBuffer(7, one.data(), one.size());
  // The returned state seeds the next call, so splitting 32 bytes as 10 + 22 must match one pass.
  const uint32_t mid = ScrambleBuffer(7, two.data(), 10);
  const uint32_t s2 = ScrambleBuffer(mid, two.data() + 10, 22);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(one, two);
  EXPECT_NE(one, Bytes(32, 0));
  // A null buffer returns the seed unchanged, even with a nonzero length.
  EXPECT_EQ(ScrambleBuffer(42, nullptr, 5), 42u);
}

TEST(KdDECUtil, SecureZero) {
  Bytes secret = test::FromHex("deadbeef");
  SecureZero(secret);
  EXPECT_EQ(secret, Bytes(4, 0));
}

}  // namespace
}  // namespace tarnell
