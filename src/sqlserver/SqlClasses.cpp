#include "sqlserver/SqlClasses.h"

#include <algorithm>

#include "core/KdConnection.h"
#include "core/KdNeverDestroyed.h"
#include "core/KdProps.h"
#include "core/MemUtils.h"
#include "core/RecordBuffer.h"
#include "sqlserver/MSCommandHelper.h"
#include "sqlserver/TdsError.h"

namespace tarnell {

void RaiseComponentError(const WideString& message, const WideString& componentName) {
  if (componentName.empty()) throw Exception(message);
  throw Exception(componentName + u": " + message);
}

WideString RemoveAtPrefix(WideStringView name) {
  if (!name.empty() && name.front() == u'@') return WideString(name.substr(1));
  return WideString(name);
}

void SplitProcOverload(WideString& name, WideString& overload) {
  overload.clear();
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= u'0' && name[digits - 1] <= u'9') --digits;
  if (digits == 0 || name[digits - 1] != u';') return;
  overload = name.substr(digits);
  name.resize(digits - 1);
}

// ---- TSqlThreadWrapper ----

TSqlThreadWrapper::~TSqlThreadWrapper() { WaitForExit(); }

void TSqlThreadWrapper::RunInThread() {
  if (FRunMethod) FRunMethod();
}

std::unique_ptr<Exception> TSqlThreadWrapper::CloneThreadException(const Exception& e) {
  if (FCopyError)
    if (std::unique_ptr<Exception> copy = FCopyError(e)) return copy;
  if (const auto* protocolError = dynamic_cast<const ETDSProtocolError*>(&e))
    return std::make_unique<ETDSProtocolError>(*protocolError);
  if (const auto* tdsError = dynamic_cast<const ETDSError*>(&e)) return std::make_unique<ETDSError>(*tdsError);
  return TKdThreadWrapper::CloneThreadException(e);
}

// ---- TSqlCommand ----

// A subclass whose worker reads through its own members stopped it in its
// own destructor (StopAsyncExecute, while BreakRequest was still its own).
// By now the subclass is gone: no attention may go any more (a late
// BreakExec included), and a worker still here is asked to end and waited for.
TSqlCommand::~TSqlCommand() {
  FWaitForBreak = true;
  WaitForExecute();
}

std::unique_ptr<TSqlThreadWrapper> TSqlCommand::TakeExecutor() {
  std::lock_guard lock(FBreakExecCS);
  return std::move(FExecutor);
}

// The hooks run on the worker: a failure, of its own class where it is a
// server error or the dialect's (CopyDialectError), is kept (cloned by the
// connector; the connection's error hook has seen it while the response was
// read) and offered to HandleExecuteError; the end completes the execution with it.
void TSqlCommand::StartAsyncExecute() {
  TakeExecutor().reset();
  FAsyncError = nullptr;
  auto executor = std::make_unique<TSqlThreadWrapper>([this] { RunExecute(); }, DialectErrorCopier());
  executor->OnException = [this](TKdThreadWrapper&, const Exception& e, bool& fail) {
    TKdConnector* connector = FConnection ? FConnection->GetConnector() : nullptr;
    FAsyncError = connector ? connector->CloneException(e) : std::make_exception_ptr(Exception(e.Message()));
    // The command hands it on (AfterExecute, AsyncError): no failure report.
    fail = false;
    HandleExecuteError(e, fail);
  };
  executor->OnTerminate = [this](TKdThreadWrapper&) { EndExecute(FAsyncError != nullptr); };
  TSqlThreadWrapper* started = executor.get();
  {
    std::lock_guard lock(FBreakExecCS);
    FExecutor = std::move(executor);
  }
  started->Resume();
}

void TSqlCommand::StopAsyncExecute() noexcept {
  std::unique_ptr<TSqlThreadWrapper> executor;
  {
    std::lock_guard lock(FBreakExecCS);
    if (!FExecutor) return;
    // The worker may be waiting for the server: the attention makes it answer.
    if (FExecuting && !FWaitForBreak) {
      try {
        BreakRequest();
      } catch (...) {
      }
    }
    FWaitForBreak = true;
    executor = std::move(FExecutor);
  }
  executor.reset();  // joins; the worker's end takes the lock
}

