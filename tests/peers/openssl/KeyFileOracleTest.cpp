// Key files made by the openssl command line and ssh-keygen (every PEM form,
// plain and encrypted, PKCS #8 with PBES2 and PBES1, SubjectPublicKeyInfo, EC
// keys with named and explicit parameters, binary DER, CryptoAPI blobs, the
// OpenSSH and RFC 4716 public keys) and PuTTY files built here from the
// published format with libcrypto: each gives the public key that
// `openssl pkey -pubout` gives; a wrong password or a damaged file gives a
// broken key, never another key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/KdBase64.h"
#include "crypto/SSHDataStream.h"
#include "crypto/TdsQuarnKey.h"
#include "peers/openssl/OpenSslCli.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using test::RunCommand;
using test::RunText;

constexpr const char* kLegacy = " -provider legacy -provider default";

class KeyFileOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    const std::string o = "openssl ";
    RunText(o + "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + File("rsa.pem"));
    RunText(o + "dsaparam -genkey -out " + File("dsa.pem") + " 1024");
    RunText(o + "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + File("ec.pem"));
    RunText(o + "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + File("ec384.pem"));
    for (const char* base : {"rsa", "dsa", "ec", "ec384"}) {
      RunText(o + "pkey -in " + File(std::string(base) + ".pem") + " -pubout -outform DER -out " +
              File(std::string(base) + ".spki"));
    }
    RunText(o + "pkey -in " + File("rsa.pem") + " -pubout -out " + File("rsa-spki.pem"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string File(const std::string& name) { return dir_->File(name); }

  // Imports a file and answers its public key as DER, or the error code.
  static std::string Outcome(const std::string& file, const std::string& password, std::string* comment = nullptr) {
    THvKey key;
    try {
      key.ImportFrom(File(file), password, comment);
    } catch (const EHvError& e) {
      EXPECT_FALSE(key.Ready());
      return std::string(HvErrorName(e.ErrorCode()));
    }
    const Bytes spki = key.ExportPublicKeyInfo();
    return "key " + std::string(spki.begin(), spki.end());
  }
  static std::string Expected(const std::string& base) {
    const Bytes spki = dir_->Read(base + ".spki");
    return "key " + std::string(spki.begin(), spki.end());
  }

  static test::ScratchDir* dir_;
};

test::ScratchDir* KeyFileOracle::dir_ = nullptr;

struct TForm {
  const char* base;    // the key it holds
  const char* name;    // file name
  const char* make;    // openssl arguments after the input (output appended); empty: copy
  bool encrypted;      // made with the password "secret pass"
};

TEST_F(KeyFileOracle, OpenSslFormsGiveTheSameKey) {
  ASSERT_TRUE(dir_->Valid());
  const std::string pass = " -passout 'pass:secret pass'";
  const std::vector<TForm> forms = {
      {"rsa", "rsa-pkcs8.pem", "pkey", false},
      {"rsa", "rsa-trad.pem", "pkey -traditional", false},
      {"rsa", "rsa-trad-aes.pem", "rsa -traditional -aes256", true},
      {"rsa", "rsa-trad-aes128.pem", "rsa -traditional -aes128", true},
      {"rsa", "rsa-trad-3des.pem", "rsa -traditional -des3", true},
      {"rsa", "rsa-p8-aes.pem", "pkcs8 -topk8 -v2 aes-256-cbc", true},
      {"rsa", "rsa-p8-sha1prf.pem", "pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA1", true},
      {"rsa", "rsa-p8-3des.pem", "pkcs8 -topk8 -v2 des3", true},
      {"rsa", "rsa-p8-pbes1.pem", "pkcs8 -topk8 -v1 PBE-MD5-DES", true},
      {"rsa", "rsa-p8-pbes1sha.pem", "pkcs8 -topk8 -v1 PBE-SHA1-DES", true},
      {"rsa", "rsa-spki.pem", "pkey -pubout", false},
      {"rsa", "rsa-pkcs1pub.pem", "rsa -RSAPublicKey_out", false},
      {"rsa", "rsa.der", "rsa -traditional -outform DER", false},
      {"rsa", "rsa-p8.der", "pkcs8 -topk8 -nocrypt -outform DER", false},
      {"dsa", "dsa-trad.pem", "dsa", false},
      {"dsa", "dsa-trad-aes.pem", "dsa -aes256", true},
      {"dsa", "dsa-pkcs8.pem", "pkey", false},
      {"dsa", "dsa-p8-aes.pem", "pkcs8 -topk8 -v2 aes-256-cbc", true},
      {"dsa", "dsa-spki.pem", "pkey -pubout", false},
      {"dsa", "dsa.der", "dsa -outform DER", false},
      {"ec", "ec-trad.pem", "ec", false},
      {"ec", "ec-trad-aes.pem", "ec -aes256", true},
      {"ec", "ec-explicit.pem", "ec -param_enc explicit", false},
      {"ec384", "ec384-explicit.pem", "ec -param_enc explicit", false},
      {"ec", "ec-pkcs8.pem", "pkey", false},
      {"ec", "ec-p8-aes.pem", "pkcs8 -topk8 -v2 aes-256-cbc", true},
      {"ec", "ec-p8-explicit.pem", "pkey -ec_param_enc explicit", false},
      {"ec", "ec-spki.pem", "pkey -pubout", false},
      {"ec", "ec-spki-explicit.pem", "ec -pubout -param_enc explicit", false},
      {"ec", "ec.der", "ec -outform DER", false},
      {"ec", "ec-spki.der", "pkey -pubout -outform DER", false},
  };
  for (const TForm& form : forms) {
    SCOPED_TRACE(form.name);
    const std::string legacy = std::string(form.make).find("-v1") != std::string::npos ? kLegacy : "";
    RunText("openssl " + std::string(form.make) + " -in " + File(std::string(form.base) + ".pem") + " -out " +
            File(form.name) + (form.encrypted ? pass : "") + legacy);
    const std::string password = form.encrypted ? "secret pass" : "";
    EXPECT_EQ(Outcome(form.name, password), Expected(form.base));
    if (form.encrypted) {
      EXPECT_EQ(Outcome(form.name, "wrong pass"), "seBrokenKey");
      EXPECT_EQ(Outcome(form.name, ""), "seBrokenKey");
    }
  }
}

TEST_F(KeyFileOracle, PemEdgeCases) {
  // Text before the begin line is dropped; a begin line with a trailing blank is no begin line.
  const Bytes pem = dir_->Read("rsa.pem");
  Bytes prefixed{'n', 'o', 't', 'e', '\n'};
  prefixed.insert(prefixed.end(), pem.begin(), pem.end());
  dir_->Write("prefixed.pem", prefixed);
  EXPECT_EQ(Outcome("prefixed.pem", ""), Expected("rsa"));
  std::string text(pem.begin(), pem.end());
  text.insert(text.find('\n'), " ");
  dir_->Write("blank.pem", text);
  EXPECT_EQ(Outcome("blank.pem", ""), "seBrokenKey");

  // A cipher outside the list; a missing end line.
  RunText("openssl rsa -traditional -aes256 -passout pass:pw -in " + File("rsa.pem") + " -out " + File("gcm.pem"));
  const Bytes enc = dir_->Read("gcm.pem");
  std::string gcm(enc.begin(), enc.end());
  gcm.replace(gcm.find("AES-256-CBC"), 11, "AES-256-GCM");
  dir_->Write("gcm.pem", gcm);
  EXPECT_EQ(Outcome("gcm.pem", "pw"), "seCipherNotSupported");
  dir_->Write("noend.pem", text.substr(0, text.find("-----END")));
  EXPECT_EQ(Outcome("noend.pem", ""), "seBrokenKey");

  // An EC PARAMETERS block before the key.
  RunText("openssl ecparam -name prime256v1 -out " + File("params.pem"));
  Bytes both = dir_->Read("params.pem");
  const Bytes ec = dir_->Read("ec-trad.pem");
  both.insert(both.end(), ec.begin(), ec.end());
  dir_->Write("ec-with-params.pem", both);
  EXPECT_EQ(Outcome("ec-with-params.pem", ""), Expected("ec"));

  // Empty data.
  dir_->Write("empty.pem", "");
  EXPECT_EQ(Outcome("empty.pem", ""), "seBrokenKey");
}

// A damaged RSA or DSA private key never loads: n = p·q, e·d = 1 and y = g^x are checked.
TEST_F(KeyFileOracle, InconsistentPrivateKeysAreRefused) {
  // Change one octet deep inside the private exponent of the DER (its text form in
  // `openssl asn1parse` locates nothing we need: the offset is fixed by the layout).
  for (const char* base : {"rsa", "dsa"}) {
    SCOPED_TRACE(base);
    Bytes der = RunCommand("openssl " + std::string(base) + " -in " + File(std::string(base) + ".pem") +
                           (std::string(base) == "rsa" ? " -traditional" : "") + " -outform DER");
    ASSERT_GT(der.size(), 200u);
    der[der.size() - 3] ^= 0x20;  // the last INTEGER: RSA's coefficient, DSA's x
    dir_->Write("bad.der", der);
    EXPECT_EQ(Outcome("bad.der", ""), "seBrokenKey");
    der[der.size() - 3] ^= 0x20;
    der[40] ^= 0x01;  // inside the modulus / p
    dir_->Write("bad.der", der);
    EXPECT_EQ(Outcome("bad.der", ""), "seBrokenKey");
  }
}

TEST_F(KeyFileOracle, SshKeygenForms) {
  for (const char* type : {"rsa", "ecdsa"}) {
    SCOPED_TRACE(type);
    const std::string base = std::string("ssh-") + type;
    RunText("ssh-keygen -q -t " + std::string(type) + (std::string(type) == "rsa" ? " -b 1024" : "") +
            " -m PEM -N '' -C 'three word comment' -f " + File(base));
    RunText("openssl pkey -in " + File(base) + " -pubout -outform DER -out " + File(base + ".spki"));
    RunText("ssh-keygen -e -f " + File(base + ".pub") + " > " + File(base + ".rfc"));
    std::string comment;
    EXPECT_EQ(Outcome(base, "", &comment), Expected(base));
    EXPECT_EQ(Outcome(base + ".pub", "", &comment), Expected(base));
    EXPECT_EQ(comment, "three word comment");
    EXPECT_EQ(Outcome(base + ".rfc", "", &comment), Expected(base));
  }
  // A folded "Comment:" header.
  const Bytes rfc = dir_->Read("ssh-rsa.rfc");
  std::string text(rfc.begin(), rfc.end());
  const size_t header = text.find("Comment:");
  ASSERT_NE(header, std::string::npos);
  text.replace(header, text.find('\n', header) - header, "Comment: \"folded \\\ncomment\"");
  dir_->Write("folded.rfc", text);
  std::string comment;
  EXPECT_EQ(Outcome("folded.rfc", "", &comment), Expected("ssh-rsa"));
  EXPECT_EQ(comment, "\"folded comment\"");
}

// ssh-keygen's own default format (the only one it writes for Ed25519) is refused by
// name with the way out; the conversion it names gives a file that reads.
TEST_F(KeyFileOracle, OpenSshPrivateKeyFormatIsNamed) {
  for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
    SCOPED_TRACE(type);
    const std::string base = std::string("openssh-") + type;
    RunText("ssh-keygen -q -t " + std::string(type) + " -N '' -f " + File(base));
    THvKey key;
    try {
      key.ImportFrom(File(base), "");
      ADD_FAILURE() << "loaded";
    } catch (const EHvError& e) {
      EXPECT_EQ(std::string(e.what()),
                "OpenSSH private key format is not supported; convert it with ssh-keygen -p -m PEM");
    }
    EXPECT_FALSE(key.Ready());
  }
  RunText("ssh-keygen -q -p -m PEM -N '' -P '' -f " + File("openssh-rsa"));
  RunText("openssl pkey -in " + File("openssh-rsa") + " -pubout -outform DER -out " + File("openssh-rsa.spki"));
  EXPECT_EQ(Outcome("openssh-rsa", ""), Expected("openssh-rsa"));
}

// CryptoAPI blobs written by openssl (MSBLOB; its DSA blobs want keys of a shape
// openssl no longer makes); cut short at any length they never load.
TEST_F(KeyFileOracle, CryptoAPIBlobs) {
  for (const char* base : {"rsa"}) {
    for (const char* kind : {"", " -pubout"}) {
      SCOPED_TRACE(std::string(base) + kind);
      const Bytes blob = RunCommand("openssl " + std::string(base) + kind + " -in " + File(std::string(base) + ".pem") +
                                    " -outform MSBLOB");
      ASSERT_GT(blob.size(), 16u);
      THvKey key;
      key.LoadFromCryptoAPIBlob(blob);
      EXPECT_EQ(key.ExportPublicKeyInfo(), dir_->Read(std::string(base) + ".spki"));
      EXPECT_EQ(key.IsPrivate(), std::string(kind).empty());
      for (size_t cut = 0; cut < blob.size(); cut += 7) {
        THvKey partial;
        EXPECT_THROW(partial.LoadFromCryptoAPIBlob(Bytes(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(cut))),
                     EHvError);
        EXPECT_FALSE(partial.Ready());
      }
    }
  }
}

// ---- PuTTY files built from the published format with libcrypto ----

Bytes BN(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
  // As an SSH mpint body: a leading zero when the top bit is set.
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)) + 1, 0);
  BN_bn2bin(bn, out.data() + 1);
  BN_free(bn);
  if ((out[1] & 0x80) == 0) out.erase(out.begin());
  return out;
}

