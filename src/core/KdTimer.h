// A timer as a thread of its own: every Interval milliseconds, while it is
// enabled and has a handler, OnTimer runs on the timer's thread. A change of
// the settings restarts the wait. A failing handler ends the timer (the
// failure goes to the failure report); later changes do not restart it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnell {

class TKdIntevalTread;
using TKdTimerEvent = std::function<void(TKdIntevalTread& sender)>;

class TKdIntevalTread {
 public:
  TKdIntevalTread();
  TKdIntevalTread(const TKdIntevalTread&) = delete;
  TKdIntevalTread& operator=(const TKdIntevalTread&) = delete;
  // Stops the thread and waits for it (a running handler finishes first).
  ~TKdIntevalTread();

  bool Enabled() const;
  void SetEnabled(bool value);
  uint32_t Interval() const;
  void SetInterval(uint32_t milliseconds);
  void SetOnTimer(TKdTimerEvent handler);
  // Whether the loop still runs (false after a handler failed).
  bool Running() const { return FRunning; }

 private:
  void Execute();
  bool Armed() const { return FInterval != 0 && FEnabled && FOnTimer != nullptr; }
  void UpdateTimer();

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  bool FSignaled = false;
  bool FTerminated = false;
  bool FEnabled = true;
  uint32_t FInterval = 1000;
  TKdTimerEvent FOnTimer;
  std::atomic<bool> FRunning{true};
  std::thread FThread;
};

// The delivery timer of the data-access core: on Linux always an interval thread.
class TKdIntevalProcessor {
 public:
  bool Enabled() const { return FTimer.Enabled(); }
  void SetEnabled(bool value) { FTimer.SetEnabled(value); }
  uint32_t Interval() const { return FTimer.Interval(); }
  void SetInterval(uint32_t milliseconds) { FTimer.SetInterval(milliseconds); }
  void SetOnTimer(TKdTimerEvent handler) { FTimer.SetOnTimer(std::move(handler)); }

 private:
  TKdIntevalTread FTimer;
};

}  // namespace tarnell
