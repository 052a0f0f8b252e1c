// Encrypted sessions through a TLS-terminating relay on OpenSSL (tests/relay): the
// server's stream reaches the driver in TLS records cut anywhere (one byte, three,
// prime sizes, 8,000 bytes, the middle of every packet), the handshake's flights in
// PRELOGIN packets cut the same way, a flight over two PRELOGIN messages; long fetches, large values, MARS, login-only
// encryption, and every TLS version and cipher suite the driver offers; records the relay
// spoils, answered with the fatal alert.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TlsRelay.h"
#include "odbc/OdbcSession.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

constexpr const char* Encrypted = "Encrypt=yes;TrustServerCertificate=yes;";

// How the relay cuts the server's stream, the packet size of the connection and the rows
// of the fetch through it.
struct CutCase {
  relay::Cut Cut;
  int Size;
  int PacketSize;
  long Rows;
  const char* Name;
};

class TlsRelayTest : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    ServerSuite::SetUpTestSuite();
    Dir = (std::filesystem::temp_directory_path() / ("tarnell-relay-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(Dir);
    ASSERT_TRUE(MakeTestCertificates(Dir));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(Dir);
    ServerSuite::TearDownTestSuite();
  }
  void TearDown() override {
    FSession.reset();
    if (FRelay) FRelay->stop();
  }

  void StartRelay(relay::RelayConfig config) {
    if (FRelay) FRelay->stop();
    config.targetPort = Server->port();
    if (config.tlsCert.empty()) {
      config.tlsCert = Dir + "/server.pem";
      config.tlsKey = Dir + "/server.key";
    }
    FRelay = std::make_unique<relay::TlsRelay>(config);
    FRelay->start();
  }
  // The relay cutting the server's stream as `c` says.
  void StartRelay(const CutCase& c) {
    relay::RelayConfig config;
    config.cut = c.Cut;
    config.size = c.Size;
    StartRelay(config);
  }
  // A new connection through the relay; empty, or the failure.
  std::string Connect(const std::string& more) {
    FSession = std::make_unique<TOdbcSession>();
    if (SQL_SUCCEEDED(FSession->Connect(FRelay->port(), more))) return {};
    return FSession->Diagnostic();
  }
  // Runs `step` in autocommit mode, then in manual mode with a commit after it.
  void InBothCommitModes(const std::function<void()>& step) {
    for (const bool autocommit : {true, false}) {
      SCOPED_TRACE(autocommit ? "autocommit" : "manual commit");
      ASSERT_EQ(SQLSetConnectAttr(FSession->Dbc, SQL_ATTR_AUTOCOMMIT,
                                  Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
                SQL_SUCCESS);
      step();
      if (!autocommit) {
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FSession->Dbc, SQL_COMMIT), SQL_SUCCESS);
      }
    }
  }
  // Disconnects and stops the relay; what it counted of its sessions.
  relay::RelayStats Finish() {
    FSession.reset();
    FRelay->stop();
    return FRelay->stats();
  }

  // Large values up (decrypted by the relay) and down (cut by it), compared whole: bytes
  // and UTF-16 text of `size` bytes each.
  void LargeValueRoundTrip(size_t size) {
    SQLHSTMT stmt = FSession->Stmt;
    FSession->Exec("DROP TABLE IF EXISTS relayed");
    ASSERT_TRUE(SQL_SUCCEEDED(FSession->Exec("CREATE TABLE relayed (b varbinary(max), t nvarchar(max))")))
        << FSession->Diagnostic();
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + i / 251);
    std::u16string text;
    for (size_t i = 0; text.size() < size / 2; ++i) text += Wide("relayed " + std::to_string(i) + ", ");
    text.resize(size / 2);
    SQLLEN bytesLength = static_cast<SQLLEN>(size);
    SQLLEN textLength = static_cast<SQLLEN>(text.size() * sizeof(char16_t));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_BINARY, SQL_LONGVARBINARY, size, 0,
                                               bytes.data(), bytesLength, &bytesLength)));
    ASSERT_TRUE(SQL_SUCCEEDED(SQLBindParameter(stmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WLONGVARCHAR, text.size(),
                                               0, text.data(), textLength, &textLength)));
    ASSERT_TRUE(SQL_SUCCEEDED(FSession->Exec("INSERT INTO relayed VALUES (?, ?)"))) << FSession->Diagnostic();
    SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    ASSERT_TRUE(SQL_SUCCEEDED(FSession->Exec("SELECT b, t FROM relayed"))) << FSession->Diagnostic();
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS) << FSession->Diagnostic();
    std::vector<unsigned char> bytesBack(size + 1);
    SQLLEN got = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(
        SQLGetData(stmt, 1, SQL_C_BINARY, bytesBack.data(), static_cast<SQLLEN>(bytesBack.size()), &got)))
        << FSession->Diagnostic();
    EXPECT_EQ(got, static_cast<SQLLEN>(size));
    bytesBack.resize(size);
    EXPECT_TRUE(bytesBack == bytes);
    std::u16string textBack(text.size() + 1, u'\0');
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 2, SQL_C_WCHAR, textBack.data(),
                                         static_cast<SQLLEN>(textBack.size() * sizeof(char16_t)), &got)))
        << FSession->Diagnostic();
    EXPECT_EQ(got, textLength);
    textBack.resize(text.size());
    EXPECT_TRUE(textBack == text) << "the first difference at "
                                  << std::mismatch(textBack.begin(), textBack.end(), text.begin()).first -
                                         textBack.begin();
    SQLFreeStmt(stmt, SQL_CLOSE);
    FSession->Exec("DROP TABLE relayed");
  }

  static inline std::string Dir;
  std::unique_ptr<relay::TlsRelay> FRelay;
  std::unique_ptr<TOdbcSession> FSession;
};

