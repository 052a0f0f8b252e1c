// The TLS 1.2 client handshake against `openssl s_server` on loopback: suites by key
// exchange and cipher mode, a server with OpenSSL's default settings, an optional client
// certificate request, and a server whose only suite the client does not offer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "peers/openssl/OpenSslCli.h"
#include "tls/TdsRecordLayer.h"
#include "tls/TdsTls12Handshake.h"

namespace tarnell::test {
namespace {

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// `openssl s_server -www` with a throw-away RSA key and certificate, stopped at the end.
class SServer {
 public:
  SServer(const ScratchDir& dir, const std::vector<std::string>& extra) : FPort(FreeLoopbackPort()) {
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-www", "-accept",
                                  "127.0.0.1:" + std::to_string(FPort), "-cert", dir.File("cert.pem"),
                                  "-key", dir.File("key.pem")};
    args.insert(args.end(), extra.begin(), extra.end());
    FPid = fork();
    if (FPid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execvp("openssl", argv.data());
      _exit(127);
    }
  }
  ~SServer() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
  }
  // A connection once the server listens (bounded wait).
  int Connect() const {
    for (int i = 0; i < 100; ++i) {
      const int fd = ConnectLoopback(FPort);
      if (fd >= 0) return fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  int FPort;
  pid_t FPid = -1;
};

void SendAll(int fd, const Bytes& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) RaiseHvError(THvErrorCode::seCannotWriteSocketData);
    at += static_cast<size_t>(n);
  }
}

// One TLS client session over a socket: handshake, a request, the answer until the server closes.
struct TClientSession {
  explicit TClientSession(const THvSSLCipherAlgorithms& suites = {})
      : Options({THvSSLProtocol::spTls12}), Layer((Options.AllowedCipherAlgorithms = suites, Options),
                                                  ClientHandshakeFactory()) {}

  // Reads once and processes what came; false when the peer closed.
  bool Pump(int fd) {
    uint8_t buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    Incoming.Append(buffer, static_cast<int>(n));
    TSslRecordStatus status;
    int missing = 0;
    Layer.ProcessRecords(Incoming, Plain, status, missing);
    if (!status.ProtocolData.empty()) SendAll(fd, status.ProtocolData);
    return status.Status != TSslStatus::ssShuttedDown;
  }

  // The server's page for "GET /" (s_server -www describes the session in it).
  std::string Fetch(int fd) {
    SendAll(fd, Layer.GetClientHelloControlBytes());
    for (int i = 0; i < 100 && Layer.IsNegotiating(); ++i)
      if (!Pump(fd)) RaiseHvError(THvErrorCode::seConnectionClosed);
    if (Layer.IsNegotiating()) RaiseHvError(THvErrorCode::seConnectionTimeout);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    SendAll(fd, Layer.EncryptBuffer(Bytes(request.begin(), request.end()), TContentType::ctApplicationData));
    for (int i = 0; i < 1000 && Pump(fd); ++i) {
    }
    std::string page(static_cast<size_t>(Plain.DataLength()), '\0');
    Plain.Read(reinterpret_cast<uint8_t*>(page.data()), 0, static_cast<int>(page.size()));
    return page;
  }

  THvSSLOptions Options;
  TRecordLayer Layer;
  TRecordMessage Incoming;
  TReceiveBuffer Plain{18432};
};

class TlsHandshakePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.Valid());
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
               Dir.File("key.pem") + " -out " + Dir.File("cert.pem"));
  }

  // Fetches the page from a server started with `extra`; the session's text, or the error.
  std::string FetchFrom(const std::vector<std::string>& extra, const THvSSLCipherAlgorithms& suites = {}) {
    SServer server(Dir, extra);
    const int fd = server.Connect();
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    TClientSession session(suites);
    std::string page;
    try {
      page = session.Fetch(fd);
    } catch (const EHvError& e) {
      page = "error " + std::to_string(static_cast<int>(e.ErrorCode())) + " " + e.what();
    }
    close(fd);
    return page;
  }

  ScratchDir Dir;
};

TEST_F(TlsHandshakePeer, SuitesByKeyExchangeAndMode) {
  const char* suites[] = {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA256",
                          "ECDHE-RSA-AES256-SHA384",     "AES128-GCM-SHA256",           "AES256-SHA256",
                          "ECDHE-RSA-AES128-SHA",        "AES256-SHA"};
  for (const char* suite : suites) {
    const std::string page = FetchFrom({"-tls1_2", "-cipher", suite});
    // s_server names the suite's first protocol in "New, ..."; the session's is under "Protocol".
    EXPECT_NE(page.find(std::string("Cipher is ") + suite + "\n"), std::string::npos) << suite << "\n" << page;
    EXPECT_NE(page.find("Protocol  : TLSv1.2"), std::string::npos) << suite;
  }
}

