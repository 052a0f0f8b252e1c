// Keys against the openssl command line and ssh-keygen: keys made by openssl
// give the same public keys in our hands (k·G on each curve), signatures go
// both ways (PKCS #1 v1.5 with every hash, PSS, DSA, ECDSA), ciphertexts both
// ways (PKCS #1 v1.5, OAEP), ECDH secrets agree, fingerprints agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/KdBase64.h"
#include "crypto/TdsQuarnKey.h"
#include "peers/openssl/OpenSslCli.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using AA = THvAsymmetricAlgorithm;
using HA = THvHashAlgorithm;
using PM = THvPaddingMode;
using test::RunCommand;
using test::RunText;

// Fixture that pays for key generation once: the suite setup fills one scratch folder with a
// message and openssl's RSA and DSA keys, and the tests turn those files into keys of ours through
// Import and into openssl commands through File. Tests also write their own files there, and names
// such as sig.bin, ct.bin and ours.pub are reused, so a file must be read before the next write to
// the same name.
class KeyOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    // The fixed seed makes the 1000 message octets the same in each run; the keys below come from
    // openssl's own generator and differ from run to run.
    std::mt19937 rng(5);
    dir_->Write("message.bin", test::RandomBytes(rng, 1000));
    const std::string o = "openssl ";
    RunText(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + File("rsa.pem"));
    // -traditional asks for the bare PKCS #1 RSAPrivateKey instead of PKCS #8. That structure
    // holds only the numbers and no algorithm identifier, which is why Import has to be told the
    // algorithm.
    RunText(o + "rsa -in " + File("rsa.pem") + " -traditional -outform DER -out " + File("rsa.der"));
    RunText(o + "pkey -in " + File("rsa.pem") + " -pubout -out " + File("rsa.pub"));
    RunText(o + "dsaparam -genkey -out " + File("dsa.pem") + " 1024");
    RunText(o + "dsa -in " + File("dsa.pem") + " -outform DER -out " + File("dsa.der"));
    RunText(o + "pkey -in " + File("dsa.pem") + " -pubout -out " + File("dsa.pub"));
  }
  static void TearDownTestSuite() {
    // The ScratchDir destructor removes the folder with all the keys and outputs in it, so this
    // must come after the last command that reads them.
    delete dir_;
    dir_ = nullptr;
  }

  static std::string File(const std::string& name) { return dir_->File(name); }
  static Bytes Message() { return dir_->Read("message.bin"); }

  static void Import(THvKey& key, const std::string& derFile, AA algorithm) {
    key.ImportPrivateKey(dir_->Read(derFile), algorithm);
  }
  // Our public key in the form openssl writes it.
  static Bytes OpenSslPublic(const std::string& pem) {
    // openssl decodes the PEM and writes the key again as SubjectPublicKeyInfo in DER, so callers
    // can compare it octet for octet with ExportPublicKeyInfo.
    return RunCommand("openssl pkey -pubin -in " + File(pem) + " -outform DER");
  }
  static bool OpenSslVerifies(const std::string& options, const std::string& pub, const Bytes& signature) {
    dir_->Write("sig.bin", signature);
    // The last argument is mayFail: openssl dgst exits with an error when a signature does not
    // verify, and RunCommand would otherwise report that itself. The verdict is taken from the
    // printed text alone.
    const std::string out = RunText("openssl dgst " + options + " -verify " + File(pub) + " -signature " +
                                        File("sig.bin") + " " + File("message.bin"),
                                    true);
    return out.find("Verified OK") != std::string::npos;
  }
  static Bytes OpenSslSigns(const std::string& options, const std::string& keyPem) {
    // The signature arrives on standard output in openssl's own form: modulus-sized octets for
    // RSA, a DER SEQUENCE of r and s for DSA and ECDSA.
    return RunCommand("openssl dgst " + options + " -sign " + File(keyPem) + " " + File("message.bin"));
  }

  // Owned by the suite: null before SetUpTestSuite and after TearDownTestSuite. File, Message and
  // the openssl helpers dereference it unchecked, so they may be called only in between.
  static test::ScratchDir* dir_;
};

test::ScratchDir* KeyOracle::dir_ = nullptr;

