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

Limbs BarrettConstant(const Limbs& n) {
  Limbs all(4 * WordCount(n), 0xFFFFFFFFu);
  Limbs mu;
  DivMod(all, n, &mu, nullptr);
  return mu;
}

namespace {

// x as `count` words (x must fit).
void LimbsToWords(const Limbs& x, Word* out, size_t count) noexcept {
  std::fill(out, out + count, Word{0});
  for (size_t i = 0; i < x.size() && i / 2 < count; ++i) out[i / 2] |= static_cast<Word>(x[i]) << (32 * (i % 2));
}

}  // namespace

std::vector<Word> TBarrettModulus::ToWords(const Limbs& x, size_t count) {
  std::vector<Word> out(count);
  LimbsToWords(x, out.data(), count);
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
// `width` at run time, where clang cannot unroll the inner loops (their counts
// depend on the outer one) and says so; the hints are for the fixed widths.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wpass-failed"
#endif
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
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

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

Limbs MontgomerySquare(const Limbs& n, size_t rBits) {
  Limbs power(2 * rBits / 32 + 1, 0);
  power.back() = uint32_t{1} << (2 * rBits % 32);
  Limbs remainder;
  DivMod(power, n, nullptr, &remainder);
  return remainder;
}

Limbs MontgomerySquare(const Limbs& n) { return MontgomerySquare(n, 64 * WordCount(n)); }

TMontgomeryModulus::TMontgomeryModulus(const Limbs& n, const Limbs& rr)
    : FK(WordCount(n)),
      FN0(NegativeInverse(TBarrettModulus::ToWords(n, 1)[0])),
      FN(TBarrettModulus::ToWords(n, FK)),
      FRR(TBarrettModulus::ToWords(rr, FK)),
      FScratch(FK),
      FMul(MulKernel(FK)),
      FSqr(SqrKernel(FK)) {}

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

constexpr Word kLimbMask = (Word{1} << 52) - 1;

#if defined(__x86_64__)
// The lowest 128 bits (the masked form: the plain cast leaves GCC warning about undefined lanes).
__attribute__((target("avx512f"))) inline __m128i LowestLanes(__m512i z) noexcept {
  return _mm512_maskz_extracti32x4_epi32(0xF, z, 0);
}

// Shifts the value held in V registers one 64-bit lane down (towards lane 0), zeros in at the top.
template <size_t V>
__attribute__((target("avx512f"))) inline void ShiftLaneDown(__m512i (&z)[V]) noexcept {
#pragma GCC unroll 8
  for (size_t v = 0; v + 1 < V; ++v) z[v] = _mm512_maskz_alignr_epi64(0xFF, z[v + 1], z[v], 1);
  z[V - 1] = _mm512_maskz_alignr_epi64(0x7F, z[V - 1], z[V - 1], 1);
}

// r = a·b·R⁻¹ mod n, below 2n for a and b below 2n, all as 52-bit limbs (R =
// 2^(52·IfmaLimbs(W))), for L independent moduli at once (lane l's operands are
// the l-th block of B words of a, b, n and r; r may alias a or b). Operand
// scanning, one limb of b per step: the step adds a·b[i], picks m so that m·n
// clears the lowest limb, adds m·n and moves the sum down a limb. The vector
// registers add the low halves of a·b[i] and m·n (one limb each per 64-bit
// lane), shift down a lane and add the high halves, which belong one limb up;
// a·b[i] and m·n go to registers of their own so that their additions do not
// wait on each other. The lanes are sums of at most 4·IfmaLimbs(W) 52-bit
// halves (below 2^60); one carry pass at the end brings them back to 52 bits.
//
// m waits on the step before, and the vector multipliers' latency would make
// that chain long, so the general registers keep s, the exact sum at the lowest
// limb (position i), and compute from it m and the exact sum at position i + 1:
// the carry, the high halves of a[0]·b[i] and m·n[0], the low halves of
// a[1]·b[i] and m·n[1], and what the vector registers hold at i + 1 from the
// steps before (lane 1, read a step after it is complete). The vector lanes at
// i and i + 1 are never read otherwise. The L moduli's steps are interleaved to
// keep the multipliers busy.
template <size_t L, size_t W>
__attribute__((target("avx512ifma,avx512vl,avx512f,bmi2"))) void IfmaMontMul(const Word* a, const Word* b,
                                                                             const Word* n, const Word* k0,
                                                                             Word* r) noexcept {
  constexpr size_t limbs = IfmaLimbs(W), B = TMontgomeryIfma<L, W>::kBlockWords, V = B / 8;
  const __m512i zero = _mm512_setzero_si512();
  __m512i va[L][V], vn[L][V], sa[L][V], sn[L][V];
  Word s[L], a0[L], a1[L], n0[L], n1[L];
  for (size_t l = 0; l < L; ++l) {
#pragma GCC unroll 8
    for (size_t v = 0; v < V; ++v) {
      va[l][v] = _mm512_loadu_si512(a + l * B + 8 * v);
      vn[l][v] = _mm512_loadu_si512(n + l * B + 8 * v);
      sa[l][v] = sn[l][v] = zero;
    }
    a0[l] = a[l * B];
    a1[l] = a[l * B + 1];
    n0[l] = n[l * B];
    n1[l] = n[l * B + 1];
    s[l] = 0;
  }
#pragma GCC unroll 2
  for (size_t i = 0; i < limbs; ++i) {
#pragma GCC unroll 2
    for (size_t l = 0; l < L; ++l) {
      const Word bi = b[l * B + i];
      const Word above = static_cast<Word>(_mm_extract_epi64(LowestLanes(_mm512_add_epi64(sa[l][0], sn[l][0])), 1));
      Wide t = static_cast<Wide>(a0[l]) * bi + s[l];
      const Word m = (static_cast<Word>(t) * k0[l]) & kLimbMask;
      t += static_cast<Wide>(n0[l]) * m;
      s[l] = static_cast<Word>(t >> 52) + ((a1[l] * bi) & kLimbMask) + ((n1[l] * m) & kLimbMask) + above;
      const __m512i vb = _mm512_set1_epi64(static_cast<long long>(bi));
      const __m512i vm = _mm512_set1_epi64(static_cast<long long>(m));
#pragma GCC unroll 8
      for (size_t v = 0; v < V; ++v) {
        sa[l][v] = _mm512_madd52lo_epu64(sa[l][v], va[l][v], vb);
        sn[l][v] = _mm512_madd52lo_epu64(sn[l][v], vn[l][v], vm);
      }
      ShiftLaneDown(sa[l]);
      ShiftLaneDown(sn[l]);
#pragma GCC unroll 8
      for (size_t v = 0; v < V; ++v) {
        sa[l][v] = _mm512_madd52hi_epu64(sa[l][v], va[l][v], vb);
        sn[l][v] = _mm512_madd52hi_epu64(sn[l][v], vn[l][v], vm);
      }
    }
  }
  // a and b are read: the sums go to r, whose lowest limb is s, and are carried there.
  for (size_t l = 0; l < L; ++l) {
    Word* out = r + l * B;
#pragma GCC unroll 8
    for (size_t v = 0; v < V; ++v) _mm512_storeu_si512(out + 8 * v, _mm512_add_epi64(sa[l][v], sn[l][v]));
    out[0] = s[l];
    Word carry = 0;
    for (size_t j = 0; j < B; ++j) {
      const Word sum = out[j] + carry;
      out[j] = sum & kLimbMask;
      carry = sum >> 52;
    }
  }
}
#else
template <size_t L, size_t W>
void IfmaMontMul(const Word*, const Word*, const Word*, const Word*, Word* r) noexcept {
  std::fill(r, r + L * TMontgomeryIfma<L, W>::kBlockWords, Word{0});
}
#endif

// Count 64-bit words to Limbs 52-bit limbs, and back (sizes known at compile
// time: the loops unroll into shifts by constants).
template <size_t Count, size_t Limbs>
void ToLimbs52(const Word* x, Word* r) noexcept {
#pragma GCC unroll 48
  for (size_t j = 0; j < Limbs; ++j) {
    const size_t bit = 52 * j, word = bit / 64, shift = bit % 64;
    Word v = word < Count ? x[word] >> shift : 0;
    if (shift > 12 && word + 1 < Count) v |= x[word + 1] << (64 - shift);
    r[j] = v & kLimbMask;
  }
}

template <size_t Limbs, size_t Count>
void FromLimbs52(const Word* x, Word* r) noexcept {
#pragma GCC unroll 48
  for (size_t i = 0; i < Count; ++i) {
    const size_t bit = 64 * i, limb = bit / 52, shift = bit % 52;
    Word v = x[limb] >> shift;
    if (limb + 1 < Limbs) v |= x[limb + 1] << (52 - shift);
    if (shift > 40 && limb + 2 < Limbs) v |= x[limb + 2] << (104 - shift);
    r[i] = v;
  }
}

}  // namespace

