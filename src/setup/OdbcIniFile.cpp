#include "setup/OdbcIniFile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/KdStrings.h"
#include "odbc/ODBCHeaders.h"
#include "setup/ConfigDSN.h"

namespace tarnell {

namespace {

// The user's odbc.ini, where the installer writes user data sources, as the
// installer library itself resolves it: ODBCINI, else the account's home
// directory, which need not be HOME (a service account, sudo keeping the
// caller's HOME, a container).
std::string UserOdbcIni() {
  using TUserIni = BOOL (*)(char*, BOOL);
  if (auto userIni = reinterpret_cast<TUserIni>(InstallerFunction("_odbcinst_UserINI"))) {
    char buffer[FILENAME_MAX + 1] = {};
    // Only the name: asked to verify it, the library would create the file with the umask's mode.
    constexpr BOOL kVerify = 0;
    if (userIni(buffer, kVerify) && buffer[0] != '\0') return buffer;
  }
  if (const char* file = std::getenv("ODBCINI"); file != nullptr && *file != '\0') return file;
  const passwd* account = getpwuid(getuid());
  return std::string(account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "") + "/.odbc.ini";
}

// The installer's folder of system files (ODBCSYSINI, else its built-in one).
std::string SystemFolder() {
  using TPath = char* (*)(char*);
  if (auto path = reinterpret_cast<TPath>(InstallerFunction("odbcinst_system_file_path"))) {
    char buffer[FILENAME_MAX + 1] = {};
    if (const char* folder = path(buffer); folder != nullptr) return folder;
  }
  if (const char* folder = std::getenv("ODBCSYSINI"); folder != nullptr && *folder != '\0') return folder;
  return "/etc";
}

bool WritesSystemDataSources() {
  using TGetMode = BOOL (*)(UWORD*);
  UWORD mode = ODBC_BOTH_DSN;
  if (auto get = reinterpret_cast<TGetMode>(InstallerFunction("SQLGetConfigMode"))) get(&mode);
  return mode == ODBC_SYSTEM_DSN;
}

WideString Exposure(const std::string& path, std::string_view readers, std::string_view why) {
  std::string text = "The password will be saved in " + path + ", which " + std::string(readers) + " can read.";
  if (!why.empty()) text += " " + std::string(why);
  return W(text + " Save it there anyway?");
}

}  // namespace

TOdbcIniFile TOdbcIniFile::Current() {
  if (WritesSystemDataSources()) return SystemFile();
  return TOdbcIniFile(UserOdbcIni(), false);
}

TOdbcIniFile TOdbcIniFile::SystemFile() { return TOdbcIniFile(SystemFolder() + "/odbc.ini", true); }

bool TOdbcIniFile::Exists() const {
  struct stat st {};
  return stat(FPath.c_str(), &st) == 0;
}

WideString TOdbcIniFile::PrepareForSecrets() const {
  struct stat st {};
  if (stat(FPath.c_str(), &st) != 0) {
    // A missing user file is made private before it is written; the
    // installer makes a system file readable by all, as it is meant to be.
    return FSystem ? Exposure(FPath, "every local user", "It is the system's data source file.") : WideString();
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  const std::string_view readers = (st.st_mode & S_IROTH) != 0 ? "every local user" : "the users of its group";
  if (FSystem) return Exposure(FPath, readers, "It is the system's data source file.");
  if (st.st_uid != geteuid())
    return Exposure(FPath, readers, "It belongs to another user, so it cannot be made readable by you alone.");
  if (chmod(FPath.c_str(), st.st_mode & S_IRWXU) != 0)
    return Exposure(FPath, readers, std::string("Making it readable by you alone failed: ") + std::strerror(errno) + ".");
  return {};
}

void TOdbcIniFile::CreatePrivateIfMissing() const {
  if (FSystem) return;
  // O_EXCL: an existing file is left as it is. A failure shows when the installer writes.
  const int fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) ::close(fd);
}

}  // namespace tarnell
