/*
 * Presents the system's CA bundles and a per-user folder of certificate files as one certificate
 * store that can be listed, searched, changed and asked for the issuers of a certificate. Methods
 * that need the certificates take FLock and go through Items(), which loads the list on first use
 * and keeps it until a changed setting, Invalidate or DeleteStorage drops it. Bundle files pass
 * through a process-wide cache keyed by path, so separate stores share the parsed certificates,
 * while user files are read anew at each load. Adding and deleting change the file first and the
 * loaded list after it, so a failed file operation leaves the list as it was.
 */
#include "crypto/TdsCryptoAPIStorage.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string_view>

#include "core/KdExceptions.h"
#include "core/KdFork.h"
#include "core/KdNeverDestroyed.h"
#include "crypto/TdsQuarnStorage.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace fs = std::filesystem;

// One certificate of an open store and where it came from.
struct THvCryptoAPIStorage::TItem {
  // The subject for a bundle certificate, the file name without its extension for a user file, or
  // the name given to AddCertificate.
  std::string Name;
  // For system items this is the same object the bundle cache holds, so dropping a store's list
  // does not free it while it is cached.
  std::shared_ptr<THvCertificate> Cert;
  std::string File;     // the file it was read from; empty for memory items
  bool System = false;  // from the system bundle (never written)
};

