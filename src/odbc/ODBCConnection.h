// The connection handle, a child of its environment. It holds no server
// session yet: until the SQL Server connection is built every connection is closed.
#pragma once

#include "odbc/ODBCObject.h"

namespace tarnell {

class TODBCEnvironment;

class TODBCConnection : public TODBCObject {
 public:
  TODBCEnvironment* Environment() const;

  virtual bool Connected() const { return false; }
  virtual bool InTransaction() const { return false; }
  virtual void Commit();
  virtual void Rollback();

  // SQL_DIAG_CONNECTION_NAME and SQL_DIAG_SERVER_NAME of this connection's records.
  virtual WideString ServerName() const { return {}; }
  virtual WideString DataSourceName() const { return {}; }

 protected:
  explicit TODBCConnection(TODBCEnvironment* owner);
};

}  // namespace tarnell
