/*
 * Keeps keys, users and certificates as one file per item in a folder, the item's name being the
 * file name and its kind the extension. Loads and saves meet in ReadItemFile and WriteItemFile,
 * which get their path from ItemFile and so from Folder. Keys and users pass through the storage
 * password on the way, while certificates are stored as PEM without it. FPath and FPassword are
 * the shared state: a password change reads every key and user under the old password, then saves
 * them again under the new one.
 */
#include "crypto/HvQuarnStorages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/KdNeverDestroyed.h"
#include "crypto/TdsQuarnKeyFile.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of THvStorageItem, so the order must follow that enum. Changing an
// entry makes files already stored under the old extension unreachable.
constexpr const char* kExtensions[] = {"key", "usr", "crt"};

// The directory current when the library was loaded.
const std::string& StartupDirectory() {
  // Computed once, on the first call; a later chdir does not alter it. If getcwd fails the string
  // is empty, and Folder then leaves a relative path as it is.
  static const TKdNeverDestroyed<std::string> directory([] {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
  }());
  return *directory;
}
// Its initialiser forces the first call during static initialisation, before the program has a
// chance to change directory.
[[maybe_unused]] const std::string& kCapturedAtLoad = StartupDirectory();

[[noreturn]] void RaiseOsError(const std::string& what, int error) { throw EHvError(what + ": " + std::strerror(error)); }

// Strips spaces alone, not tabs or newlines: for "  ab " b is 2 and the last kept index 3, giving
// length 2. A string of spaces becomes empty.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Writes through a temporary file of the folder and renames it over the target,
// so a failed write never leaves half a file.
void WriteFileAtomically(const std::string& path, const Bytes& data) {
  const std::string temp = path + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) RaiseOsError("Cannot create file " + temp, errno);
  size_t done = 0;
  // The first failure is kept here because the later close and unlink calls may overwrite errno.
  int error = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write may be partial, so the loop continues from `done`. A result of 0 has no errno of its
    // own and is reported as EIO, which also keeps the loop from spinning.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error can surface at close, so it blocks the rename too, but it never replaces
  // an earlier error.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temp.c_str());
    RaiseOsError("Cannot write file " + path, error);
  }
}

}  // namespace

void THvMemoryStorage::Missing(const std::string& name) {
  throw EHvError::CreateFmt("Object %s not found", {name}, THvErrorCode::seObjectNotFound);
}

THvFileStorage::THvFileStorage() = default;

std::string THvFileStorage::Path() const {
  std::lock_guard lock(Lock());
  return FPath;
}

void THvFileStorage::SetPath(const std::string& value) {
  std::lock_guard lock(Lock());
  const std::string trimmed = Trim(value);
  if (trimmed == FPath) return;
  FPath = trimmed;
  Invalidate();
}

// A path starting with a dot is anchored at the startup directory: with /srv/app, "./keys" gives
// "/srv/app/./keys". Other relative paths follow the process's current directory. The lock must be
// re-entrant, since ChangePassword holds it while its calls arrive here.
std::string THvFileStorage::Folder() const {
  std::lock_guard lock(Lock());
  if (!FPath.empty() && FPath[0] == '.' && !StartupDirectory().empty()) return StartupDirectory() + "/" + FPath;
  return FPath;
}

std::string THvFileStorage::ItemFile(THvStorageItem kind, const std::string& name) const {
  if (name.empty()) RaiseHvError(THvErrorCode::seNullName);
  CheckItemName(name, kind);
  return Folder() + "/" + name + "." + kExtensions[static_cast<int>(kind)];
}

Bytes THvFileStorage::ReadItemFile(THvStorageItem kind, const std::string& name) const {
  const std::string file = ItemFile(kind, name);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw EHvError::CreateFmt("Object %s not found", {name}, THvErrorCode::seObjectNotFound);
  Bytes data(std::istreambuf_iterator<char>(in), {});
  // An empty file counts as a missing object, so loaders never get zero bytes.
  if (data.empty()) throw EHvError::CreateFmt("Object %s not found", {name}, THvErrorCode::seObjectNotFound);
  return data;
}

