/*
 * Copies values between SQLite and Cell in both directions, and rewords SQLite failures as SQL
 * Server errors. Values come in from function arguments or result columns and go out as function
 * results or bound parameters, with text carried as UTF-16 on each path. An SqlError raised inside
 * an SQL function is packed into SQLite's message text, and ErrorFromSqlite unpacks it once the
 * statement has failed. Other failures are recognised mostly by the wording of SQLite's message,
 * so the mapping depends on those exact English texts.
 */
#include "SqliteCells.h"

#include <cstring>
#include <set>
#include <vector>

#include "SqlTranslator.h"
#include "TdsText.h"

namespace tds {

// The kind follows the value's actual storage class, not a declared type. Text and blobs are
// copied, because SQLite's pointers do not outlive the value.
Cell CellFromValue(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return Cell::integer(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return Cell::real(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      // The text is fetched before its size, so that the size is that of the UTF-16 form. It
      // counts bytes: 6 bytes make 3 units.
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
      // SQLite gives a null pointer for a zero-length blob; it becomes an empty Blob cell, not a
      // Null one.
      return Cell::bytes(p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>());
    }
    default: return Cell::null();
  }
}

void ResultCell(sqlite3_context* ctx, const Cell& c) {
  switch (c.kind) {
    case Cell::Integer: sqlite3_result_int64(ctx, c.i); break;
    case Cell::Real: sqlite3_result_double(ctx, c.d); break;
    // The length is in bytes, so 5 units are passed as 10. SQLITE_TRANSIENT makes SQLite take its
    // own copy, since the cell may be gone before the result is read. Empty text stays text
    // because data() of a u16string is never null.
    case Cell::Text: sqlite3_result_text16(ctx, c.text.data(), static_cast<int>(c.text.size() * 2), SQLITE_TRANSIENT); break;
    // SQLite takes a null data pointer (an empty vector's) for NULL: zero bytes are a zero-length blob.
    case Cell::Blob:
      if (c.blob.empty()) sqlite3_result_zeroblob(ctx, 0);
      else sqlite3_result_blob(ctx, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_TRANSIENT);
      break;
    default: sqlite3_result_null(ctx); break;
  }
}

// Parameter positions count from 1 in SQLite, while the column index of CellFromColumn counts from
// 0.
void BindCell(sqlite3_stmt* s, int i, const Cell& c) {
  switch (c.kind) {
    case Cell::Integer: sqlite3_bind_int64(s, i, c.i); break;
    case Cell::Real: sqlite3_bind_double(s, i, c.d); break;
    case Cell::Text: sqlite3_bind_text16(s, i, c.text.data(), static_cast<int>(c.text.size() * 2), SQLITE_TRANSIENT); break;
    case Cell::Blob:
      if (c.blob.empty()) sqlite3_bind_zeroblob(s, i, 0);
      else sqlite3_bind_blob(s, i, c.blob.data(), static_cast<int>(c.blob.size()), SQLITE_TRANSIENT);
      break;
    default: sqlite3_bind_null(s, i); break;
  }
}

void ResultError(sqlite3_context* ctx, const SqlError& e) {
  // Number and severity stand before the free text, so colons inside the text do not disturb the
  // later split. The state is not packed and comes back as the default 1.
  std::string m = "tds:" + std::to_string(e.number) + ":" + std::to_string(e.severity) + ":" + e.what();
  sqlite3_result_error(ctx, m.c_str(), -1);
}

namespace {

// "T.c" of a constraint message, split in table and column.
void TableColumn(const std::string& s, std::string& table, std::string& column) {
  // "t.a, t.b" splits at its first dot into "t" and "a, t.b", and the latter is cut at the comma
  // to "a", so only the first column is kept. Without a dot the whole string is the table.
  size_t dot = s.find('.');
  table = dot == std::string::npos ? s : s.substr(0, dot);
  column = dot == std::string::npos ? "" : s.substr(dot + 1);
  size_t comma = column.find(',');
  if (comma != std::string::npos) column.resize(comma);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The name of the unique index made by CREATE UNIQUE INDEX on `table` over
// exactly `columns` ("t.a, t.b" as SQLite's constraint message lists them);
// empty when the duplicate is one of a PRIMARY KEY or UNIQUE constraint.
std::string CreatedUniqueIndex(sqlite3* db, const std::string& table, const std::string& columns) {
  // Names are compared as lower-case sets, so neither case nor column order matters: "t.B, t.a"
  // gives {a, b}.
  std::set<std::string> wanted;
  for (size_t at = 0; at < columns.size();) {
    size_t comma = columns.find(", ", at);
    std::string item = columns.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    // When the item has no dot, npos + 1 wraps to 0 and the whole item is kept.
    wanted.insert(ToLowerAscii(item.substr(item.find('.') + 1)));
    at = comma == std::string::npos ? columns.size() : comma + 2;
  }
  auto rows = [db](const std::string& sql) {
    std::vector<std::vector<std::string>> result;
    StmtGuard st;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st.s, nullptr) != SQLITE_OK) return result;
    while (sqlite3_step(st.s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st.s); ++i) {
        const unsigned char* text = sqlite3_column_text(st.s, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      result.push_back(std::move(row));
    }
    return result;
  };
  // index_list: seq, name, unique, origin ("c" for CREATE INDEX), partial.
  for (const auto& index : rows("PRAGMA index_list(" + QuoteIdent(table) + ")")) {
    if (index.size() < 4 || index[2] != "1" || index[3] != "c") continue;
    std::set<std::string> have;
    for (const auto& column : rows("PRAGMA index_info(" + QuoteIdent(index[1]) + ")"))
      if (column.size() >= 3) have.insert(ToLowerAscii(column[2]));
    // Only an equal set counts: an index on (a, b, c) does not explain a duplicate on (a, b).
    if (have == wanted) return index[1];
  }
  return {};
}

}  // namespace

SqlError ErrorFromSqlite(sqlite3* db, int rc, const std::string& database) {
  // The message is copied at once, because CreatedUniqueIndex runs statements on the same
  // connection, and they replace the text that sqlite3_errmsg points to.
  std::string m = sqlite3_errmsg(db);
  if (StartsWith(m, "tds:")) {
    // In "tds:208:16:Bad: x" the search starts after the prefix, so a is 7 and b is 10. That gives
    // number 208, severity 16 and the text "Bad: x".
    size_t a = m.find(':', 4), b = m.find(':', a + 1);
    return SqlError(std::stoi(m.substr(4, a - 4)), std::stoi(m.substr(a + 1, b - a - 1)), m.substr(b + 1));
  }
  std::string table, column;
  if (StartsWith(m, "no such table: ")) {
    std::string name = m.substr(15);
    size_t dot = name.find('.');
    // A schema prefix is dropped, so "main.T" is reported as "T".
    if (dot != std::string::npos) name = name.substr(dot + 1);
    return SqlError(208, 16, "Invalid object name '" + name + "'.");
  }
  if (StartsWith(m, "no such column: "))
    return SqlError(207, 16, "Invalid column name '" + m.substr(16) + "'.");
  if (StartsWith(m, "no such function: "))
    return SqlError(195, 15, std::string("'").append(m, 18) + "' is not a recognized built-in function name.");
  if (StartsWith(m, "UNIQUE constraint failed: ") || StartsWith(m, "PRIMARY KEY")) {
    const std::string columns = m.substr(m.find(": ") + 2);
    TableColumn(columns, table, column);
    const std::string index = CreatedUniqueIndex(db, table, columns);
    // A match means a separately created index and gives 2601 with its name. Otherwise the
    // constraint name is composed as PK_ plus the table, also for a UNIQUE constraint.
    if (!index.empty())
      return SqlError(2601, 14, "Cannot insert duplicate key row in object 'dbo." + table + "' with unique index '" +
                                    index + "'.");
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
    // The name runs from after "table " to the next space; surrounding double quotes are then
    // removed, so "\"t\"" becomes "t".
    std::string name = m.substr(6, m.find(' ', 6) - 6);
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    return SqlError(2714, 16, "There is already an object named '" + name + "' in the database.");
  }
  size_t near = m.find("near \"");
  if (near != std::string::npos && m.find("syntax error") != std::string::npos) {
    size_t end = m.find('"', near + 6);
    const std::string word = m.substr(near + 6, end - near - 6);
    // The test uses SQLite's own keyword list, so a word reserved only in SQL Server gets 102, not
    // 156.
    if (sqlite3_keyword_check(word.c_str(), static_cast<int>(word.size())))
      return SqlError(156, 15, "Incorrect syntax near the keyword '" + ToUpperAscii(word) + "'.");
    return SqlError(102, 15, "Incorrect syntax near '" + word + "'.");
  }
  if (m.find("syntax error") != std::string::npos || m.find("incomplete input") != std::string::npos)
    return SqlError(102, 15, "Incorrect syntax near the end of the batch.");
  // The result code is consulted only after the message patterns above have failed to match.
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
    return SqlError(1222, 16, "Lock request time out period exceeded.");
  return SqlError(50000, 16, "SQLite: " + m);
}

}  // namespace tds