namespace {

using TCertList = std::vector<std::shared_ptr<THvCertificate>>;

// The distribution bundles, Debian's first.
constexpr const char* kBundleFiles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
constexpr std::string_view kBegin = "-----BEGIN ";

// A file that cannot be opened gives empty Bytes and no error.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every certificate of a file: each PEM certificate block, or the whole file as
// DER. What does not parse is skipped (a bundle may carry other blocks).
TCertList ParseCertificates(const Bytes& data, bool firstOnly) {
  TCertList list;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The certificate joins the list only after SetRawData has accepted the data, so a block that
  // throws EHvError leaves no half-filled entry behind.
  auto add = [&](const Bytes& der) {
    auto cert = std::make_shared<THvCertificate>();
    try {
      cert->SetRawData(der);
      list.push_back(std::move(cert));
    } catch (const EHvError&) {
    }
  };
  // Without any PEM marker the whole content is tried as a single DER certificate.
  size_t pos = text.find(kBegin);
  if (pos == std::string_view::npos) {
    add(data);
    return list;
  }
  // With firstOnly the loop ends at the first certificate that parses, not at the first block: a
  // broken block followed by a good one still yields the good one.
  for (; pos != std::string_view::npos && !(firstOnly && !list.empty()); pos = text.find(kBegin, pos + 1)) {
    const Bytes rest(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
    for (std::string_view label : {"CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE"}) {
      // The five extra characters are the closing dashes, so the label must match in full. For
      // "CERTIFICATE" 16 characters are compared, and "CERTIFICATE REQUEST-----" fails at the
      // twelfth, where it has a blank instead of a dash.
      if (text.compare(pos + kBegin.size(), label.size() + 5, std::string(label) + "-----") != 0) continue;
      if (std::optional<Bytes> der = FindPemBlock(rest, label)) add(*der);
      break;
    }
  }
  return list;
}

// The parsed bundles by path, each with the time and size of the content it
// was parsed from. `Lock` guards the map only, never a file's reading, so a
// fork (which takes it) never waits for a file to be read; `Loading` makes
// threads that want the same new content wait for one reading of it. The map
// is the process's own (a child leaves its copy as it is: TKdProcessCache).
struct TBundleCache {
  struct TCached {
    timespec MTime{};
    off_t Size = -1;
    TCertList Certs;
  };
  std::mutex Lock;
  std::mutex Loading;
  TKdProcessCache<std::map<std::string, TCached>> Parsed;

  // The certificates cached for this content of `path`; false when none are.
  bool Find(const std::string& path, const struct stat& st, TCertList& certs) {
    // An entry counts only if size and modification time, down to the nanosecond, equal those of
    // `st`. An entry with an empty list is still a hit, so a file without certificates is not
    // parsed again until it changes.
    std::lock_guard guard(Lock);
    const auto it = Parsed->find(path);
    if (it == Parsed->end()) return false;
    const TCached& entry = it->second;
    if (entry.Size != st.st_size || entry.MTime.tv_sec != st.st_mtim.tv_sec ||
        entry.MTime.tv_nsec != st.st_mtim.tv_nsec)
      return false;
    // Copies the pointers, not the certificates, so the caller's list stays usable after the entry
    // is replaced.
    certs = entry.Certs;
    return true;
  }
  void Keep(const std::string& path, const struct stat& st, const TCertList& certs) {
    std::lock_guard guard(Lock);
    (*Parsed)[path] = {st.st_mtim, st.st_size, certs};
  }
};

// The initialiser of `watching` registers the fork handlers once, even when several threads arrive
// together. The handler before a fork takes Lock alone, so Loading may be held at that moment by a
// thread the child does not have; the child must renew it or its first bundle reading would wait
// forever.
TBundleCache& Bundles() {
  static TKdNeverDestroyed<TBundleCache> cache;
  static const bool watching = [] {
    KdAtFork({TKdForkOrder::foCertBundles, []() noexcept { cache->Lock.lock(); },
              []() noexcept { cache->Lock.unlock(); },
              []() noexcept {
                // A reading under way was the parent's thread's: the child reads anew.
                RenewAfterFork(cache->Lock);
                RenewAfterFork(cache->Loading);
              }});
    return true;
  }();
  static_cast<void>(watching);
  return *cache;
}

// The certificates of a bundle file, parsed once per content: every TLS check
// asks the "Root" store afresh, and parsing a bundle of a few hundred
// certificates each time would dominate the handshake.
TCertList BundleCertificates(const std::string& path) {
  TBundleCache& bundles = Bundles();
  // The stamp is taken before the content is read. If the file changes in between, the entry
  // carries the old stamp, the next call sees a different one and reads again; the other order
  // could keep old content under the new stamp.
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  TCertList certs;
  if (bundles.Find(path, st, certs)) return certs;
  // Loading is taken before Lock, which Find and Keep hold only briefly inside it. There is one
  // Loading for all paths, so readings of different bundles also take turns.
  std::lock_guard loading(bundles.Loading);
  // Another thread may have read this content meanwhile.
  if (bundles.Find(path, st, certs)) return certs;
  certs = ParseCertificates(ReadFile(path), false);
  bundles.Keep(path, st, certs);
  return certs;
}

bool HasCertExtension(const fs::path& file) {
  std::string ext = file.extension().string();
  // The cast keeps tolower defined for bytes above 127, which may be negative as char. "CA.CRT"
  // gives ".crt" and is accepted.
  for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return ext == ".crt" || ext == ".pem" || ext == ".cer";
}

// The regular files of a folder in name order (a missing folder has none).
std::vector<fs::path> FolderFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code overload a folder that cannot be opened gives an end iterator, so the loop
  // does not run.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the order of the store's items, and so the first
  // match of a search, the same from one load to the next.
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> SplitPathList(const char* value) {
  std::vector<std::string> parts;
  std::string_view rest = value ? value : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    // Empty parts are dropped: "/a::/b" gives "/a", then a colon at position 0 that adds nothing,
    // then "/b". A null value gives an empty list.
    if (colon != 0) parts.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return parts;
}

// The CA bundle "Root" reads: the file (or folder) SSL_CERT_FILE names, else
// the first of the distribution's bundles there is; empty when none is.
std::string TrustFile() {
  // The named path is returned unchecked, so a wrong one does not fall back to the distribution's
  // bundle; UnreadableTrustFile is there to explain that case.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && file[0]) return file;
  std::error_code ec;
  for (const char* candidate : kBundleFiles)
    if (fs::is_regular_file(candidate, ec)) return candidate;
  return {};
}

[[noreturn]] void RaiseOsError(const std::string& what, int error) {
  throw EHvError(what + ": " + std::strerror(error));
}

// AddCertificate and Items call this before they build a path from the name, since an absolute
// name would replace the whole folder part when joined with fs::path's "/".
void CheckItemName(const std::string& name) {
  if (name.empty()) RaiseHvError(THvErrorCode::seNullName);
  if (!IsSafeItemName(name))
    throw EHvError::CreateFmt("Invalid certificate name \"%s\"", {name}, THvErrorCode::seInvalidInputArgs);
}

// Creates the folder and its missing parents; the store folder itself owner-only.
void MakeUserFolder(const fs::path& folder) {
  std::error_code ec;
  // The error is ignored here because mkdir below fails too when the parent is missing, and its
  // errno gives the reason. A folder that already exists is accepted with the mode it has.
  fs::create_directories(folder.parent_path(), ec);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) RaiseOsError("Cannot create folder " + folder.string(), errno);
}

void WriteNewFile(const std::string& path, const Bytes& data) {
  // O_EXCL makes the check for an existing file and the creation one step, so a certificate
  // already stored under this name is never overwritten, even by another process adding at the
  // same time.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      throw EHvError::CreateFmt("An object named %s already exists", {path}, THvErrorCode::seObjectAlreadyExists);
    RaiseOsError("Cannot create file " + path, errno);
  }
  size_t done = 0;
  // write may take only part of the data: if 1000 of 3000 bytes are written, the next round starts
  // at offset 1000 with 2000 left. EINTR repeats the same round, and a result of 0 counts as a
  // failure so the loop cannot spin.
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno before the message is made.
      const int error = errno;
      close(fd);
      unlink(path.c_str());
      RaiseOsError("Cannot write file " + path, error);
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) RaiseOsError("Cannot write file " + path, errno);
}

}  // namespace

