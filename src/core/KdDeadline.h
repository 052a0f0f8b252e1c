// A deadline for a piece of work: when the given time passes before the
// deadline is stopped, an action runs on a thread of the process's deadline
// service (an attention at a query's time-out, a transport closed at a
// login's). A blocked read cannot watch the clock itself; the action wakes it.
//
// Every deadline of the process is served by one timer thread, started on
// first need: a deadline costs no thread of its own. An action runs off the
// timer thread (the timer hands its duty to an idle thread of the service, or
// starts one, before the action begins), so an action that blocks delays no
// other deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace tarnell {

class TKdDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Nothing is watched when the time is not positive. A failing action is
  // swallowed: nobody waits for its result.
  TKdDeadline(int seconds, std::function<void()> expire);
  TKdDeadline(Clock::duration after, std::function<void()> expire);
  ~TKdDeadline() { Stop(); }
  TKdDeadline(const TKdDeadline&) = delete;
  TKdDeadline& operator=(const TKdDeadline&) = delete;

  // Whether the action began (read after Stop).
  bool Fired() const noexcept { return FFired.load(std::memory_order_acquire); }

  // Waits for an action that has begun; afterwards none runs. From inside
  // the deadline's own action it returns at once.
  void Stop() noexcept;

 private:
  friend class TKdDeadlineService;
  enum class TState : uint8_t { dsWaiting, dsRunning, dsDone };

  Clock::time_point FDue;
  uint64_t FOrder = 0;  // ties between equal times go first come, first served
  std::function<void()> FExpire;
  bool FWatched = false;  // fixed once constructed
  TState FState = TState::dsDone;
  std::thread::id FRunner;
  std::atomic<bool> FFired{false};
};

}  // namespace tarnell
