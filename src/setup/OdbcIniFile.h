// The odbc.ini the installer writes a data source into, and who can read it:
// a saved password must not end up readable by other local users unnoticed.
#pragma once

#include <string>

#include "core/KdTypes.h"

namespace tarnell {

class TOdbcIniFile {
 public:
  TOdbcIniFile(std::string path, bool system) : FPath(std::move(path)), FSystem(system) {}

  // The file of the installer's configuration mode: the user's odbc.ini, or
  // the system one (meant to be readable by every local user) for system
  // data sources.
  static TOdbcIniFile Current();
  // The system one, whatever the mode.
  static TOdbcIniFile SystemFile();

  const std::string& Path() const noexcept { return FPath; }
  bool System() const noexcept { return FSystem; }
  // Whether the file is there: one that is not holds no data source, and the
  // installer, asked to read it, would create it with the umask's mode.
  bool Exists() const;

  // Before passwords are written. A user file that others can read and the
  // user owns becomes owner-only. Answers, for the user to confirm, why the
  // passwords would still be readable by others (the system file, a file of
  // another owner, one whose mode cannot be changed); empty when they won't.
  WideString PrepareForSecrets() const;

  // A user file that does not exist yet is made empty and owner-only, so the
  // installer writes into a private file from the first byte on.
  void CreatePrivateIfMissing() const;

 private:
  std::string FPath;
  bool FSystem;
};

}  // namespace tarnell
