/*
 * Answers SQL Server's catalog procedures and some of its system views from SQLite's schema and
 * the declared types in Catalog. RunCatalogProcedure looks a name up in the table built by
 * Procedures, lets Args sort the call's parameters into numbered slots, and runs the entry's
 * function, which fixes a column layout and appends rows in the same order. Those functions share
 * the schema readers (Tables, FindTable, Indexes, ForeignKeys) and the type mappers.
 * RefreshCatalogViews fills temp tables from the same readers; they are a snapshot and must be
 * filled again before a query that should see later changes.
 */
#include "CatalogProcedures.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <tuple>

#include "Catalog.h"
#include "SqlTranslator.h"
#include "TdsText.h"

namespace tds {

namespace {

// ---- result layouts ----

const SqlType kSysname{TypeKind::NVarChar, 128};
const SqlType kSmallInt{TypeKind::SmallInt}, kInt{TypeKind::Int}, kTinyInt{TypeKind::TinyInt};
SqlType VarChar(int n) { return SqlType{TypeKind::VarChar, n}; }

struct Col {
  const char* name;
  SqlType type;
  bool nullable = true;
};

// Turns a list of Col into the column headers of a ResultSet. Nothing ties a layout to the rows
// added later: a row has to bring one cell per column in this order, so a column added to a layout
// needs a cell at the same place wherever its rows are built.
std::vector<ColumnInfo> Layout(std::initializer_list<Col> cols) {
  std::vector<ColumnInfo> out;
  for (const Col& c : cols) {
    ColumnInfo info;
    info.name = Utf8ToUtf16(c.name);
    info.type = c.type;
    info.nullable = c.nullable;
    out.push_back(std::move(info));
  }
  return out;
}

Cell Str(const std::string& s) { return Cell::str(Utf8ToUtf16(s)); }
Cell Int(int64_t v) { return Cell::integer(v); }
// The caller decides on presence, since the sentinels differ: a scale of 0 is a real value and
// only -1 means none, while a radix of 0 means none.
Cell IntOrNull(int64_t v, bool present) { return present ? Int(v) : Cell::null(); }

const char* const kOwner = "dbo";

// ---- arguments ----

// A catalog procedure's arguments, by position or by name.
class Args {
 public:
  // Sorts the call's parameters into slots numbered as in names. An unnamed parameter takes the
  // slot of its position in the call, a named one the slot of its name: with sp_columns' names, a
  // call of 'Orders', @ODBCVer = 3 fills slots 0 and 4. A slot filled twice keeps the last value
  // given.
  Args(const RpcCall& call, const std::string& proc, const std::vector<const char*>& names) {
    values_.resize(names.size());
    for (size_t i = 0; i < call.params.size(); ++i) {
      const RpcParam& p = call.params[i];
      size_t at = i;
      if (!p.name.empty()) {
        // names.size() stands for not found, which keeps two mistakes apart: an unknown name is
        // error 8145, a position past the end error 8144.
        at = names.size();
        for (size_t k = 0; k < names.size(); ++k)
          if (EqualsNoCase(p.name, names[k])) at = k;
        if (at == names.size()) throw SqlError(8145, 16, p.name + " is not a parameter for procedure " + proc + ".");
      }
      if (at >= names.size()) throw SqlError(8144, 16, "Procedure or function " + proc + " has too many arguments specified.");
      if (p.status & kParamDefault) continue;
      // Integers become decimal text, so the procedures can compare with "0", "1" or "3" whether
      // the client sent a number or a string. A value of some other kind leaves the slot empty, as
      // NULL does.
      if (p.value.kind == Cell::Integer) values_[at] = std::to_string(p.value.i);
      if (p.value.kind == Cell::Text) values_[at] = Utf16ToUtf8(p.value.text);
    }
  }
  // nullopt when not given, NULL or DEFAULT.
  const std::optional<std::string>& operator[](size_t i) const { return values_[i]; }
  std::string pattern(size_t i) const { return values_[i].value_or("%"); }
  // Only the text 3 selects ODBC 3; a missing argument or some other number means 2, which brings
  // in the old date codes in OdbcOf.
  int odbcVersion(size_t i) const { return values_[i] == "3" ? 3 : 2; }

 private:
  std::vector<std::optional<std::string>> values_;
};

// Object names in the qualifier argument must name the database the call runs in.
void CheckQualifier(const std::optional<std::string>& qualifier, const CatalogScope& scope) {
  // An absent or empty qualifier means the current database and passes. A procedure that gives the
  // qualifier another meaning, as SpTables does with %, must deal with that case before this call,
  // or it ends in error 15250.
  if (qualifier && !qualifier->empty() && !EqualsNoCase(*qualifier, scope.database))
    throw SqlError(15250, 16, "The database name component of the object qualifier must be the name of the current database.");
}

// A name argument compared as a pattern, or exactly when @fUsePattern is 0.
bool NameMatches(const std::string& name, const std::string& pattern, bool usePattern) {
  // In the exact form _ and % are plain characters: with usePattern the argument a_b matches both
  // a_b and axb, without it only a_b.
  return usePattern ? LikeNoCase(name, pattern) : EqualsNoCase(name, pattern);
}

// ---- ODBC's view of a declared type ----

struct OdbcType {
  int dataType;
  int precision;
  int length;
  int scale;        // -1: none
  int radix;        // 0: none
  int sqlDataType;  // the verbose form of the data type
  int dateTimeSub;  // 0: none
  int ssType;       // SS_DATA_TYPE (0: none)
};

// Each entry gives the eight fields in the order of OdbcType. Precision counts digits or
// characters and length counts bytes, so nvarchar(50) gives 50 and 100, and decimal(10,2) gives 10
// and 12, the two extra being for sign and decimal point. A (max) type changes its code as well as
// its size: varchar goes from 12 to -1, varbinary from -3 to -4.
OdbcType OdbcOf(const SqlType& t, int odbcVersion) {
  int n = t.isMax() ? 2147483647 : t.length;
  // The characters a fraction adds to the printed form: the point and its digits, nothing at scale
  // 0. So datetime2(7) has 19 + 8 = 27 characters and datetime2(0) has 19.
  int fraction = t.scale ? t.scale + 1 : 0;
  // Starts as int, so a kind without a case of its own is described as an int.
  OdbcType o{4, 10, 4, 0, 10, 4, 0, 38};
  switch (t.kind) {
    case TypeKind::Bit: o = {-7, 1, 1, -1, 0, -7, 0, 50}; break;
    case TypeKind::TinyInt: o = {-6, 3, 1, 0, 10, -6, 0, 38}; break;
    case TypeKind::SmallInt: o = {5, 5, 2, 0, 10, 5, 0, 38}; break;
    case TypeKind::Int: o = {4, 10, 4, 0, 10, 4, 0, 38}; break;
    case TypeKind::BigInt: o = {-5, 19, 8, 0, 10, -5, 0, 108}; break;
    case TypeKind::Real: o = {7, 24, 4, -1, 2, 7, 0, 109}; break;
    case TypeKind::Float: o = {6, 53, 8, -1, 2, 6, 0, 109}; break;
    case TypeKind::Decimal: o = {3, t.precision, t.precision + 2, t.scale, 10, 3, 0, 106}; break;
    case TypeKind::Numeric: o = {2, t.precision, t.precision + 2, t.scale, 10, 2, 0, 108}; break;
    case TypeKind::Money: o = {3, 19, 21, 4, 10, 3, 0, 110}; break;
    case TypeKind::SmallMoney: o = {3, 10, 12, 4, 10, 3, 0, 110}; break;
    case TypeKind::Date: o = {91, 10, 6, -1, 0, 9, 1, 0}; break;
    case TypeKind::Time: o = {-154, 8 + fraction, 12, t.scale, 0, -154, 0, 0}; break;
    case TypeKind::DateTime: o = {93, 23, 16, 3, 0, 9, 3, 111}; break;
    case TypeKind::SmallDateTime: o = {93, 16, 16, 0, 0, 9, 3, 111}; break;
    case TypeKind::DateTime2: o = {93, 19 + fraction, 16, t.scale, 0, 9, 3, 0}; break;
    case TypeKind::DateTimeOffset: o = {-155, 26 + fraction, 20, t.scale, 0, -155, 0, 0}; break;
    case TypeKind::Char: o = {1, n, n, -1, 0, 1, 0, 47}; break;
    case TypeKind::VarChar: o = {t.isMax() ? -1 : 12, n, n, -1, 0, t.isMax() ? -1 : 12, 0, 39}; break;
    case TypeKind::NChar: o = {-8, n, 2 * n, -1, 0, -8, 0, 0}; break;
    case TypeKind::NVarChar:
      o = {t.isMax() ? -10 : -9, t.isMax() ? 1073741823 : n, t.isMax() ? 2147483646 : 2 * n, -1, 0, t.isMax() ? -10 : -9, 0, 0};
      break;
    case TypeKind::Text: o = {-1, 2147483647, 2147483647, -1, 0, -1, 0, 35}; break;
    case TypeKind::NText: o = {-10, 1073741823, 2147483646, -1, 0, -10, 0, 0}; break;
    case TypeKind::Binary: o = {-2, n, n, -1, 0, -2, 0, 45}; break;
    case TypeKind::VarBinary: o = {t.isMax() ? -4 : -3, n, n, -1, 0, t.isMax() ? -4 : -3, 0, 37}; break;
    case TypeKind::Image: o = {-4, 2147483647, 2147483647, -1, 0, -4, 0, 34}; break;
    case TypeKind::UniqueIdentifier: o = {-11, 36, 16, -1, 0, -11, 0, 0}; break;
    case TypeKind::Xml: o = {-152, 0, 2147483646, -1, 0, -152, 0, 0}; break;
    case TypeKind::SqlVariant: o = {-150, 8000, 8000, -1, 0, -150, 0, 39}; break;
  }
  // ODBC 2 names the date and time types 9, 10 and 11.
  if (odbcVersion < 3 && o.dataType >= 91 && o.dataType <= 93) o.dataType -= 82;
  // time and datetimeoffset keep their codes -154 and -155 under both versions, and sqlDataType is
  // not adapted: with version 2 a datetime ends as dataType 11 with sqlDataType 9 and dateTimeSub
  // 3.
  return o;
}

// Drops the arguments from the declared name: decimal(10,2) becomes decimal, and int with identity
// becomes int identity. A name without a parenthesis stays whole, since find then gives npos.
std::string TypeName(const SqlType& type, bool identity = false) {
  std::string n = type.name();
  n = n.substr(0, n.find('('));
  return identity ? n + " identity" : n;
}

// The columns of sp_columns and sp_sproc_columns that describe a type:
// DATA_TYPE ... RADIX, then SQL_DATA_TYPE, SQL_DATETIME_SUB, CHAR_OCTET_LENGTH.
struct TypeCells {
  std::vector<Cell> head;  // DATA_TYPE, TYPE_NAME, PRECISION, LENGTH, SCALE, RADIX
  std::vector<Cell> tail;  // SQL_DATA_TYPE, SQL_DATETIME_SUB, CHAR_OCTET_LENGTH
  int ssType;
};

// Turns the sentinels of OdbcOf into NULL cells. A length is sent for each type, but
// CHAR_OCTET_LENGTH only for character and binary ones: nvarchar(50) gives 100 in both places, int
// gives 4 and NULL. Callers insert head and tail as blocks, so their order and size are part of
// the layouts.
TypeCells DescribeType(const SqlType& type, bool identity, int odbcVersion) {
  OdbcType o = OdbcOf(type, odbcVersion);
  bool chars = type.isText() || type.isBinary();
  return {{Int(o.dataType), Str(TypeName(type, identity)), Int(o.precision), Int(o.length), IntOrNull(o.scale, o.scale >= 0),
           IntOrNull(o.radix, o.radix > 0)},
          {Int(o.sqlDataType), IntOrNull(o.dateTimeSub, o.dateTimeSub > 0), IntOrNull(o.length, chars)},
          o.ssType};
}

// ---- SQLite's schema ----

struct Query {
  Query(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
      throw SqlError(50000, 16, std::string("catalog: ") + sqlite3_errmsg(db));
  }
  ~Query() { sqlite3_finalize(s); }
  bool next() { return sqlite3_step(s) == SQLITE_ROW; }
  // SQL NULL reads as an empty string; SpFkeys relies on that for a REFERENCES clause that names
  // no columns.
  std::string text(int i) const {
    auto t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  int integer(int i) const { return sqlite3_column_int(s, i); }
  sqlite3_stmt* s = nullptr;
};

struct TableEntry {
  std::string name;
  std::string type;  // TABLE or VIEW
};

// Internal tables are left out by prefix: those of Catalog begin with __tds_, SQLite's own with
// sqlite_. In LIKE an underscore matches any character, hence the ESCAPE. Tables come before
// views, each group by name, an order that SpTables passes on and RefreshCatalogViews numbers its
// objects by.
std::vector<TableEntry> Tables(sqlite3* db) {
  Query q(db,
          "SELECT name, CASE type WHEN 'view' THEN 'VIEW' ELSE 'TABLE' END FROM main.sqlite_master "
          "WHERE type IN ('table', 'view') AND name NOT LIKE '\\_\\_tds\\_%' ESCAPE '\\' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
          "ORDER BY 2, 1");
  std::vector<TableEntry> out;
  while (q.next()) out.push_back({q.text(0), q.text(1)});
  return out;
}

// A view's columns: each takes the declared column it selects (SQLite names the
// origin of a plain column), an expression nvarchar(4000); all are nullable.
std::optional<TableDef> ViewDef(sqlite3* db, const std::string& view) {
  // LIMIT 0 and no step: preparing the statement is enough for SQLite to know the column names and
  // their origins, so the view is not evaluated.
  Query q(db, "SELECT * FROM main." + QuoteIdent(view) + " LIMIT 0");
  TableDef def{view, {}};
  for (int i = 0; i < sqlite3_column_count(q.s); ++i) {
    ColumnDef column{sqlite3_column_name(q.s, i), SqlType{TypeKind::NVarChar, 4000}, true, false};
    // The table and origin names are those of the base table, even where the view renames the
    // column; for an expression both are null. A base table that Catalog does not describe leaves
    // the column at nvarchar(4000) too.
    const char* table = sqlite3_column_table_name(q.s, i);
    const char* origin = sqlite3_column_origin_name(q.s, i);
    if (table && origin)
      if (auto base = Catalog::find(db, table, "main"))
        if (const ColumnDef* c = base->column(origin)) column.type = c->type;
    def.columns.push_back(std::move(column));
  }
  return def;
}

// The declared columns of a table, or a view's as its select list gives them.
std::optional<TableDef> Describe(sqlite3* db, const TableEntry& t) {
  return t.type == "VIEW" ? ViewDef(db, t.name) : Catalog::find(db, t.name, "main");
}

// A table or view named exactly (letter case aside), with its columns.
std::optional<TableDef> FindTable(sqlite3* db, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // The TableDef is built from the name SQLite stores, not the one asked for, so a request for
  // ORDERS gives rows that say Orders if the table was created so.
  for (const TableEntry& t : Tables(db))
    if (EqualsNoCase(t.name, *name)) return Describe(db, t);
  return std::nullopt;
}

// Judges by the first character alone and then drops one character at each end, so [b] and "b"
// become b; the argument must include its closing mark.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '[')) return s.substr(1, s.size() - 2);
  return s;
}

// "a, b ,c": the trimmed items of a comma-separated list.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // <= lets the text after the last comma through. min turns the npos of that last search into the
  // list's size, and start then becomes size + 1, which ends the loop. For "a, b ,c" the cuts are
  // at 1, 5 and 7.
  while (start <= list.size()) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string item = list.substr(start, comma - start);
    item.erase(0, item.find_first_not_of(" \t\r\n"));
    item.erase(item.find_last_not_of(" \t\r\n") + 1);
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// The column names of "a, [b] DESC": lower case, unquoted.
std::vector<std::string> SplitColumns(const std::string& list) {
  std::vector<std::string> out;
  // The item is cut at its first blank before the quotes come off, so that ASC or DESC goes first:
  // [B] DESC becomes [B], then B, then b. Lower case lets ConstraintName compare the lists
  // directly.
  for (const std::string& item : SplitList(list)) out.push_back(ToLowerAscii(Unquote(item.substr(0, item.find_first_of(" \t\r\n")))));
  return out;
}

// Named constraints of a CREATE TABLE: "CONSTRAINT name PRIMARY KEY|UNIQUE|FOREIGN KEY (columns)".
struct NamedConstraint {
  std::string kind;  // "primary", "unique", "foreign"
  std::string name;
  std::vector<std::string> columns;  // lower case
};

std::vector<NamedConstraint> NamedConstraints(sqlite3* db, const std::string& table) {
  Query q(db, "SELECT sql FROM main.sqlite_master WHERE type = 'table' AND name = " + QuoteString(table) + " COLLATE NOCASE");
  std::vector<NamedConstraint> out;
  if (!q.next()) return out;
  std::string sql = q.text(0);
  // Static, so the expression is compiled once. Groups 1, 2 and 6 are read below: the name, the
  // kind and the column list; a group added before them shifts those numbers.
  static const std::regex re(
      R"(constraint\s+("[^"]+"|\[[^\]]+\]|\w+)\s+(primary|unique|foreign)(\s+key)?(\s+(non)?clustered)?\s*\(([^)]*)\))",
      std::regex::icase);
  for (std::sregex_iterator it(sql.begin(), sql.end(), re), end; it != end; ++it)
    out.push_back({ToLowerAscii((*it)[2].str()), Unquote((*it)[1].str()), SplitColumns((*it)[6].str())});
  return out;
}

