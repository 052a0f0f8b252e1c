#include "crypto/TdsQuarnCertificate.h"

#include <fstream>
#include <iterator>

#include "core/KdBase64.h"

namespace tarnell {

const std::string_view kCertificateTemplate =
    R"(SEQ {"TBSCertificate" SEQ {"Version" OPTIONAL [0] INT,"SerialNumber" INT,"Signature" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"Issuer" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},"Validity" SEQ {"NotBefore" CHOICE{UTCTIME, GENTIME}, "NotAfter" CHOICE{UTCTIME, GENTIME}},"Subject" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},"SubjectPublicKeyInfo" SEQ {"Algorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "SubjectPublicKey" BIT},"IssuerUniqueID" OPTIONAL [1] IMPLICIT BIT,"SubjectUniqueID" OPTIONAL [2] IMPLICIT BIT,"Extensions" OPTIONAL [3] SEQ[] {SEQ {"ExtnID" OID, "Critical" OPTIONAL BOOL, "ExtnValue" OCTSTR}}},"SignatureAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"SignatureValue" BIT})";

namespace {

std::string_view AsText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::optional<Bytes> FindPemBlock(const Bytes& data, std::string_view label) {
  const std::string_view text = AsText(data);
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const size_t from = text.find(begin);
  if (from == std::string_view::npos) return std::nullopt;
  const size_t body = from + begin.size();
  const size_t to = text.find(end, body);
  if (to == std::string_view::npos) return std::nullopt;
  return TBase64::Decode(data.data(), static_cast<int>(body), static_cast<int>(to - body));
}

Bytes MakePemBlock(const Bytes& data, std::string_view label) {
  const std::string head = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string tail = "-----END " + std::string(label) + "-----\n";
  const Bytes body = TBase64::Encode(data);
  Bytes out(head.begin(), head.end());
  for (size_t i = 0; i < body.size(); i += 64) {
    out.insert(out.end(), body.begin() + static_cast<ptrdiff_t>(i),
               body.begin() + static_cast<ptrdiff_t>(std::min(body.size(), i + 64)));
    out.push_back('\n');
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

THvCertificate::THvCertificate() = default;
THvCertificate::~THvCertificate() = default;

bool THvCertificate::Ready() const {
  std::lock_guard lock(FLock);
  return FReady;
}

void THvCertificate::SetReady(bool value) {
  std::lock_guard lock(FLock);
  if (!value) {
    FReady = false;
    return;
  }
  if (!FReady) RaiseHvError(THvErrorCode::seStorageNoSet);  // no storage to load from
}

void THvCertificate::CheckReady() {
  SetReady(true);
  if (!FReady || !FASN1Compiler) RaiseHvError(THvErrorCode::seCertificateNotReady);
}

void THvCertificate::SetRawData(const Bytes& data) {
  std::lock_guard lock(FLock);
  FReady = false;
  FIssuerRDN.reset();
  FSubjectRDN.reset();
  FExtensions.reset();
  FExtensionsError.reset();
  FSignatureAlgorithm.reset();
  FASN1Compiler.reset();
  FRawData = data;
  if (data.empty()) RaiseHvError(THvErrorCode::seWrongCertContext);
  auto compiler = std::make_unique<THvASN1Compiler>();
  bool matched = false;
  try {
    matched = compiler->Parse(kCertificateTemplate, FRawData);
  } catch (const EHvError&) {
    matched = false;
  }
  if (!matched) RaiseHvError(THvErrorCode::seWrongCertContext);
  FASN1Compiler = std::move(compiler);
  FReady = true;
}

void THvCertificate::ImportFrom(const std::string& fileName, std::string_view) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw EHvError::CreateFmt("Cannot open file \"%s\"", {fileName}, THvErrorCode::seObjectNotFound);
  ImportFrom(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
}

void THvCertificate::ImportFrom(const Bytes& data) {
  std::optional<Bytes> der = FindPemBlock(data, "CERTIFICATE");
  if (!der) der = FindPemBlock(data, "X509 CERTIFICATE");
  SetRawData(der ? *der : data);
}

Bytes THvCertificate::ExportTo(THvCertificateEncoding encoding) const {
  std::lock_guard lock(FLock);
  if (!FReady) RaiseHvError(THvErrorCode::seCertificateNotReady);
  return encoding == THvCertificateEncoding::cfPEM ? MakePemBlock(FRawData, "CERTIFICATE") : FRawData;
}

void THvCertificate::ExportTo(const std::string& fileName, THvCertificateEncoding encoding) const {
  const Bytes out = ExportTo(encoding);
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!file) throw EHvError::CreateFmt("Cannot write file \"%s\"", {fileName}, THvErrorCode::seStreamReadError);
}

bool THvCertificate::Equals(THvCertificate& other) {
  CheckReady();
  other.CheckReady();
  return FRawData == other.GetRawData();
}

Bytes THvCertificate::GetFingerprint(THvHashAlgorithm hash) {
  CheckReady();
  return CipherFactory::CreateHash(hash)->ComputeHash(FRawData);
}

std::string THvCertificate::GetFingerprintText(THvHashAlgorithm hash) {
  return Utf16ToUtf8(BytesToHex(GetFingerprint(hash), u":"));
}

THvLexemInfo& THvCertificate::Field(std::string_view name) {
  CheckReady();
  return FASN1Compiler->ValueByName(name);
}

const THvDistinguishedName& THvCertificate::ParsedName(std::unique_ptr<THvDistinguishedName>& cache,
                                                       std::string_view field) {
  std::lock_guard lock(FLock);
  THvLexemInfo& node = Field(field);
  if (!cache) {
    auto name = std::make_unique<THvDistinguishedName>();
    name->Parse(&node);
    cache = std::move(name);
  }
  return *cache;
}

const THvDistinguishedName& THvCertificate::IssuerName() { return ParsedName(FIssuerRDN, "Issuer"); }
const THvDistinguishedName& THvCertificate::SubjectName() { return ParsedName(FSubjectRDN, "Subject"); }

namespace {

std::string DisplayName(const THvDistinguishedName& name) {
  for (const char* oid : {"2.5.4.3", "2.5.4.11", "2.5.4.10", "1.2.840.113549.1.9.1"}) {
    const int at = name.IndexOfOId(oid);
    if (at >= 0) return name.ValueFromIndex(at);
  }
  return name.ValueFromIndex(0);
}

}  // namespace

std::string THvCertificate::Issuer() { return DisplayName(IssuerName()); }
std::string THvCertificate::Subject() { return DisplayName(SubjectName()); }

TDateTime THvCertificate::NotBefore() { return Field("NotBefore").AsDateTime(); }
TDateTime THvCertificate::NotAfter() { return Field("NotAfter").AsDateTime(); }
TDateTime THvCertificate::NotBeforeUTC() { return Field("NotBefore").AsUTCDateTime(); }
TDateTime THvCertificate::NotAfterUTC() { return Field("NotAfter").AsUTCDateTime(); }
std::string THvCertificate::SerialNumber() { return Field("SerialNumber").AsString(); }

const THvASN1AlgorithmIdentifier& THvCertificate::SignatureAlgorithm() {
  std::lock_guard lock(FLock);
  THvLexemInfo& node = Field("Signature");
  if (!FSignatureAlgorithm) {
    auto id = std::make_unique<THvASN1AlgorithmIdentifier>();
    id->Parse(node);
    FSignatureAlgorithm = std::move(id);
  }
  return *FSignatureAlgorithm;
}

int THvCertificate::Version() {
  const THvLexemInfo& v = Field("Version");
  return v.IsNull() ? 1 : static_cast<int>(v.AsInteger() + 1);
}

const THvExtensions& THvCertificate::Extensions() {
  std::lock_guard lock(FLock);
  THvLexemInfo& list = Field("Extensions");
  if (FExtensionsError) throw *FExtensionsError;
  if (FExtensions) return *FExtensions;
  auto extensions = std::make_unique<THvExtensions>();
  try {
    for (int i = 0; i < list.ValueCount(); ++i) {
      const THvLexemInfo& e = list.Values(i);
      const THvLexemInfo& critical = e.ValueByName("Critical");
      extensions->Add(THvCertificateExtension::CreateFor(e.ValueByName("ExtnID").AsOID(),
                                                         e.ValueByName("ExtnValue").AsBytes(),
                                                         !critical.IsNull() && critical.AsBoolean()));
    }
  } catch (const EHvError& error) {
    // A certificate whose extensions cannot be read stays so: never a partial list.
    FExtensionsError = error.ErrorCode() == THvErrorCode::seWrongCertContext ? error
                                                                              : EHvError(THvErrorCode::seWrongCertContext);
    throw *FExtensionsError;
  }
  FExtensions = std::move(extensions);
  return *FExtensions;
}

std::string THvCertificate::SubjectKeyIdentifier() {
  const auto* id = Extensions().Find<THvCertSubjectKeyIdExtension>();
  return id ? id->SubjectKeyIdentifier : std::string();
}

THvASN1AlgorithmIdentifier THvCertificate::PublicKeyAlgorithm() {
  THvASN1AlgorithmIdentifier id;
  id.Parse(Field("SubjectPublicKeyInfo").LexemByName("Algorithm"));
  return id;
}

Bytes THvCertificate::PublicKeyBits() { return Field("SubjectPublicKey").AsBytes(); }
Bytes THvCertificate::SignedData() { return Field("TBSCertificate").EncodedData(); }
Bytes THvCertificate::SignatureValue() { return Field("SignatureValue").AsBytes(); }

}  // namespace tarnell
