#include "sqlserver/TdsConnector.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/KdParser.h"
#include "core/MemUtils.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/MSSQLInfo.h"
#include "sqlserver/TdsBrowser.h"

namespace tarnell {

namespace {

WideString EnvironmentText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? WideString() : Utf8ToUtf16(value);
}

// The user the process runs as: the stand-in for the Windows user name.
WideString CurrentUserName() {
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) RaiseLastOSError(rc != 0 ? rc : ENOENT);
  WideString name = Utf8ToUtf16(entry.pw_name);
  if (name.size() > 1024) name.resize(1024);
  return name;
}

// The port after the comma of a server text: digits only, 1 to 65535.
int32_t PortNumber(const WideString& text, const WideString& server) {
  int32_t port = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - u'0');
  }
  if (port < 1 || port > 65535)
    throw EConvertError("Server '" + Utf16ToUtf8(server) + "': port '" + Utf16ToUtf8(text) +
                        "' is not a number from 1 to 65535");
  return port;
}

// The TCP port of the connection's named instance, asked of the host's Browser. An
// instance the Browser does not name is an error: port 1433 may be another server.
// The default instance's own name keeps 1433 when the Browser does not answer.
int32_t InstancePort(const WideString& host, const TMSSQLConnection& owner) {
  const WideString& instance = owner.InstanceName();
  const int32_t port = GetInstancePort(host, instance, owner.IPVersion(), owner.BrowserPort());
  if (port != 0 || SameTextAscii(instance, DefaultInstanceName)) return port;
  throw Exception("Instance '" + Utf16ToUtf8(instance) + "' on '" + Utf16ToUtf8(host) +
                  "' not found: the SQL Server Browser (UDP port " + std::to_string(owner.BrowserPort()) +
                  ") gave no TCP port for it");
}

}  // namespace

void ParseServerName(const WideString& text, WideString& host, int32_t& port) {
  TSQLParser parser(text);
  parser.SetOmitBlank(true);
  parser.SetOmitComment(true);
  parser.SetQuotedString(true);
  parser.SetOmitKeywords(true);
  parser.SetUppered(false);
  enum class State { Start, ExpectColon, Host } state = State::Start;
  WideString result = text;
  for (int code = parser.GetNextToken(); code != lcEnd; code = parser.GetNextToken()) {
    const WideString& lexem = parser.Lexem();
    switch (state) {
      case State::Start:
        if (code == lcIdent && SameTextAscii(lexem, u"TCP")) {
          state = State::ExpectColon;
        } else if (code == lcIdent || code == lcNumber) {
          // A number starts an IPv4 address, whose port is read as a name's is.
          result = lexem;
          state = State::Host;
        } else {
          host = text;
          return;
        }
        break;
      case State::ExpectColon:
        if (code != lxColon) {
          host = text;
          return;
        }
        result.clear();
        state = State::Host;
        break;
      case State::Host:
        if (code == lxComma) {
          // Everything after the comma is the port: a mistyped one must not lead to another.
          port = PortNumber(Trim(text.substr(static_cast<size_t>(parser.CurrPos()))), text);
          host = std::move(result);
          return;
        }
        result += lexem;
        break;
    }
  }
  host = std::move(result);
}

WideString UseDatabaseText(const WideString& database) { return u"USE " + TMSSQLInfo().Quote(database); }

// ---- TTDSConnector ----

TTDSConnector::TTDSConnector(TKdConnection* owner, std::unique_ptr<TTDSProtocol> protocol)
    : TKdConnector(owner), FProtocol(std::move(protocol)) {}

TTDSConnector::~TTDSConnector() { WipeText(FConnectionSettings.Password); }

std::exception_ptr TTDSConnector::CloneException(const Exception& e) {
  // The whole error, its server facts included, so the caller's thread
  // reports what the worker saw.
  if (const auto* protocolError = dynamic_cast<const ETDSProtocolError*>(&e))
    return std::make_exception_ptr(*protocolError);
  if (const auto* tdsError = dynamic_cast<const ETDSError*>(&e)) return std::make_exception_ptr(*tdsError);
  return TKdConnector::CloneException(e);
}

