// SHA-384/512 compression for processors without SHA-512 instructions: AVX2 with
// BMI2, and the same with AVX-512VL rotations in the message schedule. One body
// (KdSha512Kernel.inc) is compiled once per instruction set.
#include "crypto/KdCipherKernels.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <bit>
#include <utility>

#include "crypto/KdDECUtil.h"

namespace tarnell::kernels {

#define KD_SHA512_TARGET "avx2,bmi,bmi2"
namespace sha512avx2 {
#include "crypto/KdSha512Kernel.inc"
}  // namespace sha512avx2
#undef KD_SHA512_TARGET

#define KD_SHA512_TARGET "avx2,bmi,bmi2,avx512f,avx512vl"
namespace sha512avx512 {
#define KD_SHA512_AVX512
#include "crypto/KdSha512Kernel.inc"
#undef KD_SHA512_AVX512
}  // namespace sha512avx512
#undef KD_SHA512_TARGET

void Sha512Avx2(uint64_t* state, const uint8_t* data, size_t blocks) { sha512avx2::Compress(state, data, blocks); }

void Sha512Avx512(uint64_t* state, const uint8_t* data, size_t blocks) {
  sha512avx512::Compress(state, data, blocks);
}

}  // namespace tarnell::kernels
#endif
