/*
 * Runs a command and stores its rows in the block cache inherited from TMemData, or hands them
 * past the cache into outer records and columns. OpenCore leads through ExecFetch to Fetch and
 * FetchOneBlock; when outer fetching starts, ReadOuterRow delivers the rows instead. Both paths
 * are steered by the command's cursor state and FEOF, and both hold an error that stops the rows.
 * The key and data field lists rest on InitExtFieldsInfo, which ties fields to tables, so
 * ClearCachedFieldDescs must run whenever the fields, key fields or updating table change.
 */
#include "core/KdRecordSet.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/KdProps.h"
#include "core/RwSQLGenerator.h"

namespace tarnell {

// ---- TKdFieldDesc ----

void TKdFieldDesc::Assign(const TFieldDesc& source) {
  const auto* kd = dynamic_cast<const TKdFieldDesc*>(&source);
  // Checked before anything is copied, so a descriptor of another class leaves this one as it was.
  KD_ASSERT(kd != nullptr, "TKdFieldDesc.Assign needs a TKdFieldDesc");
  TFieldDesc::Assign(source);
  DBType = kd->DBType;
  DBLength = kd->DBLength;
  DBScale = kd->DBScale;
  MapRule = kd->MapRule;
  MapLength = kd->MapLength;
  MapScale = kd->MapScale;
  SetOnDemandConverter(kd->OnDemandConverter, kd->FMappedDataType);
}

void TKdFieldDesc::ClearMapping() {
  MapRule.reset();
  MapLength = MapScale = -1;
  SetOnDemandConverter(nullptr, 0);
}

// Keeps one result per value of quoteNames, each with the name it was built from. MatchColumnsInfo
// may rewrite ActualName; the comparison then fails and the text is built anew. The returned
// reference is to the slot itself, so a later rebuild changes what it shows.
const WideString& TKdFieldDesc::ActualNameQuoted(const TSQLInfo& info, bool quoteNames) {
  const int slot = quoteNames ? 1 : 0;
  if (FQuotedFor[slot] != ActualName || FQuotedNames[slot].empty()) {
    FQuotedFor[slot] = ActualName;
    FQuotedNames[slot] = quoteNames || info.QuotesNeeded(ActualName) ? info.Quote(ActualName) : ActualName;
  }
  return FQuotedNames[slot];
}

namespace {
std::unique_ptr<TFieldDesc> NewKdFieldDesc(TRecordSetClass recordSetClass) {
  return std::make_unique<TKdFieldDesc>(recordSetClass);
}
}  // namespace

// ---- TKdRecordSet ----

TKdRecordSet::TKdRecordSet() = default;

TKdRecordSet::~TKdRecordSet() {
  // The cache's destructor closes too, but by then the command is gone.
  try {
    Close();
  } catch (...) {
  }
  // CloseCore frees these as well, but a Close that threw may not have got that far.
  // FreeOuterRecords empties its slots, so a second run finds nothing to free.
  FreeOuterRecords();
  FreeFetchBuffer();
}

// Creates the command on first use and gives it the trim setting the set holds at that moment;
// later changes reach it through SetTrimFixedChar.
TKdCommand* TKdRecordSet::GetCommand() {
  if (!FCommand) {
    FCommand = NewCommand();
    FCommand->SetTrimFixedChar(FTrimFixedChar);
  }
  return FCommand.get();
}

// Creates the list on demand, as its table class comes from the command. Code that only wants to
// clear or look up tables tests FTablesInfo instead, so that it does not create one.
TKdTablesInfo& TKdRecordSet::TablesInfo() {
  if (!FTablesInfo) FTablesInfo = std::make_unique<TKdTablesInfo>(GetCommand()->GetTableInfoClass());
  return *FTablesInfo;
}

void TKdRecordSet::SetSQL(WideStringView value) {
  FOriginalSQL = WideString(value);
  GetCommand()->SetSQL(value);
}

void TKdRecordSet::SetTrimFixedChar(bool value) {
  TMemData::SetTrimFixedChar(value);
  GetCommand()->SetTrimFixedChar(value);
}

TFieldDescClass TKdRecordSet::GetFieldDescType() const { return NewKdFieldDesc; }

void TKdRecordSet::LayoutRecordBuffer() {
  TMemData::LayoutRecordBuffer();
  // An offset of -1 means that the record has no such part; GetChanged, SetChanged and
  // ClearChangedIndicators test for it.
  FChangedIndicatorOffset = -1;
  FSmartFetchStateOffset = -1;
  if (FInsertAllSetFields) {
    // One bit per field, placed right after the null indicators, then padded to an even size. With
    // 17 fields and an offset of 40 the bits take (17 + 7) / 8 = 3 bytes, and the size of 43
    // becomes 44.
    FChangedIndicatorOffset = FDataSize + NullIndicatorsSize();
    FRecordSize = FChangedIndicatorOffset + (FFields.Count() + 7) / 8;
    FRecordSize += FRecordSize & 1;
  }
  // A text slot holds its value zero-ended; a value with U+0000 inside keeps
  // its length in a word of its own (TextLength). Before the smart-fetch
  // state: a row read by key brings its values and their lengths.
  for (TFieldDesc* field : FFields) {
    if (!IsDataField(*field) || field->DataType() < dtAStr || field->DataType() > dtExtWStr) continue;
    field->TextLengthOffset = FRecordSize;
    FRecordSize += int32_t(sizeof(int32_t));
  }
  if (FSmartFetchState != TSmartFetchState::sfNone) {
    FSmartFetchStateOffset = FRecordSize;
    FRecordSize += 2;
  }
}

// FieldNo counts from 1 and 0 means a field without a bit. Field 10 has bit 9, which is bit 1 of
// the second byte. Without the indicators every field reads as unchanged.
bool TKdRecordSet::GetChanged(const TFieldDesc& field, const void* recBuf) const {
  if (FChangedIndicatorOffset < 0 || field.FieldNo == 0) return false;
  const int bit = field.FieldNo - 1;
  return (static_cast<const uint8_t*>(recBuf)[FChangedIndicatorOffset + bit / 8] >> (bit % 8)) & 1;
}

void TKdRecordSet::SetChanged(const TFieldDesc& field, void* recBuf, bool value) {
  if (FChangedIndicatorOffset < 0 || field.FieldNo == 0) return;
  const int bit = field.FieldNo - 1;
  // The byte is shared by eight fields, so only this field's bit may be altered.
  uint8_t& byte = static_cast<uint8_t*>(recBuf)[FChangedIndicatorOffset + bit / 8];
  byte = value ? uint8_t(byte | (1u << (bit % 8))) : uint8_t(byte & ~(1u << (bit % 8)));
}

void TKdRecordSet::ClearChangedIndicators(void* recBuf) {
  if (FChangedIndicatorOffset < 0) return;
  std::memset(static_cast<uint8_t*>(recBuf) + FChangedIndicatorOffset, 0, size_t(FFields.Count() + 7) / 8);
}

// ---- lifecycle ----

bool TKdRecordSet::InitFieldsWhenPreparing() { return GetCommand()->CommandType() == TCommandType::ctCursor; }

void TKdRecordSet::PrepareCore() { GetCommand()->Prepare(); }

// The table list described the statement that is being given up, so it is emptied too.
void TKdRecordSet::UnPrepareCore() {
  GetCommand()->Unprepare();
  if (FTablesInfo) FTablesInfo->Clear();
}

// Clears what the last result left behind, then executes and starts fetching. If that fails, the
// cursor state is taken back so that the set can be opened again.
void TKdRecordSet::OpenCore(bool disableInitFields) {
  FWaitForFetchBreak = false;
  FFetchFailure = nullptr;
  KeepFailureAfterRows(nullptr, false);
  FNoCountData = false;
  FEOF = false;
  FOuterFetchActive = false;
  FreeOuterRecords();  // laid out for the last result's fields
  FOuterColumns.clear();
  // Must be emptied together with FOuterColumns: SetOuterColumns would otherwise take an equal
  // request as already in force and leave the columns unbound.
  FOuterRequest.clear();
  try {
    if (FSmartFetchState != TSmartFetchState::sfNone) OpenSmartFetch();
    else ExecFetch(disableInitFields);
  } catch (...) {
    TKdCommand* command = GetCommand();
    if (!FPrepared) UnPrepareCore();
    // A state beyond csExecuting would make the next Fetch believe that a result is open. A
    // prepared set keeps its preparation and returns to csPrepared.
    if (command->GetCursorState() > TCursorState::csExecuting)
      command->SetCursorState(FPrepared ? TCursorState::csPrepared : TCursorState::csInactive);
    throw;
  }
}

// Makes the set active without executing anything, so that AppendInMemory can supply the rows. On
// a set already active it does nothing, and the position is kept.
void TKdRecordSet::OpenInMemory() {
  if (FActive) return;
  ResetPosition();
  FEOF = false;
  FActive = true;
}

void TKdRecordSet::AppendInMemory(void* recBuf) {
  KD_ASSERT(FActive, "AppendInMemory before OpenInMemory");
  // AddRecord works from the current position, so moving to the end first keeps the records in the
  // order of the calls.
  SetToEnd();
  AddRecord(recBuf);
}

// Drops the state of the result, including held failures and outer records. Resetting
// FExtFieldsInfoInited makes the next InitExtFieldsInfo tie the fields to their tables again.
void TKdRecordSet::CloseCore() {
  FFetchFailure = nullptr;
  KeepFailureAfterRows(nullptr, false);
  FNoCountData = false;
  FOuterFetchActive = false;
  FreeOuterRecords();
  FExtFieldsInfoInited = false;
  FreeFetchBuffer();
  RestoreSmartFetchSQL();
}

void TKdRecordSet::CloseCommand() {
  TKdCommand* command = GetCommand();
  command->Close();
  command->SetCursorState(TCursorState::csInactive);
  command->SetCommandType(TCommandType::ctUnknown);
}

void TKdRecordSet::ClearData() {
  TMemData::ClearData();  // frees every block, the reused one too
  // The block is already freed here; a pointer left behind would lead FetchOneBlock to refill
  // released memory.
  FReusedBlock = nullptr;
  FFirstFetchedItem = nullptr;
}

void TKdRecordSet::ClearFields() {
  // The cached lists and FIdentityField point at the descriptors, so they are dropped before the
  // descriptors go.
  ClearCachedFieldDescs();
  TMemData::ClearFields();
  // The tables were those of the fields' origins.
  if (FTablesInfo) FTablesInfo->Clear();
  FForceInitFieldsOnFetch = false;
}

void TKdRecordSet::Disconnect() {
  UnPrepareCore();
  FPrepared = false;
}

// Rows still to be fetched need the connection. A command that is merely prepared is refused too,
// as only the inactive and fetched states pass.
bool TKdRecordSet::CanDisconnect() {
  const TCursorState state = GetCommand()->GetCursorState();
  return state == TCursorState::csInactive || state == TCursorState::csFetched;
}

// Executes once, or as a batch when there is an offset, more than one iteration or an array in the
// first parameter. The first parameter's array size speaks for all of them.
void TKdRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  TKdCommand* command = GetCommand();
  if (iters == 1 && offset == 0 && (command->Params().Count() == 0 || command->Params()[0]->GetArraySize() <= 1)) {
    // Resets what an earlier batch may have left in the command, so that this execution covers
    // exactly one set of values.
    command->SetProp(propBatchIters, int32_t{1});
    command->SetProp(propBatchOffset, int32_t{0});
    command->Execute();
  } else {
    command->ExecuteBatch(iters, offset);
  }
  // A break requested up to now is dropped; CheckBeforeFetch would otherwise refuse the first
  // block of the new result.
  FWaitForFetchBreak = false;
}

