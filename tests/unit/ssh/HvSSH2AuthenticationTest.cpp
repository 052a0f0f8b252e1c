// The user authentication's choice of methods and signature names, against a
// scripted server that refuses every request and names the methods it takes:
// only those are asked, all on one connection; a client key is offered under
// each of its signature names in turn (narrowed to the server's
// "server-sig-algs" when they name any of them); a password goes through
// keyboard-interactive where the server takes it only so. And the host key
// names put first for the key a server is expected to present.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/TdsUtils.h"
#include "ssh/HvSSH2Connection.h"
#include "ssh/HvSSHUtils.h"
#include "unit/ssh/SshScriptedServer.h"

namespace tarnell {
namespace {

using test::ConnectTo;
using test::ReadText;
using test::ScriptedServer;
using test::ScriptedServerParameters;
using test::WriteText;

using Auth = THvSSHAuthentication;

std::shared_ptr<THvKey> RsaKey() {
  static const std::shared_ptr<THvKey> key = [] {
    auto k = std::make_shared<THvKey>();
    k->Generate(THvAsymmetricAlgorithm::aaRSA, 1024);
    return k;
  }();
  return key;
}

std::shared_ptr<THvKey> EcKey() {
  auto key = std::make_shared<THvKey>();
  key->GenerateEC(THvECType::secp256r1);
  return key;
}

// What the script saw: whether the first KEXINIT asked for EXT_INFO, and
// each login request after "none" as its method (a key's with its signature name).
struct TSeen {
  bool ExtInfoAsked = false;
  std::vector<std::string> Requests;
};

// The server's part: every login request refused with `methods`.
void RefuseEveryLogin(ScriptedServer& s, const std::optional<std::string>& sigAlgs, const std::string& methods,
                      TSeen& seen) {
  std::vector<std::pair<std::string, std::string>> extensions;
  if (sigAlgs) extensions.emplace_back("server-sig-algs", *sigAlgs);
  const Bytes clientInit = s.Transport(extensions);
  TSSH2DataReader init(clientInit);
  init.ReadByte();
  init.Read(16);
  const std::vector<std::string> kex = SplitNameList(ReadText(init));
  seen.ExtInfoAsked = std::find(kex.begin(), kex.end(), "ext-info-c") != kex.end();
  for (;;) {
    const Bytes request = s.ReadSkippingIgnore();
    if (request.empty() || request[0] != SshMsg::UserAuthRequest) return;
    TSSH2DataReader r(request);
    r.ReadByte();
    ReadText(r);
    ReadText(r);
    std::string method = ReadText(r);
    if (method == "publickey") {
      r.ReadBool();
      method += " " + ReadText(r);
    }
    if (method != "none") seen.Requests.push_back(method);
    TSSH2DataStream failure;
    failure.WritePacketType(SshMsg::UserAuthFailure);
    WriteText(failure, methods);
    failure.WriteBool(false);
    s.SendPacket(failure);
  }
}

TEST(SshAuthentication, OnlyTheServersMethodsAndSignatureNames) {
  const struct {
    const char* name;
    Auth type;
    bool rsa;                        // an RSA client key, else ECDSA P-256
    std::optional<std::string> sigAlgs;
    const char* methods;
    std::vector<std::string> requests;
  } cases[] = {
      {"RSA key, no server-sig-algs", Auth::atPublicKey, true, std::nullopt, "publickey,password",
       {"publickey rsa-sha2-512", "publickey rsa-sha2-256", "publickey ssh-rsa"}},
      {"server-sig-algs narrow the names", Auth::atPublicKey, true, "ssh-ed25519,ssh-rsa,rsa-sha2-256", "publickey",
       {"publickey rsa-sha2-256", "publickey ssh-rsa"}},
      {"server-sig-algs name none of the key's", Auth::atPublicKey, true, "ssh-ed25519", "publickey",
       {"publickey rsa-sha2-512", "publickey rsa-sha2-256", "publickey ssh-rsa"}},
      {"EC key", Auth::atPublicKey, false, "rsa-sha2-512,ecdsa-sha2-nistp256", "publickey",
       {"publickey ecdsa-sha2-nistp256"}},
      {"no publickey method", Auth::atPublicKey, true, std::nullopt, "password,keyboard-interactive", {}},
      {"password", Auth::atPassword, false, std::nullopt, "publickey,password", {"password"}},
      {"password refused, keyboard-interactive named", Auth::atPassword, false, std::nullopt,
       "password,keyboard-interactive", {"password", "keyboard-interactive"}},
      {"keyboard-interactive alone named", Auth::atPassword, false, std::nullopt, "publickey,keyboard-interactive",
       {"keyboard-interactive"}},
      {"keyboard-interactive not named", Auth::atKeyboardInteractive, false, std::nullopt, "publickey,password", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSeen seen;
    std::pair<THvErrorCode, std::string> result;
    {
      ScriptedServer server([&](ScriptedServer& s) { RefuseEveryLogin(s, c.sigAlgs, c.methods, seen); });
      TSshConnectionParameters p = ScriptedServerParameters();
      p._AuthType = c.type;
      p._ClientKey = c.rsa ? RsaKey() : EcKey();
      p._Password = "secret";
      result = ConnectTo(server, p);
    }
    EXPECT_EQ(result.first, THvErrorCode::seAuthenticationFailed) << result.second;
    EXPECT_NE(result.second.find(c.methods), std::string::npos) << result.second;
    EXPECT_TRUE(seen.ExtInfoAsked);
    EXPECT_EQ(seen.Requests, c.requests);
  }
}

TEST(SshAuthentication, ExpectedHostKeyNamesFirst) {
  const std::string offered = "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,"
                              "ecdsa-sha2-nistp256";
  THvKey p384;
  p384.GenerateEC(THvECType::secp384r1);
  EXPECT_EQ(PreferKeyNames(offered, p384), "ecdsa-sha2-nistp384,rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss,"
                                           "ecdsa-sha2-nistp521,ecdsa-sha2-nistp256");
  EXPECT_EQ(PreferKeyNames(offered, *RsaKey()), offered);
  EXPECT_EQ(PreferKeyNames("ssh-dss,ecdsa-sha2-nistp256,rsa-sha2-256", *RsaKey()),
            "rsa-sha2-256,ssh-dss,ecdsa-sha2-nistp256");
  // A kind the list leaves out is not added; a key without data moves nothing.
  EXPECT_EQ(PreferKeyNames("ssh-dss,ecdsa-sha2-nistp256", *RsaKey()), "ssh-dss,ecdsa-sha2-nistp256");
  EXPECT_EQ(PreferKeyNames("rsa-sha2-512,ecdsa-sha2-nistp256", THvKey()), "rsa-sha2-512,ecdsa-sha2-nistp256");
}

}  // namespace
}  // namespace tarnell
