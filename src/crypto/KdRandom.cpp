#include "crypto/KdRandom.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include "core/KdFork.h"
#include "crypto/KdDECUtil.h"
#include "crypto/KdSystemRandom.h"

namespace tarnell {
namespace {

// The fixed seed mixed into every seeding.
constexpr uint32_t kBasicSeed = 0x5F3A91C7;

// Feedback of the 128-bit register: x^128 + x^7 + x^2 + x + 1 (primitive). Stepping a
// byte out multiplies it by the low terms; the 16-bit product feeds the two newest bytes.
constexpr uint16_t FeedbackEntry(uint8_t b) {
  uint16_t r = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1 << bit)) r ^= static_cast<uint16_t>(0x87 << bit);
  }
  return r;
}

}  // namespace

// ---- THvRandom ----

THvRandom::THvRandom(Deferred) : FProtection(std::make_unique<TCipher_Blowfish>()), FBasicSeed(kBasicSeed) {
  FProtection->SetMode(TCipherMode::cmCBC);
  FProtection->GenerateKey();  // the largest key (56 bytes), from the system
  FProtection->GenerateIV();
}

THvRandom::THvRandom() : THvRandom(Deferred{}) {
  InitRegister();
  Randomize(nullptr, 0, -1);
}

THvRandom::~THvRandom() {
  std::lock_guard<std::mutex> guard(FLock);
  FRegister = FBasicSeed;
}

void THvRandom::InitRegister() { FSize = 32; }

void THvRandom::Whiten(uint8_t* buffer, size_t count) { FProtection->CodeBuffer(buffer, count); }

void THvRandom::Seed(const uint8_t* seed, ptrdiff_t count) {
  uint8_t reg[4] = {};
  if (count > 0 && seed != nullptr) {
    for (ptrdiff_t i = 0; i < count; ++i) reg[i % 4] = static_cast<uint8_t>(reg[i % 4] + seed[i]);
  } else if (count < 0) {
    SystemRandomBytes(reg, sizeof reg);
  } else {
    StoreLE32(reg, FBasicSeed);
  }
  Whiten(reg, sizeof reg);
  FRegister = LoadLE32(reg);
}

void THvRandom::Produce(uint8_t* buffer, size_t count) {
  std::memset(buffer, 0, count);
  FRegister = ScrambleBuffer(FRegister, buffer, count);
}

void THvRandom::Randomize(const uint8_t* seed, size_t offset, ptrdiff_t count) {
  std::lock_guard<std::mutex> guard(FLock);
  Seed(seed != nullptr ? seed + offset : nullptr, count);
}

void THvRandom::Randomize(std::istream& seed) {
  seed.clear();
  seed.seekg(0);
  Bytes bytes{std::istreambuf_iterator<char>(seed), std::istreambuf_iterator<char>()};
  Randomize(bytes);
  SecureZero(bytes);
}

void THvRandom::Random(uint8_t* buffer, ptrdiff_t count) {
  if (buffer == nullptr || count <= 0) return;
  const auto n = static_cast<size_t>(count);
  std::lock_guard<std::mutex> guard(FLock);
  Produce(buffer, n);
  Whiten(buffer, n);
  FCount += static_cast<uint32_t>(n);
  // The system's bytes carry the entropy; the register's stream is mixed over them.
  constexpr size_t kChunk = 256;
  uint8_t fresh[kChunk];
  for (size_t at = 0; at < n; at += kChunk) {
    const size_t take = n - at < kChunk ? n - at : kChunk;
    SystemRandomBytes(fresh, take);
    XorBuffers(buffer + at, 0, fresh, take);
  }
  SecureZero(fresh, sizeof fresh);
}

// ---- THvRandomLFSR ----

THvRandomLFSR::THvRandomLFSR() : THvRandom(Deferred{}) {
  InitRegister();
  Randomize(nullptr, 0, -1);
}

THvRandomLFSR::~THvRandomLFSR() {
  std::lock_guard<std::mutex> guard(FLock);
  SecureZero(FRegister, sizeof FRegister);
}

void THvRandomLFSR::InitRegister() {
  if (FSize == 128) return;
  FSize = 128;
  FLast = 15;
  for (int b = 0; b < 256; ++b) FTable[b] = FeedbackEntry(static_cast<uint8_t>(b));
  std::lock_guard<std::mutex> guard(FLock);
  Seed(nullptr, 0);
}

void THvRandomLFSR::Seed(const uint8_t* seed, ptrdiff_t count) {
  FPtr = 0;
  if (count > 0 && seed != nullptr) {
    std::memset(FRegister, 0, sizeof FRegister);
    for (ptrdiff_t i = 0; i < count; ++i) FRegister[i % 16] = static_cast<uint8_t>(FRegister[i % 16] + seed[i]);
  } else if (count < 0) {
    SystemRandomBytes(FRegister, sizeof FRegister);
  } else {
    std::memset(FRegister, 0, sizeof FRegister);
  }
  ScrambleBuffer(FBasicSeed, FRegister, sizeof FRegister);
  Whiten(FRegister, sizeof FRegister);
}

void THvRandomLFSR::Produce(uint8_t* buffer, size_t count) {
  // Written from the last byte of the buffer towards the first.
  for (size_t k = count; k-- > 0;) {
    const uint8_t b = FRegister[FPtr];
    buffer[k] = b;
    const uint16_t feedback = FTable[b];
    FRegister[FPtr] = static_cast<uint8_t>(feedback);
    const int before = FPtr == 0 ? FLast : FPtr - 1;
    FRegister[before] ^= static_cast<uint8_t>(feedback >> 8);
    FPtr = FPtr == FLast ? 0 : FPtr + 1;
  }
}

namespace {
std::atomic<THvRandomLFSR*> gGlobalRandom{nullptr};

void RandomStartup() {
  gGlobalRandom.store(new THvRandomLFSR, std::memory_order_release);
  // A child made by fork shares the register's state with its parent, but
  // every byte handed out is mixed with bytes the system draws for that
  // call, so the two streams are independent: only the lock is renewed.
  KdAtForkRenewLock(TKdForkOrder::foRandom, []() noexcept {
    THvRandomLFSR* random = gGlobalRandom.load(std::memory_order_relaxed);
    return random ? &random->Lock() : nullptr;
  });
}
void RandomShutdown() noexcept { delete gGlobalRandom.exchange(nullptr, std::memory_order_acq_rel); }
}  // namespace

const TModuleInfo kRandomModule = {"KdRandom", RandomStartup, RandomShutdown};

THvRandomLFSR& GlobalRandom() {
  THvRandomLFSR* random = gGlobalRandom.load(std::memory_order_acquire);
  if (random == nullptr) {
    static const TModuleInfo* const kModules[] = {&kRandomModule};
    StartupModules(kModules);
    random = gGlobalRandom.load(std::memory_order_acquire);
  }
  return *random;
}

}  // namespace tarnell
