#include "odbc/ODBCEntry.h"

#include <exception>

#include "core/KdExceptions.h"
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

void RecordCurrentFailure(TODBCObject& object, TSQLState state) {
  try {
    throw;
  } catch (const ETDSError& e) {
    for (const TTDSServerErrorContext& m : e.Messages) {
      const auto number = static_cast<int32_t>(m.ErrorCode);
      object.InsertError(SQL_NO_ROW_NUMBER, SQL_NO_COLUMN_NUMBER, m.MsgText, ServerErrorState(number, state), number);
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

namespace {
thread_local TODBCObject* CurrentEntryObject = nullptr;
}  // namespace

TEntryScope::TEntryScope(TODBCObject& object) noexcept : FPrevious(CurrentEntryObject) {
  CurrentEntryObject = &object;
}

TEntryScope::~TEntryScope() { CurrentEntryObject = FPrevious; }

TODBCObject* TEntryScope::Current() noexcept { return CurrentEntryObject; }

void RecordServerInfo(const Exception& message) {
  TODBCObject* object = TEntryScope::Current();
  if (!object || object->HandleType() != SQL_HANDLE_STMT) return;
  const auto* server = dynamic_cast<const ETDSError*>(&message);
  object->InsertError(SQL_NO_ROW_NUMBER, SQL_NO_COLUMN_NUMBER, message.Message(), TSQLState::ss01000,
                      server ? server->ErrorCode : 0);
}

}  // namespace tarnell
