#include "sqlserver/MSSQLConnection.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <type_traits>
#include <variant>

#include "convert/MSDataTypeMap.h"
#include "core/KdRecordSet.h"
#include "core/MemUtils.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLMetaData.h"
#include "sqlserver/MSSQLInfo.h"
#include "sqlserver/Tds7Transaction.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsCommandContext.h"
#include "sqlserver/TdsConnector.h"
#include "sqlserver/TdsLoader.h"
#include "sqlserver/TdsRecordSet.h"
#include "sqlserver/TdsWatchdog.h"

namespace tarnell {

namespace {

std::atomic<const TMSOLEDBFamily*> gOLEDBFamily{nullptr};

// The OLE DB class family serves every provider but the direct TDS client;
// its module registers it. Without it, or without the class asked for, the
// provider cannot be used.
[[noreturn]] void RaiseOLEDBNotAvailable() {
  throw Exception("The OLE DB provider family is not available in this build; use the direct provider");
}

// Whether the failure being handled is the transport's own read time-out.
bool TransportTimedOut() {
  try {
    throw;
  } catch (const ETDSError& e) {
    return e.TdsErrorCode == ETIMEDOUT;
  } catch (...) {
    return false;
  }
}

const TMSOLEDBFamily& OLEDBFamily() {
  const TMSOLEDBFamily* family = gOLEDBFamily.load(std::memory_order_acquire);
  if (family == nullptr) RaiseOLEDBNotAvailable();
  return *family;
}

template <class F>
F OLEDBClass(F TMSOLEDBFamily::*member) {
  F factory = OLEDBFamily().*member;
  if (factory == nullptr) RaiseOLEDBNotAvailable();
  return factory;
}

std::unique_ptr<TKdTransaction> NewOLEDBTransaction() { return OLEDBClass(&TMSOLEDBFamily::NewTransaction)(); }

const char16_t* IsolationLevelText(TKdIsolationLevel level) {
  switch (level) {
    case TKdIsolationLevel::ilReadCommitted: return u"SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
    case TKdIsolationLevel::ilReadUnCommitted: return u"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
    case TKdIsolationLevel::ilRepeatableRead: return u"SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
    case TKdIsolationLevel::ilIsolated: return u"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
    case TKdIsolationLevel::ilSnapshot: return u"SET TRANSACTION ISOLATION LEVEL SNAPSHOT";
    default: throw Exception("Unsupported transaction isolation level");
  }
}

WideString LowerAscii(WideString text) {
  for (char16_t& c : text)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
  return text;
}

// The options that are plain values, with whether GetProp answers them
// (the others are set-only and go to the base when read).
using TOptionMember = std::variant<bool TMSSQLConnectionOptions::*, int32_t TMSSQLConnectionOptions::*,
                                   WideString TMSSQLConnectionOptions::*>;
struct TOptionEntry {
  int Code;
  TOptionMember Member;
  bool Readable;
};
using O = TMSSQLConnectionOptions;
const TOptionEntry kOptionEntries[] = {
    {propConnectionTimeout, &O::ConnectionTimeout, true},
    {propLanguage, &O::Language, true},
    {propEncrypt, &O::Encrypt, true},
    {propNetworkLibrary, &O::NetworkLibrary, true},
    {propPacketSize, &O::PacketSize, true},
    {propBCDPrecision, &O::BCDPrecision, false},
    {propBCDScale, &O::BCDScale, false},
    {propApplicationName, &O::ApplicationName, true},
    {propWorkstationID, &O::WorkstationID, true},
    {propAutoTranslate, &O::AutoTranslate, true},
    {propPersistSecurityInfo, &O::PersistSecurityInfo, true},
    {propInitialFileName, &O::InitialFileName, true},
    {propMultipleActiveResultSets, &O::MultipleActiveResultSets, true},
    {propMultipleConnections, &O::MultipleConnections, true},
    {propOldPassword, &O::OldPassword, false},
    {propMaxDatabaseSize, &O::MaxDatabaseSize, true},
    {propFailoverPartner, &O::FailoverPartner, true},
    {propTrustServerCertificate, &O::TrustServerCertificate, true},
    {propTempFileDirectory, &O::TempFileDirectory, false},
    {propTempFileMaxSize, &O::TempFileMaxSize, false},
    {propDefaultLockEscalation, &O::DefaultLockEscalation, false},
    {propDefaultLockTimeout, &O::DefaultLockTimeout, true},
    {propAutoShrinkThreshold, &O::AutoShrinkThreshold, false},
    {propMaxBufferSize, &O::MaxBufferSize, false},
    {propFlushInterval, &O::FlushInterval, false},
    {propLockTimeout, &O::LockTimeout, false},
    {propLockEscalation, &O::LockEscalation, false},
    {propWideMemos, &O::WideMemos, false},
    {propSetLockTimeout, &O::SetLockTimeout, true},
    {propForceCreateDatabase, &O::ForceCreateDatabase, true},
};

const TOptionEntry* FindOption(int prop) {
  for (const TOptionEntry& entry : kOptionEntries)
    if (entry.Code == prop) return &entry;
  return nullptr;
}

void WriteOption(O& options, const TOptionMember& member, const Variant& value) {
  std::visit(
      [&](auto field) {
        using T = std::remove_reference_t<decltype(options.*field)>;
        if constexpr (std::is_same_v<T, bool>)
          options.*field = value.AsBoolean();
        else if constexpr (std::is_same_v<T, int32_t>)
          options.*field = value.AsInteger();
        else
          options.*field = value.AsString();
      },
      member);
}

Variant ReadOption(const O& options, const TOptionMember& member) {
  return std::visit([&](auto field) { return Variant(options.*field); }, member);
}

template <class E>
Variant Ordinal(E value) {
  return static_cast<int32_t>(value);
}

}  // namespace

void SetOLEDBFamily(const TMSOLEDBFamily* family) noexcept {
  gOLEDBFamily.store(family, std::memory_order_release);
}

TMSSQLConnection::~TMSSQLConnection() {
  try {
    Disconnect();
  } catch (const std::exception&) {
    // A destructor never throws; the session is gone either way.
  }
  // The transaction and the internal command let go of the session while the connector still lives.
  FInternalTransaction.reset();
  FCommand.reset();
  FRetiredCommands.clear();
}

void TMSSQLConnection::WipeSecrets() noexcept {
  TKdConnection::WipeSecrets();
  WipeText(FOptions.OldPassword);
}

TKdCommandClass TMSSQLConnection::GetCommandClass() const {
  if (FProvider != TMSProvider::prDirect) return OLEDBClass(&TMSOLEDBFamily::NewCommand);
  return NewCommandOf<TTDS7Command>;
}

TKdLoaderClass TMSSQLConnection::GetLoaderClass() const {
  if (FProvider != TMSProvider::prDirect) return OLEDBClass(&TMSOLEDBFamily::NewLoader);
  return [] { return std::unique_ptr<TKdLoader>(std::make_unique<TTDS7Loader>()); };
}

TKdRecordSetClass TMSSQLConnection::GetRecordSetClass() const {
  if (FProvider != TMSProvider::prDirect) return OLEDBClass(&TMSOLEDBFamily::NewRecordSet);
  return NewRecordSetOf<TTDS7RecordSet>;
}

TKdMetaDataClass TMSSQLConnection::GetMetaDataClass() const {
  if (FProvider != TMSProvider::prDirect) return OLEDBClass(&TMSOLEDBFamily::NewMetaData);
  return NewTDS7MetaData;
}

TKdMapRulesPtr TMSSQLConnection::NewMapRules() {
  return TKdMapRulesPtr(new TMSMapRules, [](TKdMapRules* rules) { delete rules; });
}

void TMSSQLConnection::InitCommandProp(TKdCommand& command) {
  command.SetProp(propCommandTimeout, Variant(FOptions.ConnectionTimeout));
}

TKdTransactionClass TMSSQLConnection::GetTransactionClass() const {
  return FProvider == TMSProvider::prDirect ? NewTransactionOf<TTDS7Transaction> : NewOLEDBTransaction;
}

std::unique_ptr<TSQLInfo> TMSSQLConnection::NewSQLInfo() { return std::make_unique<TMSSQLInfo>(); }

std::unique_ptr<TKdConnector> TMSSQLConnection::CreateConnector() {
  if (FProvider != TMSProvider::prDirect) return OLEDBClass(&TMSOLEDBFamily::NewConnector)(this);
  return std::make_unique<TTDS7Connector>(this);
}

void TMSSQLConnection::SetOwnConnector(std::unique_ptr<TKdConnector> connector) {
  // While an error is handled the old connector may still be on the stack
  // (a reconnect from inside its callback): it lives until the next connect.
  if (FInProcessError)
    FRetiredConnectors.push_back(std::move(FOwnedConnector));
  else
    FRetiredConnectors.clear();
  FOwnedConnector = std::move(connector);
  FConnector = FOwnedConnector.get();
}

void TMSSQLConnection::DtcEnlist(TKdTransaction* transaction) {
  KD_ASSERT(FConnector != nullptr, "no connector");
  FConnector->Enlist(transaction);
}

void TMSSQLConnection::DtcUnEnlist(TKdTransaction* transaction) {
  KD_ASSERT(FConnector != nullptr, "no connector");
  FConnector->UnEnlist(transaction);
}

void TMSSQLConnection::Connect(const WideString& connectString) {
  if (FConnected) return;
  try {
    if (FNativeConnection) SetOwnConnector(CreateConnector());
    KD_ASSERT(FConnector != nullptr, "no connector");
    ConnectWithinTimeout(connectString);
  } catch (const EFailOver&) {
    // The error hook reconnected and set the session up again.
  } catch (...) {
    FConnected = false;
    throw;
  }
}

void TMSSQLConnection::ConnectWithinTimeout(const WideString& connectString) {
  auto* session = FNativeConnection ? dynamic_cast<TTDSConnector*>(FConnector) : nullptr;
  const int seconds = session ? FOptions.ConnectionTimeout : 0;
  // The login time-out bounds the whole connect, the session's set-up
  // included: past it the transport is closed, and the read that waits on a
  // server that stopped in the middle of an answer fails.
  const auto start = std::chrono::steady_clock::now();
  TTDSWatchdog deadline(seconds, [session] { session->Protocol().AbortTransport(); });
  // A connect past the time-out leaves no transport open and is named with
  // the server and the step reached: a wrong address, a firewall and a
  // server that does not answer read differently.
  const auto failLate = [&] {
    session->Disconnect();
    throw ETDSTimeoutError("Login timeout expired (" + std::to_string(seconds) + " s)" +
                           session->Protocol().ConnectPlaceText());
  };
  try {
    FConnector->Connect();
    TKdConnection::Connect(connectString);
    InitConnection();
  } catch (const EFailOver&) {
    throw;
  } catch (...) {
    deadline.Stop();
    if (!session) throw;
    // The transport's reads wait as long as the whole connect may: one that
    // timed out ran into the login time-out, even where the socket's clock
    // ended it a few milliseconds before the deadline and the watchdog's.
    if (seconds > 0 && (deadline.Fired() || TransportTimedOut() ||
                        std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)))
      failLate();
    // A connect that failed leaves no transport open.
    session->Disconnect();
    throw;
  }
  // The time-out may pass after the last answer was read, while the connect
  // finishes: the transport it closed carries no session. Stop waits for a
  // closing that has begun, so a connect it finds unfired is whole.
  deadline.Stop();
  if (deadline.Fired()) failLate();
}

