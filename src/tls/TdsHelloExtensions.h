// Hello extensions: one class per extension, kept in the two lists a session's
// options carry (what the ClientHello sends and what the ServerHello answered).
// Every class writes its extension_data (EncodeData) and reads a received one
// (Parse); malformed data raises seWrongExtensionData unless noted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/KdObjectList.h"
#include "core/KdStrings.h"
#include "crypto/CipherFactory.h"
#include "crypto/TdsQuarnEC.h"
#include "tls/TdsCipherSuites.h"

namespace tarnell {

class TTLSHelloExtension {
 public:
  virtual ~TTLSHelloExtension() = default;

  // The extension's row in the type table.
  virtual int GetTypeIndex() const = 0;
  // The extension_data to send.
  virtual Bytes EncodeData() = 0;
  // A new object of the same class with the same contents.
  virtual std::unique_ptr<TTLSHelloExtension> Clone() const = 0;
  // Reads a received extension_data: `count` bytes of `buffer` from `offset`.
  virtual void Parse(const Bytes& buffer, int offset, int count) = 0;

  uint16_t TypeCode() const;
  // Type code, data length (2 bytes each, big-endian) and EncodeData.
  Bytes AsBytes();

 protected:
  TTLSHelloExtension() = default;
  TTLSHelloExtension(const TTLSHelloExtension&) = default;
  TTLSHelloExtension& operator=(const TTLSHelloExtension&) = default;
};

// Copies itself through the copy constructor.
template <class Derived, int Index>
class TTLSHelloExtensionOf : public TTLSHelloExtension {
 public:
  static constexpr int kTypeIndex = Index;
  int GetTypeIndex() const override { return Index; }
  std::unique_ptr<TTLSHelloExtension> Clone() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// server_name (RFC 6066): host names in UTF-8.
class TTLSServerNameExtension : public TTLSHelloExtensionOf<TTLSServerNameExtension, 0> {
 public:
  // An empty list first gets one empty name.
  Bytes EncodeData() override;
  void Parse(const Bytes& buffer, int offset, int count) override;
  std::vector<WideString> ServerNames;
};

// extended_master_secret (RFC 7627): no data.
class TTLSExtendedMasterSecretExtension : public TTLSHelloExtensionOf<TTLSExtendedMasterSecretExtension, 1> {
 public:
  Bytes EncodeData() override { return {}; }
  void Parse(const Bytes& buffer, int offset, int count) override;
};

// SessionTicket (RFC 5077): the ticket, and what a resumption needs with it.
class TTLSSessionTicketExtension : public TTLSHelloExtensionOf<TTLSSessionTicketExtension, 2> {
 public:
  TTLSSessionTicketExtension() = default;
  TTLSSessionTicketExtension(const TTLSSessionTicketExtension&) = default;
  ~TTLSSessionTicketExtension() override;
  Bytes EncodeData() override { return FTicket; }
  void Parse(const Bytes& buffer, int offset, int count) override;

  uint32_t TicketLifetimeHint = 0;
  // The session the ticket resumes: its suite and whether its master secret is the extended one.
  THvSSLCipherAlgorithm CipherAlgorithm = THvSSLCipherAlgorithm::caNone;
  bool ExtendedMasterSecret = false;
  const Bytes& Ticket() const { return FTicket; }
  void SetTicket(const Bytes& ticket) { FTicket = ticket; }
  const Bytes& MasterSecret() const { return FMasterSecret; }
  void SetMasterSecret(const Bytes& secret);

 private:
  Bytes FTicket;
  Bytes FMasterSecret;
};

struct TTLSSignatureAndHashAlgorithm {
  THvHashAlgorithm Hash = THvHashAlgorithm::haNone;
  THvSSLSignatureAlgorithm Signature = THvSSLSignatureAlgorithm::ssaNone;
};

// signature_algorithms (RFC 5246): (hash, signature) pairs.
class TTLSSignatureAlgorithmsExtension : public TTLSHelloExtensionOf<TTLSSignatureAlgorithmsExtension, 3> {
 public:
  Bytes EncodeData() override;
  void Parse(const Bytes& buffer, int offset, int count) override;

  void Add(THvHashAlgorithm hash, THvSSLSignatureAlgorithm signature) { FPairs.push_back({hash, signature}); }
  void Clear() { FPairs.clear(); }
  int Count() const { return static_cast<int>(FPairs.size()); }
  // "List index out of bounds (%d)" outside 0..Count-1.
  THvHashAlgorithm GetHash(int index) const;
  THvSSLSignatureAlgorithm GetSignature(int index) const;

