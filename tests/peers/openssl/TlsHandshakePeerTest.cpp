// The TLS 1.2 client handshake against `openssl s_server` on loopback: suites by key
// exchange and cipher mode, a server with OpenSSL's default settings, an optional client
// certificate request, and the alerts of a server that refuses the client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/TdsSSLConsts.h"
#include "crypto/TdsUtils.h"
#include "peers/openssl/OpenSslCli.h"
#include "peers/openssl/SServer.h"
#include "tls/TdsHelloExtensions.h"
#include "tls/TdsRecordLayer.h"
#include "tls/TdsSSLClient.h"
#include "tls/TdsSecureController.h"
#include "tls/TdsServerCertificateCheck.h"
#include "tls/TdsTls12Handshake.h"

namespace tarnell::test {
namespace {

void SendAll(int fd, const Bytes& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) RaiseHvError(THvErrorCode::seCannotWriteSocketData);
    at += static_cast<size_t>(n);
  }
}

// One TLS client session over a socket: the session engine with the socket behind its callbacks.
struct TClientSession {
  using TSetup = std::function<void(THvSSLOptions&, TTLSHelloExtensions&)>;
  // Without a setup the server's certificate is taken on trust.
  explicit TClientSession(const THvSSLCipherAlgorithms& suites = {}, const TSetup& setup = {})
      : Options(Prepare(suites, setup)), Controller(Options) {}

  THvSSLOptions Prepare(const THvSSLCipherAlgorithms& suites, const TSetup& setup) {
    THvSSLOptions options({THvSSLProtocol::spTls12});
    options.AllowedCipherAlgorithms = suites.empty() ? TTls12HandshakeLayer::OfferedSuites({}) : suites;
    // The extensions the login sends (secure renegotiation, signature pairs, the extended
    // master secret, the curves of the ECDHE suites).
    const THvSSLSecurityOptions defaults(&Extensions);
    UpdateEllipticCurveExtensions(Extensions, options.AllowedCipherAlgorithms, options.Protocols);
    options.ClientHelloExtensions = &Extensions;
    options.TrustServerCertificate = !setup;
    if (setup) setup(options, Extensions);
    return options;
  }

  void Attach(int fd) {
    Controller.SetOnSendData([fd](const Bytes& data) { SendAll(fd, data); });
    Controller.SetOnReceiveData([fd](uint8_t* data, int offset, int count) {
      return static_cast<int>(recv(fd, data + offset, static_cast<size_t>(count), 0));
    });
  }

  // The server's page for "GET /" (s_server -www describes the session in it).
  std::string Fetch(int fd) {
    Attach(fd);
    return Get();
  }

  // The handshake and the page over the callbacks already set.
  std::string Get() {
    Controller.Connect();
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    Controller.WriteData(reinterpret_cast<const uint8_t*>(request.data()), 0, static_cast<int>(request.size()));
    std::string page;
    char buffer[4096];
    try {
      for (int i = 0; i < 1000; ++i) {
        const int n = Controller.ReadData(reinterpret_cast<uint8_t*>(buffer), 0, sizeof buffer);
        page.append(buffer, static_cast<size_t>(n));
      }
    } catch (const EHvError& e) {
      if (e.ErrorCode() != THvErrorCode::seSocketClosed) throw;
    }
    return page;
  }

  TTLSHelloExtensions Extensions;
  THvSSLOptions Options;
  TSecureController Controller;
};

// The error a handshake ends with when the server's side is `flight` (then the transport closes).
THvErrorCode HandshakeErrorOn(const Bytes& flight, const TClientSession::TSetup& setup = {}) {
  TClientSession session({}, setup);
  size_t at = 0;
  session.Controller.SetOnSendData([](const Bytes&) {});
  session.Controller.SetOnReceiveData([&](uint8_t* data, int offset, int count) {
    const size_t n = std::min(flight.size() - at, static_cast<size_t>(count));
    std::copy_n(flight.begin() + static_cast<ptrdiff_t>(at), n, data + offset);
    at += n;
    return static_cast<int>(n);
  });
  try {
    session.Controller.Connect();
  } catch (const EHvError& e) {
    return e.ErrorCode();
  }
  return THvErrorCode::seSuccess;
}

class TlsHandshakePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.Valid());
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
               Dir.File("key.pem") + " -out " + Dir.File("cert.pem"));
  }

  // Fetches the page from a server started with `extra`; the session's text, or the error.
  std::string FetchFrom(const std::vector<std::string>& extra, const THvSSLCipherAlgorithms& suites = {},
                        const TClientSession::TSetup& setup = {}) {
    SServer server(Dir, extra);
    const int fd = server.Connect();
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    TClientSession session(suites, setup);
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
                          "ECDHE-RSA-AES256-SHA384",     "DHE-RSA-AES128-GCM-SHA256",   "DHE-RSA-AES256-GCM-SHA384",
                          "DHE-RSA-AES256-SHA256",       "DHE-RSA-AES128-SHA",          "AES128-GCM-SHA256",
                          "AES256-SHA256",               "ECDHE-RSA-AES128-SHA",        "AES256-SHA"};
  for (const char* suite : suites) {
    const std::string page = FetchFrom({"-tls1_2", "-cipher", suite});
    // s_server names the suite's first protocol in "New, ..."; the session's is under "Protocol".
    EXPECT_NE(page.find(std::string("Cipher is ") + suite + "\n"), std::string::npos) << suite << "\n" << page;
    EXPECT_NE(page.find("Protocol  : TLSv1.2"), std::string::npos) << suite;
  }
}

