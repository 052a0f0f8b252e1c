// The TLS client component against OpenSSL: an HTTPS GET from `openssl s_server -www`
// (the suite, the server name it logged, a wrong CA, the caller's word on the
// certificate, a client certificate when asked), and the secure socket against a small
// libssl server that follows a script (partial and no-wait reads, close_notify and what
// may follow it, a send while a handshake runs, a disconnect during a read, no thread
// left behind).
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "crypto/HvQuarnStorages.h"
#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "peers/openssl/OpenSslCli.h"
#include "peers/openssl/SServer.h"
#include "tls/TdsSSLClient.h"
#include "tls/TdsSSLIOHandler.h"

namespace tarnell::test {
namespace {

// A CA, a server certificate for "localhost" and a client certificate it signed, and a second CA.
class TestPki {
 public:
  TestPki() {
    EXPECT_TRUE(Dir.Valid());
    MakeCa("ca", "Tarnell Test CA");
    MakeCa("other", "Another CA");
    MakeLeaf("key.pem", "cert.pem", "localhost", "subjectAltName=DNS:localhost");
    MakeLeaf("client.key", "client.pem", "tarnell-client", "extendedKeyUsage=clientAuth");
  }
  std::string File(const std::string& name) const { return Dir.File(name); }
  ScratchDir Dir;

