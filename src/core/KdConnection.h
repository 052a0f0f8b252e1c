// The abstract bottom of every database connection.
//
// TKdConnector is the physical server session behind a connection: it
// connects, disconnects, switches database and reports the server's and the
// client's versions. TKdConnection is what the ODBC connection handle owns:
// login settings, the tunnel and TLS option objects, the data-type map, the
// dialect's SQL information and an internal transaction; it is the class
// factory of its dialect's command, record-set and transaction classes, runs
// one statement or opens one query for its own use (ExecCommand,
// OpenRecordSet), and its DoError hook can reconnect after a lost connection.
//
// C++ notes: a virtual call in a constructor or destructor does not reach
// the subclass, so the internal transaction, the SQL information and the
// data-type map are made on first use, and each concrete connection
// disconnects in its own destructor.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "core/KdExceptions.h"
#include "core/KdProps.h"
#include "core/KdSharedObject.h"
#include "core/KdStrings.h"
#include "core/KdTransaction.h"
#include "core/KdVariant.h"
#include "core/KdVioOptions.h"
#include "core/SQLInfo.h"

namespace tarnell {

class TKdCommand;
class TKdConnection;
class TKdLoader;
class TKdMetaData;
class TKdRecordSet;
class TKdIOHandler;  // a pluggable secure channel of the transports; kept by reference only
// The classes a connection names for its dialect, as factories.
using TKdCommandClass = std::unique_ptr<TKdCommand> (*)();
using TKdRecordSetClass = std::unique_ptr<TKdRecordSet> (*)();
using TKdLoaderClass = std::unique_ptr<TKdLoader> (*)();
using TKdMetaDataClass = std::unique_ptr<TKdMetaData> (*)();

// The user data-type mapping rules belong to the conversion layer, above this
// one: the core keeps a connection's rules without knowing them, and a
// dialect's connection makes them (NewMapRules) with their deleter.
class TKdMapRules;
using TKdMapRulesPtr = std::unique_ptr<TKdMapRules, void (*)(TKdMapRules*)>;

// What was going on when the connection was lost, as the error hook reports it.
enum class TConnLostCause : uint8_t {
  clUnknown = 0,
  clExecute = 1,
  clOpen = 2,
  clRefresh = 3,
  clApply = 4,
  clServiceQuery = 5,
  clTransStart = 6,
  clConnectionApply = 7,
  clConnect = 8,
};

// Raised after a successful reconnect so that the caller repeats its operation.
class EFailOver : public Exception {
 public:
  explicit EFailOver(TConnLostCause cause) : Exception(WideString()), ConnLostCause(cause) {}
  TConnLostCause ConnLostCause;
};

using TErrorProc = std::function<void(const Exception& e, bool& fail, bool& reconnect, bool& reexecute,
                                      int32_t reconnectAttempt, TConnLostCause& connLostCause)>;
using TInfoMessageProc = std::function<void(const Exception& e)>;
using TReconnectProc = std::function<void()>;
using TGetPooledConnection = std::function<TKdConnection*()>;

class TKdConnector {
 public:
  explicit TKdConnector(TKdConnection* owner) : FOwner(owner) {}
  virtual ~TKdConnector() = default;
  TKdConnector(const TKdConnector&) = delete;
  TKdConnector& operator=(const TKdConnector&) = delete;

  // A copy of `e` that can be raised again on another thread; here a plain
  // error with its message (subclasses copy their own error types).
  virtual std::exception_ptr CloneException(const Exception& e);
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual void SetDatabase(const WideString& name) = 0;
  // Distributed transactions: "MS DTC transactions not supported".
  virtual void Enlist(TKdTransaction* transaction);
  virtual void UnEnlist(TKdTransaction* transaction);
  virtual WideString GetClientVersionFull() { return {}; }
  virtual WideString GetClientVersion() = 0;
  virtual int32_t GetClientMajorVersion() = 0;

  // The owner's option objects (not owned), handed on to the transport.
  void SetSecureOptions(THttpOptions* httpOptions, TSSLOptions* sslOptions, TSSHOptions* sshOptions);

  TKdConnection* Connection() const noexcept { return FOwner; }
  const WideString& ServerName() const noexcept { return FServerName; }
  const WideString& ServerVersion() const noexcept { return FServerVersion; }
  int32_t ServerMajorVersion() const noexcept { return FServerMajorVersion; }
  int32_t ServerMinorVersion() const noexcept { return FServerMinorVersion; }

 protected:
  TKdConnection* FOwner;
  THttpOptions* FHttpOptions = nullptr;
  TSSLOptions* FSSLOptions = nullptr;
  TSSHOptions* FSSHOptions = nullptr;
  WideString FServerName;
  WideString FServerVersion;
  int32_t FServerMajorVersion = 0;
  int32_t FServerMinorVersion = 0;
};

class TKdConnection {
 public:
  TKdConnection() = default;
  virtual ~TKdConnection();
  TKdConnection(const TKdConnection&) = delete;
  TKdConnection& operator=(const TKdConnection&) = delete;

