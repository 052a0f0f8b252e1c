/*
 * Builds the client's messages of an NTLMv2 login and finds the credentials for them.
 * ResolveNtlmCredentials takes these from the login and password or from a line of a credential
 * file, and a TNtlmClient is constructed with such credentials. Negotiate makes the opening
 * message; Authenticate checks the server's challenge, derives a key from the password, computes
 * the responses and leaves two session keys in the object. Those keys mean something only once
 * Authenticate has succeeded. Numbers in the messages are little-endian, written by the Append
 * helpers and read back by ReadWord and ReadDWord.
 */
#include "platform/NtlmClient.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "core/MemUtils.h"
#include "crypto/KdCiphers.h"
#include "crypto/KdHMAC.h"
#include "crypto/KdHash.h"
#include "crypto/KdSystemRandom.h"

namespace tarnell {

namespace {

constexpr uint8_t Signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t NegotiateMessage = 1, ChallengeMessage = 2, AuthenticateMessage = 3;
constexpr size_t ChallengeMinSize = 48;    // up to and including the target information fields
// Signature 8, message type 4, six fields of 8 bytes each and flags 4 make 64; the optional
// version comes after these.
constexpr size_t AuthenticateHeaderSize = 64;
constexpr uint16_t AvEol = 0, AvTimestamp = 7;
constexpr uint64_t FileTimeOf1970 = 116444736000000000ULL;  // 100 ns ticks from 1601 to 1970

void Wipe(Bytes& bytes) noexcept {
  // A plain memset before clear() could be dropped by the optimizer as a dead store;
  // explicit_bzero is not.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

// Wipes a local secret however the function leaves.
struct TWipeOnExit {
  // Held by reference, so the guard must be declared after the bytes it wipes: locals are
  // destroyed in reverse order, and the bytes must still exist then.
  Bytes& Value;
  ~TWipeOnExit() { Wipe(Value); }
};

[[noreturn]] void BadChallenge(const std::string& what) {
  throw Exception("The server's NTLM challenge is malformed: " + what);
}

// Low byte first: 34 12 reads as 0x1234. There is no bounds check here, so callers must first make
// sure that at + 1 lies inside the buffer.
uint16_t ReadWord(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t ReadDWord(const Bytes& b, size_t at) { return ReadWord(b, at) | (static_cast<uint32_t>(ReadWord(b, at + 2)) << 16); }

void AppendWord(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void AppendDWord(Bytes& b, uint32_t v) {
  AppendWord(b, static_cast<uint16_t>(v));
  AppendWord(b, static_cast<uint16_t>(v >> 16));
}
void AppendQWord(Bytes& b, uint64_t v) {
  AppendDWord(b, static_cast<uint32_t>(v));
  AppendDWord(b, static_cast<uint32_t>(v >> 32));
}

// Writes each UTF-16 code unit as two bytes, low byte first, with no terminator: "A" becomes 41
// 00. Surrogate pairs simply pass through as two units.
Bytes Utf16LE(WideStringView text) {
  Bytes out;
  out.reserve(text.size() * 2);
  for (char16_t ch : text) AppendWord(out, static_cast<uint16_t>(ch));
  return out;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes HmacMd5(const Bytes& key, const Bytes& data) {
  THMAC mac(std::make_unique<THash_MD5>(), key);
  return mac.ComputeHash(data);
}

// A field of a message: the bytes behind a length/offset pair, checked
// against the message's end.
Bytes ChallengeField(const Bytes& message, size_t at, const char* name) {
  // The length is at the field's start and the offset 4 bytes on; the second length word between
  // them is not read.
  const uint16_t length = ReadWord(message, at);
  const uint32_t offset = ReadDWord(message, at + 4);
  // An empty field is accepted without looking at its offset.
  if (length == 0) return {};
  // Testing the offset first keeps the subtraction from going below zero, and subtracting avoids a
  // 32-bit sum that could wrap. With a message of 100 bytes and offset 90, a length of 20 exceeds
  // the 10 left and is refused.
  if (offset > message.size() || length > message.size() - offset)
    BadChallenge(std::string(name) + " lies outside the message");
  return Bytes(message.begin() + offset, message.begin() + offset + length);
}

// Walks the target information's attribute/value pairs: they must end with
// the end-of-list pair inside the field. Answers the server's time stamp, if any.
bool FindServerTime(const Bytes& targetInfo, uint64_t& time) {
  bool found = false;
  for (size_t at = 0;;) {
    // The subtraction cannot wrap: each step forward is checked against the bytes left, so `at`
    // never passes the end.
    if (targetInfo.size() - at < 4) BadChallenge("the target information has no end marker");
    const uint16_t id = ReadWord(targetInfo, at);
    const uint16_t length = ReadWord(targetInfo, at + 2);
    at += 4;
    if (length > targetInfo.size() - at) BadChallenge("a target information entry overruns the field");
    if (id == AvEol) return found;
    if (id == AvTimestamp) {
      if (length != 8) BadChallenge("the time stamp is not 8 bytes");
      // Written only when the entry is present; otherwise the caller's value stays, which lets
      // Authenticate preset its own clock time. Should the entry occur twice, the last one wins.
      time = ReadDWord(targetInfo, at) | (static_cast<uint64_t>(ReadDWord(targetInfo, at + 4)) << 32);
      found = true;
    }
    at += length;
  }
}

uint64_t FileTimeNow() {
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Nanoseconds divided by 100 give ticks: one second after the start of 1970 adds 10,000,000 to
  // the base.
  return FileTimeOf1970 + static_cast<uint64_t>(since1970.count() / 100);
}

Bytes RandomBytes(size_t count) {
  Bytes out(count);
  SystemRandomBytes(out.data(), count);
  return out;
}

// The AUTHENTICATE message: the header (its six fields in the protocol's
// order), the version when agreed, then the payload in the order domain, user,
// workstation, LM response, NT response, session key.
Bytes WriteAuthenticate(uint32_t flags, const uint8_t* version, const Bytes& domain, const Bytes& user,
                        const Bytes& workstation, const Bytes& lm, const Bytes& nt, const Bytes& sessionKey) {
  const bool withVersion = (flags & TNtlmClient::NegotiateVersion) != 0;
  const Bytes* inPayloadOrder[] = {&domain, &user, &workstation, &lm, &nt, &sessionKey};
  uint32_t offsets[6];
  // The payload starts at 64, or at 72 with the version. With the version and a 4-byte domain, the
  // domain sits at offset 72 and the user name at 76.
  uint32_t offset = static_cast<uint32_t>(AuthenticateHeaderSize + (withVersion ? 8 : 0));
  Bytes payload;
  for (int i = 0; i < 6; ++i) {
    offsets[i] = offset;
    payload.insert(payload.end(), inPayloadOrder[i]->begin(), inPayloadOrder[i]->end());
    offset += static_cast<uint32_t>(inPayloadOrder[i]->size());
  }
  Bytes out(Signature, Signature + 8);
  AppendDWord(out, AuthenticateMessage);
  // The header lists the fields in another order than the payload, so these numbers index
  // inPayloadOrder and offsets alike; both must keep the same order.
  for (int i : {3, 4, 0, 1, 2, 5}) {  // LM, NT, domain, user, workstation, session key
    const uint16_t length = static_cast<uint16_t>(inPayloadOrder[i]->size());
    // Each field holds its length twice, as used length and as allocated length, which are equal
    // here.
    AppendWord(out, length);
    AppendWord(out, length);
    AppendDWord(out, offsets[i]);
  }
  AppendDWord(out, flags);
  if (withVersion) out.insert(out.end(), version, version + 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The credential file's line for a user: DOMAIN:user:password.
bool FindCredentialLine(const std::string& path, const WideString& domain, const WideString& user,
                        TNtlmCredentials& found) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    throw Exception("The NTLM credential file " + path + " cannot be read: " + std::strerror(errno));
  // Any permission bit for group or others is refused, not just the read bits.
  if (st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw Exception("The NTLM credential file " + path +
                    " must belong to the user running the application and be readable by no one else (mode 0600)");
  std::ifstream in(path);
  if (!in) throw Exception("The NTLM credential file " + path + " cannot be opened");
  std::string line;
  bool result = false;
  // The first matching line wins; later lines for the same user are not read.
  while (!result && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find(':');
    // Only the first two colons separate, so a password may contain more: "CORP:ann:a:b" gives the
    // password "a:b". Lines with fewer than two colons are skipped.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    WideString lineDomain = Utf8ToUtf16(line.substr(0, first));
    WideString lineUser = Utf8ToUtf16(line.substr(first + 1, second - first - 1));
    // Names compare without regard to case, and an empty domain matches a line of any domain.
    if (WideUpperCase(lineUser) == WideUpperCase(user) &&
        (domain.empty() || WideUpperCase(lineDomain) == WideUpperCase(domain))) {
      // The names are taken as the file spells them. For the domain this matters, since
      // NtlmResponseKeyV2 hashes it without changing its case.
      found = TNtlmCredentials(std::move(lineDomain), std::move(lineUser), Utf8ToUtf16(line.substr(second + 1)));
      result = true;
    }
    explicit_bzero(line.data(), line.size());
  }
  return result;
}

// Why a login given with its password is no credential, after "; ": saying
// only that credentials are needed would not name the fault.
std::string LoginFault(const WideString& login, const WideString& password) {
  // Without a password the general message already says what is lacking, so nothing is added.
  if (password.empty()) return {};
  const size_t slash = login.find(u'\\');
  if (slash != WideString::npos && slash > 0 && slash + 1 < login.size()) return {};
  return "; the User ID must have the form DOMAIN\\user (the login was '" + Utf16ToUtf8(login) + "')";
}

WideString ProcessUserName() {
  // The effective user is used here, the same one that must own the credential file.
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr) return Utf8ToUtf16(pw->pw_name);
  return {};
}

}  // namespace

TNtlmCredentials::TNtlmCredentials(WideString domain, WideString user, WideString password)
    : Domain(std::move(domain)), User(std::move(user)), Password(std::move(password)) {}

TNtlmCredentials::TNtlmCredentials(TNtlmCredentials&& other) noexcept
    : Domain(std::move(other.Domain)), User(std::move(other.User)), Password(std::move(other.Password)) {
  // Moving a short string may copy its characters and leave the originals behind, so the source is
  // wiped explicitly.
  other.Wipe();
}

// Taking the argument by value makes self-assignment work, because the copy exists before Wipe
// clears this object. After the swaps `other` holds the emptied strings.
TNtlmCredentials& TNtlmCredentials::operator=(TNtlmCredentials other) noexcept {
  Wipe();
  std::swap(Domain, other.Domain);
  std::swap(User, other.User);
  std::swap(Password, other.Password);
  return *this;
}

TNtlmCredentials::~TNtlmCredentials() { Wipe(); }

void TNtlmCredentials::Wipe() noexcept {
  WipeText(Domain);
  WipeText(User);
  WipeText(Password);
}

TNtlmCredentials ResolveNtlmCredentials(const WideString& login, const WideString& password) {
  WideString domain, user = login;
  // Without a backslash the whole login is the user name and the domain stays empty.
  if (const size_t slash = login.find(u'\\'); slash != WideString::npos) {
    domain = login.substr(0, slash);
    user = login.substr(slash + 1);
    // All three parts are needed to do without the file. If one is missing, the password argument
    // is not used and the credential file decides.
    if (!password.empty() && !domain.empty() && !user.empty()) return TNtlmCredentials(domain, user, password);
  }
  // A login such as "CORP\" keeps its domain and takes the process's user name.
  if (user.empty()) user = ProcessUserName();
  if (const char* file = std::getenv("NTLM_USER_FILE"); file != nullptr && *file != '\0') {
    TNtlmCredentials found;
    if (FindCredentialLine(file, domain, user, found)) return found;
    // Once a file is named, a missing line is an error of its own and not a reason to fall through
    // to the general message.
    throw Exception("The NTLM credential file " + std::string(file) + " has no line for " +
                    Utf16ToUtf8(domain.empty() ? user : domain + u"\\" + user));
  }
  throw Exception(
      "Windows authentication needs credentials: a login of the form DOMAIN\\user with its password (UID and PWD), "
      "or a credential file named by the environment variable NTLM_USER_FILE" + LoginFault(login, password));
}

Bytes NtlmResponseKeyV2(const TNtlmCredentials& credentials) {
  Bytes password = Utf16LE(credentials.Password);
  TWipeOnExit wipePassword{password};
  Bytes passwordHash = THash_MD4().ComputeHash(password);
  TWipeOnExit wipeHash{passwordHash};
  // Only the user name is upper-cased: user "ann" in domain "Corp" hashes as "ANNCorp". The
  // returned key is as secret as the password hash, and wiping it is up to the caller.
  return HmacMd5(passwordHash, Utf16LE(WideUpperCase(credentials.User) + credentials.Domain));
}

TNtlmClient::TNtlmClient(TNtlmCredentials credentials, WideString workstation)
    : FCredentials(std::move(credentials)), FWorkstation(std::move(workstation)) {}

TNtlmClient::~TNtlmClient() {
  Wipe(FSessionBaseKey);
  Wipe(FExportedSessionKey);
}

// Both messages read this value, so set it before Negotiate if they are to agree.
void TNtlmClient::SetVersion(const uint8_t (&version)[8]) { std::memcpy(FVersion, version, 8); }

Bytes TNtlmClient::Negotiate() const {
  Bytes out(Signature, Signature + 8);
  AppendDWord(out, NegotiateMessage);
  AppendDWord(out, ClientFlags);
  // Signature 8, type 4, flags 4, two fields of 8 and version 8 make 40.
  const uint32_t end = 40;  // header with version: the empty name fields point here
  for (int i = 0; i < 2; ++i) {  // domain and workstation: not sent
    // One zero double word covers both length words of the field.
    AppendDWord(out, 0);
    AppendDWord(out, end);
  }
  out.insert(out.end(), FVersion, FVersion + 8);
  return out;
}

Bytes TNtlmClient::Authenticate(const Bytes& challenge) {
  TExchangeInputs inputs{FileTimeNow(), RandomBytes(8), RandomBytes(16)};
  Bytes result = Authenticate(challenge, inputs);
  Wipe(inputs.RandomSessionKey);
  return result;
}

Bytes TNtlmClient::Authenticate(const Bytes& challenge, const TExchangeInputs& inputs) {
  // The size test comes first, so the fixed-position reads below, up to byte 47, stay inside the
  // message.
  if (challenge.size() < ChallengeMinSize || !std::equal(Signature, Signature + 8, challenge.begin()) ||
      ReadDWord(challenge, 8) != ChallengeMessage)
    BadChallenge("it is not an NTLM CHALLENGE message");
  KD_ASSERT(inputs.ClientChallenge.size() == 8 && inputs.RandomSessionKey.size() == 16,
            "NTLM exchange inputs of the wrong size");
  const uint32_t serverFlags = ReadDWord(challenge, 20);
  // Names are sent only as UTF-16, so there is no fallback for a server without Unicode.
  if ((serverFlags & NegotiateUnicode) == 0) BadChallenge("the server does not speak Unicode");
  const Bytes serverChallenge(challenge.begin() + 24, challenge.begin() + 32);
  const Bytes targetInfo = ChallengeField(challenge, 40, "the target information");
  if (targetInfo.empty())
    throw Exception("The server's NTLM challenge carries no target information: it offers no NTLMv2, which this client requires");
  // Starts as the client's time; FindServerTime replaces it if the server sent one.
  uint64_t time = inputs.Time;
  const bool serverTime = FindServerTime(targetInfo, time);

  Bytes responseKey = NtlmResponseKeyV2(FCredentials);
  TWipeOnExit wipeKey{responseKey};
  // temp: version 1.1, reserved, time stamp, client challenge, reserved, the
  // server's target information, reserved.
  Bytes temp = {1, 1, 0, 0, 0, 0, 0, 0};
  AppendQWord(temp, time);
  temp.insert(temp.end(), inputs.ClientChallenge.begin(), inputs.ClientChallenge.end());
  AppendDWord(temp, 0);
  temp.insert(temp.end(), targetInfo.begin(), targetInfo.end());
  AppendDWord(temp, 0);
  // Covering the server's challenge ties the proof to this exchange. The server needs temp to
  // recompute it, which is why temp follows the 16-byte proof in the NT response.
  const Bytes proof = HmacMd5(responseKey, Concat(serverChallenge, temp));
  const Bytes ntResponse = Concat(proof, temp);
  // With the server's time stamp the LM response is zeros, as the protocol asks.
  const Bytes lmResponse = serverTime ? Bytes(24, 0)
                                      : Concat(HmacMd5(responseKey, Concat(serverChallenge, inputs.ClientChallenge)),
                                               inputs.ClientChallenge);
  // Computed over the proof alone, not over the whole NT response.
  FSessionBaseKey = HmacMd5(responseKey, proof);

  // Drops the declinable flags the server did not set and keeps the rest of the offer. Without
  // NegotiateKeyExchange from the server that bit goes, while NegotiateTargetInfo stays
  // regardless; a server flag outside the offer is never added.
  const uint32_t flags = ClientFlags & ~(DeclinableFlags & ~serverFlags);
  Bytes encryptedKey;
  if (flags & NegotiateKeyExchange) {
    FExportedSessionKey = inputs.RandomSessionKey;
    // A copy, because RC4 below encrypts in place: the object keeps the plain key and the message
    // carries the encrypted one.
    encryptedKey = FExportedSessionKey;
    TCipher_RC4 rc4;
    rc4.SetKey(FSessionBaseKey);
    rc4.EncodeBuffer(encryptedKey.data(), encryptedKey.data(), encryptedKey.size());
  } else {
    // With no key exchange the base key serves directly, and encryptedKey stays empty, so its
    // header field has length zero.
    FExportedSessionKey = FSessionBaseKey;
  }
  // FVersion is passed in either case, but is written only if NegotiateVersion is still in flags.
  return WriteAuthenticate(flags, FVersion, Utf16LE(FCredentials.Domain), Utf16LE(FCredentials.User),
                           Utf16LE(FWorkstation), lmResponse, ntResponse, encryptedKey);
}

}  // namespace tarnell
