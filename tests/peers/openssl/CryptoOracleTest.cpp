// Random messages, keys and IVs, fed to our code in random pieces, must give what
// OpenSSL's libcrypto gives. The legacy provider serves MD4, DES, Blowfish, CAST5 and RC4.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "crypto/KdCiphers.h"
#include "unit/crypto/CryptoTestUtil.h"
#include "crypto/KdHMAC.h"
#include "crypto/KdHash.h"
#include "peers/openssl/LegacyProviders.h"

namespace tarnell {
namespace {

// Draws random input, runs it through our digests, HMACs and ciphers and through libcrypto, and
// demands equal bytes. Small wrappers turn the EVP calls into functions from bytes to bytes, and
// tables pair an OpenSSL name with a maker for our class, so a test is a loop over rows and
// rounds. Ciphertext is also decrypted again by a second object of ours, and for GCM OpenSSL must
// in turn accept our tag. The tests draw from the fixture's generator, so an added or removed draw
// changes the data that follows it in that test. The constant is the number of rounds per table
// row.
constexpr int kRounds = 40;

using test::RandomBytes;

class OpenSslOracle : public test::LegacyProviderSuite {
 protected:
  // The seed is fixed and googletest builds a new fixture for each test, so a test sees the same
  // sequence whether it runs alone or with the others.
  std::mt19937 rng_{20261214};
};

Bytes OpenSslDigest(const char* name, const Bytes& message) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), EVP_MD_free);
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void. A digest that cannot
  // be fetched gives an empty result, which then fails the caller's comparison too.
  EXPECT_NE(md, nullptr) << name;
  if (!md) return {};
  // Room for the largest digest; the real size comes back from OpenSSL and the buffer is cut to
  // it, for example to 20 bytes for SHA-1.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &size, md.get(), nullptr), 1);
  out.resize(size);
  return out;
}

Bytes OpenSslHmac(const char* digest, const Bytes& key, const Bytes& message) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  // The digest is chosen by a parameter of the generic HMAC. Length 0 tells OpenSSL to measure the
  // string itself, and the end marker must close the array.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  // An empty vector may hand out a null pointer, which EVP_MAC_init takes as no key given. A valid
  // address with length 0 says that the key is empty.
  static const uint8_t kEmpty = 0;
  EXPECT_EQ(EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx.get(), message.data(), message.size()), 1);
  Bytes out(EVP_MAX_MD_SIZE);
  size_t size = 0;
  EXPECT_EQ(EVP_MAC_final(ctx.get(), out.data(), &size, out.size()), 1);
  out.resize(size);
  return out;
}

struct CipherRun {
  Bytes out;
  // Filled by GCM encryption alone; it stays empty for other modes and for decryption.
  Bytes tag;
};

// One whole message through OpenSSL, without padding. For GCM, `aad` and the tag apply.
CipherRun OpenSslCipher(const char* name, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data,
                        const Bytes& aad = {}, const Bytes& tag = {}) {
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                 EVP_CIPHER_free);
  EXPECT_NE(cipher, nullptr) << name;
  if (!cipher) return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const bool gcm = EVP_CIPHER_get_mode(cipher.get()) == EVP_CIPH_GCM_MODE;
  // The first call selects only the cipher. Key and IV follow in a second call, because their
  // lengths have to be settled before OpenSSL reads them.
  EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr), 1);
  // Matters for ciphers with variable keys: Blowfish starts at 16 bytes, so without this a 56-byte
  // key would be read only in part.
  if (EVP_CIPHER_CTX_get_key_length(ctx.get()) != static_cast<int>(key.size())) {
    EXPECT_EQ(EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())), 1) << name;
  }
  if (gcm) {
    // GCM assumes a 12-byte IV unless told otherwise before the IV is loaded.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr), 1);
  }
  EXPECT_EQ(EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                               nullptr),
            1);
  // With padding on, encryption would append up to a whole block and no longer match our output
  // length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0;
  if (gcm && !aad.empty()) {
    // A null output pointer marks the input as additional data. It must come before the message,
    // and the count left in `len` is not part of the output.
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  }
  CipherRun run;
  run.out.resize(data.size() + 32);
  int total = 0;
  if (!data.empty()) {
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), run.out.data(), &len, data.data(), static_cast<int>(data.size())), 1);
    total = len;
  }
  if (gcm && !encrypt) {
    // The expected tag has to be in place before the final call, which checks it. `tag` must
    // therefore hold 16 bytes when decrypting GCM.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag.data())), 1);
  }
  // For GCM decryption this is the authentication check: a wrong tag makes the call fail.
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), run.out.data() + total, &len), 1) << name;
  run.out.resize(static_cast<size_t>(total + len));
  if (gcm && encrypt) {
    // The tag exists only after the final call has closed the message.
    run.tag.resize(16);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, run.tag.data()), 1);
  }
  return run;
}

