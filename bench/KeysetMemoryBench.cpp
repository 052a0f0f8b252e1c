// Memory of a keyset-driven cursor: a TDS record set over a table of
// 1,000,000 rows (an int key and a 200-character text) is opened either
// static (every row read whole at open) or in smart fetch as a keyset-driven
// cursor opens it (the keys at open, full rows by key as they are read,
// kept), or as a dynamic cursor opens it (a single live block), and then
// walked to its end. The peak resident size is printed after the open and
// after the walk. Run one mode per process: the peak never falls.
//
//   bench_keyset_memory [static|keyset|dynamic] [rows] [fetch rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "TestServerConnection.h"
#include "core/KdProps.h"
#include "sqlserver/MSSQLGenerator.h"
#include "sqlserver/TdsRecordSet.h"

using namespace tarnell;
using tarnell::bench::PeakRssMB;

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "keyset";
  const long rows = argc > 2 ? std::atol(argv[2]) : 1'000'000;
  const int fetchRows = argc > 3 ? std::atoi(argv[3]) : 100;
  if (mode != "static" && mode != "keyset" && mode != "dynamic") {
    std::fprintf(stderr, "usage: %s [static|keyset|dynamic] [rows] [fetch rows]\n", argv[0]);
    return 2;
  }
  tds::TdsTestServer server(tds::ServerConfig::fromEnvironment());
  server.start();
  TMSSQLConnection connection;
  bench::ConnectToTestServer(connection, server);
  connection.ExecCommand(u"CREATE TABLE keyset_bench (n int PRIMARY KEY, s nvarchar(200))");
  // Row 1, then the table doubled until it holds `rows` rows.
  connection.ExecCommand(Utf8ToUtf16("INSERT INTO keyset_bench VALUES (1, '" + std::string(200, 'x') + "')"));
  for (long count = 1; count < rows; count *= 2)
    connection.ExecCommand(Utf8ToUtf16("INSERT INTO keyset_bench SELECT n + " + std::to_string(count) +
                                       ", s FROM keyset_bench WHERE n <= " + std::to_string(rows - count)));

  TTDS7RecordSet rs;
  TCustomMSSQLGenerator generator(&NewGeneratorServiceOf<TRecordSetGeneratorService>);
  generator.SetIRecordSet(&rs);
  rs.SQLGenerator = &generator;
  rs.SetConnection(&connection);
  // As the ODBC statement keeps them: text in heap buffers of its own length.
  rs.SetProp(propFlatBuffers, false);
  rs.SetProp(propFetchRows, int32_t(fetchRows));
  rs.SetSQL(u"SELECT n, s FROM keyset_bench ORDER BY n");
  if (mode != "static") {
    rs.SetSmartFetchState(TSmartFetchState::sfMetaInfo);
    rs.SetProp(propLiveBlockOnSmartFetch, mode == "dynamic");
    rs.KeepVanishedRecords = mode == "keyset";
  }
  std::printf("%s, %ld rows, FetchRows %d, peak RSS before open %.1f MB\n", mode.c_str(), rows, fetchRows,
              PeakRssMB());
  auto start = std::chrono::steady_clock::now();
  rs.Open();
  std::printf("  open: %.2f s, %d records, peak RSS %.1f MB\n", Since(start), rs.RecordCount(), PeakRssMB());

  start = std::chrono::steady_clock::now();
  std::unique_ptr<uint8_t[]> rec(rs.AllocRecBuf());
  const TFieldDesc& s = *rs.Fields()[1];
  long seen = 0, text = 0;
  for (rs.GetNextRecord(rec.get()); !rs.Eof(); rs.GetNextRecord(rec.get())) {
    if (!rs.GetNull(s, rec.get())) ++text;
    ++seen;
  }
  const double seconds = Since(start);
  std::printf("  walk: %ld rows (%ld with text) in %.2f s, %.0f rows/s, peak RSS %.1f MB\n", seen, text, seconds,
              double(seen) / seconds, PeakRssMB());
  rs.Close();
  server.stop();
  return seen == rows && text == rows ? 0 : 1;
}
