// The driver reaching the test server through an SSH port forward: sshd on
// loopback, the connection's "Use SSH" keywords, logins by key, password and
// keyboard-interactive, host key learning and checking, refusals.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TdsTestServer.h"
#include "crypto/HvQuarnStorages.h"
#include "crypto/TdsQuarnKey.h"
#include "odbc/OdbcSession.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/ServerSuite.h"
#include "peers/openssh/SshTestBed.h"
#include "ssh/ODBCSSHIOHandler.h"

namespace tarnell::test {
namespace {

constexpr const char* kPasswordUser = "tarnellssh";
constexpr const char* kPasswordUserSecret = "Tarnell-Ssh-1";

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
    FSession = std::make_unique<TOdbcSession>();
    const SQLRETURN rc = FSession->Connect(Server->port(), "Use SSH=True;SSH Hostname=127.0.0.1;SSH Port=" +
                                                               std::to_string(sshd.Port()) + ";SSH Storage Path=" +
                                                               FStore + ";" + ssh);
    if (message) *message = FSession->Diagnostic();
    return rc;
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

  std::string FStore;
  std::unique_ptr<TOdbcSession> FSession;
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
  for (const char* settings : {"PasswordAuthentication yes", "UsePAM yes\nPasswordAuthentication no\n"
                                                             "KbdInteractiveAuthentication yes"}) {
    SCOPED_TRACE(settings);
    SshdServer sshd(settings);
    SSHD_REQUIRED(sshd);
    std::string message;
    ASSERT_TRUE(SQL_SUCCEEDED(Connect(sshd, std::string("SSH Username=") + kPasswordUser + ";SSH Password=" +
                                                kPasswordUserSecret, &message)))
        << message << sshd.Log();
    ExpectWorkingSession();
    Close();
    ASSERT_FALSE(SQL_SUCCEEDED(Connect(sshd, std::string("SSH Username=") + kPasswordUser + ";SSH Password=wrong",
                                       &message)));
    EXPECT_NE(message.find("Authentication failed"), std::string::npos) << message;
    EXPECT_NE(message.find("publickey"), std::string::npos) << "the methods the server offers: " << message;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << "one line: " << message;
  }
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
  EXPECT_NE(message.find("Host key not verified"), std::string::npos) << message;

  // A server key given in the connection decides alone.
  EXPECT_TRUE(SQL_SUCCEEDED(Connect(sshd, login + ";SSH Server Key=" + KeyFile("host_rsa.pub"), &message)))
      << message;
  EXPECT_FALSE(SQL_SUCCEEDED(Connect(sshd, login + ";SSH Server Key=" + KeyFile("other_rsa.pub"), &message)));
  EXPECT_NE(message.find("Host key not verified"), std::string::npos) << message;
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

TEST(SshKeyItems, NamesStayInsideTheFolder) {
  EXPECT_EQ(LearnedHostKeyItemName("db.example.com", 22), "db%2Eexample%2Ecom_22861690563F1B");
  EXPECT_EQ(LearnedHostKeyItemName("../../etc/passwd", 2222), "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd_2222861690563F1B");
  EXPECT_TRUE(IsSafeItemName(LearnedHostKeyItemName("..", 1)));
  EXPECT_TRUE(IsSafeItemName(LearnedHostKeyItemName("a\\b", 1)));
}

}  // namespace
}  // namespace tarnell::test
