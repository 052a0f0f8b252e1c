// The descriptor entry points. Descriptors are not built yet: each validates
// its descriptor and answers HYC00.
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEntry.h"

using namespace tarnell;

TARNELL_EXPORT SQLRETURN SQL_API SQLCopyDesc(SQLHDESC SourceDescHandle, SQLHDESC TargetDescHandle) {
  // Both descriptors are validated, and cleared, by this call.
  if (!CheckHandle<TODBCDescriptors>(SourceDescHandle, true)) return SQL_INVALID_HANDLE;
  return NotBuiltEntry<TODBCDescriptors>(TargetDescHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDescFieldW(SQLHDESC DescriptorHandle, SQLSMALLINT, SQLSMALLINT, SQLPOINTER,
                                                  SQLINTEGER, SQLINTEGER*) {
  return NotBuiltEntry<TODBCDescriptors>(DescriptorHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetDescFieldW(SQLHDESC DescriptorHandle, SQLSMALLINT, SQLSMALLINT, SQLPOINTER,
                                                  SQLINTEGER) {
  return NotBuiltEntry<TODBCDescriptors>(DescriptorHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetDescRecW(SQLHDESC DescriptorHandle, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                                SQLSMALLINT*, SQLSMALLINT*, SQLSMALLINT*, SQLLEN*, SQLSMALLINT*,
                                                SQLSMALLINT*, SQLSMALLINT*) {
  return NotBuiltEntry<TODBCDescriptors>(DescriptorHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetDescRec(SQLHDESC DescriptorHandle, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT,
                                               SQLLEN, SQLSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN*, SQLLEN*) {
  return NotBuiltEntry<TODBCDescriptors>(DescriptorHandle);
}
