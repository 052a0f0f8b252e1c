// Keyed hashes: the base TKeyedHashAlgorithm and HMAC (RFC 2104) over any digest.
#pragma once

#include <memory>

#include "crypto/KdHash.h"

namespace tarnell {

// A digest that depends on a secret key. The key bytes are wiped on destruction.
class TKeyedHashAlgorithm : public THashAlgorithm {
 public:
  ~TKeyedHashAlgorithm() override;

 protected:
  Bytes FKeyValue;
};

class THMAC : public TKeyedHashAlgorithm {
 public:
  // Takes ownership of `hash` and keys the MAC; a missing hash is seInvalidInputArgs.
  THMAC(std::unique_ptr<THashAlgorithm> hash, const Bytes& rgbKey);
  ~THMAC() override;

  void Initialize() override;
  size_t GetHashSize() const override { return FHashAlgorithm->HashSize(); }
  // The HMAC block: 128 bytes over digests wider than 32 bytes (SHA-384, SHA-512), else 64.
  size_t BlockSize() const { return FBlockSize; }

 protected:
  void UpdateHash(const uint8_t* data, size_t count) override;
  Bytes FinishHash() override;

 private:
  std::unique_ptr<THashAlgorithm> FHashAlgorithm;
  bool FIsHashing = false;
  size_t FBlockSize = 64;
  Bytes FPadded36;
  Bytes FPadded5C;
};

}  // namespace tarnell
