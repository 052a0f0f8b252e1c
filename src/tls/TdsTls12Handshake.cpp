#include "tls/TdsTls12Handshake.h"

#include <algorithm>

#include "crypto/KdDECUtil.h"
#include "crypto/KdSystemRandom.h"
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsUtils.h"
#include "tls/TdsKeyDerivation.h"
#include "tls/TdsHelloExtensions.h"
#include "tls/TdsRecordLayer.h"
#include "tls/TdsServerCertificateCheck.h"

namespace tarnell {

namespace {

using CA = THvSSLCipherAlgorithm;

enum : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
};

constexpr uint16_t kExtServerName = 0;
constexpr uint8_t kNamedCurve = 3;
constexpr uint8_t kSignatureRsa = 1;
constexpr uint8_t kHashMd5 = 1;

// Preferred first: forward secrecy (ECDHE, then DHE), then AEAD, then the CBC suites with SHA-2 and SHA-1 MACs.
constexpr CA kDefaultSuites[] = {
    CA::caECDHE_RSA_AES_128_GCM_SHA256, CA::caECDHE_RSA_AES_256_GCM_SHA384, CA::caECDHE_RSA_AES_128_CBC_SHA256,
    CA::caECDHE_RSA_AES_256_CBC_SHA384, CA::caDHE_RSA_AES_128_GCM_SHA256,   CA::caDHE_RSA_AES_256_GCM_SHA384,
    CA::caDHE_RSA_AES_128_CBC_SHA256,   CA::caDHE_RSA_AES_256_CBC_SHA256,   CA::caRSA_AES_128_GCM_SHA256,
    CA::caRSA_AES_256_GCM_SHA384,       CA::caRSA_AES_128_CBC_SHA256,       CA::caRSA_AES_256_CBC_SHA256,
    CA::caECDHE_RSA_AES_128_CBC_SHA,    CA::caECDHE_RSA_AES_256_CBC_SHA,    CA::caDHE_RSA_AES_128_CBC_SHA,
    CA::caDHE_RSA_AES_256_CBC_SHA,      CA::caRSA_AES_128_CBC_SHA,          CA::caRSA_AES_256_CBC_SHA,
};
// The smallest Diffie-Hellman prime accepted from a server (Logjam and weaker groups stay out).
constexpr int kMinDHPrimeBits = 1024;

bool IsRC4(CA suite) {
  return suite == CA::caRSA_RC4_40_MD5 || suite == CA::caRSA_RC4_128_MD5 || suite == CA::caRSA_RC4_128_SHA ||
         suite == CA::caECDHE_RSA_RC4_128_SHA;
}

void Put8(Bytes& out, unsigned v) { out.push_back(static_cast<uint8_t>(v)); }
void Put16(Bytes& out, unsigned v) {
  Put8(out, v >> 8);
  Put8(out, v);
}
void Put24(Bytes& out, size_t v) {
  Put8(out, static_cast<unsigned>(v >> 16));
  Put16(out, static_cast<unsigned>(v & 0xFFFF));
}
void PutBytes(Bytes& out, const Bytes& v) {
  if (!v.empty()) out.insert(out.end(), v.begin(), v.end());
}

// A handshake message: type, 24-bit length, body.
Bytes HandshakeMessage(uint8_t type, const Bytes& body) {
  Bytes out;
  Put8(out, type);
  Put24(out, body.size());
  PutBytes(out, body);
  return out;
}

void Extension(Bytes& out, uint16_t type, const Bytes& data) {
  Put16(out, type);
  Put16(out, static_cast<unsigned>(data.size()));
  PutBytes(out, data);
}

// A name that may go into server_name: a host name, never an address literal.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.find(':') != std::string::npos) return false;
  return name.find_first_not_of("0123456789.") != std::string::npos;
}

// The server_name extension with one host name.
Bytes ServerNameExtension(const std::string& serverName) {
  Bytes entry{0};  // host_name
  Put16(entry, static_cast<unsigned>(serverName.size()));
  entry.insert(entry.end(), serverName.begin(), serverName.end());
  Bytes list;
  Put16(list, static_cast<unsigned>(entry.size()));
  PutBytes(list, entry);
  Bytes out;
  Extension(out, kExtServerName, list);
  return out;
}

// The curve table lists the prime curves first, then the binary ones.
bool IsBinaryCurve(THvECType curve) { return curve >= THvECType::sect163r1; }

THvHashAlgorithm SignatureHash(uint8_t code) {
  const Bytes b{code};
  const THvHashAlgorithm hash = TCipherSuites::BufToHashAlgorithm(b, 0);
  if (code == kHashMd5 || hash == THvHashAlgorithm::haNone) RaiseHvError(THvErrorCode::seUnknownHashAlgorithm);
  return hash;
}

}  // namespace

