// Throughput of our SHA-1, SHA-256, SHA-384, HMAC-SHA256, AES-CBC (encryption,
// and decryption with 128- and 256-bit keys), AES-128/256-GCM and the TLS
// CBC record recipe (HMAC-SHA256 over the record, then AES-256-CBC over record
// and MAC) beside OpenSSL's on the same machine and the same 16 KiB records; and
// whole records out of our record layer (TLS 1.2, header, explicit IV or nonce,
// MAC, padding, tag) beside the same primitives' work in OpenSSL.
// Each of ours runs twice: with the processor's AES/PCLMUL/SHA instructions,
// and with the portable switch on (constant-time AES on SSSE3 shuffles, table
// GHASH, plain C++ digests). After the usual table it prints the processor's
// extensions, the kernel each algorithm chose, and per algorithm both speeds as
// a share of OpenSSL's. Then the public-key operations of a
// handshake: RSA-2048 sign and verify (PKCS #1 v1.5, SHA-256), ECDH on P-256 and
// P-384, ECDSA P-256 sign and verify, ours beside OpenSSL's on the same keys (made by
// OpenSSL, imported into ours), with OpenSSL's time as a share of ours.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "crypto/KdCiphers.h"
#include "crypto/KdCpuFeatures.h"
#include "crypto/KdHMAC.h"
#include "crypto/KdHash.h"
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsQuarnPrimeCurve.h"
#include "RecordingReporter.h"
#include "unit/tls/RecordTestUtil.h"

namespace {

using tarnell::Bytes;

// 16,384 bytes is the largest plaintext a TLS 1.2 record carries. It is also a whole number of AES
// blocks (1,024 of 16 bytes), so the bare CBC rows can run without padding.
constexpr size_t kMessage = 16 * 1024;

Bytes Message() { return Bytes(kMessage, 0x5A); }
// Serves both as the AES-256 key and as the HMAC key; kKey16 is for the AES-128 rows.
const Bytes kKey(32, 0x11);
const Bytes kKey16(16, 0x11);
// CBC takes all 16 bytes, the GCM rows the first 12.
const Bytes kIV(16, 0x22);

// Counts 16 KiB per iteration whatever else a row processes: MAC, padding, header and tag cost
// time but add no bytes, so ours and OpenSSL's rates are taken over the same payload.
void Count(benchmark::State& state) { state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage)); }

template <typename Digest>
void OursDigest(benchmark::State& state) {
  // One object hashes all the messages of a run, so its construction is not timed.
  Digest digest;
  const Bytes m = Message();
  for (auto _ : state) benchmark::DoNotOptimize(digest.ComputeHash(m));
  Count(state);
}

