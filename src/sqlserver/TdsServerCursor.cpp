// Server cursors of the TDS record set. The command opens the cursor; each
// fetch here asks it for one row and keeps that row as the cache's only
// record (one reused block). A static or keyset cursor is addressed by row
// number (ABSOLUTE fetches); a dynamic one moves relative to where it is.
// A row the server reports missing (ROWSTAT 2: deleted since the keyset was
// built) is passed over in the direction of the fetch.
#include <algorithm>

#include "core/KdFunctions.h"
#include "core/RecordBuffer.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/TdsProtocol.h"
#include "sqlserver/TdsRecordSet.h"

namespace tarnell {

namespace {

constexpr int32_t RowStatMissing = 2;
// Missing rows passed over in one fetch of a cursor whose row count is
// unknown (dynamic, or a keyset still being filled): each is a round trip.
constexpr int64_t MaxMissingRowsUnknownCount = 10000;

}  // namespace

bool TTDS7RecordSet::IsStaticOrKeysetCursor() {
  const TMSCursorType type = Command()->CursorType();
  return type == TMSCursorType::ctStatic || type == TMSCursorType::ctKeyset;
}

TMSCursorType TTDS7RecordSet::EffectiveCursorType() const {
  // A base table that is written through is read through a dynamic cursor;
  // read-only, it is an ordinary result.
  if (FCursorType == TMSCursorType::ctBaseTable)
    return !FReadOnly && FCursorUpdate ? TMSCursorType::ctDynamic : TMSCursorType::ctDefaultResultSet;
  return IsServerCursorType(FCursorType) ? FCursorType : TMSCursorType::ctDefaultResultSet;
}

void TTDS7RecordSet::ApplyCursorType() {
  const TMSCursorType type = EffectiveCursorType();
  Command()->SetCursorType(type);
  if (!IsServerCursorType(type)) return;
  // A server cursor lives on its session: it cannot be read disconnected.
  if (const TKdConnection* connection = GetConnection(); connection && connection->DisconnectedMode())
    throw Exception("DisconnectedMode not allowed for server cursors");
  FFetchRows = 1;
  FFetchAll = false;
  // One row at a time, written back in place: in flat buffers.
  if (FCursorType == TMSCursorType::ctBaseTable) FFlatBuffers = true;
}

void TTDS7RecordSet::PrepareCore() {
  ApplyCursorType();
  TSqlRecordSet::PrepareCore();
}

bool TTDS7RecordSet::NoRowsToFetch() { return IsServerCursor() && !Command()->CursorIsOpen(); }

void TTDS7RecordSet::CountFetchedRows(int32_t rows, bool fetchBack) {
  if (!IsServerCursor()) {
    TSqlRecordSet::CountFetchedRows(rows, fetchBack);
    return;
  }
  if (IsStaticOrKeysetCursor()) {
    FBookmarkSize = 4;
    FBookmarkValue = FCursorRowNum;
    LastItem()->Order = FCursorRowNum;
  } else {
    LastItem()->Order = 0;
  }
}

// ---- fetching ----

bool TTDS7RecordSet::RunCursorFetch(int32_t fetchType, int32_t rowNum) {
  TTDS7Command* command = Command();
  int32_t nRows = 1;
  if (FValuesArray.empty()) FValuesArray.resize(1);
  try {
    command->CursorFetch(fetchType, rowNum, nRows);
    const bool row = command->Context().ReadRow(FValuesArray[0]);
    command->SkipResponse();
    command->CheckCursorFetchStatus();
    return row;
  } catch (...) {
    try {
      command->SkipResponse();
    } catch (...) {
      // The first error tells what happened.
    }
    throw;
  }
}

int32_t TTDS7RecordSet::CursorPosition(int64_t row) noexcept {
  return int32_t(std::clamp<int64_t>(row, 0, INT32_MAX));
}

int32_t TTDS7RecordSet::CursorRowCount() {
  TTDS7Command* command = Command();
  int32_t rowNum = 0, nRows = 0;
  command->CursorFetch(TdsCursorFetch::Info, rowNum, nRows);
  command->SkipResponse();
  return nRows;
}

bool TTDS7RecordSet::RowIsMissing() {
  const TTDS7CommandContext& context = Command()->Context();
  if (context.Fields.empty() || !SameTextAscii(context.Fields.back().Name, u"ROWSTAT")) return false;
  const TTDSCellValue& cell = FValuesArray[0].back();
  if (cell.IsNull) return false;
  if (cell.Buf.size() < 4)
    throw ETDSError("The ROWSTAT column of a cursor row has " + std::to_string(cell.Buf.size()) + " bytes");
  const int32_t status = int32_t(cell.Buf[0] | (cell.Buf[1] << 8) | (cell.Buf[2] << 16) | (uint32_t(cell.Buf[3]) << 24));
  return status == RowStatMissing;
}

bool TTDS7RecordSet::NextStaticRequest(bool backward, int32_t& rowNum) {
  int64_t target;
  if (FFetchFromBookmark) {
    FFetchFromBookmark = false;
    target = FBookmarkSize == 1 ? (FBookmarkValue == 2 ? CursorRowCount() : 1) : FBookmarkValue;
    FBookmarkSize = 4;
  } else {
    target = backward ? int64_t{FCursorRowNum} - 1 : int64_t{FCursorRowNum} + 1;
  }
  // Off either end the position stays just outside, so that the opposite
  // move comes back to the first or the last row.
  if (FRecordCount >= 0) target = std::min(target, int64_t{FRecordCount} + 1);
  FCursorRowNum = CursorPosition(target);
  rowNum = FCursorRowNum;
  return rowNum > 0;
}

void TTDS7RecordSet::NextDynamicRequest(bool backward, int32_t& fetchType, int32_t& rowNum) {
  rowNum = 0;
  if (FDynamicFetchType != 0) {
    fetchType = FDynamicFetchType;
    rowNum = FDynamicRowNum;
    FDynamicFetchType = 0;
  } else if (!FDynamicCursorIsInit) {
    fetchType = TdsCursorFetch::Relative;
    rowNum = 1;
  } else if (FFetchFromBookmark) {
    fetchType = TdsCursorFetch::Refresh;
  } else {
    fetchType = backward ? TdsCursorFetch::PrevNoAdjust : TdsCursorFetch::Next | TdsCursorFetch::SkipUpdateConcurrency;
  }
  FDynamicCursorIsInit = true;
  FFetchFromBookmark = false;
}

int32_t TTDS7RecordSet::FetchCursorRow(bool backward) {
  if (!IsServerCursor()) throw Exception("Not allowed cursor type " + std::to_string(int(Command()->CursorType())));
  // Every pass over a missing row moves one row on, so a cursor of n rows
  // needs at most n passes; a server that reports more is not followed.
  const int64_t limit = FRecordCount >= 0 ? int64_t(FRecordCount) : MaxMissingRowsUnknownCount;
  for (int64_t passed = 0; passed <= limit; ++passed) {
    int32_t fetchType = TdsCursorFetch::Absolute, rowNum = 0;
    FLastFetchBack = backward;
    if (IsStaticOrKeysetCursor()) {
      if (!NextStaticRequest(backward, rowNum)) return 0;
    } else {
      NextDynamicRequest(backward, fetchType, rowNum);
    }
    // Past either end the server's position stays outside the rows, so the
    // opposite move comes back to the edge row; the record set's position is empty.
    if (!RunCursorFetch(fetchType, rowNum)) return 0;
    if (!RowIsMissing()) return 1;
  }
  throw ETDSError(std::string_view("The server cursor reported more missing rows than it holds"));
}

bool TTDS7RecordSet::MoveServerCursor(TCursorMove move, int32_t offset) {
  if (!Active() || !IsServerCursor() || !Command()->CursorIsOpen())
    throw Exception("The record set has no open server cursor");
  bool backward = move == TCursorMove::cmPrior || move == TCursorMove::cmLast ||
                  ((move == TCursorMove::cmAbsolute || move == TCursorMove::cmRelative) && offset < 0);
  if (IsStaticOrKeysetCursor()) {
    // Sums in 64 bits: an offset far past either end is a position just outside it.
    auto toRow = [&](int64_t row) {
      FFetchFromBookmark = true;
      FBookmarkSize = 4;
      FBookmarkValue = CursorPosition(row);
    };
    switch (move) {
      case TCursorMove::cmFirst:
      case TCursorMove::cmLast:
        FFetchFromBookmark = true;
        FBookmarkSize = 1;
        FBookmarkValue = move == TCursorMove::cmFirst ? 1 : 2;
        break;
      case TCursorMove::cmNext:
      case TCursorMove::cmPrior:
        break;
      case TCursorMove::cmAbsolute: toRow(offset >= 0 ? offset : int64_t{CursorRowCount()} + offset + 1); break;
      case TCursorMove::cmRelative: toRow(int64_t{FCursorRowNum} + offset); break;
      case TCursorMove::cmRefresh: toRow(FCursorRowNum); break;
    }
  } else {
    FDynamicRowNum = 0;
    switch (move) {
      case TCursorMove::cmFirst: FDynamicFetchType = TdsCursorFetch::First; break;
      case TCursorMove::cmLast: FDynamicFetchType = TdsCursorFetch::Last; break;
      case TCursorMove::cmNext:
      case TCursorMove::cmPrior: FDynamicFetchType = 0; break;
      case TCursorMove::cmRelative:
        FDynamicFetchType = TdsCursorFetch::Relative;
        FDynamicRowNum = offset;
        break;
      case TCursorMove::cmRefresh: FDynamicFetchType = TdsCursorFetch::Refresh; break;
      case TCursorMove::cmAbsolute: throw Exception("A dynamic cursor has no absolute positions");
    }
  }
  const bool fetched = Fetch(backward);
  if (fetched) {
    SetCurrentItem(FirstItem());
    FBOF = FEOF = false;
  } else if (IsStaticOrKeysetCursor()) {
    // Before the first row or after the last.
    SetCurrentItem(nullptr);
    FBOF = FCursorRowNum <= 0;
    FEOF = !FBOF;
  }
  return fetched;
}

void TTDS7RecordSet::GetPriorRecord(void* recBuf) {
  if (!IsServerCursor()) {
    TSqlRecordSet::GetPriorRecord(recBuf);
    return;
  }
  if (Bof()) return;
  // The cached row first (after SetToEnd it is the last row), then the server's.
  if (Eof() ? LastItem() != nullptr : CurrentItem() && CurrentItem()->Prev) {
    TSqlRecordSet::GetPriorRecord(recBuf);
    return;
  }
  if (MoveServerCursor(TCursorMove::cmPrior) && recBuf) GetRecord(recBuf);
}

// The first or last row is fetched into the cache and the position put just
// before or after it, so the next move reads it from there.
void TTDS7RecordSet::SetToBegin() {
  if (IsServerCursor() && Active() && Command()->CursorIsOpen()) MoveServerCursor(TCursorMove::cmFirst);
  TSqlRecordSet::SetToBegin();
}

void TTDS7RecordSet::SetToEnd() {
  if (IsServerCursor() && Active() && Command()->CursorIsOpen()) MoveServerCursor(TCursorMove::cmLast);
  TSqlRecordSet::SetToEnd();
}

// ---- bookmarks: the row numbers of a static or keyset cursor, the current row of a dynamic one ----

void TTDS7RecordSet::GetBookmark(TRecBookmark& bookmark) {
  TSqlRecordSet::GetBookmark(bookmark);
  if (IsServerCursor() && IsStaticOrKeysetCursor() && CurrentItem()) bookmark.Order = FCursorRowNum;
}

void TTDS7RecordSet::SetToBookmark(const TRecBookmark* bookmark) {
  if (bookmark && bookmark->Order > 0 && IsServerCursor() && IsStaticOrKeysetCursor()) {
    MoveServerCursor(TCursorMove::cmAbsolute, bookmark->Order);
    return;
  }
  if (bookmark && IsServerCursor() && IsDynamicCursor()) {
    // A dynamic cursor has no positions to go back to: its bookmark is the
    // row it is on, which going to it reads again.
    const TItemHeader* item = CurrentItem();
    if (!item || bookmark->Item != item || bookmark->Serial != item->Serial ||
        bookmark->RefreshIteration != RefreshIteration())
      throw Exception("A bookmark of a dynamic cursor names only the row the cursor is on");
    MoveServerCursor(TCursorMove::cmRefresh);
    return;
  }
  TSqlRecordSet::SetToBookmark(bookmark);
}

int TTDS7RecordSet::CompareBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2) {
  if (!IsServerCursor() || !IsStaticOrKeysetCursor()) return TSqlRecordSet::CompareBookmarks(bookmark1, bookmark2);
  return CompareRowNumberBookmarks(bookmark1, bookmark2);
}

