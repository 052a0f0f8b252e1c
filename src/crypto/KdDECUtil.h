// Byte order, XOR, comparison and wiping helpers shared by the digests, the
// ciphers, the random generator and the TLS and key code. Free functions
// without state; none checks bounds: callers guarantee the bytes exist.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/KdStrings.h"

namespace tarnell {

inline uint32_t RotateLeft32(uint32_t value, uint8_t shift) { return std::rotl(value, shift & 31); }

// The low 4 bits of `value` in reverse bit order (bit 0 becomes bit 3).
inline uint8_t ReverseNibble(uint8_t value) {
  return static_cast<uint8_t>(((value & 1) << 3) | ((value & 2) << 1) | ((value & 4) >> 1) | ((value & 8) >> 3));
}

inline uint32_t SwapInt32(uint32_t value) { return __builtin_bswap32(value); }
// The byte-reversed 64-bit value whose low half is `low` and high half `high`.
inline uint64_t SwapInt64(uint32_t low, uint32_t high) {
  return __builtin_bswap64((static_cast<uint64_t>(high) << 32) | low);
}

// dest[i] = SwapInt32(source[i]), last word first; source and dest may be the same.
void SwapInt32Buffer(const uint32_t* source, uint32_t* dest, size_t count);
// dest[i] = byte-swapped source[i], first word first.
void SwapInt64Buffer(const uint64_t* source, uint64_t* dest, size_t count);

// dest[destWordIndex * 4 + k] ^= source[k] for k < count.
void XorBuffers(void* dest, size_t destWordIndex, const void* source, size_t count);

// The byte scrambler of the random generator: for each byte, XOR it into the
// low 8 bits of the state, step the state (state * M + C mod 2^32) and replace
// the byte by the top 8 bits of the new state. Returns the final state.
uint32_t ScrambleBuffer(uint32_t state, void* buffer, size_t count);

// 0 when the bytes are equal (also for count 0), else a[i] - b[i] (unsigned bytes)
// at the first difference. Ordering comparison: not for secrets.
int CompareBuffers(const void* a, const void* b, size_t count);

// True when the bytes are equal; its time depends only on `count`. Use it for
// tags, MACs and anything else secret.
bool ConstantTimeEquals(const void* a, const void* b, size_t count);

// Overwrites memory in a way the compiler may not drop (keys, schedules, pads).
void SecureZero(void* buffer, size_t count);
inline void SecureZero(Bytes& bytes) { SecureZero(bytes.data(), bytes.size()); }

// Reverses `count` bytes from `index`, in place.
void ReverseBytes(Bytes& buffer, size_t index, size_t count);

void PutInt32LE(uint32_t value, Bytes& buffer, size_t offset);
void PutInt32BE(uint32_t value, void* buffer, size_t offset);
void PutInt64BE(void* buffer, size_t offset, uint64_t value);

// Unaligned loads and stores in a fixed byte order (the block routines' primitives).
inline uint32_t LoadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint32_t LoadLE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void StoreLE32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void StoreBE64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

static_assert(std::endian::native == std::endian::little, "the block routines assume a little-endian host");

}  // namespace tarnell
