#include "core/KdDeadline.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "core/KdCleanThread.h"
#include "core/KdFork.h"

namespace tarnell {

// The process's deadlines in the order they fall due, and the threads that
// serve them. One thread at a time leads: it sleeps until the earliest
// deadline and takes it when it passes. Before running the action the leader
// hands the lead to the idle thread (there is at most one) or starts a new
// thread, so a blocked action holds up no other deadline; when the action
// ends its thread becomes the idle one, or leaves when there already is one.
class TKdDeadlineService {
 public:
  static TKdDeadlineService& Instance();

  void Add(TKdDeadline& deadline);
  void Stop(TKdDeadline& deadline) noexcept;

 private:
  using TState = TKdDeadline::TState;
  using Clock = TKdDeadline::Clock;
  struct TWorker {
    std::thread Thread;
  };
  using TWorkers = std::list<TWorker>;
  struct TByDue {
    bool operator()(const TKdDeadline* a, const TKdDeadline* b) const noexcept {
      return a->FDue != b->FDue ? a->FDue < b->FDue : a->FOrder < b->FOrder;
    }
  };

  TKdDeadlineService() = default;
  void StartWorker();
  void Serve(TWorkers::iterator self);
  TKdDeadline* Lead(std::unique_lock<std::mutex>& lock);
  void HandOver() noexcept;
  void Run(TKdDeadline& deadline, std::unique_lock<std::mutex>& lock);

  static void BeforeFork() noexcept;
  static void AfterForkInParent() noexcept;
  static void AfterForkInChild() noexcept;

  std::mutex FLock;
  std::condition_variable FWake;      // the leader: an earlier deadline
  std::condition_variable FFollow;    // the idle thread: the lead is free
  std::condition_variable FFinished;  // Stop: an action ended
  std::set<TKdDeadline*, TByDue> FQueue;
  std::vector<TKdDeadline*> FRunning;
  uint64_t FNextOrder = 0;
  // When the waiting leader wakes by itself; an earlier deadline must wake it.
  // The minimum while no leader waits: the next one looks at the queue anyway.
  Clock::time_point FLeaderWake = Clock::time_point::min();
  bool FLeading = false;
  int FIdle = 0;
  TWorkers FWorkers;
};

namespace {

TKdDeadlineService* gService = nullptr;  // made once, under the Instance guard, and never freed

}  // namespace

TKdDeadlineService& TKdDeadlineService::Instance() {
  // Never freed nor stopped: a call in flight as the process exits still sets
  // and stops deadlines, and its time-outs still fire (docs/architecture.md,
  // "Exit").
  static TKdDeadlineService* const service = [] {
    gService = new TKdDeadlineService;
    // A child made by fork has none of the service's threads: it starts anew.
    KdAtFork({TKdForkOrder::foDeadlines, &BeforeFork, &AfterForkInParent, &AfterForkInChild});
    return gService;
  }();
  return *service;
}

void TKdDeadlineService::Add(TKdDeadline& deadline) {
  std::lock_guard lock(FLock);
  deadline.FOrder = FNextOrder++;
  FQueue.insert(&deadline);
  deadline.FState = TState::dsWaiting;
  if (FWorkers.empty()) {
    try {
      StartWorker();
    } catch (...) {
      FQueue.erase(&deadline);
      deadline.FState = TState::dsDone;
      throw;
    }
  } else if (deadline.FDue < FLeaderWake) {
    FWake.notify_one();
  }
}

void TKdDeadlineService::Stop(TKdDeadline& deadline) noexcept {
  std::unique_lock lock(FLock);
  if (deadline.FState == TState::dsWaiting) {
    // The leader wakes at the time it had planned and finds nothing: cheaper
    // than waking it now.
    FQueue.erase(&deadline);
    deadline.FState = TState::dsDone;
    return;
  }
  if (deadline.FState == TState::dsRunning && deadline.FRunner == std::this_thread::get_id()) return;
  FFinished.wait(lock, [&deadline] { return deadline.FState != TState::dsRunning; });
}

// Under FLock.
void TKdDeadlineService::StartWorker() {
  const auto self = FWorkers.emplace(FWorkers.end());
  try {
    self->Thread = StartCleanThread([this, self] { Serve(self); });
  } catch (...) {
    FWorkers.erase(self);
    throw;
  }
}

void TKdDeadlineService::Serve(TWorkers::iterator self) {
  std::unique_lock lock(FLock);
  for (;;) {
    if (FLeading) {
      if (FIdle > 0) {  // one idle thread is enough
        // Nobody waits for a thread of the service, which is never stopped:
        // one that leaves is detached, so none ends unjoined.
        self->Thread.detach();
        FWorkers.erase(self);
        return;
      }
      ++FIdle;
      FFollow.wait(lock, [this] { return !FLeading; });
      --FIdle;
    }
    FLeading = true;
    TKdDeadline* due = Lead(lock);
    FLeading = false;
    FLeaderWake = Clock::time_point::min();
    HandOver();
    Run(*due, lock);
  }
}

// Waits for the earliest deadline to pass and takes it out of the queue.
TKdDeadline* TKdDeadlineService::Lead(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (FQueue.empty()) {
      FLeaderWake = Clock::time_point::max();
      FWake.wait(lock);
      continue;
    }
    TKdDeadline* first = *FQueue.begin();
    if (first->FDue <= Clock::now()) {
      FQueue.erase(FQueue.begin());
      return first;
    }
    // A copy: the deadline may be stopped and gone while the lock is let go.
    FLeaderWake = first->FDue;
    const Clock::time_point wake = FLeaderWake;
    FWake.wait_until(lock, wake);
  }
}

