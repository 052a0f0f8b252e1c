// Server cursors as SQL Server offers them over RPC: sp_cursoropen (and the
// prepared forms), sp_cursorfetch, sp_cursor (positioned changes),
// sp_cursoroption and sp_cursorclose.
//
// A cursor over one table follows the table's SQLite rowids: a keyset cursor
// keeps the rowids of its rows at open and reads each row again when fetching
// it (a row deleted since shows as missing), a dynamic or forward-only cursor
// runs its statement again at each fetch. Other statements get a static
// cursor, which keeps the rows themselves and is read-only. Every fetched row
// ends with the hidden int column ROWSTAT.
#include <sqlite3.h>

#include <algorithm>

#include "Catalog.h"
#include "CatalogProcedures.h"
#include "Session.h"
#include "SqliteCells.h"
#include "TdsText.h"

namespace tds {

namespace {

enum ScrollOption : int32_t {
  kKeyset = 0x1, kDynamic = 0x2, kForwardOnly = 0x4, kStatic = 0x8, kFastForward = 0x10, kKinds = 0x1F,
  kParameterized = 0x1000, kAutoFetch = 0x2000, kAutoClose = 0x4000, kCheckAcceptedTypes = 0x8000,
};
// With kCheckAcceptedTypes, the kinds the client accepts instead: the kind bits shifted up.
constexpr int kAcceptableShift = 16;
enum Concurrency : int32_t { kReadOnly = 0x1, kScrollLocks = 0x2, kOptimistic = 0x4, kOptimisticValues = 0x8 };
enum FetchType : int32_t {
  kFirst = 0x1, kNext = 0x2, kPrev = 0x4, kLast = 0x8, kAbsolute = 0x10, kRelative = 0x20, kRefresh = 0x40,
  kInfo = 0x80, kPrevNoAdjust = 0x100, kSkipUpdateCheck = 0x200,
};
enum CursorOp : int32_t {
  kOpUpdate = 0x1, kOpDelete = 0x2, kOpInsert = 0x4, kOpRefresh = 0x8, kOpLock = 0x10, kOpSetPosition = 0x20,
  kOpAbsolute = 0x40,
};
enum OptionCode : int32_t { kTextPtrOnly = 1, kCursorName = 2, kTextData = 3, kScrollOpt = 4, kCcOpt = 5, kRowCount = 6 };
enum RowStatus : int32_t { kRowSucceeded = 1, kRowMissing = 2 };
// Return status of a fetch that closed a cursor opened with AUTO_CLOSE.
constexpr int32_t kAutoClosed = 0x10;
constexpr int32_t kDefaultFetchRows = 20;
// The base table's rowid, the last column of a cursor's statement.
constexpr const char* kRowid = "__tds_rowid";

int32_t LowestBit(int32_t v) { return v & -v; }

// A cursor reads and changes the database it was opened in, whatever USE said since.
struct DatabaseScope {
  std::string& current;
  std::string outer;
  DatabaseScope(std::string& session, const std::string& cursor) : current(session), outer(session) { current = cursor; }
  ~DatabaseScope() { current = outer; }
  DatabaseScope(const DatabaseScope&) = delete;
  DatabaseScope& operator=(const DatabaseScope&) = delete;
};

std::optional<int32_t> IntParam(const RpcCall& call, size_t i) {
  if (i >= call.params.size() || (call.params[i].status & kParamDefault) || call.params[i].value.kind != Cell::Integer)
    return std::nullopt;
  return static_cast<int32_t>(call.params[i].value.i);
}

std::string TextParam(const RpcCall& call, size_t i, const char* name) {
  if (i >= call.params.size() || (call.params[i].status & kParamDefault))
    throw SqlError(201, 16, "Procedure or function '" + call.name + "' expects parameter '" + name + "', which was not supplied.", 4);
  const Cell& v = call.params[i].value;
  if (v.kind != Cell::Text && !v.isNull())
    throw SqlError(214, 16, "Procedure expects parameter '" + std::string(name) + "' of type 'ntext/nchar/nvarchar'.", 2);
  return Utf16ToUtf8(v.text);
}

bool SameCells(const std::vector<Cell>& a, const std::vector<Cell>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Cell& x, const Cell& y) {
    return x.kind == y.kind && x.i == y.i && x.d == y.d && x.text == y.text && x.blob == y.blob;
  });
}

