/*
 * Turns a plain value into a tagged, CBC-encrypted record and back, and wraps that record as bytes
 * or hexadecimal text to suit the column type. Encrypt and the bytes callback go through
 * EncryptBytes; Decrypt first finds the tag and undoes the hexadecimal text, then DecryptBytes
 * opens the record in place. Both directions begin with PrepareCipher, which builds and keys the
 * one cipher object they share, so a key or password must be set first. Settings are read at each
 * operation, so a value must be read with the header, hash and algorithm it was written with.
 */
#include "crypto/KdEncryption.h"

#include <algorithm>
#include <cstring>

#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "core/MemUtils.h"
#include "crypto/KdCiphers.h"
#include "crypto/KdDECUtil.h"
#include "crypto/KdHash.h"
#include "crypto/KdRandom.h"

namespace tarnell {

namespace {

constexpr uint8_t kTag[16] = {0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5,
                              0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01};
constexpr size_t kTagSize = sizeof kTag;
constexpr size_t kHeaderSize = kTagSize + 8;  // tag and IV
constexpr uint32_t kMarker = 0x4B44454E;      // not checked when reading

[[noreturn]] void RaiseCannotEncrypt(uint16_t dataType) {
  throw Exception(u"Data type cannot be encrypted: " + W(std::to_string(dataType)));
}
[[noreturn]] void RaiseInvalidSize() { throw Exception("Invalid encrypted data size"); }

// The three AES sizes share one class; what tells them apart is the key length that KeyLength
// returns. The throw after the switch is reached only by a value outside the enumeration.
std::unique_ptr<TSymmetricAlgorithm> NewCipher(TKdEncryptionAlgorithm algorithm) {
  switch (algorithm) {
    case TKdEncryptionAlgorithm::eaTripleDES: return std::make_unique<TCipher_3DES>();
    case TKdEncryptionAlgorithm::eaBlowfish: return std::make_unique<TCipher_Blowfish>();
    case TKdEncryptionAlgorithm::eaAES128:
    case TKdEncryptionAlgorithm::eaAES192:
    case TKdEncryptionAlgorithm::eaAES256: return std::make_unique<TCipher_Rijndael>();
    case TKdEncryptionAlgorithm::eaCast128: return std::make_unique<TCipher_Cast128>();
    case TKdEncryptionAlgorithm::eaRC4: return std::make_unique<TCipher_RC4>();
  }
  throw Exception("Unknown encryption algorithm");
}

// Key bytes the algorithm takes from the password's 36-byte key: the AES
// sizes, else the class's largest key, at most 32.
size_t KeyLength(TKdEncryptionAlgorithm algorithm, const TSymmetricAlgorithm& cipher) {
  switch (algorithm) {
    case TKdEncryptionAlgorithm::eaAES128: return 16;
    case TKdEncryptionAlgorithm::eaAES192: return 24;
    case TKdEncryptionAlgorithm::eaAES256: return 32;
    // MaxSize is in bits: a 448-bit maximum gives 56 bytes, which is cut to 32.
    default: return std::min<size_t>(size_t(cipher.LegalKeySizes().MaxSize) / 8, 32);
  }
}


// The hexadecimal text of a text value turned into bytes at its start; the
// byte count. `chars` is the text's length in characters.
size_t HexTextToBytesInPlace(void* data, uint16_t dataType, size_t chars) {
  auto* out = static_cast<uint8_t*>(data);
  if (IsWideTextOrMemoDataType(dataType)) {
    const auto* text = static_cast<const char16_t*>(data);
    // Two digits make one byte, so the result takes no more than half the characters and fits
    // where the text stood. The temporary keeps the conversion from reading digits it has already
    // overwritten.
    Bytes bytes(chars / 2);
    const size_t n = HexWideToBytes(WideStringView(text, chars), bytes.data(), bytes.size());
    std::memcpy(out, bytes.data(), n);
    return n;
  }
  Bytes bytes(chars / 2);
  const size_t n = HexToBytes(std::string_view(static_cast<const char*>(data), chars), bytes.data(), bytes.size());
  std::memcpy(out, bytes.data(), n);
  return n;
}

// Whether a text value's first 32 hexadecimal digits spell the tag.
bool TextCarriesTag(const void* data, uint16_t dataType, size_t chars) {
  // 16 tag bytes take 32 digits; a shorter text cannot carry the tag and is not read.
  if (chars < 2 * kTagSize) return false;
  uint8_t head[kTagSize];
  const size_t n = IsWideTextOrMemoDataType(dataType)
                       ? HexWideToBytes(WideStringView(static_cast<const char16_t*>(data), 2 * kTagSize), head, kTagSize)
                       : HexToBytes(std::string_view(static_cast<const char*>(data), 2 * kTagSize), head, kTagSize);
  return n == kTagSize && std::memcmp(head, kTag, kTagSize) == 0;
}

// Characters before the first zero, or limit when there is none, so nothing past the buffer is
// read: "abc" padded with zeros to 10 gives 3.
template <class Char>
size_t ZeroEndedLength(const void* data, size_t limit) {
  const auto* text = static_cast<const Char*>(data);
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

}  // namespace

TKdEncryptor::TKdEncryptor()
    : FHashSHA1(std::make_unique<THash_SHA1>()), FHashMD5(std::make_unique<THash_MD5>()) {}

TKdEncryptor::~TKdEncryptor() {
  WipeText(FPassword);
  SecureZero(FKeyFromPassword);
  SecureZero(FKey);
}

void TKdEncryptor::DropCipher() noexcept { FEncryptor.reset(); }

void TKdEncryptor::SetEncryptionAlgorithm(TKdEncryptionAlgorithm value) {
  if (value == FEncryptionAlgorithm) return;
  FEncryptionAlgorithm = value;
  // The keys stay: the next PrepareCipher builds the new cipher from the same explicit key or
  // password key, taking the length the new algorithm wants.
  DropCipher();
}

// K = SHA-1 of the password's UTF-16LE bytes, then its MD5: 36 bytes.
void TKdEncryptor::SetPassword(WideStringView value) {
  if (value == FPassword) return;
  WipeText(FPassword);
  FPassword = WideString(value);
  SecureZero(FKey);
  FKey.clear();
  // Low byte first, whatever the host: U+0141 becomes 41 01. Stored values depend on this order,
  // as the key is derived from these bytes.
  Bytes utf16(FPassword.size() * 2);
  for (size_t i = 0; i < FPassword.size(); ++i) {
    utf16[2 * i] = uint8_t(FPassword[i]);
    utf16[2 * i + 1] = uint8_t(FPassword[i] >> 8);
  }
  SecureZero(FKeyFromPassword);
  FKeyFromPassword = FHashSHA1->ComputeHash(utf16);
  const Bytes md5 = FHashMD5->ComputeHash(utf16);
  // SHA-1 fills bytes 0 to 19 and MD5 bytes 20 to 35. A 16-byte key is therefore SHA-1 alone, and
  // a 32-byte key is all of SHA-1 and the first 12 bytes of MD5.
  FKeyFromPassword.insert(FKeyFromPassword.end(), md5.begin(), md5.end());
  SecureZero(utf16);
  DropCipher();
}

void TKdEncryptor::SetKey(const uint8_t* key, size_t count) {
  WipeText(FPassword);
  SecureZero(FKeyFromPassword);
  FKeyFromPassword.clear();
  SecureZero(FKey);
  FKey.assign(key, key + count);
  DropCipher();
  // Keys the cipher at once, under the algorithm set now; SetPassword leaves that to the next
  // operation.
  PrepareCipher();
}

void TKdEncryptor::SetKey(const Bytes& key, size_t offset, size_t count) {
  // Compares by subtraction so that offset + count cannot wrap around. With 20 bytes, offset 16
  // and count 8, 8 is more than the 4 left and the call throws.
  if (offset > key.size() || count > key.size() - offset) throw ERangeError("Key range out of bounds");
  SetKey(key.data() + offset, count);
}

size_t TKdEncryptor::HashSize() const {
  if (FDataHeader != TKdEncDataHeader::ehTagAndHash) return 0;
  return FHashAlgorithm == TKdHashAlgorithm::haSHA1 ? 20 : 16;
}

// Before every operation. RC4 is keyed again for every value, so every
// value starts its key stream afresh (see the header comment).
void TKdEncryptor::PrepareCipher() {
  // Chosen again on each call, because SetHashAlgorithm changes only the setting.
  FHash = FHashAlgorithm == TKdHashAlgorithm::haSHA1 ? FHashSHA1.get() : FHashMD5.get();
  if (!FEncryptor) {
    FEncryptor = NewCipher(FEncryptionAlgorithm);
    FEncryptor->SetMode(TCipherMode::cmCBC);
  }
  if (FEncryptor->Initialized() && FEncryptionAlgorithm != TKdEncryptionAlgorithm::eaRC4) return;
  // An explicit key goes first and is passed whole; only the password's key is cut to the
  // algorithm's length.
  if (!FKey.empty()) {
    FEncryptor->SetKey(FKey);
    return;
  }
  if (FKeyFromPassword.empty()) throw Exception("Key is invalid. Set Key or Password first");
  FEncryptor->SetKey(FKeyFromPassword.data(), KeyLength(FEncryptionAlgorithm, *FEncryptor));
}

Bytes TKdEncryptor::EncryptBytes(const void* data, size_t length) {
  PrepareCipher();
  const auto* plain = static_cast<const uint8_t*>(data);
  // No tag, length field, filler or hash: the output is as long as the input, and an empty value
  // stays empty.
  if (FDataHeader == TKdEncDataHeader::ehNone) {
    Bytes out(plain, plain + length);
    if (out.empty()) return out;
    FEncryptor->ClearIV();
    FEncryptor->EncodeBuffer(out.data(), out.data(), out.size());
    return out;
  }
  if (length > 0x7FFFFFF0) throw Exception("Value too large to encrypt");
  const size_t b = FEncryptor->BlockSize();
  const size_t h = HashSize();
  // Leaves 1 to b bytes of filler. With b = 8, a 20-byte hash and 5 plain bytes, (5 + 20 + 8) / 8
  // + 1 = 5 blocks, 40 bytes: 20 are encrypted (8 of marker and length, 5 of value, 7 of filler)
  // and 20 are hash. The encrypted part alone need not be whole blocks.
  const size_t blocks = b * ((length + h + 8) / b + 1);
  Bytes out(kHeaderSize + blocks);
  std::memcpy(out.data(), kTag, kTagSize);
  GlobalRandom().Random(out.data() + kTagSize, 8);
  FEncryptor->SetIV(out.data(), kTagSize, 8);
  uint8_t* body = out.data() + kHeaderSize;
  StoreLE32(body, kMarker);
  StoreLE32(body + 4, uint32_t(length));
  if (length) std::memcpy(body + 8, plain, length);
  const size_t encrypted = blocks - h;
  GlobalRandom().Random(body + 8 + length, ptrdiff_t(encrypted - 8 - length));
  if (h) {
    const Bytes digest = FHash->ComputeHash(plain, 0, length);
    std::memcpy(body + encrypted, digest.data(), h);
  }
  // Encrypts in place and stops before the hash, so the marker, length, value and filler must all
  // be written by now.
  FEncryptor->EncodeBuffer(body, body, encrypted);
  return out;
}

Variant TKdEncryptor::Encrypt(const void* data, uint16_t dataType, uint32_t& length) {
  if (!IsTextOrMemoDataType(dataType) && dataType != dtBytes) RaiseCannotEncrypt(dataType);
  const Bytes stored = EncryptBytes(data, length);
  length = uint32_t(stored.size());
  if (dataType == dtBytes) return Variant::FromBytes(stored);
  std::string hex(stored.size() * 2, '\0');
  BytesToHex(stored.data(), hex.data(), stored.size());
  // Two digits a byte: 64 stored bytes make length 128. dtWideMemo doubles it again to 256 for its
  // UTF-16 bytes, while the string result keeps 128, its count of characters.
  length *= 2;
  if (dataType == dtMemo) return Variant::FromBytes(Bytes(hex.begin(), hex.end()));
  const WideString wide(hex.begin(), hex.end());
  if (dataType == dtWideMemo) {
    length *= 2;
    const auto* p = reinterpret_cast<const uint8_t*>(wide.data());
    return Variant::FromBytes(Bytes(p, p + wide.size() * 2));
  }
  return wide;
}

TKdDecryptedDataType TKdEncryptor::Decrypt(void* data, uint16_t dataType, uint32_t& length) {
  PrepareCipher();
  size_t bytes = length;
  if (FDataHeader != TKdEncDataHeader::ehNone) {
    if (IsTextOrMemoDataType(dataType)) {
      size_t chars = IsWideTextOrMemoDataType(dataType) ? length / 2 : length;
      // String columns end at their first zero, so padding is not taken for digits; memos use the
      // whole length.
      if (dataType == dtAStr) chars = ZeroEndedLength<char>(data, chars);
      if (dataType == dtWStr) chars = ZeroEndedLength<char16_t>(data, chars);
      // Tested before anything is written, so a value without the tag keeps both its bytes and its
      // length.
      if (!TextCarriesTag(data, dataType, chars)) return TKdDecryptedDataType::ddtNonEncrypted;
      bytes = HexTextToBytesInPlace(data, dataType, chars);
    } else if (dataType == dtBytes || dataType == dtBlob) {
      if (bytes < kTagSize || std::memcmp(data, kTag, kTagSize) != 0) return TKdDecryptedDataType::ddtNonEncrypted;
    } else {
      RaiseCannotEncrypt(dataType);
    }
  } else if (IsTextOrMemoDataType(dataType)) {
    const size_t chars = IsWideTextOrMemoDataType(dataType) ? length / 2 : length;
    // With ehNone there is no tag to look for, so text is taken as hexadecimal without a test.
    bytes = HexTextToBytesInPlace(data, dataType, chars);
  }
  const TKdDecryptedDataType state = DecryptBytes(static_cast<uint8_t*>(data), bytes, dataType == dtBytes);
  length = uint32_t(bytes);
  return state;
}

// `length` in: the stored bytes at `data` (tag included); out: the plain length.
TKdDecryptedDataType TKdEncryptor::DecryptBytes(uint8_t* data, size_t& length, bool fixedLength) {
  if (FDataHeader == TKdEncDataHeader::ehNone) {
    FEncryptor->ClearIV();
    if (length) FEncryptor->DecodeBuffer(data, data, length);
    return TKdDecryptedDataType::ddtDecrypted;
  }
  const size_t b = FEncryptor->BlockSize();
  const size_t h = HashSize();
  // The smallest record: 24 bytes of tag and IV, 8 of marker and length, and the hash. That is 52
  // bytes with SHA-1, 48 with MD5 and 32 with ehTag.
  if (length < h + 32) RaiseInvalidSize();
  size_t size = length - kHeaderSize;
  if (fixedLength) {
    // Fixed-length binary columns pad with zeros: drop them, keep whole blocks.
    while (size > b && data[kHeaderSize + size - 1] == 0) --size;
    // Rounding up gives back zeros that belong to the last block: with b = 8, a 40-byte body
    // ending in a zero is stripped to 39 and becomes 40 again.
    size = (size + b - 1) / b * b;
    // In a column of 62 bytes, 38 body bytes round up to 40, and 24 + 40 would pass the end of the
    // buffer.
    if (kHeaderSize + size > length) RaiseInvalidSize();
  }
  if (size % b != 0) RaiseInvalidSize();
  size -= h;
  FEncryptor->SetIV(data, kTagSize, 8);
  uint8_t* body = data + kHeaderSize;
  // Decoding works on a copy, so data still holds the stored bytes if the length check below
  // throws.
  Bytes plain(body, body + size);
  FEncryptor->DecodeBuffer(plain.data(), plain.data(), plain.size());
  const uint32_t n = LoadLE32(plain.data() + 4);
  // The length was decrypted too, so a wrong key is likely to show here as a number too large. It
  // must fit behind the 8 bytes of marker and length: with 20 encrypted bytes, at most 12.
  if (n > size - 8) {
    SecureZero(plain);
    throw EInvalidEncData("Encrypted data is corrupt");
  }
  bool hashOk = true;
  if (h) {
    // Covers the n value bytes only, from offset 8, as when writing; marker, length and filler are
    // left out.
    const Bytes digest = FHash->ComputeHash(plain.data(), 8, n);
    hashOk = std::memcmp(digest.data(), body + size, h) == 0;
  }
  std::memcpy(data, plain.data() + 8, n);
  SecureZero(plain);
  length = n;
  if (hashOk) return TKdDecryptedDataType::ddtDecrypted;
  // The plain bytes are already in data. ihSkipData reports them as length 0 with ddtError, and
  // ihIgnoreError returns them as ddtDecrypted.
  switch (FInvalidHashAction) {
    case TKdInvalidHashAction::ihFail: throw EInvalidHash("Encrypted data is corrupt - Invalid hash");
    case TKdInvalidHashAction::ihSkipData: length = 0; return TKdDecryptedDataType::ddtError;
    case TKdInvalidHashAction::ihIgnoreError: break;
  }
  return TKdDecryptedDataType::ddtDecrypted;
}

TKdDecryptedDataType TKdEncryptor::DecryptBlob(TBlob& blob) {
  Bytes data(size_t(blob.Size()));
  data.resize(size_t(blob.Read(0, int64_t(data.size()), data.data())));
  uint32_t length = uint32_t(data.size());
  const TKdDecryptedDataType state = Decrypt(data.data(), dtBlob, length);
  // The blob is rewritten only after Decrypt has returned, so one without the tag, or one whose
  // decryption throws, keeps its content. An empty result leaves it cleared.
  if (state != TKdDecryptedDataType::ddtNonEncrypted) {
    blob.Clear();
    if (length) blob.Write(0, length, data.data());
  }
  SecureZero(data);
  return state;
}

WideString TKdEncryptor::MaskStoredPassword(WideStringView password) {
  Bytes bytes(password.size() * 2);
  for (size_t i = 0; i < password.size(); ++i) {
    // "A" is 41 00 in UTF-16LE; inverted it is BE FF, stored as "BEFF".
    bytes[2 * i] = uint8_t(~password[i]);
    bytes[2 * i + 1] = uint8_t(~(password[i] >> 8));
  }
  WideString hex(bytes.size() * 2, u'\0');
  BytesToHexWide(bytes.data(), hex.data(), bytes.size());
  return hex;
}

WideString TKdEncryptor::UnmaskStoredPassword(WideStringView stored) {
  Bytes bytes(stored.size() / 2);
  // Shrinks to the bytes really decoded; a last byte without a partner is then dropped by the
  // division by two.
  bytes.resize(HexWideToBytes(stored, bytes.data(), bytes.size()));
  WideString password(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < password.size(); ++i)
    password[i] = char16_t(uint8_t(~bytes[2 * i]) | uint8_t(~bytes[2 * i + 1]) << 8);
  return password;
}

TBytesEncryptionMethod TKdEncryptorUtils::BytesEncryptor(TKdEncryptor& encryptor) {
  // Captures a reference, not a copy, so a later change of key or settings applies to the next
  // call. The data type is not asked for: the result is the raw stored form, never hexadecimal.
  return [&encryptor](const void* data, uint32_t& length) {
    Bytes stored = encryptor.EncryptBytes(data, length);
    length = uint32_t(stored.size());
    return stored;
  };
}

TEncryptionMethod TKdEncryptorUtils::Encryptor(TKdEncryptor& encryptor) {
  return [&encryptor](const void* data, uint16_t dataType, uint32_t& length) {
    return encryptor.Encrypt(data, dataType, length);
  };
}

TDecryptionMethod TKdEncryptorUtils::Decryptor(TKdEncryptor& encryptor) {
  return [&encryptor](void* data, uint16_t dataType, uint32_t& length) {
    return encryptor.Decrypt(data, dataType, length);
  };
}

}  // namespace tarnell