// ---- positioned changes ----

WideString TTDS7RecordSet::UpdatingTableName() {
  if (!FUpdatingTable.empty()) return FUpdatingTable;
  for (TFieldDesc* field : FFields) {
    auto* described = dynamic_cast<TKdFieldDesc*>(field);
    if (described && described->TableInfo && IsDataField(*field)) return described->TableInfo->TableName();
  }
  return {};
}

void TTDS7RecordSet::FieldsAsParams(void* recBuf, void* oldRec, TParamDescs& params) {
  for (TFieldDesc* field : FFields) {
    if (!IsDataField(*field) || field->Hidden || field->ActualFieldNo < 0) continue;
    const bool isNull = GetNull(*field, recBuf);
    Variant value;
    if (!isNull) GetFieldAsVariant(*field, recBuf, value);
    if (oldRec && !field->IsBlob()) {
      // Only what differs from the row as fetched.
      const bool wasNull = GetNull(*field, oldRec);
      Variant old;
      if (!wasNull) GetFieldAsVariant(*field, oldRec, old);
      if (isNull == wasNull && (isNull || value == old)) continue;
    } else if (!oldRec && isNull && !field->IsBlob()) {
      continue;
    }
    auto* param = params.Emplace<TMSParamDesc>();
    param->SetName(field->Name);
    param->SetDataType(field->DataType());
    param->SetParamType(TParamDirection::pdInput);
    if (isNull) param->SetNull(true);
    else param->SetValue(value);
  }
}

