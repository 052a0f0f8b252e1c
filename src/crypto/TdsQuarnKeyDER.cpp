// The stored forms of keys: SubjectPublicKeyInfo and its three key kinds, the
// private keys of PKCS #1 (RSA), SEC 1 (EC) and OpenSSL's DSA structure, and the
// SSH public-key blob.
#include <memory>

#include "crypto/SSHDataStream.h"
#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsQuarnKey.h"

namespace tarnell {

namespace {

using AA = THvAsymmetricAlgorithm;

constexpr std::string_view kRSAOId = "1.2.840.113549.1.1.1";
constexpr std::string_view kDSAOId = "1.2.840.10040.4.1";
constexpr std::string_view kECOId = "1.2.840.10045.2.1";

// The quoted names in these schemas are the keys that ValueByName looks up. One text serves both
// directions: Match fills the fields from DER, while Parse without data sets up empty fields for
// Put and Build. Renaming a field here means renaming it at its lookups too.
constexpr std::string_view kPublicKeyInfo =
    R"(SEQ {"Algorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "SubjectPublicKey" BIT})";
constexpr std::string_view kRSAPublicKey = R"(SEQ {"Modulus" INT, "PublicExponent" INT})";
constexpr std::string_view kRSAPrivateKey =
    R"(SEQ {"Version" INT, "Modulus" INT, "PublicExponent" INT, "PrivateExponent" INT, "Prime1" INT, "Prime2" INT, "Exponent1" INT, "Exponent2" INT, "Coefficient" INT})";
constexpr std::string_view kDSAParameters = R"(SEQ {"P" INT, "Q" INT, "G" INT})";
constexpr std::string_view kDSAPublicKey = R"("Y" INT)";
constexpr std::string_view kDSAPrivateKey = R"(SEQ {"Version" INT, "P" INT, "Q" INT, "G" INT, "Y" INT, "X" INT})";
constexpr std::string_view kECParameters = R"("Curve" OID)";
constexpr std::string_view kECPrivateKey =
    R"(SEQ {"Version" INT, "PrivateKey" OCTSTR, "Parameters" OPTIONAL [0] OID, "PublicKey" OPTIONAL [1] BIT})";

// Matches or raises seWrongDataFormat.
void Match(THvASN1Compiler& c, std::string_view description, const Bytes& der) {
  // A mismatch can show as a false result or as an EHvError. Both end as the one
  // seWrongDataFormat, while other exceptions, such as a failed allocation, pass through.
  bool matched = false;
  try {
    matched = c.Parse(description, der);
  } catch (const EHvError&) {
  }
  if (!matched) RaiseHvError(THvErrorCode::seWrongDataFormat);
}

// A non-negative INTEGER field.
std::unique_ptr<TBigInteger> Unsigned(const THvASN1Compiler& c, std::string_view name) {
  const THvLexemInfo& field = c.ValueByName(name);
  // The top bit of the first content octet is the sign of a DER INTEGER: 80 reads as -128, while
  // +128 is written 00 80.
  if ((field.AsBytes()[0] & 0x80) != 0) RaiseHvError(THvErrorCode::seWrongDataFormat);
  return std::make_unique<TBigInteger>(field.AsBigInteger());
}

// The schema that holds the named field must already be parsed into `c`.
void Put(THvASN1Compiler& c, std::string_view name, const TBigInteger& value) {
  c.ValueByName(name).SetAsBigInteger(value.GetBytes());
}

// Moduli above these sizes would let a peer's certificate make one signature
// check run for minutes.
constexpr int kMaxRSABits = 16384;
constexpr int kMaxDSABits = 10000;

// A modulus or prime of at least 2 that is odd, and so usable for reduction,
// and not longer than `maxBits`.
void CheckOddModulus(const TBigInteger& v, int maxBits) {
  // Length has its own error, seBadKeyData with a text. Even values and 1 give seBrokenKey, so 3
  // (binary 11, two bits) is the smallest value that passes.
  if (v.BitCount() > maxBits)
    throw EHvError::CreateFmt(HvErrorText(THvErrorCode::seBadKeyData), {"the modulus is too long"},
                              THvErrorCode::seBadKeyData);
  if (!v.IsOdd() || v.BitCount() < 2) RaiseHvError(THvErrorCode::seBrokenKey);
}

