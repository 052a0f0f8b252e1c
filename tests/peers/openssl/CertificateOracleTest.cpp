// Certificates made by the openssl command line (RSA and EC keys; SHA-1, SHA-256
// and SHA-384 signatures; UTF8String and PrintableString names with a
// multi-valued relative name; the usual extensions): every field we read
// equals what `openssl x509` prints, and the DER and PEM forms round-trip byte
// for byte. DER we build goes through libcrypto's decoder.
#include <gtest/gtest.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsQuarnKey.h"
#include "peers/openssl/OpenSslCli.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using test::RunText;

// One certificate of the field comparison: its file name in the scratch directory and the dotted
// identifier its signature algorithm must have.
struct TCorpusEntry {
  std::string Name;
  std::string SignatureOid;
};

// Makes the keys and certificates once for the whole suite, since key generation is slow, and
// shares them through dir_. The tests only read these files, so they can run in any order.
class CertificateOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir();
    const test::ScratchDir& d = *dir_;
    // The string mask picks the ASN.1 type of the name values: the default mask gives
    // PrintableString for plain ASCII text, utf8only gives UTF8String. NamesKeepTheirStringTypes
    // relies on both.
    d.Write("printable.cnf", "[req]\ndistinguished_name=dn\nstring_mask=default\n[dn]\n");
    d.Write("utf8.cnf", "[req]\ndistinguished_name=dn\nstring_mask=utf8only\n[dn]\n");
    const std::string o = "openssl ";
    // The root has to come first, because its key signs ec.pem and rsa.pem below. In the subject,
    // "+" joins O and OU into one relative name. A C++ hex escape runs on over every hex digit, so
    // the letter after \xA4 must not be one; "r" is not.
    RunText(o + "req -x509 -newkey rsa:2048 -nodes -keyout " + d.File("ca.key") + " -out " + d.File("ca.pem") +
            " -days 3650 -sha256 -utf8 -config " + d.File("utf8.cnf") +
            " -subj '/C=DE/O=T\xC3\xA4rnell Test+OU=Roots/CN=Test Root CA'"
            " -addext 'basicConstraints=critical,CA:TRUE,pathlen:1'"
            " -addext 'keyUsage=critical,keyCertSign,cRLSign'"
            " -addext 'certificatePolicies=1.2.3.4,2.5.29.32.0'");
    RunText(o + "req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d.File("ec.key") +
            " -out " + d.File("ec.csr") + " -utf8 -config " + d.File("utf8.cnf") +
            " -subj '/CN=db.example/O=Acme/L=Z\xC3\xBCrich'"
            " -addext 'subjectAltName=DNS:db.example,DNS:*.db.example,IP:192.168.0.1,IP:::1,"
            "email:ops@example.com,URI:https://example.com/db'"
            " -addext 'extendedKeyUsage=serverAuth,clientAuth'"
            " -addext 'keyUsage=digitalSignature,keyAgreement'");
    // The serial has its top bit set, so its DER integer needs a leading zero octet, a case
    // FieldsEqualOpenSsl handles. Without -copy_extensions the alternative names and usages asked
    // for in the request would not reach the certificate.
    RunText(o + "x509 -req -in " + d.File("ec.csr") + " -CA " + d.File("ca.pem") + " -CAkey " + d.File("ca.key") +
            " -set_serial 0x80000000000000000001 -days 30 -sha384 -copy_extensions copy -out " + d.File("ec.pem"));
    RunText(o + "req -new -newkey rsa:2048 -nodes -keyout " + d.File("rsa.key") + " -out " + d.File("rsa.csr") +
            " -config " + d.File("printable.cnf") + " -subj '/CN=legacy.example/O=Acme Corp/C=US'");
    RunText(o + "x509 -req -in " + d.File("rsa.csr") + " -CA " + d.File("ca.pem") + " -CAkey " + d.File("ca.key") +
            " -set_serial 7 -days 30 -sha1 -out " + d.File("rsa.pem"));
    // Reuses rsa.key, so it must follow the request that creates it. The raw value is tag 04
    // (OCTET STRING), length 1, octet A0, where a key usage must be a BIT STRING;
    // BadExtensionFailsEveryTime needs exactly this mismatch.
    RunText(o + "req -x509 -key " + d.File("rsa.key") + " -out " + d.File("badku.pem") + " -days 1 -sha256 -config " +
            d.File("utf8.cnf") + " -subj '/CN=bad' -addext '2.5.29.15=DER:0401A0'");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string File(const std::string& name) { return dir_->File(name); }

  static void Load(THvCertificate& cert, const std::string& name) { cert.ImportFrom(File(name)); }

  // "key=value" lines of an openssl -noout output.
  static std::map<std::string, std::string> Fields(const std::string& options, const std::string& name) {
    std::map<std::string, std::string> out;
    std::istringstream lines(RunText("openssl x509 -noout " + options + " -in " + File(name)));
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first "=" only, as a name holds more of them: "subject=CN=db.example,O=Acme"
      // gives the key "subject" and the value "CN=db.example,O=Acme". Lines without "=" are
      // skipped.
      const size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
  }

  // The line after "<heading>" in the -text output, trimmed.
  static std::string TextAfter(const std::string& text, const std::string& heading) {
    const size_t at = text.find(heading);
    // A missing heading gives an empty string, so a field we found but openssl did not print shows
    // up as a mismatch.
    if (at == std::string::npos) return "";
    // Goes on from the end of the heading's line, so a trailing ": critical" there does not
    // matter.
    const size_t from = text.find('\n', at) + 1;
    std::string line = text.substr(from, text.find('\n', from) - from);
    line.erase(0, line.find_first_not_of(' '));
    return line;
  }

  // Set only between SetUpTestSuite and TearDownTestSuite; the static helpers dereference it
  // without a check.
  static test::ScratchDir* dir_;
};

