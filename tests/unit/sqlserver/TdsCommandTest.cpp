// The TDS command against the test server: the request it sends, its state,
// rows affected, cancelling from another thread, the busy session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/KdProps.h"
#include "core/KdTransaction.h"
#include "sqlserver/MSParamDesc.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsResponseBuilder.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

const auto NewCommand = &NewOn<TTDS7Command>;

// Breaks the command from another thread once it executes, after `delay`:
// by BreakExec, or as an application's cancel does (RequestBreak, which also
// reaches later executions of the same call).
std::jthread CancelWhileExecuting(TTDS7Command& command, std::chrono::milliseconds delay,
                                  void (TKdCommand::*cancel)() = &TKdCommand::BreakExec) {
  return std::jthread([&command, delay, cancel] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!command.Executing() && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(delay);
    (command.*cancel)();
  });
}

// Executes the command with a cancel 100 ms into it, asked for as `cancel` asks.
void ExecuteCancelled(TTDS7Command& command, void (TKdCommand::*cancel)() = &TKdCommand::BreakExec) {
  std::jthread canceller = CancelWhileExecuting(command, std::chrono::milliseconds(100), cancel);
  command.Execute();
}

// Executes the command and answers the text and code of the ETDSError it
// raises (empty and 0 when it runs through).
std::pair<std::string, int32_t> ExecuteFailure(TTDS7Command& command) {
  try {
    command.Execute();
  } catch (const ETDSError& e) {
    return {Utf16ToUtf8(e.Message()), e.TdsErrorCode};
  }
  return {};
}

// ExecuteFailure under a bound of the test's own, far above the deadline
// under test (so a loaded machine passes): past it the test fails and the
// server is stopped, its connections shut, which ends an execution that the
// deadline no longer ends instead of leaving it waiting for ever.
std::pair<std::string, int32_t> ExecuteFailureWithin(Server& server, TTDS7Command& command) {
  constexpr auto Bound = std::chrono::seconds(20);
  std::atomic<bool> passed{false};
  std::jthread watchdog([&](std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any ended;
    std::unique_lock held(lock);
    ended.wait_for(held, stop, Bound, [] { return false; });
    if (stop.stop_requested()) return;
    passed = true;
    server.server->stop();
  });
  auto failure = ExecuteFailure(command);
  watchdog.request_stop();
  watchdog.join();
  EXPECT_FALSE(passed) << "the execution still ran after " << Bound.count() << " s";
  return failure;
}

}  // namespace

namespace {

TParamDesc* AddParam(TKdCommand& command, const WideString& name, uint16_t dataType, const Variant& value,
                     TParamDirection direction = TParamDirection::pdInput) {
  TParamDesc* param = command.Params().FindParam(name);
  if (!param) {
    param = command.AddParam();
    param->SetName(name);
  }
  param->SetDataType(dataType);
  param->SetParamType(direction);
  param->SetValue(value);
  return param;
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
  auto command = NewCommand(*c, WideString(LongWait) + u"; SELECT 1");
  const auto start = std::chrono::steady_clock::now();
  std::jthread canceller([&] {  // joined on every way out (Execute may throw)
    // The request is on the server once it is in the log (the session's set-up in front).
    EXPECT_TRUE(server.WaitForBatch("WAITFOR"));
    command->BreakExec();
  });
  command->Execute();
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, EndedEarly);
  EXPECT_TRUE(command->WasCancelled());
  EXPECT_FALSE(command->Executing());
  auto again = NewCommand(*c, u"SELECT 7");
  again->Execute();
  EXPECT_EQ(again->GetCursorState(), TCursorState::csInactive);
}

// A cancel asked for before the request goes out sends its attention right
// behind the request, on the request's own thread. On a link the server has
// dropped, the request's write may still pass and the attention's fail: that
// is the broken link, reported as one, not a failed attention.
TEST(TTDS7Command, AttentionBehindTheRequestOnADroppedLinkIsTheLinkFailure) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"SELECT 1");  // the session's set-up is sent
  server.server->stop();
  auto command = NewCommand(*c, u"SELECT 2");
  command->RequestBreak();
  try {
    command->Execute();
    FAIL() << "executed on a dropped link";
  } catch (const ETDSError& e) {
    EXPECT_EQ(std::string(e.what()).find("attention"), std::string::npos) << e.what();
    EXPECT_NE(e.TdsErrorCode, 0) << e.what();
  }
}

// A cancel whose attention a silent server (it reads and never answers nor
// closes) leaves unacknowledged ends the call once the server has had its
// time: the transport is closed, the failure is a link failure that says so,
// and the connection reads as lost.
TEST(TTDS7Command, CancelUnacknowledgedBySilentServerClosesTheConnection) {
  Server server("login\n");
  auto c = Connected(server);
  auto command = NewCommand(*c, u"SELECT 1");
  command->SetCancelAckSeconds(1);
  std::jthread canceller = CancelWhileExecuting(*command, std::chrono::milliseconds(100));  // joined on every way out
  const auto [message, code] = ExecuteFailureWithin(server, *command);
  canceller.join();
  EXPECT_EQ(message, "Operation cancelled, and the server did not acknowledge the attention within 1 s: "
                     "the connection was closed");
  EXPECT_NE(code, 0);
  EXPECT_TRUE(c->LinkLost());
  EXPECT_FALSE(command->Executing());
}

// An acknowledged cancel's deadline ends with its execution: the next
// execution of the command, longer than that deadline, runs to its end.
TEST(TTDS7Command, AcknowledgedCancelLeavesNoDeadlineBehind) {
  Server server;
  auto c = Connected(server);
  auto command = NewCommand(*c, WideString(LongWait) + u"; SELECT 1");
  command->SetCancelAckSeconds(1);
  ExecuteCancelled(*command);
  EXPECT_TRUE(command->WasCancelled());
  command->SetSQL(u"WAITFOR DELAY '00:00:02'; SELECT 2");
  command->Execute();
  EXPECT_FALSE(command->WasCancelled());
  EXPECT_FALSE(c->LinkLost());
}