// The same, written: the parameters (a curve OID or an explicit domain) are
// given whole, their [0] wrapper included.
constexpr std::string_view kECPrivateKeyOut =
    R"(SEQ {"Version" INT, "PrivateKey" OCTSTR, "Parameters" ANY, "PublicKey" OPTIONAL [1] BIT})";

// An element inside the explicit context tag [n].
Bytes ContextWrap(uint8_t n, const Bytes& element) {
  // The tag octet is the context class (80) plus the constructed bit (20) plus `n`, so `n` must
  // stay below 31 to fit the one-octet tag form. A 10-octet curve OID element under [0] becomes A0
  // 0A followed by those 10 octets. The reserve covers the tag and a length of up to nine octets.
  Bytes out;
  out.reserve(element.size() + 10);
  out.push_back(static_cast<uint8_t>(0xA0 | n));
  PutDerLength(out, element.size());
  out.insert(out.end(), element.begin(), element.end());
  return out;
}
constexpr std::string_view kPrimeDomain =
    R"(SEQ {"Version" INT, "FieldID" SEQ {"FieldType" OID, "Prime" INT}, "Curve" SEQ {"A" OCTSTR, "B" OCTSTR}, "Base" OCTSTR, "Order" INT, "Cofactor" INT})";

// The curve's EC parameters: its OID, or for a curve outside the table (read
// from explicit parameters) the explicit prime-field domain of RFC 3279.
Bytes ECParametersDer(const THvECCryptography& curve) {
  THvASN1Compiler c;
  // The curve type alone does not decide: the table's curve of that type is built and compared
  // with this one, and only a full match may be written as an OID.
  if (THvECCryptography(curve.ECType()).Equals(curve)) {
    c.Parse(kECParameters);
    c.Root().SetAsOID(ECTypeToOid(curve.ECType()));
    return c.Build();
  }
  // The explicit form below describes prime fields only, so a binary-field curve outside the table
  // cannot be written.
  if (curve.IsGF2m()) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
  c.Parse(kPrimeDomain);
  c.ValueByName("Version").SetAsInteger(1);
  c.ValueByName("FieldType").SetAsOID("1.2.840.10045.1.1");
  Put(c, "Prime", curve.P());
  const int size = curve.Size();
  c.ValueByName("A").SetAsBytes(curve.A().GetBytes(size));
  c.ValueByName("B").SetAsBytes(curve.B().GetBytes(size));
  c.ValueByName("Base").SetAsBytes(curve.EncodePointToOctetString(curve.G()));
  Put(c, "Order", curve.N());
  // The group has p + 1 ± 2√p points, so for an order above 4√p the cofactor is
  // (p + 1) / n rounded to the nearest whole number.
  const TBigInteger points = curve.P().Add(TBigInteger(1));
  // Div_ rounds down, and the next line adds one when twice the remainder reaches the order. With
  // p = 23 and order 29, 24 / 29 gives 0 with remainder 24; 48 is not below 29, so the cofactor
  // becomes 1. With order 23 the quotient is 1 with remainder 1, and it stays 1. Without the
  // rounding, an order above p + 1 would get cofactor 0.
  TBigInteger cofactor = points.Div_(curve.N());
  if (!points.Mod_(curve.N()).Add(points.Mod_(curve.N())).Less(curve.N())) cofactor = cofactor.Add(TBigInteger(1));
  Put(c, "Cofactor", cofactor);
  return c.Build();
}

}  // namespace

// Both pointers must be set, as they are dereferenced without a test. The checks run before the
// lock and Clear, so refused values leave the previous key in place. The exponent needs at least
// two bits, which rules out 0 and 1.
void THvKey::TakeRSAPublic(std::unique_ptr<TBigInteger> n, std::unique_ptr<TBigInteger> e) {
  CheckOddModulus(*n, kMaxRSABits);
  if (e->BitCount() < 2 || e->BitCount() > kMaxRSABits) RaiseHvError(THvErrorCode::seBrokenKey);
  std::lock_guard lock(FLock);
  Clear();
  FRSAData.PublicModulus = std::move(n);
  FRSAData.PublicExponent = std::move(e);
  FAlgorithm = AA::aaRSA;
  FReady = true;
}

