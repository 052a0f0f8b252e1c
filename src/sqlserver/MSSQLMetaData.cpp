/*
 * Answers metadata requests by querying the server's catalog. SelectMetaData routes a request by
 * kind and edition; the Query methods turn restrictions into SQL. Some open a query and return its
 * record set directly. Others define a fixed layout, open the result, copy rows into it by column
 * number and finish it, in that order. Both ways use the one FRecordSet, so a new request replaces
 * its SQL and a directly returned result lasts only until then.
 */
#include "sqlserver/MSSQLMetaData.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/DataTypeCodes.h"
#include "core/KdExceptions.h"
#include "core/KdRecordSet.h"
#include "core/RecordCache.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/TdsRecordSet.h"

namespace tarnell {

namespace {

// SQL Server's metadata kinds in index order; any other name is index 43.
constexpr std::array<const char16_t*, 43> Kinds = {
    u"databases",          u"tables",               u"constraints",          u"columns",
    u"indexes",            u"indexcolumns",         u"procedures",           u"procedureparameters",
    u"columnprivileges",   u"foreignkeys",          u"primarykeys",          u"linkedservers",
    u"servertypes",        u"schemata",             u"statistics",           u"aliases",
    u"synonyms",           u"views",                u"systemtables",         u"globaltemptables",
    u"localtemptables",    u"systemviews",          u"aliasesinfo",          u"tablesinfo",
    u"synonymsinfo",       u"systemtablesinfo",     u"viewsinfo",            u"globaltemptablesinfo",
    u"localtemptablesinfo", u"externaltablesinfo",  u"systemviewsinfo",      u"tableprivileges",
    u"assemblies",         u"assemblydependencies", u"usertypes",            u"xmlcollections",
    u"checkconstraints",   u"checkconstraintsbytable", u"constraintcolumnusage", u"tablestatistics",
    u"tabletypes",         u"tabletypeprimarykeys", u"tabletypecolumns"};

// The position is what SelectMetaData tests in ranges, so a name inserted in the middle of Kinds
// would shift every kind behind it to another route. Case is ignored: "Databases" gives 0.
size_t KindIndex(WideStringView kind) {
  for (size_t i = 0; i < Kinds.size(); ++i)
    if (SameTextAscii(kind, Kinds[i])) return i;
  return Kinds.size();
}

WideString Literal(WideStringView text) { return QuotedStr(text); }

}  // namespace

// ---- TMSSQLMetaData ----

TMSSQLConnection& TMSSQLMetaData::Connection() const {
  auto* connection = dynamic_cast<TMSSQLConnection*>(FRecordSet->GetConnection());
  KD_ASSERT(connection != nullptr, "The SQL Server metadata needs a SQL Server connection");
  return *connection;
}

// Before version 9 objects belong to users and schema_name does not exist. Without a connector the
// newer function is assumed.
WideString TMSSQLMetaData::SchemaFunction() const {
  TKdConnector* connector = Connection().GetConnector();
  return connector && connector->ServerMajorVersion() < 9 ? u"user_name" : u"schema_name";
}

// Picks the route by index. Unknown names, and kinds 0 to 7 off Azure, go to the base; from 8 on
// they go to GetExtendedMetaData. On Azure, "columns" (3) goes to the base, "views" (17) passes on
// to the extended path and "foreignkeys" (9) raises.
TData& TMSSQLMetaData::SelectMetaData(const WideString& kind, const TKdRestrictions& restrictions) {
  const size_t index = KindIndex(kind);
  if (index == Kinds.size()) return TKdMetaData::SelectMetaData(kind, restrictions);
  // Kinds 0, 1 and 15 to 21 skip this block and are routed as on any other server.
  if (Connection().IsSQLAzureEdition() && index != 0 && index != 1 && (index < 15 || index > 21)) {
    if (index >= 2 && index <= 7) return TKdMetaData::SelectMetaData(kind, restrictions);
    throw Exception("SQL Azure does not support this metadata kind");
  }
  if (index >= 8) return GetExtendedMetaData(static_cast<int>(index), restrictions);
  return TKdMetaData::SelectMetaData(kind, restrictions);
}

// Has no return statement, so Unsupported() must leave by an exception.
TData& TMSSQLMetaData::GetExtendedMetaData(int, const TKdRestrictions&) { Unsupported(); }

std::vector<WideString> TMSSQLMetaData::ListMetaDataKinds() {
  std::vector<WideString> list = TKdMetaData::ListMetaDataKinds();
  list.emplace_back(u"Databases");
  // Sorted again because the added name stands at the end of the base's list.
  std::stable_sort(list.begin(), list.end(),
                   [](const WideString& a, const WideString& b) { return CompareTextAscii(a, b) < 0; });
  return list;
}

// Column numbers count from 1 in the order given here, and the copying code relies on them:
// QueryTables writes the two dates to 5 and 6. Moving a column means changing the number lists
// too.
void TMSSQLMetaData::DefineTablesLayout() {
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 128}, {u"TABLE_SCHEMA", dtAStr, 128}, {u"TABLE_NAME", dtAStr, 128},
                {u"TABLE_TYPE", dtAStr, 20}, {u"DATE_CREATED", dtDateTime}, {u"DATE_MODIFIED", dtDateTime}});
}

