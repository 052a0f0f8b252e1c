// TKdSSLIOHandler: the TLS client as a pluggable secure channel. Connect makes one
// THvSSLClient per connection (the handle), with the handler's suites and protocols,
// the trust flags and server name of the SSL options, and the CA, certificate and
// key files of the options loaded into a memory storage; it opens the transport
// only. TLS starts when the holder sets the handle secure.
#pragma once

#include <memory>
#include <string>

#include "net/KdVioHandler.h"
#include "tls/TdsSSLClient.h"

namespace tarnell {

class TKdSSLIOHandler : public TKdIOHandler {
 public:
  TKdSSLIOHandler();

  void SetHandleSecure(TKdIOHandle* handle, bool value) override;
  bool IsHandleSecure(TKdIOHandle* handle) override;
  void Renegotiate(TKdIOHandle* handle) override;
  WideString HandlerType() const override { return u"ssl"; }

  std::unique_ptr<TKdIOHandle> Connect(const WideString& server, int port, const THttpOptions* httpOptions,
                                       const TSSLOptions* sslOptions, const TSSHOptions* sshOptions) override;
  void Disconnect(TKdIOHandle* handle) override;
  int ReadNoWait(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) override;
  int Read(TKdIOHandle* handle, uint8_t* buffer, int offset, int count) override;
  int Write(TKdIOHandle* handle, const uint8_t* buffer, int offset, int count) override;
  bool WaitForData(TKdIOHandle* handle, int millisecondsTimeout) override;
  bool HasUnaskedInput(TKdIOHandle* handle) override;
  bool PeerClosed(TKdIOHandle* handle, int& errorCode) override;
  int GetTimeout(TKdIOHandle* handle) override;
  void SetTimeout(TKdIOHandle* handle, int value) override;

  THvSSLCipherAlgorithms CipherSuites = DefaultSSLClientCipherSuites();
  THvSSLProtocols Protocols{THvSSLProtocol::spTls1, THvSSLProtocol::spTls11, THvSSLProtocol::spTls12};
  bool DisableInsertEmptyFragment = true;
  // Not owned; when set, the CA and client certificates are taken from it by name.
  THvStorage* Storage = nullptr;
  std::string CertName, CACertName;
  THvRemoteCertificateValidation OnServerCertificateValidation;
  THvSSLSecurityOptions& SecurityOptions() { return FSecurityOptions; }
  TTLSHelloExtensions& ClientHelloExtensions() { return FClientHelloExtensions; }
  // The handle Connect made last (not owned), while connected.
  bool IsSecure() const;

 private:
  static THvSSLClient& Client(TKdIOHandle* handle);
  void Configure(THvSSLClient& client, const TSSLOptions* sslOptions);

  TTLSHelloExtensions FClientHelloExtensions;
  THvSSLSecurityOptions FSecurityOptions{&FClientHelloExtensions};
  THvSSLClient* FSSLClient = nullptr;
};

}  // namespace tarnell