// Defaulted here rather than in the header because TItem is a complete type only from this file
// on, and destroying the item list needs that.
THvCryptoAPIStorage::THvCryptoAPIStorage() = default;
THvCryptoAPIStorage::~THvCryptoAPIStorage() = default;

THvCertProviderType THvCryptoAPIStorage::CertProviderType() const {
  std::lock_guard lock(FLock);
  return FCertProviderType;
}

// A new value drops the list, so the next use loads it under the new setting. Setting the same
// value again keeps the list, and with it the pointers FindCertificate has handed out.
void THvCryptoAPIStorage::SetCertProviderType(THvCertProviderType value) {
  std::lock_guard lock(FLock);
  if (value == FCertProviderType) return;
  FCertProviderType = value;
  FItems.reset();
}

THvCertLocation THvCryptoAPIStorage::CertLocation() const {
  std::lock_guard lock(FLock);
  return FCertLocation;
}

void THvCryptoAPIStorage::SetCertLocation(THvCertLocation value) {
  std::lock_guard lock(FLock);
  if (value == FCertLocation) return;
  FCertLocation = value;
  FItems.reset();
}

std::string THvCryptoAPIStorage::CertStoreName() const {
  std::lock_guard lock(FLock);
  return FCertStoreName;
}

void THvCryptoAPIStorage::SetCertStoreName(const std::string& value) {
  std::lock_guard lock(FLock);
  if (value == FCertStoreName) return;
  FCertStoreName = value;
  FItems.reset();
}

bool THvCryptoAPIStorage::ReadOnly() const {
  std::lock_guard lock(FLock);
  return FReadOnly;
}

void THvCryptoAPIStorage::SetReadOnly(bool value) {
  std::lock_guard lock(FLock);
  if (value == FReadOnly) return;
  FReadOnly = value;
  FItems.reset();
}

// The next use reads the user files again. A memory store has no other copy of its items, so this
// empties it.
void THvCryptoAPIStorage::Invalidate() {
  std::lock_guard lock(FLock);
  FItems.reset();
}

bool THvCryptoAPIStorage::IsUserLocation() const {
  return FCertLocation == THvCertLocation::clCurrentUser || FCertLocation == THvCertLocation::clCurrentUserGroupPolicy;
}

void THvCryptoAPIStorage::CheckReadOnly() const {
  // Stores outside the current user's locations cannot be changed, whatever FReadOnly says; a
  // memory store ignores the location.
  const bool machineStore = FCertProviderType != THvCertProviderType::ptMemory && !IsUserLocation();
  if (FReadOnly || machineStore) RaiseHvError(THvErrorCode::seChangingReadOnlyStorage);
}

std::string TarnellDataFolder() {
  fs::path base;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the result would depend on the working directory. With
  // HOME=/home/u and no XDG_DATA_HOME the result is /home/u/.local/share/tarnell.
  if (dataHome && dataHome[0] == '/') {
    base = dataHome;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home && home[0] ? home : "/") / ".local" / "share";
  }
  return (base / "tarnell").string();
}

std::string THvCryptoAPIStorage::UserStoreFolder(const std::string& storeName) {
  return (fs::path(TarnellDataFolder()) / "certificates" / storeName).string();
}

std::vector<std::string> THvCryptoAPIStorage::SystemBundleSources() {
  std::vector<std::string> sources;
  if (std::string file = TrustFile(); !file.empty()) sources.push_back(std::move(file));
  // These folders add to the trust file and do not replace it, and they come after it in the list.
  for (std::string& dir : SplitPathList(std::getenv("SSL_CERT_DIR"))) sources.push_back(std::move(dir));
  return sources;
}

