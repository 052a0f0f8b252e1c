#include "core/KdExceptions.h"

namespace tarnell {

Exception::Exception(WideString message) : FMessage(std::move(message)), FUtf8(Utf16ToUtf8(FMessage)) {}

Exception::Exception(std::string_view utf8Message) : FMessage(Utf8ToUtf16(utf8Message)), FUtf8(utf8Message) {}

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

}  // namespace tarnell
