/*
 * Exercises the in-memory record cache through its public calls: adding and removing rows, walking
 * them, numbering, filtering, sorting, bookmarks, calculated fields and object child fields. Most
 * tests build a small cache whose ID values make a row recognisable, then check both the linked
 * list of items and what cursor navigation reports. The cursor is shared state within a cache: a
 * walk, a positioning call or a removal moves it, so the order of the steps in a test matters.
 * Record numbers start at 1 and count the rows that pass the filter, in the current sort order.
 */
#include "core/RecordCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "core/RecordBuffer.h"
#include "unit/core/RecordSourceFixture.h"

using namespace tarnell;
using tarnell::test::Record;
using tarnell::test::RecordView;
using tarnell::test::TestData;

namespace {

// A cache of (ID int32, NAME heap string or null), opened.
class Cache : public TestData {
 public:
  // Tests address the fields by position: 0 is ID, 1 is NAME and 2 is Long Name. The last is there
  // for index specs that have to quote a name with a space, and Add leaves it unset.
  Cache() : TestData({{u"ID", dtInt32}, {u"NAME", dtExtAStr, 20}, {u"Long Name", dtWStr, 10}}) { Open(); }

  // Without a name the NAME field is left untouched, and the sort tests rely on such a row
  // counting as null there.
  TItemHeader* Add(int32_t id, std::optional<std::string> name = std::nullopt) {
    return AppendRow([&](uint8_t* rec) {
      PutField(Field(0), rec, &id);
      if (name) PutField(Field(1), rec, name->c_str());
    });
  }
  int32_t IdOf(TItemHeader* item) { return LoadValue<int32_t>(ItemRecord(item) + Field(0).Offset); }
  // Returns -1 when the cursor is on no row, so a failed positioning shows up as a wrong ID
  // instead of a null dereference.
  int32_t CurrentId() { return CurrentItem() ? IdOf(CurrentItem()) : -1; }
  // The IDs in list order.
  std::vector<int32_t> Ids() {
    // Follows the Next links directly, so the cursor stays where it is and the filter is not
    // asked. Walk is the counterpart that goes through navigation.
    std::vector<int32_t> ids;
    for (TItemHeader* it = FirstItem(); it; it = it->Next) ids.push_back(IdOf(it));
    return ids;
  }
  // The IDs as navigation reads them, with their record numbers checked.
  std::vector<int32_t> Walk() {
    std::vector<int32_t> ids;
    RecordView rec(*this);
    SetToBegin();
    // The read comes before the Eof test because Eof turns true when a read finds no further row.
    // On an empty cache the first read already ends the loop. Afterwards the cursor is left at
    // Eof.
    for (GetNextRecord(rec); !Eof(); GetNextRecord(rec)) {
      // The current ID has not been pushed yet, so the first row is compared with 0 + 1 = 1.
      EXPECT_EQ(RecordNo(), int32_t(ids.size() + 1));
      int32_t id;
      bool blank;
      GetField(Field(0), rec, &id, blank);
      ids.push_back(id);
    }
    return ids;
  }
};

}  // namespace