// Executes, describes the fields when needed and fetches the first block or all rows.
// AfterExecFetch learns how the fetching went; a failure of the execution itself passes without
// it.
void TKdRecordSet::ExecFetch(bool disableInitFields) {
  TKdCommand* command = GetCommand();
  const int32_t iters = command->Params().Count() > 0 ? command->Params()[0]->GetArraySize() : 1;
  ExecCommand(iters, 0);
  // A prepared set normally has its fields already and describes them again only if
  // InitFieldsWhenFetching asks for it. ForceFieldCheckAfterExec overrides the caller's wish to
  // skip the step.
  if ((!disableInitFields || ForceFieldCheckAfterExec()) && (!FPrepared || InitFieldsWhenFetching())) InitFields();
  // Rows read past the cache are read by the caller, from the first.
  FOuterFetchActive = FFetchToOuterBuffer && FUniDirectional && !FHasEncryptedFields && StartOuterFetch();
  // No block is read on this path. The cursor is moved to csFetching all the same, so that the
  // state shows rows still to come.
  if (FOuterFetchActive) {
    if (command->GetCursorState() < TCursorState::csFetching) command->SetCursorState(TCursorState::csFetching);
    if (AfterExecFetch) AfterExecFetch(true);
    return;
  }
  try {
    if (FFetchAll) FetchAll();
    else Fetch(false);
  } catch (...) {
    if (AfterExecFetch) AfterExecFetch(false);
    throw;
  }
  if (AfterExecFetch) AfterExecFetch(true);
}

