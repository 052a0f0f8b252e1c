// The library's exception EHvError (a reason code beside the message text).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "core/KdExceptions.h"
#include "crypto/TdsSSLConsts.h"

namespace tarnell {

// One argument of a formatted message: text (UTF-8) or an integer.
using HvFormatArg = std::variant<std::string_view, int64_t>;

// Fills "%s" and "%d" (and "%%") in order from `args`; a placeholder without an
// argument stays as written, surplus arguments are ignored.
std::string FormatHvText(std::string_view format, std::initializer_list<HvFormatArg> args);

class EHvError : public Exception {
 public:
  // A plain text; the code is seInternalError.
  explicit EHvError(std::string_view message);
  explicit EHvError(WideString message);
  // The fixed text of the code, placeholders unfilled.
  explicit EHvError(THvErrorCode code);
  // `message` formatted with `args`; callers pass the code's own text.
  static EHvError CreateFmt(std::string_view message, std::initializer_list<HvFormatArg> args, THvErrorCode code);

  // A copy with the same text and code, to hand an error to another thread.
  EHvError Clone() const { return *this; }
  THvErrorCode ErrorCode() const noexcept { return FErrorCode; }

 private:
  EHvError(WideString message, THvErrorCode code);
  THvErrorCode FErrorCode;
};

// Raises EHvError with the code's fixed text.
[[noreturn]] void RaiseHvError(THvErrorCode code);

}  // namespace tarnell
