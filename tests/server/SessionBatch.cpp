// Execution of SQL batches: statement by statement, over SQLite.
#include <sqlite3.h>

#include <chrono>

#include "Catalog.h"
#include "CatalogProcedures.h"
#include "Session.h"
#include "SqliteCells.h"
#include "TdsTestServer.h"
#include "TdsText.h"

namespace tds {

namespace {

// SQL Server's message number for the victim of a deadlock.
constexpr int kDeadlockVictim = 1205;
// From this severity up an error ends the session.
constexpr int kFatalSeverity = 20;

std::string LowerName(const SqlToken& t) { return ToLowerAscii(t.text); }

bool StartsWithWord(const Statement& st, std::string_view w) { return !st.tokens.empty() && st.tokens[0].is(w); }

// Names the token at i in the message. When i is past the end it falls back to the last token, so
// a statement that stops too early reports the word it stopped at. An empty list gives empty
// quotes.
[[noreturn]] void Syntax(const std::vector<SqlToken>& t, size_t i) {
  std::string near = i < t.size() ? t[i].text : (t.empty() ? "" : t.back().text);
  throw SqlError(102, 15, "Incorrect syntax near '" + near + "'.");
}

}  // namespace

// Gives a type to a value that has no declared one. Integers outside the 32-bit range widen: 5 is
// Int, 3000000000 is BigInt. Text of up to 4000 UTF-16 units and blobs of up to 8000 bytes get
// those fixed lengths, longer ones kMax. NULL falls to the default and is typed Int.
SqlType InferredType(const Cell& c) {
  switch (c.kind) {
    case Cell::Integer: return c.i >= INT32_MIN && c.i <= INT32_MAX ? SqlType{TypeKind::Int} : SqlType{TypeKind::BigInt};
    case Cell::Real: return SqlType{TypeKind::Float};
    case Cell::Text: return SqlType{TypeKind::NVarChar, c.text.size() > 4000 ? SqlType::kMax : 4000};
    case Cell::Blob: return SqlType{TypeKind::VarBinary, c.blob.size() > 8000 ? SqlType::kMax : 8000};
    default: return SqlType{TypeKind::Int};
  }
}


// The callbacks capture this and read the session's live state, so a variable added after the
// context was built is still found. The context must not outlive the session.
TranslateContext Session::translateContext() {
  TranslateContext ctx;
  // Returns the position in vars_, or -1 when the name is not declared. The search is on the
  // lowercased name, which is how declare() stores it.
  ctx.variable = [this](const std::string& name) {
    std::string n = ToLowerAscii(name);
    for (size_t i = 0; i < vars_.size(); ++i)
      if (vars_[i].name == n) return static_cast<int>(i);
    return -1;
  };
  // The index is not range-checked, so it must be one that the variable callback returned and not
  // its -1.
  ctx.variableType = [this](int i) -> std::optional<SqlType> { return vars_[static_cast<size_t>(i)].type; };
  ctx.tableVariable = [this](const std::string& name) -> std::optional<std::string> {
    std::string n = ToLowerAscii(name);
    for (const Variable& v : vars_)
      if (v.name == n && !v.table.empty()) return v.table;
    return std::nullopt;
  };
  ctx.table = [this](const std::string& name) { return Catalog::find(db(), name); };
  ctx.identityInsert = [this](const std::string& name) { return EqualsNoCase(identityInsertTable_, name); };
  return ctx;
}

// Compiles exactly one statement and hands ownership to the caller, which must finalize it; the
// callers here do so through StmtGuard. Any write inside a transaction passes through here, which
// is what lets the SQLite transaction start late.
sqlite3_stmt* Session::prepare(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db(), sql.c_str(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    throw ErrorFromSqlite(db(), rc, database_);
  }
  while (tail && *tail == ' ') ++tail;
  // SQLite compiles the first statement and leaves the rest in tail. Text left after the spaces
  // would never run, so it is reported as a syntax error instead of being dropped.
  if (tail && *tail) {
    sqlite3_finalize(s);
    throw SqlError(102, 15, std::string("Incorrect syntax near '") + tail + "'.");
  }
  // BEGIN TRAN normally just counts; the real SQLite transaction opens here, at the first
  // statement that can write. Until then, reads inside the transaction run without one.
  if (tranCount_ > 0 && !sqliteTxnOpen_ && !sqlite3_stmt_readonly(s)) {
    try {
      openSqliteTransaction();
    } catch (...) {
      // The statement has not reached the caller's guard yet, so a failing BEGIN would leak it
      // without this.
      sqlite3_finalize(s);
      throw;
    }
  }
  return s;
}

void Session::openSqliteTransaction() {
  // The flag is raised first because exec() goes through prepare(), which tests it. With it
  // already up, preparing BEGIN cannot lead to a second open.
  sqliteTxnOpen_ = true;
  exec("BEGIN");
}

// Parameters are written ?N, where N is the variable's index plus one: ?3 takes vars_[2]. Unused
// numbers below the highest have no name and are skipped, as are other parameter styles. A number
// beyond vars_ stays unbound, which SQLite reads as NULL.
void Session::bindVariables(sqlite3_stmt* stmt) {
  int n = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (!name || name[0] != '?') continue;
    size_t idx = static_cast<size_t>(std::stoi(name + 1) - 1);
    if (idx < vars_.size()) BindCell(stmt, i, vars_[idx].value);
  }
}

