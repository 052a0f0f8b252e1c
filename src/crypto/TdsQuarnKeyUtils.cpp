/*
 * Loads key bytes into a caller's THvKey by choosing the key's own import method for the format
 * and kind of key, after first marking the key as not ready.
 */
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

void THvKeyUtils::LoadKeyFromCryptoAPIFormat(THvKey& key, const Bytes& data, bool isPublicKey,
                                             THvAsymmetricAlgorithm algorithm, THvKeyExFormat format) {
  key.SetReady(false);
  switch (format) {
    case THvKeyExFormat::kefDefault:
      if (!isPublicKey) key.ImportPrivateKey(data, algorithm);
      else if (algorithm == THvAsymmetricAlgorithm::aaRSA) key.LoadRSAPublicKey(data);
      else key.ImportPublicKeyInfo(data);
      break;
    case THvKeyExFormat::kefPKCS8: key.ImportFrom(data, {}); break;
    case THvKeyExFormat::kefPVK: key.LoadFromCryptoAPIBlob(data); break;
    case THvKeyExFormat::kefOpenSSL: RaiseHvError(THvErrorCode::seWrongDataFormat);
  }
  // Readiness was cleared at the start, so a loader that returns without setting it again ends
  // here as seBrokenKey.
  if (!key.Ready()) RaiseHvError(THvErrorCode::seBrokenKey);
}

void THvKeyUtils::LoadKeyFromPVKFormat(THvKey& key, const Bytes& data) {
  key.SetReady(false);
  key.LoadFromCryptoAPIBlob(data);
}

}  // namespace tarnell
