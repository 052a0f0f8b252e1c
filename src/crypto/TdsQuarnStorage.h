// Storages of named keys, users and certificates. THvStorage keeps the three
// lists (names, and the objects once loaded) and the rules of naming, locking
// and read-only protection; a concrete storage loads, saves, deletes, renames
// and lists single items: THvFileStorage (one file per item in a folder) and
// THvMemoryStorage (the objects only).
//
// The same module holds the storage record: the text form in which keys and
// users are kept, plain or encrypted with the storage password.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsQuarnKey.h"

namespace tarnell {

enum THvUserAuthentication : uint8_t { uaPublicKey = 1, uaPassword = 2, uaOSAuthentication = 4 };

// A user of a storage: names, allowed authentications, a password (kept with
// its SHA-1 hash) and, with uaPublicKey, a key.
class THvUser {
 public:
  THvUser() = default;
  ~THvUser();
  THvUser(const THvUser&) = delete;
  THvUser& operator=(const THvUser&) = delete;

  std::string UserName, Domain, HomePath, ExtData;
  uint8_t Authentications() const { return FAuthentications; }
  // Adding uaPublicKey creates an empty key; removing it frees the key.
  void SetAuthentications(uint8_t value);
  const std::string& Password() const { return FPassword; }
  // Wipes the old password and hash; the hash is lower-case hexadecimal SHA-1
  // of the password's UTF-8 bytes (empty for an empty password).
  void SetPassword(const std::string& value);
  const std::string& HashPassword() const { return FHashPassword; }
  // seKeyAuthNotSupported without uaPublicKey.
  THvKey& Key();
  bool HasKey() const { return FKey != nullptr; }
  const THvKey* KeyIfAny() const { return FKey.get(); }
  void Assign(const THvUser& source);

  // The user record (version 4 written, 1 to 4 read); the record must name this user.
  Bytes SaveRecord(bool storePassword) const;
  void LoadRecord(const Bytes& record);

 private:
  friend class THvStorage;
  uint8_t FAuthentications = 0;
  std::string FPassword, FHashPassword;
  std::unique_ptr<THvKey> FKey;
};

// The key image of a record: tag 1 with the IETF private blob (unencrypted) or
// the SSH public blob; tag 2 (EC keys) with PKCS #8 or SubjectPublicKeyInfo DER.
Bytes SaveKeyImage(const THvKey& key);
void LoadKeyImage(THvKey& key, const Bytes& image);

// A storage record around `payload`: "QVP2" (plain, SHA-1 digest) without a
// password; with one "QVE3": PBKDF2-HMAC-SHA256 over a random salt gives the
// AES-256-CBC key and the HMAC-SHA256 key, the IV is random, and the MAC covers
// salt, IV and ciphertext. Base64 in lines of 64.
Bytes WriteStorageRecord(const Bytes& payload, std::string_view password);
// Reads every version: "QVP1"/"QVE1"/"QVP2"/"QVE2" (the older storage cipher:
// SHA-1 of the password as key of `algorithm`, zero IV) and "QVE3". A record
// that does not check out (digest, MAC, wrong password) is seWrongDataFormat;
// data that is no record, std::nullopt.
std::optional<Bytes> ReadStorageRecord(const Bytes& text, std::string_view password, THvSymmetricAlgorithm algorithm);
// The older encrypted form, for tests of old data.
Bytes WriteStorageRecordV2(const Bytes& payload, std::string_view password, THvSymmetricAlgorithm algorithm);

enum class THvStorageItem : uint8_t { siKey, siUser, siCertificate };

class THvStorage;

// The certificates of one storage by name (THvStorage::Certificates()): the
// storage's own list, whose certificates know their name and list. The
// storage owns them; one leaves the list only to be freed (Remove).
class THvCertificateList {
 public:
  explicit THvCertificateList(THvStorage& storage) : FStorage(storage) {}
  THvCertificateList(const THvCertificateList&) = delete;
  THvCertificateList& operator=(const THvCertificateList&) = delete;

  THvStorage& Storage() const { return FStorage; }
  int Count();
  // The certificate of entry `index`, loaded from the storage on first use
  // (seInvalidInputArgs for an index outside the list).
  THvCertificate& Certificates(int index);
  // `source`'s octets into that certificate, which is saved.
  void SetCertificates(int index, const THvCertificate& source);
  // A copy of `cert` joins the list under cert's CertName, ready, and is
  // saved; the copy is answered.
  THvCertificate& Add(const THvCertificate& cert);
  // An empty name is seCertificateNameMissing, one already listed seDuplicateCertificateName.
  void CheckCertificateName(const std::string& name);
  // The stored certificate renamed (CheckCertificateName first): it takes the
  // new name, and its private key (the key of its old name) goes with it.
  void RenameCertificate(THvCertificate& cert, const std::string& newName);
  THvCertificate* FindCertificate(const std::string& name);
  // seObjectNotFound "Certificate %s not found".
  THvCertificate& CertificateByName(const std::string& name);
  std::vector<std::string> GetCertificateNames();
  // -1 when `cert` is not of this list.
  int IndexOf(const THvCertificate& cert);
  // The stored item is deleted and the certificate freed.
  void Remove(THvCertificate& cert);
  void Clear();

