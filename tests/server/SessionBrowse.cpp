// SET NO_BROWSETABLE ON: a SELECT over one table says where its columns come
// from (TABNAME, COLINFO) and carries the primary key columns it does not
// select as hidden columns, as SQL Server does for drivers that update rows
// by key.
#include <sqlite3.h>

#include "Catalog.h"
#include "Session.h"
#include "SqliteCells.h"
#include "TdsText.h"

namespace tds {

namespace {

bool IsName(const SqlToken& t) { return t.kind == TokKind::Word || t.kind == TokKind::Quoted; }

// Words that end the FROM clause of a one-table SELECT.
bool EndsFrom(const SqlToken& t) { return t.is("where") || t.is("order") || t.is("option"); }

// What makes a SELECT something other than rows of one table.
bool NotRowsOfOneTable(const SqlToken& t) {
  for (const char* w : {"distinct", "into", "union", "except", "intersect", "group", "having", "join", "for", "apply"})
    if (t.is(w)) return true;
  return false;
}

bool IsAggregate(const std::vector<SqlToken>& t, size_t i) {
  if (i + 1 >= t.size() || t[i + 1].kind != TokKind::LParen) return false;
  for (const char* f : {"count", "count_big", "sum", "min", "max", "avg"})
    if (t[i].is(f)) return true;
  return false;
}

}  // namespace

std::optional<Session::BrowseTable> Session::browseTable(const std::vector<SqlToken>& t) {
  if (t.empty() || !t[0].is("select")) return std::nullopt;
  BrowseTable b;
  int depth = 0;
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i].kind == TokKind::LParen) ++depth;
    if (t[i].kind == TokKind::RParen) --depth;
    if (!b.from && IsAggregate(t, i)) return std::nullopt;
    if (depth > 0) continue;
    if (NotRowsOfOneTable(t[i])) return std::nullopt;
    if (!b.from && t[i].is("from")) b.from = i;
  }
  if (!b.from) return std::nullopt;
  // FROM [db.][owner.]name [[AS] alias], then nothing but WHERE, ORDER BY or OPTION.
  size_t i = b.from + 1;
  while (i < t.size() && IsName(t[i])) {
    b.parts.push_back(Utf8(t[i].text));
    if (++i < t.size() && t[i].kind == TokKind::Dot) ++i; else break;
  }
  if (b.parts.empty()) return std::nullopt;
  b.table = t[i - 1].kind == TokKind::Dot ? std::string() : Utf16ToUtf8(b.parts.back());
  b.alias = b.table;
  if (i < t.size() && t[i].is("as")) ++i;
  if (i < t.size() && IsName(t[i]) && !EndsFrom(t[i])) b.alias = t[i++].text;
  if (b.table.empty() || (i < t.size() && !EndsFrom(t[i]))) return std::nullopt;
  if (!Catalog::find(db(), b.table)) return std::nullopt;
  b.key = Catalog::primaryKey(db(), b.table);
  return b;
}

Translation Session::withHiddenKeys(const std::vector<SqlToken>& t, Translation tr, BrowseTable& b) {
  std::vector<std::string> missing = b.key;
  {
    StmtGuard g{prepare(tr.sql)};
    for (int i = 0; i < sqlite3_column_count(g.s); ++i) {
      const char* table = sqlite3_column_table_name(g.s, i);
      const char* origin = sqlite3_column_origin_name(g.s, i);
      if (!table || !origin || !EqualsNoCase(table, b.table)) continue;
      std::erase_if(missing, [&](const std::string& k) { return EqualsNoCase(k, origin); });
    }
  }
  if (missing.empty()) return tr;
  // ", alias.[key]" for each key column the select list leaves out, just before FROM.
  std::vector<SqlToken> with(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(b.from));
  int line = t[b.from].line;
  for (const std::string& k : missing)
    with.insert(with.end(), {SqlToken{TokKind::Comma, ",", line}, SqlToken{TokKind::Quoted, b.alias, line},
                             SqlToken{TokKind::Dot, ".", line}, SqlToken{TokKind::Quoted, k, line}});
  with.insert(with.end(), t.begin() + static_cast<std::ptrdiff_t>(b.from), t.end());
  TranslateContext ctx = translateContext();
  SqlTranslator translator(with, ctx);
  Translation keyed = translator.statement(0, with.size());
  if (!tr.items.empty()) {  // the hidden columns are typed by their origin
    keyed.items = tr.items;
    keyed.items.resize(tr.items.size() + missing.size());
  }
  b.hidden = missing.size();
  return keyed;
}

std::vector<ColumnOrigin> Session::columnOrigins(sqlite3_stmt* stmt, const std::vector<ColumnInfo>& cols, const BrowseTable& b) {
  std::vector<ColumnOrigin> out(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    ColumnOrigin& o = out[i];
    const char* table = sqlite3_column_table_name(stmt, static_cast<int>(i));
    const char* origin = sqlite3_column_origin_name(stmt, static_cast<int>(i));
    if (!table || !origin || !EqualsNoCase(table, b.table)) {
      o.status = ColumnOrigin::kExpression;
      continue;
    }
    o.table = 1;
    for (const std::string& k : b.key)
      if (EqualsNoCase(k, origin)) o.status |= ColumnOrigin::kKey;
    if (i >= cols.size() - b.hidden) o.status |= ColumnOrigin::kHidden;
    if (Utf16ToUtf8(cols[i].name) != origin) {
      o.status |= ColumnOrigin::kDifferentName;
      o.baseName = Utf8(origin);
    }
  }
  return out;
}

}  // namespace tds
