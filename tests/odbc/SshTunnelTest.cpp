// The driver reaching the test server through an SSH port forward: sshd on
// loopback, the connection's "Use SSH" keywords, logins by key, password and
// keyboard-interactive, host key learning and checking, refusals.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TdsTestServer.h"
#include "crypto/HvQuarnStorages.h"
#include "crypto/TdsQuarnKey.h"
#include "odbc/FaultProxy.h"
#include "odbc/OdbcSession.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/ServerSuite.h"
#include "peers/openssh/SshTestBed.h"
#include "ssh/ODBCSSHIOHandler.h"

namespace tarnell::test {
namespace {

constexpr const char* kPasswordUser = "tarnellssh";
constexpr const char* kPasswordUserSecret = "Tarnell-Ssh-1";

// A public key file's key as OpenSSH's ssh-keygen names it: its type (the
// file's first word) and SHA-256 fingerprint, "ssh-rsa key SHA256:...".
std::string KeygenKeyText(const std::string& publicKeyFile) {
  std::string type;
  std::ifstream(publicKeyFile) >> type;
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(("ssh-keygen -E sha256 -lf " + publicKeyFile).c_str(), "r"),
                                            pclose);
  char line[512] = {};
  if (!out || !fgets(line, sizeof line, out.get())) return "<ssh-keygen failed>";
  std::string bits, fingerprint;
  std::istringstream(line) >> bits >> fingerprint;
  return type + " key " + fingerprint;
}

std::string CurrentUserName() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

class SshTunnel : public ServerSuite {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnell-sshstore-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FStore = pattern;
  }
  void TearDown() override {
    Close();
    std::filesystem::remove_all(FStore);
  }

  // Connects through sshd with `ssh` keywords; answers the return code and
  // the first diagnostic.
  SQLRETURN Connect(const SshdServer& sshd, const std::string& ssh, std::string* message = nullptr) {
    return ConnectVia(sshd.Port(), Server->port(), ssh, message);
  }
  // The same through the SSH server on sshPort, forwarding to targetPort.
  SQLRETURN ConnectVia(int sshPort, int targetPort, const std::string& ssh, std::string* message = nullptr) {
    FSession = std::make_unique<TOdbcSession>();
    const SQLRETURN rc = FSession->Connect(targetPort, "Use SSH=True;SSH Hostname=127.0.0.1;SSH Port=" +
                                                           std::to_string(sshPort) + ";SSH Storage Path=" + FStore +
                                                           ";" + ssh);
    if (message) *message = FSession->Diagnostic();
    return rc;
  }
  std::string KeyLogin() const { return "SSH Username=" + CurrentUserName() + ";SSH Client Key=" + KeyFile("client_rsa"); }
  void SetAutocommit(bool on) {
    SQLSetConnectAttr(FSession->Dbc, SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
  }
  // Runs the numbers 1..rows with a text each and fetches them, pausing
  // after the first row for `pause`; answers how the fetching ended (its
  // diagnostic in FFetchEnd) and checks every row that came.
  SQLRETURN FetchNumbers(long rows, std::chrono::milliseconds pause, long& count) {
    count = 0;
    const SQLRETURN rc = Exec(NumbersQuery(rows));
    return SQL_SUCCEEDED(rc) ? FetchNumberRows(FSession->Stmt, count, FFetchEnd, pause) : rc;
  }
  void Close() { FSession.reset(); }
  SQLRETURN Exec(const std::string& sql) { return FSession->Exec(sql); }
  // The first column of the first row as text.
  std::string Scalar(const std::string& sql) {
    if (!SQL_SUCCEEDED(Exec(sql)) || !SQL_SUCCEEDED(SQLFetch(FSession->Stmt))) return "<no row>";
    char value[256] = {};
    SQLLEN length = 0;
    SQLGetData(FSession->Stmt, 1, SQL_C_CHAR, value, sizeof value, &length);
    return value;
  }
  // A table written in a transaction that is rolled back and one committed,
  // in manual-commit mode, then a big value both ways.
  void ExpectWorkingSession() {
    static int tables = 0;
    const std::string table = "tunnel_t" + std::to_string(++tables);
    const SQLHDBC dbc = FSession->Dbc;
    const SQLHSTMT stmt = FSession->Stmt;
    EXPECT_EQ(Scalar("SELECT 6 * 7"), "42");
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("CREATE TABLE " + table + " (n int)")));
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("INSERT INTO " + table + " VALUES (1)")));
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_ROLLBACK);
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("INSERT INTO " + table + " VALUES (2)")));
    SQLEndTran(SQL_HANDLE_DBC, dbc, SQL_COMMIT);
    SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    EXPECT_EQ(Scalar("SELECT SUM(n) FROM " + table), "2");
    // A 300,000-character value up and back down.
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("CREATE TABLE " + table + "_big (v varchar(max))"))) << FSession->Diagnostic();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("INSERT INTO " + table + "_big VALUES ('" + std::string(300000, 'y') + "')")))
        << FSession->Diagnostic();
    ASSERT_TRUE(SQL_SUCCEEDED(Exec("SELECT v FROM " + table + "_big"))) << FSession->Diagnostic();
    ASSERT_TRUE(SQL_SUCCEEDED(SQLFetch(stmt)));
    std::string value(300001, '\0');
    SQLLEN length = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLGetData(stmt, 1, SQL_C_CHAR, value.data(), 300001, &length)));
    EXPECT_EQ(length, 300000);
    EXPECT_EQ(value.find_first_not_of('y'), 300000u);
  }
  std::string KeyFile(const std::string& name) const { return SshKeys::Get().File(name); }
  // How often `text` stands in sshd's log.
  static int LogCount(const SshdServer& sshd, const std::string& text) {
    const std::string log = sshd.Log();
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // The SSH connections sshd took so far (its log at LogLevel VERBOSE names
  // each), less the test bed's probes of its port, which end before the
  // identification lines.
  static int SshConnections(const SshdServer& sshd) {
    return LogCount(sshd, "Connection from ") - LogCount(sshd, "kex_exchange_identification");
  }

  std::string FStore;
  std::unique_ptr<TOdbcSession> FSession;
  std::string FFetchEnd;
};

