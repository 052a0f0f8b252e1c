/*
 * Keeps keys, users and certificates as named items and turns payloads into text records: a
 * four-character magic, then base64. THvStorage holds a list for each kind; names are read first,
 * and an object is loaded when a lookup asks for it. Additions, removals and renames go to the
 * backend calls (SaveItem, DeleteItem, RenameItem) before the list changes, so a failure there
 * leaves the list as it was. The storage lock is taken again by nested calls on the same thread,
 * so it has to be recursive; THvCertificateList works on the same lists under that lock. Objects
 * handed out belong to the lists and die with their entries.
 */
#include "crypto/TdsQuarnStorage.h"

#include <strings.h>

#include <algorithm>

#include "core/KdBase64.h"
#include "crypto/KdRandom.h"
#include "crypto/SSHDataStream.h"
#include "crypto/TdsQuarnKeyFile.h"
#include "crypto/TdsUtils.h"

namespace tarnell {

namespace {

// Part of the version 3 format: the count is not written into the record, so changing it would
// make existing records fail their MAC check.
constexpr int kRecordIterations = 20000;
constexpr size_t kSaltSize = 16, kMacSize = 32;
// Length of a SHA-1 digest, which ends the body of version 1 and 2 records.
constexpr size_t kDigestSize = 20;

Bytes Sha1(const Bytes& data) { return CipherFactory::CreateHash(THvHashAlgorithm::haSHA1)->ComputeHash(data); }

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Raw(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The older storage cipher: SHA-1 of the password's bytes as the key (zero-filled
// to the key size), a zero IV, one transform over the whole payload.
void OldStorageCipher(Bytes& data, std::string_view password, THvSymmetricAlgorithm algorithm, bool encrypt) {
  Bytes key(CipherFactory::GetKeySize(algorithm), 0);
  TWipedBytes wipeKey(key);
  Bytes digest = Sha1(Raw(password));
  TWipedBytes wipeDigest(digest);
  // The 20 digest bytes are cut or padded to fit: a 16-byte key takes the first 16 of them, a
  // 32-byte key takes all 20 and keeps 12 zeros behind them.
  std::copy_n(digest.begin(), std::min(digest.size(), key.size()), key.begin());
  std::unique_ptr<TSymmetricAlgorithm> cipher =
      CipherFactory::CreateCipher(algorithm, key, Bytes(CipherFactory::GetBlockSize(algorithm), 0));
  // An empty vector may have a null data pointer, so the transform is skipped.
  if (data.empty()) return;
  if (encrypt) cipher->EncodeBuffer(data.data(), data.data(), data.size());
  else cipher->DecodeBuffer(data.data(), data.data(), data.size());
}

// The AES key and the MAC key of a version 3 record.
void RecordKeys(std::string_view password, const Bytes& salt, Bytes& cipherKey, Bytes& macKey) {
  // One derivation of 64 bytes gives both keys: bytes 0..31 encrypt, bytes 32..63 authenticate.
  // Writer and reader both call this, so the split cannot differ between them.
  Bytes both = DeriveKeyPBKDF2(THvHMACAlgorithm::hmacSHA2_256, password, salt, kRecordIterations, 64);
  cipherKey.assign(both.begin(), both.begin() + 32);
  macKey.assign(both.begin() + 32, both.end());
  WipeBytes(both);
}

// The magic counts towards the first line, which therefore holds 60 base64 characters; later lines
// hold 64, and the last one ends with a newline too. A 45-byte body encodes to 60 characters and
// fills exactly one line.
Bytes Armour(std::string_view magic, const Bytes& body) {
  std::string text(magic);
  const Bytes b64 = TBase64::Encode(body);
  text.append(b64.begin(), b64.end());
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 64) {
    const std::string line = text.substr(i, 64);
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
  }
  return out;
}

// Differences are gathered over the whole length instead of stopping at the first, so the running
// time does not tell where two digests part. Only a difference in length returns early.
bool SameBytes(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// The texts are picked by the enum's numeric value, so their order has to follow THvStorageItem:
// key, user, certificate. The same holds for the error tables in CheckItemName and Add.
[[noreturn]] void NotFound(THvStorageItem kind, const std::string& name) {
  static constexpr const char* kTexts[] = {"Key %s not found", "User %s not found", "Certificate %s not found"};
  throw EHvError::CreateFmt(kTexts[static_cast<int>(kind)], {name}, THvErrorCode::seObjectNotFound);
}

// Names that differ only in case are the same item, so a storage cannot hold both "Host" and
// "host".
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

// ---- records -------------------------------------------------------------------------

Bytes WriteStorageRecord(const Bytes& payload, std::string_view password) {
  // Without a password the payload is stored readable, with a SHA-1 digest behind it that detects
  // damage.
  if (password.empty()) {
    Bytes body = payload;
    const Bytes digest = Sha1(payload);
    body.insert(body.end(), digest.begin(), digest.end());
    return Armour("QVP2", body);
  }
  // Salt and IV are drawn anew for each record, so the same payload and password give a different
  // text every time.
  Bytes salt(kSaltSize), iv(16);
  GlobalRandom().Random(salt.data(), static_cast<ptrdiff_t>(salt.size()));
  GlobalRandom().Random(iv.data(), static_cast<ptrdiff_t>(iv.size()));
  Bytes cipherKey, macKey;
  TWipedBytes wipeCipher(cipherKey), wipeMac(macKey);
  RecordKeys(password, salt, cipherKey, macKey);
  Bytes data = payload;
  // Between 1 and 16 bytes are added, each holding the count: 30 bytes get two bytes of value 2,
  // and 32 bytes get a whole block of 16. Padding is never absent, so the reader can rely on the
  // last byte.
  const size_t pad = 16 - data.size() % 16;
  data.insert(data.end(), pad, static_cast<uint8_t>(pad));
  CipherFactory::CreateCipher(THvSymmetricAlgorithm::saAES256_cbc, cipherKey, iv)->EncodeBuffer(data.data(), data.data(), data.size());
  // Body layout: salt (16), IV (16), ciphertext, MAC (32). The MAC is computed over everything
  // before it, so a changed salt or IV is noticed as well as changed ciphertext.
  Bytes body = salt;
  body.insert(body.end(), iv.begin(), iv.end());
  body.insert(body.end(), data.begin(), data.end());
  const Bytes mac = CipherFactory::CreateHMAC(THvHMACAlgorithm::hmacSHA2_256, macKey)->ComputeHash(body);
  body.insert(body.end(), mac.begin(), mac.end());
  return Armour("QVE3", body);
}

// Writes the older layout, in which the digest follows the ciphertext unencrypted. The algorithm
// is not recorded, so ReadStorageRecord has to be given the same one.
Bytes WriteStorageRecordV2(const Bytes& payload, std::string_view password, THvSymmetricAlgorithm algorithm) {
  Bytes body = payload;
  // Taken before the cipher runs, because the body is encrypted in place and the version 2 digest
  // covers the plain payload.
  const Bytes digest = Sha1(payload);
  if (!password.empty()) OldStorageCipher(body, password, algorithm, true);
  body.insert(body.end(), digest.begin(), digest.end());
  return Armour(password.empty() ? "QVP2" : "QVE2", body);
}

// Returns nullopt only for an unknown magic, which lets a caller try another format; a record that
// is recognised but damaged, or opened with the wrong version 3 password, raises
// seWrongDataFormat.
std::optional<Bytes> ReadStorageRecord(const Bytes& text, std::string_view password, THvSymmetricAlgorithm algorithm) {
  if (text.size() <= 4) RaiseHvError(THvErrorCode::seWrongDataFormat);
  const std::string magic(text.begin(), text.begin() + 4);
  if (magic != "QVP1" && magic != "QVE1" && magic != "QVP2" && magic != "QVE2" && magic != "QVE3") return std::nullopt;
  Bytes b64;
  // Line breaks and other characters outside the base64 alphabet are dropped, and reading ends at
  // the first '='. The padding is then rebuilt from the count: 6 characters kept get two '=' to
  // make 8.
  for (size_t i = 4; i < text.size() && text[i] != '='; ++i) {
    const uint8_t c = text[i];
    if (isalnum(c) || c == '+' || c == '/') b64.push_back(c);
  }
  while (b64.size() % 4 != 0) b64.push_back('=');
  Bytes body = TBase64::Decode(b64);
  TWipedBytes wipeBody(body);
  if (magic == "QVE3") {
    // The smallest body is 80 bytes: salt, IV, one cipher block and MAC. The size test comes first
    // because the subtraction after it is unsigned and would wrap on a shorter body. A 96-byte
    // body leaves 32 for the ciphertext, two blocks.
    if (body.size() < kSaltSize + 16 + 16 + kMacSize || (body.size() - kSaltSize - 16 - kMacSize) % 16 != 0)
      RaiseHvError(THvErrorCode::seWrongDataFormat);
    const Bytes salt(body.begin(), body.begin() + kSaltSize), iv(body.begin() + kSaltSize, body.begin() + kSaltSize + 16);
    const Bytes signedPart(body.begin(), body.end() - kMacSize), mac(body.end() - kMacSize, body.end());
    Bytes cipherKey, macKey;
    TWipedBytes wipeCipher(cipherKey), wipeMac(macKey);
    RecordKeys(password, salt, cipherKey, macKey);
    // Checked before anything is decrypted. A wrong password derives another MAC key and so ends
    // here, with the same error as a damaged record.
    if (!SameBytes(CipherFactory::CreateHMAC(THvHMACAlgorithm::hmacSHA2_256, macKey)->ComputeHash(signedPart), mac))
      RaiseHvError(THvErrorCode::seWrongDataFormat);
    Bytes data(signedPart.begin() + kSaltSize + 16, signedPart.end());
    CipherFactory::CreateCipher(THvSymmetricAlgorithm::saAES256_cbc, cipherKey, iv)->DecodeBuffer(data.data(), data.data(), data.size());
    // There is at least one block, so back() exists, and a count of 1 to 16 cannot take more than
    // the data holds.
    const size_t pad = data.back();
    if (pad == 0 || pad > 16) RaiseHvError(THvErrorCode::seWrongDataFormat);
    data.resize(data.size() - pad);
    return data;
  }
  // At least five payload bytes must precede the digest: a body of 24 bytes is refused, one of 25
  // is accepted.
  if (body.size() <= 4 + kDigestSize) RaiseHvError(THvErrorCode::seWrongDataFormat);
  const Bytes digest(body.end() - kDigestSize, body.end());
  Bytes payload(body.begin(), body.end() - kDigestSize);
  // Version 1 digests cover the payload as stored, version 2 digests the payload after decryption.
  // That is why the same comparison stands once before and once after the cipher.
  const bool v1 = magic[3] == '1';
  if (v1 && !SameBytes(Sha1(payload), digest)) RaiseHvError(THvErrorCode::seWrongDataFormat);
  // A password given for a plain record (third character 'P') is ignored.
  if (!password.empty() && magic[2] == 'E') OldStorageCipher(payload, password, algorithm, false);
  if (!v1 && !SameBytes(Sha1(payload), digest)) RaiseHvError(THvErrorCode::seWrongDataFormat);
  return payload;
}

// ---- key image --------------------------------------------------------------------------

Bytes SaveKeyImage(const THvKey& key) {
  if (!key.Ready()) RaiseHvError(THvErrorCode::seKeyNotReady);
  const bool isPrivate = key.IsPrivate();
  TSSHDataStream out;
  if (key.Algorithm() == THvAsymmetricAlgorithm::aaEC) {
    out.WriteInt8(2);
    out.WriteBool(isPrivate);
    out.WriteBuf(isPrivate ? key.ExportTo(false, "", THvSymmetricAlgorithm::saTripleDES_cbc, THvKeyFormat::kfDER)
                           : key.ExportPublicKeyInfo());
    return out.ToByteArray();
  }
  out.WriteInt8(1);
  out.WriteBool(isPrivate);
  if (!isPrivate) {
    out.WriteBuf(key.GetSSHBlob());
    return out.ToByteArray();
  }
  // The IETF private blob inside its text block.
  Bytes block = key.ExportTo(false, "", THvSymmetricAlgorithm::saTripleDES_cbc, THvKeyFormat::kfIETF);
  TWipedBytes wipeBlock(block);
  out.WriteBuf(block);
  return out.ToByteArray();
}

// A private image of either type goes through ImportFrom, which is told no format and has to
// recognise DER and the IETF text by itself. Three bytes are the minimum: type, flag and some
// material.
void LoadKeyImage(THvKey& key, const Bytes& image) {
  if (image.size() < 3 || (image[0] != 1 && image[0] != 2)) RaiseHvError(THvErrorCode::seWrongDataFormat);
  const bool isPrivate = image[1] != 0;
  const Bytes rest(image.begin() + 2, image.end());
  if (image[0] == 1 && !isPrivate) key.SetSSHBlob(rest);
  else if (image[0] == 2 && !isPrivate) key.ImportPublicKeyInfo(rest);
  else key.ImportFrom(rest, "");
  // The flag in the image must agree with what was imported. The key has already been overwritten
  // when this raises, so its former content is gone.
  if (!key.Ready() || key.IsPrivate() != isPrivate) RaiseHvError(THvErrorCode::seBrokenKey);
}

// ---- users -------------------------------------------------------------------------------

THvUser::~THvUser() { SetPassword(""); }

// Keeps the rule that FKey exists exactly while uaPublicKey is set. Setting the flag again keeps
// the present key; clearing it destroys the key, and references obtained from Key() with it.
void THvUser::SetAuthentications(uint8_t value) {
  FAuthentications = value & 7;
  if ((FAuthentications & uaPublicKey) && !FKey) FKey = std::make_unique<THvKey>();
  if (!(FAuthentications & uaPublicKey)) FKey.reset();
}

// The old characters are overwritten through a volatile pointer so that the compiler keeps the
// writes. Since this precedes the copy, value must not refer to FPassword or FHashPassword.
void THvUser::SetPassword(const std::string& value) {
  for (std::string* s : {&FPassword, &FHashPassword})
    for (char& c : *s) *reinterpret_cast<volatile char*>(&c) = 0;
  FPassword = value;
  // The hash is 40 lower-case hex digits of SHA-1. An empty password gives an empty hash, not the
  // digest of an empty string.
  FHashPassword = value.empty() ? std::string() : Utf16ToUtf8(BytesToHex(Sha1(Raw(value))));
  for (char& c : FHashPassword) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

// The key may still be empty: the flag creates the object, and only an import or Assign fills it.
THvKey& THvUser::Key() {
  if (!FKey) RaiseHvError(THvErrorCode::seKeyAuthNotSupported);
  return *FKey;
}

void THvUser::Assign(const THvUser& source) {
  if (&source == this) return;
  UserName = source.UserName;
  Domain = source.Domain;
  HomePath = source.HomePath;
  ExtData = source.ExtData;
  // Comes before the key is copied, because it creates or drops FKey to match the flags.
  SetAuthentications(source.FAuthentications);
  // Both are copied as they are, since a user loaded without a stored password can have a hash
  // alone, which SetPassword would erase.
  FPassword = source.FPassword;
  FHashPassword = source.FHashPassword;
  if (FKey && source.FKey && source.FKey->Ready()) FKey->Assign(*source.FKey);
}

// Fields are written in the order LoadRecord reads them, so a new one needs a new version number
// or a place at the end.
Bytes THvUser::SaveRecord(bool storePassword) const {
  TSSHDataStream out;
  out.WriteInt8(4);
  out.WriteAsString(Raw(UserName));
  out.WriteBool(FAuthentications & uaPublicKey);
  out.WriteBool(FAuthentications & uaPassword);
  out.WriteBool(FAuthentications & uaOSAuthentication);
  out.WriteAsString(Raw(Domain));
  out.WriteAsString(Raw(HomePath));
  // The field is written empty instead of being left out, so the fields after it keep their
  // places; the hash is stored either way.
  out.WriteAsString(Raw(storePassword ? FPassword : std::string()));
  out.WriteAsString(Raw(FHashPassword));
  const bool withKey = FKey && FKey->Ready();
  out.WriteBool(withKey);
  if (withKey) {
    Bytes image = SaveKeyImage(*FKey);
    out.WriteAsString(image);
    WipeBytes(image);
  }
  out.WriteAsString(Raw("EXTDATA"));
  out.WriteAsString(Raw(ExtData));
  return out.ToByteArray();
}

// UserName must be set beforehand, as Find does by naming an object before loading it; a record
// for another name is refused, and case matters here. Version 2 added the domain and the hash,
// version 3 the home path.
void THvUser::LoadRecord(const Bytes& record) {
  TSSHDataReader in(record);
  const uint8_t version = in.ReadByte();
  if (version < 1 || version > 4) RaiseHvError(THvErrorCode::seWrongDataFormat);
  if (Text(in.ReadString()) != UserName) RaiseHvError(THvErrorCode::seWrongDataFormat);
  uint8_t auth = 0;
  for (uint8_t bit : {uaPublicKey, uaPassword, uaOSAuthentication})
    if (in.ReadBool()) auth |= bit;
  SetAuthentications(auth);
  if (version >= 2) Domain = Text(in.ReadString());
  if (version >= 3) HomePath = Text(in.ReadString());
  // SetPassword also recomputes the hash, so the stored hash has to be read after it. For a record
  // saved without its password, this call clears both and the next line restores the hash; a
  // version 1 record keeps the computed one.
  SetPassword(Text(in.ReadString()));
  if (version >= 2) FHashPassword = Text(in.ReadString());
  if (in.ReadBool()) {
    // The image is read even when public key authentication is off, since the reader must move
    // past it to reach the extra data.
    const Bytes image = in.ReadString();
    if (FKey) LoadKeyImage(*FKey, image);
  }
  ExtData.clear();
  // The extra data is optional: older records end before it, and if reading it fails, it is left
  // empty while the rest of the user stands.
  if (in.Rest() > 0) {
    try {
      if (Text(in.ReadString()) == "EXTDATA") ExtData = Text(in.ReadString());
    } catch (const EHvError&) {
      ExtData.clear();
    }
  }
}

// ---- storage -------------------------------------------------------------------------------

THvStorage::~THvStorage() = default;

bool THvStorage::ReadOnly() const {
  std::lock_guard lock(FLock);
  return FReadOnly;
}

// A real change of mode drops the lists, so pointers obtained earlier must not be used afterwards;
// setting the present value again leaves them alone.
void THvStorage::SetReadOnly(bool value) {
  std::lock_guard lock(FLock);
  if (value == FReadOnly) return;
  FReadOnly = value;
  Invalidate();
}

// Reads the flag without locking; the callers here hold FLock already, which also keeps the mode
// from changing before their write.
void THvStorage::CheckReadOnly() const {
  if (FReadOnly) RaiseHvError(THvErrorCode::seChangingReadOnlyStorage);
}

// The lists own their objects, so every cached key, user and certificate is destroyed, along with
// edits that were not saved.
void THvStorage::Invalidate() {
  std::lock_guard lock(FLock);
  FKeys = {};
  FUsers = {};
  FCertificates = {};
}

// Refuses path separators and a leading dot, which covers "." and "..": "a.b" passes, ".a" and
// "a/b" do not. The explicit length 3 brings the NUL into the set; without it the view would end
// before that character.
bool IsSafeItemName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

void THvStorage::CheckItemName(const std::string& name, THvStorageItem kind) {
  static constexpr THvErrorCode kMissing[] = {THvErrorCode::seKeyNameMissing, THvErrorCode::seUserNameMissing,
                                              THvErrorCode::seCertificateNameMissing};
  if (name.empty()) RaiseHvError(kMissing[static_cast<int>(kind)]);
  if (!IsSafeItemName(name))
    throw EHvError::CreateFmt("Invalid item name \"%s\"", {name}, THvErrorCode::seInvalidInputArgs);
}

// These specialisations let the templates below reach the list of their type. They must stand
// before Refreshed, whose instantiation uses them.
template <>
THvStorage::TList<THvKey>& THvStorage::ListOf<THvKey>() { return FKeys; }
template <>
THvStorage::TList<THvUser>& THvStorage::ListOf<THvUser>() { return FUsers; }
template <>
THvStorage::TList<THvCertificate>& THvStorage::ListOf<THvCertificate>() { return FCertificates; }

// Fills the list with names and null objects; Find loads each object on demand. When
// KeepsObjects() is true the list is returned as it stands. Loaded is set last, so a failed
// listing is tried again on the next call. The caller holds FLock.
template <class T>
THvStorage::TList<T>& THvStorage::Refreshed(THvStorageItem kind) {
  TList<T>& list = ListOf<T>();
  if (list.Loaded || KeepsObjects()) return list;
  list.Items.clear();
  for (std::string& name : GetItemNames(kind)) list.Items.emplace_back(std::move(name), nullptr);
  list.Loaded = true;
  return list;
}

// Returns a copy and loads no objects, so a caller may remove items while walking the names.
std::vector<std::string> THvStorage::GetNames(THvStorageItem kind) {
  std::lock_guard lock(FLock);
  std::vector<std::string> names;
  auto collect = [&names](const auto& list) {
    for (const auto& item : list.Items) names.push_back(item.first);
  };
  switch (kind) {
    case THvStorageItem::siKey: collect(Refreshed<THvKey>(kind)); break;
    case THvStorageItem::siUser: collect(Refreshed<THvUser>(kind)); break;
    case THvStorageItem::siCertificate: collect(Refreshed<THvCertificate>(kind)); break;
  }
  return names;
}

// Null means that no item has the name; a failed load raises instead. The result stays valid until
// the item is removed or the lists are invalidated, and adding other items does not move it.
template <class T>
T* THvStorage::Find(THvStorageItem kind, const std::string& name) {
  std::lock_guard lock(FLock);
  for (auto& [itemName, object] : Refreshed<T>(kind).Items) {
    if (!SameName(itemName, name)) continue;
    if (!object) {
      auto loaded = std::make_unique<T>();
      Name(*loaded, itemName);
      LoadItem(itemName, *loaded);
      // Stored only after LoadItem succeeds, so a failed load leaves the entry null and the next
      // lookup tries again.
      object = std::move(loaded);
    }
    return object.get();
  }
  return nullptr;
}

THvKey* THvStorage::FindKey(const std::string& name) { return Find<THvKey>(THvStorageItem::siKey, name); }
THvUser* THvStorage::FindUser(const std::string& name) { return Find<THvUser>(THvStorageItem::siUser, name); }
THvCertificate* THvStorage::FindCertificate(const std::string& name) {
  return Find<THvCertificate>(THvStorageItem::siCertificate, name);
}

THvKey& THvStorage::KeyByName(const std::string& name) {
  if (THvKey* key = FindKey(name)) return *key;
  NotFound(THvStorageItem::siKey, name);
}
THvUser& THvStorage::UserByName(const std::string& name) {
  if (THvUser* user = FindUser(name)) return *user;
  NotFound(THvStorageItem::siUser, name);
}
THvCertificate& THvStorage::CertificateByName(const std::string& name) {
  if (THvCertificate* cert = FindCertificate(name)) return *cert;
  NotFound(THvStorageItem::siCertificate, name);
}

// A key carries no name, so nothing is done for it. A certificate also gets a pointer to its list,
// by which IndexOf recognises it. Its own lock is taken while the storage lock is held, so code
// that takes both should keep that order.
template <class T>
void THvStorage::Name(T& item, const std::string& name) {
  if constexpr (std::is_same_v<T, THvUser>) {
    item.UserName = name;
  } else if constexpr (std::is_same_v<T, THvCertificate>) {
    std::lock_guard lock(item.FLock);
    item.FCertName = name;
    item.FCertificateList = &FCertificateList;
  }
}

// The list receives its own copy, so later changes to the caller's object do not reach the
// storage.
template <class T>
void THvStorage::Add(THvStorageItem kind, const std::string& name, const T& item) {
  static constexpr THvErrorCode kDuplicate[] = {THvErrorCode::seDuplicateKeyName, THvErrorCode::seDuplicateUserName,
                                                THvErrorCode::seDuplicateCertificateName};
  std::lock_guard lock(FLock);
  CheckReadOnly();
  CheckItemName(name, kind);
  TList<T>& list = Refreshed<T>(kind);
  for (const auto& entry : list.Items)
    if (SameName(entry.first, name)) RaiseHvError(kDuplicate[static_cast<int>(kind)]);
  auto copy = std::make_unique<T>();
  copy->Assign(item);
  Name(*copy, name);
  // Saving comes before the insertion: if it raises, the copy is dropped and no entry appears for
  // an item that was not stored.
  SaveItem(name, *copy);
  list.Items.emplace_back(name, std::move(copy));
}

void THvStorage::AddKey(const std::string& name, const THvKey& key) {
  if (!key.Ready()) RaiseHvError(THvErrorCode::seKeyNotReady);
  Add(THvStorageItem::siKey, name, key);
}
void THvStorage::AddUser(const THvUser& user) { Add(THvStorageItem::siUser, user.UserName, user); }
void THvStorage::AddCertificate(const std::string& name, const THvCertificate& cert) {
  if (!cert.Ready()) RaiseHvError(THvErrorCode::seCertificateNotReady);
  Add(THvStorageItem::siCertificate, name, cert);
}

// Writes back changes made through a reference from KeyByName. The lock spans lookup and save, so
// the key cannot be removed in between.
void THvStorage::SaveKey(const std::string& name) {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  SaveItem(name, KeyByName(name));
}

void THvStorage::SaveUser(const std::string& name) {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  SaveItem(name, UserByName(name));
}

void THvStorage::SaveCertificate(const std::string& name) {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  SaveItem(name, CertificateByName(name));
}

// A certificate's private key is the stored key of the same name. The caller gets a copy of its
// own, or null if there is no such key, it is not ready or it is only public.
std::unique_ptr<THvKey> THvStorage::CertificatePrivateKey(const std::string& certName) {
  std::lock_guard lock(FLock);
  const THvKey* stored = FindKey(certName);
  if (!stored || !stored->Ready() || !stored->IsPrivate()) return nullptr;
  auto key = std::make_unique<THvKey>();
  key->Assign(*stored);
  return key;
}

void THvStorage::AttachCertificatePrivateKey(const std::string& certName, const THvKey& key) {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  THvKey* stored = FindKey(certName);
  if (!stored) {
    AddKey(certName, key);
    return;
  }
  // The stored object is changed in place, so pointers to it stay valid. The earlier key is kept
  // aside and put back if saving fails, which keeps memory and storage in step.
  THvKey previous;
  previous.Assign(*stored);
  stored->Assign(key);
  try {
    SaveItem(certName, *stored);
  } catch (...) {
    stored->Assign(previous);
    throw;
  }
}

// ---- THvCertificateList ----

int THvCertificateList::Count() { return static_cast<int>(GetCertificateNames().size()); }

// Positions come from the current name order, so an index may mean another certificate after an
// addition or removal. With three names, 0 to 2 are accepted.
THvCertificate& THvCertificateList::Certificates(int index) {
  const std::vector<std::string> names = GetCertificateNames();
  if (index < 0 || static_cast<size_t>(index) >= names.size()) RaiseHvError(THvErrorCode::seInvalidInputArgs);
  return CertificateByName(names[static_cast<size_t>(index)]);
}

// Holding the storage lock throughout keeps the index from shifting between lookup and save.
void THvCertificateList::SetCertificates(int index, const THvCertificate& source) {
  std::lock_guard lock(FStorage.Lock());
  THvCertificate& cert = Certificates(index);
  cert.Assign(source);
  FStorage.SaveCertificate(cert.CertName());
}

// Returns the stored copy, not the argument; later edits belong on the returned object.
THvCertificate& THvCertificateList::Add(const THvCertificate& cert) {
  std::lock_guard lock(FStorage.Lock());
  const std::string name = cert.CertName();
  CheckCertificateName(name);
  FStorage.AddCertificate(name, cert);
  return CertificateByName(name);
}

// Tests only for an empty or taken name; forbidden characters are caught by CheckItemName when the
// storage adds or renames.
void THvCertificateList::CheckCertificateName(const std::string& name) {
  if (name.empty()) RaiseHvError(THvErrorCode::seCertificateNameMissing);
  if (FindCertificate(name) != nullptr) RaiseHvError(THvErrorCode::seDuplicateCertificateName);
}

void THvCertificateList::RenameCertificate(THvCertificate& cert, const std::string& newName) {
  std::lock_guard lock(FStorage.Lock());
  const int index = IndexOf(cert);
  if (index < 0) RaiseHvError(THvErrorCode::seObjectNotFound);
  CheckCertificateName(newName);
  // Copied before the rename, which overwrites the name inside cert, because the key is still
  // listed under the old one.
  const std::string oldName = cert.CertName();
  FStorage.Rename(THvStorageItem::siCertificate, oldName, newName);
  // The certificate's private key keeps its pairing by name.
  const std::vector<std::string> keys = FStorage.GetNames(THvStorageItem::siKey);
  auto listed = [&keys](const std::string& name) {
    return std::any_of(keys.begin(), keys.end(), [&name](const std::string& key) { return SameName(key, name); });
  };
  // The key follows only if no other key already has the new name; otherwise it stays under the
  // old one.
  if (listed(oldName) && !listed(newName)) FStorage.Rename(THvStorageItem::siKey, oldName, newName);
}

THvCertificate* THvCertificateList::FindCertificate(const std::string& name) { return FStorage.FindCertificate(name); }

THvCertificate& THvCertificateList::CertificateByName(const std::string& name) {
  return FStorage.CertificateByName(name);
}

std::vector<std::string> THvCertificateList::GetCertificateNames() {
  return FStorage.GetNames(THvStorageItem::siCertificate);
}

// The list pointer is compared first, so a certificate of another storage gives -1 even if its
// name occurs here.
int THvCertificateList::IndexOf(const THvCertificate& cert) {
  std::lock_guard lock(FStorage.Lock());
  if (cert.CertificateList() != this) return -1;
  const std::vector<std::string> names = GetCertificateNames();
  const std::string name = cert.CertName();
  for (size_t i = 0; i < names.size(); ++i)
    if (SameName(names[i], name)) return static_cast<int>(i);
  return -1;
}

// The stored object is destroyed, so a reference to it must not be used afterwards. The key list
// is not touched.
void THvCertificateList::Remove(THvCertificate& cert) {
  std::lock_guard lock(FStorage.Lock());
  if (IndexOf(cert) < 0) RaiseHvError(THvErrorCode::seObjectNotFound);
  FStorage.Remove(THvStorageItem::siCertificate, cert.CertName());
}

// Works from a copy of the names, last to first, so each erase takes the end of the list and moves
// no other entry.
void THvCertificateList::Clear() {
  std::lock_guard lock(FStorage.Lock());
  std::vector<std::string> names = GetCertificateNames();
  for (auto it = names.rbegin(); it != names.rend(); ++it) FStorage.Remove(THvStorageItem::siCertificate, *it);
}

void THvStorage::Remove(THvStorageItem kind, const std::string& name) {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  auto drop = [&](auto& list) {
    for (auto it = list.Items.begin(); it != list.Items.end(); ++it) {
      if (!SameName(it->first, name)) continue;
      // Gets the name as stored, which may differ in case from the caller's. The lambda returns
      // straight after the erase because the iterator is no longer valid.
      DeleteItem(kind, it->first);
      list.Items.erase(it);
      return;
    }
    NotFound(kind, name);
  };
  switch (kind) {
    case THvStorageItem::siKey: drop(Refreshed<THvKey>(kind)); break;
    case THvStorageItem::siUser: drop(Refreshed<THvUser>(kind)); break;
    case THvStorageItem::siCertificate: drop(Refreshed<THvCertificate>(kind)); break;
  }
}

void THvStorage::Rename(THvStorageItem kind, const std::string& oldName, const std::string& newName) {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  CheckItemName(newName, kind);
  // The whole list is searched for a conflict before anything changes. An entry that also matches
  // oldName is let through, so "Key1" can become "KEY1".
  auto rename = [&](auto& list) {
    for (const auto& entry : list.Items)
      if (SameName(entry.first, newName) && !SameName(entry.first, oldName))
        throw EHvError::CreateFmt("An object named %s already exists", {newName}, THvErrorCode::seObjectAlreadyExists);
    for (auto& entry : list.Items) {
      if (!SameName(entry.first, oldName)) continue;
      RenameItem(kind, entry.first, newName);
      entry.first = newName;
      // An object not loaded yet needs nothing here; Find names it from the entry when it loads.
      if (entry.second) Name(*entry.second, newName);
      return;
    }
    NotFound(kind, oldName);
  };
  switch (kind) {
    case THvStorageItem::siKey: rename(Refreshed<THvKey>(kind)); break;
    case THvStorageItem::siUser: rename(Refreshed<THvUser>(kind)); break;
    case THvStorageItem::siCertificate: rename(Refreshed<THvCertificate>(kind)); break;
  }
}

void THvStorage::DeleteStorage() {
  std::lock_guard lock(FLock);
  CheckReadOnly();
  DeleteAllItems();
  Invalidate();
}

}  // namespace tarnell
