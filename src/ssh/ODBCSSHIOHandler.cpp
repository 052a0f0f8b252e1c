#include "ssh/ODBCSSHIOHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "crypto/TdsCryptoAPIStorage.h"
#include "crypto/TdsUtils.h"
#include "net/KdVioSocket.h"

namespace tarnell {

namespace fs = std::filesystem;

std::string DefaultSshKeyFolder() { return (fs::path(TarnellDataFolder()) / "ssh").string(); }

std::string LearnedHostKeyItemName(const std::string& host, int port) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : host) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return name + "_" + std::to_string(port) + std::string(kSshKeyItemSuffix);
}

TSshTunnelHandle::~TSshTunnelHandle() {
  try {
    Channel.Disconnect();
    Client.Disconnect();
  } catch (...) {
  }
}

TSshTunnelHandle& TODBCSSHIOHandler::Tunnel(TKdIOHandle* handle) {
  auto* tunnel = dynamic_cast<TSshTunnelHandle*>(handle);
  if (!tunnel) throw Exception("Invalid class typecast");
  return *tunnel;
}

namespace {

// A key file the connection names under `setting`. One that cannot be opened
// is named with the setting and the reason, its path shortened (its end, the
// file's name, kept) so the message arrives whole.
std::shared_ptr<THvKey> ImportKeyFile(const WideString& file, std::string_view setting) {
  const std::string path = Utf16ToUtf8(file);
  auto key = std::make_shared<THvKey>();
  try {
    key->ImportFrom(path, "");
  } catch (const EHvError& e) {
    if (e.ErrorCode() != THvErrorCode::seObjectNotFound) throw;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string reason = fd < 0 ? std::strerror(errno) : "it cannot be read";
    if (fd >= 0) ::close(fd);
    const std::string text = FittingMessage(LongestOwnMessage, [&](size_t width) {
      return "Cannot open the key file " + QuotedForMessage(path, width, true) + " (" + std::string(setting) +
             "): " + reason;
    });
    throw EHvError::CreateFmt("%s", {text}, THvErrorCode::seObjectNotFound);
  }
  return key;
}

// A refusal names the server, both keys as `ssh-keygen -l` shows them and
// the file the expected key came from (`before` and `after` it), so the user
// can tell a changed server key from an attack and knows what to change. The
// server's name and the file's path are shortened until the text fits a
// diagnostic whole.
[[noreturn]] void RaiseKeyRefused(const TSshTunnelHandle& tunnel, const THvKey& presented, const THvKey& expected,
                                  std::string_view before, const std::string& file, std::string_view after) {
  const std::string keys = " presented the " + SshKeyText(presented) + ", not the " + SshKeyText(expected) + " ";
  const size_t lead = HvErrorText(THvErrorCode::seHostKeyNotVerifed).size() + 2;
  RaiseHostKeyNotVerified(FittingMessage(LongestOwnMessage - lead, [&](size_t width) {
    return "the SSH server " + QuotedForMessage(tunnel.HostAddress, width) + keys + std::string(before) +
           QuotedForMessage(file, width, true) + std::string(after);
  }));
}

}  // namespace

// Without a server key in the connection the first connection to a host and
// port learns its key; later ones take only the same key. A key that cannot
// be recorded fails the connection: accepting it unrecorded would accept any
// key every time.
void TODBCSSHIOHandler::ServerKeyValidate(TSshTunnelHandle& tunnel, const THvKey& newServerKey, bool& accept) {
  accept = false;
  if (!tunnel.ServerKeyFile.empty())
    RaiseKeyRefused(tunnel, newServerKey, *tunnel.Client.ServerKey, "of the file ", tunnel.ServerKeyFile,
                    " (SSH Server Key)");
  THvFileStorage& storage = *tunnel.Storage;
  if (THvKey* known = storage.FindKey(tunnel.HostKeyItem)) {
    accept = known->Equals(newServerKey);
    if (!accept)
      RaiseKeyRefused(tunnel, newServerKey, *known, "recorded for it in ",
                      storage.ItemFile(THvStorageItem::siKey, tunnel.HostKeyItem),
                      "; delete that file if the server's key was changed on purpose");
    return;
  }
  storage.AddKey(tunnel.HostKeyItem, newServerKey);
  accept = true;
}