TEST_F(SshTunnel, QueriesThroughAKeyLogin) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  for (const char* key : {"client_rsa", "client_ecdsa"}) {
    SCOPED_TRACE(key);
    std::string message;
    ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, "SSH Username=" + CurrentUserName() + ";SSH Client Key=" + KeyFile(key),
                                      &message)))
        << message << sshd.Log();
    ExpectWorkingSession();
  }
}

TEST_F(SshTunnel, PasswordAndKeyboardInteractiveLogins) {
  const TestPasswordUser user(kPasswordUser, kPasswordUserSecret);
  if (user.Failed() && UnderCi()) FAIL() << user.Why();
  if (!user.Ready()) GTEST_SKIP() << user.Why();
  // Each login, taken or refused, is one SSH connection: only the methods
  // the server names are tried (a keyboard-interactive server gets no
  // "password" request first, and no second connection follows it).
  for (const char* settings : {"PasswordAuthentication yes", "UsePAM yes\nPasswordAuthentication no\n"
                                                             "KbdInteractiveAuthentication yes"}) {
    SCOPED_TRACE(settings);
    SshdServer sshd(std::string(settings) + "\nLogLevel VERBOSE");
    SSHD_REQUIRED(sshd);
    std::string message;
    ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, std::string("SSH Username=") + kPasswordUser + ";SSH Password=" +
                                                kPasswordUserSecret, &message)))
        << message << sshd.Log();
    ExpectWorkingSession();
    Close();
    EXPECT_EQ(SshConnections(sshd), 1) << sshd.Log();
    ASSERT_FALSE(SQL_SUCCEEDED(Connect(sshd, std::string("SSH Username=") + kPasswordUser + ";SSH Password=wrong",
                                       &message)));
    EXPECT_NE(message.find("Authentication failed"), std::string::npos) << message;
    EXPECT_NE(message.find("publickey"), std::string::npos) << "the methods the server offers: " << message;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << "one line: " << message;
    EXPECT_EQ(SshConnections(sshd), 2) << sshd.Log();
  }
}

