// What every SQL Server command and record set shares, whatever carries the
// requests: the command's time-out, its state, cancellation under its own
// lock, the rows-affected count and parameter arrays sent in batches of at
// most 2000 parameters (TSqlCommand); the 25-row default fetch, the "next
// result" operations, XML as a UTF-16 large value and SQL Server table names
// (TSqlRecordSet). Sending, reading and cancelling belong to the TDS classes.
//
// Non-blocking execution (property 92): a statement that returns no result
// set is sent on the caller's thread and its response read on a worker
// (TSqlThreadWrapper); its end reaches AfterExecute from there. A record set
// of a non-blocking command fetches all its rows on a worker, one block at a
// time under the command's lock. WaitForExecute and WaitForFetch wait for the
// workers; the command and the record set are not touched in between.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "convert/MSDataTypeMap.h"
#include "convert/OnDemandMapping.h"
#include "core/KdRecordSet.h"
#include "core/KdThread.h"

namespace tarnell {

// The most parameters one batch of a parameter array carries.
inline constexpr int32_t MaxBatchParams = 2000;

// Raises a plain error; with a component name, "name: message".
[[noreturn]] void RaiseComponentError(const WideString& message, const WideString& componentName = {});
// A name without its first "@" (only the first); any other name unchanged.
WideString RemoveAtPrefix(WideStringView name);
// "proc;2" gives "proc" and "2"; "proc;" gives "proc" and ""; "proc;x" stays whole.
void SplitProcOverload(WideString& name, WideString& overload);
// Why a command refuses to execute while its last non-blocking execution still runs.
inline constexpr char16_t StillRunningMessage[] =
    u"The command is still running its last statement without blocking: wait for its end, or cancel it, before "
    u"executing it again";

class TSqlCommand;

// Runs one method of a command or record set on a worker thread. A failure
// reaches the owner's hook as the error it was: a server error stays one, and
// so does an error that `copyError` copies (the owner dialect's own classes).
class TSqlThreadWrapper : public TKdThreadWrapper {
 public:
  using TErrorCopier = std::function<std::unique_ptr<Exception>(const Exception& e)>;
  explicit TSqlThreadWrapper(std::function<void()> runMethod, TErrorCopier copyError = {})
      : FRunMethod(std::move(runMethod)), FCopyError(std::move(copyError)) {}
  ~TSqlThreadWrapper() override;

 protected:
  void RunInThread() override;
  std::unique_ptr<Exception> CloneThreadException(const Exception& e) override;

 private:
  std::function<void()> FRunMethod;
  TErrorCopier FCopyError;
};

class TSqlCommand : public TKdCommand {
 public:
  TSqlCommand() = default;
  ~TSqlCommand() override;

  void ParseParamModifiers(WideStringBuilder& builder, TSQLParser& parser, TParamDesc* param) override;
  // Runs a parameter array in server batches (see the .cpp).
  void ExecuteBatchChunk(int32_t iters, int32_t offset) override;
  TKdTableInfoClass GetTableInfoClass() const override;
  TCursorState GetCursorState() override { return FCursorState; }
  void SetCursorState(TCursorState value) override { FCursorState = value; }
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;
  // Cancels a running request from any thread: sets the break flag and, while
  // executing, asks the server to stop (BreakRequest), under the command's lock.
  void BreakExec() override;
  // The break also reaches the batch command of a parameter array, and an
  // execution that starts after it (in the same call) is broken at its start.
  void RequestBreak() override;
  void ClearBreakRequest() override;
  bool BreakRequested() const noexcept { return FBreakRequested; }

  // Rows affected by the last execution; -1 when unknown.
  virtual int64_t RowsAffected() const = 0;
  virtual void SetRowsAffected(int64_t value) = 0;
  // Rows affected by every statement of the last execution added up; -1 when unknown.
  virtual int64_t ResponseRowsAffected() const { return RowsAffected(); }
  // The text of a parameter array's chunk, its markers "@P0", "@P1", ... in
  // order: sent as it is.
  virtual void SetBatchText(WideStringView text) { SetSQL(text); }