// What a call sends after a cancel of its was acknowledged (a rollback of
// what the cancel stopped) has what is left of the cancel's deadline: a
// server that acknowledged the attention and then fell silent loses the
// session once it has passed, and the failure is a link failure that names
// the cancel.
TEST(TTDS7Command, RequestAfterAnAcknowledgedCancelEndsWithinItsDeadline) {
  Server server("login\nread\nread\nreply " + Hex(Response().Done(0x0020).bytes) + "\nread\n");
  auto c = Connected(server);
  auto command = NewCommand(*c, u"SELECT 1");
  command->SetCancelAckSeconds(1);
  ExecuteCancelled(*command, &TKdCommand::RequestBreak);
  ASSERT_TRUE(command->WasCancelled());
  command->ResumeAfterBreak();
  command->SetSQL(u"SELECT 2");
  const auto [message, code] = ExecuteFailureWithin(server, *command);
  EXPECT_EQ(message, "Operation cancelled, and the server did not answer within 1 s of the cancel: the connection "
                     "was closed");
  EXPECT_NE(code, 0);
  EXPECT_TRUE(c->LinkLost());
}

// The application's next call starts without that bound: an execution
// longer than the cancel's deadline runs to its end.
TEST(TTDS7Command, NextCallAfterACancelIsNotBoundByIt) {
  Server server;
  auto c = Connected(server);
  auto command = NewCommand(*c, WideString(LongWait) + u"; SELECT 1");
  command->SetCancelAckSeconds(1);
  ExecuteCancelled(*command, &TKdCommand::RequestBreak);
  ASSERT_TRUE(command->WasCancelled());
  command->ClearBreakRequest();
  command->SetSQL(u"WAITFOR DELAY '00:00:02'; SELECT 2");
  command->Execute();
  EXPECT_FALSE(command->WasCancelled());
  EXPECT_FALSE(c->LinkLost());
}

// The command's time-out (property 89) sends the attention itself: a WAITFOR
// longer than it ends cancelled and marked timed out; the session runs the
// next request, and a request within the time-out is not marked.
TEST(TTDS7Command, TimeOutBreaksAWait) {
  Server server;
  auto c = Connected(server);
  auto command = NewCommand(*c, WideString(LongWait) + u"; SELECT 1");
  command->SetProp(propCommandTimeout, int32_t{1});
  command->Execute();
  EXPECT_TRUE(command->WasCancelled());
  EXPECT_TRUE(command->TimedOut());
  auto again = NewCommand(*c, u"WAITFOR DELAY '00:00:00.100'");
  again->SetProp(propCommandTimeout, int32_t{30});
  again->Execute();
  EXPECT_FALSE(again->WasCancelled());
  EXPECT_FALSE(again->TimedOut());
}

// The transport's own receive time-out can end a read before the watchdog
// that gives the session up after an unanswered attention does (a loaded
// machine; here the transport's is made the shorter): the outcome is the
// same, the time-out reported and the transport closed, rather than a read
// error followed by more reads of a response that never comes.
TEST(TTDS7Command, TransportTimeOutAfterAnUnansweredAttentionIsTheTimeOut) {
  class TShortTransportCommand : public TTDS7Command {
   protected:
    void FillCommandContext() override {
      TTDS7Command::FillCommandContext();
      Context().Protocol()->SetVioReceiveTimeout(2);
    }
  };
  // A packet header promising more than ever comes, and the attention is
  // read and never answered.
  Server server("login\nread\nsend 0401006400000100FD00000000\n");
  auto c = Connected(server);
  auto command = NewOn<TShortTransportCommand>(*c, u"SELECT 1");
  command->SetProp(propCommandTimeout, int32_t{1});
  std::string message;
  try {
    command->Execute();
  } catch (const ETDSTimeoutError& e) {
    message = Utf16ToUtf8(e.Message());
  }
  EXPECT_NE(message.find("Timeout expired"), std::string::npos) << message;
  EXPECT_TRUE(command->TimedOut());
  EXPECT_FALSE(command->Context().Protocol()->Vio()->Connected());
}

