/*
 * Tests the factory that turns algorithm enum values into cipher, hash and HMAC objects, and that
 * maps those values to sizes, SSH names and object identifiers and back. Created objects are run
 * on published test vectors, which shows that key, IV and mode reach them. Lookups are checked in
 * both directions where the mapping is one to one, and the exceptions are spelled out. Bad input
 * is passed through CodeOf, which turns the raised error into a code to compare.
 */
#include "crypto/CipherFactory.h"

#include <gtest/gtest.h>

#include <functional>

#include "CryptoTestUtil.h"
#include "crypto/KdCiphers.h"
#include "crypto/KdHMAC.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

using test::FromHex;
using test::ToHex;

using test::CodeOf;

TEST(CipherFactory, CreatesCiphersWithModeKeyAndIV) {
  // SP 800-38A CBC and CTR first blocks through the factory.
  const Bytes key = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172a");
  auto cbc = CipherFactory::CreateCipher(THvSymmetricAlgorithm::saAES128_cbc, key,
                                         FromHex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(cbc->Mode(), TCipherMode::cmCBC);
  // EncodeBuffer works in place here, so it gets a copy and plain stays intact for the CTR run.
  Bytes out = plain;
  cbc->EncodeBuffer(out.data(), out.data(), out.size());
  EXPECT_EQ(ToHex(out), "7649abac8119b246cee98e9b12e9197d");
  auto ctr = CipherFactory::CreateCipher(THvSymmetricAlgorithm::saAES128_ctr, key,
                                         FromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
  // The CBC run left ciphertext in out; without this reset CTR would encrypt that instead of the
  // plaintext.
  out = plain;
  ctr->EncodeBuffer(out.data(), out.data(), out.size());
  EXPECT_EQ(ToHex(out), "874d6191b620e3261bef6864990db6ce");

  // The cast proves which class was created, not just that something was. The temporary owner
  // lives until the comparison is done, so the raw pointer is still valid there. Triple DES has
  // 8-byte blocks, hence the 8-byte IV beside the 24-byte key.
  EXPECT_NE(dynamic_cast<TCipher_3DES*>(
                CipherFactory::CreateCipher(THvSymmetricAlgorithm::saTripleDES_ctr, Bytes(24, 1), Bytes(8, 0)).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<TCipher_Cast128*>(
                CipherFactory::CreateCipher(THvSymmetricAlgorithm::saCast128_cbc, Bytes(16, 1), Bytes(8, 0)).get()),
            nullptr);
  // The algorithms are numbered 0 to 11, as the loop in SshNames shows, so 12 is the first value
  // outside the range.
  EXPECT_EQ(CodeOf([] { CipherFactory::CreateCipher(static_cast<THvSymmetricAlgorithm>(12), Bytes(16), Bytes(16)); }),
            THvErrorCode::seInvalidCipherAlgorithm);
}

TEST(CipherFactory, Sizes) {
  // The key size depends on the mode as well as the cipher: Blowfish takes 16 bytes in CBC but 32
  // in CTR.
  EXPECT_EQ(CipherFactory::GetKeySize(THvSymmetricAlgorithm::saBlowfish_cbc), 16u);
  EXPECT_EQ(CipherFactory::GetKeySize(THvSymmetricAlgorithm::saBlowfish_ctr), 32u);
  EXPECT_EQ(CipherFactory::GetKeySize(THvSymmetricAlgorithm::saAES192_ctr), 24u);
  EXPECT_EQ(CipherFactory::GetBlockSize(THvSymmetricAlgorithm::saTripleDES_cbc), 8u);
  EXPECT_EQ(CipherFactory::GetBlockSize(THvSymmetricAlgorithm::saAES256_cbc), 16u);
  // Asking for the size of haNone is allowed and gives 0, whereas CreateHash refuses to build it.
  // Values outside the enum raise an error in both.
  EXPECT_EQ(CipherFactory::GetHashSize(THvHashAlgorithm::haNone), 0u);
  EXPECT_EQ(CipherFactory::GetHashSize(THvHashAlgorithm::haSHA2_384), 48u);
  EXPECT_EQ(CipherFactory::GetHMACSize(THvHMACAlgorithm::hmacSHA2_224), 28u);
  EXPECT_EQ(CodeOf([] { CipherFactory::GetHashSize(static_cast<THvHashAlgorithm>(9)); }),
            THvErrorCode::seInvalidHashAlgorithm);
}

TEST(CipherFactory, HashesAndHmacs) {
  const THvHashAlgorithm all[] = {THvHashAlgorithm::haSHA1,     THvHashAlgorithm::haSHA2_256,
                                  THvHashAlgorithm::haSHA2_512, THvHashAlgorithm::haSHA2_224,
                                  THvHashAlgorithm::haSHA2_384, THvHashAlgorithm::haMD5,
                                  THvHashAlgorithm::haMD4,      THvHashAlgorithm::haMD2};
  // The size reported by the object and the one in the factory's lookup are separate sources, and
  // callers that size buffers from the lookup need them to agree. haNone is left out of the list
  // because no object exists for it.
  for (auto a : all) EXPECT_EQ(CipherFactory::CreateHash(a)->HashSize(), CipherFactory::GetHashSize(a));
  EXPECT_EQ(ToHex(CipherFactory::CreateHash(THvHashAlgorithm::haSHA1)->ComputeHash(test::Ascii("abc"))),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(CodeOf([] { CipherFactory::CreateHash(THvHashAlgorithm::haNone); }), THvErrorCode::seInvalidHashAlgorithm);

  // This is the known HMAC-SHA-512 vector with a 4-byte key. The key is shorter than the 128-byte
  // block, so the HMAC has to pad it.
  auto mac = CipherFactory::CreateHMAC(THvHMACAlgorithm::hmacSHA2_512, test::Ascii("Jefe"));
  EXPECT_EQ(mac->HashSize(), 64u);
  // Casting to a reference throws std::bad_cast if the factory returns some other class, which
  // also fails the test.
  EXPECT_EQ(dynamic_cast<THMAC&>(*mac).BlockSize(), 128u);
  EXPECT_EQ(ToHex(mac->ComputeHash(test::Ascii("what do ya want for nothing?"))),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
            "6b4b636e070a38bce737");
  EXPECT_EQ(CodeOf([] { CipherFactory::CreateHMAC(static_cast<THvHMACAlgorithm>(6), Bytes()); }),
            THvErrorCode::seInvalidHashAlgorithm);
}

TEST(CipherFactory, SshNames) {
  // A round trip through the name shows that each of the 12 algorithms has a name of its own; two
  // sharing one would come back as the same value. The bound has to follow the enum when a cipher
  // is added.
  for (int i = 0; i < 12; ++i) {
    const auto a = static_cast<THvSymmetricAlgorithm>(i);
    EXPECT_EQ(CipherFactory::SSH2NameToCipherAlgorithm(CipherFactory::CipherAlgorithmToSSH2Name(a)), a);
  }
  EXPECT_EQ(CipherFactory::SSH2NameToCipherAlgorithm("aes128-ctr"), THvSymmetricAlgorithm::saAES128_ctr);
  // SSH names are matched with case, so the upper-case spelling is unknown.
  EXPECT_EQ(CodeOf([] { CipherFactory::SSH2NameToCipherAlgorithm("AES128-CTR"); }),
            THvErrorCode::seInvalidCipherAlgorithm);
  EXPECT_EQ(CipherFactory::HMACAlgorithmToSSH2Name(THvHMACAlgorithm::hmacSHA2_256), "hmac-sha2-256");
  EXPECT_EQ(CipherFactory::SSH2NameToHMACAlgorithm("hmac-md5"), THvHMACAlgorithm::hmacMD5);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSH2NameToHMACAlgorithm("hmac-sha3"); }), THvErrorCode::seInvalidHashAlgorithm);

  EXPECT_EQ(CipherFactory::PublicKeyAlgorithmToSSH2Name(THvAsymmetricAlgorithm::aaRSA), "ssh-rsa");
  EXPECT_EQ(CipherFactory::SSH2NameToPublicKeyAlgorithm("ssh-dss"), THvAsymmetricAlgorithm::aaDSA);
  // EC has no single SSH key name and raises here, though the plain name used further down exists
  // for it.
  EXPECT_EQ(CodeOf([] { CipherFactory::PublicKeyAlgorithmToSSH2Name(THvAsymmetricAlgorithm::aaEC); }),
            THvErrorCode::seInvalidPublicKeyAlgorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSH2NameToPublicKeyAlgorithm(""); }), THvErrorCode::seInvalidPublicKeyAlgorithm);
  EXPECT_EQ(CipherFactory::PublicKeyAlgorithmToName(THvAsymmetricAlgorithm::aaEC), "EC");
  EXPECT_EQ(CipherFactory::NameToPublicKeyAlgorithm("RSA"), THvAsymmetricAlgorithm::aaRSA);

  EXPECT_EQ(CipherFactory::CompressionAlgorithmToSSH2Name(THvCompressionAlgorithm::csaZLibOpenSSH),
            "zlib@openssh.com");
  EXPECT_EQ(CipherFactory::SSH2NameToCompressionAlgorithm("none"), THvCompressionAlgorithm::csaNone);
  EXPECT_EQ(CodeOf([] { CipherFactory::SSH2NameToCompressionAlgorithm("lz4"); }),
            THvErrorCode::seInvalidCompressionAlgorithm);

  // One enum value covers three curves, so this mapping is not one to one. Each single curve name
  // leads to keECDHsha2, but the way back gives the whole comma-separated list, and that list is
  // not accepted as a name.
  EXPECT_EQ(CipherFactory::SSH2NameToKeyExchangeAlgorithm("ecdh-sha2-nistp384"), THvKeyExchangeAlgorithm::keECDHsha2);
  EXPECT_EQ(CipherFactory::KeyExchangeAlgorithmToSSH2Name(THvKeyExchangeAlgorithm::keECDHsha2),
            "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256");
  EXPECT_EQ(CipherFactory::SSH2NameToKeyExchangeAlgorithm("diffie-hellman-group-exchange-sha256"),
            THvKeyExchangeAlgorithm::keDHExchSha256);
  EXPECT_EQ(CodeOf([] {
              CipherFactory::SSH2NameToKeyExchangeAlgorithm("ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256");
            }),
            THvErrorCode::seInvalidKeyExchangeAlgorithm);
}

