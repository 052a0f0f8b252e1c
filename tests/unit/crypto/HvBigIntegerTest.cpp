/*
 * Tests signed big integers of arbitrary length: text and byte forms, division, bit operations,
 * modular arithmetic, prime generation and polynomial arithmetic over GF(2^m). Many checks compare
 * a fast path with a slower one that must agree, such as Barrett reduction with Mod_, or use
 * published small values. A modulus can hold values prepared from it, and several tests pin down
 * when these must exist, when they are dropped and that threads can share them. Refused input is
 * checked by its error code, except division by zero, which raises EDivByZero.
 */
#include "crypto/HvBigInteger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CryptoTestUtil.h"
#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

using test::FromHex;
using test::ExpectHvError;
using test::ToHex;

// Shorthand for hexadecimal literals; a leading minus sign is allowed.
TBigInteger Hex(std::string_view text) { return TBigInteger(text, 16); }

// Blanks are allowed around the number but not inside it, and a minus sign is accepted while a
// plus sign is not. Empty text reads as zero.
TEST(HvBigIntegerTest, ParsesTextAndRefusesBadText) {
  EXPECT_EQ(TBigInteger("  ff  ", 16).ToString(), "255");
  EXPECT_EQ(TBigInteger("-000123", 10).ToString(), "-123");
  EXPECT_EQ(TBigInteger("", 10).ToString(), "0");
  // Digits above 9 are letters in either case; z is 35, so zz is 35 * 36 + 35 = 1295.
  EXPECT_EQ(TBigInteger("zz", 36).ToString(), "1295");
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [] { TBigInteger("12", 2); });
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [] { TBigInteger("+1", 10); });
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [] { TBigInteger("1 2", 10); });
  // A minus sign must be followed by a value other than zero, so both "-0" and a lone "-" are
  // refused.
  ExpectHvError(THvErrorCode::seNegativeUnderflow, [] { TBigInteger("-0", 10); });
  ExpectHvError(THvErrorCode::seNegativeUnderflow, [] { TBigInteger("-", 10); });
}

TEST(HvBigIntegerTest, WritesTextInEveryRadix) {
  const TBigInteger v("-123456789ABCDEF0123456789", 16);
  // Reading back what was written must restore the value, sign included, for each radix from 2 to
  // 36.
  for (int radix = 2; radix <= 36; ++radix) EXPECT_EQ(TBigInteger(v.ToString(radix), radix), v) << radix;
  EXPECT_EQ(TBigInteger(255).ToString(16), "FF");
  EXPECT_EQ(TBigInteger(0).ToString(2), "0");
  EXPECT_EQ(TBigInteger(-35).ToString(36), "-Z");
  ExpectHvError(THvErrorCode::seInvalidBigIntegerRadix, [] { TBigInteger(5).ToString(37); });
  ExpectHvError(THvErrorCode::seInvalidBigIntegerRadix, [] { TBigInteger(5).ToString(1); });
}

