// Key file import: the input is a key file in any format the reader detects
// (PEM blocks plain and encrypted, PKCS #8, SSH and PuTTY files, binary DER),
// read with a fixed password, and the same bytes as a CryptoAPI key blob. A key
// that loads is used once, so that a key the checks let through is a whole one.
#include "crypto/TdsQuarnKey.h"
#include "fuzz/FuzzTarget.h"

TARNELL_FUZZ_TARGET(key_file) {
  using namespace tarnell;
  const Bytes input(data, data + size);
  auto use = [](THvKey& key) {
    try {
      key.ExportPublicKeyInfo();
      key.GetFingerprint(THvHashAlgorithm::haSHA2_256);
      if (key.IsPrivate()) key.ExportPrivateKey();
    } catch (const Exception&) {
    }
  };
  THvKey key;
  try {
    std::string comment;
    key.ImportFrom(input, "fuzz pass", &comment);
    use(key);
  } catch (const Exception&) {
  }
  THvKey blob;
  try {
    blob.LoadFromCryptoAPIBlob(input);
    use(blob);
  } catch (const Exception&) {
  }
}
