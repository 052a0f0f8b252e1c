// An application of the driver: it loads Tarnell through unixODBC's Driver
// Manager, allocates an environment and a connection, connects with the
// connection string given (default "DSN=Tarnell") and prints what the driver
// answered. Exit status 0 when the driver itself answered (connected, or
// refused with its own diagnostic), 1 when it could not be reached.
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

// Prints every diagnostic record of the handle; true when one came from the driver.
bool PrintDiagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  bool fromDriver = false;
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLWCHAR state[6] = {};
    SQLWCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, rec, state, &native, message, 1024, &length);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string text = Text(message);
    std::printf("  [%s] %s\n", Text(state).c_str(), text.c_str());
    if (text.find("[Norvane]") != std::string::npos) fromDriver = true;
  }
  return fromDriver;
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
  std::puts("Environment and connection allocated through unixODBC.");
  std::printf("Connecting with \"%s\"...\n", connectString.c_str());

  std::u16string in = Utf8ToUtf16(connectString);
  SQLWCHAR out[1024];
  SQLSMALLINT outLength = 0;
  SQLRETURN rc = SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(in.data()), SQL_NTS, out, 1024,
                                   &outLength, SQL_DRIVER_NOPROMPT);
  int status = 0;
  if (SQL_SUCCEEDED(rc)) {
    std::printf("Connected: %s\n", Text(out).c_str());
    PrintDiagnostics(SQL_HANDLE_DBC, dbc);
    SQLDisconnect(dbc);
  } else {
    std::puts("The connection was refused:");
    if (!PrintDiagnostics(SQL_HANDLE_DBC, dbc)) {
      std::puts("The driver gave no diagnostic: it was not reached.");
      status = 1;
    }
  }
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return status;
}