void TMSSQLConnection::Disconnect() {
  if (!FConnected) return;
  FConnected = false;
  if (FNativeConnection && FConnector != nullptr) FConnector->Disconnect();
}

void TMSSQLConnection::InitConnection() {
  ReleaseCommand();
  FServerEdition.clear();
  FIsSQLAzureEdition = false;
  FConnected = true;
  FSessionQueryValue.clear();
  FSessionQueryKnown = false;
  FSetUpText = SetUpText();
  auto* session = dynamic_cast<TTDSConnector*>(FConnector);
  if (session == nullptr) {
    RunSetUp();
    return;
  }
  FSetUpState = TSetUpState::ssOwed;
  session->Protocol().SetRequestHook(this);
}

WideString TMSSQLConnection::SetUpText() {
  WideString text;
  const auto add = [&text](WideStringView statement) {
    if (!text.empty()) text += u' ';
    text.append(statement);
    text += u';';
  };
  if (FProvider == TMSProvider::prDirect) add(u"SET NO_BROWSETABLE ON");
  if (!FOptions.QuotedIdentifier) add(u"SET QUOTED_IDENTIFIER OFF");
  if (FProvider != TMSProvider::prCompact && FOptions.SetLockTimeout)
    add(u"SET LOCK_TIMEOUT " + Utf8ToUtf16(std::to_string(FOptions.DefaultLockTimeout)));
  TKdIsolationLevel level = FIsolationLevel;
  if (level == TKdIsolationLevel::ilReadCommitted) {
    Variant value;
    GetInternalTransaction()->GetProp(propIsolationLevel, value);
    level = IsolationLevelFromVariant(value);
  }
  if (level != TKdIsolationLevel::ilReadCommitted) {
    const char16_t* statement = IsolationLevelText(level);
    if (FProvider != TMSProvider::prCompact) add(statement);
    TKdConnection::SetIsolationLevel(level);
  }
  return text;
}

