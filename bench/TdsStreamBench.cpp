// Streaming rate of the TDS test server: a raw-socket client logs in, fills a
// 1,000,000-row table of int, bigint, float, nvarchar(50), datetime2 and
// decimal(18,4), then reads SELECT * and reports rows and bytes per second.
// The reader only frames packets, so the figure is the server's own rate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "TdsTestServer.h"

namespace {

// Speaks just enough of TDS over a blocking loopback socket to log in, run SQL batches and measure
// the replies. Login must succeed before the first batch, and each reply is read to its last
// packet before the next request goes out, because nothing else ties a reply to its request. Rows
// are never parsed: the row count comes from the DONE token that ends the message. A refused
// login, a batch that reports an error or a closed connection throws std::runtime_error, which
// main turns into exit status 1.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~RawClient() { ::close(fd_); }

  // Sends the payload as a single packet marked as the last of its message, so payload plus the
  // 8-byte header must fit the 16-bit big-endian length. An 18-byte payload gives length 26, sent
  // as 0 and 26.
  void send(uint8_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> p = {type, 1, static_cast<uint8_t>((payload.size() + 8) >> 8),
                              static_cast<uint8_t>(payload.size() + 8), 0, 0, 1, 0};
    p.insert(p.end(), payload.begin(), payload.end());
    if (::send(fd_, p.data(), p.size(), 0) != static_cast<ssize_t>(p.size())) throw std::runtime_error("send failed");
  }

  // Reads one message; keeps only its last bytes (enough for the final DONE).
  std::vector<uint8_t> readMessage(uint64_t& bytes) {
    std::vector<uint8_t> tail;
    for (;;) {
      uint8_t h[8];
      readExact(h, 8);
      // The header's length is big-endian and counts the header itself: 0x7F, 0xFF means 32767,
      // leaving 32759 bytes to read.
      size_t len = static_cast<size_t>((h[2] << 8) | h[3]) - 8;
      buf_.resize(len);
      readExact(buf_.data(), len);
      // Adds to the caller's total, headers included, so the figure is bytes on the wire.
      bytes += len + 8;
      tail.insert(tail.end(), buf_.begin(), buf_.end());
      // Trimming follows the append, so a 13-byte DONE split over two packets, say 5 bytes and 8,
      // still ends up whole in the tail.
      if (tail.size() > 64) tail.erase(tail.begin(), tail.end() - 64);
      if (h[1] & 1) return tail;
    }
  }