// Bounds-checked reads of a received message: running past its end is seInvalidMessageLength.
class TTlsReader {
 public:
  TTlsReader(const Bytes& data, size_t at = 0, size_t end = SIZE_MAX)
      : FData(data), FAt(at), FEnd(std::min(end, data.size())) {}
  size_t At() const { return FAt; }
  size_t Left() const { return FEnd - FAt; }
  uint8_t U8() { return Take(1)[0]; }
  unsigned U16() {
    const uint8_t* p = Take(2);
    return static_cast<unsigned>(p[0] << 8 | p[1]);
  }
  size_t U24() {
    const uint8_t* p = Take(3);
    return static_cast<size_t>(p[0]) << 16 | static_cast<size_t>(p[1]) << 8 | p[2];
  }
  Bytes Vector(size_t n) {
    const uint8_t* p = Take(n);
    return Bytes(p, p + n);
  }
  void ExpectEnd() const {
    if (FAt != FEnd) RaiseHvError(THvErrorCode::seInvalidMessageLength);
  }

 private:
  const uint8_t* Take(size_t n) {
    if (n > Left()) RaiseHvError(THvErrorCode::seInvalidMessageLength);
    const uint8_t* p = FData.data() + FAt;
    FAt += n;
    return p;
  }
  const Bytes& FData;
  size_t FAt, FEnd;
};

TTls12HandshakeLayer::TTls12HandshakeLayer(TRecordLayer& recordLayer, const THvSSLOptions& options,
                                           THvSSLProtocol protocol)
    : THandshakeLayer(&recordLayer, &options),
      FProtocol(protocol),
      FOffered(OfferedSuites(options.AllowedCipherAlgorithms)) {
  if (FOffered.empty()) RaiseHvError(THvErrorCode::seInvalidCipherAlgorithm);
}

TTls12HandshakeLayer::~TTls12HandshakeLayer() { SecureZero(FMasterSecret); }

THvSSLCipherAlgorithms TTls12HandshakeLayer::OfferedSuites(const THvSSLCipherAlgorithms& allowed) {
  THvSSLCipherAlgorithms out;
  const auto usable = [](CA suite) {
    return suite != CA::caNone && !IsRC4(suite) &&
           !TCipherSuites::Definition(suite).Exportable &&
           TCipherSuites::Definition(suite).SupportedProtocols.Contains(THvSSLProtocol::spTls12);
  };
  if (allowed.empty()) {
    for (CA suite : kDefaultSuites) out.push_back(suite);
  } else {
    for (CA suite : allowed)
      if (usable(suite) && std::find(out.begin(), out.end(), suite) == out.end()) out.push_back(suite);
  }
  return out;
}

void TTls12HandshakeLayer::InitHelloMessage(THandshakeLayer& previous) {
  auto* same = dynamic_cast<TTls12HandshakeLayer*>(&previous);
  if (same == nullptr) RaiseHvError(THvErrorCode::seNotAgreeOnProtocol);
  FStep = same->FStep;
  FState = same->FState.load();
  FClientRandom = same->FClientRandom;
  FSessionId = same->FSessionId;
  FTranscript = same->FTranscript;
}

Bytes TTls12HandshakeLayer::Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  PutBytes(out, b);
  return out;
}

THvHashAlgorithm TTls12HandshakeLayer::SuiteHash() const {
  return TCipherSuites::Definition(FSSLAlgorithm).HashAlgorithm == THvHashAlgorithm::haSHA2_384
             ? THvHashAlgorithm::haSHA2_384
             : THvHashAlgorithm::haSHA2_256;
}

Bytes TTls12HandshakeLayer::TranscriptHash() const {
  if (IsTls12()) return CipherFactory::CreateHash(SuiteHash())->ComputeHash(FTranscript);
  return SignatureInput(FTranscript, THvHashAlgorithm::haNone);
}

Bytes TTls12HandshakeLayer::SignatureInput(const Bytes& data, THvHashAlgorithm hash) const {
  if (IsTls12()) return CipherFactory::CreateHash(hash)->ComputeHash(data);
  // Before TLS 1.2: MD5 and SHA-1 of the data, signed without a digest identifier.
  return Concat(CipherFactory::CreateHash(THvHashAlgorithm::haMD5)->ComputeHash(data),
                CipherFactory::CreateHash(THvHashAlgorithm::haSHA1)->ComputeHash(data));
}

void TTls12HandshakeLayer::MakeClientHello(Bytes& data) {
  data.clear();
  if ((FStep != TStep::Hello && FStep != TStep::Done) || FCloseSent) return;
  const bool renegotiation = FStep == TStep::Done;
  if (renegotiation) {
    const auto* indication = ClientExtension<TTLSRenegotiationIndicationExtension>();
    // Without the server's word on renegotiation_info, a renegotiation could be spliced onto
    // someone else's session (RFC 5746): it is refused.
    if (indication == nullptr || !indication->IsServerSupport()) throw EHvError("Renegotiation is denied");
  }
  StartHandshake(renegotiation);
  FClientRandom.assign(32, 0);
  SystemRandomBytes(FClientRandom.data(), FClientRandom.size());
  const TProtocolVersion highest = TProtocolVersionClass::GetMaxProtocol(FOptions->Protocols);
  Bytes body{highest.Major, highest.Minor};
  PutBytes(body, FClientRandom);
  // A ticket goes with a session id of its own: a server that resumes the session repeats it.
  const auto* ticket = ClientExtension<TTLSSessionTicketExtension>();
  if (ticket != nullptr && !ticket->Ticket().empty() && !ticket->MasterSecret().empty()) {
    FSessionId.assign(32, 0);
    SystemRandomBytes(FSessionId.data(), FSessionId.size());
  }
  Put8(body, static_cast<unsigned>(FSessionId.size()));
  PutBytes(body, FSessionId);
  Put16(body, static_cast<unsigned>(FOffered.size() * 2));
  for (CA suite : FOffered) Put16(body, TCipherSuites::Code(suite));
  Put8(body, 1);
  Put8(body, 0);  // null compression only
  PutBytes(body, EncodeExtensions());
  const Bytes message = HandshakeMessage(kClientHello, body);
  PutBytes(FTranscript, message);
  data = FRecordLayer->EncryptBuffer(message, TContentType::ctHandshake);
  FStep = TStep::ServerHello;
  FState = kStateClientHello;
  SetIsNegotiating(true);
}

