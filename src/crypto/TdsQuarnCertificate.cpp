/*
 * Holds one X.509 certificate as DER octets and answers questions about it from a tree parsed with
 * a single fixed template. Imports and copies end in SetRawData, which drops the old tree and
 * caches, parses the new octets and only then marks the certificate ready. The field getters go
 * through Field, which refuses a certificate that is not ready; names, extensions, signature
 * algorithm and key are built on first use and kept until the octets change. A recursive lock
 * guards this state, since locked methods call one another, but calls into the storage are made
 * before taking it. Verification combines these parts: the signed octets and algorithm come from
 * this certificate, the key from the issuer.
 */
#include "crypto/TdsQuarnCertificate.h"

#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>

#include "core/KdBase64.h"
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsQuarnStorage.h"

namespace tarnell {

// The quoted names are the keys that Field and ValueByName look up, so renaming one here breaks
// its getter. "Signature" is the algorithm inside the signed part, "SignatureAlgorithm" the one
// beside the signature octets. "Algorithm" occurs at several levels, so it has to be looked up
// from its parent node.
const std::string_view kCertificateTemplate =
    R"(SEQ {"TBSCertificate" SEQ {"Version" OPTIONAL [0] INT,"SerialNumber" INT,"Signature" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"Issuer" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},"Validity" SEQ {"NotBefore" CHOICE{UTCTIME, GENTIME}, "NotAfter" CHOICE{UTCTIME, GENTIME}},"Subject" SEQ[] {"Attrs" SET[] {"Attr" SEQ {"AttrType" OID, "AttrValue" ANY}}},"SubjectPublicKeyInfo" SEQ {"Algorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "SubjectPublicKey" BIT},"IssuerUniqueID" OPTIONAL [1] IMPLICIT BIT,"SubjectUniqueID" OPTIONAL [2] IMPLICIT BIT,"Extensions" OPTIONAL [3] SEQ[] {SEQ {"ExtnID" OID, "Critical" OPTIONAL BOOL, "ExtnValue" OCTSTR}}},"SignatureAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY},"SignatureValue" BIT})";