  // Factories. The SQL information of the base has no lexer; the map rules
  // of the base are none (a dialect's connection supplies both).
  virtual std::unique_ptr<TSQLInfo> NewSQLInfo();
  virtual TKdMapRulesPtr NewMapRules();
  // The dialect's command, record-set, loader and metadata classes; "Must be
  // overrided" here.
  virtual TKdCommandClass GetCommandClass() const;
  virtual TKdRecordSetClass GetRecordSetClass() const;
  virtual TKdLoaderClass GetLoaderClass() const;
  virtual TKdMetaDataClass GetMetaDataClass() const;
  virtual TKdTransactionClass GetTransactionClass() const = 0;
  // "MS DTC transactions not supported" unless a dialect enlists.
  virtual void DtcEnlist(TKdTransaction* transaction);
  virtual void DtcUnEnlist(TKdTransaction* transaction);
  // "Operation is not supported by the database".
  virtual Ref<TSharedObject> CreateObject(uint16_t dataType, TKdTransaction* transaction);

  // The error hook, called by the connector and commands with `fail` True
  // before they raise `e`; they abandon the operation silently when it comes
  // back False. With an OnError callback it runs the reconnect loop: the
  // callback decides on every pass (there is no retry limit of its own);
  // a reconnect that succeeds with Reexecute raises EFailOver.
  virtual void DoError(const Exception& e, bool& fail);

  // Subclasses open the server connection first, then call this, which
  // stamps the connection time and marks the connection valid.
  virtual void Connect(const WideString& connectString);
  virtual void Disconnect() = 0;
  virtual void Ping() = 0;
  // Copies server, user name, password, EnableBCD, EnableFMTBCD, the OnError
  // callback and the I/O handler, then the HTTP, SSH and SSL options.
  virtual void Assign(const TKdConnection& source);
  // Takes over the source's open server connection.
  virtual void AssignConnect(TKdConnection* source) = 0;

  virtual TKdTransaction* GetInternalTransaction();
  virtual void SetIsolationLevel(TKdIsolationLevel value) { FIsolationLevel = value; }
  virtual void SetUsername(const WideString& value) { FUsername = value; }
  // The old password is overwritten before the new one takes its place.
  virtual void SetPassword(const WideString& value);
  // Overwrites the secrets the connection keeps (the password, the tunnels'
  // and proxy's passwords) and empties them: after a disconnect they are set
  // again by the next connect. The destructor calls it too.
  virtual void WipeSecrets() noexcept;
  virtual void SetServer(const WideString& value) { FServer = value; }
  virtual bool CheckIsValid() = 0;
  virtual WideString GetServerVersion() = 0;
  virtual WideString GetServerVersionFull() = 0;
  virtual WideString GetClientVersion() = 0;
  virtual TKdConnector* GetConnector() { return nullptr; }
  virtual bool CanChangeDatabase() { return true; }
  // Settings a new command or record set of the connection takes. A record
  // set here: flat buffers off, long strings on, fetch all on.
  virtual void InitCommandProp(TKdCommand& command) {}
  virtual void InitRecordSetProp(TKdRecordSet& recordSet);

  // Runs `sql` once on a command of GetCommandClass made for it.
  void ExecCommand(const WideString& sql);
  // Opens `sql` on a record set of GetRecordSetClass, all rows fetched;
  // null when the query gives no row. The caller owns the record set.
  std::unique_ptr<TKdRecordSet> OpenRecordSet(const WideString& sql);

  // Property codes: a code the connection does not own fails the root
  // assertion with the code in decimal.
  virtual bool SetProp(int prop, const Variant& value);
  virtual bool GetProp(int prop, Variant& value);

  bool GetConnected() const noexcept { return FConnected; }
  // True connects with an empty connection string; False disconnects.
  void SetConnected(bool value);
  const WideString& GetUsername() const noexcept { return FUsername; }
  const WideString& GetPassword() const noexcept { return FPassword; }
  const WideString& GetServer() const noexcept { return FServer; }

  // The dialect's SQL information, made by NewSQLInfo on first use.
  TSQLInfo& SQLInfo();
  // The user mapping rules, made by NewMapRules on first use; null when the
  // connection's class has none.
  TKdMapRules* DataTypeMap();

