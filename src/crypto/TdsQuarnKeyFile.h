// The password-based key derivations shared by the key file readers and writers.
#pragma once

#include <optional>
#include <string_view>

#include "crypto/CipherFactory.h"

namespace tarnell {

// The password (its bytes as given, UTF-8) followed by the first eight bytes of
// the salt, digested `iterations` times; further blocks digest D ‖ H (dataFirst)
// or H ‖ D and are appended until `length` bytes. With dataFirst false this is
// OpenSSL's EVP_BytesToKey; with one block it is PBKDF1 of RFC 8018.
Bytes DeriveKeyBytes(THvHashAlgorithm hash, std::string_view password, bool dataFirst, int iterations, size_t length,
                     const Bytes& salt);
// PBKDF2 of RFC 8018 over the given HMAC.
Bytes DeriveKeyPBKDF2(THvHMACAlgorithm prf, std::string_view password, const Bytes& salt, int iterations, size_t length);

// The cipher names of OpenSSL's PEM encryption ("DES-EDE3-CBC", "AES-256-CTR", ...).
std::optional<THvSymmetricAlgorithm> PemCipherByName(std::string_view name);
std::string_view PemCipherName(THvSymmetricAlgorithm algorithm);  // empty when it has none

// Overwrites secret bytes (before they are freed).
void WipeBytes(Bytes& b);

// Wipes the bytes when the scope ends, also on an error.
class TWipedBytes {
 public:
  explicit TWipedBytes(Bytes& b) : FBytes(b) {}
  ~TWipedBytes() { WipeBytes(FBytes); }
  TWipedBytes(const TWipedBytes&) = delete;
  TWipedBytes& operator=(const TWipedBytes&) = delete;

 private:
  Bytes& FBytes;
};

}  // namespace tarnell