void TTls12HandshakeLayer::MakeRenegotiationHello(Bytes& data) {
  data.clear();
  if (IsNegotiating() || FStep != TStep::Done) return;
  MakeClientHello(data);
}

void TTls12HandshakeLayer::StartHandshake(bool renegotiation) {
  // FIncoming stays: a HelloRequest being read from it starts a renegotiation.
  FTranscript.clear();
  FServerCertificates.clear();
  FServerRandom.clear();
  FSessionId.clear();
  FHaveServerKeyExchange = FCertificateRequested = FExtendedMasterSecret = false;
  FAbbreviated = FTicketAnswered = FTicketReceived = false;
  FPendingSuite.reset();
  SecureZero(FMasterSecret);
  FMasterSecret.clear();
  if (auto* indication = ClientExtension<TTLSRenegotiationIndicationExtension>()) {
    if (renegotiation)
      indication->Renegotiate();
    else
      indication->Reset();
  }
}

Bytes TTls12HandshakeLayer::EncodeExtensions() {
  const TTLSHelloExtensions* list = FOptions->ClientHelloExtensions;
  Bytes extensions;
  for (int i = 0; list != nullptr && i < list->Count(); ++i) {
    TTLSHelloExtension* extension = list->Extensions(i);
    if (dynamic_cast<TTLSServerNameExtension*>(extension) != nullptr) {
      // The name is always checked against the certificate; it goes on the wire only when
      // asked, and never as an address.
      const std::string name = FOptions->ServerNameIndication ? ExpectedHostName() : std::string();
      if (IsHostName(name)) PutBytes(extensions, ServerNameExtension(name));
      continue;
    }
    // Signature pairs mean nothing below TLS 1.2 (RFC 5246 7.4.1.4.1).
    if (dynamic_cast<TTLSSignatureAlgorithmsExtension*>(extension) != nullptr &&
        !(TProtocolVersionClass::GetMaxProtocol(FOptions->Protocols) ==
          TProtocolVersionClass::ProtocolToVersion(THvSSLProtocol::spTls12)))
      continue;
    PutBytes(extensions, extension->AsBytes());
  }
  if (extensions.empty()) return extensions;
  Bytes block;
  Put16(block, static_cast<unsigned>(extensions.size()));
  PutBytes(block, extensions);
  return block;
}

void TTls12HandshakeLayer::ProcessMessage(TRecordMessage& message, TSslHandshakeStatus& status) {
  status.Status = TSslStatus::ssMessageIncomplete;
  FIncoming.insert(FIncoming.end(), message.PlainData(), message.PlainData() + message.DataLength);
  size_t at = 0;
  while (FIncoming.size() - at >= 4) {
    TTlsReader header(FIncoming, at);
    const uint8_t type = header.U8();
    const size_t length = header.U24();
    if (length > 65536 + 4096) RaiseHvError(THvErrorCode::seInvalidMessageLength);
    if (FIncoming.size() - at - 4 < length) break;
    const Bytes whole(FIncoming.begin() + static_cast<ptrdiff_t>(at),
                      FIncoming.begin() + static_cast<ptrdiff_t>(at + 4 + length));
    at += 4 + length;
    ProcessHandshakeMessage(type, Bytes(whole.begin() + 4, whole.end()), whole, status);
  }
  FIncoming.erase(FIncoming.begin(), FIncoming.begin() + static_cast<ptrdiff_t>(at));
}

void TTls12HandshakeLayer::ProcessHandshakeMessage(uint8_t type, const Bytes& body, const Bytes& whole,
                                                   TSslHandshakeStatus& status) {
  if (type == kHelloRequest) {  // not part of any transcript
    ProcessHelloRequest(body, status);
    return;
  }
  const auto expect = [&](TStep step) {
    if (FStep != step) RaiseHvError(THvErrorCode::seErrorHandshakeProcedure);
  };
  // Finished is checked against the transcript before it.
  if (type != kFinished) PutBytes(FTranscript, whole);
  switch (type) {
    case kServerHello: expect(TStep::ServerHello); ReadServerHello(body); break;
    case kCertificate: expect(TStep::Certificate); ReadCertificate(body); break;
    case kServerKeyExchange:
      expect(TStep::KeyExchange);
      if (!IsEphemeral() || FHaveServerKeyExchange) RaiseHvError(THvErrorCode::seErrorHandshakeProcedure);
      ReadServerKeyExchange(body);
      FHaveServerKeyExchange = true;
      break;
    case kCertificateRequest: expect(TStep::KeyExchange); ReadCertificateRequest(body); break;
    case kServerHelloDone:
      expect(TStep::KeyExchange);
      if (!body.empty()) RaiseHvError(THvErrorCode::seInvalidMessageLength);
      FinishClientFlight(status);
      break;
    case kNewSessionTicket: expect(TStep::ChangeCipherSpec); ReadNewSessionTicket(body); break;
    case kFinished: expect(TStep::Finished); ReadFinished(body, whole, status); break;
    default: RaiseHvError(THvErrorCode::seUnexpectedPacketType);
  }
  // Application data from the server is taken only until its ServerHello.
  if (FStep != TStep::Done) FState = type;
}

