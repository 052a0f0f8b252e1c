#include "crypto/HvBigIntegerMath.h"

#include <algorithm>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/KdDECUtil.h"

namespace tarnell::bigint {

namespace {

constexpr uint64_t kBase = uint64_t{1} << 32;

inline uint32_t Lo(uint64_t v) noexcept { return static_cast<uint32_t>(v); }
inline uint32_t Hi(uint64_t v) noexcept { return static_cast<uint32_t>(v >> 32); }

using Word = TBarrettModulus::Word;
using Wide = unsigned __int128;

// r[0..n) += a[0..n) * m; answers the carry out of the top word.
inline Word MulAddRow(Word* r, const Word* a, size_t n, Word m) noexcept {
  Word carry = 0;
  for (size_t j = 0; j < n; ++j) {
    const Wide t = static_cast<Wide>(a[j]) * m + r[j] + carry;
    r[j] = static_cast<Word>(t);
    carry = static_cast<Word>(t >> 64);
  }
  return carry;
}

// r[0..n+m) = a[0..n) * b[0..m), every word pair multiplied (no skipping).
void MulFixed(const Word* a, size_t n, const Word* b, size_t m, Word* r) noexcept {
  std::fill(r, r + n + m, Word{0});
  for (size_t i = 0; i < n; ++i) r[i + m] = MulAddRow(r + i, b, m, a[i]);
}

// r[0..2n) = a[0..n)^2: the cross products once, doubled, then the squares.
void SqrFixed(const Word* a, size_t n, Word* r) noexcept {
  std::fill(r, r + 2 * n, Word{0});
  for (size_t i = 0; i + 1 < n; ++i) r[i + n] = MulAddRow(r + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  Word top = 0;
  for (size_t i = 0; i < 2 * n; ++i) {
    const Word w = r[i];
    r[i] = (w << 1) | top;
    top = w >> 63;
  }
  Word carry = 0;
  for (size_t i = 0; i < n; ++i) {
    const Wide sq = static_cast<Wide>(a[i]) * a[i];
    Wide t = static_cast<Wide>(r[2 * i]) + static_cast<Word>(sq) + carry;
    r[2 * i] = static_cast<Word>(t);
    t = static_cast<Wide>(r[2 * i + 1]) + static_cast<Word>(sq >> 64) + static_cast<Word>(t >> 64);
    r[2 * i + 1] = static_cast<Word>(t);
    carry = static_cast<Word>(t >> 64);
  }
}

// r -= n over `count` words unless r, with `top` (0 or 1) as the word above it,
// is below n; in place and in constant time (a first pass finds the borrow, a
// second subtracts n masked by it).
void SubtractIfNotBelow(Word* r, const Word* n, size_t count, Word top = 0) noexcept {
  Word borrow = 0;
  for (size_t i = 0; i < count; ++i) borrow = static_cast<Word>((static_cast<Wide>(r[i]) - n[i] - borrow) >> 64) & 1;
  const Word take = Word{0} - (top | (borrow ^ 1));
  borrow = 0;
  for (size_t i = 0; i < count; ++i) {
    const Wide d = static_cast<Wide>(r[i]) - (n[i] & take) - borrow;
    r[i] = static_cast<Word>(d);
    borrow = static_cast<Word>(d >> 64) & 1;
  }
}

void WipeWords(std::vector<Word>& words) noexcept { SecureZero(words.data(), words.size() * sizeof(Word)); }

}  // namespace

void Trim(Limbs& a) noexcept {
  while (!a.empty() && a.back() == 0) a.pop_back();
}

int Compare(const Limbs& a, const Limbs& b) noexcept {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

size_t BitLength(const Limbs& a) noexcept {
  return a.empty() ? 0 : a.size() * 32 - static_cast<size_t>(std::countl_zero(a.back()));
}

Limbs Add(const Limbs& a, const Limbs& b) {
  const Limbs& longer = a.size() >= b.size() ? a : b;
  const Limbs& shorter = a.size() >= b.size() ? b : a;
  Limbs r(longer.size() + 1);
  uint64_t carry = 0;
  for (size_t i = 0; i < longer.size(); ++i) {
    const uint64_t t = uint64_t{longer[i]} + (i < shorter.size() ? shorter[i] : 0) + carry;
    r[i] = Lo(t);
    carry = Hi(t);
  }
  r[longer.size()] = Lo(carry);
  Trim(r);
  return r;
}

Limbs Sub(const Limbs& a, const Limbs& b) {
  Limbs r(a.size());
  uint64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const uint64_t t = uint64_t{a[i]} - (i < b.size() ? b[i] : 0) - borrow;
    r[i] = Lo(t);
    borrow = (t >> 32) & 1;
  }
  Trim(r);
  return r;
}

Limbs Mul(const Limbs& a, const Limbs& b) {
  if (a.empty() || b.empty()) return {};
  Limbs r(a.size() + b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == 0) continue;
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (size_t j = 0; j < b.size(); ++j) {
      const uint64_t t = ai * b[j] + r[i + j] + carry;
      r[i + j] = Lo(t);
      carry = Hi(t);
    }
    r[i + b.size()] = Lo(carry);
  }
  Trim(r);
  return r;
}

uint32_t DivSmall(Limbs& a, uint32_t d) noexcept {
  uint64_t rem = 0;
  for (size_t i = a.size(); i-- > 0;) {
    const uint64_t cur = (rem << 32) | a[i];
    a[i] = Lo(cur / d);
    rem = cur % d;
  }
  Trim(a);
  return Lo(rem);
}

uint32_t ModSmall(const Limbs& a, uint32_t d) noexcept {
  uint64_t rem = 0;
  for (size_t i = a.size(); i-- > 0;) rem = ((rem << 32) | a[i]) % d;
  return Lo(rem);
}

void MulAddSmall(Limbs& a, uint32_t m, uint32_t add) {
  uint64_t carry = add;
  for (auto& limb : a) {
    const uint64_t t = uint64_t{limb} * m + carry;
    limb = Lo(t);
    carry = Hi(t);
  }
  if (carry != 0) a.push_back(Lo(carry));
}

Limbs ShiftLeft(const Limbs& a, size_t bits) {
  if (a.empty()) return {};
  const size_t words = bits / 32;
  const unsigned shift = bits % 32;
  Limbs r(a.size() + words + 1);
  for (size_t i = 0; i < a.size(); ++i) {
    r[i + words] |= a[i] << shift;
    if (shift != 0) r[i + words + 1] = a[i] >> (32 - shift);
  }
  Trim(r);
  return r;
}

Limbs ShiftRight(const Limbs& a, size_t bits) {
  const size_t words = bits / 32;
  if (words >= a.size()) return {};
  const unsigned shift = bits % 32;
  Limbs r(a.size() - words);
  for (size_t i = 0; i < r.size(); ++i) {
    r[i] = a[i + words] >> shift;
    if (shift != 0 && i + words + 1 < a.size()) r[i] |= a[i + words + 1] << (32 - shift);
  }
  Trim(r);
  return r;
}

// Knuth's Algorithm D on 32-bit limbs: the divisor is normalised so that its top
// limb has its top bit set, each quotient limb is estimated from the top two
// limbs of the remainder and corrected with the divisor's second limb, and a
// final add-back fixes the rare estimate that is still one too large.
void DivMod(const Limbs& a, const Limbs& b, Limbs* quotient, Limbs* remainder) {
  if (Compare(a, b) < 0) {
    if (quotient) quotient->clear();
    if (remainder) *remainder = a;
    return;
  }
  if (b.size() == 1) {
    Limbs q = a;
    const uint32_t r = DivSmall(q, b[0]);
    if (quotient) *quotient = std::move(q);
    if (remainder) *remainder = r ? Limbs{r} : Limbs{};
    return;
  }
  const size_t n = b.size();
  const size_t m = a.size();
  const int s = std::countl_zero(b.back());
  Limbs vn = ShiftLeft(b, s);
  Limbs un = ShiftLeft(a, s);
  un.resize(m + 1, 0);
  Limbs q(m - n + 1, 0);
  for (size_t j = m - n + 1; j-- > 0;) {
    const uint64_t num = (uint64_t{un[j + n]} << 32) | un[j + n - 1];
    uint64_t qhat = num / vn[n - 1];
    uint64_t rhat = num % vn[n - 1];
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    int64_t borrow = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i];
      const int64_t t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
      un[i + j] = static_cast<uint32_t>(t);
      borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
    }
    const int64_t t = static_cast<int64_t>(un[j + n]) - borrow;
    un[j + n] = static_cast<uint32_t>(t);
    q[j] = Lo(qhat);
    if (t < 0) {
      --q[j];
      uint64_t carry = 0;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t sum = uint64_t{un[i + j]} + vn[i] + carry;
        un[i + j] = Lo(sum);
        carry = Hi(sum);
      }
      un[j + n] += Lo(carry);
    }
  }
  if (quotient) {
    Trim(q);
    *quotient = std::move(q);
  }
  if (remainder) {
    un.resize(n);
    Trim(un);
    *remainder = ShiftRight(un, s);
  }
  SecureZero(un.data(), un.size() * sizeof(uint32_t));
}

