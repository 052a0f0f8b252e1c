// TMemData: the in-memory record cache under every result set. Each row is
// one record item (MemData.h) in a doubly linked list; the cache moves a
// cursor over it, numbers the records that pass the filter, remembers
// positions as bookmarks and sorts the list locally by index fields. Sorting
// and re-positioning relink items: records are never copied to reorder them.
//
// Editing (RecordCacheEditing.cpp): outside cached updates each change is
// handed to the owner first (NotifyAppend/NotifyUpdate/NotifyDelete) and the
// cache changes only when that succeeds. With CachedUpdates the changed
// records are listed in the order of their first change, each with a
// rollback copy of its values from before that change; ApplyUpdates offers
// them to the apply handler, CommitUpdates forgets the applied ones,
// CancelUpdates and RevertRecord restore the old values, RestoreUpdates makes
// an applied change pending again after a failed transaction. Copies share
// heap strings and objects by reference counts; large values move their own
// rollback stores between copies.
//
// Bookmarks: items live in blocks that the cache keeps until it is cleared,
// and every new row takes a fresh serial number, so a bookmark finds its row
// only while that very row is live; otherwise it positions by its number.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "core/KdObjectList.h"
#include "core/MemData.h"
#include "core/RecordSource.h"

namespace tarnell {

// One changed record of the cache list: the item, and its values from
// before the last apply (for RestoreUpdates), or none.
struct TCacheItem {
  TItemHeader* Item = nullptr;
  TItemHeader* Restore = nullptr;
};

class TMemData : public TData {
 public:
  // How often one ApplyUpdates offers a record again after the handler asks
  // for a retry (urRetry) before the record fails.
  static constexpr int DefaultApplyRetryLimit = 10;
  TMemData();
  ~TMemData() override;

  // ---- lifecycle and layout ----
  void ResetPosition() override;
  void ClearData() override;
  void Reopen() override;
  void InitFields() override;
  void ClearFields() override;
  virtual void ResetItemHeader(TItemHeader* item);
  // Fetches more rows into the cache; the cache alone has none.
  virtual bool Fetch(bool fetchBack);

  // ---- navigation ----
  bool Eof() const override { return !FCurrentItem && FEOF; }
  bool Bof() const override { return !FCurrentItem && FBOF; }
  int32_t RecordNo() const override;
  void SetRecordNo(int32_t value) override;
  void SetToBegin() override;
  void SetToEnd() override;
  void GetRecord(void* recBuf) override;
  void GetNextRecord(void* recBuf) override;
  void GetPriorRecord(void* recBuf) override;
  // The current record as it was before its first change (the record itself when unchanged).
  void GetOldRecord(void* recBuf);
  TItemHeader* FirstItem() const { return FFirstItem; }
  TItemHeader* LastItem() const { return FLastItem; }
  TItemHeader* CurrentItem() const { return FCurrentItem; }
  uint8_t* ItemRecord(TItemHeader* item) const { return TBlockManager::GetRecordPtr(item); }

  // ---- bookmarks ----
  void GetBookmark(TRecBookmark& bookmark) override;
  void SetToBookmark(const TRecBookmark* bookmark) override;
  bool BookmarkValid(const TRecBookmark* bookmark) override;
  int CompareBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2) override;
  uint32_t RefreshIteration() const { return FRefreshIteration; }

  // ---- item list primitives ----
  // A new item after the last one, numbered after it.
  TItemHeader* LinkNewItem();
  // A new item in front of the cursor (at the end at Eof, first at Bof), unnumbered.
  TItemHeader* InsertItemBeforeCurrent();
  // Takes the item out of the list and frees it with its values; the count stays.
  virtual void UnlinkItem(TItemHeader* item);
  // mode 0: Item was added; 1: a record was removed at Item; 2: the whole list.
  void RenumberItems(TItemHeader* item, int mode);
  // Moves the current item towards the end (direction > 0) or the front
  // (direction < 0) while it is out of order with its neighbour.
  void MoveCurrentItem(int direction);
  // Numbers a run of freshly linked items from `item` on (or back from it).
  void NumberFetchedItems(TItemHeader* item, bool noCount, bool backward);
  void UpdateCachedBuffer(TItemHeader* firstItem = nullptr, TItemHeader* lastItem = nullptr);
  // The items that pass the filter, in list order, cached until the next change.
  int32_t PrepareRecNoCache();
  int32_t RowsFetched() const { return FRowsFetched; }
  void SetRowsFetched(int32_t value) { FRowsFetched = value; }
  TBlockManager& BlockMan() { return FBlockMan; }