// ---- fetching ----

void TKdRecordSet::CheckBeforeFetch(bool& cancel) {
  // Raised before OnBeforeFetch runs, so a break always ends in an exception, whereas a cancel by
  // the callback ends quietly.
  if (FWaitForFetchBreak) throw Exception("Query opening was canceled during data fetching");
  cancel = false;
  if (OnBeforeFetch) OnBeforeFetch(cancel);
  const TCursorState state = GetCommand()->GetCursorState();
  // A canceled result counts as fetched to its end, so later calls of Fetch return false without
  // reading more rows.
  if (cancel && (state == TCursorState::csFetching || state == TCursorState::csFetchingAll))
    GetCommand()->SetCursorState(TCursorState::csFetched);
}

void TKdRecordSet::NotifyAfterFetch() {
  if (OnAfterFetch) OnAfterFetch();
}

// Reads one block and returns whether rows were added. False means the end of the result or a
// cancel by OnBeforeFetch.
bool TKdRecordSet::Fetch(bool fetchBack) {
  RaiseHeldFetchFailure();
  TKdCommand* command = GetCommand();
  bool result = false;
  const TCursorState state = command->GetCursorState();
  // A value refused in the last block's last rows fails this fetch, though the result has ended.
  if ((state != TCursorState::csInactive && state != TCursorState::csFetched) || FailureAfterRowsKept()) {
    bool cancel = false;
    CheckBeforeFetch(cancel);
    // Nothing was read, so OnAfterFetch is not called.
    if (cancel) return false;
    try {
      result = FetchOneBlock(fetchBack);
    } catch (const ERefusedRow&) {
      // FEOF stays as it is, which lets the next call go on with the rows behind the refused one.
      NotifyAfterFetch();
      throw;  // the rows after it still come
    } catch (...) {
      (fetchBack ? FBOF : FEOF) = true;
      // Any other error ends the rows in this direction. It is held so that a later read reports
      // it instead of a plain end of data.
      HoldFetchFailure();
      NotifyAfterFetch();
      throw;
    }
    NotifyAfterFetch();
  }
  if (command->GetCursorState() == TCursorState::csFetched && UnprepareAfterFetch()) {
    // The type is saved and put back around the unprepare, so that the command still tells what
    // kind of statement produced the rows.
    const TCommandType type = command->CommandType();
    UnPrepareCore();
    command->SetCommandType(type);
    FPrepared = false;
  }
  return result;
}

// Reads one row into the record of a slot and returns that record, or null at the end of the
// result. The callable `read` gets the record and returns whether a row came; `holdsComplex` says
// whether it may leave values there that need freeing.
template <class Read>
uint8_t* TKdRecordSet::ReadOuterRow(size_t slot, bool holdsComplex, Read&& read) {
  if (FEOF || GetCommand()->GetCursorState() == TCursorState::csFetched) {
    RaiseHeldFetchFailure();
    return nullptr;
  }
  if (FWaitForFetchBreak) throw Exception("Query opening was canceled during data fetching");
  TOuterRecord& outer = slot < 2 ? FOuterRecords[slot] : OuterRecord(slot);
  uint8_t*& record = outer.Record;
  bool& held = outer.HoldsComplex;
  // The record is allocated once per slot and reused. What the previous row kept outside it must
  // be freed before the new row overwrites the references.
  if (!record) {
    record = AllocRecBuf();
    InitRecord(record);
  } else if (held) {
    FreeComplexFields(record, true);
  }
  // Set before the read, so that values placed by a read that then fails are still freed on the
  // next use of the slot.
  held = FHasComplexFields && holdsComplex;
  try {
    if (read(record)) return record;
  } catch (const ERefusedRow&) {
    throw;  // the rows after it still come
  } catch (...) {
    FEOF = true;
    HoldFetchFailure();
    throw;
  }
  FEOF = true;
  return nullptr;
}

void TKdRecordSet::HoldFetchFailure() {
  // Works only inside a catch block, where the error is the current exception. An error for which
  // FetchFailureEndsRows answers true is not stored.
  std::exception_ptr failure = std::current_exception();
  if (!FetchFailureEndsRows(failure)) FFetchFailure = std::move(failure);
}

uint8_t* TKdRecordSet::FetchToOuterBuffer(size_t slot) {
  return ReadOuterRow(slot, true, [this](uint8_t* record) { return ReadRowToOuterBuffer(record); });
}

// Binds the outer columns and returns false when the same request is already in force. An empty
// request is never taken as unchanged.
bool TKdRecordSet::SetOuterColumns(const std::vector<TOuterColumn>& columns) {
  if (!columns.empty() && columns == FOuterRequest) return false;
  // The request is kept apart from the working columns, so the comparison above holds whatever
  // PrepareOuterColumns does to the latter.
  FOuterRequest = columns;
  FOuterColumns = columns;
  FOuterCellStates.assign(FOuterColumns.size(), TOuterCellState::ocWritten);
  PrepareOuterColumns();
  // Only columns that go through the record can leave complex values in it; FetchToOuterColumns
  // uses this to decide whether the slot needs freeing.
  FOuterRecordComplex = std::any_of(FOuterColumns.begin(), FOuterColumns.end(), [](const TOuterColumn& column) {
    return column.Field && column.Write == TOuterWrite::owRecord && column.Field->IsComplex();
  });
  return true;
}

