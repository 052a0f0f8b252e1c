#include "odbc/ODBCConnection.h"

#include "core/KdExceptions.h"
#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCEnvironment.h"
#include "odbc/ODBCMetaData.h"

namespace tarnell {

TODBCConnection::TODBCConnection(TODBCEnvironment* owner) : TODBCObject(owner) {}

TODBCConnection::~TODBCConnection() = default;

const TODBCMetaData& TODBCConnection::MetaData() {
  if (!FMetaData) FMetaData = NewMetaData();
  return *FMetaData;
}

std::unique_ptr<TODBCMetaData> TODBCConnection::NewMetaData() const {
  RaiseAssertion("Must be overrided", __FILE__, __LINE__);
}

TODBCDescriptors* TODBCConnection::CreateDescriptors(TODBCDescriptorType descType) {
  return new TODBCDescriptors(this, descType, MetaData());
}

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
