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
  // R mod n: 1 in Montgomery form.
  const Word* One() const noexcept { return FOne.data(); }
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
  std::vector<Word> FOne;      // R mod n
  std::vector<Word> FScratch;  // the kernels' multipliers: K words
  // The kernels for this width.
  void (*FMul)(size_t width, const Word* a, const Word* b, const Word* n, Word n0, Word* m, Word* r) noexcept;
  void (*FSqr)(size_t width, const Word* a, const Word* n, Word n0, Word* m, Word* r) noexcept;
};

// Montgomery arithmetic for odd moduli of 961 to 1024 bits (16 64-bit words:
// the primes of RSA-2048) on AVX-512 IFMA, L moduli at once: a value is L
// blocks of 24 words, block l holding a number modulo the l-th modulus in 20
// limbs of 52 bits (the top four words 0), R = 2^1040. A product multiplies
// block by block, the blocks' steps interleaved (one product's steps wait on
// each other; two products keep the multipliers busy), which is how the two
// halves of an RSA private operation run together. Products are "almost"
// Montgomery: inputs below 2n give a result below 2n (4n < R), so none ends in
// a subtraction; FromMontgomery makes the value exact. Fixed-time like
// TMontgomeryModulus. Only for processors with IFMA (CryptoCpuFeatures().Ifma);
// one object serves one thread.
template <size_t L>
class TMontgomeryIfma {
 public:
  using Word = uint64_t;
  static constexpr size_t kLanes = L;
  static constexpr size_t kModulusWords = 16;

  // n[l] is normalised, odd and of kModulusWords words; rr[l] is MontgomerySquare(*n[l]).
  TMontgomeryIfma(const Limbs* const* n, const Limbs* const* rr);
  TMontgomeryIfma(const TMontgomeryIfma&) = delete;
  TMontgomeryIfma& operator=(const TMontgomeryIfma&) = delete;

  // Words of a value in this form.
  size_t Width() const noexcept { return 24 * L; }
  const Word* One() const noexcept { return FOne.data(); }
  void MulMod(const Word* a, const Word* b, Word* r) noexcept;
  void SqrMod(const Word* a, Word* r) noexcept { MulMod(a, a, r); }
  // From L blocks of kModulusWords 64-bit words (each below its modulus) into
  // this form (r does not alias x), and back.
  void ToMontgomery(const Word* x, Word* r) noexcept;
  void FromMontgomery(const Word* x, Word* r) noexcept;

 private:
  Word FK0[L];                 // -n⁻¹ mod 2^52
  std::vector<Word> FN;        // the moduli in 52-bit limbs
  std::vector<Word> FN64;      // and in 64-bit words
  std::vector<Word> FRR;       // R² mod n in 52-bit limbs
  std::vector<Word> FOne;      // R mod n in 52-bit limbs
};

}  // namespace tarnell::bigint
