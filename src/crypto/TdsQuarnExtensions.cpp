/*
 * Turns the DER value of an X.509 certificate extension into decoded fields and a readable text.
 * CreateFor picks a class by OID; that class's constructor hands the bytes to the base class, then
 * runs its own DecodeValue, which matches a template through Match and reads the parts back by
 * their quoted names. The raw bytes stay the source of truth: Clone and Assign copy them with the
 * OID and the critical flag and decode again, so a decoded field changed by hand is not carried
 * over. An OID without a class of its own keeps the base class, which shows the bytes as hex.
 */
#include "crypto/TdsQuarnExtensions.h"

#include <algorithm>
#include <typeinfo>

#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsOids.h"

namespace tarnell {

namespace {

// The quoted names in these templates are the keys that the DecodeValue methods pass to
// ValueByName and LexemByName, so a name changed here must change there too. A part marked
// OPTIONAL may be missing after a successful match, which is why its reader tests IsNull.
constexpr std::string_view kBasicConstraints = R"("Info" SEQ {"CA" OPTIONAL BOOL, "Len" OPTIONAL INT})";
constexpr std::string_view kBasicConstraintsOld = R"("Info" SEQ {"SubjectType" OPTIONAL BIT, "Len" OPTIONAL INT})";
constexpr std::string_view kKeyUsage = R"("Data" BIT)";
constexpr std::string_view kExtendedKeyUsage = R"("Usage" SEQ[] {"ID" OID})";
constexpr std::string_view kSubjectKeyId = R"("Data" OCTSTR)";
// The inner SEQ of one policy has no name and is reached by its index in the list. ANY accepts a
// qualifier of whatever type its QualifierId calls for.
constexpr std::string_view kPolicies =
    R"("Policies" SEQ[] { SEQ {"Identifier" OID,"Qualifiers" OPTIONAL SEQ[] {SEQ {"QualifierId" OID, "Qualifier" ANY}}}})";
constexpr std::string_view kPolicyMappings =
    R"("PolicyMappings" SEQ[] { SEQ {"IssuerDomainPolicy" OID,"SubjectDomainPolicy" OID}})";
constexpr std::string_view kDirectoryAttributes = R"("Attributes" SET[] {SEQ {"Type" OID, "Values" SET[] {"Value" ANY}}})";

// Wraps the shared choice of name forms in a list; ParseGeneralNames then asks each element for
// "Name".
std::string GeneralNamesTemplate() { return std::string(R"("GeneralNames" SEQ[] {)") + std::string(kGeneralNameChoice) + "}"; }

// NameConstraints: the permitted, then the excluded GeneralSubtrees.
std::string NameConstraintsTemplate() {
  // Both lists use this same element text. The tags [0] and [1] here number the fields inside one
  // subtree and do not clash with the [0] and [1] below, which sit one level further out.
  const std::string subtrees = R"(SEQ[] {SEQ {)" + std::string(kGeneralNameChoice) +
                               R"(,"Minimum" OPTIONAL [0] IMPLICIT INT,"Maximum" OPTIONAL [1] IMPLICIT INT}})";
  return R"(SEQ {"Permitted" OPTIONAL [0] IMPLICIT )" + subtrees + R"(,"Excluded" OPTIONAL [1] IMPLICIT )" +
         subtrees + "}";
}

// The two forms differ only in what the issuer list holds: the old one admits just directory
// names, spelled out as sets of type and value pairs, the new one any general name. Key id, issuer
// and serial number keep tags 0, 1 and 2 in both, so DecodeValue can read most fields the same
// way.
std::string AuthorityKeyIdTemplate(bool old) {
  const std::string issuer =
      old ? R"("DirectoryName" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}})"
          : std::string(kGeneralNameChoice);
  return R"(SEQ {"KeyID" OPTIONAL [0] IMPLICIT OCTSTR,"Issuer" OPTIONAL [1] IMPLICIT SEQ[] {)" + issuer +
         R"(},"SerialNumber" OPTIONAL [2] IMPLICIT INT})";
}

// Falls back to the OID text itself, so an identifier without a known name still shows up in the
// output.
std::string NameOrOId(const std::string& oid) {
  const std::string_view name = OIdToName(oid);
  return name.empty() ? oid : std::string(name);
}

// The separator goes before each part but the first, so an empty list gives an empty text and a
// single part stands alone.
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? std::string(separator) : std::string()) + parts[i];
  return out;
}

