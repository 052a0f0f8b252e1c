// The TLS key derivation and record protection against OpenSSL's libcrypto: the
// PRFs against EVP_PKEY_TLS1_PRF, key blocks through ciphers keyed from OpenSSL's
// PRF output, and records sealed by our record layer opened with OpenSSL's
// primitives (and the other way round), for CBC, GCM, 3DES and RC4 suites.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <random>
#include <string>

#include "crypto/KdDECUtil.h"
#include "tls/TdsKeyDerivation.h"
#include "tls/TdsRecordLayer.h"
#include "peers/openssl/LegacyProviders.h"
#include "unit/crypto/CryptoTestUtil.h"
#include "unit/tls/RecordTestUtil.h"

namespace tarnell {
namespace {

using A = THvSSLCipherAlgorithm;
using H = THvHashAlgorithm;
using P = THvSSLProtocol;
using test::RandomBytes;

// RC4 comes from OpenSSL 3's legacy provider, which is why the fixture builds on a legacy provider
// suite.
class TlsOracle : public test::LegacyProviderSuite {
 protected:
  // The seed is fixed and gtest builds a new fixture for each test, so a failing case comes back
  // with the same bytes on the next run.
  std::mt19937 rng_{39};
};

// OpenSSL's TLS PRF: "MD5-SHA1" for TLS 1.0/1.1, else the TLS 1.2 digest.
Bytes OpenSslPrf(const char* digest, const Bytes& secret, const std::string& label, const Bytes& seed, size_t size) {
  // Failures here are reported with EXPECT because the fatal ASSERT macros only compile in
  // functions returning void.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_TLS1_PRF, nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes out(size);
  size_t length = size;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_tls1_prf_md(ctx.get(), EVP_get_digestbyname(digest)), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_tls1_prf_secret(ctx.get(), secret.data(), static_cast<int>(secret.size())), 1);
  // Each add1 call appends to the seed, so label first and seed second gives the label + seed
  // concatenation that the TLS PRF hashes. Swapping the calls changes the output.
  EXPECT_EQ(EVP_PKEY_CTX_add1_tls1_prf_seed(ctx.get(), reinterpret_cast<const uint8_t*>(label.data()),
                                            static_cast<int>(label.size())),
            1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_tls1_prf_seed(ctx.get(), seed.data(), static_cast<int>(seed.size())), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &length), 1);
  return out;
}

Bytes OpenSslHmac(const char* digest, const Bytes& key, const Bytes& data) {
  // The buffer has room for the largest digest and is cut to the size the MAC reports, such as 20
  // bytes for SHA1.
  Bytes out(EVP_MAX_MD_SIZE);
  size_t size = 0;
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.data(), data.size(),
                      out.data(), out.size(), &size),
            nullptr);
  out.resize(size);
  return out;
}

struct PrfCase {
  TPrfVersion version;
  // haNone goes with the TLS 1.0/1.1 PRF, whose MD5 and SHA1 pair is fixed and leaves no hash to
  // choose.
  H hash;
  const char* openssl;
};
const PrfCase kPrfs[] = {{TPrfVersion::Tls1, H::haNone, "MD5-SHA1"},
                         {TPrfVersion::Tls12, H::haSHA2_256, "SHA256"},
                         {TPrfVersion::Tls12, H::haSHA2_384, "SHA384"}};

TEST_F(TlsOracle, PrfsOfRandomSecretsLabelsAndSeeds) {
  for (const auto& c : kPrfs) {
    for (int round = 0; round < 40; ++round) {
      // Odd and even secret lengths (the TLS 1.0 halves share the middle byte of an odd one).
      const Bytes secret = RandomBytes(rng_, 1 + rng_() % 100);
      const std::string label = "label " + std::to_string(rng_() % 1000);
      const Bytes seed = RandomBytes(rng_, rng_() % 80);
      const size_t size = rng_() % 300;
      // ASSERT stops at the first mismatch, and the message gives the two lengths needed to narrow
      // it down.
      ASSERT_EQ(Prf(c.version, secret, c.hash, label, seed, static_cast<int>(size)),
                OpenSslPrf(c.openssl, secret, label, seed, size))
          << c.openssl << " secret " << secret.size() << " size " << size;
    }
  }
}

