// Scalar multiplication on the NIST prime curves P-256 and P-384 with fields of
// their own: fixed-width 64-bit words in Montgomery form (4 and 6 words; P-256's
// products, squares, sums and differences on MULX/ADX where the processor has
// them, else the portable C++ words), projective points with the complete
// addition formula for a = -3 (Renes, Costello and Batina, "Complete addition
// formulas for prime order elliptic curves", 2015), and signed 5-bit digits over
// a masked read of the point's multiples 0..16 (each window's five doublings in
// Jacobian coordinates, which have no exceptional case on a curve without points
// of order two). The generator has a comb (j·16^i·G for every 4-bit digit
// position i, precomputed in TdsQuarnPrimeCurveTables.h by
// scripts/gen-prime-curve-tables.py): one addition per digit and no doubling. No
// formula has an exceptional case, so neither the sequence of field operations
// nor the memory touched depends on the scalar (nor, beyond whether it is the
// generator, on the point): one routine serves secret and public scalars alike.
// Both curves share one template over a field type; a curve is its prime's words
// and Montgomery multiplier. THvECCryptography hands these two curves here and
// keeps its general code for the others.
#pragma once

#include <cstdint>

#include "crypto/HvBigInteger.h"

namespace tarnell::primecurve {

enum class TOwnField : uint8_t { None, P256, P384 };

// The curve with a field of its own whose p, a, b, n and G these are; None for any other.
TOwnField Find(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
               const TBigInteger& gx, const TBigInteger& gy);

// k·(x, y) for an affine point on the curve and 0 <= k < n, into (rx, ry);
// false when the result is the point at infinity (k = 0).
bool MulPoint(TOwnField curve, const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
              TBigInteger& ry);

// u1·G + u2·(x, y) for 0 <= u1, u2 < n (a signature check), summed before the
// one inversion of the affine form; false when the sum is the point at infinity.
bool MulAddPoint(TOwnField curve, const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                 const TBigInteger& u2, TBigInteger& rx, TBigInteger& ry);

// The field's operations on the words of a and b as they stand (taken as
// Montgomery forms), through the field code the multiplications run on now:
// a·b·2^(-64N), a²·2^(-64N), a + b, a - b and a/2 modulo p, for 0 <= a, b < p.
// The oracle tests compare each field code's answers on edge values with another
// implementation's.
struct TFieldResults {
  TBigInteger product, square, sum, difference, half;
};
TFieldResults FieldOperations(TOwnField curve, const TBigInteger& a, const TBigInteger& b);

// The field code the curve's multiplications run on now: "MULX/ADX" for P-256
// on a processor with those instructions (unless the portable switch is on,
// KdCpuFeatures.h), else "portable".
const char* KernelName(TOwnField curve);

}  // namespace tarnell::primecurve