TEST(HvBigIntegerTest, SixtyFourBitConstructors) {
  // The flag takes the 64 bits as unsigned, so -1 becomes 2^64 - 1 rather than a negative number.
  EXPECT_EQ(TBigInteger(-1, true).ToString(16), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(TBigInteger(-1).ToString(), "-1");
  EXPECT_EQ(TBigInteger(-1).Negate().ToString(), "1");
  // The smallest int64_t has no positive counterpart in 64 bits, so code that negates it before
  // converting would fail here.
  EXPECT_EQ(TBigInteger(INT64_MIN).ToString(), "-9223372036854775808");
  EXPECT_EQ(TBigInteger(INT64_MIN).LongValue(), static_cast<uint64_t>(INT64_MIN));
  // IntValue returns the low 32 bits in two's complement, without a range check for negative
  // values.
  EXPECT_EQ(TBigInteger(-2).IntValue(), 0xFFFFFFFEu);
  EXPECT_TRUE(TBigInteger().IsZero());
  EXPECT_FALSE(TBigInteger().IsOdd());
  EXPECT_EQ(TBigInteger().BitCount(), 0);
}

// GetBytes writes big-endian without leading zeros, but at least one byte. A count pads on the
// left, -1 means the shortest form, and a count too small for the value is an error rather than a
// truncation. Negative numbers have no byte form.
TEST(HvBigIntegerTest, ByteForms) {
  EXPECT_EQ(ToHex(TBigInteger(0).GetBytes()), "00");
  EXPECT_EQ(ToHex(TBigInteger(0x0102).GetBytes(4)), "00000102");
  EXPECT_EQ(ToHex(TBigInteger(0).GetBytes(3)), "000000");
  EXPECT_EQ(ToHex(TBigInteger(0x0102).GetBytes(-1)), "0102");
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [] { TBigInteger(0x0102).GetBytes(1); });
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [] { TBigInteger(1).GetBytes(0); });
  ExpectHvError(THvErrorCode::seNegativeUnderflow, [] { TBigInteger(-5).GetBytes(); });
  EXPECT_EQ(ToHex(TBigInteger(0x80).GetBytes()), "80");
  EXPECT_EQ(ToHex(TBigInteger(0x0102).GetBytesLE()), "0201");
  EXPECT_EQ(TBigInteger(FromHex("00 00 01 02")).ToString(16), "102");
  // The extra arguments are an offset and a count, so only the two middle bytes are read. Two
  // lines down, offset 1 plus count 2 goes past a two-byte array and is refused.
  EXPECT_EQ(TBigInteger(FromHex("ff 01 02 ff"), 1, 2).ToString(16), "102");
  EXPECT_TRUE(TBigInteger(FromHex("ff"), 1, 0).IsZero());
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [] { TBigInteger(FromHex("0102"), 1, 2); });
  // Limbs are passed with the most significant first: {1, 2} is 1 * 2^32 + 2. GetData returns them
  // the other way round.
  EXPECT_EQ(TBigInteger(std::vector<uint32_t>{1, 2}).ToString(16), "100000002");
  EXPECT_TRUE(TBigInteger(std::vector<uint32_t>{}).IsZero());

  // Reads little-endian bytes and gives big-endian ones: 01 02 00 00 is 0x0201, and the high zero
  // bytes are dropped.
  EXPECT_EQ(ToHex(TBigInteger::GetBigIntegerLE(FromHex("01020000"))), "0201");
  EXPECT_EQ(ToHex(TBigInteger::GetBigIntegerLE(FromHex("0000"))), "00");
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [] { TBigInteger::GetBigIntegerLE(FromHex("0102"), 1, 2); });
  // The filler shows that the byte before the offset is left alone. The call returns the number of
  // bytes written, 3, and the next one fails because offset 2 plus 3 bytes exceeds the 4
  // available.
  Bytes dest(4, 0xEE);
  EXPECT_EQ(TBigInteger::PutBigIntegerLE(TBigInteger(0x010203), dest, 1), 3);
  EXPECT_EQ(ToHex(dest), "ee030201");
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { TBigInteger::PutBigIntegerLE(TBigInteger(0x010203), dest, 2); });
}

TEST(HvBigIntegerTest, LimbsShowTwosComplement) {
  EXPECT_EQ(TBigInteger(0).GetData(), TBigInteger::Limbs{0});
  EXPECT_EQ(TBigInteger(-1).GetData(), TBigInteger::Limbs{0xFFFFFFFFu});
  // The lowest limb comes first: -2^32 has a zero low limb and all ones above it.
  EXPECT_EQ(Hex("-100000000").GetData(), (TBigInteger::Limbs{0, 0xFFFFFFFFu}));
}

TEST(HvBigIntegerTest, FromDecimal) {
  TBcd bcd{};
  bcd.Precision = 5;
  bcd.SignSpecialPlaces = TBcd::kNegative | 2;  // -123.45: sign and point ignored
  for (int i = 0; i < 5; ++i) bcd.SetDigit(i, i + 1);
  EXPECT_EQ(TBigInteger(bcd).ToString(), "12345");
}

TEST(HvBigIntegerTest, DivisionSigns) {
  // Mod_ gives a result from 0 up to the size of the divisor, whose sign is ignored, while Div_
  // rounds toward zero. For -7 and 3 that is 2 and -2, so quotient times divisor plus remainder
  // does not give back a negative dividend.
  EXPECT_EQ(TBigInteger(-7).Mod_(3).ToString(), "2");
  EXPECT_EQ(TBigInteger(-7).Div_(3).ToString(), "-2");
  EXPECT_EQ(TBigInteger(7).Mod_(-3).ToString(), "1");
  EXPECT_EQ(TBigInteger(-6).Mod_(3).ToString(), "0");
  EXPECT_EQ(TBigInteger(2).Div_(5).ToString(), "0");
  EXPECT_THROW(TBigInteger(2).Div_(0), EDivByZero);
  EXPECT_THROW(TBigInteger(2).Mod_(0), EDivByZero);
}