void TTls12HandshakeLayer::ProcessHelloRequest(const Bytes& body, TSslHandshakeStatus& status) {
  if (!body.empty()) RaiseHvError(THvErrorCode::seInvalidMessage);
  Bytes hello;
  MakeRenegotiationHello(hello);
  if (hello.empty()) return;  // a handshake runs already
  PutBytes(status.Message, hello);
  status.Status = TSslStatus::ssContinueNeeded;
}

void TTls12HandshakeLayer::ReadServerHello(const Bytes& body) {
  TTlsReader r(body);
  const unsigned version = r.U16();
  if (version != (unsigned{GetVersion().Major} << 8 | GetVersion().Minor)) RaiseHvError(THvErrorCode::seNotAgreeOnProtocol);
  FServerRandom = r.Vector(32);
  // A server able to speak TLS 1.2 (or 1.3) that answers with less marks its random so (RFC 8446
  // 4.1.3): someone in between removed the better versions.
  static const uint8_t kDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
  const bool offeredBetter = TProtocolVersionClass::GetVersionInt(TProtocolVersionClass::GetMaxProtocol(
                                 FOptions->Protocols)) > TProtocolVersionClass::GetVersionInt(GetVersion());
  if (offeredBetter && std::equal(kDowngrade, kDowngrade + 7, FServerRandom.end() - 8) && FServerRandom[31] <= 1)
    RaiseHvError(THvErrorCode::seNotAgreeOnProtocol);
  const size_t sessionIdLength = r.U8();
  if (sessionIdLength > 32) RaiseHvError(THvErrorCode::seInvalidMessageLength);
  const Bytes sessionId = r.Vector(sessionIdLength);
  const Bytes code = r.Vector(2);
  const CA suite = TCipherSuites::BufToCipherAlgorithm(code, 0);
  // Only a suite the client offered, and no compression (the client offered none).
  if (suite == CA::caNone || std::find(FOffered.begin(), FOffered.end(), suite) == FOffered.end() ||
      !TCipherSuites::Definition(suite).SupportedProtocols.Contains(FProtocol))
    RaiseHvError(THvErrorCode::seVerifyEncAlgFailed);
  if (r.U8() != 0) RaiseHvError(THvErrorCode::seVerifyCompressAlgFailed);
  FSSLAlgorithm = suite;
  FIsUsedCompression = false;
  ServerExtensions().Clear();
  ReadServerHelloExtensions(body, r.At());
  FAbbreviated = !FSessionId.empty() && sessionId == FSessionId;
  if (FAbbreviated) {
    ResumeSession();
    FStep = TStep::ChangeCipherSpec;
  } else {
    FStep = TStep::Certificate;
  }
}

void TTls12HandshakeLayer::ReadServerHelloExtensions(const Bytes& body, size_t at) {
  auto* indication = ClientExtension<TTLSRenegotiationIndicationExtension>();
  const bool renegotiation = indication != nullptr && indication->Renegotiation();
  bool indicated = false;
  TTLSHelloExtensions& answered = ServerExtensions();
  TTlsReader r(body, at);
  if (r.Left() > 0) {
    const size_t total = r.U16();
    if (total != r.Left()) RaiseHvError(THvErrorCode::seInvalidMessageLength);
  }
  std::vector<unsigned> seen;
  while (r.Left() > 0) {
    const unsigned type = r.U16();
    const size_t length = r.U16();
    const size_t dataAt = r.At();
    const Bytes data = r.Vector(length);
    const auto make = TTLSHelloExtensions::GetExtensionClass(static_cast<uint16_t>(type));
    if (make == nullptr)
      throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidExtensionClass), {std::to_string(type)},
                                THvErrorCode::seInvalidExtensionClass);
    std::unique_ptr<TTLSHelloExtension> extension = make();
    // Only an answer to an extension the client sent (signature pairs are the client's alone).
    bool offered = false;
    for (int i = 0; FOptions->ClientHelloExtensions != nullptr && i < FOptions->ClientHelloExtensions->Count(); ++i)
      offered = offered || FOptions->ClientHelloExtensions->Extensions(i)->TypeCode() == type;
    if (!offered || dynamic_cast<TTLSSignatureAlgorithmsExtension*>(extension.get()) != nullptr)
      throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seInvalidExtensionClass), {std::to_string(type)},
                                THvErrorCode::seInvalidExtensionClass);
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
      RaiseHvError(THvErrorCode::seServerHelloExtensionDuplicated);
    seen.push_back(type);
    if (dynamic_cast<TTLSRenegotiationIndicationExtension*>(extension.get()) != nullptr) {
      // Both sides' last verify data in a renegotiation, one zero byte in the first handshake.
      indication->Parse(body, static_cast<int>(dataAt), static_cast<int>(length));
      indication->Check();
      indicated = true;
      continue;
    }
    if (dynamic_cast<TTLSServerNameExtension*>(extension.get()) != nullptr) {
      // The server used the name sent: empty data, and only when one was sent.
      if (!data.empty() || !FOptions->ServerNameIndication || !IsHostName(ExpectedHostName()))
        RaiseHvError(THvErrorCode::seWrongExtensionData);
      continue;
    }
    extension->Parse(body, static_cast<int>(dataAt), static_cast<int>(length));
    if (dynamic_cast<TTLSExtendedMasterSecretExtension*>(extension.get()) != nullptr) {
      FExtendedMasterSecret = true;
      continue;
    }
    if (auto* formats = dynamic_cast<TTLSEllipticCurvePointFormatsExtension*>(extension.get())) {
      if (!formats->Contains(THvECPointFormat::ecpfUncompressed)) RaiseHvError(THvErrorCode::seWrongExtensionData);
    }
    if (dynamic_cast<TTLSSessionTicketExtension*>(extension.get()) != nullptr) {
      if (!data.empty()) RaiseHvError(THvErrorCode::seWrongExtensionData);
      FTicketAnswered = true;
    }
    answered.Add(std::move(extension));
  }
  // A server that took part in secure renegotiation must keep doing so.
  if (renegotiation && !indicated) RaiseHvError(THvErrorCode::seRenegotiationDenied);
}

