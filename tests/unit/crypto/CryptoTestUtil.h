// Hex helpers and a deterministic byte source for the crypto tests.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/KdStrings.h"
#include "crypto/TdsUtils.h"

namespace tarnell::test {

inline Bytes FromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // spaces and separators
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t count) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline Bytes Ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The code of the EHvError that `f` raises, or seSuccess.
inline THvErrorCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EHvError& e) {
    return e.ErrorCode();
  }
  return THvErrorCode::seSuccess;
}

// Expects `f` to raise the EHvError `code`; a wrong one shows its message.
template <typename F>
void ExpectHvError(THvErrorCode code, F&& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), code) << e.what();
  }
}

inline Bytes RandomBytes(std::mt19937& rng, size_t count) {
  Bytes out(count);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace tarnell::test
