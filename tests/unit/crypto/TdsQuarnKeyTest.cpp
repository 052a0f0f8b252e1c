/*
 * Exercises keys through their whole life: generation, import and export, signing, encryption, and
 * the refusal of bad input. Most tests compare a key with its copy after a trip through some
 * encoding, using Equals, which also accepts a public key against its private original. The RSA
 * tests share one generated key, while EC and DSA keys are made or imported where they are needed.
 * Fixed vectors cover the mask function and ECDSA, where a round trip alone would not notice an
 * error made the same way in both directions.
 */
#include <gtest/gtest.h>

#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsQuarnKey.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using AA = THvAsymmetricAlgorithm;
using HA = THvHashAlgorithm;
using PM = THvPaddingMode;
using test::CodeOf;
using test::FromHex;

// One generated key for the tests that need any RSA key.
THvKey& RsaKey() {
  // Generated at the first call and kept until the process ends, since making RSA primes is slow.
  // Every later caller gets the same object, so a test must not load or generate anything into it.
  static THvKey* key = [] {
    auto* k = new THvKey();
    k->Generate(AA::aaRSA, 1024);
    return k;
  }();
  return *key;
}

TEST(Keys, GenerationArguments) {
  THvKey key;
  EXPECT_EQ(CodeOf([&] { key.Generate(AA::aaRSA, 1000); }), THvErrorCode::seBitCountMultiple);
  // EC keys are made by GenerateEC, which takes a curve in place of a bit count.
  EXPECT_EQ(CodeOf([&] { key.Generate(AA::aaEC, 256); }), THvErrorCode::seUseGenerateECMethod);
  // Both attempts above failed, so the key is still empty. It cannot sign, and SetReady cannot
  // declare it usable either.
  EXPECT_EQ(CodeOf([&] { key.Sign(Bytes{1}, HA::haSHA1, PM::pmPKCS1); }), THvErrorCode::seKeyNotReady);
  EXPECT_EQ(CodeOf([&] { key.SetReady(true); }), THvErrorCode::seStorageNoSet);
}

TEST(Keys, GeneratedRsaKey) {
  const THvKey& key = RsaKey();
  const THvRSAData& r = key.RSAData();
  EXPECT_EQ(r.P->BitCount(), 512);
  EXPECT_EQ(r.Q->BitCount(), 512);
  // The coefficient is the inverse of Q modulo P, not of P modulo Q. With P = 11 and Q = 3 it
  // would be 4, as 4·3 = 12 leaves 1.
  EXPECT_EQ(r.Qinv->Mul(*r.Q).Mod_(*r.P), TBigInteger(1));
  // MD5 gives 16 octets: 32 hex digits and 15 separators make 47 characters.
  EXPECT_EQ(key.GetFingerprintText(HA::haMD5).size(), 47u);
  THvKey pub;
  pub.ImportPublicKeyInfo(key.ExportPublicKeyInfo());
  EXPECT_TRUE(pub.Equals(key));
  // 128 octets is the right length for a 1024-bit key, so the refusal comes from the missing
  // private part.
  EXPECT_EQ(CodeOf([&] { pub.Decrypt(Bytes(128), PM::pmPKCS2); }), THvErrorCode::seCannotDecryptData);
  EXPECT_EQ(CodeOf([&] { pub.Sign(Bytes{1}, HA::haSHA1, PM::pmPKCS1); }), THvErrorCode::seCannotSignData);
  // PSS is a padding for signatures and cannot be used to encrypt.
  EXPECT_EQ(CodeOf([&] { RsaKey().Encrypt(Bytes(4), PM::pmPSS); }), THvErrorCode::seImproperPaddingMode);
}

