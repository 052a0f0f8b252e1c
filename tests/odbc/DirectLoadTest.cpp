// The driver's exports called directly (dlopen), for what a Driver Manager
// would otherwise answer itself: handle checks, sequence errors, environment
// attributes, the not-yet-built exports, and reading diagnostics; and a
// connect through a data source on a thread with a small stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "TdsTestServer.h"
#include "odbc/BatchShapes.h"
#include "odbc/DriverLibrary.h"

namespace tarnell::test {
namespace {

// Loads the driver library and calls its ODBC exports through a table of functions, checking
// return codes, diagnostics and the exact contents of output buffers. One library and one table
// serve the whole suite, while each test makes its own environments, which the fixture frees
// afterwards. Tests that need results start a server inside the process, connect a statement to
// it, and release statement, connection and server in that order. As nothing stands between test
// and driver, calls out of sequence and handles of the wrong kind reach the driver itself.
const std::string NotImplemented = "[Norvane][ODBC]Optional feature not implemented";

// The library and its function table are static and live as long as the suite; the environments
// belong to one test. A test may leave an unconnected connection behind, because freeing an
// environment takes its connections with it.
class DirectLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The table is built from the loaded library, so the library has to come first.
    Library = std::make_unique<TDriverLibrary>(TARNELL_DRIVER_PATH);
    Api = std::make_unique<TDriverApi>(*Library);
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the table refers to functions inside the library and must not
    // outlive it.
    Api.reset();
    Library.reset();
  }
  void TearDown() override {
    // Frees just the environments made by NewEnvironment. A test that frees an environment itself
    // must allocate it directly, or it would be freed a second time here.
    for (SQLHENV env : FEnvironments) Api->SQLFreeHandle(SQL_HANDLE_ENV, env);
  }

