#include "TunnelServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

namespace tunnel {

namespace {

using Clock = std::chrono::steady_clock;
// The most one "r" reply carries (1 MiB); what is left stays in the tunnel's pending data for the
// next read.
constexpr size_t MaxReply = 1 << 20;
// A request announcing a longer body than this (8 MiB) ends its connection without a reply.
constexpr size_t MaxBody = 8 << 20;
// Bounds the unread bytes while readLine looks for a line end, so a peer that sends no CRLF cannot
// grow the buffer without limit.
constexpr size_t MaxHead = 65536;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Gives -1 for a character that is no hex digit, which PercentDecode uses to leave a malformed
// escape as it is.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes a query value, with '+' as a space: "a%2Fb+c" becomes "a/b c". An incomplete or non-hex
// escape, such as "%4" at the end or "%zz", is copied unchanged.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string Base64(const std::string& data) {
  // Four characters for each started group of three bytes, plus one because EVP_EncodeBlock also
  // writes a terminating NUL. Five bytes need 8 + 1 = 9; the resize below drops the NUL again.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

}  // namespace

// One accepted connection, plain or TLS.
struct TunnelServer::Client {
  int fd = -1;
  int serial = 0;  // the connection's number, in the order accepted
  SSL* ssl = nullptr;
  // Bytes received but not yet consumed. A read may bring more than one line or body, so the
  // surplus stays here for the next readLine or readExact.
  std::string buffered;