void TSqlCommand::WaitForExecute() { TakeExecutor().reset(); }

void TSqlCommand::LockIfNonBlocking() {
  if (FNonBlocking) FLock.lock();
}

void TSqlCommand::UnlockIfNonBlocking() {
  if (FNonBlocking) FLock.unlock();
}

void TSqlCommand::ParseParamModifiers(WideStringBuilder& builder, TSQLParser& parser, TParamDesc* param) {
  if (!param) return;
  const bool omitBlank = parser.OmitBlank();
  parser.SetOmitBlank(false);
  WideString lexem;
  int code;
  while ((code = parser.GetNext(lexem)) == lcBlank) builder.Append(lexem);
  if (code != lcEnd && AsciiUpperCase(lexem) == u"OUT") param->SetParamType(TParamDirection::pdInputOutput);
  // The word stays in the text: the lexer reads it again.
  if (code != lcEnd) parser.Back();
  parser.SetOmitBlank(omitBlank);
}

TKdTableInfoClass TSqlCommand::GetTableInfoClass() const { return NewTableInfoOf<TSqlTableInfo>; }

bool TSqlCommand::CalcEnableBCD() const { return FEnableBCD || (FConnection && FConnection->EnableBCD()); }

bool TSqlCommand::CalcEnableFMTBCD() const {
  const bool fmt = FEnableFMTBCD || (FConnection && FConnection->EnableFMTBCD());
  return FSensibleBCDMapping ? fmt : fmt && !FEnableBCD;
}

void TSqlCommand::EndExecute(bool failed) {
  struct ClearFlags {
    TSqlCommand& C;
    ~ClearFlags() {
      C.FExecuting = false;
      C.FWaitForBreak = false;
    }
  } clear{*this};
  if (FAfterExecute) FAfterExecute(!failed);
}

// A non-blocking execution is stopped the same way: its worker reads the
// acknowledgement and ends, reporting the cancel (it is never destroyed
// in the middle of a read).
void TSqlCommand::BreakExec() {
  std::lock_guard lock(FBreakExecCS);
  // One attention per execution: the server acknowledges each one, and a
  // second acknowledgement would end the next request's response.
  if (FExecuting && !FWaitForBreak) BreakRequest();
  FWaitForBreak = true;
}

void TSqlCommand::RequestBreak() {
  std::lock_guard lock(FBreakExecCS);
  FBreakRequested = true;
  if (FRunningBatch) FRunningBatch->RequestBreak();
  if (FExecuting) BreakExec();
}

void TSqlCommand::ClearBreakRequest() {
  // Every call on a statement starts here: the lock is taken only when a
  // break was asked for (a request that comes after the test stays, as it
  // would had it come after the lock).
  if (FBreakRequested) {
    std::lock_guard lock(FBreakExecCS);
    FBreakRequested = false;
  }
  if (!FBatchCommand) return;
  if (auto* batch = dynamic_cast<TSqlCommand*>(FBatchCommand.get())) batch->ClearBreakRequest();
}

namespace {

// Server messages of a chunk of sets `first` + 0 .. `first` + `sets` - 1,
// placed at their sets. In a chunk that repeats the statement per set
// (`repeats`), a message belongs to the statement the DONE tokens before it
// count, and statement k is set `first` + k; one statement for several sets
// (an INSERT with a VALUES group per set) fails as a whole, and the response
// does not tell whose values the server refused.
void PlaceAtParamSets(ETDSError& error, int32_t first, int32_t sets, bool repeats) {
  for (TTDSServerErrorContext& message : error.Messages) {
    if (sets == 1) message.ParamSet = int64_t{first} + 1;  // a set sent alone: every message is its own
    else if (repeats && message.Statement < sets) message.ParamSet = int64_t{first} + message.Statement + 1;
    else message.ParamSet = TdsUnknownParamSet;
  }
}

}  // namespace

