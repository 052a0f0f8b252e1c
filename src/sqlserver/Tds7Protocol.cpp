#include "sqlserver/Tds7Protocol.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/KdCodePage.h"
#include "core/KdNeverDestroyed.h"
#include "core/MemUtils.h"
#include "tls/TdsSSLClient.h"
#include "tls/TdsTls12Handshake.h"

namespace tarnell {

namespace {

// PRELOGIN option tokens.
constexpr uint8_t PreLoginVersion = 0x00;
constexpr uint8_t PreLoginEncryption = 0x01;
constexpr uint8_t PreLoginInstOpt = 0x02;
constexpr uint8_t PreLoginThreadId = 0x03;
constexpr uint8_t PreLoginMars = 0x04;
constexpr uint8_t PreLoginLastKnown = 0x05;
constexpr uint8_t PreLoginTerminator = 0xFF;

constexpr size_t Login7FixedSize = 94;

[[noreturn]] void RaiseNotSQLServer(const TTDSConnectionSettings& settings) {
  RaiseProtocolError("The server at " + settings.AddressText() + " did not answer as SQL Server");
}

// ENVCHANGE types.
enum : uint8_t {
  EnvDatabase = 1,
  EnvLanguage = 2,
  EnvCharset = 3,
  EnvPacketSize = 4,
  EnvSqlCollation = 7,
  EnvBeginTransaction = 8,
  EnvCommitTransaction = 9,
  EnvRollbackTransaction = 10,
  EnvEnlistDTC = 11,
  EnvDefectTransaction = 12,
  EnvTransactionEnded = 17,
};

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

// The client machine's name as LOGIN7 sends it: COMPUTERNAME where it is set
// (as on Windows), otherwise the host name.
WideString ComputerName() {
  if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && *name != '\0') return Utf8ToUtf16(name);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return WideString();
  return Utf8ToUtf16(host);
}

// The application name less its file extension (the dot included).
WideString ClientInterfaceFromAppName(const WideString& appName) {
  const size_t dot = appName.rfind(u'.');
  return dot == WideString::npos ? appName : appName.substr(0, dot);
}

void CheckLength(const char* field, const WideString& value) {
  if (value.size() > TTDS7Protocol::MaxLoginStringLength)
    throw Exception(std::string(field) + " " + Utf16ToUtf8(value) + " length exceeds maxlength " +
                    std::to_string(TTDS7Protocol::MaxLoginStringLength));
}

// A password's message names the field, never the password.
void CheckPasswordLength(const char* field, const WideString& value) {
  if (value.size() > TTDS7Protocol::MaxLoginStringLength)
    throw Exception(std::string(field) + " length exceeds maxlength " +
                    std::to_string(TTDS7Protocol::MaxLoginStringLength));
}

// LOGIN7 password form: each byte of the UTF-16LE text has its nibbles
// swapped and is XORed with 0xA5.
void WriteScrambledPassword(TTDSWriteMemoryStream& stream, const WideString& password) {
  for (char16_t ch : password) {
    for (uint8_t b : {static_cast<uint8_t>(ch), static_cast<uint8_t>(ch >> 8)})
      stream.WriteByte(static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5));
  }
}

void PutWord(uint8_t* at, uint16_t value) { std::memcpy(at, &value, 2); }
void PutDWord(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }
void PutWordBigEndian(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// A decimal number, or false when the text is not one.
bool ParseDecimal(const WideString& text, int& value) {
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (char16_t ch : text) {
    if (ch < u'0' || ch > u'9') return false;
    result = result * 10 + (ch - u'0');
  }
  value = result;
  return true;
}

}  // namespace

TTDS7Protocol::TTDS7Protocol() {
  FTdsVersion = TdsVersions::TDS74;
  FLoginContext = std::make_unique<TTDS7CommandContext>(this);
}

TTDS7Protocol::~TTDS7Protocol() = default;

