// The commands the driver runs over TDS. A command owns one command context,
// which writes its request and reads the response's tokens; the command
// decides which request goes (a SQL batch for text without parameters), keeps
// the session in step (a request never starts while another response is
// unread, and what a command does not hand to a record set is read to its end)
// and cancels from another thread by an attention that the reader drains.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlserver/SqlClasses.h"
#include "sqlserver/TdsCommandContext.h"
#include "sqlserver/TdsWatchdog.h"

namespace tarnell {

class TTDSProtocol;

// The result a command reads: a default result set straight from the token
// stream, or a server cursor of one of the kinds sp_cursoropen offers.
enum class TMSCursorType : uint8_t { ctDefaultResultSet = 0, ctStatic = 1, ctKeyset = 2, ctDynamic = 3, ctBaseTable = 4 };

inline bool IsServerCursorType(TMSCursorType type) {
  return type == TMSCursorType::ctStatic || type == TMSCursorType::ctKeyset || type == TMSCursorType::ctDynamic;
}

// Fetch types of sp_cursorfetch, as the server documents them.
namespace TdsCursorFetch {
inline constexpr int32_t First = 0x0001;
inline constexpr int32_t Next = 0x0002;
inline constexpr int32_t Prev = 0x0004;
inline constexpr int32_t Last = 0x0008;
inline constexpr int32_t Absolute = 0x0010;
inline constexpr int32_t Relative = 0x0020;
inline constexpr int32_t Refresh = 0x0040;
inline constexpr int32_t Info = 0x0080;  // answers the position and the row count, no rows
inline constexpr int32_t PrevNoAdjust = 0x0100;
inline constexpr int32_t SkipUpdateConcurrency = 0x0200;
}  // namespace TdsCursorFetch

// sp_cursoropen's scroll option that announces a parameter definition and values after the row count.
inline constexpr int32_t TdsScrollParameterized = 0x1000;
// sp_cursorprepare's options: the columns of the cursor are described.
inline constexpr int32_t TdsCursorPrepareReturnMetadata = 0x0001;

class TTDSCommand : public TSqlCommand, private TTDSRequestOwner {
 public:
  TTDSCommand();
  ~TTDSCommand() override;

  // Runs in the states csInactive and csPrepared only (a result waiting for
  // its record set is not run again).
  void Execute() override;
  // Runs `requests` that serve this command's statement beside its own
  // request (the begin of a transaction and the deferred set-up in front of
  // it, a parameter array's savepoint, commit and rollback, a description of
  // the markers, the command's own prepare, unprepare and cursor calls) as a
  // part of the statement: under its time-out and reachable by its cancel,
  // with the attention, deadlines and states of an execution (the requests'
  // contexts are adopted, TTDSRequestOwner; commands run inside take no
  // deadline of their own). For spLeading requests a cancel or time-out that
  // came meanwhile fails the call (ETDSCancelledError, ETDSTimeoutError) even
  // when the requests ended: the statement is not to run. Inside an execution
  // or another such run the requests join it. spFetching runs the reads of a
  // fetch while the response is still arriving, under the cancel only: a
  // cancel sends the attention, the rest of the response is dropped up to its
  // acknowledgement and the fetch fails (ETDSCancelledError; 08S01 when the
  // server leaves the attention unanswered past FCancelAckSeconds).
  void RunForStatement(const std::function<void()>& requests, TStatementPart part) override;
  // A cancel also bounds what the call it stopped still sends (a rollback of
  // what it stopped): every later execution of the call must end within the
  // cancel's FCancelAckSeconds, or the session is given up (08S01). The
  // application's next call ends that bound; ResumeAfterBreak keeps it.
  void RequestBreak() override;
  void ClearBreakRequest() override;
  void ResumeAfterBreak() override;
  // A parameter array whose undoing met that bound fails with it: the
  // session is given up, and the server rolls the array back with it.
  void ExecuteBatch(int32_t iters, int32_t offset) override;
  bool GetPrepared() override { return FPrepared; }
  void Close() override;
  void SetConnection(TKdConnection* value) override;

