/*
 * Creates ciphers, hashes and HMACs from enumeration values, and translates those values to and
 * from SSH names and object identifiers. The facts sit in constant tables whose row number is the
 * enumeration value, so a table and its enumeration must change together and in the same order.
 * Going from a value to a fact is a bounds-checked index through RowOf; going back is a linear
 * search through FindBy. Failures are raised through RaiseHvError with a code that the calling
 * method chooses. There is no mutable state here, so calls need no order.
 */
#include "crypto/CipherFactory.h"

#include <iterator>

#include "crypto/KdCiphers.h"
#include "crypto/KdHMAC.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

// Kept apart from the algorithm enumeration because one class serves several rows: Rijndael alone
// covers six, three key sizes in two modes.
enum class CipherClass : uint8_t { TripleDES, Blowfish, Rijndael, Cast128 };

// What tells one symmetric algorithm from another: CreateCipher uses the class and the mode, while
// the other columns answer the size, name and identifier queries.
struct CipherRow {
  CipherClass Class;
  TCipherMode Mode;
  // In bytes. It belongs to the row and not to the class: Blowfish has 16 in CBC mode and 32 in
  // CTR mode.
  size_t KeySize;
  // In bytes, so 16 for the Rijndael rows and 8 for the others.
  size_t BlockSize;
  std::string_view SshName;
  // A row without one makes EncryptionAlgorithmToOid raise an error and cannot be found by
  // OidToEncryptionAlgorithm.
  std::string_view Oid;  // empty: none
};

// Indexed by THvSymmetricAlgorithm.
constexpr CipherRow kCiphers[] = {
    {CipherClass::TripleDES, TCipherMode::cmCBC, 24, 8, "3des-cbc", "1.2.840.113549.3.7"},
    {CipherClass::Blowfish, TCipherMode::cmCBC, 16, 8, "blowfish-cbc", ""},
    {CipherClass::Rijndael, TCipherMode::cmCBC, 16, 16, "aes128-cbc", "2.16.840.1.101.3.4.1.2"},
    {CipherClass::Rijndael, TCipherMode::cmCBC, 24, 16, "aes192-cbc", "2.16.840.1.101.3.4.1.22"},
    {CipherClass::Rijndael, TCipherMode::cmCBC, 32, 16, "aes256-cbc", "2.16.840.1.101.3.4.1.42"},
    {CipherClass::Cast128, TCipherMode::cmCBC, 16, 8, "cast128-cbc", ""},
    {CipherClass::TripleDES, TCipherMode::cmCTR, 24, 8, "3des-ctr", ""},
    {CipherClass::Blowfish, TCipherMode::cmCTR, 32, 8, "blowfish-ctr", ""},
    {CipherClass::Rijndael, TCipherMode::cmCTR, 16, 16, "aes128-ctr", ""},
    {CipherClass::Rijndael, TCipherMode::cmCTR, 24, 16, "aes192-ctr", ""},
    {CipherClass::Rijndael, TCipherMode::cmCTR, 32, 16, "aes256-ctr", ""},
    {CipherClass::Cast128, TCipherMode::cmCTR, 16, 8, "cast128-ctr", ""},
};

struct HashRow {
  // Digest length in bytes; the first row has 0, as it stands for no hash.
  size_t Size;
  std::string_view Oid;
};

// Indexed by THvHashAlgorithm.
constexpr HashRow kHashes[] = {
    {0, ""},
    {20, "1.3.14.3.2.26"},
    {32, "2.16.840.1.101.3.4.2.1"},
    {64, "2.16.840.1.101.3.4.2.3"},
    {28, "2.16.840.1.101.3.4.2.4"},
    {48, "2.16.840.1.101.3.4.2.2"},
    {16, "1.2.840.113549.2.5"},
    {16, "1.2.840.113549.2.4"},
    {16, "1.2.840.113549.2.2"},
};

struct HmacRow {
  // The hash that CreateHMAC builds and hands to THMAC.
  THvHashAlgorithm Digest;
  // In bytes, equal to the full digest length of the row's hash; no truncated HMAC is listed.
  size_t Size;
  std::string_view SshName;
};

