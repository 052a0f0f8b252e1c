// The certificate stores: roots made by the openssl command line placed in the
// user's "Root" folder, in an SSL_CERT_FILE bundle or an SSL_CERT_DIR folder;
// each finding of the issuer lookup agrees with `openssl verify` on the same
// trust anchors. Also the user folders' names, modes and read-only rules, and
// the distribution's bundle found with no override.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "crypto/TdsCryptoAPIStorage.h"
#include "peers/openssl/OpenSslCli.h"

namespace tarnell {
namespace {

using S = THvCertificateStatus;
using test::RunText;

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : FName(name) {
    if (const char* old = getenv(name)) FOld = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (FOld)
      setenv(FName, FOld->c_str(), 1);
    else
      unsetenv(FName);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

class TrustStoreOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    const test::ScratchDir& d = *dir_;
    d.Write("x.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
                     "keyUsage=critical,keyCertSign\n[leaf]\nbasicConstraints=CA:FALSE\n");
    Root("root", "Trust Root");
    Root("stranger", "Stranger Root");
    Root("twin", "Trust Root");  // the same subject as "root", another key
    Issue("leaf", "root", "leaf.example");
    Issue("stray", "stranger", "stray.example");
    // A certificate whose subject holds the leaf's common name but issued nothing.
    Root("lookalike", "leaf.example and more");
    RunText("mkdir -p " + d.File("data") + " " + d.File("certdir"));
    d.Write("empty.pem", "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static void Root(const std::string& name, const std::string& cn) {
    RunText("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_->File(name + ".key") + " -out " +
            dir_->File(name + ".pem") + " -days 3650 -subj '/O=Store Test/CN=" + cn + "' -config " +
            dir_->File("x.cnf") + " -extensions ca");
  }
  static void Issue(const std::string& name, const std::string& issuer, const std::string& cn) {
    const test::ScratchDir& d = *dir_;
    RunText("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d.File(name + ".key") +
            " -out " + d.File(name + ".csr") + " -subj '/CN=" + cn + "' -config " + d.File("x.cnf"));
    RunText("openssl x509 -req -in " + d.File(name + ".csr") + " -CA " + d.File(issuer + ".pem") + " -CAkey " +
            d.File(issuer + ".key") + " -set_serial 7 -days 30 -extfile " + d.File("x.cnf") +
            " -extensions leaf -out " + d.File(name + ".pem"));
  }
  static std::unique_ptr<THvCertificate> Load(const std::string& name) {
    auto cert = std::make_unique<THvCertificate>();
    cert->ImportFrom(dir_->File(name + ".pem"));
    return cert;
  }
  static bool OpenSslTrusts(const std::string& anchors, const std::string& name) {
    const std::string out =
        RunText("(openssl verify -CAfile '" + anchors + "' " + dir_->File(name + ".pem") + " 2>&1)", true);
    return out.find(": OK") != std::string::npos;
  }
  static std::string UserFolder(const std::string& store) {
    return dir_->File("data") + "/tarnell/certificates/" + store;
  }

  static test::ScratchDir* dir_;
};

test::ScratchDir* TrustStoreOracle::dir_ = nullptr;

TEST_F(TrustStoreOracle, UserRootFolderIsTrusted) {
  ASSERT_TRUE(dir_->Valid());
  ScopedEnv data("XDG_DATA_HOME", dir_->File("data"));
  ScopedEnv file("SSL_CERT_FILE", dir_->File("empty.pem"));
  ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
  THvCryptoAPIStorage store;
  store.SetCertStoreName("Root");
  store.AddCertificate("my root", *Load("root"));
  store.AddCertificate("look", *Load("lookalike"));

  struct stat st{};
  ASSERT_EQ(stat(UserFolder("Root").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((UserFolder("Root") + "/my root.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fresh store reads the folder; each finding agrees with openssl on the same anchors.
  THvCryptoAPIStorage reader;
  reader.SetCertStoreName("Root");
  EXPECT_NE(reader.FindCertificate("MY ROOT"), nullptr);
  const std::string anchors = UserFolder("Root") + "/my root.crt";
  for (const auto& [name, expected] : {std::pair{"leaf", S::csValid}, {"root", S::csValid},
                                       {"stray", S::csUntrustedRoot}, {"stranger", S::csUntrustedRoot}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reader.CheckCertificateByIssuer(Load(name).get()), expected);
    EXPECT_EQ(OpenSslTrusts(anchors, name), expected == S::csValid);
  }
  // The same folder is not consulted for another store name.
  reader.SetCertStoreName("CA");
  EXPECT_EQ(reader.CheckCertificateByIssuer(Load("leaf").get()), S::csUntrustedRoot);

  reader.SetCertStoreName("Root");
  reader.DeleteStorage();
  EXPECT_NE(stat(UserFolder("Root").c_str(), &st), 0);
}

TEST_F(TrustStoreOracle, SslCertFileAndDirAreHonoured) {
  ScopedEnv data("XDG_DATA_HOME", dir_->File("data"));
  // A bundle of several roots, the right one in the middle.
  Bytes bundle = dir_->Read("stranger.pem");
  for (const char* name : {"root", "lookalike"}) {
    const Bytes pem = dir_->Read(std::string(name) + ".pem");
    bundle.insert(bundle.end(), pem.begin(), pem.end());
  }
  dir_->Write("bundle.pem", bundle);
  {
    ScopedEnv file("SSL_CERT_FILE", dir_->File("bundle.pem"));
    ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
    THvCryptoAPIStorage store;
    store.SetCertStoreName("Root");
    EXPECT_EQ(store.GetCertificateNames().size(), 3u);
    EXPECT_EQ(store.CheckCertificateByIssuer(Load("leaf").get()), S::csValid);
    EXPECT_EQ(store.CheckCertificateByIssuer(Load("stray").get()), S::csValid);
    EXPECT_TRUE(OpenSslTrusts(dir_->File("bundle.pem"), "leaf"));
    // Bundle certificates are the system's: never deleted through the store.
    try {
      store.DeleteCertificate(*Load("root"));
      ADD_FAILURE() << "a bundle certificate was deleted";
    } catch (const EHvError& e) {
      EXPECT_EQ(e.ErrorCode(), THvErrorCode::seChangingReadOnlyStorage);
    }
  }
  dir_->Write("certdir/root.pem", dir_->Read("root.pem"));
  {
    ScopedEnv file("SSL_CERT_FILE", dir_->File("empty.pem"));
    ScopedEnv certDir("SSL_CERT_DIR", dir_->File("nowhere") + ":" + dir_->File("certdir"));
    THvCryptoAPIStorage store;
    store.SetCertStoreName("Root");
    EXPECT_EQ(store.CheckCertificateByIssuer(Load("leaf").get()), S::csValid);
    EXPECT_EQ(store.CheckCertificateByIssuer(Load("stray").get()), S::csUntrustedRoot);
  }
}

// The lookup takes the exact issuer name and a verified signature only: a root
// of the same name but another key is a bad signature, a certificate whose
// subject merely contains the leaf's name is no issuer at all.
TEST_F(TrustStoreOracle, IssuerNeedsExactNameAndSignature) {
  THvCryptoAPIStorage store;
  store.SetCertProviderType(THvCertProviderType::ptMemory);
  store.AddCertificate("lookalike", *Load("lookalike"));
  EXPECT_EQ(store.CheckCertificateByIssuer(Load("leaf").get()), S::csUntrustedRoot);
  store.AddCertificate("twin", *Load("twin"));
  EXPECT_EQ(store.CheckCertificateByIssuer(Load("leaf").get()), S::csInvalidSignature);
  EXPECT_FALSE(OpenSslTrusts(dir_->File("twin.pem"), "leaf"));
  store.AddCertificate("root", *Load("root"));
  EXPECT_EQ(store.CheckCertificateByIssuer(Load("leaf").get()), S::csValid);
  store.DeleteCertificate(*Load("root"));
  EXPECT_EQ(store.CheckCertificateByIssuer(Load("leaf").get()), S::csInvalidSignature);

  THvCertificate empty;
  for (THvCertificate* cert : {&empty, static_cast<THvCertificate*>(nullptr)}) {
    try {
      store.CheckCertificateByIssuer(cert);
      ADD_FAILURE() << "no certificate was accepted";
    } catch (const EHvError& e) {
      EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidInputArgs);
    }
  }
}

TEST_F(TrustStoreOracle, NamesAndReadOnlyRules) {
  ScopedEnv data("XDG_DATA_HOME", dir_->File("data"));
  THvCryptoAPIStorage store;
  store.SetCertStoreName("MY");
  const auto root = Load("root");
  auto expectError = [&](const std::string& name, THvErrorCode code) {
    try {
      store.AddCertificate(name, *root);
      ADD_FAILURE() << "accepted \"" << name << "\"";
    } catch (const EHvError& e) {
      EXPECT_EQ(e.ErrorCode(), code) << name;
    }
  };
  expectError("", THvErrorCode::seNullName);
  for (const char* bad : {"../escape", "a/b", "..", ".hidden", "back\\slash"}) expectError(bad, THvErrorCode::seInvalidInputArgs);
  store.AddCertificate("mine", *root);
  expectError("mine", THvErrorCode::seObjectAlreadyExists);
  EXPECT_EQ(store.GetCertificateNames(), std::vector<std::string>{"mine"});

  // A store name may not leave the data folder either.
  store.SetCertStoreName("../MY");
  EXPECT_THROW(store.GetCertificateNames(), EHvError);
  store.SetCertStoreName("");
  try {
    store.GetCertificateNames();
    ADD_FAILURE();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seEmptyStorageName);
  }

  store.SetCertStoreName("MY");
  store.SetReadOnly(true);
  expectError("other", THvErrorCode::seChangingReadOnlyStorage);
  store.SetReadOnly(false);
  store.SetCertLocation(THvCertLocation::clLocalMachine);
  expectError("other", THvErrorCode::seChangingReadOnlyStorage);
  EXPECT_TRUE(store.GetCertificateNames().empty());  // the machine sees no user folder

  store.SetCertLocation(THvCertLocation::clCurrentUser);
  store.DeleteCertificate(*root);
  EXPECT_TRUE(store.GetCertificateNames().empty());
  try {
    store.DeleteCertificate(*root);
    ADD_FAILURE();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seCannotFindCertificate);
  }
  store.DeleteStorage();
}

// With no override the distribution's bundle is the "Root" store (Debian's
// ca-certificates is installed by the setup script).
TEST_F(TrustStoreOracle, DistributionBundleIsFound) {
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv certDir("SSL_CERT_DIR", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", dir_->File("data"));
  const std::vector<std::string> sources = THvCryptoAPIStorage::SystemBundleSources();
  ASSERT_FALSE(sources.empty());
  THvCryptoAPIStorage store;
  store.SetCertStoreName("Root");
  const std::vector<std::string> names = store.GetCertificateNames();
  EXPECT_GT(names.size(), 50u) << sources.front();
  // A root of the bundle vouches for itself.
  THvCertificate* first = store.FindCertificate(names.front());
  ASSERT_NE(first, nullptr);
  THvCertificate copy;
  copy.Assign(*first);
  EXPECT_EQ(store.CheckCertificateByIssuer(&copy), S::csValid);
}

}  // namespace
}  // namespace tarnell
