// TODBCSSHIOHandler: the driver's transport through an SSH port forward. Its
// Connect logs in to the SSH server and opens a direct-tcpip channel to the
// SQL Server host and port; every TDS byte then travels in that channel.
#pragma once

#include <memory>
#include <string>

#include "crypto/HvQuarnStorages.h"
#include "net/KdVioHandler.h"
#include "ssh/HvSSHChannel.h"
#include "ssh/HvSSHClient.h"

namespace tarnell {

// The suffix of every key storage item the handler writes.
inline constexpr std::string_view kSshKeyItemSuffix = "861690563F1B";

// The folder where learned host keys live when the connection names none:
// $XDG_DATA_HOME/tarnell/ssh (~/.local/share when unset), made 0700.
std::string DefaultSshKeyFolder();
// The storage item of a learned host key: host and port, encoded so that the
// name stays inside the folder ("/", "\", "." and other bytes become %XX).
std::string LearnedHostKeyItemName(const std::string& host, int port);

// One tunnel: the client and its channel.
class TSshTunnelHandle : public TKdIOHandle {
 public:
  THvSSHClient Client;
  std::unique_ptr<THvFileStorage> Storage;
  THvSSHChannel Channel;
  std::string HostKeyItem;
  std::string HostAddress;    // "host:port" of the SSH server, for messages
  std::string ServerKeyFile;  // the connection's server key file; empty when none is given

  ~TSshTunnelHandle() override;
};

class TODBCSSHIOHandler : public TKdIOHandler {
 public:
  WideString HandlerType() const override { return u"ssh"; }
  std::unique_ptr<TKdIOHandle> Connect(const WideString& server, int port, const THttpOptions* httpOptions,
                                       const TSSLOptions* sslOptions, const TSSHOptions* sshOptions) override;
  void Disconnect(TKdIOHandle* handle) override;
  int ReadNoWait(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) override;
  int Read(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) override;
  int Write(TKdIOHandle* handle, const uint8_t* buffer, int offset, int count) override;
  bool WaitForData(TKdIOHandle* handle, int millisecondsTimeout) override;
  int GetTimeout(TKdIOHandle* handle) override;
  void SetTimeout(TKdIOHandle* handle, int value) override;

  static void ServerKeyValidate(TSshTunnelHandle& tunnel, const THvKey& newServerKey, bool& accept);

 private:
  static TSshTunnelHandle& Tunnel(TKdIOHandle* handle);
};

}  // namespace tarnell
