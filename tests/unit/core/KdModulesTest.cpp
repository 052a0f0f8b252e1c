/*
 * Checks the order in which modules start and stop. Each fake module appends its mark to gTrace,
 * so one string shows both which calls ran and in what order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/KdExceptions.h"
#include "core/KdModules.h"

using namespace tarnell;

namespace {

std::string gTrace;
void StartA() { gTrace += "+A"; }
void StopA() { gTrace += "-A"; }
void StartB() { gTrace += "+B"; }
void StopB() { gTrace += "-B"; }
void StartFails() { throw Exception("no"); }
const TModuleInfo kA{"A", StartA, StopA};
const TModuleInfo kB{"B", StartB, StopB};
const TModuleInfo kBad{"Bad", StartFails, nullptr};

}  // namespace

// The whole registry is restarted here, so the core is started again afterwards.
class KdModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShutdownModules();
    // Cleared after the shutdown, so marks from modules stopped there do not reach the test.
    gTrace.clear();
  }
  void TearDown() override {
    ShutdownModules();
    StartupModules(kCoreModules);
  }
};

TEST_F(KdModulesTest, StartsOnceInOrderAndStopsInReverse) {
  const TModuleInfo* const list[] = {&kA, &kB};
  StartupModules(list);
  StartupModules(list);  // nested start-ups act once
  EXPECT_EQ(gTrace, "+A+B");
  EXPECT_TRUE(IsModuleStarted(kB));
  ShutdownModules();
  EXPECT_EQ(gTrace, "+A+B-B-A");
  EXPECT_FALSE(IsModuleStarted(kA));
}

TEST_F(KdModulesTest, FailedStartUpStopsWhatItStarted) {
  const TModuleInfo* const list[] = {&kA, &kBad, &kB};
  EXPECT_THROW(StartupModules(list), Exception);
  // kBad throws before it leaves a mark, kA is stopped again, and kB, listed after the failure, is
  // not reached.
  EXPECT_EQ(gTrace, "+A-A");
  EXPECT_FALSE(IsModuleStarted(kA));
}

TEST_F(KdModulesTest, CoreStartsOnFirstUseAndStopsWithTheRest) {
  const TModuleInfo* const list[] = {&kA};
  StartupModules(list);
  EnsureCoreStarted();
  for (const TModuleInfo* m : kCoreModules) EXPECT_TRUE(IsModuleStarted(*m)) << m->Name;
  ShutdownModules();
  // The core modules leave no marks in gTrace, so their state is checked through IsModuleStarted.
  EXPECT_EQ(gTrace, "+A-A");
  for (const TModuleInfo* m : kCoreModules) EXPECT_FALSE(IsModuleStarted(*m)) << m->Name;
}
