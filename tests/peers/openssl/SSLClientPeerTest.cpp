// The TLS client component against OpenSSL: an HTTPS GET from `openssl s_server -www`
// (the suite, the server name it logged, a wrong CA, the caller's word on the
// certificate, a client certificate when asked, signed with the hash the server names),
// and the secure socket against a small libssl server that follows a script (partial and
// no-wait reads, a record arriving in parts across a time-out, close_notify and what may
// follow it, a spoiled record answered with the fatal alert, a close noticed while nobody reads, a send while a handshake runs, a
// disconnect during each way of reading, no thread left behind).
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/HvQuarnStorages.h"
#include "crypto/TdsQuarnCertificate.h"
#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "net/KdVioTcp.h"
#include "peers/LocalDaemon.h"
#include "peers/openssl/OpenSslCli.h"
#include "peers/openssl/SServer.h"
#include "tls/TdsSSLClient.h"
#include "tls/TdsSSLIOHandler.h"
#include "tls/TdsSecureSocket.h"
#include "tls/TdsTls12Handshake.h"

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

// A client for localhost:port that trusts the storage's "ca", transport opened (after `setup`).
std::unique_ptr<THvSSLClient> OpenClient(int port, THvStorage& storage,
                                         const std::function<void(THvSSLClient&)>& setup = {}) {
  auto client = std::make_unique<THvSSLClient>();
  if (setup) setup(*client);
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
  // The SSL options of a connection with the CA, the client certificate and its key as files.
  TSSLOptions ClientCertificateOptions() const {
    TSSLOptions options;
    options.CA = Utf8ToUtf16(Pki.File("ca.pem"));
    options.Cert = Utf8ToUtf16(Pki.File("client.pem"));
    options.Key = Utf8ToUtf16(Pki.File("client.key"));
    options.IdentityDNSName = u"localhost";
    return options;
  }
  // The page for "GET /" through a handle made secure.
  static std::string Get(TKdSSLIOHandler& handler, TKdIOHandle& handle) {
    handler.SetHandleSecure(&handle, true);
    EXPECT_TRUE(handler.IsHandleSecure(&handle));
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    handler.Write(&handle, reinterpret_cast<const uint8_t*>(request.data()), 0, static_cast<int>(request.size()));
    return ReadAll(dynamic_cast<THvSSLClient&>(handle));
  }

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
  const TSSLOptions options = ClientCertificateOptions();
  std::unique_ptr<TKdIOHandle> handle = handler.Connect(u"localhost", server.Port(), nullptr, &options, nullptr);
  auto& client = dynamic_cast<THvSSLClient&>(*handle);
  EXPECT_EQ(client.CACertName(), "cacert1");
  EXPECT_EQ(client.CertName(), "cert2");
  const std::string page = Get(handler, *handle);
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

// A TLS 1.2 server that names the signatures it takes for a client certificate
// (its CertificateRequest's pairs) refuses a CertificateVerify of another: the
// client signs with the hash of the first RSA pair (MD5 and SHA-1 passed over),
// SHA-256 when the server names none of its own.
TEST_F(SSLClientPeer, CertificateVerifyUsesTheHashTheServerNames) {
  const struct {
    const char* sigalgs;  // the server's list, in its order; empty: OpenSSL's default list
    const char* digest;   // what the server saw the client sign with
  } cases[] = {
      {"RSA+SHA384", "SHA384"},
      {"RSA+SHA512", "SHA512"},
      {"ECDSA+SHA256:RSA+SHA512:RSA+SHA256", "SHA512"},
      {"RSA+SHA1:RSA+SHA384", "SHA384"},
      {"", "SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigalgs);
    // Security level 0 lets the server name SHA-1 too.
    std::vector<std::string> args{"-tls1_2", "-Verify", "1", "-CAfile", Pki.File("ca.pem"), "-cipher",
                                  "DEFAULT@SECLEVEL=0"};
    if (*c.sigalgs != '\0') args.insert(args.end(), {"-client_sigalgs", c.sigalgs});
    SServer server(Pki.Dir, args);
    ASSERT_TRUE(server.WaitListening());
    TKdSSLIOHandler handler;
    const TSSLOptions options = ClientCertificateOptions();
    std::unique_ptr<TKdIOHandle> handle = handler.Connect(u"localhost", server.Port(), nullptr, &options, nullptr);
    handler.SetTimeout(handle.get(), 10);
    std::string page;
    EXPECT_NO_THROW(page = Get(handler, *handle));
    EXPECT_NE(page.find("CN=tarnell-client"), std::string::npos) << page;
    EXPECT_NE(page.find(std::string("Peer signing digest: ") + c.digest), std::string::npos) << page;
    EXPECT_NE(page.find("Peer signature type: RSA"), std::string::npos) << page;
    handler.Disconnect(handle.get());
  }
}

// ---- the secure socket against a scripted libssl server ----

using TScript = std::function<void(SSL* ssl, int fd)>;
// Runs the server's side of the handshake on the accepted connection; true once it finished.
using TAccept = bool (*)(SSL* ssl, int fd);

bool AcceptOnSocket(SSL* ssl, int fd) {
  SSL_set_fd(ssl, fd);
  return SSL_accept(ssl) == 1;
}

// Sends what the server's writes gathered in memory (AcceptHoldingTheLastFlight), in one send.
void SendHeld(SSL* ssl, int fd) {
  BIO* out = SSL_get_wbio(ssl);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  if (n > 0) send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  BIO_reset(out);
}

// The handshake with the server's writes gathered in memory and sent only when it waits for
// the client: its last flight (up to its Finished) stays held, and goes out together with
// what the script writes next when the script calls SendHeld.
bool AcceptHoldingTheLastFlight(SSL* ssl, int fd) {
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  for (;;) {
    const int r = SSL_accept(ssl);
    if (r == 1) return true;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
    SendHeld(ssl, fd);
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    BIO_write(SSL_get_rbio(ssl), buffer, static_cast<int>(n));
  }
}

// Accepts one connection on a loopback port, runs the TLS handshake, then the script.
class ScriptServer {
 public:
  ScriptServer(const TestPki& pki, TScript script, TAccept handshake = AcceptOnSocket) {
    FListen = ListenOnLoopback(FPort);
    FContext = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(FContext, pki.File("cert.pem").c_str());
    SSL_CTX_use_PrivateKey_file(FContext, pki.File("key.pem").c_str(), SSL_FILETYPE_PEM);
    FThread = std::thread([this, script, handshake] { Serve(script, handshake); });
  }
  ~ScriptServer() {
    FThread.join();
    close(FListen);
    SSL_CTX_free(FContext);
  }
  int Port() const { return FPort; }

 private:
  void Serve(const TScript& script, TAccept handshake) {
    // libssl writes with write(): a client that has gone (one that gave up or failed, as
    // the test meant or not) makes that an EPIPE on this thread, not a SIGPIPE for the
    // whole test process. Only this thread blocks it: the client under test is to write
    // without raising SIGPIPE by itself.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    pollfd p{FListen, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    const int fd = accept(FListen, nullptr, nullptr);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(FContext);
    if (handshake(ssl, fd)) script(ssl, fd);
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

// Secure client over a ScriptServer: the handshake within OpenClient's time-out (a short
// one is the test's for what follows, not for a handshake on a loaded machine), then
// `timeout`.
std::unique_ptr<THvSSLClient> SecureClient(const ScriptServer& server, THvStorage& storage, int timeout) {
  auto client = OpenClient(server.Port(), storage);
  client->SetIsSecure(true);
  client->SetTimeout(timeout);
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

// A record that fails its integrity check ends the session with that failure, and the
// server hears the fatal bad_record_mac alert before the transport closes.
TEST_F(SSLClientPeer, ASpoiledRecordIsAnsweredWithBadRecordMac) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  std::promise<std::string> heard;
  std::future<std::string> alert = heard.get_future();
  ScriptServer server(Pki, [&heard](SSL* ssl, int fd) {
    std::string alerts;
    SSL_set_app_data(ssl, &alerts);
    SSL_set_info_callback(ssl, [](const SSL* s, int where, int value) {
      if ((where & SSL_CB_READ_ALERT) == 0) return;
      *static_cast<std::string*>(SSL_get_app_data(s)) +=
          std::string(SSL_alert_type_string_long(value)) + " " + SSL_alert_desc_string_long(value);
    });
    // After the client's first byte (the handshake is over on both sides), a record made in
    // memory, its last byte (of the tag or the padding) changed on the way.
    char c;
    if (SSL_read(ssl, &c, 1) != 1) return heard.set_value("no byte from the client");
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, out);
    SSL_write(ssl, "spoiled", 7);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<size_t>(n));
    bytes.back() = static_cast<char>(bytes.back() ^ 1);
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    WaitForClientClose(ssl);
    heard.set_value(alerts);
  });
  auto client = SecureClient(server, *storage, 5);
  WriteText(*client, "x");
  uint8_t buffer[16];
  std::string message;
  EXPECT_EQ(ErrorOf([&] { client->ReadBuffer(buffer, 0, sizeof buffer); }, &message),
            THvErrorCode::seInvalidMessage);
  EXPECT_EQ(message, "A TLS record from the server failed its integrity check");
  EXPECT_EQ(alert.get(), "fatal bad record mac");
}

// With DisableCloseSocketOnShutdownAlert the peer's close_notify ends the session (reads
// give what came, then 0) but leaves the transport open until the client disconnects:
// whether the close_notify comes after the handshake or in one piece with the server's
// Finished (a server that ends the session at once, its records read by the handshake).
TEST_F(SSLClientPeer, CloseNotifyCanLeaveTheTransportOpen) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  for (const bool withFinished : {false, true}) {
    SCOPED_TRACE(withFinished ? "with the server's Finished" : "after the handshake");
    std::promise<bool> closedByClient;
    std::future<bool> closed = closedByClient.get_future();
    ScriptServer server(
        Pki,
        [&closedByClient, withFinished](SSL* ssl, int fd) {
          // After the handshake: once the client's first byte tells its handshake is over.
          char c[64];
          if (!withFinished && SSL_read(ssl, c, 1) != 1) return closedByClient.set_value(false);
          SSL_write(ssl, "bye", 3);
          SSL_shutdown(ssl);
          if (withFinished) SendHeld(ssl, fd);
          // The client's close_notify may come; then nothing until its transport closes.
          ssize_t n;
          while ((n = recv(fd, c, sizeof c, 0)) > 0) {
          }
          closedByClient.set_value(n == 0);
        },
        withFinished ? AcceptHoldingTheLastFlight : AcceptOnSocket);
    auto client = OpenClient(server.Port(), *storage,
                             [](THvSSLClient& c) { c.SetDisableCloseSocketOnShutdownAlert(true); });
    client->SetIsSecure(true);
    client->SetTimeout(5);
    if (!withFinished) WriteText(*client, "x");
    uint8_t buffer[16];
    EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 3)), "bye");
    EXPECT_EQ(client->ReadBuffer(buffer, 0, sizeof buffer), 0);
    EXPECT_TRUE(client->Connected());
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    client->Disconnect();
    EXPECT_TRUE(closed.get());
  }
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
  // Finished meanwhile: the waiting send goes on (its time-out now only a bound for a
  // broken run).
  client->SetTimeout(60);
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

