/* A program that uses the driver, then forks workers, as a pre-forking server
 * or a Perl or Python program that connects and forks does. The parent
 * connects and, before each fork, leaves its session in use: an open cursor
 * with most of its rows still to come, a statement run with a query time-out
 * (so the driver's deadline service has a thread waiting), and every other
 * round an inserted row whose transaction is still open (manual commit).
 * Each child then
 *  - finds the inherited connection dead, and every call on it that would
 *    reach the server refused (08S01, naming the parent): a statement on a new
 *    handle (which must not go on a session of its own made with the parent's
 *    login while the parent's cursor holds the session), a prepared one, a
 *    catalog call, a change of database, a row of the parent's cursor that
 *    is still to be read;
 *  - connects on the inherited environment, runs a statement and disconnects
 *    (in the rounds without the parent's open transaction);
 *  - frees what it inherited as a Python or Perl child does at its normal
 *    exit: the parent's statement, a rollback of the parent's connection
 *    (pyodbc asks one in manual commit: it must not reach the parent's
 *    session), its disconnect, the connection and the environment;
 *  - calls exit(0), which runs the driver's exit handlers.
 * Every child must end within a bound (one that does not is killed and
 * counted), and afterwards the parent reads the rest of its cursor, row for
 * row, commits its row and finds it there, and runs its next statement.
 *
 * Usage: fork_app <connection string> <children>
 * Prints "FAIL: ..." for each fault; the exit status is 1 when there is one. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A query time-out shorter than the login's (15 s): each statement's deadline
 * wakes the service's waiting thread, so the parent's thread is a waiter of
 * the service's condition variable at every fork. The cursor's rows are more
 * than the socket buffers hold, so most are still to come at the fork. */
enum { kQueryTimeout = 5, kChildBoundSeconds = 30, kCursorRows = 50000 };

/* The first diagnostic record's state and text. */
struct diag {
  SQLCHAR state[6], message[512];
};

static struct diag first_diag(SQLSMALLINT type, SQLHANDLE handle) {
  struct diag d = {"", ""};
  SQLINTEGER native;
  SQLSMALLINT length;
  SQLGetDiagRec(type, handle, 1, d.state, &native, d.message, sizeof d.message, &length);
  return d;
}

/* Reports a failed call with its first diagnostic record. */
static void report(const char* who, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
  const struct diag d = first_diag(type, handle);
  printf("FAIL: %s: %s failed: %s %s\n", who, what, (const char*)d.state, (const char*)d.message);
}

/* A call on a connection `parent` opened, made in a child: it must fail 08S01
 * with the reason that names the parent. Answers 0 when it did. */
static int refused(const char* who, const char* what, SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle, pid_t parent) {
  char reason[160];
  const struct diag d = first_diag(type, handle);
  snprintf(reason, sizeof reason,
           "The connection was opened by process %d; this process, made from it by fork, may free it but not use it",
           (int)parent);
  if (rc == SQL_ERROR && strcmp((const char*)d.state, "08S01") == 0 && strstr((const char*)d.message, reason) != NULL)
    return 0;
  printf("FAIL: %s: %s on the parent's connection answered %d: %s %s\n", who, what, (int)rc, (const char*)d.state,
         (const char*)d.message);
  return 1;
}

/* Runs `sql` on a new statement of `dbc` and reads the first column of its
 * first row into *value (when given). Answers 0 on success. */
static int run(const char* who, SQLHDBC dbc, const char* sql, SQLINTEGER* value) {
  SQLHSTMT stmt;
  SQLLEN indicator = 0;
  int failed = 0;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
    report(who, "SQLAllocHandle(STMT)", SQL_HANDLE_DBC, dbc);
    return 1;
  }
  SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)(SQLULEN)kQueryTimeout, 0);
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS)) ||
      (value != NULL && (!SQL_SUCCEEDED(SQLFetch(stmt)) ||
                         !SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, value, 0, &indicator))))) {
    report(who, sql, SQL_HANDLE_STMT, stmt);
    failed = 1;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return failed;
}

/* SELECT 1 under a query time-out. Answers 0 on success. */
static int query(const char* who, SQLHDBC dbc) {
  SQLINTEGER one = 0;
  if (run(who, dbc, "SELECT 1", &one) != 0) return 1;
  if (one == 1) return 0;
  printf("FAIL: %s: SELECT 1 read %d\n", who, (int)one);
  return 1;
}

/* Connects on `env` and runs SELECT 1; the connection stays open in *dbc.
 * Answers 0 on success. */