test::ScratchDir* CertificateOracle::dir_ = nullptr;

// The attributes of each multi-valued relative name in text order (their display
// order is not fixed).
std::string SortedRdns(const std::string& rfc2253) {
  // Splits at plain "," and "+" without regard to escapes, so names in the corpus must contain
  // neither. "CN=Test Root CA,OU=Roots+O=X,C=DE" becomes "CN=Test Root CA,O=X+OU=Roots,C=DE":
  // attributes are sorted within a relative name, while the order of the relative names is kept
  // and still compared.
  std::string out;
  std::istringstream rdns(rfc2253);
  for (std::string rdn; std::getline(rdns, rdn, ',');) {
    std::vector<std::string> parts;
    std::istringstream attrs(rdn);
    for (std::string a; std::getline(attrs, a, '+');) parts.push_back(a);
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (const auto& a : parts) joined += (joined.empty() ? "" : "+") + a;
    out += (out.empty() ? "" : ",") + joined;
  }
  return out;
}

// A name in the RFC 2253 form that `-nameopt RFC2253,-esc_msb` prints.
std::string Rfc2253(const THvDistinguishedName& name) {
  // The attribute labels that differ between our names and openssl's; all others pass through
  // unchanged.
  static const std::map<std::string, std::string> shortNames = {{"S", "ST"}, {"E", "emailAddress"}};
  std::string out;
  // RFC 2253 writes the last relative name first, so a subject encoded as C, O+OU, CN comes out
  // starting with CN.
  for (int i = name.Count() - 1; i >= 0; --i) {
    const THvRelativeDistinguishedName& rdn = name.Items(i);
    if (!out.empty()) out += ",";
    for (int k = 0; k < rdn.Count(); ++k) {
      std::string n = rdn.Names(k);
      if (shortNames.count(n)) n = shortNames.at(n);
      out += (k > 0 ? "+" : "") + n + "=" + rdn.ValueFromIndex(k);
    }
  }
  return SortedRdns(out);
}

std::string OpenSslDate(TDateTime utc) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  TDateTimeParts p;
  EXPECT_TRUE(TryDecodeDateTime(utc, p));
  char text[40];
  // The day is padded with a blank, not a zero, as openssl does: "Jan  5 08:00:00 2030 GMT". Month
  // counts from 1, hence the shift into the table.
  std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d %d GMT", months[p.Month - 1], p.Day, p.Hour, p.Minute,
                p.Second, p.Year);
  return text;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty: it would match at every position and the loop
  // would not end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

