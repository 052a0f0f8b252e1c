// The TDS connector: the physical session behind a SQL Server connection of
// the direct provider. It owns the TDS protocol object, turns transport
// failures and server messages into ETDSError (or information messages for
// the connection's OnInfoMessage), and takes the server's name and version
// from the login acknowledgement.
//
// TTDS7Connector gathers the login facts once, when it is made: user and
// password, the host text (tcp:host,port forms), the Browser lookup of a
// named instance's port, "(local)", and the options of its connection.
#pragma once

#include <memory>
#include <vector>

#include "core/KdConnection.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsProtocol.h"

namespace tarnell {

class TMSSQLConnection;

class TTDSConnector : public TKdConnector {
 public:
  ~TTDSConnector() override;

  std::exception_ptr CloneException(const Exception& e) override;
  // Creates the transport when there is none and logs in; any failure frees
  // the transport, so a later Connect starts with a new one.
  void Connect() override;
  // Frees the transport when the owner owns its session.
  void Disconnect() override;
  WideString GetClientVersion() override;
  int32_t GetClientMajorVersion() override;

  TTDSProtocol& Protocol() const noexcept { return *FProtocol; }
  const TTDSConnectionSettings& ConnectionSettings() const noexcept { return FConnectionSettings; }
  bool IsServerVersion9OrLater() const noexcept { return FServerMajorVersion > 8; }

  // The protocol's callbacks.
  void SocketErrorHandler(int32_t errorCode, const WideString& message, void* component);
  void ServerErrorHandler(const std::vector<TTDSServerErrorContext>& messages, void* component);
  // Informational messages of the login itself (the session's database and
  // language) are not passed on: ENVCHANGE carries that state, and a login
  // made for another session during a statement must not speak for it.
  void ServerInfoHandler(const TTDSServerErrorContext& message, void* component);
  void LoginAckHandler(const WideString& programName, const WideString& versionText, int major, int minor);

 protected:
  TTDSConnector(TKdConnection* owner, std::unique_ptr<TTDSProtocol> protocol);

  virtual void CreateVio();
  virtual TIPVersion GetIPVersion() = 0;
  virtual bool GetEncrypt() { return false; }
  virtual bool MultipleConnectionsSupported() { return false; }

  std::unique_ptr<TTDSProtocol> FProtocol;
  TTDSConnectionSettings FConnectionSettings;

 private:
  // Raises `e` unless the owner's error hook takes the failure over.
  [[noreturn]] void RaiseThroughOwner(const ETDSError& e);
  void InformOwner(const ETDSError& e);

  bool FLoggingIn = false;
};

class TTDS7Connector : public TTDSConnector {
 public:
  // Gathers the connection settings from `owner` (the Browser lookup included).
  explicit TTDS7Connector(TMSSQLConnection* owner);

  // Switches the session's database with a USE statement.
  void SetDatabase(const WideString& value) override;
  TTDS7Protocol& Tds7Protocol() const noexcept { return static_cast<TTDS7Protocol&>(*FProtocol); }

  void CollationHandler(const Bytes& newValue, const Bytes& oldValue);
  // The database the server last reported the session in (its login
  // default until a USE or a login names another).
  const WideString& SessionDatabase() const noexcept { return FSessionDatabase; }

 protected:
  void CreateVio() override;
  TIPVersion GetIPVersion() override;
  bool GetEncrypt() override;
  bool MultipleConnectionsSupported() override;

 private:
  TMSSQLConnection& Owner() const noexcept;
  void FillConnectionSettings();

  WideString FSessionDatabase;
};

// The largest packet the protocol asks for: it keeps the size in 16 bits.
inline constexpr int MaxRequestedPacketSize = 16384;

// The host and port of a server text: "tcp:" before the host and ",port"
// after it are read; a text that starts with anything but a name or a number
// ("(local)", "[::1]") is the host as it stands. `port` keeps its value
// when the text names none; a port text that is not a number from 1 to 65535
// raises EConvertError, so a mistyped port never leads to another server.
void ParseServerName(const WideString& text, WideString& host, int32_t& port);

// The SQL text of a USE statement for `database`: a name that already is one
// delimited identifier is used as it is, any other name is bracketed with
// each "]" doubled, so no name can end the statement early.
WideString UseDatabaseText(const WideString& database);

}  // namespace tarnell
