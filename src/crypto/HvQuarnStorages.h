// The concrete storages: THvFileStorage keeps each key, user and certificate as
// one file in a folder; THvMemoryStorage keeps them only as the objects of its
// lists.
#pragma once

#include "crypto/TdsQuarnStorage.h"

namespace tarnell {

class THvMemoryStorage : public THvStorage {
 protected:
  // Nothing can be loaded that is not already an object of a list.
  void LoadItem(const std::string& name, THvKey&) override { Missing(name); }
  void LoadItem(const std::string& name, THvUser&) override { Missing(name); }
  void LoadItem(const std::string& name, THvCertificate&) override { Missing(name); }
  void SaveItem(const std::string&, const THvKey&) override {}
  void SaveItem(const std::string&, const THvUser&) override {}
  void SaveItem(const std::string&, const THvCertificate&) override {}
  void DeleteItem(THvStorageItem, const std::string&) override {}
  void RenameItem(THvStorageItem, const std::string&, const std::string&) override {}
  std::vector<std::string> GetItemNames(THvStorageItem) override { return {}; }
  void DeleteAllItems() override {}
  bool KeepsObjects() const override { return true; }

 private:
  [[noreturn]] static void Missing(const std::string& name);
};

// Files "<name>.key" (a private key: encrypted PKCS #8 under Password and
// Algorithm; a public key: the PKCS #1 / SubjectPublicKeyInfo block; any key
// file or key record is read), "<name>.usr" (a storage record of the user) and
// "<name>.crt" (PEM). The folder is created 0700, files 0600. A private key,
// or a user holding one, is refused while Password is empty: a secret key is
// never written in clear (keep it in a memory storage).
class THvFileStorage : public THvStorage {
 public:
  THvFileStorage();

  std::string Path() const;
  // Trimmed of blanks; a path beginning with "." is placed under the directory
  // current when the library loaded. A new value drops the lists.
  void SetPath(const std::string& value);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& value) { FPassword = value; }
  THvSymmetricAlgorithm Algorithm() const { return FAlgorithm; }
  void SetAlgorithm(THvSymmetricAlgorithm value) { FAlgorithm = value; }

  // Writes every key and user again under the new password. All or nothing:
  // on a failure the files written so far are put back and Password stays.
  void ChangePassword(const std::string& newPassword);

  // The folder the items live in.
  std::string Folder() const;
  // The file that holds an item (name checked as a new item's would be).
  std::string ItemFile(THvStorageItem kind, const std::string& name) const;

 protected:
  void LoadItem(const std::string& name, THvKey& key) override;
  void LoadItem(const std::string& name, THvUser& user) override;
  void LoadItem(const std::string& name, THvCertificate& cert) override;
  void SaveItem(const std::string& name, const THvKey& key) override;
  void SaveItem(const std::string& name, const THvUser& user) override;
  void SaveItem(const std::string& name, const THvCertificate& cert) override;
  void DeleteItem(THvStorageItem kind, const std::string& name) override;
  void RenameItem(THvStorageItem kind, const std::string& oldName, const std::string& newName) override;
  std::vector<std::string> GetItemNames(THvStorageItem kind) override;
  void DeleteAllItems() override;

 private:
  Bytes ReadItemFile(THvStorageItem kind, const std::string& name) const;
  void WriteItemFile(THvStorageItem kind, const std::string& name, const Bytes& data) const;

  std::string FPath = ".";
  std::string FPassword;
  THvSymmetricAlgorithm FAlgorithm = THvSymmetricAlgorithm::saTripleDES_cbc;
};

}  // namespace tarnell
