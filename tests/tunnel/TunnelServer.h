// The tunnel test server: an HTTP/1.1 server on 127.0.0.1 that answers the
// tunnel script's actions (c, t, r, w, s, l, x with "OK:"/"ER:" replies) and
// relays each tunnel to a TCP server on loopback (the TDS test server). Basic
// authentication, TLS (OpenSSL), chunked or close-delimited replies, and
// injected 503 replies, redirects and slow replies on request. Test
// infrastructure: it shares no code with the driver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace tunnel {

enum class ReplyForm { Sized, Chunked, CloseDelimited };

struct TunnelConfig {
  int port = 0;              // 0: an ephemeral port
  int targetPort = 0;        // the only port tunnels may reach (0: any loopback port)
  std::string user;          // Basic authentication when set
  std::string password;
  std::string tlsCert, tlsKey;  // PEM files: https
  ReplyForm replyForm = ReplyForm::Sized;
  int idleSeconds = 60;      // announced in "t"; an idle tunnel is closed after it
  int waitSeconds = 5;       // how long "s" and "r" wait for data
  int fail503Every = 0;      // every n-th request is answered 503 (0: never)
  int redirectEvery = 0;     // every n-th request is redirected to the same script (0: never)
  int slowMs = 0;            // every reply waits this long (see setSlow)
  std::string errorOnWrite;  // non-empty: a "w" is answered "ER:" with this text
  int refuseFirstTests = 0;  // the first n "t" requests are answered "ER:" (a tunnel not ready yet)
  int keepAliveMs = 0;       // a connection idle this long is closed without a word (0: kept)
  int holdWriteMs = 0;       // a "w" reply waits this long for a read of its tunnel (0: not at all)
  int pauseMs = 1000;        // idle this long, a connection was left through a pause (TunnelStats)
};

// What the tests read back.
struct TunnelStats {
  std::map<char, int> actions;          // requests per action letter
  std::vector<size_t> postSizes;        // body size of each "w"
  std::vector<std::string> targets;     // every request target, in order
  std::vector<std::string> authorizations;  // the Authorization header of each request
  int rejectedIds = 0;                  // requests whose id did not match their tunnel
  int connections = 0;                  // connections accepted
  int writesBesideReads = 0;            // "w" requests with a read of their tunnel under way meanwhile
  // At a tunnel's "x": the other connections that had been idle (opened, or their last reply
  // sent, with no request since; closed by the client by now or not) for pauseMs or more:
  // left idle through a pause while the session went on (a client that lets connections idle
  // that long go takes new ones instead). A start request the client abandoned, or a
  // connection this server closed after its reply, is not idle.
  int staleConnections = 0;
};

class TunnelServer {
 public:
  explicit TunnelServer(TunnelConfig config);
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/tunnel.php" (https with TLS).
  std::string url() const;
  TunnelStats stats();
  // From now on a "w" is answered "ER:" with this text (empty: relayed again).
  void setErrorOnWrite(const std::string& text);
  // From now on every reply waits this long (0: none), or until the server stops.
  void setSlow(int ms);
  int openTunnels();
  // While on, a new connection is accepted and then left as it is (no TLS
  // handshake, no request read) until this is turned off: a client's connect
  // or handshake parked for as long as the test wants.
  void holdNewConnections(bool hold);
  // The connections held so far and not let go yet.
  int heldConnections();

 private:
  struct Tunnel;
  struct Client;
  struct Request;
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void serve(std::unique_ptr<Client> client, Worker* worker);
  bool handle(Client& client, Request& request);  // false: close the connection
  std::string dispatch(Client& client, Request& request, bool& hold);
  bool refuseTest();  // takes one of config_.refuseFirstTests
  std::string start(Client& client, Request& request);
  // Until upstream data is pending, the upstream or the tunnel closed, or `until` passes
  // (the caller holds the tunnel's lock): one request at a time reads the upstream itself.
  void awaitUpstream(Tunnel& tunnel, std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point until);
  std::shared_ptr<Tunnel> find(Request& request, std::string& error);
  void reply(Client& client, int status, const std::string& reason, const std::string& body,
             const std::string& extraHeaders = "");
  void closeTunnel(const std::shared_ptr<Tunnel>& tunnel);
  // Adds the connections idle for pauseMs or more, but the one closing the tunnel, to the stats.
  void countStaleConnections(const Client& closing);
  void reapIdle();

  TunnelConfig config_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requestCount_{0};
  std::atomic<int> writesBesideReads_{0};
  std::atomic<int> slowMs_;
  std::mutex slowMutex_;
  std::condition_variable slowEnded_;  // stop: a slow reply waits no longer
  std::thread acceptThread_;
  std::thread reaper_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable heldChanged_;
  bool holdingNew_ = false;
  int heldConnections_ = 0;
  std::list<std::unique_ptr<Worker>> workers_;
  std::list<int> clientFds_;
  // Per connection (its serial) not carrying a request: since when it has been idle.
  std::map<int, std::chrono::steady_clock::time_point> idleSince_;
  std::map<int, std::shared_ptr<Tunnel>> tunnels_;
  int nextTunnel_ = 4001;
  TunnelStats stats_;
};

}  // namespace tunnel