void TTDSConnector::Connect() {
  struct TLoginScope {
    bool& Flag;
    explicit TLoginScope(bool& flag) : Flag(flag) { Flag = true; }
    ~TLoginScope() { Flag = false; }
  } login(FLoggingIn);
  try {
    if (FProtocol->Vio() == nullptr) CreateVio();
    FProtocol->Connect(
        FConnectionSettings, GetEncrypt(),
        [this](const TTDSServerErrorContext& message, void* component) { ServerInfoHandler(message, component); },
        [this](const std::vector<TTDSServerErrorContext>& messages, void* component) {
          ServerErrorHandler(messages, component);
        },
        [this](int32_t errorCode, const WideString& message, void* component) {
          SocketErrorHandler(errorCode, message, component);
        });
  } catch (...) {
    FProtocol->FreeVio();
    throw;
  }
}

void TTDSConnector::Disconnect() {
  // A connection that shares this session leaves the transport to its owner.
  if (FOwner->NativeConnection()) FProtocol->FreeVio();
}

void TTDSConnector::CreateVio() {
  FProtocol->CreateVio(FConnectionSettings.HostName, FConnectionSettings.Port, FSSHOptions, FSSLOptions,
                       FHttpOptions, GetIPVersion());
  FProtocol->OnTokenLoginAck = [this](const WideString& programName, const WideString& versionText, int major,
                                      int minor) { LoginAckHandler(programName, versionText, major, minor); };
}

WideString TTDSConnector::GetClientVersion() {
  const int version = FProtocol->GetProtocolVersion();
  return Utf8ToUtf16(std::to_string(version >> 8) + "." + std::to_string(version & 0x0F));
}

int32_t TTDSConnector::GetClientMajorVersion() { return FProtocol->GetProtocolVersion() >> 8; }

void TTDSConnector::RaiseThroughOwner(const ETDSError& e) {
  bool fail = true;
  // The hook may reconnect, which can replace this connector: nothing of it
  // is touched once the hook has run.
  if (FOwner->OnError()) FOwner->DoError(e, fail);
  if (fail) throw e;
  throw EAbort();
}

void TTDSConnector::InformOwner(const ETDSError& e) {
  if (FOwner->OnInfoMessage()) FOwner->OnInfoMessage()(e);
}

void TTDSConnector::SocketErrorHandler(int32_t errorCode, const WideString& message, void*) {
  ETDSError e(message);
  e.TdsErrorCode = errorCode;
  if (errorCode != 0) RaiseThroughOwner(e);
  InformOwner(e);
}

void TTDSConnector::ServerErrorHandler(const std::vector<TTDSServerErrorContext>& messages, void*) {
  const ETDSError e = ETDSError::FromServerMessages(messages);
  const auto highest = std::max_element(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    return a.SeverityClass < b.SeverityClass;
  });
  if (highest->IsError()) {
    if (TTDSRequestHook* hook = FProtocol->RequestHook()) hook->RequestTroubled();
    RaiseThroughOwner(e);
  }
  InformOwner(e);
}

void TTDSConnector::ServerInfoHandler(const TTDSServerErrorContext& message, void*) {
  if (FLoggingIn) return;
  InformOwner(ETDSError::FromServerMessages({message}));
}

void TTDSConnector::LoginAckHandler(const WideString& programName, const WideString& versionText, int major,
                                    int minor) {
  FServerName = programName;
  FServerVersion = versionText;
  FServerMajorVersion = major;
  FServerMinorVersion = minor;
}

// ---- TTDS7Connector ----

TTDS7Connector::TTDS7Connector(TMSSQLConnection* owner)
    : TTDSConnector(owner, std::make_unique<TTDS7Protocol>()) {
  SetSecureOptions(&owner->HttpOptions(), &owner->SSLOptions(), &owner->SSHOptions());
  FillConnectionSettings();
}

