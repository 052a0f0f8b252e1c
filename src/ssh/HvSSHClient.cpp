/*
 * Runs an SSH client's life cycle over a TCP or HTTP transport and turns its settings into text
 * and back. Connecting gathers the settings into one parameter block, opens the transport and
 * starts the SSH connection on top of it; disconnecting stops the forwarding threads first, then
 * drops the connection and the transport under it. Changing a setting through its setter or the
 * settings table is refused while connected, except for the socket buffer sizes, since the rest
 * are read when connecting. Saving, loading and copying share one table of named settings;
 * passwords, keys and handlers are not in it.
 */
#include "ssh/HvSSHClient.h"

#include "ssh/HvSSHChannel.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include <sys/socket.h>

#include "core/KdNeverDestroyed.h"
#include "crypto/KdDECUtil.h"
#include "crypto/KdRandom.h"
#include "crypto/TdsUtils.h"
#include "net/KdSecureConnection.h"
#include "net/KdVioHttp.h"
#include "ssh/HvSSHFlows.h"
#include "tls/TdsSSLIOHandler.h"

namespace tarnell {

namespace {

using SA = THvSymmetricAlgorithm;

}  // namespace

// Answers the limit in bytes. A number without a letter counts in units of 1024, because the last
// search sets that multiplier whether or not it finds a "K": "512" gives 524288, "1.5M" gives
// 1572864. Empty text gives 0. The letters must be upper case, which SetRekeyLimit sees to.
int64_t ParseRekeyLimit(const std::string& text) {
  if (text.empty()) return 0;
  size_t letter = text.find('G');
  double multiplier = 1073741824.0;
  if (letter == std::string::npos) {
    letter = text.find('M');
    multiplier = 1048576.0;
  }
  if (letter == std::string::npos) {
    letter = text.find('K');
    multiplier = 1024.0;
  }
  // What follows the letter is dropped here, so "1GB" reads as "1G".
  const std::string number = TrimNarrow(letter == std::string::npos ? text : text.substr(0, letter));
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  // The whole number must be consumed by strtod, so "1x" fails, as does "1KG": the "G" is found
  // first and leaves "1K". strtod also accepts "inf" and "nan", hence the isfinite test.
  if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(value) || value < 0)
    throw EHvError::CreateFmt("'%s' is not a valid floating point value", {number}, THvErrorCode::seInvalidInputArg);
  return std::llround(value * multiplier);
}

// Keeps the limit as upper-case text cut after its unit letter, so " 1gb " is stored as "1G".
// BuildParameters turns it into bytes at connect time.
void THvSSHClientOptions::SetRekeyLimit(const std::string& value) {
  FClient.CheckInactive();
  std::string text = TrimNarrow(value);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  // Called for its exception alone: bad text is refused here, before the stored limit changes.
  ParseRekeyLimit(text);
  const size_t letter = text.find_first_of("GMK");
  FRekeyLimit = letter == std::string::npos ? text : text.substr(0, letter + 1);
}

void THvSSHClientOptions::SetMsgIgnoreRate(int value) {
  FClient.CheckInactive();
  // The remainder keeps the rate within 0 to 100: -30 becomes 30, 100 stays, and 101 wraps round
  // to 0.
  FMsgIgnoreRate = std::abs(value) % 101;
}

void THvSSHClientOptions::SetBindAddress(const std::string& value) {
  FClient.CheckInactive();
  FBindAddress = TrimNarrow(value);
}

// Has no CheckInactive, as a live socket can take the new size at once. While disconnected
// SetTcpOption does nothing and the stored value waits for ApplySocketOptions. Zero or less leaves
// the socket's current size alone.
void THvSSHClientOptions::SetSocketReceiveBufferSize(int value) {
  FSocketReceiveBufferSize = value;
  if (value > 0) FClient.SetTcpOption(SOL_SOCKET, SO_RCVBUF, value);
}

void THvSSHClientOptions::SetSocketSendBufferSize(int value) {
  FSocketSendBufferSize = value;
  if (value > 0) FClient.SetTcpOption(SOL_SOCKET, SO_SNDBUF, value);
}

