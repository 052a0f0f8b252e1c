// The value classes of certificates and keys that are more than one field:
// object identifiers with friendly names, algorithm identifiers, the RSA-OAEP
// and RSA-PSS parameter sets, attributes, relative and full distinguished
// names, and general names. Each is filled from a node of an ASN.1 tree
// (TdsASN1.h) and, where the system needs it, encoded back through a
// description.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CipherFactory.h"
#include "crypto/TdsASN1.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

// A list whose items are all of class T.
template <class T>
class THvTypedList : public THvPersistentObjectList {
 public:
  T* Items(int index) const { return static_cast<T*>(THvPersistentObjectList::Items(index)); }
  // Replaces an item; a missing item is seInvalidInputArgs.
  void SetItem(int index, std::unique_ptr<T> item) {
    if (!item) RaiseHvError(THvErrorCode::seInvalidInputArgs);
    THvPersistentObjectList::SetItem(index, std::move(item));
  }
  T& AddNew() {
    const int at = Add(std::make_unique<T>());
    return *Items(at);
  }

 protected:
  bool IsItemClass(const THvPersistent& item) const override { return dynamic_cast<const T*>(&item) != nullptr; }
  std::string_view ItemClassName() const override { return T::kClassName; }
};

class THvOId : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvOId";
  using TNotify = std::function<void(THvOId&)>;

  THvOId() = default;
  explicit THvOId(std::string_view value) { SetValue(value); }

  const std::string& Value() const { return FValue; }
  // Refused on a read-only object; the friendly name follows from the table
  // (an unknown OID keeps the previous one).
  void SetValue(std::string_view value);
  // The friendly name, or the value when there is none.
  const std::string& FriendlyName() const { return FFriendlyName.empty() ? FValue : FFriendlyName; }
  void SetFriendlyName(std::string_view name);
  bool ReadOnly() const { return FReadOnly; }

  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }

 private:
  friend class THvASNUtils;
  void CheckWritable() const;
  void Before() { if (FBeforeChange) FBeforeChange(*this); }
  void After() { if (FAfterChange) FAfterChange(*this); }

  std::string FValue;
  std::string FFriendlyName;
  bool FReadOnly = false;
  TNotify FBeforeChange, FAfterChange;
};

class THvOIds : public THvTypedList<THvOId> {};

class THvASN1AlgorithmIdentifier : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvASN1AlgorithmIdentifier";

  const THvOId& Algorithm() const { return FAlgorithm; }
  void SetAlgorithm(const THvOId& value);
  // The complete DER of the parameters element; empty when absent.
  const Bytes& Parameters() const { return FParameters; }
  void SetParameters(const Bytes& value);
  void Clear();
  // rsaEncryption with NULL parameters.
  void InitAsRSA();
  // From a node with the children "Algorithm" and "Parameters".
  void Parse(const THvLexemInfo& node);
  bool ReadOnly() const { return FReadOnly; }

  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }

 private:
  friend class THvASNUtils;
  void CheckWritable() const;

  THvOId FAlgorithm;
  Bytes FParameters;
  bool FReadOnly = false;
};

inline constexpr std::string_view kMGF1OId = "1.2.840.113549.1.1.8";

class THvOAEPParams {
 public:
  THvHashAlgorithm HashAlgorithm() const { return FHashAlgorithm; }
  void SetHashAlgorithm(THvHashAlgorithm value);
  THvHashAlgorithm MaskGenHashAlgorithm = THvHashAlgorithm::haSHA1;
  std::string MaskGenAlgorithm = std::string(kMGF1OId);

  // seInvalidInputArgs for a missing source.
  void Assign(const THvOAEPParams* source);
  // seInvalidInputArgs for empty data, seWrongDataFormat for data that does not
  // fit, seUnknownMGFId for a mask function other than MGF1.
  void Decode(const Bytes& rawData);
  // Only the fields that differ from the defaults; empty when all are defaults.
  Bytes Encode() const;
  // The digest of the empty label under HashAlgorithm (cached).
  const Bytes& GetEmptyStrHash();