// Gives the constructors of the different classes one common signature, so that CreateFor can keep
// them as plain function pointers in its table.
template <class T>
std::unique_ptr<THvCertificateExtension> Make(std::string_view oid, const Bytes& value, bool critical) {
  return std::make_unique<T>(oid, value, critical);
}

// The names' texts joined by `separator`.
std::string GeneralNamesText(const THvGeneralNames& names, std::string_view separator) {
  std::vector<std::string> parts;
  for (int i = 0; i < names.Count(); ++i) parts.push_back(names.Items(i)->ToString());
  return Join(parts, separator);
}

// Appends without clearing: the caller empties the list first, since DecodeValue also runs on
// objects that are already filled.
void ParseGeneralNames(THvGeneralNames& list, const THvLexemInfo& array, std::string_view field) {
  for (int i = 0; i < array.ValueCount(); ++i) list.AddNew().Parse(array.Values(i).ValueByName(field));
}

}  // namespace

// Only stores the bytes. A virtual call made here would not reach the derived class, whose fields
// do not exist yet, so each derived constructor calls DecodeValue in its own body.
THvCertificateExtension::THvCertificateExtension(std::string_view oid, const Bytes& derValue, bool critical)
    : FOId(oid), FCritical(critical), FRawData(derValue) {}

// A value that does not fit the template of a known OID raises an error out of the constructor,
// whereas an unknown OID is no error and gives a plain base object.
std::unique_ptr<THvCertificateExtension> THvCertificateExtension::CreateFor(std::string_view oid, const Bytes& value,
                                                                             bool critical) {
  struct TRow {
    std::string_view OId;
    std::unique_ptr<THvCertificateExtension> (*Create)(std::string_view, const Bytes&, bool);
  };
  static const TRow kRows[] = {
      {"2.5.29.19", Make<THvCertBasicConstraintsExtension>},
      {"2.5.29.10", Make<THvCertBasicConstraintsExtension>},
      {"2.5.29.15", Make<THvCertKeyUsageExtension>},
      {"2.5.29.37", Make<THvCertExtendedKeyUsageExtension>},
      {"2.5.29.14", Make<THvCertSubjectKeyIdExtension>},
      {"2.5.29.35", Make<THvCertAuthorityKeyIdExtension>},
      {"2.5.29.1", Make<THvCertAuthorityKeyIdExtension>},
      {"2.5.29.32", Make<THvCertPoliciesExtension>},
      {"2.5.29.32.0", Make<THvCertPoliciesExtension>},
      {"2.5.29.33", Make<THvCertPolicyMappingsExtension>},
      {"2.5.29.17", Make<THvCertAlternativeNameExtension>},
      {"2.5.29.18", Make<THvCertAlternativeNameExtension>},
      {"2.5.29.9", Make<THvCertSubjectDirectoryAttributesExtension>},
      {"2.5.29.30", Make<THvCertNameConstraintsExtension>},
  };
  for (const TRow& row : kRows)
    if (row.OId == oid) return row.Create(oid, value, critical);
  return std::make_unique<THvCertificateExtension>(oid, value, critical);
}

// The parser can refuse data by returning false or by throwing EHvError; both end as
// seWrongCertContext, so callers see one error for malformed values. Other exceptions, such as
// running out of memory, pass through. When Match returns, the lexems in c are ready to be read.
void THvCertificateExtension::Match(THvASN1Compiler& c, std::string_view description, const Bytes& data) {
  bool matched = false;
  try {
    matched = c.Parse(description, data);
  } catch (const EHvError&) {
    matched = false;
  }
  if (!matched) RaiseHvError(THvErrorCode::seWrongCertContext);
}

