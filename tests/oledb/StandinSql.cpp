/*
 * Runs T-SQL batches on one SQLite connection. A batch is tokenized, its "?" markers are numbered
 * as variables, and it is split into statements. A few forms (IF, savepoints, WAITFOR, procedure
 * and table type definitions) are handled here, while the rest are translated to SQLite SQL,
 * bound, stepped and turned into results. The transaction count is shared state: the begin, commit
 * and rollback methods set it, and both the IF handling and @@TRANCOUNT read it. Rows of a
 * table-valued marker must be put in their temporary table before the batch that names it runs.
 */
#include "StandinSql.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "Catalog.h"
#include "CatalogProcedures.h"
#include "StandinChanges.h"
#include "StandinCompact.h"
#include "StandinSchema.h"
#include "SqliteCells.h"
#include "StandinProvider.h"
#include "SqlTokenizer.h"
#include "SqlTranslator.h"
#include "TdsText.h"

namespace standin {

namespace {

// Finalizes the statement however the scope is left, so an exception while binding or stepping
// does not leak it. Finalizing a null pointer does nothing, which covers a failed prepare.
struct TStatementGuard {
  sqlite3_stmt* Stmt = nullptr;
  ~TStatementGuard() { sqlite3_finalize(Stmt); }
};

// False past the end of the tokens, so callers can test a position without checking the length
// first.
bool IsWord(const std::vector<tds::SqlToken>& t, size_t i, const char* word) { return i < t.size() && t[i].is(word); }

}  // namespace

TStandinDatabase::TStandinDatabase(const std::string& path) {
  const int rc = sqlite3_open_v2(path.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed here: the
    // destructor does not run for an object whose constructor throws.
    sqlite3_close_v2(FDb);
    FDb = nullptr;
    throw tds::SqlError(4060, 11, "Cannot open database \"" + path + "\".");
  }
  // A lock held by another connection is waited for up to 5 s before a statement fails as busy.
  sqlite3_busy_timeout(FDb, 5000);
  // Text is kept as exact UTF-16, as the test server keeps it (a new file only).
  sqlite3_exec(FDb, "PRAGMA encoding = 'UTF-16le'", nullptr, nullptr, nullptr);
  tds::RegisterFunctions(FDb, this);
  tds::Catalog::prepare(FDb);
}

TStandinDatabase::~TStandinDatabase() { sqlite3_close_v2(FDb); }

std::u16string TStandinDatabase::serverEdition() { return TStandinControl::Instance().ServerEdition; }

tds::Cell TStandinDatabase::globalValue(const std::string& name) {
  if (name == "@@TRANCOUNT") return tds::Cell::integer(FTranCount);
  if (name == "@@VERSION") return tds::Cell::str(u"Microsoft SQL Server (stand-in)");
  return tds::Cell::null();
}

void TStandinDatabase::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(FDb, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before SQLite's buffer is freed, since the exception outlives it.
    const std::string text = message ? message : "error";
    sqlite3_free(message);
    throw tds::SqlError(50000, 16, text);
  }
}

void TStandinDatabase::Begin() {
  Exec("BEGIN");
  // Set only after BEGIN succeeded, so a refused one leaves the count as it was. SQLite refuses a
  // BEGIN inside a transaction, so the count is 0 or 1.
  FTranCount = 1;
}

void TStandinDatabase::Commit() {
  Exec("COMMIT");
  FTranCount = 0;
}

void TStandinDatabase::Rollback() {
  Exec("ROLLBACK");
  FTranCount = 0;
}

