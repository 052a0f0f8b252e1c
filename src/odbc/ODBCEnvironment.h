// The environment handle: root of a handle tree, holder of the ODBC version
// the application declared, and the class that answers for the driver and the DBMS.
#pragma once

#include "odbc/ODBCObject.h"

namespace tarnell {

class TODBCConnection;

class TODBCEnvironment : public TODBCObject {
 public:
  int32_t Version() const { return FVersion; }
  size_t ConnectionsCount() const { return ChildCount(); }
  TODBCConnection* GetConnection(size_t index) const;

  // A new connection of this environment's connection class, a child of this environment.
  virtual TODBCConnection* CreateConnection() = 0;
  virtual WideString DbmsName() const;

  // The state text a caller of this environment sees: the 2.x form when the
  // declared version is 2 or lower and the state has one.
  const char* GetErrorState(TSQLState code) const;

  // SQLGetEnvAttr, SQLSetEnvAttr, SQLEndTran on the environment.
  void GetAttr(SQLINTEGER attribute, SQLPOINTER value);
  void SetAttr(SQLINTEGER attribute, SQLPOINTER value);
  void EndTran(SQLSMALLINT completionType);

 protected:
  TODBCEnvironment() : TODBCObject(nullptr) {}

 private:
  int32_t FVersion = 0;  // SQL_ATTR_ODBC_VERSION; 0 until set
};

// The environment class that SQLAllocHandle instantiates, set once at start-up.
using TEnvironmentFactory = TODBCEnvironment* (*)();
void RegisterEnvironmentClass(TEnvironmentFactory factory);
// A new environment of the registered class; raises when none is registered.
TODBCEnvironment* CreateEnvironment();

}  // namespace tarnell
