// The connection entry points. The SQL Server connection is not built yet:
// each validates its connection and answers HYC00.
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCEntry.h"

using namespace tarnell;

TARNELL_EXPORT SQLRETURN SQL_API SQLGetInfoW(SQLHDBC ConnectionHandle, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT,
                                             SQLSMALLINT*) {
  return NotBuiltEntry<TODBCConnection>(ConnectionHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC ConnectionHandle, SQLINTEGER, SQLPOINTER, SQLINTEGER,
                                                    SQLINTEGER*) {
  return NotBuiltEntry<TODBCConnection>(ConnectionHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC ConnectionHandle, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return NotBuiltEntry<TODBCConnection>(ConnectionHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLConnectW(SQLHDBC ConnectionHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                             SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCConnection>(ConnectionHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC ConnectionHandle, SQLHWND, SQLWCHAR*, SQLSMALLINT,
                                                   SQLWCHAR*, SQLSMALLINT, SQLSMALLINT*, SQLUSMALLINT) {
  return NotBuiltEntry<TODBCConnection>(ConnectionHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDisconnect(SQLHDBC ConnectionHandle) {
  return NotBuiltEntry<TODBCConnection>(ConnectionHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLNativeSqlW(SQLHDBC ConnectionHandle, SQLWCHAR*, SQLINTEGER, SQLWCHAR*,
                                               SQLINTEGER, SQLINTEGER*) {
  return NotBuiltEntry<TODBCConnection>(ConnectionHandle);
}
