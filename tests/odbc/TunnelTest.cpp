// The HTTP tunnel through unixODBC: the driver reaches the test server through
// the tunnel test server, in each of its reply forms, with authentication,
// injected 503 replies, redirects and slow replies; big writes, big results,
// a read sent beside its POST, a cancel while reading, keep-alive, kept HTTP
// connections, and a script error.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TunnelServer.h"
#include "odbc/LoopbackListener.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/ServerSuite.h"
#include "unit/net/LoopbackServer.h"

namespace tarnell::test {
namespace {

class Tunnel : public ServerSuite {
 protected:
  void TearDown() override {
    Disconnect();
    if (FTunnel) FTunnel->stop();
  }

  void StartTunnel(tunnel::TunnelConfig config) {
    if (config.targetPort == 0) config.targetPort = Server->port();
    FTunnel = std::make_unique<tunnel::TunnelServer>(config);
    FTunnel->start();
  }

  // Connects through the tunnel, within the login time-out given (0: the
  // default); the first diagnostic's state and text on failure.
  std::string Connect(const std::string& more = "", int loginTimeout = 0) {
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
    SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, Int(SQL_OV_ODBC3), 0);
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
    if (loginTimeout > 0) SQLSetConnectAttr(FDbc, SQL_ATTR_LOGIN_TIMEOUT, Int(loginTimeout), 0);
    std::u16string text = Wide("DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(Server->port()) +
                               ";UID=tarnell;PWD=Tarnell-Test-1;Database=tarnell;Use Http=yes;Http Url=" +
                               FTunnel->url() + more);
    const SQLRETURN rc =
        SQLDriverConnectW(FDbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    if (SQL_SUCCEEDED(rc)) {
      EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &FStmt), SQL_SUCCESS);
      return {};
    }
    auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_DBC, FDbc);
    return records.empty() ? "failed without a diagnostic" : records[0].State + " " + records[0].Message;
  }

  void Disconnect() {
    if (FStmt) SQLFreeHandle(SQL_HANDLE_STMT, FStmt);
    FStmt = SQL_NULL_HSTMT;
    if (FDbc) {
      SQLDisconnect(FDbc);
      SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
    }
    FDbc = SQL_NULL_HDBC;
    if (FEnv) SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
    FEnv = SQL_NULL_HENV;
  }

  SQLRETURN Exec(const std::string& sql) {
    SQLFreeStmt(FStmt, SQL_CLOSE);
    std::u16string text = Wide(sql);
    return SQLExecDirectW(FStmt, Sql(text), SQL_NTS);
  }
  std::string Message() {
    auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FStmt);
    return records.empty() ? "" : records[0].State + " " + records[0].Message;
  }
  // The first column of the first row as an integer.
  long Scalar(const std::string& sql) {
    EXPECT_TRUE(SQL_SUCCEEDED(Exec(sql))) << sql << ": " << Message();
    SQLINTEGER value = -1;
    EXPECT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    EXPECT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_SLONG, &value, 0, nullptr)));
    SQLFreeStmt(FStmt, SQL_CLOSE);
    return value;
  }
  // A table, rows in, rows out, in the given commit mode; a rolled-back
  // insert is gone in manual mode.
  void RoundTrip(bool autocommit) {
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    Exec("DROP TABLE tunnelled");
    if (!autocommit) SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("CREATE TABLE tunnelled (n int, s varchar(20))"))) << Message();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("INSERT INTO tunnelled VALUES (1, 'one'), (2, 'two'), (3, 'three')"))) << Message();
    if (!autocommit) {
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
      ASSERT_TRUE(SQL_SUCCEEDED(Exec("INSERT INTO tunnelled VALUES (4, 'four')"))) << Message();
      ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_ROLLBACK), SQL_SUCCESS);
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tunnelled"), 3);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT s FROM tunnelled WHERE n = 2"))) << Message();
    char text[20] = {};
    SQLLEN length = 0;
    ASSERT_EQ(SQLFetch(FStmt), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(FStmt, 1, SQL_C_CHAR, text, sizeof text, &length)));
    EXPECT_STREQ(text, "two");
    Exec("DROP TABLE tunnelled");
    if (!autocommit) SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT);
  }

  std::unique_ptr<tunnel::TunnelServer> FTunnel;
  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
  SQLHSTMT FStmt = SQL_NULL_HSTMT;
};