// A server that takes RSA client keys under one signature name only: the
// key is offered under each name in turn, SHA-2 first, on one connection
// (sshd logs each name it refuses).
TEST_F(SshTunnel, RsaKeyOfferedUnderTheNameTheServerTakes) {
  const char* const names[] = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  for (int taken = 0; taken < 3; ++taken) {
    SCOPED_TRACE(names[taken]);
    SshdServer sshd(std::string("PubkeyAcceptedAlgorithms ") + names[taken] + "\nLogLevel VERBOSE");
    SSHD_REQUIRED(sshd);
    std::string message;
    ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, KeyLogin(), &message))) << message << sshd.Log();
    ExpectWorkingSession();
    Close();
    EXPECT_EQ(SshConnections(sshd), 1) << sshd.Log();
    for (int refused = 0; refused < 3; ++refused)
      EXPECT_EQ(LogCount(sshd, std::string("signature algorithm ") + names[refused] + " not in"),
                refused < taken ? 1 : 0)
          << names[refused] << sshd.Log();
  }
}

// sshd holds an RSA and an ECDSA host key: the key expected, given in the
// connection or learned before, is the one it is asked to present.
TEST_F(SshTunnel, ExpectedHostKeyOfEitherKind) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  std::string message;
  for (const char* key : {"host_ecdsa.pub", "host_rsa.pub"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, KeyLogin() + ";SSH Server Key=" + KeyFile(key), &message))) << message;
    ExpectWorkingSession();
    Close();
  }
  THvFileStorage storage;
  storage.SetPath(FStore);
  THvKey learned;
  learned.ImportFrom(KeyFile("host_ecdsa.pub"), "");
  storage.AddKey(LearnedHostKeyItemName("127.0.0.1", sshd.Port()), learned);
  ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, KeyLogin(), &message))) << message;
  ExpectWorkingSession();
  Close();
  // Another ECDSA key expected: still refused.
  EXPECT_FALSE(SQL_SUCCEEDED(Connect(sshd, KeyLogin() + ";SSH Server Key=" + KeyFile("client_ecdsa.pub"), &message)));
  EXPECT_NE(message.find("Host key not verified"), std::string::npos) << message;
}

// The first connection records the host key under host and port; a server
// presenting another key there is refused; a key given in the connection
// is checked instead.
TEST_F(SshTunnel, HostKeysAreLearnedAndChecked) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  const std::string login = "SSH Username=" + CurrentUserName() + ";SSH Client Key=" + KeyFile("client_rsa");
  ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, login)));
  const std::string item = LearnedHostKeyItemName("127.0.0.1", sshd.Port());
  EXPECT_TRUE(std::filesystem::exists(FStore + "/" + item + ".key"));
  ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, login)));
  Close();

  // Another key recorded for this host and port: the server's is refused.
  std::filesystem::remove(FStore + "/" + item + ".key");
  THvFileStorage storage;
  storage.SetPath(FStore);
  THvKey other;
  other.ImportFrom(KeyFile("other_rsa.pub"), "");
  storage.AddKey(item, other);
  std::string message;
  EXPECT_FALSE(SQL_SUCCEEDED(Connect(sshd, login, &message)));
  // The refusal names the server, both keys as ssh-keygen shows them, the
  // file the expected one is in and what to do when the change was meant.
  const std::string address = "127.0.0.1:" + std::to_string(sshd.Port());
  const std::string presented = "Host key not verified: the SSH server '" + address + "' presented the " +
                                KeygenKeyText(KeyFile("host_rsa.pub")) + ", not the " +
                                KeygenKeyText(KeyFile("other_rsa.pub"));
  EXPECT_TRUE(message.ends_with(presented + " recorded for it in '" + FStore + "/" + item +
                                ".key'; delete that file if the server's key was changed on purpose"))
      << message;

  // A server key given in the connection decides alone.
  EXPECT_TRUE(SQL_SUCCEEDED(Connect(sshd, login + ";SSH Server Key=" + KeyFile("host_rsa.pub"), &message)))
      << message;
  EXPECT_FALSE(SQL_SUCCEEDED(Connect(sshd, login + ";SSH Server Key=" + KeyFile("other_rsa.pub"), &message)));
  EXPECT_TRUE(message.ends_with(presented + " of the file '" + KeyFile("other_rsa.pub") + "' (SSH Server Key)"))
      << message;
}