 private:
  void MakeCa(const std::string& name, const std::string& subject) {
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + subject + "' -keyout " +
               File(name + ".key") + " -out " + File(name + ".pem") +
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }
  void MakeLeaf(const std::string& key, const std::string& cert, const std::string& subject, const std::string& ext) {
    Dir.Write(cert + ".ext", ext + "\nbasicConstraints=CA:FALSE\n");
    RunCommand("openssl req -newkey rsa:2048 -nodes -subj /CN=" + subject + " -keyout " + File(key) + " -out " +
               File(cert + ".csr"));
    RunCommand("openssl x509 -req -in " + File(cert + ".csr") + " -CA " + File("ca.pem") + " -CAkey " +
               File("ca.key") + " -CAcreateserial -days 2 -out " + File(cert) + " -extfile " + File(cert + ".ext"));
  }
};

// A memory storage holding one CA certificate as "ca".
std::unique_ptr<THvMemoryStorage> CaStorage(const std::string& caFile) {
  auto storage = std::make_unique<THvMemoryStorage>();
  THvCertificate ca;
  ca.ImportFrom(caFile);
  storage->AddCertificate("ca", ca);
  return storage;
}

// A client for localhost:port that trusts the storage's "ca", transport opened.
std::unique_ptr<THvSSLClient> OpenClient(int port, THvStorage& storage) {
  auto client = std::make_unique<THvSSLClient>();
  client->SetHostName(u"localhost");
  client->SetPort(port);
  client->SetStorage(&storage);
  client->SetCACertName("ca");
  client->SecurityOptions().IdentityDNSName = u"localhost";
  client->SetTimeout(10);
  client->Connect();
  return client;
}

void WriteText(THvSSLClient& client, const std::string& text) {
  EXPECT_EQ(client.WriteBuffer(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int>(text.size())),
            static_cast<int>(text.size()));
}

// Everything until the server closes (bounded).
std::string ReadAll(THvSSLClient& client) {
  std::string text;
  char buffer[4096];
  for (int i = 0; i < 1000; ++i) {
    const int n = client.ReadBuffer(reinterpret_cast<uint8_t*>(buffer), 0, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

THvErrorCode ErrorOf(const std::function<void()>& action, std::string* message = nullptr) {
  try {
    action();
  } catch (const EHvError& e) {
    if (message) *message = e.what();
    return e.ErrorCode();
  }
  return THvErrorCode::seSuccess;
}

class SSLClientPeer : public ::testing::Test {
 protected:
  TestPki Pki;
};

TEST_F(SSLClientPeer, HttpsGetNamesTheServerAndUsesEcdheGcm) {
  SServer server(Pki.Dir, {"-tlsextdebug"}, "server.log");
  ASSERT_TRUE(server.WaitListening());
  auto storage = CaStorage(Pki.File("ca.pem"));
  auto client = OpenClient(server.Port(), *storage);
  EXPECT_FALSE(client->IsSecure());  // connecting opens the transport only
  client->SetIsSecure(true);
  ASSERT_TRUE(client->IsSecure());
  EXPECT_EQ(client->ConnectionInfo().Protocol(), THvSSLProtocol::spTls12);
  EXPECT_EQ(client->ConnectionInfo().CipherSuite(), THvSSLCipherAlgorithm::caECDHE_RSA_AES_256_GCM_SHA384);
  WriteText(*client, "GET / HTTP/1.0\r\n\r\n");
  const std::string page = ReadAll(*client);
  EXPECT_NE(page.find("HTTP/1.0 200 ok"), std::string::npos) << page;
  EXPECT_NE(page.find("TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << page;
  client.reset();
  const Bytes log = Pki.Dir.Read("server.log");
  const std::string text(log.begin(), log.end());
  const size_t at = text.find("TLS client extension \"server name\"");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("localhost", at), std::string::npos);
}

// TLS 1.0, 1.1 and 1.2 by key exchange and cipher mode (GCM is TLS 1.2's); the old versions
// need OpenSSL's security level 0.
TEST_F(SSLClientPeer, VersionsByKeyExchangeAndMode) {
  const struct {
    const char* flag;
    const char* suite;
    THvSSLProtocol protocol;
    const char* name;
  } cases[] = {
      {"-tls1", "ECDHE-RSA-AES128-SHA", THvSSLProtocol::spTls1, "TLSv1\n"},
      {"-tls1", "DHE-RSA-AES256-SHA", THvSSLProtocol::spTls1, "TLSv1\n"},
      {"-tls1", "AES128-SHA", THvSSLProtocol::spTls1, "TLSv1\n"},
      {"-tls1_1", "ECDHE-RSA-AES256-SHA", THvSSLProtocol::spTls11, "TLSv1.1\n"},
      {"-tls1_1", "DHE-RSA-AES128-SHA", THvSSLProtocol::spTls11, "TLSv1.1\n"},
      {"-tls1_1", "AES256-SHA", THvSSLProtocol::spTls11, "TLSv1.1\n"},
      {"-tls1_2", "ECDHE-RSA-AES128-GCM-SHA256", THvSSLProtocol::spTls12, "TLSv1.2\n"},
      {"-tls1_2", "DHE-RSA-AES256-GCM-SHA384", THvSSLProtocol::spTls12, "TLSv1.2\n"},
      {"-tls1_2", "AES128-GCM-SHA256", THvSSLProtocol::spTls12, "TLSv1.2\n"},
      {"-tls1_2", "ECDHE-RSA-AES256-SHA384", THvSSLProtocol::spTls12, "TLSv1.2\n"},
      {"-tls1_2", "DHE-RSA-AES128-SHA256", THvSSLProtocol::spTls12, "TLSv1.2\n"},
      {"-tls1_2", "AES256-SHA", THvSSLProtocol::spTls12, "TLSv1.2\n"},
  };
  auto storage = CaStorage(Pki.File("ca.pem"));
  for (const auto& c : cases) {
    SServer server(Pki.Dir, {c.flag, "-cipher", std::string(c.suite) + ":@SECLEVEL=0"});
    ASSERT_TRUE(server.WaitListening());
    auto client = OpenClient(server.Port(), *storage);
    client->SetIsSecure(true);
    EXPECT_EQ(client->ConnectionInfo().Protocol(), c.protocol) << c.suite;
    WriteText(*client, "GET / HTTP/1.0\r\n\r\n");
    const std::string page = ReadAll(*client);
    EXPECT_NE(page.find(std::string("Cipher is ") + c.suite + "\n"), std::string::npos) << c.flag << page;
    EXPECT_NE(page.find(std::string("Protocol  : ") + c.name), std::string::npos) << c.flag << page;
  }
}

TEST_F(SSLClientPeer, WrongCaIsRefusedUnlessTheCallerAccepts) {
  SServer server(Pki.Dir, {});
  ASSERT_TRUE(server.WaitListening());
  auto storage = CaStorage(Pki.File("other.pem"));
  auto client = OpenClient(server.Port(), *storage);
  std::string message;
  EXPECT_EQ(ErrorOf([&] { client->SetIsSecure(true); }, &message), THvErrorCode::seCertNotTrusted);
  EXPECT_NE(message.find("not trusted"), std::string::npos) << message;
  EXPECT_FALSE(client->IsSecure());

  // The caller has the last word: it sees the findings and may clear them.
  uint16_t seen = 0;
  auto accepting = OpenClient(server.Port(), *storage);
  accepting->OnServerCertificateValidation = [&](void* sender, THvCertificate&, const std::vector<THvCertificate*>&,
                                                 uint16_t& errors) {
    EXPECT_EQ(sender, accepting.get());
    seen = errors;
    errors = 0;
  };
  accepting->SetIsSecure(true);
  EXPECT_NE(seen & StatusBit(THvCertificateStatus::csUntrustedRoot), 0);
  WriteText(*accepting, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(ReadAll(*accepting).find("200 ok"), std::string::npos);
}

// Through the I/O handler: the CA, certificate and key files of the SSL options.
TEST_F(SSLClientPeer, ClientCertificateFromFilesWhenTheServerAsks) {
  SServer server(Pki.Dir, {"-Verify", "1", "-CAfile", Pki.File("ca.pem")});
  ASSERT_TRUE(server.WaitListening());
  TKdSSLIOHandler handler;
  EXPECT_EQ(handler.HandlerType(), u"ssl");
  TSSLOptions options;
  options.CA = Utf8ToUtf16(Pki.File("ca.pem"));
  options.Cert = Utf8ToUtf16(Pki.File("client.pem"));
  options.Key = Utf8ToUtf16(Pki.File("client.key"));
  options.IdentityDNSName = u"localhost";
  std::unique_ptr<TKdIOHandle> handle = handler.Connect(u"localhost", server.Port(), nullptr, &options, nullptr);
  auto& client = dynamic_cast<THvSSLClient&>(*handle);
  EXPECT_EQ(client.CACertName(), "cacert1");
  EXPECT_EQ(client.CertName(), "cert2");
  handler.SetHandleSecure(handle.get(), true);
  ASSERT_TRUE(handler.IsHandleSecure(handle.get()));
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  handler.Write(handle.get(), reinterpret_cast<const uint8_t*>(request.data()), 0, static_cast<int>(request.size()));
  const std::string page = ReadAll(client);
  EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
  EXPECT_NE(page.find("CN=tarnell-client"), std::string::npos) << page;
  handler.Disconnect(handle.get());

  // Without a certificate the same server ends the handshake.
  TSSLOptions bare;
  bare.CA = options.CA;
  bare.IdentityDNSName = u"localhost";
  std::unique_ptr<TKdIOHandle> refused = handler.Connect(u"localhost", server.Port(), nullptr, &bare, nullptr);
  handler.SetTimeout(refused.get(), 2);
  EXPECT_ANY_THROW(handler.SetHandleSecure(refused.get(), true));
}

// ---- the secure socket against a scripted libssl server ----

using TScript = std::function<void(SSL* ssl, int fd)>;

// Accepts one connection on a loopback port, runs the TLS handshake, then the script.
class ScriptServer {
 public:
  ScriptServer(const TestPki& pki, TScript script) {
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(FListen, 1);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    FContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(FContext, pki.File("cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(FContext, pki.File("key.pem").c_str(), SSL_FILETYPE_PEM);
    FThread = std::thread([this, script] { Serve(script); });
  }
  ~ScriptServer() {
    FThread.join();
    close(FListen);
    SSL_CTX_free(FContext);
  }
  int Port() const { return FPort; }

 private:
  void Serve(const TScript& script) {
    pollfd p{FListen, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    const int fd = accept(FListen, nullptr, nullptr);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(FContext);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) script(ssl, fd);
    SSL_free(ssl);
    close(fd);
  }

  int FListen = -1;
  int FPort = 0;
  SSL_CTX* FContext = nullptr;
  std::thread FThread;
};

// Reads until the client closes or a time-out (bounded by the socket's receive time-out).
void WaitForClientClose(SSL* ssl) {
  char buffer[256];
  while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
  }
}

// Secure client over a ScriptServer.
std::unique_ptr<THvSSLClient> SecureClient(const ScriptServer& server, THvStorage& storage, int timeout) {
  auto client = OpenClient(server.Port(), storage);
  client->SetTimeout(timeout);
  client->SetIsSecure(true);
  return client;
}

std::string Text(const uint8_t* data, int n) { return std::string(reinterpret_cast<const char*>(data), size_t(n)); }

TEST_F(SSLClientPeer, PartialReadAfterTimeOutAndNoWaitRead) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  ScriptServer server(Pki, [](SSL* ssl, int) {
    SSL_write(ssl, "hello", 5);
    char c;
    if (SSL_read(ssl, &c, 1) == 1) SSL_write(ssl, "world", 5);
    WaitForClientClose(ssl);
  });
  auto client = SecureClient(server, *storage, 1);
  uint8_t buffer[100];
  // Fewer bytes than asked for: the read gives what came once the time-out passed.
  EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, sizeof buffer)), "hello");
  WriteText(*client, "x");
  // A no-wait read returns as soon as anything is there.
  std::string got;
  for (int i = 0; i < 10 && got.size() < 5; ++i) got += Text(buffer, client->ReadNoWait(buffer, 0, sizeof buffer));
  EXPECT_EQ(got, "world");
}

TEST_F(SSLClientPeer, CloseNotifyEndsTheSessionAndDataAfterItIsAnError) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  {
    ScriptServer server(Pki, [](SSL* ssl, int) {
      SSL_write(ssl, "bye", 3);
      SSL_shutdown(ssl);
      WaitForClientClose(ssl);
    });
    auto client = SecureClient(server, *storage, 5);
    uint8_t buffer[16];
    EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 3)), "bye");
    // After the close_notify nothing waits and the transport is closed: 0 at once.
    EXPECT_EQ(client->ReadBuffer(buffer, 0, sizeof buffer), 0);
    EXPECT_EQ(client->ReadNoWait(buffer, 0, sizeof buffer), 0);
    EXPECT_FALSE(client->Connected());
  }
  ScriptServer server(Pki, [](SSL* ssl, int fd) {
    // The close_notify record and stray bytes behind it, in one send.
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, out);
    SSL_shutdown(ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<size_t>(n));
    bytes += "stray bytes";
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char c;
    while (recv(fd, &c, 1, 0) > 0) {
    }
  });
  auto client = SecureClient(server, *storage, 5);
  uint8_t buffer[16];
  EXPECT_EQ(ErrorOf([&] { client->ReadBuffer(buffer, 0, sizeof buffer); }), THvErrorCode::seDataSentAfterShutdown);
  std::exception_ptr last = client->GetLastException();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(ErrorOf([&] { std::rethrow_exception(last); }), THvErrorCode::seDataSentAfterShutdown);
}