// For statements whose rows do not matter: it steps once and takes a returned row as success too.
void Session::exec(const std::string& sql) {
  StmtGuard g{prepare(sql)};
  int rc = sqlite3_step(g.s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw ErrorFromSqlite(db(), rc, database_);
}

// Evaluates the tokens in [begin, end) by running them as a one-column SELECT, so variables and
// functions work as they do in a query. Only the first row's first column is used, and no row
// gives NULL. An empty range is a syntax error.
Cell Session::evaluate(const std::vector<SqlToken>& tokens, size_t begin, size_t end) {
  if (begin >= end) Syntax(tokens, begin);
  TranslateContext ctx = translateContext();
  SqlTranslator tr(tokens, ctx);
  StmtGuard g{prepare("SELECT" + tr.expression(begin, end))};
  bindVariables(g.s);
  int rc = sqlite3_step(g.s);
  if (rc == SQLITE_ROW) return CellFromColumn(g.s, 0);
  if (rc == SQLITE_DONE) return Cell::null();
  throw ErrorFromSqlite(db(), rc, database_);
}

// Runs one batch and closes the response. Cancelled and Returned are the ways a statement ends the
// batch early without an error, and both still reach finishResponse().
void Session::runBatch(const std::u16string& text) {
  std::string sql = Utf16ToUtf8(text);
  server_.logRequest(spid_, "batch", sql);
  vars_.clear();  // variables live for one batch
  bool cancelled = false;
  try {
    if (NamesCatalogViews(sql)) RefreshCatalogViews(db(), database_);
    runStatements(sql);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const Returned&) {
  }
  // An attention can arrive without any statement having thrown Cancelled, for example during the
  // last one, so the channel is asked once more before the response is closed.
  if (ch_.attentionReceived()) cancelled = true;
  finishResponse(cancelled);
}

void Session::runStatements(const std::string& sql) {
  skipNext_ = 0;
  lastIf_.reset();
  {
    std::vector<Statement> statements;
    try {
      std::vector<SqlToken> tokens = Tokenize(sql);
      if (createProcedure(tokens, sql)) return;  // the batch is the procedure's whole text
      statements = SplitStatements(tokens);
    } catch (const SqlError& e) {
      error(e, 1);
      done(kDoneError, 0, 0);
    }
    // The index goes to executeStatement() by reference: a false IF moves it past the skipped
    // statements, and ++i then continues after them.
    for (size_t i = 0; i < statements.size(); ++i) {
      const Statement& st = statements[i];
      try {
        executeStatement(st, i, statements);
      } catch (const SqlError& e) {
        error(e, st.line);
        done(kDoneError, 0, 0);
        // A deadlock victim, and any error under SET XACT_ABORT ON, rolls the
        // transaction back and ends the batch.
        const bool aborts = e.number == kDeadlockVictim || xactAbort_;
        // The count is tested because rollbackTransaction() throws error 3903 when no transaction
        // is open, and a throw from inside this handler would escape the loop. The empty name asks
        // for a full rollback.
        if (aborts && tranCount_ > 0) rollbackTransaction("");
        // Syntax errors end the batch, and so does THROW; other errors end the statement.
        if (aborts || e.severity == 15 || StartsWithWord(st, "throw")) break;
      }
    }
  }
}

// Dispatches on the leading words. The statements form a flat list, so IF and ELSE work by moving
// index, with lastIf_ carrying the condition's result from one to the other. Whatever no branch
// claims goes to runSql() to be translated for SQLite.
void Session::executeStatement(const Statement& st, size_t& index, const std::vector<Statement>& all) {
  const auto& t = st.tokens;
  // IF / ELSE: a false branch skips one statement, or a whole BEGIN ... END block.
  auto skipOne = [&] {
    if (index + 1 >= all.size()) return;
    ++index;
    if (all[index].tokens.size() == 1 && all[index].tokens[0].is("begin")) {
      int depth = 1;
      // Stops on the END that matches, counting nested blocks. For IF, BEGIN, A, END, B at
      // positions 0 to 4, index stops at 3 and the caller's loop goes on with B. BEGIN TRAN has a
      // second token and so does not count as a block. A missing END stops the scan at the end of
      // the batch.
      while (depth > 0 && ++index < all.size()) {
        if (all[index].tokens.size() == 1 && all[index].tokens[0].is("begin")) ++depth;
        if (all[index].tokens[0].is("end")) --depth;
      }
    }
  };
  if (t[0].is("if")) {
    bool yes = condition(st, 1);
    lastIf_ = yes;
    if (!yes) skipOne();
    return;
  }
  if (t[0].is("else")) {
    // ELSE runs only after a remembered false. The result is cleared as it is read, so it cannot
    // serve a second ELSE.
    bool runElse = lastIf_.has_value() && !*lastIf_;
    lastIf_.reset();
    if (t.size() > 1) {  // ELSE followed by a statement on the same split
      Statement rest{std::vector<SqlToken>(t.begin() + 1, t.end()), st.line};
      // The same index is passed on, so an IF behind this ELSE can still skip the statements that
      // follow.
      if (runElse) executeStatement(rest, index, all);
      return;
    }
    if (!runElse) skipOne();
    return;
  }
  bool afterIf = index > 0 && all[index - 1].tokens[0].is("if");
  // In IF, BEGIN, A, END, ELSE with a true condition, A clears the result. ELSE then finds no
  // value and is skipped, just as it would be for a remembered true. With a false condition the
  // block is jumped over, so the result survives until ELSE.
  if (!afterIf && !(t.size() == 1 && t[0].is("begin")) && !t[0].is("end")) {
    // an ELSE may only follow the statement right after its IF
    if (!(index > 0 && all[index - 1].tokens[0].is("end"))) lastIf_.reset();
  }
  // Block markers do nothing when reached, because skipping is settled at the IF and an executed
  // block is simply its statements in order.
  if ((t.size() == 1 && t[0].is("begin")) || (t[0].is("end") && t.size() == 1)) return;
  if (t[0].is("begin") && t.size() > 1 && (t[1].is("tran") || t[1].is("transaction"))) return transaction(st);
  if (t[0].is("commit") || t[0].is("rollback") || t[0].is("save")) return transaction(st);
  if (t[0].is("declare")) return declare(st);
  if (t[0].is("set")) return set(st);
  if (t[0].is("print")) return print(st);
  if (t[0].is("raiserror")) return raiserror(st);
  if (t[0].is("throw")) return throwError(st);
  if (t[0].is("waitfor")) return waitfor(st);
  if (t[0].is("use")) return use(st);
  if (t[0].is("select") && t.size() > 2 && t[1].kind == TokKind::Variable && t[2].isOp("=")) return assignSelect(st);
  if (t[0].is("exec") || t[0].is("execute")) return execStatement(st);
  // A procedure named first in a batch needs no EXEC.
  if (index == 0 && t[0].kind == TokKind::Word && (t[0].text.rfind("sp_", 0) == 0 || t[0].text.rfind("tds_", 0) == 0)) {
    Statement call = st;
    call.tokens.insert(call.tokens.begin(), SqlToken{TokKind::Word, "EXEC", st.line});
    return execStatement(call);
  }
  if (t[0].is("return")) return returnStatement(st);
  if (t[0].is("drop") && t.size() > 1 && (t[1].is("proc") || t[1].is("procedure"))) return dropProcedure(st);
  if (t[0].is("create") && t.size() > 1 && t[1].is("type")) return createType(st);
  if (t[0].is("drop") && t.size() > 1 && t[1].is("type")) return dropType(st);
  if (t[0].is("while"))
    throw SqlError(50000, 16, "The test server does not run " + ToUpperAscii(t[0].text) + " yet.");
  runSql(st);
}

bool Session::condition(const Statement& st, size_t begin) {
  const auto& t = st.tokens;
  // SELECT CASE WHEN <condition> THEN 1 ELSE 0 END
  std::vector<SqlToken> tokens = {{TokKind::Word, "CASE", st.line}, {TokKind::Word, "WHEN", st.line}};
  tokens.insert(tokens.end(), t.begin() + static_cast<long>(begin), t.end());
  for (const char* w : {"THEN", "1", "ELSE", "0", "END"})
    tokens.push_back({std::isdigit(static_cast<unsigned char>(w[0])) ? TokKind::Number : TokKind::Word, w, st.line});
  Cell c = evaluate(tokens, 0, tokens.size());
  // A condition that comes out NULL takes the ELSE 0 arm, so unknown counts as false.
  return c.kind == Cell::Integer && c.i == 1;
}

// Translates, prepares, binds and takes the first step, then decides by the outcome: columns mean
// a result set, otherwise the catalog, row count and identity values are brought up to date.
void Session::runSql(const Statement& st) {
  const auto& t = st.tokens;
  TranslateContext ctx = translateContext();
  SqlTranslator translator(t, ctx);
  Translation tr = translator.statement(0, t.size());
  if (tr.alteredTable) {
    // Each column is entered in the catalog right after its own ALTER succeeds. If a later one
    // fails, the catalog still matches the columns SQLite really has.
    for (size_t i = 0; i < tr.alterStatements.size(); ++i) {
      exec(tr.alterStatements[i]);
      Catalog::addColumn(db(), tr.alteredTable->name, tr.alteredTable->columns[i]);
    }
    rowcount_ = 0;
    return;
  }
  std::optional<BrowseTable> browse = browseMode_ && server_.config().browseTokens ? browseTable(t) : std::nullopt;
  if (browse) tr = withHiddenKeys(t, std::move(tr), *browse);
  StmtGuard g{prepare(tr.sql)};
  bindVariables(g.s);
  int rc = sqlite3_step(g.s);
  // The test is on columns, not rows: a SELECT that finds nothing ends with SQLITE_DONE at once
  // but must still send its column header.
  if (sqlite3_column_count(g.s) > 0 && (rc == SQLITE_ROW || rc == SQLITE_DONE)) {
    streamResult(g.s, rc, tr.items, browse ? &*browse : nullptr);
    return;
  }
  while (rc == SQLITE_ROW) rc = sqlite3_step(g.s);
  if (rc != SQLITE_DONE) throw ErrorFromSqlite(db(), rc, database_);

  std::string first = LowerName(t[0]);
  // Read before the catalog calls and exec() below, which run statements on the same connection
  // and can replace the count. Rows changed by triggers are not part of it.
  int64_t changes = sqlite3_changes64(db());
  if (tr.createdTable) {
    Catalog::add(db(), *tr.createdTable);
    if (!tr.rowVersionColumn.empty()) {
      // Every update of a row gives it the next row version.
      const std::string& name = tr.createdTable->name;
      const std::string column = QuoteIdent(tr.rowVersionColumn);
      // The trigger updates its own table, which relies on SQLite's default of non-recursive
      // triggers. Names starting with # are temporary tables, and their trigger is made temporary
      // too.
      exec(std::string(name[0] == '#' ? "CREATE TEMP TRIGGER " : "CREATE TRIGGER ") + QuoteIdent("__tds_rv_" + name) +
           " AFTER UPDATE ON " + QuoteIdent(name) + " FOR EACH ROW BEGIN UPDATE " + QuoteIdent(name) + " SET " +
           column + " = tds_rowversion() WHERE rowid = NEW.rowid; END");
    }
    if (tr.identitySeed != 1) {
      // sqlite_sequence holds the last number used, and the next row gets one more. A seed of 100
      // is therefore stored as 99. A seed of 1 is what SQLite does by itself and needs no entry.
      exec("INSERT INTO " + std::string(tr.createdTable->name[0] == '#' ? "temp." : "") +
           "sqlite_sequence(name, seq) VALUES (" + QuoteString(tr.createdTable->name) + ", " +
           std::to_string(tr.identitySeed - 1) + ")");
    }
    rowcount_ = 0;
    return;
  }
  if (first == "drop" && t.size() > 2 && t[1].is("table")) {
    // A name counts only when a comma or the end follows it. In DROP TABLE dbo.a, b the word dbo
    // is passed over because a dot follows, and a and b are removed. SQLite has already dropped
    // the tables by now.
    for (size_t i = 2; i < t.size(); ++i)
      if ((t[i].kind == TokKind::Word || t[i].kind == TokKind::Quoted) && (i + 1 == t.size() || t[i + 1].kind == TokKind::Comma))
        Catalog::remove(db(), t[i].text);
    rowcount_ = 0;
    return;
  }
  uint16_t cmd = first == "insert" ? kCmdInsert : first == "update" ? kCmdUpdate : first == "delete" ? kCmdDelete : 0;
  if (!cmd) {
    rowcount_ = 0;
    return;
  }
  rowcount_ = changes;
  if (cmd == kCmdInsert && changes > 0) {
    // @@IDENTITY and SCOPE_IDENTITY() follow inserts into tables with an identity column.
    size_t nameAt = t.size() > 1 && t[1].is("into") ? 2 : 1;
    size_t last = nameAt;
    while (last + 2 < t.size() && t[last + 1].kind == TokKind::Dot) last += 2;
    if (last < t.size()) {
      auto def = Catalog::find(db(), t[last].text);
      bool hasIdentity = false;
      if (def)
        for (const auto& c : def->columns) hasIdentity = hasIdentity || c.identity;
      // SQLite updates its last rowid for ordinary tables as well. The identity check keeps an
      // insert into such a table from replacing the values of an earlier insert.
      if (hasIdentity) identity_ = scopeIdentity_ = Cell::integer(sqlite3_last_insert_rowid(db()));
    }
  }
  if (!nocount_) done(kDoneCount, cmd, static_cast<uint64_t>(changes));
}

// Describes the columns before any row is sent. A type comes from the first source that has one:
// the select item, the catalog column, the value in the first row, and finally Int.
std::vector<ColumnInfo> Session::resultColumns(sqlite3_stmt* stmt, int rc, const std::vector<SelectItem>& items) {
  int n = sqlite3_column_count(stmt);
  // Items are matched to columns by position, so they are usable only when the counts agree. If
  // one item such as * yields three columns, item i no longer describes column i.
  bool useItems = static_cast<int>(items.size()) == n;
  std::vector<ColumnInfo> cols(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ColumnInfo& c = cols[static_cast<size_t>(i)];
    auto name16 = static_cast<const char16_t*>(sqlite3_column_name16(stmt, i));
    c.name = useItems && items[static_cast<size_t>(i)].anonymous ? u"" : std::u16string(name16 ? name16 : u"");
    std::optional<SqlType> type;
    if (useItems) type = items[static_cast<size_t>(i)].type;
    const char* table = sqlite3_column_table_name(stmt, i);
    const char* origin = sqlite3_column_origin_name(stmt, i);
    const char* schema = sqlite3_column_database_name(stmt, i);
    // Columns computed by an expression have no table or origin name, so they skip the catalog and
    // fall through to the first row's value.
    if (!type && table && origin) {
      if (auto def = Catalog::find(db(), table, schema ? schema : "")) {
        if (const ColumnDef* col = def->column(origin)) {
          type = col->type;
          c.nullable = col->nullable;
          c.identity = col->identity;
          c.table = Utf8(table);
        }
      }
    }
    c.type = type ? *type : rc == SQLITE_ROW ? InferredType(CellFromColumn(stmt, i)) : SqlType{TypeKind::Int};
    // A column declared NOT NULL can still yield NULL, for instance through an outer join. The
    // flag goes out ahead of the rows, so it is corrected here when the first row shows a NULL.
    if (!c.nullable && rc == SQLITE_ROW && sqlite3_column_type(stmt, i) == SQLITE_NULL) c.nullable = true;
  }
  return cols;
}

// The caller has already taken the first step and passes its result in rc. The loop therefore
// sends the current row before stepping, or the first row would be lost.
void Session::streamResult(sqlite3_stmt* stmt, int rc, const std::vector<SelectItem>& items, const BrowseTable* browse) {
  int n = sqlite3_column_count(stmt);
  std::vector<ColumnInfo> cols = resultColumns(stmt, rc, items);
  beforeToken();
  tokens().colMetadata(cols);
  if (browse) {
    tokens().tabName({browse->parts});
    tokens().colInfo(columnOrigins(stmt, cols, *browse));
  }
  uint64_t count = 0;
  std::vector<Cell> cells(static_cast<size_t>(n));
  while (rc == SQLITE_ROW) {
    for (int i = 0; i < n; ++i) cells[static_cast<size_t>(i)] = CellFromColumn(stmt, i);
    size_t mark = ch_.out().size();
    try {
      tokens().row(cols, cells);
    } catch (const SqlError&) {
      ch_.out().bytes().resize(mark);  // never leave half a row in the stream
      throw;
    }
    ++count;
    rowProduced();
    rc = sqlite3_step(stmt);
  }
  // Set before the error check, so after a failure midway the count still tells how many rows were
  // sent.
  rowcount_ = static_cast<int64_t>(count);
  if (rc != SQLITE_DONE) {
    SqlError e = ErrorFromSqlite(db(), rc, database_);
    throw e;
  }
  // NOCOUNT drops the count flag but not the token itself, which ends the result set.
  done(nocount_ ? 0 : kDoneCount, kCmdSelect, count);
}

void Session::assignSelect(const Statement& st) {
  // SELECT @a = expr, @b = expr [FROM ...]: the last row's values are assigned.
  const auto& t = st.tokens;
  // The assignments are stripped and the rest runs as a plain query: SELECT @a = x, @b = y FROM t
  // becomes SELECT x, y FROM t, and column k goes to targets[k].
  std::vector<SqlToken> rewritten = {t[0]};
  std::vector<int> targets;
  TranslateContext ctx = translateContext();
  int depth = 0;
  bool atItemStart = true;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i].kind == TokKind::LParen) ++depth;
    if (t[i].kind == TokKind::RParen) --depth;
    // A variable followed by = is an assignment only at the start of an item and outside
    // parentheses. In WHERE @a = 1 the same tokens are a comparison and must stay in the query.
    if (depth == 0 && atItemStart && t[i].kind == TokKind::Variable && i + 1 < t.size() && t[i + 1].isOp("=")) {
      int idx = ctx.variable(t[i].text);
      if (idx < 0) throw SqlError(137, 15, "Must declare the scalar variable \"" + t[i].text + "\".");
      targets.push_back(idx);
      ++i;
      atItemStart = false;
      continue;
    }
    atItemStart = depth == 0 && t[i].kind == TokKind::Comma;
    rewritten.push_back(t[i]);
  }
  SqlTranslator translator(rewritten, ctx);
  Translation tr = translator.statement(0, rewritten.size());
  StmtGuard g{prepare(tr.sql)};
  bindVariables(g.s);
  int rc;
  int64_t rows = 0;
  // Each row overwrites the previous one, so the last wins. With no rows the variables keep the
  // values they had.
  while ((rc = sqlite3_step(g.s)) == SQLITE_ROW) {
    ++rows;
    for (size_t k = 0; k < targets.size() && static_cast<int>(k) < sqlite3_column_count(g.s); ++k) {
      Variable& v = vars_[static_cast<size_t>(targets[k])];
      v.value = ConvertValue(CellFromColumn(g.s, static_cast<int>(k)), v.type, ConvertMode::Cast);
    }
  }
  if (rc != SQLITE_DONE) throw ErrorFromSqlite(db(), rc, database_);
  rowcount_ = rows;
}