TEST(TMemData, AppendsWalksAndNumbersRecords) {
  Cache cache;
  EXPECT_TRUE(cache.Bof() || cache.Eof());
  // IDs are ten times the record number, so mixing up the two cannot pass: record 45 must hold ID
  // 450.
  for (int32_t i = 1; i <= 60; ++i) cache.Add(i * 10, "row " + std::to_string(i));
  EXPECT_EQ(cache.RecordCount(), 60);
  std::vector<int32_t> forward = cache.Walk();
  ASSERT_EQ(forward.size(), 60u);
  EXPECT_EQ(forward.front(), 10);
  EXPECT_EQ(forward.back(), 600);
  EXPECT_TRUE(cache.Eof());

  RecordView rec(cache);
  cache.SetToEnd();
  std::vector<int32_t> backward;
  // Mirrors Walk from the other end: the loop stops when a read before the first row sets Bof. The
  // ID comes from the current item here, not from the record buffer.
  for (cache.GetPriorRecord(rec); !cache.Bof(); cache.GetPriorRecord(rec)) backward.push_back(cache.CurrentId());
  EXPECT_EQ(backward.size(), 60u);
  EXPECT_EQ(backward.front(), 600);

  // Jumps between both ends, the middle and their neighbours, so a row is approached from
  // different distances and directions. The list must end with 45, since the check after the loop
  // expects the cursor to be still there.
  for (int32_t n : {1, 60, 30, 31, 2, 59, 45}) {
    cache.SetRecordNo(n);
    EXPECT_EQ(cache.RecordNo(), n);
    EXPECT_EQ(cache.CurrentId(), n * 10);
  }
  cache.SetRecordNo(61);  // past the end: nothing changes
  EXPECT_EQ(cache.RecordNo(), 45);
  EXPECT_EQ(cache.PrepareRecNoCache(), 60);
  // Positioning is repeated after PrepareRecNoCache and must give the same row as without it:
  // number 7, ID 70.
  cache.SetRecordNo(7);
  EXPECT_EQ(cache.CurrentId(), 70);
  // Room for the 20 characters of NAME and the terminator.
  char name[21];
  bool blank;
  cache.GetRecord(rec);
  cache.GetField(cache.Field(1), rec, name, blank);
  EXPECT_STREQ(name, "row 7");
}

TEST(TMemData, FilteredRecordsAreSkippedAndNumbersStayContiguous) {
  Cache cache;
  // The filter receives the raw record and reads ID at its field offset. It is set before the rows
  // are added, so the count is right without a call to FilterUpdated.
  cache.FilterFunc = [&cache](void* rec) { return LoadValue<int32_t>(static_cast<uint8_t*>(rec) + cache.Field(0).Offset) % 2 == 0; };
  for (int32_t i = 1; i <= 10; ++i) cache.Add(i);
  EXPECT_EQ(cache.RecordCount(), 5);
  EXPECT_EQ(cache.Walk(), (std::vector<int32_t>{2, 4, 6, 8, 10}));
  // The number counts visible rows: 2, 4, 6, so number 3 is ID 6 and not ID 3.
  cache.SetRecordNo(3);
  EXPECT_EQ(cache.CurrentId(), 6);
  cache.FilterFunc = nullptr;
  // Rows are already in the cache when the filter goes away, so FilterUpdated has to run before
  // the count and the numbers are read again. The five odd rows then come back.
  cache.FilterUpdated();
  EXPECT_EQ(cache.RecordCount(), 10);
  EXPECT_EQ(cache.Walk().size(), 10u);
}

TEST(TMemData, IndexFieldGrammar) {
  Cache cache;
  // Brackets let a name contain a space, and an element without modifiers is ascending and
  // case-sensitive.
  cache.SetIndexFieldNames(u"[Long Name] DESC CIS; ID");
  ASSERT_EQ(cache.IndexFieldCount(), 2);
  EXPECT_EQ(cache.IndexFields()[0]->FieldDesc, &cache.Field(2));
  EXPECT_TRUE(cache.IndexFields()[0]->DescendingOrder);
  EXPECT_EQ(cache.IndexFields()[0]->SortType, TSortType::stCaseInsensitive);
  EXPECT_EQ(cache.IndexFields()[1]->FieldDesc, &cache.Field(0));
  EXPECT_FALSE(cache.IndexFields()[1]->DescendingOrder);
  EXPECT_EQ(cache.IndexFields()[1]->SortType, TSortType::stCaseSensitive);

  // Names and keywords match in any case, the modifiers may come in either order, commas separate
  // as well as semicolons, and both kinds of quotes work around a name.
  cache.SetIndexFieldNames(u"name bin asc, 'ID' desc, \"NAME\"");
  ASSERT_EQ(cache.IndexFieldCount(), 3);
  EXPECT_EQ(cache.IndexFields()[0]->SortType, TSortType::stBinary);
  EXPECT_EQ(cache.IndexFields()[1]->FieldDesc, &cache.Field(0));
  EXPECT_EQ(cache.IndexFields()[2]->FieldDesc, &cache.Field(1));
  // A blank spec is not an error; it removes the index fields.
  cache.SetIndexFieldNames(u"  ");
  EXPECT_EQ(cache.IndexFieldCount(), 0);

  struct Case {
    const char16_t* Spec;
    const char16_t* Error;
  };
  // The first six break the grammar: two directions, two sort types, an unknown word, a stray
  // sign, an empty element and an unclosed bracket. The last three parse but name no field. Their
  // messages show that brackets are dropped, single quotes are kept, and the double space inside
  // brackets is not collapsed.
  for (const Case& c : {Case{u"ID ASC DESC", u"Invalid IndexFieldNames format!"},
                        Case{u"ID CIS BIN", u"Invalid IndexFieldNames format!"},
                        Case{u"ID FOO", u"Invalid IndexFieldNames format!"},
                        Case{u"ID = NAME", u"Invalid IndexFieldNames format!"},
                        Case{u"ID;;NAME", u"Invalid IndexFieldNames format!"},
                        Case{u"[ID", u"Invalid IndexFieldNames format!"},
                        Case{u"NOPE", u"Field NOPE not found"},
                        Case{u"ID; 'x'", u"Field 'x' not found"},
                        Case{u"[Long  Name]", u"Field Long  Name not found"}}) {
    try {
      cache.SetIndexFieldNames(c.Spec);
      // Reached when the spec was accepted without an exception, which would otherwise pass
      // unnoticed.
      ADD_FAILURE() << Utf16ToUtf8(c.Spec);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Error) << Utf16ToUtf8(c.Spec);
    }
  }
}

