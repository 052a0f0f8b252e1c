/*
 * Implements signed big-integer construction, arithmetic, bit operations and byte or text
 * conversion on a sign and a vector of 32-bit limbs. Limb-level work goes to the bigint functions,
 * while the methods here settle signs, check arguments and restore the normal form. Results
 * usually pass through the private magnitude-and-sign constructor, whose Normalize trims leading
 * zero limbs and makes zero non-negative; IsZero, CompareTo and the shifts rely on that form. Code
 * that changes a value in place must also drop its cached modulus constants, since they were
 * derived from the old magnitude.
 */
#include "crypto/HvBigInteger.h"

#include <algorithm>
#include <bit>

#include "crypto/HvBigIntegerMath.h"
#include "crypto/KdDECUtil.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace bi = bigint;

namespace {

constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Zeroes the limbs but leaves the vector's size alone, so a wiped FMag is not in normal form until
// it is replaced.
void WipeLimbs(TBigInteger::Limbs& limbs) noexcept { SecureZero(limbs.data(), limbs.size() * sizeof(uint32_t)); }

TBigInteger::Limbs FromUint64(uint64_t v) {
  TBigInteger::Limbs r{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
  bi::Trim(r);
  return r;
}

// Unsigned big-endian bytes to limbs: whole limbs four bytes at a time from the
// end, then the bytes left at the front.
TBigInteger::Limbs FromBigEndian(const uint8_t* data, size_t count) {
  // Rounds up to whole limbs. Five bytes 01 02 03 04 05 give two limbs: the loop fills r[0] =
  // 0x02030405 and the front byte goes to r[1] = 1. When count is a multiple of 4 nothing is left
  // over, so r[limb] is not touched past the end.
  TBigInteger::Limbs r((count + 3) / 4, 0);
  size_t limb = 0;
  for (; 4 * limb + 4 <= count; ++limb) {
    const uint8_t* p = data + count - 4 * limb - 4;
    r[limb] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  for (size_t i = 0; i < count - 4 * limb; ++i) r[limb] = r[limb] << 8 | data[i];
  bi::Trim(r);
  return r;
}

// The two's complement of a signed magnitude over `width` limbs.
TBigInteger::Limbs ToTwos(const TBigInteger::Limbs& mag, bool negative, size_t width) {
  // Inverts every limb and adds one, carrying upwards. With width 2, -5 becomes 0xFFFFFFFB,
  // 0xFFFFFFFF. Applying it again gives the magnitude back, which Bitwise uses for negative
  // results.
  TBigInteger::Limbs r(width, 0);
  std::copy_n(mag.begin(), std::min(width, mag.size()), r.begin());
  if (negative) {
    uint64_t carry = 1;
    for (auto& limb : r) {
      const uint64_t t = uint64_t{static_cast<uint32_t>(~limb)} + carry;
      limb = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
  }
  return r;
}

}  // namespace

// ---- construction ----

TBigInteger::TBigInteger(Limbs magnitude, bool negative) : FMag(std::move(magnitude)), FNegative(negative) {
  Normalize();
}

// Negates in unsigned arithmetic because -value would overflow for the smallest int64_t; that
// input gets the magnitude 2^63.
TBigInteger::TBigInteger(int64_t value)
    : TBigInteger(FromUint64(value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value)),
                  value < 0) {}

TBigInteger::TBigInteger(int64_t value, bool isPositive) : TBigInteger(value) {
  if (isPositive) *this = TBigInteger(FromUint64(static_cast<uint64_t>(value)), false);
}

// Builds the magnitude digit by digit as mag * radix + digit: "ff" in radix 16 goes 0, 15, 255.
// The members are set only after the whole text has been accepted.
TBigInteger::TBigInteger(std::string_view text, int radix) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  text = text.substr(first, last - first);
  const bool minus = !text.empty() && text[0] == '-';
  if (minus) text.remove_prefix(1);
  Limbs mag;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const size_t digit = kDigits.find(c);
    if (digit == std::string_view::npos || static_cast<int64_t>(digit) >= radix) {
      WipeLimbs(mag);
      RaiseHvError(THvErrorCode::seInvalidInputArgs);
    }
    bi::MulAddSmall(mag, static_cast<uint32_t>(radix), static_cast<uint32_t>(digit));
    // Leading zero digits must not leave zero limbs behind: the test for "-0" below needs an empty
    // vector, and FMag is assigned without Normalize.
    bi::Trim(mag);
  }
  // Zero has no negative form, so "-0" is refused, and so is a lone "-".
  if (minus && mag.empty()) RaiseHvError(THvErrorCode::seNegativeUnderflow);
  FMag = std::move(mag);
  FNegative = minus;
}

