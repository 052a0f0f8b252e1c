// TDS packets over one client socket: whole request messages in, a response
// message out in packets of the negotiated size, and the attention signal
// noticed while a response is being produced.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "TdsBuffer.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tds {

enum PacketType : uint8_t {
  kSqlBatch = 0x01,
  kRpc = 0x03,
  kTabularResult = 0x04,
  kAttention = 0x06,
  kBulkLoad = 0x07,
  kTransactionManager = 0x0E,
  kLogin7 = 0x10,
  kSspi = 0x11,
  kPrelogin = 0x12,
};

enum PacketStatus : uint8_t {
  kEndOfMessage = 0x01,
  kIgnore = 0x02,
  kResetConnection = 0x08,
  kResetConnectionSkipTran = 0x10,
};

struct Message {
  uint8_t type = 0;
  uint8_t firstStatus = 0;  // status byte of the first packet (reset-connection bits)
  Bytes payload;
};

// The connection was closed, or the server is stopping: the session ends.
class ConnectionClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SmpMux;

class TdsChannel {
 public:
  TdsChannel(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  int fd() const { return fd_; }
  bool stopping() const { return stopping_; }
  uint32_t packetSize() const { return packetSize_; }
  void setPacketSize(uint32_t size) { packetSize_ = size; }

  // Reads one whole message. A pending attention signal is reported as a
  // message of type kAttention. Throws ConnectionClosed at end of stream.
  Message readMessage();

  // Response output: the payload is gathered in out() and sent in packets.
  TdsWriter& out() { return out_; }
  // Sends every full packet gathered so far (status 0) and looks for an
  // attention signal from the client; returns true once one has arrived.
  bool flushFull();
  // Sends what is left with the end-of-message bit.
  void endMessage();
  // Forgets the response bytes not sent yet (after an attention).
  void dropUnsent() { out_.clear(); }

  // Waits up to timeoutMs for an attention signal; true when one arrived.
  bool waitForAttention(int timeoutMs);
  bool attentionReceived() const { return attention_; }
  void clearAttention() { attention_ = false; }

  // TLS inside TDS: runs the server side of the handshake over PRELOGIN messages
  // (the client's records in its PRELOGIN packets, ours in PRELOGIN responses); from then
  // on every byte in and out is a TLS record until stopTls (login-only encryption).
  void startTls(SSL_CTX* context);
  // TLS from the first byte (a TLS-terminating front): the handshake runs on the bare
  // socket, then every byte in and out is a TLS record.
  void startStreamTls(SSL_CTX* context);
  void stopTls();
  // A TLS session's graceful end: its close_notify goes before the socket closes.
  void sendCloseNotify();
  bool tlsActive() const { return tlsActive_; }
  // The negotiated protocol ("TLSv1.2"), empty without TLS.
  std::string tlsVersion() const;
  ~TdsChannel();

  // MARS: the response packets go to this session of the multiplexer, which
  // also brings the attention; null for a plain connection.
  void useMux(SmpMux* mux, uint16_t sid) {
    mux_ = mux;
    sid_ = sid;
  }
  // The bytes under the TDS packets (through TLS when it is on), for the multiplexer.
  void wireRead(uint8_t* p, size_t n) { readExact(p, n); }
  void wireWrite(const uint8_t* p, size_t n);
  // A byte read ahead (to tell SMP from TDS) is read again first.
  void unread(uint8_t b) { pushback_.push_back(b); }
  uint8_t readByte() {
    uint8_t b = 0;
    readExact(&b, 1);
    return b;
  }

  // Raw writes for the fault-injection mode. closeAfter limits the bytes that
  // may still go out (negative = no limit); the connection is shut when it is reached.
  void sendRaw(const uint8_t* p, size_t n);
  void setCloseAfter(long long bytes) { closeAfter_ = bytes; }
  // Largest payload per packet (0 = the negotiated packet size less the header).
  void setPayloadLimit(size_t n) { payloadLimit_ = n; }

 private:
  void readExact(uint8_t* p, size_t n);
  void readSocket(uint8_t* p, size_t n);
  size_t readSocketSome(uint8_t* p, size_t n);
  void sendSocket(const uint8_t* p, size_t n);
  // The bytes TLS produced (records to send).
  Bytes drainTls();
  void sendPacket(const uint8_t* payload, size_t n, bool last);
  bool pollReadable(int timeoutMs);
  void checkForAttention(int timeoutMs);

  int fd_;
  const std::atomic<bool>& stopping_;
  uint32_t packetSize_ = 4096;
  uint8_t packetId_ = 1;
  TdsWriter out_;
  bool attention_ = false;
  long long closeAfter_ = -1;
  size_t payloadLimit_ = 0;
  uint8_t responseType_ = kTabularResult;
  SmpMux* mux_ = nullptr;
  uint16_t sid_ = 0;
  Bytes pushback_;
  SSL* tls_ = nullptr;
  bool tlsActive_ = false;
};

// A server context with the certificate chain and key of these PEM files, protocols up to
// maxVersion ("1.0", "1.1", "1.2"; empty: OpenSSL's default), at security level 0 when an old
// version is asked for, the cipher suites below TLS 1.3 of `ciphers` (OpenSSL's list syntax;
// empty: its default). Throws std::runtime_error when the files or the list do not load.
SSL_CTX* NewTlsServerContext(const std::string& certFile, const std::string& keyFile, const std::string& maxVersion,
                             const std::string& ciphers);

}  // namespace tds