// Feeds `data` to one of our ciphers in random pieces of whole units (the last may be short).
Bytes OurCipherInPieces(TSymmetricAlgorithm& c, bool encrypt, const Bytes& data, std::mt19937& rng, size_t unit) {
  // Input and output use the same offset, and the cipher object carries its chain or key stream
  // from one call to the next, so the split must not show in the result.
  Bytes out(data.size());
  size_t at = 0;
  while (at < data.size()) {
    size_t piece = unit * (rng() % 5);  // 0 is a valid piece
    // With units of 16 and 40 bytes left, a draw of 48 is cut to 40. The cut leaves a partial unit
    // only if the data is no multiple of `unit`.
    if (piece > data.size() - at) piece = data.size() - at;
    if (encrypt)
      c.EncodeBuffer(data.data(), at, piece, out.data(), at);
    else
      c.DecodeBuffer(data.data(), at, piece, out.data(), at);
    at += piece;
  }
  return out;
}

using DigestMaker = std::function<std::unique_ptr<THashAlgorithm>()>;
// Wraps a class in a function, so that a table row can name it and a test can build as many fresh
// objects as it needs.
template <typename T>
DigestMaker Make() {
  return [] { return std::make_unique<T>(); };
}

struct DigestCase {
  const char* openssl;
  DigestMaker make;
};

const DigestCase kDigests[] = {
    {"MD4", Make<THash_MD4>()},         {"MD5", Make<THash_MD5>()},         {"SHA1", Make<THash_SHA1>()},
    {"SHA224", Make<THash_SHA2_224>()}, {"SHA256", Make<THash_SHA2_256>()}, {"SHA384", Make<THash_SHA2_384>()},
    {"SHA512", Make<THash_SHA2_512>()},
};

TEST_F(OpenSslOracle, DigestsOfRandomMessagesInRandomPieces) {
  for (const auto& d : kDigests) {
    // One object serves all rounds of a digest, which also tests that it can be reused after a
    // reset.
    auto ours = d.make();
    for (int round = 0; round < kRounds; ++round) {
      const Bytes message = RandomBytes(rng_, rng_() % 3000);
      size_t at = 0;
      while (at < message.size()) {
        // 0 to 299 bytes, so pieces end inside blocks of 64 or 128 bytes and may span several.
        // Empty pieces occur too.
        const size_t piece = std::min<size_t>(rng_() % 300, message.size() - at);
        ours->TransformBlock(message, at, piece);
        at += piece;
      }
      // The loop has already passed on the whole message; this empty last piece only closes it.
      // For an empty message it is the sole call.
      ours->TransformFinalBlock(message, at, 0);
      ASSERT_EQ(ours->Hash(), OpenSslDigest(d.openssl, message)) << d.openssl << " length " << message.size();
      // Must come after `Hash()` has been compared, and before the next message enters the same
      // object.
      ours->Initialize();
    }
  }
}