TBigInteger::TBigInteger(const Bytes& data) : FMag(FromBigEndian(data.data(), data.size())) {}

TBigInteger::TBigInteger(const Bytes& data, int offset, int count) {
  // The sum is taken in size_t, so two large int arguments cannot overflow before the comparison.
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > data.size())
    RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FMag = FromBigEndian(data.data() + offset, static_cast<size_t>(count));
}

// The words arrive most significant first, so they are copied in reverse into limb order; leading
// zero words are then trimmed.
TBigInteger::TBigInteger(const std::vector<uint32_t>& words) : FMag(words.rbegin(), words.rend()) { Normalize(); }

TBigInteger::TBigInteger(const TBcd& value) {
  Bytes le = BcdToUnsignedBytes(value);
  std::reverse(le.begin(), le.end());
  FMag = FromBigEndian(le.data(), le.size());
}

TBigInteger::TBigInteger(const TBigInteger& src) : FMag(src.FMag), FNegative(src.FNegative) {}

// The source is left as a proper zero: limbs cleared, sign reset and caches dropped, as they
// belonged to the magnitude that moved away. The new value starts without caches.
TBigInteger::TBigInteger(TBigInteger&& src) noexcept : FMag(std::move(src.FMag)), FNegative(src.FNegative) {
  src.FMag.clear();
  src.FNegative = false;
  src.DropPreparation();
}

TBigInteger& TBigInteger::operator=(const TBigInteger& src) {
  if (this != &src) {
    DropPreparation();
    WipeLimbs(FMag);
    FMag = src.FMag;
    FNegative = src.FNegative;
  }
  return *this;
}

TBigInteger& TBigInteger::operator=(TBigInteger&& src) noexcept {
  if (this != &src) {
    DropPreparation();
    WipeLimbs(FMag);
    FMag = std::move(src.FMag);
    FNegative = src.FNegative;
    src.FMag.clear();
    src.FNegative = false;
    src.DropPreparation();
  }
  return *this;
}

TBigInteger::~TBigInteger() {
  DropPreparation();
  WipeLimbs(FMag);
}

void TBigInteger::Normalize() noexcept {
  bi::Trim(FMag);
  if (FMag.empty()) FNegative = false;
}

// The exchange takes each pointer out before deleting it, so a later call finds nullptr and
// deletes nothing. No other thread may be using this value as a modulus at that moment, because it
// could still be reading a cached constant.
void TBigInteger::DropPreparation() noexcept {
  delete FConstant.exchange(nullptr, std::memory_order_acq_rel);
  delete FMontgomery.exchange(nullptr, std::memory_order_acq_rel);
  delete FMontgomeryIfma.exchange(nullptr, std::memory_order_acq_rel);
  delete FPolyArray.exchange(nullptr, std::memory_order_acq_rel);
}

// ---- arithmetic ----