// One write of 40,000 bytes: three application records (16,384 + 16,384 + 7,232 bytes of
// data) handed to the transport in one send.
TEST_F(TlsHandshakePeer, ALargeWriteIsThreeRecordsInOneSend) {
  SServer server(Dir, {});
  const int fd = server.Connect();
  ASSERT_GE(fd, 0);
  TClientSession session;
  session.Attach(fd);
  session.Controller.Connect();
  std::vector<Bytes> sends;
  session.Controller.SetOnSendData([&](const Bytes& data) { sends.push_back(data); });
  const Bytes data(40000, 'a');
  EXPECT_EQ(session.Controller.WriteData(data.data(), 0, static_cast<int>(data.size())), 40000);
  ASSERT_EQ(sends.size(), 1u);
  const Bytes& sent = sends[0];
  size_t at = 0, records = 0;
  while (at + 5 <= sent.size()) {
    EXPECT_EQ(sent[at], 23);  // application data
    at += 5 + (sent[at + 3] << 8 | sent[at + 4]);
    ++records;
  }
  EXPECT_EQ(at, sent.size());
  EXPECT_EQ(records, 3u);
  close(fd);
}

TEST_F(TlsHandshakePeer, ServerWithDefaultSettingsAndCurves) {
  for (const char* curve : {"P-256", "P-384"}) {
    const std::string page = FetchFrom({"-curves", curve});
    EXPECT_NE(page.find("TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"), std::string::npos) << curve << page;
  }
}

// A handshake message of `type` wrapped in a plaintext record.
Bytes HandshakeRecord(uint8_t type, const Bytes& body) {
  const size_t n = body.size();
  Bytes record{22, 3, 3, static_cast<uint8_t>((n + 4) >> 8), static_cast<uint8_t>(n + 4), type,
               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  record.reserve(record.size() + n);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

Bytes ServerHelloRecord(uint16_t suite, uint8_t compression, const Bytes& extensions);

// The server's flight up to its key exchange: ServerHello with `suite`, the test certificate,
// then ServerKeyExchange `params` (the signature is never reached).
Bytes FlightUpToKeyExchange(const ScratchDir& dir, uint16_t suite, const Bytes& params) {
  RunCommand("openssl x509 -in " + dir.File("cert.pem") + " -outform DER -out " + dir.File("cert.der"));
  const Bytes der = dir.Read("cert.der");
  const auto length24 = [](size_t n) {
    return Bytes{static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  };
  Bytes certificates;
  certificates.reserve(der.size() + 6);
  for (const Bytes& part : {length24(der.size() + 3), length24(der.size()), der})
    certificates.insert(certificates.end(), part.begin(), part.end());
  Bytes flight = ServerHelloRecord(suite, 0, {});
  for (const Bytes& record : {HandshakeRecord(11, certificates), HandshakeRecord(12, params)})
    flight.insert(flight.end(), record.begin(), record.end());
  return flight;
}

TEST_F(TlsHandshakePeer, WeakDiffieHellmanPrimesAreRefused) {
  // OpenSSL will not serve a group this small, so the server's flight is written here:
  // a DHE suite, the test certificate, then a 512-bit prime (refused before the signature is read).
  // p: 64 bytes (512 bits, odd), g = 2, Ys = 5.
  Bytes params(2 + 64 + 6, 0x11);
  params[0] = 0;
  params[1] = 64;
  params[2] = 0x80;
  params[65] = 0x13;
  const uint8_t rest[] = {0, 1, 2, 0, 1, 5};
  std::copy(std::begin(rest), std::end(rest), params.begin() + 66);
  EXPECT_EQ(HandshakeErrorOn(FlightUpToKeyExchange(Dir, 0x009E, params)), THvErrorCode::seErrorDiffieHelmanKeyLength);
}

// An ECDHE key exchange on a curve the client did not list (a binary one: sect571r1, 14) is
// refused before its point is read; so is any binary curve when the client sent no list.
TEST_F(TlsHandshakePeer, UnlistedAndBinaryCurvesAreRefused) {
  const Bytes params{3, 0, 14, 1, 4};
  EXPECT_EQ(HandshakeErrorOn(FlightUpToKeyExchange(Dir, 0xC02F, params)), THvErrorCode::seInvalidEllipticCurveName);
  const auto withoutCurves = [](THvSSLOptions& options, TTLSHelloExtensions& extensions) {
    UpdateEllipticCurveExtensions(extensions, {THvSSLCipherAlgorithm::caRSA_AES_128_GCM_SHA256}, options.Protocols);
    options.TrustServerCertificate = true;
  };
  EXPECT_EQ(HandshakeErrorOn(FlightUpToKeyExchange(Dir, 0xC02F, params), withoutCurves),
            THvErrorCode::seInvalidEllipticCurveName);
}

TEST_F(TlsHandshakePeer, OptionalClientCertificateRequest) {
  const std::string page = FetchFrom({"-tls1_2", "-verify", "1"});
  EXPECT_NE(page.find("TLSv1.2, Cipher is"), std::string::npos) << page;
}

// The server's fatal alert (a lone 7-byte record when it refuses the hello) is the error,
// with its description, not the closed socket that follows it. A handshake_failure in answer
// to the hello says that the server took none of the suites or groups, and why either may
// be: a server whose only certificate is ECDSA (every suite of the client is an RSA one)
// answers so, and so does an RSA server whose only curve is X25519 or X448.
TEST_F(TlsHandshakePeer, ServerAlertNamesTheRefusal) {
  RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost "
             "-keyout " + Dir.File("ec.key") + " -out " + Dir.File("ec.pem"));
  const std::string handshakeFailure = "error " + std::to_string(static_cast<int>(THvErrorCode::seFailureAlert)) +
                                       " The other side has sent a failure alert: [40]";
  const std::string noSuite =
      handshakeFailure +
      ": the server accepted none of the driver's suites or groups: every suite needs an RSA server key, and the "
      "elliptic-curve key exchanges take the secp curves (P-256, P-384, P-521), not X25519 or X448 (a server whose "
      "only certificate has an ECDSA key, or that offers only those curves, accepts none)";
  const struct {
    std::vector<std::string> server;
    THvSSLCipherAlgorithms suites;
    std::string expected;
  } cases[] = {
      // The server only has a Camellia suite, which the client never offers.
      {{"-tls1_2", "-cipher", "CAMELLIA128-SHA"}, {}, noSuite},
      // Only an RSA suite offered by the client, so an ECDHE-only server cannot agree either.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, {THvSSLCipherAlgorithm::caRSA_AES_128_GCM_SHA256},
       noSuite},
      // The server's only certificate is ECDSA, whatever versions and suites it would speak.
      {{"-cert", Dir.File("ec.pem"), "-key", Dir.File("ec.key")}, {}, noSuite},
      // An RSA server whose ECDHE suites take only a curve the client does not offer.
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "X25519"}, {}, noSuite},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "X448"}, {}, noSuite},
      // The server insists on a client certificate, and the client has none: refused after the client's flight.
      {{"-tls1_2", "-Verify", "1"}, {}, handshakeFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(FetchFrom(c.server, c.suites), c.expected) << c.server.back();
}

