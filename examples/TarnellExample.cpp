// An application of the driver: it loads Tarnell through unixODBC's Driver
// Manager, connects with the connection string given (default "DSN=Tarnell")
// and prints what SQLGetInfoW says of the server and the driver; then it
// creates a temporary table, inserts three rows and reads them back through
// bound columns. Exit status 0 when all of that worked, 1 otherwise (the
// diagnostics are printed).
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdio>
#include <string>

#include "core/KdStrings.h"

namespace {

using tarnell::Utf16ToUtf8;
using tarnell::Utf8ToUtf16;

std::string Text(const SQLWCHAR* text) {
  return Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

void PrintDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLWCHAR state[6] = {};
    SQLWCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, message, 1024, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    std::printf("  [%s] %s\n", Text(state).c_str(), Text(message).c_str());
  }
}

void PrintInfo(SQLHDBC dbc, const char* label, SQLUSMALLINT infoType) {
  SQLWCHAR value[256] = {};
  SQLSMALLINT length = 0;
  if (SQL_SUCCEEDED(SQLGetInfoW(dbc, infoType, value, sizeof value, &length)))
    std::printf("  %-16s %s\n", label, Text(value).c_str());
  else
    PrintDiagnostics(SQL_HANDLE_DBC, dbc);
}

// Runs one statement; false (diagnostics printed) when it failed.
bool Run(SQLHSTMT stmt, const char* sql) {
  std::printf("  %s\n", sql);
  std::u16string text = Utf8ToUtf16(sql);
  SQLRETURN rc = SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS);
  if (rc == SQL_SUCCESS_WITH_INFO) PrintDiagnostics(SQL_HANDLE_STMT, stmt);
  if (SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) return true;
  PrintDiagnostics(SQL_HANDLE_STMT, stmt);
  return false;
}

// A table made, filled and read back: the driver's statements end to end. A
// temporary one: a table of the user's of the same name is never touched, and
// nothing stays on the server should the program end early.
bool RunQuery(SQLHDBC dbc) {
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
    PrintDiagnostics(SQL_HANDLE_DBC, dbc);
    return false;
  }
  std::puts("Running a query:");
  const bool created = Run(stmt, "CREATE TABLE #example_people (id int NOT NULL, name nvarchar(40), born date)");
  bool ok = created && Run(stmt, "INSERT INTO #example_people VALUES (1, N'Ada Lovelace', '1815-12-10'), "
                                 "(2, N'Alan Turing', '1912-06-23'), (3, N'Grace Hopper', NULL)");
  SQLLEN rows = 0;
  if (ok && SQL_SUCCEEDED(SQLRowCount(stmt, &rows))) std::printf("  %ld rows inserted\n", long(rows));
  ok = ok && Run(stmt, "SELECT id, name, born FROM #example_people ORDER BY id");
  SQLINTEGER id = 0;
  SQLWCHAR name[41] = {};
  SQL_DATE_STRUCT born = {};
  SQLLEN idInd = 0, nameInd = 0, bornInd = 0;
  if (ok) {
    SQLBindCol(stmt, 1, SQL_C_SLONG, &id, 0, &idInd);
    SQLBindCol(stmt, 2, SQL_C_WCHAR, name, sizeof name, &nameInd);
    SQLBindCol(stmt, 3, SQL_C_TYPE_DATE, &born, 0, &bornInd);
    SQLRETURN rc;
    while (SQL_SUCCEEDED(rc = SQLFetch(stmt))) {
      std::string date = "NULL";
      if (bornInd != SQL_NULL_DATA) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", born.year, born.month, born.day);
        date = text;
      }
      std::printf("  | %d | %-14s | %s |\n", int(id), Text(name).c_str(), date.c_str());
    }
    if (rc != SQL_NO_DATA) {
      PrintDiagnostics(SQL_HANDLE_STMT, stmt);
      ok = false;
    }
  }
  SQLFreeStmt(stmt, SQL_CLOSE);
  // Only what this program made is dropped.
  if (created) ok = Run(stmt, "DROP TABLE #example_people") && ok;
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string connectString = argc > 1 ? argv[1] : "DSN=Tarnell";
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
      !SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
      !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    std::puts("The Driver Manager could not allocate an environment and a connection.");
    return 1;
  }
  std::puts("Connecting through unixODBC...");

  std::u16string in = Utf8ToUtf16(connectString);
  SQLWCHAR out[1024];
  SQLSMALLINT outLength = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS, out, 1024,
                                   &outLength, SQL_DRIVER_NOPROMPT);
  int status = 0;
  if (SQL_SUCCEEDED(rc)) {
    PrintDiagnostics(SQL_HANDLE_DBC, dbc);
    std::puts("Connected. SQLGetInfoW says:");
    PrintInfo(dbc, "DBMS name:", SQL_DBMS_NAME);
    PrintInfo(dbc, "DBMS version:", SQL_DBMS_VER);
    PrintInfo(dbc, "Server:", SQL_SERVER_NAME);
    PrintInfo(dbc, "Database:", SQL_DATABASE_NAME);
    PrintInfo(dbc, "User:", SQL_USER_NAME);
    PrintInfo(dbc, "Data source:", SQL_DATA_SOURCE_NAME);
    PrintInfo(dbc, "Driver:", SQL_DRIVER_NAME);
    PrintInfo(dbc, "Driver version:", SQL_DRIVER_VER);
    if (!RunQuery(dbc)) status = 1;
    SQLDisconnect(dbc);
  } else {
    std::puts("The connection was refused:");
    PrintDiagnostics(SQL_HANDLE_DBC, dbc);
    status = 1;
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return status;
}