// The process's thread count once it has come down to `expected`, or what it
// is after ten seconds. A joined thread has finished its work, but the kernel
// may list it for a moment longer while it exits: it is waited for here, so
// only a thread that stays behind is counted.
int ThreadCountSettledAt(int expected) {
  int n = ThreadCount();
  for (int i = 0; i < 1000 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ThreadCount();
  }
  return n;
}

// Every way of waiting for data ends when another thread disconnects: the reader polling
// the socket is woken by its close. No thread is left behind.
TEST_F(SSLClientPeer, DisconnectEndsAPendingReadAndLeavesNoThread) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  const struct {
    const char* name;
    std::function<int(THvSSLClient&)> wait;
  } readers[] = {
      {"ReadBuffer", [](THvSSLClient& c) { uint8_t b[100]; return c.ReadBuffer(b, 0, sizeof b); }},
      {"ReadNoWait", [](THvSSLClient& c) { uint8_t b[100]; return c.ReadNoWait(b, 0, sizeof b); }},
      {"WaitForData", [](THvSSLClient& c) { return c.WaitForData(-1) ? 1 : 0; }},
  };
  const int before = ThreadCount();
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    ScriptServer server(Pki, [](SSL* ssl, int) { WaitForClientClose(ssl); });
    auto client = SecureClient(server, *storage, 60);
    EXPECT_GT(ThreadCount(), before);  // the server's and the receive thread
    auto reader = std::async(std::launch::async, [&] { return r.wait(*client); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->Disconnect();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
  }
  EXPECT_EQ(ThreadCountSettledAt(before), before);
}

