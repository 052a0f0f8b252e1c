#include "SqliteCells.h"

#include <cstring>

namespace tds {

Cell CellFromValue(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return Cell::integer(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return Cell::real(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      auto p = static_cast<const char16_t*>(sqlite3_value_text16(v));
      int n = sqlite3_value_bytes16(v) / 2;
      return Cell::str(std::u16string(p, static_cast<size_t>(n)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const uint8_t*>(sqlite3_value_blob(v));
      int n = sqlite3_value_bytes(v);
      return Cell::bytes(std::vector<uint8_t>(p, p + n));
    }
    default: return Cell::null();
  }
}

Cell CellFromColumn(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER: return Cell::integer(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: return Cell::real(sqlite3_column_double(s, i));
    case SQLITE_TEXT: {
      auto p = static_cast<const char16_t*>(sqlite3_column_text16(s, i));
      int n = sqlite3_column_bytes16(s, i) / 2;
      return Cell::str(std::u16string(p, static_cast<size_t>(n)));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
      int n = sqlite3_column_bytes(s, i);
      return Cell::bytes(p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>());
    }
    default: return Cell::null();
  }
}

void ResultCell(sqlite3_context* ctx, const Cell& c) {
  switch (c.kind) {
    case Cell::Integer: sqlite3_result_int64(ctx, c.i); break;
    case Cell::Real: sqlite3_result_double(ctx, c.d); break;
    case Cell::Text: sqlite3_result_text16(ctx, c.text.data(), static_cast<int>(c.text.size() * 2), SQLITE_TRANSIENT); break;
    case Cell::Blob: sqlite3_result_blob(ctx, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_TRANSIENT); break;
    default: sqlite3_result_null(ctx); break;
  }
}

void BindCell(sqlite3_stmt* s, int i, const Cell& c) {
  switch (c.kind) {
    case Cell::Integer: sqlite3_bind_int64(s, i, c.i); break;
    case Cell::Real: sqlite3_bind_double(s, i, c.d); break;
    case Cell::Text: sqlite3_bind_text16(s, i, c.text.data(), static_cast<int>(c.text.size() * 2), SQLITE_TRANSIENT); break;
    case Cell::Blob: sqlite3_bind_blob(s, i, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_TRANSIENT); break;
    default: sqlite3_bind_null(s, i); break;
  }
}

void ResultError(sqlite3_context* ctx, const SqlError& e) {
  std::string m = "tds:" + std::to_string(e.number) + ":" + std::to_string(e.severity) + ":" + e.what();
  sqlite3_result_error(ctx, m.c_str(), -1);
}

namespace {

// "T.c" of a constraint message, split in table and column.
void TableColumn(const std::string& s, std::string& table, std::string& column) {
  size_t dot = s.find('.');
  table = dot == std::string::npos ? s : s.substr(0, dot);
  column = dot == std::string::npos ? "" : s.substr(dot + 1);
  size_t comma = column.find(',');
  if (comma != std::string::npos) column.resize(comma);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

SqlError ErrorFromSqlite(sqlite3* db, int rc, const std::string& database) {
  std::string m = sqlite3_errmsg(db);
  if (StartsWith(m, "tds:")) {
    size_t a = m.find(':', 4), b = m.find(':', a + 1);
    return SqlError(std::stoi(m.substr(4, a - 4)), std::stoi(m.substr(a + 1, b - a - 1)), m.substr(b + 1));
  }
  std::string table, column;
  if (StartsWith(m, "no such table: ")) {
    std::string name = m.substr(15);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name = name.substr(dot + 1);
    return SqlError(208, 16, "Invalid object name '" + name + "'.");
  }
  if (StartsWith(m, "no such column: "))
    return SqlError(207, 16, "Invalid column name '" + m.substr(16) + "'.");
  if (StartsWith(m, "no such function: "))
    return SqlError(195, 15, std::string("'").append(m, 18) + "' is not a recognized built-in function name.");
  if (StartsWith(m, "UNIQUE constraint failed: ") || StartsWith(m, "PRIMARY KEY")) {
    TableColumn(m.substr(m.find(": ") + 2), table, column);
    return SqlError(2627, 14, "Violation of PRIMARY KEY constraint 'PK_" + table +
                                  "'. Cannot insert duplicate key in object 'dbo." + table + "'.");
  }
  if (StartsWith(m, "NOT NULL constraint failed: ")) {
    TableColumn(m.substr(28), table, column);
    return SqlError(515, 16, "Cannot insert the value NULL into column '" + column + "', table '" + database +
                                 ".dbo." + table + "'; column does not allow nulls. INSERT fails.", 2);
  }
  if (StartsWith(m, "CHECK constraint failed"))
    return SqlError(547, 16, "The statement conflicted with the CHECK constraint. " + m);
  if (StartsWith(m, "FOREIGN KEY constraint failed"))
    return SqlError(547, 16, "The statement conflicted with the FOREIGN KEY constraint.");
  if (StartsWith(m, "table ") && m.find("already exists") != std::string::npos) {
    std::string name = m.substr(6, m.find(' ', 6) - 6);
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    return SqlError(2714, 16, "There is already an object named '" + name + "' in the database.");
  }
  size_t near = m.find("near \"");
  if (near != std::string::npos && m.find("syntax error") != std::string::npos) {
    size_t end = m.find('"', near + 6);
    return SqlError(102, 15, "Incorrect syntax near '" + m.substr(near + 6, end - near - 6) + "'.");
  }
  if (m.find("syntax error") != std::string::npos || m.find("incomplete input") != std::string::npos)
    return SqlError(102, 15, "Incorrect syntax near the end of the batch.");
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    return SqlError(1222, 16, "Lock request time out period exceeded.");
  return SqlError(50000, 16, "SQLite: " + m);
}

}  // namespace tds
