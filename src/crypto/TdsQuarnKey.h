// THvKey: an RSA, DSA or EC key pair (or its public half): generation,
// signatures (PKCS #1 v1.5, PSS, DSA, ECDSA), encryption (PKCS #1 v1.5, OAEP),
// fingerprints over the SSH public-key blob, MGF1, and the DER forms the
// certificates and tests need (SubjectPublicKeyInfo, PKCS #1 / SEC 1 / DSA
// private keys).
//
// RSA private operations use the Chinese remainder theorem with blinding and
// constant-time exponentiation, and check their result with the public
// exponent before it leaves. The blinding pair (r^e, r⁻¹) is kept with the key
// and squared for the next use; a fresh r is drawn every 32 uses. DSA and ECDSA nonces are derived as in RFC 6979
// (from the key and the hash), hashes are cut to the group order's length, and
// verification refuses r or s outside 1..q-1.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "crypto/CipherFactory.h"
#include "crypto/HvBigInteger.h"
#include "crypto/TdsQuarnEC.h"
#include "crypto/TdsQuarnNames.h"

namespace tarnell {

class THvRandom;
struct TRSABlinding;

enum class THvPaddingMode : uint8_t { pmPKCS1, pmPKCS2, pmOAEP, pmPSS, pmNone };

// Key file formats of ExportTo.
enum class THvKeyFormat : uint8_t { kfDefault, kfDER, kfPKCS8, kfPKCS8enc, kfIETF, kfPKCS1 };

struct THvDSAData {
  std::unique_ptr<TBigInteger> X, G, P, Q, Y;
};
struct THvRSAData {
  std::unique_ptr<TBigInteger> D, P, Q, Qinv, DP, DQ, PublicExponent, PublicModulus;
};
struct THvECData {
  std::unique_ptr<THvECCryptography> ECCryptography;
  std::unique_ptr<TBigInteger> PrivateKoef;
  THvECPoint PublicPoint;
};

// The mask generation function of RFC 8017.
Bytes MGF1(const Bytes& seed, size_t length, THvHashAlgorithm hash);

class THvKey {
 public:
  THvKey();
  ~THvKey();
  THvKey(const THvKey&) = delete;
  THvKey& operator=(const THvKey&) = delete;

  bool Ready() const;
  // False drops the key data. True needs a storage to load from (seStorageNoSet).
  void SetReady(bool value);
  // seKeyNotReady when the key holds no data.
  void CheckReady() const;
  THvAsymmetricAlgorithm Algorithm() const { return FAlgorithm; }
  int BitCount() const { return SizeInBytes() * 8; }
  int SizeInBytes() const;
  bool IsPrivate() const;
  // A deep copy of another key's data.
  void Assign(const THvKey& source);

  const THvRSAData& RSAData() const { return FRSAData; }
  const THvDSAData& DSAData() const { return FDSAData; }
  const THvECData& ECData() const { return FECData; }
  THvPSSParams& PSSParams() { return FPSSParams; }
  THvOAEPParams& OAEPParams() { return FOAEPParams; }

  // RSA (a multiple of 128 bits) or DSA; `random` nil takes the key generator.
  void Generate(THvAsymmetricAlgorithm algorithm, int bitCount, THvRandom* random = nullptr);
  void GenerateEC(THvECType type, THvRandom* random = nullptr);

  bool Equals(const THvKey& other) const;
  Bytes GetFingerprint(THvHashAlgorithm hash) const;
  std::string GetFingerprintText(THvHashAlgorithm hash) const;
  // The SSH public-key blob (RFC 4253 for RSA and DSA, RFC 5656 for the NIST curves).
  Bytes GetSSHBlob() const;
  // Reads such a blob (seInvalidPublicKeyAlgorithm for another key type,
  // seWrongDataFormat for octets after the key).
  void SetSSHBlob(const Bytes& blob);

  // With haNone the data is taken as the hash.
  Bytes Sign(const Bytes& data, THvHashAlgorithm hash, THvPaddingMode padding);
  Bytes SignHash(const Bytes& hash, THvHashAlgorithm hashAlg, THvPaddingMode padding);
  bool VerifySign(const Bytes& data, const Bytes& signature, THvHashAlgorithm hash, THvPaddingMode padding);
  bool VerifyHashSign(const Bytes& hash, const Bytes& signature, THvHashAlgorithm hashAlg, THvPaddingMode padding);
  Bytes Encrypt(const Bytes& data, THvPaddingMode padding);
  Bytes Decrypt(const Bytes& data, THvPaddingMode padding);
  // The shared secret of ECDH with the peer's public point: the x coordinate, Size bytes.
  Bytes DeriveECSharedSecret(const THvECPoint& peer) const;

  // The DER forms.
  void LoadRSAPublicKey(const Bytes& rsaPublicKeyDer);
  void LoadDSAFromParts(const Bytes& publicKeyDer, const Bytes& parametersDer);
  void LoadECFromParts(const Bytes& point, const Bytes& parametersDer);
  void ImportPublicKeyInfo(const Bytes& der);
  Bytes ExportPublicKeyInfo() const;
  // PKCS #1 RSAPrivateKey, the DSA private key of OpenSSL, or SEC 1 ECPrivateKey.
  void ImportPrivateKey(const Bytes& der, THvAsymmetricAlgorithm algorithm);
  Bytes ExportPrivateKey() const;

