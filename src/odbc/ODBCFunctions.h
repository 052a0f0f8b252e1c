// Which ODBC functions the driver really implements: the one table behind
// every answer of SQLGetFunctions.
#pragma once

#include "odbc/ODBCHeaders.h"

namespace tarnell {

bool IsFunctionImplemented(SQLUSMALLINT functionId);

// Answers SQLGetFunctions for `functionId` into `supported` (not written when null):
// the SQL_API_ODBC3_ALL_FUNCTIONS bitmap, the SQL_API_ALL_FUNCTIONS array, or one flag.
void GetFunctions(SQLUSMALLINT functionId, SQLUSMALLINT* supported);

}  // namespace tarnell