static int connect_and_query(const char* who, SQLHENV env, const char* text, SQLHDBC* dbc) {
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, dbc))) {
    report(who, "SQLAllocHandle(DBC)", SQL_HANDLE_ENV, env);
    return 1;
  }
  if (!SQL_SUCCEEDED(SQLDriverConnect(*dbc, NULL, (SQLCHAR*)text, SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT))) {
    report(who, "connect", SQL_HANDLE_DBC, *dbc);
    return 1;
  }
  return query(who, *dbc);
}

static void disconnect(SQLHDBC dbc) {
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

/* Opens the cursor on `stmt` and reads its first row. Answers 0 on success. */
static int open_cursor(SQLHSTMT stmt) {
  SQLINTEGER value = 0;
  char sql[128];
  snprintf(sql, sizeof sql, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) SELECT i FROM n",
           kCursorRows);
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)sql, SQL_NTS)) || !SQL_SUCCEEDED(SQLFetch(stmt)) ||
      !SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, NULL)) || value != 1) {
    report("parent", "opening the cursor", SQL_HANDLE_STMT, stmt);
    return 1;
  }
  return 0;
}

/* Reads the cursor's rows after the first: 2 .. kCursorRows, each once, in order. */
static int finish_cursor(SQLHSTMT stmt, int round) {
  SQLINTEGER value = 0, next = 2;
  SQLRETURN rc;
  while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
    if (!SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, NULL)) || value != next) {
      printf("FAIL: round %d: the parent's cursor read %d where %d was due\n", round, (int)value, (int)next);
      SQLCloseCursor(stmt);
      return 1;
    }
    ++next;
  }
  if (rc != SQL_NO_DATA) {
    report("parent", "reading the rest of its cursor", SQL_HANDLE_STMT, stmt);
    return 1;
  }
  SQLCloseCursor(stmt);
  if (next == kCursorRows + 1) return 0;
  printf("FAIL: round %d: the parent's cursor ended after row %d of %d\n", round, (int)next - 1, kCursorRows);
  return 1;
}

/* What a child must not do with its parent's connection, whose session the
 * parent's open cursor `cursor` holds: each call is refused before a byte is
 * sent (else the parent's reading of its cursor, after the child, fails).
 * Answers 0 when each was. */
static int use_inherited(const char* who, SQLHDBC dbc, SQLHSTMT cursor, pid_t parent) {
  SQLHSTMT stmt;
  SQLUINTEGER dead = SQL_CD_FALSE;
  SQLRETURN rc;
  int failed = 0, rows;
  /* Asked first, before any call failed on it. */
  if (!SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, NULL)) || dead != SQL_CD_TRUE) {
    printf("FAIL: %s: the parent's connection is not dead here (%u)\n", who, (unsigned)dead);
    failed = 1;
  }
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
    report(who, "SQLAllocHandle(STMT) on the parent's connection", SQL_HANDLE_DBC, dbc);
    return 1;
  }
  failed |= refused(who, "SQLExecDirect", SQLExecDirect(stmt, (SQLCHAR*)"SELECT 1", SQL_NTS), SQL_HANDLE_STMT, stmt,
                    parent);
  rc = SQLPrepare(stmt, (SQLCHAR*)"SELECT 2", SQL_NTS);
  if (SQL_SUCCEEDED(rc)) rc = SQLExecute(stmt);
  failed |= refused(who, "SQLPrepare and SQLExecute", rc, SQL_HANDLE_STMT, stmt, parent);
  SQLFreeStmt(stmt, SQL_CLOSE);
  failed |= refused(who, "SQLTables", SQLTables(stmt, NULL, 0, NULL, 0, (SQLCHAR*)"fork_kept", SQL_NTS, NULL, 0),
                    SQL_HANDLE_STMT, stmt, parent);
  failed |= refused(who, "SQLSetConnectAttr(SQL_ATTR_CURRENT_CATALOG)",
                    SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, (SQLPOINTER) "master", SQL_NTS), SQL_HANDLE_DBC,
                    dbc, parent);
  /* The rows the parent had taken in before the fork are read here; the
   * first fetch that has to read from the session is refused. */
  for (rows = 0; (rc = SQLFetch(cursor)) == SQL_SUCCESS && rows < kCursorRows; ++rows) {
  }
  failed |= refused(who, "reading the parent's cursor", rc, SQL_HANDLE_STMT, cursor, parent);
  if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_STMT, stmt))) {
    report(who, "freeing its statement on the parent's connection", SQL_HANDLE_STMT, stmt);
    failed = 1;
  }
  return failed;
}

/* What a Python or Perl child does with its parent's handles at its normal
 * exit; nothing of it may reach the parent's session. Answers 0 when each
 * call answered as it should. */