// Looks for a declared constraint of the same kind over the same columns in the same order; the
// columns are lower-cased here because those in named already are. A constraint written without a
// name gives the fallback, which callers form from the table, such as PK__Orders or
// UQ__Orders__Code.
std::string ConstraintName(const std::vector<NamedConstraint>& named, const std::string& kind,
                           const std::vector<std::string>& columns, const std::string& fallback) {
  std::vector<std::string> lower;
  for (const auto& c : columns) lower.push_back(ToLowerAscii(c));
  for (const auto& n : named)
    if (n.kind == kind && n.columns == lower) return n.name;
  return fallback;
}

// The fallback has to stay the same as the one in Indexes, or sp_pkeys and sp_statistics would
// give one key two names.
std::string PrimaryKeyName(sqlite3* db, const std::string& table) {
  return ConstraintName(NamedConstraints(db, table), "primary", Catalog::primaryKey(db, table), "PK__" + table);
}

// An index with its columns: the primary key first, then SQLite's indexes.
struct IndexEntry {
  std::string name;
  bool unique = false;
  bool primary = false;     // the primary key, the table's clustered index
  bool constraint = false;  // a PRIMARY KEY or UNIQUE constraint, not CREATE INDEX
  std::vector<std::pair<std::string, bool>> columns;  // name, descending
};

// Builds the list in two parts. The primary key comes from Catalog::primaryKey, because an INTEGER
// PRIMARY KEY is the rowid itself in SQLite and has no index to list. Where SQLite does keep an
// index for the key, its origin pk makes the loop skip it, so the key appears once.
std::vector<IndexEntry> Indexes(sqlite3* db, const std::string& table) {
  std::vector<IndexEntry> out;
  auto named = NamedConstraints(db, table);
  if (auto key = Catalog::primaryKey(db, table); !key.empty()) {
    IndexEntry pk{ConstraintName(named, "primary", key, "PK__" + table), true, true, true, {}};
    for (const auto& c : key) pk.columns.emplace_back(c, false);
    out.push_back(std::move(pk));
  }
  Query list(db, "PRAGMA main.index_list(" + QuoteString(table) + ")");
  while (list.next()) {
    std::string origin = list.text(3);
    if (origin == "pk") continue;
    // index_list gives the name in column 1, uniqueness in 2 and the origin in 3: c for CREATE
    // INDEX, u for a UNIQUE constraint, pk for the key.
    IndexEntry index{list.text(1), list.integer(2) != 0, false, origin == "u", {}};
    // Must run while index.name still is SQLite's own name: for a UNIQUE constraint it is replaced
    // further down, and SQLite knows no index by the new one.
    Query info(db, "PRAGMA main.index_xinfo(" + QuoteString(index.name) + ")");
    std::vector<std::string> columns;
    // Column 5 of index_xinfo is 1 for key columns and 0 for those SQLite appends to reach the
    // row, such as the rowid; without the test these would show up as index columns.
    while (info.next())
      if (info.integer(5)) {
        index.columns.emplace_back(info.text(2), info.integer(3) != 0);
        columns.push_back(info.text(2));
      }
    // A UNIQUE constraint's index is SQLite's "sqlite_autoindex_...": name it as SQL Server does.
    if (origin == "u") index.name = ConstraintName(named, "unique", columns, "UQ__" + table + "__" + columns.front());
    out.push_back(std::move(index));
  }
  bool hasKey = !out.empty() && out[0].primary;
  // The key keeps its first place and only the rest is sorted by name. SpSpecialColumns depends on
  // this, since it takes the first unique entry as the row identifier.
  std::sort(out.begin() + (hasKey ? 1 : 0), out.end(), [](const IndexEntry& x, const IndexEntry& y) { return x.name < y.name; });
  return out;
}

int64_t RowCount(sqlite3* db, const std::string& table) {
  Query q(db, "SELECT count(*) FROM main.\"" + table + "\"");
  return q.next() ? q.integer(0) : 0;
}

// A FOREIGN KEY of a table, with its columns in key order.
struct ForeignKey {
  std::string name, pkTable, onUpdate, onDelete;
  std::vector<std::pair<std::string, std::string>> columns;  // from, to (empty: the primary key's)
};

// foreign_key_list gives one row per column and the same id for the columns of one key, so FOREIGN
// KEY (a, b) makes two rows that meet in one map entry. The fields common to the key are written
// again by each row.
std::vector<ForeignKey> ForeignKeys(sqlite3* db, const std::string& table) {
  std::map<int, ForeignKey> keys;
  Query q(db, "PRAGMA main.foreign_key_list(" + QuoteString(table) + ")");
  while (q.next()) {
    ForeignKey& k = keys[q.integer(0)];
    k.pkTable = q.text(2);
    k.onUpdate = q.text(5);
    k.onDelete = q.text(6);
    k.columns.emplace_back(q.text(3), q.text(4));
  }
  auto named = NamedConstraints(db, table);
  std::vector<ForeignKey> out;
  for (auto& [id, k] : keys) {
    // Names are settled only now, when a key has all its columns, since ConstraintName compares
    // the whole list. There is at least one column, as a map entry exists only because a row added
    // one.
    std::vector<std::string> from;
    for (const auto& c : k.columns) from.push_back(c.first);
    k.name = ConstraintName(named, "foreign", from, "FK__" + table + "__" + from.front());
    out.push_back(std::move(k));
  }
  return out;
}

// The numbers sp_fkeys uses for UPDATE_RULE and DELETE_RULE, given for SQLite's action names.
// RESTRICT has no number of its own here and comes out as 1, like NO ACTION.
int ReferentialAction(const std::string& action) {
  if (action == "CASCADE") return 0;
  if (action == "SET NULL") return 2;
  if (action == "SET DEFAULT") return 3;
  return 1;  // NO ACTION
}

// ---- the procedures ----

std::vector<std::string> SortedDatabases(const CatalogScope& scope) {
  std::vector<std::string> names = scope.databases;
  // Lower-casing both sides puts beta before Gamma; a plain comparison would put the capital
  // first.
  std::sort(names.begin(), names.end(), [](const std::string& x, const std::string& y) { return ToLowerAscii(x) < ToLowerAscii(y); });
  return names;
}