  // A new environment, freed after the test; version 0 leaves SQL_ATTR_ODBC_VERSION unset.
  SQLHENV NewEnvironment(SQLINTEGER version = SQL_OV_ODBC3) {
    SQLHENV env = SQL_NULL_HENV;
    EXPECT_EQ(Api->SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    if (version) {
      // ODBC passes integer attributes in the pointer argument itself, so the number is widened to
      // pointer size and cast, not passed by address.
      EXPECT_EQ(Api->SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQLLEN(version)), 0),
                SQL_SUCCESS);
    }
    FEnvironments.push_back(env);
    return env;
  }

  // Expects success, so `env` must already have a version set; with version 0 the driver refuses
  // the allocation.
  SQLHDBC NewConnection(SQLHENV env) {
    SQLHDBC dbc = SQL_NULL_HDBC;
    EXPECT_EQ(Api->SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    return dbc;
  }

  // Reads the records that the last call on this handle left. Reading does not change them, so a
  // test may call this repeatedly.
  static std::vector<TDiagRecord> Diag(SQLSMALLINT type, SQLHANDLE handle) {
    return ReadDiagnostics(Api->SQLGetDiagRecW, type, handle);
  }

  // Connects `dbc` to the test server on `port` (database tarnell) and
  // allocates a statement on it; null when either fails.
  static SQLHSTMT ConnectedStatement(SQLHDBC dbc, int port) {
    std::u16string text = Wide("Server=127.0.0.1;Port=" + std::to_string(port) +
                               ";UID=tarnell;PWD=Tarnell-Test-1;Database=tarnell");
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    const SQLRETURN connected =
        Api->SQLDriverConnectW(dbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    EXPECT_TRUE(SQL_SUCCEEDED(connected));
    if (SQL_SUCCEEDED(connected)) {
      // Allocated only after a successful connect, since the driver refuses statements on a closed
      // connection. Otherwise `stmt` stays null, which callers must check before using it.
      EXPECT_EQ(Api->SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    }
    return stmt;
  }

  // A test server over an in-memory database "tarnell", started.
  static std::unique_ptr<tds::TdsTestServer> StartMemoryServer() {
    tds::ServerConfig config;
    // The name matches the Database keyword that ConnectedStatement sends. The data lives in
    // memory, so each server starts empty.
    config.databases = {{"tarnell", ":memory:"}};
    auto server = std::make_unique<tds::TdsTestServer>(config);
    server->start();
    return server;
  }

  // Leaves one HYC00 record on the environment.
  static void RecordHYC00(SQLHENV env) {
    SQLINTEGER value = 0;
    // Connection pooling is an attribute the driver refuses, which makes this read a simple way to
    // plant a known record. Tests then check that other calls leave that record alone.
    ASSERT_EQ(Api->SQLGetEnvAttr(env, SQL_ATTR_CONNECTION_POOLING, &value, 0, nullptr), SQL_ERROR);
  }

  static std::unique_ptr<TDriverLibrary> Library;
  static std::unique_ptr<TDriverApi> Api;

 private:
  std::vector<SQLHENV> FEnvironments;
};

std::unique_ptr<TDriverLibrary> DirectLoad::Library;
std::unique_ptr<TDriverApi> DirectLoad::Api;

TEST_F(DirectLoad, EveryExportResolves) {
  std::ifstream names(TARNELL_EXPORTS_FILE);
  std::string name;
  int count = 0;
  while (std::getline(names, name)) {
    ++count;
    // The name is looked up exactly as the line gives it, so the list needs one bare name to a
    // line.
    EXPECT_NE(Library->Symbol(name.c_str()), nullptr) << name;
  }
  // If the list could not be opened, the loop would run zero times and the test would pass without
  // checking anything.
  EXPECT_GT(count, 0) << "no names read from " << TARNELL_EXPORTS_FILE;
}

TEST_F(DirectLoad, EnvironmentAttributes) {
  // Version 0 leaves the attribute unset, so the first case below can see the value an environment
  // starts with.
  SQLHENV env = NewEnvironment(0);
  struct Case {
    SQLINTEGER Attribute;
    SQLINTEGER Expected;
  };
  for (Case c : {Case{SQL_ATTR_ODBC_VERSION, 0}, Case{SQL_ATTR_CP_MATCH, SQL_CP_STRICT_MATCH},
                 Case{SQL_ATTR_OUTPUT_NTS, SQL_TRUE}}) {
    // -7 is none of the expected values, so an attribute that was not written cannot pass for a
    // correct one.
    SQLINTEGER value = -7;
    EXPECT_EQ(Api->SQLGetEnvAttr(env, c.Attribute, &value, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(value, c.Expected) << c.Attribute;
  }
  // A null value pointer is accepted: the call succeeds and has nowhere to write.
  EXPECT_EQ(Api->SQLGetEnvAttr(env, SQL_ATTR_ODBC_VERSION, nullptr, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLSetEnvAttr(env, SQL_ATTR_CP_MATCH, reinterpret_cast<SQLPOINTER>(SQL_CP_RELAXED_MATCH), 0),
            SQL_SUCCESS);
  EXPECT_EQ(Api->SQLSetEnvAttr(env, SQL_ATTR_OUTPUT_NTS, reinterpret_cast<SQLPOINTER>(SQL_FALSE), 0), SQL_SUCCESS);

  // Connection pooling is not offered.
  SQLINTEGER value = 0;
  EXPECT_EQ(Api->SQLGetEnvAttr(env, SQL_ATTR_CONNECTION_POOLING, &value, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(Api->SQLSetEnvAttr(env, SQL_ATTR_CONNECTION_POOLING, nullptr, 0), SQL_ERROR);
  // Both the read and the write above failed, yet one record remains: each call on the handle
  // replaces the records of the one before.
  ASSERT_EQ(Diag(SQL_HANDLE_ENV, env).size(), 1u);
  EXPECT_EQ(Diag(SQL_HANDLE_ENV, env)[0].Message, NotImplemented);
}

TEST_F(DirectLoad, RefusedVersionStaysStoredAndPermitsConnections) {
  SQLHENV env = NewEnvironment(0);
  // The call fails but the value is kept all the same. The rest of the test depends on that: the
  // version reads back as 3.80 and no longer counts as undeclared.
  EXPECT_EQ(Api->SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3_80), 0),
            SQL_ERROR);
  auto records = Diag(SQL_HANDLE_ENV, env);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "HY024");
  EXPECT_EQ(records[0].Message, "[Norvane][ODBC]Invalid attribute value");

  SQLINTEGER version = 0;
  EXPECT_EQ(Api->SQLGetEnvAttr(env, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(version, SQL_OV_ODBC3_80);
  // The check is inside the helper, which expects the allocation to succeed. On an environment
  // with no version it would be a sequence error.
  NewConnection(env);
}

TEST_F(DirectLoad, ConnectionBeforeOdbcVersionIsASequenceError) {
  SQLHENV env = NewEnvironment(0);
  // Starts as a non-null dummy, so that the null check below proves the driver cleared the output
  // on failure.
  SQLHDBC dbc = reinterpret_cast<SQLHDBC>(1);
  EXPECT_EQ(Api->SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_ERROR);
  EXPECT_EQ(dbc, nullptr);
  auto records = Diag(SQL_HANDLE_ENV, env);
  ASSERT_EQ(records.size(), 1u);
  // HY010; with no version declared (0, "2 or lower") the 2.x form is reported.
  EXPECT_EQ(records[0].State, "S1010");
  EXPECT_EQ(records[0].Message, "[Norvane][ODBC]Function sequence error");
}

TEST_F(DirectLoad, StateTextFollowsTheDeclaredVersion) {
  // The same refusal is provoked on two environments. Only the declared version differs, and with
  // it the spelling of the state.
  for (auto [version, state] : {std::pair{SQL_OV_ODBC2, "S1C00"}, std::pair{SQL_OV_ODBC3, "HYC00"}}) {
    SQLHENV env = NewEnvironment(static_cast<SQLINTEGER>(version));
    RecordHYC00(env);
    auto records = Diag(SQL_HANDLE_ENV, env);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, state);
    // Five characters of state and the terminating zero: the buffer is an exact fit, so the result
    // is plain success.
    SQLWCHAR field[6] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_ENV, env, 1, SQL_DIAG_SQLSTATE, field, sizeof field, &length),
              SQL_SUCCESS);
    EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(field)), state);
    // SQLGetDiagFieldW counts bytes and leaves out the zero: 5 characters of 2 bytes each are 10.
    EXPECT_EQ(length, 10);
  }
}

TEST_F(DirectLoad, WrongKindOrFreedHandleIsInvalidAndLeavesDiagnostics) {
  SQLHENV env = NewEnvironment();
  SQLHDBC dbc = NewConnection(env);
  // Plants HYC00 on the environment, and the next call plants HY009 on the connection by passing a
  // null connection string. The two states differ, so the check further down can tell whether
  // either handle's records were touched.
  RecordHYC00(env);
  ASSERT_EQ(Api->SQLDriverConnectW(dbc, nullptr, nullptr, 0, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT), SQL_ERROR);

  // An environment where a connection or statement belongs, and the reverse.
  SQLUSMALLINT supported = 0;
  // Each call below gets a live handle of another kind, or null. The driver has to compare the
  // kind, because the handle itself exists.
  EXPECT_EQ(Api->SQLGetFunctions(env, SQL_API_SQLALLOCHANDLE, &supported), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLDisconnect(env), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DBC, env), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLFetch(env), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLGetDiagRecW(SQL_HANDLE_DBC, env, 1, nullptr, nullptr, nullptr, 0, nullptr), SQL_INVALID_HANDLE);
  SQLINTEGER version = 0;
  EXPECT_EQ(Api->SQLGetEnvAttr(dbc, SQL_ATTR_ODBC_VERSION, &version, 0, nullptr), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_ENV, dbc), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLEndTran(SQL_HANDLE_ENV, dbc, SQL_COMMIT), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLGetDescFieldW(dbc, 1, SQL_DESC_COUNT, nullptr, 0, nullptr), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLGetEnvAttr(SQL_NULL_HENV, SQL_ATTR_ODBC_VERSION, nullptr, 0, nullptr), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_ENV, SQL_NULL_HENV), SQL_INVALID_HANDLE);

  // Still the planted records: a call that answers SQL_INVALID_HANDLE neither clears nor adds
  // diagnostics on the handle it was given.
  auto envRecords = Diag(SQL_HANDLE_ENV, env);
  ASSERT_EQ(envRecords.size(), 1u);
  EXPECT_EQ(envRecords[0].State, "HYC00");
  auto dbcRecords = Diag(SQL_HANDLE_DBC, dbc);
  ASSERT_EQ(dbcRecords.size(), 1u);
  EXPECT_EQ(dbcRecords[0].State, "HY009");

  // A freed handle, and the connections an environment took with it.
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
  // The freed value is still recognised as no longer valid, so a second free gives an error code
  // instead of touching released memory.
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLDisconnect(dbc), SQL_INVALID_HANDLE);
  SQLHENV other = SQL_NULL_HENV;
  // Allocated directly and not through NewEnvironment, because this test frees it and the fixture
  // would otherwise free it again.
  ASSERT_EQ(Api->SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &other), SQL_SUCCESS);
  Api->SQLSetEnvAttr(other, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC child = NewConnection(other);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_ENV, other), SQL_SUCCESS);
  // `child` was never freed by name; it became invalid when its environment was freed.
  EXPECT_EQ(Api->SQLDisconnect(child), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLGetEnvAttr(other, SQL_ATTR_ODBC_VERSION, nullptr, 0, nullptr), SQL_INVALID_HANDLE);
}

