#include "setup/ConfigDSN.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "odbc/ODBCHeaders.h"
#include "setup/ConnectionForm.h"
#include "setup/SetupQt.h"

namespace tarnell {

namespace {

constexpr BOOL kFalse = 0, kTrue = 1;

// The first text of the installer's attribute list (texts ended by a zero
// character, the list by an empty text).
WideString FirstAttribute(LPCWSTR attributes) {
  return attributes == nullptr ? WideString() : WideString(reinterpret_cast<const char16_t*>(attributes));
}

const char16_t* Utf16(LPCWSTR text) { return reinterpret_cast<const char16_t*>(text); }

// A function of the installer library the host has loaded, or null.
void* InstallerFunction(const char* name) {
  void* library = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NOLOAD);
  void* function = library == nullptr ? nullptr : dlsym(library, name);
  if (library != nullptr) dlclose(library);
  return function;
}

void PostInstallerError(const std::string& message) {
  using TPost = SQLRETURN (*)(DWORD, LPCWSTR);
  if (auto post = reinterpret_cast<TPost>(InstallerFunction("SQLPostInstallerErrorW"))) {
    const WideString text = Utf8ToUtf16(message);
    post(ODBC_ERROR_REQUEST_FAILED, reinterpret_cast<LPCWSTR>(text.c_str()));
  }
}

// The user's odbc.ini, where the installer writes user data sources.
std::string UserOdbcIni() {
  if (const char* file = std::getenv("ODBCINI"); file != nullptr && *file != '\0') return file;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.odbc.ini";
}

bool WritesUserDataSources() {
  using TGetMode = BOOL (*)(UWORD*);
  UWORD mode = ODBC_BOTH_DSN;
  if (auto get = reinterpret_cast<TGetMode>(InstallerFunction("SQLGetConfigMode"))) get(&mode);
  return mode != ODBC_SYSTEM_DSN;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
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

// Steps 4 to 8 of a request that reached the dialog; false when the stored
// keys of a data source to configure cannot be read.
bool RunRequest(TfmConnectionForm& form, WORD request, LPCWSTR driver, LPCWSTR attributes) {
  WideString oldName;
  if (request == ODBC_CONFIG_DSN) {
    oldName = GetDSNFromAttributes(Utf16(attributes));
    WideString stored;
    if (!form.DSN().GetDSNConnectionString(oldName, stored)) return false;
    form.SetConnectionString(FirstAttribute(attributes) + u";" + stored);
  }
  if (request == ODBC_ADD_DSN || request == ODBC_CONFIG_DSN) {
    if (form.ShowModal() != TModalResult::Ok) return true;
    // The section is always written anew, so keys no longer known are gone.
    if (!oldName.empty()) form.DSN().RemoveDSN(oldName);
    const WideString name = form.DSNName();
    const std::string userIni = UserOdbcIni();
    const bool protect = WritesUserDataSources() && !FileExists(userIni);
    form.DSN().CreateDSN(name, driver == nullptr ? WideString() : WideString(Utf16(driver)));
    form.SaveDSNParams(name);
    // A user odbc.ini made here may hold passwords: only its owner reads it.
    if (protect && FileExists(userIni)) chmod(userIni.c_str(), S_IRUSR | S_IWUSR);
  } else if (request == ODBC_REMOVE_DSN) {
    const WideString name = GetDSNFromAttributes(Utf16(attributes));
    if (!name.empty()) form.DSN().RemoveDSN(name);
  }
  return true;
}

}  // namespace

WideString GetDSNFromAttributes(const char16_t* attributes) {
  WideString first = attributes == nullptr ? WideString() : WideString(attributes);
  if (const size_t at = first.find(u"DSN="); at != WideString::npos) first.erase(at, 4);
  return first;
}

}  // namespace tarnell

using namespace tarnell;

TARNELL_EXPORT BOOL ConfigDSNW(HWND hwndParent, WORD fRequest, LPCWSTR lpszDriver, LPCWSTR lpszAttributes) {
  const bool dialog = fRequest == ODBC_ADD_DSN || fRequest == ODBC_CONFIG_DSN;
  if (hwndParent == nullptr && dialog) return kFalse;
  try {
    if (dialog && !EnsureUI()) {
      PostInstallerError("The data source dialog needs a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)");
      return kFalse;
    }
    auto form = TfmConnectionForm::Create<TfmSQLServerConnectionForm>();
    if (lpszDriver != nullptr) form->SetDriverName(WideString(Utf16(lpszDriver)));
    return RunRequest(*form, fRequest, lpszDriver, lpszAttributes) ? kTrue : kFalse;
  } catch (const std::exception& e) {
    // No failure leaves the call: it is shown (when a dialog could be) and posted to the installer.
    if (dialog && UIServices() != nullptr)
      UIServices()->MessageBox(nullptr, Utf8ToUtf16(e.what()), TSetupProduct::ProductName, TMessageKind::Error);
    PostInstallerError(e.what());
    return kFalse;
  }
}
