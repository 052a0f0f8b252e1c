// A TLS-terminating relay in front of the TDS test server, on OpenSSL's
// library: it runs the server side of the client's TLS session (the handshake
// inside PRELOGIN packets, as a TDS server runs it), speaks to the server in
// clear, and encrypts what the server sends in records of chosen sizes, which
// need not line up with TDS packets: a record may hold one byte, the end of one
// packet and the start of the next, or several packets. Test infrastructure:
// it shares no code with the driver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace relay {

// How the server's bytes are cut into records (and the relay's handshake
// flights into PRELOGIN packets).
enum class Cut : uint8_t {
  Fixed,       // pieces of `size` bytes, the last of what has come shorter
  Primes,      // pieces of 2, 3, 5, 7, 11, ... 16381 bytes in turn
  HalfPacket,  // each record ends in the middle of a packet (TDS or MARS): the second
               // half of one and the first half of the next share a record
};

// How the relay spoils a record of the server's stream, so that it fails the client's check.
enum class Spoil : uint8_t {
  None,
  Mac,      // one bit of the fragment's first block (the IV or nonce, or the first ciphertext block)
  Padding,  // the last byte of the block before the last one: a CBC record's padding length
  Short,    // the fragment cut to one byte, shorter than any a cipher makes
  Overflow, // the fragment filled up to 2^14 + 2049 bytes, one more than a record may carry
};

struct RelayConfig {
  int targetPort = 0;           // the TDS server on 127.0.0.1
  std::string tlsCert, tlsKey;  // PEM files
  std::string version;          // "1.0", "1.1" or "1.2": that version alone (empty: up to 1.2)
  std::string ciphers;          // an OpenSSL cipher list (empty: OpenSSL's default)
  Cut cut = Cut::Fixed;
  int size = 16384;             // Fixed: bytes a record
  // The server's first flight as two PRELOGIN messages: its first record (the ServerHello)
  // as one, each with the end-of-message bit, the rest of the flight as the next.
  bool splitFlight = false;
};

// What the tests read back.
struct RelayStats {
  int connections = 0;
  int sessions = 0;               // TLS handshakes completed
  long long records = 0;          // records of server bytes sent to clients
  long long recordBytes = 0;      // the server bytes they carried
  long long handshakePackets = 0; // PRELOGIN packets of the relay's handshake flights
  long long handshakeMessages = 0;  // and the PRELOGIN messages they made
  std::string version, cipher;    // of the last session
  bool loginOnly = false;         // the last session encrypted the login alone
  std::string alerts;             // the alerts clients sent ("fatal bad record mac; ..."), as OpenSSL names them
};

class TlsRelay {
 public:
  explicit TlsRelay(RelayConfig config);
  ~TlsRelay();
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  // Listens on 127.0.0.1 at a port the system picks; throws when it cannot.
  void start();
  void stop();
  int port() const { return port_; }
  RelayStats stats();
  // The next record of the server's stream sent to a client is spoiled as `how` says.
  void spoilNext(Spoil how) { spoil_ = how; }
  // Waits until a client has sent an alert, at most `bound`; whether one came.
  bool waitForAlert(std::chrono::milliseconds bound);

 private:
  struct Session;
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void serve(int clientFd);
  // The server side of the client's handshake, its flights in PRELOGIN messages.
  bool handshake(Session& session);
  // Decrypts what the client sends and passes it on in clear.
  void clientToServer(Session& session);
  // Encrypts what the server sends in records cut as configured.
  void serverToClient(Session& session);
  void count(const Session& session);
  // The TLS library's report of an alert the client sent.
  static void onInfo(const SSL* ssl, int where, int value);

  RelayConfig config_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<Spoil> spoil_{Spoil::None};
  std::condition_variable alerted_;
  std::thread acceptThread_;
  std::mutex mutex_;  // guards everything below
  std::list<std::unique_ptr<Worker>> workers_;
  std::list<int> fds_;  // every open socket of a session, shut down by stop
  RelayStats stats_;
};

}  // namespace relay
