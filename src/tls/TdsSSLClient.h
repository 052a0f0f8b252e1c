// THvSSLClient: the general TLS client. Connect opens the transport only; setting
// IsSecure runs the TLS handshake on it, so a caller may first talk in clear (a
// proxy CONNECT). Its settings: the cipher-suite collection, protocols, a storage
// with the CA and client certificates by name, and THvSSLSecurityOptions, whose
// switches add and remove hello extensions.
//
// Use from one thread at a time, except that Disconnect (or destruction) may run
// while another thread waits in a read: the read returns. In non-blocking mode the
// event handlers may disconnect (and connect again); the client is destroyed on
// another thread than its handlers'.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/KdVioOptions.h"
#include "net/KdVioHandler.h"
#include "crypto/TdsQuarnStorage.h"
#include "tls/HvThread.h"
#include "tls/TdsHelloExtensions.h"
#include "tls/TdsReceiveBuffer.h"
#include "tls/TdsSSLTypes.h"
#include "tls/TdsSecureSocket.h"

namespace tarnell {

class THvSSLClient;

// The client's default suites, in order of preference.
const THvSSLCipherAlgorithms& DefaultSSLClientCipherSuites();

// The elliptic-curve extensions follow the suites: point formats (uncompressed) and the
// named curves when an ECDHE suite can be used at the highest protocol, neither otherwise.
void UpdateEllipticCurveExtensions(TTLSHelloExtensions& list, const THvSSLCipherAlgorithms& suites,
                                   THvSSLProtocols protocols);

class THvSSLCipherSuiteItem : public THvCollectionItem {
 public:
  THvSSLCipherAlgorithm CipherAlgorithm = THvSSLCipherAlgorithm::caNone;
  // The suite's name; writing takes a name (trimmed, any case).
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
};

// Suites in order of preference; starts with the defaults.
class THvSSLCipherSuites : public THvCollection {
 public:
  THvSSLCipherSuites();
  THvSSLCipherAlgorithms Algorithms() const;
  void SetAlgorithms(const THvSSLCipherAlgorithms& algorithms);
  // False only for exactly the defaults, in order.
  bool Stored() const { return Algorithms() != DefaultSSLClientCipherSuites(); }
};

// Trust switches and the switches that add or remove hello extensions of one list.
class THvSSLSecurityOptions {
 public:
  // The list is not owned (a client's or an I/O handler's); null raises seInvalidInputArgs.
  explicit THvSSLSecurityOptions(TTLSHelloExtensions* helloExtensions);

  bool UseSecureSessionResumption() const;
  void SetUseSecureSessionResumption(bool value);
  bool UseSecureRenegotiation() const;
  void SetUseSecureRenegotiation(bool value);
  bool UseSignatureAlgorithmsExtension() const;
  void SetUseSignatureAlgorithmsExtension(bool value);
  bool UseExtendedMasterSecret() const;
  void SetUseExtendedMasterSecret(bool value);
  // Copies the four switches, the three flags, IdentityDNSName, SkipValidationSetting
  // and LongestRefusal.
  void Assign(const THvSSLSecurityOptions& source);

  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool TrustServerCertificate = false;
  // The server's name: sent as SNI and checked against its certificate.
  WideString IdentityDNSName;
  // The setting a refused certificate names as the way to skip the check ("" names none).
  std::string SkipValidationSetting;
  // The longest text of a certificate refusal.
  size_t LongestRefusal = LongestOwnMessage;

 private:
  TTLSHelloExtensions* FHelloExtensions;
};

// A settable bundle of TLS settings (what an HTTP request hands to its connection).
class THvSSLClientOptions {
 public:
  THvSSLClientOptions();
  void Assign(const THvSSLClientOptions& source) { *this = source; }