TEST(HvBigIntegerTest, BitsAndShifts) {
  EXPECT_EQ(TBigInteger(1).BitCount(), 1);
  EXPECT_EQ(Hex("100000000").BitCount(), 33);
  EXPECT_EQ(TBigInteger(0).BitCount(), 0);
  ExpectHvError(THvErrorCode::seNegativeUnderflow, [] { TBigInteger(-1).BitCount(); });
  // Shifting right rounds down, as an arithmetic shift does: -5 / 2 = -2.5 becomes -3, and -1
  // stays -1 however far it is shifted.
  EXPECT_EQ(TBigInteger(-5).Shr_(1).ToString(), "-3");
  EXPECT_EQ(TBigInteger(-4).Shr_(1).ToString(), "-2");
  EXPECT_EQ(TBigInteger(-1).Shr_(40).ToString(), "-1");
  EXPECT_EQ(TBigInteger(3).Shl_(64).ToString(16), "30000000000000000");
  TBigInteger v(6);
  // Shr_1, SetBit and XorSelf change the object itself, while Shr_, And_ and Or_ return a new one.
  v.Shr_1();
  EXPECT_EQ(v.ToString(), "3");
  // Setting a bit beyond the current length extends the number; reading one there gives 0.
  v.SetBit(100);
  EXPECT_EQ(v.GetBit(100), 1);
  EXPECT_EQ(v.GetBit(99), 0);
  EXPECT_EQ(v.GetBit(5000), 0);
  EXPECT_EQ(Hex("F0F0").And_(Hex("FF00")).ToString(16), "F000");
  EXPECT_EQ(Hex("F0F0").Or_(Hex("1")).ToString(16), "F0F1");
  TBigInteger x = Hex("FFFF00000000");
  // The high parts cancel, so the result must drop its empty upper limb to print as 1.
  x.XorSelf(Hex("FFFF00000001"));
  EXPECT_EQ(x.ToString(16), "1");
}

TEST(HvBigIntegerTest, Comparisons) {
  EXPECT_TRUE(TBigInteger(-3).Less(2));
  EXPECT_TRUE(TBigInteger(-3).Less(-2));
  // The larger number has a low limb of 0, so the length has to decide before the limbs are
  // compared.
  EXPECT_TRUE(Hex("100000000").Greater(Hex("FFFFFFFF")));
  EXPECT_TRUE(TBigInteger().Equal(0));
  EXPECT_EQ(TBigInteger(-3).Max_(2).ToString(), "2");
  EXPECT_EQ(TBigInteger(-3).Min_(2).ToString(), "-3");
}

TEST(HvBigIntegerTest, ModPowEdges) {
  EXPECT_EQ(TBigInteger(5).ModPow(0, 7).ToString(), "1");
  EXPECT_EQ(TBigInteger(5).ModPow(0, 1).ToString(), "0");  // everything is 0 modulo 1
  EXPECT_EQ(TBigInteger(4).ModPow(13, 497).ToString(), "445");
  // The sign of the modulus is ignored, but a negative base or exponent is refused.
  EXPECT_EQ(TBigInteger(4).ModPow(13, -497).ToString(), "445");
  ExpectHvError(THvErrorCode::seNotPositiveExponents, [] { TBigInteger(-4).ModPow(13, 497); });
  ExpectHvError(THvErrorCode::seNotPositiveExponents, [] { TBigInteger(4).ModPow(-13, 497); });
  EXPECT_THROW(TBigInteger(4).ModPow(13, 0), EDivByZero);
  // A base far longer than the modulus is reduced first.
  const TBigInteger big = TBigInteger(1).Shl_(3000).Add(12345);
  EXPECT_EQ(big.ModPow(3, 1000003), big.Mod_(1000003).ModPow(3, 1000003));
}

