// Reading key files: the format is found from the data. Text forms: PuTTY
// (version 2, its MAC verified), the OpenSSH one-line public key, the PEM blocks
// of RSA, DSA and EC keys (OpenSSL's encryption too), PKCS #8 plain and
// encrypted (PBES2 with PBKDF2, PBES1), SubjectPublicKeyInfo, the RFC 4716 public
// key and the IETF SSH2 private key (OpenSSH's own private-key format is
// recognised and refused by name). Binary forms: DER of those structures and
// CryptoAPI key blobs. Every reader ends with a key that was checked to be
// consistent, so a wrong password or a damaged file never loads a wrong key.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>

#include "core/KdBase64.h"
#include "crypto/SSHDataStream.h"
#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsQuarnKeyFile.h"
#include "crypto/TdsQuarnStorage.h"

namespace tarnell {

namespace {

using AA = THvAsymmetricAlgorithm;

constexpr size_t kMaxKeyFile = 1u << 20;

constexpr std::string_view kRSAOId = "1.2.840.113549.1.1.1";
constexpr std::string_view kDSAOId = "1.2.840.10040.4.1";
constexpr std::string_view kECOId = "1.2.840.10045.2.1";
constexpr std::string_view kECRestrictedOId = "1.2.840.10045.2.2";
constexpr std::string_view kPrimeFieldOId = "1.2.840.10045.1.1";
constexpr std::string_view kBinaryFieldOId = "1.2.840.10045.1.2";
constexpr std::string_view kPBES2OId = "1.2.840.113549.1.5.13";
constexpr std::string_view kPBKDF2OId = "1.2.840.113549.1.5.12";
constexpr std::string_view kPBEMD5DESOId = "1.2.840.113549.1.5.3";
constexpr std::string_view kPBESHA1DESOId = "1.2.840.113549.1.5.10";

constexpr std::string_view kPrivateKeyInfo =
    R"(SEQ {"Version" INT, "PrivateKeyAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "PrivateKey" OCTSTR, "Attributes" OPTIONAL [0] IMPLICIT SET[] {ANY}})";
constexpr std::string_view kEncryptedPrivateKeyInfo =
    R"(SEQ {"EncryptionAlgorithm" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "EncryptedData" OCTSTR})";
constexpr std::string_view kPBES2Params =
    R"(SEQ {"KeyDerivationFunc" SEQ {"Kdf" OID, "KdfParams" SEQ {"Salt" OCTSTR, "Iters" INT, "KeyLength" OPTIONAL INT, "Prf" OPTIONAL SEQ {"PrfAlgorithm" OID, "PrfParams" OPTIONAL ANY}}}, "EncryptionScheme" SEQ {"Algo" OID, "IV" OCTSTR}})";
constexpr std::string_view kPBES1Params = R"(SEQ {"Salt" OCTSTR, "Iters" INT})";
constexpr std::string_view kDSAParameters = R"(SEQ {"P" INT, "Q" INT, "G" INT})";
constexpr std::string_view kDSAPrivateInteger = R"("X" INT)";
constexpr std::string_view kDSAPublicKey = R"(SEQ {"P" INT, "Q" INT, "G" INT, "Y" INT})";
constexpr std::string_view kPublicKeyInfo =
    R"(SEQ {"AlgorithmId" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "SubjectPublicKey" BIT})";
constexpr std::string_view kWrappedRSAPublicKey =
    R"(SEQ {SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "Key" OCTSTR {SEQ {"Version" INT, "Modulus" INT, "PublicExponent" INT}}})";
constexpr std::string_view kECPrivateKey =
    R"(SEQ {"Version" INT, "PrivateKey" OCTSTR, "Params" OPTIONAL [0] ANY, "PublicKey" OPTIONAL [1] BIT})";
constexpr std::string_view kECParameters =
    R"(CHOICE {"Named" OID, "Specified" SEQ {"Version" INT, "FieldID" SEQ {"FieldType" OID, "FieldParams" ANY}, "Curve" SEQ {"A" OCTSTR, "B" OCTSTR, "Seed" OPTIONAL BIT}, "Base" OCTSTR, "Order" INT, "Cofactor" OPTIONAL INT, "Hash" OPTIONAL ANY}, "ImplicitCA" NULL})";
constexpr std::string_view kCharacteristicTwo =
    R"(SEQ {"M" INT, "Basis" OID, "BasisParams" ANY})";
constexpr std::string_view kPentanomial = R"(SEQ {"k1" INT, "k2" INT, "k3" INT})";
constexpr std::string_view kRestrictedECParameters = R"(SEQ {"EcDomain" ANY, "EccAlgorithms" ANY})";

// A DER structure that must fit; false leaves the key for the next reader.
bool Fits(THvASN1Compiler& c, std::string_view description, const Bytes& der) {
  try {
    return c.Parse(description, der);
  } catch (const EHvError&) {
    return false;
  }
}

TBigInteger Unsigned(const THvASN1Compiler& c, std::string_view name) {
  const Bytes bytes = c.ValueByName(name).AsBytes();
  if (bytes.empty() || (bytes[0] & 0x80) != 0) RaiseHvError(THvErrorCode::seBrokenKey);
  return TBigInteger(bytes);
}
std::unique_ptr<TBigInteger> Own(TBigInteger v) { return std::make_unique<TBigInteger>(std::move(v)); }

constexpr std::pair<std::string_view, THvSymmetricAlgorithm> kPemCiphers[] = {
    {"DES-EDE3-CBC", THvSymmetricAlgorithm::saTripleDES_cbc}, {"AES-128-CBC", THvSymmetricAlgorithm::saAES128_cbc},
    {"AES-192-CBC", THvSymmetricAlgorithm::saAES192_cbc},     {"AES-256-CBC", THvSymmetricAlgorithm::saAES256_cbc},
    {"AES-128-CTR", THvSymmetricAlgorithm::saAES128_ctr},     {"AES-192-CTR", THvSymmetricAlgorithm::saAES192_ctr},
    {"AES-256-CTR", THvSymmetricAlgorithm::saAES256_ctr}};