// Pairs the digest option given to openssl dgst with our value for the same hash. Some tests pick
// entries of kHashes by index, so its order matters.
struct THashCase {
  const char* option;
  HA hash;
};
// The hashes of PKCS #1 v1.5 signatures that OpenSSL agrees on. Not MD2 (gone from
// OpenSSL) nor MD4: our DigestInfo names MD4 by its RFC 1320 identifier
// 1.2.840.113549.2.4, where OpenSSL 3.0 writes 1.2.840.113549.2.3.
const THashCase kHashes[] = {{"-sha1", HA::haSHA1},         {"-sha224", HA::haSHA2_224}, {"-sha256", HA::haSHA2_256},
                             {"-sha384", HA::haSHA2_384},   {"-sha512", HA::haSHA2_512}, {"-md5", HA::haMD5}};

TEST_F(KeyOracle, RsaPublicKeyAndFingerprints) {
  THvKey key;
  Import(key, "rsa.der", AA::aaRSA);
  EXPECT_TRUE(key.IsPrivate());
  EXPECT_EQ(key.BitCount(), 2048);
  EXPECT_EQ(key.ExportPublicKeyInfo(), OpenSslPublic("rsa.pub"));
  THvKey pub;
  pub.ImportPublicKeyInfo(OpenSslPublic("rsa.pub"));
  EXPECT_FALSE(pub.IsPrivate());
  // Equals has to hold although only one of the two keys has a private half.
  EXPECT_TRUE(pub.Equals(key));
  // ssh-keygen's fingerprints of the same public key.
  RunText("ssh-keygen -i -m PKCS8 -f " + File("rsa.pub") + " > " + File("rsa.ssh"));
  const std::string md5 = RunText("ssh-keygen -l -E md5 -f " + File("rsa.ssh"));
  EXPECT_NE(md5.find("MD5:" + key.GetFingerprintText(HA::haMD5)), std::string::npos) << md5;
  // MD5 gives 16 octets: 32 hex digits and 15 colons between the pairs make 47 characters.
  EXPECT_EQ(key.GetFingerprintText(HA::haMD5).size(), 47u);
  const std::string sha = RunText("ssh-keygen -l -E sha256 -f " + File("rsa.ssh"));
  // ssh-keygen prints the SHA-256 fingerprint in base64 without padding. The 32 octets encode to
  // 44 characters ending in one '=', so 43 remain after the loop below.
  const Bytes b64 = TBase64::Encode(key.GetFingerprint(HA::haSHA2_256));
  std::string text(b64.begin(), b64.end());
  while (!text.empty() && text.back() == '=') text.pop_back();
  EXPECT_NE(sha.find("SHA256:" + text), std::string::npos) << sha;
}

TEST_F(KeyOracle, RsaSignaturesBothWays) {
  THvKey key;
  Import(key, "rsa.der", AA::aaRSA);
  const Bytes message = Message();
  for (const auto& c : kHashes) {
    SCOPED_TRACE(c.option);
    EXPECT_TRUE(OpenSslVerifies(c.option, "rsa.pub", key.Sign(message, c.hash, PM::pmPKCS1)));
    const Bytes theirs = OpenSslSigns(c.option, "rsa.pem");
    EXPECT_TRUE(key.VerifySign(message, theirs, c.hash, PM::pmPKCS1));
    Bytes broken = theirs;
    // A 2048-bit signature has 256 octets, so index 100 lies well inside it. One flipped bit there
    // keeps the length right and changes only the value.
    broken[100] ^= 1;
    EXPECT_FALSE(key.VerifySign(message, broken, c.hash, PM::pmPKCS1));
  }
  // PSS with SHA-256, MGF1 over SHA-256 and a 32-octet salt.
  key.PSSParams().HashAlgorithm = key.PSSParams().MaskGenHashAlgorithm = HA::haSHA2_256;
  key.PSSParams().SaltLength = 32;
  const std::string pss = "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sigopt rsa_mgf1_md:sha256";
  EXPECT_TRUE(OpenSslVerifies(pss, "rsa.pub", key.Sign(message, HA::haSHA2_256, PM::pmPSS)));
  EXPECT_TRUE(key.VerifySign(message, OpenSslSigns(pss, "rsa.pem"), HA::haSHA2_256, PM::pmPSS));
  // The salt length is a demand on the verifier, not a hint: openssl still signs with 32 octets of
  // salt, so a key set to expect 20 must refuse a signature it accepted a moment ago.
  key.PSSParams().SaltLength = 20;
  EXPECT_FALSE(key.VerifySign(message, OpenSslSigns(pss, "rsa.pem"), HA::haSHA2_256, PM::pmPSS));
}