Limbs Gcd(Limbs a, Limbs b) {
  while (!b.empty()) {
    Limbs r;
    DivMod(a, b, nullptr, &r);
    a = std::move(b);
    b = std::move(r);
  }
  return a;
}

// Extended Euclid on (m, a). The coefficients of a alternate in sign and never
// exceed m, so only their magnitudes are kept: |t(i+1)| = |t(i-1)| + q |t(i)|.
bool InverseMod(const Limbs& a, const Limbs& m, Limbs& inverse) {
  Limbs r0 = m, r1 = a;
  Limbs t0, t1{1};
  bool t1Negative = false;
  while (!r1.empty()) {
    Limbs q, r;
    DivMod(r0, r1, &q, &r);
    Limbs next = Add(t0, Mul(q, t1));
    t0 = std::move(t1);
    t1 = std::move(next);
    t1Negative = !t1Negative;
    r0 = std::move(r1);
    r1 = std::move(r);
  }
  if (r0 != Limbs{1}) return false;
  // t0 belongs to the last non-zero remainder; its sign is the opposite of t1's.
  inverse = t1Negative || t0.empty() ? t0 : Sub(m, t0);
  return true;
}

size_t WordCount(const Limbs& n) { return (n.size() + 1) / 2; }

Limbs BarrettConstant(const Limbs& n) {
  Limbs all(4 * WordCount(n), 0xFFFFFFFFu);
  Limbs mu;
  DivMod(all, n, &mu, nullptr);
  return mu;
}