  bool CalcEnableBCD() const;
  bool CalcEnableFMTBCD() const;
  bool IsSProc() const noexcept { return FIsSProc; }
  bool OpenNext() const noexcept { return FOpenNext; }
  void SetOpenNext(bool value) noexcept { FOpenNext = value; }
  bool CanReadParams() const noexcept { return FCanReadParams; }
  bool SensibleBCDMapping() const noexcept { return FSensibleBCDMapping; }
  int32_t CommandTimeout() const noexcept { return FCommandTimeout; }
  bool RequestResultSet() const noexcept { return FRequestResultSet; }
  void SetRequestResultSet(bool value) noexcept { FRequestResultSet = value; }
  bool NonBlocking() const noexcept { return FNonBlocking; }
  bool WaitForBreak() const noexcept { return FWaitForBreak; }
  bool BreakCame() const override { return FWaitForBreak; }
  // Waits until a non-blocking execution has ended (its AfterExecute included).
  void WaitForExecute();
  // The failure of the last non-blocking execution, or none.
  std::exception_ptr AsyncError() const { return FAsyncError; }
  // The error copier of this command's workers, its execution's and its
  // record set's fetch: CopyDialectError.
  TSqlThreadWrapper::TErrorCopier DialectErrorCopier() {
    return [this](const Exception& e) { return CopyDialectError(e); };
  }
  // The lock a non-blocking record set holds around each block fetch.
  void LockIfNonBlocking();
  void UnlockIfNonBlocking();

 protected:
  // Tells the server to stop the running request.
  virtual void BreakRequest() = 0;
  // The worker's part of a non-blocking execution: reads the response. Only a
  // dialect that starts such a worker (the TDS command) has one.
  virtual void RunExecute() {}
  // A failure on the worker thread, after it is kept for AsyncError; `fail`
  // true also sends it to the failure report.
  virtual void HandleExecuteError(const Exception& e, bool& fail) {}
  // A copy of a failure of a worker, of the failure's own class when it is
  // one of the dialect's errors; none for any other (the worker then keeps a
  // server error or the message).
  virtual std::unique_ptr<Exception> CopyDialectError(const Exception& e) const { return nullptr; }
  // Reads the response of the request just sent on a worker thread.
  void StartAsyncExecute();
  // Ends a running worker (an attention first, so its read comes back) and
  // waits for it. A dialect whose worker runs its own code calls it from its
  // own destructor: the base's destructor can no longer send the attention.
  void StopAsyncExecute() noexcept;
  // The end of an execution: AfterExecute, then the executing and break flags cleared.
  virtual void EndExecute(bool failed);
  virtual bool NeedPrepareBatch() { return false; }

  // The chunk size of a parameter array the batch command is prepared for,
  // and the statement it repeats (0 and empty when none is).
  int32_t FBatchPreparedSize = 0;
  WideString FBatchPreparedSQL;
  bool FIsSProc = false;
  bool FOpenNext = false;
  bool FUseDescribeParams = false;
  bool FCanReadParams = false;
  bool FSensibleBCDMapping = false;
  TCursorState FCursorState = TCursorState::csInactive;
  int32_t FCommandTimeout = 0;
  bool FRequestResultSet = false;
  bool FNonBlocking = false;
  std::atomic<bool> FWaitForBreak{false};
  std::atomic<bool> FBreakRequested{false};
  TSqlCommand* FRunningBatch = nullptr;  // under FBreakExecCS: the batch command of the running array
  std::recursive_mutex FBreakExecCS;
  std::unique_ptr<TSqlThreadWrapper> FExecutor;  // under FBreakExecCS
  std::exception_ptr FAsyncError;
  std::mutex FLock;