void THvFileStorage::WriteItemFile(THvStorageItem kind, const std::string& name, const Bytes& data) const {
  const std::string file = ItemFile(kind, name);
  const fs::path folder = Folder();
  std::error_code ec;
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    fs::create_directories(folder.parent_path(), ec);
    // Parents get default permissions, the last folder is made for the owner alone. EEXIST is
    // accepted because another process may have created it since the check. A failure to create
    // the parents is not reported above; it shows up as this mkdir failing.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) RaiseOsError("Cannot create folder " + folder.string(), errno);
  }
  WriteFileAtomically(file, data);
}

void THvFileStorage::LoadItem(const std::string& name, THvKey& key) {
  Bytes data = ReadItemFile(THvStorageItem::siKey, name);
  TWipedBytes wipeData(data);
  std::optional<Bytes> record = ReadStorageRecord(data, FPassword, FAlgorithm);
  if (record) {
    TWipedBytes wipeRecord(*record);
    LoadKeyImage(key, *record);
  } else {
    // Data that is not a storage record is imported as an ordinary key file, which is the form
    // SaveItem writes.
    key.ImportFrom(data, FPassword);
  }
}

void THvFileStorage::LoadItem(const std::string& name, THvUser& user) {
  Bytes data = ReadItemFile(THvStorageItem::siUser, name);
  std::optional<Bytes> record = ReadStorageRecord(data, FPassword, FAlgorithm);
  // Users have no second format to fall back on, unlike keys.
  if (!record) RaiseHvError(THvErrorCode::seWrongDataFormat);
  TWipedBytes wipeRecord(*record);
  user.UserName = name;
  user.LoadRecord(*record);
}

void THvFileStorage::LoadItem(const std::string& name, THvCertificate& cert) {
  cert.ImportFrom(ReadItemFile(THvStorageItem::siCertificate, name));
}

void THvFileStorage::SaveItem(const std::string& name, const THvKey& key) {
  if (!key.Ready()) RaiseHvError(THvErrorCode::seKeyNotReady);
  Bytes data;
  TWipedBytes wipeData(data);
  if (key.IsPrivate()) {
    if (FPassword.empty()) throw EHvError("A private key is not written to a storage without a password");
    data = key.ExportTo(false, FPassword, FAlgorithm, THvKeyFormat::kfPKCS8enc);
  } else {
    data = key.ExportTo(true, "", FAlgorithm, THvKeyFormat::kfPKCS1);
  }
  WriteItemFile(THvStorageItem::siKey, name, data);
}

void THvFileStorage::SaveItem(const std::string& name, const THvUser& user) {
  // Without a password a user can still be saved, provided it holds no ready private key.
  if (FPassword.empty() && user.KeyIfAny() && user.KeyIfAny()->Ready() && user.KeyIfAny()->IsPrivate())
    throw EHvError("A private key is not written to a storage without a password");
  Bytes record = user.SaveRecord(StoreUserPassword());
  TWipedBytes wipeRecord(record);
  WriteItemFile(THvStorageItem::siUser, name, WriteStorageRecord(record, FPassword));
}

void THvFileStorage::SaveItem(const std::string& name, const THvCertificate& cert) {
  WriteItemFile(THvStorageItem::siCertificate, name, cert.ExportTo(THvCertificateEncoding::cfPEM));
}

void THvFileStorage::DeleteItem(THvStorageItem kind, const std::string& name) {
  const std::string file = ItemFile(kind, name);
  // Deleting an item that does not exist counts as success.
  if (unlink(file.c_str()) != 0 && errno != ENOENT) RaiseOsError("Cannot delete file " + file, errno);
}

