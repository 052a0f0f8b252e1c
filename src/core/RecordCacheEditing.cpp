// TMemData: adding, changing, posting and deleting records at the cursor,
// and cached updates (see RecordCache.h).
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/RecordBuffer.h"
#include "core/RecordCache.h"

namespace tarnell {

// ---- copies of records ----

TItemHeader* TMemData::CopyItem(TItemHeader* item) {
  TItemHeader* copy = FBlockMan.AllocItem();
  ResetItemHeader(copy);
  FBlockMan.CopyRecord(item, copy);
  // The byte copy duplicates references without counting them. Without this step, freeing either
  // record would release values that the other still uses.
  AddRefComplexFields(ItemRecord(copy), false);
  return copy;
}

// Takes the pointer by reference and clears it, so a second call on the same slot does nothing. It
// is meant for copies outside the list; linked items go through UnlinkItem.
void TMemData::FreeCopy(TItemHeader*& copy) {
  if (!copy) return;
  FreeComplexFields(ItemRecord(copy), true);
  FBlockMan.FreeItem(copy);
  copy = nullptr;
}

// Searches by item address from the front, so the cost grows with the number of changed records.
// end() means that the item has no pending or applied change on the list.
std::list<TCacheItem>::iterator TMemData::FindCacheItem(TItemHeader* item) {
  for (auto it = FCache.begin(); it != FCache.end(); ++it)
    if (it->Item == item) return it;
  return FCache.end();
}

void TMemData::FreeCacheList() {
  // Only the restore copies belong to the list. Rollback copies hang on their items and are
  // released with them.
  for (TCacheItem& entry : FCache) FreeCopy(entry.Restore);
  FCache.clear();
}

// ---- changes at the cursor ----

void TMemData::PutRecord(void* recBuf) {
  KD_ASSERT(FCurrentItem != nullptr, "PutRecord without a current record");
  FRecordNoCache.clear();
  // The new values may pass or fail the filter differently, so the remembered answer must not
  // survive the write.
  FCurrentItem->FilterResult = TItemFilterState::fsNotChecked;
  FBlockMan.PutRecord(FCurrentItem, recBuf);
}

void TMemData::AddRecord(void* recBuf) {
  // Both are read before the insertion: the record under the cursor serves below to decide which
  // way the new one has to move.
  TItemHeader* before = FCurrentItem;
  const bool atEof = Eof();
  TItemHeader* item = InsertItemBeforeCurrent();
  if (atEof) before = nullptr;
  FCurrentItem = item;
  FBOF = FEOF = false;
  PutRecord(recBuf);
  // The cache owns the new record's large values as they are now.
  for (const TFieldDesc* field : FFields)
    if (IsDataField(*field) && field->IsBlob())
      if (TBlob* blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field->Offset)) blob->Commit();
  // A positive comparison means that the new record sorts after the one it was put in front of, so
  // it moves towards the end; a negative one sends it towards the front. With no such record it
  // moves from the end forwards through -1.
  if (IndexFieldCount() > 0) MoveCurrentItem(before ? CompareRecords(recBuf, ItemRecord(before)) : -1);
  if (IsCached()) {
    item->Status = TItemStatus::isAppended;
    item->UpdateResult = TUpdateRecAction::urNone;
  }
  // Follows the status assignment, since the status can hide a record, and precedes RenumberItems,
  // which relies on the new count.
  if (!OmitRecord(item)) ++FRecordCount;
  RenumberItems(FCurrentItem, 0);
}

void TMemData::InsertRecord(void* recBuf) {
  // An exception from the owner leaves the cache unchanged, because nothing has been linked yet.
  if (!CachedUpdates) NotifyAppend(recBuf);
  AddRecord(recBuf);
  // AddRecord leaves the cursor on the new item, even after sorting moved it, so FCurrentItem is
  // the one to list.
  if (IsCached()) FCache.push_back({FCurrentItem, nullptr});
}

void TMemData::AppendRecord(void* recBuf) {
  // Makes Eof true, which causes InsertItemBeforeCurrent to link the item last.
  SetToEnd();
  InsertRecord(recBuf);
}

