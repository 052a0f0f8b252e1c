// Writing key files in the forms the reader takes: traditional PEM (OpenSSL's
// encryption too), PKCS #8 plain and encrypted (PBES2), binary DER, the IETF SSH2
// private and RFC 4716 public keys, the OpenSSH line, and CryptoAPI key blobs.
// CBC data is always given a PKCS #7 padding (a whole block when it is already
// aligned, as every reader expects); CTR data none. Files are created 0600.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/KdBase64.h"
#include "crypto/KdRandom.h"
#include "crypto/SSHDataStream.h"
#include "crypto/TdsASN1Compiler.h"
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsQuarnKeyFile.h"

namespace tarnell {

namespace {

using AA = THvAsymmetricAlgorithm;
using KF = THvKeyFormat;

constexpr int kPKCS8Iterations = 2048;
constexpr std::string_view kIETFMagicRSA = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
constexpr std::string_view kIETFMagicDSA = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";

constexpr std::string_view kPrivateKeyInfo =
    R"(SEQ {"Version" INT, "AlgorithmId" SEQ {"Algorithm" OID, "Parameters" OPTIONAL ANY}, "PrivateKey" OCTSTR})";
constexpr std::string_view kEncryptedPrivateKeyInfo =
    R"(SEQ {"AlgorithmId" SEQ {"Algorithm" OID, "Parameters" SEQ {"KeyDerivationFunc" SEQ {"Kdf" OID, "KdfParams" SEQ {"Salt" OCTSTR, "Iters" INT}}, "EncryptionScheme" SEQ {"Algo" OID, "IV" OCTSTR}}}, "EncryptedData" OCTSTR})";
constexpr std::string_view kECPrivateKeyNoParams =
    R"(SEQ {"Version" INT, "PrivateKey" OCTSTR, "PublicKey" [1] BIT})";
constexpr std::string_view kDSAParameters = R"(SEQ {"P" INT, "Q" INT, "G" INT})";
constexpr std::string_view kDSAPublicKey = R"(SEQ {"P" INT, "Q" INT, "G" INT, "Y" INT})";
constexpr std::string_view kRSAPublicKey = R"(SEQ {"Modulus" INT, "PublicExponent" INT})";
constexpr std::string_view kInteger = R"("X" INT)";

void Put(THvASN1Compiler& c, std::string_view name, const TBigInteger& value) {
  c.ValueByName(name).SetAsBigInteger(value.GetBytes());
}

Bytes RandomBytes(size_t count) {
  Bytes b(count);
  GlobalRandom().Random(b.data(), static_cast<ptrdiff_t>(count));
  return b;
}

bool IsCtr(THvSymmetricAlgorithm algorithm) { return algorithm >= THvSymmetricAlgorithm::saTripleDES_ctr; }

// PKCS #7 to the block: always for CBC (a whole block on aligned data), never for CTR.
void Pad(Bytes& data, THvSymmetricAlgorithm algorithm) {
  if (IsCtr(algorithm)) return;
  const size_t block = CipherFactory::GetBlockSize(algorithm);
  const size_t pad = block - data.size() % block;
  data.insert(data.end(), pad, static_cast<uint8_t>(pad));
}

void Encrypt(THvSymmetricAlgorithm algorithm, Bytes& key, const Bytes& iv, Bytes& data) {
  TWipedBytes wipeKey(key);
  std::unique_ptr<TSymmetricAlgorithm> cipher = CipherFactory::CreateCipher(algorithm, key, iv);
  if (!data.empty()) cipher->EncodeBuffer(data.data(), data.data(), data.size());
}

void Append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Lines of at most `width` bytes, each ended by a line feed; with `continued`
// every line but the last holds width − 1 bytes and a backslash.
void WriteFoldedLines(Bytes& out, const Bytes& data, size_t width, bool continued) {
  size_t at = 0;
  while (data.size() - at > width) {
    const size_t take = continued ? width - 1 : width;
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + take));
    if (continued) out.push_back('\\');
    out.push_back('\n');
    at += take;
  }
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  out.push_back('\n');
}

std::string HexLower(const Bytes& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : data) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace

