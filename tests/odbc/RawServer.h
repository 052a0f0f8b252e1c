// A test server in raw mode (its script plays the server's side of every
// connection), for tests that need bytes the bundled server does not make.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "TdsTestServer.h"

namespace tarnell::test {

// Hexadecimal of `value` in `bytes` little-endian bytes.
inline std::string LittleEndianHex(uint64_t value, int bytes) {
  static const char* const kDigits = "0123456789ABCDEF";
  std::string hex;
  for (int i = 0; i < bytes; ++i, value >>= 8) hex += {kDigits[(value >> 4) & 0xF], kDigits[value & 0xF]};
  return hex;
}

// A server message as TDS 7.2 and later send it: `token` ERROR (AA) or INFO
// (AB), state 1, no server or procedure name, line 1; `text` is ASCII.
inline std::string ServerMessageHex(uint8_t token, uint32_t number, uint8_t severity, const std::string& text) {
  std::string body = LittleEndianHex(number, 4) + "01" + LittleEndianHex(severity, 1) + LittleEndianHex(text.size(), 2);
  for (const char c : text) body += LittleEndianHex(uint8_t(c), 2);
  body += "0000" + LittleEndianHex(1, 4);
  return LittleEndianHex(token, 1) + LittleEndianHex(body.size() / 2, 2) + body;
}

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
