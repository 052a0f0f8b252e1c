// THvCertificate: one X.509 certificate held as its DER octets, with its
// fields parsed on demand, the DER and PEM forms, fingerprints, and the
// signature and validity checks against an issuer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/KdDateUtils.h"
#include "crypto/CipherFactory.h"
#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsQuarnExtensions.h"
#include "crypto/TdsQuarnNames.h"

namespace tarnell {

class THvKey;
class THvCertificateList;
enum class THvPaddingMode : uint8_t;

enum class THvCertificateEncoding : uint8_t { cfCER, cfPEM };

// The findings of a certificate check (bit n = status n of THvCertificateStatusSet).
enum class THvCertificateStatus : uint8_t {
  csValid,
  csOtherError,
  csExpired,
  csInvalidBasicConstraints,
  csInvalidKeyUsage,
  csIssuerNotEqualSubject,
  csInvalidSubjectName,
  csUntrustedRoot,
  csInvalidSignature,
  // A name outside the name constraints of a CA above, or a constraint not applied.
  csInvalidNameConstraints
};
using THvCertificateStatusSet = uint16_t;
constexpr THvCertificateStatusSet StatusBit(THvCertificateStatus s) {
  return static_cast<THvCertificateStatusSet>(1u << static_cast<int>(s));
}

// The description every certificate is read with.
extern const std::string_view kCertificateTemplate;

class THvCertificate {
 public:
  THvCertificate();
  ~THvCertificate();
  THvCertificate(const THvCertificate&) = delete;
  THvCertificate& operator=(const THvCertificate&) = delete;

  bool Ready() const;
  // True needs a storage to load from; there is none here, so it raises
  // seStorageNoSet unless the certificate already holds its octets.
  void SetReady(bool value);
  // Replaces the octets and drops every cached field; empty data or octets
  // that are no certificate raise seWrongCertContext (the certificate is then
  // not ready).
  void SetRawData(const Bytes& data);
  const Bytes& GetRawData() const { return FRawData; }

  // DER, or the first PEM block labelled CERTIFICATE or X509 CERTIFICATE.
  void ImportFrom(const std::string& fileName, std::string_view password = {});
  void ImportFrom(const Bytes& data);
  void ExportTo(const std::string& fileName, THvCertificateEncoding encoding) const;
  // seCertificateNotReady when the certificate holds no octets.
  Bytes ExportTo(THvCertificateEncoding encoding) const;

  // The octets of `source` (and its readiness); a source without octets empties this one.
  void Assign(const THvCertificate& source);
  bool Equals(THvCertificate& other);
  Bytes GetFingerprint(THvHashAlgorithm hash);
  // Lower-case hexadecimal octets separated by ":".
  std::string GetFingerprintText(THvHashAlgorithm hash);

  const THvDistinguishedName& IssuerName();
  const THvDistinguishedName& SubjectName();
  // The first of CN, OU, O and the e-mail address the name has, else its first attribute.
  std::string Issuer();
  std::string Subject();
  // Local time (the zone's rules for each instant) and UTC.
  TDateTime NotBefore();
  TDateTime NotAfter();
  TDateTime NotBeforeUTC();
  TDateTime NotAfterUTC();
  // Upper-case hexadecimal of the INTEGER's content octets.
  std::string SerialNumber();
  const THvASN1AlgorithmIdentifier& SignatureAlgorithm();
  int Version();
  // Built once; a failed decode is remembered and raised again on every use.
  const THvExtensions& Extensions();
  std::string SubjectKeyIdentifier();
  // The SubjectPublicKeyInfo: its algorithm and the key octets.
  THvASN1AlgorithmIdentifier PublicKeyAlgorithm();
  Bytes PublicKeyBits();
  // The encoded TBSCertificate and the signature octets.
  Bytes SignedData();
  Bytes SignatureValue();

  // The certificate's key, made on first use: in a storage, the private key
  // the storage holds for it (its key of the certificate's name) when there is
  // one; else the public key of SubjectPublicKeyInfo (RSA, DSA or EC on a
  // named curve; else seInvalidPublicKeyAlgorithm).
  THvKey& Key();
  // Gives the certificate the private key of its public key: any other key
  // (another key, or a public one) is seCertKeyCannotBeChanged. In a storage a
  // certificate that had no private key has the storage keep this one with it;
  // when that fails the certificate keeps the key it had.
  void SetPrivateKey(const THvKey& key);

