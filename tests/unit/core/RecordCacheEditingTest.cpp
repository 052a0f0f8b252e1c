// Editing the record cache at the cursor, directly (the owner writes each
// change first) and with cached updates (changes listed with rollback
// copies, applied through the apply handler, committed, cancelled, reverted,
// restored); large values roll back with their records.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/RecordBuffer.h"
#include "core/RecordCache.h"
#include "unit/core/RecordSourceFixture.h"

using namespace tarnell;
using tarnell::test::Record;
using tarnell::test::RecordView;
using tarnell::test::TestData;

namespace {

// A cache of (ID int32, NAME heap string, MEMO large value), opened, rows 1..n.
class Cache : public TestData {
 public:
  explicit Cache(int rows = 3) : TestData({{u"ID", dtInt32}, {u"NAME", dtExtAStr, 20}, {u"MEMO", dtMemo}}) {
    Open();
    for (int32_t id = 1; id <= rows; ++id)
      AppendRow([&](uint8_t* rec) {
        PutField(Field(0), rec, &id);
        const std::string name = "n" + std::to_string(id);
        PutField(Field(1), rec, name.c_str());
        GetBlob(Field(2), rec)->SetAsAnsiString("memo " + std::to_string(id));
        GetBlob(Field(2), rec)->Commit();
      });
  }

  // Puts the cursor on the record with this ID (deleted ones included when shown).
  void GoTo(int32_t id) {
    RecordView rec(*this);
    SetToBegin();
    for (GetNextRecord(rec); !Eof(); GetNextRecord(rec))
      if (Id(rec) == id) return;
    FAIL() << "no record " << id;
  }
  int32_t Id(void* rec) { return LoadValue<int32_t>(static_cast<uint8_t*>(rec) + Field(0).Offset); }
  std::string Name(void* rec) {
    if (GetNull(Field(1), rec)) return "NULL";
    return LoadRef<const char>(static_cast<uint8_t*>(rec) + Field(1).Offset);
  }
  std::string Memo(void* rec) { return GetBlob(Field(2), rec)->AsAnsiString(); }

  // The records as "id name memo" in walk order.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    RecordView rec(*this);
    SetToBegin();
    for (GetNextRecord(rec); !Eof(); GetNextRecord(rec))
      rows.push_back(std::to_string(Id(rec)) + " " + Name(rec) + " " + Memo(rec));
    return rows;
  }

  // Edits the record with this ID as an application does: Edit, change, Post.
  void Edit(int32_t id, const char* name, const char* memo = nullptr) {
    GoTo(id);
    RecordView rec(*this);
    GetRecord(rec);
    EditRecord(rec);
    PutField(Field(1), rec, name);
    if (memo) {
      TBlob* blob = GetBlob(Field(2), rec);
      blob->SetAsAnsiString(memo);
    }
    PostRecord(rec);
  }
  void Insert(int32_t id, const char* name) {
    Record rec(*this);
    PutField(Field(0), rec, &id);
    PutField(Field(1), rec, name);
    GetBlob(Field(2), rec)->SetAsAnsiString("new");
    AppendRecord(rec);
    // The cache owns the values now.
    AddRefComplexFields(rec, false);
  }
  void Delete(int32_t id) {
    GoTo(id);
    DeleteRecord();
  }
  std::vector<TUpdateRecAction> Results() {
    std::vector<TUpdateRecAction> results;
    for (const TCacheItem& entry : CacheList()) results.push_back(entry.Item->UpdateResult);
    return results;
  }
};

using A = TUpdateRecAction;

}  // namespace

// Outside cached updates the owner writes each change first; a failure
// there leaves the cache as it was.
TEST(TMemDataEditing, DirectChangesAreWrittenByTheOwnerFirst) {
  Cache cache;
  std::vector<std::string> written;
  cache.OnUpdate = [&](void* rec) { written.push_back("update " + cache.Name(rec)); };
  cache.OnAppend = [&](void* rec) { written.push_back("append " + cache.Name(rec)); };
  cache.OnDelete = [&] { written.push_back("delete"); };
  cache.Edit(2, "two", "memo two");
  cache.Insert(4, "four");
  cache.Delete(1);
  EXPECT_EQ(written, (std::vector<std::string>{"update two", "append four", "delete"}));
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"2 two memo two", "3 n3 memo 3", "4 four new"}));
  EXPECT_EQ(cache.RecordCount(), 3);

  cache.OnUpdate = [](void*) { throw Exception("refused by the server"); };
  cache.GoTo(3);
  RecordView rec(cache);
  cache.GetRecord(rec);
  cache.EditRecord(rec);
  cache.PutField(cache.Field(1), rec, "three");
  EXPECT_THROW(cache.PostRecord(rec), Exception);
  // The edit stays in the caller's buffer; the cache keeps the row as it was.
  EXPECT_EQ(cache.Name(rec), "three");
  EXPECT_EQ(cache.Rows()[1], "3 n3 memo 3");
  cache.CancelRecord(rec);
  EXPECT_TRUE(cache.CacheList().empty());
}

