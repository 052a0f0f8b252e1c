// Many threads through unixODBC's Driver Manager (registered with Threading = 0,
// so it adds no locks of its own) on one shared environment: connections made
// and freed at once, statements cancelled from other threads while they run or
// fetch, SQLEndTran on the environment beside them, a dropped connection.
// Built and run also under ThreadSanitizer (scripts/build.sh tsan, ctest label
// "concurrency").
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TdsTestServer.h"
#include "odbc/FaultProxy.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

std::string FirstState(SQLSMALLINT handleType, SQLHANDLE handle) {
  auto records = ReadDiagnostics(&SQLGetDiagRecW, handleType, handle);
  return records.empty() ? "00000" : records[0].State;
}

std::string FirstMessage(SQLSMALLINT handleType, SQLHANDLE handle) {
  auto records = ReadDiagnostics(&SQLGetDiagRecW, handleType, handle);
  return records.empty() ? "" : records[0].Message;
}

// The driver's own SQLCancel, for the cancellers. unixODBC's SQLCancel clears the
// statement's diagnostics as it enters, without a lock at Threading = 0, while the
// statement's thread may be clearing or filling them in a call of its own: libodbc
// then frees the same records twice. Past the Driver Manager, the cancels reach what
// this test checks, the driver, at any moment; the Driver Manager's SQLCancel from
// another thread is checked where it cannot race (the statements tests).
using TCancel = SQLRETURN (*)(SQLHSTMT);
TCancel DriverCancel() {
  void* driver = dlopen(TARNELL_DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
  return driver ? reinterpret_cast<TCancel>(dlsym(driver, "SQLCancel")) : nullptr;
}

// The driver's own SQLEndTran, for an environment's transactions: unixODBC ends
// them connection by connection itself, never passing the environment on.
using TEndTran = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
TEndTran DriverEndTran() {
  void* driver = dlopen(TARNELL_DRIVER_PATH, RTLD_NOW | RTLD_NOLOAD);
  return driver ? reinterpret_cast<TEndTran>(dlsym(driver, "SQLEndTran")) : nullptr;
}

std::u16string ConnectionText(int port, const std::string& database) {
  return Wide("DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(port) +
              ";UID=tarnell;PWD=Tarnell-Test-1;Database=" + database);
}

// What the threads of a test saw that they should not have: collected under a
// lock and checked on the main thread (gtest's assertions stay there).
class TFaults {
 public:
  void Add(std::string fault) {
    std::lock_guard guard(FLock);
    if (FItems.size() < 20) FItems.push_back(std::move(fault));
  }
  std::vector<std::string> Items() {
    std::lock_guard guard(FLock);
    return FItems;
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FItems;
};

// One connection of a worker thread with its statement.
struct TSession {
  SQLHDBC Dbc = SQL_NULL_HDBC;
  SQLHSTMT Stmt = SQL_NULL_HSTMT;
  SQLHSTMT DriverStmt = SQL_NULL_HSTMT;  // the driver's handle behind Stmt

  bool Open(SQLHENV env, int port, TFaults& faults, const std::string& database = "tarnell") {
    if (SQLAllocHandle(SQL_HANDLE_DBC, env, &Dbc) != SQL_SUCCESS) {
      faults.Add("SQLAllocHandle(DBC) failed: " + FirstState(SQL_HANDLE_ENV, env));
      return false;
    }
    std::u16string text = ConnectionText(port, database);
    if (!SQL_SUCCEEDED(SQLDriverConnectW(Dbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr,
                                         SQL_DRIVER_NOPROMPT))) {
      faults.Add("connect failed: " + FirstState(SQL_HANDLE_DBC, Dbc));
      return false;
    }
    if (SQLAllocHandle(SQL_HANDLE_STMT, Dbc, &Stmt) != SQL_SUCCESS) {
      faults.Add("SQLAllocHandle(STMT) failed: " + FirstState(SQL_HANDLE_DBC, Dbc));
      return false;
    }
    DriverStmt = Stmt;  // in: the Driver Manager's handle; out: the driver's
    if (SQLGetInfo(Dbc, SQL_DRIVER_HSTMT, &DriverStmt, sizeof DriverStmt, nullptr) != SQL_SUCCESS) {
      faults.Add("SQLGetInfo(SQL_DRIVER_HSTMT) failed: " + FirstState(SQL_HANDLE_DBC, Dbc));
      return false;
    }
    return true;
  }
  void Close(TFaults& faults) {
    if (Stmt && SQLFreeHandle(SQL_HANDLE_STMT, Stmt) != SQL_SUCCESS) faults.Add("SQLFreeHandle(STMT) failed");
    if (Dbc) {
      SQLDisconnect(Dbc);
      if (SQLFreeHandle(SQL_HANDLE_DBC, Dbc) != SQL_SUCCESS) faults.Add("SQLFreeHandle(DBC) failed");
    }
    Stmt = SQL_NULL_HSTMT;
    Dbc = SQL_NULL_HDBC;
  }
  SQLRETURN Exec(const std::string& sql) {
    std::u16string text = Wide(sql);
    return SQLExecDirectW(Stmt, Sql(text), SQL_NTS);
  }
  // Runs `sql` and reads every row: "ok"; "cancelled execute" or "cancelled
  // fetch" (HY008: a cancel stopped the running call); "closed" (24000 at a
  // fetch: a cancel that met no running call closed the cursor between two
  // fetches); or what went wrong. `afterFetch` runs after each fetch that brought rows.
  std::string RunToEnd(const std::string& sql, const std::function<void()>& afterFetch = {}) {
    SQLFreeStmt(Stmt, SQL_CLOSE);
    SQLRETURN rc = Exec(sql);
    if (rc == SQL_ERROR) return Outcome("execute");
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return "execute returned " + std::to_string(rc);
    while ((rc = SQLFetch(Stmt)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
      if (afterFetch) afterFetch();
    if (rc == SQL_ERROR) return Outcome("fetch");
    if (rc != SQL_NO_DATA) return "fetch returned " + std::to_string(rc);
    return "ok";
  }
  std::string Outcome(const std::string& step) {
    const std::string state = FirstState(SQL_HANDLE_STMT, Stmt);
    if (state == "HY008") return "cancelled " + step;
    if (step == "fetch" && state == "24000") return "closed";
    return step + " failed with " + state + " " + FirstMessage(SQL_HANDLE_STMT, Stmt);
  }
  // A cancel ended the run, stopping a call or closing the cursor between two.
  static bool Stopped(const std::string& outcome) { return outcome.starts_with("cancelled") || outcome == "closed"; }
};

class Concurrency : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    ServerSuite::SetUpTestSuite();
    // A table of 100 rows; its cross join streams 10,000.
    TFaults faults;
    SQLHENV env = NewEnvironment();
    TSession session;
    ASSERT_TRUE(session.Open(env, Server->port(), faults));
    std::string values;
    for (int i = 1; i <= 100; ++i) values += (i > 1 ? "," : "") + ("(" + std::to_string(i) + ", 'row')");
    ASSERT_EQ(session.Exec("CREATE TABLE numbers (n int, s varchar(20))"), SQL_SUCCESS);
    ASSERT_EQ(session.Exec("INSERT INTO numbers VALUES " + values), SQL_SUCCESS);
    session.Close(faults);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }

  static SQLHENV NewEnvironment() {
    SQLHENV env = SQL_NULL_HENV;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    EXPECT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, Int(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    return env;
  }

  void SetUp() override { FEnv = NewEnvironment(); }
  void TearDown() override { EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, FEnv), SQL_SUCCESS); }

  SQLHENV FEnv = SQL_NULL_HENV;
};

// Thirty-two threads make, use and free connections on one environment at
// once, and keep allocating and freeing connections that never connect: the
// environment's list of connections and its diagnostics stay whole.
TEST_F(Concurrency, ConnectionsOnOneEnvironment) {
  constexpr int Threads = 32;
  TFaults faults;
  std::latch start(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
          SQLHDBC dbc = SQL_NULL_HDBC;
          if (SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc) != SQL_SUCCESS) faults.Add("bare SQLAllocHandle failed");
          SQLINTEGER version = 0;
          if (SQLGetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr) != SQL_SUCCESS ||
              version != SQL_OV_ODBC3)
            faults.Add("SQLGetEnvAttr failed");
          if (SQLFreeHandle(SQL_HANDLE_DBC, dbc) != SQL_SUCCESS) faults.Add("bare SQLFreeHandle failed");
        }
        TSession session;
        if (session.Open(FEnv, Server->port(), faults)) {
          const std::string outcome = session.RunToEnd("SELECT n, s FROM numbers");
          if (outcome != "ok") faults.Add("query: " + outcome);
        }
        session.Close(faults);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.Items(), std::vector<std::string>{});
}

