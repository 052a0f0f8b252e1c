// Key, user and certificate storages: records of every version, the folder
// storage round trip with and without a password, ChangePassword all or
// nothing, names that could leave the folder, and the memory storage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "crypto/HvQuarnStorages.h"
#include "peers/openssl/OpenSslCli.h"

namespace tarnell {
namespace {

using test::RunText;

// Copies the first four bytes without a length check, so the record passed in must hold at least
// four.
std::string Magic(const Bytes& text) { return std::string(text.begin(), text.begin() + 4); }

// Turns the EHvError thrown by a step into its name, so tests can compare it with a plain string;
// a step that finishes normally gives "none". An exception of another type is not caught here and
// fails the test.
std::string ErrorOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const EHvError& e) {
    return std::string(HvErrorName(e.ErrorCode()));
  }
  return "none";
}

TEST(StorageRecord, EveryVersionReads) {
  // Seventeen bytes is one more than a multiple of both cipher block sizes used below (8 for
  // triple DES, 16 for AES), so the last block is always a partial one.
  const Bytes payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  const auto alg = THvSymmetricAlgorithm::saTripleDES_cbc;
  const Bytes plain = WriteStorageRecord(payload, "");
  const Bytes sealed = WriteStorageRecord(payload, "pw");
  EXPECT_EQ(Magic(plain), "QVP2");
  EXPECT_EQ(Magic(sealed), "QVE3");
  EXPECT_EQ(*ReadStorageRecord(plain, "", alg), payload);
  EXPECT_EQ(*ReadStorageRecord(sealed, "pw", alg), payload);
  EXPECT_NE(WriteStorageRecord(payload, "pw"), sealed);  // a fresh salt and IV each time
  EXPECT_EQ(ErrorOf([&] { ReadStorageRecord(sealed, "wrong", alg); }), "seWrongDataFormat");
  // Index 10 lies past the four-byte magic, so the record is still recognised and the damage has
  // to be found further in. The swap always changes the byte: 'A' becomes 'B' and any other value
  // becomes 'A'.
  Bytes damaged = sealed;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(ErrorOf([&] { ReadStorageRecord(damaged, "pw", alg); }), "seWrongDataFormat");

  // Version 2 (the older storage cipher) and version 1 (digest of the stored bytes).
  for (const auto algorithm : {THvSymmetricAlgorithm::saTripleDES_cbc, THvSymmetricAlgorithm::saAES256_cbc}) {
    const Bytes v2 = WriteStorageRecordV2(payload, "old pw", algorithm);
    EXPECT_EQ(Magic(v2), "QVE2");
    EXPECT_EQ(*ReadStorageRecord(v2, "old pw", algorithm), payload);
    EXPECT_EQ(ErrorOf([&] { ReadStorageRecord(v2, "other", algorithm); }), "seWrongDataFormat");
  }
  Bytes v1 = WriteStorageRecordV2(payload, "", alg);  // plain: stored bytes = payload
  // The fourth character of the magic is the version digit, so this relabels the record as version
  // 1 and leaves the rest alone.
  v1[3] = '1';
  EXPECT_EQ(*ReadStorageRecord(v1, "", alg), payload);
  // Input without a known magic gives an empty optional, unlike a recognised record that cannot be
  // opened, which throws.
  EXPECT_FALSE(ReadStorageRecord(Bytes{'-', '-', '-', '-', '-', 'B'}, "", alg).has_value());
}

// A key record is also a key file: ImportFrom reads it (a wrong password is a broken key).
TEST(StorageRecord, KeyRecordsAreKeyFiles) {
  THvKey ec, rsa;
  ec.GenerateEC(THvECType::secp256r1);
  rsa.Generate(THvAsymmetricAlgorithm::aaRSA, 1024);
  for (THvKey* key : {&ec, &rsa}) {
    const Bytes image = SaveKeyImage(*key);
    THvKey back;
    back.ImportFrom(WriteStorageRecord(image, "pw"), "pw");
    EXPECT_TRUE(back.Equals(*key));
    EXPECT_TRUE(back.IsPrivate());
    THvKey old;
    old.ImportFrom(WriteStorageRecordV2(image, "", THvSymmetricAlgorithm::saTripleDES_cbc), "");
    EXPECT_TRUE(old.Equals(*key));
    THvKey wrong;
    // ReadStorageRecord reports a wrong password as seWrongDataFormat; through ImportFrom the same
    // mistake surfaces as seBrokenKey, and the key object stays unready.
    EXPECT_EQ(ErrorOf([&] { wrong.ImportFrom(WriteStorageRecord(image, "pw"), "other"); }), "seBrokenKey");
    EXPECT_FALSE(wrong.Ready());
  }
}

