// Magnitude arithmetic under TBigInteger: unsigned numbers as vectors of 32-bit
// limbs, least significant first. Inputs are normalised (no leading zero
// limbs; zero is empty) unless a function says otherwise, and so are results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnell::bigint {

using Limbs = std::vector<uint32_t>;

void Trim(Limbs& a) noexcept;
int Compare(const Limbs& a, const Limbs& b) noexcept;
size_t BitLength(const Limbs& a) noexcept;

Limbs Add(const Limbs& a, const Limbs& b);
// a - b for a >= b.
Limbs Sub(const Limbs& a, const Limbs& b);
Limbs Mul(const Limbs& a, const Limbs& b);
// Quotient and remainder of a / b for b != 0 (either output may be null).
void DivMod(const Limbs& a, const Limbs& b, Limbs* quotient, Limbs* remainder);
// In place a = a / d; answers a mod d (d != 0).
uint32_t DivSmall(Limbs& a, uint32_t d) noexcept;
// a mod d (d != 0).
uint32_t ModSmall(const Limbs& a, uint32_t d) noexcept;
// In place a = a * m + add.
void MulAddSmall(Limbs& a, uint32_t m, uint32_t add);
Limbs ShiftLeft(const Limbs& a, size_t bits);
Limbs ShiftRight(const Limbs& a, size_t bits);

// The greatest common divisor (Euclid).
Limbs Gcd(Limbs a, Limbs b);
// The inverse of a modulo m (0 < a < m) into `inverse`; false when there is none.
bool InverseMod(const Limbs& a, const Limbs& m, Limbs& inverse);

// Barrett reduction works on 64-bit words (B = 2^64). For n of K such words
// its constant is ⌊(B^(2K) - 1) / n⌋: ⌊B^(2K) / n⌋ except when n divides
// B^(2K), and it always fits in K + 1 words. Returned as 32-bit limbs.
Limbs BarrettConstant(const Limbs& n);

// Fixed-width arithmetic modulo n for exponentiation with a secret exponent:
// every operand has exactly Width() 64-bit words and is below n, and the work
// done depends on Width() alone, never on the values (no early exit, no
// data-dependent branch or index).
class TBarrettModulus {
 public:
  using Word = uint64_t;
  static constexpr size_t kLanes = 1;

  // `mu` is BarrettConstant(n); n is normalised and non-zero.
  TBarrettModulus(const Limbs& n, const Limbs& mu);
  TBarrettModulus(const TBarrettModulus&) = delete;
  TBarrettModulus& operator=(const TBarrettModulus&) = delete;
  ~TBarrettModulus();  // wipes the scratch words

  size_t Width() const noexcept { return FK; }
  // x as `count` words (x must fit) / words back to limbs.
  static std::vector<Word> ToWords(const Limbs& x, size_t count);
  static Limbs FromWords(const Word* x, size_t count);
  // r = t mod n for t of 2 * Width() words; r has Width() words.
  void Reduce(const Word* t, Word* r) noexcept;
  // r = a * b mod n and r = a^2 mod n; r may alias a or b.
  void MulMod(const Word* a, const Word* b, Word* r) noexcept;
  void SqrMod(const Word* a, Word* r) noexcept;

 private:
  size_t FK;
  std::vector<Word> FN;        // K + 1 words (top word 0)
  std::vector<Word> FMu;       // K + 1 words
  std::vector<Word> FProduct;  // scratch: 2K words
  std::vector<Word> FQ;        // scratch: 2K + 2 words
  std::vector<Word> FR;        // scratch: K + 1 words
};

// R² mod n for Montgomery arithmetic modulo an odd n of K 64-bit words, R = 2^(64K).
Limbs MontgomerySquare(const Limbs& n);

// Montgomery arithmetic modulo an odd n of K 64-bit words, R = 2^(64K): a value
// x is held as x·R mod n, so a product needs no division. Fixed-width and
// fixed-time like TBarrettModulus: operands have exactly Width() words and are
// below n. No allocation after construction; one object serves one thread.
class TMontgomeryModulus {
 public:
  using Word = uint64_t;
  static constexpr size_t kLanes = 1;

  // n is normalised and odd; rr is MontgomerySquare(n).
  TMontgomeryModulus(const Limbs& n, const Limbs& rr);
  TMontgomeryModulus(const TMontgomeryModulus&) = delete;
  TMontgomeryModulus& operator=(const TMontgomeryModulus&) = delete;
  ~TMontgomeryModulus();  // wipes the scratch words