TBigInteger TBigInteger::Add(const TBigInteger& b) const {
  if (FNegative == b.FNegative) return TBigInteger(bi::Add(FMag, b.FMag), FNegative);
  // With unlike signs the smaller magnitude is subtracted from the larger, whose sign wins: 5 +
  // (-8) compares 5 < 8 and gives -(8 - 5) = -3.
  const int c = bi::Compare(FMag, b.FMag);
  if (c == 0) return TBigInteger();
  return c > 0 ? TBigInteger(bi::Sub(FMag, b.FMag), FNegative) : TBigInteger(bi::Sub(b.FMag, FMag), b.FNegative);
}

TBigInteger TBigInteger::Minus(const TBigInteger& b) const { return Add(b.Negate()); }

TBigInteger TBigInteger::Negate() const { return TBigInteger(FMag, !FNegative); }

TBigInteger TBigInteger::Abs() const { return TBigInteger(FMag, false); }

TBigInteger TBigInteger::Mul(const TBigInteger& b) const {
  return TBigInteger(bi::Mul(FMag, b.FMag), FNegative != b.FNegative);
}

// Divides the magnitudes, hence the rounding towards zero: -7 / 2 gives -3. A quotient of 0 loses
// its minus sign in Normalize.
TBigInteger TBigInteger::Div_(const TBigInteger& b) const {
  if (b.IsZero()) throw EDivByZero();
  Limbs q;
  bi::DivMod(FMag, b.FMag, &q, nullptr);
  return TBigInteger(std::move(q), FNegative != b.FNegative);
}

TBigInteger TBigInteger::Mod_(const TBigInteger& b) const {
  if (b.IsZero()) throw EDivByZero();
  Limbs r;
  bi::DivMod(FMag, b.FMag, nullptr, &r);
  bi::Trim(r);
  // A negative value is lifted into range: for -7 mod 3 the magnitudes leave 1, and 3 - 1 = 2. A
  // remainder of 0 must stay 0, or the result would equal the modulus. With a negative dividend
  // this remainder therefore does not pair with the quotient of Div_.
  if (FNegative && !r.empty()) r = bi::Sub(b.FMag, r);
  return TBigInteger(std::move(r), false);
}

TBigInteger TBigInteger::gcd(const TBigInteger& b) const { return TBigInteger(bi::Gcd(FMag, b.FMag), false); }

int TBigInteger::CompareTo(const TBigInteger& b) const noexcept {
  // Zero is never negative, so differing signs settle the order. For two negative values the
  // larger magnitude is the smaller number, hence the flipped result below.
  if (FNegative != b.FNegative) return FNegative ? -1 : 1;
  const int c = bi::Compare(FMag, b.FMag);
  return FNegative ? -c : c;
}

// ---- bits ----

TBigInteger TBigInteger::Shl_(int shiftVal) const {
  if (shiftVal < 0) return Shr_(-shiftVal);
  return TBigInteger(bi::ShiftLeft(FMag, static_cast<size_t>(shiftVal)), FNegative);
}

// The magnitude alone would round towards zero, so a negative value is corrected: -5 shifted by 1
// gives 2, shifting back gives 4 instead of 5, and the result becomes -3. For the same reason -1
// stays -1 however far it is shifted.
TBigInteger TBigInteger::Shr_(int shiftVal) const {
  if (shiftVal < 0) return Shl_(-shiftVal);
  Limbs r = bi::ShiftRight(FMag, static_cast<size_t>(shiftVal));
  if (FNegative) {
    // Towards minus infinity: one more when any bit shifted out was set.
    const bool lost = bi::Compare(bi::ShiftLeft(r, static_cast<size_t>(shiftVal)), FMag) != 0;
    if (lost) r = bi::Add(r, Limbs{1});
  }
  return TBigInteger(std::move(r), FNegative);
}

void TBigInteger::Shr_1() {
  DropPreparation();
  Limbs r = Shr_(1).FMag;
  WipeLimbs(FMag);
  FMag = std::move(r);
  Normalize();
}

