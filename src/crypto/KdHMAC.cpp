/*
 * Computes HMAC by driving one owned digest through two passes. The constructor turns the key into
 * an inner and an outer pad, UpdateHash feeds the inner pad before the first data, and FinishHash
 * hashes the outer pad with the inner digest. The digest is left finished afterwards, so
 * Initialize must run before another message is fed.
 */
#include "crypto/KdHMAC.h"

#include "crypto/KdDECUtil.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

TKeyedHashAlgorithm::~TKeyedHashAlgorithm() { SecureZero(FKeyValue); }

THMAC::THMAC(std::unique_ptr<THashAlgorithm> hash, const Bytes& rgbKey) : FHashAlgorithm(std::move(hash)) {
  if (!FHashAlgorithm) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FBlockSize = FHashAlgorithm->HashSize() > 32 ? 128 : 64;
  FKeyValue = rgbKey;

  Bytes keyBlock;
  // A key longer than a block is replaced by its digest; a shorter one is zero-filled below, so 20
  // bytes in a 64-byte block gain 44 zeros.
  if (rgbKey.size() > FBlockSize) {
    FHashAlgorithm->Initialize();
    keyBlock = FHashAlgorithm->ComputeHash(rgbKey);
  } else {
    keyBlock = rgbKey;
  }
  keyBlock.resize(FBlockSize, 0);
  FPadded36.resize(FBlockSize);
  FPadded5C.resize(FBlockSize);
  for (size_t i = 0; i < FBlockSize; ++i) {
    FPadded36[i] = keyBlock[i] ^ 0x36;
    FPadded5C[i] = keyBlock[i] ^ 0x5C;
  }
  SecureZero(keyBlock);
  Initialize();
}

THMAC::~THMAC() {
  SecureZero(FPadded36);
  SecureZero(FPadded5C);
}

void THMAC::Initialize() {
  FHashAlgorithm->Initialize();
  FIsHashing = false;
  FState = 0;
}

void THMAC::UpdateHash(const uint8_t* data, size_t count) {
  if (!FIsHashing) {
    FHashAlgorithm->TransformBlock(FPadded36, 0, FBlockSize);
    FIsHashing = true;
  }
  if (count > 0) FHashAlgorithm->TransformBlock(data, 0, count, nullptr, 0);
}

Bytes THMAC::FinishHash() {
  // The inner pad is part of the message even when no data was fed.
  if (!FIsHashing) UpdateHash(nullptr, 0);
  FHashAlgorithm->TransformFinalBlock(nullptr, 0, 0);
  Bytes inner = FHashAlgorithm->Hash();
  FHashAlgorithm->Initialize();
  FHashAlgorithm->TransformBlock(FPadded5C, 0, FBlockSize);
  FHashAlgorithm->TransformFinalBlock(inner, 0, inner.size());
  SecureZero(inner);
  FIsHashing = false;
  return FHashAlgorithm->Hash();
}

}  // namespace tarnell
