#include "odbc/ODBCConnection.h"

#include "core/KdExceptions.h"
#include "odbc/ODBCEnvironment.h"

namespace tarnell {

TODBCConnection::TODBCConnection(TODBCEnvironment* owner) : TODBCObject(owner) {}

TODBCEnvironment* TODBCConnection::Environment() const {
  return static_cast<TODBCEnvironment*>(Parent());
}

void TODBCConnection::Commit() {
  throw Exception("Connection not open");
}

void TODBCConnection::Rollback() {
  throw Exception("Connection not open");
}

}  // namespace tarnell
