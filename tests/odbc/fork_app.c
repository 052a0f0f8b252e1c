/* A program that uses the driver, then forks workers that use it too, as a
 * pre-forking server or a Perl program that connects and forks does: the
 * parent connects and runs SELECT 1 with a query time-out (so the driver's
 * deadline service has a thread waiting when it forks), then forks children one
 * after another; each connects on the inherited environment, runs the same,
 * disconnects and calls exit(0), which runs the driver's exit handlers. Every
 * child must end within a bound (one that does not is killed and counted), and
 * the parent's connection still works afterwards.
 *
 * Usage: fork_app <connection string> <children>
 * Prints "FAIL: ..." for each fault; the exit status is 1 when there is one. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A query time-out shorter than the login's (15 s): each statement's deadline
 * wakes the service's waiting thread, so the parent's thread is a waiter of
 * the service's condition variable at every fork. */
enum { kQueryTimeout = 5, kChildBoundSeconds = 30 };

/* The first diagnostic record's state and text of a failed call. */
static void report(const char* who, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
  SQLCHAR state[6] = "", message[512] = "";
  SQLINTEGER native;
  SQLSMALLINT length;
  SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
  printf("FAIL: %s: %s failed: %s %s\n", who, what, (const char*)state, (const char*)message);
}

/* Runs SELECT 1 under a query time-out on `dbc`. Answers 0 on success. */
static int query(const char* who, SQLHDBC dbc) {
  SQLHSTMT stmt;
  SQLINTEGER one = 0;
  SQLLEN indicator = 0;
  int failed = 0;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
    report(who, "SQLAllocHandle(STMT)", SQL_HANDLE_DBC, dbc);
    return 1;
  }
  SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, (SQLPOINTER)(SQLULEN)kQueryTimeout, 0);
  if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)"SELECT 1", SQL_NTS)) || !SQL_SUCCEEDED(SQLFetch(stmt)) ||
      !SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &one, 0, &indicator))) {
    report(who, "SELECT 1", SQL_HANDLE_STMT, stmt);
    failed = 1;
  } else if (one != 1) {
    printf("FAIL: %s: SELECT 1 read %d\n", who, (int)one);
    failed = 1;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return failed;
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

int main(int argc, char** argv) {
  SQLHENV env;
  SQLHDBC dbc;
  int children, round, ended = 0, failures = 0;
  if (argc != 3 || (children = atoi(argv[2])) <= 0) {
    fprintf(stderr, "usage: fork_app <connection string> <children>\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IONBF, 0); /* a child's exit flushes no copy of the parent's output */
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  if (connect_and_query("parent", env, argv[1], &dbc) != 0) return 1;
  for (round = 1; round <= children; ++round) {
    pid_t child;
    failures += query("parent before a fork", dbc);
    child = fork();
    if (child < 0) {
      printf("FAIL: fork failed\n");
      return 1;
    }
    if (child == 0) {
      SQLHDBC own;
      char who[32];
      snprintf(who, sizeof who, "child %d", round);
      if (connect_and_query(who, env, argv[1], &own) != 0) exit(1);
      disconnect(own);
      exit(0);
    }
    ended += child_ends(child, round);
  }
  failures += children - ended;
  failures += query("parent after the children", dbc);
  disconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  printf("%d of %d children ended\n", ended, children);
  return failures == 0 ? 0 : 1;
}