  // Owns both the TLS session and the descriptor. The session goes first, because SSL_shutdown
  // still writes to the socket.
  ~Client() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  // Blocks for one read and appends what came. A close and an error both give false, and callers
  // treat them alike.
  bool fill() {
    char data[16384];
    const int n = ssl ? SSL_read(ssl, data, sizeof data) : static_cast<int>(::recv(fd, data, sizeof data, 0));
    if (n <= 0) return false;
    buffered.append(data, static_cast<size_t>(n));
    return true;
  }
  // Returns the line without its CRLF, so an empty line marks the end of the headers. The limit is
  // tested before each fill, so the buffer can exceed MaxHead by at most one read of 16384 bytes.
  bool readLine(std::string& line) {
    for (;;) {
      const size_t end = buffered.find("\r\n");
      if (end != std::string::npos) {
        line = buffered.substr(0, end);
        buffered.erase(0, end + 2);
        return true;
      }
      if (buffered.size() > MaxHead || !fill()) return false;
    }
  }
  bool readExact(std::string& out, size_t count) {
    while (buffered.size() < count)
      if (!fill()) return false;
    out = buffered.substr(0, count);
    buffered.erase(0, count);
    return true;
  }
  // Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
  // error return here; the TLS path relies on start ignoring SIGPIPE.
  bool write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const int n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done))
                        : static_cast<int>(::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // A request begins within the time (buffered bytes count; so does the peer's close).
  bool waitForRequest(int ms) {
    // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll alone would
    // miss them and time out with a request at hand.
    if (!buffered.empty() || (ssl && SSL_pending(ssl) > 0)) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // The peer closed (or sent something) while a reply is held back.
  bool peerGone() {
    if (!buffered.empty()) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    // Peeking leaves the byte in place for the next real read. Data that came early gives a
    // positive count, so that peer counts as still there.
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
};

struct TunnelServer::Request {
  std::string method, target, path;
  std::map<std::string, std::string> query, headers;  // header names in lower case
  std::string body;
  // A missing parameter and an empty one look the same to callers; a missing number therefore
  // becomes 0 through atoi.
  std::string get(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
  }
};

// One relayed stream: the upstream socket and what it sent not yet read. As a
// script does, the request that waits for data reads the upstream itself (one at
// a time), with no relay thread between the server's answer and the reply.
struct TunnelServer::Tunnel {
  int number = 0;
  std::string id;
  int upstream = -1;
  // Guards the state below. number, id and upstream are set before the tunnel is entered in
  // tunnels_ and stay fixed, so they are read without it.
  std::mutex mutex;
  // Signals several events: data or the upstream's end, the reader's role becoming free, a new "r"
  // request, and the close. Waiters therefore recheck their own condition after waking.
  std::condition_variable changed;
  std::condition_variable ended;  // the tunnel closed (what its start request waits for)
  std::string pending;
  bool upstreamClosed = false;
  bool closed = false;
  bool reading = false;  // a request reads the upstream
  // Requests now using the tunnel. reapIdle leaves it alone while this is above zero, so a long
  // "r" wait does not count as idleness. The start request is not included.
  int inFlight = 0;
  int readsWaiting = 0;  // "r" requests waiting for data
  // Grows with each "r" and does not fall, so a write can tell that a read came even if that read
  // has already finished.
  int readsArrived = 0;
  Clock::time_point lastActivity = Clock::now();

  void touch() {
    std::lock_guard guard(mutex);
    lastActivity = Clock::now();
  }
};

// slowMs_ reads config_ and not the parameter, which has been moved from by then. This relies on
// config_ being declared before slowMs_ in the class.
TunnelServer::TunnelServer(TunnelConfig config) : config_(std::move(config)), slowMs_(config_.slowMs) {}

TunnelServer::~TunnelServer() { stop(); }

std::string TunnelServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/tunnel.php";
}

// Returns once the socket listens and port_ is known, so url can be used right after. Throws
// std::runtime_error if the certificate, the key or the listening socket fails.
void TunnelServer::start() {
  if (!config_.tlsCert.empty()) {
    // OpenSSL writes to the socket itself: a client gone must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, config_.tlsCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, config_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("tunnel server: cannot load the TLS certificate or key");
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below then reads back the real one for
  // port_.
  address.sin_port = htons(static_cast<uint16_t>(config_.port));
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("tunnel server: cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  reaper_ = std::thread([this] { reapIdle(); });
}

// Ends the server in a fixed order: release whatever waits, stop the accepting thread, close the
// tunnels, then join the workers. A second call returns at once, so the destructor may follow an
// explicit stop.
void TunnelServer::stop() {
  if (stopping_.exchange(true)) return;
  {
    // Taking the lock, though nothing is changed under it, closes a gap: a request that has tested
    // stopping_ but is not yet asleep would otherwise miss the notification.
    std::lock_guard guard(slowMutex_);
  }
  slowEnded_.notify_all();
  // Workers parked in serve wait on holdingNew_ alone, not on stopping_, so without this the join
  // below would hang.
  holdNewConnections(false);
  // Wakes accept4 out of its wait. The descriptor is closed only after the workers are joined.
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  if (reaper_.joinable()) reaper_.join();
  std::map<int, std::shared_ptr<Tunnel>> tunnels;
  {
    std::lock_guard guard(mutex_);
    for (int fd : clientFds_) ::shutdown(fd, SHUT_RDWR);
    // A copy, because closeTunnel takes mutex_ itself and erases from tunnels_, which would break
    // both this lock and a loop over the map.
    tunnels = tunnels_;
  }
  for (auto& [number, tunnel] : tunnels) closeTunnel(tunnel);
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard guard(mutex_);
    // Moved out so the joins run without mutex_: each worker needs that mutex for its last steps
    // in serve.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker->thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  if (tls_) SSL_CTX_free(tls_);
  tls_ = nullptr;
}

TunnelStats TunnelServer::stats() {
  std::lock_guard guard(mutex_);
  TunnelStats stats = stats_;
  stats.writesBesideReads = writesBesideReads_;
  return stats;
}

void TunnelServer::setErrorOnWrite(const std::string& text) {
  std::lock_guard guard(mutex_);
  // dispatch copies the text under the same mutex, so a "w" request sees either the old or the new
  // one. An empty text lets writes through again.
  config_.errorOnWrite = text;
}

// handle reads the value once per request, so a delay already running keeps its length.
void TunnelServer::setSlow(int ms) { slowMs_ = ms; }

// While on, new connections are accepted and counted, but their workers stop before the TLS
// handshake and before reading anything. Connections already being served go on.
void TunnelServer::holdNewConnections(bool hold) {
  std::lock_guard guard(mutex_);
  holdingNew_ = hold;
  heldChanged_.notify_all();
}

int TunnelServer::heldConnections() {
  std::lock_guard guard(mutex_);
  return heldConnections_;
}

int TunnelServer::openTunnels() {
  std::lock_guard guard(mutex_);
  return static_cast<int>(tunnels_.size());
}

void TunnelServer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted accept is tried again; any other failure ends the loop for good.
      if (stopping_ || errno != EINTR) break;
      continue;
    }
    // As web servers do for kept connections: a reply of several TLS records is several
    // writes, and Nagle's algorithm would hold each small one for the previous one's
    // acknowledgement, which the client delays (40 ms).
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto client = std::make_unique<Client>();
    client->fd = fd;
    std::lock_guard guard(mutex_);
    if (stopping_) break;  // the client closes its descriptor
    clientFds_.push_back(fd);
    client->serial = ++stats_.connections;
    idleSince_[client->serial] = Clock::now();
    // Finished workers are joined as new ones start, so the list stays short.
    for (auto it = workers_.begin(); it != workers_.end();) {
      // serve sets done as its last step under mutex_, which is held here, so the join waits only
      // for the thread to wind up and cannot deadlock.
      if ((*it)->done) {
        (*it)->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    auto worker = std::make_unique<Worker>();
    Worker* w = worker.get();
    workers_.push_back(std::move(worker));
    // Ownership passes through a raw pointer, which serve's argument wraps again at once. The
    // Worker stays at its address in the list until it has been joined.
    w->thread = std::thread([this, w, c = client.release()] { serve(std::unique_ptr<Client>(c), w); });
  }
}

// Runs one connection to its end: handshake, then request after request until the peer leaves, the
// input is malformed or handle asks to close. The handshake runs here so that a slow client does
// not hold up acceptLoop.
void TunnelServer::serve(std::unique_ptr<Client> client, Worker* worker) {
  const int fd = client->fd;
  {
    std::unique_lock lock(mutex_);
    if (holdingNew_) {
      ++heldConnections_;
      heldChanged_.wait(lock, [this] { return !holdingNew_; });
      --heldConnections_;
    }
  }
  if (tls_) {
    client->ssl = SSL_new(tls_);
    SSL_set_fd(client->ssl, fd);
    if (SSL_accept(client->ssl) != 1) client.reset();
  }
  while (client && !stopping_) {
    Request request;
    std::string line;
    // With keepAliveMs at 0 there is no idle limit, and readLine simply blocks until data or a
    // close.
    if (config_.keepAliveMs > 0 && !client->waitForRequest(config_.keepAliveMs)) break;
    if (!client->readLine(line)) break;
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool headersOk = true;
    while ((headersOk = client->readLine(line)) && !line.empty()) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // For a value of spaces alone the search gives npos, and the erase then clears it all.
      value.erase(0, value.find_first_not_of(' '));
      request.headers[Lower(line.substr(0, colon))] = value;
    }
    if (!headersOk) break;
    // A missing header reads as an empty string and so as 0, which means no body.
    const size_t length = std::strtoul(request.headers["content-length"].c_str(), nullptr, 10);
    if (length > MaxBody || !client->readExact(request.body, length)) break;
    const size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) {
      std::string rest = request.target.substr(question + 1);
      // Splits at '&': "a=r&port=3" gives a → "r" and port → "3". A name without '=' gets an empty
      // value, a repeated name keeps its last one, and names are not percent-decoded. With no '&'
      // left, start passes rest.size() and the loop ends.
      for (size_t start = 0; start <= rest.size();) {
        size_t amp = rest.find('&', start);
        if (amp == std::string::npos) amp = rest.size();
        const std::string pair = rest.substr(start, amp - start);
        const size_t eq = pair.find('=');
        if (!pair.empty()) request.query[pair.substr(0, eq)] = eq == std::string::npos ? "" : PercentDecode(pair.substr(eq + 1));
        start = amp + 1;
      }
    }
    {
      std::lock_guard guard(mutex_);
      idleSince_.erase(client->serial);  // busy until its reply went
    }
    if (!handle(*client, request)) {
      // Closed here after its reply (or held for the tunnel's life): not left idle.
      std::lock_guard guard(mutex_);
      idleSince_.erase(client->serial);
      break;
    }
  }
  std::lock_guard guard(mutex_);
  clientFds_.remove(fd);
  // Closes the descriptor under the same lock that took it off clientFds_. Otherwise stop could
  // shut down a number the system had already given to another socket.
  client.reset();
  worker->done = true;
}

