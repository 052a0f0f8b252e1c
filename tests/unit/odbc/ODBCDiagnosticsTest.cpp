// Records on handle objects, read back through the diagnostic exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "odbc/ODBCEntry.h"
#include "sqlserver/TdsError.h"
#include "unit/odbc/ODBCTestHandles.h"

namespace tarnell::test {
namespace {

// These tests put diagnostic records on driver handles, either directly or by running a failing
// operation through RunOperation, and read them back as an ODBC application would. Records()
// fetches the list through SQLGetDiagRecW and turns it into UTF-8 pairs that the tests compare for
// state, text, prefix and order. Records pile up on a handle until ClearErrors, so several tests
// let a few failures gather and then check them together. The last tests cover header fields and
// handle lifetime: which handles can be freed, and what the registry still finds after an object
// or its parent is destroyed.
struct TRecord {
  std::string State;
  std::string Message;
};

// Records read through a buffer of `room` characters; those that do not fit end the list.
std::vector<TRecord> Records(SQLSMALLINT type, TODBCObject& object, SQLSMALLINT room = 512) {
  std::vector<TRecord> records;
  // Record numbers start at 1, as 0 stands for the header. The loop has no upper bound: it ends at
  // the first answer other than SQL_SUCCESS, either SQL_NO_DATA past the last record or
  // SQL_SUCCESS_WITH_INFO for a message cut to the buffer. A cut record therefore also hides those
  // behind it, which is why callers check the list's size before indexing.
  for (SQLSMALLINT rec = 1;; ++rec) {
    // Five characters of state and the terminating null.
    SQLWCHAR state[6] = {};
    std::vector<SQLWCHAR> message(static_cast<size_t>(room));
    // The buffer length of SQLGetDiagRecW counts characters, not bytes, so the vector's element
    // count is passed as it is.
    if (SQLGetDiagRecW(type, object.Handle(), rec, state, nullptr, message.data(), room, nullptr) != SQL_SUCCESS)
      break;
    records.push_back({Utf16ToUtf8(reinterpret_cast<char16_t*>(state)),
                       Utf16ToUtf8(reinterpret_cast<char16_t*>(message.data()))});
  }
  return records;
}

class Diagnostics : public ODBCUnitTest {};

TEST_F(Diagnostics, WarningThenErrorReadBackErrorFirst) {
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  // The statement is not deleted here: it hangs under its connection, and destroying a connection
  // destroys its statements, as DestroyTakesChildrenFirst checks.
  TTestStatement* statement = new TTestStatement(&connection);
  // The five are added in an order that differs from the expected one. Errors come before warnings
  // and IM001 before HY000, so 01004, HY000, HY000, IM001, 01S02 reads back as IM001, HY000,
  // HY000, 01S02, 01004. The two HY000 records rank alike and keep the order in which they were
  // added.
  statement->AddError(TSQLState::ss01004);
  statement->AddError(TSQLState::ssHY000, u"first failure");
  statement->AddError(TSQLState::ssHY000, u"second failure");
  statement->AddError(TSQLState::ssIM001);
  statement->AddError(TSQLState::ss01S02);
  // The highest ranking state decides the return code, not the last one added, which is a warning
  // here.
  EXPECT_EQ(statement->MaxErrorCode(), TSQLState::ssIM001);
  EXPECT_EQ(ODBCResult(statement->MaxErrorCode()), SQL_ERROR);

  auto records = Records(SQL_HANDLE_STMT, *statement);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].State, "IM001");
  // Text given with the state is shown as coming from the data source, so the DBMS name follows
  // the driver's prefix. The state's own text, as in the last record, has the driver's prefix
  // alone.
  EXPECT_EQ(records[1].Message, "[Norvane][ODBC][Test DBMS]first failure");
  EXPECT_EQ(records[2].Message, "[Norvane][ODBC][Test DBMS]second failure");
  EXPECT_EQ(records[3].State, "01S02");
  EXPECT_EQ(records[4].State, "01004");
  EXPECT_EQ(records[4].Message, "[Norvane][ODBC]String data, right-truncated");
}

