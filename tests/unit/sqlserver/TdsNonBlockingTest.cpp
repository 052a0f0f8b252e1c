// Non-blocking execution and fetching against the test server: the response
// read on a worker and the end reported from there, failures kept as the
// server's errors, a cancel that reaches a running worker, a second execution
// or a prepare refused while the worker runs, a command destroyed while its worker waits,
// and a record set fetched on a worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/KdProps.h"
#include "core/KdSync.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsError.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// A non-blocking command that records how its execution ended and where.
struct AsyncCommand {
  std::unique_ptr<TTDS7Command> Command;
  std::atomic<int> Ends{0};
  std::atomic<bool> Result{false};
  std::thread::id EndThread;

  AsyncCommand(TMSSQLConnection& c, const WideString& sql) : Command(NewOn<TTDS7Command>(c, sql)) {
    Command->SetProp(propNonBlocking, true);
    Command->SetAfterExecute([this](bool result) {
      Result = result;
      EndThread = std::this_thread::get_id();
      ++Ends;
    });
  }
};

}  // namespace

// Execute returns once the request is sent; the worker reads the response and
// reports the end; the session is free for the next request afterwards.
TEST(TTDS7CommandNonBlocking, ResponseReadOnAWorker) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (n int)");
  AsyncCommand insert(*c, u"INSERT INTO t VALUES (1), (2), (3)");
  insert.Command->Execute();
  insert.Command->WaitForExecute();
  EXPECT_EQ(insert.Ends, 1);
  EXPECT_TRUE(insert.Result);
  EXPECT_NE(insert.EndThread, std::this_thread::get_id());
  EXPECT_EQ(insert.Command->RowsAffected(), 3);
  EXPECT_EQ(insert.Command->GetCursorState(), TCursorState::csInactive);
  EXPECT_FALSE(insert.Command->AsyncError());
  c->ExecSQL(u"INSERT INTO t VALUES (4)");

  // Again on the same command.
  insert.Command->Execute();
  insert.Command->WaitForExecute();
  EXPECT_EQ(insert.Ends, 2);
  EXPECT_EQ(insert.Command->RowsAffected(), 3);
}

// A server error on the worker ends the execution as failed and is kept as
// the server's error; the session goes on.
TEST(TTDS7CommandNonBlocking, ServerErrorIsKept) {
  Server server;
  auto c = Connected(server);
  int handled = 0;
  c->SetOnError([&](const Exception&, bool&, bool&, bool&, int32_t, TConnLostCause&) { ++handled; });
  AsyncCommand bad(*c, u"INSERT INTO missing VALUES (1)");
  bad.Command->Execute();
  bad.Command->WaitForExecute();
  EXPECT_EQ(bad.Ends, 1);
  EXPECT_FALSE(bad.Result);
  ASSERT_TRUE(bad.Command->AsyncError());
  try {
    std::rethrow_exception(bad.Command->AsyncError());
  } catch (const ETDSError& e) {
    EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
  } catch (...) {
    ADD_FAILURE() << "not a server error";
  }
  EXPECT_EQ(handled, 1);  // the connection's error hook saw it
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
}

// A cancel reaches a worker waiting for the server: the attention ends the
// wait, the execution ends cancelled, and the session runs the next request.
TEST(TTDS7CommandNonBlocking, CancelReachesTheWorker) {
  Server server;
  auto c = Connected(server);
  AsyncCommand wait(*c, LongWait);
  const auto start = std::chrono::steady_clock::now();
  wait.Command->Execute();
  ASSERT_TRUE(server.WaitForBatch("WAITFOR"));
  wait.Command->BreakExec();
  wait.Command->WaitForExecute();
  EXPECT_LT(std::chrono::steady_clock::now() - start, EndedEarly);
  EXPECT_EQ(wait.Ends, 1);
  EXPECT_TRUE(wait.Command->WasCancelled());
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
}