// The default is a memo because its expression can be of any length. NULLABLE is filled with 1 or
// 0, not with the server's own value.
void TMSSQLMetaData::DefineColumnsLayout() {
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 128}, {u"TABLE_SCHEMA", dtAStr, 128}, {u"TABLE_NAME", dtAStr, 128},
                {u"COLUMN_NAME", dtAStr, 128}, {u"POSITION", dtInt32}, {u"DATA_TYPE", dtInt32},
                {u"DATA_LENGTH", dtInt32}, {u"DATA_PRECISION", dtInt32}, {u"DATA_SCALE", dtInt32},
                {u"NULLABLE", dtInt32}, {u"DEFAULT_VALUE", dtMemo}});
}

// PROCEDURE_TYPE is long enough for the "PROCEDURE" the catalog procedures' rows are given.
void TMSSQLMetaData::DefineProceduresLayout() {
  DefineLayout({{u"PROCEDURE_CATALOG", dtAStr, 128}, {u"PROCEDURE_SCHEMA", dtAStr, 128},
                {u"PROCEDURE_NAME", dtAStr, 128}, {u"PROCEDURE_TYPE", dtAStr, 20}, {u"DATE_CREATED", dtDateTime},
                {u"DATE_MODIFIED", dtDateTime}, {u"OVERLOAD", dtInt32}});
}

// DIRECTION is column 6, which QueryProcedureParameters skips in its number lists and sets by
// itself.
void TMSSQLMetaData::DefineProcedureParametersLayout() {
  DefineLayout({{u"PROCEDURE_CATALOG", dtAStr, 128}, {u"PROCEDURE_SCHEMA", dtAStr, 128},
                {u"PROCEDURE_NAME", dtAStr, 128}, {u"PARAMETER_NAME", dtAStr, 128}, {u"POSITION", dtInt32},
                {u"DIRECTION", dtAStr, 10}, {u"DATA_TYPE", dtInt32}, {u"DATA_LENGTH", dtInt32},
                {u"DATA_PRECISION", dtInt32}, {u"DATA_SCALE", dtInt32}});
}

// Four characters are enough for ASC and DESC, the two values QueryIndexColumns writes.
void TMSSQLMetaData::DefineIndexColumnsLayout() {
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 128}, {u"TABLE_SCHEMA", dtAStr, 128}, {u"TABLE_NAME", dtAStr, 128},
                {u"INDEX_CATALOG", dtAStr, 128}, {u"INDEX_SCHEMA", dtAStr, 128}, {u"INDEX_NAME", dtAStr, 128},
                {u"COLUMN_NAME", dtAStr, 128}, {u"COLUMN_POSITION", dtInt32}, {u"SORT_ORDER", dtAStr, 4}});
}

// Eleven characters just hold PRIMARY KEY and FOREIGN KEY.
void TMSSQLMetaData::DefineConstraintsLayout() {
  DefineLayout({{u"TABLE_CATALOG", dtAStr, 128}, {u"TABLE_SCHEMA", dtAStr, 128}, {u"TABLE_NAME", dtAStr, 128},
                {u"CONSTRAINT_NAME", dtAStr, 128}, {u"CONSTRAINT_TYPE", dtAStr, 11}, {u"INDEX_CATALOG", dtAStr, 128},
                {u"INDEX_SCHEMA", dtAStr, 128}, {u"INDEX_NAME", dtAStr, 128}});
}

