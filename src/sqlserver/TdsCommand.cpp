#include "sqlserver/TdsCommand.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "core/KdConnection.h"
#include "core/KdTransaction.h"
#include "core/RecordCache.h"
#include "sqlserver/MSCommandHelper.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/MSSQLInfo.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsConnector.h"
#include "sqlserver/TdsDataTypeMap.h"
#include "sqlserver/TdsProtocol.h"
#include "sqlserver/TdsWatchdog.h"

namespace tarnell {

// ---- TTDSCommand ----

TTDSCommand::TTDSCommand() : FCmdContext(std::make_unique<TTDS7CommandContext>(nullptr)) {}

// A non-blocking execution's worker reads through the context: it ends
// first; a context adopted for the statement is let go.
TTDSCommand::~TTDSCommand() {
  StopAsyncExecute();
  std::lock_guard lock(FBreakExecCS);
  LetStandInGo();
}

TTDSProtocol* TTDSCommand::GetProtocol() const {
  if (!FConnection) return nullptr;
  auto* connector = dynamic_cast<TTDSConnector*>(FConnection->GetConnector());
  return connector ? &connector->Protocol() : nullptr;
}

void TTDSCommand::SetConnection(TKdConnection* value) {
  if (value == FConnection || (FConnectionSwap && value == FConnectionSwap)) return;
  ReleaseAdditionalConnection();
  FCmdContext->SetProtocol(nullptr);
  TSqlCommand::SetConnection(value);
}

bool TTDSCommand::IsQuery() const {
  return !FCmdContext->Fields.empty() && (FCmdContext->IsQuery() || FCmdContext->RowDataTokenFound());
}

TTDSProtocol& TTDSCommand::CheckConnectionFree() {
  TTDSProtocol* protocol = GetProtocol();
  if (protocol == nullptr || protocol->Vio() == nullptr || !protocol->IsLastPacket())
    throw Exception("Connection is busy with results for another command");
  FCmdContext->SetProtocol(protocol);
  return *protocol;
}

bool TTDSCommand::HoldsSession() const {
  if (FConnectionSwap) return false;  // it reads on a session of its own
  const TTDSProtocol* protocol = GetProtocol();
  return protocol != nullptr && protocol->Vio() != nullptr && !protocol->IsLastPacket() &&
         FCmdContext->Protocol() == protocol && !FCmdContext->IsLastPacket();
}

void TTDSCommand::FillCommandContext() {
  FCmdContext->SetComponent(FComponent);
  FCmdContext->SetNonBlocking(ReadsOnWorker());
  FCmdContext->SetRequestResultSet(FRequestResultSet);
  // A request run for another command's statement keeps that statement's
  // time-out. The request goes on the context's protocol, set before it.
  if (!ServesAnother()) SetReceiveTimeout(FCmdContext->Protocol());
}

void TTDSCommand::SetReceiveTimeout(TTDSProtocol* protocol) {
  if (protocol == nullptr) return;
  // A time-out is the command's own (an attention); the transport only gives
  // up when even the attention is not answered. Without one the request may
  // take as long as it takes: the login's time-out is not a query's.
  protocol->SetVioReceiveTimeout(FCommandTimeout > 0 ? FCommandTimeout + TdsAttentionGraceSeconds : 0);
}

bool TTDSCommand::ServesAnother() const noexcept {
  const TTDSRequestOwner* owner = TTDSRequestOwner::Current();
  return owner != nullptr && owner != static_cast<const TTDSRequestOwner*>(this);
}

namespace {

// Told by every later request of a session whose time-out went unanswered.
constexpr std::string_view TimeoutUnansweredReason =
    "the connection was closed after the time-out's attention went unanswered";

// A transaction is open on the session: one this connection began, or one
// the server reported (a T-SQL BEGIN TRANSACTION leaves its descriptor too).
bool SessionInTransaction(TKdConnection& connection, TTDSProtocol& protocol) {
  if (TKdTransaction* transaction = connection.GetInternalTransaction(); transaction && transaction->GetInTransaction())
    return true;
  auto* tds7 = dynamic_cast<TTDS7Protocol*>(&protocol);
  if (!tds7) return false;
  const TTDS7TransactionContext* context = tds7->CurrentTransactionContext();
  return (context && context->TransactionId != 0) || tds7->RetainedTransactionId() != 0;
}

}  // namespace

// While the session still delivers another command's rows, this command
// runs on a session of its own, made from the primary connection's settings
// (or handed out by its pool), unless a transaction is open: the new session
// would be outside it. The primary connection comes back with
// ReleaseAdditionalConnection. A lost link is not busy (IsLastPacket): the
// command's request fails on it, and no session is made in its place.
void TTDSCommand::AcquireFreeConnection() {
  if (FCursorState == TCursorState::csExecuted || FConnectionSwap) return;
  TTDSProtocol* protocol = GetProtocol();
  if (!FConnection || !protocol || protocol->Vio() == nullptr || protocol->IsLastPacket()) return;
  if (SessionInTransaction(*FConnection, *protocol))
    throw Exception("Cannot create new connection because in manual or distributed transaction mode");
  auto* primary = dynamic_cast<TMSSQLConnection*>(FConnection);
  if (!primary || !primary->Options().MultipleConnections)
    throw Exception(
        "Object was open: Cannot execute command in current transaction context until previous opened DataSet is "
        "fetched to end");
  TKdConnection* additional = nullptr;
  if (primary->GetPooledConnection()) {
    additional = primary->GetPooledConnection()();
  } else {
    auto made = std::make_unique<TMSSQLConnection>();
    made->Assign(*primary);
    made->Connect(u"");
    additional = made.get();
    FAdditionalConnection = std::move(made);
  }
  additional->SetAdditional(true);
  FConnectionSwap = FConnection;
  FCmdContext->SetProtocol(nullptr);
  TSqlCommand::SetConnection(additional);
}

void TTDSCommand::ReleaseAdditionalConnection() {
  if (!FConnectionSwap) return;
  TKdConnection* primary = FConnectionSwap;
  FConnectionSwap = nullptr;
  FCmdContext->SetProtocol(nullptr);
  TSqlCommand::SetConnection(primary);
  if (FAdditionalConnection) {
    try {
      FAdditionalConnection->Disconnect();
    } catch (...) {
      // The session is given up either way.
    }
    FAdditionalConnection.reset();
  }
}

void TTDSCommand::CheckNotExecuting() const {
  if (FExecuting) throw Exception(WideString(StillRunningMessage));
}

void TTDSCommand::Execute() {
  CheckNotExecuting();
  if (FCursorState != TCursorState::csInactive && FCursorState != TCursorState::csPrepared) return;
  AcquireFreeConnection();
  CheckConnectionFree();
  // Each execution starts a new result chain: nothing of the last one may stop the reader.
  FCmdContext->ClearAll();
  FCanReadParams = false;
  FCursorState = TCursorState::csExecuting;
  ClearOutcome();  // before an early cancel's attention, which looks at it
  RunExecution(
      [this] {
        if (!FPrepared) InitExecute();
        FIsSpCall = IsSpCallText(FSQL);
        FillCommandContext();
        SendRequest();
      },
      [this] { EndExecute(true); }, true);
  // The request is sent; when its response was left unread, a worker reads it.
  if (FCmdContext->NonBlocking()) {
    StartAsyncExecute();
    return;
  }
  EndExecute(false);
  // An attention that went after the response had ended has nothing to stop.
  if (!FCancelled) FTimedOut = false;
  // A batch of a parameter array that was stopped is a failure: the array's
  // transaction is rolled back and no further batch is sent.
  if (FCancelled && FBatchOwner) throw Exception(FTimedOut ? "Timeout expired" : "Operation cancelled");
  // So is a request made for another command's statement (a positioned
  // change, its re-read): it did not do its work, and no count or row of
  // it may be taken for one. The statement reports the stop. One whose
  // answer came whole before the acknowledgement ran whole: it is done.
  if (FCancelled && ServesAnother() && !FCmdContext->AnsweredBeforeAttention()) throw ETDSCancelledError();
}

void TTDSCommand::RunExecution(const std::function<void()>& body, const std::function<void()>& failed,
                               bool ownResponse, bool timed) {
  BeginExecuting();
  // Run for another command's statement, the request is stopped by that
  // statement's deadlines, which reach it (Adopt): none of its own.
  const int timeout = ServesAnother() || !timed ? 0 : FCommandTimeout;
  TTDSWatchdog timer(timeout, [this] {
    FTimedOut = true;
    BreakExec();
  });
  // A read that even the attention does not end (the server neither answers
  // nor closes) is ended by closing the transport.
  TTDSWatchdog abandon(timeout > 0 ? timeout + TdsAttentionGraceSeconds : 0,
                       [this] { CloseTransport(TimeoutUnansweredReason); });
  // After a cancel earlier in the call, what the stopped call still sends
  // (the rollback of what it stopped) ends within the cancel's own deadline:
  // a server that acknowledged the attention and then fell silent must not
  // hold a call the application asked to stop. Armed only after a cancel:
  // a fetch whose response is still arriving runs here for every row.
  std::optional<TTDSWatchdog> afterCancel;
  if (FCancelledAt.load(std::memory_order_relaxed) != 0 && !ServesAnother())
    afterCancel.emplace(CancelBoundLeft(), [this] {
      // A transport closed already (the attention unanswered, the link failed) tells its own reason.
      if (const TTDSProtocol* protocol = FCmdContext->Protocol(); protocol == nullptr || protocol->LinkLost()) return;
      FCancelBoundPassed = true;
      FCancelUnanswered = true;
      CloseTransport("the connection was closed after the server left a cancelled call's requests unanswered");
    });
  const TTDSRequestOwnerScope owner(this);
  try {
    body();
  } catch (...) {
    timer.Stop();
    abandon.Stop();
    if (afterCancel) afterCancel->Stop();
    // The transport's own receive time-out (as long as the watchdog's) may end
    // the read first on a loaded machine: after an attention the server left
    // unanswered the session is given up all the same, before anything would
    // read on for the rest of the response.
    const bool unanswered = abandon.Fired() || (FTimedOut && TransportTimedOut());
    if (unanswered) CloseTransport(TimeoutUnansweredReason, true);
    failed();
    // The failure is the closed transport's; the cause is the time-out or
    // the cancel whose attention went unanswered.
    const std::string givenUp = unanswered ? "Timeout expired, and the server did not acknowledge the attention within " +
                                                 std::to_string(TdsAttentionGraceSeconds) + " s: the connection was closed"
                                : FCancelUnanswered ? CancelUnansweredText()
                                                    : std::string();
    // A commit that went whole stays in doubt, whatever stopped its answer.
    try {
      throw;
    } catch (const ETDSCommitUnknownError&) {
      if (givenUp.empty()) throw;
      throw ETDSCommitUnknownError(Utf8ToUtf16(givenUp));
    } catch (...) {
    }
    if (unanswered) throw ETDSTimeoutError(givenUp);
    RaiseIfCancelUnanswered();
    // A server may report the statement the attention stopped as an error
    // of its own: the time-out is what ended the call, the report goes with it.
    bool stopped = ownResponse && (FCmdContext->DoneStatus() & TdsDoneStatus::Attention);
    try {
      throw;
    } catch (const ETDSCancelledError&) {
      stopped = true;
    } catch (...) {
    }
    if (FTimedOut && stopped) {
      ETDSTimeoutError timeout(std::string_view("Timeout expired"));
      timeout.AddFollowing(std::current_exception());
      throw timeout;
    }
    throw;
  }
  timer.Stop();
  abandon.Stop();
  if (afterCancel) afterCancel->Stop();
}

void TTDSCommand::BeginExecuting() {
  std::lock_guard lock(FBreakExecCS);
  FExecuting = true;
  // A cancel that came earlier in the same call stops this execution: the
  // attention follows the request.
  if (FBreakRequested) BreakExec();
}

void TTDSCommand::ClearOutcome() noexcept {
  FCancelled = false;
  FWaitForBreak = false;
  FCancelUnanswered = false;
  FCancelBoundPassed = false;
  FTimedOut = false;
}

TTDSCommand::TKeptOutcome::TKeptOutcome(TTDSCommand& command) noexcept
    : FCommand(command), FCancelled(command.FCancelled), FTimedOut(command.FTimedOut) {
  command.ClearOutcome();
}

TTDSCommand::TKeptOutcome::~TKeptOutcome() {
  FCommand.FCancelled = FCancelled;
  FCommand.FTimedOut = FTimedOut;
}

bool TTDSCommand::EndStatementRun() {
  std::lock_guard lock(FBreakExecCS);
  LetStandInGo();
  FCmdContext->DropDeferredAttention();
  FCancelDeadline.reset();
  const bool broken = FWaitForBreak;
  FExecuting = false;
  FWaitForBreak = false;
  return broken;
}

void TTDSCommand::RunForStatement(const std::function<void()>& requests, TStatementPart part) {
  // Inside an execution or another run for a statement: its deadlines and
  // its cancel reach these requests already.
  if (TTDSRequestOwner::Current() != nullptr) {
    requests();
    return;
  }
  if (part == TStatementPart::spFetching) {
    RunFetch(requests);
    return;
  }
  CheckNotExecuting();
  const TKeptOutcome keep(*this);
  // The cancel's deadline closes the session's transport through the
  // command's context. The transport waits as long as the statement's own
  // request would.
  TTDSProtocol* protocol = GetProtocol();
  FCmdContext->SetProtocol(protocol);
  SetReceiveTimeout(protocol);
  RunExecution(requests, [this] { EndStatementRun(); }, false);
  // Requests that end the statement's work failed where a break stopped them.
  if (!EndStatementRun() || part == TStatementPart::spEnding) return;
  if (FTimedOut) throw ETDSTimeoutError(std::string_view("Timeout expired"));
  throw ETDSCancelledError();
}

// A fetch from a response still arriving reads what has arrived as any call
// does. Before it first waits for the server (a read from the transport) it
// joins the statement's cancel as an execution (RunExecution's start,
// without a time-out): from then on a cancel sends the attention. A fetch
// that never waits pays for none of it; a cancel that came while it ran
// joins it at its end.
class TTDSCommand::TFetchRun final : public TTDSReadWatcher {
 public:
  explicit TFetchRun(TTDSCommand& command) noexcept : FCommand(command) {
    FCommand.FCmdContext->WatchNextRead(this);
  }
  ~TFetchRun() { FCommand.FCmdContext->WatchNextRead(nullptr); }
  TFetchRun(const TFetchRun&) = delete;
  TFetchRun& operator=(const TFetchRun&) = delete;

