// The abstract statement: the SQL text as the user gave it and the native
// text sent to the server, the parameters found in the text, the statement
// kind, and the batch machinery that runs a statement once per row of the
// parameter arrays. A dialect derives its command and supplies preparation,
// execution, cursors and cancellation.
//
// The parameter scan turns `:name`, `:[quoted name]`, `:@name` and `?`
// markers into `?` and makes one parameter per marker (a `?` is named p0,
// p1, ... by its place). Markers inside strings and comments are text, and
// so are `::`, `:=` and the like.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/Blob.h"
#include "core/KdConnection.h"
#include "core/KdExceptions.h"
#include "core/KdParser.h"
#include "core/KdSharedObject.h"
#include "core/KdStrings.h"
#include "core/KdVariant.h"
#include "core/ParamDesc.h"
#include "core/SQLInfo.h"
#include "core/WideStringBuilder.h"

namespace tarnell {

// A row count added to a sum of counts (statements of a response, sets of an
// array): a negative value on either side (no count) adds nothing, and the sum
// stops at the largest count instead of overflowing on counts a server made up.
constexpr int64_t AddRowCount(int64_t sum, int64_t count) noexcept {
  sum = std::max<int64_t>(sum, 0);
  count = std::max<int64_t>(count, 0);
  return count > INT64_MAX - sum ? INT64_MAX : sum + count;
}

enum class TCommandType : uint8_t { ctUnknown = 0, ctStatement = 1, ctCursor = 2 };

enum class TParsedSQLType : uint8_t {
  qtUnparsed = 0,
  qtUnknown = 1,
  qtSelect = 2,
  qtCursor = 3,
  qtInsert = 4,
  qtUpdate = 5,
  qtDelete = 6,
  qtInsertReturning = 7,
  qtUpdateReturning = 8,
  qtExecuteBlock = 9,
  qtCreate = 10,
  qtDrop = 11,
};

// What requests run for a statement (RunForStatement) are to it, and so
// what a break (a cancel, the time-out) that came while they ran means once
// they ended: spLeading requests prepare the statement, which does not run
// after a break; spEnding requests end its work (a parameter array's commit
// or rollback) and fail only where the break stopped them; spFetching is a
// fetch reading the rest of an open result, which a cancel stops (the rest of
// the result is then given up) and the time-out does not bound.
enum class TStatementPart : uint8_t { spLeading = 0, spEnding = 1, spFetching = 2 };

// The execution state a dialect's command keeps.
enum class TCursorState : uint8_t {
  csInactive = 0,
  csOpen = 1,
  csParsed = 2,
  csPrepared = 3,
  csBound = 4,
  csExecuteFetchAll = 5,
  csExecuting = 6,
  csExecuted = 7,
  csFetching = 8,
  csFetchingAll = 9,
  csFetched = 10,
};

// A cursor a command could hand out as a parameter or result; the driver makes none.
class TKdCursor : public TSharedObject {
 public:
  virtual bool CanFetch() = 0;
};

using TBoolProc = std::function<void(bool success)>;
using TReadParamsProc = std::function<void()>;

template <class T>
std::unique_ptr<TKdCommand> NewCommandOf() {
  return std::make_unique<T>();
}

class TKdCommand {
 public:
  TKdCommand();
  virtual ~TKdCommand();
  TKdCommand(const TKdCommand&) = delete;
  TKdCommand& operator=(const TKdCommand&) = delete;

  // The command's own SQL information: its SQL-info class over its lexer class.
  virtual std::unique_ptr<TSQLInfo> NewSQLInfo() const;
  // Called after each parameter marker, with the lexer just after it; empty here.
  virtual void ParseParamModifiers(WideStringBuilder& builder, TSQLParser& parser, TParamDesc* param) {}
  // True when a ":" before lexeme `code`, after lexeme `prevCode`, is plain text.
  virtual bool IsLiteralAfterColon(int code, int prevCode) const { return false; }
  // Makes the batch command once: one of the connection's command class.
  virtual void CreateBatchCommand();
  // The SQL text of one batch chunk; here the native text.
  virtual WideString BatchSQLText(int32_t iters, int32_t offset) { return FSQL; }
  virtual bool BatchNeedsTransaction() const { return true; }
  virtual bool BatchUsesSavepoint() const { return false; }
  // Runs rows offset .. offset + iters - 1 on the batch command.
  virtual void ExecuteBatchChunk(int32_t iters, int32_t offset);