void TTls12HandshakeLayer::ResumeSession() {
  const auto* ticket = ClientExtension<TTLSSessionTicketExtension>();
  if (ticket == nullptr || ticket->MasterSecret().size() != 48) RaiseHvError(THvErrorCode::seSessionTicketDenied);
  // The resumed session keeps its suite and its kind of master secret (RFC 5246 7.4.1.3, RFC 7627 5.3).
  if (ticket->CipherAlgorithm != CA::caNone && ticket->CipherAlgorithm != FSSLAlgorithm)
    RaiseHvError(THvErrorCode::seVerifyEncAlgFailed);
  if (ticket->ExtendedMasterSecret != FExtendedMasterSecret) RaiseHvError(THvErrorCode::seWrongExtensionData);
  FMasterSecret = ticket->MasterSecret();
  FPendingSuite = TCipherSuites::GetCipherSuite(FProtocol, FMasterSecret, ClientServerRandom(), FSSLAlgorithm,
                                                TConnectionEnd::ceClient);
}

void TTls12HandshakeLayer::ReadNewSessionTicket(const Bytes& body) {
  auto* stored = ServerExtensions().FindExtensionByClass<TTLSSessionTicketExtension>();
  if (!FTicketAnswered || stored == nullptr) RaiseHvError(THvErrorCode::seSessionTicketDenied);
  if (FTicketReceived) RaiseHvError(THvErrorCode::seErrorHandshakeProcedure);
  FTicketReceived = true;
  if (body.empty()) return;
  TTlsReader r(body);
  const uint32_t hint = static_cast<uint32_t>(r.U16()) << 16 | r.U16();
  const Bytes ticket = r.Vector(r.U16());
  r.ExpectEnd();
  stored->TicketLifetimeHint = hint;
  stored->SetTicket(ticket);
  stored->SetMasterSecret(FMasterSecret);
  stored->CipherAlgorithm = FSSLAlgorithm;
  stored->ExtendedMasterSecret = FExtendedMasterSecret;
}

void TTls12HandshakeLayer::ReadCertificate(const Bytes& body) {
  TTlsReader r(body);
  const size_t total = r.U24();
  if (total != r.Left()) RaiseHvError(THvErrorCode::seInvalidMessageLength);
  while (r.Left() > 0) {
    auto certificate = std::make_unique<THvCertificate>();
    certificate->SetRawData(r.Vector(r.U24()));
    FServerCertificates.push_back(std::move(certificate));
  }
  if (FServerCertificates.empty()) RaiseHvError(THvErrorCode::seServerCertificateEmpty);
  THvKey& key = FServerCertificates.front()->Key();
  if (key.Algorithm() != THvAsymmetricAlgorithm::aaRSA) RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
  if (key.BitCount() < 1023) RaiseHvError(THvErrorCode::seErrorPublicKeyLength);
  bool needVerify = true;
  if (FOptions->OnNeedVerifyCertificate) FOptions->OnNeedVerifyCertificate(needVerify);
  if (needVerify && !FOptions->TrustServerCertificate) {
    std::vector<THvCertificate*> chain;
    for (auto& certificate : FServerCertificates) chain.push_back(certificate.get());
    const std::string hostName = ExpectedHostName();
    // The key signs the ephemeral exchange's parameters, or receives the premaster secret.
    const THvKeyUsageFlag keyUse =
        IsEphemeral() ? THvKeyUsageFlag::kfDigitalSignature : THvKeyUsageFlag::kfKeyEncipherment;
    TServerCertificateCheck::RaiseFirstError(TServerCertificateCheck::Verify(chain, *FOptions, hostName, keyUse),
                                             *FOptions, chain, hostName, keyUse);
  }
  FStep = TStep::KeyExchange;
}