void TMSSQLMetaData::DefineDatabasesLayout() { DefineLayout({{u"DATABASE_NAME", dtAStr, 128}}); }

// Appends to a result that must already be open, so it can run several times for one result, as
// QueryTables does for each table type.
void TMSSQLMetaData::CopyRows(const WideString& sql, const std::function<bool()>& copyRow) {
  FRecordSet->SetSQL(sql);
  FRecordSet->Open();
  CopyOpenedRows(copyRow);
}

// Moves the open source's rows into the result. The callback fills the target record from the
// current source row; when it returns false the record is not appended, and the next InitRecord
// starts it afresh.
void TMSSQLMetaData::CopyOpenedRows(const std::function<bool()>& copyRow) {
  try {
    // Needs the record set open, since the buffer is for rows of that result.
    FRecordSetHelper->AllocBuffer();
    while (FRecordSetHelper->NextRecord()) {
      FMemDataHelper->InitRecord();
      if (copyRow()) FMemDataHelper->AppendRecord();
    }
  } catch (...) {
    // Closed on failure too, so the shared record set can take the next SQL; the error still
    // reaches the caller.
    FRecordSet->Close();
    throw;
  }
  FRecordSet->Close();
}

// Splits the server's "name;number" into name and overload: "orders;2" gives "orders" and 2,
// "orders;x" gives "orders" and 1, and "orders" alone also gets 1. Source columns 7 and 8 are the
// two dates.
bool TMSSQLMetaData::CopyProcedureRow(bool local) {
  const WideString schema = FRecordSetHelper->GetFieldValue(2).AsString();
  // Local scope leaves out the server's own procedures; false makes CopyOpenedRows drop the row.
  if (local && SameTextAscii(schema, u"sys")) return false;
  const WideString name = FRecordSetHelper->GetFieldValue(3).AsString();
  const size_t semicolon = name.find(u';');
  int32_t overload = 1;
  if (semicolon != WideString::npos) {
    try {
      overload = int32_t(std::stol(Utf16ToUtf8(name.substr(semicolon + 1))));
    } catch (const std::exception&) {
      overload = 1;
    }
  }
  FMemDataHelper->SetFieldValue(1, FRecordSetHelper->GetFieldValue(1));
  FMemDataHelper->SetFieldValue(2, schema);
  // Without a semicolon the position is npos, and substr then takes the whole name.
  FMemDataHelper->SetFieldValue(3, name.substr(0, semicolon));
  FMemDataHelper->SetFieldValue(4, WideString(u"PROCEDURE"));
  FMemDataHelper->SetFieldValue(5, FRecordSetHelper->GetFieldValue(7));
  FMemDataHelper->SetFieldValue(6, FRecordSetHelper->GetFieldValue(8));
  FMemDataHelper->SetFieldValue(7, overload);
  return true;
}

bool TMSSQLMetaData::IsCompact() const { return Connection().Provider() == TMSProvider::prCompact; }

