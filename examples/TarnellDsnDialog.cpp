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

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The section names of the user's or the system's odbc.ini (each ended by a
// zero byte), read into a buffer grown until the list fits whole.
std::string DataSourceNames(bool system) {
  UWORD previous = ODBC_BOTH_DSN;
  SQLGetConfigMode(&previous);
  SQLSetConfigMode(system ? ODBC_SYSTEM_DSN : ODBC_USER_DSN);
  std::string names;
  for (int size = 1 << 16;; size *= 2) {
    names.assign(size_t(size) + 1, '\0');
    const int count = SQLGetPrivateProfileString(nullptr, nullptr, "", names.data(), size, "odbc.ini");
    if (count < size - 1 || size >= (1 << 24)) {
      names.resize(size_t(count > 0 ? count : 0));
      break;
    }
  }
  SQLSetConfigMode(previous);
  return names;
}

// The installer finds data sources without regard to case, and so does this.
bool DataSourceExists(const std::string& name, bool system) {
  const std::string names = DataSourceNames(system);
  for (const char* at = names.c_str(); *at != '\0'; at += std::strlen(at) + 1)
    if (strcasecmp(at, name.c_str()) == 0) return true;
  return false;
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
  // The name as given, in the locale's character set: the 8-bit call hands it on as such.
  const std::string name = action == "add" ? "" : argv[2];
  // The installer would open an empty form for a name it does not have, or
  // remove nothing and succeed: neither changes the data source asked for.
  if (!name.empty() && !DataSourceExists(name, system)) {
    std::fprintf(stderr, "%s: there is no %s data source named '%s'\n", argv[0], system ? "system" : "user",
                 name.c_str());
    return 1;
  }
  std::string attributes = "DSN=" + name;
  attributes.push_back('\0');
  static int window;  // the dialog has no parent window here; any non-null handle asks for one
  const BOOL done = SQLConfigDataSource(reinterpret_cast<HWND>(&window), request, "Tarnell", attributes.c_str());
  if (!done) {
    DWORD code = 0;
    char message[512] = {};
    SQLInstallerError(1, &code, message, sizeof message, nullptr);
    std::fprintf(stderr, "%s\n", *message ? message : "the data source was not changed");
  }
  return done ? 0 : 1;
}