TEST_F(DirectLoad, UnknownHandleTypeIsAnErrorWithoutRecords) {
  SQLHENV env = NewEnvironment();
  SQLHANDLE out = SQL_NULL_HANDLE;
  // 99 is no handle type. The answer is SQL_ERROR and not SQL_INVALID_HANDLE, and the valid
  // environment passed along gets no record, as the check on its diagnostics below shows.
  EXPECT_EQ(Api->SQLAllocHandle(99, env, &out), SQL_ERROR);
  EXPECT_EQ(Api->SQLFreeHandle(99, env), SQL_ERROR);
  EXPECT_EQ(Api->SQLEndTran(99, env, SQL_COMMIT), SQL_ERROR);
  EXPECT_EQ(Api->SQLGetDiagRecW(99, env, 1, nullptr, nullptr, nullptr, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(Api->SQLGetDiagFieldW(0, env, 1, SQL_DIAG_NUMBER, nullptr, 0, nullptr), SQL_ERROR);
  EXPECT_TRUE(Diag(SQL_HANDLE_ENV, env).empty());
  // With no place to store the new handle, the allocation fails; there is no parent handle that
  // could carry a record.
  EXPECT_EQ(Api->SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, nullptr), SQL_ERROR);
}

// What the connection exports answer on a connection that never connected.
TEST_F(DirectLoad, ConnectionExportsWithoutAServer) {
  SQLHENV env = NewEnvironment();
  SQLHDBC dbc = NewConnection(env);
  SQLWCHAR out[64];
  SQLSMALLINT length = 0;
  ASSERT_EQ(Api->SQLGetInfoW(dbc, SQL_DRIVER_NAME, out, sizeof out, &length), SQL_SUCCESS);
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(out)), "libTarnell.so");
  // The length is in bytes without the zero: 13 characters give 26.
  EXPECT_EQ(length, 2 * 13);
  ASSERT_EQ(Api->SQLGetInfoW(dbc, SQL_DATABASE_NAME, out, sizeof out, nullptr), SQL_SUCCESS);
  // With no server to ask, the driver answers with a default database name, and below with an
  // empty version string.
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(out)), "master");
  ASSERT_EQ(Api->SQLGetInfoW(dbc, SQL_DBMS_VER, out, sizeof out, nullptr), SQL_SUCCESS);
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(out)), "");

  // 7 is neither SQL_CD_TRUE nor SQL_CD_FALSE, so the check shows that the driver wrote the value.
  // A connection that never opened is reported as dead.
  SQLUINTEGER value = 7;
  ASSERT_EQ(Api->SQLGetConnectAttrW(dbc, SQL_ATTR_CONNECTION_DEAD, &value, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(value, SQLUINTEGER(SQL_CD_TRUE));
  // Disconnecting a connection that never opened is no error for the driver itself.
  EXPECT_EQ(Api->SQLDisconnect(dbc), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK), SQL_SUCCESS) << "no transaction: nothing to do";

  std::u16string text = Wide("select {fn now()}");
  SQLINTEGER textLength = 0;
  // The buffer size here is in characters, 64, unlike SQLGetInfoW above, which takes bytes.
  ASSERT_EQ(Api->SQLNativeSqlW(dbc, Sql(text), SQL_NTS, out, 64, &textLength), SQL_SUCCESS);
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(out)), "select {fn now()}") << "escapes are not translated";
  EXPECT_EQ(textLength, 17);
  // Room for 7 characters: six of text, "select", and the zero. The length still reports the full
  // 17, so a caller can tell how large a buffer to bring.
  ASSERT_EQ(Api->SQLNativeSqlW(dbc, Sql(text), SQL_NTS, out, 7, &textLength), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(out)), "select");
  EXPECT_EQ(textLength, 17);
}

// SQLGetInfoW answers exactly the info types of the driver's table, also on a
// connection that never opened; every other type is HYC00 with nothing written.
TEST_F(DirectLoad, GetInfoAnswersExactlyItsTypes) {
  SQLHDBC dbc = NewConnection(NewEnvironment());
  // The types the driver answers: this list plus the run from 13 to 173 without 76 and 135. A type
  // added to or removed from the driver has to change here too, since the loop checks both
  // directions.
  std::set<SQLUSMALLINT> answered = {0, 1, 2, 6, 7, 8, 9, 11, 10000, 10001, 10002, 10003, 10004, 10005, 10021, 10022};
  for (SQLUSMALLINT type = 13; type <= 173; ++type)
    if (type != 76 && type != 135) answered.insert(type);
  // Runs past 10022, the highest answered type, so that unanswered numbers above the table are
  // tried as well.
  for (SQLUSMALLINT type = 0; type <= 10100; ++type) {
    // 1024 characters are enough for each answer; with a shorter buffer a long list could come
    // back as truncated instead of SQL_SUCCESS.
    SQLWCHAR buffer[1024] = {};
    SQLSMALLINT length = -7;
    const SQLRETURN rc = Api->SQLGetInfoW(dbc, type, buffer, sizeof buffer, &length);
    if (answered.count(type)) {
      EXPECT_EQ(rc, SQL_SUCCESS) << type;
      EXPECT_GE(length, 0) << type;
    } else {
      ASSERT_EQ(rc, SQL_ERROR) << type;
      // The length keeps its starting -7, which shows that a refused type writes nothing there. An
      // answered type must have replaced it with 0 or more.
      EXPECT_EQ(length, -7) << type;
      EXPECT_EQ(Diag(SQL_HANDLE_DBC, dbc)[0].State, "HYC00") << type;
    }
  }
}

TEST_F(DirectLoad, StatementsAndDescriptorsNeedAnOpenConnection) {
  SQLHENV env = NewEnvironment();
  SQLHDBC dbc = NewConnection(env);
  for (SQLSMALLINT type : {SQL_HANDLE_STMT, SQL_HANDLE_DESC}) {
    // A non-null dummy again, so the null check shows that the failed call cleared the output.
    SQLHANDLE out = reinterpret_cast<SQLHANDLE>(1);
    EXPECT_EQ(Api->SQLAllocHandle(type, dbc, &out), SQL_ERROR);
    EXPECT_EQ(out, nullptr);
    auto records = Diag(SQL_HANDLE_DBC, dbc);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "08003");
    EXPECT_EQ(records[0].Message, "[Norvane][ODBC]Connection not open");

    // The null output pointer is reported ahead of the closed connection: the message changes
    // although the connection is just as closed as before.
    EXPECT_EQ(Api->SQLAllocHandle(type, dbc, nullptr), SQL_ERROR);
    EXPECT_EQ(Diag(SQL_HANDLE_DBC, dbc)[0].Message, "[Norvane][ODBC]Invalid use of null pointer");
    // An environment is the wrong parent for a statement or descriptor, so the handle check fails
    // before anything else is looked at.
    EXPECT_EQ(Api->SQLAllocHandle(type, env, &out), SQL_INVALID_HANDLE);
  }
  // No statement or descriptor exists, so their exports find none.
  std::u16string sql = Wide("select 1");
  // The connection handle stands where a statement or descriptor belongs, so these calls are
  // refused by kind and the SQL text is never run.
  EXPECT_EQ(Api->SQLExecDirectW(dbc, Sql(sql), SQL_NTS), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLTablesW(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLCopyDesc(dbc, dbc), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_STMT, dbc), SQL_INVALID_HANDLE);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DESC, dbc), SQL_INVALID_HANDLE);
}

// A copy from the IRD of a statement with nothing prepared or run is HY007,
// recorded on the target the call reports on, not on the source.
TEST_F(DirectLoad, CopyOfAnUndescribedIrd) {
  const auto server = StartMemoryServer();
  SQLHDBC dbc = NewConnection(NewEnvironment());
  SQLHSTMT stmt = ConnectedStatement(dbc, server->port());
  ASSERT_NE(stmt, nullptr);
  SQLHDESC ird = SQL_NULL_HDESC, target = SQL_NULL_HDESC;
  // This descriptor belongs to the statement and goes with it, so the test frees only `target`,
  // which it allocated itself.
  ASSERT_EQ(Api->SQLGetStmtAttrW(stmt, SQL_ATTR_IMP_ROW_DESC, &ird, 0, nullptr), SQL_SUCCESS);
  ASSERT_EQ(Api->SQLAllocHandle(SQL_HANDLE_DESC, dbc, &target), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLCopyDesc(ird, target), SQL_ERROR);
  const auto records = Diag(SQL_HANDLE_DESC, target);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "HY007");
  // The copy failed because of the source, but a caller looks for the reason on the target; the
  // source must stay without records.
  EXPECT_TRUE(Diag(SQL_HANDLE_DESC, ird).empty());
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DESC, target), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLDisconnect(dbc), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
  server->stop();
}