TEST_F(OpenSslOracle, HmacsOfRandomKeysAndMessages) {
  for (const auto& d : kDigests) {
    // The table is shared with the digest test; MD4 is left out for HMAC.
    if (std::string(d.openssl) == "MD4") continue;
    for (int round = 0; round < kRounds; ++round) {
      // Empty keys, keys of exactly one block and keys longer than the block all occur.
      const size_t keyLengths[] = {0, 64, 128, static_cast<size_t>(rng_() % 200)};
      // Over 40 rounds each of the four choices comes up ten times. 64 bytes is one block up to
      // SHA-256, while 128 is one block for SHA-384 and SHA-512 and too long for the others.
      const Bytes key = RandomBytes(rng_, keyLengths[round % 4]);
      const Bytes message = RandomBytes(rng_, rng_() % 2000);
      THMAC ours(d.make(), key);
      size_t at = 0;
      while (at < message.size()) {
        const size_t piece = std::min<size_t>(rng_() % 200, message.size() - at);
        ours.TransformBlock(message, at, piece);
        at += piece;
      }
      ours.TransformFinalBlock(message, at, 0);
      ASSERT_EQ(ours.Hash(), OpenSslHmac(d.openssl, key, message)) << d.openssl << " key " << key.size();
    }
  }
}

using CipherMaker = std::function<std::unique_ptr<TSymmetricAlgorithm>()>;
template <typename T>
CipherMaker MakeCipher() {
  return [] { return std::make_unique<T>(); };
}

struct CipherCase {
  const char* openssl;
  CipherMaker make;
  TCipherMode mode;
  size_t minKey, maxKey;  // key lengths to draw from (bytes)
  // 0 means that no IV is set on either side.
  size_t ivSize;
};

// One class of ours serves several rows: mode and key length pick the variant. `TCipher_3DES` with
// 16 bytes must match two-key DES-EDE, with 24 bytes DES-EDE3.
const CipherCase kCiphers[] = {
    {"AES-128-ECB", MakeCipher<TCipher_Rijndael>(), TCipherMode::cmECB, 16, 16, 0},
    {"AES-192-CBC", MakeCipher<TCipher_Rijndael>(), TCipherMode::cmCBC, 24, 24, 16},
    {"AES-256-CBC", MakeCipher<TCipher_Rijndael>(), TCipherMode::cmCBC, 32, 32, 16},
    {"AES-128-CTR", MakeCipher<TCipher_Rijndael>(), TCipherMode::cmCTR, 16, 16, 16},
    {"AES-256-CTR", MakeCipher<TCipher_Rijndael>(), TCipherMode::cmCTR, 32, 32, 16},
    {"DES-ECB", MakeCipher<TCipher_1DES>(), TCipherMode::cmECB, 8, 8, 0},
    {"DES-CBC", MakeCipher<TCipher_1DES>(), TCipherMode::cmCBC, 8, 8, 8},
    {"DES-EDE3-CBC", MakeCipher<TCipher_3DES>(), TCipherMode::cmCBC, 24, 24, 8},
    {"DES-EDE-CBC", MakeCipher<TCipher_3DES>(), TCipherMode::cmCBC, 16, 16, 8},
    {"BF-ECB", MakeCipher<TCipher_Blowfish>(), TCipherMode::cmECB, 4, 56, 0},
    {"BF-CBC", MakeCipher<TCipher_Blowfish>(), TCipherMode::cmCBC, 4, 56, 8},
    {"CAST5-ECB", MakeCipher<TCipher_Cast128>(), TCipherMode::cmECB, 5, 16, 0},
    {"CAST5-CBC", MakeCipher<TCipher_Cast128>(), TCipherMode::cmCBC, 5, 16, 8},
    {"RC4", MakeCipher<TCipher_RC4>(), TCipherMode::cmECB, 5, 256, 0},
};