void Session::declare(const Statement& st) {
  const auto& t = st.tokens;
  TranslateContext ctx = translateContext();
  SqlTranslator translator(t, ctx);
  size_t i = 1;
  while (i < t.size()) {
    if (t[i].kind != TokKind::Variable) Syntax(t, i);
    std::string name = ToLowerAscii(t[i].text);
    ++i;
    if (i < t.size() && t[i].is("as")) ++i;
    if (i < t.size() && t[i].is("table")) throw SqlError(50000, 16, "The test server does not support table variables yet.");
    size_t next = i;
    auto type = translator.parseType(i, t.size(), next, false);
    if (!type) throw SqlError(2715, 16, "Column, parameter, or variable #1: Cannot find data type " + (i < t.size() ? t[i].text : "") + ".");
    for (const auto& v : vars_)
      if (v.name == name) throw SqlError(134, 15, "The variable name '" + name + "' has already been declared. Variable names must be unique within a query batch or stored procedure.");
    i = next;
    Cell value;
    if (i < t.size() && t[i].isOp("=")) {
      size_t end = i + 1;
      int depth = 0;
      // The initial value ends at the first comma outside parentheses. In = ROUND(1.5, 0), @b int
      // the comma inside ROUND is passed over.
      for (; end < t.size(); ++end) {
        if (t[end].kind == TokKind::LParen) ++depth;
        if (t[end].kind == TokKind::RParen) --depth;
        if (depth == 0 && t[end].kind == TokKind::Comma) break;
      }
      value = ConvertValue(evaluate(t, i + 1, end), *type, ConvertMode::Cast);
      i = end;
    }
    // Added only after its value is evaluated, so the value can use variables declared earlier in
    // the same list: @a int = 1, @b int = @a + 1 gives 2 for @b. Appending keeps the indexes of
    // existing variables unchanged.
    vars_.push_back({name, *type, value, {}});
    if (i < t.size()) {
      if (t[i].kind != TokKind::Comma) Syntax(t, i);
      ++i;
    }
  }
}

