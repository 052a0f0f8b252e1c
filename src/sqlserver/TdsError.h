// The exception of every transport, protocol and server failure of the SQL
// Server client, and one server message as an ERROR or INFO token carries it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/KdExceptions.h"

namespace tarnell {

// Server messages of severity 10 and below are information (PRINT, RAISERROR
// with a low severity); above it they are errors.
inline constexpr uint8_t TdsLastInformationSeverity = 10;
// From severity 20 up an error is fatal: the server ends the connection after it.
inline constexpr uint8_t TdsFirstFatalSeverity = 20;

// TTDSServerErrorContext::ParamSet of a message of a parameter array whose set is not known.
inline constexpr int64_t TdsUnknownParamSet = -1;

struct TTDSServerErrorContext {
  uint32_t ErrorCode = 0;  // message number
  int32_t LineNumber = 0;
  int8_t ErrorState = 0;
  uint8_t SeverityClass = 0;
  WideString MsgText;
  WideString ServerName;
  WideString ProcName;
  // The statement of the response it belongs to (0-based: the statements
  // ended before it).
  int32_t Statement = 0;
  // The parameter set (1-based) it belongs to where that is known;
  // TdsUnknownParamSet for a message of a parameter array whose response does
  // not show the set; 0 for a message of no array.
  int64_t ParamSet = 0;

  bool IsError() const { return SeverityClass > TdsLastInformationSeverity; }
  bool EndsSession() const { return SeverityClass >= TdsFirstFatalSeverity; }
};

class ETDSError : public Exception {
 public:
  explicit ETDSError(WideString message) : Exception(std::move(message)) {}
  explicit ETDSError(std::string_view message) : Exception(message) {}

  // One error for the messages of one response: the facts of the last
  // message, and every text joined by CR LF, the last message first.
  static ETDSError FromServerMessages(const std::vector<TTDSServerErrorContext>& messages);

  // Copies the codes; the message is given when the copy is made.
  void Assign(const ETDSError& source);

  int32_t ErrorCode = 0;     // server message number; 0 for transport errors
  int32_t TdsErrorCode = 0;  // transport error code; 0 for server errors
  int32_t ErrorSource = 1;
  WideString ServerName;
  WideString ProcName;
  int8_t State = 0;
  uint8_t SeverityClass = 0;
  int16_t LineNumber = 0;
  // The server messages of the response, in the order they came (empty for
  // transport and driver errors).
  std::vector<TTDSServerErrorContext> Messages;
};

// Data from the server broke the protocol: the connection is out of step with
// the server and must be dropped.
class ETDSProtocolError : public ETDSError {
 public:
  using ETDSError::ETDSError;
};

[[noreturn]] void RaiseProtocolError(std::string_view message);

// A request or a login outlived its time-out (the query time-out, the login
// time-out); the message tells what became of the connection.
class ETDSTimeoutError : public ETDSError {
 public:
  using ETDSError::ETDSError;
};

// A request an attention stopped (a cancel from another thread): the
// statement it ran for did not run.
class ETDSCancelledError : public ETDSError {
 public:
  ETDSCancelledError() : ETDSError(std::string_view("Operation cancelled")) {}
};

// The link failed after a commit had gone to the server whole, before its
// answer came: whether the server committed is unknown. `Cause` tells why
// the link failed; `what` names what the commit would have done.
class ETDSCommitUnknownError : public ETDSError {
 public:
  explicit ETDSCommitUnknownError(const WideString& cause, WideStringView what = u"it was done")
      : ETDSError(u"The connection failed after the commit was sent; whether " + WideString(what) +
                  u" is not known: " + cause),
        Cause(cause) {}
  WideString Cause;
};

// A parameter value that its SQL Server type cannot hold: refused before it
// is sent (a conversion error upstream: numeric 22003, date and time 22008).
class ETDSValueRangeError : public EConvertError {
 public:
  ETDSValueRangeError(std::string_view message, bool isDateTime) : EConvertError(message), IsDateTime(isDateTime) {}
  bool IsDateTime;
};

// Upper-case hexadecimal of `value` with at least `minDigits` digits (the
// %X and %.2X of the protocol's messages).
std::string HexText(uint32_t value, int minDigits = 1);

}  // namespace tarnell