bool IsName(const SqlToken& t) { return t.kind == TokKind::Word || t.kind == TokKind::Quoted; }

// Index after "[db.][owner.]name" starting at i.
size_t SkipName(const std::vector<SqlToken>& t, size_t i) {
  while (i < t.size() && IsName(t[i])) {
    if (++i < t.size() && t[i].kind == TokKind::Dot) ++i; else break;
  }
  return i;
}

// A statement that gives rows to a cursor: one SELECT without INTO.
bool IsCursorSelect(const std::vector<Statement>& all) {
  if (all.size() != 1 || all[0].tokens.empty() || !all[0].tokens[0].is("select")) return false;
  return std::none_of(all[0].tokens.begin(), all[0].tokens.end(), [](const SqlToken& t) { return t.is("into"); });
}

const char* FetchTypeName(int32_t type) {
  switch (type) {
    case kFirst: return "FIRST";
    case kPrev: case kPrevNoAdjust: return "PREV";
    case kLast: return "LAST";
    case kAbsolute: return "ABSOLUTE";
    case kRelative: return "RELATIVE";
    default: return "REFRESH";
  }
}

}  // namespace

std::vector<Session::CursorRow> Session::cursorRows(ServerCursor& c, const std::string& sql, const Cell* key) {
  VariableScope scope(vars_, c.vars);
  DatabaseScope database(database_, c.database);
  StmtGuard g{prepare(sql)};
  bindVariables(g.s);
  if (key) BindCell(g.s, sqlite3_bind_parameter_index(g.s, ":key"), *key);
  int n = sqlite3_column_count(g.s);
  int values = c.table.empty() ? n : n - 1;
  std::vector<CursorRow> rows;
  int rc;
  while ((rc = sqlite3_step(g.s)) == SQLITE_ROW) {
    CursorRow r;
    for (int i = 0; i < values; ++i) r.cells.push_back(CellFromColumn(g.s, i));
    if (values < n) r.key = sqlite3_column_int64(g.s, values);
    rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) throw ErrorFromSqlite(db(), rc, database_);
  return rows;
}

Session::CursorRow Session::rereadRow(ServerCursor& c, int64_t key) {
  Cell k = Cell::integer(key);
  std::vector<CursorRow> rows = cursorRows(c, c.reread, &k);
  if (!rows.empty()) return rows[0];
  CursorRow missing{key, std::vector<Cell>(c.cols.size() - 1), true};
  return missing;
}

void Session::sendCursorRows(const ServerCursor& c, const std::vector<CursorRow>& rows, bool withRows) {
  beforeToken();
  tokens().colMetadata(c.cols);
  std::vector<std::vector<std::u16string>> tables;
  if (!c.table.empty()) tables.push_back(c.tableParts);
  tokens().tabName(tables);
  tokens().colInfo(c.origins);
  for (const CursorRow& r : rows) {
    std::vector<Cell> cells = r.cells;
    cells.push_back(Cell::integer(r.missing ? kRowMissing : kRowSucceeded));
    tokens().row(c.cols, cells);
    rowProduced();
  }
  done(withRows ? kDoneCount : 0, kCmdSelect, rows.size());
}

