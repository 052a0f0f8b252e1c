/*
 * Runs a loopback TDS server whose databases are SQLite connections. start() opens one anchor
 * connection per configured database, records its URI, binds the socket and only then launches the
 * accept thread, which gives each client a Session on a thread of its own. While the server runs,
 * the accept thread also joins and closes finished connections. stop() sets stopping_, wakes the
 * accept loop through a pipe, joins it, and only after that tears down the remaining connections,
 * so the list has no new entries by then.
 */
#include "TdsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "BrowserResponder.h"
#include "Catalog.h"
#include "RawScript.h"
#include "Session.h"
#include "SqlFunctions.h"
#include "TdsText.h"

namespace tds {

// A variable that is set but empty counts as unset, so the default stays.
ServerConfig ServerConfig::fromEnvironment() {
  ServerConfig c;
  if (const char* u = std::getenv("TARNELL_TEST_USER"); u && *u) c.user = u;
  if (const char* p = std::getenv("TARNELL_TEST_PASSWORD"); p && *p) c.password = p;
  return c;
}

uint32_t ParseTdsVersion(const std::string& text) {
  static const struct {
    const char* name;
    uint32_t version;
  } kVersions[] = {{"7.0", 0x70000000}, {"7.1", 0x71000001}, {"7.2", 0x72090002},
                   {"7.3", 0x730B0003}, {"7.4", 0x74000004}};
  for (const auto& v : kVersions)
    if (text == v.name) return v.version;
  return 0;
}

namespace {

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // The loop variable must be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be
  // negative and fall under the c < 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void Check(int rc, sqlite3* db, const std::string& what) {
  if (rc != SQLITE_OK) throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

}  // namespace

TdsTestServer::TdsTestServer(ServerConfig config) : config_(std::move(config)) {
  if (config_.databases.empty()) config_.databases.push_back({"tarnell", ":memory:"});
  bool hasMaster = false;
  // The default database is the front of the list, so master is appended at the end and does not
  // displace it.
  for (const auto& d : config_.databases) hasMaster = hasMaster || EqualsNoCase(d.name, "master");
  if (!hasMaster) config_.databases.push_back({"master", ":memory:"});
}

TdsTestServer::~TdsTestServer() {
  stop();
  // The sessions are joined by now. An in-memory database lives as long as some connection to it
  // is open, so the anchors are closed last.
  for (sqlite3* db : anchors_) sqlite3_close_v2(db);
}

bool TdsTestServer::hasDatabase(const std::string& name) const { return !canonicalDatabaseName(name).empty(); }

std::string TdsTestServer::canonicalDatabaseName(const std::string& name) const {
  for (const auto& d : config_.databases)
    if (EqualsNoCase(d.name, name)) return d.name;
  return {};
}

std::string TdsTestServer::databaseUri(const std::string& name) const {
  // uris_ runs parallel to config_.databases and is filled by start(), so this may be called only
  // after start() has succeeded.
  for (size_t i = 0; i < config_.databases.size(); ++i)
    if (EqualsNoCase(config_.databases[i].name, name)) return uris_[i];
  return {};
}

void TdsTestServer::start() {
  if (!config_.rawScript.empty()) RawScript::load(config_.rawScript);  // a broken script fails here, not per connection
  static std::atomic<int> instance{0};
  int id = instance++;
  for (const auto& d : config_.databases) {
    // The process id and instance number keep servers apart that share a database name. The second
    // server of process 100 gets file:/tarnell-100-1-master?vfs=memdb, a name its sessions can
    // open again to reach the same data.
    std::string uri = d.path == ":memory:"
                          ? "file:/tarnell-" + std::to_string(getpid()) + "-" + std::to_string(id) + "-" + d.name + "?vfs=memdb"
                          : "file:" + d.path;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      // The message belongs to the handle, so it is copied before the handle is closed.
      std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      throw std::runtime_error("cannot open database " + d.name + " (" + d.path + "): " + m);
    }
    anchors_.push_back(db);
    // Text is kept as UTF-16 so that nvarchar values come back unit for unit.
    Check(sqlite3_exec(db, "PRAGMA encoding = 'UTF-16le'", nullptr, nullptr, nullptr), db, d.name);
    RegisterFunctions(db, nullptr);  // the collations named by table definitions
    Catalog::prepare(db);
    uris_.push_back(uri);
  }