  // ---- editing and cached updates ----
  void PutRecord(void* recBuf) override;
  void AppendRecord(void* recBuf) override;
  void InsertRecord(void* recBuf) override;
  void UpdateRecord(void* recBuf) override;
  void PostRecord(void* recBuf) override;
  void DeleteRecord() override;
  // Takes the current record out of the cache (reverting it first in cached-update mode).
  void RemoveRecord();
  // Replaces the current record by recBuf as unchanged.
  void RefreshRecord(void* recBuf);
  bool UpdatesPending() override;
  bool HasUpdatedOrDeletedRecords() override;
  TItemStatus GetUpdateStatus() override;
  TUpdateRecAction GetUpdateResult() override;
  void ApplyUpdates(uint8_t kinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  // The changed records in the order of their first change.
  const std::list<TCacheItem>& CacheList() const { return FCache; }
  int ApplyRetryLimit = DefaultApplyRetryLimit;

  // ---- sorting and filtering ----
  const WideString& IndexFieldNames() const { return FIndexFieldNames; }
  virtual void SetIndexFieldNames(WideStringView value);
  const ObjectList<TSortColumn>& IndexFields() const { return FIndexFields; }
  int IndexFieldCount() const { return FIndexFields.Count(); }
  virtual void InitSortColumn(TSortColumn& column);
  virtual void SortItems();
  // Negative, 0 or positive as the first record sorts before, with or after the second.
  int CompareRecords(void* recBuf1, void* recBuf2);
  // True when the item is hidden; the answer is remembered on the item.
  bool OmitRecord(TItemHeader* item);
  void ClearItemsOmittedStatus();
  void FilterUpdated() override;
  void SetFilterItemTypes(std::initializer_list<TItemStatus> types) override;

 protected:
  // Links a new item in front of the cursor holding recBuf.
  void AddRecord(void* recBuf);
  void RevertItem(TItemHeader* item);
  void RestoreFromRollback(TItemHeader* item);
  // A byte copy of the item's record in a new item; its values gain a reference.
  TItemHeader* CopyItem(TItemHeader* item);
  void FreeCopy(TItemHeader*& copy);
  std::list<TCacheItem>::iterator FindCacheItem(TItemHeader* item);
  void FreeCacheList();
  bool IsLocalOnly() const { return CachedUpdates && LocalUpdate; }
  bool IsCached() const { return CachedUpdates && !LocalUpdate; }

  void ParseIndexFieldNames();
  void FreeIndexFields();
  // Frees the values a live item's record (and its rollback copy) refers to.
  void ReleaseItemValues(TItemHeader* item);
  void SetCurrentItem(TItemHeader* item) { FCurrentItem = item; }
  // Links items 0 .. rows - 1 of a block the caller filled after the last
  // item, numbered on from the last record; with `replaceList` they become
  // the whole list (the earlier items are left to their block's owner).
  void LinkBlockItems(TBlockHeader* block, int rows, bool replaceList);
  // Forgets the item list without freeing anything (a reused block's items).
  void DetachItems() { FFirstItem = FLastItem = FCurrentItem = nullptr; FRecordNoCache.clear(); }

 private:
  using TItemCompare = int (TMemData::*)(TItemHeader*, TItemHeader*);
  int CompareItemsByIndex(TItemHeader* item1, TItemHeader* item2);
  int CompareItemsBySavedOrder(TItemHeader* item1, TItemHeader* item2);
  void QuickSortItems(TItemCompare compare);
  void LinkBefore(TItemHeader* item, TItemHeader* before);
  void Unlink(TItemHeader* item);
  void SwapWithNext(TItemHeader* item);
  bool IsLive(const TRecBookmark& bookmark) const;
  int32_t NumberOf(const TItemHeader* item) const { return item->Order + FRecordNoOffset; }
  uint8_t* CalcBuffer(int which);

  TItemHeader* FFirstItem = nullptr;
  TItemHeader* FLastItem = nullptr;
  TItemHeader* FCurrentItem = nullptr;
  TBlockManager FBlockMan;
  uint32_t FRefreshIteration = 0;
  uint32_t FItemSerial = 0;
  WideString FIndexFieldNames;
  ObjectList<TSortColumn> FIndexFields;
  std::unique_ptr<uint8_t[]> FCalcRecBuf[2];
  std::vector<TItemHeader*> FRecordNoCache;
  int32_t FRowsFetched = 0;
  bool FOrderSaved = false;
  std::list<TCacheItem> FCache;
};

}  // namespace tarnell
