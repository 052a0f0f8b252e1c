#include "tls/TdsServerCertificateCheck.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/KdDateUtils.h"
#include "core/KdExceptions.h"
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
// The stores a chain's last certificate is looked up in, in this order.
constexpr const char* kTrustStores[] = {"Root", "CA", "Trust"};

// The trust store's certificates that issued the chain's last one (subject and
// key), store by store: those of the first store that has any, or the status
// of the lookup that found none (a certificate of that name whose key does not
// verify ends it too). Each lookup reads the stores afresh in a storage of its
// own, so a certificate added to the user's folders or a changed SSL_CERT_FILE
// counts at the next connection, and lookups of several sessions go side by
// side (the parsed bundles are cached once per process).
struct TStoreIssuers {
  THvCertificateStatus Status = S::csUntrustedRoot;
  std::vector<THvCryptoAPIStorage::TIssuer> Issuers;
};
TStoreIssuers LookUpIssuers(THvCertificate* top) {
  THvCryptoAPIStorage storage;
  TStoreIssuers found;
  for (const char* store : kTrustStores) {
    storage.SetCertStoreName(store);
    found.Issuers = storage.IssuersOf(top, found.Status);
    if (found.Status == S::csValid || found.Status == S::csInvalidSignature) break;
  }
  return found;
}

// Whether a store the root is looked up in holds this very certificate. A
// storage of its own: it is read only for a server's certificate that is
// self-signed.
bool TrustStoreHolds(const THvCertificate& c) {
  THvCryptoAPIStorage storage;
  for (const char* store : kTrustStores) {
    storage.SetCertStoreName(store);
    if (storage.HoldsCertificate(c)) return true;
  }
  return false;
}

