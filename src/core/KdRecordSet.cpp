#include "core/KdRecordSet.h"

#include <cstring>

#include "core/KdProps.h"

namespace tarnell {

// ---- TKdFieldDesc ----

void TKdFieldDesc::Assign(const TFieldDesc& source) {
  const auto* kd = dynamic_cast<const TKdFieldDesc*>(&source);
  KD_ASSERT(kd != nullptr, "TKdFieldDesc.Assign needs a TKdFieldDesc");
  TFieldDesc::Assign(source);
  DBType = kd->DBType;
  DBLength = kd->DBLength;
  DBScale = kd->DBScale;
  MapLength = kd->MapLength;
  MapScale = kd->MapScale;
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
  FreeFetchBuffer();
}

TKdCommand* TKdRecordSet::GetCommand() {
  if (!FCommand) {
    FCommand = NewCommand();
    FCommand->SetTrimFixedChar(FTrimFixedChar);
  }
  return FCommand.get();
}

TKdTablesInfo& TKdRecordSet::TablesInfo() {
  if (!FTablesInfo) FTablesInfo = std::make_unique<TKdTablesInfo>(GetCommand()->GetTableInfoClass());
  return *FTablesInfo;
}

void TKdRecordSet::SetTrimFixedChar(bool value) {
  TMemData::SetTrimFixedChar(value);
  GetCommand()->SetTrimFixedChar(value);
}

TFieldDescClass TKdRecordSet::GetFieldDescType() const { return NewKdFieldDesc; }

// ---- lifecycle ----

bool TKdRecordSet::InitFieldsWhenPreparing() { return GetCommand()->CommandType() == TCommandType::ctCursor; }

void TKdRecordSet::PrepareCore() { GetCommand()->Prepare(); }

void TKdRecordSet::UnPrepareCore() {
  GetCommand()->Unprepare();
  if (FTablesInfo) FTablesInfo->Clear();
}

void TKdRecordSet::OpenCore(bool disableInitFields) {
  FWaitForFetchBreak = false;
  FNoCountData = false;
  FEOF = false;
  try {
    ExecFetch(disableInitFields);
  } catch (...) {
    TKdCommand* command = GetCommand();
    if (!FPrepared) UnPrepareCore();
    if (command->GetCursorState() > TCursorState::csExecuting)
      command->SetCursorState(FPrepared ? TCursorState::csPrepared : TCursorState::csInactive);
    throw;
  }
}

void TKdRecordSet::CloseCore() {
  FNoCountData = false;
  FreeFetchBuffer();
}

void TKdRecordSet::ClearData() {
  TMemData::ClearData();  // frees every block, the reused one too
  FReusedBlock = nullptr;
}

void TKdRecordSet::ClearFields() {
  TMemData::ClearFields();
  FForceInitFieldsOnFetch = false;
}

bool TKdRecordSet::CanDisconnect() {
  const TCursorState state = GetCommand()->GetCursorState();
  return state == TCursorState::csInactive || state == TCursorState::csFetched;
}

void TKdRecordSet::ExecCommand(int32_t iters, int32_t offset) {
  TKdCommand* command = GetCommand();
  if (iters == 1 && offset == 0 && (command->Params().Count() == 0 || command->Params()[0]->GetArraySize() <= 1)) {
    command->SetProp(propBatchIters, int32_t{1});
    command->SetProp(propBatchOffset, int32_t{0});
    command->Execute();
  } else {
    command->ExecuteBatch(iters, offset);
  }
  FWaitForFetchBreak = false;
}

void TKdRecordSet::ExecFetch(bool disableInitFields) {
  TKdCommand* command = GetCommand();
  const int32_t iters = command->Params().Count() > 0 ? command->Params()[0]->GetArraySize() : 1;
  ExecCommand(iters, 0);
  if ((!disableInitFields || ForceFieldCheckAfterExec()) && (!FPrepared || InitFieldsWhenFetching())) InitFields();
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
  if (FWaitForFetchBreak) throw Exception("Query opening was canceled during data fetching");
  cancel = false;
  if (OnBeforeFetch) OnBeforeFetch(cancel);
  const TCursorState state = GetCommand()->GetCursorState();
  if (cancel && (state == TCursorState::csFetching || state == TCursorState::csFetchingAll))
    GetCommand()->SetCursorState(TCursorState::csFetched);
}

void TKdRecordSet::NotifyAfterFetch() {
  if (OnAfterFetch) OnAfterFetch();
}

bool TKdRecordSet::Fetch(bool fetchBack) {
  TKdCommand* command = GetCommand();
  bool result = false;
  const TCursorState state = command->GetCursorState();
  if (state != TCursorState::csInactive && state != TCursorState::csFetched) {
    bool cancel = false;
    CheckBeforeFetch(cancel);
    if (cancel) return false;
    try {
      result = FetchOneBlock(fetchBack);
    } catch (...) {
      (fetchBack ? FBOF : FEOF) = true;
      NotifyAfterFetch();
      throw;
    }
    NotifyAfterFetch();
  }
  if (command->GetCursorState() == TCursorState::csFetched && UnprepareAfterFetch()) {
    const TCommandType type = command->CommandType();
    UnPrepareCore();
    command->SetCommandType(type);
    FPrepared = false;
  }
  return result;
}

void TKdRecordSet::FetchAll() {
  while (Fetch(false)) {
  }
}

void TKdRecordSet::FreeBlockValues(TBlockHeader* block, int count) {
  if (!FHasComplexFields) return;
  for (int i = 0; i < count; ++i) FreeComplexFields(BlockRecord(block, i), true);
}

void TKdRecordSet::InitBlockRecords(TBlockHeader* block) {
  for (int i = 0; i < block->ItemCount; ++i) InitRecord(BlockRecord(block, i));
}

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
  if ((FUniDirectional || ReuseFetchBlock()) && FReusedBlock && FReusedBlock->ItemCount == itemCount &&
      FReusedBlock->UsedItems == itemCount) {
    block = FReusedBlock;
    reused = true;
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
    ReadOutParamsAfterFetch(fetchBack);
    if (!FirstItem()) {
      FBOF = FEOF = true;
      // A set that refills one block counts the result, not its cache.
      if (!FUniDirectional && !ReuseFetchBlock()) FRecordCount = 0;
    }
    return false;
  }