// Gives each test a scratch directory with an openssl-made certificate, plus an RSA and an EC key
// unrelated to that certificate. The storage folder is only named here, not created; the storage
// makes it when it first writes.
class FileStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // directory.
    ASSERT_TRUE(dir_.Valid());
    // A minimal config keeps the openssl call independent of the one installed on the machine; the
    // subject itself comes from -subj.
    dir_.Write("x.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
    RunText("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir_.File("c.key") +
            " -out " + dir_.File("c.pem") + " -days 10 -subj /CN=stored -config " + dir_.File("x.cnf"));
    rsa_.Generate(THvAsymmetricAlgorithm::aaRSA, 1024);
    ec_.GenerateEC(THvECType::secp256r1);
  }
  std::string Folder() const { return dir_.File("store"); }
  // Returns the nine permission bits, or 0 when stat fails, so 0 also serves as "does not exist".
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  test::ScratchDir dir_;
  THvKey rsa_, ec_;
};

TEST_F(FileStorage, ItemsRoundTripWithAndWithoutPassword) {
  THvCertificate cert;
  cert.ImportFrom(dir_.File("c.pem"));
  // Both passes use the same folder, so the DeleteStorage at the end of the first is what lets the
  // second add the same names again.
  for (const std::string password : {"store pw", ""}) {
    SCOPED_TRACE(password);
    THvFileStorage store;
    store.SetPath(Folder());
    store.SetPassword(password);
    THvKey pub;
    // Going through the public key info drops the private half, which makes a key that can be
    // stored even without a password.
    pub.ImportPublicKeyInfo(rsa_.ExportPublicKeyInfo());
    store.AddKey("public", pub);
    THvUser user;
    user.UserName = "alice";
    user.Domain = "corp";
    user.ExtData = "extra";
    user.SetAuthentications(uaPassword | uaPublicKey);
    user.SetPassword("user secret");
    if (password.empty()) {
      user.Key().Assign(pub);
      // A private key is never written in clear.
      EXPECT_EQ(ErrorOf([&] { store.AddKey("private", rsa_); }), "seInternalError");
      THvUser withPrivate;
      withPrivate.UserName = "bob";
      withPrivate.SetAuthentications(uaPublicKey);
      withPrivate.Key().Assign(rsa_);
      EXPECT_EQ(ErrorOf([&] { store.AddUser(withPrivate); }), "seInternalError");
    } else {
      store.AddKey("private", rsa_);
      store.AddKey("ec", ec_);
      user.Key().Assign(rsa_);
    }
    store.AddUser(user);
    store.AddCertificate("server", cert);
    EXPECT_EQ(Mode(Folder()), 0700u);
    EXPECT_EQ(Mode(Folder() + "/alice.usr"), 0600u);
    EXPECT_EQ(Mode(Folder() + "/public.key"), 0600u);

    // A second storage object has none of the first one's loaded items, so what it returns must
    // come from the files.
    THvFileStorage reader;
    reader.SetPath(Folder());
    reader.SetPassword(password);
    // The key was added as "public": lookup by name ignores case.
    EXPECT_TRUE(reader.KeyByName("PUBLIC").Equals(pub));
    if (!password.empty()) {
      EXPECT_TRUE(reader.KeyByName("private").Equals(rsa_));
      EXPECT_TRUE(reader.KeyByName("ec").Equals(ec_));
      EXPECT_TRUE(reader.KeyByName("private").IsPrivate());
    }
    THvUser& back = reader.UserByName("alice");
    EXPECT_EQ(back.Domain, "corp");
    EXPECT_EQ(back.ExtData, "extra");
    EXPECT_EQ(back.Password(), "user secret");
    EXPECT_EQ(back.HashPassword(), user.HashPassword());
    EXPECT_EQ(back.HashPassword().size(), 40u);
    EXPECT_TRUE(back.Key().Equals(user.Key()));
    EXPECT_TRUE(reader.CertificateByName("server").Equals(cert));
    EXPECT_EQ(ErrorOf([&] { reader.KeyByName("absent"); }), "seObjectNotFound");
    EXPECT_EQ(ErrorOf([&] { store.AddKey("public", pub); }), "seDuplicateKeyName");
    reader.DeleteStorage();
    EXPECT_EQ(Mode(Folder()), 0u);
  }
}

