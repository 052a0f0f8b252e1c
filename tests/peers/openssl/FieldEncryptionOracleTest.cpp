// Field encryption read back by OpenSSL: for every cipher and hash of the
// stored format, OpenSSL derives the key from the password (SHA-1 || MD5 of
// its UTF-16LE bytes), undoes the CBC chaining (with its residual tail, and
// RC4's 32-byte blocks) with its own block functions, and must find the
// marker, the length, the value and its hash. Header-less values must equal
// OpenSSL's encryption under a zero IV exactly.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "core/KdStrings.h"
#include "crypto/KdEncryption.h"
#include "peers/openssl/LegacyProviders.h"

namespace tarnell {
namespace {

struct Algorithm {
  TKdEncryptionAlgorithm id;
  const char* ecbName;  // OpenSSL's single-block cipher ("RC4" for the stream)
  size_t keyLength;
  size_t block;
};

const Algorithm kAlgorithms[] = {
    {TKdEncryptionAlgorithm::eaTripleDES, "DES-EDE3-ECB", 24, 8},
    {TKdEncryptionAlgorithm::eaBlowfish, "BF-ECB", 32, 8},
    {TKdEncryptionAlgorithm::eaAES128, "AES-128-ECB", 16, 16},
    {TKdEncryptionAlgorithm::eaAES192, "AES-192-ECB", 24, 16},
    {TKdEncryptionAlgorithm::eaAES256, "AES-256-ECB", 32, 16},
    {TKdEncryptionAlgorithm::eaCast128, "CAST5-ECB", 16, 8},
    {TKdEncryptionAlgorithm::eaRC4, "RC4", 32, 32},
};

Bytes Digest(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_get_digestbyname(name), nullptr);
  out.resize(size);
  return out;
}

// OpenSSL's cipher `name` over `data` in one go (no padding, no IV).
Bytes OpenSsl(const char* name, bool encrypt, const Bytes& key, const Bytes& data) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                 EVP_CIPHER_free);
  EXPECT_NE(cipher, nullptr) << name;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx.get(), int(key.size()));
  EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, encrypt ? 1 : 0, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(data.size() + 32);
  int len = 0, tail = 0;
  if (!data.empty()) {
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), int(data.size())), 1);
  }
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail), 1);
  out.resize(size_t(len + tail));
  return out;
}

// CBC with residual-block termination, both directions, from OpenSSL's block
// function. A block cipher's "block" is its ECB; RC4's is 32 bytes of key
// stream XORed on (one stream through the whole message, the tail included).
class OracleCbc {
 public:
  OracleCbc(const Algorithm& a, Bytes key, Bytes iv) : FAlg(a), FKey(std::move(key)), FChain(std::move(iv)) {
    FChain.resize(a.block, 0);
    if (IsStream()) FStream = OpenSsl("RC4", true, FKey, Bytes(4096, 0));
  }
  Bytes Run(Bytes data, bool encrypt) {
    const size_t b = FAlg.block;
    size_t at = 0;
    for (; at + b <= data.size(); at += b) {
      Bytes block(data.begin() + std::ptrdiff_t(at), data.begin() + std::ptrdiff_t(at + b));
      if (encrypt) {
        Xor(block, FChain);
        block = Encode(block);
        FChain = block;
      } else {
        const Bytes cipherText = block;
        block = Decode(block);
        Xor(block, FChain);
        FChain = cipherText;
      }
      std::copy(block.begin(), block.end(), data.begin() + std::ptrdiff_t(at));
    }
    if (at < data.size()) {
      const Bytes pad = Encode(FChain);
      for (size_t i = at; i < data.size(); ++i) data[i] ^= pad[i - at];
    }
    return data;
  }

 private:
  bool IsStream() const { return std::string(FAlg.ecbName) == "RC4"; }
  static void Xor(Bytes& a, const Bytes& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  }
  Bytes Encode(Bytes block) {
    if (!IsStream()) return OpenSsl(FAlg.ecbName, true, FKey, block);
    for (uint8_t& x : block) x ^= FStream.at(FUsed++);
    return block;
  }
  Bytes Decode(const Bytes& block) { return IsStream() ? Encode(block) : OpenSsl(FAlg.ecbName, false, FKey, block); }