std::vector<Word> TBarrettModulus::ToWords(const Limbs& x, size_t count) {
  std::vector<Word> out(count, 0);
  for (size_t i = 0; i < x.size() && i / 2 < count; ++i) out[i / 2] |= static_cast<Word>(x[i]) << (32 * (i % 2));
  return out;
}

Limbs TBarrettModulus::FromWords(const Word* x, size_t count) {
  Limbs out(2 * count);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint32_t>(x[i / 2] >> (32 * (i % 2)));
  Trim(out);
  return out;
}

TBarrettModulus::TBarrettModulus(const Limbs& n, const Limbs& mu)
    : FK(WordCount(n)),
      FN(ToWords(n, FK + 1)),
      FMu(ToWords(mu, FK + 1)),
      FProduct(2 * FK),
      FQ(2 * FK + 2),
      FR(FK + 1) {}

TBarrettModulus::~TBarrettModulus() {
  for (std::vector<Word>* words : {&FProduct, &FQ, &FR}) WipeWords(*words);
}

// Barrett reduction with B = 2^64: q = ⌊⌊t / B^(K-1)⌋ * mu / B^(K+1)⌋ is at most
// three below ⌊t / n⌋, so r = t - q * n, computed modulo B^(K+1), needs at most
// three subtractions of n, all of which are done (masked) to keep the time fixed.
void TBarrettModulus::Reduce(const Word* t, Word* r) noexcept {
  const size_t k = FK;
  Word* q = FQ.data();
  MulFixed(t + (k - 1), k + 1, FMu.data(), k + 1, q);
  const Word* q3 = q + (k + 1);
  // The low K + 1 words of q3 * n.
  Word* rr = FR.data();
  std::fill(rr, rr + k + 1, Word{0});
  for (size_t i = 0; i <= k; ++i) {
    Word carry = 0;
    const Wide qi = q3[i];
    for (size_t j = 0; i + j <= k; ++j) {
      const Wide p = qi * FN[j] + rr[i + j] + carry;
      rr[i + j] = static_cast<Word>(p);
      carry = static_cast<Word>(p >> 64);
    }
  }
  Word borrow = 0;
  for (size_t i = 0; i <= k; ++i) {
    const Wide d = static_cast<Wide>(t[i]) - rr[i] - borrow;
    rr[i] = static_cast<Word>(d);
    borrow = static_cast<Word>(d >> 64) & 1;
  }
  for (int pass = 0; pass < 3; ++pass) SubtractIfNotBelow(rr, FN.data(), k + 1);
  std::copy(rr, rr + k, r);
}