// Whether the checked chain is the server's own certificate alone, self-signed.
bool SelfSigned(const std::vector<THvCertificate*>& checked) {
  return checked.size() == 1 && THvCertificateChain::SelfIssued(*checked.front());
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

// Whether the host check reads the common name when there are no DNS names:
// for a host name, never for an address.
bool HostByName(const std::string& hostName) { return !hostName.empty() && IpAddressOctets(hostName).empty(); }

// Whether the server certificate's key usage, where it has one, allows what the
// negotiated key exchange does with its key.
bool AllowsKeyUse(THvCertificate& leaf, THvKeyUsageFlag keyUse) {
  const auto* usage = leaf.Extensions().Find<THvCertKeyUsageExtension>();
  return usage == nullptr || usage->Has(keyUse);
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

// How a refusal shows what it names: texts of the server's certificates and
// the paths quoted up to Width bytes, the lists (the certificates the server
// sent, the alternative names) by their names (at most kListed of them) or
// only by their count, and at the last a way on in its short form where it
// has one. A refusal too long for a diagnostic is made again in a shorter shape.
struct TShape {
  size_t Width;
  bool ListNames;
  bool Terse = false;
};
constexpr size_t kListed = 3;

// A text of the server's certificate in a message, quoted: control characters
// become '?' and a long text is cut, so a certificate cannot break the line.
std::string Shown(const std::string& text, const TShape& shape) { return QuotedForMessage(text, shape.Width); }

// A certificate's subject or issuer in a message: whole when it fits the
// shape's width, else its common name, the part that tells it apart.
std::string NameShown(const THvDistinguishedName& name, const TShape& shape) {
  const std::string text = name.ToString();
  if (text.size() <= shape.Width || name.IndexOfOId(kCommonNameOid) < 0) return Shown(text, shape);
  return Shown("CN=" + name.Values(kCommonNameOid), shape);
}

// Texts as `shown` gives them, joined by ", ": the first kListed, then how
// many more (all of them only counted when the shape lists no names).
template <typename T, typename TShow>
std::string ListText(const std::vector<T>& items, const TShape& shape, const char* noun, TShow shown) {
  if (!shape.ListNames) return std::to_string(items.size()) + " " + noun + (items.size() == 1 ? "" : "s");
  std::string text;
  for (size_t i = 0; i < items.size() && i < kListed; ++i) text += (i == 0 ? "" : ", ") + shown(items[i]);
  if (items.size() > kListed) text += " and " + std::to_string(items.size() - kListed) + " more";
  return text;
}

// The names a host name was compared with: the DNS names and addresses of
// the subject alternative name.
std::string AlternativeNamesText(THvCertificate& leaf, const TShape& shape) {
  const THvGeneralNames* names = AlternativeNames(leaf);
  std::vector<std::string> texts;
  for (int i = 0; names != nullptr && i < names->Count(); ++i) {
    const THvGeneralName& name = *names->Items(i);
    if (name.Name() != "DNSName" && name.Name() != "IPAddress") continue;
    texts.push_back(name.Name() == "DNSName" ? name.Value() : AddressText(name.Octets()));
  }
  return texts.empty() ? "none"
                       : ListText(texts, shape, "name", [&](const std::string& t) { return Shown(t, shape); });
}

// The chain as checked: the server's certificates with the given CA after
// them, in order from the server's own and without those that do not link;
// then, when the trust store vouches for its top with another certificate
// than the top itself, that certificate (the Anchor, read from AnchorFile).
struct TCheckedChain {
  std::vector<THvCertificate*> Links;
  std::shared_ptr<THvCertificate> Anchor;
  std::string AnchorFile;
  THvCertificateStatusSet Findings = 0;
};

// The trust store's part for a chain that nothing else anchors: the issuer of
// its top. The store's very copy of a root the server sent adds nothing to
// the server's chain. Another certificate (the usual set-up: the server sends
// its own certificate alone, the CA is in the trust file) joins the chain as
// its last certificate and is checked as a CA the server sends would be: it
// signs the top only as a CA, and it is trusted only as the very certificate
// it is (a self-issued one's own signature verifies). Of several, the first
// whose checks find nothing, else the first. The findings of the lookup.
THvCertificateStatusSet AnchorInTrustStore(TCheckedChain& checked) {
  THvCertificate* top = checked.Links.back();
  const TStoreIssuers found = LookUpIssuers(top);
  if (found.Issuers.empty()) return StatusBit(found.Status);
  const auto same = [&](const THvCryptoAPIStorage::TIssuer& i) { return i.Cert->GetRawData() == top->GetRawData(); };
  if (std::any_of(found.Issuers.begin(), found.Issuers.end(), same)) return 0;
  for (const THvCryptoAPIStorage::TIssuer& issuer : found.Issuers) {
    std::vector<THvCertificate*> links = checked.Links;
    links.push_back(issuer.Cert.get());
    THvCertificateStatusSet findings = 0;
    THvCertificateChain::VerifyLinks(links, findings);
    if (checked.Anchor && findings != 0) continue;
    checked.Anchor = issuer.Cert;
    checked.AnchorFile = issuer.File;
    checked.Findings = findings;
    if (findings == 0) break;
  }
  checked.Links.push_back(checked.Anchor.get());
  return 0;
}

// The server's chain checked from its anchor: the options' CA when the chain
// reaches it, the server's self-signed certificate when the trust store holds
// it itself (its own anchor, for itself alone), else the trust store's issuer
// of its top.
TCheckedChain CheckedChain(std::vector<THvCertificate*> chain, const THvSSLOptions& options) {
  TCheckedChain checked;
  if (options.CACertificate) chain.push_back(options.CACertificate);
  THvCertificateChain::Order(chain);
  checked.Links = std::move(chain);
  // The given CA anchors the chain also when the server sent the same certificate itself
  // (the ordering then keeps the server's copy).
  const bool anchored =
      options.CACertificate && std::any_of(checked.Links.begin(), checked.Links.end(), [&](THvCertificate* c) {
        return c == options.CACertificate || c->GetRawData() == options.CACertificate->GetRawData();
      });
  THvCertificate& leaf = *checked.Links.front();
  if (SelfSigned(checked.Links) && (anchored || TrustStoreHolds(leaf))) {
    // The server's self-signed certificate, trusted as itself, is its own trust anchor: it
    // vouches for no other certificate, so its signature and CA marks do not count.
    THvCertificateChain::VerifyTrustAnchor(leaf, checked.Findings);
    return checked;
  }
  const THvCertificateStatusSet lookup = anchored ? 0 : AnchorInTrustStore(checked);
  if (!checked.Anchor) THvCertificateChain::VerifyLinks(checked.Links, checked.Findings);
  checked.Findings |= lookup;
  return checked;
}

// The issuer of the checked chain's certificate `i` as the chain check took
// it: the next one, the top itself when self-issued; null when not sent.
THvCertificate* IssuerInChain(const std::vector<THvCertificate*>& checked, size_t i) {
  if (i + 1 < checked.size()) return checked[i + 1];
  return THvCertificateChain::SelfIssued(*checked[i]) ? checked[i] : nullptr;
}

std::string SubjectOf(THvCertificate& c, const TShape& shape) { return NameShown(c.SubjectName(), shape); }
std::string IssuerOf(THvCertificate& c, const TShape& shape) { return NameShown(c.IssuerName(), shape); }

// "2026-12-16 17:32:24 UTC".
std::string UtcText(TDateTime value) {
  TDateTimeParts p;
  if (!TryDecodeDateTime(value, p)) return "an invalid date";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                p.Second);
  return text;
}

// " (host 'db1')": the connection a finding was met on.
std::string HostText(const std::string& hostName, const TShape& shape) {
  return hostName.empty() ? "" : " (host " + Shown(hostName, shape) + ")";
}

// "the certificate 'CN=server' issued by 'CN=TestCA' (host 'db1')": which
// certificate a finding is about and which connection met it.
std::string CertificateText(THvCertificate& c, const std::string& hostName, const TShape& shape) {
  return "the certificate " + SubjectOf(c, shape) + " issued by " + IssuerOf(c, shape) + HostText(hostName, shape);
}

// " from the trust file '...'" for the trust store's certificate that joined
// the checked chain; nothing for a certificate the server sent.
std::string Origin(const TCheckedChain& checked, const THvCertificate& c, const TShape& shape) {
  if (&c != checked.Anchor.get()) return "";
  return " from " + THvCryptoAPIStorage::FileSourceText(checked.AnchorFile, shape.Width);
}

// What a finding was about and the ways on the user has (before the
// setting that skips the validation).
struct TDetail {
  std::string What, WayOn;
};

// A self-signed certificate of the server is trusted as itself only: `why`
// tells what the trust store lacks.
TDetail SelfSignedDetail(THvCertificate& c, const std::string& why, const TShape& shape) {
  return {"the server's certificate " + SubjectOf(c, shape) + " is self-signed" + why,
          "put that certificate itself into a trust file SSL_CERT_FILE names"};
}

// The untrusted chain: its top's issuer is the CA the trust file lacks. A top
// that is not self-issued shows the server did not send that CA's
// certificate (whether it sent its own alone or others that do not link to
// it): that CA is named, not a root the server sent. A root is trusted only
// from the trust store, never for being sent, so the trust file comes first
// in the way on (which of the two that CA is, its certificate alone tells).
TDetail UntrustedDetail(const std::vector<THvCertificate*>& sent, const std::vector<THvCertificate*>& checked,
                        const TShape& shape) {
  // A trust file that was never read is the cause to name.
  if (std::string problem = THvCryptoAPIStorage::UnreadableTrustFile(shape.Width); !problem.empty())
    return {problem, ""};
  THvCertificate& top = *checked.back();
  const std::string issuer = IssuerOf(top, shape), trust = THvCryptoAPIStorage::TrustSourceText(shape.Width);
  if (SelfSigned(checked)) return SelfSignedDetail(top, " and is not in " + trust, shape);
  if (THvCertificateChain::SelfIssued(top))
    return {"the certificate " + SubjectOf(*sent.front(), shape) + " was issued by " + issuer +
                ", none of the CAs of " + trust,
            "put that CA's certificate into a trust file SSL_CERT_FILE names"};
  const std::string sentText =
      ListText(sent, shape, "certificate", [&](THvCertificate* c) { return SubjectOf(*c, shape); });
  return {"the certificate " + SubjectOf(top, shape) + " was issued by " + issuer +
              ", and the server sent no certificate for that CA (it sent " + sentText +
              ") nor is it in " + trust,
          "put that CA's certificate into a trust file SSL_CERT_FILE names or, if that CA is not a root, have the "
          "server send it too"};
}

// What keeps a certificate from signing others as a CA: csInvalidBasicConstraints
// when its basic constraints are missing or do not mark it as one,
// csInvalidKeyUsage when a key usage leaves out signing certificates.
THvCertificateStatusSet SignerFaults(THvCertificate& issuer) {
  const auto* bc = issuer.Extensions().Find<THvCertBasicConstraintsExtension>();
  const auto* ku = issuer.Extensions().Find<THvCertKeyUsageExtension>();
  THvCertificateStatusSet faults = 0;
  if (bc == nullptr || !bc->CertificateAuthority) faults |= StatusBit(S::csInvalidBasicConstraints);
  if (ku != nullptr && !ku->Has(THvKeyUsageFlag::kfKeyCertSign)) faults |= StatusBit(S::csInvalidKeyUsage);
  return faults;
}

// The faults of SignerFaults in words.
std::string SignerFaultsText(THvCertificate& issuer, THvCertificateStatusSet faults) {
  std::string text;
  if (faults & StatusBit(S::csInvalidBasicConstraints)) {
    const auto* bc = issuer.Extensions().Find<THvCertBasicConstraintsExtension>();
    text = bc != nullptr             ? "its basic constraints do not mark it as one"
           : issuer.Version() == 1 ? "it is of version 1, which has no basic constraints"
                                   : "it has no basic constraints";
  }
  if (faults & StatusBit(S::csInvalidKeyUsage))
    text += (text.empty() ? "" : ", and ") + std::string("its key usage does not allow signing certificates");
  return text;
}

// A key exchange's use of the server's key in words: what its key usage lacks.
std::string KeyUseText(THvKeyUsageFlag keyUse) {
  return keyUse == THvKeyUsageFlag::kfDigitalSignature
             ? "does not allow digital signatures, which the key exchange the server chose (ECDHE or DHE) makes with it"
             : "does not allow key encipherment, which the key exchange the server chose (RSA) encrypts to it";
}

// The first certificate of the chain signed by one that may not sign others
// for the finding's reason (its basic constraints or its key usage), whether
// the server sent that signer or it came from the trust store; when the
// signer is the chain's trusted top, the way on is the certificate to trust
// instead. Else, for the key usage, an extended key usage without server
// authentication, or the server's key usage against the key exchange's use
// of its key; for the basic constraints, a CA whose path length the
// certificates below it exceed.
TDetail SignerDetail(S status, const TCheckedChain& checked, const std::string& hostName, THvKeyUsageFlag keyUse,
                     const TShape& shape) {
  const std::vector<THvCertificate*>& links = checked.Links;
  for (size_t i = 0; i < links.size(); ++i) {
    THvCertificate* issuer = IssuerInChain(links, i);
    if (issuer == nullptr) break;
    const THvCertificateStatusSet faults = SignerFaults(*issuer);
    if ((faults & StatusBit(status)) == 0) continue;
    const std::string what = "the certificate " + SubjectOf(*links[i], shape) + HostText(hostName, shape) +
                             " was signed by " + SubjectOf(*issuer, shape) + Origin(checked, *issuer, shape) +
                             ", which is not a CA: " + SignerFaultsText(*issuer, faults);
    if (issuer != links.back()) return {what, ""};
    if (shape.Terse) return {what, "put the server's CA (CA:TRUE) in the trust file"};
    return {what, "put the server's CA (CA:TRUE) in the trust file, or its certificate if self-signed"};
  }
  THvCertificate& leaf = *links.front();
  if (status == S::csInvalidKeyUsage) {
    for (THvCertificate* c : links)
      if (!THvCertificateChain::AllowsServerAuthentication(*c))
        return {CertificateText(*c, hostName, shape) + Origin(checked, *c, shape) +
                    " has an extended key usage without server authentication",
                ""};
    if (!AllowsKeyUse(leaf, keyUse))
      return {CertificateText(leaf, hostName, shape) + " has a key usage (" +
                  leaf.Extensions().Find<THvCertKeyUsageExtension>()->ToString() + ") that " + KeyUseText(keyUse),
              "have the server's certificate made with a key usage that allows it"};
  }
  return {CertificateText(leaf, hostName, shape) + " has more CAs above it than a CA of its chain allows", ""};
}

// A form of general name in words.
std::string FormText(std::string_view form) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"DNSName", "DNS name"},
      {"IPAddress", "IP address"},
      {"CommonName", "common name"},
      {"Rfc822Name", "e-mail address"},
      {"DirectoryName", "directory name"},
      {"UniformResourceIdentifier", "URI"},
      {"OtherName", "other name"},
      {"X400Address", "X.400 address"},
      {"EdiPartyName", "EDI party name"},
      {"RegisteredID", "registered ID"},
  };
  for (const auto& [name, text] : kForms)
    if (name == form) return std::string(text);
  return std::string(form);
}