std::string Upper(std::string s) {
  // toupper is defined only for unsigned char values and EOF, so a negative char has to be
  // converted first.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Turns our blank-separated octets into openssl's form: "ab 0c" becomes "AB:0C".
std::string ColonHex(const std::string& blankHex) {
  std::string s = Upper(blankHex);
  for (char& c : s)
    if (c == ' ') c = ':';
  return s;
}

// Writes the names in the order and wording of openssl's text output. A kind not handled here
// leaves an empty item, which makes the comparison fail instead of hiding the name.
std::string SanText(const THvGeneralNames& names) {
  std::string out;
  for (int i = 0; i < names.Count(); ++i) {
    const THvGeneralName& n = *names.Items(i);
    std::string item;
    if (n.Name() == "DNSName") item = "DNS:" + n.Value();
    else if (n.Name() == "Rfc822Name") item = "email:" + n.Value();
    else if (n.Name() == "UniformResourceIdentifier") item = "URI:" + n.Value();
    else if (n.Name() == "IPAddress") {
      const Bytes ip = test::FromHex(n.Value());
      item = "IP Address:";
      char part[8];
      // Four octets are written one by one in decimal, 192.168.0.1. A longer address goes in pairs
      // as hex without leading zeros or "::" shortening, so ::1 becomes 0:0:0:0:0:0:0:1, as
      // openssl prints it.
      for (size_t k = 0; k < ip.size(); k += ip.size() == 4 ? 1 : 2) {
        if (ip.size() == 4) std::snprintf(part, sizeof part, "%s%d", k ? "." : "", ip[k]);
        else std::snprintf(part, sizeof part, "%s%X", k ? ":" : "", ip[k] * 256 + ip[k + 1]);
        item += part;
      }
    }
    out += (i ? ", " : "") + item;
  }
  return out;
}

std::string KeyUsageText(const THvCertKeyUsageExtension& ku) {
  // The index is also the numeric value of the THvKeyUsageFlag, so the table must stay in the
  // order of the flags, which is the order of the bits in the extension.
  static const char* names[] = {"Digital Signature", "Non Repudiation", "Key Encipherment",
                                "Data Encipherment", "Key Agreement",   "Certificate Sign",
                                "CRL Sign",          "Encipher Only",   "Decipher Only"};
  std::string out;
  for (int i = 0; i < 9; ++i)
    if (ku.Has(static_cast<THvKeyUsageFlag>(i))) out += std::string(out.empty() ? "" : ", ") + names[i];
  return out;
}

TEST_F(CertificateOracle, FieldsEqualOpenSsl) {
  // The signature algorithm follows the issuer's key, not the subject's: ec.pem holds an EC key
  // but is signed by the RSA root, so its identifier is RSA with SHA-384.
  const TCorpusEntry corpus[] = {{"ca.pem", "1.2.840.113549.1.1.11"},
                                 {"ec.pem", "1.2.840.113549.1.1.12"},
                                 {"rsa.pem", "1.2.840.113549.1.1.5"}};
  for (const auto& entry : corpus) {
    SCOPED_TRACE(entry.Name);
    THvCertificate cert;
    Load(cert, entry.Name);
    const std::string text = RunText("openssl x509 -noout -text -in " + File(entry.Name));
    // -esc_msb switches off the escaping of octets above 127, so the UTF-8 umlauts compare
    // directly with our values.
    auto f = Fields("-nameopt RFC2253,-esc_msb -subject -issuer -serial -dates", entry.Name);
    EXPECT_EQ(Rfc2253(cert.SubjectName()), SortedRdns(f["subject"]));
    EXPECT_EQ(Rfc2253(cert.IssuerName()), SortedRdns(f["issuer"]));
    std::string serial = cert.SerialNumber();
    // Our text keeps the sign octet of the DER integer and openssl's does not:
    // 0080000000000000000001 against 80000000000000000001. The length test leaves a serial of just
    // "00" alone; serial 7 is "07" on both sides.
    if (serial.size() > 2 && serial.rfind("00", 0) == 0) serial.erase(0, 2);
    EXPECT_EQ(serial, f["serial"]);
    EXPECT_EQ(OpenSslDate(cert.NotBeforeUTC()), f["notBefore"]);
    EXPECT_EQ(OpenSslDate(cert.NotAfterUTC()), f["notAfter"]);
    for (const auto& [option, hash] : {std::pair{"-sha1", THvHashAlgorithm::haSHA1},
                                       std::pair{"-sha256", THvHashAlgorithm::haSHA2_256}}) {
      auto fp = Fields(std::string("-fingerprint ") + option, entry.Name);
      // The label before "=" depends on the hash, so the only entry is taken whatever its key. The
      // assertion has to be fatal because begin() is dereferenced next.
      ASSERT_EQ(fp.size(), 1u);
      EXPECT_EQ(Upper(cert.GetFingerprintText(hash)), fp.begin()->second);
    }
    // The line reads like "Version: 3 (0x2)"; its first ten characters end after the digit.
    EXPECT_EQ("Version: " + std::to_string(cert.Version()), TextAfter(text, "Data:").substr(0, 10));
    EXPECT_EQ(cert.SignatureAlgorithm().Algorithm().Value(), entry.SignatureOid);
    const THvExtensions& ext = cert.Extensions();
    // A second call must hand back the same object, not a fresh parse.
    EXPECT_EQ(&ext, &cert.Extensions());
    // Find gives null for an extension the certificate lacks, so each block below runs only where
    // it applies.
    if (auto* ski = ext.Find<THvCertSubjectKeyIdExtension>()) {
      EXPECT_EQ(ColonHex(ski->SubjectKeyIdentifier), TextAfter(text, "X509v3 Subject Key Identifier"));
    }
    if (auto* aki = ext.Find<THvCertAuthorityKeyIdExtension>()) {
      EXPECT_EQ(ColonHex(aki->KeyIdentifier), TextAfter(text, "X509v3 Authority Key Identifier"));
    }
    if (auto* bc = ext.Find<THvCertBasicConstraintsExtension>()) {
      // Holds because the root asks for a critical extension; a corpus certificate with a
      // non-critical one would fail here.
      EXPECT_TRUE(bc->Critical());
      EXPECT_EQ(std::string("CA:") + (bc->CertificateAuthority ? "TRUE" : "FALSE") +
                    (bc->HasPathLengthConstraint ? ", pathlen:" + std::to_string(bc->PathLengthConstraint) : ""),
                TextAfter(text, "X509v3 Basic Constraints"));
    }
    if (auto* ku = ext.Find<THvCertKeyUsageExtension>()) {
      EXPECT_EQ(KeyUsageText(*ku), TextAfter(text, "X509v3 Key Usage"));
    }
    if (auto* san = ext.Find<THvCertAlternativeNameExtension>()) {
      EXPECT_EQ(SanText(san->GeneralNames), TextAfter(text, "X509v3 Subject Alternative Name"));
    }
    if (auto* eku = ext.Find<THvCertExtendedKeyUsageExtension>()) {
      // Fatal, because the items are indexed next. openssl words these usages differently from
      // FriendlyName, so each side is checked against its own literal.
      ASSERT_EQ(eku->ExtendedKeyUsages.Count(), 2);
      EXPECT_EQ(eku->ExtendedKeyUsages.Items(0)->FriendlyName(), "Server Authentication");
      EXPECT_EQ(TextAfter(text, "X509v3 Extended Key Usage"),
                "TLS Web Server Authentication, TLS Web Client Authentication");
    }
    if (auto* policies = ext.Find<THvCertPoliciesExtension>()) {
      ASSERT_EQ(policies->Policies.Count(), 2);
      EXPECT_EQ(policies->Policies.Items(0)->Identifier, "1.2.3.4");
      EXPECT_NE(text.find("Policy: 1.2.3.4"), std::string::npos);
      // This identifier is anyPolicy, which openssl prints by name and not by number.
      EXPECT_EQ(policies->Policies.Items(1)->Identifier, "2.5.29.32.0");
      EXPECT_NE(text.find("Policy: X509v3 Any Policy"), std::string::npos);
    }
  }
}

TEST_F(CertificateOracle, NamesKeepTheirStringTypes) {
  THvCertificate ca, legacy;
  Load(ca, "ca.pem");
  Load(legacy, "rsa.pem");
  const THvDistinguishedName& subject = ca.SubjectName();
  // C, then O+OU, then CN: three relative names from four attributes.
  ASSERT_EQ(subject.Count(), 3);
  EXPECT_EQ(subject.Items(1).Count(), 2);  // O + OU
  EXPECT_EQ(subject.Items(1).Items(0).ASN1DataType(), THvASN1DataType::dtUTF8String);
  EXPECT_EQ(subject.Values("O"), "T\xC3\xA4rnell Test");
  EXPECT_EQ(ca.Subject(), "Test Root CA");
  // Item 0 is the common name here, because this subject was given as CN, O, C.
  EXPECT_EQ(legacy.SubjectName().Items(0).Items(0).ASN1DataType(), THvASN1DataType::dtPrintableString);
  EXPECT_TRUE(legacy.IssuerName().Equals(&ca.SubjectName()));
  EXPECT_EQ(legacy.Issuer(), "Test Root CA");
}

TEST_F(CertificateOracle, PemAndDerRoundTripByteForByte) {
  for (const char* name : {"ca.pem", "ec.pem", "rsa.pem"}) {
    SCOPED_TRACE(name);
    THvCertificate cert;
    Load(cert, name);
    // Byte equality also covers the line length of the base64 text and the final newline.
    EXPECT_EQ(cert.ExportTo(THvCertificateEncoding::cfPEM), dir_->Read(name));
    const Bytes der = test::RunCommand("openssl x509 -outform DER -in " + File(name));
    EXPECT_EQ(cert.ExportTo(THvCertificateEncoding::cfCER), der);
    THvCertificate fromDer;
    fromDer.ImportFrom(der);
    EXPECT_TRUE(fromDer.Equals(cert));
    THvCertificate copy;
    copy.Assign(cert);
    EXPECT_TRUE(copy.Equals(cert));
    EXPECT_EQ(copy.Subject(), cert.Subject());
    // Text before the armour, Windows line ends, a trailing blank line; the old label.
    std::string pem(reinterpret_cast<const char*>(dir_->Read(name).data()), dir_->Read(name).size());
    // The first line stands before the armour and has to be skipped by the import.
    std::string crlf = "subject: whatever\r\n";
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    THvCertificate windows;
    windows.ImportFrom(Bytes(crlf.begin(), crlf.end()));
    EXPECT_TRUE(windows.Equals(cert));
    const std::string old = "\n" + ReplaceAll(ReplaceAll(pem, "BEGIN CERTIFICATE", "BEGIN X509 CERTIFICATE"),
                                               "END CERTIFICATE", "END X509 CERTIFICATE");
    THvCertificate x509;
    x509.ImportFrom(Bytes(old.begin(), old.end()));
    EXPECT_TRUE(x509.Equals(cert));
    // Changes both the BEGIN and the END label, so the armour is well formed and only its label is
    // wrong. The import must refuse it and leave the object not ready.
    const std::string other = ReplaceAll(pem, "CERTIFICATE", "OTHER THING");
    THvCertificate wrong;
    EXPECT_THROW(wrong.ImportFrom(Bytes(other.begin(), other.end())), EHvError);
    EXPECT_FALSE(wrong.Ready());
  }
}

TEST_F(CertificateOracle, DerWeBuildDecodesInLibcrypto) {
  THvCertificate cert;
  Load(cert, "ca.pem");
  const Bytes name = cert.SubjectName().Encode();
  // d2i moves this pointer past what it has read, so it must be a copy. Ending exactly at the end
  // of the buffer shows that no octets are left over.
  const unsigned char* p = name.data();
  X509_NAME* decoded = d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size()));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(p, name.data() + name.size());
  // With a null pointer i2d allocates the buffer itself, and the caller releases it with
  // OPENSSL_free.
  unsigned char* again = nullptr;
  const int length = i2d_X509_NAME(decoded, &again);
  EXPECT_EQ(Bytes(again, again + length), name);  // already canonical DER
  OPENSSL_free(again);
  X509_NAME_free(decoded);

  THvPSSParams pss;
  // SHA-384 and a salt of 48 differ from the standard's defaults, SHA-1 and 20. DER leaves out
  // default values, and a salt length left out would be a null pointer in the decoded structure.
  pss.HashAlgorithm = pss.MaskGenHashAlgorithm = THvHashAlgorithm::haSHA2_384;
  pss.SaltLength = 48;
  const Bytes params = pss.Encode();
  p = params.data();
  RSA_PSS_PARAMS* decodedPss = d2i_RSA_PSS_PARAMS(nullptr, &p, static_cast<long>(params.size()));
  ASSERT_NE(decodedPss, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(decodedPss->saltLength), 48);
  // Must be null again, or i2d would write into the buffer just freed.
  again = nullptr;
  const int pssLength = i2d_RSA_PSS_PARAMS(decodedPss, &again);
  EXPECT_EQ(Bytes(again, again + pssLength), params);
  OPENSSL_free(again);
  RSA_PSS_PARAMS_free(decodedPss);
}

