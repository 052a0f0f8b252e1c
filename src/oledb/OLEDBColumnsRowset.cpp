// The extended column description of the OLE DB record set: the provider's
// columns rowset, read through a record set of its own, gives per column
// what the columns information lacks: the base catalog, schema, table and
// column names (the table infos follow from them), computed and
// auto-increment columns, XML schema collections, user-defined types, and
// which columns the provider added for unique rows (hidden).
#include <cstdio>

#include "core/KdProps.h"
#include "core/KdStrings.h"
#include "oledb/OLEDBErrors.h"
#include "oledb/OLEDBRecordSet.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/MSUDT.h"

namespace tarnell {

using namespace com;

namespace {

// Together with 0, the mode that leaves a column's read-only state alone; other values mark it as
// computed.
constexpr int64_t DBCOMPUTEMODE_NOTCOMPUTED = 3;

// The columns of a columns rowset: the required ones found by FieldByName
// (which raises when one is missing), the others by FindField (none when absent).
struct TColumnsRowsetFields {
  // Looks the columns up once, so the row loop does not search by name for each value. The
  // pointers are borrowed from rs, so this object must not outlive it.
  explicit TColumnsRowsetFields(TKdRecordSet& rs)
      : Name(rs.FieldByName(u"DBCOLUMN_NAME")),
        CatalogName(rs.FindField(u"DBCOLUMN_BASECATALOGNAME")),
        SchemaName(rs.FindField(u"DBCOLUMN_BASESCHEMANAME")),
        TableName(rs.FieldByName(u"DBCOLUMN_BASETABLENAME")),
        ColumnName(rs.FieldByName(u"DBCOLUMN_BASECOLUMNNAME")),
        Precision(rs.FieldByName(u"DBCOLUMN_PRECISION")),
        Scale(rs.FieldByName(u"DBCOLUMN_SCALE")),
        Guid(rs.FieldByName(u"DBCOLUMN_GUID")),
        Number(rs.FieldByName(u"DBCOLUMN_NUMBER")),
        IsAutoInc(rs.FindField(u"DBCOLUMN_ISAUTOINCREMENT")),
        Type(rs.FieldByName(u"DBCOLUMN_TYPE")),
        Flags(rs.FieldByName(u"DBCOLUMN_FLAGS")),
        ColumnSize(rs.FieldByName(u"DBCOLUMN_COLUMNSIZE")),
        ComputeMode(rs.FindField(u"DBCOLUMN_COMPUTEMODE")),
        XMLSchemaCollCatalogName(rs.FindField(u"DBCOLUMN_XML_SCHEMACOLLECTION_CATALOGNAME")),
        XMLSchemaCollSchemaName(rs.FindField(u"DBCOLUMN_XML_SCHEMACOLLECTION_SCHEMANAME")),
        XMLSchemaCollName(rs.FindField(u"DBCOLUMN_XML_SCHEMACOLLECTIONNAME")),
        UDTSchemaname(rs.FindField(u"DBCOLUMN_UDT_SCHEMANAME")),
        UDTName(rs.FindField(u"DBCOLUMN_UDT_NAME")),
        UDTCatalogname(rs.FindField(u"DBCOLUMN_UDT_CATALOGNAME")),
        AssemblyTypename(rs.FindField(u"DBCOLUMN_ASSEMBLY_TYPENAME")) {}
  // The pointers filled by FindField may be null; read them through TColumnsRowsetRow, which tests
  // for that.
  TFieldDesc *Name, *CatalogName, *SchemaName, *TableName, *ColumnName, *Precision, *Scale, *Guid, *Number,
      *IsAutoInc, *Type, *Flags, *ColumnSize, *ComputeMode, *XMLSchemaCollCatalogName, *XMLSchemaCollSchemaName,
      *XMLSchemaCollName, *UDTSchemaname, *UDTName, *UDTCatalogname, *AssemblyTypename;
};

// One row of the columns rowset: a null value (or an absent column) reads
// as empty text or 0.
class TColumnsRowsetRow {
 public:
  // A view of whatever record the buffer holds now: the next fetch into the same buffer changes
  // what it reads.
  TColumnsRowsetRow(TKdRecordSet& rs, void* recBuf) : FRecordSet(rs), FRecBuf(recBuf) {}
  // The pointer test comes first, so an absent column never reaches the dereference.
  bool IsNull(TFieldDesc* field) { return field == nullptr || FRecordSet.GetNull(*field, FRecBuf); }
  WideString Text(TFieldDesc* field) { return IsNull(field) ? WideString() : Value(*field).AsString(); }
  // A null and a stored 0 look the same here; where the difference matters, as with the compute
  // mode, the caller asks IsNull as well.
  int64_t Integer(TFieldDesc* field) { return IsNull(field) ? 0 : Value(*field).AsInt64(); }
  bool Boolean(TFieldDesc* field) { return !IsNull(field) && Value(*field).AsBoolean(); }

