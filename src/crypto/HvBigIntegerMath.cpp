#include "crypto/HvBigIntegerMath.h"

#include <algorithm>
#include <bit>

#include "crypto/KdDECUtil.h"

namespace tarnell::bigint {

namespace {

constexpr uint64_t kBase = uint64_t{1} << 32;

inline uint32_t Lo(uint64_t v) noexcept { return static_cast<uint32_t>(v); }
inline uint32_t Hi(uint64_t v) noexcept { return static_cast<uint32_t>(v >> 32); }

// r[0..n+m) = a[0..n) * b[0..m), every limb pair multiplied (no skipping).
void MulFixed(const uint32_t* a, size_t n, const uint32_t* b, size_t m, uint32_t* r) noexcept {
  std::fill(r, r + n + m, 0u);
  for (size_t i = 0; i < n; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (size_t j = 0; j < m; ++j) {
      const uint64_t t = ai * b[j] + r[i + j] + carry;
      r[i + j] = Lo(t);
      carry = Hi(t);
    }
    r[i + m] = Lo(carry);
  }
}

// r -= n over `count` limbs unless that borrows; constant time.
void SubtractIfNotBelow(uint32_t* r, const uint32_t* n, size_t count, uint32_t* scratch) noexcept {
  uint64_t borrow = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t t = uint64_t{r[i]} - n[i] - borrow;
    scratch[i] = Lo(t);
    borrow = (t >> 32) & 1;
  }
  const uint32_t keep = static_cast<uint32_t>(0) - static_cast<uint32_t>(borrow);  // all ones: r < n
  for (size_t i = 0; i < count; ++i) r[i] = (r[i] & keep) | (scratch[i] & ~keep);
}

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
  Limbs all(2 * n.size(), 0xFFFFFFFFu);
  Limbs mu;
  DivMod(all, n, &mu, nullptr);
  return mu;
}

TBarrettModulus::TBarrettModulus(const Limbs& n, const Limbs& mu)
    : FK(n.size()), FN(n), FMu(mu), FProduct(2 * n.size()), FQ(2 * n.size() + 2), FR(n.size() + 1) {
  FN.resize(FK + 1, 0);
  FMu.resize(FK + 1, 0);
}

TBarrettModulus::~TBarrettModulus() {
  for (Limbs* limbs : {&FProduct, &FQ, &FR}) SecureZero(limbs->data(), limbs->size() * sizeof(uint32_t));
}

// Barrett reduction with b = 2^32: q = ⌊⌊t / b^(k-1)⌋ * mu / b^(k+1)⌋ is at most
// three below ⌊t / n⌋, so r = t - q * n, computed modulo b^(k+1), needs at most
// three subtractions of n, all of which are done (masked) to keep the time fixed.
void TBarrettModulus::Reduce(const uint32_t* t, uint32_t* r) noexcept {
  const size_t k = FK;
  uint32_t* q = FQ.data();
  MulFixed(t + (k - 1), k + 1, FMu.data(), k + 1, q);
  const uint32_t* q3 = q + (k + 1);
  // The low k + 1 limbs of q3 * n.
  uint32_t* rr = FR.data();
  std::fill(rr, rr + k + 1, 0u);
  for (size_t i = 0; i <= k; ++i) {
    uint64_t carry = 0;
    const uint64_t qi = q3[i];
    for (size_t j = 0; i + j <= k; ++j) {
      const uint64_t p = qi * FN[j] + rr[i + j] + carry;
      rr[i + j] = Lo(p);
      carry = Hi(p);
    }
  }
  uint64_t borrow = 0;
  for (size_t i = 0; i <= k; ++i) {
    const uint64_t d = uint64_t{t[i]} - rr[i] - borrow;
    rr[i] = Lo(d);
    borrow = (d >> 32) & 1;
  }
  for (int pass = 0; pass < 3; ++pass) SubtractIfNotBelow(rr, FN.data(), k + 1, q);
  std::copy(rr, rr + k, r);
}

void TBarrettModulus::MulMod(const uint32_t* a, const uint32_t* b, uint32_t* r) noexcept {
  MulFixed(a, FK, b, FK, FProduct.data());
  Reduce(FProduct.data(), r);
}

}  // namespace tarnell::bigint