  // The session's protocol; none without connection or connector.
  TTDSProtocol* GetProtocol() const;
  // The response has column descriptions and saw COLMETADATA or a row.
  bool IsQuery() const;
  int64_t RowsAffected() const override { return FCmdContext->RowsAffected(); }
  void SetRowsAffected(int64_t value) override { FCmdContext->SetRowsAffected(value); }
  int64_t ResponseRowsAffected() const override { return FCmdContext->ResponseRowsAffected(); }
  TTDS7CommandContext& Context() noexcept { return *FCmdContext; }
  // The last response ended at the acknowledgement of an attention.
  bool WasCancelled() const noexcept { return FCancelled; }
  // That attention was the command's time-out's (property 89), not a cancel.
  bool TimedOut() const noexcept { return FTimedOut; }
  // Reads and drops the rest of the response, the acknowledgement of an attention included.
  void SkipResponse();
  // Called while a failure of a request run for the statement is handled:
  // whether it cut the request short (the statement's time-out or cancel
  // stopped it, or the link is lost) rather than the server refusing it.
  bool FailureCutShort() const;
  // How long the server may take to acknowledge a cancel's attention before
  // the transport is closed (the tests shorten it).
  void SetCancelAckSeconds(int value) noexcept { FCancelAckSeconds = value; }

  bool FieldUpdateOnly() const noexcept { return FFieldUpdateOnly; }
  void SetFieldUpdateOnly(bool value) noexcept { FFieldUpdateOnly = value; }
  int32_t PreparedStatementID() const noexcept { return FPreparedStatementID; }
  // The connection the command runs on for now: an additional one while the
  // primary session is busy with another command's rows.
  bool OnAdditionalConnection() const noexcept { return FConnectionSwap != nullptr; }
  // The response to this command's request is still arriving on the
  // connection's session, which takes no other request until it is read or
  // cut (under MARS each request has a session of its own, so never).
  bool HoldsSession() const;

 protected:
  virtual void InitExecute() {}
  // Whether the response of this request may be read on a worker (a
  // non-blocking execution without a result set for a record set).
  virtual bool ReadsOnWorker() const { return FNonBlocking && !FRequestResultSet; }
  // The worker's part: the whole response (see ReadResponseOnWorker).
  void RunExecute() override;
  // Writes and sends the request; the response is read up to its first row.
  virtual void SendRequest() = 0;
  virtual void FillCommandContext();
  void EndExecute(bool failed) override;
  void BreakRequest() override;
  // Refuses while the worker of a non-blocking execution still reads its
  // response (and owns the cursor state): an execution or prepare then would
  // neither run nor say so.
  void CheckNotExecuting() const;
  // Gives the session up (a server that did not acknowledge an attention):
  // the transport is closed, and the blocked read it wakes fails; `reason`
  // is told by every later request of the session (the first reason given
  // stays, unless `replace`: see TTDSProtocol::AbortTransport).
  void CloseTransport(std::string_view reason, bool replace = false) noexcept;
  // The transport's last read or write ended at its own time-out.
  bool TransportTimedOut();
  // The transport of `protocol` (none: nothing) waits for the command's
  // time-out and the attention's grace (without a time-out, as long as it takes).
  void SetReceiveTimeout(TTDSProtocol* protocol);
  // The thread runs requests for another command's statement: its deadlines hold.
  bool ServesAnother() const noexcept;
  // The end of the execution under the break lock: no attention goes after
  // it, and the deadline of a cancel's attention is stopped.
  void FinishExecution(bool failed);
  // The failure of the execution that ends (EndExecute(true)): the one being
  // handled, or the worker's.
  std::exception_ptr ExecutionFailure() const;
  // After a failure: when the cancel's deadline closed the transport, that
  // is what the call reports (a link failure).
  void RaiseIfCancelUnanswered() const;
  // The text of that failure.
  std::string CancelUnansweredText() const;
  // How long an execution that starts now has left of the bound of the
  // call's cancel (see RequestBreak; at least a tick).
  TTDSWatchdog::Clock::duration CancelBoundLeft() const;
  // Runs `body` as an execution: the executing flag set (a break asked for
  // earlier stops it at once), the time-out's attention and the deadline
  // that closes the transport when even that is not answered, the thread's
  // requests adopted. A failure runs `failed` (the deadlines stopped) and
  // leaves as what stopped the execution when that was the time-out or an
  // unanswered cancel; `ownResponse`: the command's own response tells
  // whether an attention stopped it; `timed`: under the command's time-out.
  void RunExecution(const std::function<void()>& body, const std::function<void()>& failed, bool ownResponse,
                    bool timed = true);
  // The start of an execution under the break lock: the executing flag set,
  // and a break asked for earlier in the call sent at once.
  void BeginExecuting();
  // The end of a run for the statement under the break lock: nothing
  // reaches an adopted context after it, and an attention kept for the
  // command's own next request is dropped (the stop is told by the failure).
  // Answers whether a break came.
  bool EndStatementRun();
  // RunForStatement's fetch (see TFetchRun).
  void RunFetch(const std::function<void()>& reads);
  // After a break stopped a fetch: what the server sent before it saw the
  // attention is dropped up to its acknowledgement.
  void DropStoppedFetchRest();
  // Whether the command's last execution was stopped (WasCancelled,
  // TimedOut) stays for its caller while requests run for the statement: an
  // unprepare after a stopped chunk of a parameter array must not hide the
  // stop. The run starts with neither, and no break or unanswered cancel.
  // A run starts with no stop, break or unanswered cancel of an earlier one.
  void ClearOutcome() noexcept;
  class TKeptOutcome {
   public:
    explicit TKeptOutcome(TTDSCommand& command) noexcept;
    ~TKeptOutcome();
    TKeptOutcome(const TKeptOutcome&) = delete;
    TKeptOutcome& operator=(const TKeptOutcome&) = delete;