void TunnelServer::reply(Client& client, int status, const std::string& reason, const std::string& body,
                         const std::string& extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\n" +
                     extraHeaders;
  switch (config_.replyForm) {
    case ReplyForm::Sized:
      client.write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      break;
    case ReplyForm::Chunked: {
      std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
      // Pieces of 1000 bytes with sizes in hex: 2500 bytes go out as 3e8, 3e8 and 1f4, the first
      // with an extension. An empty body skips the loop, leaving just the final zero chunk and the
      // trailer.
      for (size_t at = 0; at < body.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx%s\r\n", n, at == 0 ? ";piece=first" : "");
        out += size + body.substr(at, n) + "\r\n";
      }
      client.write(out + "0\r\nX-Tunnel-Trailer: end\r\n\r\n");
      break;
    }
    case ReplyForm::CloseDelimited:
      // Nothing states the length, so the close marks the end of the body; handle returns false in
      // this form to make serve close.
      client.write(head + "Connection: close\r\n\r\n" + body);
      break;
  }
  std::lock_guard guard(mutex_);
  // The idle time starts again once the reply is written; countStaleConnections measures from
  // here.
  idleSince_[client.serial] = Clock::now();
}

// Called for "x": adds the other connections whose idle time has reached pauseMs at that moment. A
// connection without a request so far is timed from its accept.
void TunnelServer::countStaleConnections(const Client& closing) {
  std::lock_guard guard(mutex_);
  const Clock::time_point now = Clock::now();
  for (const auto& [serial, since] : idleSince_)
    if (serial != closing.serial && now - since >= std::chrono::milliseconds(config_.pauseMs))
      ++stats_.staleConnections;
}