// A parameter array goes in chunks of at most MaxBatchParams parameters, the
// rows shared out evenly (chunks of two sizes at most, one apart): each chunk
// is one text repeating the statement once per row, joined from the pieces the
// statement is cut into once, rebuilt (and prepared again) only when the chunk
// size changes, so equal chunks, also of the next execution of the array, run
// as executions of one prepared statement. Rows of more than half the limit
// run one by one with the statement's own text. The rows affected are those
// of every set of every chunk added up.
void TSqlCommand::ExecuteBatchChunk(int32_t iters, int32_t offset) {
  auto* batch = dynamic_cast<TSqlCommand*>(FBatchCommand.get());
  KD_ASSERT(batch != nullptr, "Assertion failure");
  // A cancel from another thread reaches the batch command while the array runs.
  {
    std::lock_guard lock(FBreakExecCS);
    FRunningBatch = batch;
    if (FBreakRequested) batch->RequestBreak();
  }
  struct TForgetBatch {
    TSqlCommand& C;
    ~TForgetBatch() {
      std::lock_guard lock(C.FBreakExecCS);
      C.FRunningBatch = nullptr;
    }
  } forget{*this};
  // The marker places of the parameter scan are those of the native text.
  const TMSSQLBatchText text(FSQL, FParsedSQLType, FParamsInfo);
  const int32_t perRow = FParamsInfo.Count();
  const int32_t batchSize =
      text.CanBuild() ? std::min(perRow == 0 ? MaxBatchParams : MaxBatchParams / perRow, iters) : 1;
  SetRowsAffected(0);
  // The chunk prepared last, when it is still there for this statement.
  int32_t previousSize = batch->GetPrepared() && FBatchPreparedSQL == FSQL ? FBatchPreparedSize : 0;
  FBatchPreparedSize = 0;
  if (batchSize <= 1) {
    if (batch->GetPrepared()) batch->Unprepare();
    for (int32_t i = 0; i < iters; ++i) {
      try {
        TKdCommand::ExecuteBatchChunk(1, offset + i);
      } catch (ETDSError& e) {
        PlaceAtParamSets(e, offset + i, 1, false);
        throw;
      }
      SetRowsAffected(AddRowCount(RowsAffected(), batch->RowsAffected()));
    }
    return;
  }
  FParamsProcessed = 0;
  const int32_t chunks = (iters + batchSize - 1) / batchSize;
  try {
    for (int32_t chunk = 0, first = 0; chunk < chunks; ++chunk) {
      // The first iters % chunks chunks take one row more.
      const int32_t size = iters / chunks + (chunk < iters % chunks ? 1 : 0);
      const bool builtLast = size != previousSize;
      if (builtLast) {
        if (batch->GetPrepared()) batch->Unprepare();
        batch->SetBatchText(text.Build(size, true));
      }
      batch->SetProp(propBatchIters, size);
      batch->SetProp(propBatchOffset, offset + first);
      if (builtLast && NeedPrepareBatch()) batch->Prepare();
      try {
        batch->Execute();
      } catch (ETDSError& e) {
        PlaceAtParamSets(e, offset + first, size, text.RepeatsStatement());
        throw;
      }
      SetRowsAffected(AddRowCount(RowsAffected(), batch->ResponseRowsAffected()));
      FParamsProcessed += size;
      previousSize = size;
      first += size;
    }
  } catch (...) {
    if (batch->GetCursorState() > TCursorState::csParsed) batch->Unprepare();
    throw;
  }
  FBatchPreparedSize = previousSize;
  FBatchPreparedSQL = FSQL;
}