// The server's records as the client receives them, with one alert record of its own put in
// after the first `After` of them (in clear: the server has not switched to its keys yet).
struct TAlertInjector {
  int Fd;
  int After;
  Bytes Alert;  // level, description
  Bytes Pending{};
  int Seen = 0;
  bool Injected = false;

  bool ReadExactly(uint8_t* data, size_t count) const {
    while (count > 0) {
      const ssize_t n = recv(Fd, data, count, 0);
      if (n <= 0) return false;
      data += n;
      count -= static_cast<size_t>(n);
    }
    return true;
  }
  bool NextRecord() {
    Pending.assign(5, 0);
    if (!ReadExactly(Pending.data(), 5)) return false;
    Pending.resize(5 + (Pending[3] << 8 | Pending[4]));
    ++Seen;
    return ReadExactly(Pending.data() + 5, Pending.size() - 5);
  }
  int Receive(uint8_t* data, int offset, int count) {
    if (Pending.empty() && !Injected) {
      if (Seen == After) {
        Pending = {21, 3, 3, 0, 2, Alert[0], Alert[1]};
        Injected = true;
      } else if (!NextRecord()) {
        return 0;
      }
    }
    if (Pending.empty()) return static_cast<int>(recv(Fd, data + offset, static_cast<size_t>(count), 0));
    const size_t n = std::min(Pending.size(), static_cast<size_t>(count));
    std::copy_n(Pending.begin(), n, data + offset);
    Pending.erase(Pending.begin(), Pending.begin() + static_cast<ptrdiff_t>(n));
    return static_cast<int>(n);
  }
};

// A warning alert in the middle of the server's flight (before its ServerHello, after it,
// after its certificate) changes nothing: the handshake goes on and the page arrives. A
// fatal one at the same place ends the handshake with its description.
TEST_F(TlsHandshakePeer, WarningAlertsDuringTheHandshakeAreIgnored) {
  const uint8_t unrecognizedName = 112, noRenegotiation = 100;
  const struct {
    int After;
    uint8_t Level, Description;
    const char* Expected;
  } cases[] = {
      {0, 1, unrecognizedName, "Cipher is"},
      {1, 1, unrecognizedName, "Cipher is"},
      {2, 1, noRenegotiation, "Cipher is"},
      {1, 2, unrecognizedName, "The other side has sent a failure alert: [112]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("after record " + std::to_string(c.After) + ", level " + std::to_string(c.Level));
    SServer server(Dir, {"-tls1_2"});
    const int fd = server.Connect();
    ASSERT_GE(fd, 0);
    TClientSession session;
    session.Attach(fd);
    TAlertInjector injector{fd, c.After, {c.Level, c.Description}};
    session.Controller.SetOnReceiveData(
        [&](uint8_t* data, int offset, int count) { return injector.Receive(data, offset, count); });
    std::string page;
    try {
      page = session.Get();
    } catch (const EHvError& e) {
      page = e.what();
    }
    close(fd);
    EXPECT_TRUE(injector.Injected);
    EXPECT_NE(page.find(c.Expected), std::string::npos) << page;
  }
}

// A test CA and server certificates it signs (names in the subject alternative name).
class TlsCertificateCheck : public TlsHandshakePeer {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.Valid());
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout " + Dir.File("ca.key") +
               " -out " + Dir.File("ca.pem"));
    Issue("good", "DNS:db.example.test,IP:127.0.0.1");
    RunCommand("cp " + Dir.File("good.pem") + " " + Dir.File("cert.pem") + " && cp " + Dir.File("good.key") + " " +
               Dir.File("key.pem"));
    Ca.ImportFrom(Dir.File("ca.pem"));
  }
  // `subject` is a shell word ("/CN=server", or a command substitution making one).
  void Issue(const std::string& name, const std::string& altNames, int bits = 2048,
             const std::string& subject = "/CN=server") {
    Dir.Write(name + ".ext", "subjectAltName=" + altNames + "\n");
    RunCommand("openssl req -newkey rsa:" + std::to_string(bits) + " -nodes -utf8 -subj " + subject + " -keyout " +
               Dir.File(name + ".key") + " -out " + Dir.File(name + ".csr"));
    RunCommand("openssl x509 -req -in " + Dir.File(name + ".csr") + " -CA " + Dir.File("ca.pem") + " -CAkey " +
               Dir.File("ca.key") + " -CAcreateserial -days 2 -extfile " + Dir.File(name + ".ext") + " -out " +
               Dir.File(name + ".pem"));
  }
  // A session that checks the certificate (Encrypt=yes, TrustServerCertificate=no) for `host`.
  TClientSession::TSetup Checking(const std::string& host, THvCertificate* anchor) {
    return [host, anchor](THvSSLOptions& options, TTLSHelloExtensions& extensions) {
      options.CACertificate = anchor;
      extensions.Emplace<TTLSServerNameExtension>()->ServerNames.push_back(W(host));
    };
  }
  std::string With(const std::string& name, const TClientSession::TSetup& setup,
                   std::vector<std::string> extra = {"-tls1_2"}) {
    extra.insert(extra.end(), {"-cert", Dir.File(name + ".pem"), "-key", Dir.File(name + ".key")});
    return FetchFrom(extra, {}, setup);
  }
  static std::string ErrorOf(THvErrorCode code) { return "error " + std::to_string(static_cast<int>(code)) + " "; }

  THvCertificate Ca;
};

