/*
 * Checks events, thread identity and the enum name table. A manual-reset event stays signalled
 * until it is reset, while an auto-reset one is used up by the first wait that succeeds. Waiting
 * with 0 only polls the state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/KdEnumNames.h"
#include "core/KdSync.h"

using namespace tarnell;

TEST(TEvent, ManualResetStaysSetForEveryWaiter) {
  auto event = CreateNamedEventObject(true, false);
  EXPECT_EQ(event->WaitFor(0), TWaitResult::wrTimeout);
  std::thread setter([&] { event->SetEvent(); });
  // Passes whether the setter runs before or during this wait, since the signal stays.
  EXPECT_EQ(event->WaitFor(kInfinite), TWaitResult::wrSignaled);
  setter.join();
  EXPECT_EQ(event->WaitFor(0), TWaitResult::wrSignaled);
  event->ResetEvent();
  EXPECT_FALSE(event->IsSet());
}

TEST(TEvent, AutoResetIsTakenByOneWait) {
  TEvent event(false, true);
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(event.WaitFor(1), TWaitResult::wrTimeout);
}

TEST(KdSync, ThreadIdentity) {
  const TThreadId self = GetCurrentThreadId();
  EXPECT_TRUE(IsCurrentThread(self));
  // Both start as true, the wrong answer, so the test fails unless the thread writes them.
  bool otherIsSelf = true, otherIsMain = true;
  std::thread([&] {
    otherIsSelf = IsCurrentThread(self);
    otherIsMain = IsMainThread();
  }).join();
  EXPECT_FALSE(otherIsSelf);
  EXPECT_FALSE(otherIsMain);
  EXPECT_TRUE(IsMainThread());  // gtest runs tests on the main thread
}

namespace {
// The last value is left out of the table on purpose, to show that its name comes back empty.
enum class TLevel { ilReadCommitted, ilSnapshot, ilCustom };
constexpr EnumNames<TLevel, 2> kLevelNames{{{
    {TLevel::ilReadCommitted, u"ilReadCommitted"},
    {TLevel::ilSnapshot, u"ilSnapshot"},
}}};
}  // namespace

TEST(EnumNames, NamesWithAndWithoutPrefix) {
  static_assert(kLevelNames.NameOf(TLevel::ilSnapshot) == u"ilSnapshot");
  EXPECT_EQ(kLevelNames.NameOf(TLevel::ilReadCommitted, u"il"), u"ReadCommitted");
  EXPECT_TRUE(kLevelNames.NameOf(TLevel::ilCustom).empty());
  TLevel level{};
  EXPECT_TRUE(kLevelNames.TryParse(u"readcommitted", level, u"il"));
  EXPECT_EQ(level, TLevel::ilReadCommitted);
  // The full name is accepted even when a prefix is given, and case is ignored.
  EXPECT_TRUE(kLevelNames.TryParse(u"ILSNAPSHOT", level, u"il"));
  EXPECT_EQ(level, TLevel::ilSnapshot);
  EXPECT_FALSE(kLevelNames.TryParse(u"Snapshot", level));  // no prefix given
  EXPECT_FALSE(kLevelNames.TryParse(u"Serializable", level, u"il"));
}
