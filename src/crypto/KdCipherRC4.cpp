// RC4. The running state and a copy of the state right after key setup live in
// the key schedule, so Reset() is a copy of 256 bytes.
#include <cstring>

#include "crypto/KdCiphers.h"

namespace tarnell {

const TCipherInfo& TCipher_RC4::Info() {
  static constexpr TCipherInfo info{"TCipher_RC4", 32, 512, {2048, 40, 8}, 1};
  return info;
}

TCipher_RC4::TCipher_RC4() : TSymmetricAlgorithm(Info()) {}

void TCipher_RC4::SetupKey(const uint8_t* key, size_t length, const uint8_t* ivBlock) {
  BeginKeySetup(length);
  uint8_t* s = UserBytes();
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<uint8_t>(j + s[i] + key[i % length]);
    std::swap(s[i], s[j]);
  }
  std::memcpy(s + 256, s, 256);
  FI = FJ = FSI = FSJ = 0;
  EndKeySetup(ivBlock);
}

void TCipher_RC4::EncodeBlock(uint8_t* data, size_t count) {
  if (count == 0) count = 32;
  uint8_t* s = UserBytes();
  uint8_t i = FI, j = FJ;
  for (size_t n = 0; n < count; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    data[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  FI = i;
  FJ = j;
}

void TCipher_RC4::DecodeBlock(uint8_t* data, size_t count) { EncodeBlock(data, count); }

void TCipher_RC4::Reset() {
  TSymmetricAlgorithm::Reset();
  FI = FSI;
  FJ = FSJ;
  uint8_t* s = UserBytes();
  std::memcpy(s, s + 256, 256);
}

void TCipher_RC4::WipeState() {
  TSymmetricAlgorithm::WipeState();
  FI = FJ = FSI = FSJ = 0;
}

}  // namespace tarnell