TEST_F(Diagnostics, ContainedFailureCarriesTheDbmsName) {
  SQLHENV env = SQL_NULL_HENV;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
  // The handle is a void pointer made from the TODBCObject part of the object. It has to be cast
  // back to that type first and only then down to the environment, since a direct cast would skip
  // any pointer adjustment between the two.
  auto& object = *static_cast<TODBCEnvironment*>(static_cast<TODBCObject*>(env));
  // No state is named, so the failure gets the default HY000. The next call names 08001 and its
  // exception gets that. The second call does not clear the record of the first, so both are read
  // together.
  EXPECT_EQ(RunOperation(object, [] { throw Exception("Login failed"); }), SQL_ERROR);
  EXPECT_EQ(RunOperation(object, [] { throw std::runtime_error("plain"); }, TSQLState::ss08001), SQL_ERROR);
  auto records = Records(SQL_HANDLE_ENV, object);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].State, "HY000");
  EXPECT_EQ(records[0].Message, "[Norvane][ODBC][Microsoft SQL Server]Login failed");
  EXPECT_EQ(records[1].State, "08001");
  EXPECT_EQ(records[1].Message, "[Norvane][ODBC][Microsoft SQL Server]plain");
  // Freed last, because the records live on the handle and go with it.
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

// A failed internal check is told as the driver's general error, whatever
// state the entry names and wherever it comes among the failures: never its
// text (a source file and line of the build) as the data source's message.
TEST_F(Diagnostics, AFailedInternalCheckIsTheDriversGeneralError) {
  SQLHENV env = SQL_NULL_HENV;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
  auto& object = *static_cast<TODBCEnvironment*>(static_cast<TODBCObject*>(env));
  const auto check = [] { RaiseAssertion("40", "/build/src/odbc/ODBCTypeMapping.cpp", 42); };
  // Three operations leave four records: the first two leave one each, and the third leaves "Login
  // failed" at index 2 with the check that followed it at index 3. The second names 07006, yet its
  // record must still read HY000.
  EXPECT_EQ(RunOperation(object, check), SQL_ERROR);
  EXPECT_EQ(RunOperation(object, check, TSQLState::ss07006), SQL_ERROR);
  EXPECT_EQ(RunOperation(object, [&] {
              Exception failure("Login failed");
              try {
                check();
              } catch (...) {
                // The exception can only be taken by current_exception while its handler runs. It
                // travels inside the outer failure, which is thrown after the handler has ended.
                failure.AddFollowing(std::current_exception());
              }
              throw failure;
            }),
            SQL_ERROR);
  // No DBMS name in the prefix: the message is the driver's, unlike "Login failed" below.
  const std::string driversOwn = "[Norvane][ODBC]General error: an internal check of the driver failed";
  auto records = Records(SQL_HANDLE_ENV, object);
  ASSERT_EQ(records.size(), 4u);
  for (const size_t i : {0, 1, 3}) {
    EXPECT_EQ(records[i].State, "HY000") << i;
    EXPECT_EQ(records[i].Message, driversOwn) << i;
  }
  EXPECT_EQ(records[2].Message, "[Norvane][ODBC][Microsoft SQL Server]Login failed");
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

// Memory that ran out is ODBC's HY001 whatever state the entry names, also
// as a failure that followed another, told as a contained failure.
TEST_F(Diagnostics, AnAllocationFailureIsMemoryAllocationError) {
  SQLHENV env = SQL_NULL_HENV;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  ASSERT_EQ(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
  auto& object = *static_cast<TODBCEnvironment*>(static_cast<TODBCObject*>(env));
  EXPECT_EQ(RunOperation(object, [] { throw std::bad_alloc(); }), SQL_ERROR);
  // bad_array_new_length derives from bad_alloc, so it is told the same way and the named 08001 is
  // not used.
  EXPECT_EQ(RunOperation(object, [] { throw std::bad_array_new_length(); }, TSQLState::ss08001), SQL_ERROR);
  EXPECT_EQ(RunOperation(object, [] {
              Exception failure("Login failed");
              try {
                throw std::bad_alloc();
              } catch (...) {
                failure.AddFollowing(std::current_exception());
              }
              throw failure;
            }),
            SQL_ERROR);
  const auto records = Records(SQL_HANDLE_ENV, object);
  ASSERT_EQ(records.size(), 4u);
  // Index 2 is the "Login failed" that the third operation threw; index 3 is the bad_alloc
  // attached to it.
  for (const size_t i : {0, 1, 3}) {
    EXPECT_EQ(records[i].State, "HY001") << i;
    EXPECT_EQ(records[i].Message, "[Norvane][ODBC][Microsoft SQL Server]Memory allocation error") << i;
  }
  EXPECT_EQ(records[2].Message, "[Norvane][ODBC][Microsoft SQL Server]Login failed");
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

// A message of the driver's own as long as LongestOwnMessage allows, with
// the prefixes the driver puts before it, is read whole in the 499 bytes
// unixODBC's isql shows of a record.
TEST_F(Diagnostics, TheLongestOwnMessageFitsWhatIsqlShows) {
  // The ODBC version is left unset: an environment records and returns failures without it.
  SQLHENV env = SQL_NULL_HENV;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
  auto& object = *static_cast<TODBCEnvironment*>(static_cast<TODBCObject*>(env));
  // With the full stop added, the text is exactly LongestOwnMessage long. The prefix takes 9 + 6 +
  // 22 = 37 bytes, so a total of 499 leaves 462 for the text. A longer DBMS name in the prefix
  // would need a smaller limit.
  const std::string text(LongestOwnMessage - 1, 'x');
  EXPECT_EQ(RunOperation(object, [&] { throw Exception(text + "."); }), SQL_ERROR);
  const auto records = Records(SQL_HANDLE_ENV, object);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, "[Norvane][ODBC][Microsoft SQL Server]" + text + ".");
  EXPECT_EQ(records[0].Message.size(), 499u);
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
}

// A record of the driver's own longer than that (a text that names things
// without shortening them) loses its middle, never its start (what failed)
// or its end (the cause and the way on), and is cut between characters;
// one of the state's own text with a detail too. A message the server sent
// reaches the application whole, also one without a number (PRINT's).
TEST_F(Diagnostics, OwnRecordsKeepWithinWhatIsqlShows) {
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  std::string middle;
  // 200 characters of each width make 1000 bytes, so a record holding the whole of it is far over
  // 499. Mixing the widths makes it likely that a cut by bytes alone would fall inside a
  // character.
  for (int i = 0; i < 400; ++i) middle += i % 2 ? "\xC3\xA9" : "\xE2\x82\xAC";  // 2- and 3-byte characters
  const std::string start = "What failed: ", end = "; the way on";
  EXPECT_EQ(RunOperation(connection, [&] { throw Exception(start + middle + end); }), SQL_ERROR);
  // This record starts with the state's own text rather than "What failed: ", so only the driver's
  // prefix is checked at its start.
  connection.AddErrorDetail(TSQLState::ssHY000, Utf8ToUtf16(middle + end));
  const auto serverMessage = [&](uint32_t number) {
    ETDSError e(Utf8ToUtf16(start + middle + end));
    e.Messages.push_back(TTDSServerErrorContext{number, 1, 1, 16, Utf8ToUtf16(start + middle + end), u"", u""});
    return e;
  };
  EXPECT_EQ(RunOperation(connection, [&] { throw serverMessage(50000); }), SQL_ERROR);
  EXPECT_EQ(RunOperation(connection, [&] { throw serverMessage(0); }), SQL_ERROR);
  const auto records = Records(SQL_HANDLE_DBC, connection, 2000);
  ASSERT_EQ(records.size(), 4u);
  for (const TRecord& record : records) {
    // Server messages are told apart by the unbroken middle, not by position. An own record that
    // was not shortened would pass for one here, and the count of two at the end catches that.
    const bool server = record.Message.find(middle) != std::string::npos;
    SCOPED_TRACE(record.Message);
    EXPECT_TRUE(record.Message.starts_with(server ? "[Norvane][ODBC][Test DBMS]What failed: " : "[Norvane][ODBC]"));
    EXPECT_TRUE(record.Message.ends_with(end));
    if (server) continue;
    EXPECT_LE(record.Message.size(), 499u);
    EXPECT_GE(record.Message.size(), 497u);  // at most one character's bytes short
    EXPECT_NE(record.Message.find(" ... "), std::string::npos);
    // A character split by the cut would show up as the replacement character after conversion.
    EXPECT_EQ(Utf8ToUtf16(record.Message).find(u'\uFFFD'), std::u16string::npos);
  }
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const TRecord& r) { return r.Message.find(middle) != std::string::npos; }),
            2);
}

