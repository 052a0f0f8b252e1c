// The SQL Server connection against the test server: addressing forms, the
// session set-up, database switches, server messages, options and sharing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "convert/MSDataTypeMap.h"
#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "sqlserver/MSProps.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/Tds7Transaction.h"
#include "sqlserver/TdsCommand.h"
#include "sqlserver/TdsConnector.h"
#include "sqlserver/TdsRecordSet.h"
#include "unit/core/PropTestSupport.h"
#include "unit/sqlserver/FakeBrowser.h"
#include "unit/sqlserver/TdsLoginFixture.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// A server message token of a response to a request after login (4-byte line).
Bytes Message4(uint8_t token, uint32_t number, uint8_t severity, const std::u16string& text) {
  Bytes body = Le32(number);
  body.push_back(2);  // state
  body.push_back(severity);
  Append(body, Le16(static_cast<uint32_t>(text.size())));
  Append(body, Utf16Bytes(text));
  Append(body, BVarChar(u"RAW"));
  Append(body, BVarChar(u"proc"));
  Append(body, Le32(12));
  return Token(token, body);
}

// DONE with a 64-bit count (TDS 7.2 and later).
Bytes Done8() { return {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// A raw session: the login, then `steps` (the set-up goes with the first request).
std::string RawSession(const std::string& steps) { return "login\n" + steps; }

}  // namespace

TEST(TMSSQLConnection, ConnectsByEveryServerForm) {
  Server server;
  const std::u16string port = Utf8ToUtf16(std::to_string(server.Port()));
  struct Case {
    WideString text;
    int portProp;
  } cases[] = {
      {u"127.0.0.1", server.Port()},          {u"localhost", server.Port()},
      {u"(local)", server.Port()},            {u"(LOCAL)", server.Port()},
      {u"localhost," + port, 1433},           {u"tcp:localhost," + port, 1433},
      {u"TCP : localhost , " + port, 1433},   {u"127.0.0.1," + port, 1433},
  };
  for (const Case& c : cases) {
    auto connection = NewConnection(c.text, c.portProp);
    ASSERT_NO_THROW(connection->Connect(u"")) << Utf16ToUtf8(c.text);
    EXPECT_TRUE(connection->GetConnected());
    EXPECT_EQ(connection->ServerMajorVer(), 16);
    EXPECT_FALSE(connection->GetServerVersion().empty());
    EXPECT_EQ(connection->GetClientVersion(), u"7.4");
    EXPECT_EQ(connection->ClientMajorVer(), 7);
    connection->Disconnect();
    EXPECT_FALSE(connection->GetConnected());
  }
  EXPECT_EQ(server.Logged("login").size(), std::size(cases));
}

TEST(TMSSQLConnection, ServerNameParsing) {
  struct Case {
    WideString text, host;
    int32_t port;
  } cases[] = {
      {u"srv", u"srv", 7},
      {u"tcp:srv,1500", u"srv", 1500},
      {u"srv,1500", u"srv", 1500},
      {u"srv.example.com,1500", u"srv.example.com", 1500},
      {u"db-01.local", u"db-01.local", 7},
      {u"10.0.0.5,1500", u"10.0.0.5", 1500},  // an address is read like a name
      {u"(local)", u"(local)", 7},
      {u"[::1],1500", u"[::1],1500", 7},  // taken as it stands
      {u"tcp,1500", u"tcp,1500", 7},      // "tcp" without its colon
      {u"srv, 1500 ", u"srv", 1500},
      {u"srv,65535", u"srv", 65535},
  };
  for (const Case& c : cases) {
    WideString host;
    int32_t port = 7;
    ParseServerName(c.text, host, port);
    EXPECT_EQ(host, c.host) << Utf16ToUtf8(c.text);
    EXPECT_EQ(port, c.port) << Utf16ToUtf8(c.text);
  }
  // A port that is not one never falls back to the default: that may be another server.
  struct Refusal {
    WideString text;
    std::string port;
  } refusals[] = {{u"srv,abc", "abc"}, {u"tcp:srv,14x3", "14x3"}, {u"srv,", ""},       {u"srv,0", "0"},
                  {u"srv,65536", "65536"}, {u"srv,99999999999", "99999999999"}, {u"srv,-1", "-1"},
                  {u"10.0.0.5,15 00", "15 00"}, {u"srv,1500,1", "1500,1"}};
  for (const Refusal& r : refusals) {
    WideString host;
    int32_t port = 7;
    try {
      ParseServerName(r.text, host, port);
      ADD_FAILURE() << Utf16ToUtf8(r.text) << " gave port " << port;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Server '" + Utf16ToUtf8(r.text) + "': port '" + r.port + "' is not a number from 1 to 65535");
    }
  }
}

TEST(TMSSQLConnection, SetServerSplitsHostAndInstance) {
  TMSSQLConnection c;
  c.SetServer(u"myhost\\SQLEXPRESS");
  EXPECT_EQ(c.Host(), u"myhost");
  EXPECT_EQ(c.InstanceName(), u"SQLEXPRESS");
  c.SetServer(u"myhost");
  EXPECT_EQ(c.Host(), u"myhost");
  EXPECT_EQ(c.InstanceName(), u"");
  c.SetServer(u"a\\b\\c");
  EXPECT_EQ(c.Host(), u"a");
  EXPECT_EQ(c.InstanceName(), u"b\\c");
  EXPECT_EQ(c.GetServer(), u"a\\b\\c");
  // A port after the instance goes with the host, where the server text's port is read.
  c.SetServer(u"tcp:myhost\\SQLEXPRESS,1500");
  EXPECT_EQ(c.Host(), u"tcp:myhost,1500");
  EXPECT_EQ(c.InstanceName(), u"SQLEXPRESS");
}

TEST(TMSSQLConnection, NamedInstanceThroughTheBrowser) {
  Server server;
  FakeBrowser browser({{"ServerName;TESTHOST;InstanceName;OTHER;IsClustered;No;Version;16.0;tcp;1;;"
                        "ServerName;TESTHOST;InstanceName;INST;IsClustered;No;Version;16.0;tcp;" +
                        std::to_string(server.Port()) + ";;"}});
  auto connection = NewConnection(u"localhost\\inst", 1433);
  connection->SetBrowserPort(browser.Port());
  ASSERT_NO_THROW(connection->Connect(u""));
  EXPECT_TRUE(connection->GetConnected());
  EXPECT_EQ(browser.Requests(), 1);
  EXPECT_EQ(connection->InstanceName(), u"inst");

  // An explicit port other than 1433 is used as it is: no Browser question.
  FakeBrowser silent({});
  auto direct = NewConnection(u"localhost\\inst", server.Port());
  direct->SetBrowserPort(silent.Port());
  ASSERT_NO_THROW(direct->Connect(u""));
  EXPECT_EQ(silent.Requests(), 0);
}

// A named instance the Browser does not name (another instance only, no answer at
// all) is an error that says so, never a connection to port 1433.
TEST(TMSSQLConnection, UnknownNamedInstanceIsAnError) {
  FakeBrowser other({{"ServerName;TESTHOST;InstanceName;OTHER;IsClustered;No;Version;16.0;tcp;1500;;"}});
  FakeBrowser silent({});
  for (FakeBrowser* browser : {&other, &silent}) {
    auto connection = NewConnection(u"localhost\\inst", 1433);
    connection->SetBrowserPort(browser->Port());
    try {
      connection->Connect(u"");
      ADD_FAILURE() << "connected";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Instance 'inst' on 'localhost' not found: the SQL Server Browser (UDP port " +
                                           std::to_string(browser->Port()) + ") gave no TCP port for it");
    }
    EXPECT_FALSE(connection->GetConnected());
  }
}

// The Port keyword's value: 0 is the default port, a value outside 1 to 65535 an error.
TEST(TMSSQLConnection, PortOutsideTheRangeIsAnError) {
  for (int port : {-1, 65536, 70000}) {
    auto connection = NewConnection(u"localhost", port);
    try {
      connection->Connect(u"");
      ADD_FAILURE() << port << " connected";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "Port '" + std::to_string(port) + "' is not a number from 1 to 65535");
    }
  }
}

