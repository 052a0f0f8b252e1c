// The one exception root of the system and the internal assertion.
// Messages are UTF-16 (what ODBC diagnostics carry); what() gives UTF-8.
#pragma once

#include <exception>
#include <string>

#include "core/KdStrings.h"

namespace tarnell {

class Exception : public std::exception {
 public:
  explicit Exception(WideString message);
  explicit Exception(std::string_view utf8Message);
  const char* what() const noexcept override { return FUtf8.c_str(); }
  const WideString& Message() const noexcept { return FMessage; }

 private:
  WideString FMessage;
  std::string FUtf8;
};

// An internal consistency check failed. Carries the source file and line;
// it travels like any other error and never aborts the process.
class EAssertionFailed : public Exception {
 public:
  EAssertionFailed(std::string_view message, const char* file, int line);
  const char* File() const noexcept { return FFile; }
  int Line() const noexcept { return FLine; }

 private:
  const char* FFile;
  int FLine;
};

// Raised where an abstract operation is not supplied by a dialect.
[[noreturn]] void RaiseAssertion(std::string_view message, const char* file, int line);

}  // namespace tarnell

// Internal consistency check. Never use it on data from the server, a file or the application.
#define KD_ASSERT(cond, message)                                       \
  do {                                                                 \
    if (!(cond)) ::tarnell::RaiseAssertion((message), __FILE__, __LINE__); \
  } while (0)
