// TBigInteger: the arbitrary-precision signed integer of the public-key code
// (RSA, DSA, Diffie-Hellman, prime- and binary-field curves), with its byte
// and text forms.
//
// A value is a sign and a magnitude of 32-bit limbs, least significant first,
// with no leading zero limbs (zero has none). Where a caller sees limbs
// (GetData, IntValue, LongValue) a negative value shows its two's complement.
// Every operation returns a new value, except those marked "in place".
// Destroying or overwriting a value wipes its limbs.
//
// Failures raise EHvError with the codes of the big-integer texts (bad
// arguments seInvalidInputArgs, sign errors seNegativeUnderflow /
// sePositiveOverflow, seValueHasNoInverse, seInvalidBigIntegerRadix,
// seNotPositiveExponents); a zero divisor raises EDivByZero.
//
// A value used as a modulus caches its Barrett constant or its Montgomery R²
// (prime fields) or the positions of its terms (binary fields) the first time
// it is needed; the
// cache is built once under the value's own lock, so one modulus may serve
// several threads at once. Copies never carry the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Bcd.h"
#include "core/KdExceptions.h"
#include "core/KdStrings.h"

namespace tarnell {

class THvRandom;

// Integer division or reduction by zero.
class EDivByZero : public Exception {
 public:
  EDivByZero() : Exception("Division by zero") {}
};

class TBigInteger {
 public:
  using Limbs = std::vector<uint32_t>;

  TBigInteger() = default;
  TBigInteger(int64_t value);  // NOLINT(google-explicit-constructor): integers mix freely
  // With isPositive the 64 bits are read as unsigned (-1 gives 2^64 - 1).
  TBigInteger(int64_t value, bool isPositive);
  // Text in `radix` (2..36, digits 0-9 then A-Z in either case), trimmed, with
  // an optional leading "-"; the empty text is 0.
  TBigInteger(std::string_view text, int radix);
  // Unsigned big-endian bytes (all, or `count` from `offset`).
  explicit TBigInteger(const Bytes& data);
  TBigInteger(const Bytes& data, int offset, int count);
  // Unsigned, 32-bit words most significant first.
  explicit TBigInteger(const std::vector<uint32_t>& words);
  // The Precision digits of a decimal as one unsigned integer (sign and point ignored).
  explicit TBigInteger(const TBcd& value);

  TBigInteger(const TBigInteger& src);
  TBigInteger(TBigInteger&& src) noexcept;
  TBigInteger& operator=(const TBigInteger& src);
  TBigInteger& operator=(TBigInteger&& src) noexcept;
  ~TBigInteger();

  // Arithmetic (signed).
  TBigInteger Add(const TBigInteger& bi) const;
  TBigInteger Minus(const TBigInteger& bi) const;
  TBigInteger Negate() const;
  TBigInteger Abs() const;
  TBigInteger Mul(const TBigInteger& bi) const;
  // Quotient truncated towards zero.
  TBigInteger Div_(const TBigInteger& bi) const;
  // The least non-negative residue modulo |bi|.
  TBigInteger Mod_(const TBigInteger& bi) const;
  // self * bi reduced by `modulus` (prepared on first use).
  TBigInteger ModMul(const TBigInteger& bi, const TBigInteger& modulus) const;
  // self^exp mod |n|, for a base and exponent >= 0. Its running time depends
  // only on the lengths of the operands, never on the exponent's bits, so a
  // private exponent (RSA, DH) may be used. An odd n runs on Montgomery
  // arithmetic, an even one on Barrett reduction.
  TBigInteger ModPow(const TBigInteger& exp, const TBigInteger& n) const;
  // (base1^exp1 mod |n1|, base2^exp2 mod |n2|) with ModPow's fixed time. Two
  // odd moduli of 961 to 1024 bits (RSA-2048's primes) on a processor with
  // AVX-512 IFMA run both exponentiations in one loop, each step a product on
  // either side computed together; other moduli run one after the other.
  static std::pair<TBigInteger, TBigInteger> ModPowPair(const TBigInteger& base1, const TBigInteger& exp1,
                                                        const TBigInteger& n1, const TBigInteger& base2,
                                                        const TBigInteger& exp2, const TBigInteger& n2);
  // The same for a public exponent (an RSA public operation, a signature check):
  // square and multiply, so the time shows the exponent's bits. An odd modulus
  // of 1985 to 2048 bits (RSA-2048's) on a processor with AVX-512 IFMA runs on
  // 52-bit limbs, every other one on ModPow's arithmetic.
  TBigInteger ModPowPublic(const TBigInteger& exp, const TBigInteger& n) const;
  // The kernels these take now (the processor's extensions, the portable
  // switch), named for the benchmarks: ModPowPublic modulo n, ModPowPair modulo n1 and n2.
  static const char* PublicPowKernel(const TBigInteger& n);
  static const char* PairPowKernel(const TBigInteger& n1, const TBigInteger& n2);
  // x in [0, |modulus|) with self * x = 1 (mod modulus).
  TBigInteger ModInverse(const TBigInteger& modulus) const;
  TBigInteger gcd(const TBigInteger& bi) const;
  TBigInteger Max_(const TBigInteger& bi) const { return Less(bi) ? bi : *this; }
  TBigInteger Min_(const TBigInteger& bi) const { return Less(bi) ? *this : bi; }