  void login() {
    std::vector<uint8_t> prelogin = {0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF, 16, 0, 0, 0, 0, 0, 2};
    send(0x12, prelogin);
    uint64_t n = 0;
    // This reply is read only to clear it from the stream; otherwise it would be taken for the
    // login's answer.
    readMessage(n);
    const char* user = std::getenv("TARNELL_TEST_USER");
    const char* pass = std::getenv("TARNELL_TEST_PASSWORD");
    std::u16string u = utf16(user && *user ? user : "tarnell"), p = utf16(pass && *pass ? pass : "Tarnell-Test-1");
    std::vector<uint8_t> m(94, 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&m[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&m[at], &v, 2); };
    put32(4, 0x74000004);
    put32(8, 32767);
    m[24] = 0xE0;
    m[25] = 0x03;
    // Appends the text after the 94 fixed bytes and records where it lies: the offset is in bytes,
    // the length in UTF-16 units. A first text of 7 characters gets offset 94 and length 7, and
    // the next one starts at 108.
    auto addString = [&](size_t at, const std::u16string& s, bool scramble) {
      put16(at, static_cast<uint16_t>(m.size()));
      put16(at + 2, static_cast<uint16_t>(s.size()));
      for (char16_t c : s) {
        for (uint8_t b : {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)}) {
          // Swaps the two halves of the byte, then XORs it: 0x61 becomes 0x16, then 0xB3.
          if (scramble) b = static_cast<uint8_t>(((b << 4) | (b >> 4)) ^ 0xA5);
          m.push_back(b);
        }
      }
    };
    for (size_t at : {36, 48, 52, 56, 60, 64, 68, 78, 82, 86}) addString(at, u"", false);
    addString(40, u, false);
    addString(44, p, true);
    // The total length is known only once every string has been appended.
    put32(0, static_cast<uint32_t>(m.size()));
    send(0x10, m);
    std::vector<uint8_t> reply = readMessage(n);
    // The reply must end in a 13-byte DONE whose low status byte is 0, so a set error bit there
    // counts as a refusal.
    if (reply.size() < 13 || reply[reply.size() - 13] != 0xFD || reply[reply.size() - 12] != 0)
      throw std::runtime_error("login failed");
  }

  // Sends a batch and returns the row count of its final DONE.
  uint64_t batch(const std::string& sql, uint64_t& bytes) {
    std::vector<uint8_t> payload = {22, 0, 0, 0, 18, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    for (char16_t c : utf16(sql)) {
      payload.push_back(static_cast<uint8_t>(c));
      payload.push_back(static_cast<uint8_t>(c >> 8));
    }
    // Large batches go in packets of the negotiated size.
    std::vector<uint8_t> rest = payload;
    std::vector<uint8_t> tail;
    size_t at = 0;
    uint8_t id = 1;
    while (at < rest.size()) {
      // Leaves room for the header in each packet: a 40000-byte payload goes out as 32759 and 7241
      // bytes, and only the second carries the end-of-message bit.
      size_t n = std::min<size_t>(rest.size() - at, 32767 - 8);
      bool last = at + n == rest.size();
      std::vector<uint8_t> p = {1, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>((n + 8) >> 8),
                                static_cast<uint8_t>(n + 8), 0, 0, id++, 0};
      p.insert(p.end(), rest.begin() + static_cast<long>(at), rest.begin() + static_cast<long>(at + n));
      ::send(fd_, p.data(), p.size(), 0);
      at += n;
    }
    tail = readMessage(bytes);
    if (tail.size() < 13 || tail[tail.size() - 13] != 0xFD) throw std::runtime_error("no final DONE");
    // Counted from the end of the message, the DONE has its token at 13, the little-endian status
    // at 12 and the 8-byte row count at 8. Status bit 0x02 reports an error.
    uint16_t status = static_cast<uint16_t>(tail[tail.size() - 12] | (tail[tail.size() - 11] << 8));
    if (status & 0x02) throw std::runtime_error("the batch failed: " + sql.substr(0, 80));
    uint64_t count = 0;
    std::memcpy(&count, &tail[tail.size() - 8], 8);
    return count;
  }

 private:
  // Widens byte by byte without decoding UTF-8, so the text has to be ASCII.
  static std::u16string utf16(const std::string& s) { return std::u16string(s.begin(), s.end()); }
  // recv may return less than asked for, so this loops until n bytes have arrived; an orderly
  // close in between is an error too.
  void readExact(uint8_t* p, size_t n) {
    while (n) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) throw std::runtime_error("connection closed");
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  int fd_;
  std::vector<uint8_t> buf_;
};

}  // namespace

int main(int argc, char** argv) {
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  tds::ServerConfig config = tds::ServerConfig::fromEnvironment();
  if (argc > 2) config.databases.push_back({"tarnell", argv[2]});
  tds::TdsTestServer server(config);
  server.start();
  try {
    RawClient c(server.port());
    c.login();
    uint64_t ignored = 0;
    c.batch("CREATE TABLE big (i int, b bigint, f float, s nvarchar(50), d datetime2, m decimal(18,4))", ignored);
    // The recursive query yields x from 1 to rows. For x = 12345 the fraction of the time is
    // 0012345 and the decimal is 12345.2345. The seed row is there even when rows is 0, so the
    // count check below then fails.
    c.batch("INSERT INTO big SELECT x, x * 1000003, x * 0.25, 'row number ' || x, "
            "'2024-01-01 12:34:56.' || printf('%07d', x % 10000000), printf('%d.%04d', x, x % 10000) "
            "FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(rows) +
                ") SELECT x FROM n)",
            ignored);
    // A separate counter keeps the setup batches out of the figure; the clock likewise covers only
    // the SELECT, from sending it to its last packet.
    uint64_t bytes = 0;
    auto start = std::chrono::steady_clock::now();
    uint64_t count = c.batch("SELECT i, b, f, s, d, m FROM big", bytes);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("rows %llu in %.2f s: %.0f rows/s, %.1f MB/s (%llu bytes on the wire)\n",
                static_cast<unsigned long long>(count), secs, static_cast<double>(count) / secs,
                static_cast<double>(bytes) / secs / 1e6, static_cast<unsigned long long>(bytes));
    // The figures are printed first, so a wrong row count still shows them before the run fails.
    if (count != static_cast<uint64_t>(rows)) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tds_stream_bench: %s\n", e.what());
    return 1;
  }
  server.stop();
  return 0;
}