std::string THvCertificateExtension::ToString() const { return Utf16ToUtf8(BytesToHex(FRawData, u" ")); }

// Goes through CreateFor, so the copy's class follows from the OID and its fields are decoded anew
// from the raw bytes.
std::unique_ptr<THvPersistent> THvCertificateExtension::Clone() const {
  return CreateFor(FOId.Value(), FRawData, FCritical);
}

void THvCertificateExtension::Assign(const THvPersistent* source) {
  // The dynamic types must be identical, not merely related: a base object cannot take over a
  // derived one, nor the reverse. The code below relies on RaiseAssignError not returning.
  if (source == nullptr || typeid(*source) != typeid(*this)) RaiseAssignError(source);
  const auto& src = static_cast<const THvCertificateExtension&>(*source);
  if (&src == this) return;
  FOId.Assign(&src.FOId);
  FCritical = src.FCritical;
  FRawData = src.FRawData;
  DecodeValue(FRawData);
}

// ---- basic constraints --------------------------------------------------------------

THvCertBasicConstraintsExtension::THvCertBasicConstraintsExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertBasicConstraintsExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  const bool old = OId().Value() == "2.5.29.10";
  Match(c, old ? kBasicConstraintsOld : kBasicConstraints, data);
  if (old) {
    const THvLexemInfo& type = c.ValueByName("SubjectType");
    const Bytes bits = type.IsNull() ? Bytes{} : type.AsBytes();
    // The first bit of a bit string is the top bit of its first byte: 0x80 or 0xC0 marks a CA,
    // 0x40 does not. A missing or empty string counts as an end entity.
    CertificateAuthority = !bits.empty() && (bits[0] & 0x80) != 0;
  } else {
    const THvLexemInfo& ca = c.ValueByName("CA");
    // A missing CA field means false, the default of the standard.
    CertificateAuthority = !ca.IsNull() && ca.AsBoolean();
  }
  const THvLexemInfo& len = c.ValueByName("Len");
  // The flag tells a limit of 0 from no limit at all, since PathLengthConstraint is 0 in both
  // cases.
  HasPathLengthConstraint = !len.IsNull();
  PathLengthConstraint = 0;
  if (HasPathLengthConstraint) {
    // Both tests come before AsInteger, so a number longer than four bytes never reaches the
    // conversion. The sign is read from the encoded bytes: content 05 gives a limit of 5, while FF
    // has its top bit set, is negative and is refused.
    const Bytes n = len.AsBigInteger();
    // A negative or absurd path length is malformed, not "no limit".
    if (n.size() > 4 || (!n.empty() && (len.AsBytes()[0] & 0x80) != 0)) RaiseHvError(THvErrorCode::seWrongCertContext);
    PathLengthConstraint = len.AsInteger();
  }
}

std::string THvCertBasicConstraintsExtension::ToString() const {
  return std::string("Subject Type=") + (CertificateAuthority ? "CA" : "End Entity") +
         "; Path Length Constraint=" + (HasPathLengthConstraint ? std::to_string(PathLengthConstraint) : "None");
}

// ---- key usage -----------------------------------------------------------------------

THvCertKeyUsageExtension::THvCertKeyUsageExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertKeyUsageExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  Match(c, kKeyUsage, data);
  const Bytes bits = c.ValueByName("Data").AsBytes();
  KeyUsages = 0;
  // Bit strings count from the top bit, the flags from the lowest, so the order is mirrored. A
  // first byte of 0x06 has 0x80 >> 5 and 0x80 >> 6 set, which gives flags 1 << 5 and 1 << 6,
  // together 0x60: certificate signing and CRL signing.
  if (!bits.empty())
    for (int i = 0; i < 8; ++i)
      if ((bits[0] & (0x80 >> i)) != 0) KeyUsages |= static_cast<THvKeyUsageFlags>(1u << i);
  // The ninth usage is the top bit of a second byte. DER drops trailing zero bits of such a
  // string, so that byte is often absent and the size is tested first.
  if (bits.size() > 1 && (bits[1] & 0x80) != 0) KeyUsages |= KeyUsageBit(THvKeyUsageFlag::kfDecipherOnly);
}