   private:
    TTDSCommand& FCommand;
    const bool FCancelled, FTimedOut;
  };
  class TFetchRun;
  // Under FBreakExecCS: the adopted context is let go; an attention it kept
  // for its next request (a cancel that came after its response) waits for
  // the command's own instead.
  void LetStandInGo() noexcept;
  void Adopt(TTDSCommandContext& context) override;
  void Release(TTDSCommandContext& context) noexcept override;
  // The protocol bound to the context; "Connection is busy with results for
  // another command" while a previous response is unread.
  TTDSProtocol& CheckConnectionFree();
  // While the session still delivers another command's rows: a session of
  // its own for this command (see the .cpp), never inside a transaction.
  void AcquireFreeConnection();
  void ReleaseAdditionalConnection();

  TKdConnection* FConnectionSwap = nullptr;  // the primary connection while on an additional one
  std::unique_ptr<TKdConnection> FAdditionalConnection;

  std::unique_ptr<TTDS7CommandContext> FCmdContext;
  int32_t FPreparedStatementID = -1;
  bool FFieldUpdateOnly = false;
  bool FPrepared = false;
  WideString FStoredProcName;
  bool FIsSpCall = false;
  bool FSpParams = false;
  // The parameter declaration the statement was prepared with, and for a
  // chunk of a parameter array its types (ChunkDeclaredTypes).
  WideString FPreparedDeclaration;
  std::vector<WideString> FPreparedTypes;
  bool FCancelled = false;
  std::atomic<bool> FTimedOut{false};
  // A cancel's attention went and the server has that long to acknowledge it:
  // what it sent before it saw the attention may still be on its way.
  int FCancelAckSeconds = TdsDrainDeadlineSeconds;
  std::unique_ptr<TTDSWatchdog> FCancelDeadline;  // under FBreakExecCS, for the running execution only
  std::atomic<bool> FCancelUnanswered{false};
  // When the call's first cancel came (steady clock ticks; 0: none), and
  // whether the bound it set for the call's later executions closed the
  // transport (FCancelUnanswered is set with it).
  std::atomic<TTDSWatchdog::Clock::rep> FCancelledAt{0};
  std::atomic<bool> FCancelBoundPassed{false};
  // Under FBreakExecCS: the context of the session's own request that runs
  // for this command now (Adopt); the break reaches it instead of FCmdContext.
  TTDSCommandContext* FStandIn = nullptr;
};

class TTDS7Command : public TTDSCommand {
 public:
  ~TTDS7Command() override;
  TSQLParserClass GetParserClass() const override;
  TSQLInfoClass GetSQLInfoClass() const override;
  TParamDescClass GetParamDescClass() const override;
  // sp_prepare of a text that is no procedure call; a procedure call is run
  // unprepared every time.
  void Prepare() override;
  // sp_unprepare of the handle when the session is free.
  void Unprepare() override;
  // "EXEC name @a, @P1" (with "@ret =" for a return value; a parameter without a name is
  // P and its index); the user text takes ":" markers.
  void CreateProcCall(WideStringView name, bool needDescribe, bool isQuery) override;
  void SetSQL(WideStringView value) override;
  void SetBatchText(WideStringView text) override;
  bool IsAllowedArrayType(uint16_t dataType) const override;
  // The server's description of the text's markers: with `createParams` the
  // parameters are made anew from it; otherwise, in order, each parameter
  // whose type is still open (dtUnknown) takes its described type, size and
  // scale. A server that answers more markers than there are parameters
  // raises "Params.Count %d <> Fields.Count %d".
  // A procedure-call text ({call p(?, ?)}, EXEC p ?, ?) is described through
  // the procedure's parameters: the return-value marker takes the return
  // value, the others the procedure's parameters in order.
  void DescribeParams(bool createParams);
  // The parameters of the procedure named by CreateProcCall as the server's
  // catalog lists them (sp_procedure_params_rowset in the name's database,
  // else master with `useMaster`, tempdb for a #name, else the connection's):
  // the parameter list is made anew with their names, directions, types,
  // sizes and defaults. `catalog` answers the database asked.
  void DescribeProcParams(bool useMaster, WideString& catalog);
  // Closes an open server cursor first (when the session is free for it).
  void Close() override;
  // A query notification (1034 to 1037) asked of the server with each
  // request; 1038 reads whether its subscription waits (never here); an
  // output stream (1043) is refused.
  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  // ---- server cursors (TdsCommandCursors.cpp) ----
  // Each runs its procedure by id and reads the whole response; the
  // procedure's own arguments go in front of the values it carries.
  TMSCursorType CursorType() const noexcept { return FCursorType; }
  void SetCursorType(TMSCursorType value) noexcept { FCursorType = value; }
  bool CursorIsOpen() const noexcept { return FCursorIsOpen; }
  int32_t CursorHandle() const noexcept { return FCursorHandle; }
  // sp_cursoropen of the command's text. With parameters the text carries
  // "@name" markers and a definition of them precedes their values. The
  // kind the server chose becomes CursorType(); its row count RowsAffected().
  void OpenServerCursor();
  void CloseServerCursor();
  // A prepared command with a server cursor type prepares its cursor
  // (sp_cursorprepare, the handle kept), opens it at each execution
  // (sp_cursorexecute with the values) and lets it go at the unprepare
  // (sp_cursorunprepare).
  bool CursorIsPrepared() const noexcept { return FCursorPreparedHandle != 0; }
  void PrepareServerCursor();
  void ExecutePreparedCursor();
  void UnprepareServerCursor();
  void SetCursorOption(int32_t code, int32_t value);
  // sp_cursorfetch; with the Info bit rowNum and nRows come back. Answers
  // the return status; status 1 raises.
  int32_t CursorFetch(int32_t fetchType, int32_t& rowNum, int32_t& nRows);
  // The status of a fetch whose rows have been read: status 1 raises.
  void CheckCursorFetchStatus();
  // Positioned changes of row 1 of the last fetch through sp_cursor. The
  // values are input parameters named after their columns; an empty table
  // name lets the server take the first table of the cursor's FROM list.
  void CursorDeleteRow();
  void CursorInsertRow(WideStringView tableName, TParamDescs& values);
  void CursorUpdateRow(WideStringView tableName, TParamDescs& values);
  void CursorRefreshRow();

