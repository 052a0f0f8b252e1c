/* An 8-bit ODBC application as a plain C program is written: it calls the
 * ODBC functions without the W, through libodbc, and never calls setlocale,
 * so the driver alone decides the character set of its text (the locale the
 * environment names). The text it writes is read back by pyodbc, a wide
 * application, in the script that runs it (ansi_app_test.sh).
 *
 * Usage: ansi_app utf8|latin1 <data source> <user> <password>
 *   utf8   (under a UTF-8 locale): writes rows 1 and 2 of ansi_text with
 *          SQLExecDirect and with SQLPrepare/SQLExecute, and row 6 through a
 *          wide connection of the same process; calls every 8-bit function once
 *          (none may answer IM001); an 8-bit catalog call on a table named in
 *          UTF-8; a server message cut in SQLGetDiagRec; a statement that is
 *          not UTF-8 is refused with 22018 and runs nothing.
 *   latin1 (under an ISO-8859-1 locale): writes rows 4 and 5 as Latin-1 bytes
 *          and reads them back as such.
 * Prints "FAIL: ..." for each fault; the exit status is 1 when there is one. */
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <uchar.h>

static int failures = 0;

static void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("FAIL: ");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  ++failures;
}

/* The first diagnostic record's state ("" when there is none). */
static void first_state(SQLSMALLINT type, SQLHANDLE handle, char state[6]) {
  SQLINTEGER native;
  SQLSMALLINT length;
  SQLCHAR message[512];
  state[0] = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, 1, (SQLCHAR*)state, &native, message, sizeof message, &length)))
    state[0] = 0;
}

/* Checks one call: never IM001 (a function the driver lacks), and success
 * unless `may_fail`. Prints the first record of a failure. */
static int check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, const char* what, int may_fail) {
  char state[6];
  first_state(type, handle, state);
  if (strcmp(state, "IM001") == 0) {
    fail("%s answered IM001", what);
    return 0;
  }
  if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA && !may_fail) {
    SQLCHAR message[512] = "";
    SQLINTEGER native;
    SQLSMALLINT length;
    SQLGetDiagRec(type, handle, 1, NULL, &native, message, sizeof message, &length);
    fail("%s: rc %d, %s %s", what, (int)rc, state, message);
    return 0;
  }
  return 1;
}

#define STMT(call, what) check((call), SQL_HANDLE_STMT, stmt, what, 0)

static void exec(SQLHSTMT stmt, const char* sql) {
  STMT(SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS), sql);
  SQLFreeStmt(stmt, SQL_CLOSE);
}

/* The one value of a query, as 8-bit text. */
static void query_text(SQLHSTMT stmt, const char* sql, char* out, SQLLEN size) {
  SQLLEN length = 0;
  out[0] = 0;
  if (STMT(SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS), sql) && STMT(SQLFetch(stmt), "SQLFetch"))
    STMT(SQLGetData(stmt, 1, SQL_C_CHAR, out, size, &length), "SQLGetData");
  SQLFreeStmt(stmt, SQL_CLOSE);
}

static SQLHDBC connect_ansi(SQLHENV env, const char* dsn, const char* user, const char* password) {
  SQLHDBC dbc;
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  char in[512];
  SQLCHAR out[1024];
  SQLSMALLINT outLength = 0;
  snprintf(in, sizeof in, "DSN=%s;UID=%s;PWD=%s", dsn, user, password);
  if (!check(SQLDriverConnect(dbc, NULL, (SQLCHAR*)in, SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT),
             SQL_HANDLE_DBC, dbc, "SQLDriverConnect", 0))
    return NULL;
  if (outLength <= 0 || strstr((char*)out, "tarnell") == NULL) fail("SQLDriverConnect gave no connection text");
  return dbc;
}