std::string THvCertKeyUsageExtension::ToString() const {
  // The index is the flag's bit number as DecodeValue sets it, so the names must stay in this
  // order, with "Decipher Only" at 1 << 8.
  static const char* kNames[] = {"Digital Signature", "Non-Repudiation", "Key Encipherment",
                                 "Data Encipherment", "Key Agreement",   "Certificate Signing",
                                 "CRL Signing",       "Encipher Only",   "Decipher Only"};
  std::vector<std::string> parts;
  for (int i = 0; i < 9; ++i)
    if ((KeyUsages & (1u << i)) != 0) parts.emplace_back(kNames[i]);
  return Join(parts, ", ");
}

// ---- extended key usage ----------------------------------------------------------------

THvCertExtendedKeyUsageExtension::THvCertExtendedKeyUsageExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertExtendedKeyUsageExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  Match(c, kExtendedKeyUsage, data);
  // Assign decodes into an object that may already hold usages; without the clearing, the new ones
  // would be added to the old.
  ExtendedKeyUsages.Clear();
  const THvLexemInfo& usage = c.Root();
  for (int i = 0; i < usage.ValueCount(); ++i)
    ExtendedKeyUsages.Add(std::make_unique<THvOId>(usage.Values(i).ValueByName("ID").AsOID()));
}

std::string THvCertExtendedKeyUsageExtension::ToString() const {
  std::vector<std::string> parts;
  for (int i = 0; i < ExtendedKeyUsages.Count(); ++i) {
    const THvOId& oid = *ExtendedKeyUsages.Items(i);
    parts.push_back(oid.FriendlyName() + " (" + oid.Value() + ")");
  }
  return Join(parts, ", ");
}

// ---- key identifiers ---------------------------------------------------------------------

THvCertSubjectKeyIdExtension::THvCertSubjectKeyIdExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

// "Data" is not optional in the template, so a successful match guarantees it and no IsNull test
// is needed.
void THvCertSubjectKeyIdExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  Match(c, kSubjectKeyId, data);
  SubjectKeyIdentifier = c.ValueByName("Data").AsString();
}

THvCertAuthorityKeyIdExtension::THvCertAuthorityKeyIdExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertAuthorityKeyIdExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  const bool old = OId().Value() == "2.5.29.1";
  Match(c, AuthorityKeyIdTemplate(old), data);
  const THvLexemInfo& key = c.ValueByName("KeyID");
  // A missing key id or serial number becomes an empty text, so the fields alone do not tell a
  // missing one from an empty one.
  KeyIdentifier = key.IsNull() ? std::string() : key.AsString();
  const THvLexemInfo& serial = c.ValueByName("SerialNumber");
  CertSerialNumber = serial.IsNull() ? std::string() : serial.AsString();
  CertIssuers.Clear();
  const THvLexemInfo& issuer = c.LexemByName("Issuer");
  if (old) {
    // In the old form an element holds a "DirectoryName" instead of a "Name", and Parse gets that
    // lexem itself, so ParseGeneralNames does not fit here.
    for (int i = 0; i < issuer.ValueCount(); ++i) {
      THvGeneralName& name = CertIssuers.AddNew();
      name.Parse(issuer.Values(i).LexemByName("DirectoryName"));
    }
  } else {
    ParseGeneralNames(CertIssuers, issuer, "Name");
  }
}

// The key id is written even when it is empty; issuers and serial number appear only when present.
std::string THvCertAuthorityKeyIdExtension::ToString() const {
  std::string out = "KeyID=" + KeyIdentifier;
  if (CertIssuers.Count() > 0) {
    std::vector<std::string> parts;
    for (int i = 0; i < CertIssuers.Count(); ++i) parts.push_back(CertIssuers.Items(i)->ToString());
    out += "; \r\nCertificate Issuer: \r\n" + Join(parts, "; ");
  }
  if (!CertSerialNumber.empty()) out += "; \r\nCertificate SerialNumber=" + CertSerialNumber;
  return out;
}

