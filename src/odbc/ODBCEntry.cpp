#include "odbc/ODBCEntry.h"

#include <exception>

#include "core/KdExceptions.h"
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

void RecordCurrentFailure(TODBCObject& object, TSQLState state) {
  state = object.FailureState(LinkFailureState(state));
  try {
    throw;
  } catch (const ETDSError& e) {
    for (const TTDSServerErrorContext& m : e.Messages) {
      const auto number = static_cast<int32_t>(m.ErrorCode);
      object.InsertError(SQL_NO_ROW_NUMBER, SQL_NO_COLUMN_NUMBER, m.MsgText, ServerErrorState(number, m.SeverityClass, state),
                          number);
    }
    if (!e.Messages.empty()) return;
  } catch (...) {
  }
  object.AddError(state, CurrentFailureMessage());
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
  object->InsertError(SQL_NO_ROW_NUMBER, SQL_NO_COLUMN_NUMBER, message.Message(), TSQLState::ss01000,
                      server ? server->ErrorCode : 0);
}

}  // namespace tarnell