void TTDS7Protocol::SetCurrentTransactionContext(TTDS7TransactionContext* value) {
  if ((FCurrentTransactionContext == nullptr) == (value == nullptr)) return;
  FCurrentTransactionContext = value;
  // A transaction the server began without a context (a T-SQL BEGIN
  // TRANSACTION) becomes the new context's.
  if (value != nullptr && FRetainedTransactionId != 0) {
    value->TransactionId = FRetainedTransactionId;
    FRetainedTransactionId = 0;
  }
}

void TTDS7Protocol::Connect(const TTDSConnectionSettings& settings, bool encrypt, TServerInfoEvent onServerInfo,
                            TServerErrorEvent onServerError, TSocketErrorEvent onSocketError) {
  try {
    TTDSProtocol::Connect(settings, encrypt, std::move(onServerInfo), std::move(onServerError),
                          std::move(onSocketError));
    Login(encrypt);
  } catch (...) {
    FreeVio();
    throw;
  }
}

void TTDS7Protocol::Login(bool encrypt) {
  TTDSReadMemoryStream& response = FLoginContext->ReadStream();
  FMarsAccepted = false;
  struct TStepEnd {
    std::atomic<const char*>& Step;
    ~TStepEnd() { Step = nullptr; }
  } stepEnd{FConnectStep};
  if (FTdsVersion >= TdsVersions::TDS71) {  // TDS 7.0 has no PRELOGIN
    EnterConnectStep(PreLoginStep);
    FEncryptionUsed = EncryptNone;
    SendPreLogin(encrypt);
    try {
      response.Reset();
      FLoginContext->ReadAllPackets();
      if (FLoginContext->RecvPacketType() != TdsPacketType::Reply) RaiseNotSQLServer(FConnectionSettings);
      ReadPreLoginResponse(response);
    } catch (const ETDSProtocolError&) {
      // The connection's first reply is no TDS: something else listens there.
      RaiseNotSQLServer(FConnectionSettings);
    }
    if (encrypt && FEncryptionUsed != EncryptSession)
      throw Exception("SQL Server does not support encryption: the server at " + FConnectionSettings.AddressText() +
                      " did not agree to encrypt the session; leave out Encrypt=yes to connect without encryption, "
                      "or enable TLS on the server");
    if (FEncryptionUsed != EncryptNone) StartSSLSession();
  }
  // Sessions are multiplexed only when the server agreed to it; otherwise the
  // connection runs one request at a time.
  if (!FMarsAccepted) FConnectionSettings.MultipleActiveResultSets = false;
  EnterConnectStep(LoginStep);
  if (FConnectionSettings.IsWindowsAuthentication) StartWindowsAuthentication();
  // The password is needed for the login only: the protocol's copy goes when
  // it ends (a reconnect makes a new protocol from the connector's).
  TWipeTextsOnExit wipe{&FConnectionSettings.Password};
  SendLogin7(FConnectionSettings);
  // Login-only encryption: LOGIN7 went encrypted, everything after it is clear.
  if (FEncryptionUsed == EncryptLoginOnly) StopSSLSession();
  FLoginAcknowledged = false;
  FLoginContext->ReadResponse();
  FWinSSPI.reset();
  if (FLoginAcknowledged) {
    FStepReached = SetUpStep;  // what the connect does after the login, within its time-out
    return;
  }
  // The error callback chose not to raise, or the server sent no verdict.
  if (!FLoginContext->ServerErrors().empty()) throw ETDSError::FromServerMessages(FLoginContext->ServerErrors());
  RaiseProtocolError("The server did not acknowledge the login");
}

