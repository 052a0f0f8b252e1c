#include "crypto/TdsQuarnPrimeCurve.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/KdNeverDestroyed.h"
#include "crypto/KdCpuFeatures.h"
#include "crypto/KdDECUtil.h"
#include "crypto/TdsQuarnEC.h"
#include "crypto/TdsQuarnPrimeCurveTables.h"

namespace tarnell::primecurve {

namespace {

using Word = uint64_t;
using Wide = unsigned __int128;

Word Low(Wide v) { return static_cast<Word>(v); }
Word High(Wide v) { return static_cast<Word>(v >> 64); }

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

template <size_t N>
struct TFe {
  std::array<Word, N> w{};
};

// The portable field: Montgomery products on any prime that fills its top word.
// Curve is a traits type: kType (its row of the curve table), kWords, kP (the
// prime's words, least significant first), kN0 (-p⁻¹ mod 2^64, the multiplier
// of each Montgomery row) and kComb (the generator's comb,
// TdsQuarnPrimeCurveTables.h). Elements are below p, in Montgomery form
// (x·2^(64N) mod p) except where a function says otherwise.
template <typename CurveTraits>
struct TMontgomeryField {
  using Curve = CurveTraits;
  static constexpr size_t N = Curve::kWords;
  static constexpr std::array<Word, N> kP = Curve::kP;
  static_assert(kP[0] * Curve::kN0 == ~Word{0}, "kN0 must be -p^-1 mod 2^64");
  static_assert(kP[N - 1] >> 63 == 1, "the prime fills its top word");
  using Fe = TFe<N>;
  static constexpr const char* kName = "portable";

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

  static void Sqr(Fe& r, const Fe& a) { Mul(r, a, a); }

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

  // r = a/2 mod p: a, or a + p when a is odd, shifted right by one bit.
  static void Half(Fe& r, const Fe& a) {
    const Word odd = Word{0} - (a.w[0] & 1);
    Word s[N];
    Word carry = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < N; ++i) {
      const Wide v = static_cast<Wide>(a.w[i]) + (kP[i] & odd) + carry;
      s[i] = Low(v);
      carry = High(v);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i + 1 < N; ++i) r.w[i] = (s[i] >> 1) | (s[i + 1] << 63);
    r.w[N - 1] = (s[N - 1] >> 1) | (carry << 63);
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
};

#if defined(__x86_64__)
// P-256's words that fit no immediate operand.
constexpr Word kP256Word1 = 0x00000000FFFFFFFFull;
constexpr Word kP256Word3 = 0xFFFFFFFF00000001ull;

// One row of a 4×4-word product on MULX/ADX: t[u0..u4] += a·(the word rdx
// holds), where u4 is cleared first (which also clears both carry flags). The
// low halves run on the CF chain (adcx), the high halves on the OF chain
// (adox); the row's sum fits its five words, so u4 takes both last carries.
#define KD_P256_ROW(u0, u1, u2, u3, u4)          \
  "xorl %k[" #u4 "], %k[" #u4 "]\n\t"              \
  "mulxq 0(%[a]), %[lo], %[hi]\n\t"                \
  "adcxq %[lo], %[" #u0 "]\n\t"                    \
  "adoxq %[hi], %[" #u1 "]\n\t"                    \
  "mulxq 8(%[a]), %[lo], %[hi]\n\t"                \
  "adcxq %[lo], %[" #u1 "]\n\t"                    \
  "adoxq %[hi], %[" #u2 "]\n\t"                    \
  "mulxq 16(%[a]), %[lo], %[hi]\n\t"               \
  "adcxq %[lo], %[" #u2 "]\n\t"                    \
  "adoxq %[hi], %[" #u3 "]\n\t"                    \
  "mulxq 24(%[a]), %[lo], %[hi]\n\t"               \
  "adcxq %[lo], %[" #u3 "]\n\t"                    \
  "adoxq %[" #u4 "], %[hi]\n\t"                    \
  "adcxq %[hi], %[" #u4 "]\n\t"

// One step of the reduction, m = u0: t + m·p clears word u0, and since
// p = p3·2^192 + 2^96 - 1 and p ≡ -1 (mod 2^64), (t + m·p)/2^64 adds m·2^32
// at u1-u2 and m·p3 at u3-u4 (no general product for the low words). The carry
// out of u4 is left in u0's register (its word is spent) and added to the next
// step's high half (m·p3 < 2^128 - 2^96 + 2^32, so its high word takes it).
#define KD_P256_REDUCE_STEP(u0, u1, u2, u3, u4, carryIn) \
  "movq %[" #u0 "], %%rdx\n\t"                             \
  "mulxq %[p3], %[lo], %[hi]\n\t"                          \
  "shlq $32, %[" #u0 "]\n\t"                               \
  "shrq $32, %%rdx\n\t" carryIn                            \
  "addq %[" #u0 "], %[" #u1 "]\n\t"                        \
  "adcq %%rdx, %[" #u2 "]\n\t"                             \
  "adcq %[lo], %[" #u3 "]\n\t"                             \
  "adcq %[hi], %[" #u4 "]\n\t"                             \
  "movl $0, %k[" #u0 "]\n\t"                               \
  "adcl $0, %k[" #u0 "]\n\t"

// P-256's field on MULX and ADX (x86-64 from Broadwell and Zen on): the same
// Montgomery form as the portable field, so both read the same constants and
// combs. A product is the 8-word a·b (two carry chains per row) and then four
// reduction steps by shifts and one product each; a square computes each cross
// product once. Every step runs whatever the values: the final subtraction and
// the corrections of sums and differences are conditional moves. The operands
// are read through their addresses, with a "memory" clobber: memory operands
// for them as well left too few registers in an unoptimised build.
struct TP256AdxField {
  using Curve = P256;
  using Fe = TFe<4>;
  static constexpr const char* kName = "MULX/ADX";