void THvKey::TakeDSAPublic(THvDSAData data) {
  CheckOddModulus(*data.P, kMaxDSABits);
  CheckOddModulus(*data.Q, kMaxDSABits);
  // G and Y must already be reduced modulo P. As in the RSA case, a refusal here comes before
  // Clear and leaves the old key as it was.
  if (!data.G->Less(*data.P) || !data.Y->Less(*data.P)) RaiseHvError(THvErrorCode::seBrokenKey);
  std::lock_guard lock(FLock);
  Clear();
  FDSAData = std::move(data);
  FAlgorithm = AA::aaDSA;
  FReady = true;
}

void THvKey::TakeECPublic(THvECType type, const Bytes& point) {
  THvECData data;
  data.ECCryptography = std::make_unique<THvECCryptography>(type);
  // The point is decoded into a local record, so a malformed one raises before the present key is
  // touched.
  data.ECCryptography->DecodePointFromOctetString(point, 0, static_cast<int>(point.size()), data.PublicPoint);
  // Each multiple of the point at infinity is infinity again, so it cannot serve as a public key.
  if (data.PublicPoint.IsInfinity()) RaiseHvError(THvErrorCode::seWrongECPointFormat);
  std::lock_guard lock(FLock);
  Clear();
  FECData = std::move(data);
  FAlgorithm = AA::aaEC;
  FReady = true;
}

void THvKey::LoadRSAPublicKey(const Bytes& der) {
  THvASN1Compiler c;
  Match(c, kRSAPublicKey, der);
  TakeRSAPublic(Unsigned(c, "Modulus"), Unsigned(c, "PublicExponent"));
}

void THvKey::LoadDSAFromParts(const Bytes& publicKeyDer, const Bytes& parametersDer) {
  THvASN1Compiler params, y;
  Match(params, kDSAParameters, parametersDer);
  Match(y, kDSAPublicKey, publicKeyDer);
  // The initialisers follow the member order X, G, P, Q, Y of THvDSAData, not the DER order P, Q,
  // G. X stays null because only the public half is known.
  TakeDSAPublic(THvDSAData{nullptr, Unsigned(params, "G"), Unsigned(params, "P"), Unsigned(params, "Q"),
                           Unsigned(y, "Y")});
}

void THvKey::LoadECFromParts(const Bytes& point, const Bytes& parametersDer) {
  THvASN1Compiler params;
  bool named = false;
  // Match is not used here because its error would be seWrongDataFormat. Parameters that are not a
  // plain curve OID, such as an explicit domain, are reported as seUnknownECParametersFormat.
  try {
    named = params.Parse(kECParameters, parametersDer);
  } catch (const EHvError&) {
  }
  if (!named) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
  TakeECPublic(OidToECType(params.Root().AsOID()), point);
}

