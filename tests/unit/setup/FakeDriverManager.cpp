// A Driver Manager that lacks one function (named by the build): the
// connection test must name the missing function, and free what it made.
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#define FAKE_DM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int gHandles;  // handles handed out and not yet freed
}

FAKE_DM_EXPORT int FakeOpenHandles() { return gHandles; }

FAKE_DM_EXPORT SQLRETURN SQLAllocHandle(SQLSMALLINT, SQLHANDLE, SQLHANDLE* out) {
  static int handle;
  *out = &handle;
  ++gHandles;
  return SQL_SUCCESS;
}

FAKE_DM_EXPORT SQLRETURN SQLFreeHandle(SQLSMALLINT, SQLHANDLE) {
  --gHandles;
  return SQL_SUCCESS;
}

FAKE_DM_EXPORT SQLRETURN SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }

#ifndef WITHOUT_GET_DIAG_REC
FAKE_DM_EXPORT SQLRETURN SQLGetDiagRecW(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLWCHAR*, SQLINTEGER*, SQLWCHAR*, SQLSMALLINT,
                                SQLSMALLINT*) {
  return SQL_NO_DATA;
}
#endif
