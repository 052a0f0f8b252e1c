// Key exchange, host keys, ciphers, MACs, compression and re-keys of our SSH
// client against sshd, each checked by data echoed through a direct-tcpip
// channel.
#include <gtest/gtest.h>

#include <iostream>

#include "crypto/TdsUtils.h"
#include "peers/openssh/SshSession.h"

namespace tarnell::test {
namespace {

using SA = THvSymmetricAlgorithm;
using HM = THvHMACAlgorithm;

// Connects with `configure` applied to the defaults and echoes `size` bytes.
// Answers the key exchanges the connection went through.
int ExpectEcho(const SshdServer& sshd, const std::function<void(TSshConnectionParameters&)>& configure,
               int size = 4096) {
  EchoServer echo;
  TSshConnectionParameters p = DefaultParameters();
  configure(p);
  p._OnError = [](const std::exception& e) { ADD_FAILURE() << "connection error: " << e.what(); };
  SshSession session(sshd.Port(), p);
  auto channel = session.Direct(echo.Port());
  EXPECT_TRUE(channel->WaitForReady(10000)) << channel->ErrorMsg();
  session.Connection->SendIgnorableData(Bytes{1, 2, 3});
  EXPECT_TRUE(EchoRoundTrip(*channel, size));
  channel->Close();
  return session.Connection->KeyExchangeCount();
}

TEST(SshKeyExchange, EveryMethodAgainstSshd) {
  SshdServer sshd(
      "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1");
  SSHD_REQUIRED(sshd);
  for (const char* kex : {"ecdh-sha2-nistp256", "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                          "diffie-hellman-group-exchange-sha256", "diffie-hellman-group-exchange-sha1",
                          "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1"}) {
    SCOPED_TRACE(kex);
    ExpectEcho(sshd, [&](TSshConnectionParameters& p) { p._KeyExchangeAlgorithms = kex; });
  }
}

TEST(SshKeyExchange, EveryHostKeyType) {
  SshdServer sshd("HostKeyAlgorithms +ssh-dss,ssh-rsa", true);
  SSHD_REQUIRED(sshd);
  std::vector<std::string> names = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ecdsa-sha2-nistp256"};
  if (SshKeys::Get().FHasDsa)
    names.emplace_back("ssh-dss");
  else
    std::cout << "[ NOTE     ] ssh-keygen made no DSA key: ssh-dss not checked\n";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ExpectEcho(sshd, [&](TSshConnectionParameters& p) {
      p._HostkeyAlgorithms = name;
      p._ConnectionInfo = std::make_shared<THvSSHConnectionInfo>(*p._ConnectionInfo);
    });
  }
}

// A stock configuration (no "+ssh-rsa") refuses SHA-1 RSA signatures: the
// SHA-2 names are preferred for the host key and the client key.
TEST(SshKeyExchange, StockSshdPrefersSha2RsaSignatures) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  EchoServer echo;
  TSshConnectionParameters p = DefaultParameters();
  p._HostkeyAlgorithms = HostKeyNameList({THvAsymmetricAlgorithm::aaRSA});
  SshSession session(sshd.Port(), p);
  EXPECT_EQ(p._ConnectionInfo->HostKeyAlgorithm, "rsa-sha2-512");
  auto channel = session.Direct(echo.Port());
  ASSERT_TRUE(channel->WaitForReady(10000));
  EXPECT_TRUE(EchoRoundTrip(*channel, 1000));
}

TEST(SshKeyExchange, NoCommonAlgorithmListsBothSides) {
  SshdServer sshd("Ciphers aes128-ctr");
  SSHD_REQUIRED(sshd);
  TSshConnectionParameters p = DefaultParameters();
  p._ConnectionInfo->CiphersClient = p._ConnectionInfo->CiphersServer = {SA::saAES256_cbc, SA::saTripleDES_cbc};
  try {
    SshSession session(sshd.Port(), p);
    FAIL() << "connected without a common cipher";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seVerifyEncAlgFailed);
    EXPECT_STREQ(e.what(), "The negotiation of encryption algorithm is failed (aes256-cbc,3des-cbc <-> aes128-ctr)");
  }
}

TEST(SshKeyExchange, ChangedHostKeyIsRefused) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  TSshConnectionParameters p = DefaultParameters();
  p._HostkeyAlgorithms = HostKeyNameList({THvAsymmetricAlgorithm::aaRSA});
  p._OnServerKeyValidation = nullptr;
  p._ServerKey = LoadKey(SshKeys::Get().File("other_rsa.pub"));
  try {
    SshSession session(sshd.Port(), p);
    FAIL() << "connected to a server with another host key";
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seHostKeyNotVerifed);
  }
  p._ServerKey = LoadKey(SshKeys::Get().File("host_rsa.pub"));
  EXPECT_NO_THROW(SshSession(sshd.Port(), p));
}