// A server may answer the attention with an error about the statement it
// stopped before its acknowledging DONE: the call still ends as timed out
// (the error follows the time-out), and the session is in step.
TEST(TTDS7Command, TimeOutAcknowledgedWithAnErrorIsTheTimeOut) {
  const Bytes answer =
      Response().Message(0xAA, 3617, 16, u"canceling statement due to user request").Done(0x0020).bytes;
  const std::string done = Hex(Response().Done().bytes);
  // The request (the session's set-up in front) left unanswered until its attention.
  Server server("login\nread\nread\nreply " + Hex(answer) + "\nread\nreply " + done + "\n");
  auto c = Connected(server);
  auto command = NewCommand(*c, u"WAITFOR DELAY '00:00:05'");
  command->SetProp(propCommandTimeout, int32_t{1});
  std::vector<std::string> following;
  bool timedOut = false;
  try {
    command->Execute();
  } catch (const ETDSTimeoutError& e) {
    timedOut = true;
    for (const std::exception_ptr& f : e.Following()) {
      try {
        std::rethrow_exception(f);
      } catch (const tarnell::Exception& report) {
        following.push_back(Utf16ToUtf8(report.Message()));
      }
    }
  }
  EXPECT_TRUE(timedOut);
  ASSERT_EQ(following.size(), 1u);
  EXPECT_NE(following[0].find("canceling statement"), std::string::npos) << following[0];
  auto again = NewCommand(*c, u"SELECT 1");
  again->Execute();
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

TEST(TTDS7Command, ProcedureCallTexts) {
  EXPECT_TRUE(IsSpCallText(u"EXEC p 1"));
  EXPECT_TRUE(IsSpCallText(u"? = CALL p(?)"));
  EXPECT_TRUE(IsSpCallText(u"p ?"));
  EXPECT_TRUE(IsSpCallText(u"/* c */ execute p"));
  EXPECT_FALSE(IsSpCallText(u"SELECT 1; EXEC p"));
  EXPECT_FALSE(IsSpCallText(u"DECLARE @a int; EXEC p @a"));
  EXPECT_FALSE(IsSpCallText(u""));
}

// A plain call (an RPC of the procedure) is one call escape or EXEC with
// markers only; several escapes, or one among other statements, are not.
TEST(TTDS7Command, PlainProcedureCalls) {
  struct {
    const char16_t* sql;
    bool plain;
    const char16_t* name;
    bool result;
  } cases[] = {
      {u"{? = call dbo.p(?, ?)}", true, u"dbo.p", true},
      {u"{call p}", true, u"p", false},
      {u"{call p(?, 1)}", false, u"p", false},
      {u"{call a(?)} {call b(?)}", false, u"", false},
      {u"{call p(?)} SELECT 1", false, u"", false},
      {u"{call p({fn ucase(?)})}", false, u"", false},
      {u"EXEC @r = p ?, ?", true, u"p", true},
  };
  for (const auto& c : cases) {
    WideString name;
    bool result = false;
    EXPECT_EQ(ParseSpCall(c.sql, name, [&] { result = true; }), c.plain) << Utf16ToUtf8(c.sql);
    EXPECT_EQ(name, c.name) << Utf16ToUtf8(c.sql);
    EXPECT_EQ(result, c.result) << Utf16ToUtf8(c.sql);
  }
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


// Text with parameters goes as sp_executesql with the markers renamed; the
// values reach the server typed.
TEST(TTDS7Command, ParametersGoThroughSpExecuteSql) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (n int, s nvarchar(20))");
  auto insert = NewCommand(*c, u"INSERT INTO t VALUES (:n, :s)");
  AddParam(*insert, u"n", dtInt32, int32_t{5});
  AddParam(*insert, u"s", dtWStr, WideString(u"five"));
  insert->Execute();
  EXPECT_EQ(insert->RowsAffected(), 1);
  EXPECT_EQ(server.Logged("rpc").back(),
            "sp_executesql (id 10) ntext = 'INSERT INTO t VALUES (@n, @s)', ntext = '@n INT,@s NVARCHAR(MAX)', "
            "int = 5, nvarchar(max) = 'five'");

  TTDS7RecordSet rs;
  rs.SetConnection(c.get());
  rs.SetSQL(u"SELECT s FROM t WHERE n = ?");
  AddParam(*rs.GetCommand(), u"p0", dtInt32, int32_t{5});
  rs.Open();
  ASSERT_EQ(rs.RecordCount(), 1);
  std::unique_ptr<uint8_t[]> rec(rs.AllocRecBuf());
  rs.GetNextRecord(rec.get());
  Variant value;
  rs.GetFieldAsVariant(*rs.Fields()[0], rec.get(), value);
  EXPECT_EQ(value.AsString(), u"five");
}

// A call escape or a procedure name with markers goes as an RPC by name;
// output parameters and the return status come back typed.
TEST(TTDS7Command, ProcedureCallsGoAsRpcByName) {
  Server server;
  auto c = Connected(server);
  auto call = NewCommand(*c, u"{? = call tds_in_out(?, ?)}");
  ASSERT_EQ(call->Params().Count(), 3);
  AddParam(*call, u"p0", dtInt32, Variant::Null(), TParamDirection::pdResult);
  AddParam(*call, u"p1", dtInt32, int32_t{21}, TParamDirection::pdInputOutput);
  AddParam(*call, u"p2", dtWStr, WideString(u"a"), TParamDirection::pdInputOutput);
  call->Execute();
  EXPECT_EQ(server.Logged("rpc").back(), "tds_in_out int = 21 OUTPUT, nvarchar(max) = 'a' OUTPUT");
  EXPECT_EQ(call->Params()[0]->GetValue().Type(), varInteger);
  EXPECT_EQ(call->Params()[0]->GetValue().AsInteger(), 0);
  EXPECT_EQ(call->Params()[1]->GetValue().Type(), varInteger);
  EXPECT_EQ(call->Params()[1]->GetValue().AsInteger(), 42);
  EXPECT_EQ(call->Params()[2]->GetValue().AsString(), u"a!");

  // EXEC with a numeric literal among the markers is no plain call.
  auto mixed = NewCommand(*c, u"EXEC tds_in_out :v OUTPUT, N'x'");
  AddParam(*mixed, u"v", dtInt32, int32_t{4}, TParamDirection::pdInputOutput);
  mixed->Execute();
  EXPECT_EQ(server.Logged("rpc").back().rfind("sp_executesql", 0), 0u);
}

// The return status of a procedure that returns rows arrives after them.
TEST(TTDS7Command, ReturnStatusAfterTheRowsOfACall) {
  Server server;
  auto c = Connected(server);
  TTDS7RecordSet rs;
  rs.SetConnection(c.get());
  rs.SetSQL(u"{? = call tds_return_value(?)}");
  AddParam(*rs.GetCommand(), u"p0", dtInt32, Variant::Null(), TParamDirection::pdResult);
  AddParam(*rs.GetCommand(), u"p1", dtInt32, int32_t{5});
  rs.SetProp(propFetchAll, false);
  rs.Open();
  EXPECT_EQ(rs.RecordCount(), 1);
  EXPECT_EQ(rs.GetCommand()->Params()[0]->GetValue().AsInteger(), 6);
  EXPECT_EQ(server.Logged("rpc").back(), "tds_return_value int = 5");
}

// A prepared data-modifying statement: sp_prepare once, sp_execute with the
// handle per execution, sp_unprepare at the end.
TEST(TTDS7Command, PreparedStatementRunsByHandle) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (n int, s nvarchar(20))");
  c->ExecSQL(u"INSERT INTO t VALUES (1, N'one')");
  auto update = NewCommand(*c, u"UPDATE t SET n = n + :d WHERE s = :s");
  AddParam(*update, u"d", dtInt32, int32_t{10});
  AddParam(*update, u"s", dtWStr, WideString(u"one"));
  update->Prepare();
  EXPECT_TRUE(update->GetPrepared());
  EXPECT_EQ(update->GetCursorState(), TCursorState::csPrepared);
  update->Execute();
  EXPECT_EQ(update->RowsAffected(), 1);
  update->Params()[0]->SetValue(int32_t{100});
  update->Execute();
  EXPECT_EQ(update->GetCursorState(), TCursorState::csPrepared);
  update->Unprepare();
  EXPECT_FALSE(update->GetPrepared());
  const auto rpcs = server.Logged("rpc");
  ASSERT_EQ(rpcs.size(), 4u);
  EXPECT_EQ(rpcs[0].rfind("sp_prepare (id 11) ReservedParamName_StatementID int = -1 OUTPUT", 0), 0u);
  const int32_t handle = update->PreparedStatementID();
  EXPECT_EQ(handle, -1);  // released
  EXPECT_EQ(rpcs[1], "sp_execute (id 12) int = 1 OUTPUT, int = 10, nvarchar(max) = 'one'");
  EXPECT_EQ(rpcs[2], "sp_execute (id 12) int = 1 OUTPUT, int = 100, nvarchar(max) = 'one'");
  EXPECT_EQ(rpcs[3], "sp_unprepare (id 15) ReservedParamName_StatementID int = 1 OUTPUT");
  auto check = NewCommand(*c, u"UPDATE t SET n = n WHERE n = 111");
  check->Execute();
  EXPECT_EQ(check->RowsAffected(), 1);
}

