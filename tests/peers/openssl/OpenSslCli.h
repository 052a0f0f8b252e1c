// Running the openssl command line from a test: a scratch folder removed at the
// end, files written into it, and a command's standard output.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/KdStrings.h"

namespace tarnell::test {

class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/tarnell-openssl-XXXXXX";
    if (mkdtemp(pattern) != nullptr) FPath = pattern;
  }
  ~ScratchDir() {
    if (!FPath.empty()) std::filesystem::remove_all(FPath);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool Valid() const { return !FPath.empty(); }
  std::string File(const std::string& name) const { return (FPath / name).string(); }
  void Write(const std::string& name, const Bytes& data) const {
    std::ofstream(FPath / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  void Write(const std::string& name, const std::string& text) const { Write(name, Bytes(text.begin(), text.end())); }
  Bytes Read(const std::string& name) const {
    std::ifstream in(FPath / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path FPath;
};

// Runs a fixed command line (standard error discarded) and returns its standard
// output; a failing command is a test failure unless `mayFail`.
inline Bytes RunCommand(const std::string& command, bool mayFail = false, int* status = nullptr) {
  Bytes out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (!pipe) return out;
  uint8_t buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.insert(out.end(), buffer, buffer + got);
  const int rc = pclose(pipe);
  if (status) *status = rc;
  if (!mayFail) {
    EXPECT_EQ(rc, 0) << command;
  }
  return out;
}

inline std::string RunText(const std::string& command, bool mayFail = false) {
  const Bytes out = RunCommand(command, mayFail);
  return std::string(out.begin(), out.end());
}

}  // namespace tarnell::test
