// Transactions of the SQL Server connection: T-SQL texts against the test
// server below TDS 7.2, transaction-manager requests (checked byte by byte in
// the raw server's log) from 7.2 on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/KdProps.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/Tds7Transaction.h"
#include "unit/sqlserver/TdsLoginFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

std::unique_ptr<TMSSQLConnection> Connected(const Server& server) {
  auto c = std::make_unique<TMSSQLConnection>();
  c->SetProp(propProvider, static_cast<int32_t>(TMSProvider::prDirect));
  c->SetProp(propServer, u"127.0.0.1");
  c->SetProp(propPort, int32_t{server.Port()});
  c->SetProp(propUsername, Utf8ToUtf16(User));
  c->SetProp(propPassword, Utf8ToUtf16(Password));
  c->Connect(u"");
  return c;
}

std::string ErrorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no error";
}

// The batches logged after the first `from`.
std::vector<std::string> BatchesFrom(const Server& server, size_t from) {
  const std::vector<std::string> all = server.Logged("batch");
  return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())), all.end());
}

// Table t holds `n` rows, as the session sees it.
void ExpectCount(TMSSQLConnection& c, int n) {
  const std::string text = "IF (SELECT COUNT(*) FROM t) <> " + std::to_string(n) + " RAISERROR('count', 16, 1)";
  EXPECT_NO_THROW(c.ExecSQL(Utf8ToUtf16(text))) << n;
}

