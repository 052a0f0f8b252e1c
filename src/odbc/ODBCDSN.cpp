#include "odbc/ODBCDSN.h"

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "core/KdConnectionString.h"

namespace tarnell {
namespace {

const SQLWCHAR* Wide(const WideString& text) { return reinterpret_cast<const SQLWCHAR*>(text.c_str()); }

const WideString kOdbcIni = u"odbc.ini";
constexpr int kFirstBufferSize = 1024;
constexpr int kMaxBufferSize = 1 << 20;

template <class F>
void Bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

TODBCDSN::~TODBCDSN() {
  if (FConfigLibrary) dlclose(FConfigLibrary);
}

bool TODBCDSN::InitConfigLibrary() {
  if (FConfigLibrary) return true;
  // Never unmapped: the installer keeps caches in its own globals, and a
  // Driver Manager that loaded the driver has it loaded anyway.
  FConfigLibrary = dlopen(FConfigLibraryName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!FConfigLibrary) return false;
  Bind(FConfigLibrary, "SQLWriteDSNToIniW", FSQLWriteDSNToIniW);
  Bind(FConfigLibrary, "SQLRemoveDSNFromIniW", FSQLRemoveDSNFromIniW);
  Bind(FConfigLibrary, "SQLValidDSNW", FSQLValidDSNW);
  Bind(FConfigLibrary, "SQLWritePrivateProfileStringW", FSQLWritePrivateProfileStringW);
  Bind(FConfigLibrary, "SQLGetPrivateProfileStringW", FSQLGetPrivateProfileStringW);
  return true;
}

// The installer cuts an answer to the buffer, and a list of key names only
// at a whole name, so a cut answer need not fill the buffer: the buffer grows
// until a read in a larger one gives the same answer.
WideString TODBCDSN::ReadProfileString(const WideString& section, const WideString* key) {
  const WideString empty;
  int previousCount = -1;
  for (int size = kFirstBufferSize;; size *= 2) {
    std::vector<SQLWCHAR> buffer(size + 1, 0);
    int count = FSQLGetPrivateProfileStringW(Wide(section), key ? Wide(*key) : nullptr, Wide(empty), buffer.data(),
                                             size, Wide(kOdbcIni));
    count = std::clamp(count, 0, size);
    if ((count == previousCount && count < size - 1) || size >= kMaxBufferSize)
      return WideString(reinterpret_cast<const char16_t*>(buffer.data()), count);
    previousCount = count;
  }
}

bool TODBCDSN::GetDSNConnectionString(const WideString& dsn, WideString& connectionString) {
  connectionString.clear();
  if (!InitConfigLibrary() || !FSQLGetPrivateProfileStringW) return false;
  WideString names = ReadProfileString(dsn, nullptr);
  std::replace(names.begin(), names.end(), u'\0', u',');
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(u',', start);
    if (end == WideString::npos) end = names.size();
    const WideString key = Trim(WideStringView(names).substr(start, end - start));
    start = end + 1;
    if (key.empty() || AsciiUpperCase(key) == u"DRIVER") continue;
    WideString pair;
    TConnectionStringBuilder::AppendNameValue(pair, key, ReadProfileString(dsn, &key));
    connectionString += pair + u";";
  }
  return true;
}

bool TODBCDSN::CreateDSN(const WideString& dsn, const WideString& driver) {
  return InitConfigLibrary() && FSQLWriteDSNToIniW && FSQLWriteDSNToIniW(Wide(dsn), Wide(driver));
}

bool TODBCDSN::RemoveDSN(const WideString& dsn) {
  return InitConfigLibrary() && FSQLRemoveDSNFromIniW && FSQLRemoveDSNFromIniW(Wide(dsn));
}

bool TODBCDSN::CheckDSN(const WideString& dsn) {
  return InitConfigLibrary() && FSQLValidDSNW && FSQLValidDSNW(Wide(dsn));
}

bool TODBCDSN::SetDSNConnectionString(const WideString& dsn, const WideString& name, const WideString& value) {
  return InitConfigLibrary() && FSQLWritePrivateProfileStringW &&
         FSQLWritePrivateProfileStringW(Wide(dsn), Wide(name), Wide(value), Wide(kOdbcIni));
}

}  // namespace tarnell