 private:
  // Takes the executor out (under the lock) so that it is joined outside it.
  std::unique_ptr<TSqlThreadWrapper> TakeExecutor();
};

class TSqlTableInfo : public TKdTableInfo {
 public:
  using TKdTableInfo::TKdTableInfo;
  WideString BaseTableName;
  uint64_t MaxTimestamp = 0;  // the highest row version read for the table
};

class TSqlFieldDesc : public TKdFieldDesc {
 public:
  using TKdFieldDesc::TKdFieldDesc;
  WideString BaseCatalogName;
  WideString BaseSchemaName;
  WideString BaseTableName;
  bool IsTimestamp = false;
  bool IsLong = false;
  WideString XMLSchemaCollectionCatalogName;
  WideString XMLSchemaCollectionSchemaName;
  WideString XMLSchemaCollectionName;
  bool XMLTyped = false;
};

// Large values include XML (a UTF-16 text); one-byte integers take one byte.
class TSqlRecordSetClassInfo : public TDataClassInfo {
 public:
  bool IsBlobDataType(uint16_t dataType) const override;
  int32_t GetBufferSize(uint16_t dataType, int32_t lengthInChars) const override;
};

class TSqlRecordSet : public TKdRecordSet {
 public:
  TSqlRecordSet();
  // A fetch worker still running (a dialect that did not stop its own) is
  // told to stop before its next block and waited for.
  ~TSqlRecordSet() override;

  static const TSqlRecordSetClassInfo& ClassInfo();
  TRecordSetClass GetRecordSetClass() const override { return &ClassInfo(); }
  TSqlCommand* SqlCommand() { return static_cast<TSqlCommand*>(GetCommand()); }

  // True when another result follows the current one.
  virtual bool HasNextResult() = 0;
  // Moves to the next result; true when it has columns (the caller describes and fetches it).
  virtual bool CheckNextResult() = 0;
  // Hands the next result with rows to `dest`, which reads it at its next
  // Open without running its own command, while this record set goes on
  // with what it reads. Not offered here ("Not implemented yet").
  virtual void AssignToNextResult(TSqlRecordSet& dest);
  virtual bool IsServerCursor() { return false; }
  virtual bool IsStaticOrKeysetCursor() { return false; }
  virtual bool IsDynamicCursor() { return false; }
  virtual bool IsNationalField(const TFieldDesc& field) const = 0;
  // True when `e` only reports that the work was cancelled: a non-blocking
  // fetch that ends with it ends quietly. No error of this class is one.
  virtual bool IsCanceledError(const Exception& e) const { return false; }
  // A stored procedure's columns may differ from one call to the next.
  bool FieldListDependsOnParams() override { return SqlCommand()->IsSProc(); }

  void CreateComplexField(void* recBuf, const TFieldDesc& field) override;
  // XML reads as the text of its blob.
  void GetDataAsVariant(const void* dataBuf, uint16_t dataType, uint16_t subDataType, int32_t fieldLength,
                        bool hasParent, bool isFixed, Variant& value, bool useRollback) override;
  // "schema.table", or "catalog.schema.table" when the catalog is not the default one; parts quoted as needed.
  WideString GenerateTableName(WideStringView catalogName, WideStringView schemaName,
                               WideStringView defaultCatalogName, WideStringView tableName);
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  // The row-version (timestamp) field of the updating table, or none.
  TKdFieldDesc* TimestampField() const noexcept { return FTimestampField; }
  // The tables of the SELECT's FROM list, matched with those the column
  // metadata named (a table named otherwise there takes the FROM name as its
  // alias and counts as a view); run once the fields are built.
  void FillTablesInfo();
  // A non-blocking fetch is broken first; the disconnected mode is the connection's.
  void Disconnect() override;
  // Every row: on the caller's thread, or on a worker for a non-blocking
  // command (started here; WaitForFetch waits for it).
  void FetchAll() override;
  // A non-blocking command's rows are fetched first (the worker sorts at its end).
  void SortItems() override;
  // Stops a non-blocking fetch before its next block and waits for it.
  void BreakFetch() override;
  void WaitForFetch();
  // The connection's disconnected mode (a server cursor cannot be read so);
  // without a connection, the mode it had at the record set's last Disconnect.
  bool DisconnectedMode();
  // The record-buffer offset of the field named exactly `name`; "GetFieldOffsetByName:
  // field %s not found" without one.
  int32_t GetFieldOffsetByName(WideStringView name) const;

