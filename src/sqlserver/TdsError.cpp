/*
 * Folds the server messages of a response into one exception, and holds small helpers to copy
 * error codes, throw a protocol error and print hexadecimal numbers.
 */
#include "sqlserver/TdsError.h"

namespace tarnell {

ETDSError ETDSError::FromServerMessages(const std::vector<TTDSServerErrorContext>& messages) {
  KD_ASSERT(!messages.empty(), "no server message to report");
  // The last first, one a line (Linux's line end: applications show the text as it is).
  WideString text;
  // Messages "a" then "b" give "b\na"; the break is added only once there is text, so an empty
  // last message leaves no blank first line.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!text.empty()) text += u'\n';
    text += it->MsgText;
  }
  const TTDSServerErrorContext& last = messages.back();
  ETDSError error(std::move(text));
  error.ErrorCode = static_cast<int32_t>(last.ErrorCode);
  error.ServerName = last.ServerName;
  error.ProcName = last.ProcName;
  error.State = last.ErrorState;
  error.SeverityClass = last.SeverityClass;
  error.LineNumber = static_cast<int16_t>(last.LineNumber);
  error.Messages = messages;
  return error;
}

// The message text, names, state and message list of this object stay as they were.
void ETDSError::Assign(const ETDSError& source) {
  ErrorSource = source.ErrorSource;
  ErrorCode = source.ErrorCode;
  TdsErrorCode = source.TdsErrorCode;
}

void RaiseProtocolError(std::string_view message) { throw ETDSProtocolError(message); }

std::string HexText(uint32_t value, int minDigits) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text;
  // The lowest digit comes first and each next one goes in front; testing at the end lets 0 give
  // "0", and 0xA with minDigits 2 gives "0A".
  do {
    text.insert(text.begin(), Digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (static_cast<int>(text.size()) < minDigits) text.insert(0, minDigits - text.size(), '0');
  return text;
}

}  // namespace tarnell