// A record whose rest comes after the reader's time-out: the no-wait read returns nothing
// when the time is up, a look without waiting finds nothing either, the session goes on, and
// a later read gets the whole record.
TEST_F(SSLClientPeer, RecordInPartsAcrossATimeOut) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  // The record's first part goes once the client's handshake is over, its rest once the
  // reader has given up: the steps wait for each other, not for pauses a loaded machine
  // may outlast.
  std::promise<void> secured, firstPartSent, readerGaveUp;
  std::future<void> firstPart = firstPartSent.get_future();
  ScriptServer server(Pki, [&, handshakeOver = secured.get_future().share(),
                            gaveUp = readerGaveUp.get_future().share()](SSL* ssl, int fd) {
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, out);
    SSL_write(ssl, "hello", 5);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    const std::string record(data, static_cast<size_t>(size));
    SSL_set0_wbio(ssl, BIO_new_socket(fd, BIO_NOCLOSE));
    handshakeOver.wait_for(std::chrono::seconds(30));
    send(fd, record.data(), 8, MSG_NOSIGNAL);  // the header and three bytes of the body
    firstPartSent.set_value();
    gaveUp.wait_for(std::chrono::seconds(30));
    send(fd, record.data() + 8, record.size() - 8, MSG_NOSIGNAL);
    WaitForClientClose(ssl);
  });
  auto client = SecureClient(server, *storage, 1);
  secured.set_value();
  ASSERT_EQ(firstPart.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  uint8_t buffer[16];
  EXPECT_EQ(client->ReadNoWait(buffer, 0, sizeof buffer), 0);
  EXPECT_FALSE(client->WaitForData(0));
  EXPECT_TRUE(client->Connected());
  readerGaveUp.set_value();
  client->SetTimeout(10);
  EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 5)), "hello");
}