// The test server's own Browser answers as SQL Server's does.
TEST(TMSSQLConnection, NamedInstanceThroughTheTestServersBrowser) {
  ServerOptions options;
  options.BrowserInstances = {"MSSQLSERVER", "SQLEXPRESS"};
  Server server(options);
  auto connection = NewConnection(u"localhost\\sqlexpress", 1433);
  connection->SetBrowserPort(server.server->browserPort());
  ASSERT_NO_THROW(connection->Connect(u""));
  EXPECT_TRUE(connection->GetConnected());
}

// The login sends nothing more: the set-up's statements go, in order, in
// front of the first request's batch.
TEST(TMSSQLConnection, SessionSetUpGoesWithTheFirstRequest) {
  Server server;
  auto plain = NewConnection(server);
  plain->Connect(u"");
  EXPECT_TRUE(server.Logged("batch").empty());
  plain->Ping();
  plain->Ping();
  EXPECT_EQ(server.Logged("batch"), (std::vector<std::string>{"SET NO_BROWSETABLE ON; SELECT 1", "SELECT 1"}));

  Server server2;
  auto c = NewConnection(server2);
  c->SetProp(propQuotedIdentifier, false);
  c->SetProp(propSetLockTimeout, true);
  c->SetProp(propDefaultLockTimeout, int32_t{5000});
  c->SetProp(propIsolationLevel, static_cast<int32_t>(TKdIsolationLevel::ilSnapshot));
  c->Connect(u"");
  c->Ping();
  EXPECT_EQ(server2.Logged("batch"),
            std::vector<std::string>{"SET NO_BROWSETABLE ON; SET QUOTED_IDENTIFIER OFF; SET LOCK_TIMEOUT 5000; "
                                     "SET TRANSACTION ISOLATION LEVEL SNAPSHOT; SELECT 1"});

  // A level set only on the internal transaction is applied too, and becomes the connection's.
  Server server3;
  auto t = NewConnection(server3);
  t->GetInternalTransaction()->SetProp(propIsolationLevel, static_cast<int32_t>(TKdIsolationLevel::ilIsolated));
  t->Connect(u"");
  EXPECT_EQ(t->IsolationLevel(), TKdIsolationLevel::ilIsolated);
  t->ExecSQL(u"USE other");
  EXPECT_EQ(server3.Logged("batch"),
            std::vector<std::string>{"SET NO_BROWSETABLE ON; SET TRANSACTION ISOLATION LEVEL SERIALIZABLE; USE other"});
}

// What the set-up sets holds for the first request already, a batch that
// carries it or an RPC it runs before: browse information (the base name of a
// renamed column), quoted identifiers off, the lock time-out.
TEST(TMSSQLConnection, SessionSetUpHoldsForTheFirstRequest) {
  Server server;
  Connected(server)->ExecSQL(u"CREATE TABLE bt (id int PRIMARY KEY, note nvarchar(10)); INSERT INTO bt VALUES (1, N'x')");
  for (const bool rpc : {false, true}) {
    auto c = NewConnection(server);
    c->SetProp(propQuotedIdentifier, false);
    c->SetProp(propSetLockTimeout, true);
    c->SetProp(propDefaultLockTimeout, int32_t{700});
    c->Connect(u"");
    auto rs = NewOn<TTDS7RecordSet>(*c, rpc ? u"SELECT note AS n, @@OPTIONS AS o, @@LOCK_TIMEOUT AS t FROM bt WHERE id = :id"
                                            : u"SELECT note AS n, @@OPTIONS AS o, @@LOCK_TIMEOUT AS t FROM bt");
    if (rpc) {
      TParamDesc* id = rs->GetCommand()->Params()[0];
      id->SetDataType(dtInt32);
      id->SetParamType(TParamDirection::pdInput);
      id->SetValue(int32_t{1});
    }
    rs->Open();
    EXPECT_EQ(rs->Fields()[0]->ActualName, u"note") << rpc;
    const std::vector<std::vector<std::string>> rows = ReadRows(*rs);
    ASSERT_EQ(rows.size(), 1u) << rpc;
    EXPECT_EQ(std::stoi(rows[0][1]) & 256, 0) << rpc;  // QUOTED_IDENTIFIER off
    EXPECT_EQ(rows[0][2], "700") << rpc;
    EXPECT_EQ(server.Logged("rpc").size(), rpc ? 1u : 0u);
  }
}

