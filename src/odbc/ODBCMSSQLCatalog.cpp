// The catalog functions of a SQL Server connection: each runs one of the
// server's catalog procedures (sp_tables, sp_columns, ...) on the calling
// statement, then renames the columns the server names in the ODBC 2 manner
// and hides the extra ones. Every name and pattern of the application reaches
// the procedure as a national string literal with its quotes doubled; a
// catalog prefix is one bracketed identifier with its "]" doubled.
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/KdRecordSet.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCMetaData.h"
#include "odbc/ODBCSQLServerConnectionString.h"
#include "odbc/ODBCStatement.h"
#include "sqlserver/TdsError.h"

namespace tarnell {

namespace {

using Kind = TODBCMetaDataKind;

// An empty text gives N'' here but NULL in Value, and the procedure calls below choose between the
// two on purpose of their arguments.
WideString Literal(WideStringView text) { return u"N" + QuotedStr(text); }
// A value argument: NULL when not given.
WideString Value(WideStringView text) { return text.empty() ? WideString(u"NULL") : Literal(text); }
// Escapes are converted before quoting, and an empty pattern stays empty and so becomes NULL. The
// pattern a\_b ends as N'a[_]b'.
WideString Pattern(WideStringView text) { return Value(TODBCMSSQLMetaData::ConvertPatternEscapes(text)); }
// The procedure runs in the catalog it is asked about.
WideString Prefix(WideStringView catalog) {
  // A catalog named my]db gives "[my]]db].sys."; an empty one gives no prefix, and the call then
  // runs in the connection's current database.
  return catalog.empty() ? WideString() : QuotedStr(catalog, u'[', u']') + u".sys.";
}

// Index counts the result columns from 0. Renaming goes by position, so the tables in ShapeOf must
// follow the column order of each procedure.
struct TColumnName {
  int Index;
  const char16_t* Name;
};

struct TResultShape {
  std::vector<TColumnName> Names;
  int Visible;  // 0: all
};

TResultShape ShapeOf(Kind kind) {
  switch (kind) {
    case Kind::mkColumns:
      // ApplyStringTypes and DescribeTimesOfDay look up COLUMN_SIZE, BUFFER_LENGTH and
      // DECIMAL_DIGITS by these new names, so a change here can silently switch their rewriting
      // off.
      return {{{0, u"TABLE_CAT"}, {1, u"TABLE_SCHEM"}, {6, u"COLUMN_SIZE"}, {7, u"BUFFER_LENGTH"},
               {8, u"DECIMAL_DIGITS"}, {9, u"NUM_PREC_RADIX"}},
              18};
    case Kind::mkPrimaryKeys: return {{{0, u"TABLE_CAT"}, {1, u"TABLE_SCHEM"}}, 6};
    case Kind::mkForeignKeys:
      return {{{0, u"PKTABLE_CAT"}, {1, u"PKTABLE_SCHEM"}, {4, u"FKTABLE_CAT"}, {5, u"FKTABLE_SCHEM"}}, 14};
    // These rows carry no catalog or schema columns, hence no TABLE_CAT or TABLE_SCHEM as in the
    // other shapes.
    case Kind::mkSpecialColumns: return {{{4, u"COLUMN_SIZE"}, {5, u"BUFFER_LENGTH"}, {6, u"DECIMAL_DIGITS"}}, 8};
    case Kind::mkStatistics:
      return {{{0, u"TABLE_CAT"}, {1, u"TABLE_SCHEM"}, {7, u"ORDINAL_POSITION"}, {9, u"ASC_OR_DESC"}}, 0};
    case Kind::mkProcedures: return {{{0, u"PROCEDURE_CAT"}, {1, u"PROCEDURE_SCHEM"}}, 0};
    case Kind::mkProcedureColumns:
      return {{{0, u"PROCEDURE_CAT"}, {1, u"PROCEDURE_SCHEM"}, {7, u"COLUMN_SIZE"}, {8, u"BUFFER_LENGTH"},
               {9, u"DECIMAL_DIGITS"}, {10, u"NUM_PREC_RADIX"}},
              0};
    // Serves the table list and both privilege lists, which keep their columns apart from the
    // first two names.
    default: return {{{0, u"TABLE_CAT"}, {1, u"TABLE_SCHEM"}}, 0};
  }
}

// The kinds whose rows describe a data type. The answer goes to ExecuteCatalogQuery with the call
// and later decides in ShapeResult whether the rows are rewritten, so both must ask the same
// question.
bool TakesStringTypes(Kind kind) {
  return kind == Kind::mkColumns || kind == Kind::mkProcedureColumns || kind == Kind::mkSpecialColumns;
}

// The server's catalog procedures describe a time column as SQL Server's own
// time type, or as national text to older clients; the driver describes it
// as SQL_TYPE_TIME, which the catalog rows then say too: the size of its
// text, its fraction digits and the size of SQL_TIME_STRUCT.
void DescribeTimesOfDay(TODBCStatement& statement) {
  TKdRecordSet& rs = statement.RecordSet();
  TFieldDesc* dataType = rs.FindField(u"DATA_TYPE");
  TFieldDesc* typeName = rs.FindField(u"TYPE_NAME");
  TFieldDesc* columnSize = rs.FindField(u"COLUMN_SIZE");
  // These three fields are required, and without them the rows stay as the server sent them. The
  // fields looked up below are optional, each tested before it is written.
  if (!dataType || !typeName || !columnSize) return;
  TFieldDesc* bufferLength = rs.FindField(u"BUFFER_LENGTH");
  TFieldDesc* digits = rs.FindField(u"DECIMAL_DIGITS");
  TFieldDesc* sqlDataType = rs.FindField(u"SQL_DATA_TYPE");
  TFieldDesc* datetimeSub = rs.FindField(u"SQL_DATETIME_SUB");
  TFieldDesc* octets = rs.FindField(u"CHAR_OCTET_LENGTH");
  constexpr int64_t kSecondsText = 8;  // "hh:mm:ss"
  statement.RewriteRows([&](uint8_t* rec) {
    Variant value;
    rs.GetFieldAsVariant(*typeName, rec, value);
    // The type name picks the rows, because DATA_TYPE may say national text for the same column.
    // Case is ignored.
    if (value.IsNullOrEmpty() || !SameTextAscii(value.AsString(), u"time")) return;
    rs.GetFieldAsVariant(*columnSize, rec, value);
    const int64_t size = value.IsNullOrEmpty() ? 0 : value.AsInt64();
    // The text size is eight characters plus, with a fraction, the point and its digits: 16 gives
    // 7 digits and 12 gives 3. A size of 8, or NULL read as 0, gives 0.
    const int64_t fraction = size > kSecondsText + 1 ? size - kSecondsText - 1 : 0;
    rs.PutFieldAsVariant(*dataType, rec, Variant(int16_t(SQL_TYPE_TIME)));
    if (bufferLength) rs.PutFieldAsVariant(*bufferLength, rec, Variant(int32_t(sizeof(SQL_TIME_STRUCT))));
    if (digits) rs.PutFieldAsVariant(*digits, rec, Variant(int16_t(fraction)));
    // In the ODBC descriptor model a time is the general type SQL_DATETIME together with the
    // subcode SQL_CODE_TIME, so these two fields change as a pair, whereas DATA_TYPE holds the
    // concise type.
    if (sqlDataType) rs.PutFieldAsVariant(*sqlDataType, rec, Variant(int16_t(SQL_DATETIME)));
    if (datetimeSub) rs.PutFieldAsVariant(*datetimeSub, rec, Variant(int16_t(SQL_CODE_TIME)));
    // An octet length belongs to character and binary columns, so a time row gets an empty value.
    if (octets) rs.PutFieldAsVariant(*octets, rec, Variant());
  });
}

}  // namespace

bool TODBCMSSQLMetaData::NamesProcedure(const ETDSError& e, WideStringView procedure) {
  // An empty name would be found at the start of any text.
  if (procedure.empty()) return false;
  auto names = [&](const WideString& text) {
    // Both sides are upper-cased, which makes the search ignore case and lets partOfName test A to
    // Z alone.
    const WideString upper = AsciiUpperCase(text), name = AsciiUpperCase(WideString(procedure));
    auto partOfName = [](char16_t c) {
      return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' || c == u'@' || c == u'#' ||
             c == u'$';
    };
    for (size_t at = upper.find(name); at != WideString::npos; at = upper.find(name, at + 1)) {
      const size_t end = at + name.size();
      // The name must stand as a whole word: sp_tables is not found in "sp_tableswc", because a W
      // follows, but it is found between quotes. After a partial hit the loop goes on one
      // character further.
      if ((at == 0 || !partOfName(upper[at - 1])) && (end == upper.size() || !partOfName(upper[end]))) return true;
    }
    return false;
  };
  if (names(e.Message())) return true;
  // The server may send several messages with one error, so the name is looked for in each of
  // them.
  for (const TTDSServerErrorContext& m : e.Messages)
    if (names(m.MsgText)) return true;
  return false;
}

bool TODBCMSSQLMetaData::IsNotFoundError(const ETDSError& e, WideStringView procedure) {
  // Comes first because a message about a missing procedure can also say "does not exist". That is
  // a failed call and not an empty answer, so RunCatalogQuery has to pass it on.
  if (NamesProcedure(e, procedure)) return false;
  constexpr std::array<uint32_t, 3> numbers = {911, 15009, 15250};
  auto known = [&](uint32_t number, const WideString& text) {
    // One of these numbers is enough whatever the text says. The text is compared in English and
    // with case, so a message in another language is recognised by its number alone.
    for (uint32_t n : numbers)
      if (n == number) return true;
    return text.find(u"does not exist") != WideString::npos ||
           text.find(u"The database name component of the object qualifier must be the name of the current "
                     u"database") != WideString::npos;
  };
  if (known(uint32_t(e.ErrorCode), e.Message())) return true;
  for (const TTDSServerErrorContext& m : e.Messages)
    if (known(m.ErrorCode, m.MsgText)) return true;
  return false;
}

// Turns the ODBC backslash escapes into the bracket form that LIKE understands. Unescaped "_" and
// "%" remain wildcards: a[1]\_b% becomes a[[]1][_]b%.
WideString TODBCMSSQLMetaData::ConvertPatternEscapes(WideStringView pattern) {
  WideString out;
  out.reserve(pattern.size() + 4);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char16_t c = pattern[i];
    // A backslash is an escape only before "_" or "%"; before anything else, or at the end of the
    // pattern, it is copied as it stands.
    if (c == u'\\' && i + 1 < pattern.size() && (pattern[i + 1] == u'_' || pattern[i + 1] == u'%')) {
      out += u'[';
      out += pattern[++i];
      out += u']';
    } else if (c == u'[') {
      out += u"[[]";
    } else {
      out += c;
    }
  }
  return out;
}

