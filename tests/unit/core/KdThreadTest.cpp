/*
 * Tests the worker thread wrapper and the interval timer. A worker starts suspended, runs its work
 * once after Resume, and ends in the finished state, with its events, failure and termination
 * passed to handlers the owner sets beforehand. The tests use events and atomics to hold a thread
 * at a known point before they check it. Failures that reach the report hook are collected by a
 * recorder.
 */
#include "core/KdThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/KdStrings.h"
#include "core/KdTimer.h"

namespace tarnell {
namespace {

// Work that counts its runs and, when told, runs until asked to end.
class TCountingWork : public TKdThreadWrapper {
 public:
  // The wait must happen here, not in a base destructor: by then the members and the RunInThread
  // override of this class would be gone while the worker might still use them.
  ~TCountingWork() override { WaitForExit(); }
  std::atomic<int> Runs{0};
  bool LoopUntilTerminated = false;
  std::string Fail;  // a failure to raise, when not empty

 protected:
  // Each handler gets the address of the local 7 and adds what it finds there, so a sum of 7
  // proves a single delivery. The failure comes last, after both events.
  void RunInThread() override {
    ++Runs;
    while (LoopUntilTerminated && !Terminated()) std::this_thread::yield();
    int token = 7;
    PostEvent(&token);
    SendEvent(&token);
    if (!Fail.empty()) throw EConvertError(Utf8ToUtf16(Fail));
  }
};

struct TReportRecorder {
  std::vector<std::string> Reports;
  TReportRecorder() {
    SetFailureReportHook([this](const std::exception& e) { Reports.push_back(e.what()); });
  }
  // The hook captures this object, so it must be cleared before the recorder goes away.
  ~TReportRecorder() { SetFailureReportHook(nullptr); }
};

TEST(KdThread, ResumeTwiceRunsTheWorkOnce) {
  TCountingWork work;
  std::atomic<int> posted{0}, sent{0};
  std::atomic<bool> onWorker{false};
  work.OnPostEvent = [&](TKdThreadWrapper& w, void* e) {
    posted += *static_cast<int*>(e);
    onWorker = w.InThread();
  };
  work.OnSendEvent = [&](TKdThreadWrapper&, void* e) { sent += *static_cast<int*>(e); };
  work.Resume();
  work.Resume();
  work.WaitFor();
  EXPECT_EQ(work.Runs, 1);
  EXPECT_EQ(work.State(), TKdThreadState::tsFinished);
  EXPECT_EQ(posted, 7);
  EXPECT_EQ(sent, 7);
  EXPECT_TRUE(onWorker) << "events are delivered on the worker thread";
}

TEST(KdThread, AWorkerNeverResumedEndsWithoutItsWork) {
  std::atomic<int>* runs = nullptr;
  {
    TCountingWork work;
    runs = &work.Runs;
    EXPECT_EQ(work.State(), TKdThreadState::tsSuspended);
    EXPECT_EQ(*runs, 0);
  }  // returns: the blocked worker is released and ends
  SUCCEED();
}

TEST(KdThread, WaitForExitEndsRunningWorkAndSendsNoMoreEvents) {
  TCountingWork work;
  // Keeps the work busy until the end is asked for, so its SendEvent surely comes after that
  // request.
  work.LoopUntilTerminated = true;
  std::atomic<int> sent{0};
  std::atomic<bool> terminated{false};
  work.OnSendEvent = [&](TKdThreadWrapper&, void*) { ++sent; };
  work.OnTerminate = [&](TKdThreadWrapper&) { terminated = true; };
  work.Resume();
  EXPECT_EQ(work.State(), TKdThreadState::tsExecuting);
  work.WaitForExit();
  EXPECT_EQ(work.State(), TKdThreadState::tsFinished);
  EXPECT_TRUE(terminated);
  EXPECT_EQ(sent, 0) << "a send after the end was asked is dropped";
}

// The state turns Finished before OnTerminate runs: a wait that comes then
// (from several threads at once) still returns only after the handler ended.
TEST(KdThread, WaitForReturnsOnlyAfterASlowOnTerminate) {
  TCountingWork work;
  TEvent entered, pause;
  std::atomic<bool> handlerDone{false};
  work.OnTerminate = [&](TKdThreadWrapper&) {
    entered.SetEvent();
    pause.WaitFor(200);  // slow: never set
    handlerDone = true;
  };
  work.Resume();
  ASSERT_EQ(entered.WaitFor(10000), TWaitResult::wrSignaled);
  // The handler has signalled and now sits in its pause, so this sees the state while OnTerminate
  // is still running.
  EXPECT_EQ(work.State(), TKdThreadState::tsFinished);
  std::atomic<int> early{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&work, &early, &handlerDone, i] {
      if (i == 0) work.WaitForExit();
      else work.WaitFor();
      if (!handlerDone) ++early;
    });
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(early, 0) << "a wait returned while OnTerminate still ran";
}

TEST(KdThread, AFailureOfTheWorkReachesTheOwner) {
  TReportRecorder recorder;
  // Both rounds reach the owner's handler. In the first it sets fail to false and nothing is
  // reported; in the second it leaves fail true, which gives the single report expected below.
  for (bool decline : {true, false}) {
    TCountingWork work;
    work.Fail = "bad value";
    std::string seen;
    work.OnException = [&](TKdThreadWrapper&, const Exception& e, bool& fail) {
      seen = e.what();
      fail = !decline;
    };
    work.Resume();
    work.WaitFor();
    EXPECT_EQ(seen, "bad value");
  }
  // Only the failure the owner did not decline was reported.
  EXPECT_EQ(recorder.Reports, std::vector<std::string>{"bad value"});
}

TEST(KdTimer, FiresUntilDisabledAndAFailingHandlerEndsIt) {
  // Declared before the timers, so the hook is still in place while they are destroyed.
  TReportRecorder recorder;
  TKdIntevalProcessor timer;
  TEvent fired(false);
  std::atomic<int> ticks{0};
  timer.SetInterval(5);
  timer.SetOnTimer([&](TKdIntevalTread&) {
    if (++ticks == 3) fired.SetEvent();
  });
  ASSERT_EQ(fired.WaitFor(10000), TWaitResult::wrSignaled);
  timer.SetEnabled(false);
  const int stopped = ticks;
  timer.SetInterval(6);  // settings change while disabled: still no ticks
  TEvent never;
  // Nothing sets this event, so the wait is a plain pause, long enough for several ticks if the
  // timer were still running.
  never.WaitFor(50);
  EXPECT_LE(ticks, stopped + 1) << "at most the tick already under way";

  TKdIntevalTread failing;
  TEvent failed;
  failing.SetInterval(5);
  failing.SetOnTimer([&](TKdIntevalTread&) {
    failed.SetEvent();
    throw Exception("timer handler failed");
  });
  ASSERT_EQ(failed.WaitFor(10000), TWaitResult::wrSignaled);
  while (failing.Running()) std::this_thread::yield();
  // Cleared only after the loop has ended, so a new signal could come only from a restarted loop.
  failed.ResetEvent();
  failing.SetInterval(7);  // does not restart the ended loop
  EXPECT_EQ(failed.WaitFor(50), TWaitResult::wrTimeout);
  EXPECT_EQ(recorder.Reports, std::vector<std::string>{"timer handler failed"});
}

}  // namespace
}  // namespace tarnell