// Every SQL_ERROR carries a record: an operation that answers it without
// recording why leaves one of the entry's state; one that recorded keeps its own.
TEST_F(Diagnostics, ErrorWithoutARecordGetsOne) {
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  // The operation returns SQL_ERROR instead of throwing, so there is no exception to take a text
  // from.
  EXPECT_EQ(RunOperation(connection, [] { return SQLRETURN(SQL_ERROR); }, TSQLState::ss25S01), SQL_ERROR);
  auto records = Records(SQL_HANDLE_DBC, connection);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "25S01");
  // Without this the 25S01 record would still be there and the next size check would see two.
  connection.ClearErrors();
  EXPECT_EQ(RunOperation(connection, [&] {
              connection.AddError(TSQLState::ssHY010);
              return SQLRETURN(SQL_ERROR);
            }),
            SQL_ERROR);
  records = Records(SQL_HANDLE_DBC, connection);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "HY010");
}

// A failure that came while another was handled (the rollback after a failed
// batch) is recorded after it, whatever the two states: the first stays first.
TEST_F(Diagnostics, FollowingFailuresComeAfterTheFailure) {
  // The state of a server error comes from its message number, so no state has to be named: 2627
  // gives 23000 and 3903 gives 42000.
  const auto serverError = [](uint32_t number, const char16_t* text) {
    ETDSError e(text);
    e.Messages.push_back(TTDSServerErrorContext{number, 1, 1, 16, text, u"", u""});
    return e;
  };
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  EXPECT_EQ(RunOperation(connection,
                         [&] {
                           try {
                             throw serverError(2627, u"duplicate key");  // 23000
                           } catch (...) {
                             // 42000 ranks above 23000: it would come first by state.
                             AddFollowingFailure(std::make_exception_ptr(serverError(3903, u"no transaction")));
                             // A bare throw passes on the exception being handled rather than a
                             // new one. AddFollowingFailure is given only the later failure, so it
                             // has to be called inside this handler, while the first is current.
                             throw;
                           }
                         }),
            SQL_ERROR);
  const auto records = Records(SQL_HANDLE_DBC, connection);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].State, "23000");
  EXPECT_EQ(records[1].State, "42000");
  EXPECT_NE(records[1].Message.find("no transaction"), std::string::npos) << records[1].Message;
}

