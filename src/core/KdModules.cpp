#include "core/KdModules.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/KdExceptions.h"
#include "core/KdFork.h"

namespace tarnell {

// Module descriptors of the core units, defined next to their state.
extern const TModuleInfo kKdFunctionsModule;
extern const TModuleInfo kEncodingModule;
extern const TModuleInfo kMemUtilsModule;

const TModuleInfo* const kCoreModules[3] = {&kKdFunctionsModule, &kEncodingModule, &kMemUtilsModule};

namespace {

constexpr size_t kMaxModules = 64;

// Constant-initialised: no constructor runs at load, nothing runs at exit.
std::mutex gLock;
std::atomic<std::thread::id> gOwner{};
const TModuleInfo* gStarted[kMaxModules];
size_t gStartedCount = 0;
std::atomic<bool> gCoreStarted{false};

// The registry lock, re-entrant so that a start-up may use a core service
// that starts the core on first use.
class RegistryLock {
 public:
  RegistryLock() {
    if (gOwner.load(std::memory_order_acquire) == std::this_thread::get_id()) return;
    gLock.lock();
    gOwner.store(std::this_thread::get_id(), std::memory_order_release);
    FOwns = true;
  }
  ~RegistryLock() {
    if (!FOwns) return;
    gOwner.store(std::thread::id(), std::memory_order_release);
    gLock.unlock();
  }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  bool FOwns = false;
};

bool Running(const TModuleInfo* module) {
  for (size_t i = 0; i < gStartedCount; ++i)
    if (gStarted[i] == module) return true;
  return false;
}

void UpdateCoreFlag() {
  bool core = true;
  for (const TModuleInfo* module : kCoreModules) core = core && Running(module);
  gCoreStarted.store(core, std::memory_order_release);
}

void StopDownTo(size_t count) noexcept {
  gCoreStarted.store(false, std::memory_order_release);
  while (gStartedCount > count) {
    const TModuleInfo* module = gStarted[--gStartedCount];
    if (module->Shutdown) module->Shutdown();
  }
  UpdateCoreFlag();
}

}  // namespace

void StartupModules(const TModuleInfo* const* modules, size_t count) {
  // The module states are made and freed under the registry's lock: held
  // across a fork, it keeps them as they are for the other services' handlers.
  KdAtForkRenewLock(TKdForkOrder::foModules, []() noexcept { return &gLock; });
  RegistryLock lock;
  const size_t before = gStartedCount;
  try {
    for (size_t i = 0; i < count; ++i) {
      const TModuleInfo* module = modules[i];
      if (Running(module)) continue;
      KD_ASSERT(gStartedCount < kMaxModules, "Too many modules");
      if (module->Startup) module->Startup();
      gStarted[gStartedCount++] = module;
      UpdateCoreFlag();
    }
  } catch (...) {
    StopDownTo(before);
    throw;
  }
}

void ShutdownModules() noexcept {
  RegistryLock lock;
  StopDownTo(0);
}

bool IsModuleStarted(const TModuleInfo& module) noexcept {
  RegistryLock lock;
  return Running(&module);
}

void EnsureCoreStarted() {
  if (!gCoreStarted.load(std::memory_order_acquire)) StartupModules(kCoreModules);
}

}  // namespace tarnell
