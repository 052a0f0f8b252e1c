#include "tls/TdsServerCertificateCheck.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "crypto/TdsCryptoAPIStorage.h"
#include "crypto/TdsQuarnChain.h"
#include "crypto/TdsQuarnExtensions.h"
#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace {

using S = THvCertificateStatus;

constexpr const char* kSubjectAltNameOid = "2.5.29.17";
constexpr const char* kCommonNameOid = "2.5.4.3";

// The trust store's lookup of the chain's last certificate: "Root", then "CA", then "Trust".
// One storage serves every session, so lookups take turns; it is read afresh each time, so a
// certificate added to the user's folders or a changed SSL_CERT_FILE counts at the next connection.
THvCertificateStatus LookUpRoot(THvCertificate* top) {
  static std::mutex lock;
  static THvCryptoAPIStorage storage;
  std::lock_guard guard(lock);
  THvCertificateStatus status = S::csUntrustedRoot;
  for (const char* store : {"Root", "CA", "Trust"}) {
    storage.SetCertStoreName(store);
    storage.Invalidate();
    status = storage.CheckCertificateByIssuer(top);
    if (status == S::csValid || status == S::csInvalidSignature) break;
  }
  return status;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The 4 or 16 octets of an IP address text; empty for a host name.
Bytes IpAddressOctets(const std::string& host) {
  std::string text = host;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  uint8_t octets[16];
  if (inet_pton(AF_INET, text.c_str(), octets) == 1) return Bytes(octets, octets + 4);
  if (inet_pton(AF_INET6, text.c_str(), octets) == 1) return Bytes(octets, octets + 16);
  return {};
}

// The octets of an iPAddress entry as the certificate reader gives it: hexadecimal
// text, perhaps spaced, or raw octets; none when it is neither form of an address.
Bytes EntryOctets(const std::string& entry) {
  std::string digits;
  for (char c : entry)
    if (c != ' ') digits += c;
  const bool hex = std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
  Bytes octets;
  if (hex && (digits.size() == 8 || digits.size() == 32)) {
    for (size_t i = 0; i < digits.size(); i += 2) octets.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  } else if (entry.size() == 4 || entry.size() == 16) {
    octets.assign(entry.begin(), entry.end());
  }
  return octets;
}

bool SameAddress(const std::string& entry, const Bytes& octets) {
  return Bytes(entry.begin(), entry.end()) == octets || EntryOctets(entry) == octets;
}

// The subject alternative names of a certificate; null when it has none.
const THvGeneralNames* AlternativeNames(THvCertificate& leaf) {
  const THvExtensions& extensions = leaf.Extensions();
  for (int i = 0; i < extensions.Count(); ++i) {
    auto* names = dynamic_cast<THvCertAlternativeNameExtension*>(extensions.Items(i));
    if (names != nullptr && names->OId().Value() == kSubjectAltNameOid) return &names->GeneralNames;
  }
  return nullptr;
}

// Text of the server's certificate in a message, quoted: control characters
// become '?' and a long text is cut, so a certificate cannot break the line.
std::string Shown(std::string text) {
  constexpr size_t kLongest = 200;
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return "'" + text + "'";
}

// An iPAddress entry as an address text ("127.0.0.1"); as read when it is no address.
std::string AddressText(const std::string& entry) {
  const Bytes octets = EntryOctets(entry);
  char text[INET6_ADDRSTRLEN] = {};
  if (octets.empty() || !inet_ntop(octets.size() == 4 ? AF_INET : AF_INET6, octets.data(), text, sizeof text))
    return entry;
  return text;
}

// The names a host name was compared with: the DNS names and addresses of
// the subject alternative name.
std::string AlternativeNamesText(THvCertificate& leaf) {
  const THvGeneralNames* names = AlternativeNames(leaf);
  std::string text;
  for (int i = 0; names != nullptr && i < names->Count(); ++i) {
    const THvGeneralName& name = *names->Items(i);
    if (name.Name() != "DNSName" && name.Name() != "IPAddress") continue;
    text += (text.empty() ? "" : ", ") + Shown(name.Name() == "DNSName" ? name.Value() : AddressText(name.Value()));
  }
  return text.empty() ? "none" : text;
}

// Why a finding was made and the way on, after the finding's own text.
std::string FindingDetail(S status, const std::vector<THvCertificate*>& chain, const std::string& hostName,
                          const std::string& skip) {
  const std::string skipText = skip.empty() ? std::string() : skip + " skips the validation";
  const std::string leaf = Shown(chain.front()->SubjectName().ToString());
  switch (status) {
    case S::csUntrustedRoot:
      // A trust file that was never read is the cause to name.
      if (const std::string problem = THvCryptoAPIStorage::UnreadableTrustFile(); !problem.empty())
        return problem + (skip.empty() ? "" : "; " + skipText);
      return "the certificate " + leaf + " was issued by " + Shown(chain.back()->IssuerName().ToString()) +
             ", none of the CAs of " + THvCryptoAPIStorage::TrustSourceText() +
             "; put that CA's certificate into a trust file SSL_CERT_FILE names" +
             (skip.empty() ? "" : ", or " + skipText);
    case S::csInvalidSubjectName:
      return "the host name " + Shown(hostName) + " is none of the names of the certificate " + leaf +
             " (alternative names: " + AlternativeNamesText(*chain.front()) +
             "); connect by one of its names" + (skip.empty() ? "" : ", or " + skipText);
    default:
      return skipText;
  }
}

struct TFinding {
  S Status;
  THvErrorCode Error;
  bool (*Forgiven)(const THvSSLOptions&);
};

bool Never(const THvSSLOptions&) { return false; }
bool Validity(const THvSSLOptions& o) { return o.IgnoreServerCertificateValidity; }
bool Constraints(const THvSSLOptions& o) { return o.IgnoreServerCertificateConstraints; }

// Gravest first.
constexpr TFinding kFindings[] = {
    {S::csInvalidSignature, THvErrorCode::seCertSignatureNotValid, Never},
    {S::csUntrustedRoot, THvErrorCode::seCertNotTrusted, Never},
    {S::csInvalidSubjectName, THvErrorCode::seInvalidSubjectName, Never},
    {S::csIssuerNotEqualSubject, THvErrorCode::seIssuerNotEqualSubject, Never},
    {S::csInvalidKeyUsage, THvErrorCode::seCertKeyUsageNotValid, Constraints},
    {S::csInvalidBasicConstraints, THvErrorCode::seCertCANotValid, Constraints},
    {S::csExpired, THvErrorCode::seCertNotValidityPeriod, Validity},
    {S::csOtherError, THvErrorCode::seCertificateNotValid, Validity},
};

}  // namespace