  void BeforeTransportRead() override { Join(); }
  void Join() {
    if (Joined()) return;
    FCommand.FCmdContext->WatchNextRead(nullptr);
    FKept.emplace(FCommand);
    FOwner.emplace(static_cast<TTDSRequestOwner*>(&FCommand));
    FCommand.BeginExecuting();
  }
  bool Joined() const noexcept { return FKept.has_value(); }

 private:
  TTDSCommand& FCommand;
  std::optional<TKeptOutcome> FKept;
  std::optional<TTDSRequestOwnerScope> FOwner;
};

void TTDSCommand::DropStoppedFetchRest() {
  if (FWaitForBreak) FCmdContext->SkipResponse();
}

void TTDSCommand::RunFetch(const std::function<void()>& reads) {
  // A fetch from a response that has arrived whole waits for nothing: the
  // record set's own break stops it between blocks.
  if (FCmdContext->Protocol() == nullptr || FCmdContext->IsLastPacket()) {
    reads();
    return;
  }
  CheckNotExecuting();
  TFetchRun run(*this);
  // Stopped, the fetch gives the rest of the result up, also when the stop
  // showed as a failure (the record set's break between blocks), under the
  // cancel's deadline. A failure of that read (the link, no
  // acknowledgement) is what the fetch reports.
  try {
    try {
      reads();
    } catch (...) {
      if (FBreakRequested) run.Join();
      if (run.Joined()) DropStoppedFetchRest();
      throw;
    }
    if (FBreakRequested) run.Join();
    if (!run.Joined()) return;
    DropStoppedFetchRest();
  } catch (...) {
    if (!run.Joined()) throw;
    EndStatementRun();
    RaiseIfCancelUnanswered();
    throw;
  }
  if (EndStatementRun()) throw ETDSCancelledError();
}

void TTDSCommand::Adopt(TTDSCommandContext& context) {
  std::lock_guard lock(FBreakExecCS);
  if (&context == FCmdContext.get()) {
    // The command's own request: what its statement needed first is done.
    LetStandInGo();
    return;
  }
  if (!FExecuting || FStandIn == &context) return;
  // Stopped before this request went: it does not go.
  if (FWaitForBreak) throw ETDSCancelledError();
  LetStandInGo();
  FStandIn = &context;
  context.FOwner = this;
}

void TTDSCommand::Release(TTDSCommandContext& context) noexcept {
  std::lock_guard lock(FBreakExecCS);
  if (FStandIn == &context) LetStandInGo();
}

void TTDSCommand::LetStandInGo() noexcept {
  if (FStandIn == nullptr) return;
  TTDSCommandContext& standIn = *std::exchange(FStandIn, nullptr);
  standIn.FOwner = nullptr;
  if (!standIn.DropDeferredAttention()) return;
  try {
    FCmdContext->Cancel();
  } catch (...) {
    // The link is broken: the command's own request fails on it.
  }
}

void TTDSCommand::CloseTransport(std::string_view reason, bool replace) noexcept {
  if (TTDSProtocol* protocol = FCmdContext->Protocol()) protocol->AbortTransport(reason, replace);
}

bool TTDSCommand::FailureCutShort() const {
  try {
    throw;
  } catch (const ETDSTimeoutError&) {
    return true;
  } catch (const ETDSCancelledError&) {
    return true;
  } catch (...) {
  }
  const TTDSProtocol* protocol = GetProtocol();
  return protocol == nullptr || protocol->LinkLost();
}

bool TTDSCommand::TransportTimedOut() {
  TTDSProtocol* protocol = FCmdContext->Protocol();
  return protocol && protocol->Vio() && protocol->Vio()->LastErrorCode() == ETIMEDOUT;
}

void TTDSCommand::SkipResponse() {
  FCmdContext->SkipResponse();
  if (FCmdContext->DoneStatus() & TdsDoneStatus::Attention) FCancelled = true;
}

void TTDSCommand::EndExecute(bool failed) {
  FCanReadParams = true;
  const bool handOver = IsQuery() && FRequestResultSet && !failed;
  // Counts read ahead of a row set are results too: the rest of the
  // response is the caller's to read after them.
  const bool readOn = handOver || (FRequestResultSet && !failed && FCmdContext->CountsBeforeRest());
  FCursorState = handOver ? TCursorState::csExecuted : (FPrepared ? TCursorState::csPrepared : TCursorState::csInactive);
  if (!readOn) {
    // The session must be free for the next request even after a failure:
    // a second error while reading on gives way to the first.
    std::exception_ptr drained;
    try {
      if (const TTDSProtocol* protocol = GetProtocol(); protocol && protocol->Vio()) SkipResponse();
    } catch (...) {
      if (!failed) {
        FinishExecution(true);
        RaiseIfCancelUnanswered();
        throw;
      }
      drained = std::current_exception();
    }
    // Not the session's loss, though: a reply cut, a link lost or a fatal
    // error met on the way follows the execution's own failure.
    if (drained && FCmdContext->SessionGivenUp())
      AddFollowingFailure(ExecutionFailure(), TTDSCommandContext::SessionLoss(drained));
  }
  // No attention goes after this; one that went after the response was read
  // is acknowledged and read here, so the session stays in step.
  FinishExecution(failed);
  if (FCmdContext->WaitingCancelToken()) {
    FCancelled = true;
    try {
      if (FCursorState != TCursorState::csExecuted) SkipResponse();
    } catch (...) {
      if (!failed) throw;  // after a failure, its own error tells what happened
    }
  }
  // A failed execution hands on no result, the counts read before or after its error neither.
  if (failed) FCmdContext->DropCountResults();
  if (!FPrepared && !readOn) ReleaseAdditionalConnection();
}

std::exception_ptr TTDSCommand::ExecutionFailure() const {
  // A blocking execution ends inside the handler of its failure; a worker's
  // keeps it.
  if (std::exception_ptr handled = std::current_exception()) return handled;
  return FAsyncError;
}

void TTDSCommand::FinishExecution(bool failed) {
  std::lock_guard lock(FBreakExecCS);
  // Stopping waits for a deadline that has begun to close the transport: none
  // reaches a later execution.
  FCancelDeadline.reset();
  TSqlCommand::EndExecute(failed);
}

std::string TTDSCommand::CancelUnansweredText() const {
  const std::string within = std::to_string(FCancelAckSeconds) + " s";
  if (FCancelBoundPassed)
    return "Operation cancelled, and the server did not answer within " + within +
           " of the cancel: the connection was closed";
  return "Operation cancelled, and the server did not acknowledge the attention within " + within +
         ": the connection was closed";
}

TTDSWatchdog::Clock::duration TTDSCommand::CancelBoundLeft() const {
  using Clock = TTDSWatchdog::Clock;
  const Clock::rep at = FCancelledAt;
  const Clock::duration left =
      Clock::time_point(Clock::duration(at)) + std::chrono::seconds(FCancelAckSeconds) - Clock::now();
  // Already past: the session is given up as soon as the execution starts.
  return std::max(left, Clock::duration(1));
}

void TTDSCommand::RequestBreak() {
  TTDSWatchdog::Clock::rep none = 0;
  FCancelledAt.compare_exchange_strong(none, TTDSWatchdog::Clock::now().time_since_epoch().count());
  TSqlCommand::RequestBreak();
}

void TTDSCommand::ClearBreakRequest() {
  FCancelledAt = 0;
  TSqlCommand::ClearBreakRequest();
}

void TTDSCommand::ResumeAfterBreak() { TSqlCommand::ClearBreakRequest(); }

void TTDSCommand::ExecuteBatch(int32_t iters, int32_t offset) {
  try {
    TSqlCommand::ExecuteBatch(iters, offset);
  } catch (...) {
    if (FCancelBoundPassed) RaiseIfCancelUnanswered();
    throw;
  }
}

void TTDSCommand::RaiseIfCancelUnanswered() const {
  if (!FCancelUnanswered) return;
  ETDSError error(CancelUnansweredText());
  error.TdsErrorCode = -1;  // the link is given up: a communication failure, the connection dead
  throw error;
}

void TTDSCommand::RunExecute() {
  try {
    FCmdContext->ReadResponseOnWorker();
  } catch (...) {
    RaiseIfCancelUnanswered();
    throw;
  }
  if (FCmdContext->DoneStatus() & TdsDoneStatus::Attention) FCancelled = true;
}

void TTDSCommand::BreakRequest() {
  if (FCmdContext->Protocol() == nullptr) return;
  TTDSCommandContext& target = FStandIn != nullptr ? *FStandIn : *FCmdContext;
  // The break may come from another thread (SQLCancel, the time-out), which
  // has nobody to tell: an attention that cannot be written means a broken
  // link, and the call that runs the request reports it once its read fails.
  // The transport is closed so that the read never waits for a server that
  // cannot be reached.
  try {
    target.Cancel();
  } catch (...) {
    CloseTransport("the connection was closed after an attention could not be sent");
    return;
  }
  // A cancel's attention that the server neither acknowledges nor answers
  // around (a link gone silent) would hold the executing call for ever: past
  // the deadline the transport is closed and the blocked read fails. A
  // time-out's attention has its own deadline (Execute).
  if (!FTimedOut)
    FCancelDeadline = std::make_unique<TTDSWatchdog>(FCancelAckSeconds, [this] {
      FCancelUnanswered = true;
      CloseTransport("the connection was closed after the cancel's attention went unanswered");
    });
}

void TTDSCommand::Close() { FCmdContext->Clear(); }

void TTDS7Command::Close() {
  // The cursor's handle is dropped with the command even when the session
  // cannot take the close now.
  if (FCursorIsOpen) {
    TTDSProtocol* protocol = GetProtocol();
    if (protocol && protocol->Vio() && protocol->IsLastPacket()) {
      FCmdContext->SetProtocol(protocol);
      CloseServerCursor();
    }
    FCursorIsOpen = false;
  }
  TTDSCommand::Close();
}

// ---- TTDS7Command ----

TSQLParserClass TTDS7Command::GetParserClass() const { return CreateParser<TMSParser>; }

TSQLInfoClass TTDS7Command::GetSQLInfoClass() const { return NewSQLInfoOf<TMSSQLInfo>; }

TParamDescClass TTDS7Command::GetParamDescClass() const { return NewParamDescOf<TMSParamDesc>; }

void TTDS7Command::SetSQL(WideStringView value) {
  TTDSCommand::SetSQL(value);
  FMarkersNamed = false;
}

void TTDS7Command::SetBatchText(WideStringView text) {
  TTDSCommand::SetSQL(text);
  FMarkersNamed = true;
}

TTDS7Command::~TTDS7Command() {
  StopAsyncExecute();
  try {
    Unprepare();
  } catch (...) {
  }
  ReleaseAdditionalConnection();
}

bool TTDS7Command::IsAllowedArrayType(uint16_t dataType) const {
  // A bit travels as any other number.
  return TTDSCommand::IsAllowedArrayType(dataType) || dataType == dtODBCBit;
}

bool TTDS7Command::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propNotification: FNotification = value.AsBoolean(); return true;
    case propNotificationMessage: FNotificationMessage = value.AsString(); return true;
    case propNotificationService: FNotificationService = value.AsString(); return true;
    case propNotificationTimeout: {
      const int64_t seconds = value.AsInt64();
      if (seconds < 0 || seconds > INT32_MAX) throw EConvertError("Invalid notification time-out");
      FNotificationTimeout = static_cast<int32_t>(seconds);
      return true;
    }
    case propOutputStream: throw Exception("Property OutputStream is not implemented");
    default: return TTDSCommand::SetProp(prop, value);
  }
}

