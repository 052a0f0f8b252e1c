// SHA-1 and SHA-256 compression with the SHA instructions. Each step of four
// rounds takes its message words from a ring of four registers: msg1/msg2 (and
// for SHA-1 an XOR) extend the schedule a few steps ahead of their use.

#include "crypto/KdCipherKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>


namespace tarnell::kernels {
namespace {

#define KD_SHA __attribute__((target("sha,sse4.1")))

KD_SHA inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }


}  // namespace

KD_SHA void Sha256Ni(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as (A, B, E, F) and (C, D, G, H).
  __m128i t = _mm_shuffle_epi32(Load(reinterpret_cast<const uint8_t*>(state)), 0xB1);
  __m128i s1 = _mm_shuffle_epi32(Load(reinterpret_cast<const uint8_t*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);
  s1 = _mm_blend_epi16(s1, t, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i m[4];
    // Unrolled whole, so the ring's indices are constants and the ring lives in registers.
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      if (g < 4) m[g] = _mm_shuffle_epi8(Load(data + 16 * g), byteSwap);
      __m128i msg = _mm_add_epi32(m[g & 3], Load(reinterpret_cast<const uint8_t*>(kSha256RoundConstants + 4 * g)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      if (g >= 3 && g <= 14) {
        __m128i& next = m[(g + 1) & 3];
        next = _mm_add_epi32(next, _mm_alignr_epi8(m[g & 3], m[(g + 3) & 3], 4));
        next = _mm_sha256msg2_epu32(next, m[g & 3]);
      }
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));
      if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], m[g & 3]);
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  t = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(t, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, t, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

KD_SHA void Sha1Ni(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
  __m128i abcd = _mm_shuffle_epi32(Load(reinterpret_cast<const uint8_t*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i saveAbcd = abcd, saveE = e0;
    __m128i m[4];
    // e[0] feeds the even steps and e[1] the odd ones; each holds the next step's E.
    __m128i e[2] = {e0, _mm_setzero_si128()};
#pragma GCC unroll 20
    for (int g = 0; g < 20; ++g) {
      if (g < 4) m[g] = _mm_shuffle_epi8(Load(data + 16 * g), byteSwap);
      __m128i& in = e[g & 1];
      in = g == 0 ? _mm_add_epi32(in, m[0]) : _mm_sha1nexte_epu32(in, m[g & 3]);
      e[(g + 1) & 1] = abcd;
      if (g >= 3 && g <= 18) m[(g + 1) & 3] = _mm_sha1msg2_epu32(m[(g + 1) & 3], m[g & 3]);
      switch (g / 5) {  // the function and constant of the round group (an immediate operand)
        case 0: abcd = _mm_sha1rnds4_epu32(abcd, in, 0); break;
        case 1: abcd = _mm_sha1rnds4_epu32(abcd, in, 1); break;
        case 2: abcd = _mm_sha1rnds4_epu32(abcd, in, 2); break;
        default: abcd = _mm_sha1rnds4_epu32(abcd, in, 3); break;
      }
      if (g >= 1 && g <= 16) m[(g + 3) & 3] = _mm_sha1msg1_epu32(m[(g + 3) & 3], m[g & 3]);
      if (g >= 2 && g <= 17) m[(g + 2) & 3] = _mm_xor_si128(m[(g + 2) & 3], m[g & 3]);
    }
    e0 = _mm_sha1nexte_epu32(e[0], saveE);
    abcd = _mm_add_epi32(abcd, saveAbcd);
  }
  abcd = _mm_shuffle_epi32(abcd, 0x1B);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace tarnell::kernels
#endif
