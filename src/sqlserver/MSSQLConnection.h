// The SQL Server connection that every ODBC connection handle owns: the
// server address (host, instance, port, IP version), the SQL Server options,
// the data-access provider and the connector that owns the physical session.
// It names the classes of its provider's family, answers the SQL Server
// property codes and sets the session up after every connect. Its own
// statements run on one internal command; the values it asks for come
// through a record set.
//
// The session set-up of the direct client is deferred: it goes with the
// session's first request (in front of an SQL batch that can carry it,
// otherwise on its own just before), so a connect costs the login alone.
//
// The direct TDS client (prDirect) is what the driver always selects; every
// other provider belongs to the OLE DB family, a higher layer that registers
// its factories here (SetOLEDBFamily) when its module starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/KdCommand.h"
#include "core/KdConnection.h"
#include "net/KdVio.h"
#include "sqlserver/TdsBrowser.h"
#include "sqlserver/TdsProtocol.h"

namespace tarnell {

class TTDSProtocol;

enum class TMSProvider : uint8_t { prAuto = 0, prSQL = 1, prNativeClient = 2, prCompact = 3, prDirect = 4 };
enum class TMSAuthentication : uint8_t { auWindows = 0, auServer = 1 };
enum class TApplicationIntent : uint8_t { aiReadWrite = 0, aiReadOnly = 1 };
enum class TMSInitMode : uint8_t { imReadOnly = 0, imReadWrite = 1, imExclusive = 2, imShareRead = 3 };
enum class TNativeClientVersion : uint8_t { ncAuto = 0, nc2005 = 1, nc2008 = 2, nc2012 = 3 };
enum class TCompactVersion : uint8_t { cvAuto = 0, cv30 = 1, cv35 = 2, cv40 = 3 };
enum class TCompactCommitMode : uint8_t { cmAsynchCommit = 0, cmSynchCommit = 1 };

// The locale a connection starts with: US English, the stand-in for the
// system's default locale identifier.
inline constexpr int32_t DefaultLocaleIdentifier = 0x0409;

struct TMSSQLConnectionOptions {
  TApplicationIntent ApplicationIntent = TApplicationIntent::aiReadWrite;
  WideString ApplicationName;
  TMSAuthentication Authentication = TMSAuthentication::auServer;
  int32_t AutoShrinkThreshold = 60;
  bool AutoTranslate = true;
  int32_t BCDPrecision = 0;
  int32_t BCDScale = 0;
  TCompactVersion CompactVersion = TCompactVersion::cvAuto;
  int32_t ConnectionTimeout = 15;  // seconds
  int32_t DefaultLockEscalation = 100;
  int32_t DefaultLockTimeout = 2000;  // milliseconds
  bool Encrypt = false;
  WideString FailoverPartner;
  int32_t FlushInterval = 10;
  bool ForceCreateDatabase = true;
  WideString InitialFileName;
  TMSInitMode InitMode = TMSInitMode::imReadWrite;
  WideString Language;
  int32_t LocaleIdentifier = DefaultLocaleIdentifier;
  int32_t LockEscalation = 100;
  int32_t LockTimeout = 2000;
  int32_t MaxBufferSize = 640;
  int32_t MaxDatabaseSize = 128;
  bool MultipleActiveResultSets = false;
  bool MultipleConnections = true;
  TNativeClientVersion NativeClientVersion = TNativeClientVersion::ncAuto;
  WideString NetworkLibrary;
  WideString OldPassword;
  int32_t PacketSize = 4096;  // bytes
  bool PersistSecurityInfo = false;
  bool QuotedIdentifier = true;
  bool SetLockTimeout = false;
  WideString TempFileDirectory;
  int32_t TempFileMaxSize = 128;
  TCompactCommitMode TransactionCommitMode = TCompactCommitMode::cmAsynchCommit;
  bool TrustServerCertificate = false;
  bool WideMemos = true;
  WideString WorkstationID;
};

class TMSSQLConnection;

// The OLE DB family's classes, as the family's module registers them. A
// factory left null is a class the family does not have yet.
struct TMSOLEDBFamily {
  std::unique_ptr<TKdConnector> (*NewConnector)(TMSSQLConnection* owner);
  TKdTransactionClass NewTransaction;
  TKdCommandClass NewCommand;
  TKdRecordSetClass NewRecordSet;
  TKdLoaderClass NewLoader;
  TKdMetaDataClass NewMetaData;
};
// Registers the family (null withdraws it); the object lives as long as the process.
void SetOLEDBFamily(const TMSOLEDBFamily* family) noexcept;

class TMSSQLConnection : public TKdConnection, private TTDSRequestHook {
 public:
  TMSSQLConnection() = default;
  // Closes an open session.
  ~TMSSQLConnection() override;

