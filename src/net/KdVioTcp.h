// TCP stream transport: resolves the host, connects (on a worker thread only
// when a connection time-out is set and the host is a name to resolve), switches on keep-alive and TCP_NODELAY, can
// open a tunnel through an HTTP proxy with CONNECT, and offers the listening
// side (bind, listen, accept).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/KdVioOptions.h"
#include "net/KdVioSocket.h"

namespace tarnell {

enum class TKdConnectMode : uint8_t { cmBind = 0, cmConnect = 1 };

// Set once the library has begun to unload: from then on a failing read or
// write of a TCP transport answers 0 without recording an error, so sessions
// torn down with the process report nothing.
void SetTransportsUnloading(bool value) noexcept;
bool TransportsUnloading() noexcept;

// One connect (or bind) attempt. It is shared between the transport and the
// thread that runs it, so an attempt abandoned after a time-out or an Abort
// finishes on its own, never killed, and frees what it created; the transport
// may be gone by then.
class TConnector {
 public:
  TConnector(WideString host, int port, TIPVersion ipVersion, TKdConnectMode mode, TSocketRef socket);
  // Resolves and connects (or binds), the connect's wait bounded by
  // timeoutMs (none when negative).
  void Execute(int timeoutMs);
  // Waits until the attempt finished or was abandoned; answers whether it finished.
  bool WaitFor(int milliseconds);
  // Gives the attempt up: a connect in progress returns at once.
  void Abandon();

  // Results, valid once the attempt finished.
  TSocketRef Socket;
  TSockAddr Address;
  WideString Error;
  int ErrorCode = 0;

 private:
  void Fail(const std::string& message, int code);
  bool CreateSocket(int family);
  bool ConnectSocket(int fd, int timeoutMs);
  void Finish();

  WideString FHostname;
  int FPort;
  TIPVersion FIPVersion;
  TKdConnectMode FMode;
  std::mutex FLock;
  std::condition_variable FDone;
  bool FFinished = false;
  bool FAbandoned = false;
};

class TKdVioTcp : public TKdVioSocket {
 public:
  TKdVioTcp() = default;
  TKdVioTcp(const TProxyOptions* proxyOptions, WideString providerName, WideString hostname, int port,
            TIPVersion ipVersion);
  ~TKdVioTcp() override;

  void Connect() override;
  int ReadNoWait(uint8_t* buffer, int offset, int count) override;
  int WriteNoWait(const uint8_t* buffer, int offset, int count) override;
  int Write(const uint8_t* buffer, int offset, int count) override;
  int Available() override;
  bool PeerClosed(int& errorCode) override;

  // An outgoing connection from BindAddress: binds it at a port the system
  // picks (not the server's port); Connect then connects that socket.
  void BindForConnect();
  // Listening side (not used by the driver itself).
  void Bind();
  void Listen(int backlog);
  // Accepts one connection: its descriptor and the peer's address.
  void Accept(int& newSd, TSockAddr& from);
  // A transport around an accepted descriptor (which it then owns).
  std::unique_ptr<TKdVioTcp> CreateNew(int newSd, const TSockAddr& from);

  // Callback-style forms; they run synchronously and call the callback when done.
  void BeginConnect(const WideString& host, int port, TIPVersion ipVersion, const std::function<void()>& callback);
  void EndConnect();
  void BeginAccept(const std::function<void()>& callback);
  std::unique_ptr<TKdVioTcp> EndAccept();

  int GetSocketOption(int optionLevel, int optionName);
  void SetSocketOption(int optionLevel, int optionName, int optionValue);
  void ShutDown(int how);

  const TSockAddr& LocalSockAddr();
  const TSockAddr& RemoteSockAddr();
  WideString GetLocalIP();
  WideString GetRemoteIP();
  int GetLocalPort();
  int GetRemotePort();

  const WideString& ProviderName() const noexcept { return FProviderName; }
  void SetProviderName(const WideString& value) { FProviderName = value; }
  TProxyOptions& ProxyOptions() noexcept { return FProxyOptions; }
  void SetProxyOptions(const TProxyOptions& value) { FProxyOptions.Assign(value); }

 protected:
  bool TryConnect() override;
  void AbortPending() override;

 private:
  void ConnectOrRaise();
  void ProxyConnect();
  [[noreturn]] void RaiseLastError();
  // A read or write in a child made by fork on its parent's socket: fails
  // (LastError says why, the answer is 0) with nothing sent or taken.
  int RefuseInChild(const TSocketHandle& socket, const char* direction);

  WideString FProviderName;
  TProxyOptions FProxyOptions;
  TSockAddr FLocalSockAddr;
  TSockAddr FRemoteSockAddr;
  TKdConnectMode FConnectMode = TKdConnectMode::cmConnect;
  bool FBeginConnect = false;
  bool FBeginAccept = false;
  std::unique_ptr<TKdVioTcp> FAcceptedSocket;
  std::shared_ptr<TConnector> FConnector;  // the attempt in progress, under hLockSd
};

// Address text: IPv4 dotted, IPv6 as eight upper-case hexadecimal groups
// without "::" shortening; raises "Unknown socket error" for another family.
WideString SockAddrToIP(const TSockAddr& address);
int SockAddrPort(const TSockAddr& address);

}  // namespace tarnell