// Indexed by THvHMACAlgorithm.
constexpr HmacRow kHmacs[] = {
    {THvHashAlgorithm::haSHA1, 20, "hmac-sha1"},         {THvHashAlgorithm::haSHA2_256, 32, "hmac-sha2-256"},
    {THvHashAlgorithm::haSHA2_512, 64, "hmac-sha2-512"}, {THvHashAlgorithm::haSHA2_224, 28, "hmac-sha2-224"},
    {THvHashAlgorithm::haSHA2_384, 48, "hmac-sha2-384"}, {THvHashAlgorithm::haMD5, 16, "hmac-md5"},
};

struct SignatureRow {
  std::string_view Oid;
  // The hash fixed by the signature identifier, or haNone where the row names no particular one.
  THvHashAlgorithm Digest;
};

// Indexed by THvSignatureAlgorithm.
constexpr SignatureRow kSignatures[] = {
    {"", THvHashAlgorithm::haNone},
    {"1.2.840.113549.1.1.1", THvHashAlgorithm::haNone},
    {"1.2.840.113549.1.1.10", THvHashAlgorithm::haNone},
    {"1.2.840.113549.1.1.5", THvHashAlgorithm::haSHA1},
    {"1.2.840.113549.1.1.11", THvHashAlgorithm::haSHA2_256},
    {"1.2.840.113549.1.1.14", THvHashAlgorithm::haSHA2_224},
    {"1.2.840.113549.1.1.13", THvHashAlgorithm::haSHA2_512},
    {"1.2.840.113549.1.1.12", THvHashAlgorithm::haSHA2_384},
    {"1.2.840.113549.1.1.4", THvHashAlgorithm::haMD5},
    {"1.2.840.113549.1.1.3", THvHashAlgorithm::haMD4},
    {"1.2.840.113549.1.1.2", THvHashAlgorithm::haMD2},
    {"1.2.840.10040.4.1", THvHashAlgorithm::haNone},
    {"1.2.840.10040.4.3", THvHashAlgorithm::haSHA1},
    {"2.16.840.1.101.3.4.3.2", THvHashAlgorithm::haSHA2_256},
    {"2.16.840.1.101.3.4.3.1", THvHashAlgorithm::haSHA2_224},
};

// Indexed by THvAsymmetricAlgorithm; aaEC has no SSH name here.
constexpr std::string_view kPublicKeySsh[] = {"ssh-dss", "ssh-rsa", ""};
// Follows the same enumeration as kPublicKeySsh, so both tables must keep the same order.
constexpr std::string_view kPublicKeyNames[] = {"DSA", "RSA", "EC"};

// Indexed by THvCompressionAlgorithm; the last is OpenSSH's zlib delayed until authentication.
constexpr std::string_view kCompressions[] = {"none", "zlib", "zlib@openssh.com"};

// Indexed by THvKeyExchangeAlgorithm.
constexpr std::string_view kKeyExchanges[] = {
    "diffie-hellman-group1-sha1", "diffie-hellman-group14-sha1", "diffie-hellman-group-exchange-sha1",
    "diffie-hellman-group-exchange-sha256", "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256"};
// The single names inside the last row of kKeyExchanges; a curve added to one has to be added to
// the other.
constexpr std::string_view kEcdhNames[] = {"ecdh-sha2-nistp521", "ecdh-sha2-nistp384", "ecdh-sha2-nistp256"};

// The row of an enumeration member, or the error when the value is outside the table.
template <typename Row, size_t N, typename Enum>
const Row& RowOf(const Row (&table)[N], Enum value, THvErrorCode error) {
  // A negative value would turn into a very large index here, so the one comparison below covers
  // both ends.
  const auto index = static_cast<size_t>(value);
  // RaiseHvError must not return, or the next line would read outside the table.
  if (index >= N) RaiseHvError(error);
  return table[index];
}

