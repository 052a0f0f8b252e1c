// An application of the driver: it loads Tarnell through unixODBC's Driver
// Manager, connects with the connection string given (default "DSN=Tarnell")
// and prints what SQLGetInfoW says of the server and the driver. Exit status
// 0 when it connected, 1 otherwise (the diagnostics are printed).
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