 private:
  // Called only after IsNull has ruled out an absent column and a null value.
  Variant Value(const TFieldDesc& field) {
    Variant value;
    FRecordSet.GetFieldAsVariant(field, FRecBuf, value);
    return value;
  }
  TKdRecordSet& FRecordSet;
  void* FRecBuf;
};

// The column GUID a provider gives an ordinary column: its ordinal in the
// first group, zeros elsewhere. Another one marks a column it added.
WideString OrdinaryColumnGuid(int64_t ordinal) {
  // The text takes 38 characters and a terminator. The ordinal is written in lower-case
  // hexadecimal, at least eight digits wide: 10 gives {0000000a-0000-0000-0000-000000000000}.
  char text[40];
  std::snprintf(text, sizeof text, "{%08llx-0000-0000-0000-000000000000}", static_cast<unsigned long long>(ordinal));
  return Utf8ToUtf16(text);
}

// Works on its own copy and changes only A to Z, enough for the hexadecimal digits of a GUID, so
// that the comparison with OrdinaryColumnGuid ignores case.
WideString LowerAscii(WideString text) {
  for (char16_t& ch : text)
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch - u'A' + u'a');
  return text;
}

}  // namespace

// Turns each row of the provider's columns rowset into one field: DescribeField sets its type, the
// remaining columns add names and flags, then the field is tied to its table and handed over. An
// unsupported type raises and ends the description.
void TOLEDBRecordSet::DescribeFieldsFromColumnsRowset(IUnknown* source) {
  ComPtr<IColumnsRowset> columnsRowset = QueryInterfaceOrRaise<IColumnsRowset>(source);
  ComPtr<IUnknown> rowset;
  // Asks for no optional columns and sets no properties.
  Check(columnsRowset->GetColumnsRowset(nullptr, 0, nullptr, IRowset::Iid, 0, nullptr, rowset.Put()));
  KD_ASSERT(static_cast<bool>(rowset), "the provider gave no columns rowset");
  TMSSQLConnection* connection = Command()->MSConnection();
  // Decides below how a column GUID is read; without a connection the older reading applies.
  const bool addedColumnsByGuid = connection != nullptr && connection->ClientMajorVer() > 7;
  WideString database;
  Variant value;
  if (connection != nullptr && connection->GetProp(propDatabase, value)) database = value.AsString();

  TOLEDBRecordSet meta;
  meta.SetConnection(connection);
  // The meta record set has no SQL of its own: this rowset is its data, so it must be set before
  // Open.
  meta.SetIRowset(std::move(rowset));
  meta.Open();
  const TColumnsRowsetFields at(meta);
  // One buffer serves all rows; the deleter pairs it with AllocRecBuf and releases it also when a
  // row raises.
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(meta.AllocRecBuf(), &TData::FreeRecBuf);
  std::unique_ptr<TFieldDesc> bookmark;
  // Eof is tested after each fetch, so an empty rowset runs the body zero times.
  for (meta.GetNextRecord(rec.get()); !meta.Eof(); meta.GetNextRecord(rec.get())) {
    TColumnsRowsetRow row(meta, rec.get());
    std::unique_ptr<TFieldDesc> created = CreateFieldDesc();
    // The cast is unchecked and relies on CreateFieldDesc making a TMSFieldDesc. The reference is
    // good only until the field is moved away at the end of the loop body.
    auto& field = static_cast<TMSFieldDesc&>(*created);
    const int64_t ordinal = row.Integer(at.Number);
    const WideString name = row.Text(at.Name), baseColumn = row.Text(at.ColumnName);
    const auto type = static_cast<uint16_t>(row.Integer(at.Type));
    // The size is raised to at least 0 before the unsigned cast; a -1 would otherwise become
    // 18446744073709551615.
    if (!DescribeField(name, baseColumn, field, static_cast<uint64_t>(std::max<int64_t>(row.Integer(at.ColumnSize), 0)),
                       static_cast<int>(row.Integer(at.Scale)), static_cast<int>(row.Integer(at.Precision)),
                       row.Boolean(at.IsAutoInc), static_cast<uint32_t>(row.Integer(at.Flags)), type,
                       static_cast<uint64_t>(ordinal)))
      RaiseUnknownFieldType(name, type);
    field.BaseCatalogName = row.Text(at.CatalogName);
    field.BaseSchemaName = row.Text(at.SchemaName);
    field.BaseTableName = row.Text(at.TableName);
    field.XMLSchemaCollectionCatalogName = row.Text(at.XMLSchemaCollCatalogName);
    field.XMLSchemaCollectionSchemaName = row.Text(at.XMLSchemaCollSchemaName);
    field.XMLSchemaCollectionName = row.Text(at.XMLSchemaCollName);
    // One name out of the three is enough to mark the column as typed.
    field.XMLTyped = !field.XMLSchemaCollectionCatalogName.empty() || !field.XMLSchemaCollectionSchemaName.empty() ||
                     !field.XMLSchemaCollectionName.empty();
    field.UDTSchemaname = row.Text(at.UDTSchemaname);
    field.UDTName = row.Text(at.UDTName);
    field.UDTCatalogname = row.Text(at.UDTCatalogname);
    field.AssemblyTypename = row.Text(at.AssemblyTypename);
    // The dispatcher needs both names; with one missing the field stays without it.
    if (!field.UDTName.empty() && !field.AssemblyTypename.empty())
      field.UDTDispatcher = MakeShared<TUDTDispatcher>(field.UDTName, field.AssemblyTypename);
    // An expression or a computed column is not written back.
    field.ReadOnly = field.ReadOnly || baseColumn.empty();
    // A null mode changes nothing. Mode 1 makes the field read-only, 0 and 3 keep its state, and
    // no mode clears a flag set earlier.
    if (at.ComputeMode && !row.IsNull(at.ComputeMode)) {
      const int64_t mode = row.Integer(at.ComputeMode);
      field.ReadOnly = field.ReadOnly || (mode != 0 && mode != DBCOMPUTEMODE_NOTCOMPUTED);
    }
    if (FHideSystemUniqueFields || IsServerCursor()) {
      const WideString guid = LowerAscii(row.Text(at.Guid));
      // With the newer client an ordinary column may carry a GUID too, so only one that differs
      // from its ordinal's counts: column 3 with {00000003-0000-0000-0000-000000000000} stays
      // visible. With the older one the presence of a GUID is enough.
      field.Hidden = addedColumnsByGuid ? !guid.empty() && guid != OrdinaryColumnGuid(ordinal) : !row.IsNull(at.Guid);
    }
    const WideString table = GenerateTableName(field.BaseCatalogName, field.BaseSchemaName, database, field.BaseTableName);
    if (!table.empty()) {
      // Columns of one table share a single info: the first adds it and the later ones find it by
      // name.
      TKdTableInfo* info = TablesInfo().FindByName(table);
      if (info == nullptr) {
        info = TablesInfo().Add();
        info->SetTableName(table);
        if (auto* sqlTable = dynamic_cast<TSqlTableInfo*>(info)) sqlTable->BaseTableName = field.BaseTableName;
      }
      field.TableInfo = info;
    }
    // Ownership passes on here. The bookmark variable goes along so that a bookmark column can be
    // kept back until the loop is over.
    AddDescribedField(std::move(created), bookmark);
  }
  meta.Close();
  // The bookmark goes behind all the other fields, and before the check below that asks for it.
  if (bookmark) AppendField(std::move(bookmark));
  KD_ASSERT(!IsStaticOrKeysetCursor() || BookmarkField() != nullptr,
            "a static or keyset cursor's columns rowset names no bookmark column");
  // SQL Server Compact marks no key columns in its columns rowset: they are
  // asked of the server (once: the query's own record set does not ask).
  if (connection != nullptr && connection->Provider() == TMSProvider::prCompact && !FPopulatingKeyInfo &&
      FUniqueRecords && TablesInfo().Count() > 0)
    ReadCompactKeyColumns(TablesInfo().Items(0)->TableName());
}

