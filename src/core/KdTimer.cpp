/*
 * Runs one loop on its own thread and steers it through fields guarded by FLock. The setters store
 * a value and signal FChanged; Execute waits on that condition for one interval. A wait that times
 * out is a tick, while a signalled wait just makes the loop read the settings again.
 */
#include "core/KdTimer.h"

#include <chrono>
#include <exception>

#include "core/KdCleanThread.h"
#include "core/KdThread.h"

namespace tarnell {

TKdIntevalTread::TKdIntevalTread() { FThread = StartCleanThread([this] { Execute(); }); }

TKdIntevalTread::~TKdIntevalTread() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
    FEnabled = false;
    FSignaled = true;
  }
  FChanged.notify_all();
  FThread.join();
}

bool TKdIntevalTread::Enabled() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEnabled;
}

uint32_t TKdIntevalTread::Interval() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FInterval;
}

void TKdIntevalTread::SetEnabled(bool value) {
  std::lock_guard<std::mutex> lock(FLock);
  // Setting the value already held leaves the running wait alone; only a real change restarts it.
  if (FEnabled == value) return;
  FEnabled = value;
  UpdateTimer();
}

void TKdIntevalTread::SetInterval(uint32_t milliseconds) {
  std::lock_guard<std::mutex> lock(FLock);
  if (FInterval == milliseconds) return;
  FInterval = milliseconds;
  UpdateTimer();
}

void TKdIntevalTread::SetOnTimer(TKdTimerEvent handler) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnTimer = std::move(handler);
  UpdateTimer();
}

// Called under the lock: the wait starts again with the new settings.
void TKdIntevalTread::UpdateTimer() {
  FSignaled = true;
  FChanged.notify_all();
}

void TKdIntevalTread::Execute() {
  std::unique_lock<std::mutex> lock(FLock);
  while (!FTerminated) {
    if (Armed()) {
      const bool timedOut = !FChanged.wait_for(lock, std::chrono::milliseconds(FInterval), [this] { return FSignaled; });
      if (timedOut && Armed()) {
        // The handler is copied and the lock released first, so that it may call the setters,
        // which take FLock themselves, or even replace itself.
        TKdTimerEvent handler = FOnTimer;
        lock.unlock();
        try {
          handler(*this);
        } catch (const std::exception& e) {
          ReportFailure(e);
          FRunning = false;
          return;
        }
        lock.lock();
      }
    } else {
      FChanged.wait(lock, [this] { return FSignaled; });
    }
    // Clearing the signal loses no change made while the handler ran, because the loop reads the
    // settings and FTerminated afresh.
    FSignaled = false;
  }
}

}  // namespace tarnell