TEST_F(TlsCertificateCheck, TrustedChainAndHostNames) {
  for (const char* host : {"db.example.test", "DB.Example.TEST", "127.0.0.1"})
    EXPECT_NE(With("good", Checking(host, &Ca)).find("Cipher is"), std::string::npos) << host;
}

TEST_F(TlsCertificateCheck, RefusalsNameTheReason) {
  EXPECT_EQ(With("good", Checking("other.example.test", &Ca)).rfind(ErrorOf(THvErrorCode::seInvalidSubjectName), 0),
            0u);
  EXPECT_EQ(With("good", Checking("127.0.0.2", &Ca)).rfind(ErrorOf(THvErrorCode::seInvalidSubjectName), 0), 0u);
  // No anchor given and the test CA in no store.
  EXPECT_EQ(With("good", Checking("db.example.test", nullptr)).rfind(ErrorOf(THvErrorCode::seCertNotTrusted), 0),
            0u);
  // A signature that does not verify: the certificate's last byte changed.
  RunCommand("openssl x509 -in " + Dir.File("good.pem") + " -outform DER -out " + Dir.File("bad.der"));
  Bytes der = Dir.Read("bad.der");
  der.back() ^= 1;
  Dir.Write("bad.der", der);
  RunCommand("openssl x509 -inform DER -in " + Dir.File("bad.der") + " -out " + Dir.File("bad.pem"));
  RunCommand("cp " + Dir.File("good.key") + " " + Dir.File("bad.key"));
  EXPECT_EQ(With("bad", Checking("db.example.test", &Ca)).rfind(ErrorOf(THvErrorCode::seCertSignatureNotValid), 0),
            0u);
  // A 512-bit RSA key (the server needs security level 0 to use it).
  Issue("weak", "DNS:db.example.test", 512);
  EXPECT_EQ(With("weak", Checking("db.example.test", &Ca), {"-tls1_2", "-cipher", "ALL:@SECLEVEL=0"})
                .rfind(ErrorOf(THvErrorCode::seErrorPublicKeyLength), 0),
            0u);
}

// A refusal goes on with what was compared: the host name and the
// certificate's names, or the certificate, its issuer and the trust file.
// Names from the server are shown on one line: a control character as '?',
// a long subject cut.
TEST_F(TlsCertificateCheck, RefusalsNameWhatWasCompared) {
  EXPECT_EQ(With("good", Checking("other.example.test", &Ca)),
            ErrorOf(THvErrorCode::seInvalidSubjectName) +
                "The certificate subject name is not complies the server DNS name: the host name "
                "'other.example.test' is none of the names of the certificate 'CN=server' (alternative names: "
                "'db.example.test', '127.0.0.1'); connect by one of its names");
  // A long name without a common name is cut (one with a common name is shown by it alone).
  const std::string x60(60, 'x');
  Issue("odd", "DNS:db.example.test", 2048,
        "\"$(printf '/OU=evil\\nline/OU=%s/OU=%s/OU=%s/OU=%s' " + x60 + " " + x60 + " " + x60 + " " + x60 + ")\"");
  std::string refusal = With("odd", Checking("other.example.test", &Ca));
  EXPECT_EQ(refusal.find_first_of("\r\n"), std::string::npos) << refusal;
  // The subject keeps the widest start that fits: the refusal is then exactly as long as a
  // refusal may be (one character more of the subject would not fit).
  const std::string head = "The certificate subject name is not complies the server DNS name: the host name "
                           "'other.example.test' is none of the names of the certificate '",
                    tail = "...' (alternative names: 'db.example.test'); connect by one of its names";
  const std::string subject = "OU=evil?line, OU=" + x60 + ", OU=" + x60 + ", OU=" + x60 + ", OU=" + x60;
  const size_t kept = LongestOwnMessage - head.size() - tail.size();
  ASSERT_LT(kept, subject.size());
  EXPECT_EQ(refusal, ErrorOf(THvErrorCode::seInvalidSubjectName) + head + subject.substr(0, kept) + tail);
  Issue("odd", "DNS:db.example.test", 2048,
        "\"$(printf '/CN=evil\\nline/OU=%s/OU=%s/OU=%s/OU=%s' " + x60 + " " + x60 + " " + x60 + " " + x60 + ")\"");
  refusal = With("odd", Checking("other.example.test", &Ca));
  EXPECT_NE(refusal.find("of the certificate 'CN=evil?line' (alternative names: 'db.example.test')"),
            std::string::npos)
      << refusal;
  // Without an anchor: the issuer and the trust file.
  const char* old = getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", Dir.File("good.pem").c_str(), 1);
  const std::string untrusted = With("good", Checking("db.example.test", nullptr));
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(untrusted, ErrorOf(THvErrorCode::seCertNotTrusted) +
                           "The certificate is not trusted by the trust provider: the certificate 'CN=server' was "
                           "issued by 'CN=TestCA', and the server sent no certificate for that CA (it sent "
                           "'CN=server') nor is it in the trust file '" + Dir.File("good.pem") +
                           "' (SSL_CERT_FILE); put that CA's certificate into a trust file SSL_CERT_FILE names or, if "
                           "that CA is not a root, have the server send it too");
}

