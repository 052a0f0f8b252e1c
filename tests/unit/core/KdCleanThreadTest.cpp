#include "core/KdCleanThread.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <utility>

namespace tarnell {
namespace {

#if defined(__x86_64__)
// What a thread leaves in its vector registers: a 64-byte pattern in each.
constexpr uint64_t kMark = 0x5ec2e75ec2e75ec2;

enum class TUnit { Sse, Avx, Avx512 };

TUnit Unit() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return TUnit::Avx512;
  if (__builtin_cpu_supports("avx")) return TUnit::Avx;
  return TUnit::Sse;
}

// Every register of the unit, 64 bytes each at most: 32 of 64 bytes for AVX-512.
using TRegisters = std::array<uint64_t, 32 * 8>;

// The registers by number: each of `OP(n)`.
#define REGS_0_15(OP) \
  OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7) OP(8) OP(9) OP(10) OP(11) OP(12) OP(13) OP(14) OP(15)
#define REGS_16_31(OP) \
  OP(16) OP(17) OP(18) OP(19) OP(20) OP(21) OP(22) OP(23) OP(24) OP(25) OP(26) OP(27) OP(28) OP(29) OP(30) OP(31)
#define CLOBBER(n) "xmm" #n,
// Loads from the 64 bytes at %0; stores to register n's place in the array at %0.
#define LOAD_ZMM(n) "vmovdqu64 (%0), %%zmm" #n "\n\t"
#define STORE_ZMM(n) "vmovdqu64 %%zmm" #n ", " #n "*64(%0)\n\t"
#define LOAD_YMM(n) "vmovdqu (%0), %%ymm" #n "\n\t"
#define STORE_YMM(n) "vmovdqu %%ymm" #n ", " #n "*32(%0)\n\t"
#define LOAD_XMM(n) "movdqu (%0), %%xmm" #n "\n\t"
#define STORE_XMM(n) "movdqu %%xmm" #n ", " #n "*16(%0)\n\t"

[[gnu::noinline, gnu::target("avx512f")]] void Fill512(const uint64_t* mark) {
  asm volatile(REGS_0_15(LOAD_ZMM) REGS_16_31(LOAD_ZMM) : : "r"(mark) : REGS_0_15(CLOBBER) REGS_16_31(CLOBBER) "memory");
}
[[gnu::noinline, gnu::target("avx")]] void Fill256(const uint64_t* mark) {
  asm volatile(REGS_0_15(LOAD_YMM) : : "r"(mark) : REGS_0_15(CLOBBER) "memory");
}
[[gnu::noinline]] void Fill128(const uint64_t* mark) {
  asm volatile(REGS_0_15(LOAD_XMM) : : "r"(mark) : REGS_0_15(CLOBBER) "memory");
}
[[gnu::noinline, gnu::target("avx512f")]] void Read512(uint64_t* into) {
  asm volatile(REGS_0_15(STORE_ZMM) REGS_16_31(STORE_ZMM) : : "r"(into) : "memory");
}
[[gnu::noinline, gnu::target("avx")]] void Read256(uint64_t* into) {
  asm volatile(REGS_0_15(STORE_YMM) : : "r"(into) : "memory");
}
[[gnu::noinline]] void Read128(uint64_t* into) { asm volatile(REGS_0_15(STORE_XMM) : : "r"(into) : "memory"); }

void FillRegisters(TUnit unit) {
  static const std::array<uint64_t, 8> mark{kMark, kMark, kMark, kMark, kMark, kMark, kMark, kMark};
  switch (unit) {
    case TUnit::Avx512: Fill512(mark.data()); break;
    case TUnit::Avx: Fill256(mark.data()); break;
    case TUnit::Sse: Fill128(mark.data()); break;
  }
}

// The marks a new thread finds in its registers as it starts, made as `start` makes it.
template <class Start>
int MarksInANewThread(TUnit unit, Start start) {
  TRegisters seen{};
  FillRegisters(unit);
  std::thread thread = start([unit, &seen] {
    switch (unit) {
      case TUnit::Avx512: Read512(seen.data()); break;
      case TUnit::Avx: Read256(seen.data()); break;
      case TUnit::Sse: Read128(seen.data()); break;
    }
  });
  thread.join();
  int marks = 0;
  for (uint64_t word : seen) marks += word == kMark;
  return marks;
}

// A new thread starts with a copy of its maker's vector registers (where the C
// library's copies leave the last bytes they moved, a password among them); one the
// driver starts has none of them.
TEST(CleanThread, StartsWithoutTheMakersVectorRegisters) {
  const TUnit unit = Unit();
  const auto plain = [](auto f) { return std::thread(std::move(f)); };
  const auto clean = [](auto f) { return StartCleanThread(std::move(f)); };
  EXPECT_GT(MarksInANewThread(unit, plain), 0) << "the registers the test fills reach a plain thread";
  EXPECT_EQ(MarksInANewThread(unit, clean), 0);
}
#endif

}  // namespace
}  // namespace tarnell
