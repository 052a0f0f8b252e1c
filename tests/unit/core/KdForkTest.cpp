#include "core/KdFork.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

// A child reads its own process id, without asking the system each time.
TEST(KdFork, AChildKnowsItsOwnProcessId) {
  ASSERT_EQ(KdProcessId(), ::getpid());
  const pid_t parent = KdProcessId();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(KdProcessId() == ::getpid() && !KdOpenedHere(parent) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(KdOpenedHere(parent));
}

bool gNotedDestroyed = false;

struct TNoted {
  std::vector<int> Nodes = std::vector<int>(1000);
  ~TNoted() { gNotedDestroyed = true; }
};

// A process-wide cache made by the parent is left as it is by a child that
// frees its holder (as exit() does with a static one): freeing it node by
// node would copy every page it touches. The process that made it frees it.
TEST(KdFork, AProcessCacheIsFreedOnlyByTheProcessThatMadeIt) {
  auto holder = std::make_unique<TKdProcessCache<TNoted>>();
  EXPECT_EQ((*holder)->Nodes.size(), 1000u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    holder.reset();
    ::_exit(gNotedDestroyed ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child freed its parent's cache";
  holder.reset();
  EXPECT_TRUE(gNotedDestroyed);
}

}  // namespace
}  // namespace tarnell