// Builds one SELECT over the server's objects and, where catalog views exist, a UNION with the
// numbered procedures. The rows come straight from the server, so the SELECT itself names the
// columns as DefineProceduresLayout does.
TData& TMSSQLMetaData::QueryProcedures(const TKdRestrictions& restrictions) {
  if (IsCompact()) {
    // The compact edition has no stored procedures; callers still get the usual columns, with no
    // rows.
    DefineProceduresLayout();
    OpenResult();
    return FinishResult();
  }
  const WideString schema = Trim(RestrictionValue(restrictions, u"PROCEDURE_SCHEMA"));
  const WideString name = Trim(RestrictionValue(restrictions, u"PROCEDURE_NAME"));
  const bool local = AsciiUpperCase(Trim(RestrictionValue(restrictions, u"SCOPE"))) == u"LOCAL";
  TKdConnector* connector = Connection().GetConnector();
  const bool catalogViews = !connector || connector->ServerMajorVersion() >= 9;
  // Local scope and servers before version 9 read sysobjects. All column names below depend on
  // this choice, so a new column needs a name for both views.
  const bool allObjects = !local && catalogViews;
  WideString where;
  AppendCondition(where, SchemaFunction() + (allObjects ? u"(schema_id)" : u"(uid)"), false, schema);
  AppendCondition(where, u"name", false, name);
  // The type filter always follows, so the conditions end with AND or are missing altogether.
  if (!where.empty()) where += u" AND ";
  // The columns of the objects' view, and the types that list.
  const WideString objects = allObjects ? u"sys.all_objects" : u"sysobjects";
  const WideString id = allObjects ? u"object_id" : u"id";
  const WideString type = allObjects ? u"type" : u"xtype";
  const WideString schemaOf = SchemaFunction() + (allObjects ? u"(schema_id)" : u"(uid)");
  const WideString created = allObjects ? u"create_date" : u"crdate";
  const WideString modified = allObjects ? u"modify_date" : u"NULL";
  const WideString types = local ? u"('P', 'FN', 'TF', 'X')" : u"('P', 'FN', 'TF', 'X', 'IF')";
  // Serves both halves of the UNION, which keeps their columns equal in number and order. The
  // names stand unqualified because sys.numbered_procedures shares only object_id with the
  // objects' view; that one gets its prefix in the join.
  auto select = [&](const WideString& overload, const WideString& from, const WideString& typeFilter) {
    return u"SELECT CAST(db_name() AS VARCHAR(128)) PROCEDURE_CATALOG, CAST(" + schemaOf +
           u" AS VARCHAR(128)) PROCEDURE_SCHEMA, CAST(name AS VARCHAR(128)) PROCEDURE_NAME, CAST(" + type +
           u" AS VARCHAR(2)) PROCEDURE_TYPE, " + created + u" DATE_CREATED, " + modified + u" DATE_MODIFIED, " +
           overload + u" OVERLOAD FROM " + from + u" WHERE " + where + type + u" IN " + typeFilter;
  };
  // Procedures get overload 1 and functions 0. The numbered ones come from the second half, since
  // the objects' view lists a procedure group once.
  WideString sql = select(u"CASE WHEN " + type + u" IN ('P', 'X') THEN 1 ELSE 0 END", objects, types);
  // A numbered procedure's further numbers are its overloads.
  if (catalogViews)
    sql += u" UNION " + select(u"n.procedure_number",
                               objects + u" o INNER JOIN sys.numbered_procedures n ON o." + id + u" = n.object_id",
                               u"('P', 'X')");
  // A UNION is sorted by its result columns: 2 is the schema, 3 the name.
  FRecordSet->SetSQL(sql + u" ORDER BY 2, 3");
  FRecordSet->Open();
  return *FRecordSet;
}