// A call built by name with description: the procedure's parameters come
// from the server's catalog (sp_procedure_params_rowset) with their names,
// directions, types and sizes; the call then runs with them.
TEST(TTDS7Command, ProcedureCallBuiltWithDescription) {
  Server server;
  auto c = Connected(server);
  TTDS7Command call;
  call.SetConnection(c.get());
  call.CreateProcCall(u"tds_in_out", true, false);
  // The session's own database (the connection names none).
  EXPECT_EQ(server.Logged("rpc").back().rfind("[sys].[sp_procedure_params_rowset] nvarchar(max) = 'tds_in_out', int = 1", 0), 0u);
  ASSERT_EQ(call.Params().Count(), 3);
  const TParamDesc& result = *call.Params()[0];
  EXPECT_EQ(result.GetName(), u"RETURN_VALUE");
  EXPECT_EQ(result.GetParamType(), TParamDirection::pdResult);
  EXPECT_EQ(result.GetDataType(), dtInt32);
  const TParamDesc& value = *call.Params()[1];
  EXPECT_EQ(value.GetName(), u"value");
  EXPECT_EQ(value.GetParamType(), TParamDirection::pdInputOutput);
  const TParamDesc& text = *call.Params()[2];
  EXPECT_EQ(text.GetDataType(), dtWStr);
  EXPECT_EQ(text.GetSize(), 20);
  EXPECT_EQ(call.SQL(), u"EXEC @RETURN_VALUE = tds_in_out @value, @text");
  call.Params()[1]->SetValue(int32_t{21});
  call.Params()[2]->SetValue(WideString(u"a"));
  call.SetProp(propIsStoredProc, true);
  call.Execute();
  EXPECT_EQ(call.Params()[1]->GetValue().AsInteger(), 42);
  EXPECT_EQ(call.Params()[2]->GetValue().AsString(), u"a!");
  // A name no procedure has describes nothing; a database in the name is asked.
  TTDS7Command none;
  none.SetConnection(c.get());
  none.CreateProcCall(u"other.dbo.no_such_procedure;2", true, false);
  EXPECT_EQ(none.Params().Count(), 0);
  EXPECT_EQ(server.Logged("rpc").back().rfind(
                "[other].[sys].[sp_procedure_params_rowset] nvarchar(max) = 'no_such_procedure', int = 2", 0),
            0u);
}

namespace {

// A command over `sql` with `count` markers of open type and direction, as a
// description gets them.
std::unique_ptr<TTDS7Command> UntypedMarkers(TMSSQLConnection& c, const WideString& sql, int count) {
  auto command = std::make_unique<TTDS7Command>();
  command->SetConnection(&c);
  command->SetProp(propDisableParamScan, true);
  command->SetSQL(sql);
  for (int i = 1; i <= count; ++i) command->AddParam()->SetName(u"p" + Utf8ToUtf16(std::to_string(i)));
  return command;
}

const char* const kDescribedTable = "CREATE TABLE t (n int, s nvarchar(20), d smalldatetime, b varbinary(max))";

}  // namespace

// The server's suggestion (sp_describe_undeclared_parameters) gives each
// marker its type and direction: a marker the text assigns is in and out, one
// it reads is in. A direction the caller gave holds; a smalldatetime is sent
// as one.
TEST(TTDS7Command, DescribedMarkersTakeTheSuggestedDirection) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(Utf8ToUtf16(kDescribedTable));
  const WideString sql = u"SELECT ? = n FROM t WHERE s = ? AND d = ?";
  auto command = UntypedMarkers(*c, sql, 3);
  command->DescribeParams(false);
  EXPECT_EQ(server.Logged("rpc").back().rfind("sys.sp_describe_undeclared_parameters", 0), 0u);
  struct Expected {
    uint16_t DataType;
    TParamDirection Direction;
    int32_t Size;
    uint32_t UserType;
  };
  const Expected expected[] = {{dtInt32, TParamDirection::pdInputOutput, 4, 0},
                               {dtWStr, TParamDirection::pdInput, 20, 0},
                               {dtSQLTimeStamp, TParamDirection::pdInput, 0, utSmallDateTime}};
  ASSERT_EQ(command->Params().Count(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto& param = static_cast<const TMSParamDesc&>(*command->Params()[i]);
    SCOPED_TRACE(i);
    EXPECT_EQ(param.GetDataType(), expected[i].DataType);
    EXPECT_EQ(param.GetParamType(), expected[i].Direction);
    EXPECT_EQ(param.GetSize(), expected[i].Size);
    EXPECT_EQ(param.UserType(), expected[i].UserType);
  }
  // Made afresh: named by the server, directions as suggested.
  command->DescribeParams(true);
  ASSERT_EQ(command->Params().Count(), 3);
  EXPECT_EQ(command->Params()[0]->GetName(), u"P1");
  EXPECT_EQ(command->Params()[0]->GetParamType(), TParamDirection::pdInputOutput);
  EXPECT_EQ(command->Params()[2]->GetParamType(), TParamDirection::pdInput);
  // The caller's direction holds; a data type set, even the same, drops the smalldatetime.
  auto given = UntypedMarkers(*c, sql, 3);
  given->Params()[0]->SetParamType(TParamDirection::pdInput);
  given->DescribeParams(false);
  EXPECT_EQ(given->Params()[0]->GetParamType(), TParamDirection::pdInput);
  auto& date = static_cast<TMSParamDesc&>(*given->Params()[2]);
  EXPECT_EQ(date.UserType(), uint32_t{utSmallDateTime});
  date.SetDataType(dtSQLTimeStamp);
  EXPECT_EQ(date.UserType(), 0u);
}