 private:
  std::vector<TTLSSignatureAndHashAlgorithm> FPairs;
};

// status_request (RFC 6066): an OCSP request with no responder ids and no extensions.
class TTLSCertificateStatusRequestExtension
    : public TTLSHelloExtensionOf<TTLSCertificateStatusRequestExtension, 4> {
 public:
  Bytes EncodeData() override { return {1, 0, 0, 0, 0}; }
  void Parse(const Bytes&, int, int) override {}
};

// signed_certificate_timestamp (RFC 6962): no data; an answer is ignored.
class TTLSSignedCertificateTimestampExtension
    : public TTLSHelloExtensionOf<TTLSSignedCertificateTimestampExtension, 5> {
 public:
  Bytes EncodeData() override { return {}; }
  void Parse(const Bytes&, int, int) override {}
};

// application_layer_protocol_negotiation (RFC 7301): protocol names in the ANSI code page.
class TTLSApplicationLayerProtocolNegotiationExtension
    : public TTLSHelloExtensionOf<TTLSApplicationLayerProtocolNegotiationExtension, 6> {
 public:
  Bytes EncodeData() override;
  // Keeps the first (the server's chosen) name only.
  void Parse(const Bytes& buffer, int offset, int count) override;
  std::vector<std::string> ProtocolNames;
};

// channel id: no data; an answer is ignored.
class TTLSChannelIdExtension : public TTLSHelloExtensionOf<TTLSChannelIdExtension, 7> {
 public:
  Bytes EncodeData() override { return {}; }
  void Parse(const Bytes&, int, int) override {}
};

enum class THvECPointFormat : uint8_t { ecpfUncompressed, ecpfAnsiX962CompressedPrime, ecpfAnsiX962CompressedChar2 };

// ec_point_formats (RFC 4492): a set of the three formats (bit n = code n).
class TTLSEllipticCurvePointFormatsExtension
    : public TTLSHelloExtensionOf<TTLSEllipticCurvePointFormatsExtension, 8> {
 public:
  Bytes EncodeData() override;
  void Parse(const Bytes& buffer, int offset, int count) override;

  bool Contains(THvECPointFormat format) const { return (ECPointFormats & Bit(format)) != 0; }
  void Include(THvECPointFormat format) { ECPointFormats = static_cast<uint8_t>(ECPointFormats | Bit(format)); }
  uint8_t ECPointFormats = 0;

 private:
  static uint8_t Bit(THvECPointFormat f) { return static_cast<uint8_t>(1u << static_cast<unsigned>(f)); }
};

// elliptic_curves (RFC 4492): named curves in order of preference.
class TTLSEllipticCurvesExtension : public TTLSHelloExtensionOf<TTLSEllipticCurvesExtension, 9> {
 public:
  Bytes EncodeData() override;
  // An unknown curve code raises seInvalidEllipticCurveName.
  void Parse(const Bytes& buffer, int offset, int count) override;

  void Add(THvECType curve) { FCurves.push_back(curve); }
  void Clear() { FCurves.clear(); }
  int Count() const { return static_cast<int>(FCurves.size()); }
  // "List index out of bounds (%d)" outside 0..Count-1.
  THvECType GetEllipticCurve(int index) const;
  void SetEllipticCurve(int index, THvECType value);

 private:
  std::vector<THvECType> FCurves;
};

// renegotiation_info (RFC 5746, client side): the verify data of the last handshake's
// Finished messages, sent in a renegotiation and checked against the server's answer.
class TTLSRenegotiationIndicationExtension
    : public TTLSHelloExtensionOf<TTLSRenegotiationIndicationExtension, 10> {
 public:
  TTLSRenegotiationIndicationExtension() = default;
  TTLSRenegotiationIndicationExtension(const TTLSRenegotiationIndicationExtension&) = default;
  ~TTLSRenegotiationIndicationExtension() override;

  // While renegotiating: a length byte and the saved client verify data; otherwise one zero byte.
  Bytes EncodeData() override;
  // First handshake: exactly one zero byte (else seInvalidMessage), which marks the server's
  // support. Renegotiation: refused (seRenegotiationDenied) without that support; a length
  // byte (= count - 1, above 1, else seInvalidMessage), then client and server verify data.
  void Parse(const Bytes& buffer, int offset, int count) override;

  void Clear();
  // Back to the state before a connection's first handshake.
  void Reset();
  void Renegotiate() { FRenegotiation = true; }
  void SetClientFinishedMessage(const Bytes& value);
  void SetServerFinishedMessage(const Bytes& value);
  // The server's answer must repeat the saved verify data (seInvalidRenegotiationInfo).
  void Check() const;
  bool IsServerSupport() const { return FIsServerSupport; }
  bool Renegotiation() const { return FRenegotiation; }

 private:
  bool FRenegotiation = false;
  Bytes FSavedClientFinishedMessage, FSavedServerFinishedMessage;
  Bytes FReceivedClientFinishedMessage, FReceivedServerFinishedMessage;
  bool FIsServerSupport = false;
};

// An owning list of extensions.
class TTLSHelloExtensions {
 public:
  using TExtensionFactory = std::unique_ptr<TTLSHelloExtension> (*)();

  int Count() const { return FList.Count(); }
  TTLSHelloExtension* Extensions(int index) const { return FList.Items(index); }
  int Add(std::unique_ptr<TTLSHelloExtension> extension) { return FList.Add(std::move(extension)); }
  template <class T>
  T* Emplace() {
    return FList.Emplace<T>();
  }
  void Clear() { FList.Clear(); }
  // Replaces the contents with copies of the source's extensions, in order.
  void Assign(const TTLSHelloExtensions& source);
  // Empty for an empty list (no extensions block at all); otherwise the 2-byte total
  // length and every extension's AsBytes in list order.
  Bytes AsBytes() const;
  // The first extension of the class (or a class derived from it), or null.
  template <class T>
  T* FindExtensionByClass() const {
    for (int i = 0; i < Count(); ++i) {
      if (auto* found = dynamic_cast<T*>(Extensions(i))) return found;
    }
    return nullptr;
  }
  // A maker for the extension class of a wire code, or null for codes the client does not know.
  static TExtensionFactory GetExtensionClass(uint16_t extTypeCode);

 private:
  ObjectList<TTLSHelloExtension> FList;
};

}  // namespace tarnell
