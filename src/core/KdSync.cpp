#include "core/KdSync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace tarnell {

// The notification goes under the lock: a waiter that sees the flag may
// destroy the event at once, and must not do so while it is still notified.
void TEvent::SetEvent() {
  std::lock_guard lock(FLock);
  FSignaled = true;
  if (FManualReset)
    FChanged.notify_all();
  else
    FChanged.notify_one();
}

void TEvent::ResetEvent() {
  std::lock_guard lock(FLock);
  FSignaled = false;
}

bool TEvent::IsSet() {
  std::lock_guard lock(FLock);
  return FSignaled;
}

TWaitResult TEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock lock(FLock);
  auto signaled = [this] { return FSignaled; };
  if (timeoutMs == kInfinite)
    FChanged.wait(lock, signaled);
  else if (!FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), signaled))
    return TWaitResult::wrTimeout;
  if (!FManualReset) FSignaled = false;
  return TWaitResult::wrSignaled;
}

std::unique_ptr<TEvent> CreateNamedEventObject(bool manualReset, bool initialState) {
  return std::make_unique<TEvent>(manualReset, initialState);
}

TThreadId GetCurrentThreadId() noexcept { return static_cast<TThreadId>(::syscall(SYS_gettid)); }

bool IsMainThread() noexcept { return GetCurrentThreadId() == static_cast<TThreadId>(::getpid()); }

bool IsCurrentThread(TThreadId threadId) noexcept { return GetCurrentThreadId() == threadId; }

}  // namespace tarnell