TEST(CipherFactory, ObjectIdentifiers) {
  // An empty identifier means "no hash" and is accepted, but the reverse is refused: haNone has no
  // identifier to write. An unknown identifier raises an error instead of falling back to haNone.
  EXPECT_EQ(CipherFactory::OidToHashAlgorithm(""), THvHashAlgorithm::haNone);
  EXPECT_EQ(CipherFactory::OidToHashAlgorithm("1.3.14.3.2.26"), THvHashAlgorithm::haSHA1);
  EXPECT_EQ(CipherFactory::HashAlgorithmToOid(THvHashAlgorithm::haSHA2_384), "2.16.840.1.101.3.4.2.2");
  EXPECT_EQ(CodeOf([] { CipherFactory::HashAlgorithmToOid(THvHashAlgorithm::haNone); }),
            THvErrorCode::seUnknownHashAlgorithm);
  EXPECT_EQ(CodeOf([] { CipherFactory::OidToHashAlgorithm("1.2.3"); }), THvErrorCode::seUnknownHashAlgorithm);

  // The loop covers the values that have an identifier. saUnknown is checked apart below, since it
  // can be read from an empty string but not written.
  for (int i = 1; i < 15; ++i) {
    const auto s = static_cast<THvSignatureAlgorithm>(i);
    EXPECT_EQ(CipherFactory::OidToSignatureAlgorithm(CipherFactory::SignatureAlgorithmToOid(s)), s);
  }
  EXPECT_EQ(CipherFactory::OidToSignatureAlgorithm(""), THvSignatureAlgorithm::saUnknown);
  EXPECT_EQ(CodeOf([] { CipherFactory::SignatureAlgorithmToOid(THvSignatureAlgorithm::saUnknown); }),
            THvErrorCode::seUnknownSignatureAlgorithm);
  // The hash is read off the signature algorithm where its identifier fixes one. RSA-PSS gives
  // haNone, because there the hash is named in the algorithm's parameters, not by the identifier.
  EXPECT_EQ(CipherFactory::GetHashAlgFromSignAlg(THvSignatureAlgorithm::saSHA384_RSA_Encryption),
            THvHashAlgorithm::haSHA2_384);
  EXPECT_EQ(CipherFactory::GetHashAlgFromSignAlg(THvSignatureAlgorithm::saDSA_SHA224), THvHashAlgorithm::haSHA2_224);
  EXPECT_EQ(CipherFactory::GetHashAlgFromSignAlg(THvSignatureAlgorithm::saRSA_PSS_Encryption),
            THvHashAlgorithm::haNone);

  EXPECT_EQ(CipherFactory::EncryptionAlgorithmToOid(THvSymmetricAlgorithm::saAES256_cbc), "2.16.840.1.101.3.4.1.42");
  EXPECT_EQ(CipherFactory::OidToEncryptionAlgorithm("1.2.840.113549.3.7"), THvSymmetricAlgorithm::saTripleDES_cbc);
  // Only some modes have an identifier in this mapping: the CBC form of AES-256 does, the CTR form
  // of AES-128 does not.
  EXPECT_EQ(CodeOf([] { CipherFactory::EncryptionAlgorithmToOid(THvSymmetricAlgorithm::saAES128_ctr); }),
            THvErrorCode::seCipherNotSupported);
  // Unlike the hash and signature lookups, an empty identifier is an error here, so a missing
  // cipher is not taken for a default.
  EXPECT_EQ(CodeOf([] { CipherFactory::OidToEncryptionAlgorithm(""); }), THvErrorCode::seCipherNotSupported);
}

}  // namespace
}  // namespace tarnell