TEST(HvBigIntegerTest, RsaRoundTrip) {
  for (int bits : {512, 1024}) {
    THvRandom rand;
    const TBigInteger p = TBigInteger::GenPseudoPrime(bits / 2, 10, rand);
    const TBigInteger q = TBigInteger::GenPseudoPrime(bits / 2, 10, rand);
    const TBigInteger n = p.Mul(q);
    const TBigInteger phi = p.Minus(1).Mul(q.Minus(1));
    const TBigInteger e(65537);
    // The private exponent exists only if e and phi share no factor. On the rare draw where they
    // do, this key size is skipped, not failed.
    if (!(e.gcd(phi) == TBigInteger(1))) continue;
    const TBigInteger d = e.ModInverse(phi);
    EXPECT_EQ(e.ModMul(d, phi).ToString(), "1");
    TBigInteger m;
    // The message must be smaller than n to survive the round trip. For 512 bits it is below
    // 2^504, while two 256-bit primes multiply to at least 2^510.
    m.GenRandomBits(bits - 8, rand);
    const TBigInteger c = m.ModPow(e, n);
    EXPECT_EQ(c.ModPow(d, n), m) << bits;
  }
}

// The mend for private exponents: the count of multiply-and-reduce steps
// depends on the lengths only: not on the exponent's bits, nor on the base
// (a base of 1 does not end the loop early).
TEST(HvBigIntegerTest, ModPowWorkDependsOnLengthsOnly) {
  const TBigInteger n = Hex("C7F1A9E3B5D7F9A1C3E5F7092B4D6F81A3C5E7F9B1D3F5A7C9EBFD1F3A5C7E9B");
  auto steps = [&](const TBigInteger& base, const TBigInteger& exp) {
    // The counter keeps running across calls, so the cost of one ModPow is the difference around
    // it.
    const uint64_t before = TBigInteger::ModPowSteps();
    (void)base.ModPow(exp, n);
    return TBigInteger::ModPowSteps() - before;
  };
  // The three exponents are all 256 bits long but have one bit set, all bits set, and long runs of
  // zeros and ones. A loop that skipped zero bits or windows would give different counts.
  const TBigInteger sparse = TBigInteger(1).Shl_(255);
  const TBigInteger dense = TBigInteger(1).Shl_(256).Minus(1);
  const TBigInteger mixed = Hex("8000000000000000FFFFFFFFFFFFFFFF00000000000000005555555555555555");
  const uint64_t reference = steps(TBigInteger(3), sparse);
  // Guards against a counter that does not count: there must be more steps than the exponent has
  // bits.
  EXPECT_GT(reference, 256u);
  EXPECT_EQ(steps(TBigInteger(3), dense), reference);
  EXPECT_EQ(steps(TBigInteger(3), mixed), reference);
  EXPECT_EQ(steps(TBigInteger(1), dense), reference);
  EXPECT_EQ(steps(TBigInteger(0), mixed), reference);
  EXPECT_EQ(steps(n.Minus(1), sparse), reference);
}

TEST(HvBigIntegerTest, InverseAndGcd) {
  EXPECT_EQ(TBigInteger(3).ModInverse(11).ToString(), "4");
  EXPECT_EQ(TBigInteger(1).ModInverse(11).ToString(), "1");
  // Negative values are reduced first: -3 * 7 = -21, which is 1 modulo 11.
  EXPECT_EQ(TBigInteger(-3).ModInverse(11).ToString(), "7");
  // 6 and 9 share the factor 3, so no multiple of 6 leaves 1 modulo 9; zero has no inverse either.
  ExpectHvError(THvErrorCode::seValueHasNoInverse, [] { TBigInteger(6).ModInverse(9); });
  ExpectHvError(THvErrorCode::seValueHasNoInverse, [] { TBigInteger(0).ModInverse(9); });
  // The result is never negative in these cases, and the gcd with zero is the other number's
  // absolute value.
  EXPECT_EQ(TBigInteger(12).gcd(-18).ToString(), "6");
  EXPECT_EQ(TBigInteger(0).gcd(-18).ToString(), "18");
  EXPECT_EQ(TBigInteger(-7).gcd(0).ToString(), "7");
}

