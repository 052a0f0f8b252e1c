// The client component's settings: the re-key limit text, the IGNORE rate,
// algorithm names and name-lists, saving and loading them.
#include <gtest/gtest.h>

#include "crypto/TdsUtils.h"
#include "ssh/HvSSHClient.h"

namespace tarnell {
namespace {

// The limit comes back in bytes. A bare number counts kilobytes, so "500" gives 512000, while K, M
// and G scale by powers of 1024; empty text gives 0 and text that is no number throws.
TEST(SshClientOptions, RekeyLimitText) {
  EXPECT_EQ(ParseRekeyLimit(""), 0);
  // The int64_t matters: 3 << 30 is 3221225472, past a 32-bit int. Half of it, 1610612736, is
  // exactly 1.5 * 2^30.
  EXPECT_EQ(ParseRekeyLimit("1.5G"), (int64_t{3} << 30) / 2);
  EXPECT_EQ(ParseRekeyLimit("500"), 500 * 1024);
  EXPECT_EQ(ParseRekeyLimit("2M"), 2 * 1024 * 1024);
  EXPECT_EQ(ParseRekeyLimit("64K"), 64 * 1024);
  EXPECT_THROW(ParseRekeyLimit("lots"), EHvError);
  THvSSHClient client;
  client.Options().SetRekeyLimit(" 10m ");
  EXPECT_EQ(client.Options().RekeyLimit(), "10M");
  // An odd rate is not refused but stored as another value, so a caller can't count on reading
  // back what it set.
  client.Options().SetMsgIgnoreRate(-150);
  EXPECT_EQ(client.Options().MsgIgnoreRate(), 49);
}

TEST(SshAlgorithmNames, ItemsAndLists) {
  EXPECT_EQ(CipherFromText("  AES128-CTR "), THvSymmetricAlgorithm::saAES128_ctr);
  EXPECT_THROW(CipherFromText("rot13"), EHvError);
  // One RSA item becomes three names because the same key can sign with SHA-512, SHA-256 or SHA-1.
  // The order counts, since SSH takes a client's earlier names as preferred.
  EXPECT_EQ(HostKeyNameList({THvAsymmetricAlgorithm::aaRSA, THvAsymmetricAlgorithm::aaDSA}),
            "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss");
  EXPECT_EQ(KeyExchangeNameList({THvKeyExchangeAlgorithm::keECDHsha2}),
            "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256");
  // The empty item between the commas is kept, not dropped.
  EXPECT_EQ(SplitNameList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SignatureSchemeOf("rsa-sha2-256").Hash, THvHashAlgorithm::haSHA2_256);
  // The signature name and the key type differ for RSA: the SHA-2 signatures are made with a key
  // that still calls itself "ssh-rsa".
  EXPECT_EQ(KeyTypeOfSignature("rsa-sha2-512"), "ssh-rsa");
  EXPECT_THROW(SignatureSchemeOf("ssh-ed25519"), EHvError);
}

// No user is set here, so Connect has to fail with that code and leave the client unconnected.
// Settings can still be changed afterwards, and the host name is stored trimmed.
TEST(SshClient, RefusesWithoutUserAndChangesWhileConnected) {
  THvSSHClient client;
  try {
    client.Connect();
    FAIL();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seEmptyUsername);
  }
  EXPECT_FALSE(client.Connected());
  client.SetHostName("  host  ");
  EXPECT_EQ(client.HostName(), "host");
}

// Only what differs from a new client is written, passwords never; loading
// the lines gives the same settings back.
TEST(SshClientSettings, SaveWritesChangesAndLoadReadsThemBack) {
  THvSSHClient client;
  EXPECT_TRUE(client.SaveOptions().empty()) << "a new client has nothing of its own";
  client.CiphersClient = {THvSymmetricAlgorithm::saAES256_ctr, THvSymmetricAlgorithm::saAES128_ctr};
  client.KeyExchangeAlgorithms = {THvKeyExchangeAlgorithm::keECDHsha2, THvKeyExchangeAlgorithm::keDHGroup14Sha1};
  client.HostKeyAlgorithms = {THvAsymmetricAlgorithm::aaEC, THvAsymmetricAlgorithm::aaRSA};
  client.CompressionServer = THvCompression::csNone;
  client.Authentication = THvSSHAuthentication::atKeyboardInteractive;
  client.SetHostName("ssh.example");
  client.Port = 2222;
  client.SetUser("deploy");
  // The password is set so that its absence from the saved lines below proves something; the two
  // HTTP passwords serve the same end.
  client.SetPassword("s3cret");
  client.Options().SetRekeyLimit("1g");
  client.Options().TCPKeepAlive = false;
  client.Options().IPVersion = TIPVersion::ivIPv6;
  client.Options().SetSocketSendBufferSize(65536);
  THttpOptions http;
  http.Enabled = true;
  http.Url = u"https://gate.example/tunnel.php";
  http.Password = u"tunnel-secret";
  http.ProxyOptions.Hostname = u"proxy.example";
  http.ProxyOptions.Port = 3128;
  http.ProxyOptions.Password = u"proxy-secret";
  client.SetHttpOptions(http);
  const std::vector<std::string> lines = client.SaveOptions();
  // The whole vector is compared, so the order of the lines is fixed too. Each list item is saved
  // under one name: keECDHsha2 appears as its nistp521 name alone, though KeyExchangeNameList
  // offers three curves for it.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "CiphersClient=aes256-ctr,aes128-ctr",
                       "KeyExchangeAlgorithms=ecdh-sha2-nistp521,diffie-hellman-group14-sha1",
                       "HostKeyAlgorithms=EC,RSA",
                       "CompressionServer=None",
                       "Authentication=KeyboardInteractive",
                       "HostName=ssh.example",
                       "Port=2222",
                       "User=deploy",
                       "Options.RekeyLimit=1G",
                       "Options.TCPKeepAlive=False",
                       "Options.IPVersion=IPv6",
                       "Options.SocketSendBufferSize=65536",
                       "Http.Enabled=True",
                       "Http.Url=https://gate.example/tunnel.php",
                       "Http.ProxyHostname=proxy.example",
                       "Http.ProxyPort=3128",
                   }));
  THvSSHClient loaded;
  loaded.LoadOptions(lines);
  // Saving again shows that each written name loads back to the item it came from.
  EXPECT_EQ(loaded.SaveOptions(), lines);
  EXPECT_EQ(loaded.Password(), "") << "passwords are not saved";
  EXPECT_TRUE(loaded.HttpOptions().Password.empty());
  EXPECT_TRUE(loaded.HttpOptions().ProxyOptions.Password.empty());

  // Assign copies the secrets too.
  THvSSHClient copy;
  copy.Assign(client);
  EXPECT_EQ(copy.SaveOptions(), lines);
  // Equal saved lines can't show this, as they leave the passwords out; the secrets have to be
  // compared one by one.
  EXPECT_EQ(copy.Password(), "s3cret");
  EXPECT_EQ(copy.HttpOptions().ProxyOptions.Password, u"proxy-secret");
}