// A batch that must open its batch, or sets options of its own, and every
// request that is not a batch get the set-up on its own just before them.
TEST(TMSSQLConnection, SessionSetUpAloneBeforeOtherRequests) {
  const std::string setUp = "SET NO_BROWSETABLE ON; SET LOCK_TIMEOUT 700;";
  struct Case {
    std::string name;
    std::function<void(TMSSQLConnection&)> first;
    std::vector<std::string> batches;  // the set-up's and the request's own, when a batch
  } cases[] = {
      {"SET", [](TMSSQLConnection& c) { c.ExecSQL(u"SET NOCOUNT ON"); }, {setUp, "SET NOCOUNT ON"}},
      {"UPDATE ... SET",
       [](TMSSQLConnection& c) { c.ExecSQL(u"UPDATE sysobjects SET name = name WHERE 1 = 0"); },
       {setUp, "UPDATE sysobjects SET name = name WHERE 1 = 0"}},
      {"CREATE PROCEDURE", [](TMSSQLConnection& c) { c.ExecSQL(u"/* p */ CREATE PROCEDURE p AS SELECT 1"); },
       {setUp, "/* p */ CREATE PROCEDURE p AS SELECT 1"}},
      {"ALTER", [](TMSSQLConnection& c) { EXPECT_THROW(c.ExecSQL(u"ALTER VIEW v AS SELECT 1"), ETDSError); },
       {setUp, "ALTER VIEW v AS SELECT 1"}},
      {"bare procedure name", [](TMSSQLConnection& c) { c.ExecSQL(u"tds_two_results"); }, {setUp, "tds_two_results"}},
      {"RPC",
       [](TMSSQLConnection& c) {
         auto command = NewOn<TTDS7Command>(c, u"SELECT :p");
         TParamDesc* p = command->Params()[0];
         p->SetDataType(dtInt32);
         p->SetParamType(TParamDirection::pdInput);
         p->SetValue(int32_t{5});
         command->Execute();
       },
       {setUp}},
      {"transaction request", [](TMSSQLConnection& c) { c.GetInternalTransaction()->StartTransaction(); }, {setUp}},
  };
  for (const Case& k : cases) {
    Server server;
    auto c = NewConnection(server);
    c->SetProp(propSetLockTimeout, true);
    c->SetProp(propDefaultLockTimeout, int32_t{700});
    c->Connect(u"");
    k.first(*c);
    EXPECT_EQ(server.Logged("batch"), k.batches) << k.name;
    if (k.batches.size() == 1) {
      EXPECT_EQ(server.Logged("rpc").size() + server.Logged("transaction").size(), 1u) << k.name;
    }
  }
}

// A batch that failed, or was stopped by an attention, may not have run its
// front: the next request carries the set-up again. One that ran leaves it done.
TEST(TMSSQLConnection, SessionSetUpGoesAgainAfterATroubledRequest) {
  struct Case {
    std::string name, first;
    std::function<void(TMSSQLConnection&)> run;
  } cases[] = {
      {"error", "SET NO_BROWSETABLE ON; SELECT * FROM missing",
       [](TMSSQLConnection& c) { EXPECT_THROW(c.ExecSQL(u"SELECT * FROM missing"), ETDSError); }},
      {"attention", "SET NO_BROWSETABLE ON; WAITFOR DELAY '00:00:30'",
       [](TMSSQLConnection& c) {
         auto waiting = NewOn<TTDS7Command>(c, u"WAITFOR DELAY '00:00:30'");
         waiting->SetProp(propCommandTimeout, int32_t{1});
         waiting->Execute();
         EXPECT_TRUE(waiting->TimedOut());
       }},
  };
  for (const Case& k : cases) {
    Server server;
    auto c = NewConnection(server);
    c->Connect(u"");
    k.run(*c);
    c->Ping();
    c->Ping();
    EXPECT_EQ(server.Logged("batch"), (std::vector<std::string>{k.first, "SET NO_BROWSETABLE ON; SELECT 1", "SELECT 1"}))
        << k.name;
  }
}

// A set-up the server refuses fails the request it goes with, and is owed
// to the next one.
TEST(TMSSQLConnection, RefusedSessionSetUpFailsTheRequest) {
  Bytes refused;
  Append(refused, Message4(0xAA, 1204, 16, u"The set-up was refused"));
  Append(refused, Done8());
  Server server("login\nread\nreply " + Hex(refused) + "\nread\nreply " + Hex(Done8()) + "\nread\nreply " +
                Hex(Done8()) + "\n");
  auto c = NewConnection(server);
  c->Connect(u"");
  try {
    c->ExecSQL(u"SET NOCOUNT ON");
    ADD_FAILURE() << "no error";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.Message(), u"The set-up was refused");
    EXPECT_EQ(e.ErrorCode, 1204);
  }
  ASSERT_NO_THROW(c->ExecSQL(u"SET NOCOUNT ON"));
  const std::vector<std::string> raw = server.Logged("raw");
  ASSERT_EQ(raw.size(), 3u);  // the refused set-up, the set-up again, the statement
  const std::string setUp = Hex(Utf16Bytes(u"SET NO_BROWSETABLE ON;"));
  EXPECT_NE(raw[0].find(setUp), std::string::npos);
  EXPECT_NE(raw[1].find(setUp), std::string::npos);
  EXPECT_EQ(raw[2].find(setUp), std::string::npos);
}