  // Records past the rows were only initialised: nothing to free in them.
  BlockMan().TakeBlockItems(block, rows);
  LinkBlockItems(block, rows, FUniDirectional || ReuseFetchBlock());
  if (FUniDirectional || ReuseFetchBlock()) FReusedBlock = block;
  UpdateCachedBuffer(FirstItem(), LastItem());
  CountFetchedRows(rows, fetchBack);
  if (!fetchBack && !FNoCountData) SetRowsFetched(RowsFetched() + rows);
  if (!fetchBack && rows < itemCount) FNoCountData = true;
  AfterFetchBlock(block, fetchBack);
  const TCursorState state = command->GetCursorState();
  if (state == TCursorState::csInactive || state == TCursorState::csFetched) FreeFetchBuffer();
  return true;
}

void TKdRecordSet::CountFetchedRows(int32_t rows, bool fetchBack) {
  if (!fetchBack && !FNoCountData) FRecordCount += rows;
}

void TKdRecordSet::GetNextRecord(void* recBuf) {
  if (Eof()) return;
  for (;;) {
    TItemHeader* next = Bof() || !CurrentItem() ? FirstItem() : CurrentItem()->Next;
    while (next && OmitRecord(next)) next = next->Next;
    if (next) {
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

void TKdRecordSet::GetPriorRecord(void* recBuf) {
  if (FUniDirectional) {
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
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != u';' && list[i] != u',') continue;
    WideString part = Trim(list.substr(start, i - start));
    if (!part.empty()) names.push_back(info.NormalizeName(part, false, true));
    start = i + 1;
  }
  return names;
}

std::vector<TKdFieldDesc*> TKdRecordSet::GetKeyFieldDescs() {
  std::vector<TKdFieldDesc*> fields;
  for (const WideString& name : SplitFieldNames(FKeyFields)) {
    auto* field = dynamic_cast<TKdFieldDesc*>(FieldByName(name));
    if (field) fields.push_back(field);
  }
  return fields;
}

// ---- properties ----

bool TKdRecordSet::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propUniDirectional: FUniDirectional = value.AsBoolean(); return true;
    case propFetchRows: {
      const int32_t rows = value.AsInteger();
      if (rows < 1 || rows > 0xFFFF) throw Exception("Invalid FetchRows value " + std::to_string(rows));
      FFetchRows = rows;
      return true;
    }
    case propFetchAll: FFetchAll = value.AsBoolean(); return true;
    case propLongStrings: FLongStrings = value.AsBoolean(); return true;
    case propFlatBuffers: FFlatBuffers = value.AsBoolean(); return true;
    case propReadOnly: FReadOnly = value.AsBoolean(); return true;
    case propLockFetchAll: FLockFetchAll = value.AsBoolean(); return true;
    case propExtendedFieldsInfo: FExtendedFieldsInfo = value.AsBoolean(); return true;
    case propDefaultValues: FDefaultValues = value.AsBoolean(); return true;
    case propFieldsOrigin: FFieldsOrigin = value.AsBoolean(); return true;
    case propFullRefresh: FFullRefresh = value.AsBoolean(); return true;
    case propSetFieldsReadOnly: FSetFieldsReadOnly = value.AsBoolean(); return true;
    case propKeyFields: FKeyFields = value.AsString(); return true;
    case propUpdatingTable: FUpdatingTable = value.AsString(); return true;
    case propInsertAllSetFields: FInsertAllSetFields = value.AsBoolean(); return true;
    default: return GetCommand()->SetProp(prop, value);
  }
}

bool TKdRecordSet::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propUniDirectional: value = FUniDirectional; return true;
    case propFetchRows: value = FFetchRows; return true;
    case propFetchAll: value = FFetchAll; return true;
    case propLongStrings: value = FLongStrings; return true;
    case propFlatBuffers: value = FFlatBuffers; return true;
    case propReadOnly: value = FReadOnly; return true;
    case propLockFetchAll: value = FLockFetchAll; return true;
    case propKeyFields: value = FKeyFields; return true;
    case propUpdatingTable: value = FUpdatingTable; return true;
    default: return GetCommand()->GetProp(prop, value);
  }
}

}  // namespace tarnell
