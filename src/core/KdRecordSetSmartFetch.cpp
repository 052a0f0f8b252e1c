// Smart fetch of TKdRecordSet: the open describes the query ("1=0" added to
// its condition), reads the key values of every row, and from then on a
// record's full row is read when the record is first read, together with
// the records around it that still hold only their keys (up to FetchRows),
// in one statement that selects them by key. With a live block only the
// rows read last keep their full values: the block before goes back to keys.
//
// The texts come from the record set's SQL generator. The command runs them
// as they stand (no parameter scan), so the owner's parameters stay bound to
// the query's own markers; the key markers of a by-key read are added behind
// them and removed before the next one. Closing gives the command its text back.
//
// The key query may carry further fields (PrefetchedFields): a record that
// holds only its keys holds them too. With NotFetchPrefetchedFields a record
// is read as it is, and its full row only when a field beyond those is asked
// for (EnsureRecordData).
//
// Each record carries its fetch state in a byte after its data. Copies of a
// record outside the cache (GetRecord) share its large values by address:
// they hold until the next read of another record.
#include <algorithm>
#include <cstring>

#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "core/RwSQLGenerator.h"

namespace tarnell {

namespace {
constexpr uint8_t KeysOnly = 0;
constexpr uint8_t FullRow = 1;
// Rows per block while the keys are read: keys are small, and blocks of one
// rowset (often one row) would cost a block header per key.
constexpr int32_t KeyBlockRows = 1000;
// Records read by key in one request at most: a condition of more key terms
// costs the server more to compile than a second request costs (and some
// servers refuse an expression that deep).
constexpr int64_t MaxRowsByKey = 500;
}  // namespace

void TKdRecordSet::SetSmartFetchState(TSmartFetchState value) {
  FSmartFetchState = value;
}

// ---- open and close ----

void TKdRecordSet::OpenSmartFetch() {
  KD_ASSERT(!FPrepared, "A smart-fetch record set opens unprepared");
  KD_ASSERT(SQLGenerator != nullptr, "Smart fetch needs a SQL generator");
  TKdCommand* command = GetCommand();
  FSmartUserSQL = command->UserSQL();
  FSmartNativeSQL = command->SQL();
  FSmartParamsInfo = command->ParamsInfo();
  FSmartParams.clear();
  for (TParamDesc* param : command->Params()) FSmartParams.push_back(param);
  FSmartSQLSaved = true;
  try {
    FSmartFetchState = TSmartFetchState::sfMetaInfo;
    SetCommandText(SQLGenerator->GenerateSmartFetchMetaInfoSQL());
    // The fields always come from this describe, laid out with room for the fetch state.
    ExecFetch(false);
    CloseCommand();
    FSmartFetchState = TSmartFetchState::sfKeyOnly;
    FetchKeys();
    FSmartFetchState = TSmartFetchState::sfDataByKey;
    PrepareDataByKey();
  } catch (...) {
    try {
      CloseCommand();
    } catch (...) {
      // The open's own error tells what happened.
    }
    RestoreSmartFetchSQL();
    throw;
  }
}

void TKdRecordSet::FetchKeys() {
  const std::vector<TKdFieldDesc*> keys = GetKeyFieldDescs();
  if (keys.empty()) throw ESmartFetchError("Key fields not found");
  PrefetchedFieldDescs(keys);  // a name that is no field's is refused before anything runs
  WideString sql = GetKeyValuesSQL ? GetKeyValuesSQL() : WideString();
  if (sql.empty()) sql = SQLGenerator->GenerateSmartFetchKeyOnlySQL(FPrefetchedFields);
  SetCommandText(sql);
  std::vector<int32_t> columns;
  for (TFieldDesc* field : FFields) columns.push_back(field->ActualFieldNo);
  const int32_t rows = FFetchRows;
  auto restore = [&] {
    FFetchRows = rows;
    int i = 0;
    for (TFieldDesc* field : FFields) field->ActualFieldNo = columns[size_t(i++)];
  };
  try {
    ExecCommand(1, 0);
    TFieldDescs received;
    DescribeResultFields(received);
    SyncKeyOnlyFields(received);
    FFetchRows = std::max(rows, KeyBlockRows);
    FNoCountData = false;
    FetchAll();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  CloseCommand();
  FNoCountData = true;  // every key is in: no more rows come
  SetToBegin();
  if (KeysRepeat(keys)) throw ESmartFetchError("The key fields do not tell the rows apart");
}

bool TKdRecordSet::KeysRepeat(const std::vector<TKdFieldDesc*>& keys) {
  const auto compare = [&](void* a, void* b) {
    for (TKdFieldDesc* key : keys) {
      const bool nullA = GetNull(*key, a), nullB = GetNull(*key, b);
      if (nullA != nullB) return nullA ? -1 : 1;
      if (nullA) continue;
      if (const int order = CompareFields(a, b, *key, {}, false); order != 0) return order;
    }
    return 0;
  };
  std::vector<void*> records;
  for (TItemHeader* item = FirstItem(); item; item = item->Next) records.push_back(ItemRecord(item));
  std::sort(records.begin(), records.end(), [&](void* a, void* b) { return compare(a, b) < 0; });
  return std::adjacent_find(records.begin(), records.end(),
                            [&](void* a, void* b) { return compare(a, b) == 0; }) != records.end();
}

void TKdRecordSet::DescribeResultFields(TFieldDescs& received) {
  std::swap(FFields, received);
  try {
    AddResultFieldDescs();
  } catch (...) {
    std::swap(FFields, received);
    throw;
  }
  std::swap(FFields, received);
}

namespace {

// A received column holds the values of a field: the same type on the
// server and here, and the same column of the same name (by the record
// set's case rule).
bool Corresponds(const TKdFieldDesc& own, const TKdFieldDesc& received, bool caseSensitive) {
  return own.DBType == received.DBType && own.DBLength == received.DBLength && own.DBScale == received.DBScale &&
         own.DataType() == received.DataType() &&
         (caseSensitive ? own.ActualName == received.ActualName : SameTextAscii(own.ActualName, received.ActualName));
}

[[noreturn]] void RaiseFieldsDiffer() {
  throw ESmartFetchError("Fields of received result set do not correspond to fields of source dataset");
}

bool SameTable(const TKdFieldDesc& own, const TKdFieldDesc& received) {
  return own.TableInfo && received.TableInfo &&
         SameTextAscii(own.TableInfo->TableName(), received.TableInfo->TableName());
}

}  // namespace

void TKdRecordSet::SyncKeyOnlyFields(const TFieldDescs& received) {
  if (received.Empty()) throw ESmartFetchError("Key fields not found");
  for (TFieldDesc* field : FFields)
    if (field->FieldDescKind == TFieldDescKind::fdkData) field->ActualFieldNo = -1;
  std::vector<TKdFieldDesc*> present;
  for (TFieldDesc* r : received) {
    const auto& column = static_cast<const TKdFieldDesc&>(*r);
    auto* own = static_cast<TKdFieldDesc*>(FFields.FindField(column.Name));
    if (own && own->HasParent()) own = nullptr;
    // A column the server adds for a table's key (browse mode) is no field's
    // unless a field of that table has its name.
    if (column.Hidden && column.TableInfo && (!own || !SameTable(*own, column))) continue;
    if (!own) throw ESmartFetchError("Key fields not found");
    if (!Corresponds(*own, column, IsCaseSensitive())) RaiseFieldsDiffer();
    own->ActualFieldNo = column.ActualFieldNo;
    present.push_back(own);
  }
  FKeyOnlyFields = std::move(present);
}

void TKdRecordSet::SyncDataByKeyFields(const TFieldDescs& received) {
  const int count = received.Count();
  if (FFields.Count() < count) RaiseFieldsDiffer();
  for (int i = 0; i < count; ++i)
    if (!Corresponds(static_cast<const TKdFieldDesc&>(*FFields[i]), static_cast<const TKdFieldDesc&>(*received[i]),
                     IsCaseSensitive()))
      RaiseFieldsDiffer();
  // Fields of the record set's own (calculated, cached) are no columns of the result.
  for (int i = count; i < FFields.Count(); ++i)
    if (FFields[i]->FieldDescKind == TFieldDescKind::fdkData) RaiseFieldsDiffer();
  for (int i = 0; i < count; ++i) FFields[i]->ActualFieldNo = received[i]->ActualFieldNo;
}

std::vector<TKdFieldDesc*> TKdRecordSet::PrefetchedFieldDescs(const std::vector<TKdFieldDesc*>& keys) {
  std::vector<TKdFieldDesc*> fields;
  for (const WideString& name : SplitFieldNames(FPrefetchedFields)) {
    auto* field = &static_cast<TKdFieldDesc&>(*FieldByName(name));
    if (std::find(keys.begin(), keys.end(), field) == keys.end() &&
        std::find(fields.begin(), fields.end(), field) == fields.end())
      fields.push_back(field);
  }
  return fields;
}

void TKdRecordSet::PrepareDataByKey() {
  if (!FSmartFetchInfo) FSmartFetchInfo = std::make_unique<TSmartFetchInfo>();
  FSmartFetchInfo->KeyFieldDescs = GetKeyFieldDescs();
  if (FSmartFetchInfo->KeyFieldDescs.empty()) throw ESmartFetchError("Key fields not found");
  FSmartFetchInfo->ParamsInfo = FSmartParamsInfo;
  SQLGenerator->PrepareSmartFetchDataByKeySQL(FSmartNativeSQL, *FSmartFetchInfo);
  FFirstFetchedItem = nullptr;
  FDataFieldsWasSynchronized = false;
}

void TKdRecordSet::SetCommandText(const WideString& sql) {
  if (sql.empty()) throw ESmartFetchError("Only SELECT statement is allowed");
  GetCommand()->SetSQLAsIs(sql, sql);
}

void TKdRecordSet::RemoveKeyParams() {
  TParamDescs& params = GetCommand()->Params();
  for (int i = params.Count() - 1; i >= 0; --i)
    if (std::find(FSmartParams.begin(), FSmartParams.end(), params[i]) == FSmartParams.end()) params.Delete(i);
}

void TKdRecordSet::RestoreSmartFetchSQL() {
  if (!FSmartSQLSaved) return;
  FSmartSQLSaved = false;
  RemoveKeyParams();
  GetCommand()->SetSQLAsIs(FSmartUserSQL, FSmartNativeSQL);
  GetCommand()->SetParamsInfo(FSmartParamsInfo);
  if (FSmartFetchState != TSmartFetchState::sfNone) FSmartFetchState = TSmartFetchState::sfMetaInfo;
  FFirstFetchedItem = nullptr;
}

// ---- reading rows by key ----

void TKdRecordSet::InitRecordPart(void* recBuf) {
  TMemData::InitRecordPart(recBuf);
  if (FSmartFetchState == TSmartFetchState::sfDataByKey)
    static_cast<uint8_t*>(recBuf)[FSmartFetchStateOffset] = FullRow;
}

bool TKdRecordSet::NeedsData(TItemHeader* item) {
  return item && item->Status != TItemStatus::isDeleted && FetchStateOf(item) == KeysOnly;
}

bool TKdRecordSet::HoldsWithKeys(const TFieldDesc& field) const {
  return field.FieldDescKind != TFieldDescKind::fdkData ||
         std::find(FKeyOnlyFields.begin(), FKeyOnlyFields.end(), &field) != FKeyOnlyFields.end();
}

void TKdRecordSet::EnsureRecordData(void* recBuf, const TFieldDesc* field) {
  if (!NotFetchPrefetchedFields || FSmartFetchState != TSmartFetchState::sfDataByKey || FIsFetchingDataByKey ||
      Bof() || Eof() || (field && HoldsWithKeys(*field)))
    return;
  TItemHeader* item = CurrentItem();
  if (!NeedsData(item)) return;
  const TItemHeader* asked = item;
  EnsureItemFetched(item);
  // The copy stands for a record that is gone: nothing can fill it.
  if (item != asked) throw ESmartFetchError("Record is not found");
  if (recBuf != ItemRecord(item)) TMemData::GetRecord(recBuf);
}

void TKdRecordSet::GetRecord(void* recBuf) {
  if (FSmartFetchState == TSmartFetchState::sfDataByKey && !FIsFetchingDataByKey && !NotFetchPrefetchedFields &&
      !Bof() && !Eof()) {
    // A record gone from the server moves the cursor on to the next (or,
    // at the end, the previous) record; with none left there is no record.
    TItemHeader* item = CurrentItem();
    if (NeedsData(item)) EnsureItemFetched(item);
  }
  TMemData::GetRecord(recBuf);
}

void TKdRecordSet::EnsureItemFetched(TItemHeader*& item) {
  // Each pass reads a run by key; a run whose every record vanished moves
  // the cursor on, so the passes are bounded by the records of the cache.
  bool changed = false;
  while (NeedsData(item)) {
    if (FLiveBlockOnSmartFetch) DropLiveBlock();
    // The run: the item and the records in state 0 after it, up to FetchRows
    // (and as many as the server takes keys of), then those before it when
    // fewer follow.
    const int32_t runLength = ByKeyRunLength();
    TItemHeader* first = item;
    int32_t count = 1;
    for (TItemHeader* next = item->Next; next && count < runLength && NeedsData(next); next = next->Next) ++count;
    while (count < runLength && NeedsData(first->Prev)) {
      first = first->Prev;
      ++count;
    }
    FFirstFetchedItem = first;
    FetchDataByKey(first, count);
    // A row of the run was refused, perhaps this one: read alone, it fails alone.
    if (count > 1 && NeedsData(item)) FetchDataByKey(item, 1);
    // Vanished records leave the cache unless kept; the cursor follows its record.
    TItemHeader* it = first;
    for (int32_t i = 0; i < count && it; ++i) {
      TItemHeader* next = it->Next;
      if (it->Status == TItemStatus::isDeleted && FetchStateOf(it) == KeysOnly && !KeepVanishedRecords) {
        RemoveVanished(it);
        changed = true;
      }
      it = next;
    }
    item = CurrentItem();
  }
  if (changed && OnDataChanged) OnDataChanged();
}

int32_t TKdRecordSet::ByKeyRunLength() const {
  const int64_t keys = int64_t(FSmartFetchInfo->KeyFieldDescs.size());
  const int64_t room = int64_t(MaxParamsPerRequest()) - int64_t(FSmartParams.size());
  return int32_t(std::clamp<int64_t>(std::min(room / keys, MaxRowsByKey), 1, FFetchRows));
}

void TKdRecordSet::RemoveVanished(TItemHeader* item) {
  if (item == FFirstFetchedItem) FFirstFetchedItem = item->Next;
  TItemHeader* neighbour = item->Next ? item->Next : item->Prev;
  UnlinkItem(item);
  --FRecordCount;
  RenumberItems(neighbour, 1);
}

void TKdRecordSet::FetchDataByKey(TItemHeader* first, int32_t count) {
  FIsFetchingDataByKey = true;
  try {
    if (OnConnectRequest) OnConnectRequest();
    RunDataByKey(first, count);
  } catch (...) {
    FIsFetchingDataByKey = false;
    try {
      if (OnDisconnectRequest) OnDisconnectRequest();
    } catch (...) {
      // The read's own error tells what happened.
    }
    throw;
  }
  FIsFetchingDataByKey = false;
  if (OnDisconnectRequest) OnDisconnectRequest();
}

void TKdRecordSet::RunDataByKey(TItemHeader* first, int32_t count) {
  TBlockHeader* block = nullptr;
  int32_t rows = 0;
  try {
    CloseCommand();
    RemoveKeyParams();
    TRwParamsInfo info;
    SetCommandText(SQLGenerator->GenerateSmartFetchDataByKeySQL(*FSmartFetchInfo, info, first, count));
    ExecCommand(1, 0);
    // Once per open: the rows read by key fill the fields only where their
    // columns are the fields' own (the table may have changed since the open).
    if (!FDataFieldsWasSynchronized) {
      TFieldDescs received;
      DescribeResultFields(received);
      SyncDataByKeyFields(received);
      FDataFieldsWasSynchronized = true;
    }
    GetCommand()->SetCursorState(TCursorState::csFetching);
    PrepareBlockFetch(false);
    block = BlockMan().AllocBlock(uint16_t(FFetchRows), true);
    // A row of which a value is refused fails alone: the rows around it are
    // taken, and the refused one keeps its keys, to fail when it is read.
    std::exception_ptr refusal;
    bool endedByRefusal = false;
    do {
      for (int i = 0; i < block->ItemCount; ++i) InitRecordPart(BlockRecord(block, i));
      endedByRefusal = ReadRowsByKey(block, rows, refusal);
      // Plain before the keys are compared: the cached keys were decrypted as they came.
      if (FHasEncryptedFields) DecryptBlockRecords(block, rows);
      MergeFetchedRows(block, rows, first, count);
    } while (endedByRefusal);
    BlockMan().FreeBlock(block, true);
    block = nullptr;
    CloseCommand();
    if (refusal && count == 1) std::rethrow_exception(refusal);
    // Records the read did not find are gone from the server; with a row
    // refused, the refused one is among them, and they are read again.
    if (!refusal) MarkUnfetchedDeleted(first, count);
  } catch (...) {
    if (block) {
      FreeBlockValues(block, block->ItemCount);
      BlockMan().FreeBlock(block, true);
    }
    try {
      CloseCommand();
    } catch (...) {
    }
    throw;
  }
}

bool TKdRecordSet::SameKeys(void* record1, void* record2) {
  for (TKdFieldDesc* key : FSmartFetchInfo->KeyFieldDescs) {
    const bool null1 = GetNull(*key, record1), null2 = GetNull(*key, record2);
    if (null1 != null2) return false;
    if (!null1 && CompareFields(record1, record2, *key, {}, false) != 0) return false;
  }
  return true;
}

bool TKdRecordSet::ReadRowsByKey(TBlockHeader* block, int32_t& rows, std::exception_ptr& refusal) {
  try {
    FetchRowsIntoBlock(block, false, rows);
  } catch (const ERefusedRow& e) {
    // The first row refused; a server error behind it ends the read.
    if (!e.Following().empty()) throw;
    if (!refusal) refusal = std::current_exception();
    rows = 0;
    return true;
  }
  // A failure kept behind the block's rows: a refused row goes on to the
  // rows after it; any other failure fails the read, as one in its first row does.
  bool endsRows = false;
  const std::exception_ptr kept = TakeFailureAfterRows(endsRows);
  if (!kept) return false;
  try {
    std::rethrow_exception(kept);
  } catch (const ERefusedRow& e) {
    if (endsRows || !e.Following().empty()) throw;
    if (!refusal) refusal = kept;
  }
  return true;
}

void TKdRecordSet::MarkUnfetchedDeleted(TItemHeader* first, int32_t count) {
  TItemHeader* item = first;
  for (int32_t i = 0; i < count && item; ++i, item = item->Next)
    if (NeedsData(item)) item->Status = TItemStatus::isDeleted;
}

void TKdRecordSet::MergeFetchedRows(TBlockHeader* block, int32_t rows, TItemHeader* first, int32_t count) {
  std::vector<bool> taken(size_t(rows), false);
  TItemHeader* item = first;
  for (int32_t i = 0; i < count && item; ++i, item = item->Next) {
    if (!NeedsData(item)) continue;
    uint8_t* record = ItemRecord(item);
    for (int32_t r = 0; r < rows; ++r) {
      if (taken[size_t(r)] || !SameKeys(record, BlockRecord(block, r))) continue;
      taken[size_t(r)] = true;
      // The row's values move into the record: the block lets go of them.
      if (FHasComplexFields) FreeComplexFields(record, true);
      std::memcpy(record, BlockRecord(block, r), size_t(FSmartFetchStateOffset));
      FetchStateOf(item) = FullRow;
      item->Status = TItemStatus::isUnmodified;
      item->UpdateResult = TUpdateRecAction::urNone;
      break;
    }
  }
  if (FHasComplexFields)
    for (int32_t r = 0; r < rows; ++r)
      if (!taken[size_t(r)]) FreeComplexFields(BlockRecord(block, r), true);
}

// ---- giving full rows back ----

void TKdRecordSet::DropItemData(TItemHeader* item) {
  uint8_t* record = ItemRecord(item);
  for (TFieldDesc* field : FFields) {
    if (HoldsWithKeys(*field)) continue;
    KeepTextLength(*field, record, 0);
    if (field->IsComplex()) {
      FreeComplexField(record, *field);
      std::memset(record + field->Offset, 0, size_t(field->Size));
    }
    SetNull(*field, record, true);
  }
  FetchStateOf(item) = KeysOnly;
}

void TKdRecordSet::DropLiveBlock() {
  TItemHeader* item = FFirstFetchedItem;
  for (int32_t i = 0; i < FFetchRows && item; ++i, item = item->Next) {
    if (item->Status == TItemStatus::isDeleted) continue;
    if (FetchStateOf(item) != FullRow) break;
    DropItemData(item);
  }
  FFirstFetchedItem = nullptr;
}

void TKdRecordSet::ReleaseFetchedRows() {
  if (FSmartFetchState != TSmartFetchState::sfDataByKey) return;
  for (TItemHeader* item = FirstItem(); item; item = item->Next) {
    // A record a refresh found gone was kept in its place for its rowset:
    // read again with its rowset, it leaves the cache then (the records
    // before the next rowset keep their numbers).
    if (item->Status == TItemStatus::isDeleted && FetchStateOf(item) == KeysOnly && !KeepVanishedRecords)
      item->Status = TItemStatus::isUnmodified;
    else if (item->Status != TItemStatus::isDeleted && FetchStateOf(item) == FullRow)
      DropItemData(item);
  }
  FFirstFetchedItem = nullptr;
}

void TKdRecordSet::RefetchCurrentRecord() {
  TItemHeader* item = CurrentItem();
  if (FSmartFetchState != TSmartFetchState::sfDataByKey || !item || item->Status == TItemStatus::isDeleted) return;
  if (FetchStateOf(item) == FullRow) DropItemData(item);
  // Only this record: the run must not reach into the rows around it. Gone,
  // it keeps its place, so the rowset's other rows keep theirs.
  const int32_t rows = FFetchRows;
  const bool live = FLiveBlockOnSmartFetch;
  const bool keep = KeepVanishedRecords;
  FFetchRows = 1;
  FLiveBlockOnSmartFetch = false;
  KeepVanishedRecords = true;
  const auto restore = [&] {
    FFetchRows = rows;
    FLiveBlockOnSmartFetch = live;
    KeepVanishedRecords = keep;
  };
  try {
    EnsureItemFetched(item);
  } catch (...) {
    restore();
    throw;
  }
  restore();
}

}  // namespace tarnell
