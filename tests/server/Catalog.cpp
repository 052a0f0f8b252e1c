/*
 * Keeps SQL Server declarations that SQLite does not store in tables inside the database itself:
 * column types, procedure texts and table types. prepare must run on a connection before the calls
 * that read or write those tables. Column rows go to main or temp by the table's name, so a
 * #table's description disappears with the connection's temp database. Stmt finalizes each
 * prepared statement on every way out, thrown errors included.
 */
#include "Catalog.h"

#include <sqlite3.h>

#include "TdsText.h"

namespace tds {

// The result points into columns, so it lasts only until the vector changes or the TableDef is
// destroyed; null when no name matches.
const ColumnDef* TableDef::column(std::string_view n) const {
  for (const auto& c : columns)
    if (EqualsNoCase(c.name, n)) return &c;
  return nullptr;
}

namespace {

bool IsTemp(const std::string& table) { return !table.empty() && table[0] == '#'; }

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied before sqlite3_free, since the exception outlives SQLite's buffer.
    std::string m = err ? err : "catalog failure";
    sqlite3_free(err);
    throw SqlError(50000, 16, "catalog: " + m);
  }
}

struct Stmt {
  // When preparing fails SQLite leaves s null, so nothing leaks although a throwing constructor
  // skips the destructor.
  Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw SqlError(50000, 16, std::string("catalog: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(s); }
  // SQLITE_TRANSIENT makes SQLite copy the text, which lets callers bind temporaries such as
  // c.type.name(). Parameter numbers count from 1.
  void text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }
  sqlite3_stmt* s = nullptr;
};

std::string Schema(const std::string& table) { return IsTemp(table) ? "temp" : "main"; }

}  // namespace

void Catalog::prepare(sqlite3* db) {
  for (const char* schema : {"main", "temp"}) {
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + schema +
                      ".__tds_columns(tbl TEXT COLLATE NOCASE, ord INTEGER, name TEXT, type TEXT, "
                      "nullable INTEGER, ident INTEGER, PRIMARY KEY(tbl, ord))";
    Exec(db, sql.c_str());
  }
  Exec(db, "CREATE TABLE IF NOT EXISTS main.__tds_procedures(name TEXT COLLATE NOCASE PRIMARY KEY, params TEXT, body TEXT)");
  Exec(db, "CREATE TABLE IF NOT EXISTS main.__tds_types(name TEXT COLLATE NOCASE PRIMARY KEY, columns TEXT)");
}

// A plain INSERT: a second type of the same name, letter case aside, breaks the primary key and
// throws. addProcedure replaces the old row instead.
void Catalog::addTableType(sqlite3* db, const std::string& name, const std::string& columns) {
  Stmt st(db, "INSERT INTO main.__tds_types VALUES(?,?)");
  st.text(1, name);
  st.text(2, columns);
  if (sqlite3_step(st.s) != SQLITE_DONE) throw SqlError(50000, 16, std::string("catalog: ") + sqlite3_errmsg(db));
}

bool Catalog::removeTableType(sqlite3* db, const std::string& name) {
  Stmt st(db, "DELETE FROM main.__tds_types WHERE name = ?");
  st.text(1, name);
  sqlite3_step(st.s);
  return sqlite3_changes(db) > 0;
}

std::optional<std::string> Catalog::findTableType(sqlite3* db, const std::string& name) {
  Stmt st(db, "SELECT columns FROM main.__tds_types WHERE name = ?");
  st.text(1, name);
  if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
}

void Catalog::addProcedure(sqlite3* db, const ProcedureDef& proc) {
  Stmt st(db, "INSERT OR REPLACE INTO main.__tds_procedures VALUES(?,?,?)");
  st.text(1, proc.name);
  st.text(2, proc.parameters);
  st.text(3, proc.body);
  if (sqlite3_step(st.s) != SQLITE_DONE) throw SqlError(50000, 16, std::string("catalog: ") + sqlite3_errmsg(db));
}

bool Catalog::removeProcedure(sqlite3* db, const std::string& name) {
  Stmt st(db, "DELETE FROM main.__tds_procedures WHERE name = ?");
  st.text(1, name);
  sqlite3_step(st.s);
  return sqlite3_changes(db) > 0;
}