std::vector<ColumnInfo> TablesLayout() {
  return Layout({{"TABLE_QUALIFIER", kSysname}, {"TABLE_OWNER", kSysname}, {"TABLE_NAME", kSysname},
                 {"TABLE_TYPE", VarChar(32)}, {"REMARKS", VarChar(254)}});
}

// "'TABLE','VIEW'", "TABLE, VIEW" or "'%'": upper-case names without quotes.
std::vector<std::string> TypeList(const std::string& list) {
  std::vector<std::string> out;
  for (std::string t : SplitList(list)) {
    while (!t.empty() && t.front() == '\'') t.erase(0, 1);
    while (!t.empty() && t.back() == '\'') t.pop_back();
    out.push_back(ToUpperAscii(t));
  }
  return out;
}

// Appends the matching tables of one database to r; SpTables calls it once per database in the
// wildcard form, so db and database must belong together. An absent or empty type list lets each
// type through, while one that names neither TABLE nor VIEW leaves no rows.
void TableRows(sqlite3* db, const std::string& database, const std::string& table, const std::string& owner,
               const std::optional<std::string>& types, bool usePattern, ResultSet& r) {
  std::vector<std::string> wanted = types ? TypeList(*types) : std::vector<std::string>{};
  for (const TableEntry& t : Tables(db)) {
    if (!NameMatches(t.name, table, usePattern) || !NameMatches(kOwner, owner, usePattern)) continue;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), t.type) == wanted.end()) continue;
    r.rows.push_back({Str(database), Str(kOwner), Str(t.name), Str(t.type), Cell::null()});
  }
}

// sp_tables, and sp_tableswc whose qualifier is a pattern over the databases.
ResultSet SpTables(const Args& a, const CatalogScope& scope, bool qualifierPattern) {
  ResultSet r{TablesLayout(), {}};
  const auto &name = a[0], &owner = a[1], &qualifier = a[2], &types = a[3];
  bool usePattern = a[4] != "0";
  // Tells a given empty string from an absent argument. The enumerations need that: sp_tables '',
  // '', '%' lists the databases, while '%' with the first two left out does not count as one.
  auto is = [](const std::optional<std::string>& v, const char* text) { return v && *v == text; };
  // The three enumerations of SQLTables: databases, owners, table types.
  if (is(qualifier, "%") && is(owner, "") && is(name, "")) {
    for (const std::string& db : SortedDatabases(scope)) r.rows.push_back({Str(db), Cell::null(), Cell::null(), Cell::null(), Cell::null()});
    return r;
  }
  if (is(qualifier, "") && is(owner, "%") && is(name, "")) {
    r.rows.push_back({Cell::null(), Str(kOwner), Cell::null(), Cell::null(), Cell::null()});
    return r;
  }
  if (is(qualifier, "") && is(owner, "") && is(name, "") && types && TypeList(*types) == std::vector<std::string>{"%"}) {
    for (const char* t : {"SYSTEM TABLE", "TABLE", "VIEW"})
      r.rows.push_back({Cell::null(), Cell::null(), Cell::null(), Str(t), Cell::null()});
    return r;
  }
  if (!qualifierPattern) {
    // Reached only after the enumerations, since their % qualifier would fail this check.
    CheckQualifier(qualifier, scope);
    TableRows(scope.db, scope.database, a.pattern(0), a.pattern(1), types, usePattern, r);
    return r;
  }
  // The current database is read through the connection the call already has; others are opened
  // through the scope.
  for (const std::string& db : SortedDatabases(scope))
    if (LikeNoCase(db, qualifier.value_or("%")))
      TableRows(EqualsNoCase(db, scope.database) ? scope.db : scope.open(db), db, a.pattern(0), a.pattern(1), types, usePattern, r);
  return r;
}

// Serves sp_columns and sp_columns_100, whose rows begin with the same 19 cells; v100 adds 10 more
// at the end and moves the later arguments. A row is built in blocks: 4 names, 6 head cells, 3 for
// nullability, remarks and default, 3 tail cells and 3 closing ones.
ResultSet SpColumns(const Args& a, const CatalogScope& scope, bool v100) {
  std::vector<ColumnInfo> layout = Layout(
      {{"TABLE_QUALIFIER", kSysname}, {"TABLE_OWNER", kSysname}, {"TABLE_NAME", kSysname, false},
       {"COLUMN_NAME", kSysname, false}, {"DATA_TYPE", kSmallInt, false}, {"TYPE_NAME", kSysname, false},
       {"PRECISION", kInt}, {"LENGTH", kInt}, {"SCALE", kSmallInt}, {"RADIX", kSmallInt}, {"NULLABLE", kSmallInt, false},
       {"REMARKS", VarChar(254)}, {"COLUMN_DEF", SqlType{TypeKind::NVarChar, 4000}}, {"SQL_DATA_TYPE", kSmallInt, false},
       {"SQL_DATETIME_SUB", kSmallInt}, {"CHAR_OCTET_LENGTH", kInt}, {"ORDINAL_POSITION", kInt, false},
       {"IS_NULLABLE", VarChar(254)}, {"SS_DATA_TYPE", kTinyInt}});
  if (v100) {
    auto more = Layout({{"SS_IS_SPARSE", kSmallInt}, {"SS_IS_COLUMN_SET", kSmallInt}, {"SS_IS_COMPUTED", kSmallInt},
                        {"SS_IS_IDENTITY", kSmallInt}, {"SS_UDT_CATALOG_NAME", kSysname}, {"SS_UDT_SCHEMA_NAME", kSysname},
                        {"SS_UDT_ASSEMBLY_TYPE_NAME", SqlType{TypeKind::NVarChar, 4000}},
                        {"SS_XML_SCHEMACOLLECTION_CATALOG_NAME", kSysname},
                        {"SS_XML_SCHEMACOLLECTION_SCHEMA_NAME", kSysname}, {"SS_XML_SCHEMACOLLECTION_NAME", kSysname}});
    layout.insert(layout.end(), more.begin(), more.end());
  }
  ResultSet r{layout, {}};
  CheckQualifier(a[2], scope);
  // sp_columns_100 has @NameScope before @ODBCVer and @fUsePattern after it.
  int odbc = a.odbcVersion(v100 ? 5 : 4);
  // The test of v100 has to come first: sp_columns has five argument slots, so slot 6 exists only
  // in the longer form and must not be read otherwise.
  bool usePattern = !v100 || a[6] != "0";
  if (!NameMatches(kOwner, a.pattern(1), usePattern)) return r;
  for (const TableEntry& t : Tables(scope.db)) {
    if (!NameMatches(t.name, a.pattern(0), usePattern)) continue;
    auto def = Describe(scope.db, t);
    if (!def) continue;
    for (size_t i = 0; i < def->columns.size(); ++i) {
      const ColumnDef& c = def->columns[i];
      if (!NameMatches(c.name, a.pattern(3), usePattern)) continue;
      TypeCells tc = DescribeType(c.type, c.identity, odbc);
      std::vector<Cell> row{Str(scope.database), Str(kOwner), Str(def->name), Str(c.name)};
      row.insert(row.end(), tc.head.begin(), tc.head.end());
      row.insert(row.end(), {Int(c.nullable ? 1 : 0), Cell::null(), Cell::null()});
      row.insert(row.end(), tc.tail.begin(), tc.tail.end());
      // The ordinal is the column's place in the table, not in the result: asking for the third
      // column alone still gives 3. A type with no SS_DATA_TYPE sends 0 here, not NULL.
      row.insert(row.end(), {Int(static_cast<int64_t>(i) + 1), Str(c.nullable ? "YES" : "NO"), Int(tc.ssType)});
      if (v100)
        row.insert(row.end(), {Int(0), Int(0), Int(0), Int(c.identity ? 1 : 0), Cell::null(), Cell::null(), Cell::null(),
                               Cell::null(), Cell::null(), Cell::null()});
      r.rows.push_back(std::move(row));
    }
  }
  return r;
}

// An unknown table, another owner and a table without a primary key each give an empty result with
// the full layout. Table and owner are compared exactly, so % is no wildcard. Each row repeats the
// key's name, and KEY_SEQ counts from 1 in key order.
ResultSet SpPkeys(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"TABLE_QUALIFIER", kSysname}, {"TABLE_OWNER", kSysname}, {"TABLE_NAME", kSysname, false},
                      {"COLUMN_NAME", kSysname, false}, {"KEY_SEQ", kSmallInt, false}, {"PK_NAME", kSysname}}),
              {}};
  CheckQualifier(a[2], scope);
  auto def = FindTable(scope.db, a[0]);
  if (!def || !NameMatches(kOwner, a[1].value_or(kOwner), false)) return r;
  auto key = Catalog::primaryKey(scope.db, def->name);
  std::string pkName = PrimaryKeyName(scope.db, def->name);
  for (size_t i = 0; i < key.size(); ++i)
    r.rows.push_back({Str(scope.database), Str(kOwner), Str(def->name), Str(key[i]), Int(static_cast<int64_t>(i) + 1), Str(pkName)});
  return r;
}

// Works from the foreign side: SQLite keeps a key with the table that declares it, so the tables
// are walked, narrowed by fkTable when given, and their keys then filtered by the table they
// reference. One row comes out per column pair; FOREIGN KEY (a, b) REFERENCES t (x, y) gives x
// with a as KEY_SEQ 1 and y with b as 2.
ResultSet SpFkeys(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"PKTABLE_QUALIFIER", kSysname}, {"PKTABLE_OWNER", kSysname}, {"PKTABLE_NAME", kSysname, false},
                      {"PKCOLUMN_NAME", kSysname, false}, {"FKTABLE_QUALIFIER", kSysname}, {"FKTABLE_OWNER", kSysname},
                      {"FKTABLE_NAME", kSysname, false}, {"FKCOLUMN_NAME", kSysname, false}, {"KEY_SEQ", kSmallInt, false},
                      {"UPDATE_RULE", kSmallInt}, {"DELETE_RULE", kSmallInt}, {"FK_NAME", kSysname}, {"PK_NAME", kSysname},
                      {"DEFERRABILITY", kSmallInt}}),
              {}};
  const auto &pkTable = a[0], &fkTable = a[3];
  if (!pkTable && !fkTable) throw SqlError(15252, 16, "Foreign key table name or primary key table name must be specified.");
  CheckQualifier(a[2], scope);
  CheckQualifier(a[5], scope);
  // A named table that does not exist, or an owner other than dbo, ends the call with no rows. An
  // absent owner or table passes.
  for (const auto& [owner, table] : {std::pair{a[1], pkTable}, std::pair{a[4], fkTable}})
    if ((owner && !EqualsNoCase(*owner, kOwner)) || (table && !FindTable(scope.db, table))) return r;
  for (const TableEntry& fk : Tables(scope.db)) {
    if (fkTable && !EqualsNoCase(fk.name, *fkTable)) continue;
    for (const ForeignKey& k : ForeignKeys(scope.db, fk.name)) {
      if (pkTable && !EqualsNoCase(k.pkTable, *pkTable)) continue;
      auto pkDef = FindTable(scope.db, k.pkTable);
      // SQLite accepts a foreign key to a table that does not exist; such a key has no primary
      // side to describe and is left out.
      if (!pkDef) continue;
      // REFERENCES t without columns names t's primary key.
      std::vector<std::string> key = Catalog::primaryKey(scope.db, pkDef->name);
      for (size_t i = 0; i < k.columns.size(); ++i) {
        // The column named in REFERENCES, else the one at the same place in the primary key, else
        // empty text when that key has fewer columns.
        std::string to = !k.columns[i].second.empty() ? k.columns[i].second : i < key.size() ? key[i] : "";
        r.rows.push_back({Str(scope.database), Str(kOwner), Str(pkDef->name), Str(to), Str(scope.database), Str(kOwner),
                          Str(fk.name), Str(k.columns[i].first), Int(static_cast<int64_t>(i) + 1),
                          Int(ReferentialAction(k.onUpdate)), Int(ReferentialAction(k.onDelete)), Str(k.name),
                          Str(PrimaryKeyName(scope.db, pkDef->name)), Int(7)});
      }
    }
  }
  // By the foreign table when the primary one is given, else by the primary table.
  size_t by = pkTable ? 6 : 2;
  // Cells 6 and 2 are FKTABLE_NAME and PKTABLE_NAME. The sort is stable, so the rows of one key
  // stay together in KEY_SEQ order.
  std::stable_sort(r.rows.begin(), r.rows.end(), [by](const auto& x, const auto& y) { return x[by].text < y[by].text; });
  return r;
}

