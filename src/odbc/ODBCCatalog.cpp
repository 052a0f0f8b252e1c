// The catalog functions of TODBCMetaData that do not depend on the dialect:
// the fixed result layouts, the type-info listing, the empty-text rule and
// the normalisation of the name arguments before the dialect's query.
#include <initializer_list>

#include "convert/DataTypes.h"
#include "core/KdExceptions.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCStatement.h"

namespace tarnell {

namespace {

// One column of a fixed layout, in the form CreateField takes it. Length matters for text columns;
// the number helpers below pass 0. SubDataType stays 0 unless a column is written out in full, as
// ASC_OR_DESC is.
struct TResultColumn {
  const char16_t* Name;
  uint16_t DataType;
  uint16_t Length;
  uint16_t SubDataType = 0;
};

// Text columns hold 64 characters unless a length is given; the IS_NULLABLE and IS_GRANTABLE flags
// take 3, enough for "YES". This overload builds a column from a literal, while the later Text
// overload reads a name argument.
constexpr TResultColumn Text(const char16_t* name, uint16_t length = 64) { return {name, dtAStr, length}; }
constexpr TResultColumn Int16(const char16_t* name) { return {name, dtInt16, 0}; }
constexpr TResultColumn Int32(const char16_t* name) { return {name, dtInt32, 0}; }

using TLayout = std::initializer_list<TResultColumn>;

// The order is binding: SQLGetTypeInfo fills its rows by position, so a column added, dropped or
// moved here needs the same change in its list of 19 values.
constexpr TLayout TypeInfoLayout = {
    Text(u"TYPE_NAME"), Int16(u"DATA_TYPE"), Int32(u"COLUMN_SIZE"), Text(u"LITERAL_PREFIX", 3),
    Text(u"LITERAL_SUFFIX", 3), Text(u"CREATE_PARAMS"), Int16(u"NULLABLE"), Int16(u"CASE_SENSITIVE"),
    Int16(u"SEARCHABLE"), Int16(u"UNSIGNED_ATTRIBUTE"), Int16(u"FIXED_PREC_SCALE"), Int16(u"AUTO_UNIQUE_VALUE"),
    Text(u"LOCAL_TYPE_NAME"), Int16(u"MINIMUM_SCALE"), Int16(u"MAXIMUM_SCALE"), Int16(u"SQL_DATA_TYPE"),
    Int16(u"SQL_DATETIME_SUB"), Int32(u"NUM_PREC_RADIX"), Int16(u"INTERVAL_PRECISION")};

// Also the layout for listing schemas, catalogs and table types. The defaults further down rely on
// the positions: TABLE_CAT first, TABLE_TYPE fourth.
constexpr TLayout TablesLayout = {Text(u"TABLE_CAT"), Text(u"TABLE_SCHEM"), Text(u"TABLE_NAME"),
                                  Text(u"TABLE_TYPE"), Text(u"REMARKS")};

constexpr TLayout TablePrivilegesLayout = {Text(u"TABLE_CAT"), Text(u"TABLE_SCHEM"), Text(u"TABLE_NAME"),
                                           Text(u"GRANTOR"),   Text(u"GRANTEE"),     Text(u"PRIVILEGE"),
                                           Text(u"IS_GRANTABLE", 3)};

constexpr TLayout ColumnsLayout = {
    Text(u"TABLE_CAT"),        Text(u"TABLE_SCHEM"),      Text(u"TABLE_NAME"),        Text(u"COLUMN_NAME"),
    Int16(u"DATA_TYPE"),       Text(u"TYPE_NAME"),        Int32(u"COLUMN_SIZE"),      Int32(u"BUFFER_LENGTH"),
    Int16(u"DECIMAL_DIGITS"),  Int16(u"NUM_PREC_RADIX"),  Int16(u"NULLABLE"),         Text(u"REMARKS"),
    Text(u"COLUMN_DEF"),       Int16(u"SQL_DATA_TYPE"),   Int16(u"SQL_DATETIME_SUB"), Int32(u"CHAR_OCTET_LENGTH"),
    Int32(u"ORDINAL_POSITION"), Text(u"IS_NULLABLE", 3)};

constexpr TLayout ColumnPrivilegesLayout = {Text(u"TABLE_CAT"),  Text(u"TABLE_SCHEM"), Text(u"TABLE_NAME"),
                                            Text(u"COLUMN_NAME"), Text(u"GRANTOR"),    Text(u"GRANTEE"),
                                            Text(u"PRIVILEGE"),  Text(u"IS_GRANTABLE", 3)};

constexpr TLayout PrimaryKeysLayout = {Text(u"TABLE_CAT"),   Text(u"TABLE_SCHEM"), Text(u"TABLE_NAME"),
                                       Text(u"COLUMN_NAME"), Int16(u"KEY_SEQ"),    Text(u"PK_NAME")};

constexpr TLayout ForeignKeysLayout = {
    Text(u"PKTABLE_CAT"),  Text(u"PKTABLE_SCHEM"), Text(u"PKTABLE_NAME"), Text(u"PKCOLUMN_NAME"),
    Text(u"FKTABLE_CAT"),  Text(u"FKTABLE_SCHEM"), Text(u"FKTABLE_NAME"), Text(u"FKCOLUMN_NAME"),
    Int16(u"KEY_SEQ"),     Int16(u"UPDATE_RULE"),  Int16(u"DELETE_RULE"), Text(u"FK_NAME"),
    Text(u"PK_NAME"),      Int16(u"DEFERRABILITY")};

// Carries no catalog, schema or table columns, unlike the other table-related layouts.
constexpr TLayout SpecialColumnsLayout = {Int16(u"SCOPE"),        Text(u"COLUMN_NAME"),    Int16(u"DATA_TYPE"),
                                          Text(u"TYPE_NAME"),     Int32(u"COLUMN_SIZE"),   Int32(u"BUFFER_LENGTH"),
                                          Int16(u"DECIMAL_DIGITS"), Int16(u"PSEUDO_COLUMN")};

// ASC_OR_DESC is spelled out as a full entry because Text can't set a sub-type, and this column is
// a fixed one-character text.
constexpr TLayout StatisticsLayout = {
    Text(u"TABLE_CAT"),        Text(u"TABLE_SCHEM"),   Text(u"TABLE_NAME"),  Int16(u"NON_UNIQUE"),
    Text(u"INDEX_QUALIFIER"),  Text(u"INDEX_NAME"),    Int16(u"TYPE"),       Int16(u"ORDINAL_POSITION"),
    Text(u"COLUMN_NAME"),      {u"ASC_OR_DESC", dtAStr, 1, dtFixedAStr},     Int32(u"CARDINALITY"),
    Int32(u"PAGES"),           Text(u"FILTER_CONDITION")};

constexpr TLayout ProceduresLayout = {Text(u"PROCEDURE_CAT"),       Text(u"PROCEDURE_SCHEM"),
                                      Text(u"PROCEDURE_NAME"),      Int32(u"NUM_INPUT_PARAMS"),
                                      Int32(u"NUM_OUTPUT_PARAMS"),  Int32(u"NUM_RESULT_SETS"),
                                      Text(u"REMARKS"),             Int16(u"PROCEDURE_TYPE")};

constexpr TLayout ProcedureColumnsLayout = {
    Text(u"PROCEDURE_CAT"),    Text(u"PROCEDURE_SCHEM"), Text(u"PROCEDURE_NAME"),   Text(u"COLUMN_NAME"),
    Int16(u"COLUMN_TYPE"),     Int16(u"DATA_TYPE"),      Text(u"TYPE_NAME"),        Int32(u"COLUMN_SIZE"),
    Int32(u"BUFFER_LENGTH"),   Int16(u"DECIMAL_DIGITS"), Int16(u"NUM_PREC_RADIX"),  Int16(u"NULLABLE"),
    Text(u"REMARKS"),          Text(u"COLUMN_DEF"),      Int16(u"SQL_DATA_TYPE"),   Int16(u"SQL_DATETIME_SUB"),
    Int32(u"CHAR_OCTET_LENGTH"), Int32(u"ORDINAL_POSITION"), Text(u"IS_NULLABLE", 3)};

// Returns the list by value, which copies only a reference to its elements. That is sound because
// the layouts are constants at namespace scope, whose elements live as long as the program; a list
// built inside this function would dangle.
TLayout LayoutOf(TODBCMetaDataKind kind) {
  switch (kind) {
    case TODBCMetaDataKind::mkSchemas:
    case TODBCMetaDataKind::mkTables: return TablesLayout;
    case TODBCMetaDataKind::mkTablePrivileges: return TablePrivilegesLayout;
    case TODBCMetaDataKind::mkColumnPrivileges: return ColumnPrivilegesLayout;
    case TODBCMetaDataKind::mkColumns: return ColumnsLayout;
    case TODBCMetaDataKind::mkPrimaryKeys: return PrimaryKeysLayout;
    case TODBCMetaDataKind::mkForeignKeys: return ForeignKeysLayout;
    case TODBCMetaDataKind::mkSpecialColumns: return SpecialColumnsLayout;
    case TODBCMetaDataKind::mkStatistics: return StatisticsLayout;
    case TODBCMetaDataKind::mkProcedures: return ProceduresLayout;
    case TODBCMetaDataKind::mkProcedureColumns: return ProcedureColumnsLayout;
  }
  // Reached only by a value none of the cases handles; without it the function would run off its
  // end.
  return TablesLayout;
}

// Opens the result and defines its columns but doesn't finish it: the caller appends its rows, if
// any, and then calls FinishResult.
void CreateFields(TODBCStatement& statement, TLayout layout) {
  statement.BeginVirtualResult();
  for (const TResultColumn& c : layout) statement.CreateField(c.Name, c.DataType, c.Length, c.SubDataType);
}

// An absent name and an empty one both become empty text here, so the empty-text rule has to look
// at the TMetaName itself, before this conversion.
WideString Text(const TMetaName& name) { return name ? *name : WideString(); }
// True only for a name that was given and is empty; an absent name answers false.
bool IsEmptyText(const TMetaName& name) { return name && name->empty(); }

// The empty-text rule: with EmptyStringsAsNullInMetadata off, a name given as
// an empty text matches nothing, so the answer is the empty layout.
bool AnyEmptyText(const TODBCStatement& statement, std::initializer_list<const TMetaName*> names) {
  // With the option on, an empty name is treated as an absent one: it passes this test and later
  // gets the same default, such as "%" or the current catalog.
  if (statement.Connection().EmptyStringsAsNullInMetadata()) return false;
  for (const TMetaName* name : names)
    if (IsEmptyText(*name)) return true;
  return false;
}

// The empty answer of the empty-text rule, given without the server. A server gone since
// the session's last request is found first (a pool's ping asks in this form).
void EmptyTextResult(TODBCStatement& statement, TODBCMetaDataKind kind) {
  statement.Connection().CheckPeerClosed();
  TODBCMetaData::EmptyResult(statement, kind);
}

// Removes the quoting with the connected dialect's own rules. The callers do this before
// Identifier, so that escaping works on the bare name.
WideString UnQuoted(const TODBCStatement& statement, const TMetaName& name) {
  return statement.SQLInfo().UnQuote(Text(name));
}

// Has to be the outermost step for patterns. Were the "%" default put in before Identifier,
// SQL_ATTR_METADATA_ID would turn it into "\%", and an omitted name would no longer match
// everything.
WideString OrDefault(WideString text, WideStringView otherwise) {
  return text.empty() ? WideString(otherwise) : std::move(text);
}

// The test comes after unquoting, so a name that is empty once its quotes are gone also falls back
// to the current catalog. SQLTables, SQLForeignKeys and SQLColumnPrivileges don't use this
// fallback and hand the catalog on as it is.
WideString CatalogOrCurrent(TODBCStatement& statement, const TMetaName& name) {
  WideString catalog = UnQuoted(statement, name);
  return catalog.empty() ? statement.Connection().GetCurrentCatalog() : catalog;
}

// With SQL_ATTR_METADATA_ID on, a name argument is an identifier, never a
// pattern: its "%" and "_" stand for themselves.
WideString Identifier(const TODBCStatement& statement, WideString name) {
  if (!statement.MetadataID()) return name;
  WideString out;
  out.reserve(name.size());
  for (char16_t c : name) {
    // "A_B%" becomes "A\_B\%", so both characters lose their pattern meaning.
    if (c == u'%' || c == u'_') out += u'\\';
    out += c;
  }
  return out;
}

// The type list of SQLTablesW: quotes dropped, split at commas (blanks kept).
std::vector<WideString> TableTypes(const TMetaName& type) {
  // No type given means the single entry "%".
  WideString text = OrDefault(Text(type), u"%");
  // Starts with one empty entry, so back() is valid from the first character on and n commas give
  // n + 1 entries. "'TABLE', 'VIEW'" yields "TABLE" and " VIEW", the second with its leading
  // blank.
  std::vector<WideString> types(1);
  for (char16_t c : text) {
    if (c == u'\'') continue;
    if (c == u',') types.emplace_back();
    else types.back() += c;
  }
  return types;
}

}  // namespace

// Says yes to each kind, although most of the Internal methods below only raise an assertion; a
// dialect that keeps this answer has to supply those queries itself.
bool TODBCMetaData::Supports(TODBCMetaDataKind) const { return true; }

void TODBCMetaData::CreateResultFields(TODBCStatement& statement, TODBCMetaDataKind kind) {
  CreateFields(statement, LayoutOf(kind));
}

void TODBCMetaData::CreateTypeInfoFields(TODBCStatement& statement) { CreateFields(statement, TypeInfoLayout); }

// A complete result with columns but no rows, so the application can still describe and fetch it
// and simply finds no data.
void TODBCMetaData::EmptyResult(TODBCStatement& statement, TODBCMetaDataKind kind) {
  CreateResultFields(statement, kind);
  statement.FinishResult();
}

// Tells a pattern from a plain name. An underscore right after a backslash is literal: "MY_TAB"
// has a wildcard, "MY\_TAB" has none. The test for i == 0 keeps the look-back from reading before
// the start, and empty text has no wildcard.
bool TODBCMetaData::HasWildcard(WideStringView text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == u'%' || (text[i] == u'_' && (i == 0 || text[i - 1] != u'\\'))) return true;
  return false;
}

