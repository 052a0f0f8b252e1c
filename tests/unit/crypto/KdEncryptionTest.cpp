// Field encryption: the stored layout, round trips of every cipher, hash and
// header through every column type, tagless values, wrong keys and broken
// hashes, the stored password, the parameter hook, and the key-stream reuse
// of RC4 that the format has.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Blob.h"
#include "core/DataTypeCodes.h"
#include "core/ParamDesc.h"
#include "crypto/KdEncryption.h"

using namespace tarnell;

namespace {

constexpr uint8_t kTag[16] = {0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5,
                              0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01};

const TKdEncryptionAlgorithm kAlgorithms[] = {
    TKdEncryptionAlgorithm::eaTripleDES, TKdEncryptionAlgorithm::eaBlowfish, TKdEncryptionAlgorithm::eaAES128,
    TKdEncryptionAlgorithm::eaAES192,    TKdEncryptionAlgorithm::eaAES256,   TKdEncryptionAlgorithm::eaCast128,
    TKdEncryptionAlgorithm::eaRC4,
};

std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
    return "no error";
  } catch (const Exception& e) {
    return e.what();
  }
}

// Decrypts a stored variant of `dataType` as a record set would: its bytes in a buffer.
Bytes DecryptStored(TKdEncryptor& encryptor, const Variant& stored, uint16_t dataType,
                    TKdDecryptedDataType* state = nullptr) {
  Bytes buffer;
  if (const VariantArray* array = stored.Array()) {
    buffer = array->Data;
  } else if (dataType == dtWStr || dataType == dtWideMemo) {
    const WideString text = stored.AsString();
    buffer.resize(text.size() * 2);
    std::memcpy(buffer.data(), text.data(), buffer.size());
  } else {
    const std::string text = stored.AsAnsiString();  // an 8-bit column holds the text as bytes
    buffer.assign(text.begin(), text.end());
  }
  uint32_t length = uint32_t(buffer.size());
  const TKdDecryptedDataType s = encryptor.Decrypt(buffer.data(), dataType, length);
  if (state) *state = s;
  buffer.resize(length);
  return buffer;
}

}  // namespace

// 5 bytes under Blowfish with SHA-1: B = 8 * ((5 + 20 + 8) / 8 + 1) = 40, 64 bytes stored.
TEST(TKdEncryptor, StoredLayout) {
  TKdEncryptor encryptor;
  encryptor.SetPassword(u"secret");
  const Bytes stored = encryptor.EncryptBytes("hello", 5);
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_EQ(0, std::memcmp(stored.data(), kTag, 16));
  encryptor.SetHashAlgorithm(TKdHashAlgorithm::haMD5);
  EXPECT_EQ(encryptor.EncryptBytes("hello", 5).size(), 24u + 8 * ((5 + 16 + 8) / 8 + 1));
  encryptor.SetDataHeader(TKdEncDataHeader::ehTag);
  EXPECT_EQ(encryptor.EncryptBytes("hello", 5).size(), 24u + 16);
  encryptor.SetDataHeader(TKdEncDataHeader::ehNone);
  EXPECT_EQ(encryptor.EncryptBytes("hello", 5).size(), 5u);
  EXPECT_TRUE(encryptor.EncryptBytes("", 0).empty());
  // Two encryptions of one value differ (random IV and filler).
  encryptor.SetDataHeader(TKdEncDataHeader::ehTagAndHash);
  EXPECT_NE(encryptor.EncryptBytes("hello", 5), encryptor.EncryptBytes("hello", 5));
}

// Every cipher, hash and header, through every column type, comes back whole.
TEST(TKdEncryptor, RoundTripsEveryMode) {
  const std::string plain = "The quick brown fox jumps over the lazy dog";
  const WideString wide = u"\u0436 wide text";
  for (TKdEncryptionAlgorithm algorithm : kAlgorithms)
    for (TKdHashAlgorithm hash : {TKdHashAlgorithm::haSHA1, TKdHashAlgorithm::haMD5})
      for (TKdEncDataHeader header :
           {TKdEncDataHeader::ehTagAndHash, TKdEncDataHeader::ehTag, TKdEncDataHeader::ehNone}) {
        SCOPED_TRACE(int(algorithm) * 100 + int(hash) * 10 + int(header));
        TKdEncryptor encryptor;
        encryptor.SetEncryptionAlgorithm(algorithm);
        encryptor.SetHashAlgorithm(hash);
        encryptor.SetDataHeader(header);
        encryptor.SetPassword(u"pass phrase");
        for (size_t n : {size_t(0), size_t(1), size_t(7), plain.size()}) {
          if (n == 0 && header == TKdEncDataHeader::ehNone) continue;  // stays empty, nothing to read back
          for (uint16_t type : {dtAStr, dtMemo, dtBytes}) {
            uint32_t length = uint32_t(n);
            const Variant stored = encryptor.Encrypt(plain.data(), type, length);
            const Bytes back = DecryptStored(encryptor, stored, type);
            EXPECT_EQ(std::string(back.begin(), back.end()), plain.substr(0, n)) << type;
          }
        }
        for (uint16_t type : {dtWStr, dtWideMemo}) {
          uint32_t length = uint32_t(wide.size() * 2);
          const Variant stored = encryptor.Encrypt(wide.data(), type, length);
          // dtWStr counts characters (two per stored byte), dtWideMemo bytes (four per stored byte).
          EXPECT_EQ(length, type == dtWStr ? stored.AsString().size() : stored.Array()->Data.size());
          const Bytes back = DecryptStored(encryptor, stored, type);
          EXPECT_EQ(WideString(reinterpret_cast<const char16_t*>(back.data()), back.size() / 2), wide) << type;
        }
      }
}