void THvKey::SetSSHBlob(const Bytes& blob) {
  TSSH2DataReader reader(blob);
  auto text = [&reader] {
    const Bytes b = reader.ReadString();
    return std::string(b.begin(), b.end());
  };
  auto next = [&reader] { return std::make_unique<TBigInteger>(reader.ReadMPInt()); };
  // Nothing may follow the key.
  auto end = [&reader] {
    // Each branch calls this after its last read and before the Take method, so a blob with extra
    // octets does not replace the present key.
    if (reader.Rest() != 0) RaiseHvError(THvErrorCode::seWrongDataFormat);
  };
  const std::string type = text();
  if (type == "ssh-rsa") {
    // The blob holds e before n. The reads must be separate statements: C++ does not fix the order
    // in which call arguments are evaluated, so two next() calls inside the call could swap the
    // numbers.
    auto e = next();
    auto n = next();
    end();
    TakeRSAPublic(std::move(n), std::move(e));
  } else if (type == "ssh-dss") {
    THvDSAData data;
    // The reads follow the order in the blob: P, Q, G, Y.
    data.P = next();
    data.Q = next();
    data.G = next();
    data.Y = next();
    end();
    TakeDSAPublic(std::move(data));
  } else if (type.rfind("ecdsa-sha2-", 0) == 0) {
    const std::string curve = text();
    const Bytes point = reader.ReadString();
    end();
    // The curve is named twice, in the key type and in a string of its own, and both must agree.
    // The prefix "ecdsa-sha2-" has 11 characters, so "ecdsa-sha2-nistp256" leaves "nistp256" to
    // compare.
    if (curve != type.substr(11)) RaiseHvError(THvErrorCode::seWrongDataFormat);
    // The initial value already covers nistp256, so the last test below only has to refuse other
    // names.
    THvECType ec = THvECType::secp256r1;
    if (curve == "nistp384") ec = THvECType::secp384r1;
    else if (curve == "nistp521") ec = THvECType::secp521r1;
    else if (curve != "nistp256") RaiseHvError(THvErrorCode::seUnknownEllipticCurveId);
    TakeECPublic(ec, point);
  } else {
    RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
  }
}

void THvKey::ImportPublicKeyInfo(const Bytes& der) {
  THvASN1Compiler c;
  Match(c, kPublicKeyInfo, der);
  THvASN1AlgorithmIdentifier id;
  id.Parse(c.Root().LexemByName("Algorithm"));
  // For RSA and DSA these octets are DER again and go through another schema; for EC they are the
  // encoded point itself.
  const Bytes bits = c.ValueByName("SubjectPublicKey").AsBytes();
  const std::string& oid = id.Algorithm().Value();
  // The bare PKCS #1 arc, without its last component, is also taken as RSA. The RSA branch does
  // not look at the parameters.
  if (oid == kRSAOId || oid == "1.2.840.113549.1.1") LoadRSAPublicKey(bits);
  else if (oid == kDSAOId) LoadDSAFromParts(bits, id.Parameters());
  else if (oid == kECOId) LoadECFromParts(bits, id.Parameters());
  else RaiseHvError(THvErrorCode::seInvalidPublicKeyAlgorithm);
}

Bytes THvKey::ExportPublicKeyInfo() const {
  CheckReady();
  std::lock_guard lock(FLock);
  THvASN1Compiler key, info;
  info.Parse(kPublicKeyInfo);
  // "Algorithm" names both this inner sequence and the OID within it, so the OID and the
  // parameters are set through the sequence and not from the root.
  THvLexemInfo& algorithm = info.Root().LexemByName("Algorithm");
  Bytes bits;
  switch (FAlgorithm) {
    case AA::aaRSA: {
      algorithm.ValueByName("Algorithm").SetAsOID(kRSAOId);
      // 05 00 is the DER NULL that an RSA algorithm identifier carries as its parameters.
      algorithm.ValueByName("Parameters").SetEncodedData(Bytes{0x05, 0x00});
      key.Parse(kRSAPublicKey);
      Put(key, "Modulus", *FRSAData.PublicModulus);
      Put(key, "PublicExponent", *FRSAData.PublicExponent);
      bits = key.Build();
      break;
    }
    case AA::aaDSA: {
      algorithm.ValueByName("Algorithm").SetAsOID(kDSAOId);
      THvASN1Compiler params;
      params.Parse(kDSAParameters);
      Put(params, "P", *FDSAData.P);
      Put(params, "Q", *FDSAData.Q);
      Put(params, "G", *FDSAData.G);
      algorithm.ValueByName("Parameters").SetEncodedData(params.Build());
      key.Parse(kDSAPublicKey);
      Put(key, "Y", *FDSAData.Y);
      bits = key.Build();
      break;
    }
    default: {
      const THvECCryptography& curve = *FECData.ECCryptography;
      algorithm.ValueByName("Algorithm").SetAsOID(kECOId);
      algorithm.ValueByName("Parameters").SetEncodedData(ECParametersDer(curve));
      // The point goes into the BIT STRING as it is, without a DER layer, which is what
      // LoadECFromParts expects on the way back.
      bits = curve.EncodePointToOctetString(FECData.PublicPoint);
    }
  }
  info.ValueByName("SubjectPublicKey").SetAsBytes(bits);
  return info.Build();
}

