#include "core/KdDeadline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "unit/Eventually.h"

namespace tarnell {
namespace {

using namespace std::chrono_literals;
using Clock = TKdDeadline::Clock;
using test::Eventually;

TEST(KdDeadline, NothingIsWatchedWithoutAPositiveTime) {
  std::atomic<int> runs{0};
  {
    TKdDeadline none(0, [&] { ++runs; });
    TKdDeadline negative(-3, [&] { ++runs; });
    TKdDeadline zero(Clock::duration::zero(), [&] { ++runs; });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(none.Fired());
    EXPECT_FALSE(negative.Fired());
    EXPECT_FALSE(zero.Fired());
  }
  EXPECT_EQ(runs, 0);
}

// Deadlines set in any order fire in the order they fall due, none early,
// each on a thread other than the one that set it.
TEST(KdDeadline, DeadlinesFireInTheOrderTheyFallDue) {
  std::mutex lock;
  std::vector<int> order;
  std::atomic<int> early{0}, onCaller{0};
  const auto caller = std::this_thread::get_id();
  const int delays[] = {300, 100, 400, 200};  // milliseconds
  // The order they fall due in: by these delays, unless a loaded machine set them far apart.
  std::vector<std::pair<Clock::time_point, int>> dues;
  std::vector<std::unique_ptr<TKdDeadline>> deadlines;
  for (int delay : delays) {
    const auto due = Clock::now() + std::chrono::milliseconds(delay);
    dues.emplace_back(due, delay);
    deadlines.push_back(std::make_unique<TKdDeadline>(std::chrono::milliseconds(delay), [&, delay, due] {
      if (Clock::now() < due) ++early;
      if (std::this_thread::get_id() == caller) ++onCaller;
      std::lock_guard guard(lock);
      order.push_back(delay);
    }));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard guard(lock);
    return order.size() == 4;
  }));
  for (auto& deadline : deadlines) {
    deadline->Stop();
    EXPECT_TRUE(deadline->Fired());
  }
  std::sort(dues.begin(), dues.end());
  std::vector<int> dueOrder;
  for (const auto& [due, delay] : dues) dueOrder.push_back(delay);
  EXPECT_EQ(order, dueOrder);
  EXPECT_EQ(early, 0);
  EXPECT_EQ(onCaller, 0);
}

TEST(KdDeadline, StoppedInTimeNeverFires) {
  std::atomic<int> runs{0};
  const auto start = Clock::now();
  {
    TKdDeadline deadline(60, [&] { ++runs; });
    deadline.Stop();
    EXPECT_FALSE(deadline.Fired());
  }
  EXPECT_LT(Clock::now() - start, 30s) << "Stop waits for no deadline that has not passed";
  // Stopped before it falls due and then waited past it: it never runs. A loaded machine
  // that stopped it too late (it may have run) tries again with a longer one.
  for (auto delay = 30ms; delay < 30s; delay *= 4) {
    std::atomic<int> soonRuns{0};
    const auto due = Clock::now() + delay;
    TKdDeadline soon(delay, [&] { ++soonRuns; });
    soon.Stop();
    if (Clock::now() >= due) continue;
    std::this_thread::sleep_until(due + 30ms);
    EXPECT_EQ(soonRuns, 0);
    EXPECT_FALSE(soon.Fired());
    break;
  }
  EXPECT_EQ(runs, 0);
}

// Stop at about the moment the deadline passes: either the action ran to its
// end before Stop returned, or it never runs.
TEST(KdDeadline, StopRacingTheExpiryWaitsForTheActionOrPreventsIt) {
  int fired = 0;
  for (int i = 0; i < 200; ++i) {
    std::atomic<int> begun{0}, ended{0};
    TKdDeadline deadline(std::chrono::microseconds(200 + (i % 7) * 100), [&] {
      ++begun;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      ++ended;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 9)));
    deadline.Stop();
    const int begunAtStop = begun, endedAtStop = ended;
    if (deadline.Fired()) {
      ++fired;
      EXPECT_EQ(begunAtStop, 1);
      EXPECT_EQ(endedAtStop, 1) << "Stop returned while the action ran";
    } else {
      EXPECT_EQ(begunAtStop, 0);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(i % 5 == 0 ? 2000 : 0));
    EXPECT_EQ(begun.load(), begunAtStop) << "an action ran after Stop";
  }
  RecordProperty("fired", fired);
}

TEST(KdDeadline, AFailingActionIsSwallowedAndTheServiceGoesOn) {
  std::atomic<int> later{0};
  TKdDeadline failing(5ms, [] { throw std::runtime_error("the attention could not be written"); });
  TKdDeadline unknown(6ms, [] { throw 42; });
  TKdDeadline next(30ms, [&] { ++later; });
  ASSERT_TRUE(Eventually([&] { return later == 1; }));
  failing.Stop();
  unknown.Stop();
  EXPECT_TRUE(failing.Fired());
  EXPECT_TRUE(unknown.Fired());
}