// Every reply form of the script, in both commit modes; every request after
// the start names the tunnel by its number and by one random 128-bit id.
TEST_F(Tunnel, QueriesInEveryReplyForm) {
  for (auto form : {tunnel::ReplyForm::Sized, tunnel::ReplyForm::Chunked, tunnel::ReplyForm::CloseDelimited}) {
    SCOPED_TRACE(static_cast<int>(form));
    tunnel::TunnelConfig config;
    config.replyForm = form;
    StartTunnel(config);
    ASSERT_EQ(Connect(), "");
    RoundTrip(true);
    RoundTrip(false);
    Disconnect();
    const tunnel::TunnelStats stats = FTunnel->stats();
    EXPECT_EQ(stats.actions.at('c'), 1);
    EXPECT_GE(stats.actions.at('t'), 1);
    EXPECT_GT(stats.actions.at('r'), 5);
    EXPECT_GT(stats.actions.at('w'), 5);
    EXPECT_EQ(stats.actions.at('x'), 1);
    EXPECT_EQ(stats.rejectedIds, 0);
    std::set<std::string> ids;
    const std::regex idPattern("&id=([0-9a-f]{32})&port=(\\d+)$");
    for (const std::string& target : stats.targets) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(target, match, idPattern)) << target;
      ids.insert(match[1]);
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(FTunnel->openTunnels(), 0);  // "x" closed it
    FTunnel->stop();
  }
}

// The tunnel's requests keep their connections: a session of dozens of
// requests opens a handful (the start's, the two a statement's POST and read
// take, at times a keep-alive's), over http and https, also when the script
// refused the first tests of the start; a script that ends every reply with
// the connection's close gets a connection per request. A connection left
// idle for a second (a loaded machine's pause; one opened ahead of need too)
// is let go, and a new one takes its place.
TEST_F(Tunnel, RequestsKeepTheirConnections) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarnell-tunnel-kept-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(MakeTestCertificates(dir));
  struct Case {
    tunnel::ReplyForm form;
    bool https;
    int refusedTests;
  } cases[] = {{tunnel::ReplyForm::Sized, false, 0},
               {tunnel::ReplyForm::Chunked, true, 0},
               {tunnel::ReplyForm::CloseDelimited, false, 0},
               {tunnel::ReplyForm::Sized, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form) * 10 + c.refusedTests);
    tunnel::TunnelConfig config;
    config.replyForm = c.form;
    config.refuseFirstTests = c.refusedTests;
    if (c.https) {
      config.tlsCert = dir + "/server.pem";
      config.tlsKey = dir + "/server.key";
    }
    StartTunnel(config);
    ASSERT_EQ(Connect(c.https ? ";Http Trust Server Certificate=yes" : ""), "");
    RoundTrip(true);
    RoundTrip(false);
    Disconnect();
    const tunnel::TunnelStats stats = FTunnel->stats();
    int requests = 0;
    for (const auto& [action, count] : stats.actions) requests += count;
    EXPECT_GT(requests, 20);
    if (c.form == tunnel::ReplyForm::CloseDelimited)
      EXPECT_EQ(stats.connections, requests + stats.staleConnections);
    else
      EXPECT_LE(stats.connections, 4 + stats.staleConnections)
          << requests << " requests, " << stats.staleConnections << " connections left idle through a pause";
    FTunnel->stop();
  }
  std::filesystem::remove_all(dir);
}