// Refusals that name a file the connection gave or the host key store holds,
// under a path of five hundred characters: each arrives whole within the
// 511 characters an application's buffer takes, the path shortened to its
// end (the file's name) and the way on kept.
TEST_F(SshTunnel, RefusalsNamingLongPathsArriveWhole) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  std::string folder = FStore;
  for (const char part : {'a', 'b', 'c', 'd', 'e'}) folder += "/" + std::string(100, part);
  std::filesystem::create_directories(folder + "/store");
  std::filesystem::copy_file(KeyFile("other_rsa.pub"), folder + "/other_rsa.pub");
  // Another key recorded for the server.
  THvFileStorage storage;
  storage.SetPath(folder + "/store");
  THvKey other;
  other.ImportFrom(KeyFile("other_rsa.pub"), "");
  storage.AddKey(LearnedHostKeyItemName("127.0.0.1", sshd.Port()), other);
  const std::string login = "SSH Username=" + CurrentUserName() + ";SSH Client Key=" + KeyFile("client_rsa");
  const std::string recorded = "'; delete that file if the server's key was changed on purpose";
  const std::string store = FStore;
  const struct {
    const char* What;
    std::string Ssh, Tail, Store;
  } cases[] = {
      {"missing client key", "SSH Username=" + CurrentUserName() + ";SSH Client Key=" + folder + "/missing_rsa",
       "/missing_rsa' (SSH Client Key): No such file or directory", store},
      {"missing server key", login + ";SSH Server Key=" + folder + "/missing_rsa.pub",
       "/missing_rsa.pub' (SSH Server Key): No such file or directory", store},
      {"server key of the connection", login + ";SSH Server Key=" + folder + "/other_rsa.pub",
       "/other_rsa.pub' (SSH Server Key)", store},
      {"recorded key", login, LearnedHostKeyItemName("127.0.0.1", sshd.Port()) + ".key" + recorded,
       folder + "/store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    std::string message;
    FStore = c.Store;
    EXPECT_EQ(Connect(sshd, c.Ssh, &message), SQL_ERROR);
    FStore = store;
    EXPECT_EQ(FSession->State(), "08001");
    const std::string text = message.substr(6);  // after the state
    EXPECT_LE(text.size(), 511u) << text;
    EXPECT_TRUE(text.ends_with(c.Tail)) << text;
    EXPECT_NE(text.find("..."), std::string::npos) << "a long path is shortened\n" << text;
  }
}

