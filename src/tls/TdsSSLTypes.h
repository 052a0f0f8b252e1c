// The vocabulary of the TLS client: protocol versions and their wire values,
// the connection end, the compression choice, the cipher-suite enumeration
// and the options every session is built from.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "crypto/CipherFactory.h"

namespace tarnell {

class THvCertificate;
class THvDistinguishedNameList;
class TTLSHelloExtensions;

enum class THvSSLProtocol : uint8_t { spTls1, spTls11, spTls12, spSsl3 };

// A set of protocols; bit n stands for member n.
class THvSSLProtocols {
 public:
  constexpr THvSSLProtocols() = default;
  constexpr THvSSLProtocols(std::initializer_list<THvSSLProtocol> members) {
    for (THvSSLProtocol p : members) FBits = static_cast<uint8_t>(FBits | Bit(p));
  }
  constexpr bool Contains(THvSSLProtocol p) const { return (FBits & Bit(p)) != 0; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr uint8_t Bits() const { return FBits; }
  void Include(THvSSLProtocol p) { FBits = static_cast<uint8_t>(FBits | Bit(p)); }
  void Exclude(THvSSLProtocol p) { FBits = static_cast<uint8_t>(FBits & ~Bit(p)); }
  friend constexpr bool operator==(THvSSLProtocols, THvSSLProtocols) = default;

 private:
  static constexpr uint8_t Bit(THvSSLProtocol p) { return static_cast<uint8_t>(1u << static_cast<unsigned>(p)); }
  uint8_t FBits = 0;
};

enum class TConnectionEnd : uint8_t { ceServer, ceClient };

// Record content types.
enum class TContentType : uint8_t {
  ctChangeCipherSpec = 20,
  ctAlert = 21,
  ctHandshake = 22,
  ctApplicationData = 23,
};

// A record's protocol version as on the wire (major, then minor).
struct TProtocolVersion {
  uint8_t Major = 3;
  uint8_t Minor = 0;
  friend constexpr bool operator==(TProtocolVersion, TProtocolVersion) = default;
};

// The cipher suites the client knows, in the order of the suite table (TdsCipherSuites.h).
enum class THvSSLCipherAlgorithm : uint8_t {
  caNone,
  caRSA_RC4_40_MD5,
  caRSA_RC4_128_MD5,
  caRSA_RC4_128_SHA,
  caRSA_DES_40_CBC_SHA,
  caRSA_DES_56_CBC_SHA,
  caRSA_3DES_168_CBC_SHA,
  caRSA_AES_128_CBC_SHA,
  caRSA_AES_256_CBC_SHA,
  caRSA_AES_128_CBC_SHA256,
  caRSA_AES_256_CBC_SHA256,
  caRSA_AES_128_GCM_SHA256,
  caRSA_AES_256_GCM_SHA384,
  caDHE_RSA_DES_56_CBC_SHA,
  caDHE_RSA_3DES_168_CBC_SHA,
  caDHE_RSA_AES_128_CBC_SHA,
  caDHE_RSA_AES_256_CBC_SHA,
  caDHE_RSA_AES_128_CBC_SHA256,
  caDHE_RSA_AES_256_CBC_SHA256,
  caDHE_RSA_AES_128_GCM_SHA256,
  caDHE_RSA_AES_256_GCM_SHA384,
  caECDHE_RSA_RC4_128_SHA,
  caECDHE_RSA_3DES_168_CBC_SHA,
  caECDHE_RSA_AES_128_CBC_SHA,
  caECDHE_RSA_AES_256_CBC_SHA,
  caECDHE_RSA_AES_128_CBC_SHA256,
  caECDHE_RSA_AES_256_CBC_SHA384,
  caECDHE_RSA_AES_128_GCM_SHA256,
  caECDHE_RSA_AES_256_GCM_SHA384,
};
inline constexpr int kCipherAlgorithmCount = 29;

// In order of preference.
using THvSSLCipherAlgorithms = std::vector<THvSSLCipherAlgorithm>;

// Protocol versions: wire values, sets and names.
class TProtocolVersionClass {
 public:
  TProtocolVersionClass() = delete;
  // Major * 10 + Minor (30, 31, 32, 33).
  static int GetVersionInt(TProtocolVersion pv);
  // True when the protocol of pv is in the set; false for a version no protocol has.
  static bool SupportsProtocol(THvSSLProtocols supported, TProtocolVersion pv);
  // The lowest protocol of the set (an empty set gives 3.0).
  static TProtocolVersion GetMinProtocol(THvSSLProtocols protocols);
  // The highest protocol of the set (3.0 when it holds no TLS version).
  static TProtocolVersion GetMaxProtocol(THvSSLProtocols protocols);
  // "3.1".
  static std::string ToString(TProtocolVersion pv);
  static TProtocolVersion ProtocolToVersion(THvSSLProtocol protocol);
};

class TCompressionAlgorithm {
 public:
  TCompressionAlgorithm() = delete;
  // The method byte at `offset`: 0 false, 1 true, any other seInvalidCompressionAlgorithm;
  // an offset outside the buffer seInvalidInputArgs.
  static bool IsUsedCompression(const Bytes& buffer, size_t offset);
  // The methods a ClientHello offers: null, and deflate unless compression is off.
  static Bytes GetCompressionAlgorithmBytes(THvCompression compression);
};

using THvOnCertificateRequest = std::function<void(THvDistinguishedNameList* acceptable, THvCertificate*& certificate)>;
using THvOnNeedVerifyCertificate = std::function<void(bool& needVerify)>;
using TNotifyEvent = std::function<void(void* sender)>;
// The last word on the server's certificate: the leaf, the verified chain and the
// findings, which the handler may change (clearing them accepts the certificate).
using THvRemoteCertificateValidation = std::function<void(void* sender, THvCertificate& remoteCertificate,
                                                          const std::vector<THvCertificate*>& certificateList,
                                                          uint16_t& errors)>;

// The settings a TLS session is built from. The caller owns the options, the
// certificate and the extension lists; a copy (Assign) shares the same lists.
class THvSSLOptions {
 public:
  explicit THvSSLOptions(THvSSLProtocols protocols) : Protocols(protocols) {}
  THvSSLOptions(const THvSSLOptions&) = default;
  THvSSLOptions& operator=(const THvSSLOptions&) = default;

