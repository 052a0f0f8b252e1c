// Certificate chains built with the openssl command line (root, intermediate,
// leaf; shuffled order and extra certificates; expired and not yet valid;
// bad signature; an intermediate without the CA flag, without certificate
// signing, or beyond its path length; a leaf for clients only; roots with
// name constraints): our finding for each equals what `openssl verify
// -purpose sslserver` concludes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/TdsQuarnChain.h"
#include "peers/openssl/OpenSslCli.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using S = THvCertificateStatus;
using test::RunText;

const char* kExtensions = R"([ca_ext]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
[ca_path0]
basicConstraints=critical,CA:TRUE,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
[not_ca]
basicConstraints=critical,CA:FALSE
[ca_no_certsign]
basicConstraints=critical,CA:TRUE
keyUsage=critical,digitalSignature
[leaf]
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
[leaf_client]
basicConstraints=CA:FALSE
extendedKeyUsage=clientAuth
)";

class ChainOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    const test::ScratchDir& d = *dir_;
    d.Write("index.txt", "");
    d.Write("serial", "1000\n");
    d.Write("ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d.File("index.txt") + "\nnew_certs_dir=" + d.File("") +
                          "\nserial=" + d.File("serial") +
                          "\ndefault_md=sha256\npolicy=p\nunique_subject=no\nemail_in_dn=no\n[p]\ncommonName=supplied\n"
                          "[req]\ndistinguished_name=dn\n[dn]\n" + std::string(kExtensions));
    Root("root", "ca_ext");
    Root("root0", "ca_path0");
    Issue("int", "root", "ca_ext");
    Issue("int-under0", "root0", "ca_ext");
    Issue("int-noca", "root", "not_ca");
    Issue("int-nosign", "root", "ca_no_certsign");
    Issue("leaf", "int", "leaf");
    Issue("leaf-expired", "int", "leaf", "-startdate 20200101000000Z -enddate 20210101000000Z");
    Issue("leaf-future", "int", "leaf", "-startdate 20990101000000Z -enddate 20991231000000Z");
    Issue("leaf-noca", "int-noca", "leaf");
    Issue("leaf-nosign", "int-nosign", "leaf");
    Issue("leaf-deep", "int-under0", "leaf");
    Issue("leaf-client", "int", "leaf_client");
    Root("stranger", "ca_ext");
    // The leaf with one octet of its signature changed.
    Bytes der = test::RunCommand("openssl x509 -outform DER -in " + d.File("leaf.pem"));
    der[der.size() - 10] ^= 0x01;
    d.Write("leaf-badsig.der", der);
    RunText("openssl x509 -inform DER -in " + d.File("leaf-badsig.der") + " -out " + d.File("leaf-badsig.pem"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static void Root(const std::string& name, const std::string& section) {
    const test::ScratchDir& d = *dir_;
    RunText("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d.File(name + ".key") + " -out " +
            d.File(name + ".pem") + " -days 3650 -subj '/O=Chain Test/CN=" + name + "' -config " + d.File("ca.cnf") +
            " -extensions " + section);
  }
  static void Issue(const std::string& name, const std::string& issuer, const std::string& section,
                    const std::string& dates = "-days 30") {
    const test::ScratchDir& d = *dir_;
    RunText("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d.File(name + ".key") +
            " -out " + d.File(name + ".csr") + " -subj '/O=Chain Test/CN=" + name + "' -config " + d.File("ca.cnf"));
    RunText("openssl ca -batch -notext -config " + d.File("ca.cnf") + " -cert " + d.File(issuer + ".pem") +
            " -keyfile " + d.File(issuer + ".key") + " -in " + d.File(name + ".csr") + " -out " + d.File(name + ".pem") +
            " -extensions " + section + " " + dates);
  }

  // What openssl concludes for the leaf with the given root and intermediates.
  static std::string OpenSslVerdict(const std::string& leaf, const std::string& root,
                                    const std::vector<std::string>& intermediates) {
    std::string bundle;
    for (const auto& name : intermediates) {
      const Bytes pem = dir_->Read(name + ".pem");
      bundle.append(pem.begin(), pem.end());
    }
    dir_->Write("untrusted.pem", bundle);
    const std::string untrusted = bundle.empty() ? "" : " -untrusted " + dir_->File("untrusted.pem");
    // openssl writes its verdict on a failure to standard error.
    return RunText("(openssl verify -purpose sslserver -CAfile " + dir_->File(root + ".pem") + untrusted + " " +
                       dir_->File(leaf + ".pem") + " 2>&1)",
                   true);
  }

  // Our chain over the named certificates (in that order): the names kept and the findings.
  static THvCertificateStatusSet OurVerdict(const std::vector<std::string>& names, std::vector<std::string>* kept) {
    std::map<THvCertificate*, std::string> nameOf;
    std::vector<std::unique_ptr<THvCertificate>> owned;
    std::vector<THvCertificate*> list;
    for (const auto& name : names) {
      owned.push_back(std::make_unique<THvCertificate>());
      owned.back()->ImportFrom(dir_->File(name + ".pem"));
      list.push_back(owned.back().get());
      nameOf[owned.back().get()] = name;
    }
    THvCertificateStatusSet status = 0;
    THvCertificateChain::VerifyChain(list, status);
    if (kept) {
      kept->clear();
      for (auto* c : list) kept->push_back(nameOf[c]);
    }
    return status;
  }

  static test::ScratchDir* dir_;
};

test::ScratchDir* ChainOracle::dir_ = nullptr;

struct TScenario {
  const char* label;
  std::vector<std::string> given;  // our list, first the leaf
  std::string root;                // openssl's trusted root
  std::vector<std::string> intermediates;
  const char* openssl;  // a text of openssl's verdict
  THvCertificateStatusSet ours;
};

TEST_F(ChainOracle, FindingsMatchOpenSsl) {
  const TScenario scenarios[] = {
      {"good, shuffled, with a stranger", {"leaf", "stranger", "root", "int"}, "root", {"int"}, ": OK", 0},
      {"expired leaf", {"leaf-expired", "int", "root"}, "root", {"int"}, "certificate has expired",
       StatusBit(S::csExpired)},
      {"leaf not yet valid", {"leaf-future", "int", "root"}, "root", {"int"}, "certificate is not yet valid",
       StatusBit(S::csExpired)},
      {"bad signature", {"leaf-badsig", "int", "root"}, "root", {"int"}, "certificate signature failure",
       StatusBit(S::csInvalidSignature)},
      {"intermediate without the CA flag", {"leaf-noca", "int-noca", "root"}, "root", {"int-noca"},
       "invalid CA certificate", StatusBit(S::csInvalidBasicConstraints)},
      {"intermediate without certificate signing", {"leaf-nosign", "int-nosign", "root"}, "root", {"int-nosign"},
       "key usage does not include certificate signing", StatusBit(S::csInvalidKeyUsage)},
      {"path length exceeded", {"leaf-deep", "int-under0", "root0"}, "root0", {"int-under0"},
       "path length constraint exceeded", StatusBit(S::csInvalidBasicConstraints)},
      {"leaf for clients only", {"leaf-client", "int", "root"}, "root", {"int"}, "unsuitable certificate purpose",
       StatusBit(S::csInvalidKeyUsage)},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.label);
    const std::string verdict = OpenSslVerdict(s.given.front(), s.root, s.intermediates);
    EXPECT_NE(verdict.find(s.openssl), std::string::npos) << verdict;
    std::vector<std::string> kept;
    EXPECT_EQ(OurVerdict(s.given, &kept), s.ours);
    EXPECT_EQ(kept.front(), s.given.front());
    EXPECT_EQ(kept.back(), s.root);
    EXPECT_EQ(kept.size(), 3u);
  }
}

