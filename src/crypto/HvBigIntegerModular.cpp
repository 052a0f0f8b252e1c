// TBigInteger's prime-field side: Barrett reduction, exponentiation, inverse,
// random numbers and primality.
#include <algorithm>
#include <array>
#include <bit>

#include "crypto/HvBigInteger.h"
#include "crypto/HvBigIntegerMath.h"
#include "crypto/KdCpuFeatures.h"
#include "crypto/KdDECUtil.h"
#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace bi = bigint;

namespace {

thread_local uint64_t tModPowSteps = 0;

// The 303 primes below 2000, for trial division.
constexpr int kSmallPrimeCount = 303;
constexpr std::array<uint16_t, kSmallPrimeCount> MakeSmallPrimes() {
  std::array<uint16_t, kSmallPrimeCount> primes{};
  int count = 0;
  for (uint16_t candidate = 2; count < kSmallPrimeCount; ++candidate) {
    bool prime = true;
    for (int i = 0; i < count && primes[i] * primes[i] <= candidate; ++i) {
      if (candidate % primes[i] == 0) prime = false;
    }
    if (prime) primes[count++] = candidate;
  }
  return primes;
}
constexpr std::array<uint16_t, kSmallPrimeCount> kSmallPrimes = MakeSmallPrimes();
static_assert(kSmallPrimes.back() < 2000 && kSmallPrimes.back() == 1999);

using Word = bi::TBarrettModulus::Word;
using Words = std::vector<Word>;

void Wipe(Words& words) noexcept { SecureZero(words.data(), words.size() * sizeof(Word)); }
void Wipe(bi::Limbs& limbs) noexcept { SecureZero(limbs.data(), limbs.size() * sizeof(uint32_t)); }

// Window width for an exponent of `bits` bits: a function of the length alone.
int WindowBits(size_t bits) { return bits > 768 ? 5 : bits > 192 ? 4 : bits > 32 ? 3 : 1; }

// out = table[index] read without an index-dependent memory access. The
// entries of a modulus of several lanes are that many equal blocks, each read
// by its own index.
template <size_t Lanes>
void SelectEntry(const Words& table, size_t entries, size_t width, const uint32_t* index, Word* out) {
  const size_t block = width / Lanes;
  std::fill(out, out + width, Word{0});
  for (size_t e = 0; e < entries; ++e) {
    for (size_t l = 0; l < Lanes; ++l) {
      const uint32_t diff = static_cast<uint32_t>(e) ^ index[l];
      const Word mask = Word{0} - static_cast<Word>(((diff | (0u - diff)) >> 31) ^ 1u);
      const Word* entry = table.data() + e * width + l * block;
      for (size_t i = 0; i < block; ++i) out[l * block + i] |= entry[i] & mask;
    }
  }
}

// `count` bits of the magnitude from bit `first`.
uint32_t ExponentWindow(const bi::Limbs& exp, size_t first, int count) {
  uint32_t value = 0;
  for (int i = count; i-- > 0;) {
    const size_t bit = first + static_cast<size_t>(i);
    const uint32_t limb = bit / 32 < exp.size() ? exp[bit / 32] : 0;
    value = (value << 1) | ((limb >> (bit % 32)) & 1);
  }
  return value;
}

}  // namespace

uint64_t TBigInteger::ModPowSteps() noexcept { return tModPowSteps; }

void TBigInteger::PrepareForBarrettReduction() const {
  if (BarrettConstant() != nullptr) return;
  if (IsZero()) throw EDivByZero();
  std::lock_guard<std::mutex> guard(FLock);
  if (BarrettConstant() != nullptr) return;
  FConstant.store(new Limbs(bi::BarrettConstant(FMag)), std::memory_order_release);
}

