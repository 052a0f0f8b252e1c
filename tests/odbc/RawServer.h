// A test server in raw mode (its script plays the server's side of every
// connection), for tests that need bytes the bundled server does not make.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "TdsTestServer.h"

namespace tarnell::test {

// A test server in raw mode playing `script` on every connection.
class RawServer {
 public:
  explicit RawServer(const std::string& script) {
    char name[] = "/tmp/tarnell-raw-XXXXXX";
    const int fd = mkstemp(name);
    ::close(fd);
    FPath = name;
    std::ofstream(FPath) << script;
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    config.rawScript = FPath;
    FServer = std::make_unique<tds::TdsTestServer>(config);
    FServer->start();
  }
  ~RawServer() {
    FServer->stop();
    std::remove(FPath.c_str());
  }
  int Port() const { return FServer->port(); }

 private:
  std::string FPath;
  std::unique_ptr<tds::TdsTestServer> FServer;
};

}  // namespace tarnell::test
