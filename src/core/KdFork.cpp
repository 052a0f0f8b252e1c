#include "core/KdFork.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

#include "core/KdExceptions.h"

namespace tarnell {

namespace {

constexpr size_t kMaxForkHandlers = 32;

using TFindLock = std::mutex* (*)() noexcept;

// A registered handler, or a lock that is renewed (Find set, the steps null).
struct TForkEntry {
  TKdForkHandler Handler;
  TFindLock Find;
};

// Constant-initialised: registered handlers are only appended, each whole
// before the count that covers it is published, so the fork's handlers read
// them without the registration lock (a thread may hold it, or wait for it
// while it holds a lock of the list, at the fork).
std::mutex gForkRegisterLock;
TForkEntry gForkHandlers[kMaxForkHandlers];
std::atomic<size_t> gForkHandlerCount{0};
std::once_flag gForkInstalled;

// The handlers registered when the forking thread began the fork, for the
// steps after the fork (all three run on that thread; two threads may fork at once).
thread_local size_t tForkHandlerCount = 0;

using TForkStep = void (*)() noexcept;

void LockFound(std::mutex& lock) noexcept { lock.lock(); }
void UnlockFound(std::mutex& lock) noexcept { lock.unlock(); }
void RenewFound(std::mutex& lock) noexcept { RenewAfterFork(lock); }

// One step of every handler of this fork, in the order of their locks: the
// handler's own, or `onLock` for a renewed lock that exists.
void RunInOrder(TForkStep TKdForkHandler::*step, void (*onLock)(std::mutex&) noexcept) noexcept {
  for (auto order = uint8_t(TKdForkOrder::foModules); order <= uint8_t(TKdForkOrder::foFailureHook); ++order) {
    for (size_t i = 0; i < tForkHandlerCount; ++i) {
      const TForkEntry& entry = gForkHandlers[i];
      if (entry.Handler.Order != TKdForkOrder(order)) continue;
      if (entry.Find == nullptr) (entry.Handler.*step)();
      else if (std::mutex* lock = entry.Find()) onLock(*lock);
    }
  }
}

// 0 until first asked; a child reads its own at the fork.
std::atomic<pid_t> gProcessId{0};

// Objects a child abandoned, in a list only ever pushed to.
struct TAbandoned {
  const void* Object;
  TAbandoned* Next;
};
std::atomic<TAbandoned*> gAbandoned{nullptr};

void PrepareFork() noexcept {
  tForkHandlerCount = gForkHandlerCount.load(std::memory_order_acquire);
  RunInOrder(&TKdForkHandler::Prepare, &LockFound);
}

void AfterForkInParent() noexcept { RunInOrder(&TKdForkHandler::Parent, &UnlockFound); }

void AfterForkInChild() noexcept {
  gProcessId.store(::getpid(), std::memory_order_relaxed);
  RenewAfterFork(gForkRegisterLock);
  RunInOrder(&TKdForkHandler::Child, &RenewFound);
}

void InstallForkHandling() {
  // pthread_atfork's handlers are withdrawn when the library is unloaded.
  std::call_once(gForkInstalled, [] { ::pthread_atfork(&PrepareFork, &AfterForkInParent, &AfterForkInChild); });
}

void Register(const TForkEntry& entry) {
  InstallForkHandling();
  std::lock_guard guard(gForkRegisterLock);
  const size_t count = gForkHandlerCount.load(std::memory_order_relaxed);
  for (size_t i = 0; i < count; ++i)
    if (entry.Find != nullptr && gForkHandlers[i].Find == entry.Find) return;
  KD_ASSERT(count < kMaxForkHandlers, "Too many fork handlers");
  gForkHandlers[count] = entry;
  gForkHandlerCount.store(count + 1, std::memory_order_release);
}

}  // namespace

pid_t KdProcessId() noexcept {
  pid_t id = gProcessId.load(std::memory_order_relaxed);
  if (id != 0) return id;
  // The handling first: a fork after the id is kept renews it in the child.
  try {
    InstallForkHandling();
  } catch (...) {
    return ::getpid();  // not kept: asked of the system each time
  }
  id = ::getpid();
  gProcessId.store(id, std::memory_order_relaxed);
  return id;
}

std::string KdInheritedSessionText(pid_t opener) {
  return "the connection was opened by process " + std::to_string(opener) +
         "; this process, made from it by fork, may free it but not use it";
}

void KdKeepAbandoned(const void* object) noexcept {
  if (object == nullptr) return;
  auto* node = new (std::nothrow) TAbandoned{object, gAbandoned.load(std::memory_order_relaxed)};
  if (node == nullptr) return;  // a leak a checker reports, no worse
  while (!gAbandoned.compare_exchange_weak(node->Next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void KdAtFork(const TKdForkHandler& handler) { Register({handler, nullptr}); }

void KdAtForkRenewLock(TKdForkOrder order, std::mutex* (*find)() noexcept) {
  Register({{order, nullptr, nullptr, nullptr}, find});
}

}  // namespace tarnell