// What the tunnel leaves behind holds no secret: the storage folder has the
// learned host key alone, readable by its owner only; refusals (a changed
// host key, a wrong login, a broken client key file) name neither the SSH
// password nor the key file's content.
TEST_F(SshTunnel, NoSecretInTheStoreOrTheDiagnostics) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  const std::string secret = "Ssh-Secret-4f9c71";
  const std::string password = ";SSH Password=" + secret;
  std::string message;
  ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, KeyLogin() + password, &message))) << message;
  Close();
  const std::string item = LearnedHostKeyItemName("127.0.0.1", sshd.Port()) + ".key";
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(FStore)) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{item});
  struct stat info {};
  ASSERT_EQ(stat((FStore + "/" + item).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream stored(FStore + "/" + item);
  const std::string storedText((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_EQ(storedText.find("PRIVATE"), std::string::npos);

  const std::string brokenKey = FStore + "/broken_key";
  std::ofstream(brokenKey) << "-----BEGIN RSA PRIVATE KEY-----\n" << secret << "\n-----END RSA PRIVATE KEY-----\n";
  const std::string cases[] = {
      KeyLogin() + password + ";SSH Server Key=" + KeyFile("other_rsa.pub"),
      "SSH Username=" + CurrentUserName() + password,
      "SSH Username=" + CurrentUserName() + password + ";SSH Client Key=" + brokenKey,
  };
  for (const std::string& ssh : cases) {
    SCOPED_TRACE(ssh);
    EXPECT_FALSE(SQL_SUCCEEDED(Connect(sshd, ssh, &message)));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(message.find("PRIVATE"), std::string::npos) << message;
  }
}

// A learned key that cannot be recorded (the storage folder would be under
// a file) fails the connection instead of being accepted unrecorded.
TEST_F(SshTunnel, UnrecordableHostKeyFailsClosed) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  const std::string folder = FStore;
  std::ofstream(folder + "/file") << "not a folder";
  FStore = folder + "/file/store";
  std::string message;
  EXPECT_FALSE(SQL_SUCCEEDED(Connect(
      sshd, "SSH Username=" + CurrentUserName() + ";SSH Client Key=" + KeyFile("client_rsa"), &message)));
  EXPECT_NE(message.find("folder"), std::string::npos) << message;
  FStore = folder;
}

// A client key in ssh-keygen's default format: 08001 that names the format and the conversion.
TEST_F(SshTunnel, OpenSshFormatClientKeyIsNamed) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  const std::string key = FStore + "/openssh_ed25519";
  ASSERT_EQ(RunQuiet("ssh-keygen -q -t ed25519 -N '' -f " + key), 0);
  std::string message;
  EXPECT_EQ(Connect(sshd, "SSH Username=" + CurrentUserName() + ";SSH Client Key=" + key, &message), SQL_ERROR);
  EXPECT_EQ(FSession->State(), "08001");
  EXPECT_NE(message.find("OpenSSH private key format is not supported; convert it with ssh-keygen -p -m PEM"),
            std::string::npos)
      << message;
}

TEST_F(SshTunnel, ForwardingRefusedBySshd) {
  SshdServer sshd("PermitOpen 127.0.0.1:1");
  SSHD_REQUIRED(sshd);
  std::string message;
  EXPECT_FALSE(SQL_SUCCEEDED(Connect(
      sshd, "SSH Username=" + CurrentUserName() + ";SSH Client Key=" + KeyFile("client_rsa"), &message)));
  EXPECT_NE(message.find("open failed"), std::string::npos) << "sshd's own text: " << message;
}

// The SSH server itself reached through the HTTP tunnel ("Use Http" with
// "Use SSH"): the tunnel relays to sshd, whose channel reaches the server.
TEST_F(SshTunnel, SshServerBehindTheHttpTunnel) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  tunnel::TunnelConfig config;
  config.targetPort = sshd.Port();
  tunnel::TunnelServer relay(config);
  relay.start();
  std::string message;
  ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, "SSH Username=" + CurrentUserName() + ";SSH Client Key=" +
                                              KeyFile("client_rsa") + ";Use Http=yes;Http Url=" + relay.url(),
                                    &message)))
      << message << sshd.Log();
  ExpectWorkingSession();
  Close();
  EXPECT_EQ(relay.stats().actions['c'], 1);
  relay.stop();
}

// sshd re-keys every 64 KiB and probes the client every second, ending the
// connection at the second unanswered probe: a result of many rows, read
// slowly at first so that the channel window fills and waits, arrives whole
// in both commit modes, and an idle link outlives two probes (sshd counts
// whole seconds).
TEST_F(SshTunnel, ReKeysKeepAlivesAndASlowReader) {
  SshdServer sshd("RekeyLimit 64K\nClientAliveInterval 1\nClientAliveCountMax 1");
  SSHD_REQUIRED(sshd);
  std::string message;
  ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, KeyLogin(), &message))) << message << sshd.Log();
  constexpr long kRows = 60000;
  for (const bool autocommit : {true, false}) {
    SCOPED_TRACE(autocommit ? "autocommit" : "manual commit");
    SetAutocommit(autocommit);
    long count = 0;
    EXPECT_EQ(FetchNumbers(kRows, std::chrono::milliseconds(300), count), SQL_NO_DATA) << FFetchEnd;
    EXPECT_EQ(count, kRows);
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FSession->Dbc, SQL_COMMIT), SQL_SUCCESS);
    }
  }
  SetAutocommit(true);
  // A value of 1.2 million characters up (2.4 MB of UTF-16, past sshd's
  // window of 2 MiB) and back.
  const std::string big(1200000, 'u');
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("CREATE TABLE rekey_big (v varchar(max))"))) << FSession->Diagnostic();
  ASSERT_TRUE(SQL_SUCCEEDED(Exec("INSERT INTO rekey_big VALUES ('" + big + "')"))) << FSession->Diagnostic();
  EXPECT_EQ(Scalar("SELECT LEN(v) FROM rekey_big"), "1200000");
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(Scalar("SELECT 6 * 7"), "42") << FSession->Diagnostic() << sshd.Log();
}