// A script server that closes connections idle past its own keep-alive time:
// the next requests, reads included, find theirs closed and take new ones.
TEST_F(Tunnel, ConnectionsTheServerClosedAreReplaced) {
  tunnel::TunnelConfig config;
  config.keepAliveMs = 2000;  // far above the gaps between a statement's requests
  StartTunnel(config);
  ASSERT_EQ(Connect(), "");
  EXPECT_EQ(Scalar("SELECT 1"), 1);
  const int before = FTunnel->stats().connections;
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_EQ(Scalar("SELECT 2"), 2);
  RoundTrip(true);
  EXPECT_GT(FTunnel->stats().connections, before);
}

// A statement's read request goes out before the reply to its POST is read:
// the script holds every POST's reply until a read of the tunnel has come,
// and each one finds the read already there; in both commit modes.
TEST_F(Tunnel, ReadGoesOutBesideThePost) {
  tunnel::TunnelConfig config;
  config.holdWriteMs = 1000;
  StartTunnel(config);
  ASSERT_EQ(Connect(), "");
  for (bool autocommit : {true, false}) {
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    EXPECT_EQ(Scalar("SELECT 11"), 11);
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
  const tunnel::TunnelStats stats = FTunnel->stats();
  EXPECT_GE(stats.actions.at('w'), 4);
  EXPECT_EQ(stats.writesBesideReads, stats.actions.at('w'));
}

// A result of several MiB comes as several read replies, each read in pieces
// across the driver's reads, a reply held until its body has ended (a chunk
// or a body to the close may end within a read); in every reply form, over
// https too, in both commit modes.
TEST_F(Tunnel, LargeResult) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarnell-tunnel-large-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(MakeTestCertificates(dir));
  const long rows = 300000;
  struct Case {
    tunnel::ReplyForm form;
    bool https;
  } cases[] = {{tunnel::ReplyForm::Chunked, false},
               {tunnel::ReplyForm::CloseDelimited, false},
               {tunnel::ReplyForm::Sized, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    const bool https = c.https;
    tunnel::TunnelConfig config;
    config.replyForm = c.form;
    if (https) {
      config.tlsCert = dir + "/server.pem";
      config.tlsKey = dir + "/server.key";
    }
    StartTunnel(config);
    ASSERT_EQ(Connect(https ? ";Http Trust Server Certificate=yes" : ""), "");
    for (bool autocommit : {true, false}) {
      ASSERT_EQ(
          SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
          SQL_SUCCESS);
      const int readsBefore = FTunnel->stats().actions['r'];
      ExpectNumbers(FStmt, rows);
      EXPECT_GE(FTunnel->stats().actions['r'] - readsBefore, 2);
      if (!autocommit) {
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
      }
    }
    EXPECT_EQ(Scalar("SELECT 5"), 5);
    Disconnect();
    FTunnel->stop();
  }
  std::filesystem::remove_all(dir);
}

// SQLCancel from another thread while the reader waits on its read request:
// the attention goes as a POST of its own beside the waiting read, the
// statement ends with HY008 and the tunnel serves the next one; in both
// commit modes.
TEST_F(Tunnel, CancelWhileReading) {
  StartTunnel({});
  ASSERT_EQ(Connect(), "");
  for (bool autocommit : {true, false}) {
    SCOPED_TRACE(autocommit);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    SQLRETURN rc = SQL_SUCCESS;
    std::string message;
    const size_t logged = RequestLog().size();
    std::chrono::steady_clock::time_point onServer;
    {
      std::jthread runner([&] {  // joined on every way out
        rc = Exec(std::string(LongWait) + "; SELECT 1");
        message = Message();
      });
      // The cancel goes once the WAITFOR runs on the server, past the tunnel.
      EXPECT_TRUE(WaitForRequest(LongWait, logged));
      onServer = std::chrono::steady_clock::now();
      EXPECT_EQ(SQLCancel(FStmt), SQL_SUCCESS);
    }
    // Ended by the cancel, not by the WAITFOR's end.
    EXPECT_LT(std::chrono::steady_clock::now() - onServer, EndedEarly);
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(message.substr(0, 5), "HY008") << message;
    EXPECT_EQ(Scalar("SELECT 12"), 12);
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
  EXPECT_EQ(FTunnel->openTunnels(), 1);
}

// Basic credentials go with every request; wrong ones fail the connect with the reason.
TEST_F(Tunnel, BasicAuthentication) {
  tunnel::TunnelConfig config;
  config.user = "relay";
  config.password = "p@ss:word";
  StartTunnel(config);
  ASSERT_EQ(Connect(";Http User Name=relay;Http Password=p@ss:word"), "");
  EXPECT_EQ(Scalar("SELECT 42"), 42);
  for (const std::string& authorization : FTunnel->stats().authorizations)
    EXPECT_EQ(authorization, "Basic cmVsYXk6cEBzczp3b3Jk");
  Disconnect();
  const std::string failure = Connect(";Http User Name=relay;Http Password=wrong");
  const std::string named =
      "Cannot establish HTTP connection: the tunnel at " + FTunnel->url() + " answered 401 Unauthorized";
  EXPECT_NE(failure.find(named), std::string::npos) << failure;
}

// A 5 MiB parameter is one TDS message: it goes as POSTs of 2 MiB, 2 MiB and the rest.
TEST_F(Tunnel, FiveMiBParameterGoesAsThreePosts) {
  StartTunnel({});
  ASSERT_EQ(Connect(), "");
  Exec("DROP TABLE big");
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("CREATE TABLE big (b varbinary(max))"))) << Message();
  const size_t size = 5 * 1024 * 1024;
  std::vector<unsigned char> value(size);
  for (size_t i = 0; i < size; ++i) value[i] = static_cast<unsigned char>(i * 7);
  SQLLEN length = static_cast<SQLLEN>(size);
  ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(FStmt, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, size, 0,
                                             value.data(), length, &length)));
  const size_t postsBefore = FTunnel->stats().postSizes.size();
  std::u16string insert = Wide("INSERT INTO big VALUES (?)");
  ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(FStmt, Sql(insert), SQL_NTS))) << Message();
  const std::vector<size_t> posts = FTunnel->stats().postSizes;
  ASSERT_EQ(posts.size() - postsBefore, 3u);
  EXPECT_EQ(posts[postsBefore], 2u * 1024 * 1024);
  EXPECT_EQ(posts[postsBefore + 1], 2u * 1024 * 1024);
  EXPECT_GT(posts[postsBefore + 2], 1u * 1024 * 1024);
  SQLFreeStmt(FStmt, SQL_RESET_PARAMS);
  EXPECT_EQ(Scalar("SELECT DATALENGTH(b) FROM big"), static_cast<long>(size));
  Exec("DROP TABLE big");
}