// The refusals for a certificate outside its validity period, one signed by
// a certificate that is no CA, a signature that does not verify and one over
// a digest refused (MD5) name the certificate, its issuer and the host (and
// the dates of the one out of date, the digest of the refused signature or
// the key it does not verify with), whether the CA comes with the connection
// or, the certificate sent alone, from the trust file.
TEST_F(TlsCertificateCheck, RefusalsNameTheCertificateAndTheHost) {
  // Valid to the day before it became valid: valid at no time.
  RunCommand("openssl x509 -req -in " + Dir.File("good.csr") + " -CA " + Dir.File("ca.pem") + " -CAkey " +
             Dir.File("ca.key") + " -CAcreateserial -days -1 -extfile " + Dir.File("good.ext") + " -out " +
             Dir.File("expired.pem") + " && cp " + Dir.File("good.key") + " " + Dir.File("expired.key"));
  const auto utc = [&](const std::string& which) {  // openssl's "2026-12-16 17:32:24Z" as "... UTC"
    std::string line = RunText("openssl x509 -noout -dateopt iso_8601 -" + which + " -in " + Dir.File("expired.pem"));
    line = line.substr(line.find('=') + 1);
    return line.substr(0, line.find('Z')) + " UTC";
  };
  // A certificate the CA marked as no CA issues the server's.
  Dir.Write("leafca.ext", "basicConstraints=CA:FALSE\n");
  RunCommand("openssl req -newkey rsa:2048 -nodes -subj /CN=NotCA -keyout " + Dir.File("notca.key") + " -out " +
             Dir.File("notca.csr") + " && openssl x509 -req -in " + Dir.File("notca.csr") + " -CA " +
             Dir.File("ca.pem") + " -CAkey " + Dir.File("ca.key") + " -CAcreateserial -days 2 -extfile " +
             Dir.File("leafca.ext") + " -out " + Dir.File("notca.pem"));
  RunCommand("openssl x509 -req -in " + Dir.File("good.csr") + " -CA " + Dir.File("notca.pem") + " -CAkey " +
             Dir.File("notca.key") + " -CAcreateserial -days 2 -extfile " + Dir.File("good.ext") + " -out " +
             Dir.File("undernotca.pem") + " && cp " + Dir.File("good.key") + " " + Dir.File("undernotca.key"));
  // The signature's last byte changed.
  Bytes der = RunCommand("openssl x509 -in " + Dir.File("good.pem") + " -outform DER");
  der.back() ^= 1;
  Dir.Write("bad.der", der);
  RunCommand("openssl x509 -inform DER -in " + Dir.File("bad.der") + " -out " + Dir.File("bad.pem") + " && cp " +
             Dir.File("good.key") + " " + Dir.File("bad.key"));
  // Signed by the CA over MD5 (s_server serves it only at security level 0).
  RunCommand("openssl x509 -req -md5 -in " + Dir.File("good.csr") + " -CA " + Dir.File("ca.pem") + " -CAkey " +
             Dir.File("ca.key") + " -CAcreateserial -days 2 -extfile " + Dir.File("good.ext") + " -out " +
             Dir.File("md5.pem") + " && cp " + Dir.File("good.key") + " " + Dir.File("md5.key"));
  const std::string host = "(host 'db.example.test')";
  // s_server sends its certificate alone only when it has no trust file to build a chain from.
  const std::vector<std::string> alone = {"-no-CAfile", "-no-CApath", "-no-CAstore"};
  const std::string md5 = ErrorOf(THvErrorCode::seCertSignatureNotValid) +
                          "The certificate signature is not valid: the signature of the certificate 'CN=server' "
                          "issued by 'CN=TestCA' " + host + " is made over MD5, a digest refused because colliding "
                          "data can be made for it; have the certificate signed over SHA-256 or a stronger digest";
  const struct {
    std::string Name;
    std::vector<std::string> Server;  // s_server's arguments beside -tls1_2 and the certificate
    std::string Expected;
    THvCertificate* Anchor = nullptr;  // the connection's CA; none: the trust file's
  } cases[] = {
      {"expired", {}, ErrorOf(THvErrorCode::seCertNotValidityPeriod) +
                          "The certificate is not within its validity period: the certificate 'CN=server' issued by "
                          "'CN=TestCA' " + host + " is valid from " + utc("startdate") + " to " + utc("enddate") +
                          ", and it is now ", &Ca},
      {"undernotca", {"-cert_chain", Dir.File("notca.pem")},
       ErrorOf(THvErrorCode::seCertCANotValid) +
           "The basic constraints of the certificate are not valid, or they are missing: the certificate "
           "'CN=server' " + host + " was signed by 'CN=NotCA', which is not a CA: its basic constraints do not "
           "mark it as one", &Ca},
      {"bad", {}, ErrorOf(THvErrorCode::seCertSignatureNotValid) +
                      "The certificate signature is not valid: the signature of the certificate 'CN=server' issued "
                      "by 'CN=TestCA' " + host + " does not verify with the key of 'CN=TestCA'", &Ca},
      {"bad", alone, ErrorOf(THvErrorCode::seCertSignatureNotValid) +
                         "The certificate signature is not valid: the signature of the certificate 'CN=server' "
                         "issued by 'CN=TestCA' " + host + " does not verify with the key of the trusted CA "
                         "'CN=TestCA'"},
      {"md5", {"-cipher", "DEFAULT@SECLEVEL=0"}, md5, &Ca},
      {"md5", {"-cipher", "DEFAULT@SECLEVEL=0", alone[0], alone[1], alone[2]}, md5},
  };
  const char* old = getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", Dir.File("ca.pem").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name + (c.Anchor ? " with the CA given" : " alone, the CA in the trust file"));
    std::vector<std::string> extra = {"-tls1_2"};
    extra.insert(extra.end(), c.Server.begin(), c.Server.end());
    const std::string refusal = With(c.Name, Checking("db.example.test", c.Anchor), extra);
    EXPECT_EQ(refusal.substr(0, c.Expected.size()), c.Expected) << refusal;
  }
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