// CiphersServer starts as a copy of CiphersClient, so CiphersClient has to stay declared before it
// in the class. The order within the lists matters, since SSH negotiation prefers a client's
// earlier names. FListFlows is created here because DoDisconnect and the destructor use it without
// a null check.
THvSSHClient::THvSSHClient()
    : CiphersClient{SA::saBlowfish_cbc, SA::saAES256_ctr, SA::saAES256_cbc, SA::saAES192_ctr, SA::saAES192_cbc,
                    SA::saAES128_ctr,   SA::saAES128_cbc, SA::saCast128_cbc, SA::saTripleDES_cbc},
      CiphersServer(CiphersClient),
      HMACAlgorithms{THvHMACAlgorithm::hmacSHA1, THvHMACAlgorithm::hmacSHA2_256, THvHMACAlgorithm::hmacSHA2_512},
      KeyExchangeAlgorithms{THvKeyExchangeAlgorithm::keECDHsha2, THvKeyExchangeAlgorithm::keDHExchSha256,
                            THvKeyExchangeAlgorithm::keDHExchSha1, THvKeyExchangeAlgorithm::keDHGroup14Sha1,
                            THvKeyExchangeAlgorithm::keDHGroup1Sha1},
      HostKeyAlgorithms{THvAsymmetricAlgorithm::aaRSA},
      FListFlows(std::make_unique<TListRWFlows>()) {}

THvSSHClient::~THvSSHClient() {
  // An exception leaving a destructor would end the program, so failures of the teardown are
  // swallowed.
  try {
    // The forwarded connections' channels go with their threads; the rest
    // are detached while the connection can still close them.
    FListFlows->FreeAllThreads();
    std::vector<THvSSHChannel*> channels;
    {
      // The list is swapped out under the lock and walked without it, so a channel that calls
      // UnregisterChannel while it detaches does not deadlock on FChannelsLock.
      std::lock_guard lock(FChannelsLock);
      channels.swap(FChannels);
    }
    for (THvSSHChannel* channel : channels) channel->DetachClient();
    DoDisconnect();
  } catch (...) {
  }
  // Stands after the try block so that the password is wiped even when the teardown failed.
  SecureZero(FPassword.data(), FPassword.size());
}

// The guard behind the setters: raises seClientOpened while the connection is up. A connection
// that has closed itself no longer counts, so settings can be changed again without an explicit
// disconnect.
void THvSSHClient::CheckInactive() const {
  if (Connected()) RaiseHvError(THvErrorCode::seClientOpened);
}

void THvSSHClient::SetHostName(const std::string& value) {
  CheckInactive();
  FHostName = TrimNarrow(value);
}

void THvSSHClient::SetUser(const std::string& value) {
  CheckInactive();
  FUser = TrimNarrow(value);
}

void THvSSHClient::SetPassword(const std::string& value) {
  CheckInactive();
  // The old bytes are overwritten first, because the assignment may free or replace the buffer and
  // leave them in memory.
  SecureZero(FPassword.data(), FPassword.size());
  FPassword = TrimNarrow(value);
}

void THvSSHClient::SetHttpOptions(const THttpOptions& value) {
  CheckInactive();
  FHttpOptions.Assign(value);
}

// Sets an option on the live socket and answers whether it could: false without a connection, or
// when the transport is not a TKdVioTcp. The cast also yields null when there is no transport.
bool THvSSHClient::SetTcpOption(int level, int name, int value) {
  auto* tcp = dynamic_cast<TKdVioTcp*>(FVio.get());
  if (!tcp || !Connected()) return false;
  tcp->SetSocketOption(level, name, value);
  return true;
}

// FConnection may still exist after the connection has closed, so both conditions are needed;
// DoConnect clears such a leftover before it starts anew.
bool THvSSHClient::Connected() const { return FConnection && !FConnection->IsClosed(); }

// The list holds plain pointers and owns nothing: a channel has to unregister before it is
// destroyed. The lock is needed because channels also register from DoRemotePortForwarding,
// outside the application's own calls.
void THvSSHClient::RegisterChannel(THvSSHChannel* channel) {
  std::lock_guard lock(FChannelsLock);
  FChannels.push_back(channel);
}

void THvSSHClient::UnregisterChannel(THvSSHChannel* channel) {
  std::lock_guard lock(FChannelsLock);
  std::erase(FChannels, channel);
}