// ---- policies ----------------------------------------------------------------------------

THvCertPoliciesExtension::THvCertPoliciesExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertPoliciesExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  Match(c, kPolicies, data);
  Policies.Clear();
  const THvLexemInfo& list = c.Root();
  for (int i = 0; i < list.ValueCount(); ++i) {
    const THvLexemInfo& p = list.Values(i);
    THvPolicy& policy = Policies.AddNew();
    policy.Identifier = p.ValueByName("Identifier").AsOID();
    // Qualifiers are optional and there is no IsNull test: the loop counts on a missing list
    // reporting no values, which leaves the policy without qualifiers.
    const THvLexemInfo& qualifiers = p.LexemByName("Qualifiers");
    for (int k = 0; k < qualifiers.ValueCount(); ++k) {
      const THvLexemInfo& q = qualifiers.Values(k);
      policy.Qualifiers.push_back({q.ValueByName("QualifierId").AsOID(), q.ValueByName("Qualifier").AsString()});
    }
  }
}

// Numbers count from 1. The second policy starts with "[2]Certificate Policy", and its qualifiers
// with "[2,1]Policy Qualifier Info", "[2,2]Policy Qualifier Info" and so on.
std::string THvCertPoliciesExtension::ToString() const {
  std::vector<std::string> policies;
  for (int n = 0; n < Policies.Count(); ++n) {
    const THvPolicy& p = *Policies.Items(n);
    const std::string number = std::to_string(n + 1);
    std::string text = "[";
    text += number;
    text += "]Certificate Policy: \r\nPolicy Identifier=";
    text += NameOrOId(p.Identifier);
    text += "; \r\n";
    for (size_t m = 0; m < p.Qualifiers.size(); ++m) {
      if (m > 0) text += "; \r\n";
      text += "[";
      text += number;
      text += ",";
      text += std::to_string(m + 1);
      text += "]Policy Qualifier Info: \r\nPolicy Qualifier Id=";
      text += NameOrOId(p.Qualifiers[m].QualifierId);
      text += ", Qualifier: ";
      text += p.Qualifiers[m].QualifierValue;
    }
    policies.push_back(text);
  }
  return Join(policies, "; \r\n");
}

// Copies through Assign, so a field added later needs copying in one place only.
std::unique_ptr<THvPersistent> THvPolicyMapping::Clone() const {
  auto copy = std::make_unique<THvPolicyMapping>();
  copy->Assign(this);
  return copy;
}

void THvPolicyMapping::Assign(const THvPersistent* source) {
  const auto& src = CheckAssignSource<THvPolicyMapping>(source);
  IssuerDomainPolicy.Assign(&src.IssuerDomainPolicy);
  SubjectDomainPolicy.Assign(&src.SubjectDomainPolicy);
}

THvCertPolicyMappingsExtension::THvCertPolicyMappingsExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertPolicyMappingsExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  Match(c, kPolicyMappings, data);
  PolicyMappings.Clear();
  const THvLexemInfo& list = c.Root();
  // The order of the two arguments matters: both are OIDs, so swapping them would compile and
  // silently reverse the direction of the mapping.
  for (int i = 0; i < list.ValueCount(); ++i)
    PolicyMappings.Add(std::make_unique<THvPolicyMapping>(list.Values(i).ValueByName("IssuerDomainPolicy").AsOID(),
                                                          list.Values(i).ValueByName("SubjectDomainPolicy").AsOID()));
}

std::string THvCertPolicyMappingsExtension::ToString() const {
  std::vector<std::string> parts;
  for (int i = 0; i < PolicyMappings.Count(); ++i) {
    const THvPolicyMapping& m = *PolicyMappings.Items(i);
    parts.push_back("IssuerDomainPolicy=" + m.IssuerDomainPolicy.FriendlyName() +
                    ", SubjectDomainPolicy=" + m.SubjectDomainPolicy.FriendlyName());
  }
  return Join(parts, "; \r\n");
}