TEST(HvBigIntegerTest, BarrettNeedsAPreparedModulus) {
  const TBigInteger n = Hex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001");
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { Hex("1234").BarrettReduction(n); });
  // Preparation can be done on a const modulus: it stores derived values and leaves the number as
  // it is.
  n.PrepareForBarrettReduction();
  // One less than n squared, just under the largest product that two reduced factors could
  // approach.
  const TBigInteger x = n.Mul(n).Minus(1);
  EXPECT_EQ(x.BarrettReduction(n), x.Mod_(n));
  EXPECT_EQ(TBigInteger(-5).BarrettReduction(n), TBigInteger(-5).Mod_(n));
  EXPECT_EQ(x.Mul(x).BarrettReduction(n), x.Mul(x).Mod_(n));  // beyond 2k limbs
  // A modulus that divides b^(2k) (a power of two, one limb of ones and zeros).
  const TBigInteger pow = TBigInteger(1).Shl_(64);
  pow.PrepareForBarrettReduction();
  const TBigInteger y = pow.Mul(pow).Minus(1);
  EXPECT_EQ(y.BarrettReduction(pow), y.Mod_(pow));
  // A copy does not carry the preparation.
  const TBigInteger copy = n;
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { x.BarrettReduction(copy); });
}

// A modulus changed in place drops what it had prepared for the old value.
TEST(HvBigIntegerTest, ChangedModulusForgetsItsPreparation) {
  TBigInteger n = Hex("C9A1F0E3B5D7F9A1C3E5F7092B4D6F81A3C5E7F9B1D3F5A7C9EBFD1F3A5C7E9B");
  const TBigInteger x = Hex("123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
  n.PrepareForBarrettReduction();
  (void)x.ModPow(TBigInteger(65537), n);  // prepares R² for Montgomery arithmetic
  // Bit 300 lies above the 256-bit value, so the modulus changes in length too, and stored values
  // of the old size would no longer fit.
  n.SetBit(300);
  EXPECT_EQ(x.ModMul(x, n), x.Mul(x).Mod_(n));
  // The copy starts without any preparation, so it gives a freshly computed result to compare
  // with.
  EXPECT_EQ(x.ModPow(TBigInteger(65537), n), x.ModPow(TBigInteger(65537), TBigInteger(n)));
  n.Shr_1();
  // Keeps the modulus odd after the shift, which Montgomery arithmetic requires.
  n.SetBit(0);
  EXPECT_EQ(x.ModPow(TBigInteger(3), n), x.Mul(x).Mul(x).Mod_(n));
  // Flips bit 1 only: the length and oddness stay, so a check on size alone would miss the change.
  n.XorSelf(TBigInteger(2));
  EXPECT_EQ(x.ModPowPublic(TBigInteger(3), n), x.Mul(x).Mul(x).Mod_(n));
}

// One modulus shared by several threads: its preparation is made once, and
// every reduction only reads it.
TEST(HvBigIntegerTest, SharedModulusServesThreads) {
  const TBigInteger n = Hex("E3B5D7F9A1C3E5F7092B4D6F81A3C5E7F9B1D3F5A7C9EBFD1F3A5C7E9B0D2F41");
  // Computed with a copy, so that n itself is still unprepared when the threads start and they
  // meet on its first use.
  const TBigInteger expected = TBigInteger(7).ModPow(Hex("123456789ABCDEF"), TBigInteger(n));
  std::vector<std::thread> threads;
  // The threads only count mismatches; the check is made once, after all of them have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!(TBigInteger(7).ModPow(Hex("123456789ABCDEF"), n) == expected)) ++wrong;
        if (!(n.Add(5).ModMul(TBigInteger(1), n) == TBigInteger(5))) ++wrong;  // prepares n on first use
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HvBigIntegerTest, RandomBitsHaveExactLength) {
  THvRandom rand;
  // The top bit must be set for an exact length. The sizes lie on both sides of the 32-bit and
  // 64-bit limb limits, where a wrong mask would show.
  for (int bits : {1, 2, 31, 32, 33, 64, 65, 521}) {
    TBigInteger v;
    v.GenRandomBits(bits, rand);
    EXPECT_EQ(v.BitCount(), bits);
    EXPECT_FALSE(v.IsNegative());
  }
  TBigInteger v;
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { v.GenRandomBits(0, rand); });
  // There is no prime of one bit, so the request is refused instead of searching without end.
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { TBigInteger::GenPseudoPrime(1, 5, rand); });
}