// Returns true when the server gave a result set and false when an empty one of the same kind took
// its place. Either way the statement has a result to fetch from, unless an exception leaves the
// method.
bool TODBCMSSQLMetaData::RunCatalogQuery(TODBCStatement& statement, WideStringView prefix, WideStringView procedure,
                                         const WideString& arguments, Kind kind) const {
  try {
    return ExecuteCatalogCall(statement, prefix, procedure, arguments, kind);
  } catch (const ETDSError& e) {
    // An unknown catalog or object means that there are no rows to list; other errors go to the
    // caller.
    if (!IsNotFoundError(e, procedure)) throw;
    EmptyResult(statement, kind);
    return false;
  }
}

bool TODBCMSSQLMetaData::ExecuteCatalogCall(TODBCStatement& statement, WideStringView prefix,
                                            WideStringView procedure, const WideString& arguments,
                                            Kind kind) const {
  // For primary keys the text reads like EXEC [db].sys.sp_pkeys N'orders',NULL,N'db'. The
  // arguments go by position, so each caller must keep the parameter order of its procedure.
  statement.ExecuteCatalogQuery(u"EXEC " + WideString(prefix) + WideString(procedure) + u" " + arguments,
                                TakesStringTypes(kind));
  // A call can succeed without opening a cursor; the application still gets the columns of the
  // kind, with no rows.
  if (!statement.CursorOpen()) {
    EmptyResult(statement, kind);
    return false;
  }
  ShapeResult(statement, kind);
  return true;
}

