/*
 * Turns the client's algorithm enumerations into comma-separated SSH name-lists and turns
 * negotiated names back into algorithms. One helper builds the lists, and one table answers both
 * signature look-ups, raising for a name it does not hold. A key's own names can be moved to the
 * front of a list already built. The rest describes a key by its fingerprint, raises the host key
 * refusal, gives the identification line and wipes the stored password.
 */
#include "ssh/HvSSHUtils.h"

#include <algorithm>
#include <cctype>

#include "core/KdBase64.h"
#include "crypto/KdDECUtil.h"
#include "crypto/SSHDataStream.h"
#include "crypto/TdsQuarnKey.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

using AA = THvAsymmetricAlgorithm;
using HA = THvHashAlgorithm;

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Only a wholly
// empty list gives no piece.
std::vector<std::string> SplitNameList(std::string_view list) {
  std::vector<std::string> names;
  if (list.empty()) return names;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    names.emplace_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return names;
    start = comma + 1;
  }
}

std::string JoinNameList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ',';
    list += name;
  }
  return list;
}

namespace {

constexpr std::string_view kRsaSignatureNames = "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// Joins one name per item, in item order. A name may itself hold commas, so one item can add
// several entries to the list.
template <typename T, typename F>
std::string NameList(const std::vector<T>& items, F name) {
  std::vector<std::string> names;
  for (T item : items) names.push_back(name(item));
  return JoinNameList(names);
}

}  // namespace

std::string CipherNameList(const std::vector<THvSymmetricAlgorithm>& items) {
  return NameList(items, CipherFactory::CipherAlgorithmToSSH2Name);
}

std::string HMACNameList(const std::vector<THvHMACAlgorithm>& items) {
  return NameList(items, CipherFactory::HMACAlgorithmToSSH2Name);
}

std::string KeyExchangeNameList(const std::vector<THvKeyExchangeAlgorithm>& items) {
  return NameList(items, CipherFactory::KeyExchangeAlgorithmToSSH2Name);
}

// One algorithm can expand to several names: DSA followed by EC gives "ssh-dss" and then the three
// curves, four entries in one flat list.
std::string HostKeyNameList(const std::vector<THvAsymmetricAlgorithm>& items) {
  return NameList(items, [](AA a) -> std::string {
    switch (a) {
      case AA::aaRSA: return std::string(kRsaSignatureNames);
      case AA::aaDSA: return "ssh-dss";
      default: return "ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256";
    }
  });
}

std::vector<std::string> SignatureNamesOf(const THvKey& key) {
  if (!key.Ready()) return {};
  switch (key.Algorithm()) {
    case AA::aaRSA: return SplitNameList(kRsaSignatureNames);
    case AA::aaDSA: return {"ssh-dss"};
    default: break;
  }
  // An EC key's curve is read from its blob, whose first string is the key type, such as
  // "ecdsa-sha2-nistp256"; for EC that is also the signature name.
  Bytes blob;
  try {
    blob = key.GetSSHBlob();
  } catch (const EHvError&) {
    return {};
  }
  TSSH2DataReader reader(blob);
  const Bytes type = reader.ReadString();
  return {std::string(type.begin(), type.end())};
}

std::string PreferKeyNames(const std::string& list, const THvKey& key) {
  std::vector<std::string> names = SplitNameList(list);
  const std::vector<std::string> preferred = SignatureNamesOf(key);
  // The partition is stable, so both groups keep the order of the list, not of the key's names.
  // With a P-256 key, "ssh-dss,ecdsa-sha2-nistp521,ecdsa-sha2-nistp256" becomes
  // "ecdsa-sha2-nistp256,ssh-dss,ecdsa-sha2-nistp521". A key without names leaves the order
  // unchanged.
  std::stable_partition(names.begin(), names.end(), [&](const std::string& name) {
    return std::find(preferred.begin(), preferred.end(), name) != preferred.end();
  });
  return JoinNameList(names);
}

THvSymmetricAlgorithm CipherFromText(std::string_view text) {
  std::string name(text);
  name.erase(0, name.find_first_not_of(" \t"));
  // For text of blanks only, the line above has already emptied the name; npos + 1 then wraps to
  // 0, and this erase is harmless.
  name.erase(name.find_last_not_of(" \t") + 1);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return CipherFactory::SSH2NameToCipherAlgorithm(name);
}

namespace {

struct TSignatureName {
  std::string_view Name, KeyType;
  TSshSignatureScheme Scheme;
};

// Each name appears once, as the search takes the first match. The three RSA rows share the key
// type "ssh-rsa" and differ only in the digest.
constexpr TSignatureName kSignatures[] = {
    {"ssh-rsa", "ssh-rsa", {AA::aaRSA, HA::haSHA1}},
    {"rsa-sha2-256", "ssh-rsa", {AA::aaRSA, HA::haSHA2_256}},
    {"rsa-sha2-512", "ssh-rsa", {AA::aaRSA, HA::haSHA2_512}},
    {"ssh-dss", "ssh-dss", {AA::aaDSA, HA::haSHA1}},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", {AA::aaEC, HA::haSHA2_256}},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", {AA::aaEC, HA::haSHA2_384}},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", {AA::aaEC, HA::haSHA2_512}},
};

const TSignatureName& FindSignature(std::string_view name) {
  for (const TSignatureName& s : kSignatures)
    if (s.Name == name) return s;
  RaiseHvError(THvErrorCode::seVerifyHostKeyFailed);
}

}  // namespace

TSshSignatureScheme SignatureSchemeOf(std::string_view name) { return FindSignature(name).Scheme; }

std::string KeyTypeOfSignature(std::string_view name) { return std::string(FindSignature(name).KeyType); }

std::string SshKeyText(const THvKey& key) {
  const Bytes blob = key.GetSSHBlob();
  TSSH2DataReader reader(blob);
  const Bytes type = reader.ReadString();
  const Bytes digest = CipherFactory::CreateHash(THvHashAlgorithm::haSHA2_256)->ComputeHash(blob);
  const Bytes encoded = TBase64::Encode(digest);
  std::string fingerprint(encoded.begin(), encoded.end());
  // A SHA-256 digest is 32 bytes, so its base64 text has 44 characters, the last one "="; 43
  // remain.
  fingerprint.erase(fingerprint.find_last_not_of('=') + 1);
  return std::string(type.begin(), type.end()) + " key SHA256:" + fingerprint;
}

void RaiseHostKeyNotVerified(const std::string& detail) {
  constexpr THvErrorCode code = THvErrorCode::seHostKeyNotVerifed;
  // The detail goes in as an argument, so a "%" in it is not read as a format. RaiseKeyRefused
  // counts on the two characters of ": " when it fits its message.
  throw EHvError::CreateFmt("%s: %s", {HvErrorText(code), detail}, code);
}

std::string TSshUtils::ClientVersionString(THvSSHProtocol protocol) {
  return protocol == THvSSHProtocol::pSSH2 ? "SSH-2.0-Norvane-8.0" : "SSH-1.5-Norvane-1.0";
}

// Runs before the string member releases its memory. Each copy of the record wipes its own
// password.
TSshConnectionParameters::~TSshConnectionParameters() { SecureZero(_Password.data(), _Password.size()); }

}  // namespace tarnell