 protected:
  // A server cursor's requests follow one another at once: never on a worker.
  bool ReadsOnWorker() const override { return TTDSCommand::ReadsOnWorker() && !IsServerCursorType(FCursorType); }
  // Parameters whose type is still open are described by the server first.
  void InitExecute() override;
  void SendRequest() override;
  void FillCommandContext() override;
  bool NeedPrepareBatch() override { return true; }

 private:
  // The parameters whose values the request carries: the batch owner's for a batch command.
  TParamDescs& ValueParams();
  // The value of a table-valued parameter: the rows of its table object's
  // record set, read from the record set's cache (its position kept).
  void WriteTableValuedParam(int paramIndex, int itemIndex);

  struct TCursorArg {
    const char16_t* Name;
    TParamDirection Direction;
    Variant Value;
    uint16_t DataType = dtInt32;
    bool Default = false;  // sent without value: the server takes its default
  };
  // Runs cursor procedure `procID`: the return value and `args`, then the
  // parameters of `trailing` (none without), from `valuesFrom` on named.
  // The arguments are taken out again, also on error, their outputs written
  // back into `args`. Answers the return status.
  int32_t RunCursorProc(int procID, uint16_t options, std::vector<TCursorArg>& args, TParamDescs* trailing,
                        int valuesFrom);
  // sp_cursor with `values` (named after their columns) after its own arguments.
  int32_t CursorPositioned(int32_t opType, int32_t rowNum, const WideString* tableName, TParamDescs* values);