// A value that does not start with the tag is left as it is.
TEST(TKdEncryptor, ValuesWithoutTheTagPassUnchanged) {
  TKdEncryptor encryptor;
  encryptor.SetPassword(u"k");
  struct Case {
    uint16_t type;
    Variant value;
  } cases[] = {
      {dtAStr, WideString(u"C544E529 not really a tag, just text that is long")},
      {dtWStr, WideString(u"plain")},
      {dtBytes, Variant::FromBytes(Bytes{1, 2, 3})},
      {dtBytes, Variant::FromBytes(Bytes(40, 0xC5))},
  };
  for (const Case& c : cases) {
    TKdDecryptedDataType state;
    const Bytes before = c.value.IsArray() ? c.value.Array()->Data : Bytes();
    const Bytes back = DecryptStored(encryptor, c.value, c.type, &state);
    EXPECT_EQ(state, TKdDecryptedDataType::ddtNonEncrypted);
    if (c.value.IsArray()) {
      EXPECT_EQ(back, before);
    }
  }
  Bytes data{1, 2};
  uint32_t length = 2;
  EXPECT_EQ(ErrorOf([&] { encryptor.Decrypt(data.data(), dtInt32, length); }), "Data type cannot be encrypted: 9");
  EXPECT_EQ(ErrorOf([&] { encryptor.Encrypt(data.data(), dtInt32, length); }), "Data type cannot be encrypted: 9");
}

TEST(TKdEncryptor, KeysAndWrongKeys) {
  TKdEncryptor none;
  EXPECT_EQ(ErrorOf([&] { none.EncryptBytes("x", 1); }), "Key is invalid. Set Key or Password first");

  for (TKdEncryptionAlgorithm algorithm : kAlgorithms) {
    SCOPED_TRACE(int(algorithm));
    TKdEncryptor writer, reader;
    writer.SetEncryptionAlgorithm(algorithm);
    reader.SetEncryptionAlgorithm(algorithm);
    writer.SetPassword(u"right");
    reader.SetPassword(u"wrong");
    Bytes stored = writer.EncryptBytes("a value of some length", 22);
    uint32_t length = uint32_t(stored.size());
    const std::string error = ErrorOf([&] { reader.Decrypt(stored.data(), dtBytes, length); });
    EXPECT_EQ(error.rfind("Encrypted data is corrupt", 0), 0u) << error;
  }

  // An explicit key, and the same key given as a password-free key again.
  TKdEncryptor a, b;
  const Bytes key(16, 0x5A);
  a.SetEncryptionAlgorithm(TKdEncryptionAlgorithm::eaAES128);
  b.SetEncryptionAlgorithm(TKdEncryptionAlgorithm::eaAES128);
  a.SetKey(key.data(), key.size());
  b.SetPassword(u"x");
  b.SetKey(key, 0, key.size());
  EXPECT_TRUE(b.Password().empty());
  Bytes stored = a.EncryptBytes("abc", 3);
  uint32_t length = uint32_t(stored.size());
  EXPECT_EQ(b.Decrypt(stored.data(), dtBytes, length), TKdDecryptedDataType::ddtDecrypted);
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + length), "abc");
  EXPECT_THROW(a.SetKey(key.data(), 5), Exception);  // AES takes 16, 24 or 32 bytes
}