void TMSSQLConnection::RunSetUp() {
  FSetUpState = TSetUpState::ssRunning;
  // An attention meanwhile (a statement's cancel reaches the set-up it
  // waits for) may have cut the set-up short: it stays owed.
  FSetUpTroubled = false;
  const auto exec = [this](const WideString& text) {
    std::unique_ptr<TKdCommand> command = NewOwnCommand();
    command->SetSQL(text);
    command->Execute();
  };
  try {
    if (FSessionQuery.empty()) {
      if (!FSetUpText.empty()) exec(FSetUpText);
    } else {
      try {
        FSessionQueryValue = SelectFirstText(FSetUpText.empty() ? FSessionQuery : FSetUpText + u" " + FSessionQuery);
      } catch (const ETDSError&) {
        // Which part failed is not told: the set-up runs again alone and
        // fails if it was the one; a refused query only costs its value.
        FSessionQueryValue.clear();
        if (!FSetUpText.empty()) exec(FSetUpText);
      }
      FSessionQueryKnown = true;
    }
  } catch (...) {
    FSetUpState = TSetUpState::ssOwed;
    throw;
  }
  FSetUpState = FSetUpTroubled.exchange(false) ? TSetUpState::ssOwed : TSetUpState::ssSettled;
}

void TMSSQLConnection::SettleCarriedSetUp() noexcept {
  if (FSetUpState != TSetUpState::ssCarried) return;
  FSetUpState = FSetUpTroubled.exchange(false) ? TSetUpState::ssOwed : TSetUpState::ssSettled;
}

