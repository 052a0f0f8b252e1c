// Catalog procedure calls of a session: the database a prefix names
// ("[db]..sp_tables", "db.sys.sp_columns"), the procedures' parameters, and the
// result sent as one result set of the procedure.
#include <algorithm>
#include <map>

#include "Catalog.h"
#include "CatalogProcedures.h"
#include "Session.h"
#include "TdsTestServer.h"
#include "TdsText.h"

namespace tds {

// Returns false when the name has no "sp_" prefix or nothing here implements it; no token has been
// sent by then, so the caller can still handle the call another way. Errors are likewise thrown
// before the first token, because the whole result is built before its column metadata goes out.
bool Session::catalogProcedure(const RpcCall& call) {
  ProcedureName name = SplitProcedureName(call.name);
  if (name.name.rfind("sp_", 0) != 0) return false;
  for (const std::string& absent : server_.config().absentProcedures)
    if (EqualsNoCase(name.name, absent)) {
      // As a server of another make words it (its native message under SQL Server's number).
      std::string types;
      // The message lists one "unknown" per parameter: a call with two reads "name(unknown,
      // unknown)", one without any "name()".
      for (size_t i = 0; i < call.params.size(); ++i) types += i == 0 ? "unknown" : ", unknown";
      throw SqlError(2812, 16, "procedure " + name.name + "(" + types + ") does not exist");
    }
  CatalogScope scope;
  scope.database = database_;
  // Without a prefix the procedure reports on the session's current database. With one, the scope
  // takes the server's own spelling of the name, and database_ stays as it is.
  if (!name.database.empty()) {
    if (!server_.hasDatabase(name.database))
      throw SqlError(911, 16, "Database '" + name.database + "' does not exist. Make sure that the name is entered correctly.");
    scope.database = server_.canonicalDatabaseName(name.database);
  }
  scope.db = openDatabase(scope.database);
  for (const DatabaseSpec& d : server_.config().databases) scope.databases.push_back(d.name);
  scope.open = [this](const std::string& database) { return openDatabase(database); };
  // The procedure list is built only when asked for, parsing each stored parameter text again. The
  // handle is captured by value, so the function does not refer back to the scope that holds it.
  scope.procedures = [this, db = scope.db] {
    std::vector<ProcedureInfo> out;
    for (const ProcedureDef& def : procedures(db)) {
      ProcedureInfo info{def.name, {}};
      for (const Declared& d : parseDeclarations(def.parameters)) info.params.push_back({d.spelled, d.type, d.output});
      out.push_back(std::move(info));
    }
    return out;
  };
  // Parameter deduction works from the session's tokens and tables, so it is computed here and
  // only formatted as a result set; other names go to the general dispatcher.
  std::optional<ResultSet> result = EqualsNoCase(name.name, "sp_describe_undeclared_parameters")
                                        ? UndeclaredParameters(undeclaredParameters(call))
                                        : RunCatalogProcedure(name.name, call, scope);
  if (!result) return false;
  beforeToken();
  tokens().colMetadata(result->columns);
  for (const auto& row : result->rows) {
    tokens().row(result->columns, row);
    rowProduced();
  }
  done(kDoneCount, kCmdSelect, result->rows.size());
  return true;
}

namespace {

bool IsName(const SqlToken& t) { return t.kind == TokKind::Word || t.kind == TokKind::Quoted; }

bool IsComparison(const SqlToken& t) {
  for (const char* op : {"=", "<>", "!=", "<", ">", "<=", ">="})
    if (t.isOp(op)) return true;
  return t.is("like");
}

}  // namespace

// The parameters of @tsql that @params does not declare, typed by the table
// column each is compared with or assigned to.
std::vector<UndeclaredParameter> Session::undeclaredParameters(const RpcCall& call) {
  // An unnamed parameter matches by position, a named one only by its name, so named arguments may
  // come in any order. A missing, null or non-text argument gives an empty string.
  auto argument = [&](size_t position, const char* name) -> std::string {
    for (size_t i = 0; i < call.params.size(); ++i)
      if (call.params[i].name.empty() ? i == position : EqualsNoCase(call.params[i].name, name))
        return call.params[i].value.kind == Cell::Text ? Utf16ToUtf8(call.params[i].value.text) : "";
    return "";
  };
  std::string tsql = argument(0, "@tsql");
  if (tsql.empty()) throw SqlError(201, 16, "Procedure or function 'sp_describe_undeclared_parameters' expects parameter '@tsql', which was not supplied.", 4);
  std::vector<Declared> declared = parseDeclarations(argument(1, "@params"));
  return UndeclaredParameterTypes(db(), tsql, [&](const std::string& name) {
    return std::any_of(declared.begin(), declared.end(), [&](const Declared& d) { return EqualsNoCase(d.name, name); });
  });
}

// Collects the tables named in the text, maps the variables of INSERT value lists to their
// columns, then walks the variables in order of appearance. Each yields one entry, however often
// it occurs.
std::vector<UndeclaredParameter> UndeclaredParameterTypes(
    sqlite3* database, const std::string& tsql, const std::function<bool(const std::string&)>& declared) {
  std::vector<SqlToken> t = Tokenize(tsql);
  std::vector<TableDef> tables;
  for (const SqlToken& tok : t)
    if (IsName(tok))
      if (auto def = Catalog::find(database, tok.text))
        if (std::none_of(tables.begin(), tables.end(), [&](const TableDef& d) { return EqualsNoCase(d.name, def->name); }))
          tables.push_back(*def);
  // Tables are searched in order of first appearance and the first one having the column gives the
  // type; a qualifier before the column is not consulted.
  auto column = [&](const std::string& name) -> std::optional<SqlType> {
    for (const TableDef& def : tables)
      if (const ColumnDef* c = def.column(name)) return c->type;
    return std::nullopt;
  };
  // A dotted name ending just before i, or starting at i: its last part.
  auto nameBefore = [&](size_t i) -> std::optional<SqlType> {
    if (i == 0 || !IsName(t[i - 1])) return std::nullopt;
    return column(t[i - 1].text);
  };
  auto nameFrom = [&](size_t i) -> std::optional<SqlType> {
    if (i >= t.size() || !IsName(t[i])) return std::nullopt;
    while (i + 2 < t.size() && t[i + 1].kind == TokKind::Dot && IsName(t[i + 2])) i += 2;
    if (i + 1 < t.size() && t[i + 1].kind == TokKind::LParen) return std::nullopt;  // a function
    return column(t[i].text);
  };
  // INSERT [INTO] t (columns) VALUES (values): each value position takes its column.
  std::map<size_t, SqlType> inserted;
  // Keys are token indexes. In "INSERT INTO t (a, b) VALUES (@x, @y)" the variables are tokens 10
  // and 12, so inserted[10] gets the type of a and inserted[12] that of b.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (!t[i].is("insert")) continue;
    size_t j = i + 1 + (t[i + 1].is("into") ? 1 : 0);
    while (j + 2 < t.size() && IsName(t[j]) && t[j + 1].kind == TokKind::Dot) j += 2;
    if (j >= t.size()) break;
    auto def = Catalog::find(database, t[j].text);
    std::vector<std::string> names;
    size_t k = j + 1;
    if (k < t.size() && t[k].kind == TokKind::LParen) {
      for (++k; k < t.size() && t[k].kind != TokKind::RParen; ++k)
        if (IsName(t[k])) names.push_back(t[k].text);
      ++k;
    } else if (def) {
      // Without a column list the values follow table order, leaving out identity columns, which
      // take no value.
      for (const ColumnDef& c : def->columns)
        if (!c.identity) names.push_back(c.name);
    }
    if (!def || k + 1 >= t.size() || !t[k].is("values") || t[k + 1].kind != TokKind::LParen) continue;
    size_t position = 0;
    for (size_t v = k + 2; v < t.size() && t[v].kind != TokKind::RParen; ++v) {
      if (t[v].kind == TokKind::Comma) ++position;
      const ColumnDef* c = position < names.size() ? def->column(names[position]) : nullptr;
      if (t[v].kind == TokKind::Variable && c) inserted[v] = c->type;
    }
  }
  // A variable right after SELECT or SET and before '=' is assigned.
  auto assigned = [&](size_t i) {
    return i > 0 && (t[i - 1].is("select") || t[i - 1].is("set")) && i + 1 < t.size() && t[i + 1].isOp("=");
  };
  std::vector<UndeclaredParameter> out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind != TokKind::Variable) continue;
    std::string name = ToLowerAscii(t[i].text);
    auto known = [&](const std::string& n) { return EqualsNoCase(n, name); };
    auto seen = std::find_if(out.begin(), out.end(), [&](const UndeclaredParameter& p) { return known(p.name); });
    // A repeated variable keeps its first type and only gains a direction, so one both assigned
    // and read ends up as input and output.
    if (seen != out.end()) {
      (assigned(i) ? seen->isOutput : seen->isInput) = true;
      continue;
    }
    if (declared(name)) continue;
    std::optional<SqlType> type;
    // The INSERT position wins, then the left operand, then the right. For "id = @p" the token
    // before @p is the operator and the one before that names the column; "SELECT @p = name" finds
    // its column to the right.
    if (auto it = inserted.find(i); it != inserted.end()) type = it->second;
    if (!type && i > 0 && IsComparison(t[i - 1])) type = nameBefore(i - 1);
    if (!type && i + 1 < t.size() && IsComparison(t[i + 1])) type = nameFrom(i + 2);
    // One variable without a type fails the whole call, so no partial list is returned.
    if (!type) throw SqlError(11502, 16, "The type of parameter '" + t[i].text + "' cannot be deduced in this context.");
    out.push_back({t[i].text, *type, !assigned(i), assigned(i)});
  }
  return out;
}

}  // namespace tds