void TMemData::UpdateRecord(void* recBuf) {
  KD_ASSERT(FCurrentItem != nullptr, "UpdateRecord without a current record");
  if (!CachedUpdates) NotifyUpdate(recBuf);
  TItemHeader* item = FCurrentItem;
  if (IsCached()) {
    // Only the first change lists the record; any other status means that it is on the list
    // already.
    if (item->Status == TItemStatus::isUnmodified) FCache.push_back({item, nullptr});
    // Such a record is still to be inserted as a whole, so it stays an append with its latest
    // values and needs no rollback copy.
    const bool unappliedAppend =
        item->Status == TItemStatus::isAppended && item->UpdateResult != TUpdateRecAction::urApplied;
    if (!unappliedAppend) {
      item->Status = TItemStatus::isUpdated;
      // Made once, so later edits keep the original values: after 5 becomes 7 and then 9, the
      // rollback copy still holds 5.
      if (!item->Rollback) item->Rollback = CopyItem(item);
      // A large value changed in place keeps its old data in its own
      // rollback store: while the rollback record still shares the object,
      // that data moves to a new object of the rollback record. (Checked on
      // every edit, not only the first: a large value may change in a later
      // edit of the record.)
      uint8_t* rollbackRec = ItemRecord(item->Rollback);
      for (const TFieldDesc* field : FFields) {
        if (!IsDataField(*field) || !field->IsBlob()) continue;
        auto* current = LoadRef<TBlob>(ItemRecord(item) + field->Offset);
        if (!current || !current->CanRollback()) continue;
        if (LoadRef<TBlob>(rollbackRec + field->Offset) == current) {
          // The clone is taken before Commit, while the object can still roll back. Detach hands
          // the clone's reference to the rollback record's slot, replacing the one just released.
          Ref<TBlob> old = current->Clone(true);
          current->Release();  // the rollback record's reference
          StoreRef(rollbackRec + field->Offset, old.Detach());
        }
        current->Commit();
      }
    }
    // A new edit makes the record pending again, even if an earlier change was already applied.
    item->UpdateResult = TUpdateRecAction::urNone;
  }
  // Compared before PutRecord overwrites the old values; a positive result means that the record
  // now sorts later.
  const int direction = IndexFieldCount() > 0 ? CompareRecords(recBuf, ItemRecord(item)) : 0;
  PutRecord(recBuf);
  if (direction != 0) {
    MoveCurrentItem(direction);
    // The full renumbering counts the visible records again, so only the branch without a move has
    // to correct FRecordCount itself.
    RenumberItems(nullptr, 2);
  } else if (OmitRecord(item)) {
    --FRecordCount;
  }
}

void TMemData::PostRecord(void* recBuf) {
  // The edit is stored whether or not it passes the filter; the filter decides after.
  const TFilterFunc filter = std::move(FilterFunc);
  // Cleared explicitly instead of relying on the state a moved-from object is left in. Both the
  // exception path and the normal path put the filter back.
  FilterFunc = nullptr;
  try {
    TData::PostRecord(recBuf);
  } catch (...) {
    FilterFunc = filter;
    throw;
  }
  FilterFunc = filter;
  if (FilterFunc && FCurrentItem) {
    // While the filter was off, OmitRecord may have remembered the record as visible; the reset
    // makes it ask the real filter.
    FCurrentItem->FilterResult = TItemFilterState::fsNotChecked;
    if (OmitRecord(FCurrentItem)) --FRecordCount;
  }
}

void TMemData::DeleteRecord() {
  // At the last item more rows are fetched first, so that the cursor can move on to a following
  // record after the deletion.
  if (FCurrentItem && FCurrentItem == FLastItem) Fetch(false);
  TItemHeader* item = FCurrentItem;
  if (!item) return;
  if (!CachedUpdates) {
    EnsureRecordData(ItemRecord(item), nullptr);
    NotifyDelete();
    RemoveRecord();
    return;
  }
  if (LocalUpdate) {
    RemoveRecord();
    return;
  }
  switch (item->Status) {
    case TItemStatus::isDeleted: return;
    case TItemStatus::isUnmodified:
      FCache.push_back({item, nullptr});
      break;
    case TItemStatus::isAppended:
      // An append that was applied takes the other path: it is already on the list and becomes a
      // pending deletion there.
      if (item->UpdateResult != TUpdateRecAction::urApplied) {
        // Never written: it goes without a trace.
        const auto entry = FindCacheItem(item);
        if (entry != FCache.end()) {
          FreeCopy(entry->Restore);
          FCache.erase(entry);
        }
        UnlinkItem(item);
        --FRecordCount;
        if (FCurrentItem) FCurrentItem->FilterResult = TItemFilterState::fsNotChecked;
        // The cursor now stands on the neighbour and the count is already lowered, as mode 1
        // expects.
        RenumberItems(FCurrentItem, 1);
        return;
      }
      break;
    case TItemStatus::isUpdated:
      // The deletion then works with the values from before the change, and a later revert only
      // has to clear the status. The record is already on the list, so it is not added again.
      RestoreFromRollback(item);
      break;
  }
  item->Status = TItemStatus::isDeleted;
  item->UpdateResult = TUpdateRecAction::urNone;
  item->Order = 0;
  // The status has just changed, and OmitRecord must take it into account to decide whether the
  // cursor leaves the record.
  item->FilterResult = TItemFilterState::fsNotChecked;
  // The cursor stays where the record stood; the record is hidden unless deleted ones are shown.
  if (OmitRecord(item)) FCurrentItem = item->Next ? item->Next : item->Prev;
  if (FCurrentItem) FCurrentItem->FilterResult = TItemFilterState::fsNotChecked;
  if (!FCurrentItem) FBOF = FEOF = true;
  --FRecordCount;
  RenumberItems(FCurrentItem, 1);
}