TEST_F(KeyOracle, RsaVerifyRefusesOddLengthsAndLargeValues) {
  THvKey key;
  Import(key, "rsa.der", AA::aaRSA);
  const Bytes message = Message();
  const Bytes good = key.Sign(message, HA::haSHA2_256, PM::pmPKCS1);
  ASSERT_TRUE(key.VerifySign(message, good, HA::haSHA2_256, PM::pmPKCS1));
  Bytes longer = good;
  // A leading zero leaves the integer unchanged but makes 257 octets, so only a check of the
  // length against the modulus can refuse it.
  longer.insert(longer.begin(), 0);
  EXPECT_FALSE(key.VerifySign(message, longer, HA::haSHA2_256, PM::pmPKCS1));
  // s + n: the same value modulo n, but not a signature.
  const TBigInteger aliased = TBigInteger(good).Add(*key.RSAData().PublicModulus);
  // s + n is at least n and so fills 256 octets or more, but it fits in 256 only when it stays
  // below 2^2048. Otherwise the case would merely repeat the length test above, so whether it runs
  // depends on the key and the signature.
  if (aliased.GetBytes().size() == good.size()) {
    EXPECT_FALSE(key.VerifySign(message, aliased.GetBytes(), HA::haSHA2_256, PM::pmPKCS1));
  }
  EXPECT_FALSE(key.VerifySign(message, Bytes(good.begin() + 1, good.end()), HA::haSHA2_256, PM::pmPKCS1));
}

TEST_F(KeyOracle, RsaEncryptionBothWays) {
  THvKey key;
  Import(key, "rsa.der", AA::aaRSA);
  const Bytes secret(48, 0x5A);
  dir_->Write("secret.bin", secret);
  // Ours to openssl.
  dir_->Write("ct.bin", key.Encrypt(secret, PM::pmPKCS2));
  // With no padding option pkeyutl uses PKCS #1 v1.5, which matches pmPKCS2 here.
  EXPECT_EQ(RunCommand("openssl pkeyutl -decrypt -inkey " + File("rsa.pem") + " -in " + File("ct.bin")), secret);
  key.OAEPParams().SetHashAlgorithm(HA::haSHA2_256);
  // The hash of the label and the hash inside MGF1 are separate OAEP parameters. Both must match
  // the two options given to openssl below, or decryption fails in either direction.
  key.OAEPParams().MaskGenHashAlgorithm = HA::haSHA2_256;
  const std::string oaep = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256";
  dir_->Write("ct.bin", key.Encrypt(secret, PM::pmOAEP));
  EXPECT_EQ(RunCommand("openssl pkeyutl -decrypt -inkey " + File("rsa.pem") + oaep + " -in " + File("ct.bin")), secret);
  // Openssl to ours.
  EXPECT_EQ(key.Decrypt(RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + File("rsa.pub") + oaep + " -in " +
                                   File("secret.bin")),
                        PM::pmOAEP),
            secret);
  // The OAEP parameters set above are still in the key, and must have no effect on a v1.5
  // decryption.
  EXPECT_EQ(key.Decrypt(RunCommand("openssl pkeyutl -encrypt -pubin -inkey " + File("rsa.pub") + " -in " +
                                   File("secret.bin")),
                        PM::pmPKCS2),
            secret);
  // PKCS #1 v1.5 padding takes at least 11 octets: 00 02, eight non-zero octets and a 00
  // separator. A 256-octet modulus therefore holds at most 245 octets of data: 246 is refused here
  // and 245 passes on the next line.
  EXPECT_EQ(test::CodeOf([&] { key.Encrypt(Bytes(256 - 10), PM::pmPKCS2); }), THvErrorCode::seErrorEncryptingData);
  EXPECT_NO_THROW(key.Encrypt(Bytes(256 - 11), PM::pmPKCS2));
  // A ciphertext one octet shorter than the modulus is refused for its length, with the same code
  // as the oversized plaintext.
  EXPECT_EQ(test::CodeOf([&] { key.Decrypt(Bytes(255), PM::pmPKCS2); }), THvErrorCode::seErrorEncryptingData);
  // 256 octets of 01 have the right length and a value below n, whose top bit is set. The RSA step
  // can therefore run, and the failure comes from a result that is not valid OAEP, reported by
  // another code.
  EXPECT_EQ(test::CodeOf([&] { key.Decrypt(Bytes(256, 1), PM::pmOAEP); }), THvErrorCode::seIPCorruptData);
}