// `slot` picks the record, while `row` is the position handed on for the column buffers.
// `reported` is cleared first, so it is false also when no row is read.
uint8_t* TKdRecordSet::FetchToOuterColumns(size_t slot, size_t row, bool wholeRecord, bool& reported) {
  reported = false;
  return ReadOuterRow(slot, wholeRecord || FOuterRecordComplex, [&](uint8_t* record) {
    return ReadRowToOuterColumns(record, row, wholeRecord, reported);
  });
}

// Uses slot 0 throughout, the one that HeldCellToRecord marks, so each held row replaces the one
// before.
uint8_t* TKdRecordSet::FetchHeldRow() {
  // The record holds nothing yet: HeldCellToRecord marks it when a cell it decodes is kept elsewhere.
  return ReadOuterRow(0, false, [this](uint8_t*) { return ReadHeldRow(); });
}

void TKdRecordSet::RaiseHeldRowGone() { throw Exception("The row of the result is no longer available"); }

void TKdRecordSet::GrowHeldBytes(size_t size) {
  const size_t needed = FHeldUsed + size;
  // The total must stay below THeldCell::Null, so that no real size can be mistaken for that mark.
  if (needed >= THeldCell::Null) throw Exception("A row of the result is too large to be read a column at a time");
  // At least doubles, so that many small cells cause few reallocations. With 1000 bytes of which
  // 900 are used, 200 more need 1100 and give 2000; 1500 more give 2400.
  FHeldBytes.resize(std::max(2 * FHeldBytes.size(), needed));
}

void TKdRecordSet::HeldCellToRecord(const TFieldDesc& field, void* recBuf) {
  // Marked before decoding, so that a failure halfway does not lose the values already placed.
  if (field.IsComplex()) FOuterRecords[0].HoldsComplex = true;
  DecodeHeldCell(field, recBuf);
}

void TKdRecordSet::CheckReadDataAfterFetch() const {
  if (!ReadDataAfterFetchIsSupported()) RaiseAssertion("Must be overrided", __FILE__, __LINE__);
}

// With a record it decodes every data field into it. Without one it writes the held cells to the
// bound columns at `row` and keeps each outcome in FOuterCellStates under the column's own index.
void TKdRecordSet::ReadDataFromRow(void* recBuf, size_t row) {
  CheckReadDataAfterFetch();
  if (recBuf) {
    for (const TFieldDesc* field : FFields)
      if (IsDataField(*field) && field->ActualFieldNo >= 0) HeldCellToRecord(*field, recBuf);
    return;
  }
  for (size_t index = 0; index < FOuterColumns.size(); ++index)
    if (FOuterColumns[index].Field && FOuterColumns[index].Write != TOuterWrite::owRecord)
      FOuterCellStates[index] = WriteHeldCellAt(FOuterColumns[index], row);
}

TOuterCellState TKdRecordSet::ReadDataFromField(size_t row, int32_t column) {
  CheckReadDataAfterFetch();
  // An index outside the field list gives null, which matches no column and ends in the exception
  // below.
  const TFieldDesc* field = column >= 0 && column < FFields.Count() ? FFields[column] : nullptr;
  for (const TOuterColumn& outer : FOuterColumns)
    if (field && outer.Field == field && outer.Write != TOuterWrite::owRecord) return WriteHeldCellAt(outer, row);
  throw Exception("Column " + std::to_string(column) + " of the row has no buffer to be read into");
}

// Moves a column's buffers to `row` and writes there. Strides are in bytes: for row 3, a
// DataStride of 20 moves the data by 60 bytes, and a LengthStride of 8 moves the indicator by 24.
TOuterCellState TKdRecordSet::WriteHeldCellAt(const TOuterColumn& column, size_t row) {
  const auto atRow = [row](int64_t* first, intptr_t stride) {
    // A column without an indicator or length must stay without one; adding the offset would turn
    // null into a stray pointer.
    return first ? reinterpret_cast<int64_t*>(reinterpret_cast<uint8_t*>(first) + intptr_t(row) * stride) : nullptr;
  };
  TOuterColumn shifted = column;
  shifted.Data = column.Data + intptr_t(row) * column.DataStride;
  shifted.Indicator = atRow(column.Indicator, column.LengthStride);
  shifted.Length = atRow(column.Length, column.LengthStride);
  return WriteHeldCell(shifted);
}

// Slots 0 and 1 lie in FOuterRecords, the others here. Slot 5 has index 3, so the list grows to 4
// entries. A slot below 2 would wrap around in the unsigned subtraction.
TKdRecordSet::TOuterRecord& TKdRecordSet::OuterRecord(size_t slot) {
  if (slot - 2 >= FKeptOuterRecords.size()) FKeptOuterRecords.resize(slot - 1);
  return FKeptOuterRecords[slot - 2];
}

void TKdRecordSet::FreeOuterRecords() noexcept {
  const auto free = [this](TOuterRecord& outer) {
    if (outer.Record) {
      // The values go first, as they are reached through the record. FreeComplexFields walks the
      // current fields, so this must run before the fields change.
      FreeComplexFields(outer.Record, true);
      FreeRecBuf(outer.Record);
    }
    outer = {};
  };
  for (TOuterRecord& outer : FOuterRecords) free(outer);
  for (TOuterRecord& outer : FKeptOuterRecords) free(outer);
  FKeptOuterRecords.clear();
}

bool TKdRecordSet::EndingFailureKept() const noexcept {
  if (!FFailureEndsRows || !FailureAfterRowsKept()) return false;
  try {
    // An exception_ptr does not show its type, so it is rethrown and caught here. A refused row
    // does not count as an ending, because rows may follow it.
    std::rethrow_exception(FFailureAfterRows);
  } catch (const ERefusedRow&) {
    return false;
  } catch (...) {
    return true;
  }
}

void TKdRecordSet::FetchAll() {
  try {
    // Stops at the end of the rows, or earlier when an ending failure is kept and the set is told
    // to keep it. In that case AfterFetchAll still reports success.
    while (Fetch(false) && !(FKeepEndingFailure && EndingFailureKept())) {
    }
  } catch (...) {
    if (AfterFetchAll) AfterFetchAll(false);
    throw;
  }
  if (AfterFetchAll) AfterFetchAll(true);
}

void TKdRecordSet::BeforeReopen() {
  if (OnReopen && FSmartFetchState == TSmartFetchState::sfNone) OnReopen();
}

