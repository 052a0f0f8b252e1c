// The in-process TDS test server for the SQL Server client's tests, with its
// request log and raw-reply scripts in temporary files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TdsTestServer.h"
#include "unit/sqlserver/TdsLoginFixture.h"

namespace tarnell::test {

class TempFile {
 public:
  explicit TempFile(const std::string& content = "") {
    char name[] = "/tmp/tarnell-tds-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    FPath = name;
    std::ofstream(FPath) << content;
  }
  ~TempFile() { std::remove(FPath.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return FPath; }
  std::string Read() const {
    std::ifstream in(FPath);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string FPath;
};

struct ServerOptions {
  std::string RawScript;         // raw-reply mode when not empty
  uint32_t TdsVersion = 0x74000004;  // highest version offered
  std::vector<tds::DatabaseSpec> Databases = {{"main", ":memory:"}, {"other", ":memory:"}};
};

struct Server {
  TempFile log;
  std::optional<TempFile> script;
  std::unique_ptr<tds::TdsTestServer> server;

  explicit Server(const std::string& rawScript = "") : Server(ServerOptions{rawScript}) {}
  explicit Server(const ServerOptions& options) {
    tds::ServerConfig config;
    config.user = User;
    config.password = Password;
    config.databases = options.Databases;
    config.tdsVersion = options.TdsVersion;
    config.logPath = log.Path();
    if (!options.RawScript.empty()) {
      script.emplace(options.RawScript);
      config.rawScript = script->Path();
    }
    server = std::make_unique<tds::TdsTestServer>(config);
    server->start();
  }
  ~Server() { server->stop(); }
  int Port() const { return server->port(); }

  // The texts of the log's entries of one type ("batch", "login", "raw"),
  // in order.
  std::vector<std::string> Logged(const std::string& type) const {
    std::vector<std::string> texts;
    const std::string marker = "\"type\":\"" + type + "\",\"text\":\"";
    std::ifstream in(log.Path());
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string text;
      for (size_t i = at + marker.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        text += line[i];
      }
      texts.push_back(text);
    }
    return texts;
  }
};

}  // namespace tarnell::test