Bytes Done8() { return {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

}  // namespace

TEST(TTDS7Transaction, TransactSQLBeforeTds72) {
  ServerOptions options;
  options.TdsVersion = 0x71000001;
  Server server(options);
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (a int)");

  TKdTransaction* t = c->GetInternalTransaction();
  size_t mark = server.Logged("batch").size();
  t->StartTransaction();
  EXPECT_TRUE(t->GetInTransaction());
  EXPECT_NE(ErrorText([&] { t->StartTransaction(); }), "no error");  // no nested begin
  c->ExecSQL(u"INSERT INTO t VALUES (1)");
  t->Savepoint(u"sp]1");
  c->ExecSQL(u"INSERT INTO t VALUES (2)");
  t->RollbackToSavepoint(u"sp]1");
  t->Commit();  // no descriptor below 7.2: the transaction's own state sends the COMMIT
  EXPECT_FALSE(t->GetInTransaction());
  EXPECT_EQ(BatchesFrom(server, mark),
            (std::vector<std::string>{"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", "BEGIN TRANSACTION",
                                      "INSERT INTO t VALUES (1)", "SAVE TRANSACTION [sp]]1]",
                                      "INSERT INTO t VALUES (2)", "ROLLBACK TRANSACTION [sp]]1]", "COMMIT"}));
  ExpectCount(*c, 1);

  t->StartTransaction();
  c->ExecSQL(u"INSERT INTO t VALUES (3)");
  t->Rollback();
  EXPECT_FALSE(t->GetInTransaction());
  ExpectCount(*c, 1);

  // Inactive: commit and rollback send nothing.
  mark = server.Logged("batch").size();
  t->Commit();
  t->Rollback();
  EXPECT_TRUE(BatchesFrom(server, mark).empty());
  EXPECT_EQ(ErrorText([&] { t->ReleaseSavepoint(u"x"); }), "Operation is not supported by the database");
}

// From TDS 7.2 the server's ENVCHANGEs decide: a transaction it ended (a
// ROLLBACK in a batch, a deadlock victim) is inactive and a new one can
// begin; one it began for a T-SQL BEGIN TRANSACTION is taken over, not nested.
TEST(TTDS7Transaction, FollowsTheTransactionsTheServerEnds) {
  Server server;
  auto c = Connected(server);
  c->ExecSQL(u"CREATE TABLE t (a int)");
  TKdTransaction* t = c->GetInternalTransaction();

  t->StartTransaction();
  c->ExecSQL(u"INSERT INTO t VALUES (1); ROLLBACK");
  EXPECT_FALSE(t->GetInTransaction());
  EXPECT_EQ(ErrorText([&] { t->Commit(); }), "no error");  // nothing left to commit

  t->StartTransaction();
  c->ExecSQL(u"INSERT INTO t VALUES (2)");
  EXPECT_NE(ErrorText([&] { c->ExecSQL(u"RAISERROR(1205, 13, 1)"); }), "no error");
  EXPECT_FALSE(t->GetInTransaction());
  ExpectCount(*c, 0);

  c->ExecSQL(u"BEGIN TRANSACTION; INSERT INTO t VALUES (3)");
  t->StartTransaction();
  EXPECT_TRUE(t->GetInTransaction());
  t->Rollback();
  EXPECT_FALSE(t->GetInTransaction());
  ExpectCount(*c, 0);
  EXPECT_EQ(ErrorText([&] { c->ExecSQL(u"COMMIT"); }).substr(0, 18), "The COMMIT TRANSAC");
  EXPECT_TRUE(server.Logged("bad-descriptor").empty());
}

TEST(TTDS7Transaction, ConnectionChecks) {
  Server server;
  auto a = Connected(server);
  auto b = Connected(server);
  TTDS7Transaction t;
  EXPECT_EQ(ErrorText([&] { t.StartTransaction(); }), "There are no connections in the transaction");
  t.AddConnection(a.get());
  t.AddConnection(b.get());
  EXPECT_EQ(ErrorText([&] { t.StartTransaction(); }), "There are more than one connection in the transaction");
  t.RemoveConnection(b.get());
  a->Disconnect();
  EXPECT_EQ(ErrorText([&] { t.StartTransaction(); }), "One of the connections in the transaction is not active");
  EXPECT_FALSE(t.GetInTransaction());
}

TEST(TTDS7Transaction, TransactionManagerRequests) {
  Bytes began = EnvChange(8, Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8}, Bytes{0});
  Append(began, Done8());
  Bytes committed = EnvChange(9, Bytes{0}, Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8});
  Append(committed, Done8());
  Bytes done = Done8();
  // One reply per request: set-up, begin, X, commit, Y, begin, save, rollback to, rollback.
  std::string script = "login\n";
  for (const Bytes* reply : {&done, &began, &done, &committed, &done, &began, &done, &done, &done})
    script += "read\nreply " + Hex(*reply) + "\n";
  Server server(script);
  auto c = Connected(server);
  auto* t = dynamic_cast<TTDS7Transaction*>(c->GetInternalTransaction());
  ASSERT_NE(t, nullptr);
  t->SetProp(propIsolationLevel, static_cast<int32_t>(TKdIsolationLevel::ilSnapshot));

  t->StartTransaction();
  EXPECT_TRUE(t->GetInTransaction());
  EXPECT_EQ(t->TransactionContext().TransactionId, 0x0807060504030201);
  c->ExecSQL(u"X");
  t->Commit();
  EXPECT_FALSE(t->GetInTransaction());
  EXPECT_EQ(t->TransactionContext().TransactionId, 0);
  t->Commit();  // the server ended it: nothing is sent
  c->ExecSQL(u"Y");
  t->StartTransaction();
  t->Savepoint(u"s1");
  t->RollbackToSavepoint(u"s1");
  t->Rollback();  // the descriptor is still set: the request goes

  // ALL_HEADERS: total length, header length, type 2, descriptor, one request.
  const std::string none = "16000000" "12000000" "0200" "0000000000000000" "01000000";
  const std::string with = "16000000" "12000000" "0200" "0102030405060708" "01000000";
  const std::vector<std::string> raw = server.Logged("raw");
  ASSERT_EQ(raw.size(), 9u);
  EXPECT_EQ(raw[0], "01 " + none + Hex(Utf16Bytes(u"SET NO_BROWSETABLE ON;")));  // the session's set-up, before the begin
  EXPECT_EQ(raw[1], "0E " + none + "05000500");  // begin, snapshot, no name
  EXPECT_EQ(raw[2], "01 " + with + Hex(Utf16Bytes(u"X")));
  EXPECT_EQ(raw[3], "0E " + with + "0700" "0000");  // commit: no name, no flags
  EXPECT_EQ(raw[4], "01 " + none + Hex(Utf16Bytes(u"Y")));
  EXPECT_EQ(raw[5], "0E " + none + "05000500");
  // Names carry their length in bytes.
  EXPECT_EQ(raw[6], "0E " + with + "0900" "04" "73003100");      // save "s1"
  EXPECT_EQ(raw[7], "0E " + with + "0800" "04" "73003100" "00");  // rollback to "s1", no flags
  EXPECT_EQ(raw[8], "0E " + with + "0800" "00" "00");             // rollback: no name, no flags
}

TEST(TTDS7Transaction, IsolationLevelBytes) {
  EXPECT_EQ(TdsIsolationLevel(TKdIsolationLevel::ilReadUnCommitted), 1);
  EXPECT_EQ(TdsIsolationLevel(TKdIsolationLevel::ilReadCommitted), 2);
  EXPECT_EQ(TdsIsolationLevel(TKdIsolationLevel::ilRepeatableRead), 3);
  EXPECT_EQ(TdsIsolationLevel(TKdIsolationLevel::ilIsolated), 4);
  EXPECT_EQ(TdsIsolationLevel(TKdIsolationLevel::ilSnapshot), 5);
  EXPECT_EQ(TdsIsolationLevel(TKdIsolationLevel::ilCustom), 0);
}
