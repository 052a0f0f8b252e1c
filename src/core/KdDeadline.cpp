#include "core/KdDeadline.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <vector>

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

  // Answers false once the service has shut down (the library is unloading):
  // the deadline is then not watched.
  bool Add(TKdDeadline& deadline);
  void Stop(TKdDeadline& deadline) noexcept;
  // Ends the idle threads and waits for them; one still in an action (the
  // process is ending while a deadline's action runs) finishes by itself.
  void Shutdown() noexcept;

 private:
  using TState = TKdDeadline::TState;
  using Clock = TKdDeadline::Clock;
  struct TWorker {
    std::thread Thread;
    bool Busy = false;  // in an action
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
  void Run(TKdDeadline& deadline, TWorker& self, std::unique_lock<std::mutex>& lock);

  static void BeforeFork() noexcept;
  static void AfterForkInParent() noexcept;
  static void AfterForkInChild() noexcept;

  std::mutex FLock;
  std::condition_variable FWake;      // the leader: an earlier deadline, or the shutdown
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
  bool FQuit = false;
  TWorkers FWorkers;
  std::vector<std::thread> FRetired;  // threads that left; joined when the next starts
};

namespace {

TKdDeadlineService* gService = nullptr;  // made once, under the Instance guard, and never freed

// The library's unload (or the process's end) stops the service's threads,
// so no thread runs the library's code once it is gone.
struct TDeadlineServiceStopper {
  ~TDeadlineServiceStopper() {
    if (gService != nullptr) gService->Shutdown();
  }
} gStopper;

}  // namespace

TKdDeadlineService& TKdDeadlineService::Instance() {
  // Never freed: a thread of the application may still stop a deadline while
  // the process ends.
  static TKdDeadlineService* const service = [] {
    gService = new TKdDeadlineService;
    // A child made by fork has none of the service's threads: it starts anew.
    KdAtFork({TKdForkOrder::foDeadlines, &BeforeFork, &AfterForkInParent, &AfterForkInChild});
    return gService;
  }();
  return *service;
}

bool TKdDeadlineService::Add(TKdDeadline& deadline) {
  std::lock_guard lock(FLock);
  if (FQuit) return false;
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
  return true;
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

void TKdDeadlineService::Shutdown() noexcept {
  std::vector<std::thread> ending;
  {
    std::lock_guard lock(FLock);
    FQuit = true;
    for (TWorker& worker : FWorkers) {
      if (worker.Busy)
        worker.Thread.detach();
      else if (worker.Thread.joinable())
        ending.push_back(std::move(worker.Thread));
    }
    for (std::thread& retired : FRetired) ending.push_back(std::move(retired));
    FRetired.clear();
  }
  FWake.notify_all();
  FFollow.notify_all();
  for (std::thread& thread : ending) thread.join();
}

// Under FLock.
void TKdDeadlineService::StartWorker() {
  // Those that left have let go of the lock: they end at once.
  for (std::thread& retired : FRetired) retired.join();
  FRetired.clear();
  const auto self = FWorkers.emplace(FWorkers.end());
  try {
    self->Thread = std::thread([this, self] { Serve(self); });
  } catch (...) {
    FWorkers.erase(self);
    throw;
  }
}

void TKdDeadlineService::Serve(TWorkers::iterator self) {
  std::unique_lock lock(FLock);
  for (;;) {
    if (FQuit) return;
    if (FLeading) {
      if (FIdle > 0) {  // one idle thread is enough
        FRetired.push_back(std::move(self->Thread));
        FWorkers.erase(self);
        return;
      }
      ++FIdle;
      FFollow.wait(lock, [this] { return !FLeading || FQuit; });
      --FIdle;
      if (FQuit) return;
    }
    FLeading = true;
    TKdDeadline* due = Lead(lock);
    FLeading = false;
    FLeaderWake = Clock::time_point::min();
    if (due == nullptr) return;
    HandOver();
    Run(*due, *self, lock);
  }
}

// Waits for the earliest deadline to pass and takes it out of the queue;
// null at the shutdown.
TKdDeadline* TKdDeadlineService::Lead(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (FQuit) return nullptr;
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

void TKdDeadlineService::Run(TKdDeadline& deadline, TWorker& self, std::unique_lock<std::mutex>& lock) {
  deadline.FState = TState::dsRunning;
  deadline.FRunner = std::this_thread::get_id();
  deadline.FFired.store(true, std::memory_order_release);
  self.Busy = true;
  FRunning.push_back(&deadline);
  lock.unlock();
  try {
    deadline.FExpire();
  } catch (...) {
  }
  lock.lock();
  self.Busy = false;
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
  static std::vector<std::thread>* const orphanedRetired = new std::vector<std::thread>;
  orphans->splice(orphans->end(), service.FWorkers);
  for (std::thread& retired : service.FRetired) orphanedRetired->push_back(std::move(retired));
  service.FRetired.clear();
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
  FWatched = TKdDeadlineService::Instance().Add(*this);
}

void TKdDeadline::Stop() noexcept {
  if (FWatched) TKdDeadlineService::Instance().Stop(*this);
}

}  // namespace tarnell
