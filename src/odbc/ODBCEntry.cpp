#include "odbc/ODBCEntry.h"

#include <exception>
#include <new>

#include "core/KdExceptions.h"
#include "core/KdRecordSet.h"
#include "net/KdVio.h"
#include "sqlserver/TdsError.h"

namespace tarnell {

WideString CurrentFailureMessage() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return Utf8ToUtf16(e.what());
  } catch (...) {
    return u"Unknown failure";
  }
}

TSQLState LinkFailureState(TSQLState state) {
  try {
    throw;
  } catch (const ETDSTimeoutError&) {
    return TSQLState::ssHYT00;
  } catch (const ETDSCommitUnknownError&) {
    return TSQLState::ss08007;
  } catch (const ETDSCancelledError&) {
    return TSQLState::ssHY008;
  } catch (...) {
  }
  // Connecting has its own states (08001 and the like).
  if (SQLStateInfo(state).ODBC3State[0] == '0' && SQLStateInfo(state).ODBC3State[1] == '8') return state;
  try {
    throw;
  } catch (const ETDSProtocolError&) {
    return TSQLState::ss08S01;
  } catch (const ETDSError& e) {
    if (e.TdsErrorCode != 0) return TSQLState::ss08S01;
  } catch (const SocketException&) {
    return TSQLState::ss08S01;
  } catch (...) {
  }
  return state;
}

namespace {

// Calls `visit` inside the handler of each failure that followed the one
// being handled, in order, until it answers true; whether one did.
template <class Visit>
bool AnyFollowing(Visit&& visit) {
  try {
    throw;
  } catch (const Exception& e) {
    for (const std::exception_ptr& following : e.Following()) {
      try {
        std::rethrow_exception(following);
      } catch (...) {
        if (visit()) return true;
      }
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

bool FailureLostLink() {
  return LinkFailureState(TSQLState::ssHY000) == TSQLState::ss08S01 || AnyFollowing([] { return FailureLostLink(); });
}

namespace {

// The records of the failure being handled, without those that followed
// it; `follows`: after every record there is (see AppendError); `row`: the
// row they concern where a message names no parameter set of its own.
void RecordOneFailure(TODBCObject& object, TSQLState state, bool follows, SQLLEN row) {
  state = object.FailureState(LinkFailureState(state));
  const auto record = [&](const WideString& text, TSQLState code, int32_t number, SQLLEN at,
                          TRecordText origin = TRecordText::rtOwn) {
    if (follows) object.AppendError(text, code, number, origin);
    else object.InsertError(at, SQL_NO_COLUMN_NUMBER, text, code, number, origin);
  };
  try {
    throw;
  } catch (const EAssertionFailed&) {
    // The driver's own fault, told as its own: the check's text (a source
    // file and line of the build) means nothing to the application.
    record(StateTextWithDetail(TSQLState::ssHY000, u"an internal check of the driver failed"), TSQLState::ssHY000, 0,
           row, TRecordText::rtStandard);
    return;
  } catch (const std::bad_alloc&) {
    // Memory ran out, whatever the call was doing: ODBC's state for it, its
    // text told as any failure the driver contains.
    record(W(SQLStateInfo(TSQLState::ssHY001).Text), TSQLState::ssHY001, 0, row);
    return;
  } catch (const ETDSValueRangeError& e) {
    // A parameter value its server type cannot hold, refused by the driver
    // before anything was sent: a conversion's state, in the driver's name.
    object.AddErrorDetail(e.IsDateTime ? TSQLState::ss22008 : TSQLState::ss22003, e.Message(), row);
    return;
  } catch (const ERefusedRow& e) {
    // A value the driver refused to read: its own word, not the server's.
    record(e.Message(), state, 0, row, TRecordText::rtStandard);
    return;
  } catch (const ETDSError& e) {
    for (const TTDSServerErrorContext& m : e.Messages) {
      const auto number = static_cast<int32_t>(m.ErrorCode);
      // A parameter array's message knows its set where the response shows it.
      const SQLLEN at = m.ParamSet > 0                      ? SQLLEN(m.ParamSet)
                        : m.ParamSet == TdsUnknownParamSet ? SQLLEN(SQL_ROW_NUMBER_UNKNOWN)
                                                           : row;
      record(m.MsgText, ServerErrorState(number, m.SeverityClass, state), number, at, TRecordText::rtServer);
    }
    if (!e.Messages.empty()) return;
  } catch (...) {
  }
  record(CurrentFailureMessage(), state, 0, row);
}

void RecordFailureWithFollowing(TODBCObject& object, TSQLState state, bool follows, SQLLEN row) {
  RecordOneFailure(object, state, follows, row);
  AnyFollowing([&] {
    RecordFailureWithFollowing(object, state, true, row);
    return false;
  });
}

}  // namespace

void RecordCurrentFailure(TODBCObject& object, TSQLState state, SQLLEN row) {
  RecordFailureWithFollowing(object, state, false, row);
}

SQLRETURN RecordFailure(TODBCObject& object, TSQLState state) noexcept {
  try {
    RecordCurrentFailure(object, state);
  } catch (...) {
    // Out of memory while recording: the return code still says it failed.
  }
  return SQL_ERROR;
}

void RecordServerInfo(TCallLock& lock, const Exception& message) {
  // Another thread (a cancel) never records on the handle of the call that runs.
  if (!lock.HeldByThisThread()) return;
  TODBCObject* object = lock.Entry;
  if (!object || object->HandleType() != SQL_HANDLE_STMT) return;
  const auto* server = dynamic_cast<const ETDSError*>(&message);
  const bool sent = server && !server->Messages.empty();
  object->InsertError(SQL_NO_ROW_NUMBER, SQL_NO_COLUMN_NUMBER, message.Message(), TSQLState::ss01000,
                      server ? server->ErrorCode : 0, sent ? TRecordText::rtServer : TRecordText::rtOwn);
}

}  // namespace tarnell