/* Both ways a statement runs: directly and prepared. */
static void write_rows(SQLHSTMT stmt, int first, const char* nvalue, const char* value) {
  char sql[256];
  snprintf(sql, sizeof sql, "INSERT INTO ansi_text VALUES (%d, N'%s', '%s')", first, nvalue, value);
  STMT(SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS), "SQLExecDirect of the row");
  snprintf(sql, sizeof sql, "INSERT INTO ansi_text VALUES (%d, N'%s', '%s')", first + 1, nvalue, value);
  if (STMT(SQLPrepare(stmt, (SQLCHAR*)sql, SQL_NTS), "SQLPrepare of the row"))
    STMT(SQLExecute(stmt), "SQLExecute of the row");
  SQLFreeStmt(stmt, SQL_CLOSE);
}

/* Every 8-bit function once on a live connection; none may be missing. */
static void call_every_function(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, const char* dsn, const char* user,
                                const char* password) {
  SQLCHAR text[256];
  SQLSMALLINT small = 0;
  SQLINTEGER integer = 0;
  SQLLEN number = 0;
  SQLULEN size = 0;
  SQLSMALLINT type, digits, nullable;

  check(SQLGetInfo(dbc, SQL_DRIVER_NAME, text, sizeof text, &small), SQL_HANDLE_DBC, dbc, "SQLGetInfo", 0);
  if (strstr((char*)text, "Tarnell") == NULL) fail("SQLGetInfo(SQL_DRIVER_NAME) is \"%s\"", text);
  check(SQLGetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, text, sizeof text, &integer), SQL_HANDLE_DBC, dbc,
        "SQLGetConnectAttr", 0);
  if (strcmp((char*)text, "tarnell") != 0) fail("SQLGetConnectAttr(SQL_ATTR_CURRENT_CATALOG) is \"%s\"", text);
  check(SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, (SQLPOINTER) "tarnell", SQL_NTS), SQL_HANDLE_DBC, dbc,
        "SQLSetConnectAttr", 0);
  SQLINTEGER textLength = 0;
  check(SQLNativeSql(dbc, (SQLCHAR*)"SELECT 'café'", SQL_NTS, text, sizeof text, &textLength), SQL_HANDLE_DBC, dbc,
        "SQLNativeSql", 0);
  if (strcmp((char*)text, "SELECT 'café'") != 0 || textLength != 14) fail("SQLNativeSql gave \"%s\" (%d)", text, (int)textLength);

  STMT(SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)30, 0), "SQLSetStmtAttr");
  STMT(SQLGetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, &size, sizeof size, NULL), "SQLGetStmtAttr");
  STMT(SQLSetCursorName(stmt, (SQLCHAR*)"Läufer", SQL_NTS), "SQLSetCursorName");
  STMT(SQLGetCursorName(stmt, text, sizeof text, &small), "SQLGetCursorName");
  if (strcmp((char*)text, "Läufer") != 0 || small != 7) fail("SQLGetCursorName gave \"%s\" (%d)", text, small);

  STMT(SQLPrepare(stmt, (SQLCHAR*)"SELECT n AS \"Größe\", v FROM ansi_text WHERE id = 1", SQL_NTS), "SQLPrepare");
  STMT(SQLExecute(stmt), "SQLExecute");
  STMT(SQLDescribeCol(stmt, 1, text, sizeof text, &small, &type, &size, &digits, &nullable), "SQLDescribeCol");
  if (strcmp((char*)text, "Größe") != 0 || small != 7) fail("SQLDescribeCol named \"%s\" (%d)", text, small);
  STMT(SQLColAttribute(stmt, 1, SQL_DESC_NAME, text, sizeof text, &small, &number), "SQLColAttribute");
  if (strcmp((char*)text, "Größe") != 0 || small != 7) fail("SQLColAttribute named \"%s\" (%d)", text, small);
  SQLHDESC ird;
  STMT(SQLGetStmtAttr(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, NULL), "SQLGetStmtAttr(IRD)");
  check(SQLGetDescField(ird, 1, SQL_DESC_NAME, text, sizeof text, &integer), SQL_HANDLE_DESC, ird, "SQLGetDescField", 0);
  if (strcmp((char*)text, "Größe") != 0 || integer != 7) fail("SQLGetDescField named \"%s\" (%d)", text, (int)integer);
  SQLSMALLINT subType, precision, scale;
  check(SQLGetDescRec(ird, 1, text, sizeof text, &small, &type, &subType, &number, &precision, &scale, &nullable),
        SQL_HANDLE_DESC, ird, "SQLGetDescRec", 0);
  if (strcmp((char*)text, "Größe") != 0) fail("SQLGetDescRec named \"%s\"", text);
  SQLFreeStmt(stmt, SQL_CLOSE);

  SQLHDESC apd;
  STMT(SQLGetStmtAttr(stmt, SQL_ATTR_APP_PARAM_DESC, &apd, 0, NULL), "SQLGetStmtAttr(APD)");
  check(SQLSetDescField(apd, 1, SQL_DESC_CONCISE_TYPE, (SQLPOINTER)SQL_C_CHAR, 0), SQL_HANDLE_DESC, apd,
        "SQLSetDescField", 0);
  SQLFreeStmt(stmt, SQL_RESET_PARAMS);

  STMT(SQLGetTypeInfo(stmt, SQL_VARCHAR), "SQLGetTypeInfo");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLColumns(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"ansi_text", SQL_NTS, NULL, 0), "SQLColumns");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLColumnPrivileges(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"ansi_text", SQL_NTS, NULL, 0), "SQLColumnPrivileges");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLTablePrivileges(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"ansi_text", SQL_NTS), "SQLTablePrivileges");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLPrimaryKeys(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"ansi_text", SQL_NTS), "SQLPrimaryKeys");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLForeignKeys(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"ansi_text", SQL_NTS, NULL, 0, NULL, 0, NULL, 0),
       "SQLForeignKeys");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLSpecialColumns(stmt, SQL_BEST_ROWID, NULL, 0, NULL, 0, (SQLCHAR*)"ansi_text", SQL_NTS, SQL_SCOPE_CURROW,
                         SQL_NULLABLE),
       "SQLSpecialColumns");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLStatistics(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"ansi_text", SQL_NTS, SQL_INDEX_ALL, SQL_QUICK),
       "SQLStatistics");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLProcedures(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"%", SQL_NTS), "SQLProcedures");
  SQLFreeStmt(stmt, SQL_CLOSE);
  STMT(SQLProcedureColumns(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"%", SQL_NTS, NULL, 0), "SQLProcedureColumns");
  SQLFreeStmt(stmt, SQL_CLOSE);

  /* A second connection by data source name, and the diagnostic field of a failure. */
  SQLHDBC dbc2;
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc2);
  if (check(SQLConnect(dbc2, (SQLCHAR*)dsn, SQL_NTS, (SQLCHAR*)user, SQL_NTS, (SQLCHAR*)password, SQL_NTS),
            SQL_HANDLE_DBC, dbc2, "SQLConnect", 0))
    SQLDisconnect(dbc2);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc2);
  SQLExecDirect(stmt, (SQLCHAR*)"SELECT * FROM no_such_table", SQL_NTS);
  check(SQLGetDiagField(SQL_HANDLE_STMT, stmt, 1, SQL_DIAG_SQLSTATE, text, sizeof text, &small), SQL_HANDLE_STMT,
        stmt, "SQLGetDiagField", 0);
  if (strcmp((char*)text, "42S02") != 0) fail("SQLGetDiagField(SQL_DIAG_SQLSTATE) is \"%s\"", text);
  SQLFreeStmt(stmt, SQL_CLOSE);
}