// A marker of open type described as smalldatetime is sent as one where a
// time stamp goes as DATETIMN (below TDS 7.2; SQL Azure is described by the
// server's suggestion there too).
TEST(TTDS7Command, DescribedSmallDateTimeIsSentAsOne) {
  ServerOptions options;
  options.TdsVersion = 0x71000001;
  options.Edition = "SQL Azure";
  Server server(options);
  auto c = Connected(server);
  c->ExecSQL(Utf8ToUtf16(kDescribedTable));
  auto insert = NewCommand(*c, u"INSERT INTO t (d) VALUES (:d)");
  TParamDesc* d = insert->Params().FindParam(u"d");
  ASSERT_NE(d, nullptr);
  d->SetParamType(TParamDirection::pdInput);
  d->SetValue(Variant::FromDate(45000.5 + 20.0 / 86400));  // 2023-03-15 12:00:20
  insert->Execute();
  EXPECT_EQ(insert->RowsAffected(), 1);
  EXPECT_NE(server.Logged("rpc").back().find("smalldatetime = "), std::string::npos) << server.Logged("rpc").back();
}

// On SQL Azure, whatever the TDS version, markers are described by
// sp_describe_undeclared_parameters and procedures by
// sys.sp_procedure_params_managed, in the session's database.
TEST(TTDS7Command, SqlAzureTakesItsOwnDescriptions) {
  ServerOptions options;
  options.TdsVersion = 0x730B0003;
  options.Edition = "SQL Azure";
  Server server(options);
  auto c = Connected(server);
  c->ExecSQL(Utf8ToUtf16(kDescribedTable));
  auto command = UntypedMarkers(*c, u"SELECT n FROM t WHERE s = ?", 1);
  command->DescribeParams(false);
  EXPECT_EQ(server.Logged("rpc").back().rfind("sys.sp_describe_undeclared_parameters", 0), 0u);
  EXPECT_EQ(command->Params()[0]->GetDataType(), dtWStr);
  TTDS7Command call;
  call.SetConnection(c.get());
  call.CreateProcCall(u"other.dbo.tds_in_out", true, false);
  EXPECT_EQ(server.Logged("rpc").back().rfind("sys.sp_procedure_params_managed nvarchar(max) = 'tds_in_out', int = 1", 0),
            0u);
  ASSERT_EQ(call.Params().Count(), 3);
  EXPECT_EQ(call.Params()[0]->GetParamType(), TParamDirection::pdResult);
  EXPECT_EQ(call.Params()[1]->GetParamType(), TParamDirection::pdInputOutput);
  // Elsewhere a server below TDS 7.4 is described by a FMTONLY select (which
  // this server refuses).
  ServerOptions onPremises;
  onPremises.TdsVersion = 0x730B0003;
  Server older(onPremises);
  auto o = Connected(older);
  o->ExecSQL(Utf8ToUtf16(kDescribedTable));
  try {
    UntypedMarkers(*o, u"SELECT n FROM t WHERE s = ?", 1)->DescribeParams(false);
  } catch (const Exception&) {
  }
  EXPECT_EQ(older.Logged("batch").back().rfind("SET FMTONLY ON SELECT @P1 FROM t WHERE 1=2", 0), 0u)
      << older.Logged("batch").back();
}

// A large value comes back as an output only from SQL Server 2005 on: before
// it a procedure's large output parameter is described as input only.
TEST(TTDS7Command, LargeOutputsOfOldServersGoInOnly) {
  struct Case {
    uint8_t ServerMajor;
    uint32_t TdsVersion;
    TParamDirection Blob;
  };
  for (const Case& test : {Case{8, 0x71000001, TParamDirection::pdInput},
                           Case{9, 0x72090002, TParamDirection::pdInputOutput}}) {
    SCOPED_TRACE(int(test.ServerMajor));
    ServerOptions options;
    options.ServerMajor = test.ServerMajor;
    options.TdsVersion = test.TdsVersion;
    Server server(options);
    auto c = Connected(server);
    c->ExecSQL(u"CREATE PROCEDURE p_blob @img image OUTPUT, @n int OUTPUT AS SELECT @n = 1");
    TTDS7Command call;
    call.SetConnection(c.get());
    call.CreateProcCall(u"p_blob", true, false);
    ASSERT_EQ(call.Params().Count(), 3);
    EXPECT_EQ(call.Params()[1]->GetDataType(), dtBlob);
    EXPECT_EQ(call.Params()[1]->GetParamType(), test.Blob);
    EXPECT_EQ(call.Params()[2]->GetParamType(), TParamDirection::pdInputOutput);
  }
}