TEST(TMemData, LocalSortIsStableWithNullsFirstAndArrivalOrderComesBack) {
  Cache cache;
  // IDs are the positions plus one: "b" is 1, the nulls are 2 and 6, the two "a" are 3 and 5, "B"
  // is 4 and "c" is 7.
  const std::vector<std::optional<std::string>> names = {"b", std::nullopt, "a", "B", "a", std::nullopt, "c"};
  for (size_t i = 0; i < names.size(); ++i) cache.Add(int32_t(i + 1), names[i]);
  cache.SetIndexFieldNames(u"NAME");
  // Nulls first; equal names keep their arrival order; linguistic order puts "b" before "B".
  EXPECT_EQ(cache.Walk(), (std::vector<int32_t>{2, 6, 3, 5, 1, 4, 7}));
  // Ignoring case, "b" and "B" are equal, so 1 precedes 4 by arrival. The list is the same as
  // before, but for another reason.
  cache.SetIndexFieldNames(u"NAME CIS");
  EXPECT_EQ(cache.Walk(), (std::vector<int32_t>{2, 6, 3, 5, 1, 4, 7}));
  cache.SetIndexFieldNames(u"NAME DESC");
  EXPECT_EQ(cache.Walk(), (std::vector<int32_t>{7, 4, 1, 3, 5, 2, 6}));  // nulls last, ties still in arrival order
  cache.SetIndexFieldNames(u"NAME BIN");
  EXPECT_EQ(cache.Walk(), (std::vector<int32_t>{2, 6, 4, 3, 5, 1, 7}));  // "B" before the lower case by bytes

  cache.SetToEnd();
  cache.Add(8, "0");  // added after the sort: kept where it was put
  cache.SetIndexFieldNames(u"");
  EXPECT_EQ(cache.Walk(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // A second round of sorting and clearing, now with row 8 taking part in the sort, must restore
  // the same arrival order.
  cache.SetIndexFieldNames(u"ID DESC");
  cache.SetIndexFieldNames(u"");
  EXPECT_EQ(cache.Walk(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(TMemData, SortingLongSortedAndUniformListsKeepsTheStackSmall) {
  Cache cache;
  constexpr int32_t n = 50000;
  // Gives 0, 0, 0, 1, 1, 1 and so on up to 49999 / 3 = 16666, whose run has two rows.
  for (int32_t i = 0; i < n; ++i) cache.Add(i / 3);  // sorted, with runs of equal keys
  cache.SetIndexFieldNames(u"ID DESC");
  EXPECT_EQ(cache.IdOf(cache.FirstItem()), (n - 1) / 3);
  cache.SetIndexFieldNames(u"NAME");  // every key null: the order stays as it is
  // Counts down from 49999 along the list, so the expected IDs are 16666 twice, then each lower ID
  // three times. This is the order that ID DESC left behind.
  int32_t expected = n - 1;
  bool ordered = true;
  // The results are gathered in one flag, so a wrong order is reported once and not for thousands
  // of rows.
  for (TItemHeader* it = cache.FirstItem(); it; it = it->Next, --expected) ordered = ordered && cache.IdOf(it) == expected / 3;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(cache.RecordCount(), n);
}

TEST(TMemData, BookmarksFindTheirRowOrFallBackToItsNumber) {
  Cache cache;
  for (int32_t i = 1; i <= 30; ++i) cache.Add(i);
  cache.SetRecordNo(5);
  TRecBookmark five, twenty;
  cache.GetBookmark(five);
  // A bookmark keeps the record number its row had when it was taken, next to the item itself.
  EXPECT_EQ(five.Order, 5);
  cache.SetRecordNo(20);
  cache.GetBookmark(twenty);
  EXPECT_TRUE(cache.BookmarkValid(&five));
  EXPECT_EQ(cache.CompareBookmarks(&five, &twenty), -1);
  EXPECT_EQ(cache.CompareBookmarks(&twenty, &twenty), 0);
  cache.SetIndexFieldNames(u"ID DESC");  // sorting moves rows; a bookmark follows its row
  cache.SetToBookmark(&five);
  EXPECT_EQ(cache.CurrentId(), 5);
  // With 30 rows in descending order, ID 5 is at 31 - 5 = 26. ID 20 is at 11, so the comparison of
  // the two bookmarks changes its sign.
  EXPECT_EQ(cache.RecordNo(), 26);
  EXPECT_EQ(cache.CompareBookmarks(&five, &twenty), 1);
  cache.SetIndexFieldNames(u"");

  // The row is freed and its item reused by a new row: the bookmark does not land on the new row.
  TItemHeader* freed = five.Item;
  cache.RemoveRow(freed);
  TItemHeader* reused = cache.Add(99);
  // The address alone cannot tell the rows apart, which is the point of the setup. If the item
  // were not reused, the checks below would prove nothing.
  EXPECT_EQ(reused, freed);
  cache.SetToBookmark(&five);
  EXPECT_NE(cache.CurrentItem(), reused);
  EXPECT_EQ(cache.RecordNo(), 5);
  EXPECT_EQ(cache.CompareBookmarks(&five, &twenty), -1);  // by their numbers

  // A refill starts a new iteration: old bookmarks position by number.
  const uint32_t iteration = cache.RefreshIteration();
  // The iteration is read before clearing, as ClearData is what must raise it.
  cache.ClearData();
  EXPECT_GT(cache.RefreshIteration(), iteration);
  for (int32_t i = 101; i <= 130; ++i) cache.Add(i);
  cache.SetToBookmark(&twenty);
  // The stored number 20 is applied to the new rows 101 to 130, which gives 120.
  EXPECT_EQ(cache.CurrentId(), 120);
  TRecBookmark none;
  cache.GetBookmark(none);
  cache.SetToBegin();
  // No row is current after SetToBegin, so the bookmark taken a moment ago is overwritten with
  // Order -1 and becomes invalid.
  cache.GetBookmark(none);
  EXPECT_EQ(none.Order, -1);
  EXPECT_FALSE(cache.BookmarkValid(&none));
  EXPECT_EQ(cache.CompareBookmarks(nullptr, &twenty), 1);
}

TEST(TMemData, BookmarksOfHiddenRowsAreInvalidWhileFiltered) {
  Cache cache;
  for (int32_t i = 1; i <= 6; ++i) cache.Add(i);
  cache.SetRecordNo(3);
  TRecBookmark three;
  cache.GetBookmark(three);
  cache.FilterFunc = [&cache](void* rec) { return LoadValue<int32_t>(static_cast<uint8_t*>(rec) + cache.Field(0).Offset) != 3; };
  cache.FilterUpdated();
  // The row still exists and is merely hidden. The same bookmark is valid again below without
  // being taken anew.
  EXPECT_FALSE(cache.BookmarkValid(&three));
  cache.FilterFunc = nullptr;
  cache.FilterUpdated();
  EXPECT_TRUE(cache.BookmarkValid(&three));
}

TEST(TMemData, InsertingNearTheFrontRenumbersOnlyTheFront) {
  Cache cache;
  for (int32_t i = 1; i <= 10000; ++i) cache.Add(i);
  cache.SetRecordNo(3);
  TItemHeader* last = cache.LastItem();
  const int32_t lastOrder = last->Order;
  // The row goes in at the cursor, so it becomes record 3 and the former record 3 moves to 4.
  TItemHeader* inserted = cache.InsertRow([&](uint8_t* rec) {
    const int32_t id = 0;
    cache.PutField(cache.Field(0), rec, &id);
  });
  EXPECT_EQ(cache.RecordCount(), 10001);
  // A record number is the item's Order plus this offset. Raising the offset by one renumbers the
  // long tail without touching it, and the few items in front are adjusted instead: the inserted
  // one holds Order 2 and reads as 2 + 1 = 3.
  EXPECT_EQ(cache.RecordNoOffset(), 1);
  EXPECT_EQ(last->Order, lastOrder);  // the far side is untouched
  std::vector<int32_t> ids = cache.Walk();  // numbers checked 1..10001 on the way
  ASSERT_EQ(ids.size(), 10001u);
  EXPECT_EQ(ids[2], 0);
  EXPECT_EQ(ids[3], 3);
  EXPECT_EQ(inserted->Order + cache.RecordNoOffset(), 3);

  // Removing a record near the front lowers the offset again.
  cache.SetRecordNo(2);
  cache.RemoveRow(cache.CurrentItem());
  EXPECT_EQ(cache.RecordNoOffset(), 0);
  EXPECT_EQ(cache.Walk().size(), 10000u);
}

TEST(TMemData, MoveCurrentItemKeepsTheOrder) {
  Cache cache;
  for (int32_t i : {10, 20, 30, 40}) cache.Add(i);
  cache.SetIndexFieldNames(u"ID");
  cache.SetRecordNo(1);
  const int32_t id = 35;
  // Writes the key straight into the record, which leaves the row at its old, now wrong place
  // until MoveCurrentItem is called.
  std::memcpy(cache.ItemRecord(cache.CurrentItem()) + cache.Field(0).Offset, &id, sizeof id);
  // A positive direction moves towards the end: 35 passes 20 and 30 and stops before 40. The
  // cursor stays with the row, so the next write changes the same one.
  cache.MoveCurrentItem(1);
  EXPECT_EQ(cache.Ids(), (std::vector<int32_t>{20, 30, 35, 40}));
  const int32_t small = 5;
  std::memcpy(cache.ItemRecord(cache.CurrentItem()) + cache.Field(0).Offset, &small, sizeof small);
  cache.MoveCurrentItem(-1);
  EXPECT_EQ(cache.Ids(), (std::vector<int32_t>{5, 20, 30, 40}));
}

TEST(TMemData, ClearingReleasesEveryValue) {
  TestData cache({{u"S", dtExtAStr, 10}, {u"M", dtMemo}, {u"V", dtVariant}, {u"B", dtExtVarBytes, 4000}});
  cache.Open();
  Ref<TBlob> shared = MakeShared<TBlob>(false);
  std::vector<uint8_t> large(3002, 7);
  // The value starts with a two-byte length, low byte first: 0x0BB8 is 3000, and with the prefix
  // the buffer has 3002 bytes.
  large[0] = 0xB8;  // 3000 bytes: a buffer of its own outside the heap's blocks
  large[1] = 0x0B;
  for (int i = 0; i < 100; ++i)
    cache.AppendRow([&](uint8_t* rec) {
      cache.PutField(cache.Field(0), rec, "text");
      // The first row stores a blob the test also holds, so its count shows whether the record
      // takes and gives back exactly one reference.
      if (i == 0) cache.SetBlob(cache.Field(1), rec, shared);
      else cache.GetBlob(cache.Field(1), rec)->SetAsAnsiString("memo");
      const Variant v(u"variant");
      cache.PutField(cache.Field(2), rec, &v);
      cache.PutField(cache.Field(3), rec, large.data());
    });
  EXPECT_EQ(shared->RefCount(), 2);
  EXPECT_TRUE(cache.StringHeap().SysGetMem());
  // Closing must give up the record's reference while the test's own keeps the blob alive, hence
  // the count of 1.
  cache.Close();
  EXPECT_EQ(shared->RefCount(), 1);
  EXPECT_TRUE(cache.StringHeap().Empty());
  // (the leak checker confirms every blob, variant and large buffer went)
}

TEST(TMemData, NavigationAtTheEdges) {
  Cache cache;
  RecordView rec(cache);
  cache.SetToBegin();
  cache.GetNextRecord(rec);
  EXPECT_TRUE(cache.Eof());
  EXPECT_EQ(cache.RecordNo(), 0);
  cache.Add(1);
  cache.Add(2);
  cache.SetToBegin();
  EXPECT_TRUE(cache.Bof());
  EXPECT_FALSE(cache.Eof());
  cache.GetRecord(rec);  // nothing at Bof
  EXPECT_TRUE(cache.Bof());
  // A null buffer moves the cursor without copying a record.
  cache.GetNextRecord(nullptr);
  EXPECT_EQ(cache.CurrentId(), 1);
  cache.GetPriorRecord(rec);
  EXPECT_TRUE(cache.Bof());
  cache.SetToEnd();
  cache.GetPriorRecord(rec);
  EXPECT_EQ(cache.CurrentId(), 2);
  cache.GetOldRecord(rec);
  int32_t id;
  bool blank;
  cache.GetField(cache.Field(0), rec, &id, blank);
  EXPECT_EQ(id, 2);
  cache.UnlinkItem(cache.CurrentItem());  // the last one: the cursor moves back
  EXPECT_EQ(cache.CurrentId(), 1);
  // With no row left to move to, the cursor is at both ends at once.
  cache.UnlinkItem(cache.CurrentItem());
  EXPECT_TRUE(cache.Bof());
  EXPECT_TRUE(cache.Eof());
}

TEST(TMemData, CalculatedFieldsLieAfterTheRecordAndSortThroughTheEvent) {
  TestData cache({{u"ID", dtInt32}, {u"CALC", dtInt32, 0, 0, false, TFieldDescKind::fdkCalculated}});
  const TFieldDesc& id = cache.Field(0);
  const TFieldDesc& calc = cache.Field(1);
  // The calculated field is not part of the data size: the four bytes are ID alone. CALC starts
  // where the record ends, at offset 6.
  EXPECT_EQ(cache.DataSize(), 4);
  EXPECT_EQ(cache.RecordSize(), 6);
  EXPECT_EQ(calc.Offset, 6);
  EXPECT_EQ(calc.ActualFieldNo, 1);
  EXPECT_EQ(cache.CalcDataSize(), 4);
  EXPECT_EQ(cache.CalcRecordSize(), 6);  // the value and its null byte, rounded up
  int completions = 0;
  // Computes CALC as the negated ID in the buffer it is given. Ascending CALC is then -3, -2, -1,
  // so the IDs must come out as 3, 2, 1, which differs from their arrival order 2, 1, 3.
  cache.OnGetCachedBuffer = [&](void* buffer, void*) {
    ++completions;
    int32_t value;
    std::memcpy(&value, static_cast<uint8_t*>(buffer) + id.Offset, sizeof value);
    value = -value;
    cache.PutField(calc, buffer, &value);
  };
  cache.Open();
  for (int32_t i : {2, 1, 3}) cache.AppendRow([&](uint8_t* rec) { cache.PutField(id, rec, &i); });
  cache.SetIndexFieldNames(u"CALC");
  std::vector<int32_t> ids;
  for (TItemHeader* it = cache.FirstItem(); it; it = it->Next)
    ids.push_back(LoadValue<int32_t>(cache.ItemRecord(it) + id.Offset));
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 2, 1}));
  EXPECT_GT(completions, 0);
  Record rec(cache);  // a buffer of its own carries the calculated area
  EXPECT_TRUE(cache.GetNull(calc, rec));
  const int32_t seven = 7;
  cache.PutField(calc, rec, &seven);
  // The null byte of CALC follows its value, at 6 + 4 = 10, and zero there means the field has a
  // value.
  EXPECT_EQ(rec[cache.RecordSize() + cache.CalcDataSize()], 0);
}

namespace {

// An object value whose members live in buffers of their own, by path.
class TestObject : public TDBObject {
 public:
  bool IsNull() const override { return FMembers.empty(); }
  // The buffer handed out belongs to the map entry, so it is valid until that member is erased or
  // the object goes away, and a later write to the member changes its content.
  void ReadAttribute(WideStringView name, void*& attrBuf, bool& isBlank, bool& isNull) override {
    auto it = FMembers.find(WideString(name));
    isBlank = isNull = it == FMembers.end();
    attrBuf = isNull ? nullptr : it->second.data();
  }
  // A null value removes the member. Otherwise the value must be zero-terminated 8-bit text, of
  // which up to 15 characters fit with their terminator.
  void WriteAttribute(WideStringView name, const void* value) override {
    if (!value) {
      FMembers.erase(WideString(name));
      return;
    }
    std::vector<uint8_t>& buf = FMembers[WideString(name)];
    buf.assign(16, 0);
    std::memcpy(buf.data(), value, std::min<size_t>(std::strlen(static_cast<const char*>(value)) + 1, 16));
  }
  bool IsAttributeNull(WideStringView name) override { return !FMembers.count(WideString(name)); }

 private:
  std::map<WideString, std::vector<uint8_t>> FMembers;
};

}  // namespace

TEST(TMemData, ChildFieldsReadAndWriteThroughTheirRootObject) {
  // The last number of a child is the index of its parent: ADDRESS lies in OBJ (0), and CITY in
  // ADDRESS (1).
  TestData data({{u"OBJ", dtObject}, {u"ADDRESS", dtObject, 0, 0, false, TFieldDescKind::fdkData, 0},
                 {u"CITY", dtAStr, 10, 0, false, TFieldDescKind::fdkData, 1}});
  const TFieldDesc& city = data.Field(2);
  EXPECT_EQ(data.DataSize(), 8);  // only the root has a place in the record
  const TFieldDesc* root = nullptr;
  // The path starts below the root, so OBJ itself is left out and returned separately.
  EXPECT_EQ(data.ChildFieldPath(city, root), u"ADDRESS.CITY");
  EXPECT_EQ(root, &data.Field(0));
  Record rec(data);
  EXPECT_TRUE(data.GetNull(city, rec));  // no object at all
  Ref<TestObject> object = MakeShared<TestObject>();
  // An object field is written from the address of a variable that holds the object pointer.
  void* handle = object.Get();
  data.PutField(data.Field(0), rec, &handle);
  // The object is there but has no member of that path yet, which also reads as null.
  EXPECT_TRUE(data.GetNull(city, rec));
  data.PutField(city, rec, "Paris");
  EXPECT_FALSE(data.GetNull(city, rec));
  char text[11];
  bool blank;
  data.GetField(city, rec, text, blank);
  EXPECT_STREQ(text, "Paris");
  Variant value;
  data.GetFieldAsVariant(city, rec, value);
  EXPECT_EQ(value.AsString(), u"Paris");
  EXPECT_EQ(data.CompareFieldValue("Paris", dtAStr, city, rec, {}, false), 0);
  // The UTF-16 text of the variant is stored as 8-bit text, the type of CITY, as the next read
  // shows.
  data.PutFieldAsVariant(city, rec, Variant(u"Rome"));
  data.GetField(city, rec, text, blank);
  EXPECT_STREQ(text, "Rome");
  data.SetNull(city, rec, true);
  EXPECT_TRUE(data.GetNull(city, rec));
}