// Does nothing when the state already matches, so the Before handlers run for a real change.
// AfterConnect is raised once an attempt has succeeded; if the last attempt throws, the exception
// reaches the caller instead.
void THvSSHClient::SetConnected(bool value) {
  if (value == Connected()) return;
  if (!value) {
    if (BeforeDisconnect) BeforeDisconnect();
    return DoDisconnect();
  }
  if (BeforeConnect) BeforeConnect();
  // Forgets a key accepted during an earlier connect, which BuildParameters would otherwise prefer
  // over ServerKey and KeyStorage.
  FServerPublicKeyChanged = false;
  try {
    DoConnect();
  } catch (const EHvError& e) {
    // A host key the application accepted during this attempt is the
    // expected one of a second attempt; a refused login is not retried.
    if (Connected() || !FServerPublicKeyChanged || e.ErrorCode() == THvErrorCode::seAuthenticationFailed) throw;
    DoConnect();
  }
  if (AfterConnect) AfterConnect();
}

// The order is the preference. With csAllowed "none" comes first, so compression is used just when
// the server does not offer "none"; the default case leaves "none" out, so a server without a
// listed compression fails the negotiation.
std::string THvSSHClient::CompressionAlgorithmsText(THvCompression policy) {
  switch (policy) {
    case THvCompression::csNone: return "none";
    case THvCompression::csAllowed: return "none,zlib,zlib@openssh.com";
    default: return "zlib,zlib@openssh.com";
  }
}

// Collects what one connection attempt needs. The parameters take the settings as they are now,
// but the lambdas capture this client, so the client must outlive the connection that holds them.
TSshConnectionParameters THvSSHClient::BuildParameters(const std::string& host) {
  TSshConnectionParameters p;
  // A new object for each attempt: whoever still shares the previous one keeps its values. The
  // addresses are filled in later by ApplySocketOptions, through the same shared object.
  FClientInfo = std::make_shared<THvSSHClientInfo>();
  FClientInfo->CiphersClient = CiphersClient;
  FClientInfo->CiphersServer = CiphersServer;
  FClientInfo->HMACAlgorithms = HMACAlgorithms;
  FClientInfo->User = FUser;
  p._ConnectionInfo = FClientInfo;
  p._Random = &GlobalRandom();
  p._KeyExchangeAlgorithms = KeyExchangeNameList(KeyExchangeAlgorithms);
  p._HostkeyAlgorithms = HostKeyNameList(HostKeyAlgorithms);
  p._CompressionClientAlgorithms = CompressionAlgorithmsText(CompressionClient);
  p._CompressionServerAlgorithms = CompressionAlgorithmsText(CompressionServer);
  p._AuthType = Authentication;
  p._UserName = FUser;
  p._Password = FPassword;
  // The expected host key, by precedence: the one accepted during this connect, then ServerKey,
  // then the stored key named HostKeyName or, if that is empty, the host. If none is found,
  // _ServerKey stays empty.
  if (FServerPublicKeyChanged) {
    p._ServerKey = FNewServerKey;
  } else if (ServerKey) {
    p._ServerKey = ServerKey;
  } else if (KeyStorage) {
    if (THvKey* stored = KeyStorage->FindKey(HostKeyName.empty() ? host : HostKeyName)) {
      // A copy, so the connection does not depend on how long the storage keeps its own key
      // object.
      p._ServerKey = std::make_shared<THvKey>();
      p._ServerKey->Assign(*stored);
    }
  }
  // A server holding host keys of several kinds presents the expected one
  // when its kind comes first.
  if (p._ServerKey) p._HostkeyAlgorithms = PreferKeyNames(p._HostkeyAlgorithms, *p._ServerKey);
  // An explicit ClientKey wins over the storage, where the key is looked up by PrivateKeyName or,
  // if that is empty, by the user name.
  if (ClientKey) {
    p._ClientKey = ClientKey;
  } else if (KeyStorage) {
    if (THvKey* stored = KeyStorage->FindKey(PrivateKeyName.empty() ? FUser : PrivateKeyName)) {
      p._ClientKey = std::make_shared<THvKey>();
      p._ClientKey->Assign(*stored);
    }
  }
  p._RekeyLimitSize = ParseRekeyLimit(FOptions.RekeyLimit());
  p._AliveCountMax = FOptions.ServerAliveCountMax;
  p._AliveInterval = FOptions.ServerAliveInterval;
  p._ClientVersion = FOptions.ClientVersion;
  p._MsgIgnoreRate = FOptions.MsgIgnoreRate();
  p._OnBanner = OnBanner;
  p._OnAuthenticationPrompt = OnAuthenticationPrompt;
  p._OnError = OnError;
  p._AfterDisconnect = [this] {
    // Reads the member when the event comes, so a handler set after connecting is still called;
    // OnBanner, OnAuthenticationPrompt and OnError above are copied at connect time.
    if (AfterDisconnect) AfterDisconnect();
  };
  p._OnEstablishPortForwarding = [this](const TChannelRequest& request) { DoRemotePortForwarding(request); };
  p._OnServerKeyValidation = [this](const THvKey& key, bool& accept) {
    if (OnServerKeyValidate) OnServerKeyValidate(key, accept);
    // Without a handler the caller's initial answer stands. An accepted key is remembered below,
    // which lets SetConnected try a second time with it as the expected key.
    if (!accept) return;
    FServerPublicKeyChanged = true;
    FNewServerKey = std::make_shared<THvKey>();
    FNewServerKey->Assign(key);
  };
  return p;
}

