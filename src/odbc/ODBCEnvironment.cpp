#include "odbc/ODBCEnvironment.h"

#include "core/KdExceptions.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCEntry.h"

namespace tarnell {

namespace {
TEnvironmentFactory EnvironmentClass = nullptr;
}

void RegisterEnvironmentClass(TEnvironmentFactory factory) {
  EnvironmentClass = factory;
}

TODBCEnvironment* CreateEnvironment() {
  if (!EnvironmentClass) throw Exception("No ODBC environment class is registered");
  return EnvironmentClass();
}

TODBCConnection* TODBCEnvironment::GetConnection(size_t index) const {
  return static_cast<TODBCConnection*>(GetChildItem(index));
}

WideString TODBCEnvironment::DbmsName() const {
  RaiseAssertion("DbmsName must be overriden", __FILE__, __LINE__);
}

const char* TODBCEnvironment::GetErrorState(TSQLState code) const {
  const TSQLStateInfo& info = SQLStateInfo(code);
  if (FVersion <= static_cast<int32_t>(SQL_OV_ODBC2) && *info.ODBC2State) return info.ODBC2State;
  return info.ODBC3State;
}

void TODBCEnvironment::GetAttr(SQLINTEGER attribute, SQLPOINTER value) {
  switch (attribute) {
    case SQL_ATTR_ODBC_VERSION:
      PutValue<SQLINTEGER>(value, FVersion);
      break;
    case SQL_ATTR_CP_MATCH:
      PutValue<SQLINTEGER>(value, SQL_CP_STRICT_MATCH);
      break;
    case SQL_ATTR_OUTPUT_NTS:
      PutValue<SQLINTEGER>(value, SQL_TRUE);
      break;
    default:
      AddError(IsDefinedAttribute(attribute) ? TSQLState::ssHYC00 : TSQLState::ssHY092);
  }
}

void TODBCEnvironment::SetAttr(SQLINTEGER attribute, SQLPOINTER value) {
  switch (attribute) {
    case SQL_ATTR_ODBC_VERSION:
      // Stored whatever it is: a refused version still permits connections.
      FVersion = static_cast<int32_t>(reinterpret_cast<intptr_t>(value));
      if (FVersion != SQL_OV_ODBC2 && FVersion != SQL_OV_ODBC3) AddError(TSQLState::ssHY024);
      break;
    case SQL_ATTR_CP_MATCH:
    case SQL_ATTR_OUTPUT_NTS:
      break;
    default:
      AddError(IsDefinedAttribute(attribute) ? TSQLState::ssHYC00 : TSQLState::ssHY092);
  }
}

void TODBCEnvironment::EndTran(SQLSMALLINT completionType) {
  // An unknown completion type is refused, not taken as a rollback.
  if (completionType != SQL_COMMIT && completionType != SQL_ROLLBACK) {
    AddError(TSQLState::ssHY012);
    return;
  }
  // The first failing connection ends the walk; those after it are not touched.
  // Other threads may free their connections meanwhile: the list stays locked.
  const auto children = LockChildren();
  for (size_t i = 0; i < ConnectionsCount(); ++i) {
    TODBCConnection* connection = GetConnection(i);
    if (!connection->InTransaction()) continue;
    try {
      if (completionType != SQL_COMMIT)
        connection->Rollback();
      else
        connection->Commit();
    } catch (...) {
      RecordCurrentFailure(*this, TSQLState::ss25S01);
      return;
    }
  }
}

}  // namespace tarnell
