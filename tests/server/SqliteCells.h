// Moving values between SQLite and the server's cells, and SQL Server errors
// raised from inside SQLite functions.
#pragma once
#include <sqlite3.h>

#include "SqlTypes.h"

namespace tds {

// Finalizes a prepared statement when it goes out of scope.
struct StmtGuard {
  sqlite3_stmt* s = nullptr;
  ~StmtGuard() { sqlite3_finalize(s); }
};

Cell CellFromValue(sqlite3_value* v);
Cell CellFromColumn(sqlite3_stmt* s, int i);
void ResultCell(sqlite3_context* ctx, const Cell& c);
void BindCell(sqlite3_stmt* s, int i, const Cell& c);

// A SQL Server error raised by a function travels through SQLite's message as
// "tds:<number>:<severity>:<text>"; ErrorFromSqlite turns any SQLite failure
// into the error SQL Server would give.
void ResultError(sqlite3_context* ctx, const SqlError& e);
SqlError ErrorFromSqlite(sqlite3* db, int rc, const std::string& database);

}  // namespace tds