TEST_F(OpenSslOracle, CiphersOfRandomKeysAndMessagesInRandomPieces) {
  for (const auto& c : kCiphers) {
    for (int round = 0; round < kRounds; ++round) {
      // Both ends are included: for Blowfish 4 + r % 53 gives 4 to 56. Where the limits are equal
      // the remainder is 0 and the length is fixed.
      const Bytes key = RandomBytes(rng_, c.minKey + rng_() % (c.maxKey - c.minKey + 1));
      const Bytes iv = RandomBytes(rng_, c.ivSize);
      auto ours = c.make();
      const bool stream = ours->GetCodeBlockSize() == 1;
      // Stream ciphers are cut at units of 1 to 40 bytes. The others, CTR included, are cut at
      // block boundaries, so only their last piece can be partial.
      const size_t unit = stream ? 1 + rng_() % 40 : ours->BlockSize();
      const size_t blocks = rng_() % 40;
      // Whole blocks for the block ciphers (OpenSSL pads nothing here); any length for RC4 and CTR.
      size_t length = blocks * ours->BlockSize();
      // Adds less than one block, so AES in CTR with 3 blocks gives 48 to 63 bytes. With 0 blocks
      // the message may be empty.
      if (stream || c.mode == TCipherMode::cmCTR) length += rng_() % ours->BlockSize();
      const Bytes plain = RandomBytes(rng_, length);

      ours->SetMode(c.mode);
      ours->SetKey(key);
      if (!iv.empty()) ours->SetIV(iv);
      const Bytes cipherText = OurCipherInPieces(*ours, true, plain, rng_, unit);
      ASSERT_EQ(cipherText, OpenSslCipher(c.openssl, true, key, iv, plain).out)
          << c.openssl << " key " << key.size() << " length " << length;

      // A new object, because the first one's chain or key stream has moved on. The pieces are
      // drawn anew, so decryption is split differently from encryption.
      auto back = c.make();
      back->SetMode(c.mode);
      back->SetKey(key);
      if (!iv.empty()) back->SetIV(iv);
      ASSERT_EQ(OurCipherInPieces(*back, false, cipherText, rng_, unit), plain) << c.openssl;
    }
  }
}

// Our AES-GCM encryption of `plain` must give OpenSSL's ciphertext and tag, and our decryption
// with that tag the plaintext again. Returns our tag.
Bytes OurGcmGives(const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& plain, const CipherRun& expected,
                  const char* name) {
  TCipher_Rijndael ours;
  ours.SetMode(TCipherMode::cmGCM);
  ours.SetKey(key);
  ours.SetIV(iv);
  ours.SetAAD(aad);
  Bytes data = plain;
  // Encrypts in place, so source and target are the same buffer; the additional data was set
  // before.
  ours.EncodeBuffer(data.data(), data.data(), data.size());
  EXPECT_EQ(data, expected.out) << name << " iv " << iv.size() << " length " << plain.size();
  EXPECT_EQ(ours.Tag(), expected.tag) << name << " iv " << iv.size() << " length " << plain.size();

  TCipher_Rijndael back;
  back.SetMode(TCipherMode::cmGCM);
  back.SetKey(key);
  back.SetIV(iv);
  back.SetAAD(aad);
  // Decryption gets OpenSSL's tag, not ours, and is given it before the data.
  back.SetReceivedTag(expected.tag);
  back.DecodeBuffer(data.data(), data.data(), data.size());
  EXPECT_EQ(data, plain) << name << " length " << plain.size();
  return ours.Tag();
}