bool TTDS7Command::GetProp(int prop, Variant& value) {
  if (prop != propDelayedSubscription) return TTDSCommand::GetProp(prop, value);
  value = FDelayedSubscription;
  return true;
}

TParamDescs& TTDS7Command::ValueParams() { return FBatchOwner ? FBatchOwner->Params() : FParams; }

namespace {

// The internal type of a parameter whose type nobody set, from its value.
uint16_t DataTypeOfValue(const Variant& value) {
  switch (value.Type()) {
    case varSmallint: case varShortInt: case varByte: case varWord: case varInteger: return dtInt32;
    case varLongWord: case varInt64: case varUInt64: return dtInt64;
    case varSingle: case varDouble: return dtFloat;
    case varCurrency: return dtBCD;
    case varBoolean: return dtBool;
    case varDate: return dtDateTime;
    default: return dtWStr;
  }
}

bool SameReference(const TTDSParamRef& a, const TTDSParamRef& b) {
  return a.ParamIndex == b.ParamIndex && a.ParamDirection == b.ParamDirection && a.IsBound == b.IsBound &&
         a.Length == b.Length && a.Scale == b.Scale && a.TdsFieldType == b.TdsFieldType && a.UserType == b.UserType;
}

void SetTdsType(TTDSParamRef& ref, uint16_t dataType, uint32_t tdsVersion) {
  ref.TdsFieldType = DataTypeToTdsType(dataType, tdsVersion);
  ref.UserType = DataTypeToUserType(dataType);
  if (ref.TdsFieldType == 0) throw Exception("Unknown DataType " + std::to_string(dataType));
}

}  // namespace