void Session::set(const Statement& st) {
  const auto& t = st.tokens;
  if (t.size() < 2) Syntax(t, 1);
  if (t[1].kind == TokKind::Variable) {
    TranslateContext ctx = translateContext();
    int idx = ctx.variable(t[1].text);
    if (idx < 0) throw SqlError(137, 15, "Must declare the scalar variable \"" + t[1].text + "\".");
    if (t.size() < 4) Syntax(t, t.size());
    Variable& v = vars_[static_cast<size_t>(idx)];
    Cell value;
    const std::string& op = t[2].text;
    if (t[2].isOp("=")) {
      value = evaluate(t, 3, t.size());
    } else if (t[2].kind == TokKind::Op && op.size() == 2 && op[1] == '=') {
      // SET @v += expr is SET @v = @v + (expr)
      std::vector<SqlToken> e = {t[1], {TokKind::Op, std::string(1, op[0]), st.line}, {TokKind::LParen, "(", st.line}};
      e.insert(e.end(), t.begin() + 3, t.end());
      e.push_back({TokKind::RParen, ")", st.line});
      value = evaluate(e, 0, e.size());
    } else {
      Syntax(t, 2);
    }
    v.value = ConvertValue(value, v.type, ConvertMode::Cast);
    return;
  }
  if (t[1].is("nocount") && t.size() == 3) {
    nocount_ = t[2].is("on");
    return;
  }
  if (t[1].is("no_browsetable") && t.size() == 3) {
    browseMode_ = t[2].is("on");
    return;
  }
  if (t[1].is("identity_insert") && t.size() >= 4) {
    // SET IDENTITY_INSERT [db.][schema.]table ON | OFF
    const std::string& table = t[t.size() - 2].text;
    auto def = Catalog::find(db(), table);
    bool hasIdentity = false;
    if (def)
      for (const auto& c : def->columns) hasIdentity = hasIdentity || c.identity;
    if (!def) throw SqlError(208, 16, "Invalid object name '" + table + "'.");
    if (!hasIdentity)
      throw SqlError(8106, 16, "Table '" + table + "' does not have the identity property. Cannot perform SET operation.");
    if (t.back().is("on")) {
      // One table at a time may hold the option. Repeating ON for the same table is accepted, and
      // OFF for a table that does not hold it changes nothing.
      if (!identityInsertTable_.empty() && !EqualsNoCase(identityInsertTable_, table))
        throw SqlError(8107, 16, "IDENTITY_INSERT is already ON for table '" + identityInsertTable_ +
                                     "'. Cannot perform SET operation for table '" + table + "'.");
      identityInsertTable_ = table;
    } else if (EqualsNoCase(identityInsertTable_, table)) {
      identityInsertTable_.clear();
    }
    return;
  }
  if (t[1].is("quoted_identifier") && t.size() == 3) {
    quotedIdentifier_ = t[2].is("on");
    return;
  }
  if (t[1].is("xact_abort") && t.size() == 3) {
    xactAbort_ = t[2].is("on");
    return;
  }
  if (t[1].is("lock_timeout")) {
    // A wait for a lock held by another session ends with error 1222 after
    // this many milliseconds (-1: the server's default wait).
    const int64_t ms = ConvertValue(evaluate(t, 2, t.size()), SqlType{TypeKind::Int}, ConvertMode::Cast).i;
    // A negative value is remembered as -1 while the connections get the default wait. Zero turns
    // waiting off, so a locked database fails at once. The new wait is applied to each connection
    // the session holds.
    lockTimeoutSet_ = ms < 0 ? -1 : ms;
    lockTimeout_ = ms < 0 ? kDefaultLockTimeout : static_cast<int>(ms);
    for (auto& [name, handle] : dbs_) sqlite3_busy_timeout(handle, lockTimeout_);
    return;
  }
  // Other SET options (ANSI_NULLS, TEXTSIZE, DATEFORMAT, TRANSACTION ISOLATION LEVEL ...) are accepted.
}