// Every cut of the server's stream, with the default packet size and the largest (a packet
// over several 8,000-byte records): the login, a long fetch and large values in both commit modes.
TEST_F(TlsRelayTest, RecordsCutAnywhere) {
  const CutCase cases[] = {
      {relay::Cut::Fixed, 1, 4096, 20000, "one byte"},
      {relay::Cut::Fixed, 3, 4096, 20000, "three bytes"},
      {relay::Cut::Primes, 0, 4096, 60000, "prime sizes"},
      {relay::Cut::Fixed, 8000, 4096, 60000, "8,000 bytes"},
      {relay::Cut::Fixed, 8000, 32767, 60000, "8,000 bytes, 32,767-byte packets"},
      {relay::Cut::HalfPacket, 0, 4096, 60000, "half of each packet"},
      {relay::Cut::HalfPacket, 0, 32767, 60000, "half of each 32,767-byte packet"},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StartRelay(c);
    ASSERT_EQ(Connect(std::string(Encrypted) + "Packet Size=" + std::to_string(c.PacketSize)), "");
    InBothCommitModes([&] {
      ExpectNumbers(FSession->Stmt, c.Rows);
      LargeValueRoundTrip(c.Size == 1 ? 20000 : 3 * 1024 * 1024 + 17);
    });
    const relay::RelayStats stats = Finish();
    EXPECT_EQ(stats.sessions, 1);
    EXPECT_FALSE(stats.loginOnly);
    EXPECT_GE(stats.handshakePackets, c.Size == 1 ? 1000 : 2);
    // No record longer than its cut: the size, the largest prime, a packet (two halves).
    const long long longest = c.Cut == relay::Cut::Fixed ? c.Size : c.Cut == relay::Cut::Primes ? 16381 : c.PacketSize;
    EXPECT_GE(stats.records * longest, stats.recordBytes);
  }
}

// MARS inside the relayed session: two statements read in turns while the relay cuts
// the multiplexed packets, in both commit modes.
TEST_F(TlsRelayTest, MarsThroughCutRecords) {
  const CutCase cases[] = {{relay::Cut::Fixed, 8000, 4096, 20000, "8,000 bytes"},
                           {relay::Cut::HalfPacket, 0, 4096, 20000, "half of each packet"},
                           {relay::Cut::Fixed, 3, 4096, 3000, "three bytes"},
                           {relay::Cut::Primes, 0, 8192, 20000, "prime sizes"}};
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.Name);
    StartRelay(c);
    ASSERT_EQ(Connect(std::string(Encrypted) + "MultipleActiveResultSets=True;Packet Size=" +
                      std::to_string(c.PacketSize)),
              "");
    InBothCommitModes([&] {
      SQLHSTMT first = FSession->Stmt;
      SQLHSTMT second = SQL_NULL_HSTMT;
      ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FSession->Dbc, &second), SQL_SUCCESS);
      std::u16string text = Wide(NumbersQuery(c.Rows));
      ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(first, Sql(text), SQL_NTS))) << FSession->Diagnostic();
      ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(second, Sql(text), SQL_NTS)))
          << TOdbcSession::FirstDiagnostic(SQL_HANDLE_STMT, second);
      long a = 0, b = 0;
      SQLINTEGER value = 0;
      bool inOrder = true;
      for (bool more = true; more;) {
        more = false;
        for (auto [stmt, count] : {std::pair{first, &a}, std::pair{second, &b}}) {
          // A few rows of each statement in turn.
          for (int i = 0; i < 97; ++i) {
            const SQLRETURN rc = SQLFetch(stmt);
            if (rc == SQL_NO_DATA) break;
            ASSERT_EQ(rc, SQL_SUCCESS) << TOdbcSession::FirstDiagnostic(SQL_HANDLE_STMT, stmt);
            ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_SLONG, &value, 0, nullptr)));
            inOrder = inOrder && value == ++*count;
            more = true;
          }
        }
      }
      EXPECT_EQ(a, c.Rows);
      EXPECT_EQ(b, c.Rows);
      EXPECT_TRUE(inOrder);
      SQLFreeHandle(SQL_HANDLE_STMT, second);
      SQLFreeStmt(first, SQL_CLOSE);
      ExpectNumbers(first, 500);
    });
  }
}