bool TSqlCommand::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propCanReadParams: FCanReadParams = value.AsBoolean(); return true;
    case propIsStoredProc: FIsSProc = value.AsBoolean(); return true;
    case propUseDescribeParams: FUseDescribeParams = value.AsBoolean(); return true;
    case propSensibleBCDMapping: FSensibleBCDMapping = value.AsBoolean(); return true;
    case propCommandTimeout: FCommandTimeout = value.AsInteger(); return true;
    case propNonBlocking: FNonBlocking = value.AsBoolean(); return true;
    case propOpenNext: FOpenNext = value.AsBoolean(); return true;
    default: return TKdCommand::SetProp(prop, value);
  }
}

bool TSqlCommand::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propRowsAffected: {
      const int64_t rows = RowsAffected();
      // -1 where the server sent no count, as SQLRowCount answers then; a
      // count past 32 bits whole, as SQLRowCount's 64-bit SQLLEN holds it.
      value = rows < 0 ? int64_t{-1} : rows;
      return true;
    }
    case propCanReadParams: value = FCanReadParams; return true;
    case propIsStoredProc: value = FIsSProc; return true;
    case propUseDescribeParams: value = FUseDescribeParams; return true;
    case propCommandTimeout: value = FCommandTimeout; return true;
    case propNonBlocking: value = FNonBlocking; return true;
    case propOpenNext: value = FOpenNext; return true;
    default: return TKdCommand::GetProp(prop, value);
  }
}

// ---- TSqlRecordSet ----

bool TSqlRecordSetClassInfo::IsBlobDataType(uint16_t dataType) const {
  return dataType == dtXml || TDataClassInfo::IsBlobDataType(dataType);
}

int32_t TSqlRecordSetClassInfo::GetBufferSize(uint16_t dataType, int32_t lengthInChars) const {
  if (dataType == dtInt8 || dataType == dtUInt8) return 1;
  return TDataClassInfo::GetBufferSize(dataType, lengthInChars);
}

const TSqlRecordSetClassInfo& TSqlRecordSet::ClassInfo() {
  static const TKdNeverDestroyed<TSqlRecordSetClassInfo> info;
  return *info;
}

TSqlRecordSet::TSqlRecordSet() { FFetchRows = 25; }

TSqlRecordSet::~TSqlRecordSet() { StopAsyncFetch(); }

void TSqlRecordSet::AssignToNextResult(TSqlRecordSet&) { throw Exception("Not implemented yet"); }

std::unique_ptr<TKdCommand> TSqlRecordSet::NewCommand() {
  std::unique_ptr<TKdCommand> command = NewDialectCommand();
  static_cast<TSqlCommand&>(*command).SetRequestResultSet(true);
  return command;
}

namespace {
std::unique_ptr<TFieldDesc> NewSqlFieldDesc(TRecordSetClass recordSetClass) {
  return std::make_unique<TSqlFieldDesc>(recordSetClass);
}
}  // namespace

TFieldDescClass TSqlRecordSet::GetFieldDescType() const { return NewSqlFieldDesc; }

bool TSqlRecordSet::InitFieldsWhenFetching() {
  return SqlCommand()->IsSProc() || SqlCommand()->OpenNext() || TKdRecordSet::InitFieldsWhenFetching();
}

void TSqlRecordSet::CheckSmartFetchAllowed(bool serverCursor) const {
  if (serverCursor && SmartFetchState() != TSmartFetchState::sfNone)
    throw Exception("The SmartFetch mode not allowed for server cursors");
}

Ref<TBlob> TSqlRecordSet::CreateFieldBlob(const TFieldDesc& field) {
  const bool unicode = field.DataType() == dtWideMemo || field.DataType() == dtXml;
  Ref<TBlob> blob = GetCommand()->CompressBlob() != TCompressBlobMode::cbNone
                        ? Ref<TBlob>(MakeShared<TCompressedBlob>(unicode))
                        : MakeShared<TBlob>(unicode);
  blob->EnableRollback();
  return blob;
}

void TSqlRecordSet::CreateComplexField(void* recBuf, const TFieldDesc& field) {
  if (!field.IsBlob()) {
    TKdRecordSet::CreateComplexField(recBuf, field);
    return;
  }
  StoreRef(static_cast<uint8_t*>(recBuf) + field.Offset, CreateFieldBlob(field).Detach());
}