void Session::print(const Statement& st) {
  Cell v = evaluate(st.tokens, 1, st.tokens.size());
  Cell text = ConvertValue(v, SqlType{TypeKind::NVarChar, SqlType::kMax}, ConvertMode::Cast);
  info(0, Utf16ToUtf8(text.text), 1, 0, st.line);
}

void Session::raiserror(const Statement& st) {
  // RAISERROR (msg, severity, state [, args ...]) [WITH ...]
  const auto& t = st.tokens;
  if (t.size() < 2 || t[1].kind != TokKind::LParen) Syntax(t, 1);
  TranslateContext ctx = translateContext();
  SqlTranslator translator(t, ctx);
  size_t close = translator.matching(1, t.size());
  std::vector<Cell> args;
  size_t start = 2;
  int depth = 0;
  // Commas outside inner parentheses separate the arguments, and the closing one ends the last.
  // Each piece goes through evaluate(), so arguments may be variables or expressions.
  for (size_t i = 2; i <= close; ++i) {
    if (t[i].kind == TokKind::LParen) ++depth;
    if (t[i].kind == TokKind::RParen && i != close) --depth;
    if ((depth == 0 && t[i].kind == TokKind::Comma) || i == close) {
      args.push_back(evaluate(t, start, i));
      start = i + 1;
    }
  }
  if (args.size() < 3) Syntax(t, close);
  int number = 50000;
  std::string format;
  // A numeric first argument becomes the error number, with a generated text. A text message is
  // raised as 50000.
  if (args[0].kind == Cell::Integer) {
    number = static_cast<int>(args[0].i);
    format = "Error " + std::to_string(number) + " was raised.";
  } else {
    format = Utf16ToUtf8(ConvertValue(args[0], SqlType{TypeKind::NVarChar, SqlType::kMax}, ConvertMode::Cast).text);
  }
  int severity = static_cast<int>(ConvertValue(args[1], SqlType{TypeKind::Int}, ConvertMode::Cast).i);
  int state = static_cast<int>(ConvertValue(args[2], SqlType{TypeKind::Int}, ConvertMode::Cast).i);
  // printf-style substitution of %s, %d, %i, %u and %%.
  std::string message;
  size_t next = 3;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      message += format[i];
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos) ++j;
    if (j < format.size() && format[j] == '%') {
      message += '%';
    } else if (j < format.size() && std::string_view("sdiuxXo").find(format[j]) != std::string_view::npos) {
      Cell a = next < args.size() ? args[next++] : Cell::null();
      message += a.isNull() ? "(null)" : Utf16ToUtf8(ConvertValue(a, SqlType{TypeKind::NVarChar, SqlType::kMax}, ConvertMode::Cast).text);
    } else {
      message += format.substr(i, j - i + 1);
    }
    i = j;
  }
  // Clamped first so that the narrowing to a byte below cannot wrap.
  severity = std::clamp(severity, 0, 25);
  if (severity <= 10) {
    info(number, message, static_cast<uint8_t>(state), static_cast<uint8_t>(severity), st.line);
    return;
  }
  // The tests' stand-in for a deadlock: the session is chosen as the victim.
  if (number == kDeadlockVictim) throw SqlError(number, severity, message, state);
  // Written to the client but not thrown, so the batch goes on with the next statement and
  // XACT_ABORT has no say. Severities of 10 and below have already left as plain messages.
  error(SqlError(number, severity, message, state), st.line);
  lastError_ = number;
  if (severity >= kFatalSeverity) {
    done(kDoneError, 0, 0);
    // Neither runStatements() nor runBatch() has a handler for this type, so it leaves the batch
    // without passing finishResponse().
    throw SessionEnded{};
  }
}

