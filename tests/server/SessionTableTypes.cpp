// Table types (CREATE TYPE name AS TABLE) and table-valued parameters: the
// rows of a parameter go into a temporary table for the call, and the
// statement reads them where it names the parameter (SELECT ... FROM @rows).
#include <sqlite3.h>

#include "Catalog.h"
#include "Session.h"
#include "SqliteCells.h"
#include "TdsText.h"

namespace tds {

namespace {

bool IsName(const SqlToken& t) { return t.kind == TokKind::Word || t.kind == TokKind::Quoted; }

// Tokens written back as T-SQL text (names bracketed, strings quoted).
std::string TokensText(const std::vector<SqlToken>& t, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (!out.empty()) out += ' ';
    switch (t[i].kind) {
      case TokKind::Quoted: {
        out += '[';
        for (char c : t[i].text) out += c == ']' ? "]]" : std::string(1, c);
        out += ']';
        break;
      }
      case TokKind::NString: out += "N" + QuoteString(t[i].text); break;
      case TokKind::String: out += QuoteString(t[i].text); break;
      case TokKind::Binary: out += "0x" + t[i].text; break;
      default: out += t[i].text;
    }
  }
  return out;
}

// The last part of a [schema.]name starting at i; `next` is set past it.
std::string NameAt(const std::vector<SqlToken>& t, size_t i, size_t& next) {
  if (i >= t.size() || !IsName(t[i])) throw SqlError(102, 15, "Incorrect syntax near 'TYPE'.");
  next = i + 1;
  while (next + 1 < t.size() && t[next].kind == TokKind::Dot && IsName(t[next + 1])) next += 2;
  return t[next - 1].text;
}

}  // namespace

// CREATE TYPE [schema.]name AS TABLE (column definitions)
void Session::createType(const Statement& st) {
  const auto& t = st.tokens;
  size_t i = 0;
  std::string name = NameAt(t, 2, i);
  if (!(i + 2 < t.size() && t[i].is("as") && t[i + 1].is("table") && t[i + 2].kind == TokKind::LParen))
    throw SqlError(50000, 16, "The test server knows table types only: CREATE TYPE name AS TABLE (columns).");
  if (t.back().kind != TokKind::RParen) throw SqlError(102, 15, "Incorrect syntax near '" + t.back().text + "'.");
  if (Catalog::findTableType(db(), name))
    throw SqlError(219, 16, "The type '" + name + "' already exists, or you do not have permission to create it.");
  Catalog::addTableType(db(), name, TokensText(t, i + 2, t.size()));
}

// DROP TYPE [IF EXISTS] [schema.]name
void Session::dropType(const Statement& st) {
  const auto& t = st.tokens;
  bool ifExists = t.size() > 3 && t[2].is("if") && t[3].is("exists");
  size_t next = 0;
  std::string name = NameAt(t, ifExists ? 4 : 2, next);
  if (!Catalog::removeTableType(db(), name) && !ifExists)
    throw SqlError(218, 16, "Cannot find the type '" + name + "', because it does not exist or you do not have permission.");
}

// The temporary table holding a table-valued parameter's rows (none when the call gives none).
std::string Session::tableFromParameter(const Declared& d, const RpcParam* given) {
  if (d.tableType.empty())
    throw SqlError(206, 16, "Operand type clash: table type is incompatible with " + d.type.name());
  if (given && !given->table)
    throw SqlError(206, 16, "Operand type clash: " + given->type.name() + " is incompatible with " + d.tableType);
  std::optional<std::string> columns = Catalog::findTableType(db(), d.tableType);
  if (!columns) throw SqlError(2715, 16, "Cannot find data type " + d.tableType + ".");
  std::string table = "#tvp" + std::to_string(nextTableVariable_++);
  std::vector<SqlToken> create = Tokenize("CREATE TABLE " + QuoteIdent(table) + " " + *columns);
  TranslateContext ctx = translateContext();
  Translation tr = SqlTranslator(create, ctx).statement(0, create.size());
  exec(tr.sql);
  Catalog::add(db(), *tr.createdTable);
  if (!given) return table;
  const TableValue& tv = *given->table;
  const std::vector<ColumnDef>& cols = tr.createdTable->columns;
  if (!tv.columns.empty() && tv.columns.size() != cols.size()) {
    dropTableVariables({{d.name, {}, {}, table}});
    throw SqlError(50000, 16, "Table-valued parameter " + d.spelled + " has " + std::to_string(tv.columns.size()) +
                                  " columns, its type " + d.tableType + " has " + std::to_string(cols.size()) + ".");
  }
  // The columns the client sends values for; the others take the type's defaults.
  std::string names, marks;
  std::vector<size_t> sent;
  for (size_t c = 0; c < tv.columns.size(); ++c) {
    if (tv.defaulted[c]) continue;
    names += (sent.empty() ? "" : ", ") + QuoteIdent(cols[c].name);
    marks += sent.empty() ? "?" : ", ?";
    sent.push_back(c);
  }
  if (sent.empty()) return table;
  try {
    StmtGuard insert{prepare("INSERT INTO temp." + QuoteIdent(table) + " (" + names + ") VALUES (" + marks + ")")};
    for (const auto& row : tv.rows) {
      for (size_t k = 0; k < sent.size(); ++k)
        BindCell(insert.s, static_cast<int>(k) + 1, ConvertValue(row[sent[k]], cols[sent[k]].type, ConvertMode::Store));
      int rc = sqlite3_step(insert.s);
      if (rc != SQLITE_DONE) throw ErrorFromSqlite(db(), rc, database_);
      sqlite3_reset(insert.s);
    }
  } catch (...) {
    dropTableVariables({{d.name, {}, {}, table}});
    throw;
  }
  return table;
}

void Session::dropTableVariables(const std::vector<Variable>& scope) {
  for (const Variable& v : scope)
    if (!v.table.empty()) {
      exec("DROP TABLE IF EXISTS temp." + QuoteIdent(v.table));
      Catalog::remove(db(), v.table);
    }
}

}  // namespace tds