// Answers two questions, told apart by col_type: V asks for row version columns and R, the
// default, for the columns that best identify a row. Some other value gives no rows, as do an
// unknown table and an owner other than dbo.
ResultSet SpSpecialColumns(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"SCOPE", kSmallInt}, {"COLUMN_NAME", kSysname, false}, {"DATA_TYPE", kSmallInt, false},
                      {"TYPE_NAME", kSysname, false}, {"PRECISION", kInt}, {"LENGTH", kInt}, {"SCALE", kSmallInt},
                      {"PSEUDO_COLUMN", kSmallInt}}),
              {}};
  CheckQualifier(a[2], scope);
  auto def = FindTable(scope.db, a[0]);
  if (!def || !NameMatches(kOwner, a[1].value_or(kOwner), false)) return r;
  // Row versions (col_type V): the table's rowversion column, as SQL Server lists a timestamp.
  if (a[3].value_or("R") == "V") {
    for (const ColumnDef& c : def->columns)
      if (c.type.rowVersion)
        r.rows.push_back({Cell::null(), Str(c.name), Int(-2), Str("timestamp"), Int(8), Int(8), Cell::null(), Int(1)});
    return r;
  }
  if (a[3].value_or("R") != "R") return r;
  // The best row identifier: the primary key, else the first unique index.
  std::vector<std::string> columns;
  for (const IndexEntry& index : Indexes(scope.db, def->name))
    if (index.unique) {
      for (const auto& c : index.columns) columns.push_back(c.first);
      break;
    }
  bool noNulls = a[5] == "O";
  // Collected apart from r, so that a nullable column under noNulls, or an index column the table
  // does not declare, leaves the result empty: part of a key identifies no row.
  std::vector<std::vector<Cell>> rows;
  for (const std::string& name : columns) {
    const ColumnDef* c = def->column(name);
    if (!c || (noNulls && c->nullable)) return r;
    OdbcType o = OdbcOf(c->type, a.odbcVersion(6));
    rows.push_back({Int(0), Str(c->name), Int(o.dataType), Str(TypeName(c->type, c->identity)), Int(o.precision),
                    Int(o.length), IntOrNull(o.scale, o.scale >= 0), Int(1)});
  }
  r.rows = std::move(rows);
  return r;
}

// The table's own row is added before the index filters, so it is present even when uniqueOnly or
// the name pattern removes each index. The index rows after it repeat the table's row count as
// CARDINALITY where the index is unique, since each row then has its own key, and give NULL
// otherwise.
ResultSet SpStatistics(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"TABLE_QUALIFIER", kSysname}, {"TABLE_OWNER", kSysname}, {"TABLE_NAME", kSysname, false},
                      {"NON_UNIQUE", kSmallInt}, {"INDEX_QUALIFIER", kSysname}, {"INDEX_NAME", kSysname},
                      {"TYPE", kSmallInt, false}, {"SEQ_IN_INDEX", kSmallInt}, {"COLUMN_NAME", kSysname},
                      {"COLLATION", SqlType{TypeKind::Char, 1}}, {"CARDINALITY", kInt}, {"PAGES", kInt},
                      {"FILTER_CONDITION", VarChar(128)}}),
              {}};
  CheckQualifier(a[2], scope);
  auto def = FindTable(scope.db, a[0]);
  if (!def || !NameMatches(kOwner, a[1].value_or(kOwner), false)) return r;
  Cell table = Str(def->name);
  Cell rows = Int(RowCount(scope.db, def->name));
  // The table's own statistics row, then each index column (SQL_TABLE_STAT 0, clustered 1, other 3).
  r.rows.push_back({Str(scope.database), Str(kOwner), table, Cell::null(), Cell::null(), Cell::null(), Int(0), Cell::null(),
                    Cell::null(), Cell::null(), rows, Cell::null(), Cell::null()});
  std::vector<IndexEntry> indexes = Indexes(scope.db, def->name);
  std::stable_sort(indexes.begin(), indexes.end(), [](const IndexEntry& x, const IndexEntry& y) {
    // false sorts before true, so the negations put unique indexes ahead of the others and the
    // primary key ahead of other unique ones; names decide the rest. A table with key PK_T, unique
    // U1 and plain A1 lists PK_T, U1, A1.
    return std::tuple(!x.unique, !x.primary, x.name) < std::tuple(!y.unique, !y.primary, y.name);
  });
  bool uniqueOnly = a[4].value_or("N") == "Y";
  for (const IndexEntry& index : indexes) {
    if (uniqueOnly && !index.unique) continue;
    if (!LikeNoCase(index.name, a.pattern(3))) continue;
    for (size_t i = 0; i < index.columns.size(); ++i)
      r.rows.push_back({Str(scope.database), Str(kOwner), table, Int(index.unique ? 0 : 1), table, Str(index.name),
                        Int(index.primary ? 1 : 3), Int(static_cast<int64_t>(i) + 1), Str(index.columns[i].first),
                        Str(index.columns[i].second ? "D" : "A"), index.unique ? rows : Cell::null(), Cell::null(),
                        Cell::null()});
  }
  return r;
}

// The name pattern is compared with the bare name, before the group number ;1 is added for the
// client: a pattern of GetOrder finds the procedure that is reported as GetOrder;1.
ResultSet SpStoredProcedures(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"PROCEDURE_QUALIFIER", kSysname}, {"PROCEDURE_OWNER", kSysname},
                      {"PROCEDURE_NAME", SqlType{TypeKind::NVarChar, 134}}, {"NUM_INPUT_PARAMS", kInt},
                      {"NUM_OUTPUT_PARAMS", kInt}, {"NUM_RESULT_SETS", kInt}, {"REMARKS", VarChar(254)},
                      {"PROCEDURE_TYPE", kSmallInt}}),
              {}};
  CheckQualifier(a[2], scope);
  bool usePattern = a[3] != "0";
  if (!NameMatches(kOwner, a.pattern(1), usePattern)) return r;
  // SQL Server counts no parameters here (-1) and calls every procedure type 2 (SQL_PT_FUNCTION).
  for (const ProcedureInfo& p : scope.procedures())
    if (NameMatches(p.name, a.pattern(0), usePattern))
      r.rows.push_back({Str(scope.database), Str(kOwner), Str(p.name + ";1"), Int(-1), Int(-1), Int(-1), Cell::null(), Int(2)});
  return r;
}

// For each procedure that matches, adds the return value as ordinal 0 and then the parameters as
// 1, 2 and so on. They all go through the add lambda, which applies the column name pattern, so a
// request for one parameter leaves out @RETURN_VALUE unless the pattern covers it. Ordinals come
// from the declaration and do not close up when rows are filtered out.
ResultSet SpSprocColumns(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"PROCEDURE_QUALIFIER", kSysname}, {"PROCEDURE_OWNER", kSysname},
                      {"PROCEDURE_NAME", SqlType{TypeKind::NVarChar, 134}}, {"COLUMN_NAME", kSysname},
                      {"COLUMN_TYPE", kSmallInt}, {"DATA_TYPE", kSmallInt}, {"TYPE_NAME", kSysname}, {"PRECISION", kInt},
                      {"LENGTH", kInt}, {"SCALE", kSmallInt}, {"RADIX", kSmallInt}, {"NULLABLE", kSmallInt},
                      {"REMARKS", VarChar(254)}, {"COLUMN_DEF", SqlType{TypeKind::NVarChar, 4000}},
                      {"SQL_DATA_TYPE", kSmallInt}, {"SQL_DATETIME_SUB", kSmallInt}, {"CHAR_OCTET_LENGTH", kInt},
                      {"ORDINAL_POSITION", kInt}, {"IS_NULLABLE", VarChar(254)}, {"SS_DATA_TYPE", kTinyInt}}),
              {}};
  CheckQualifier(a[2], scope);
  int odbc = a.odbcVersion(4);
  bool usePattern = a[5] != "0";
  if (!NameMatches(kOwner, a.pattern(1), usePattern)) return r;
  for (const ProcedureInfo& p : scope.procedures()) {
    if (!NameMatches(p.name, a.pattern(0), usePattern)) continue;
    // An ssType of 0 means take the code DescribeType found. The return value passes 56 instead of
    // the 38 that OdbcOf gives for int.
    auto add = [&](const std::string& name, int columnType, const SqlType& type, bool nullable, int64_t ordinal, int ssType) {
      if (!NameMatches(name, a.pattern(3), usePattern)) return;
      TypeCells tc = DescribeType(type, false, odbc);
      std::vector<Cell> row{Str(scope.database), Str(kOwner), Str(p.name + ";1"), Str(name), Int(columnType)};
      row.insert(row.end(), tc.head.begin(), tc.head.end());
      row.insert(row.end(), {Int(nullable ? 1 : 0), Cell::null(), Cell::null()});
      row.insert(row.end(), tc.tail.begin(), tc.tail.end());
      row.insert(row.end(), {Int(ordinal), Str(nullable ? "YES" : "NO"), Int(ssType ? ssType : tc.ssType)});
      r.rows.push_back(std::move(row));
    };
    // SQL_RETURN_VALUE 5, SQL_PARAM_INPUT 1; SQL Server reports OUTPUT parameters as input/output (2).
    add("@RETURN_VALUE", 5, SqlType{TypeKind::Int}, false, 0, 56);
    for (size_t i = 0; i < p.params.size(); ++i)
      add(p.params[i].name, p.params[i].output ? 2 : 1, p.params[i].type, true, static_cast<int64_t>(i) + 1, 0);
  }
  return r;
}

ResultSet SpTablePrivileges(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"TABLE_QUALIFIER", kSysname}, {"TABLE_OWNER", kSysname}, {"TABLE_NAME", kSysname, false},
                      {"GRANTOR", kSysname}, {"GRANTEE", kSysname, false}, {"PRIVILEGE", VarChar(32), false},
                      {"IS_GRANTABLE", VarChar(3)}}),
              {}};
  CheckQualifier(a[2], scope);
  bool usePattern = a[3] != "0";
  if (!NameMatches(kOwner, a.pattern(1), usePattern)) return r;
  // The one login is the owner of everything: dbo holds every privilege, with grant option.
  for (const TableEntry& t : Tables(scope.db))
    if (NameMatches(t.name, a.pattern(0), usePattern))
      for (const char* p : {"DELETE", "INSERT", "REFERENCES", "SELECT", "UPDATE"})
        r.rows.push_back({Str(scope.database), Str(kOwner), Str(t.name), Str(kOwner), Str(kOwner), Str(p), Str("YES")});
  return r;
}

// Differs from sp_table_privileges in its matching: the table is looked up exactly and only the
// column is a pattern. There is no DELETE row, as that privilege belongs to a whole table. Two
// matching columns give 2 * 4 = 8 rows, sorted by column name without regard to case.
ResultSet SpColumnPrivileges(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"TABLE_QUALIFIER", kSysname}, {"TABLE_OWNER", kSysname}, {"TABLE_NAME", kSysname, false},
                      {"COLUMN_NAME", kSysname, false}, {"GRANTOR", kSysname}, {"GRANTEE", kSysname, false},
                      {"PRIVILEGE", VarChar(32), false}, {"IS_GRANTABLE", VarChar(3)}}),
              {}};
  CheckQualifier(a[2], scope);
  auto def = FindTable(scope.db, a[0]);
  if (!def || !NameMatches(kOwner, a[1].value_or(kOwner), false)) return r;
  std::vector<std::string> columns;
  for (const ColumnDef& c : def->columns)
    if (LikeNoCase(c.name, a.pattern(3))) columns.push_back(c.name);
  std::sort(columns.begin(), columns.end(), [](const std::string& x, const std::string& y) { return ToLowerAscii(x) < ToLowerAscii(y); });
  for (const std::string& c : columns)
    for (const char* p : {"INSERT", "REFERENCES", "SELECT", "UPDATE"})
      r.rows.push_back({Str(scope.database), Str(kOwner), Str(def->name), Str(c), Str(kOwner), Str(kOwner), Str(p), Str("YES")});
  return r;
}