TEST_F(KeyOracle, GeneratedRsaKeyReadsInOpenSsl) {
  THvKey key;
  key.Generate(AA::aaRSA, 1024);
  const THvRSAData& r = key.RSAData();
  EXPECT_EQ(r.PublicModulus->BitCount(), 1024);
  EXPECT_EQ(*r.PublicExponent, TBigInteger(65537));
  // Qinv is the CRT coefficient, the inverse of Q modulo P. Swapping P and Q without recomputing
  // it would break this equation.
  EXPECT_EQ(r.Qinv->Mul(*r.Q).Mod_(*r.P), TBigInteger(1));
  dir_->Write("ours.der", key.ExportPrivateKey());
  // -check makes openssl test how the numbers relate, for instance that n is the product of the
  // primes, beyond merely parsing the file.
  EXPECT_NE(RunText("openssl rsa -inform DER -in " + File("ours.der") + " -check -noout").find("RSA key ok"),
            std::string::npos);
  dir_->Write("ours.pub.der", key.ExportPublicKeyInfo());
  // Turns our DER into PEM, so that ours.pub has the same form as the other public keys given to
  // OpenSslVerifies.
  RunText("openssl pkey -pubin -inform DER -in " + File("ours.pub.der") + " -out " + File("ours.pub"));
  EXPECT_TRUE(OpenSslVerifies("-sha256", "ours.pub", key.Sign(Message(), HA::haSHA2_256, PM::pmPKCS1)));
  THvKey back;
  back.ImportPrivateKey(key.ExportPrivateKey(), AA::aaRSA);
  EXPECT_TRUE(back.Equals(key));
}

TEST_F(KeyOracle, DsaSignaturesBothWays) {
  THvKey key;
  Import(key, "dsa.der", AA::aaDSA);
  EXPECT_EQ(key.ExportPublicKeyInfo(), OpenSslPublic("dsa.pub"));
  const Bytes message = Message();
  // Entries 0 and 2 are SHA-1 and SHA-256.
  for (const auto& c : {kHashes[0], kHashes[2]}) {
    SCOPED_TRACE(c.option);
    const Bytes raw = key.Sign(message, c.hash, PM::pmPKCS1);
    const Bytes again = key.Sign(message, c.hash, PM::pmPKCS1);
    EXPECT_EQ(raw, again);  // deterministic nonces: the same hash and key give the same signature
    // Our DSA signature is r and s side by side in equal halves, while openssl expects a DER
    // SEQUENCE of two INTEGERs. With a 160-bit q, for example, raw has 40 octets: r is the first
    // 20 and s the last 20.
    const size_t half = raw.size() / 2;
    const Bytes der = EncodeDSSSignature(TBigInteger(Bytes(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(half))),
                                         TBigInteger(Bytes(raw.begin() + static_cast<ptrdiff_t>(half), raw.end())));
    EXPECT_TRUE(OpenSslVerifies(c.option, "dsa.pub", der));
    const Bytes theirs = OpenSslSigns(c.option, "dsa.pem");
    // VerifySign has to take both forms: openssl's DER here, and our own r and s halves on the
    // next line.
    EXPECT_TRUE(key.VerifySign(message, theirs, c.hash, PM::pmPKCS1));
    EXPECT_TRUE(key.VerifySign(message, raw, c.hash, PM::pmPKCS1));
    // r or s out of 1..q-1 never verifies.
    EXPECT_FALSE(key.VerifySign(message, EncodeDSSSignature(TBigInteger(0), TBigInteger(1)), c.hash, PM::pmPKCS1));
    // r = q is the first value past the range. It is 0 modulo q, so it must be refused by
    // comparing with q itself.
    EXPECT_FALSE(
        key.VerifySign(message, EncodeDSSSignature(*key.DSAData().Q, TBigInteger(1)), c.hash, PM::pmPKCS1));
  }
  THvKey pub;
  pub.ImportPublicKeyInfo(OpenSslPublic("dsa.pub"));
  RunText("ssh-keygen -i -m PKCS8 -f " + File("dsa.pub") + " > " + File("dsa.ssh"));
  EXPECT_NE(RunText("ssh-keygen -l -E md5 -f " + File("dsa.ssh")).find(pub.GetFingerprintText(HA::haMD5)),
            std::string::npos);
}