// A server that sends its own certificate and the root but not the CA
// between them is refused naming that CA as the one it did not send (the
// root is in the trust file); with the CA sent too it is accepted.
TEST_F(TlsCertificateCheck, AMissingIntermediateIsNamed) {
  Dir.Write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
  RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestRoot -keyout " + Dir.File("root.key") +
             " -out " + Dir.File("root.pem"));
  RunCommand("openssl req -newkey rsa:2048 -nodes -subj /CN=TestIntermediate -keyout " + Dir.File("inter.key") +
             " -out " + Dir.File("inter.csr") + " && openssl x509 -req -in " + Dir.File("inter.csr") + " -CA " +
             Dir.File("root.pem") + " -CAkey " + Dir.File("root.key") + " -CAcreateserial -days 2 -extfile " +
             Dir.File("ca.ext") + " -out " + Dir.File("inter.pem"));
  RunCommand("openssl x509 -req -in " + Dir.File("good.csr") + " -CA " + Dir.File("inter.pem") + " -CAkey " +
             Dir.File("inter.key") + " -CAcreateserial -days 2 -extfile " + Dir.File("good.ext") + " -out " +
             Dir.File("leaf.pem") + " && cp " + Dir.File("good.key") + " " + Dir.File("leaf.key"));
  RunCommand("cat " + Dir.File("inter.pem") + " " + Dir.File("root.pem") + " > " + Dir.File("full.pem"));
  const char* old = getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", Dir.File("root.pem").c_str(), 1);
  const std::string refused = With("leaf", Checking("db.example.test", nullptr),
                                   {"-tls1_2", "-cert_chain", Dir.File("root.pem")});
  const std::string accepted = With("leaf", Checking("db.example.test", nullptr),
                                    {"-tls1_2", "-cert_chain", Dir.File("full.pem")});
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(refused, ErrorOf(THvErrorCode::seCertNotTrusted) +
                         "The certificate is not trusted by the trust provider: the certificate 'CN=server' was "
                         "issued by 'CN=TestIntermediate', and the server sent no certificate for that CA (it sent "
                         "'CN=server', 'CN=TestRoot') nor is it in the trust file '" +
                         Dir.File("root.pem") +
                         "' (SSL_CERT_FILE); put that CA's certificate into a trust file SSL_CERT_FILE names or, if "
                         "that CA is not a root, have the server send it too");
  EXPECT_NE(accepted.find("Cipher is"), std::string::npos) << accepted;
}

