/*
 * Carries TDS messages over a client socket, in the clear or under TLS. Incoming packets are
 * joined into one message by readMessage, which draws bytes through readExact; outgoing payload
 * gathers in a buffer that flushFull and endMessage cut into packets, and these go to the socket
 * or, under MARS, to the multiplexer. OpenSSL works on memory buffers only, so the channel does
 * the socket input and output itself and can notice a stopping server while it waits. An attention
 * that arrives during a response is kept as a flag until the next readMessage.
 */
#include "TdsChannel.h"

#include "SmpMux.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace tds {

namespace {
constexpr size_t kHeader = 8;
constexpr uint32_t kMaxPacket = 32767;
// A client that never ends its message must not eat the machine's memory.
constexpr size_t kMaxMessage = 256u << 20;
}  // namespace

bool TdsChannel::pollReadable(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  // An interrupted poll is not an error: it returns false like a timeout, and the read loops
  // simply try again.
  if (r < 0 && errno != EINTR) throw ConnectionClosed("poll failed");
  if (stopping_) throw ConnectionClosed("server stopping");
  return r > 0;
}

TdsChannel::~TdsChannel() { stopTls(); }

void TdsChannel::readExact(uint8_t* p, size_t n) {
  // Pushed-back bytes are handed out first, before the socket or the TLS session is asked for
  // more.
  while (n > 0 && !pushback_.empty()) {
    *p++ = pushback_.front();
    pushback_.erase(pushback_.begin());
    --n;
  }
  if (!tlsActive_) {
    readSocket(p, n);
    return;
  }
  size_t got = 0;
  while (got < n) {
    const int r = SSL_read(tls_, p + got, static_cast<int>(n - got));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    // WANT_READ means that the memory buffer holds no complete record yet. More encrypted bytes
    // are then fetched, and what lies beyond the current record stays in the buffer for later
    // reads.
    if (SSL_get_error(tls_, r) != SSL_ERROR_WANT_READ) throw ConnectionClosed("TLS session ended");
    uint8_t buffer[16384];
    const size_t k = readSocketSome(buffer, sizeof buffer);
    BIO_write(SSL_get_rbio(tls_), buffer, static_cast<int>(k));
  }
}

// Returns after the first successful receive with at least one byte, unlike readSocket, which
// fills the whole request. TLS needs this, since the size of the next record is not known here.
size_t TdsChannel::readSocketSome(uint8_t* p, size_t n) {
  for (;;) {
    if (!pollReadable(200)) continue;
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r == 0) throw ConnectionClosed("closed by client");
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw ConnectionClosed("receive failed");
    }
    return static_cast<size_t>(r);
  }
}

void TdsChannel::readSocket(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    // Wake up now and then so that a stopping server is noticed.
    if (!pollReadable(200)) continue;
    ssize_t r = ::recv(fd_, p + got, n - got, 0);
    if (r == 0) throw ConnectionClosed("closed by client");
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw ConnectionClosed("receive failed");
    }
    got += static_cast<size_t>(r);
  }
}

Message TdsChannel::readMessage() {
  Message m;
  // A remembered attention is delivered once, as a message without payload, before anything new is
  // read.
  if (attention_) {
    attention_ = false;
    m.type = kAttention;
    return m;
  }
  bool first = true;
  for (;;) {
    uint8_t h[kHeader];
    readExact(h, kHeader);
    // The length is big-endian and includes the header: bytes 01 10 mean 272, so 264 bytes of
    // payload follow.
    size_t len = static_cast<size_t>((h[2] << 8) | h[3]);
    if (len < kHeader || len > kMaxPacket + 1)
      throw ProtocolError("packet length " + std::to_string(len) + " outside 8.." +
                          std::to_string(kMaxPacket));
    if (first) {
      m.type = h[0];
      m.firstStatus = h[1];
      first = false;
    } else if (h[0] != m.type) {
      throw ProtocolError("packet type changed inside a message");
    }
    size_t at = m.payload.size();
    // Checked before the buffer grows, so an oversized message is refused before memory is taken
    // for it.
    if (at + len > kMaxMessage) throw ProtocolError("request larger than " + std::to_string(kMaxMessage) + " bytes");
    m.payload.resize(at + len - kHeader);
    readExact(m.payload.data() + at, len - kHeader);
    if (h[1] & kEndOfMessage) break;
  }
  return m;
}