 private:
  THvStorage& FStorage;
};

// Whether a non-empty item or store name stays inside its folder: no "/", no
// "\", no NUL, no leading "." (so neither "." nor "..").
bool IsSafeItemName(const std::string& name);

class THvStorage {
 public:
  THvStorage() = default;
  virtual ~THvStorage();
  THvStorage(const THvStorage&) = delete;
  THvStorage& operator=(const THvStorage&) = delete;

  bool ReadOnly() const;
  // A new value drops the lists.
  void SetReadOnly(bool value);
  bool StoreUserPassword() const { return FStoreUserPassword; }
  void SetStoreUserPassword(bool value) { FStoreUserPassword = value; }
  // Drops the lists: the next use reads the medium again.
  void Invalidate();

  // The names of a list (case-insensitive, in the medium's order).
  std::vector<std::string> GetNames(THvStorageItem kind);
  // The item of that name, loaded on first use, or null. Objects belong to the storage.
  THvKey* FindKey(const std::string& name);
  THvUser* FindUser(const std::string& name);
  THvCertificate* FindCertificate(const std::string& name);
  // The same, else seObjectNotFound "Key %s not found" (user, certificate).
  THvKey& KeyByName(const std::string& name);
  THvUser& UserByName(const std::string& name);
  THvCertificate& CertificateByName(const std::string& name);
  // Saves a copy under the name: an empty name is seKeyNameMissing (user,
  // certificate), one already listed seDuplicateKeyName (...), one that could
  // leave the medium ("/", "\", a leading ".") seInvalidInputArgs.
  void AddKey(const std::string& name, const THvKey& key);
  void AddUser(const THvUser& user);
  void AddCertificate(const std::string& name, const THvCertificate& cert);
  // Saves an item of the list again after it was changed.
  void SaveKey(const std::string& name);
  void SaveUser(const std::string& name);
  void SaveCertificate(const std::string& name);
  // The certificates as a list of their own.
  THvCertificateList& Certificates() { return FCertificateList; }
  // A certificate's private key is the storage's key of the same name: a copy
  // of it when it is private, else null.
  std::unique_ptr<THvKey> CertificatePrivateKey(const std::string& certName);
  // Keeps `key` as that key (replacing a public one, or added).
  void AttachCertificatePrivateKey(const std::string& certName, const THvKey& key);
  void Remove(THvStorageItem kind, const std::string& name);
  void Rename(THvStorageItem kind, const std::string& oldName, const std::string& newName);
  // Removes every item and the medium (read-only check first).
  void DeleteStorage();

  static void CheckItemName(const std::string& name, THvStorageItem kind);

 protected:
  friend class THvCertificateList;
  void CheckReadOnly() const;
  std::recursive_mutex& Lock() const { return FLock; }

  virtual void LoadItem(const std::string& name, THvKey& key) = 0;
  virtual void LoadItem(const std::string& name, THvUser& user) = 0;
  virtual void LoadItem(const std::string& name, THvCertificate& cert) = 0;
  virtual void SaveItem(const std::string& name, const THvKey& key) = 0;
  virtual void SaveItem(const std::string& name, const THvUser& user) = 0;
  virtual void SaveItem(const std::string& name, const THvCertificate& cert) = 0;
  virtual void DeleteItem(THvStorageItem kind, const std::string& name) = 0;
  virtual void RenameItem(THvStorageItem kind, const std::string& oldName, const std::string& newName) = 0;
  virtual std::vector<std::string> GetItemNames(THvStorageItem kind) = 0;
  virtual void DeleteAllItems() = 0;
  // Whether the lists are the only copy (a memory storage): never reloaded.
  virtual bool KeepsObjects() const { return false; }

 private:
  template <class T>
  struct TList {
    bool Loaded = false;
    std::vector<std::pair<std::string, std::unique_ptr<T>>> Items;
  };
  template <class T>
  TList<T>& ListOf();
  template <class T>
  TList<T>& Refreshed(THvStorageItem kind);
  template <class T>
  T* Find(THvStorageItem kind, const std::string& name);
  template <class T>
  void Add(THvStorageItem kind, const std::string& name, const T& item);
  // A user and a certificate carry the name of their item; a certificate its list too.
  template <class T>
  void Name(T& item, const std::string& name);

  mutable std::recursive_mutex FLock;
  bool FReadOnly = false;
  bool FStoreUserPassword = true;
  TList<THvKey> FKeys;
  TList<THvUser> FUsers;
  TList<THvCertificate> FCertificates;
  THvCertificateList FCertificateList{*this};
};

}  // namespace tarnell
