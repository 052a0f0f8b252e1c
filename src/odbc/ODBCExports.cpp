// The entry points that belong to no single handle kind, the diagnostic and
// environment entry points, the three that are not implemented, and ConfigDSNW.
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCDiagnostics.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCEnvironment.h"
#include "odbc/ODBCFunctions.h"
#include "odbc/ODBCStatement.h"

using namespace tarnell;

namespace {

// There is no parent object to hold a diagnostic here, so a failure shows only in the return code.
// CreateEnvironment raises when no class is registered; the catch turns that and other exceptions
// into SQL_ERROR with a null handle, because an exception must not leave a noexcept function.
SQLRETURN AllocEnvironment(SQLHANDLE* output) noexcept {
  if (!output) return SQL_ERROR;
  try {
    *output = CreateEnvironment()->Handle();
    return SQL_SUCCESS;
  } catch (...) {
    *output = SQL_NULL_HENV;
    return SQL_ERROR;
  }
}

// An operation that is not built: the statement handle is validated and the answer is HYC00.
SQLRETURN NotBuiltStatementEntry(SQLHSTMT handle) noexcept {
  return ODBCEntry<TODBCStatement>(handle,
                                   [](TODBCStatement& statement) { statement.AddError(TSQLState::ssHYC00); });
}

}  // namespace

// InputHandle is the parent of the new object: ignored for an environment, an environment for a
// connection, a connection for a statement or descriptor. Refusals are recorded on that parent,
// since the child does not exist yet.
TARNELL_EXPORT SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE InputHandle,
                                                SQLHANDLE* OutputHandle) {
  switch (HandleType) {
    case SQL_HANDLE_ENV:
      return AllocEnvironment(OutputHandle);
    case SQL_HANDLE_DBC:
      return ODBCEntry<TODBCEnvironment>(InputHandle, [&](TODBCEnvironment& env) {
        // Tested before the first write through the pointer. Once it has passed, the output is set
        // to null, so the later refusals and a throwing constructor leave a null handle, not a
        // stale one.
        if (!OutputHandle) return Refuse(env, TSQLState::ssHY009);
        *OutputHandle = SQL_NULL_HDBC;
        // The application must declare its ODBC version first.
        if (env.Version() == 0) return Refuse(env, TSQLState::ssHY010);
        *OutputHandle = env.CreateConnection()->Handle();
        return SQLRETURN(SQL_SUCCESS);
      });
    // Statements and descriptors share the parent and the checks, and HandleType is looked at
    // again only when the object is made.
    case SQL_HANDLE_STMT:
    case SQL_HANDLE_DESC:
      return ODBCEntry<TODBCConnection>(InputHandle, [&](TODBCConnection& connection) {
        if (!OutputHandle) return Refuse(connection, TSQLState::ssHY009);
        *OutputHandle = SQL_NULL_HANDLE;
        if (!connection.Connected()) return Refuse(connection, TSQLState::ss08003);
        if (HandleType == SQL_HANDLE_STMT) {
          TODBCStatement* statement = connection.CreateStatement();
          // CreateStatement may give no object; this turns that into HYC00 instead of calling
          // Handle on null.
          if (!statement) return Refuse(connection, TSQLState::ssHYC00);
          *OutputHandle = statement->Handle();
          return SQLRETURN(SQL_SUCCESS);
        }
        *OutputHandle = connection.CreateDescriptors(TODBCDescriptorType::dtCustom)->Handle();
        return SQLRETURN(SQL_SUCCESS);
      });
    // With an unknown type the kind of InputHandle is unknown too, so no diagnostic is recorded.
    default:
      return SQL_ERROR;
  }
}