// Reads a different source for each edition: INFORMATION_SCHEMA.INDEXES on compact, sys.indexes on
// Azure, sysindexes elsewhere. The columns carry the same names in all three, so callers need not
// know which one answered.
TData& TMSSQLMetaData::QueryIndexes(const TKdRestrictions& restrictions) {
  const WideString schema = Trim(RestrictionValue(restrictions, u"TABLE_SCHEMA"));
  const WideString table = Trim(RestrictionValue(restrictions, u"TABLE_NAME"));
  const WideString index = Trim(RestrictionValue(restrictions, u"INDEX_NAME"));
  if (IsCompact()) {
    WideString where;
    AppendCondition(where, u"TABLE_NAME", false, table);
    AppendCondition(where, u"INDEX_NAME", false, index);
    const WideString columns =
        u"TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, INDEX_CATALOG, INDEX_SCHEMA, INDEX_NAME, [UNIQUE]";
    // The compact view lists an index once per column; grouping by the selected columns leaves one
    // row for each index.
    FRecordSet->SetSQL(u"SELECT " + columns + u" FROM INFORMATION_SCHEMA.INDEXES " +
                       (where.empty() ? WideString() : u"WHERE " + where + u" ") + u"GROUP BY " + columns +
                       u" ORDER BY TABLE_NAME, INDEX_NAME");
    FRecordSet->Open();
    return *FRecordSet;
  }
  const WideString schemaOf = SchemaFunction() + u"(o.uid)";
  WideString where;
  AppendCondition(where, schemaOf, false, schema);
  AppendCondition(where, u"o.name", false, table);
  AppendCondition(where, u"x.name", false, index);
  if (!where.empty()) where += u" AND ";
  WideString sql;
  if (Connection().IsSQLAzureEdition()) {
    // Names that begin with _WA_Sys_, eight characters, belong to statistics the server creates by
    // itself and are no real indexes. Type S leaves out system tables.
    sql = u"SELECT db_name() TABLE_CATALOG, " + schemaOf + u" TABLE_SCHEMA, o.name TABLE_NAME, db_name() INDEX_CATALOG, " +
          schemaOf + u" INDEX_SCHEMA, x.name INDEX_NAME, CASE WHEN x.is_unique = 0 THEN 0 ELSE 1 END [UNIQUE] "
          u"FROM sysobjects o INNER JOIN sys.indexes x ON o.id = x.object_id WHERE " + where +
          u"o.xtype <> 'S' AND LEFT(x.name, 8) <> '_WA_Sys_' ORDER BY o.uid, o.name, x.name";
  } else {
    // The catalog is normalised first because it is then quoted in two ways: Sales gives
    // [Sales]..sysobjects in FROM and 'Sales' as the catalog column. The two dots leave the owner
    // to its default. An empty catalog means the current database and no prefix.
    const WideString catalog =
        Connection().SQLInfo().NormalizeName(Trim(RestrictionValue(restrictions, u"TABLE_CATALOG")), false, true);
    const WideString catalogText = catalog.empty() ? WideString(u"CAST(db_name() AS VARCHAR(128))") : Literal(catalog);
    const WideString prefix = catalog.empty() ? WideString() : QuotedStr(catalog, u'[', u']') + u"..";
    // The bit of value 2 in status marks a unique index: status 18 gives 1, status 16 gives 0.
    sql = u"SELECT " + catalogText + u" TABLE_CATALOG, " + schemaOf + u" TABLE_SCHEMA, o.name TABLE_NAME, " +
          catalogText + u" INDEX_CATALOG, " + schemaOf + u" INDEX_SCHEMA, x.name INDEX_NAME, "
          u"CASE WHEN (x.status & 2) = 0 THEN 0 ELSE 1 END [UNIQUE] FROM " + prefix + u"sysobjects o INNER JOIN " +
          prefix + u"sysindexes x ON o.id = x.id WHERE " + where +
          u"o.xtype <> 'S' AND LEFT(x.name, 8) <> '_WA_Sys_' ORDER BY o.uid, o.name, x.name";
  }
  FRecordSet->SetSQL(sql);
  FRecordSet->Open();
  return *FRecordSet;
}

TData& TMSSQLMetaData::QueryConstraintColumns(const TKdRestrictions& restrictions) {
  TKdConnector* connector = Connection().GetConnector();
  // Versions up to 9 get an empty result with the usual columns; without a connector the query is
  // tried.
  if (connector && connector->ServerMajorVersion() <= 9) {
    DefineConstraintColumnsLayout();
    OpenResult();
    return FinishResult();
  }
  WideString where;
  AppendCondition(where, u"TABLE_SCHEMA", false, Trim(RestrictionValue(restrictions, u"TABLE_SCHEMA")));
  AppendCondition(where, u"TABLE_NAME", false, Trim(RestrictionValue(restrictions, u"TABLE_NAME")));
  AppendCondition(where, u"CONSTRAINT_NAME", false, Trim(RestrictionValue(restrictions, u"CONSTRAINT_NAME")));
  AppendCondition(where, u"COLUMN_NAME", false, Trim(RestrictionValue(restrictions, u"COLUMN_NAME")));
  // WHERE is added only when a restriction is set, and the blank at its end separates it from
  // ORDER BY.
  if (!where.empty()) where = u"WHERE " + where + u" ";
  FRecordSet->SetSQL(u"SELECT TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, "
                     u"ORDINAL_POSITION AS COLUMN_POSITION FROM information_schema.KEY_COLUMN_USAGE " +
                     where + u"ORDER BY TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME");
  FRecordSet->Open();
  return *FRecordSet;
}

// ---- TTDS7MetaData ----

std::unique_ptr<TKdMetaData> NewTDS7MetaData() {
  auto metaData = std::make_unique<TTDS7MetaData>();
  // Initialising is a step apart from construction, so an object made without this function still
  // needs the call before use.
  InitMetaData(*metaData);
  return metaData;
}