struct TKeyFileWriter {
  static Bytes PKCS8(const THvKey& key) {
    THvASN1Compiler c;
    c.Parse(kPrivateKeyInfo);
    c.ValueByName("Version").SetAsInteger(0);
    THvLexemInfo& id = c.LexemByName("AlgorithmId");
    THvASN1Compiler inner, params;
    switch (key.FAlgorithm) {
      case AA::aaRSA:
        id.ValueByName("Algorithm").SetAsOID("1.2.840.113549.1.1.1");
        id.ValueByName("Parameters").SetEncodedData(Bytes{0x05, 0x00});
        c.ValueByName("PrivateKey").SetAsBytes(key.ExportPrivateKey());
        break;
      case AA::aaDSA:
        id.ValueByName("Algorithm").SetAsOID("1.2.840.10040.4.1");
        params.Parse(kDSAParameters);
        Put(params, "P", *key.FDSAData.P);
        Put(params, "Q", *key.FDSAData.Q);
        Put(params, "G", *key.FDSAData.G);
        id.ValueByName("Parameters").SetEncodedData(params.Build());
        inner.Parse(kInteger);
        Put(inner, "X", *key.FDSAData.X);
        c.ValueByName("PrivateKey").SetAsBytes(inner.Build());
        break;
      case AA::aaEC: {
        // The curve is named by the algorithm's parameters, not inside the key.
        const Bytes info = key.ExportPublicKeyInfo();
        THvASN1Compiler spki;
        spki.Parse(R"(SEQ {"AlgorithmId" ANY, "Bits" BIT})", info);
        id.SetEncodedData(spki.LexemByName("AlgorithmId").EncodedData());
        const THvECCryptography& curve = *key.FECData.ECCryptography;
        inner.Parse(kECPrivateKeyNoParams);
        inner.ValueByName("Version").SetAsInteger(1);
        inner.ValueByName("PrivateKey").SetAsBytes(key.FECData.PrivateKoef->GetBytes((curve.N().BitCount() + 7) / 8));
        inner.ValueByName("PublicKey").SetAsBytes(curve.EncodePointToOctetString(key.FECData.PublicPoint));
        c.ValueByName("PrivateKey").SetAsBytes(inner.Build());
        break;
      }
    }
    return c.Build();
  }

  static Bytes EncryptedPKCS8(const THvKey& key, std::string_view password, THvSymmetricAlgorithm algorithm) {
    const std::string oid = CipherFactory::EncryptionAlgorithmToOid(algorithm);
    Bytes data = PKCS8(key);
    TWipedBytes wipeData(data);
    Pad(data, algorithm);
    const size_t block = CipherFactory::GetBlockSize(algorithm);
    const Bytes salt = RandomBytes(block), iv = RandomBytes(block);
    Bytes k = DeriveKeyPBKDF2(THvHMACAlgorithm::hmacSHA1, password, salt, kPKCS8Iterations,
                              CipherFactory::GetKeySize(algorithm));
    Encrypt(algorithm, k, iv, data);
    THvASN1Compiler c;
    c.Parse(kEncryptedPrivateKeyInfo);
    c.ValueByName("Algorithm").SetAsOID("1.2.840.113549.1.5.13");
    c.ValueByName("Kdf").SetAsOID("1.2.840.113549.1.5.12");
    c.ValueByName("Salt").SetAsBytes(salt);
    c.ValueByName("Iters").SetAsInteger(kPKCS8Iterations);
    c.ValueByName("Algo").SetAsOID(oid);
    c.ValueByName("IV").SetAsBytes(iv);
    c.ValueByName("EncryptedData").SetAsBytes(data);
    return c.Build();
  }

  static Bytes PublicStructure(const THvKey& key) {
    THvASN1Compiler c;
    if (key.FAlgorithm == AA::aaEC) return key.ExportPublicKeyInfo();
    if (key.FAlgorithm == AA::aaRSA) {
      c.Parse(kRSAPublicKey);
      Put(c, "Modulus", *key.FRSAData.PublicModulus);
      Put(c, "PublicExponent", *key.FRSAData.PublicExponent);
    } else {
      c.Parse(kDSAPublicKey);
      Put(c, "P", *key.FDSAData.P);
      Put(c, "Q", *key.FDSAData.Q);
      Put(c, "G", *key.FDSAData.G);
      Put(c, "Y", *key.FDSAData.Y);
    }
    return c.Build();
  }