TMSSQLConnection& TTDS7Connector::Owner() const noexcept { return static_cast<TMSSQLConnection&>(*FOwner); }

TIPVersion TTDS7Connector::GetIPVersion() { return Owner().IPVersion(); }
bool TTDS7Connector::GetEncrypt() { return Owner().Options().Encrypt; }
bool TTDS7Connector::MultipleConnectionsSupported() { return Owner().Options().MultipleConnections; }

void TTDS7Connector::FillConnectionSettings() {
  const TMSSQLConnection& owner = Owner();
  const TMSSQLConnectionOptions& options = owner.Options();
  TTDSConnectionSettings& s = FConnectionSettings;
  s.Username = owner.GetUsername();
  s.Password = owner.GetPassword();
  s.Domain = EnvironmentText("USERDOMAIN");
  s.IsWindowsAuthentication = options.Authentication == TMSAuthentication::auWindows;
  if (s.IsWindowsAuthentication) {
    // The login stands in for the logon session (see TTDS7SSPI): its user,
    // or the process's user when it names none.
    if (s.Username.empty()) s.Username = CurrentUserName();
    if (const size_t slash = s.Username.find(u'\\'); slash != WideString::npos) {
      s.Domain = s.Username.substr(0, slash);
      s.Username.erase(0, slash + 1);
    }
  }

  WideString host;
  int32_t port = owner.Port();
  // 0 stands for the default port (1433, or the named instance's).
  if (port < 0 || port > 65535)
    throw EConvertError("Port '" + std::to_string(port) + "' is not a number from 1 to 65535");
  ParseServerName(owner.Host(), host, port);
  if ((port == 0 || port == 1433) && !owner.InstanceName().empty()) port = InstancePort(host, owner);
  if (port == 0) port = 1433;
  if (SameTextAscii(host, u"(local)")) host = u"localhost";

  s.ApplicationName = options.ApplicationName;
  s.InstanceName = owner.InstanceName();
  s.HostName = host;
  s.Language.clear();
  s.Database = owner.Database();
  s.Port = port;
  s.TrustServerCertificate = options.TrustServerCertificate;
  s.MultipleActiveResultSets = options.MultipleActiveResultSets;
  s.ApplicationReadOnly = options.ApplicationIntent == TApplicationIntent::aiReadOnly;
}

void TTDS7Connector::CreateVio() {
  TTDSConnector::CreateVio();
  const TMSSQLConnectionOptions& options = Owner().Options();
  FProtocol->SetPacketSize(std::min(options.PacketSize, MaxRequestedPacketSize));
  FProtocol->OnEnvChangeSqlCollation = [this](const Bytes& newValue, const Bytes& oldValue) {
    CollationHandler(newValue, oldValue);
  };
  FProtocol->OnEnvChangeDatabase = [this](const WideString& newValue, const WideString&) {
    FSessionDatabase = newValue;
  };
  FProtocol->SetVioTimeout(options.ConnectionTimeout);
  Tds7Protocol().SetClientInterfaceName(u"ODBC");
}

void TTDS7Connector::CollationHandler(const Bytes& newValue, const Bytes&) {
  // The protocol has checked the collation's length before it calls here.
  if (newValue.size() < 3) return;
  // The locale is the low 20 bits; the rest of the third byte holds comparison flags.
  Owner().Options().LocaleIdentifier = (newValue[0] | (newValue[1] << 8) | (newValue[2] << 16)) & 0xFFFFF;
}

void TTDS7Connector::SetDatabase(const WideString& value) {
  TMSSQLConnection& owner = Owner();
  const WideString previous = FConnectionSettings.Database;
  FConnectionSettings.Database = value;
  try {
    if (owner.IsSQLAzureEdition()) {
      // No USE there: a new login names the database.
      Disconnect();
      Connect();
      owner.InitConnection();
    } else {
      owner.ExecSQL(UseDatabaseText(value));
    }
  } catch (...) {
    // A later reconnect must not go to a database the server refused.
    FConnectionSettings.Database = previous;
    throw;
  }
}

}  // namespace tarnell
