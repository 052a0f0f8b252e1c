// A connection of our SSH client to the test bed's sshd, logged in with the
// test client key as the current user.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "crypto/TdsQuarnKey.h"
#include "net/KdVioTcp.h"
#include "peers/openssh/SshTestBed.h"
#include "ssh/HvSSH2Channel.h"
#include "ssh/HvSSH2Connection.h"
#include "ssh/HvSSHChannel.h"
#include "ssh/HvSSHClient.h"

namespace tarnell::test {

inline std::string CurrentUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

inline std::shared_ptr<THvKey> LoadKey(const std::string& file) {
  auto key = std::make_shared<THvKey>();
  key->ImportFrom(file, "");
  return key;
}

// The defaults of the client component.
inline TSshConnectionParameters DefaultParameters() {
  using SA = THvSymmetricAlgorithm;
  using KE = THvKeyExchangeAlgorithm;
  TSshConnectionParameters p;
  auto info = std::make_shared<THvSSHConnectionInfo>();
  info->CiphersClient = {SA::saBlowfish_cbc, SA::saAES256_ctr, SA::saAES256_cbc, SA::saAES192_ctr, SA::saAES192_cbc,
                         SA::saAES128_ctr,   SA::saAES128_cbc, SA::saCast128_cbc, SA::saTripleDES_cbc};
  info->CiphersServer = info->CiphersClient;
  info->HMACAlgorithms = {THvHMACAlgorithm::hmacSHA1, THvHMACAlgorithm::hmacSHA2_256, THvHMACAlgorithm::hmacSHA2_512};
  p._ConnectionInfo = info;
  p._KeyExchangeAlgorithms =
      KeyExchangeNameList({KE::keECDHsha2, KE::keDHExchSha256, KE::keDHExchSha1, KE::keDHGroup14Sha1, KE::keDHGroup1Sha1});
  p._HostkeyAlgorithms = HostKeyNameList({THvAsymmetricAlgorithm::aaRSA, THvAsymmetricAlgorithm::aaEC});
  p._CompressionClientAlgorithms = p._CompressionServerAlgorithms = "none,zlib,zlib@openssh.com";
  p._AuthType = THvSSHAuthentication::atPublicKey;
  p._UserName = CurrentUser();
  p._ClientKey = LoadKey(SshKeys::Get().File("client_rsa"));
  p._OnServerKeyValidation = [](const THvKey&, bool& accept) { accept = true; };
  return p;
}

struct SshSession {
  std::unique_ptr<TKdVioTcp> Vio;
  std::unique_ptr<TSsh2Connection> Connection;

  SshSession(int port, const TSshConnectionParameters& params) {
    Vio = std::make_unique<TKdVioTcp>(nullptr, WideString(), W("127.0.0.1"), port, TIPVersion::ivIPv4);
    Vio->SetTimeout(15);
    Vio->Connect();
    Connection = std::make_unique<TSsh2Connection>(params);
    Connection->Connect(*Vio);
  }
  ~SshSession() {
    Connection.reset();
    Vio.reset();
  }

  std::shared_ptr<TSsh2Channel> Direct(int port) {
    auto channel = TSsh2Channel::Create(*Connection, THvChannelType::ctForwardedLocalToRemote);
    channel->OpenDirect("127.0.0.1", port);
    return channel;
  }
};

// Sends `size` patterned bytes through the channel and reads them back.
inline bool EchoRoundTrip(TSsh2Channel& channel, int size) {
  Bytes out(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + i / 251);
  Bytes in(out.size());
  std::thread writer([&] { channel.Transmit(out.data(), 0, size); });
  int got = 0;
  for (int tries = 0; got < size && tries < 1000000; ++tries) got += channel.Read(in.data(), got, size - got, 1);
  writer.join();
  return got == size && in == out;
}

// Logs the client component in to sshd on `port` with the test key.
inline void LogIn(THvSSHClient& client, int port) {
  client.SetHostName("127.0.0.1");
  client.Port = port;
  client.SetUser(CurrentUser());
  client.ClientKey = LoadKey(SshKeys::Get().File("client_rsa"));
  client.Authentication = THvSSHAuthentication::atPublicKey;
  client.OnServerKeyValidate = [](const THvKey&, bool& accept) { accept = true; };
  client.Connect();
}

// A Direct channel of the client to 127.0.0.1:port, connected.
inline void OpenDirect(THvSSHChannel& channel, THvSSHClient& client, int port) {
  channel.SetClient(&client);
  channel.SetDirect(true);
  channel.SetDestHost("127.0.0.1");
  channel.SetDestPort(port);
  channel.Connect();
}

// sshd (with `sshdConfig` lines of the test's own), an echo server for
// channels to reach, and the client component, logged in at set-up unless the
// test sets options first (logInFirst false).
class SshClientTest : public ::testing::Test {
 protected:
  explicit SshClientTest(bool logInFirst = true, const std::string& sshdConfig = "")
      : Sshd(sshdConfig), FLogInFirst(logInFirst) {}
  void SetUp() override {
    SSHD_REQUIRED(Sshd);
    if (FLogInFirst) LogIn(Client, Sshd.Port());
  }

  SshdServer Sshd;
  EchoServer Echo;
  THvSSHClient Client;

 private:
  bool FLogInFirst;
};

}  // namespace tarnell::test
