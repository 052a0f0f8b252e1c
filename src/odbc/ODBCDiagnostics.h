// SQLGetDiagRecW and SQLGetDiagFieldW over a handle's records. They read
// without clearing and never add records to any handle.
#pragma once

#include "odbc/ODBCObject.h"

namespace tarnell {

// The live handle of ODBC kind `handleType` (1 to 4), validated without
// clearing; null when it is not one.
TODBCObject* CheckDiagHandle(SQLSMALLINT handleType, SQLHANDLE handle) noexcept;

SQLRETURN GetDiagRec(TODBCObject& object, SQLSMALLINT recNumber, SQLWCHAR* sqlState,
                     SQLINTEGER* nativeError, SQLWCHAR* messageText, SQLSMALLINT bufferLength,
                     SQLSMALLINT* textLength);

SQLRETURN GetDiagField(TODBCObject& object, SQLSMALLINT recNumber, SQLSMALLINT diagIdentifier,
                       SQLPOINTER diagInfo, SQLSMALLINT bufferLength, SQLSMALLINT* stringLength);

}  // namespace tarnell