  virtual TKdTableInfoClass GetTableInfoClass() const { return NewTableInfoOf<TKdTableInfo>; }
  virtual TSQLInfoClass GetSQLInfoClass() const { return NewSQLInfoOf<TSQLInfo>; }
  // Every dialect supplies its lexer: "Must be overrided" here.
  virtual TSQLParserClass GetParserClass() const;
  virtual TParamDescClass GetParamDescClass() const { return NewParamDescOf<TParamDesc>; }

  virtual void Prepare() { SetCursorState(TCursorState::csPrepared); }
  virtual void Unprepare();
  virtual bool GetPrepared() = 0;
  virtual void Execute() = 0;
  // Executes rows offset .. offset + iters - 1 of the parameter arrays inside
  // a transaction (or a savepoint of the one already open), rolled back when
  // a row fails.
  virtual void ExecuteBatch(int32_t iters = 1, int32_t offset = 0);
  virtual void Close() {}

  virtual void SetConnection(TKdConnection* value) { FConnection = value; }
  virtual void SetTransaction(TKdTransaction* value) {}
  virtual TKdTransaction* GetTransaction() { return nullptr; }
  virtual TCursorState GetCursorState() = 0;
  virtual void SetCursorState(TCursorState value) = 0;

  virtual void SetSQL(WideStringView value);
  // Takes a text and its native form as they stand, without a parameter
  // scan: the parameters and their markers' list stay as they are.
  void SetSQLAsIs(WideStringView userSQL, WideStringView nativeSQL);
  // The parameter scan: answers the native text. With `params`, markers
  // become "?" and parameters; without, they become renamePrefix + name.
  virtual WideString ParseSQL(WideStringView sql, TParamDescs* params, WideStringView renamePrefix);
  // The statement kind from the first word of the native text.
  virtual void ParseSQLType();
  // True for INSERT, UPDATE and DELETE (and their RETURNING forms).
  virtual bool IsValidBatchSQL();
  virtual void CreateProcCall(WideStringView name, bool needDescribe, bool isQuery) = 0;
  virtual bool ForceCreateSPParams() { return false; }
  // Types 0 to 32 (up to the UTF-16 large value) may be bound as arrays.
  virtual bool IsAllowedArrayType(uint16_t dataType) const { return dataType <= 32; }
  // A new parameter of GetParamDescClass, appended to the parameters.
  virtual TParamDesc* AddParam();
  virtual Ref<TKdCursor> GetCursor() { return nullptr; }
  virtual void SetCursor(TKdCursor* value);

  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);
  // Interrupts a running execution; empty here.
  virtual void BreakExec() {}
  // A cancel from another thread during one call of the application: stops
  // the execution that runs now or one that starts later in that call; empty here.
  virtual void RequestBreak() {}
  // The start of the application's next call: an earlier cancel no longer applies.
  virtual void ClearBreakRequest() {}
  // Within the call a break stopped: the requests that undo its work (a
  // parameter array's rollback) go all the same. A dialect keeps them under
  // the break's deadline.
  virtual void ResumeAfterBreak() { ClearBreakRequest(); }
  // Runs `requests` that serve this command's statement beside its own
  // execution (the begin of a transaction, a parameter array's savepoint,
  // commit and rollback, a description of its markers) as a part of the
  // statement: a dialect puts them under the statement's time-out and cancel.
  // Inside such a run, or an execution, they join it. Here they just run.
  virtual void RunForStatement(const std::function<void()>& requests, TStatementPart part) { requests(); }
  // Inside such a run: a break (a cancel, the time-out) came, so the
  // requests not sent yet do not go. Never here.
  virtual bool BreakCame() const { return false; }