// The session query goes with a set-up that runs alone, or is asked when
// first wanted; its answer is kept for the session.
TEST(TMSSQLConnection, SessionQueryIsAskedOncePerSession) {
  const WideString query = u"set implicit_transactions off select USER_NAME()";
  Server server;
  auto alone = NewConnection(server);
  alone->SetSessionQuery(query);
  alone->Connect(u"");
  EXPECT_TRUE(server.Logged("batch").empty());
  EXPECT_EQ(alone->SessionQueryValue(), u"dbo");
  EXPECT_EQ(alone->SessionQueryValue(), u"dbo");
  EXPECT_EQ(server.Logged("batch"),
            std::vector<std::string>{"SET NO_BROWSETABLE ON; set implicit_transactions off select USER_NAME()"});

  Server server2;
  auto carried = NewConnection(server2);
  carried->SetSessionQuery(query);
  carried->Connect(u"");
  carried->Ping();
  EXPECT_EQ(carried->SessionQueryValue(), u"dbo");
  EXPECT_EQ(server2.Logged("batch"), (std::vector<std::string>{"SET NO_BROWSETABLE ON; SELECT 1",
                                                               "set implicit_transactions off select USER_NAME()"}));
  // A session busy with another command's rows has an additional session asked;
  // where none may be made, the session is asked once it is free. A transaction's
  // begin is a request the set-up runs alone before: the query goes with it.
  FillBigTable(*carried, 6);
  for (const char* mode : {"additional", "none", "transaction"}) {
    carried->Disconnect();
    carried->SetProp(propMultipleConnections, std::string(mode) != "none");
    carried->Connect(u"");
    if (std::string(mode) == "transaction") carried->GetInternalTransaction()->StartTransaction();
    const size_t logins = server2.Logged("login").size();
    auto rs = NewOn<TTDS7RecordSet>(*carried, u"SELECT n, pad FROM big");
    rs->SetProp(propFetchAll, false);
    rs->Open();
    if (std::string(mode) == "none") {
      EXPECT_EQ(carried->SessionQueryValue(), u"");
      rs->Close();
    }
    EXPECT_EQ(carried->SessionQueryValue(), u"dbo") << mode;
    EXPECT_EQ(server2.Logged("login").size(), logins + (std::string(mode) == "additional" ? 1 : 0)) << mode;
  }

  // A query the server refuses costs its value only: the set-up runs again alone.
  Server server3;
  auto refused = NewConnection(server3);
  refused->SetSessionQuery(u"SELECT name FROM no_such_table");
  refused->Connect(u"");
  EXPECT_EQ(refused->SessionQueryValue(), u"");
  EXPECT_EQ(refused->SessionQueryValue(), u"");
  EXPECT_TRUE(refused->GetConnected());
  EXPECT_EQ(server3.Logged("batch"), (std::vector<std::string>{"SET NO_BROWSETABLE ON; SELECT name FROM no_such_table",
                                                               "SET NO_BROWSETABLE ON;"}));
}

TEST(TMSSQLConnection, IsolationLevels) {
  Server server;
  auto c = NewConnection(server);
  c->SetIsolationLevel(TKdIsolationLevel::ilRepeatableRead);  // closed: stored only
  EXPECT_TRUE(server.Logged("batch").empty());
  c->Connect(u"");
  c->SetIsolationLevel(TKdIsolationLevel::ilReadUnCommitted);
  EXPECT_EQ(server.Logged("batch"),
            (std::vector<std::string>{"SET NO_BROWSETABLE ON; SET TRANSACTION ISOLATION LEVEL REPEATABLE READ;",
                                      "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED"}));
  EXPECT_EQ(c->IsolationLevel(), TKdIsolationLevel::ilReadUnCommitted);

  // A level that cannot be set is refused open or closed, and not stored.
  EXPECT_EQ(ErrorText([&] { c->SetProp(propIsolationLevel, static_cast<int32_t>(TKdIsolationLevel::ilCustom)); }),
            "Unsupported transaction isolation level");
  c->Disconnect();
  EXPECT_EQ(ErrorText([&] { c->SetIsolationLevel(TKdIsolationLevel::ilCustom); }),
            "Unsupported transaction isolation level");
  EXPECT_EQ(c->IsolationLevel(), TKdIsolationLevel::ilReadUnCommitted);
}

TEST(TMSSQLConnection, SetDatabaseQuotesTheName) {
  ServerOptions options;
  options.Databases = {{"main", ":memory:"}, {"o]ther db", ":memory:"}};
  Server server(options);
  auto c = NewConnection(server);
  c->SetProp(propDatabase, u"main");  // closed: stored, used by the login
  c->Connect(u"");
  EXPECT_EQ(server.Logged("login").back().find("database=main") != std::string::npos, true);

  c->SetProp(propDatabase, u"o]ther db");
  EXPECT_EQ(server.Logged("batch").back(), "USE [o]]ther db]");
  Variant v;
  c->GetProp(propDatabase, v);
  EXPECT_EQ(v.AsString(), u"o]ther db");

  c->SetDatabase(u"[main]");  // already one delimited identifier
  EXPECT_EQ(server.Logged("batch").back(), "USE [main]");

  // A name that would end the statement stays inside its brackets.
  EXPECT_THROW(c->SetDatabase(u"x]; DROP TABLE t; --"), ETDSError);
  EXPECT_EQ(server.Logged("batch").back(), "USE [x]]; DROP TABLE t; --]");
  EXPECT_EQ(c->Database(), u"[main]");  // a refused database is not stored

  EXPECT_EQ(ErrorText([&] { c->SetDatabase(u""); }), "Changing database name to default value is not allowed");
  EXPECT_TRUE(c->CanChangeDatabase());

  // The edition was asked once for this session, before the first switch.
  const std::vector<std::string> batches = server.Logged("batch");
  EXPECT_EQ(std::count(batches.begin(), batches.end(),
                       "SET NO_BROWSETABLE ON; SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))"),
            1);
  EXPECT_EQ(std::count(batches.begin(), batches.end(), "SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))"), 0);
  EXPECT_EQ(c->GetServerEdition(), u"Developer Edition (64-bit)");
  EXPECT_FALSE(c->IsSQLAzureEdition());
}

