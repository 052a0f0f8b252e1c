#include "crypto/KdCpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tarnell {
namespace {

TCpuFeatures Detect() noexcept {
  TCpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.Pclmul = (c & (1u << 1)) != 0;
    f.Ssse3 = (c & (1u << 9)) != 0;
    f.Sse41 = (c & (1u << 19)) != 0;
    f.AesNi = (c & (1u << 25)) != 0;
  }
  bool vaes = false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.Sha = (b & (1u << 29)) != 0;
    f.Adx = (b & (1u << 19)) != 0 && (b & (1u << 8)) != 0;  // ADX and BMI2
    vaes = (c & (1u << 9)) != 0 && (c & (1u << 10)) != 0;  // VAES and VPCLMULQDQ
  }
  // Every fast path also uses SSSE3/SSE4.1 shuffles; a processor without them gets none.
  if (!f.Ssse3 || !f.Sse41) f.AesNi = f.Pclmul = f.Sha = false;
  // The compiler's check also asks the operating system whether it saves the AVX-512 state.
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  f.Ifma = avx512 && __builtin_cpu_supports("avx512ifma");
  f.Avx2 = f.Sse41 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
           __builtin_cpu_supports("bmi2");
  f.Avx512 = f.Avx2 && avx512 && __builtin_cpu_supports("avx512bw");
  // Older compilers do not know these two names; their state is AVX-512's, checked above.
  f.Vaes = f.Avx512 && f.AesNi && f.Pclmul && vaes;
#endif
  return f;
}

bool SetInEnvironment(const char* name) noexcept {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "") != 0 && std::strcmp(value, "0") != 0;
}

std::atomic<bool> gPortable{SetInEnvironment("TARNELL_CRYPTO_PORTABLE")};
std::atomic<bool> gNarrow{SetInEnvironment("TARNELL_CRYPTO_NARROW")};

TCpuFeatures WithoutAvx512(TCpuFeatures f) noexcept {
  f.Avx512 = f.Vaes = false;
  return f;
}

// The portable code keeps SSSE3: the constant-time AES is built on its byte shuffle.
TCpuFeatures WithoutAccelerators(TCpuFeatures f) noexcept {
  f = WithoutAvx512(f);
  f.AesNi = f.Pclmul = f.Sha = f.Avx2 = f.Adx = f.Ifma = false;
  return f;
}

}  // namespace

const TCpuFeatures& ProcessorCpuFeatures() noexcept {
  static const TCpuFeatures features = Detect();
  return features;
}

const TCpuFeatures& CryptoCpuFeatures() noexcept {
  static const TCpuFeatures portable = WithoutAccelerators(ProcessorCpuFeatures());
  static const TCpuFeatures narrow = WithoutAvx512(ProcessorCpuFeatures());
  if (gPortable.load(std::memory_order_relaxed)) return portable;
  return gNarrow.load(std::memory_order_relaxed) ? narrow : ProcessorCpuFeatures();
}

bool SetCryptoPortable(bool portable) noexcept { return gPortable.exchange(portable); }

bool CryptoPortable() noexcept { return gPortable.load(std::memory_order_relaxed); }

bool SetCryptoNarrow(bool narrow) noexcept { return gNarrow.exchange(narrow); }

}  // namespace tarnell
