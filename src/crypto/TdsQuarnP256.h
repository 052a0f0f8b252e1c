// Scalar multiplication on NIST P-256 (secp256r1) with a field of its own:
// four 64-bit words in Montgomery form, projective points with the complete
// addition and doubling formulas for a = -3 (Renes, Costello and Batina,
// "Complete addition formulas for prime order elliptic curves", 2015), and a
// fixed 4-bit window with masked table reads (each window's doublings in
// Jacobian coordinates, which have no exceptional case on this curve's doubling
// side). The generator has a comb of its
// own (j·16^i·G for every 4-bit digit position i, built once): 64 additions and
// no doubling. No formula has an exceptional case, so neither the sequence of
// field operations nor the memory touched depends on the scalar (nor, beyond
// whether it is the generator, on the point): one routine serves secret and
// public scalars alike. THvECCryptography hands P-256 here and keeps its general code
// for the other curves.
#pragma once

#include "crypto/HvBigInteger.h"

namespace tarnell::p256 {

// True when p, a, b, n and G are P-256's.
bool IsP256(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
            const TBigInteger& gx, const TBigInteger& gy);

// k·(x, y) for an affine point on the curve and 0 <= k < n, into (rx, ry);
// false when the result is the point at infinity (k = 0).
bool MulPoint(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx, TBigInteger& ry);

// u1·G + u2·(x, y) for 0 <= u1, u2 < n (a signature check), summed before the
// one inversion of the affine form; false when the sum is the point at infinity.
bool MulAddPoint(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y, const TBigInteger& u2,
                 TBigInteger& rx, TBigInteger& ry);

}  // namespace tarnell::p256
