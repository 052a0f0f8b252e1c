// A pluggable secure channel (TLS, SSH) and the transport that forwards every
// operation to one.
#pragma once

#include <memory>

#include "net/KdVio.h"
#include "core/KdVioOptions.h"

namespace tarnell {

// One channel opened by a TKdIOHandler; each handler derives its own.
class TKdIOHandle {
 public:
  virtual ~TKdIOHandle() = default;
};

// The contract of a secure channel. The handler keeps no per-connection state:
// Connect answers a handle that every other operation takes first.
class TKdIOHandler {
 public:
  virtual ~TKdIOHandler() = default;

  virtual void SetHandleSecure(TKdIOHandle* handle, bool value) {}
  virtual bool IsHandleSecure(TKdIOHandle* handle) { return false; }
  virtual void Renegotiate(TKdIOHandle* handle);
  virtual WideString HandlerType() const { return {}; }  // "ssl", "ssh"

  // Opens a channel to server:port with the options it understands; any option may be null.
  virtual std::unique_ptr<TKdIOHandle> Connect(const WideString& server, int port, const THttpOptions* httpOptions,
                                               const TSSLOptions* sslOptions, const TSSHOptions* sshOptions) = 0;
  virtual void Disconnect(TKdIOHandle* handle) = 0;
  virtual int ReadNoWait(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) = 0;
  virtual int Read(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) = 0;
  virtual int Write(TKdIOHandle* handle, const uint8_t* buffer, int offset, int count) = 0;
  virtual bool WaitForData(TKdIOHandle* handle, int millisecondsTimeout) = 0;
  // TKdVio::HasUnaskedInput for the channel: its own state and what waits beneath it.
  virtual bool HasUnaskedInput(TKdIOHandle* handle) { return WaitForData(handle, 0); }
  // TKdVio::PeerClosed for the channel; a channel that does not carry the peer's own
  // socket (SSH: its link ends at the SSH server) cannot tell.
  virtual bool PeerClosed(TKdIOHandle* handle, int& errorCode) {
    errorCode = 0;
    return false;
  }
  virtual int GetTimeout(TKdIOHandle* handle) = 0;
  virtual void SetTimeout(TKdIOHandle* handle, int value) = 0;
};

// A transport over a TKdIOHandler (not owned). It does not offer the
// asynchronous receive: the channel has its own.
class TKdVioHandler : public TKdVio {
 public:
  TKdVioHandler(WideString hostname, int port, TKdIOHandler* ioHandler, const THttpOptions* httpOptions,
                const TSSLOptions* sslOptions, const TSSHOptions* sshOptions, TIPVersion ipVersion);
  ~TKdVioHandler() override;

  int Timeout() override;
  void SetTimeout(int value) override;
  int ReceiveTimeout() override { return Timeout(); }
  void SetReceiveTimeout(int value) override { SetTimeout(value); }

  void Connect() override;
  void Close() override;
  int ReadNoWait(uint8_t* buffer, int offset, int count) override;
  int WriteNoWait(const uint8_t* buffer, int offset, int count) override;
  int Read(uint8_t* buffer, int offset, int count) override;
  int Write(const uint8_t* buffer, int offset, int count) override;
  bool WaitForData(int millisecondsTimeout) override;
  bool HasUnaskedInput() override;
  bool PeerClosed(int& errorCode) override;

  void Renegotiate();
  bool IsSecure();
  void SetIsSecure(bool value);

  // The channel's handle while connected (the handler's own object), else null.
  TKdIOHandle* Handle() const noexcept { return FHandle.get(); }
  const WideString& Host() const noexcept { return FHostname; }
  int Port() const noexcept { return FPort; }
  TIPVersion IPVersion() const noexcept { return FIPVersion; }

 private:
  TKdIOHandler* FIOHandler;
  std::unique_ptr<TKdIOHandle> FHandle;
  WideString FHostname;
  int FPort;
  int FTimeout = 0;
  TIPVersion FIPVersion;
  THttpOptions FHttpOptions;
  TSSLOptions FSSLOptions;
  TSSHOptions FSSHOptions;
};

}  // namespace tarnell