// Cached updates: inserted, updated and deleted records wait in the change
// list; an appended record deleted before it was applied leaves no trace; a
// deleted record is hidden with its old values.
TEST(TMemDataEditing, CachedChangesWaitInTheList) {
  Cache cache;
  cache.SetCachedUpdates(true);
  cache.Edit(1, "one", "memo one");
  cache.Edit(1, "uno");
  cache.Insert(4, "four");
  cache.Insert(5, "five");
  cache.Delete(5);
  cache.Edit(2, "two");
  cache.Delete(2);
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"1 uno memo one", "3 n3 memo 3", "4 four new"}));
  EXPECT_EQ(cache.RecordCount(), 3);
  ASSERT_EQ(cache.CacheList().size(), 3u);
  EXPECT_EQ(cache.CacheList().front().Item->Status, TItemStatus::isUpdated);
  EXPECT_TRUE(cache.UpdatesPending());
  EXPECT_TRUE(cache.HasUpdatedOrDeletedRecords());

  // The deleted record has its old values back.
  cache.SetFilterItemTypes({TItemStatus::isDeleted});
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"2 n2 memo 2"}));
  cache.SetFilterItemTypes({TItemStatus::isUnmodified, TItemStatus::isUpdated, TItemStatus::isAppended});

  // Reverting the twice-edited record restores the values from before the first edit, the large value too.
  cache.GoTo(1);
  cache.RevertRecord();
  EXPECT_EQ(cache.Rows().front(), "1 n1 memo 1");
  cache.CancelUpdates();
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"1 n1 memo 1", "2 n2 memo 2", "3 n3 memo 3"}));
  EXPECT_TRUE(cache.CacheList().empty());
  EXPECT_EQ(cache.RecordCount(), 3);
}

// The apply handler sees each change with the new and old values; the
// applied old values become those written, a commit forgets applied
// entries and removes applied deletes, failed ones stay.
TEST(TMemDataEditing, ApplyCommitAndRestore) {
  Cache cache;
  cache.SetCachedUpdates(true);
  cache.Edit(1, "one", "memo one");
  cache.Insert(4, "four");
  cache.Delete(3);
  std::vector<std::string> offered;
  cache.OnApplyRecord = [&](TUpdateRecKind kind, TUpdateRecAction& action, bool last) {
    const std::string what = kind == TUpdateRecKind::ukUpdate ? "update" : kind == TUpdateRecKind::ukInsert ? "insert" : "delete";
    offered.push_back(what + " " + cache.Name(cache.NewCacheRecBuf()) + " was " + cache.Name(cache.OldCacheRecBuf()) +
                      (last ? " last" : ""));
    action = kind == TUpdateRecKind::ukInsert ? A::urFail : A::urApplied;
  };
  cache.ApplyUpdates(UpdateRecKindBit(TUpdateRecKind::ukDelete));
  EXPECT_EQ(offered, (std::vector<std::string>{"delete n3 was n3 last"}));
  EXPECT_EQ(cache.Results(), (std::vector<A>{A::urFail, A::urFail, A::urApplied}));

  offered.clear();
  cache.ApplyUpdates(AllUpdateRecKinds);
  EXPECT_EQ(offered, (std::vector<std::string>{"update one was n1", "insert four was four"}));
  EXPECT_EQ(cache.Results(), (std::vector<A>{A::urApplied, A::urFail, A::urApplied}));

  // After a failed transaction the applied changes are pending again, with their old values.
  cache.RestoreUpdates();
  EXPECT_EQ(cache.Results(), (std::vector<A>{A::urNone, A::urNone, A::urNone}));
  offered.clear();
  cache.ApplyUpdates(UpdateRecKindBit(TUpdateRecKind::ukUpdate));
  EXPECT_EQ(offered, (std::vector<std::string>{"update one was n1"}));

  cache.CommitUpdates();  // applies what is pending first: the insert fails again
  ASSERT_EQ(cache.CacheList().size(), 1u);
  EXPECT_EQ(cache.CacheList().front().Item->Status, TItemStatus::isAppended);
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"1 one memo one", "2 n2 memo 2", "4 four new"}));
  cache.SetFilterItemTypes({TItemStatus::isDeleted});
  EXPECT_TRUE(cache.Rows().empty());  // the applied delete left the cache
  cache.SetFilterItemTypes({TItemStatus::isUnmodified, TItemStatus::isUpdated, TItemStatus::isAppended});
  // An applied update is an ordinary record again: reverting it changes nothing.
  cache.GoTo(1);
  cache.RevertRecord();
  EXPECT_EQ(cache.Rows().front(), "1 one memo one");
}