// TLS 1.2 names the signatures the server takes (RFC 5246 7.4.4): the
// CertificateVerify uses the hash of its first RSA pair, SHA-256 when it
// has none. MD5 and SHA-1 are skipped (RFC 9155): their collisions let a
// signed transcript stand for another one.
void TTls12HandshakeLayer::ReadCertificateRequest(const Bytes& body) {
  FCertificateRequested = true;
  FCertificateVerifyHash = THvHashAlgorithm::haSHA2_256;
  if (!IsTls12()) return;
  TTlsReader r(body);
  r.Vector(r.U8());  // certificate types
  const Bytes pairs = r.Vector(r.U16());
  if (pairs.size() % 2 != 0) RaiseHvError(THvErrorCode::seInvalidMessage);
  for (size_t at = 0; at < pairs.size(); at += 2) {
    const THvHashAlgorithm hash = TCipherSuites::BufToHashAlgorithm(pairs, at);
    if (pairs[at + 1] != kSignatureRsa || hash == THvHashAlgorithm::haNone || hash == THvHashAlgorithm::haMD5 ||
        hash == THvHashAlgorithm::haSHA1)
      continue;
    FCertificateVerifyHash = hash;
    return;
  }
}

THvCertificate* TTls12HandshakeLayer::ClientCertificate() const {
  THvCertificate* certificate = nullptr;
  if (FOptions->OnCertificateRequest) FOptions->OnCertificateRequest(nullptr, certificate);
  if (certificate == nullptr) return nullptr;
  // Only an RSA key is signed with here; a certificate without its private key cannot prove anything.
  if (!certificate->Key().IsPrivate()) RaiseHvError(THvErrorCode::seCertificateMustBePrivate);
  if (certificate->Key().Algorithm() != THvAsymmetricAlgorithm::aaRSA)
    RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
  return certificate;
}

std::string TTls12HandshakeLayer::ExpectedHostName() const {
  const auto* extension = FOptions->ClientHelloExtensions
                              ? FOptions->ClientHelloExtensions->FindExtensionByClass<TTLSServerNameExtension>()
                              : nullptr;
  if (extension == nullptr || extension->ServerNames.empty()) return {};
  return Utf16ToUtf8(extension->ServerNames.back());
}

bool TTls12HandshakeLayer::IsEphemeral() const {
  return TCipherSuites::IsECDHE(FSSLAlgorithm) || TCipherSuites::IsDHE(FSSLAlgorithm);
}

void TTls12HandshakeLayer::ReadServerKeyExchange(const Bytes& body) {
  TTlsReader r(body);
  if (TCipherSuites::IsDHE(FSSLAlgorithm))
    ReadDHParams(r);
  else
    ReadECDHParams(r);
  const Bytes params(body.begin(), body.begin() + static_cast<ptrdiff_t>(r.At()));
  // TLS 1.2 names the hash and signature; before it the pair is fixed (MD5 and SHA-1, RSA).
  THvHashAlgorithm hash = THvHashAlgorithm::haNone;
  if (IsTls12()) {
    hash = SignatureHash(r.U8());
    if (r.U8() != kSignatureRsa) RaiseHvError(THvErrorCode::seUnknownSignatureAlgorithm);
  }
  const Bytes signature = r.Vector(r.U16());
  r.ExpectEnd();
  const Bytes digest = SignatureInput(Concat(ClientServerRandom(), params), hash);
  if (!FServerCertificates.front()->Key().VerifyHashSign(digest, signature, hash, THvPaddingMode::pmPKCS1))
    RaiseHvError(THvErrorCode::seErrorServerKeyExchangePublicKey);
}

void TTls12HandshakeLayer::ReadECDHParams(TTlsReader& r) {
  if (r.U8() != kNamedCurve) RaiseHvError(THvErrorCode::seECurveDomainTypeNotSupported);
  const THvECType curve = TCipherSuites::BufToEllipticCurve(r.Vector(2), 0);
  // Only a curve the client listed (RFC 4492 5.4); without a list, never a binary one, whose
  // field arithmetic here does not run in constant time.
  const auto* offered = ClientExtension<TTLSEllipticCurvesExtension>();
  bool listed = offered == nullptr && !IsBinaryCurve(curve);
  for (int i = 0; offered != nullptr && i < offered->Count(); ++i)
    listed = listed || offered->GetEllipticCurve(i) == curve;
  if (!listed) RaiseHvError(THvErrorCode::seInvalidEllipticCurveName);
  const Bytes point = r.Vector(r.U8());
  FEphemeral = std::make_unique<THvKey>();
  FEphemeral->GenerateEC(curve);
  const THvECCryptography& group = *FEphemeral->ECData().ECCryptography;
  group.DecodePointFromOctetString(point, 0, static_cast<int>(point.size()), FServerPoint);
  // Points off the curve (or at infinity) would leak the ephemeral key.
  if (FServerPoint.IsInfinity() || !group.IsPointBelongTo(FServerPoint))
    RaiseHvError(THvErrorCode::seWrongECPointFormat);
}