namespace {

// sp_describe_undeclared_parameters's answer, scripted: a table type, a
// varbinary(max) the text assigns and reads, and an int it neither reads nor
// assigns.
Bytes SuggestedParameters() {
  const std::vector<Column> columns = {
      {TypeInfo::NVarChar(128), u"name"},          {TypeInfo::NVarChar(256), u"suggested_system_type_name"},
      {TypeInfo::IntN(4), u"suggested_tds_type_id"}, {TypeInfo::IntN(4), u"suggested_tds_length"},
      {TypeInfo::IntN(1), u"suggested_precision"},   {TypeInfo::IntN(1), u"suggested_scale"},
      {TypeInfo::BitN(), u"suggested_is_input"},     {TypeInfo::BitN(), u"suggested_is_output"}};
  auto row = [](const std::u16string& name, const std::u16string& type, int tdsType, int length, bool in, bool out) {
    return std::vector<Bytes>{Value::NVarChar(name), Value::NVarChar(type), Value::IntN(tdsType, 4),
                              Value::IntN(length, 4),  Value::IntN(0, 1),    Value::IntN(0, 1),
                              Value::IntN(in, 1),      Value::IntN(out, 1)};
  };
  Response r;
  r.ColMetadata(columns)
      .Row(row(u"@P1", u"dbo.PointList", 0xF3, 0, true, false))
      .Row(row(u"@P2", u"varbinary(max)", 0xA5, 0xFFFF, true, true))
      .Row(row(u"@P3", u"int", 0x26, 4, false, false));
  return r.DoneToken(0xFF, 0x10, 0xC1, 3).ReturnStatus(0).DoneToken(0xFE, 0).bytes;
}

}  // namespace

// Each suggested row makes a parameter: a table type keeps its type's name, a
// marker neither read nor assigned has no direction, and a large value the
// text assigns comes back only from SQL Server 2005 on.
TEST(TTDS7Command, SuggestedParametersMadeAfresh) {
  for (const auto& [major, blob] : {std::pair{uint8_t(8), TParamDirection::pdInput},
                                    std::pair{uint8_t(16), TParamDirection::pdInputOutput}}) {
    SCOPED_TRACE(int(major));
    ServerOptions options = RawOptions("login\nread\nreply " + Hex(Response().Done().bytes) + "\nread\nreply " +
                                       Hex(SuggestedParameters()) + "\n");
    options.ServerMajor = major;
    Server server(options);
    auto c = Connected(server);
    auto command = UntypedMarkers(*c, u"EXEC p ?, ?, ?", 3);
    command->DescribeParams(true);
    ASSERT_EQ(command->Params().Count(), 3);
    const auto& table = static_cast<const TMSParamDesc&>(*command->Params()[0]);
    EXPECT_EQ(table.GetName(), u"P1");
    EXPECT_EQ(table.GetDataType(), dtTable);
    EXPECT_EQ(table.TableTypeName(), u"dbo.PointList");
    EXPECT_EQ(table.GetParamType(), TParamDirection::pdInput);
    EXPECT_EQ(command->Params()[1]->GetDataType(), dtBlob);
    EXPECT_EQ(command->Params()[1]->GetParamType(), blob);
    EXPECT_EQ(command->Params()[2]->GetDataType(), dtInt32);
    EXPECT_EQ(command->Params()[2]->GetParamType(), TParamDirection::pdUnknown);
  }
}

namespace {

// A session whose rows are not all read: a record set over 3000 rows that
// fetched one block.
std::unique_ptr<TTDS7RecordSet> HalfReadRows(TMSSQLConnection& c) {
  c.ExecSQL(u"CREATE TABLE t (n int)");
  WideString values;
  for (int i = 0; i < 3000; ++i) values += (i ? u",(" : u"(") + Utf8ToUtf16(std::to_string(i)) + u")";
  c.ExecSQL(u"INSERT INTO t VALUES " + values);
  auto rs = std::make_unique<TTDS7RecordSet>();
  rs->SetConnection(&c);
  rs->SetSQL(u"SELECT n FROM t");
  rs->SetProp(propFetchAll, false);
  rs->Open();
  return rs;
}

}  // namespace

// While a record set's rows are unread, another command runs on a session
// of its own, which is closed again when the command completes.
TEST(TTDS7Command, BusySessionGivesAnAdditionalConnection) {
  Server server;
  auto c = Connected(server);
  auto rs = HalfReadRows(*c);
  auto other = NewCommand(*c, u"SELECT 2");
  other->Execute();
  EXPECT_EQ(server.Logged("login").size(), 2u);
  EXPECT_FALSE(other->OnAdditionalConnection());
  EXPECT_EQ(other->GetConnection(), c.get());
  rs->Close();
  other->Execute();
  EXPECT_EQ(server.Logged("login").size(), 2u);
}

// Never a second session inside a transaction: begun by the connection or
// by a T-SQL text (the server's descriptor tells).
TEST(TTDS7Command, NoAdditionalConnectionInATransaction) {
  for (bool tsql : {false, true}) {
    SCOPED_TRACE(tsql ? "T-SQL" : "internal transaction");
    Server server;
    auto c = Connected(server);
    if (tsql) c->ExecSQL(u"BEGIN TRANSACTION");
    else c->GetInternalTransaction()->StartTransaction();
    auto rs = HalfReadRows(*c);
    auto other = NewCommand(*c, u"SELECT 2");
    EXPECT_EQ(ErrorText([&] { other->Execute(); }),
              "Cannot create new connection because in manual or distributed transaction mode");
    EXPECT_EQ(server.Logged("login").size(), 1u);
  }
}

TEST(TTDS7Command, WithoutMultipleConnectionsABusySessionIsRefused) {
  Server server;
  auto c = NewConnection(server);
  c->SetProp(propMultipleConnections, false);
  c->Connect(u"");
  auto rs = HalfReadRows(*c);
  auto other = NewCommand(*c, u"SELECT 2");
  EXPECT_EQ(ErrorText([&] { other->Execute(); }),
            "Object was open: Cannot execute command in current transaction context until previous opened "
            "DataSet is fetched to end");
}

