// TOLEDBConnector: the session of a SQL Server connection whose provider is
// an OLE DB provider. It picks the provider class, passes the connection's
// options as initialization properties, initializes the data source, opens
// a session with the connection's isolation level and reads the server's
// and provider's names and versions. SQL Server Compact, a file database,
// has its own properties and can create its database file.
#pragma once

#include <memory>
#include <vector>

#include "core/KdConnection.h"
#include "platform/OleDb.h"

namespace tarnell {

class TMSSQLConnection;
class TKdRecordSet;

class TOLEDBConnector : public TKdConnector {
 public:
  explicit TOLEDBConnector(TMSSQLConnection* owner);
  ~TOLEDBConnector() override;

  std::exception_ptr CloneException(const Exception& e) override;
  void Connect() override;
  void Disconnect() override;
  void SetDatabase(const WideString& name) override;
  WideString GetClientVersionFull() override { return FProviderFriendlyName; }
  WideString GetClientVersion() override { return FProviderVer; }
  int32_t GetClientMajorVersion() override { return FProviderMajorVer; }

  bool IsOutputLOBSupported() const noexcept { return FIsOutputLOBSupported; }
  // A schema rowset of the session; empty texts among the restrictions are null.
  com::ComPtr<com::IUnknown> OpenSchemaRowset(const com::GUID& schema, const std::vector<Variant>& restrictions);

  TMSSQLConnection* Owner() const noexcept { return FMSOwner; }
  bool Connected() const noexcept { return static_cast<bool>(FIDBInitialize); }
  const com::CLSID& ProviderId() const noexcept { return FProviderId; }
  com::ISessionProperties* Session() const noexcept { return FISessionProperties.Get(); }
  const com::ComPtr<com::IDBCreateSession>& DataSource() const noexcept { return FIDBCreateSession; }
  const WideString& ProviderFriendlyName() const noexcept { return FProviderFriendlyName; }

  // The data-source text of a host and port ("(local)", "host,port").
  static WideString DataSourceText(const WideString& host, int32_t port);
  // The Compact version a database file was written by (3004180, 3505053,
  // 4000000), 0 when unknown or unreadable.
  static int32_t CompactFileVersion(const WideString& fileName);

 private:
  // The provider classes to try for the connection's provider, in order.
  std::vector<com::CLSID> ProviderCandidates();
  void CreateProvider();
  void SetInitProperties();
  void SetSQLServerInitProperties();
  void SetCompactInitProperties();
  void InitializeDataSource();
  void CreateCompactDatabase();
  void OpenSession();
  void ReadServerInfo();
  void ReleaseInterfaces() noexcept;

  TMSSQLConnection* FMSOwner;
  com::ComPtr<com::IDBInitialize> FIDBInitialize;
  com::ComPtr<com::IDBProperties> FIDBProperties;
  com::ComPtr<com::IDBCreateSession> FIDBCreateSession;
  com::ComPtr<com::ISessionProperties> FISessionProperties;
  com::CLSID FProviderId;
  WideString FProviderFriendlyName;
  WideString FProviderVer;
  int32_t FProviderMajorVer = 0;
  bool FIsOutputLOBSupported = false;
};

}  // namespace tarnell