  const TErrorProc& OnError() const noexcept { return FOnError; }
  void SetOnError(TErrorProc value) { FOnError = std::move(value); }
  const TInfoMessageProc& OnInfoMessage() const noexcept { return FOnInfoMessage; }
  void SetOnInfoMessage(TInfoMessageProc value) { FOnInfoMessage = std::move(value); }
  void SetOnReconnectError(TReconnectProc value) { FOnReconnectError = std::move(value); }
  void SetOnReconnectSuccess(TReconnectProc value) { FOnReconnectSuccess = std::move(value); }
  const TGetPooledConnection& GetPooledConnection() const noexcept { return FGetPooledConnection; }
  void SetGetPooledConnection(TGetPooledConnection value) { FGetPooledConnection = std::move(value); }

  uint32_t ConnectionTime() const noexcept { return FConnectionTime; }
  bool NativeConnection() const noexcept { return FNativeConnection; }
  bool AutoCommit() const noexcept { return FAutoCommit; }
  void SetAutoCommit(bool value) noexcept { FAutoCommit = value; }
  bool EnableBCD() const noexcept { return FEnableBCD; }
  void SetEnableBCD(bool value) noexcept { FEnableBCD = value; }
  bool EnableFMTBCD() const noexcept { return FEnableFMTBCD; }
  void SetEnableFMTBCD(bool value) noexcept { FEnableFMTBCD = value; }
  const WideString& Database() const noexcept { return FDatabase; }
  bool IsValid() const noexcept { return FIsValid; }
  void SetIsValid(bool value) noexcept { FIsValid = value; }
  bool DisconnectedMode() const noexcept { return FDisconnectedMode; }
  void SetDisconnectedMode(bool value) noexcept { FDisconnectedMode = value; }
  bool Additional() const noexcept { return FAdditional; }
  void SetAdditional(bool value) noexcept { FAdditional = value; }
  bool ConvertEOL() const noexcept { return FConvertEOL; }
  TKdIsolationLevel IsolationLevel() const noexcept { return FIsolationLevel; }
  TSortType DefaultSortType() const noexcept { return FDefaultSortType; }
  void* Pool() const noexcept { return FPool; }
  void SetPool(void* value) noexcept { FPool = value; }
  int32_t PoolVersion() const noexcept { return FPoolVersion; }
  void SetPoolVersion(int32_t value) noexcept { FPoolVersion = value; }
  void* Component() const noexcept { return FComponent; }
  void SetComponent(void* value) noexcept { FComponent = value; }
  TKdIOHandler* IOHandler() const noexcept { return FIOHandler; }
  void SetIOHandler(TKdIOHandler* value) noexcept { FIOHandler = value; }
  THttpOptions& HttpOptions() noexcept { return FHttpOptions; }
  TSSLOptions& SSLOptions() noexcept { return FSSLOptions; }
  TSSHOptions& SSHOptions() noexcept { return FSSHOptions; }

  // The internal transaction when one was made (never makes one).
  TKdTransaction* InternalTransactionIfAny() const noexcept { return FInternalTransaction.get(); }

 protected:
  // Makes the internal transaction of GetTransactionClass and registers this
  // connection in it, replacing any earlier one.
  void CreateInternalTransaction(TKdTransactionClass transactionClass);
  TKdTransactionClass InternalTransactionClass() const noexcept { return FInternalTransactionClass; }

  TErrorProc FOnError;
  TInfoMessageProc FOnInfoMessage;
  TReconnectProc FOnReconnectError;
  TReconnectProc FOnReconnectSuccess;
  uint32_t FConnectionTime = 0;
  std::unique_ptr<TSQLInfo> FSQLInfo;
  TKdMapRulesPtr FDataTypeMap{nullptr, nullptr};
  bool FDataTypeMapMade = false;
  TGetPooledConnection FGetPooledConnection;
  bool FAdditional = false;
  std::unique_ptr<TKdTransaction> FInternalTransaction;
  TKdTransactionClass FInternalTransactionClass = nullptr;
  bool FConnected = false;
  bool FNativeConnection = true;
  WideString FUsername;
  WideString FPassword;
  WideString FServer;
  WideString FDatabase;
  bool FAutoCommit = false;
  bool FConvertEOL = false;
  bool FIsValid = true;
  void* FPool = nullptr;
  int32_t FPoolVersion = 0;
  void* FComponent = nullptr;
  bool FDisconnectedMode = false;
  TKdIsolationLevel FIsolationLevel = TKdIsolationLevel::ilReadCommitted;
  bool FEnableBCD = false;
  bool FEnableFMTBCD = false;
  bool FInProcessError = false;
  bool FReconnected = false;
  TSortType FDefaultSortType = TSortType::stCaseSensitive;
  TKdIOHandler* FIOHandler = nullptr;
  THttpOptions FHttpOptions;
  TSSHOptions FSSHOptions;
  TSSLOptions FSSLOptions;

 private:
  void ReconnectOnce(int32_t attempt);
  void ReportReconnectError() noexcept;
};

}  // namespace tarnell