  void ClearParams() { FParams.Clear(); }
  // The connection's SQL information, or the command's own without one.
  TSQLInfo& SQLInfo();
  TKdConnection* GetConnection() const noexcept { return FConnection; }
  TKdCommand* BatchCommand() const noexcept { return FBatchCommand.get(); }
  TKdCommand* BatchOwner() const noexcept { return FBatchOwner; }

  const WideString& SQL() const noexcept { return FSQL; }
  const WideString& UserSQL() const noexcept { return FUserSQL; }
  TParamDescs& Params() noexcept { return FParams; }
  TRwParamsInfo& ParamsInfo() noexcept { return FParamsInfo; }
  void SetParamsInfo(const TRwParamsInfo& value) { FParamsInfo = value; }
  TParsedSQLType ParsedSQLType() const noexcept { return FParsedSQLType; }
  TCommandType CommandType() const noexcept { return FCommandType; }
  void SetCommandType(TCommandType value) noexcept { FCommandType = value; }
  bool Executing() const noexcept { return FExecuting; }
  void SetExecuting(bool value) noexcept { FExecuting = value; }
  void* Component() const noexcept { return FComponent; }
  void SetComponent(void* value) noexcept { FComponent = value; }
  const TBoolProc& AfterExecute() const noexcept { return FAfterExecute; }
  void SetAfterExecute(TBoolProc value) { FAfterExecute = std::move(value); }
  const TReadParamsProc& ReadParams() const noexcept { return FReadParams; }
  void SetReadParams(TReadParamsProc value) { FReadParams = std::move(value); }
  bool AutoCommit() const noexcept { return FAutoCommit; }
  bool ScanParams() const noexcept { return FScanParams; }
  bool DisableParamScan() const noexcept { return FDisableParamScan; }
  bool QuoteNames() const noexcept { return FQuoteNames; }
  bool TrimFixedChar() const noexcept { return FTrimFixedChar; }
  void SetTrimFixedChar(bool value) noexcept { FTrimFixedChar = value; }
  TCompressBlobMode CompressBlob() const noexcept { return FCompressBlob; }
  bool EnableBCD() const noexcept { return FEnableBCD; }
  bool EnableFMTBCD() const noexcept { return FEnableFMTBCD; }
  int32_t BatchIters() const noexcept { return FBatchIters; }
  int32_t BatchOffset() const noexcept { return FBatchOffset; }
  int32_t ParamsProcessed() const noexcept { return FParamsProcessed; }
  void SetParamsProcessed(int32_t value) noexcept { FParamsProcessed = value; }
  // The name of the savepoint a batch sets inside an open transaction:
  // "SAVEPOINT_BU_" and eight hexadecimal digits numbering this command.
  WideString BatchSavepointName() const;

 protected:
  std::unique_ptr<TSQLInfo> FSQLInfo;
  TKdCommand* FBatchOwner = nullptr;
  std::unique_ptr<TKdCommand> FBatchCommand;
  void* FComponent = nullptr;
  TKdConnection* FConnection = nullptr;
  TCommandType FCommandType = TCommandType::ctUnknown;
  WideString FSQL;
  WideString FUserSQL;
  TParsedSQLType FParsedSQLType = TParsedSQLType::qtUnparsed;
  TParamDescs FParams;
  TRwParamsInfo FParamsInfo;
  bool FAutoCommit = false;
  TBoolProc FAfterExecute;
  bool FScanParams = true;
  bool FDisableParamScan = false;
  bool FQuoteNames = false;
  bool FTrimFixedChar = false;
  TCompressBlobMode FCompressBlob = TCompressBlobMode::cbNone;
  bool FEnableBCD = false;
  bool FEnableFMTBCD = false;
  TReadParamsProc FReadParams;
  int32_t FBatchIters = 1;
  int32_t FBatchOffset = 0;
  int32_t FParamsProcessed = 0;
  // Set and cleared by the executing thread (or a non-blocking worker), read
  // by a cancel from another thread.
  std::atomic<bool> FExecuting = false;

 private:
  class TMarkerScan;
  TParamDesc* NewParamIn(TParamDescs& params);

  uint32_t FSerial;  // numbers the command for its savepoint names
};

}  // namespace tarnell