// SQL Azure has no USE: a new login names the database, and the session is set up again.
TEST(TMSSQLConnection, SetDatabaseOnSqlAzureLogsInAgain) {
  ServerOptions options;
  options.Edition = "SQL Azure";
  Server server(options);
  auto c = NewConnection(server);
  c->Connect(u"");
  EXPECT_TRUE(c->IsSQLAzureEdition());
  c->SetDatabase(u"other");
  EXPECT_EQ(c->Database(), u"other");
  EXPECT_TRUE(c->GetConnected());
  const std::vector<std::string> logins = server.Logged("login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_NE(logins[1].find("database=other"), std::string::npos);
  c->Ping();  // the new session's set-up goes with its first request
  EXPECT_EQ(server.Logged("batch"),
            (std::vector<std::string>{"SET NO_BROWSETABLE ON; SELECT CAST(SERVERPROPERTY('EDITION') AS VARCHAR(128))",
                                      "SET NO_BROWSETABLE ON; SELECT 1"}));
}

TEST(TMSSQLConnection, PingReadsItsRow) {
  Server server;
  auto c = NewConnection(server);
  c->Connect(u"");
  ASSERT_NO_THROW(c->Ping());
  ASSERT_NO_THROW(c->ExecSQL(u"SET NOCOUNT ON"));  // the session is in step after the row
  EXPECT_EQ(server.Logged("batch"), (std::vector<std::string>{"SET NO_BROWSETABLE ON; SELECT 1", "SET NOCOUNT ON"}));
}

TEST(TMSSQLConnection, ClassFactories) {
  TMSSQLConnection c;
  c.SetProp(propProvider, static_cast<int32_t>(TMSProvider::prDirect));
  EXPECT_NE(dynamic_cast<TTDS7Command*>(c.GetCommandClass()().get()), nullptr);
  EXPECT_NE(dynamic_cast<TTDS7RecordSet*>(c.GetRecordSetClass()().get()), nullptr);
  // The mapping rules are the SQL Server ones, made once.
  ASSERT_NE(dynamic_cast<TMSMapRules*>(c.DataTypeMap()), nullptr);
  EXPECT_EQ(c.DataTypeMap(), c.DataTypeMap());
  // The own statements and values need a session.
  EXPECT_EQ(ErrorText([&] { c.ExecSQL(u"SELECT 1"); }), "Not connected to the server");
  EXPECT_EQ(ErrorText([&] { c.GetServerEdition(); }), "Not connected to the server");
  c.SetProp(propProvider, static_cast<int32_t>(TMSProvider::prSQL));
  EXPECT_NE(ErrorText([&] { c.GetRecordSetClass(); }).find("OLE DB provider family is not available"),
            std::string::npos);
}

// The connection's own statements run on one internal command; ExecCommand
// and OpenRecordSet make a command or record set of their own each time.
TEST(TMSSQLConnection, ExecCommandAndOpenRecordSet) {
  Server server;
  auto c = Connected(server);
  c->ExecCommand(u"CREATE TABLE t (n int)");
  for (int i = 1; i <= 30; ++i) c->ExecCommand(u"INSERT INTO t VALUES (" + Utf8ToUtf16(std::to_string(i)) + u")");

  // Every row is fetched at open (more than one block), and the session is free afterwards.
  std::unique_ptr<TKdRecordSet> rs = c->OpenRecordSet(u"SELECT n FROM t ORDER BY n");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->RecordCount(), 30);
  EXPECT_NO_THROW(c->ExecSQL(u"SET NOCOUNT OFF"));
  EXPECT_EQ(c->OpenRecordSet(u"SELECT n FROM t WHERE n > 100"), nullptr);
  EXPECT_EQ(c->SelectFirstText(u"SELECT n, 'x' FROM t WHERE n = 7"), u"7");
  EXPECT_EQ(c->SelectFirstText(u"SELECT n FROM t WHERE n > 100"), u"");
  EXPECT_EQ(c->SelectFirstText(u"SET NOCOUNT ON"), u"");  // no result set: no value, the session in step
  EXPECT_NE(ErrorText([&] { c->OpenRecordSet(u"SELECT nothing FROM missing"); }), "no error");

  // One internal command, bound to the connection, with the connection's time-out.
  TKdCommand& command = c->GetCommand();
  c->ExecSQL(u"SET NOCOUNT ON");
  EXPECT_EQ(&c->GetCommand(), &command);
  EXPECT_EQ(command.GetConnection(), c.get());
  Variant timeout;
  command.GetProp(propCommandTimeout, timeout);
  EXPECT_EQ(timeout.AsInteger(), 10);
}

// A session still delivering rows refuses the connection's own statements:
// on an additional session they would change nothing of this one.
TEST(TMSSQLConnection, OwnStatementsWaitForAFreeSession) {
  Server server;
  auto c = Connected(server);
  FillBigTable(*c, 6);
  auto rs = NewOn<TTDS7RecordSet>(*c, u"SELECT n, pad FROM big");
  rs->SetProp(propFetchAll, false);
  rs->Open();
  EXPECT_EQ(ErrorText([&] { c->SetIsolationLevel(TKdIsolationLevel::ilIsolated); }),
            "Connection is busy with results for another command");
  EXPECT_EQ(c->IsolationLevel(), TKdIsolationLevel::ilReadCommitted);
  rs->Close();
  EXPECT_NO_THROW(c->SetIsolationLevel(TKdIsolationLevel::ilIsolated));
}

TEST(TMSSQLConnection, ThreeErrorsOfOneResponseBecomeOneError) {
  Bytes reply;
  Append(reply, Message4(0xAA, 101, 14, u"first"));
  Append(reply, Message4(0xAA, 102, 15, u"second"));
  Append(reply, Message4(0xAA, 103, 16, u"third"));
  Append(reply, Done8());
  Server server(RawSession("read\nreply " + Hex(reply) + "\n"));
  auto c = NewConnection(server);
  c->Connect(u"");
  try {
    c->ExecSQL(u"SELECT 1/0");
    ADD_FAILURE() << "no error";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.Message(), u"third\nsecond\nfirst");
    EXPECT_EQ(e.ErrorCode, 103);
    EXPECT_EQ(e.SeverityClass, 16);
    EXPECT_EQ(e.State, 2);
    EXPECT_EQ(e.LineNumber, 12);
    EXPECT_EQ(e.ServerName, u"RAW");
    EXPECT_EQ(e.ProcName, u"proc");
    EXPECT_EQ(e.TdsErrorCode, 0);
  }
}

TEST(TMSSQLConnection, InformationMessagesGiveNoError) {
  Bytes infoOnly;
  Append(infoOnly, Message4(0xAB, 5701, 10, u"Changed database context"));
  Append(infoOnly, Done8());
  Bytes mixed;
  Append(mixed, Message4(0xAA, 8134, 16, u"Divide by zero error encountered."));
  Append(mixed, Message4(0xAB, 0, 0, u"printed"));
  Append(mixed, Done8());
  Server server(RawSession("read\nreply " + Hex(infoOnly) + "\nread\nreply " + Hex(infoOnly) + "\nread\nreply " +
                           Hex(mixed) + "\n"));
  auto c = NewConnection(server);
  c->Connect(u"");
  ASSERT_NO_THROW(c->ExecSQL(u"USE main"));  // nobody listens: nothing at all

  std::vector<std::string> events;
  c->SetOnInfoMessage([&](const Exception& e) {
    const auto& tds = dynamic_cast<const ETDSError&>(e);
    events.push_back("info " + std::to_string(tds.ErrorCode) + " " + e.what());
  });
  ASSERT_NO_THROW(c->ExecSQL(u"USE main"));
  try {
    c->ExecSQL(u"PRINT 'printed'; SELECT 1/0");
  } catch (const ETDSError& e) {
    events.push_back("error " + std::to_string(e.ErrorCode));
  }
  // The information arrives while the response is read; the error after it.
  EXPECT_EQ(events, (std::vector<std::string>{"info 5701 Changed database context", "info 0 printed",
                                              "error 8134"}));
}

