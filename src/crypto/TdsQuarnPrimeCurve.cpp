#include "crypto/TdsQuarnPrimeCurve.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/KdDECUtil.h"
#include "crypto/TdsQuarnEC.h"
#include "crypto/TdsQuarnPrimeCurveTables.h"

namespace tarnell::primecurve {

namespace {

using Word = uint64_t;
using Wide = unsigned __int128;

Word Low(Wide v) { return static_cast<Word>(v); }
Word High(Wide v) { return static_cast<Word>(v >> 64); }

// One curve's field and points. Curve is a traits type: kType (its row of the
// curve table), kWords, kP (the prime's words, least significant first), kN0
// (-p⁻¹ mod 2^64, the multiplier of each Montgomery row) and kComb (the
// generator's comb, TdsQuarnPrimeCurveTables.h). The point operations
// stay out of line: inlined into the multiplication loops, six-word products
// spilled to a stack frame of tens of kilobytes and ran a fifth slower.
template <typename Curve>
class TPrimeCurve {
  static constexpr size_t N = Curve::kWords;
  static constexpr size_t kBytes = 8 * N;
  static constexpr size_t kDigits = 2 * kBytes;  // 4-bit digits of a scalar
  static constexpr std::array<Word, N> kP = Curve::kP;
  static_assert(kP[0] * Curve::kN0 == ~Word{0}, "kN0 must be -p^-1 mod 2^64");
  static_assert(kP[N - 1] >> 63 == 1, "the prime fills its top word");

  // A field element, least significant word first; in Montgomery form
  // (x·2^(64N) mod p) except where a function says otherwise.
  struct Fe {
    std::array<Word, N> w{};
  };

  // r = t - p when t (N words and a top word of 0 or 1) is not below p, else t.
  static void SubtractPIfNotBelow(Fe& r, const Word (&t)[N], Word top) {
    Word d[N];
    Word borrow = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
      const Wide v = static_cast<Wide>(t[i]) - kP[i] - borrow;
      d[i] = Low(v);
      borrow = High(v) & 1;
    }
    const Word take = Word{0} - (top | (borrow ^ 1));
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) r.w[i] = (d[i] & take) | (t[i] & ~take);
  }