  THvSSLCipherAlgorithms CipherSuites;
  THvSSLProtocols Protocols{THvSSLProtocol::spTls1, THvSSLProtocol::spTls11, THvSSLProtocol::spTls12};
  THvStorage* Storage = nullptr;  // not owned
  std::string ClientCertificateName;
  std::string CACertificateName;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool TrustServerCertificate = false;
  WideString IdentityDNSName;
  bool UseSecureSessionResumption = false;
};

// What was negotiated; empty values while closed.
class THvSSLConnectionInfo {
 public:
  explicit THvSSLConnectionInfo(const THvSSLClient& client) : FClient(client) {}
  THvSSLCipherAlgorithm CipherSuite() const;
  THvSSLProtocol Protocol() const;

 private:
  const THvSSLClient& FClient;
};

// Also the handle of the TLS I/O handler.
class THvSSLClient : public TKdIOHandle {
 public:
  THvSSLClient();
  THvSSLClient(const THvSSLClient&) = delete;
  THvSSLClient& operator=(const THvSSLClient&) = delete;
  ~THvSSLClient() override;

  // Opens the transport (no TLS yet): seWrongHostname, seWrongPort, seStorageNoSet,
  // seCertificateMustBePrivate, or the transport's failure.
  void Connect() { SetConnected(true); }
  // close_notify when secure, then the transport closes.
  void Disconnect() { SetConnected(false); }
  bool Connected() const;
  void SetConnected(bool value);

  bool IsSecure() const;
  // True runs the handshake on the open transport; nothing happens when closed.
  void SetIsSecure(bool value);

  // Blocking: waits until `count` bytes, the close or the time-out; 0 when closed.
  int ReadBuffer(uint8_t* buffer, int offset, int count);
  // What is available, waiting at most the time-out for the first byte.
  int ReadNoWait(uint8_t* buffer, int offset, int count);
  // The count sent, 0 when closed.
  int WriteBuffer(const uint8_t* buffer, int offset, int count);
  bool WaitForData(int milliseconds);
  // Closed, or something waits that no read asked for (decrypted bytes, or anything on the
  // transport: a record, the peer's close); nothing is consumed.
  bool HasUnaskedInput() const;
  // Not disconnected here, and the peer's close or reset lies on the transport
  // (TKdVio::PeerClosed) or has ended the secure session already.
  bool PeerClosed(int& errorCode) const;
  void Renegotiate();
  // Decrypted bytes waiting.
  int InCount() const;
  // The last failure of the secure socket, or null.
  std::exception_ptr GetLastException() const;

  void SetSocketOption(int level, int name, int value);
  WideString GetLocalIP() const;
  int GetLocalPort() const;
  WideString GetRemoteIP() const;
  int GetRemotePort() const;

  // Requires the client closed (seClientOpened).
  void AssignOptions(const THvSSLClientOptions& options);
  // Takes over the ticket the source's server sent (seSourceSessionTicketAbsent without one).
  void AssignSessionTicket(const THvSSLClient& source);

