#include "crypto/TdsQuarnP256.h"

#include <array>
#include <cstdint>

#include "crypto/KdDECUtil.h"
#include "crypto/TdsQuarnEC.h"

namespace tarnell::p256 {

namespace {

using Word = uint64_t;
using Wide = unsigned __int128;

// A field element, four words least significant first; in Montgomery form
// (x·2^256 mod p) except where a function says otherwise.
struct Fe {
  std::array<Word, 4> w{};
};

// p = 2^256 - 2^224 + 2^192 + 2^96 - 1. Since p ≡ -1 (mod 2^64), -p⁻¹ mod 2^64
// is 1 and each Montgomery row's multiplier is the low word itself.
constexpr Word kP0 = 0xFFFFFFFFFFFFFFFFull, kP1 = 0x00000000FFFFFFFFull, kP2 = 0, kP3 = 0xFFFFFFFF00000001ull;

// r = t - p when t (four words and a top word of 0 or 1) is not below p, else t.
inline void SubtractPIfNotBelow(Fe& r, Word t0, Word t1, Word t2, Word t3, Word top) {
  Wide d = static_cast<Wide>(t0) - kP0;
  const Word d0 = static_cast<Word>(d);
  d = static_cast<Wide>(t1) - kP1 - (static_cast<Word>(d >> 64) & 1);
  const Word d1 = static_cast<Word>(d);
  d = static_cast<Wide>(t2) - kP2 - (static_cast<Word>(d >> 64) & 1);
  const Word d2 = static_cast<Word>(d);
  d = static_cast<Wide>(t3) - kP3 - (static_cast<Word>(d >> 64) & 1);
  const Word d3 = static_cast<Word>(d);
  const Word borrow = static_cast<Word>(d >> 64) & 1;
  const Word take = Word{0} - (top | (borrow ^ 1));
  r.w = {(d0 & take) | (t0 & ~take), (d1 & take) | (t1 & ~take), (d2 & take) | (t2 & ~take),
         (d3 & take) | (t3 & ~take)};
}

// r = a·b·2^-256 mod p (CIOS: a row of a·b, then a row that clears the low word).
void Mul(Fe& r, const Fe& a, const Fe& b) {
  Word t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
  for (int i = 0; i < 4; ++i) {
    const Word ai = a.w[static_cast<size_t>(i)];
    Wide c = static_cast<Wide>(ai) * b.w[0] + t0;
    t0 = static_cast<Word>(c);
    c = static_cast<Wide>(ai) * b.w[1] + t1 + static_cast<Word>(c >> 64);
    t1 = static_cast<Word>(c);
    c = static_cast<Wide>(ai) * b.w[2] + t2 + static_cast<Word>(c >> 64);
    t2 = static_cast<Word>(c);
    c = static_cast<Wide>(ai) * b.w[3] + t3 + static_cast<Word>(c >> 64);
    t3 = static_cast<Word>(c);
    c = static_cast<Wide>(t4) + static_cast<Word>(c >> 64);
    t4 = static_cast<Word>(c);
    const Word t5 = static_cast<Word>(c >> 64);
    const Word m = t0;
    c = static_cast<Wide>(m) * kP0 + t0;
    c = static_cast<Wide>(m) * kP1 + t1 + static_cast<Word>(c >> 64);
    t0 = static_cast<Word>(c);
    c = static_cast<Wide>(t2) + static_cast<Word>(c >> 64);
    t1 = static_cast<Word>(c);
    c = static_cast<Wide>(m) * kP3 + t3 + static_cast<Word>(c >> 64);
    t2 = static_cast<Word>(c);
    c = static_cast<Wide>(t4) + static_cast<Word>(c >> 64);
    t3 = static_cast<Word>(c);
    t4 = t5 + static_cast<Word>(c >> 64);
  }
  SubtractPIfNotBelow(r, t0, t1, t2, t3, t4);
}

void Add(Fe& r, const Fe& a, const Fe& b) {
  Wide c = static_cast<Wide>(a.w[0]) + b.w[0];
  const Word s0 = static_cast<Word>(c);
  c = static_cast<Wide>(a.w[1]) + b.w[1] + static_cast<Word>(c >> 64);
  const Word s1 = static_cast<Word>(c);
  c = static_cast<Wide>(a.w[2]) + b.w[2] + static_cast<Word>(c >> 64);
  const Word s2 = static_cast<Word>(c);
  c = static_cast<Wide>(a.w[3]) + b.w[3] + static_cast<Word>(c >> 64);
  SubtractPIfNotBelow(r, s0, s1, s2, static_cast<Word>(c), static_cast<Word>(c >> 64));
}

void Sub(Fe& r, const Fe& a, const Fe& b) {
  Word d[4];
  Word borrow = 0;
  for (size_t i = 0; i < 4; ++i) {
    const Wide t = static_cast<Wide>(a.w[i]) - b.w[i] - borrow;
    d[i] = static_cast<Word>(t);
    borrow = static_cast<Word>(t >> 64) & 1;
  }
  // Add p back when the difference went below zero.
  const Word mask = Word{0} - borrow;
  const Word p[4] = {kP0 & mask, kP1 & mask, kP2 & mask, kP3 & mask};
  Word carry = 0;
  for (size_t i = 0; i < 4; ++i) {
    const Wide t = static_cast<Wide>(d[i]) + p[i] + carry;
    r.w[i] = static_cast<Word>(t);
    carry = static_cast<Word>(t >> 64);
  }
}

Fe FromBig(const TBigInteger& v) {
  const Bytes b = v.GetBytes(32);
  Fe r;
  for (size_t i = 0; i < 32; ++i) r.w[3 - i / 8] |= static_cast<Word>(b[i]) << (8 * (7 - i % 8));
  return r;
}

TBigInteger ToBig(const Fe& v) {
  Bytes b(32);
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(v.w[3 - i / 8] >> (8 * (7 - i % 8)));
  return TBigInteger(b);
}

TBigInteger Hex(std::string_view text) { return TBigInteger(text, 16); }

// The constants in Montgomery form, worked out once from the curve table.
struct Constants {
  Fe rr;   // 2^512 mod p: multiplying by it enters Montgomery form
  Fe one;  // 2^256 mod p
  Fe b;
  TBigInteger gx, gy;  // the generator, plain
  Constants() {
    const THvECParameters& row = ECParameters(THvECType::secp256r1);
    const TBigInteger p = Hex(row.p);
    gx = Hex(row.Gx);
    gy = Hex(row.Gy);
    rr = FromBig(TBigInteger(1).Shl_(512).Mod_(p));
    one = FromBig(TBigInteger(1).Shl_(256).Mod_(p));
    Mul(b, FromBig(Hex(row.b)), rr);
  }
};

const Constants& K() {
  static const Constants constants;
  return constants;
}

Fe ToMontgomery(const TBigInteger& v) {
  Fe r;
  Mul(r, FromBig(v), K().rr);
  return r;
}

TBigInteger FromMontgomery(const Fe& v) {
  Fe plain, unit;
  unit.w[0] = 1;
  Mul(plain, v, unit);
  return ToBig(plain);
}

// a^(p-2) = a⁻¹ (0 for 0), by 4-bit windows of the public exponent.
Fe Invert(const Fe& a) {
  static constexpr Word kExponent[4] = {0xFFFFFFFFFFFFFFFDull, kP1, kP2, kP3};
  Fe powers[16];
  powers[0] = K().one;
  for (size_t i = 1; i < 16; ++i) Mul(powers[i], powers[i - 1], a);
  Fe r = K().one;
  for (int nibble = 63; nibble >= 0; --nibble) {
    for (int s = 0; s < 4; ++s) Mul(r, r, r);
    const size_t window = (kExponent[nibble / 16] >> (4 * (nibble % 16))) & 15;
    Mul(r, r, powers[window]);
  }
  return r;
}

// Projective (X : Y : Z) with x = X/Z, y = Y/Z; the point at infinity is (0 : 1 : 0).
struct Point {
  Fe x, y, z;
};

// Complete addition for a = -3 (the paper's algorithm 4): 12 products, 2 by b.
void PointAdd(Point& out, const Point& p, const Point& q) {
  const Fe& b = K().b;
  Fe t0, t1, t2, t3, t4, x3, y3, z3;
  Mul(t0, p.x, q.x);
  Mul(t1, p.y, q.y);
  Mul(t2, p.z, q.z);
  Add(t3, p.x, p.y);
  Add(t4, q.x, q.y);
  Mul(t3, t3, t4);
  Add(t4, t0, t1);
  Sub(t3, t3, t4);
  Add(t4, p.y, p.z);
  Add(x3, q.y, q.z);
  Mul(t4, t4, x3);
  Add(x3, t1, t2);
  Sub(t4, t4, x3);
  Add(x3, p.x, p.z);
  Add(y3, q.x, q.z);
  Mul(x3, x3, y3);
  Add(y3, t0, t2);
  Sub(y3, x3, y3);
  Mul(z3, b, t2);
  Sub(x3, y3, z3);
  Add(z3, x3, x3);
  Add(x3, x3, z3);
  Sub(z3, t1, x3);
  Add(x3, t1, x3);
  Mul(y3, b, y3);
  Add(t1, t2, t2);
  Add(t2, t1, t2);
  Sub(y3, y3, t2);
  Sub(y3, y3, t0);
  Add(t1, y3, y3);
  Add(y3, t1, y3);
  Add(t1, t0, t0);
  Add(t0, t1, t0);
  Sub(t0, t0, t2);
  Mul(t1, t4, y3);
  Mul(t2, t0, y3);
  Mul(y3, x3, z3);
  Add(y3, y3, t2);
  Mul(x3, t3, x3);
  Sub(x3, x3, t1);
  Mul(z3, t4, z3);
  Mul(t1, t3, t0);
  Add(z3, z3, t1);
  out = Point{x3, y3, z3};
}

// Complete doubling for a = -3 (the paper's algorithm 6).
void PointDouble(Point& out, const Point& p) {
  const Fe& b = K().b;
  Fe t0, t1, t2, t3, x3, y3, z3;
  Mul(t0, p.x, p.x);
  Mul(t1, p.y, p.y);
  Mul(t2, p.z, p.z);
  Mul(t3, p.x, p.y);
  Add(t3, t3, t3);
  Mul(z3, p.x, p.z);
  Add(z3, z3, z3);
  Mul(y3, b, t2);
  Sub(y3, y3, z3);
  Add(x3, y3, y3);
  Add(y3, x3, y3);
  Sub(x3, t1, y3);
  Add(y3, t1, y3);
  Mul(y3, x3, y3);
  Mul(x3, x3, t3);
  Add(t3, t2, t2);
  Add(t2, t2, t3);
  Mul(z3, b, z3);
  Sub(z3, z3, t2);
  Sub(z3, z3, t0);
  Add(t3, z3, z3);
  Add(z3, z3, t3);
  Add(t3, t0, t0);
  Add(t0, t3, t0);
  Sub(t0, t0, t2);
  Mul(t0, t0, z3);
  Add(y3, y3, t0);
  Mul(t0, p.y, p.z);
  Add(t0, t0, t0);
  Mul(z3, t0, z3);
  Sub(x3, x3, z3);
  Mul(z3, t0, t1);
  Add(z3, z3, z3);
  Add(z3, z3, z3);
  out = Point{x3, y3, z3};
}

// Jacobian (X : Y : Z) with x = X/Z², y = Y/Z³, where each window's four
// doublings run: 3 products and 5 squares for a = -3 (dbl-2001-b), against 13
// products for the complete projective doubling. The point at infinity is
// (1 : 1 : 0), which the doubling keeps; P-256 has no point of order two, so
// the formula has no other exceptional case.
struct Jacobian {
  Fe x, y, z;
};

// All ones when v is 0, else 0.
Word ZeroMask(const Fe& v) {
  const Word any = v.w[0] | v.w[1] | v.w[2] | v.w[3];
  return ((any | (Word{0} - any)) >> 63) - 1;
}

// (X·Z, Y·Z², Z); the point at infinity (Z = 0) becomes (1 : 1 : 0) under a mask.
void ToJacobian(Jacobian& out, const Point& p) {
  Fe zz;
  Mul(zz, p.z, p.z);
  Mul(out.x, p.x, p.z);
  Mul(out.y, p.y, zz);
  out.z = p.z;
  const Word infinity = ZeroMask(p.z);
  for (size_t i = 0; i < 4; ++i) {
    out.x.w[i] = (out.x.w[i] & ~infinity) | (K().one.w[i] & infinity);
    out.y.w[i] = (out.y.w[i] & ~infinity) | (K().one.w[i] & infinity);
  }
}

// (X·Z, Y, Z³): infinity comes back as (0 : 1 : 0).
void FromJacobian(Point& out, const Jacobian& p) {
  Fe zz;
  Mul(zz, p.z, p.z);
  Mul(out.x, p.x, p.z);
  out.y = p.y;
  Mul(out.z, zz, p.z);
}

void JacobianDouble(Jacobian& p) {
  Fe delta, gamma, beta, alpha, t, u;
  Mul(delta, p.z, p.z);
  Mul(gamma, p.y, p.y);
  Mul(beta, p.x, gamma);
  Sub(t, p.x, delta);
  Add(u, p.x, delta);
  Mul(alpha, t, u);
  Add(t, alpha, alpha);
  Add(alpha, t, alpha);  // 3(X - δ)(X + δ)
  Add(u, p.y, p.z);
  Mul(u, u, u);
  Sub(u, u, gamma);
  Sub(p.z, u, delta);  // (Y + Z)² - γ - δ = 2YZ
  Add(beta, beta, beta);
  Add(beta, beta, beta);  // 4β
  Mul(p.x, alpha, alpha);
  Sub(p.x, p.x, beta);
  Sub(p.x, p.x, beta);  // α² - 8β
  Sub(t, beta, p.x);
  Mul(t, alpha, t);
  Mul(gamma, gamma, gamma);
  Add(gamma, gamma, gamma);
  Add(gamma, gamma, gamma);
  Add(gamma, gamma, gamma);  // 8γ²
  Sub(p.y, t, gamma);
}

// out = table[index], every entry read and masked.
void Select(Point& out, const Point (&table)[16], Word index) {
  out = Point{};
  for (Word e = 0; e < 16; ++e) {
    const Word diff = e ^ index;
    const Word mask = ((diff | (Word{0} - diff)) >> 63) - 1;  // all ones when e == index
    for (size_t i = 0; i < 4; ++i) {
      out.x.w[i] |= table[e].x.w[i] & mask;
      out.y.w[i] |= table[e].y.w[i] & mask;
      out.z.w[i] |= table[e].z.w[i] & mask;
    }
  }
}

}  // namespace

bool IsP256(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
            const TBigInteger& gx, const TBigInteger& gy) {
  const THvECParameters& row = ECParameters(THvECType::secp256r1);
  return p == Hex(row.p) && a == Hex(row.a) && b == Hex(row.b) && n == Hex(row.n) && gx == Hex(row.Gx) &&
         gy == Hex(row.Gy);
}

namespace {

Point Infinity() { return Point{Fe{}, K().one, Fe{}}; }

// The generator's comb: window i holds j·16^i·G for j = 0..15, so k·G takes one
// addition per 4-bit digit of k and no doubling. 96 KiB, built on first use.
struct BaseTable {
  Point windows[64][16];
  BaseTable() {
    Point base{ToMontgomery(K().gx), ToMontgomery(K().gy), K().one};
    for (auto& window : windows) {
      window[0] = Infinity();
      for (size_t j = 1; j < 16; ++j) PointAdd(window[j], window[j - 1], base);
      for (int s = 0; s < 4; ++s) PointDouble(base, base);
    }
  }
};

const BaseTable& Base() {
  static const BaseTable table;
  return table;
}

// (rx, ry) from projective coordinates; false for the point at infinity.
bool ToAffine(const Point& p, TBigInteger& rx, TBigInteger& ry) {
  const Fe zInverse = Invert(p.z);
  Fe ax, ay;
  Mul(ax, p.x, zInverse);
  Mul(ay, p.y, zInverse);
  if (FromMontgomery(p.z).IsZero()) return false;
  rx = FromMontgomery(ax);
  ry = FromMontgomery(ay);
  return true;
}

// k·G: 64 additions of masked reads from the comb, the least significant digit first.
Point MulBase(const TBigInteger& k) {
  const BaseTable& base = Base();
  Bytes scalar = k.GetBytes(32);
  Point acc = Infinity(), addend;
  for (size_t i = 0; i < 64; ++i) {
    Select(addend, base.windows[i], (scalar[31 - i / 2] >> (i % 2 == 0 ? 0 : 4)) & 15);
    PointAdd(acc, acc, addend);
  }
  SecureZero(scalar);
  SecureZero(&addend, sizeof addend);
  return acc;
}

// k·(x, y): per 4-bit digit from the top, four doublings (Jacobian) and the
// addition of a masked read from the point's sixteen multiples.
Point MulVariable(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k) {
  Point table[16];
  table[0] = Infinity();
  table[1] = Point{ToMontgomery(x), ToMontgomery(y), K().one};
  for (size_t i = 2; i < 16; ++i) PointAdd(table[i], table[i - 1], table[1]);

  Bytes scalar = k.GetBytes(32);
  Point acc = table[0], addend;
  Jacobian doubled;
  for (size_t i = 0; i < 64; ++i) {
    if (i > 0) {
      ToJacobian(doubled, acc);
      for (int s = 0; s < 4; ++s) JacobianDouble(doubled);
      FromJacobian(acc, doubled);
    }
    Select(addend, table, (scalar[i / 2] >> (i % 2 == 0 ? 4 : 0)) & 15);
    PointAdd(acc, acc, addend);
  }
  SecureZero(scalar);
  SecureZero(table, sizeof table);
  SecureZero(&addend, sizeof addend);
  SecureZero(&doubled, sizeof doubled);
  return acc;
}

Point Multiple(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k) {
  return x == K().gx && y == K().gy ? MulBase(k) : MulVariable(x, y, k);
}

}  // namespace

bool MulPoint(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx, TBigInteger& ry) {
  return ToAffine(Multiple(x, y, k), rx, ry);
}

bool MulAddPoint(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y, const TBigInteger& u2,
                 TBigInteger& rx, TBigInteger& ry) {
  Point sum;
  PointAdd(sum, MulBase(u1), Multiple(x, y, u2));
  return ToAffine(sum, rx, ry);
}

}  // namespace tarnell::p256