TEST_F(KeyOracle, EcKeysAgreeWithOpenSslOnEveryCurve) {
  // Every curve of the table, in its order, by openssl's name.
  const char* names[kECTypeCount] = {"secp160r1", "secp160r2", "secp160k1", "prime192v1", "secp192k1", "secp224r1",
                                     "secp224k1", "prime256v1", "secp256k1", "secp384r1",  "secp521r1", "sect163r1",
                                     "sect163r2", "sect163k1",  "sect193r1", "sect193r2",  "sect233r1", "sect233k1",
                                     "sect239k1", "sect283r1",  "sect283k1", "sect409r1",  "sect409k1", "sect571r1",
                                     "sect571k1"};
  // Ties a curve's openssl name to our enumerator, so that the imported key can be checked against
  // the curve that was asked for.
  struct Case {
    const char* name;
    THvECType type;
  };
  std::vector<Case> cases;
  // The index is cast straight to THvECType, so the names must follow the enumerators from 0
  // upwards without gaps. A new curve needs its name at the same position; a name left out at the
  // end would be a null pointer.
  for (int i = 0; i < kECTypeCount; ++i) cases.push_back({names[i], static_cast<THvECType>(i)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two key pairs for each curve, in files such as prime256v1a.pem and prime256v1b.pem, because
    // ECDH needs a peer.
    for (const char* who : {"a", "b"}) {
      const std::string base = std::string(c.name) + who;
      RunText("openssl ecparam -name " + std::string(c.name) + " -genkey -noout -out " + File(base + ".pem"));
      RunText("openssl ec -in " + File(base + ".pem") + " -outform DER -out " + File(base + ".der"));
      RunText("openssl ec -in " + File(base + ".pem") + " -pubout -out " + File(base + ".pub"));
    }
    THvKey a, b;
    Import(a, std::string(c.name) + "a.der", AA::aaEC);
    Import(b, std::string(c.name) + "b.der", AA::aaEC);
    // The curve is read back from the key's DER, so this also catches a names table that is out of
    // step with the enumeration.
    EXPECT_EQ(a.ECData().ECCryptography->ECType(), c.type);
    // k·G for openssl's random k.
    EXPECT_EQ(a.ExportPublicKeyInfo(), OpenSslPublic(std::string(c.name) + "a.pub"));
    // ECDH.
    const Bytes theirs = RunCommand("openssl pkeyutl -derive -inkey " + File(std::string(c.name) + "a.pem") +
                                    " -peerkey " + File(std::string(c.name) + "b.pub"));
    // openssl returns the x coordinate of the shared point at the full width of the field, so
    // leading zero octets must be kept for the two secrets to be equal.
    EXPECT_EQ(a.DeriveECSharedSecret(b.ECData().PublicPoint), theirs);
    EXPECT_EQ(b.DeriveECSharedSecret(a.ECData().PublicPoint), theirs);
    THvKey again;
    again.ImportPrivateKey(a.ExportPrivateKey(), AA::aaEC);
    EXPECT_TRUE(again.Equals(a));
  }
}

// Public keys of ssh-keygen read from their OpenSSH blobs give ssh-keygen's fingerprints.
TEST_F(KeyOracle, SshBlobsOfSshKeygen) {
  for (const char* type : {"rsa -b 2048", "dsa", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521"}) {
    SCOPED_TRACE(type);
    // ssh-keygen asks before it overwrites a key file, and nobody answers here, so the previous
    // round's pair must go first. In the first round there is nothing to remove and the failure is
    // ignored.
    std::remove(File("ssh").c_str());
    std::remove(File("ssh.pub").c_str());
    RunText("ssh-keygen -q -N '' -t " + std::string(type) + " -f " + File("ssh"));
    const Bytes pub = dir_->Read("ssh.pub");
    const std::string line(pub.begin(), pub.end());
    // The line reads type, base64 blob, comment, with a space between them. For "ssh-rsa AAAA...
    // comment" the first space is at 7, so the blob starts at 8 and runs up to the next space.
    const size_t from = line.find(' ') + 1;
    const Bytes blob = TBase64::Decode(pub.data(), static_cast<int>(from), static_cast<int>(line.find(' ', from) - from));
    THvKey key;
    key.SetSSHBlob(blob);
    EXPECT_EQ(key.GetSSHBlob(), blob);
    EXPECT_NE(RunText("ssh-keygen -l -E md5 -f " + File("ssh.pub")).find(key.GetFingerprintText(HA::haMD5)),
              std::string::npos);
    Bytes longer = blob;
    // The blob itself is still complete, so the reader must notice that an octet is left over
    // after the last field.
    longer.push_back(0);
    EXPECT_EQ(test::CodeOf([&] { key.SetSSHBlob(longer); }), THvErrorCode::seWrongDataFormat);
  }
  THvKey key;
  // A blob that ends after its type name: the length 7 and "ssh-rsa", but neither exponent nor
  // modulus. Any error code will do, but the key must not count as ready afterwards.
  EXPECT_NE(test::CodeOf([&] { key.SetSSHBlob(Bytes{0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'}); }),
            THvErrorCode::seSuccess);
  EXPECT_FALSE(key.Ready());
}

TEST_F(KeyOracle, EcdsaBothWays) {
  for (const char* curve : {"prime256v1", "secp384r1"}) {
    SCOPED_TRACE(curve);
    const std::string base = std::string("ecdsa-") + curve;
    RunText("openssl ecparam -name " + std::string(curve) + " -genkey -noout -out " + File(base + ".pem"));
    RunText("openssl ec -in " + File(base + ".pem") + " -outform DER -out " + File(base + ".der"));
    RunText("openssl ec -in " + File(base + ".pem") + " -pubout -out " + File(base + ".pub"));
    THvKey key;
    Import(key, base + ".der", AA::aaEC);
    const Bytes message = Message();
    // SHA-1, SHA-256 and SHA-384. On prime256v1 the 48-octet SHA-384 digest is longer than the
    // order, and ECDSA uses only its leftmost 32 octets; both sides must cut it the same way.
    for (const auto& c : {kHashes[0], kHashes[2], kHashes[3]}) {
      SCOPED_TRACE(c.option);
      // Unlike the DSA signature, the EC one goes to openssl as it is, so Sign must already return
      // DER for an EC key.
      EXPECT_TRUE(OpenSslVerifies(c.option, base + ".pub", key.Sign(message, c.hash, PM::pmPKCS1)));
      const Bytes theirs = OpenSslSigns(c.option, base + ".pem");
      EXPECT_TRUE(key.VerifySign(message, theirs, c.hash, PM::pmPKCS1));
      Bytes wrong = message;
      // Changing the message instead of the signature keeps the DER well formed, so the refusal
      // has to come from the curve arithmetic and not from the parser.
      wrong[0] ^= 1;
      EXPECT_FALSE(key.VerifySign(wrong, theirs, c.hash, PM::pmPKCS1));
    }
    // curve is a plain char pointer, and the std::string makes this a comparison of text, not of
    // addresses.
    if (std::string(curve) == "prime256v1") {
      RunText("ssh-keygen -i -m PKCS8 -f " + File(base + ".pub") + " > " + File(base + ".ssh"));
      EXPECT_NE(RunText("ssh-keygen -l -E md5 -f " + File(base + ".ssh")).find(key.GetFingerprintText(HA::haMD5)),
                std::string::npos);
    }
  }
  // A key we generate signs what openssl accepts.
  THvKey ours;
  // secp256r1 is the curve openssl calls prime256v1. Only the public half is written out below, so
  // openssl judges the signature by that alone.
  ours.GenerateEC(THvECType::secp256r1);
  dir_->Write("ours-ec.der", ours.ExportPublicKeyInfo());
  RunText("openssl pkey -pubin -inform DER -in " + File("ours-ec.der") + " -out " + File("ours-ec.pub"));
  EXPECT_TRUE(OpenSslVerifies("-sha256", "ours-ec.pub", ours.Sign(Message(), HA::haSHA2_256, PM::pmPKCS1)));
}

}  // namespace
}  // namespace tarnell
