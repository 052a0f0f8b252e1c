#include "core/KdExceptions.h"

#include <cstring>

namespace tarnell {

Exception::Exception(WideString message) : FMessage(std::move(message)), FUtf8(Utf16ToUtf8(FMessage)) {}

Exception::Exception(std::string_view utf8Message) : FMessage(Utf8ToUtf16(utf8Message)), FUtf8(utf8Message) {}

void AddFollowingFailure(std::exception_ptr failure) noexcept {
  try {
    throw;
  } catch (Exception& e) {
    try {
      e.AddFollowing(std::move(failure));
    } catch (...) {
      // Out of memory: the failure itself still goes on.
    }
  } catch (...) {
  }
}

namespace {
std::string AssertionText(std::string_view message, const char* file, int line) {
  std::string text(message);
  text += " (";
  text += file;
  text += ", line ";
  text += std::to_string(line);
  text += ')';
  return text;
}
}  // namespace

EAssertionFailed::EAssertionFailed(std::string_view message, const char* file, int line)
    : Exception(AssertionText(message, file, line)), FFile(file), FLine(line) {}

void RaiseAssertion(std::string_view message, const char* file, int line) {
  throw EAssertionFailed(message, file, line);
}

void RaiseNotSupported() { throw Exception("Operation is not supported by the database"); }

void RaiseLastOSError(int errorCode) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errorCode, buf, sizeof buf);
  throw EOSError("System Error.  Code: " + std::to_string(errorCode) + ". " + text, errorCode);
}

}  // namespace tarnell
