/*
 * Answers SQLGetInfo for a connection. A sorted constant table gives each information type its
 * form, and GetInfo uses that form to choose the source of the value: a virtual method of the
 * environment for numbers, Y/N answers and fixed terms, or the live connection for names and
 * versions. Numbers are written at their exact width, while texts go through one output routine
 * that deals with the wide or narrow form. The base environment's virtual methods are defined here
 * too and read the same table, so a derived environment overrides only the answers that differ.
 */
#include "odbc/ODBCInfo.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "core/KdNeverDestroyed.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCConnection.h"
#include "odbc/ODBCEnvironment.h"

namespace tarnell {

namespace {

using enum TInfoForm;

// The SQL_CONVERT_WCHAR family and the interval rows of the table do not use this value; they hold
// 0.
constexpr uint32_t ConvertAll = 0xE7FFFF;  // every SQL_CONVERT_* answer: the same set of targets

// What each cursor type does (docs/decisions.md). A forward-only cursor
// fetches the next rowset and positions on its rows for SQLGetData; the
// others scroll and change rows through SQLSetPos, optimistically (a row
// changed since it was read is not found: by its row version, or by its
// values); none runs positioned statements (WHERE CURRENT OF), bulk
// operations or a row limit.
// A dynamic cursor reads its rows again at every fetch: it sees others'
// updates, and rows deleted leave it.
constexpr uint32_t ForwardOnlyAttributes1 = SQL_CA1_NEXT | SQL_CA1_LOCK_NO_CHANGE | SQL_CA1_POS_POSITION;
// Shared by the static, keyset and dynamic rows of the table, so a change here alters the answer
// for all three cursor types.
constexpr uint32_t ScrollAttributes1 = SQL_CA1_NEXT | SQL_CA1_ABSOLUTE | SQL_CA1_RELATIVE | SQL_CA1_LOCK_NO_CHANGE |
                                       SQL_CA1_POS_POSITION | SQL_CA1_POS_UPDATE | SQL_CA1_POS_DELETE |
                                       SQL_CA1_POS_REFRESH;
constexpr uint32_t ForwardOnlyAttributes2 = SQL_CA2_READ_ONLY_CONCURRENCY;
// Used as it stands for static and keyset cursors, and as the base of the dynamic value below.
constexpr uint32_t ScrollAttributes2 = SQL_CA2_READ_ONLY_CONCURRENCY | SQL_CA2_OPT_ROWVER_CONCURRENCY |
                                       SQL_CA2_OPT_VALUES_CONCURRENCY | SQL_CA2_CRC_EXACT;
// Has to agree with ScrollAttributes1, which tells ODBC 3 applications the same thing in other
// flags. Neither mentions bookmarks.
constexpr uint32_t ScrollDirections = SQL_FD_FETCH_NEXT | SQL_FD_FETCH_FIRST | SQL_FD_FETCH_LAST | SQL_FD_FETCH_PRIOR |
                                      SQL_FD_FETCH_ABSOLUTE | SQL_FD_FETCH_RELATIVE;
constexpr uint32_t DynamicAttributes2 = ScrollAttributes2 | SQL_CA2_SENSITIVITY_DELETIONS | SQL_CA2_SENSITIVITY_UPDATES;

// Sorted by type. Numbers and "Y"/"N" are the base environment's answers;
// the SQL Server class overrides a few of them.
constexpr TInfoEntry InfoTable[] = {
    {SQL_MAX_DRIVER_CONNECTIONS, ifNumber16, 0},
    {SQL_MAX_CONCURRENT_ACTIVITIES, ifNumber16, 0},
    {SQL_DATA_SOURCE_NAME, ifConnection, 0},
    {SQL_DRIVER_NAME, ifConnection, 0},
    {SQL_DRIVER_VER, ifConnection, 0},
    // ODBC 2 names of what the cursor attributes tell: the orientations the
    // scrollable cursors take, and no positioned statements.
    {SQL_FETCH_DIRECTION, ifNumber32, ScrollDirections},
    {SQL_ODBC_API_CONFORMANCE, ifNumber16, 1},
    {SQL_ROW_UPDATES, ifSupport, 0},
    {SQL_SERVER_NAME, ifConnection, 0},
    {SQL_SEARCH_PATTERN_ESCAPE, ifTerm, 0},
    {SQL_ODBC_SQL_CONFORMANCE, ifNumber16, 1},
    {SQL_DATABASE_NAME, ifConnection, 0},
    {SQL_DBMS_NAME, ifConnection, 0},
    {SQL_DBMS_VER, ifConnection, 0},
    {SQL_ACCESSIBLE_TABLES, ifSupport, 1},
    {SQL_ACCESSIBLE_PROCEDURES, ifSupport, 1},
    {SQL_PROCEDURES, ifSupport, 1},
    {SQL_CONCAT_NULL_BEHAVIOR, ifNumber16, 0},
    {SQL_CURSOR_COMMIT_BEHAVIOR, ifNumber16, 2},
    {SQL_CURSOR_ROLLBACK_BEHAVIOR, ifNumber16, 2},
    {SQL_DATA_SOURCE_READ_ONLY, ifSupport, 0},
    {SQL_DEFAULT_TXN_ISOLATION, ifNumber32, 2},
    {SQL_EXPRESSIONS_IN_ORDERBY, ifSupport, 1},
    {SQL_IDENTIFIER_CASE, ifNumber16, 4},
    {SQL_IDENTIFIER_QUOTE_CHAR, ifConnection, 0},
    {SQL_MAX_COLUMN_NAME_LEN, ifNumber16, 128},
    {SQL_MAX_CURSOR_NAME_LEN, ifNumber16, MaxCursorNameLength},
    {SQL_MAX_SCHEMA_NAME_LEN, ifNumber16, 128},
    {SQL_MAX_PROCEDURE_NAME_LEN, ifNumber16, 128},
    {SQL_MAX_CATALOG_NAME_LEN, ifNumber16, 128},
    {SQL_MAX_TABLE_NAME_LEN, ifNumber16, 128},
    {SQL_MULT_RESULT_SETS, ifSupport, 1},
    {SQL_MULTIPLE_ACTIVE_TXN, ifSupport, 1},
    {SQL_OUTER_JOINS, ifSupport, 1},
    {SQL_SCHEMA_TERM, ifTerm, 0},
    {SQL_PROCEDURE_TERM, ifTerm, 0},
    {SQL_CATALOG_NAME_SEPARATOR, ifTerm, 0},
    {SQL_CATALOG_TERM, ifTerm, 0},
    {SQL_SCROLL_CONCURRENCY, ifNumber32, 11},
    {SQL_SCROLL_OPTIONS, ifNumber32, 23},
    {SQL_TABLE_TERM, ifTerm, 0},
    {SQL_TXN_CAPABLE, ifNumber16, 3},
    {SQL_USER_NAME, ifConnection, 0},
    {SQL_CONVERT_FUNCTIONS, ifNumber32, 3},
    {SQL_NUMERIC_FUNCTIONS, ifNumber32, 0xFFFFFF},
    {SQL_STRING_FUNCTIONS, ifNumber32, 0xDF7FFF},
    {SQL_SYSTEM_FUNCTIONS, ifNumber32, 7},
    {SQL_TIMEDATE_FUNCTIONS, ifNumber32, 0x1FFFFF},
    {SQL_CONVERT_BIGINT, ifNumber32, ConvertAll},
    {SQL_CONVERT_BINARY, ifNumber32, ConvertAll},
    {SQL_CONVERT_BIT, ifNumber32, ConvertAll},
    {SQL_CONVERT_CHAR, ifNumber32, ConvertAll},
    {SQL_CONVERT_DATE, ifNumber32, ConvertAll},
    {SQL_CONVERT_DECIMAL, ifNumber32, ConvertAll},
    {SQL_CONVERT_DOUBLE, ifNumber32, ConvertAll},
    {SQL_CONVERT_FLOAT, ifNumber32, ConvertAll},
    {SQL_CONVERT_INTEGER, ifNumber32, ConvertAll},
    {SQL_CONVERT_LONGVARCHAR, ifNumber32, ConvertAll},
    {SQL_CONVERT_NUMERIC, ifNumber32, ConvertAll},
    {SQL_CONVERT_REAL, ifNumber32, ConvertAll},
    {SQL_CONVERT_SMALLINT, ifNumber32, ConvertAll},
    {SQL_CONVERT_TIME, ifNumber32, ConvertAll},
    {SQL_CONVERT_TIMESTAMP, ifNumber32, ConvertAll},
    {SQL_CONVERT_TINYINT, ifNumber32, ConvertAll},
    {SQL_CONVERT_VARBINARY, ifNumber32, ConvertAll},
    {SQL_CONVERT_VARCHAR, ifNumber32, ConvertAll},
    {SQL_CONVERT_LONGVARBINARY, ifNumber32, ConvertAll},
    {SQL_TXN_ISOLATION_OPTION, ifNumber32, 15},
    {SQL_INTEGRITY, ifSupport, 1},
    {SQL_CORRELATION_NAME, ifNumber16, 2},
    {SQL_NON_NULLABLE_COLUMNS, ifNumber16, 1},
    {SQL_DRIVER_ODBC_VER, ifConnection, 0},
    {SQL_LOCK_TYPES, ifNumber32, 1},
    {SQL_POS_OPERATIONS, ifNumber32, 31},
    {SQL_POSITIONED_STATEMENTS, ifNumber32, 0},
    {SQL_GETDATA_EXTENSIONS, ifNumber32, SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BLOCK},
    {SQL_BOOKMARK_PERSISTENCE, ifNumber32, 16},
    {SQL_STATIC_SENSITIVITY, ifNumber32, SQL_SS_ADDITIONS | SQL_SS_UPDATES},
    {SQL_FILE_USAGE, ifNumber16, 0},
    {SQL_NULL_COLLATION, ifNumber16, 1},
    {SQL_ALTER_TABLE, ifNumber32, 39144},
    {SQL_COLUMN_ALIAS, ifSupport, 1},
    {SQL_GROUP_BY, ifNumber16, 3},
    {SQL_KEYWORDS, ifTerm, 0},
    {SQL_ORDER_BY_COLUMNS_IN_SELECT, ifSupport, 1},
    {SQL_SCHEMA_USAGE, ifNumber32, 31},
    {SQL_CATALOG_USAGE, ifNumber32, 31},
    {SQL_QUOTED_IDENTIFIER_CASE, ifNumber16, 3},
    {SQL_SPECIAL_CHARACTERS, ifTerm, 0},
    {SQL_SUBQUERIES, ifNumber32, 31},
    {SQL_UNION, ifNumber32, 3},
    {SQL_MAX_COLUMNS_IN_GROUP_BY, ifNumber16, 16},
    {SQL_MAX_COLUMNS_IN_INDEX, ifNumber16, 16},
    {SQL_MAX_COLUMNS_IN_ORDER_BY, ifNumber16, 16},
    {SQL_MAX_COLUMNS_IN_SELECT, ifNumber16, 4096},
    {SQL_MAX_COLUMNS_IN_TABLE, ifNumber16, 1024},
    {SQL_MAX_INDEX_SIZE, ifNumber32, 127},
    {SQL_MAX_ROW_SIZE_INCLUDES_LONG, ifSupport, 0},
    {SQL_MAX_ROW_SIZE, ifNumber32, 0},
    {SQL_MAX_STATEMENT_LEN, ifNumber32, 131072},
    {SQL_MAX_TABLES_IN_SELECT, ifNumber16, 32},
    {SQL_MAX_USER_NAME_LEN, ifNumber16, 128},
    {SQL_MAX_CHAR_LITERAL_LEN, ifNumber32, 131072},
    {SQL_TIMEDATE_ADD_INTERVALS, ifNumber32, 0},
    {SQL_TIMEDATE_DIFF_INTERVALS, ifNumber32, 0},
    {SQL_NEED_LONG_DATA_LEN, ifSupport, 1},
    {SQL_MAX_BINARY_LITERAL_LEN, ifNumber32, 131072},
    {SQL_LIKE_ESCAPE_CLAUSE, ifSupport, 1},
    {SQL_CATALOG_LOCATION, ifNumber16, 1},
    {SQL_OJ_CAPABILITIES, ifNumber32, 123},
    {SQL_ACTIVE_ENVIRONMENTS, ifNumber16, 0},
    {SQL_ALTER_DOMAIN, ifNumber32, 0},
    {SQL_SQL_CONFORMANCE, ifNumber32, 4},
    {SQL_DATETIME_LITERALS, ifNumber32, 7},
    {SQL_BATCH_ROW_COUNT, ifNumber32, 2},
    {SQL_BATCH_SUPPORT, ifNumber32, 3},
    {SQL_CONVERT_WCHAR, ifNumber32, 0},
    {SQL_CONVERT_INTERVAL_DAY_TIME, ifNumber32, 0},
    {SQL_CONVERT_INTERVAL_YEAR_MONTH, ifNumber32, 0},
    {SQL_CONVERT_WLONGVARCHAR, ifNumber32, 0},
    {SQL_CONVERT_WVARCHAR, ifNumber32, 0},
    {SQL_CREATE_ASSERTION, ifNumber32, 0},
    {SQL_CREATE_CHARACTER_SET, ifNumber32, 0},
    {SQL_CREATE_COLLATION, ifNumber32, 0},
    {SQL_CREATE_DOMAIN, ifNumber32, 0},
    {SQL_CREATE_SCHEMA, ifNumber32, 3},
    {SQL_CREATE_TABLE, ifNumber32, 15381},
    {SQL_CREATE_TRANSLATION, ifNumber32, 0},
    {SQL_CREATE_VIEW, ifNumber32, 15},
    {SQL_DROP_ASSERTION, ifNumber32, 0},
    {SQL_DROP_CHARACTER_SET, ifNumber32, 0},
    {SQL_DROP_COLLATION, ifNumber32, 0},
    {SQL_DROP_DOMAIN, ifNumber32, 0},
    {SQL_DROP_SCHEMA, ifNumber32, 1},
    {SQL_DROP_TABLE, ifNumber32, 7},
    {SQL_DROP_TRANSLATION, ifNumber32, 0},
    {SQL_DROP_VIEW, ifNumber32, 7},
    {SQL_DYNAMIC_CURSOR_ATTRIBUTES1, ifNumber32, ScrollAttributes1},
    {SQL_DYNAMIC_CURSOR_ATTRIBUTES2, ifNumber32, DynamicAttributes2},
    {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES1, ifNumber32, ForwardOnlyAttributes1},
    {SQL_FORWARD_ONLY_CURSOR_ATTRIBUTES2, ifNumber32, ForwardOnlyAttributes2},
    {SQL_INDEX_KEYWORDS, ifNumber32, 3},
    {SQL_INFO_SCHEMA_VIEWS, ifNumber32, 7585780},
    {SQL_KEYSET_CURSOR_ATTRIBUTES1, ifNumber32, ScrollAttributes1},
    {SQL_KEYSET_CURSOR_ATTRIBUTES2, ifNumber32, ScrollAttributes2},
    {SQL_ODBC_INTERFACE_CONFORMANCE, ifNumber32, 3},
    {SQL_PARAM_ARRAY_ROW_COUNTS, ifNumber32, SQL_PARC_NO_BATCH},
    {SQL_PARAM_ARRAY_SELECTS, ifNumber32, 1},
    {SQL_SQL92_DATETIME_FUNCTIONS, ifNumber32, 7},
    {SQL_SQL92_FOREIGN_KEY_DELETE_RULE, ifNumber32, 15},
    {SQL_SQL92_FOREIGN_KEY_UPDATE_RULE, ifNumber32, 15},
    {SQL_SQL92_GRANT, ifNumber32, 8176},
    {SQL_SQL92_NUMERIC_VALUE_FUNCTIONS, ifNumber32, 63},
    {SQL_SQL92_PREDICATES, ifNumber32, 15879},
    {SQL_SQL92_RELATIONAL_JOIN_OPERATORS, ifNumber32, 858},
    {SQL_SQL92_REVOKE, ifNumber32, 32656},
    {SQL_SQL92_ROW_VALUE_CONSTRUCTOR, ifNumber32, 15},
    {SQL_SQL92_STRING_FUNCTIONS, ifNumber32, 255},
    {SQL_SQL92_VALUE_EXPRESSIONS, ifNumber32, 15},
    {SQL_STANDARD_CLI_CONFORMANCE, ifNumber32, 2},
    {SQL_STATIC_CURSOR_ATTRIBUTES1, ifNumber32, ScrollAttributes1},
    {SQL_STATIC_CURSOR_ATTRIBUTES2, ifNumber32, ScrollAttributes2},
    {SQL_AGGREGATE_FUNCTIONS, ifNumber32, 127},
    {SQL_DDL_INDEX, ifNumber32, 3},
    {SQL_DM_VER, ifConnection, 0},
    {SQL_INSERT_STATEMENT, ifNumber32, 7},
    {SQL_CONVERT_GUID, ifNumber32, ConvertAll},
    {SQL_XOPEN_CLI_YEAR, ifTerm, 0},
    {SQL_CURSOR_SENSITIVITY, ifNumber32, 1},
    {SQL_DESCRIBE_PARAMETER, ifSupport, 0},
    {SQL_CATALOG_NAME, ifSupport, 1},
    {SQL_COLLATION_SEQ, ifConnection, 0},
    {SQL_MAX_IDENTIFIER_LEN, ifNumber16, 128},
    {SQL_ASYNC_MODE, ifNumber32, 0},
    {SQL_MAX_ASYNC_CONCURRENT_STATEMENTS, ifNumber32, 0},
};

// Evaluated by the compiler. Testing with >= refuses two equal neighbours as well as a wrong
// order, so duplicates cannot hide in a sorted table.
constexpr bool IsSorted() {
  for (size_t i = 1; i < std::size(InfoTable); ++i)
    if (InfoTable[i - 1].Type >= InfoTable[i].Type) return false;
  return true;
}
// FindInfoEntry searches by halves and would miss rows in an unsorted table. A row added in the
// wrong place therefore stops the build instead of making its type look unknown.
static_assert(IsSorted(), "InfoTable is sorted by type, each type once");

// SQL Server's reserved words that are not ODBC reserved keywords.
constexpr std::array<WideStringView, 90> SqlServerKeywords = {
    u"BACKUP", u"BREAK", u"BROWSE", u"BULK", u"CHECKPOINT", u"CLUSTERED", u"COMMITTED", u"COMPUTE",
    u"CONFIRM", u"CONTAINS", u"CONTAINSTABLE", u"CONTROLROW", u"DATABASE", u"DBCC", u"DENY", u"DISK",
    u"DISTRIBUTED", u"DUMMY", u"DUMP", u"ERRLVL", u"ERROREXIT", u"EXIT", u"FILE", u"FILLFACTOR",
    u"FLOPPY", u"FUNCTION", u"HOLDLOCK", u"IDENTITY_INSERT", u"IDENTITYCOL", u"IF", u"KILL", u"LINENO",
    u"LOAD", u"MERGE", u"MIRROREXIT", u"NOCHECK", u"NONCLUSTERED", u"OFF", u"OFFSETS", u"ONCE",
    u"OPENDATASOURCE", u"OPENQUERY", u"OPENROWSET", u"OPENXML", u"OVER", u"PERCENT", u"PERM", u"PERMANENT",
    u"PIVOT", u"PLAN", u"PRINT", u"PROC", u"PROCESSEXIT", u"RAISERROR", u"READTEXT", u"RECONFIGURE",
    u"REPEATABLE", u"REPLICATION", u"RESTORE", u"RETURN", u"REVERT", u"ROWCOUNT", u"ROWGUIDCOL", u"RULE",
    u"SAVE", u"SECURITYAUDIT", u"SEMANTICKEYPHRASETABLE", u"SEMANTICSIMILARITYDETAILSTABLE",
    u"SEMANTICSIMILARITYTABLE", u"SERIALIZABLE", u"SETUSER", u"SHUTDOWN", u"STATISTICS", u"TABLESAMPLE",
    u"TAPE", u"TEMP", u"TEXTSIZE", u"TOP", u"TRAN", u"TRIGGER", u"TRUNCATE", u"TRY_CONVERT", u"TSEQUAL",
    u"UNCOMMITTED", u"UNPIVOT", u"UPDATETEXT", u"USE", u"WAITFOR", u"WHILE", u"WRITETEXT"};

// The info types whose numbers describe how statements execute.
bool IsExecutingInfo(SQLUSMALLINT infoType) {
  // GetInfo sends these types to GetExecutingInfo and the rest to GetSqlLanguageInfo. The base
  // class gives the same answer both ways, so the split matters only to a class that overrides one
  // of them. A type added here moves to the other virtual method.
  return infoType == SQL_CURSOR_COMMIT_BEHAVIOR || infoType == SQL_CURSOR_ROLLBACK_BEHAVIOR ||
         infoType == SQL_SCROLL_CONCURRENCY || infoType == SQL_BATCH_SUPPORT;
}

// The numbers of a dotted version text, `count` of them: a missing or
// non-numeric part counts as 0.
std::vector<int> VersionNumbers(WideStringView version, size_t count) {
  // std::from_chars reads char text, not UTF-16.
  const std::string text = Utf16ToUtf8(version);
  // Starting from zeros is what makes missing parts count as 0. The result has exactly `count`
  // elements, so callers can index it without a check.
  std::vector<int> numbers(count, 0);
  size_t start = 0;
  for (int& number : numbers) {
    // For the last part find returns npos, which min cuts down to the text's length.
    const size_t end = std::min(text.find('.', start), text.size());
    // False once the text is used up. With "2.4.9" and a count of 4, the parts end at 1, 3 and 5;
    // start is then 6, beyond the length of 5, and the fourth number stays 0.
    if (start < text.size()) {
      const char* first = text.data() + start;
      const char* last = text.data() + end;
      const auto [stop, error] = std::from_chars(first, last, number);
      // A part counts only if it is a number to its end. For "4a" from_chars has already stored 4
      // when it stops at the letter, so the value must be put back to 0. An empty part or one too
      // large for int reports an error and becomes 0 as well.
      if (error != std::errc() || stop != last) number = 0;
    }
    // Steps over the dot.
    start = end + 1;
  }
  return numbers;
}

// A server version ("16.0.1000") in ODBC's form "##.##.####" ("16.00.1000").
WideString OdbcVersionText(WideStringView version) {
  // An unknown version stays empty instead of turning into "00.00.0000".
  if (version.empty()) return {};
  // Only three parts are asked for, so a fourth one is dropped: "16.0.1000.6" gives "16.00.1000".
  const std::vector<int> n = VersionNumbers(version, 3);
  char buffer[48];
  // The widths are minimums, so a larger number is written in full and not cut. Three ints of at
  // most 11 characters, two dots and the terminator need 36 bytes.
  std::snprintf(buffer, sizeof buffer, "%02d.%02d.%04d", n[0], n[1], n[2]);
  return W(buffer);
}

// Supplies the text for the table rows marked ifConnection. A new row of that form needs a case
// here, or it falls to the default and the application gets an empty text.
WideString ConnectionText(TODBCConnection& connection, SQLUSMALLINT infoType) {
  TODBCEnvironment& env = *connection.Environment();
  switch (infoType) {
    case SQL_DATA_SOURCE_NAME: return connection.DataSourceName();
    case SQL_DRIVER_NAME: return DriverLibraryName();
    // Asked of the environment, not the connection, because the driver's version text is a virtual
    // method of the environment class.
    case SQL_DRIVER_VER: return env.DriverVersion();
    case SQL_SERVER_NAME: return connection.Server();
    case SQL_DATABASE_NAME: return connection.GetCurrentCatalog();
    case SQL_DBMS_NAME: return connection.GetDbmsName();
    case SQL_DBMS_VER: return OdbcVersionText(connection.GetServerVersion());
    // Builds a text of one character, the quote character repeated once.
    case SQL_IDENTIFIER_QUOTE_CHAR: return WideString(1, connection.GetIdentifierQuoteChar());
    case SQL_USER_NAME: return connection.Username();
    case SQL_DRIVER_ODBC_VER:
    case SQL_DM_VER: return u"03.51";
    case SQL_COLLATION_SEQ: return connection.GetDefaultCollation();
    default: return {};
  }
}

}  // namespace

// Returns a pointer into the constant table, valid for as long as the library is loaded and not to
// be freed, or null for a type that is not listed.
const TInfoEntry* FindInfoEntry(SQLUSMALLINT infoType) {
  const auto* end = std::end(InfoTable);
  const auto* at = std::lower_bound(std::begin(InfoTable), end, infoType,
                                    [](const TInfoEntry& e, SQLUSMALLINT type) { return e.Type < type; });
  // lower_bound gives the first row whose type is not below the one sought. That may be the end or
  // the next larger type, so both have to be excluded.
  return at != end && at->Type == infoType ? at : nullptr;
}

// Asks the dynamic loader which file contains this very function, so the answer follows the
// library's actual file name and needs no constant to be kept in step.
WideString DriverLibraryName() {
  Dl_info info{};
  // dladdr returns 0 on failure, and the name is tested separately before a string is built from
  // it. Either case gives an empty text.
  if (!dladdr(reinterpret_cast<const void*>(&DriverLibraryName), &info) || !info.dli_fname) return {};
  std::string path = info.dli_fname;
  // Keeps what follows the last slash: in "/usr/lib/libx.so" it is at 8, so the text from 9 on is
  // "libx.so". Without a slash, npos + 1 wraps to 0 and the whole name is kept.
  return Utf8ToUtf16(path.substr(path.find_last_of('/') + 1));
}

const WideString& SqlKeywordsText() {
  // The list is joined on the first call only. C++ runs the initialiser of a local static once
  // even when several threads arrive together, and later calls return a reference to the same
  // text.
  static const TKdNeverDestroyed<WideString> text([] {
    WideString joined;
    for (WideStringView word : SqlServerKeywords) {
      // The comma goes before each word but the first, giving "BACKUP,BREAK,BROWSE" with none at
      // the end.
      if (!joined.empty()) joined += u',';
      joined += word;
    }
    return joined;
  }());
  return *text;
}

// Looks up the form of infoType, obtains the value and writes it to `value`. bufferLength and form
// matter only for text; a number is written at its full width whatever bufferLength says, so the
// caller must provide 2 or 4 bytes.
SQLRETURN GetInfo(TODBCConnection& connection, SQLUSMALLINT infoType, SQLPOINTER value, SQLSMALLINT bufferLength,
                  SQLSMALLINT* stringLength, TTextForm form) {
  // Done before the lookup so that the client detection also sees types the table does not have.
  connection.DetectMicrosoftSMS(infoType);
  const TInfoEntry* entry = FindInfoEntry(infoType);
  // Leaves before anything is written, so both outputs keep their former content for an unknown
  // type.
  if (!entry) {
    connection.AddError(TSQLState::ssHYC00);
    return SQL_ERROR;
  }
  const TODBCEnvironment& env = *connection.Environment();
  // Fetched whatever the form is, but used only by the two number cases.
  const uint32_t number =
      IsExecutingInfo(infoType) ? env.GetExecutingInfo(infoType) : env.GetSqlLanguageInfo(infoType);
  SQLLEN length = 0;
  WideString text;
  switch (entry->Form) {
    case ifNumber16:
      // Only the low 16 bits reach the application, so an override that answers an ifNumber16 type
      // must stay within 65535.
      PutValue<SQLUSMALLINT>(value, static_cast<SQLUSMALLINT>(number));
      length = sizeof(SQLUSMALLINT);
      break;
    case ifNumber32:
      PutValue<SQLUINTEGER>(value, number);
      length = sizeof(SQLUINTEGER);
      break;
    case ifSupport: text = env.IsDatabaseSupport(infoType) ? u"Y" : u"N"; break;
    case ifTerm: text = env.GetSqlLanguageTerm(infoType); break;
    case ifConnection: text = ConnectionText(connection, infoType); break;
  }
  // The text forms meet here so that conversion, buffer limits and the state to report are handled
  // in one place. The length comes from PutOutText, not from the UTF-16 text, because the form
  // affects it.
  if (entry->Form != ifNumber16 && entry->Form != ifNumber32) {
    const TOutString out = PutOutText(form, text, value, bufferLength, true);
    connection.CheckError(out.State);
    length = out.Length;
  }
  // The length pointer is optional. For numbers it receives 2 or 4.
  if (stringLength) *stringLength = static_cast<SQLSMALLINT>(length);
  // The return code is derived from what the connection has recorded, which is how a state passed
  // to CheckError above can reach the caller.
  return ODBCResult(connection.MaxErrorCode());
}

// ---- the base environment's answers (the table above is theirs) ----

uint32_t TODBCEnvironment::GetSqlLanguageInfo(SQLUSMALLINT infoType) const {
  const TInfoEntry* entry = FindInfoEntry(infoType);
  // The form is tested because Y/N rows use the same Value field: SQL_PROCEDURES holds 1 there,
  // which must not be given out as a number. Such rows and unknown types answer 0.
  return entry && (entry->Form == ifNumber16 || entry->Form == ifNumber32) ? entry->Value : 0;
}

uint32_t TODBCEnvironment::GetExecutingInfo(SQLUSMALLINT infoType) const {
  // A virtual call, so a derived class's GetSqlLanguageInfo is used here too. An override of that
  // method must not pass a type back to this one, or the two would call each other without end.
  return GetSqlLanguageInfo(infoType);
}

bool TODBCEnvironment::IsDatabaseSupport(SQLUSMALLINT infoType) const {
  const TInfoEntry* entry = FindInfoEntry(infoType);
  // Rows of another form answer false even when their Value is not 0, since it is not a yes or no
  // there.
  return entry && entry->Form == ifSupport && entry->Value != 0;
}

WideString TODBCEnvironment::GetSqlLanguageTerm(SQLUSMALLINT infoType) const {
  switch (infoType) {
    // The C++ escape stands for a single backslash.
    case SQL_SEARCH_PATTERN_ESCAPE: return u"\\";
    case SQL_SCHEMA_TERM: return u"schema";
    case SQL_PROCEDURE_TERM: return u"procedure";
    case SQL_CATALOG_NAME_SEPARATOR: return u".";
    case SQL_CATALOG_TERM: return u"database";
    case SQL_TABLE_TERM: return u"table";
    case SQL_XOPEN_CLI_YEAR: return u"1992";
    // SQL_KEYWORDS and SQL_SPECIAL_CHARACTERS are ifTerm rows without a case here, so their answer
    // is empty unless a derived class supplies one.
    default: return {};
  }
}

// "2.4.9" gives "02.04.0900": four parts, each at least two digits, a missing
// or non-numeric part counting as 0.
WideString TODBCEnvironment::DriverVersion() const {
  // DriverVersionText is virtual, so a derived class changes only the dotted text and this
  // formatting still applies. The base text "00.00.0000" has three parts and comes out unchanged.
  const std::vector<int> n = VersionNumbers(DriverVersionText(), 4);
  char buffer[48];
  // The third and fourth parts are joined without a dot. Four ints of at most 11 characters, two
  // dots and the terminator make 47 bytes, which just fits the buffer; another part would need a
  // larger one.
  std::snprintf(buffer, sizeof buffer, "%02d.%02d.%02d%02d", n[0], n[1], n[2], n[3]);
  return W(buffer);
}

}  // namespace tarnell
