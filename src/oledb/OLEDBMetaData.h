// TOLEDBMetaData: the catalog service of a SQL Server connection whose
// provider is an OLE DB provider. The generic kinds (tables, columns,
// procedures and their parameters, index columns, constraints, databases)
// read the provider's schema rowsets and copy their rows into SQL Server's
// layouts; SQL Server's own kinds (linked servers, statistics, table types,
// ...) answer the schema rowset itself. SQL Azure's column, index-column and
// constraint lists come from catalog queries, in which every restriction
// value is a string literal with its quotes doubled.
#pragma once

#include <memory>
#include <vector>

#include "platform/OleDb.h"
#include "sqlserver/MSSQLMetaData.h"

namespace tarnell {

class TOLEDBConnector;
class TOLEDBRecordSet;

// The schema rowset of a metadata kind code and its restriction array.
struct TSchemaRowsetRequest {
  com::GUID Schema;
  std::vector<Variant> Restrictions;  // empty Variant: no restriction at that position
};

class TOLEDBMetaData : public TMSSQLMetaData {
 public:
  // The schema rowset and restrictions of kind `code` (0 to 42) under the
  // request's restrictions; `compact`: SQL Server Compact's provider, which
  // takes no catalog and schema restrictions for most kinds.
  static TSchemaRowsetRequest SchemaRowsetRequest(int code, const TKdRestrictions& restrictions, bool compact);
  // The TABLE_TYPE text of the table kinds (1, 15 to 30).
  static const char16_t* TableTypeRestriction(int code);

 protected:
  std::unique_ptr<TKdRecordSet> NewResultRecordSet() override;
  // The provider's schema rowset of a kind, opened in the query record set as it comes.
  TData& GetExtendedMetaData(int code, const TKdRestrictions& restrictions) override;
  TData& QueryTables(const TKdRestrictions& restrictions) override;
  TData& QueryColumns(const TKdRestrictions& restrictions) override;
  TData& QueryProcedures(const TKdRestrictions& restrictions) override;
  TData& QueryProcedureParameters(const TKdRestrictions& restrictions) override;
  TData& QueryIndexColumns(const TKdRestrictions& restrictions) override;
  TData& QueryConstraints(const TKdRestrictions& restrictions) override;
  TData& QueryDatabases(const TKdRestrictions& restrictions) override;

 private:
  TOLEDBRecordSet& RecordSet() const;
  TOLEDBConnector& Connector() const;
  // The schema rowset given to the query record set and opened.
  void OpenSchemaRowset(const com::GUID& schema, const std::vector<Variant>& restrictions);
  // The query record set opened over `sql`, answered as the result itself.
  TData& OpenedQuery(const WideString& sql);
  // The 1-based positions of the query record set's fields `names` (a missing one raises).
  std::vector<int> SourceFields(std::initializer_list<const char16_t*> names) const;
  // The catalog and schema restrictions, or empty ones for SQL Server Compact.
  Variant CatalogRestriction(const TKdRestrictions& restrictions, const char16_t* name) const;
};

// The metadata class of the OLE DB family (TMSSQLConnection::GetMetaDataClass).
std::unique_ptr<TKdMetaData> NewOLEDBMetaData();

}  // namespace tarnell