static int free_inherited(const char* who, SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, int manual, pid_t parent) {
  int failed = 0;
  if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_STMT, stmt))) {
    report(who, "freeing the inherited statement", SQL_HANDLE_STMT, stmt);
    failed = 1;
  }
  /* The parent's open transaction is the parent's: its rollback is refused here. */
  if (manual)
    failed |= refused(who, "the rollback", SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_HANDLE_DBC, dbc, parent);
  if (!SQL_SUCCEEDED(SQLDisconnect(dbc))) {
    report(who, "disconnecting the inherited connection", SQL_HANDLE_DBC, dbc);
    failed = 1;
  }
  if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_DBC, dbc))) {
    report(who, "freeing the inherited connection", SQL_HANDLE_DBC, dbc);
    failed = 1;
  }
  if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_ENV, env))) {
    report(who, "freeing the inherited environment", SQL_HANDLE_ENV, env);
    failed = 1;
  }
  return failed;
}

static double seconds_since(const struct timespec* start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Waits for the child, polling, up to the bound: 1 when it ended with status 0. */
static int child_ends(pid_t child, int round) {
  struct timespec start, pause = {0, 5 * 1000 * 1000};
  int status = 0;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) {
      printf("FAIL: child %d: waitpid failed\n", round);
      return 0;
    }
    if (seconds_since(&start) > kChildBoundSeconds) {
      printf("FAIL: child %d did not end within %d s (killed)\n", round, kChildBoundSeconds);
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return 0;
    }
    nanosleep(&pause, NULL);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    printf("FAIL: child %d ended with status 0x%x\n", round, status);
    return 0;
  }
  return 1;
}

/* The parent's row of a manual-commit round, committed after the child ended. */
static int commit_kept_row(SQLHDBC dbc, int round, int* kept) {
  SQLINTEGER count = 0;
  int failed = 0;
  if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT))) {
    report("parent", "commit", SQL_HANDLE_DBC, dbc);
    failed = 1;
  }
  ++*kept;
  failed |= run("parent", dbc, "SELECT COUNT(*) FROM fork_kept", &count);
  if (!failed && count != *kept) {
    printf("FAIL: round %d: %d rows committed, %d kept\n", round, *kept, (int)count);
    failed = 1;
  }
  SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
  return failed;
}

int main(int argc, char** argv) {
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT cursor;
  int children, round, ended = 0, failures = 0, kept = 0;
  if (argc != 3 || (children = atoi(argv[2])) <= 0) {
    fprintf(stderr, "usage: fork_app <connection string> <children>\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IONBF, 0); /* a child's exit flushes no copy of the parent's output */
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  if (connect_and_query("parent", env, argv[1], &dbc) != 0) return 1;
  run("parent", dbc, "DROP TABLE IF EXISTS fork_kept", NULL);
  if (run("parent", dbc, "CREATE TABLE fork_kept (round int)", NULL) != 0) return 1;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &cursor);
  for (round = 1; round <= children; ++round) {
    const int manual = round % 2 == 0;
    const pid_t parent = getpid();
    char insert[64];
    pid_t child;
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)(SQLULEN)(manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON),
                      0);
    failures += query("parent before a fork", dbc);
    snprintf(insert, sizeof insert, "INSERT INTO fork_kept VALUES (%d)", round);
    if (manual) failures += run("parent", dbc, insert, NULL);
    if (open_cursor(cursor) != 0) return 1;
    child = fork();
    if (child < 0) {
      printf("FAIL: fork failed\n");
      return 1;
    }
    if (child == 0) {
      SQLHDBC own;
      char who[32];
      int failed;
      snprintf(who, sizeof who, "child %d", round);
      failed = use_inherited(who, dbc, cursor, parent);
      /* (Not while the parent's transaction is open: the test server's
       * database takes no other session's statement behind an open write.) */
      if (!manual) {
        if (connect_and_query(who, env, argv[1], &own) != 0) exit(1);
        disconnect(own);
      }
      failed |= free_inherited(who, env, dbc, cursor, manual, parent);
      exit(failed);
    }
    ended += child_ends(child, round);
    failures += finish_cursor(cursor, round);
    if (manual) failures += commit_kept_row(dbc, round, &kept);
  }
  failures += children - ended;
  SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)(SQLULEN)SQL_AUTOCOMMIT_ON, 0);
  failures += query("parent after the children", dbc);
  SQLFreeHandle(SQL_HANDLE_STMT, cursor);
  disconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  printf("%d of %d children ended\n", ended, children);
  return failures == 0 ? 0 : 1;
}