// A constraint the check does not apply, in words (after "has a name constraint").
std::string UncheckedText(std::string_view form) {
  if (form == "Distance") return " with a minimum or maximum distance, which the driver does not check";
  if (form == "IPAddress") return " by IP address that is no address and mask";
  return " by " + FormText(form) + ", a form the driver does not check";
}

// The subtrees of a CA's name constraints: "permitted: '.example.com', 10.0.0.0/255.0.0.0; excluded: none".
std::string SubtreesText(const THvCertNameConstraintsExtension& constraints, const TShape& shape) {
  const auto listed = [&](const THvGeneralNames& subtrees) {
    std::vector<std::string> texts;
    for (int i = 0; i < subtrees.Count(); ++i) {
      const THvGeneralName& base = *subtrees.Items(i);
      texts.push_back(base.Name() == "IPAddress" ? AddressText(base.Octets()) : Shown(base.Value(), shape));
    }
    return texts.empty() ? "none" : ListText(texts, shape, "name", [](const std::string& t) { return t; });
  };
  return "permitted: " + listed(constraints.PermittedSubtrees) + "; excluded: " + listed(constraints.ExcludedSubtrees);
}

// The name of a certificate of the chain outside the names a CA above it may
// vouch for, with that CA's subtrees; or the CA's constraint the check does
// not apply.
std::string NameConstraintsDetail(const TCheckedChain& checked, const std::string& hostName, const TShape& shape) {
  const std::vector<THvCertificate*>& links = checked.Links;
  const auto breach = THvCertificateChain::NameConstraintBreach(links, HostByName(hostName));
  if (!breach) return CertificateText(*links.front(), hostName, shape);
  THvCertificate& ca = *links[breach->Authority];
  const std::string caText = SubjectOf(ca, shape) + Origin(checked, ca, shape);
  if (!breach->UncheckedForm.empty())
    return "the CA " + caText + " above the certificate " + SubjectOf(*links.front(), shape) +
           HostText(hostName, shape) + " has a name constraint" + UncheckedText(breach->UncheckedForm);
  THvCertificate& c = *links[breach->Certificate];
  return "the " + FormText(breach->NameForm) + " " + Shown(breach->Name, shape) + " of the certificate " +
         SubjectOf(c, shape) + HostText(hostName, shape) + " is outside the names its CA " + caText +
         " may vouch for (" + SubtreesText(*ca.Extensions().Find<THvCertNameConstraintsExtension>(), shape) + ")";
}