// The script forgets a tunnel idle for its announced time; keep-alive
// requests (one each half of it, so a loaded machine's late one still comes
// in time) hold an idle connection open past it.
TEST_F(Tunnel, KeepAliveHoldsAnIdleConnection) {
  tunnel::TunnelConfig config;
  config.idleSeconds = 6;
  StartTunnel(config);
  ASSERT_EQ(Connect(), "");
  const auto start = std::chrono::steady_clock::now();
  const auto past = start + std::chrono::seconds(config.idleSeconds) + std::chrono::milliseconds(500);
  const auto giveUp = start + std::chrono::minutes(1);
  for (auto now = start; (FTunnel->stats().actions['l'] < 2 || now < past) && now < giveUp;
       now = std::chrono::steady_clock::now())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Scalar("SELECT 7"), 7);
  EXPECT_GE(FTunnel->stats().actions['l'], 2);
  EXPECT_EQ(FTunnel->openTunnels(), 1);
}

// "ER:" from the script closes the connection with the script's text.
TEST_F(Tunnel, ScriptErrorClosesTheConnection) {
  StartTunnel({});
  ASSERT_EQ(Connect(), "");
  EXPECT_EQ(Scalar("SELECT 1"), 1);
  FTunnel->setErrorOnWrite("relay lost its server");
  EXPECT_EQ(Exec("SELECT 2"), SQL_ERROR);
  const std::string message = Message();
  EXPECT_NE(message.find("relay lost its server"), std::string::npos) << message;
  EXPECT_EQ(message.substr(0, 5), "08S01");
  EXPECT_EQ(FTunnel->openTunnels(), 0);
}

