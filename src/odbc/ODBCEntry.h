// The frame every exported entry point runs in: validate the handle, run the
// operation, contain every failure as a diagnostic, answer the return code.
#pragma once

#include <type_traits>

#include "core/KdExceptions.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

// The message of the failure being handled; call only inside a catch block.
WideString CurrentFailureMessage();

// The state of the failure being handled: HYT00 for a time-out (of a query
// or of the connect), 08007 for a commit whose outcome the lost link hid,
// 08S01 when the connection to the server failed under the call (the
// transport, or a stream out of step), else `state`; apart from the first
// two, a state of class 08 (connecting) stays. Call only inside a catch block.
TSQLState LinkFailureState(TSQLState state);

// The failure being handled, or one that followed it (a reply cut after a
// server error that arrived whole), is a lost link (08S01 by LinkFailureState).
// Call only inside a catch block.
bool FailureLostLink();

// Records the failure being handled on `object`: one record per server
// message, with the message number as native error and the state the number
// maps to (ServerErrorState), else `state`; any other failure is one record
// of `state` with its message. `state` is first what LinkFailureState (08S01)
// and the object (FailureState) make of it. Failures that followed it (its
// Following list) are recorded the same way after every record there is,
// so it stays first. `row`: the row number the records carry (a row of
// SQLSetPos) where a message names no parameter set. Call only inside a catch
// block.
void RecordCurrentFailure(TODBCObject& object, TSQLState state, SQLLEN row = SQL_NO_ROW_NUMBER);

// RecordCurrentFailure that never throws; SQL_ERROR.
SQLRETURN RecordFailure(TODBCObject& object, TSQLState state) noexcept;

// The handle whose entry point runs under its call lock (the innermost one):
// what the server says along the way is recorded on it. Made while the call
// lock is held.
class TEntryScope {
 public:
  explicit TEntryScope(TODBCObject& object) noexcept : FLock(*object.CallLock()), FPrevious(FLock.Entry) {
    FLock.Entry = &object;
  }
  ~TEntryScope() { FLock.Entry = FPrevious; }
  TEntryScope(const TEntryScope&) = delete;
  TEntryScope& operator=(const TEntryScope&) = delete;

 private:
  TCallLock& FLock;
  TODBCObject* FPrevious;
};

// An informational server message (PRINT, RAISERROR of severity 10 or less)
// as a 01000 record with its number, on the statement whose entry point runs
// on this thread under `lock` (the call lock of the connection the message
// came on). Messages during connect and connection calls are not recorded:
// every login would report its database and language changes.
void RecordServerInfo(TCallLock& lock, const Exception& message);

// Runs `op` (which records its own refusals on `object`) and answers
// ODBCResult of the object's highest state, or what `op` returns when it
// returns a code. A failure raised by `op` becomes one record of `failState`;
// so does an SQL_ERROR that `op` answered without recording why (the object's
// FailureState may name it better: a cancel's HY008).
template <class T, class Op>
SQLRETURN RunOperation(T& object, Op&& op, TSQLState failState = TSQLState::ssHY000) noexcept {
  try {
    SQLRETURN rc;
    if constexpr (std::is_void_v<std::invoke_result_t<Op>>) {
      op();
      rc = ODBCResult(object.MaxErrorCode());
    } else {
      rc = op();
    }
    if (rc == SQL_ERROR && object.ErrorCount() == 0) object.AddError(object.FailureState(failState));
    return rc;
  } catch (...) {
    return RecordFailure(object, failState);
  }
}

// The common frame: `handle` must be a live object of class T; the call
// holds the handle's call lock (TCallScope, waiting for it in the given
// turn); its earlier diagnostics are cleared; then `op`(T&) runs inside
// RunOperation, on a statement after the close a cancel between two calls
// left to it (SettleCancelledCursor).
template <class T, TLockTurn Turn = TLockTurn::ltInTurn, class Op>
SQLRETURN ODBCEntry(SQLHANDLE handle, Op&& op, TSQLState failState = TSQLState::ssHY000) noexcept {
  uint64_t seen;
  T* object = CheckHandle<T>(handle, false, &seen);
  if (!object) return SQL_INVALID_HANDLE;
  TCallScope call(*object, true, seen, Turn);
  if (!call.Entered()) return SQL_INVALID_HANDLE;
  object->ClearErrors();
  const TEntryScope scope(*object);
  return RunOperation(
      *object,
      [&] {
        if constexpr (requires { object->SettleCancelledCursor(); }) object->SettleCancelledCursor();
        return op(*object);
      },
      failState);
}

// The frame of a call that frees its handle: Destroy runs under the call
// lock, and nothing of the handle is touched afterwards.
template <class T>
SQLRETURN FreeEntry(SQLHANDLE handle) noexcept {
  T* object = CheckHandle<T>(handle, false);
  if (!object) return SQL_INVALID_HANDLE;
  TCallScope call(*object);
  if (!call.Entered()) return SQL_INVALID_HANDLE;
  call.Forget();
  object->Destroy();
  return SQL_SUCCESS;
}

}  // namespace tarnell