 private:
  THvHashAlgorithm FHashAlgorithm = THvHashAlgorithm::haSHA1;
  Bytes FEmptyStrHash;
};

class THvPSSParams {
 public:
  THvHashAlgorithm HashAlgorithm = THvHashAlgorithm::haSHA1;
  THvHashAlgorithm MaskGenHashAlgorithm = THvHashAlgorithm::haSHA1;
  std::string MaskGenAlgorithm = std::string(kMGF1OId);
  int SaltLength = 20;
  int TrailerField = 0;

  void Assign(const THvPSSParams* source);
  void Decode(const Bytes& rawData);
  Bytes Encode() const;
};

class THvASN1Attribute : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvASN1Attribute";

  THvASN1Attribute() = default;
  THvASN1Attribute(std::string_view oid, THvASN1DataType type, const Bytes& value);
  // The text converted by a writer of the type.
  THvASN1Attribute(std::string_view oid, THvASN1DataType type, std::string_view value);

  const THvOId& OId() const { return FOId; }
  void SetOId(const THvOId& value) { FOId.Assign(&value); }
  THvASN1DataType ASN1DataType() const { return FDataType; }
  const Bytes& RawData() const { return FRawData; }
  // Same type and octets (the OID is not compared).
  bool Equals(const THvASN1Attribute& other) const;
  // AttrType and AttrValue, without an enclosing SEQUENCE.
  Bytes Encode() const;
  std::string AsString() const;

  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }

 private:
  THvOId FOId;
  THvASN1DataType FDataType = THvASN1DataType::dtAny;
  Bytes FRawData;
};

class THvASN1Attributes : public THvTypedList<THvASN1Attribute> {};

class THvPKCS7Attribute : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvPKCS7Attribute";

  const THvOId& OId() const { return FOId; }
  void SetOId(const THvOId& value) { FOId.Assign(&value); }
  void Parse(const THvLexemInfo& node);
  Bytes Encode() const;
  void AddValue(std::unique_ptr<THvASN1Attribute> attribute);
  void AddValue(const Bytes& value, THvASN1DataType type);
  void AddValue(std::string_view value, THvASN1DataType type);
  void ClearValues() { FValues.Clear(); }
  void DeleteValue(int index) { FValues.Delete(index); }
  int ValueCount() const { return FValues.Count(); }
  THvASN1Attribute& Values(int index) const { return *FValues.Items(index); }

  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }

 private:
  THvOId FOId;
  THvASN1Attributes FValues;
};

class THvPKCS7Attributes : public THvTypedList<THvPKCS7Attribute> {
 public:
  virtual std::string_view GetTemplate() const;
  void Parse(const THvLexemInfo& node);
  Bytes Encode() const;
};

class THvRelativeDistinguishedName : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvRelativeDistinguishedName";

  // From a SET[] node of "Attr" values; a missing node leaves it empty.
  void Parse(const THvLexemInfo* node);
  Bytes Encode() const;
  int Count() const { return FAttributes.Count(); }
  THvASN1Attribute& Items(int index) const { return *FAttributes.Items(index); }
  void Add(std::unique_ptr<THvASN1Attribute> attribute) { FAttributes.Add(std::move(attribute)); }
  std::string Names(int index) const { return Items(index).OId().FriendlyName(); }
  std::string ValueFromIndex(int index) const { return Items(index).AsString(); }
  // The first attribute whose OID or friendly name is `text` (ASCII case ignored), or -1.
  int IndexOfOId(std::string_view text) const;
  // seDistinguishedNameNotFound when absent.
  std::string Values(std::string_view oid) const;
  bool Equals(const THvRelativeDistinguishedName* other) const;
  std::string ToString() const;

  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }

 private:
  THvASN1Attributes FAttributes;
};

