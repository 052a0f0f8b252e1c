// TBigInteger's binary-field side: polynomials over GF(2) modulo a trinomial
// or pentanomial (the reduction polynomials of the standard binary curves).
#include <algorithm>
#include <bit>

#include "crypto/HvBigInteger.h"
#include "crypto/HvBigIntegerMath.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace bi = bigint;

namespace {

// Bit i of a nibble moved to bit 2i: the square of a 4-term polynomial.
constexpr uint8_t kSpread4[16] = {0x00, 0x01, 0x04, 0x05, 0x10, 0x11, 0x14, 0x15,
                                  0x40, 0x41, 0x44, 0x45, 0x50, 0x51, 0x54, 0x55};

uint32_t Spread16(uint32_t half) {
  uint32_t out = 0;
  for (int nibble = 0; nibble < 4; ++nibble) out |= uint32_t{kSpread4[(half >> (4 * nibble)) & 15]} << (8 * nibble);
  return out;
}

// Carry-less 32 x 32 -> 64 product, three bits of b at a time over a table of
// the eight multiples of a (the top window holds only bits 30 and 31, so no
// entry shifted there passes 64 bits).
uint64_t ClMul32(uint32_t a, uint32_t b) {
  uint64_t table[8];
  table[0] = 0;
  table[1] = a;
  table[2] = uint64_t{a} << 1;
  table[3] = table[2] ^ a;
  table[4] = uint64_t{a} << 2;
  table[5] = table[4] ^ a;
  table[6] = table[4] ^ table[2];
  table[7] = table[6] ^ a;
  uint64_t r = 0;
  for (int shift = 0; shift < 32; shift += 3) r ^= table[(b >> shift) & 7] << shift;
  return r;
}

// Carry-less 64 x 64 -> 128 product (Karatsuba over three 32-bit products),
// XORed into r[0..3].
void ClMul64Into(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1, uint32_t* r) {
  const uint64_t lo = ClMul32(a0, b0);
  const uint64_t hi = ClMul32(a1, b1);
  const uint64_t mid = ClMul32(a0 ^ a1, b0 ^ b1) ^ lo ^ hi;
  r[0] ^= static_cast<uint32_t>(lo);
  r[1] ^= static_cast<uint32_t>(lo >> 32) ^ static_cast<uint32_t>(mid);
  r[2] ^= static_cast<uint32_t>(hi) ^ static_cast<uint32_t>(mid >> 32);
  r[3] ^= static_cast<uint32_t>(hi >> 32);
}

int Degree(const bi::Limbs& a) { return static_cast<int>(bi::BitLength(a)) - 1; }

void XorInto(bi::Limbs& a, const bi::Limbs& b) {
  if (a.size() < b.size()) a.resize(b.size(), 0);
  for (size_t i = 0; i < b.size(); ++i) a[i] ^= b[i];
  bi::Trim(a);
}

// In place: a modulo the polynomial whose term positions are p (highest first).
// Whole words above the degree's word are folded down first, then the part of
// that word at or above the degree; either may set bits it has already
// cleared, so each step repeats until its word is clear.
void ReduceGF2m(bi::Limbs& z, const std::vector<int>& p) {
  const int m = p[0];
  const size_t dN = static_cast<size_t>(m) / 32;
  if (z.size() <= dN) return;
  for (size_t j = z.size() - 1; j > dN;) {
    const uint32_t zz = z[j];
    if (zz == 0) {
      --j;
      continue;
    }
    z[j] = 0;
    for (size_t t = 1; t < p.size(); ++t) {
      const int gap = m - p[t];  // x^m = sum of x^p[t]: bit q goes to q - gap
      const size_t n = static_cast<size_t>(gap) / 32;
      const int d0 = gap % 32;
      z[j - n] ^= zz >> d0;
      if (d0 != 0) z[j - n - 1] ^= zz << (32 - d0);
    }
  }
  const int d0 = m % 32;
  if (z.size() < dN + 2) z.resize(dN + 2, 0);  // the folds below may touch the next word
  for (;;) {
    const uint32_t zz = z[dN] >> d0;
    if (zz == 0) break;
    z[dN] = d0 == 0 ? 0 : z[dN] & ((uint32_t{1} << d0) - 1);
    for (size_t t = 1; t < p.size(); ++t) {
      const size_t n = static_cast<size_t>(p[t]) / 32;
      const int shift = p[t] % 32;
      z[n] ^= zz << shift;
      if (shift != 0) z[n + 1] ^= zz >> (32 - shift);
    }
  }
  bi::Trim(z);
}

}  // namespace