// The DER element at the start of `data` alone: what follows it (block padding,
// garbage of a wrong password) is cut off. Data that is no DER is left as it is.
Bytes CutToElement(const Bytes& data) {
  if (data.size() < 2) return data;
  size_t length = data[1], header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7F;
    if (count == 0 || count > 4 || data.size() < 2 + count) return data;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  if (length > data.size() - header) return data;
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header + length));
}

void Decrypt(THvSymmetricAlgorithm algorithm, const Bytes& key, const Bytes& iv, Bytes& data) {
  std::unique_ptr<TSymmetricAlgorithm> cipher = CipherFactory::CreateCipher(algorithm, key, iv);
  if (data.empty()) return;
  const size_t block = CipherFactory::GetBlockSize(algorithm);
  const bool ctr = algorithm >= THvSymmetricAlgorithm::saTripleDES_ctr;
  if (!ctr && data.size() % block != 0) RaiseHvError(THvErrorCode::seBrokenKey);
  cipher->DecodeBuffer(data.data(), data.data(), data.size());
}

// Strips a PKCS #7 padding that is well formed; else the data stays.
void StripPadding(Bytes& data, size_t block) {
  if (data.empty()) return;
  const size_t pad = data.back();
  if (pad == 0 || pad > block || pad > data.size()) return;
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (data[i] != pad) return;
  data.resize(data.size() - pad);
}

// ---- text --------------------------------------------------------------------

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t") - b + 1));
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

Bytes Base64(const std::string& text) {
  // Characters outside the alphabet (blanks left in a body) are dropped first.
  Bytes clean;
  for (char c : text)
    if (isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean.push_back(static_cast<uint8_t>(c));
  return TBase64::Decode(clean);
}

// A PEM or RFC 4716 block: its Base64 body from the line after `first` up to the
// end line; headers are skipped except "Comment:", which may be folded with "\".
struct TTextBlock {
  Bytes Body;
  std::string Comment;
  std::vector<std::string> Headers;  // every header line, joined
  size_t Next = 0;                   // the line after the end line
};

TTextBlock ReadTextBlock(const std::vector<std::string>& lines, size_t first, std::string_view endLine) {
  TTextBlock block;
  std::string body;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    std::string line = Trim(lines[i]);
    if (StartsWithNoCase(line, endLine)) {
      block.Body = Base64(body);
      block.Next = i + 1;
      return block;
    }
    if (line.find(':') == std::string::npos) {
      body += line;
      continue;
    }
    while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
      line.pop_back();
      line += Trim(lines[++i]);
    }
    if (StartsWithNoCase(line, "Comment:")) block.Comment = Trim(std::string_view(line).substr(8));
    block.Headers.push_back(line);
  }
  RaiseHvError(THvErrorCode::seBrokenKey);
}

// ---- key derivations ---------------------------------------------------------

THvHMACAlgorithm PrfToHMAC(std::string_view oid) {
  static constexpr std::pair<std::string_view, THvHMACAlgorithm> kPrfs[] = {
      {"1.2.840.113549.2.7", THvHMACAlgorithm::hmacSHA1},
      {"1.2.840.113549.2.8", THvHMACAlgorithm::hmacSHA2_224},
      {"1.2.840.113549.2.9", THvHMACAlgorithm::hmacSHA2_256},
      {"1.2.840.113549.2.10", THvHMACAlgorithm::hmacSHA2_384},
      {"1.2.840.113549.2.11", THvHMACAlgorithm::hmacSHA2_512}};
  for (const auto& [id, hmac] : kPrfs)
    if (id == oid) return hmac;
  RaiseHvError(THvErrorCode::seBrokenKey);
}

std::string ASN1Text(const THvASN1Compiler& c, std::string_view name) {
  const THvLexemInfo& field = c.ValueByName(name);
  return field.IsNull() ? std::string() : field.AsOID();
}

// Whether the fields of a constructed element fill it whole. The matcher lets
// an element hold more than the fields it knows; a key derivation's parameter
// block must hold only its own, so a damaged one (an iteration count whose
// length octet grew over the next field) is refused before it is acted on.
bool HoldsOnly(const THvLexemInfo& block, const THvASN1Compiler& c, std::initializer_list<std::string_view> fields) {
  const int64_t contentStart = block.StartPos() + block.GetOffset();
  int64_t end = contentStart;
  for (std::string_view name : fields) {
    const THvLexemInfo& field = c.LexemByName(name);
    if (!field.IsNull()) end = std::max(end, field.StartPos() + field.GetOffset() + field.Size());
  }
  return end == contentStart + block.Size();
}

int Iterations(const THvASN1Compiler& c) {
  const int64_t iters = c.ValueByName("Iters").AsInteger();
  // Beyond this an encrypted file would only keep the reader busy for minutes.
  if (iters < 1 || iters > 10'000'000) RaiseHvError(THvErrorCode::seBrokenKey);
  return static_cast<int>(iters);
}

// ---- structures ----------------------------------------------------------------

std::unique_ptr<THvECCryptography> LoadECParameters(const Bytes& der);