TEST(SshCiphers, EveryCipherWithEveryMac) {
  SshdServer sshd("Ciphers +3des-cbc,aes128-cbc,aes192-cbc,aes256-cbc\nMACs +hmac-sha1");
  SSHD_REQUIRED(sshd);
  for (SA cipher : {SA::saAES128_ctr, SA::saAES192_ctr, SA::saAES256_ctr, SA::saAES128_cbc, SA::saAES192_cbc,
                    SA::saAES256_cbc, SA::saTripleDES_cbc})
    for (HM mac : {HM::hmacSHA1, HM::hmacSHA2_256, HM::hmacSHA2_512}) {
      SCOPED_TRACE(CipherFactory::CipherAlgorithmToSSH2Name(cipher) + " " + CipherFactory::HMACAlgorithmToSSH2Name(mac));
      ExpectEcho(sshd, [&](TSshConnectionParameters& p) {
        p._KeyExchangeAlgorithms = "ecdh-sha2-nistp256";
        p._ConnectionInfo->CiphersClient = p._ConnectionInfo->CiphersServer = {cipher};
        p._ConnectionInfo->HMACAlgorithms = {mac};
      }, 70000);
    }
}

TEST(SshCiphers, DelayedCompression) {
  SshdServer sshd("Compression yes");
  SSHD_REQUIRED(sshd);
  TSshConnectionParameters p = DefaultParameters();
  p._CompressionClientAlgorithms = p._CompressionServerAlgorithms = "zlib@openssh.com";
  EchoServer echo;
  SshSession session(sshd.Port(), p);
  EXPECT_EQ(p._ConnectionInfo->CompressionClient, THvCompressionAlgorithm::csaZLibOpenSSH);
  auto channel = session.Direct(echo.Port());
  ASSERT_TRUE(channel->WaitForReady(10000));
  EXPECT_TRUE(EchoRoundTrip(*channel, 300000));
}

// Every packet followed by an IGNORE of the same size, and keep-alives each
// second that sshd answers: the data still flows.
TEST(SshCiphers, IgnoreMessagesAndKeepAlives) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  EchoServer echo;
  TSshConnectionParameters p = DefaultParameters();
  p._MsgIgnoreRate = 100;
  p._AliveInterval = 1;
  p._AliveCountMax = 2;
  SshSession session(sshd.Port(), p);
  auto channel = session.Direct(echo.Port());
  ASSERT_TRUE(channel->WaitForReady(10000));
  EXPECT_TRUE(EchoRoundTrip(*channel, 200000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(session.Connection->IsClosed()) << "keep-alives were answered";
  EXPECT_TRUE(EchoRoundTrip(*channel, 1000));
}

// Re-keys started by our byte limit and by sshd's RekeyLimit while data
// flows: every byte arrives.
TEST(SshRekey, ByClientLimitAndByServerLimit) {
  for (const bool serverStarts : {false, true}) {
    SCOPED_TRACE(serverStarts ? "server" : "client");
    SshdServer sshd(serverStarts ? "RekeyLimit 64K" : "");
    SSHD_REQUIRED(sshd);
    const int exchanges = ExpectEcho(sshd, [&](TSshConnectionParameters& p) {
      p._KeyExchangeAlgorithms = "ecdh-sha2-nistp256,diffie-hellman-group14-sha1";
      p._RekeyLimitSize = serverStarts ? 0 : 100000;
    }, 3 * 1024 * 1024);
    EXPECT_GE(exchanges, 3);  // the first one and at least two re-keys
  }
}

// Both sides re-key by their limits, so KEXINITs cross, while every packet
// is followed by an IGNORE from the sending thread: nothing that thread sends
// may fall between our NEWKEYS and the switch to the new keys.
TEST(SshRekey, BothLimitsWithIgnoreMessages) {
  SshdServer sshd("RekeyLimit 16K");
  SSHD_REQUIRED(sshd);
  const int exchanges = ExpectEcho(sshd, [&](TSshConnectionParameters& p) {
    p._KeyExchangeAlgorithms = "ecdh-sha2-nistp256";
    p._RekeyLimitSize = 20000;
    p._MsgIgnoreRate = 100;
  }, 2 * 1024 * 1024);
  EXPECT_GE(exchanges, 10);
}

}  // namespace
}  // namespace tarnell::test
