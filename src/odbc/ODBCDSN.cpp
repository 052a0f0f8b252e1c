#include "odbc/ODBCDSN.h"

#include <dlfcn.h>
#include <linux/limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/KdCodePage.h"
#include "core/KdConnectionString.h"
#include "core/MemUtils.h"

namespace tarnell {
namespace {

const char* kOdbcIni = "odbc.ini";

// Wipes 8-bit text that may be a password when the scope ends.
struct TWipeBytesOnExit {
  std::string& Text;
  ~TWipeBytesOnExit() { WipeText(Text); }
};

// How deep below its caller unixODBC's SQLGetPrivateProfileString writes to the
// stack: 11.2 KiB measured for unixODBC 2.3.11 (a first read, which parses the
// files; a read it answers from its cache goes 5.4 KiB deep), with a margin.
constexpr size_t kInstallerStackBytes = 16 * 1024;

// Wipes the stack the installer used below the scope's frame when the scope
// ends: every read parses the whole file, so its frames held every line of it,
// passwords among them.
struct TWipeInstallerStackOnExit {
  ~TWipeInstallerStackOnExit() { WipeStackBelow(kInstallerStackBytes); }
};

constexpr int kFirstBufferSize = 1024;
constexpr int kMaxBufferSize = 1 << 20;

template <class F>
void Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
}

// What tells a file's content apart without reading it: any writer (the
// installer, an editor, another process) changes one of these. Zeros: no file.
using TFileState = std::array<int64_t, 7>;

TFileState StateOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {};
  return {static_cast<int64_t>(status.st_dev), static_cast<int64_t>(status.st_ino), status.st_size,
          status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
}

// The file the installer names through `function`, and its state.
std::pair<std::string, TFileState> IniFile(BOOL (*function)(char*, BOOL)) {
  // Room for the longest path and the file name the installer appends to it.
  std::array<char, 2 * PATH_MAX> path{};
  if (!function(path.data(), /*verify=*/0)) return {};
  std::string name(path.data());
  TFileState state = StateOf(name);
  return {std::move(name), state};
}

// The files the installer reads data sources from in its mode, and their state.
struct TConfigFiles {
  UWORD Mode = ODBC_BOTH_DSN;
  std::pair<std::string, TFileState> User, System;
  bool operator==(const TConfigFiles&) const = default;
};

// The key names of the data sources read lately. Process-wide, as the
// installer's own cache is: the Driver Manager frees a driver's environment
// with its last connection, so connects one after another share nothing else.
struct TKeyNameMemo {
  std::mutex Lock;
  std::optional<TConfigFiles> Files;  // as they were when the names were read
  std::map<std::string, std::string> Names;  // section to its key names
};

// Never destroyed: a connect on another thread may read it while the process exits.
TKeyNameMemo& KeyNameMemo() {
  static auto* const memo = new TKeyNameMemo;
  return *memo;
}

// Sections remembered at most: beyond, names asked for one after another
// (which the files need not hold) start the memo afresh.
constexpr size_t kMaxRememberedSections = 64;

}  // namespace

TODBCDSN::~TODBCDSN() {
  if (FConfigLibrary) dlclose(FConfigLibrary);
}

bool TODBCDSN::InitConfigLibrary() {
  std::lock_guard lock(FLock);
  if (FConfigLibrary) return true;
  // Never unmapped: the installer keeps caches in its own globals, and a
  // Driver Manager that loaded the driver has it loaded anyway.
  FConfigLibrary = dlopen(FConfigLibraryName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!FConfigLibrary) return false;
  Bind(FConfigLibrary, "SQLWriteDSNToIni", FSQLWriteDSNToIni);
  Bind(FConfigLibrary, "SQLRemoveDSNFromIni", FSQLRemoveDSNFromIni);
  Bind(FConfigLibrary, "SQLValidDSN", FSQLValidDSN);
  Bind(FConfigLibrary, "SQLWritePrivateProfileString", FSQLWritePrivateProfileString);
  Bind(FConfigLibrary, "SQLGetPrivateProfileString", FSQLGetPrivateProfileString);
  Bind(FConfigLibrary, "SQLGetConfigMode", FSQLGetConfigMode);
  Bind(FConfigLibrary, "SQLSetConfigMode", FSQLSetConfigMode);
  Bind(FConfigLibrary, "_odbcinst_UserINI", FUserIniPath);
  Bind(FConfigLibrary, "_odbcinst_SystemINI", FSystemIniPath);
  return true;
}

// The installer cuts an answer to the buffer: a value cut short fills it, so
// a shorter one is whole. It cuts a list of names only at a whole name, so a
// cut list need not fill the buffer: the buffer grows until a read in a larger
// one gives the same list.
std::string TODBCDSN::ReadProfileString(const char* section, const char* key, const char* file) {
  const bool list = !section || !key;
  int previousCount = -1;
  for (int size = kFirstBufferSize;; size *= 2) {
    std::string buffer(size + 1, '\0');
    int count = FSQLGetPrivateProfileString(section, key, "", buffer.data(), size, file);
    count = std::clamp(count, 0, size);
    const bool whole = count < size - 1 && (!list || count == previousCount);
    if (whole || size >= kMaxBufferSize) {
      buffer.resize(count);
      return buffer;
    }
    previousCount = count;
    WipeText(buffer);
  }
}