void TODBCMSSQLMetaData::ShapeResult(TODBCStatement& statement, Kind kind) const {
  const TResultShape shape = ShapeOf(kind);
  // Renaming precedes the two rewriting steps at the end, which find their fields by the new
  // names.
  for (const TColumnName& c : shape.Names) statement.RenameResultColumn(c.Index, c.Name);
  // 0x7FFF is a limit above any real column count here, so the shapes with Visible 0 show
  // everything.
  statement.LimitResultColumns(shape.Visible > 0 ? shape.Visible : 0x7FFF);
  if (!TakesStringTypes(kind)) return;
  ApplyStringTypes(statement);
  // Runs last, so a time row that the server described as national text ends as a time whatever
  // ApplyStringTypes made of it.
  DescribeTimesOfDay(statement);
}

void TODBCMSSQLMetaData::ApplyStringTypes(TODBCStatement& statement) const {
  const auto stringTypes = TStringTypes(statement.Connection().StringTypes());
  // With the default setting the rows keep the server's own string types.
  if (stringTypes == TStringTypes::stDefault) return;
  TKdRecordSet& rs = statement.RecordSet();
  TFieldDesc* dataType = rs.FindField(u"DATA_TYPE");
  TFieldDesc* columnSize = rs.FindField(u"COLUMN_SIZE");
  TFieldDesc* bufferLength = rs.FindField(u"BUFFER_LENGTH");
  TFieldDesc* sqlDataType = rs.FindField(u"SQL_DATA_TYPE");
  if (!dataType || !columnSize || !bufferLength) return;
  statement.RewriteRows([&](uint8_t* rec) {
    // A NULL and a field that is not there both read as 0, so the arithmetic below needs no
    // further tests.
    auto read = [&](TFieldDesc* field) -> int64_t {
      if (!field) return 0;
      Variant v;
      rs.GetFieldAsVariant(*field, rec, v);
      return v.IsNullOrEmpty() ? 0 : v.AsInt64();
    };
    int64_t a = read(dataType), b = read(sqlDataType), d = read(columnSize), g = read(bufferLength);
    if (stringTypes == TStringTypes::stAnsi) {
      switch (a) {
        case SQL_WLONGVARCHAR: a = b = SQL_LONGVARCHAR; g /= 2; break;
        // National characters take two bytes each, so the buffer length is halved and the column
        // size in characters stays: nvarchar(20) goes from 40 bytes to 20.
        case SQL_WVARCHAR: a = SQL_VARCHAR; g /= 2; break;
        case SQL_WCHAR: a = SQL_CHAR; g /= 2; break;
        default: break;
      }
    } else {
      switch (a) {
        case SQL_LONGVARCHAR: a = b = SQL_WLONGVARCHAR; break;
        // The reverse of the case above: char(20) goes from 20 bytes to 40. The long type keeps
        // its length and changes its codes alone.
        case SQL_CHAR: a = SQL_WCHAR; g *= 2; break;
        case SQL_VARCHAR: a = SQL_WVARCHAR; g *= 2; break;
        default: break;
      }
    }
    rs.PutFieldAsVariant(*dataType, rec, Variant(int16_t(a)));
    if (sqlDataType) rs.PutFieldAsVariant(*sqlDataType, rec, Variant(int16_t(b)));
    rs.PutFieldAsVariant(*columnSize, rec, Variant(int32_t(d)));
    rs.PutFieldAsVariant(*bufferLength, rec, Variant(int32_t(g)));
  });
}

