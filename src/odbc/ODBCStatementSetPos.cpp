// Positioned operations on the rowset (SQLSetPos): positioning, refreshing
// a row (from the cache of a static cursor, by its key from the server for a
// keyset-driven or dynamic one: a row gone keeps its place, told deleted),
// and writing a row's bound values back to
// its table as a generated UPDATE, INSERT or DELETE.
//
// An update edits the cached row (so later fetches see the new values) and
// the record writer runs the statement: a row that matches no row of the
// table, or a keyless row that matches several, fails and changes nothing
// (the writer rolls the several back); one that changes no value is checked
// by reading it. A row whose values are refused before anything is sent (a
// conversion, a column the driver cannot write, copies of a column that
// disagree) fails alone, in SQL_ROW_ERROR. A deleted row keeps its place in the
// cache, so the rowset's later rows keep theirs; its status says deleted,
// also when it is fetched again (a dynamic cursor's next read drops it).
// An add writes the row and appends it to the cache.
#include <algorithm>
#include <cstring>

#include "convert/MSDataTypeMap.h"
#include "core/KdRecordSet.h"
#include "core/RecordWriter.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCStatement.h"

namespace tarnell {

SQLULEN TODBCStatement::RowNumber() const {
  // A forward-only cursor's start has already moved past the rowset.
  const int64_t first =
      FCursorType == TCursorType::ctForwardOnly ? FRowsetStart - int64_t(FRowsFetched) + 1 : FRowsetStart;
  return SQLULEN(first + int64_t(FCurRecNo));
}

bool TODBCStatement::SetPosition(SQLULEN position, SQLUSMALLINT operation) {
  const bool forwardOnly = FCursorType == TCursorType::ctForwardOnly;
  if (position != FCurRecNo) {
    FCurRecNo = position;
    FGetDataInfo = {};
    FPutDataInfo = {};
    if (forwardOnly) PositionInRowset(position);
  }
  // The cache's cursor rests where the fetch left it: on the rowset's last row.
  if (!forwardOnly && position < FRowsFetched) {
    FRecordSet->SetRecordNo(int32_t(FRowsetStart + int64_t(position)));
    FRecordSet->GetRecord(FRecBuf);
  }
  if (operation == SQL_ADD) return true;
  if (FRowsFetched == 0 || position >= FRowsFetched) {
    AddError(TSQLState::ss24000);
    return false;
  }
  const SQLUSMALLINT status = FRowStatuses[position];
  if (status == SQL_ROW_DELETED || status == SQL_ROW_NOROW) {
    InsertError(SQLLEN(position) + 1, SQL_NO_COLUMN_NUMBER, {}, TSQLState::ssHY109);
    return false;
  }
  return true;
}

void TODBCStatement::PositionInRowset(SQLULEN position) {
  // Without kept rows the record holds the first row's values, as the fetch left them.
  if (FRowsetRecords.empty()) {
    FHasCurrentRow = position == 0 && FRowsFetched > 0 && FRowStatuses[0] != SQL_ROW_ERROR;
    return;
  }
  uint8_t* record = position < FRowsetRecords.size() ? FRowsetRecords[position] : nullptr;
  if (record) KeepCurrentRow(record);
  FHasCurrentRow = record != nullptr;
}

bool TODBCStatement::RowIgnored(SQLULEN row) const {
  const SQLUSMALLINT* operations = FCurrARDs->ArrayStatusPtr;
  return operations && operations[row] == SQL_ROW_IGNORE;
}

void TODBCStatement::SetRowStatus(SQLULEN row, SQLUSMALLINT status) {
  if (row < FRowStatuses.size()) FRowStatuses[row] = status;
  TellRowStatus(row, status);
}

void TODBCStatement::TellRowStatus(SQLULEN row, SQLUSMALLINT status) {
  if (SQLUSMALLINT* statuses = FOrigIRDs->ArrayStatusPtr) statuses[row] = status;
  // ODBC 2's array has no SQL_ROW_SUCCESS_WITH_INFO, as SQLExtendedFetch fills it.
  if (FExtendedFetchStatuses)
    FExtendedFetchStatuses[row] = status == SQL_ROW_SUCCESS_WITH_INFO ? SQLUSMALLINT(SQL_ROW_SUCCESS) : status;
}

void TODBCStatement::InitExtFieldsInfo() {
  if (!FRecordSet || FRecordSet->Fields().Empty()) return;
  try {
    FRecordSet->InitExtFieldsInfo();
  } catch (const Exception&) {
    // A result whose tables cannot be told: its columns keep what the server said of them.
  }
}

bool TODBCStatement::ColumnWritable(const TFieldDesc& field) {
  if (!FRecordSet || FRecordSet->Fields().Empty()) return false;
  try {
    if (!FRecordSet->UpdatingTableInfo()) return false;
    const std::vector<TKdFieldDesc*> fields = FRecordSet->GetDataFieldDescs();
    return std::find(fields.begin(), fields.end(), &field) != fields.end();
  } catch (const Exception&) {
    return false;  // the result names no table a change could write
  }
}

std::unique_ptr<TRwSQLGenerator> TODBCStatement::CreateSQLGenerator() { return nullptr; }

std::unique_ptr<TKdRecordSet> TODBCStatement::CreateReaderRecordSet() { return nullptr; }

TRecordWriter& TODBCStatement::UpdateWriter() {
  if (!FUpdateWriter) {
    if (!SQLGenerator()) throw Exception("Positioned changes are not supported on this connection");
    FUpdateWriter = std::make_unique<TRecordWriter>(*FRecordSet, *FSQLGenerator, [this] { return CreateReaderRecordSet(); });
  }
  if (!FColumnCopies.Found()) {
    std::vector<const TFieldDesc*> columns;
    for (SQLSMALLINT i = 1; i <= FOrigIRDs->Count(); ++i) columns.push_back(&ColumnField(size_t(i - 1)));
    FColumnCopies.Find(columns, FRecordSet->Fields());
  }
  // Optimistic concurrency: a row another has changed since it was read is not found.
  FSQLGenerator->RowCheck = FConcurrency == SQL_CONCUR_VALUES ? TRowCheck::rcValues : TRowCheck::rcRowVersion;
  FSQLGenerator->FieldGiven = [this](const TFieldDesc& field) { return FieldGiven(field); };
  return *FUpdateWriter;
}

// ---- the operations ----

void TODBCStatement::RefreshRecord() {
  if (RowIgnored(FCurRecNo)) return;
  if (!PrepareColumnConverters()) return;
  // A static cursor gives its cached values; a keyset-driven or dynamic one
  // reads the row again by its key.
  if (SmartFetchCursor()) {
    FRecordSet->RefetchCurrentRecord();
    FRecordSet->GetRecord(FRecBuf);
  }
  SetRowStatus(FCurRecNo, RowGone() ? SQLUSMALLINT(SQL_ROW_DELETED) : TransferRow(FRecBuf, FCurRecNo));
}

bool TODBCStatement::ChangeRecord(bool add) {
  if (RowIgnored(FCurRecNo)) return true;
  if (BeginRowChange(add)) FinishRowChange();
  else if (FState != TStatementState::ssNeedColumnData) return false;
  return true;
}

void TODBCStatement::DeleteRecord() {
  if (RowIgnored(FCurRecNo)) return;
  const TRecBufPtr row = NewRecBuf(*FRecordSet);
  FRecordSet->GetRecord(row.get());
  UpdateWriter().WriteRecord(TUpdateRecKind::ukDelete, row.get(), row.get());
  // The row keeps its place, marked: a later fetch of it says deleted too.
  // A dynamic cursor finds it gone when it reads its rows again.
  TItemHeader* item = FRecordSet->CurrentItem();
  if (item && FCursorType != TCursorType::ctDynamic) item->Status = TItemStatus::isDeleted;
  SetRowStatus(FCurRecNo, SQL_ROW_DELETED);
  ++FRowsProcessed;
}

bool TODBCStatement::BeginRowChange(bool add) {
  AbandonRowChange();
  if (!PrepareColumnConverters()) return false;
  UpdateWriter();
  FNewRecBuf = NewRecBuf(*FRecordSet);
  if (add) {
    FRecordSet->InitRecord(FNewRecBuf.get());
    FRecordSet->CreateComplexFields(FNewRecBuf.get(), true);
  } else {
    // The new values start as the row's own: unbound and ignored columns stay unchanged.
    FRecordSet->GetRecord(FNewRecBuf.get());
    FRecordSet->EditRecord(FNewRecBuf.get());
  }
  FEditing = !add;
  if (!PutBoundColumns()) {
    AbandonRowChange();
    return false;
  }
  SQLPOINTER token = nullptr;
  if (FindNeededColumn(token)) {
    FState = TStatementState::ssNeedColumnData;
    return false;
  }
  return true;
}

void TODBCStatement::FinishRowChange() {
  FState = TStatementState::ssFetching;
  uint8_t* rec = FNewRecBuf.get();
  try {
    ReconcileCopies(rec);
    if (FEditing) {
      // The cache still holds the row as it was read.
      const TRecBufPtr old = NewRecBuf(*FRecordSet);
      FRecordSet->GetRecord(old.get());
      UpdateWriter().WriteRecord(TUpdateRecKind::ukUpdate, rec, old.get());
      FRecordSet->PostRecord(rec);  // the cache takes the record's values
    } else {
      UpdateWriter().WriteRecord(TUpdateRecKind::ukInsert, rec, rec);
      FRecordSet->AppendRecord(rec);
    }
  } catch (...) {
    AbandonRowChange();
    throw;
  }
  const bool edit = FEditing;
  FNewRecBuf.reset();
  FEditing = false;
  FNeedColumn.clear();
  FGivenColumn.clear();
  ++FRowsProcessed;
  if (edit) {
    FRecordSet->GetRecord(FRecBuf);
    SetRowStatus(FCurRecNo, SQL_ROW_UPDATED);
  } else {
    SetRowStatus(FCurRecNo, SQL_ROW_ADDED);
  }
}

void TODBCStatement::AbandonRowChange() {
  if (FNewRecBuf) {
    if (FEditing) FRecordSet->CancelRecord(FNewRecBuf.get());
    else FRecordSet->FreeComplexFields(FNewRecBuf.get(), true);
    FNewRecBuf.reset();
  }
  FEditing = false;
  FNeedColumn.clear();
  FGivenColumn.clear();
  FPutDataInfo = {};
  if (FState == TStatementState::ssNeedColumnData || FState == TStatementState::ssBoundColumns)
    FState = TStatementState::ssFetching;
}

SQLRETURN TODBCStatement::SetPos(SQLULEN first, SQLULEN end, SQLUSMALLINT operation, bool everyRow) {
  FSetPosRun = {first, first, end, 0, operation, everyRow};
  // SQLRowCount gives the rows a change wrote, of every row of row 0.
  if (operation == SQL_UPDATE || operation == SQL_DELETE || operation == SQL_ADD) FRowsProcessed = 0;
  return RunSetPos(false);
}

SQLRETURN TODBCStatement::RunSetPos(bool completing) {
  TSetPosRun& run = FSetPosRun;
  for (; run.Next < run.End; ++run.Next) {
    const SQLULEN row = run.Next;
    try {
      if (completing) {
        completing = false;
        FinishRowChange();
      } else if (!SetPosition(row, run.Operation)) {
        // Row 0 gives every row a status: one it cannot act on (gone, a hole)
        // failed. The rowset keeps its own status, so later calls say why.
        if (run.EveryRow && run.Operation != SQL_POSITION) TellRowStatus(row, SQL_ROW_ERROR);
        ++run.Failed;
        continue;
      } else {
        bool refused = false;
        switch (run.Operation) {
          case SQL_REFRESH: RefreshRecord(); break;
          case SQL_UPDATE: refused = !ChangeRecord(false); break;
          case SQL_DELETE: DeleteRecord(); break;
          case SQL_ADD: refused = !ChangeRecord(true); break;
          default: break;
        }
        // A value refused before anything was sent fails its row alone.
        if (refused) {
          SetRowStatus(row, SQL_ROW_ERROR);
          ++run.Failed;
          continue;
        }
      }
    } catch (...) {
      // The row's change failed and nothing of it was kept: told as the
      // server's own error (its state and number) for that row, a time-out,
      // a cancel or a lost link as such.
      RecordCurrentFailure(*this, TSQLState::ssHY000, SQLLEN(row) + 1);
      SetRowStatus(row, SQL_ROW_ERROR);
      ++run.Failed;
      continue;
    }
    if (FState == TStatementState::ssNeedColumnData) return SQL_NEED_DATA;
  }
  // Some rows failed, others did not: the call itself succeeded.
  if (run.Failed > 0 && run.Failed < run.End - run.First) return SQL_SUCCESS_WITH_INFO;
  return ODBCResult(MaxErrorCode());
}

// ---- the row's bound values ----

bool TODBCStatement::PutBoundColumns() {
  const SQLSMALLINT count = std::min(FOrigIRDs->Count(), FCurrARDs->Count());
  FNeedColumn.assign(size_t(FOrigIRDs->Count()), false);
  FGivenColumn.assign(size_t(FOrigIRDs->Count()), false);
  for (SQLSMALLINT i = 1; i <= count; ++i) {
    auto& app = static_cast<TAppDesc&>(FCurrARDs->Item(i));
    if (!app.GetDataPtr() && !app.IndicatorPtr() && !app.OctetLengthPtr()) continue;
    const SQLLEN* indicator = app.IndicatorPtr() ? app.GetIndicatorPtrByRow(FCurRecNo) : nullptr;
    const SQLLEN* lengthPtr = app.OctetLengthPtr() ? app.GetOctetLengthPtrByRow(FCurRecNo) : nullptr;
    SQLLEN length = 0;
    if (indicator && LoadLength(indicator) == SQL_NULL_DATA) {
      length = SQL_NULL_DATA;
    } else if (lengthPtr) {
      length = LoadLength(lengthPtr);
      if (length == SQL_COLUMN_IGNORE) continue;  // the row's value stays
      if (length == SQL_DATA_AT_EXEC || length <= SQL_LEN_DATA_AT_EXEC_OFFSET) {
        FNeedColumn[size_t(i - 1)] = true;
        FGivenColumn[size_t(i - 1)] = true;
        continue;
      }
    } else {
      TAppTarget target;
      if (!AppTargetOf(app, *static_cast<const TIRDesc&>(FOrigIRDs->Item(i)).FieldDesc, target)) return false;
      length = IsTextOrMemoDataType(target.DataType) ? SQL_NTS : target.DefLength;
    }
    FGivenColumn[size_t(i - 1)] = true;
    if (!PutColumnData(i - 1, BoundRowValue(app, i), length)) return false;
  }
  // An update with every column unbound or ignored has nothing to say of the row.
  if (FEditing && std::find(FGivenColumn.begin(), FGivenColumn.end(), true) == FGivenColumn.end()) {
    InsertError(SQLLEN(FCurRecNo) + 1, SQL_NO_COLUMN_NUMBER, {}, TSQLState::ss21S02);
    return false;
  }
  return true;
}

const TFieldDesc& TODBCStatement::ColumnField(size_t column) const {
  return *static_cast<const TIRDesc&>(FOrigIRDs->Item(SQLSMALLINT(column + 1))).FieldDesc;
}

bool TODBCStatement::FieldGiven(const TFieldDesc& field) const {
  const int32_t column = FColumnCopies.ColumnOf(field);
  if (column < 0) return false;
  size_t copy = size_t(column);
  do {
    if (copy < FGivenColumn.size() && FGivenColumn[copy]) return true;
    copy = FColumnCopies.NextCopy(copy);
  } while (copy != size_t(column));
  return false;
}

void TODBCStatement::ReconcileCopies(uint8_t* rec) {
  for (const size_t i : FColumnCopies.Copied()) {
    const TFieldDesc& given = ColumnField(i);
    if (i >= FGivenColumn.size() || !FGivenColumn[i] || given.IsBlob()) continue;
    Variant value;
    const bool null = FRecordSet->GetNull(given, rec);
    if (!null) FRecordSet->GetFieldAsVariant(given, rec, value);
    for (size_t j = FColumnCopies.NextCopy(i); j != i; j = FColumnCopies.NextCopy(j)) {
      const TFieldDesc& copy = ColumnField(j);
      if (!FGivenColumn[j]) {
        if (null) FRecordSet->SetNull(copy, rec, true);
        else FRecordSet->PutFieldAsVariant(copy, rec, value);
        continue;
      }
      Variant other;
      const bool otherNull = FRecordSet->GetNull(copy, rec);
      if (!otherNull) FRecordSet->GetFieldAsVariant(copy, rec, other);
      if (null != otherNull || !(value == other))
        throw Exception("The column \"" + Utf16ToUtf8(copy.ResultName()) + "\" is in the result more than once, and its " +
                        "values in the row differ: nothing of the row was written");
    }
  }
}

SQLPOINTER TODBCStatement::BoundRowValue(const TAppDesc& app, SQLSMALLINT column) const {
  TAppTarget target;
  const TFieldDesc& field = *static_cast<const TIRDesc&>(FOrigIRDs->Item(column)).FieldDesc;
  if (!app.GetDataPtr() || !app.TargetFor(field.DataType(), field.SubDataType(), target)) return nullptr;
  return app.GetDataPtrByRow(FCurRecNo, target);
}

bool TODBCStatement::FindNeededColumn(SQLPOINTER& token) {
  for (size_t i = 0; i < FNeedColumn.size(); ++i) {
    if (!FNeedColumn[i]) continue;
    const auto& app = static_cast<const TAppDesc&>(FCurrARDs->Item(SQLSMALLINT(i + 1)));
    token = BoundRowValue(app, SQLSMALLINT(i + 1));
    FPutDataInfo = {.DescNo = int32_t(i)};
    return true;
  }
  if (FState == TStatementState::ssNeedColumnData) FState = TStatementState::ssBoundColumns;
  return false;
}

void TODBCStatement::PutNeededColumnData(const void* data, SQLLEN length) {
  const int32_t column = FPutDataInfo.DescNo;
  if (column < 0 || size_t(column) >= FNeedColumn.size()) {
    AddError(TSQLState::ssHY010);
    return;
  }
  if (PutColumnData(column, data, length, true)) ++FPutDataInfo.Pieces;
}

// Converts the application's value of IRD column `column` (0-based) into
// the new record; a further piece for the same column appends.
bool TODBCStatement::PutColumnData(int32_t column, const void* data, SQLLEN length, bool piece) {
  if (column != FPutDataInfo.DescNo) FPutDataInfo = {.DescNo = column};
  const SQLLEN rowNo = SQLLEN(FCurRecNo) + 1;
  auto& app = static_cast<TAppDesc&>(FCurrARDs->Item(SQLSMALLINT(column + 1)));
  const TFieldDesc& field = *static_cast<const TIRDesc&>(FOrigIRDs->Item(SQLSMALLINT(column + 1))).FieldDesc;
  uint8_t* rec = FNewRecBuf.get();
  if (size_t(column) < FNeedColumn.size() && FNeedColumn[size_t(column)] && FPutDataInfo.Pieces == 0)
    FNeedColumn[size_t(column)] = false;
  if (length == SQL_NULL_DATA) {
    FRecordSet->SetNull(field, rec, true);
    return true;
  }
  TAppTarget target;
  if (!AppTargetOf(app, field, target)) return false;
  if (FPutDataInfo.Pieces > 0 && !TakesPieces(target.DataType, field.DataType())) {
    InsertError(rowNo, column + 1, {}, TSQLState::ssHY019);
    return false;
  }
  if (IsLengthPastAnyValue(length, target.DataType)) {
    InsertError(rowNo, column + 1, {}, TSQLState::ssHY090);
    return false;
  }
  // Text for bytes is their hexadecimal digits, as they are read; pieces
  // join as a parameter's do.
  TParamPiece source{.Data = data, .Length = length, .AppType = target.DataType};
  if (!TakeParamPiece(source, field.DataType(), piece, rowNo, column + 1, true)) return false;
  data = source.Data;
  length = source.Length;
  const uint16_t appType = source.AppType;
  TOnDemandConverter* converter = MSConverterManager().DetectOnDemandConverter(field.DataType(), appType);
  if (!converter) {
    if (field.DataType() != appType || IsTextOrMemoDataType(appType)) {
      InsertError(rowNo, column + 1, {}, TSQLState::ss07006);
      return false;
    }
    FRecordSet->PutField(field, rec, data);
    return true;
  }
  if (field.IsBlob() && !FRecordSet->GetBlob(field, rec)) FRecordSet->CreateComplexField(rec, field);
  TConvertInfo info;
  info.StringHeap = &FRecordSet->StringHeap();
  info.Source = data;
  info.SourceLen = length == SQL_NTS                               ? -1
                   : (appType == dtWStr || appType == dtWideMemo) ? length / 2
                                                                   : length;
  info.WholeSourceLen = true;
  info.SourceScale = app.ConversionScale();
  info.Dest = FRecordSet->GetFieldBuf(rec, field).Buffer;
  info.DestOffset = FPutDataInfo.DataOffset;
  info.DestLen = field.Length;
  info.DestScale = field.Scale;
  info.IgnoreConvertErrors = true;
  info.FormatSettingsPtr = &Connection().CustomFormatSettings();
  FRecordSet->SetNull(field, rec, false);
  const TConvertStatus status = converter->FPutDataConverter(info);
  TSQLState state = ConvertStatusState(uint8_t(status));
  if (status == TConvertStatus::csStringTruncated || status == TConvertStatus::csBinaryTruncated)
    state = TSQLState::ss22001;
  if (state != TSQLState::ssSuccess) InsertError(rowNo, column + 1, {}, state);
  if (IsErrorState(state)) return false;
  FPutDataInfo.DataOffset = info.DestLen;
  FRecordSet->KeepTextLength(field, rec, info.DestLen);
  return true;
}

}  // namespace tarnell