// The SSH server or the forward's target going away in the middle of a
// statement: the statement fails with 08S01 at once, never with a partial
// result taken for a whole one, and SQLCancel and SQLDisconnect then return
// at once; in both commit modes. "At once" is well before the statement's
// own end (a minute's wait) and the SSH client's 15 s time-out, with room for
// a loaded machine.
TEST_F(SshTunnel, ServerGoingAwayMidStatement) {
  for (const bool autocommit : {true, false}) {
    for (const bool killSshd : {true, false}) {
      SCOPED_TRACE(std::string(killSshd ? "sshd killed" : "target closed") + (autocommit ? ", autocommit" : ""));
      SshdServer sshd;
      SSHD_REQUIRED(sshd);
      TFaultProxy target(Server->port());
      // The target closes 100,000 bytes into a result of about 2 MB.
      if (!killSshd) target.Arm({.CutAt = 100000});
      std::string message;
      ASSERT_TRUE(SQL_SUCCEEDED(ConnectVia(sshd.Port(), target.Port(), KeyLogin(), &message))) << message;
      SetAutocommit(autocommit);
      std::future<SQLRETURN> statement;
      long count = 0;
      if (killSshd) {
        const size_t logged = RequestLog().size();
        statement = std::async(std::launch::async, [&] { return Exec(std::string(LongWait) + "; SELECT 1"); });
        // sshd goes once the statement runs on the server, its request through the channel.
        EXPECT_TRUE(WaitForRequest(LongWait, logged));
        sshd.Kill();
      } else {
        statement = std::async(std::launch::async, [&] {
          return FetchNumbers(100000, std::chrono::milliseconds(0), count);
        });
      }
      ASSERT_EQ(statement.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the statement hangs";
      EXPECT_EQ(statement.get(), SQL_ERROR) << count << " rows";
      const std::string diagnostic = killSshd ? FSession->Diagnostic() : FFetchEnd;
      EXPECT_EQ(diagnostic.substr(0, 5), "08S01") << diagnostic;
      const auto end = std::chrono::steady_clock::now();
      SQLCancel(FSession->Stmt);
      EXPECT_FALSE(SQL_SUCCEEDED(Exec("SELECT 1")));
      FSession->Disconnect();
      EXPECT_LT(std::chrono::steady_clock::now() - end, std::chrono::seconds(10));
      Close();
    }
  }
}

// Nothing to reach at connect: no SSH server on the port, or a forward whose
// target refuses the connection (sshd's channel open failure): 08001 at
// once, with the reason; "at once" is well within the SSH client's 15 s
// time-out, with room for a sanitizer build on a loaded machine. The driver
// is loaded before the clock starts (a first load takes seconds there).
TEST_F(SshTunnel, NothingToReachAtConnect) {
  SshdServer sshd;
  SSHD_REQUIRED(sshd);
  {
    TOdbcSession loaded;
    ASSERT_TRUE(SQL_SUCCEEDED(loaded.Connect(Server->port()))) << loaded.Diagnostic();
  }
  struct Case {
    const char* name;
    int sshPort, targetPort;
    const char* reason;
  } cases[] = {{"no SSH server", FreeLoopbackPort(), Server->port(), "refused"},
               {"target refuses", sshd.Port(), FreeLoopbackPort(), "Connection refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectVia(c.sshPort, c.targetPort, KeyLogin(), &message), SQL_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(message.substr(0, 5), "08001") << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

TEST(SshKeyItems, NamesStayInsideTheFolder) {
  EXPECT_EQ(LearnedHostKeyItemName("db.example.com", 22), "db%2Eexample%2Ecom_22861690563F1B");
  EXPECT_EQ(LearnedHostKeyItemName("../../etc/passwd", 2222), "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd_2222861690563F1B");
  EXPECT_TRUE(IsSafeItemName(LearnedHostKeyItemName("..", 1)));
  EXPECT_TRUE(IsSafeItemName(LearnedHostKeyItemName("a\\b", 1)));
}

}  // namespace
}  // namespace tarnell::test