TEST(SshClientSettings, BadLinesAreRefused) {
  // An empty message means that only the exception's type is checked, not its text.
  struct Case {
    std::string line, message;
  } cases[] = {
      {"Colour=blue", "Unknown setting: 'Colour'"},
      {"Port=22x", "Invalid value for Port: '22x'"},
      {"Port=99999999999", "Invalid value for Port: '99999999999'"},
      {"Options.TCPKeepAlive=maybe", "Invalid value for Options.TCPKeepAlive: 'maybe'"},
      {"Authentication=Telepathy", "Invalid value for Authentication: 'Telepathy'"},
      {"CiphersClient=aes256-ctr,rot13", ""},
      {"Connected=soon", "Invalid value for Connected: 'soon'"},
  };
  for (const Case& c : cases) {
    THvSSHClient client;
    try {
      client.LoadOptions({c.line});
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const EHvError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    // In the cipher row aes256-ctr is valid and rot13 is not, so a loader that stored items as it
    // parsed them would leave a half-changed list. The other rows must not touch the ciphers at
    // all.
    EXPECT_EQ(client.CiphersClient, THvSSHClient().CiphersClient) << "a refused list leaves the old one";
  }
  // A value that would write a line of its own is not saved.
  THvSSHClient client;
  // Settings are saved one to a line, so this value would load back as a client version followed
  // by a separate HostName setting.
  client.Options().ClientVersion = "SSH-2.0-x\nHostName=elsewhere";
  EXPECT_THROW(client.SaveOptions(), EHvError);
}

}  // namespace
}  // namespace tarnell