// 503 replies are retried, redirects followed (with their credentials, the
// origin being the same), slow replies waited for.
TEST_F(Tunnel, RetriesRedirectsAndSlowReplies) {
  tunnel::TunnelConfig config;
  config.fail503Every = 3;
  config.redirectEvery = 5;
  config.slowMs = 20;
  config.user = "relay";
  config.password = "secret";
  StartTunnel(config);
  ASSERT_EQ(Connect(";Http User Name=relay;Http Password=secret"), "");
  RoundTrip(true);
  const tunnel::TunnelStats stats = FTunnel->stats();
  EXPECT_TRUE(std::any_of(stats.targets.begin(), stats.targets.end(),
                          [](const std::string& t) { return t.rfind("/moved/", 0) == 0; }));
}

// A script that answers every request 1.3 s late, and statements without a
// query time-out: a statement's POST waits for its answer as its read does,
// and a keep-alive, bounded by the connection time-out, is answered too.
// Every statement succeeds, in both commit modes.
TEST_F(Tunnel, SlowScriptWithoutAQueryTimeOut) {
  tunnel::TunnelConfig config;
  config.idleSeconds = 5;  // a keep-alive after 2 s of idling
  StartTunnel(config);
  ASSERT_EQ(Connect(), "");
  FTunnel->setSlow(1300);
  for (bool autocommit : {true, false}) {
    SCOPED_TRACE(autocommit);
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
              SQL_SUCCESS);
    EXPECT_EQ(Scalar("SELECT 21"), 21);
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
  // A keep-alive answered late (the script counts a request once it has
  // waited); a failed one would fail the next statement.
  const int keptAlive = FTunnel->stats().actions['l'];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FTunnel->stats().actions['l'] == keptAlive && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(FTunnel->stats().actions['l'], keptAlive);
  EXPECT_EQ(Scalar("SELECT 22"), 22);
}