TEST(TMSSQLConnection, LostConnectionIsATransportError) {
  Server server(RawSession("read\nclose\n"));
  auto c = NewConnection(server);
  c->Connect(u"");
  try {
    c->ExecSQL(u"SET NOCOUNT ON");
    ADD_FAILURE() << "no error";
  } catch (const ETDSError& e) {
    EXPECT_NE(e.TdsErrorCode, 0);
    EXPECT_EQ(e.ErrorCode, 0);
    EXPECT_EQ(e.ErrorSource, 1);
  }
}

TEST(TMSSQLConnection, FailedLoginLeavesItDisconnected) {
  Server server;
  auto c = NewConnection(server);
  c->SetProp(propPassword, u"wrong");
  try {
    c->Connect(u"");
    ADD_FAILURE() << "no error";
  } catch (const ETDSError& e) {
    EXPECT_EQ(e.ErrorCode, 18456);
  }
  EXPECT_FALSE(c->GetConnected());
  c->SetProp(propPassword, Utf8ToUtf16(Password));
  ASSERT_NO_THROW(c->Connect(u""));
  EXPECT_TRUE(c->GetConnected());

  // A closed port is a transport error with the socket's code.
  auto closed = NewConnection(u"127.0.0.1", 1);
  try {
    closed->Connect(u"");
    ADD_FAILURE() << "no error";
  } catch (const ETDSError& e) {
    EXPECT_NE(e.TdsErrorCode, 0);
  }
  EXPECT_FALSE(closed->GetConnected());
}

TEST(TMSSQLConnection, ConnectOnceReconnectAfterDisconnect) {
  Server server;
  auto c = NewConnection(server);
  c->SetConnected(true);
  c->Connect(u"");  // already connected: nothing
  EXPECT_EQ(server.Logged("login").size(), 1u);
  EXPECT_TRUE(c->CheckIsValid());
  EXPECT_EQ(server.Logged("batch").back(), "SET NO_BROWSETABLE ON; /* Check connection */");
  c->SetConnected(false);
  EXPECT_FALSE(c->CheckIsValid());
  c->Connect(u"");
  EXPECT_EQ(server.Logged("login").size(), 2u);
  EXPECT_TRUE(c->GetConnected());
}

TEST(TMSSQLConnection, PacketSizeIsCappedForTheLogin) {
  Server server;
  struct Case {
    int32_t option, negotiated;
  } cases[] = {{32767, 16384}, {512, 512}, {8192, 8192}};
  for (const Case& pc : cases) {
    auto c = NewConnection(server);
    c->SetProp(propPacketSize, pc.option);
    c->Connect(u"");
    auto* connector = dynamic_cast<TTDSConnector*>(c->GetConnector());
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(connector->Protocol().PacketSize(), pc.negotiated) << pc.option;
  }
  auto tiny = NewConnection(server);
  tiny->SetProp(propPacketSize, int32_t{100});
  EXPECT_THROW(tiny->Connect(u""), Exception);
  EXPECT_FALSE(tiny->GetConnected());
}

TEST(TMSSQLConnection, QuotedIdentifierOption) {
  Server server;
  auto c = NewConnection(server);
  c->SetProp(propQuotedIdentifier, false);  // closed: stored only
  c->SetProp(propQuotedIdentifier, true);
  EXPECT_TRUE(server.Logged("batch").empty());
  c->Connect(u"");
  c->SetProp(propQuotedIdentifier, true);  // unchanged: no statement
  c->SetProp(propQuotedIdentifier, false);
  c->SetProp(propQuotedIdentifier, true);
  EXPECT_EQ(server.Logged("batch"), (std::vector<std::string>{"SET NO_BROWSETABLE ON;", "SET QUOTED_IDENTIFIER OFF",
                                                              "SET QUOTED_IDENTIFIER ON"}));
}

TEST(TMSSQLConnection, OtherProvidersAreNotAvailable) {
  TMSSQLConnection c;  // prAuto until the driver picks the direct client
  c.SetProp(propServer, u"127.0.0.1");
  EXPECT_NE(ErrorText([&] { c.Connect(u""); }).find("OLE DB"), std::string::npos);
  EXPECT_FALSE(c.GetConnected());
  EXPECT_NE(ErrorText([&] { c.GetInternalTransaction(); }).find("OLE DB"), std::string::npos);

  c.SetProp(propProvider, static_cast<int32_t>(TMSProvider::prDirect));
  auto* direct = c.GetInternalTransaction();
  EXPECT_NE(dynamic_cast<TTDS7Transaction*>(direct), nullptr);
  EXPECT_EQ(direct->Connections(), (TKdConnections{&c}));
  c.SetProp(propProvider, static_cast<int32_t>(TMSProvider::prDirect));  // same: kept
  EXPECT_EQ(c.GetInternalTransaction(), direct);

  // Another family's transaction cannot be made: the provider stays.
  EXPECT_NE(ErrorText([&] { c.SetProp(propProvider, static_cast<int32_t>(TMSProvider::prCompact)); }).find("OLE DB"),
            std::string::npos);
  EXPECT_EQ(c.Provider(), TMSProvider::prDirect);
  EXPECT_EQ(c.GetInternalTransaction(), direct);

  TMSSQLConnection compact;
  compact.SetProp(propProvider, static_cast<int32_t>(TMSProvider::prCompact));
  EXPECT_FALSE(compact.CanChangeDatabase());
  EXPECT_EQ(compact.GetServerEdition(), u"compact edition");
}