void THvFileStorage::RenameItem(THvStorageItem kind, const std::string& oldName, const std::string& newName) {
  const std::string from = ItemFile(kind, oldName), to = ItemFile(kind, newName);
  std::error_code ec;
  if (!fs::exists(from, ec)) return;
  // rename would silently replace an existing target, hence the check. A missing source, above, is
  // a quiet no-op.
  if (fs::exists(to, ec))
    throw EHvError::CreateFmt("An object named %s already exists", {newName}, THvErrorCode::seObjectAlreadyExists);
  if (rename(from.c_str(), to.c_str()) != 0) RaiseOsError("Cannot rename file " + from, errno);
}

std::vector<std::string> THvFileStorage::GetItemNames(THvStorageItem kind) {
  std::vector<std::string> names;
  const std::string extension = std::string(".") + kExtensions[static_cast<int>(kind)];
  std::error_code ec;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(Folder(), ec))
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::string ext = file.extension().string();
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    const std::string stem = file.stem().string();
    if (ext != extension || stem.empty() || stem[0] == '.') continue;
    // Extensions match in any case, so "a.KEY" and "a.key" share the stem "a", which is listed
    // once. A leftover "a.key.tmp" has extension ".tmp" and is passed over.
    if (std::find(names.begin(), names.end(), stem) == names.end()) names.push_back(stem);
  }
  return names;
}

void THvFileStorage::DeleteAllItems() {
  for (THvStorageItem kind : {THvStorageItem::siKey, THvStorageItem::siUser, THvStorageItem::siCertificate}) {
    for (const std::string& name : GetItemNames(kind)) unlink(ItemFile(kind, name).c_str());
  }
  // Succeeds only on an empty folder, so one holding other files stays.
  rmdir(Folder().c_str());
}

void THvFileStorage::ChangePassword(const std::string& newPassword) {
  std::lock_guard lock(Lock());
  CheckReadOnly();
  if (newPassword == FPassword) return;
  const std::string oldPassword = FPassword;
  // The files as they were, put back whole if any item fails.
  std::vector<std::pair<std::string, Bytes>> originals;
  auto restore = [&] {
    for (auto& [file, bytes] : originals) {
      try {
        // A failure on one file is swallowed so that the remaining originals are still put back.
        WriteFileAtomically(file, bytes);
      } catch (const EHvError&) {
      }
      WipeBytes(bytes);
    }
    FPassword = oldPassword;
  };
  try {
    std::vector<std::unique_ptr<THvKey>> keys;
    std::vector<std::unique_ptr<THvUser>> users;
    // These lists stay fixed for the whole change: keys[i] belongs to keyNames[i], and users[i] to
    // userNames[i].
    const std::vector<std::string> keyNames = GetItemNames(THvStorageItem::siKey);
    const std::vector<std::string> userNames = GetItemNames(THvStorageItem::siUser);
    // Everything is read under the old password before anything is written.
    for (const std::string& name : keyNames) {
      originals.emplace_back(ItemFile(THvStorageItem::siKey, name), ReadItemFile(THvStorageItem::siKey, name));
      keys.push_back(std::make_unique<THvKey>());
      LoadItem(name, *keys.back());
    }
    for (const std::string& name : userNames) {
      originals.emplace_back(ItemFile(THvStorageItem::siUser, name), ReadItemFile(THvStorageItem::siUser, name));
      users.push_back(std::make_unique<THvUser>());
      LoadItem(name, *users.back());
    }
    // LoadItem and SaveItem read the member, so the switch must fall exactly between the last load
    // and the first save. An empty new password makes SaveItem throw at a private key, and
    // everything is then restored.
    FPassword = newPassword;
    for (size_t i = 0; i < keys.size(); ++i) SaveItem(keyNames[i], *keys[i]);
    for (size_t i = 0; i < users.size(); ++i) SaveItem(userNames[i], *users[i]);
  } catch (...) {
    restore();
    throw;
  }
  for (auto& original : originals) WipeBytes(original.second);
  Invalidate();
}

}  // namespace tarnell