ResultSet SpDatabases(const Args&, const CatalogScope& scope) {
  ResultSet r{Layout({{"DATABASE_NAME", kSysname, false}, {"DATABASE_SIZE", kInt}, {"REMARKS", VarChar(254)}}), {}};
  for (const std::string& name : SortedDatabases(scope)) {
    sqlite3* db = EqualsNoCase(name, scope.database) ? scope.db : scope.open(name);
    Query q(db, "SELECT (SELECT page_count FROM pragma_page_count) * (SELECT page_size FROM pragma_page_size) / 1024");
    r.rows.push_back({Str(name), Int(q.next() ? q.integer(0) : 0), Cell::null()});
  }
  return r;
}

ResultSet SpDatatypeInfo(const Args& a, const CatalogScope&) {
  std::vector<ColumnInfo> layout = Layout(
      {{"TYPE_NAME", kSysname, false}, {"DATA_TYPE", kSmallInt, false}, {"PRECISION", kInt}, {"LITERAL_PREFIX", VarChar(32)},
       {"LITERAL_SUFFIX", VarChar(32)}, {"CREATE_PARAMS", VarChar(32)}, {"NULLABLE", kSmallInt, false},
       {"CASE_SENSITIVE", kSmallInt, false}, {"SEARCHABLE", kSmallInt, false}, {"UNSIGNED_ATTRIBUTE", kSmallInt},
       {"MONEY", kSmallInt, false}, {"AUTO_INCREMENT", kSmallInt}, {"LOCAL_TYPE_NAME", kSysname}, {"MINIMUM_SCALE", kSmallInt},
       {"MAXIMUM_SCALE", kSmallInt}, {"SQL_DATA_TYPE", kSmallInt, false}, {"SQL_DATETIME_SUB", kSmallInt},
       {"NUM_PREC_RADIX", kInt}, {"INTERVAL_PRECISION", kSmallInt}, {"USERTYPE", kSmallInt}});
  ResultSet r{layout, {}};
  // Types with arguments stand here with their greatest size, since PRECISION is to say the most a
  // column can hold: decimal(38,0) reports 38, nvarchar(4000) reports 4000. Each entry must be a
  // name SqlType::parse accepts, as its result is dereferenced directly. The order counts within
  // one data type: the final sort is stable, so decimal stays ahead of money and smallmoney, all
  // three code 3.
  static const char* const kTypes[] = {"bit", "tinyint", "smallint", "int", "bigint", "real", "float", "decimal(38,0)",
                                       "numeric(38,0)", "money", "smallmoney", "date", "time(7)", "datetime",
                                       "smalldatetime", "datetime2(7)", "datetimeoffset(7)", "char(8000)", "varchar(8000)",
                                       "nchar(4000)", "nvarchar(4000)", "text", "ntext", "binary(8000)",
                                       "varbinary(8000)", "image", "uniqueidentifier", "xml", "sql_variant"};
  const std::optional<std::string>& wanted = a[0];
  for (const char* name : kTypes) {
    SqlType t = *SqlType::parse(name);
    OdbcType o = OdbcOf(t, a.odbcVersion(1));
    // 0 asks for all types. The filter compares the code after OdbcOf has adapted it to the ODBC
    // version: under version 3, 93 finds datetime, smalldatetime and datetime2, while under
    // version 2 the same three answer to 11 and 93 finds nothing.
    if (wanted && *wanted != "0" && std::to_string(o.dataType) != *wanted) continue;
    bool quoted = t.isText() || t.isDateTime() || t.kind == TypeKind::UniqueIdentifier;
    bool exact = t.isInteger() || t.isExactNumeric();
    bool numeric = exact || t.kind == TypeKind::Real || t.kind == TypeKind::Float;
    bool scaled = t.kind == TypeKind::Decimal || t.kind == TypeKind::Numeric;
    bool longType = t.kind == TypeKind::Text || t.kind == TypeKind::NText || t.kind == TypeKind::Image;
    const char* params = scaled ? "precision,scale"
                         : (t.length > 0 && (t.isText() || t.isBinary())) ? "max length"
                         : (t.kind == TypeKind::Time || t.kind == TypeKind::DateTime2 || t.kind == TypeKind::DateTimeOffset) ? "scale"
                                                                                                                             : nullptr;
    // How a literal is written: N'...' for Unicode text, '...' for other text, dates and GUIDs,
    // and 0x without a suffix for binary.
    Cell prefix = quoted ? Str(t.isUnicodeText() ? "N'" : "'") : t.isBinary() ? Str("0x") : Cell::null();
    r.rows.push_back({Str(TypeName(t)), Int(o.dataType), Int(o.precision), prefix, quoted ? Str("'") : Cell::null(),
                      params ? Str(params) : Cell::null(), Int(1), Int(0), Int(longType ? 1 : 3), IntOrNull(0, numeric),
                      Int(t.kind == TypeKind::Money || t.kind == TypeKind::SmallMoney ? 1 : 0), IntOrNull(0, exact),
                      Str(TypeName(t)), IntOrNull(0, o.scale >= 0), IntOrNull(scaled ? 38 : std::max(o.scale, 0), o.scale >= 0),
                      Int(o.sqlDataType), IntOrNull(o.dateTimeSub, o.dateTimeSub > 0), IntOrNull(o.radix, o.radix > 0),
                      Cell::null(), Int(0)});
  }
  // Ordered by data type, as SQLGetTypeInfo requires.
  std::stable_sort(r.rows.begin(), r.rows.end(), [](const auto& x, const auto& y) { return x[1].i < y[1].i; });
  return r;
}

// ---- the OLE DB schema rowsets (sp_..._rowset) ----

const SqlType kBit{TypeKind::Bit}, kDateTime{TypeKind::DateTime}, kGuid{TypeKind::UniqueIdentifier};
const SqlType kText{TypeKind::NVarChar, 4000};

// A declared type as the OLE DB rowsets describe it.
struct OleDbType {
  int dataType;                  // DBTYPE_...
  int64_t maxLength = -1;        // characters or bytes; -1: none
  int64_t octetLength = -1;      // bytes; -1: none
  int precision = -1;            // -1: none
  int scale = -1;                // -1: none
  int dateTimePrecision = -1;    // -1: none
  bool fixed = true;
};

// Fields left out of a brace list keep their defaults, so {11} for bit means no length, precision
// or scale. The precision of real and float is in decimal digits here, 7 and 15, where OdbcOf
// gives 24 and 53 binary ones. Lengths go in pairs, characters then bytes: nvarchar(50) gives 50
// and 100, nvarchar(max) 1073741823 and 2147483646.
OleDbType OleDbOf(const SqlType& t) {
  int64_t n = t.length;
  switch (t.kind) {
    case TypeKind::Bit: return {11};
    case TypeKind::TinyInt: return {17, -1, -1, 3};
    case TypeKind::SmallInt: return {2, -1, -1, 5};
    case TypeKind::Int: return {3, -1, -1, 10};
    case TypeKind::BigInt: return {20, -1, -1, 19};
    case TypeKind::Real: return {4, -1, -1, 7};
    case TypeKind::Float: return {5, -1, -1, 15};
    case TypeKind::Decimal:
    case TypeKind::Numeric: return {131, -1, -1, t.precision, t.scale};
    case TypeKind::Money: return {6, -1, -1, 19, 4};
    case TypeKind::SmallMoney: return {6, -1, -1, 10, 4};
    case TypeKind::Date: return {133, -1, -1, -1, -1, 0};
    case TypeKind::Time: return {145, -1, -1, -1, -1, t.scale};
    case TypeKind::DateTime: return {135, -1, -1, -1, -1, 3};
    case TypeKind::SmallDateTime: return {135, -1, -1, -1, -1, 0};
    case TypeKind::DateTime2: return {135, -1, -1, -1, -1, t.scale};
    case TypeKind::DateTimeOffset: return {146, -1, -1, -1, -1, t.scale};
    case TypeKind::Char: return {129, n, n};
    case TypeKind::NChar: return {130, n, 2 * n};
    case TypeKind::Binary: return {128, n, n};
    case TypeKind::VarChar:
    case TypeKind::VarBinary:
      return t.isMax() ? OleDbType{t.kind == TypeKind::VarChar ? 129 : 128, 2147483647, 2147483647, -1, -1, -1, false}
                       : OleDbType{t.kind == TypeKind::VarChar ? 129 : 128, n, n, -1, -1, -1, false};
    case TypeKind::NVarChar:
      return t.isMax() ? OleDbType{130, 1073741823, 2147483646, -1, -1, -1, false} : OleDbType{130, n, 2 * n, -1, -1, -1, false};
    case TypeKind::Text: return {129, 2147483647, 2147483647, -1, -1, -1, false};
    case TypeKind::NText: return {130, 1073741823, 2147483646, -1, -1, -1, false};
    case TypeKind::Image: return {128, 2147483647, 2147483647, -1, -1, -1, false};
    case TypeKind::UniqueIdentifier: return {72};
    case TypeKind::Xml: return {141, 1073741823, 2147483646, -1, -1, -1, false};
    case TypeKind::SqlVariant: return {12};
  }
  return {3};
}

// DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH, NUMERIC_PRECISION, NUMERIC_SCALE.
std::vector<Cell> OleDbTypeCells(const OleDbType& o) {
  // The order is relied on by position: SpColumnsRowset puts TYPE_GUID between the first cell and
  // the other four, while SpProcedureParamsRowset inserts all five in one go.
  return {Int(o.dataType), IntOrNull(o.maxLength, o.maxLength >= 0), IntOrNull(o.octetLength, o.octetLength >= 0),
          IntOrNull(o.precision, o.precision >= 0), IntOrNull(o.scale, o.scale >= 0)};
}

// An absent schema passes; a given one is compared as a whole name, so % is no wildcard here and
// gives an empty result.
bool SchemaMatches(const std::optional<std::string>& schema) { return !schema || EqualsNoCase(*schema, kOwner); }

// Only the schema and the type list narrow the result; there is no name argument, and the rows
// keep the order of Tables.
ResultSet SpTablesRowset(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"TABLE_CATALOG", kSysname}, {"TABLE_SCHEMA", kSysname}, {"TABLE_NAME", kSysname, false},
                      {"TABLE_TYPE", VarChar(32), false}, {"TABLE_GUID", kGuid}, {"DESCRIPTION", VarChar(1)},
                      {"TABLE_PROPID", kInt}, {"DATE_CREATED", kDateTime}, {"DATE_MODIFIED", kDateTime}}),
              {}};
  if (!SchemaMatches(a[0])) return r;
  std::vector<std::string> wanted = a[1] ? TypeList(*a[1]) : std::vector<std::string>{};
  for (const TableEntry& t : Tables(scope.db))
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), t.type) != wanted.end())
      r.rows.push_back({Str(scope.database), Str(kOwner), Str(t.name), Str(t.type), Cell::null(), Cell::null(), Cell::null(),
                        Cell::null(), Cell::null()});
  return r;
}