// Every SQL Server code round-trips, the set-only ones fail the root
// assertion when read, and the core codes still reach the base.
TEST(TMSSQLConnection, PropertyCodes) {
  TMSSQLConnection c;
  struct RoundTrip {
    int code;
    Variant value;
  } roundTrips[] = {
      {propConnectionTimeout, int32_t{33}},
      {propPort, int32_t{1500}},
      {propIPVersion, int32_t{2}},
      {propAuthentication, int32_t{0}},
      {propQuotedIdentifier, false},
      {propLanguage, u"Deutsch"},
      {propEncrypt, true},
      {propNetworkLibrary, u"dbmssocn"},
      {propPacketSize, int32_t{8192}},
      {propApplicationName, u"app"},
      {propWorkstationID, u"ws"},
      {propAutoTranslate, false},
      {propProvider, int32_t{4}},
      {propPersistSecurityInfo, true},
      {propInitialFileName, u"f.mdf"},
      {propMultipleActiveResultSets, true},
      {propMultipleConnections, false},
      {propMaxDatabaseSize, int32_t{256}},
      {propFailoverPartner, u"mirror"},
      {propTrustServerCertificate, true},
      {propDefaultLockTimeout, int32_t{100}},
      {propSetLockTimeout, true},
      {propForceCreateDatabase, false},
      {propApplicationIntent, int32_t{1}},
      {propDatabase, u"db"},
      {propUsername, u"u"},
      {propIsolationLevel, int32_t{2}},
      {propSSHPort, int32_t{22}},
  };
  for (const auto& rt : roundTrips) {
    EXPECT_TRUE(c.SetProp(rt.code, rt.value)) << rt.code;
    Variant v = u"stale";
    EXPECT_TRUE(c.GetProp(rt.code, v)) << rt.code;
    EXPECT_EQ(v.AsString(), rt.value.AsString()) << rt.code;
  }
  const TMSSQLConnectionOptions& o = c.Options();
  EXPECT_EQ(o.ConnectionTimeout, 33);
  EXPECT_EQ(o.Authentication, TMSAuthentication::auWindows);
  EXPECT_EQ(o.ApplicationIntent, TApplicationIntent::aiReadOnly);
  EXPECT_EQ(c.IPVersion(), TIPVersion::ivIPBoth);
  EXPECT_EQ(c.Provider(), TMSProvider::prDirect);

  // Set-only codes store their option; reading them reaches the root.
  struct SetOnly {
    int code;
    Variant value;
  } setOnly[] = {
      {propBCDPrecision, int32_t{18}},      {propBCDScale, int32_t{4}},
      {propOldPassword, u"old"},            {propTempFileDirectory, u"/tmp"},
      {propTempFileMaxSize, int32_t{64}},   {propDefaultLockEscalation, int32_t{50}},
      {propAutoShrinkThreshold, int32_t{70}}, {propMaxBufferSize, int32_t{1024}},
      {propFlushInterval, int32_t{5}},      {propTransactionCommitMode, int32_t{1}},
      {propLockTimeout, int32_t{300}},      {propLockEscalation, int32_t{10}},
      {propInitMode, int32_t{2}},           {propWideMemos, false},
      {propCompactVersion, int32_t{3}},     {propNativeClientVersion, int32_t{2}},
      {propLocaleIdentifier, int64_t{0x100000407}},
  };
  for (const auto& so : setOnly) {
    EXPECT_TRUE(c.SetProp(so.code, so.value)) << so.code;
    Variant v;
    ExpectRootAssertion([&] { c.GetProp(so.code, v); }, so.code);
  }
  EXPECT_EQ(o.BCDPrecision, 18);
  EXPECT_EQ(o.OldPassword, u"old");
  EXPECT_EQ(o.TransactionCommitMode, TCompactCommitMode::cmSynchCommit);
  EXPECT_EQ(o.InitMode, TMSInitMode::imExclusive);
  EXPECT_FALSE(o.WideMemos);
  EXPECT_EQ(o.LocaleIdentifier, 0x0407);  // kept in 32 bits

  // Defaults of a new connection.
  TMSSQLConnection fresh;
  Variant v;
  fresh.GetProp(propConnectionTimeout, v);
  EXPECT_EQ(v.AsInteger(), 15);
  fresh.GetProp(propPort, v);
  EXPECT_EQ(v.AsInteger(), 1433);
  fresh.GetProp(propPacketSize, v);
  EXPECT_EQ(v.AsInteger(), 4096);
  fresh.GetProp(propProvider, v);
  EXPECT_EQ(v.AsInteger(), 0);
  fresh.GetProp(propDefaultLockTimeout, v);
  EXPECT_EQ(v.AsInteger(), 2000);
  EXPECT_TRUE(fresh.Options().AutoTranslate);
  EXPECT_TRUE(fresh.Options().MultipleConnections);

  // Bad values are refused without storing; unknown codes reach the root.
  EXPECT_THROW(c.SetProp(propApplicationIntent, int32_t{2}), EConvertError);
  EXPECT_THROW(c.SetProp(propProvider, int32_t{5}), EConvertError);
  EXPECT_THROW(c.SetProp(propPacketSize, u"big"), EConvertError);
  EXPECT_EQ(o.PacketSize, 8192);
  for (const int code : {1003, 1023, 1063, 1081, 6}) {
    ExpectRootAssertion([&] { c.SetProp(code, int32_t{1}); }, code);
    ExpectRootAssertion([&] { c.GetProp(code, v); }, code);
  }
}

TEST(TMSSQLConnection, AssignCopiesSettings) {
  TMSSQLConnection source;
  source.SetProp(propServer, u"h\\i");
  source.SetProp(propPort, int32_t{1500});
  source.SetProp(propDatabase, u"db");
  source.SetProp(propProvider, int32_t{4});
  source.SetProp(propPacketSize, int32_t{8192});
  source.SetProp(propUsername, u"u");
  TMSSQLConnection c;
  c.Assign(source);
  EXPECT_EQ(c.Host(), u"h");
  EXPECT_EQ(c.InstanceName(), u"i");
  EXPECT_EQ(c.Port(), 1500);
  EXPECT_EQ(c.Database(), u"db");
  EXPECT_EQ(c.Provider(), TMSProvider::prDirect);
  EXPECT_EQ(c.Options().PacketSize, 8192);
  EXPECT_EQ(c.GetUsername(), u"u");
}

