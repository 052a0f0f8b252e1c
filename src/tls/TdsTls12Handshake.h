// The TLS 1.0/1.1/1.2 client handshake: ClientHello offering the highest protocol of the
// options, the server's choice taken by a layer of its version (the downgrade marker of
// a server that could do better refused); with the suites of the options (ECDHE_RSA
// before RSA, AES-GCM and CBC; never RC4) and the extensions of the options' client list
// (the server's name only when asked); the server's certificate, a client certificate
// when the server asks for one, key exchange (ECDHE over a named curve or DHE with a
// prime of 1024 bits or more, signed by the certificate's RSA key, or RSA), the extended
// master secret, Finished both ways, alerts and close_notify. A session ticket in the
// client list is offered for an abbreviated handshake; a ticket the server issues lands
// in the server list. Renegotiation (a server's HelloRequest or the caller's request)
// runs only with a server that answered renegotiation_info, and proves both sides'
// last Finished.
// The server's certificate must hold an RSA key of 1023 bits or more; unless the
// options trust it (or OnNeedVerifyCertificate says no), its chain, root and host name
// are checked (TServerCertificateCheck).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/KdStrings.h"
#include "crypto/HvBigInteger.h"
#include "crypto/TdsQuarnCertificate.h"
#include "tls/TdsCipherSuites.h"
#include "tls/TdsHandshakeLayer.h"
#include "tls/TdsHelloExtensions.h"
#include "tls/TdsKeyDerivation.h"

namespace tarnell {

// Bounds-checked reads of received handshake messages.
class TTlsReader;

class TTls12HandshakeLayer : public THandshakeLayer {
 public:
  // `protocol`: TLS 1.0, 1.1 or 1.2, the version this layer speaks once the server chose it.
  TTls12HandshakeLayer(TRecordLayer& recordLayer, const THvSSLOptions& options,
                       THvSSLProtocol protocol = THvSSLProtocol::spTls12);
  ~TTls12HandshakeLayer() override;

  THvSSLProtocol GetProtocol() const override { return FProtocol; }
  TProtocolVersion GetVersion() const override { return TProtocolVersionClass::ProtocolToVersion(FProtocol); }
  void InitHelloMessage(THandshakeLayer& previous) override;
  void ProcessMessage(TRecordMessage& message, TSslHandshakeStatus& status) override;
  void ProcessChangeCipherSpec(TRecordMessage& message, TSslHandshakeStatus& status) override;
  void ProcessAlert(TRecordMessage& message, TSslHandshakeStatus& status) override;
  // The first ClientHello, or after a finished handshake a renegotiation's: "Renegotiation
  // is denied" when the server did not answer renegotiation_info in the first handshake (or
  // the client list has none).
  void MakeClientHello(Bytes& data) override;
  // Nothing while a handshake runs; otherwise the renegotiation's ClientHello.
  void MakeRenegotiationHello(Bytes& data) override;
  Bytes MakeCloseNotify() override;

  // The server's chain as sent, its own certificate first.
  const std::vector<std::unique_ptr<THvCertificate>>& ServerCertificates() const { return FServerCertificates; }
  bool ExtendedMasterSecret() const { return FExtendedMasterSecret; }
  // The last handshake resumed a session by its ticket.
  bool Resumed() const { return FAbbreviated; }
  // Handshakes finished on this connection (2 and more: renegotiated).
  int HandshakeCount() const { return FHandshakeCount; }

  // The suites this layer offers from a list (or, for an empty list, the default order):
  // TLS 1.2 suites with RSA, DHE_RSA or ECDHE_RSA key exchange, never RC4 or export suites.
  static THvSSLCipherAlgorithms OfferedSuites(const THvSSLCipherAlgorithms& allowed);

 private:
  enum class TStep : uint8_t { Hello, ServerHello, Certificate, KeyExchange, ChangeCipherSpec, Finished, Done };

