// Catalog procedures (sp_tables, sp_columns, sp_pkeys, sp_datatype_info),
// answered from the server's catalog of declared types with SQL Server's
// result layouts.
#include <sqlite3.h>

#include <algorithm>

#include "Catalog.h"
#include "Session.h"
#include "TdsText.h"

namespace tds {

namespace {

const SqlType kSysname{TypeKind::NVarChar, 128};

ColumnInfo Col(const char* name, SqlType type, bool nullable = true) {
  ColumnInfo c;
  c.name = Utf8ToUtf16(name);
  c.type = type;
  c.nullable = nullable;
  return c;
}

SqlType VarChar(int n) { return SqlType{TypeKind::VarChar, n}; }
const SqlType kSmallInt{TypeKind::SmallInt}, kInt{TypeKind::Int}, kTinyInt{TypeKind::TinyInt};

Cell Str(const std::string& s) { return Cell::str(Utf8ToUtf16(s)); }
Cell Int(int64_t v) { return Cell::integer(v); }

// LIKE with % and _, case-insensitive, as catalog name patterns are.
bool Like(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '%') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (Like(text.substr(i), pattern.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  bool same = pattern[0] == '_' || std::tolower(static_cast<unsigned char>(pattern[0])) == std::tolower(static_cast<unsigned char>(text[0]));
  return same && Like(text.substr(1), pattern.substr(1));
}

// ODBC's view of a declared type: data type, type name, precision, length, scale.
struct OdbcType {
  int dataType;
  int precision;
  int length;
  int scale;        // -1: none
  int radix;        // 0: none
  int sqlDataType;  // the concise type's verbose form
  int dateTimeSub;  // 0: none
  int ssType;       // SS_DATA_TYPE (0: none)
};

OdbcType OdbcOf(const SqlType& t) {
  int n = t.isMax() ? 2147483647 : t.length;
  switch (t.kind) {
    case TypeKind::Bit: return {-7, 1, 1, -1, 0, -7, 0, 50};
    case TypeKind::TinyInt: return {-6, 3, 1, 0, 10, -6, 0, 38};
    case TypeKind::SmallInt: return {5, 5, 2, 0, 10, 5, 0, 38};
    case TypeKind::Int: return {4, 10, 4, 0, 10, 4, 0, 38};
    case TypeKind::BigInt: return {-5, 19, 8, 0, 10, -5, 0, 108};
    case TypeKind::Real: return {7, 24, 4, -1, 2, 7, 0, 109};
    case TypeKind::Float: return {6, 53, 8, -1, 2, 6, 0, 109};
    case TypeKind::Decimal: return {3, t.precision, t.precision + 2, t.scale, 10, 3, 0, 106};
    case TypeKind::Numeric: return {2, t.precision, t.precision + 2, t.scale, 10, 2, 0, 108};
    case TypeKind::Money: return {3, 19, 21, 4, 10, 3, 0, 110};
    case TypeKind::SmallMoney: return {3, 10, 12, 4, 10, 3, 0, 110};
    case TypeKind::Date: return {91, 10, 6, -1, 0, 9, 1, 0};
    case TypeKind::Time: return {-154, 8 + (t.scale ? t.scale + 1 : 0), 12, t.scale, 0, -154, 0, 0};
    case TypeKind::DateTime: return {93, 23, 16, 3, 0, 9, 3, 111};
    case TypeKind::SmallDateTime: return {93, 16, 16, 0, 0, 9, 3, 111};
    case TypeKind::DateTime2: return {93, 19 + (t.scale ? t.scale + 1 : 0), 16, t.scale, 0, 9, 3, 0};
    case TypeKind::DateTimeOffset: return {-155, 26 + (t.scale ? t.scale + 1 : 0), 20, t.scale, 0, -155, 0, 0};
    case TypeKind::Char: return {1, n, n, -1, 0, 1, 0, 47};
    case TypeKind::VarChar: return {t.isMax() ? -1 : 12, n, n, -1, 0, t.isMax() ? -1 : 12, 0, 39};
    case TypeKind::NChar: return {-8, n, 2 * n, -1, 0, -8, 0, 0};
    case TypeKind::NVarChar: return {t.isMax() ? -10 : -9, n, t.isMax() ? n : 2 * n, -1, 0, t.isMax() ? -10 : -9, 0, 0};
    case TypeKind::Text: return {-1, 2147483647, 2147483647, -1, 0, -1, 0, 35};
    case TypeKind::NText: return {-10, 1073741823, 2147483646, -1, 0, -10, 0, 0};
    case TypeKind::Binary: return {-2, n, n, -1, 0, -2, 0, 45};
    case TypeKind::VarBinary: return {t.isMax() ? -4 : -3, n, n, -1, 0, t.isMax() ? -4 : -3, 0, 37};
    case TypeKind::Image: return {-4, 2147483647, 2147483647, -1, 0, -4, 0, 34};
    case TypeKind::UniqueIdentifier: return {-11, 36, 16, -1, 0, -11, 0, 0};
    case TypeKind::Xml: return {-152, 0, 2147483646, -1, 0, -152, 0, 0};
    case TypeKind::SqlVariant: return {-150, 8000, 8000, -1, 0, -150, 0, 39};
  }
  return {4, 10, 4, 0, 10, 4, 0, 38};
}

std::string TypeNameOf(const ColumnDef& c) {
  std::string n = c.type.name();
  size_t paren = n.find('(');
  if (paren != std::string::npos) n = n.substr(0, paren);
  return c.identity ? n + " identity" : n;
}

std::vector<std::string> Tables(sqlite3* db, std::vector<std::string>* types) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  const char* sql =
      "SELECT DISTINCT c.tbl, CASE WHEN m.type = 'view' THEN 'VIEW' ELSE 'TABLE' END FROM main.__tds_columns c "
      "LEFT JOIN main.sqlite_master m ON m.name = c.tbl COLLATE NOCASE ORDER BY 2, 1";
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return out;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    if (types) types->emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  }
  sqlite3_finalize(s);
  return out;
}

// The primary key's columns, in key order.
std::vector<std::string> PrimaryKey(sqlite3* db, const std::string& table) {
  std::vector<std::pair<int, std::string>> key;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, ("PRAGMA main.table_info(" + QuoteString(table) + ")").c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW)
      if (int pk = sqlite3_column_int(s, 5); pk > 0) key.emplace_back(pk, reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
  }
  sqlite3_finalize(s);
  std::sort(key.begin(), key.end());
  std::vector<std::string> out;
  for (auto& [seq, name] : key) out.push_back(name);
  return out;
}

}  // namespace