template <size_t L, size_t W>
TMontgomeryIfma<L, W>::TMontgomeryIfma(const Limbs* const* n, const Limbs* const* rr) noexcept {
  Word square[W];
  for (size_t l = 0; l < L; ++l) {
    Word* words = FN64 + l * W;
    LimbsToWords(*n[l], words, W);
    FK0[l] = NegativeInverse(words[0]) & kLimbMask;
    ToLimbs52<W, kBlockWords>(words, FN + l * kBlockWords);
    LimbsToWords(*rr[l], square, W);
    ToLimbs52<W, kBlockWords>(square, FRR + l * kBlockWords);
  }
  SecureZero(square, sizeof(square));
}

template <size_t L, size_t W>
Limbs TMontgomeryIfma<L, W>::MontgomerySquare(const Limbs& n)
  requires(L == 1)
{
  constexpr size_t r = 52 * IfmaLimbs(W), t = std::countr_zero(r), j = r >> t;
  Limbs power((r + j) / 32 + 1, 0);
  power.back() = uint32_t{1} << ((r + j) % 32);
  Limbs start;
  DivMod(power, n, nullptr, &start);
  const Limbs none;
  const Limbs* moduli[] = {&n};
  const Limbs* squares[] = {&none};  // ToMontgomery is not used
  TMontgomeryIfma modulus(moduli, squares);
  Word x[kBlockWords], words[W];
  LimbsToWords(start, words, W);
  ToLimbs52<W, kBlockWords>(words, x);
  for (size_t i = 0; i < t; ++i) modulus.MulMod(x, x, x);
  // x is below 2n, so it may hold one bit above W words.
  const Word top = x[64 * W / 52] >> (64 * W % 52);
  FromLimbs52<kBlockWords, W>(x, words);
  SubtractIfNotBelow(words, modulus.FN64, W, top);
  return TBarrettModulus::FromWords(words, W);
}