// The first certificate of the chain outside its validity period, with its dates.
std::string ValidityDetail(const TCheckedChain& checked, const std::string& hostName, const TShape& shape) {
  const TDateTime now = UtcNow();
  const std::vector<THvCertificate*>& links = checked.Links;
  const auto expired = std::find_if(links.begin(), links.end(), [&](auto* c) { return !c->IsValidAt(now); });
  THvCertificate& c = expired == links.end() ? *links.front() : **expired;
  return CertificateText(c, hostName, shape) + Origin(checked, c, shape) + " is valid from " +
         UtcText(c.NotBeforeUTC()) + " to " + UtcText(c.NotAfterUTC()) + ", and it is now " + UtcText(now);
}

// Why the signature of `c` does not verify with the key of `issuer` (null:
// the trust store's certificate of its issuer's name): one over a digest
// refused is told as such, not as a key that does not fit.
TDetail LinkDetail(const TCheckedChain& checked, THvCertificate& c, THvCertificate* issuer,
                   const std::string& hostName, const TShape& shape) {
  const std::string signature = "the signature of " + CertificateText(c, hostName, shape) + Origin(checked, c, shape);
  if (const std::string_view digest = c.RefusedSignatureDigest(); !digest.empty())
    return {signature + " is made over " + std::string(digest) +
                ", a digest refused because colliding data can be made for it",
            "have the certificate signed over SHA-256 or a stronger digest"};
  if (issuer == &c && issuer == checked.Anchor.get())
    return {"the signature of the certificate " + SubjectOf(c, shape) + Origin(checked, c, shape) +
                ", which would vouch for the server's certificate" + HostText(hostName, shape) +
                ", does not verify with its own key: that copy is not the certificate its issuer made",
            "put the certificate itself into a trust file SSL_CERT_FILE names"};
  const std::string key = issuer != nullptr ? SubjectOf(*issuer, shape) + Origin(checked, *issuer, shape)
                                            : "the trusted CA " + IssuerOf(c, shape);
  return {signature + " does not verify with the key of " + key, ""};
}

