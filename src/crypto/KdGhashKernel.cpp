// GHASH with PCLMULQDQ. Blocks are byte-reversed on entry, so the field's
// reflected bit order becomes a plain carry-less product of 128-bit numbers;
// the 256-bit product is shifted left by one bit and reduced modulo
// x^128 + x^7 + x^2 + x + 1. Eight blocks are multiplied by H^8 ... H^1, summed
// and reduced once (the reduction is linear, so one reduction serves all eight);
// with VPCLMULQDQ, sixteen blocks in four 512-bit registers by H^16 ... H^1.
#include "crypto/KdCipherKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12 warns of the registers its own AVX-512 intrinsics leave undefined on purpose.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnell::kernels {
namespace {

#define KD_CLMUL __attribute__((target("pclmul,ssse3")))

KD_CLMUL inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KD_CLMUL inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

KD_CLMUL inline __m128i Reversed(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Adds the 256-bit carry-less product a * b to (hi:lo).
KD_CLMUL inline void MultiplyAdd(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
  const __m128i middle = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  lo = _mm_xor_si128(lo, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x00), _mm_slli_si128(middle, 8)));
  hi = _mm_xor_si128(hi, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x11), _mm_srli_si128(middle, 8)));
}

// (hi:lo) shifted left by one bit (the reflection's off-by-one), then reduced.
KD_CLMUL inline __m128i Reduce(__m128i lo, __m128i hi) {
  __m128i carryLo = _mm_srli_epi32(lo, 31), carryHi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(carryLo, 12);
  carryHi = _mm_slli_si128(carryHi, 4);
  carryLo = _mm_slli_si128(carryLo, 4);
  lo = _mm_or_si128(lo, carryLo);
  hi = _mm_or_si128(_mm_or_si128(hi, carryHi), across);

  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i spill = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, spill);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

KD_CLMUL inline __m128i Multiply(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  MultiplyAdd(a, b, lo, hi);
  return Reduce(lo, hi);
}

}  // namespace

KD_CLMUL void GhashClmulInit(const uint8_t* h, uint8_t* powers) {
  const __m128i h1 = Reversed(Load(h));
  __m128i p = h1;
  Store(powers, p);
  for (size_t i = 1; i < kGhashPowers; ++i) {
    p = Multiply(p, h1);
    Store(powers + 16 * i, p);
  }
}

KD_CLMUL void GhashClmul(uint8_t* x, const uint8_t* data, size_t blocks, const uint8_t* powers) {
  __m128i h[8];
  for (int i = 0; i < 8; ++i) h[i] = Load(powers + 16 * i);
  __m128i acc = Reversed(Load(x));
  for (; blocks >= 8; blocks -= 8, data += 128) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    MultiplyAdd(_mm_xor_si128(acc, Reversed(Load(data))), h[7], lo, hi);
    for (int j = 1; j < 8; ++j) MultiplyAdd(Reversed(Load(data + 16 * j)), h[7 - j], lo, hi);
    acc = Reduce(lo, hi);
  }
  for (; blocks > 0; --blocks, data += 16) acc = Multiply(_mm_xor_si128(acc, Reversed(Load(data))), h[0]);
  Store(x, Reversed(acc));
}

#define KD_VPCLMUL __attribute__((target("vpclmulqdq,avx512f,avx512vl,avx512bw,pclmul,ssse3")))

namespace {

// The four 128-bit lanes XORed together.
KD_VPCLMUL inline __m128i FoldLanes(__m512i v) {
  const __m256i half = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

}  // namespace

KD_VPCLMUL void GhashVpclmul(uint8_t* x, const uint8_t* data, size_t blocks, const uint8_t* powers) {
  if (blocks >= 16) {
    const __m512i reverse = _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    // Register i, lane j meets block 4i + j of sixteen, which is multiplied by H^(16 - 4i - j).
    __m512i h[4];
    for (int i = 0; i < 4; ++i) {
      h[i] = _mm512_castsi128_si512(Load(powers + 16 * (15 - 4 * i)));
      h[i] = _mm512_inserti32x4(h[i], Load(powers + 16 * (14 - 4 * i)), 1);
      h[i] = _mm512_inserti32x4(h[i], Load(powers + 16 * (13 - 4 * i)), 2);
      h[i] = _mm512_inserti32x4(h[i], Load(powers + 16 * (12 - 4 * i)), 3);
    }
    __m128i acc = Reversed(Load(x));
    for (; blocks >= 16; blocks -= 16, data += 256) {
      __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512(), middle = _mm512_setzero_si512();
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        __m512i d = _mm512_shuffle_epi8(_mm512_loadu_si512(data + 64 * i), reverse);
        if (i == 0) d = _mm512_xor_si512(d, _mm512_zextsi128_si512(acc));
        lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(d, h[i], 0x00));
        hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(d, h[i], 0x11));
        middle = _mm512_ternarylogic_epi64(middle, _mm512_clmulepi64_epi128(d, h[i], 0x10),
                                           _mm512_clmulepi64_epi128(d, h[i], 0x01), 0x96);
      }
      const __m128i mid = FoldLanes(middle);
      acc = Reduce(_mm_xor_si128(FoldLanes(lo), _mm_slli_si128(mid, 8)),
                   _mm_xor_si128(FoldLanes(hi), _mm_srli_si128(mid, 8)));
    }
    Store(x, Reversed(acc));
  }
  if (blocks > 0) GhashClmul(x, data, blocks, powers);
}

}  // namespace tarnell::kernels
#endif
