// One environment, connection and statement through the Driver Manager, for
// tests that connect many times (to raw servers and through fault proxies)
// and look at how each call ended.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "odbc/OdbcTestSupport.h"

namespace tarnell::test {

class TOdbcSession {
 public:
  TOdbcSession() {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &Env);
    SQLSetEnvAttr(Env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, Env, &Dbc);
  }
  ~TOdbcSession() {
    Disconnect();
    SQLFreeHandle(SQL_HANDLE_DBC, Dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, Env);
  }
  TOdbcSession(const TOdbcSession&) = delete;
  TOdbcSession& operator=(const TOdbcSession&) = delete;

  // Connects to the test server's login on `port` and allocates the statement.
  SQLRETURN Connect(int port, const std::string& extra = "") {
    std::u16string text = Wide("DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(port) +
                               ";UID=tarnell;PWD=Tarnell-Test-1;Database=tarnell;" + extra);
    const SQLRETURN rc =
        SQLDriverConnectW(Dbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (SQL_SUCCEEDED(rc)) SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt);
    return rc;
  }
  // Frees the statement and disconnects; answers how SQLFreeHandle ended.
  SQLRETURN Disconnect() {
    SQLRETURN rc = SQL_SUCCESS;
    if (Stmt != SQL_NULL_HSTMT) rc = SQLFreeHandle(SQL_HANDLE_STMT, Stmt);
    Stmt = SQL_NULL_HSTMT;
    SQLDisconnect(Dbc);
    return rc;
  }
  // Closes the statement's cursor and runs `sql` directly on it.
  SQLRETURN Exec(std::u16string sql) {
    SQLFreeStmt(Stmt, SQL_CLOSE);
    return SQLExecDirectW(Stmt, Sql(sql), SQL_NTS);
  }
  SQLRETURN Exec(const std::string& sql) { return Exec(Wide(sql)); }
  // "STATE message" of the first record of the statement (or, without one, the connection).
  std::string Diagnostic() const {
    std::string first = Stmt != SQL_NULL_HSTMT ? FirstDiagnostic(SQL_HANDLE_STMT, Stmt) : "";
    return first.empty() ? FirstDiagnostic(SQL_HANDLE_DBC, Dbc) : first;
  }
  // "STATE message" of the first record of any handle; empty without one.
  static std::string FirstDiagnostic(SQLSMALLINT type, SQLHANDLE handle) {
    const auto records = ReadDiagnostics(&SQLGetDiagRecW, type, handle);
    return records.empty() ? "" : records[0].State + " " + records[0].Message;
  }
  std::string State() const { return Diagnostic().substr(0, 5); }
  // The first column of `sql`'s first row as an integer (-1 without one); the cursor is closed.
  SQLINTEGER Scalar(const std::string& sql) {
    EXPECT_TRUE(SQL_SUCCEEDED(Exec(sql))) << sql << ": " << Diagnostic();
    SQLINTEGER value = -1;
    EXPECT_EQ(SQLFetch(Stmt), SQL_SUCCESS) << Diagnostic();
    SQLGetData(Stmt, 1, SQL_C_SLONG, &value, 0, nullptr);
    SQLFreeStmt(Stmt, SQL_CLOSE);
    return value;
  }
  // Whether the driver takes the connection for dead (SQL_ATTR_CONNECTION_DEAD).
  bool Dead() const {
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLGetConnectAttr(Dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return dead == SQL_CD_TRUE;
  }

  SQLHENV Env = SQL_NULL_HENV;
  SQLHDBC Dbc = SQL_NULL_HDBC;
  SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

// A further statement of a connection, freed with the object.
class TStatementHandle {
 public:
  explicit TStatementHandle(SQLHDBC dbc) { EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &Stmt), SQL_SUCCESS); }
  ~TStatementHandle() { SQLFreeHandle(SQL_HANDLE_STMT, Stmt); }
  TStatementHandle(const TStatementHandle&) = delete;
  TStatementHandle& operator=(const TStatementHandle&) = delete;

  SQLHSTMT Stmt = SQL_NULL_HSTMT;
};

}  // namespace tarnell::test