// Their statement answers are in the Driver Manager's tests.
TEST_F(DirectLoad, CursorAndBulkExportsTakeOnlyAStatement) {
  SQLHENV env = NewEnvironment();
  RecordHYC00(env);
  std::u16string name = Wide("C1");
  SQLWCHAR out[16];
  // Null and an existing handle of the wrong kind must get the same answer.
  for (SQLHANDLE handle : {SQLHANDLE(nullptr), SQLHANDLE(env)}) {
    EXPECT_EQ(Api->SQLGetCursorNameW(handle, out, 16, nullptr), SQL_INVALID_HANDLE);
    EXPECT_EQ(Api->SQLSetCursorNameW(handle, Sql(name), SQL_NTS), SQL_INVALID_HANDLE);
    EXPECT_EQ(Api->SQLBulkOperations(handle, SQL_ADD), SQL_INVALID_HANDLE);
  }
  // One record is left, the one planted at the start: none of the refused calls cleared it or
  // added to it.
  EXPECT_EQ(Diag(SQL_HANDLE_ENV, env).size(), 1u);
  EXPECT_EQ(Api->ConfigDSNW(nullptr, ODBC_ADD_DSN, nullptr, nullptr), 0) << "ConfigDSNW answers FALSE";
}

TEST_F(DirectLoad, GetFunctionsAnswersAgree) {
  SQLHDBC dbc = NewConnection(NewEnvironment());
  // Holds one bit per function id, 16 ids to a word. The older array below has a whole element for
  // each id and stops at 99.
  SQLUSMALLINT bitmap[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE];
  SQLUSMALLINT array[100];
  ASSERT_EQ(Api->SQLGetFunctions(dbc, SQL_API_ODBC3_ALL_FUNCTIONS, bitmap), SQL_SUCCESS);
  ASSERT_EQ(Api->SQLGetFunctions(dbc, SQL_API_ALL_FUNCTIONS, array), SQL_SUCCESS);
  // Starts at 1 because id 0 asks for the whole 100-element array, which would be written over the
  // single value.
  for (SQLUSMALLINT id = 1; id < SQL_API_ODBC3_ALL_FUNCTIONS_SIZE * 16; ++id) {
    // This id asks for the whole bitmap, which would likewise overrun `single`.
    if (id == SQL_API_ODBC3_ALL_FUNCTIONS) continue;
    // 7 is neither SQL_TRUE nor SQL_FALSE, so an answer that was not written fails the comparison
    // with the bitmap.
    SQLUSMALLINT single = 7;
    ASSERT_EQ(Api->SQLGetFunctions(dbc, id, &single), SQL_SUCCESS);
    EXPECT_EQ(single, SQL_FUNC_EXISTS(bitmap, id)) << id;
    // The older array has no element for ids of 100 and above.
    if (id < 100) {
      EXPECT_EQ(single, array[id]) << id;
    }
  }
  EXPECT_EQ(array[0], SQL_FALSE);
  // Exported but never implemented; and what this driver does implement.
  EXPECT_FALSE(SQL_FUNC_EXISTS(bitmap, SQL_API_SQLBULKOPERATIONS));
  for (SQLUSMALLINT id : {SQL_API_SQLGETCURSORNAME, SQL_API_SQLSETCURSORNAME, SQL_API_SQLALLOCHANDLE, SQL_API_SQLFREEHANDLE, SQL_API_SQLGETFUNCTIONS,
                          SQL_API_SQLGETDIAGREC, SQL_API_SQLGETDIAGFIELD, SQL_API_SQLGETENVATTR,
                          SQL_API_SQLSETENVATTR, SQL_API_SQLENDTRAN, SQL_API_SQLGETINFO, SQL_API_SQLCONNECT,
                          SQL_API_SQLDRIVERCONNECT, SQL_API_SQLDISCONNECT, SQL_API_SQLGETCONNECTATTR,
                          SQL_API_SQLSETCONNECTATTR, SQL_API_SQLNATIVESQL, SQL_API_SQLGETTYPEINFO,
                          SQL_API_SQLTABLES, SQL_API_SQLCOLUMNS, SQL_API_SQLCOLUMNPRIVILEGES,
                          SQL_API_SQLTABLEPRIVILEGES, SQL_API_SQLPRIMARYKEYS, SQL_API_SQLFOREIGNKEYS,
                          SQL_API_SQLSPECIALCOLUMNS, SQL_API_SQLSTATISTICS, SQL_API_SQLPROCEDURES,
                          SQL_API_SQLPROCEDURECOLUMNS})
    EXPECT_TRUE(SQL_FUNC_EXISTS(bitmap, id)) << id;
  // A null output pointer is accepted here, with nothing written.
  EXPECT_EQ(Api->SQLGetFunctions(dbc, SQL_API_SQLFETCH, nullptr), SQL_SUCCESS);
}