std::unique_ptr<TKdRecordSet> TTDS7MetaData::NewResultRecordSet() { return std::make_unique<TTDS7RecordSet>(); }

// Makes an argument for the rowset procedures: " dbo " becomes 'dbo', while a blank value becomes
// an unquoted NULL, which stands for no restriction. An empty literal would be compared as a name.
WideString TTDS7MetaData::QuoteRestriction(WideStringView value) {
  const WideString trimmed = Trim(value);
  return trimmed.empty() ? WideString(u"NULL") : Literal(trimmed);
}

// Returns the server's rows uncopied, so their column names and order are the procedure's and not
// one of the layouts above.
TData& TTDS7MetaData::OpenedRecordSet(const WideString& sql) {
  FRecordSet->SetSQL(sql);
  FRecordSet->Open();
  return *FRecordSet;
}

// Runs the procedure once for each requested type and gathers all rows in one result, which is why
// the layout is opened before the loop and finished after it.
TData& TTDS7MetaData::QueryTables(const TKdRestrictions& restrictions) {
  const WideString schema = QuoteRestriction(RestrictionValue(restrictions, u"TABLE_SCHEMA"));
  const WideString scope = AsciiUpperCase(Trim(RestrictionValue(restrictions, u"SCOPE")));
  WideString types = Trim(RestrictionValue(restrictions, u"TABLE_TYPE"));
  // Local scope without a type asks for tables and views only, which keeps system objects out.
  if (types.empty() && scope == u"LOCAL") types = u"TABLE,VIEW";
  DefineTablesLayout();
  OpenResult();
  for (const WideString& type : ParseTypeList(types)) {
    // An empty type leaves the second argument out, so the procedure does not filter by type.
    // Source columns 8 and 9 are the dates.
    CopyRows(u"exec sys.sp_tables_rowset2 " + schema + (type.empty() ? WideString() : u", " + Literal(type)), [&] {
      CopyFieldValues({1, 2, 3, 4, 8, 9}, {1, 2, 3, 4, 5, 6});
      return true;
    });
  }
  return FinishResult();
}