// A keep-alive that the script does not answer within the connection
// time-out (1 s here): the next statement fails 08S01, naming the request
// and its limit. The keep-alive fails 1 s after it went, the script counts
// it 2 s later (room for a loaded machine's late failure), and the next one
// goes 2 s after the failure.
TEST_F(Tunnel, KeepAliveTimeOutNamesTheRequestAndItsLimit) {
  tunnel::TunnelConfig config;
  config.idleSeconds = 3;  // with a receive time-out of 1 s, a keep-alive after 2 s of idling
  StartTunnel(config);
  ASSERT_EQ(Connect("", 1), "");
  FTunnel->setSlow(3000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (FTunnel->stats().actions['l'] == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  FTunnel->setSlow(0);
  EXPECT_EQ(Exec("SELECT 1"), SQL_ERROR);
  const std::string message = Message();
  EXPECT_EQ(message.substr(0, 5), "08S01") << message;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;
  EXPECT_NE(message.find("(the tunnel's keep-alive request did not complete within its limit of 1 s)"),
            std::string::npos)
      << message;
}

// A script that answers every request 503: the connect, the HTTP client's
// own retries of a refused request included, ends at its login time-out (a
// request under way is abandoned at it) with HYT00, and its failure names the
// tunnel's address (without the credentials it holds); within a time-out long
// enough for the client's retries of a refused request to end on a loaded
// machine, it names the last answer too, status code and all (or, the retries
// having run out first, fails 08001 with the refusal). From just past
// the time-out on every answer comes a minute late, so a connect that went on
// with the request under way at its time-out would take that minute: ending
// well before, it ended at its time-out.
TEST_F(Tunnel, ScriptRefusingTheConnectEndsWithinTheLoginTimeOutAndIsNamed) {
  tunnel::TunnelConfig config;
  config.fail503Every = 1;
  StartTunnel(config);
  const std::string url = FTunnel->url();
  const std::string answer = "the tunnel at " + url + " answered 503 Service Unavailable";
  const struct {
    int Seconds;
    bool NamesTheAnswer;
  } cases[] = {{1, false}, {10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Seconds);
    FTunnel->setSlow(0);
    const auto start = std::chrono::steady_clock::now();
    std::jthread slower([&](std::stop_token stop) {  // joined on every way out
      const auto late = start + std::chrono::seconds(c.Seconds + 2);  // past the time-out, with room
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < late)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!stop.stop_requested()) FTunnel->setSlow(60000);
    });
    const std::string failure = Connect(";Http Url=http://relay:secret@" + url.substr(7), c.Seconds);
    const auto took = std::chrono::steady_clock::now() - start;
    slower.request_stop();
    Disconnect();
    EXPECT_LT(took, std::chrono::seconds(c.Seconds + 10)) << failure;
    if (failure.substr(0, 5) == "HYT00") {
      const std::string timedOut = "Login timeout expired (" + std::to_string(c.Seconds) + " s) at 127.0.0.1:" +
                                   std::to_string(Server->port()) + " during the HTTP tunnel's connect";
      EXPECT_NE(failure.find(c.NamesTheAnswer ? timedOut + ": " + answer : timedOut), std::string::npos) << failure;
    } else {
      EXPECT_TRUE(c.NamesTheAnswer) << failure;  // within 1 s the client's retries cannot run out
      EXPECT_EQ(failure.substr(0, 5), "08001") << failure;
      EXPECT_NE(failure.find("Cannot establish HTTP connection: " + answer), std::string::npos) << failure;
    }
    EXPECT_EQ(failure.find("secret"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("relay"), std::string::npos) << failure;
  }
}

// A script that takes every request and never answers: the connect ends at
// its login time-out (HYT00), and the failure claims no answer of the
// tunnel's (the HTTP client's own retry of a kept connection it gave up on is
// none). Several connects, as the requests under way at the deadline differ.
TEST_F(Tunnel, SilentScriptIsNotSaidToHaveAnswered) {
  StartTunnel({});
  TLoopbackListener silent([](int client) { DrainFd(client); });
  const std::string expected = "Login timeout expired (1 s) at 127.0.0.1:" + std::to_string(Server->port()) +
                               " during the HTTP tunnel's connect";
  for (int connect = 0; connect < 4; ++connect) {
    SCOPED_TRACE(connect);
    const std::string failure =
        Connect(";Http Url=http://127.0.0.1:" + std::to_string(silent.Port()) + "/tunnel.php", 1);
    Disconnect();
    EXPECT_EQ(failure.substr(0, 5), "HYT00") << failure;
    EXPECT_NE(failure.find(expected), std::string::npos) << failure;
    EXPECT_EQ(failure.find("answered"), std::string::npos) << failure;
  }
}

// A CONNECT proxy that closes each connection right after its "200
// Connection established", or resets it once the client's first bytes came:
// the tunnel's connect fails naming the proxy's close, for an https script
// address (the close meets the TLS handshake) as for an http one.
TEST_F(Tunnel, ProxyClosingRightAfterItsConnectAnswerIsNamed) {
  StartTunnel({});
  for (const char* scheme : {"http", "https"})
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(scheme) + (reset ? ", reset" : ", closed"));
      std::unique_ptr<TLoopbackListener> proxy;
      proxy = std::make_unique<TLoopbackListener>([&proxy, reset](int fd) {
        ReadHeadFd(fd);
        WriteAllFd(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        if (!reset) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        char first;
        if (::recv(fd, &first, 1, 0) != 1) return;  // the client's bytes are on their way
        const linger abort{1, 0};                     // the close resets
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        proxy->CloseNow(fd);
      });
      // The script is never reached: the proxy goes no further than its answer.
      const std::string failure = Connect(";Http Url=" + std::string(scheme) + "://sqlgate.example:8443/tunnel.php" +
                                              ";Proxy Host Name=127.0.0.1;Proxy Port=" + std::to_string(proxy->Port()),
                                          10);
      Disconnect();
      EXPECT_EQ(failure.substr(0, 5), "08001") << failure;
      EXPECT_NE(failure.find("Cannot establish HTTP connection: Error on data reading from the connection: An "
                             "existing connection was forcibly closed by the remote host (the proxy closed the "
                             "connection right after its answer to the CONNECT)"),
                std::string::npos)
          << failure;
    }
}