// The member whose projected text equals `text`, or the error.
template <typename Enum, typename Row, size_t N, typename Project>
Enum FindBy(const Row (&table)[N], std::string_view text, Project project, THvErrorCode error) {
  // Empty text goes straight to the error; otherwise it would match the first row whose projected
  // text is empty.
  if (!text.empty()) {
    for (size_t i = 0; i < N; ++i) {
      // The comparison is exact, case included, and the first match wins. The row number becomes
      // the result, which holds only while the enumeration counts up from zero without gaps.
      if (project(table[i]) == text) return static_cast<Enum>(i);
    }
  }
  RaiseHvError(error);
}

}  // namespace

// Looks up the row, builds the object for its class, then sets it up and passes ownership to the
// caller. For aes256-ctr the row gives Rijndael in CTR mode. The key and IV are handed on as
// given, without a comparison with the row's sizes here.
std::unique_ptr<TSymmetricAlgorithm> CipherFactory::CreateCipher(THvSymmetricAlgorithm algorithm, const Bytes& key,
                                                                 const Bytes& iv) {
  const auto& row = RowOf(kCiphers, algorithm, THvErrorCode::seInvalidCipherAlgorithm);
  std::unique_ptr<TSymmetricAlgorithm> cipher;
  // Every CipherClass needs a case: a missing one would leave `cipher` null for the calls below.
  switch (row.Class) {
    case CipherClass::TripleDES: cipher = std::make_unique<TCipher_3DES>(); break;
    case CipherClass::Blowfish: cipher = std::make_unique<TCipher_Blowfish>(); break;
    case CipherClass::Rijndael: cipher = std::make_unique<TCipher_Rijndael>(); break;
    case CipherClass::Cast128: cipher = std::make_unique<TCipher_Cast128>(); break;
  }
  cipher->SetMode(row.Mode);
  cipher->SetKey(key);
  cipher->SetIV(iv);
  return cipher;
}

// Uses a switch and not a table, as each value needs its own type. A new hash therefore needs a
// case here as well as a row in kHashes.
std::unique_ptr<THashAlgorithm> CipherFactory::CreateHash(THvHashAlgorithm algorithm) {
  switch (algorithm) {
    case THvHashAlgorithm::haSHA1: return std::make_unique<THash_SHA1>();
    case THvHashAlgorithm::haSHA2_256: return std::make_unique<THash_SHA2_256>();
    case THvHashAlgorithm::haSHA2_512: return std::make_unique<THash_SHA2_512>();
    case THvHashAlgorithm::haSHA2_224: return std::make_unique<THash_SHA2_224>();
    case THvHashAlgorithm::haSHA2_384: return std::make_unique<THash_SHA2_384>();
    case THvHashAlgorithm::haMD5: return std::make_unique<THash_MD5>();
    case THvHashAlgorithm::haMD4: return std::make_unique<THash_MD4>();
    case THvHashAlgorithm::haMD2: return std::make_unique<THash_MD2>();
    // haNone names no hash, so it ends in the same error as a value outside the enumeration.
    case THvHashAlgorithm::haNone: break;
  }
  RaiseHvError(THvErrorCode::seInvalidHashAlgorithm);
}

// The hash is made for this HMAC alone and handed over to it. An unknown HMAC value raises the
// same error code as an unknown hash.
std::shared_ptr<IHashTransform> CipherFactory::CreateHMAC(THvHMACAlgorithm algorithm, const Bytes& key) {
  const auto& row = RowOf(kHmacs, algorithm, THvErrorCode::seInvalidHashAlgorithm);
  return std::make_shared<THMAC>(CreateHash(row.Digest), key);
}

size_t CipherFactory::GetKeySize(THvSymmetricAlgorithm algorithm) {
  return RowOf(kCiphers, algorithm, THvErrorCode::seInvalidCipherAlgorithm).KeySize;
}

size_t CipherFactory::GetBlockSize(THvSymmetricAlgorithm algorithm) {
  return RowOf(kCiphers, algorithm, THvErrorCode::seInvalidCipherAlgorithm).BlockSize;
}