// Answers from the dialect's type table without a query. A type code that matches no entry gives
// an empty result rather than an error, and several entries sharing one code each give a row.
void TODBCMetaData::SQLGetTypeInfo(TODBCStatement& statement, SQLSMALLINT dataType) const {
  CreateTypeInfoFields(statement);
  // Entry 0 is never listed.
  for (size_t i = 1; i < FTypeInfos.size(); ++i) {
    const TODBCTypeInfo& t = FTypeInfos[i];
    // Compares with the code as stored in the table. The DATA_TYPE value of the row goes through
    // GetConciseTypeByVer afterwards, so it can differ from the code the caller asked for.
    if (dataType != SQL_ALL_TYPES && dataType != t.ConciseType) continue;
    // Values stand in the order of TypeInfoLayout. The casts to int16_t match the 16-bit columns
    // they fill.
    statement.AppendVirtualRow({t.TypeName, int16_t(GetConciseTypeByVer(t.ConciseType)), t.ColumnSize,
                                t.LiteralPrefix, t.LiteralSuffix, t.CreateParams, int16_t(t.Nullable),
                                int16_t(t.CaseSensitive), int16_t(t.Searchable), t.UnsignedAttribute,
                                t.FixedPrecScale, t.AutoUniqueValue, t.LocalTypeName, t.MinimumScale,
                                t.MaximumScale, int16_t(t.SqlType), t.SqlDatetimeSub, t.NumPrecRadix,
                                t.IntervalPrecision});
  }
  statement.FinishResult();
}