void OpenSSLDigest(benchmark::State& state, const EVP_MD* md) {
  const Bytes m = Message();
  uint8_t out[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    // The one-shot call sets up and finishes its context inside the timed loop. The null after
    // `out` declines the digest's length.
    EVP_Digest(m.data(), m.size(), out, nullptr, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  Count(state);
}

void Ours_SHA1(benchmark::State& state) { OursDigest<tarnell::THash_SHA1>(state); }
void OpenSSL_SHA1(benchmark::State& state) { OpenSSLDigest(state, EVP_sha1()); }
void Ours_SHA256(benchmark::State& state) { OursDigest<tarnell::THash_SHA2_256>(state); }
void OpenSSL_SHA256(benchmark::State& state) { OpenSSLDigest(state, EVP_sha256()); }
void Ours_SHA384(benchmark::State& state) { OursDigest<tarnell::THash_SHA2_384>(state); }
void OpenSSL_SHA384(benchmark::State& state) { OpenSSLDigest(state, EVP_sha384()); }

void Ours_HMAC_SHA256(benchmark::State& state) {
  // The key is handed over once, before timing; OpenSSL's row passes it in with each message.
  tarnell::THMAC mac(std::make_unique<tarnell::THash_SHA2_256>(), kKey);
  const Bytes m = Message();
  for (auto _ : state) benchmark::DoNotOptimize(mac.ComputeHash(m));
  Count(state);
}

void OpenSSL_HMAC_SHA256(benchmark::State& state) {
  const Bytes m = Message();
  uint8_t out[32];
  size_t size = 0;
  for (auto _ : state) {
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kKey.data(), kKey.size(), m.data(), m.size(), out,
              sizeof out, &size);
    benchmark::DoNotOptimize(out);
  }
  Count(state);
}

// CBC over the record in place, from the same IV each time (encryption, or decryption as a
// received record is).
void OursCbc(benchmark::State& state, const Bytes& key, bool decrypt) {
  tarnell::TCipher_Rijndael aes;
  aes.SetMode(tarnell::TCipherMode::cmCBC);
  aes.SetKey(key);
  aes.SetIV(kIV);
  // Source and destination are the same buffer, so each pass works on the last one's output. The
  // length, and with it the number of blocks, stays the same.
  Bytes m = Message();
  for (auto _ : state) {
    if (decrypt)
      aes.DecodeBuffer(m.data(), m.data(), m.size());
    else
      aes.EncodeBuffer(m.data(), m.data(), m.size());
    // Makes the next pass start from kIV again, as the OpenSSL row does by initialising its
    // context anew.
    aes.Reset();
    benchmark::DoNotOptimize(m.data());
  }
  Count(state);
}

void Ours_AES128_CBC(benchmark::State& state) { OursCbc(state, kKey16, false); }
void Ours_AES128_CBC_DEC(benchmark::State& state) { OursCbc(state, kKey16, true); }
void Ours_AES256_CBC_DEC(benchmark::State& state) { OursCbc(state, kKey, true); }

void OursGcm(benchmark::State& state, const Bytes& key) {
  tarnell::TCipher_Rijndael aes;
  aes.SetMode(tarnell::TCipherMode::cmGCM);
  aes.SetKey(key);
  Bytes m = Message();
  for (auto _ : state) {
    // Each pass is a GCM message of its own, so the nonce is set inside the loop. Offset 0 and
    // length 12 take the first 12 bytes of kIV, which is also what OpenSSL reads from it by
    // default.
    aes.SetIV(kIV.data(), 0, 12);
    aes.EncodeBuffer(m.data(), m.data(), m.size());
    benchmark::DoNotOptimize(aes.Tag());
  }
  Count(state);
}

void Ours_AES128_GCM(benchmark::State& state) { OursGcm(state, kKey16); }
void Ours_AES256_GCM(benchmark::State& state) { OursGcm(state, kKey); }

// A TLS CBC record: MAC over the plaintext, then the plaintext, MAC and padding encrypted.
void Ours_AES256_CBC_HMAC_SHA256(benchmark::State& state) {
  tarnell::THMAC mac(std::make_unique<tarnell::THash_SHA2_256>(), kKey);
  tarnell::TCipher_Rijndael aes;
  aes.SetMode(tarnell::TCipherMode::cmCBC);
  aes.SetKey(kKey);
  aes.SetIV(kIV);
  Bytes record = Message();
  // The 48 extra bytes are 32 for the MAC and 16 of TLS padding (15 padding bytes and the length
  // byte, all of value 15). That makes 16,384 + 48 = 16,432 bytes, or 1,027 AES blocks.
  record.resize(kMessage + 48, 15);
  for (auto _ : state) {
    // Covers the first 16,384 bytes alone; the copy below then overwrites bytes 16,384 to 16,415
    // and leaves the last 16 to the padding.
    const Bytes tag = mac.ComputeHash(record.data(), 0, kMessage);
    std::copy(tag.begin(), tag.end(), record.begin() + kMessage);
    // Encrypts in place, so from the second pass on the MAC is taken over the previous ciphertext.
    // The sizes hashed and encrypted do not change.
    aes.EncodeBuffer(record.data(), record.data(), record.size());
    benchmark::DoNotOptimize(record.data());
  }
  Count(state);
}

// 16 KiB of application data through our record layer's write state.
void OursRecord(benchmark::State& state, tarnell::THvSSLCipherAlgorithm suite) {
  tarnell::THvSSLOptions options({tarnell::THvSSLProtocol::spTls12});
  tarnell::TRecordLayer layer(options, tarnell::test::ScriptedFactory());
  // Gives the write side its suite and keys in place of a handshake, so it has to come before the
  // first EncryptBuffer.
  tarnell::test::ArmWrite(layer, suite, tarnell::test::KeysFor(suite, 9));
  const Bytes m = Message();
  // The plaintext is const and the record comes back as a result, so producing that output is
  // timed too, unlike in the rows that encrypt in place.
  for (auto _ : state) benchmark::DoNotOptimize(layer.EncryptBuffer(m, tarnell::TContentType::ctApplicationData));
  Count(state);
}

void Ours_RECORD_AES128_GCM(benchmark::State& state) {
  OursRecord(state, tarnell::THvSSLCipherAlgorithm::caRSA_AES_128_GCM_SHA256);
}
// The loop only protects records, so the RSA key exchange in the suite's name takes no part in the
// time.
void Ours_RECORD_AES256_CBC_SHA256(benchmark::State& state) {
  OursRecord(state, tarnell::THvSSLCipherAlgorithm::caRSA_AES_256_CBC_SHA256);
}

// One record through OpenSSL (encryption, or decryption of a CBC record without padding).
void OpenSSLCipher(benchmark::State& state, const EVP_CIPHER* cipher, const Bytes& key, bool gcm,
                   bool decrypt = false) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes m = Message();
  // An update may write up to a block more than it was given; the spare bytes leave room for that.
  Bytes out(kMessage + 32);
  int len = 0;
  uint8_t tag[16];
  for (auto _ : state) {
    // Starts a new message in each pass. The key is handed over again too, so its expansion is
    // timed here, while ours calls SetKey once before the loop; beside 1,024 blocks that is a
    // small part.
    EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), kIV.data(), decrypt ? 0 : 1);
    // With padding on, encryption would append a block, and decryption would look for padding that
    // this data was never given.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_CipherUpdate(ctx.get(), out.data(), &len, m.data(), static_cast<int>(m.size()));
    // The address `out.data() + len` is worked out before the call stores a new length in `len`.
    // No bytes come out here, but GCM completes its tag at this step, so the tag can be fetched
    // only afterwards.
    EVP_CipherFinal_ex(ctx.get(), out.data() + len, &len);
    if (gcm) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
  }
  Count(state);
}

