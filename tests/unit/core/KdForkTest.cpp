#include "core/KdFork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tarnell {
namespace {

std::mutex gBusyServiceLock;

// A process-wide lock that another thread holds nearly all the time: each
// child made by fork finds it free (it was taken by the forking thread before
// the fork and renewed in the child), never held by a thread it does not have.
TEST(KdFork, AChildFindsAServiceLockFreeThatAnotherThreadKeptBusy) {
  KdAtForkRenewLock(TKdForkOrder::foFailureHook, []() noexcept { return &gBusyServiceLock; });
  std::atomic<bool> stop{false};
  std::atomic<int> turns{0};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::lock_guard guard(gBusyServiceLock);
      for (int i = 0; i < 10000; ++i) turns.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // The busy thread has begun its turns: a fork now may meet the lock held.
  while (turns.load() == 0) std::this_thread::yield();
  int held = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(gBusyServiceLock.try_lock() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != 0) ++held;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(held, 0) << "children that found the lock held by a thread they do not have";
}

}  // namespace
}  // namespace tarnell
