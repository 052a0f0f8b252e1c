// Certificate chain verification: a server's certificate list put into chain
// order from its own certificate, stripped of what does not belong, and every
// link checked. Findings are statuses, not exceptions; the caller decides
// which are fatal and whether the chain's last certificate is trusted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/TdsQuarnCertificate.h"

namespace tarnell {

// Where a chain breaks a CA's name constraints: the certificate (its index in
// the chain) with a name outside the names the CA (its index) may vouch for,
// or the CA's constraint of a form the check does not apply.
struct THvNameConstraintBreach {
  size_t Certificate = 0, Authority = 0;
  // The name outside them (a DNS name, an address as text, or the common name)
  // and its form ("DNSName", "IPAddress", "CommonName"); empty for a form not applied.
  std::string Name, NameForm;
  // The form of general name of the constraint not applied ("DirectoryName",
  // "Rfc822Name", ...; "Distance" for a subtree with a minimum or maximum).
  std::string UncheckedForm;
};

class THvCertificateChain {
 public:
  THvCertificateChain() = delete;

  // Reorders and shortens `list` in place (first the certificate to verify;
  // the certificates are not owned) and sets `statusSet` to the findings. Besides
  // the checks of each link, a CA's path length limit is honoured and an
  // extended key usage that is present must allow server authentication.
  static void VerifyChain(std::vector<THvCertificate*>& list, THvCertificateStatusSet& statusSet);
  // VerifyChain's first step: puts `list` into chain order from its first
  // certificate (each issuer after the certificate it issued, up to the first
  // self-issued one) and drops the certificates that do not belong to it.
  static void Order(std::vector<THvCertificate*>& list);
  // VerifyChain's checks on a list already in chain order: each certificate
  // against the next (the next one's basic constraints and key usage as a
  // CA's, the signature with its key), the last against itself when it is
  // self-issued, else for its own fields alone; sets `statusSet` to the findings.
  static void VerifyLinks(const std::vector<THvCertificate*>& list, THvCertificateStatusSet& statusSet);
  // Sets `statusSet` to the findings on a certificate trusted as itself (a
  // trust anchor that is the certificate to verify): its validity, its
  // critical extensions and an extended key usage that must allow server
  // authentication; not its signature nor whether it is marked as a CA, as it
  // vouches for no other certificate.
  static void VerifyTrustAnchor(THvCertificate& c, THvCertificateStatusSet& statusSet);
  // The first breach of the name constraints of a CA of `list` (chain order)
  // by a certificate below it (RFC 5280 4.2.1.10, 6.1.3): DNS names and IP
  // addresses of their alternative names, and the first certificate's common
  // name as a DNS name when `leafCommonName` and it has no DNS name (where a
  // host name is matched with the common name), against the DNS-name and
  // IP-address subtrees, permitted and excluded; a self-issued
  // certificate between is not held to them. A constraint of any other form,
  // or with a distance, is a breach of its own: it is not applied, and the
  // names it would allow cannot be told.
  static std::optional<THvNameConstraintBreach> NameConstraintBreach(const std::vector<THvCertificate*>& list,
                                                                     bool leafCommonName);
  // Whether the certificate names itself as its issuer (a root, or a CA's renewed key).
  static bool SelfIssued(THvCertificate& c);
  // Whether an extended key usage, where the certificate has one, names server
  // authentication (or any usage).
  static bool AllowsServerAuthentication(THvCertificate& c);
};

}  // namespace tarnell
