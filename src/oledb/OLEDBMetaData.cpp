/*
 * Answers metadata requests from the provider's schema rowsets, or from catalog queries where the
 * server is SQL Azure. GetExtendedMetaData maps a kind code to a schema GUID with its restriction
 * array and returns the provider's rowset as it comes. The Query methods instead define a fixed
 * layout, open an in-memory result, copy the rowset's rows into it and finish it. Their SQL Azure
 * branches mostly return the query's record set directly, so the column order in those texts
 * matters to the callers. SQL Server Compact gets no catalog or schema restriction there, and an
 * empty result for kinds it lacks.
 */
#include "oledb/OLEDBMetaData.h"

#include <initializer_list>
#include <string>

#include "core/KdExceptions.h"
#include "core/KdRecordSet.h"
#include "oledb/OLEDBConnector.h"
#include "oledb/OLEDBRecordSet.h"
#include "sqlserver/MSSQLConnection.h"

namespace tarnell {

using namespace com;

namespace {

constexpr const char16_t* kCatalog = u"TABLE_CATALOG";
constexpr const char16_t* kSchema = u"TABLE_SCHEMA";
// The highest code SchemaRowsetRequest handles; a new kind has to raise it, or GetExtendedMetaData
// refuses the code.
constexpr int kLastKindCode = 42;

// What fills one position of a restriction array.
enum class TSlotSource {
  Value,      // the request's value of that name, as given
  Trimmed,    // the request's value, trimmed (catalog and schema)
  Local,      // trimmed, left empty for SQL Server Compact
  TableType,  // the table kind's TABLE_TYPE text
  Integer,    // a 4-byte integer when the value is a number other than 0
};

// Position counts from 0 and must be below the array's size. Name stays null for TableType, whose
// text comes from the kind code instead.
struct TSlot {
  int Position;
  TSlotSource Source;
  const char16_t* Name = nullptr;
};

// The restriction array of `size` positions filled by `slots`.
std::vector<Variant> Restrictions(const TKdRestrictions& request, int code, bool compact, size_t size,
                                  std::initializer_list<TSlot> slots) {
  // Positions without a slot stay empty variants and restrict nothing. Kind 17 for a table name
  // Orders, without catalog and schema values, has "Orders" at 2 and "VIEW" at 3.
  std::vector<Variant> array(size);
  for (const TSlot& slot : slots) {
    Variant& target = array[size_t(slot.Position)];
    switch (slot.Source) {
      case TSlotSource::Value: target = RestrictionValue(request, slot.Name); break;
      case TSlotSource::Trimmed: target = Trim(RestrictionValue(request, slot.Name)); break;
      case TSlotSource::Local:
        // For Compact the variant stays empty, which differs from holding an empty string.
        if (!compact) target = Trim(RestrictionValue(request, slot.Name));
        break;
      case TSlotSource::TableType: target = WideString(TOLEDBMetaData::TableTypeRestriction(code)); break;
      case TSlotSource::Integer: {
        const std::string text = Utf16ToUtf8(Trim(RestrictionValue(request, slot.Name)));
        try {
          const long number = std::stol(text);
          // "65537" becomes the integer 65537, while "0" and a number beyond 32 bits leave the
          // position empty. The range test matters where long has 64 bits.
          if (number != 0 && number >= INT32_MIN && number <= INT32_MAX) target = int32_t(number);
        } catch (const std::exception&) {
          // not a number: no restriction
        }
        break;
      }
    }
  }
  return array;
}

// The text with its single "%s" replaced by `value`.
WideString Format(WideStringView text, const WideString& value) {
  // The text must contain "%s", since the position is used without a check. The inserted value is
  // not scanned again, so a percent sign in a table name stays as it is.
  const size_t at = text.find(u"%s");
  return WideString(text.substr(0, at)) + value + WideString(text.substr(at + 2));
}

// A non-empty filter as the continuation of a WHERE clause.
WideString AndFilter(const WideString& filter) { return filter.empty() ? filter : u" AND " + filter; }

// Column list for SQL Azure; "%s" takes the further conditions, beginning with AND, or nothing.
// The line breaks are part of the syntax: the "--" remark runs to the end of its line, and without
// the break it would swallow the ELSE branch. The outer join keeps columns that have no default,
// and precision is null wherever scale is.
constexpr const char16_t* kAzureColumns =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
    u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(c.name AS VARCHAR(128)) AS COLUMN_NAME,\r\n"
    u"  c.colorder /*WAR undoc*/ AS POSITION,\r\n"
    u"  c.xtype AS DATA_TYPE,\r\n"
    u"  CASE \r\n"
    u"    WHEN c.xtype = 36 THEN 38 -- uniqueidentifier (GUID) \r\n"
    u"    ELSE c.length \r\n"
    u"  END AS DATA_LENGTH,\r\n"
    u"  CASE \r\n"
    u"    WHEN c.scale IS NULL THEN NULL \r\n"
    u"    ELSE c.prec \r\n"
    u"  END AS DATA_PRECISION,\r\n"
    u"  c.scale AS DATA_SCALE,\r\n"
    u"  c.isnullable AS NULLABLE,\r\n"
    u"  dc.definition AS DEFAULT_VALUE \r\n"
    u"FROM \r\n"
    u"  sysobjects o, syscolumns c \r\n"
    u"  LEFT JOIN sys.default_constraints dc ON (c.cdefault = dc.object_id) \r\n"
    u"WHERE \r\n"
    u"  o.type in ('U', 'V', 'S') \r\n"
    u"  AND o.id = c.id \r\n"
    u"  %s\r\n"
    u"ORDER BY o.uid, o.name, c.colorder";

// One row for each column of an index, in key order within the index. Names beginning with
// _WA_Sys_ belong to automatically created statistics and are left out; LEFT compares the eight
// characters literally, whereas LIKE would take each underscore as a wildcard.
constexpr const char16_t* kAzureIndexColumns =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
    u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    u"  CAST(o.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS INDEX_CATALOG,\r\n"
    u"  CAST(schema_name(o.uid) AS VARCHAR(128)) AS INDEX_SCHEMA,\r\n"
    u"  CAST(x.name AS VARCHAR(128)) AS INDEX_NAME,\r\n"
    u"  CAST(c.name AS VARCHAR(128)) AS COLUMN_NAME,\r\n"
    u"  xc.key_ordinal AS COLUMN_POSITION,\r\n"
    u"  (CASE WHEN xc.is_descending_key <> 0 THEN 'DESC' ELSE 'ASC' END) AS SORT_ORDER \r\n"
    u"FROM sysobjects o, sys.indexes x, syscolumns c, sys.index_columns xc \r\n"
    u"WHERE \r\n"
    u"  o.id = x.object_id \r\n"
    u"  AND o.id = c.id \r\n"
    u"  AND o.id = xc.object_id \r\n"
    u"  AND x.index_id = xc.index_id \r\n"
    u"  AND c.colid = xc.column_id \r\n"
    u"  AND o.xtype <> 'S' \r\n"
    u"  AND LEFT(x.name, 8/*_WA_Sys_*/) <> '_WA_Sys_'\r\n"
    u"  %s \r\n"
    u"ORDER BY o.uid, o.name, x.name, xc.key_ordinal";

// Here o is the constraint and t_obj the table it belongs to, tied by parent_object_id. The three
// index columns are typed nulls that only keep the shape of the result. A type condition put in
// for "%s" narrows the fixed list of four types further.
constexpr const char16_t* kAzureConstraints =
    u"SELECT \r\n"
    u"  CAST(db_name() AS VARCHAR(128)) AS TABLE_CATALOG,\r\n"
    u"  CAST(schema_name(t_obj.schema_id) AS VARCHAR(128)) AS TABLE_SCHEMA,\r\n"
    u"  CAST(t_obj.name AS VARCHAR(128)) AS TABLE_NAME,\r\n"
    u"  CAST(o.name AS VARCHAR(128)) AS CONSTRAINT_NAME,\r\n"
    u"  CASE o.type \r\n"
    u"    WHEN 'PK' THEN 'PRIMARY KEY' \r\n"
    u"    WHEN 'UQ' THEN 'UNIQUE' \r\n"
    u"    WHEN 'F' THEN 'FOREIGN KEY' \r\n"
    u"    WHEN 'C' THEN 'CHECK' \r\n"
    u"    ELSE null \r\n"
    u"  END AS CONSTRAINT_TYPE,\r\n"
    u"  CONVERT(varchar(1), null) AS INDEX_CATALOG,\r\n"
    u"  CONVERT(varchar(1), null) AS INDEX_SCHEMA,\r\n"
    u"  CONVERT(varchar(1), null) AS INDEX_NAME \r\n"
    u"FROM \r\n"
    u"  sys.all_objects o, sys.all_objects t_obj \r\n"
    u"WHERE \r\n"
    u"  o.type in ('PK', 'UQ', 'F', 'C') \r\n"
    u"  AND t_obj.type in ('U', 'V', 'S') \r\n"
    u"  AND o.parent_object_id = t_obj.object_id \r\n"
    u"  %s\r\n"
    u"ORDER BY t_obj.name, o.name";

// SQL Azure's object type of a constraint type, empty for another type.
const char16_t* AzureConstraintType(const WideString& type) {
  // The codes carry their SQL quotes, so QueryConstraints can join them straight into an IN list.
  // The comparison is exact, including case.
  if (type == u"PRIMARY KEY") return u"'PK'";
  if (type == u"UNIQUE") return u"'UQ'";
  if (type == u"FOREIGN KEY") return u"'F'";
  if (type == u"CHECK") return u"'C'";
  return u"";
}

// Null means that no direction is to be shown, for a null type as well as for a number outside 1
// to 4. Types 3 and 4, output and return value, both read OUT.
const char16_t* Direction(const Variant& parameterType) {
  if (parameterType.IsNullOrEmpty()) return nullptr;
  switch (parameterType.AsInteger()) {
    case 1: return u"IN";
    case 2: return u"IN/OUT";
    case 3:
    case 4: return u"OUT";
    default: return nullptr;
  }
}

}  // namespace

std::unique_ptr<TKdMetaData> NewOLEDBMetaData() {
  auto metaData = std::make_unique<TOLEDBMetaData>();
  InitMetaData(*metaData);
  return metaData;
}

// RecordSet casts FRecordSet to this class without a check, so the two must change together.
std::unique_ptr<TKdRecordSet> TOLEDBMetaData::NewResultRecordSet() { return std::make_unique<TOLEDBRecordSet>(); }

TOLEDBRecordSet& TOLEDBMetaData::RecordSet() const { return static_cast<TOLEDBRecordSet&>(*FRecordSet); }

TOLEDBConnector& TOLEDBMetaData::Connector() const {
  auto* connector = dynamic_cast<TOLEDBConnector*>(Connection().GetConnector());
  // A missing connector ends here as well, because the cast of a null pointer gives null.
  if (connector == nullptr) throw Exception("The OLE DB metadata needs a connection through an OLE DB provider");
  return *connector;
}

// Most texts serve two codes, one for DBSCHEMA_TABLES and one for DBSCHEMA_TABLES_INFO: 17 and 26
// are both VIEW. EXTERNAL TABLE has only the second, 29. The codes must match the two ranges
// tested at the start of SchemaRowsetRequest.
const char16_t* TOLEDBMetaData::TableTypeRestriction(int code) {
  switch (code) {
    case 1:
    case 23: return u"TABLE";
    case 15:
    case 22: return u"ALIAS";
    case 16:
    case 24: return u"SYNONYM";
    case 17:
    case 26: return u"VIEW";
    case 18:
    case 25: return u"SYSTEM TABLE";
    case 19:
    case 27: return u"GLOBAL TEMPORARY";
    case 20:
    case 28: return u"LOCAL TEMPORARY";
    case 21:
    case 30: return u"SYSTEM VIEW";
    case 29: return u"EXTERNAL TABLE";
    default: KD_ASSERT(false, "no table type for this metadata kind"); return u"";
  }
}

// Maps a kind code to a schema GUID and its restrictions without touching the connection. A slot's
// position is the place OLE DB gives that restriction in the schema rowset, so positions must not
// be shifted when a slot is added or dropped.
TSchemaRowsetRequest TOLEDBMetaData::SchemaRowsetRequest(int code, const TKdRestrictions& request, bool compact) {
  using S = TSlotSource;
  const TSlot catalog{0, S::Trimmed, kCatalog}, schema{1, S::Trimmed, kSchema};
  // These two stay empty on Compact, whereas catalog and schema above are passed on for any
  // provider.
  const TSlot localCatalog{0, S::Local, kCatalog}, localSchema{1, S::Local, kSchema};
  // The size can exceed the highest slot used: kind 8 has six positions and fills the first four.
  auto make = [&](const GUID& guid, size_t size, std::initializer_list<TSlot> slots) {
    return TSchemaRowsetRequest{guid, Restrictions(request, code, compact, size, slots)};
  };
  auto tables = [&](const GUID& guid) {
    return make(guid, 4, {localCatalog, localSchema, {2, S::Value, u"TABLE_NAME"}, {3, S::TableType}});
  };
  // The kinds that differ only in TABLE_TYPE share one request; code goes on to
  // TableTypeRestriction for position 3.
  if (code == 1 || (code >= 15 && code <= 21)) return tables(DBSCHEMA_TABLES);
  if (code >= 22 && code <= 30) return tables(DBSCHEMA_TABLES_INFO);
  switch (code) {
    case 0: return make(DBSCHEMA_CATALOGS, 1, {catalog});
    case 2:
      return make(DBSCHEMA_TABLE_CONSTRAINTS, 6,
                  {localCatalog, localSchema, {2, S::Value, u"CONSTRAINT_NAME"}, {5, S::Value, u"TABLE_NAME"}});
    case 3:
      return make(DBSCHEMA_COLUMNS, 4,
                  {localCatalog, localSchema, {2, S::Value, u"TABLE_NAME"}, {3, S::Value, u"COLUMN_NAME"}});
    case 4:
    case 5:
      return make(DBSCHEMA_INDEXES, 5,
                  {localCatalog, localSchema, {2, S::Value, u"INDEX_NAME"}, {4, S::Value, u"TABLE_NAME"}});
    case 6: return make(DBSCHEMA_PROCEDURES, 3, {catalog, schema, {2, S::Value, u"PROCEDURE_NAME"}});
    case 7: return make(DBSCHEMA_PROCEDURE_PARAMETERS, 3, {catalog, schema, {2, S::Value, u"PROCEDURE_NAME"}});
    case 8:
      return make(DBSCHEMA_COLUMN_PRIVILEGES, 6,
                  {catalog, schema, {2, S::Value, u"TABLE_NAME"}, {3, S::Value, u"COLUMN_NAME"}});
    // The first three positions belong to the table with the primary key and stay empty. The
    // request's catalog, schema and table fill 3 to 5, so the result lists the foreign keys of
    // that table, not those pointing to it.
    case 9:
      return make(DBSCHEMA_FOREIGN_KEYS, 6,
                  {{3, S::Trimmed, kCatalog}, {4, S::Trimmed, kSchema}, {5, S::Value, u"TABLE_NAME"}});
    case 10:
      // Compact is asked for key column usage instead of primary keys, and only by constraint and
      // table name.
      if (compact)
        return make(DBSCHEMA_KEY_COLUMN_USAGE, 7, {{2, S::Value, u"CONSTRAINT_NAME"}, {5, S::Value, u"TABLE_NAME"}});
      return make(DBSCHEMA_PRIMARY_KEYS, 3, {catalog, schema, {2, S::Value, u"TABLE_NAME"}});
    case 11: return make(DBSCHEMA_LINKEDSERVERS, 1, {{0, S::Value, u"LINKED_SERVER"}});
    // No positions at all: the list of provider types can't be narrowed here.
    case 12: return make(DBSCHEMA_PROVIDER_TYPES, 0, {});
    case 13: return make(DBSCHEMA_SCHEMATA, 2, {catalog, schema});
    case 14: return make(DBSCHEMA_STATISTICS, 3, {catalog, schema, {2, S::Value, u"TABLE_NAME"}});
    case 31: return make(DBSCHEMA_TABLE_PRIVILEGES, 3, {catalog, schema, {2, S::Value, u"TABLE_NAME"}});
    // The assembly name is passed as text but its id as a 4-byte integer, so an id that is not a
    // number is dropped rather than reported.
    case 32:
      return make(DBSCHEMA_SQL_ASSEMBLIES, 4,
                  {catalog, schema, {2, S::Value, u"ASSEMBLY_NAME"}, {3, S::Integer, u"ASSEMBLY_ID"}});
    case 33:
      return make(DBSCHEMA_SQL_ASSEMBLY_DEPENDENCIES, 4,
                  {catalog, schema, {2, S::Integer, u"ASSEMBLY_ID"}, {3, S::Integer, u"REFERENCED_ASSEMBLY_ID"}});
    case 34: return make(DBSCHEMA_SQL_USER_TYPES, 3, {catalog, schema, {2, S::Value, u"UDT_NAME"}});
    case 35:
      return make(DBSCHEMA_XML_COLLECTIONS, 4,
                  {catalog, schema, {2, S::Value, u"SCHEMA_COLLECTION_NAME"}, {3, S::Value, u"TARGET_NAMESPACE_URI"}});
    case 36: return make(DBSCHEMA_CHECK_CONSTRAINTS, 3, {catalog, schema, {2, S::Value, u"CONSTRAINT_NAME"}});
    case 37:
      // The request has one catalog and one schema value, and each is used twice: at 0 and 1 for
      // the table, at 3 and 4 for the constraint.
      return make(DBSCHEMA_CHECK_CONSTRAINTS_BY_TABLE, 6,
                  {catalog, schema, {2, S::Value, u"TABLE_NAME"}, {3, S::Trimmed, kCatalog}, {4, S::Trimmed, kSchema},
                   {5, S::Value, u"CONSTRAINT_NAME"}});
    case 38:
      return make(DBSCHEMA_CONSTRAINT_COLUMN_USAGE, 7,
                  {catalog, schema, {2, S::Value, u"TABLE_NAME"}, {3, S::Value, u"COLUMN_NAME"},
                   {6, S::Value, u"CONSTRAINT_NAME"}});
    case 39:
      // Catalog and schema serve both the table, at 0 and 1, and the statistics, at 3 and 4.
      return make(DBSCHEMA_TABLE_STATISTICS, 7,
                  {catalog, schema, {2, S::Value, u"TABLE_NAME"}, {3, S::Trimmed, kCatalog}, {4, S::Trimmed, kSchema},
                   {5, S::Value, u"STATISTICS_NAME"}});
    case 40:
      return make(DBSCHEMA_SQL_TABLE_TYPES, 3, {localCatalog, localSchema, {2, S::Value, u"TABLE_TYPE_NAME"}});
    case 41:
      return make(DBSCHEMA_SQL_TABLE_TYPE_PRIMARY_KEYS, 3, {catalog, schema, {2, S::Value, u"TABLE_TYPE_NAME"}});
    case 42:
      return make(DBSCHEMA_SQL_TABLE_TYPE_COLUMNS, 4,
                  {localCatalog, localSchema, {2, S::Value, u"TABLE_TYPE_NAME"}, {3, S::Value, u"COLUMN_NAME"}});
    // Reached only by a direct call with a code outside 0 to 42, since GetExtendedMetaData checks
    // the range first.
    default: throw Exception("Unsupported metadata kind");
  }
}

void TOLEDBMetaData::OpenSchemaRowset(const GUID& schema, const std::vector<Variant>& restrictions) {
  TOLEDBRecordSet& recordSet = RecordSet();
  // The record set needs its rowset before Open, because no SQL text is set for it here.
  recordSet.SetIRowset(Connector().OpenSchemaRowset(schema, restrictions));
  recordSet.Open();
}

// Returns the open record set itself, so its columns are those the query selects; no layout is
// defined and no row is copied.
TData& TOLEDBMetaData::OpenedQuery(const WideString& sql) {
  FRecordSet->SetSQL(sql);
  FRecordSet->Open();
  return *FRecordSet;
}

// Gives the 1-based positions of the named fields in the order of the names, so a caller can use
// source[10] for the eleventh name. The record set must already be open, and the positions hold
// only for the rowset open at that moment.
std::vector<int> TOLEDBMetaData::SourceFields(std::initializer_list<const char16_t*> names) const {
  std::vector<int> positions;
  const TFieldDescs& fields = FRecordSet->Fields();
  for (const char16_t* name : names) {
    const TFieldDesc* field = FRecordSet->FieldByName(name);
    for (int i = 0; i < fields.Count(); ++i)
      if (fields[i] == field) positions.push_back(i + 1);
  }
  return positions;
}

Variant TOLEDBMetaData::CatalogRestriction(const TKdRestrictions& restrictions, const char16_t* name) const {
  // The empty variant leaves the position unrestricted for Compact, whatever the caller asked for.
  if (IsCompact()) return {};
  return Trim(RestrictionValue(restrictions, name));
}

TData& TOLEDBMetaData::GetExtendedMetaData(int code, const TKdRestrictions& restrictions) {
  // Refuses a bad code before a request is built or the server is called.
  if (code < 0 || code > kLastKindCode) throw Exception("Unsupported metadata kind");
  const TSchemaRowsetRequest request = SchemaRowsetRequest(code, restrictions, IsCompact());
  OpenSchemaRowset(request.Schema, request.Restrictions);
  return *FRecordSet;
}

TData& TOLEDBMetaData::QueryTables(const TKdRestrictions& restrictions) {
  const WideString scope = AsciiUpperCase(Trim(RestrictionValue(restrictions, u"SCOPE")));
  WideString types = Trim(RestrictionValue(restrictions, u"TABLE_TYPE"));
  // A LOCAL scope counts only when the caller names no types of its own.
  if (types.empty() && scope == u"LOCAL") types = u"TABLE,VIEW";
  std::vector<Variant> request{CatalogRestriction(restrictions, kCatalog), CatalogRestriction(restrictions, kSchema),
                               Trim(RestrictionValue(restrictions, u"TABLE_NAME")), Variant()};
  DefineTablesLayout();
  OpenResult();
  for (const WideString& type : ParseTypeList(types)) {
    // The schema rowset takes one table type at a time, so each type has its own round trip. The
    // rows all go into the one result opened above; "TABLE,VIEW" gives two calls, the tables
    // first.
    request[3] = type;
    OpenSchemaRowset(DBSCHEMA_TABLES, request);
    CopyOpenedRows([&] {
      // Fields are taken by position: catalog, schema, name and type, then 8 and 9, the creation
      // and modification dates. The positions skipped are the GUID, the description and the
      // property id.
      CopyFieldValues({1, 2, 3, 4, 8, 9}, {1, 2, 3, 4, 5, 6});
      return true;
    });
  }
  return FinishResult();
}

TData& TOLEDBMetaData::QueryColumns(const TKdRestrictions& restrictions) {
  const WideString schema = Trim(RestrictionValue(restrictions, kSchema));
  const WideString table = Trim(RestrictionValue(restrictions, u"TABLE_NAME"));
  const WideString column = Trim(RestrictionValue(restrictions, u"COLUMN_NAME"));
  // The catalog restriction plays no part in this branch; the query reports on the current
  // database only.
  if (Connection().IsSQLAzureEdition()) {
    WideString filter;
    AppendCondition(filter, u"schema_name(o.uid)", false, schema);
    AppendCondition(filter, u"o.name", false, table);
    AppendCondition(filter, u"c.name", false, column);
    return OpenedQuery(Format(kAzureColumns, AndFilter(filter)));
  }
  OpenSchemaRowset(DBSCHEMA_COLUMNS,
                   {CatalogRestriction(restrictions, kCatalog), CatalogRestriction(restrictions, kSchema), table, column});
  DefineColumnsLayout();
  OpenResult();
  // The names are looked up after the rowset is open. The order of this list is what the indexes 0
  // to 11 below refer to, so a new name belongs at the end.
  const std::vector<int> source =
      SourceFields({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"COLUMN_NAME", u"ORDINAL_POSITION",
                    u"DATA_TYPE", u"CHARACTER_MAXIMUM_LENGTH", u"NUMERIC_PRECISION", u"NUMERIC_SCALE",
                    u"COLUMN_DEFAULT", u"DATETIME_PRECISION", u"IS_NULLABLE"});
  CopyOpenedRows([&] {
    // The first ten source fields go over as they are. Target 10 is left out of the list because
    // the nullable flag fills it below, which is why COLUMN_DEFAULT goes to 11.
    CopyFieldValues(std::vector<int>(source.begin(), source.begin() + 10), {1, 2, 3, 4, 5, 6, 7, 8, 9, 11});
    const Variant dateTimePrecision = FRecordSetHelper->GetFieldValue(source[10]);
    // Date and time columns report their precision separately; it takes the place of the numeric
    // precision in target 8. A datetime2(3) column shows 3 there.
    if (!dateTimePrecision.IsNullOrEmpty()) FMemDataHelper->SetFieldValue(8, dateTimePrecision);
    const Variant nullable = FRecordSetHelper->GetFieldValue(source[11]);
    // Stored as 1 or 0; an unknown nullability counts as 0.
    FMemDataHelper->SetFieldValue(10, int32_t(!nullable.IsNullOrEmpty() && nullable.AsBoolean() ? 1 : 0));
    return true;
  });
  return FinishResult();
}

TData& TOLEDBMetaData::QueryProcedures(const TKdRestrictions& restrictions) {
  const bool local = AsciiUpperCase(Trim(RestrictionValue(restrictions, u"SCOPE"))) == u"LOCAL";
  DefineProceduresLayout();
  OpenResult();
  // Compact skips the rowset and returns the defined columns without rows.
  if (!IsCompact()) {
    OpenSchemaRowset(DBSCHEMA_PROCEDURES, {Trim(RestrictionValue(restrictions, u"PROCEDURE_CATALOG")),
                                           Trim(RestrictionValue(restrictions, u"PROCEDURE_SCHEMA")),
                                           Trim(RestrictionValue(restrictions, u"PROCEDURE_NAME"))});
    // The row copy gets the LOCAL flag and decides with its return value, so the scope is applied
    // here and not in the restrictions.
    CopyOpenedRows([&] { return CopyProcedureRow(local); });
  }
  return FinishResult();
}

TData& TOLEDBMetaData::QueryProcedureParameters(const TKdRestrictions& restrictions) {
  DefineProcedureParametersLayout();
  // The caller still gets the full set of columns, only with no rows in them.
  if (IsCompact()) {
    OpenResult();
    return FinishResult();
  }
  const WideString catalog = Trim(RestrictionValue(restrictions, u"PROCEDURE_CATALOG"));
  const WideString schema = Trim(RestrictionValue(restrictions, u"PROCEDURE_SCHEMA"));
  const WideString name = Trim(RestrictionValue(restrictions, u"PROCEDURE_NAME"));
  const WideString parameter = Trim(RestrictionValue(restrictions, u"PARAMETER_NAME"));
  if (Connection().IsSQLAzureEdition()) {
    // The procedure called below works on one named procedure, so unlike the schema rowset this
    // branch can't list the parameters of all of them.
    if (name.empty()) throw Exception("PROCEDURE_NAME restriction must be set");
    // An empty restriction must become the keyword NULL, not an empty string, which would match no
    // name. For GetOrder in dbo the arguments are N'GetOrder', NULL, N'dbo', NULL.
    auto literal = [](const WideString& value) { return value.empty() ? WideString(u"NULL") : u"N" + QuotedStr(value); };
    FRecordSet->SetSQL(u"exec sys.sp_procedure_params_managed " + literal(name) + u", NULL, " + literal(schema) + u", " +
                       literal(parameter));
    FRecordSet->Open();
  } else {
    OpenSchemaRowset(DBSCHEMA_PROCEDURE_PARAMETERS, {catalog, schema, name, parameter});
  }
  OpenResult();
  // Both sources, the stored procedure and the schema rowset, are read by field name, so the
  // mapping below serves either of them.
  const std::vector<int> source =
      SourceFields({u"PROCEDURE_CATALOG", u"PROCEDURE_SCHEMA", u"PROCEDURE_NAME", u"PARAMETER_NAME",
                    u"ORDINAL_POSITION", u"DATA_TYPE", u"CHARACTER_MAXIMUM_LENGTH", u"NUMERIC_PRECISION",
                    u"NUMERIC_SCALE", u"PARAMETER_TYPE"});
  CopyOpenedRows([&] {
    // Nine fields are copied and target 6 is left free for the direction, which is a number in the
    // source and a text in the result.
    CopyFieldValues(std::vector<int>(source.begin(), source.begin() + 9), {1, 2, 3, 4, 5, 7, 8, 9, 10});
    // A parameter type outside 1 to 4 shows no direction.
    if (const char16_t* direction = Direction(FRecordSetHelper->GetFieldValue(source[9])))
      FMemDataHelper->SetFieldValue(6, WideString(direction));
    return true;
  });
  return FinishResult();
}

TData& TOLEDBMetaData::QueryIndexColumns(const TKdRestrictions& restrictions) {
  const WideString table = Trim(RestrictionValue(restrictions, u"TABLE_NAME"));
  const WideString index = Trim(RestrictionValue(restrictions, u"INDEX_NAME"));
  // Index columns come straight from the catalog query here, filtered by schema, table and index
  // name but not by catalog.
  if (Connection().IsSQLAzureEdition()) {
    WideString filter;
    AppendCondition(filter, u"schema_name(o.uid)", false, Trim(RestrictionValue(restrictions, kSchema)));
    AppendCondition(filter, u"o.name", false, table);
    AppendCondition(filter, u"x.name", false, index);
    return OpenedQuery(Format(kAzureIndexColumns, AndFilter(filter)));
  }
  // The fourth restriction is the index type; it stays empty, so indexes of each type are
  // returned. The table name comes last, after the index name.
  OpenSchemaRowset(DBSCHEMA_INDEXES, {CatalogRestriction(restrictions, kCatalog),
                                      CatalogRestriction(restrictions, kSchema), index, Variant(), table});
  DefineIndexColumnsLayout();
  OpenResult();
  const std::vector<int> source = SourceFields({u"COLUMN_NAME", u"ORDINAL_POSITION", u"COLLATION"});
  CopyOpenedRows([&] {
    // The first six fields, the table's and the index's catalog, schema and name, are taken by
    // position; column name and ordinal are found by name.
    CopyFieldValues({1, 2, 3, 4, 5, 6, source[0], source[1]}, {1, 2, 3, 4, 5, 6, 7, 8});
    const Variant collation = FRecordSetHelper->GetFieldValue(source[2]);
    // OLE DB reports 2 for a descending column. Any other value, null included, shows as ASC.
    const bool descending = !collation.IsNullOrEmpty() && collation.AsInteger() == 2;
    FMemDataHelper->SetFieldValue(9, WideString(descending ? u"DESC" : u"ASC"));
    return true;
  });
  return FinishResult();
}

TData& TOLEDBMetaData::QueryConstraints(const TKdRestrictions& restrictions) {
  const WideString table = Trim(RestrictionValue(restrictions, u"TABLE_NAME"));
  const WideString name = Trim(RestrictionValue(restrictions, u"CONSTRAINT_NAME"));
  const bool compact = IsCompact();
  // Compact ignores the requested constraint types, so its restriction at position 6 stays empty
  // too.
  const WideString types = compact ? WideString() : Trim(RestrictionValue(restrictions, u"CONSTRAINT_TYPE"));
  if (Connection().IsSQLAzureEdition()) {
    WideString objectTypes;
    for (const WideString& type : ParseTypeList(types)) {
      const WideString code = AzureConstraintType(type);
      // An unknown type is skipped. If none is left, the filter has no type condition and the
      // query's own list of four types applies.
      if (code.empty()) continue;
      objectTypes += (objectTypes.empty() ? u"" : u",") + code;
    }
    // The type condition goes in first, already complete, and AppendCondition adds the others to
    // it. "PRIMARY KEY,CHECK" gives o.type in ('PK','C').
    WideString filter = objectTypes.empty() ? WideString() : u"o.type in (" + objectTypes + u")";
    AppendCondition(filter, u"schema_name(t_obj.schema_id)", false, Trim(RestrictionValue(restrictions, kSchema)));
    AppendCondition(filter, u"t_obj.name", false, table);
    AppendCondition(filter, u"o.name", false, name);
    return OpenedQuery(Format(kAzureConstraints, AndFilter(filter)));
  }
  // Positions 0 and 1 are the constraint's own catalog and schema and stay open; the caller's
  // values restrict the table at 3 and 4. Position 6 takes the constraint type, one for each pass
  // of the loop.
  std::vector<Variant> request{Variant(),
                               Variant(),
                               name,
                               CatalogRestriction(restrictions, kCatalog),
                               CatalogRestriction(restrictions, kSchema),
                               table,
                               Variant()};
  DefineConstraintsLayout();
  OpenResult();
  for (const WideString& type : ParseTypeList(types)) {
    if (!compact) request[6] = type;
    OpenSchemaRowset(DBSCHEMA_TABLE_CONSTRAINTS, request);
    // Looked up again in each pass, because each type opens a new rowset.
    const std::vector<int> source =
        SourceFields({u"TABLE_CATALOG", u"TABLE_SCHEMA", u"TABLE_NAME", u"CONSTRAINT_NAME", u"CONSTRAINT_TYPE"});
    CopyOpenedRows([&] {
      CopyFieldValues(source, {1, 2, 3, 4, 5});
      return true;
    });
  }
  return FinishResult();
}

TData& TOLEDBMetaData::QueryDatabases(const TKdRestrictions& restrictions) {
  DefineDatabasesLayout();
  OpenResult();
  // Compact has no catalogs to list, so its result keeps the layout and stays empty.
  if (!IsCompact()) {
    OpenSchemaRowset(DBSCHEMA_CATALOGS, {Trim(RestrictionValue(restrictions, u"CATALOG_NAME"))});
    CopyOpenedRows([&] {
      // Only the catalog's name is copied; the rowset's other fields have no place in the layout.
      CopyFieldValues({1}, {1});
      return true;
    });
  }
  return FinishResult();
}

}  // namespace tarnell