std::optional<std::string> Session::catalogArg(const RpcCall& call, size_t position, const char* name) {
  for (size_t i = 0; i < call.params.size(); ++i) {
    const RpcParam& p = call.params[i];
    bool match = p.name.empty() ? i == position : EqualsNoCase(p.name, name);
    if (!match) continue;
    if (p.value.isNull() || (p.status & kParamDefault)) return std::nullopt;
    if (p.value.kind == Cell::Integer) return std::to_string(p.value.i);
    if (p.value.kind == Cell::Text) return Utf16ToUtf8(p.value.text);
    return std::nullopt;
  }
  return std::nullopt;
}

void Session::sendRows(const std::vector<ColumnInfo>& cols, const std::vector<std::vector<Cell>>& rows) {
  beforeToken();
  tokens().colMetadata(cols);
  for (const auto& r : rows) {
    tokens().row(cols, r);
    rowProduced();
  }
  done(kDoneCount, kCmdSelect, rows.size());
}

bool Session::catalogProcedure(const RpcCall& call) {
  std::string n = call.name;
  if (n.rfind("sys.", 0) == 0) n = n.substr(4);
  if (n.rfind("dbo.", 0) == 0) n = n.substr(4);
  std::string qualifier = database_;
  auto pattern = [&](size_t pos, const char* name) { return catalogArg(call, pos, name).value_or("%"); };
  if (n == "sp_tables") {
    std::string table = pattern(0, "@table_name"), owner = pattern(1, "@table_owner");
    std::string wanted = catalogArg(call, 3, "@table_type").value_or("");
    std::vector<std::string> types;
    std::vector<std::vector<Cell>> rows;
    auto names = Tables(db(), &types);
    for (size_t i = 0; i < names.size(); ++i) {
      if (!Like(names[i], table) || !Like("dbo", owner)) continue;
      if (!wanted.empty() && wanted.find("'" + types[i] + "'") == std::string::npos && wanted.find(types[i]) == std::string::npos) continue;
      rows.push_back({Str(qualifier), Str("dbo"), Str(names[i]), Str(types[i]), Cell::null()});
    }
    sendRows({Col("TABLE_QUALIFIER", kSysname), Col("TABLE_OWNER", kSysname), Col("TABLE_NAME", kSysname),
              Col("TABLE_TYPE", VarChar(32)), Col("REMARKS", VarChar(254))},
             rows);
    return true;
  }
  if (n == "sp_columns" || n == "sp_columns_100") {
    std::string table = pattern(0, "@table_name"), owner = pattern(1, "@table_owner"), column = pattern(3, "@column_name");
    std::vector<std::vector<Cell>> rows;
    for (const std::string& t : Tables(db(), nullptr)) {
      if (!Like(t, table) || !Like("dbo", owner)) continue;
      auto def = Catalog::find(db(), t, "main");
      if (!def) continue;
      for (size_t i = 0; i < def->columns.size(); ++i) {
        const ColumnDef& c = def->columns[i];
        if (!Like(c.name, column)) continue;
        OdbcType o = OdbcOf(c.type);
        auto orNull = [](int v, bool present) { return present ? Int(v) : Cell::null(); };
        bool text = c.type.isText() || c.type.isBinary();
        rows.push_back({Str(qualifier), Str("dbo"), Str(def->name), Str(c.name), Int(o.dataType), Str(TypeNameOf(c)),
                        Int(o.precision), Int(o.length), orNull(o.scale, o.scale >= 0), orNull(o.radix, o.radix > 0),
                        Int(c.nullable ? 1 : 0), Cell::null(), Cell::null(), Int(o.sqlDataType),
                        orNull(o.dateTimeSub, o.dateTimeSub > 0), orNull(o.length, text),
                        Int(static_cast<int64_t>(i) + 1), Str(c.nullable ? "YES" : "NO"), Int(o.ssType)});
      }
    }
    sendRows({Col("TABLE_QUALIFIER", kSysname), Col("TABLE_OWNER", kSysname), Col("TABLE_NAME", kSysname, false),
              Col("COLUMN_NAME", kSysname, false), Col("DATA_TYPE", kSmallInt, false), Col("TYPE_NAME", kSysname, false),
              Col("PRECISION", kInt), Col("LENGTH", kInt), Col("SCALE", kSmallInt), Col("RADIX", kSmallInt),
              Col("NULLABLE", kSmallInt, false), Col("REMARKS", VarChar(254)), Col("COLUMN_DEF", SqlType{TypeKind::NVarChar, 4000}),
              Col("SQL_DATA_TYPE", kSmallInt, false), Col("SQL_DATETIME_SUB", kSmallInt), Col("CHAR_OCTET_LENGTH", kInt),
              Col("ORDINAL_POSITION", kInt, false), Col("IS_NULLABLE", VarChar(254)), Col("SS_DATA_TYPE", kTinyInt)},
             rows);
    return true;
  }
  if (n == "sp_pkeys") {
    std::string table = catalogArg(call, 0, "@table_name").value_or("");
    std::vector<std::vector<Cell>> rows;
    auto def = Catalog::find(db(), table, "main");
    if (def) {
      auto key = PrimaryKey(db(), def->name);
      for (size_t i = 0; i < key.size(); ++i)
        rows.push_back({Str(qualifier), Str("dbo"), Str(def->name), Str(key[i]), Int(static_cast<int64_t>(i) + 1),
                        Str("PK__" + def->name)});
    }
    sendRows({Col("TABLE_QUALIFIER", kSysname), Col("TABLE_OWNER", kSysname), Col("TABLE_NAME", kSysname, false),
              Col("COLUMN_NAME", kSysname, false), Col("KEY_SEQ", kSmallInt, false), Col("PK_NAME", kSysname)},
             rows);
    return true;
  }
  if (n == "sp_datatype_info" || n == "sp_datatype_info_100") {
    std::optional<std::string> wanted = catalogArg(call, 0, "@data_type");
    static const char* const kTypes[] = {"bit", "tinyint", "smallint", "int", "bigint", "real", "float",
                                         "decimal(38,0)", "numeric(38,0)", "money", "smallmoney", "date", "time(7)",
                                         "datetime", "smalldatetime", "datetime2(7)", "datetimeoffset(7)", "char(8000)",
                                         "varchar(8000)", "nchar(4000)", "nvarchar(4000)", "text", "ntext",
                                         "binary(8000)", "varbinary(8000)", "image", "uniqueidentifier", "xml",
                                         "sql_variant"};
    std::vector<std::vector<Cell>> rows;
    for (const char* name : kTypes) {
      ColumnDef c{"", *SqlType::parse(name), true, false};
      OdbcType o = OdbcOf(c.type);
      if (wanted && *wanted != "0" && std::to_string(o.dataType) != *wanted) continue;
      bool quoted = c.type.isText() || c.type.isDateTime() || c.type.kind == TypeKind::UniqueIdentifier;
      bool binary = c.type.isBinary();
      std::string typeName = TypeNameOf(c);
      auto orNull = [](int v, bool present) { return present ? Int(v) : Cell::null(); };
      const char* params = c.type.kind == TypeKind::Decimal || c.type.kind == TypeKind::Numeric ? "precision,scale"
                           : (c.type.length > 0 && (c.type.isText() || binary)) ? "max length"
                           : (c.type.kind == TypeKind::Time || c.type.kind == TypeKind::DateTime2 || c.type.kind == TypeKind::DateTimeOffset) ? "scale"
                                                                                                                                           : nullptr;
      rows.push_back({Str(typeName), Int(o.dataType), Int(o.precision), quoted ? Str(c.type.isUnicodeText() ? "N'" : "'") : binary ? Str("0x") : Cell::null(),
                      quoted ? Str("'") : Cell::null(), params ? Str(params) : Cell::null(), Int(1), Int(c.type.isText() ? 0 : 0),
                      Int(c.type.kind == TypeKind::Text || c.type.kind == TypeKind::NText || c.type.kind == TypeKind::Image ? 1 : 3),
                      orNull(0, c.type.isInteger() || c.type.isExactNumeric() || c.type.kind == TypeKind::Real || c.type.kind == TypeKind::Float),
                      Int(c.type.kind == TypeKind::Money || c.type.kind == TypeKind::SmallMoney ? 1 : 0),
                      orNull(0, c.type.isInteger() || c.type.isExactNumeric()), Str(typeName),
                      orNull(0, o.scale >= 0), orNull(c.type.kind == TypeKind::Decimal || c.type.kind == TypeKind::Numeric ? 38 : std::max(o.scale, 0), o.scale >= 0),
                      Int(o.sqlDataType), orNull(o.dateTimeSub, o.dateTimeSub > 0), orNull(o.radix, o.radix > 0), Cell::null(),
                      Int(0)});
    }
    sendRows({Col("TYPE_NAME", kSysname, false), Col("DATA_TYPE", kSmallInt, false), Col("PRECISION", kInt),
              Col("LITERAL_PREFIX", VarChar(32)), Col("LITERAL_SUFFIX", VarChar(32)), Col("CREATE_PARAMS", VarChar(32)),
              Col("NULLABLE", kSmallInt, false), Col("CASE_SENSITIVE", kSmallInt, false), Col("SEARCHABLE", kSmallInt, false),
              Col("UNSIGNED_ATTRIBUTE", kSmallInt), Col("MONEY", kSmallInt, false), Col("AUTO_INCREMENT", kSmallInt),
              Col("LOCAL_TYPE_NAME", kSysname), Col("MINIMUM_SCALE", kSmallInt), Col("MAXIMUM_SCALE", kSmallInt),
              Col("SQL_DATA_TYPE", kSmallInt, false), Col("SQL_DATETIME_SUB", kSmallInt), Col("NUM_PREC_RADIX", kInt),
              Col("INTERVAL_PRECISION", kSmallInt), Col("USERTYPE", kSmallInt)},
             rows);
    return true;
  }
  return false;
}

}  // namespace tds