// SpecifiedECDomain of RFC 3279 (prime or binary field).
std::unique_ptr<THvECCryptography> LoadECDomain(const THvASN1Compiler& c) {
  const std::string fieldType = c.ValueByName("FieldType").AsOID();
  const Bytes fieldParams = c.LexemByName("FieldParams").EncodedData();
  bool binary = false;
  TBigInteger p;
  if (fieldType == kPrimeFieldOId) {
    THvASN1Compiler prime;
    if (!Fits(prime, R"("P" INT)", fieldParams)) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
    p = Unsigned(prime, "P");
  } else if (fieldType == kBinaryFieldOId) {
    THvASN1Compiler two;
    if (!Fits(two, kCharacteristicTwo, fieldParams)) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
    const Bytes basis = two.LexemByName("BasisParams").EncodedData();
    std::vector<int64_t> bits{0, two.ValueByName("M").AsInteger()};
    THvASN1Compiler tri, penta;
    if (Fits(tri, R"("K" INT)", basis)) {
      bits.push_back(tri.ValueByName("K").AsInteger());
    } else if (Fits(penta, kPentanomial, basis)) {
      for (const char* k : {"k1", "k2", "k3"}) bits.push_back(penta.ValueByName(k).AsInteger());
    } else {
      RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
    }
    for (int64_t bit : bits)
      if (bit < 0 || bit > 1024) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
    Bytes poly((static_cast<size_t>(bits[1]) + 8) / 8, 0);
    for (int64_t bit : bits) poly[poly.size() - 1 - static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(1u << (bit % 8));
    p = TBigInteger(poly);
    binary = true;
  } else {
    RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
  }
  const int size = binary ? (p.BitCount() - 1 + 7) / 8 : (p.BitCount() + 7) / 8;
  if (p.BitCount() < 2 || p.BitCount() > 1024) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
  const Bytes base = c.ValueByName("Base").AsBytes();
  if (base.size() != 1 + 2 * static_cast<size_t>(size) || base[0] != 0x04) RaiseHvError(THvErrorCode::seWrongECPointFormat);
  THvECPoint g;
  g.X = TBigInteger(Bytes(base.begin() + 1, base.begin() + 1 + size));
  g.Y = TBigInteger(Bytes(base.begin() + 1 + size, base.end()));
  g.Z = TBigInteger(1);
  auto curve = std::make_unique<THvECCryptography>();
  curve->SetParameters(binary, size, p, TBigInteger(c.ValueByName("A").AsBytes()), TBigInteger(c.ValueByName("B").AsBytes()), g,
                       Unsigned(c, "Order"));
  if (!curve->IsPointBelongTo(curve->G())) RaiseHvError(THvErrorCode::seWrongECPointFormat);
  // A curve of the table spelt out is that curve: its keys then carry its name.
  for (int t = 0; t <= static_cast<int>(THvECType::sect571r1); ++t) {
    auto named = std::make_unique<THvECCryptography>(static_cast<THvECType>(t));
    if (named->Equals(*curve)) return named;
  }
  return curve;
}

std::unique_ptr<THvECCryptography> LoadECParameters(const Bytes& der) {
  THvASN1Compiler c;
  if (!Fits(c, kECParameters, der)) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
  switch (c.Root().ChoiceNo()) {
    case 0: return std::make_unique<THvECCryptography>(OidToECType(c.ValueByName("Named").AsOID()));
    case 1: return LoadECDomain(c);
    default: RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
  }
}

}  // namespace

// The readers, with access to the key's private installers.
struct TKeyFileReader {
  static void ECPrivate(THvKey& key, const Bytes& der, const Bytes* separateParams) {
    THvASN1Compiler c;
    if (!Fits(c, kECPrivateKey, der)) return;
    const THvLexemInfo& params = c.LexemByName("Params");
    Bytes paramsDer;
    if (!params.IsNull()) {
      // Past the [0] wrapper around the parameters.
      const Bytes wrapped = params.EncodedData();
      paramsDer = CutToElement(Bytes(wrapped.begin() + (wrapped.size() > 1 && (wrapped[1] & 0x80) ? 2 + (wrapped[1] & 0x7F) : 2), wrapped.end()));
    } else if (separateParams && !separateParams->empty()) {
      paramsDer = *separateParams;
    } else {
      RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
    }
    key.TakeECPrivate(LoadECParameters(paramsDer), c.ValueByName("PrivateKey").AsBytes());
  }

  static void ECPublic(THvKey& key, const Bytes& der) {
    THvASN1Compiler c;
    if (!Fits(c, kPublicKeyInfo, der)) return;
    const std::string oid = c.ValueByName("Algorithm").AsOID();
    Bytes params = c.LexemByName("Parameters").IsNull() ? Bytes() : c.LexemByName("Parameters").EncodedData();
    if (oid == kECRestrictedOId) {
      THvASN1Compiler restricted;
      if (!Fits(restricted, kRestrictedECParameters, params)) RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
      params = restricted.LexemByName("EcDomain").EncodedData();
    } else if (oid != kECOId) {
      RaiseHvError(THvErrorCode::seUnknownECParametersFormat);
    }
    std::unique_ptr<THvECCryptography> curve = LoadECParameters(params);
    const Bytes bits = c.ValueByName("SubjectPublicKey").AsBytes();
    THvECData data;
    curve->DecodePointFromOctetString(bits, 0, static_cast<int>(bits.size()), data.PublicPoint);
    if (data.PublicPoint.IsInfinity() || !curve->IsPointBelongTo(data.PublicPoint))
      RaiseHvError(THvErrorCode::seWrongECPointFormat);
    data.ECCryptography = std::move(curve);
    std::lock_guard lock(key.FLock);
    key.Clear();
    key.FECData = std::move(data);
    key.FAlgorithm = AA::aaEC;
    key.FReady = true;
  }

  // PUBLIC KEY block: RSA or DSA SubjectPublicKeyInfo (also the wrapped RSA
  // form), then the bare RSA, DSA and EC forms.
  static void PublicKeyBlock(THvKey& key, const Bytes& der) {
    THvASN1Compiler wrapped;
    if (Fits(wrapped, kWrappedRSAPublicKey, der) && wrapped.ValueByName("Algorithm").AsOID() == kRSAOId) {
      key.TakeRSAPublic(Own(Unsigned(wrapped, "Modulus")), Own(Unsigned(wrapped, "PublicExponent")));
      return;
    }
    THvASN1Compiler info;
    if (Fits(info, kPublicKeyInfo, der)) {
      const std::string oid = info.ValueByName("Algorithm").AsOID();
      if (oid == kECOId || oid == kECRestrictedOId) return ECPublic(key, der);
      return key.ImportPublicKeyInfo(der);
    }
    DER(key, AA::aaRSA, true, der);
    if (!key.Ready()) DER(key, AA::aaDSA, true, der);
  }

