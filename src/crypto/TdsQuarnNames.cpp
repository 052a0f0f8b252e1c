/*
 * Converts names, algorithm identifiers, RSA padding parameters and attributes between ASN.1 trees
 * and value objects that can be copied and printed. On reading, Parse takes a node of a parsed
 * tree and copies out OIDs, types and octets, while the two parameter sets take raw bytes in
 * Decode. Writing goes the other way: a description is parsed into an empty tree, its named slots
 * are filled, and Build yields the bytes. Full names and PKCS#7 attribute lists insert the
 * finished encodings of their items. Clone makes a blank object and leaves the copying to Assign,
 * so a new field has to be added there.
 */
#include "crypto/TdsQuarnNames.h"

#include <arpa/inet.h>

#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsOids.h"

namespace tarnell {

namespace {

constexpr std::string_view kNameAttributeTemplate = R"("AttrType" OID, "AttrValue" ANY)";
constexpr std::string_view kRelativeNameTemplate = R"(SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}})";
constexpr std::string_view kPKCS7AttributeTemplate = R"(SEQ {"Type" OID, "Values" SET[] {"Value" ANY}})";
// DecodeMaskedHash and EncodeMaskedHash serve this description and kPSSTemplate alike, so the
// first two fields must keep the same names in both. Inside MaskGenAlgorithm the OID must stay
// first, because it is reached by position.
constexpr std::string_view kOAEPTemplate =
    R"(SEQ {"HashAlgorithm" OPTIONAL [0] SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"MaskGenAlgorithm" OPTIONAL [1] SEQ {"Algorithm" OID, "Parameters" OPTIONAL SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}},"PSourceAlgorithm" OPTIONAL [2] ANY})";
constexpr std::string_view kPSSTemplate =
    R"(SEQ {"HashAlgorithm" OPTIONAL [0] SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"MaskGenAlgorithm" OPTIONAL [1] SEQ {"Algorithm" OID, "Parameters" OPTIONAL SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}},"SaltLength" OPTIONAL [2] INT,"TrailerField" OPTIONAL [3] INT})";

[[noreturn]] void RaiseNotFound(std::string_view text) {
  throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seDistinguishedNameNotFound), {text},
                            THvErrorCode::seDistinguishedNameNotFound);
}