int32_t Session::openCursor(const RpcCall& call, const std::string& declarations, const std::string& statement,
                            size_t firstValue, CursorOptions& o, int32_t& status) {
  ServerCursor c;
  c.database = database_;
  std::vector<Declared> declared;
  std::vector<size_t> source;
  c.vars = bindParameters(call, declarations, statement, firstValue, false, declared, source);
  std::vector<SqlToken> t = Tokenize(statement);
  std::vector<Statement> all = SplitStatements(t);
  if (!IsCursorSelect(all)) {
    // No rows to keep: SQL Server runs such a statement as it is.
    info(16954, "Executing SQL directly; no cursor.", 1, 10);
    runWithVariables(c.vars, statement);
    dropTableVariables(c.vars);
    o = {};
    return 0;
  }
  const std::vector<SqlToken>& st = all[0].tokens;
  std::optional<BrowseTable> b;
  {
    VariableScope scope(vars_, c.vars);
    b = browseTable(st);
    TranslateContext ctx = translateContext();
    Translation tr;
    if (b) {
      // ", alias.rowid AS __tds_rowid" at the end of the select list.
      std::vector<SqlToken> keyed = st;
      int line = st[b->from].line;
      keyed.insert(keyed.begin() + static_cast<std::ptrdiff_t>(b->from),
                   {SqlToken{TokKind::Comma, ",", line}, SqlToken{TokKind::Quoted, b->alias, line},
                    SqlToken{TokKind::Dot, ".", line}, SqlToken{TokKind::Word, "rowid", line},
                    SqlToken{TokKind::Word, "AS", line}, SqlToken{TokKind::Word, kRowid, line}});
      tr = SqlTranslator(keyed, ctx).statement(0, keyed.size());
      if (!tr.items.empty()) tr.items.resize(tr.items.size() + 1);
      // The re-read of one row: the select list over the whole table, without TOP, WHERE or ORDER BY.
      size_t fromEnd = SkipName(keyed, b->from + 7);
      if (fromEnd < keyed.size() && keyed[fromEnd].is("as")) ++fromEnd;
      if (fromEnd < keyed.size() && IsName(keyed[fromEnd]) && !keyed[fromEnd].is("where") && !keyed[fromEnd].is("order") &&
          !keyed[fromEnd].is("option"))
        ++fromEnd;
      std::vector<SqlToken> whole(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(fromEnd));
      if (whole.size() > 2 && whole[1].is("top")) {
        SqlTranslator scan(whole, ctx);
        size_t end = whole[2].kind == TokKind::LParen ? scan.matching(2, whole.size()) + 1 : 3;
        whole.erase(whole.begin() + 1, whole.begin() + static_cast<std::ptrdiff_t>(end));
      }
      c.reread = "SELECT * FROM (" + SqlTranslator(whole, ctx).statement(0, whole.size()).sql + ") WHERE " + kRowid + " = :key";
      c.table = b->table;
      c.tableParts = b->parts;
    } else {
      tr = SqlTranslator(st, ctx).statement(0, st.size());
    }
    c.select = tr.sql;
    StmtGuard g{prepare(tr.sql)};
    bindVariables(g.s);
    int rc = sqlite3_step(g.s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw ErrorFromSqlite(db(), rc, database_);
    c.cols = resultColumns(g.s, rc, tr.items);
    if (b) {
      c.cols.pop_back();
      b->hidden = 0;
      c.origins = columnOrigins(g.s, c.cols, *b);
    } else {
      c.origins.assign(c.cols.size(), ColumnOrigin{0, ColumnOrigin::kExpression, {}});
    }
  }
  for (ColumnInfo& col : c.cols) col.nullable = true;  // a missing row's values are NULL
  c.cols.push_back(ColumnInfo{u"ROWSTAT", SqlType{TypeKind::Int}, false, false, {}});
  c.origins.push_back(ColumnOrigin{0, ColumnOrigin::kExpression | ColumnOrigin::kHidden, {}});

  // The kind SQL Server would open: without one base table there are no keys to
  // follow, so no keyset; then a kind the client accepts, where it says which.
  int32_t kind = LowestBit(o.scroll & kKinds);
  if (!kind) kind = kKeyset;
  int32_t openable = b ? kKinds : kKinds & ~kKeyset;
  if (!(kind & openable)) kind = kStatic;
  int32_t accepted = (o.scroll >> kAcceptableShift) & openable;
  if ((o.scroll & kCheckAcceptedTypes) && !(kind & accepted) && accepted) kind = LowestBit(accepted);
  int32_t concurrency = LowestBit(o.concurrency & 0xF);
  if (!concurrency || !b || kind == kStatic || kind == kFastForward) concurrency = kReadOnly;
  c.scroll = kind | (o.scroll & kAutoClose);
  c.concurrency = concurrency;
  if (kind == kStatic || kind == kKeyset) {
    c.rows = cursorRows(c, c.select, nullptr);
    if (kind == kKeyset)
      for (CursorRow& r : c.rows) r.cells.clear();
  }
  int32_t autoFetchRows = o.rowcount > 0 ? o.rowcount : kDefaultFetchRows;
  bool autoFetch = o.scroll & kAutoFetch;
  o.scroll = kind;
  o.concurrency = concurrency;
  o.rowcount = kind == kStatic || kind == kKeyset ? static_cast<int32_t>(c.rows.size()) : -1;
  int32_t handle = nextCursor_++;
  if (!autoFetch) sendCursorRows(c, {}, false);  // the result's description
  cursors_[handle] = std::move(c);
  if (autoFetch) {
    int32_t rownum = 0;
    status = fetchCursor(handle, kNext, rownum, autoFetchRows);
  }
  return handle;
}

Session::ServerCursor& Session::cursor(const RpcCall& call, size_t index) {
  std::optional<int32_t> handle = IntParam(call, index);
  auto it = handle ? cursors_.find(*handle) : cursors_.end();
  if (it == cursors_.end()) throw SqlError(16945, 16, "The cursor was not declared.", 2);
  return it->second;
}

int32_t Session::fetchCursor(int32_t handle, int32_t type, int32_t& rownum, int32_t& nrows) {
  auto it = cursors_.find(handle);
  if (it == cursors_.end()) throw SqlError(16945, 16, "The cursor was not declared.", 2);
  ServerCursor& c = it->second;
  bool kept = c.scroll & (kStatic | kKeyset);
  std::vector<CursorRow> current;
  if (!kept) current = cursorRows(c, c.select, nullptr);
  int64_t total = kept ? static_cast<int64_t>(c.rows.size()) : static_cast<int64_t>(current.size());
  type &= ~kSkipUpdateCheck;
  if ((c.scroll & (kForwardOnly | kFastForward)) && type != kNext && type != kInfo)
    throw SqlError(16911, 16, std::string("fetch: The fetch type ") + FetchTypeName(type) + " cannot be used with forward only cursors.");
  c.first = std::min(c.first, total + 1);
  if (type == kInfo) {
    rownum = c.first == 0 ? 0 : c.first > total ? -1 : kept ? static_cast<int32_t>(c.first) : 1;
    nrows = kept ? static_cast<int32_t>(total) : -1;
    return 0;
  }
  int64_t want = nrows < 0 ? kDefaultFetchRows : nrows;
  int64_t start = 0;
  switch (type) {
    case kFirst: start = 1; break;
    case kNext: start = c.first + std::max<int64_t>(static_cast<int64_t>(c.buffer.size()), 1); break;
    case kPrev:
    case kPrevNoAdjust: start = c.first <= 1 ? 0 : std::max<int64_t>(1, c.first - want); break;
    case kLast: start = std::max<int64_t>(1, total - want + 1); break;
    case kAbsolute: start = rownum >= 0 ? rownum : total + rownum + 1; break;
    case kRelative: start = c.first + rownum; break;
    case kRefresh:
      start = c.first;
      want = static_cast<int64_t>(c.buffer.size());
      break;
    default: throw SqlError(16902, 16, "sp_cursorfetch: The value of the parameter 'fetchtype' is invalid.");
  }
  start = std::clamp<int64_t>(start, 0, total + 1);
  // Without rows the cursor stops just before the row: the next NEXT or RELATIVE counts from there.
  c.first = want == 0 ? std::max<int64_t>(start - 1, 0) : start;
  c.buffer.clear();
  for (int64_t i = start; i >= 1 && i <= total && i < start + want; ++i) {
    const CursorRow& r = kept ? c.rows[static_cast<size_t>(i - 1)] : current[static_cast<size_t>(i - 1)];
    c.buffer.push_back(c.scroll & kKeyset ? rereadRow(c, r.key) : r);
  }
  sendCursorRows(c, c.buffer, true);
  if ((c.scroll & kAutoClose) && static_cast<int64_t>(c.buffer.size()) < want) {
    dropTableVariables(c.vars);
    cursors_.erase(it);
    return kAutoClosed;
  }
  return 0;
}

void Session::runWithVariables(std::vector<Variable>& scope, const std::string& tsql) {
  VariableScope swap(vars_, scope);
  runStatements(tsql);
}

// sp_cursor cursor, optype, rownum [, table] [, values]: a change to rows of the
// last fetch (rownum 1..n, 0 for all of them) or, with ABSOLUTE, to a row of
// the keyset; values name the columns (@column = value) or are the text of a
// SET / VALUES clause.
void Session::positionedChange(const RpcCall& call) {
  ServerCursor& c = cursor(call, 0);
  int32_t op = IntParam(call, 1).value_or(0);
  int32_t rownum = IntParam(call, 2).value_or(0);
  if ((op & (kOpUpdate | kOpDelete | kOpInsert)) && c.concurrency == kReadOnly)
    throw SqlError(16929, 16, "The cursor is READ ONLY.");
  std::vector<CursorRow*> targets;
  CursorRow absolute;
  if (op & kOpAbsolute) {
    if (!(c.scroll & kKeyset) || rownum < 1 || rownum > static_cast<int32_t>(c.rows.size()))
      throw SqlError(16931, 16, "There is no row " + std::to_string(rownum) + " in the cursor.");
    absolute = rereadRow(c, c.rows[static_cast<size_t>(rownum - 1)].key);
    targets.push_back(&absolute);
  } else if (rownum == 0) {
    for (CursorRow& r : c.buffer) targets.push_back(&r);
  } else if (rownum > 0 && rownum <= static_cast<int32_t>(c.buffer.size())) {
    targets.push_back(&c.buffer[static_cast<size_t>(rownum - 1)]);
  }
  if (targets.empty() && (op & (kOpUpdate | kOpDelete | kOpRefresh | kOpLock)))
    throw SqlError(16931, 16, "There are no rows in the current fetch buffer.");

  // The values: @column = value parameters, or SET / VALUES text. The table
  // parameter before them may be left out.
  std::vector<Variable> values;
  std::vector<std::string> columns;
  std::string text;
  std::optional<TableDef> def = Catalog::find(db(), c.table);
  size_t first = 3;
  if (first < call.params.size() && (call.params[first].name.empty() || !def || !def->column(call.params[first].name.substr(1))))
    ++first;
  for (size_t i = first; i < call.params.size(); ++i) {
    const RpcParam& p = call.params[i];
    if (p.status & kParamDefault) continue;
    if (p.name.empty()) {
      if (p.value.kind != Cell::Text) throw SqlError(16930, 16, "The values of sp_cursor must name their columns or be text.");
      text += (text.empty() ? "" : ", ") + Utf16ToUtf8(p.value.text);
      continue;
    }
    columns.push_back(p.name.substr(1));
    values.push_back({"@__tds_value" + std::to_string(values.size() + 1), p.type, p.value, {}});
  }
  auto clause = [&](const char* first, const char* second) {
    std::vector<SqlToken> t = Tokenize(text);
    size_t i = 0;
    if (i < t.size() && t[i].is(first)) {
      ++i;
      if (i < t.size() && t[i].is("into")) ++i;
      i = SkipName(t, i);
    }
    if (i < t.size() && t[i].is(second)) ++i;
    return i < t.size() ? text.substr(t[i].offset) : std::string();
  };
  std::string table = Bracketed(c.table);
  std::vector<Variable> scope = c.vars;
  scope.insert(scope.end(), values.begin(), values.end());
  auto run = [&](const std::string& tsql) {
    DatabaseScope database(database_, c.database);
    runWithVariables(scope, tsql);
  };

  if (op & kOpInsert) {
    if (!columns.empty()) {
      std::string names, refs;
      for (size_t i = 0; i < columns.size(); ++i) {
        names += (i ? ", " : "") + Bracketed(columns[i]);
        refs += (i ? ", " : "") + values[i].name;
      }
      run("INSERT INTO " + table + " (" + names + ") VALUES (" + refs + ")");
    } else {
      run("INSERT INTO " + table + " VALUES " + clause("insert", "values"));
    }
  }
  for (CursorRow* row : targets) {
    if (op & (kOpUpdate | kOpDelete)) {
      // Optimistic concurrency: the row must be as the fetch saw it.
      CursorRow now = rereadRow(c, row->key);
      bool changed = now.missing || ((c.concurrency & (kOptimistic | kOptimisticValues)) && !SameCells(now.cells, row->cells));
      if (changed) throw SqlError(16934, 16, "Optimistic concurrency check failed. The row was modified outside of this cursor.");
      std::string where = " WHERE rowid = " + std::to_string(row->key);
      if (op & kOpDelete) {
        run("DELETE FROM " + table + where);
      } else if (!columns.empty()) {
        std::string set;
        for (size_t i = 0; i < columns.size(); ++i) set += (i ? ", " : "") + Bracketed(columns[i]) + " = " + values[i].name;
        run("UPDATE " + table + " SET " + set + where);
      } else {
        run("UPDATE " + table + " SET " + clause("update", "set") + where);
      }
    }
    // Rows without a base table (a static cursor over a join) stay as fetched.
    if ((op & (kOpUpdate | kOpDelete | kOpRefresh)) && !c.reread.empty()) *row = rereadRow(c, row->key);
  }
  if (op & kOpRefresh) {
    std::vector<CursorRow> refreshed;
    for (CursorRow* row : targets) refreshed.push_back(*row);
    sendCursorRows(c, refreshed, true);
  }
}

bool Session::cursorProcedure(const RpcCall& call, int32_t& status, std::vector<OutputValue>& outputs) {
  std::string n = SplitProcedureName(call.name).name;
  if (n.rfind("sp_cursor", 0) != 0) return false;
  status = 0;
  auto out = [&](size_t i, int64_t v) { outputs.push_back({i, SqlType{TypeKind::Int}, Cell::integer(v)}); };
  auto open = [&](size_t cursorAt, size_t optionsAt, const std::string& declarations, const std::string& statement,
                  size_t firstValue, CursorOptions o) {
    int32_t handle = openCursor(call, declarations, statement, firstValue, o, status);
    out(cursorAt, handle);
    out(optionsAt, o.scroll);
    out(optionsAt + 1, o.concurrency);
    out(optionsAt + 2, o.rowcount);
  };
  if (n == "sp_cursoropen") {
    // cursor OUTPUT, stmt, scrollopt, ccopt, rowcount [, paramdef, values ...]
    CursorOptions o{IntParam(call, 2).value_or(kKeyset), IntParam(call, 3).value_or(kReadOnly), IntParam(call, 4).value_or(0)};
    std::string declarations = o.scroll & kParameterized ? TextParam(call, 5, "@paramdef") : "";
    open(0, 2, declarations, TextParam(call, 1, "@stmt"), 6, o);
  } else if (n == "sp_cursorprepare") {
    // handle OUTPUT, params, stmt, options [, scrollopt [, ccopt]]
    PreparedCursor p{TextParam(call, 1, "@params"), TextParam(call, 2, "@stmt"), IntParam(call, 4).value_or(kKeyset),
                     IntParam(call, 5).value_or(kReadOnly)};
    int32_t handle = nextHandle_++;
    preparedCursors_[handle] = p;
    out(0, handle);
    out(4, p.scroll);
    out(5, p.concurrency);
  } else if (n == "sp_cursorexecute") {
    // handle, cursor OUTPUT [, scrollopt [, ccopt [, rowcount [, values ...]]]]
    std::optional<int32_t> handle = IntParam(call, 0);
    auto it = handle ? preparedCursors_.find(*handle) : preparedCursors_.end();
    if (it == preparedCursors_.end())
      throw SqlError(8179, 16, "Could not find prepared statement with handle " + (handle ? std::to_string(*handle) : "NULL") + ".");
    PreparedCursor p = it->second;
    CursorOptions o{IntParam(call, 2).value_or(p.scroll), IntParam(call, 3).value_or(p.concurrency), IntParam(call, 4).value_or(0)};
    open(1, 2, p.declarations, p.statement, 5, o);
  } else if (n == "sp_cursorprepexec") {
    // handle OUTPUT, cursor OUTPUT, params, stmt, [options,] scrollopt, ccopt, rowcount OUTPUT [, values ...]:
    // with options the rowcount is the eighth parameter, the first output after the statement's own.
    size_t at = call.params.size() > 7 && call.params[7].output() && call.params[7].name.empty() ? 5 : 4;
    PreparedCursor p{TextParam(call, 2, "@params"), TextParam(call, 3, "@stmt"), IntParam(call, at).value_or(kKeyset),
                     IntParam(call, at + 1).value_or(kReadOnly)};
    int32_t handle = nextHandle_++;
    preparedCursors_[handle] = p;
    out(0, handle);
    open(1, at, p.declarations, p.statement, at + 3, {p.scroll, p.concurrency, IntParam(call, at + 2).value_or(0)});
  } else if (n == "sp_cursorunprepare") {
    std::optional<int32_t> handle = IntParam(call, 0);
    if (!handle || !preparedCursors_.erase(*handle))
      throw SqlError(8179, 16, "Could not find prepared statement with handle " + (handle ? std::to_string(*handle) : "NULL") + ".");
  } else if (n == "sp_cursorfetch") {
    // cursor, fetchtype, rownum, nrows: INFO gives back the position and the row count.
    int32_t type = IntParam(call, 1).value_or(kNext);
    int32_t rownum = IntParam(call, 2).value_or(0);
    int32_t nrows = IntParam(call, 3).value_or(kDefaultFetchRows);
    status = fetchCursor(IntParam(call, 0).value_or(0), type, rownum, nrows);
    if (type == kInfo) {
      out(2, rownum);
      out(3, nrows);
    }
  } else if (n == "sp_cursor") {
    positionedChange(call);
  } else if (n == "sp_cursoroption") {
    ServerCursor& c = cursor(call, 0);
    int32_t code = IntParam(call, 1).value_or(0);
    switch (code) {
      case kTextPtrOnly:
      case kTextData: break;  // text values always come whole
      case kCursorName: TextParam(call, 2, "@value"); break;
      case kScrollOpt: out(2, c.scroll & kKinds); break;
      case kCcOpt: out(2, c.concurrency); break;
      case kRowCount: out(2, c.scroll & (kStatic | kKeyset) ? static_cast<int32_t>(c.rows.size()) : -1); break;
      default: throw SqlError(16902, 16, "sp_cursoroption: The value of the parameter 'code' is invalid.");
    }
  } else if (n == "sp_cursorclose") {
    ServerCursor& c = cursor(call, 0);
    dropTableVariables(c.vars);
    cursors_.erase(IntParam(call, 0).value_or(0));
  } else {
    return false;
  }
  return true;
}

}  // namespace tds