void OpenSSL_AES128_CBC(benchmark::State& state) { OpenSSLCipher(state, EVP_aes_128_cbc(), kKey16, false); }
void OpenSSL_AES128_CBC_DEC(benchmark::State& state) {
  OpenSSLCipher(state, EVP_aes_128_cbc(), kKey16, false, true);
}
void OpenSSL_AES256_CBC_DEC(benchmark::State& state) { OpenSSLCipher(state, EVP_aes_256_cbc(), kKey, false, true); }
void OpenSSL_AES128_GCM(benchmark::State& state) { OpenSSLCipher(state, EVP_aes_128_gcm(), kKey16, true); }
void OpenSSL_AES256_GCM(benchmark::State& state) { OpenSSLCipher(state, EVP_aes_256_gcm(), kKey, true); }

void OpenSSL_AES256_CBC_HMAC_SHA256(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes record = Message();
  record.resize(kMessage + 48, 15);
  Bytes out(record.size() + 16);
  int len = 0;
  unsigned int macLength = 0;
  for (auto _ : state) {
    // Writes the 32 MAC bytes straight behind the plaintext and leaves the 16 padding bytes alone.
    // The ciphertext goes to `out`, so the plaintext is the same in each pass.
    HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()), record.data(), kMessage,
         record.data() + kMessage, &macLength);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, kKey.data(), kIV.data());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // 16,432 bytes are whole blocks and padding is off, so this call puts out all the ciphertext
    // and no final call is needed.
    EVP_EncryptUpdate(ctx.get(), out.data(), &len, record.data(), static_cast<int>(record.size()));
    benchmark::DoNotOptimize(out.data());
  }
  Count(state);
}

// One of ours with the processor's instructions switched off.
template <void (*Run)(benchmark::State&)>
void Portable(benchmark::State& state) {
  // The switch outlasts this function, so its former value is kept and put back; otherwise the
  // rows that run next would be measured as portable too. It is set before Run builds its objects,
  // so their set-up sees it as well.
  const bool previous = tarnell::SetCryptoPortable(true);
  Run(state);
  tarnell::SetCryptoPortable(previous);
}

// ---- public keys ----

using tarnell::THvKey;
using HA = tarnell::THvHashAlgorithm;
using PM = tarnell::THvPaddingMode;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
// In the rows that make a context per pass, freeing it falls within the time.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// An OpenSSL key and the same key in our hands.
struct KeyPair {
  // Null marks a pair that Key has yet to make.
  Pkey theirs;
  THvKey ours;
};

