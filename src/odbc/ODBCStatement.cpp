#include "odbc/ODBCStatement.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/KdProps.h"
#include "convert/DataTypes.h"
#include "core/KdRecordSet.h"
#include "core/RecordWriter.h"
#include "core/RwSQLGenerator.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCMacros.h"

namespace tarnell {

TSQLState ConvertStatusState(uint8_t status) {
  switch (TConvertStatus(status)) {
    case TConvertStatus::csSuccess: return TSQLState::ssSuccess;
    case TConvertStatus::csBinaryTruncated:
    case TConvertStatus::csStringTruncated: return TSQLState::ss01004;
    case TConvertStatus::csDataTruncated:
    case TConvertStatus::csFractionTruncated: return TSQLState::ss01S07;
    case TConvertStatus::csInvalidBinaryValue:
    case TConvertStatus::csInvalidBlobValue:
    case TConvertStatus::csInvalidDataMapping: return TSQLState::ss07006;
    case TConvertStatus::csInvalidValueScale:
    case TConvertStatus::csValueOverflow:
    case TConvertStatus::csValueOutOfRange: return TSQLState::ss22003;
    default: return TSQLState::ss22018;
  }
}

TODBCStatement::TODBCStatement(TODBCConnection* owner) : TODBCObject(owner, ObjectHandleType) {
  FMetadataID = owner->MetadataID();
}

TODBCStatement::~TODBCStatement() {
  if (FRecordSet) {
    try {
      AbandonRowChange();
      FRecordSet->Close();
      FRecordSet->UnPrepare();
    } catch (...) {
      // A broken session is the connection's affair; the handle goes anyway.
    }
  }
  TData::FreeRecBuf(FRecBuf);
  FTmpAppDesc.reset();
  for (TODBCDescriptors* d : {FOrigARDs, FOrigAPDs, FOrigIRDs, FOrigIPDs, FGetDataARDs})
    if (d) d->Destroy();
}

void TODBCStatement::Init(std::unique_ptr<TKdRecordSet> recordSet) {
  FRecordSet = std::move(recordSet);
  // Made now, so a cancel from another thread never makes it.
  FRecordSet->GetCommand();
  FRecordSet->SetProp(propFetchAll, false);
  FRecordSet->SetConnection(&Connection().DbConnection());
  InitRecordSetProps();
  TODBCConnection& connection = Connection();
  FOrigARDs = connection.CreateDescriptors(TODBCDescriptorType::dtARD);
  FOrigAPDs = connection.CreateDescriptors(TODBCDescriptorType::dtAPD);
  FOrigIRDs = connection.CreateDescriptors(TODBCDescriptorType::dtIRD);
  FOrigIPDs = connection.CreateDescriptors(TODBCDescriptorType::dtIPD);
  FOrigIRDs->SetStatement(this);
  FOrigIPDs->SetStatement(this);
  FCurrARDs = FOrigARDs;
  FCurrAPDs = FOrigAPDs;
  SetTimeout(connection.QueryTimeout());
}

TAppDesc& TODBCStatement::GetDataTarget() {
  // Made at the first SQLGetData: most statements never call it.
  if (!FTmpAppDesc) {
    FGetDataARDs = Connection().CreateDescriptors(TODBCDescriptorType::dtARD);
    FTmpAppDesc = std::make_unique<TAppDesc>(FGetDataARDs);
  }
  return *FTmpAppDesc;
}

void TODBCStatement::InitRecordSetProps() {
  FRecordSet->SetProp(propFlatBuffers, false);
  // A scrollable cursor's rows before a server error are the result's, as a forward-only cursor's are.
  FRecordSet->SetKeepEndingFailure(true);
}

TODBCConnection& TODBCStatement::Connection() const { return *static_cast<TODBCConnection*>(Parent()); }

const TSQLInfo& TODBCStatement::SQLInfo() const {
  return FRecordSet ? FRecordSet->GetCommand()->SQLInfo() : GlobalSQLInfo();
}

SQLLEN TODBCStatement::RowCount() const { return FRecordSet ? FRecordSet->RecordCount() : 0; }

void TODBCStatement::DescriptorFreed(const TODBCDescriptors& descriptors) {
  if (FCurrARDs == &descriptors) SetARDs(nullptr);
  if (FCurrAPDs == &descriptors) SetAPDs(nullptr);
}

void TODBCStatement::SetARDs(TODBCDescriptors* value) {
  KD_ASSERT(!value || value->Parent() == Parent(), "A descriptor of another connection");
  FCurrARDs = value ? value : FOrigARDs;
  ReplanBoundColumns();
}

void TODBCStatement::SetAPDs(TODBCDescriptors* value) {
  KD_ASSERT(!value || value->Parent() == Parent(), "A descriptor of another connection");
  FCurrAPDs = value ? value : FOrigAPDs;
}

uint32_t TODBCStatement::Timeout() {
  Variant value;
  FRecordSet->GetCommand()->GetProp(propCommandTimeout, value);
  return uint32_t(value.AsInteger());
}

void TODBCStatement::SetTimeout(uint32_t seconds) {
  FRecordSet->GetCommand()->SetProp(propCommandTimeout, int32_t(seconds));
}

int32_t TODBCStatement::ParamCount() { return FRecordSet->GetCommand()->Params().Count(); }

// ---- text and execution ----

void TODBCStatement::SetSQL(const WideString& text) {
  if (FRecordSet->Active() || FVirtualRecordset) Close();
  DropPendingResults();
  if (FRecordSet->Prepared()) FRecordSet->UnPrepare();
  FNeedToPrepare = FKeptPrepared = false;
  FCursorType = FAskedCursorType;
  FState = TStatementState::ssInactive;
  TKdCommand* command = FRecordSet->GetCommand();
  command->SetProp(propDisableParamScan, true);
  FRecordSet->SetProp(propKeyFields, WideString());
  FRecordSet->SetSQL(FNoScan ? Trim(text) : Connection().GetMacros().ApplyEscapes(Trim(text)));
  command->ParseSQLType();
  const TParsedSQLType kind = command->ParsedSQLType();
  FIsSelectSQL = kind == TParsedSQLType::qtSelect || kind == TParsedSQLType::qtCursor;
  FIsUpdateSQL = kind == TParsedSQLType::qtInsert || kind == TParsedSQLType::qtUpdate ||
                 kind == TParsedSQLType::qtDelete || kind == TParsedSQLType::qtInsertReturning ||
                 kind == TParsedSQLType::qtUpdateReturning;
  FOrigIRDs->SetCount(0);
  ForgetDescribedParams();
  ForgetServerParams();
  ScanParamMarkers();
  FState = TStatementState::ssSqlParsed;
}

const WideString& TODBCStatement::CursorName() {
  if (FCursorName.empty()) {
    char name[32];
    std::snprintf(name, sizeof name, "SQL_CUR%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    FCursorName = W(name);
  }
  return FCursorName;
}

bool TODBCStatement::RunDelayedPrepare() {
  if (!FNeedToPrepare) return true;
  FNeedToPrepare = false;
  if (!FIsSelectSQL || FRecordSet->Active() || FOrigIRDs->Count() > 0) return true;
  // The record set asks for the description only (TOP 0, parameters null).
  // A text the server cannot describe so is left to its execution, which
  // reports the statement's own error.
  try {
    FRecordSet->InitFields();
  } catch (...) {
    const TSQLState stopped = CancelledState(false);
    if (stopped == TSQLState::ssSuccess && !RequestCutShort()) return true;
    // Cut short: no columns are known, which is not a statement without any.
    FNeedToPrepare = true;
    if (stopped != TSQLState::ssSuccess) AddError(stopped);
    else RecordCurrentFailure(*this, TSQLState::ssHY000);
    return false;
  }
  DescribeIRD();
  return true;
}

bool TODBCStatement::Prepare() {
  FNeedToPrepare = false;
  if (FState != TStatementState::ssSqlParsed || FRecordSet->Prepared()) return true;
  const SQLULEN rows = std::max<SQLULEN>(1, FCurrAPDs->ArraySize);
  if (ParamCount() > 0) {
    if (CanRunNativeBatch(rows)) return true;
    FNativeBatch = false;
    if (!BindParams(1)) return false;
  }
  BeforePrepare();
  FRecordSet->Prepare();
  FState = TStatementState::ssPrepared;
  return true;
}

const TIPDesc& TODBCStatement::DescribeParam(int index, TIPDesc& ipd, TIPDesc& described) {
  if (ipd.GetConciseType() == 0) {
    DescribeParamByServer(index, ipd);
    CheckParamDesc(ipd);
    FDescribedIPDs.push_back(SQLSMALLINT(index + 1));
    return ipd;
  }
  // The type may be a binding left from an earlier text: the marker is
  // still described as the server sees it, and the binding stays.
  DescribeParamByServer(index, described);
  return described.GetConciseType() != 0 ? described : ipd;
}

void TODBCStatement::ForgetDescribedParams() {
  for (SQLSMALLINT number : FDescribedIPDs) {
    if (number > FOrigIPDs->Count()) continue;
    const bool bound = number <= FCurrAPDs->Count() &&
                       (static_cast<TAppDesc&>(FCurrAPDs->Item(number)).GetDataPtr() ||
                        static_cast<TAppDesc&>(FCurrAPDs->Item(number)).IndicatorPtr());
    if (!bound) static_cast<TIPDesc&>(FOrigIPDs->Item(number)).SetConciseType(0);
  }
  FDescribedIPDs.clear();
}

void TODBCStatement::Execute() {
  FCursorType = FAskedCursorType;
  FCursorStopped = false;
  FCursorLinkLost = false;
  DropPendingResults();
  // Columns described before the statement ran belong to fields the open replaces.
  if (!FRecordSet->Active()) FOrigIRDs->SetCount(0);
  // The begin of a manual-commit transaction (and the session's set-up in
  // front of it) is the statement's: its time-out and cancel stop them too.
  if (FState != TStatementState::ssBoundParams) {
    try {
      FRecordSet->GetCommand()->RunForStatement([this] { Connection().StartTransaction(); },
                                                TStatementPart::spLeading);
    } catch (...) {
      // Stopped before the first set ran, as a stop inside the array's own
      // requests is told: the first set in error, the rest unused.
      if (ParamCount() > 0) {
        SetParamStatus(0, SQL_PARAM_ERROR);
        StopArrayAt(0, std::max<SQLULEN>(1, FCurrAPDs->ArraySize));
      }
      EndFailedExecution();
      throw;
    }
  }
  if (FState == TStatementState::ssExecuted) FState = TStatementState::ssPrepared;
  try {
    if (ParamCount() > 0) ExecuteParams();
    else ExecuteAndOpen();
  } catch (...) {
    EndFailedExecution();
    throw;
  }
}

void TODBCStatement::EndFailedExecution() {
  FState = FRecordSet->Prepared() ? TStatementState::ssPrepared : TStatementState::ssSqlParsed;
}

void TODBCStatement::ExecuteAndOpen() {
  TKdCommand* command = FRecordSet->GetCommand();
  ResetFetchState();
  if (OpenSmartFetchCursor()) return;
  command->Execute();
  FState = TStatementState::ssExecuted;
  if (const TSQLState cancelled = CancelledState(false); cancelled != TSQLState::ssSuccess) {
    AddError(cancelled);
    return;
  }
  TakeRowsAffected();
  // A batch that begins with statements without rows gives their counts first.
  if (TakeCountResult()) return;
  // Only a result with columns is handed to the record set.
  if (command->GetCursorState() != TCursorState::csExecuted) return;
  // Rows of a statement other than a SELECT are read as a static cursor reads them.
  OpenStaticInstead();
  command->SetCommandType(TCommandType::ctCursor);
  ResetFetchState();
  ApplyCursorType();
  FRecordSet->Open();
  // A static cursor has read its rows: their count is known, as for the
  // results SQLMoreResults opens.
  if (FCursorType == TCursorType::ctStatic) TakeRowsAffected();
  DescribeIRD();
  FState = TStatementState::ssFetching;
}

void TODBCStatement::TakeRowsAffected() {
  Variant rows;
  FRecordSet->GetCommand()->GetProp(propRowsAffected, rows);
  FRowsProcessed = SQLLEN(rows.AsInt64());
}

bool TODBCStatement::RowsReturn() {
  if (FState >= TStatementState::ssFetching) return FRecordSet->Active();
  switch (FRecordSet->GetCommand()->CommandType()) {
    case TCommandType::ctCursor: return true;
    case TCommandType::ctUnknown: return FIsSelectSQL;
    default: return false;
  }
}

void TODBCStatement::Close() {
  FCursorStopped = false;
  FCursorLinkLost = false;
  AbandonRowChange();
  FRecordSet->Close();
  DropPendingResults();
  ForgetCursor();
}

void TODBCStatement::ForgetCursor() {
  EndVirtualResult();
  FRecordSet->SetSmartFetchState(TSmartFetchState::sfNone);
  ResetFetchState();
  if (!FRecordSet->Prepared()) {
    FOrigIRDs->SetCount(0);
    // A prepared query is described again when asked, as before its execution.
    if (FKeptPrepared && FIsSelectSQL) FNeedToPrepare = true;
  }
  ReplanBoundColumns();
  FColumnCopies.Clear();
  if (FState != TStatementState::ssInactive) FState = TStatementState::ssSqlParsed;
}

bool TODBCStatement::CloseOnLostLink() {
  if (!Connection().ConnectionDead()) return false;
  try {
    Close();
  } catch (...) {
    // The record set closed all the same (its close finishes past a failure).
    ForgetCursor();
  }
  return true;
}

bool TODBCStatement::CloseCursor() {
  // The type a closed cursor was read as was its execution's only.
  struct TBackToAskedType {
    TODBCStatement& S;
    ~TBackToAskedType() { S.FCursorType = S.FAskedCursorType; }
  } backToAsked{*this};
  if (CloseOnLostLink()) return false;
  const bool open = FRecordSet->Active();
  try {
    Close();
  } catch (...) {
    // The record set closed and read the response to its end all the same.
    ForgetCursor();
    if (CloseOnLostLink()) return false;
    RecordCurrentFailure(*this, TSQLState::ssHY000);
    return true;
  }
  if (open) WriteLastOutputParams();
  return false;
}

void TODBCStatement::KeepClosedCursor() {
  FCursorStopped = true;
  FCursorLinkLost = Connection().ConnectionDead();
}

void TODBCStatement::CloseCancelledCursor() {
  FCursorCancelled = false;
  if (!CursorOpen()) return;
  std::exception_ptr failure;
  try {
    if (!CloseOnLostLink()) Close();
  } catch (...) {
    // This call tells the failure; the cursor is closed all the same.
    failure = std::current_exception();
    ForgetCursor();
  }
  FCursorStopped = true;
  if (failure) std::rethrow_exception(failure);
}

void TODBCStatement::BreakExec() {
  // The command passes the break to the batch command of a parameter array.
  FRecordSet->GetCommand()->RequestBreak();
  FRecordSet->BreakFetch();
  // Said after the request: a call that starts before this line keeps a
  // request that came too late for the call it was meant for, as it would
  // without the flag, and the call after it clears it.
  FBreakAsked.store(true, std::memory_order_release);
}

TSQLState TODBCStatement::FailureState(TSQLState state) const {
  return state == TSQLState::ssHY000 && FRecordSet->FetchBreakRequested() ? TSQLState::ssHY008 : state;
}

void TODBCStatement::BeginCall() noexcept {
  FRecordSet->ClearBreakFetch();
  // Only BreakExec asks the command to stop: most calls have nothing to clear.
  if (FBreakAsked.load(std::memory_order_relaxed) && FBreakAsked.exchange(false, std::memory_order_acquire))
    FRecordSet->GetCommand()->ClearBreakRequest();
}

TSQLState TODBCStatement::CancelledState(bool) { return TSQLState::ssSuccess; }

bool TODBCStatement::HasNextResult() {
  if (FRecordSet->Active() || FVirtualRecordset) Close();
  return false;
}

void TODBCStatement::OpenNext() {}

void TODBCStatement::OpenMessagesResult() {
  OpenResultWithoutColumns();
  FRowsProcessed = -1;
}

void TODBCStatement::OpenResultWithoutColumns() {
  FOrigIRDs->SetCount(0);
  FNeedToPrepare = false;
  FState = TStatementState::ssExecuted;
}

void TODBCStatement::ResetFetchState() {
  FRowsetEndedByFailure = false;
  FHasCurrentRow = false;
  FHeldRecord = nullptr;
  FRowsetStart = 0;
  FRowsFetched = 0;
  FExtendedFetchStatuses = nullptr;
  FRowsetRecords.clear();
  FFetchErrorCount = 0;
  FRowsProcessed = -1;
  FGetDataInfo = {};
  FCurRecNo = 0;
}

void TODBCStatement::ApplyCursorType() {
  const bool forwardOnly = FCursorType == TCursorType::ctForwardOnly;
  FRecordSet->SetProp(propUniDirectional, forwardOnly);
  // Forward-only rows go from the packet to the rowset without the cache.
  FRecordSet->SetFetchToOuterBuffer(forwardOnly);
  // A block holds one rowset.
  FRecordSet->SetProp(propFetchRows, int32_t(std::max<SQLULEN>(1, std::min<SQLULEN>(FCurrARDs->ArraySize, 65535))));
  // Any other cursor is static here: the whole result is read at open.
  FRecordSet->SetProp(propFetchAll, !forwardOnly);
}

void TODBCStatement::DescribeIRD() {
  std::vector<const TFieldDesc*> visible;
  for (TFieldDesc* field : FRecordSet->Fields())
    if (!field->Hidden && !field->HasParent()) visible.push_back(field);
  FOrigIRDs->SetCount(0);
  FOrigIRDs->SetCount(SQLSMALLINT(visible.size()));
  for (size_t i = 0; i < visible.size(); ++i)
    static_cast<TIRDesc&>(FOrigIRDs->Item(SQLSMALLINT(i + 1))).FieldDesc = visible[i];
  FHeldDecoded.assign(visible.size(), 0);
  FGetDataPlans.clear();
  FColumnCopies.Clear();
  ReplanBoundColumns();
  FRowsetRecords.clear();
  FOwnRowRecords.clear();
  TData::FreeRecBuf(FRecBuf);
  FRecBuf = nullptr;
  FRecBuf = FRecordSet->AllocRecBuf();
}

// ---- results of the catalog functions ----

void TODBCStatement::CheckInactive() {
  if (FRecordSet->Active() || FVirtualRecordset) Close();
  if (FRecordSet->Prepared()) FRecordSet->UnPrepare();
  FNeedToPrepare = false;
  FState = TStatementState::ssInactive;
}

void TODBCStatement::ExecuteCatalogQuery(const WideString& sql, bool wholeResult) {
  SetSQL(sql);
  // A static cursor reads the whole result at open, into a cache that keeps it.
  const TCursorType cursorType = FAskedCursorType;
  if (wholeResult) FAskedCursorType = TCursorType::ctStatic;
  try {
    Execute();
  } catch (...) {
    FCursorType = FAskedCursorType = cursorType;
    throw;
  }
  FCursorType = FAskedCursorType = cursorType;
}

void TODBCStatement::BeginVirtualResult() {
  CheckInactive();
  // The fields are ours until the result is closed, not the server's; the
  // rows are all in memory, so they scroll whatever the last execution read.
  FRecordSet->AutoInitFields = false;
  FRecordSet->SetProp(propUniDirectional, false);
  FRecordSet->ClearFields();
  FOrigIRDs->SetCount(0);
  FVirtualRecordset = true;
}

void TODBCStatement::EndVirtualResult() {
  if (!FVirtualRecordset) return;
  FVirtualRecordset = false;
  FOrigIRDs->SetCount(0);
  FRecordSet->AutoInitFields = true;
  FRecordSet->ClearFields();
}

void TODBCStatement::CreateField(WideStringView name, uint16_t dataType, uint16_t length, uint16_t subDataType) {
  KD_ASSERT(FVirtualRecordset && !FRecordSet->Active(), "CreateField outside a result being built");
  std::unique_ptr<TFieldDesc> field = FRecordSet->CreateFieldDesc();
  field->Name = field->ActualName = WideString(name);
  field->SetDataType(dataType);
  field->SetSubDataType(subDataType);
  field->Fixed = subDataType == dtFixedAStr;
  field->Length = length;
  field->Size = FRecordSet->GetBufferSize(dataType, length);
  field->FieldNo = uint16_t(FRecordSet->Fields().Count() + 1);
  field->ActualFieldNo = field->FieldNo;
  if (auto* kd = dynamic_cast<TKdFieldDesc*>(field.get())) kd->Nullable = true;
  FRecordSet->Fields().Add(std::move(field));
}

void TODBCStatement::OpenVirtualResult() {
  if (FRecordSet->Active()) return;
  FRecordSet->InitFields();
  FRecordSet->OpenInMemory();
}

void TODBCStatement::AppendVirtualRow(const std::vector<Variant>& values) {
  KD_ASSERT(FVirtualRecordset, "AppendVirtualRow outside a result being built");
  OpenVirtualResult();
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> row(FRecordSet->AllocRecBuf(), &TData::FreeRecBuf);
  FRecordSet->InitRecord(row.get());
  const TFieldDescs& fields = FRecordSet->Fields();
  for (int i = 0; i < fields.Count() && size_t(i) < values.size(); ++i)
    if (!values[size_t(i)].IsNullOrEmpty()) FRecordSet->PutFieldAsVariant(*fields[i], row.get(), values[size_t(i)]);
  FRecordSet->AppendInMemory(row.get());
}

void TODBCStatement::FinishResult() {
  if (FVirtualRecordset) OpenVirtualResult();
  ResetFetchState();
  FRecordSet->SetToBegin();
  DescribeIRD();
  FState = TStatementState::ssFetching;
}

void TODBCStatement::RenameResultColumn(int index, WideStringView name) {
  TFieldDescs& fields = FRecordSet->Fields();
  if (index < fields.Count()) fields[index]->Rename(name);
}

void TODBCStatement::LimitResultColumns(int visible) {
  TFieldDescs& fields = FRecordSet->Fields();
  for (int i = visible; i < fields.Count(); ++i) fields[i]->Hidden = true;
  DescribeIRD();
}

void TODBCStatement::RewriteRows(const std::function<void(uint8_t* recBuf)>& rewrite) {
  for (TItemHeader* item = FRecordSet->FirstItem(); item; item = item->Next) rewrite(FRecordSet->ItemRecord(item));
  FRecordSet->SetToBegin();
}

}  // namespace tarnell
