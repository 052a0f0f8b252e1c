// The TDS test server: listens on 127.0.0.1, one thread per connection, SQL
// executed by SQLite. Usable in-process (tests) and by the tds-test-server program.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace tds {

class BrowserResponder;

struct DatabaseSpec {
  std::string name;
  std::string path;  // a file, or ":memory:" (shared by the server's connections)
};

struct ServerConfig {
  int port = 0;            // 0: an ephemeral port
  std::string portFile;    // the bound port is written here after listen
  std::string user = "tarnell";
  std::string password = "Tarnell-Test-1";
  std::string ntlmAccount;   // DOMAIN\user accepted by Windows authentication (none: 18452)
  std::string ntlmPassword;
  uint32_t tdsVersion = 0x74000004;  // highest TDS version offered
  std::vector<DatabaseSpec> databases;  // the first is the default; "master" is added when missing
  std::string logPath;     // request log (JSON lines)
  std::string rawScript;   // fault-injection script run on every connection (see README.md)
  std::string edition = "Developer Edition (64-bit)";  // SERVERPROPERTY('Edition')
  uint8_t serverMajor = 16;  // the major version PRELOGIN and LOGINACK give (8: SQL Server 2000)
  int browserPort = -1;    // a SQL Server Browser on this UDP port (0: ephemeral; -1: none)
  std::vector<std::string> instances = {"MSSQLSERVER"};  // the instances the Browser lists
  // PRELOGIN ENCRYPTION answer: 0 off, 1 on, 2 not supported, 3 required. Any but 2 needs
  // tlsCert and tlsKey (PEM files); tlsMaxVersion caps the protocol ("1.0", "1.1", "1.2");
  // tlsCiphers, when set, are the suites the server takes (OpenSSL's list syntax).
  int encryption = 2;
  std::string tlsCert, tlsKey, tlsMaxVersion, tlsCiphers;
  // TLS from the first byte of every connection, before PRELOGIN (needs tlsCert and tlsKey).
  bool tlsStream = false;
  bool mars = true;        // agree to MARS (SMP session multiplexing) when the client asks
  std::string smpFault;    // a deliberate SMP fault (SmpMux::ParseFault); empty: none
  // Catalog procedures the server lacks, as a T-SQL server of another make may
  // (their calls fail as such a server words it).
  std::vector<std::string> absentProcedures;
  // Whether SET NO_BROWSETABLE ON results say where their columns come from
  // (TABNAME, COLINFO); false answers as a T-SQL server of another make may,
  // without them.
  bool browseTokens = true;

  // Defaults with TARNELL_TEST_USER / TARNELL_TEST_PASSWORD applied.
  static ServerConfig fromEnvironment();
};

// "7.4" -> 0x74000004; 0 when unknown.
uint32_t ParseTdsVersion(const std::string& text);

class TdsTestServer {
 public:
  explicit TdsTestServer(ServerConfig config);
  ~TdsTestServer();
  TdsTestServer(const TdsTestServer&) = delete;
  TdsTestServer& operator=(const TdsTestServer&) = delete;

  // Opens the databases, binds, listens, writes the port file and starts accepting.
  void start();
  int port() const { return port_; }
  // The Browser's UDP port, when one runs (else 0).
  int browserPort() const;
  // Stops accepting, closes every connection and joins their threads.
  void stop();
  // Blocks until stop() (from another thread or a signal handler's wake-up).
  void waitForStop();
  // Async-signal-safe request to stop; waitForStop() then returns.
  void requestStop();

  // Used by the sessions.
  const ServerConfig& config() const { return config_; }
  const std::atomic<bool>& stopping() const { return stopping_; }
  bool hasDatabase(const std::string& name) const;
  std::string canonicalDatabaseName(const std::string& name) const;
  const std::string& defaultDatabase() const { return config_.databases.front().name; }
  std::string databaseUri(const std::string& name) const;
  void logRequest(int spid, const std::string& kind, const std::string& text);

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void reap(bool all);

  ServerConfig config_;
  std::vector<std::string> uris_;
  std::vector<sqlite3*> anchors_;  // keep shared in-memory databases alive
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::unique_ptr<BrowserResponder> browser_;
  std::thread acceptThread_;
  std::mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::mutex logMutex_;
  int nextSpid_ = 51;
};

}  // namespace tds