TEST_F(DirectLoad, EndTranOnAnEnvironmentWithoutTransactions) {
  SQLHENV env = NewEnvironment();
  // First with no connections at all, then with two that never opened: neither case has a
  // transaction to end, and both succeed without leaving a record.
  EXPECT_EQ(Api->SQLEndTran(SQL_HANDLE_ENV, env, SQL_COMMIT), SQL_SUCCESS);
  NewConnection(env);
  NewConnection(env);
  EXPECT_EQ(Api->SQLEndTran(SQL_HANDLE_ENV, env, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_TRUE(Diag(SQL_HANDLE_ENV, env).empty());
}

// The batch shapes of the Driver Manager's suite (BatchesTest.cpp) read
// with the driver called straight: the same results in the same order,
// forward-only by rowsets of 3 and through static, keyset-driven and dynamic
// cursors, both commit modes, run straight, prepared (executed twice) and
// each with a parameter.
TEST_F(DirectLoad, BatchShapesReadStraight) {
  auto server = StartMemoryServer();
  SQLHDBC dbc = NewConnection(NewEnvironment());
  SQLHSTMT stmt = ConnectedStatement(dbc, server->port());
  ASSERT_TRUE(stmt != SQL_NULL_HSTMT);
  // Runs helper SQL on `stmt`, closing any cursor the previous call left open, so callers need not
  // close after reading a count.
  const auto run = [&](const std::string& sql) {
    Api->SQLFreeStmt(stmt, SQL_CLOSE);
    std::u16string text = Wide(sql);
    return Api->SQLExecDirectW(stmt, Sql(text), SQL_NTS);
  };
  SQLHSTMT batch = SQL_NULL_HSTMT;
  // Captures `batch` by reference, so it always acts on the statement allocated for the current
  // combination. It must not be called before that allocation.
  const auto set = [&](SQLINTEGER attribute, SQLULEN value) {
    return Api->SQLSetStmtAttrW(batch, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
  };
  for (const char* sql : BatchFixture) ASSERT_TRUE(SQL_SUCCEEDED(run(sql))) << sql;
  for (const TBatchPath path : BatchPaths)
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
      for (const SQLULEN cursor : {SQL_CURSOR_FORWARD_ONLY, SQL_CURSOR_STATIC, SQL_CURSOR_KEYSET_DRIVEN, SQL_CURSOR_DYNAMIC})
        for (const TBatchShape& shape : BatchShapes) {
          SQLINTEGER value = 0;
          const std::string text = BatchText(shape.Batch, path, value);
          // An empty text means that this shape has no form for this path, so the combination is
          // skipped.
          if (text.empty()) continue;
          ASSERT_EQ(Api->SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0),
                    SQL_SUCCESS);
          // A statement of its own: a prepared one keeps its cursor type.
          ASSERT_EQ(Api->SQLAllocHandle(SQL_HANDLE_STMT, dbc, &batch), SQL_SUCCESS);
          ASSERT_EQ(set(SQL_ATTR_CURSOR_TYPE, cursor), SQL_SUCCESS);
          ASSERT_EQ(set(SQL_ATTR_ROW_ARRAY_SIZE, 3), SQL_SUCCESS);
          // Prepared paths go round twice on the same statement. The last argument of RunBatch,
          // again == 0, tells the first round from the second.
          for (int again = 0; again < (PathPrepares(path) ? 2 : 1); ++again) {
            SCOPED_TRACE(std::string(BatchPathName(path)) + (again > 0 ? " again, " : ", ") +
                         (mode == SQL_AUTOCOMMIT_ON ? "autocommit" : "manual commit") + ", " +
                         CursorTypeName(cursor) + ": " + text);
            // Each round starts from the same table contents. The reset is committed at once, so
            // that under manual commit it is not part of the transaction the batch runs in.
            ASSERT_TRUE(SQL_SUCCEEDED(run(BatchReset)));
            ASSERT_EQ(Api->SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS);
            Api->SQLFreeStmt(stmt, SQL_CLOSE);
            // The cursor type is read back from the statement before the batch runs, and ReadBatch
            // is given this value and not the one requested above.
            const SQLULEN inUse = CursorInUse(*Api, batch);
            const SQLRETURN executed = RunBatch(*Api, batch, text, path, value, again == 0);
            // The 3 is the rowset size set on the statement above; the two must be changed
            // together.
            EXPECT_EQ(ReadBatch(*Api, batch, executed, 3, inUse), shape.Results);
            ASSERT_TRUE(SQL_SUCCEEDED(Api->SQLFreeStmt(batch, SQL_CLOSE)));
            // Detaches the rows-fetched pointer, so that a later fetch on this statement cannot
            // write through an address that is no longer valid.
            ASSERT_EQ(set(SQL_ATTR_ROWS_FETCHED_PTR, 0), SQL_SUCCESS);
            // Ends the batch's transaction before the rows are counted; under autocommit there is
            // nothing left to commit.
            EXPECT_EQ(Api->SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS);
            ASSERT_TRUE(SQL_SUCCEEDED(run("SELECT COUNT(*) FROM t")));
            SQLINTEGER rows = -1;
            ASSERT_EQ(Api->SQLFetch(stmt), SQL_SUCCESS);
            ASSERT_EQ(Api->SQLGetData(stmt, 1, SQL_C_SLONG, &rows, 0, nullptr), SQL_SUCCESS);
            // Checks the batch's effect on the table as well as its results: a statement that was
            // skipped or run twice would show here.
            EXPECT_EQ(rows, shape.RowsAfter);
          }
          // The handle is freed for each combination, and the next one allocates its own.
          ASSERT_EQ(Api->SQLFreeHandle(SQL_HANDLE_STMT, batch), SQL_SUCCESS);
        }
  Api->SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  Api->SQLDisconnect(dbc);
  Api->SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  server->stop();
}

// A statement that fails at its first row after describing its columns
// (the raw reply of the Driver Manager's suite, BatchesTest.cpp) read with the
// driver called straight: its error alone, then the next statement's rows; a
// batch and a procedure, forward-only and static, both commit modes.
TEST_F(DirectLoad, StatementFailedBeforeItsFirstRowReadStraight) {
  for (const bool procedure : {false, true})
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF})
      for (const SQLULEN cursor : {SQLULEN(SQL_CURSOR_FORWARD_ONLY), SQLULEN(SQL_CURSOR_STATIC)}) {
        SCOPED_TRACE(std::string(procedure ? "procedure, " : "batch, ") +
                     (mode == SQL_AUTOCOMMIT_ON ? "autocommit, " : "manual commit, ") + CursorTypeName(cursor));
        // A new server for each combination, because the replies it is loaded with depend on both
        // the procedure flag and the commit mode.
        RawServer server(FailedBeforeRowsScript(procedure, mode));
        SQLHDBC dbc = NewConnection(NewEnvironment());
        SQLHSTMT stmt = ConnectedStatement(dbc, server.Port());
        ASSERT_TRUE(stmt != SQL_NULL_HSTMT);
        ASSERT_EQ(Api->SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(Api->SQLSetStmtAttrW(stmt, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(cursor), 0),
                  SQL_SUCCESS);
        // The text is the same for the batch and the procedure; what differs is the reply script
        // given to the server above.
        std::u16string text = Wide(FailedBeforeRowsBatch);
        const SQLRETURN executed = Api->SQLExecDirectW(stmt, Sql(text), SQL_NTS);
        // No rowset size was set, so rows are read one at a time. The cursor type passed is the
        // one requested.
        EXPECT_EQ(ReadBatch(*Api, stmt, executed, 1, cursor), FailedBeforeRowsResults);
        Api->SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        Api->SQLDisconnect(dbc);
        Api->SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      }
}

// SQLEndTran on an environment ends each connection's transaction as the
// connection's own would: a forward-only result still arriving on one of them
// is closed first (the next fetch finds no cursor), so its rollback or commit
// goes through, and the other connection's transaction ends too.
TEST_F(DirectLoad, EndTranOnAnEnvironmentClosesCursorsStillReading) {
  tds::ServerConfig config;
  // A database for each connection: the server's transactions lock a database for writing.
  config.databases = {{"tarnell", ":memory:"}, {"other", ":memory:"}};
  tds::TdsTestServer server(config);
  server.start();
  SQLHENV env = NewEnvironment();
  SQLHDBC dbc[2];
  SQLHSTMT stmt[2];
  // Both connections hang on one environment, which is what lets a single SQLEndTran reach both.
  // They differ only in their database.
  for (int i = 0; i < 2; ++i) {
    dbc[i] = NewConnection(env);
    std::u16string text = Wide("Server=127.0.0.1;Port=" + std::to_string(server.port()) +
                               ";UID=tarnell;PWD=Tarnell-Test-1;Database=" + (i == 0 ? "tarnell" : "other"));
    ASSERT_TRUE(SQL_SUCCEEDED(
        Api->SQLDriverConnectW(dbc[i], nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    ASSERT_EQ(Api->SQLAllocHandle(SQL_HANDLE_STMT, dbc[i], &stmt[i]), SQL_SUCCESS);
  }
  auto run = [&](int i, const std::string& sql) {
    std::u16string wide = Wide(sql);
    return Api->SQLExecDirectW(stmt[i], Sql(wide), SQL_NTS);
  };
  // Made while autocommit is still on, so the tables survive the rollback in the first pass of the
  // loop.
  ASSERT_EQ(run(0, "CREATE TABLE et_rows (n int)"), SQL_SUCCESS);
  ASSERT_EQ(run(1, "CREATE TABLE et_rows (n int)"), SQL_SUCCESS);
  std::string values;
  // Builds "(1), (2), ..., (30)". Joined with itself three times, the table gives 30 * 30 * 30
  // rows.
  for (int n = 1; n <= 30; ++n) values += (n > 1 ? ", (" : "(") + std::to_string(n) + ")";
  ASSERT_EQ(run(0, "CREATE TABLE et_numbers (n int)"), SQL_SUCCESS);
  ASSERT_EQ(run(0, "INSERT INTO et_numbers VALUES " + values), SQL_SUCCESS);
  for (SQLHDBC d : dbc)
    ASSERT_EQ(Api->SQLSetConnectAttrW(d, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
  // The order matters: the rollback pass leaves both tables empty and the commit pass then leaves
  // one row in each. With the commit first, the rollback pass would count 1 and not 0.
  for (SQLSMALLINT completion : {SQL_ROLLBACK, SQL_COMMIT}) {
    SCOPED_TRACE(completion);
    ASSERT_EQ(run(0, "INSERT INTO et_rows VALUES (1)"), SQL_SUCCESS);
    ASSERT_EQ(run(1, "INSERT INTO et_rows VALUES (2)"), SQL_SUCCESS);
    // 27,000 rows: many packets, the first of them read.
    ASSERT_EQ(run(0, "SELECT a.n FROM et_numbers a, et_numbers b, et_numbers c"), SQL_SUCCESS);
    ASSERT_EQ(Api->SQLFetch(stmt[0]), SQL_SUCCESS);
    EXPECT_EQ(Api->SQLEndTran(SQL_HANDLE_ENV, env, completion), SQL_SUCCESS);
    // Prints whatever the environment call recorded, so a failure names its cause; a successful
    // end of both transactions leaves nothing to print.
    for (const TDiagRecord& r : Diag(SQL_HANDLE_ENV, env)) ADD_FAILURE() << r.State << " " << r.Message;
    // Thousands of rows were still due, but ending the transaction closed the cursor, so this
    // fetch fails instead of returning row 2.
    EXPECT_EQ(Api->SQLFetch(stmt[0]), SQL_ERROR);
    const auto records = Diag(SQL_HANDLE_STMT, stmt[0]);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "24000");
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(run(i, "SELECT COUNT(*) FROM et_rows"), SQL_SUCCESS);
      ASSERT_EQ(Api->SQLFetch(stmt[i]), SQL_SUCCESS);
      SQLINTEGER count = -1;
      EXPECT_EQ(Api->SQLGetData(stmt[i], 1, SQL_C_SLONG, &count, 0, nullptr), SQL_SUCCESS);
      // Each database got one insert in this pass. Checking both shows that the second
      // connection's transaction was ended too, not only that of the connection with the open
      // cursor.
      EXPECT_EQ(count, completion == SQL_COMMIT ? 1 : 0);
      ASSERT_EQ(Api->SQLFreeStmt(stmt[i], SQL_CLOSE), SQL_SUCCESS);
    }
    // Counting opened new transactions under manual commit. Ending them here lets the next pass,
    // or the disconnect, start without one.
    EXPECT_EQ(Api->SQLEndTran(SQL_HANDLE_ENV, env, SQL_COMMIT), SQL_SUCCESS);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_STMT, stmt[i]), SQL_SUCCESS);
    EXPECT_EQ(Api->SQLDisconnect(dbc[i]), SQL_SUCCESS);
  }
  server.stop();
}

TEST_F(DirectLoad, GetDiagRecBoundsAndTruncation) {
  SQLHENV env = NewEnvironment();
  RecordHYC00(env);
  SQLWCHAR state[6];
  SQLINTEGER native = 5;
  SQLWCHAR message[10];
  SQLSMALLINT length = 0;
  // No record is numbered below 1 (an error); none past the last (no data).
  for (const SQLSMALLINT record : {SQLSMALLINT(0), SQLSMALLINT(-1), SQLSMALLINT(-32768)}) {
    EXPECT_EQ(Api->SQLGetDiagRecW(SQL_HANDLE_ENV, env, record, state, &native, message, 10, &length), SQL_ERROR)
        << record;
  }
  // The environment has one record, so number 2 is past the end: no data, which a reading loop
  // takes as its stop.
  EXPECT_EQ(Api->SQLGetDiagRecW(SQL_HANDLE_ENV, env, 2, state, &native, message, 10, &length), SQL_NO_DATA);

  // The buffer length here is in characters: 10 hold nine of the message and the zero. The length
  // returned is that of the whole message, so the caller can see how much was cut.
  EXPECT_EQ(Api->SQLGetDiagRecW(SQL_HANDLE_ENV, env, 1, state, &native, message, 10, &length),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(message)), NotImplemented.substr(0, 9));
  EXPECT_EQ(length, static_cast<SQLSMALLINT>(NotImplemented.size()));
  // The starting 5 was replaced by 0: the record comes from the driver, not from a server with an
  // error number of its own.
  EXPECT_EQ(native, 0);
  // A negative buffer length is refused as an error and not treated as an empty buffer.
  EXPECT_EQ(Api->SQLGetDiagRecW(SQL_HANDLE_ENV, env, 1, state, &native, message, -1, &length), SQL_ERROR);
  // Reading never changes the records.
  auto records = Diag(SQL_HANDLE_ENV, env);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, NotImplemented);
}

