// TBigInteger against OpenSSL's BN on random operands of 1 to 4096 bits, both
// signs, and edge values (0, ±1, limb boundaries, limbs of 0/1/0x7FFFFFFF/
// 0x80000000/0xFFFFFFFF that drive the long division's correction steps).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/HvBigInteger.h"
#include "crypto/KdCpuFeatures.h"
#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn NewBn() { return Bn(BN_new()); }

Bn ToBn(const TBigInteger& v) {
  const Bytes magnitude = v.Abs().GetBytes();
  Bn b(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
  BN_set_negative(b.get(), v.IsNegative() ? 1 : 0);
  return b;
}

std::string BnText(const BIGNUM* b) {
  char* text = BN_bn2dec(b);
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

// Equal values; a failure shows both as text.
::testing::AssertionResult Same(const TBigInteger& ours, const BIGNUM* bn) {
  if (BN_cmp(ToBn(ours).get(), bn) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ours " << ours.ToString() << ", OpenSSL's " << BnText(bn);
}
#define EXPECT_SAME(ours, bn, what) EXPECT_TRUE(Same((ours), (bn))) << what

class BigIntegerOracle : public ::testing::Test {
 protected:
  BigIntegerOracle() : FRng(20261214), FCtx(BN_CTX_new()) {}

  // Bit lengths spread over 1..4096 with more of the short ones.
  int RandomBits(int maxBits) {
    switch (FRng() % 4) {
      case 0: return 1 + static_cast<int>(FRng() % 64);
      case 1: return 1 + static_cast<int>(FRng() % 512);
      default: return 1 + static_cast<int>(FRng() % static_cast<unsigned>(maxBits));
    }
  }

  TBigInteger RandomMagnitude(int maxBits) {
    const int kind = static_cast<int>(FRng() % 10);
    if (kind == 0) return Edge();
    const int bits = RandomBits(maxBits);
    Bytes bytes(static_cast<size_t>((bits + 7) / 8));
    static const uint8_t kPatterns[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0xFE};
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Whole limbs of one pattern byte (limbs end where the big-endian bytes
      // have multiples of 4 left), or plain noise.
      const size_t left = bytes.size() - i;
      if (kind > 3) bytes[i] = static_cast<uint8_t>(FRng());
      else bytes[i] = (i == 0 || left % 4 == 0) ? kPatterns[FRng() % 6] : bytes[i - 1];
    }
    if (bits % 8) bytes[0] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    return TBigInteger(bytes);
  }

  TBigInteger Random(int maxBits = 4096, bool signs = true) {
    TBigInteger v = RandomMagnitude(maxBits);
    return signs && (FRng() & 1) ? v.Negate() : v;
  }

  TBigInteger NonZero(int maxBits = 4096, bool signs = true) {
    TBigInteger v = Random(maxBits, signs);
    return v.IsZero() ? TBigInteger(signs && (FRng() & 1) ? -1 : 1) : v;
  }

  TBigInteger Edge() {
    static const int kShifts[] = {0, 1, 31, 32, 33, 63, 64, 65, 127, 128, 255, 256, 1024, 4095};
    const TBigInteger power = TBigInteger(1).Shl_(kShifts[FRng() % std::size(kShifts)]);
    switch (FRng() % 4) {
      case 0: return power;
      case 1: return power.Minus(1);
      case 2: return power.Add(1);
      default: return TBigInteger(static_cast<int64_t>(FRng() % 3));
    }
  }

  std::mt19937 FRng;
  std::unique_ptr<BN_CTX, BnCtxFree> FCtx;
};

TEST_F(BigIntegerOracle, AddSubtractMultiply) {
  for (int i = 0; i < 2000; ++i) {
    const TBigInteger a = Random(), b = Random();
    const Bn x = ToBn(a), y = ToBn(b), r = NewBn();
    BN_add(r.get(), x.get(), y.get());
    EXPECT_SAME(a.Add(b), r.get(), "add " << a.ToString(16) << " " << b.ToString(16));
    BN_sub(r.get(), x.get(), y.get());
    EXPECT_SAME(a.Minus(b), r.get(), "sub " << a.ToString(16) << " " << b.ToString(16));
    BN_mul(r.get(), x.get(), y.get(), FCtx.get());
    EXPECT_SAME(a.Mul(b), r.get(), "mul " << a.ToString(16) << " " << b.ToString(16));
    EXPECT_EQ(a.CompareTo(b) < 0, BN_cmp(x.get(), y.get()) < 0);
    EXPECT_EQ(a.Equal(b), BN_cmp(x.get(), y.get()) == 0);
    Bn negated(BN_dup(x.get()));
    BN_set_negative(negated.get(), !BN_is_negative(x.get()));
    EXPECT_SAME(a.Negate(), negated.get(), "neg");
  }
}

TEST_F(BigIntegerOracle, DivideAndRemainder) {
  for (int i = 0; i < 2500; ++i) {
    const TBigInteger a = Random();
    // Divisors often shorter than the dividend, so the quotient has limbs.
    const TBigInteger b = NonZero(FRng() % 2 ? 4096 : 300);
    const Bn x = ToBn(a), y = ToBn(b), q = NewBn(), r = NewBn(), m = NewBn();
    BN_div(q.get(), r.get(), x.get(), y.get(), FCtx.get());  // truncates towards zero
    EXPECT_SAME(a.Div_(b), q.get(), "div " << a.ToString(16) << " / " << b.ToString(16));
    BN_nnmod(m.get(), x.get(), y.get(), FCtx.get());  // least non-negative residue modulo |b|
    EXPECT_SAME(a.Mod_(b), m.get(), "mod " << a.ToString(16) << " % " << b.ToString(16));
  }
}

TEST_F(BigIntegerOracle, ShiftsAndBits) {
  for (int i = 0; i < 1500; ++i) {
    const TBigInteger a = Random();
    const int s = static_cast<int>(FRng() % 300);
    const Bn x = ToBn(a), r = NewBn();
    BN_lshift(r.get(), x.get(), s);
    EXPECT_SAME(a.Shl_(s), r.get(), "shl " << a.ToString(16) << " " << s);
    // Shr_ rounds towards minus infinity: -((|a| + 2^s - 1) >> s) for a negative a.
    Bn magnitude(BN_dup(x.get()));
    BN_set_negative(magnitude.get(), 0);
    if (a.IsNegative()) {
      Bn bias = NewBn();
      BN_lshift(bias.get(), BN_value_one(), s);
      BN_sub_word(bias.get(), 1);
      BN_add(magnitude.get(), magnitude.get(), bias.get());
    }
    BN_rshift(r.get(), magnitude.get(), s);
    if (a.IsNegative() && !BN_is_zero(r.get())) BN_set_negative(r.get(), 1);
    EXPECT_SAME(a.Shr_(s), r.get(), "shr " << a.ToString(16) << " " << s);

    const TBigInteger u = a.Abs();
    const Bn ux = ToBn(u);
    EXPECT_EQ(u.BitCount(), BN_num_bits(ux.get()));
    for (int probe = 0; probe < 8; ++probe) {
      const int bit = static_cast<int>(FRng() % static_cast<unsigned>(u.BitCount() + 40));
      EXPECT_EQ(u.GetBit(bit), BN_is_bit_set(ux.get(), bit)) << bit;
    }
  }
}

// OpenSSL has no bitwise operations on whole numbers: the oracle combines the
// operands bit by bit through its bit access.
TEST_F(BigIntegerOracle, BitwiseOnNonNegativeValues) {
  for (int i = 0; i < 400; ++i) {
    const TBigInteger a = Random(1024, false), b = Random(1024, false);
    const Bn x = ToBn(a), y = ToBn(b), o = NewBn(), n = NewBn(), e = NewBn();
    BN_zero(o.get());
    BN_zero(n.get());
    BN_zero(e.get());
    const int bits = std::max(BN_num_bits(x.get()), BN_num_bits(y.get()));
    for (int bit = 0; bit < bits; ++bit) {
      const int p = BN_is_bit_set(x.get(), bit), q = BN_is_bit_set(y.get(), bit);
      if (p | q) BN_set_bit(o.get(), bit);
      if (p & q) BN_set_bit(n.get(), bit);
      if (p ^ q) BN_set_bit(e.get(), bit);
    }
    EXPECT_SAME(a.Or_(b), o.get(), "or");
    EXPECT_SAME(a.And_(b), n.get(), "and");
    EXPECT_SAME(a.Xor_(b), e.get(), "xor");
    TBigInteger self = a;
    self.XorSelf(b);
    EXPECT_SAME(self, e.get(), "xorself");
  }
}

TEST_F(BigIntegerOracle, TextAndBytes) {
  for (int i = 0; i < 1000; ++i) {
    const TBigInteger a = Random();
    const Bn x = ToBn(a);
    EXPECT_SAME(a, x.get(), "decimal");
    Bn parsed = NewBn();
    BIGNUM* raw = parsed.release();
    BN_dec2bn(&raw, a.ToString().c_str());
    parsed.reset(raw);
    EXPECT_EQ(BN_cmp(parsed.get(), x.get()), 0);
    EXPECT_EQ(TBigInteger(BnText(x.get()), 10), a);
    const int radix = 2 + static_cast<int>(FRng() % 35);
    EXPECT_EQ(TBigInteger(a.ToString(radix), radix), a) << radix;

    const TBigInteger u = a.Abs();
    const Bn ux = ToBn(u);
    Bytes be(static_cast<size_t>(BN_num_bytes(ux.get())));
    BN_bn2bin(ux.get(), be.data());
    if (be.empty()) be.push_back(0);  // our minimal form of zero is one byte
    EXPECT_EQ(u.GetBytes(), be);
    Bytes le(be.size());
    BN_bn2lebinpad(ux.get(), le.data(), static_cast<int>(le.size()));
    EXPECT_EQ(u.GetBytesLE(), le);
    EXPECT_EQ(TBigInteger(be), u);
    EXPECT_EQ(TBigInteger::GetBigIntegerLE(le), be);
    const int padded = static_cast<int>(be.size()) + static_cast<int>(FRng() % 5);
    Bytes pad(static_cast<size_t>(padded));
    BN_bn2binpad(ux.get(), pad.data(), padded);
    EXPECT_EQ(u.GetBytes(padded), pad);
    EXPECT_EQ(a.LongValue(), [&] {
      const uint64_t low = BN_is_zero(ux.get()) ? 0 : [&] {
        Bytes low8(8);
        Bn masked = NewBn();
        BN_copy(masked.get(), ux.get());
        BN_mask_bits(masked.get(), 64);
        BN_bn2binpad(masked.get(), low8.data(), 8);
        uint64_t v = 0;
        for (uint8_t byte : low8) v = (v << 8) | byte;
        return v;
      }();
      return a.IsNegative() ? 0 - low : low;
    }());
  }
}

TEST_F(BigIntegerOracle, GcdAndInverse) {
  for (int i = 0; i < 800; ++i) {
    const TBigInteger a = Random(FRng() % 2 ? 4096 : 512);
    const TBigInteger b = Random(FRng() % 2 ? 4096 : 512);
    const Bn x = ToBn(a), y = ToBn(b), r = NewBn();
    BN_gcd(r.get(), x.get(), y.get(), FCtx.get());
    EXPECT_SAME(a.gcd(b), r.get(), "gcd " << a.ToString(16) << " " << b.ToString(16));
  }
  int inverses = 0;
  for (int i = 0; i < 800; ++i) {
    const TBigInteger a = Random(FRng() % 4 ? 512 : 2048);
    const TBigInteger m = NonZero(FRng() % 4 ? 512 : 2048);
    const Bn x = ToBn(a), y = ToBn(m.Abs()), r = NewBn();
    if (m.Abs() == TBigInteger(1)) {  // every number is 0 modulo 1, its own inverse; OpenSSL refuses
      EXPECT_TRUE(a.ModInverse(m).IsZero());
      continue;
    }
    ERR_set_mark();
    const bool exists = BN_mod_inverse(r.get(), x.get(), y.get(), FCtx.get()) != nullptr;
    ERR_pop_to_mark();
    if (exists) {
      ++inverses;
      EXPECT_SAME(a.ModInverse(m), r.get(), "inverse " << a.ToString(16) << " mod " << m.ToString(16));
    } else {
      try {
        (void)a.ModInverse(m);
        ADD_FAILURE() << "inverse where OpenSSL has none: " << a.ToString(16) << " mod " << m.ToString(16);
      } catch (const EHvError& e) {
        EXPECT_EQ(e.ErrorCode(), THvErrorCode::seValueHasNoInverse);
      }
    }
  }
  EXPECT_GT(inverses, 200);
}

TEST_F(BigIntegerOracle, ModularProductsAndBarrett) {
  for (int i = 0; i < 600; ++i) {
    const TBigInteger n = NonZero(2048, false);
    n.PrepareForBarrettReduction();
    const TBigInteger a = Random(2048, false).Mod_(n), b = Random(2048, false).Mod_(n);
    const Bn x = ToBn(a), y = ToBn(b), m = ToBn(n), r = NewBn();
    BN_mod_mul(r.get(), x.get(), y.get(), m.get(), FCtx.get());
    EXPECT_SAME(a.ModMul(b, n), r.get(), "modmul");
    // Any value below b^(2k), and beyond it.
    const TBigInteger big = Random(2 * 32 * static_cast<int>(n.GetData().size()) + 64, true);
    const Bn z = ToBn(big);
    BN_nnmod(r.get(), z.get(), m.get(), FCtx.get());
    EXPECT_SAME(big.BarrettReduction(n), r.get(), "barrett " << big.ToString(16) << " mod " << n.ToString(16));
  }
}

TEST_F(BigIntegerOracle, ModPow) {
  auto check = [&](const TBigInteger& a, const TBigInteger& e, const TBigInteger& n) {
    const Bn x = ToBn(a), p = ToBn(e), m = ToBn(n.Abs()), r = NewBn();
    BN_mod_exp(r.get(), x.get(), p.get(), m.get(), FCtx.get());
    EXPECT_SAME(a.ModPow(e, n), r.get(), "modpow " << a.ToString(16) << " ^ " << e.ToString(16) << " mod " << n.ToString(16));
    EXPECT_SAME(a.ModPowPublic(e, n), r.get(), "public " << a.ToString(16) << " ^ " << e.ToString(16) << " mod " << n.ToString(16));
  };
  for (int i = 0; i < 400; ++i) {
    const TBigInteger n = NonZero(FRng() % 8 ? 256 : 1024);
    check(Random(1024, false), Random(FRng() % 2 ? 64 : 1024, false), n);
  }
  for (int bits : {2048, 3072, 4096}) {
    TBigInteger n = Random(bits, false);
    n.SetBit(bits - 1);
    check(Random(bits, false), Random(bits, false), n);
    check(Random(bits, false), TBigInteger(65537), n);
  }
  // Edge operands.
  for (const TBigInteger& n : {TBigInteger(1), TBigInteger(2), TBigInteger(-7), TBigInteger(1).Shl_(64),
                               TBigInteger(1).Shl_(64).Minus(1)}) {
    for (const TBigInteger& e : {TBigInteger(0), TBigInteger(1), TBigInteger(2), TBigInteger(1).Shl_(100)}) {
      for (const TBigInteger& a : {TBigInteger(0), TBigInteger(1), TBigInteger(3), TBigInteger(1).Shl_(200)}) check(a, e, n);
    }
  }
}

// Odd moduli around the widths of P-256's order and RSA's primes and moduli:
// exactly 4, 16 and 32 64-bit words (the unrolled Montgomery kernels), an odd
// count of 32-bit limbs, one word more or less; words of all ones and a single top bit, which drive the
// kernels' column carries and their final subtraction; bases at 0, 1 and n - 1;
// exponents whose top window is short or whose windows are mostly zero.
TEST_F(BigIntegerOracle, ModPowAtMontgomeryWidths) {
  auto check = [&](const TBigInteger& a, const TBigInteger& e, const TBigInteger& n) {
    const Bn x = ToBn(a), p = ToBn(e), m = ToBn(n), r = NewBn();
    BN_mod_exp(r.get(), x.get(), p.get(), m.get(), FCtx.get());
    EXPECT_SAME(a.ModPow(e, n), r.get(), "modpow " << a.ToString(16) << " ^ " << e.ToString(16) << " mod " << n.ToString(16));
    EXPECT_SAME(a.ModPowPublic(e, n), r.get(), "public " << a.ToString(16) << " ^ " << e.ToString(16) << " mod " << n.ToString(16));
  };
  for (int bits : {255, 256, 257, 960, 992, 1000, 1023, 1024, 1025, 1056, 1088, 2048, 2080}) {
    SCOPED_TRACE(bits);
    const TBigInteger top = TBigInteger(1).Shl_(bits - 1);
    std::vector<TBigInteger> moduli = {top.Add(1), TBigInteger(1).Shl_(bits).Minus(1),
                                       TBigInteger(1).Shl_(bits).Minus(TBigInteger(1).Shl_(bits / 2)).Add(1)};
    for (int i = 0; i < 4; ++i) moduli.push_back(Random(bits - 1, false).Or_(top).Or_(1));
    for (const TBigInteger& n : moduli) {
      const TBigInteger nMinus1 = n.Minus(1);
      const std::vector<TBigInteger> bases = {TBigInteger(0), TBigInteger(1), nMinus1, Random(bits, false).Mod_(n)};
      const std::vector<TBigInteger> exponents = {
          Random(bits, false),         nMinus1,
          TBigInteger(1).Shl_(bits / 2),  // one set bit, then zero windows
          TBigInteger(1).Shl_(bits - 7).Add(1), TBigInteger(65537), TBigInteger(1).Shl_(1021).Add(31)};
      for (const TBigInteger& a : bases) {
        for (const TBigInteger& e : exponents) check(a, e, n);
      }
    }
  }
}

// Public exponents modulo odd moduli of 1985 to 2048 bits (32 64-bit words: an
// RSA-2048 modulus), which take the AVX-512 IFMA kernel where the processor has
// it: the shortest and longest such moduli, words of all ones and a single top
// bit (the sums' carries, the final subtraction), bases at 0, 1, 2, n - 1 and
// past n, the exponents of RSA (3, 65537), long and dense ones (n - 1, random),
// 0 and 1; next to them 31 and 33 words, which do not. Each case also runs with
// the portable switch on.
TEST_F(BigIntegerOracle, ModPowPublicAtRsa2048Width) {
  auto odd = [&](int bits) { return Random(bits - 1, false).Or_(TBigInteger(1).Shl_(bits - 1)).Or_(1); };
  std::vector<TBigInteger> moduli = {TBigInteger(1).Shl_(1984).Add(1),  TBigInteger(1).Shl_(2048).Minus(1),
                                     TBigInteger(1).Shl_(2047).Add(1),
                                     TBigInteger(1).Shl_(2048).Minus(TBigInteger(1).Shl_(1024)).Add(1),
                                     odd(1985), odd(2000), odd(2047), odd(2048), odd(2048), odd(1984), odd(2049)};
  RecordProperty("ifma", ProcessorCpuFeatures().Ifma ? "yes" : "no");
  for (bool portable : {false, true}) {
    const bool previous = SetCryptoPortable(portable);
    for (const TBigInteger& n : moduli) {
      const std::vector<TBigInteger> bases = {TBigInteger(0), TBigInteger(1), TBigInteger(2), n.Minus(1), n.Add(3),
                                              Random(2048, false).Mod_(n), Random(2048, false).Mod_(n)};
      const std::vector<TBigInteger> exponents = {TBigInteger(65537), TBigInteger(3), TBigInteger(1), TBigInteger(0),
                                                  n.Minus(1), Random(2048, false)};
      for (const TBigInteger& a : bases) {
        for (const TBigInteger& e : exponents) {
          const Bn x = ToBn(a), p = ToBn(e), m = ToBn(n), r = NewBn();
          BN_mod_exp(r.get(), x.get(), p.get(), m.get(), FCtx.get());
          EXPECT_SAME(a.ModPowPublic(e, n), r.get(), "portable " << portable << " " << a.ToString(16) << " ^ "
                                                                 << e.ToString(16) << " mod " << n.ToString(16));
        }
      }
    }
    SetCryptoPortable(previous);
  }
}

// Two exponentiations together (the halves of an RSA private operation): pairs
// of odd 16-word moduli, which take the AVX-512 IFMA kernel where the processor
// has it, moduli of words of all ones or a single top bit (the lanes' carries,
// the final subtraction), exponents of unequal lengths (the longer sets the
// windows), bases at 0, 1, n - 1 and past n; and pairs that run one after the
// other (other widths, an even modulus). Each case also runs with the portable
// switch on, which keeps the processor's extensions out.
TEST_F(BigIntegerOracle, ModPowPair) {
  auto expected = [&](const TBigInteger& a, const TBigInteger& e, const TBigInteger& n) {
    const Bn x = ToBn(a), p = ToBn(e), m = ToBn(n);
    Bn r = NewBn();
    BN_mod_exp(r.get(), x.get(), p.get(), m.get(), FCtx.get());
    return r;
  };
  auto odd = [&](int bits) { return Random(bits - 1, false).Or_(TBigInteger(1).Shl_(bits - 1)).Or_(1); };
  std::vector<std::pair<TBigInteger, TBigInteger>> moduli = {
      {odd(1024), odd(1024)},
      {odd(961), odd(1024)},
      {TBigInteger(1).Shl_(1024).Minus(1), TBigInteger(1).Shl_(1023).Add(1)},
      {odd(1024), odd(960)},                        // 15 words beside 16
      {odd(1025), odd(1024)},                       // 17 words
      {odd(1024).Minus(1), odd(1024)},              // even
  };
  for (int i = 0; i < 6; ++i) moduli.emplace_back(odd(1024), odd(1000 + static_cast<int>(FRng() % 25)));
  const bool ifma = ProcessorCpuFeatures().Ifma;
  RecordProperty("ifma", ifma ? "yes" : "no");
  for (bool portable : {false, true}) {
    const bool previous = SetCryptoPortable(portable);
    for (const auto& [n1, n2] : moduli) {
      const std::vector<std::pair<TBigInteger, TBigInteger>> bases = {
          {TBigInteger(0), TBigInteger(1)},
          {n1.Minus(1), n2.Minus(1)},
          {n1.Add(5), Random(2048, false)},
          {Random(1024, false), Random(1024, false)}};
      const std::vector<std::pair<TBigInteger, TBigInteger>> exponents = {
          {Random(1024, false), Random(1024, false)},
          {n1.Minus(1), TBigInteger(65537)},
          {TBigInteger(0), TBigInteger(1)},
          {TBigInteger(1).Shl_(700), Random(1024, false).Or_(TBigInteger(1).Shl_(1023))}};
      for (const auto& [a1, a2] : bases) {
        for (const auto& [e1, e2] : exponents) {
          const auto [r1, r2] = TBigInteger::ModPowPair(a1, e1, n1, a2, e2, n2);
          const std::string what = " portable " + std::to_string(portable) + " n " + n1.ToString(16) + " / " +
                                   n2.ToString(16) + " a " + a1.ToString(16) + " / " + a2.ToString(16) + " e " +
                                   e1.ToString(16) + " / " + e2.ToString(16);
          EXPECT_SAME(r1, expected(a1, e1, n1).get(), "first" << what);
          EXPECT_SAME(r2, expected(a2, e2, n2).get(), "second" << what);
        }
      }
    }
    SetCryptoPortable(previous);
  }
}

TEST_F(BigIntegerOracle, Primality) {
  int primes = 0;
  for (int i = 0; i < 150; ++i) {
    TBigInteger v = Random(FRng() % 3 ? 64 : 256, false);
    if (FRng() % 2) v = v.Or_(1);
    const Bn x = ToBn(v);
    const int expected = BN_check_prime(x.get(), FCtx.get(), nullptr);
    primes += expected;
    EXPECT_EQ(v.IsProbablePrime(8), expected == 1) << v.ToString();
  }
  // Primes OpenSSL made, and products of two of them.
  for (int bits : {64, 128, 256, 512}) {
    const Bn p = NewBn(), q = NewBn(), pq = NewBn();
    ASSERT_EQ(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(BN_generate_prime_ex(q.get(), bits, 0, nullptr, nullptr, nullptr), 1);
    BN_mul(pq.get(), p.get(), q.get(), FCtx.get());
    EXPECT_TRUE(TBigInteger(BnText(p.get()), 10).IsProbablePrime(8)) << bits;
    EXPECT_FALSE(TBigInteger(BnText(pq.get()), 10).IsProbablePrime(8)) << bits;
  }
  EXPECT_GT(primes, 5);
}

// What `openssl prime` says of a decimal number (its last line).
std::string OpenSslPrime(const std::string& decimal) {
  std::string out;
  FILE* pipe = popen(("openssl prime " + decimal + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe)) out = buffer;
  pclose(pipe);
  return out;
}

// Our prime generator's results are primes for OpenSSL too, in the library and
// on the command line.
TEST_F(BigIntegerOracle, GeneratedPrimes) {
  THvRandom rand;
  for (int bits : {64, 256, 512, 512, 512}) {
    const TBigInteger p = TBigInteger::GenPseudoPrime(bits, 10, rand);
    EXPECT_EQ(p.BitCount(), bits);
    EXPECT_EQ(BN_check_prime(ToBn(p).get(), FCtx.get(), nullptr), 1) << p.ToString();
    if (bits == 512) {
      EXPECT_NE(OpenSslPrime(p.ToString()).find(") is prime"), std::string::npos) << p.ToString();
    }
  }
  EXPECT_NE(OpenSslPrime("561").find("is not prime"), std::string::npos);
  EXPECT_FALSE(TBigInteger(561).IsProbablePrime(10));
}

// Binary fields against BN_GF2m_* over the standard curve polynomials (where
// inverses exist) and random trinomials and pentanomials (products only).
TEST_F(BigIntegerOracle, BinaryFields) {
  std::vector<std::vector<int>> polys = {
      {163, 7, 6, 3, 0}, {233, 74, 0}, {283, 12, 7, 5, 0}, {409, 87, 0}, {571, 10, 5, 2, 0}};
  const size_t irreducible = polys.size();
  for (int i = 0; i < 20; ++i) {
    const int m = 33 + static_cast<int>(FRng() % 600);
    std::vector<int> terms{m};
    const int middle = FRng() % 2 ? 1 : 3;
    std::vector<int> picks;
    while (static_cast<int>(picks.size()) < middle) {
      const int k = 1 + static_cast<int>(FRng() % static_cast<unsigned>(m - 1));
      if (std::find(picks.begin(), picks.end(), k) == picks.end()) picks.push_back(k);
    }
    std::sort(picks.rbegin(), picks.rend());
    terms.insert(terms.end(), picks.begin(), picks.end());
    terms.push_back(0);
    polys.push_back(terms);
  }
  for (size_t pi = 0; pi < polys.size(); ++pi) {
    const std::vector<int>& terms = polys[pi];
    TBigInteger f;
    for (int t : terms) f.SetBit(t);
    f.PrepareForGF2mCalc();
    std::vector<int> arr = terms;
    arr.push_back(-1);
    const int m = terms[0];
    for (int i = 0; i < 25; ++i) {
      const TBigInteger a = Random(2 * m, false), b = Random(m, false);
      const Bn x = ToBn(a), y = ToBn(b), r = NewBn();
      BN_GF2m_mod_arr(r.get(), x.get(), arr.data());
      EXPECT_SAME(a.Mod_GF2m(f), r.get(), "gf mod, m=" << m);
      BN_GF2m_mod_mul_arr(r.get(), x.get(), y.get(), arr.data(), FCtx.get());
      EXPECT_SAME(a.ModMul_GF2m(b, f), r.get(), "gf mul, m=" << m);
      BN_GF2m_mod_sqr_arr(r.get(), x.get(), arr.data(), FCtx.get());
      EXPECT_SAME(a.ModSqr_GF2m(f), r.get(), "gf sqr, m=" << m);
      if (pi < irreducible && !a.Mod_GF2m(f).IsZero() && !b.Mod_GF2m(f).IsZero()) {
        BN_GF2m_mod_inv_arr(r.get(), x.get(), arr.data(), FCtx.get());
        EXPECT_SAME(a.ModInv_GF2m(f), r.get(), "gf inv, m=" << m);
        BN_GF2m_mod_div_arr(r.get(), x.get(), y.get(), arr.data(), FCtx.get());
        EXPECT_SAME(a.ModDiv_GF2m(b, f), r.get(), "gf div, m=" << m);
      }
    }
  }
}

}  // namespace
}  // namespace tarnell