TEST(HvBigIntegerTest, Primality) {
  // Small primes, some at or below the trial-division primes, pass every time
  // (a witness is never the number itself).
  for (int p : {2, 3, 5, 7, 11, 13, 1999, 2003, 65537}) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(TBigInteger(p).IsProbablePrime(10)) << p;
  }
  // The sign is ignored: -7 is tested as 7.
  EXPECT_TRUE(TBigInteger(-7).IsProbablePrime(10));
  // From 561 on these are Carmichael numbers, which pass the plain Fermat test for each base that
  // shares no factor with them, so a stronger test is needed to reject them.
  for (int c : {0, 1, 4, 9, 561, 1105, 1729, 2465, 2821, 6601, 8911, 41041, 825265}) {
    EXPECT_FALSE(TBigInteger(c).IsProbablePrime(10)) << c;
  }
  // 2^127 - 1 is prime; the product of two large primes is not.
  const TBigInteger m127 = TBigInteger(1).Shl_(127).Minus(1);
  const TBigInteger m89 = TBigInteger(1).Shl_(89).Minus(1);
  EXPECT_TRUE(m127.IsProbablePrime(20));
  EXPECT_FALSE(m127.Mul(m89).IsProbablePrime(20));
  THvRandom rand;
  const TBigInteger p = TBigInteger::GenPseudoPrime(512, 10, rand);
  EXPECT_EQ(p.BitCount(), 512);
  EXPECT_TRUE(p.IsOdd());
}

}  // namespace
}  // namespace tarnell

namespace tarnell {
namespace {

// x^163 + x^7 + x^6 + x^3 + 1, the reduction polynomial of B-163 and K-163.
TBigInteger F163() {
  // Starts at zero; bit i stands for the coefficient of x^i.
  TBigInteger f;
  for (int bit : {163, 7, 6, 3, 0}) f.SetBit(bit);
  return f;
}

TEST(HvBigIntegerGF2mTest, InverseOfXInGF2_163) {
  const TBigInteger f = F163();
  // The GF(2^m) operations below read the term positions that this call stores in f, so it has to
  // come first.
  f.PrepareForGF2mCalc();
  // The value 2 has only bit 1 set, which makes it the polynomial x.
  const TBigInteger x(2);
  const TBigInteger inverse = x.ModInv_GF2m(f);
  EXPECT_EQ(x.ModMul_GF2m(inverse, f).ToString(), "1");
  // x * x^-1 = f + 1, so x^-1 = x^162 + x^6 + x^5 + x^2.
  TBigInteger expected;
  for (int bit : {162, 6, 5, 2}) expected.SetBit(bit);
  EXPECT_EQ(inverse, expected);
  // Division undoes multiplication.
  const TBigInteger a = Hex("3F0EBA16286A2D57EA0991168D4994637E8343E36");
  const TBigInteger b = Hex("0D51FBC6C71A0094FA2CDD545B11C5C0C797324F1");
  EXPECT_EQ(a.ModMul_GF2m(b, f).ModDiv_GF2m(b, f), a.Mod_GF2m(f));
  // Squaring has its own method and must agree with multiplying a by itself.
  EXPECT_EQ(a.ModSqr_GF2m(f), a.ModMul_GF2m(a, f));
  EXPECT_EQ(a.ModMul_GF2m(a.ModInv_GF2m(f), f).ToString(), "1");
}

TEST(HvBigIntegerGF2mTest, ModulusMustBeATrinomialOrPentanomial) {
  TBigInteger four;
  // Four terms, so neither a trinomial nor a pentanomial. Preparation refuses it, and so does a
  // reduction by it.
  for (int bit : {163, 7, 3, 0}) four.SetBit(bit);
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { four.PrepareForGF2mCalc(); });
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { TBigInteger(5).Mod_GF2m(four); });
  const TBigInteger unprepared = F163();
  // Has the right form but was never prepared, which multiplication reports as an error.
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { TBigInteger(5).ModMul_GF2m(3, unprepared); });
  const TBigInteger f = F163();
  f.PrepareForGF2mCalc();
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { TBigInteger(0).ModInv_GF2m(f); });
  // f is zero modulo itself, so it has no inverse, just like the plain 0 above.
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { f.ModInv_GF2m(f); });
  // A reducible trinomial, x^4 + x^2 + 1 = (x^2 + x + 1)^2: x^2 + x + 1 has no inverse.
  TBigInteger reducible;
  for (int bit : {4, 2, 0}) reducible.SetBit(bit);
  // Preparation looks at the number of terms, not at irreducibility, so this modulus is accepted
  // and the failure comes only when an inverse is sought.
  reducible.PrepareForGF2mCalc();
  ExpectHvError(THvErrorCode::seInvalidInputArgs, [&] { TBigInteger(7).ModInv_GF2m(reducible); });
}

}  // namespace
}  // namespace tarnell
