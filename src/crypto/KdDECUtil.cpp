/*
 * Swaps byte order, XORs, scrambles, compares and wipes raw memory for the hashing and encryption
 * code. The functions work only on what they are given and keep nothing between calls: even the
 * scrambler's state comes in as an argument and goes back as the result, so the caller carries it
 * from one buffer to the next.
 */
#include "crypto/KdDECUtil.h"

#include <algorithm>

namespace tarnell {
namespace {
// The scrambler's linear congruential step (a full-period pair for 2^32).
constexpr uint32_t kScrambleMultiplier = 0x0019660D;
// An odd increment and a multiplier that is 1 modulo 4 (it ends in 0x0D, 13) are what give the
// full period; new values must keep both.
constexpr uint32_t kScrambleIncrement = 0x3C6EF35F;
}  // namespace

void SwapInt32Buffer(const uint32_t* source, uint32_t* dest, size_t count) {
  while (count > 0) {
    --count;
    dest[count] = SwapInt32(source[count]);
  }
}

void SwapInt64Buffer(const uint64_t* source, uint64_t* dest, size_t count) {
  for (size_t i = 0; i < count; ++i) dest[i] = __builtin_bswap64(source[i]);
}

void XorBuffers(void* dest, size_t destWordIndex, const void* source, size_t count) {
  auto* d = static_cast<uint8_t*>(dest) + destWordIndex * 4;
  const auto* s = static_cast<const uint8_t*>(source);
  size_t i = 0;
  // Eight bytes at a time, through memcpy because neither pointer need be aligned. For a count of
  // 13 this loop takes bytes 0 to 7 and the next one bytes 8 to 12.
  for (; i + 8 <= count; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, s + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
  for (; i < count; ++i) d[i] ^= s[i];
}

uint32_t ScrambleBuffer(uint32_t state, void* buffer, size_t count) {
  if (buffer == nullptr) return state;
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    // The byte enters the state before the step, so each output byte depends on those before it,
    // and two calls that pass the state on give the same bytes as one call over the joined buffer.
    state ^= p[i];
    state = state * kScrambleMultiplier + kScrambleIncrement;
    p[i] = static_cast<uint8_t>(state >> 24);
  }
  return state;
}

int CompareBuffers(const void* a, const void* b, size_t count) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return static_cast<int>(x[i]) - static_cast<int>(y[i]);
  }
  return 0;
}

bool ConstantTimeEquals(const void* a, const void* b, size_t count) {
  // The volatile reads keep the compiler from leaving the loop at the first difference;
  // differences are gathered in one byte and judged only at the end.
  const auto* x = static_cast<const volatile uint8_t*>(a);
  const auto* y = static_cast<const volatile uint8_t*>(b);
  uint8_t diff = 0;
  for (size_t i = 0; i < count; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff == 0;
}

void SecureZero(void* buffer, size_t count) {
  if (buffer != nullptr && count > 0) explicit_bzero(buffer, count);
}

void ReverseBytes(Bytes& buffer, size_t index, size_t count) {
  // Nothing to swap for 0 or 1 bytes, and index is not used then.
  if (count < 2) return;
  std::reverse(buffer.begin() + static_cast<ptrdiff_t>(index),
               buffer.begin() + static_cast<ptrdiff_t>(index + count));
}

void PutInt32LE(uint32_t value, Bytes& buffer, size_t offset) { StoreLE32(buffer.data() + offset, value); }

void PutInt32BE(uint32_t value, void* buffer, size_t offset) {
  StoreBE32(static_cast<uint8_t*>(buffer) + offset, value);
}

void PutInt64BE(void* buffer, size_t offset, uint64_t value) {
  StoreBE64(static_cast<uint8_t*>(buffer) + offset, value);
}

}  // namespace tarnell
