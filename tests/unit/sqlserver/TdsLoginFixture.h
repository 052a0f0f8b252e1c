// Shared by the login tests: server replies written by hand (so that a
// mistake in the client's own writers cannot hide in them), a protocol with
// recording callbacks, and a peer that scripts the replies packet by packet.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TdsTestServer.h"
#include "sqlserver/Tds7Protocol.h"
#include "unit/sqlserver/TdsResponseBuilder.h"
#include "unit/net/LoopbackServer.h"

namespace tarnell::test {

inline const char* const User = "tarnell";
inline const char* const Password = "Tarnell-Test-1";

// ---- bytes of server replies, written by hand ----

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes Le16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline Bytes Le32(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                 static_cast<uint8_t>(v >> 24)}; }

inline Bytes Utf16Bytes(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) Append(out, Le16(c));
  return out;
}

inline Bytes BVarChar(const std::u16string& s) {
  Bytes out{static_cast<uint8_t>(s.size())};
  Append(out, Utf16Bytes(s));
  return out;
}

inline Bytes Token(uint8_t type, const Bytes& body, int length = -1) {
  Bytes out{type};
  Append(out, Le16(length < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(length)));
  Append(out, body);
  return out;
}

inline Bytes LoginAck(uint32_t version = 0x74000004) {
  Bytes body{0x01, static_cast<uint8_t>(version >> 24), static_cast<uint8_t>(version >> 16),
             static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  Append(body, BVarChar(u"Raw Server"));
  Append(body, {16, 0, 0x12, 0x34});
  return Token(0xAD, body);
}

// An INFO or ERROR token; lineWidth is 2 for servers before TDS 7.2, 4 after.
inline Bytes Message(uint8_t token, uint32_t number, uint8_t severity, const std::u16string& text,
                     int lineWidth = 2) {
  Bytes body = Le32(number);
  body.push_back(1);  // state
  body.push_back(severity);
  Append(body, Le16(static_cast<uint32_t>(text.size())));
  Append(body, Utf16Bytes(text));
  Append(body, BVarChar(u"RAW"));
  Append(body, BVarChar(u""));
  Append(body, lineWidth == 4 ? Le32(7) : Le16(7));
  return Token(token, body);
}

inline Bytes EnvChange(uint8_t type, const Bytes& newValue, const Bytes& oldValue) {
  Bytes body{type};
  Append(body, newValue);
  Append(body, oldValue);
  return Token(0xE3, body);
}

inline Bytes Done() { return {0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }

// PRELOGIN answer: VERSION, ENCRYPTION and optionally INSTOPT.
inline Bytes PreLoginReply(uint8_t encryption, std::optional<uint8_t> instOpt = std::nullopt) {
  const uint16_t header = instOpt ? 16 : 11;
  Bytes out{0x00, 0, static_cast<uint8_t>(header), 0, 6, 0x01, 0, static_cast<uint8_t>(header + 6), 0, 1};
  if (instOpt) Append(out, {0x02, 0, static_cast<uint8_t>(header + 7), 0, 1});
  out.push_back(0xFF);
  Append(out, {0x10, 0, 0, 0, 0, 0, encryption});
  if (instOpt) out.push_back(*instOpt);
  return out;
}

inline std::string Hex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

struct Login {
  TTDS7Protocol protocol;
  TTDSConnectionSettings settings;
  std::vector<TTDSServerErrorContext> infos;
  std::vector<std::pair<WideString, WideString>> databases, packetSizes;
  std::vector<Bytes> collations;
  WideString programName, versionText;

  explicit Login(int port) {
    protocol.CreateVio(u"127.0.0.1", port, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
    protocol.SetVioTimeout(10);
    protocol.SetClientInterfaceName(u"ODBC");
    settings.Username = Utf8ToUtf16(User);
    settings.Password = Utf8ToUtf16(Password);
    settings.ApplicationName = u"tarnell-tests.exe";
    settings.HostName = u"127.0.0.1";
    settings.Port = port;
    protocol.OnEnvChangeDatabase = [this](const WideString& n, const WideString& o) { databases.emplace_back(n, o); };
    protocol.OnEnvChangePacksize = [this](const WideString& n, const WideString& o) {
      packetSizes.emplace_back(n, o);
    };
    protocol.OnEnvChangeSqlCollation = [this](const Bytes& n, const Bytes&) { collations.push_back(n); };
    protocol.OnTokenLoginAck = [this](const WideString& name, const WideString& version, int, int) {
      programName = name;
      versionText = version;
    };
  }

  void Connect(bool encrypt = false) {
    protocol.Connect(
        settings, encrypt, [this](const TTDSServerErrorContext& m, void*) { infos.push_back(m); },
        [](const std::vector<TTDSServerErrorContext>& messages, void*) {
          throw ETDSError::FromServerMessages(messages);
        },
        [](int32_t, const WideString&, void*) {});
  }
};


// ---- the test server, in process ----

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
  std::vector<::tds::DatabaseSpec> Databases = {{"main", ":memory:"}, {"other", ":memory:"}};
  std::string Edition;  // SERVERPROPERTY('Edition'); the server's default when empty
  uint8_t ServerMajor = 16;  // the server's major version
  std::vector<std::string> BrowserInstances;  // a Browser listing these instances, when not empty
  std::string TlsCert, TlsKey;  // PEM files for TLS
  bool TlsStream = false;       // TLS from the first byte of every connection
};

inline ServerOptions RawOptions(const std::string& rawScript) {
  ServerOptions options;
  options.RawScript = rawScript;
  return options;
}

struct Server {
  TempFile log;
  std::optional<TempFile> script;
  std::unique_ptr<::tds::TdsTestServer> server;

  explicit Server(const std::string& rawScript = "") : Server(RawOptions(rawScript)) {}
  explicit Server(const ServerOptions& options) {
    ::tds::ServerConfig config;
    config.user = User;
    config.password = Password;
    config.databases = options.Databases;
    config.tdsVersion = options.TdsVersion;
    if (!options.Edition.empty()) config.edition = options.Edition;
    config.serverMajor = options.ServerMajor;
    if (!options.BrowserInstances.empty()) {
      config.browserPort = 0;
      config.instances = options.BrowserInstances;
    }
    config.logPath = log.Path();
    config.tlsCert = options.TlsCert;
    config.tlsKey = options.TlsKey;
    config.tlsStream = options.TlsStream;
    if (!options.RawScript.empty()) {
      script.emplace(options.RawScript);
      config.rawScript = script->Path();
    }
    server = std::make_unique<::tds::TdsTestServer>(config);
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
  // Waits until the last batch logged holds `text` (the server logs a request as it
  // begins to run it); false when none did within a minute, a bound only a broken
  // run reaches.
  bool WaitForBatch(const std::string& text) const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      const std::vector<std::string> batches = Logged("batch");
      if (!batches.empty() && batches.back().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

// A statement the server runs for a minute. A test that stops it (a cancel, a
// time-out) and sees the call end within EndedEarly knows that the stop ended it,
// however loaded the machine: its own end comes only later.
inline const char16_t* const LongWait = u"WAITFOR DELAY '00:01:00'";
inline constexpr std::chrono::seconds EndedEarly{30};

// One TDS packet read whole from a socket; empty when the peer closed.
inline Bytes ReadPacketFd(int fd) {
  Bytes packet(8);
  if (::recv(fd, packet.data(), 8, MSG_WAITALL) != 8) return Bytes{};
  packet.resize((packet[2] << 8) | packet[3]);
  if (packet.size() > 8) ::recv(fd, packet.data() + 8, packet.size() - 8, MSG_WAITALL);
  return packet;
}

// Sends `payload` as one reply packet.
inline void ReplyFd(int fd, const Bytes& payload) {
  Bytes packet = {0x04, 0x01, static_cast<uint8_t>((payload.size() + 8) >> 8), static_cast<uint8_t>(payload.size() + 8),
                  0, 0, 1, 0};
  Append(packet, payload);
  WriteAllFd(fd, packet.data(), packet.size());
}

}  // namespace tarnell::test