// The first link whose signature the issuer's key does not verify (the
// trust store's certificate that joined the chain checked against itself
// when self-issued); when all of them verify, the top's signature did not
// verify with the trust store's certificate of its issuer (one the server did
// not send, the usual set-up, or of the same name as a root it sent).
TDetail SignatureDetail(const TCheckedChain& checked, const std::string& hostName, const TShape& shape) {
  const std::vector<THvCertificate*>& links = checked.Links;
  for (size_t i = 0; i < links.size(); ++i) {
    THvCertificate* issuer = IssuerInChain(links, i);
    if (issuer == nullptr) break;
    bool verified = false;
    try {
      verified = links[i]->VerifySignature(*issuer);
    } catch (const EHvError&) {
      // An algorithm the check does not know verifies nothing.
    }
    if (!verified) return LinkDetail(checked, *links[i], issuer, hostName, shape);
  }
  if (SelfSigned(links))
    return SelfSignedDetail(*links.back(),
                            ", and the trusted certificate of that name is another one, whose key does not verify it",
                            shape);
  return LinkDetail(checked, *links.back(), nullptr, hostName, shape);
}

// `chain` as the server sent it, `checked` as the chain check took it.
TDetail FindingDetail(S status, const std::vector<THvCertificate*>& chain, const TCheckedChain& checked,
                      const std::string& hostName, THvKeyUsageFlag keyUse, const TShape& shape) {
  switch (status) {
    case S::csUntrustedRoot: return UntrustedDetail(chain, checked.Links, shape);
    case S::csInvalidSubjectName:
      return {"the host name " + Shown(hostName, shape) + " is none of the names of the certificate " +
                  SubjectOf(*chain.front(), shape) + " (alternative names: " +
                  AlternativeNamesText(*chain.front(), shape) + ")",
              "connect by one of its names"};
    case S::csInvalidBasicConstraints:
    case S::csInvalidKeyUsage: return SignerDetail(status, checked, hostName, keyUse, shape);
    case S::csInvalidNameConstraints: return {NameConstraintsDetail(checked, hostName, shape), ""};
    case S::csExpired: return {ValidityDetail(checked, hostName, shape), ""};
    case S::csInvalidSignature: return SignatureDetail(checked, hostName, shape);
    default: return {CertificateText(*checked.Links.front(), hostName, shape), ""};
  }
}