TEST_F(TlsOracle, MasterSecretsAndFinished) {
  for (const auto& c : kPrfs) {
    // One 32-byte value serves as session hash and as handshake hash for every PRF, whatever its
    // digest size, since the PRF takes it as plain seed bytes.
    const Bytes premaster = RandomBytes(rng_, 48), randoms = RandomBytes(rng_, 64), sessionHash = RandomBytes(rng_, 32);
    EXPECT_EQ(TlsMasterSecret(c.version, c.hash, premaster, randoms),
              OpenSslPrf(c.openssl, premaster, "master secret", randoms, 48));
    // RFC 7627: the session hash takes the randoms' place.
    EXPECT_EQ(TlsExtendedMasterSecret(c.version, c.hash, premaster, sessionHash),
              OpenSslPrf(c.openssl, premaster, "extended master secret", sessionHash, 48));
    // The premaster bytes stand in for a master secret here, as both are 48-byte PRF secrets. The
    // true argument pairs with the "client finished" label, and 12 is the length of the TLS verify
    // data.
    EXPECT_EQ(TlsFinished(c.version, c.hash, premaster, true, sessionHash),
              OpenSslPrf(c.openssl, premaster, "client finished", sessionHash, 12));
  }
}

struct SuiteCase {
  P protocol;
  A suite;
  const char* cipher;  // OpenSSL's name
  const char* digest;  // the MAC's digest (the TLS 1.2 PRF's too), null for GCM
  // Kept apart from digest because the two differ: TLS 1.0/1.1 suites MAC with SHA1 but derive
  // with MD5-SHA1, and GCM suites have a PRF digest but no MAC.
  const char* prf;
};