// Commands inside the connection's transaction: transaction-manager requests
// from TDS 7.2 (every request carries the descriptor), T-SQL before; a
// rollback to a savepoint and a rollback really undo on the server.
TEST(TTDS7Command, CommandsInsideTransactions) {
  for (uint32_t version : {0x74000004u, 0x71000001u}) {
    SCOPED_TRACE(version);
    ServerOptions options;
    options.TdsVersion = version;
    Server server(options);
    auto c = Connected(server);
    c->ExecSQL(u"CREATE TABLE t (n int)");
    auto insert = NewCommand(*c, u"INSERT INTO t VALUES (:n)");
    AddParam(*insert, u"n", dtInt32, int32_t{1});
    auto count = [&] {
      TTDS7RecordSet rs;
      rs.SetConnection(c.get());
      rs.SetSQL(u"SELECT COUNT(*) FROM t");
      rs.Open();
      std::unique_ptr<uint8_t[]> rec(rs.AllocRecBuf());
      rs.GetNextRecord(rec.get());
      Variant value;
      rs.GetFieldAsVariant(*rs.Fields()[0], rec.get(), value);
      return value.AsInteger();
    };
    TKdTransaction* transaction = c->GetInternalTransaction();
    transaction->StartTransaction();
    insert->Execute();
    transaction->Savepoint(u"s1");
    insert->Params()[0]->SetValue(int32_t{2});
    insert->Execute();
    EXPECT_EQ(count(), 2);
    transaction->RollbackToSavepoint(u"s1");
    EXPECT_EQ(count(), 1);
    transaction->Commit();
    EXPECT_EQ(count(), 1);
    transaction->StartTransaction();
    insert->Execute();
    transaction->Rollback();
    EXPECT_EQ(count(), 1);
    EXPECT_TRUE(server.Logged("bad-descriptor").empty());
  }
}

namespace {

// Parameters a, b, c of `rows` rows: a = i, b = i * 2, c = "r<i>".
void FillArrays(TKdCommand& command, int rows) {
  const char16_t* names[] = {u"a", u"b", u"c"};
  for (int p = 0; p < 3; ++p) {
    TParamDesc* param = command.Params().FindParam(names[p]);
    param->SetDataType(p == 2 ? dtWStr : dtInt32);
    param->SetParamType(TParamDirection::pdInput);
    param->SetArraySize(rows);
    for (int i = 0; i < rows; ++i)
      param->SetItemValue(i, p == 2 ? Variant(u"r" + Utf8ToUtf16(std::to_string(i))) : Variant(int32_t(i * (p + 1))));
  }
}

}  // namespace

// 5000 rows of 3 parameters: at most 2000 div 3 = 666 rows a chunk, shared
// out evenly as eight chunks of 625, so one size is prepared once and kept for
// the next execution of the array; each array inside a transaction of its own.
// 1001 rows go as 501 and 500, each size prepared in turn.
TEST(TTDS7Command, ParameterArrayInBatches) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (a int, b int, c nvarchar(10))");
  auto insert = NewCommand(*c, u"INSERT INTO t VALUES (:a, :b, :c)");
  FillArrays(*insert, 5000);
  for (int run = 0; run < 2; ++run) {
    insert->ExecuteBatch(5000, 0);
    EXPECT_EQ(insert->RowsAffected(), 5000);
    EXPECT_EQ(insert->ParamsProcessed(), 5000);
  }
  std::vector<std::string> kinds;
  for (const std::string& rpc : server.Logged("rpc")) kinds.push_back(rpc.substr(0, rpc.find(' ')));
  std::vector<std::string> expected = {"sp_prepare"};
  for (int i = 0; i < 16; ++i) expected.push_back("sp_execute");
  EXPECT_EQ(kinds, expected);
  const auto transactions = server.Logged("transaction");
  ASSERT_EQ(transactions.size(), 4u);
  EXPECT_EQ(transactions[0].rfind("begin", 0), 0u);
  EXPECT_EQ(transactions[1].rfind("commit", 0), 0u);
  insert->ExecuteBatch(1001, 0);
  EXPECT_EQ(insert->RowsAffected(), 1001);
  kinds.clear();
  for (const std::string& rpc : server.Logged("rpc")) kinds.push_back(rpc.substr(0, rpc.find(' ')));
  expected.insert(expected.end(), {"sp_unprepare", "sp_prepare", "sp_execute", "sp_unprepare", "sp_prepare", "sp_execute"});
  EXPECT_EQ(kinds, expected);

  TTDS7RecordSet rs;
  rs.SetConnection(c.get());
  rs.SetSQL(u"SELECT COUNT(*), SUM(b), MAX(c) FROM t WHERE b = a * 2");
  rs.Open();
  std::unique_ptr<uint8_t[]> rec(rs.AllocRecBuf());
  rs.GetNextRecord(rec.get());
  Variant count, sum;
  rs.GetFieldAsVariant(*rs.Fields()[0], rec.get(), count);
  rs.GetFieldAsVariant(*rs.Fields()[1], rec.get(), sum);
  EXPECT_EQ(count.AsInteger(), 11001);
  EXPECT_EQ(sum.AsInt64(), 2 * 2 * (4999 * 5000 / 2) + 2 * (1000 * 1001 / 2));
}

// A failing row rolls the whole array back.
TEST(TTDS7Command, FailingParameterArrayRollsBack) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (a int PRIMARY KEY, b int, c nvarchar(10))");
  auto insert = NewCommand(*c, u"INSERT INTO t VALUES (:a, :b, :c)");
  FillArrays(*insert, 10);
  insert->Params()[0]->SetItemValue(7, int32_t{1});  // a duplicate key
  EXPECT_NE(ErrorText([&] { insert->ExecuteBatch(10, 0); }), "no error");
  auto count = NewCommand(*c, u"IF (SELECT COUNT(*) FROM t) <> 0 RAISERROR('rows left', 16, 1)");
  EXPECT_EQ(ErrorText([&] { count->Execute(); }), "no error");
}

