#include "core/KdCleanThread.h"

namespace tarnell {
namespace {

#if defined(__x86_64__)
// The registers by number: each of `OP(n)`.
#define KD_REGS_0_15(OP) \
  OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7) OP(8) OP(9) OP(10) OP(11) OP(12) OP(13) OP(14) OP(15)
#define KD_REGS_16_31(OP) \
  OP(16) OP(17) OP(18) OP(19) OP(20) OP(21) OP(22) OP(23) OP(24) OP(25) OP(26) OP(27) OP(28) OP(29) OP(30) OP(31)
#define KD_CLOBBER(n) "xmm" #n,
#define KD_PXOR(n) "pxor %%xmm" #n ", %%xmm" #n "\n\t"
#define KD_VPXORD(n) "vpxord %%zmm" #n ", %%zmm" #n ", %%zmm" #n "\n\t"

// VZEROALL clears registers 0 to 15 whole; 16 to 31 exist with AVX-512 only.
[[gnu::target("avx512f")]] void ClearAvx512() noexcept {
  asm volatile(KD_REGS_16_31(KD_VPXORD) "vzeroall" : : : KD_REGS_0_15(KD_CLOBBER) KD_REGS_16_31(KD_CLOBBER) "cc");
}

[[gnu::target("avx")]] void ClearAvx() noexcept { asm volatile("vzeroall" : : : KD_REGS_0_15(KD_CLOBBER) "cc"); }

void ClearSse() noexcept { asm volatile(KD_REGS_0_15(KD_PXOR) : : : KD_REGS_0_15(KD_CLOBBER) "cc"); }

#undef KD_VPXORD
#undef KD_PXOR
#undef KD_CLOBBER
#undef KD_REGS_16_31
#undef KD_REGS_0_15

enum class TVectorUnit { vuSse, vuAvx, vuAvx512 };

// The compiler's check also asks the operating system whether it saves the state.
TVectorUnit VectorUnit() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return TVectorUnit::vuAvx512;
  if (__builtin_cpu_supports("avx")) return TVectorUnit::vuAvx;
  return TVectorUnit::vuSse;
}
#endif

}  // namespace

void ClearVectorRegisters() noexcept {
#if defined(__x86_64__)
  static const TVectorUnit unit = VectorUnit();
  switch (unit) {
    case TVectorUnit::vuAvx512: ClearAvx512(); break;
    case TVectorUnit::vuAvx: ClearAvx(); break;
    case TVectorUnit::vuSse: ClearSse(); break;
  }
#endif
}

}  // namespace tarnell