// A second execution, or a prepare, while the worker still waits for the
// first's response is refused, and says so, without sending anything; once
// the running one has ended (here cancelled) the command prepares and runs again.
TEST(TTDS7CommandNonBlocking, SecondExecutionWhileTheWorkerRunsIsRefused) {
  Server server;
  auto c = Connected(server);
  AsyncCommand wait(*c, LongWait);
  wait.Command->Execute();
  ASSERT_TRUE(server.WaitForBatch("WAITFOR"));
  const size_t batches = server.Logged("batch").size(), calls = server.Logged("rpc").size();
  const struct {
    const char* Name;
    void (TTDS7Command::*Call)();
  } refused[] = {{"execute", &TTDS7Command::Execute}, {"prepare", &TTDS7Command::Prepare}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.Name);
    try {
      ((*wait.Command).*r.Call)();
      ADD_FAILURE() << "ran while the last statement still runs";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), StillRunningMessage);
    }
  }
  EXPECT_FALSE(wait.Command->GetPrepared());
  EXPECT_EQ(server.Logged("batch").size(), batches);
  EXPECT_EQ(server.Logged("rpc").size(), calls);
  wait.Command->BreakExec();
  wait.Command->WaitForExecute();
  EXPECT_EQ(wait.Ends, 1);
  EXPECT_TRUE(wait.Command->WasCancelled());
  wait.Command->SetSQL(u"SELECT 1");
  wait.Command->Prepare();
  EXPECT_TRUE(wait.Command->GetPrepared());
  wait.Command->Execute();
  wait.Command->WaitForExecute();
  EXPECT_EQ(wait.Ends, 2);
  EXPECT_TRUE(wait.Result);
}

// Destroying a command whose worker waits for the server returns promptly.
TEST(TTDS7CommandNonBlocking, DestroyedWhileTheWorkerWaits) {
  Server server;
  auto c = Connected(server);
  const auto start = std::chrono::steady_clock::now();
  {
    AsyncCommand wait(*c, LongWait);
    wait.Command->Execute();
    ASSERT_TRUE(server.WaitForBatch("WAITFOR"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, EndedEarly);
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
}

// A dialect that runs none of its own code on the worker and so leaves the
// worker to the base: the base's destructor waits for it (its AfterExecute
// included) and sends no attention, the dialect's BreakRequest being gone.
class TBareAsyncCommand : public TSqlCommand {
 public:
  bool GetPrepared() override { return false; }
  void Execute() override {
    SetExecuting(true);
    StartAsyncExecute();
  }
  void CreateProcCall(WideStringView, bool, bool) override {}
  int64_t RowsAffected() const override { return -1; }
  void SetRowsAffected(int64_t) override {}

 protected:
  void BreakRequest() override {}
};

TEST(TSqlCommandNonBlocking, TheBaseDestructorWaitsForAWorkerLeftRunning) {
  TEvent inHandler, pause;
  std::atomic<bool> handlerDone{false};
  {
    auto command = std::make_unique<TBareAsyncCommand>();
    command->SetAfterExecute([&](bool) {
      inHandler.SetEvent();
      pause.WaitFor(100);  // slow: never set
      handlerDone = true;
    });
    command->Execute();
    ASSERT_EQ(inHandler.WaitFor(10000), TWaitResult::wrSignaled);
  }
  EXPECT_TRUE(handlerDone) << "the command went while its AfterExecute still ran";
}

// A record set of a non-blocking command reads its rows on a worker; after
// WaitForFetch they are all there, in order. A break stops a fetch early.
TEST(TTDS7RecordSetNonBlocking, FetchAllOnAWorker) {
  Server server;
  auto c = Connected(server);
  FillBigTable(*c, 9);  // 512 rows in many packets
  auto rs = NewOn<TTDS7RecordSet>(*c, u"SELECT n FROM big ORDER BY n");
  rs->SetProp(propNonBlocking, true);
  rs->SetProp(propFetchRows, int32_t{25});
  rs->Open();
  rs->WaitForFetch();
  EXPECT_EQ(rs->RecordCount(), 512);
  EXPECT_EQ(rs->GetCommand()->GetCursorState(), TCursorState::csFetched);
  std::unique_ptr<uint8_t[]> rec(rs->AllocRecBuf());
  rs->SetToBegin();
  int32_t previous = 0;
  for (rs->GetNextRecord(rec.get()); !rs->Eof(); rs->GetNextRecord(rec.get())) {
    Variant v;
    rs->GetFieldAsVariant(*rs->Fields()[0], rec.get(), v);
    EXPECT_GE(v.AsInteger(), previous);
    previous = v.AsInteger();
  }
  rs->Close();

  auto broken = NewOn<TTDS7RecordSet>(*c, u"SELECT n, pad FROM big");
  broken->SetProp(propNonBlocking, true);
  broken->SetProp(propFetchRows, int32_t{1});
  broken->Open();
  broken->BreakFetch();
  EXPECT_LE(broken->RecordCount(), 512);
  broken->Close();
  EXPECT_NO_THROW(c->ExecSQL(u"SELECT 1"));
}