void Session::throwError(const Statement& st) {
  const auto& t = st.tokens;
  if (t.size() == 1) throw SqlError(10704, 15, "To rethrow an error, a TRY block must be used.");
  std::vector<Cell> args;
  size_t start = 1;
  int depth = 0;
  // The loop runs one step past the last token to close the final argument, which has no comma
  // after it.
  for (size_t i = 1; i <= t.size(); ++i) {
    if (i < t.size() && t[i].kind == TokKind::LParen) ++depth;
    if (i < t.size() && t[i].kind == TokKind::RParen) --depth;
    if (i == t.size() || (depth == 0 && t[i].kind == TokKind::Comma)) {
      args.push_back(evaluate(t, start, i));
      start = i + 1;
    }
  }
  if (args.size() != 3) Syntax(t, t.size());
  int number = static_cast<int>(ConvertValue(args[0], SqlType{TypeKind::Int}, ConvertMode::Cast).i);
  if (number < 50000) throw SqlError(35100, 16, "Error number " + std::to_string(number) + " in the THROW statement is outside the valid range. Specify an error number in the valid range of 50000 to 2147483647.");
  std::string msg = Utf16ToUtf8(ConvertValue(args[1], SqlType{TypeKind::NVarChar, 2048}, ConvertMode::Cast).text);
  int state = static_cast<int>(ConvertValue(args[2], SqlType{TypeKind::TinyInt}, ConvertMode::Cast).i);
  throw SqlError(number, 16, msg, state);
}

