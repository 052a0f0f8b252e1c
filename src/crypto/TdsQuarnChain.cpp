#include "crypto/TdsQuarnChain.h"

#include <algorithm>
#include <cctype>

namespace tarnell {

namespace {

using S = THvCertificateStatus;

constexpr std::string_view kServerAuthentication = "1.3.6.1.5.5.7.3.1";
constexpr std::string_view kAnyExtendedKeyUsage = "2.5.29.37.0";
constexpr std::string_view kSubjectAltName = "2.5.29.17";
constexpr std::string_view kCommonName = "2.5.4.3";
constexpr std::string_view kDnsName = "DNSName";
constexpr std::string_view kIpAddress = "IPAddress";

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         std::equal(end.begin(), end.end(), text.end() - static_cast<ptrdiff_t>(end.size()), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// A DNS name within a subtree: the base itself and the names made by adding
// labels on its left; a base with a leading "." only the latter; an empty base every name.
bool DnsNameWithin(std::string_view name, std::string_view base) {
  if (base.empty()) return true;
  if (!EndsWithNoCase(name, base)) return false;
  if (base.front() == '.') return name.size() > base.size();
  return name.size() == base.size() || name[name.size() - base.size() - 1] == '.';
}

// Whether a wildcard name ("*.example.com") stands also for the base of a
// subtree ("db.example.com"), which the text of the name does not lie within.
bool WildcardCovers(std::string_view name, std::string_view base) {
  if (name.substr(0, 2) != "*." || base.empty() || base.front() == '.') return false;
  const std::string_view rest = name.substr(1);
  return base.size() > rest.size() && EndsWithNoCase(base, rest) &&
         base.substr(0, base.size() - rest.size()).find('.') == std::string_view::npos;
}

// An address within a subtree of an address and mask of its family.
bool AddressWithin(const Bytes& address, const Bytes& base) {
  if (base.size() != 2 * address.size()) return false;
  const size_t n = address.size();
  for (size_t i = 0; i < n; ++i)
    if ((address[i] & base[n + i]) != (base[i] & base[n + i])) return false;
  return true;
}

// One name of a certificate to hold to the constraints: its form, its text and,
// for an address, its octets.
struct TConstrainedName {
  std::string_view Form;
  std::string Text;
  Bytes Octets;
};

// Whether a subtree list has one of the name's form (a common name is held
// to DNS-name subtrees), and one the name lies within (`reach`: or that a
// wildcard name stands for, for the excluded ones).
struct TSubtreesMet {
  bool OfForm = false, Within = false;
};
TSubtreesMet Meets(const TConstrainedName& name, const THvGeneralNames& subtrees, bool reach) {
  TSubtreesMet met;
  const bool address = name.Form == kIpAddress;
  for (int i = 0; i < subtrees.Count(); ++i) {
    const THvGeneralName& base = *subtrees.Items(i);
    if (base.Name() != (address ? kIpAddress : kDnsName)) continue;
    met.OfForm = true;
    if (address ? AddressWithin(name.Octets, base.Octets())
                : DnsNameWithin(name.Text, base.Value()) || (reach && WildcardCovers(name.Text, base.Value())))
      met.Within = true;
  }
  return met;
}

bool Allows(const THvCertNameConstraintsExtension& constraints, const TConstrainedName& name) {
  const TSubtreesMet permitted = Meets(name, constraints.PermittedSubtrees, false);
  return (!permitted.OfForm || permitted.Within) && !Meets(name, constraints.ExcludedSubtrees, true).Within;
}

// The form of a constraint the check does not apply, or empty when it applies all of them.
std::string UncheckedForm(const THvCertNameConstraintsExtension& constraints) {
  if (constraints.HasDistance) return "Distance";
  for (const THvGeneralNames* list : {&constraints.PermittedSubtrees, &constraints.ExcludedSubtrees})
    for (int i = 0; i < list->Count(); ++i) {
      const THvGeneralName& base = *list->Items(i);
      if (base.Name() == kDnsName) continue;
      const bool addressRange = base.Octets().size() == 8 || base.Octets().size() == 32;
      if (base.Name() != kIpAddress || !addressRange) return base.Name();
    }
  return {};
}

// The names of a certificate that constraints apply to.
std::vector<TConstrainedName> ConstrainedNames(THvCertificate& c, bool commonName) {
  std::vector<TConstrainedName> names;
  const THvExtensions& extensions = c.Extensions();
  bool anyDnsName = false;
  for (int i = 0; i < extensions.Count(); ++i) {
    const auto* alternative = dynamic_cast<const THvCertAlternativeNameExtension*>(extensions.Items(i));
    if (alternative == nullptr || alternative->OId().Value() != kSubjectAltName) continue;
    for (int k = 0; k < alternative->GeneralNames.Count(); ++k) {
      const THvGeneralName& name = *alternative->GeneralNames.Items(k);
      if (name.Name() == kDnsName) {
        anyDnsName = true;
        names.push_back({kDnsName, name.Value(), {}});
      } else if (name.Name() == kIpAddress) {
        names.push_back({kIpAddress, AddressText(name.Octets()), name.Octets()});
      }
    }
  }
  if (commonName && !anyDnsName && c.SubjectName().IndexOfOId(kCommonName) >= 0)
    names.push_back({"CommonName", c.SubjectName().Values(kCommonName), {}});
  return names;
}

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

std::optional<THvNameConstraintBreach> THvCertificateChain::NameConstraintBreach(
    const std::vector<THvCertificate*>& list, bool leafCommonName) {
  for (size_t authority = 1; authority < list.size(); ++authority) {
    const auto* constraints = list[authority]->Extensions().Find<THvCertNameConstraintsExtension>();
    if (constraints == nullptr) continue;
    if (std::string form = UncheckedForm(*constraints); !form.empty())
      return THvNameConstraintBreach{0, authority, "", "", std::move(form)};
    for (size_t i = 0; i < authority; ++i) {
      if (i > 0 && SelfIssued(*list[i])) continue;
      for (TConstrainedName& name : ConstrainedNames(*list[i], leafCommonName && i == 0))
        if (!Allows(*constraints, name))
          return THvNameConstraintBreach{i, authority, std::move(name.Text), std::string(name.Form), ""};
    }
  }
  return std::nullopt;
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
