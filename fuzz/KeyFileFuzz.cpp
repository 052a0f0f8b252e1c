// Key file import: the input is a key file in any format the reader detects
// (PEM blocks plain and encrypted, PKCS #8, SSH and PuTTY files, binary DER),
// read with a fixed password, and the same bytes as a storage record of a user
// and as a CryptoAPI key blob. A key that loads is used once, so that a key the
// checks let through is a whole one.
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsQuarnStorage.h"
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
  // The same bytes as a storage record holding a user (with its key image).
  try {
    if (std::optional<Bytes> record = ReadStorageRecord(input, "fuzz pass", THvSymmetricAlgorithm::saAES128_cbc)) {
      THvUser user;
      user.UserName = "seed";  // the name of the corpus's record
      user.LoadRecord(*record);
    }
  } catch (const Exception&) {
  }
  THvKey blob;
  try {
    blob.LoadFromCryptoAPIBlob(input);
    use(blob);
  } catch (const Exception&) {
  }
}