namespace {

using TIfmaPair = bi::TMontgomeryIfma<2, 16>;     // two of RSA-2048's primes
using TIfmaModulus = bi::TMontgomeryIfma<1, 32>;  // an RSA-2048 modulus

// The value in `slot`, made by `make` on first use under `lock`.
template <typename Make>
const bi::Limbs& CachedLimbs(std::mutex& lock, std::atomic<const bi::Limbs*>& slot, Make make) {
  if (const bi::Limbs* value = slot.load(std::memory_order_acquire)) return *value;
  std::lock_guard<std::mutex> guard(lock);
  if (const bi::Limbs* value = slot.load(std::memory_order_acquire)) return *value;
  const bi::Limbs* value = new bi::Limbs(make());
  slot.store(value, std::memory_order_release);
  return *value;
}

}  // namespace

const TBigInteger::Limbs& TBigInteger::MontgomerySquare() const {
  return CachedLimbs(FLock, FMontgomery, [this] { return bi::MontgomerySquare(FMag); });
}

// An RSA-2048 modulus squares on its own kernel; the primes take a division.
const TBigInteger::Limbs& TBigInteger::MontgomerySquareIfma() const {
  return CachedLimbs(FLock, FMontgomeryIfma, [this] {
    const size_t words = bi::WordCount(FMag);
    return words == TIfmaModulus::kModulusWords ? TIfmaModulus::MontgomerySquare(FMag)
                                                : bi::MontgomerySquare(FMag, 52 * bi::IfmaLimbs(words));
  });
}