// Works on the magnitude and keeps the sign. Growing only as far as the word that receives the bit
// keeps the top limb non-zero: bit 40 set on zero gives two limbs, with bit 8 set in the second.
void TBigInteger::SetBit(int bitNum) {
  if (bitNum < 0) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  DropPreparation();
  const size_t word = static_cast<size_t>(bitNum) / 32;
  if (FMag.size() <= word) FMag.resize(word + 1, 0);
  FMag[word] |= uint32_t{1} << (bitNum % 32);
}

int TBigInteger::GetBit(int bitNum) const {
  if (bitNum < 0) return 0;
  const size_t word = static_cast<size_t>(bitNum) / 32;
  return word < FMag.size() ? static_cast<int>((FMag[word] >> (bitNum % 32)) & 1) : 0;
}

namespace {

// The magnitude and sign of a bitwise operation on two's complements.
template <typename Op>
std::pair<TBigInteger::Limbs, bool> Bitwise(const TBigInteger::Limbs& a, bool an, const TBigInteger::Limbs& b, bool bn, Op op) {
  // The extra limb makes room for the sign. Without it a positive 0x80000000 would be taken for a
  // negative number when the top bit is tested.
  const size_t width = std::max(a.size(), b.size()) + 1;
  TBigInteger::Limbs x = ToTwos(a, an, width);
  const TBigInteger::Limbs y = ToTwos(b, bn, width);
  for (size_t i = 0; i < width; ++i) x[i] = op(x[i], y[i]);
  const bool negative = (x.back() >> 31) != 0;
  if (negative) x = ToTwos(x, true, width);  // back to the magnitude
  return {std::move(x), negative};
}

}  // namespace

TBigInteger TBigInteger::Or_(const TBigInteger& b) const {
  auto [mag, negative] = Bitwise(FMag, FNegative, b.FMag, b.FNegative, [](uint32_t x, uint32_t y) { return x | y; });
  return TBigInteger(std::move(mag), negative);
}

TBigInteger TBigInteger::And_(const TBigInteger& b) const {
  auto [mag, negative] = Bitwise(FMag, FNegative, b.FMag, b.FNegative, [](uint32_t x, uint32_t y) { return x & y; });
  return TBigInteger(std::move(mag), negative);
}

TBigInteger TBigInteger::Xor_(const TBigInteger& b) const {
  auto [mag, negative] = Bitwise(FMag, FNegative, b.FMag, b.FNegative, [](uint32_t x, uint32_t y) { return x ^ y; });
  return TBigInteger(std::move(mag), negative);
}

void TBigInteger::XorSelf(const TBigInteger& b) {
  // The result is complete before the old limbs are wiped, so b may be this same object.
  TBigInteger r = Xor_(b);
  DropPreparation();
  WipeLimbs(FMag);
  FMag = std::move(r.FMag);
  FNegative = r.FNegative;
}

int TBigInteger::BitCount() const {
  if (FNegative) RaiseHvError(THvErrorCode::seNegativeUnderflow);
  return static_cast<int>(bi::BitLength(FMag));
}

uint64_t TBigInteger::LongValue() const noexcept {
  uint64_t v = FMag.empty() ? 0 : FMag[0];
  if (FMag.size() > 1) v |= uint64_t{FMag[1]} << 32;
  // Unsigned subtraction wraps modulo 2^64, which gives the low 64 bits of the two's complement:
  // -1 yields all ones.
  return FNegative ? 0 - v : v;
}

// ---- conversions ----

