// The connection entry points: connecting by DSN or connection string,
// disconnecting, attributes, driver information, native SQL and ending a
// transaction on one connection.
#include <cstring>

#include "core/MemUtils.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCEnvironment.h"
#include "odbc/ODBCInfo.h"

using namespace tarnell;

namespace {

// Reads an optional text argument; false (the state recorded) when it is unreadable.
bool ReadOptionalText(TODBCObject& object, const void* text, SQLSMALLINT length, TTextForm form, WideString& value) {
  if (!text) return true;
  TInString in = GetInText(form, text, length, false);
  if (in.State != TSQLState::ssSuccess) {
    object.AddError(in.State);
    return false;
  }
  value = std::move(in.Value);
  return true;
}

// The text a DSN or FILEDSN names into `text`: that name, the data source's
// stored keys, then the remaining pairs of the application's text. Every part
// is already brace-safe, so no stored value can add a keyword. The stored keys
// may hold a password: what `text` held and every buffer it outgrows is wiped.
void PutDataSourceText(WideString& text, WideStringView keyword, const WideString& name,
                       const WideString& storedKeys, const WideString& remainingPairs) {
  WipeText(text);
  TConnectionStringBuilder::AppendNameValue(text, keyword, name);
  AppendWiped(text, u";");
  AppendWiped(text, storedKeys);
  if (remainingPairs.empty()) return;
  AppendWiped(text, u";");
  AppendWiped(text, remainingPairs);
}

// The text unixODBC hands the 8-bit SQLSetConnectAttr for an attribute set
// before connecting. A wide application's value given with a length in bytes
// is kept as it was given, UTF-16, and handed over as it stands: text of an
// even length with a zero byte inside is read as such, since 8-bit text never
// holds one.
TInString SavedAttributeText(const SQLCHAR* text, SQLINTEGER length) {
  if (text && length > 0 && length % 2 == 0 && std::memchr(text, 0, size_t(length)))
    return GetInString(reinterpret_cast<const SQLWCHAR*>(text), length, true);
  return GetAnsiInString(text, length);
}

SQLRETURN ConnectNow(TODBCConnection& connection) {
  try {
    connection.Connect();
  } catch (...) {
    return RecordFailure(connection, TSQLState::ss08001);
  }
  return ODBCResult(connection.MaxErrorCode());
}

SQLRETURN GetInfoEntry(SQLHDBC handle, SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                       SQLSMALLINT* stringLength, TTextForm form) {
  return ODBCEntry<TODBCConnection>(handle, [&](TODBCConnection& connection) {
    return GetInfo(connection, infoType, value, bufferLength, stringLength, form);
  });
}

SQLRETURN GetConnectAttrEntry(SQLHDBC handle, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                              SQLINTEGER* stringLength, TTextForm form) {
  return ODBCEntry<TODBCConnection>(handle, [&](TODBCConnection& connection) {
    connection.GetAttr(attribute, value, bufferLength, stringLength, form);
  });
}

SQLRETURN ConnectEntry(SQLHDBC handle, const void* serverName, SQLSMALLINT nameLength1, const void* userName,
                       SQLSMALLINT nameLength2, const void* authentication, SQLSMALLINT nameLength3,
                       TTextForm form) {
  return ODBCEntry<TODBCConnection>(handle, [&](TODBCConnection& connection) -> SQLRETURN {
    TInString dsn = GetInText(form, serverName, nameLength1, false);
    if (dsn.State != TSQLState::ssSuccess) return RefuseText(connection, dsn, "the data source name");
    // A missing installer library leaves the stored keys empty.
    WideString storedKeys, user, password;
    TWipeTextsOnExit wipe{&storedKeys, &password};  // the stored keys may hold a password too
    connection.Environment()->DSN().GetDSNConnectionString(dsn.Value, storedKeys);
    if (!ReadOptionalText(connection, userName, nameLength2, form, user) ||
        !ReadOptionalText(connection, authentication, nameLength3, form, password))
      return SQL_ERROR;
    try {
      connection.SetConnectionString(storedKeys);
      if (!user.empty()) connection.SetConnectionParam(propUsername, Variant(user));
      if (!password.empty()) {
        Variant value(password);
        connection.SetConnectionParam(propPassword, value);
        value.WipeText();
      }
    } catch (...) {
      return RecordFailure(connection, TSQLState::ss01S00);
    }
    connection.SetConnectedDSN(dsn.Value);
    return ConnectNow(connection);
  });
}

// The driver never prompts (there are no dialogs on this platform): every
// completion mode connects with what the text gives.
SQLRETURN DriverConnectEntry(SQLHDBC handle, const void* inConnectionString, SQLSMALLINT stringLength1,
                             SQLPOINTER outConnectionString, SQLSMALLINT bufferLength, SQLSMALLINT* stringLength2,
                             TTextForm form) {
  return ODBCEntry<TODBCConnection>(handle, [&](TODBCConnection& connection) -> SQLRETURN {
    TInString in = GetInText(form, inConnectionString, stringLength1, false);
    if (in.State != TSQLState::ssSuccess) return Refuse(connection, in.State);
    WideString text = in.Value;
    TWipeTextsOnExit wipe{&in.Value, &text};
    try {
      const TODBCConnectionTargets targets = connection.DetectConnectionStringType(in.Value);
      const bool byDSN = !targets.DSN.empty();
      if (byDSN || !targets.FileDSN.empty()) {
        const WideString& name = byDSN ? targets.DSN : targets.FileDSN;
        WideString storedKeys;
        TWipeTextsOnExit wipeStored{&storedKeys};  // it may hold a password
        if (!connection.Environment()->DSN().GetDSNConnectionString(name, storedKeys))
          return Refuse(connection, TSQLState::ssIM002);
        PutDataSourceText(text, byDSN ? u"DSN" : u"FILEDSN", name, storedKeys, targets.OutConnectionString);
      }
      connection.SetConnectionString(text);
    } catch (...) {
      return RecordFailure(connection, TSQLState::ss01S00);
    }
    WideString outText = connection.GetConnectionString();
    TWipeTextsOnExit wipeOut{&outText};  // it holds the password
    const TOutString out = PutOutText(form, outText, outConnectionString, bufferLength, false);
    connection.CheckError(out.State);
    if (stringLength2) *stringLength2 = static_cast<SQLSMALLINT>(out.Length);
    if (connection.MaxErrorCode() > LastWarningState) return SQL_ERROR;
    return ConnectNow(connection);
  });
}

SQLRETURN NativeSqlEntry(SQLHDBC handle, const void* inStatementText, SQLINTEGER textLength1,
                         SQLPOINTER outStatementText, SQLINTEGER bufferLength, SQLINTEGER* textLength2,
                         TTextForm form) {
  return ODBCEntry<TODBCConnection>(handle, [&](TODBCConnection& connection) -> SQLRETURN {
    TInString in = GetInText(form, inStatementText, textLength1, false);
    if (in.State != TSQLState::ssSuccess) return RefuseText(connection, in, "the statement text");
    const TOutString out = PutOutText(form, in.Value, outStatementText, bufferLength, false);
    connection.CheckError(out.State);
    if (textLength2) *textLength2 = static_cast<SQLINTEGER>(out.Length);
    return ODBCResult(connection.MaxErrorCode());
  });
}

}  // namespace