  TKdTransactionClass GetTransactionClass() const override;
  TKdCommandClass GetCommandClass() const override;
  TKdRecordSetClass GetRecordSetClass() const override;
  // The TDS 7 loader (sqlserver/TdsLoader.h).
  TKdLoaderClass GetLoaderClass() const override;
  // The catalog service: over the server's catalog procedures (TTDS7MetaData),
  // or over the provider's schema rowsets for an OLE DB provider.
  TKdMetaDataClass GetMetaDataClass() const override;
  std::unique_ptr<TSQLInfo> NewSQLInfo() override;
  // The SQL Server mapping rules (TMSMapRules), for every provider.
  TKdMapRulesPtr NewMapRules() override;
  // A new command's time-out is the connection's time-out.
  void InitCommandProp(TKdCommand& command) override;
  TKdConnector* GetConnector() override { return FConnector; }
  void DtcEnlist(TKdTransaction* transaction) override;
  void DtcUnEnlist(TKdTransaction* transaction) override;

  // Nothing when connected. Otherwise a native connection makes a new
  // connector; the connector logs in, the session is set up (InitConnection).
  // A fail-over signal is swallowed (the reconnect happened); any other
  // failure leaves the connection not connected and propagates.
  void Connect(const WideString& connectString) override;
  void Disconnect() override;
  // Also the password-change option.
  void WipeSecrets() noexcept override;
  // The session set-up after every login: "SET NO_BROWSETABLE ON", quoted
  // identifiers off when asked, the lock time-out, the isolation level (the
  // level is stored at once). On the direct client's session the statements
  // are owed to the first request (RequestHook); another family's session
  // runs them at once.
  virtual void InitConnection();
  // Runs one statement on the session through the internal command. The
  // statements are the session's own (settings, transactions), so a session
  // still busy with another command's rows refuses them rather than running
  // them on an additional connection.
  virtual void ExecSQL(const WideString& text);
  // The internal command, of the current command class, made on first use.
  TKdCommand& GetCommand();
  // A query whose answer each session keeps (the ODBC layer's user name):
  // the first column of its first row. It rides with the set-up when that
  // runs on its own, and is otherwise asked when first wanted.
  void SetSessionQuery(const WideString& text) { FSessionQuery = text; }
  // The session query's answer, asked now when not known: empty when not
  // connected or when the server refused the query (that is kept). While the
  // session is busy with another command's rows an additional session is
  // asked; where none may be made (a transaction, MultipleConnections off)
  // the answer is empty and the query is asked again next time.
  WideString SessionQueryValue();
  // False when not connected or when "/* Check connection */" fails.
  bool CheckIsValid() override;
  void Ping() override;

  void SetIsolationLevel(TKdIsolationLevel value) override;
  // The server text: a host, or host and instance separated by a backslash.
  void SetServer(const WideString& value) override;
  // On an open connection an empty name raises "Changing database name to
  // default value is not allowed"; otherwise the session switches to it.
  virtual void SetDatabase(const WideString& value);
  // A new provider also brings its family's internal transaction.
  void SetProvider(TMSProvider value);
  bool CanChangeDatabase() override { return FProvider != TMSProvider::prCompact; }

  WideString GetServerVersion() override;
  WideString GetServerVersionFull() override;
  WideString GetClientVersion() override;
  WideString GetClientVersionFull();
  int32_t ServerMajorVer();
  int32_t ClientMajorVer();
  static bool IsCompactServerVersion(int32_t majorVersion) { return majorVersion == 3 || majorVersion == 4; }
  bool IsSQLAzureEdition();
  WideString GetServerEdition();
  // The first column of the first row of `text` as text (empty without one),
  // through a record set of the connection.
  WideString SelectFirstText(const WideString& text);
  // The session's transport failed or is gone (or was never made), or this
  // process is a child made by fork and the session its parent's.
  bool LinkLost() const;
  // This process is a child made by fork and the open session its parent's.
  bool OpenedInAnotherProcess() const;
  // Raises a link failure (an ETDSError with a transport code) when LinkLost,
  // naming why the driver closed the link when it did.
  void CheckLinkAlive();
  // TTDSProtocol::CheckPeerClosed on the session's link: before an answer given without
  // the server, a server gone since the last request is found (08S01, the session given up).
  void CheckPeerClosed();