void TTDS7Command::FillCommandContext() {
  TTDSCommand::FillCommandContext();
  TTDS7CommandContext& context = *FCmdContext;
  context.SetSQL(FSQL);
  context.SetMarkersNamed(FMarkersNamed);
  context.SetParserClass(GetParserClass());
  if (auto* connection = dynamic_cast<TMSSQLConnection*>(FConnection))
    context.SetAutoTranslate(connection->Options().AutoTranslate);
  if (FNotification && !FDelayedSubscription)
    context.SetNotification(true, FNotificationMessage, u"service=" + FNotificationService, FNotificationTimeout);
  else
    context.SetNotification(false);

  TParamDescs& params = ValueParams();
  const int32_t perRow = params.Count();
  const int32_t rows = FBatchOwner ? std::max(FBatchIters, 1) : 1;
  const uint32_t tdsVersion = context.Protocol()->TdsVersion();
  // What a parameter's reference takes from it, made once: a chunk of a
  // parameter array repeats every parameter once per set.
  std::vector<TTDSParamRef> made(static_cast<size_t>(perRow));
  bool typesKnown = true;
  for (int32_t i = 0; i < perRow; ++i) {
    const TParamDesc& param = *params[i];
    TTDSParamRef& ref = made[size_t(i)];
    if (!FMarkersNamed) ref.Name = RemoveAtPrefix(param.GetName());
    ref.ParamIndex = i;
    ref.ParamDirection = param.GetParamType();
    ref.IsBound = param.GetIsBound();
    ref.Length = param.GetSize();
    ref.Scale = param.GetScale();
    if (param.GetDataType() != dtUnknown) SetTdsType(ref, param.GetDataType(), tdsVersion);
    // A date-time the server described as smalldatetime goes as one.
    if (const auto* ms = dynamic_cast<const TMSParamDesc*>(&param);
        ms && ms->UserType() != 0 && ref.TdsFieldType == TdsType::DATETIMNTYPE)
      ref.UserType = ms->UserType();
    // A type taken from each value, and a table's writer, go with the set.
    if (param.GetDataType() == dtUnknown || param.GetDataType() == dtTable) typesKnown = false;
  }
  // The next chunk of a parameter array, of the same size and types: its
  // references differ only in the sets they point at.
  const bool sameChunk = FMarkersNamed && typesKnown && context.ParamRefs.size() == size_t(perRow) * size_t(rows) &&
                         std::equal(made.begin(), made.end(), context.ParamRefs.begin(), SameReference);
  if (sameChunk) {
    for (size_t k = 0; k < context.ParamRefs.size(); ++k)
      context.ParamRefs[k].ItemIndex = int32_t(k / size_t(perRow)) + FBatchOffset;
  } else {
    FillParamRefs(made, rows);
  }
  context.OnParamGetValue = [this](int idx, int item) -> Variant* {
    TParamDescs& values = ValueParams();
    if (idx < 0 || idx >= values.Count()) return nullptr;
    return values[idx]->GetItemNull(item) ? &FNullValue : &values[idx]->GetItemPtr(item);
  };
  context.OnParamSetValue = [this](int idx, int item, const Variant& value) {
    TParamDescs& values = ValueParams();
    if (idx >= 0 && idx < values.Count()) values[idx]->SetItemValue(item, value);
  };
  context.OnParamSetNull = [this](int idx, int item, bool isNull) {
    TParamDescs& values = ValueParams();
    if (idx >= 0 && idx < values.Count()) values[idx]->SetItemNull(item, isNull);
  };
  context.OnParamGetObject = [this](int idx, int item) -> TSharedObject* {
    TParamDescs& values = ValueParams();
    return idx >= 0 && idx < values.Count() ? values[idx]->GetItemObject(item) : nullptr;
  };
}

