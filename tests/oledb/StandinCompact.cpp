/*
 * Fills temporary tables that play the part of information schema views, rebuilding them from the
 * current tables at each refresh. NamesCompactKeyViews tells from a statement's text whether it
 * reads them. A refresh needs the temporary key usage and sysindexes tables to exist already, and
 * SQLite errors from Exec surface as std::runtime_error.
 */
#include "StandinCompact.h"

#include <sqlite3.h>

#include <stdexcept>

#include "Catalog.h"
#include "TdsText.h"

namespace standin {

namespace {

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string text = error ? error : "SQLite error";
    // The message belongs to SQLite and is freed only after it has been copied.
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

// Doubles quotes inside the text: O'Brien becomes 'O''Brien'.
std::string Literal(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

bool NamesCompactKeyViews(const std::string& source) {
  return tds::ToLowerAscii(source).find("referential_constraints") != std::string::npos;
}

void RefreshCompactKeyViews(sqlite3* db) {
  // Old rows are deleted first, so repeated calls do not pile up duplicates.
  Exec(db,
       "CREATE TEMP TABLE IF NOT EXISTS INFORMATION_SCHEMA_COLUMNS (TABLE_NAME TEXT, COLUMN_NAME TEXT, "
       "AUTOINC_INCREMENT INTEGER);"
       "CREATE TEMP TABLE IF NOT EXISTS INFORMATION_SCHEMA_REFERENTIAL_CONSTRAINTS (CONSTRAINT_NAME TEXT);"
       "DELETE FROM temp.INFORMATION_SCHEMA_COLUMNS; DELETE FROM temp.INFORMATION_SCHEMA_REFERENTIAL_CONSTRAINTS;"
       // Every key constraint that is no index's is a foreign key.
       "INSERT INTO temp.INFORMATION_SCHEMA_REFERENTIAL_CONSTRAINTS SELECT DISTINCT CONSTRAINT_NAME "
       "FROM temp.INFORMATION_SCHEMA_KEY_COLUMN_USAGE WHERE CONSTRAINT_NAME NOT IN (SELECT name FROM temp.sysindexes);");
  sqlite3_stmt* tables = nullptr;
  // In LIKE a bare underscore matches any character, hence the escapes.
  sqlite3_prepare_v2(db,
                     "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_\\_tds\\_%' "
                     "ESCAPE '\\' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                     -1, &tables, nullptr);
  // The inserts are collected and run once the query over the tables is finalized.
  std::string inserts;
  while (sqlite3_step(tables) == SQLITE_ROW) {
    const std::string table = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
    if (auto def = tds::Catalog::find(db, table))
      for (const tds::ColumnDef& column : def->columns)
        inserts += "INSERT INTO temp.INFORMATION_SCHEMA_COLUMNS VALUES (" + Literal(table) + ", " +
                   Literal(column.name) + ", " + (column.identity ? "1" : "NULL") + ");";
  }
  sqlite3_finalize(tables);
  Exec(db, inserts);
}

}  // namespace standin
