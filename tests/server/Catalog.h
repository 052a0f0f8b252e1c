// The declared SQL Server column types of each table, kept beside the data in
// a table of the database itself (__tds_columns; temp.__tds_columns for #tables).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "SqlTypes.h"

struct sqlite3;

namespace tds {

struct ColumnDef {
  std::string name;
  SqlType type;
  bool nullable = true;
  bool identity = false;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  const ColumnDef* column(std::string_view name) const;
};

// A stored procedure: its parameter declarations and body, as written.
struct ProcedureDef {
  std::string name;
  std::string parameters;  // "@a int = 1, @b nvarchar(10) OUTPUT"
  std::string body;
};

class Catalog {
 public:
  // Creates the catalog tables of a connection when missing.
  static void prepare(sqlite3* db);
  static void add(sqlite3* db, const TableDef& table);
  static void addColumn(sqlite3* db, const std::string& table, const ColumnDef& column);
  static void remove(sqlite3* db, const std::string& table);
  // schema: "main", "temp" or empty (both, temp first).
  static void addProcedure(sqlite3* db, const ProcedureDef& proc);
  static bool removeProcedure(sqlite3* db, const std::string& name);
  static std::optional<ProcedureDef> findProcedure(sqlite3* db, const std::string& name);
  static std::vector<ProcedureDef> procedures(sqlite3* db);
  // The primary key's columns, in key order (empty without one).
  static std::vector<std::string> primaryKey(sqlite3* db, const std::string& table);
  // User-defined table types (CREATE TYPE name AS TABLE (columns)): the column list as written.
  static void addTableType(sqlite3* db, const std::string& name, const std::string& columns);
  static bool removeTableType(sqlite3* db, const std::string& name);
  static std::optional<std::string> findTableType(sqlite3* db, const std::string& name);
  static std::optional<TableDef> find(sqlite3* db, const std::string& table, const std::string& schema = "");
};

}  // namespace tds