  // The record set's own mapping rules, asked before the connection's.
  TKdMapRules& DataTypeMap() { return FDataTypeMap; }
  // The rule for a column: the record set's by field name, the connection's
  // by field name, the record set's by database type, the connection's by
  // database type. A disabled list is passed over; none when nothing fits.
  TKdMapRule* GetMapRule(WideStringView fieldName, uint16_t dbType, int32_t dbLength, int32_t dbScale);
  // The fetch converter the column's rule asks for: the type the column is
  // fetched and kept as. None without a rule or for a type the rule's
  // manager has no fetch converter for.
  TFetchConverter* GetMapFetchConverter(WideStringView fieldName, uint16_t dbType, int32_t dbLength,
                                        int32_t dbScale);
  // The rule for a field (as GetMapRule finds it) and the pair of
  // MSConverterManager() that reads the field's type as the rule's: none
  // when the rule asks for the field's type (or its text group) with the
  // column's length and scale or none given.
  using TKdRecordSet::GetMapOnDemandConverter;
  TOnDemandConverter* GetMapOnDemandConverter(WideStringView fieldName, uint16_t dataType, uint16_t dbType,
                                              int32_t dbLength, int32_t dbScale, TKdMapRule*& mapRule) override;

 protected:
  bool AllFieldsAsKeyAllowed() const override { return true; }
  bool IdentityAsKeyAllowed() const override { return true; }
  // Column names are the server's identifiers, which compare without case.
  bool IsCaseSensitive() const override { return false; }
  // Smart fetch reads the keys and then rows by key with statements of its
  // own; a server cursor reads one positioned row at a time. The open of a
  // record set that would read through a server cursor refuses smart fetch.
  void CheckSmartFetchAllowed(bool serverCursor) const;
  // When true the core's key detection runs when the field flags name no key.
  virtual bool UseDBKeyFields() { return false; }
  // The fields the metadata marks as key or identity, in field order.
  void FillKeyFieldsFromDB(std::vector<TKdFieldDesc*>& list, bool forceUseAllFields) override;
  // The identity field and the row-version field of the updating table.
  void DetectIdentityField() override;
  void MatchColumnsInfo(TKdColumnsInfo& columns, bool uncertain, int starTableIndex, int starCount) override;
  int FindTableInfoIndex(WideStringView name) override;
  bool TablesInfoUnchanged() override;
  void ClearFields() override;

  // The command class a record set of this dialect runs.
  virtual std::unique_ptr<TKdCommand> NewDialectCommand() = 0;
  std::unique_ptr<TKdCommand> NewCommand() override;
  TFieldDescClass GetFieldDescType() const override;
  bool InitFieldsWhenFetching() override;
  bool ReuseFetchBlock() override { return IsServerCursor(); }
  const TKdOnDemandMapping* OnDemandMapping() const override { return &FOnDemandMapping; }
  bool HasMapRules() override;
  // Bookmarks of a static or keyset server cursor compare by their row
  // numbers (Order); one without a row sorts after one with.
  static int CompareRowNumberBookmarks(const TRecBookmark* bookmark1, const TRecBookmark* bookmark2);
  // The core block fetch under the command's non-blocking lock.
  bool FetchOneBlock(bool fetchBack) override;
  // Ends a running fetch worker; a dialect's destructor calls it first, as
  // the worker runs the dialect's fetch code.
  void StopAsyncFetch() noexcept;
  // A new large value for a field: UTF-16 for wide memos and XML, rollback on.
  Ref<TBlob> CreateFieldBlob(const TFieldDesc& field);

  bool FCursorUpdate = true;
  TKdFieldDesc* FTimestampField = nullptr;
  bool FTableInfoWasModified = false;

 private:
  void FetchAllLoop();
  void AsyncFetchException(const Exception& e, bool& fail);
  void AsyncFetchTerminated();

  TMSMapRules FDataTypeMap;
  TOnDemandMapping FOnDemandMapping{FDataTypeMap};
  bool FDisconnectedMode = false;
  std::unique_ptr<TSqlThreadWrapper> TakeFetchExecutor();

  std::unique_ptr<TSqlThreadWrapper> FFetchExecutor;  // under FFetchExecutorLock
  std::mutex FFetchExecutorLock;
};

}  // namespace tarnell