// The primes of a PKCS #1 key in the other order are put back; a coefficient that
// fits neither order is a broken key.
TEST(Keys, RsaPrimeOrderRepairedAndBrokenKeyRefused) {
  const char* description =
      R"(SEQ {"Version" INT, "Modulus" INT, "PublicExponent" INT, "PrivateExponent" INT, "Prime1" INT, "Prime2" INT, "Exponent1" INT, "Exponent2" INT, "Coefficient" INT})";
  const Bytes der = RsaKey().ExportPrivateKey();
  // Copies the key field by field into a new encoding. A swap exchanges the primes alone and
  // leaves the coefficient as it was, and that is what lets the import tell which order is right.
  auto rebuild = [&](bool swap, bool breakIt) {
    THvASN1Compiler in, out;
    EXPECT_TRUE(in.Parse(description, der));
    out.Parse(description);
    for (const char* f : {"Version", "Modulus", "PublicExponent", "PrivateExponent", "Exponent1", "Exponent2",
                          "Coefficient", "Prime1", "Prime2"}) {
      std::string from = f;
      // The second test has to be an else branch. Otherwise Prime1, just renamed to Prime2, would
      // be turned straight back and both fields would receive the same prime.
      if (swap && from == "Prime1") from = "Prime2";
      else if (swap && from == "Prime2") from = "Prime1";
      out.ValueByName(f).SetAsBigInteger(in.ValueByName(from).AsBigInteger());
    }
    if (breakIt) out.ValueByName("Coefficient").SetAsInteger(3);
    return out.Build();
  };
  THvKey swapped;
  swapped.ImportPrivateKey(rebuild(true, false), AA::aaRSA);
  EXPECT_TRUE(swapped.Equals(RsaKey()));
  THvKey broken;
  EXPECT_EQ(CodeOf([&] { broken.ImportPrivateKey(rebuild(false, true), AA::aaRSA); }), THvErrorCode::seBrokenKey);
}

// A peer's key longer than any real one is refused before it can cost minutes.
TEST(Keys, OversizedModulusRefused) {
  THvASN1Compiler c;
  c.Parse(R"(SEQ {"Modulus" INT, "PublicExponent" INT})");
  // 2^16400 + 1 is odd, as an RSA modulus must be, and 16401 bits long.
  c.ValueByName("Modulus").SetAsBigInteger(TBigInteger(1).Shl_(16400).Add(TBigInteger(1)).GetBytes());
  c.ValueByName("PublicExponent").SetAsInteger(65537);
  THvKey key;
  EXPECT_EQ(CodeOf([&] { key.LoadRSAPublicKey(c.Build()); }), THvErrorCode::seBadKeyData);
  // A refused load must not leave a half-filled key that claims to be ready.
  EXPECT_FALSE(key.Ready());
}

TEST(Keys, UtilityDoors) {
  THvKey key;
  THvKeyUtils::SetSSHKeyData(key, THvKeyUtils::GetSSHKeyData(RsaKey()));
  EXPECT_TRUE(key.Equals(RsaKey()));
  THvRSAData data;
  // The record owns its numbers through unique pointers, so the modulus is copied out of the
  // shared key before the record is moved away. The exponent is written out as 65537, and the
  // comparison below holds only if generated keys use it too.
  data.PublicModulus = std::make_unique<TBigInteger>(*RsaKey().RSAData().PublicModulus);
  data.PublicExponent = std::make_unique<TBigInteger>(65537);
  THvKey fromRecord;
  THvKeyUtils::SetRSAData(fromRecord, std::move(data));
  EXPECT_TRUE(fromRecord.Equals(RsaKey()));
  // The record held just the modulus and the public exponent, so the key can verify and encrypt
  // but not sign.
  EXPECT_FALSE(fromRecord.IsPrivate());
}