namespace {

// Statements that need not open their batch. CREATE and ALTER of a procedure,
// view, trigger, function, rule, default or schema must, and so must a
// procedure called by its bare name.
bool StartsAStatementThatMayFollowOthers(int code, const WideString& word) {
  switch (code) {
    case lxSELECT: case lxINSERT: case lxUPDATE: case lxDELETE: case lxWITH: case lxDECLARE: case lxEXEC:
    case lxEXECUTE: case lxBEGIN: case lxCOMMIT: case lxROLLBACK: return true;
    case lcIdent:
      for (const char16_t* statement : {u"MERGE", u"IF", u"WHILE", u"USE", u"TRUNCATE", u"DROP", u"PRINT",
                                        u"RAISERROR", u"WAITFOR", u"SAVE"})
        if (SameTextAscii(word, statement)) return true;
      return false;
    default: return false;
  }
}

// A batch carries the set-up when it starts with a statement that may follow
// others (or holds no statement) and sets no option itself: after a failure
// the set-up runs again, which must not undo a setting of the batch's own.
bool BatchCanCarrySetUp(WideStringView batch) {
  TMSParser parser(batch);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  WideString lexem;
  int code = parser.GetNext(lexem);
  if (code != lcEnd && !StartsAStatementThatMayFollowOthers(code, lexem)) return false;
  for (; code != lcEnd; code = parser.GetNext(lexem))
    if (code == lxSET) return false;
  return true;
}

}  // namespace

bool TMSSQLConnection::CanCarrySetUp(WideStringView batch) const {
  // Under MARS a batch's settings reach the session when the batch ends, and
  // another statement's request may go before that.
  const auto* session = dynamic_cast<const TTDSConnector*>(FConnector);
  if (session == nullptr || session->ConnectionSettings().MultipleActiveResultSets) return false;
  return BatchCanCarrySetUp(batch);
}

WideString TMSSQLConnection::BeforeRequest(const WideStringView* batch) {
  SettleCarriedSetUp();
  if (FSetUpState != TSetUpState::ssOwed) return {};
  if (batch != nullptr && CanCarrySetUp(*batch)) {
    FSetUpTroubled = false;
    FSetUpState = TSetUpState::ssCarried;
    return FSetUpText + u" ";
  }
  RunSetUp();
  return {};
}