void Session::waitfor(const Statement& st) {
  const auto& t = st.tokens;
  if (t.size() != 3 || (!t[1].is("delay") && !t[1].is("time"))) Syntax(t, 1);
  Cell v = t[2].kind == TokKind::Variable ? evaluate(t, 2, 3) : Cell::str(Utf8ToUtf16(t[2].text));
  auto parts = v.kind == Cell::Text ? ParseDateTime(v.text) : std::nullopt;
  if (!parts || parts->hasDate) throw SqlError(148, 15, "Incorrect time syntax in time string '" + t[2].text + "' used with WAITFOR.");
  using namespace std::chrono;
  // Ticks are 100 nanoseconds, 10000 to the millisecond: 00:00:02 is 20000000 ticks and waits 2000
  // ms.
  auto delay = milliseconds(parts->ticks / 10000);
  if (t[1].is("time")) {
    auto nowText = NowText(TypeKind::DateTime2, false);
    auto now = ParseDateTime(nowText);
    int64_t diff = parts->ticks - now->ticks;
    // A time already past today means tomorrow, so one day of ticks is added. At 23:59:00, waiting
    // for 00:01:00 gives a difference of minus 86280 seconds, which becomes 120.
    if (diff < 0) diff += 864000000000LL;
    delay = milliseconds(diff / 10000);
  }
  auto until = steady_clock::now() + delay;
  // Waits in slices so that an attention or a stopping server ends it early.
  for (;;) {
    auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
    if (left <= 0) return;
    if (ch_.waitForAttention(static_cast<int>(std::min<int64_t>(left, 200)))) throw Cancelled{};
  }
}