// Returns whether the connection may serve another request. Every request is counted and recorded
// first, including those refused below.
bool TunnelServer::handle(Client& client, Request& request) {
  const int n = ++requestCount_;
  {
    std::lock_guard guard(mutex_);
    stats_.targets.push_back(request.target);
    stats_.authorizations.push_back(request.headers["authorization"]);
  }
  if (const int slow = slowMs_; slow > 0) {
    std::unique_lock lock(slowMutex_);
    // Sleeps on a condition, not a plain sleep, so stop can cut the delay short.
    slowEnded_.wait_for(lock, std::chrono::milliseconds(slow), [this] { return stopping_.load(); });
  }
  const bool closeAfter = config_.replyForm == ReplyForm::CloseDelimited;
  // Tested before the redirect, so it wins where both apply: with 3 here and 2 for redirects,
  // request 6 gets the 503.
  if (config_.fail503Every > 0 && n % config_.fail503Every == 0) {
    reply(client, 503, "Service Unavailable", "busy");
    return !closeAfter;
  }
  if (config_.redirectEvery > 0 && n % config_.redirectEvery == 0) {
    // "/tunnel.php?a=r" is sent on to "/moved/tunnel.php?a=r". The path is not checked, so the
    // repeated request is served like any other.
    reply(client, 307, "Temporary Redirect", "", "Location: /moved" + request.target + "\r\n");
    return !closeAfter;
  }
  if (!config_.user.empty() &&
      request.headers["authorization"] != "Basic " + Base64(config_.user + ":" + config_.password)) {
    reply(client, 401, "Unauthorized", "authentication required", "WWW-Authenticate: Basic realm=\"tunnel\"\r\n");
    return !closeAfter;
  }
  bool hold = false;
  const std::string body = dispatch(client, request, hold);
  if (hold) return false;  // "c": the reply (if any) was sent when the tunnel ended
  reply(client, 200, "OK", body);
  return !closeAfter;
}

// Looks up the tunnel, or fills error and returns null. The shared pointer keeps the Tunnel object
// alive for the request even if it is closed meanwhile.
std::shared_ptr<TunnelServer::Tunnel> TunnelServer::find(Request& request, std::string& error) {
  std::lock_guard guard(mutex_);
  const std::string id = request.get("id");
  const std::string action = request.get("a");
  std::shared_ptr<Tunnel> tunnel;
  // "t" has just the id to go by, as its reply is what tells the client the number. The other
  // actions pass that number as "port", and the id must match too.
  if (action == "t") {
    for (auto& [number, t] : tunnels_)
      if (t->id == id) tunnel = t;
    if (!tunnel) error = "ER:Tunnel is not started";
    return tunnel;
  }
  auto it = tunnels_.find(std::atoi(request.get("port").c_str()));
  if (it == tunnels_.end() || it->second->id != id) {
    ++stats_.rejectedIds;
    error = "ER:Unknown tunnel";
    return nullptr;
  }
  return it->second;
}