  // Bits and shifts.
  TBigInteger Shl_(int shiftVal) const;
  // Arithmetic shift: rounds towards minus infinity.
  TBigInteger Shr_(int shiftVal) const;
  void Shr_1();                 // in place
  void SetBit(int bitNum);      // in place
  int GetBit(int bitNum) const;  // of the magnitude; 0 beyond it
  // Bitwise on two's complement (meant for non-negative values).
  TBigInteger Or_(const TBigInteger& bi) const;
  TBigInteger And_(const TBigInteger& bi) const;
  TBigInteger Xor_(const TBigInteger& bi) const;
  void XorSelf(const TBigInteger& bi);  // in place
  // Significant bits of a non-negative value; seNegativeUnderflow for a negative one.
  int BitCount() const;
  bool IsNegative() const noexcept { return FNegative; }
  bool IsOdd() const noexcept { return !FMag.empty() && (FMag[0] & 1) != 0; }
  bool IsZero() const noexcept { return FMag.empty(); }
  // The low 64 / 32 bits of the two's complement.
  uint64_t LongValue() const noexcept;
  uint32_t IntValue() const noexcept { return static_cast<uint32_t>(LongValue()); }

  // Comparisons (signed).
  int CompareTo(const TBigInteger& bi) const noexcept;
  bool Equal(const TBigInteger& bi) const noexcept { return CompareTo(bi) == 0; }
  bool NotEqual(const TBigInteger& bi) const noexcept { return CompareTo(bi) != 0; }
  bool Greater(const TBigInteger& bi) const noexcept { return CompareTo(bi) > 0; }
  bool Less(const TBigInteger& bi) const noexcept { return CompareTo(bi) < 0; }
  bool GreaterOrEqual(const TBigInteger& bi) const noexcept { return CompareTo(bi) >= 0; }
  bool LessOrEqual(const TBigInteger& bi) const noexcept { return CompareTo(bi) <= 0; }
  friend bool operator==(const TBigInteger& a, const TBigInteger& b) noexcept { return a.Equal(b); }

  // Conversions.
  std::string ToString() const { return ToString(10); }
  std::string ToString(int radix) const;
  // Minimal unsigned big-endian bytes (one 0x00 for zero); `count` pads with
  // leading zeros to exactly that length (-1: minimal).
  Bytes GetBytes() const;
  Bytes GetBytes(int count) const;
  Bytes GetBytesLE() const;
  // The limbs, least significant first (a negative value's two's complement
  // over as many limbs as its magnitude has; one limb 0 for zero).
  Limbs GetData() const;
  // Writes GetBytes of `bi` little-endian into dest at offset; answers the count.
  static int PutBigIntegerLE(const TBigInteger& bi, Bytes& dest, int offset);
  // `count` little-endian bytes at `offset` (or all) as minimal big-endian bytes.
  static Bytes GetBigIntegerLE(const Bytes& src, int offset, int count);
  static Bytes GetBigIntegerLE(const Bytes& src) { return GetBigIntegerLE(src, 0, static_cast<int>(src.size())); }

  // Prime fields.
  void PrepareForBarrettReduction() const;
  // self mod the prepared modulus n (seInvalidInputArgs when n is not prepared).
  TBigInteger BarrettReduction(const TBigInteger& n) const;
  // In place: a random number of exactly `bits` bits (bits >= 1) from `rand`.
  void GenRandomBits(int bits, THvRandom& rand);
  static TBigInteger GenPseudoPrime(int bits, int confidence, THvRandom& rand);
  bool IsProbablePrime(int confidence) const;

  // Binary fields: polynomials over GF(2), bit i the coefficient of x^i, by a
  // trinomial or pentanomial modulus.
  void PrepareForGF2mCalc() const;
  TBigInteger Mod_GF2m(const TBigInteger& modulus) const;
  TBigInteger ModSqr_GF2m(const TBigInteger& modulus) const;
  TBigInteger ModMul_GF2m(const TBigInteger& bi, const TBigInteger& modulus) const;
  TBigInteger ModInv_GF2m(const TBigInteger& modulus) const;
  TBigInteger ModDiv_GF2m(const TBigInteger& bi, const TBigInteger& modulus) const;

  // Multiply-and-reduce steps done by ModPow on this thread so far; tests and
  // benchmarks read it to check that the count follows the operand lengths only.
  static uint64_t ModPowSteps() noexcept;

 private:
  TBigInteger(Limbs magnitude, bool negative);
  static Limbs PowMod(const Limbs& base, const Limbs& exp, const TBigInteger& n, bool secret);
  static Limbs PublicPowIfma(const Limbs& base, const Limbs& exp, const TBigInteger& n);
  void Normalize() noexcept;
  void DropPreparation() noexcept;
  // The cached Barrett constant, or nullptr before PrepareForBarrettReduction.
  const Limbs* BarrettConstant() const noexcept { return FConstant.load(std::memory_order_acquire); }
  // R² mod self for Montgomery arithmetic (odd self; prepared on demand).
  const Limbs& MontgomerySquare() const;
  // The same for the 52-bit limbs of the IFMA kernels.
  const Limbs& MontgomerySquareIfma() const;
  // The positions of the modulus's terms, highest first (prepared on demand).
  const std::vector<int>& PolyTerms() const;

  Limbs FMag;
  bool FNegative = false;
  mutable std::mutex FLock;
  mutable std::atomic<const Limbs*> FConstant{nullptr};
  mutable std::atomic<const Limbs*> FMontgomery{nullptr};
  mutable std::atomic<const Limbs*> FMontgomeryIfma{nullptr};
  mutable std::atomic<const std::vector<int>*> FPolyArray{nullptr};
};

}  // namespace tarnell