void TTDS7Command::FillParamRefs(const std::vector<TTDSParamRef>& made, int32_t rows) {
  TTDS7CommandContext& context = *FCmdContext;
  TParamDescs& params = ValueParams();
  const int32_t perRow = params.Count();
  const uint32_t tdsVersion = context.Protocol()->TdsVersion();
  context.ParamRefs.clear();
  context.ParamRefs.reserve(size_t(perRow) * size_t(rows));
  for (int32_t k = 0; k < perRow * rows; ++k) {
    TParamDesc* param = params[k % perRow];
    TTDSParamRef& ref = context.ParamRefs.emplace_back(made[size_t(k % perRow)]);
    if (FMarkersNamed) AppendBatchMarkerName(ref.Name, k);
    ref.ItemIndex = FBatchOwner ? k / perRow + FBatchOffset : 0;
    const uint16_t dataType = param->GetDataType();
    if (dataType == dtUnknown) SetTdsType(ref, DataTypeOfValue(param->GetItemPtr(ref.ItemIndex)), tdsVersion);
    if (dataType == dtTable) {
      const int item = ref.ItemIndex;
      ref.OnParamSetExtValue = [this, item](int idx, TTDSWriteMemoryStream&) { WriteTableValuedParam(idx, item); };
    }
  }
}