// The procedure takes its arguments by position: table, schema, column.
TData& TTDS7MetaData::QueryColumns(const TKdRestrictions& restrictions) {
  const WideString sql = u"exec sys.sp_columns_rowset " + QuoteRestriction(RestrictionValue(restrictions, u"TABLE_NAME")) +
                         u", " + QuoteRestriction(RestrictionValue(restrictions, u"TABLE_SCHEMA")) + u", " +
                         QuoteRestriction(RestrictionValue(restrictions, u"COLUMN_NAME"));
  DefineColumnsLayout();
  OpenResult();
  CopyRows(sql, [&] {
    // The two lists are paired by place, source first: source column 7 goes to 5, POSITION, and 17
    // to 9, DATA_SCALE.
    CopyFieldValues({1, 2, 3, 4, 7, 12, 14, 16, 17}, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const Variant nullable = FRecordSetHelper->GetFieldValue(11);
    // A missing nullable flag counts as 0, so the column holds 1 or 0 and no null.
    FMemDataHelper->SetFieldValue(10, int32_t(!nullable.IsNullOrEmpty() && nullable.AsBoolean() ? 1 : 0));
    FMemDataHelper->SetFieldValue(11, FRecordSetHelper->GetFieldValue(9));
    return true;
  });
  return FinishResult();
}

TData& TTDS7MetaData::QueryProcedures(const TKdRestrictions& restrictions) {
  const bool local = AsciiUpperCase(Trim(RestrictionValue(restrictions, u"SCOPE"))) == u"LOCAL";
  DefineProceduresLayout();
  OpenResult();
  // The call passes on the schema alone, so the local filter is applied row by row in
  // CopyProcedureRow.
  CopyRows(u"exec sys.sp_procedures_rowset2 " + QuoteRestriction(RestrictionValue(restrictions, u"PROCEDURE_SCHEMA")),
           [&] { return CopyProcedureRow(local); });
  return FinishResult();
}

// Without a procedure name the parameters of all procedures are listed; with one, a different
// system procedure is called. Both results are read with the same column numbers, so a change to
// these must fit both.
TData& TTDS7MetaData::QueryProcedureParameters(const TKdRestrictions& restrictions) {
  const WideString name = RestrictionValue(restrictions, u"PROCEDURE_NAME");
  const WideString schema = QuoteRestriction(RestrictionValue(restrictions, u"PROCEDURE_SCHEMA"));
  const WideString parameter = QuoteRestriction(RestrictionValue(restrictions, u"PARAMETER_NAME"));
  const WideString sql = Trim(name).empty()
                             ? u"exec sys.sp_procedure_params_100_rowset2 " + schema + u", " + parameter
                             : u"exec sys.sp_procedure_params_managed " +
                                   QuoteRestriction(WideStringView(name).substr(0, name.find(u';'))) + u", NULL, " +
                                   schema + u", " + parameter;
  DefineProcedureParametersLayout();
  OpenResult();
  CopyRows(sql, [&] {
    // A row without a parameter name describes no parameter and is dropped.
    if (FRecordSetHelper->GetFieldValue(4).IsNullOrEmpty()) return false;
    CopyFieldValues({1, 2, 3, 4, 5, 10, 12, 13, 14}, {1, 2, 3, 4, 5, 7, 8, 9, 10});
    // The direction is left empty on purpose of the layout: the column exists, but no source
    // column is copied to it.
    FMemDataHelper->SetFieldValue(6, WideString());
    return true;
  });
  return FinishResult();
}

TData& TTDS7MetaData::QueryIndexColumns(const TKdRestrictions& restrictions) {
  const WideString table = RestrictionValue(restrictions, u"TABLE_NAME");
  // Checked before the layout is defined, so a refused call leaves no half-built result.
  if (Trim(table).empty()) throw Exception("TABLE_NAME restriction must be set");
  // Here the index comes before the schema; the arguments go by position, so swapping them would
  // filter by the wrong names.
  const WideString sql = u"exec sys.sp_indexes_rowset " + QuoteRestriction(table) + u", " +
                         QuoteRestriction(RestrictionValue(restrictions, u"INDEX_NAME")) + u", " +
                         QuoteRestriction(RestrictionValue(restrictions, u"TABLE_SCHEMA"));
  DefineIndexColumnsLayout();
  OpenResult();
  CopyRows(sql, [&] {
    // Not every row the procedure returns names an index, and one without a name has nothing to
    // list.
    if (FRecordSetHelper->GetFieldValue(6).IsNullOrEmpty()) return false;
    // Source columns 1 and 2 are used twice because an index lies in the catalog and schema of its
    // table.
    CopyFieldValues({1, 2, 3, 1, 2, 6, 18, 17}, {1, 2, 3, 4, 5, 6, 7, 8});
    // Only "0" in column 14 means ascending; any other value gives DESC.
    const bool ascending = FRecordSetHelper->GetFieldValue(14).AsString() == u"0";
    FMemDataHelper->SetFieldValue(9, WideString(ascending ? u"ASC" : u"DESC"));
    return true;
  });
  return FinishResult();
}

// Passes the types as one literal with blanks for commas: "primary key,unique" becomes 'PRIMARY
// KEY UNIQUE'. No type at all is sent as NULL.
TData& TTDS7MetaData::QueryConstraints(const TKdRestrictions& restrictions) {
  WideString types = AsciiUpperCase(Trim(RestrictionValue(restrictions, u"CONSTRAINT_TYPE")));
  for (char16_t& c : types)
    if (c == u',') c = u' ';
  return OpenedRecordSet(u"exec sys.sp_table_constraints_rowset " +
                         QuoteRestriction(RestrictionValue(restrictions, u"TABLE_NAME")) + u", " +
                         QuoteRestriction(RestrictionValue(restrictions, u"TABLE_SCHEMA")) + u", " +
                         QuoteRestriction(RestrictionValue(restrictions, u"TABLE_CATALOG")) + u", " +
                         QuoteRestriction(RestrictionValue(restrictions, u"CONSTRAINT_NAME")) + u", NULL, NULL, " +
                         (types.empty() ? WideString(u"NULL") : Literal(types)));
}

// Ignores the restrictions, and the columns are those of sp_databases rather than of
// DefineDatabasesLayout.
TData& TTDS7MetaData::QueryDatabases(const TKdRestrictions&) { return OpenedRecordSet(u"EXEC sys.sp_databases"); }

}  // namespace tarnell