  // Key files: the format is found from the data (PuTTY, OpenSSH line, the PEM
  // and RFC 4716 blocks, PKCS #8 plain and encrypted, binary DER); at most 1 MiB
  // is read. `comment` receives the comment stored with the key. A key that does
  // not load, or that a wrong password garbled, is seBrokenKey; the key is then
  // not ready.
  void ImportFrom(const Bytes& data, std::string_view password, std::string* comment = nullptr);
  void ImportFrom(const std::string& fileName, std::string_view password, std::string* comment = nullptr);
  // A Windows CryptoAPI PUBLICKEYBLOB or PRIVATEKEYBLOB (RSA or DSS).
  void LoadFromCryptoAPIBlob(const Bytes& blob);
  // A key file in `format` (`algorithm` is the cipher of the encrypted forms;
  // an empty password or comment means none). The file form creates the file
  // owner-only (0600), replacing an existing one.
  Bytes ExportTo(bool publicKeyOnly, std::string_view password, THvSymmetricAlgorithm algorithm, THvKeyFormat format,
                 std::string_view comment = {}) const;
  void ExportTo(const std::string& fileName, bool publicKeyOnly, std::string_view password,
                THvSymmetricAlgorithm algorithm, THvKeyFormat format, std::string_view comment = {}) const;
  // The CryptoAPI blob: private when the key is private (RSA or DSA).
  Bytes SaveToCryptoAPIBlob() const;

 private:
  friend class THvKeyUtils;
  friend struct TKeyFileReader;
  friend struct TKeyFileWriter;
  void Clear();
  // Validate and install private values (the key becomes ready): RSA needs
  // n = p·q and matching exponents, DSA a Y that equals G^X mod P (computed when
  // absent), EC a scalar in 1..n-1 (its public point is computed).
  void TakeRSAPrivate(THvRSAData data);
  void TakeDSAPrivate(THvDSAData data);
  void TakeECPrivate(std::unique_ptr<THvECCryptography> curve, const Bytes& scalar);
  void TakeRSAData(THvRSAData data);
  // Validate and install public values (the key becomes ready).
  void TakeRSAPublic(std::unique_ptr<TBigInteger> n, std::unique_ptr<TBigInteger> e);
  void TakeDSAPublic(THvDSAData data);
  void TakeECPublic(THvECType type, const Bytes& point);
  void GenerateRSA(int bitCount, THvRandom& random);
  void GenerateDSA(int bitCount, THvRandom& random);
  // Swaps P and Q when Qinv fits the other order, computes DP and DQ (seBrokenKey when it fits neither).
  void CompleteRSAData();
  TBigInteger RSAPublic(const TBigInteger& m) const;
  TBigInteger RSAPrivate(const TBigInteger& c) const;
  const TRSABlinding& NextBlinding() const;  // under FLock
  Bytes SignRSA(const Bytes& hash, THvHashAlgorithm hashAlg, THvPaddingMode padding);
  bool VerifyRSA(const Bytes& hash, const Bytes& signature, THvHashAlgorithm hashAlg, THvPaddingMode padding) const;
  Bytes SignDSA(const Bytes& hash, THvHashAlgorithm hashAlg) const;
  bool VerifyDSA(const Bytes& hash, const Bytes& signature) const;
  Bytes SignECDSA(const Bytes& hash, THvHashAlgorithm hashAlg) const;
  bool VerifyECDSA(const Bytes& hash, const Bytes& signature) const;

  mutable std::recursive_mutex FLock;
  mutable std::unique_ptr<TRSABlinding> FBlinding;  // RSA private operations, under FLock
  THvAsymmetricAlgorithm FAlgorithm = THvAsymmetricAlgorithm::aaRSA;
  bool FReady = false;
  THvPSSParams FPSSParams;
  THvOAEPParams FOAEPParams;
  THvDSAData FDSAData;
  THvRSAData FRSAData;
  THvECData FECData;
};

// The forms a storage hands key octets over in: DER of the algorithm and kind
// (PKCS #1, the DSA key of OpenSSL, SEC 1; SubjectPublicKeyInfo for a public
// key other than RSA), PKCS #8, a CryptoAPI key blob, and OpenSSL's own
// (which no storage hands over: refused).
enum class THvKeyExFormat : uint8_t { kefDefault, kefPKCS8, kefPVK, kefOpenSSL };

// The doors other modules use into a key (class operations only).
class THvKeyUtils {
 public:
  THvKeyUtils() = delete;
  static void SetSSHKeyData(THvKey& key, const Bytes& data) { key.SetSSHBlob(data); }
  static Bytes GetSSHKeyData(const THvKey& key) { return key.GetSSHBlob(); }
  // Takes an RSA record as it is (private values complete, or public only).
  static void SetRSAData(THvKey& key, THvRSAData data) { key.TakeRSAData(std::move(data)); }
  // The key's data replaced by octets in `format` (seWrongDataFormat for
  // kefOpenSSL); octets that give no key leave it not ready (seBrokenKey).
  static void LoadKeyFromCryptoAPIFormat(THvKey& key, const Bytes& data, bool isPublicKey,
                                         THvAsymmetricAlgorithm algorithm, THvKeyExFormat format);
  // The CryptoAPI blob of the key (private when the key is).
  static Bytes SaveKeyToCryptoAPIFormat(const THvKey& key) { return key.SaveToCryptoAPIBlob(); }
  // A CryptoAPI key blob (the key of a PVK file without its header).
  static void LoadKeyFromPVKFormat(THvKey& key, const Bytes& data);
};

// A DSA/ECDSA signature (r, s) as DER SEQUENCE { INTEGER r, INTEGER s } and back
// (seWrongDataFormat for anything else).
Bytes EncodeDSSSignature(const TBigInteger& r, const TBigInteger& s);
void DecodeDSSSignature(const Bytes& der, TBigInteger& r, TBigInteger& s);

}  // namespace tarnell