std::string TunnelServer::start(Client& client, Request& request) {
  const std::string host = request.get("s");
  const int port = std::atoi(request.get("p").c_str());
  // A targetPort of 0 allows any port on the loopback hosts.
  if (!IsLoopback(host) || (config_.targetPort != 0 && port != config_.targetPort))
    return "ER:Target not allowed";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host == "localhost" || host == "::1" ? "127.0.0.1" : host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "ER:Cannot connect to the server";
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->id = request.get("id");
  tunnel->upstream = fd;
  {
    std::lock_guard guard(mutex_);
    tunnel->number = nextTunnel_++;
    // From here other connections can find the tunnel. Number and entry are set under one lock, so
    // two starts cannot share a number.
    tunnels_[tunnel->number] = tunnel;
  }
  // The script holds its start request for the tunnel's life; the client
  // aborts it once "t" confirmed the start.
  while (!stopping_ && !client.peerGone()) {
    // Wakes at least every 100 ms to test the peer and stopping_ again, since neither signals this
    // condition. If the client leaves, the tunnel stays in tunnels_ until "x", reapIdle or stop
    // closes it.
    std::unique_lock lock(tunnel->mutex);
    if (tunnel->closed) break;
    tunnel->ended.wait_for(lock, std::chrono::milliseconds(100));
  }
  return "OK:";
}

// Returns when data is pending, the upstream or the tunnel has closed, the server stops or the
// time is up; callers look at the tunnel to learn which. The lock is held on entry and on return,
// but released during waits and reads.
void TunnelServer::awaitUpstream(Tunnel& tunnel, std::unique_lock<std::mutex>& lock, Clock::time_point until) {
  while (tunnel.pending.empty() && !tunnel.upstreamClosed && !tunnel.closed && !stopping_ && Clock::now() < until) {
    // In steps of 100 ms at most, so a close or a stop is seen.
    const auto step = std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100));
    if (tunnel.reading) {
      tunnel.changed.wait_for(lock, step);
      continue;
    }
    // Claims the upstream for this request before unlocking. Two readers at once could append
    // their parts to pending in the wrong order.
    tunnel.reading = true;
    lock.unlock();
    std::string data;
    bool closed = false;
    pollfd p{tunnel.upstream, POLLIN, 0};
    // Rounded up, so a remainder below one millisecond does not become a zero timeout and a busy
    // loop.
    if (::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count())) > 0) {
      // Everything that waits, up to one reply's worth.
      char buffer[65536];
      while (data.size() < MaxReply) {
        const ssize_t n = ::recv(tunnel.upstream, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          data.append(buffer, static_cast<size_t>(n));
          continue;
        }
        // A count of 0 is the upstream's orderly end; "nothing there now" and an interruption are
        // not, and the tunnel stays usable.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
      }
    }
    lock.lock();
    tunnel.reading = false;
    tunnel.pending += data;
    tunnel.upstreamClosed = tunnel.upstreamClosed || closed;
    // Wakes both readers waiting for data or for their turn and a closeTunnel waiting for reading
    // to fall.
    tunnel.changed.notify_all();
  }
}

// Uses up one refusal per call: with refuseFirstTests at 2, the first two "t" requests fail and
// the third goes through.
bool TunnelServer::refuseTest() {
  std::lock_guard guard(mutex_);
  if (config_.refuseFirstTests <= 0) return false;
  --config_.refuseFirstTests;
  return true;
}