TEST_F(TlsHandshakePeer, ServerWithDefaultSettingsAndCurves) {
  for (const char* curve : {"P-256", "P-384"}) {
    const std::string page = FetchFrom({"-curves", curve});
    EXPECT_NE(page.find("TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << curve << page;
  }
}

TEST_F(TlsHandshakePeer, OptionalClientCertificateRequest) {
  const std::string page = FetchFrom({"-tls1_2", "-verify", "1"});
  EXPECT_NE(page.find("TLSv1.2, Cipher is"), std::string::npos) << page;
}

TEST_F(TlsHandshakePeer, RefusedWhenNoOfferedSuiteIsShared) {
  // The server only has a DHE suite; the client offers none, so the server ends the handshake.
  EXPECT_EQ(FetchFrom({"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}).rfind("error ", 0), 0u);
  // Only RSA suites offered by the client, so an ECDHE-only server cannot agree either.
  EXPECT_EQ(FetchFrom({"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"},
                      {THvSSLCipherAlgorithm::caRSA_AES_128_GCM_SHA256})
                .rfind("error ", 0),
            0u);
}

TEST(TlsHandshakeSuites, NeitherRc4NorDheNorExportIsOffered) {
  const THvSSLCipherAlgorithms offered = TTls12HandshakeLayer::OfferedSuites(
      {THvSSLCipherAlgorithm::caRSA_RC4_128_SHA, THvSSLCipherAlgorithm::caRSA_RC4_40_MD5,
       THvSSLCipherAlgorithm::caDHE_RSA_AES_128_GCM_SHA256, THvSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA256,
       THvSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA256});
  EXPECT_EQ(offered, THvSSLCipherAlgorithms{THvSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA256});
  const THvSSLCipherAlgorithms defaults = TTls12HandshakeLayer::OfferedSuites({});
  EXPECT_EQ(defaults.front(), THvSSLCipherAlgorithm::caECDHE_RSA_AES_128_GCM_SHA256);
}


// A ServerHello record choosing `suite` with `compression` and the extension block `extensions`.
Bytes ServerHelloRecord(uint16_t suite, uint8_t compression, const Bytes& extensions) {
  Bytes body{3, 3};
  body.resize(2 + 32, 7);
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(compression);
  if (!extensions.empty()) {
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
  }
  Bytes record{22, 3, 3, 0, 0, 2, 0, 0, static_cast<uint8_t>(body.size())};
  record[3] = static_cast<uint8_t>((body.size() + 4) >> 8);
  record[4] = static_cast<uint8_t>(body.size() + 4);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

TEST(TlsHandshakeSuites, ServerHelloOutsideTheOfferIsRefused) {
  struct Case {
    uint16_t Suite;
    uint8_t Compression;
    Bytes Extensions;
    THvErrorCode Expected;
  } cases[] = {
      {0x0005, 0, {}, THvErrorCode::seVerifyEncAlgFailed},          // RC4, never offered
      {0x009E, 0, {}, THvErrorCode::seVerifyEncAlgFailed},          // DHE, not offered
      {0xC02F, 1, {}, THvErrorCode::seVerifyCompressAlgFailed},     // deflate, not offered
      {0xC02F, 0, {0, 35, 0, 0}, THvErrorCode::seWrongExtensionData},  // a ticket, not asked for
      {0xC02F, 0, {0xFF, 1, 0, 2, 1, 9}, THvErrorCode::seInvalidRenegotiationInfo},
  };
  for (const Case& c : cases) {
    TClientSession session;
    session.Layer.GetClientHelloControlBytes();
    const Bytes record = ServerHelloRecord(c.Suite, c.Compression, c.Extensions);
    session.Incoming.Append(record.data(), static_cast<int>(record.size()));
    TSslRecordStatus status;
    int missing = 0;
    try {
      session.Layer.ProcessRecords(session.Incoming, session.Plain, status, missing);
      ADD_FAILURE() << "accepted suite " << c.Suite;
    } catch (const EHvError& e) {
      EXPECT_EQ(e.ErrorCode(), c.Expected) << c.Suite;
    }
  }
}

}  // namespace
}  // namespace tarnell::test