// Every refusal keeps within the longest text a diagnostic carries whole
// (less room for the HTTP tunnel's lead-in), and ends with the way on, however long what it names: certificates with
// names as long as their fields allow, many alternative names, many
// certificates sent, a long host name and a long trust file path, and the
// longest setting that skips the validation.
TEST_F(TlsCertificateCheck, EveryRefusalKeepsWithinADiagnostic) {
  const std::string field(60, 'n'), region(120, 'r');
  const auto subject = [&](const std::string& name) {
    return "'/C=US/ST=" + region + "/L=" + region + "/O=" + field + "/OU=" + field + "/OU=" + field + "/CN=" + name +
           field.substr(name.size()) + "'";
  };
  Dir.Write("long-ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n");
  std::string names = "DNS:" + std::string(60, 'a') + ".example.test";
  for (int i = 0; i < 12; ++i) names += ",DNS:host" + std::to_string(i) + std::string(50, 'h') + ".example.test";
  Dir.Write("long-leaf.ext", "subjectAltName=" + names + "\n");
  RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj " + subject("root") + " -keyout " +
             Dir.File("long-root.key") + " -out " + Dir.File("long-root.pem"));
  const auto issue = [&](const std::string& name, const std::string& by, const std::string& ext) {
    RunCommand("openssl req -newkey rsa:2048 -nodes -subj " + subject(name) + " -keyout " +
               Dir.File("long-" + name + ".key") + " -out " + Dir.File("long-" + name + ".csr") +
               " && openssl x509 -req -in " + Dir.File("long-" + name + ".csr") + " -CA " +
               Dir.File("long-" + by + ".pem") + " -CAkey " + Dir.File("long-" + by + ".key") +
               " -CAcreateserial -days 2 -extfile " + Dir.File("long-" + ext + ".ext") + " -out " +
               Dir.File("long-" + name + ".pem"));
  };
  issue("inter", "root", "ca");
  issue("leaf", "inter", "leaf");
  // A CA whose name constraints list many long names, none of the leaf's.
  std::string subtrees = "permitted;DNS:" + std::string(60, 'p') + ".example.test";
  for (int i = 0; i < 8; ++i)
    subtrees += ",excluded;DNS:x" + std::to_string(i) + std::string(58, 'x') + ".example.test";
  Dir.Write("long-nc.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\nnameConstraints=critical," +
                               subtrees + "\n");
  issue("ncinter", "root", "nc");
  issue("ncleaf", "ncinter", "leaf");
  for (int i = 0; i < 5; ++i) issue("other" + std::to_string(i), "root", "ca");
  std::vector<std::unique_ptr<THvCertificate>> certificates;
  const auto load = [&](const std::string& name) {
    certificates.push_back(std::make_unique<THvCertificate>());
    certificates.back()->ImportFrom(Dir.File("long-" + name + ".pem"));
    return certificates.back().get();
  };
  THvCertificate *leaf = load("leaf"), *inter = load("inter"), *root = load("root");
  THvCertificate *ncLeaf = load("ncleaf"), *ncInter = load("ncinter");
  std::vector<THvCertificate*> withOthers = {leaf};
  for (int i = 0; i < 5; ++i) withOthers.push_back(load("other" + std::to_string(i)));
  withOthers.push_back(root);
  const std::string folder = Dir.File(std::string(200, 'f'));
  RunCommand("mkdir -p " + folder + " && cp " + Dir.File("ca.pem") + " " + folder + "/trusted-certificates.pem");
  const std::string trustFile = folder + "/trusted-certificates.pem", missing = folder + "/missing.pem";
  // In trust files of their own: a root that is no CA, which signed a certificate, and a copy
  // of the root whose own signature is spoiled.
  Dir.Write("long-noca.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n");
  RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj " + subject("noca") + " -keyout " +
             Dir.File("long-noca.key") + " -out " + Dir.File("long-noca.pem") + " -addext basicConstraints=CA:FALSE " +
             "-addext keyUsage=digitalSignature && cp " + Dir.File("long-noca.pem") + " " + folder + "/noca.pem");
  issue("undernoca", "noca", "leaf");
  THvCertificate* underNoCa = load("undernoca");
  Bytes der = RunCommand("openssl x509 -in " + Dir.File("long-root.pem") + " -outform DER");
  der.back() ^= 1;
  Dir.Write("long-spoiled.der", der);
  RunCommand("openssl x509 -inform DER -in " + Dir.File("long-spoiled.der") + " -out " + folder + "/spoiled.pem");
  const std::string host(200, 'h');
  const char* old = getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  THvSSLOptions options({THvSSLProtocol::spTls12});
  // As the HTTP tunnel has them: its setting, and room left for its lead-in
  // ("Cannot establish HTTP connection: ").
  options.SkipValidationSetting = "Http Trust Server Certificate=yes";
  options.LongestRefusal = LongestOwnMessage - 34;
  const struct {
    const char* Name;
    THvCertificateStatus Finding;
    std::vector<THvCertificate*> Chain;
    std::string TrustFile, Says;
  } cases[] = {
      {"CA between not sent, others sent", THvCertificateStatus::csUntrustedRoot, withOthers, trustFile,
       "and the server sent no certificate for that CA (it sent "},
      {"own certificate alone", THvCertificateStatus::csUntrustedRoot, {leaf}, trustFile,
       "and the server sent no certificate for that CA (it sent "},
      {"whole chain, root untrusted", THvCertificateStatus::csUntrustedRoot, {leaf, inter, root}, trustFile,
       "none of the CAs of the trust file '..."},
      {"trust file unreadable", THvCertificateStatus::csUntrustedRoot, {leaf}, missing, "cannot be read"},
      {"host name", THvCertificateStatus::csInvalidSubjectName, {leaf, inter, root}, trustFile, "alternative names"},
      {"signature", THvCertificateStatus::csInvalidSignature, {leaf, inter, root}, trustFile, "the certificate '"},
      {"signature of the certificate sent alone", THvCertificateStatus::csInvalidSignature, {leaf}, trustFile,
       "does not verify with the key of the trusted CA '"},
      {"issuer", THvCertificateStatus::csIssuerNotEqualSubject, {leaf, inter, root}, trustFile, "the certificate '"},
      {"key usage", THvCertificateStatus::csInvalidKeyUsage, {leaf, inter, root}, trustFile, "the certificate '"},
      {"constraints", THvCertificateStatus::csInvalidBasicConstraints, {leaf, inter, root}, trustFile, "CAs above"},
      {"a signer from the trust file that is no CA", THvCertificateStatus::csInvalidKeyUsage, {underNoCa},
       folder + "/noca.pem", "' (SSL_CERT_FILE), which is not a CA: its basic constraints do not mark it as one"},
      {"a spoiled copy of the root in the trust file", THvCertificateStatus::csInvalidSignature, {root},
       folder + "/spoiled.pem", "does not verify with its own key"},
      {"name constraints", THvCertificateStatus::csInvalidNameConstraints, {ncLeaf, ncInter, root}, trustFile,
       "is outside the names its CA '"},
      {"validity", THvCertificateStatus::csExpired, {leaf, inter, root}, trustFile, "is valid from"},
      {"other", THvCertificateStatus::csOtherError, {leaf, inter, root}, trustFile, "the certificate '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    setenv("SSL_CERT_FILE", c.TrustFile.c_str(), 1);
    std::string refusal = "none";
    try {
      TServerCertificateCheck::RaiseFirstError(StatusBit(c.Finding), options, c.Chain, host,
                                               THvKeyUsageFlag::kfDigitalSignature);
    } catch (const EHvError& e) {
      refusal = e.what();
    }
    EXPECT_LE(refusal.size(), options.LongestRefusal) << refusal;
    EXPECT_TRUE(refusal.ends_with("Http Trust Server Certificate=yes skips the validation")) << refusal;
    EXPECT_NE(refusal.find(c.Says), std::string::npos) << refusal;
  }
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

TEST_F(TlsCertificateCheck, TrustGivenAcceptsAnUntrustedChain) {
  const auto trusting = [](THvSSLOptions& options, TTLSHelloExtensions& extensions) {
    options.TrustServerCertificate = true;
    extensions.Emplace<TTLSServerNameExtension>()->ServerNames.push_back(W("other.example.test"));
  };
  EXPECT_NE(With("good", trusting).find("Cipher is"), std::string::npos);
}

TEST_F(TlsCertificateCheck, CaNamedBySslCertFileIsTrusted) {
  const char* old = getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", Dir.File("ca.pem").c_str(), 1);
  const std::string page = With("good", Checking("db.example.test", nullptr));
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  EXPECT_NE(page.find("Cipher is"), std::string::npos) << page;
}

TEST(TlsHostNames, Rfc6125Patterns) {
  struct Case {
    const char* Pattern;
    const char* Host;
    bool Match;
  } cases[] = {
      {"db.example.test", "db.example.test", true},   {"DB.example.test", "db.EXAMPLE.test", true},
      {"*.example.test", "db.example.test", true},    {"*.example.test", "a.db.example.test", false},
      {"*.example.test", "example.test", false},      {"*.test", "example.test", false},
      {"d*.example.test", "db.example.test", false},  {"db.*.test", "db.example.test", false},
      {"db.example.test", "db.example.test.x", false}, {"", "db.example.test", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TServerCertificateCheck::MatchesDnsName(c.Pattern, c.Host), c.Match) << c.Pattern << " " << c.Host;
}

TEST(TlsSecureController, PreconditionsAndSocketClosed) {
  THvSSLOptions none({});
  none.AllowedCipherAlgorithms = {THvSSLCipherAlgorithm::caRSA_AES_128_GCM_SHA256};
  try {
    TSecureController controller(none);
    ADD_FAILURE();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seNormalConnectionIsNotSupported);
  }
  THvSSLOptions noSuites({THvSSLProtocol::spTls12});
  try {
    TSecureController controller(noSuites);
    ADD_FAILURE();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidCipherAlgorithm);
  }
  TClientSession session;
  try {
    session.Controller.Connect();  // no callbacks
    ADD_FAILURE();
  } catch (const EHvError& e) {
    EXPECT_EQ(e.ErrorCode(), THvErrorCode::seInvalidInputArgs);
  }
  EXPECT_EQ(HandshakeErrorOn({}), THvErrorCode::seSocketClosed);
}