const SuiteCase kSuites[] = {
    {P::spTls1, A::caRSA_AES_128_CBC_SHA, "AES-128-CBC", "SHA1", "MD5-SHA1"},
    {P::spTls11, A::caRSA_3DES_168_CBC_SHA, "DES-EDE3-CBC", "SHA1", "MD5-SHA1"},
    {P::spTls12, A::caRSA_AES_256_CBC_SHA256, "AES-256-CBC", "SHA256", "SHA256"},
    {P::spTls12, A::caECDHE_RSA_AES_256_CBC_SHA384, "AES-256-CBC", "SHA384", "SHA384"},
    {P::spTls1, A::caRSA_RC4_128_SHA, "RC4", "SHA1", "MD5-SHA1"},
    {P::spTls12, A::caRSA_AES_128_GCM_SHA256, "AES-128-GCM", nullptr, "SHA256"},
    {P::spTls12, A::caECDHE_RSA_AES_256_GCM_SHA384, "AES-256-GCM", nullptr, "SHA384"},
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One direction of a connection state on OpenSSL's primitives: seals records like a
// TLS peer would, or opens them.
class OpenSslState {
 public:
  // Keys are copied but the case is held by reference, so it must outlive this object; the entries
  // of kSuites do. An instance works in one direction only, fixed by encrypt.
  OpenSslState(const SuiteCase& c, const test::TDirectionKeys& keys, bool encrypt)
      : c_(c), keys_(keys), encrypt_(encrypt), ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    cipher_ = EVP_CIPHER_fetch(nullptr, c.cipher, nullptr);
    EXPECT_NE(cipher_, nullptr) << c.cipher;
    gcm_ = c.digest == nullptr;
    // GCM reports its own mode, not the stream one, so stream_ is true only for RC4 among these
    // suites.
    stream_ = EVP_CIPHER_get_mode(cipher_) == EVP_CIPH_STREAM_CIPHER;
    block_ = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher_));
    // From TLS 1.1 on, each CBC record carries its own IV. TLS 1.0 instead continues from the last
    // ciphertext block of the previous record.
    explicitIV_ = !stream_ && !gcm_ && c.protocol != P::spTls1;
    // One running context for the stream cipher and the chained (TLS 1.0) CBC.
    if (!gcm_) Init(keys.IV.empty() ? nullptr : keys.IV.data());
  }
  // This drops only the reference from the fetch. The context holds its own, released when ctx_ is
  // destroyed after this body.
  ~OpenSslState() { EVP_CIPHER_free(cipher_); }

  // Builds exactly one record and never splits, so the caller keeps plain within 16384 bytes. The
  // length field stays zero until the body is complete.
  Bytes Seal(const Bytes& plain) {
    const uint8_t version[2] = {3, Minor()};
    Bytes record{23, version[0], version[1], 0, 0};
    if (gcm_) {
      Bytes nonce = keys_.IV;
      nonce.resize(12);
      // Bytes 0 to 3 are the secret salt, bytes 4 to 11 the explicit part sent in the record. The
      // values 1, 8, 15 and so on never repeat within a test and differ from the sequence number,
      // so a receiver must take the nonce from the record and not from its own counter.
      StoreBE64(nonce.data() + 4, seq_ * 7 + 1);
      record.insert(record.end(), nonce.begin() + 4, nonce.end());
      Bytes body = RunGcm(nonce, Aad(plain.size()), plain, nullptr);
      record.insert(record.end(), body.begin(), body.end());
    } else {
      Bytes body = plain;
      // The MAC covers the plaintext and is then padded and encrypted with it, the order TLS CBC
      // and stream suites use.
      const Bytes mac = Mac(plain);
      body.insert(body.end(), mac.begin(), mac.end());
      if (!stream_) {
        // The pad value is one less than the number of bytes added. An empty plaintext with a
        // 20-byte MAC and 16-byte blocks gives 15 - 4 = 11, so twelve bytes of 11 fill the body to
        // 32. A body already on a block boundary gains a whole block.
        const size_t pad = block_ - 1 - body.size() % block_;
        body.insert(body.end(), pad + 1, static_cast<uint8_t>(pad));
      }
      if (explicitIV_) {
        Bytes iv(block_, static_cast<uint8_t>(seq_ + 0x30));
        // Restarting the cipher with this IV must come before Update, and the IV itself travels
        // unencrypted ahead of the body.
        Init(iv.data());
        record.insert(record.end(), iv.begin(), iv.end());
      }
      record.insert(record.end(), body.begin(), body.end());
      // Only the tail is encrypted in place; the header and any explicit IV stay readable.
      Update(record.data() + record.size() - body.size(), body.size());
    }
    // The length leaves out the 5-byte header but counts the explicit nonce or IV, the MAC, the
    // padding and the tag.
    StoreBE16(record.data() + 3, record.size() - 5);
    ++seq_;
    return record;
  }

  // The plaintext of one record; a bad MAC, padding or tag fails the test.
  Bytes Open(const uint8_t* record, size_t size) {
    EXPECT_EQ(record[0], 23);
    EXPECT_EQ(record[2], Minor());
    Bytes body(record + 5, record + size);
    Bytes plain;
    if (gcm_) {
      Bytes nonce = keys_.IV;
      nonce.insert(nonce.end(), body.begin(), body.begin() + 8);
      const Bytes tag(body.end() - 16, body.end());
      const Bytes sealed(body.begin() + 8, body.end() - 16);
      // GCM does not expand the data, so the ciphertext length without nonce and tag is the
      // plaintext length the AAD needs.
      plain = RunGcm(nonce, Aad(sealed.size()), sealed, &tag);
    } else {
      if (explicitIV_) {
        // The IV has to be loaded before it is erased from the body. Without an explicit IV the
        // running context carries on, so records must be opened once each and in order.
        Init(body.data());
        body.erase(body.begin(), body.begin() + static_cast<ptrdiff_t>(block_));
      }
      Update(body.data(), body.size());
      size_t end = body.size();
      if (!stream_) {
        const uint8_t pad = body.back();
        // Every padding byte, the last one included, must hold the pad value. For a 32-byte body
        // ending in 11 this checks bytes 20 to 31 and leaves end at 20.
        for (size_t i = end - 1 - pad; i < end; ++i) EXPECT_EQ(body[i], pad);
        end -= pad + 1u;
      }
      const size_t macSize = static_cast<size_t>(EVP_MD_get_size(EVP_get_digestbyname(c_.digest)));
      plain.assign(body.begin(), body.begin() + static_cast<ptrdiff_t>(end - macSize));
      // The MAC is recomputed with this side's own sequence number, so a skipped, repeated or
      // reordered record fails even if it decrypts properly.
      EXPECT_EQ(Bytes(body.begin() + static_cast<ptrdiff_t>(end - macSize), body.begin() + static_cast<ptrdiff_t>(end)),
                Mac(plain));
    }
    ++seq_;
    return plain;
  }

 private:
  uint8_t Minor() const { return TProtocolVersionClass::ProtocolToVersion(c_.protocol).Minor; }
  static void StoreBE16(uint8_t* p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  // The 13 bytes are sequence number, type, version and length. TLS 1.2 GCM uses the same layout
  // as its AAD that the older suites put in front of the MAC input, and the length is always that
  // of the plaintext.
  Bytes Header(size_t length) const {
    Bytes h(13);
    StoreBE64(h.data(), seq_);
    h[8] = 23;
    h[9] = 3;
    h[10] = Minor();
    StoreBE16(h.data() + 11, length);
    return h;
  }
  Bytes Aad(size_t length) const { return Header(length); }
  Bytes Mac(const Bytes& plain) const {
    Bytes input = Header(plain.size());
    input.insert(input.end(), plain.begin(), plain.end());
    return OpenSslHmac(c_.digest, keys_.MacKey, input);
  }
  void Init(const uint8_t* iv) {
    EXPECT_EQ(EVP_CipherInit_ex2(ctx_.get(), cipher_, keys_.Key.data(), iv, encrypt_ ? 1 : 0, nullptr), 1);
    // TLS padding is added and removed by hand. With OpenSSL's own padding on, decryption would
    // hold back the last block until a final call that is never made here.
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
  }
  // Works in place, so block ciphers need a whole number of blocks; n can then be ignored because
  // the output is as long as the input.
  void Update(uint8_t* data, size_t size) {
    int n = 0;
    EXPECT_EQ(EVP_CipherUpdate(ctx_.get(), data, &n, data, static_cast<int>(size)), 1);
  }
  // Each record gets a fresh context since its nonce is new. A null tag means sealing and returns
  // ciphertext plus tag, a given tag means opening, and this must agree with encrypt_.
  Bytes RunGcm(const Bytes& nonce, const Bytes& aad, const Bytes& in, const Bytes* tag) {
    CipherCtx gcm(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EXPECT_EQ(EVP_CipherInit_ex2(gcm.get(), cipher_, keys_.Key.data(), nonce.data(), encrypt_ ? 1 : 0, nullptr), 1);
    int n = 0;
    EXPECT_EQ(EVP_CipherUpdate(gcm.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
    Bytes out(in.size() + 16);
    EXPECT_EQ(EVP_CipherUpdate(gcm.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    // The expected tag has to be set before the final call, which is where it is compared. When
    // sealing, the tag exists only after that call.
    if (tag != nullptr)
      EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(tag->data()));
    int last = 0;
    EXPECT_EQ(EVP_CipherFinal_ex(gcm.get(), out.data() + n, &last), 1) << "GCM tag";
    out.resize(in.size());
    if (tag == nullptr) {
      out.resize(in.size() + 16);
      EVP_CIPHER_CTX_ctrl(gcm.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
    }
    return out;
  }

  const SuiteCase& c_;
  test::TDirectionKeys keys_;
  bool encrypt_;
  CipherCtx ctx_;
  EVP_CIPHER* cipher_ = nullptr;
  bool gcm_ = false, stream_ = false, explicitIV_ = false;
  size_t block_ = 1;
  // Counts records from zero and goes into every MAC or AAD, so Seal and Open advance it once per
  // record, after using it.
  uint64_t seq_ = 0;
};

// Random keys of the suite's sizes.
test::TDirectionKeys RandomKeys(std::mt19937& rng, A suite) {
  // Only the sizes are kept from these keys. A field that is empty for the suite stays empty.
  test::TDirectionKeys k = test::KeysFor(suite, 0);
  for (Bytes* b : {&k.MacKey, &k.Key, &k.IV}) *b = RandomBytes(rng, b->size());
  return k;
}

// 16384 is the largest plaintext of one TLS record, so 16385 needs two records and 40000 three. 15
// and 16 lie on either side of an AES block boundary.
const size_t kSizes[] = {0, 1, 15, 16, 100, 1000, 16384, 16385, 40000};

TEST_F(TlsOracle, OurRecordsOpenWithOpenSsl) {
  for (const auto& c : kSuites) {
    const auto keys = RandomKeys(rng_, c.suite);
    THvSSLOptions options({c.protocol});
    TRecordLayer sender(options, test::ScriptedFactory());
    test::ArmWrite(sender, c.suite, keys);
    // Sender and peer live through all sizes of a suite, so sequence numbers, the TLS 1.0 CBC
    // chain and the RC4 keystream are tested across records.
    OpenSslState peer(c, keys, false);
    for (size_t size : kSizes) {
      const Bytes plain = RandomBytes(rng_, size);
      const Bytes records = sender.EncryptBuffer(plain, TContentType::ctApplicationData);
      Bytes opened;
      size_t count = 0;
      for (size_t at = 0; at < records.size(); ++count) {
        // The two length bytes are big-endian, and adding the 5-byte header gives the step to the
        // next record.
        const size_t length = 5 + static_cast<size_t>(records[at + 3] << 8 | records[at + 4]);
        const Bytes part = peer.Open(records.data() + at, length);
        opened.insert(opened.end(), part.begin(), part.end());
        at += length;
      }
      ASSERT_EQ(opened, plain) << c.cipher << " size " << size;
      // Empty input still yields one record, where the rounding formula would give 0. For 40000 it
      // gives 56383 / 16384 = 3.
      EXPECT_EQ(count, size <= 16384 ? 1u : (size + 16383) / 16384) << c.cipher << " size " << size;
    }
  }
}

TEST_F(TlsOracle, OpenSslRecordsOpenWithOurs) {
  for (const auto& c : kSuites) {
    const auto keys = RandomKeys(rng_, c.suite);
    test::TRecordPair pair(c.protocol, A::caNone);
    test::ArmRead(pair.Receiver, c.suite, keys);
    OpenSslState peer(c, keys, true);
    for (size_t size : {size_t{0}, size_t{1}, size_t{31}, size_t{500}, size_t{16384}}) {
      const Bytes plain = RandomBytes(rng_, size);
      test::Feed(pair.Receiver, pair.Incoming, pair.Plain, peer.Seal(plain));
      Bytes got(static_cast<size_t>(pair.Plain.DataLength()));
      pair.Plain.Read(got.data(), 0, static_cast<int>(got.size()));
      ASSERT_EQ(got, plain) << c.cipher << " size " << size;
    }
  }
}

TEST_F(TlsOracle, KeyBlocksMatchOpenSslsPrf) {
  for (const auto& c : kSuites) {
    const Bytes master = RandomBytes(rng_, 48), randoms = RandomBytes(rng_, 64);
    auto suite = TCipherSuites::GetCipherSuite(c.protocol, master, randoms, c.suite, TConnectionEnd::ceClient);
    const TCipherDefinition& d = TCipherSuites::Definition(c.suite);
    // Key expansion seeds with the server random first, the reverse of the master secret, so the
    // two 32-byte halves are swapped.
    Bytes seed(randoms.begin() + 32, randoms.end());
    seed.insert(seed.end(), randoms.begin(), randoms.begin() + 32);
    const auto reference = test::KeysFor(c.suite, 0);
    const size_t mac = reference.MacKey.size(), key = reference.Key.size(), iv = reference.IV.size();
    // The block holds both directions, in the order MAC keys, cipher keys, IVs, with the client's
    // before the server's in each pair. With a 20-byte MAC and a 16-byte key, the client's key
    // starts at 40 and its IV at 72.
    const Bytes block = OpenSslPrf(c.prf, master, "key expansion", seed, 2 * (mac + key + iv));
    // The client's write keys, as a peer expects them.
    test::TDirectionKeys client;
    client.MacKey.assign(block.begin(), block.begin() + static_cast<ptrdiff_t>(mac));
    client.Key.assign(block.begin() + static_cast<ptrdiff_t>(2 * mac), block.begin() + static_cast<ptrdiff_t>(2 * mac + key));
    client.IV.assign(block.begin() + static_cast<ptrdiff_t>(2 * mac + 2 * key),
                     block.begin() + static_cast<ptrdiff_t>(2 * mac + 2 * key + iv));
    THvSSLOptions options({c.protocol});
    TRecordLayer sender(options, test::ScriptedFactory());
    std::unique_ptr<TSymmetricAlgorithm> encryptor = std::move(suite->Encryptor);
    std::unique_ptr<TKeyedHashAlgorithm> hasher = std::move(suite->LocalHasher);
    // The sender runs on the keys GetCipherSuite derived for the client end, while the peer uses
    // those cut from OpenSSL's block. The record opens only if both derivations and splits agree.
    sender.ChangeLocalState(encryptor, suite->LocalIV, hasher);
    OpenSslState peer(c, client, false);
    const Bytes plain = RandomBytes(rng_, 300);
    const Bytes record = sender.EncryptBuffer(plain, TContentType::ctApplicationData);
    EXPECT_EQ(peer.Open(record.data(), record.size()), plain) << c.cipher;
    EXPECT_EQ(d.KeyMaterialLength, static_cast<int>(key));
  }
}

}  // namespace
}  // namespace tarnell