void TTDS7Protocol::StartSSLSession() {
  FLoginContext->ReadStream().Reset();
  FClientHelloExtensions = std::make_unique<TTLSHelloExtensions>();
  FServerHelloExtensions = std::make_unique<TTLSHelloExtensions>();
  // The name the certificate is checked against; no server-name extension goes on the wire.
  FClientHelloExtensions->Emplace<TTLSServerNameExtension>()->ServerNames.push_back(FConnectionSettings.HostName);
  // TLS 1.2 first; TLS 1.0 and 1.1 only for servers that have nothing better. Never SSL 3.0.
  const THvSSLProtocols protocols{THvSSLProtocol::spTls1, THvSSLProtocol::spTls11, THvSSLProtocol::spTls12};
  FSSLOptions = std::make_unique<THvSSLOptions>(protocols);
  THvSSLOptions& options = *FSSLOptions;
  options.AllowedCipherAlgorithms = TTls12HandshakeLayer::OfferedSuites({});
  // The component's default extensions: secure renegotiation, signature pairs, the extended
  // master secret, and the curves of the ECDHE suites; no session ticket.
  const THvSSLSecurityOptions defaults(FClientHelloExtensions.get());
  UpdateEllipticCurveExtensions(*FClientHelloExtensions, options.AllowedCipherAlgorithms, protocols);
  options.Compression = THvCompression::csNone;
  options.DisableInsertEmptyFragment = true;
  options.ClientHelloExtensions = FClientHelloExtensions.get();
  options.ServerHelloExtensions = FServerHelloExtensions.get();
  // Login-only encryption does not authenticate the server: its certificate is taken as it
  // comes. A whole encrypted session checks it unless the connection trusts the server.
  options.OnNeedVerifyCertificate = [this](bool& needVerify) {
    needVerify = FEncryptionUsed == EncryptSession && !FConnectionSettings.TrustServerCertificate;
  };
  options.SkipValidationSetting = "TrustServerCertificate=yes";
  options.OnClose = [this](void*) {
    // The server ended the session: the connection is lost.
    TTDSProtocol::FreeVio();
    SocketError(-1, u"Connection terminated due to SSL error", nullptr);
  };
  FController = std::make_unique<TSecureController>(options);
  FController->SetOnSendData([this](const Bytes& data) { SendHandshakeData(data); });
  FController->SetOnReceiveData(
      [this](uint8_t* buffer, int offset, int count) { return ReceiveHandshakeData(buffer, offset, count); });
  try {
    FController->Connect();
  } catch (...) {
    StopSSLSession();
    throw;
  }
  FSecuritySession = TSecuritySession::ssSSL;
}

void TTDS7Protocol::StopSSLSession() {
  FSecuritySession = TSecuritySession::ssNone;
  FController.reset();
  FSSLOptions.reset();
  FClientHelloExtensions.reset();
  FServerHelloExtensions.reset();
}

void TTDS7Protocol::SendHandshakeData(const Bytes& data) {
  if (FSecuritySession == TSecuritySession::ssSSL) {
    if (Vio() == nullptr) SocketError(-1, u"Socket error on writing", nullptr);
    // A short write loses records: the session cannot go on.
    const int n = static_cast<int>(data.size());
    if (TTDSProtocol::WriteToVio(data.data(), 0, n) < n) TransportFailed(nullptr);
    return;
  }
  TTDSWriteMemoryStream& w = FLoginContext->WriteStream();
  w.Reset();
  w.SkipWriteData(HeaderSize);
  w.Write(data.data(), data.size());
  FLoginContext->SendPacket(TdsPacketType::PreLogin, 0);
}

int TTDS7Protocol::ReceiveHandshakeData(uint8_t* buffer, int offset, int count) {
  if (FSecuritySession == TSecuritySession::ssSSL) return TTDSProtocol::ReadFromVio(buffer, offset, count);
  TTDSReadMemoryStream& r = FLoginContext->ReadStream();
  if (r.Unread() == 0) {
    r.Reset();
    FLoginContext->ReadNextMessage();
  }
  const int n = static_cast<int>(std::min<size_t>(r.Unread(), static_cast<size_t>(count)));
  if (n > 0) r.ReadLarge(buffer + offset, static_cast<size_t>(n));
  return n;
}