  // sp_unprepare of the handle, then sp_prepare with the parameters' declaration now.
  void PrepareAgain();
  // The declaration list the parameters have now (as sp_prepare sends it).
  WideString CurrentDeclaration();
  // The context's parameter references anew: `rows` sets (one without a
  // batch) of the references `made` of each parameter.
  void FillParamRefs(const std::vector<TTDSParamRef>& made, int32_t rows);
  // Names the context's parameter references as the text's markers.
  void NameMarkers();
  // FPreparedDeclaration (and FPreparedTypes) from the parameters now.
  void KeepPreparedDeclaration();
  // The type each parameter of a parameter array's chunk is declared with,
  // when no value can change it; empty otherwise (and for other texts).
  std::vector<WideString> ChunkDeclaredTypes();
  // The parameters are declared otherwise than at the prepare.
  bool DeclarationChanged();
  // Prepare's requests: the markers described, then sp_prepare (or sp_cursorprepare).
  void PrepareOnServer();
  // Describes the markers of a call of `procName` by its parameters.
  void DescribeCallMarkers(const WideString& procName, bool returnMarker);
  // The connection's server is SQL Azure (asked once per connection).
  bool OnSQLAzure() const;
  // SQL Server 2005 or later: large values come back as outputs.
  bool ServerVersion9OrLater() const;

  // The procedure whose parameters the request asks for (FSpParams), and its overload.
  WideString FSpParamsSetProcedureName;
  int32_t FSpParamsSetOverloadNum = 1;
  Variant FNullValue = Variant::Null();
  TMSCursorType FCursorType = TMSCursorType::ctDefaultResultSet;
  int32_t FCursorHandle = 0;
  bool FCursorIsOpen = false;
  int32_t FCursorPreparedHandle = 0;
  bool FNotification = false;
  WideString FNotificationMessage;
  WideString FNotificationService;
  int32_t FNotificationTimeout = 0;  // seconds; 0: the server's default
  bool FDelayedSubscription = false;
  // The text's markers are already "@P0", "@P1", ... (a parameter array's chunk).
  bool FMarkersNamed = false;

  // The command's text for a cursor procedure: with parameters its markers
  // become "@name" and `definition` declares them (the parameterized bit
  // then goes into the scroll options).
  WideString CursorStatement(WideString& definition);
  // The scroll and concurrency options of the command's cursor type (in
  // and out), the parameterized bit with parameters.
  void AddCursorOptions(std::vector<TCursorArg>& args) const;
  // The outputs of an open (sp_cursoropen, sp_cursorexecute): the handle,
  // the kind the server chose and the row count.
  void TakeOpenedCursor(const Variant& handle, const Variant& scrollOpt, const Variant& rowCount);
};

// A SQL text that calls a procedure: "? =" or "name ?" first, or EXEC,
// EXECUTE or CALL before DECLARE, DELETE, INSERT, SELECT, UPDATE and CREATE.
bool IsSpCallText(WideStringView sql);
// Reads a procedure-call text: true when it is a plain call of `procName`
// with markers only ("{? = call p(?, ?)}", "p ?, ?", "EXEC @r = p ?, @x = ?");
// `markResult` is called when the first marker receives the return value.
bool ParseSpCall(WideStringView sql, WideString& procName, const std::function<void()>& markResult);

}  // namespace tarnell