namespace {

// The TDS form of a table type's column. Large values go in their (max)
// forms: a table type takes no text, ntext or image column.
TTDSTableColumn TableColumnOf(const TFieldDesc& field, uint32_t tdsVersion) {
  TTDSTableColumn column;
  uint16_t type = field.DataType();
  column.DataType = type;
  column.TdsFieldType = DataTypeToTdsType(type, std::max(tdsVersion, TdsVersions::TDS72));
  column.UserType = DataTypeToUserType(type);
  if (column.TdsFieldType == 0) throw Exception("Unknown DataType " + std::to_string(type));
  column.Flags = field.Required ? 0x0004 : 0x8005;
  column.Size = field.Size;
  column.Scale = field.Scale;
  column.Length = field.IsBlob() ? 0 : field.Length;
  if (auto* sql = dynamic_cast<const TSqlFieldDesc*>(&field)) column.IsTimestamp = sql->IsTimestamp;
  return column;
}

}  // namespace

void TTDS7Command::WriteTableValuedParam(int paramIndex, int itemIndex) {
  TParamDescs& values = ValueParams();
  KD_ASSERT(paramIndex >= 0 && paramIndex < values.Count(), "Table-valued parameter index out of range");
  auto* table = dynamic_cast<TMSSQLTableObject*>(values[paramIndex]->GetItemPtr(itemIndex).Object());
  KD_ASSERT(table != nullptr, "A table-valued parameter's value is not a TMSSQLTableObject");
  auto* source = dynamic_cast<TMemData*>(table->RecordSet());
  if (source == nullptr || !source->Active()) throw Exception("The table-valued parameter's data is not open");
  TSQLObjectInfo name;
  SQLInfo().SplitObjectName(table->TableTypeName(), name);
  std::vector<TTDSTableColumn> columns;
  std::vector<TFieldDesc*> fields;
  for (TFieldDesc* field : source->Fields()) {
    if (field->HasParent() || field->FieldDescKind != TFieldDescKind::fdkData) continue;
    columns.push_back(TableColumnOf(*field, GetProtocol()->TdsVersion()));
    fields.push_back(field);
  }
  TRecBookmark position;
  source->GetBookmark(position);
  std::unique_ptr<uint8_t[]> rec(source->AllocRecBuf());
  source->SetToBegin();
  try {
    FCmdContext->WriteTableValue(SQLInfo().UnQuote(name.Schema), SQLInfo().UnQuote(name.Name), columns,
                                 [&](std::vector<Variant>& row) {
                                   source->GetNextRecord(rec.get());
                                   if (source->Eof()) return false;
                                   row.resize(fields.size());
                                   for (size_t i = 0; i < fields.size(); ++i) {
                                     if (source->GetNull(*fields[i], rec.get())) row[i] = Variant::Null();
                                     else source->GetFieldAsVariant(*fields[i], rec.get(), row[i]);
                                   }
                                   return true;
                                 });
  } catch (...) {
    source->SetToBookmark(&position);
    throw;
  }
  source->SetToBookmark(&position);
}

void TTDS7Command::SendRequest() {
  TTDS7CommandContext& context = *FCmdContext;
  if (FSpParams) {
    context.SpParamsSetProcedure(FSpParamsSetProcedureName, FSpParamsSetOverloadNum);
  } else if (FIsSProc && !FStoredProcName.empty()) {
    context.ExecStoredProcedure(FStoredProcName);
  } else if (FParams.Count() > 0 && FIsSpCall) {
    WideString procName;
    const bool plain = ParseSpCall(FSQL, procName, [&] {
      KD_ASSERT(!context.ParamRefs.empty(), "FCmdContext.ParamRefs are empty");
      context.ParamRefs[0].ParamDirection = TParamDirection::pdResult;
    });
    context.SetForceAddResultParam(!plain);
    if (plain) {
      if (procName.empty()) throw Exception("spName is empty");
      context.ExecStoredProcedure(procName);
    } else {
      context.ExecuteSQL();
    }
  } else if (!FPrepared || FIsSpCall || (IsServerCursorType(FCursorType) && !FFieldUpdateOnly)) {
    CloseServerCursor();
    if (IsServerCursorType(FCursorType) && !FFieldUpdateOnly) {
      if (FPrepared && CursorIsPrepared()) {
        // Parameters declared otherwise than at the prepare need it again.
        if (FParams.Count() > 0 && CurrentDeclaration() != FPreparedDeclaration) {
          UnprepareServerCursor();
          PrepareServerCursor();
        }
        ExecutePreparedCursor();
      } else {
        OpenServerCursor();
      }
      if (FCursorIsOpen) {
        // Large values come whole in each fetch (TEXTDATA 0 for every column).
        const int64_t rows = context.RowsAffected();
        SetCursorOption(3, 0);
        context.SetRowsAffected(rows);
      }
    } else {
      // With parameters the text runs inside sp_executesql (a procedure
      // call's text took the branch above); without, as a batch.
      context.SetTextInProcedure(!context.ParamRefs.empty());
      context.ExecuteSQL(FFieldUpdateOnly);
    }
  } else {
    // Parameters declared otherwise than at the prepare (another type or
    // precision) need the statement prepared again.
    if (DeclarationChanged()) PrepareAgain();
    context.SetTextInProcedure(true);
    context.SetProcedure(TdsProcID::Execute, FPreparedStatementID);
  }
  if (context.DoneStatus() & TdsDoneStatus::Attention) FCancelled = true;
}