  // Settings; changing one while connected raises seClientOpened (Timeout may change any time).
  const WideString& HostName() const { return FHostName; }
  void SetHostName(const WideString& value);
  int Port() const { return FPort; }
  void SetPort(int value);
  const WideString& BindAddress() const { return FBindAddress; }
  void SetBindAddress(const WideString& value);
  TIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIPVersion value);
  int Timeout() const { return FTimeout; }
  void SetTimeout(int seconds);
  THttpOptions& HttpOptions() { return FHttpOptions; }
  void SetHttpOptions(const THttpOptions& value);
  THvSSLCipherSuites& CipherSuites() { return FCipherSuites; }
  THvSSLProtocols Protocols() const { return FProtocols; }
  void SetProtocols(THvSSLProtocols value);
  THvCompression Compression() const { return FCompression; }
  void SetCompression(THvCompression value);
  THvStorage* Storage() const { return FStorage; }
  // Disconnects first. Not owned unless given through SetOwnedStorage.
  void SetStorage(THvStorage* value);
  void SetOwnedStorage(std::unique_ptr<THvStorage> value);
  const std::string& CertName() const { return FCertName; }
  void SetCertName(const std::string& value);
  const std::string& CACertName() const { return FCACertName; }
  void SetCACertName(const std::string& value);
  THvSSLSecurityOptions& SecurityOptions() { return *FSecurityOptions; }
  TTLSHelloExtensions& ClientHelloExtensions() { return FClientHelloExtensions; }
  TTLSHelloExtensions& ServerHelloExtensions() { return FServerHelloExtensions; }
  bool DisableInsertEmptyFragment() const { return FDisableInsertEmptyFragment; }
  void SetDisableInsertEmptyFragment(bool value);
  bool DisableCloseSocketOnShutdownAlert() const { return FDisableCloseSocketOnShutdownAlert; }
  void SetDisableCloseSocketOnShutdownAlert(bool value);
  const THvSSLConnectionInfo& ConnectionInfo() const { return FConnectionInfo; }
  TSecureSocket* SecureSocket() const { return FSecureSocket.get(); }

  // Non-blocking mode (set before connecting): WriteBuffer queues what a writer thread
  // sends, and once the connection is secure a reader thread raises OnAsyncReceive
  // whenever decrypted data waits; failures of either go to OnAsyncError. Both events
  // run on those threads.
  bool NonBlocking() const { return FNonBlocking; }
  void SetNonBlocking(bool value);
  // Bytes queued for the writer thread.
  int OutCount() { return FAsyncWriteBuffer ? FAsyncWriteBuffer->DataLength() : 0; }

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  THvRemoteCertificateValidation OnServerCertificateValidation;
  TNotifyEvent OnAsyncReceive;
  std::function<void(void* sender, std::exception_ptr e)> OnAsyncError;

 private:
  void DoConnect();
  void DoDisconnect();
  void Secure();
  void CheckClosed() const;
  // Whether a read can deliver anything; raises the error that ended the session, once.
  bool Readable() const;
  // The storage's certificate of that name made ready, or null.
  THvCertificate* ReadyCertificate(const std::string& name) const;
  void UpdateServerNameExtension();
  class TAsyncRead;
  class TAsyncWrite;
  // Sets the worker's failures to go to OnAsyncError and starts it.
  void StartWorker(std::unique_ptr<THvThreadWrapper>& slot, std::unique_ptr<THvThreadWrapper> worker);
  void StopAsync();

  WideString FBindAddress, FHostName;
  int FPort = 0;
  int FTimeout = 15;
  TIPVersion FIPVersion = TIPVersion::ivIPv4;
  THttpOptions FHttpOptions;
  bool FClosed = true;
  THvSSLConnectionInfo FConnectionInfo{*this};
  std::string FCertName, FCACertName;
  THvStorage* FStorage = nullptr;
  std::unique_ptr<THvStorage> FOwnedStorage;
  THvSSLCipherSuites FCipherSuites;
  THvCompression FCompression = THvCompression::csNone;
  THvSSLProtocols FProtocols{THvSSLProtocol::spTls1, THvSSLProtocol::spTls11, THvSSLProtocol::spTls12};
  bool FDisableInsertEmptyFragment = false;
  bool FDisableCloseSocketOnShutdownAlert = false;
  TTLSHelloExtensions FClientHelloExtensions, FServerHelloExtensions;
  std::unique_ptr<THvSSLSecurityOptions> FSecurityOptions;
  bool FNonBlocking = false;
  std::unique_ptr<TReceiveBuffer> FAsyncWriteBuffer;  // made afresh at every connect
  std::unique_ptr<THvThreadWrapper> FReader, FWriter;
  // A handler may disconnect the client from the reader or writer thread it runs on.
  THvStoppedWorkers FStoppedWorkers;
  std::unique_ptr<TSecureSocket> FSecureSocket;
};

}  // namespace tarnell