// A login time-out of 0 is none: the tunnel's connect waits as long as its
// script takes, and the session runs.
TEST_F(Tunnel, ConnectWithoutALoginTimeOut) {
  StartTunnel({});
  ASSERT_EQ(Connect(";Connect Timeout=0"), "");
  EXPECT_EQ(Scalar("SELECT 7"), 7);
}

// https: the script's certificate is checked against the trusted roots (the
// test CA through SSL_CERT_FILE), unless trust is given; the address's host
// is the name checked.
TEST_F(Tunnel, HttpsChecksTheScriptsCertificate) {
  static constexpr char kSkipTunnelCheck[] = "Http Trust Server Certificate=yes skips the validation";
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tarnell-tunnel-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(MakeTestCertificates(dir));
  tunnel::TunnelConfig config;
  config.tlsCert = dir + "/server.pem";
  config.tlsKey = dir + "/server.key";
  config.replyForm = tunnel::ReplyForm::Chunked;
  StartTunnel(config);
  ASSERT_EQ(FTunnel->url().rfind("https://127.0.0.1:", 0), 0u);

  const std::string untrusted = Connect();
  EXPECT_NE(untrusted.find("Cannot establish HTTP connection"), std::string::npos) << untrusted;
  EXPECT_NE(untrusted.find("not trusted"), std::string::npos) << untrusted;
  // The refusal names the tunnel's own setting as the way on, not the one of Encrypt=yes.
  EXPECT_NE(untrusted.find(kSkipTunnelCheck), std::string::npos) << untrusted;
  Disconnect();

  ASSERT_EQ(Connect(";Http Trust Server Certificate=yes"), "");
  RoundTrip(true);
  Disconnect();

  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  ASSERT_EQ(Connect(), "");
  RoundTrip(false);
  Disconnect();
  // "localhost" is among the certificate's names too; "127.1" reaches it but is none of them.
  const std::string url = FTunnel->url();
  const std::string port = url.substr(18, url.find('/', 18) - 18);
  EXPECT_EQ(Connect(";Http Url=https://localhost:" + port + "/tunnel.php"), "");
  Disconnect();
  const std::string wrongName = Connect(";Http Url=https://127.1:" + port + "/tunnel.php");
  EXPECT_NE(wrongName.find("Cannot establish HTTP connection"), std::string::npos) << wrongName;
  EXPECT_NE(wrongName.find("'127.1' is none of the names"), std::string::npos) << wrongName;
  EXPECT_NE(wrongName.find(kSkipTunnelCheck), std::string::npos) << wrongName;
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

// A tunnel may reach only the server it was set up for: the script's refusal
// reaches the application, with the tunnel's address and its answer.
TEST_F(Tunnel, RefusedStartReportsTheReason) {
  tunnel::TunnelConfig config;
  config.targetPort = 1;  // not the server's
  StartTunnel(config);
  const std::string failure = Connect();
  EXPECT_EQ(failure.substr(0, 5), "08001") << failure;
  EXPECT_NE(failure.find("Cannot establish HTTP connection: the tunnel at " + FTunnel->url() +
                         " answered 200 OK, refusing the start: Target not allowed"),
            std::string::npos)
      << failure;
}

}  // namespace
}  // namespace tarnell::test
