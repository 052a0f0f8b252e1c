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

// The Barrett constant of n (k limbs, b = 2^32): ⌊(b^(2k) - 1) / n⌋, which is
// ⌊b^(2k) / n⌋ except when n divides b^(2k), and always fits in k + 1 limbs.
Limbs BarrettConstant(const Limbs& n);

// Fixed-width arithmetic modulo n for exponentiation with a secret exponent:
// every operand has exactly Width() limbs and is below n, and the work done
// depends on Width() alone, never on the values (no early exit, no
// data-dependent branch or index).
class TBarrettModulus {
 public:
  // `mu` is BarrettConstant(n); n is normalised and non-zero.
  TBarrettModulus(const Limbs& n, const Limbs& mu);
  TBarrettModulus(const TBarrettModulus&) = delete;
  TBarrettModulus& operator=(const TBarrettModulus&) = delete;
  ~TBarrettModulus();  // wipes the scratch limbs

  size_t Width() const noexcept { return FK; }
  // r = t mod n for t of 2 * Width() limbs; r has Width() limbs.
  void Reduce(const uint32_t* t, uint32_t* r) noexcept;
  // r = a * b mod n; r may alias a or b.
  void MulMod(const uint32_t* a, const uint32_t* b, uint32_t* r) noexcept;

 private:
  size_t FK;
  Limbs FN;   // k + 1 limbs (top limb 0)
  Limbs FMu;  // k + 1 limbs
  Limbs FProduct;  // scratch: 2k limbs
  Limbs FQ;        // scratch: 2k + 2 limbs
  Limbs FR;        // scratch: k + 1 limbs
};

}  // namespace tarnell::bigint