  static Bytes IETFPrivate(const THvKey& key, std::string_view password) {
    TSSH2DataStream inner;
    inner.WriteInt32(0);
    if (key.FAlgorithm == AA::aaRSA) {
      const THvRSAData& r = key.FRSAData;
      for (const auto* v : {&r.PublicExponent, &r.D, &r.PublicModulus, &r.Qinv, &r.Q, &r.P}) inner.WriteBigIntWithBits(**v);
    } else {
      const THvDSAData& d = key.FDSAData;
      inner.WriteInt32(0);
      for (const auto* v : {&d.P, &d.G, &d.Q, &d.Y, &d.X}) inner.WriteBigIntWithBits(**v);
    }
    Bytes data = inner.ToByteArray();
    TWipedBytes wipeData(data);
    const uint32_t length = static_cast<uint32_t>(data.size() - 4);
    for (int i = 0; i < 4; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (24 - 8 * i));
    if (!password.empty()) {
      Pad(data, THvSymmetricAlgorithm::saTripleDES_cbc);
      Bytes k = DeriveKeyBytes(THvHashAlgorithm::haMD5, password, true, 1, 24, {});
      Encrypt(THvSymmetricAlgorithm::saTripleDES_cbc, k, Bytes(8, 0), data);
    }
    TSSH2DataStream outer;
    outer.WriteInt32(0x3F6FF9EB);
    outer.WriteInt32(0);
    const std::string_view type = key.FAlgorithm == AA::aaRSA ? kIETFMagicRSA : kIETFMagicDSA;
    const std::string_view cipher = password.empty() ? "none" : "3des-cbc";
    outer.WriteAsString(Bytes(type.begin(), type.end()));
    outer.WriteAsString(Bytes(cipher.begin(), cipher.end()));
    outer.WriteAsString(data);
    Bytes out = outer.ToByteArray();
    const uint32_t total = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(total >> (24 - 8 * i));
    return out;
  }

  // "Proc-Type" and "DEK-Info" headers, an empty line; the data encrypted in place.
  static void EncryptOpenSSLBlock(Bytes& out, std::string_view password, Bytes& data, THvSymmetricAlgorithm algorithm) {
    const std::string_view name = PemCipherName(algorithm);
    if (name.empty()) RaiseHvError(THvErrorCode::seCipherNotSupported);
    const Bytes iv = RandomBytes(CipherFactory::GetBlockSize(algorithm));
    Append(out, "Proc-Type: 4,ENCRYPTED\nDEK-Info: ");
    Append(out, name);
    Append(out, "," + HexLower(iv) + "\n\n");
    Pad(data, algorithm);
    Bytes k = DeriveKeyBytes(THvHashAlgorithm::haMD5, password, false, 1, CipherFactory::GetKeySize(algorithm), iv);
    Encrypt(algorithm, k, iv, data);
  }

  static Bytes Export(const THvKey& key, bool publicOnly, std::string_view password, THvSymmetricAlgorithm algorithm,
                      KF format, std::string_view comment) {
    key.CheckReady();
    std::lock_guard lock(key.FLock);
    if (publicOnly) {
      if (format != KF::kfDefault && format != KF::kfIETF && format != KF::kfPKCS1)
        RaiseHvError(THvErrorCode::seNotCompatibleFormatWithPublicKeyOnly);
      if (!password.empty()) RaiseHvError(THvErrorCode::seNotCompatibleFormatWithPassphrase);
    } else if (!key.IsPrivate()) {
      RaiseHvError(THvErrorCode::seKeyNotPrivate);
    }
    if (!password.empty() && (format == KF::kfDER || format == KF::kfPKCS8))
      RaiseHvError(THvErrorCode::seNotCompatibleFormatWithPassphrase);
    if (!comment.empty() && !publicOnly && format != KF::kfIETF) RaiseHvError(THvErrorCode::seNotCompatibleFormatWithComment);
    const bool ec = key.FAlgorithm == AA::aaEC;
    if (format == KF::kfIETF && ec) RaiseHvError(THvErrorCode::seNotCompatibleFormatWithECKey);
    if (format == KF::kfIETF && !publicOnly && !password.empty() && algorithm != THvSymmetricAlgorithm::saTripleDES_cbc)
      RaiseHvError(THvErrorCode::seCipherNotSupported);

    Bytes out;
    if (publicOnly && format == KF::kfDefault && !ec) {
      // The OpenSSH line.
      const Bytes blob = key.GetSSHBlob();
      Append(out, CipherFactory::PublicKeyAlgorithmToSSH2Name(key.FAlgorithm) + " ");
      const Bytes b64 = TBase64::Encode(blob);
      out.insert(out.end(), b64.begin(), b64.end());
      Append(out, " ");
      Append(out, comment);
      out.push_back('\n');
      return out;
    }
    if (format == KF::kfDER) return PKCS8(key);

    std::string label;
    Bytes data;
    TWipedBytes wipeData(data);
    const char* const traditional[] = {"DSA", "RSA", "EC"};
    switch (format) {
      case KF::kfPKCS8:
        label = "PRIVATE KEY";
        data = PKCS8(key);
        break;
      case KF::kfPKCS8enc:
        label = "ENCRYPTED PRIVATE KEY";
        data = EncryptedPKCS8(key, password, algorithm);
        break;
      case KF::kfIETF:
        label = publicOnly ? "SSH2 PUBLIC KEY" : "SSH2 ENCRYPTED PRIVATE KEY";
        data = publicOnly ? key.GetSSHBlob() : IETFPrivate(key, password);
        break;
      default:  // kfDefault, kfPKCS1
        if (!publicOnly) {
          label = std::string(traditional[static_cast<int>(key.FAlgorithm)]) + " PRIVATE KEY";
          data = key.ExportPrivateKey();
        } else {
          label = ec ? "PUBLIC KEY" : std::string(traditional[static_cast<int>(key.FAlgorithm)]) + " PUBLIC KEY";
          data = PublicStructure(key);
        }
    }
    const bool ssh2 = format == KF::kfIETF;
    Append(out, ssh2 ? "---- BEGIN " + label + " ----\n" : "-----BEGIN " + label + "-----\n");
    if (!publicOnly && !password.empty() && (format == KF::kfDefault || format == KF::kfPKCS1))
      EncryptOpenSSLBlock(out, password, data, algorithm);
    const size_t width = ssh2 && !publicOnly ? 70 : 64;
    if (!comment.empty()) {
      const std::string header = "Comment: " + std::string(comment);
      WriteFoldedLines(out, Bytes(header.begin(), header.end()), width, true);
    }
    WriteFoldedLines(out, TBase64::Encode(data), width, false);
    Append(out, ssh2 ? "---- END " + label + " ----\n" : "-----END " + label + "-----\n");
    return out;
  }

