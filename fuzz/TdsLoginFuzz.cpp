// The login over a transport that replays the server's side from the input:
// the PRELOGIN reply and the login response, as raw packets (headers and
// all), so the packet layer is read from hostile bytes too.
//
// Input: one byte choosing the TDS version the client asks for (7.0 .. 7.4;
// 7.0 sends no PRELOGIN), then the bytes the server sends.
#include <algorithm>
#include <cstring>
#include <memory>

#include "core/KdExceptions.h"
#include "fuzz/FuzzTarget.h"
#include "net/KdVio.h"
#include "sqlserver/Tds7Protocol.h"

namespace tarnell::fuzz {
namespace {

// A transport whose peer is a recorded byte string; what the client writes is dropped.
class TReplayVio : public TKdVio {
 public:
  TReplayVio(const uint8_t* data, size_t size) : FData(data), FSize(size) {}
  ~TReplayVio() override { Close(); }
  void Connect() override { TryConnect(); }
  int ReadNoWait(uint8_t* buffer, int offset, int count) override {
    const size_t n = std::min(static_cast<size_t>(count), FSize - FPosition);
    std::memcpy(buffer + offset, FData + FPosition, n);
    FPosition += n;
    return static_cast<int>(n);
  }
  int WriteNoWait(const uint8_t*, int, int count) override { return count; }
  bool WaitForData(int) override { return FPosition < FSize; }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPosition = 0;
};

class TReplayLogin : public TTDS7Protocol {
 public:
  TReplayLogin(int minor, const uint8_t* data, size_t size) {
    SetProtocolVersion(7, minor);
    FVio = std::make_unique<TReplayVio>(data, size);
  }
};

}  // namespace
}  // namespace tarnell::fuzz

TARNELL_FUZZ_TARGET(tds_login) {
  using namespace tarnell;
  if (size < 1) return;
  fuzz::TReplayLogin protocol(std::min(data[0] & 0x07, 4), data + 1, size - 1);
  TTDSConnectionSettings settings;
  settings.Username = u"fuzz";
  settings.Password = u"fuzz-password";
  settings.Database = u"fuzz";
  try {
    protocol.Connect(
        settings, false, [](const TTDSServerErrorContext&, void*) {},
        [](const std::vector<TTDSServerErrorContext>&, void*) {}, [](int32_t, const WideString&, void*) {});
  } catch (const Exception&) {
    // A refused login is an answer too.
  }
}