// "rsa" (2048 bits) or a key on an EC curve ("P-256", "P-384"); "peer" before a
// curve's name is a second key on it.
KeyPair& Key(const std::string& which) {
  // Inserting into a std::map never moves its elements, so a reference returned earlier stays
  // valid when another key is added; the ECDH rows use two pairs at once.
  static std::map<std::string, KeyPair> keys;
  KeyPair& k = keys[which];
  // Later calls skip this, so both sides and repeated runs share one key. The benchmarks call Key
  // before their loops, which keeps key generation out of the time.
  if (!k.theirs) {
    const bool isRsa = which == "rsa";
    // "peer P-256" loses its first 5 characters and gives "P-256", while the map is still indexed
    // by the full name, so the two keys on a curve are separate.
    const std::string curve = which.starts_with("peer ") ? which.substr(5) : which;
    k.theirs.reset(isRsa ? EVP_RSA_gen(2048) : EVP_EC_gen(curve.c_str()));
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the buffer itself and returns its length. Bytes copies
    // from it before OPENSSL_free releases it.
    const int length = i2d_PrivateKey(k.theirs.get(), &der);
    k.ours.ImportPrivateKey(Bytes(der, der + length),
                            isRsa ? tarnell::THvAsymmetricAlgorithm::aaRSA : tarnell::THvAsymmetricAlgorithm::aaEC);
    OPENSSL_free(der);
  }
  return k;
}

const Bytes kHash(32, 0xA5);  // a SHA-256 digest

Bytes TheirSign(EVP_PKEY* key, bool rsa) {
  // Built anew in each call, so OpenSSL's sign rows time the context's set-up along with the
  // operation.
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_sign_init(ctx.get());
  // An RSA setting, which an EC key would refuse.
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  // PKCS #1 v1.5 puts the hash's identifier in front of the digest, so the hash has to be named
  // although nothing is hashed here.
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  size_t length = 0;
  // A null buffer asks for the largest signature size without signing.
  EVP_PKEY_sign(ctx.get(), nullptr, &length, kHash.data(), kHash.size());
  Bytes sig(length);
  EVP_PKEY_sign(ctx.get(), sig.data(), &length, kHash.data(), kHash.size());
  // A DER-coded ECDSA signature varies in length: P-256 may report 72 bytes and then write 70 or
  // 71, so the surplus is cut off. RSA-2048 gives 256 both times.
  sig.resize(length);
  return sig;
}

bool TheirVerify(EVP_PKEY* key, bool rsa, const Bytes& sig) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
  // A mismatch gives 0 and other failures may give a negative number, so the result is compared
  // with 1 and not used as a truth value.
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), kHash.data(), kHash.size()) == 1;
}