std::string THvCryptoAPIStorage::UnreadableTrustFile(size_t pathWidth) {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (!file || !file[0]) return {};
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the check
  // An empty reason means nothing was found wrong. Opening the file tests the access this process
  // really has; a folder passes too, as SSL_CERT_FILE may name one.
  std::string reason = fd < 0 ? std::strerror(errno) : std::string();
  struct stat st{};
  if (fd >= 0) {
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) reason = "not a file";
    close(fd);
  }
  if (reason.empty()) return {};
  return "the trust file " + QuotedForMessage(file, pathWidth, true) + " (SSL_CERT_FILE) cannot be read: " + reason;
}

std::string THvCryptoAPIStorage::FileSourceText(const std::string& file, size_t pathWidth) {
  const char* named = std::getenv("SSL_CERT_FILE");
  return "the trust file " + QuotedForMessage(file, pathWidth, true) +
         (named && file == named ? " (SSL_CERT_FILE)" : "");
}

std::string THvCryptoAPIStorage::TrustSourceText(size_t pathWidth) {
  const std::string source = TrustFile();
  if (source.empty()) return "no trust file (SSL_CERT_FILE is not set and the system has no CA bundle)";
  std::error_code ec;
  const bool folder = fs::is_directory(source, ec);
  // Counting goes through the bundle cache, so files already parsed for a store are not parsed
  // again just for this text.
  size_t count = 0;
  if (folder) {
    for (const fs::path& file : FolderFiles(source)) count += BundleCertificates(file.string()).size();
  } else {
    count = BundleCertificates(source).size();
  }
  const char* named = std::getenv("SSL_CERT_FILE");
  const std::string path = QuotedForMessage(source, pathWidth, true);
  std::string text = !(named && named[0]) ? "the system's trust file " + path
                     : std::string(folder ? "the trust folder " : "the trust file ") + path + " (SSL_CERT_FILE)";
  if (count == 0) text += ", which holds no certificate";
  return text;
}

// The caller must hold FLock. The list is built in a local and moved to FItems at the end, so an
// exception on the way leaves FItems empty and the next call starts afresh.
std::vector<THvCryptoAPIStorage::TItem>& THvCryptoAPIStorage::Items() {
  if (FItems) return *FItems;
  auto items = std::make_unique<std::vector<TItem>>();
  switch (FCertProviderType) {
    case THvCertProviderType::ptMemory:
      break;
    case THvCertProviderType::ptFile:
    case THvCertProviderType::ptRegistry:
      RaiseHvError(THvErrorCode::seCannotOpenRegistry);
    default: {
      if (FCertStoreName.empty()) RaiseHvError(THvErrorCode::seEmptyStorageName);
      CheckItemName(FCertStoreName);
      auto addSystem = [&](const std::string& file) {
        for (const std::shared_ptr<THvCertificate>& cert : BundleCertificates(file))
          items->push_back({cert->Subject(), cert, file, true});
      };
      // The bundles are added for this store name alone, in any letter case and for user and
      // machine locations alike. A machine store with another name is therefore empty.
      if (strcasecmp(FCertStoreName.c_str(), "Root") == 0) {
        std::error_code ec;
        for (const std::string& source : SystemBundleSources()) {
          if (!fs::is_directory(source, ec)) {
            addSystem(source);
            continue;
          }
          for (const fs::path& file : FolderFiles(source)) addSystem(file.string());
        }
      }
      // User files follow the bundle certificates, so a search by name meets the system's entry
      // first.
      if (!IsUserLocation()) break;
      for (const fs::path& file : FolderFiles(UserStoreFolder(FCertStoreName))) {
        if (!HasCertExtension(file)) continue;
        TCertList certs = ParseCertificates(ReadFile(file.string()), true);
        if (!certs.empty()) items->push_back({file.stem().string(), certs.front(), file.string(), false});
      }
    }
  }
  FItems = std::move(items);
  return *FItems;
}

std::vector<std::string> THvCryptoAPIStorage::GetCertificateNames() {
  std::lock_guard lock(FLock);
  std::vector<std::string> names;
  for (const TItem& item : Items()) names.push_back(item.Name);
  return names;
}

// Returns the first match, ignoring case, or null. The pointer is borrowed from the item list:
// deleting the certificate or dropping the list may free the object.
THvCertificate* THvCryptoAPIStorage::FindCertificate(const std::string& name) {
  std::lock_guard lock(FLock);
  for (const TItem& item : Items()) {
    if (strcasecmp(item.Name.c_str(), name.c_str()) == 0) return item.Cert.get();
  }
  return nullptr;
}

