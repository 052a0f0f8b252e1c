// The catalog service of a SQL Server connection. TMSSQLMetaData names SQL
// Server's metadata kinds, routes each request, refuses what SQL Azure cannot
// answer, defines SQL Server's result layouts and runs its own queries for
// indexes and constraint columns. TTDS7MetaData answers the other kinds from
// the server's catalog procedures (sys.sp_..._rowset, sys.sp_databases),
// copying their rows into those layouts; a restriction value reaches the
// server only as a string literal with its quotes doubled.
#pragma once

#include <functional>
#include <memory>

#include "core/KdMetaData.h"

namespace tarnell {

class TMSSQLConnection;

class TMSSQLMetaData : public TKdMetaData {
 protected:
  TData& SelectMetaData(const WideString& kind, const TKdRestrictions& restrictions) override;
  std::vector<WideString> ListMetaDataKinds() override;
  // The kinds only SQL Server names (codes 8 to 42: linked servers, synonyms, ...);
  // the base answers none ("Unsupported metadata kind").
  virtual TData& GetExtendedMetaData(int code, const TKdRestrictions& restrictions);

  void DefineTablesLayout() override;
  void DefineColumnsLayout() override;
  void DefineProceduresLayout() override;
  void DefineProcedureParametersLayout() override;
  void DefineIndexColumnsLayout() override;
  void DefineConstraintsLayout() override;
  void DefineDatabasesLayout() override;
  // From the server's catalog views: sysobjects (SCOPE "LOCAL", or servers
  // before SQL Server 2005) or sys.all_objects (system procedures too), with
  // the numbered procedures of SQL Server 2005 on as their further
  // overloads; SQL Server Compact has none.
  TData& QueryProcedures(const TKdRestrictions& restrictions) override;
  // SQL Server Compact's from INFORMATION_SCHEMA.INDEXES (a row per index
  // column there, one per index here).
  TData& QueryIndexes(const TKdRestrictions& restrictions) override;
  TData& QueryConstraintColumns(const TKdRestrictions& restrictions) override;

  TMSSQLConnection& Connection() const;
  // "schema_name" from SQL Server 2005 (major version 9) on, else "user_name".
  WideString SchemaFunction() const;
  bool IsCompact() const;
  // Runs `sql` on the query record set and copies every row through `copyRow`
  // (source row in FRecordSetHelper, target in FMemDataHelper; false skips it).
  void CopyRows(const WideString& sql, const std::function<bool()>& copyRow);
  // The same over the query record set already opened; it is closed afterwards.
  void CopyOpenedRows(const std::function<bool()>& copyRow);
  // A row of the procedures rowset (catalog, schema, "name;overload", type,
  // definition, description, created, modified) into the procedures layout;
  // false for a system procedure when `local` (SCOPE "LOCAL").
  bool CopyProcedureRow(bool local);
};

class TTDS7MetaData : public TMSSQLMetaData {
 public:
  // The value trimmed, as a string literal with its quotes doubled; NULL when empty.
  static WideString QuoteRestriction(WideStringView value);

 protected:
  std::unique_ptr<TKdRecordSet> NewResultRecordSet() override;
  TData& QueryTables(const TKdRestrictions& restrictions) override;
  TData& QueryColumns(const TKdRestrictions& restrictions) override;
  TData& QueryProcedures(const TKdRestrictions& restrictions) override;
  TData& QueryProcedureParameters(const TKdRestrictions& restrictions) override;
  TData& QueryIndexColumns(const TKdRestrictions& restrictions) override;
  TData& QueryConstraints(const TKdRestrictions& restrictions) override;
  TData& QueryDatabases(const TKdRestrictions& restrictions) override;

 private:
  // The query record set opened over `sql`, answered as the result itself.
  TData& OpenedRecordSet(const WideString& sql);
};

// The metadata class of a SQL Server connection (TMSSQLConnection::GetMetaDataClass).
std::unique_ptr<TKdMetaData> NewTDS7MetaData();

}  // namespace tarnell