void TTDS7Command::Prepare() {
  CheckNotExecuting();
  if (FPrepared) return;
  AcquireFreeConnection();
  CheckConnectionFree();
  // The description of the markers and the prepare are the statement's requests.
  RunForStatement([this] { PrepareOnServer(); }, TStatementPart::spLeading);
  FPrepared = true;
}

void TTDS7Command::PrepareOnServer() {
  InitExecute();
  TSqlCommand::Prepare();
  FIsSpCall = IsSpCallText(FSQL);
  if (FIsSpCall) return;
  FPreparedStatementID = -1;
  FCmdContext->ClearAll();
  FillCommandContext();
  try {
    // A server cursor is prepared as a cursor: its executions open it.
    if (IsServerCursorType(FCursorType)) {
      PrepareServerCursor();
      FCursorState = TCursorState::csPrepared;
    } else {
      FCmdContext->SetProcedure(TdsProcID::Prepare, FPreparedStatementID);
      KeepPreparedDeclaration();
    }
  } catch (...) {
    FCursorState = TCursorState::csInactive;
    throw;
  }
}

WideString TTDS7Command::CurrentDeclaration() {
  if (!FMarkersNamed) NameMarkers();
  return FCmdContext->ParamsDeclaration();
}

void TTDS7Command::NameMarkers() {
  // The names the declaration gives the markers, as the prepare gave them.
  FCmdContext->RequestText();
}

void TTDS7Command::PrepareAgain() {
  TTDS7CommandContext& context = *FCmdContext;
  if (FPreparedStatementID != -1) {
    context.SetProcedure(TdsProcID::Unprepare, FPreparedStatementID);
    context.SkipResponse();
  }
  FPreparedStatementID = -1;
  context.ClearAll();
  FillCommandContext();
  context.SetProcedure(TdsProcID::Prepare, FPreparedStatementID);
  KeepPreparedDeclaration();
  context.ClearAll();
  FillCommandContext();
}

void TTDS7Command::KeepPreparedDeclaration() {
  FPreparedDeclaration = CurrentDeclaration();
  FPreparedTypes = ChunkDeclaredTypes();
}

std::vector<WideString> TTDS7Command::ChunkDeclaredTypes() {
  if (!FMarkersNamed) return {};
  TParamDescs& params = ValueParams();
  const std::vector<TTDSParamRef>& refs = FCmdContext->ParamRefs;
  std::vector<WideString> types;
  for (int32_t i = 0; i < params.Count() && size_t(i) < refs.size(); ++i) {
    // A type left open is taken from each value.
    if (params[i]->GetDataType() == dtUnknown) return {};
    WideString type = FCmdContext->FixedDeclaration(refs[size_t(i)]);
    if (type.empty()) return {};
    types.push_back(std::move(type));
  }
  return types;
}

bool TTDS7Command::DeclarationChanged() {
  // A chunk of a parameter array whose values cannot change its declaration
  // (one type per parameter, the chunk's size that of the prepare) compares
  // its parameters' types alone, not the declaration of every set.
  if (!FPreparedTypes.empty() && ChunkDeclaredTypes() == FPreparedTypes) return false;
  return CurrentDeclaration() != FPreparedDeclaration;
}

void TTDS7Command::Unprepare() {
  const bool wasPrepared = FPrepared;
  struct Release {
    TTDS7Command& C;
    ~Release() { C.ReleaseAdditionalConnection(); }
  } release{*this};
  TSqlCommand::Unprepare();
  if (!wasPrepared) return;
  FPrepared = false;
  TTDSProtocol* protocol = GetProtocol();
  if (!protocol || protocol->Vio() == nullptr) return;
  if (!protocol->IsLastPacket() && FCmdContext->Protocol() == protocol) FCmdContext->SkipResponse();
  FCmdContext->ClearAll();
  if (FIsSpCall || !protocol->IsLastPacket()) return;
  if (CursorIsPrepared()) {
    FCmdContext->SetProtocol(protocol);
    CloseServerCursor();
    UnprepareServerCursor();
    return;
  }
  if (FPreparedStatementID == -1) return;
  FCmdContext->SetProtocol(protocol);
  // The statement's request, under its time-out and cancel; the handle is let go even when it is stopped.
  int32_t handle = std::exchange(FPreparedStatementID, -1);
  RunForStatement(
      [this, &handle] {
        FillCommandContext();
        FCmdContext->ParamRefs.clear();
        FCmdContext->SetProcedure(TdsProcID::Unprepare, handle);
        FCmdContext->SkipResponse();
      },
      TStatementPart::spEnding);
}

void TTDS7Command::CreateProcCall(WideStringView name, bool needDescribe, bool) {
  if (!FConnection) throw Exception("Connection is not defined");
  FStoredProcName = WideString(name);
  if (needDescribe) {
    if (!FConnection->GetConnected()) FConnection->SetConnected(true);
    WideString catalog;
    DescribeProcParams(false, catalog);
    // A system procedure named without its database lives in master.
    TSQLObjectInfo parts;
    SQLInfo().SplitObjectName(name, parts);
    const WideString upper = AsciiUpperCase(parts.Name);
    if (FParams.Count() == 0 && parts.Catalog.empty() && (upper.starts_with(u"SP_") || upper.starts_with(u"XP_")))
      DescribeProcParams(true, catalog);
  }
  WideString procName(name), overload;
  SplitProcOverload(procName, overload);
  procName = SQLInfo().QuoteIfNeed(procName);
  if (!overload.empty()) procName += u";" + overload;
  WideString serverNames, userMarkers, returnServer, returnUser;
  for (int index = 0; index < FParams.Count(); ++index) {
    TParamDesc* param = FParams[index];
    WideString paramName = param->GetName();
    if (paramName.empty()) {
      paramName = u"P" + Utf8ToUtf16(std::to_string(index));
      param->SetName(paramName);
    }
    const bool isResult = param->GetParamType() == TParamDirection::pdResult;
    WideString& servers = isResult ? returnServer : serverNames;
    WideString& users = isResult ? returnUser : userMarkers;
    if (!servers.empty()) servers += u", ";
    if (!users.empty()) users += u", ";
    servers += u"@" + paramName;
    users += u":" + paramName;
  }
  WideString sql, user;
  if (!returnServer.empty()) {
    sql = u"EXEC " + returnServer + u" = " + procName + u" " + serverNames;
    user = u"EXEC " + returnUser + u" = " + procName + u" " + userMarkers;
  } else {
    sql = u"EXEC " + procName + u" " + serverNames;
    user = u"EXEC " + procName + u" " + userMarkers;
  }
  FUserSQL = user;
  FSQL = sql;
}

