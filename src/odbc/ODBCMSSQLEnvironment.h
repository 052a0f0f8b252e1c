// The SQL Server specialisations of the environment and connection classes,
// the ones the driver always instantiates.
#pragma once

#include "odbc/ODBCConnection.h"
#include "odbc/ODBCEnvironment.h"

namespace tarnell {

class TODBCMSSQLConnection : public TODBCConnection {
 public:
  explicit TODBCMSSQLConnection(TODBCEnvironment* owner) : TODBCConnection(owner) {}
};

class TODBCMSSQLEnvironment : public TODBCEnvironment {
 public:
  static TODBCEnvironment* Create() { return new TODBCMSSQLEnvironment; }
  TODBCConnection* CreateConnection() override { return new TODBCMSSQLConnection(this); }
  WideString DbmsName() const override { return u"Microsoft SQL Server"; }
};

}  // namespace tarnell
