// Key derivation: the PRFs against published vectors and their definitions, the
// SSL 3.0 stream and MACs, key blocks of every kind of suite, Finished checks.
// (tests/peers/openssl checks the PRFs, master secrets and key blocks against libcrypto.)
#include "tls/TdsKeyDerivation.h"

#include <gtest/gtest.h>

#include "TlsTestUtil.h"
#include "crypto/KdHash.h"
#include "tls/TdsSsl3Mac.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using A = THvSSLCipherAlgorithm;
using H = THvHashAlgorithm;
using test::Ascii;
using test::ErrorCodeOf;
using test::FromHex;
using test::ToHex;

// Stands for the client random (first 32 bytes) and the server random (last 32). Byte i is 7i + 1
// modulo 256; since 7 is odd the 64 values all differ, so swapping the halves or shifting an
// offset changes the result. Byte 37, for example, is 260 - 256 = 4.
Bytes Random64() {
  Bytes r(64);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7 + 1);
  return r;
}

TEST(TlsPrf, Tls12PublishedVectors) {
  // The TLS 1.2 PRF test vectors circulated with RFC 5246 (label "test label").
  EXPECT_EQ(ToHex(Prf(TPrfVersion::Tls12, FromHex("9bbe436ba940f017b17652849a71db35"), H::haSHA2_256, "test label",
                      FromHex("a0ba9f936cda311827a6f796ffd5198c"), 100)),
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7"
            "077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
  // The same cut with SHA-384: 148 bytes are three 48-byte blocks and 4 bytes more.
  EXPECT_EQ(ToHex(Prf(TPrfVersion::Tls12, FromHex("b80b733d6ceefcdc71566ea48e5567df"), H::haSHA2_384, "test label",
                      FromHex("cd665cf6a8447dd6ff8b27555edb7465"), 148)),
            "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb40"
            "0fed2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90fa0d"
            "31e2dec479e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f");
  // Any other suite hash means SHA-256.
  EXPECT_EQ(Prf(TPrfVersion::Tls12, Bytes{1, 2, 3}, H::haSHA1, "x", Bytes{4}, 40),
            Prf(TPrfVersion::Tls12, Bytes{1, 2, 3}, H::haSHA2_256, "x", Bytes{4}, 40));
}

TEST(TlsPrf, Tls1OddSecretSharesItsMiddleByte) {
  const Bytes secret = FromHex("0102030405");  // S1 = 01 02 03, S2 = 03 04 05
  const Bytes labelSeed = Ascii("label" "seed");
  // Each half of the secret drives its own expansion over label + seed. With 5 bytes the half is
  // rounded up to 3, which is why byte 03 is in both.
  TExpansionDeriveBytes md5(std::make_unique<THash_MD5>(), FromHex("010203"), labelSeed);
  TExpansionDeriveBytes sha1(std::make_unique<THash_SHA1>(), FromHex("030405"), labelSeed);
  // 77 is a multiple of neither digest size: MD5 ends 13 bytes into its fifth block, SHA-1 17
  // bytes into its fourth. The XOR has to line up by byte position, not by block.
  Bytes expected = md5.GetBytes(77);
  const Bytes other = sha1.GetBytes(77);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] ^= other[i];
  EXPECT_EQ(Prf(TPrfVersion::Tls1, secret, H::haNone, "label", Ascii("seed"), 77), expected);
}

TEST(TlsPrf, StreamsHandOutTheSameBytesInAnyPieces) {
  const Bytes secret(48, 0x0B), seed = Ascii("client and server random");
  const Bytes whole = Prf(TPrfVersion::Tls1, secret, H::haNone, "key expansion", seed, 200);
  // CreatePrf takes the seed before the label, while Prf takes the label first.
  auto prf = CreatePrf(TPrfVersion::Tls1, secret, H::haNone, seed, "key expansion");
  Bytes pieces;
  // The pieces add up to 200 and end at 1, 16, 32, 49, 49, 112 and 200, so some stop on an MD5
  // block edge and others inside a block. A request for 0 bytes is allowed and must not move the
  // stream.
  for (int n : {1, 15, 16, 17, 0, 63, 88}) {
    const Bytes part = prf->GetBytes(n);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pieces, whole);
  // Reset goes back to the first byte, so the stream can be read again without the secret being
  // passed in anew.
  prf->Reset();
  EXPECT_EQ(prf->GetBytes(200), whole);
}