void TKdRecordSet::FreeBlockValues(TBlockHeader* block, int count) {
  if (!FHasComplexFields) return;
  for (int i = 0; i < count; ++i) FreeComplexFields(BlockRecord(block, i), true);
}

void TKdRecordSet::InitBlockRecords(TBlockHeader* block) {
  // Covers all records and not only those that will receive a row, because a failed fetch runs
  // FreeBlockValues over the whole block.
  for (int i = 0; i < block->ItemCount; ++i) InitRecordPart(BlockRecord(block, i));
}

// Fills a block with up to FFetchRows rows and links it into the cache. It returns false, with the
// block released, when no row came.
bool TKdRecordSet::FetchOneBlock(bool fetchBack) {
  TKdCommand* command = GetCommand();
  if (command->GetCursorState() < TCursorState::csFetching) command->SetCursorState(TCursorState::csFetching);
  if (!PrepareBlockFetch(fetchBack)) return false;
  KD_ASSERT(FFetchRows > 0 && FFetchRows <= 0xFFFF, "Invalid FetchRows");
  const auto itemCount = uint16_t(FFetchRows);

  // A unidirectional (or reusing) set refills its one block once the rows in
  // it are read: memory stays flat however many rows the result has.
  TBlockHeader* block;
  bool reused = false;
  // Only a completely filled block of the present size is refilled. After a short block, or a
  // change of FFetchRows, a new one is allocated.
  if ((FUniDirectional || ReuseFetchBlock()) && FReusedBlock && FReusedBlock->ItemCount == itemCount &&
      FReusedBlock->UsedItems == itemCount) {
    block = FReusedBlock;
    reused = true;
    // Initialising the records would lose the references to the old rows' values, so these are
    // freed first.
    FreeBlockValues(block, itemCount);
  } else {
    block = BlockMan().AllocBlock(itemCount, false);
    AllocFetchBuffer();
  }
  InitBlockRecords(block);

  int32_t rows = 0;
  FInFetching = true;
  try {
    FetchRowsIntoBlock(block, fetchBack, rows);
  } catch (...) {
    FInFetching = false;
    FreeBlockValues(block, itemCount);
    if (reused) {
      // The items of a reused block are still in the list; they are detached before the block is
      // freed, or the list would point into released memory.
      DetachItems();
      FReusedBlock = nullptr;
    }
    BlockMan().FreeBlock(block, false);
    throw;
  }
  FInFetching = false;
  FLastRowsObtained = rows;

  if (rows == 0) {
    FreeBlockValues(block, itemCount);
    if (reused) {
      DetachItems();
      FReusedBlock = nullptr;
    }
    BlockMan().FreeBlock(block, false);
    FreeFetchBuffer();
    // Follows the release of the fetch buffer, once it is known that no further row comes.
    ReadOutParamsAfterFetch(fetchBack);
    // An empty cache stands at both ends at once. If earlier blocks remain, their position is left
    // alone.
    if (!FirstItem()) {
      FBOF = FEOF = true;
      // A set that refills one block counts the result, not its cache.
      if (!FUniDirectional && !ReuseFetchBlock()) FRecordCount = 0;
    }
    return false;
  }

  // Records past the rows were only initialised: nothing to free in them.
  BlockMan().TakeBlockItems(block, rows);
  // The last argument is true for a set that refills its block: the new items then replace the
  // list instead of extending it.
  LinkBlockItems(block, rows, FUniDirectional || ReuseFetchBlock());
  if (FHasEncryptedFields) DecryptBlockRecords(block, rows);
  if (FUniDirectional || ReuseFetchBlock()) FReusedBlock = block;
  UpdateCachedBuffer(FirstItem(), LastItem());
  CountFetchedRows(rows, fetchBack);
  // Counting comes before FNoCountData is set, so the short last block is still counted. With
  // FFetchRows at 25 and 10 rows read, 10 are added and later blocks add nothing.
  if (!fetchBack && !FNoCountData) SetRowsFetched(RowsFetched() + rows);
  if (!fetchBack && rows < itemCount) FNoCountData = true;
  AfterFetchBlock(block, fetchBack);
  const TCursorState state = command->GetCursorState();
  // If the cursor ended along with this block, the buffer is freed now instead of waiting for
  // another, empty fetch.
  if (state == TCursorState::csInactive || state == TCursorState::csFetched) FreeFetchBuffer();
  return true;
}

void TKdRecordSet::CountFetchedRows(int32_t rows, bool fetchBack) {
  if (!fetchBack && !FNoCountData) FRecordCount += rows;
}

// Moves to the next record, fetching blocks as long as none is at hand. At the end the current
// item is cleared, FEOF is set and recBuf is left untouched.
void TKdRecordSet::GetNextRecord(void* recBuf) {
  if (Eof()) {
    RaiseHeldFetchFailure();
    return;
  }
  for (;;) {
    // Looked at again after each fetch, because a new block may consist entirely of records that
    // OmitRecord hides.
    if (NextItemAtHand()) {
      TMemData::GetNextRecord(recBuf);
      return;
    }
    const bool refills = FUniDirectional || ReuseFetchBlock();
    if (!Fetch(false)) {
      SetCurrentItem(nullptr);
      FEOF = true;
      FBOF = false;
      return;
    }
    // A refilled block replaced the list: the walk starts at its first item.
    if (refills) {
      SetCurrentItem(nullptr);
      FBOF = true;
    }
  }
}

// Finds the next visible item without moving the position. Before the first row, or without a
// current item, the search starts at the head of the list.
TItemHeader* TKdRecordSet::NextItemAtHand() {
  TItemHeader* next = Bof() || !CurrentItem() ? FirstItem() : CurrentItem()->Next;
  while (next && OmitRecord(next)) next = next->Next;
  return next;
}

void TKdRecordSet::GetPriorRecord(void* recBuf) {
  if (FUniDirectional) {
    // Earlier rows may already be overwritten, so a step back leads to the beginning without
    // reading a record.
    SetCurrentItem(nullptr);
    FBOF = true;
    return;
  }
  TMemData::GetPriorRecord(recBuf);
}

// ---- key fields ----

