// The cipher-suite table of the TLS client (cipher, mode, key sizes, MAC hash,
// export flag and allowed protocols per suite) and the code tables that turn
// suites, named curves, hash and signature algorithms into wire values and names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/KdStrings.h"
#include "crypto/CipherFactory.h"
#include "crypto/TdsQuarnEC.h"
#include "crypto/KdCipher.h"
#include "crypto/KdHMAC.h"
#include "tls/TdsSSLTypes.h"

namespace tarnell {

struct TCipherSuite;

enum class THvSSLSignatureAlgorithm : uint8_t { ssaNone, ssaRSA, ssaDSA, ssaECDSA };

// One row of the suite table.
struct TCipherDefinition {
  // A new cipher object of the suite's class (null for caNone).
  std::unique_ptr<TSymmetricAlgorithm> (*CreateCipher)();
  TCipherMode CipherMode;
  int KeyMaterialLength;  // bytes taken from the key block
  int ExpandedKeyLength;  // key bytes after export expansion
  // The record MAC and, for TLS 1.2, the PRF and Finished hash.
  THvHashAlgorithm HashAlgorithm;
  bool Exportable;
  THvSSLProtocols SupportedProtocols;
};

class TCipherSuites {
 public:
  TCipherSuites() = delete;

  static const TCipherDefinition& Definition(THvSSLCipherAlgorithm algorithm);
  static uint16_t Code(THvSSLCipherAlgorithm algorithm);
  // The key exchange: members 13-20 are the DHE suites, 21-28 the ECDHE suites.
  static bool IsDHE(THvSSLCipherAlgorithm algorithm);
  static bool IsECDHE(THvSSLCipherAlgorithm algorithm);

  // The suite whose 2-byte code stands at `offset` (caNone when unknown); fewer than 2 bytes: seInvalidInputArgs.
  static THvSSLCipherAlgorithm BufToCipherAlgorithm(const Bytes& buffer, size_t offset);
  static void CipherAlgorithmToBuf(THvSSLCipherAlgorithm algorithm, Bytes& buffer, size_t offset);
  // Named-curve codes (RFC 4492); an unknown code raises seInvalidEllipticCurveName.
  static THvECType BufToEllipticCurve(const Bytes& buffer, size_t offset);
  static void EllipticCurveToBuf(THvECType ecType, Bytes& buffer, size_t offset);
  static uint16_t EllipticCurveCode(THvECType ecType);
  // The curve of an object identifier by the curve table (seUnknownEllipticCurveId), and back.
  static THvECType OidToECType(std::string_view oid) { return tarnell::OidToECType(oid); }
  static std::string ECTypeToOid(THvECType ecType) { return std::string(tarnell::ECTypeToOid(ecType)); }
  // TLS 1.2 hash and signature codes; unknown codes give haNone / ssaNone.
  static THvHashAlgorithm BufToHashAlgorithm(const Bytes& buffer, size_t offset);
  static uint8_t HashAlgorithmToCode(THvHashAlgorithm algorithm);
  static THvSSLSignatureAlgorithm BufToSignatureAlgorithm(const Bytes& buffer, size_t offset);
  static uint8_t SignatureAlgorithmToCode(THvSSLSignatureAlgorithm algorithm);
  // `allowed` when its code is among the 2-byte codes of `algorithms`, else seVerifyEncAlgFailed.
  static THvSSLCipherAlgorithm GetCipherSuiteAlgorithm(const Bytes& algorithms, THvSSLCipherAlgorithm allowed);

  // The keys of a new state for the negotiated protocol and suite (TdsKeyDerivation.cpp):
  // SSL 3.0 derivation, the TLS 1.0/1.1 PRF, or the TLS 1.2 PRF.
  static std::unique_ptr<TCipherSuite> GetCipherSuite(THvSSLProtocol protocol, const Bytes& master,
                                                      const Bytes& random, THvSSLCipherAlgorithm algorithm,
                                                      TConnectionEnd entity);

  static std::string CipherAlgorithmToName(THvSSLCipherAlgorithm algorithm);
  // Case-insensitive, '-' read as '_'; no match: seInvalidCipherAlgorithm.
  static THvSSLCipherAlgorithm NameToCipherAlgorithm(std::string_view name);
};

// The keys of a new connection state, from the key block to the record layer,
// which takes the objects over (leaving nulls here). IVs are the CBC IVs, or the
// 4-byte implicit salts of GCM suites; the hashers are null for GCM suites.
struct TCipherSuite {
  TCipherSuite() = default;
  TCipherSuite(const TCipherSuite&) = delete;
  TCipherSuite& operator=(const TCipherSuite&) = delete;
  ~TCipherSuite();

  std::unique_ptr<TSymmetricAlgorithm> Encryptor;
  std::unique_ptr<TSymmetricAlgorithm> Decryptor;
  std::unique_ptr<TKeyedHashAlgorithm> LocalHasher;
  std::unique_ptr<TKeyedHashAlgorithm> RemoteHasher;
  Bytes LocalIV;
  Bytes RemoteIV;
};

}  // namespace tarnell