  // r = (t0..t7)·2^-256 mod p for t < p·2^256.
  [[gnu::always_inline]] static void Reduce(Fe& r, Word t0, Word t1, Word t2, Word t3, Word t4, Word t5, Word t6,
                                            Word t7) {
    Word lo, hi;
    asm(KD_P256_REDUCE_STEP(t0, t1, t2, t3, t4, "")
        KD_P256_REDUCE_STEP(t1, t2, t3, t4, t5, "addq %[t0], %[hi]\n\t")
        KD_P256_REDUCE_STEP(t2, t3, t4, t5, t6, "addq %[t1], %[hi]\n\t")
        KD_P256_REDUCE_STEP(t3, t4, t5, t6, t7, "addq %[t2], %[hi]\n\t")
        // (t4..t7, t3) < 2p: take it less p unless that borrows.
        "movq %[t4], %[t0]\n\t"
        "movq %[t5], %[t1]\n\t"
        "movq %[t6], %[t2]\n\t"
        "movq %[t7], %[lo]\n\t"
        "subq $-1, %[t0]\n\t"
        "sbbq %[p1], %[t1]\n\t"
        "sbbq $0, %[t2]\n\t"
        "sbbq %[p3], %[lo]\n\t"
        "sbbq $0, %[t3]\n\t"
        "cmovcq %[t4], %[t0]\n\t"
        "cmovcq %[t5], %[t1]\n\t"
        "cmovcq %[t6], %[t2]\n\t"
        "cmovcq %[t7], %[lo]\n\t"
        : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4), [t5] "+&r"(t5),
          [t6] "+&r"(t6), [t7] "+&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [p1] "m"(kP256Word1), [p3] "m"(kP256Word3)
        : "rdx", "cc");
    r.w = {t0, t1, t2, lo};
  }