std::vector<WideString> TKdRecordSet::SplitFieldNames(WideStringView list) {
  std::vector<WideString> names;
  TSQLInfo& info = GetCommand()->SQLInfo();
  size_t start = 0;
  // Runs one step past the last character, so that the end closes a name just as a separator does.
  // "ID; Name,," gives two names, ID and Name, as empty parts are skipped.
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != u';' && list[i] != u',') continue;
    WideString part = Trim(list.substr(start, i - start));
    if (!part.empty()) names.push_back(info.NormalizeName(part, false, true));
    start = i + 1;
  }
  return names;
}

void TKdRecordSet::DetectKeyGeneratorField() {
  const std::vector<WideString> names = SplitFieldNames(FKeyFields);
  // Only the first key field counts. The cast relies on the field being a TKdFieldDesc, the type
  // that NewKdFieldDesc makes.
  FKeyGeneratorField = names.empty() ? nullptr : &static_cast<TKdFieldDesc&>(*FieldByName(names.front()));
}

// Forgets everything derived from the fields and the updating table. The next getter finds
// FExtFieldsInfoInited false and works it out again.
void TKdRecordSet::ClearCachedFieldDescs() {
  FExtFieldsInfoInited = false;
  for (TCachedFields* cache : {FCachedKeyFieldDescs, FCachedDataFieldDescs})
    for (int i = 0; i < 2; ++i) cache[i] = TCachedFields{};
  FUpdatingTableInfoIdx = -1;
  FIdentityField = nullptr;
}

TKdTableInfo* TKdRecordSet::UpdatingTableInfo() {
  InitExtFieldsInfo();
  return UpdTable();
}

// Looks up the table without starting the initialisation, which makes it usable within the steps
// of InitExtFieldsInfo. The index is checked against the list, since the list may have been
// cleared.
TKdTableInfo* TKdRecordSet::UpdTable() {
  if (FUpdatingTableInfoIdx < 0 || !FTablesInfo || FUpdatingTableInfoIdx >= FTablesInfo->Count()) return nullptr;
  return FTablesInfo->Items(FUpdatingTableInfoIdx);
}

// Takes the key from the named key fields, else from the identity field, else from the database,
// and caches the result.
std::vector<TKdFieldDesc*> TKdRecordSet::GetKeyFieldDescs(bool forceUseAllFields) {
  InitExtFieldsInfo();
  const bool all = forceUseAllFields && AllFieldsAsKeyAllowed();
  TCachedFields& cache = FCachedKeyFieldDescs[all ? 1 : 0];
  if (cache.Valid) return cache.List;
  std::vector<TKdFieldDesc*> fields;
  if (!FKeyFields.empty()) {
    for (const WideString& name : SplitFieldNames(FKeyFields))
      if (auto* field = dynamic_cast<TKdFieldDesc*>(FieldByName(name))) fields.push_back(field);
  } else if (FIdentityField) {
    fields.push_back(FIdentityField);
  } else {
    FillKeyFieldsFromDB(fields, all);
  }
  // An empty list is stored as valid too, so a table without a key is not looked up again on each
  // call.
  cache = {fields, true};
  return fields;
}

void TKdRecordSet::FillKeyFieldsFromDB(std::vector<TKdFieldDesc*>& list, bool) {
  TKdTableInfo* table = UpdTable();
  if (!table) return;
  KD_ASSERT(bool(GetDBKeyList), "GetDBKeyList is not set");
  // Uses FindField and skips what it does not find: a key column that the result does not select
  // is left out.
  for (const WideString& name : SplitFieldNames(GetDBKeyList(table->TableName(), WideString())))
    if (auto* field = dynamic_cast<TKdFieldDesc*>(FindField(name))) list.push_back(field);
}

std::vector<TKdFieldDesc*> TKdRecordSet::GetDataFieldDescs(bool forceUseAllFields) {
  InitExtFieldsInfo();
  const bool all = forceUseAllFields && AllFieldsAsKeyAllowed();
  TCachedFields& cache = FCachedDataFieldDescs[all ? 1 : 0];
  if (!cache.Valid) {
    cache.List.clear();
    CollectUpdateableFields(cache.List, forceUseAllFields);
    cache.Valid = true;
  }
  return cache.List;
}

void TKdRecordSet::GetKeyAndDataFields(TKeyAndDataFields& fields, bool forceUseAllFields) {
  fields.KeyFieldDescs = GetKeyFieldDescs(forceUseAllFields);
  fields.DataFieldDescs = GetDataFieldDescs(forceUseAllFields);
}

bool TKdRecordSet::FieldQualifies(const TKdFieldDesc& field, bool forceUseAllFields) {
  // Members of object fields are judged through their top-most field, never by themselves.
  // TableInfo is tested for null first, so that a field without a table does not match when there
  // is no updating table.
  return !field.HasParent() && field.FieldDescKind == TFieldDescKind::fdkData &&
         (&field != FIdentityField || IdentityAsKeyAllowed()) &&
         (forceUseAllFields || (field.TableInfo && field.TableInfo == UpdTable())) && !field.ReadOnly;
}

void TKdRecordSet::CollectUpdateableFields(std::vector<TKdFieldDesc*>& list, bool forceUseAllFields) {
  for (TFieldDesc* field : FFields) {
    if (field->HasParent()) {
      // A member stands for its top-most object field, listed once.
      TFieldDesc* top = field;
      while (top->ParentField()) top = top->ParentField();
      auto* kd = dynamic_cast<TKdFieldDesc*>(top);
      if (field->Updateable && kd && FieldQualifies(*kd, forceUseAllFields) &&
          std::find(list.begin(), list.end(), kd) == list.end())
        list.push_back(kd);
    } else if (auto* kd = dynamic_cast<TKdFieldDesc*>(field)) {
      // A dtTable field is taken even when it is not marked Updateable, but must meet the other
      // conditions as well.
      if ((field->Updateable || field->DataType() == dtTable) && FieldQualifies(*kd, forceUseAllFields))
        list.push_back(kd);
    }
  }
}