// SQLEndTran on the environment commits again and again while eight threads
// insert rows in manual-commit mode, each on a connection of its own: every
// connection's transaction is ended between two of its calls, never inside
// one, so every insert succeeds, every commit answers SQL_SUCCESS, and every
// row is committed.
TEST_F(Concurrency, EnvironmentEndTranBesideStatements) {
  constexpr int Threads = 8;
  constexpr int Rows = 40;
  const TEndTran endTran = DriverEndTran();
  ASSERT_NE(endTran, nullptr);
  // A database for each thread: the server's transactions lock a database for writing.
  tds::ServerConfig config;
  for (int t = 0; t < Threads; ++t) config.databases.push_back({"env" + std::to_string(t), ":memory:"});
  tds::TdsTestServer server(config);
  server.start();
  TFaults faults;
  std::vector<TSession> sessions(Threads);
  for (int t = 0; t < Threads; ++t) {
    ASSERT_TRUE(sessions[t].Open(FEnv, server.port(), faults, "env" + std::to_string(t))) << faults.Items()[0];
    ASSERT_EQ(sessions[t].Exec("CREATE TABLE env_rows (n int)"), SQL_SUCCESS);
    ASSERT_EQ(SQLSetConnectAttr(sessions[t].Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_OFF), 0), SQL_SUCCESS);
  }
  SQLHENV driverEnv = SQL_NULL_HENV;
  ASSERT_EQ(SQLGetInfo(sessions[0].Dbc, SQL_DRIVER_HENV, &driverEnv, sizeof driverEnv, nullptr), SQL_SUCCESS);
  std::atomic<int> running{Threads};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < Rows; ++i) {
        if (sessions[t].Exec("INSERT INTO env_rows VALUES (" + std::to_string(i) + ")") != SQL_SUCCESS)
          faults.Add("insert: " + FirstState(SQL_HANDLE_STMT, sessions[t].Stmt) + " " +
                     FirstMessage(SQL_HANDLE_STMT, sessions[t].Stmt));
      }
      running.fetch_sub(1);
    });
  int commits = 0;
  while (running.load() > 0) {
    if (endTran(SQL_HANDLE_ENV, driverEnv, SQL_COMMIT) != SQL_SUCCESS) faults.Add("environment commit failed");
    ++commits;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(endTran(SQL_HANDLE_ENV, driverEnv, SQL_COMMIT), SQL_SUCCESS);
  EXPECT_GT(commits, 0);
  for (TSession& session : sessions) {
    ASSERT_EQ(SQLSetConnectAttr(session.Dbc, SQL_ATTR_AUTOCOMMIT, Int(SQL_AUTOCOMMIT_ON), 0), SQL_SUCCESS);
    ASSERT_EQ(session.Exec("SELECT COUNT(*) FROM env_rows"), SQL_SUCCESS);
    SQLINTEGER count = -1;
    ASSERT_EQ(SQLFetch(session.Stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLGetData(session.Stmt, 1, SQL_C_SLONG, &count, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(count, Rows);
    SQLFreeStmt(session.Stmt, SQL_CLOSE);
    session.Close(faults);
  }
  server.stop();
  EXPECT_EQ(faults.Items(), std::vector<std::string>{});
}

// Eight threads run catalog functions at once, each on its own statement of
// one connection: server answers (SQLTablesW, SQLColumnsW) and results built
// in memory (SQLGetTypeInfoW) come whole to every thread.
TEST_F(Concurrency, CatalogCallsOnOneConnection) {
  constexpr int Threads = 8;
  TFaults faults;
  TSession shared;
  ASSERT_TRUE(shared.Open(FEnv, Server->port(), faults));
  auto rows = [&](SQLHSTMT stmt, SQLRETURN rc, const char* what) {
    if (rc != SQL_SUCCESS) {
      faults.Add(std::string(what) + " failed: " + FirstState(SQL_HANDLE_STMT, stmt));
      return -1;
    }
    int count = 0;
    while (SQLFetch(stmt) == SQL_SUCCESS) ++count;
    SQLFreeStmt(stmt, SQL_CLOSE);
    return count;
  };
  std::latch start(Threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t)
    threads.emplace_back([&] {
      SQLHSTMT stmt = SQL_NULL_HSTMT;
      if (SQLAllocHandle(SQL_HANDLE_STMT, shared.Dbc, &stmt) != SQL_SUCCESS) {
        faults.Add("SQLAllocHandle(STMT) failed");
        return;
      }
      std::u16string table = Wide("numbers");
      start.arrive_and_wait();
      for (int round = 0; round < 10; ++round) {
        if (rows(stmt, SQLTablesW(stmt, nullptr, 0, nullptr, 0, Sql(table), SQL_NTS, nullptr, 0), "SQLTablesW") != 1)
          faults.Add("SQLTablesW: not one row");
        if (rows(stmt, SQLColumnsW(stmt, nullptr, 0, nullptr, 0, Sql(table), SQL_NTS, nullptr, 0), "SQLColumnsW") != 2)
          faults.Add("SQLColumnsW: not two rows");
        if (rows(stmt, SQLGetTypeInfoW(stmt, SQL_ALL_TYPES), "SQLGetTypeInfoW") != 37)
          faults.Add("SQLGetTypeInfoW: not 37 rows");
      }
      if (SQLFreeHandle(SQL_HANDLE_STMT, stmt) != SQL_SUCCESS) faults.Add("SQLFreeHandle(STMT) failed");
    });
  for (auto& thread : threads) thread.join();
  shared.Close(faults);
  EXPECT_EQ(faults.Items(), std::vector<std::string>{});
}

// Twenty-four workers, each with its own connection, run waits and streamed
// results while eight threads cancel the workers' statements at random. Every
// execution and fetch either completes or ends with HY008 (a fetch after a
// cancel that came between two fetches finds the cursor closed: 24000), and
// SQLCancel always answers SQL_SUCCESS. While the cancels fly, runs of both statements
// (the wait, which a cancel mostly meets in its execution, and the streamed
// result, which it meets in its fetches: only a fetch the cancel stopped, HY008,
// counts there, not a cursor closed between two fetches) are both cancelled and completed:
// after their first sixty the cancels aim at half of the workers only, until
// each of these has been seen (on a loaded machine every run under cancels
// at any worker may be stopped). Every connection runs a streamed result to
// its end afterwards.
TEST_F(Concurrency, CancelAcrossThreads) {
  constexpr int Workers = 24;
  constexpr int Cancellers = 8;
  constexpr int CancelsEach = 60;      // at any worker
  constexpr int MaxCancelsEach = 600;  // then at the first half, until every outcome was seen
  const char* const Statements[2] = {"WAITFOR DELAY '00:00:00.150'; SELECT n FROM numbers",
                                     "SELECT a.n, b.s FROM numbers a CROSS JOIN numbers b"};
  const TCancel cancel = DriverCancel();
  ASSERT_NE(cancel, nullptr) << dlerror();
  TFaults faults;
  std::vector<TSession> sessions(Workers);
  std::vector<std::atomic<bool>> ready(Workers);
  // Runs of each statement that ended while the cancellers were still at work.
  std::atomic<int> cancelled[2] = {0, 0}, completed[2] = {0, 0};
  const auto allSeen = [&] {
    return cancelled[0] > 0 && cancelled[1] > 0 && completed[0] > 0 && completed[1] > 0;
  };
  std::latch opened(Workers + Cancellers), cancellingDone(Cancellers);
  std::vector<std::thread> threads;
  for (int w = 0; w < Workers; ++w)
    threads.emplace_back([&, w] {
      TSession& session = sessions[w];
      ready[w] = session.Open(FEnv, Server->port(), faults);
      opened.arrive_and_wait();
      for (int round = 0; ready[w] && !cancellingDone.try_wait(); ++round) {
        const int kind = (round + w) % 2;
        const std::string outcome = session.RunToEnd(Statements[kind]);
        const bool amongCancels = !cancellingDone.try_wait();
        if (outcome == "cancelled fetch" || (kind == 0 && outcome == "cancelled execute"))
          cancelled[kind] += amongCancels;
        else if (outcome == "ok") completed[kind] += amongCancels;
        else if (!TSession::Stopped(outcome)) faults.Add(std::string(Statements[kind]) + ": " + outcome);
      }
      // The statements stay until no canceller can reach them.
      cancellingDone.wait();
      if (ready[w]) {
        const std::string outcome = session.RunToEnd(Statements[1]);
        if (outcome != "ok") faults.Add("after the cancels: " + outcome);
      }
      session.Close(faults);
    });
  for (int c = 0; c < Cancellers; ++c)
    threads.emplace_back([&, c] {
      std::mt19937 random(1234 + c);
      opened.arrive_and_wait();
      for (int i = 0; i < MaxCancelsEach && (i < CancelsEach || !allSeen()); ++i) {
        // Any statement of those aimed at, so two cancels may meet on one.
        const int w = static_cast<int>(random() % (i < CancelsEach ? Workers : Workers / 2));
        if (ready[w]) {
          const SQLRETURN rc = cancel(sessions[w].DriverStmt);
          if (rc != SQL_SUCCESS) faults.Add("SQLCancel returned " + std::to_string(rc));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 15));
      }
      cancellingDone.count_down();
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.Items(), std::vector<std::string>{});
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(Statements[kind]);
    EXPECT_GT(cancelled[kind].load(), 0);
    EXPECT_GT(completed[kind].load(), 0);
  }
}

// Workers fetch a streamed cross join in bound rowsets of eight rows while a
// thread of each cancels its statement at random moments of most runs; each run
// is followed at once by a new execution on the same statement. Whatever the
// cancel met (the request being written, the token reader stopping at the first
// row, the rowset being filled, the close that drops the rest), the session
// stays in step: a run ends with HY008 (24000 where the cancel came between two
// fetches) or with all of its rows, and the next execution always runs.
TEST_F(Concurrency, CancelRacingBoundFetches) {
  constexpr int Workers = 4;
  constexpr int Rounds = 30;
  constexpr SQLLEN Rowset = 8;
  const TCancel cancel = DriverCancel();
  ASSERT_NE(cancel, nullptr) << dlerror();
  TFaults faults;
  std::atomic<int> cancelled{0}, completed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < Workers; ++w)
    threads.emplace_back([&, w] {
      TSession session;
      if (!session.Open(FEnv, Server->port(), faults)) return;
      SQLINTEGER n[Rowset];
      char s[Rowset][24];
      SQLLEN nLength[Rowset], sLength[Rowset];
      SQLULEN fetched = 0;
      if (SQLSetStmtAttrW(session.Stmt, SQL_ATTR_ROW_ARRAY_SIZE, Int(Rowset), 0) != SQL_SUCCESS ||
          SQLSetStmtAttrW(session.Stmt, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0) != SQL_SUCCESS ||
          SQLBindCol(session.Stmt, 1, SQL_C_SLONG, n, sizeof n[0], nLength) != SQL_SUCCESS ||
          SQLBindCol(session.Stmt, 2, SQL_C_CHAR, s, sizeof s[0], sLength) != SQL_SUCCESS) {
        faults.Add("binding failed: " + FirstState(SQL_HANDLE_STMT, session.Stmt));
        session.Close(faults);
        return;
      }
      // The canceller aims at each round's start, where the request is written and
      // its first packet read, and spreads its cancels from there into the rows;
      // one round in four it leaves alone.
      std::atomic<int> started{0};
      std::atomic<bool> done{false};
      std::thread canceller([&] {
        std::mt19937 random(77 + w);
        int seen = 0;
        while (!done) {
          if (started == seen) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            continue;
          }
          seen = started;
          if (random() % 4 == 0) continue;
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
          const SQLRETURN rc = cancel(session.DriverStmt);
          if (rc != SQL_SUCCESS) faults.Add("SQLCancel returned " + std::to_string(rc));
        }
      });
      for (int round = 1; round <= Rounds; ++round) {
        started = round;
        SQLULEN rows = 0;
        const std::string outcome =
            session.RunToEnd("SELECT a.n, b.s FROM numbers a CROSS JOIN numbers b", [&] { rows += fetched; });
        if (TSession::Stopped(outcome)) ++cancelled;
        else if (outcome == "ok" && rows == 10000) ++completed;
        else faults.Add("round " + std::to_string(round) + ": " + outcome + " after " + std::to_string(rows) + " rows");
      }
      done = true;
      canceller.join();
      const std::string outcome = session.RunToEnd("SELECT n, s FROM numbers");
      if (outcome != "ok") faults.Add("after the cancels: " + outcome);
      session.Close(faults);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.Items(), std::vector<std::string>{});
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_GT(completed.load(), 0);
}

// The server goes away under an open connection: the next statement fails
// with 08S01 (communication link failure), as pools and pyodbc expect, and
// from then on the connection reads as dead (SQL_ATTR_CONNECTION_DEAD), which
// is how a pool tells it from a live one.
TEST_F(Concurrency, DroppedConnectionIs08S01) {
  tds::ServerConfig config;
  config.databases = {{"tarnell", ":memory:"}};
  tds::TdsTestServer server(config);
  server.start();
  TFaults faults;
  TSession session;
  ASSERT_TRUE(session.Open(FEnv, server.port(), faults)) << faults.Items()[0];
  const auto dead = [&] {
    SQLUINTEGER value = 9;
    EXPECT_EQ(SQLGetConnectAttrW(session.Dbc, SQL_ATTR_CONNECTION_DEAD, &value, 0, nullptr), SQL_SUCCESS);
    return value;
  };
  ASSERT_EQ(session.RunToEnd("SELECT 1"), "ok");
  EXPECT_EQ(dead(), SQLUINTEGER(SQL_CD_FALSE));
  server.stop();
  // The failure found by the first statement, and the one after it.
  for (const char* sql : {"SELECT 2", "SELECT 3"}) {
    const std::string outcome = session.RunToEnd(sql);
    EXPECT_EQ(outcome.substr(0, 25), "execute failed with 08S01") << outcome;
    EXPECT_EQ(dead(), SQLUINTEGER(SQL_CD_TRUE)) << sql;
  }
  session.Close(faults);
}

// The link drops under a statement while another thread keeps cancelling it,
// and the statement goes on calling on the dead connection: a cancel whose
// attention cannot be written is no failure of SQLCancel (it answers
// SQL_SUCCESS and the process goes on), and the statement's calls fail with
// 08S01, or HY008 where a cancel came first.
TEST_F(Concurrency, CancelOnADroppedConnection) {
  constexpr int Rounds = 30;
  constexpr int CallsAfterTheDrop = 200;
  const TCancel cancel = DriverCancel();
  ASSERT_NE(cancel, nullptr) << dlerror();
  TFaultProxy proxy(Server->port());
  TFaults faults;
  long long opened = 0;
  {
    TSession session;
    ASSERT_TRUE(session.Open(FEnv, proxy.Port(), faults)) << faults.Items()[0];
    opened = proxy.ServerBytes();
    session.Close(faults);
  }
  // The link drops in the middle of the first answer after the connect.
  proxy.Arm({opened + 5, -1});
  for (int round = 0; round < Rounds; ++round) {
    TSession session;
    ASSERT_TRUE(session.Open(FEnv, proxy.Port(), faults)) << faults.Items()[0];
    std::atomic<bool> done{false};
    std::thread canceller([&, round] {
      // Cancels at random moments, so some meet a request written on the dead link.
      std::mt19937 random(round);
      while (!done) {
        const SQLRETURN rc = cancel(session.DriverStmt);
        if (rc != SQL_SUCCESS) faults.Add("SQLCancel returned " + std::to_string(rc));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
      }
    });
    std::vector<std::string> outcomes{session.RunToEnd("WAITFOR DELAY '00:00:00.050'; SELECT n FROM numbers")};
    for (int i = 0; i < CallsAfterTheDrop; ++i) outcomes.push_back(session.RunToEnd("SELECT 1"));
    done = true;
    canceller.join();
    for (size_t i = 0; i < outcomes.size(); ++i)
      if (!TSession::Stopped(outcomes[i]) && outcomes[i].find("failed with 08S01") == std::string::npos)
        faults.Add("round " + std::to_string(round) + ", call " + std::to_string(i) + ": " + outcomes[i]);
    session.Close(faults);
  }
  EXPECT_EQ(faults.Items(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnell::test