std::vector<ProcedureDef> Catalog::procedures(sqlite3* db) {
  Stmt st(db, "SELECT name, params, body FROM main.__tds_procedures ORDER BY name");
  std::vector<ProcedureDef> out;
  auto col = [&](int i) {
    auto t = sqlite3_column_text(st.s, i);
    return std::string(t ? reinterpret_cast<const char*>(t) : "");
  };
  while (sqlite3_step(st.s) == SQLITE_ROW) out.push_back({col(0), col(1), col(2)});
  return out;
}

std::optional<ProcedureDef> Catalog::findProcedure(sqlite3* db, const std::string& name) {
  for (auto& p : procedures(db))
    if (EqualsNoCase(p.name, name)) return p;
  return std::nullopt;
}

// Drops the old rows first, so describing a table again replaces its columns; ord then runs 0, 1,
// 2 in declaration order.
void Catalog::add(sqlite3* db, const TableDef& table) {
  remove(db, table.name);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const auto& c = table.columns[i];
    Stmt st(db, "INSERT INTO " + Schema(table.name) + ".__tds_columns VALUES(?,?,?,?,?,?)");
    st.text(1, table.name);
    sqlite3_bind_int(st.s, 2, static_cast<int>(i));
    st.text(3, c.name);
    st.text(4, c.type.name());
    sqlite3_bind_int(st.s, 5, c.nullable);
    sqlite3_bind_int(st.s, 6, c.identity);
    sqlite3_step(st.s);
  }
}

void Catalog::addColumn(sqlite3* db, const std::string& table, const ColumnDef& c) {
  // The aggregate gives one row even for a table with no columns yet: MAX(ord) is then NULL and
  // COALESCE starts at 0. After columns 0 to 2 the new one gets 3.
  Stmt st(db, "INSERT INTO " + Schema(table) + ".__tds_columns SELECT ?, COALESCE(MAX(ord) + 1, 0), ?, ?, ?, ? FROM " +
                  Schema(table) + ".__tds_columns WHERE tbl = ?");
  st.text(1, table);
  st.text(2, c.name);
  st.text(3, c.type.name());
  sqlite3_bind_int(st.s, 4, c.nullable);
  sqlite3_bind_int(st.s, 5, c.identity);
  st.text(6, table);
  sqlite3_step(st.s);
}

void Catalog::remove(sqlite3* db, const std::string& table) {
  Stmt st(db, "DELETE FROM " + Schema(table) + ".__tds_columns WHERE tbl = ?");
  st.text(1, table);
  sqlite3_step(st.s);
}

std::vector<std::string> Catalog::primaryKey(sqlite3* db, const std::string& table) {
  // pk is a column's 1-based place in the key and 0 outside it, so the order follows the key, not
  // the table.
  Stmt st(db, "SELECT name FROM pragma_table_info(?, ?) WHERE pk > 0 ORDER BY pk");
  st.text(1, table);
  st.text(2, Schema(table));
  std::vector<std::string> out;
  while (sqlite3_step(st.s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0)));
  return out;
}

std::optional<TableDef> Catalog::find(sqlite3* db, const std::string& table, const std::string& schema) {
  std::string s = schema.empty() ? Schema(table) : schema;
  Stmt st(db, "SELECT name, type, nullable, ident FROM " + s + ".__tds_columns WHERE tbl = ? ORDER BY ord");
  st.text(1, table);
  TableDef def;
  def.name = table;
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    ColumnDef c;
    c.name = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
    auto t = SqlType::parse(reinterpret_cast<const char*>(sqlite3_column_text(st.s, 1)));
    // A stored type that does not parse leaves its column out; with no column left the table
    // counts as not found.
    if (!t) continue;
    c.type = *t;
    c.nullable = sqlite3_column_int(st.s, 2) != 0;
    c.identity = sqlite3_column_int(st.s, 3) != 0;
    def.columns.push_back(std::move(c));
  }
  if (def.columns.empty()) return std::nullopt;
  return def;
}

}  // namespace tds
