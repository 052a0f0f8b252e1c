// T-SQL built-in functions and the server's conversion helpers, registered as
// SQLite functions on each session connection.
#pragma once
#include <string>

#include "SqlTypes.h"

struct sqlite3;

namespace tds {

// What the functions need of the session (@@ values, SCOPE_IDENTITY, DB_NAME).
class FunctionHost {
 public:
  virtual ~FunctionHost() = default;
  virtual Cell globalValue(const std::string& name) = 0;  // "@@SPID"
  virtual Cell scopeIdentity() = 0;
  virtual std::u16string databaseName() = 0;
  virtual std::u16string userName() = 0;
  virtual std::u16string serverEdition() = 0;  // SERVERPROPERTY('Edition')
};

void RegisterFunctions(sqlite3* db, FunctionHost* host);

// The current time in the storage forms of datetime, datetime2(7), datetimeoffset(7).
std::u16string NowText(TypeKind kind, bool utc);

}  // namespace tds
