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

}  // namespace
}  // namespace tarnell
