// The shared vocabulary of the SSH client: name-lists and the algorithm names
// it offers, the connection information (what was offered and what was
// negotiated), the connection parameters and the identification line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/KdStrings.h"
#include "crypto/CipherFactory.h"

namespace tarnell {

class THvKey;
class THvRandom;
class TSsh2Channel;

enum class THvSSHProtocol : uint8_t { pSSH1, pSSH2 };
enum class THvSSHAuthentication : uint8_t { atPublicKey, atPassword, atKeyboardInteractive };

// Splits an SSH name-list at "," (pieces untrimmed, empty text gives no piece).
std::vector<std::string> SplitNameList(std::string_view list);
std::string JoinNameList(const std::vector<std::string>& names);

// The SSH names of the algorithm enumerations, as name-lists in item order.
std::string CipherNameList(const std::vector<THvSymmetricAlgorithm>& items);
std::string HMACNameList(const std::vector<THvHMACAlgorithm>& items);
std::string KeyExchangeNameList(const std::vector<THvKeyExchangeAlgorithm>& items);
// Host key algorithms with the signature names each one offers: an RSA key
// is offered as "rsa-sha2-512" and "rsa-sha2-256" (SHA-2 signatures) before
// "ssh-rsa" (SHA-1, for old servers); an EC key as the three NIST curves.
std::string HostKeyNameList(const std::vector<THvAsymmetricAlgorithm>& items);
// An item's name, trimmed and lower-cased before the look-up.
THvSymmetricAlgorithm CipherFromText(std::string_view text);

// The signature names a key is used under, preferred first: an RSA key's
// SHA-2 names before "ssh-rsa", "ssh-dss", an EC key's curve name; none for
// a key without data or on a curve SSH does not name.
std::vector<std::string> SignatureNamesOf(const THvKey& key);
// A host key name-list with the names `key` can be presented under moved to
// the front, the others in their order: a server holding keys of several
// kinds then presents the one expected.
std::string PreferKeyNames(const std::string& list, const THvKey& key);

// The signature of a host or client key: its key algorithm and digest.
struct TSshSignatureScheme {
  THvAsymmetricAlgorithm Key;
  THvHashAlgorithm Hash;
};
// seVerifyHostKeyFailed for a name this client does not know.
TSshSignatureScheme SignatureSchemeOf(std::string_view name);
// The key type name inside a public key blob for a signature name
// ("rsa-sha2-256" signs with an "ssh-rsa" key).
std::string KeyTypeOfSignature(std::string_view name);

// A key as `ssh-keygen -l` shows it, so a user can compare it with the
// server's: "ssh-rsa key SHA256:<base64 of its blob's SHA-256, unpadded>".
std::string SshKeyText(const THvKey& key);
// seHostKeyNotVerifed, its text followed by what was found.
[[noreturn]] void RaiseHostKeyNotVerified(const std::string& detail);

// A terminal as a session channel's "pty-req" and "window-change" requests
// describe it: characters and pixels.
struct THvTerminalInfo {
  int Cols = 80;
  int Rows = 25;
  int Height = 480;
  int Width = 640;
  std::string TerminalType = "vt100";
};

// What was configured and negotiated for one connection.
class THvSSHConnectionInfo {
 public:
  std::string Version;  // the server's identification line
  std::string User;
  THvKeyExchangeAlgorithm KeyExchangeAlgorithm = THvKeyExchangeAlgorithm::keDHGroup1Sha1;
  std::string HostKeyAlgorithm;  // the negotiated signature name
  std::vector<THvSymmetricAlgorithm> CiphersClient, CiphersServer;
  THvSymmetricAlgorithm CipherClient = THvSymmetricAlgorithm::saAES128_ctr;
  THvSymmetricAlgorithm CipherServer = THvSymmetricAlgorithm::saAES128_ctr;
  std::vector<THvHMACAlgorithm> HMACAlgorithms;
  THvHMACAlgorithm HMACClient = THvHMACAlgorithm::hmacSHA1, HMACServer = THvHMACAlgorithm::hmacSHA1;
  THvCompressionAlgorithm CompressionClient = THvCompressionAlgorithm::csaNone;
  THvCompressionAlgorithm CompressionServer = THvCompressionAlgorithm::csaNone;
  // The TCP transport's two ends (empty and 0 over the HTTP tunnel).
  std::string LocalIP, RemoteIP;
  int LocalPort = 0, RemotePort = 0;
};
using THvSSHClientInfo = THvSSHConnectionInfo;

class TSshUtils {
 public:
  TSshUtils() = delete;
  static std::string ClientVersionString(THvSSHProtocol protocol);
  static std::string ServerVersionString(THvSSHProtocol protocol) { return ClientVersionString(protocol); }
};

using THvBannerEvent = std::function<void(const std::string& text)>;
// Called when the presented host key is not the expected one; Accept starts false.
using THvServerKeyValidation = std::function<void(const THvKey& newServerKey, bool& accept)>;
using THvAuthenticationPromptEvent =
    std::function<void(const std::string& name, const std::string& instruction,
                       const std::vector<std::string>& prompts, std::vector<std::string>& responses)>;
using THvSshErrorEvent = std::function<void(const std::exception& e)>;

// A channel the server opens ("forwarded-tcpip" for a port it listens on
// for us): its numbers and windows, and the target it is to reach here.
struct TChannelRequest {
  std::string ChannelType;
  uint32_t SenderChannel = 0, InitialWindow = 0, MaxPacket = 0;
  std::string Host;
  int Port = 0;
};
// Connects the target and confirms the channel (on the receive thread).
using THvEstablishPortForwardingEvent = std::function<void(const TChannelRequest& request)>;
// A "shell", "exec" or "subsystem" request the peer made on a session
// channel, on the receive thread: the channel, its terminal (from
// "pty-req"), the command ("exec"; the subsystem's name for "subsystem";
// empty for "shell") and the request's name. Returning accepts the request;
// raising refuses it and closes the channel.
using THvOpenSessionEvent = std::function<void(const std::shared_ptr<TSsh2Channel>& channel,
                                               const THvTerminalInfo& terminal, const std::string& command,
                                               const std::string& request)>;

// The settings a connection is made with; the connection keeps its own copy.
struct TSshConnectionParameters {
  TSshConnectionParameters() = default;
  TSshConnectionParameters(const TSshConnectionParameters&) = default;
  TSshConnectionParameters& operator=(const TSshConnectionParameters&) = default;
  ~TSshConnectionParameters();