// Once the application stops reading, the receive thread watches the session again: the
// server's close_notify closes the client while nobody reads.
TEST_F(SSLClientPeer, CloseNoticedWhileNobodyReads) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  ScriptServer server(Pki, [](SSL* ssl, int) {
    SSL_write(ssl, "hi", 2);
    char c;
    if (SSL_read(ssl, &c, 1) == 1) SSL_shutdown(ssl);
    WaitForClientClose(ssl);
  });
  auto client = SecureClient(server, *storage, 10);
  uint8_t buffer[2];
  EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 2)), "hi");
  WriteText(*client, "x");
  for (int i = 0; i < 1000 && client->Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(client->Connected());
}

// A client in non-blocking mode that trusts the storage's "ca", for localhost:port.
void SetUpNonBlocking(THvSSLClient& client, int port, THvStorage& storage) {
  client.SetHostName(u"localhost");
  client.SetPort(port);
  client.SetStorage(&storage);
  client.SetCACertName("ca");
  client.SecurityOptions().IdentityDNSName = u"localhost";
  client.SetNonBlocking(true);
}

// The page of an HTTP/1.0 GET, after which the server ends the session; a second
// connect stops the ended session's threads before its socket goes and reads on its own.
TEST_F(SSLClientPeer, NonBlockingModeReadsAndWritesOnItsThreads) {
  SServer server(Pki.Dir, {});
  ASSERT_TRUE(server.WaitListening());
  auto storage = CaStorage(Pki.File("ca.pem"));
  const int before = ThreadCount();
  {
    THvSSLClient client;
    SetUpNonBlocking(client, server.Port(), *storage);
    std::mutex lock;
    std::string page;
    client.OnAsyncReceive = [&](void*) {
      uint8_t buffer[4096];
      const int n = client.ReadNoWait(buffer, 0, sizeof buffer);
      std::lock_guard guard(lock);
      page += Text(buffer, n);
    };
    const auto complete = [&] {
      std::lock_guard guard(lock);
      return page.find("</HTML>") != std::string::npos;
    };
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      {
        std::lock_guard guard(lock);
        page.clear();
      }
      client.Connect();
      client.SetIsSecure(true);
      WriteText(client, "GET / HTTP/1.0\r\n\r\n");  // queued for the writer thread
      for (int i = 0; i < 1000 && !complete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(complete()) << page;
      EXPECT_EQ(client.OutCount(), 0);
      for (int i = 0; i < 1000 && client.Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client.Disconnect();
  }
  EXPECT_EQ(ThreadCountSettledAt(before), before);
}

// A handler may disconnect the client from the reader thread it runs on: that reader is
// kept until it has left (not freed under itself), the client connects again, and no
// thread is left behind.
TEST_F(SSLClientPeer, NonBlockingHandlerMayDisconnectTheClient) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  const int before = ThreadCount();
  {
    THvSSLClient client;
    std::atomic<int> disconnects{0};
    client.OnAsyncReceive = [&](void*) {
      uint8_t buffer[16];
      client.ReadNoWait(buffer, 0, sizeof buffer);
      client.Disconnect();
      ++disconnects;
    };
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      ScriptServer server(Pki, [](SSL* ssl, int) {
        SSL_write(ssl, "hello", 5);
        WaitForClientClose(ssl);
      });
      SetUpNonBlocking(client, server.Port(), *storage);
      client.Connect();
      client.SetIsSecure(true);
      for (int i = 0; i < 1000 && disconnects < round; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(disconnects, round);
      EXPECT_FALSE(client.Connected());
    }
  }
  EXPECT_EQ(ThreadCountSettledAt(before), before);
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


// ---- the options on the wire, session tickets and renegotiation ----

// The extension numbers s_server saw in the client's hello ("TLS client extension ... (id=N)").
std::string ClientExtensionIds(const ScratchDir& dir, const std::string& log) {
  const Bytes bytes = dir.Read(log);
  const std::string text(bytes.begin(), bytes.end());
  std::string ids;
  for (size_t at = text.find("TLS client extension"); at != std::string::npos;
       at = text.find("TLS client extension", at + 1)) {
    const size_t id = text.find("(id=", at);
    if (id == std::string::npos) break;
    ids += text.substr(id + 4, text.find(')', id) - id - 4) + " ";
  }
  return ids;
}

TEST_F(SSLClientPeer, SecuritySwitchesDecideTheHelloExtensions) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  const auto helloOf = [&](const std::function<void(THvSSLClient&)>& setup, const std::string& log) {
    SServer server(Pki.Dir, {"-tlsextdebug"}, log);
    EXPECT_TRUE(server.WaitListening());
    auto client = OpenClient(server.Port(), *storage, setup);
    client->SetIsSecure(true);
    EXPECT_TRUE(client->IsSecure());
    client.reset();
    return ClientExtensionIds(Pki.Dir, log);
  };
  // The defaults: name, renegotiation_info, signature pairs, extended master secret, and the
  // curves and point formats of the ECDHE suites; no ticket.
  const std::string defaults = helloOf([](THvSSLClient&) {}, "defaults.log");
  for (const char* id : {"0 ", "65281 ", "13 ", "23 ", "10 ", "11 "})
    EXPECT_NE((" " + defaults).find(std::string(" ") + id), std::string::npos) << id << " in " << defaults;
  EXPECT_EQ((" " + defaults).find(" 35 "), std::string::npos) << defaults;
  // Switched: a ticket asked for, no extended master secret, no renegotiation_info; RSA suites only,
  // so no curves.
  const std::string switched = helloOf(
      [](THvSSLClient& client) {
        client.SecurityOptions().SetUseSecureSessionResumption(true);
        client.SecurityOptions().SetUseExtendedMasterSecret(false);
        client.SecurityOptions().SetUseSecureRenegotiation(false);
        client.CipherSuites().SetAlgorithms({THvSSLCipherAlgorithm::caRSA_AES_128_GCM_SHA256});
      },
      "switched.log");
  for (const char* id : {"35 ", "13 ", "0 "})
    EXPECT_NE((" " + switched).find(std::string(" ") + id), std::string::npos) << id << " in " << switched;
  for (const char* id : {"23 ", "65281 ", "10 ", "11 "})
    EXPECT_EQ((" " + switched).find(std::string(" ") + id), std::string::npos) << id << " in " << switched;
}

TTls12HandshakeLayer& HandshakeOf(THvSSLClient& client) {
  return dynamic_cast<TTls12HandshakeLayer&>(client.SecureSocket()->Controller()->RecordLayer().HandshakeLayer());
}

std::string FetchPage(THvSSLClient& client) {
  WriteText(client, "GET / HTTP/1.0\r\n\r\n");
  return ReadAll(client);
}

TEST_F(SSLClientPeer, TicketReuseResumesTheSession) {
  SServer server(Pki.Dir, {"-tls1_2"});
  ASSERT_TRUE(server.WaitListening());
  auto storage = CaStorage(Pki.File("ca.pem"));
  auto first = OpenClient(server.Port(), *storage);
  first->SecurityOptions().SetUseSecureSessionResumption(true);
  first->SetIsSecure(true);
  EXPECT_FALSE(HandshakeOf(*first).Resumed());
  const THvSSLCipherAlgorithm suite = first->ConnectionInfo().CipherSuite();
  EXPECT_NE(FetchPage(*first).find("New, TLSv1.2"), std::string::npos);
  const auto* issued = first->ServerHelloExtensions().FindExtensionByClass<TTLSSessionTicketExtension>();
  ASSERT_NE(issued, nullptr);
  EXPECT_FALSE(issued->Ticket().empty());
  EXPECT_EQ(issued->MasterSecret().size(), 48u);

  // A second client with the first one's ticket: the abbreviated handshake, same suite.
  auto second = OpenClient(server.Port(), *storage, [&](THvSSLClient& c) { c.AssignSessionTicket(*first); });
  second->SetIsSecure(true);
  EXPECT_TRUE(HandshakeOf(*second).Resumed());
  EXPECT_EQ(second->ConnectionInfo().CipherSuite(), suite);
  const std::string page = FetchPage(*second);
  EXPECT_NE(page.find("Reused, TLSv1.2"), std::string::npos) << page;

  // A ticket with a master secret not its own: the server's Finished does not verify.
  auto forged = OpenClient(server.Port(), *storage);
  forged->AssignSessionTicket(*first);
  auto& ticket = *forged->ClientHelloExtensions().FindExtensionByClass<TTLSSessionTicketExtension>();
  ticket.SetMasterSecret(Bytes(48, 0x5A));
  EXPECT_ANY_THROW(forged->SetIsSecure(true));
  EXPECT_FALSE(forged->IsSecure());

  // Another server cannot open the ticket: a full handshake instead.
  SServer other(Pki.Dir, {"-tls1_2"});
  ASSERT_TRUE(other.WaitListening());
  auto elsewhere = OpenClient(other.Port(), *storage);
  elsewhere->AssignSessionTicket(*first);
  elsewhere->SetIsSecure(true);
  EXPECT_FALSE(HandshakeOf(*elsewhere).Resumed());
  EXPECT_NE(FetchPage(*elsewhere).find("New, TLSv1.2"), std::string::npos);
}

// The server asks for a renegotiation between two exchanges; the client's second write
// may meet the handshake and waits for it.
TEST_F(SSLClientPeer, ServerRequestedRenegotiation) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  ScriptServer server(Pki, [](SSL* ssl, int) {
    char buffer[4];
    if (SSL_read(ssl, buffer, 4) != 4) return;
    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;  // sends the HelloRequest
    SSL_write(ssl, "pong", 4);
    if (SSL_read(ssl, buffer, 4) != 4) return;  // runs the new handshake first
    SSL_write(ssl, SSL_renegotiate_pending(ssl) ? "open" : "done", 4);
    WaitForClientClose(ssl);
  });
  auto client = SecureClient(server, *storage, 10);
  WriteText(*client, "ping");
  uint8_t buffer[4];
  EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 4)), "pong");
  WriteText(*client, "more");
  EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 4)), "done");
  EXPECT_EQ(HandshakeOf(*client).HandshakeCount(), 2);
}