void TMemData::RemoveRecord() {
  TItemHeader* item = FCurrentItem;
  if (!item) return;
  // Read first, because reverting an appended record frees its item. RevertItem then also lowers
  // the count, so the step below is left out and the record is counted off only once.
  const bool appended = item->Status == TItemStatus::isAppended;
  if (CachedUpdates) RevertRecord();
  if (!appended || !CachedUpdates) {
    UnlinkItem(item);
    --FRecordCount;
  }
  RenumberItems(FCurrentItem, 1);
}

void TMemData::RefreshRecord(void* recBuf) {
  KD_ASSERT(FCurrentItem != nullptr, "RefreshRecord without a current record");
  // An unmodified record must not be on the change list: ApplyUpdates asserts that each listed
  // record it offers has a change.
  const auto entry = FindCacheItem(FCurrentItem);
  if (entry != FCache.end()) {
    FreeCopy(entry->Restore);
    FCache.erase(entry);
  }
  FCurrentItem->Status = TItemStatus::isUnmodified;
  FCurrentItem->UpdateResult = TUpdateRecAction::urNone;
  PutRecord(recBuf);
}

// ---- state of the change list ----

bool TMemData::UpdatesPending() {
  // Failed, skipped and suspended records count as pending too; only urApplied does not.
  for (const TCacheItem& entry : FCache)
    if (entry.Item->UpdateResult != TUpdateRecAction::urApplied) return true;
  return false;
}

bool TMemData::HasUpdatedOrDeletedRecords() {
  for (const TCacheItem& entry : FCache) {
    const TItemStatus status = entry.Item->Status;
    // Pending appends are left out on purpose: only changes to existing records count here.
    if ((status == TItemStatus::isUpdated || status == TItemStatus::isDeleted) &&
        entry.Item->UpdateResult != TUpdateRecAction::urApplied)
      return true;
  }
  return false;
}

TItemStatus TMemData::GetUpdateStatus() {
  return FCurrentItem ? FCurrentItem->Status : TItemStatus::isUnmodified;
}

TUpdateRecAction TMemData::GetUpdateResult() {
  return FCurrentItem ? FCurrentItem->UpdateResult : TUpdateRecAction::urNone;
}

// ---- applying ----