// A row is put together from blocks that must add up to the layout's 28 columns: 11 cells up to
// IS_NULLABLE, DATA_TYPE, TYPE_GUID, 4 lengths and precisions, the date precision, 3 for the
// character set, 3 for the collation and 4 closing NULLs.
ResultSet SpColumnsRowset(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"TABLE_CATALOG", kSysname}, {"TABLE_SCHEMA", kSysname}, {"TABLE_NAME", kSysname, false},
                      {"COLUMN_NAME", kSysname, false}, {"COLUMN_GUID", kGuid}, {"COLUMN_PROPID", kInt},
                      {"ORDINAL_POSITION", kInt, false}, {"COLUMN_HASDEFAULT", kBit, false}, {"COLUMN_DEFAULT", kText},
                      {"COLUMN_FLAGS", kInt, false}, {"IS_NULLABLE", kBit, false}, {"DATA_TYPE", kSmallInt, false},
                      {"TYPE_GUID", kGuid}, {"CHARACTER_MAXIMUM_LENGTH", kInt}, {"CHARACTER_OCTET_LENGTH", kInt},
                      {"NUMERIC_PRECISION", kSmallInt}, {"NUMERIC_SCALE", kSmallInt}, {"DATETIME_PRECISION", kInt},
                      {"CHARACTER_SET_CATALOG", kSysname}, {"CHARACTER_SET_SCHEMA", kSysname}, {"CHARACTER_SET_NAME", kSysname},
                      {"COLLATION_CATALOG", kSysname}, {"COLLATION_SCHEMA", kSysname}, {"COLLATION_NAME", kSysname},
                      {"DOMAIN_CATALOG", kSysname}, {"DOMAIN_SCHEMA", kSysname}, {"DOMAIN_NAME", kSysname},
                      {"DESCRIPTION", VarChar(1)}}),
              {}};
  auto def = FindTable(scope.db, a[0]);
  if (!def || !SchemaMatches(a[1])) return r;
  for (size_t i = 0; i < def->columns.size(); ++i) {
    const ColumnDef& c = def->columns[i];
    if (a[2] && !EqualsNoCase(c.name, *a[2])) continue;
    OleDbType o = OleDbOf(c.type);
    // DBCOLUMNFLAGS: WRITEUNKNOWN 0x8, ISFIXEDLENGTH 0x10, ISNULLABLE 0x20, MAYBENULL 0x40, ISLONG 0x80.
    int flags = 0x8 | (o.fixed ? 0x10 : 0) | (c.nullable ? 0x60 : 0) | (o.maxLength >= 1073741823 ? 0x80 : 0);
    // The flags worked out: int NOT NULL gives 0x8 + 0x10 = 0x18, a nullable nvarchar(50) 0x8 +
    // 0x60 = 0x68, and a nullable nvarchar(max) 0xE8, since its length of 1073741823 just reaches
    // the limit for ISLONG.
    std::vector<Cell> row{Str(scope.database), Str(kOwner), Str(def->name), Str(c.name), Cell::null(), Cell::null(),
                          Int(static_cast<int64_t>(i) + 1), Int(0), Cell::null(), Int(flags), Int(c.nullable ? 1 : 0)};
    std::vector<Cell> type = OleDbTypeCells(o);
    row.insert(row.end(), type.begin(), type.begin() + 1);
    row.push_back(Cell::null());  // TYPE_GUID
    row.insert(row.end(), type.begin() + 1, type.end());
    row.push_back(IntOrNull(o.dateTimePrecision, o.dateTimePrecision >= 0));
    for (int k = 0; k < 3; ++k) row.push_back(Cell::null());  // character set
    bool text = c.type.isText();
    row.insert(row.end(), {Cell::null(), Cell::null(), text ? Str("SQL_Latin1_General_CP1_CI_AS") : Cell::null()});
    for (int k = 0; k < 4; ++k) row.push_back(Cell::null());  // domain, description
    r.rows.push_back(std::move(row));
  }
  return r;
}

// After the schema check each procedure of the scope gives one row. Its type is 3 where
// sp_stored_procedures reports 2 for the same procedure, because OLE DB and ODBC number these
// kinds differently.
ResultSet SpProceduresRowset(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"PROCEDURE_CATALOG", kSysname}, {"PROCEDURE_SCHEMA", kSysname},
                      {"PROCEDURE_NAME", SqlType{TypeKind::NVarChar, 134}, false}, {"PROCEDURE_TYPE", kSmallInt, false},
                      {"PROCEDURE_DEFINITION", VarChar(1)}, {"DESCRIPTION", VarChar(1)}, {"DATE_CREATED", kDateTime},
                      {"DATE_MODIFIED", kDateTime}}),
              {}};
  if (!SchemaMatches(a[0])) return r;
  // DB_PT_FUNCTION (3), as SQL Server calls every procedure.
  for (const ProcedureInfo& p : scope.procedures())
    r.rows.push_back({Str(scope.database), Str(kOwner), Str(p.name + ";1"), Int(3), Cell::null(), Cell::null(), Cell::null(),
                      Cell::null()});
  return r;
}

// sp_procedure_params_rowset and sp_procedure_params_managed (one procedure,
// the return value unnamed in the managed form), sp_procedure_params_100_rowset2
// (every procedure of a schema).
enum class ParamsRowset { Named, Managed, Schema };

// The forms for one procedure and the form for a schema have different argument lists, and the
// flag one decides which slots are read. Without a procedure name the first two give no rows. A
// procedure's rows start with the return value, ordinal 0 and type 4, followed by the parameters
// from 1 on.
ResultSet SpProcedureParamsRowset(const Args& a, const CatalogScope& scope, ParamsRowset form) {
  ResultSet r{Layout({{"PROCEDURE_CATALOG", kSysname}, {"PROCEDURE_SCHEMA", kSysname},
                      {"PROCEDURE_NAME", SqlType{TypeKind::NVarChar, 134}, false}, {"PARAMETER_NAME", kSysname},
                      {"ORDINAL_POSITION", kSmallInt, false}, {"PARAMETER_TYPE", kSmallInt, false},
                      {"PARAMETER_HASDEFAULT", kBit, false}, {"PARAMETER_DEFAULT", kText}, {"IS_NULLABLE", kBit, false},
                      {"DATA_TYPE", kSmallInt, false}, {"CHARACTER_MAXIMUM_LENGTH", kInt}, {"CHARACTER_OCTET_LENGTH", kInt},
                      {"NUMERIC_PRECISION", kSmallInt}, {"NUMERIC_SCALE", kSmallInt}, {"DESCRIPTION", VarChar(1)},
                      {"TYPE_NAME", kSysname}, {"LOCAL_TYPE_NAME", kSysname}}),
              {}};
  bool one = form != ParamsRowset::Schema;
  // @procedure_schema is slot 2 in the long argument list and slot 0 in the short one, which has
  // just two slots, so slots 2 and 3 must not be read there.
  const std::optional<std::string>& schema = one ? a[2] : a[0];
  const std::optional<std::string>& parameter = one ? a[3] : a[1];
  if (!SchemaMatches(schema) || (one && a[1] && *a[1] != "1")) return r;  // procedures have group number 1
  for (const ProcedureInfo& p : scope.procedures()) {
    if (one && !(a[0] && EqualsNoCase(p.name, *a[0]))) continue;
    // DBPARAMTYPE_INPUT 1, INPUTOUTPUT 2, RETURNVALUE 4.
    auto add = [&](Cell name, int64_t ordinal, int type, const SqlType& declared) {
      // With a parameter filter a NULL name never matches; in the managed form this drops the
      // return value whenever one parameter is asked for.
      if (parameter && !(name.kind == Cell::Text && EqualsNoCase(Utf16ToUtf8(name.text), *parameter))) return;
      std::vector<Cell> row{Str(scope.database), Str(kOwner), Str(p.name + ";1"), name, Int(ordinal), Int(type), Int(0),
                            Cell::null(), Int(type == 4 ? 0 : 1)};
      std::vector<Cell> cells = OleDbTypeCells(OleDbOf(declared));
      row.insert(row.end(), cells.begin(), cells.end());
      row.insert(row.end(), {Cell::null(), Str(TypeName(declared)), Str(TypeName(declared))});
      r.rows.push_back(std::move(row));
    };
    add(form == ParamsRowset::Managed ? Cell::null() : Str("@RETURN_VALUE"), 0, 4, SqlType{TypeKind::Int});
    for (size_t i = 0; i < p.params.size(); ++i)
      add(Str(p.params[i].name), static_cast<int64_t>(i) + 1, p.params[i].output ? 2 : 1, p.params[i].type);
  }
  return r;
}

// One row per index column, the index's own properties repeated in each. PRIMARY_KEY and CLUSTERED
// come from the same flag, since Indexes treats the primary key as the clustered index. An index
// over two columns gives rows with ORDINAL_POSITION 1 and 2 that otherwise differ only in
// COLUMN_NAME and COLLATION.
ResultSet SpIndexesRowset(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"TABLE_CATALOG", kSysname}, {"TABLE_SCHEMA", kSysname}, {"TABLE_NAME", kSysname, false},
                      {"INDEX_CATALOG", kSysname}, {"INDEX_SCHEMA", kSysname}, {"INDEX_NAME", kSysname},
                      {"PRIMARY_KEY", kBit, false}, {"UNIQUE", kBit, false}, {"CLUSTERED", kBit, false},
                      {"TYPE", kSmallInt, false}, {"FILL_FACTOR", kInt}, {"INITIAL_SIZE", kInt}, {"NULLS", kInt},
                      {"SORT_BOOKMARKS", kBit, false}, {"AUTO_UPDATE", kBit, false}, {"NULL_COLLATION", kInt},
                      {"ORDINAL_POSITION", kInt, false}, {"COLUMN_NAME", kSysname}, {"COLUMN_GUID", kGuid},
                      {"COLUMN_PROPID", kInt}, {"COLLATION", kSmallInt}, {"CARDINALITY", kInt}, {"PAGES", kInt},
                      {"FILTER_CONDITION", kText}, {"INTEGRATED", kBit}}),
              {}};
  auto def = FindTable(scope.db, a[0]);
  if (!def || !SchemaMatches(a[2])) return r;
  for (const IndexEntry& index : Indexes(scope.db, def->name)) {
    if (a[1] && !EqualsNoCase(index.name, *a[1])) continue;
    bool primary = index.primary;
    for (size_t i = 0; i < index.columns.size(); ++i)
      // DBPROPVAL_IT_BTREE 1, DBPROPVAL_IN_ALLOWNULL 0 / DISALLOWNULL 1, DBPROPVAL_NC_LOW 8; DB_COLLATION_ASC 1, DESC 2.
      r.rows.push_back({Str(scope.database), Str(kOwner), Str(def->name), Str(scope.database), Str(kOwner), Str(index.name),
                        Int(primary ? 1 : 0), Int(index.unique ? 1 : 0), Int(primary ? 1 : 0), Int(1), Int(0), Cell::null(),
                        Int(primary ? 1 : 0), Int(0), Int(1), Int(8), Int(static_cast<int64_t>(i) + 1),
                        Str(index.columns[i].first), Cell::null(), Cell::null(), Int(index.columns[i].second ? 2 : 1),
                        Cell::null(), Cell::null(), Cell::null(), Int(1)});
  }
  return r;
}