// `openssl s_server` without -www, its stdin a socket the test types into: a line "r" makes it
// ask for a renegotiation, and what the client sends shows in its log.
class InteractiveSServer {
 public:
  InteractiveSServer(const TestPki& pki, const std::string& log) : FPort(FreeLoopbackPort()), FLog(pki.File(log)) {
    // A socket, not a pipe: what is typed goes with MSG_NOSIGNAL, so a server that has
    // ended fails the test instead of killing it with SIGPIPE.
    int input[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, input) != 0) return;
    std::fflush(nullptr);  // the child would write out what stdout still buffers
    FPid = fork();
    if (FPid == 0) {
      dup2(input[0], 0);
      close(input[1]);
      freopen(FLog.c_str(), "w", stdout);
      dup2(fileno(stdout), fileno(stderr));
      execlp("openssl", "openssl", "s_server", "-tls1_2", "-accept", ("127.0.0.1:" + std::to_string(FPort)).c_str(),
             "-cert", pki.File("cert.pem").c_str(), "-key", pki.File("key.pem").c_str(), nullptr);
      _exit(127);
    }
    close(input[0]);
    FInput = input[1];
  }
  ~InteractiveSServer() {
    if (FInput >= 0) close(FInput);
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  int Port() const { return FPort; }
  void Type(const std::string& line) const {
    EXPECT_EQ(send(FInput, line.data(), line.size(), MSG_NOSIGNAL), ssize_t(line.size()));
  }
  // Waits (bounded) until the log holds `text`.
  bool Logged(const std::string& text) const {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(FLog);
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (log.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  int FPort;
  std::string FLog;
  pid_t FPid = -1;
  int FInput = -1;
};

TEST_F(SSLClientPeer, RenegotiationAskedByOpenSslsServer) {
  InteractiveSServer server(Pki, "interactive.log");
  ASSERT_TRUE(server.Logged("ACCEPT"));
  auto storage = CaStorage(Pki.File("ca.pem"));
  auto client = OpenClient(server.Port(), *storage);
  client->SetIsSecure(true);
  WriteText(*client, "before\n");
  ASSERT_TRUE(server.Logged("before"));
  server.Type("r\n");  // s_server sends a HelloRequest
  for (int i = 0; i < 200 && HandshakeOf(*client).HandshakeCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(HandshakeOf(*client).HandshakeCount(), 2);
  WriteText(*client, "after\n");  // under the new keys
  EXPECT_TRUE(server.Logged("after"));
  server.Type("back\n");
  uint8_t buffer[5];
  EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 5)), "back\n");
}

