// The statement entry points, with column and parameter description and the
// catalog functions. Statements are not built yet: each validates its
// statement and answers HYC00.
#include "odbc/ODBCEntry.h"
#include "odbc/ODBCStatement.h"

using namespace tarnell;

TARNELL_EXPORT SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT StatementHandle, SQLINTEGER, SQLPOINTER, SQLINTEGER,
                                                 SQLINTEGER*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT StatementHandle, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLPrepareW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLINTEGER) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLExecute(SQLHSTMT StatementHandle) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLINTEGER) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLParamData(SQLHSTMT StatementHandle, SQLPOINTER*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLPutData(SQLHSTMT StatementHandle, SQLPOINTER, SQLLEN) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLRowCount(SQLHSTMT StatementHandle, SQLLEN*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLNumParams(SQLHSTMT StatementHandle, SQLSMALLINT*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLMoreResults(SQLHSTMT StatementHandle) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLGetData(SQLHSTMT StatementHandle, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN,
                                            SQLLEN*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLFetchScroll(SQLHSTMT StatementHandle, SQLSMALLINT, SQLLEN) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLExtendedFetch(SQLHSTMT StatementHandle, SQLUSMALLINT, SQLLEN, SQLULEN*,
                                                  SQLUSMALLINT*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLCancel(SQLHSTMT StatementHandle) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT StatementHandle) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT StatementHandle, SQLUSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSetPos(SQLHSTMT StatementHandle, SQLSETPOSIROW, SQLUSMALLINT, SQLUSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

// Column and parameter description.

TARNELL_EXPORT SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN,
                                            SQLLEN*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLBindParameter(SQLHSTMT StatementHandle, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT,
                                                  SQLSMALLINT, SQLULEN, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT StatementHandle, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                                 SQLSMALLINT*, SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT StatementHandle, SQLUSMALLINT, SQLUSMALLINT, SQLPOINTER,
                                                  SQLSMALLINT, SQLSMALLINT*, SQLLEN*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLDescribeParam(SQLHSTMT StatementHandle, SQLUSMALLINT, SQLSMALLINT*, SQLULEN*,
                                                  SQLSMALLINT*, SQLSMALLINT*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT*) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

// Catalog functions.

TARNELL_EXPORT SQLRETURN SQL_API SQLGetTypeInfoW(SQLHSTMT StatementHandle, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLTablesW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                            SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLColumnsW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                             SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLColumnPrivilegesW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                                      SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLTablePrivilegesW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                                     SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLPrimaryKeysW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                                 SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLForeignKeysW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                                 SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                                 SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLSpecialColumnsW(SQLHSTMT StatementHandle, SQLUSMALLINT, SQLWCHAR*, SQLSMALLINT,
                                                    SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLUSMALLINT,
                                                    SQLUSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLStatisticsW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                                SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLUSMALLINT, SQLUSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLProceduresW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                                SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}

TARNELL_EXPORT SQLRETURN SQL_API SQLProcedureColumnsW(SQLHSTMT StatementHandle, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*,
                                                      SQLSMALLINT, SQLWCHAR*, SQLSMALLINT, SQLWCHAR*, SQLSMALLINT) {
  return NotBuiltEntry<TODBCStatement>(StatementHandle);
}