  // Base settings, then host, instance, database, port, IP version,
  // provider and every option.
  void Assign(const TKdConnection& source) override;
  // Shares the source's session: its connector and connected state, never
  // freed or reconnected by this connection.
  void AssignConnect(TKdConnection* source) override;

  bool SetProp(int prop, const Variant& value) override;
  bool GetProp(int prop, Variant& value) override;

  TMSProvider Provider() const noexcept { return FProvider; }
  TIPVersion IPVersion() const noexcept { return FIPVersion; }
  const WideString& Host() const noexcept { return FHost; }
  const WideString& InstanceName() const noexcept { return FInstanceName; }
  int32_t Port() const noexcept { return FPort; }
  TMSSQLConnectionOptions& Options() noexcept { return FOptions; }
  const TMSSQLConnectionOptions& Options() const noexcept { return FOptions; }
  // The UDP port of the SQL Server Browser asked for named instances; 1434
  // except in tests, which run a Browser of their own.
  int32_t BrowserPort() const noexcept { return FBrowserPort; }
  void SetBrowserPort(int32_t value) noexcept { FBrowserPort = value; }

 protected:
  // The connector of the provider's family (GetMSSQLConnectorClass).
  virtual std::unique_ptr<TKdConnector> CreateConnector();

 private:
  void SetQuotedIdentifier(bool value);
  // Refuses while not connected or while another response is unread.
  void CheckSessionFree();
  // Another command's response is still being read.
  bool SessionBusy() const;
  // SelectFirstText without the check: a busy session sends the query to an
  // additional one.
  WideString FirstTextOf(const WideString& text);
  // The connector's connect and the session's set-up, within the login
  // time-out: past it, ETDSTimeoutError and the transport closed.
  void ConnectWithinTimeout(const WideString& connectString);
  void SetOwnConnector(std::unique_ptr<TKdConnector> connector);
  // Frees the internal command, or keeps it aside while an error is handled.
  void ReleaseCommand();
  // The set-up's statements in order, each ended by a semicolon (a WITH
  // after them needs it); stores the isolation level it sets.
  WideString SetUpText();
  // Runs the set-up, with the session query when there is one, on commands
  // of its own (a request of the internal command may be waiting for it).
  // A failure leaves it owed.
  void RunSetUp();
  // A command of the current class for the connection's own statements.
  std::unique_ptr<TKdCommand> NewOwnCommand();
  // A set-up that went with the last request is done, unless that request
  // was in trouble (an error, an attention): then it is owed again.
  void SettleCarriedSetUp() noexcept;
  // Whether `batch` may carry the set-up in front of it on this session.
  bool CanCarrySetUp(WideStringView batch) const;
  WideString BeforeRequest(const WideStringView* batch) override;
  void RequestTroubled() noexcept override;

  // Owed: goes with the next request; Carried: went with the last one;
  // Running: runs on its own now; Settled: done.
  enum class TSetUpState : uint8_t { ssSettled, ssOwed, ssCarried, ssRunning };

  bool FInGetServerEdition = false;
  std::unique_ptr<TKdCommand> FCommand;
  TKdCommandClass FCommandClass = nullptr;  // the class FCommand was made of
  std::vector<std::unique_ptr<TKdCommand>> FRetiredCommands;
  std::unique_ptr<TKdConnector> FOwnedConnector;  // set while this connection owns its session
  std::vector<std::unique_ptr<TKdConnector>> FRetiredConnectors;
  TKdConnector* FConnector = nullptr;
  TMSProvider FProvider = TMSProvider::prAuto;
  TIPVersion FIPVersion = TIPVersion::ivIPv4;
  WideString FHost;
  WideString FInstanceName;
  int32_t FPort = 1433;
  WideString FServerEdition;
  bool FIsSQLAzureEdition = false;
  TMSSQLConnectionOptions FOptions;
  int32_t FBrowserPort = SqlBrowserPort;
  WideString FSessionQuery;
  WideString FSessionQueryValue;
  bool FSessionQueryKnown = false;
  WideString FSetUpText;
  TSetUpState FSetUpState = TSetUpState::ssSettled;
  std::atomic<bool> FSetUpTroubled{false};  // set by the thread that cancels, too
};

}  // namespace tarnell