THvCertificateStatusSet TServerCertificateCheck::Verify(std::vector<THvCertificate*> chain,
                                                        const THvSSLOptions& options, const std::string& hostName) {
  if (chain.empty()) RaiseHvError(THvErrorCode::seCertificateNotExists);
  THvCertificate* leaf = chain.front();
  if (options.CACertificate) chain.push_back(options.CACertificate);
  THvCertificateStatusSet findings = 0;
  THvCertificateChain::VerifyChain(chain, findings);
  // The given CA anchors the chain also when the server sent the same certificate itself
  // (the chain check then keeps the server's copy).
  const bool anchored = options.CACertificate &&
                        std::any_of(chain.begin(), chain.end(), [&](THvCertificate* c) {
                          return c == options.CACertificate ||
                                 c->GetRawData() == options.CACertificate->GetRawData();
                        });
  if (!anchored) {
    const THvCertificateStatus root = LookUpRoot(chain.back());
    if (root != S::csValid) findings |= StatusBit(root);
  }
  if (!hostName.empty() && !MatchesHostName(*leaf, hostName)) findings |= StatusBit(S::csInvalidSubjectName);
  // The caller has the last word on the findings.
  if (options.OnRemoteCertificateValidation) options.OnRemoteCertificateValidation(nullptr, *leaf, chain, findings);
  return findings;
}

void TServerCertificateCheck::RaiseFirstError(THvCertificateStatusSet findings, const THvSSLOptions& options,
                                              const std::vector<THvCertificate*>& chain, const std::string& hostName) {
  if (options.TrustServerCertificate) return;
  for (const TFinding& f : kFindings) {
    if ((findings & StatusBit(f.Status)) == 0 || f.Forgiven(options)) continue;
    const std::string detail = chain.empty() ? std::string()
                                             : FindingDetail(f.Status, chain, hostName, options.SkipValidationSetting);
    if (detail.empty()) RaiseHvError(f.Error);
    throw EHvError::CreateFmt("%s: %s", {HvErrorText(f.Error), detail}, f.Error);
  }
}

bool TServerCertificateCheck::MatchesDnsName(std::string_view pattern, std::string_view hostName) {
  if (pattern.empty() || hostName.empty()) return false;
  if (pattern.substr(0, 2) != "*.") return EqualsNoCase(pattern, hostName);
  // "*.example.com": exactly one left-most label of the host, never a label of a public suffix alone.
  const std::string_view rest = pattern.substr(1);
  const size_t dot = hostName.find('.');
  if (dot == 0 || dot == std::string_view::npos || rest.find('.', 1) == std::string_view::npos) return false;
  return EqualsNoCase(hostName.substr(dot), rest);
}

bool TServerCertificateCheck::MatchesHostName(THvCertificate& leaf, const std::string& hostName) {
  const Bytes address = IpAddressOctets(hostName);
  bool anyDnsName = false;
  const THvGeneralNames* names = AlternativeNames(leaf);
  for (int j = 0; names != nullptr && j < names->Count(); ++j) {
    const THvGeneralName& name = *names->Items(j);
    if (!address.empty()) {
      if (name.Name() == "IPAddress" && SameAddress(name.Value(), address)) return true;
    } else if (name.Name() == "DNSName") {
      anyDnsName = true;
      if (MatchesDnsName(name.Value(), hostName)) return true;
    }
  }
  // The common name is read only when no DNS name is given, and never for an address.
  if (anyDnsName || !address.empty()) return false;
  return MatchesDnsName(leaf.SubjectName().Values(kCommonNameOid), hostName);
}

}  // namespace tarnell