class THvDistinguishedName : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvDistinguishedName";

  // From a SEQ[] node of "Attrs" values; a missing node leaves it empty.
  void Parse(const THvLexemInfo* node);
  Bytes Encode() const;
  int Count() const { return static_cast<int>(FList.size()); }
  THvRelativeDistinguishedName& Items(int index) const { return *FList.at(static_cast<size_t>(index)); }
  void Add(std::unique_ptr<THvRelativeDistinguishedName> rdn) { FList.push_back(std::move(rdn)); }
  // Over all attributes in order, relative name after relative name.
  int ValueCount() const;
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  int IndexOfOId(std::string_view text) const;
  std::string Values(std::string_view oid) const;
  bool Equals(const THvDistinguishedName* other) const;
  std::string ToString() const;

  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }

 private:
  const THvASN1Attribute& Flat(int index) const;

  std::vector<std::unique_ptr<THvRelativeDistinguishedName>> FList;
};

class THvDistinguishedNameList : public THvTypedList<THvDistinguishedName> {};

class THvGeneralName : public THvPersistent {
 public:
  static constexpr std::string_view kClassName = "THvGeneralName";

  // From the chosen alternative of a GeneralName CHOICE.
  void Parse(const THvLexemInfo& node);
  const std::string& Name() const { return FName; }
  const std::string& Value() const { return FValue; }
  // The octets of an IPAddress name (an address, or in a name constraint an
  // address and its mask); empty for the other forms.
  const Bytes& Octets() const { return FOctets; }
  const THvDistinguishedName& DirectoryName() const { return FDirectoryName; }
  void SetDirectoryName(const THvDistinguishedName& value) { FDirectoryName.Assign(&value); }
  std::string ToString() const;

  std::unique_ptr<THvPersistent> Clone() const override;
  void Assign(const THvPersistent* source) override;
  std::string_view ClassName() const override { return kClassName; }

 private:
  std::string FName;
  std::string FValue;
  Bytes FOctets;
  THvDistinguishedName FDirectoryName;
};

class THvGeneralNames : public THvTypedList<THvGeneralName> {
 public:
  THvGeneralName* FindByName(std::string_view name) const;
};

// The octets of an IPAddress name as text ("127.0.0.1", "::1"); an address and
// its mask as "10.0.0.0/255.0.0.0"; other lengths as hexadecimal octets.
std::string AddressText(const Bytes& octets);

// The descriptions shared by names, certificates and extensions.
inline constexpr std::string_view kDistinguishedNameTemplate =
    R"(SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}})";
inline constexpr std::string_view kGeneralNameChoice =
    R"("Name" CHOICE {"OtherName" [0] IMPLICIT SEQ {"TypeId" OID, "Value" [0] ANY},"Rfc822Name" [1] IMPLICIT IA5STR,"DNSName" [2] IMPLICIT IA5STR,"X400Address" [3] IMPLICIT SEQ {ANY},"DirectoryName" [4] SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},"EdiPartyName" [5] IMPLICIT SEQ {"NameAssigner" OPTIONAL [0] ANY, "PartyName" [1] ANY},"UniformResourceIdentifier" [6] IMPLICIT IA5STR,"IPAddress" [7] IMPLICIT OCTSTR,"RegisteredID" [8] IMPLICIT OID})";

class THvASNUtils {
 public:
  THvASNUtils() = delete;
  static void Parse(THvASN1AlgorithmIdentifier& id, const THvLexemInfo& node) { id.Parse(node); }
  static void Parse(THvDistinguishedName& name, const THvLexemInfo* node) { name.Parse(node); }
  static void Parse(THvPKCS7Attributes& list, const THvLexemInfo& node) { list.Parse(node); }
  static void SetOIdBeforeChange(THvOId& oid, THvOId::TNotify handler) { oid.FBeforeChange = std::move(handler); }
  static void SetOIdAfterChange(THvOId& oid, THvOId::TNotify handler) { oid.FAfterChange = std::move(handler); }
  static void SetReadOnly(THvOId& oid, bool flag) { oid.FReadOnly = flag; }
  static void SetReadOnly(THvASN1AlgorithmIdentifier& id, bool flag) {
    id.FReadOnly = flag;
    id.FAlgorithm.FReadOnly = flag;
  }
};

}  // namespace tarnell