  size_t Width() const noexcept { return FK; }
  // r = a·b·R⁻¹ mod n and r = a²·R⁻¹ mod n; r may alias a or b.
  void MulMod(const Word* a, const Word* b, Word* r) noexcept;
  void SqrMod(const Word* a, Word* r) noexcept;
  // Into Montgomery form (x < n) and out of it.
  void ToMontgomery(const Word* x, Word* r) noexcept { MulMod(x, FRR.data(), r); }
  void FromMontgomery(const Word* x, Word* r);

 private:
  size_t FK;
  Word FN0;                    // -n⁻¹ mod 2^64
  std::vector<Word> FN;        // K words
  std::vector<Word> FRR;       // R² mod n
  std::vector<Word> FScratch;  // the kernels' multipliers: K words
  // The kernels for this width.
  void (*FMul)(size_t width, const Word* a, const Word* b, const Word* n, Word n0, Word* m, Word* r) noexcept;
  void (*FSqr)(size_t width, const Word* a, const Word* n, Word n0, Word* m, Word* r) noexcept;
};

// The 64-bit words of n.
inline size_t WordCount(const Limbs& n) noexcept { return (n.size() + 1) / 2; }

// The 52-bit limbs of the IFMA kernels for moduli of `words` 64-bit words: R =
// 2^(52·limbs) is the first such power at least 4·2^(64·words), so that products
// of values below 2n stay below 2n.
constexpr size_t IfmaLimbs(size_t words) noexcept { return (64 * words + 2 + 51) / 52; }

// R² mod n for R = 2^rBits (R above n; n odd).
Limbs MontgomerySquare(const Limbs& n, size_t rBits);

// Montgomery arithmetic on AVX-512 IFMA for odd moduli of exactly W 64-bit
// words, L moduli at once: a value is L blocks of kBlockWords words, block l
// holding a number modulo the l-th modulus in IfmaLimbs(W) limbs of 52 bits
// (the words above them 0), R = 2^(52·IfmaLimbs(W)). Products are "almost"
// Montgomery: inputs below 2n give a result below 2n (4n ≤ R), so none ends in a
// subtraction; FromMontgomery makes the value exact. Fixed-time like
// TMontgomeryModulus, and no allocation. Only for processors with IFMA
// (CryptoCpuFeatures().Ifma); one object serves one thread.
//
// A product takes one limb of the multiplier per step; the Montgomery
// multiplier of each step is chosen in general registers from exact sums of the
// lowest limbs while the vector registers add the rest, so the steps do not
// wait on the vector multipliers' latency, and the steps of the L moduli
// alternate. Two shapes are built: TMontgomeryIfma<2, 16> runs the two halves
// of an RSA-2048 private operation together (the primes, 961 to 1024 bits, 20
// limbs in three 512-bit registers), TMontgomeryIfma<1, 32> an RSA-2048 public
// operation (moduli of 1985 to 2048 bits, 40 limbs in five registers).
template <size_t L, size_t W>
class TMontgomeryIfma {
 public:
  using Word = uint64_t;
  static constexpr size_t kLanes = L;
  static constexpr size_t kModulusWords = W;
  static constexpr size_t kBlockWords = (IfmaLimbs(W) + 7) / 8 * 8;

  // n[l] is normalised, odd and of W words; rr[l] is MontgomerySquare(*n[l], 52 * IfmaLimbs(W)).
  TMontgomeryIfma(const Limbs* const* n, const Limbs* const* rr) noexcept;
  TMontgomeryIfma(const TMontgomeryIfma&) = delete;
  TMontgomeryIfma& operator=(const TMontgomeryIfma&) = delete;
  ~TMontgomeryIfma();  // wipes the moduli's constants

  // R² mod n for this form's R, n as for the constructor; for one modulus
  // (L = 1), on the kernel itself: 2^(r+j) mod n by a short division, then t
  // Montgomery squarings, each of which takes 2^(r+x) to 2^(r+2x), for r =
  // 52·IfmaLimbs(W) = 2^t·j. A division of R² itself by a 2048-bit n costs
  // more than a signature check.
  static Limbs MontgomerySquare(const Limbs& n)
    requires(L == 1);

  // Words of a value in this form.
  size_t Width() const noexcept { return L * kBlockWords; }
  void MulMod(const Word* a, const Word* b, Word* r) noexcept;
  void SqrMod(const Word* a, Word* r) noexcept { MulMod(a, a, r); }
  // From L blocks of W 64-bit words (each below its modulus) into this form (r
  // does not alias x), and back.
  void ToMontgomery(const Word* x, Word* r) noexcept;
  void FromMontgomery(const Word* x, Word* r) noexcept;

 private:
  Word FK0[L];                 // -n⁻¹ mod 2^52
  Word FN[L * kBlockWords];    // the moduli in 52-bit limbs
  Word FN64[L * W];            // and in 64-bit words
  Word FRR[L * kBlockWords];   // R² mod n in 52-bit limbs
};

}  // namespace tarnell::bigint
