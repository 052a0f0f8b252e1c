// TSqlRecordSet: which table a result writes back to and through which
// fields. The column metadata names each column's base table and marks key,
// identity and row-version columns; the SELECT's FROM list adds the tables
// the metadata did not name and the aliases it used.
#include <algorithm>

#include "core/KdConnection.h"
#include "core/KdProps.h"
#include "sqlserver/SqlClasses.h"

namespace tarnell {

void TSqlRecordSet::ClearFields() {
  FTimestampField = nullptr;
  TKdRecordSet::ClearFields();
}

void TSqlRecordSet::FillKeyFieldsFromDB(std::vector<TKdFieldDesc*>& list, bool forceUseAllFields) {
  TKdTableInfo* table = UpdTable();
  const TSqlFieldDesc* last = nullptr;
  for (TFieldDesc* f : FFields) {
    auto* field = dynamic_cast<TSqlFieldDesc*>(f);
    if (!field || field->FieldDescKind == TFieldDescKind::fdkCalculated || field->HasParent()) continue;
    if (!field->IsKey && !field->IsAutoIncrement) continue;
    if (!forceUseAllFields && field->TableInfo != table) continue;
    // The same column twice in a row (selected and carried as hidden key) counts once.
    if (last && last->ActualName == field->ActualName && last->BaseTableName == field->BaseTableName) continue;
    list.push_back(field);
    last = field;
  }
  if (list.empty() && UseDBKeyFields()) TKdRecordSet::FillKeyFieldsFromDB(list, forceUseAllFields);
}

void TSqlRecordSet::DetectIdentityField() {
  FIdentityField = nullptr;
  FTimestampField = nullptr;
  TKdTableInfo* table = UpdTable();
  for (int i = FFields.Count() - 1; i >= 0; --i) {
    auto* field = dynamic_cast<TSqlFieldDesc*>(FFields[i]);
    if (!field || !IsDataField(*field)) continue;
    if (field->IsAutoIncrement) {
      if (FSetFieldsReadOnly) field->ReadOnly = true;
      if (field->TableInfo == table) FIdentityField = field;
    } else if (field->IsTimestamp && !field->Hidden && field->TableInfo == table) {
      FTimestampField = field;
    }
  }
}

void TSqlRecordSet::MatchColumnsInfo(TKdColumnsInfo& columns, bool, int, int) {
  const bool mixedCase = GetCommand()->SQLInfo().IdentCase() == TIdentCase::icMixed;
  TKdTablesInfo& tables = TablesInfo();
  for (TFieldDesc* f : FFields) {
    auto* field = dynamic_cast<TKdFieldDesc*>(f);
    if (!field || !IsDataField(*field)) continue;
    for (TKdColumnInfo* column : columns) {
      if (column->Used || column->TableIndex < 0 || column->TableIndex >= tables.Count()) continue;
      const bool same = mixedCase ? SameTextAscii(column->Name, field->ActualName) : column->Name == field->ActualName;
      if (!same) continue;
      column->Used = true;
      field->TableInfo = tables.Items(column->TableIndex);
      if (!column->Alias.empty()) field->ActualName = column->Name;
      field->DefaultExpr = column->Expr;
      break;
    }
  }
}

int TSqlRecordSet::FindTableInfoIndex(WideStringView name) {
  TKdTablesInfo& tables = TablesInfo();
  for (int i = 0; i < tables.Count(); ++i) {
    const auto* table = dynamic_cast<const TSqlTableInfo*>(tables.Items(i));
    if (!table) continue;
    if (tables.CaseSensitive() ? table->BaseTableName == name : SameTextAscii(table->BaseTableName, name)) return i;
  }
  return -1;
}

bool TSqlRecordSet::TablesInfoUnchanged() {
  const bool unchanged = !FTableInfoWasModified;
  FTableInfoWasModified = false;
  return unchanged;
}

void TSqlRecordSet::FillTablesInfo() {
  FTableInfoWasModified = false;
  TSQLInfo& info = GetCommand()->SQLInfo();
  TKdTablesInfo parsed(GetCommand()->GetTableInfoClass());
  info.ParseTablesInfo(GetCommand()->SQL(), parsed);
  if (parsed.Count() == 0) return;

  WideString database;
  if (TKdConnection* connection = GetConnection()) {
    Variant value;
    if (connection->GetProp(propDatabase, value)) database = value.AsString();
  }
  TKdTablesInfo& tables = TablesInfo();
  for (int i = 0; i < parsed.Count(); ++i) {
    const TKdTableInfo* item = parsed.Items(i);
    // A FROM item the lexer cannot name (a rowset function, say) names no
    // table; the query ran, so it is passed over rather than refused.
    const WideString normalized = info.NormalizeName(item->TableName());
    if (normalized.empty()) continue;
    TSQLObjectInfo parts;
    info.SplitObjectName(normalized, parts);
    const WideString name = GenerateTableName(parts.Catalog, parts.Schema, database, parts.Name);
    const WideString& alias = item->TableAlias();

    TKdTableInfo* table = nullptr;
    if (i == 0 && parsed.Count() == 1 && tables.Count() == 1) {
      // The one table the metadata named is this one, perhaps under another name (a view).
      table = tables.Items(0);
      if (!SameTextAscii(table->TableName(), name)) {
        table->SetTableAlias(name);
        table->SetIsView(true);
      }
    } else {
      table = tables.FindByNameAndAlias(name, alias);
      if (!table) {
        table = tables.Add();
        table->SetTableName(name);
        table->SetIsView(true);
        if (auto* sqlTable = dynamic_cast<TSqlTableInfo*>(table)) sqlTable->BaseTableName = parts.Name;
        FTableInfoWasModified = true;
      }
    }
    if (!alias.empty()) table->SetTableAlias(alias);
  }
}

}  // namespace tarnell