void TMemData::ApplyUpdates(uint8_t kinds) {
  if (!CachedUpdates) return;
  TItemHeader* const remembered = FCurrentItem;
  FInCacheProcessing = true;
  bool moved = false;
  std::exception_ptr error;
  TItemHeader* failed = nullptr;
  const TRecBufPtr newBuf = NewRecBuf(*this);
  const TRecBufPtr oldBuf = NewRecBuf(*this);
  SetCacheRecBuf(newBuf.get(), oldBuf.get());

  // A suspended run: the records whose action waits for the next one's.
  std::vector<TItemHeader*> suspended;
  int retries = 0;
  auto it = FCache.begin();
  while (it != FCache.end() && FActive) {
    TItemHeader* item = it->Item;
    if (item->UpdateResult == TUpdateRecAction::urApplied) {
      ++it;
      continue;
    }
    // Kept as an item, not as an iterator, because the handler may erase list entries and so
    // invalidate iterators to them.
    TItemHeader* const next = std::next(it) != FCache.end() ? std::next(it)->Item : nullptr;
    FCurrentItem = item;
    // The result if ApplyRecord throws before it sets an action, so the record stays pending.
    TUpdateRecAction action = TUpdateRecAction::urFail;
    try {
      const TItemStatus status = item->Status;
      KD_ASSERT(status != TItemStatus::isUnmodified, "An unmodified record in the cache list");
      const bool update = status == TItemStatus::isUpdated && (kinds & UpdateRecKindBit(TUpdateRecKind::ukUpdate));
      const bool insert = status == TItemStatus::isAppended && (kinds & UpdateRecKindBit(TUpdateRecKind::ukInsert));
      const bool remove = status == TItemStatus::isDeleted && (kinds & UpdateRecKindBit(TUpdateRecKind::ukDelete));
      if (update || insert || remove) {
        FBlockMan.GetRecord(item, newBuf.get());
        // An update gets its rollback values as the old record; for inserts and deletions both
        // buffers hold the same values.
        FBlockMan.GetRecord(update && item->Rollback ? item->Rollback : item, oldBuf.get());
        const TUpdateRecKind kind = update ? TUpdateRecKind::ukUpdate
                                           : (insert ? TUpdateRecKind::ukInsert : TUpdateRecKind::ukDelete);
        ApplyRecord(kind, action, next == nullptr);
        if (!remove && action != TUpdateRecAction::urSkip && FindCacheItem(item) != FCache.end()) {
          // The handler may have changed values (a new identity, a row version).
          const int d = IndexFieldCount() > 0 ? CompareRecords(newBuf.get(), ItemRecord(item)) : 0;
          FBlockMan.PutRecord(item, newBuf.get());
          if (update && action == TUpdateRecAction::urApplied && item->Rollback) {
            // The old values now equal the applied ones; the values before
            // the apply stay for RestoreUpdates.
            if (!it->Restore) it->Restore = CopyItem(item->Rollback);
            // The order matters: the old references are released, the bytes overwritten and the
            // new references counted. Copying first would lose the old references.
            FreeComplexFields(ItemRecord(item->Rollback), true);
            FBlockMan.CopyRecord(item, item->Rollback);
            AddRefComplexFields(ItemRecord(item->Rollback), false);
          }
          if (d != 0) {
            // MoveCurrentItem works on the cursor, which the handler may have moved. Renumbering
            // waits until the loop is done, so that several moves cost one pass.
            FCurrentItem = item;
            MoveCurrentItem(d);
            moved = true;
          }
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (!FActive) break;
    auto entry = FindCacheItem(item);
    if (entry == FCache.end()) {
      // The handler took the record off the list: nothing to record for it.
      if (error) break;
      it = next ? FindCacheItem(next) : FCache.end();
      continue;
    }
    // Counts retries in a row; any other answer resets the count. With a limit of 10, the eleventh
    // urRetry turns into a failure.
    if (action == TUpdateRecAction::urRetry && !error && ++retries > ApplyRetryLimit) {
      action = TUpdateRecAction::urFail;
      error = std::make_exception_ptr(Exception("Applying a cached change was retried " +
                                                std::to_string(ApplyRetryLimit) + " times without success"));
    }
    item->UpdateResult = action;
    if (action != TUpdateRecAction::urSuspended) {
      // Suspended records share the result of the first later record that is not suspended: if A
      // and B are suspended and C is applied, all three become applied.
      for (TItemHeader* waiting : suspended) waiting->UpdateResult = action;
    }
    if (error) {
      failed = item;
      break;
    }
    if (action == TUpdateRecAction::urRetry) {
      // A retry repeats the whole suspended run from its first record, not just the record that
      // asked for it.
      it = suspended.empty() ? entry : FindCacheItem(suspended.front());
      suspended.clear();
      continue;
    }
    if (action == TUpdateRecAction::urSuspended) suspended.push_back(item);
    else suspended.clear();
    retries = 0;
    it = next ? FindCacheItem(next) : FCache.end();
  }
  // The buffers end with this method, so the base class must stop referring to them before that.
  SetCacheRecBuf(nullptr, nullptr);
  if (!error) DoAfterApplyUpdates();
  FInCacheProcessing = false;
  // After a failure the cursor stays on the record that caused it. Otherwise it returns to its old
  // place, if that item is still in use; the flag can be read even when the item was freed,
  // because blocks are kept.
  if (failed) {
    FCurrentItem = failed;
    FBOF = FEOF = false;
  } else if (!remembered || remembered->Flag == TItemHeader::FlagUsed) {
    FCurrentItem = remembered;
  } else if (FCurrentItem && FCurrentItem->Flag != TItemHeader::FlagUsed) {
    FCurrentItem = FFirstItem;
  }
  if (error) std::rethrow_exception(error);
  if (moved) RenumberItems(nullptr, 2);
  NotifyCacheApplied();
}

void TMemData::CommitUpdates() {
  // Changes that remain unapplied after this keep their list entries and their rollback copies.
  if (UpdatesPending()) ApplyUpdates(AllUpdateRecKinds);
  FInCacheProcessing = true;
  for (auto it = FCache.begin(); it != FCache.end();) {
    TItemHeader* item = it->Item;
    if (item->UpdateResult != TUpdateRecAction::urApplied) {
      ++it;
      continue;
    }
    FreeCopy(item->Rollback);
    FreeCopy(it->Restore);
    if (item->Status == TItemStatus::isDeleted) {
      // Only now does a deleted record leave the item list. FRecordCount was lowered when it was
      // deleted and is not changed again.
      UnlinkItem(item);
    } else {
      item->Status = TItemStatus::isUnmodified;
      item->UpdateResult = TUpdateRecAction::urNone;
    }
    it = FCache.erase(it);
  }
  FInCacheProcessing = false;
}

void TMemData::RestoreUpdates() {
  if (!CachedUpdates) return;
  for (TCacheItem& entry : FCache) {
    if (entry.Restore) {
      FreeCopy(entry.Item->Rollback);
      // Ownership moves from the list entry to the item, so the entry is cleared without freeing
      // the copy. The record can then be reverted to its values from before the first apply.
      entry.Item->Rollback = entry.Restore;
      entry.Restore = nullptr;
    }
    entry.Item->UpdateResult = TUpdateRecAction::urNone;
  }
}

void TMemData::RestoreFromRollback(TItemHeader* item) {
  TItemHeader* rollback = item->Rollback;
  if (!rollback) return;
  uint8_t* rec = ItemRecord(item);
  uint8_t* old = ItemRecord(rollback);
  // Readers keep the large-value object they hold: it takes the old data back.
  for (const TFieldDesc* field : FFields) {
    if (!IsDataField(*field) || !field->IsBlob()) continue;
    auto* current = LoadRef<TBlob>(rec + field->Offset);
    auto* previous = LoadRef<TBlob>(old + field->Offset);
    if (!current || !previous || current == previous) continue;
    // After these steps both slots hold `current`, with one reference each. FreeComplexFields
    // below drops the one of the live record, and the byte copy brings over the other, so exactly
    // one remains.
    current->SetData(previous->GetData());
    current->Commit();
    previous->Release();
    current->AddRef();  // the slot in the restored record below
    StoreRef(old + field->Offset, current);
  }
  // Has to happen while both versions exist, before the live values are freed.
  const int d = IndexFieldCount() > 0 ? CompareRecords(old, rec) : 0;
  FreeComplexFields(rec, true);
  FBlockMan.CopyRecord(rollback, item);
  // The references moved to the live record with the bytes, so only the item is freed. FreeCopy
  // would release values that the record now uses.
  FBlockMan.FreeItem(rollback);
  item->Rollback = nullptr;
  if (d != 0) {
    // The cursor is lent to the item, because MoveCurrentItem moves only the current one, and is
    // then given back.
    TItemHeader* current = FCurrentItem;
    FCurrentItem = item;
    MoveCurrentItem(d);
    FCurrentItem = current;
  }
}

// Expects the list entry to be removed already and leaves renumbering to the caller, so that
// CancelUpdates can do it once for all records.
void TMemData::RevertItem(TItemHeader* item) {
  switch (item->Status) {
    case TItemStatus::isUnmodified: break;
    case TItemStatus::isUpdated: RestoreFromRollback(item); break;
    case TItemStatus::isAppended:
      UnlinkItem(item);
      --FRecordCount;
      NotifyCacheChanged();
      // Returns early because the item has been freed; the header writes below must not touch it.
      return;
    // Balances the decrement made when the record was deleted.
    case TItemStatus::isDeleted: ++FRecordCount; break;
  }
  item->Status = TItemStatus::isUnmodified;
  item->UpdateResult = TUpdateRecAction::urNone;
  item->FilterResult = TItemFilterState::fsNotChecked;
  NotifyCacheChanged();
}

void TMemData::RevertRecord() {
  if (!FCurrentItem) return;
  const auto entry = FindCacheItem(FCurrentItem);
  if (entry == FCache.end()) return;
  // Taken before the erase, which destroys the entry it is read from.
  TItemHeader* item = entry->Item;
  FreeCopy(entry->Restore);
  FCache.erase(entry);
  RevertItem(item);
  RenumberItems(nullptr, 2);
}

void TMemData::CancelUpdates() {
  if (FCache.empty()) return;
  NotifyCacheCanceled();
  FInCacheProcessing = true;
  while (!FCache.empty()) {
    // Copied and removed before reverting, so the list no longer holds the item when RevertItem
    // frees an appended record and notifies the owner.
    TCacheItem entry = FCache.front();
    FCache.pop_front();
    FreeCopy(entry.Restore);
    RevertItem(entry.Item);
  }
  FInCacheProcessing = false;
  RenumberItems(nullptr, 2);
}

}  // namespace tarnell