TEST_F(Diagnostics, StatesWithoutTextReadAsThePrefixAlone) {
  TEnvironmentOwner owner;
  for (TSQLState state : {TSQLState::ss02000, TSQLState::ss42S23, TSQLState::ssHY108}) {
    // The loop shares one environment, so the record of the previous state has to go before the
    // next is added.
    owner.Env->ClearErrors();
    owner.Env->AddError(state);
    auto records = Records(SQL_HANDLE_ENV, *owner.Env);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Message, "[Norvane][ODBC]");
  }
  owner.Env->ClearErrors();
  owner.Env->AddError(TSQLState::ssHY009);
  EXPECT_EQ(Records(SQL_HANDLE_ENV, *owner.Env)[0].Message, "[Norvane][ODBC]Invalid use of null pointer");
}

TEST_F(Diagnostics, VersionTwoReadsTheOlderStates) {
  struct Case {
    TSQLState State;
    const char* ODBC2;
    const char* ODBC3;
  };
  const Case cases[] = {{TSQLState::ssHY010, "S1010", "HY010"},
                        {TSQLState::ss42S02, "S0002", "42S02"},
                        {TSQLState::ss08001, "08001", "08001"}};
  for (int32_t version : {SQL_OV_ODBC2, SQL_OV_ODBC3}) {
    // The version is set when the environment is made, so each version gets its own set of
    // handles. The statement takes it from the environment two levels up.
    TEnvironmentOwner owner(version);
    TTestConnection& connection = owner.NewConnection();
    TTestStatement* statement = new TTestStatement(&connection);
    for (const Case& c : cases) {
      statement->ClearErrors();
      statement->AddError(c.State);
      // Under version 2, HY010 reads as S1010 and 42S02 as S0002, while 08001 is the same in both.
      EXPECT_EQ(Records(SQL_HANDLE_STMT, *statement)[0].State, version == SQL_OV_ODBC2 ? c.ODBC2 : c.ODBC3);
    }
  }
}