TEST(TMSSQLConnection, AssignConnectSharesTheSession) {
  Server server;
  auto owner = NewConnection(server);
  owner->Connect(u"");
  {
    TMSSQLConnection sharer;
    sharer.AssignConnect(owner.get());
    EXPECT_TRUE(sharer.GetConnected());
    EXPECT_FALSE(sharer.NativeConnection());
    EXPECT_EQ(sharer.GetConnector(), owner->GetConnector());
    sharer.ExecSQL(u"SET NOCOUNT ON");
    sharer.Disconnect();  // leaves the owner's session alone
    EXPECT_FALSE(sharer.GetConnected());
  }
  ASSERT_NO_THROW(owner->ExecSQL(u"SET NOCOUNT OFF"));
  EXPECT_EQ(server.Logged("login").size(), 1u);
  EXPECT_EQ(server.Logged("batch").back(), "SET NOCOUNT OFF");
}

TEST(TMSSQLConnection, ErrorHookSeesServerErrors) {
  Server server;
  auto c = NewConnection(server);
  c->Connect(u"");
  int calls = 0;
  c->SetOnError([&](const Exception& e, bool& fail, bool&, bool&, int32_t, TConnLostCause&) {
    ++calls;
    EXPECT_EQ(dynamic_cast<const ETDSError&>(e).ErrorCode, 911);
    fail = false;  // the hook takes the failure over: the request is abandoned silently
  });
  EXPECT_THROW(c->ExecSQL(u"USE nowhere"), EAbort);
  EXPECT_EQ(calls, 1);
  c->SetOnError(nullptr);
  EXPECT_THROW(c->ExecSQL(u"USE nowhere"), ETDSError);
}

// The reconnect loop over a real session: the server drops the connection,
// the hook asks for a reconnect with re-execution, and the new session is
// set up before the fail-over signal tells the caller to repeat.
TEST(TMSSQLConnection, ReconnectAfterALostConnection) {
  Server server(RawSession("read\nclose\n"));
  auto c = NewConnection(server);
  c->Connect(u"");
  std::vector<int32_t> attempts;
  int successes = 0;
  c->SetOnReconnectSuccess([&] { ++successes; });
  c->SetOnError([&](const Exception& e, bool&, bool& reconnect, bool& reexecute, int32_t attempt,
                    TConnLostCause& cause) {
    EXPECT_NE(dynamic_cast<const ETDSError&>(e).TdsErrorCode, 0);
    attempts.push_back(attempt);
    reconnect = attempt == 0;
    reexecute = true;
    cause = TConnLostCause::clExecute;
  });
  try {
    c->ExecSQL(u"SET NOCOUNT ON");
    ADD_FAILURE() << "no fail-over";
  } catch (const EFailOver& e) {
    EXPECT_EQ(e.ConnLostCause, TConnLostCause::clExecute);
  }
  EXPECT_EQ(attempts, std::vector<int32_t>{0});
  EXPECT_EQ(successes, 1);
  EXPECT_TRUE(c->GetConnected());
  EXPECT_EQ(server.Logged("login").size(), 2u);
  EXPECT_EQ(c->Options().ConnectionTimeout, 10);  // lowered for the disconnect, then restored

  // The new session answers (and is dropped again by the same script).
  EXPECT_THROW(c->ExecSQL(u"SET NOCOUNT ON"), EFailOver);
  EXPECT_EQ(server.Logged("login").size(), 3u);
}

TEST(TMSSQLConnection, CollationGivesTheLocale) {
  Server server;
  auto c = NewConnection(server);
  c->Options().LocaleIdentifier = 0;
  c->Connect(u"");
  // SQL_Latin1_General_CP1_CI_AS: LCID 0x0409; the flag bits of its third byte are not part of it.
  EXPECT_EQ(c->Options().LocaleIdentifier, 0x0409);
}

// The login facts a connector gathers when it is made.
TEST(TTDS7Connector, ConnectionSettings) {
  TMSSQLConnection c;
  c.SetProp(propProvider, static_cast<int32_t>(TMSProvider::prDirect));
  c.SetProp(propServer, u"tcp:dbhost,1500\\INST");
  c.SetProp(propUsername, u"sa");
  c.SetProp(propPassword, u"secret");
  c.SetProp(propDatabase, u"sales");
  c.SetProp(propApplicationName, u"app");
  c.SetProp(propTrustServerCertificate, true);
  c.SetProp(propMultipleActiveResultSets, true);
  c.SetProp(propApplicationIntent, static_cast<int32_t>(TApplicationIntent::aiReadOnly));
  {
    TTDS7Connector connector(&c);
    const TTDSConnectionSettings& s = connector.ConnectionSettings();
    EXPECT_EQ(s.HostName, u"dbhost");
    EXPECT_EQ(s.Port, 1500);  // not 1433: the instance's Browser is not asked
    EXPECT_EQ(s.InstanceName, u"INST");
    EXPECT_EQ(s.Username, u"sa");
    EXPECT_EQ(s.Password, u"secret");
    EXPECT_EQ(s.Database, u"sales");
    EXPECT_EQ(s.ApplicationName, u"app");
    EXPECT_FALSE(s.IsWindowsAuthentication);
    EXPECT_TRUE(s.TrustServerCertificate);
    EXPECT_TRUE(s.MultipleActiveResultSets);
    EXPECT_TRUE(s.ApplicationReadOnly);
    EXPECT_EQ(s.Language, u"");
  }
  // Windows authentication: the login and password stand in for the logon
  // session's credentials (LOGIN7 carries neither); a DOMAIN\\ prefix is the domain.
  c.SetProp(propAuthentication, static_cast<int32_t>(TMSAuthentication::auWindows));
  c.SetProp(propServer, u"(local)");
  c.SetProp(propUsername, u"CORP\\sa");
  TTDS7Connector windows(&c);
  const TTDSConnectionSettings& w = windows.ConnectionSettings();
  EXPECT_TRUE(w.IsWindowsAuthentication);
  EXPECT_EQ(w.Domain, u"CORP");
  EXPECT_EQ(w.Username, u"sa");
  EXPECT_EQ(w.Password, u"secret");
  EXPECT_EQ(w.HostName, u"localhost");
  EXPECT_EQ(w.Port, 1433);
  // Without a login, the process's user is the one whose credentials are looked up.
  c.SetProp(propUsername, u"");
  TTDS7Connector processUser(&c);
  EXPECT_FALSE(processUser.ConnectionSettings().Username.empty());
}
