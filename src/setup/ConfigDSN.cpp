#include "setup/ConfigDSN.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>

#include "core/KdCodePage.h"
#include "core/KdConnectionString.h"
#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "odbc/ODBCHeaders.h"
#include "setup/ConnectionForm.h"
#include "setup/OdbcIniFile.h"
#include "setup/SetupQt.h"

namespace tarnell {

namespace {

constexpr BOOL kFalse = 0, kTrue = 1;

const char16_t* Utf16(LPCWSTR text) { return reinterpret_cast<const char16_t*>(text); }

void PostInstallerError(DWORD code, const std::string& message) {
  using TPost = SQLRETURN (*)(DWORD, LPCWSTR);
  if (auto post = reinterpret_cast<TPost>(InstallerFunction("SQLPostInstallerErrorW"))) {
    const WideString text = Utf8ToUtf16(message);
    post(code, reinterpret_cast<LPCWSTR>(text.c_str()));
  }
}

// Desktop services for the dialog: the host's Qt, or one made here when a
// display is there. False when there is nothing to show a window on.
bool EnsureUI() {
  if (UIServices() != nullptr) return true;
  if (!TQtUIServices::Available()) return false;
  static TQtUIServices* services = new TQtUIServices();
  SetUIServices(services);
  return true;
}

// Done also for the requests that do nothing; Unreadable: the stored keys of
// the data source to configure could not be read.
enum class TOutcome : uint8_t { Done, Cancelled, Unreadable };

bool SameFile(const WideString& a, const WideString& b) {
  struct stat first {}, second {};
  if (stat(WideToAnsi(a).c_str(), &first) == 0 && stat(WideToAnsi(b).c_str(), &second) == 0)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  return a == b;
}

// Whether a data source is one of `driver`'s, the registration the installer
// called for: its Driver value names that registration (in any case, as the
// installer finds one), another registration of the same library, or that
// library's path. One that names no driver is nobody's.
bool IsDriversDataSource(TODBCDSN& store, const TODBCDSN::TStoredDSN& source, const WideString& driver) {
  if (source.Driver.empty() || driver.empty()) return false;
  if (AsciiUpperCase(source.Driver) == AsciiUpperCase(driver)) return true;
  return SameFile(store.DriverLibrary(source.Driver), store.DriverLibrary(driver));
}

// Configuring another driver's data source would write it back as one of
// this driver's, its own keys lost: refused, and nothing is written.
void RefuseAnotherDriversDataSource(TODBCDSN& store, const TODBCDSN::TStoredDSN& source, const WideString& driver,
                                    const TOdbcIniFile& file) {
  if (IsDriversDataSource(store, source, driver)) return;
  const WideString owner =
      source.Driver.empty() ? WideString(u"it has no Driver line") : u"it belongs to the driver '" + source.Driver + u"'";
  throw Exception(u"The data source '" + source.Name + u"' in " + W(file.Path()) + u" is not a data source of the "
                  u"driver '" + driver + u"': " + owner + u"; nothing was changed");
}

// A user request to configure a name that only the system file holds: the Driver Manager
// finds that data source for `DSN=<name>`, and a user section written under the name would
// hide it from this user (and another driver's would become Tarnell's). Refused, nothing
// written; the system data source is configured by a system request.
void RefuseSystemDataSource(TODBCDSN& store, const WideString& name, const WideString& driver) {
  const std::optional<TODBCDSN::TStoredDSN> system = store.FindSystemDSN(name);
  if (!system) return;
  const TOdbcIniFile file = TOdbcIniFile::SystemFile();
  RefuseAnotherDriversDataSource(store, *system, driver, file);
  throw Exception(u"The data source '" + system->Name + u"' is a system data source, in " + W(file.Path()) +
                  u": a user data source of that name would hide it from this user; configure it as a system "
                  u"data source (ODBC_CONFIG_SYS_DSN); nothing was changed");
}

// Runs a request with its dialog made: fills it, shows it, writes or removes.
TOutcome RunRequest(TfmConnectionForm& form, WORD request, LPCWSTR driver, LPCWSTR attributes) {
  const TOdbcIniFile file = TOdbcIniFile::Current();
  const WideString driverName = driver == nullptr ? WideString() : WideString(Utf16(driver));
  WideString oldName;
  if (request == ODBC_CONFIG_DSN) {
    // The name as its odbc.ini has it: the installer finds a section without
    // regard to case, and the dialog writes the section back under the name
    // it shows. The name given when the file has no such section.
    oldName = GetDSNFromAttributes(Utf16(attributes));
    if (const std::optional<TODBCDSN::TStoredDSN> stored = form.DSN().FindDSN(oldName)) {
      RefuseAnotherDriversDataSource(form.DSN(), *stored, driverName, file);
      oldName = stored->Name;
    } else if (!file.System()) {
      RefuseSystemDataSource(form.DSN(), oldName, driverName);
    }
    WideString stored;
    if (!form.DSN().GetDSNConnectionString(oldName, stored)) return TOutcome::Unreadable;
    WideString named;
    TConnectionStringBuilder::AppendNameValue(named, u"DSN", oldName);
    form.SetConnectionString(named + u";" + stored);
  }
  if (request == ODBC_ADD_DSN || request == ODBC_CONFIG_DSN) {
    form.SetDataSourceFile(file);
    form.SetConfiguredName(oldName);
    if (form.ShowModal() != TModalResult::Ok) return TOutcome::Cancelled;
    file.CreatePrivateIfMissing();
    // The section is always written anew, so keys no longer known are gone.
    if (!oldName.empty()) form.DSN().RemoveDSN(oldName);
    const WideString name = form.DSNName();
    form.DSN().CreateDSN(name, driverName);
    form.SaveDSNParams(name);
  } else if (request == ODBC_REMOVE_DSN) {
    const WideString name = GetDSNFromAttributes(Utf16(attributes));
    if (!name.empty()) form.DSN().RemoveDSN(name);
  }
  return TOutcome::Done;
}

// An 8-bit text of the caller, in its locale's character set, as UTF-16; null stays null.
std::optional<WideString> WideText(LPCSTR text) {
  if (text == nullptr) return std::nullopt;
  return AnsiToWide(text);
}

// The same for an attribute list: texts ended by a zero byte, the list by an empty text.
std::optional<WideString> WideAttributes(LPCSTR attributes) {
  if (attributes == nullptr) return std::nullopt;
  WideString list;
  for (const char* text = attributes; *text != '\0'; text += std::strlen(text) + 1) {
    list += AnsiToWide(text);
    list.push_back(u'\0');
  }
  list.push_back(u'\0');
  return list;
}

LPCWSTR WideArgument(const std::optional<WideString>& text) {
  return text ? reinterpret_cast<LPCWSTR>(text->c_str()) : nullptr;
}

}  // namespace

void* InstallerFunction(const char* name) {
  void* library = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NOLOAD);
  void* function = library == nullptr ? nullptr : dlsym(library, name);
  if (library != nullptr) dlclose(library);
  return function;
}