// Flat depends on the noreturn mark: it ends in this call and has no return statement after its
// loop.
[[noreturn]] void RaiseListIndex(int index) {
  throw EHvError::CreateFmt("List index out of bounds (%d)", {int64_t{index}}, THvErrorCode::seInvalidInputArgs);
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The hash, mask and (PSS) salt fields shared by the two parameter sets.
struct TMaskedHashFields {
  // SHA-1 stands for an absent field, both on reading and when deciding what to write.
  THvHashAlgorithm Hash = THvHashAlgorithm::haSHA1;
  THvHashAlgorithm MaskHash = THvHashAlgorithm::haSHA1;
};

TMaskedHashFields DecodeMaskedHash(const THvASN1Compiler& c) {
  TMaskedHashFields f;
  const THvLexemInfo& hash = c.LexemByName("HashAlgorithm");
  if (!hash.IsNull()) f.Hash = CipherFactory::OidToHashAlgorithm(hash.ValueByName("Algorithm").AsOID());
  const THvLexemInfo& mask = c.LexemByName("MaskGenAlgorithm");
  if (!mask.IsNull()) {
    // Elements go by position: 0 is the mask function's OID, 1 its parameters, and element 0 of
    // those the hash OID. A mask entry without parameters keeps SHA-1 as its hash.
    if (mask.Elems(0).AsOID() != kMGF1OId) RaiseHvError(THvErrorCode::seUnknownMGFId);
    const THvLexemInfo& params = mask.Elems(1);
    if (!params.IsNull()) f.MaskHash = CipherFactory::OidToHashAlgorithm(params.Elems(0).AsOID());
  }
  return f;
}

// Writes only what differs from SHA-1. With SHA-256 as hash and SHA-1 as mask hash, HashAlgorithm
// is filled, MaskGenAlgorithm stays null and maskAlgorithm is not used.
void EncodeMaskedHash(THvASN1Compiler& c, THvHashAlgorithm hash, THvHashAlgorithm maskHash,
                      std::string_view maskAlgorithm) {
  if (hash != THvHashAlgorithm::haSHA1)
    c.LexemByName("HashAlgorithm").Elems(0).SetAsOID(CipherFactory::HashAlgorithmToOid(hash));
  if (maskHash != THvHashAlgorithm::haSHA1) {
    THvLexemInfo& mask = c.LexemByName("MaskGenAlgorithm");
    mask.Elems(0).SetAsOID(maskAlgorithm);
    mask.Elems(1).Elems(0).SetAsOID(CipherFactory::HashAlgorithmToOid(maskHash));
  }
}

// Parses parameter octets or raises seWrongDataFormat.
void ParseParams(THvASN1Compiler& c, std::string_view description, const Bytes& rawData) {
  // Encode returns an empty array when the fields are at their defaults, and that result is
  // refused here, so a caller has to treat absent parameters as defaults without calling Decode.
  if (rawData.empty()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  if (!c.Parse(description, rawData)) RaiseHvError(THvErrorCode::seWrongDataFormat);
}

// The SEQUENCE's content only when every field is at its default: an empty array.
Bytes BuildParams(const THvASN1Compiler& c) {
  if (c.Root().IsNull()) return {};
  return c.Build();
}

}  // namespace

// ---- THvOId ---------------------------------------------------------------------

void THvOId::CheckWritable() const {
  if (FReadOnly) RaiseHvError(THvErrorCode::seChangingReadOnlyObject);
}

// The before handler still sees the old value; the after handler sees value and friendly name both
// updated. Setting the same value again returns early and runs neither.
void THvOId::SetValue(std::string_view value) {
  CheckWritable();
  if (value == FValue) return;
  Before();
  FValue = std::string(value);
  const std::string_view name = OIdToName(FValue);
  if (!name.empty()) FFriendlyName = std::string(name);
  else if (FValue.empty()) FFriendlyName.clear();
  After();
}

// The mirror of SetValue: a name found in the table also sets the OID, an unknown one leaves the
// OID as it was. FValue is written directly, because SetValue would run the handlers a second time
// and could replace the name just given.
void THvOId::SetFriendlyName(std::string_view name) {
  CheckWritable();
  if (name == FFriendlyName) return;
  Before();
  FFriendlyName = std::string(name);
  const std::string_view oid = NameToOId(FFriendlyName);
  if (!oid.empty()) FValue = std::string(oid);
  After();
}

std::unique_ptr<THvPersistent> THvOId::Clone() const {
  auto copy = std::make_unique<THvOId>();
  copy->Assign(this);
  return copy;
}

// Copies value and name as a pair without asking the table, so a name that was set by hand
// survives. The read-only flag and the handlers remain those of the target.
void THvOId::Assign(const THvPersistent* source) {
  const THvOId& src = CheckAssignSource<THvOId>(source);
  CheckWritable();
  if (&src == this) return;
  Before();
  FValue = src.FValue;
  FFriendlyName = src.FFriendlyName;
  After();
}

// ---- THvASN1AlgorithmIdentifier ---------------------------------------------------

void THvASN1AlgorithmIdentifier::CheckWritable() const {
  if (FReadOnly) RaiseHvError(THvErrorCode::seChangingReadOnlyObject);
}

// FAlgorithm makes its own read-only check in Assign, which is why THvASNUtils::SetReadOnly
// switches the flag on the identifier and on its OID together.
void THvASN1AlgorithmIdentifier::SetAlgorithm(const THvOId& value) {
  CheckWritable();
  FAlgorithm.Assign(&value);
}

void THvASN1AlgorithmIdentifier::SetParameters(const Bytes& value) {
  CheckWritable();
  FParameters = value;
}

void THvASN1AlgorithmIdentifier::Clear() {
  CheckWritable();
  FAlgorithm.SetValue("");
  FParameters.clear();
}

void THvASN1AlgorithmIdentifier::InitAsRSA() {
  CheckWritable();
  FAlgorithm.SetValue("1.2.840.113549.1.1.1");
  // The complete DER element NULL, tag 0x05 and length 0x00, because FParameters holds whole
  // elements and not just their content.
  FParameters = Bytes{0x05, 0x00};
}

// An identifier that is read-only to its users can still be filled from a tree: the flag is lifted
// for the parse and put back on both ways out. Without the catch, an error while reading would
// leave a read-only object writable.
void THvASN1AlgorithmIdentifier::Parse(const THvLexemInfo& node) {
  const bool readOnly = FReadOnly;
  THvASNUtils::SetReadOnly(*this, false);
  try {
    FAlgorithm.SetValue(node.ValueByName("Algorithm").AsOID());
    const THvLexemInfo& params = node.ValueByName("Parameters");
    // A missing element becomes an empty array, which stays distinct from an explicit NULL of two
    // bytes.
    FParameters = params.IsNull() ? Bytes{} : params.EncodedData();
  } catch (...) {
    THvASNUtils::SetReadOnly(*this, readOnly);
    throw;
  }
  THvASNUtils::SetReadOnly(*this, readOnly);
}

std::unique_ptr<THvPersistent> THvASN1AlgorithmIdentifier::Clone() const {
  auto copy = std::make_unique<THvASN1AlgorithmIdentifier>();
  copy->Assign(this);
  return copy;
}

void THvASN1AlgorithmIdentifier::Assign(const THvPersistent* source) {
  const auto& src = CheckAssignSource<THvASN1AlgorithmIdentifier>(source);
  CheckWritable();
  FAlgorithm.Assign(&src.FAlgorithm);
  FParameters = src.FParameters;
}

// ---- OAEP and PSS parameters --------------------------------------------------------

void THvOAEPParams::SetHashAlgorithm(THvHashAlgorithm value) {
  // The cached digest belongs to the old hash, so it is dropped when the hash really changes;
  // setting the same hash keeps it.
  if (value != FHashAlgorithm) FEmptyStrHash.clear();
  FHashAlgorithm = value;
}

void THvOAEPParams::Assign(const THvOAEPParams* source) {
  if (source == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  SetHashAlgorithm(source->FHashAlgorithm);
  MaskGenHashAlgorithm = source->MaskGenHashAlgorithm;
  MaskGenAlgorithm = source->MaskGenAlgorithm;
}

void THvOAEPParams::Decode(const Bytes& rawData) {
  THvASN1Compiler c;
  ParseParams(c, kOAEPTemplate, rawData);
  // Both hashes are read before a member is touched, so an unknown mask function leaves the object
  // as it was.
  const TMaskedHashFields f = DecodeMaskedHash(c);
  SetHashAlgorithm(f.Hash);
  MaskGenHashAlgorithm = f.MaskHash;
}

Bytes THvOAEPParams::Encode() const {
  THvASN1Compiler c;
  c.Parse(kOAEPTemplate);
  EncodeMaskedHash(c, FHashAlgorithm, MaskGenHashAlgorithm, MaskGenAlgorithm);
  return BuildParams(c);
}

// An empty cache can mean "not computed yet" because a digest always has at least one byte. The
// returned reference is to the cache itself, so its content goes away once SetHashAlgorithm
// selects another hash.
const Bytes& THvOAEPParams::GetEmptyStrHash() {
  if (FEmptyStrHash.empty()) FEmptyStrHash = CipherFactory::CreateHash(FHashAlgorithm)->ComputeHash(Bytes{});
  return FEmptyStrHash;
}

void THvPSSParams::Assign(const THvPSSParams* source) {
  if (source == nullptr) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  *this = *source;
}

void THvPSSParams::Decode(const Bytes& rawData) {
  THvASN1Compiler c;
  ParseParams(c, kPSSTemplate, rawData);
  const TMaskedHashFields f = DecodeMaskedHash(c);
  HashAlgorithm = f.Hash;
  MaskGenHashAlgorithm = f.MaskHash;
  const THvLexemInfo& salt = c.ValueByName("SaltLength");
  const THvLexemInfo& trailer = c.ValueByName("TrailerField");
  // An absent field means 20, the length of a SHA-1 digest. The range is tested on the 64-bit
  // value before the cast, so -1 and 65536 are refused and 65535 is the largest length accepted.
  const int64_t saltLength = salt.IsNull() ? 20 : salt.AsInteger();
  if (saltLength < 0 || saltLength > 0xFFFF) RaiseHvError(THvErrorCode::seWrongDataFormat);
  SaltLength = static_cast<int>(saltLength);
  // Absent reads as 0 and Encode skips 0, so absence survives a round trip, while an explicit 1 is
  // written back as 1.
  TrailerField = trailer.IsNull() ? 0 : static_cast<int>(trailer.AsInteger() & 0xFF);
}

Bytes THvPSSParams::Encode() const {
  THvASN1Compiler c;
  c.Parse(kPSSTemplate);
  EncodeMaskedHash(c, HashAlgorithm, MaskGenHashAlgorithm, MaskGenAlgorithm);
  if (SaltLength != 20) c.ValueByName("SaltLength").SetAsInteger(SaltLength);
  if (TrailerField != 0) c.ValueByName("TrailerField").SetAsInteger(TrailerField);
  return BuildParams(c);
}

// ---- attributes -------------------------------------------------------------------

THvASN1Attribute::THvASN1Attribute(std::string_view oid, THvASN1DataType type, const Bytes& value)
    : FOId(oid), FDataType(type), FRawData(value) {}

// The writer turns the text into the octets of the given type, so FRawData has the same form as
// with the constructor that takes bytes, and AsString can read it back with FDataType.
THvASN1Attribute::THvASN1Attribute(std::string_view oid, THvASN1DataType type, std::string_view value)
    : FOId(oid), FDataType(type) {
  THvASN1Writer writer(type);
  writer.SetAsString(value);
  FRawData = writer.GetAsBytes();
}

bool THvASN1Attribute::Equals(const THvASN1Attribute& other) const {
  return FDataType == other.FDataType && FRawData == other.FRawData;
}

Bytes THvASN1Attribute::Encode() const {
  THvASN1Compiler c;
  c.Parse(kNameAttributeTemplate);
  c.ValueByName("AttrType").SetAsOID(FOId.Value());
  THvLexemInfo& value = c.ValueByName("AttrValue");
  // The description only says ANY, so the concrete type has to come from the attribute; it is set
  // before the octets.
  value.SetDataType(FDataType);
  value.SetAsBytes(FRawData);
  return c.Build();
}

std::string THvASN1Attribute::AsString() const {
  return THvASN1Reader(FRawData, 0, static_cast<int64_t>(FRawData.size()), FDataType).GetAsString();
}

std::unique_ptr<THvPersistent> THvASN1Attribute::Clone() const {
  auto copy = std::make_unique<THvASN1Attribute>();
  copy->Assign(this);
  return copy;
}

void THvASN1Attribute::Assign(const THvPersistent* source) {
  const auto& src = CheckAssignSource<THvASN1Attribute>(source);
  FOId.Assign(&src.FOId);
  FDataType = src.FDataType;
  FRawData = src.FRawData;
}

void THvPKCS7Attribute::Parse(const THvLexemInfo& node) {
  ClearValues();
  // The OID has to be set before the loop, because AddValue stamps the current FOId on each value
  // it creates.
  FOId.SetValue(node.ValueByName("Type").AsOID());
  THvLexemInfo& values = node.LexemByName("Values");
  for (int i = 0; i < values.ValueCount(); ++i) {
    const THvLexemInfo& v = values.Values(i).ValueByName("Value");
    AddValue(v.AsBytes(), v.DataType());
  }
}

Bytes THvPKCS7Attribute::Encode() const {
  THvASN1Compiler c;
  c.Parse(kPKCS7AttributeTemplate);
  c.ValueByName("Type").SetAsOID(FOId.Value());
  THvLexemInfo& values = c.LexemByName("Values");
  // The description holds a single pattern for the set's items; setting the count provides the
  // slots that Values(i) reaches below.
  values.SetValueCount(ValueCount());
  for (int i = 0; i < ValueCount(); ++i) {
    THvLexemInfo& v = values.Values(i).ValueByName("Value");
    v.SetDataType(Values(i).ASN1DataType());
    v.SetAsBytes(Values(i).RawData());
  }
  return c.Build();
}

// Takes ownership, and the value keeps the OID it came with, unlike the two overloads that build
// the value from FOId.
void THvPKCS7Attribute::AddValue(std::unique_ptr<THvASN1Attribute> attribute) {
  if (!attribute) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  FValues.Add(std::move(attribute));
}

// The OID is copied at this moment, so a later SetOId does not reach values already added.
void THvPKCS7Attribute::AddValue(const Bytes& value, THvASN1DataType type) {
  FValues.Add(std::make_unique<THvASN1Attribute>(FOId.Value(), type, value));
}

void THvPKCS7Attribute::AddValue(std::string_view value, THvASN1DataType type) {
  FValues.Add(std::make_unique<THvASN1Attribute>(FOId.Value(), type, value));
}

std::unique_ptr<THvPersistent> THvPKCS7Attribute::Clone() const {
  auto copy = std::make_unique<THvPKCS7Attribute>();
  copy->Assign(this);
  return copy;
}

void THvPKCS7Attribute::Assign(const THvPersistent* source) {
  const auto& src = CheckAssignSource<THvPKCS7Attribute>(source);
  if (&src == this) return;
  FOId.Assign(&src.FOId);
  FValues.Assign(&src.FValues);
}

// Virtual, so a derived list can encode under another description; Encode needs its root to be a
// repeated element.
std::string_view THvPKCS7Attributes::GetTemplate() const {
  return R"(SET[] {SEQ {"Type" OID, "Values" SET[] {"Value" ANY}}})";
}

void THvPKCS7Attributes::Parse(const THvLexemInfo& node) {
  Clear();
  // AddNew appends an empty attribute and returns a reference to the list's own object, which is
  // then parsed in place.
  for (int i = 0; i < node.ValueCount(); ++i) AddNew().Parse(node.Values(i));
}

Bytes THvPKCS7Attributes::Encode() const {
  THvASN1Compiler c;
  c.Parse(GetTemplate());
  c.Root().SetValueCount(Count());
  // The slot takes the attribute's finished encoding whole, so its inner fields are not filled one
  // by one here.
  for (int i = 0; i < Count(); ++i) c.Root().Values(i).SetEncodedData(Items(i)->Encode());
  return c.Build();
}

// ---- names ------------------------------------------------------------------------

void THvRelativeDistinguishedName::Parse(const THvLexemInfo* node) {
  FAttributes.Clear();
  if (node == nullptr) return;
  for (int i = 0; i < node->ValueCount(); ++i) {
    const THvLexemInfo& attr = node->Values(i);
    const THvLexemInfo& value = attr.ValueByName("AttrValue");
    FAttributes.Add(
        std::make_unique<THvASN1Attribute>(attr.ValueByName("AttrType").AsOID(), value.DataType(), value.AsBytes()));
  }
}

Bytes THvRelativeDistinguishedName::Encode() const {
  THvASN1Compiler c;
  c.Parse(kRelativeNameTemplate);
  c.Root().SetValueCount(Count());
  for (int i = 0; i < Count(); ++i) {
    THvLexemInfo& attr = c.Root().Values(i).LexemByName("Attr");
    const THvASN1Attribute& a = Items(i);
    attr.ValueByName("AttrType").SetAsOID(a.OId().Value());
    THvLexemInfo& value = attr.ValueByName("AttrValue");
    value.SetDataType(a.ASN1DataType());
    value.SetAsBytes(a.RawData());
  }
  return c.Build();
}

// Both forms are compared, so an attribute can be found by its dotted OID or by its friendly name;
// the lowest matching index wins.
int THvRelativeDistinguishedName::IndexOfOId(std::string_view text) const {
  const WideString wanted = Utf8ToUtf16(text);
  for (int i = 0; i < Count(); ++i) {
    const THvOId& oid = Items(i).OId();
    if (SameTextAscii(Utf8ToUtf16(oid.Value()), wanted) || SameTextAscii(Utf8ToUtf16(oid.FriendlyName()), wanted))
      return i;
  }
  return -1;
}

std::string THvRelativeDistinguishedName::Values(std::string_view oid) const {
  const int at = IndexOfOId(oid);
  if (at < 0) RaiseNotFound(oid);
  return Items(at).AsString();
}

// Attributes are paired by OID and not by position, so A=x, B=y equals B=y, A=x. The pairing is
// also what compares the OIDs, since THvASN1Attribute::Equals looks only at type and octets.
bool THvRelativeDistinguishedName::Equals(const THvRelativeDistinguishedName* other) const {
  if (other == nullptr || other->Count() != Count()) return false;
  for (int i = 0; i < Count(); ++i) {
    const THvASN1Attribute* match = nullptr;
    for (int k = 0; k < other->Count() && match == nullptr; ++k)
      if (other->Items(k).OId().Value() == Items(i).OId().Value()) match = &other->Items(k);
    if (match == nullptr || !Items(i).Equals(*match)) return false;
  }
  return true;
}

std::string THvRelativeDistinguishedName::ToString() const {
  std::vector<std::string> parts;
  for (int i = 0; i < Count(); ++i) parts.push_back(Names(i) + "=" + ValueFromIndex(i));
  return Join(parts, ", ");
}

std::unique_ptr<THvPersistent> THvRelativeDistinguishedName::Clone() const {
  auto copy = std::make_unique<THvRelativeDistinguishedName>();
  copy->Assign(this);
  return copy;
}

void THvRelativeDistinguishedName::Assign(const THvPersistent* source) {
  const auto& src = CheckAssignSource<THvRelativeDistinguishedName>(source);
  if (&src == this) return;
  FAttributes.Assign(&src.FAttributes);
}

void THvDistinguishedName::Parse(const THvLexemInfo* node) {
  FList.clear();
  if (node == nullptr) return;
  for (int i = 0; i < node->ValueCount(); ++i) {
    auto rdn = std::make_unique<THvRelativeDistinguishedName>();
    // The node here is the SEQUENCE's item; the relative name expects the SET inside it, whose
    // items are the attributes.
    rdn->Parse(&node->Values(i).LexemByName("Attrs"));
    FList.push_back(std::move(rdn));
  }
}

Bytes THvDistinguishedName::Encode() const {
  THvASN1Compiler c;
  c.Parse(kDistinguishedNameTemplate);
  c.Root().SetValueCount(Count());
  for (int i = 0; i < Count(); ++i) c.Root().Values(i).SetEncodedData(Items(i).Encode());
  c.Root().SetAsBytes({});  // an empty name is still a SEQUENCE
  return c.Build();
}

int THvDistinguishedName::ValueCount() const {
  int n = 0;
  for (const auto& rdn : FList) n += rdn->Count();
  return n;
}

// Walks the relative names, subtracting the size of each one passed. With sizes 1, 2 and 1, index
// 2 becomes 1 after the first name and selects the second attribute of the second name. A negative
// index skips the loop, and the error reports the index as it was given.
const THvASN1Attribute& THvDistinguishedName::Flat(int index) const {
  int at = index;
  if (at >= 0)
    for (const auto& rdn : FList) {
      if (at < rdn->Count()) return rdn->Items(at);
      at -= rdn->Count();
    }
  RaiseListIndex(index);
}

std::string THvDistinguishedName::Names(int index) const { return Flat(index).OId().FriendlyName(); }
std::string THvDistinguishedName::ValueFromIndex(int index) const { return Flat(index).AsString(); }

// The result counts across relative names, in the numbering that Names and ValueFromIndex use.
// With sizes 1 and 2, a hit at position 1 of the second name gives 1 + 1 = 2.
int THvDistinguishedName::IndexOfOId(std::string_view text) const {
  int base = 0;
  for (const auto& rdn : FList) {
    const int at = rdn->IndexOfOId(text);
    if (at >= 0) return base + at;
    base += rdn->Count();
  }
  return -1;
}

std::string THvDistinguishedName::Values(std::string_view oid) const {
  for (const auto& rdn : FList) {
    const int at = rdn->IndexOfOId(oid);
    if (at >= 0) return rdn->Items(at).AsString();
  }
  RaiseNotFound(oid);
}

// Relative names must agree position by position; only within one of them is the order of
// attributes ignored.
bool THvDistinguishedName::Equals(const THvDistinguishedName* other) const {
  if (other == nullptr || other->Count() != Count()) return false;
  for (int i = 0; i < Count(); ++i)
    if (!Items(i).Equals(&other->Items(i))) return false;
  return true;
}

// The same separator is used between relative names and inside them, so the text does not show
// which attributes belong together.
std::string THvDistinguishedName::ToString() const {
  std::vector<std::string> parts;
  for (const auto& rdn : FList) parts.push_back(rdn->ToString());
  return Join(parts, ", ");
}

std::unique_ptr<THvPersistent> THvDistinguishedName::Clone() const {
  auto copy = std::make_unique<THvDistinguishedName>();
  copy->Assign(this);
  return copy;
}

void THvDistinguishedName::Assign(const THvPersistent* source) {
  const auto& src = CheckAssignSource<THvDistinguishedName>(source);
  if (&src == this) return;
  // The copy is built aside and moved in at the end, so an error halfway leaves the present name
  // intact. Each relative name is duplicated, as the two lists must not share owned objects.
  std::vector<std::unique_ptr<THvRelativeDistinguishedName>> copy;
  for (const auto& rdn : src.FList) {
    auto r = std::make_unique<THvRelativeDistinguishedName>();
    r->Assign(rdn.get());
    copy.push_back(std::move(r));
  }
  FList = std::move(copy);
}

// ---- general names ------------------------------------------------------------------

void THvGeneralName::Parse(const THvLexemInfo& node) {
  FName = node.Name();
  FOctets.clear();
  // Stands apart from the chain below on purpose: an IPAddress also runs into the last branch, so
  // it has both its octets and a text value.
  if (FName == "IPAddress") FOctets = node.AsBytes();
  if (FName == "OtherName") {
    FValue = node.ValueByName("TypeId").AsString() + "=" + node.ValueByName("Value").AsString();
  } else if (FName == "DirectoryName") {
    // This alternative's node is itself the sequence of relative names, so the name parser can
    // take it directly.
    FDirectoryName.Parse(&node);
    FValue = FDirectoryName.ToString();
  } else if (FName == "EdiPartyName") {
    const THvLexemInfo& assigner = node.ValueByName("NameAssigner");
    // The assigner is optional; without it the text begins with the equals sign, as in "=party".
    FValue = (assigner.IsNull() ? std::string() : assigner.AsString()) + "=" + node.ValueByName("PartyName").AsString();
  } else {
    FValue = node.AsString();
  }
}

std::string THvGeneralName::ToString() const {
  // These forms usually carry an equals sign within the value, so a colon sets the form's name
  // apart: "EdiPartyName: a=b" as against "DNSName=host".
  const bool structured = FName == "OtherName" || FName == "DirectoryName" || FName == "EdiPartyName";
  return FName + (structured ? ": " : "=") + FValue;
}

std::unique_ptr<THvPersistent> THvGeneralName::Clone() const {
  auto copy = std::make_unique<THvGeneralName>();
  copy->Assign(this);
  return copy;
}

void THvGeneralName::Assign(const THvPersistent* source) {
  const auto& src = CheckAssignSource<THvGeneralName>(source);
  if (&src == this) return;
  FName = src.FName;
  FValue = src.FValue;
  FOctets = src.FOctets;
  FDirectoryName.Assign(&src.FDirectoryName);
}

// The list keeps ownership of the result. When several names have the same form the first is
// returned, and nullptr when there is none.
THvGeneralName* THvGeneralNames::FindByName(std::string_view name) const {
  const WideString wanted = Utf8ToUtf16(name);
  for (int i = 0; i < Count(); ++i)
    if (SameTextAscii(Utf8ToUtf16(Items(i)->Name()), wanted)) return Items(i);
  return nullptr;
}

std::string AddressText(const Bytes& octets) {
  char text[INET6_ADDRSTRLEN] = {};
  // The buffer is shared by both calls for an address with its mask, which works because each call
  // returns a string copy. If inet_ntop fails the text is empty.
  const auto address = [&](const uint8_t* at, size_t size) {
    return inet_ntop(size == 4 ? AF_INET : AF_INET6, at, text, sizeof text) ? std::string(text) : std::string();
  };
  if (octets.size() == 4 || octets.size() == 16) return address(octets.data(), octets.size());
  // Twice an address length means address and mask in equal halves: 8 octets split into 4 and 4,
  // 32 into 16 and 16. The mask is printed as an address and not as a prefix length.
  if (octets.size() == 8 || octets.size() == 32) {
    const size_t half = octets.size() / 2;
    const std::string base = address(octets.data(), half);
    return base + "/" + address(octets.data() + half, half);
  }
  return Utf16ToUtf8(BytesToHex(octets, u" "));
}

}  // namespace tarnell
