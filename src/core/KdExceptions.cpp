/*
 * Builds the texts of error messages, cutting long names to fit a byte limit, and throws the
 * shared error classes. FittingMessage searches for the widest width at which the text its
 * callback makes still fits, and QuotedForMessage does the cutting for one name at a given width.
 * AddFollowingFailure reaches into an exception already caught and hangs a later failure on it.
 */
#include "core/KdExceptions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnell {

// FUtf8 is converted from FMessage, not from the moved-from parameter, so FMessage must stay
// declared before FUtf8 in the class.
Exception::Exception(WideString message) : FMessage(std::move(message)), FUtf8(Utf16ToUtf8(FMessage)) {}

Exception::Exception(std::string_view utf8Message) : FMessage(Utf8ToUtf16(utf8Message)), FUtf8(utf8Message) {}

std::string QuotedForMessage(std::string_view text, size_t width, bool keepEnd) {
  constexpr std::string_view kCut = "...";
  const auto continuation = [&](size_t at) { return at < text.size() && (uint8_t(text[at]) & 0xC0) == 0x80; };
  std::string shown;
  if (text.size() <= width) {
    shown = text;
  } else if (keepEnd) {
    // With 20 bytes and a width of 12 the last 9 are kept, from index 11. Moving forward over
    // continuation bytes drops a split character whole. A width of 3 or less leaves only the dots.
    size_t from = text.size() - (width > kCut.size() ? width - kCut.size() : 0);
    while (continuation(from)) ++from;
    shown = std::string(kCut) + std::string(text.substr(from));
  } else {
    // Here the cut moves back instead, to the lead byte of a character it would split.
    size_t to = width > kCut.size() ? width - kCut.size() : 0;
    while (to > 0 && continuation(to)) --to;
    shown = std::string(text.substr(0, to)) + std::string(kCut);
  }
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and become
  // '?'.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return "'" + shown + "'";
}

std::string FittingMessage(size_t longest, const std::function<std::string(size_t width)>& make) {
  constexpr size_t kNarrowest = 12;
  // Nothing shown can be wider than the whole message.
  std::string text = make(std::max(longest, kNarrowest));
  if (text.size() <= longest) return text;
  std::string fitting = make(kNarrowest);
  if (fitting.size() > longest) return fitting;
  // A wider width never makes a shorter text: halve the span between a width
  // that fits and one that does not.
  for (size_t fits = kNarrowest, tooWide = std::max(longest, kNarrowest); tooWide - fits > 1;) {
    // For a limit of 462 the first width tried is 12 + 450 / 2 = 237. The text for fits is always
    // the one held in fitting.
    const size_t width = fits + (tooWide - fits) / 2;
    text = make(width);
    if (text.size() <= longest) {
      fits = width;
      fitting = std::move(text);
    } else {
      tooWide = width;
    }
  }
  return fitting;
}

void AddFollowingFailure(std::exception_ptr failure) noexcept {
  AddFollowingFailure(std::current_exception(), std::move(failure));
}

void AddFollowingFailure(const std::exception_ptr& target, std::exception_ptr failure) noexcept {
  // rethrow_exception must not be given a null pointer, and current_exception returns one outside
  // a handler.
  if (!target || !failure) return;
  try {
    std::rethrow_exception(target);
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

// FFile keeps the pointer, not a copy, so the name must outlive the exception, as the __FILE__
// literal of KD_ASSERT does.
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