TEST_F(Diagnostics, StatementHeaderFieldsAndRowColumnNumbers) {
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  TTestStatement* statement = new TTestStatement(&connection);
  statement->InsertError(3, 2, u"row three, column two", TSQLState::ss22003);
  SQLHANDLE handle = statement->Handle();

  SQLLEN count = 0;
  // Record number 0 asks for header fields, which belong to the statement and not to a single
  // record. The value is written in the field's own width, so the variable's type has to match:
  // SQLLEN for the row counts, SQLINTEGER for the function code.
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_STMT, handle, 0, SQL_DIAG_ROW_COUNT, &count, 0, nullptr), SQL_SUCCESS);
  // The 5 here and the 7 below are what TTestStatement reports; nothing in this test sets them.
  EXPECT_EQ(count, 5);
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_STMT, handle, 0, SQL_DIAG_CURSOR_ROW_COUNT, &count, 0, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(count, 7);
  SQLINTEGER code = -1;
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_STMT, handle, 0, SQL_DIAG_DYNAMIC_FUNCTION_CODE, &code, 0, nullptr),
            SQL_SUCCESS);
  EXPECT_EQ(code, 0);
  // Text, length and code start with values other than the expected ones, so a call that wrote
  // nothing would fail the checks.
  SQLWCHAR text[4] = {u'?'};
  SQLSMALLINT length = -1;
  // SQLGetDiagFieldW takes its buffer length in bytes, hence sizeof, where SQLGetDiagRecW counts
  // characters.
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_STMT, handle, 0, SQL_DIAG_DYNAMIC_FUNCTION, text, sizeof text, &length),
            SQL_SUCCESS);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(length, 0);

  SQLLEN row = 0;
  SQLINTEGER column = 0;
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_STMT, handle, 1, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(SQLGetDiagFieldW(SQL_HANDLE_STMT, handle, 1, SQL_DIAG_COLUMN_NUMBER, &column, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(column, 2);
}

TEST_F(Diagnostics, AutomaticDescriptorsAreNotFreedAlone) {
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  auto* automatic = new TTestDescriptors(&connection, SQL_DESC_ALLOC_AUTO);
  auto* explicitOne = new TTestDescriptors(&connection, SQL_DESC_ALLOC_USER);
  // An automatic descriptor cannot be freed by the application. The call is refused with HY017 on
  // the descriptor itself, which stays registered.
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, automatic->Handle()), SQL_ERROR);
  EXPECT_EQ(Records(SQL_HANDLE_DESC, *automatic)[0].State, "HY017");
  EXPECT_TRUE(HandleRegistry::Contains(automatic->Handle()));
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, explicitOne->Handle()), SQL_SUCCESS);
  // The pointer itself is looked up, since calling Handle() on a destroyed object would be
  // undefined. The look-up goes by address.
  EXPECT_FALSE(HandleRegistry::Contains(explicitOne));
  // The freed descriptor has also left its parent's list, and only the automatic one remains.
  EXPECT_EQ(connection.ChildCount(), 1u);
}

TEST_F(Diagnostics, HandleFoundRepeatedlyIsGoneOnceFreed) {
  TEnvironmentOwner owner;
  TTestConnection& connection = owner.NewConnection();
  auto* statement = new TTestStatement(&connection);
  auto* other = new TTestStatement(&connection);
  // Found twice in a row (the second look-up answers without the registry's lock) ...
  EXPECT_TRUE(HandleRegistry::Contains(statement->Handle()));
  EXPECT_TRUE(HandleRegistry::Contains(statement->Handle()));
  // ... and gone once freed, also after a look-up of another handle.
  statement->Destroy();
  EXPECT_FALSE(HandleRegistry::Contains(statement));
  EXPECT_TRUE(HandleRegistry::Contains(other->Handle()));
  other->Destroy();
  // This handle was the last one found, so its destruction must also void the answer kept for
  // repeated look-ups.
  EXPECT_FALSE(HandleRegistry::Contains(other));
  // A handle that is no longer registered is turned down before anything in it is used.
  EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, other), SQL_INVALID_HANDLE);
}

TEST_F(Diagnostics, DestroyTakesChildrenFirst) {
  // No TEnvironmentOwner here, because the test destroys the environment itself.
  auto* env = new TTestEnvironment;
  TODBCConnection* first = env->CreateConnection();
  TODBCConnection* second = env->CreateConnection();
  auto* statement = new TTestStatement(first);
  EXPECT_EQ(env->ConnectionsCount(), 2u);
  // Connections are indexed from 0 in the order they were created.
  EXPECT_EQ(env->GetConnection(1), second);

  first->Destroy();
  // The statement went with its connection, without a Destroy of its own. The second connection is
  // untouched until the environment is destroyed, which takes it along.
  EXPECT_FALSE(HandleRegistry::Contains(statement));
  EXPECT_EQ(env->ConnectionsCount(), 1u);
  env->Destroy();
  EXPECT_FALSE(HandleRegistry::Contains(second));
  EXPECT_FALSE(HandleRegistry::Contains(env));
}

}  // namespace
}  // namespace tarnell::test
