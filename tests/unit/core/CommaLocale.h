// A process locale whose decimal point is a comma, as an application may set
// before loading the driver. Built once with localedef into a private folder.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace tarnell::test {

class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool built = Build();
    if (!built || !std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "localedef could not build de_DE";
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  }
  void TearDown() override { std::setlocale(LC_NUMERIC, "C"); }

 private:
  // The folder lives as long as the process: the locale is loaded from it at each setlocale.
  // Only the process that made it removes it: a forked child of a test leaves through exit()
  // too, and must not take the folder from under its parent.
  struct TFolder {
    pid_t Owner = getpid();
    std::filesystem::path Path =
        std::filesystem::temp_directory_path() / ("tarnell-locale-" + std::to_string(Owner));
    ~TFolder() {
      if (getpid() != Owner) return;
      std::error_code ignored;
      std::filesystem::remove_all(Path, ignored);
    }
  };

  static bool Build() {
    static const TFolder folder;
    std::filesystem::create_directories(folder.Path);
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (folder.Path / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    setenv("LOCPATH", folder.Path.c_str(), 1);
    return true;
  }
};

}  // namespace tarnell::test