// A table-valued parameter takes its rows from a record set's cache: here
// the rows of a query, sent as the parameter of an INSERT ... SELECT.
TEST(TTDS7Command, TableValuedParameterFromARecordSet) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TYPE dbo.Pairs AS TABLE (n int, s nvarchar(10))");
  c->ExecSQL(u"CREATE TABLE t (n int, s nvarchar(10))");
  TTDS7RecordSet rows;
  rows.SetConnection(c.get());
  rows.SetSQL(u"SELECT 1 AS n, CAST(N'one' AS nvarchar(10)) AS s UNION ALL SELECT 2, NULL UNION ALL SELECT 3, N'three'");
  rows.Open();
  std::unique_ptr<uint8_t[]> rec(rows.AllocRecBuf());
  rows.GetNextRecord(rec.get());  // a position the writer keeps

  Ref<TMSSQLTableObject> table = MakeShared<TMSSQLTableObject>();
  table->SetTableTypeName(u"dbo.Pairs");
  table->SetData(&rows);
  auto insert = NewCommand(*c, u"INSERT INTO t SELECT n, s FROM :list");
  AddParam(*insert, u"list", dtTable, Variant::FromObject(table));
  insert->Execute();
  EXPECT_EQ(insert->RowsAffected(), 3);
  EXPECT_EQ(rows.RecordNo(), 1);
  EXPECT_NE(server.Logged("rpc").back().find("table dbo.Pairs (3 rows)"), std::string::npos);

  TTDS7RecordSet back;
  back.SetConnection(c.get());
  back.SetSQL(u"SELECT n, ISNULL(s, N'-') FROM t ORDER BY n");
  back.Open();
  std::vector<std::string> seen;
  std::unique_ptr<uint8_t[]> row(back.AllocRecBuf());
  for (back.GetNextRecord(row.get()); !back.Eof(); back.GetNextRecord(row.get())) {
    Variant n, s;
    back.GetFieldAsVariant(*back.Fields()[0], row.get(), n);
    back.GetFieldAsVariant(*back.Fields()[1], row.get(), s);
    seen.push_back(Utf16ToUtf8(n.AsString() + u" " + s.AsString()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1 one", "2 -", "3 three"}));
}

namespace {

// Executes `command` while a second thread sends the attention once the
// request is out; the execution reads as cancelled and the session serves
// the next request in step.
void ExecuteCancelledOnceRunning(TMSSQLConnection& c, TTDS7Command& command) {
  std::jthread canceller = CancelWhileExecuting(command, std::chrono::milliseconds(50));  // joined on every way out
  command.Execute();
  canceller.join();
  EXPECT_TRUE(command.WasCancelled());
  EXPECT_FALSE(command.Context().WaitingCancelToken());
  auto next = NewCommand(c, u"SELECT 7");
  next->Execute();
  EXPECT_EQ(next->GetCursorState(), TCursorState::csInactive);
}

}  // namespace

// A server that sees an attention may end its response inside a row: the
// reader takes the lone acknowledging DONE as the end of the row it was
// reading, and the session goes on in step.
TEST(TTDS7Command, AttentionAcknowledgedInsideARow) {
  Response rows;
  rows.ColMetadata({{TypeInfo::IntN(4), u"n"}});
  for (int i = 0; i < 3; ++i) rows.Row({Value::IntN(i, 4)});
  rows.Raw({0xD1, 4, 0x07, 0x00});  // the fourth row, cut after two of its bytes
  Bytes packet = {0x04, 0x00, 0, 0, 0, 0, 1, 0};
  Append(packet, rows.bytes);
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  const Bytes acknowledgement = Response().Done(0x20).bytes;
  Server server("login\nread\nsend " + Hex(packet) + "\nread\nreply " + Hex(acknowledgement) + "\nserve\n");
  auto c = Connected(server);
  auto command = NewCommand(*c, u"SELECT n FROM t");
  ExecuteCancelledOnceRunning(*c, *command);
}

// An attention that reaches the server before it answers: the reader drops
// the rows in front of the acknowledgement on its way to the first row, and
// the execution reads as cancelled, not as a result without rows.
TEST(TTDS7Command, AttentionAcknowledgedBeforeTheFirstRow) {
  Response cut;
  cut.ColMetadata({{TypeInfo::IntN(4), u"n"}});
  for (int i = 0; i < 3; ++i) cut.Row({Value::IntN(i, 4)});
  cut.Done(0x20);
  // The server answers the request (the session's set-up in front) once the attention has come.
  Server server("login\nread\nread\nreply " + Hex(cut.bytes) + "\nserve\n");
  auto c = Connected(server);
  auto command = NewCommand(*c, u"SELECT n FROM t");
  command->SetRequestResultSet(true);
  ExecuteCancelledOnceRunning(*c, *command);
}

// A query notification set on the command goes with each request as its
// header: the message, "service=" and the service, the time-out when one is set.
TEST(TTDS7Command, QueryNotificationGoesAsTheRequestsHeader) {
  Server server;
  auto c = Connected(server);
  auto command = NewCommand(*c, u"SELECT 1");
  command->Execute();
  EXPECT_TRUE(server.Logged("notification").empty());
  EXPECT_TRUE(command->SetProp(propNotification, true));
  command->SetProp(propNotificationMessage, Variant(u"changed \u00e9"));
  command->SetProp(propNotificationService, Variant(u"tcp://host/queue"));
  command->Execute();
  EXPECT_EQ(server.Logged("notification").back(), "id=changed \xC3\xA9, options=service=tcp://host/queue");
  command->SetProp(propNotificationTimeout, Variant(int32_t{600}));
  AddParam(*command, u"p", dtInt32, Variant(int32_t{5}));  // an RPC takes it as a batch does
  command->SetSQL(u"SELECT :p");
  command->Execute();
  EXPECT_EQ(server.Logged("notification").back(), "id=changed \xC3\xA9, options=service=tcp://host/queue, timeout=600");
  EXPECT_EQ(server.Logged("notification").size(), 2u);
  command->SetProp(propNotification, false);
  command->Execute();
  EXPECT_EQ(server.Logged("notification").size(), 2u);

  Variant delayed;
  EXPECT_TRUE(command->GetProp(propDelayedSubscription, delayed));
  EXPECT_FALSE(delayed.AsBoolean());
  EXPECT_THROW(command->SetProp(propNotificationTimeout, Variant(int32_t{-1})), EConvertError);
  try {
    command->SetProp(propOutputStream, Variant::Null());
    FAIL() << "an output stream was taken";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Property OutputStream is not implemented");
  }
}
