/*
 * Answers OLE DB schema rowset requests over a SQLite database, mostly by running the SQL Server
 * style catalog procedures and turning their rows into a TStandinResult. SchemaRowset picks the
 * source by schema GUID, reorders the consumer's restrictions into procedure arguments, and
 * filters afterwards where the procedure was not given a restriction. An empty restriction means
 * no filter throughout. DefineProcedure stores a procedure's parameter declarations as plain text,
 * which is parsed again each time a catalog procedure asks the scope for the procedures.
 */
#include "StandinSchema.h"

#include <algorithm>
#include <optional>

#include "Catalog.h"
#include "StandinProvider.h"
#include "CatalogProcedures.h"
#include "TdsText.h"

namespace standin {

namespace {

using tds::Cell;

const std::string kDatabase = "standin";

// A procedure's declarations ("@a int = 1, @b nvarchar(10) OUTPUT") as the catalog procedures read them.
std::vector<tds::ProcedureParam> ParseParameters(const std::string& declarations) {
  std::vector<tds::ProcedureParam> params;
  const std::vector<tds::SqlToken> t = tds::Tokenize(declarations);
  for (size_t i = 0; i < t.size();) {
    size_t end = i;
    // Finds the comma that ends this declaration. Only a comma at depth 0 counts, so "@p
    // decimal(10, 2), @q int" splits after the closing parenthesis and not inside the type.
    for (int depth = 0; end < t.size() && !(depth == 0 && t[end].kind == tds::TokKind::Comma); ++end)
      depth += t[end].kind == tds::TokKind::LParen ? 1 : t[end].kind == tds::TokKind::RParen ? -1 : 0;
    if (t[i].kind == tds::TokKind::Variable && i + 1 < end) {
      size_t typeEnd = i + 1;
      while (typeEnd < end && !t[typeEnd].isOp("=") && !t[typeEnd].is("OUTPUT") && !t[typeEnd].is("OUT")) ++typeEnd;
      // The type is cut from the source text, not rebuilt from tokens. In "@a int = 1" it runs
      // from offset 3 to the "=" at 7, giving "int ". With no default or OUTPUT it stops at the
      // separating comma, or at the end of the text for the last parameter.
      const size_t from = t[i + 1].offset;
      const size_t to = typeEnd < t.size() ? t[typeEnd].offset : declarations.size();
      // A type that does not parse becomes a default SqlType, so the parameter still keeps its
      // place in the list.
      tds::ProcedureParam param{t[i].text, tds::SqlType::parse(declarations.substr(from, to - from)).value_or(tds::SqlType{}),
                                false};
      // Starts at typeEnd and runs to the end of the declaration, so OUTPUT is also found behind a
      // default value.
      for (size_t k = typeEnd; k < end; ++k) param.output = param.output || t[k].is("OUTPUT") || t[k].is("OUT");
      params.push_back(std::move(param));
    }
    i = end + 1;
  }
  return params;
}

tds::CatalogScope Scope(sqlite3* db) {
  tds::CatalogScope scope;
  scope.database = kDatabase;
  scope.db = db;
  scope.databases = {kDatabase};
  // Evaluated only when a catalog procedure calls it. It holds the raw db pointer, so the
  // connection must stay open as long as the scope is in use.
  scope.procedures = [db] {
    std::vector<tds::ProcedureInfo> out;
    for (const tds::ProcedureDef& def : tds::Catalog::procedures(db))
      out.push_back({def.name, ParseParameters(def.parameters)});
    return out;
  };
  return scope;
}

// Runs a catalog procedure with positional arguments (empty text: NULL).
TStandinResult Run(sqlite3* db, const std::string& procedure, const std::vector<std::u16string>& args) {
  tds::RpcCall call;
  call.name = procedure;
  for (const std::u16string& arg : args) {
    tds::RpcParam param;
    param.value = arg.empty() ? Cell::null() : Cell::str(arg);
    call.params.push_back(std::move(param));
  }
  std::optional<tds::ResultSet> rows = tds::RunCatalogProcedure(procedure, call, Scope(db));
  TStandinResult result;
  // A procedure that yields no result set gives a result without columns, which differs from one
  // with columns and no rows.
  if (!rows) return result;
  for (const tds::ColumnInfo& c : rows->columns) result.Columns.push_back({c.name, c.type, c.nullable, c.identity});
  result.Rows = std::move(rows->rows);
  return result;
}

// Returns the column count when no column has that name, so a caller must compare before indexing
// unless it knows the column exists.
size_t ColumnIndex(const TStandinResult& result, const char16_t* name) {
  for (size_t i = 0; i < result.Columns.size(); ++i)
    if (result.Columns[i].Name == name) return i;
  return result.Columns.size();
}

bool SameText(const std::u16string& a, const std::u16string& b) {
  return tds::EqualsNoCase(tds::Utf16ToUtf8(a), tds::Utf16ToUtf8(b));
}

// Only the rows whose `column` equals `value` (any case); all when `value` is empty.
void Keep(TStandinResult& result, const char16_t* column, const std::u16string& value) {
  if (value.empty()) return;
  // The column must exist in the result, since the index is used unchecked. Rows whose cell is not
  // text, NULL included, are dropped once there is a value to match.
  const size_t at = ColumnIndex(result, column);
  std::erase_if(result.Rows, [&](const std::vector<Cell>& row) {
    return row[at].kind != Cell::Text || !SameText(row[at].text, value);
  });
}

// The rows of `procedure` (table name first, then `others`) for `table`, or
// for every table of the database when `table` is empty.
TStandinResult PerTable(sqlite3* db, const std::string& procedure, const std::u16string& table,
                        const std::vector<std::u16string>& others) {
  auto run = [&](const std::u16string& name) {
    std::vector<std::u16string> args{name};
    args.insert(args.end(), others.begin(), others.end());
    return Run(db, procedure, args);
  };
  if (!table.empty()) return run(table);
  TStandinResult result = run(u"");  // no table: the layout alone
  // Column 2 of each row is the table name. The procedure runs once per table and only its rows
  // are appended, as the columns are already in place.
  for (const std::vector<Cell>& entry : Run(db, "sp_tables_rowset2", {}).Rows) {
    TStandinResult rows = run(entry[2].text);
    result.Rows.insert(result.Rows.end(), rows.Rows.begin(), rows.Rows.end());
  }
  return result;
}

TStandinResult Fixed(std::vector<std::u16string> columns, std::vector<std::vector<std::u16string>> rows) {
  TStandinResult result;
  for (std::u16string& name : columns) result.Columns.push_back({std::move(name), tds::SqlType{tds::TypeKind::NVarChar, 128}});
  for (const auto& row : rows) {
    std::vector<Cell> cells;
    for (const std::u16string& text : row) cells.push_back(Cell::str(text));
    result.Rows.push_back(std::move(cells));
  }
  return result;
}

// Cuts a group number suffix: "p;1" becomes "p". Without a semicolon, find gives npos and substr
// keeps the whole name.
std::u16string BareProcedureName(const std::u16string& name) { return name.substr(0, name.find(u';')); }

}  // namespace

// Returns false for a schema it does not know and leaves `result` untouched.
bool SchemaRowset(sqlite3* db, const GUID& schema, const std::vector<std::u16string>& restrictions,
                  TStandinResult& result) {
  // Consumers may pass fewer restrictions than the schema defines; the missing ones read as empty.
  auto r = [&restrictions](size_t i) { return i < restrictions.size() ? restrictions[i] : std::u16string(); };
  const std::u16string database = tds::Utf8ToUtf16(kDatabase);
  if (schema == DBSCHEMA_CATALOGS) {
    result = Fixed({u"CATALOG_NAME", u"DESCRIPTION"}, {{database, u""}});
    Keep(result, u"CATALOG_NAME", r(0));
  } else if (schema == DBSCHEMA_SCHEMATA) {
    result = Fixed({u"CATALOG_NAME", u"SCHEMA_NAME", u"SCHEMA_OWNER"}, {{database, u"dbo", u"dbo"}});
    Keep(result, u"CATALOG_NAME", r(0));
    Keep(result, u"SCHEMA_NAME", r(1));
  } else if (schema == DBSCHEMA_TABLES || schema == DBSCHEMA_TABLES_INFO) {
    result = Run(db, "sp_tables_rowset2", {r(1), r(3)});
    Keep(result, u"TABLE_NAME", r(2));
  } else if (schema == DBSCHEMA_COLUMNS) {
    result = PerTable(db, "sp_columns_rowset", r(2), {r(1), r(3)});
  } else if (schema == DBSCHEMA_INDEXES) {
    // The procedure wants the table first, then the index name and the schema, while the
    // restrictions arrive as catalog, schema, index, type, table. Hence r(4), r(2), r(1).
    result = PerTable(db, "sp_indexes_rowset", r(4), {r(2), r(1)});
  } else if (schema == DBSCHEMA_TABLE_CONSTRAINTS) {
    result = Run(db, "sp_table_constraints_rowset", {r(5), r(4), r(3), r(2), u"", u"", r(6)});
  } else if (schema == DBSCHEMA_PROCEDURES) {
    result = Run(db, "sp_procedures_rowset2", {r(1)});
    if (!r(2).empty())
      std::erase_if(result.Rows, [&](const std::vector<Cell>& row) {
        // Both sides lose their suffix before comparing, so a restriction of "P" finds a row named
        // "p;1".
        return !SameText(BareProcedureName(row[2].text), BareProcedureName(r(2)));
      });
  } else if (schema == DBSCHEMA_PROCEDURE_PARAMETERS) {
    result = ProcedureParameters(db, r(0), r(1), r(2), r(3));
  } else {
    return false;
  }
  // Applies to every branch, so a new one must put the catalog in column 0. Columns[0] is read
  // even when r(0) is empty, so at least one column is required.
  Keep(result, result.Columns[0].Name.c_str(), r(0));  // the catalog
  return true;
}

TStandinResult ProcedureParameters(sqlite3* db, const std::u16string& catalog, const std::u16string& schema,
                                   const std::u16string& name, const std::u16string& parameter) {
  // Rows configured on TStandinControl take precedence over the database, and the `parameter`
  // restriction is not applied to them here.
  if (!TStandinControl::Instance().ProcedureParameters.empty()) return ProcedureParameterRows(catalog, schema, name);
  if (name.empty()) return Run(db, "sp_procedure_params_100_rowset2", {schema, parameter});
  return Run(db, "sp_procedure_params_rowset", {BareProcedureName(name), u"1", schema, parameter});
}

// Returns false when the statement is not a CREATE PROCEDURE, so the caller can treat it as
// something else; a missing AS throws instead. `t` must be the tokens of `source`, because their
// offsets index into it.
bool DefineProcedure(sqlite3* db, const std::string& source, const std::vector<tds::SqlToken>& t) {
  if (t.size() < 4 || !t[0].is("CREATE") || !(t[1].is("PROCEDURE") || t[1].is("PROC"))) return false;
  const auto as = std::find_if(t.begin() + 3, t.end(), [](const tds::SqlToken& token) { return token.is("AS"); });
  if (as == t.end()) throw tds::SqlError(102, 15, "Incorrect syntax near '" + t.back().text + "'.");
  tds::ProcedureDef def;
  def.name = t[2].text;
  // In "CREATE PROC p @a int AS SELECT @a" the token after the name is at 14 and AS at 21, so the
  // parameters are "@a int " and the body starts at 23, past the two letters of AS. When AS
  // directly follows the name, the length is 0 and the parameters are empty.
  def.parameters = source.substr(t[3].offset, as->offset - t[3].offset);
  def.body = source.substr(as->offset + 2);
  tds::Catalog::addProcedure(db, def);
  return true;
}

}  // namespace standin
