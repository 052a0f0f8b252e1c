// Locks, events and thread identity in place of the Windows services.
// A critical section is a recursive mutex (it may be re-entered by its
// owner); an event is a condition variable with a flag, in manual-reset
// (stays set until reset) or auto-reset (one waiter takes it) form.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tarnell {

using TCriticalSection = std::recursive_mutex;

// Wait time-outs in milliseconds; kInfinite waits without limit.
constexpr uint32_t kInfinite = 0xFFFFFFFF;

enum class TWaitResult { wrSignaled, wrTimeout };

class TEvent {
 public:
  explicit TEvent(bool manualReset = true, bool initialState = false)
      : FManualReset(manualReset), FSignaled(initialState) {}
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void SetEvent();
  void ResetEvent();
  // Waits until the event is set or `timeoutMs` passes (0 polls). An
  // auto-reset event is reset by the wait that takes it.
  TWaitResult WaitFor(uint32_t timeoutMs = kInfinite);
  bool IsSet();

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  const bool FManualReset;
  bool FSignaled;
};

// An unnamed event: manual-reset or auto-reset, set or not.
std::unique_ptr<TEvent> CreateNamedEventObject(bool manualReset, bool initialState);

using TThreadId = uint64_t;
TThreadId GetCurrentThreadId() noexcept;
// The caller runs on the process's main thread.
bool IsMainThread() noexcept;
bool IsCurrentThread(TThreadId threadId) noexcept;

}  // namespace tarnell