  [[gnu::always_inline]] static void Mul(Fe& r, const Fe& a, const Fe& b) {
    Word t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm("movq 0(%[b]), %%rdx\n\t"
        "mulxq 0(%[a]), %[t0], %[t1]\n\t"
        "mulxq 8(%[a]), %[lo], %[t2]\n\t"
        "addq %[lo], %[t1]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "adcq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        "movq 8(%[b]), %%rdx\n\t" KD_P256_ROW(t1, t2, t3, t4, t5)
        "movq 16(%[b]), %%rdx\n\t" KD_P256_ROW(t2, t3, t4, t5, t6)
        "movq 24(%[b]), %%rdx\n\t" KD_P256_ROW(t3, t4, t5, t6, t7)
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(a.w.data()), [b] "r"(b.w.data())
        : "rdx", "cc", "memory");
    Reduce(r, t0, t1, t2, t3, t4, t5, t6, t7);
  }

  // The six cross products once, doubled, then the four squares on the diagonal.
  [[gnu::always_inline]] static void Sqr(Fe& r, const Fe& a) {
    Word t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
    asm("movq 0(%[a]), %%rdx\n\t"
        "mulxq 8(%[a]), %[t1], %[t2]\n\t"
        "mulxq 16(%[a]), %[lo], %[t3]\n\t"
        "addq %[lo], %[t2]\n\t"
        "mulxq 24(%[a]), %[lo], %[t4]\n\t"
        "adcq %[lo], %[t3]\n\t"
        "adcq $0, %[t4]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "xorl %k[t5], %k[t5]\n\t"
        "mulxq 16(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t3]\n\t"
        "adoxq %[hi], %[t4]\n\t"
        "mulxq 24(%[a]), %[lo], %[hi]\n\t"
        "adcxq %[lo], %[t4]\n\t"
        "adoxq %[t5], %[hi]\n\t"
        "adcxq %[hi], %[t5]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq 24(%[a]), %[lo], %[t6]\n\t"
        "addq %[lo], %[t5]\n\t"
        "adcq $0, %[t6]\n\t"
        // Twice the cross products; t7 takes the bit shifted out.
        "xorl %k[t7], %k[t7]\n\t"
        "addq %[t1], %[t1]\n\t"
        "adcq %[t2], %[t2]\n\t"
        "adcq %[t3], %[t3]\n\t"
        "adcq %[t4], %[t4]\n\t"
        "adcq %[t5], %[t5]\n\t"
        "adcq %[t6], %[t6]\n\t"
        "adcq $0, %[t7]\n\t"
        // The squares (mulx and mov leave the carry flag alone).
        "movq 0(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[t0], %[hi]\n\t"
        "addq %[hi], %[t1]\n\t"
        "movq 8(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t2]\n\t"
        "adcq %[hi], %[t3]\n\t"
        "movq 16(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t4]\n\t"
        "adcq %[hi], %[t5]\n\t"
        "movq 24(%[a]), %%rdx\n\t"
        "mulxq %%rdx, %[lo], %[hi]\n\t"
        "adcq %[lo], %[t6]\n\t"
        "adcq %[hi], %[t7]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [a] "r"(a.w.data())
        : "rdx", "cc", "memory");
    Reduce(r, t0, t1, t2, t3, t4, t5, t6, t7);
  }