void Session::transaction(const Statement& st) {
  const auto& t = st.tokens;
  std::string verb = LowerName(t[0]);
  size_t i = 1;
  if (i < t.size() && (t[i].is("tran") || t[i].is("transaction") || t[i].is("work"))) ++i;
  std::string name = i < t.size() ? LowerName(t[i]) : "";
  if (verb == "begin") return beginTransaction();
  if (verb == "save") {
    // The missing name is a syntax error only inside a transaction. Outside one, saveTransaction()
    // reports 628 instead.
    if (tranCount_ > 0 && name.empty()) Syntax(t, i);
    return saveTransaction(name);
  }
  if (verb == "commit") return commitTransaction();
  rollbackTransaction(name);
}

namespace {

// Writes the id as eight bytes, lowest first: 0x3300000001 becomes 01 00 00 00 33 00 00 00.
Bytes Descriptor(uint64_t id) {
  Bytes b(8);
  for (int k = 0; k < 8; ++k) b[static_cast<size_t>(k)] = static_cast<uint8_t>(id >> (8 * k));
  return b;
}

}  // namespace

// The descriptor goes to the client in ENVCHANGE from TDS 7.2, which sends it
// back in the ALL_HEADERS of each request.
void Session::beginTransaction() {
  // Only the outermost BEGIN starts anything; inner ones just raise the count. Isolation values
  // above 2 open the SQLite transaction at once instead of waiting for prepare() to meet a write.
  if (tranCount_ == 0) {
    sqliteTxnOpen_ = false;
    if (isolation_ > 2) openSqliteTransaction();
    // The session id fills the upper half and a counter the lower. The mask drops the carry, so a
    // counter at 0xFFFFFFFF wraps to 0 without touching the session id.
    tranId_ = (static_cast<uint64_t>(spid_) << 32) | ((tranId_ + 1) & 0xFFFFFFFF);
    beforeToken();
    if (version_ >= kTds72) tokens().envChangeBytes(8, Descriptor(tranId_), {});
  }
  ++tranCount_;
}

void Session::saveTransaction(const std::string& name) {
  if (tranCount_ == 0) throw SqlError(628, 16, "Cannot issue SAVE TRANSACTION when there is no active transaction.");
  // The SQLite transaction may not be open yet if nothing was written. It has to be, because a
  // SAVEPOINT outside a transaction would start one of its own.
  if (!sqliteTxnOpen_) openSqliteTransaction();
  exec("SAVEPOINT " + QuoteIdent(name));
  savepoints_.insert(name);
}

void Session::commitTransaction() {
  if (tranCount_ == 0) throw SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
  // An inner COMMIT just lowers the count; the work is kept when it reaches 0. If nothing was
  // written there is no SQLite transaction to commit, but the client is still told that its
  // transaction ended.
  if (--tranCount_ == 0) {
    if (sqliteTxnOpen_) exec("COMMIT");
    sqliteTxnOpen_ = false;
    savepoints_.clear();
    beforeToken();
    if (version_ >= kTds72) tokens().envChangeBytes(9, {}, Descriptor(tranId_));
  }
}

void Session::rollbackTransaction(const std::string& savepoint) {
  if (tranCount_ == 0) throw SqlError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.");
  // Going back to a savepoint leaves the transaction open and the count as it is. SQLite keeps the
  // savepoint after ROLLBACK TO, so its name stays in the set and can be used again.
  if (!savepoint.empty() && savepoints_.count(savepoint)) {
    exec("ROLLBACK TO " + QuoteIdent(savepoint));
    return;
  }
  if (sqliteTxnOpen_) exec("ROLLBACK");
  sqliteTxnOpen_ = false;
  // A full rollback ends every nesting level at once: a count of 3 drops straight to 0, unlike
  // COMMIT, which goes down by one.
  tranCount_ = 0;
  savepoints_.clear();
  beforeToken();
  if (version_ >= kTds72) tokens().envChangeBytes(10, {}, Descriptor(tranId_));
}

void Session::use(const Statement& st) {
  const auto& t = st.tokens;
  if (t.size() != 2) Syntax(t, t.size() > 2 ? 2 : 1);
  std::string name = t[1].text;
  // Checked before anything changes, so an unknown name leaves the session in its current
  // database.
  if (!server_.hasDatabase(name))
    throw SqlError(911, 16, "Database '" + name + "' does not exist. Make sure that the name is entered correctly.");
  // The old name is kept because the change notice carries both the new and the previous one.
  std::string old = database_;
  database_ = server_.canonicalDatabaseName(name);
  openDatabase(database_);
  beforeToken();
  tokens().envChange(1, Utf8(database_), Utf8(old));
  info(5701, "Changed database context to '" + database_ + "'.", 1, 0, st.line);
}

}  // namespace tds