void TdsChannel::checkForAttention(int timeoutMs) {
  // Under MARS a response is produced whole and queued; an attention comes
  // to the multiplexer as a request of its own.
  if (mux_ != nullptr) return;
  // With an attention already pending nothing may be read, because readMessage would hand back the
  // flag and clear it.
  if (attention_ || !pollReadable(timeoutMs)) return;
  Message m = readMessage();
  if (m.type != kAttention)
    throw ProtocolError("a new request arrived while the previous one was still running");
  attention_ = true;
}

bool TdsChannel::waitForAttention(int timeoutMs) {
  if (mux_ != nullptr) {
    // Nothing can come in while a MARS response is produced: just wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  checkForAttention(timeoutMs);
  return attention_;
}

void TdsChannel::sendRaw(const uint8_t* p, size_t n) {
  if (mux_ != nullptr) {
    mux_->send(sid_, p, n);
    return;
  }
  wireWrite(p, n);
}

void TdsChannel::wireWrite(const uint8_t* p, size_t n) {
  if (!tlsActive_) {
    sendSocket(p, n);
    return;
  }
  // The write goes to a memory buffer, so the encrypted records must be drained and sent right
  // after it.
  if (SSL_write(tls_, p, static_cast<int>(n)) <= 0) throw ConnectionClosed("TLS write failed");
  const Bytes records = drainTls();
  sendSocket(records.data(), records.size());
}

Bytes TdsChannel::drainTls() {
  Bytes out;
  uint8_t buffer[16384];
  int k;
  while ((k = BIO_read(SSL_get_wbio(tls_), buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + k);
  return out;
}

// Runs the handshake inside PRELOGIN messages. tlsActive_ stays false until the loop ends, so
// readMessage and endMessage still move plain packets; set earlier, it would send the handshake
// through the unfinished session.
void TdsChannel::startTls(SSL_CTX* context) {
  tls_ = SSL_new(context);
  // TLS inside PRELOGIN stops at 1.2, as SQL Server's does: a TLS 1.3 server writes its
  // session tickets after the client's last handshake packet, where TDS has no PRELOGIN
  // exchange left to carry them, and both sides would wait. A client asking for 1.3 gets 1.2.
  const long highest = SSL_get_max_proto_version(tls_);
  if (highest == 0 || highest > TLS1_2_VERSION) SSL_set_max_proto_version(tls_, TLS1_2_VERSION);
  // The session takes ownership of both buffers, so SSL_free in stopTls releases them too.
  SSL_set_bio(tls_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_accept_state(tls_);
  while (!SSL_is_init_finished(tls_)) {
    Message m = readMessage();
    if (m.type != kPrelogin) throw ProtocolError("expected the TLS handshake in a PRELOGIN message");
    BIO_write(SSL_get_rbio(tls_), m.payload.data(), static_cast<int>(m.payload.size()));
    const int r = SSL_do_handshake(tls_);
    const bool failed = r <= 0 && SSL_get_error(tls_, r) != SSL_ERROR_WANT_READ;
    // Records are sent even when the handshake failed, so that the client gets the TLS alert
    // before the exception ends the exchange.
    const Bytes records = drainTls();
    if (!records.empty()) {
      // endMessage puts responseType_ into the packet header, so it is switched for this one
      // message and then set back.
      responseType_ = kPrelogin;
      out_.raw(records);
      endMessage();
      responseType_ = kTabularResult;
    }
    if (failed) throw ProtocolError("TLS handshake failed");
  }
  tlsActive_ = true;
}

// Here the TLS records travel directly on the socket, without TDS packets around them, and the
// protocol ceiling stays as the context has it.
void TdsChannel::startStreamTls(SSL_CTX* context) {
  tls_ = SSL_new(context);
  SSL_set_bio(tls_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_accept_state(tls_);
  while (!SSL_is_init_finished(tls_)) {
    const int r = SSL_do_handshake(tls_);
    const bool failed = r <= 0 && SSL_get_error(tls_, r) != SSL_ERROR_WANT_READ;
    const Bytes records = drainTls();
    if (!records.empty()) sendSocket(records.data(), records.size());
    if (failed) throw ProtocolError("TLS handshake failed");
    // Leaves before the next read: after the last handshake step the client may be waiting for the
    // server, and a read would block.
    if (SSL_is_init_finished(tls_)) break;
    uint8_t buffer[16384];
    const size_t k = readSocketSome(buffer, sizeof buffer);
    BIO_write(SSL_get_rbio(tls_), buffer, static_cast<int>(k));
  }
  tlsActive_ = true;
}

std::string TdsChannel::tlsVersion() const { return tls_ ? SSL_get_version(tls_) : ""; }

void TdsChannel::sendCloseNotify() {
  if (!tlsActive_) return;
  SSL_shutdown(tls_);
  const Bytes records = drainTls();
  sendSocket(records.data(), records.size());
}

void TdsChannel::stopTls() {
  // Clearing the pointer lets the destructor run after an explicit call without freeing the
  // session twice.
  tlsActive_ = false;
  if (tls_) SSL_free(tls_);
  tls_ = nullptr;
}

SSL_CTX* NewTlsServerContext(const std::string& certFile, const std::string& keyFile, const std::string& maxVersion,
                             const std::string& ciphers) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!maxVersion.empty()) {
    // Any non-empty text other than "1.0" or "1.1" selects TLS 1.2; an empty one leaves the
    // library's ceiling. The caller owns the returned context.
    const int version = maxVersion == "1.0" ? TLS1_VERSION : maxVersion == "1.1" ? TLS1_1_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_max_proto_version(context, version);
    // Newer OpenSSL releases refuse TLS 1.0 and 1.1 at higher security levels.
    if (version < TLS1_2_VERSION) SSL_CTX_set_security_level(context, 0);
  }
  if (SSL_CTX_use_certificate_chain_file(context, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("cannot load the TLS certificate or key");
  }
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(context, ciphers.c_str()) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("cannot use the cipher list " + ciphers);
  }
  return context;
}

void TdsChannel::sendSocket(const uint8_t* p, size_t n) {
  bool closeNow = false;
  // A negative closeAfter_ means no limit. With 10 left, a write of 4 leaves 6; a following write
  // of 8 is cut to 6, then the connection is shut down and ConnectionClosed is thrown. Under TLS
  // the encrypted bytes are counted.
  if (closeAfter_ >= 0 && static_cast<long long>(n) >= closeAfter_) {
    n = static_cast<size_t>(closeAfter_);
    closeNow = true;
  }
  size_t sent = 0;
  while (sent < n) {
    ssize_t r = ::send(fd_, p + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ConnectionClosed("send failed");
    }
    sent += static_cast<size_t>(r);
  }
  if (closeAfter_ >= 0) closeAfter_ -= static_cast<long long>(n);
  if (closeNow) {
    ::shutdown(fd_, SHUT_RDWR);
    throw ConnectionClosed("closed after the scripted byte count");
  }
}

// The payload may be at most 32760 bytes, so that it fits the local array together with the
// header.
void TdsChannel::sendPacket(const uint8_t* payload, size_t n, bool last) {
  uint8_t packet[kMaxPacket + 1];
  size_t len = n + kHeader;
  packet[0] = responseType_;
  packet[1] = last ? kEndOfMessage : 0;
  packet[2] = static_cast<uint8_t>(len >> 8);
  packet[3] = static_cast<uint8_t>(len);
  packet[4] = 0;
  packet[5] = 0;
  packet[6] = packetId_++;
  packet[7] = 0;
  std::memcpy(packet + kHeader, payload, n);
  sendRaw(packet, len);
}

bool TdsChannel::flushFull() {
  size_t room = payloadLimit_ ? payloadLimit_ : packetSize_ - kHeader;
  Bytes& b = out_.bytes();
  size_t at = 0;
  // The comparison is strict, so a buffer of exactly one packet is held back and endMessage has
  // data for the last packet. With room for 4088, 10000 bytes send two packets and leave 1824.
  while (b.size() - at > room) {
    sendPacket(b.data() + at, room, false);
    at += room;
  }
  if (at) {
    b.erase(b.begin(), b.begin() + static_cast<long>(at));
    checkForAttention(0);  // once per packet sent, not per row
  }
  // Tells the producer of the response whether the client has asked to cancel.
  return attention_;
}

void TdsChannel::endMessage() {
  size_t room = payloadLimit_ ? payloadLimit_ : packetSize_ - kHeader;
  Bytes& b = out_.bytes();
  size_t at = 0;
  while (b.size() - at > room) {
    sendPacket(b.data() + at, room, false);
    at += room;
  }
  // Sent even when the buffer is empty, as a bare header, because the client needs a packet with
  // the end-of-message bit.
  sendPacket(b.data() + at, b.size() - at, true);
  b.clear();
  packetId_ = 1;
}

}  // namespace tds
