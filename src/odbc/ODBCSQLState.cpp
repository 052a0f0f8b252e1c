#include "odbc/ODBCSQLState.h"

#include <iterator>

namespace tarnell {
namespace {

// In the order of TSQLState: 3.x state, 2.x state where it differs, standard text.
constexpr TSQLStateInfo SQLStates[] = {
    {"", "", ""},
    {"01000", "", "General warning"},
    {"01001", "01S04", "Cursor operation conflict"},
    {"01002", "", "Disconnect error"},
    {"01003", "", "NULL value eliminated in set function"},
    {"01004", "", "String data, right-truncated"},
    {"01006", "", "Privilege not revoked"},
    {"01007", "", "Privilege not granted"},
    {"01S00", "", "Invalid connection string attribute"},
    {"01S01", "", "Error in row"},
    {"01S02", "", "Option value changed"},
    {"01S06", "", "Attempt to fetch before the result set returned the first rowset"},
    {"01S07", "", "Fractional truncation"},
    {"01S08", "", "Error saving File DSN"},
    {"01S09", "", "Invalid keyword"},
    {"02000", "", ""},
    {"07001", "", "Wrong number of parameters"},
    {"07002", "", "COUNT field incorrect"},
    {"07005", "24000", "Prepared statement not a cursor-specification"},
    {"07006", "", "Restricted data type attribute violation"},
    {"07009", "S1002", "Invalid descriptor index"},
    {"07S01", "", "Invalid use of default parameter"},
    {"08001", "", "Client unable to establish connection"},
    {"08002", "", "Connection name in use"},
    {"08003", "", "Connection not open"},
    {"08004", "", "Server rejected the connection"},
    {"08007", "", "Connection failure during transaction"},
    {"08S01", "", "Communication link failure"},
    {"21S01", "", "Insert value list does not match column list"},
    {"21S02", "", "Degree of derived table does not match column list"},
    {"22001", "", "String data, right-truncated"},
    {"22002", "", "Indicator variable required but not supplied"},
    {"22003", "", "Numeric value out of range"},
    {"22007", "22008", "Invalid datetime format"},
    {"22008", "", "Datetime field overflow"},
    {"22012", "", "Division by zero"},
    {"22015", "", "Interval field overflow"},
    {"22018", "22005", "Invalid character value for cast specification"},
    {"22019", "", "Invalid escape character"},
    {"22025", "", "Invalid escape sequence"},
    {"22026", "", "String data, length mismatch"},
    {"23000", "", "Integrity constraint violation"},
    {"24000", "", "Invalid cursor state"},
    {"25000", "", "Invalid transaction state"},
    {"25S01", "", "Transaction state"},
    {"25S02", "", "Transaction is still active"},
    {"25S03", "", "Transaction is rolled back"},
    {"28000", "", "Invalid authorization specification"},
    {"34000", "", "Invalid cursor name"},
    {"3C000", "", "Duplicate cursor name"},
    {"3D000", "", "Invalid catalog name"},
    {"3F000", "", "Invalid schema name"},
    {"40001", "", "Serialization failure"},
    {"40002", "", "Integrity constraint violation"},
    {"40003", "", "Statement completion unknown"},
    {"42000", "37000", "Syntax error or access violation"},
    {"42S01", "S0001", "Base table or view already exists"},
    {"42S02", "S0002", "Base table or view not found"},
    {"42S11", "S0011", "Index already exists"},
    {"42S12", "S0012", "Index not found"},
    {"42S21", "S0021", "Column already exists"},
    {"42S22", "S0022", "Column not found"},
    {"42S23", "S0023", ""},
    {"44000", "", "WITH CHECK OPTION violation"},
    {"HY000", "S1000", "General error"},
    {"HY001", "S1001", "Memory allocation error"},
    {"HY003", "S1003", "Invalid application buffer type"},
    {"HY004", "S1004", "Invalid SQL data type"},
    {"HY007", "S1010", "Associated statement is not prepared"},
    {"HY008", "S1008", "Operation canceled"},
    {"HY009", "S1009", "Invalid use of null pointer"},
    {"HY010", "S1010", "Function sequence error"},
    {"HY011", "S1011", "Attribute cannot be set now"},
    {"HY012", "S1012", "Invalid transaction operation code"},
    {"HY013", "", "Memory management error"},
    {"HY014", "", "Limit on the number of handles exceeded"},
    {"HY015", "", "No cursor name available"},
    {"HY016", "", "Cannot modify an implementation row descriptor"},
    {"HY017", "", "Invalid use of an automatically allocated descriptor handle"},
    {"HY018", "70100", "Server declined cancel request"},
    {"HY019", "22003", "Non-character and non-binary data sent in pieces"},
    {"HY020", "", "Attempt to concatenate a null value"},
    {"HY021", "", "Inconsistent descriptor information"},
    {"HY024", "S1009", "Invalid attribute value"},
    {"HY090", "S1090", "Invalid string or buffer length"},
    {"HY091", "S1091", "Invalid descriptor field identifier"},
    {"HY092", "S1092", "Invalid attribute/option identifier"},
    {"HY095", "", "Function type out of range"},
    {"HY096", "S1096", "Invalid information type"},
    {"HY097", "S1097", "Column type out of range"},
    {"HY098", "S1098", "Scope type out of range"},
    {"HY099", "S1099", "Nullable type out of range"},
    {"HY100", "S1100", "Uniqueness option type out of range"},
    {"HY101", "S1101", "Accuracy option type out of range"},
    {"HY103", "S1103", "Invalid retrieval code"},
    {"HY104", "S1104", "Invalid precision or scale value"},
    {"HY105", "S1105", "Invalid parameter type"},
    {"HY106", "S1106", "Fetch type out of range"},
    {"HY107", "S1107", "Row value out of range"},
    {"HY108", "S1108", ""},
    {"HY109", "S1109", "Invalid cursor position"},
    {"HY110", "S1110", "Invalid driver completion"},
    {"HY111", "S1111", "Invalid bookmark value"},
    {"HYC00", "S1C00", "Optional feature not implemented"},
    {"HYT00", "S1T00", "Timeout expired"},
    {"HYT01", "", "Connection timeout expired"},
    {"IM001", "", "Driver does not support this function"},
    {"IM002", "", "Data source name not found and no default driver specified"},
    {"IM003", "", "Specified driver could not be loaded"},
    {"IM004", "", "Driver's SQLAllocHandle on SQL_HANDLE_ENV failed"},
    {"IM005", "", "Driver's SQLAllocHandle on SQL_HANDLE_DBC failed"},
    {"IM006", "", "Driver's SQLSetConnectAttr failed"},
    {"IM007", "", "No data source or driver specified; dialog prohibited"},
    {"IM008", "", "Dialog failed"},
    {"IM009", "", "Unable to load translation DLL"},
    {"IM010", "", "Data source name too long"},
    {"IM011", "", "Driver name too long"},
    {"IM012", "", "DRIVER keyword syntax error"},
    {"IM013", "", "Trace file error"},
    {"IM014", "", "Invalid name of File DSN"},
    {"IM015", "", "Corrupt file data source"},
};
static_assert(std::size(SQLStates) == SQLStateCount, "one table row per TSQLState value");

// From this severity up the server ends the session after the message.
constexpr uint8_t FatalServerSeverity = 20;
// The user errors (11 to 16): errors in what the statement asks for.
constexpr uint8_t LastUserErrorSeverity = 16;

struct TServerErrorState {
  int32_t Number;
  TSQLState State;
};

// SQL Server message numbers that applications tell apart by SQLSTATE
// (integrity 23xxx, syntax and access 42xxx, data 22xxx, retry 40001).
constexpr TServerErrorState ServerErrorStates[] = {
    {2627, TSQLState::ss23000},   // duplicate key of a PRIMARY KEY or UNIQUE constraint
    {2601, TSQLState::ss23000},   // duplicate key of a unique index
    {547, TSQLState::ss23000},    // FOREIGN KEY or CHECK conflict
    {515, TSQLState::ss23000},    // NULL into a NOT NULL column
    {208, TSQLState::ss42S02},    // invalid object name
    {2714, TSQLState::ss42S01},   // object already exists
    {207, TSQLState::ss42S22},    // invalid column name
    {102, TSQLState::ss42000},    // incorrect syntax
    {156, TSQLState::ss42000},    // incorrect syntax near a keyword
    {2812, TSQLState::ss42000},   // procedure not found
    {229, TSQLState::ss42000},    // permission denied on an object
    {230, TSQLState::ss42000},    // permission denied on a column
    {8152, TSQLState::ss22001},   // string or binary data would be truncated
    {2628, TSQLState::ss22001},   // the same, naming table and column
    {8115, TSQLState::ss22003},   // arithmetic overflow converting an expression
    {220, TSQLState::ss22003},    // arithmetic overflow for a small integer type
    {232, TSQLState::ss22003},    // arithmetic overflow for a type
    {8134, TSQLState::ss22012},   // divide by zero
    {241, TSQLState::ss22007},    // date or time from text failed
    {242, TSQLState::ss22007},    // date or time out of range
    {245, TSQLState::ss22018},    // conversion of a text value failed
    {8114, TSQLState::ss22018},   // error converting a data type
    {1205, TSQLState::ss40001},   // deadlock victim
    {1222, TSQLState::ssHYT00},   // lock request time-out
    {18456, TSQLState::ss28000},  // login failed
};

}  // namespace

TSQLState ServerErrorState(int32_t number, uint8_t severity, TSQLState fallback) {
  // From 20 up the session has ended, whatever the message's number says of its cause.
  if (severity >= FatalServerSeverity) return TSQLState::ss08S01;
  for (const TServerErrorState& row : ServerErrorStates)
    if (row.Number == number) return row.State;
  // Severities 17 to 19 are the server's resource and software errors: a
  // general error. A state an entry point names for its failures (connecting,
  // ending a transaction) stays below 20.
  if (fallback == TSQLState::ssHY000 && severity <= LastUserErrorSeverity) return TSQLState::ss42000;
  return fallback;
}

const TSQLStateInfo& SQLStateInfo(TSQLState state) {
  return SQLStates[static_cast<int>(state)];
}

}  // namespace tarnell