int TTDS7Protocol::ReadFromVio(uint8_t* buffer, int offset, int count) {
  if (FSecuritySession != TSecuritySession::ssSSL) return TTDSProtocol::ReadFromVio(buffer, offset, count);
  // A record without application data (an alert of level warning) yields nothing: read on.
  try {
    for (;;) {
      const int n = FController->ReadData(buffer, offset, count);
      if (n > 0) return n;
    }
  } catch (const ETDSError&) {
    throw;  // already reported as a lost connection
  } catch (const Exception& e) {
    // The session failed: a lost connection. A record refused (it failed its integrity check or
    // was too long; the session answered it with its alert) is named; otherwise the transport
    // closed under it.
    SocketError(-1, FController->RecordLayer().RecordRefused() ? e.Message() : u"Socket error on reading",
                nullptr);
  }
  return 0;
}

bool TTDS7Protocol::HoldsUnreadInput() const {
  return FSecuritySession == TSecuritySession::ssSSL && FController != nullptr && FController->Available() > 0;
}

int TTDS7Protocol::WriteToVio(const uint8_t* buffer, int offset, int count) {
  if (FSecuritySession != TSecuritySession::ssSSL) return TTDSProtocol::WriteToVio(buffer, offset, count);
  return FController->WriteData(buffer, offset, count);
}

void TTDS7Protocol::FreeVio() {
  // The sessions' FINs go before the TLS session ends.
  CloseMultiplexer();
  StopSSLSession();
  TTDSProtocol::FreeVio();
}