  // One structure of a known kind; a structure that does not fit leaves the key unready.
  static void DER(THvKey& key, AA algorithm, bool isPublic, const Bytes& der, const Bytes* ecParams = nullptr) {
    THvASN1Compiler c;
    switch (algorithm) {
      case AA::aaRSA:
        if (!isPublic) {
          if (Fits(c, R"(SEQ {"Version" INT, INT, INT, INT, INT, INT, INT, INT, INT})", der))
            key.ImportPrivateKey(CutToElement(der), AA::aaRSA);
        } else if (Fits(c, R"(SEQ {"Modulus" INT, "PublicExponent" INT})", der)) {
          key.LoadRSAPublicKey(CutToElement(der));
        }
        return;
      case AA::aaDSA:
        if (!isPublic) {
          if (Fits(c, R"(SEQ {INT, INT, INT, INT, INT, INT})", der)) key.ImportPrivateKey(CutToElement(der), AA::aaDSA);
        } else if (Fits(c, kDSAPublicKey, der)) {
          key.TakeDSAPublic(THvDSAData{nullptr, Own(Unsigned(c, "G")), Own(Unsigned(c, "P")), Own(Unsigned(c, "Q")),
                                       Own(Unsigned(c, "Y"))});
        }
        return;
      case AA::aaEC:
        if (isPublic) ECPublic(key, der);
        else ECPrivate(key, der, ecParams);
        return;
    }
  }

  static void PKCS8(THvKey& key, const Bytes& der) {
    THvASN1Compiler c;
    if (!Fits(c, kPrivateKeyInfo, der)) return;
    const std::string oid = c.ValueByName("Algorithm").AsOID();
    const Bytes inner = c.ValueByName("PrivateKey").AsBytes();
    const THvLexemInfo& paramsField = c.LexemByName("Parameters");
    const Bytes params = paramsField.IsNull() ? Bytes() : paramsField.EncodedData();
    if (oid == kRSAOId) {
      DER(key, AA::aaRSA, false, inner);
    } else if (oid == kDSAOId) {
      THvASN1Compiler p, x;
      if (!Fits(p, kDSAParameters, params) || !Fits(x, kDSAPrivateInteger, inner)) return;
      key.TakeDSAPrivate(THvDSAData{Own(Unsigned(x, "X")), Own(Unsigned(p, "G")), Own(Unsigned(p, "P")),
                                    Own(Unsigned(p, "Q")), nullptr});
    } else if (oid == kECOId) {
      ECPrivate(key, inner, &params);
    }
  }

  static void EncryptedPKCS8(THvKey& key, const Bytes& der, std::string_view password) {
    THvASN1Compiler c;
    if (!Fits(c, kEncryptedPrivateKeyInfo, der)) return;
    const std::string scheme = c.ValueByName("Algorithm").AsOID();
    const THvLexemInfo& paramsField = c.LexemByName("Parameters");
    const Bytes params = paramsField.IsNull() ? Bytes() : paramsField.EncodedData();
    Bytes data = c.ValueByName("EncryptedData").AsBytes();
    TWipedBytes wipeData(data);
    THvSymmetricAlgorithm algorithm;
    Bytes keyBytes, iv;
    TWipedBytes wipeKey(keyBytes);
    THvASN1Compiler p;
    if (scheme == kPBES2OId && Fits(p, kPBES2Params, params)) {
      if (p.ValueByName("Kdf").AsOID() != kPBKDF2OId) return;
      if (!HoldsOnly(p.LexemByName("KdfParams"), p, {"Salt", "Iters", "KeyLength", "Prf"}))
        RaiseHvError(THvErrorCode::seBrokenKey);
      algorithm = CipherFactory::OidToEncryptionAlgorithm(p.ValueByName("Algo").AsOID());
      const std::string prf = ASN1Text(p, "PrfAlgorithm");
      const size_t keySize = CipherFactory::GetKeySize(algorithm);
      if (!p.LexemByName("KeyLength").IsNull() && p.ValueByName("KeyLength").AsInteger() != static_cast<int64_t>(keySize))
        RaiseHvError(THvErrorCode::seBrokenKey);
      keyBytes = DeriveKeyPBKDF2(prf.empty() ? THvHMACAlgorithm::hmacSHA1 : PrfToHMAC(prf), password,
                                 p.ValueByName("Salt").AsBytes(), Iterations(p), keySize);
      iv = p.ValueByName("IV").AsBytes();
    } else if ((scheme == kPBEMD5DESOId || scheme == kPBESHA1DESOId) && Fits(p, kPBES1Params, params)) {
      if (!HoldsOnly(p.Root(), p, {"Salt", "Iters"})) RaiseHvError(THvErrorCode::seBrokenKey);
      const THvHashAlgorithm hash = scheme == kPBEMD5DESOId ? THvHashAlgorithm::haMD5 : THvHashAlgorithm::haSHA1;
      Bytes both = DeriveKeyBytes(hash, password, false, Iterations(p), 16, p.ValueByName("Salt").AsBytes());
      // Single DES is triple DES with three equal keys.
      for (int i = 0; i < 3; ++i) keyBytes.insert(keyBytes.end(), both.begin(), both.begin() + 8);
      iv.assign(both.begin() + 8, both.end());
      WipeBytes(both);
      algorithm = THvSymmetricAlgorithm::saTripleDES_cbc;
    } else {
      return;
    }
    Decrypt(algorithm, keyBytes, iv, data);
    PKCS8(key, CutToElement(data));
  }