template <size_t L, size_t W>
TMontgomeryIfma<L, W>::~TMontgomeryIfma() {
  SecureZero(FN, sizeof(FN));
  SecureZero(FN64, sizeof(FN64));
  SecureZero(FRR, sizeof(FRR));
}

template <size_t L, size_t W>
void TMontgomeryIfma<L, W>::MulMod(const Word* a, const Word* b, Word* r) noexcept {
  IfmaMontMul<L, W>(a, b, FN, FK0, r);
}

template <size_t L, size_t W>
void TMontgomeryIfma<L, W>::ToMontgomery(const Word* x, Word* r) noexcept {
  for (size_t l = 0; l < L; ++l) ToLimbs52<W, kBlockWords>(x + l * W, r + l * kBlockWords);
  MulMod(r, FRR, r);
}

// x·1·R⁻¹ is at most n (x below 2n and R above 4n), and n itself stands for 0.
template <size_t L, size_t W>
void TMontgomeryIfma<L, W>::FromMontgomery(const Word* x, Word* r) noexcept {
  Word unit[L * kBlockWords] = {};
  Word exact[L * kBlockWords];
  for (size_t l = 0; l < L; ++l) unit[l * kBlockWords] = 1;
  MulMod(x, unit, exact);
  for (size_t l = 0; l < L; ++l) {
    FromLimbs52<kBlockWords, W>(exact + l * kBlockWords, r + l * W);
    SubtractIfNotBelow(r + l * W, FN64 + l * W, W);
  }
  SecureZero(exact, sizeof(exact));
}

template class TMontgomeryIfma<2, 16>;
template class TMontgomeryIfma<1, 32>;

}  // namespace tarnell::bigint