// ---- the procedure calls ----

void TODBCMSSQLMetaData::InternalTableTypes(TODBCStatement& statement) const {
  // The "%" type with empty names is the ODBC request for the list of table types; InternalTables
  // turns it into N'',N'',N'',N'%'.
  InternalTables(statement, WideString(), WideString(), WideString(), {u"%"});
}

void TODBCMSSQLMetaData::InternalCatalogs(TODBCStatement& statement) const {
  // A lone "%" catalog asks for the list of catalogs. It is a wildcard, so InternalTables takes
  // the sp_tableswc path with N'',N'',N'%',NULL.
  InternalTables(statement, u"%", WideString(), WideString(), {});
}

void TODBCMSSQLMetaData::InternalSchemas(TODBCStatement& statement) const {
  // A lone "%" schema asks for the list of schemas and becomes N'',N'%',N'',NULL.
  InternalTables(statement, WideString(), u"%", WideString(), {});
}

void TODBCMSSQLMetaData::InternalTables(TODBCStatement& statement, const WideString& catalog,
                                        const WideString& schema, const WideString& table,
                                        const std::vector<WideString>& types) const {
  const bool wildcard = HasWildcard(catalog);
  const bool current = catalog.empty() || SameTextAscii(catalog, statement.Connection().GetCurrentCatalog());
  // A wildcard names no single database to run in, and the current one needs no prefix.
  const WideString prefix = wildcard || current ? WideString() : Prefix(catalog);
  const bool allTypes = !types.empty() && types.front() == u"%";
  const bool namesEmpty = catalog.empty() && schema.empty() && table.empty();
  WideString typeList = u"NULL";
  // "%" along with a given name means no filter on the type, so the list stays NULL; it is passed
  // on when the names are empty.
  if (!types.empty() && (!allTypes || namesEmpty)) {
    WideString joined;
    for (const WideString& type : types) {
      if (!joined.empty()) joined += u',';
      joined += QuotedStr(type);
    }
    // The list is quoted twice, since the procedure expects quoted types inside one string: TABLE
    // and VIEW give N'''TABLE'',''VIEW'''. The "%" of the enumeration is quoted once, as N'%'.
    typeList = allTypes ? u"N" + joined : Literal(joined);
  }
  const bool enumeration = (allTypes && schema.empty() && table.empty()) ||
                           (types.empty() && schema == u"%" && table.empty());
  // An enumeration needs empty strings in the unused places, where NULL would mean that the
  // argument was not given. Outside an enumeration an empty catalog is sent as NULL.
  const WideString catalogArg = !catalog.empty() ? Literal(catalog) : enumeration ? u"N''" : u"NULL";
  // Unlike Pattern this keeps an empty text as N'', which the enumerations depend on.
  auto patternOrEmpty = [](const WideString& text) { return Literal(ConvertPatternEscapes(text)); };
  const WideString arguments =
      patternOrEmpty(table) + u"," + patternOrEmpty(schema) + u"," + catalogArg + u"," + typeList;
  if (!wildcard) {
    RunCatalogQuery(statement, prefix, u"sp_tables", arguments, Kind::mkTables);
    return;
  }
  try {
    RunCatalogQuery(statement, prefix, u"sp_tableswc", arguments, Kind::mkTables);
  } catch (const ETDSError& e) {
    // A T-SQL server of another make may lack the pattern form; its sp_tables
    // answers the same enumeration. Whatever that fails with is the answer:
    // an empty list would say there is nothing.
    if (!NamesProcedure(e, u"sp_tableswc")) throw;
    // Called directly and not through RunCatalogQuery, which would turn a not-found error into an
    // empty list. The prefix is empty here, as the catalog was a wildcard.
    ExecuteCatalogCall(statement, prefix, u"sp_tables", arguments, Kind::mkTables);
  }
}