// Gathers a table's constraints from two readers, first the keys and UNIQUE constraints among its
// indexes, then its foreign keys, and filters them by name and type afterwards. Indexes made by
// CREATE INDEX are passed over through the constraint flag.
ResultSet SpTableConstraintsRowset(const Args& a, const CatalogScope& scope) {
  ResultSet r{Layout({{"CONSTRAINT_CATALOG", kSysname}, {"CONSTRAINT_SCHEMA", kSysname}, {"CONSTRAINT_NAME", kSysname, false},
                      {"TABLE_CATALOG", kSysname}, {"TABLE_SCHEMA", kSysname}, {"TABLE_NAME", kSysname, false},
                      {"CONSTRAINT_TYPE", VarChar(11), false}, {"IS_DEFERRABLE", kBit, false},
                      {"INITIALLY_DEFERRED", kBit, false}, {"DESCRIPTION", VarChar(1)}}),
              {}};
  if (!SchemaMatches(a[1])) return r;
  CheckQualifier(a[2], scope);
  // The type list: "PRIMARY KEY UNIQUE", "FOREIGN KEY", ... (blank-separated, as drivers send it).
  std::string types = ToUpperAscii(a[6].value_or("PRIMARY KEY UNIQUE FOREIGN KEY"));
  for (const TableEntry& t : Tables(scope.db)) {
    if (a[0] && !EqualsNoCase(t.name, *a[0])) continue;
    std::vector<std::pair<std::string, const char*>> constraints;
    for (const IndexEntry& index : Indexes(scope.db, t.name))
      if (index.constraint) constraints.emplace_back(index.name, index.primary ? "PRIMARY KEY" : "UNIQUE");
    for (const ForeignKey& fk : ForeignKeys(scope.db, t.name)) constraints.emplace_back(fk.name, "FOREIGN KEY");
    for (const auto& [name, type] : constraints) {
      // The type list is searched as text, not split: in PRIMARY KEY UNIQUE both PRIMARY KEY and
      // UNIQUE are found and FOREIGN KEY is not. An absent argument was set to a list of all
      // three.
      if ((a[3] && !EqualsNoCase(name, *a[3])) || types.find(type) == std::string::npos) continue;
      r.rows.push_back({Str(scope.database), Str(kOwner), Str(name), Str(scope.database), Str(kOwner), Str(t.name), Str(type),
                        Int(0), Int(0), Cell::null()});
    }
  }
  return r;
}

// An entry of the dispatch table. The order of params is the contract between an entry and its
// function: Args fills slot i for params[i], and the function reads its arguments by those
// numbers.
struct CatalogProcedure {
  const char* name;
  std::vector<const char*> params;
  std::function<ResultSet(const Args&, const CatalogScope&)> run;
};

// Built on the first call and shared from then on. std::bind fixes the extra argument of a
// function that serves several procedures, so sp_tables and sp_tableswc share SpTables with false
// and true. A name put into the middle of a parameter list moves the slots behind it, and the
// numbers in the function have to follow.
const std::vector<CatalogProcedure>& Procedures() {
  static const std::vector<const char*> kTableArgs{"@table_name", "@table_owner", "@table_qualifier", "@table_type", "@fUsePattern"};
  static const std::vector<const char*> kTypeArgs{"@data_type", "@ODBCVer"};
  static const std::vector<const char*> kProcedureParamsArgs{"@procedure_name", "@group_number", "@procedure_schema",
                                                             "@parameter_name"};
  using namespace std::placeholders;
  static const std::vector<CatalogProcedure> kProcedures{
      {"sp_tables", kTableArgs, std::bind(SpTables, _1, _2, false)},
      {"sp_tableswc", kTableArgs, std::bind(SpTables, _1, _2, true)},
      {"sp_columns", {"@table_name", "@table_owner", "@table_qualifier", "@column_name", "@ODBCVer"}, std::bind(SpColumns, _1, _2, false)},
      {"sp_columns_100",
       {"@table_name", "@table_owner", "@table_qualifier", "@column_name", "@NameScope", "@ODBCVer", "@fUsePattern"},
       std::bind(SpColumns, _1, _2, true)},
      {"sp_pkeys", {"@table_name", "@table_owner", "@table_qualifier"}, SpPkeys},
      {"sp_fkeys",
       {"@pktable_name", "@pktable_owner", "@pktable_qualifier", "@fktable_name", "@fktable_owner", "@fktable_qualifier"},
       SpFkeys},
      {"sp_special_columns",
       {"@table_name", "@table_owner", "@table_qualifier", "@col_type", "@scope", "@nullable", "@ODBCVer"},
       SpSpecialColumns},
      {"sp_statistics", {"@table_name", "@table_owner", "@table_qualifier", "@index_name", "@is_unique", "@accuracy"}, SpStatistics},
      {"sp_stored_procedures", {"@sp_name", "@sp_owner", "@sp_qualifier", "@fUsePattern"}, SpStoredProcedures},
      {"sp_sproc_columns",
       {"@procedure_name", "@procedure_owner", "@procedure_qualifier", "@column_name", "@ODBCVer", "@fUsePattern"},
       SpSprocColumns},
      {"sp_table_privileges", {"@table_name", "@table_owner", "@table_qualifier", "@fUsePattern"}, SpTablePrivileges},
      {"sp_column_privileges", {"@table_name", "@table_owner", "@table_qualifier", "@column_name"}, SpColumnPrivileges},
      {"sp_databases", {}, SpDatabases},
      {"sp_tables_rowset2", {"@table_schema", "@table_type"}, SpTablesRowset},
      {"sp_columns_rowset", {"@table_name", "@table_schema", "@column_name"}, SpColumnsRowset},
      {"sp_procedures_rowset2", {"@procedure_schema"}, SpProceduresRowset},
      {"sp_procedure_params_rowset", kProcedureParamsArgs, std::bind(SpProcedureParamsRowset, _1, _2, ParamsRowset::Named)},
      {"sp_procedure_params_managed", kProcedureParamsArgs, std::bind(SpProcedureParamsRowset, _1, _2, ParamsRowset::Managed)},
      {"sp_procedure_params_100_rowset2", {"@procedure_schema", "@parameter_name"},
       std::bind(SpProcedureParamsRowset, _1, _2, ParamsRowset::Schema)},
      {"sp_indexes_rowset", {"@table_name", "@index_name", "@table_schema"}, SpIndexesRowset},
      {"sp_table_constraints_rowset",
       {"@table_name", "@table_schema", "@table_catalog", "@constraint_name", "@constraint_schema", "@constraint_catalog",
        "@constraint_type"},
       SpTableConstraintsRowset},
      {"sp_datatype_info", kTypeArgs, SpDatatypeInfo},
      {"sp_datatype_info_90", kTypeArgs, SpDatatypeInfo},
      {"sp_datatype_info_100", kTypeArgs, SpDatatypeInfo},
  };
  return kProcedures;
}

// One part of a dotted name: [x], "x" or x.
std::string NamePart(std::string_view part) {
  std::string s(part);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    s = s.substr(1, s.size() - 2);
    // Inside brackets a doubled ]] stands for one, so [a]]b] gives a]b. The search goes on behind
    // the bracket that was kept, so ]]]] becomes ]] and not a single ].
    for (size_t i = s.find("]]"); i != std::string::npos; i = s.find("]]", i + 1)) s.erase(i, 1);
  } else if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    s = s.substr(1, s.size() - 2);
  }
  return s;
}

}  // namespace

namespace {

// A type as sys.types and the TDS type info of its nullable form describe it.
struct SystemType {
  int id;
  int maxLength;  // bytes; -1 for (max) and xml
  int precision;
  int scale;
  // The integer types share one TDS type and are told apart by tdsLength: int is 38 with 4, bigint
  // 38 with 8.
  int tdsType;
  int tdsLength;  // 0xFFFF for (max) types
};

SystemType SystemTypeOf(const SqlType& t) {
  int fraction = t.scale == 0 ? 0 : t.scale <= 2 ? 1 : t.scale <= 4 ? 2 : 3;  // extra bytes of a time part
  // Storage grows with precision: decimal(18,2) takes 9 bytes and decimal(38,0) takes 17. Only
  // maxLength uses this; tdsLength is 17 whatever the precision.
  int decimalBytes = t.precision <= 9 ? 5 : t.precision <= 19 ? 9 : t.precision <= 28 ? 13 : 17;
  int n = t.length;
  switch (t.kind) {
    case TypeKind::Bit: return {104, 1, 1, 0, 104, 1};
    case TypeKind::TinyInt: return {48, 1, 3, 0, 38, 1};
    case TypeKind::SmallInt: return {52, 2, 5, 0, 38, 2};
    case TypeKind::Int: return {56, 4, 10, 0, 38, 4};
    case TypeKind::BigInt: return {127, 8, 19, 0, 38, 8};
    case TypeKind::Real: return {59, 4, 24, 0, 109, 4};
    case TypeKind::Float: return {62, 8, 53, 0, 109, 8};
    case TypeKind::Decimal: return {106, decimalBytes, t.precision, t.scale, 106, 17};
    case TypeKind::Numeric: return {108, decimalBytes, t.precision, t.scale, 108, 17};
    case TypeKind::Money: return {60, 8, 19, 4, 110, 8};
    case TypeKind::SmallMoney: return {122, 4, 10, 4, 110, 4};
    case TypeKind::Date: return {40, 3, 10, 0, 40, 3};
    case TypeKind::Time: return {41, 3 + fraction, 8 + (t.scale ? t.scale + 1 : 0), t.scale, 41, 3 + fraction};
    case TypeKind::DateTime: return {61, 8, 23, 3, 111, 8};
    case TypeKind::SmallDateTime: return {58, 4, 16, 0, 111, 4};
    case TypeKind::DateTime2: return {42, 6 + fraction, 19 + (t.scale ? t.scale + 1 : 0), t.scale, 42, 6 + fraction};
    case TypeKind::DateTimeOffset: return {43, 8 + fraction, 26 + (t.scale ? t.scale + 1 : 0), t.scale, 43, 8 + fraction};
    case TypeKind::Char: return {175, n, 0, 0, 175, n};
    case TypeKind::VarChar: return t.isMax() ? SystemType{167, -1, 0, 0, 167, 0xFFFF} : SystemType{167, n, 0, 0, 167, n};
    case TypeKind::NChar: return {239, 2 * n, 0, 0, 239, 2 * n};
    case TypeKind::NVarChar: return t.isMax() ? SystemType{231, -1, 0, 0, 231, 0xFFFF} : SystemType{231, 2 * n, 0, 0, 231, 2 * n};
    // For text, ntext and image maxLength is 16, the size of the pointer kept in the row, while
    // tdsLength carries the limit of the data itself.
    case TypeKind::Text: return {35, 16, 0, 0, 35, 2147483647};
    case TypeKind::NText: return {99, 16, 0, 0, 99, 2147483646};
    case TypeKind::Binary: return {173, n, 0, 0, 173, n};
    case TypeKind::VarBinary: return t.isMax() ? SystemType{165, -1, 0, 0, 165, 0xFFFF} : SystemType{165, n, 0, 0, 165, n};
    case TypeKind::Image: return {34, 16, 0, 0, 34, 2147483647};
    case TypeKind::UniqueIdentifier: return {36, 16, 0, 0, 36, 16};
    case TypeKind::Xml: return {241, -1, 0, 0, 241, 0xFFFF};
    case TypeKind::SqlVariant: return {98, 8016, 0, 0, 98, 8016};
  }
  return {56, 4, 10, 0, 38, 4};
}

}  // namespace

// Builds one row per parameter in the order given. The 24 cells are 7 for ordinal, name and type,
// 9 NULLs and 8 that close the row. The type's name comes from type.name() and its numbers from
// SystemTypeOf, so a change to how a type is described may concern both.
ResultSet UndeclaredParameters(const std::vector<UndeclaredParameter>& params) {
  ResultSet r{Layout({{"parameter_ordinal", kInt, false}, {"name", kSysname, false}, {"suggested_system_type_id", kInt, false},
                      {"suggested_system_type_name", SqlType{TypeKind::NVarChar, 256}},
                      {"suggested_max_length", kSmallInt, false}, {"suggested_precision", kTinyInt, false},
                      {"suggested_scale", kTinyInt, false}, {"suggested_user_type_id", kInt},
                      {"suggested_user_type_database", kSysname}, {"suggested_user_type_schema", kSysname},
                      {"suggested_user_type_name", kSysname}, {"suggested_assembly_qualified_type_name", kText},
                      {"suggested_xml_collection_id", kInt}, {"suggested_xml_collection_database", kSysname},
                      {"suggested_xml_collection_schema", kSysname}, {"suggested_xml_collection_name", kSysname},
                      {"suggested_is_xml_document", kBit, false}, {"suggested_is_case_sensitive", kBit, false},
                      {"suggested_is_fixed_length_clr_type", kBit, false}, {"suggested_is_input", kBit, false},
                      {"suggested_is_output", kBit, false}, {"formal_parameter_name", kSysname},
                      {"suggested_tds_type_id", kInt, false}, {"suggested_tds_length", kInt, false}}),
              {}};
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& [name, type, isInput, isOutput] = params[i];
    SystemType st = SystemTypeOf(type);
    std::vector<Cell> row{Int(static_cast<int64_t>(i) + 1), Str(name), Int(st.id), Str(type.name()), Int(st.maxLength),
                          Int(st.precision), Int(st.scale)};
    for (int k = 0; k < 9; ++k) row.push_back(Cell::null());  // user type, assembly, xml collection
    row.insert(row.end(), {Int(0), Int(0), Int(0), Int(isInput), Int(isOutput), Cell::null(), Int(st.tdsType),
                           Int(st.tdsLength)});
    r.rows.push_back(std::move(row));
  }
  return r;
}