/* SQLTables with a table name in UTF-8: the table is found by it and its name comes back the same. */
static void catalog_by_name(SQLHSTMT stmt) {
  const char* name = "Bücher_ß€";
  char sql[128];
  snprintf(sql, sizeof sql, "CREATE TABLE %s (titel nvarchar(20))", name);
  exec(stmt, sql);
  SQLCHAR found[64] = "";
  SQLLEN length = 0;
  int rows = 0;
  if (STMT(SQLTables(stmt, NULL, 0, NULL, 0, (SQLCHAR*)name, SQL_NTS, NULL, 0), "SQLTables by a UTF-8 name")) {
    while (SQL_SUCCEEDED(SQLFetch(stmt))) {
      ++rows;
      SQLGetData(stmt, 3, SQL_C_CHAR, found, sizeof found, &length);
    }
  }
  SQLFreeStmt(stmt, SQL_CLOSE);
  if (rows != 1 || strcmp((char*)found, name) != 0 || length != (SQLLEN)strlen(name))
    fail("SQLTables found %d rows for %s, named \"%s\" (%d bytes)", rows, name, found, (int)length);
}

/* A server message with non-ASCII text, read into a buffer that ends inside "ß": cut before it. */
static void diagnostic_cut(SQLHSTMT stmt) {
  const char* message = "Größe überschritten";
  char sql[128];
  snprintf(sql, sizeof sql, "RAISERROR(N'%s', 16, 1)", message);
  SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS);
  if (rc != SQL_ERROR) fail("RAISERROR answered %d", (int)rc);
  /* The whole text first, then a buffer of room for "[...]Gr" and the first byte of "ö". */
  SQLCHAR whole[512] = "", state[6];
  SQLINTEGER native;
  SQLSMALLINT wholeLength = 0, cutLength = 0;
  SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, whole, sizeof whole, &wholeLength);
  const char* at = strstr((char*)whole, message);
  if (!at || wholeLength != (SQLSMALLINT)strlen((char*)whole)) {
    fail("the server message is \"%s\" (%d bytes)", whole, wholeLength);
    return;
  }
  const size_t keep = (size_t)(at - (char*)whole) + 2; /* up to "Gr" */
  SQLCHAR cut[512];
  memset(cut, 'x', sizeof cut);
  rc = SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, cut, (SQLSMALLINT)(keep + 2), &cutLength);
  if (rc != SQL_SUCCESS_WITH_INFO || cutLength != wholeLength || strlen((char*)cut) != keep ||
      memcmp(cut, whole, keep) != 0)
    fail("the cut message is \"%s\" (%d, rc %d), not the first %d bytes of \"%s\"", cut, cutLength, (int)rc,
         (int)keep, whole);
  SQLFreeStmt(stmt, SQL_CLOSE);
}