void TODBCMetaData::SQLTables(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                              const TMetaName& table, const TMetaName& type) const {
  // The type list counts as a name here too: an empty type text gives the empty result, while an
  // absent one means all types.
  if (AnyEmptyText(statement, {&catalog, &schema, &table, &type}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkTables);
  // The catalog goes on exactly as given, neither unquoted nor replaced by the current one, so the
  // dialect sees empty text when it was left out. Schema and table are unquoted, then escaped if
  // they are identifiers, and only then defaulted to "%".
  InternalTables(statement, Text(catalog), OrDefault(Identifier(statement, UnQuoted(statement, schema)), u"%"),
                 OrDefault(Identifier(statement, UnQuoted(statement, table)), u"%"), TableTypes(type));
}

void TODBCMetaData::SQLColumns(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                               const TMetaName& table, const TMetaName& column) const {
  if (AnyEmptyText(statement, {&catalog, &schema, &table, &column}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkColumns);
  // The catalog is one exact name, the current one if omitted; schema, table and column may each
  // be a pattern, and one left out matches everything.
  InternalColumns(statement, CatalogOrCurrent(statement, catalog),
                  OrDefault(Identifier(statement, UnQuoted(statement, schema)), u"%"),
                  OrDefault(Identifier(statement, UnQuoted(statement, table)), u"%"),
                  OrDefault(Identifier(statement, UnQuoted(statement, column)), u"%"));
}

void TODBCMetaData::SQLStatistics(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                                  const TMetaName& table, SQLUSMALLINT unique, SQLUSMALLINT reserved) const {
  if (AnyEmptyText(statement, {&catalog, &schema, &table}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkStatistics);
  // Schema and table are plain names here, so they get neither the escaping nor the "%" default;
  // one left out reaches the dialect as empty text. unique and reserved pass through unchecked.
  InternalStatistics(statement, CatalogOrCurrent(statement, catalog), UnQuoted(statement, schema),
                     UnQuoted(statement, table), unique, reserved);
}

void TODBCMetaData::SQLSpecialColumns(TODBCStatement& statement, SQLUSMALLINT identifierType,
                                      const TMetaName& catalog, const TMetaName& schema, const TMetaName& table,
                                      SQLUSMALLINT scope, SQLUSMALLINT nullable) const {
  if (AnyEmptyText(statement, {&catalog, &schema, &table}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkSpecialColumns);
  // Names are treated as in SQLStatistics: the current catalog stands in for a missing one, and a
  // missing schema or table stays empty. The three numeric arguments are left for the dialect to
  // interpret.
  InternalSpecialColumns(statement, identifierType, CatalogOrCurrent(statement, catalog),
                         UnQuoted(statement, schema), UnQuoted(statement, table), scope, nullable);
}

void TODBCMetaData::SQLPrimaryKeys(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                                   const TMetaName& table) const {
  if (AnyEmptyText(statement, {&catalog, &schema, &table}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkPrimaryKeys);
  // The key belongs to one table, so schema and table stay exact and an underscore in them is not
  // escaped, whatever SQL_ATTR_METADATA_ID says.
  InternalPrimaryKeys(statement, CatalogOrCurrent(statement, catalog), UnQuoted(statement, schema),
                      UnQuoted(statement, table));
}

void TODBCMetaData::SQLForeignKeys(TODBCStatement& statement, const TMetaName& pkCatalog,
                                   const TMetaName& pkSchema, const TMetaName& pkTable,
                                   const TMetaName& fkCatalog, const TMetaName& fkSchema,
                                   const TMetaName& fkTable) const {
  // Differs from AnyEmptyText because either side may be left open. An empty table name is fatal
  // only when both are empty, and an empty catalog is excused when the table on its side is empty
  // too. With pkCatalog and pkTable both "" and fkTable "ORDERS" the query still runs, provided no
  // schema is empty; pkCatalog "" with pkTable "ORDERS" gives the empty result.
  const bool empty = !statement.Connection().EmptyStringsAsNullInMetadata() &&
                     ((IsEmptyText(pkCatalog) && !IsEmptyText(pkTable)) || IsEmptyText(pkSchema) ||
                      (IsEmptyText(fkCatalog) && !IsEmptyText(fkTable)) || IsEmptyText(fkSchema) ||
                      (IsEmptyText(pkTable) && IsEmptyText(fkTable)));
  if (empty) return EmptyTextResult(statement, TODBCMetaDataKind::mkForeignKeys);
  // Neither catalog falls back to the current one, so the dialect can tell an open side by its
  // empty texts.
  InternalForeignKeys(statement, UnQuoted(statement, pkCatalog), UnQuoted(statement, pkSchema),
                      UnQuoted(statement, pkTable), UnQuoted(statement, fkCatalog), UnQuoted(statement, fkSchema),
                      UnQuoted(statement, fkTable));
}

void TODBCMetaData::SQLTablePrivileges(TODBCStatement& statement, const TMetaName& catalog,
                                       const TMetaName& schema, const TMetaName& table) const {
  if (AnyEmptyText(statement, {&catalog, &schema, &table}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkTablePrivileges);
  // Schema and table may be patterns, so one call can cover the privileges of many tables.
  InternalTablePrivileges(statement, CatalogOrCurrent(statement, catalog),
                          OrDefault(Identifier(statement, UnQuoted(statement, schema)), u"%"),
                          OrDefault(Identifier(statement, UnQuoted(statement, table)), u"%"));
}

void TODBCMetaData::SQLColumnPrivileges(TODBCStatement& statement, const TMetaName& catalog,
                                        const TMetaName& schema, const TMetaName& table,
                                        const TMetaName& column) const {
  if (AnyEmptyText(statement, {&catalog, &schema, &table, &column}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkColumnPrivileges);
  // Only the column may be a pattern; schema and table are exact. The catalog isn't defaulted
  // either, so an omitted one arrives empty.
  InternalColumnPrivileges(statement, UnQuoted(statement, catalog), UnQuoted(statement, schema),
                           UnQuoted(statement, table),
                           OrDefault(Identifier(statement, UnQuoted(statement, column)), u"%"));
}

void TODBCMetaData::SQLProcedures(TODBCStatement& statement, const TMetaName& catalog, const TMetaName& schema,
                                  const TMetaName& proc) const {
  if (AnyEmptyText(statement, {&catalog, &schema, &proc}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkProcedures);
  // Follows the scheme of SQLColumns: an exact catalog with the current one as fallback, then
  // patterns that default to "%".
  InternalProcedures(statement, CatalogOrCurrent(statement, catalog),
                     OrDefault(Identifier(statement, UnQuoted(statement, schema)), u"%"),
                     OrDefault(Identifier(statement, UnQuoted(statement, proc)), u"%"));
}

void TODBCMetaData::SQLProcedureColumns(TODBCStatement& statement, const TMetaName& catalog,
                                        const TMetaName& schema, const TMetaName& proc,
                                        const TMetaName& column) const {
  if (AnyEmptyText(statement, {&catalog, &schema, &proc, &column}))
    return EmptyTextResult(statement, TODBCMetaDataKind::mkProcedureColumns);
  // Leaving out both proc and column asks for the parameters of every procedure that the schema
  // pattern admits, since each becomes "%".
  InternalProcedureColumns(statement, CatalogOrCurrent(statement, catalog),
                           OrDefault(Identifier(statement, UnQuoted(statement, schema)), u"%"),
                           OrDefault(Identifier(statement, UnQuoted(statement, proc)), u"%"),
                           OrDefault(Identifier(statement, UnQuoted(statement, column)), u"%"));
}

// ---- what a dialect without catalog queries answers ----

void TODBCMetaData::InternalTableTypes(TODBCStatement& statement) const {
  // One row per type name of the dialect. The name stands fourth, under TABLE_TYPE; the other four
  // values are left empty.
  CreateResultFields(statement, TODBCMetaDataKind::mkTables);
  for (const WideString& name : GetTableTypeNames()) statement.AppendVirtualRow({{}, {}, {}, name, {}});
  statement.FinishResult();
}

void TODBCMetaData::InternalCatalogs(TODBCStatement& statement) const {
  CreateResultFields(statement, TODBCMetaDataKind::mkTables);
  // Lists the current catalog alone, without asking the server for others. The row gives just its
  // first value, TABLE_CAT.
  statement.AppendVirtualRow({statement.Connection().GetCurrentCatalog()});
  statement.FinishResult();
}

void TODBCMetaData::InternalSchemas(TODBCStatement& statement) const {
  // Reports no schemas. The kind passed is mkTables, which has the same layout as mkSchemas.
  EmptyResult(statement, TODBCMetaDataKind::mkTables);
}

// A macro rather than a function, so that __LINE__ expands where it is used and the assertion
// points at the method that was called.
#define TARNELL_NO_CATALOG_QUERY RaiseAssertion("The dialect answers this catalog function", __FILE__, __LINE__)

// Runs when SQLTables gets past the empty-text rule and the dialect has no query of its own. The
// unnamed texts are, in order, the catalog, the schema pattern and the table pattern, followed by
// the split type list.
void TODBCMetaData::InternalTables(TODBCStatement&, const WideString&, const WideString&, const WideString&,
                                   const std::vector<WideString>&) const {
  TARNELL_NO_CATALOG_QUERY;
}
// Receives an exact catalog, then schema and table patterns.
void TODBCMetaData::InternalTablePrivileges(TODBCStatement&, const WideString&, const WideString&,
                                            const WideString&) const {
  TARNELL_NO_CATALOG_QUERY;
}
// Receives the catalog, then the schema, table and column patterns, each already defaulted, so an
// override needn't handle an omitted name.
void TODBCMetaData::InternalColumns(TODBCStatement&, const WideString&, const WideString&, const WideString&,
                                    const WideString&) const {
  TARNELL_NO_CATALOG_QUERY;
}
// Takes its texts in the same order as InternalColumns, but only the last is a pattern, and
// catalog, schema and table can be empty.
void TODBCMetaData::InternalColumnPrivileges(TODBCStatement&, const WideString&, const WideString&,
                                             const WideString&, const WideString&) const {
  TARNELL_NO_CATALOG_QUERY;
}
// The catalog comes defaulted, but schema and table can be empty, and an override has to decide
// what that means.
void TODBCMetaData::InternalPrimaryKeys(TODBCStatement&, const WideString&, const WideString&,
                                        const WideString&) const {
  TARNELL_NO_CATALOG_QUERY;
}
// The first three texts are catalog, schema and table of the primary-key side, the last three
// those of the foreign-key side. All of them can be empty.
void TODBCMetaData::InternalForeignKeys(TODBCStatement&, const WideString&, const WideString&, const WideString&,
                                        const WideString&, const WideString&, const WideString&) const {
  TARNELL_NO_CATALOG_QUERY;
}
// The first number is the identifier type; the two after the names are scope and nullable, in that
// order.
void TODBCMetaData::InternalSpecialColumns(TODBCStatement&, SQLUSMALLINT, const WideString&, const WideString&,
                                           const WideString&, SQLUSMALLINT, SQLUSMALLINT) const {
  TARNELL_NO_CATALOG_QUERY;
}
// The two numbers are unique and reserved, just as the application passed them.
void TODBCMetaData::InternalStatistics(TODBCStatement&, const WideString&, const WideString&, const WideString&,
                                       SQLUSMALLINT, SQLUSMALLINT) const {
  TARNELL_NO_CATALOG_QUERY;
}
// Receives the catalog, then the schema and procedure patterns.
void TODBCMetaData::InternalProcedures(TODBCStatement&, const WideString&, const WideString&,
                                       const WideString&) const {
  TARNELL_NO_CATALOG_QUERY;
}
// As for InternalProcedures, with the pattern for the parameter's name added at the end.
void TODBCMetaData::InternalProcedureColumns(TODBCStatement&, const WideString&, const WideString&,
                                             const WideString&, const WideString&) const {
  TARNELL_NO_CATALOG_QUERY;
}

#undef TARNELL_NO_CATALOG_QUERY

}  // namespace tarnell
