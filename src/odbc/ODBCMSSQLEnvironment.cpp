/*
 * Supplies SQL Server's answers to capability queries and creates the connection handles that
 * belong to this environment. Each query method is a switch over the info types answered
 * differently here, and its default branch passes the rest to TODBCEnvironment, so a new
 * difference needs only a new case.
 */
#include "odbc/ODBCMSSQLEnvironment.h"

#include "odbc/ODBCInfo.h"
#include "odbc/ODBCMSSQLConnection.h"

namespace tarnell {

TODBCConnection* TODBCMSSQLEnvironment::CreateConnection() {
  return new TODBCMSSQLConnection(this);
}

// Where SQL Server's answers differ from the base environment's.
uint32_t TODBCMSSQLEnvironment::GetSqlLanguageInfo(SQLUSMALLINT infoType) const {
  switch (infoType) {
    case SQL_TXN_CAPABLE: return SQL_TC_ALL;
    case SQL_SQL92_FOREIGN_KEY_DELETE_RULE:
    // Both rules are reported as bit masks, so 0 announces no support for either.
    case SQL_SQL92_FOREIGN_KEY_UPDATE_RULE: return 0;
    default: return TODBCEnvironment::GetSqlLanguageInfo(infoType);
  }
}

uint32_t TODBCMSSQLEnvironment::GetExecutingInfo(SQLUSMALLINT infoType) const {
  switch (infoType) {
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    // Ending a transaction closes open cursors but keeps prepared statements, which can be
    // executed again without preparing.
    case SQL_CURSOR_ROLLBACK_BEHAVIOR: return SQL_CB_CLOSE;
    // Read-only and optimistic (row versions, values); no locking.
    case SQL_SCROLL_CONCURRENCY: return SQL_SCCO_READ_ONLY | SQL_SCCO_OPT_ROWVER | SQL_SCCO_OPT_VALUES;
    case SQL_BATCH_SUPPORT: return 15;
    default: return TODBCEnvironment::GetExecutingInfo(infoType);
  }
}

WideString TODBCMSSQLEnvironment::GetSqlLanguageTerm(SQLUSMALLINT infoType) const {
  switch (infoType) {
    case SQL_SCHEMA_TERM: return u"owner";
    case SQL_KEYWORDS: return SqlKeywordsText();
    case SQL_SPECIAL_CHARACTERS: return u"#$";
    default: return TODBCEnvironment::GetSqlLanguageTerm(infoType);
  }
}

}  // namespace tarnell
