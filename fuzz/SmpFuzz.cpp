// The MARS session layer's receiving side over a hostile server.
//
// Input: the bytes the server sends, as they stand. Two sessions are open;
// the client reads them in turn (session 0, then 1, ...), 7 bytes at a time,
// and after every read sends 5 bytes of DATA on the session it read, as a
// client answering as it goes would. A read of nothing means the session
// ended; the end of the input is the transport's end. Every refusal (an
// ESMPError) ends the connection.
#include <algorithm>

#include "fuzz/FuzzTarget.h"
#include "sqlserver/TdsSMPProtocol.h"

namespace tarnell::fuzz {
namespace {

void Run(const uint8_t* data, size_t size) {
  size_t at = 0;
  TSMPProtocol smp([](const uint8_t*, int, int count) { return count; },
                   [&](uint8_t* buffer, int offset, int count) {
                     const size_t n = std::min(size - at, static_cast<size_t>(count));
                     std::copy(data + at, data + at + n, buffer + offset);
                     at += n;
                     return static_cast<int>(n);
                   });
  try {
    smp.StartNewSession();
    smp.StartNewSession();
    bool open[2] = {true, true};
    // Every read takes at least one byte of input or ends a session: bounded.
    for (uint16_t sid = 0; open[0] || open[1]; sid ^= 1) {
      if (!open[sid]) continue;
      uint8_t buffer[7];
      if (smp.ReadData(sid, buffer, 0, sizeof buffer) == 0) {
        open[sid] = false;
        continue;
      }
      static const uint8_t reply[5] = {1, 2, 3, 4, 5};
      smp.WriteData(sid, reply, 0, sizeof reply);
    }
  } catch (const ESMPError&) {
  }
}

}  // namespace

TARNELL_FUZZ_TARGET(smp) { Run(data, size); }

}  // namespace tarnell::fuzz
