/*
 * Checks the string-keyed value list in its two modes. Before Sort, keys keep insertion order and
 * may repeat. After Sort, lookups and insertions follow key order without regard to ASCII case,
 * and duplicates are refused. Assign and the ValidateKey hook are tested against the same rules.
 */
#include <gtest/gtest.h>

#include "core/KdTypes.h"

using namespace tarnell;

TEST(TValueStringList, SortedListRefusesDuplicateKeys) {
  TIntValueStringList sorted;
  sorted.Add(u"ABC", 1);
  sorted.Sort();
  try {
    sorted.Add(u"abc", 2);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "String \"abc\" is already in the list");
  }
  TIntValueStringList unsorted;
  unsorted.Add(u"ABC", 1);
  unsorted.Add(u"abc", 2);
  // With duplicates allowed, the lookup returns the first match, here index 0.
  EXPECT_EQ(unsorted.IndexOf(u"aBc"), 0);
  EXPECT_EQ(unsorted.Count(), 2);
}

TEST(TValueStringList, SortedLookupsAndOrder) {
  TIntValueStringList list;
  for (const char16_t* key : {u"c", u"B", u"a"}) list.Add(key, 0);
  list.Sort();
  EXPECT_EQ(list.IndexOf(u"b"), 1);
  EXPECT_EQ(list.Add(u"ab", 5), 1);  // a prefix sorts first: a < ab < B
  EXPECT_EQ(list.GetKey(0), u"a");
  EXPECT_EQ(list.GetKey(2), u"B");
  int index = 0;
  EXPECT_FALSE(list.LocateKey(u"bb", index));
  EXPECT_EQ(index, 3);  // insertion point
  int32_t value = 7;
  EXPECT_FALSE(list.TryGetValue(u"zz", value));
  // A failed lookup overwrites the caller's 7 with 0 and does not leave it alone.
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(list.TryGetValue(u"AB", value));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(list.IndexOf(u"\u00E9"), -1);  // only a-z fold
}

TEST(TValueStringList, AssignKeepsTheTargetsRules) {
  TStrValueStringList source;
  source.Add(u"k", u"1");
  source.Add(u"K", u"2");
  TStrValueStringList target;
  target.Sort();
  // The sorted target applies its own duplicate rule to the incoming items, so "k" and "K"
  // collide, while the unsorted copy below takes both.
  EXPECT_THROW(target.Assign(source), Exception);
  TStrValueStringList copy;
  copy.Assign(source);
  EXPECT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.GetValue(1), u"2");
  copy.SetValue(1, u"3");
  copy.Delete(0);
  EXPECT_EQ(copy.GetValue(0), u"3");
  // One item is left after the first Delete, so index 1 is out of range.
  EXPECT_THROW(copy.Delete(1), EAssertionFailed);
}

namespace {
// A list that refuses some keys, as HTTP header collections do.
class RestrictedList : public TStrValueStringList {
 protected:
  void ValidateKey(WideStringView key, const WideString&) override {
    if (SameTextAscii(key, u"Host")) throw Exception("restricted header");
  }
};
}  // namespace

TEST(TValueStringList, ValidateKeyRunsBeforeEveryInsertion) {
  RestrictedList list;
  list.Add(u"Accept", u"*/*");
  // The hook must run before the list changes. Both refused calls therefore leave the count at 1.
  EXPECT_THROW(list.Add(u"host", u"x"), Exception);
  EXPECT_THROW(list.Insert(0, u"HOST", u"x"), Exception);
  EXPECT_EQ(list.Count(), 1);
}