TEST_F(DirectLoad, MessageTextIntoByteBuffers) {
  SQLHENV env = NewEnvironment();
  RecordHYC00(env);
  // In characters, 47 for this message. SQLGetDiagFieldW counts in bytes, so the text takes 94 and
  // an exact fit with the zero takes 96.
  const SQLSMALLINT n = static_cast<SQLSMALLINT>(NotImplemented.size());
  struct Case {
    SQLSMALLINT BufferLength;
    SQLRETURN Result;
    int Written;  // characters before the zero; -1: nothing written at all
  };
  // Lengths are rounded down to whole characters. With 95 bytes, 47 characters fit: 46 of text and
  // the zero. With 3 bytes only the zero fits, and the odd byte stays unused.
  const Case cases[] = {
      {0, SQL_SUCCESS_WITH_INFO, -1},              // no room: only the length
      {1, SQL_SUCCESS_WITH_INFO, -1},              // not even room for the zero
      {3, SQL_SUCCESS_WITH_INFO, 0},               // room for the zero alone
      {SQLSMALLINT(2 * n + 2), SQL_SUCCESS, n},    // exact fit
      {SQLSMALLINT(2 * n + 1), SQL_SUCCESS_WITH_INFO, n - 1},  // one byte short
  };
  for (const Case& c : cases) {
    unsigned char buffer[256];
    // A fill that differs from the text and the zero, so the checks below can tell exactly which
    // bytes the driver wrote.
    std::memset(buffer, 0xAB, sizeof buffer);
    SQLSMALLINT length = 0;
    EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_ENV, env, 1, SQL_DIAG_MESSAGE_TEXT, buffer, c.BufferLength, &length),
              c.Result)
        << c.BufferLength;
    // The full length in bytes, whatever the buffer held, even when nothing was written.
    EXPECT_EQ(length, 2 * n) << c.BufferLength;
    if (c.Written < 0) {
      EXPECT_EQ(buffer[0], 0xAB) << c.BufferLength;
      continue;
    }
    std::u16string text(c.Written + 1, u'\0');
    // Copies the text and its zero out of the byte buffer, so that the characters are not read
    // through a pointer of another type.
    std::memcpy(text.data(), buffer, (c.Written + 1) * 2);
    EXPECT_EQ(text.back(), u'\0') << c.BufferLength;
    text.pop_back();
    EXPECT_EQ(Narrow(text), NotImplemented.substr(0, c.Written)) << c.BufferLength;
    // The first byte after the zero is untouched. For the 95-byte case that is byte 94, the odd
    // byte left inside the buffer; for 96 it is the first one past it.
    EXPECT_EQ(buffer[(c.Written + 1) * 2], 0xAB) << c.BufferLength;
  }
}

