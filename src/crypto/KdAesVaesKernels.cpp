// AES on 512-bit registers with VAES: each instruction runs one round on four
// blocks (one per 128-bit lane). CBC decryption and GCM's counter mode keep
// eight registers, 32 blocks, in flight; what is left after the last group of
// four blocks goes through the 128-bit AES-NI kernels.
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

#define KD_VAES __attribute__((target("vaes,avx512f,avx512vl,avx512bw,aes,sse4.1")))

constexpr int kGroup = 8;  // registers per step of the main loops

KD_VAES inline __m128i Load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KD_VAES inline __m512i Load512(const uint8_t* p) { return _mm512_loadu_si512(p); }
KD_VAES inline void Store512(uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

// The round keys, each in all four lanes.
KD_VAES inline void BroadcastKeys(const uint8_t* keys, int rounds, __m512i* k) {
  for (int i = 0; i <= rounds; ++i) k[i] = _mm512_broadcast_i32x4(Load128(keys + 16 * i));
}

}  // namespace

KD_VAES void VaesCbcDecrypt(const uint8_t* inverseKeys, int rounds, uint8_t* data, size_t blocks, uint8_t* chain) {
  __m512i k[15];
  BroadcastKeys(inverseKeys, rounds, k);
  // The ciphertext block before the next one to decrypt, in the top lane.
  __m512i last = _mm512_broadcast_i32x4(Load128(chain));
  for (; blocks >= 4 * kGroup; blocks -= 4 * kGroup, data += 64 * kGroup) {
    __m512i b[kGroup];
#pragma GCC unroll 8
    for (int j = 0; j < kGroup; ++j) b[j] = _mm512_xor_si512(Load512(data + 64 * j), k[0]);
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (int j = 0; j < kGroup; ++j) b[j] = _mm512_aesdec_epi128(b[j], k[r]);
    }
    // Each register's chaining blocks are the four ciphertext blocks one block before its own;
    // stored from the last register back, so those are still ciphertext when read.
    const __m512i next = Load512(data + 64 * (kGroup - 1));
#pragma GCC unroll 8
    for (int j = kGroup - 1; j >= 0; --j) {
      const __m512i previous = j > 0 ? Load512(data + 64 * j - 16) : _mm512_alignr_epi64(Load512(data), last, 6);
      Store512(data + 64 * j, _mm512_aesdeclast_epi128(b[j], _mm512_xor_si512(k[rounds], previous)));
    }
    last = next;
  }
  for (; blocks >= 4; blocks -= 4, data += 64) {
    const __m512i c = Load512(data);
    __m512i b = _mm512_xor_si512(c, k[0]);
    for (int r = 1; r < rounds; ++r) b = _mm512_aesdec_epi128(b, k[r]);
    const __m512i previous = _mm512_alignr_epi64(c, last, 6);
    Store512(data, _mm512_aesdeclast_epi128(b, _mm512_xor_si512(k[rounds], previous)));
    last = c;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), _mm512_extracti32x4_epi32(last, 3));
  if (blocks > 0) AesNiCbcDecrypt(inverseKeys, rounds, data, blocks, chain);
}

// The counter blocks are kept byte-reversed, so inc32 is a 32-bit add in each lane's lowest dword.
KD_VAES void VaesGcmCtr(const uint8_t* keys, int rounds, uint8_t* counter, uint8_t* data, size_t size) {
  if (size < 64) return AesNiGcmCtr(keys, rounds, counter, data, size);
  const __m512i reverse = _mm512_broadcast_i32x4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  __m512i k[15];
  BroadcastKeys(keys, rounds, k);
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  __m512i ctr = _mm512_add_epi32(_mm512_shuffle_epi8(_mm512_broadcast_i32x4(Load128(counter)), reverse),
                                 _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1));
  for (; size >= 64 * kGroup; size -= 64 * kGroup, data += 64 * kGroup) {
    __m512i b[kGroup];
#pragma GCC unroll 8
    for (int j = 0; j < kGroup; ++j) {
      b[j] = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, reverse), k[0]);
      ctr = _mm512_add_epi32(ctr, four);
    }
    for (int r = 1; r < rounds; ++r) {
#pragma GCC unroll 8
      for (int j = 0; j < kGroup; ++j) b[j] = _mm512_aesenc_epi128(b[j], k[r]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kGroup; ++j)
      Store512(data + 64 * j, _mm512_aesenclast_epi128(b[j], _mm512_xor_si512(k[rounds], Load512(data + 64 * j))));
  }
  for (; size >= 64; size -= 64, data += 64) {
    __m512i b = _mm512_xor_si512(_mm512_shuffle_epi8(ctr, reverse), k[0]);
    ctr = _mm512_add_epi32(ctr, four);
    for (int r = 1; r < rounds; ++r) b = _mm512_aesenc_epi128(b, k[r]);
    Store512(data, _mm512_aesenclast_epi128(b, _mm512_xor_si512(k[rounds], Load512(data))));
  }
  // The lowest lane holds the next counter; the block before it is the last one used.
  const __m128i used = _mm_sub_epi32(_mm512_castsi512_si128(ctr), _mm_set_epi32(0, 0, 0, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(counter), _mm_shuffle_epi8(used, _mm512_castsi512_si128(reverse)));
  if (size > 0) AesNiGcmCtr(keys, rounds, counter, data, size);
}

}  // namespace tarnell::kernels
#endif
