#include "odbc/ODBCEnvironment.h"

#include <utility>
#include <vector>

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
  // Each connection is ended under its own call lock, as its SQLEndTran
  // would be: never in the middle of a call of another thread on it or on
  // one of its statements, but before that thread's next call (a thread
  // that runs call after call on its connection would otherwise take the
  // lock again and again before this one woke). The list is not held while a
  // lock is awaited: a thread freeing a connection holds the connection's
  // lock and then takes the list's. Each lock is kept by a share, so it
  // outlives its connection.
  std::vector<std::pair<TODBCConnection*, TCallLockRef>> connections;
  {
    const auto children = LockChildren();
    for (size_t i = 0; i < ConnectionsCount(); ++i) {
      TODBCConnection* connection = GetConnection(i);
      connections.emplace_back(connection, connection->CallLock());
    }
  }
  // The first failing connection ends the walk; those after it are not touched.
  for (const auto& [connection, lock] : connections) {
    lock->LockFirst();
    const std::lock_guard call(*lock, std::adopt_lock);
    if (!HasConnection(*connection, lock)) continue;
    try {
      connection->EndTransaction(completionType == SQL_COMMIT);
    } catch (...) {
      RecordCurrentFailure(*this, TSQLState::ss25S01);
      return;
    }
  }
}

bool TODBCEnvironment::HasConnection(const TODBCConnection& connection, const TCallLockRef& lock) const {
  // A connection made since at the address of a freed one has a lock of its own.
  const auto children = LockChildren();
  for (size_t i = 0; i < ConnectionsCount(); ++i)
    if (GetConnection(i) == &connection) return connection.CallLock() == lock;
  return false;
}

}  // namespace tarnell