  // Windows CryptoAPI PUBLICKEYBLOB (6) / PRIVATEKEYBLOB (7), little-endian; every
  // field is checked to lie inside the blob.
  static void CryptoAPIBlob(THvKey& key, const Bytes& blob) {
    if (blob.size() < 16) RaiseHvError(THvErrorCode::seBrokenKey);
    const uint8_t type = blob[0];
    if (type != 6 && type != 7) RaiseHvError(THvErrorCode::seWrongDataFormat);
    auto u32 = [&blob](size_t at) {
      return static_cast<uint32_t>(blob[at]) | static_cast<uint32_t>(blob[at + 1]) << 8 |
             static_cast<uint32_t>(blob[at + 2]) << 16 | static_cast<uint32_t>(blob[at + 3]) << 24;
    };
    const uint32_t alg = u32(4);
    const std::string magic(blob.begin() + 8, blob.begin() + 12);
    const uint32_t bitlen = u32(12);
    if (bitlen == 0 || bitlen > 16384 || bitlen % 8 != 0) RaiseHvError(THvErrorCode::seBrokenKey);
    // A little-endian number of `count` bytes at `at`, inside the blob.
    auto number = [&blob](size_t at, size_t count) {
      if (at > blob.size() || count > blob.size() - at) RaiseHvError(THvErrorCode::seBrokenKey);
      Bytes be(blob.rbegin() + static_cast<std::ptrdiff_t>(blob.size() - at - count),
               blob.rbegin() + static_cast<std::ptrdiff_t>(blob.size() - at));
      return Own(TBigInteger(be));
    };
    const size_t b = bitlen / 8, h = bitlen / 16;
    if (alg == 0x2400 || alg == 0xA400) {
      if (magic != (type == 6 ? "RSA1" : "RSA2")) RaiseHvError(THvErrorCode::seBrokenKey);
      auto e = number(16, 4);
      auto n = number(20, b);
      if (type == 6) return key.TakeRSAPublic(std::move(n), std::move(e));
      THvRSAData r;
      r.PublicExponent = std::move(e);
      r.PublicModulus = std::move(n);
      r.P = number(20 + b, h);
      r.Q = number(20 + b + h, h);
      r.Qinv = number(20 + b + 4 * h, h);
      r.D = number(20 + b + 5 * h, b);
      return key.TakeRSAPrivate(std::move(r));
    }
    if (alg == 0x2200) {
      if (magic != (type == 6 ? "DSS1" : "DSS2")) RaiseHvError(THvErrorCode::seBrokenKey);
      THvDSAData d;
      d.P = number(16, b);
      d.Q = number(16 + b, 20);
      d.G = number(36 + b, b);
      if (type == 6) {
        d.Y = number(36 + 2 * b, b);
        return key.TakeDSAPublic(std::move(d));
      }
      d.X = number(36 + 2 * b, 20);
      return key.TakeDSAPrivate(std::move(d));
    }
    RaiseHvError(THvErrorCode::seWrongDataFormat);
  }

  // The IETF SSH2 private key blob (RSA or DSA; "3des-cbc" or "none").
  static void IETFPrivate(THvKey& key, const Bytes& blob, std::string_view password) {
    TSSH2DataReader reader(blob);
    if (reader.ReadUInt32() != 0x3F6FF9EB) return;
    reader.ReadUInt32();
    const Bytes typeBytes = reader.ReadString(), cipherBytes = reader.ReadString();
    const std::string type(typeBytes.begin(), typeBytes.end()), cipher(cipherBytes.begin(), cipherBytes.end());
    const bool rsa = type == "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
    if (!rsa && type != "dl-modp{sign{dsa-nist-sha1},dh{plain}}") return;
    Bytes data = reader.ReadString();
    TWipedBytes wipeData(data);
    if (cipher == "3des-cbc") {
      Bytes k = DeriveKeyBytes(THvHashAlgorithm::haMD5, password, true, 1, 24, {});
      TWipedBytes wipeKey(k);
      Decrypt(CipherFactory::SSH2NameToCipherAlgorithm(cipher), k, Bytes(8, 0), data);
    } else if (cipher != "none") {
      return;
    }
    TSSH2DataReader keyData(data);
    keyData.ReadUInt32();
    auto next = [&keyData] { return Own(keyData.ReadBigIntWithBits()); };
    if (rsa) {
      THvRSAData r;
      r.PublicExponent = next();
      r.D = next();
      r.PublicModulus = next();
      r.Qinv = next();
      r.Q = next();
      r.P = next();
      return key.TakeRSAPrivate(std::move(r));
    }
    keyData.ReadUInt32();
    THvDSAData d;
    d.P = next();
    d.G = next();
    d.Q = next();
    d.Y = next();
    d.X = next();
    key.TakeDSAPrivate(std::move(d));
  }

