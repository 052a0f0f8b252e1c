// SQL Server's catalog procedures (sp_tables, sp_columns, sp_fkeys, ...)
// answered from the server's catalog of declared types and SQLite's own schema,
// with the result layouts SQL Server gives ODBC clients.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RpcRequest.h"
#include "TdsTokens.h"

struct sqlite3;

namespace tds {

// The variables of a T-SQL text that `declared` (given a lower-case name
// with '@') does not know, in order of first use, typed by the table column
// each is compared with or assigned to (col = @p, @p < t.col, SET col = @p,
// INSERT INTO t (cols) VALUES (@a, @b)); error 11502 for one without such a column.
// A variable assigned (SELECT @p = col ..., SET @p = ...) is an output, and an
// input only where the text also reads it.
struct UndeclaredParameter {
  std::string name;
  SqlType type;
  bool isInput = false;
  bool isOutput = false;
};
std::vector<UndeclaredParameter> UndeclaredParameterTypes(
    sqlite3* database, const std::string& tsql, const std::function<bool(const std::string&)>& declared);

struct ResultSet {
  std::vector<ColumnInfo> columns;
  std::vector<std::vector<Cell>> rows;
};

// A parameter of a stored procedure, as its declaration list gives it.
struct ProcedureParam {
  std::string name;  // with '@'
  SqlType type;
  bool output = false;
};

struct ProcedureInfo {
  std::string name;
  std::vector<ProcedureParam> params;
};

// What a catalog procedure reads: the database it runs in and the server's others.
struct CatalogScope {
  std::string database;  // the database the call runs in
  sqlite3* db = nullptr;
  std::vector<std::string> databases;                      // every database of the server
  std::function<sqlite3*(const std::string&)> open;        // another database, by name
  std::function<std::vector<ProcedureInfo>()> procedures;  // the procedures of `db`
};

// Runs the catalog procedure `name` (bare, lower case: "sp_tables") with the
// call's arguments; nullopt when `name` is no catalog procedure. Wrong
// arguments raise SqlError as SQL Server words them.
std::optional<ResultSet> RunCatalogProcedure(const std::string& name, const RpcCall& call, const CatalogScope& scope);

// The result of sp_describe_undeclared_parameters for parameters whose types
// the statement gave away.
ResultSet UndeclaredParameters(const std::vector<UndeclaredParameter>& params);

// "[db]..sp_tables", "db.sys.sp_tables", "sys.sp_tables", "sp_tables": the
// database part (empty when none) and the procedure's own name.
struct ProcedureName {
  std::string database;
  std::string name;
};
ProcedureName SplitProcedureName(const std::string& full);

// The compatibility views sysobjects, sysindexes and INFORMATION_SCHEMA.KEY_COLUMN_USAGE
// (the translator names the latter INFORMATION_SCHEMA_KEY_COLUMN_USAGE) as
// temporary tables of the connection, filled afresh from the catalog when a
// batch names them; with the functions schema_name(uid) and user_name(uid).
bool NamesCatalogViews(const std::string& sql);
void RefreshCatalogViews(sqlite3* db, const std::string& database);

// T-SQL LIKE, case-insensitive: %, _ and [set] (ranges, ^ negates).
bool LikeNoCase(std::string_view text, std::string_view pattern);

}  // namespace tds