// Threads that ask for the parsed fields at once get the same objects, built once.
TEST_F(CertificateOracle, FieldsBuiltOnceUnderConcurrentUse) {
  THvCertificate cert;
  Load(cert, "ec.pem");
  // Each thread writes only its own slot, so the arrays need no lock; they are read after the
  // joins.
  const THvExtensions* extensions[8];
  const THvDistinguishedName* names[8];
  const THvKey* keys[8];
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      extensions[i] = &cert.Extensions();
      names[i] = &cert.SubjectName();
      keys[i] = &cert.Key();
      cert.NotAfter();
    });
  for (auto& t : threads) t.join();
  // Equal addresses show that all threads were given one object, whichever of them came first.
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(extensions[i], extensions[0]);
    EXPECT_EQ(names[i], names[0]);
    EXPECT_EQ(keys[i], keys[0]);
  }
}

TEST_F(CertificateOracle, BadExtensionFailsEveryTime) {
  THvCertificate cert;
  Load(cert, "badku.pem");
  // The import succeeds, and the error comes only when the extensions are parsed. The second pass
  // makes sure that a failed first parse is not remembered as a finished result.
  for (int i = 0; i < 2; ++i) {
    try {
      cert.Extensions();
      ADD_FAILURE() << "a key usage that is an OCTET STRING was read";
    } catch (const EHvError& e) {
      EXPECT_EQ(e.ErrorCode(), THvErrorCode::seWrongCertContext);
    }
  }
}