// The client asks, and sends at once: the write waits for the new keys and arrives.
TEST_F(SSLClientPeer, ClientRenegotiationAndASendDuringIt) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  ScriptServer server(Pki, [](SSL* ssl, int) {
    SSL_set_options(ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);  // OpenSSL 3 refuses it by default
    char buffer[4];
    for (int i = 0; i < 2; ++i) {
      if (SSL_read(ssl, buffer, 4) != 4) return;
      SSL_write(ssl, buffer, 4);
    }
    WaitForClientClose(ssl);
  });
  auto client = SecureClient(server, *storage, 10);
  uint8_t buffer[4];
  for (const char* text : {"abcd", "efgh"}) {
    client->Renegotiate();
    WriteText(*client, text);
    EXPECT_EQ(Text(buffer, client->ReadBuffer(buffer, 0, 4)), text);
  }
  EXPECT_EQ(HandshakeOf(*client).HandshakeCount(), 3);
}

// Without renegotiation_info on both sides no renegotiation runs: the client refuses to
// start one and ends the session when the server asks.
TEST_F(SSLClientPeer, InsecureRenegotiationIsRefused) {
  auto storage = CaStorage(Pki.File("ca.pem"));
  ScriptServer server(Pki, [](SSL* ssl, int) {
    SSL_set_options(ssl, SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION);
    char buffer[4];
    if (SSL_read(ssl, buffer, 4) != 4) return;
    SSL_renegotiate(ssl);
    SSL_do_handshake(ssl);
    WaitForClientClose(ssl);
  });
  auto client = OpenClient(server.Port(), *storage);
  client->SecurityOptions().SetUseSecureRenegotiation(false);
  client->SetIsSecure(true);
  std::string message;
  EXPECT_EQ(ErrorOf([&] { client->Renegotiate(); }, &message), THvErrorCode::seInternalError);
  EXPECT_EQ(message, "Renegotiation is denied");
  // The server's HelloRequest ends the session; the reason comes to the next call (the end of
  // the send, if the request came that soon, else the read).
  message.clear();
  EXPECT_EQ(ErrorOf(
                [&] {
                  WriteText(*client, "ping");
                  uint8_t buffer[4];
                  client->ReadBuffer(buffer, 0, 4);
                },
                &message),
            THvErrorCode::seInternalError);
  EXPECT_EQ(message, "Renegotiation is denied");
  // Whoever sees the reason sees the session closed.
  EXPECT_FALSE(client->Connected());
}


