// What every entry point shares: the return code of a handle's state, reading
// and writing text arguments, and the C and SQL type codes the binding calls accept.
#pragma once

#include <cstring>

#include "core/DataTypeCodes.h"
#include "core/FormatSettings.h"
#include "core/KdStrings.h"
#include "odbc/ODBCHeaders.h"
#include "odbc/ODBCSQLState.h"

namespace tarnell {

// SQL_SUCCESS for success, SQL_SUCCESS_WITH_INFO for a warning, SQL_ERROR above.
inline SQLRETURN ODBCResult(TSQLState state) {
  if (state == TSQLState::ssSuccess) return SQL_SUCCESS;
  if (state <= LastWarningState) return SQL_SUCCESS_WITH_INFO;
  return SQL_ERROR;
}

// Text and bytes, whose length the application states.
constexpr bool IsVarLengthType(uint16_t t) { return IsTextOrMemoDataType(t) || IsInlineBytesDataType(t) || t == dtBlob; }

// Whether a value of the C type `appType` going into the SQL type (or
// column type) `type` may come in more than one SQLPutData piece: text and
// bytes into text or bytes, in any form (a number or a date is converted
// from its whole value at once).
constexpr bool TakesPieces(uint16_t appType, uint16_t type) {
  return IsVarLengthType(appType) && (IsAnyTextDataType(type) || IsBytesDataType(type) || type == dtBlob);
}

// A length of text or bytes past the 2^31 - 1 bytes of a (max) value, which
// no parameter or column can take: the application's mistake (a 32-bit length
// with garbage above it), refused before the buffer is read. A fixed-size
// value's length is ignored.
constexpr bool IsLengthPastAnyValue(SQLLEN length, uint16_t appType) {
  return length > SQLLEN(INT32_MAX) && IsVarLengthType(appType);
}

struct TInString {
  WideString Value;
  TSQLState State = TSQLState::ssSuccess;
  // 8-bit text not well-formed in the application's character set (22018):
  // the 0-based offset of the first byte that is no whole character, and that byte.
  size_t InvalidAt = 0;
  uint8_t InvalidByte = 0;
};

// "<what> is not valid in the application's character set (UTF-8)", the
// character set named as the application's locale gives it.
std::string InvalidAppText(std::string_view what);

// 8-bit text in the ANSI code page that the converters cut short of its
// first character (they keep its first bytes, so a reader in parts gets on)
// made empty: a value cut once ends on a whole character. Only the `room`
// bytes of the buffer are looked at.
void DropCutCharacter(char* text, SQLLEN room);

class TODBCObject;
// Records the refusal of the text argument `in` holds, `what` naming it ("the
// statement text"), and answers SQL_ERROR: 8-bit text not valid in the
// application's character set says so and where, the state's own text kept
// ("Invalid character value for cast specification: the statement text is not
// valid in the application's character set (UTF-8) at byte 8 (0xE9)").
SQLRETURN RefuseText(TODBCObject& object, const TInString& in, std::string_view what);

// The form of an entry point's text arguments: UTF-16 for the wide entry
// points, 8-bit text in the application's character set (the locale's,
// AnsiCodePage) for their 8-bit twins. Both twins run one body that takes
// the form; only the reading and writing of the text differs.
enum class TTextForm : uint8_t { tfWide, tfAnsi };

// Reads a text argument of `length` characters (or bytes when lengthInBytes),
// or up to its terminating zero for SQL_NTS.
TInString GetInString(const SQLWCHAR* text, SQLLEN length, bool lengthInBytes);
// The same for 8-bit text of `length` bytes in the application's character
// set; text that is not well-formed there is 22018.
TInString GetAnsiInString(const SQLCHAR* text, SQLLEN length);
// GetInString or GetAnsiInString as `form` says; the length of 8-bit text
// is in bytes either way.
TInString GetInText(TTextForm form, const void* text, SQLLEN length, bool lengthInBytes);

struct TOutString {
  SQLLEN Length = 0;  // the full length of the value, in characters or bytes
  TSQLState State = TSQLState::ssSuccess;
};

// Writes `value` with a terminating zero into `buffer` of `bufferLength`
// characters (or bytes when lengthInBytes), cutting it to fit (01004) before
// a surrogate pair rather than inside it.
TOutString PutOutString(WideStringView value, SQLPOINTER buffer, SQLLEN bufferLength, bool lengthInBytes);
// The same as 8-bit text in the application's character set, every length in
// bytes: a cut text ends on a whole character (01004) and the length is the
// whole text's. The converted copy is wiped, as the value may be a secret.
TOutString PutAnsiOutString(WideStringView value, SQLPOINTER buffer, SQLLEN bufferLength);
// PutOutString or PutAnsiOutString as `form` says.
TOutString PutOutText(TTextForm form, WideStringView value, SQLPOINTER buffer, SQLLEN bufferLength,
                      bool lengthInBytes);

// The fixed settings ODBC text is written with (en-US, ISO dates, upper-case
// names), prepared by the module start-up; connections copy parts of them.
const TFormatSettings& ODBCFormatSettings();
void CreateODBCFormatSettings();
void FreeODBCFormatSettings() noexcept;

bool IsValidCType(SQLSMALLINT cType);
bool IsValidSqlType(SQLSMALLINT sqlType);
// Whether the attribute id is one ODBC defines (of an environment, connection
// or statement) or lies where driver managers and drivers keep their own: a
// refusal of it is HYC00, of any other id HY092.
bool IsDefinedAttribute(SQLINTEGER attribute);

}  // namespace tarnell

namespace tarnell {

// Writes a numeric answer through an application pointer; a null pointer is never written.
template <class T>
void PutValue(SQLPOINTER target, T value) {
  if (target) std::memcpy(target, &value, sizeof value);
}

}  // namespace tarnell