WideString GetDSNFromAttributes(const char16_t* attributes) {
  WideString first = attributes == nullptr ? WideString() : WideString(attributes);
  if (const size_t at = first.find(u"DSN="); at != WideString::npos) first.erase(at, 4);
  return first;
}

}  // namespace tarnell

using namespace tarnell;

TARNELL_EXPORT BOOL ConfigDSNW(HWND hwndParent, WORD fRequest, LPCWSTR lpszDriver, LPCWSTR lpszAttributes) {
  const bool dialog = fRequest == ODBC_ADD_DSN || fRequest == ODBC_CONFIG_DSN;
  if (hwndParent == nullptr && dialog) {
    PostInstallerError(ODBC_ERROR_INVALID_HWND,
                       "Adding or configuring a data source shows its dialog, which needs a parent window; "
                       "nothing was written (odbcinst -i -s adds a data source from a template without one)");
    return kFalse;
  }
  try {
    if (dialog && !EnsureUI()) {
      PostInstallerError(ODBC_ERROR_REQUEST_FAILED,
                         "The data source dialog needs a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)");
      return kFalse;
    }
    auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
    if (lpszDriver != nullptr) form->SetDriverName(WideString(Utf16(lpszDriver)));
    const TOutcome outcome = RunRequest(*form, fRequest, lpszDriver, lpszAttributes);
    // Nothing was written: the installer must not take the data source as set up.
    if (outcome == TOutcome::Cancelled)
      PostInstallerError(ODBC_ERROR_GENERAL_ERR, "The data source setup was cancelled by the user");
    return outcome == TOutcome::Done ? kTrue : kFalse;
  } catch (const std::exception& e) {
    // No failure leaves the call: it is shown (when a dialog could be) and posted to the installer.
    if (dialog && UIServices() != nullptr)
      UIServices()->MessageBox(nullptr, Utf8ToUtf16(e.what()), TSetupProduct::ProductName, TMessageKind::Error);
    PostInstallerError(ODBC_ERROR_REQUEST_FAILED, e.what());
    return kFalse;
  }
}

// The 8-bit form: unixODBC's SQLConfigDataSource calls it when the library has
// it, and otherwise widens the caller's text byte by byte for ConfigDSNW, which
// garbles every name beyond ASCII. The caller's text is in its locale's
// character set.
TARNELL_EXPORT BOOL ConfigDSN(HWND hwndParent, WORD fRequest, LPCSTR lpszDriver, LPCSTR lpszAttributes) {
  try {
    const std::optional<WideString> driver = WideText(lpszDriver);
    const std::optional<WideString> attributes = WideAttributes(lpszAttributes);
    return ConfigDSNW(hwndParent, fRequest, WideArgument(driver), WideArgument(attributes));
  } catch (const std::exception& e) {
    PostInstallerError(ODBC_ERROR_REQUEST_FAILED, e.what());
    return kFalse;
  }
}