// A value that stands for no hash gives 0 and no error, unlike CreateHash, which refuses it.
size_t CipherFactory::GetHashSize(THvHashAlgorithm algorithm) {
  return RowOf(kHashes, algorithm, THvErrorCode::seInvalidHashAlgorithm).Size;
}

size_t CipherFactory::GetHMACSize(THvHMACAlgorithm algorithm) {
  return RowOf(kHmacs, algorithm, THvErrorCode::seInvalidHashAlgorithm).Size;
}

std::string CipherFactory::CipherAlgorithmToSSH2Name(THvSymmetricAlgorithm algorithm) {
  return std::string(RowOf(kCiphers, algorithm, THvErrorCode::seInvalidCipherAlgorithm).SshName);
}

// "aes128-ctr" is found in row 8, and 8 is cast to the result. The search covers both modes, as
// each has a name of its own.
THvSymmetricAlgorithm CipherFactory::SSH2NameToCipherAlgorithm(std::string_view name) {
  return FindBy<THvSymmetricAlgorithm>(kCiphers, name, [](const CipherRow& r) { return r.SshName; },
                                       THvErrorCode::seInvalidCipherAlgorithm);
}

std::string CipherFactory::HMACAlgorithmToSSH2Name(THvHMACAlgorithm algorithm) {
  return std::string(RowOf(kHmacs, algorithm, THvErrorCode::seInvalidHashAlgorithm).SshName);
}

THvHMACAlgorithm CipherFactory::SSH2NameToHMACAlgorithm(std::string_view name) {
  return FindBy<THvHMACAlgorithm>(kHmacs, name, [](const HmacRow& r) { return r.SshName; },
                                  THvErrorCode::seInvalidHashAlgorithm);
}

std::string CipherFactory::PublicKeyAlgorithmToSSH2Name(THvAsymmetricAlgorithm algorithm) {
  const auto name = RowOf(kPublicKeySsh, algorithm, THvErrorCode::seInvalidPublicKeyAlgorithm);
  // The value can lie within the table and still have no SSH name, so a second check follows the
  // one in RowOf.
  if (name.empty()) RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
  return std::string(name);
}

THvAsymmetricAlgorithm CipherFactory::SSH2NameToPublicKeyAlgorithm(std::string_view name) {
  return FindBy<THvAsymmetricAlgorithm>(kPublicKeySsh, name, [](std::string_view r) { return r; },
                                        THvErrorCode::seInvalidPublicKeyAlgorithm);
}

// Needs no check for an empty name, because each row of this table has one; an EC key is named
// here though it is refused as an SSH name.
std::string CipherFactory::PublicKeyAlgorithmToName(THvAsymmetricAlgorithm algorithm) {
  return std::string(RowOf(kPublicKeyNames, algorithm, THvErrorCode::seInvalidPublicKeyAlgorithm));
}

THvAsymmetricAlgorithm CipherFactory::NameToPublicKeyAlgorithm(std::string_view name) {
  return FindBy<THvAsymmetricAlgorithm>(kPublicKeyNames, name, [](std::string_view r) { return r; },
                                        THvErrorCode::seInvalidPublicKeyAlgorithm);
}

std::string CipherFactory::CompressionAlgorithmToSSH2Name(THvCompressionAlgorithm algorithm) {
  return std::string(RowOf(kCompressions, algorithm, THvErrorCode::seInvalidCompressionAlgorithm));
}

THvCompressionAlgorithm CipherFactory::SSH2NameToCompressionAlgorithm(std::string_view name) {
  return FindBy<THvCompressionAlgorithm>(kCompressions, name, [](std::string_view r) { return r; },
                                         THvErrorCode::seInvalidCompressionAlgorithm);
}

// For the ECDH value this gives the whole comma-separated list of three names, ready for a list
// but not usable as one agreed method.
std::string CipherFactory::KeyExchangeAlgorithmToSSH2Name(THvKeyExchangeAlgorithm algorithm) {
  return std::string(RowOf(kKeyExchanges, algorithm, THvErrorCode::seInvalidKeyExchangeAlgorithm));
}