// A storage's certificates as a list: names checked, added, renamed, read by
// index (loaded on first use); a certificate's private key is the storage's
// key of its name, taken when the key is read and kept when one is given.
TEST_F(FileStorage, CertificateListAndTheCertificatesPrivateKey) {
  THvCertificate cert;
  cert.ImportFrom(dir_.File("c.pem"));
  THvKey privateKey;
  privateKey.ImportFrom(dir_.File("c.key"), "");
  {
    THvFileStorage store;
    store.SetPath(Folder());
    store.SetPassword("store pw");
    THvCertificateList& list = store.Certificates();
    EXPECT_EQ(ErrorOf([&] { list.Add(cert); }), "seCertificateNameMissing");
    cert.SetCertName("web");  // in no list: the name only
    // Add puts its own copy in the list and returns a reference to it. The caller's cert stays
    // outside, which is why its CertificateList is still null.
    THvCertificate& added = list.Add(cert);
    EXPECT_EQ(added.CertificateList(), &list);
    EXPECT_EQ(added.CertName(), "web");
    EXPECT_EQ(cert.CertificateList(), nullptr);
    EXPECT_EQ(ErrorOf([&] { list.Add(cert); }), "seDuplicateCertificateName");
    EXPECT_EQ(ErrorOf([&] { list.CheckCertificateName("WEB"); }), "seDuplicateCertificateName");
    EXPECT_FALSE(added.Key().IsPrivate());

    // Only the private key of the certificate's own public key.
    EXPECT_EQ(ErrorOf([&] { added.SetPrivateKey(ec_); }), "seCertKeyCannotBeChanged");
    // The public key matches here, but it has no private part, so it is refused as well.
    EXPECT_EQ(ErrorOf([&] { added.SetPrivateKey(added.Key()); }), "seCertKeyCannotBeChanged");
    added.SetPrivateKey(privateKey);
    EXPECT_TRUE(added.Key().IsPrivate());
    // Setting the private key also stores it as the storage's key under the certificate's name.
    EXPECT_TRUE(store.KeyByName("web").Equals(privateKey));

    added.SetCertName("site");  // its key goes with it
    EXPECT_EQ(list.GetCertificateNames(), std::vector<std::string>{"site"});
    EXPECT_EQ(store.GetNames(THvStorageItem::siKey), std::vector<std::string>{"site"});
    EXPECT_EQ(list.IndexOf(added), 0);
    EXPECT_EQ(list.IndexOf(cert), -1);
    EXPECT_EQ(ErrorOf([&] { list.CertificateByName("web"); }), "seObjectNotFound");
  }
  // Another storage over the folder: the certificate loads on first use, its key with it.
  THvFileStorage reader;
  reader.SetPath(Folder());
  reader.SetPassword("store pw");
  THvCertificateList& list = reader.Certificates();
  // Fatal on failure, because the next line reads entry 0.
  ASSERT_EQ(list.Count(), 1);
  THvCertificate& loaded = list.Certificates(0);
  EXPECT_TRUE(loaded.Equals(cert));
  EXPECT_EQ(loaded.CertName(), "site");
  EXPECT_TRUE(loaded.Key().IsPrivate());
  const Bytes message{'s', 'i', 'g', 'n', 'e', 'd'};
  const Bytes signature = loaded.Sign(message, THvHashAlgorithm::haSHA2_256, THvPaddingMode::pmPKCS1);
  // The verifying cert came from the PEM file alone, so success shows that the key loaded from the
  // folder belongs to it.
  EXPECT_TRUE(cert.VerifySign(message, signature, THvPaddingMode::pmPKCS1, THvHashAlgorithm::haSHA2_256));
  // The reference loaded is used again below, so this test relies on the entry object surviving
  // the replacement.
  list.SetCertificates(0, cert);
  EXPECT_EQ(ErrorOf([&] { list.Certificates(1); }), "seInvalidInputArgs");
  list.Remove(loaded);
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(FileStorage, NamesThatLeaveTheFolderAreRefused) {
  THvFileStorage store;
  store.SetPath(Folder());
  // Covers both kinds of slash, the parent folder and a leading dot. The key is private and no
  // password was set, which alone would give seInternalError, so the expected code also shows that
  // the name is checked first.
  for (const char* name : {"../out", "a/b", "..", ".hidden", "x\\y"}) {
    EXPECT_EQ(ErrorOf([&] { store.AddKey(name, ec_); }), "seInvalidInputArgs") << name;
  }
  EXPECT_EQ(ErrorOf([&] { store.AddKey("", ec_); }), "seKeyNameMissing");
  store.SetReadOnly(true);
  // An empty certificate is reported before the read-only state is.
  EXPECT_EQ(ErrorOf([&] { store.AddCertificate("c", THvCertificate()); }), "seCertificateNotReady");
  // No key "x" was ever added, yet the read-only state is what gets reported.
  EXPECT_EQ(ErrorOf([&] { store.Remove(THvStorageItem::siKey, "x"); }), "seChangingReadOnlyStorage");
}

// A storage whose user writes fail after `failAfter` saves.
class FailingStorage : public THvFileStorage {
 public:
  int failAfter = 1 << 30;

 protected:
  // Counts down on every call: with failAfter at 2, two saves pass and the third finds 0 and
  // throws, leaving -1. The using declaration below keeps the other SaveItem overloads visible,
  // which this override would otherwise hide.
  void SaveItem(const std::string& name, const THvUser& user) override {
    if (failAfter-- <= 0) throw EHvError("injected failure");
    THvFileStorage::SaveItem(name, user);
  }
  using THvFileStorage::SaveItem;
};

TEST_F(FileStorage, ChangePasswordIsAllOrNothing) {
  FailingStorage store;
  store.SetPath(Folder());
  store.SetPassword("first");
  store.AddKey("k1", rsa_);
  store.AddKey("k2", ec_);
  for (const char* name : {"u1", "u2"}) {
    THvUser user;
    user.UserName = name;
    user.SetAuthentications(uaPassword);
    user.SetPassword(std::string("pw of ") + name);
    store.AddUser(user);
  }
  // An older user record in the folder is read and rewritten too.
  THvUser old;
  old.UserName = "u3";
  old.SetAuthentications(uaPassword);
  old.SetPassword("legacy");
  {
    // Written straight to the folder, so the storage can learn of u3 only from disk. The temporary
    // stream closes at the end of the statement, before the snapshot reads the file.
    std::ofstream(Folder() + "/u3.usr", std::ios::binary) << std::string([&] {
      const Bytes r = WriteStorageRecordV2(old.SaveRecord(true), "first", THvSymmetricAlgorithm::saTripleDES_cbc);
      return std::string(r.begin(), r.end());
    }());
  }
  // Joins the raw bytes of all five files. Each write takes a fresh salt and IV, so equal
  // snapshots mean the files were left or put back byte for byte, not encrypted again under the
  // old password.
  auto snapshot = [&] {
    std::string all;
    for (const char* f : {"k1.key", "k2.key", "u1.usr", "u2.usr", "u3.usr"}) {
      const Bytes b = dir_.Read(std::string("store/") + f);
      all += std::string(b.begin(), b.end()) + "|";
    }
    return all;
  };
  const std::string before = snapshot();
  store.failAfter = 2;  // the third user write fails
  EXPECT_EQ(ErrorOf([&] { store.ChangePassword("second"); }), "seInternalError");
  EXPECT_EQ(store.Password(), "first");
  EXPECT_EQ(snapshot(), before);

  // The failed run left the counter below zero, so without this reset the next user save would
  // throw too.
  store.failAfter = 1 << 30;
  store.ChangePassword("second");
  THvFileStorage reader;
  reader.SetPath(Folder());
  reader.SetPassword("second");
  EXPECT_TRUE(reader.KeyByName("k1").Equals(rsa_));
  EXPECT_TRUE(reader.KeyByName("k2").Equals(ec_));
  EXPECT_EQ(reader.UserByName("u3").Password(), "legacy");
  EXPECT_EQ(Magic(dir_.Read("store/u1.usr")), "QVE3");
  reader.SetPassword("first");
  // Drops what the reader has already loaded, so the lookup has to open the record with the old
  // password.
  reader.Invalidate();
  EXPECT_NE(ErrorOf([&] { reader.UserByName("u1"); }), "none");
}

TEST(MemoryStorage, KeepsObjectsOnly) {
  THvMemoryStorage store;
  THvKey key;
  key.GenerateEC(THvECType::secp256r1);
  store.AddKey("client", key);  // a private key stays in memory
  EXPECT_TRUE(store.KeyByName("client").Equals(key));
  EXPECT_EQ(store.GetNames(THvStorageItem::siKey), std::vector<std::string>{"client"});
  store.Rename(THvStorageItem::siKey, "client", "renamed");
  // FindKey answers a missing name with null, where KeyByName on the folder storage throws
  // seObjectNotFound.
  EXPECT_NE(store.FindKey("renamed"), nullptr);
  store.Remove(THvStorageItem::siKey, "renamed");
  EXPECT_EQ(store.FindKey("renamed"), nullptr);
}

}  // namespace
}  // namespace tarnell