std::string TBigInteger::ToString(int radix) const {
  if (radix < 2 || radix > 36) RaiseHvError(THvErrorCode::seInvalidBigIntegerRadix);
  if (FMag.empty()) return "0";
  // Divide by the largest power of the radix that fits a limb, a chunk of digits at a time.
  uint32_t chunk = static_cast<uint32_t>(radix);
  int perChunk = 1;
  // The product is tested in 64 bits so that chunk never overflows its limb. Radix 10 ends with
  // chunk 1000000000 and nine digits per chunk.
  while (uint64_t{chunk} * static_cast<uint32_t>(radix) <= 0xFFFFFFFFu) {
    chunk *= static_cast<uint32_t>(radix);
    ++perChunk;
  }
  Limbs work = FMag;
  std::string reversed;
  while (!work.empty()) {
    uint32_t part = bi::DivSmall(work, chunk);
    // While higher limbs remain, a chunk must yield all its digits, zeros included; only the last
    // one stops early. 1000000005 gives 5 and eight zeros from the first chunk, then 1 from the
    // second.
    for (int i = 0; i < perChunk && (part != 0 || !work.empty()); ++i) {
      reversed += kDigits[part % static_cast<uint32_t>(radix)];
      part /= static_cast<uint32_t>(radix);
    }
  }
  if (FNegative) reversed += '-';
  return std::string(reversed.rbegin(), reversed.rend());
}

Bytes TBigInteger::GetBytes() const { return GetBytes(-1); }

Bytes TBigInteger::GetBytes(int count) const {
  // BitCount raises for a negative value, so the byte forms built on this method refuse one too.
  const int bits = BitCount();
  const int minimal = bits == 0 ? 1 : (bits + 7) / 8;
  if (count == -1) count = minimal;
  // A count too small for the value is refused, not truncated: 256 has 9 bits and needs two bytes.
  // Zero fits any count from 1 up.
  if (count < 1 || (bits != 0 && count < minimal)) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  Bytes out(static_cast<size_t>(count), 0);
  const size_t significant = static_cast<size_t>((bits + 7) / 8);
  // Bytes are written backwards from the end, so any padding stays as zeros at the front. Zero has
  // no significant bytes, and its empty FMag is not read.
  uint8_t* end = out.data() + out.size();
  size_t i = 0;
  for (; i + 4 <= significant; i += 4) {
    const uint32_t limb = FMag[i / 4];
    for (size_t j = 0; j < 4; ++j) end[-1 - static_cast<ptrdiff_t>(i + j)] = static_cast<uint8_t>(limb >> (8 * j));
  }
  for (; i < significant; ++i) end[-1 - static_cast<ptrdiff_t>(i)] = static_cast<uint8_t>(FMag[i / 4] >> (8 * (i % 4)));
  return out;
}

Bytes TBigInteger::GetBytesLE() const {
  Bytes out = GetBytes();
  std::reverse(out.begin(), out.end());
  return out;
}

TBigInteger::Limbs TBigInteger::GetData() const {
  if (FMag.empty()) return Limbs{0};
  // The width leaves no room for a sign bit: -4294967295 comes out as the single limb 1, so the
  // sign has to be asked for separately.
  return ToTwos(FMag, FNegative, FMag.size());
}

int TBigInteger::PutBigIntegerLE(const TBigInteger& b, Bytes& dest, int offset) {
  const Bytes bytes = b.GetBytes();
  // The room is checked before anything is written, so dest is unchanged on failure. Zero still
  // takes one byte.
  if (offset < 0 || static_cast<size_t>(offset) + bytes.size() > dest.size())
    RaiseHvError(THvErrorCode::seInvalidInputArgs);
  std::reverse_copy(bytes.begin(), bytes.end(), dest.begin() + offset);
  return static_cast<int>(bytes.size());
}

Bytes TBigInteger::GetBigIntegerLE(const Bytes& src, int offset, int count) {
  if (offset < 0 || count < 0 || static_cast<size_t>(offset) + static_cast<size_t>(count) > src.size())
    RaiseHvError(THvErrorCode::seInvalidInputArgs);
  // High zero bytes sit at the end of little-endian input and are dropped there: 05 01 00 becomes
  // 01 05. One byte is kept for an all-zero input, while a count of 0 gives an empty result.
  size_t used = static_cast<size_t>(count);
  while (used > 1 && src[static_cast<size_t>(offset) + used - 1] == 0) --used;
  Bytes out(src.begin() + offset, src.begin() + offset + static_cast<ptrdiff_t>(used));
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace tarnell