// Whole messages in one piece, of lengths around the multi-block runs of the kernels (8 blocks
// of AES-NI, 4 and 32 of VAES, 16 of wide GHASH, two-block steps of the digests) up to a
// whole TLS record and beyond.
TEST_F(OpenSslOracle, LongMessagesInOnePiece) {
  // Multiples of 16, since the CBC part below runs without padding. The two random entries lie
  // between 16 and 32000.
  const size_t lengths[] = {0, 16, 48, 64, 112, 128, 144, 240, 256, 272, 496, 512, 528, 1008, 1024, 4096, 16384,
                            16400, 17408, 16 * (1 + rng_() % 2000), 16 * (1 + rng_() % 2000)};
  for (size_t length : lengths) {
    for (const auto& d : kDigests) {
      // Each length is hashed once as it is and once with 1 to 127 more bytes, so messages end
      // both on and off a block boundary.
      for (size_t extra : {size_t{0}, size_t{1} + rng_() % 127}) {
        const Bytes message = RandomBytes(rng_, length + extra);
        auto ours = d.make();
        ASSERT_EQ(ours->ComputeHash(message), OpenSslDigest(d.openssl, message))
            << d.openssl << " length " << message.size();
      }
    }
    for (const char* name : {"AES-128-CBC", "AES-256-CBC"}) {
      // The fifth character is the first digit of the key size: '1' gives 16 bytes, otherwise 32.
      // This holds for 128 and 256 only; a 192 entry would need another test.
      const Bytes key = RandomBytes(rng_, name[4] == '1' ? 16 : 32), iv = RandomBytes(rng_, 16);
      const Bytes plain = RandomBytes(rng_, length);
      const Bytes expected = OpenSslCipher(name, true, key, iv, plain).out;
      TCipher_Rijndael ours;
      ours.SetMode(TCipherMode::cmCBC);
      ours.SetKey(key);
      ours.SetIV(iv);
      Bytes data = plain;
      ours.EncodeBuffer(data.data(), data.data(), data.size());
      ASSERT_EQ(data, expected) << name << " length " << length;
      TCipher_Rijndael back;
      back.SetMode(TCipherMode::cmCBC);
      back.SetKey(key);
      back.SetIV(iv);
      back.DecodeBuffer(data.data(), data.data(), data.size());
      ASSERT_EQ(data, plain) << name << " length " << length;
    }
    for (const char* name : {"AES-128-GCM", "AES-256-GCM"}) {
      const Bytes key = RandomBytes(rng_, name[4] == '1' ? 16 : 32), iv = RandomBytes(rng_, 12);
      // Up to 15 extra bytes let GCM end in a partial block, which CBC above cannot.
      const Bytes aad = RandomBytes(rng_, 13), plain = RandomBytes(rng_, length + rng_() % 16);
      OurGcmGives(key, iv, aad, plain, OpenSslCipher(name, true, key, iv, plain, aad), name);
    }
  }
}

TEST_F(OpenSslOracle, AesGcmWithRandomIVLengthsAndAad) {
  const char* names[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"};
  for (int k = 0; k < 3; ++k) {
    for (int round = 0; round < kRounds; ++round) {
      // 16, 24 and 32 bytes for k = 0, 1 and 2, in step with the order of `names`.
      const Bytes key = RandomBytes(rng_, 16 + 8 * static_cast<size_t>(k));
      // GCM uses a 12-byte IV directly in its first counter block and derives that block with
      // GHASH for other lengths, so both paths run.
      const size_t ivLengths[] = {12, 8, 16, 60, 1 + static_cast<size_t>(rng_() % 64)};
      const Bytes iv = RandomBytes(rng_, ivLengths[round % 5]);
      // Empty for about a third of the rounds, else 0 to 69 bytes.
      const Bytes aad = RandomBytes(rng_, rng_() % 3 == 0 ? 0 : rng_() % 70);
      const Bytes plain = RandomBytes(rng_, rng_() % 600);
      const CipherRun expected = OpenSslCipher(names[k], true, key, iv, plain, aad);
      const Bytes tag = OurGcmGives(key, iv, aad, plain, expected, names[k]);
      // And OpenSSL accepts our tag.
      ASSERT_EQ(OpenSslCipher(names[k], false, key, iv, expected.out, aad, tag).out, plain);
    }
  }
}

}  // namespace
}  // namespace tarnell
