// The one exception root of the system, the internal assertion and the
// general error classes that every layer shares. Messages are UTF-16 (what
// ODBC diagnostics carry); what() gives UTF-8.
//
// Subsystem-specific errors (TDS, sockets, crypto, connection strings) live
// with their owners and derive from Exception too.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/KdStrings.h"

namespace tarnell {

class Exception : public std::exception {
 public:
  explicit Exception(WideString message);
  explicit Exception(std::string_view utf8Message);
  explicit Exception(const char* utf8Message) : Exception(std::string_view(utf8Message)) {}
  const char* what() const noexcept override { return FUtf8.c_str(); }
  const WideString& Message() const noexcept { return FMessage; }

  // Failures that came while this one was being handled (the rollback after a
  // failed batch): this one stays the error, they are reported after it.
  void AddFollowing(std::exception_ptr failure) { FFollowing.push_back(std::move(failure)); }
  const std::vector<std::exception_ptr>& Following() const noexcept { return FFollowing; }

 private:
  WideString FMessage;
  std::string FUtf8;
  std::vector<std::exception_ptr> FFollowing;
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

// The operation was abandoned on purpose (an error hook chose not to fail):
// it stops the operation and is reported nowhere.
class EAbort : public Exception {
 public:
  EAbort() : Exception(WideString()) {}
};

// A value could not be converted (bad number text, bad date, wrong kind).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// An index or value outside the range an operation accepts.
class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

// An object was not of the class an operation needs.
class EInvalidCast : public Exception {
 public:
  using Exception::Exception;
};

// A system resource (timer, event, thread) could not be had.
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};

// An operating-system call failed; carries the system's error code.
class EOSError : public Exception {
 public:
  EOSError(std::string_view message, int errorCode) : Exception(message), FErrorCode(errorCode) {}
  int ErrorCode() const noexcept { return FErrorCode; }

 private:
  int FErrorCode;
};

// zlib failures: negative zlib results raise the compression or decompression
// error, a stream that cannot finish in the room given raises EZLibError.
class EZLibError : public Exception {
 public:
  using Exception::Exception;
};
class EZCompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};
class EZDecompressionError : public EZLibError {
 public:
  using EZLibError::EZLibError;
};

// The longest diagnostic record of the driver's own, its prefixes included,
// in UTF-8 bytes: unixODBC's isql reads a record into 500 bytes and shows 499
// (an application reading into SQL_MAX_MESSAGE_LENGTH characters has more room).
constexpr size_t LongestOwnRecord = 499;

// The longest text of a message the driver makes itself: a record's room
// less the 37 bytes the ODBC layer puts before the text ("[Norvane][ODBC]"
// and "[Microsoft SQL Server]"). A message that names things of the user's or
// the server's (paths, certificate names, lists of them) shortens those to
// stay within it, so the way on that ends it arrives whole; one that another
// message gives as its reason keeps room for that one's lead-in.
constexpr size_t LongestOwnMessage = LongestOwnRecord - 37;

// `text` in single quotes for a message: control characters become '?', and
// a text longer than `width` bytes keeps its start, or with `keepEnd` its end
// (a path's file name), with "..." for the rest (never inside a UTF-8 character).
std::string QuotedForMessage(std::string_view text, size_t width, bool keepEnd = false);

// A message that names things of the user's or the server's, made by `make`
// with each of them shown up to a width (QuotedForMessage): the text of the
// widest width that keeps within `longest`, so what is shortened is shortened
// only as much as the room needs (those shorter than the width stay whole and
// leave their room to the others); the text of width 12 when none does.
std::string FittingMessage(size_t longest, const std::function<std::string(size_t width)>& make);

// Adds `failure` to the Following list of the exception being handled (when
// that is an Exception); call only inside a catch block.
void AddFollowingFailure(std::exception_ptr failure) noexcept;
// Adds `failure` to the Following list of `target` (when that is an Exception).
void AddFollowingFailure(const std::exception_ptr& target, std::exception_ptr failure) noexcept;

// Raises EAssertionFailed; the body of KD_ASSERT.
[[noreturn]] void RaiseAssertion(std::string_view message, const char* file, int line);
// Raises "Operation is not supported by the database": an optional operation
// that a dialect does not have.
[[noreturn]] void RaiseNotSupported();
// Raises EOSError for errno-style `errorCode` with the system's text for it.
[[noreturn]] void RaiseLastOSError(int errorCode);

}  // namespace tarnell

// Internal consistency check. Never use it on data from the server, a file or the application.
#define KD_ASSERT(cond, message)                                           \
  do {                                                                     \
    if (!(cond)) ::tarnell::RaiseAssertion((message), __FILE__, __LINE__); \
  } while (0)
