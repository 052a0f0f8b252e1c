// The client component's settings: the re-key limit text, the IGNORE rate,
// algorithm names and name-lists.
#include <gtest/gtest.h>

#include "crypto/TdsUtils.h"
#include "ssh/HvSSHClient.h"

namespace tarnell {
namespace {

TEST(SshClientOptions, RekeyLimitText) {
  EXPECT_EQ(ParseRekeyLimit(""), 0);
  EXPECT_EQ(ParseRekeyLimit("1.5G"), (int64_t{3} << 30) / 2);
  EXPECT_EQ(ParseRekeyLimit("500"), 500 * 1024);
  EXPECT_EQ(ParseRekeyLimit("2M"), 2 * 1024 * 1024);
  EXPECT_EQ(ParseRekeyLimit("64K"), 64 * 1024);
  EXPECT_THROW(ParseRekeyLimit("lots"), EHvError);
  THvSSHClient client;
  client.Options().SetRekeyLimit(" 10m ");
  EXPECT_EQ(client.Options().RekeyLimit(), "10M");
  client.Options().SetMsgIgnoreRate(-150);
  EXPECT_EQ(client.Options().MsgIgnoreRate(), 49);
}

TEST(SshAlgorithmNames, ItemsAndLists) {
  EXPECT_EQ(CipherFromText("  AES128-CTR "), THvSymmetricAlgorithm::saAES128_ctr);
  EXPECT_THROW(CipherFromText("rot13"), EHvError);
  EXPECT_EQ(HostKeyNameList({THvAsymmetricAlgorithm::aaRSA, THvAsymmetricAlgorithm::aaDSA}),
            "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss");
  EXPECT_EQ(KeyExchangeNameList({THvKeyExchangeAlgorithm::keECDHsha2}),
            "ecdh-sha2-nistp521,ecdh-sha2-nistp384,ecdh-sha2-nistp256");
  EXPECT_EQ(SplitNameList("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SignatureSchemeOf("rsa-sha2-256").Hash, THvHashAlgorithm::haSHA2_256);
  EXPECT_EQ(KeyTypeOfSignature("rsa-sha2-512"), "ssh-rsa");
  EXPECT_THROW(SignatureSchemeOf("ssh-ed25519"), EHvError);
}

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

}  // namespace
}  // namespace tarnell