// ---- the secure socket's asynchronous connect ----

// A secure socket to localhost:port that trusts the server, with the client's default extensions.
struct TSecureSocketSetup {
  explicit TSecureSocketSetup(int port, int timeout)
      : Socket(nullptr, TIPVersion::ivIPv4, port, u"localhost", WideString()) {
    Configure(timeout);
  }
  // Over a transport of the test's own.
  TSecureSocketSetup(std::unique_ptr<TKdVio> vio, int timeout) : Socket(std::move(vio)) { Configure(timeout); }
  void Configure(int timeout) {
    const THvSSLSecurityOptions defaults(&Extensions);
    THvSSLOptions options({THvSSLProtocol::spTls12});
    options.AllowedCipherAlgorithms = TTls12HandshakeLayer::OfferedSuites({});
    UpdateEllipticCurveExtensions(Extensions, options.AllowedCipherAlgorithms, options.Protocols);
    options.ClientHelloExtensions = &Extensions;
    options.ServerHelloExtensions = &Answers;
    options.TrustServerCertificate = true;
    Socket.SetOptions(options);
    Socket.SetTimeout(timeout);
    Socket.SetIsSecure(true);  // not connected yet: the connect runs the handshake
  }
  TTLSHelloExtensions Extensions, Answers;
  TSecureSocket Socket;
};

