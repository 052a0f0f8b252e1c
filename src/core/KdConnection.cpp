/*
 * Supplies the behaviour database connections share, for a dialect to build on: login settings and
 * options, helper objects, property codes and recovery from errors. The SQL information, the type
 * map and the internal transaction are made on first use and kept by the connection. ExecCommand
 * and OpenRecordSet run a text through the dialect's command and record set classes, which must be
 * supplied. DoError hands an error to the application's handler and, when asked, loops through
 * reconnect attempts; FInProcessError keeps errors raised meanwhile from starting a second loop.
 */
#include "core/KdConnection.h"

#include <variant>

#include "core/KdDateUtils.h"
#include "core/MemUtils.h"
#include "core/KdParser.h"
#include "core/KdRecordSet.h"
#include "core/MTSCall.h"

namespace tarnell {

// --- TKdConnector ---

std::exception_ptr TKdConnector::CloneException(const Exception& e) {
  // A failed internal check stays one: its text is never shown as a message.
  if (const auto* assertion = dynamic_cast<const EAssertionFailed*>(&e)) return std::make_exception_ptr(*assertion);
  // Only the message survives: a derived class comes back as a plain Exception without its extra
  // fields.
  return std::make_exception_ptr(Exception(e.Message()));
}

void TKdConnector::Enlist(TKdTransaction*) { RaiseDtcNotSupported(); }
void TKdConnector::UnEnlist(TKdTransaction*) { RaiseDtcNotSupported(); }

// The options are kept by address, so they must outlive their use by the connector.
void TKdConnector::SetSecureOptions(THttpOptions* httpOptions, TSSLOptions* sslOptions, TSSHOptions* sshOptions) {
  FHttpOptions = httpOptions;
  FSSLOptions = sslOptions;
  FSSHOptions = sshOptions;
}

// --- TKdConnection ---

TKdConnection::~TKdConnection() { WipeSecrets(); }

// The destructor relies on this list, so a password field added to the options belongs in it too.
void TKdConnection::WipeSecrets() noexcept {
  for (WideString* secret : {&FPassword, &FHttpOptions.Password, &FHttpOptions.ProxyOptions.Password,
                             &FSSHOptions.Password})
    WipeText(*secret);
}

void TKdConnection::SetPassword(const WideString& value) {
  // Wiped before the assignment, which may move to a new buffer and free the old one with the
  // former password still in it.
  WipeText(FPassword);
  FPassword = value;
}

std::unique_ptr<TSQLInfo> TKdConnection::NewSQLInfo() { return std::make_unique<TSQLInfo>(CreateParser<TSQLParser>); }

TKdMapRulesPtr TKdConnection::NewMapRules() { return TKdMapRulesPtr(nullptr, nullptr); }

TKdCommandClass TKdConnection::GetCommandClass() const { RaiseAssertion("Must be overrided", __FILE__, __LINE__); }
TKdRecordSetClass TKdConnection::GetRecordSetClass() const {
  RaiseAssertion("Must be overrided", __FILE__, __LINE__);
}
TKdLoaderClass TKdConnection::GetLoaderClass() const { RaiseAssertion("Must be overrided", __FILE__, __LINE__); }
TKdMetaDataClass TKdConnection::GetMetaDataClass() const {
  RaiseAssertion("Must be overrided", __FILE__, __LINE__);
}

void TKdConnection::InitRecordSetProp(TKdRecordSet& recordSet) {
  recordSet.SetProp(propFlatBuffers, false);
  recordSet.SetProp(propLongStrings, true);
  recordSet.SetProp(propFetchAll, true);
}

// The connection is set before the text, so that TKdCommand's parameter scan uses this
// connection's SQL information. InitCommandProp comes after SetSQL: the scan has already run with
// the command's own defaults.
void TKdConnection::ExecCommand(const WideString& sql) {
  std::unique_ptr<TKdCommand> command = GetCommandClass()();
  command->SetConnection(this);
  command->SetComponent(FComponent);
  command->SetSQL(sql);
  InitCommandProp(*command);
  command->Execute();
}

// Answers null when the result has no rows, so callers must test the pointer before reading. The
// properties are set before Open; propFetchAll matters here because RecordCount is read right
// after it.
std::unique_ptr<TKdRecordSet> TKdConnection::OpenRecordSet(const WideString& sql) {
  std::unique_ptr<TKdRecordSet> recordSet = GetRecordSetClass()();
  recordSet->SetConnection(this);
  recordSet->SetSQL(sql);
  InitRecordSetProp(*recordSet);
  recordSet->Open();
  if (recordSet->RecordCount() == 0) return nullptr;
  return recordSet;
}

void TKdConnection::DtcEnlist(TKdTransaction*) { RaiseDtcNotSupported(); }
void TKdConnection::DtcUnEnlist(TKdTransaction*) { RaiseDtcNotSupported(); }

Ref<TSharedObject> TKdConnection::CreateObject(uint16_t, TKdTransaction*) { RaiseNotSupported(); }

// Opens nothing by itself and leaves FConnected alone. Both SetConnected and ReconnectOnce pass an
// empty text.
void TKdConnection::Connect(const WideString&) {
  FConnectionTime = GetTickCount();
  FIsValid = true;
}

// The present state is not checked: setting true on an open connection calls Connect again.
void TKdConnection::SetConnected(bool value) {
  if (value)
    Connect(WideString());
  else
    Disconnect();
}

// Copies what is needed to log in alike, with the callbacks. Auto-commit, isolation level, sort
// type and the internal transaction stay the target's own.
void TKdConnection::Assign(const TKdConnection& source) {
  FServer = source.FServer;
  FUsername = source.FUsername;
  FPassword = source.FPassword;
  FEnableBCD = source.FEnableBCD;
  FEnableFMTBCD = source.FEnableFMTBCD;
  FOnError = source.FOnError;
  FOnInfoMessage = source.FOnInfoMessage;
  FIOHandler = source.FIOHandler;
  FHttpOptions.Assign(source.FHttpOptions);
  FSSHOptions.Assign(source.FSSHOptions);
  FSSLOptions.Assign(source.FSSLOptions);
}

// The connection keeps ownership; the pointer holds until CreateInternalTransaction puts another
// transaction in its place.
TKdTransaction* TKdConnection::GetInternalTransaction() {
  if (!FInternalTransaction) CreateInternalTransaction(GetTransactionClass());
  return FInternalTransaction.get();
}

void TKdConnection::CreateInternalTransaction(TKdTransactionClass transactionClass) {
  std::unique_ptr<TKdTransaction> transaction = transactionClass();  // may refuse: nothing changes then
  transaction->AddConnection(this);
  FInternalTransaction = std::move(transaction);
  FInternalTransactionClass = transactionClass;
}

TSQLInfo& TKdConnection::SQLInfo() {
  if (!FSQLInfo) FSQLInfo = NewSQLInfo();
  return *FSQLInfo;
}

TKdMapRules* TKdConnection::DataTypeMap() {
  // A flag, not the pointer, tells whether the map was made, since NewMapRules may answer null, as
  // it does here; testing the pointer would call it again each time.
  if (!FDataTypeMapMade) {
    FDataTypeMap = NewMapRules();
    FDataTypeMapMade = true;
  }
  return FDataTypeMap.get();
}

// --- Error hook and reconnect loop ---

void TKdConnection::DoError(const Exception& e, bool& fail) {
  // The handler sees attempt 0 first, with reconnect false. If it asks for a reconnect and that
  // fails, it is called again with attempt 1 and reconnect already true: leaving it so tries once
  // more, clearing it gives up and reports the reconnect error. Without a handler the loop ends on
  // its first pass and `fail` stays as the caller set it.
  int32_t attempt = 0;
  while (!FInProcessError) {
    bool reconnect = attempt > 0;
    bool reexecute = false;
    TConnLostCause cause = TConnLostCause::clUnknown;
    if (FOnError) {
      FInProcessError = true;
      try {
        FOnError(e, fail, reconnect, reexecute, attempt, cause);
      } catch (...) {
        // Left set, the flag would make later errors skip the handler altogether.
        FInProcessError = false;
        throw;
      }
      FInProcessError = false;
    }
    if (reconnect) {
      FReconnected = false;
      // Errors that Disconnect or Connect pass to DoError return at once while this is set.
      FInProcessError = true;
      ReconnectOnce(attempt);
      FInProcessError = false;
      // Leaves by exception, so that the caller can run the interrupted operation again on the new
      // session.
      if (FReconnected && reexecute) throw EFailOver(cause);
      ++attempt;
    }
    if (!reconnect && attempt > 0 && !FReconnected && FOnReconnectError) ReportReconnectError();
    if (!reconnect || FReconnected) break;
  }
}

// One reconnect: the first attempt disconnects with the login time-out
// lowered to a second; every attempt connects again. Failures are the
// handler's business on its next pass, so they are swallowed here.
void TKdConnection::ReconnectOnce(int32_t attempt) {
  if (attempt == 0) {
    try {
      Variant timeout;
      // The value to restore comes from GetProp, which answers 0 in this class; a dialect that
      // stores a time-out must answer it there, or the restore would write 0.
      GetProp(propConnectionTimeout, timeout);
      SetProp(propConnectionTimeout, int32_t{1});
      try {
        Disconnect();
      } catch (...) {
        // The lowered time-out must not outlast a failed Disconnect; the outer handler then
        // swallows the error and Connect is still tried.
        SetProp(propConnectionTimeout, timeout);
        throw;
      }
      SetProp(propConnectionTimeout, timeout);
    } catch (const std::exception&) {
    }
  }
  try {
    Connect(WideString());
    if (FOnReconnectSuccess) FOnReconnectSuccess();
    // Set last, so a success callback that throws a std::exception makes the attempt count as
    // failed.
    FReconnected = true;
  } catch (const std::exception&) {
  }
}

// The reconnect-error callback sees the connection as connected while it runs.
void TKdConnection::ReportReconnectError() noexcept {
  FInProcessError = true;
  FConnected = true;
  try {
    FOnReconnectError();
  } catch (...) {
  }
  FConnected = false;
  FInProcessError = false;
}

// --- Property codes ---

namespace {

using TOptionField = std::variant<std::monostate, bool*, int*, WideString*>;

// Maps a property code to the address of its option field, so that reading and writing share one
// table. The empty alternative means the code is no option; both visitors answer false for it and
// the caller raises.
TOptionField OptionField(int prop, THttpOptions& http, TSSLOptions& ssl, TSSHOptions& ssh) {
  switch (prop) {
    case propHttpEnabled: return &http.Enabled;
    case propHttpUrl: return &http.Url;
    case propHttpUsername: return &http.Username;
    case propHttpPassword: return &http.Password;
    case propHttpTrustServerCertificate: return &http.TrustServerCertificate;
    case propProxyHostname: return &http.ProxyOptions.Hostname;
    case propProxyPort: return &http.ProxyOptions.Port;
    case propProxyUsername: return &http.ProxyOptions.Username;
    case propProxyPassword: return &http.ProxyOptions.Password;
    case propSSLEnabled: return &ssl.Enabled;
    case propSSLCA: return &ssl.CA;
    case propSSLCert: return &ssl.Cert;
    case propSSLKey: return &ssl.Key;
    case propSSLCipher: return &ssl.Cipher;
    case propSSLIgnoreServerCertificateValidity: return &ssl.IgnoreServerCertificateValidity;
    case propSSLIgnoreServerCertificateConstraints: return &ssl.IgnoreServerCertificateConstraints;
    case propSSLTrustServerCertificate: return &ssl.TrustServerCertificate;
    case propSSHEnabled: return &ssh.Enabled;
    case propSSHHostname: return &ssh.Hostname;
    case propSSHPort: return &ssh.Port;
    case propSSHUsername: return &ssh.Username;
    case propSSHPassword: return &ssh.Password;
    case propSSHClientKey: return &ssh.ClientKey;
    case propSSHServerKey: return &ssh.ServerKey;
    case propSSHPath: return &ssh.Path;
    default: return {};
  }
}

// A field type added to TOptionField needs an overload here and in TOptionReader, or std::visit
// does not compile. A conversion that throws leaves the field as it was.
struct TOptionWriter {
  const Variant& Value;
  bool operator()(std::monostate) const { return false; }
  bool operator()(bool* field) const { return *field = Value.AsBoolean(), true; }
  bool operator()(int* field) const { return *field = Value.AsInteger(), true; }
  bool operator()(WideString* field) const { return *field = Value.AsString(), true; }
};

struct TOptionReader {
  Variant& Value;
  bool operator()(std::monostate) const { return false; }
  bool operator()(bool* field) const { return Value = *field, true; }
  bool operator()(int* field) const { return Value = int32_t{*field}, true; }
  bool operator()(WideString* field) const { return Value = *field, true; }
};

}  // namespace

bool TKdConnection::SetProp(int prop, const Variant& value) {
  switch (prop) {
    case propUsername: SetUsername(value.AsString()); return true;
    case propPassword: {
      WideString password = value.AsString();
      // Clears the local copy on every way out, also when SetPassword throws.
      TWipeTextsOnExit wipe{&password};
      SetPassword(password);
      return true;
    }
    case propServer: SetServer(value.AsString()); return true;
    case propConnectionTimeout:
    case propDatabase:
    case propPort:
      return true;  // accepted; the dialect's connection stores them
    case propAutoCommit: FAutoCommit = value.AsBoolean(); return true;
    case propConvertEOL: FConvertEOL = value.AsBoolean(); return true;
    case propDisconnectedMode: FDisconnectedMode = value.AsBoolean(); return true;
    case propIsolationLevel: SetIsolationLevel(IsolationLevelFromVariant(value)); return true;
    case propEnableBCD: FEnableBCD = value.AsBoolean(); return true;
    case propEnableFMTBCD: FEnableFMTBCD = value.AsBoolean(); return true;
    case propDefaultSortType:
      FDefaultSortType = EnumFromVariant(prop, value, TSortType::stBinary);
      return true;
    default:
      if (std::visit(TOptionWriter{value}, OptionField(prop, FHttpOptions, FSSLOptions, FSSHOptions))) return true;
      RaiseUnknownPropCode(prop);
  }
}

// Not the mirror of SetProp: propDatabase, propPort, propConvertEOL and propDefaultSortType, among
// others, are accepted there but raise here, while propMaxStringSize can be read but not set.
bool TKdConnection::GetProp(int prop, Variant& value) {
  switch (prop) {
    case propUsername: value = FUsername; return true;
    case propPassword: value = FPassword; return true;
    case propServer: value = FServer; return true;
    case propConnectionTimeout:
    case propMaxStringSize:
    case propReserved35:
      value = int32_t{0};  // fixed
      return true;
    case propAutoCommit: value = FAutoCommit; return true;
    case propIsolationLevel: value = static_cast<int32_t>(FIsolationLevel); return true;
    default:
      if (std::visit(TOptionReader{value}, OptionField(prop, FHttpOptions, FSSLOptions, FSSHOptions))) return true;
      RaiseUnknownPropCode(prop);
  }
}

}  // namespace tarnell
