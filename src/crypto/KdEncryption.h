// Field encryption: TKdEncryptor encrypts and decrypts single column values,
// so that chosen fields can be kept encrypted in the database. The driver
// never switches it on; a caller binds its callbacks (TKdEncryptorUtils) to
// parameters and record sets.
//
// Stored form (DataHeader ehTagAndHash or ehTag), n plain bytes, b the
// cipher's block size, h the hash size (0 with ehTag), B = b * ((n + h + 8) / b + 1):
//   0   16 bytes  the tag C5 44 E5 29 2C 9C 42 A5 B9 4F E2 79 12 70 29 01
//   16  8 bytes   random IV (a longer block's IV is these 8 bytes and zeros)
//   24  4 bytes   marker word            -+
//   28  4 bytes   n, little-endian        | CBC over B - h bytes
//   32  n bytes   the value               |
//       ...       random filler          -+
//   24 + B - h    the hash of the value, in clear
// With ehNone the value is encrypted in place with a zero IV, same length.
//
// Weaknesses of this format, kept because stored values must stay readable:
// the key is SHA-1 || MD5 of the password without salt or iterations, and
// with RC4 every value restarts the same key stream (the random IV enters
// only through the CBC chaining, and it is stored in clear), so the XOR of
// two values' first blocks gives away the XOR of their plain texts. Nothing
// enables field encryption by default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "core/ParamDesc.h"

namespace tarnell {

class TBlob;
class THashAlgorithm;
class TSymmetricAlgorithm;

enum class TKdEncryptionAlgorithm : uint8_t { eaTripleDES, eaBlowfish, eaAES128, eaAES192, eaAES256, eaCast128, eaRC4 };
enum class TKdHashAlgorithm : uint8_t { haSHA1, haMD5 };
enum class TKdEncDataHeader : uint8_t { ehTagAndHash, ehTag, ehNone };
enum class TKdInvalidHashAction : uint8_t { ihFail, ihSkipData, ihIgnoreError };

// "Encrypted data is corrupt"
class EInvalidEncData : public Exception {
 public:
  using Exception::Exception;
};
// "Encrypted data is corrupt - Invalid hash"
class EInvalidHash : public EInvalidEncData {
 public:
  using EInvalidEncData::EInvalidEncData;
};

// Encrypts `length` bytes into a new byte array; `length` becomes its size.
using TBytesEncryptionMethod = std::function<Bytes(const void* data, uint32_t& length)>;

class TKdEncryptor {
 public:
  TKdEncryptor();
  ~TKdEncryptor();
  TKdEncryptor(const TKdEncryptor&) = delete;
  TKdEncryptor& operator=(const TKdEncryptor&) = delete;

  TKdEncDataHeader DataHeader() const noexcept { return FDataHeader; }
  void SetDataHeader(TKdEncDataHeader value) noexcept { FDataHeader = value; }
  TKdEncryptionAlgorithm EncryptionAlgorithm() const noexcept { return FEncryptionAlgorithm; }
  // A new algorithm drops the cipher; it is made again on next use.
  void SetEncryptionAlgorithm(TKdEncryptionAlgorithm value);
  TKdHashAlgorithm HashAlgorithm() const noexcept { return FHashAlgorithm; }
  void SetHashAlgorithm(TKdHashAlgorithm value) noexcept { FHashAlgorithm = value; }
  TKdInvalidHashAction InvalidHashAction() const noexcept { return FInvalidHashAction; }
  void SetInvalidHashAction(TKdInvalidHashAction value) noexcept { FInvalidHashAction = value; }
  const WideString& Password() const noexcept { return FPassword; }
  // A new password clears the explicit key and derives the key from it.
  void SetPassword(WideStringView value);
  // Explicit key bytes; the password is cleared.
  void SetKey(const uint8_t* key, size_t count);
  void SetKey(const Bytes& key, size_t offset, size_t count);

  // The stored form of a value (see the header comment).
  Bytes EncryptBytes(const void* data, size_t length);
  // The stored form for a column of an internal type: dtAStr and dtWStr the
  // upper-case hexadecimal text (UTF-16), dtBytes the bytes, dtMemo the
  // hexadecimal text as 8-bit bytes, dtWideMemo as UTF-16 bytes. `length`
  // (in: plain bytes) becomes the stored form's byte length.
  Variant Encrypt(const void* data, uint16_t dataType, uint32_t& length);
  // A stored value back in place (see TDecryptionMethod). A value without
  // the tag is left as it is (ddtNonEncrypted).
  TKdDecryptedDataType Decrypt(void* data, uint16_t dataType, uint32_t& length);
  // A large value decrypted whole.
  TKdDecryptedDataType DecryptBlob(TBlob& blob);

  // The stored password of a saved encryptor: upper-case hexadecimal of its
  // UTF-16 bytes, each byte inverted; and back.
  static WideString MaskStoredPassword(WideStringView password);
  static WideString UnmaskStoredPassword(WideStringView stored);

 private:
  void PrepareCipher();
  size_t HashSize() const;
  void DropCipher() noexcept;
  TKdDecryptedDataType DecryptBytes(uint8_t* data, size_t& length, bool fixedLength);

  TKdEncDataHeader FDataHeader = TKdEncDataHeader::ehTagAndHash;
  TKdEncryptionAlgorithm FEncryptionAlgorithm = TKdEncryptionAlgorithm::eaBlowfish;
  TKdHashAlgorithm FHashAlgorithm = TKdHashAlgorithm::haSHA1;
  TKdInvalidHashAction FInvalidHashAction = TKdInvalidHashAction::ihFail;
  std::unique_ptr<TSymmetricAlgorithm> FEncryptor;
  std::unique_ptr<THashAlgorithm> FHashSHA1;
  std::unique_ptr<THashAlgorithm> FHashMD5;
  THashAlgorithm* FHash = nullptr;
  WideString FPassword;
  Bytes FKeyFromPassword;
  Bytes FKey;
};

// The encryptor's operations as callbacks for parameters and record sets;
// the encryptor must outlive them.
struct TKdEncryptorUtils {
  static TBytesEncryptionMethod BytesEncryptor(TKdEncryptor& encryptor);
  static TEncryptionMethod Encryptor(TKdEncryptor& encryptor);
  static TDecryptionMethod Decryptor(TKdEncryptor& encryptor);
};

}  // namespace tarnell