std::vector<TStandinColumn> TStandinDatabase::ResultColumns(sqlite3_stmt* stmt,
                                                            const std::vector<tds::SelectItem>& items) {
  const int n = sqlite3_column_count(stmt);
  // The translator's items are matched to columns by position, which holds only when the counts
  // agree. With one item against five columns, names and types come from SQLite and the catalog
  // instead.
  const bool useItems = static_cast<int>(items.size()) == n;
  std::vector<TStandinColumn> columns(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    TStandinColumn& c = columns[static_cast<size_t>(i)];
    const auto* name = static_cast<const char16_t*>(sqlite3_column_name16(stmt, i));
    // SQLite names an unnamed expression by its own text, so such a column is given an empty name
    // here.
    c.Name = useItems && items[static_cast<size_t>(i)].anonymous ? u"" : std::u16string(name ? name : u"");
    std::optional<tds::SqlType> type;
    if (useItems) type = items[static_cast<size_t>(i)].type;
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* origin = sqlite3_column_origin_name(stmt, i);
    // Both names are null for a computed expression, which therefore gets no base table, base
    // column or key flag.
    if (table && origin) {
      c.BaseTable = tds::Utf8ToUtf16(table);
      c.BaseColumn = tds::Utf8ToUtf16(origin);
      int primaryKey = 0;
      if (sqlite3_table_column_metadata(FDb, nullptr, table, origin, nullptr, nullptr, nullptr, &primaryKey,
                                        nullptr) == SQLITE_OK)
        c.Key = primaryKey != 0;
    }
    // The catalog is asked only when the item brought no type. A column neither can type becomes
    // NVARCHAR(4000).
    if (!type && table && origin)
      if (auto def = tds::Catalog::find(FDb, table))
        if (const tds::ColumnDef* col = def->column(origin)) {
          type = col->type;
          c.Nullable = col->nullable;
          c.Identity = col->identity;
        }
    c.Type = type ? *type : tds::SqlType{tds::TypeKind::NVarChar, 4000};
  }
  return columns;
}

TStandinResult TStandinDatabase::RunStatement(const std::vector<tds::SqlToken>& tokens,
                                              std::vector<TStandinParam>& params) {
  std::vector<tds::SqlToken> t = tokens;
  // "SELECT @p = expr ..." and "SET @p = expr": the value goes to the marker.
  int target = -1;
  if (t.size() > 3 && (t[0].is("SELECT") || t[0].is("SET")) && t[1].kind == tds::TokKind::Variable &&
      t[2].isOp("=")) {
    // The digits after "@__p" count from 1 and the index from 0: "@__p3" gives target 2. Erasing
    // the variable and "=" leaves a plain SELECT of the expression, so "SET @__p3 = 1 + 1" runs as
    // "SELECT 1 + 1".
    target = std::stoi(t[1].text.substr(4)) - 1;
    t.erase(t.begin() + 1, t.begin() + 3);
    if (t[0].is("SET")) t[0].text = "SELECT";
  }
  tds::TranslateContext ctx;
  ctx.variable = [&params](const std::string& name) {
    return name.rfind("@__p", 0) == 0 ? std::stoi(name.substr(4)) - 1 : -1;
  };
  ctx.variableType = [&params](int i) { return std::optional<tds::SqlType>(params.at(static_cast<size_t>(i)).Type); };
  // Names the temporary table for a table-valued marker, as CreateParamTable returned it. A marker
  // without a table, or beyond the parameters, is reported as no table variable.
  ctx.tableVariable = [&params](const std::string& name) -> std::optional<std::string> {
    if (name.rfind("@__p", 0) != 0) return std::nullopt;
    const size_t i = std::stoul(name.substr(4)) - 1;
    if (i >= params.size() || params[i].Table.empty()) return std::nullopt;
    return params[i].Table;
  };
  ctx.table = [this](const std::string& name) { return tds::Catalog::find(FDb, name); };
  ctx.identityInsert = [](const std::string&) { return false; };
  tds::SqlTranslator translator(t, ctx);
  const tds::Translation tr = translator.statement(0, t.size());
  TStatementGuard guard;
  int rc = sqlite3_prepare_v2(FDb, tr.sql.c_str(), static_cast<int>(tr.sql.size()), &guard.Stmt, nullptr);
  if (rc != SQLITE_OK) throw tds::ErrorFromSqlite(FDb, rc, "standin");
  // The count is the highest parameter number, not how many are used: with only ?3 in the text it
  // is 3, and numbers 1 and 2 have no name and are skipped. The number in the name, less one,
  // picks the parameter.
  for (int i = 1; i <= sqlite3_bind_parameter_count(guard.Stmt); ++i) {
    const char* name = sqlite3_bind_parameter_name(guard.Stmt, i);
    if (!name || name[0] != '?') continue;
    const size_t index = static_cast<size_t>(std::stoi(name + 1) - 1);
    if (index < params.size()) tds::BindCell(guard.Stmt, i, params[index].Value);
  }
  TStandinResult result;
  const bool rows = sqlite3_column_count(guard.Stmt) > 0;
  if (rows) result.Columns = ResultColumns(guard.Stmt, tr.items);
  while ((rc = sqlite3_step(guard.Stmt)) == SQLITE_ROW) {
    if (!rows) continue;
    std::vector<tds::Cell> cells;
    for (int i = 0; i < sqlite3_column_count(guard.Stmt); ++i) cells.push_back(tds::CellFromColumn(guard.Stmt, i));
    result.Rows.push_back(std::move(cells));
  }
  if (rc != SQLITE_DONE) throw tds::ErrorFromSqlite(FDb, rc, "standin");
  // The last row's first cell is assigned, and a query without rows leaves the marker's value
  // alone. The caller gets an empty result instead of the rows.
  if (target >= 0) {
    if (static_cast<size_t>(target) < params.size() && !result.Rows.empty())
      params[static_cast<size_t>(target)].Value = result.Rows.back().front();
    return TStandinResult();
  }
  // Recorded only once the statement has run to its end, so a failed CREATE TABLE leaves no
  // catalog entry.
  if (tr.createdTable) tds::Catalog::add(FDb, *tr.createdTable);
  if (t[0].is("INSERT") || t[0].is("UPDATE") || t[0].is("DELETE")) result.RowsAffected = sqlite3_changes64(FDb);
  // Replaces the change count when a statement returns rows, so a changing statement that also
  // returns rows reports the number returned.
  if (rows) result.RowsAffected = static_cast<int64_t>(result.Rows.size());
  return result;
}