// Splits a dotted name at the periods outside quotes; the last part is the name and the third from
// the end the database. master..sp_tables gives master, an empty schema and sp_tables;
// dbo.sp_tables has two parts and sets no database; with a server in front, srv.db.dbo.p, the
// database is still db.
ProcedureName SplitProcedureName(const std::string& full) {
  std::vector<std::string> parts;
  std::string current;
  char close = 0;
  for (char c : full) {
    if (close) {
      current += c;
      if (c == close) close = 0;  // "]]" reopens below
    } else if (c == '.') {
      parts.push_back(NamePart(current));
      current.clear();
    } else {
      if (c == '[') close = ']';
      if (c == '"') close = '"';
      // A ] straight after a closing ] makes an escaped pair, so the quoted part goes on: in
      // [a]].b].c the period after ]] belongs to the name, and the parts are a].b and c.
      if (c == ']' && !current.empty() && current.back() == ']') close = ']';
      current += c;
    }
  }
  parts.push_back(NamePart(current));
  ProcedureName n;
  n.name = parts.back();
  if (parts.size() >= 3) n.database = parts[parts.size() - 3];
  return n;
}

// Matches SQL LIKE by using up one pattern element and one character per call and recursing on the
// rest. An empty pattern matches only empty text, and empty text only an empty pattern or one made
// of %. For abc against ab%, a and b are used up, then % tries the suffixes c and the empty one,
// and the latter matches.
bool LikeNoCase(std::string_view text, std::string_view pattern) {
  // The cast is needed because tolower is undefined for the negative values a plain char may hold.
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '%') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (LikeNoCase(text.substr(i), pattern.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  size_t used = 1;
  bool same;
  if (pattern[0] == '[' && pattern.find(']', 1) != std::string_view::npos) {
    size_t close = pattern.find(']', 2);  // "[]]" holds a ']'
    // Serves [] with no later ], whose set is empty and matches no character.
    if (close == std::string_view::npos) close = pattern.find(']', 1);
    std::string_view set = pattern.substr(1, close - 1);
    // ^ negates only when something follows it, so [^] matches the character ^ itself.
    bool negate = set.size() > 1 && set[0] == '^';
    if (negate) set.remove_prefix(1);
    bool in = false;
    for (size_t i = 0; i < set.size(); ++i) {
      // A range needs a character on both sides of the -, which makes the - in [a-] an ordinary
      // member. In [a-cx] the first step tests a to c, i then jumps over the range, and x is
      // tested alone.
      if (i + 2 < set.size() && set[i + 1] == '-') {
        in = in || (lower(text[0]) >= lower(set[i]) && lower(text[0]) <= lower(set[i + 2]));
        i += 2;
      } else {
        in = in || lower(set[i]) == lower(text[0]);
      }
    }
    // [^a-c] against b has in and negate both true, so there is no match; against x only negate is
    // true and there is one. used then jumps over the whole bracket, 5 characters for [a-c].
    same = in != negate;
    used = close + 1;
  } else {
    same = pattern[0] == '_' || lower(pattern[0]) == lower(text[0]);
  }
  return same && LikeNoCase(text.substr(1), pattern.substr(used));
}

// nullopt means that name is none of the procedures here, which the caller can tell from an empty
// result; wrong arguments leave as SqlError. The name must be bare, as SplitProcedureName returns
// it, with no database or schema in front. Errors quote the table's spelling of the name, not the
// caller's.
std::optional<ResultSet> RunCatalogProcedure(const std::string& name, const RpcCall& call, const CatalogScope& scope) {
  for (const CatalogProcedure& p : Procedures())
    if (EqualsNoCase(name, p.name)) return p.run(Args(call, p.name, p.params), scope);
  return std::nullopt;
}

// ---- compatibility views ----

namespace {

// Takes several statements separated by semicolons, which RefreshCatalogViews uses to create and
// clear its tables in one call. Execution stops at the first statement that fails.
void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw SqlError(50000, 16, "catalog views: " + text);
  }
}

// Every schema is dbo (uid 1) here.
void FnSchemaName(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc == 1 && sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  sqlite3_result_text(ctx, "dbo", -1, SQLITE_STATIC);
}

// The values are SQL expressions pasted into the statement: text must come through QuoteString
// first, while numbers and NULL go in as they are. No column names are given, so the values must
// fill the table's columns in the order of CREATE TABLE.
void Insert(sqlite3* db, const std::string& table, const std::vector<std::string>& values) {
  std::string sql = "INSERT INTO temp." + table + " VALUES (";
  for (size_t i = 0; i < values.size(); ++i) sql += (i ? ", " : "") + values[i];
  Exec(db, sql + ")");
}

}  // namespace

// A text search, not a parse, so a name inside a string literal or a comment also counts.
// Lower-casing makes SysObjects match, and the search for all_objects also finds sys.all_objects.
bool NamesCatalogViews(const std::string& sql) {
  const std::string lower = ToLowerAscii(sql);
  return lower.find("sysobjects") != std::string::npos || lower.find("sysindexes") != std::string::npos ||
         lower.find("key_column_usage") != std::string::npos || lower.find("all_objects") != std::string::npos ||
         lower.find("numbered_procedures") != std::string::npos ||
         lower.find("information_schema.indexes") != std::string::npos;
}

// Rebuilds the temp tables from the current schema: they are created if missing, emptied and
// filled anew, so a second call leaves no stale rows. They belong to this connection's temp
// database, and the main schema is only read. The two functions are registered again on each call,
// which replaces the former registration.
void RefreshCatalogViews(sqlite3* db, const std::string& database) {
  for (const char* name : {"SCHEMA_NAME", "USER_NAME"})
    sqlite3_create_function_v2(db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, FnSchemaName, nullptr,
                               nullptr, nullptr);
  Exec(db,
       "CREATE TEMP TABLE IF NOT EXISTS sysobjects (id INTEGER, name TEXT, xtype TEXT, uid INTEGER, crdate TEXT);"
       "CREATE TEMP TABLE IF NOT EXISTS sysindexes (id INTEGER, indid INTEGER, name TEXT, status INTEGER);"
       "CREATE TEMP TABLE IF NOT EXISTS INFORMATION_SCHEMA_KEY_COLUMN_USAGE (CONSTRAINT_CATALOG TEXT, "
       "CONSTRAINT_SCHEMA TEXT, CONSTRAINT_NAME TEXT, TABLE_CATALOG TEXT, TABLE_SCHEMA TEXT, TABLE_NAME TEXT, "
       "COLUMN_NAME TEXT, ORDINAL_POSITION INTEGER);"
       // sys.all_objects (the user's objects; no system ones here), sys.numbered_procedures
       // (always empty: no numbered procedure can be made here) and SQL Server Compact's
       // INFORMATION_SCHEMA.INDEXES (a row per index column), which the OLE DB stand-in's
       // Compact mode answers with.
       "CREATE TEMP TABLE IF NOT EXISTS all_objects (object_id INTEGER, name TEXT, type TEXT, schema_id INTEGER, "
       "create_date TEXT, modify_date TEXT);"
       "CREATE TEMP TABLE IF NOT EXISTS numbered_procedures (object_id INTEGER, procedure_number INTEGER);"
       "CREATE TEMP TABLE IF NOT EXISTS INFORMATION_SCHEMA_INDEXES (TABLE_CATALOG TEXT, TABLE_SCHEMA TEXT, "
       "TABLE_NAME TEXT, INDEX_CATALOG TEXT, INDEX_SCHEMA TEXT, INDEX_NAME TEXT, PRIMARY_KEY INTEGER, "
       "\"UNIQUE\" INTEGER, ORDINAL_POSITION INTEGER, COLUMN_NAME TEXT);"
       "DELETE FROM temp.sysobjects; DELETE FROM temp.sysindexes; DELETE FROM temp.INFORMATION_SCHEMA_KEY_COLUMN_USAGE;"
       "DELETE FROM temp.all_objects; DELETE FROM temp.INFORMATION_SCHEMA_INDEXES;");
  const std::string db_ = QuoteString(database), owner = QuoteString(kOwner), created = "'2024-01-01 00:00:00.000'";
  // Numbers the tables and views 1, 2, 3 in the order of Tables, then the procedures. The ids hold
  // within one refresh only: a new table that sorts earlier moves the ones behind it. sysindexes
  // carries the same id, so the two can be joined.
  int id = 0;
  for (const TableEntry& t : Tables(db)) {
    ++id;
    Insert(db, "sysobjects", {std::to_string(id), QuoteString(t.name), t.type == "VIEW" ? "'V'" : "'U'", "1", created});
    if (t.type == "VIEW") continue;
    // 1 is kept for the primary key; the first other index gets 2 through ++indid, also in a table
    // that has no key.
    int indid = 1;
    for (const IndexEntry& index : Indexes(db, t.name)) {
      // 0x2 marks a unique index and 0x800 the primary key, which is unique too and so gets 0x802.
      const int status = (index.unique ? 0x2 : 0) | (index.primary ? 0x800 : 0);
      Insert(db, "sysindexes", {std::to_string(id), std::to_string(index.primary ? 1 : ++indid), QuoteString(index.name),
                                std::to_string(status)});
      for (size_t k = 0; k < index.columns.size(); ++k)
        Insert(db, "INFORMATION_SCHEMA_INDEXES",
               {"NULL", "NULL", QuoteString(t.name), "NULL", "NULL", QuoteString(index.name), index.primary ? "1" : "0",
                index.unique ? "1" : "0", std::to_string(k + 1), QuoteString(index.columns[k].first)});
      // Plain indexes end here: INFORMATION_SCHEMA_INDEXES lists them too, but key column usage is
      // about constraints, and a CREATE INDEX, even a unique one, is none.
      if (!index.constraint) continue;
      for (size_t k = 0; k < index.columns.size(); ++k)
        Insert(db, "INFORMATION_SCHEMA_KEY_COLUMN_USAGE",
               {db_, owner, QuoteString(index.name), db_, owner, QuoteString(t.name), QuoteString(index.columns[k].first),
                std::to_string(k + 1)});
    }
    // Indexes does not return foreign keys, so they are added here, with their own columns and not
    // the referenced ones.
    for (const ForeignKey& fk : ForeignKeys(db, t.name))
      for (size_t k = 0; k < fk.columns.size(); ++k)
        Insert(db, "INFORMATION_SCHEMA_KEY_COLUMN_USAGE",
               {db_, owner, QuoteString(fk.name), db_, owner, QuoteString(t.name), QuoteString(fk.columns[k].first),
                std::to_string(k + 1)});
  }
  for (const ProcedureDef& proc : Catalog::procedures(db))
    Insert(db, "sysobjects", {std::to_string(++id), QuoteString(proc.name), "'P'", "1", created});
  // Comes last, when sysobjects holds the tables, the views and the procedures. crdate is used
  // twice, for create_date and for modify_date.
  Exec(db, "INSERT INTO temp.all_objects SELECT id, name, xtype, uid, crdate, crdate FROM temp.sysobjects");
}

}  // namespace tds