void TBarrettModulus::MulMod(const Word* a, const Word* b, Word* r) noexcept {
  MulFixed(a, FK, b, FK, FProduct.data());
  Reduce(FProduct.data(), r);
}

void TBarrettModulus::SqrMod(const Word* a, Word* r) noexcept {
  SqrFixed(a, FK, FProduct.data());
  Reduce(FProduct.data(), r);
}

namespace {

// -n⁻¹ mod 2^64 for odd n0 (Newton's iteration doubles the correct low bits: 3, 6, ..., 96).
Word NegativeInverse(Word n0) noexcept {
  Word inverse = n0;
  for (int i = 0; i < 5; ++i) inverse *= 2 - n0 * inverse;
  return Word{0} - inverse;
}

// (t0, t1, t2) += a·b: the three-word column sum of the Montgomery kernels.
inline void MulAcc(Word& t0, Word& t1, Word& t2, Word a, Word b) noexcept {
  const Wide p = static_cast<Wide>(a) * b;
  const Wide s = ((static_cast<Wide>(t1) << 64) | t0) + p;
  t2 += s < p;
  t0 = static_cast<Word>(s);
  t1 = static_cast<Word>(s >> 64);
}

// Moves the column sum one word down once its low word is spent.
inline void NextColumn(Word& t0, Word& t1, Word& t2) noexcept {
  t0 = t1;
  t1 = t2;
  t2 = 0;
}

// The Montgomery kernels work by columns (product scanning): column i sums every
// a[j]·b[i-j] and m[j]·n[i-j] in three words, and while i < K the multiplier m[i]
// is chosen to clear the column's low word, so columns K .. 2K-1 are the result,
// below 2n; a masked subtraction ends it. The result word of column i is written
// only when no later column reads the operands' word i - K, so r may alias a or
// b. `m` is the caller's K words of scratch. With K a compile-time constant every
// loop unrolls into straight code (see MulKernel); K = 0 takes the width
// `width` at run time.
template <size_t K>
void MontMulColumns(size_t width, const Word* a, const Word* b, const Word* n, Word n0, Word* m, Word* r) noexcept {
  const size_t k = K != 0 ? K : width;
  Word t0 = 0, t1 = 0, t2 = 0;
#pragma GCC unroll 32
  for (size_t i = 0; i < k; ++i) {
#pragma GCC unroll 32
    for (size_t j = 0; j < i; ++j) {
      MulAcc(t0, t1, t2, a[j], b[i - j]);
      MulAcc(t0, t1, t2, m[j], n[i - j]);
    }
    MulAcc(t0, t1, t2, a[i], b[0]);
    m[i] = t0 * n0;
    MulAcc(t0, t1, t2, m[i], n[0]);
    NextColumn(t0, t1, t2);
  }
#pragma GCC unroll 32
  for (size_t i = k; i + 1 < 2 * k; ++i) {
#pragma GCC unroll 32
    for (size_t j = i - k + 1; j < k; ++j) {
      MulAcc(t0, t1, t2, a[j], b[i - j]);
      MulAcc(t0, t1, t2, m[j], n[i - j]);
    }
    r[i - k] = t0;
    NextColumn(t0, t1, t2);
  }
  r[k - 1] = t0;
  SubtractIfNotBelow(r, n, k, t1);
}

// The square: each cross product a[j]·a[i-j] (j < i - j) once, the column's
// share doubled, then its square term.
template <size_t K>
void MontSqrColumns(size_t width, const Word* a, const Word* n, Word n0, Word* m, Word* r) noexcept {
  const size_t k = K != 0 ? K : width;
  Word t0 = 0, t1 = 0, t2 = 0;
#pragma GCC unroll 64
  for (size_t i = 0; i + 1 < 2 * k; ++i) {
    const size_t first = i < k ? 0 : i - k + 1;
    Word c0 = 0, c1 = 0, c2 = 0;
#pragma GCC unroll 16
    for (size_t j = first; j < i - j; ++j) MulAcc(c0, c1, c2, a[j], a[i - j]);
    c2 = (c2 << 1) | (c1 >> 63);
    c1 = (c1 << 1) | (c0 >> 63);
    c0 <<= 1;
    if (i % 2 == 0) MulAcc(c0, c1, c2, a[i / 2], a[i / 2]);
    Wide sum = static_cast<Wide>(t0) + c0;
    t0 = static_cast<Word>(sum);
    sum = static_cast<Wide>(t1) + c1 + static_cast<Word>(sum >> 64);
    t1 = static_cast<Word>(sum);
    t2 += c2 + static_cast<Word>(sum >> 64);
    const size_t last = i < k ? i : k;
#pragma GCC unroll 32
    for (size_t j = first; j < last; ++j) MulAcc(t0, t1, t2, m[j], n[i - j]);
    if (i < k) {
      m[i] = t0 * n0;
      MulAcc(t0, t1, t2, m[i], n[0]);
    } else {
      r[i - k] = t0;
    }
    NextColumn(t0, t1, t2);
  }
  r[k - 1] = t0;
  SubtractIfNotBelow(r, n, k, t1);
}

// Unrolled kernels for 4 and 6 words (the orders of P-256 and P-384, for nonce
// inverses), 16 and 32 (RSA-2048's primes and modulus, RSA-4096's primes, 2048-bit
// Diffie-Hellman groups); loops for every other width.
auto MulKernel(size_t k) noexcept {
  return k == 4    ? MontMulColumns<4>
         : k == 6  ? MontMulColumns<6>
         : k == 16 ? MontMulColumns<16>
         : k == 32 ? MontMulColumns<32>
                   : MontMulColumns<0>;
}

auto SqrKernel(size_t k) noexcept {
  return k == 4    ? MontSqrColumns<4>
         : k == 6  ? MontSqrColumns<6>
         : k == 16 ? MontSqrColumns<16>
         : k == 32 ? MontSqrColumns<32>
                   : MontSqrColumns<0>;
}

}  // namespace