// ---- alternative names and directory attributes ---------------------------------------------

THvCertAlternativeNameExtension::THvCertAlternativeNameExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertAlternativeNameExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  Match(c, GeneralNamesTemplate(), data);
  GeneralNames.Clear();
  ParseGeneralNames(GeneralNames, c.Root(), "Name");
}

std::string THvCertAlternativeNameExtension::ToString() const { return GeneralNamesText(GeneralNames, "; "); }

// ---- name constraints ----------------------------------------------------------------------

THvCertNameConstraintsExtension::THvCertNameConstraintsExtension(std::string_view oid, const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertNameConstraintsExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  Match(c, NameConstraintsTemplate(), data);
  PermittedSubtrees.Clear();
  ExcludedSubtrees.Clear();
  // One flag covers both lists and is reset here because decoding may run again on a filled
  // object. The distances themselves are not kept, only the fact that some subtree has one.
  HasDistance = false;
  // Each field name is paired with the list it fills, so permitted and excluded subtrees go
  // through the same steps.
  for (auto [field, list] : {std::pair{"Permitted", &PermittedSubtrees}, std::pair{"Excluded", &ExcludedSubtrees}}) {
    const THvLexemInfo& subtrees = c.LexemByName(field);
    for (int i = 0; i < subtrees.ValueCount(); ++i) {
      const THvLexemInfo& subtree = subtrees.Values(i);
      list->AddNew().Parse(subtree.ValueByName("Name"));
      const THvLexemInfo& minimum = subtree.LexemByName("Minimum");
      // Read as bytes, so a minimum of any length can be tested without overflow. An explicit
      // minimum of 0 counts the same as a missing one, while 1 sets the flag; a maximum sets it
      // merely by being present, whatever its value.
      const Bytes least = minimum.IsNull() ? Bytes{} : minimum.AsBigInteger();
      const bool nonZeroMinimum = std::any_of(least.begin(), least.end(), [](uint8_t b) { return b != 0; });
      if (nonZeroMinimum || !subtree.LexemByName("Maximum").IsNull()) HasDistance = true;
    }
  }
}

std::string THvCertNameConstraintsExtension::ToString() const {
  // An empty list is written as "None", whether the field was missing or held no subtrees.
  const auto text = [](const THvGeneralNames& names) {
    return names.Count() == 0 ? std::string("None") : GeneralNamesText(names, ", ");
  };
  return "Permitted=" + text(PermittedSubtrees) + "; Excluded=" + text(ExcludedSubtrees);
}

// ---- directory attributes ---------------------------------------------------------------------

THvCertSubjectDirectoryAttributesExtension::THvCertSubjectDirectoryAttributesExtension(std::string_view oid,
                                                                                       const Bytes& v, bool critical)
    : THvCertificateExtension(oid, v, critical) {
  DecodeValue(v);
}

void THvCertSubjectDirectoryAttributesExtension::DecodeValue(const Bytes& data) {
  THvASN1Compiler c;
  Match(c, kDirectoryAttributes, data);
  DirectoryAttributes.Parse(c.Root());
}

// Joins on two levels: commas between the values of one attribute, a line break between
// attributes. An attribute with values x and y reads as its name followed by ": x, y".
std::string THvCertSubjectDirectoryAttributesExtension::ToString() const {
  std::vector<std::string> attributes;
  for (int i = 0; i < DirectoryAttributes.Count(); ++i) {
    const THvPKCS7Attribute& a = *DirectoryAttributes.Items(i);
    std::vector<std::string> values;
    for (int k = 0; k < a.ValueCount(); ++k) values.push_back(a.Values(k).AsString());
    attributes.push_back(a.OId().FriendlyName() + ": " + Join(values, ", "));
  }
  return Join(attributes, "; \r\n");
}

}  // namespace tarnell