TEST_F(SSLClientPeer, SendWaitsWhileAHandshakeRuns) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  ScriptServer server(Pki, [](SSL* ssl, int) {
    char buffer[4];
    if (SSL_read(ssl, buffer, 4) == 4 && std::string(buffer, 4) == "ping") SSL_write(ssl, "pong", 4);
    WaitForClientClose(ssl);
  });
  auto client = SecureClient(server, *storage, 1);
  TRecordLayer& records = client->SecureSocket()->Controller()->RecordLayer();
  records.SetIsNegotiating(true);
  // Not finished within the time-out: the send fails and nothing went out.
  EXPECT_EQ(ErrorOf([&] { WriteText(*client, "lost"); }), THvErrorCode::seSocketNotConnected);
  // Finished meanwhile: the waiting send goes on.
  auto writer = std::async(std::launch::async, [&] { WriteText(*client, "ping"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  records.SetIsNegotiating(false);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  writer.get();
  uint8_t buffer[4];
  EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 4)), "pong");
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

TEST_F(SSLClientPeer, DisconnectEndsAPendingReadAndLeavesNoThread) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  const int before = ThreadCount();
  {
    ScriptServer server(Pki, [](SSL* ssl, int) { WaitForClientClose(ssl); });
    auto client = SecureClient(server, *storage, 60);
    EXPECT_GT(ThreadCount(), before);  // the server's and the receive thread
    auto reader = std::async(std::launch::async, [&] {
      uint8_t buffer[100];
      return client->ReadBuffer(buffer, 0, sizeof buffer);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->Disconnect();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(SSLClientPeer, NonBlockingModeReadsAndWritesOnItsThreads) {
  SServer server(Pki.Dir, {});
  ASSERT_TRUE(server.WaitListening());
  auto storage = CaStorage(Pki.File("ca.pem"));
  const int before = ThreadCount();
  {
    THvSSLClient client;
    client.SetHostName(u"localhost");
    client.SetPort(server.Port());
    client.SetStorage(storage.get());
    client.SetCACertName("ca");
    client.SecurityOptions().IdentityDNSName = u"localhost";
    client.SetNonBlocking(true);
    std::mutex lock;
    std::string page;
    client.OnAsyncReceive = [&](void*) {
      uint8_t buffer[4096];
      const int n = client.ReadNoWait(buffer, 0, sizeof buffer);
      std::lock_guard guard(lock);
      page += Text(buffer, n);
    };
    client.Connect();
    client.SetIsSecure(true);
    WriteText(client, "GET / HTTP/1.0\r\n\r\n");  // queued for the writer thread
    const auto complete = [&] {
      std::lock_guard guard(lock);
      return page.find("</HTML>") != std::string::npos;
    };
    for (int i = 0; i < 1000 && !complete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(complete()) << page;
    EXPECT_EQ(client.OutCount(), 0);
    client.Disconnect();
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(SSLClientPeer, ConnectChecksAndSettingsWhileOpen) {
  THvSSLClient client;
  EXPECT_EQ(ErrorOf([&] { client.Connect(); }), THvErrorCode::seWrongHostname);
  client.SetHostName(u"  localhost ");
  EXPECT_EQ(client.HostName(), u"localhost");
  EXPECT_EQ(ErrorOf([&] { client.Connect(); }), THvErrorCode::seWrongPort);
  SServer server(Pki.Dir, {});
  ASSERT_TRUE(server.WaitListening());
  client.SetPort(server.Port());
  EXPECT_EQ(ErrorOf([&] { client.Connect(); }), THvErrorCode::seStorageNoSet);
  EXPECT_FALSE(client.CipherSuites().Stored());
  EXPECT_NE(client.CipherSuites().AsString().find("ECDHE_RSA_AES_256_GCM_SHA384"), std::string::npos);
  auto storage = CaStorage(Pki.File("ca.pem"));
  client.SetStorage(storage.get());
  client.Connect();
  EXPECT_EQ(ErrorOf([&] { client.SetPort(1); }), THvErrorCode::seClientOpened);
  EXPECT_EQ(ErrorOf([&] { client.CipherSuites().SetAlgorithms({THvSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA}); }),
            THvErrorCode::seClientOpened);
  client.SetTimeout(3);  // allowed at any time
  client.Disconnect();
  client.SetIsSecure(true);  // closed: nothing happens
  EXPECT_FALSE(client.IsSecure());
  // Security switches add and remove hello extensions.
  EXPECT_TRUE(client.SecurityOptions().UseExtendedMasterSecret());
  EXPECT_FALSE(client.SecurityOptions().UseSecureSessionResumption());
  client.SecurityOptions().SetUseExtendedMasterSecret(false);
  EXPECT_EQ(client.ClientHelloExtensions().FindExtensionByClass<TTLSExtendedMasterSecretExtension>(), nullptr);
  THvSSLClient other;
  EXPECT_EQ(ErrorOf([&] { other.AssignSessionTicket(client); }), THvErrorCode::seSourceSessionTicketAbsent);
}

}  // namespace
}  // namespace tarnell::test
