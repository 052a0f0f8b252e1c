// SQLGetDiagRec and SQLGetDiagField (wide and 8-bit) over a handle's records.
// They read without clearing and never add records to any handle.
#pragma once

#include "odbc/ODBCCommon.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

// The live handle of ODBC kind `handleType` (1 to 4), validated without
// clearing; null when it is not one.
TODBCObject* CheckDiagHandle(SQLSMALLINT handleType, SQLHANDLE handle) noexcept;

// Text in `form`.
SQLRETURN GetDiagRec(TODBCObject& object, SQLSMALLINT recNumber, SQLPOINTER sqlState,
                     SQLINTEGER* nativeError, SQLPOINTER messageText, SQLSMALLINT bufferLength,
                     SQLSMALLINT* textLength, TTextForm form);

SQLRETURN GetDiagField(TODBCObject& object, SQLSMALLINT recNumber, SQLSMALLINT diagIdentifier,
                       SQLPOINTER diagInfo, SQLSMALLINT bufferLength, SQLSMALLINT* stringLength, TTextForm form);

}  // namespace tarnell