  THvRandom* _Random = nullptr;
  THvSSHProtocol _Protocol = THvSSHProtocol::pSSH2;
  std::string _KeyExchangeAlgorithms;
  // Whether the peer's "env", "pty-req", "shell" and "exec" requests on a
  // session channel are taken (else refused with seUnsupportedRequestType).
  // Off unless the application serves sessions: a server has no business
  // starting work in its client. A "shell", "exec" or "subsystem" request
  // taken still runs nothing without _OnOpenSession.
  bool _AllowedShell = false;
  std::string _HostkeyAlgorithms;
  std::string _CompressionClientAlgorithms = "none", _CompressionServerAlgorithms = "none";
  THvSSHAuthentication _AuthType = THvSSHAuthentication::atPassword;
  std::string _UserName;
  std::string _Password;  // wiped when the record goes
  int _WindowSize = 1048576;
  int _MaxPacketSize = 131072;
  int64_t _RekeyLimitSize = int64_t{1} << 30;
  int _AliveCountMax = 3;
  int _AliveInterval = 0;
  THvBannerEvent _OnBanner;
  THvServerKeyValidation _OnServerKeyValidation;
  std::shared_ptr<THvKey> _ClientKey, _ServerKey;
  std::shared_ptr<THvSSHConnectionInfo> _ConnectionInfo;
  std::string _ClientVersion, _ServerVersion;
  int _MsgIgnoreRate = 0;
  std::function<void()> _AfterDisconnect;
  THvSshErrorEvent _OnError;
  THvAuthenticationPromptEvent _OnAuthenticationPrompt;
  THvEstablishPortForwardingEvent _OnEstablishPortForwarding;
  THvOpenSessionEvent _OnOpenSession;
};

}  // namespace tarnell