  // The certificate's name in its list (empty when it has none).
  std::string CertName() const;
  // Renames the certificate in its list (RenameCertificate) when it is in one.
  void SetCertName(const std::string& value);
  // The storage's certificate list the certificate belongs to, or null.
  THvCertificateList* CertificateList() const;
  // The operations of Key(): signatures with the given hash and padding,
  // encryption with PKCS #1 v1.5.
  Bytes Sign(const Bytes& data, THvHashAlgorithm hash, THvPaddingMode padding);
  Bytes SignHash(const Bytes& hash, THvHashAlgorithm hashAlg, THvPaddingMode padding);
  bool VerifySign(const Bytes& data, const Bytes& signature, THvPaddingMode padding, THvHashAlgorithm hash);
  bool VerifyHashSign(const Bytes& hash, const Bytes& signature, THvPaddingMode padding, THvHashAlgorithm hashAlg);
  Bytes Encrypt(const Bytes& data);
  Bytes Decrypt(const Bytes& data);
  // Whether `issuer`'s key verifies this certificate's signature. Signatures over
  // MD2, MD4 or MD5 never verify; an unknown signature algorithm raises
  // seInvalidHashAlgorithm.
  bool VerifySignature(THvCertificate& issuer);
  // The digest of the signature ("MD5") when it is one of those that never
  // verify; empty for any other.
  std::string_view RefusedSignatureDigest();
  // Adds the findings of the checks against `parent` (validity, names, the
  // parent's constraints and key usage, the signature, unknown critical
  // extensions); with no parent a self-issued certificate is its own parent.
  void VerifyCertificate(THvCertificate* parent, THvCertificateStatusSet& statusSet);
  // Adds the findings on the certificate alone: its validity now, and a
  // critical extension that cannot be read (VerifyCertificate's first checks).
  void VerifyOwnFields(THvCertificateStatusSet& statusSet);
  // Validity against this moment, in UTC.
  bool IsValidAt(TDateTime utcNow);

 private:
  friend class THvStorage;
  // Drops the parsed tree and every cached field (under the lock).
  void ClearParsed();
  // The private key the certificate's storage holds for it, or null.
  std::unique_ptr<THvKey> StoredPrivateKey() const;
  // Sets Ready, then seCertificateNotReady when there is still no parsed tree.
  void CheckReady();
  THvLexemInfo& Field(std::string_view name);
  // The name parsed from `field` on first use, under the lock.
  const THvDistinguishedName& ParsedName(std::unique_ptr<THvDistinguishedName>& cache, std::string_view field);

  mutable std::recursive_mutex FLock;
  bool FReady = false;
  Bytes FRawData;
  std::unique_ptr<THvASN1Compiler> FASN1Compiler;
  std::unique_ptr<THvDistinguishedName> FIssuerRDN, FSubjectRDN;
  std::unique_ptr<THvExtensions> FExtensions;
  std::optional<EHvError> FExtensionsError;
  std::unique_ptr<THvASN1AlgorithmIdentifier> FSignatureAlgorithm;
  std::unique_ptr<THvKey> FKey;
  // Set by the storage that holds the certificate.
  THvCertificateList* FCertificateList = nullptr;
  std::string FCertName;
};

// The doors other modules use into a certificate (class operations only).
class THvCertificateUtils {
 public:
  THvCertificateUtils() = delete;
  static void SetCertContext(THvCertificate& cert, const Bytes& data) { cert.SetRawData(data); }
};

// Whether two names are equal under the matching rules of RFC 5280: the same
// relative names in order, each with the same attribute types, text values
// equal without regard to string type, ASCII case or runs of blanks.
bool NamesMatch(const THvDistinguishedName& a, const THvDistinguishedName& b);

// The current time in UTC.
TDateTime UtcNow();

// The PEM armour: the Base64 body between "-----BEGIN <label>-----" and the next
// "-----END <label>-----", or nothing.
std::optional<Bytes> FindPemBlock(const Bytes& text, std::string_view label);
// The armour around data, 64 characters a line, each line ended by a line feed.
Bytes MakePemBlock(const Bytes& data, std::string_view label);

}  // namespace tarnell