void TMSSQLConnection::RequestTroubled() noexcept { FSetUpTroubled = true; }

WideString TMSSQLConnection::SessionQueryValue() {
  if (!FConnected || FSessionQuery.empty() || FSessionQueryKnown) return FSessionQueryValue;
  if (SessionBusy()) {
    // Another session of the same login and database answers (the query
    // asks nothing of this session's state); where none may be made there
    // is no answer yet.
    WideString value = FirstTextOf(FSessionQuery);
    if (value.empty()) return value;
    FSessionQueryKnown = true;
    return FSessionQueryValue = std::move(value);
  }
  SettleCarriedSetUp();
  if (FSetUpState == TSetUpState::ssOwed) {
    RunSetUp();
    return FSessionQueryValue;
  }
  try {
    FSessionQueryValue = SelectFirstText(FSessionQuery);
  } catch (const ETDSError&) {
    FSessionQueryValue.clear();  // refused by the server: asking again would not help
  }
  FSessionQueryKnown = true;
  return FSessionQueryValue;
}

void TMSSQLConnection::CheckSessionFree() {
  if (!FConnected || FConnector == nullptr) throw ETDSError("Not connected to the server");
  auto* connector = dynamic_cast<TTDSConnector*>(FConnector);
  if (connector == nullptr) return;  // another family's session answers for itself
  if (connector->Protocol().Vio() == nullptr) throw ETDSError("Not connected to the server");
  // A new request in the middle of another response would put the session out of step.
  if (SessionBusy()) throw Exception("Connection is busy with results for another command");
}

bool TMSSQLConnection::SessionBusy() const {
  const auto* connector = dynamic_cast<const TTDSConnector*>(FConnector);
  return connector != nullptr && connector->Protocol().Vio() != nullptr && !connector->Protocol().IsLastPacket();
}

bool TMSSQLConnection::LinkLost() const {
  const auto* connector = dynamic_cast<TTDSConnector*>(FConnector);
  if (FConnected && connector == nullptr) return false;  // another family's session answers for itself
  return !FConnected || connector->Protocol().LinkLost();
}

bool TMSSQLConnection::OpenedInAnotherProcess() const {
  const auto* connector = dynamic_cast<TTDSConnector*>(FConnector);
  return FConnected && connector != nullptr && !connector->Protocol().OpenedHere();
}

void TMSSQLConnection::CheckLinkAlive() {
  if (!LinkLost()) return;
  // A session given up says why, as its requests do.
  if (auto* connector = dynamic_cast<TTDSConnector*>(FConnector); FConnected && connector != nullptr)
    connector->Protocol().RaiseLinkLost(this);
  ETDSError lost(std::string_view("The connection to the server is lost"));
  lost.TdsErrorCode = -1;
  throw lost;
}

void TMSSQLConnection::CheckPeerClosed() {
  if (auto* connector = dynamic_cast<TTDSConnector*>(FConnector); FConnected && connector != nullptr)
    connector->Protocol().CheckPeerClosed(this);
}

void TMSSQLConnection::ReleaseCommand() {
  // A reconnect from inside the internal command's own error path runs on
  // its stack: the command is kept until the next connect.
  if (FInProcessError) {
    if (FCommand) FRetiredCommands.push_back(std::move(FCommand));
  } else {
    FRetiredCommands.clear();
    FCommand.reset();
  }
}

std::unique_ptr<TKdCommand> TMSSQLConnection::NewOwnCommand() {
  std::unique_ptr<TKdCommand> command = GetCommandClass()();
  command->SetConnection(this);
  // The connection's own statements carry no parameter markers.
  command->SetProp(propScanParams, Variant(false));
  InitCommandProp(*command);
  return command;
}

TKdCommand& TMSSQLConnection::GetCommand() {
  const TKdCommandClass commandClass = GetCommandClass();
  if (FCommand && FCommandClass != commandClass) ReleaseCommand();
  if (!FCommand) {
    FCommand = NewOwnCommand();
    FCommandClass = commandClass;
  }
  return *FCommand;
}

void TMSSQLConnection::ExecSQL(const WideString& text) {
  CheckSessionFree();
  TKdCommand& command = GetCommand();
  command.SetCursorState(TCursorState::csInactive);
  command.SetSQL(text);
  command.Execute();
  // A statement of the session's own that an attention stopped is not done
  // (a statement's cancel reaches the begin of its transaction).
  if (const auto* tds = dynamic_cast<const TTDSCommand*>(&command); tds && tds->WasCancelled())
    throw ETDSCancelledError();
}

