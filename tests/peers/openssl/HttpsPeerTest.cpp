// The HTTP client over our TLS client against OpenSSL's `s_server -www`: the
// secure library's request with its own TLS options and validation event, the
// body read to the close, and the session-ticket passing between connections.
#include <gtest/gtest.h>

#include "crypto/HvQuarnStorages.h"
#include "net/KdConnectionPool.h"
#include "TunnelServer.h"
#include "peers/openssl/SServer.h"
#include "tls/HvHttp.h"

namespace tarnell::test {
namespace {

// A self-signed certificate for localhost, which a storage then trusts as "root".
class HttpsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.Valid());
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext "
               "subjectAltName=DNS:localhost -keyout " + Dir.File("key.pem") + " -out " + Dir.File("cert.pem"));
    THvCertificate root;
    root.ImportFrom(Dir.File("cert.pem"));
    Storage.AddCertificate("root", root);
  }
  std::string Url(const SServer& server) const { return "https://localhost:" + std::to_string(server.Port()) + "/"; }

  ScratchDir Dir;
  THvMemoryStorage Storage;
};

TEST_F(HttpsPeer, RequestWithTheTlsClientsOwnOptions) {
  SServer server(Dir, {});
  ASSERT_TRUE(server.WaitListening());
  THvHttpWebRequest request(Url(server));
  request.ClientOptions.Storage = &Storage;
  request.ClientOptions.CACertificateName = "root";
  auto response = request.GetResponse();
  EXPECT_EQ(response->StatusCode(), 200);
  EXPECT_EQ(response->ContentLength(), -1);  // HTTP/1.0 without a length: read to the close
  const std::string body = response->ReadAsString();
  EXPECT_NE(body.find("s_server"), std::string::npos) << body.substr(0, 200);
  EXPECT_NE(body.find("</BODY></HTML>"), std::string::npos);
}

// Not trusted: refused, unless the validation event accepts what it was shown.
TEST_F(HttpsPeer, ValidationEventDecides) {
  SServer server(Dir, {});
  ASSERT_TRUE(server.WaitListening());
  THvHttpWebRequest refused(Url(server));
  EXPECT_THROW(refused.GetResponse(), Exception);

  THvHttpWebRequest accepted(Url(server));
  int calls = 0;
  accepted.OnServerCertificateValidation = [&](void*, THvCertificate&, const std::vector<THvCertificate*>&,
                                               uint16_t& errors) {
    ++calls;
    errors = 0;
  };
  EXPECT_NE(accepted.GetResponse()->ReadAsString().find("s_server"), std::string::npos);
  EXPECT_EQ(calls, 1);
}

// The TLS client through the HTTP tunnel: its session runs inside the
// tunnel's requests to the script, which relays to OpenSSL's server.
TEST_F(HttpsPeer, TlsClientThroughTheHttpTunnel) {
  SServer server(Dir, {});
  ASSERT_TRUE(server.WaitListening());
  tunnel::TunnelConfig config;
  config.targetPort = server.Port();
  tunnel::TunnelServer script(config);
  script.start();
  THvSSLClient client;
  THttpOptions http;
  http.Enabled = true;
  http.Url = Utf8ToUtf16(script.url());
  client.SetHttpOptions(http);
  client.SetHostName(u"localhost");
  client.SetPort(server.Port());
  client.SetStorage(&Storage);
  client.SetCACertName("root");
  client.SecurityOptions().IdentityDNSName = u"localhost";
  client.SetTimeout(10);
  client.Connect();
  client.SetIsSecure(true);
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(client.WriteBuffer(reinterpret_cast<const uint8_t*>(get.data()), 0, static_cast<int>(get.size())),
            static_cast<int>(get.size()));
  std::string reply;
  char buffer[4096];
  for (int i = 0; i < 200 && reply.find("</HTML>") == std::string::npos; ++i) {
    const int n = client.ReadBuffer(reinterpret_cast<uint8_t*>(buffer), 0, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 ok", 0), 0u) << reply.substr(0, 100);
  client.Disconnect();
  const tunnel::TunnelStats stats = script.stats();
  EXPECT_EQ(stats.actions.at('c'), 1);
  EXPECT_GE(stats.actions.at('w'), 2);  // the handshake and the request
  script.stop();
}

// Passing a ticket needs two secure connections; the checks come first.
TEST_F(HttpsPeer, SessionTicketPassingChecksItsConnections) {
  THvSecureConnectionParameters plain;
  plain.Hostname = "localhost";
  plain.Port = 9;
  THvSecureConnectionParameters secure = plain;
  secure.IsSecure = true;
  secure.IOHandlerOwner = std::make_shared<TKdSSLIOHandler>();
  secure.IOHandler = secure.IOHandlerOwner.get();
  THvSecureConnection* a = THvConnectionPoolManager::GetConnection(plain);
  THvSecureConnection* b = THvConnectionPoolManager::GetConnection(secure);
  auto code = [](const std::function<void()>& action) {
    try {
      action();
    } catch (const EHvError& e) {
      return e.ErrorCode();
    }
    return THvErrorCode::seSuccess;
  };
  EXPECT_EQ(code([&] { AssignSecureSessionTicket(*a, nullptr); }), THvErrorCode::seInvalidInputArgs);
  EXPECT_EQ(code([&] { AssignSecureSessionTicket(*a, b); }), THvErrorCode::seConnectionNotSecure);
  EXPECT_EQ(SecureConnectionClient(*b), nullptr);  // not connected: no client yet
  a->TryReturnToPool();
  b->TryReturnToPool();
  THvConnectionPoolManager::Clear();
}

}  // namespace
}  // namespace tarnell::test