// The caller names the algorithm; it is not detected from the data. Any value other than RSA or
// DSA is read as an EC key.
void THvKey::ImportPrivateKey(const Bytes& der, THvAsymmetricAlgorithm algorithm) {
  THvASN1Compiler c;
  if (algorithm == AA::aaRSA) {
    Match(c, kRSAPrivateKey, der);
    THvRSAData r;
    r.PublicModulus = Unsigned(c, "Modulus");
    r.PublicExponent = Unsigned(c, "PublicExponent");
    r.D = Unsigned(c, "PrivateExponent");
    r.P = Unsigned(c, "Prime1");
    r.Q = Unsigned(c, "Prime2");
    r.Qinv = Unsigned(c, "Coefficient");
    TakeRSAPrivate(std::move(r));  // the stored exponents of the primes are never trusted
  } else if (algorithm == AA::aaDSA) {
    Match(c, kDSAPrivateKey, der);
    TakeDSAPrivate(THvDSAData{Unsigned(c, "X"), Unsigned(c, "G"), Unsigned(c, "P"), Unsigned(c, "Q"), Unsigned(c, "Y")});
  } else {
    Match(c, kECPrivateKey, der);
    const THvLexemInfo& curveId = c.ValueByName("Parameters");
    // The schema lets the curve be absent, but this method has no other source for it, so a key
    // without it is refused.
    if (curveId.IsNull()) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
    // The stored public point is not read; TakeECPrivate computes it from the scalar.
    TakeECPrivate(std::make_unique<THvECCryptography>(OidToECType(curveId.AsOID())), c.ValueByName("PrivateKey").AsBytes());
  }
}

void THvKey::TakeRSAPrivate(THvRSAData r) {
  if (!r.PublicModulus || !r.PublicExponent || !r.D || !r.P || !r.Q || !r.Qinv) RaiseHvError(THvErrorCode::seBrokenKey);
  for (const auto* v : {&r.PublicModulus, &r.P, &r.Q}) CheckOddModulus(**v, kMaxRSABits);
  if (r.PublicExponent->BitCount() < 2 || r.PublicExponent->BitCount() > kMaxRSABits)
    RaiseHvError(THvErrorCode::seBrokenKey);
  // A damaged file or a wrong password must never load as a key that signs wrongly.
  if (!r.P->Mul(*r.Q).Equal(*r.PublicModulus)) RaiseHvError(THvErrorCode::seBrokenKey);
  const TBigInteger one(1);
  // Testing e·d = 1 modulo p-1 and q-1 separately accepts D in either usual form. For p = 11, q =
  // 5, e = 3, D may be 27 (reduced modulo 40) or 7 (modulo 20): both leave 7 modulo 10 and 3
  // modulo 4, and 21 mod 10 and 9 mod 4 are both 1.
  for (const auto* prime : {&r.P, &r.Q}) {
    const TBigInteger order = (*prime)->Minus(one);
    if (!r.PublicExponent->Mul(r.D->Mod_(order)).Mod_(order).Equal(one)) RaiseHvError(THvErrorCode::seBrokenKey);
  }
  std::lock_guard lock(FLock);
  Clear();
  FRSAData = std::move(r);
  // CompleteRSAData works on the members, so the values must be installed first. A failure
  // therefore comes after the old key is gone, and the second Clear keeps a half-filled key from
  // remaining. FReady is set only once it has succeeded.
  try {
    CompleteRSAData();
  } catch (...) {
    Clear();
    throw;
  }
  FAlgorithm = AA::aaRSA;
  FReady = true;
}