std::string TStandinDatabase::CreateParamTable(DB_UPARAMS ordinal, const TStandinResult& rows,
                                               const std::vector<uint16_t>& filled) {
  const std::string name = "__tvp_" + std::to_string(ordinal);
  // Takes a 0-based column index, while `filled` counts from 1.
  const auto isFilled = [&filled](size_t column) {
    return std::find(filled.begin(), filled.end(), column + 1) != filled.end();
  };
  // All columns are checked before the DROP below, so a refused call leaves the table of an
  // earlier execution in place.
  for (uint16_t column : filled)
    if (column == 0 || column > rows.Columns.size())
      throw tds::SqlError(50000, 16, "The table-valued parameter " + std::to_string(ordinal) + " names column " +
                                         std::to_string(column) + " to fill, which its type does not have.");
  std::string columns, markers;
  for (size_t i = 0; i < rows.Columns.size(); ++i) {
    if (rows.Columns[i].Identity && !isFilled(i))
      throw tds::SqlError(50000, 16, "The table-valued parameter " + std::to_string(ordinal) +
                                         " gives values for its identity column " +
                                         tds::Utf16ToUtf8(rows.Columns[i].Name) + ", which the server fills.");
    columns += (i ? ", " : "") + tds::QuoteIdent(tds::Utf16ToUtf8(rows.Columns[i].Name)) + " " + rows.Columns[i].Type.name();
    markers += i ? ", ?" : "?";
  }
  Exec("DROP TABLE IF EXISTS temp." + name);
  Exec("CREATE TEMP TABLE " + name + " (" + columns + ")");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(FDb, ("INSERT INTO temp." + name + " VALUES (" + markers + ")").c_str(), -1, &stmt,
                         nullptr) != SQLITE_OK)
    throw tds::ErrorFromSqlite(FDb, sqlite3_errcode(FDb), "standin");
  int64_t number = 0;
  for (const auto& row : rows.Rows) {
    // Counts rows, not filled cells: a filled identity column reads 1, 2, 3 in row order.
    ++number;
    for (size_t i = 0; i < row.size(); ++i) {
      const tds::Cell cell = !isFilled(i)                ? row[i]
                             : rows.Columns[i].Identity ? tds::Cell::integer(number)
                                                        : tds::Cell::null();
      tds::BindCell(stmt, static_cast<int>(i + 1), cell);
    }
    const int rc = sqlite3_step(stmt);
    // A stepped statement must be reset before the next row can be bound to it.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
      sqlite3_finalize(stmt);
      throw tds::ErrorFromSqlite(FDb, rc, "standin");
    }
  }
  sqlite3_finalize(stmt);
  return name;
}

std::vector<tds::SqlType> TStandinDatabase::DescribeMarkers(const std::u16string& text) {
  // The markers become the variables @__p1, @__p2, ... (not inside a literal).
  std::string named;
  int markers = 0;
  bool quoted = false;
  for (char ch : tds::Utf16ToUtf8(text)) {
    // A doubled quote inside a literal flips the flag twice and so stays inside: "a = ? AND b =
    // 'it''s ?'" has one marker. Working on UTF-8 bytes is sound because no byte of a multi-byte
    // character equals a quote or question mark.
    if (ch == '\'') quoted = !quoted;
    if (ch == '?' && !quoted) named += "@__p" + std::to_string(++markers);
    else named += ch;
  }
  std::vector<tds::SqlType> types(static_cast<size_t>(markers));
  const auto none = [](const std::string&) { return false; };
  for (const tds::UndeclaredParameter& p : tds::UndeclaredParameterTypes(FDb, named, none))
    types.at(static_cast<size_t>(std::stoi(p.name.substr(4)) - 1)) = p.type;
  return types;
}