// A storage's key octets in each form it hands them over; the form no
// storage uses, and octets that hold no key, are refused.
TEST(Keys, StorageFormDoors) {
  THvKey ec;
  ec.GenerateEC(THvECType::secp256r1);
  const THvSymmetricAlgorithm none = THvSymmetricAlgorithm::saTripleDES_cbc;
  using KF = THvKeyExFormat;
  // Source is a reference, so ec has to outlive the table. The octets in Data are exported while
  // the table is being built.
  const struct {
    const char* Name;
    THvKey& Source;
    KF Format;
    bool Public;
    AA Algorithm;
    Bytes Data;
  } cases[] = {
      {"RSA DER", RsaKey(), KF::kefDefault, false, AA::aaRSA, RsaKey().ExportPrivateKey()},
      {"EC DER", ec, KF::kefDefault, false, AA::aaEC, ec.ExportPrivateKey()},
      {"EC public", ec, KF::kefDefault, true, AA::aaEC, ec.ExportPublicKeyInfo()},
      {"RSA PKCS #8", RsaKey(), KF::kefPKCS8, false, AA::aaRSA, RsaKey().ExportTo(false, {}, none, THvKeyFormat::kfPKCS8)},
      {"RSA blob", RsaKey(), KF::kefPVK, false, AA::aaRSA, THvKeyUtils::SaveKeyToCryptoAPIFormat(RsaKey())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    THvKey key;
    THvKeyUtils::LoadKeyFromCryptoAPIFormat(key, c.Data, c.Public, c.Algorithm, c.Format);
    EXPECT_TRUE(key.Equals(c.Source));
    EXPECT_EQ(key.IsPrivate(), !c.Public);
  }
  THvKey pvk;
  THvKeyUtils::LoadKeyFromPVKFormat(pvk, THvKeyUtils::SaveKeyToCryptoAPIFormat(RsaKey()));
  EXPECT_TRUE(pvk.Equals(RsaKey()) && pvk.IsPrivate());
  THvKey refused;
  // The octets are a good RSA key that the first row loads, so only the format can be the cause of
  // this refusal.
  EXPECT_EQ(CodeOf([&] {
              THvKeyUtils::LoadKeyFromCryptoAPIFormat(refused, RsaKey().ExportPrivateKey(), false, AA::aaRSA,
                                                      KF::kefOpenSSL);
            }),
            THvErrorCode::seWrongDataFormat);
  // Any error will do here: the test demands a refusal and leaves open which code three stray
  // octets produce.
  EXPECT_NE(CodeOf([&] { THvKeyUtils::LoadKeyFromCryptoAPIFormat(refused, Bytes{1, 2, 3}, false, AA::aaRSA, KF::kefPVK); }),
            THvErrorCode::seSuccess);
  EXPECT_FALSE(refused.Ready());
}

TEST(Keys, RsaRoundTrips) {
  THvKey& key = RsaKey();
  const Bytes message = test::Ascii("the message");
  // Signatures use pmPKCS1 and pmPSS, encryption uses pmPKCS2 and pmOAEP; the modes of one group
  // do not serve the other.
  for (PM padding : {PM::pmPKCS1, PM::pmPSS}) {
    const Bytes sig = key.Sign(message, HA::haSHA2_256, padding);
    EXPECT_TRUE(key.VerifySign(message, sig, HA::haSHA2_256, padding));
    EXPECT_FALSE(key.VerifySign(test::Ascii("another"), sig, HA::haSHA2_256, padding));
  }
  for (PM padding : {PM::pmPKCS2, PM::pmOAEP}) EXPECT_EQ(key.Decrypt(key.Encrypt(message, padding), padding), message);
  // The modulus has 128 octets and the padding needs at least 11, so 117 octets fit and these 118
  // are one too many.
  EXPECT_EQ(CodeOf([&] { key.Encrypt(Bytes(128 - 10), PM::pmPKCS2); }), THvErrorCode::seErrorEncryptingData);
  // One octet short of the modulus. Decryption reports this with the same code as a failed
  // encryption.
  EXPECT_EQ(CodeOf([&] { key.Decrypt(Bytes(127), PM::pmPKCS2); }), THvErrorCode::seErrorEncryptingData);
}

TEST(Keys, Mgf1) {
  // MGF1-SHA1 of "foo" to 3 octets (the usual published example).
  EXPECT_EQ(test::ToHex(MGF1(test::Ascii("foo"), 3, HA::haSHA1)), "1ac907");
  // A longer mask begins with the shorter one. Both fit in the first 20-octet SHA-1 block, so the
  // length only decides where it is cut.
  EXPECT_EQ(test::ToHex(MGF1(test::Ascii("foo"), 5, HA::haSHA1)), "1ac9075cd4");
}

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
TEST(Keys, EcdsaDeterministicNonceVector) {
  THvASN1Compiler c;
  // The description has no field for the public point, so the import must compute it from the
  // private scalar; the check of X below confirms that.
  c.Parse(R"(SEQ {"Version" INT, "PrivateKey" OCTSTR, "Parameters" OPTIONAL [0] OID})");
  c.ValueByName("Version").SetAsInteger(1);
  c.ValueByName("PrivateKey").SetAsBytes(FromHex("C9A33FD42F18C48941B41A0696DA0F935378B36705BD3DBEF819BBB771F86744"));
  c.ValueByName("Parameters").SetAsOID("1.2.840.10045.3.1.7");
  THvKey key;
  key.ImportPrivateKey(c.Build(), AA::aaEC);
  EXPECT_EQ(key.ECData().PublicPoint.X.ToString(16), "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6");
  // The nonce is derived from the key and the message, so r and s can be compared with fixed
  // values. A random nonce would change them on every run.
  const Bytes sig = key.Sign(test::Ascii("sample"), HA::haSHA2_256, PM::pmPKCS1);
  TBigInteger r, s;
  DecodeDSSSignature(sig, r, s);
  EXPECT_EQ(r.ToString(16), "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716");
  EXPECT_EQ(s.ToString(16), "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
  EXPECT_TRUE(key.VerifySign(test::Ascii("sample"), sig, HA::haSHA2_256, PM::pmPKCS1));
  // Here s equals the group order. Valid values run from 1 to n - 1, so the signature must be
  // turned down although its r is correct.
  EXPECT_FALSE(key.VerifySign(test::Ascii("sample"), EncodeDSSSignature(r, key.ECData().ECCryptography->N()),
                              HA::haSHA2_256, PM::pmPKCS1));
}

// A DSA key whose group order q is not prime (101·103, with g of that order)
// still signs: its nonce's inverse cannot come from Fermat's k^(q-2).
TEST(Keys, DsaKeyWithCompositeOrderSigns) {
  // SEQUENCE {0, p = 20807, q = 10403, g = 4, y = 4^x mod p = 3489, x = 1234}
  const Bytes der = FromHex("3016020100020251470202 28A3020104 02020DA1 020204D2");
  THvKey key;
  key.ImportPrivateKey(der, AA::aaDSA);
  // Different messages lead to different digests and nonces. A nonce or an s divisible by 101 or
  // 103 has no inverse modulo 10403, a case that a prime order rules out.
  for (const char* text : {"m", "message", "another message"}) {
    const Bytes signature = key.Sign(test::Ascii(text), HA::haSHA1, PM::pmPKCS1);
    EXPECT_TRUE(key.VerifySign(test::Ascii(text), signature, HA::haSHA1, PM::pmPKCS1)) << text;
  }
}

TEST(Keys, GeneratedEcAndDsaKeys) {
  THvKey ec;
  ec.GenerateEC(THvECType::secp384r1);
  EXPECT_TRUE(ec.ECData().ECCryptography->IsPointBelongTo(ec.ECData().PublicPoint));
  EXPECT_EQ(CodeOf([&] { ec.Encrypt(Bytes{1}, PM::pmPKCS2); }), THvErrorCode::seECCannotEncrypt);
  THvKey ecPublic;
  // The exported public key must carry the curve along with the point, or this copy could not
  // verify the signature below.
  ecPublic.ImportPublicKeyInfo(ec.ExportPublicKeyInfo());
  EXPECT_TRUE(ecPublic.Equals(ec));
  const Bytes sig = ec.Sign(test::Ascii("m"), HA::haSHA2_384, PM::pmPKCS1);
  EXPECT_TRUE(ecPublic.VerifySign(test::Ascii("m"), sig, HA::haSHA2_384, PM::pmPKCS1));

  THvKey dsa;
  dsa.Generate(AA::aaDSA, 1024);
  const THvDSAData& d = dsa.DSAData();
  EXPECT_EQ(d.Q->BitCount(), 160);
  EXPECT_EQ(d.P->BitCount(), 1024);
  // Shifting Q left by one doubles it, so this shows that 2·Q divides P - 1. With P = 23 and Q =
  // 11, 22 divided by 22 leaves nothing.
  EXPECT_TRUE(d.P->Minus(TBigInteger(1)).Mod_(d.Q->Shl_(1)).IsZero());
  // G raised to Q must return to 1, so G generates a group whose order divides Q. For P = 23 and Q
  // = 11, G = 4 fits, since 4^11 leaves 1.
  EXPECT_EQ(d.G->ModPow(*d.Q, *d.P), TBigInteger(1));
  EXPECT_EQ(CodeOf([&] { dsa.Encrypt(Bytes{1}, PM::pmPKCS2); }), THvErrorCode::seDSACannotEncrypt);
  const Bytes dsaSig = dsa.Sign(test::Ascii("m"), HA::haSHA1, PM::pmPKCS1);
  // r and s stand side by side in 20 octets each, as wide as the 160-bit Q, with no DER framing
  // around them.
  EXPECT_EQ(dsaSig.size(), 40u);
  EXPECT_TRUE(dsa.VerifySign(test::Ascii("m"), dsaSig, HA::haSHA1, PM::pmPKCS1));
  THvKey copy;
  copy.Assign(dsa);
  EXPECT_TRUE(copy.Equals(dsa));
}

}  // namespace
}  // namespace tarnell