TARNELL_EXPORT SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle) {
  switch (HandleType) {
    case SQL_HANDLE_ENV:
      return FreeEntry<TODBCEnvironment>(Handle);
    case SQL_HANDLE_DBC:
      return FreeEntry<TODBCConnection>(Handle);
    case SQL_HANDLE_STMT:
      return FreeEntry<TODBCStatement>(Handle);
    // Descriptors do not go through FreeEntry because the allocation type has to be tested between
    // entering the call and freeing the object.
    case SQL_HANDLE_DESC: {
      auto* descriptors = CheckHandle<TODBCDescriptors>(Handle, false);
      if (!descriptors) return SQL_INVALID_HANDLE;
      TCallScope call(*descriptors);
      // Entering can fail even though CheckHandle accepted the handle, so the descriptor is not
      // touched before this test.
      if (!call.Entered()) return SQL_INVALID_HANDLE;
      // Diagnostics of the previous call go first, so that a refusal below is not mixed with them.
      descriptors->ClearErrors();
      // A statement's own descriptors live and die with the statement.
      if (descriptors->AllocType() == SQL_DESC_ALLOC_AUTO) return Refuse(*descriptors, TSQLState::ssHY017);
      // The scope object is destroyed at the return, after Free has run. It has to let go of the
      // descriptor beforehand, so these two lines must keep their order.
      call.Forget();
      descriptors->Free();
      return SQL_SUCCESS;
    }
    default:
      return SQL_ERROR;
  }
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetFunctions(SQLHDBC ConnectionHandle, SQLUSMALLINT FunctionId,
                                                 SQLUSMALLINT* Supported) {
  // The connection only serves to validate the handle; the answer is the same for each connection.
  // A null Supported still gives SQL_SUCCESS, as GetFunctions then returns without writing.
  return ODBCEntry<TODBCConnection>(ConnectionHandle, [&](TODBCConnection&) {
    GetFunctions(FunctionId, Supported);
    return SQLRETURN(SQL_SUCCESS);
  });
}

namespace {

// The diagnostics are read under the handle's call lock without clearing
// them; reading them never records one.
template <class Read>
SQLRETURN DiagEntry(SQLSMALLINT handleType, SQLHANDLE handle, Read&& read) noexcept {
  // The four handle types are the consecutive numbers 1 to 4, so a range test is enough. Type 0 or
  // 5 gives SQL_ERROR, while a bad handle of a valid type gives SQL_INVALID_HANDLE below.
  if (handleType < SQL_HANDLE_ENV || handleType > SQL_HANDLE_DESC) return SQL_ERROR;
  TODBCObject* object = CheckDiagHandle(handleType, handle);
  if (!object) return SQL_INVALID_HANDLE;
  TCallScope lock(*object, false);
  if (!lock.Entered()) return SQL_INVALID_HANDLE;
  try {
    return read(*object);
  } catch (...) {
    return SQL_ERROR;
  }
}

}  // namespace

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                                                SQLWCHAR* SQLState, SQLINTEGER* NativeError,
                                                SQLWCHAR* MessageText, SQLSMALLINT BufferLength,
                                                SQLSMALLINT* TextLength) {
  // The wide and narrow exports share GetDiagRec, and the last argument alone tells it which
  // character type the text pointers have. It must match the parameter types of the export.
  return DiagEntry(HandleType, Handle, [&](TODBCObject& object) {
    return GetDiagRec(object, RecNumber, SQLState, NativeError, MessageText, BufferLength, TextLength,
                      TTextForm::tfWide);
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                                               SQLCHAR* SQLState, SQLINTEGER* NativeError, SQLCHAR* MessageText,
                                               SQLSMALLINT BufferLength, SQLSMALLINT* TextLength) {
  return DiagEntry(HandleType, Handle, [&](TODBCObject& object) {
    return GetDiagRec(object, RecNumber, SQLState, NativeError, MessageText, BufferLength, TextLength,
                      TTextForm::tfAnsi);
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                                                  SQLSMALLINT DiagIdentifier, SQLPOINTER DiagInfo,
                                                  SQLSMALLINT BufferLength, SQLSMALLINT* StringLength) {
  // DiagInfo is untyped, so the form matters here only for fields that are text.
  return DiagEntry(HandleType, Handle, [&](TODBCObject& object) {
    return GetDiagField(object, RecNumber, DiagIdentifier, DiagInfo, BufferLength, StringLength, TTextForm::tfWide);
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber,
                                                 SQLSMALLINT DiagIdentifier, SQLPOINTER DiagInfo,
                                                 SQLSMALLINT BufferLength, SQLSMALLINT* StringLength) {
  return DiagEntry(HandleType, Handle, [&](TODBCObject& object) {
    return GetDiagField(object, RecNumber, DiagIdentifier, DiagInfo, BufferLength, StringLength, TTextForm::tfAnsi);
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                               SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
  // GetAttr answers with fixed-size integers only, so BufferLength and StringLength are not passed
  // on.
  return ODBCEntry<TODBCEnvironment>(EnvironmentHandle,
                                     [&](TODBCEnvironment& env) { env.GetAttr(Attribute, Value); });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                               SQLINTEGER StringLength) {
  // SetAttr takes the version number from the pointer value itself and does not read memory
  // through it, so StringLength has no part in it.
  return ODBCEntry<TODBCEnvironment>(EnvironmentHandle,
                                     [&](TODBCEnvironment& env) { env.SetAttr(Attribute, Value); });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLEndTran(SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT CompletionType) {
  // For an environment, EndTran walks its connections and takes the call lock of each in turn. For
  // a connection, the raw handle is handed on, and the validation is left to
  // EndConnectionTransaction. Other handle types have no transaction and get SQL_ERROR without a
  // diagnostic.
  switch (HandleType) {
    case SQL_HANDLE_ENV:
      return ODBCEntry<TODBCEnvironment>(Handle, [&](TODBCEnvironment& env) { env.EndTran(CompletionType); });
    case SQL_HANDLE_DBC:
      return EndConnectionTransaction(Handle, CompletionType);
    default:
      return SQL_ERROR;
  }
}

// Not implemented.
TARNELL_EXPORT SQLRETURN SQL_API SQLBulkOperations(SQLHSTMT StatementHandle, SQLSMALLINT) {
  return NotBuiltStatementEntry(StatementHandle);
}

// Data sources are configured by the setup library, not by the driver.
TARNELL_EXPORT BOOL INSTAPI ConfigDSNW(HWND, WORD, LPCWSTR, LPCWSTR) {
  return 0;  // FALSE
}
