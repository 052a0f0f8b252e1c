// Whole-stream TLS: with the connection's SSL options on, the SQL Server connection
// runs TLS from the first byte (before PRELOGIN) to a TLS-terminating server, checks
// its certificate against the CA of the options and the host connected to, and runs
// queries through it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/KdProps.h"
#include "core/KdRecordSet.h"
#include "peers/openssl/OpenSslCli.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/TdsError.h"
#include "unit/net/TcpStates.h"
#include "unit/sqlserver/TdsLoginFixture.h"
#include "unit/sqlserver/TdsSessionFixture.h"

using namespace tarnell;
using namespace tarnell::test;

namespace {

// A CA and a certificate for "localhost" it signed.
struct TlsFiles {
  explicit TlsFiles(const std::string& caName) {
    const auto run = [](const std::string& command) { EXPECT_EQ(std::system((command + " 2>/dev/null").c_str()), 0); };
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + caName + " -keyout " + Dir.File("ca.key") +
        " -out " + Dir.File("ca.pem") + " -addext basicConstraints=critical,CA:TRUE");
    Dir.Write("leaf.ext", std::string("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"));
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + Dir.File("key.pem") + " -out " +
        Dir.File("leaf.csr"));
    run("openssl x509 -req -in " + Dir.File("leaf.csr") + " -CA " + Dir.File("ca.pem") + " -CAkey " +
        Dir.File("ca.key") + " -CAcreateserial -days 2 -out " + Dir.File("cert.pem") + " -extfile " +
        Dir.File("leaf.ext"));
  }
  ScratchDir Dir;
};

ServerOptions StreamTls(const TlsFiles& files) {
  ServerOptions options;
  options.TlsCert = files.Dir.File("cert.pem");
  options.TlsKey = files.Dir.File("key.pem");
  options.TlsStream = true;
  return options;
}

// The login time-out only catches a hang here: a certificate the given CA does not
// anchor is looked up in the system's trust store, its bundle and its folder of a few
// hundred certificates read and parsed, seconds on a loaded machine under the
// sanitizers; a login time-out that fired first would stand in for the certificate error.
std::unique_ptr<TMSSQLConnection> SslConnection(const Server& server, const WideString& host, const std::string& ca) {
  auto c = NewConnection(host, server.Port());
  c->SetProp(propConnectionTimeout, int32_t{60});
  c->SetProp(propSSLEnabled, true);
  c->SetProp(propSSLCA, Utf8ToUtf16(ca));
  return c;
}

}  // namespace

TEST(WholeStreamTls, QueriesRunThroughTheTlsTransport) {
  TlsFiles files("StreamCA");
  Server server(StreamTls(files));
  auto c = SslConnection(server, u"localhost", files.Dir.File("ca.pem"));
  ASSERT_NO_THROW(c->Connect(u""));
  c->ExecCommand(u"CREATE TABLE t (n int, s nvarchar(50))");
  for (int i = 1; i <= 20; ++i)
    c->ExecCommand(u"INSERT INTO t VALUES (" + Utf8ToUtf16(std::to_string(i)) + u", N'row " +
                   Utf8ToUtf16(std::to_string(i)) + u"')");
  std::unique_ptr<TKdRecordSet> rs = c->OpenRecordSet(u"SELECT n, s FROM t ORDER BY n");
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->RecordCount(), 20);
  EXPECT_EQ(c->SelectFirstText(u"SELECT s FROM t WHERE n = 7"), u"row 7");
  c->Disconnect();
  EXPECT_EQ(server.Logged("tls"), std::vector<std::string>{"whole stream TLSv1.2"});
  EXPECT_EQ(server.Logged("login").size(), 1u);
}

TEST(WholeStreamTls, TheServersCertificateIsChecked) {
  TlsFiles files("StreamCA"), others("OtherCA");
  Server server(StreamTls(files));
  struct Case {
    const char* name;
    WideString host;
    std::string ca;
    bool trust;
    const char* error;  // empty: connects
  } cases[] = {
      {"untrusted CA", u"localhost", others.Dir.File("ca.pem"), false, "not trusted"},
      {"other host name", u"127.0.0.1", files.Dir.File("ca.pem"), false, "DNS name"},
      {"trusted on request", u"127.0.0.1", others.Dir.File("ca.pem"), true, ""},
  };
  for (const Case& k : cases) {
    auto c = SslConnection(server, k.host, k.ca);
    c->SetProp(propSSLTrustServerCertificate, k.trust);
    std::string error;
    try {
      c->Connect(u"");
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (*k.error == 0) {
      EXPECT_EQ(error, "") << k.name;
      EXPECT_EQ(c->SelectFirstText(u"SELECT 42"), u"42") << k.name;
    } else {
      EXPECT_NE(error.find(k.error), std::string::npos) << k.name << ": " << error;
    }
  }
}

// A server gone since the last request (its close without a close_notify) is found by a
// look at the socket beneath the TLS channel, nothing sent or read: the session is given
// up, saying why. While the server lives the look finds nothing.
TEST(WholeStreamTls, AServerGoneIsFoundBeneathTheChannel) {
  TlsFiles files("StreamCA");
  Server server(StreamTls(files));
  auto c = SslConnection(server, u"localhost", files.Dir.File("ca.pem"));
  ASSERT_NO_THROW(c->Connect(u""));
  EXPECT_EQ(c->SelectFirstText(u"SELECT 42"), u"42");
  EXPECT_NO_THROW(c->CheckPeerClosed());
  EXPECT_FALSE(c->LinkLost());
  EXPECT_EQ(c->SelectFirstText(u"SELECT 43"), u"43");
  const int port = server.Port();
  server.server->stop();
  ASSERT_TRUE(WaitUntilNoneEstablishedTo(port));
  std::string error = "<none>";
  try {
    c->CheckPeerClosed();
  } catch (const ETDSError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "The server closed the connection");
  EXPECT_TRUE(c->LinkLost());
}