TEST_F(DirectLoad, DiagnosticFields) {
  SQLHENV env = NewEnvironment();
  SQLHDBC dbc = NewConnection(env);
  SQLUINTEGER unknown = 0;
  // An info type the driver does not answer, used to leave one HYC00 record on the connection for
  // the reads below.
  ASSERT_EQ(Api->SQLGetInfoW(dbc, 10023, &unknown, sizeof unknown, nullptr), SQL_ERROR);
  SQLINTEGER number = 0;
  // A header field is asked for with record number 0; the count is the single record just planted.
  EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 0, SQL_DIAG_NUMBER, &number, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(number, 1);
  SQLLEN rowCount = 0;
  // Four of these fields exist only for statements, and the return code is one a Driver Manager
  // keeps itself, so the driver refuses all five on a connection.
  for (SQLSMALLINT header : {SQL_DIAG_RETURNCODE, SQL_DIAG_ROW_COUNT, SQL_DIAG_DYNAMIC_FUNCTION,
                             SQL_DIAG_DYNAMIC_FUNCTION_CODE, SQL_DIAG_CURSOR_ROW_COUNT})
    EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, header, &rowCount, sizeof rowCount, nullptr), SQL_ERROR)
        << header;

  SQLLEN rowNumber = 0;
  EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, SQL_DIAG_ROW_NUMBER, &rowNumber, 0, nullptr), SQL_SUCCESS);
  // The error has no row or column, so the driver reports the ODBC constants for "no number".
  // Neither is 0, the value the variables start with.
  EXPECT_EQ(rowNumber, SQL_NO_ROW_NUMBER);
  SQLINTEGER columnNumber = 0, native = 9;
  EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, SQL_DIAG_COLUMN_NUMBER, &columnNumber, 0, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(columnNumber, SQL_NO_COLUMN_NUMBER);
  EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, SQL_DIAG_NATIVE, &native, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(native, 0);

  struct Case {
    SQLSMALLINT Field;
    std::string Expected;
  };
  for (const Case& c : {Case{SQL_DIAG_SQLSTATE, "HYC00"}, Case{SQL_DIAG_MESSAGE_TEXT, NotImplemented},
                        Case{SQL_DIAG_CLASS_ORIGIN, "ODBC 3.0"}, Case{SQL_DIAG_SUBCLASS_ORIGIN, "ODBC 3.0"},
                        Case{SQL_DIAG_CONNECTION_NAME, ""}, Case{SQL_DIAG_SERVER_NAME, ""}}) {
    SQLWCHAR text[128];
    // Starts at -1, so that the two empty names, with an expected length of 0, show that the
    // length was really written.
    SQLSMALLINT length = -1;
    EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, c.Field, text, sizeof text, &length), SQL_SUCCESS)
        << c.Field;
    EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(text)), c.Expected) << c.Field;
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(2 * c.Expected.size())) << c.Field;
  }

  // Three different refusals: a record field asked for in the header, a record past the last one,
  // and a field number that does not exist. Only the second is no data.
  EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 0, SQL_DIAG_SQLSTATE, nullptr, 0, nullptr), SQL_ERROR);
  EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 2, SQL_DIAG_SQLSTATE, nullptr, 0, nullptr), SQL_NO_DATA);
  EXPECT_EQ(Api->SQLGetDiagFieldW(SQL_HANDLE_DBC, dbc, 1, 12345, nullptr, 0, nullptr), SQL_ERROR);
  // Failed reads of diagnostics leave no record of their own, so the planted one is still alone.
  EXPECT_EQ(Diag(SQL_HANDLE_DBC, dbc).size(), 1u);
}


// Data at execution, in the sequences a Driver Manager would refuse itself:
// the driver's own answers. A piece before SQLParamData named a parameter, an
// execution or a fetch while values are awaited, and a negative length other
// than SQL_NTS and SQL_NULL_DATA are refused; SQLCancel ends the wait.
TEST_F(DirectLoad, DataAtExecutionSequences) {
  const auto server = StartMemoryServer();
  SQLHDBC dbc = NewConnection(NewEnvironment());
  SQLHSTMT stmt = ConnectedStatement(dbc, server->port());
  ASSERT_NE(stmt, nullptr);
  // (No large value in the result: the driver's table of live large values
  // is kept for the process, which a direct load's dlclose would show as a leak.)
  std::u16string sql = Wide("SELECT LEN(?)");
  ASSERT_EQ(Api->SQLPrepareW(stmt, Sql(sql), SQL_NTS), SQL_SUCCESS);
  // The address of this buffer is what matters. SQLParamData hands it back as the token that names
  // the parameter, and the data itself comes later through SQLPutData.
  char value[8] = "token";
  // Read at each execution and not at the bind, so it has to stay alive and unchanged for as long
  // as the statement is executed below.
  SQLLEN ind = SQL_DATA_AT_EXEC;
  ASSERT_EQ(Api->SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, value, 0, &ind),
            SQL_SUCCESS);
  auto state = [&] {
    auto records = Diag(SQL_HANDLE_STMT, stmt);
    return records.empty() ? std::string() : records[0].State;
  };
  SQLPOINTER token = nullptr;
  // Nothing has been executed yet, so no parameter is waiting for data.
  EXPECT_EQ(Api->SQLParamData(stmt, &token), SQL_ERROR);
  EXPECT_EQ(state(), "HY010");
  ASSERT_EQ(Api->SQLExecute(stmt), SQL_NEED_DATA);
  // The statement is waiting, but SQLParamData has not yet named a parameter that the piece could
  // belong to.
  EXPECT_EQ(Api->SQLPutData(stmt, value, 2), SQL_ERROR);
  EXPECT_EQ(state(), "HY010");
  EXPECT_EQ(Api->SQLExecute(stmt), SQL_ERROR);
  EXPECT_EQ(state(), "HY010");
  EXPECT_EQ(Api->SQLFetch(stmt), SQL_ERROR);
  EXPECT_EQ(state(), "HY010");
  SQLLEN rows = 0;
  EXPECT_EQ(Api->SQLRowCount(stmt, &rows), SQL_ERROR);
  EXPECT_EQ(state(), "HY010");
  // The refused calls above did not end the wait: SQLParamData still continues the same execution
  // and names parameter 1.
  ASSERT_EQ(Api->SQLParamData(stmt, &token), SQL_NEED_DATA);
  EXPECT_EQ(token, value);
  EXPECT_EQ(Api->SQLCancel(stmt), SQL_SUCCESS);
  // The cancel ended the wait, so there is no parameter left to take a piece.
  EXPECT_EQ(Api->SQLPutData(stmt, value, 2), SQL_ERROR);
  EXPECT_EQ(state(), "HY010");
  // A piece the driver refuses ends the wait as the cancel did.
  ASSERT_EQ(Api->SQLExecute(stmt), SQL_NEED_DATA);
  ASSERT_EQ(Api->SQLParamData(stmt, &token), SQL_NEED_DATA);
  // -5 is neither SQL_NTS nor SQL_NULL_DATA, so it is a bad length and not a sequence error:
  // HY090. Unlike the sequence errors above, this one ends the wait.
  EXPECT_EQ(Api->SQLPutData(stmt, value, -5), SQL_ERROR);
  EXPECT_EQ(state(), "HY090");
  EXPECT_EQ(Api->SQLPutData(stmt, value, 2), SQL_ERROR);
  EXPECT_EQ(state(), "HY010");
  // Back to prepared: it runs again and waits again.
  ASSERT_EQ(Api->SQLExecute(stmt), SQL_NEED_DATA);
  ASSERT_EQ(Api->SQLParamData(stmt, &token), SQL_NEED_DATA);
  // The two bytes "to" are the whole value. The next SQLParamData finds no further parameter, so
  // it runs the statement and returns its result.
  EXPECT_EQ(Api->SQLPutData(stmt, value, 2), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLParamData(stmt, &token), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLFetch(stmt), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLDisconnect(dbc), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
  server->stop();
}

