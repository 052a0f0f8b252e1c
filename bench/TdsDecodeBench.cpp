// Decode rate of the token reader over a recorded response held in memory.
//
// The test server fills a table of int, bigint, float, nvarchar(50),
// datetime2 and decimal(18,4) (1,000,000 rows by default); our client logs
// in, selects it and records the response's wire bytes (32767-byte packets).
// Then, with no socket in the way, three loops run over the same bytes:
//   raw walk  - joins the packet payloads and steps over every token and
//               value by its length prefix: the limit of any reader;
//   reader    - the context's token loop and ReadRow into value cells;
//   decode    - the reader plus every value decoded into its internal form
//               (integers, double, UTF-16 text, SQL time
//               stamp, currency in integer arithmetic).
// The figures are printed as rows/s and as a ratio to the raw walk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "TdsTestServer.h"
#include "unit/sqlserver/TdsResponseBuilder.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// A TDS 7 protocol over the real transport that keeps a copy of what it reads.
class RecordingProtocol : public TTDS7Protocol {
 public:
  int ReadFromVio(uint8_t* buffer, int offset, int count) override {
    const int n = TTDS7Protocol::ReadFromVio(buffer, offset, count);
    if (recording && n > 0) wire.insert(wire.end(), buffer + offset, buffer + offset + n);
    return n;
  }
  bool recording = false;
  Bytes wire;
};

Bytes RecordSelect(int port, long rows) {
  RecordingProtocol protocol;
  protocol.CreateVio(u"127.0.0.1", port, nullptr, nullptr, nullptr, TIPVersion::ivIPv4);
  protocol.SetPacketSize(32767);
  TTDSConnectionSettings settings;
  const char* user = std::getenv("TARNELL_TEST_USER");
  const char* password = std::getenv("TARNELL_TEST_PASSWORD");
  settings.Username = Utf8ToUtf16(user && *user ? user : "tarnell");
  settings.Password = Utf8ToUtf16(password && *password ? password : "Tarnell-Test-1");
  settings.HostName = u"127.0.0.1";
  protocol.Connect(
      settings, false, nullptr,
      [](const std::vector<TTDSServerErrorContext>& m, void*) { throw ETDSError::FromServerMessages(m); },
      [](int32_t, const WideString&, void*) {});
  TTDS7CommandContext context(&protocol);
  auto batch = [&](const std::string& sql) {
    WriteBatch(context, Utf8ToUtf16(sql));
    context.SendPacket(TdsPacketType::SQLBatch, 0);
  };
  batch("CREATE TABLE big (i int, b bigint, f float, s nvarchar(50), d datetime2, m decimal(18,4))");
  context.ReadResponse();
  batch("INSERT INTO big SELECT x, x * 1000003, x * 0.25, 'row number ' || x, "
        "'2024-01-01 12:34:56.' || printf('%07d', x % 10000000), printf('%d.%04d', x, x % 10000) "
        "FROM (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
        std::to_string(rows) + ") SELECT x FROM n)");
  context.ReadResponse();
  batch("SELECT i, b, f, s, d, m FROM big");
  protocol.recording = true;
  context.FlushResponse();
  return std::move(protocol.wire);
}

