#include "sqlserver/TdsRecordSet.h"

#include <utility>

#include "core/KdProps.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/TdsError.h"
#include "sqlserver/TdsProtocol.h"

namespace tarnell {

namespace {
std::unique_ptr<TFieldDesc> NewMSFieldDesc(TRecordSetClass recordSetClass) {
  return std::make_unique<TMSFieldDesc>(recordSetClass);
}
}  // namespace

TTDS7RecordSet::TTDS7RecordSet() { FFetchAll = true; }

TTDS7RecordSet::~TTDS7RecordSet() {
  // A fetch worker runs this class's steps: it ends first. Closing drains
  // the response through this class's steps, not the base's.
  StopAsyncFetch();
  try {
    Close();
    DropPendingResults();
  } catch (...) {
  }
}

std::unique_ptr<TKdCommand> TTDS7RecordSet::NewDialectCommand() { return std::make_unique<TTDS7Command>(); }

TFieldDescClass TTDS7RecordSet::GetFieldDescType() const { return NewMSFieldDesc; }

void TTDS7RecordSet::ExecCommand(int32_t iters, int32_t offset) {
  FResultAfterFailure = false;
  TTDS7Command* command = Command();
  if (!FPrepared) ApplyCursorType();
  try {
    TSqlRecordSet::ExecCommand(iters, offset);
    command->SetCommandType(command->IsQuery() ? TCommandType::ctCursor : TCommandType::ctStatement);
  } catch (...) {
    if (command->CommandType() != TCommandType::ctCursor) command->SetCursorState(TCursorState::csInactive);
    throw;
  }
  if (command->CommandType() != TCommandType::ctCursor) command->SetCursorState(TCursorState::csInactive);
}

// Fields asked for before the statement ran: a SELECT is sent once with
// TOP 0 (its parameters null, their open types described by the server
// first), so only its description comes back; any other statement is not
// run for it and has no fields until it is executed.
void TTDS7RecordSet::RequestFieldDescs() {
  TTDS7Command* command = Command();
  if (command->CommandType() != TCommandType::ctUnknown) {
    CreateFieldDescs();
    return;
  }
  command->ParseSQLType();
  if (command->ParsedSQLType() != TParsedSQLType::qtSelect || FPrepared) return;
  command->SetFieldUpdateOnly(true);
  try {
    ExecCommand(1, 0);
    command->SetFieldUpdateOnly(false);
    CreateFieldDescs();
  } catch (...) {
    command->SetFieldUpdateOnly(false);
    command->SetCommandType(TCommandType::ctUnknown);
    throw;
  }
  DrainResponse();
  command->SetCursorState(TCursorState::csInactive);
  command->SetCommandType(TCommandType::ctUnknown);
}

void TTDS7RecordSet::AddResultFieldDescs() {
  TTDS7CommandContext& context = Command()->Context();
  TKdTablesInfo& tables = TablesInfo();
  tables.BeginUpdate();
  try {
    for (int i = 0; i < int(context.Fields.size()); ++i) {
      std::unique_ptr<TFieldDesc> field = CreateFieldDesc();
      FillFieldDesc(static_cast<TMSFieldDesc&>(*field), i);
      // A cursor fetch's last column tells the row's state; it is no data of the row.
      if (IsServerCursor() && i + 1 == int(context.Fields.size()) && SameTextAscii(field->Name, u"ROWSTAT"))
        field->Hidden = true;
      FFields.Add(std::move(field));
    }
  } catch (...) {
    tables.EndUpdate();
    throw;
  }
  tables.EndUpdate();
}

void TTDS7RecordSet::CreateFieldDescs() {
  AddResultFieldDescs();
  if (FFields.Empty()) {
    DrainResponse();
    throw Exception("SQL statement doesn't return rows");
  }
  FillTablesInfo();
}

bool TTDS7RecordSet::HasNextResult() {
  TTDS7CommandContext& context = Command()->Context();
  return context.NextResultFound() || context.HasMoreResult();
}

bool TTDS7RecordSet::CheckNextResult() {
  FResultAfterFailure = false;
  TTDS7Command* command = Command();
  TTDS7CommandContext& context = command->Context();
  // No result is opened on a session given up, nor anything more read.
  if (context.ResponseGivenUp() || context.ResponseRead()) return false;
  context.Clear();
  try {
    context.ParseResponse();
  } catch (const ETDSError&) {
    // A statement's error does not end the batch: the read stopped after it
    // (or at the next statement's rows, or the counts read behind it), and
    // what follows is the next call's.
    FResultAfterFailure =
        !context.SessionGivenUp() && (command->IsQuery() || context.HasCountResult() || !context.ResponseRead());
    throw;
  }
  return TakeCurrentResult();
}

bool TTDS7RecordSet::TakeResultAfterFailure() {
  if (!std::exchange(FResultAfterFailure, false)) return false;
  return !Command()->Context().SessionGivenUp() && TakeCurrentResult();
}

void TTDS7RecordSet::DropPendingResults() {
  TTDS7Command* command = Command();
  if (Active() || command->OpenNext()) return;
  const TTDS7CommandContext& context = command->Context();
  if (!FResultAfterFailure && !context.HasCountResult() && context.ResponseRead()) return;
  try {
    DrainResponse();
  } catch (...) {
    // A server error of a result nobody reached goes with it; a lost link is told.
    if (context.SessionGivenUp()) throw;
  }
  if (command->GetCursorState() == TCursorState::csExecuted)
    command->SetCursorState(command->GetPrepared() ? TCursorState::csPrepared : TCursorState::csInactive);
}

void TTDS7RecordSet::DropToldFailure() {
  bool endsRows = false;
  TakeFailureAfterRows(endsRows);
  if (endsRows && !Command()->Context().SessionGivenUp()) EndResult(false);
}

bool TTDS7RecordSet::TakeCurrentResult() {
  TTDS7Command* command = Command();
  if (!command->IsQuery()) return false;
  command->SetCursorState(TCursorState::csExecuted);
  command->SetCommandType(TCommandType::ctCursor);
  return true;
}

bool TTDS7RecordSet::CanDisconnect() { return TSqlRecordSet::CanDisconnect() && !HasNextResult(); }

// ---- block fetch ----

bool TTDS7RecordSet::PrepareBlockFetch(bool) {
  if (!FFetchingIsInit) {
    FFetchingIsInit = true;
    AllocFetchBuffer();
    FLastFetchBack = false;
    if (IsServerCursor()) {
      // The cursor's rows are counted by the server, not by the fetches.
      FNoCountData = true;
      FCursorRowNum = 0;
      FDynamicCursorIsInit = false;
      FDynamicFetchType = 0;
      FBookmarkValue = 1;
      FBookmarkSize = 4;
      if (IsDynamicCursor()) {
        FRecordCount = -1;
        SetRowsFetched(-1);
      } else {
        // -1 (not known) stays; a count is a row number of the cursor procedures.
        const int64_t count = Command()->RowsAffected();
        FRecordCount = count < 0 ? -1 : CursorPosition(count);
        FFetchFromBookmark = true;
      }
    }
  }
  FValuesArray.resize(1);
  return true;
}

void TTDS7RecordSet::FetchRowsIntoBlock(TBlockHeader* block, bool fetchBack, int32_t& rows) {
  rows = 0;
  if (NoRowsToFetch()) return;
  if (IsServerCursor()) {
    // A cursor fetch brings one row and its response is read whole.
    if (FetchCursorRow(fetchBack) <= 0) return;
    try {
      PutRowIntoBuffer(BlockRecord(block, 0), FValuesArray[0]);
    } catch (...) {
      SkipResultAfterError();
      throw;
    }
    rows = 1;
    return;
  }
  // A row refused after others of the last block, or a server error behind
  // its last row, fails this fetch (the rows before it were that block's).
  if (FailureAfterRowsKept()) RaiseFailureAfterRows(fetchBack);
  MapColumnFields();
  TTDS7Command* command = Command();
  try {
    while (rows < FFetchRows && command->GetCursorState() != TCursorState::csFetched &&
           ReadResultRow(BlockRecord(block, rows), fetchBack)) {
      ++rows;
      if (FailureAfterRowsKept()) break;
    }
  } catch (const ERefusedRow&) {
    // A server error read behind the refused row comes with its refusal, and ends the rows.
    bool endsRows = false;
    if (FailureAfterRowsKept()) AddFollowingFailure(TakeFailureAfterRows(endsRows));
    if (rows == 0) throw;
    KeepFailureAfterRows(std::current_exception(), endsRows);
  }
}

void TTDS7RecordSet::SkipResultAfterError() noexcept {
  try {
    SkipResult(false);
  } catch (...) {
    // The first error tells what happened.
  }
}

bool TTDS7RecordSet::StartOuterFetch() {
  if (IsServerCursor() || Command()->NonBlocking()) return false;
  bool hold = true;
  for (const TFieldDesc* field : FFields) {
    if (!IsDataField(*field) || field->ActualFieldNo < 0) return false;
    // A row version's cell moves its table's highest version as it is stored.
    if (const auto* sqlField = dynamic_cast<const TSqlFieldDesc*>(field); sqlField && sqlField->IsTimestamp)
      hold = false;
  }
  // Large values are read whole as they come: a held copy would only double them.
  for (const TTDSFieldInfo& info : Command()->Context().Fields)
    if (info.ReadWhole) hold = false;
  MapColumnFields();
  FHoldRows = hold;
  return true;
}

bool TTDS7RecordSet::ReadRowToOuterBuffer(void* recBuf) { return ReadResultRow(recBuf, false); }

void TTDS7RecordSet::ReadOutParamsAfterFetch(bool) {
  // A server cursor's rows end at its close, not in a response.
  if (IsServerCursor()) return;
  TTDS7Command* command = Command();
  TTDS7CommandContext& context = command->Context();
  if (context.CurrentIsRowDataToken() && !context.NextResultFound()) return;
  command->SetProp(propCanReadParams, true);
  if (command->ReadParams()) command->ReadParams()();
  command->SetCursorState(TCursorState::csFetched);
}

void TTDS7RecordSet::SkipResult(bool keepNextResults) {
  TTDS7Command* command = Command();
  TTDS7CommandContext& context = command->Context();
  if (context.Protocol() == nullptr) return;
  // Nothing is read of a session given up (SkipResponse drops what is unread).
  if (context.CurrentIsRowDataToken() && !context.NextResultFound() && !context.SessionGivenUp()) {
    if (!keepNextResults && !context.IsLastPacket()) {
      // More packets are due: the server stops at the attention, and what
      // it sent before is dropped unread.
      context.Cancel();
    } else {
      if (FValuesArray.empty()) FValuesArray.resize(1);
      while (context.ReadRow(FValuesArray[0], true)) {
      }
    }
  }
  if (!keepNextResults) command->SkipResponse();
}

void TTDS7RecordSet::DrainResponse() {
  FResultAfterFailure = false;
  try {
    SkipResult(false);
  } catch (...) {
    // The response was read to its end all the same (a server error of it is told).
    Command()->Context().ClearAll();
    throw;
  }
  Command()->Context().ClearAll();
}

void TTDS7RecordSet::OpenCore(bool disableInitFields) {
  CheckSmartFetchAllowed(IsServerCursorType(EffectiveCursorType()));
  try {
    TSqlRecordSet::OpenCore(disableInitFields);
  } catch (...) {
    try {
      DrainResponse();
      // A server cursor opened before the failure is closed on the server.
      Command()->Close();
    } catch (...) {
      // The open's own error tells what happened.
    }
    throw;
  }
}

void TTDS7RecordSet::CloseCore() {
  TTDS7Command* command = Command();
  std::exception_ptr failure;
  try {
    if (command->OpenNext()) {
      // A server error kept behind the rows given is the move's to report,
      // as it is when it comes unread.
      bool endsRows = false;
      const std::exception_ptr kept = TakeFailureAfterRows(endsRows);
      if (endsRows) std::rethrow_exception(kept);
      SkipResult(true);
    } else {
      DrainResponse();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  command->SetCursorState(TCursorState::csInactive);
  if (!FPrepared) command->SetCommandType(TCommandType::ctUnknown);
  // The close of a server cursor may fail on the server; the record set closes all the same.
  try {
    command->Close();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  FFetchingIsInit = false;
  TSqlRecordSet::CloseCore();
  if (failure) std::rethrow_exception(failure);
}

void TTDS7RecordSet::CloseCommand() {
  DrainResponse();
  TSqlRecordSet::CloseCommand();
}

// ---- properties ----

bool TTDS7RecordSet::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propCursorType: {
      const auto type = EnumFromVariant(prop, value, TMSCursorType::ctBaseTable);
      if (IsServerCursorType(type)) {
        if (!IndexFieldNames().empty() && !CachedUpdates)
          throw Exception("Local sorting is not compatible with server cursor types");
        FFetchAll = false;
      }
      FCursorType = type;
      return true;
    }
    case propWideStrings: FWideStrings = value.AsBoolean(); return true;
    case propWideMemos: FWideMemos = value.AsBoolean(); return true;
    // Settings of other providers' record sets, taken so that one set of
    // settings serves every provider; they change nothing here.
    case propUniqueRecords:
    case propRequestSQLObjects:
    case propDisableMultipleResults:
    case propBaseTableName:
    case propHideSystemUniqueFields: return true;
    case propNotificationMessage:
    case propNotificationService:
    case propNotificationTimeout: return Command()->SetProp(prop, value);
    default: return TSqlRecordSet::SetProp(prop, value);
  }
}

bool TTDS7RecordSet::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propCursorType: value = int32_t(FCursorType); return true;
    case propUniqueRecords: value = true; return true;
    case propDisableMultipleResults: value = false; return true;
    case propWideStrings: value = FWideStrings; return true;
    case propWideMemos: value = FWideMemos; return true;
    default: return TSqlRecordSet::GetProp(prop, value);
  }
}

}  // namespace tarnell