std::unique_ptr<TKdIOHandle> TODBCSSHIOHandler::Connect(const WideString& server, int port,
                                                        const THttpOptions* httpOptions,
                                                        const TSSLOptions*, const TSSHOptions* sshOptions) {
  if (!sshOptions) throw Exception("The SSH tunnel needs its options");
  auto tunnel = std::make_unique<TSshTunnelHandle>();
  THvSSHClient& client = tunnel->Client;
  const std::string host = Utf16ToUtf8(sshOptions->Hostname);
  const int sshPort = sshOptions->Port == 0 ? 22 : sshOptions->Port;
  tunnel->Storage = std::make_unique<THvFileStorage>();
  tunnel->Storage->SetPath(sshOptions->Path.empty() ? DefaultSshKeyFolder() : Utf16ToUtf8(sshOptions->Path));
  const std::string keyHost = host.empty() ? "localhost" : host;
  tunnel->HostKeyItem = LearnedHostKeyItemName(keyHost, sshPort);
  tunnel->HostAddress = HostPortText(keyHost, sshPort);
  client.KeyStorage = tunnel->Storage.get();
  client.HostKeyName = tunnel->HostKeyItem;
  if (!sshOptions->ServerKey.empty()) {
    client.ServerKey = ImportKeyFile(sshOptions->ServerKey, "SSH Server Key");
    tunnel->ServerKeyFile = Utf16ToUtf8(sshOptions->ServerKey);
  }
  if (!sshOptions->ClientKey.empty()) client.ClientKey = ImportKeyFile(sshOptions->ClientKey, "SSH Client Key");
  using SA = THvSymmetricAlgorithm;
  for (SA cipher : {SA::saAES192_cbc, SA::saAES256_cbc, SA::saAES192_ctr, SA::saAES256_ctr}) {
    client.CiphersClient.push_back(cipher);
    client.CiphersServer.push_back(cipher);
  }
  client.HostKeyAlgorithms.push_back(THvAsymmetricAlgorithm::aaDSA);
  client.HostKeyAlgorithms.push_back(THvAsymmetricAlgorithm::aaEC);
  client.SetHostName(host);
  client.Port = sshPort;
  client.SetUser(Utf16ToUtf8(sshOptions->Username));
  client.SetPassword(Utf16ToUtf8(sshOptions->Password));
  // The SSH server itself may be reached through the HTTP tunnel or a proxy.
  if (httpOptions) client.SetHttpOptions(*httpOptions);
  TSshTunnelHandle* t = tunnel.get();
  client.OnServerKeyValidate = [t](const THvKey& key, bool& accept) { ServerKeyValidate(*t, key, accept); };
  client.OnAuthenticationPrompt = [t](const std::string&, const std::string&, const std::vector<std::string>&,
                                      std::vector<std::string>& responses) {
    if (!responses.empty()) responses[0] = t->Client.Password();
  };
  // A password also answers keyboard-interactive's prompt, where the server
  // takes it that way (PAM), on the same connection.
  client.Authentication = client.ClientKey ? THvSSHAuthentication::atPublicKey : THvSSHAuthentication::atPassword;
  client.Connect();
  THvSSHChannel& channel = tunnel->Channel;
  channel.SetDirect(true);
  channel.SetClient(&client);
  channel.SetDestHost(Utf16ToUtf8(server));
  channel.SetDestPort(port);
  channel.SetTimeout(client.Timeout);
  channel.Connect();
  return tunnel;
}

void TODBCSSHIOHandler::Disconnect(TKdIOHandle* handle) {
  TSshTunnelHandle& tunnel = Tunnel(handle);
  tunnel.Channel.Disconnect();
  tunnel.Client.Disconnect();
}

int TODBCSSHIOHandler::ReadNoWait(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) {
  return Tunnel(handle).Channel.ReadNoWait(buffer, offset, count);
}

int TODBCSSHIOHandler::Read(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) {
  return Tunnel(handle).Channel.ReadBuffer(buffer, offset, count);
}

int TODBCSSHIOHandler::Write(TKdIOHandle* handle, const uint8_t* buffer, int offset, int count) {
  return Tunnel(handle).Channel.WriteBuffer(buffer, offset, count);
}

bool TODBCSSHIOHandler::WaitForData(TKdIOHandle* handle, int millisecondsTimeout) {
  return Tunnel(handle).Channel.Readable(1, millisecondsTimeout < 0 ? INT_MAX : millisecondsTimeout);
}

int TODBCSSHIOHandler::GetTimeout(TKdIOHandle* handle) { return Tunnel(handle).Channel.Timeout(); }

void TODBCSSHIOHandler::SetTimeout(TKdIOHandle* handle, int value) {
  Tunnel(handle).Channel.SetTimeout(value == 0 ? INT_MAX : value);
}

}  // namespace tarnell