void TTls12HandshakeLayer::ReadDHParams(TTlsReader& r) {
  FDHPrime = TBigInteger(r.Vector(r.U16()));
  FDHGenerator = TBigInteger(r.Vector(r.U16()));
  FDHServerPublic = TBigInteger(r.Vector(r.U16()));
  if (FDHPrime.BitCount() < kMinDHPrimeBits || !FDHPrime.IsOdd())
    RaiseHvError(THvErrorCode::seErrorDiffieHelmanKeyLength);
  // 1 < g < p - 1 and 1 < Ys < p - 1: anything else forces the shared secret into a tiny set.
  const TBigInteger one(1), top = FDHPrime.Minus(one);
  for (const TBigInteger* v : {&FDHGenerator, &FDHServerPublic})
    if (v->LessOrEqual(one) || v->GreaterOrEqual(top)) RaiseHvError(THvErrorCode::seErrorServerKeyExchangePublicKey);
}

void TTls12HandshakeLayer::FinishClientFlight(TSslHandshakeStatus& status) {
  Bytes flight;
  const auto send = [&](uint8_t type, const Bytes& body) {
    const Bytes message = HandshakeMessage(type, body);
    PutBytes(FTranscript, message);
    PutBytes(flight, FRecordLayer->EncryptBuffer(message, TContentType::ctHandshake));
  };
  // Asked for a certificate: the caller's (with its private key), else an empty list
  // that lets the server decide.
  THvCertificate* clientCertificate = FCertificateRequested ? ClientCertificate() : nullptr;
  if (FCertificateRequested) {
    Bytes list;
    if (clientCertificate) {
      Put24(list, clientCertificate->GetRawData().size() + 3);
      Put24(list, clientCertificate->GetRawData().size());
      PutBytes(list, clientCertificate->GetRawData());
    } else {
      Put24(list, 0);
    }
    send(kCertificate, list);
  }
  Bytes premaster, exchange;
  if (IsEphemeral() && !FHaveServerKeyExchange) RaiseHvError(THvErrorCode::seErrorHandshakeProcedure);
  if (TCipherSuites::IsDHE(FSSLAlgorithm)) {
    Bytes secret(64);
    SystemRandomBytes(secret.data(), secret.size());
    const TBigInteger x(secret);
    SecureZero(secret);
    const Bytes ours = FDHGenerator.ModPow(x, FDHPrime).GetBytes();
    // The shared value without its leading zero bytes.
    premaster = FDHServerPublic.ModPow(x, FDHPrime).GetBytes();
    Put16(exchange, static_cast<unsigned>(ours.size()));
    PutBytes(exchange, ours);
  } else if (TCipherSuites::IsECDHE(FSSLAlgorithm)) {
    premaster = FEphemeral->DeriveECSharedSecret(FServerPoint);
    const Bytes ours = FEphemeral->ECData().ECCryptography->EncodePointToOctetString(FEphemeral->ECData().PublicPoint);
    Put8(exchange, static_cast<unsigned>(ours.size()));
    PutBytes(exchange, ours);
  } else {
    premaster.assign(48, 0);
    SystemRandomBytes(premaster.data() + 2, 46);
    // The version the ClientHello offered, as the server checks it.
    const TProtocolVersion offered = TProtocolVersionClass::GetMaxProtocol(FOptions->Protocols);
    premaster[0] = offered.Major;
    premaster[1] = offered.Minor;
    const Bytes sealed = FServerCertificates.front()->Key().Encrypt(premaster, THvPaddingMode::pmPKCS2);
    Put16(exchange, static_cast<unsigned>(sealed.size()));
    PutBytes(exchange, sealed);
  }
  send(kClientKeyExchange, exchange);
  const THvHashAlgorithm prfHash = TCipherSuites::Definition(FSSLAlgorithm).HashAlgorithm;
  FMasterSecret = FExtendedMasterSecret
                      ? TlsExtendedMasterSecret(PrfVersion(), prfHash, premaster, TranscriptHash())
                      : TlsMasterSecret(PrfVersion(), prfHash, premaster, ClientServerRandom());
  SecureZero(premaster);
  FEphemeral.reset();
  // Keys are derived from server random + client random; TCipherSuites takes client + server.
  FPendingSuite = TCipherSuites::GetCipherSuite(FProtocol, FMasterSecret, ClientServerRandom(),
                                                FSSLAlgorithm, TConnectionEnd::ceClient);
  // Proof of the certificate's key: a signature over every handshake message so far
  // (after the master secret: its session hash ends with the ClientKeyExchange).
  if (clientCertificate) {
    const THvHashAlgorithm hash = IsTls12() ? FCertificateVerifyHash : THvHashAlgorithm::haNone;
    Bytes verify = IsTls12() ? Bytes{TCipherSuites::HashAlgorithmToCode(hash), kSignatureRsa} : Bytes{};
    const Bytes signature =
        clientCertificate->Key().SignHash(SignatureInput(FTranscript, hash), hash, THvPaddingMode::pmPKCS1);
    Put16(verify, static_cast<unsigned>(signature.size()));
    PutBytes(verify, signature);
    send(kCertificateVerify, verify);
  }
  AppendClientFinished(flight);
  PutBytes(status.Message, flight);
  status.Status = TSslStatus::ssContinueNeeded;
  FStep = TStep::ChangeCipherSpec;
}

