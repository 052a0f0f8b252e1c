/*
 * Checks the NTLM client byte by byte against a worked protocol example, and the lookup of
 * credentials from a login, a password or a credential file. The client tests feed a hex challenge
 * and fixed inputs to Authenticate, which makes the reply reproducible, and read its fields back
 * by their position in the header. The variants patch single bytes of the same challenge to
 * decline a feature or to break its structure. The file tests write a temporary credential file
 * and name it in NTLM_USER_FILE, a variable shared by the whole process, so it is set and removed
 * around each test.
 */
#include "platform/NtlmClient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "unit/crypto/CryptoTestUtil.h"

namespace tarnell {
namespace {

using test::FromHex;
using test::ToHex;

// The NTLMv2 example of the published NTLM authentication protocol: user
// "User" of domain "Domain", password "Password", workstation "COMPUTER",
// server challenge 0123456789abcdef, client challenge aa..aa, random session
// key 55..55, time stamp 0.
const char* const kExampleChallenge =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef0000000000000000"
    "240024004400000006007017000000 0f"
    "530065007200760065007200"
    "02000c0044006f006d00610069006e00"
    "01000c00530065007200760065007200"
    "00000000";

// Drops the spaces that group the literals for reading before the digits are converted.
Bytes Hex(std::string text) {
  std::erase(text, ' ');
  return FromHex(text);
}

// The offset is kept beside the bytes because one test also checks the order of the payload.
struct TField {
  Bytes Value;
  uint32_t Offset;
};

// Reads an 8-byte field descriptor, low byte first: the length in bytes 0 and 1, the offset from
// the start of the message in bytes 4 to 7. Bytes 2 and 3 repeat the length as a maximum and are
// skipped.
TField FieldAt(const Bytes& message, size_t at) {
  const uint16_t length = static_cast<uint16_t>(message[at] | message[at + 1] << 8);
  const uint32_t offset = message[at + 4] | message[at + 5] << 8 | message[at + 6] << 16 | message[at + 7] << 24;
  EXPECT_LE(offset + length, message.size());
  return {Bytes(message.begin() + offset, message.begin() + offset + length), offset};
}

// Low byte first, as NTLM sends its names: "D" becomes 44 00.
Bytes Utf16(std::u16string_view text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// Fixed values for the time, the client challenge and the session key, which would otherwise
// change with each run and make the reply impossible to compare.
TNtlmClient::TExchangeInputs ExampleInputs() { return {0, Bytes(8, 0xAA), Bytes(16, 0x55)}; }

TEST(NtlmClient, ReproducesThePublishedNtlmV2Example) {
  const TNtlmCredentials who(u"Domain", u"User", u"Password");
  // This key depends on the credentials alone, not on the challenge, so a mistake in deriving it
  // shows here before it spoils the values below.
  EXPECT_EQ(ToHex(NtlmResponseKeyV2(who)), "0c868a403bfd7a93a3001ef22ef02e3f");

  TNtlmClient client(who, u"COMPUTER");
  // These 8 bytes reappear unchanged at offset 64 of the reply, right after the flags.
  client.SetVersion({0x05, 0x01, 0x28, 0x0A, 0x00, 0x00, 0x00, 0x0F});
  const Bytes message = client.Authenticate(Hex(kExampleChallenge), ExampleInputs());

  // The fixed header takes 72 bytes; the checks below index into it.
  ASSERT_GE(message.size(), 72u);
  EXPECT_EQ(ToHex(Bytes(message.begin(), message.begin() + 12)), "4e544c4d5353500003000000");
  // The six descriptors follow each other every 8 bytes, from 12 to 52.
  const TField lm = FieldAt(message, 12), nt = FieldAt(message, 20), domain = FieldAt(message, 28),
               user = FieldAt(message, 36), workstation = FieldAt(message, 44), key = FieldAt(message, 52);
  // 16 bytes of hash followed by the 8 bytes of the client challenge.
  EXPECT_EQ(ToHex(lm.Value), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  // 84 bytes: a 16-byte proof and 68 bytes of data. The data is a 28-byte head with time and
  // client challenge, the server's 36 bytes of target information, and 4 closing zero bytes.
  ASSERT_EQ(nt.Value.size(), 0x54u);
  EXPECT_EQ(ToHex(Bytes(nt.Value.begin(), nt.Value.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(ToHex(Bytes(nt.Value.begin() + 16, nt.Value.end())),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"
            "02000c0044006f006d00610069006e00" "01000c00530065007200760065007200" "00000000" "00000000");
  EXPECT_EQ(domain.Value, Utf16(u"Domain"));
  EXPECT_EQ(user.Value, Utf16(u"User"));
  EXPECT_EQ(workstation.Value, Utf16(u"COMPUTER"));
  // The message carries the session key encrypted, while the client itself exposes the plain
  // 55..55 checked below.
  EXPECT_EQ(ToHex(key.Value), "c5dad2544fc9799094ce1ce90bc9d03e");
  EXPECT_EQ(ToHex(client.SessionBaseKey()), "8de40ccadbc14a82f15cb0ad0de95ca3");
  EXPECT_EQ(client.ExportedSessionKey(), Bytes(16, 0x55));
  // Flags and version, then the payload in the protocol's order right behind them.
  EXPECT_EQ(ToHex(Bytes(message.begin() + 60, message.begin() + 72)), "358288e20501280a0000000f");
  // Each offset is the one before plus that field's size: 0x48 + 12 for "Domain" is 0x54, + 8 for
  // "User" is 0x5C, + 16 for "COMPUTER" is 0x6C, + 24 is 0x84, + 84 is 0xD8, and + 16 for the key
  // is 0xE8, the size of the whole message.
  EXPECT_EQ(domain.Offset, 0x48u);
  EXPECT_EQ(user.Offset, 0x54u);
  EXPECT_EQ(workstation.Offset, 0x5Cu);
  EXPECT_EQ(lm.Offset, 0x6Cu);
  EXPECT_EQ(nt.Offset, 0x84u);
  EXPECT_EQ(key.Offset, 0xD8u);
  EXPECT_EQ(message.size(), 0xE8u);
}

TEST(NtlmClient, NegotiateOffersNtlmV2WithoutNames) {
  const Bytes message = TNtlmClient(TNtlmCredentials(u"D", u"u", u"p"), u"W").Negotiate();
  // Signature, type 1, flags, then two empty fields: length 0 and offset 0x28, the end of the
  // message. The total of 40 bytes leaves no room for the domain or workstation given to the
  // client.
  EXPECT_EQ(ToHex(Bytes(message.begin(), message.begin() + 32)),
            "4e544c4d53535000" "01000000" "358288e2" "0000000028000000" "0000000028000000");
  EXPECT_EQ(message.size(), 40u);
}

TEST(NtlmClient, ServerTimeStampReplacesTheClockAndZerosTheLmResponse) {
  // The example's challenge with a time stamp entry before the end of the list.
  const Bytes challenge = Hex(
      "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef0000000000000000"
      "300030004400000006007017000000 0f" "530065007200760065007200"
      "02000c0044006f006d00610069006e00" "01000c00530065007200760065007200"
      "07000800 0102030405060708" "00000000");
  TNtlmClient client(TNtlmCredentials(u"Domain", u"User", u"Password"), u"COMPUTER");
  const Bytes message = client.Authenticate(challenge, ExampleInputs());
  // With a time stamp from the server the LM field keeps its 24 bytes, but all are zero.
  EXPECT_EQ(FieldAt(message, 12).Value, Bytes(24, 0));
  const Bytes nt = FieldAt(message, 20).Value;
  // The time stands 24 bytes into the response, after the 16-byte proof and 8 bytes of head. The
  // inputs give time 0, so these bytes can only come from the challenge.
  EXPECT_EQ(ToHex(Bytes(nt.begin() + 24, nt.begin() + 32)), "0102030405060708");
}

TEST(NtlmClient, ServerWithoutKeyExchangeGetsNoEncryptedKey) {
  Bytes challenge = Hex(kExampleChallenge);
  // The flags are stored low byte first from offset 20, so byte 23 is the highest: 0xE2 becomes
  // 0xA2.
  challenge[23] &= ~0x40;  // KEY_EXCH declined
  TNtlmClient client(TNtlmCredentials(u"Domain", u"User", u"Password"), u"COMPUTER");
  const Bytes message = client.Authenticate(challenge, ExampleInputs());
  EXPECT_TRUE(FieldAt(message, 52).Value.empty());
  // Without an exchange the random key from the inputs goes unused, and both sides work with the
  // base key.
  EXPECT_EQ(client.ExportedSessionKey(), client.SessionBaseKey());
  // The reply's flags start at byte 60, so this is the same bit; it must not claim an exchange the
  // server declined.
  EXPECT_EQ(message[63] & 0x40, 0);
}

TEST(NtlmClient, MalformedChallengesAreRefusedClearly) {
  const Bytes good = Hex(kExampleChallenge);
  struct Case {
    const char* name;
    Bytes challenge;
    const char* message;
  };
  Bytes wrongType = good;
  // Type 1 marks a NEGOTIATE message, where a challenge has type 2.
  wrongType[8] = 1;
  Bytes outside = good;
  // Offset 0xF0 is 240, while the message has 104 bytes.
  outside[44] = 0xF0;  // target information offset past the end
  Bytes noEnd = good;
  noEnd.resize(noEnd.size() - 4);
  // Length and maximum shrink together from 36 to 32 bytes, exactly the two entries of 16. The
  // field still fits the shortened message, so the missing end marker is the only thing wrong.
  noEnd[40] = noEnd[42] = 0x20;  // the field now stops before the end marker
  Bytes noTargetInfo = good;
  noTargetInfo[40] = noTargetInfo[42] = 0;
  Bytes overrun = good;
  // The target information starts at 0x44 and the length of its first entry is 2 bytes in. It now
  // claims 64 bytes in a field of 36.
  overrun[0x44 + 2] = 0x40;  // an entry longer than the field
  const Case cases[] = {
      {"short", Bytes(good.begin(), good.begin() + 40), "not an NTLM CHALLENGE"},
      {"type", wrongType, "not an NTLM CHALLENGE"},
      {"outside", outside, "outside the message"},
      {"no end", noEnd, "no end marker"},
      {"overrun", overrun, "overruns the field"},
      {"no NTLMv2", noTargetInfo, "no target information"},
  };
  for (const Case& c : cases) {
    // A new client for each case, so that no state carries over from a refused challenge.
    TNtlmClient client(TNtlmCredentials(u"Domain", u"User", u"Password"), u"COMPUTER");
    try {
      client.Authenticate(c.challenge, ExampleInputs());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// Gives each test its own directory with a credential file of two lines, and points NTLM_USER_FILE
// at it.
class NtlmCredentialFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/tarnell-ntlm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FDir = pattern;
    FFile = FDir + "/credentials";
    // One line ends in CR LF and the other in LF alone, and the password contains colons, so only
    // the first two colons may separate fields. The temporary stream closes at the end of this
    // statement, which puts the text on disk before the file is used.
    std::ofstream(FFile) << "OTHER:someone:nope\r\nCORP:alice:s3cret:with:colons\n";
    // Readable by the owner only; a file with wider rights is refused, as a test below shows.
    chmod(FFile.c_str(), 0600);
    setenv("NTLM_USER_FILE", FFile.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NTLM_USER_FILE");
    unlink(FFile.c_str());
    // Works only on an empty directory, so the file is removed first.
    rmdir(FDir.c_str());
  }
  std::string FDir, FFile;
};

TEST_F(NtlmCredentialFile, LoginWithPasswordNeedsNoFile) {
  // The file has no line for bob, so success shows that a complete login doesn't depend on it.
  const TNtlmCredentials c = ResolveNtlmCredentials(u"CORP\\bob", u"pw");
  EXPECT_EQ(c.Domain, u"CORP");
  EXPECT_EQ(c.User, u"bob");
  EXPECT_EQ(c.Password, u"pw");
}

TEST_F(NtlmCredentialFile, TheFileGivesTheLoginsLine) {
  // User and domain match in any case, and the domain may be left out. The result has the file's
  // spelling, so "ALICE" comes back as "alice".
  for (const char16_t* login : {u"alice", u"ALICE", u"corp\\Alice"}) {
    const TNtlmCredentials c = ResolveNtlmCredentials(login, u"");
    EXPECT_EQ(c.Domain, u"CORP");
    EXPECT_EQ(c.User, u"alice");
    EXPECT_EQ(c.Password, u"s3cret:with:colons");
  }
  // The file knows the domain OTHER and the user alice, but not on one line; both have to match
  // together.
  EXPECT_THROW(ResolveNtlmCredentials(u"OTHER\\alice", u""), Exception);
  try {
    ResolveNtlmCredentials(u"carol", u"");
    ADD_FAILURE() << "a user without a line was accepted";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("has no line for carol"), std::string::npos) << e.what();
  }
}

TEST_F(NtlmCredentialFile, AFileOthersCanReadIsRefused) {
  // Mode 0644 lets the group and everyone else read the file.
  chmod(FFile.c_str(), 0644);
  try {
    ResolveNtlmCredentials(u"alice", u"");
    ADD_FAILURE() << "a readable credential file was used";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("readable by no one else"), std::string::npos) << e.what();
  }
}

// A login given with its password but not as DOMAIN\user is named as the fault.
TEST_F(NtlmCredentialFile, WithoutEitherSourceTheErrorNamesBoth) {
  unsetenv("NTLM_USER_FILE");
  const std::string needed =
      "Windows authentication needs credentials: a login of the form DOMAIN\\user with its password (UID and PWD), "
      "or a credential file named by the environment variable NTLM_USER_FILE";
  // Without a password the plain message is expected, even for a login that lacks its user name.
  // The same login with a password, in the second list, gets the longer message that quotes it.
  const std::pair<const char16_t*, const char16_t*> plain[] = {{u"alice", u""}, {u"", u""}, {u"CORP\\", u""}};
  const std::pair<const char16_t*, std::string> named[] = {
      {u"alice", "alice"}, {u"CORP\\", "CORP\\"}, {u"\\alice", "\\alice"}};
  for (const auto& [login, password] : plain) {
    try {
      ResolveNtlmCredentials(login, password);
      ADD_FAILURE() << "no credentials were accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), needed);
    }
  }
  for (const auto& [login, shown] : named) {
    try {
      ResolveNtlmCredentials(login, u"pw");
      ADD_FAILURE() << "a login without its domain was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), needed + "; the User ID must have the form DOMAIN\\user (the login was '" + shown + "')");
    }
  }
}

}  // namespace
}  // namespace tarnell