// Chooses the transport: HTTP when enabled in the HTTP options, plain TCP otherwise.
std::unique_ptr<TKdVio> THvSSHClient::CreateVio(const std::string& host) {
  if (FHttpOptions.Enabled) {
    // Created on first use and kept for later connects. The transport gets a bare pointer to it,
    // so the handler must outlive FVio.
    if (!FHttpsHandler) FHttpsHandler = std::make_unique<TKdSSLIOHandler>();
    return std::make_unique<TKdVioHttp>(FHttpsHandler.get(), FHttpOptions, W(host), Port, FOptions.IPVersion);
  }
  // The proxy options are passed by address and belong to this client, not to the transport.
  return std::make_unique<TKdVioTcp>(&FHttpOptions.ProxyOptions, WideString(), W(host), Port, FOptions.IPVersion);
}

// Keep-alive is on for every new socket; the option may turn it off.
void THvSSHClient::ApplySocketOptions(TKdVioTcp& tcp) {
  tcp.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, FOptions.TCPKeepAlive ? 1 : 0);
  if (FOptions.SocketReceiveBufferSize() > 0)
    tcp.SetSocketOption(SOL_SOCKET, SO_RCVBUF, FOptions.SocketReceiveBufferSize());
  if (FOptions.SocketSendBufferSize() > 0) tcp.SetSocketOption(SOL_SOCKET, SO_SNDBUF, FOptions.SocketSendBufferSize());
  // The addresses are known once the socket is connected, so this runs after Connect. It writes
  // into the object the connection parameters already share.
  FClientInfo->LocalIP = Utf16ToUtf8(tcp.GetLocalIP());
  FClientInfo->LocalPort = tcp.GetLocalPort();
  FClientInfo->RemoteIP = Utf16ToUtf8(tcp.GetRemoteIP());
  FClientInfo->RemotePort = tcp.GetRemotePort();
}

void THvSSHClient::DoConnect() {
  const std::string host = FHostName.empty() ? "localhost" : FHostName;
  // Stored back into the public field, so the port reads 22 from then on.
  if (Port == 0) Port = 22;
  if (FUser.empty()) RaiseHvError(THvErrorCode::seEmptyUsername);
  // Clears what a connection that closed by itself left behind, including its forwarding threads,
  // before new objects replace it.
  DoDisconnect();
  const TSshConnectionParameters params = BuildParameters(host);
  FVio = CreateVio(host);
  FVio->SetTimeout(Timeout);
  try {
    auto* tcp = dynamic_cast<TKdVioTcp*>(FVio.get());
    if (tcp && !FOptions.BindAddress().empty()) {
      tcp->SetBindAddress(W(FOptions.BindAddress()));
      // A local address has to be bound before the socket connects, so this precedes Connect.
      tcp->BindForConnect();
    }
    FVio->Connect();
    if (tcp) ApplySocketOptions(*tcp);
    FConnection = std::make_unique<TSsh2Connection>(params);
    FConnection->Connect(*FVio);
  } catch (...) {
    // The connection works on *FVio, so it goes first. With both gone Connected() is false, which
    // SetConnected relies on when it decides on a second attempt.
    FConnection.reset();
    FVio.reset();
    throw;
  }
}

