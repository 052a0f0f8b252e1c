/*
 * Stands between a TDS client and a server on the loopback address: the client's side can speak
 * TLS while the server's side stays plain. Each accepted connection gets a worker thread that
 * relays the PRELOGIN exchange, runs the TLS handshake inside PRELOGIN packets if encryption was
 * agreed, then copies bytes both ways on two threads sharing one Session. A RecordCutter decides
 * how the server's bytes are split into records, and a pending spoil request damages one send.
 * `sslLock` guards a connection's TLS session, `mutex_` the relay's lists and statistics; `mutex_`
 * may be taken while `sslLock` is held, so the reverse order would risk a deadlock.
 */
#include "TlsRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

namespace relay {

namespace {

constexpr uint8_t kReply = 0x04;
constexpr uint8_t kLogin7 = 0x10;
constexpr uint8_t kPrelogin = 0x12;
constexpr uint8_t kEndOfMessage = 0x01;
constexpr uint8_t kOptEncryption = 0x01;
constexpr uint8_t kOptTerminator = 0xFF;
constexpr uint8_t kEncryptOff = 0;
constexpr uint8_t kEncryptOn = 1;
constexpr uint8_t kEncryptNotSupported = 2;
constexpr uint8_t kEncryptRequired = 3;
constexpr uint8_t kSmpId = 0x53;  // a MARS packet's first byte; no TDS packet type has it
constexpr size_t kHeader = 8;
constexpr size_t kPreloginPayload = 4096 - kHeader;  // packets before the login sets a size
constexpr size_t kMaxMessage = 1 << 20;
// Piece sizes for the primes cut. The largest, 16381, still fits one TLS record, whose plaintext
// limit is 16384.
constexpr size_t kPrimes[] = {2, 3, 5, 7, 11, 13, 17, 31, 61, 127, 251, 509, 1021, 2039, 4093, 8191, 16381};

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RecvExact(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    // An orderly close (0) counts as failure too, even between two packets, so callers see a
    // single kind of end.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

unsigned BigEndian16(const char* at) {
  // The casts to uint8_t come first because char may be signed: a byte of 0x80 or more would
  // otherwise spread its sign bit over the result. Bytes 0x10 0x00 give 4096.
  return static_cast<unsigned>(static_cast<uint8_t>(at[0]) << 8 | static_cast<uint8_t>(at[1]));
}

struct Packet {
  uint8_t type = 0;
  uint8_t status = 0;
  std::string payload;
};

bool ReadPacket(int fd, Packet& packet) {
  char header[kHeader];
  if (!RecvExact(fd, header, kHeader)) return false;
  const unsigned length = BigEndian16(header + 2);
  // The length field counts the header itself, so a value under 8 would wrap around in the
  // subtraction below. Exactly 8 is a packet with an empty payload.
  if (length < kHeader) return false;
  packet.type = static_cast<uint8_t>(header[0]);
  packet.status = static_cast<uint8_t>(header[1]);
  packet.payload.resize(length - kHeader);
  return RecvExact(fd, packet.payload.data(), packet.payload.size());
}

// A whole message: its packets' payloads joined.
bool ReadMessage(int fd, uint8_t& type, std::string& payload) {
  payload.clear();
  for (Packet packet; ReadPacket(fd, packet);) {
    type = packet.type;
    payload += packet.payload;
    if (packet.status & kEndOfMessage) return true;
    // Tested after the append and not for a final packet, so a message can pass the limit by one
    // packet's payload. It stops a sender that never sets the end-of-message bit.
    if (payload.size() > kMaxMessage) return false;
  }
  return false;
}

// A message in packets of the given payload sizes (they add up to the payload's).
bool SendMessage(int fd, uint8_t type, const std::string& payload, const std::vector<size_t>& pieces) {
  // 5000 bytes in pieces of 4088 and 912 become packets of length 4096 (0x10 0x00) and 920 (0x03
  // 0x98), with ids 1 and 2, and the end bit on the second. A piece may be 65527 bytes at most,
  // since length plus header must fit 16 bits. The id wraps after 255.
  std::string wire;
  size_t at = 0;
  uint8_t id = 1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const size_t length = pieces[i] + kHeader;
    const char header[kHeader] = {static_cast<char>(type),
                                  static_cast<char>(i + 1 == pieces.size() ? kEndOfMessage : 0),
                                  static_cast<char>(length >> 8),
                                  static_cast<char>(length),
                                  0,
                                  0,
                                  static_cast<char>(id++),
                                  0};
    wire.append(header, kHeader).append(payload, at, pieces[i]);
    at += pieces[i];
  }
  return SendAll(fd, wire.data(), wire.size());
}

// Where the ENCRYPTION option's value lies in a PRELOGIN payload (npos: nowhere).
size_t EncryptionAt(const std::string& payload) {
  // The option table has five-byte entries: token, offset, length, both numbers big-endian and the
  // offset counted from the payload's start. With entries 00 000B 0006 and 01 0011 0001 before the
  // terminator, the result is 0x11 = 17. An offset outside the payload is passed over, so callers
  // may index with whatever is returned.
  for (size_t at = 0; at + 5 <= payload.size() && static_cast<uint8_t>(payload[at]) != kOptTerminator; at += 5) {
    const size_t offset = BigEndian16(payload.data() + at + 1);
    if (payload[at] == kOptEncryption && BigEndian16(payload.data() + at + 3) >= 1 && offset < payload.size())
      return offset;
  }
  return std::string::npos;
}

// Where a flight's first TLS record ends (npos: it is all of the flight).
size_t FirstRecordEnd(const std::string& flight) {
  constexpr size_t kRecordHeader = 5;
  if (flight.size() < kRecordHeader) return std::string::npos;
  // Bytes 3 and 4 of a record header hold the fragment's length: 69 there ends the record at 74. A
  // flight of exactly 74 bytes gives npos, as nothing would be left for a second message.
  const size_t end = kRecordHeader + BigEndian16(flight.data() + 3);
  return end < flight.size() ? end : std::string::npos;
}

// Spoils the last record of `wire` (the records of one send) as `how` says.
void SpoilLastRecord(std::string& wire, Spoil how) {
  constexpr size_t kRecordHeader = 5, kBlock = 16;
  size_t last = std::string::npos;
  // Hops from header to header, so `last` ends up at the start of the final record. Earlier
  // records stay intact and the receiver can still decrypt them.
  for (size_t at = 0; at + kRecordHeader <= wire.size(); at += kRecordHeader + BigEndian16(wire.data() + at + 3))
    last = at;
  if (last == std::string::npos) return;
  const size_t fragment = last + kRecordHeader, length = BigEndian16(wire.data() + last + 3);
  switch (how) {
    // One flipped bit in the fragment leaves the framing valid, so the record is read whole and
    // fails its integrity check.
    case Spoil::Mac: wire[fragment] = static_cast<char>(wire[fragment] ^ 0x01); break;
    case Spoil::Padding:
      // In CBC mode a flipped ciphertext bit flips the same bit of the next block's plaintext. For
      // a 48-byte fragment this is byte 31, the end of the second block, which alters the padding
      // length in the last plaintext byte. It takes two blocks at least.
      if (length >= 2 * kBlock) wire[fragment + length - kBlock - 1] ^= 0x01;
      break;
    case Spoil::Short:
      // The header now announces one byte and the wire is cut to match, so the receiver gets a
      // complete but far too small record instead of waiting for more.
      wire[last + 3] = 0;
      wire[last + 4] = 1;
      wire.resize(fragment + 1);
      break;
    case Spoil::Overflow: {
      // TLS 1.2 allows a ciphertext fragment of 16384 + 2048 bytes; this is one more, 18433,
      // written as 0x48 0x01. The wire is filled up to that length so that the header stays true.
      constexpr size_t kTooLong = 16384 + 2048 + 1;
      wire[last + 3] = static_cast<char>(kTooLong >> 8);
      wire[last + 4] = static_cast<char>(kTooLong & 0xFF);
      wire.resize(fragment + kTooLong, '\x5A');
      break;
    }
    case Spoil::None: break;
  }
}

// Empties the session's memory write BIO, where OpenSSL leaves the bytes meant for the client.
// Once both directions run, call it under `sslLock`.
std::string Drain(SSL* ssl) {
  std::string out;
  char buffer[16384];
  int n;
  while ((n = BIO_read(SSL_get_wbio(ssl), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

}  // namespace

// Cuts bytes into the pieces that become records (or PRELOGIN packets).
class RecordCutter {
 public:
  // The floor of 1 matters: a size of 0 would make Whole take pieces of nothing and loop forever.
  explicit RecordCutter(const RelayConfig& config) : cut_(config.cut), size_(static_cast<size_t>(std::max(1, config.size))) {}

  // Pieces of bytes all at hand (a handshake flight), at most `limit` each.
  std::vector<size_t> Whole(size_t total, size_t limit) {
    std::vector<size_t> pieces;
    // 5001 bytes become 2500 and 2501. If a half exceeds `limit`, as for 9000 bytes with a limit
    // of 4088, the loop below cuts by the configured size instead.
    if (cut_ == Cut::HalfPacket && total >= 2 && total / 2 <= limit && total - total / 2 <= limit)
      return {total / 2, total - total / 2};
    while (total > 0) {
      // With the primes cut, 20 bytes give 2, 3, 5, 7 and 3, the last shortened from 11; the next
      // call goes on with 13.
      const size_t n = std::min({Next(), total, limit});
      pieces.push_back(n);
      total -= n;
    }
    return pieces;
  }

  // Pieces to send now from the front of `held` (the server's bytes not sent yet); what
  // they leave is held for more. Only the middle-of-packet cut ever holds bytes back.
  std::vector<size_t> Stream(const std::string& held) {
    if (cut_ != Cut::HalfPacket) return Whole(held.size(), held.size());
    // Notes the middle of each packet whose header has arrived, even if its body has not, so
    // `frameAt_` may point past the end of `held`. A MARS packet has a four-byte little-endian
    // length at byte 4, a TDS packet a two-byte big-endian one at byte 2; eight bytes are enough
    // to read either.
    while (frameAt_ + kHeader <= held.size()) {
      const char* header = held.data() + frameAt_;
      size_t length = static_cast<uint8_t>(header[0]) == kSmpId
                          ? static_cast<size_t>(static_cast<uint8_t>(header[4])) |
                                static_cast<size_t>(static_cast<uint8_t>(header[5])) << 8 |
                                static_cast<size_t>(static_cast<uint8_t>(header[6])) << 16 |
                                static_cast<size_t>(static_cast<uint8_t>(header[7])) << 24
                          : BigEndian16(header + 2);
      // Guarantees progress: a length of 0 would leave `frameAt_` in place and the loop would not
      // end.
      length = std::max(length, kHeader);
      cuts_.push_back(frameAt_ + length / 2);
      frameAt_ += length;
    }
    std::vector<size_t> pieces;
    size_t from = 0;
    // Packets of 100 and 60 bytes, both whole, have middles at 50 and 130 and give pieces of 50,
    // 80 and 30. With only 120 bytes at hand, the piece is 50 and 70 bytes wait for the second
    // middle.
    while (!cuts_.empty() && cuts_.front() <= held.size()) {
      pieces.push_back(cuts_.front() - from);
      from = cuts_.front();
      cuts_.pop_front();
    }
    // What is held ends where a packet ends: its second half has nothing more to wait for.
    if (frameAt_ == held.size() && from < held.size()) {
      pieces.push_back(held.size() - from);
      from = held.size();
    }
    // Offsets are counted from the front of `held`, so they move back by what was handed out. The
    // caller must erase exactly the sum of the pieces before the next call, or the next header is
    // looked for in the wrong place.
    frameAt_ -= from;
    for (size_t& cut : cuts_) cut -= from;
    return pieces;
  }

 private:
  size_t Next() {
    if (cut_ != Cut::Primes) return size_;
    const size_t n = kPrimes[prime_ % std::size(kPrimes)];
    ++prime_;
    return n;
  }

  Cut cut_;
  size_t size_;
  size_t prime_ = 0;
  size_t frameAt_ = 0;      // where the next packet's header starts in what is held
  std::deque<size_t> cuts_;  // the middles of packets not sent yet, in what is held
};

// State of one connection. It lives on the stack of serve, which joins the second thread before
// leaving. The counters need no lock: handshake and then serverToClient write them, and count
// reads them after the join.
struct TlsRelay::Session {
  explicit Session(const RelayConfig& config) : cutter(config) {}
  ~Session() {
    // Also frees the two memory BIOs, which the session owns since SSL_set_bio.
    if (ssl) SSL_free(ssl);
  }

  int client = -1;
  int server = -1;
  SSL* ssl = nullptr;
  std::mutex sslLock;  // the two directions take turns at the TLS session
  std::atomic<bool> clear{false};  // the login-only session is over: bytes go as they are
  bool loginOnly = false;
  RecordCutter cutter;
  long long records = 0, recordBytes = 0, handshakePackets = 0, handshakeMessages = 0;
  bool handshaken = false;
};

TlsRelay::TlsRelay(RelayConfig config) : config_(std::move(config)) {}

TlsRelay::~TlsRelay() { stop(); }

void TlsRelay::start() {
  tls_ = SSL_CTX_new(TLS_server_method());
  if (tls_ == nullptr) throw std::runtime_error("relay: no TLS context");
  // TLS 1.0 and 1.1 and SHA-1 suites are below OpenSSL's default security level.
  SSL_CTX_set_security_level(tls_, 0);
  // An empty version accepts 1.0 to 1.2; "1.0" and "1.1" pin that one version, and another
  // non-empty text pins 1.2.
  int highest = TLS1_2_VERSION;
  if (config_.version == "1.0") highest = TLS1_VERSION;
  if (config_.version == "1.1") highest = TLS1_1_VERSION;
  SSL_CTX_set_max_proto_version(tls_, highest);
  SSL_CTX_set_min_proto_version(tls_, config_.version.empty() ? TLS1_VERSION : highest);
  SSL_CTX_set_dh_auto(tls_, 1);
  // The info callback is a static function; this pointer is how it finds its relay.
  SSL_CTX_set_app_data(tls_, this);
  SSL_CTX_set_info_callback(tls_, &TlsRelay::onInfo);
  if ((!config_.ciphers.empty() && SSL_CTX_set_cipher_list(tls_, config_.ciphers.c_str()) != 1) ||
      SSL_CTX_use_certificate_chain_file(tls_, config_.tlsCert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, config_.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("relay: TLS set-up failed");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("relay: cannot listen");
  port_ = ntohs(address.sin_port);
  // Started last, as workers use `tls_` as soon as a client connects.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void TlsRelay::stop() {
  // The destructor calls stop as well, so a second call must do nothing.
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  // The accept thread must be gone before the descriptors are shut down; a connection accepted
  // later would be missed and its worker's join could hang.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard guard(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without `mutex_`, because a worker takes it on its way out to remove its descriptors
  // and add its counts.
  for (auto& worker : workers_) worker->thread.join();
  workers_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (tls_) SSL_CTX_free(tls_);
  tls_ = nullptr;
}

RelayStats TlsRelay::stats() {
  // Connections and alerts show up at once, but the record, handshake and session figures of a
  // connection are added when it ends.
  std::lock_guard guard(mutex_);
  return stats_;
}

void TlsRelay::onInfo(const SSL* ssl, int where, int value) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  auto* self = static_cast<TlsRelay*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  {
    // OpenSSL calls this from inside its own functions, so the thread may already hold `sslLock`.
    // Texts are joined in order, as in "warning close notify; fatal bad record mac".
    std::lock_guard guard(self->mutex_);
    std::string& alerts = self->stats_.alerts;
    alerts += (alerts.empty() ? "" : "; ") + std::string(SSL_alert_type_string_long(value)) + " " +
              SSL_alert_desc_string_long(value);
  }
  self->alerted_.notify_all();
}

bool TlsRelay::waitForAlert(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // An alert already recorded, even by an earlier connection, satisfies the wait at once; false
  // means the time ran out.
  return alerted_.wait_for(lock, bound, [this] { return !stats_.alerts.empty(); });
}

void TlsRelay::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard guard(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // `done` is set after serve has returned, so this join cannot wait for a thread that still
      // needs the `mutex_` held here.
      if ((*it)->done) {
        (*it)->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    ++stats_.connections;
    // Listed before the worker starts, so that stop can wake it and serve finds the entry to
    // remove.
    fds_.push_back(fd);
    auto worker = std::make_unique<Worker>();
    Worker* raw = worker.get();
    raw->thread = std::thread([this, fd, raw] {
      serve(fd);
      raw->done = true;
    });
    workers_.push_back(std::move(worker));
  }
}

void TlsRelay::count(const Session& session) {
  std::lock_guard guard(mutex_);
  stats_.records += session.records;
  stats_.recordBytes += session.recordBytes;
  stats_.handshakePackets += session.handshakePackets;
  stats_.handshakeMessages += session.handshakeMessages;
  // Without a finished handshake there is no version or cipher to report, though the packets
  // exchanged still count. The fields set below describe the session that ended last.
  if (!session.handshaken) return;
  ++stats_.sessions;
  stats_.version = SSL_get_version(session.ssl);
  stats_.cipher = SSL_get_cipher_name(session.ssl);
  stats_.loginOnly = session.loginOnly;
}

namespace {

// Relays the PRELOGIN exchange: the server is told the client supports no encryption, the
// client is answered as a TDS server that encrypts would answer it. False: the link is over.
bool RelayPrelogin(int client, int server, bool& tls, bool& loginOnly) {
  uint8_t type = 0;
  std::string payload;
  if (!ReadMessage(client, type, payload) || type != kPrelogin) return false;
  size_t at = EncryptionAt(payload);
  const uint8_t asked = at == std::string::npos ? kEncryptNotSupported : static_cast<uint8_t>(payload[at]);
  // Overwritten in place, so the table's offsets remain right.
  if (at != std::string::npos) payload[at] = static_cast<char>(kEncryptNotSupported);
  if (!SendMessage(server, kPrelogin, payload, {payload.size()})) return false;
  if (!ReadMessage(server, type, payload) || type != kReply) return false;
  at = EncryptionAt(payload);
  // On and required get full encryption, off gets login-only encryption, anything else none. The
  // server's own value is replaced unread.
  uint8_t answer = asked == kEncryptOn || asked == kEncryptRequired ? kEncryptOn
                   : asked == kEncryptOff                           ? kEncryptOff
                                                                    : kEncryptNotSupported;
  // With no option in the reply there is no place to tell the client about encryption, so the link
  // stays plain.
  if (at == std::string::npos) answer = kEncryptNotSupported;
  else payload[at] = static_cast<char>(answer);
  tls = answer != kEncryptNotSupported;
  loginOnly = answer == kEncryptOff;
  return SendMessage(client, kReply, payload, {payload.size()});
}

}  // namespace

void TlsRelay::serve(int clientFd) {
  Session s(config_);
  s.client = clientFd;
  const int one = 1;
  ::setsockopt(clientFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  s.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    std::lock_guard guard(mutex_);
    fds_.push_back(s.server);
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(static_cast<uint16_t>(config_.targetPort));
  bool tls = false;
  if (::connect(s.server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
      RelayPrelogin(s.client, s.server, tls, s.loginOnly) && (!tls || handshake(s))) {
    // Set before either thread starts: `ssl` is null here, and the clear path is what keeps both
    // directions from using it.
    if (!tls) s.clear = true;
    std::thread up([this, &s] { clientToServer(s); });
    serverToClient(s);
    up.join();
  }
  {
    std::lock_guard guard(mutex_);
    // Removed before the close, since the system may reuse a closed number and stop would then
    // shut down some other connection's socket.
    fds_.remove(s.client);
    fds_.remove(s.server);
  }
  ::close(s.client);
  ::close(s.server);
  count(s);
}

bool TlsRelay::handshake(Session& s) {
  s.ssl = SSL_new(tls_);
  // Memory BIOs keep OpenSSL off the socket, which lets the handshake bytes be unwrapped from and
  // wrapped into TDS packets here.
  SSL_set_bio(s.ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_accept_state(s.ssl);
  while (!SSL_is_init_finished(s.ssl)) {
    Packet packet;
    if (!ReadPacket(s.client, packet) || packet.type != kPrelogin) return false;
    BIO_write(SSL_get_rbio(s.ssl), packet.payload.data(), static_cast<int>(packet.payload.size()));
    const int r = SSL_do_handshake(s.ssl);
    // Wanting more input is normal when a client flight spans several packets; the flight below is
    // then empty and nothing is sent. On a real failure the loop still sends what was drained,
    // such as an alert, before giving up.
    const bool failed = r <= 0 && SSL_get_error(s.ssl, r) != SSL_ERROR_WANT_READ;
    // A flight is one PRELOGIN message (or two, split after the first one's first record),
    // cut into packets as the records are cut.
    std::string flight = Drain(s.ssl);
    std::vector<std::string> messages;
    // Applies to the first flight alone. With a first record of 74 bytes in a flight of 1500, the
    // messages are 74 and 1426 bytes.
    const size_t split = config_.splitFlight && s.handshakeMessages == 0 ? FirstRecordEnd(flight) : std::string::npos;
    if (split != std::string::npos) {
      messages.push_back(flight.substr(0, split));
      flight.erase(0, split);
    }
    if (!flight.empty()) messages.push_back(std::move(flight));
    for (const std::string& message : messages) {
      const std::vector<size_t> pieces = s.cutter.Whole(message.size(), kPreloginPayload);
      s.handshakePackets += static_cast<long long>(pieces.size());
      ++s.handshakeMessages;
      if (!SendMessage(s.client, kPrelogin, message, pieces)) return false;
    }
    if (failed) return false;
  }
  s.handshaken = true;
  return true;
}

void TlsRelay::clientToServer(Session& s) {
  // Login-only encryption ends with the last packet of LOGIN7; `login` gathers the
  // decrypted packets' headers to find it.
  std::string login;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(s.client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (s.clear) {
      if (!SendAll(s.server, buffer, static_cast<size_t>(n))) break;
      continue;
    }
    std::string plain;
    bool ended = false;
    {
      std::lock_guard guard(s.sslLock);
      BIO_write(SSL_get_rbio(s.ssl), buffer, static_cast<int>(n));
      char out[16384];
      int k;
      while ((k = SSL_read(s.ssl, out, sizeof out)) > 0) plain.append(out, static_cast<size_t>(k));
      // SSL_get_error also looks at the calling thread's error queue, so it must follow SSL_read
      // on this thread and under the same lock.
      ended = SSL_get_error(s.ssl, k) != SSL_ERROR_WANT_READ;
    }
    if (s.loginOnly) {
      login += plain;
      // Packets in order: when the one that ends LOGIN7 is whole, the session is over.
      size_t at = 0;
      // A packet is examined once it is whole; a partial one stays in `login` for the next round.
      // A LOGIN7 in packets of 4096 and 300 bytes ends the session at byte 4396, where the second
      // has the end bit.
      while (at + kHeader <= login.size() && at + BigEndian16(login.data() + at + 2) <= login.size()) {
        const bool last = login[at] == static_cast<char>(kLogin7) && (login[at + 1] & kEndOfMessage);
        at += std::max<size_t>(BigEndian16(login.data() + at + 2), kHeader);
        // Set before these bytes are forwarded below, so the server's answer to the login already
        // finds the flag and goes out unencrypted.
        if (last) s.clear = true;
      }
      login.erase(0, at);
    }
    if (!plain.empty() && !SendAll(s.server, plain.data(), plain.size())) break;
    // Reached after a close notify or a TLS failure; what was decrypted before it has been
    // forwarded. The shutdown that follows lets the server see the end of input while its
    // remaining answer can still come back.
    if (ended) break;
  }
  ::shutdown(s.server, SHUT_WR);
  ::shutdown(s.client, SHUT_RD);
}

void TlsRelay::serverToClient(Session& s) {
  std::string held;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(s.server, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (s.clear) {
      if (!SendAll(s.client, buffer, static_cast<size_t>(n))) break;
      continue;
    }
    held.append(buffer, static_cast<size_t>(n));
    std::string wire;
    {
      std::lock_guard guard(s.sslLock);
      size_t at = 0;
      for (const size_t piece : s.cutter.Stream(held)) {
        // One write per piece is what makes the cut visible to the client; a single write of all
        // the bytes would be split by OpenSSL's own limit instead.
        if (SSL_write(s.ssl, held.data() + at, static_cast<int>(piece)) <= 0) break;
        at += piece;
        ++s.records;
        s.recordBytes += static_cast<long long>(piece);
      }
      held.erase(0, at);
      // Sending happens after the lock is released, so a client slow to read does not stop the
      // other direction from decrypting.
      wire = Drain(s.ssl);
    }
    // The request is taken when there is something to damage, so a round in which the cutter held
    // everything back does not use it up. The exchange clears it, and one send is spoiled per
    // request.
    if (!wire.empty()) {
      if (const Spoil how = spoil_.exchange(Spoil::None); how != Spoil::None) SpoilLastRecord(wire, how);
    }
    if (!SendAll(s.client, wire.data(), wire.size())) break;
  }
  // The server closed: the client hears the session's end, then the close.
  if (!s.clear) {
    std::string wire;
    {
      std::lock_guard guard(s.sslLock);
      SSL_shutdown(s.ssl);
      wire = Drain(s.ssl);
    }
    SendAll(s.client, wire.data(), wire.size());
  }
  ::shutdown(s.client, SHUT_WR);
  ::shutdown(s.server, SHUT_RD);
}

}  // namespace relay
