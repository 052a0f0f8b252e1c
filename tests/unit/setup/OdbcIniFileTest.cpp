#include "setup/OdbcIniFile.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnell {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable (or unsets it) for the scope, then puts it back.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, std::optional<std::string> value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~TScopedEnv() {
    if (FOld) setenv(FName, FOld->c_str(), 1);
    else unsetenv(FName);
  }

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

// The file whose permissions the dialog looks after is the one unixODBC's
// installer writes user data sources into: ODBCINI, else the account's home
// directory, whatever HOME says. Only names are asked: no file is made.
TEST(OdbcIniFile, TheUsersFileIsTheInstallersOwn) {
  void* installer = dlopen("libodbcinst.so.2", RTLD_NOW);
  ASSERT_NE(installer, nullptr) << dlerror();
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  const std::string accountFile = std::string(account->pw_dir) + "/.odbc.ini";
  const fs::path dir = fs::temp_directory_path() / ("tarnell-inifile-" + std::to_string(getpid()));
  fs::create_directories(dir / "home");
  {
    const TScopedEnv home("HOME", (dir / "home").string());
    {
      const TScopedEnv ini("ODBCINI", (dir / "elsewhere.ini").string());
      EXPECT_EQ(TOdbcIniFile::Current().Path(), (dir / "elsewhere.ini").string());
      EXPECT_FALSE(TOdbcIniFile::Current().System());
    }
    const TScopedEnv ini("ODBCINI", std::nullopt);
    EXPECT_EQ(TOdbcIniFile::Current().Path(), accountFile);
  }
  EXPECT_TRUE(fs::is_empty(dir / "home"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.ini"));
  fs::remove_all(dir);
  dlclose(installer);
}

}  // namespace
}  // namespace tarnell