Bytes SshString(const Bytes& s) {
  Bytes out{static_cast<uint8_t>(s.size() >> 24), static_cast<uint8_t>(s.size() >> 16),
            static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
  out.reserve(out.size() + s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
Bytes SshString(const std::string& s) { return SshString(Bytes(s.begin(), s.end())); }
void Append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

std::string Lines(const Bytes& data) {
  const Bytes b64 = TBase64::Encode(data);
  std::string text(b64.begin(), b64.end()), out;
  int count = 0;
  for (size_t i = 0; i < text.size(); i += 64, ++count) out += text.substr(i, 64) + "\n";
  return std::to_string(count) + "\n" + out;
}

std::string PuttyFile(const std::string& pem, const std::string& password, const std::string& comment) {
  FILE* f = fopen(pem.c_str(), "r");
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  Bytes pub = SshString(std::string("ssh-rsa")), priv;
  Append(pub, SshString(BN(pkey, OSSL_PKEY_PARAM_RSA_E)));
  Append(pub, SshString(BN(pkey, OSSL_PKEY_PARAM_RSA_N)));
  Append(priv, SshString(BN(pkey, OSSL_PKEY_PARAM_RSA_D)));
  Append(priv, SshString(BN(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1)));
  Append(priv, SshString(BN(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2)));
  Append(priv, SshString(BN(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)));
  EVP_PKEY_free(pkey);
  const std::string encryption = password.empty() ? "none" : "aes256-cbc";
  if (!password.empty()) {
    // Padded to the block with SHA-1 bytes of the data, as PuTTY does (any bytes will do).
    uint8_t digest[20];
    SHA1(priv.data(), priv.size(), digest);
    for (size_t i = 0; priv.size() % 16 != 0; ++i) priv.push_back(digest[i]);
  }
  Bytes macData = SshString(std::string("ssh-rsa"));
  Append(macData, SshString(encryption));
  Append(macData, SshString(comment));
  Append(macData, SshString(pub));
  Append(macData, SshString(priv));
  const std::string macKeyText = "putty-private-key-file-mac-key" + password;
  uint8_t macKey[20], mac[20];
  unsigned macSize = 0;
  SHA1(reinterpret_cast<const uint8_t*>(macKeyText.data()), macKeyText.size(), macKey);
  HMAC(EVP_sha1(), macKey, 20, macData.data(), macData.size(), mac, &macSize);
  if (!password.empty()) {
    uint8_t key[40];
    for (uint8_t n : {0, 1}) {
      std::string input("\0\0\0", 3);
      input += static_cast<char>(n);
      input += password;
      SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), key + 20 * n);
    }
    const uint8_t iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(priv.size());
    int len = 0;
    EVP_EncryptUpdate(ctx, out.data(), &len, priv.data(), static_cast<int>(priv.size()));
    EVP_CIPHER_CTX_free(ctx);
    priv = out;
  }
  return "PuTTY-User-Key-File-2: ssh-rsa\nEncryption: " + encryption + "\nComment: " + comment +
         "\nPublic-Lines: " + Lines(pub) + "Private-Lines: " + Lines(priv) + "Private-MAC: " + test::ToHex(mac, macSize) + "\n";
}

TEST_F(KeyFileOracle, PuTTYFilesAndTheirMac) {
  for (const std::string password : {"", "putty pass"}) {
    SCOPED_TRACE(password);
    const std::string file = PuttyFile(File("rsa.pem"), password, "my key");
    dir_->Write("key.ppk", file);
    std::string comment;
    EXPECT_EQ(Outcome("key.ppk", password, &comment), Expected("rsa"));
    EXPECT_EQ(comment, "my key");
    // A changed comment or MAC, or a wrong password, fails the MAC.
    std::string changed = file;
    changed.replace(changed.find("my key"), 6, "my kez");
    dir_->Write("bad.ppk", changed);
    EXPECT_EQ(Outcome("bad.ppk", password), "seBrokenKey");
    if (!password.empty()) {
      EXPECT_EQ(Outcome("key.ppk", "wrong"), "seBrokenKey");
      EXPECT_EQ(Outcome("key.ppk", ""), "seInternalError");  // "Password not specified"
    }
  }
  std::string unknown = PuttyFile(File("rsa.pem"), "", "c");
  unknown.replace(unknown.find("ssh-rsa"), 7, "ssh-xyz");
  dir_->Write("unknown.ppk", unknown);
  EXPECT_EQ(Outcome("unknown.ppk", ""), "seUnknownAlgorithm");
  std::string lines = PuttyFile(File("rsa.pem"), "", "c");
  lines.replace(lines.find("Private-Lines: ") + 15, 1, "99");
  dir_->Write("lines.ppk", lines);
  EXPECT_EQ(Outcome("lines.ppk", ""), "seBrokenKey");
}

// ---- export ----

using KF = THvKeyFormat;
using SA = THvSymmetricAlgorithm;

struct TExport {
  const char* label;
  KF format;
  const char* password;
  SA cipher;
  const char* readBack;  // openssl arguments reading the file (with -passin when a password is set)
};

TEST_F(KeyFileOracle, ExportsReadBackByOpenSsl) {
  const std::vector<TExport> exports = {
      {"default", KF::kfDefault, "", SA::saTripleDES_cbc, "pkey"},
      {"default 3des", KF::kfDefault, "pw one", SA::saTripleDES_cbc, "pkey"},
      {"default aes128", KF::kfDefault, "pw one", SA::saAES128_cbc, "pkey"},
      {"default aes256", KF::kfDefault, "pw one", SA::saAES256_cbc, "pkey"},
      {"default aes256-ctr", KF::kfDefault, "pw one", SA::saAES256_ctr, "pkey"},
      {"pkcs8", KF::kfPKCS8, "", SA::saTripleDES_cbc, "pkey"},
      {"pkcs8 aes256", KF::kfPKCS8enc, "pw one", SA::saAES256_cbc, "pkcs8"},
      {"pkcs8 aes128", KF::kfPKCS8enc, "pw one", SA::saAES128_cbc, "pkcs8"},
      {"pkcs8 3des", KF::kfPKCS8enc, "pw one", SA::saTripleDES_cbc, "pkcs8"},
      {"der", KF::kfDER, "", SA::saTripleDES_cbc, "pkey -inform DER"},
  };
  for (const char* base : {"rsa", "dsa", "ec", "ec384"}) {
    THvKey key;
    key.ImportFrom(File(std::string(base) + ".pem"), "");
    for (const TExport& e : exports) {
      SCOPED_TRACE(std::string(base) + " " + e.label);
      const std::string file = File("export.key");
      key.ExportTo(file, false, e.password, e.cipher, e.format);
      struct stat st{};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      const std::string passin = std::string(e.password).empty() ? "" : " -passin 'pass:" + std::string(e.password) + "'";
      const Bytes spki = RunCommand("openssl " + std::string(e.readBack) + " -in " + file + passin +
                                    " -out " + File("export.pem") + " && openssl pkey -in " + File("export.pem") +
                                    " -pubout -outform DER");
      EXPECT_EQ(spki, dir_->Read(std::string(base) + ".spki"));
      EXPECT_EQ(Outcome("export.key", e.password), Expected(base));
    }
    // Public forms: SubjectPublicKeyInfo / PKCS #1 blocks read by openssl or by us.
    const Bytes pkcs1 = key.ExportTo(true, "", SA::saTripleDES_cbc, KF::kfPKCS1);
    dir_->Write("pub.pem", pkcs1);
    EXPECT_EQ(Outcome("pub.pem", ""), Expected(base));
    if (std::string(base) == "rsa") {
      EXPECT_EQ(RunCommand("openssl rsa -RSAPublicKey_in -in " + File("pub.pem") + " -pubout -outform DER"),
                dir_->Read("rsa.spki"));
    }
  }
}

// Public keys in the SSH forms are read by ssh-keygen; the IETF private key by
// ssh-keygen -i when plain, by us when encrypted; a comment folded at 70.
TEST_F(KeyFileOracle, SshExportsReadBackBySshKeygen) {
  THvKey key;
  key.ImportFrom(File("rsa.pem"), "");
  const std::string expectedLine = RunText("ssh-keygen -i -m PKCS8 -f " + File("rsa-spki.pem"));
  ASSERT_FALSE(expectedLine.empty());
  const std::string blob = expectedLine.substr(0, expectedLine.find_last_not_of("\n") + 1);

  key.ExportTo(File("line.pub"), true, "", SA::saTripleDES_cbc, KF::kfDefault, "a comment");
  const Bytes line = dir_->Read("line.pub");
  EXPECT_EQ(std::string(line.begin(), line.end()), blob + " a comment\n");
  EXPECT_EQ(RunText("ssh-keygen -l -E md5 -f " + File("line.pub")),
            "1024 MD5:" + key.GetFingerprintText(THvHashAlgorithm::haMD5) + " a comment (RSA)\n");
  // ssh-keygen takes the private PEM export (it insists on an owner-only file).
  key.ExportTo(File("private.pem"), false, "ssh pass", SA::saAES128_cbc, KF::kfDefault);
  EXPECT_EQ(RunText("ssh-keygen -y -P 'ssh pass' -f " + File("private.pem")), blob + "\n");

  key.ExportTo(File("rfc.pub"), true, "", SA::saTripleDES_cbc, KF::kfIETF, "a comment");
  EXPECT_EQ(RunText("ssh-keygen -i -f " + File("rfc.pub")), blob + "\n");

  const std::string longComment(100, 'c');
  key.ExportTo(File("ietf.key"), false, "", SA::saAES128_cbc, KF::kfIETF, longComment);
  const Bytes ietf = dir_->Read("ietf.key");
  const std::string text(ietf.begin(), ietf.end());
  EXPECT_NE(text.find("Comment: " + std::string(60, 'c') + "\\\n"), std::string::npos);
  std::string comment;
  EXPECT_EQ(Outcome("ietf.key", "", &comment), Expected("rsa"));
  EXPECT_EQ(comment, longComment);
  RunText("ssh-keygen -i -f " + File("ietf.key") + " > " + File("from-ietf.pem"));
  EXPECT_EQ(RunCommand("openssl pkey -in " + File("from-ietf.pem") + " -pubout -outform DER"), dir_->Read("rsa.spki"));

  for (const char* base : {"rsa", "dsa"}) {
    THvKey k;
    k.ImportFrom(File(std::string(base) + ".pem"), "");
    k.ExportTo(File("ietf-enc.key"), false, "ietf pass", SA::saTripleDES_cbc, KF::kfIETF);
    EXPECT_EQ(Outcome("ietf-enc.key", "ietf pass"), Expected(base));
    EXPECT_NE(Outcome("ietf-enc.key", "wrong"), Expected(base));
  }
}

TEST_F(KeyFileOracle, ExportRefusals) {
  THvKey rsa, ec, pub;
  rsa.ImportFrom(File("rsa.pem"), "");
  ec.ImportFrom(File("ec.pem"), "");
  pub.ImportFrom(File("rsa-spki.pem"), "");
  auto code = [](const THvKey& key, bool publicOnly, const char* password, SA cipher, KF format, const char* comment) {
    try {
      key.ExportTo(publicOnly, password, cipher, format, comment);
      return std::string("written");
    } catch (const EHvError& e) {
      return std::string(HvErrorName(e.ErrorCode()));
    }
  };
  const SA des = SA::saTripleDES_cbc;
  EXPECT_EQ(code(rsa, true, "", des, KF::kfPKCS8, ""), "seNotCompatibleFormatWithPublicKeyOnly");
  EXPECT_EQ(code(rsa, true, "pw", des, KF::kfDefault, ""), "seNotCompatibleFormatWithPassphrase");
  EXPECT_EQ(code(rsa, false, "pw", des, KF::kfPKCS8, ""), "seNotCompatibleFormatWithPassphrase");
  EXPECT_EQ(code(rsa, false, "", des, KF::kfDefault, "c"), "seNotCompatibleFormatWithComment");
  EXPECT_EQ(code(ec, false, "", des, KF::kfIETF, ""), "seNotCompatibleFormatWithECKey");
  EXPECT_EQ(code(rsa, false, "pw", SA::saAES128_cbc, KF::kfIETF, ""), "seCipherNotSupported");
  EXPECT_EQ(code(rsa, false, "pw", SA::saBlowfish_cbc, KF::kfDefault, ""), "seCipherNotSupported");
  EXPECT_EQ(code(pub, false, "", des, KF::kfDefault, ""), "seKeyNotPrivate");
  EXPECT_EQ(code(THvKey(), false, "", des, KF::kfDefault, ""), "seKeyNotReady");
  EXPECT_EQ(code(rsa, false, "", SA::saAES128_cbc, KF::kfIETF, "c"), "written");
}

// CryptoAPI blobs equal openssl's MSBLOB output byte for byte.
TEST_F(KeyFileOracle, CryptoAPIBlobExport) {
  THvKey key;
  key.ImportFrom(File("rsa.pem"), "");
  const Bytes priv = key.SaveToCryptoAPIBlob();
  EXPECT_EQ(priv.size(), 596u);
  EXPECT_EQ(priv, RunCommand("openssl rsa -in " + File("rsa.pem") + " -outform MSBLOB"));
  THvKey pub;
  pub.ImportFrom(File("rsa-spki.pem"), "");
  const Bytes pubBlob = pub.SaveToCryptoAPIBlob();
  EXPECT_EQ(pubBlob.size(), 148u);
  EXPECT_EQ(pubBlob, RunCommand("openssl rsa -in " + File("rsa.pem") + " -pubout -outform MSBLOB"));
  // openssl makes 1024-bit DSA keys with a 224-bit q, which the blob's 20-byte
  // field cannot hold (openssl refuses them too): refused, never cut.
  THvKey dsa;
  dsa.ImportFrom(File("dsa.pem"), "");
  try {
    dsa.SaveToCryptoAPIBlob();
    ADD_FAILURE() << "a 224-bit q was written into a 160-bit field";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seBadKeyData);
  }
  THvKey ec;
  ec.ImportFrom(File("ec.pem"), "");
  EXPECT_THROW(ec.SaveToCryptoAPIBlob(), EHvError);
}