void TTDS7Protocol::SendPreLogin(bool encrypt) {
  const bool withMars = FTdsVersion >= TdsVersions::TDS72;
  const std::string instance = WideToAnsi(FConnectionSettings.InstanceName);
  const uint16_t n = static_cast<uint16_t>(instance.size());
  const uint16_t d = withMars ? 26 : 21;

  struct Option {
    uint8_t token;
    uint16_t offset, length;
  };
  const Option options[] = {
      {PreLoginVersion, d, 6},
      {PreLoginEncryption, static_cast<uint16_t>(d + 6), 1},
      {PreLoginInstOpt, static_cast<uint16_t>(d + 7), static_cast<uint16_t>(n + 1)},
      {PreLoginThreadId, static_cast<uint16_t>(d + 8 + n), 4},
      {PreLoginMars, static_cast<uint16_t>(d + 12 + n), 1},
  };

  TTDSWriteMemoryStream& w = FLoginContext->WriteStream();
  w.Reset();
  w.SkipWriteData(HeaderSize);
  for (const Option& option : options) {
    if (option.token == PreLoginMars && !withMars) continue;
    uint8_t entry[5] = {option.token};
    PutWordBigEndian(entry + 1, option.offset);
    PutWordBigEndian(entry + 3, option.length);
    w.Write(entry, sizeof entry);
  }
  w.WriteByte(PreLoginTerminator);
  static constexpr uint8_t Version72[6] = {0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
  static constexpr uint8_t Version71[6] = {0x08, 0x00, 0x01, 0x55, 0x00, 0x00};
  w.Write(withMars ? Version72 : Version71, 6);
  w.WriteByte(encrypt ? 1 : 0);
  w.WriteAnsiString(instance);
  w.WriteByte(0);
  w.WriteDWord(CurrentProcessId());
  if (withMars) w.WriteByte(FConnectionSettings.MultipleActiveResultSets ? 1 : 0);
  FLoginContext->SendPacket(TdsPacketType::PreLogin, 0);
}

void TTDS7Protocol::ReadPreLoginResponse(TTDSReadMemoryStream& stream) {
  for (;;) {
    const uint8_t token = stream.ReadByte();
    if (token == PreLoginTerminator || token > PreLoginLastKnown) return;
    const uint16_t offset = SwapWord(stream.ReadWord());
    const uint16_t length = SwapWord(stream.ReadWord());
    if (length == 0) continue;
    Bytes data(length);
    stream.ReadAtOffset(data.data(), offset, length);
    if (token == PreLoginEncryption) {
      switch (data[0]) {
        case 0: FEncryptionUsed = EncryptLoginOnly; break;
        case 1:
        case 3: FEncryptionUsed = EncryptSession; break;
        case 2: FEncryptionUsed = EncryptNone; break;
        default: break;
      }
    } else if (token == PreLoginMars) {
      FMarsAccepted = data[0] == 1;
    } else if (token == PreLoginInstOpt && data[0] == 1) {
      FreeVio();
      throw Exception("Connection terminated due to INSTOPT: Server reported instance name mismatch for " +
                      Utf16ToUtf8(FConnectionSettings.InstanceName));
    }
  }
}

void TTDS7Protocol::SendLogin7(const TTDSConnectionSettings& settings) {
  WideString serverName = settings.HostName;
  if (!settings.InstanceName.empty()) serverName += u"\\" + settings.InstanceName;
  const bool tds72 = FTdsVersion >= TdsVersions::TDS72;

  CheckLength("UserName", settings.Username);
  CheckPasswordLength("Password", settings.Password);
  CheckLength("AppName", settings.ApplicationName);
  CheckLength("ServerName", serverName);
  CheckLength("CltIntName", FClientInterfaceName);
  CheckLength("Language", settings.Language);
  CheckLength("Database", settings.Database);
  if (tds72) CheckPasswordLength("New password", FNewPassword);

  TTDSWriteMemoryStream& w = FLoginContext->WriteStream();
  w.Reset();
  w.CheckBuffer(HeaderSize + Login7FixedSize);
  w.SkipWriteData(HeaderSize + Login7FixedSize);

  uint8_t fixed[Login7FixedSize] = {};
  // Offsets count from the start of the LOGIN7 payload; lengths in characters.
  auto beginField = [&](size_t at, size_t characters) {
    PutWord(fixed + at, static_cast<uint16_t>(w.WritePosition() - HeaderSize));
    PutWord(fixed + at + 2, static_cast<uint16_t>(characters));
  };
  auto text = [&](size_t at, const WideString& value) {
    beginField(at, value.size());
    w.WriteUnicodeString(value);
  };
  auto password = [&](size_t at, const WideString& value) {
    beginField(at, value.size());
    WriteScrambledPassword(w, value);
  };
  const bool windows = settings.IsWindowsAuthentication;
  text(36, ComputerName());
  text(40, windows ? WideString() : settings.Username);
  static const TKdNeverDestroyed<WideString> none;
  password(44, windows ? *none : settings.Password);  // both lvalues: no copy of the password
  text(48, settings.ApplicationName);
  text(52, serverName);
  text(56, WideString());  // extension
  text(60, ClientInterfaceFromAppName(settings.ApplicationName));
  text(64, settings.Language);
  text(68, settings.Database);
  if (windows) {
    Bytes token;
    if (const int32_t status = FWinSSPI->FinishAuthentication(token); status != SspiStatus::SEC_I_CONTINUE_NEEDED)
      RaiseSspiError(status);
    PutWord(fixed + 78, static_cast<uint16_t>(w.WritePosition() - HeaderSize));
    PutWord(fixed + 80, static_cast<uint16_t>(token.size()));  // in bytes, unlike the texts
    w.Write(token.data(), token.size());
  } else {
    text(78, WideString());  // SSPI
  }
  text(82, WideString());  // file to attach
  if (tds72) password(86, FNewPassword);

  PutDWord(fixed + 0, static_cast<uint32_t>(w.WritePosition() - HeaderSize));
  PutDWord(fixed + 4, FTdsVersion);
  PutDWord(fixed + 8, FPacketSize);
  PutDWord(fixed + 12, ClientProgVer);
  PutDWord(fixed + 16, CurrentProcessId());
  fixed[24] = 0xE0;                              // USE DB, INIT DB fatal, SET LANG
  // INIT LANG fatal, ODBC, integrated security
  fixed[25] = static_cast<uint8_t>(0x01 | (FODBCMode ? 0x02 : 0) | (windows ? 0x80 : 0));
  fixed[26] = settings.ApplicationReadOnly && FTdsVersion >= TdsVersions::TDS74 ? 0x20 : 0;
  w.WriteToOffset(fixed, sizeof fixed, HeaderSize);

  // The buffer holds the (merely scrambled) password: clear it once sent.
  auto wipe = [&w] { explicit_bzero(w.GetBuffer(), w.Capacity()); };
  try {
    FLoginContext->SendPacket(TdsPacketType::Login7, 0);
  } catch (...) {
    wipe();
    throw;
  }
  wipe();
}

// No logon session to borrow: the login's DOMAIN\user and password, or the
// credential file, stand in for it.
void TTDS7Protocol::StartWindowsAuthentication() {
  const TTDSConnectionSettings& s = FConnectionSettings;
  FWinSSPI = std::make_unique<TTDS7SSPI>();
  const WideString login = s.Domain.empty() ? s.Username : s.Domain + u"\\" + s.Username;
  if (const int32_t status = FWinSSPI->Initialize(login, s.Password, ComputerName()); status != SspiStatus::SEC_E_OK)
    RaiseSspiError(status);
}

void TTDS7Protocol::RaiseSspiError(int32_t status) {
  const std::string text = FWinSSPI ? FWinSSPI->LastErrorText() : std::string();
  FWinSSPI.reset();
  throw Exception(text.empty() ? "Windows authentication failed with status " + HexText(static_cast<uint32_t>(status))
                               : text);
}

void TTDS7Protocol::ProcessSSPIToken(TTDSReadMemoryStream& stream, uint16_t count) {
  if (count == 0) RaiseProtocolError("Empty SSPI token");
  Bytes challenge(count);
  stream.ReadLarge(challenge.data(), count);
  if (!FWinSSPI) RaiseProtocolError("SSPI token outside a login with Windows authentication");
  Bytes answer;
  if (const int32_t status = FWinSSPI->ParseServerResponse(challenge, answer); status != SspiStatus::SEC_E_OK)
    RaiseSspiError(status);
  if (answer.empty()) return;
  TTDSWriteMemoryStream& w = FLoginContext->WriteStream();
  w.Reset();
  w.SkipWriteData(HeaderSize);
  w.Write(answer.data(), answer.size());
  // The token loop reads the server's answer to this message as the rest of
  // the login response.
  FLoginContext->SendPacket(TdsPacketType::SSPI, 0);
}

void TTDS7Protocol::ProcessLoginAck(TTDSReadMemoryStream& stream) {
  stream.ReadByte();  // interface
  uint32_t version = SwapDWord(stream.ReadDWord());
  if (version == 0x07000000 || version == 0x07010000) version = TdsVersions::TDS70;
  switch (version) {
    case TdsVersions::TDS70:
    case TdsVersions::TDS71:
    case TdsVersions::TDS72:
    case TdsVersions::TDS73A:
    case TdsVersions::TDS73B:
    case TdsVersions::TDS74:
      break;
    default:
      RaiseProtocolError("Unknown server protocol version " + HexText(version));
  }
  FTdsVersion = version;
  const WideString programName = stream.ReadB_VARCHAR();
  const int major = stream.ReadByte();
  const int minor = stream.ReadByte();
  const int buildHigh = stream.ReadByte();
  const int build = (buildHigh << 8) | stream.ReadByte();
  FLoginAcknowledged = true;
  if (OnTokenLoginAck) {
    const std::string versionText = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
    OnTokenLoginAck(programName, Utf8ToUtf16(versionText), major, minor);
  }
}

void TTDS7Protocol::ApplyPacketSize(const WideString& text) {
  int size = 0;
  if (!ParseDecimal(text, size)) return;
  if (size < MinPacketSize || size > MaxPacketSize)
    RaiseProtocolError("The server's packet size " + std::to_string(size) + " is outside " +
                       std::to_string(MinPacketSize) + ".." + std::to_string(MaxPacketSize));
  FPacketSize = static_cast<uint16_t>(size);
}

Bytes TTDS7Protocol::ReadTransactionDescriptor(TTDSReadMemoryStream& stream) {
  Bytes value = stream.ReadB_VARBYTE();
  if (value.size() != 0 && value.size() != 8)
    RaiseProtocolError("Transaction descriptor of " + std::to_string(value.size()) + " bytes");
  return value;
}

void TTDS7Protocol::ProcessEnvChange(TTDSReadMemoryStream& stream) {
  const uint8_t type = stream.ReadByte();
  switch (type) {
    case EnvDatabase:
    case EnvLanguage:
    case EnvCharset:
    case EnvPacketSize: {
      const WideString newValue = stream.ReadB_VARCHAR();
      const WideString oldValue = stream.ReadB_VARCHAR();
      if (type == EnvPacketSize) ApplyPacketSize(newValue);
      const TEnvChangeEvent& event = type == EnvDatabase   ? OnEnvChangeDatabase
                                     : type == EnvLanguage ? OnEnvChangeLanguage
                                     : type == EnvCharset  ? OnEnvChangeCharset
                                                           : OnEnvChangePacksize;
      if (event) event(newValue, oldValue);
      break;
    }
    case EnvSqlCollation: {
      const Bytes newValue = stream.ReadB_VARBYTE();
      const Bytes oldValue = stream.ReadB_VARBYTE();
      if (newValue.size() < 4)
        RaiseProtocolError("Collation of " + std::to_string(newValue.size()) + " bytes in an environment change");
      const uint32_t c = newValue[0] | (newValue[1] << 8) | (newValue[2] << 16);
      FServerCollation.LCID = static_cast<uint16_t>(c);
      FServerCollation.Flags = static_cast<uint16_t>(((c >> 16) & 0x0F) | 0xD0);
      FServerCollation.SortId = 0;
      // The server's text is in the code page of its whole collation (a SQL
      // sort order or the UTF-8 flag names its own code page, whatever the
      // locale says); 8-bit parameters carry that collation as it came.
      if (newValue.size() >= TTDSCollation::WireSize) FServerCollation = TTDSCollation::FromWire(newValue.data());
      SetEncoding(CollationToCodePage(FServerCollation));
      if (OnEnvChangeSqlCollation) OnEnvChangeSqlCollation(newValue, oldValue);
      break;
    }
    case EnvBeginTransaction:
    case EnvEnlistDTC: {
      const Bytes value = ReadTransactionDescriptor(stream);
      int64_t id = 0;
      if (!value.empty()) std::memcpy(&id, value.data(), 8);
      if (FCurrentTransactionContext != nullptr) {
        FCurrentTransactionContext->TransactionId = id;
        FRetainedTransactionId = 0;
      } else {
        FRetainedTransactionId = id;
      }
      break;
    }
    case EnvCommitTransaction:
    case EnvRollbackTransaction:
    case EnvDefectTransaction:
    case EnvTransactionEnded:
      ReadTransactionDescriptor(stream);
      FRetainedTransactionId = 0;
      if (FCurrentTransactionContext != nullptr) {
        FCurrentTransactionContext->TransactionId = 0;
        FCurrentTransactionContext->OpenResultCount = 0;
        FCurrentTransactionContext = nullptr;
      }
      break;
    default:
      break;  // the token loop skips what is left
  }
}

}  // namespace tarnell