namespace {

bool IsNameLexem(int code) { return code == lcIdent || code == lxPoint || code == lxLeftSqBracket || code == lxRightSqBracket; }

// What may follow the name of a plain call: markers, parentheses, commas,
// semicolons, blanks, and "@" with the one lexem after it.
bool IsCallArgumentLexem(int code) {
  return code == lxQuestion || code == lxLeftBracket || code == lxRightBracket || code == lxComma ||
         code == lxSemicolon || code == lcBlank;
}

class TSpCallScan {
 public:
  explicit TSpCallScan(WideStringView sql) : FParser(sql) {
    FParser.SetOmitBlank(false);
    FParser.SetOmitComment(true);
  }
  int Next() { return FCode = FParser.GetNext(FLexem); }
  int NextNonBlank() {
    while (Next() == lcBlank) {
    }
    return FCode;
  }
  int Code() const { return FCode; }
  const WideString& Lexem() const { return FLexem; }

  // Collects the procedure name from the current lexem on; stops at the first
  // lexem that is not part of it (left current).
  WideString ReadName() {
    WideString name;
    if (!IsNameLexem(FCode) && !StartsAt()) throw Exception("Expected ProcName, \"" + Utf16ToUtf8(FLexem) + "\" instead");
    while (IsNameLexem(FCode) || StartsAt()) {
      name += FLexem;
      Next();
    }
    if (FCode == lxSemicolon) {
      name += u";";
      if (Next() != lcNumber) throw Exception("Expected OverloadNo, \"" + Utf16ToUtf8(FLexem) + "\" instead");
      name += FLexem;
      Next();
    }
    return name;
  }
  // The arguments after the name: true when only markers and their punctuation follow.
  bool ArgumentsArePlain() {
    for (; FCode != lcEnd; Next()) {
      if (IsCallArgumentLexem(FCode)) continue;
      if (FCode == lxAt || StartsAt()) {
        if (FCode == lxAt) Next();
        continue;
      }
      return false;
    }
    return true;
  }
  // "@name" read as one identifier by the dialect.
  bool StartsAt() const { return FCode == lcIdent && !FLexem.empty() && FLexem[0] == u'@'; }

 private:
  TMSParser FParser;
  int FCode = lcEnd;
  WideString FLexem;
};

}  // namespace

bool ParseSpCall(WideStringView sql, WideString& procName, const std::function<void()>& markResult) {
  WideString text = Trim(sql);
  const bool braces = text.size() >= 2 && text.front() == u'{' && text.back() == u'}';
  if (braces) text = text.substr(1, text.size() - 2);
  // Further braces: several escapes, or one among other statements; such a
  // text goes as a batch with its escapes converted.
  if (text.find_first_of(u"{}") != WideString::npos) return false;
  TSpCallScan scan(text);
  scan.NextNonBlank();
  if (braces) {
    if (scan.Code() == lxQuestion) {
      if (scan.NextNonBlank() == lxEqual) {
        markResult();
        scan.NextNonBlank();
      }
    }
    if (scan.Code() != lxCALL) return false;
    scan.NextNonBlank();
    procName = scan.ReadName();
    while (scan.Code() == lcBlank) scan.Next();
    if (scan.Code() != lcEnd && scan.Code() != lxLeftBracket && scan.Code() != lxQuestion) return false;
    return scan.ArgumentsArePlain();
  }
  bool exec = false;
  if (scan.Code() == lxEXEC || scan.Code() == lxEXECUTE) {
    exec = true;
    scan.NextNonBlank();
    if (scan.StartsAt() || scan.Code() == lxAt) {
      if (scan.Code() == lxAt) scan.Next();
      if (scan.NextNonBlank() != lxEqual) return false;
      markResult();
      scan.NextNonBlank();
    } else if (scan.Code() == lxQuestion) {
      if (scan.NextNonBlank() != lxEqual) return false;
      markResult();
      scan.NextNonBlank();
    }
  } else if (scan.Code() == lxQuestion) {
    if (scan.NextNonBlank() != lxEqual) return false;
    markResult();
    scan.NextNonBlank();
  }
  procName = scan.ReadName();
  if (scan.Code() == lcEnd) return true;
  if (!exec) {
    while (scan.Code() == lcBlank) scan.Next();
    if (scan.Code() == lxQuestion) return scan.ArgumentsArePlain();
    if (scan.Code() != lxLeftBracket) return false;
    return scan.ArgumentsArePlain();
  }
  if (scan.Code() != lcBlank && scan.Code() != lxQuestion && !scan.StartsAt() && scan.Code() != lxAt) return false;
  return scan.ArgumentsArePlain();
}

bool IsSpCallText(WideStringView sql) {
  TMSParser parser(sql);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  WideString lexem;
  int code = parser.GetNext(lexem);
  if (code == lxQuestion || code == lcIdent) {
    const int second = parser.GetNext(lexem);
    return second == lxEqual || second == lxQuestion;
  }
  for (; code != lcEnd; code = parser.GetNext(lexem)) {
    switch (code) {
      case lxDECLARE: case lxDELETE: case lxINSERT: case lxSELECT: case lxUPDATE: case lxCREATE: return false;
      case lxEXEC: case lxEXECUTE: case lxCALL: return true;
      default: break;
    }
  }
  return false;
}

}  // namespace tarnell