// An action that blocks (an attention write on a full socket) does not hold
// up the deadline that would end it (the transport closed a little later).
TEST(KdDeadline, ABlockedActionDelaysNoOtherDeadline) {
  std::promise<void> closed;
  auto whenClosed = closed.get_future();
  std::atomic<bool> released{false};
  TKdDeadline attention(10ms, [&] { released = whenClosed.wait_for(20s) == std::future_status::ready; });
  TKdDeadline close(60ms, [&] { closed.set_value(); });
  ASSERT_TRUE(Eventually([&] { return released.load(); }, 20s));
  attention.Stop();
  close.Stop();
  // Several blocked at once, each released by a later deadline.
  constexpr int kPairs = 6;
  std::vector<std::promise<void>> gates(kPairs);
  std::atomic<int> releasedCount{0};
  std::vector<std::unique_ptr<TKdDeadline>> deadlines;
  for (int i = 0; i < kPairs; ++i) {
    deadlines.push_back(std::make_unique<TKdDeadline>(std::chrono::milliseconds(5 + i), [&, i] {
      if (gates[i].get_future().wait_for(20s) == std::future_status::ready) ++releasedCount;
    }));
  }
  for (int i = 0; i < kPairs; ++i)
    deadlines.push_back(
        std::make_unique<TKdDeadline>(std::chrono::milliseconds(40 + i), [&, i] { gates[i].set_value(); }));
  ASSERT_TRUE(Eventually([&] { return releasedCount == kPairs; }, 30s));
}

TEST(KdDeadline, StopFromInsideAnAction) {
  std::atomic<int> farRuns{0}, selfStops{0};
  std::atomic<bool> slowEnded{false}, slowEndedBeforeStop{false};
  std::promise<void> slowBegun;
  auto slowBegunFuture = slowBegun.get_future();
  auto far = std::make_unique<TKdDeadline>(60s, [&] { ++farRuns; });
  TKdDeadline slow(5ms, [&] {
    slowBegun.set_value();
    std::this_thread::sleep_for(50ms);
    slowEnded = true;
  });
  std::unique_ptr<TKdDeadline> self;
  std::atomic<bool> selfReady{false};
  std::atomic<bool> done{false};
  TKdDeadline stopper(15ms, [&] {
    // A waiting deadline never fires; a running one is waited for.
    far->Stop();
    slowBegunFuture.wait();
    slow.Stop();
    slowEndedBeforeStop = slowEnded.load();
    done = true;
  });
  self = std::make_unique<TKdDeadline>(20ms, [&] {
    while (!selfReady) std::this_thread::yield();
    self->Stop();  // its own deadline: returns at once
    ++selfStops;
  });
  selfReady = true;
  ASSERT_TRUE(Eventually([&] { return done && selfStops == 1; }));
  stopper.Stop();
  self->Stop();
  EXPECT_FALSE(far->Fired());
  EXPECT_EQ(farRuns, 0);
  EXPECT_TRUE(slowEndedBeforeStop);
  EXPECT_TRUE(self->Fired());
}

// Many threads setting and stopping deadlines at once, some of them passing.
TEST(KdDeadline, ManyThreadsAtOnce) {
  constexpr int kThreads = 16, kRounds = 300;
  std::atomic<int> fired{0}, ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        TKdDeadline first(std::chrono::microseconds((t * 37 + i * 11) % 500 + 1), [&] { ++ran; });
        TKdDeadline second(std::chrono::seconds(30 + i % 3), [&] { ++ran; });
        if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        first.Stop();
        if (first.Fired()) ++fired;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ran.load(), fired.load()) << "every action that ran was seen as fired, and no long one ran";
}

// Waits (bounded) for a child to end; a child still running after the bound is
// killed and counts as hung.
bool EndsWithin(pid_t child, std::chrono::seconds limit, int& status) {
  const bool ended = Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  return ended;
}

// A child made by fork serves its own deadlines and leaves through exit(),
// whose handlers stop its service, while the parent's leader waits for a
// deadline due later (the child must not count the parent's waiter on the
// service's condition variables: a wake-up would wait for it for ever).
// glibc's condition variable makes a wake-up wait for a waiter only in some
// of its states, which the parent's thread may or may not be in at the fork,
// so without the child's renewal this test hangs in some runs only (4 of 7
// were seen). The sure check of the renewal is tests/odbc/fork_app.c
// (odbc_fork_app), whose children connect, run statements under deadlines
// and exit: without it they hang in every run.
TEST(KdDeadline, AForkedChildServesDeadlinesOfItsOwnAndEnds) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts a thread";
#endif
  {
    TKdDeadline warm(1ms, [] {});
    ASSERT_TRUE(Eventually([&] { return warm.Fired(); }));
  }
  TKdDeadline pending(60s, [] {});
  std::fflush(nullptr);  // a child's exit flushes no copy of the output
  int hung = 0;
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      pending.Stop();  // the parent's deadline, not served here: returns at once
      std::atomic<bool> fired{false};
      TKdDeadline deadline(10ms, [&] { fired = true; });
      const auto end = Clock::now() + 10s;
      while (!fired && Clock::now() < end) std::this_thread::sleep_for(1ms);
      std::exit(fired ? 0 : 1);
    }
    int status = 0;
    if (!EndsWithin(child, 30s, status)) {
      ++hung;
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
  }
  EXPECT_EQ(hung, 0) << "children that did not end within 30 s";
}

}  // namespace
}  // namespace tarnell