void TKdRecordSet::InitUpdatingTableIdx() {
  TSQLInfo& info = GetCommand()->SQLInfo();
  const WideString name = info.NormalizeName(FUpdatingTable);
  FUpdTableIsArtificial = false;
  TKdTablesInfo& tables = TablesInfo();
  if (tables.Count() > 0) {
    // Without a name the first table of the statement is the one to update.
    if (name.empty()) {
      FUpdatingTableInfoIdx = 0;
      return;
    }
    // A table's name wins over another table's alias; FindTableInfoIndex is the last resort before
    // the name is refused.
    int index = tables.IndexByName(name);
    if (index < 0) index = tables.IndexByAlias(name);
    if (index < 0) index = FindTableInfoIndex(name);
    if (index < 0) throw Exception("Wrong UpdatingTable value - table " + Utf16ToUtf8(name) + " is unknown");
    FUpdatingTableInfoIdx = index;
  } else if (!name.empty()) {
    // The statement gave no tables, so the given name becomes the only entry. The flag tells
    // GetExtFieldsInfo not to match column qualifiers against it.
    tables.Add()->SetTableName(name);
    FUpdatingTableInfoIdx = 0;
    FUpdTableIsArtificial = true;
  } else {
    FUpdatingTableInfoIdx = -1;
  }
}

// Runs its steps once per set of fields. The order matters: the updating table is found first,
// then fields are given their tables, and DetectIdentityField compares the two.
void TKdRecordSet::InitExtFieldsInfo() {
  if (FExtFieldsInfoInited || FFields.Empty()) return;
  FExtFieldsInfoInited = true;  // before the steps: they read the updating table
  try {
    InitUpdatingTableIdx();
    GetExtFieldsInfo(ExtFieldsInfoCallback());
    DetectIdentityField();
  } catch (...) {
    // Lets the next call try again instead of working with half-filled information.
    FExtFieldsInfoInited = false;
    throw;
  }
}

namespace {

// Whether the column's qualifier names the table (its alias, or for a table
// without alias its full or unqualified name).
bool QualifierNames(const TSQLInfo& info, const WideString& qualifier, const TKdTableInfo& table,
                    const TSQLObjectInfo& parts) {
  // An alias hides the table's name: with FROM Orders o, the qualifier o matches and Orders does
  // not.
  if (!table.TableAlias().empty()) return SameTextAscii(info.NormalizeName(table.TableAlias(), false, true), qualifier);
  return SameTextAscii(info.NormalizeName(table.TableName(), false, true), qualifier) ||
         SameTextAscii(parts.Name, qualifier);
}

}  // namespace

// Parses the select list, finds the table of each column and passes both on to MatchColumnsInfo.
// `uncertain` records that the text alone does not settle which table a column belongs to.
void TKdRecordSet::GetExtFieldsInfo(const TFillExtFieldsInfoProc& callback) {
  if (TablesInfoUnchanged() || TablesInfo().Count() == 0) return;
  TSQLInfo& info = GetCommand()->SQLInfo();
  TKdTablesInfo& tables = TablesInfo();
  // Runs parallel to the table list: names[i] holds the split name of table i.
  std::vector<TSQLObjectInfo> names(size_t(tables.Count()));
  for (int i = 0; i < tables.Count(); ++i)
    info.SplitObjectName(info.NormalizeName(tables.Items(i)->TableName(), false, true), names[size_t(i)]);

  TKdColumnsInfo columns;
  info.ParseColumnsInfo(GetCommand()->SQL(), columns);
  // Needed only to ask the dialect about quasi columns, so an empty text will do.
  const auto parser = GetCommand()->GetParserClass()(u"");
  bool uncertain = FUpdTableIsArtificial;
  int starTable = -1, starCount = 0;
  for (TKdColumnInfo* column : columns) {
    if (!FUpdTableIsArtificial && !column->Table.empty()) {
      const WideString qualifier = info.NormalizeName(column->Table, false, true);
      // The first matching table wins; a column that already has an index is not searched again.
      for (int i = 0; i < tables.Count() && column->TableIndex < 0; ++i)
        if (QualifierNames(info, qualifier, *tables.Items(i), names[size_t(i)])) column->TableIndex = i;
    }
    column->Expr = AsciiUpperCase(column->Expr);
    if (column->Name == u"*") {
      const int index = FUpdTableIsArtificial || column->Table.empty() ? 0 : column->TableIndex;
      // A single qualified star is clear: "o.*, c.Name" makes o the star table. With "o.*, c.*"
      // the second star has another index, and a field could come from either.
      if (column->Table.empty() || (starCount > 0 && index != starTable)) uncertain = true;
      if (starCount++ == 0) starTable = index;
      continue;
    }
    // Gives each column one text to compare with a field's ActualName: its alias, else its name,
    // else the expression.
    if (column->Alias.empty()) column->Alias = column->Name.empty() ? column->Expr : column->Name;
    if (!column->Name.empty() && column->Table.empty()) {
      if (parser->IsQuasiColumn(AsciiUpperCase(column->Name))) column->TableIndex = 0;
      else uncertain = true;
    }
  }
  // Uncertainty counts only if origins or extended information were asked for; otherwise the
  // parsed text has to suffice and the callback is spared.
  uncertain = uncertain && (FExtendedFieldsInfo || FFieldsOrigin);
  if ((uncertain || FDefaultValues) && callback) callback(names, columns);
  MatchColumnsInfo(columns, uncertain, starTable, starCount);
}

void TKdRecordSet::MatchColumnsInfo(TKdColumnsInfo& columns, bool uncertain, int starTableIndex, int) {
  const bool mixedCase = GetCommand()->SQLInfo().IdentCase() == TIdentCase::icMixed;
  TKdTablesInfo& tables = TablesInfo();
  for (TFieldDesc* f : FFields) {
    auto* field = dynamic_cast<TKdFieldDesc*>(f);
    if (!field || !IsDataField(*field)) continue;
    TKdColumnInfo* match = nullptr;
    for (TKdColumnInfo* column : columns) {
      // Under uncertainty a column without a table says nothing reliable, so it is passed over.
      if (column->Used || (uncertain && column->TableIndex < 0)) continue;
      if (mixedCase ? SameTextAscii(column->Alias, field->ActualName) : column->Alias == field->ActualName) {
        match = column;
        break;
      }
    }
    if (match) {
      if (match->Name.empty()) continue;  // an expression: nothing to learn
      // A column serves one field. For "a.ID, b.ID", two fields with the ActualName ID take a.ID
      // first and then b.ID.
      match->Used = true;
      if (match->TableIndex >= 0 && match->TableIndex < tables.Count()) field->TableInfo = tables.Items(match->TableIndex);
      else if (!uncertain && match->Table.empty() && !field->TableInfo) field->TableInfo = tables.Items(0);
      // Replaces the alias by the real column: for "CustName AS N" the field changes from N to
      // CustName.
      field->ActualName = match->Name;
      field->DefaultExpr = match->Expr;
    } else if (!uncertain && starTableIndex >= 0 && starTableIndex < tables.Count() && !field->TableInfo) {
      field->TableInfo = tables.Items(starTableIndex);
    }
  }
}

