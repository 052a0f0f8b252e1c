/*
 * Carries one operation's outcome from the completing thread to its callback and waiters: Notify
 * marks completion, runs the callback, then signals, so IsCompleted can be true while WaitFor
 * still blocks.
 */
#include "tls/TdsAsyncResult.h"

#include <chrono>

namespace tarnell {

TAsyncResult::TAsyncResult(void* stateObject, std::mutex* owner, THvAsyncCallback callback)
    : FStateObject(stateObject), FOwner(owner), FCallback(std::move(callback)) {}

void TAsyncResult::Notify(std::exception_ptr error) {
  {
    std::lock_guard guard(FLock);
    if (FCompleted) return;
    FAsyncException = std::move(error);
    FCompleted = true;
  }
  if (FCallback) {
    // The caller must hold the owner lock here; Relock takes it back even when the callback
    // throws.
    if (FOwner) FOwner->unlock();
    struct Relock {
      std::mutex* m;
      ~Relock() {
        if (m) m->lock();
      }
    } relock{FOwner};
    FCallback(*this);
  }
  // Signalled under the lock: a waiter may free the result as soon as it sees it.
  std::lock_guard guard(FLock);
  FSignalled = true;
  FDone.notify_all();
}

void TAsyncResult::RaiseLastError() {
  std::exception_ptr e;
  {
    std::lock_guard guard(FLock);
    // Moved out under the lock, so a second call finds null and returns quietly.
    e = std::move(FAsyncException);
    FAsyncException = nullptr;
  }
  if (e) std::rethrow_exception(e);
}

bool TAsyncResult::IsCompleted() {
  std::lock_guard guard(FLock);
  return FCompleted;
}

bool TAsyncResult::WaitFor(int milliseconds) {
  std::unique_lock guard(FLock);
  if (milliseconds < 0) {
    FDone.wait(guard, [this] { return FSignalled; });
    return true;
  }
  return FDone.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return FSignalled; });
}

}  // namespace tarnell