namespace {

// A view without a copy: it must not outlive the octets it is made from.
std::string_view AsText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::optional<Bytes> FindPemBlock(const Bytes& data, std::string_view label) {
  const std::string_view text = AsText(data);
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  const size_t from = text.find(begin);
  if (from == std::string_view::npos) return std::nullopt;
  const size_t body = from + begin.size();
  // The search for the end line starts behind the begin line, so a stray end line earlier in the
  // text is ignored. With the label "CERTIFICATE" the begin line has 27 characters, so a block
  // found at offset 100 has its body from 127.
  const size_t to = text.find(end, body);
  if (to == std::string_view::npos) return std::nullopt;
  return TBase64::Decode(data.data(), static_cast<int>(body), static_cast<int>(to - body));
}

Bytes MakePemBlock(const Bytes& data, std::string_view label) {
  const std::string head = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string tail = "-----END " + std::string(label) + "-----\n";
  const Bytes body = TBase64::Encode(data);
  Bytes out(head.begin(), head.end());
  // The last line takes what is left: a body of 136 characters becomes lines of 64, 64 and 8. An
  // empty body adds no line between head and tail.
  for (size_t i = 0; i < body.size(); i += 64) {
    out.insert(out.end(), body.begin() + static_cast<ptrdiff_t>(i),
               body.begin() + static_cast<ptrdiff_t>(std::min(body.size(), i + 64)));
    out.push_back('\n');
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The constructor and destructor are defined here because the header only declares THvKey, and the
// unique_ptr that owns the key needs the complete type to delete it.
THvCertificate::THvCertificate() = default;
THvCertificate::~THvCertificate() = default;

bool THvCertificate::Ready() const {
  std::lock_guard lock(FLock);
  return FReady;
}

void THvCertificate::SetReady(bool value) {
  std::lock_guard lock(FLock);
  if (!value) {
    // Only the flag falls: octets, tree and caches stay in place. Setting true does not raise the
    // flag again; in this code only a successful SetRawData does.
    FReady = false;
    return;
  }
  if (!FReady) RaiseHvError(THvErrorCode::seStorageNoSet);  // no storage to load from
}

void THvCertificate::CheckReady() {
  // For a certificate that is not ready this call already raises seStorageNoSet, so that is the
  // code callers see. The check after it covers a ready flag without a parsed tree.
  SetReady(true);
  if (!FReady || !FASN1Compiler) RaiseHvError(THvErrorCode::seCertificateNotReady);
}

// The caller holds the lock. References handed out by Field, IssuerName, SubjectName,
// SignatureAlgorithm, Extensions and Key die here, so none may be kept across a change of the
// octets. FRawData is left to the caller.
void THvCertificate::ClearParsed() {
  FReady = false;
  FIssuerRDN.reset();
  FSubjectRDN.reset();
  FExtensions.reset();
  FExtensionsError.reset();
  FSignatureAlgorithm.reset();
  FKey.reset();
  FASN1Compiler.reset();
}

void THvCertificate::SetRawData(const Bytes& data) {
  std::lock_guard lock(FLock);
  // Cleared before anything can fail, so a refused input never leaves the fields of the previous
  // certificate readable. The refused octets themselves do stay in FRawData.
  ClearParsed();
  FRawData = data;
  if (data.empty()) RaiseHvError(THvErrorCode::seWrongCertContext);
  auto compiler = std::make_unique<THvASN1Compiler>();
  bool matched = false;
  try {
    matched = compiler->Parse(kCertificateTemplate, FRawData);
  } catch (const EHvError&) {
    // A parse error and a plain mismatch with the template are reported alike, as
    // seWrongCertContext.
    matched = false;
  }
  if (!matched) RaiseHvError(THvErrorCode::seWrongCertContext);
  // The tree is installed only after a full match and the flag is set last, so a ready certificate
  // has a tree.
  FASN1Compiler = std::move(compiler);
  FReady = true;
}

// The password is accepted but not used. The file is opened as binary, so DER octets arrive
// unchanged.
void THvCertificate::ImportFrom(const std::string& fileName, std::string_view) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw EHvError::CreateFmt("Cannot open file \"%s\"", {fileName}, THvErrorCode::seObjectNotFound);
  ImportFrom(Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()));
}

void THvCertificate::ImportFrom(const Bytes& data) {
  std::optional<Bytes> der = FindPemBlock(data, "CERTIFICATE");
  // The second label needs its own search: "-----BEGIN X509 CERTIFICATE-----" does not contain
  // "-----BEGIN CERTIFICATE-----". Data with neither block is taken as DER.
  if (!der) der = FindPemBlock(data, "X509 CERTIFICATE");
  SetRawData(der ? *der : data);
}

Bytes THvCertificate::ExportTo(THvCertificateEncoding encoding) const {
  std::lock_guard lock(FLock);
  if (!FReady) RaiseHvError(THvErrorCode::seCertificateNotReady);
  return encoding == THvCertificateEncoding::cfPEM ? MakePemBlock(FRawData, "CERTIFICATE") : FRawData;
}

void THvCertificate::ExportTo(const std::string& fileName, THvCertificateEncoding encoding) const {
  // Encoded before the file is opened: a certificate that is not ready raises here, and an
  // existing file is not truncated.
  const Bytes out = ExportTo(encoding);
  std::ofstream file(fileName, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // One check serves both failures, since writing to a stream that did not open leaves it in the
  // failed state.
  if (!file) throw EHvError::CreateFmt("Cannot write file \"%s\"", {fileName}, THvErrorCode::seStreamReadError);
}

void THvCertificate::Assign(const THvCertificate& source) {
  if (&source == this) return;
  Bytes data;
  bool ready;
  {
    // The source's lock is released before this object's own is taken. Holding both could deadlock
    // two threads that assign a pair of certificates to each other.
    std::lock_guard lock(source.FLock);
    data = source.FRawData;
    ready = source.FReady;
  }
  std::lock_guard lock(FLock);
  if (ready) {
    // Only octets are carried over and parsed anew. A private key set on the source does not come
    // along, and this certificate keeps its own name and list.
    SetRawData(data);
  } else {
    ClearParsed();
    FRawData.clear();
  }
}

bool THvCertificate::Equals(THvCertificate& other) {
  CheckReady();
  other.CheckReady();
  // Compares the whole encoding, so two certificates for the same subject and key still differ
  // when, say, their serial numbers do.
  return FRawData == other.GetRawData();
}

Bytes THvCertificate::GetFingerprint(THvHashAlgorithm hash) {
  CheckReady();
  // The digest covers the complete DER, signature included, so the result does not depend on
  // whether the certificate was imported as PEM or DER.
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
  // Looked up even when the cache is filled, because Field also refuses a certificate that is no
  // longer ready.
  THvLexemInfo& node = Field(field);
  if (!cache) {
    auto name = std::make_unique<THvDistinguishedName>();
    name->Parse(&node);
    // Stored only after Parse succeeded: a name that fails to parse leaves the cache empty and is
    // tried again on the next call.
    cache = std::move(name);
  }
  return *cache;
}

const THvDistinguishedName& THvCertificate::IssuerName() { return ParsedName(FIssuerRDN, "Issuer"); }
const THvDistinguishedName& THvCertificate::SubjectName() { return ParsedName(FSubjectRDN, "Subject"); }

namespace {

std::string DisplayName(const THvDistinguishedName& name) {
  // The order of this list decides, not the order in the name: for O=Acme, CN=host the result is
  // "host", although O comes first.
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
  // Reads the identifier inside TBSCertificate, which is part of the octets the signature covers.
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
  // The encoded number is one less than the version: 2 means version 3. The field is left out for
  // version 1, so a null node gives 1.
  return v.IsNull() ? 1 : static_cast<int>(v.AsInteger() + 1);
}

const THvExtensions& THvCertificate::Extensions() {
  std::lock_guard lock(FLock);
  THvLexemInfo& list = Field("Extensions");
  // Unlike the names, a failed decode is kept: the octets cannot change without ClearParsed, which
  // also drops this error.
  if (FExtensionsError) throw *FExtensionsError;
  if (FExtensions) return *FExtensions;
  auto extensions = std::make_unique<THvExtensions>();
  try {
    for (int i = 0; i < list.ValueCount(); ++i) {
      const THvLexemInfo& e = list.Values(i);
      // The flag is optional in the encoding; when absent the extension counts as not critical.
      const THvLexemInfo& critical = e.ValueByName("Critical");
      extensions->Add(THvCertificateExtension::CreateFor(e.ValueByName("ExtnID").AsOID(),
                                                         e.ValueByName("ExtnValue").AsBytes(),
                                                         !critical.IsNull() && critical.AsBoolean()));
    }
  } catch (const EHvError& error) {
    // A certificate whose extensions cannot be read stays so: never a partial list.
    FExtensionsError = error.ErrorCode() == THvErrorCode::seWrongCertContext ? error
                                                                              : EHvError(THvErrorCode::seWrongCertContext);
    // Throws the stored error, so the first use and later ones fail with the same code,
    // seWrongCertContext.
    throw *FExtensionsError;
  }
  FExtensions = std::move(extensions);
  return *FExtensions;
}

std::string THvCertificate::SubjectKeyIdentifier() {
  // Raises when the extensions cannot be read; the empty text means only that this extension is
  // absent.
  const auto* id = Extensions().Find<THvCertSubjectKeyIdExtension>();
  return id ? id->SubjectKeyIdentifier : std::string();
}

THvASN1AlgorithmIdentifier THvCertificate::PublicKeyAlgorithm() {
  THvASN1AlgorithmIdentifier id;
  // "Algorithm" is looked up below SubjectPublicKeyInfo, because the template uses that name for
  // the signature algorithms too.
  id.Parse(Field("SubjectPublicKeyInfo").LexemByName("Algorithm"));
  return id;
}

Bytes THvCertificate::PublicKeyBits() { return Field("SubjectPublicKey").AsBytes(); }
Bytes THvCertificate::SignedData() { return Field("TBSCertificate").EncodedData(); }
Bytes THvCertificate::SignatureValue() { return Field("SignatureValue").AsBytes(); }

THvKey& THvCertificate::Key() {
  // The storage first: its lock comes before the certificate's.
  bool made;
  {
    std::lock_guard lock(FLock);
    made = FKey && FKey->Ready();
  }
  // Called with this certificate's lock released. Taking the storage's lock while holding it would
  // reverse the lock order and could deadlock. The lookup is skipped when a ready key is already
  // cached.
  std::unique_ptr<THvKey> stored = made ? nullptr : StoredPrivateKey();
  std::lock_guard lock(FLock);
  CheckReady();
  // The state is examined again, since another thread may have made or replaced the key while the
  // lock was free. If a ready key is there now, the stored one just fetched is dropped.
  if (FKey && !FKey->Ready()) FKey.reset();
  if (!FKey) {
    const THvASN1AlgorithmIdentifier algorithm = PublicKeyAlgorithm();
    const std::string& oid = algorithm.Algorithm().Value();
    // The public key is built even when a stored key was found, because the stored one is accepted
    // only by comparison with it. An unsupported algorithm therefore raises in both cases.
    auto key = std::make_unique<THvKey>();
    const Bytes bits = PublicKeyBits();
    // RSA needs the key octets alone; DSA and EC also need the domain parameters or curve from the
    // algorithm identifier.
    if (oid == "1.2.840.113549.1.1.1" || oid == "1.2.840.113549.1.1") key->LoadRSAPublicKey(bits);
    else if (oid == "1.2.840.10040.4.1") key->LoadDSAFromParts(bits, algorithm.Parameters());
    else if (oid == "1.2.840.10045.2.1") key->LoadECFromParts(bits, algorithm.Parameters());
    else RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
    // A stored key that is not this certificate's is no key of it.
    FKey = stored && stored->Equals(*key) ? std::move(stored) : std::move(key);
  }
  return *FKey;
}

std::unique_ptr<THvKey> THvCertificate::StoredPrivateKey() const {
  // Both getters take and release the lock themselves, so none is held here when the storage is
  // called. A certificate outside a list, or without a name, has no stored key.
  THvCertificateList* list = CertificateList();
  const std::string name = CertName();
  if (!list || name.empty()) return nullptr;
  return list->Storage().CertificatePrivateKey(name);
}

void THvCertificate::SetPrivateKey(const THvKey& key) {
  THvKey& current = Key();
  if (!key.Ready() || !key.IsPrivate() || !key.Equals(current)) RaiseHvError(THvErrorCode::seCertKeyCannotBeChanged);
  // The storage comes first: if it raises, FKey has not been touched yet. A certificate whose key
  // is already private skips this step and only replaces the key in memory.
  if (!current.IsPrivate())
    if (THvCertificateList* list = CertificateList(); list && !CertName().empty())
      list->Storage().AttachCertificatePrivateKey(CertName(), key);
  std::lock_guard lock(FLock);
  auto copy = std::make_unique<THvKey>();
  copy->Assign(key);
  // Keeps a copy, so the caller's key stays its own. The old key object is deleted here, which
  // ends any reference obtained earlier from Key().
  FKey = std::move(copy);
}

std::string THvCertificate::CertName() const {
  std::lock_guard lock(FLock);
  return FCertName;
}

void THvCertificate::SetCertName(const std::string& value) {
  if (value == CertName()) return;
  if (THvCertificateList* list = CertificateList()) {
    // Inside a list the rename is left to the list, and FCertName is not set here. The
    // certificate's lock is not held during the call.
    list->RenameCertificate(*this, value);
    return;
  }
  std::lock_guard lock(FLock);
  FCertName = value;
}

THvCertificateList* THvCertificate::CertificateList() const {
  std::lock_guard lock(FLock);
  return FCertificateList;
}

Bytes THvCertificate::Sign(const Bytes& data, THvHashAlgorithm hash, THvPaddingMode padding) {
  return Key().Sign(data, hash, padding);
}
Bytes THvCertificate::SignHash(const Bytes& hash, THvHashAlgorithm hashAlg, THvPaddingMode padding) {
  return Key().SignHash(hash, hashAlg, padding);
}
bool THvCertificate::VerifySign(const Bytes& data, const Bytes& signature, THvPaddingMode padding,
                                THvHashAlgorithm hash) {
  // The argument order changes: padding then hash in this class, hash then padding in the key's
  // method. VerifyHashSign below does the same.
  return Key().VerifySign(data, signature, hash, padding);
}
bool THvCertificate::VerifyHashSign(const Bytes& hash, const Bytes& signature, THvPaddingMode padding,
                                    THvHashAlgorithm hashAlg) {
  return Key().VerifyHashSign(hash, signature, hashAlg, padding);
}
// pmPKCS2 is the padding for encryption; certificate signatures are checked with pmPKCS1.
Bytes THvCertificate::Encrypt(const Bytes& data) { return Key().Encrypt(data, THvPaddingMode::pmPKCS2); }
Bytes THvCertificate::Decrypt(const Bytes& data) { return Key().Decrypt(data, THvPaddingMode::pmPKCS2); }

namespace {

// One signature algorithm and the digest its identifier fixes. The identifier alone selects the
// row, so it must occur once in the table.
struct TSignatureRow {
  std::string_view OId;
  THvHashAlgorithm Hash;
};

// The signature algorithms a certificate may carry, with their hash.
constexpr TSignatureRow kSignatureHashes[] = {
    {"1.2.840.113549.1.1.5", THvHashAlgorithm::haSHA1},       {"1.2.840.10040.4.3", THvHashAlgorithm::haSHA1},
    {"1.2.840.10045.4.1", THvHashAlgorithm::haSHA1},          {"1.2.840.113549.1.1.11", THvHashAlgorithm::haSHA2_256},
    {"2.16.840.1.101.3.4.3.2", THvHashAlgorithm::haSHA2_256}, {"1.2.840.10045.4.3.2", THvHashAlgorithm::haSHA2_256},
    {"1.2.840.113549.1.1.14", THvHashAlgorithm::haSHA2_224},  {"2.16.840.1.101.3.4.3.1", THvHashAlgorithm::haSHA2_224},
    {"1.2.840.10045.4.3.1", THvHashAlgorithm::haSHA2_224},    {"1.2.840.113549.1.1.13", THvHashAlgorithm::haSHA2_512},
    {"1.2.840.10045.4.3.4", THvHashAlgorithm::haSHA2_512},    {"1.2.840.113549.1.1.12", THvHashAlgorithm::haSHA2_384},
    {"1.2.840.10045.4.3.3", THvHashAlgorithm::haSHA2_384},    {"1.2.840.113549.1.1.4", THvHashAlgorithm::haMD5},
    {"1.2.840.113549.1.1.3", THvHashAlgorithm::haMD4},        {"1.2.840.113549.1.1.2", THvHashAlgorithm::haMD2},
};
// Kept out of the table because this identifier does not fix a digest: for RSASSA-PSS the digest
// is given in the parameters.
constexpr std::string_view kPSSOId = "1.2.840.113549.1.1.10";

// Collisions can be made for these digests: a signature over one proves nothing.
std::string_view BrokenDigestName(THvHashAlgorithm hash) {
  // An empty result means the digest is not refused. SHA-1 is not in this list, so its signatures
  // are still checked.
  switch (hash) {
    case THvHashAlgorithm::haMD5: return "MD5";
    case THvHashAlgorithm::haMD4: return "MD4";
    case THvHashAlgorithm::haMD2: return "MD2";
    default: return {};
  }
}

}  // namespace

std::string_view THvCertificate::RefusedSignatureDigest() {
  const std::string& oid = SignatureAlgorithm().Algorithm().Value();
  for (const TSignatureRow& row : kSignatureHashes)
    if (row.OId == oid) return BrokenDigestName(row.Hash);
  // Empty also for RSASSA-PSS and for unknown algorithms, so an empty answer does not say that the
  // signature can be verified.
  return {};
}

bool THvCertificate::VerifySignature(THvCertificate& issuer) {
  const THvASN1AlgorithmIdentifier& algorithm = SignatureAlgorithm();
  const std::string& oid = algorithm.Algorithm().Value();
  const Bytes data = SignedData();
  const Bytes signature = SignatureValue();
  // May raise instead of answering, for example when the issuer's key algorithm is not supported.
  THvKey& key = issuer.Key();
  if (oid == kPSSOId) {
    THvPSSParams params;
    // Without parameters the defaults of THvPSSParams apply.
    if (!algorithm.Parameters().empty()) params.Decode(algorithm.Parameters());
    // Works on a copy, because the parameters are set on the key object and the issuer's cached
    // key is shared with its other users.
    THvKey pssKey;
    pssKey.Assign(key);
    pssKey.PSSParams().Assign(&params);
    return pssKey.VerifySign(data, signature, params.HashAlgorithm, THvPaddingMode::pmPSS);
  }
  for (const TSignatureRow& row : kSignatureHashes) {
    if (row.OId != oid) continue;
    // A refused digest is an answer, false, which VerifyCertificate records as csInvalidSignature.
    // An algorithm found in no row is an error and raises below.
    if (!BrokenDigestName(row.Hash).empty()) return false;
    return key.VerifySign(data, signature, row.Hash, THvPaddingMode::pmPKCS1);
  }
  RaiseHvError(THvErrorCode::seInvalidHashAlgorithm);
}

namespace {

// Whole seconds: a time read from the certificate and the clock's time of the
// same second must compare equal, whatever the rounding of each day fraction.
int64_t Seconds(TDateTime value) { return std::llround((value - 25569.0) * 86400.0); }

}  // namespace

bool THvCertificate::IsValidAt(TDateTime utcNow) {
  // 25569 is the day number of 1970-01-01, so 25570.5 becomes 1.5 * 86400 = 129600 seconds.
  const int64_t now = Seconds(utcNow);
  // Both ends count as valid: with NotAfter at 12:00:00 the certificate is valid in that second
  // and no longer at 12:00:01.
  return Seconds(NotBeforeUTC()) <= now && now <= Seconds(NotAfterUTC());
}

void THvCertificate::VerifyOwnFields(THvCertificateStatusSet& statusSet) {
  using S = THvCertificateStatus;
  // csExpired also stands for a certificate that is not valid yet. Findings are only added, never
  // cleared, so the caller starts with an empty set; expired (4) and csOtherError (2) together
  // give 6.
  if (!IsValidAt(UtcNow())) statusSet |= StatusBit(S::csExpired);
  for (int i = 0; i < Extensions().Count(); ++i) {
    const THvCertificateExtension& e = *Extensions().Items(i);
    // An extension that could not be decoded matters only when it is critical; others are passed
    // over. Unreadable extensions as a whole make Extensions() raise instead.
    if (e.Critical() && !e.IsDecoded()) statusSet |= StatusBit(S::csOtherError);
  }
}

void THvCertificate::VerifyCertificate(THvCertificate* parent, THvCertificateStatusSet& statusSet) {
  using S = THvCertificateStatus;
  VerifyOwnFields(statusSet);
  if (parent == nullptr) {
    // Without a parent, a certificate issued by another name gets only its own checks. No bit
    // records that its signature was not examined, so the caller has to take care of the missing
    // issuer.
    if (!NamesMatch(IssuerName(), SubjectName())) return;
    parent = this;
  }
  if (!NamesMatch(IssuerName(), parent->SubjectName())) statusSet |= StatusBit(S::csIssuerNotEqualSubject);
  const THvExtensions& parentExtensions = parent->Extensions();
  bool hasBasicConstraints = false;
  for (int i = 0; i < parentExtensions.Count(); ++i) {
    const THvCertificateExtension* e = parentExtensions.Items(i);
    if (const auto* bc = dynamic_cast<const THvCertBasicConstraintsExtension*>(e)) {
      hasBasicConstraints = true;
      // The two extensions differ when absent: a parent without basic constraints is a finding
      // (see below the loop), a parent without key usage is not.
      if (!bc->CertificateAuthority) statusSet |= StatusBit(S::csInvalidBasicConstraints);
    } else if (const auto* ku = dynamic_cast<const THvCertKeyUsageExtension*>(e)) {
      if (!ku->Has(THvKeyUsageFlag::kfKeyCertSign)) statusSet |= StatusBit(S::csInvalidKeyUsage);
    }
  }
  if (!hasBasicConstraints) statusSet |= StatusBit(S::csInvalidBasicConstraints);
  // Done last because it can raise; the findings collected so far are then already in statusSet.
  if (!VerifySignature(*parent)) statusSet |= StatusBit(S::csInvalidSignature);
}

namespace {

// A text value folded for comparison: ASCII case ignored, blanks trimmed and runs of them made one.
std::string FoldedText(const THvASN1Attribute& a) {
  std::string out;
  for (char c : a.AsString()) {
    // Drops leading blanks and all but the first of a run; the one blank that may remain at the
    // end is removed after the loop. "  Acme   CORP " becomes "acme corp". Letters outside ASCII
    // are compared as they are.
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool IsText(THvASN1DataType t) {
  using DT = THvASN1DataType;
  return t == DT::dtUTF8String || t == DT::dtPrintableString || t == DT::dtTeletexString || t == DT::dtIA5String ||
         t == DT::dtBMPString || t == DT::dtUniversalString;
}

bool AttributesMatch(const THvASN1Attribute& a, const THvASN1Attribute& b) {
  // Two text values match across string types, such as PrintableString against UTF8String. If
  // either is not text, the attributes have to be equal as Equals defines it.
  if (IsText(a.ASN1DataType()) && IsText(b.ASN1DataType())) return FoldedText(a) == FoldedText(b);
  return a.Equals(b);
}

bool RelativeNamesMatch(const THvRelativeDistinguishedName& a, const THvRelativeDistinguishedName& b) {
  // A relative name is a set, so the order of its attributes does not matter; the loop looks for a
  // partner for each attribute of `a`.
  if (a.Count() != b.Count()) return false;
  for (int i = 0; i < a.Count(); ++i) {
    bool found = false;
    for (int k = 0; k < b.Count() && !found; ++k)
      found = a.Items(i).OId().Value() == b.Items(k).OId().Value() && AttributesMatch(a.Items(i), b.Items(k));
    if (!found) return false;
  }
  return true;
}

}  // namespace

bool NamesMatch(const THvDistinguishedName& a, const THvDistinguishedName& b) {
  if (a.Count() != b.Count()) return false;
  // Here the order does count: O=Acme, CN=host does not match CN=host, O=Acme. Two names without
  // any parts match.
  for (int i = 0; i < a.Count(); ++i)
    if (!RelativeNamesMatch(a.Items(i), b.Items(i))) return false;
  return true;
}

TDateTime UtcNow() {
  // Half a day after the epoch, 43200 seconds, gives 25569.5. The clock is read in whole seconds,
  // which fits the comparison in IsValidAt.
  return 25569.0 + static_cast<double>(std::time(nullptr)) / 86400.0;  // days since 1899-12-30
}

}  // namespace tarnell
