// The connection handle, a child of its environment. It holds no server
// session yet: until the SQL Server connection is built every connection is closed.
#pragma once

#include <memory>

#include "odbc/ODBCObject.h"

namespace tarnell {

class TODBCDescriptors;
class TODBCEnvironment;
class TODBCMetaData;
enum class TODBCDescriptorType : uint8_t;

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

  // The catalog object (type information, size rules), made on first use.
  // It outlives every child of the connection.
  const TODBCMetaData& MetaData();
  // A new descriptor of this connection's descriptor class, owned by it.
  virtual TODBCDescriptors* CreateDescriptors(TODBCDescriptorType descType);

 protected:
  explicit TODBCConnection(TODBCEnvironment* owner);
  ~TODBCConnection() override;
  // The catalog object of the connection's dialect.
  virtual std::unique_ptr<TODBCMetaData> NewMetaData() const;

 private:
  std::unique_ptr<TODBCMetaData> FMetaData;
};

}  // namespace tarnell