// The finding's own text, what it was about, and the ways on.
std::string RefusalText(THvErrorCode error, const TDetail& detail, const std::string& skip) {
  std::string wayOn = detail.WayOn;
  if (!skip.empty()) wayOn += (wayOn.empty() ? "" : ", or ") + skip + " skips the validation";
  return std::string(HvErrorText(error)) + ": " + detail.What + (wayOn.empty() ? "" : "; " + wayOn);
}

// The refusal whose text fits a diagnostic whole, with the names as wide as
// the room allows: with the lists named, or else counted, or else with the
// short way on. The finding's text and the ways on are never cut.
std::string FittingRefusalText(S status, THvErrorCode error, const std::vector<THvCertificate*>& chain,
                               const THvSSLOptions& options, const std::string& hostName, THvKeyUsageFlag keyUse) {
  const TCheckedChain checked = CheckedChain(chain, options);
  std::string text;
  // The widths are FittingMessage's to try.
  for (const TShape& form : {TShape{0, true, false}, TShape{0, false, false}, TShape{0, false, true}}) {
    text = FittingMessage(options.LongestRefusal, [&](size_t width) {
      const TShape shape{width, form.ListNames, form.Terse};
      return RefusalText(error, FindingDetail(status, chain, checked, hostName, keyUse, shape),
                         options.SkipValidationSetting);
    });
    if (text.size() <= options.LongestRefusal) break;
  }
  return text;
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
    {S::csInvalidNameConstraints, THvErrorCode::seCertificateNotValid, Constraints},
    {S::csInvalidKeyUsage, THvErrorCode::seCertKeyUsageNotValid, Constraints},
    {S::csInvalidBasicConstraints, THvErrorCode::seCertCANotValid, Constraints},
    {S::csExpired, THvErrorCode::seCertNotValidityPeriod, Validity},
    {S::csOtherError, THvErrorCode::seCertificateNotValid, Validity},
};

}  // namespace

