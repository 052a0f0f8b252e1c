// A test suite over the in-process test server (database "tarnell" in memory)
// with the driver registered in a private ODBC configuration, both made once
// for the suite.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TdsTestServer.h"
#include "odbc/OdbcTestSupport.h"

namespace tarnell::test {

class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Config = std::make_unique<TOdbcConfig>(TARNELL_DRIVER_PATH);
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    config.logPath = Config->Directory() + "/requests.log";
    Server = std::make_unique<tds::TdsTestServer>(config);
    Server->start();
  }
  static void TearDownTestSuite() {
    Server->stop();
    Server.reset();
    Config.reset();
  }

  // The server's request log so far, one JSON object a line.
  static std::vector<std::string> RequestLog() {
    std::ifstream file(Config->Directory() + "/requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  static inline std::unique_ptr<tds::TdsTestServer> Server;
  static inline std::unique_ptr<TOdbcConfig> Config;
};

}  // namespace tarnell::test
