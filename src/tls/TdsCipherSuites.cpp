/*
 * Maps cipher suites, curves, hashes and signature algorithms between enum values and wire codes,
 * and suites to names. Suite lookups rest on one constant table indexed by the enum value: RowOf
 * checks the range and hands out a row, while the reverse lookups scan for a match. Curves and
 * hashes use smaller code arrays in the same way. Buffer access goes through CheckRoom, so a short
 * buffer raises before a byte is touched. Unknown codes give a none value for suites, hashes and
 * signatures, but raise for curves.
 */
#include "tls/TdsCipherSuites.h"

#include <algorithm>
#include <cctype>

#include "crypto/KdCiphers.h"
#include "crypto/KdDECUtil.h"
#include "crypto/TdsUtils.h"

namespace tarnell {
namespace {

using P = THvSSLProtocol;
using M = TCipherMode;
using H = THvHashAlgorithm;

// Gives each cipher class a plain function of one signature, so a table row can hold its address
// and create a new object on demand.
template <class T>
std::unique_ptr<TSymmetricAlgorithm> Make() {
  return std::make_unique<T>();
}

constexpr auto RC4 = &Make<TCipher_RC4>;
constexpr auto DES = &Make<TCipher_1DES>;
constexpr auto DES3 = &Make<TCipher_3DES>;
constexpr auto AES = &Make<TCipher_Rijndael>;

// Protocol sets shared by the rows. The GCM rows all use k2, which holds TLS 1.2 alone; k012
// leaves out SSL 3.0.
constexpr THvSSLProtocols kS{P::spSsl3};
constexpr THvSSLProtocols kS0{P::spSsl3, P::spTls1};
constexpr THvSSLProtocols kS01{P::spSsl3, P::spTls1, P::spTls11};
constexpr THvSSLProtocols kAll{P::spSsl3, P::spTls1, P::spTls11, P::spTls12};
constexpr THvSSLProtocols k012{P::spTls1, P::spTls11, P::spTls12};
constexpr THvSSLProtocols k2{P::spTls12};

// Rows are found by position, so a new suite must take the same place here as in the enum, and
// moving one also affects the ranges in IsDHE and IsECDHE.
struct Row {
  const char* Name;
  uint16_t Code;
  TCipherDefinition Definition;
};

// In the order of THvSSLCipherAlgorithm.
const Row kSuites[kCipherAlgorithmCount] = {
    {"NONE", 0x0000, {nullptr, M::cmCBC, 0, 0, H::haSHA1, true, {}}},
    {"RSA_RC4_40_MD5", 0x0003, {RC4, M::cmECB, 5, 16, H::haMD5, true, kS}},
    {"RSA_RC4_128_MD5", 0x0004, {RC4, M::cmECB, 16, 16, H::haMD5, false, kS}},
    {"RSA_RC4_128_SHA", 0x0005, {RC4, M::cmECB, 16, 16, H::haSHA1, false, kS0}},
    {"RSA_DES_40_CBC_SHA", 0x0008, {DES, M::cmCBC, 5, 8, H::haSHA1, true, kS0}},
    {"RSA_DES_56_CBC_SHA", 0x0009, {DES, M::cmCBC, 8, 8, H::haSHA1, false, kS01}},
    {"RSA_3DES_168_CBC_SHA", 0x000A, {DES3, M::cmCBC, 24, 24, H::haSHA1, false, kAll}},
    {"RSA_AES_128_CBC_SHA", 0x002F, {AES, M::cmCBC, 16, 16, H::haSHA1, false, kAll}},
    {"RSA_AES_256_CBC_SHA", 0x0035, {AES, M::cmCBC, 32, 32, H::haSHA1, false, kAll}},
    {"RSA_AES_128_CBC_SHA256", 0x003C, {AES, M::cmCBC, 16, 16, H::haSHA2_256, false, kAll}},
    {"RSA_AES_256_CBC_SHA256", 0x003D, {AES, M::cmCBC, 32, 32, H::haSHA2_256, false, kAll}},
    {"RSA_AES_128_GCM_SHA256", 0x009C, {AES, M::cmGCM, 16, 16, H::haSHA2_256, false, k2}},
    {"RSA_AES_256_GCM_SHA384", 0x009D, {AES, M::cmGCM, 32, 32, H::haSHA2_384, false, k2}},
    {"DHE_RSA_DES_56_CBC_SHA", 0x0015, {DES, M::cmCBC, 8, 8, H::haSHA1, false, kAll}},
    {"DHE_RSA_3DES_168_CBC_SHA", 0x0016, {DES3, M::cmCBC, 24, 24, H::haSHA1, false, kAll}},
    {"DHE_RSA_AES_128_CBC_SHA", 0x0033, {AES, M::cmCBC, 16, 16, H::haSHA1, false, kAll}},
    {"DHE_RSA_AES_256_CBC_SHA", 0x0039, {AES, M::cmCBC, 32, 32, H::haSHA1, false, kAll}},
    {"DHE_RSA_AES_128_CBC_SHA256", 0x0067, {AES, M::cmCBC, 16, 16, H::haSHA2_256, false, kAll}},
    {"DHE_RSA_AES_256_CBC_SHA256", 0x006B, {AES, M::cmCBC, 32, 32, H::haSHA2_256, false, kAll}},
    {"DHE_RSA_AES_128_GCM_SHA256", 0x009E, {AES, M::cmGCM, 16, 16, H::haSHA2_256, false, k2}},
    {"DHE_RSA_AES_256_GCM_SHA384", 0x009F, {AES, M::cmGCM, 32, 32, H::haSHA2_384, false, k2}},
    {"ECDHE_RSA_RC4_128_CBC_SHA", 0xC011, {RC4, M::cmECB, 16, 16, H::haSHA1, false, kS}},
    {"ECDHE_RSA_3DES_168_CBC_SHA", 0xC012, {DES3, M::cmCBC, 24, 24, H::haSHA1, false, kAll}},
    {"ECDHE_RSA_AES_128_CBC_SHA", 0xC013, {AES, M::cmCBC, 16, 16, H::haSHA1, false, kAll}},
    {"ECDHE_RSA_AES_256_CBC_SHA", 0xC014, {AES, M::cmCBC, 32, 32, H::haSHA1, false, kAll}},
    {"ECDHE_RSA_AES_128_CBC_SHA256", 0xC027, {AES, M::cmCBC, 16, 16, H::haSHA2_256, false, k012}},
    {"ECDHE_RSA_AES_256_CBC_SHA384", 0xC028, {AES, M::cmCBC, 32, 32, H::haSHA2_384, false, k012}},
    {"ECDHE_RSA_AES_128_GCM_SHA256", 0xC02F, {AES, M::cmGCM, 16, 16, H::haSHA2_256, false, k2}},
    {"ECDHE_RSA_AES_256_GCM_SHA384", 0xC030, {AES, M::cmGCM, 32, 32, H::haSHA2_384, false, k2}},
};

// RFC 4492 NamedCurve values, indexed by THvECType.
constexpr uint16_t kCurveCodes[kECTypeCount] = {
    16, 17, 15, 19, 18, 21, 20, 23, 22, 24, 25,  // secp160r1 ... secp521r1
    2,  3,  1,  4,  5,  7,  6,  8,  10, 9,  12, 11, 14, 13,  // sect163r1 ... sect571k1
};

// TLS 1.2 HashAlgorithm codes, by code.
constexpr THvHashAlgorithm kHashByCode[] = {H::haNone, H::haMD5, H::haSHA1, H::haSHA2_224,
                                            H::haSHA2_256, H::haSHA2_384, H::haSHA2_512};

const Row& RowOf(THvSSLCipherAlgorithm algorithm) {
  const auto index = static_cast<size_t>(algorithm);
  if (index >= std::size(kSuites)) RaiseHvError(THvErrorCode::seInvalidCipherAlgorithm);
  return kSuites[index];
}

// The offset is tested first so that the subtraction cannot wrap below zero: in a 4-byte buffer a
// 2-byte code fits at offset 2 but not at 3.
void CheckRoom(const Bytes& buffer, size_t offset, size_t count) {
  if (offset > buffer.size() || buffer.size() - offset < count) RaiseHvError(THvErrorCode::seInvalidInputArgs);
}

uint16_t ReadCode(const Bytes& buffer, size_t offset) {
  CheckRoom(buffer, offset, 2);
  // Most significant byte first: 0xC0 then 0x2F reads as 0xC02F, ECDHE_RSA_AES_128_GCM_SHA256.
  return static_cast<uint16_t>(buffer[offset] << 8 | buffer[offset + 1]);
}

void WriteCode(uint16_t code, Bytes& buffer, size_t offset) {
  CheckRoom(buffer, offset, 2);
  buffer[offset] = static_cast<uint8_t>(code >> 8);
  buffer[offset + 1] = static_cast<uint8_t>(code);
}

}  // namespace

const TCipherDefinition& TCipherSuites::Definition(THvSSLCipherAlgorithm algorithm) {
  return RowOf(algorithm).Definition;
}

uint16_t TCipherSuites::Code(THvSSLCipherAlgorithm algorithm) { return RowOf(algorithm).Code; }

bool TCipherSuites::IsDHE(THvSSLCipherAlgorithm algorithm) {
  const auto i = static_cast<int>(algorithm);
  // Depends on table order: row 13 is DHE_RSA_DES_56_CBC_SHA and row 20
  // DHE_RSA_AES_256_GCM_SHA384.
  return i >= 13 && i <= 20;
}

bool TCipherSuites::IsECDHE(THvSSLCipherAlgorithm algorithm) {
  const auto i = static_cast<int>(algorithm);
  // Row 21 is ECDHE_RSA_RC4_128_CBC_SHA and row 28 the last in the table.
  return i >= 21 && i <= 28;
}

THvSSLCipherAlgorithm TCipherSuites::BufToCipherAlgorithm(const Bytes& buffer, size_t offset) {
  const uint16_t code = ReadCode(buffer, offset);
  // Starts past the NONE row, whose code 0x0000 ends in caNone anyway.
  for (size_t i = 1; i < std::size(kSuites); ++i) {
    if (kSuites[i].Code == code) return static_cast<THvSSLCipherAlgorithm>(i);
  }
  return THvSSLCipherAlgorithm::caNone;
}

void TCipherSuites::CipherAlgorithmToBuf(THvSSLCipherAlgorithm algorithm, Bytes& buffer, size_t offset) {
  WriteCode(Code(algorithm), buffer, offset);
}

THvECType TCipherSuites::BufToEllipticCurve(const Bytes& buffer, size_t offset) {
  const uint16_t code = ReadCode(buffer, offset);
  for (int i = 0; i < kECTypeCount; ++i) {
    // The position is the enum value: code 23 stands at index 7, so it gives the curve numbered 7.
    if (kCurveCodes[i] == code) return static_cast<THvECType>(i);
  }
  RaiseHvError(THvErrorCode::seInvalidEllipticCurveName);
}

uint16_t TCipherSuites::EllipticCurveCode(THvECType ecType) {
  const auto index = static_cast<size_t>(ecType);
  if (index >= std::size(kCurveCodes)) RaiseHvError(THvErrorCode::seInvalidEllipticCurveName);
  return kCurveCodes[index];
}

void TCipherSuites::EllipticCurveToBuf(THvECType ecType, Bytes& buffer, size_t offset) {
  WriteCode(EllipticCurveCode(ecType), buffer, offset);
}

THvHashAlgorithm TCipherSuites::BufToHashAlgorithm(const Bytes& buffer, size_t offset) {
  CheckRoom(buffer, offset, 1);
  const uint8_t code = buffer[offset];
  // Code 4 gives haSHA2_256; codes from 7 up lie past the array.
  return code < std::size(kHashByCode) ? kHashByCode[code] : H::haNone;
}

// Searches the same array by value. A result of 0 stands for haNone as well as for an algorithm
// without a code, so callers cannot tell the two apart.
uint8_t TCipherSuites::HashAlgorithmToCode(THvHashAlgorithm algorithm) {
  for (size_t code = 0; code < std::size(kHashByCode); ++code) {
    if (kHashByCode[code] == algorithm) return static_cast<uint8_t>(code);
  }
  return 0;  // MD4, MD2
}

THvSSLSignatureAlgorithm TCipherSuites::BufToSignatureAlgorithm(const Bytes& buffer, size_t offset) {
  CheckRoom(buffer, offset, 1);
  const uint8_t code = buffer[offset];
  // The cast relies on the enum's order, from ssaNone at 0 to ssaECDSA at 3.
  return code <= 3 ? static_cast<THvSSLSignatureAlgorithm>(code) : THvSSLSignatureAlgorithm::ssaNone;
}

uint8_t TCipherSuites::SignatureAlgorithmToCode(THvSSLSignatureAlgorithm algorithm) {
  return static_cast<uint8_t>(algorithm);
}

THvSSLCipherAlgorithm TCipherSuites::GetCipherSuiteAlgorithm(const Bytes& algorithms, THvSSLCipherAlgorithm allowed) {
  const uint16_t code = Code(allowed);
  // Testing at + 1 keeps to whole pairs, so a trailing odd byte is ignored, and an empty list goes
  // straight to the error. The order of the list does not matter.
  for (size_t at = 0; at + 1 < algorithms.size(); at += 2) {
    if (ReadCode(algorithms, at) == code) return allowed;
  }
  RaiseHvError(THvErrorCode::seVerifyEncAlgFailed);
}

std::string TCipherSuites::CipherAlgorithmToName(THvSSLCipherAlgorithm algorithm) { return RowOf(algorithm).Name; }

THvSSLCipherAlgorithm TCipherSuites::NameToCipherAlgorithm(std::string_view name) {
  std::string key(name);
  // "dhe-rsa-aes-128-cbc-sha" becomes "DHE_RSA_AES_128_CBC_SHA" and matches row 15. The unsigned
  // char cast is needed because toupper is undefined for most negative values.
  for (char& c : key) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Row 0 is included here, so "none" yields caNone instead of an error.
  for (size_t i = 0; i < std::size(kSuites); ++i) {
    if (key == kSuites[i].Name) return static_cast<THvSSLCipherAlgorithm>(i);
  }
  RaiseHvError(THvErrorCode::seInvalidCipherAlgorithm);
}

// Overwrites the IVs before their memory is released; the key objects are left to their own
// destructors.
TCipherSuite::~TCipherSuite() {
  SecureZero(LocalIV);
  SecureZero(RemoteIV);
}

}  // namespace tarnell