WideString TMSSQLConnection::SelectFirstText(const WideString& text) {
  CheckSessionFree();
  return FirstTextOf(text);
}

WideString TMSSQLConnection::FirstTextOf(const WideString& text) {
  std::unique_ptr<TKdRecordSet> recordSet;
  try {
    recordSet = OpenRecordSet(text);
  } catch (const ETDSError&) {
    throw;  // the server refused the text, or the session failed
  } catch (const EAssertionFailed&) {
    throw;
  } catch (const Exception&) {
    return {};  // a text that gives no result set (the record set drained it) has no first value
  }
  if (!recordSet || recordSet->Fields().Empty()) return {};
  const std::unique_ptr<uint8_t[]> record(recordSet->AllocRecBuf());
  recordSet->GetNextRecord(record.get());
  Variant value;
  recordSet->GetFieldAsVariant(*recordSet->Fields()[0], record.get(), value);
  return value.IsNull() ? WideString() : value.AsString();
}

bool TMSSQLConnection::CheckIsValid() {
  if (!FConnected) return FIsValid = false;
  try {
    ExecSQL(u"/* Check connection */");
    FIsValid = true;
  } catch (const std::exception&) {
    FIsValid = false;
  }
  return FIsValid;
}

void TMSSQLConnection::Ping() { ExecSQL(u"SELECT 1"); }

void TMSSQLConnection::SetIsolationLevel(TKdIsolationLevel value) {
  // Checked on a closed connection too, so that no level that cannot be set
  // waits for the next connect.
  const char16_t* text = IsolationLevelText(value);
  if (FConnected && FProvider != TMSProvider::prCompact) ExecSQL(text);
  TKdConnection::SetIsolationLevel(value);
}

void TMSSQLConnection::SetServer(const WideString& value) {
  TKdConnection::SetServer(value);
  const size_t slash = value.find(u'\\');
  FHost = value.substr(0, slash);
  FInstanceName = slash == WideString::npos ? WideString() : value.substr(slash + 1);
  // host\instance,port: the port stays with the host, where the server text's port is read.
  if (const size_t comma = FInstanceName.find(u','); comma != WideString::npos) {
    FHost += FInstanceName.substr(comma);
    FInstanceName.resize(comma);
  }
}

void TMSSQLConnection::SetDatabase(const WideString& value) {
  if (FConnected) {
    if (value.empty()) throw Exception("Changing database name to default value is not allowed");
    KD_ASSERT(FConnector != nullptr, "no connector");
    FConnector->SetDatabase(value);
  }
  // Stored once the session has switched, so it never names a database the server refused.
  FDatabase = value;
}

void TMSSQLConnection::SetProvider(TMSProvider value) {
  if (value == FProvider) return;
  const TMSProvider previous = FProvider;
  FProvider = value;
  try {
    if (FInternalTransaction && InternalTransactionClass() != GetTransactionClass())
      CreateInternalTransaction(GetTransactionClass());
  } catch (...) {
    FProvider = previous;  // the new family's transaction could not be made
    throw;
  }
}

void TMSSQLConnection::SetQuotedIdentifier(bool value) {
  if (value == FOptions.QuotedIdentifier) return;
  if (FConnected) ExecSQL(value ? u"SET QUOTED_IDENTIFIER ON" : u"SET QUOTED_IDENTIFIER OFF");
  FOptions.QuotedIdentifier = value;
}

WideString TMSSQLConnection::GetServerVersion() { return FConnector ? FConnector->ServerVersion() : WideString(); }

WideString TMSSQLConnection::GetServerVersionFull() {
  return FConnector ? FConnector->ServerName() + u" " + FConnector->ServerVersion() : WideString();
}

WideString TMSSQLConnection::GetClientVersion() { return FConnector ? FConnector->GetClientVersion() : WideString(); }

WideString TMSSQLConnection::GetClientVersionFull() {
  return FConnector ? FConnector->GetClientVersionFull() : WideString();
}

int32_t TMSSQLConnection::ServerMajorVer() { return FConnector ? FConnector->ServerMajorVersion() : 0; }

int32_t TMSSQLConnection::ClientMajorVer() { return FConnector ? FConnector->GetClientMajorVersion() : 0; }