void TODBCMSSQLMetaData::InternalTablePrivileges(TODBCStatement& statement, const WideString& catalog,
                                                 const WideString& schema, const WideString& table) const {
  // Table and schema are patterns and have their escapes converted; the catalog is an exact name,
  // used both as prefix and as argument.
  RunCatalogQuery(statement, Prefix(catalog), u"sp_table_privileges",
                  Pattern(table) + u"," + Pattern(schema) + u"," + Value(catalog) + u",1", Kind::mkTablePrivileges);
}

void TODBCMSSQLMetaData::InternalColumns(TODBCStatement& statement, const WideString& catalog,
                                         const WideString& schema, const WideString& table,
                                         const WideString& column) const {
  // The column is a pattern like the table and the schema, and an empty one becomes NULL.
  RunCatalogQuery(statement, Prefix(catalog), u"sp_columns",
                  Pattern(table) + u"," + Pattern(schema) + u"," + Value(catalog) + u"," + Pattern(column) + u",3",
                  Kind::mkColumns);
}

void TODBCMSSQLMetaData::InternalColumnPrivileges(TODBCStatement& statement, const WideString& catalog,
                                                  const WideString& schema, const WideString& table,
                                                  const WideString& column) const {
  // Only the column is a pattern here. Table and schema are exact names, so a backslash or "[" in
  // them is passed on unconverted.
  RunCatalogQuery(statement, Prefix(catalog), u"sp_column_privileges",
                  Literal(table) + u"," + Value(schema) + u"," + Value(catalog) + u"," + Pattern(column),
                  Kind::mkColumnPrivileges);
}