  // PuTTY version 2: the public blob, the private blob (AES-256-CBC or none), and
  // the MAC over both, which proves the password right and the file whole.
  static void PuTTY(THvKey& key, const std::vector<std::string>& lines, std::string_view password, std::string& comment) {
    std::string algorithm, encryption, publicText, privateText, mac;
    bool hasPrivate = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string line = Trim(lines[i]);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = Trim(std::string_view(line).substr(0, colon));
      const std::string value = Trim(std::string_view(line).substr(colon + 1));
      auto is = [&name](const char* n) { return strcasecmp(name.c_str(), n) == 0; };
      if (is("PuTTY-User-Key-File-2")) {
        if (strcasecmp(value.c_str(), "ssh-rsa") != 0 && strcasecmp(value.c_str(), "ssh-dss") != 0)
          throw EHvError::CreateFmt("Unknown algorithm %s", {value}, THvErrorCode::seUnknownAlgorithm);
        algorithm = value;
      } else if (is("Encryption")) {
        encryption = value;
      } else if (is("Comment")) {
        comment = value;
      } else if (is("Private-MAC")) {
        mac = value;
      } else if (is("Public-Lines") || is("Private-Lines")) {
        char* end = nullptr;
        const long count = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || count < 1 || static_cast<size_t>(count) > lines.size() - i - 1)
          RaiseHvError(THvErrorCode::seBrokenKey);
        std::string& text = is("Public-Lines") ? publicText : privateText;
        if (is("Private-Lines")) hasPrivate = true;
        for (long n = 0; n < count; ++n) text += lines[++i];
      }
    }
    const Bytes publicBlob = Base64(publicText);
    if (!publicBlob.empty()) key.SetSSHBlob(publicBlob);
    if (!key.Ready()) RaiseHvError(THvErrorCode::seBrokenKey);
    if (!hasPrivate) return;
    Bytes privateBlob = Base64(privateText);
    TWipedBytes wipePrivate(privateBlob);
    Bytes pass(password.begin(), password.end());
    TWipedBytes wipePass(pass);
    if (strcasecmp(encryption.c_str(), "aes256-cbc") == 0) {
      if (password.empty()) throw EHvError("Password not specified");
      Bytes k;
      TWipedBytes wipeKey(k);
      for (uint8_t n : {0, 1}) {
        Bytes input(4 + pass.size(), 0);
        input[3] = n;
        std::copy(pass.begin(), pass.end(), input.begin() + 4);
        const Bytes part = CipherFactory::CreateHash(THvHashAlgorithm::haSHA1)->ComputeHash(input);
        WipeBytes(input);
        k.insert(k.end(), part.begin(), part.end());
      }
      k.resize(32);
      Decrypt(THvSymmetricAlgorithm::saAES256_cbc, k, Bytes(16, 0), privateBlob);
    } else if (strcasecmp(encryption.c_str(), "none") == 0) {
      pass.clear();  // an unencrypted file is MACed under the empty password
    } else {
      throw EHvError("Unsupported key encryption: " + encryption);
    }
    CheckPuTTYMac(algorithm, encryption, comment, publicBlob, privateBlob, pass, mac);
    TSSH2DataReader reader(privateBlob);
    key.Clear();  // the public values are in the private record below
    THvKey pub;
    pub.SetSSHBlob(publicBlob);
    std::lock_guard lock(pub.FLock);
    if (pub.Algorithm() == AA::aaRSA) {
      THvRSAData r;
      r.PublicExponent = Own(*pub.FRSAData.PublicExponent);
      r.PublicModulus = Own(*pub.FRSAData.PublicModulus);
      r.D = Own(reader.ReadMPInt());
      r.P = Own(reader.ReadMPInt());
      r.Q = Own(reader.ReadMPInt());
      r.Qinv = Own(reader.ReadMPInt());
      return key.TakeRSAPrivate(std::move(r));
    }
    THvDSAData d;
    d.P = Own(*pub.FDSAData.P);
    d.Q = Own(*pub.FDSAData.Q);
    d.G = Own(*pub.FDSAData.G);
    d.Y = Own(*pub.FDSAData.Y);
    d.X = Own(reader.ReadMPInt());
    key.TakeDSAPrivate(std::move(d));
  }

  static void CheckPuTTYMac(const std::string& algorithm, const std::string& encryption, const std::string& comment,
                            const Bytes& publicBlob, const Bytes& privateBlob, const Bytes& pass, const std::string& mac) {
    TSSHDataStream data;
    for (const std::string* s : {&algorithm, &encryption, &comment}) data.WriteAsString(Bytes(s->begin(), s->end()));
    data.WriteAsString(publicBlob);
    data.WriteAsString(privateBlob);
    constexpr std::string_view kMacKeyPrefix = "putty-private-key-file-mac-key";
    Bytes macKey(kMacKeyPrefix.size() + pass.size());
    std::copy(kMacKeyPrefix.begin(), kMacKeyPrefix.end(), macKey.begin());
    std::copy(pass.begin(), pass.end(), macKey.begin() + static_cast<std::ptrdiff_t>(kMacKeyPrefix.size()));
    Bytes hmacKey = CipherFactory::CreateHash(THvHashAlgorithm::haSHA1)->ComputeHash(macKey);
    WipeBytes(macKey);
    TWipedBytes wipeKey(hmacKey);
    Bytes all = data.ToByteArray();
    TWipedBytes wipeAll(all);
    const Bytes expected = CipherFactory::CreateHMAC(THvHMACAlgorithm::hmacSHA1, hmacKey)->ComputeHash(all);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : expected) {
      text += kHex[byte >> 4];
      text += kHex[byte & 15];
    }
    uint8_t diff = static_cast<uint8_t>(text.size() != mac.size());
    for (size_t i = 0; i < text.size() && i < mac.size(); ++i)
      diff |= static_cast<uint8_t>(text[i] ^ static_cast<char>(tolower(static_cast<unsigned char>(mac[i]))));
    if (diff != 0) RaiseHvError(THvErrorCode::seBrokenKey);
  }

  // A PEM block that OpenSSL may have encrypted ("Proc-Type: 4,ENCRYPTED" with
  // "DEK-Info: <cipher>,<hex IV>"): its DER, padding removed.
  static Bytes OpenSSLBlock(const std::vector<std::string>& lines, size_t first, std::string_view endLine,
                            std::string_view password, TTextBlock& block) {
    block = ReadTextBlock(lines, first, endLine);
    bool encrypted = false;
    std::string dekInfo;
    for (const std::string& header : block.Headers) {
      if (header.rfind("Proc-Type: 4,ENCRYPTED", 0) == 0) encrypted = true;
      if (header.rfind("DEK-Info: ", 0) == 0) dekInfo = header.substr(10);
    }
    if (!encrypted) return block.Body;
    const size_t comma = dekInfo.find(',');
    if (comma == std::string::npos) RaiseHvError(THvErrorCode::seBrokenKey);
    const std::optional<THvSymmetricAlgorithm> algorithm = PemCipherByName(dekInfo.substr(0, comma));
    if (!algorithm) RaiseHvError(THvErrorCode::seCipherNotSupported);
    const std::string hex = Trim(std::string_view(dekInfo).substr(comma + 1));
    Bytes iv;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      if (!isxdigit(static_cast<unsigned char>(hex[i])) || !isxdigit(static_cast<unsigned char>(hex[i + 1])))
        RaiseHvError(THvErrorCode::seBrokenKey);
      iv.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    const size_t blockSize = CipherFactory::GetBlockSize(*algorithm);
    if (iv.size() != blockSize) RaiseHvError(THvErrorCode::seBrokenKey);
    Bytes k = DeriveKeyBytes(THvHashAlgorithm::haMD5, password, false, 1, CipherFactory::GetKeySize(*algorithm), iv);
    TWipedBytes wipeKey(k);
    Bytes data = block.Body;
    Decrypt(*algorithm, k, iv, data);
    if (*algorithm < THvSymmetricAlgorithm::saTripleDES_ctr) StripPadding(data, blockSize);
    return data;
  }

  // The blocks by their begin line.
  static void PemBlock(THvKey& key, const std::vector<std::string>& lines, std::string_view password, std::string& comment) {
    const std::string& first = lines[0];
    auto is = [&first](std::string_view label) { return first == "-----BEGIN " + std::string(label) + "-----"; };
    auto end = [](std::string_view label) { return "-----END " + std::string(label) + "-----"; };
    TTextBlock block;
    auto text = [&](std::string_view label) {
      block = ReadTextBlock(lines, 0, end(label));
      return block.Body;
    };
    if (is("RSA PRIVATE KEY")) {
      DER(key, AA::aaRSA, false, OpenSSLBlock(lines, 0, end("RSA PRIVATE KEY"), password, block));
    } else if (is("RSA PUBLIC KEY")) {
      DER(key, AA::aaRSA, true, text("RSA PUBLIC KEY"));
    } else if (is("DSA PRIVATE KEY")) {
      DER(key, AA::aaDSA, false, OpenSSLBlock(lines, 0, end("DSA PRIVATE KEY"), password, block));
    } else if (is("DSA PUBLIC KEY")) {
      DER(key, AA::aaDSA, true, text("DSA PUBLIC KEY"));
    } else if (is("EC PRIVATE KEY")) {
      DER(key, AA::aaEC, false, OpenSSLBlock(lines, 0, end("EC PRIVATE KEY"), password, block));
    } else if (is("EC PARAMETERS")) {
      const Bytes params = text("EC PARAMETERS");
      size_t next = block.Next;
      while (next < lines.size() && Trim(lines[next]).empty()) ++next;
      if (next >= lines.size() || lines[next] != "-----BEGIN EC PRIVATE KEY-----") RaiseHvError(THvErrorCode::seBrokenKey);
      const Bytes der = OpenSSLBlock(lines, next, end("EC PRIVATE KEY"), password, block);
      DER(key, AA::aaEC, false, der, &params);
    } else if (is("PUBLIC KEY")) {
      PublicKeyBlock(key, text("PUBLIC KEY"));
    } else if (is("PRIVATE KEY")) {
      PKCS8(key, text("PRIVATE KEY"));
    } else if (is("ENCRYPTED PRIVATE KEY")) {
      EncryptedPKCS8(key, text("ENCRYPTED PRIVATE KEY"), password);
    } else if (is("OPENSSH PRIVATE KEY")) {
      // ssh-keygen's own default format (every Ed25519 key too): named, so the user knows what to do.
      throw EHvError::CreateFmt(
          "OpenSSH private key format is not supported; convert it with ssh-keygen -p -m PEM", {},
          THvErrorCode::seBrokenKey);
    } else if (first == "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----") {
      block = ReadTextBlock(lines, 0, "---- END SSH2 ENCRYPTED PRIVATE KEY ----");
      IETFPrivate(key, block.Body, password);
    } else if (first == "---- BEGIN SSH2 PUBLIC KEY ----") {
      block = ReadTextBlock(lines, 0, "---- END SSH2 PUBLIC KEY ----");
      key.SetSSHBlob(block.Body);
    } else {
      return;  // another begin line: tried as binary DER
    }
    comment = block.Comment;
  }

  // DER of any supported structure; errors only leave the key unready.
  static void BinaryDER(THvKey& key, const Bytes& data, std::string_view password) {
    static constexpr std::pair<AA, bool> kOrder[] = {{AA::aaRSA, false}, {AA::aaDSA, false}, {AA::aaDSA, true},
                                                     {AA::aaRSA, true},  {AA::aaEC, false},  {AA::aaEC, true}};
    for (const auto& [algorithm, isPublic] : kOrder) {
      try {
        DER(key, algorithm, isPublic, data);
      } catch (const EHvError&) {
      }
      if (key.Ready()) return;
    }
    try {
      PKCS8(key, data);
    } catch (const EHvError&) {
    }
    if (key.Ready()) return;
    // A key record of a storage (the file storage's default cipher for the older versions).
    if (std::optional<Bytes> record = ReadStorageRecord(data, password, THvSymmetricAlgorithm::saTripleDES_cbc)) {
      TWipedBytes wipeRecord(*record);
      LoadKeyImage(key, *record);
    }
  }

  static void Import(THvKey& key, const Bytes& input, std::string_view password, std::string& comment, int skipped = 0) {
    const Bytes data(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), kMaxKeyFile)));
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    size_t begin = text.find("-----BEGIN ");
    if (begin == std::string_view::npos) begin = text.find("---- BEGIN ");
    if (begin != std::string_view::npos) text.remove_prefix(begin);
    const std::vector<std::string> lines = SplitLines(text);
    const std::string first = lines.empty() ? std::string() : lines[0];
    if (StartsWithNoCase(first, "PuTTY-User-Key-File-2")) {
      PuTTY(key, lines, password, comment);
    } else if (StartsWithNoCase(first, "ssh-rsa") || StartsWithNoCase(first, "ssh-dss") ||
               StartsWithNoCase(first, "ecdsa-sha2-")) {
      OpenSSHLine(key, first, comment);
    } else if (first.rfind("-----BEGIN ", 0) == 0 || first.rfind("---- BEGIN ", 0) == 0) {
      PemBlock(key, lines, password, comment);
      if (key.Ready()) return;
      // A block of no key (the DSA PARAMETERS openssl writes first): the next block.
      const size_t next = text.find("-----BEGIN ", 1);
      if (next != std::string_view::npos && !IsKeyBlock(first) && skipped < 4) {
        const std::string_view rest = text.substr(next);
        return Import(key, Bytes(rest.begin(), rest.end()), password, comment, skipped + 1);
      }
      BinaryDER(key, data, password);
    } else {
      BinaryDER(key, data, password);
    }
  }

  static bool IsKeyBlock(const std::string& line) {
    for (std::string_view label : {"RSA PRIVATE KEY", "RSA PUBLIC KEY", "DSA PRIVATE KEY", "DSA PUBLIC KEY",
                                   "EC PRIVATE KEY", "EC PARAMETERS", "PUBLIC KEY", "PRIVATE KEY", "ENCRYPTED PRIVATE KEY"})
      if (line == "-----BEGIN " + std::string(label) + "-----") return true;
    return line.rfind("---- BEGIN ", 0) == 0;
  }

  // "<type> <Base64 blob> [comment...]"
  static void OpenSSHLine(THvKey& key, const std::string& line, std::string& comment) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) RaiseHvError(THvErrorCode::seBrokenKey);
    const size_t next = line.find(' ', space + 1);
    key.SetSSHBlob(Base64(line.substr(space + 1, next == std::string::npos ? std::string::npos : next - space - 1)));
    if (next != std::string::npos) comment = line.substr(next + 1);
  }
};