  // Copies every setting, the event handlers and the list and certificate references.
  void Assign(const THvSSLOptions& source) { *this = source; }

  THvSSLCipherAlgorithms AllowedCipherAlgorithms;
  THvCompression Compression = THvCompression::csNone;
  THvSSLProtocols Protocols;
  TConnectionEnd Entity = TConnectionEnd::ceClient;
  THvOnCertificateRequest OnCertificateRequest;
  THvOnNeedVerifyCertificate OnNeedVerifyCertificate;
  THvRemoteCertificateValidation OnRemoteCertificateValidation;
  // An extra trust anchor for the chain check; not owned.
  THvCertificate* CACertificate = nullptr;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool TrustServerCertificate = false;
  // The setting that makes TrustServerCertificate true, as the user writes it
  // ("TrustServerCertificate=yes"): a refused certificate names it. Empty: none is named.
  std::string SkipValidationSetting;
  // The longest text of a certificate refusal (TServerCertificateCheck keeps within it).
  size_t LongestRefusal = LongestOwnMessage;
  // No empty application-data record after the client's Finished in CBC suites.
  bool DisableInsertEmptyFragment = false;
  bool DisableCloseSocketOnShutdownAlert = false;
  bool MutualAuthentication = false;
  // Puts the server-name extension of ClientHelloExtensions on the wire (a host
  // name only, never an address). The certificate's name check uses it either way.
  bool ServerNameIndication = false;
  // Milliseconds; read by the socket controller.
  int Timeout = 0;
  // Not owned; both must be set before a handshake.
  TTLSHelloExtensions* ClientHelloExtensions = nullptr;
  TTLSHelloExtensions* ServerHelloExtensions = nullptr;
  // Called after the server's close_notify.
  TNotifyEvent OnClose;
};

}  // namespace tarnell