TBigInteger TBigInteger::BarrettReduction(const TBigInteger& n) const {
  const Limbs* mu = n.BarrettConstant();
  if (mu == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  bi::TBarrettModulus modulus(n.FMag, *mu);
  const size_t k = modulus.Width();
  // Outside the reduction's range (negative, or 2K words and more) the plain
  // remainder gives the same answer.
  if (FNegative || FMag.size() > 4 * k) return Mod_(n);
  Words t = bi::TBarrettModulus::ToWords(FMag, 2 * k);
  Words r(k);
  modulus.Reduce(t.data(), r.data());
  Wipe(t);
  TBigInteger result(bi::TBarrettModulus::FromWords(r.data(), k), false);
  Wipe(r);
  return result;
}

TBigInteger TBigInteger::ModMul(const TBigInteger& b, const TBigInteger& modulus) const {
  modulus.PrepareForBarrettReduction();
  return Mul(b).BarrettReduction(modulus);
}

namespace {

// Fixed-window exponentiation: the exponent is read in windows of a width
// chosen from its length, from the top; every window costs the same squarings
// and one multiplication by a table entry fetched with a full masked scan, so
// neither the count of operations nor the memory touched depends on the
// exponent's bits or on the base. `one` and `base` are in the modulus's form;
// the result lands in `acc`. A modulus of several lanes takes an exponent per
// lane; the longest sets the window and the count of windows.
template <typename Modulus>
void FixedWindowPow(Modulus& modulus, const Word* one, const Word* base, const bi::Limbs* const* exps, Word* acc) {
  constexpr size_t lanes = Modulus::kLanes;
  const size_t k = modulus.Width();
  size_t bits = 0;
  for (size_t l = 0; l < lanes; ++l) bits = std::max(bits, bi::BitLength(*exps[l]));
  const int w = WindowBits(bits);
  const size_t entries = size_t{1} << w;
  Words table(entries * k, 0);
  std::copy(one, one + k, table.begin());
  if (entries > 1) std::copy(base, base + k, table.begin() + static_cast<ptrdiff_t>(k));
  for (size_t e = 2; e < entries; ++e) {
    modulus.MulMod(&table[(e - 1) * k], &table[k], &table[e * k]);
    tModPowSteps += lanes;
  }
  std::copy(one, one + k, acc);
  Words factor(k);
  const size_t windows = (bits + static_cast<size_t>(w) - 1) / static_cast<size_t>(w);
  for (size_t i = windows; i-- > 0;) {
    for (int s = 0; s < w; ++s) modulus.SqrMod(acc, acc);
    uint32_t index[lanes];
    for (size_t l = 0; l < lanes; ++l) index[l] = ExponentWindow(*exps[l], i * static_cast<size_t>(w), w);
    SelectEntry<lanes>(table, entries, k, index, factor.data());
    modulus.MulMod(acc, factor.data(), acc);
    tModPowSteps += (static_cast<uint64_t>(w) + 1) * lanes;
  }
  Wipe(table);
  Wipe(factor);
}

// Square and multiply from the top bit, multiplying only at set bits: the time
// shows the exponent, which is why only public exponents come here. The top bit
// starts the result at the base instead of squaring 1 (exp is not 0).
template <typename Modulus>
void PublicPow(Modulus& modulus, const Word* base, const bi::Limbs& exp, Word* acc) {
  const size_t k = modulus.Width();
  std::copy(base, base + k, acc);
  for (size_t bit = bi::BitLength(exp) - 1; bit-- > 0;) {
    modulus.SqrMod(acc, acc);
    if ((exp[bit / 32] >> (bit % 32)) & 1) modulus.MulMod(acc, base, acc);
  }
}

template <typename Modulus>
void Pow(Modulus& modulus, const Word* one, const Word* base, const bi::Limbs& exp, bool secret, Word* acc) {
  const bi::Limbs* exps[] = {&exp};
  if (secret) FixedWindowPow(modulus, one, base, exps, acc);
  else PublicPow(modulus, base, exp, acc);
}

// Whether the IFMA kernels for odd moduli of `words` 64-bit words take n.
bool IfmaFits(const bi::Limbs& n, size_t words) {
  return CryptoCpuFeatures().Ifma && !n.empty() && (n[0] & 1) != 0 && bi::WordCount(n) == words;
}

}  // namespace

// base^exp mod n for base < n: Montgomery arithmetic for an odd n, Barrett for an even one.
TBigInteger::Limbs TBigInteger::PowMod(const Limbs& base, const Limbs& exp, const TBigInteger& n, bool secret) {
  const Limbs& nMag = n.FMag;
  if (exp.empty()) return nMag == Limbs{1} ? Limbs{} : Limbs{1};
  if (!secret && IfmaFits(nMag, TIfmaModulus::kModulusWords)) return PublicPowIfma(base, exp, n);
  Words acc;
  if ((nMag[0] & 1) != 0) {
    bi::TMontgomeryModulus modulus(nMag, n.MontgomerySquare());
    const size_t k = modulus.Width();
    Words b = bi::TBarrettModulus::ToWords(base, k);
    modulus.ToMontgomery(b.data(), b.data());
    // 1 in Montgomery form (R mod n) for the fixed window; square and multiply needs none.
    Words one(k, 0);
    if (secret) {
      one[0] = 1;
      modulus.ToMontgomery(one.data(), one.data());
    }
    acc.resize(k);
    Pow(modulus, one.data(), b.data(), exp, secret, acc.data());
    modulus.FromMontgomery(acc.data(), acc.data());
    Wipe(b);
  } else {
    n.PrepareForBarrettReduction();
    bi::TBarrettModulus modulus(nMag, *n.BarrettConstant());
    const size_t k = modulus.Width();
    Words one = bi::TBarrettModulus::ToWords(bi::Limbs{1}, 2 * k);
    modulus.Reduce(one.data(), one.data());  // 1 mod n (0 when n is 1)
    Words b = bi::TBarrettModulus::ToWords(base, k);
    acc.resize(k);
    Pow(modulus, one.data(), b.data(), exp, secret, acc.data());
    Wipe(b);
  }
  Limbs result = bi::TBarrettModulus::FromWords(acc.data(), acc.size());
  Wipe(acc);
  return result;
}

// A public exponent modulo an odd RSA-2048 modulus on the IFMA kernel (exp is not 0).
TBigInteger::Limbs TBigInteger::PublicPowIfma(const Limbs& base, const Limbs& exp, const TBigInteger& n) {
  constexpr size_t k = TIfmaModulus::kModulusWords, width = TIfmaModulus::kBlockWords;
  const Limbs* moduli[] = {&n.FMag};
  const Limbs* squares[] = {&n.MontgomerySquareIfma()};
  TIfmaModulus modulus(moduli, squares);
  Words plain = bi::TBarrettModulus::ToWords(base, k);
  Word x[width], power[width];
  modulus.ToMontgomery(plain.data(), x);
  PublicPow(modulus, x, exp, power);
  modulus.FromMontgomery(power, plain.data());
  Limbs result = bi::TBarrettModulus::FromWords(plain.data(), k);
  // The base may be a secret (the blinding factor's r^e).
  Wipe(plain);
  SecureZero(x, sizeof(x));
  SecureZero(power, sizeof(power));
  return result;
}

std::pair<TBigInteger, TBigInteger> TBigInteger::ModPowPair(const TBigInteger& base1, const TBigInteger& exp1,
                                                             const TBigInteger& n1, const TBigInteger& base2,
                                                             const TBigInteger& exp2, const TBigInteger& n2) {
  constexpr size_t k = TIfmaPair::kModulusWords;
  if (!IfmaFits(n1.FMag, k) || !IfmaFits(n2.FMag, k)) return {base1.ModPow(exp1, n1), base2.ModPow(exp2, n2)};
  if (exp1.FNegative || base1.FNegative || exp2.FNegative || base2.FNegative) {
    RaiseHvError(THvErrorCode::seNotPositiveExponents);
  }
  const TBigInteger b1 = base1.Mod_(n1), b2 = base2.Mod_(n2);
  const Limbs* moduli[] = {&n1.FMag, &n2.FMag};
  const Limbs* squares[] = {&n1.MontgomerySquareIfma(), &n2.MontgomerySquareIfma()};
  TIfmaPair pair(moduli, squares);
  Words plain(2 * k, 0);
  plain[0] = plain[k] = 1;
  Words one(pair.Width()), x(pair.Width()), power(pair.Width());
  pair.ToMontgomery(plain.data(), one.data());
  plain = bi::TBarrettModulus::ToWords(b1.FMag, k);
  const Words second = bi::TBarrettModulus::ToWords(b2.FMag, k);
  plain.insert(plain.end(), second.begin(), second.end());
  pair.ToMontgomery(plain.data(), x.data());
  const bi::Limbs* exps[] = {&exp1.FMag, &exp2.FMag};
  FixedWindowPow(pair, one.data(), x.data(), exps, power.data());
  pair.FromMontgomery(power.data(), plain.data());
  std::pair<TBigInteger, TBigInteger> result{TBigInteger(bi::TBarrettModulus::FromWords(plain.data(), k), false),
                                             TBigInteger(bi::TBarrettModulus::FromWords(plain.data() + k, k), false)};
  for (Words* words : {&plain, &x, &power}) Wipe(*words);
  return result;
}

namespace {

const char* PortableKernel(const bi::Limbs& n) {
  if (n.empty() || (n[0] & 1) == 0) return "Barrett, 64-bit words";
  const size_t words = bi::WordCount(n);
  return words == 4 || words == 6 || words == 16 || words == 32 ? "64-bit Montgomery columns, unrolled"
                                                                 : "64-bit Montgomery columns";
}

}  // namespace

const char* TBigInteger::PublicPowKernel(const TBigInteger& n) {
  return IfmaFits(n.FMag, TIfmaModulus::kModulusWords) ? "AVX-512 IFMA, 40 limbs of 52 bits" : PortableKernel(n.FMag);
}

const char* TBigInteger::PairPowKernel(const TBigInteger& n1, const TBigInteger& n2) {
  constexpr size_t k = TIfmaPair::kModulusWords;
  return IfmaFits(n1.FMag, k) && IfmaFits(n2.FMag, k) ? "AVX-512 IFMA, two moduli of 20 limbs interleaved"
                                                      : PortableKernel(n1.FMag);
}

TBigInteger TBigInteger::ModPow(const TBigInteger& exp, const TBigInteger& n) const {
  if (exp.FNegative || FNegative) RaiseHvError(THvErrorCode::seNotPositiveExponents);
  if (n.IsZero()) throw EDivByZero();
  const TBigInteger base = Mod_(n);
  return TBigInteger(PowMod(base.FMag, exp.FMag, n, true), false);
}

TBigInteger TBigInteger::ModPowPublic(const TBigInteger& exp, const TBigInteger& n) const {
  if (exp.FNegative || FNegative) RaiseHvError(THvErrorCode::seNotPositiveExponents);
  if (n.IsZero()) throw EDivByZero();
  const TBigInteger base = Mod_(n);
  return TBigInteger(PowMod(base.FMag, exp.FMag, n, false), false);
}

TBigInteger TBigInteger::ModInverse(const TBigInteger& modulus) const {
  const TBigInteger m = modulus.Abs();
  const TBigInteger a = Mod_(m);
  if (m == TBigInteger(1)) return TBigInteger();  // everything is 0 modulo 1
  Limbs inverse;
  if (a.IsZero() || !bi::InverseMod(a.FMag, m.FMag, inverse)) RaiseHvError(THvErrorCode::seValueHasNoInverse);
  return TBigInteger(std::move(inverse), false);
}

void TBigInteger::GenRandomBits(int bits, THvRandom& rand) {
  if (bits < 1) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  const size_t words = (static_cast<size_t>(bits) + 31) / 32;
  Bytes raw(words * 4);
  rand.Random(raw.data(), static_cast<ptrdiff_t>(raw.size()));
  DropPreparation();
  Wipe(FMag);
  FMag.assign(words, 0);
  for (size_t i = 0; i < raw.size(); ++i) FMag[i / 4] |= static_cast<uint32_t>(raw[i]) << (8 * (i % 4));
  SecureZero(raw);
  const int top = (bits - 1) % 32;
  uint32_t& high = FMag.back();
  high &= top == 31 ? 0xFFFFFFFFu : ((uint32_t{1} << (top + 1)) - 1);
  high |= uint32_t{1} << top;
  FNegative = false;
}

TBigInteger TBigInteger::GenPseudoPrime(int bits, int confidence, THvRandom& rand) {
  // One bit allows only the value 1, which is never prime.
  if (bits < 2) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  TBigInteger candidate;
  do {
    candidate.GenRandomBits(bits, rand);
    candidate.FMag[0] |= 1;
  } while (!candidate.IsProbablePrime(confidence));
  return candidate;
}

// Trial division by the primes below 2000, then Rabin-Miller with witnesses
// from the shared generator, drawn in [2, n - 2].
bool TBigInteger::IsProbablePrime(int confidence) const {
  const TBigInteger n = Abs();
  for (uint16_t p : kSmallPrimes) {
    if (bi::Compare(Limbs{p}, n.FMag) >= 0) break;
    if (bi::ModSmall(n.FMag, p) == 0) return false;
  }
  if (n.FMag.empty() || n == TBigInteger(1)) return false;
  if (n == TBigInteger(2) || n == TBigInteger(3)) return true;
  if (!n.IsOdd()) return false;

  const TBigInteger nMinus1 = n.Minus(1);
  const TBigInteger nMinus2 = n.Minus(2);
  int s = 0;  // n - 1 = 2^s * t with t odd
  while (nMinus1.GetBit(s) == 0) ++s;
  const TBigInteger t = nMinus1.Shr_(s);
  const int bits = n.BitCount();
  THvRandom& rand = GlobalRandom();
  for (int round = 0; round < confidence; ++round) {
    TBigInteger a;
    do {
      int length;
      do {
        uint8_t four[4];
        rand.Random(four, 4);
        const uint32_t drawn = (uint32_t{four[0]} | uint32_t{four[1]} << 8 | uint32_t{four[2]} << 16 |
                                uint32_t{four[3]} << 24) & 0x7FFFFFFFu;
        length = static_cast<int>(drawn % static_cast<uint32_t>(bits + 1));
      } while (length < 2);
      a.GenRandomBits(length, rand);
      a = a.Mod_(n);
    } while (a.Less(2) || a.Greater(nMinus2));
    if (!(a.gcd(n) == TBigInteger(1))) return false;
    TBigInteger y = a.ModPow(t, n);
    bool passes = y == TBigInteger(1) || y == nMinus1;
    for (int j = 1; j < s && !passes; ++j) {
      y = y.Mul(y).Mod_(n);
      passes = y == nMinus1;
    }
    if (!passes) return false;
  }
  return true;
}

}  // namespace tarnell