void TSqlRecordSet::GetDataAsVariant(const void* dataBuf, uint16_t dataType, uint16_t subDataType,
                                     int32_t fieldLength, bool hasParent, bool isFixed, Variant& value,
                                     bool useRollback) {
  if (dataType == dtXml) dataType = dtWideMemo;
  TKdRecordSet::GetDataAsVariant(dataBuf, dataType, subDataType, fieldLength, hasParent, isFixed, value, useRollback);
}

WideString TSqlRecordSet::GenerateTableName(WideStringView catalogName, WideStringView schemaName,
                                            WideStringView defaultCatalogName, WideStringView tableName) {
  TSQLInfo& info = GetCommand()->SQLInfo();
  const WideString table = info.QuoteIfNeed(tableName);
  if (!catalogName.empty() && CompareWideZNoCase(WideString(catalogName).c_str(),
                                                 WideString(defaultCatalogName).c_str()) != 0)
    return info.QuoteIfNeed(catalogName) + u"." + info.QuoteIfNeed(schemaName) + u"." + table;
  if (!schemaName.empty()) return info.QuoteIfNeed(schemaName) + u"." + table;
  return table;
}

int TSqlRecordSet::CompareRowNumberBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2) {
  const bool has1 = bookmark1 && bookmark1->Order > 0, has2 = bookmark2 && bookmark2->Order > 0;
  if (!has1 || !has2) return has1 == has2 ? 0 : (has1 ? -1 : 1);
  return bookmark1->Order < bookmark2->Order ? -1 : (bookmark1->Order > bookmark2->Order ? 1 : 0);
}

bool TSqlRecordSet::FetchOneBlock(bool fetchBack) {
  TSqlCommand* command = SqlCommand();
  command->LockIfNonBlocking();
  struct TUnlock {
    TSqlCommand* C;
    ~TUnlock() { C->UnlockIfNonBlocking(); }
  } unlock{command};
  return TKdRecordSet::FetchOneBlock(fetchBack);
}

void TSqlRecordSet::FetchAllLoop() { TKdRecordSet::FetchAll(); }

// The worker fetches block after block (each under the command's lock) with
// the string heap made thread-safe, and stops before the next block when a
// break is asked for.
void TSqlRecordSet::FetchAll() {
  if (!SqlCommand()->NonBlocking()) {
    FetchAllLoop();
    return;
  }
  TakeFetchExecutor().reset();  // the previous worker has ended or ends now
  auto worker = std::make_unique<TSqlThreadWrapper>([this] { FetchAllLoop(); }, SqlCommand()->DialectErrorCopier());
  worker->OnException = [this](TKdThreadWrapper&, const Exception& e, bool& fail) { AsyncFetchException(e, fail); };
  worker->OnTerminate = [this](TKdThreadWrapper&) { AsyncFetchTerminated(); };
  FStringHeap->SetThreadSafety(true);
  TSqlThreadWrapper* started = worker.get();
  {
    std::lock_guard lock(FFetchExecutorLock);
    FFetchExecutor = std::move(worker);
  }
  started->Resume();
}

std::unique_ptr<TSqlThreadWrapper> TSqlRecordSet::TakeFetchExecutor() {
  std::lock_guard lock(FFetchExecutorLock);
  return std::move(FFetchExecutor);
}

void TSqlRecordSet::SortItems() {
  if (SqlCommand()->NonBlocking() && SqlCommand()->GetCursorState() != TCursorState::csFetched) {
    FetchAll();
    return;
  }
  TKdRecordSet::SortItems();
}

void TSqlRecordSet::AsyncFetchException(const Exception& e, bool& fail) {
  if (IsCanceledError(e) || e.Message() == u"Query opening was canceled during data fetching") {
    fail = false;
    return;
  }
  if (TKdConnection* connection = GetConnection()) connection->DoError(e, fail);
}

void TSqlRecordSet::AsyncFetchTerminated() {
  FStringHeap->SetThreadSafety(false);
  if (IndexFieldCount() > 0) TKdRecordSet::SortItems();
}