bool TMSSQLConnection::IsSQLAzureEdition() {
  if (!FIsSQLAzureEdition && FServerEdition.empty())
    FIsSQLAzureEdition = LowerAscii(GetServerEdition()) == u"sql azure";
  return FIsSQLAzureEdition;
}

WideString TMSSQLConnection::GetServerEdition() {
  if (FProvider == TMSProvider::prCompact) return u"compact edition";
  if (FServerEdition.empty() && !FInGetServerEdition) {
    FInGetServerEdition = true;
    try {
      FServerEdition = SelectFirstText(u"SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))");
    } catch (...) {
      FInGetServerEdition = false;
      throw;
    }
    FInGetServerEdition = false;
  }
  return FServerEdition;
}

void TMSSQLConnection::Assign(const TKdConnection& source) {
  TKdConnection::Assign(source);
  const auto* ms = dynamic_cast<const TMSSQLConnection*>(&source);
  if (ms == nullptr) return;
  FHost = ms->FHost;
  FInstanceName = ms->FInstanceName;
  FDatabase = ms->FDatabase;
  FPort = ms->FPort;
  FIPVersion = ms->FIPVersion;
  SetProvider(ms->FProvider);
  FOptions = ms->FOptions;
  FBrowserPort = ms->FBrowserPort;
}

void TMSSQLConnection::AssignConnect(TKdConnection* source) {
  if (source == this) return;
  Disconnect();
  if (source == nullptr) return;
  Assign(*source);
  GetInternalTransaction()->AssignConnect(source->GetInternalTransaction());
  FOwnedConnector.reset();
  FConnector = source->GetConnector();
  FConnected = source->GetConnected();
  FNativeConnection = false;
}

bool TMSSQLConnection::SetProp(int prop, const Variant& value) {
  if (const TOptionEntry* option = FindOption(prop)) {
    WriteOption(FOptions, option->Member, value);
    return true;
  }
  switch (prop) {
    case propDatabase: SetDatabase(value.AsString()); return true;
    case propPort: FPort = value.AsInteger(); return true;
    case propIPVersion: FIPVersion = EnumFromVariant(prop, value, TIPVersion::ivIPBoth); return true;
    case propAuthentication:
      FOptions.Authentication = EnumFromVariant(prop, value, TMSAuthentication::auServer);
      return true;
    case propQuotedIdentifier: SetQuotedIdentifier(value.AsBoolean()); return true;
    case propProvider: SetProvider(EnumFromVariant(prop, value, TMSProvider::prDirect)); return true;
    case propTransactionCommitMode:
      FOptions.TransactionCommitMode = EnumFromVariant(prop, value, TCompactCommitMode::cmSynchCommit);
      return true;
    case propInitMode: FOptions.InitMode = EnumFromVariant(prop, value, TMSInitMode::imShareRead); return true;
    case propCompactVersion:
      FOptions.CompactVersion = EnumFromVariant(prop, value, TCompactVersion::cv40);
      return true;
    case propNativeClientVersion:
      FOptions.NativeClientVersion = EnumFromVariant(prop, value, TNativeClientVersion::nc2012);
      return true;
    case propLocaleIdentifier:
      FOptions.LocaleIdentifier = static_cast<int32_t>(value.AsInt64());  // given in 64 bits, kept in 32
      return true;
    case propApplicationIntent:
      FOptions.ApplicationIntent = EnumFromVariant(prop, value, TApplicationIntent::aiReadOnly);
      return true;
    default: return TKdConnection::SetProp(prop, value);
  }
}

bool TMSSQLConnection::GetProp(int prop, Variant& value) {
  value = Variant();
  if (const TOptionEntry* option = FindOption(prop); option != nullptr && option->Readable) {
    value = ReadOption(FOptions, option->Member);
    return true;
  }
  switch (prop) {
    case propDatabase: value = FDatabase; return true;
    case propPort: value = FPort; return true;
    case propIPVersion: value = Ordinal(FIPVersion); return true;
    case propAuthentication: value = Ordinal(FOptions.Authentication); return true;
    case propQuotedIdentifier: value = FOptions.QuotedIdentifier; return true;
    case propProvider: value = Ordinal(FProvider); return true;
    case propApplicationIntent: value = Ordinal(FOptions.ApplicationIntent); return true;
    default: return TKdConnection::GetProp(prop, value);
  }
}

}  // namespace tarnell