TEST_F(CertificateOracle, DamagedCertificatesNeverCrash) {
  const Bytes der = test::RunCommand("openssl x509 -outform DER -in " + File("ec.pem"));
  // The fixed seed repeats the same random sequence in each run, but the certificate has new keys
  // each time, so the damaged octets differ between runs.
  std::mt19937 rng(11);
  // Nothing at all, a lone tag, the outer header alone, half, and all but the last octet: each cut
  // must be refused at import.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, der.size() / 2, der.size() - 1}) {
    THvCertificate cert;
    EXPECT_THROW(cert.ImportFrom(Bytes(der.begin(), der.begin() + static_cast<ptrdiff_t>(cut))), EHvError);
  }
  for (int round = 0; round < 1000; ++round) {
    Bytes damaged = der;
    // Changes one to four octets by round: round 6 makes three changes. The XOR value lies in 1 to
    // 255, so no single change leaves its octet as it was.
    for (int k = 0; k < 1 + round % 4; ++k) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    THvCertificate cert;
    // Damage may go unnoticed by the import, for instance within the signature, so success is
    // allowed and the fields are then read. Only the two library exception types are accepted; any
    // other one fails the test.
    try {
      cert.ImportFrom(damaged);
      cert.SubjectName();
      cert.IssuerName();
      cert.Extensions();
      cert.NotAfter();
      cert.SerialNumber();
    } catch (const EHvError&) {
    } catch (const Exception&) {
    }
  }
}

}  // namespace
}  // namespace tarnell