Limbs MontgomerySquare(const Limbs& n) {
  const size_t bits = 128 * WordCount(n);
  Limbs power(bits / 32 + 1, 0);
  power.back() = 1;
  Limbs remainder;
  DivMod(power, n, nullptr, &remainder);
  return remainder;
}

TMontgomeryModulus::TMontgomeryModulus(const Limbs& n, const Limbs& rr)
    : FK(WordCount(n)),
      FN0(NegativeInverse(TBarrettModulus::ToWords(n, 1)[0])),
      FN(TBarrettModulus::ToWords(n, FK)),
      FRR(TBarrettModulus::ToWords(rr, FK)),
      FOne(FK),
      FScratch(FK),
      FMul(MulKernel(FK)),
      FSqr(SqrKernel(FK)) {
  FromMontgomery(FRR.data(), FOne.data());  // R²·R⁻¹ = R mod n
}

TMontgomeryModulus::~TMontgomeryModulus() { WipeWords(FScratch); }

void TMontgomeryModulus::MulMod(const Word* a, const Word* b, Word* r) noexcept {
  FMul(FK, a, b, FN.data(), FN0, FScratch.data(), r);
}

void TMontgomeryModulus::SqrMod(const Word* a, Word* r) noexcept { FSqr(FK, a, FN.data(), FN0, FScratch.data(), r); }

// x·1·R⁻¹.
void TMontgomeryModulus::FromMontgomery(const Word* x, Word* r) {
  std::vector<Word> unit(FK, 0);
  unit[0] = 1;
  MulMod(x, unit.data(), r);
}