// ---- the raw walk ----

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Joins the payloads as any reader must, then steps over the tokens: the
// column metadata (this table's types only), rows by their length prefixes,
// DONE tokens and length-prefixed tokens. Answers the number of rows.
uint64_t RawWalk(const Bytes& wire, Bytes& payload) {
  payload.clear();
  for (size_t at = 0; at + 8 <= wire.size();) {
    const size_t length = (wire[at + 2] << 8) | wire[at + 3];
    payload.insert(payload.end(), wire.begin() + at + 8, wire.begin() + at + length);
    at += length;
  }
  const uint8_t* p = payload.data();
  const uint8_t* end = p + payload.size();
  std::vector<int> prefix;  // length-prefix bytes per column
  uint64_t rows = 0;
  while (p < end) {
    const uint8_t token = *p++;
    if (token == 0x81) {
      const uint16_t count = Word(p);
      p += 2;
      prefix.clear();
      for (uint16_t i = 0; i < count; ++i) {
        p += 6;  // user type, flags
        const uint8_t type = *p++;
        if (type == 0xE7) {
          p += 7;  // length, collation
          prefix.push_back(2);
        } else {
          p += type == 0x6A || type == 0x6C ? 3 : 1;
          prefix.push_back(1);
        }
        p += 1 + 2 * *p;  // name
      }
    } else if (token == 0xD1) {
      for (int bytes : prefix) p += bytes == 1 ? 1 + p[0] : 2 + Word(p);
      ++rows;
    } else if (token >= 0xFD) {
      p += 12;
    } else {
      p += 2 + Word(p);
    }
  }
  return rows;
}

// ---- the reader ----

struct Totals {
  uint64_t rows = 0;
  int64_t sum = 0;  // keeps the decoded values alive
};

Totals ReadAll(const Bytes& wire, bool decode) {
  ReplayProtocol protocol;
  protocol.LoadWire(&wire);
  TTDS7CommandContext context(&protocol);
  StartRequest(context);
  context.ReadResponseUntilRows();
  std::vector<TTDSCellValue> cells;
  Totals totals;
  while (context.ReadRow(cells)) {
    ++totals.rows;
    if (!decode) continue;
    const auto& f = context.Fields;
    int32_t i;
    int64_t b;
    double d;
    std::memcpy(&i, cells[0].Buf.data(), 4);
    std::memcpy(&b, cells[1].Buf.data(), 8);
    std::memcpy(&d, cells[2].Buf.data(), 8);
    const WideString text = context.GetWideStringFromRow(f[3], cells[3].Buf.data(), cells[3].Buf.size());
    const auto len = static_cast<int64_t>(text.size() * 2);
    TSQLTimeStamp stamp;
    TTDSCommandContext::GetSQLTimeStampFromRow(f[4].TdsFieldType, f[4].Scale, stamp, cells[4].Buf.data(),
                                               cells[4].Buf.size());
    const int64_t money =
        TTDSCommandContext::GetDBNumericAsBcdFromRow(f[5].Precision, f[5].Scale, cells[5].Buf.size(), cells[5].Buf.data());
    totals.sum += i + b + static_cast<int64_t>(d) + len + stamp.Fractions + money;
  }
  if (!protocol.AllRead()) throw std::runtime_error("the reader stopped before the end of the response");
  return totals;
}

template <class F>
double BestSeconds(int repeats, F&& run) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  try {
    tds::TdsTestServer server(tds::ServerConfig::fromEnvironment());
    server.start();
    const Bytes wire = RecordSelect(server.port(), rows);
    server.stop();
    std::printf("recorded %ld rows: %.1f MB on the wire\n", rows, static_cast<double>(wire.size()) / 1e6);

    Bytes payload;
    uint64_t walked = 0;
    const double raw = BestSeconds(repeats, [&] { walked = RawWalk(wire, payload); });
    Totals read, decoded;
    const double reader = BestSeconds(repeats, [&] { read = ReadAll(wire, false); });
    const double decoder = BestSeconds(repeats, [&] { decoded = ReadAll(wire, true); });
    if (walked != static_cast<uint64_t>(rows) || read.rows != walked || decoded.rows != walked)
      throw std::runtime_error("row counts differ");
    auto report = [&](const char* name, double seconds) {
      std::printf("%-10s %7.3f s  %11.0f rows/s  %7.1f MB/s  %6.2fx the raw walk's time\n", name, seconds,
                  static_cast<double>(rows) / seconds, static_cast<double>(wire.size()) / seconds / 1e6, seconds / raw);
    };
    report("raw walk", raw);
    report("reader", reader);
    report("decode", decoder);
    std::printf("(checksum %lld)\n", static_cast<long long>(decoded.sum));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tds_decode: %s\n", e.what());
    return 1;
  }
  return 0;
}