  // Non-blocking, so that requestStop() cannot hang in a signal handler when the pipe is full.
  if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(config_.port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(config_.port));
  if (::listen(listenFd_, 64) != 0) throw std::runtime_error("listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks the port, so it is read back here before the Browser and the port
  // file need it.
  port_ = ntohs(addr.sin_port);
  if (config_.browserPort >= 0) browser_ = std::make_unique<BrowserResponder>(config_.browserPort, config_.instances, port_);
  if (!config_.portFile.empty()) {
    // Written whole under another name, then renamed: a reader never sees half a number.
    std::string tmp = config_.portFile + ".tmp";
    {
      // The inner block ends the stream, which flushes and closes the file before the rename.
      std::ofstream f(tmp, std::ios::trunc);
      f << port_ << "\n";
      if (!f) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), config_.portFile.c_str()) != 0)
      throw std::runtime_error("cannot write " + config_.portFile);
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void TdsTestServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // The one-second timeout lets finished connections be reaped even when no client arrives.
    int r = ::poll(p, 2, 1000);
    if (stopping_) return;
    if (p[1].revents) return;
    reap(false);
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* c = conn.get();
    int spid = nextSpid_++;
    {
      std::lock_guard<std::mutex> lock(connectionsMutex_);
      connections_.push_back(std::move(conn));
    }
    // The thread handle is assigned outside the lock. That works because only this thread reaps
    // while the loop runs, and stop() reaps after joining it.
    c->thread = std::thread([this, c, spid] {
      Session session(*this, c->fd, spid);
      session.run();
      ::shutdown(c->fd, SHUT_RDWR);
      // The Session is destroyed after this flag is set, so reap() has to join the thread before
      // it closes the socket.
      c->done = true;
    });
  }
}

// Entries are moved out under the lock and joined after it is released. With all set, the shutdown
// makes a session blocked on its socket return, without which the join could wait forever.
void TdsTestServer::reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        if (all) ::shutdown((*it)->fd, SHUT_RDWR);
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

void TdsTestServer::requestStop() {
  char b = 1;
  // A failed write is ignored: a full pipe is already readable, which is enough to wake the loop.
  // Before start() the descriptor is -1 and nothing happens.
  if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], &b, 1);
}

void TdsTestServer::waitForStop() {
  if (acceptThread_.joinable()) acceptThread_.join();
  stop();
}

int TdsTestServer::browserPort() const { return browser_ ? browser_->port() : 0; }

void TdsTestServer::stop() {
  browser_.reset();
  // Only the first caller does the teardown. Later ones, such as the destructor after
  // waitForStop(), just make sure the accept thread has ended.
  if (stopping_.exchange(true)) {
    if (acceptThread_.joinable()) acceptThread_.join();
    return;
  }
  requestStop();
  if (acceptThread_.joinable()) acceptThread_.join();
  reap(true);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  for (int& fd : wakePipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void TdsTestServer::logRequest(int spid, const std::string& kind, const std::string& text) {
  if (config_.logPath.empty()) return;
  std::lock_guard<std::mutex> lock(logMutex_);
  // Declared after the lock, so the file is flushed and closed before the mutex is released and
  // lines of different sessions do not mix.
  std::ofstream f(config_.logPath, std::ios::app);
  f << "{\"spid\":" << spid << ",\"type\":" << JsonString(kind) << ",\"text\":" << JsonString(text) << "}\n";
}

}  // namespace tds