  void ProcessHandshakeMessage(uint8_t type, const Bytes& body, const Bytes& whole, TSslHandshakeStatus& status);
  // Forgets the last handshake's messages and state; a first handshake also forgets the
  // renegotiation data of the client list.
  void StartHandshake(bool renegotiation);
  // The extensions block of the ClientHello (empty: none).
  Bytes EncodeExtensions();
  void ProcessHelloRequest(const Bytes& body, TSslHandshakeStatus& status);
  void ReadServerHello(const Bytes& body);
  void ReadServerHelloExtensions(const Bytes& body, size_t at);
  // The server took the offered ticket: keys from its master secret.
  void ResumeSession();
  void ReadNewSessionTicket(const Bytes& body);
  // change_cipher_spec, the new write state and Finished, appended to `flight`.
  void AppendClientFinished(Bytes& flight);
  template <class T>
  T* ClientExtension() const {
    return FOptions->ClientHelloExtensions ? FOptions->ClientHelloExtensions->FindExtensionByClass<T>() : nullptr;
  }
  TTLSHelloExtensions& ServerExtensions() {
    return FOptions->ServerHelloExtensions ? *FOptions->ServerHelloExtensions : FOwnServerExtensions;
  }
  void ReadCertificate(const Bytes& body);
  void ReadServerKeyExchange(const Bytes& body);
  void ReadECDHParams(TTlsReader& r);
  void ReadDHParams(TTlsReader& r);
  bool IsEphemeral() const;
  // The last name of the server-name extension of the options' ClientHello list (empty: no name check).
  std::string ExpectedHostName() const;
  void ReadCertificateRequest(const Bytes& body);
  // The certificate OnCertificateRequest answers (null: none); it must hold a private RSA key.
  THvCertificate* ClientCertificate() const;
  void FinishClientFlight(TSslHandshakeStatus& status);
  void ReadFinished(const Bytes& body, const Bytes& whole, TSslHandshakeStatus& status);
  // TLS 1.2: the suite's hash of the transcript; TLS 1.0/1.1: MD5 and SHA-1 of it, joined.
  Bytes TranscriptHash() const;
  bool IsTls12() const { return FProtocol == THvSSLProtocol::spTls12; }
  TPrfVersion PrfVersion() const { return IsTls12() ? TPrfVersion::Tls12 : TPrfVersion::Tls1; }
  // The signature of a ServerKeyExchange or CertificateVerify over `data`.
  Bytes SignatureInput(const Bytes& data, THvHashAlgorithm hash) const;
  THvHashAlgorithm SuiteHash() const;
  Bytes ClientServerRandom() const { return Concat(FClientRandom, FServerRandom); }
  static Bytes Concat(const Bytes& a, const Bytes& b);

  THvSSLProtocol FProtocol;
  TStep FStep = TStep::Hello;
  THvSSLCipherAlgorithms FOffered;
  Bytes FClientRandom, FServerRandom;
  Bytes FTranscript;
  // Handshake bytes received but not yet a whole message.
  Bytes FIncoming;
  std::vector<std::unique_ptr<THvCertificate>> FServerCertificates;
  std::unique_ptr<THvKey> FEphemeral;
  THvECPoint FServerPoint;
  TBigInteger FDHPrime, FDHGenerator, FDHServerPublic;
  bool FHaveServerKeyExchange = false;
  bool FCertificateRequested = false;
  // The hash the CertificateVerify signs with (TLS 1.2).
  THvHashAlgorithm FCertificateVerifyHash = THvHashAlgorithm::haSHA2_256;
  bool FExtendedMasterSecret = false;
  bool FCloseSent = false;
  // The session id sent with a ticket; the server repeats it when it resumes.
  Bytes FSessionId;
  bool FAbbreviated = false;
  // The server answered session_ticket: a NewSessionTicket may come (once).
  bool FTicketAnswered = false;
  bool FTicketReceived = false;
  std::atomic<int> FHandshakeCount{0};
  // The server's extensions when the options carry no list for them.
  TTLSHelloExtensions FOwnServerExtensions;
  Bytes FMasterSecret;
  std::unique_ptr<TCipherSuite> FPendingSuite;
};

// The factory of the TLS client's record layers: TLS 1.0, 1.1 and 1.2 (SSL 3.0: null).
THandshakeLayerFactory ClientHandshakeFactory();

}  // namespace tarnell