// A PBES2 file whose key derivation parameters hold more than their fields (a
// damaged one: an iteration count's length octet grown over the next field leaves
// the rest of the block behind it) is refused before the derivation runs, as
// openssl refuses it, even with the right password.
TEST_F(KeyFileOracle, KeyDerivationParametersHoldOnlyTheirFields) {
  RunText("openssl pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA1 -passout pass:pw -outform DER -in " +
          File("rsa.pem") + " -out " + File("p8.der"));
  Bytes der = dir_->Read("p8.der");
  // The layout openssl writes: SEQ (long length) { SEQ { OID pbes2, SEQ { SEQ { OID pbkdf2, SEQ {salt, count} } ...
  ASSERT_GT(der.size(), 40u);
  ASSERT_EQ(der[1], 0x82);
  const size_t kdfParams = 32;
  ASSERT_EQ(der[kdfParams], 0x30);
  // A NULL after the count, each enclosing length grown by its two bytes.
  const size_t end = kdfParams + 2 + der[kdfParams + 1];
  der.insert(der.begin() + static_cast<std::ptrdiff_t>(end), {0x05, 0x00});
  for (size_t at : {size_t{5}, size_t{18}, size_t{20}, kdfParams + 1}) der[at] = static_cast<uint8_t>(der[at] + 2);
  const unsigned outer = (unsigned(der[2]) << 8 | der[3]) + 2;
  der[2] = static_cast<uint8_t>(outer >> 8);
  der[3] = static_cast<uint8_t>(outer);
  dir_->Write("p8-extra.der", der);
  int status = 0;
  RunCommand("openssl pkcs8 -inform DER -passin pass:pw -in " + File("p8-extra.der"), true, &status);
  EXPECT_NE(status, 0) << "openssl read the damaged file";
  // The reader takes encrypted PKCS #8 as PEM.
  auto pem = [](const Bytes& body) {
    const Bytes b64 = TBase64::Encode(body);
    return "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + std::string(b64.begin(), b64.end()) +
           "\n-----END ENCRYPTED PRIVATE KEY-----\n";
  };
  dir_->Write("p8-extra.pem", pem(der));
  dir_->Write("p8.pem", pem(dir_->Read("p8.der")));
  EXPECT_EQ(Outcome("p8-extra.pem", "pw"), "seBrokenKey");
  EXPECT_EQ(Outcome("p8.pem", "pw"), Expected("rsa"));
}

// An EC key on explicit parameters outside the curve table keeps them when written.
TEST_F(KeyFileOracle, ExplicitCurveOutsideTheTable) {
  RunText("openssl ecparam -name brainpoolP256r1 -genkey -noout -param_enc explicit -out " + File("bp.pem"));
  RunText("openssl pkey -in " + File("bp.pem") + " -pubout -outform DER -out " + File("bp.spki"));
  EXPECT_EQ(Outcome("bp.pem", ""), Expected("bp"));
  THvKey key;
  key.ImportFrom(File("bp.pem"), "");
  key.ExportTo(File("bp-out.pem"), false, "", SA::saTripleDES_cbc, KF::kfPKCS8);
  EXPECT_EQ(RunCommand("openssl pkey -in " + File("bp-out.pem") + " -pubout -outform DER"), dir_->Read("bp.spki"));
}

}  // namespace
}  // namespace tarnell