WideString TOLEDBRecordSet::CompactKeyColumnsSQL(const WideString& table) {
  // The left join with the IS NULL test drops foreign keys, which are the constraints
  // REFERENTIAL_CONSTRAINTS lists, and leaves primary and unique keys. ReadCompactKeyColumns reads
  // the two result columns by position, so their order must stay.
  return u"SELECT\r  A.COLUMN_NAME, B.AUTOINC_INCREMENT\rFROM\r"
         u"  INFORMATION_SCHEMA.KEY_COLUMN_USAGE A INNER JOIN INFORMATION_SCHEMA.COLUMNS B\r"
         u"  ON A.TABLE_NAME = B.TABLE_NAME and A.COLUMN_NAME = B.COLUMN_NAME\r"
         u"  LEFT JOIN INFORMATION_SCHEMA.REFERENTIAL_CONSTRAINTS C\r"
         u"  ON A.CONSTRAINT_NAME = C.CONSTRAINT_NAME\rWHERE\r"
         u"  C.CONSTRAINT_NAME IS NULL AND A.TABLE_NAME = " +
         QuotedStr(table);
}

void TOLEDBRecordSet::ReadCompactKeyColumns(const WideString& table) {
  TOLEDBRecordSet keys;
  // Must be set before Open: describing the key query's own fields could otherwise start another
  // key query, and so on without end.
  keys.FPopulatingKeyInfo = true;
  keys.SetConnection(Command()->MSConnection());
  keys.SetSQL(CompactKeyColumnsSQL(table));
  keys.Open();
  std::unique_ptr<uint8_t[], void (*)(uint8_t*)> rec(keys.AllocRecBuf(), &TData::FreeRecBuf);
  TFieldDesc* columnName = keys.Fields()[0];
  TFieldDesc* increment = keys.Fields()[1];
  for (keys.GetNextRecord(rec.get()); !keys.Eof(); keys.GetNextRecord(rec.get())) {
    Variant name;
    keys.GetFieldAsVariant(*columnName, rec.get(), name);
    if (name.IsNullOrEmpty()) continue;
    // The result is null for a key column that the query does not return under that name; such a
    // column is skipped.
    auto* field = dynamic_cast<TMSFieldDesc*>(FFields.FindField(name.AsString()));
    if (field == nullptr) continue;
    // A column in both a primary and a unique key comes back twice; the second pass just repeats
    // the same assignments.
    field->IsKey = true;
    // AUTOINC_INCREMENT is null for a column that does not count up, so a value present means
    // auto-increment.
    field->IsAutoIncrement = !keys.GetNull(*increment, rec.get());
    // An assignment, not an addition: for a key column it replaces the read-only state set during
    // the description. With a server cursor that earlier state stays.
    if (!IsServerCursor()) field->ReadOnly = field->IsTimestamp || field->IsAutoIncrement;
  }
  keys.Close();
}

}  // namespace tarnell