void Ours_RSA2048_Sign(benchmark::State& state) {
  THvKey& key = Key("rsa").ours;
  for (auto _ : state) benchmark::DoNotOptimize(key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1));
}
void OpenSSL_RSA2048_Sign(benchmark::State& state) {
  EVP_PKEY* key = Key("rsa").theirs.get();
  for (auto _ : state) benchmark::DoNotOptimize(TheirSign(key, true));
}
void Ours_RSA2048_Verify(benchmark::State& state) {
  THvKey& key = Key("rsa").ours;
  const Bytes sig = key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1);
  for (auto _ : state) benchmark::DoNotOptimize(key.VerifyHashSign(kHash, sig, HA::haSHA2_256, PM::pmPKCS1));
}
void OpenSSL_RSA2048_Verify(benchmark::State& state) {
  EVP_PKEY* key = Key("rsa").theirs.get();
  const Bytes sig = TheirSign(key, true);
  for (auto _ : state) benchmark::DoNotOptimize(TheirVerify(key, true, sig));
}
// A key met once, as a TLS server certificate's: its SubjectPublicKeyInfo read, then one signature checked.
void Ours_RSA2048_VerifyNewKey(benchmark::State& state) {
  THvKey& key = Key("rsa").ours;
  const Bytes sig = key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1);
  const Bytes info = key.ExportPublicKeyInfo();
  for (auto _ : state) {
    // Built inside the loop, so nothing a key may keep from earlier use helps here; in
    // Ours_RSA2048_Verify one key serves all passes.
    THvKey fresh;
    fresh.ImportPublicKeyInfo(info);
    benchmark::DoNotOptimize(fresh.VerifyHashSign(kHash, sig, HA::haSHA2_256, PM::pmPKCS1));
  }
}
void OpenSSL_RSA2048_VerifyNewKey(benchmark::State& state) {
  EVP_PKEY* key = Key("rsa").theirs.get();
  const Bytes sig = TheirSign(key, true);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  for (auto _ : state) {
    // d2i_PUBKEY moves the pointer it is given past what it read. A copy per pass keeps `der` at
    // the start for the next pass and for OPENSSL_free.
    const unsigned char* p = der;
    Pkey fresh(d2i_PUBKEY(nullptr, &p, length));
    benchmark::DoNotOptimize(TheirVerify(fresh.get(), true, sig));
  }
  OPENSSL_free(der);
}
// The shared secret of a key with a fixed peer's public key.
void OursECDH(benchmark::State& state, const std::string& curve) {
  THvKey& key = Key(curve).ours;
  const auto& peer = Key("peer " + curve).ours.ECData().PublicPoint;
  for (auto _ : state) benchmark::DoNotOptimize(key.DeriveECSharedSecret(peer));
}
void OpenSSLECDH(benchmark::State& state, const std::string& curve) {
  EVP_PKEY* key = Key(curve).theirs.get();
  EVP_PKEY* peer = Key("peer " + curve).theirs.get();
  for (auto _ : state) {
    // A new context per pass, so naming the peer is timed with the derivation; ours takes the
    // peer's point in the same call.
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_derive_init(ctx.get());
    EVP_PKEY_derive_set_peer(ctx.get(), peer);
    // Large enough for a P-521 secret (66 bytes); P-256 fills 32 and P-384 48.
    unsigned char secret[66];
    // Goes in as the buffer's capacity and comes back as the size written, so it is set again in
    // each pass.
    size_t length = sizeof secret;
    EVP_PKEY_derive(ctx.get(), secret, &length);
    benchmark::DoNotOptimize(secret);
  }
}
void Ours_ECDH_P256(benchmark::State& state) { OursECDH(state, "P-256"); }
void OpenSSL_ECDH_P256(benchmark::State& state) { OpenSSLECDH(state, "P-256"); }
void Ours_ECDH_P384(benchmark::State& state) { OursECDH(state, "P-384"); }
void OpenSSL_ECDH_P384(benchmark::State& state) { OpenSSLECDH(state, "P-384"); }
void Ours_ECDSA_P256_Sign(benchmark::State& state) {
  THvKey& key = Key("P-256").ours;
  for (auto _ : state) benchmark::DoNotOptimize(key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1));
}
void OpenSSL_ECDSA_P256_Sign(benchmark::State& state) {
  EVP_PKEY* key = Key("P-256").theirs.get();
  for (auto _ : state) benchmark::DoNotOptimize(TheirSign(key, false));
}
void Ours_ECDSA_P256_Verify(benchmark::State& state) {
  THvKey& key = Key("P-256").ours;
  const Bytes sig = key.SignHash(kHash, HA::haSHA2_256, PM::pmPKCS1);
  for (auto _ : state) benchmark::DoNotOptimize(key.VerifyHashSign(kHash, sig, HA::haSHA2_256, PM::pmPKCS1));
}
void OpenSSL_ECDSA_P256_Verify(benchmark::State& state) {
  EVP_PKEY* key = Key("P-256").theirs.get();
  const Bytes sig = TheirSign(key, false);
  for (auto _ : state) benchmark::DoNotOptimize(TheirVerify(key, false, sig));
}

// One algorithm's functions and the common part of their names. main registers them as "Ours_",
// "Portable_" and "OpenSSL_" plus `name`, and PrintRatios looks the figures up by the same
// strings, so a prefix has to change in both places. In kKeyEntries `portable` is null, and
// neither function reads it there.
struct Entry {
  const char* name;
  void (*ours)(benchmark::State&);
  void (*portable)(benchmark::State&);
  void (*openssl)(benchmark::State&);
};