TEST(TlsSecureController, LargeWriteIsThreeRecordsInOneSend) {
  TClientSession session;
  std::vector<Bytes> sends;
  session.Controller.SetOnSendData([&](const Bytes& data) { sends.push_back(data); });
  const Bytes data(40000, 0x5A);
  EXPECT_EQ(session.Controller.WriteData(data.data(), 0, 40000), 40000);
  ASSERT_EQ(sends.size(), 1u);
  // Before the handshake the records are plain: headers at 0, 16389 and 32778.
  const Bytes& out = sends[0];
  ASSERT_EQ(out.size(), 40000u + 3 * 5);
  const auto length = [&](size_t at) { return out[at + 3] << 8 | out[at + 4]; };
  EXPECT_EQ(length(0), 16384);
  EXPECT_EQ(length(16389), 16384);
  EXPECT_EQ(length(32778), 7232);
}

TEST(TlsHandshakeSuites, NeitherRc4NorExportIsOffered) {
  const THvSSLCipherAlgorithms offered = TTls12HandshakeLayer::OfferedSuites(
      {THvSSLCipherAlgorithm::caRSA_RC4_128_SHA, THvSSLCipherAlgorithm::caRSA_RC4_40_MD5,
       THvSSLCipherAlgorithm::caDHE_RSA_AES_128_GCM_SHA256, THvSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA256,
       THvSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA256});
  EXPECT_EQ(offered, (THvSSLCipherAlgorithms{THvSSLCipherAlgorithm::caDHE_RSA_AES_128_GCM_SHA256,
                                             THvSSLCipherAlgorithm::caRSA_AES_128_CBC_SHA256}));
  const THvSSLCipherAlgorithms defaults = TTls12HandshakeLayer::OfferedSuites({});
  EXPECT_EQ(defaults.front(), THvSSLCipherAlgorithm::caECDHE_RSA_AES_128_GCM_SHA256);
}

// A ServerHello record choosing `suite` with `compression` and the extension block `extensions`.
Bytes ServerHelloRecord(uint16_t suite, uint8_t compression, const Bytes& extensions) {
  Bytes body(2 + 32, 7);  // version, then the server random
  body[0] = body[1] = 3;
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(compression);
  if (!extensions.empty()) {
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(extensions.size()));
    body.insert(body.end(), extensions.begin(), extensions.end());
  }
  return HandshakeRecord(2, body);
}

// A server that could speak TLS 1.2 marks a lower answer in its random; a client that offered
// 1.2 refuses it, a client that offered no more than the answer takes it.
TEST(TlsHandshakeVersions, DowngradeMarkerIsRefused) {
  const auto hello = [](bool marked) {
    Bytes body(2 + 32, 7);
    body[0] = 3;
    body[1] = 2;  // TLS 1.1
    if (marked) {
      const char marker[] = "DOWNGRD";
      std::copy(marker, marker + 8, body.end() - 8);  // the terminating 0 is the marker's last byte
    }
    for (uint8_t b : {0, 0x00, 0x2F, 0}) body.push_back(b);  // no session id, AES128-SHA, no compression
    return HandshakeRecord(2, body);
  };
  const auto offering = [](std::initializer_list<THvSSLProtocol> protocols) {
    return [protocols](THvSSLOptions& options, TTLSHelloExtensions&) {
      options.Protocols = THvSSLProtocols(protocols);
      options.TrustServerCertificate = true;
    };
  };
  using P = THvSSLProtocol;
  EXPECT_EQ(HandshakeErrorOn(hello(true), offering({P::spTls1, P::spTls11, P::spTls12})),
            THvErrorCode::seNotAgreeOnProtocol);
  // Accepted (the flight then ends before the certificate).
  EXPECT_EQ(HandshakeErrorOn(hello(false), offering({P::spTls1, P::spTls11, P::spTls12})),
            THvErrorCode::seSocketClosed);
  EXPECT_EQ(HandshakeErrorOn(hello(true), offering({P::spTls1, P::spTls11})), THvErrorCode::seSocketClosed);
}

// Application data in the clear between the ServerHello and the server's Finished would reach
// the caller as if it came from the authenticated server: it ends the handshake instead.
TEST(TlsHandshakeSuites, ApplicationDataInsideTheHandshakeIsRefused) {
  Bytes flight = ServerHelloRecord(0xC02F, 0, {});
  const Bytes record{23, 3, 3, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  flight.insert(flight.end(), record.begin(), record.end());
  EXPECT_EQ(HandshakeErrorOn(flight), THvErrorCode::seErrorHandshakeProcedure);
}

TEST(TlsHandshakeSuites, ServerHelloOutsideTheOfferIsRefused) {
  struct Case {
    uint16_t Suite;
    uint8_t Compression;
    Bytes Extensions;
    THvErrorCode Expected;
  } cases[] = {
      {0x0005, 0, {}, THvErrorCode::seVerifyEncAlgFailed},          // RC4, never offered
      {0x000A, 0, {}, THvErrorCode::seVerifyEncAlgFailed},          // 3DES, not offered
      {0xC02F, 1, {}, THvErrorCode::seVerifyCompressAlgFailed},     // deflate, not offered
      {0xC02F, 0, {0, 35, 0, 0}, THvErrorCode::seInvalidExtensionClass},  // a ticket, not asked for
      {0xC02F, 0, {0x12, 0x34, 0, 0}, THvErrorCode::seInvalidExtensionClass},  // unknown to the client
      // renegotiation_info in a first handshake is one zero byte
      {0xC02F, 0, {0xFF, 1, 0, 2, 1, 9}, THvErrorCode::seInvalidMessage},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HandshakeErrorOn(ServerHelloRecord(c.Suite, c.Compression, c.Extensions)), c.Expected) << c.Suite;
}

}  // namespace
}  // namespace tarnell::test