void THvKey::ImportFrom(const Bytes& data, std::string_view password, std::string* comment) {
  std::string found;
  {
    std::lock_guard lock(FLock);
    Clear();
    if (data.empty())
      throw EHvError::CreateFmt("Key is broken: Stream.Position = Stream.Size", {}, THvErrorCode::seBrokenKey);
    try {
      TKeyFileReader::Import(*this, data, password, found);
    } catch (const EHvError& e) {
      Clear();
      // Structures that do not decode (a damaged file, a wrong password) are a broken key.
      const THvErrorCode code = e.ErrorCode();
      if (code == THvErrorCode::seWrongDataFormat || code == THvErrorCode::seUnexpectedEOP ||
          code == THvErrorCode::seInvalidInputArgs)
        RaiseHvError(THvErrorCode::seBrokenKey);
      throw;
    }
    if (!FReady) {
      Clear();
      RaiseHvError(THvErrorCode::seBrokenKey);
    }
  }
  if (comment) *comment = std::move(found);
}

void THvKey::ImportFrom(const std::string& fileName, std::string_view password, std::string* comment) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) throw EHvError::CreateFmt("Cannot open file \"%s\"", {fileName}, THvErrorCode::seObjectNotFound);
  Bytes data(kMaxKeyFile);
  file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(file.gcount()));
  ImportFrom(data, password, comment);
}

