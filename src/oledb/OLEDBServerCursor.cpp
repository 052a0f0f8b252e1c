// Server cursors of the OLE DB record set. Static and keyset ones: The provider's
// rowset is reached through IRowsetLocate, each fetch asks for one row by
// bookmark (the row after or before the current one, or the first, the
// last or a given one) and keeps it as the cache's only record. The
// bookmark column, bound like any other, gives the row's number. A dynamic
// cursor has no bookmarks: it is read through the provider's own position,
// a negative row count reading backwards; a base table written through its
// rowset is read the same way. A writable keyset or dynamic cursor is written
// through its rowset (OLEDBRowChanges.cpp) on the handle of the row read last.
#include <algorithm>

#include "core/RecordBuffer.h"
#include "oledb/OLEDBRecordSet.h"

namespace tarnell {

using namespace com;

TFieldDesc* TOLEDBRecordSet::BookmarkField() {
  if (FFields.Empty()) return nullptr;
  TFieldDesc* last = FFields[FFields.Count() - 1];
  return last->FieldDescKind == TFieldDescKind::fdkData && last->ActualFieldNo == 0 ? last : nullptr;
}

void TOLEDBRecordSet::QueryRecordSetInterfaces() {
  TOLEDBCommand& command = *Command();
  KD_ASSERT(!FIRowset, "Duplicate call to TOLEDBRecordSet.QueryRecordSetInterfaces");
  KD_ASSERT(static_cast<bool>(command.Result()), "FCommand.FIUnknown must be setted");
  try {
    FIRowset = QueryInterfaceOrRaise<IRowset>(command.Result().Get());
    if (IsStaticOrKeysetCursor()) {
      IRowsetLocate* locate = nullptr;
      if (Failed(command.Result()->QueryInterface(IRowsetLocate::Iid, reinterpret_cast<void**>(&locate))) || !locate)
        throw Exception("Recordset does not support bookmarks, which are required for fetching data");
      FIRowsetLocate = ComPtr<IRowsetLocate>::Attach(locate);
    }
    // A writable keyset or dynamic cursor takes its changes through its own
    // rowset when the provider offers that (else as generated SQL).
    const TMSCursorType type = EffectiveCursorType();
    const bool changeable = type == TMSCursorType::ctKeyset || type == TMSCursorType::ctDynamic;
    IRowsetUpdate* update = nullptr;
    if (changeable && !FReadOnly && FCursorUpdate &&
        command.Result()->QueryInterface(IRowsetUpdate::Iid, reinterpret_cast<void**>(&update)) == S_OK && update)
      FIRowsetUpdate = ComPtr<IRowsetChange>::Attach(update);
  } catch (...) {
    FIRowsetUpdate.Reset();
    FIRowsetLocate.Reset();
    FIRowset.Reset();
    throw;
  }
  command.Result().Reset();
}

bool TOLEDBRecordSet::FetchRowsAt(int32_t bookmarkSize, int32_t bookmark, int64_t offset, int64_t count) {
  ClearHRow();
  FRowsObtained = 0;
  FRowArray.assign(size_t(count < 0 ? -count : count), 0);
  HROW* rows = FRowArray.data();
  uint8_t key[4];
  if (bookmarkSize == 1) key[0] = static_cast<uint8_t>(bookmark);
  else StoreValue(key, bookmark);
  const HRESULT hr = FIRowsetLocate->GetRowsAt(0, 0, DBBKMARK(bookmarkSize), key, offset, count, &FRowsObtained, &rows);
  CheckFetchResult(hr, bookmark);
  FHRowAccessible = FRowsObtained > 0;
  return FRowsObtained > 0;
}

void TOLEDBRecordSet::InitCursorFetch() {
  FNoCountData = true;  // the provider counts the rows, not the fetches
  FCursorEdge = -1;
  FBookmarkValue = 0;
  FFetchFromBookmark = false;
  int32_t count = 0;
  KD_ASSERT(BookmarkField() != nullptr, "a static or keyset cursor without its bookmark column");
  if (FetchRowsAt(1, DBBMK_LAST, 0, 1)) {
    // The last row's bookmark, read aside.
    std::vector<uint8_t> scratch(size_t(FRecordSize), 0);
    GetHeldRowBookmark(scratch.data());
    count = LoadValue<int32_t>(scratch.data() + BookmarkField()->Offset);
    ClearHRow();
  }
  FRecordCount = count;
  SetRowsFetched(count);
}

void TOLEDBRecordSet::GetHeldRowBookmark(uint8_t* recBuf) {
  const TFieldDesc* bookmark = BookmarkField();
  for (const TAccessorBlock& block : FAccessorBlocks)
    if (!block.InFetchBuffer && std::find(block.Fields.begin(), block.Fields.end(), bookmark) != block.Fields.end())
      Check(FIRowset->GetData(FRowArray[0], block.Handle, recBuf), recBuf);
}

int32_t TOLEDBRecordSet::CurrentRowBookmark() {
  TItemHeader* item = Bof() || Eof() ? nullptr : CurrentItem();
  const TFieldDesc* bookmark = BookmarkField();
  if (!item || !bookmark || GetNull(*bookmark, ItemRecord(item))) return 0;
  return LoadValue<int32_t>(ItemRecord(item) + bookmark->Offset);
}

void TOLEDBRecordSet::PositionAtCurrentRow() {
  if (FFetchFromBookmark) return;
  if (const int32_t row = CurrentRowBookmark()) {
    FBookmarkValue = row;
    FCursorEdge = 0;
  }
}

bool TOLEDBRecordSet::FetchCursorRow(bool fetchBack, uint8_t* recBuf) {
  const int64_t count = fetchBack ? -1 : 1;
  bool fetched = false;
  if (FFetchFromBookmark) {
    FFetchFromBookmark = false;
    fetched = FetchRowsAt(FTargetSize, FTargetValue, 0, count);
  } else if (FCursorEdge == 0) {
    fetched = FetchRowsAt(4, FBookmarkValue, count, count);
  } else if (fetchBack == (FCursorEdge > 0)) {
    // Off an end, the opposite move comes back to the row at that end.
    fetched = FetchRowsAt(1, fetchBack ? DBBMK_LAST : DBBMK_FIRST, 0, count);
  }
  if (!fetched) {
    FCursorEdge = fetchBack ? -1 : 1;
    return false;
  }
  GetRowData(FRowArray[0], recBuf);
  FBookmarkValue = LoadValue<int32_t>(recBuf + BookmarkField()->Offset);
  FCursorEdge = 0;
  return true;
}

bool TOLEDBRecordSet::MoveCursorTo(int32_t bookmarkSize, int32_t bookmark, bool fetchBack) {
  if (!CursorIsOpen()) throw Exception("The record set has no open server cursor");
  FFetchFromBookmark = true;
  FTargetSize = bookmarkSize;
  FTargetValue = bookmark;
  const bool fetched = Fetch(fetchBack);
  if (fetched) {
    SetCurrentItem(FirstItem());
    FBOF = FEOF = false;
  } else {
    SetCurrentItem(nullptr);
    FBOF = fetchBack;
    FEOF = !fetchBack;
  }
  return fetched;
}

void TOLEDBRecordSet::CountFetchedRows(int32_t rows, bool fetchBack) {
  if (IsStaticOrKeysetCursor()) LastItem()->Order = FBookmarkValue;
  else if (IsDynamicCursor()) LastItem()->Order = 0;
  else TSqlRecordSet::CountFetchedRows(rows, fetchBack);
}

void TOLEDBRecordSet::GetPriorRecord(void* recBuf) {
  if (!IsServerCursor()) {
    TSqlRecordSet::GetPriorRecord(recBuf);
    return;
  }
  if (Bof()) return;
  // The cached row first (after SetToEnd it is the last row), then the
  // provider's. A dynamic cursor's cache holds the current row alone.
  if (!IsDynamicCursor() && (Eof() ? LastItem() != nullptr : CurrentItem() && CurrentItem()->Prev)) {
    TSqlRecordSet::GetPriorRecord(recBuf);
    return;
  }
  const bool canMoveBack = IsDynamicCursor() ? Active() : CursorIsOpen() && FCursorEdge >= 0;
  if (canMoveBack && Fetch(true)) {
    SetCurrentItem(FirstItem());
    FBOF = FEOF = false;
    if (recBuf) GetRecord(recBuf);
    return;
  }
  SetCurrentItem(nullptr);
  FBOF = true;
  FEOF = false;
}

// The first or last row is read into the cache and the position put just
// before or after it, so the next move reads it from there.
void TOLEDBRecordSet::SetToBegin() {
  if (IsDynamicCursor()) ReadDynamicCursorToEnd(true);
  else if (CursorIsOpen()) MoveCursorTo(1, DBBMK_FIRST, false);
  TSqlRecordSet::SetToBegin();
}

void TOLEDBRecordSet::SetToEnd() {
  if (IsDynamicCursor()) ReadDynamicCursorToEnd(false);
  else if (CursorIsOpen()) MoveCursorTo(1, DBBMK_LAST, true);
  TSqlRecordSet::SetToEnd();
}

// The fetch that finds no more rows empties the cache, so the next move
// reads the row at that end from the provider. An empty cache is no empty
// rowset here: only the end reached is set.
void TOLEDBRecordSet::ReadDynamicCursorToEnd(bool fetchBack) {
  if (!Active()) return;
  while (Fetch(fetchBack)) {
  }
  SetCurrentItem(nullptr);
  FBOF = fetchBack;
  FEOF = !fetchBack;
}

// The provider's position lies between rows: past the row read last, in
// the way it was read. Turning round skips that row (the current one)
// unless the last fetch found an end, where there is no current row.
bool TOLEDBRecordSet::FetchDynamicRow(bool fetchBack, uint8_t* recBuf) {
  const DBROWCOUNT step = fetchBack ? -1 : 1;
  const DBROWOFFSET offset = FLastFetchOK && fetchBack != FLastFetchBack ? step : 0;
  ClearHRow();
  FRowsObtained = 0;
  FRowArray.assign(1, 0);
  HROW* rows = FRowArray.data();
  const HRESULT hr = FIRowset->GetNextRows(0, offset, step, &FRowsObtained, &rows);
  CheckFetchResult(hr, 0);
  FLastFetchBack = fetchBack;
  FLastFetchOK = FHRowAccessible = FRowsObtained > 0;
  if (FLastFetchOK) GetRowData(FRowArray[0], recBuf);
  return FLastFetchOK;
}

void TOLEDBRecordSet::GetBookmark(TRecBookmark& bookmark) {
  TSqlRecordSet::GetBookmark(bookmark);
  if (!IsStaticOrKeysetCursor() || !CurrentItem()) return;
  const int32_t row = CurrentRowBookmark();
  bookmark.Order = row != 0 ? row : FBookmarkValue;
}

void TOLEDBRecordSet::SetToBookmark(const TRecBookmark* bookmark) {
  if (bookmark && bookmark->Order > 0 && CursorIsOpen()) {
    MoveCursorTo(4, bookmark->Order, false);
    return;
  }
  TSqlRecordSet::SetToBookmark(bookmark);
}

int TOLEDBRecordSet::CompareBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2) {
  if (!IsStaticOrKeysetCursor()) return TSqlRecordSet::CompareBookmarks(bookmark1, bookmark2);
  return CompareRowNumberBookmarks(bookmark1, bookmark2);
}

}  // namespace tarnell