TEST(TKdEncryptor, BrokenHashAndSizes) {
  TKdEncryptor encryptor;
  encryptor.SetPassword(u"p");
  const Bytes good = encryptor.EncryptBytes("payload", 7);
  Bytes broken = good;
  broken.back() ^= 1;  // the hash is stored in clear at the end
  struct Case {
    TKdInvalidHashAction action;
    const char* error;
    TKdDecryptedDataType state;
    std::string data;
  } cases[] = {
      {TKdInvalidHashAction::ihFail, "Encrypted data is corrupt - Invalid hash", {}, ""},
      {TKdInvalidHashAction::ihSkipData, "no error", TKdDecryptedDataType::ddtError, ""},
      {TKdInvalidHashAction::ihIgnoreError, "no error", TKdDecryptedDataType::ddtDecrypted, "payload"},
  };
  for (const Case& c : cases) {
    encryptor.SetInvalidHashAction(c.action);
    Bytes data = broken;
    uint32_t length = uint32_t(data.size());
    TKdDecryptedDataType state{};
    EXPECT_EQ(ErrorOf([&] { state = encryptor.Decrypt(data.data(), dtBytes, length); }), c.error);
    if (std::string(c.error) != "no error") continue;
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(std::string(data.begin(), data.begin() + length), c.data);
  }
  // Too short, or not whole blocks.
  for (size_t size : {size_t(40), good.size() - 3}) {
    Bytes data(good.begin(), good.begin() + std::ptrdiff_t(size));
    uint32_t length = uint32_t(data.size());
    EXPECT_EQ(ErrorOf([&] { encryptor.Decrypt(data.data(), dtBlob, length); }), "Invalid encrypted data size");
  }
  // A fixed-length binary column pads with zeros: they are dropped.
  Bytes padded = good;
  padded.resize(good.size() + 20, 0);
  uint32_t length = uint32_t(padded.size());
  encryptor.SetInvalidHashAction(TKdInvalidHashAction::ihFail);
  EXPECT_EQ(encryptor.Decrypt(padded.data(), dtBytes, length), TKdDecryptedDataType::ddtDecrypted);
  EXPECT_EQ(std::string(padded.begin(), padded.begin() + length), "payload");
}

// With RC4 every value restarts the same key stream: the first block of two
// values, freed of their clear IVs, XORs to the XOR of the plain texts.
TEST(TKdEncryptor, Rc4ReusesItsKeyStream) {
  TKdEncryptor encryptor;
  encryptor.SetEncryptionAlgorithm(TKdEncryptionAlgorithm::eaRC4);
  encryptor.SetPassword(u"p");
  const std::string p1 = "attack at dawn, not later!", p2 = "retreat at dusk, be quiet.";
  const Bytes c1 = encryptor.EncryptBytes(p1.data(), p1.size());
  const Bytes c2 = encryptor.EncryptBytes(p2.data(), p2.size());
  // The first 32-byte block from offset 24: marker, length, then 24 plain
  // bytes, chained with the IV (8 stored bytes, then zeros).
  auto chain = [](const Bytes& c, size_t j) { return j < 8 ? c[16 + j] : uint8_t(0); };
  for (size_t j = 0; j < 32; ++j) {
    const uint8_t plainXor = j < 8 ? 0 : uint8_t(p1[j - 8] ^ p2[j - 8]);  // equal lengths: equal words
    EXPECT_EQ(uint8_t(c1[24 + j] ^ chain(c1, j) ^ c2[24 + j] ^ chain(c2, j)), plainXor) << j;
  }
}

TEST(TKdEncryptor, StoredPassword) {
  EXPECT_EQ(TKdEncryptor::MaskStoredPassword(u"A"), u"BEFF");
  for (const char16_t* password : {u"", u"s\u00e9cr\u0436t"})
    EXPECT_EQ(TKdEncryptor::UnmaskStoredPassword(TKdEncryptor::MaskStoredPassword(password)), password);
}

// The parameter hook stores the hexadecimal form; the large-value helper reads it back.
TEST(TKdEncryptorUtils, ParameterAndLargeValueHooks) {
  TKdEncryptor encryptor;
  encryptor.SetPassword(u"p");
  TParamDesc param;
  param.SetDataType(dtWStr);
  param.SetEncryptor(TKdEncryptorUtils::Encryptor(encryptor));
  param.SetValue(WideString(u"card 4111"));
  const WideString stored = param.GetValue().AsString();
  EXPECT_EQ(stored.substr(0, 8), u"C544E529");
  const Bytes back = DecryptStored(encryptor, stored, dtWStr);
  EXPECT_EQ(WideString(reinterpret_cast<const char16_t*>(back.data()), back.size() / 2), u"card 4111");

  uint32_t length = 3;
  const Bytes raw = TKdEncryptorUtils::BytesEncryptor(encryptor)("abc", length);
  EXPECT_EQ(length, raw.size());
  auto blob = MakeShared<TBlob>();
  blob->Write(0, int64_t(raw.size()), raw.data());
  EXPECT_EQ(encryptor.DecryptBlob(*blob), TKdDecryptedDataType::ddtDecrypted);
  EXPECT_EQ(blob->AsBytes(), (Bytes{'a', 'b', 'c'}));
  uint32_t n = 3;
  Bytes plain{'x', 'y', 'z'};
  EXPECT_EQ(TKdEncryptorUtils::Decryptor(encryptor)(plain.data(), dtBytes, n), TKdDecryptedDataType::ddtNonEncrypted);
}