namespace {

constexpr size_t kIfmaLimbs = 20;  // 52-bit limbs of a value below 2^1040
constexpr size_t kIfmaWords = 24;  // three 512-bit registers
constexpr Word kLimbMask = (Word{1} << 52) - 1;

#if defined(__x86_64__)
// The lowest 64-bit lane (the masked forms: the plain ones leave GCC warning about undefined lanes).
__attribute__((target("avx512f"))) inline Word LowestLane(__m512i z) noexcept {
  return static_cast<Word>(_mm_cvtsi128_si64(_mm512_maskz_extracti32x4_epi32(0xF, z, 0)));
}

// r = a·b·2^-1040 mod n, below 2n for a and b below 2n, all as 52-bit limbs,
// for L independent moduli at once (lane l's operands are the l-th block of
// kIfmaWords words of a, b, n and r; r may alias a or b). Operand scanning, one
// limb of b per step: the step adds the low halves of a·b[i], picks m so that
// m·n clears the lowest limb, adds the low halves of m·n, shifts the sum down
// a limb (the lowest limb's carry goes on) and adds the high halves, which
// belong one limb up. Each step waits for its m, which waits for the step
// before, so the lanes' steps are interleaved to keep the multipliers busy.
// The sums are 64-bit lanes of 52-bit halves (at most 80 of them plus a carry:
// below 2^60); one carry pass at the end brings them back to 52 bits.
template <size_t L>
__attribute__((target("avx512ifma,avx512vl,avx512f"))) void IfmaMontMul(const Word* a, const Word* b,
                                                                        const Word* n, const Word* k0,
                                                                        Word* r) noexcept {
  const __m512i zero = _mm512_setzero_si512();
  __m512i va[L][3], vn[L][3], z[L][3];
  Word bw[L][kIfmaLimbs];
  for (size_t l = 0; l < L; ++l) {
    for (size_t v = 0; v < 3; ++v) {
      va[l][v] = _mm512_loadu_si512(a + l * kIfmaWords + 8 * v);
      vn[l][v] = _mm512_loadu_si512(n + l * kIfmaWords + 8 * v);
      z[l][v] = zero;
    }
    std::copy(b + l * kIfmaWords, b + l * kIfmaWords + kIfmaLimbs, bw[l]);
  }
  for (size_t i = 0; i < kIfmaLimbs; ++i) {
#pragma GCC unroll 2
    for (size_t l = 0; l < L; ++l) {
      const __m512i bi = _mm512_set1_epi64(static_cast<long long>(bw[l][i]));
      for (size_t v = 0; v < 3; ++v) z[l][v] = _mm512_madd52lo_epu64(z[l][v], va[l][v], bi);
      const Word low = LowestLane(z[l][0]);
      const Word m = (low * k0[l]) & kLimbMask;
      const Word carry = (low + ((m * n[l * kIfmaWords]) & kLimbMask)) >> 52;
      const __m512i mi = _mm512_set1_epi64(static_cast<long long>(m));
      for (size_t v = 0; v < 3; ++v) z[l][v] = _mm512_madd52lo_epu64(z[l][v], vn[l][v], mi);
      z[l][0] = _mm512_maskz_alignr_epi64(0xFF, z[l][1], z[l][0], 1);
      z[l][1] = _mm512_maskz_alignr_epi64(0xFF, z[l][2], z[l][1], 1);
      z[l][2] = _mm512_maskz_alignr_epi64(0xFF, zero, z[l][2], 1);
      z[l][0] = _mm512_mask_add_epi64(z[l][0], 1, z[l][0], _mm512_set1_epi64(static_cast<long long>(carry)));
      for (size_t v = 0; v < 3; ++v) {
        z[l][v] = _mm512_madd52hi_epu64(z[l][v], va[l][v], bi);
        z[l][v] = _mm512_madd52hi_epu64(z[l][v], vn[l][v], mi);
      }
    }
  }
  for (size_t l = 0; l < L; ++l) {
    Word sums[kIfmaWords];
    for (size_t v = 0; v < 3; ++v) _mm512_storeu_si512(sums + 8 * v, z[l][v]);
    Word carry = 0;
    for (size_t j = 0; j < kIfmaWords; ++j) {
      const Word v = sums[j] + carry;
      r[l * kIfmaWords + j] = v & kLimbMask;
      carry = v >> 52;
    }
    SecureZero(sums, sizeof(sums));
  }
  SecureZero(bw, sizeof(bw));
}
#else
template <size_t L>
void IfmaMontMul(const Word*, const Word*, const Word*, const Word*, Word* r) noexcept {
  std::fill(r, r + L * kIfmaWords, Word{0});
}
#endif

// 64-bit words to 52-bit limbs (kIfmaWords of them) and back (`count` words).
void ToLimbs52(const Word* x, size_t count, Word* r) noexcept {
  for (size_t j = 0; j < kIfmaWords; ++j) {
    const size_t bit = 52 * j, word = bit / 64, shift = bit % 64;
    Word v = word < count ? x[word] >> shift : 0;
    if (shift > 12 && word + 1 < count) v |= x[word + 1] << (64 - shift);
    r[j] = v & kLimbMask;
  }
}

void FromLimbs52(const Word* x, size_t count, Word* r) noexcept {
  for (size_t i = 0; i < count; ++i) {
    const size_t bit = 64 * i, limb = bit / 52, shift = bit % 52;
    Word v = x[limb] >> shift;
    if (limb + 1 < kIfmaWords) v |= x[limb + 1] << (52 - shift);
    if (shift > 40 && limb + 2 < kIfmaWords) v |= x[limb + 2] << (104 - shift);
    r[i] = v;
  }
}


}  // namespace

