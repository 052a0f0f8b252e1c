// The algorithm enumerations of the library and CipherFactory, which turns them
// into cipher, digest and HMAC objects and maps them to and from their SSH 2.0
// names and ASN.1 object identifiers (dotted-decimal text).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/KdStrings.h"
#include "crypto/KdCipher.h"
#include "crypto/KdHash.h"

namespace tarnell {

enum class THvSymmetricAlgorithm : uint8_t {
  saTripleDES_cbc,
  saBlowfish_cbc,
  saAES128_cbc,
  saAES192_cbc,
  saAES256_cbc,
  saCast128_cbc,
  saTripleDES_ctr,
  saBlowfish_ctr,
  saAES128_ctr,
  saAES192_ctr,
  saAES256_ctr,
  saCast128_ctr
};

enum class THvHashAlgorithm : uint8_t { haNone, haSHA1, haSHA2_256, haSHA2_512, haSHA2_224, haSHA2_384, haMD5, haMD4, haMD2 };

enum class THvHMACAlgorithm : uint8_t { hmacSHA1, hmacSHA2_256, hmacSHA2_512, hmacSHA2_224, hmacSHA2_384, hmacMD5 };

enum class THvAsymmetricAlgorithm : uint8_t { aaDSA, aaRSA, aaEC };

enum class THvKeyExchangeAlgorithm : uint8_t {
  keDHGroup1Sha1,
  keDHGroup14Sha1,
  keDHExchSha1,
  keDHExchSha256,
  keECDHsha2
};

enum class THvCompressionAlgorithm : uint8_t { csaNone, csaZLib, csaZLibOpenSSH };
// Whether a TLS or SSH client offers compression, and whether it insists on it.
enum class THvCompression : uint8_t { csNone, csAllowed, csRequired };

enum class THvSignatureAlgorithm : uint8_t {
  saUnknown,
  saRSA_Encryption,
  saRSA_PSS_Encryption,
  saSHA1_RSA_Encryption,
  saSHA256_RSA_Encryption,
  saSHA224_RSA_Encryption,
  saSHA512_RSA_Encryption,
  saSHA384_RSA_Encryption,
  saMD5_RSA_Encryption,
  saMD4_RSA_Encryption,
  saMD2_RSA_Encryption,
  saDSA_Encryption,
  saDSA_SHA1,
  saDSA_SHA256,
  saDSA_SHA224
};

// Class functions only. Every refusal is an EHvError with its code; names are
// compared exactly (case-sensitive).
class CipherFactory {
 public:
  CipherFactory() = delete;

  // A new cipher of the algorithm's class with its mode, key and IV set; the key
  // length is checked by the cipher itself.
  static std::unique_ptr<TSymmetricAlgorithm> CreateCipher(THvSymmetricAlgorithm algorithm, const Bytes& key,
                                                           const Bytes& iv);
  // A new, initialised digest; haNone is refused.
  static std::unique_ptr<THashAlgorithm> CreateHash(THvHashAlgorithm algorithm);
  // A new HMAC over a new digest, as the interface.
  static std::shared_ptr<IHashTransform> CreateHMAC(THvHMACAlgorithm algorithm, const Bytes& key);

  static size_t GetKeySize(THvSymmetricAlgorithm algorithm);
  static size_t GetBlockSize(THvSymmetricAlgorithm algorithm);
  static size_t GetHashSize(THvHashAlgorithm algorithm);
  static size_t GetHMACSize(THvHMACAlgorithm algorithm);

  static std::string CipherAlgorithmToSSH2Name(THvSymmetricAlgorithm algorithm);
  static THvSymmetricAlgorithm SSH2NameToCipherAlgorithm(std::string_view name);
  static std::string HMACAlgorithmToSSH2Name(THvHMACAlgorithm algorithm);
  static THvHMACAlgorithm SSH2NameToHMACAlgorithm(std::string_view name);
  static std::string PublicKeyAlgorithmToSSH2Name(THvAsymmetricAlgorithm algorithm);
  static THvAsymmetricAlgorithm SSH2NameToPublicKeyAlgorithm(std::string_view name);
  static std::string PublicKeyAlgorithmToName(THvAsymmetricAlgorithm algorithm);
  static THvAsymmetricAlgorithm NameToPublicKeyAlgorithm(std::string_view name);
  static std::string CompressionAlgorithmToSSH2Name(THvCompressionAlgorithm algorithm);
  static THvCompressionAlgorithm SSH2NameToCompressionAlgorithm(std::string_view name);
  // keECDHsha2 gives the name list "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256".
  static std::string KeyExchangeAlgorithmToSSH2Name(THvKeyExchangeAlgorithm algorithm);
  static THvKeyExchangeAlgorithm SSH2NameToKeyExchangeAlgorithm(std::string_view name);

  static std::string HashAlgorithmToOid(THvHashAlgorithm algorithm);
  static THvHashAlgorithm OidToHashAlgorithm(std::string_view oid);
  static std::string SignatureAlgorithmToOid(THvSignatureAlgorithm algorithm);
  static THvSignatureAlgorithm OidToSignatureAlgorithm(std::string_view oid);
  static THvHashAlgorithm GetHashAlgFromSignAlg(THvSignatureAlgorithm algorithm);
  static std::string EncryptionAlgorithmToOid(THvSymmetricAlgorithm algorithm);
  static THvSymmetricAlgorithm OidToEncryptionAlgorithm(std::string_view oid);
};

}  // namespace tarnell