// The order here is the order of registration and of the printed rows.
const Entry kEntries[] = {
    {"SHA1", Ours_SHA1, Portable<Ours_SHA1>, OpenSSL_SHA1},
    {"SHA256", Ours_SHA256, Portable<Ours_SHA256>, OpenSSL_SHA256},
    {"SHA384", Ours_SHA384, Portable<Ours_SHA384>, OpenSSL_SHA384},
    {"HMAC_SHA256", Ours_HMAC_SHA256, Portable<Ours_HMAC_SHA256>, OpenSSL_HMAC_SHA256},
    {"AES128_CBC", Ours_AES128_CBC, Portable<Ours_AES128_CBC>, OpenSSL_AES128_CBC},
    {"AES128_CBC_DEC", Ours_AES128_CBC_DEC, Portable<Ours_AES128_CBC_DEC>, OpenSSL_AES128_CBC_DEC},
    {"AES256_CBC_DEC", Ours_AES256_CBC_DEC, Portable<Ours_AES256_CBC_DEC>, OpenSSL_AES256_CBC_DEC},
    {"AES128_GCM", Ours_AES128_GCM, Portable<Ours_AES128_GCM>, OpenSSL_AES128_GCM},
    {"AES256_GCM", Ours_AES256_GCM, Portable<Ours_AES256_GCM>, OpenSSL_AES256_GCM},
    {"AES256_CBC_HMAC_SHA256", Ours_AES256_CBC_HMAC_SHA256, Portable<Ours_AES256_CBC_HMAC_SHA256>,
     OpenSSL_AES256_CBC_HMAC_SHA256},
    // The record layer's whole record against OpenSSL's bare primitives for the same record.
    {"RECORD_AES128_GCM", Ours_RECORD_AES128_GCM, Portable<Ours_RECORD_AES128_GCM>, OpenSSL_AES128_GCM},
    {"RECORD_AES256_CBC_SHA256", Ours_RECORD_AES256_CBC_SHA256, Portable<Ours_RECORD_AES256_CBC_SHA256>,
     OpenSSL_AES256_CBC_HMAC_SHA256},
};

// Public-key operations, timed per operation; OpenSSL's time as a share of ours.
const Entry kKeyEntries[] = {
    {"RSA2048_Sign", Ours_RSA2048_Sign, nullptr, OpenSSL_RSA2048_Sign},
    {"RSA2048_Verify", Ours_RSA2048_Verify, nullptr, OpenSSL_RSA2048_Verify},
    {"RSA2048_VerifyNewKey", Ours_RSA2048_VerifyNewKey, nullptr, OpenSSL_RSA2048_VerifyNewKey},
    {"ECDH_P256", Ours_ECDH_P256, nullptr, OpenSSL_ECDH_P256},
    {"ECDH_P384", Ours_ECDH_P384, nullptr, OpenSSL_ECDH_P384},
    {"ECDSA_P256_Sign", Ours_ECDSA_P256_Sign, nullptr, OpenSSL_ECDSA_P256_Sign},
    {"ECDSA_P256_Verify", Ours_ECDSA_P256_Verify, nullptr, OpenSSL_ECDSA_P256_Verify},
};

// The processor's extensions and the kernel each algorithm chose from them.
void PrintKernels() {
  namespace primecurve = tarnell::primecurve;
  const auto& cpu = tarnell::ProcessorCpuFeatures();
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  std::printf(
      "\nprocessor: AES-NI %s, PCLMULQDQ %s, SHA %s, SSSE3 %s, AVX2+BMI2 %s, VAES+VPCLMULQDQ-512 %s, MULX+ADX %s, "
      "IFMA %s\n",
      yes(cpu.AesNi), yes(cpu.Pclmul), yes(cpu.Sha), yes(cpu.Ssse3), yes(cpu.Avx2), yes(cpu.Vaes), yes(cpu.Adx),
      yes(cpu.Ifma));
  // Made only to be asked which kernels it chose for GCM with a 256-bit key.
  tarnell::TCipher_Rijndael aes;
  aes.SetMode(tarnell::TCipherMode::cmGCM);
  aes.SetKey(kKey);
  const char* aesKernel = tarnell::TCipher_Rijndael::ImplementationName(aes.Implementation());
  // In CBC encryption each block needs the ciphertext of the one before, so a kernel that takes
  // many blocks at once has nothing to do in parallel. The line below therefore names AES-NI for
  // it when the cipher reports Vaes.
  const bool wide = aes.Implementation() == tarnell::TCipher_Rijndael::Impl::Vaes;
  std::printf("kernels: AES-CBC decryption %s; AES-CBC encryption %s; AES-GCM counter %s, GHASH %s;\n", aesKernel,
              wide ? "AES-NI" : aesKernel, aesKernel,
              tarnell::TSymmetricAlgorithm::GhashImplementationName(aes.GhashImplementation()));
  std::printf("         SHA-1 %s; SHA-256 %s; SHA-384/512 %s\n", tarnell::THash_SHA1::KernelName(),
              tarnell::THash_SHA2_256::KernelName(), tarnell::THash_SHA2_512::KernelName());
  std::printf("         P-256 field %s; P-384 field %s\n", primecurve::KernelName(primecurve::TOwnField::P256),
              primecurve::KernelName(primecurve::TOwnField::P384));
}

