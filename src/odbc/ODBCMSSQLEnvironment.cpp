#include "odbc/ODBCMSSQLEnvironment.h"

#include "odbc/ODBCDescriptors.h"
#include "odbc/ODBCMetaData.h"

namespace tarnell {

TODBCDescriptors* TODBCMSSQLConnection::CreateDescriptors(TODBCDescriptorType descType) {
  return new TODBCMSSQLDescriptors(this, descType, MetaData());
}

std::unique_ptr<TODBCMetaData> TODBCMSSQLConnection::NewMetaData() const {
  return std::make_unique<TODBCMSSQLMetaData>(Environment()->Version());
}

}  // namespace tarnell
