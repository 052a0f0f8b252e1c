// SQLGetInfoW: what the driver, the data source and the SQL dialect are. Every
// answer comes from the connection (names and versions of the connected
// server, its catalog and user) or from the environment class (the driver's
// fixed capabilities).
#pragma once

#include <cstdint>

#include "core/KdStrings.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCHeaders.h"

namespace tarnell {

// The longest cursor name SQLSetCursorName takes (SQL_MAX_CURSOR_NAME_LEN):
// SQL Server's identifiers.
constexpr uint16_t MaxCursorNameLength = 128;

class TODBCConnection;

// How an info type is answered.
enum class TInfoForm : uint8_t {
  ifNumber16,    // a 16-bit number from the environment class
  ifNumber32,    // a 32-bit number from the environment class
  ifSupport,     // "Y" or "N" from the environment class
  ifTerm,        // a text of the environment class
  ifConnection,  // a text the connection answers
};

struct TInfoEntry {
  SQLUSMALLINT Type;
  TInfoForm Form;
  uint32_t Value;  // the base environment's number, or 1/0 for "Y"/"N"
};

// The entry of `infoType`, or null for a type the driver does not answer.
const TInfoEntry* FindInfoEntry(SQLUSMALLINT infoType);

// The file name (without folder) of the library this code was loaded from.
WideString DriverLibraryName();

// The words of SQL_KEYWORDS, joined by ",".
const WideString& SqlKeywordsText();

// The whole answer of SQLGetInfo on `connection`, whose diagnostics are
// already cleared, text in `form`: records its states and gives the return code.
SQLRETURN GetInfo(TODBCConnection& connection, SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                  SQLSMALLINT* stringLength, TTextForm form);

}  // namespace tarnell