/* A statement that is not UTF-8 (Latin-1 "é") is refused with 22018 and nothing of it runs. */
static void invalid_text(SQLHSTMT stmt) {
  const char* sql = "INSERT INTO ansi_text VALUES (99, N'caf\xE9', 'caf\xE9')";
  for (int prepared = 0; prepared < 2; ++prepared) {
    SQLRETURN rc = prepared ? SQLPrepare(stmt, (SQLCHAR*)sql, SQL_NTS) : SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS);
    char state[6];
    first_state(SQL_HANDLE_STMT, stmt, state);
    if (rc != SQL_ERROR || strcmp(state, "22018") != 0)
      fail("%s of text that is not UTF-8 answered %d %s", prepared ? "SQLPrepare" : "SQLExecDirect", (int)rc, state);
    SQLFreeStmt(stmt, SQL_CLOSE);
  }
  char count[16];
  query_text(stmt, "SELECT COUNT(*) FROM ansi_text WHERE id = 99", count, sizeof count);
  if (strcmp(count, "0") != 0) fail("the refused statement ran: %s rows", count);
}

/* A wide application's connection in the same process: its text is UTF-16 and stays so. */
static void wide_connection(SQLHENV env, const char* dsn, const char* user, const char* password) {
  SQLHDBC dbc;
  SQLHSTMT stmt;
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  char in[512];
  snprintf(in, sizeof in, "DSN=%s;UID=%s;PWD=%s", dsn, user, password);
  SQLWCHAR win[512];
  size_t n = 0;
  for (; in[n] && n + 1 < sizeof win / sizeof *win; ++n) win[n] = (SQLWCHAR)(unsigned char)in[n];
  win[n] = 0;
  if (!check(SQLDriverConnectW(dbc, NULL, win, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT), SQL_HANDLE_DBC, dbc,
             "SQLDriverConnectW", 0)) {
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return;
  }
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  const char16_t* sql = u"INSERT INTO ansi_text VALUES (6, N'Grüße € 😀', 'café')";
  STMT(SQLExecDirectW(stmt, (SQLWCHAR*)sql, SQL_NTS), "SQLExecDirectW");
  /* Its column name comes back in UTF-16 and counted in characters. */
  const char16_t* query = u"SELECT 1 AS \"Größe\"";
  SQLWCHAR name[32];
  SQLSMALLINT length = 0, type, digits, nullable;
  SQLULEN size;
  if (STMT(SQLExecDirectW(stmt, (SQLWCHAR*)query, SQL_NTS), "SQLExecDirectW") &&
      STMT(SQLDescribeColW(stmt, 1, name, 32, &length, &type, &size, &digits, &nullable), "SQLDescribeColW")) {
    if (length != 5 || memcmp(name, u"Größe", 6 * sizeof(SQLWCHAR)) != 0)
      fail("SQLDescribeColW named the column in %d characters", length);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

static void latin1(SQLHSTMT stmt) {
  /* "Grüße" and "café" in ISO-8859-1. */
  write_rows(stmt, 4, "Gr\xFC\xDF" "e", "caf\xE9");
  char text[64];
  query_text(stmt, "SELECT v FROM ansi_text WHERE id = 4", text, sizeof text);
  if (strcmp(text, "caf\xE9") != 0) fail("varchar read back as \"%s\", not Latin-1 bytes", text);
  query_text(stmt, "SELECT n FROM ansi_text WHERE id = 5", text, sizeof text);
  if (strcmp(text, "Gr\xFC\xDF" "e") != 0) fail("nvarchar read back as \"%s\", not Latin-1 bytes", text);
}

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[1], "utf8") != 0 && strcmp(argv[1], "latin1") != 0)) {
    fprintf(stderr, "usage: ansi_app utf8|latin1 <data source> <user> <password>\n");
    return 2;
  }
  const char *dsn = argv[2], *user = argv[3], *password = argv[4];
  SQLHENV env;
  SQLHSTMT stmt;
  /* Each connection its own: no pool mixes an 8-bit and a wide application's. */
  SQLSetEnvAttr(NULL, SQL_ATTR_CONNECTION_POOLING, (SQLPOINTER)SQL_CP_OFF, 0);
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  SQLHDBC dbc = connect_ansi(env, dsn, user, password);
  if (!dbc) return 1;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  if (strcmp(argv[1], "latin1") == 0) {
    latin1(stmt);
  } else {
    exec(stmt, "CREATE TABLE ansi_text (id int, n nvarchar(40), v varchar(40))");
    write_rows(stmt, 1, "Grüße € 😀", "café");
    call_every_function(env, dbc, stmt, dsn, user, password);
    catalog_by_name(stmt);
    diagnostic_cut(stmt);
    invalid_text(stmt);
    wide_connection(env, dsn, user, password);
    /* The 8-bit connection keeps its path beside the wide one. */
    char text[64];
    query_text(stmt, "SELECT n FROM ansi_text WHERE id = 6", text, sizeof text);
    if (strcmp(text, "Grüße € 😀") != 0) fail("the wide connection's row reads as \"%s\"", text);
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  printf("%s: %d failures\n", argv[1], failures);
  return failures ? 1 : 0;
}
