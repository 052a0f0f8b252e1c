/*
 * Plays the server's half of an NTLM handshake for one configured account. challenge() answers the
 * client's opening message and keeps the random challenge it sent in serverChallenge_; verify()
 * recomputes the NTLMv2 proof over that same challenge and compares it with the client's, so
 * challenge() must have run first on the object. Malformed messages raise ProtocolError, while a
 * wrong account or password gives false.
 */
#include "NtlmAcceptor.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <strings.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "TdsChannel.h"
#include "TdsText.h"

namespace tds {

namespace {

const uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t kUnicode = 0x1, kRequestTarget = 0x4, kNtlm = 0x200, kAlwaysSign = 0x8000,
                   kTargetTypeDomain = 0x10000, kExtendedSessionSecurity = 0x80000, kTargetInfo = 0x800000,
                   kVersion = 0x2000000, k128 = 0x20000000, kKeyExchange = 0x40000000, k56 = 0x80000000;
constexpr size_t kNtProofSize = 16, kBlobHeaderSize = 28;

// Puts a zero byte after each input byte, so "AB" becomes 41 00 42 00. This is UTF-16LE only for
// ASCII text.
Bytes Utf16Bytes(const std::string& ascii) {
  Bytes out;
  for (unsigned char c : ascii) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// MD4 lives in OpenSSL's legacy provider, loaded into a library context of
// its own for the one digest, so nothing of it outlives the call.
Bytes Md4(const Bytes& data) {
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* legacy = context ? OSSL_PROVIDER_load(context, "legacy") : nullptr;
  // Each step runs only if the one before succeeded, so a failure arrives here as null and the
  // clean-up still runs before the throw.
  EVP_MD* md = legacy ? EVP_MD_fetch(context, "MD4", nullptr) : nullptr;
  Bytes out(16);
  unsigned int n = 0;
  const bool ok = md != nullptr && EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) == 1;
  EVP_MD_free(md);
  if (legacy) OSSL_PROVIDER_unload(legacy);
  OSSL_LIB_CTX_free(context);
  if (!ok) throw std::runtime_error("OpenSSL's legacy provider (MD4) is missing");
  return out;
}

Bytes HmacMd5(const Bytes& key, const Bytes& data) {
  Bytes out(16);
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// The bytes behind a length/offset pair of an NTLM message.
Bytes FieldOf(const Bytes& m, size_t at) {
  TdsReader r(m);
  r.seek(at);
  const uint16_t length = r.u16();
  r.u16();
  const uint32_t offset = r.u32();
  // Comparing with the room left after the offset avoids a sum that could wrap. In a 100-byte
  // message, offset 90 with length 20 throws, since only 10 bytes remain.
  if (offset > m.size() || length > m.size() - offset) throw ProtocolError("NTLM field outside its message");
  return Bytes(m.begin() + offset, m.begin() + offset + length);
}

std::string AsciiOfUtf16(const Bytes& b) {
  // Halving the size drops an odd last byte: 5 bytes give 2 units.
  std::u16string text(b.size() / 2, u'\0');
  std::memcpy(text.data(), b.data(), text.size() * 2);
  return Utf16ToUtf8(text);
}

void AvPair(TdsWriter& w, uint16_t id, const Bytes& value) {
  w.u16(id);
  w.u16(static_cast<uint16_t>(value.size()));
  w.raw(value);
}

// The size test comes first so that the signature and the type at offset 8 are read inside the
// message; minSize must therefore be at least 12.
bool IsMessage(const Bytes& m, uint32_t type, size_t minSize) {
  if (m.size() < minSize || std::memcmp(m.data(), kSignature, 8) != 0) return false;
  TdsReader r(m);
  r.seek(8);
  return r.u32() == type;
}

}  // namespace

NtlmAcceptor::NtlmAcceptor(std::string account, std::string password) : password_(std::move(password)) {
  // Splits at the first backslash: "CORP\ann" gives domain "CORP" and user "ann".
  const size_t slash = account.find('\\');
  if (slash == std::string::npos) throw std::invalid_argument("the NTLM account must read DOMAIN\\user");
  domain_ = account.substr(0, slash);
  user_ = account.substr(slash + 1);
}

Bytes NtlmAcceptor::challenge(const Bytes& negotiate) {
  if (!IsMessage(negotiate, 1, 16)) throw ProtocolError("the SSPI data of LOGIN7 is no NTLM NEGOTIATE message");
  TdsReader nr(negotiate);
  nr.seek(12);
  const uint32_t asked = nr.u32();
  // Every call replaces the challenge, so verify() accepts only an answer to the latest one.
  serverChallenge_.assign(8, 0);
  RAND_bytes(serverChallenge_.data(), 8);

  const Bytes targetName = Utf16Bytes(Upper(domain_));
  TdsWriter info;
  AvPair(info, 2, Utf16Bytes(Upper(domain_)));          // NetBIOS domain
  AvPair(info, 1, Utf16Bytes("TARNELL-TEST"));          // NetBIOS computer
  AvPair(info, 4, Utf16Bytes(domain_ + ".test"));       // DNS domain
  AvPair(info, 3, Utf16Bytes("tarnell-test." + domain_ + ".test"));  // DNS computer
  TdsWriter stamp;
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  // FILETIME counts 100 ns ticks from 1601, and the constant is the distance to 1970. One second
  // after 1970 gives 116444736010000000.
  const uint64_t fileTime = 116444736000000000ULL + static_cast<uint64_t>(since1970 / 100);
  stamp.u32(static_cast<uint32_t>(fileTime));
  stamp.u32(static_cast<uint32_t>(fileTime >> 32));
  AvPair(info, 7, stamp.bytes());                       // time stamp
  // The empty pair with id 0 ends the list and must stay last.
  AvPair(info, 0, {});
  const Bytes targetInfo = info.bytes();

  // The masked flags are echoed only if the client asked for them; the others are set regardless.
  const uint32_t flags = (asked & (kUnicode | kAlwaysSign | kVersion | k128 | kKeyExchange | k56)) | kUnicode |
                         kRequestTarget | kNtlm | kTargetTypeDomain | kExtendedSessionSecurity | kTargetInfo;
  TdsWriter w;
  w.raw(kSignature, 8);
  w.u32(2);
  // Both offsets count from the message start, so a change to the header must change this too.
  // With domain "CORP" the name takes 8 bytes and the target info starts at 64.
  const uint32_t payload = 56;  // header of 48 bytes and the version
  w.u16(static_cast<uint16_t>(targetName.size()));
  w.u16(static_cast<uint16_t>(targetName.size()));
  w.u32(payload);
  w.u32(flags);
  w.raw(serverChallenge_);
  w.raw(Bytes(8, 0));
  w.u16(static_cast<uint16_t>(targetInfo.size()));
  w.u16(static_cast<uint16_t>(targetInfo.size()));
  w.u32(payload + static_cast<uint32_t>(targetName.size()));
  w.raw(Bytes{10, 0, 0x61, 0x4A, 0, 0, 0, 15});  // version 10.0.19041, revision 15
  w.raw(targetName);
  w.raw(targetInfo);
  return w.bytes();
}

bool NtlmAcceptor::verify(const Bytes& authenticate, std::string& presented) const {
  if (!IsMessage(authenticate, 3, 64)) throw ProtocolError("the SSPI message is no NTLM AUTHENTICATE message");
  const Bytes nt = FieldOf(authenticate, 20);
  const Bytes domain = FieldOf(authenticate, 28);
  const Bytes user = FieldOf(authenticate, 36);
  // Set before the checks below, so the caller has the claimed account even when the result is
  // false.
  presented = AsciiOfUtf16(domain) + "\\" + AsciiOfUtf16(user);
  // Also guarantees the 16 proof bytes that are skipped and compared below.
  if (nt.size() < kNtProofSize + kBlobHeaderSize) return false;  // LM or NTLMv1: refused
  if (strcasecmp(AsciiOfUtf16(domain).c_str(), domain_.c_str()) != 0 ||
      strcasecmp(AsciiOfUtf16(user).c_str(), user_.c_str()) != 0)
    return false;
  // NTLMv2: HMAC-MD5 keyed by NTOWFv2 over the server challenge and the client's blob.
  Bytes identity = Utf16Bytes(Upper(AsciiOfUtf16(user)));
  // Only the user name is upper-cased; the domain enters exactly as the client sent it, because
  // the client's key depends on that spelling.
  identity.insert(identity.end(), domain.begin(), domain.end());
  const Bytes key = HmacMd5(Md4(Utf16Bytes(password_)), identity);
  Bytes proofInput = serverChallenge_;
  // The proof itself is left out of its own input: a 200-byte response adds 184 bytes to the 8 of
  // the challenge.
  proofInput.insert(proofInput.end(), nt.begin() + kNtProofSize, nt.end());
  const Bytes proof = HmacMd5(key, proofInput);
  return std::memcmp(proof.data(), nt.data(), kNtProofSize) == 0;
}

}  // namespace tds
