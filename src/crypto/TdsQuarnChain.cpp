#include "crypto/TdsQuarnChain.h"

namespace tarnell {

namespace {

using S = THvCertificateStatus;

constexpr std::string_view kServerAuthentication = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view kAnyExtendedKeyUsage = "2.5.29.37.0";

}  // namespace

bool THvCertificateChain::AllowsServerAuthentication(THvCertificate& c) {
  const auto* eku = c.Extensions().Find<THvCertExtendedKeyUsageExtension>();
  if (eku == nullptr) return true;
  for (int i = 0; i < eku->ExtendedKeyUsages.Count(); ++i) {
    const std::string& oid = eku->ExtendedKeyUsages.Items(i)->Value();
    if (oid == kServerAuthentication || oid == kAnyExtendedKeyUsage) return true;
  }
  return false;
}

void THvCertificateChain::Order(std::vector<THvCertificate*>& list) {
  size_t end = list.size();
  for (size_t p = 1; p < list.size(); ++p) {
    THvCertificate& child = *list[p - 1];
    if (SelfIssued(child)) {
      end = p;
      break;
    }
    size_t q = p;
    while (q < list.size() && !NamesMatch(list[q]->SubjectName(), child.IssuerName())) ++q;
    if (q == list.size()) {
      end = p;
      break;
    }
    THvCertificate* issuer = list[q];
    list.erase(list.begin() + static_cast<ptrdiff_t>(q));
    list.insert(list.begin() + static_cast<ptrdiff_t>(p), issuer);
  }
  list.resize(end);
}

bool THvCertificateChain::SelfIssued(THvCertificate& c) { return NamesMatch(c.SubjectName(), c.IssuerName()); }

void THvCertificateChain::VerifyTrustAnchor(THvCertificate& c, THvCertificateStatusSet& statusSet) {
  statusSet = 0;
  c.VerifyOwnFields(statusSet);
  if (!AllowsServerAuthentication(c)) statusSet |= StatusBit(S::csInvalidKeyUsage);
}

void THvCertificateChain::VerifyChain(std::vector<THvCertificate*>& list, THvCertificateStatusSet& statusSet) {
  Order(list);
  VerifyLinks(list, statusSet);
}

void THvCertificateChain::VerifyLinks(const std::vector<THvCertificate*>& list, THvCertificateStatusSet& statusSet) {
  statusSet = 0;
  if (list.empty()) return;
  for (size_t i = 0; i + 1 < list.size(); ++i) list[i]->VerifyCertificate(list[i + 1], statusSet);
  list.back()->VerifyCertificate(nullptr, statusSet);
  for (size_t i = 0; i < list.size(); ++i) {
    THvCertificate& c = *list[i];
    if (!AllowsServerAuthentication(c)) statusSet |= StatusBit(S::csInvalidKeyUsage);
    // The CAs below this one, the leaf not counted, must not exceed its path length.
    if (i == 0) continue;
    const auto* bc = c.Extensions().Find<THvCertBasicConstraintsExtension>();
    size_t intermediates = 0;
    for (size_t k = 1; k < i; ++k)
      if (!SelfIssued(*list[k])) ++intermediates;
    if (bc != nullptr && bc->HasPathLengthConstraint && intermediates > static_cast<size_t>(bc->PathLengthConstraint))
      statusSet |= StatusBit(S::csInvalidBasicConstraints);
  }
}

}  // namespace tarnell