  const Algorithm& FAlg;
  Bytes FKey;
  Bytes FChain;
  Bytes FStream;
  size_t FUsed = 0;
};

class FieldEncryptionOracle : public test::LegacyProviderSuite {
 protected:
  static Bytes PasswordKey(const WideString& password) {
    Bytes utf16;
    for (char16_t c : password) {
      utf16.push_back(uint8_t(c));
      utf16.push_back(uint8_t(c >> 8));
    }
    Bytes key = Digest("SHA1", utf16);
    const Bytes md5 = Digest("MD5", utf16);
    key.insert(key.end(), md5.begin(), md5.end());
    return key;
  }
  std::mt19937 rng_{20261215};
};

TEST_F(FieldEncryptionOracle, TaggedValuesReadBackByOpenSsl) {
  const WideString password = u"s\u00e9same";
  const Bytes k = PasswordKey(password);
  for (const Algorithm& a : kAlgorithms)
    for (TKdHashAlgorithm hash : {TKdHashAlgorithm::haSHA1, TKdHashAlgorithm::haMD5})
      for (TKdEncDataHeader header : {TKdEncDataHeader::ehTagAndHash, TKdEncDataHeader::ehTag}) {
        SCOPED_TRACE(std::string(a.ecbName) + (hash == TKdHashAlgorithm::haSHA1 ? " SHA1" : " MD5") +
                     (header == TKdEncDataHeader::ehTag ? " tag" : " tag+hash"));
        TKdEncryptor encryptor;
        encryptor.SetEncryptionAlgorithm(a.id);
        encryptor.SetHashAlgorithm(hash);
        encryptor.SetDataHeader(header);
        encryptor.SetPassword(password);
        const size_t h = header == TKdEncDataHeader::ehTag ? 0 : hash == TKdHashAlgorithm::haSHA1 ? 20 : 16;
        for (size_t n : {size_t(0), size_t(5), size_t(17), size_t(100)}) {
          Bytes value(n);
          for (uint8_t& x : value) x = uint8_t(rng_());
          const Bytes stored = encryptor.EncryptBytes(value.data(), n);
          const size_t blocks = a.block * ((n + h + 8) / a.block + 1);
          ASSERT_EQ(stored.size(), 24 + blocks) << n;
          const Bytes iv(stored.begin() + 16, stored.begin() + 24);
          OracleCbc oracle(a, Bytes(k.begin(), k.begin() + std::ptrdiff_t(a.keyLength)), iv);
          const Bytes body =
              oracle.Run(Bytes(stored.begin() + 24, stored.begin() + std::ptrdiff_t(24 + blocks - h)), false);
          const uint32_t length = body[4] | body[5] << 8 | body[6] << 16 | uint32_t(body[7]) << 24;
          EXPECT_EQ(length, n);
          EXPECT_EQ(Bytes(body.begin() + 8, body.begin() + 8 + std::ptrdiff_t(n)), value) << n;
          if (h) {
            EXPECT_EQ(Bytes(stored.end() - std::ptrdiff_t(h), stored.end()),
                      Digest(hash == TKdHashAlgorithm::haSHA1 ? "SHA1" : "MD5", value))
                << n;
          }
        }
      }
}

// Without a header the stored value is the CBC encryption under a zero IV:
// a known answer from OpenSSL.
TEST_F(FieldEncryptionOracle, HeaderlessValuesEqualOpenSsl) {
  const Bytes k = PasswordKey(u"key");
  for (const Algorithm& a : kAlgorithms) {
    SCOPED_TRACE(a.ecbName);
    TKdEncryptor encryptor;
    encryptor.SetEncryptionAlgorithm(a.id);
    encryptor.SetDataHeader(TKdEncDataHeader::ehNone);
    encryptor.SetPassword(u"key");
    for (size_t n : {size_t(1), size_t(8), size_t(21), size_t(64)}) {
      Bytes value(n);
      for (uint8_t& x : value) x = uint8_t(rng_());
      OracleCbc oracle(a, Bytes(k.begin(), k.begin() + std::ptrdiff_t(a.keyLength)), Bytes(a.block, 0));
      EXPECT_EQ(encryptor.EncryptBytes(value.data(), n), oracle.Run(value, true)) << n;
    }
  }
}

}  // namespace
}  // namespace tarnell
