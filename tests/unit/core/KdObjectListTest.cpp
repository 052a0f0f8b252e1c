/*
 * Checks that the owning list destroys an item when it is deleted, removed, replaced or cleared,
 * and that Extract instead hands the item back alive. Each Tracked raises a counter it points at
 * when built and lowers it when destroyed, so comparing the fixture's counter after a call shows
 * what that call freed.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/KdObjectList.h"

namespace tarnell::test {

// Counts live instances so each test can see what was freed.
struct Tracked {
  explicit Tracked(int id, int* live) : Id(id), Live(live) { ++*Live; }
  ~Tracked() { --*Live; }
  int Id;
  int* Live;
};

struct ObjectListTest : ::testing::Test {
  // Declared before the list and so destroyed after it: items the list frees at the end of a test
  // still write to this counter.
  int live = 0;
  ObjectList<Tracked> list;
  void Fill(int n) {
    for (int i = 0; i < n; ++i) list.Add(std::make_unique<Tracked>(i, &live));
  }
};

TEST_F(ObjectListTest, DeleteRemoveAndClearFree) {
  Fill(4);
  ASSERT_EQ(live, 4);
  list.Delete(1);
  EXPECT_EQ(live, 3);
  // Ids 0,1,2,3 have become 0,2,3, so index 1 now holds id 2.
  EXPECT_EQ(list[1]->Id, 2);
  EXPECT_EQ(list.Remove(list[0]), 0);
  EXPECT_EQ(live, 2);
  Tracked foreign(99, &live);
  EXPECT_EQ(list.Remove(&foreign), -1);
  list.Clear();
  EXPECT_EQ(live, 1);  // only `foreign`
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(ObjectListTest, ExtractHandsOwnershipBack) {
  Fill(3);
  Tracked* middle = list[1];
  std::unique_ptr<Tracked> owned = list.Extract(middle);
  ASSERT_EQ(owned.get(), middle);
  EXPECT_EQ(live, 3);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.IndexOf(middle), -1);
  EXPECT_EQ(list.Extract(middle), nullptr);
  owned.reset();
  EXPECT_EQ(live, 2);
}

TEST_F(ObjectListTest, ReplacingAnItemFreesTheOldOne) {
  Fill(2);
  list.SetItem(0, std::make_unique<Tracked>(7, &live));
  // Two items plus the replacement, minus the freed old one, is two again.
  EXPECT_EQ(live, 2);
  EXPECT_EQ(list[0]->Id, 7);
}

TEST_F(ObjectListTest, InsertMoveAndIterate) {
  Fill(3);
  list.Insert(0, std::make_unique<Tracked>(10, &live));
  // The insert gave 10,0,1,2; moving index 0 to index 3 puts 10 last.
  list.Move(0, 3);
  std::vector<int> ids;
  for (Tracked* t : list) ids.push_back(t->Id);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 10}));
  EXPECT_EQ(list.Emplace(11, &live)->Id, 11);
  EXPECT_EQ(list.Last()->Id, 11);
}

TEST_F(ObjectListTest, BadIndexIsAnAssertionNotACrash) {
  Fill(1);
  EXPECT_THROW(list.Delete(1), EAssertionFailed);
  EXPECT_THROW(list.Items(-1), EAssertionFailed);
  EXPECT_THROW(list.Insert(3, nullptr), EAssertionFailed);
  EXPECT_EQ(live, 1);
}

TEST_F(ObjectListTest, DestructionFreesEverything) {
  {
    ObjectList<Tracked> scoped;
    scoped.Add(std::make_unique<Tracked>(1, &live));
    scoped.Add(std::make_unique<Tracked>(2, &live));
    EXPECT_EQ(live, 2);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace tarnell::test