// Under FLock: someone else leads while this thread runs an action.
void TKdDeadlineService::HandOver() noexcept {
  if (FIdle > 0) {
    FFollow.notify_one();
    return;
  }
  try {
    StartWorker();
  } catch (...) {
    // No thread to spare: this one leads again once the action has ended.
  }
}

void TKdDeadlineService::Run(TKdDeadline& deadline, std::unique_lock<std::mutex>& lock) {
  deadline.FState = TState::dsRunning;
  deadline.FRunner = std::this_thread::get_id();
  deadline.FFired.store(true, std::memory_order_release);
  FRunning.push_back(&deadline);
  lock.unlock();
  try {
    deadline.FExpire();
  } catch (...) {
  }
  lock.lock();
  FRunning.erase(std::find(FRunning.begin(), FRunning.end(), &deadline));
  // The deadline may be gone as soon as the lock is let go.
  deadline.FState = TState::dsDone;
  FFinished.notify_all();
}

void TKdDeadlineService::BeforeFork() noexcept { gService->FLock.lock(); }

void TKdDeadlineService::AfterForkInParent() noexcept { gService->FLock.unlock(); }

void TKdDeadlineService::AfterForkInChild() noexcept {
  TKdDeadlineService& service = *gService;
  // The deadlines belong to threads that are not in this process (a Stop of
  // the forking thread's own returns at once), and so do the service's
  // threads: their handles are kept, never joined or destroyed.
  for (TKdDeadline* deadline : service.FQueue) deadline->FState = TState::dsDone;
  for (TKdDeadline* deadline : service.FRunning) deadline->FState = TState::dsDone;
  service.FQueue.clear();
  service.FRunning.clear();
  static TWorkers* const orphans = new TWorkers;
  orphans->splice(orphans->end(), service.FWorkers);
  service.FLeading = false;
  service.FIdle = 0;
  service.FLeaderWake = Clock::time_point::min();
  // The parent's threads may have been waiting on the condition variables:
  // the child's must not count them.
  RenewAfterFork(service.FWake);
  RenewAfterFork(service.FFollow);
  RenewAfterFork(service.FFinished);
  RenewAfterFork(service.FLock);
}

// ---- TKdDeadline ----

TKdDeadline::TKdDeadline(int seconds, std::function<void()> expire)
    : TKdDeadline(seconds > 0 ? Clock::duration(std::chrono::seconds(seconds)) : Clock::duration::zero(),
                  std::move(expire)) {}

TKdDeadline::TKdDeadline(Clock::duration after, std::function<void()> expire) {
  if (after <= Clock::duration::zero()) return;
  const Clock::time_point now = Clock::now();
  FDue = after < Clock::time_point::max() - now ? now + after : Clock::time_point::max();
  FExpire = std::move(expire);
  TKdDeadlineService::Instance().Add(*this);
  FWatched = true;
}

void TKdDeadline::Stop() noexcept {
  if (FWatched) TKdDeadlineService::Instance().Stop(*this);
}

}  // namespace tarnell