// SQLCancel between two calls, straight into the driver (no Driver Manager
// keeping a cursor state of its own): an open cursor with one row of a long
// result fetched counts as closed. A fetch finds no cursor (24000),
// SQLCloseCursor closes it with success (and only once), and SQLExecDirect
// runs at once without a close first; in both commit modes.
TEST_F(DirectLoad, CancelBetweenCallsClosesTheCursor) {
  const auto server = StartMemoryServer();
  SQLHDBC dbc = NewConnection(NewEnvironment());
  SQLHSTMT stmt = ConnectedStatement(dbc, server->port());
  ASSERT_NE(stmt, nullptr);
  // State and message in one string, so it can be streamed into failures; tests of the state alone
  // take the first five characters.
  auto state = [&] {
    auto records = Diag(SQL_HANDLE_STMT, stmt);
    return records.empty() ? std::string() : records[0].State + " " + records[0].Message;
  };
  // More rows than a packet holds: the rest is still due at the cancel.
  std::u16string numbers =
      Wide("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) SELECT x FROM n");
  // Fetches the next row and returns its value; after an execution that is the first row, whose
  // value tells which statement's result is being read.
  auto first = [&] {
    SQLINTEGER value = 0;
    EXPECT_EQ(Api->SQLFetch(stmt), SQL_SUCCESS) << state();
    EXPECT_EQ(Api->SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS) << state();
    return value;
  };
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual commit" : "autocommit");
    ASSERT_EQ(Api->SQLSetConnectAttrW(dbc, SQL_ATTR_AUTOCOMMIT,
                                      reinterpret_cast<SQLPOINTER>(manual ? SQL_AUTOCOMMIT_OFF : SQL_AUTOCOMMIT_ON), 0),
              SQL_SUCCESS);
    ASSERT_EQ(Api->SQLExecDirectW(stmt, Sql(numbers), SQL_NTS), SQL_SUCCESS) << state();
    EXPECT_EQ(first(), 1);
    // No call is running, so the cancel acts on the open cursor. The result has 5000 rows and only
    // one was fetched.
    EXPECT_EQ(Api->SQLCancel(stmt), SQL_SUCCESS);
    EXPECT_EQ(Api->SQLFetch(stmt), SQL_ERROR);
    EXPECT_EQ(state().substr(0, 5), "24000") << state();
    // Although a fetch finds no cursor any more, the application may still close it once. The
    // second close has nothing left to close and gives 24000.
    EXPECT_EQ(Api->SQLCloseCursor(stmt), SQL_SUCCESS) << state();
    EXPECT_EQ(Api->SQLCloseCursor(stmt), SQL_ERROR);
    EXPECT_EQ(state().substr(0, 5), "24000") << state();

    ASSERT_EQ(Api->SQLExecDirectW(stmt, Sql(numbers), SQL_NTS), SQL_SUCCESS) << state();
    EXPECT_EQ(first(), 1);
    // This time there is no close between the cancel and the next execution. The rest of the first
    // result must be out of the way, or its rows would be read as the answer to the second
    // statement.
    EXPECT_EQ(Api->SQLCancel(stmt), SQL_SUCCESS);
    std::u16string seven = Wide("SELECT 7");
    ASSERT_EQ(Api->SQLExecDirectW(stmt, Sql(seven), SQL_NTS), SQL_SUCCESS) << state();
    EXPECT_EQ(first(), 7);
    // 7 was the only row: none of the cancelled result follows it.
    EXPECT_EQ(Api->SQLFetch(stmt), SQL_NO_DATA);
    EXPECT_EQ(Api->SQLFreeStmt(stmt, SQL_CLOSE), SQL_SUCCESS);
    // Under manual commit this ends the transaction the statements opened, so the disconnect at
    // the end finds none; under autocommit it has nothing to do.
    EXPECT_EQ(Api->SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT), SQL_SUCCESS) << state();
  }
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLDisconnect(dbc), SQL_SUCCESS);
  EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
  server->stop();
}

// Runs `work` on a thread of its own whose stack is `bytes` long.
void RunOnStackOf(size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // The system refuses sizes below its minimum, and the assertion then reports that instead of
  // running on a stack of another size.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // takes. `work` travels as the untyped argument, its const cast away for the call and put back
  // inside.
  const int created = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&work));
  // The running thread no longer needs the attributes. Releasing them before the check covers a
  // failed creation too.
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(created, 0);
  // The join is what makes passing `work` by address valid: the caller's function object, and the
  // variables it refers to, stay alive until the thread has ended.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// A connect through a data source reads odbc.ini through the installer library
// and then wipes the stack the library used: the driver's own part of it, by
// SQLConnectW and by "DSN=" in a connection string with a query run on the
// connection, fits half the stack docs/limits.md asks for (the Driver
// Manager's frames take the rest; odbc_dm connects through it on the whole).
TEST_F(DirectLoad, ConnectsThroughADataSourceOnA64KiBStack) {
  const auto server = StartMemoryServer();
  // Stays in scope for the whole loop, because both ways of connecting look the data source up by
  // name.
  const TOdbcConfig odbcIni(TARNELL_DRIVER_PATH, "Server = 127.0.0.1\nPort = " + std::to_string(server->port()) +
                                                     "\nDatabase = tarnell\nUID = tarnell\nPWD = Tarnell-Test-1\n");
  SQLHENV env = NewEnvironment();
  for (const bool byName : {true, false}) {
    SCOPED_TRACE(byName ? "SQLConnectW" : "DSN= in SQLDriverConnectW");
    SQLHDBC dbc = NewConnection(env);
    // All three start as errors, so an early return from the thread, or a step that did not run,
    // cannot look like success.
    SQLRETURN connected = SQL_ERROR, executed = SQL_ERROR, fetched = SQL_ERROR;
    SQLINTEGER answer = 0;
    // 64 KiB is 65536 bytes. The work only stores its results in the captured variables; they are
    // checked after the join, on the ordinary stack, so the test framework's own frames do not
    // count against the small one.
    RunOnStackOf(64 * 1024, [&] {
      std::u16string dsn = Wide("Tarnell"), text = Wide("DSN=Tarnell");
      connected = byName ? Api->SQLConnectW(dbc, Sql(dsn), SQL_NTS, nullptr, 0, nullptr, 0)
                         : Api->SQLDriverConnectW(dbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr,
                                                  SQL_DRIVER_NOPROMPT);
      // Without a connection there is no statement to run. The reason is read from the
      // connection's records after the thread has ended.
      if (!SQL_SUCCEEDED(connected)) return;
      SQLHSTMT stmt = SQL_NULL_HSTMT;
      Api->SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
      std::u16string query = Wide("SELECT 6 * 7");
      executed = Api->SQLExecDirectW(stmt, Sql(query), SQL_NTS);
      fetched = Api->SQLFetch(stmt);
      Api->SQLGetData(stmt, 1, SQL_C_SLONG, &answer, 0, nullptr);
      Api->SQLFreeHandle(SQL_HANDLE_STMT, stmt);
      // Disconnects on the small stack too; only the connection handle is left for the test to
      // free.
      Api->SQLDisconnect(dbc);
    });
    const std::vector<TDiagRecord> records = Diag(SQL_HANDLE_DBC, dbc);
    // Asserted first: if the connect failed, the driver's own message says why, and the checks
    // below would only repeat the failure.
    ASSERT_TRUE(SQL_SUCCEEDED(connected)) << (records.empty() ? "" : records[0].Message);
    EXPECT_EQ(executed, SQL_SUCCESS);
    EXPECT_EQ(fetched, SQL_SUCCESS);
    // 6 * 7 worked out by the server, so the answer shows a full round trip and not just an
    // accepted connect.
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(Api->SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
  }
  server->stop();
}

}  // namespace
}  // namespace tarnell::test