// Each wide entry point taking or giving text has an 8-bit twin running the
// same body with its text in the application's character set.

TARNELL_EXPORT SQLRETURN SQL_API SQLGetInfoW(SQLHDBC ConnectionHandle, SQLUSMALLINT InfoType, SQLPOINTER InfoValue,
                                             SQLSMALLINT BufferLength, SQLSMALLINT* StringLength) {
  return GetInfoEntry(ConnectionHandle, InfoType, InfoValue, BufferLength, StringLength, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetInfo(SQLHDBC ConnectionHandle, SQLUSMALLINT InfoType, SQLPOINTER InfoValue,
                                            SQLSMALLINT BufferLength, SQLSMALLINT* StringLength) {
  return GetInfoEntry(ConnectionHandle, InfoType, InfoValue, BufferLength, StringLength, TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                    SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
  return GetConnectAttrEntry(ConnectionHandle, Attribute, Value, BufferLength, StringLength, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                   SQLINTEGER BufferLength, SQLINTEGER* StringLength) {
  return GetConnectAttrEntry(ConnectionHandle, Attribute, Value, BufferLength, StringLength, TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                    SQLINTEGER StringLength) {
  return ODBCEntry<TODBCConnection>(ConnectionHandle, [&](TODBCConnection& connection) {
    return connection.SetAttr(Attribute, Value, StringLength);
  });
}

// The 8-bit form exists for unixODBC: it keeps the attributes an application
// sets before connecting and hands them over at connect through this entry
// when the driver has it, their text as 8-bit text, whichever form the
// application called (through the wide entry alone, a wide driver read 8-bit
// text past its end). Text values are read in the application's character
// set; the other attributes pass unchanged.
TARNELL_EXPORT SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value,
                                                   SQLINTEGER StringLength) {
  return ODBCEntry<TODBCConnection>(ConnectionHandle, [&](TODBCConnection& connection) -> SQLRETURN {
    if (!TODBCConnection::IsTextAttribute(Attribute)) return connection.SetAttr(Attribute, Value, StringLength);
    TInString in = SavedAttributeText(static_cast<const SQLCHAR*>(Value), StringLength);
    if (in.State != TSQLState::ssSuccess) return Refuse(connection, in.State);
    return connection.SetAttr(Attribute, in.Value.data(), static_cast<SQLINTEGER>(in.Value.size() * 2));
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLConnectW(SQLHDBC ConnectionHandle, SQLWCHAR* ServerName, SQLSMALLINT NameLength1,
                                             SQLWCHAR* UserName, SQLSMALLINT NameLength2, SQLWCHAR* Authentication,
                                             SQLSMALLINT NameLength3) {
  return ConnectEntry(ConnectionHandle, ServerName, NameLength1, UserName, NameLength2, Authentication, NameLength3,
                      TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLConnect(SQLHDBC ConnectionHandle, SQLCHAR* ServerName, SQLSMALLINT NameLength1,
                                            SQLCHAR* UserName, SQLSMALLINT NameLength2, SQLCHAR* Authentication,
                                            SQLSMALLINT NameLength3) {
  return ConnectEntry(ConnectionHandle, ServerName, NameLength1, UserName, NameLength2, Authentication, NameLength3,
                      TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC ConnectionHandle, SQLHWND, SQLWCHAR* InConnectionString,
                                                   SQLSMALLINT StringLength1, SQLWCHAR* OutConnectionString,
                                                   SQLSMALLINT BufferLength, SQLSMALLINT* StringLength2Ptr,
                                                   SQLUSMALLINT) {
  return DriverConnectEntry(ConnectionHandle, InConnectionString, StringLength1, OutConnectionString, BufferLength,
                            StringLength2Ptr, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDriverConnect(SQLHDBC ConnectionHandle, SQLHWND, SQLCHAR* InConnectionString,
                                                  SQLSMALLINT StringLength1, SQLCHAR* OutConnectionString,
                                                  SQLSMALLINT BufferLength, SQLSMALLINT* StringLength2Ptr,
                                                  SQLUSMALLINT) {
  return DriverConnectEntry(ConnectionHandle, InConnectionString, StringLength1, OutConnectionString, BufferLength,
                            StringLength2Ptr, TTextForm::tfAnsi);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC ConnectionHandle) {
  return ODBCEntry<TODBCConnection>(ConnectionHandle, [](TODBCConnection& connection) -> SQLRETURN {
    // A child made by fork frees its parent's session without ending the parent's transaction.
    if (connection.InTransaction() && !connection.OpenedInAnotherProcess())
      return Refuse(connection, TSQLState::ss25000);
    connection.Disconnect();
    return ODBCResult(connection.MaxErrorCode());
  });
}

TARNELL_EXPORT SQLRETURN SQL_API SQLNativeSqlW(SQLHDBC ConnectionHandle, SQLWCHAR* InStatementText,
                                               SQLINTEGER TextLength1, SQLWCHAR* OutStatementText,
                                               SQLINTEGER BufferLength, SQLINTEGER* TextLength2Ptr) {
  return NativeSqlEntry(ConnectionHandle, InStatementText, TextLength1, OutStatementText, BufferLength,
                        TextLength2Ptr, TTextForm::tfWide);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLNativeSql(SQLHDBC ConnectionHandle, SQLCHAR* InStatementText,
                                              SQLINTEGER TextLength1, SQLCHAR* OutStatementText,
                                              SQLINTEGER BufferLength, SQLINTEGER* TextLength2Ptr) {
  return NativeSqlEntry(ConnectionHandle, InStatementText, TextLength1, OutStatementText, BufferLength,
                        TextLength2Ptr, TTextForm::tfAnsi);
}

namespace tarnell {

// SQLEndTran on one connection. A completion type other than SQL_COMMIT or
// SQL_ROLLBACK is refused rather than taken as a rollback. It waits for a
// call of another thread on the connection, but not for that thread's next
// ones: unixODBC ends an environment's transactions this way, connection by
// connection.
SQLRETURN EndConnectionTransaction(SQLHDBC handle, SQLSMALLINT completionType) {
  return ODBCEntry<TODBCConnection, TLockTurn::ltFirst>(handle, [&](TODBCConnection& connection) -> SQLRETURN {
    if (completionType != SQL_COMMIT && completionType != SQL_ROLLBACK)
      return Refuse(connection, TSQLState::ssHY012);
    try {
      // In manual-commit mode the application's work since the last end went
      // to a transaction; on a lost link its begin may have been lost with it,
      // and nothing of it can be committed any more.
      if (!connection.InTransaction() && !connection.Autocommit()) connection.CheckLinkAlive();
      connection.EndTransaction(completionType == SQL_COMMIT);
    } catch (...) {
      return RecordFailure(connection, TSQLState::ss25S01);
    }
    return SQL_SUCCESS;
  });
}

}  // namespace tarnell