void TODBCMSSQLMetaData::InternalPrimaryKeys(TODBCStatement& statement, const WideString& catalog,
                                             const WideString& schema, const WideString& table) const {
  // The table goes through Literal, so an empty name is sent as N'' and not as an argument left
  // out.
  RunCatalogQuery(statement, Prefix(catalog), u"sp_pkeys",
                  Literal(table) + u"," + Value(schema) + u"," + Value(catalog), Kind::mkPrimaryKeys);
}

void TODBCMSSQLMetaData::InternalForeignKeys(TODBCStatement& statement, const WideString& pkCatalog,
                                             const WideString& pkSchema, const WideString& pkTable,
                                             const WideString& fkCatalog, const WideString& fkSchema,
                                             const WideString& fkTable) const {
  // Either table may be missing and then becomes NULL: the primary table alone asks for the keys
  // that refer to it, the foreign one alone for the keys it holds. The call runs in the catalog of
  // the primary side.
  RunCatalogQuery(statement, Prefix(pkCatalog), u"sp_fkeys",
                  Value(pkTable) + u"," + Value(pkSchema) + u"," + Value(pkCatalog) + u"," + Value(fkTable) + u"," +
                      Value(fkSchema) + u"," + Value(fkCatalog),
                  Kind::mkForeignKeys);
}

void TODBCMSSQLMetaData::InternalSpecialColumns(TODBCStatement& statement, SQLUSMALLINT identifierType,
                                                const WideString& catalog, const WideString& schema,
                                                const WideString& table, SQLUSMALLINT scope,
                                                SQLUSMALLINT nullable) const {
  // The ODBC numbers become letters: SQL_ROWVER gives V and other identifier types R. Scope 0, the
  // current row, gives C, while transaction and session scope both give T. Nullable 0 gives O,
  // which excludes nullable columns, and other values U.
  RunCatalogQuery(statement, Prefix(catalog), u"sp_special_columns",
                  Literal(table) + u"," + Value(schema) + u"," + Value(catalog) +
                      (identifierType == SQL_ROWVER ? u",N'V'" : u",N'R'") + (scope != 0 ? u",N'T'" : u",N'C'") +
                      (nullable != 0 ? u",N'U'" : u",N'O'") + u",3",
                  Kind::mkSpecialColumns);
}

void TODBCMSSQLMetaData::InternalStatistics(TODBCStatement& statement, const WideString& catalog,
                                            const WideString& schema, const WideString& table, SQLUSMALLINT unique,
                                            SQLUSMALLINT reserved) const {
  // N'%' asks for indexes of any name. SQL_INDEX_UNIQUE is 0, so 0 gives Y for unique indexes
  // alone and other values N. SQL_ENSURE gives E, and anything else Q.
  RunCatalogQuery(statement, Prefix(catalog), u"sp_statistics",
                  Literal(table) + u"," + Value(schema) + u"," + Value(catalog) + u",N'%'" +
                      (unique != 0 ? u",N'N'" : u",N'Y'") + (reserved == SQL_ENSURE ? u",N'E'" : u",N'Q'"),
                  Kind::mkStatistics);
}

void TODBCMSSQLMetaData::InternalProcedures(TODBCStatement& statement, const WideString& catalog,
                                            const WideString& schema, const WideString& proc) const {
  // Procedure and schema are patterns, as in InternalColumns, and the catalog is exact.
  RunCatalogQuery(statement, Prefix(catalog), u"sp_stored_procedures",
                  Pattern(proc) + u"," + Pattern(schema) + u"," + Value(catalog), Kind::mkProcedures);
}

void TODBCMSSQLMetaData::InternalProcedureColumns(TODBCStatement& statement, const WideString& catalog,
                                                  const WideString& schema, const WideString& proc,
                                                  const WideString& column) const {
  // These rows describe data types too, so ShapeResult adjusts their string and time types as it
  // does for table columns.
  RunCatalogQuery(statement, Prefix(catalog), u"sp_sproc_columns",
                  Pattern(proc) + u"," + Pattern(schema) + u"," + Value(catalog) + u"," + Pattern(column) + u",3",
                  Kind::mkProcedureColumns);
}

}  // namespace tarnell