// Serves a connection that reached a port the server listens on. The target is connected first, so
// if that throws, the server's channel is not confirmed. The channel then needs its client before
// ConfirmRequest. Socket and channel end up with FListFlows, whose threads move the data both ways
// until FreeAllThreads stops them.
void THvSSHClient::DoRemotePortForwarding(const TChannelRequest& request) {
  auto socket = std::make_shared<TKdVioTcp>(nullptr, WideString(), W(request.Host), request.Port, FOptions.IPVersion);
  socket->SetConnectionTimeout(Timeout);
  socket->Connect();
  auto channel = std::make_shared<THvSSHChannel>();
  channel->SetDirect(true);
  channel->SetClient(this);
  channel->SetTimeout(Timeout);
  channel->ConfirmRequest(request);
  FListFlows->CreateSocketToChannelTransferring(std::move(channel), std::move(socket));
}

// Can be called at any stage, also with nothing open. The transfer threads stop first because
// their channels use the connection; an error while saying goodbye is swallowed so that both
// objects are still released, the connection before its transport.
void THvSSHClient::DoDisconnect() {
  FListFlows->FreeAllThreads();
  if (FConnection) {
    try {
      FConnection->Disconnect("");
    } catch (...) {
    }
  }
  FConnection.reset();
  FVio.reset();
}

// ---- saved settings ----

namespace {

using KE = THvKeyExchangeAlgorithm;
using AA = THvAsymmetricAlgorithm;
using THttp = THttpOptions;

// One saved setting: its text and how to set it from text.
struct TClientProperty {
  const char* Name;
  std::function<std::string(const THvSSHClient&)> Get;
  // Expected to raise on bad text and, apart from the socket buffer sizes, while the client is
  // connected.
  std::function<void(THvSSHClient&, const std::string&)> Set;
};

// Marked noreturn, so callers such as ParseBool may end with it instead of a return.
[[noreturn]] void RaiseBadValue(const std::string& name, const std::string& value) {
  throw EHvError::CreateFmt("Invalid value for %s: '%s'", {name, value}, THvErrorCode::seInvalidInputArg);
}

int ParseInt(const std::string& name, const std::string& text) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for a failure.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // Rejects empty text, trailing characters ("22x", "22 ") and numbers outside int; the INT_MIN
  // and INT_MAX tests matter where long is wider than int. Leading blanks pass, as strtol skips
  // them.
  if (text.empty() || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) RaiseBadValue(name, text);
  return static_cast<int>(value);
}

bool ParseBool(const std::string& name, const std::string& text) {
  if (SameTextNarrow(text, "True")) return true;
  if (SameTextNarrow(text, "False")) return false;
  RaiseBadValue(name, text);
}

std::string BoolText(bool value) { return value ? "True" : "False"; }

// The names are indexed by the enum's numeric value, so each array must follow the enum's order:
// text equal to names[1] sets the value 1. A value beyond the array makes at() throw when read.
template <typename T, size_t N>
TClientProperty EnumProperty(const char* name, const std::array<const char*, N>& names,
                             std::function<T&(THvSSHClient&)> field) {
  return {name,
          [names, field](const THvSSHClient& c) {
            // One accessor returning a reference serves both directions, hence the const_cast;
            // nothing is written here.
            return std::string(names.at(static_cast<size_t>(field(const_cast<THvSSHClient&>(c)))));
          },
          [name, names, field](THvSSHClient& c, const std::string& text) {
            c.CheckInactive();
            for (size_t i = 0; i < N; ++i)
              if (SameTextNarrow(text, names[i])) return void(field(c) = static_cast<T>(i));
            RaiseBadValue(name, text);
          }};
}

template <typename T>
TClientProperty ListProperty(const char* name, std::vector<T> THvSSHClient::*field, std::string (*toName)(T),
                             T (*fromName)(std::string_view)) {
  return {name,
          [field, toName](const THvSSHClient& c) {
            std::vector<std::string> names;
            for (T item : c.*field) names.push_back(toName(item));
            return JoinNameList(names);
          },
          [field, fromName](THvSSHClient& c, const std::string& text) {
            c.CheckInactive();
            // The list is built aside and moved in at the end, so a name that fromName rejects by
            // throwing leaves the old list in place.
            std::vector<T> items;
            for (const std::string& item : SplitNameList(text)) items.push_back(fromName(TrimNarrow(item)));
            c.*field = std::move(items);
          }};
}