// Suspended records take the action of the record that ends their run; a
// retry starts the run again, at most ApplyRetryLimit times.
TEST(TMemDataEditing, SuspendedRunsAndRetries) {
  Cache cache(4);
  cache.SetCachedUpdates(true);
  for (int32_t id = 1; id <= 4; ++id) cache.Edit(id, ("e" + std::to_string(id)).c_str());
  std::vector<int32_t> offered;
  int calls = 0;
  cache.OnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
    offered.push_back(cache.Id(cache.NewCacheRecBuf()));
    ++calls;
    action = offered.back() < 4 ? A::urSuspended : (calls < 8 ? A::urRetry : A::urApplied);
  };
  cache.ApplyUpdates(AllUpdateRecKinds);
  EXPECT_EQ(offered, (std::vector<int32_t>{1, 2, 3, 4, 1, 2, 3, 4}));
  EXPECT_EQ(cache.Results(), (std::vector<A>{A::urApplied, A::urApplied, A::urApplied, A::urApplied}));
  EXPECT_FALSE(cache.UpdatesPending());

  // A handler that always asks for a retry gives up after the limit, with an error.
  cache.Edit(2, "again");
  cache.ApplyRetryLimit = 3;
  calls = 0;
  cache.OnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
    ++calls;
    action = A::urRetry;
  };
  try {
    cache.ApplyUpdates(AllUpdateRecKinds);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Applying a cached change was retried 3 times without success");
  }
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(cache.GetUpdateResult(), A::urFail);
  EXPECT_EQ(cache.Id(cache.ItemRecord(cache.CurrentItem())), 2);  // the failing record is current
  EXPECT_FALSE(cache.InCacheProcessing());
}

// A handler's error stops the walk, leaves the record pending and current,
// and reaches the caller; the handler may change the record it writes.
TEST(TMemDataEditing, HandlerErrorsAndChangedValues) {
  Cache cache;
  cache.SetCachedUpdates(true);
  cache.Insert(4, "four");
  cache.Insert(5, "five");
  cache.OnApplyRecord = [&](TUpdateRecKind, TUpdateRecAction& action, bool) {
    void* rec = cache.NewCacheRecBuf();
    if (cache.Id(rec) == 5) throw Exception("duplicate key");
    const int32_t assigned = 40;  // a value the server chose
    cache.PutField(cache.Field(0), rec, &assigned);
    action = A::urApplied;
  };
  EXPECT_THROW(cache.ApplyUpdates(AllUpdateRecKinds), Exception);
  EXPECT_EQ(cache.Results(), (std::vector<A>{A::urApplied, A::urFail}));
  EXPECT_EQ(cache.Id(cache.ItemRecord(cache.CurrentItem())), 5);
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"1 n1 memo 1", "2 n2 memo 2", "3 n3 memo 3", "40 four new", "5 five new"}));
}

// A change of the sort key moves the record at once.
TEST(TMemDataEditing, UpdatesKeepTheLocalSortOrder) {
  Cache cache;
  cache.SetIndexFieldNames(u"NAME");
  cache.SetCachedUpdates(true);
  cache.Edit(1, "z");
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"2 n2 memo 2", "3 n3 memo 3", "1 z memo 1"}));
  cache.GoTo(1);
  cache.RevertRecord();
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"1 n1 memo 1", "2 n2 memo 2", "3 n3 memo 3"}));
}

// While a record is posted, a filter evaluated over it reads its large
// values as they were before the edit; after the post, the new ones.
TEST(TMemDataEditing, FilterDuringThePostReadsTheOldLargeValues) {
  Cache cache;
  auto filter = [&cache](const char16_t* text) {
    cache.SetFilterText(text);
    cache.FilterUpdated();
  };
  filter(u"MEMO = 'memo 2'");
  ASSERT_EQ(cache.Rows(), (std::vector<std::string>{"2 n2 memo 2"}));
  cache.Edit(2, "two", "changed");
  // The post's own filter check saw "memo 2": the record was not hidden.
  EXPECT_EQ(cache.RecordCount(), 1);
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"2 two changed"}));
  // Filtered again after the post, the record's new value counts.
  filter(u"MEMO = 'memo 2'");
  EXPECT_EQ(cache.RecordCount(), 0);
  EXPECT_TRUE(cache.Rows().empty());
  filter(u"MEMO = 'changed'");
  EXPECT_EQ(cache.Rows(), (std::vector<std::string>{"2 two changed"}));
}
