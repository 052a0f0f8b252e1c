// THvCryptoAPIStorage: named certificate stores and the trust lookup of the TLS
// certificate check. On this platform the system stores are folders:
// - "Root": the system CA bundle (SSL_CERT_FILE, else the distribution's bundle
//   file; SSL_CERT_DIR's folders too) plus the user's own "Root" folder;
// - any other name ("CA", "Trust", "MY", ...): the user's folder of that name,
//   $XDG_DATA_HOME/tarnell/certificates/<name> (~/.local/share when unset),
//   created 0700, one certificate per file (PEM or DER, ".crt", ".pem" or
//   ".cer"), files written 0600 as "<name>.crt".
// A memory store keeps its certificates only as objects. A machine location sees
// the system bundle alone and is read-only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/TdsQuarnCertificate.h"

namespace tarnell {

enum class THvCertProviderType : uint8_t { ptMemory, ptFile, ptRegistry, ptSystem, ptSystemRegistry, ptPhysical };

enum class THvCertLocation : uint8_t {
  clCurrentUser,
  clCurrentUserGroupPolicy,
  clLocalMachine,
  clLocalMachineEnterprise,
  clLocalMachineGroupPolicy,
  clCurrentService,
  clServices,
  clUsers
};

// The user's data folder of this product: $XDG_DATA_HOME/tarnell
// (~/.local/share/tarnell when unset).
std::string TarnellDataFolder();

class THvCryptoAPIStorage {
 public:
  THvCryptoAPIStorage();
  ~THvCryptoAPIStorage();
  THvCryptoAPIStorage(const THvCryptoAPIStorage&) = delete;
  THvCryptoAPIStorage& operator=(const THvCryptoAPIStorage&) = delete;

  // Each setter closes the open store when the value changes; the next use
  // opens it again. ptFile and ptRegistry have no stand-in here: opening such a
  // store raises seCannotOpenRegistry.
  THvCertProviderType CertProviderType() const;
  void SetCertProviderType(THvCertProviderType value);
  THvCertLocation CertLocation() const;
  void SetCertLocation(THvCertLocation value);
  std::string CertStoreName() const;
  // An empty name is seEmptyStorageName when the store is opened.
  void SetCertStoreName(const std::string& value);
  bool ReadOnly() const;
  void SetReadOnly(bool value);
  // Closes the store; the next use reads the medium again.
  void Invalidate();

  // The names of the store's certificates: a file's name without its extension,
  // a bundle certificate's Subject text, a memory item's given name.
  std::vector<std::string> GetCertificateNames();
  // The first certificate of that name (case-insensitive), or null. The object
  // stays the store's; it lives until the store is closed.
  THvCertificate* FindCertificate(const std::string& name);
  // Adds a copy of `cert` under `name`: a file in the user folder (an existing
  // file of that name raises seObjectAlreadyExists), or an item of a memory
  // store. Names that are empty (seNullName) or could leave the folder ("/",
  // "\", a leading ".") are refused with seInvalidInputArgs.
  void AddCertificate(const std::string& name, const THvCertificate& cert);
  // Removes the certificate with the fingerprint of `cert`: none is
  // seCannotFindCertificate, one from the system bundle seChangingReadOnlyStorage.
  void DeleteCertificate(THvCertificate& cert);
  // Deletes the user folder's certificates and the folder itself.
  void DeleteStorage();

  // Whether the store holds the issuer of `cert`: a certificate whose subject
  // is exactly `cert`'s issuer name and whose key verifies `cert`'s signature
  // (csValid); such a name whose key does not verify it (csInvalidSignature);
  // none (csUntrustedRoot). A missing or unready certificate is seInvalidInputArgs.
  THvCertificateStatus CheckCertificateByIssuer(THvCertificate* cert);
  // A certificate of the store and the file it was read from (empty for a memory store's).
  struct TIssuer {
    std::shared_ptr<THvCertificate> Cert;
    std::string File;
  };
  // Every certificate of the store that CheckCertificateByIssuer takes as the
  // issuer of `cert` (its subject and key), in the store's order; `status` is
  // that check's answer. The certificates stay valid after the store closes.
  std::vector<TIssuer> IssuersOf(THvCertificate* cert, THvCertificateStatus& status);
  // Whether the store holds this very certificate (the same encoding).
  bool HoldsCertificate(const THvCertificate& cert);

  // The user's folder of a store name.
  static std::string UserStoreFolder(const std::string& storeName);
  // The system bundle files and folders "Root" reads, in order, as found now.
  static std::vector<std::string> SystemBundleSources();
  // Why the trust file SSL_CERT_FILE names cannot be read ("the trust file
  // '<path>' (SSL_CERT_FILE) cannot be read: <reason>"); empty when none is
  // named or it can be read. A path longer than `pathWidth` shows its end.
  static std::string UnreadableTrustFile(size_t pathWidth);
  // Where "Root" looks for an issuer, as a message names it: "the trust file
  // '<path>' (SSL_CERT_FILE)", a folder SSL_CERT_FILE names as "the trust
  // folder ...", or "the system's trust file '<path>'"; each followed by
  // ", which holds no certificate" when none was read from it. A path longer
  // than `pathWidth` shows its end.
  static std::string TrustSourceText(size_t pathWidth);
  // A file a certificate of a store was read from, as a message names it:
  // "the trust file '<path>'", followed by " (SSL_CERT_FILE)" when that
  // variable names it. A path longer than `pathWidth` shows its end.
  static std::string FileSourceText(const std::string& file, size_t pathWidth);

  struct TItem;

 private:
  void CheckReadOnly() const;
  // Opens the store on first use (under the lock).
  std::vector<TItem>& Items();
  bool IsUserLocation() const;

  mutable std::recursive_mutex FLock;
  THvCertProviderType FCertProviderType = THvCertProviderType::ptSystem;
  THvCertLocation FCertLocation = THvCertLocation::clCurrentUser;
  std::string FCertStoreName = "MY";
  bool FReadOnly = false;
  std::unique_ptr<std::vector<TItem>> FItems;
};

}  // namespace tarnell