void THvKey::TakeDSAPrivate(THvDSAData d) {
  if (!d.X || !d.G || !d.P || !d.Q) RaiseHvError(THvErrorCode::seBrokenKey);
  CheckOddModulus(*d.P, kMaxDSABits);
  CheckOddModulus(*d.Q, kMaxDSABits);
  // X must lie in 1..Q-1; zero would make Y equal to 1.
  if (!d.G->Less(*d.P) || d.X->IsZero() || !d.X->Less(*d.Q)) RaiseHvError(THvErrorCode::seBrokenKey);
  // Y is computed even when one was stored, so the two can be compared. With P = 23, G = 4 and X =
  // 3, 64 mod 23 gives 18: a missing Y becomes 18, and a stored Y other than 18 is seBrokenKey.
  const TBigInteger y = d.G->ModPow(*d.X, *d.P);
  if (!d.Y) d.Y = std::make_unique<TBigInteger>(y);
  else if (!d.Y->Equal(y)) RaiseHvError(THvErrorCode::seBrokenKey);
  std::lock_guard lock(FLock);
  Clear();
  FDSAData = std::move(d);
  FAlgorithm = AA::aaDSA;
  FReady = true;
}

void THvKey::TakeECPrivate(std::unique_ptr<THvECCryptography> curve, const Bytes& scalar) {
  auto d = std::make_unique<TBigInteger>(scalar);
  // A scalar of 0 or of the order itself would give the point at infinity, so only 1..n-1 passes.
  if (d->IsZero() || !d->Less(curve->N())) RaiseHvError(THvErrorCode::seBrokenKey);
  THvECPoint q;
  // The multiplication uses `curve` and `d` before they are moved into the key below, and runs
  // before Clear, so an exception here leaves the old key in place.
  curve->MulPointSecret(curve->G(), *d, q);
  std::lock_guard lock(FLock);
  Clear();
  FECData.ECCryptography = std::move(curve);
  FECData.PrivateKoef = std::move(d);
  FECData.PublicPoint = std::move(q);
  FAlgorithm = AA::aaEC;
  FReady = true;
}

Bytes THvKey::ExportPrivateKey() const {
  CheckReady();
  if (!IsPrivate()) RaiseHvError(THvErrorCode::seKeyNotPrivate);
  std::lock_guard lock(FLock);
  THvASN1Compiler c;
  if (FAlgorithm == AA::aaRSA) {
    c.Parse(kRSAPrivateKey);
    c.ValueByName("Version").SetAsInteger(0);
    const THvRSAData& r = FRSAData;
    Put(c, "Modulus", *r.PublicModulus);
    Put(c, "PublicExponent", *r.PublicExponent);
    Put(c, "PrivateExponent", *r.D);
    Put(c, "Prime1", *r.P);
    Put(c, "Prime2", *r.Q);
    // DP and DQ are the values computed by CompleteRSAData, not those of an imported file. They
    // belong to P and Q in their present order, which can differ from the file's when the primes
    // were swapped to fit Qinv.
    Put(c, "Exponent1", *r.DP);
    Put(c, "Exponent2", *r.DQ);
    Put(c, "Coefficient", *r.Qinv);
  } else if (FAlgorithm == AA::aaDSA) {
    c.Parse(kDSAPrivateKey);
    c.ValueByName("Version").SetAsInteger(0);
    const THvDSAData& d = FDSAData;
    Put(c, "P", *d.P);
    Put(c, "Q", *d.Q);
    Put(c, "G", *d.G);
    Put(c, "Y", *d.Y);
    Put(c, "X", *d.X);
  } else {
    const THvECCryptography& curve = *FECData.ECCryptography;
    c.Parse(kECPrivateKeyOut);
    c.ValueByName("Version").SetAsInteger(1);
    // The length comes from the group order, not from the scalar, so a small scalar does not
    // shorten the field. For a 521-bit order it is (521 + 7) / 8 = 66 octets.
    c.ValueByName("PrivateKey").SetAsBytes(FECData.PrivateKoef->GetBytes((curve.N().BitCount() + 7) / 8));
    // The output schema has a plain ANY here, so the [0] tag has to be part of the octets handed
    // over.
    c.ValueByName("Parameters").SetEncodedData(ContextWrap(0, ECParametersDer(curve)));
    c.ValueByName("PublicKey").SetAsBytes(curve.EncodePointToOctetString(FECData.PublicPoint));
  }
  return c.Build();
}

}  // namespace tarnell