// Also from another thread (a cancel): the worker is taken out under its
// lock and joined outside it.
void TSqlRecordSet::BreakFetch() {
  TKdRecordSet::BreakFetch();
  TakeFetchExecutor().reset();
}

void TSqlRecordSet::StopAsyncFetch() noexcept {
  std::unique_ptr<TSqlThreadWrapper> worker = TakeFetchExecutor();
  if (!worker) return;
  TKdRecordSet::BreakFetch();
  worker.reset();
}

void TSqlRecordSet::WaitForFetch() { TakeFetchExecutor().reset(); }

void TSqlRecordSet::Disconnect() {
  if (SqlCommand()->NonBlocking()) BreakFetch();
  if (TKdConnection* connection = GetConnection()) FDisconnectedMode = connection->DisconnectedMode();
  TKdRecordSet::Disconnect();
}

bool TSqlRecordSet::DisconnectedMode() {
  const TKdConnection* connection = GetConnection();
  return connection ? connection->DisconnectedMode() : FDisconnectedMode;
}

int32_t TSqlRecordSet::GetFieldOffsetByName(WideStringView name) const {
  for (const TFieldDesc* field : FFields)
    if (field->Name == name) return field->Offset;
  throw Exception("GetFieldOffsetByName: field " + Utf16ToUtf8(name) + " not found");
}

namespace {

const TKdMapRules* EnabledRules(const TKdMapRules* rules) {
  return rules != nullptr && rules->Enabled() && rules->Count() > 0 ? rules : nullptr;
}

}  // namespace

TKdMapRule* TSqlRecordSet::GetMapRule(WideStringView fieldName, uint16_t dbType, int32_t dbLength,
                                      int32_t dbScale) {
  const TKdMapRules* own = EnabledRules(&FDataTypeMap);
  TKdConnection* connection = GetConnection();
  const TKdMapRules* shared = EnabledRules(connection ? connection->DataTypeMap() : nullptr);
  for (const TKdMapRules* rules : {own, shared})
    if (rules)
      if (TKdMapRule* rule = rules->DetectFieldNameMapRule(fieldName, dbType, dbLength, dbScale)) return rule;
  for (const TKdMapRules* rules : {own, shared})
    if (rules)
      if (TKdMapRule* rule = rules->DetectDBTypeMapRule(dbType, dbLength, dbScale)) return rule;
  return nullptr;
}

TFetchConverter* TSqlRecordSet::GetMapFetchConverter(WideStringView fieldName, uint16_t dbType, int32_t dbLength,
                                                     int32_t dbScale) {
  const TKdMapRule* rule = GetMapRule(fieldName, dbType, dbLength, dbScale);
  if (!rule) return nullptr;
  return FDataTypeMap.GetConverterManager().DetectFetchConverter(dbType, dbLength, dbScale, rule->FDataType);
}

TOnDemandConverter* TSqlRecordSet::GetMapOnDemandConverter(WideStringView fieldName, uint16_t dataType,
                                                           uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                                           TKdMapRule*& mapRule) {
  mapRule = GetMapRule(fieldName, dbType, dbLength, dbScale);
  return FOnDemandMapping.ConverterFor(mapRule, dataType, dbLength, dbScale);
}

bool TSqlRecordSet::HasMapRules() {
  if (!FDataTypeMap.Enabled()) return false;
  if (FDataTypeMap.Count() > 0) return true;
  TKdConnection* connection = GetConnection();
  const TKdMapRules* shared = connection ? connection->DataTypeMap() : nullptr;
  return shared && shared->Count() > 0;
}

bool TSqlRecordSet::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propCursorUpdate: FCursorUpdate = value.AsBoolean(); return true;
    default: return TKdRecordSet::SetProp(prop, value);
  }
}

bool TSqlRecordSet::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propCursorUpdate: value = FCursorUpdate; return true;
    default: return TKdRecordSet::GetProp(prop, value);
  }
}

}  // namespace tarnell