void TBigInteger::PrepareForGF2mCalc() const {
  if (FPolyArray.load(std::memory_order_acquire) != nullptr) return;
  std::lock_guard<std::mutex> guard(FLock);
  if (FPolyArray.load(std::memory_order_acquire) != nullptr) return;
  std::vector<int> terms;
  for (int bit = static_cast<int>(bi::BitLength(FMag)); bit-- > 0;) {
    if (GetBit(bit)) terms.push_back(bit);
  }
  if (FNegative || (terms.size() != 3 && terms.size() != 5)) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FPolyArray.store(new std::vector<int>(std::move(terms)), std::memory_order_release);
}

const std::vector<int>& TBigInteger::PolyTerms() const {
  const std::vector<int>* terms = FPolyArray.load(std::memory_order_acquire);
  if (terms == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  return *terms;
}

TBigInteger TBigInteger::Mod_GF2m(const TBigInteger& modulus) const {
  const std::vector<int>& terms = modulus.PolyTerms();
  Limbs z = FMag;
  ReduceGF2m(z, terms);
  return TBigInteger(std::move(z), false);
}

TBigInteger TBigInteger::ModSqr_GF2m(const TBigInteger& modulus) const {
  const std::vector<int>& terms = modulus.PolyTerms();
  Limbs z(2 * FMag.size(), 0);
  for (size_t i = 0; i < FMag.size(); ++i) {
    z[2 * i] = Spread16(FMag[i] & 0xFFFF);
    z[2 * i + 1] = Spread16(FMag[i] >> 16);
  }
  ReduceGF2m(z, terms);
  return TBigInteger(std::move(z), false);
}

TBigInteger TBigInteger::ModMul_GF2m(const TBigInteger& b, const TBigInteger& modulus) const {
  if (bi::Compare(FMag, b.FMag) == 0) return ModSqr_GF2m(modulus);
  const std::vector<int>& terms = modulus.PolyTerms();
  Limbs x = FMag, y = b.FMag;
  x.resize((x.size() + 1) & ~size_t{1}, 0);
  y.resize((y.size() + 1) & ~size_t{1}, 0);
  Limbs z(x.size() + y.size() + 2, 0);
  for (size_t i = 0; i < x.size(); i += 2) {
    for (size_t j = 0; j < y.size(); j += 2) ClMul64Into(x[i], x[i + 1], y[j], y[j + 1], &z[i + j]);
  }
  ReduceGF2m(z, terms);
  return TBigInteger(std::move(z), false);
}

// Binary inversion for polynomial bases: u g1 + (multiple of f) stays equal to
// the element times the reduced input, and u is halved or lowered in degree
// until it is 1.
TBigInteger TBigInteger::ModInv_GF2m(const TBigInteger& modulus) const {
  const Limbs& f = modulus.FMag;
  Limbs u = Mod_GF2m(modulus).FMag;
  Limbs v = f;
  Limbs g1{1}, g2;
  int degU = Degree(u), degV = Degree(v);
  for (;;) {
    if (u.empty()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
    while ((u[0] & 1) == 0) {
      u = bi::ShiftRight(u, 1);
      if (!g1.empty() && (g1[0] & 1) != 0) XorInto(g1, f);
      g1 = bi::ShiftRight(g1, 1);
    }
    degU = Degree(u);
    if (degU == 0) return TBigInteger(std::move(g1), false);
    if (degU < degV) {
      std::swap(u, v);
      std::swap(g1, g2);
      std::swap(degU, degV);
    }
    XorInto(u, v);
    XorInto(g1, g2);
  }
}

TBigInteger TBigInteger::ModDiv_GF2m(const TBigInteger& b, const TBigInteger& modulus) const {
  return ModMul_GF2m(b.ModInv_GF2m(modulus), modulus);
}

}  // namespace tarnell