std::vector<TStandinResult> TStandinDatabase::Execute(const std::u16string& text, std::vector<TStandinParam>& params,
                                                      const std::atomic<bool>* cancel) {
  const std::string source = tds::Utf16ToUtf8(text);
  // The compatibility views (sysobjects, sysindexes, ...) the core's own catalog queries read.
  if (tds::NamesCatalogViews(source)) tds::RefreshCatalogViews(FDb, "standin");
  if (NamesCompactKeyViews(source)) RefreshCompactKeyViews(FDb);
  std::vector<tds::SqlToken> tokens = tds::Tokenize(source);
  // Numbering runs through the whole batch, not per statement: in "UPDATE t SET a = ?; SELECT ?"
  // the second statement reads parameter 2.
  int marker = 0;
  for (tds::SqlToken& token : tokens)
    if (token.isOp("?")) {
      token.kind = tds::TokKind::Variable;
      token.text = "@__p" + std::to_string(++marker);
    }
  std::vector<TStandinResult> results;
  bool skip = false;
  for (const tds::Statement& st : tds::SplitStatements(tokens)) {
    const auto& t = st.tokens;
    // Comes before the skip test, so an empty statement does not use up the skip meant for the one
    // after an IF.
    if (t.empty()) continue;
    if (skip) {
      skip = false;
      continue;
    }
    if (t[0].is("IF")) {
      // Only the one condition the savepoint text carries is known here.
      skip = FTranCount != 0;
      continue;
    }
    if (t[0].is("SAVE") && IsWord(t, 1, "TRANSACTION") && t.size() > 2) {
      Exec("SAVEPOINT " + tds::QuoteIdent(t[2].text));
      continue;
    }
    if (t[0].is("ROLLBACK") && IsWord(t, 1, "TRANSACTION") && t.size() > 2) {
      // SQLite keeps the savepoint after ROLLBACK TO, so it can be rolled back to again, and the
      // transaction stays open with its count unchanged.
      Exec("ROLLBACK TO " + tds::QuoteIdent(t[2].text));
      continue;
    }
    if (t[0].is("WAITFOR") && t.size() > 2 && t[2].kind == tds::TokKind::String) {
      // '00:01:05' gives 65 seconds, waited as 6500 slices of 10 ms so that a cancel is noticed
      // within about one slice. Without a cancel flag the full time passes.
      const int seconds = std::stoi(t[2].text.substr(0, 2)) * 3600 + std::stoi(t[2].text.substr(3, 2)) * 60 +
                          std::stoi(t[2].text.substr(6, 2));
      for (int slice = 0; slice < seconds * 100; ++slice) {
        if (cancel && cancel->load()) throw TStandinCancelled();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // SQL Azure's list of a procedure's parameters: name, group, schema.
    if (t[0].is("EXEC") && IsWord(t, 1, "sys") && IsWord(t, 3, "sp_procedure_params_managed") && t.size() > 8) {
      // The tokens are EXEC, sys, dot, procedure, name, comma, group, comma, schema: the name is
      // at 4 and the schema at 8. The group number is not used.
      results.push_back(ProcedureParameters(FDb, u"", tds::Utf8ToUtf16(t[8].text), tds::Utf8ToUtf16(t[4].text), u""));
      continue;
    }
    // A procedure's body runs to the end of the batch: none of it runs now.
    if (DefineProcedure(FDb, source, t)) break;
    if (DefineTableType(FDb, source, t)) continue;
    TStandinResult result = RunStatement(t, params);
    if (!result.Columns.empty() || result.RowsAffected >= 0) results.push_back(std::move(result));
  }
  return results;
}

// Returns the count of the last result without columns, not a sum: an UPDATE of 3 rows followed by
// a DELETE of 2 gives 2. A batch with no such result gives 0.
int64_t TStandinDatabase::Execute(const std::u16string& text) {
  std::vector<TStandinParam> none;
  int64_t changed = 0;
  for (const TStandinResult& result : Execute(text, none))
    if (result.Columns.empty()) changed = result.RowsAffected;
  return changed;
}

}  // namespace standin