// Not an exact inverse of the method above: each of the three ECDH names gives keECDHsha2, so the
// curve is lost and a caller that needs it must keep the name.
THvKeyExchangeAlgorithm CipherFactory::SSH2NameToKeyExchangeAlgorithm(std::string_view name) {
  for (auto ecdh : kEcdhNames) {
    if (name == ecdh) return THvKeyExchangeAlgorithm::keECDHsha2;
  }
  // The ECDH row holds a name list, which is not itself a name.
  constexpr size_t kSingleNames = std::size(kKeyExchanges) - 1;
  // Searches the first four of the five rows, which relies on the ECDH row staying last.
  // "diffie-hellman-group14-sha1" gives 1, while the joined ECDH list matches nothing and ends in
  // the error.
  for (size_t i = 0; i < kSingleNames; ++i) {
    if (name == kKeyExchanges[i]) return static_cast<THvKeyExchangeAlgorithm>(i);
  }
  RaiseHvError(THvErrorCode::seInvalidKeyExchangeAlgorithm);
}

std::string CipherFactory::HashAlgorithmToOid(THvHashAlgorithm algorithm) {
  const auto& row = RowOf(kHashes, algorithm, THvErrorCode::seUnknownHashAlgorithm);
  // Being in the table is not enough: a row without an identifier raises the same error as an
  // unknown value.
  if (row.Oid.empty()) RaiseHvError(THvErrorCode::seUnknownHashAlgorithm);
  return std::string(row.Oid);
}

THvHashAlgorithm CipherFactory::OidToHashAlgorithm(std::string_view oid) {
  // An absent identifier counts as no hash and is no error; only a non-empty one that is unknown
  // raises.
  if (oid.empty()) return THvHashAlgorithm::haNone;
  return FindBy<THvHashAlgorithm>(kHashes, oid, [](const HashRow& r) { return r.Oid; },
                                  THvErrorCode::seUnknownHashAlgorithm);
}

std::string CipherFactory::SignatureAlgorithmToOid(THvSignatureAlgorithm algorithm) {
  const auto& row = RowOf(kSignatures, algorithm, THvErrorCode::seUnknownSignatureAlgorithm);
  if (row.Oid.empty()) RaiseHvError(THvErrorCode::seUnknownSignatureAlgorithm);
  return std::string(row.Oid);
}

THvSignatureAlgorithm CipherFactory::OidToSignatureAlgorithm(std::string_view oid) {
  // Tested before the search because FindBy would raise an error for empty text.
  if (oid.empty()) return THvSignatureAlgorithm::saUnknown;
  return FindBy<THvSignatureAlgorithm>(kSignatures, oid, [](const SignatureRow& r) { return r.Oid; },
                                       THvErrorCode::seUnknownSignatureAlgorithm);
}

// May return haNone without an error, as for 1.2.840.113549.1.1.1, where the hash has to come from
// elsewhere. Passing that result on to CreateHash would raise.
THvHashAlgorithm CipherFactory::GetHashAlgFromSignAlg(THvSignatureAlgorithm algorithm) {
  return RowOf(kSignatures, algorithm, THvErrorCode::seUnknownSignatureAlgorithm).Digest;
}

// Only some ciphers have an identifier in the table, so a cipher that CreateCipher can build may
// still be refused here. Both failures share one error code.
std::string CipherFactory::EncryptionAlgorithmToOid(THvSymmetricAlgorithm algorithm) {
  const auto& row = RowOf(kCiphers, algorithm, THvErrorCode::seCipherNotSupported);
  if (row.Oid.empty()) RaiseHvError(THvErrorCode::seCipherNotSupported);
  return std::string(row.Oid);
}

// Empty text raises an error here, unlike in the hash and signature lookups, which return a
// neutral value. For example, 2.16.840.1.101.3.4.1.22 is found in row 3, aes192-cbc.
THvSymmetricAlgorithm CipherFactory::OidToEncryptionAlgorithm(std::string_view oid) {
  return FindBy<THvSymmetricAlgorithm>(kCiphers, oid, [](const CipherRow& r) { return r.Oid; },
                                       THvErrorCode::seCipherNotSupported);
}

}  // namespace tarnell
