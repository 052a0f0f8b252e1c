/*
 * Turns the diagnostic records stored on a handle into what an application's buffers receive.
 * CheckDiagHandle first resolves the raw handle; the resulting object then goes to GetDiagRec for
 * one whole record or to GetDiagField for a single field. Both copy the record into a local
 * TODBCError through GetErrorInfo and share StateText, which climbs to the environment for the
 * SQLSTATE. Failures here show only in the return code, since a new record would change the list
 * being read.
 */
#include "odbc/ODBCDiagnostics.h"

#include <algorithm>
#include <climits>

#include "odbc/ODBCCommon.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEnvironment.h"
#include "odbc/ODBCStatement.h"

namespace tarnell {

namespace {

const TODBCEnvironment* RootEnvironment(const TODBCObject& object) {
  const TODBCObject* root = &object;
  while (root->Parent()) root = root->Parent();
  // Null when the topmost parent is not an environment; StateText then falls back to the ODBC 3
  // state.
  return dynamic_cast<const TODBCEnvironment*>(root);
}

// The environment picks the text because the ODBC version an application asks for is an
// environment attribute.
const char* StateText(const TODBCObject& object, TSQLState code) {
  const TODBCEnvironment* env = RootEnvironment(object);
  return env ? env->GetErrorState(code) : SQLStateInfo(code).ODBC3State;
}

// The connection a record of `object` belongs to: the handle itself, or the
// parent of a statement or descriptor; none for an environment.
const TODBCConnection* OwningConnection(const TODBCObject& object) {
  if (auto* connection = dynamic_cast<const TODBCConnection*>(&object)) return connection;
  // A null parent passes through the cast as null, so no test is needed before it.
  return dynamic_cast<const TODBCConnection*>(object.Parent());
}

// Only the upper end is limited: a length of 40000 is reported as 32767, where a plain cast would
// wrap it to -25536.
SQLSMALLINT ClampToSmallInt(SQLLEN value) {
  return static_cast<SQLSMALLINT>(std::min<SQLLEN>(value, SHRT_MAX));
}

SQLRETURN PutDiagString(WideStringView value, SQLPOINTER diagInfo, SQLSMALLINT bufferLength,
                        SQLSMALLINT* stringLength, TTextForm form) {
  // ODBC counts this call's buffer length in bytes but that of SQLGetDiagRec in characters, hence
  // true here and false in GetDiagRec.
  TOutString out = PutOutText(form, value, diagInfo, bufferLength, true);
  if (stringLength) *stringLength = ClampToSmallInt(out.Length);
  return ODBCResult(out.State);
}

}  // namespace

TODBCObject* CheckDiagHandle(SQLSMALLINT handleType, SQLHANDLE handle) noexcept {
  switch (handleType) {
    case SQL_HANDLE_ENV: return CheckHandle<TODBCEnvironment>(handle, false);
    case SQL_HANDLE_DBC: return CheckHandle<TODBCConnection>(handle, false);
    case SQL_HANDLE_STMT: return CheckHandle<TODBCStatement>(handle, false);
    case SQL_HANDLE_DESC: return CheckHandle<TODBCDescriptors>(handle, false);
    default: return nullptr;
  }
}

SQLRETURN GetDiagRec(TODBCObject& object, SQLSMALLINT recNumber, SQLPOINTER sqlState,
                     SQLINTEGER* nativeError, SQLPOINTER messageText, SQLSMALLINT bufferLength,
                     SQLSMALLINT* textLength, TTextForm form) {
  if (recNumber < 1) return SQL_ERROR;  // no record has such a number
  TODBCError error;
  // Looked up before any output is written, so an application looping until SQL_NO_DATA keeps its
  // buffers from the last record.
  if (!object.GetErrorInfo(recNumber, error)) return SQL_NO_DATA;
  if (sqlState) {
    // Five characters and a zero.
    WideString state = W(StateText(object, error.Code));
    // The outcome of this copy is dropped; the message text alone decides the return code.
    PutOutText(form, state, sqlState, SQL_SQLSTATE_SIZE + 1, false);
  }
  PutValue<SQLINTEGER>(nativeError, error.NativeError);
  TOutString out = PutOutText(form, error.Msg, messageText, bufferLength, false);
  if (textLength) *textLength = ClampToSmallInt(out.Length);
  return ODBCResult(out.State);
}

SQLRETURN GetDiagField(TODBCObject& object, SQLSMALLINT recNumber, SQLSMALLINT diagIdentifier,
                       SQLPOINTER diagInfo, SQLSMALLINT bufferLength, SQLSMALLINT* stringLength, TTextForm form) {
  auto put = [&](WideStringView value) { return PutDiagString(value, diagInfo, bufferLength, stringLength, form); };
  auto* statement = dynamic_cast<TODBCStatement*>(&object);
  // Header fields: the record number is not looked at.
  switch (diagIdentifier) {
    // ODBC leaves this field to the Driver Manager, which knows the code the last function
    // returned.
    case SQL_DIAG_RETURNCODE:
      return SQL_ERROR;
    case SQL_DIAG_NUMBER:
      PutValue<SQLINTEGER>(diagInfo, static_cast<SQLINTEGER>(object.ErrorCount()));
      return SQL_SUCCESS;
    case SQL_DIAG_ROW_COUNT:
      if (!statement) return SQL_ERROR;
      PutValue<SQLLEN>(diagInfo, statement->RowsProcessed());
      return SQL_SUCCESS;
    case SQL_DIAG_DYNAMIC_FUNCTION:
      if (!statement) return SQL_ERROR;
      return put(u"");
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
      if (!statement) return SQL_ERROR;
      PutValue<SQLINTEGER>(diagInfo, 0);
      return SQL_SUCCESS;
    case SQL_DIAG_CURSOR_ROW_COUNT:
      if (!statement) return SQL_ERROR;
      PutValue<SQLLEN>(diagInfo, statement->RowCount());
      return SQL_SUCCESS;
    default:
      break;
  }

  // From here a record must exist, so an unknown identifier gives SQL_NO_DATA past the last record
  // and SQL_ERROR on an existing one.
  if (recNumber < 1) return SQL_ERROR;
  TODBCError error;
  if (!object.GetErrorInfo(recNumber, error)) return SQL_NO_DATA;
  const TODBCConnection* connection = OwningConnection(object);
  switch (diagIdentifier) {
    case SQL_DIAG_SQLSTATE:
      return put(W(StateText(object, error.Code)));
    case SQL_DIAG_NATIVE:
      PutValue<SQLINTEGER>(diagInfo, error.NativeError);
      return SQL_SUCCESS;
    case SQL_DIAG_MESSAGE_TEXT:
      return put(error.Msg);
    case SQL_DIAG_CLASS_ORIGIN:
    case SQL_DIAG_SUBCLASS_ORIGIN:
      return put(u"ODBC 3.0");
    case SQL_DIAG_CONNECTION_NAME:
      // An environment's record has no connection and yields an empty name with success, not an
      // error.
      return put(connection ? connection->ServerName() : WideString());
    case SQL_DIAG_SERVER_NAME:
      return put(connection ? connection->DataSourceName() : WideString());
    case SQL_DIAG_ROW_NUMBER:
      // The width matters: the row number is an SQLLEN (8 bytes on 64-bit platforms), the column
      // number a 4-byte SQLINTEGER.
      PutValue<SQLLEN>(diagInfo, error.RowNo);
      return SQL_SUCCESS;
    case SQL_DIAG_COLUMN_NUMBER:
      PutValue<SQLINTEGER>(diagInfo, error.ColumnNo);
      return SQL_SUCCESS;
    default:
      return SQL_ERROR;
  }
}

}  // namespace tarnell