  static Bytes CryptoAPIBlob(const THvKey& key) {
    key.CheckReady();
    std::lock_guard lock(key.FLock);
    if (key.FAlgorithm == AA::aaEC) RaiseHvError(THvErrorCode::seNotCompatibleFormatWithECKey);
    const bool isPrivate = key.IsPrivate();
    const size_t bitlen = static_cast<size_t>(key.BitCount());
    const size_t b = bitlen / 8, h = bitlen / 16;
    Bytes blob;
    auto u32 = [&blob](uint32_t v) {
      for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // A value little-endian, zero-filled to its field; one that does not fit is refused.
    auto field = [&blob](const TBigInteger& v, size_t size) {
      Bytes le = v.GetBytesLE();
      while (!le.empty() && le.back() == 0) le.pop_back();
      if (le.size() > size) RaiseHvError(THvErrorCode::seBadKeyData);
      le.resize(size, 0);
      blob.insert(blob.end(), le.begin(), le.end());
    };
    const bool rsa = key.FAlgorithm == AA::aaRSA;
    blob.push_back(isPrivate ? 7 : 6);
    blob.push_back(2);
    blob.push_back(0);
    blob.push_back(0);
    u32(rsa ? 0xA400 : 0x2200);
    Append(blob, rsa ? (isPrivate ? "RSA2" : "RSA1") : (isPrivate ? "DSS2" : "DSS1"));
    u32(static_cast<uint32_t>(bitlen));
    if (rsa) {
      const THvRSAData& r = key.FRSAData;
      if (r.PublicExponent->BitCount() > 32) RaiseHvError(THvErrorCode::seLargeExpLength);
      field(*r.PublicExponent, 4);
      field(*r.PublicModulus, b);
      if (isPrivate) {
        for (const auto* v : {&r.P, &r.Q, &r.DP, &r.DQ, &r.Qinv}) field(**v, h);
        field(*r.D, b);
      }
    } else {
      const THvDSAData& d = key.FDSAData;
      field(*d.P, b);
      field(*d.Q, 20);
      field(*d.G, b);
      if (isPrivate) field(*d.X, 20);
      else field(*d.Y, b);
      u32(0xFFFFFFFF);
      blob.insert(blob.end(), 20, 0);
    }
    return blob;
  }
};

Bytes THvKey::ExportTo(bool publicKeyOnly, std::string_view password, THvSymmetricAlgorithm algorithm, THvKeyFormat format,
                       std::string_view comment) const {
  return TKeyFileWriter::Export(*this, publicKeyOnly, password, algorithm, format, comment);
}

void THvKey::ExportTo(const std::string& fileName, bool publicKeyOnly, std::string_view password,
                      THvSymmetricAlgorithm algorithm, THvKeyFormat format, std::string_view comment) const {
  Bytes data = ExportTo(publicKeyOnly, password, algorithm, format, comment);
  TWipedBytes wipeData(data);
  // Owner-only from the first byte, also when the file existed with wider rights.
  const int fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || fchmod(fd, 0600) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    throw EHvError::CreateFmt("Cannot write file \"%s\": %s", {fileName, std::strerror(error)}, THvErrorCode::seStreamReadError);
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = close(fd) == 0;
  if (done != data.size() || !closed)
    throw EHvError::CreateFmt("Cannot write file \"%s\"", {fileName}, THvErrorCode::seStreamReadError);
}

Bytes THvKey::SaveToCryptoAPIBlob() const { return TKeyFileWriter::CryptoAPIBlob(*this); }

}  // namespace tarnell