THvCertificateStatusSet TServerCertificateCheck::Verify(std::vector<THvCertificate*> chain,
                                                        const THvSSLOptions& options, const std::string& hostName,
                                                        THvKeyUsageFlag keyUse) {
  if (chain.empty()) RaiseHvError(THvErrorCode::seCertificateNotExists);
  THvCertificate* leaf = chain.front();
  const TCheckedChain checked = CheckedChain(std::move(chain), options);
  THvCertificateStatusSet findings = checked.Findings;
  if (!hostName.empty() && !MatchesHostName(*leaf, hostName)) findings |= StatusBit(S::csInvalidSubjectName);
  if (THvCertificateChain::NameConstraintBreach(checked.Links, HostByName(hostName)))
    findings |= StatusBit(S::csInvalidNameConstraints);
  if (!AllowsKeyUse(*leaf, keyUse)) findings |= StatusBit(S::csInvalidKeyUsage);
  // The caller has the last word on the findings.
  if (options.OnRemoteCertificateValidation)
    options.OnRemoteCertificateValidation(nullptr, *leaf, checked.Links, findings);
  return findings;
}

void TServerCertificateCheck::RaiseFirstError(THvCertificateStatusSet findings, const THvSSLOptions& options,
                                              const std::vector<THvCertificate*>& chain, const std::string& hostName,
                                              THvKeyUsageFlag keyUse) {
  if (options.TrustServerCertificate) return;
  for (const TFinding& f : kFindings) {
    if ((findings & StatusBit(f.Status)) == 0 || f.Forgiven(options)) continue;
    if (chain.empty()) RaiseHvError(f.Error);
    const std::string text = FittingRefusalText(f.Status, f.Error, chain, options, hostName, keyUse);
    throw EHvError::CreateFmt("%s", {text}, f.Error);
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
      if (name.Name() == "IPAddress" && name.Octets() == address) return true;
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