namespace {

void CheckPositioned(TTDS7RecordSet& rs, TTDS7Command& command, bool needsRow) {
  if (!rs.Active() || !rs.IsServerCursor() || !command.CursorIsOpen())
    throw Exception("The record set has no open server cursor");
  if (needsRow && (rs.Bof() || rs.Eof() || !rs.CurrentItem())) throw Exception("The server cursor has no current row");
}

}  // namespace

void TTDS7RecordSet::NotifyAppend(void* recBuf) {
  if (!IsServerCursor()) {
    TSqlRecordSet::NotifyAppend(recBuf);
    return;
  }
  TTDS7Command& command = *Command();
  CheckPositioned(*this, command, false);
  TParamDescs values;
  FieldsAsParams(recBuf, nullptr, values);
  command.CursorInsertRow(UpdatingTableName(), values);
  if (command.CursorType() == TMSCursorType::ctKeyset && FRecordCount >= 0) ++FRecordCount;
}

void TTDS7RecordSet::NotifyUpdate(void* recBuf) {
  if (!IsServerCursor()) {
    TSqlRecordSet::NotifyUpdate(recBuf);
    return;
  }
  TTDS7Command& command = *Command();
  CheckPositioned(*this, command, true);
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> old(AllocRecBuf(), &TData::FreeRecBuf);
  GetRecord(old.get());
  TParamDescs values;
  FieldsAsParams(recBuf, old.get(), values);
  if (values.Empty()) return;
  if (command.GetProtocol()->TdsVersion() < TdsVersions::TDS72 && IsDynamicCursor()) command.CursorRefreshRow();
  command.CursorUpdateRow(UpdatingTableName(), values);
}

