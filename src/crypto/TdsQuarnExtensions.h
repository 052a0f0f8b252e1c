// Certificate extensions: an OID, a critical flag and the DER of the value.
// The classes below decode the values the system looks at (basic constraints,
// key usage and name constraints for chains, alternative names for host names,
// and a few more)
// and give each a readable text; any other OID stays undecoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/TdsQuarnNames.h"

namespace tarnell {

class THvCertificateExtension : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvCertificateExtension";

  // Stores the three and decodes the value (seWrongCertContext when it does not fit).
  THvCertificateExtension(std::string_view oid, const Bytes& derValue, bool critical);
  // The class that decodes `oid`, created with the three.
  static std::unique_ptr<THvCertificateExtension> CreateFor(std::string_view oid, const Bytes& derValue, bool critical);

  const THvOId& OId() const { return FOId; }
  bool Critical() const { return FCritical; }
  // The content of the extnValue OCTET STRING.
  const Bytes& RawData() const { return FRawData; }
  // Whether this class understands the value (an unknown critical extension does not).
  virtual bool IsDecoded() const { return false; }
  virtual std::string ToString() const;

  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }

 protected:
  // Called once the fields are stored; each subclass's constructor calls it.
  virtual void DecodeValue(const Bytes&) {}
  // Matches the value against `description` or raises seWrongCertContext.
  static void Match(class THvASN1Compiler& c, std::string_view description, const Bytes& data);

 private:
  THvOId FOId;
  bool FCritical;
  Bytes FRawData;
};

class THvExtensions : public THvTypedList<THvCertificateExtension> {
 public:
  // The first extension of class T, or nullptr.
  template <class T>
  T* Find() const {
    for (int i = 0; i < Count(); ++i)
      if (auto* e = dynamic_cast<T*>(Items(i))) return e;
    return nullptr;
  }
};

class THvCertBasicConstraintsExtension : public THvCertificateExtension {
 public:
  THvCertBasicConstraintsExtension(std::string_view oid, const Bytes& derValue, bool critical);
  bool CertificateAuthority = false;
  bool HasPathLengthConstraint = false;
  int64_t PathLengthConstraint = 0;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

enum class THvKeyUsageFlag : uint8_t {
  kfDigitalSignature,
  kfNonRepudiation,
  kfKeyEncipherment,
  kfDataEncipherment,
  kfKeyAgreement,
  kfKeyCertSign,
  kfCRLSign,
  kfEncipherOnly,
  kfDecipherOnly
};
// Bit n = flag n.
using THvKeyUsageFlags = uint16_t;
constexpr THvKeyUsageFlags KeyUsageBit(THvKeyUsageFlag f) { return static_cast<THvKeyUsageFlags>(1u << static_cast<int>(f)); }

class THvCertKeyUsageExtension : public THvCertificateExtension {
 public:
  THvCertKeyUsageExtension(std::string_view oid, const Bytes& derValue, bool critical);
  THvKeyUsageFlags KeyUsages = 0;
  bool Has(THvKeyUsageFlag f) const { return (KeyUsages & KeyUsageBit(f)) != 0; }
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

class THvCertExtendedKeyUsageExtension : public THvCertificateExtension {
 public:
  THvCertExtendedKeyUsageExtension(std::string_view oid, const Bytes& derValue, bool critical);
  THvOIds ExtendedKeyUsages;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

class THvCertSubjectKeyIdExtension : public THvCertificateExtension {
 public:
  THvCertSubjectKeyIdExtension(std::string_view oid, const Bytes& derValue, bool critical);
  std::string SubjectKeyIdentifier;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override { return SubjectKeyIdentifier; }

 protected:
  void DecodeValue(const Bytes& data) override;
};

class THvCertAuthorityKeyIdExtension : public THvCertificateExtension {
 public:
  THvCertAuthorityKeyIdExtension(std::string_view oid, const Bytes& derValue, bool critical);
  std::string KeyIdentifier;
  THvGeneralNames CertIssuers;
  std::string CertSerialNumber;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

struct THvQualifier {
  std::string QualifierId;
  std::string QualifierValue;
};

class THvPolicy : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvPolicy";
  std::string Identifier;
  std::vector<THvQualifier> Qualifiers;
  std::unique_ptr<THvPersistent> Clone() const override { return std::make_unique<THvPolicy>(*this); }
  void Assign(const THvPersistent* source) override { *this = CheckAssignSource<THvPolicy>(source); }
  std::string_view ClassName() const override { return kClassName; }
};
class THvPolicyList : public THvTypedList<THvPolicy> {};

class THvPolicyMapping : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvPolicyMapping";
  THvPolicyMapping() = default;
  THvPolicyMapping(std::string_view issuerDomainPolicy, std::string_view subjectDomainPolicy)
      : IssuerDomainPolicy(issuerDomainPolicy), SubjectDomainPolicy(subjectDomainPolicy) {}
  THvOId IssuerDomainPolicy, SubjectDomainPolicy;
  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }
};
class THvPolicyMappingList : public THvTypedList<THvPolicyMapping> {};

class THvCertPoliciesExtension : public THvCertificateExtension {
 public:
  THvCertPoliciesExtension(std::string_view oid, const Bytes& derValue, bool critical);
  THvPolicyList Policies;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

class THvCertPolicyMappingsExtension : public THvCertificateExtension {
 public:
  THvCertPolicyMappingsExtension(std::string_view oid, const Bytes& derValue, bool critical);
  THvPolicyMappingList PolicyMappings;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

class THvCertAlternativeNameExtension : public THvCertificateExtension {
 public:
  THvCertAlternativeNameExtension(std::string_view oid, const Bytes& derValue, bool critical);
  THvGeneralNames GeneralNames;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

// The names a CA may vouch for (RFC 5280 4.2.1.10): the subtrees permitted
// and those excluded, each by its base name.
class THvCertNameConstraintsExtension : public THvCertificateExtension {
 public:
  THvCertNameConstraintsExtension(std::string_view oid, const Bytes& derValue, bool critical);
  THvGeneralNames PermittedSubtrees, ExcludedSubtrees;
  // Whether a subtree gives a distance (a minimum other than 0, or a
  // maximum), which certificates must not (RFC 5280).
  bool HasDistance = false;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

class THvCertSubjectDirectoryAttributesExtension : public THvCertificateExtension {
 public:
  THvCertSubjectDirectoryAttributesExtension(std::string_view oid, const Bytes& derValue, bool critical);
  THvPKCS7Attributes DirectoryAttributes;
  bool IsDecoded() const override { return true; }
  std::string ToString() const override;

 protected:
  void DecodeValue(const Bytes& data) override;
};

}  // namespace tarnell
