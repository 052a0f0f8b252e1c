#include "odbc/ODBCEntry.h"

#include <exception>

#include "core/KdExceptions.h"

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

SQLRETURN RecordFailure(TODBCObject& object, TSQLState state) noexcept {
  try {
    object.AddError(state, CurrentFailureMessage());
  } catch (...) {
    // Out of memory while recording: the return code still says it failed.
  }
  return SQL_ERROR;
}

}  // namespace tarnell
