// A test suite over the in-process test server (database "tarnell" in memory)
// with the driver registered in a private ODBC configuration, both made once
// for the suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "TdsTestServer.h"
#include "odbc/OdbcTestSupport.h"

namespace tarnell::test {

class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    Server = std::make_unique<tds::TdsTestServer>(config);
    Server->start();
    Config = std::make_unique<TOdbcConfig>(TARNELL_DRIVER_PATH);
  }
  static void TearDownTestSuite() {
    Config.reset();
    Server->stop();
    Server.reset();
  }

  static inline std::unique_ptr<tds::TdsTestServer> Server;
  static inline std::unique_ptr<TOdbcConfig> Config;
};

}  // namespace tarnell::test