// The files' state is taken before the names are read: a change in between
// shows at the next read, which reads the names again. The installer's path
// functions keep unlocked statics, so they too are called under the lock. An
// installer that does not tell its files' paths has its lists read every time.
std::string TODBCDSN::SectionKeyNames(const std::string& section) {
  if (!FUserIniPath || !FSystemIniPath || !FSQLGetConfigMode) return ReadProfileString(section.c_str(), nullptr);
  TKeyNameMemo& memo = KeyNameMemo();
  std::lock_guard lock(memo.Lock);
  TConfigFiles files;
  if (!FSQLGetConfigMode(&files.Mode)) return ReadProfileString(section.c_str(), nullptr);
  files.User = IniFile(FUserIniPath);
  files.System = IniFile(FSystemIniPath);
  if (memo.Files != files) {
    memo.Names.clear();
    memo.Files = files;
  }
  auto found = memo.Names.find(section);
  if (found == memo.Names.end()) {
    if (memo.Names.size() >= kMaxRememberedSections) memo.Names.clear();
    found = memo.Names.emplace(section, ReadProfileString(section.c_str(), nullptr)).first;
  }
  return found->second;
}

bool TODBCDSN::GetDSNConnectionString(const WideString& dsn, WideString& connectionString) {
  connectionString.clear();
  if (!InitConfigLibrary() || !FSQLGetPrivateProfileString) return false;
  const TWipeInstallerStackOnExit wipeInstaller;
  const std::string section = WideToAnsi(dsn);
  std::string names = SectionKeyNames(section);
  std::replace(names.begin(), names.end(), '\0', ',');
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(start, end - start);
    start = end + 1;
    const WideString key = Trim(AnsiToWide(name));
    if (key.empty() || AsciiUpperCase(key) == u"DRIVER") continue;
    std::string stored = ReadProfileString(section.c_str(), name.c_str());
    TWipeBytesOnExit wipeStored{stored};
    WideString value = AnsiToWide(stored);
    WideString pair;
    TWipeTextsOnExit wipe{&value, &pair};  // it may be a password
    TConnectionStringBuilder::AppendNameValue(pair, key, value);
    AppendWiped(connectionString, pair);
    AppendWiped(connectionString, u";");
  }
  return true;
}

std::optional<TODBCDSN::TStoredDSN> TODBCDSN::FindDSN(const WideString& dsn) {
  if (!InitConfigLibrary() || !FSQLGetPrivateProfileString) return std::nullopt;
  const TWipeInstallerStackOnExit wipeInstaller;
  const WideString wanted = AsciiUpperCase(dsn);
  // The section names, each ended by a zero byte.
  const std::string names = ReadProfileString(nullptr, nullptr);
  for (size_t start = 0; start < names.size();) {
    const size_t end = std::min(names.find('\0', start), names.size());
    const std::string name = names.substr(start, end - start);
    start = end + 1;
    if (name.empty() || AsciiUpperCase(AnsiToWide(name)) != wanted) continue;
    return TStoredDSN{AnsiToWide(name), AnsiToWide(ReadProfileString(name.c_str(), "Driver"))};
  }
  return std::nullopt;
}

std::optional<TODBCDSN::TStoredDSN> TODBCDSN::FindSystemDSN(const WideString& dsn) {
  if (!InitConfigLibrary() || !FSQLGetConfigMode || !FSQLSetConfigMode) return std::nullopt;
  UWORD mode = ODBC_BOTH_DSN;
  if (!FSQLGetConfigMode(&mode) || !FSQLSetConfigMode(ODBC_SYSTEM_DSN)) return std::nullopt;
  struct TRestoreMode {
    decltype(&::SQLSetConfigMode) Set;
    UWORD Mode;
    ~TRestoreMode() { Set(Mode); }
  } restore{FSQLSetConfigMode, mode};
  return FindDSN(dsn);
}

WideString TODBCDSN::DriverLibrary(const WideString& driver) {
  if (driver.empty() || !InitConfigLibrary() || !FSQLGetPrivateProfileString) return driver;
  const std::string library = ReadProfileString(WideToAnsi(driver).c_str(), "Driver", "odbcinst.ini");
  return library.empty() ? driver : AnsiToWide(library);
}

bool TODBCDSN::CreateDSN(const WideString& dsn, const WideString& driver) {
  return InitConfigLibrary() && FSQLWriteDSNToIni &&
         FSQLWriteDSNToIni(WideToAnsi(dsn).c_str(), WideToAnsi(driver).c_str());
}

bool TODBCDSN::RemoveDSN(const WideString& dsn) {
  return InitConfigLibrary() && FSQLRemoveDSNFromIni && FSQLRemoveDSNFromIni(WideToAnsi(dsn).c_str());
}

bool TODBCDSN::CheckDSN(const WideString& dsn) {
  return InitConfigLibrary() && FSQLValidDSN && FSQLValidDSN(WideToAnsi(dsn).c_str());
}

bool TODBCDSN::SetDSNConnectionString(const WideString& dsn, const WideString& name, const WideString& value) {
  if (!InitConfigLibrary() || !FSQLWritePrivateProfileString) return false;
  std::string text = WideToAnsi(value);
  TWipeBytesOnExit wipe{text};  // it may be a password
  return FSQLWritePrivateProfileString(WideToAnsi(dsn).c_str(), WideToAnsi(name).c_str(), text.c_str(), kOdbcIni);
}

}  // namespace tarnell