void TKdRecordSet::DetectIdentityField() {
  FIdentityField = nullptr;
  TKdTableInfo* table = UpdTable();
  for (TFieldDesc* f : FFields) {
    auto* field = dynamic_cast<TKdFieldDesc*>(f);
    if (field && IsDataField(*field) && field->IsAutoIncrement && field->TableInfo == table) {
      // The first auto-increment field of the updating table is taken, and any further ones are
      // ignored.
      FIdentityField = field;
      return;
    }
  }
}

void TKdRecordSet::SetFieldsReadOnly() {
  TKdTableInfo* table = UpdatingTableInfo();
  for (TFieldDesc* f : FFields) {
    auto* field = dynamic_cast<TKdFieldDesc*>(f);
    if (!field || field->FieldDescKind != TFieldDescKind::fdkData) continue;
    const bool other = field->TableInfo != table;
    // With the option on, fields of other tables are made read-only and the rest keep their state.
    // With it off, every data field becomes writable, and fields of other tables are no longer
    // required.
    if (FSetFieldsReadOnly) {
      if (other) field->ReadOnly = true;
    } else {
      field->ReadOnly = false;
      if (other) field->Required = false;
    }
  }
}

// On an active set the name is checked at once, and a wrong one restores the previous name before
// the error goes on. On an inactive set it is merely stored.
void TKdRecordSet::SetUpdatingTable(const WideString& name) {
  WideString previous = std::exchange(FUpdatingTable, name);
  ClearCachedFieldDescs();
  if (!Active()) return;
  try {
    InitExtFieldsInfo();
  } catch (...) {
    FUpdatingTable = std::move(previous);
    ClearCachedFieldDescs();
    throw;
  }
}

// ---- properties ----

bool TKdRecordSet::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propUniDirectional:
      FUniDirectional = value.AsBoolean();
      // One reused block cannot hold every row.
      if (FUniDirectional) FFetchAll = false;
      return true;
    case propFetchRows: {
      const int32_t rows = value.AsInteger();
      // A block keeps its item count in 16 bits, hence the limit of 65535; FetchOneBlock asserts
      // the same range.
      if (rows < 1 || rows > 0xFFFF) throw Exception("Invalid FetchRows value " + std::to_string(rows));
      if (rows != FFetchRows) {
        FreeFetchBuffer();  // sized for the old block
        FFetchRows = rows;
      }
      return true;
    }
    case propFetchAll:
      // While locked, the value is ignored but the code still counts as handled. A unidirectional
      // set never fetches all rows.
      if (!FLockFetchAll) FFetchAll = value.AsBoolean() && !FUniDirectional;
      return true;
    case propIndexFieldNames: SetIndexFieldNames(value.AsString()); return true;
    case propReserved41: return true;  // accepted
    case propLongStrings: FLongStrings = value.AsBoolean(); return true;
    case propFlatBuffers: FFlatBuffers = value.AsBoolean(); return true;
    case propReadOnly: FReadOnly = value.AsBoolean(); return true;
    case propLockFetchAll: FLockFetchAll = value.AsBoolean(); return true;
    case propExtendedFieldsInfo: FExtendedFieldsInfo = value.AsBoolean(); return true;
    case propDefaultValues: FDefaultValues = value.AsBoolean(); return true;
    case propFieldsOrigin: FFieldsOrigin = value.AsBoolean(); return true;
    case propFullRefresh: FFullRefresh = value.AsBoolean(); return true;
    case propSetFieldsReadOnly: FSetFieldsReadOnly = value.AsBoolean(); return true;
    // The cached key list was built from the old names.
    case propKeyFields: FKeyFields = value.AsString(); ClearCachedFieldDescs(); return true;
    case propUpdatingTable: SetUpdatingTable(value.AsString()); return true;
    case propInsertAllSetFields: FInsertAllSetFields = value.AsBoolean(); return true;
    case propLiveBlockOnSmartFetch: FLiveBlockOnSmartFetch = value.AsBoolean(); return true;
    case propPrefetchedFields: FPrefetchedFields = value.AsString(); return true;
    case propEncryptedFields: FEncryptedFields = value.AsString(); return true;
    default: return GetCommand()->SetProp(prop, value);
  }
}

bool TKdRecordSet::GetProp(int prop, Variant& value) {
  // Codes missing here go to the command; propIndexFieldNames and propReserved41 are among them,
  // although SetProp handles both.
  switch (prop) {
    case propUniDirectional: value = FUniDirectional; return true;
    case propFetchRows: value = FFetchRows; return true;
    case propFetchAll: value = FFetchAll; return true;
    case propLongStrings: value = FLongStrings; return true;
    case propFlatBuffers: value = FFlatBuffers; return true;
    case propReadOnly: value = FReadOnly; return true;
    case propLockFetchAll: value = FLockFetchAll; return true;
    case propExtendedFieldsInfo: value = FExtendedFieldsInfo; return true;
    case propDefaultValues: value = FDefaultValues; return true;
    case propFieldsOrigin: value = FFieldsOrigin; return true;
    case propFullRefresh: value = FFullRefresh; return true;
    case propSetFieldsReadOnly: value = FSetFieldsReadOnly; return true;
    case propInsertAllSetFields: value = FInsertAllSetFields; return true;
    case propKeyFields: value = FKeyFields; return true;
    case propUpdatingTable: value = FUpdatingTable; return true;
    case propLiveBlockOnSmartFetch: value = FLiveBlockOnSmartFetch; return true;
    case propPrefetchedFields: value = FPrefetchedFields; return true;
    case propEncryptedFields: value = FEncryptedFields; return true;
    default: return GetCommand()->GetProp(prop, value);
  }
}

}  // namespace tarnell