// A setter that refuses while connected (seClientOpened), as every setting
// but the socket buffer sizes does.
template <typename V>
std::function<void(THvSSHClient&, V)> Inactive(std::function<void(THvSSHClient&, V)> set) {
  return [set](THvSSHClient& c, V v) {
    c.CheckInactive();
    set(c, v);
  };
}

// The text is parsed before the setter runs, so a bad number is reported ahead of a refusal for
// being connected.
TClientProperty IntProperty(const char* name, std::function<int(const THvSSHClient&)> get,
                            std::function<void(THvSSHClient&, int)> set) {
  return {name, [get](const THvSSHClient& c) { return std::to_string(get(c)); },
          [name, set](THvSSHClient& c, const std::string& text) { set(c, ParseInt(name, text)); }};
}

TClientProperty TextProperty(const char* name, std::function<std::string(const THvSSHClient&)> get,
                             std::function<void(THvSSHClient&, const std::string&)> set) {
  return {name, std::move(get), std::move(set)};
}

// A setting of the HTTP options, changed on a copy and set back whole.
TClientProperty HttpProperty(const char* name, std::function<std::string(const THttp&)> get,
                             std::function<void(THttp&, const std::string&)> set) {
  return {name, [get](const THvSSHClient& c) { return get(c.HttpOptions()); },
          [set](THvSSHClient& c, const std::string& text) {
            THttp http = c.HttpOptions();
            set(http, text);
            // Refuses while connected, which is why these entries need no Inactive wrapper.
            c.SetHttpOptions(http);
          }};
}