void THvCryptoAPIStorage::AddCertificate(const std::string& name, const THvCertificate& cert) {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  CheckItemName(name);
  auto copy = std::make_shared<THvCertificate>();
  copy->Assign(cert);
  const Bytes pem = copy->ExportTo(THvCertificateEncoding::cfPEM);  // seCertificateNotReady when empty
  // Loads the list before the file is written. Loading it afterwards would read the new file as
  // well, and the push_back below would then list the certificate twice. For a store on disk,
  // loading has also checked FCertStoreName before it becomes a folder name.
  std::vector<TItem>& items = Items();
  if (FCertProviderType == THvCertProviderType::ptMemory) {
    items.push_back({name, std::move(copy), {}, false});
    return;
  }
  const fs::path folder = UserStoreFolder(FCertStoreName);
  MakeUserFolder(folder);
  const std::string file = (folder / (name + ".crt")).string();
  WriteNewFile(file, pem);
  items.push_back({name, std::move(copy), file, false});
}

void THvCryptoAPIStorage::DeleteCertificate(THvCertificate& cert) {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  if (!cert.Ready()) return;
  // Taken before the search because `cert` may be the very object in the list, which the erase
  // below can free.
  const Bytes fingerprint = cert.GetFingerprint(THvHashAlgorithm::haSHA1);
  std::vector<TItem>& items = Items();
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->Cert->GetFingerprint(THvHashAlgorithm::haSHA1) != fingerprint) continue;
    if (it->System) RaiseHvError(THvErrorCode::seChangingReadOnlyStorage);
    // A file that is already gone counts as deleted, so the stale item still leaves the list.
    if (!it->File.empty() && unlink(it->File.c_str()) != 0 && errno != ENOENT)
      RaiseOsError("Cannot delete file " + it->File, errno);
    items.erase(it);
    return;
  }
  RaiseHvError(THvErrorCode::seCannotFindCertificate);
}

void THvCryptoAPIStorage::DeleteStorage() {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  if (FCertProviderType != THvCertProviderType::ptMemory) {
    const fs::path folder = UserStoreFolder(FCertStoreName);
    for (const fs::path& file : FolderFiles(folder)) {
      if (HasCertExtension(file)) unlink(file.c_str());
    }
    // rmdir removes only an empty folder, so one that holds files of other kinds stays, and its
    // failure is ignored.
    rmdir(folder.c_str());
  }
  FItems.reset();
}

THvCertificateStatus THvCryptoAPIStorage::CheckCertificateByIssuer(THvCertificate* cert) {
  THvCertificateStatus status;
  IssuersOf(cert, status);
  return status;
}

std::vector<THvCryptoAPIStorage::TIssuer> THvCryptoAPIStorage::IssuersOf(THvCertificate* cert,
                                                                         THvCertificateStatus& status) {
  if (!cert || !cert->Ready()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  std::lock_guard lock(FLock);
  const THvDistinguishedName& issuerName = cert->IssuerName();
  bool nameFound = false;
  std::vector<TIssuer> issuers;
  // Items() runs outside the try, so a store that cannot be opened raises to the caller, while a
  // failing candidate is passed over and the search goes on.
  for (const TItem& item : Items()) {
    try {
      if (!NamesMatch(item.Cert->SubjectName(), issuerName)) continue;
      // Set before the signature check, so a candidate whose check throws still gives
      // csInvalidSignature rather than csUntrustedRoot when no other one verifies.
      nameFound = true;
      if (cert->VerifySignature(*item.Cert)) issuers.push_back({item.Cert, item.File});
    } catch (const EHvError&) {
      // A candidate whose key or algorithm we cannot use proves nothing.
    }
  }
  status = !issuers.empty() ? THvCertificateStatus::csValid
           : nameFound      ? THvCertificateStatus::csInvalidSignature
                            : THvCertificateStatus::csUntrustedRoot;
  return issuers;
}

bool THvCryptoAPIStorage::HoldsCertificate(const THvCertificate& cert) {
  std::lock_guard lock(FLock);
  const std::vector<TItem>& items = Items();
  // Compares the whole encoding, so a reissued certificate with the same subject and key does not
  // count as held.
  return std::any_of(items.begin(), items.end(),
                     [&](const TItem& item) { return item.Cert->GetRawData() == cert.GetRawData(); });
}

}  // namespace tarnell