  // r = a·b·2^(-64N) mod p (CIOS: a row of a·b, then a row that clears the low
  // word). Unrolled with the prime's words as constants, so a zero or all-ones
  // word costs no general product.
  static void Mul(Fe& r, const Fe& a, const Fe& b) {
    Word t[N] = {};
    Word top = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
      const Word ai = a.w[i];
      Wide c = 0;
#pragma GCC unroll 8
      for (size_t j = 0; j < N; ++j) {
        c = static_cast<Wide>(ai) * b.w[j] + t[j] + High(c);
        t[j] = Low(c);
      }
      c = static_cast<Wide>(top) + High(c);
      const Word upper = Low(c), spill = High(c);
      const Word m = t[0] * Curve::kN0;
      c = static_cast<Wide>(m) * kP[0] + t[0];
#pragma GCC unroll 8
      for (size_t j = 1; j < N; ++j) {
        c = static_cast<Wide>(m) * kP[j] + t[j] + High(c);
        t[j - 1] = Low(c);
      }
      c = static_cast<Wide>(upper) + High(c);
      t[N - 1] = Low(c);
      top = spill + High(c);
    }
    SubtractPIfNotBelow(r, t, top);
  }

  static void Add(Fe& r, const Fe& a, const Fe& b) {
    Word s[N];
    Word carry = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
      const Wide v = static_cast<Wide>(a.w[i]) + b.w[i] + carry;
      s[i] = Low(v);
      carry = High(v);
    }
    SubtractPIfNotBelow(r, s, carry);
  }

  static void Sub(Fe& r, const Fe& a, const Fe& b) {
    Word d[N];
    Word borrow = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
      const Wide v = static_cast<Wide>(a.w[i]) - b.w[i] - borrow;
      d[i] = Low(v);
      borrow = High(v) & 1;
    }
    // Add p back when the difference went below zero.
    const Word mask = Word{0} - borrow;
    Word carry = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
      const Wide v = static_cast<Wide>(d[i]) + (kP[i] & mask) + carry;
      r.w[i] = Low(v);
      carry = High(v);
    }
  }

  // All ones when v is 0, else 0.
  static Word ZeroMask(const Fe& v) {
    Word any = 0;
    for (Word x : v.w) any |= x;
    return ((any | (Word{0} - any)) >> 63) - 1;
  }

  static Fe FromBig(const TBigInteger& v) {
    const Bytes b = v.GetBytes(kBytes);
    Fe r;
    for (size_t i = 0; i < kBytes; ++i) r.w[N - 1 - i / 8] |= static_cast<Word>(b[i]) << (8 * (7 - i % 8));
    return r;
  }

  static TBigInteger ToBig(const Fe& v) {
    Bytes b(kBytes);
    for (size_t i = 0; i < kBytes; ++i) b[i] = static_cast<uint8_t>(v.w[N - 1 - i / 8] >> (8 * (7 - i % 8)));
    return TBigInteger(b);
  }

  static TBigInteger Hex(std::string_view text) { return TBigInteger(text, 16); }

  // The constants, worked out once from the curve table: the domain parameters
  // plain (every curve object made compares its own with them) and the field's
  // constants in Montgomery form.
  struct Constants {
    TBigInteger p, a, b, n, gx, gy;
    Fe rr;   // 2^(128N) mod p: multiplying by it enters Montgomery form
    Fe one;  // 2^(64N) mod p
    Fe bm;   // b
    Constants() {
      const THvECParameters& row = ECParameters(Curve::kType);
      p = Hex(row.p);
      a = Hex(row.a);
      b = Hex(row.b);
      n = Hex(row.n);
      gx = Hex(row.Gx);
      gy = Hex(row.Gy);
      rr = FromBig(TBigInteger(1).Shl_(128 * N).Mod_(p));
      one = FromBig(TBigInteger(1).Shl_(64 * N).Mod_(p));
      Mul(bm, FromBig(b), rr);
    }
  };

  static const Constants& K() {
    static const Constants constants;
    return constants;
  }

  static Fe ToMontgomery(const TBigInteger& v) {
    Fe r;
    Mul(r, FromBig(v), K().rr);
    return r;
  }

  static TBigInteger FromMontgomery(const Fe& v) {
    Fe plain, unit;
    unit.w[0] = 1;
    Mul(plain, v, unit);
    return ToBig(plain);
  }

  // a^(p-2) = a⁻¹ (0 for 0), by 4-bit windows of the public exponent.
  static Fe Invert(const Fe& a) {
    static_assert(kP[0] >= 2);
    std::array<Word, N> exponent = kP;
    exponent[0] -= 2;
    Fe powers[16];
    powers[0] = K().one;
    for (size_t i = 1; i < 16; ++i) Mul(powers[i], powers[i - 1], a);
    Fe r = K().one;
    for (size_t nibble = kDigits; nibble-- > 0;) {
      for (int s = 0; s < 4; ++s) Mul(r, r, r);
      Mul(r, r, powers[(exponent[nibble / 16] >> (4 * (nibble % 16))) & 15]);
    }
    return r;
  }

  // Projective (X : Y : Z) with x = X/Z, y = Y/Z; the point at infinity is (0 : 1 : 0).
  struct Point {
    Fe x, y, z;
  };

  static Point Infinity() { return Point{Fe{}, K().one, Fe{}}; }

  // Complete addition for a = -3 (the paper's algorithm 4): 12 products, 2 by b.
  [[gnu::noinline]] static void PointAdd(Point& out, const Point& p, const Point& q) {
    const Fe& b = K().bm;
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

  // Jacobian (X : Y : Z) with x = X/Z², y = Y/Z³, where each window's four
  // doublings run: 3 products and 5 squares for a = -3 (dbl-2001-b), against 13
  // products for the complete projective doubling. The point at infinity is
  // (1 : 1 : 0), which the doubling keeps; a curve of prime order has no point of
  // order two, so the formula has no other exceptional case.
  struct Jacobian {
    Fe x, y, z;
  };

  // (X·Z, Y·Z², Z); the point at infinity (Z = 0) becomes (1 : 1 : 0) under a mask.
  [[gnu::noinline]] static void ToJacobian(Jacobian& out, const Point& p) {
    Fe zz;
    Mul(zz, p.z, p.z);
    Mul(out.x, p.x, p.z);
    Mul(out.y, p.y, zz);
    out.z = p.z;
    const Word infinity = ZeroMask(p.z);
    for (size_t i = 0; i < N; ++i) {
      out.x.w[i] = (out.x.w[i] & ~infinity) | (K().one.w[i] & infinity);
      out.y.w[i] = (out.y.w[i] & ~infinity) | (K().one.w[i] & infinity);
    }
  }

  // (X·Z, Y, Z³): infinity comes back as (0 : 1 : 0).
  [[gnu::noinline]] static void FromJacobian(Point& out, const Jacobian& p) {
    Fe zz;
    Mul(zz, p.z, p.z);
    Mul(out.x, p.x, p.z);
    out.y = p.y;
    Mul(out.z, zz, p.z);
  }

  [[gnu::noinline]] static void JacobianDouble(Jacobian& p) {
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
  [[gnu::noinline]] static void Select(Point& out, const Point (&table)[16], Word index) {
    out = Point{};
    for (Word e = 0; e < 16; ++e) {
      const Word diff = e ^ index;
      const Word mask = ((diff | (Word{0} - diff)) >> 63) - 1;  // all ones when e == index
      for (size_t i = 0; i < N; ++i) {
        out.x.w[i] |= table[e].x.w[i] & mask;
        out.y.w[i] |= table[e].y.w[i] & mask;
        out.z.w[i] |= table[e].z.w[i] & mask;
      }
    }
  }

  // out = j·16^i·G from window i of the generator's comb (the point at infinity
  // for j = 0), every entry of the window read and masked.
  [[gnu::noinline]] static void SelectBase(Point& out, const Word (&window)[15][2][N], Word j) {
    out = Point{};
    for (Word e = 0; e < 15; ++e) {
      const Word diff = (e + 1) ^ j;
      const Word mask = ((diff | (Word{0} - diff)) >> 63) - 1;
      for (size_t i = 0; i < N; ++i) {
        out.x.w[i] |= window[e][0][i] & mask;
        out.y.w[i] |= window[e][1][i] & mask;
      }
    }
    const Word infinity = ((j | (Word{0} - j)) >> 63) - 1;
    for (size_t i = 0; i < N; ++i) {
      out.y.w[i] |= K().one.w[i] & infinity;
      out.z.w[i] = K().one.w[i] & ~infinity;
    }
  }

  // (rx, ry) from projective coordinates; false for the point at infinity.
  static bool ToAffine(const Point& p, TBigInteger& rx, TBigInteger& ry) {
    const Fe zInverse = Invert(p.z);
    Fe ax, ay;
    Mul(ax, p.x, zInverse);
    Mul(ay, p.y, zInverse);
    if (FromMontgomery(p.z).IsZero()) return false;
    rx = FromMontgomery(ax);
    ry = FromMontgomery(ay);
    return true;
  }

  // k·G: one addition of a masked read from the comb per digit, the least significant first.
  static Point MulBase(const TBigInteger& k) {
    Bytes scalar = k.GetBytes(kBytes);
    Point acc = Infinity(), addend;
    for (size_t i = 0; i < kDigits; ++i) {
      SelectBase(addend, Curve::kComb[i], (scalar[kBytes - 1 - i / 2] >> (i % 2 == 0 ? 0 : 4)) & 15);
      PointAdd(acc, acc, addend);
    }
    SecureZero(scalar);
    SecureZero(&addend, sizeof addend);
    return acc;
  }

  // k·(x, y): per 4-bit digit from the top, four doublings (Jacobian) and the
  // addition of a masked read from the point's sixteen multiples.
  static Point MulVariable(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k) {
    Point table[16];
    table[0] = Infinity();
    table[1] = Point{ToMontgomery(x), ToMontgomery(y), K().one};
    for (size_t i = 2; i < 16; ++i) PointAdd(table[i], table[i - 1], table[1]);

    Bytes scalar = k.GetBytes(kBytes);
    Point acc = table[0], addend;
    Jacobian doubled;
    for (size_t i = 0; i < kDigits; ++i) {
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

  static Point Multiple(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k) {
    return x == K().gx && y == K().gy ? MulBase(k) : MulVariable(x, y, k);
  }

 public:
  // True when p, a, b, n and G are the curve's.
  static bool Matches(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
                      const TBigInteger& gx, const TBigInteger& gy) {
    const Constants& k = K();
    return p == k.p && a == k.a && b == k.b && n == k.n && gx == k.gx && gy == k.gy;
  }

  // k·(x, y) for an affine point on the curve and 0 <= k < n, into (rx, ry);
  // false when the result is the point at infinity (k = 0).
  static bool MulPoint(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
                       TBigInteger& ry) {
    return ToAffine(Multiple(x, y, k), rx, ry);
  }

  // u1·G + u2·(x, y) for 0 <= u1, u2 < n (a signature check), summed before the
  // one inversion of the affine form; false when the sum is the point at infinity.
  static bool MulAddPoint(const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y, const TBigInteger& u2,
                          TBigInteger& rx, TBigInteger& ry) {
    Point sum;
    PointAdd(sum, MulBase(u1), Multiple(x, y, u2));
    return ToAffine(sum, rx, ry);
  }
};

// NIST P-256: p = 2^256 - 2^224 + 2^192 + 2^96 - 1. Since p ≡ -1 (mod 2^64),
// each Montgomery row's multiplier is the low word itself.
struct P256 {
  static constexpr THvECType kType = THvECType::secp256r1;
  static constexpr size_t kWords = 4;
  static constexpr std::array<Word, kWords> kP = {0xFFFFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull, 0,
                                                  0xFFFFFFFF00000001ull};
  static constexpr Word kN0 = 1;
  static constexpr const auto& kComb = kP256Comb;
};

// NIST P-384: p = 2^384 - 2^128 - 2^96 + 2^32 - 1; its low word is 2^32 - 1,
// and (2^32 - 1)(2^32 + 1) ≡ -1 (mod 2^64).
struct P384 {
  static constexpr THvECType kType = THvECType::secp384r1;
  static constexpr size_t kWords = 6;
  static constexpr std::array<Word, kWords> kP = {0x00000000FFFFFFFFull, 0xFFFFFFFF00000000ull,
                                                  0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull,
                                                  0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
  static constexpr Word kN0 = 0x100000001ull;
  static constexpr const auto& kComb = kP384Comb;
};

}  // namespace

TOwnField Find(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
               const TBigInteger& gx, const TBigInteger& gy) {
  if (TPrimeCurve<P256>::Matches(p, a, b, n, gx, gy)) return TOwnField::P256;
  if (TPrimeCurve<P384>::Matches(p, a, b, n, gx, gy)) return TOwnField::P384;
  return TOwnField::None;
}

bool MulPoint(TOwnField curve, const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
              TBigInteger& ry) {
  return curve == TOwnField::P256 ? TPrimeCurve<P256>::MulPoint(x, y, k, rx, ry)
                                  : TPrimeCurve<P384>::MulPoint(x, y, k, rx, ry);
}

bool MulAddPoint(TOwnField curve, const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                 const TBigInteger& u2, TBigInteger& rx, TBigInteger& ry) {
  return curve == TOwnField::P256 ? TPrimeCurve<P256>::MulAddPoint(u1, x, y, u2, rx, ry)
                                  : TPrimeCurve<P384>::MulAddPoint(u1, x, y, u2, rx, ry);
}

}  // namespace tarnell::primecurve
