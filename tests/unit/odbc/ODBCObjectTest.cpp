// The live-handle registry and the call lock every entry point passes through.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "odbc/ODBCEntry.h"
#include "unit/odbc/ODBCTestHandles.h"

namespace tarnell::test {
namespace {

class HandleObjects : public ODBCUnitTest {};

TEST_F(HandleObjects, RegistryKeepsEveryLiveHandleThroughGrowthAndRemoval) {
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  // Enough handles to grow the table several times, then every other one freed
  // (removal moves the entries that follow a freed one).
  std::vector<TTestStatement*> statements;
  for (int i = 0; i < 300; ++i) statements.push_back(new TTestStatement(&connection));
  std::vector<void*> freed;
  for (size_t i = 0; i < statements.size(); i += 2) {
    freed.push_back(statements[i]);
    statements[i]->Destroy();
  }
  for (size_t i = 1; i < statements.size(); i += 2) EXPECT_TRUE(HandleRegistry::Contains(statements[i]->Handle())) << i;
  for (void* gone : freed) EXPECT_FALSE(HandleRegistry::Contains(gone));
  EXPECT_FALSE(HandleRegistry::Contains(nullptr));
  int local = 0;
  EXPECT_FALSE(HandleRegistry::Contains(&local));
  // A freed handle is refused by the entry points as well.
  EXPECT_EQ(SQLFetch(freed.front()), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLGetData(freed.front(), 1, SQL_C_CHAR, &local, 4, nullptr), SQL_INVALID_HANDLE);
  EXPECT_EQ(SQLFetch(&local), SQL_INVALID_HANDLE);
}

TEST_F(HandleObjects, LiveHandleIsFoundWhileOthersComeAndGo) {
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  auto* kept = new TTestStatement(&connection);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done.load()) if (!HandleRegistry::Contains(kept->Handle())) ++misses;
    });
  // The churn takes the connection's call lock as the export would.
  for (int i = 0; i < 2000; ++i) {
    std::vector<TTestStatement*> batch;
    for (int k = 0; k < 1 + i % 40; ++k) batch.push_back(new TTestStatement(&connection));
    for (TTestStatement* s : batch) s->Destroy();
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_TRUE(HandleRegistry::Contains(kept->Handle()));
}

TEST(CallLock, RecursiveForItsOwnerExclusiveForOthers) {
  TCallLock lock;
  lock.lock();
  EXPECT_TRUE(lock.try_lock());  // a nested entry point on the same thread
  EXPECT_TRUE(lock.HeldByThisThread());
  bool otherGot = true;
  std::thread([&] {
    otherGot = lock.try_lock();
    EXPECT_FALSE(lock.HeldByThisThread());
  }).join();
  EXPECT_FALSE(otherGot);
  lock.unlock();
  std::thread([&] { otherGot = lock.try_lock(); }).join();
  EXPECT_FALSE(otherGot);  // still held once
  lock.unlock();
  EXPECT_FALSE(lock.HeldByThisThread());
  std::thread([&] {
    otherGot = lock.try_lock();
    if (otherGot) lock.unlock();
  }).join();
  EXPECT_TRUE(otherGot);
}

// A thread that runs one call after another takes the lock again before a
// sleeping waiter wakes; one that waits with LockFirst gets it before the
// holder's next call, and the holder waits for it.
TEST(CallLock, LockFirstGoesBeforeTheHoldersNextCall) {
  TCallLock lock;
  std::vector<std::string> order;  // guarded by the lock
  lock.lock();
  std::thread first([&] {
    lock.LockFirst();
    EXPECT_TRUE(lock.try_lock());  // nested, as an entry point inside another
    order.push_back("first");
    lock.unlock();
    lock.unlock();
  });
  while (!lock.FirstWaiting()) std::this_thread::yield();
  order.push_back("holder");
  lock.unlock();
  lock.lock();
  order.push_back("holder's next call");
  lock.unlock();
  first.join();
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "first", "holder's next call"}));
  EXPECT_FALSE(lock.FirstWaiting());
}

TEST(CallLock, WaitersTakeTurns) {
  TCallLock lock;
  long counter = 0;  // guarded by the lock only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard guard(lock);
        ++counter;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

}  // namespace
}  // namespace tarnell::test
