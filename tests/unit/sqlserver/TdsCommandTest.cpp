// The TDS command against the test server: the request it sends, its state,
// rows affected, cancelling from another thread, the busy session.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/KdProps.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

std::unique_ptr<TTDS7Command> NewCommand(TMSSQLConnection& connection, const WideString& sql) {
  auto command = std::make_unique<TTDS7Command>();
  command->SetConnection(&connection);
  command->SetSQL(sql);
  return command;
}

}  // namespace

TEST(TTDS7Command, TextWithoutParametersGoesAsABatch) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (n int)");
  auto command = NewCommand(*c, u"INSERT INTO t VALUES (1), (2), (3)");
  command->Execute();
  EXPECT_EQ(command->RowsAffected(), 3);
  Variant rows;
  command->GetProp(propRowsAffected, rows);
  EXPECT_EQ(rows.AsInteger(), 3);
  EXPECT_EQ(command->GetCursorState(), TCursorState::csInactive);
  EXPECT_EQ(server.Logged("batch").back(), "INSERT INTO t VALUES (1), (2), (3)");
  EXPECT_TRUE(server.Logged("rpc").empty());
  // Rows nobody asked for are read to the end: the session is free.
  auto select = NewCommand(*c, u"SELECT n FROM t; DELETE FROM t WHERE n = 1");
  select->Execute();
  EXPECT_EQ(select->GetCursorState(), TCursorState::csInactive);
  c->ExecSQL(u"SELECT 1");
}

// An attention from a second thread ends a WAITFOR at the server's DONE with
// the attention bit; the command completes and the session is in step.
TEST(TTDS7Command, CancelFromAnotherThreadDuringAWait) {
  Server server;
  auto c = Connected(server);
  auto command = NewCommand(*c, u"WAITFOR DELAY '00:00:05'; SELECT 1");
  std::thread canceller([&] {
    // The request is on the server once it is in the log.
    for (int i = 0; i < 500 && server.Logged("batch").back().rfind("WAITFOR", 0) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    command->BreakExec();
  });
  command->Execute();
  canceller.join();
  EXPECT_TRUE(command->WasCancelled());
  EXPECT_FALSE(command->Executing());
  auto again = NewCommand(*c, u"SELECT 7");
  again->Execute();
  EXPECT_EQ(again->GetCursorState(), TCursorState::csInactive);
}

// A break asked for while nothing runs only sets the flag.
TEST(TTDS7Command, BreakWhileIdleOnlySetsTheFlag) {
  Server server;
  auto c = Connected(server);
  auto command = NewCommand(*c, u"SELECT 1");
  command->BreakExec();
  EXPECT_TRUE(command->WaitForBreak());
  command->Execute();
  EXPECT_FALSE(command->WasCancelled());
}

// While a record set's rows are unread, another request is refused.
TEST(TTDS7Command, BusySessionIsRefused) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (n int)");
  WideString values;
  for (int i = 0; i < 3000; ++i) values += (i ? u",(" : u"(") + Utf8ToUtf16(std::to_string(i)) + u")";
  c->ExecSQL(u"INSERT INTO t VALUES " + values);
  TTDS7RecordSet rs;
  rs.SetConnection(c.get());
  rs.SetSQL(u"SELECT n FROM t");
  rs.SetProp(propFetchAll, false);
  rs.Open();
  auto other = NewCommand(*c, u"SELECT 2");
  EXPECT_EQ(ErrorText([&] { other->Execute(); }), "Connection is busy with results for another command");
  rs.Close();
  other->Execute();
}

TEST(TTDS7Command, ProcedureCallTexts) {
  EXPECT_TRUE(IsSpCallText(u"EXEC p 1"));
  EXPECT_TRUE(IsSpCallText(u"? = CALL p(?)"));
  EXPECT_TRUE(IsSpCallText(u"p ?"));
  EXPECT_TRUE(IsSpCallText(u"/* c */ execute p"));
  EXPECT_FALSE(IsSpCallText(u"SELECT 1; EXEC p"));
  EXPECT_FALSE(IsSpCallText(u"DECLARE @a int; EXEC p @a"));
  EXPECT_FALSE(IsSpCallText(u""));
}

TEST(TTDS7Command, ParameterNameAndOverloadHelpers) {
  EXPECT_EQ(RemoveAtPrefix(u"@a@b"), u"a@b");
  EXPECT_EQ(RemoveAtPrefix(u"ab"), u"ab");
  struct {
    const char16_t* in;
    const char16_t* name;
    const char16_t* overload;
  } cases[] = {{u"p;2", u"p", u"2"}, {u"p;", u"p", u""}, {u"p;x", u"p;x", u""}, {u"p", u"p", u""},
               {u"a;b;12", u"a;b", u"12"}};
  for (const auto& k : cases) {
    WideString name = k.in, overload = u"junk";
    SplitProcOverload(name, overload);
    EXPECT_EQ(name, k.name);
    EXPECT_EQ(overload, k.overload);
  }
}

// A marker followed by "out" (any case) is input-output; the word stays in the text.
TEST(TTDS7Command, OutAfterAMarker) {
  TTDS7Command command;
  command.SetSQL(u"EXEC p :a OUT, :b, :c output");
  ASSERT_EQ(command.Params().Count(), 3);
  EXPECT_EQ(command.Params()[0]->GetParamType(), TParamDirection::pdInputOutput);
  EXPECT_EQ(command.Params()[1]->GetParamType(), TParamDirection::pdUnknown);
  EXPECT_EQ(command.Params()[2]->GetParamType(), TParamDirection::pdUnknown);
  EXPECT_EQ(command.SQL(), u"EXEC p ? OUT, ?, ? output");
}