void TTDS7RecordSet::NotifyDelete() {
  if (!IsServerCursor()) {
    TSqlRecordSet::NotifyDelete();
    return;
  }
  TTDS7Command& command = *Command();
  CheckPositioned(*this, command, true);
  if (command.GetProtocol()->TdsVersion() < TdsVersions::TDS72 && IsDynamicCursor()) command.CursorRefreshRow();
  command.CursorDeleteRow();
}

void TTDS7RecordSet::InsertRecord(void* recBuf) {
  if (!IsServerCursor()) {
    TSqlRecordSet::InsertRecord(recBuf);
    return;
  }
  NotifyAppend(recBuf);
  if (FCursorUpdate) {
    // The one cached row takes the new values until the next fetch replaces them.
    TItemHeader* item = CurrentItem() ? CurrentItem() : (FirstItem() ? FirstItem() : LastItem());
    if (item) FreeComplexFields(ItemRecord(item), true);
    else item = LinkNewItem();
    BlockMan().PutRecord(item, recBuf);
    if (IsDynamicCursor()) {
      for (const TFieldDesc* field : FFields)
        if (IsDataField(*field) && field->IsBlob())
          if (TBlob* blob = LoadRef<TBlob>(static_cast<uint8_t*>(recBuf) + field->Offset)) blob->Commit();
      FLastFetchBack = false;
    }
    DetachItems();
  } else {
    FreeComplexFields(recBuf, true);
  }
  SetToEnd();
}

void TTDS7RecordSet::DeleteRecord() {
  if (!IsServerCursor()) {
    TSqlRecordSet::DeleteRecord();
    return;
  }
  NotifyDelete();
  DetachItems();
  if (IsDynamicCursor()) {
    FRecordCount = -1;
    FLastFetchBack = false;
  }
  if (!MoveServerCursor(TCursorMove::cmNext)) MoveServerCursor(TCursorMove::cmPrior);
}

}  // namespace tarnell
