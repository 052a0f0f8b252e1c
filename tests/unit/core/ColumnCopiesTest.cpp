#include "core/ColumnCopies.h"

#include <gtest/gtest.h>

#include "core/KdRecordSet.h"
#include "core/RecordSource.h"

using namespace tarnell;

namespace {

// A record set's fields: the columns of tables t and u, one of no table and
// one the result does not show.
struct TFields {
  TKdTableInfo T{nullptr}, U{nullptr};
  TFieldDescs List;

  TKdFieldDesc& Add(WideStringView name, TKdTableInfo* table) {
    auto field = std::make_unique<TKdFieldDesc>(&TData::ClassInfo());
    field->Name = field->ActualName = WideString(name);
    field->TableInfo = table;
    TKdFieldDesc& added = *field;
    List.Add(std::move(field));
    return added;
  }
};

}  // namespace

// A column of one table held again (its name in another case) is one group,
// the same name in another table or of no table is not; a field the result
// does not show is tied to the group of its column.
TEST(TColumnCopies, GroupsTheColumnsOfOneTableColumn) {
  TFields f;
  TKdFieldDesc& n = f.Add(u"n", &f.T);
  TKdFieldDesc& other = f.Add(u"n", &f.U);
  TKdFieldDesc& again = f.Add(u"N", &f.T);
  TKdFieldDesc& loose = f.Add(u"n", nullptr);
  TKdFieldDesc& s = f.Add(u"s", &f.T);
  TKdFieldDesc& third = f.Add(u"n", &f.T);
  TKdFieldDesc& hidden = f.Add(u"s", &f.T);
  TKdFieldDesc& unshown = f.Add(u"k", &f.T);
  TColumnCopies copies;
  EXPECT_FALSE(copies.Found());
  copies.Find({&n, &other, &again, &loose, &s, &third}, f.List);
  ASSERT_TRUE(copies.Found());
  EXPECT_EQ(copies.Copied(), (std::vector<size_t>{0, 2, 5}));
  // Round the group of n: 0, 2, 5 and back.
  EXPECT_EQ(copies.NextCopy(0), 2u);
  EXPECT_EQ(copies.NextCopy(2), 5u);
  EXPECT_EQ(copies.NextCopy(5), 0u);
  for (size_t alone : {1u, 3u, 4u}) EXPECT_EQ(copies.NextCopy(alone), alone);
  EXPECT_EQ(copies.ColumnOf(again), 0);
  EXPECT_EQ(copies.ColumnOf(other), 1);
  EXPECT_EQ(copies.ColumnOf(loose), 3);
  EXPECT_EQ(copies.ColumnOf(hidden), 4);
  EXPECT_EQ(copies.ColumnOf(unshown), -1);
  copies.Clear();
  EXPECT_FALSE(copies.Found());
  EXPECT_EQ(copies.ColumnOf(n), -1);
}