void THvKey::LoadFromCryptoAPIBlob(const Bytes& blob) {
  std::lock_guard lock(FLock);
  Clear();
  TKeyFileReader::CryptoAPIBlob(*this, blob);
}

// ---- shared helpers ------------------------------------------------------------------

void WipeBytes(Bytes& b) {
  volatile uint8_t* p = b.data();
  for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

std::optional<THvSymmetricAlgorithm> PemCipherByName(std::string_view name) {
  for (const auto& [text, algorithm] : kPemCiphers)
    if (text == name) return algorithm;
  return std::nullopt;
}

std::string_view PemCipherName(THvSymmetricAlgorithm algorithm) {
  for (const auto& [text, value] : kPemCiphers)
    if (value == algorithm) return text;
  return {};
}

Bytes DeriveKeyBytes(THvHashAlgorithm hash, std::string_view password, bool dataFirst, int iterations, size_t length,
                     const Bytes& salt) {
  Bytes d(password.begin(), password.end());
  d.insert(d.end(), salt.begin(), salt.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(8, salt.size())));
  TWipedBytes wipeD(d);
  std::unique_ptr<THashAlgorithm> digest = CipherFactory::CreateHash(hash);
  auto fold = [&](Bytes h) {
    for (int i = 0; i < iterations; ++i) {
      Bytes next = digest->ComputeHash(h);
      WipeBytes(h);
      h = std::move(next);
    }
    return h;
  };
  Bytes h = fold(d);
  TWipedBytes wipeH(h);
  Bytes key;
  while (true) {
    key.insert(key.end(), h.begin(), h.begin() + static_cast<std::ptrdiff_t>(std::min(length - key.size(), h.size())));
    if (key.size() >= length) return key;
    Bytes input = dataFirst ? d : h;
    const Bytes& tail = dataFirst ? h : d;
    input.insert(input.end(), tail.begin(), tail.end());
    Bytes next = fold(input);
    WipeBytes(input);
    WipeBytes(h);
    h = std::move(next);
  }
}

Bytes DeriveKeyPBKDF2(THvHMACAlgorithm prf, std::string_view password, const Bytes& salt, int iterations, size_t length) {
  Bytes pass(password.begin(), password.end());
  TWipedBytes wipePass(pass);
  std::shared_ptr<IHashTransform> hmac = CipherFactory::CreateHMAC(prf, pass);
  Bytes key;
  for (uint32_t block = 1; key.size() < length; ++block) {
    Bytes u = salt;
    for (int shift = 24; shift >= 0; shift -= 8) u.push_back(static_cast<uint8_t>(block >> shift));
    u = hmac->ComputeHash(u);
    Bytes t = u;
    for (int i = 1; i < iterations; ++i) {
      u = hmac->ComputeHash(u);
      for (size_t j = 0; j < t.size(); ++j) t[j] ^= u[j];
    }
    key.insert(key.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(std::min(length - key.size(), t.size())));
    WipeBytes(u);
    WipeBytes(t);
  }
  return key;
}

}  // namespace tarnell