std::string TunnelServer::dispatch(Client& client, Request& request, bool& hold) {
  const std::string action = request.get("a");
  std::string refusal;
  {
    std::lock_guard guard(mutex_);
    refusal = config_.errorOnWrite;
    // Counted by first letter; a request without an action goes under '?'.
    ++stats_.actions[action.empty() ? '?' : action[0]];
    if (action == "w") stats_.postSizes.push_back(request.body.size());
  }
  if (action == "c") {
    hold = true;
    const std::string result = start(client, request);
    // Reached when the tunnel has ended or could not be opened. A client that has already left
    // gets no reply.
    if (!client.peerGone()) reply(client, 200, "OK", result);
    return {};
  }
  if (action == "t" && refuseTest()) return "ER:tunnel not ready";
  std::string error;
  std::shared_ptr<Tunnel> tunnel = find(request, error);
  if (!tunnel) return error;
  {
    std::lock_guard guard(tunnel->mutex);
    ++tunnel->inFlight;
    tunnel->lastActivity = Clock::now();
  }
  std::string result = "OK:";
  std::unique_lock lock(tunnel->mutex);
  if (action == "t") {
    // Tunnel 3 with 60 idle seconds gives "OK:3", a newline, "60" and a newline.
    result += std::to_string(tunnel->number) + "\n" + std::to_string(config_.idleSeconds) + "\n";
  } else if (action == "r") {
    ++tunnel->readsArrived;
    ++tunnel->readsWaiting;
    // Wakes a "w" request that is holding its reply until a read arrives.
    tunnel->changed.notify_all();
    // Waits for data as long as the tunnel lives: an empty "OK:" means closed.
    awaitUpstream(*tunnel, lock, Clock::time_point::max());
    --tunnel->readsWaiting;
    const size_t n = std::min(tunnel->pending.size(), MaxReply);
    result += tunnel->pending.substr(0, n);
    tunnel->pending.erase(0, n);
  } else if (action == "s") {
    // Reports whether there is something to read without taking it: the data stays pending for the
    // next "r". An upstream close also counts as ready, so that read can learn of it.
    awaitUpstream(*tunnel, lock, Clock::now() + std::chrono::seconds(config_.waitSeconds));
    if (tunnel->pending.empty() && !tunnel->upstreamClosed) result = "NO:";
  } else if (action == "w") {
    if (!refusal.empty()) {
      result = "ER:" + refusal;
    } else {
      const int fd = tunnel->upstream;
      bool besideRead = tunnel->readsWaiting > 0;
      const int readsBefore = tunnel->readsArrived;
      // Sent without the lock, so a read on another connection can store and return the server's
      // answer meanwhile.
      lock.unlock();
      for (size_t done = 0; done < request.body.size();) {
        const ssize_t n = ::send(fd, request.body.data() + done, request.body.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          result = "ER:Cannot write to the server";
          break;
        }
        done += static_cast<size_t>(n);
      }
      lock.lock();
      // If no read was waiting, the reply is held back for up to holdWriteMs to let one arrive. A
      // read that came during the send already satisfies the condition, so there is no wait.
      if (!besideRead && config_.holdWriteMs > 0)
        tunnel->changed.wait_for(lock, std::chrono::milliseconds(config_.holdWriteMs),
                                 [&] { return tunnel->readsArrived != readsBefore || tunnel->closed; });
      if (besideRead || tunnel->readsArrived != readsBefore) ++writesBesideReads_;
    }
  } else if (action == "x") {
    // closeTunnel locks this same mutex, which is not recursive, so keeping it would deadlock.
    lock.unlock();
    countStaleConnections(client);
    closeTunnel(tunnel);
    lock.lock();
  } else if (action != "l") {
    result = "ER:Unknown action";
  }
  --tunnel->inFlight;
  // Idle time counts from the end of a request. Action "l" does nothing but this refresh and
  // answers "OK:".
  tunnel->lastActivity = Clock::now();
  return result;
}

void TunnelServer::closeTunnel(const std::shared_ptr<Tunnel>& tunnel) {
  {
    std::lock_guard guard(tunnel->mutex);
    // Whoever sets the flag first does the closing, so the descriptor is closed once. A later
    // caller returns at once, perhaps before that work is done.
    if (tunnel->closed) return;
    tunnel->closed = true;
    tunnel->changed.notify_all();
    tunnel->ended.notify_all();
  }
  // The shutdown ends a request's wait on the upstream; it leaves the socket before it closes.
  ::shutdown(tunnel->upstream, SHUT_RDWR);
  {
    std::unique_lock lock(tunnel->mutex);
    // Until the reader has let go, its poll or recv may still use the descriptor; closed earlier,
    // the number could already belong to another socket.
    tunnel->changed.wait(lock, [&] { return !tunnel->reading; });
  }
  ::close(tunnel->upstream);
  std::lock_guard guard(mutex_);
  tunnels_.erase(tunnel->number);
}

// Closes tunnels with no request under way and no activity for longer than idleSeconds. It looks
// about every 100 ms, which also bounds how long stop waits for this thread when there is nothing
// to close.
void TunnelServer::reapIdle() {
  while (!stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::shared_ptr<Tunnel>> idle;
    {
      std::lock_guard guard(mutex_);
      for (auto& [number, tunnel] : tunnels_) {
        std::lock_guard tunnelGuard(tunnel->mutex);
        if (tunnel->inFlight == 0 && Clock::now() - tunnel->lastActivity > std::chrono::seconds(config_.idleSeconds))
          idle.push_back(tunnel);
      }
    }
    // Done after mutex_ is released, because closeTunnel takes it to remove the tunnel from the
    // map.
    for (auto& tunnel : idle) closeTunnel(tunnel);
  }
}

}  // namespace tunnel