TEST_F(SSLClientPeer, SecureSocketConnectsAsynchronously) {
  SServer server(Pki.Dir, {});
  ASSERT_TRUE(server.WaitListening());
  TSecureSocketSetup setup(server.Port(), 10);
  TSecureSocket& socket = setup.Socket;
  EXPECT_EQ(ErrorOf([&] { socket.EndConnect(nullptr); }), THvErrorCode::seInvalidOperation);
  std::promise<std::thread::id> callbackThread;
  int state = 7;
  TAsyncResult* result = socket.BeginConnect(&state, [&](TAsyncResult& done) {
    EXPECT_EQ(done.AsyncState(), &state);
    callbackThread.set_value(std::this_thread::get_id());
  });
  ASSERT_NE(result, nullptr);
  EXPECT_THROW(socket.BeginConnect(), SocketException);  // one at a time
  TAsyncResult other(nullptr, nullptr, nullptr);
  EXPECT_EQ(ErrorOf([&] { socket.EndConnect(&other); }), THvErrorCode::seInvalidInputArgs);
  socket.EndConnect(result);
  EXPECT_NE(callbackThread.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(socket.Protocol(), THvSSLProtocol::spTls12);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  socket.Send(reinterpret_cast<const uint8_t*>(request.data()), 0, static_cast<int>(request.size()));
  uint8_t buffer[64];
  const int n = socket.Receive(buffer, 0, 15);
  EXPECT_EQ(Text(buffer, n), "HTTP/1.0 200 ok");
}

// A transport that takes a moment to close before it reads as closed.
class TSlowClosingVio : public TKdVioTcp {
 public:
  explicit TSlowClosingVio(int port) : TKdVioTcp(nullptr, WideString(), u"localhost", port, TIPVersion::ivIPv4) {}
  void Close() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TKdVioTcp::Close();
  }
};

// The error that ended a session and the closed transport are seen together: a caller that
// sees the error finds the socket closed, however long the transport takes to close.
TEST_F(SSLClientPeer, SessionErrorIsSeenWithTheTransportClosed) {
  ScriptServer server(Pki, [](SSL* ssl, int fd) {
    char c;
    if (SSL_read(ssl, &c, 1) != 1) return;
    // An application-data record of 32 bytes no key encrypted: the client cannot open it.
    std::string record("\x17\x03\x03\x00\x20", 5);
    record.append(32, '\x5a');
    send(fd, record.data(), record.size(), MSG_NOSIGNAL);
    WaitForClientClose(ssl);
  });
  TSecureSocketSetup setup(std::make_unique<TSlowClosingVio>(server.Port()), 10);
  setup.Socket.Connect();
  // The handshake is over. The server's answer may end the session before Send returns,
  // which then raises the session's error: that is the error looked for below.
  try {
    setup.Socket.Send(reinterpret_cast<const uint8_t*>("x"), 0, 1);
  } catch (const std::exception&) {
  }
  std::exception_ptr error;
  for (int i = 0; i < 5000 && !(error = setup.Socket.GetLastException()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(setup.Socket.Connected());
}

// A server that never answers the handshake, and no time-out: closing (or destroying) the
// socket ends the pending connect, whose error EndConnect then raises.
TEST_F(SSLClientPeer, ClosingEndsAPendingConnect) {
  int port = 0;
  const int listener = ListenOnLoopback(port);  // the kernel completes the TCP connect; nobody speaks TLS
  ASSERT_NE(port, 0);
  const int before = ThreadCount();
  {
    TSecureSocketSetup setup(port, 0);
    TAsyncResult* result = setup.Socket.BeginConnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(result->IsCompleted());
    auto closer = std::async(std::launch::async, [&] { setup.Socket.Close(); });
    ASSERT_EQ(closer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result->IsCompleted());
    EXPECT_ANY_THROW(setup.Socket.EndConnect(result));
    EXPECT_FALSE(setup.Socket.Connected());
  }
  {
    auto pending = std::make_unique<TSecureSocketSetup>(port, 0);
    pending->Socket.BeginConnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto destroyer = std::async(std::launch::async, [&] { pending.reset(); });
    ASSERT_EQ(destroyer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(ThreadCountSettledAt(before), before);
  close(listener);
}

}  // namespace
}  // namespace tarnell::test