// A root's name constraints against a leaf's names, as a connect by host name
// reads them (the common name counts when there is no DNS name): DNS subtrees
// take their name and the names below it, one with a leading "." only those
// below; address subtrees an address under the mask, of their own family
// only; a form without a subtree of its own is free. OpenSSL agrees except on
// a common name without a dot, which it does not hold to the constraints,
// and a wildcard name that stands for an excluded name, which it reads as
// text.
TEST_F(ChainOracle, NameConstraintsMatchOpenSsl) {
  const struct {
    const char *Constraints, *Subject, *Names, *OpenSsl;
    bool Breach, OpenSslDiffers = false;
  } cases[] = {
      {"permitted;DNS:example.com", "leaf", "DNS:db.example.com", ": OK", false},
      {"permitted;DNS:example.com", "leaf", "DNS:example.com", ": OK", false},
      {"permitted;DNS:example.com", "leaf", "DNS:DB.Example.COM", ": OK", false},
      {"permitted;DNS:example.com", "leaf", "DNS:badexample.com", "permitted subtree violation", true},
      {"permitted;DNS:.example.com", "leaf", "DNS:example.com", "permitted subtree violation", true},
      {"permitted;DNS:.example.com", "leaf", "DNS:a.b.example.com", ": OK", false},
      {"permitted;DNS:example.com", "leaf", "IP:10.0.0.1,DNS:db.example.com", ": OK", false},
      {"permitted;DNS:example.com,excluded;DNS:db.example.com", "leaf", "DNS:db.example.com",
       "excluded subtree violation", true},
      {"excluded;DNS:example.com", "leaf", "DNS:*.example.com", "excluded subtree violation", true},
      {"excluded;DNS:db.example.com", "leaf", "DNS:*.example.com", ": OK", true, true},
      {"permitted;IP:10.0.0.0/255.0.0.0", "leaf", "IP:10.1.2.3", ": OK", false},
      {"permitted;IP:10.0.0.0/255.0.0.0", "leaf", "IP:11.0.0.1", "permitted subtree violation", true},
      {"permitted;IP:10.0.0.0/255.0.0.0", "leaf", "IP:::1", "permitted subtree violation", true},
      {"excluded;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "leaf", "IP:::1", "excluded subtree violation",
       true},
      {"permitted;DNS:.other.test", "db.example.com", "", "permitted subtree violation", true},
      {"permitted;DNS:.other.test", "localhost", "", ": OK", true, true},
      {"permitted;DNS:.other.test", "localhost", "DNS:db.other.test", ": OK", false},
  };
  const test::ScratchDir& d = *dir_;
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Constraints) + " over " + c.Subject + " " + c.Names);
    const std::string ca = "nc" + std::to_string(++row), leaf = "nc-leaf" + std::to_string(row);
    d.Write(ca + ".cnf", std::string("[req]\ndistinguished_name=dn\n[dn]\n[ca]\nbasicConstraints=critical,CA:TRUE\n"
                                     "keyUsage=keyCertSign\nnameConstraints=") +
                             c.Constraints + "\n[leaf]\nsubjectKeyIdentifier=hash\n" +
                             (*c.Names ? std::string("subjectAltName=") + c.Names + "\n" : std::string()));
    RunText("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d.File(ca + ".key") +
            " -out " + d.File(ca + ".pem") + " -days 30 -subj /CN=" + ca + " -config " + d.File(ca + ".cnf") +
            " -extensions ca");
    RunText("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d.File(leaf + ".key") +
            " -out " + d.File(leaf + ".csr") + " -subj /CN=" + c.Subject + " -config " + d.File(ca + ".cnf"));
    RunText("openssl x509 -req -in " + d.File(leaf + ".csr") + " -CA " + d.File(ca + ".pem") + " -CAkey " +
            d.File(ca + ".key") + " -set_serial " + std::to_string(row) + " -days 30 -extfile " +
            d.File(ca + ".cnf") + " -extensions leaf -out " + d.File(leaf + ".pem"));
    const std::string verdict = OpenSslVerdict(leaf, ca, {});
    EXPECT_NE(verdict.find(c.OpenSsl), std::string::npos) << verdict;
    std::vector<std::string> kept;
    EXPECT_EQ(OurVerdict({leaf, ca}, &kept), 0);
    THvCertificate ours[2];
    ours[0].ImportFrom(d.File(leaf + ".pem"));
    ours[1].ImportFrom(d.File(ca + ".pem"));
    const auto breach = THvCertificateChain::NameConstraintBreach({&ours[0], &ours[1]}, true);
    EXPECT_EQ(breach.has_value(), c.Breach);
    EXPECT_EQ(c.Breach != c.OpenSslDiffers, std::string(c.OpenSsl) != ": OK") << "the table's own account";
    if (breach) {
      EXPECT_EQ(breach->Certificate, 0u);
      EXPECT_EQ(breach->Authority, 1u);
      EXPECT_TRUE(breach->UncheckedForm.empty());
    }
  }
}

