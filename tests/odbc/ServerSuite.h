// A test suite over the in-process test server (database "tarnell" in memory,
// its request log in a file of the suite's own), made once for the suite,
// with the driver registered in a private ODBC configuration, made once for
// the process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TdsTestServer.h"
#include "TunnelServer.h"
#include "odbc/OdbcSession.h"
#include "odbc/OdbcTestSupport.h"

namespace tarnell::test {

class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSuite({}); }
  // The suite's server, its configuration first changed by `adjust` (a suite
  // of a server that answers otherwise).
  static void StartSuite(const std::function<void(tds::ServerConfig&)>& adjust) {
    // One registration for the whole process: unixODBC keeps the path of the
    // first configuration it read, so a later suite's directory would go unread.
    if (!Config) Config = std::make_unique<TOdbcConfig>(TARNELL_DRIVER_PATH);
    static int suites = 0;
    LogPath = Config->Directory() + "/requests-" + std::to_string(++suites) + ".log";
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    config.logPath = LogPath;
    if (adjust) adjust(config);
    Server = std::make_unique<tds::TdsTestServer>(config);
    Server->start();
    // TARNELL_TEST_TUNNEL=http (or https, its certificate from a test CA the
    // suite trusts through SSL_CERT_FILE) runs the suite's connections through
    // the HTTP tunnel (tests/tunnel) in front of the server.
    if (const char* tunnel = std::getenv("TARNELL_TEST_TUNNEL"); tunnel != nullptr && *tunnel != '\0') {
      tunnel::TunnelConfig tunnelConfig;
      tunnelConfig.targetPort = Server->port();
      if (std::string(tunnel) == "https") {
        ASSERT_TRUE(MakeTestCertificates(Config->Directory()));
        tunnelConfig.tlsCert = Config->Directory() + "/server.pem";
        tunnelConfig.tlsKey = Config->Directory() + "/server.key";
        setenv("SSL_CERT_FILE", (Config->Directory() + "/ca.pem").c_str(), 1);
      }
      Tunnel = std::make_unique<tunnel::TunnelServer>(tunnelConfig);
      Tunnel->start();
    }
  }
  static void TearDownTestSuite() {
    if (Tunnel && Tunnel->url().rfind("https", 0) == 0) unsetenv("SSL_CERT_FILE");
    if (Tunnel) Tunnel->stop();
    Tunnel.reset();
    Server->stop();
    Server.reset();
  }

  // The keywords that route a connection through the suite's tunnel, if it has one.
  static std::string TunnelKeywords() { return Tunnel ? ";Use Http=yes;Http Url=" + Tunnel->url() : ""; }

  // The server's request log so far, one JSON object a line.
  static std::vector<std::string> RequestLog() {
    std::ifstream file(LogPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // Waits until a line of the request log past its first `from` holds `text` (the server
  // logs a request as it begins to run it); false when none came within a minute, a
  // bound only a broken run reaches.
  static bool WaitForRequest(const std::string& text, size_t from) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      const std::vector<std::string> log = RequestLog();
      for (size_t i = from; i < log.size(); ++i) {
        if (log[i].find(text) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A statement the server runs for a minute. A test that stops it (a cancel, a time-out,
  // a lost link) and sees the call end within EndedEarly knows that the stop ended it,
  // however loaded the machine: its own end comes only later.
  static constexpr const char* LongWait = "WAITFOR DELAY '00:01:00'";
  static constexpr std::chrono::seconds EndedEarly{30};

  // The numbers 1..rows, each with its text "row n", made by the server (a long result
  // of small rows).
  static std::string NumbersQuery(long rows) {
    return "SELECT x, 'row ' || x FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
           std::to_string(rows) + ") SELECT x FROM n)";
  }
  // Fetches the open result of NumbersQuery on `stmt`, bound, each row checked to be the
  // next number with its text, pausing `pause` after the first row; answers how the
  // fetching ended (SQL_NO_DATA at the end of the result), the rows that came in `count`
  // and the statement's first diagnostic then in `ending`.
  static SQLRETURN FetchNumberRows(SQLHSTMT stmt, long& count, std::string& ending,
                                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    count = 0;
    SQLINTEGER x = 0;
    char text[32];
    SQLLEN xLength = 0, textLength = 0;
    SQLBindCol(stmt, 1, SQL_C_SLONG, &x, 0, &xLength);
    SQLBindCol(stmt, 2, SQL_C_CHAR, text, sizeof text, &textLength);
    SQLRETURN rc;
    while ((rc = SQLFetch(stmt)) == SQL_SUCCESS) {
      ++count;
      if (x != count || std::string(text) != "row " + std::to_string(count)) {
        ADD_FAILURE() << "row " << count << " came as " << x << " '" << text << "'";
        break;
      }
      if (count == 1) std::this_thread::sleep_for(pause);
    }
    ending = TOdbcSession::FirstDiagnostic(SQL_HANDLE_STMT, stmt);
    SQLFreeStmt(stmt, SQL_UNBIND);
    return rc;
  }
  // Runs NumbersQuery(rows) on `stmt` and checks that exactly its rows come, in order.
  static void ExpectNumbers(SQLHSTMT stmt, long rows) {
    std::u16string text = Wide(NumbersQuery(rows));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(stmt, Sql(text), SQL_NTS)))
        << TOdbcSession::FirstDiagnostic(SQL_HANDLE_STMT, stmt);
    long count = 0;
    std::string ending;
    EXPECT_EQ(FetchNumberRows(stmt, count, ending), SQL_NO_DATA) << ending;
    EXPECT_EQ(count, rows);
    SQLFreeStmt(stmt, SQL_CLOSE);
  }

  static inline std::unique_ptr<tds::TdsTestServer> Server;
  static inline std::unique_ptr<tunnel::TunnelServer> Tunnel;
  static inline std::unique_ptr<TOdbcConfig> Config;
  static inline std::string LogPath;
};

}  // namespace tarnell::test