TEST(TlsPrf, RefusedArguments) {
  EXPECT_EQ(ErrorCodeOf([] { Prf(TPrfVersion::Tls12, Bytes{1}, H::haSHA2_256, "", Bytes{1}, 1); }),
            THvErrorCode::seInvalidInputArgs);
  // An empty seed, a missing hash and a negative count are refused with the same code, the first
  // two already in the constructor.
  EXPECT_EQ(ErrorCodeOf([] { TExpansionDeriveBytes(std::make_unique<THash_SHA1>(), Bytes{1}, {}); }),
            THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(ErrorCodeOf([] { TExpansionDeriveBytes(nullptr, Bytes{1}, Bytes{1}); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(ErrorCodeOf([] { TExpansionDeriveBytes(std::make_unique<THash_SHA1>(), Bytes{1}, Bytes{1}).GetBytes(-1); }),
            THvErrorCode::seInvalidInputArgs);
  // The SSL 3.0 stream needs both randoms, 64 bytes; 63 is one short.
  EXPECT_EQ(ErrorCodeOf([] { TSsl3DeriveBytes(Bytes{1}, Bytes(63), true); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(ErrorCodeOf([] { TSsl3RecordMAC(H::haMD5, {}); }), THvErrorCode::seInvalidInputArgs);
  // The SSL 3.0 MAC is defined for MD5 and SHA-1. Another hash is an assertion failure, a
  // different exception from the argument errors around it.
  EXPECT_THROW(TSsl3RecordMAC(H::haSHA2_256, Bytes{1}), EAssertionFailed);
  EXPECT_EQ(ErrorCodeOf([] {
              // The second argument is 32 bytes, half of the client and server random pair that a
              // key block is made from.
              TTls1CipherSuites::InitializeCipherSuite(Bytes(48), Bytes(32), TCipherSuites::Definition(A::caRSA_AES_128_CBC_SHA),
                                                       TConnectionEnd::ceClient);
            }),
            THvErrorCode::seInvalidInputArgs);
}

TEST(Ssl3Derivation, FollowsItsDefinitionAndStopsAt416Bytes) {
  const Bytes secret = Ascii("pre-master"), random = Random64();
  // Block 2 by hand: MD5(secret + SHA-1("BB" + secret + random)).
  THash_SHA1 sha1;
  // Block n is labelled with the nth letter repeated n times: "A", "BB", "CCC". The alphabet ends
  // after 26 blocks of 16 bytes, which gives the limit of 416.
  Bytes inner = Ascii("BB");
  inner.insert(inner.end(), secret.begin(), secret.end());
  inner.insert(inner.end(), random.begin(), random.end());
  Bytes outer = secret;
  const Bytes innerHash = sha1.ComputeHash(inner);
  outer.insert(outer.end(), innerHash.begin(), innerHash.end());
  const Bytes block2 = THash_MD5().ComputeHash(outer);

  TSsl3DeriveBytes stream(secret, random, true);
  const Bytes all = stream.GetBytes(416);
  // Blocks are 16 bytes, so the second one lies at 16 to 31.
  EXPECT_EQ(Bytes(all.begin() + 16, all.begin() + 32), block2);
  // The 416 bytes above used up the stream, so one more byte fails; Reset makes it usable again
  // even after that error.
  EXPECT_EQ(ErrorCodeOf([&] { stream.GetBytes(1); }), THvErrorCode::seSsl3PsepdoRandomError);
  stream.Reset();
  EXPECT_EQ(stream.GetBytes(416), all);

  // ClientServer false swaps the halves of the random.
  Bytes swapped(random.begin() + 32, random.end());
  swapped.insert(swapped.end(), random.begin(), random.begin() + 32);
  // The flag exists because SSL 3.0 puts the client random first for the master secret and the
  // server random first for the key block.
  EXPECT_EQ(TSsl3DeriveBytes(secret, random, false).GetBytes(100), TSsl3DeriveBytes(secret, swapped, true).GetBytes(100));
  // The master secret is the first 48 bytes of the stream with the client random first, so three
  // blocks.
  EXPECT_EQ(Ssl3MasterSecret(secret, random), Bytes(all.begin(), all.begin() + 48));
}

TEST(Ssl3Derivation, RecordMacFollowsItsDefinition) {
  const Bytes key(20, 0x42), data = Ascii("sequence, type, length and data");
  // SHA-1(key + pad2(40) + SHA-1(key + pad1(40) + data))
  Bytes inner = key;
  // SHA-1 takes 40 pad bytes and MD5 takes 48. The key is put in front as it is, not XORed with
  // the pad as in HMAC, so THMAC cannot stand in for this MAC.
  inner.insert(inner.end(), 40, 0x36);
  inner.insert(inner.end(), data.begin(), data.end());
  Bytes outer = key;
  outer.insert(outer.end(), 40, 0x5C);
  const Bytes innerHash = THash_SHA1().ComputeHash(inner);
  outer.insert(outer.end(), innerHash.begin(), innerHash.end());
  TSsl3RecordMAC mac(H::haSHA1, key);
  EXPECT_EQ(mac.ComputeHash(data), THash_SHA1().ComputeHash(outer));
  EXPECT_EQ(mac.ComputeHash(data), THash_SHA1().ComputeHash(outer));  // ready for the next record
  EXPECT_EQ(TSsl3RecordMAC(H::haMD5, key).HashSize(), 16u);
}

TEST(Ssl3Derivation, FinishedIsTheHandshakeMacOfTranscriptAndSender) {
  const Bytes master(48, 0x33), transcript = Ascii("all handshake messages");
  // MD5 part: MD5(master + pad2(48) + MD5(transcript + "CLNT" + master + pad1(48))).
  Bytes inner = transcript;
  // The sender's label comes after the transcript and before the master secret; moving it changes
  // the hash.
  for (uint8_t c : Ascii("CLNT")) inner.push_back(c);
  inner.insert(inner.end(), master.begin(), master.end());
  inner.insert(inner.end(), 48, 0x36);
  Bytes outer = master;
  outer.insert(outer.end(), 48, 0x5C);
  const Bytes innerHash = THash_MD5().ComputeHash(inner);
  outer.insert(outer.end(), innerHash.begin(), innerHash.end());
  const Bytes finished = Ssl3Finished(master, transcript, true);
  // 16 bytes of MD5 followed by 20 of SHA-1.
  ASSERT_EQ(finished.size(), 36u);
  EXPECT_EQ(Bytes(finished.begin(), finished.begin() + 16), THash_MD5().ComputeHash(outer));
  // The server's message uses another sender label, so one side's Finished cannot pass for the
  // other's.
  EXPECT_NE(Ssl3Finished(master, transcript, false), finished);

  // The plain pair: MD5 + SHA-1 of the input.
  TMD5SHA1CryptoServiceProvider pair;
  Bytes both = THash_MD5().ComputeHash(transcript);
  const Bytes sha = THash_SHA1().ComputeHash(transcript);
  both.insert(both.end(), sha.begin(), sha.end());
  EXPECT_EQ(pair.ComputeHash(transcript), both);
}

TEST(TlsFinished, ComparedInConstantTimeWithItsOwnErrors) {
  const Bytes master(48, 7), hash(32, 9);
  // The fourth argument selects the side: false gives the label "server finished" in the check
  // below.
  const Bytes mine = TlsFinished(TPrfVersion::Tls12, H::haSHA2_256, master, false, hash);
  ASSERT_EQ(mine.size(), 12u);
  EXPECT_EQ(mine, Prf(TPrfVersion::Tls12, master, H::haSHA2_256, "server finished", hash, 12));
  EXPECT_EQ(ErrorCodeOf([&] { CheckFinished(mine, mine); }), THvErrorCode::seSuccess);
  Bytes other = mine;
  // The last of the 12 bytes is changed, so a comparison that stopped early would miss it.
  other[11] ^= 1;
  EXPECT_EQ(ErrorCodeOf([&] { CheckFinished(mine, other); }), THvErrorCode::seHashVerificationNotCorrespond);
  // 36 bytes is the SSL 3.0 size. A wrong length is reported as a malformed message, apart from
  // the mismatch error above.
  EXPECT_EQ(ErrorCodeOf([&] { CheckFinished(mine, Bytes(36)); }), THvErrorCode::seInvalidMessage);
}

TEST(TlsKeyBlock, GcmSuiteTakesKeysAndSaltsOnly) {
  const Bytes master(48, 1), random = Random64();
  auto suite = TCipherSuites::GetCipherSuite(THvSSLProtocol::spTls12, master, random,
                                             A::caRSA_AES_256_GCM_SHA384, TConnectionEnd::ceClient);
  // GCM authenticates the record itself, so the key block has no MAC keys and both hashers stay
  // null.
  EXPECT_EQ(suite->LocalHasher, nullptr);
  EXPECT_EQ(suite->RemoteHasher, nullptr);
  EXPECT_EQ(suite->Encryptor->KeySize(), 32u);
  EXPECT_EQ(suite->Encryptor->Mode(), TCipherMode::cmGCM);
  // Key block: client key, server key, client salt, server salt from the SHA-384 PRF.
  Bytes seed(random.begin() + 32, random.end());
  seed.insert(seed.end(), random.begin(), random.begin() + 32);
  // 72 is two 32-byte keys and two 4-byte salts.
  const Bytes block = Prf(TPrfVersion::Tls12, master, H::haSHA2_384, "key expansion", seed, 72);
  // The salts start at 64, behind both keys. At the client end the client's salt is the local one;
  // a server end would have them the other way round.
  EXPECT_EQ(suite->LocalIV, Bytes(block.begin() + 64, block.begin() + 68));
  EXPECT_EQ(suite->RemoteIV, Bytes(block.begin() + 68, block.end()));
}

TEST(TlsKeyBlock, Tls11CbcSha256HasMacKeysOf32Bytes) {
  const Bytes master(48, 2), random = Random64();
  auto suite = TCipherSuites::GetCipherSuite(THvSSLProtocol::spTls11, master, random,
                                             A::caRSA_AES_128_CBC_SHA256, TConnectionEnd::ceClient);
  Bytes seed(random.begin() + 32, random.end());
  seed.insert(seed.end(), random.begin(), random.begin() + 32);
  // The order is MAC keys (0 to 63), cipher keys (64 to 95), IVs (96 to 127). TLS 1.1 uses the MD5
  // and SHA-1 PRF here although the suite is named after SHA-256; that hash just sets the MAC and
  // its key size.
  const Bytes block = Prf(TPrfVersion::Tls1, master, H::haNone, "key expansion", seed, 2 * 32 + 2 * 16 + 2 * 16);
  // The client MAC key is the first 32 bytes: an HMAC-SHA256 keyed with it.
  THMAC expected(std::make_unique<THash_SHA2_256>(), Bytes(block.begin(), block.begin() + 32));
  EXPECT_EQ(suite->LocalHasher->ComputeHash(Ascii("record")), expected.ComputeHash(Ascii("record")));
  // The client's IV is the first after the keys: 2 * 32 + 2 * 16 = 96.
  EXPECT_EQ(suite->LocalIV, Bytes(block.begin() + 96, block.begin() + 112));
}

TEST(TlsKeyBlock, ExportableSuiteExpandsItsKeys) {
  const Bytes master(48, 3), random = Random64();
  for (auto protocol : {THvSSLProtocol::spTls1, THvSSLProtocol::spSsl3}) {
    auto suite = TCipherSuites::GetCipherSuite(protocol, master, random, A::caRSA_DES_40_CBC_SHA,
                                               TConnectionEnd::ceClient);
    // The key block supplies 40 bits of key material, which a further derivation turns into a full
    // 8-byte DES key; this is the size after that step.
    EXPECT_EQ(suite->Encryptor->KeySize(), 8u);
    EXPECT_EQ(suite->LocalIV.size(), 8u);
    EXPECT_NE(suite->LocalIV, suite->RemoteIV);
    EXPECT_EQ(suite->LocalHasher->HashSize(), 20u);
  }
  // TLS 1.0: the IVs come from PRF("", "IV block", client random + server random).
  auto suite = TCipherSuites::GetCipherSuite(THvSSLProtocol::spTls1, master, random, A::caRSA_DES_40_CBC_SHA,
                                             TConnectionEnd::ceClient);
  // The secret is empty, so these IVs depend on nothing but the public randoms, and here the
  // client random comes first, unlike in key expansion. The client's 8 bytes precede the server's.
  const Bytes ivs = Prf(TPrfVersion::Tls1, {}, H::haNone, "IV block", random, 16);
  EXPECT_EQ(suite->LocalIV, Bytes(ivs.begin(), ivs.begin() + 8));
  EXPECT_EQ(suite->RemoteIV, Bytes(ivs.begin() + 8, ivs.end()));
  // SSL 3.0: client IV = MD5(client random + server random), cut to the block.
  auto ssl3 = TCipherSuites::GetCipherSuite(THvSSLProtocol::spSsl3, master, random, A::caRSA_DES_40_CBC_SHA,
                                            TConnectionEnd::ceClient);
  // MD5 gives 16 bytes, of which DES needs the first 8.
  const Bytes md5 = THash_MD5().ComputeHash(random);
  EXPECT_EQ(ssl3->LocalIV, Bytes(md5.begin(), md5.begin() + 8));
}

TEST(TlsKeyBlock, MasterSecrets) {
  const Bytes premaster(48, 4), random = Random64(), sessionHash(32, 5);
  EXPECT_EQ(TlsMasterSecret(TPrfVersion::Tls12, H::haSHA2_256, premaster, random),
            Prf(TPrfVersion::Tls12, premaster, H::haSHA2_256, "master secret", random, 48));
  // The session hash takes the place of the randoms as the seed, which ties the secret to the
  // handshake messages; the length stays 48.
  EXPECT_EQ(TlsExtendedMasterSecret(TPrfVersion::Tls1, H::haNone, premaster, sessionHash),
            Prf(TPrfVersion::Tls1, premaster, H::haNone, "extended master secret", sessionHash, 48));
  EXPECT_EQ(ErrorCodeOf([&] {
              // caNone is the absence of a suite, so there is nothing to derive keys for and it is
              // refused with its own code.
              TCipherSuites::GetCipherSuite(THvSSLProtocol::spTls12, premaster, random, A::caNone,
                                            TConnectionEnd::ceClient);
            }),
            THvErrorCode::seInvalidCipherAlgorithm);
}

}  // namespace
}  // namespace tarnell