  // r = a + b mod p: the sum, and the sum less p unless that borrows.
  [[gnu::always_inline]] static void Add(Fe& r, const Fe& a, const Fe& b) {
    Word s0, s1, s2, s3, d0, d1, d2, d3, carry;
    asm("movq 0(%[a]), %[s0]\n\t"
        "movq 8(%[a]), %[s1]\n\t"
        "movq 16(%[a]), %[s2]\n\t"
        "movq 24(%[a]), %[s3]\n\t"
        "xorl %k[carry], %k[carry]\n\t"
        "addq 0(%[b]), %[s0]\n\t"
        "adcq 8(%[b]), %[s1]\n\t"
        "adcq 16(%[b]), %[s2]\n\t"
        "adcq 24(%[b]), %[s3]\n\t"
        "adcq $0, %[carry]\n\t"
        "movq %[s0], %[d0]\n\t"
        "movq %[s1], %[d1]\n\t"
        "movq %[s2], %[d2]\n\t"
        "movq %[s3], %[d3]\n\t"
        "subq $-1, %[d0]\n\t"
        "sbbq %[p1], %[d1]\n\t"
        "sbbq $0, %[d2]\n\t"
        "sbbq %[p3], %[d3]\n\t"
        "sbbq $0, %[carry]\n\t"
        "cmovcq %[s0], %[d0]\n\t"
        "cmovcq %[s1], %[d1]\n\t"
        "cmovcq %[s2], %[d2]\n\t"
        "cmovcq %[s3], %[d3]\n\t"
        : [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [d0] "=&r"(d0), [d1] "=&r"(d1),
          [d2] "=&r"(d2), [d3] "=&r"(d3), [carry] "=&r"(carry)
        : [a] "r"(a.w.data()), [b] "r"(b.w.data()), [p1] "m"(kP256Word1),
          [p3] "m"(kP256Word3)
        : "cc", "memory");
    r.w = {d0, d1, d2, d3};
  }

  // r = a - b mod p: the difference, and p added back under the borrow's mask.
  [[gnu::always_inline]] static void Sub(Fe& r, const Fe& a, const Fe& b) {
    Word d0, d1, d2, d3, mask, m1, m3;
    asm("movq 0(%[a]), %[d0]\n\t"
        "movq 8(%[a]), %[d1]\n\t"
        "movq 16(%[a]), %[d2]\n\t"
        "movq 24(%[a]), %[d3]\n\t"
        "subq 0(%[b]), %[d0]\n\t"
        "sbbq 8(%[b]), %[d1]\n\t"
        "sbbq 16(%[b]), %[d2]\n\t"
        "sbbq 24(%[b]), %[d3]\n\t"
        "sbbq %[mask], %[mask]\n\t"
        "movq %[mask], %[m1]\n\t"
        "shrq $32, %[m1]\n\t"
        "movq %[p3], %[m3]\n\t"
        "andq %[mask], %[m3]\n\t"
        "addq %[mask], %[d0]\n\t"
        "adcq %[m1], %[d1]\n\t"
        "adcq $0, %[d2]\n\t"
        "adcq %[m3], %[d3]\n\t"
        : [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [mask] "=&r"(mask), [m1] "=&r"(m1),
          [m3] "=&r"(m3)
        : [a] "r"(a.w.data()), [b] "r"(b.w.data()), [p3] "m"(kP256Word3)
        : "cc", "memory");
    r.w = {d0, d1, d2, d3};
  }

  // r = a/2 mod p: p added under the mask of a's low bit, then the 257-bit sum
  // shifted right by one.
  [[gnu::always_inline]] static void Half(Fe& r, const Fe& a) {
    Word s0, s1, s2, s3, mask, m1, m3;
    asm("movq 0(%[a]), %[s0]\n\t"
        "movq 8(%[a]), %[s1]\n\t"
        "movq 16(%[a]), %[s2]\n\t"
        "movq 24(%[a]), %[s3]\n\t"
        "movq %[s0], %[mask]\n\t"
        "andq $1, %[mask]\n\t"
        "negq %[mask]\n\t"
        "movq %[mask], %[m1]\n\t"
        "shrq $32, %[m1]\n\t"
        "movq %[p3], %[m3]\n\t"
        "andq %[mask], %[m3]\n\t"
        "addq %[mask], %[s0]\n\t"
        "adcq %[m1], %[s1]\n\t"
        "adcq $0, %[s2]\n\t"
        "adcq %[m3], %[s3]\n\t"
        "movl $0, %k[mask]\n\t"
        "adcl $0, %k[mask]\n\t"
        "shrdq $1, %[s1], %[s0]\n\t"
        "shrdq $1, %[s2], %[s1]\n\t"
        "shrdq $1, %[s3], %[s2]\n\t"
        "shrdq $1, %[mask], %[s3]\n\t"
        : [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [mask] "=&r"(mask), [m1] "=&r"(m1),
          [m3] "=&r"(m3)
        : [a] "r"(a.w.data()), [p3] "m"(kP256Word3)
        : "cc", "memory");
    r.w = {s0, s1, s2, s3};
  }
};

#undef KD_P256_ROW
#undef KD_P256_REDUCE_STEP
#endif

// The constants of a curve, worked out once from the curve table: the domain
// parameters plain (every curve object made compares its own with them) and the
// field's constants in Montgomery form (the same for every field of the curve).
template <typename Curve>
struct TCurveConstants {
  using Field = TMontgomeryField<Curve>;
  using Fe = typename Field::Fe;
  static constexpr size_t kBytes = 8 * Field::N;
  TBigInteger p, a, b, n, gx, gy;
  Fe rr;   // 2^(128N) mod p: multiplying by it enters Montgomery form
  Fe one;  // 2^(64N) mod p
  Fe bm;   // b

  static const TCurveConstants& Get() {
    static const TKdNeverDestroyed<TCurveConstants> constants;
    return *constants;
  }

  // True when p, a, b, n and G are the curve's.
  static bool Matches(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
                      const TBigInteger& gx, const TBigInteger& gy) {
    const TCurveConstants& k = Get();
    return p == k.p && a == k.a && b == k.b && n == k.n && gx == k.gx && gy == k.gy;
  }

  static Fe FromBig(const TBigInteger& v) {
    const Bytes bytes = v.GetBytes(kBytes);
    Fe r;
    for (size_t i = 0; i < kBytes; ++i)
      r.w[Field::N - 1 - i / 8] |= static_cast<Word>(bytes[i]) << (8 * (7 - i % 8));
    return r;
  }

 private:
  friend class TKdNeverDestroyed<TCurveConstants>;  // the one instance, made by Get
  static TBigInteger Hex(std::string_view text) { return TBigInteger(text, 16); }

  TCurveConstants() {
    const THvECParameters& row = ECParameters(Curve::kType);
    p = Hex(row.p);
    a = Hex(row.a);
    b = Hex(row.b);
    n = Hex(row.n);
    gx = Hex(row.Gx);
    gy = Hex(row.Gy);
    rr = FromBig(TBigInteger(1).Shl_(128 * Field::N).Mod_(p));
    one = FromBig(TBigInteger(1).Shl_(64 * Field::N).Mod_(p));
    Field::Mul(bm, FromBig(b), rr);
  }
};

// One curve's points over one of its fields. The point operations stay out of
// line: inlined into the multiplication loops, six-word products spilled to a
// stack frame of tens of kilobytes and ran a fifth slower.
template <typename Field>
class TPrimeCurve {
  using Curve = typename Field::Curve;
  using Fe = typename Field::Fe;
  using Constants = TCurveConstants<Curve>;
  static constexpr size_t N = Curve::kWords;
  static constexpr size_t kBytes = 8 * N;
  static constexpr size_t kDigits = 2 * kBytes;  // 4-bit digits of a scalar
  static constexpr std::array<Word, N> kP = Curve::kP;

  [[gnu::always_inline]] static void Mul(Fe& r, const Fe& a, const Fe& b) { Field::Mul(r, a, b); }
  [[gnu::always_inline]] static void Sqr(Fe& r, const Fe& a) { Field::Sqr(r, a); }
  [[gnu::always_inline]] static void Add(Fe& r, const Fe& a, const Fe& b) { Field::Add(r, a, b); }
  [[gnu::always_inline]] static void Sub(Fe& r, const Fe& a, const Fe& b) { Field::Sub(r, a, b); }
  [[gnu::always_inline]] static void Half(Fe& r, const Fe& a) { Field::Half(r, a); }

  // All ones when v is 0, else 0.
  static Word ZeroMask(const Fe& v) {
    Word any = 0;
    for (Word x : v.w) any |= x;
    return ((any | (Word{0} - any)) >> 63) - 1;
  }

  static TBigInteger ToBig(const Fe& v) {
    Bytes b(kBytes);
    for (size_t i = 0; i < kBytes; ++i) b[i] = static_cast<uint8_t>(v.w[N - 1 - i / 8] >> (8 * (7 - i % 8)));
    return TBigInteger(b);
  }

  static const Constants& K() { return Constants::Get(); }

  static Fe ToMontgomery(const TBigInteger& v) {
    Fe r;
    Mul(r, Constants::FromBig(v), K().rr);
    return r;
  }

  static TBigInteger FromMontgomery(const Fe& v) {
    Fe plain, unit;
    unit.w[0] = 1;
    Mul(plain, v, unit);
    return ToBig(plain);
  }

  // r = a^(2^count)
  static void SqrTimes(Fe& r, const Fe& a, int count) {
    r = a;
    for (int s = 0; s < count; ++s) Sqr(r, r);
  }

  // a^(p-2) = a⁻¹ (0 for 0). P-256's p - 2 is 32 ones, 31 zeros, a one, 96
  // zeros, 94 ones, a zero and a one: a chain of 255 squares and 12 products.
  // Other primes take 4-bit windows of the public exponent.
  static Fe Invert(const Fe& a) {
    if constexpr (std::is_same_v<Curve, P256>) {
      Fe x2, x3, x6, x12, x15, x30, x32, r;
      SqrTimes(x2, a, 1);
      Mul(x2, x2, a);  // a^(2^2 - 1)
      SqrTimes(x3, x2, 1);
      Mul(x3, x3, a);
      SqrTimes(x6, x3, 3);
      Mul(x6, x6, x3);
      SqrTimes(x12, x6, 6);
      Mul(x12, x12, x6);
      SqrTimes(x15, x12, 3);
      Mul(x15, x15, x3);
      SqrTimes(x30, x15, 15);
      Mul(x30, x30, x15);
      SqrTimes(x32, x30, 2);
      Mul(x32, x32, x2);  // a^(2^32 - 1)
      SqrTimes(r, x32, 32);
      Mul(r, r, a);
      SqrTimes(r, r, 96 + 32);
      Mul(r, r, x32);
      SqrTimes(r, r, 32);
      Mul(r, r, x32);
      SqrTimes(r, r, 30);
      Mul(r, r, x30);
      SqrTimes(r, r, 2);
      Mul(r, r, a);
      return r;
    } else {
      static_assert(kP[0] >= 2);
      std::array<Word, N> exponent = kP;
      exponent[0] -= 2;
      Fe powers[16];
      powers[0] = K().one;
      for (size_t i = 1; i < 16; ++i) Mul(powers[i], powers[i - 1], a);
      Fe r = K().one;
      for (size_t nibble = kDigits; nibble-- > 0;) {
        for (int s = 0; s < 4; ++s) Sqr(r, r);
        Mul(r, r, powers[(exponent[nibble / 16] >> (4 * (nibble % 16))) & 15]);
      }
      return r;
    }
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
    Sqr(zz, p.z);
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
    Sqr(zz, p.z);
    Mul(out.x, p.x, p.z);
    out.y = p.y;
    Mul(out.z, zz, p.z);
  }

  // 4 products, 4 squares and 10 sums, differences and halves: 2Y serves both
  // Z3 = 2Y·Z and 4Y² = (2Y)², and 8γ² is (4γ)² halved.
  [[gnu::noinline]] static void JacobianDouble(Jacobian& p) {
    Fe delta, twiceY, gamma4, beta4, alpha, t, u;
    Sqr(delta, p.z);            // δ = Z²
    Add(twiceY, p.y, p.y);
    Mul(p.z, twiceY, p.z);      // Z3 = 2YZ
    Sqr(gamma4, twiceY);        // 4γ = 4Y²
    Mul(beta4, p.x, gamma4);    // 4β = 4XY²
    Sub(t, p.x, delta);
    Add(u, p.x, delta);
    Mul(alpha, t, u);
    Add(t, alpha, alpha);
    Add(alpha, t, alpha);       // α = 3(X - δ)(X + δ)
    Sqr(t, alpha);
    Sub(t, t, beta4);
    Sub(p.x, t, beta4);         // X3 = α² - 8β
    Sub(t, beta4, p.x);
    Mul(t, alpha, t);
    Sqr(u, gamma4);
    Half(u, u);                 // 8γ²
    Sub(p.y, t, u);             // Y3 = α(4β - X3) - 8γ²
  }

  // A variable point's multiples 0..16 (0 the point at infinity).
  static constexpr size_t kMultiples = 17;

  // out = table[magnitude] with y negated when negative is all ones; every entry
  // is read and masked.
  [[gnu::noinline]] static void SelectSigned(Point& out, const Point (&table)[kMultiples], Word magnitude,
                                             Word negative) {
    Point r{};  // a local, so the reads and masks stay in registers
    for (Word e = 0; e < kMultiples; ++e) {
      const Word diff = e ^ magnitude;
      const Word mask = ((diff | (Word{0} - diff)) >> 63) - 1;  // all ones when e == magnitude
      for (size_t i = 0; i < N; ++i) {
        r.x.w[i] |= table[e].x.w[i] & mask;
        r.y.w[i] |= table[e].y.w[i] & mask;
        r.z.w[i] |= table[e].z.w[i] & mask;
      }
    }
    Fe negated;
    Sub(negated, Fe{}, r.y);
    for (size_t i = 0; i < N; ++i) r.y.w[i] = (negated.w[i] & negative) | (r.y.w[i] & ~negative);
    out = r;
  }

  // out = j·16^i·G from window i of the generator's comb (the point at infinity
  // for j = 0), every entry of the window read and masked.
  [[gnu::noinline]] static void SelectBase(Point& out, const Word (&window)[15][2][N], Word j) {
    Point r{};  // a local, so the reads and masks stay in registers
    for (Word e = 0; e < 15; ++e) {
      const Word diff = (e + 1) ^ j;
      const Word mask = ((diff | (Word{0} - diff)) >> 63) - 1;
      for (size_t i = 0; i < N; ++i) {
        r.x.w[i] |= window[e][0][i] & mask;
        r.y.w[i] |= window[e][1][i] & mask;
      }
    }
    const Word infinity = ((j | (Word{0} - j)) >> 63) - 1;
    for (size_t i = 0; i < N; ++i) {
      r.y.w[i] |= K().one.w[i] & infinity;
      r.z.w[i] = K().one.w[i] & ~infinity;
    }
    out = r;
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

  // Signed 5-bit digits of a scalar: k = Σ d_i·32^i with -16 <= d_i <= 16,
  // least significant first. Digit i is w + c - 32t for its window's five bits w,
  // the bit c below them and w's top bit t (so the digits telescope to k), worked
  // out without a branch; kSignedDigits windows reach past the top bit of k < n.
  static constexpr size_t kSignedDigits = 8 * kBytes / 5 + 1;

  // |d_i| into magnitude, and negative all ones when d_i < 0. k holds the
  // scalar's words, least significant first, and a zero word above them.
  static void SignedDigit(const std::array<Word, N + 1>& k, size_t i, Word& magnitude, Word& negative) {
    Word bits;  // bits 5i - 1 .. 5i + 4
    if (i == 0) {
      bits = (k[0] << 1) & 63;
    } else {
      const size_t from = 5 * i - 1, word = from / 64, shift = from % 64;
      bits = k[word] >> shift;
      if (shift > 58 && word < N) bits |= k[word + 1] << (64 - shift);
      bits &= 63;
    }
    const Word sum = (bits >> 1) + (bits & 1);  // w + c, 0..32
    negative = Word{0} - (bits >> 5);
    magnitude = ((32 - sum) & negative) | (sum & ~negative);
  }

  // k·(x, y): per signed 5-bit digit from the top, five doublings (Jacobian) and
  // the addition of a masked read from the point's multiples 0..16, negated for a
  // negative digit.
  static Point MulVariable(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k) {
    Point table[kMultiples];
    table[0] = Infinity();
    table[1] = Point{ToMontgomery(x), ToMontgomery(y), K().one};
    for (size_t i = 2; i < kMultiples; ++i) PointAdd(table[i], table[i - 1], table[1]);

    std::array<Word, N + 1> scalar{};
    Fe words = Constants::FromBig(k);
    std::copy(words.w.begin(), words.w.end(), scalar.begin());
    Word magnitude, negative;
    Point acc, addend;
    SignedDigit(scalar, kSignedDigits - 1, magnitude, negative);
    SelectSigned(acc, table, magnitude, negative);
    Jacobian doubled;
    for (size_t i = kSignedDigits - 1; i-- > 0;) {
      ToJacobian(doubled, acc);
      for (int s = 0; s < 5; ++s) JacobianDouble(doubled);
      FromJacobian(acc, doubled);
      SignedDigit(scalar, i, magnitude, negative);
      SelectSigned(addend, table, magnitude, negative);
      PointAdd(acc, acc, addend);
    }
    SecureZero(scalar.data(), sizeof scalar);
    SecureZero(&words, sizeof words);
    SecureZero(&magnitude, sizeof magnitude);
    SecureZero(&negative, sizeof negative);
    SecureZero(table, sizeof table);
    SecureZero(&addend, sizeof addend);
    SecureZero(&doubled, sizeof doubled);
    return acc;
  }

  static Point Multiple(const TBigInteger& x, const TBigInteger& y, const TBigInteger& k) {
    return x == K().gx && y == K().gy ? MulBase(k) : MulVariable(x, y, k);
  }

 public:
  static constexpr const char* kKernel = Field::kName;

  static TFieldResults Operations(const TBigInteger& a, const TBigInteger& b) {
    const Fe x = Constants::FromBig(a), y = Constants::FromBig(b);
    Fe product, square, sum, difference, half;
    Mul(product, x, y);
    Sqr(square, x);
    Add(sum, x, y);
    Sub(difference, x, y);
    Half(half, x);
    return {ToBig(product), ToBig(square), ToBig(sum), ToBig(difference), ToBig(half)};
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

// Calls op with the curve over the field the processor's extensions allow now.
template <typename Op>
decltype(auto) WithField(TOwnField curve, Op&& op) {
  if (curve == TOwnField::P384) return op(TPrimeCurve<TMontgomeryField<P384>>{});
#if defined(__x86_64__)
  if (CryptoCpuFeatures().Adx) return op(TPrimeCurve<TP256AdxField>{});
#endif
  return op(TPrimeCurve<TMontgomeryField<P256>>{});
}

}  // namespace

TOwnField Find(const TBigInteger& p, const TBigInteger& a, const TBigInteger& b, const TBigInteger& n,
               const TBigInteger& gx, const TBigInteger& gy) {
  if (TCurveConstants<P256>::Matches(p, a, b, n, gx, gy)) return TOwnField::P256;
  if (TCurveConstants<P384>::Matches(p, a, b, n, gx, gy)) return TOwnField::P384;
  return TOwnField::None;
}

bool MulPoint(TOwnField curve, const TBigInteger& x, const TBigInteger& y, const TBigInteger& k, TBigInteger& rx,
              TBigInteger& ry) {
  return WithField(curve, [&](auto c) { return decltype(c)::MulPoint(x, y, k, rx, ry); });
}

bool MulAddPoint(TOwnField curve, const TBigInteger& u1, const TBigInteger& x, const TBigInteger& y,
                 const TBigInteger& u2, TBigInteger& rx, TBigInteger& ry) {
  return WithField(curve, [&](auto c) { return decltype(c)::MulAddPoint(u1, x, y, u2, rx, ry); });
}

TFieldResults FieldOperations(TOwnField curve, const TBigInteger& a, const TBigInteger& b) {
  return WithField(curve, [&](auto c) { return decltype(c)::Operations(a, b); });
}

const char* KernelName(TOwnField curve) {
  return WithField(curve, [](auto c) { return decltype(c)::kKernel; });
}

}  // namespace tarnell::primecurve