// The table behind SaveOptions, LoadOptions and Assign; its order is the order in which they write
// or copy. A setting added here takes part in all three. The passwords have no entry, so they are
// not saved as text and Assign copies them itself. It is built on the first call and shared
// afterwards.
const std::vector<TClientProperty>& ClientProperties() {
  static const std::array<const char*, 3> kCompressions{"None", "Allowed", "Required"};
  static const std::array<const char*, 3> kAuthentications{"PublicKey", "Password", "KeyboardInteractive"};
  static const std::array<const char*, 3> kIPVersions{"IPv4", "IPv6", "Both"};
  static const TKdNeverDestroyed<std::vector<TClientProperty>> properties(std::vector<TClientProperty>{
      ListProperty<THvSymmetricAlgorithm>("CiphersClient", &THvSSHClient::CiphersClient,
                                          CipherFactory::CipherAlgorithmToSSH2Name, CipherFromText),
      ListProperty<THvSymmetricAlgorithm>("CiphersServer", &THvSSHClient::CiphersServer,
                                          CipherFactory::CipherAlgorithmToSSH2Name, CipherFromText),
      ListProperty<THvHMACAlgorithm>("HMACAlgorithms", &THvSSHClient::HMACAlgorithms,
                                     CipherFactory::HMACAlgorithmToSSH2Name, CipherFactory::SSH2NameToHMACAlgorithm),
      // ECDH stands for a list of curves: its first name names it.
      ListProperty<KE>(
          "KeyExchangeAlgorithms", &THvSSHClient::KeyExchangeAlgorithms,
          [](KE k) { return SplitNameList(CipherFactory::KeyExchangeAlgorithmToSSH2Name(k)).at(0); },
          CipherFactory::SSH2NameToKeyExchangeAlgorithm),
      ListProperty<AA>("HostKeyAlgorithms", &THvSSHClient::HostKeyAlgorithms, CipherFactory::PublicKeyAlgorithmToName,
                       CipherFactory::NameToPublicKeyAlgorithm),
      EnumProperty<THvCompression>("CompressionClient", kCompressions,
                                   [](THvSSHClient& c) -> THvCompression& { return c.CompressionClient; }),
      EnumProperty<THvCompression>("CompressionServer", kCompressions,
                                   [](THvSSHClient& c) -> THvCompression& { return c.CompressionServer; }),
      EnumProperty<THvSSHAuthentication>(
          "Authentication", kAuthentications,
          [](THvSSHClient& c) -> THvSSHAuthentication& { return c.Authentication; }),
      TextProperty(
          "HostName", [](const THvSSHClient& c) { return c.HostName(); },
          [](THvSSHClient& c, const std::string& v) { c.SetHostName(v); }),
      IntProperty(
          "Port", [](const THvSSHClient& c) { return c.Port; },
          Inactive<int>([](THvSSHClient& c, int v) { c.Port = v; })),
      TextProperty(
          "User", [](const THvSSHClient& c) { return c.User(); },
          [](THvSSHClient& c, const std::string& v) { c.SetUser(v); }),
      IntProperty(
          "Timeout", [](const THvSSHClient& c) { return c.Timeout; },
          Inactive<int>([](THvSSHClient& c, int v) { c.Timeout = v; })),
      TextProperty(
          "PrivateKeyName", [](const THvSSHClient& c) { return c.PrivateKeyName; },
          Inactive<const std::string&>([](THvSSHClient& c, const std::string& v) { c.PrivateKeyName = v; })),
      TextProperty(
          "HostKeyName", [](const THvSSHClient& c) { return c.HostKeyName; },
          Inactive<const std::string&>([](THvSSHClient& c, const std::string& v) { c.HostKeyName = v; })),
      TextProperty(
          "Options.RekeyLimit", [](const THvSSHClient& c) { return c.Options().RekeyLimit(); },
          [](THvSSHClient& c, const std::string& v) { c.Options().SetRekeyLimit(v); }),
      IntProperty(
          "Options.ServerAliveCountMax", [](const THvSSHClient& c) { return c.Options().ServerAliveCountMax; },
          Inactive<int>([](THvSSHClient& c, int v) { c.Options().ServerAliveCountMax = v; })),
      IntProperty(
          "Options.ServerAliveInterval", [](const THvSSHClient& c) { return c.Options().ServerAliveInterval; },
          Inactive<int>([](THvSSHClient& c, int v) { c.Options().ServerAliveInterval = v; })),
      TextProperty(
          "Options.BindAddress", [](const THvSSHClient& c) { return c.Options().BindAddress(); },
          [](THvSSHClient& c, const std::string& v) { c.Options().SetBindAddress(v); }),
      TextProperty(
          "Options.TCPKeepAlive", [](const THvSSHClient& c) { return BoolText(c.Options().TCPKeepAlive); },
          Inactive<const std::string&>([](THvSSHClient& c, const std::string& v) {
            c.Options().TCPKeepAlive = ParseBool("Options.TCPKeepAlive", v);
          })),
      EnumProperty<TIPVersion>("Options.IPVersion", kIPVersions,
                               [](THvSSHClient& c) -> TIPVersion& { return c.Options().IPVersion; }),
      TextProperty(
          "Options.ClientVersion", [](const THvSSHClient& c) { return c.Options().ClientVersion; },
          Inactive<const std::string&>([](THvSSHClient& c, const std::string& v) { c.Options().ClientVersion = v; })),
      IntProperty(
          "Options.MsgIgnoreRate", [](const THvSSHClient& c) { return c.Options().MsgIgnoreRate(); },
          [](THvSSHClient& c, int v) { c.Options().SetMsgIgnoreRate(v); }),
      IntProperty(
          "Options.SocketReceiveBufferSize",
          [](const THvSSHClient& c) { return c.Options().SocketReceiveBufferSize(); },
          [](THvSSHClient& c, int v) { c.Options().SetSocketReceiveBufferSize(v); }),
      IntProperty(
          "Options.SocketSendBufferSize", [](const THvSSHClient& c) { return c.Options().SocketSendBufferSize(); },
          [](THvSSHClient& c, int v) { c.Options().SetSocketSendBufferSize(v); }),
      HttpProperty(
          "Http.Enabled", [](const THttp& h) { return BoolText(h.Enabled); },
          [](THttp& h, const std::string& v) { h.Enabled = ParseBool("Http.Enabled", v); }),
      HttpProperty(
          "Http.Url", [](const THttp& h) { return Utf16ToUtf8(h.Url); },
          [](THttp& h, const std::string& v) { h.Url = Utf8ToUtf16(v); }),
      HttpProperty(
          "Http.Username", [](const THttp& h) { return Utf16ToUtf8(h.Username); },
          [](THttp& h, const std::string& v) { h.Username = Utf8ToUtf16(v); }),
      HttpProperty(
          "Http.TrustServerCertificate", [](const THttp& h) { return BoolText(h.TrustServerCertificate); },
          [](THttp& h, const std::string& v) {
            h.TrustServerCertificate = ParseBool("Http.TrustServerCertificate", v);
          }),
      HttpProperty(
          "Http.ProxyHostname", [](const THttp& h) { return Utf16ToUtf8(h.ProxyOptions.Hostname); },
          [](THttp& h, const std::string& v) { h.ProxyOptions.Hostname = Utf8ToUtf16(v); }),
      HttpProperty(
          "Http.ProxyPort", [](const THttp& h) { return std::to_string(h.ProxyOptions.Port); },
          [](THttp& h, const std::string& v) { h.ProxyOptions.Port = ParseInt("Http.ProxyPort", v); }),
      HttpProperty(
          "Http.ProxyUsername", [](const THttp& h) { return Utf16ToUtf8(h.ProxyOptions.Username); },
          [](THttp& h, const std::string& v) { h.ProxyOptions.Username = Utf8ToUtf16(v); }),
  });
  return *properties;
}

}  // namespace

