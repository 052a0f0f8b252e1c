// THvSSHClient: the SSH 2.0 client component. It holds the settings (server,
// login, keys, algorithm lists, options, events), opens the TCP transport and
// hands the parameters to a TSsh2Connection, over which channels then run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/CipherFactory.h"
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsQuarnStorage.h"
#include "core/KdVioOptions.h"
#include "net/KdVioHandler.h"
#include "net/KdVioTcp.h"
#include "ssh/HvSSH2Connection.h"
#include "ssh/HvSSHUtils.h"

namespace tarnell {

// Bytes after which the client starts a re-key: a number with an optional K,
// M or G (a bare number counts kilobytes); empty text gives 0 (never).
int64_t ParseRekeyLimit(const std::string& text);

class THvSSHClient;
class THvSSHChannel;
class TListRWFlows;

class THvSSHClientOptions {
 public:
  explicit THvSSHClientOptions(THvSSHClient& client) : FClient(client) {}
  const std::string& RekeyLimit() const { return FRekeyLimit; }
  // Trimmed and upper-cased; a bad number is refused.
  void SetRekeyLimit(const std::string& value);
  int ServerAliveCountMax = 3;
  int ServerAliveInterval = 0;
  std::string ClientVersion = TSshUtils::ClientVersionString(THvSSHProtocol::pSSH2);
  int MsgIgnoreRate() const { return FMsgIgnoreRate; }
  // Stored as the absolute value modulo 101.
  void SetMsgIgnoreRate(int value);
  TIPVersion IPVersion = TIPVersion::ivIPv4;
  // Local address the TCP transport binds to before connecting (empty: any).
  const std::string& BindAddress() const { return FBindAddress; }
  void SetBindAddress(const std::string& value);
  bool TCPKeepAlive = true;
  // SO_RCVBUF and SO_SNDBUF of the TCP transport when positive; a change
  // while connected over TCP applies at once.
  int SocketReceiveBufferSize() const { return FSocketReceiveBufferSize; }
  void SetSocketReceiveBufferSize(int value);
  int SocketSendBufferSize() const { return FSocketSendBufferSize; }
  void SetSocketSendBufferSize(int value);

 private:
  THvSSHClient& FClient;
  std::string FRekeyLimit;
  int FMsgIgnoreRate = 0;
  std::string FBindAddress;
  int FSocketReceiveBufferSize = 32768, FSocketSendBufferSize = 32768;
};

class THvSSHClient {
 public:
  THvSSHClient();
  ~THvSSHClient();
  THvSSHClient(const THvSSHClient&) = delete;
  THvSSHClient& operator=(const THvSSHClient&) = delete;

  bool Connected() const;
  void SetConnected(bool value);
  void Connect() { SetConnected(true); }
  void Disconnect() { SetConnected(false); }

  // Settings; each setter refuses a change while connected (seClientOpened).
  std::vector<THvSymmetricAlgorithm> CiphersClient, CiphersServer;
  std::vector<THvHMACAlgorithm> HMACAlgorithms;
  std::vector<THvKeyExchangeAlgorithm> KeyExchangeAlgorithms;
  std::vector<THvAsymmetricAlgorithm> HostKeyAlgorithms;
  THvCompression CompressionClient = THvCompression::csAllowed, CompressionServer = THvCompression::csAllowed;
  // Only methods the server names are tried, all on one connection: a key
  // under each of its signature names in turn; a password by "password",
  // and by keyboard-interactive (prompts to OnAuthenticationPrompt) where
  // the server names only that or refuses the password.
  THvSSHAuthentication Authentication = THvSSHAuthentication::atPassword;
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& value);
  int Port = 22;
  const std::string& User() const { return FUser; }
  void SetUser(const std::string& value);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value);
  int Timeout = 15;  // seconds
  THvSSHClientOptions& Options() { return FOptions; }
  const THvSSHClientOptions& Options() const { return FOptions; }
  // The HTTP tunnel (when Enabled) or the HTTP proxy of the TCP transport
  // (when its proxy host is set) the connection to the SSH server goes through.
  const THttpOptions& HttpOptions() const { return FHttpOptions; }
  void SetHttpOptions(const THttpOptions& value);
  // Where host keys are looked up by name; not owned.
  THvStorage* KeyStorage = nullptr;
  std::string PrivateKeyName, HostKeyName;
  // Keys given directly (kept in memory, never written): they take the place
  // of the storage items.
  std::shared_ptr<THvKey> ClientKey, ServerKey;

  THvBannerEvent OnBanner;
  THvServerKeyValidation OnServerKeyValidate;
  THvAuthenticationPromptEvent OnAuthenticationPrompt;
  THvSshErrorEvent OnError;
  // Around Connected := true and false; AfterDisconnect also runs when the
  // server closes the connection (then on the receive thread).
  std::function<void()> BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

  // Channels working over this client: a client destroyed before them
  // disconnects them and leaves them without a client.
  void RegisterChannel(THvSSHChannel* channel);
  void UnregisterChannel(THvSSHChannel* channel);

  // The settings as "Name=Value" lines, each only where it differs from a new
  // client's. Passwords, keys, the storage and events are never written; a
  // value with a line break is refused.
  std::vector<std::string> SaveOptions() const;
  // Applies such lines through the setters (an unknown name or a bad value is
  // refused); "Connected=True" connects once every other line is applied.
  void LoadOptions(const std::vector<std::string>& lines);
  // Every setting of `source`: the saved ones, and its passwords, keys,
  // storage and events.
  void Assign(const THvSSHClient& source);

  TSsh2Connection* Connection() const { return FConnection.get(); }
  // The transport of the current connection (none while disconnected).
  TKdVio* Vio() const { return FVio.get(); }
  // Sets a TCP socket option when connected over TCP; answers whether it did.
  bool SetTcpOption(int level, int name, int value);
  // A channel the server opened for a port it forwards: connects the target
  // and starts the transfer pair (on the receive thread).
  void DoRemotePortForwarding(const TChannelRequest& request);
  const THvSSHClientInfo& ClientInfo() const { return *FClientInfo; }
  // The same, shared: a connect makes a new one, and a holder keeps the old.
  std::shared_ptr<const THvSSHClientInfo> SharedClientInfo() const { return FClientInfo; }
  void CheckInactive() const;

 private:
  void DoConnect();
  void DoDisconnect();
  // The TCP transport (through the proxy when one is set) or the HTTP tunnel.
  std::unique_ptr<TKdVio> CreateVio(const std::string& host);
  void ApplySocketOptions(TKdVioTcp& tcp);
  TSshConnectionParameters BuildParameters(const std::string& host);
  static std::string CompressionAlgorithmsText(THvCompression policy);

  std::string FHostName, FUser, FPassword;
  THvSSHClientOptions FOptions{*this};
  std::shared_ptr<THvSSHClientInfo> FClientInfo = std::make_shared<THvSSHClientInfo>();
  bool FServerPublicKeyChanged = false;
  std::shared_ptr<THvKey> FNewServerKey;
  THttpOptions FHttpOptions;
  std::unique_ptr<TKdIOHandler> FHttpsHandler;  // serves https tunnel addresses
  std::unique_ptr<TKdVio> FVio;
  std::unique_ptr<TSsh2Connection> FConnection;
  std::unique_ptr<TListRWFlows> FListFlows;
  std::mutex FChannelsLock;
  std::vector<THvSSHChannel*> FChannels;  // under FChannelsLock
};

}  // namespace tarnell
