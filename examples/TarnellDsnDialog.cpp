// Opens the Tarnell data source dialog the way a data source editor does:
// through unixODBC's installer, which loads the "Setup =" library of the
// driver's odbcinst.ini entry and calls its ConfigDSNW.
//   tarnell_dsn_dialog add [--system]
//   tarnell_dsn_dialog configure NAME
//   tarnell_dsn_dialog remove NAME [--system]
// Needs a display (DISPLAY or WAYLAND_DISPLAY); QT_QPA_PLATFORM=offscreen runs
// it without one (nothing is seen then).
#include <odbcinst.h>

#include <cstdio>
#include <cstring>
#include <string>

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
  const std::string name = action == "add" ? "" : argv[2];
  std::u16string attributes = u"DSN=" + std::u16string(name.begin(), name.end());
  attributes.push_back(u'\0');
  const std::u16string driver = u"Tarnell";
  static int window;  // the dialog has no parent window here; any non-null handle asks for one
  const BOOL done = SQLConfigDataSourceW(reinterpret_cast<HWND>(&window), request,
                                         reinterpret_cast<LPCWSTR>(driver.c_str()),
                                         reinterpret_cast<LPCWSTR>(attributes.c_str()));
  if (!done) {
    DWORD code = 0;
    char message[512] = {};
    SQLInstallerError(1, &code, message, sizeof message, nullptr);
    std::fprintf(stderr, "%s\n", *message ? message : "the data source was not changed");
  }
  return done ? 0 : 1;
}
