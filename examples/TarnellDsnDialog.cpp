// Opens the Tarnell data source dialog the way a data source editor does:
// through unixODBC's installer, which loads the "Setup =" library of the
// driver's odbcinst.ini entry and calls its ConfigDSN.
//   tarnell_dsn_dialog add [--system]
//   tarnell_dsn_dialog configure NAME [--system]
//   tarnell_dsn_dialog remove NAME [--system]
// Needs a display (DISPLAY or WAYLAND_DISPLAY); QT_QPA_PLATFORM=offscreen runs
// it without one (nothing is seen then).
#include <odbcinst.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

// The installer's own names of its files (exported by libodbcinst, declared
// only for its own sources); not verifying leaves a missing file uncreated.
extern "C" BOOL _odbcinst_UserINI(char* fileName, BOOL verify);
extern "C" BOOL _odbcinst_SystemINI(char* fileName, BOOL verify);

namespace {

// The name the driver is registered under in odbcinst.ini.
constexpr const char* kRegistration = "Tarnell";

// The user's or the system's odbc.ini for the installer's reads while it lives.
class TConfigMode {
 public:
  explicit TConfigMode(bool system) {
    SQLGetConfigMode(&FPrevious);
    SQLSetConfigMode(system ? ODBC_SYSTEM_DSN : ODBC_USER_DSN);
  }
  ~TConfigMode() { SQLSetConfigMode(FPrevious); }
  TConfigMode(const TConfigMode&) = delete;
  TConfigMode& operator=(const TConfigMode&) = delete;

 private:
  UWORD FPrevious = ODBC_BOTH_DSN;
};

// One read of an installer file, into a buffer grown until the answer fits
// whole: a value, or with a null key the section's key names, with a null
// section the file's section names (each ended by a zero byte).
std::string ProfileString(const char* section, const char* key, const char* file) {
  std::string text;
  for (int size = 1 << 12;; size *= 2) {
    text.assign(size_t(size) + 1, '\0');
    const int count = SQLGetPrivateProfileString(section, key, "", text.data(), size, file);
    if (count < size - 1 || size >= (1 << 24)) {
      text.resize(size_t(count > 0 ? count : 0));
      return text;
    }
  }
}

// The odbc.ini the installer reads and writes for user or system data sources.
std::string OdbcIniPath(bool system) {
  char path[FILENAME_MAX + 1] = {};
  constexpr BOOL kVerify = 0;
  const BOOL found = system ? _odbcinst_SystemINI(path, kVerify) : _odbcinst_UserINI(path, kVerify);
  return found && path[0] != '\0' ? path : "odbc.ini";
}

struct TDataSource {
  std::string Name;    // as the file has it
  std::string Driver;  // its Driver value: a registration name or a library path
};

// The installer finds data sources without regard to case, and so does this.
std::optional<TDataSource> FindDataSource(const std::string& name, bool system) {
  const TConfigMode mode(system);
  const std::string names = ProfileString(nullptr, nullptr, "odbc.ini");
  for (const char* at = names.c_str(); *at != '\0'; at += std::strlen(at) + 1)
    if (strcasecmp(at, name.c_str()) == 0) return TDataSource{at, ProfileString(at, "Driver", "odbc.ini")};
  return std::nullopt;
}

// The library a Driver value names: a registration's library, or the value itself.
std::string DriverLibrary(const std::string& driver) {
  const std::string registered = ProfileString(driver.c_str(), "Driver", "odbcinst.ini");
  return registered.empty() ? driver : registered;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  return !a.empty() && a == b;
}

// Tarnell's own data sources: the registration's name, another registration
// of its library, or the library's path.
bool IsTarnells(const TDataSource& source) {
  if (strcasecmp(source.Driver.c_str(), kRegistration) == 0) return true;
  return !source.Driver.empty() && SameFile(DriverLibrary(source.Driver), DriverLibrary(kRegistration));
}

// The registration whose setup library the installer loads for the data
// source: its own when it names one with a Setup line (configure writes that
// name back), else Tarnell's.
std::string SetupRegistration(const TDataSource& source) {
  if (!ProfileString(source.Driver.c_str(), "Setup", "odbcinst.ini").empty()) return source.Driver;
  return kRegistration;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  const bool system = argc > 2 && std::strcmp(argv[argc - 1], "--system") == 0;
  WORD request = 0;
  if (action == "add") request = system ? ODBC_ADD_SYS_DSN : ODBC_ADD_DSN;
  if (action == "configure" && argc > 2) request = system ? ODBC_CONFIG_SYS_DSN : ODBC_CONFIG_DSN;
  if (action == "remove" && argc > 2) request = system ? ODBC_REMOVE_SYS_DSN : ODBC_REMOVE_DSN;
  if (request == 0) {
    std::fprintf(stderr, "usage: %s add [--system] | configure NAME [--system] | remove NAME [--system]\n", argv[0]);
    return 2;
  }
  const char* kind = system ? "system" : "user";
  std::string name, driver = kRegistration;
  if (action != "add") {
    // The name as given, in the locale's character set: the 8-bit call hands it on as such.
    // The installer would open an empty form for a name it does not have, or
    // remove nothing and succeed, and it would change another driver's data
    // source as one of Tarnell's: none of that changes the data source asked for.
    const std::optional<TDataSource> source = FindDataSource(argv[2], system);
    if (!source) {
      std::fprintf(stderr, "%s: there is no %s data source named '%s' in %s\n", argv[0], kind, argv[2],
                   OdbcIniPath(system).c_str());
      return 1;
    }
    if (!IsTarnells(*source)) {
      const std::string owner =
          source->Driver.empty() ? "it has no Driver line" : "it belongs to the driver '" + source->Driver + "'";
      std::fprintf(stderr, "%s: the %s data source '%s' in %s is not %s's: %s; nothing was changed\n", argv[0], kind,
                   source->Name.c_str(), OdbcIniPath(system).c_str(), kRegistration, owner.c_str());
      return 1;
    }
    // The name as stored: the dialog writes the section back under the name it is given.
    name = source->Name;
    driver = SetupRegistration(*source);
  }
  std::string attributes = "DSN=" + name;
  attributes.push_back('\0');
  static int window;  // the dialog has no parent window here; any non-null handle asks for one
  const BOOL done = SQLConfigDataSource(reinterpret_cast<HWND>(&window), request, driver.c_str(), attributes.c_str());
  if (!done) {
    DWORD code = 0;
    char message[512] = {};
    SQLInstallerError(1, &code, message, sizeof message, nullptr);
    std::fprintf(stderr, "%s\n", *message ? message : "the data source was not changed");
    return 1;
  }
  // The dialog shows what add and configure did; a removal has no window to show it.
  if (action == "remove")
    std::printf("%s: removed the %s data source '%s' from %s\n", argv[0], kind, name.c_str(),
                OdbcIniPath(system).c_str());
  return 0;
}
