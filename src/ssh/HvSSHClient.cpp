#include "ssh/HvSSHClient.h"

#include "ssh/HvSSHChannel.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <sys/socket.h>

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
  const std::string number = TrimNarrow(letter == std::string::npos ? text : text.substr(0, letter));
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(value) || value < 0)
    throw EHvError::CreateFmt("'%s' is not a valid floating point value", {number}, THvErrorCode::seInvalidInputArg);
  return std::llround(value * multiplier);
}

void THvSSHClientOptions::SetRekeyLimit(const std::string& value) {
  FClient.CheckInactive();
  std::string text = TrimNarrow(value);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  ParseRekeyLimit(text);
  const size_t letter = text.find_first_of("GMK");
  FRekeyLimit = letter == std::string::npos ? text : text.substr(0, letter + 1);
}

void THvSSHClientOptions::SetMsgIgnoreRate(int value) {
  FClient.CheckInactive();
  FMsgIgnoreRate = std::abs(value) % 101;
}

void THvSSHClientOptions::SetBindAddress(const std::string& value) {
  FClient.CheckInactive();
  FBindAddress = TrimNarrow(value);
}

void THvSSHClientOptions::SetSocketReceiveBufferSize(int value) {
  FSocketReceiveBufferSize = value;
  if (value > 0) FClient.SetTcpOption(SOL_SOCKET, SO_RCVBUF, value);
}

void THvSSHClientOptions::SetSocketSendBufferSize(int value) {
  FSocketSendBufferSize = value;
  if (value > 0) FClient.SetTcpOption(SOL_SOCKET, SO_SNDBUF, value);
}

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
  try {
    DoDisconnect();
  } catch (...) {
  }
  SecureZero(FPassword.data(), FPassword.size());
}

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
  SecureZero(FPassword.data(), FPassword.size());
  FPassword = TrimNarrow(value);
}

void THvSSHClient::SetHttpOptions(const THttpOptions& value) {
  CheckInactive();
  FHttpOptions.Assign(value);
}

bool THvSSHClient::SetTcpOption(int level, int name, int value) {
  auto* tcp = dynamic_cast<TKdVioTcp*>(FVio.get());
  if (!tcp || !Connected()) return false;
  tcp->SetSocketOption(level, name, value);
  return true;
}

bool THvSSHClient::Connected() const { return FConnection && !FConnection->IsClosed(); }

void THvSSHClient::SetConnected(bool value) {
  if (value == Connected()) return;
  if (!value) return DoDisconnect();
  FServerPublicKeyChanged = false;
  try {
    DoConnect();
  } catch (const EHvError& e) {
    // A host key the application accepted during this attempt is the
    // expected one of a second attempt; a refused login is not retried.
    if (Connected() || !FServerPublicKeyChanged || e.ErrorCode() == THvErrorCode::seAuthenticationFailed) throw;
    DoConnect();
  }
}

std::string THvSSHClient::CompressionAlgorithmsText(THvCompression policy) {
  switch (policy) {
    case THvCompression::csNone: return "none";
    case THvCompression::csAllowed: return "none,zlib,zlib@openssh.com";
    default: return "zlib,zlib@openssh.com";
  }
}

TSshConnectionParameters THvSSHClient::BuildParameters(const std::string& host) {
  TSshConnectionParameters p;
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
  if (FServerPublicKeyChanged) {
    p._ServerKey = FNewServerKey;
  } else if (ServerKey) {
    p._ServerKey = ServerKey;
  } else if (KeyStorage) {
    if (THvKey* stored = KeyStorage->FindKey(HostKeyName.empty() ? host : HostKeyName)) {
      p._ServerKey = std::make_shared<THvKey>();
      p._ServerKey->Assign(*stored);
    }
  }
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
  p._OnEstablishPortForwarding = [this](const TChannelRequest& request) { DoRemotePortForwarding(request); };
  p._OnServerKeyValidation = [this](const THvKey& key, bool& accept) {
    if (OnServerKeyValidate) OnServerKeyValidate(key, accept);
    if (!accept) return;
    FServerPublicKeyChanged = true;
    FNewServerKey = std::make_shared<THvKey>();
    FNewServerKey->Assign(key);
  };
  return p;
}

std::unique_ptr<TKdVio> THvSSHClient::CreateVio(const std::string& host) {
  if (FHttpOptions.Enabled) {
    if (!FHttpsHandler) FHttpsHandler = std::make_unique<TKdSSLIOHandler>();
    return std::make_unique<TKdVioHttp>(FHttpsHandler.get(), FHttpOptions, W(host), Port, FOptions.IPVersion);
  }
  return std::make_unique<TKdVioTcp>(&FHttpOptions.ProxyOptions, WideString(), W(host), Port, FOptions.IPVersion);
}

// Keep-alive is on for every new socket; the option may turn it off.
void THvSSHClient::ApplySocketOptions(TKdVioTcp& tcp) {
  tcp.SetSocketOption(SOL_SOCKET, SO_KEEPALIVE, FOptions.TCPKeepAlive ? 1 : 0);
  if (FOptions.SocketReceiveBufferSize() > 0)
    tcp.SetSocketOption(SOL_SOCKET, SO_RCVBUF, FOptions.SocketReceiveBufferSize());
  if (FOptions.SocketSendBufferSize() > 0) tcp.SetSocketOption(SOL_SOCKET, SO_SNDBUF, FOptions.SocketSendBufferSize());
  FClientInfo->LocalIP = Utf16ToUtf8(tcp.GetLocalIP());
  FClientInfo->LocalPort = tcp.GetLocalPort();
  FClientInfo->RemoteIP = Utf16ToUtf8(tcp.GetRemoteIP());
  FClientInfo->RemotePort = tcp.GetRemotePort();
}

void THvSSHClient::DoConnect() {
  const std::string host = FHostName.empty() ? "localhost" : FHostName;
  if (Port == 0) Port = 22;
  if (FUser.empty()) RaiseHvError(THvErrorCode::seEmptyUsername);
  DoDisconnect();
  const TSshConnectionParameters params = BuildParameters(host);
  FVio = CreateVio(host);
  FVio->SetTimeout(Timeout);
  try {
    auto* tcp = dynamic_cast<TKdVioTcp*>(FVio.get());
    if (tcp && !FOptions.BindAddress().empty()) {
      tcp->SetBindAddress(W(FOptions.BindAddress()));
      tcp->BindForConnect();
    }
    FVio->Connect();
    if (tcp) ApplySocketOptions(*tcp);
    FConnection = std::make_unique<TSsh2Connection>(params);
    FConnection->Connect(*FVio);
  } catch (...) {
    FConnection.reset();
    FVio.reset();
    throw;
  }
}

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

}  // namespace tarnell