// The kernels of the RSA-2048 key's public operation and of its private halves.
void PrintKeyKernels() {
  // The sign kernel is asked for by the two primes, which ours holds because Key imports the whole
  // private key.
  const tarnell::THvRSAData& rsa = Key("rsa").ours.RSAData();
  std::printf("\nkernels: RSA-2048 verify %s; sign %s", tarnell::TBigInteger::PublicPowKernel(*rsa.PublicModulus),
              tarnell::TBigInteger::PairPowKernel(*rsa.P, *rsa.Q));
}

// In both tables 1.0 means equal speed and more means ours is faster: rates are divided ours by
// theirs, times theirs by ours.
void PrintRatios(const tarnell::bench::RecordingReporter& r) {
  // RECORD_ rows: OpenSSL's column is the bare primitive work for the same record.
  PrintKernels();
  std::printf("%-24s %10s %10s %12s %7s %9s\n", "algorithm (16 KiB)", "ours MB/s", "portable", "OpenSSL MB/s",
              "ratio", "portable");
  for (const auto& e : kEntries) {
    const std::string name = e.name;
    const double ours = r.Figure("Ours_" + name), portable = r.Figure("Portable_" + name),
                 theirs = r.Figure("OpenSSL_" + name);
    // OpenSSL's figure is the divisor, so a row without one, as when a filter left it out, is not
    // printed.
    if (theirs <= 0) continue;
    // Ours at 2.0e9 bytes per second against 2.5e9 prints as 2000.0 and 2500.0 with a ratio of
    // 0.800.
    std::printf("%-24s %10.1f %10.1f %12.1f %7.3f %9.3f\n", e.name, ours / 1e6, portable / 1e6, theirs / 1e6,
                ours / theirs, portable / theirs);
  }
  // PrintKeyKernels would have Key generate an RSA key if none existed, so it is called only when
  // a sign or verify row of ours has a figure.
  if (r.Figure("Ours_RSA2048_Sign") > 0 || r.Figure("Ours_RSA2048_Verify") > 0) PrintKeyKernels();
  std::printf("\n%-24s %10s %12s %7s\n", "operation", "ours us", "OpenSSL us", "ratio");
  for (const auto& e : kKeyEntries) {
    const std::string name = e.name;
    const double ours = r.Figure("Ours_" + name), theirs = r.Figure("OpenSSL_" + name);
    if (ours <= 0 || theirs <= 0) continue;
    // Ours at 500 us against OpenSSL's 400 us gives 0.800.
    std::printf("%-24s %10.1f %12.1f %7.3f\n", e.name, ours, theirs, theirs / ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registered from the table and not by the BENCHMARK macro, so the names follow the entries;
  // this has to be done before RunAndReport.
  for (const auto& e : kEntries) {
    const std::string name = e.name;
    benchmark::RegisterBenchmark(("Ours_" + name).c_str(), e.ours);
    benchmark::RegisterBenchmark(("Portable_" + name).c_str(), e.portable);
    benchmark::RegisterBenchmark(("OpenSSL_" + name).c_str(), e.openssl);
  }
  for (const auto& e : kKeyEntries) {
    const std::string name = e.name;
    // The second table is headed "us", so the unit set here has to agree with it.
    benchmark::RegisterBenchmark(("Ours_" + name).c_str(), e.ours)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("OpenSSL_" + name).c_str(), e.openssl)->Unit(benchmark::kMicrosecond);
  }
  // Names the counter that Google Benchmark derives from the SetBytesProcessed call in Count.
  tarnell::bench::RecordingReporter reporter("bytes_per_second");
  return tarnell::bench::RunAndReport(argc, argv, reporter, PrintRatios);
}