// Login-only encryption: the handshake's flights in PRELOGIN packets of one byte and of
// prime sizes, LOGIN7 inside the session, everything after it in clear.
TEST_F(TlsRelayTest, LoginOnlyEncryption) {
  for (const relay::Cut cut : {relay::Cut::Fixed, relay::Cut::Primes, relay::Cut::HalfPacket}) {
    relay::RelayConfig config;
    config.cut = cut;
    config.size = 1;
    StartRelay(config);
    ASSERT_EQ(Connect("Encrypt=no"), "");
    InBothCommitModes([&] { ExpectNumbers(FSession->Stmt, 5000); });
    const relay::RelayStats stats = Finish();
    EXPECT_EQ(stats.sessions, 1);
    EXPECT_TRUE(stats.loginOnly);
    EXPECT_GT(stats.handshakePackets, 2);
  }
}

// A server that sends its first flight as two PRELOGIN messages, the ServerHello's record with
// the end-of-message bit and the rest of the flight as the next: the handshake reads on into the
// next message. Whole-session and login-only encryption, the messages in one packet each, in
// packets of one byte and in halves.
TEST_F(TlsRelayTest, ServerFlightOverTwoMessages) {
  struct Case {
    relay::Cut Cut;
    int Size;
    const char* More;
    bool LoginOnly;
    const char* Name;
  };
  const Case cases[] = {
      {relay::Cut::Fixed, 16384, Encrypted, false, "whole session"},
      {relay::Cut::Fixed, 1, Encrypted, false, "whole session, packets of one byte"},
      {relay::Cut::HalfPacket, 0, "Encrypt=no", true, "login only, packets in halves"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    relay::RelayConfig config;
    config.cut = c.Cut;
    config.size = c.Size;
    config.splitFlight = true;
    StartRelay(config);
    ASSERT_EQ(Connect(c.More), "");
    InBothCommitModes([&] { ExpectNumbers(FSession->Stmt, 2000); });
    const relay::RelayStats stats = Finish();
    EXPECT_EQ(stats.sessions, 1);
    EXPECT_EQ(stats.loginOnly, c.LoginOnly);
    // The first flight in two messages, the last (ChangeCipherSpec, Finished) in one.
    EXPECT_EQ(stats.handshakeMessages, 3);
  }
}

// Every TLS version and cipher suite the driver offers, each the relay's only one, with
// records of prime sizes.
TEST_F(TlsRelayTest, EveryVersionAndSuite) {
  const std::vector<std::string> anyVersion = {"ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA", "DHE-RSA-AES128-SHA",
                                               "DHE-RSA-AES256-SHA",   "AES128-SHA",           "AES256-SHA"};
  const std::vector<std::string> tls12Only = {
      "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA256",
      "ECDHE-RSA-AES256-SHA384",     "DHE-RSA-AES128-GCM-SHA256",   "DHE-RSA-AES256-GCM-SHA384",
      "DHE-RSA-AES128-SHA256",       "DHE-RSA-AES256-SHA256",       "AES128-GCM-SHA256",
      "AES256-GCM-SHA384",           "AES128-SHA256",               "AES256-SHA256"};
  struct Case {
    std::string Version, Suite;
  };
  std::vector<Case> cases;
  for (const char* version : {"1.0", "1.1", "1.2"})
    for (const std::string& suite : anyVersion) cases.push_back({version, suite});
  for (const std::string& suite : tls12Only) cases.push_back({"1.2", suite});
  const char* names[] = {"TLSv1", "TLSv1.1", "TLSv1.2"};
  for (const Case& c : cases) {
    SCOPED_TRACE("TLS " + c.Version + " " + c.Suite);
    relay::RelayConfig config;
    config.cut = relay::Cut::Primes;
    config.version = c.Version;
    config.ciphers = c.Suite;
    StartRelay(config);
    ASSERT_EQ(Connect(Encrypted), "");
    InBothCommitModes([&] { ExpectNumbers(FSession->Stmt, 2000); });
    const relay::RelayStats stats = Finish();
    EXPECT_EQ(stats.cipher, c.Suite);
    EXPECT_EQ(stats.version, names[c.Version.back() - '0']);
  }
}

// A record of the server's answer spoiled on the way (its MAC or tag, its padding, or cut
// shorter than any the cipher makes) ends the session: the statement fails 08S01 naming the
// cause, and the relay hears the fatal bad_record_mac alert before the close; in both commit
// modes, over GCM and CBC suites of each version that has them. A record longer than the
// protocol allows (2^14 + 2048 bytes) is answered with record_overflow the same way.
TEST_F(TlsRelayTest, ASpoiledRecordIsAnsweredWithTheFatalAlert) {
  const char* overflow = "A TLS record from the server is longer than the protocol allows (18433 bytes, at most 18432)";
  const struct {
    relay::Spoil How;
    const char *Version, *Suite, *Name;
    const char *Says = "A TLS record from the server failed its integrity check", *Alert = "fatal bad record mac";
  } cases[] = {
      {relay::Spoil::Mac, "1.2", "ECDHE-RSA-AES128-GCM-SHA256", "GCM tag"},
      {relay::Spoil::Short, "1.2", "ECDHE-RSA-AES256-GCM-SHA384", "GCM, too short"},
      {relay::Spoil::Mac, "1.2", "AES128-SHA256", "TLS 1.2 CBC MAC"},
      {relay::Spoil::Padding, "1.2", "ECDHE-RSA-AES256-SHA384", "TLS 1.2 CBC padding"},
      {relay::Spoil::Short, "1.1", "AES256-SHA", "TLS 1.1 CBC, too short"},
      {relay::Spoil::Padding, "1.0", "ECDHE-RSA-AES128-SHA", "TLS 1.0 CBC padding"},
      {relay::Spoil::Mac, "1.0", "AES128-SHA", "TLS 1.0 CBC MAC"},
      {relay::Spoil::Overflow, "1.2", "ECDHE-RSA-AES128-GCM-SHA256", "GCM, too long", overflow,
       "fatal record overflow"},
      {relay::Spoil::Overflow, "1.0", "AES128-SHA", "TLS 1.0 CBC, too long", overflow, "fatal record overflow"},
  };
  for (const auto& c : cases) {
    for (const bool autocommit : {true, false}) {
      SCOPED_TRACE(std::string(c.Name) + (autocommit ? ", autocommit" : ", manual commit"));
      relay::RelayConfig config;
      config.version = c.Version;
      config.ciphers = c.Suite;
      StartRelay(config);
      ASSERT_EQ(Connect(Encrypted), "");
      ASSERT_EQ(SQLSetConnectAttr(FSession->Dbc, SQL_ATTR_AUTOCOMMIT,
                                  Int(autocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
                SQL_SUCCESS);
      ExpectNumbers(FSession->Stmt, 300);
      FRelay->spoilNext(c.How);
      EXPECT_EQ(FSession->Exec(NumbersQuery(300)), SQL_ERROR);
      EXPECT_EQ(FSession->Diagnostic(), std::string("08S01 [Norvane][ODBC][Microsoft SQL Server]") + c.Says);
      EXPECT_TRUE(FRelay->waitForAlert(std::chrono::seconds(30)));
      const relay::RelayStats stats = Finish();
      EXPECT_EQ(stats.alerts, c.Alert);
      EXPECT_EQ(stats.cipher, c.Suite);
    }
  }
}

// A server whose only certificate is ECDSA answers the hello with handshake_failure: every suite
// the driver offers needs an RSA server key. The connect says so, beside the other cause (curves).
TEST_F(TlsRelayTest, AServerWithOnlyAnEcdsaCertificateIsToldApart) {
  ASSERT_EQ(std::system(("cd " + Dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                         "-days 2 -subj /CN=localhost -keyout ec.key -out ec.pem >/dev/null 2>&1")
                            .c_str()),
            0);
  relay::RelayConfig config;
  config.tlsCert = Dir + "/ec.pem";
  config.tlsKey = Dir + "/ec.key";
  StartRelay(config);
  EXPECT_EQ(Connect(Encrypted), "08001 [Norvane][ODBC][Microsoft SQL Server]The other side has sent a failure alert: "
                                "[40]: the server accepted none of the driver's suites or groups: every suite needs "
                                "an RSA server key, and the elliptic-curve key exchanges take the secp curves "
                                "(P-256, P-384, P-521), not X25519 or X448 (a server whose only certificate has an "
                                "ECDSA key, or that offers only those curves, accepts none)");
  EXPECT_EQ(Finish().sessions, 0);
}

}  // namespace
}  // namespace tarnell::test
