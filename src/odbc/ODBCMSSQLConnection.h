// The connection handle of the driver: its database connection is the SQL
// Server client's, always over the direct TDS provider.
#pragma once

#include "odbc/ODBCConnection.h"

namespace tarnell {

class TMSSQLConnection;

class TODBCMSSQLConnection : public TODBCConnection {
 public:
  explicit TODBCMSSQLConnection(TODBCEnvironment* owner);

  void Connect() override;
  // The connection's database; else the session's; else "master".
  WideString GetCurrentCatalog() override;
  // The user name the server reports for the session (asked once per
  // session); the login name while the server cannot be asked; empty when
  // not connected.
  WideString GetCurrentSchema() override;
  WideString GetDbmsName() override { return u"Microsoft SQL Server"; }
  TODBCDescriptors* CreateDescriptors(TODBCDescriptorType descType) override;
  TODBCStatement* CreateStatement() override;
  void CheckLinkAlive() override;
  void CheckPeerClosed() override;
  bool ConnectionDead() const override;
  bool OpenedInAnotherProcess() const override;

 protected:
  std::unique_ptr<TODBCMetaData> NewMetaData() const override;
  std::unique_ptr<TODBCMacros> NewMacros() override;
  WideString GetCurrentSchemaSQL() override { return u"set implicit_transactions off select USER_NAME()"; }
  WideString GetDefaultCollationSQL() override { return {}; }
  // The base, then by "String Types" one rule per character type: 8-bit or
  // UTF-16 strings and text values; none for the default.
  void InitDataTypeMapRules() override;

 private:
  TMSSQLConnection& SQLServerConnection() const;
  void SelectDirectProvider();
};

}  // namespace tarnell