void TTls12HandshakeLayer::AppendClientFinished(Bytes& flight) {
  PutBytes(flight, FRecordLayer->EncryptBuffer({1}, TContentType::ctChangeCipherSpec));
  FRecordLayer->ChangeLocalState(FPendingSuite->Encryptor, FPendingSuite->LocalIV, FPendingSuite->LocalHasher);
  const THvHashAlgorithm prfHash = TCipherSuites::Definition(FSSLAlgorithm).HashAlgorithm;
  const Bytes verifyData = TlsFinished(PrfVersion(), prfHash, FMasterSecret, true, TranscriptHash());
  if (auto* indication = ClientExtension<TTLSRenegotiationIndicationExtension>())
    indication->SetClientFinishedMessage(verifyData);
  const Bytes message = HandshakeMessage(kFinished, verifyData);
  PutBytes(FTranscript, message);
  PutBytes(flight, FRecordLayer->EncryptBuffer(message, TContentType::ctHandshake));
}

void TTls12HandshakeLayer::ProcessChangeCipherSpec(TRecordMessage& message, TSslHandshakeStatus& status) {
  if (FStep != TStep::ChangeCipherSpec || !FPendingSuite || !FIncoming.empty())
    RaiseHvError(THvErrorCode::seErrorHandshakeProcedure);
  if (message.DataLength != 1 || message.PlainData()[0] != 1) RaiseHvError(THvErrorCode::seInvalidMessage);
  FRecordLayer->ChangeRemoteState(FPendingSuite->Decryptor, FPendingSuite->RemoteIV, FPendingSuite->RemoteHasher);
  FStep = TStep::Finished;
  status.Status = TSslStatus::ssMessageIncomplete;
}

void TTls12HandshakeLayer::ReadFinished(const Bytes& body, const Bytes& whole, TSslHandshakeStatus& status) {
  const THvHashAlgorithm prfHash = TCipherSuites::Definition(FSSLAlgorithm).HashAlgorithm;
  CheckFinished(TlsFinished(PrfVersion(), prfHash, FMasterSecret, false, TranscriptHash()), body);
  if (auto* indication = ClientExtension<TTLSRenegotiationIndicationExtension>())
    indication->SetServerFinishedMessage(body);
  PutBytes(FTranscript, whole);
  // A resumed session: the client's Finished follows the server's.
  if (FAbbreviated) {
    Bytes flight;
    AppendClientFinished(flight);
    PutBytes(status.Message, flight);
  }
  FPendingSuite.reset();
  SecureZero(FMasterSecret);
  FMasterSecret.clear();
  FTranscript.clear();
  FStep = TStep::Done;
  FState = kFinished;
  ++FHandshakeCount;
  SetIsNegotiating(false);
  status.Status = TSslStatus::ssOK;
}

void TTls12HandshakeLayer::ProcessAlert(TRecordMessage& message, TSslHandshakeStatus& status) {
  if (message.DataLength != 2) RaiseHvError(THvErrorCode::seInvalidMessage);
  const uint8_t level = message.PlainData()[0], description = message.PlainData()[1];
  if (description == 0) {  // close_notify: answer it once, then the session is over
    status.Message = MakeCloseNotify();
    status.Status = TSslStatus::ssShuttedDown;
    return;
  }
  // Warnings other than close_notify change nothing, during the handshake as after it (a
  // server's unrecognized_name, say); anything fatal ends the session.
  if (level == 1) return;
  std::string text(HvErrorText(THvErrorCode::seFailureAlert));
  // handshake_failure in answer to the hello: the server took none of the suites, or none of
  // the groups, offered. The server's certificate is not known yet, so both causes are told:
  // every suite of this client needs an RSA server key (a server whose only certificate is
  // ECDSA answers so), and its elliptic curves are the secp ones (a server limited to X25519
  // or X448 answers so too). Saying it spares the user a guess.
  constexpr uint8_t kHandshakeFailure = 40;
  if (description == kHandshakeFailure && FStep == TStep::ServerHello)
    text += ": the server accepted none of the driver's suites or groups: every suite needs an RSA server key, "
            "and the elliptic-curve key exchanges take the secp curves (P-256, P-384, P-521), not X25519 or X448 "
            "(a server whose only certificate has an ECDSA key, or that offers only those curves, accepts none)";
  throw EHvError::CreateFmt(text, {int64_t{description}}, THvErrorCode::seFailureAlert);
}

Bytes TTls12HandshakeLayer::MakeCloseNotify() {
  if (FCloseSent) return {};
  FCloseSent = true;
  return FRecordLayer->EncryptBuffer({1, 0}, TContentType::ctAlert);
}

THandshakeLayerFactory ClientHandshakeFactory() {
  return [](TRecordLayer& layer, THvSSLProtocol protocol,
            const THvSSLOptions& options) -> std::unique_ptr<THandshakeLayer> {
    if (protocol == THvSSLProtocol::spSsl3 || !options.Protocols.Contains(protocol)) return nullptr;
    return std::make_unique<TTls12HandshakeLayer>(layer, options, protocol);
  };
}

}  // namespace tarnell