TEST_F(ChainOracle, UnrelatedCertificatesAreDropped) {
  EXPECT_NE(OpenSslVerdict("leaf", "stranger", {"root0"}).find("unable to get local issuer certificate"),
            std::string::npos);
  std::vector<std::string> kept;
  // Nothing issued the leaf: only its own validity is checked.
  EXPECT_EQ(OurVerdict({"leaf", "stranger", "root0", "int-noca"}, &kept), 0);
  EXPECT_EQ(kept, std::vector<std::string>{"leaf"});
  EXPECT_EQ(OurVerdict({}, &kept), 0);
  EXPECT_TRUE(kept.empty());
}

TEST_F(ChainOracle, SingleCertificateChecks) {
  THvCertificate leaf, root, intermediate;
  leaf.ImportFrom(dir_->File("leaf.pem"));
  intermediate.ImportFrom(dir_->File("int.pem"));
  root.ImportFrom(dir_->File("root.pem"));
  EXPECT_TRUE(leaf.VerifySignature(intermediate));
  EXPECT_FALSE(leaf.VerifySignature(root));
  THvCertificateStatusSet status = 0;
  intermediate.VerifyCertificate(&root, status);
  EXPECT_EQ(status, 0);
  // The leaf as its own parent: not self-issued, so only its validity counts.
  leaf.VerifyCertificate(nullptr, status);
  EXPECT_EQ(status, 0);
  leaf.VerifyCertificate(&root, status);
  EXPECT_EQ(status, StatusBit(S::csIssuerNotEqualSubject) | StatusBit(S::csInvalidSignature));
}

}  // namespace
}  // namespace tarnell