// Writes a "name=value" line for each setting that differs from a freshly built client. What is
// left out means the default, so the lines restore the same state when loaded into a new client.
std::vector<std::string> THvSSHClient::SaveOptions() const {
  const THvSSHClient defaults;
  std::vector<std::string> lines;
  for (const TClientProperty& property : ClientProperties()) {
    const std::string value = property.Get(*this);
    if (value == property.Get(defaults)) continue;
    // A line break would let the value write lines of its own.
    if (value.find_first_of("\r\n") != std::string::npos) RaiseBadValue(property.Name, value);
    lines.push_back(std::string(property.Name) + "=" + value);
  }
  // Not a table entry; LoadOptions handles this name separately.
  if (Connected()) lines.emplace_back("Connected=True");
  return lines;
}

// Applies the lines in turn, without resetting settings they don't mention. A line that fails
// raises, and those before it stay applied. Names must match exactly, including case.
void THvSSHClient::LoadOptions(const std::vector<std::string>& lines) {
  bool connect = false;
  for (const std::string& line : lines) {
    if (TrimNarrow(line).empty()) continue;
    // Splits at the first "=", so a value may hold more of them: "Options.ClientVersion=a=b" gives
    // "a=b". Without one, substr takes the whole line as the name and the value is empty.
    const size_t equals = line.find('=');
    const std::string name = TrimNarrow(line.substr(0, equals));
    const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    if (name == "Connected") {
      // Only remembered here: connecting at once would make the setters of the following lines
      // refuse. "Connected=False" does not disconnect.
      connect = ParseBool(name, TrimNarrow(value));
      continue;
    }
    const auto& properties = ClientProperties();
    const auto property = std::find_if(properties.begin(), properties.end(),
                                       [&](const TClientProperty& p) { return name == p.Name; });
    if (property == properties.end())
      throw EHvError::CreateFmt("Unknown setting: '%s'", {name}, THvErrorCode::seInvalidInputArg);
    property->Set(*this, value);
  }
  if (connect) Connect();
}

// Copies settings, passwords, keys and handlers, but no connection and no channels. The source may
// be connected, as it is just read.
void THvSSHClient::Assign(const THvSSHClient& source) {
  CheckInactive();
  // Goes through the text form, so a setting counts as copied when its Set understands what its
  // Get wrote.
  for (const TClientProperty& property : ClientProperties()) property.Set(*this, property.Get(source));
  SetPassword(source.Password());
  // Starts from this client's options, which the loop has just filled, and adds the two passwords
  // the table leaves out.
  THttpOptions http = FHttpOptions;
  http.Password = source.FHttpOptions.Password;
  http.ProxyOptions.Password = source.FHttpOptions.ProxyOptions.Password;
  SetHttpOptions(http);
  KeyStorage = source.KeyStorage;
  // The key objects are shared with the source, not cloned: a change to the key itself shows in
  // both clients.
  ClientKey = source.ClientKey;
  ServerKey = source.ServerKey;
  OnBanner = source.OnBanner;
  OnServerKeyValidate = source.OnServerKeyValidate;
  OnAuthenticationPrompt = source.OnAuthenticationPrompt;
  OnError = source.OnError;
  BeforeConnect = source.BeforeConnect;
  AfterConnect = source.AfterConnect;
  BeforeDisconnect = source.BeforeDisconnect;
  AfterDisconnect = source.AfterDisconnect;
}

}  // namespace tarnell