// R² = 2^2080 mod n is the cached 2^2048 mod n times 2^32, reduced.
template <size_t L>
TMontgomeryIfma<L>::TMontgomeryIfma(const Limbs* const* n, const Limbs* const* rr)
    : FN(L * kIfmaWords), FN64(L * kModulusWords), FRR(L * kIfmaWords), FOne(L * kIfmaWords) {
  std::vector<Word> unit(L * kIfmaWords, 0);
  for (size_t l = 0; l < L; ++l) {
    const std::vector<Word> words = TBarrettModulus::ToWords(*n[l], kModulusWords);
    std::copy(words.begin(), words.end(), FN64.begin() + static_cast<ptrdiff_t>(l * kModulusWords));
    FK0[l] = NegativeInverse(words[0]) & kLimbMask;
    ToLimbs52(words.data(), kModulusWords, &FN[l * kIfmaWords]);
    Limbs square;
    DivMod(ShiftLeft(*rr[l], 32), *n[l], nullptr, &square);
    const std::vector<Word> squareWords = TBarrettModulus::ToWords(square, kModulusWords);
    ToLimbs52(squareWords.data(), kModulusWords, &FRR[l * kIfmaWords]);
    unit[l * kIfmaWords] = 1;
  }
  MulMod(FRR.data(), unit.data(), FOne.data());  // R²·R⁻¹ = R mod n
}

template <size_t L>
void TMontgomeryIfma<L>::MulMod(const Word* a, const Word* b, Word* r) noexcept {
  IfmaMontMul<L>(a, b, FN.data(), FK0, r);
}

template <size_t L>
void TMontgomeryIfma<L>::ToMontgomery(const Word* x, Word* r) noexcept {
  for (size_t l = 0; l < L; ++l) ToLimbs52(x + l * kModulusWords, kModulusWords, r + l * kIfmaWords);
  MulMod(r, FRR.data(), r);
}

// x·1·R⁻¹ is at most n (x below 2n and R above 4n), and n itself stands for 0.
template <size_t L>
void TMontgomeryIfma<L>::FromMontgomery(const Word* x, Word* r) noexcept {
  Word unit[L * kIfmaWords] = {};
  Word exact[L * kIfmaWords];
  for (size_t l = 0; l < L; ++l) unit[l * kIfmaWords] = 1;
  MulMod(x, unit, exact);
  for (size_t l = 0; l < L; ++l) {
    FromLimbs52(exact + l * kIfmaWords, kModulusWords, r + l * kModulusWords);
    SubtractIfNotBelow(r + l * kModulusWords, &FN64[l * kModulusWords], kModulusWords);
  }
  SecureZero(exact, sizeof(exact));
}

template class TMontgomeryIfma<2>;

}  // namespace tarnell::bigint
