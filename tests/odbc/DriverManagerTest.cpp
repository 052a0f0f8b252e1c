// The built driver through unixODBC's Driver Manager, as an application sees
// it, against the test server on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "TdsTestServer.h"
#include "odbc/FaultProxy.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/RawServer.h"

namespace tarnell::test {
namespace {

const std::string User = "tarnell";
const std::string Password = "Tarnell-Test-1";

// A port nothing listens on: bound, then released.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// A TCP service that is not SQL Server: it reads what a client sends first,
// answers with `reply` and closes (or resets the connection: `reset`; at once,
// before reading anything: `readFirst` false).
class TForeignService {
 public:
  explicit TForeignService(std::string reply, bool reset = false, bool readFirst = true)
      : FReply(std::move(reply)), FReset(reset), FReadFirst(readFirst) {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(FListen, reinterpret_cast<sockaddr*>(&address), size);
    listen(FListen, 4);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &size);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TForeignService() {
    shutdown(FListen, SHUT_RDWR);  // ends the accept
    FThread.join();
    close(FListen);
  }
  TForeignService(const TForeignService&) = delete;
  TForeignService& operator=(const TForeignService&) = delete;
  int Port() const { return FPort; }

 private:
  void Serve() {
    for (int fd; (fd = accept(FListen, nullptr, nullptr)) >= 0; close(fd)) {
      char request[512];
      if (FReadFirst) recv(fd, request, sizeof request, 0);
      send(fd, FReply.data(), FReply.size(), MSG_NOSIGNAL);
      if (!FReset) continue;
      const linger abort{1, 0};  // the close sends RST
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
  }

  std::string FReply;
  bool FReset, FReadFirst;
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DriverManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogPath = (std::filesystem::temp_directory_path() / ("tarnell-dm-" + std::to_string(getpid()) + ".log")).string();
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}, {"other", ":memory:"}, {"b\u00fccher", ":memory:"}};
    config.logPath = LogPath;
    Server = std::make_unique<tds::TdsTestServer>(config);
    Server->start();
    Port = std::to_string(Server->port());
    Config = std::make_unique<TOdbcConfig>(
        TARNELL_DRIVER_PATH, "Server = 127.0.0.1\nPort = " + Port + "\nDatabase = other\nApp = {dm;test}\n");
    // A data source whose value tries to add a keyword.
    std::ofstream(Config->Directory() + "/odbc.ini", std::ios::app)
        << "[Sneaky]\nDriver = Tarnell\nServer = 127.0.0.1\nPort = " << Port << "\nDatabase = other;Port=1\n";
  }
  static void TearDownTestSuite() {
    Config.reset();
    Server->stop();
    Server.reset();
    std::filesystem::remove(LogPath);
  }

  void SetUp() override {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
    ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
  }
  void TearDown() override {
    SQLDisconnect(FDbc);
    SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
    SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
  }

  SQLRETURN DriverConnect(const std::string& text, std::string* out = nullptr) {
    std::u16string in = Wide(text);
    SQLWCHAR buffer[1024] = {};
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLDriverConnectW(FDbc, nullptr, Sql(in), SQL_NTS, buffer, 1024, &length, SQL_DRIVER_NOPROMPT);
    if (out) *out = Narrow(reinterpret_cast<char16_t*>(buffer));
    return rc;
  }

  std::vector<TDiagRecord> Diagnostics() { return ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_DBC, FDbc); }

  std::string InfoText(SQLUSMALLINT type) {
    SQLWCHAR buffer[2048] = {};
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLGetInfoW(FDbc, type, buffer, sizeof buffer, &length), SQL_SUCCESS) << type;
    std::string text = Narrow(reinterpret_cast<char16_t*>(buffer));
    EXPECT_EQ(length, static_cast<SQLSMALLINT>(2 * text.size())) << type;
    return text;
  }

  std::string FullConnectionString() {
    return "DRIVER={Tarnell};Server=127.0.0.1;Port=" + Port + ";UID=" + User + ";PWD=" + Password + ";";
  }

  static std::unique_ptr<tds::TdsTestServer> Server;
  static std::unique_ptr<TOdbcConfig> Config;
  static std::string Port;
  static std::string LogPath;
  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
};

std::unique_ptr<tds::TdsTestServer> DriverManager::Server;
std::unique_ptr<TOdbcConfig> DriverManager::Config;
std::string DriverManager::Port;
std::string DriverManager::LogPath;

TEST_F(DriverManager, DriverConnectWithEverySynonymLogsIn) {
  const std::string login = "Port=" + Port + ";";
  const std::vector<std::string> texts = {
      "DRIVER={Tarnell};Server=127.0.0.1;" + login + "UID=tarnell;PWD=Tarnell-Test-1;Database=other",
      "Driver=Tarnell;Data Source=127.0.0.1;" + login + "User ID=tarnell;Password=Tarnell-Test-1;Initial Catalog=other",
      "DRIVER=Tarnell;Host=127.0.0.1;" + login + "User=tarnell;PWD={Tarnell-Test-1};Database=other",
      "DRIVER=Tarnell;Address=127.0.0.1," + Port + ";UID=tarnell;PWD=Tarnell-Test-1;Database=other",
  };
  for (const std::string& text : texts) {
    std::string out;
    ASSERT_EQ(DriverConnect(text, &out), SQL_SUCCESS) << text << "\n" << (Diagnostics().empty() ? "" : Diagnostics()[0].Message);
    EXPECT_EQ(InfoText(SQL_DATABASE_NAME), "other") << text;
    EXPECT_EQ(InfoText(SQL_DATA_SOURCE_NAME), "") << text;
    // The settings written back: the driver, then SQL Server's keywords in
    // their own order under their main names, defaults left out.
    EXPECT_EQ(out.find("DRIVER=Tarnell;Data Source=127.0.0.1"), 0u) << out;
    EXPECT_NE(out.find("Initial Catalog=other"), std::string::npos) << out;
    // The password under ODBC's keyword, which the Driver Manager treats as a secret.
    EXPECT_NE(out.find("User ID=tarnell;PWD=Tarnell-Test-1"), std::string::npos) << out;
    EXPECT_EQ(out.find("Connection Timeout"), std::string::npos) << out;
    EXPECT_EQ(out.find("Packet Size"), std::string::npos) << out;
    EXPECT_EQ(out.find("AllowNullStringsInMetadata"), std::string::npos) << out;
    EXPECT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
  }
}

TEST_F(DriverManager, ConnectToADataSourceOfOdbcIni) {
  std::u16string dsn = Wide("Tarnell"), user = Wide(User), password = Wide(Password);
  ASSERT_EQ(SQLConnectW(FDbc, Sql(dsn), SQL_NTS, Sql(user), SQL_NTS, Sql(password), SQL_NTS), SQL_SUCCESS)
      << (Diagnostics().empty() ? "" : Diagnostics()[0].Message);
  EXPECT_EQ(InfoText(SQL_DATA_SOURCE_NAME), "Tarnell");
  EXPECT_EQ(InfoText(SQL_DATABASE_NAME), "other");
  EXPECT_EQ(InfoText(SQL_USER_NAME), "dbo") << "the user name the server reports";
  EXPECT_EQ(InfoText(SQL_DBMS_NAME), "Microsoft SQL Server");
  EXPECT_EQ(InfoText(SQL_SERVER_NAME), "127.0.0.1");
  EXPECT_FALSE(InfoText(SQL_DBMS_VER).empty());
  // The stored value with ";" and braces reached the login as it stands.
  EXPECT_NE(ReadFile(LogPath).find("{dm;test}"), std::string::npos);
}

// A stored value holding ";" stays one value: the login asks for a database of
// that name on the right port, and the server refuses it.
TEST_F(DriverManager, AStoredValueCannotAddAKeyword) {
  std::u16string dsn = Wide("Sneaky"), user = Wide(User), password = Wide(Password);
  EXPECT_EQ(SQLConnectW(FDbc, Sql(dsn), SQL_NTS, Sql(user), SQL_NTS, Sql(password), SQL_NTS), SQL_ERROR);
  auto records = Diagnostics();
  // One record per server message: the refused database (4060) and the failed login (18456, 28000).
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].State, "28000");
  EXPECT_EQ(records[1].State, "08001");
  EXPECT_NE(records[1].Message.find("other;Port=1"), std::string::npos) << records[1].Message;
}

TEST_F(DriverManager, DriverConnectThroughADataSource) {
  std::string out;
  ASSERT_EQ(DriverConnect("DSN=Tarnell;UID=tarnell;PWD=Tarnell-Test-1;Database=tarnell", &out), SQL_SUCCESS)
      << (Diagnostics().empty() ? "" : Diagnostics()[0].Message);
  EXPECT_EQ(out.find("DSN=Tarnell;"), 0u) << out;
  EXPECT_NE(out.find("Application Name={{dm;test}}}"), std::string::npos) << out;
  EXPECT_EQ(InfoText(SQL_DATA_SOURCE_NAME), "Tarnell");
  EXPECT_EQ(InfoText(SQL_DATABASE_NAME), "tarnell") << "the application's pairs win over the stored ones";
}

// A program's first connect through unixODBC, on a thread with the 128 KiB
// stack docs/limits.md asks for, connects and runs a query every way: by a
// DRIVER= string, by a DSN= string and by SQLConnect with a data source, each
// in its 8-bit and UTF-16 form. connect_on_stack makes each connect in a
// process of its own, so the Driver Manager loads the driver on that thread,
// as it does for a program's first connect.
TEST_F(DriverManager, EveryWayOfConnectingFitsTheDocumentedStack) {
  const std::string kib = "128";
  const struct {
    const char* Way;
    std::string Target;
  } ways[] = {
      {"string", FullConnectionString()},
      {"string", "DSN=Tarnell;UID=" + User + ";PWD=" + Password},
      {"sqlconnect", "Tarnell' '" + User + "' '" + Password},
  };
  for (const auto& way : ways)
    for (const char* form : {"A", "W"}) {
      SCOPED_TRACE(way.Target + " " + form);
      const std::string command = std::string("'") + TARNELL_CONNECT_ON_STACK + "' " + kib + " " + way.Way + " " +
                                  form + " '" + way.Target + "' 2>&1";
      std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
      ASSERT_NE(out, nullptr);
      std::string said;
      char line[1024];
      while (fgets(line, sizeof line, out.get()) != nullptr) said += line;
      const int status = pclose(out.release());
      EXPECT_EQ(status, 0) << said;
      EXPECT_EQ(said.rfind("answer 42, ", 0), 0u) << said;
    }
}

TEST_F(DriverManager, ConnectFailuresAndWarnings) {
  struct Case {
    std::string Text;
    SQLRETURN Result;
    std::string State;
    std::string Message;  // the start of the first record's message
  };
  const std::string prefix = "[Norvane][ODBC][Microsoft SQL Server]";
  const std::string login = ";UID=tarnell;PWD=Tarnell-Test-1";
  const std::string closed = std::to_string(ClosedPort());
  const std::vector<Case> cases = {
      // One line that names the cause and keeps the system's error number once.
      {"DRIVER=Tarnell;Server=127.0.0.1;Port=" + closed + login, SQL_ERROR, "08001",
       prefix + "Cannot connect to server on host '127.0.0.1': connection refused by 127.0.0.1:" + closed +
           " (system error 111)"},
      {"DRIVER=Tarnell;Server=127.0.0.1;Port=" + Port + ";UID=tarnell;PWD=wrong-secret", SQL_ERROR, "28000",
       prefix + "Login failed for user 'tarnell'."},
      {"DRIVER=Tarnell;Server=127.0.0.1;Port=abc" + login, SQL_ERROR, "01S00",
       prefix + "Invalid connection parameter value: Port=abc"},
      // The keyword as written, and the parameter it stands for.
      {"DRIVER=Tarnell;Server=127.0.0.1;Port=" + Port + login + ";Encrypt=yse", SQL_ERROR, "01S00",
       prefix + "Invalid connection parameter value: Encrypt=yse (Use Encryption for Data); "},
      // A mistyped port or an instance no Browser names never lead to port 1433.
      {"DRIVER=Tarnell;Server=127.0.0.1,abc" + login, SQL_ERROR, "08001",
       prefix + "Server '127.0.0.1,abc': port 'abc' is not a number from 1 to 65535"},
      {"DRIVER=Tarnell;Server=127.0.0.1;Port=70000" + login, SQL_ERROR, "08001",
       prefix + "Port '70000' is not a number from 1 to 65535"},
      {"DRIVER=Tarnell;Server=127.0.0.1\\NOSUCH" + login, SQL_ERROR, "08001",
       prefix + "Instance 'NOSUCH' on '127.0.0.1' not found: the SQL Server Browser (UDP port 1434)"},
      // Keywords no table knows are named (never their values), and the connect goes on.
      {"DRIVER=Tarnell;Server=127.0.0.1;Port=" + Port + login + ";Colour=blue", SQL_SUCCESS_WITH_INFO, "01S00",
       "[Norvane][ODBC]Invalid connection string attribute: Colour"},
      {"DRIVER=Tarnell;Sever=db1;Port=" + Port + login + ";Pwdd=wrong-secret", SQL_SUCCESS_WITH_INFO, "01S00",
       "[Norvane][ODBC]Invalid connection string attribute: Sever, Pwdd"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(DriverConnect(c.Text, &out), c.Result) << c.Text;
    auto records = Diagnostics();
    ASSERT_FALSE(records.empty()) << c.Text;
    EXPECT_EQ(records[0].State, c.State) << c.Text;
    EXPECT_EQ(records[0].Message.substr(0, c.Message.size()), c.Message) << c.Text << "\n" << records[0].Message;
    for (const TDiagRecord& record : records) {
      EXPECT_EQ(record.Message.find("wrong-secret"), std::string::npos) << "no password in a message";
      EXPECT_EQ(record.Message.find_first_of("\r\n"), std::string::npos) << "one line: " << record.Message;
    }
    SQLDisconnect(FDbc);
  }
  EXPECT_EQ(ReadFile(LogPath).find("wrong-secret"), std::string::npos) << "the server logs no password either";
}

// Something other than SQL Server listens at the address: an HTTP-like
// answer, or bytes at random. The failure says so, in one line, as 08001.
TEST_F(DriverManager, AServiceThatIsNotSqlServer) {
  std::vector<std::string> replies = {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                      "SSH-2.0-OpenSSH_9.2p1\r\n"};
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    std::mt19937 random(seed);
    std::string bytes(8192, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    replies.push_back(bytes);
  }
  for (const std::string& reply : replies) {
    TForeignService service(reply);
    const std::string port = std::to_string(service.Port());
    EXPECT_EQ(DriverConnect("DRIVER=Tarnell;Server=127.0.0.1;Port=" + port + ";UID=tarnell;PWD=Tarnell-Test-1"),
              SQL_ERROR);
    auto records = Diagnostics();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "08001");
    EXPECT_EQ(records[0].Message, "[Norvane][ODBC][Microsoft SQL Server]The server at 127.0.0.1:" + port +
                                      " did not answer as SQL Server")
        << reply.substr(0, 16);
  }
}

// A peer that closes or resets the connection while it is being made
// (another service's port, a login the server drops without a word): the
// message names the server and the step, as a bare "gracefully closed" reads
// as the normal end of a working session and a bare reset names no server.
TEST_F(DriverManager, APeerThatClosesWhileConnecting) {
  TForeignService closesAtOnce("");  // reads the pre-login request, answers nothing and closes
  TForeignService resetsAtOnce("", true);
  // The pre-login answered (version, no encryption); the login read, then the connection closed.
  RawServer closesAtLogin("read\nreply 00000B0006 0100110001 FF 0F0007D00000 02\nread\nclose\n");
  const std::string closed = "Connection has been gracefully closed by server";
  const std::string reset = "Error on data reading from the connection: Connection reset by peer (system error 104)";
  const std::tuple<int, std::string, std::string> cases[] = {
      {closesAtOnce.Port(), closed, "the pre-login handshake"},
      {resetsAtOnce.Port(), reset, "the pre-login handshake"},
      {closesAtLogin.Port(), closed, "the login"}};
  for (const auto& [port, failure, step] : cases) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(DriverConnect("DRIVER=Tarnell;Server=127.0.0.1;Port=" + std::to_string(port) +
                            ";UID=tarnell;PWD=Tarnell-Test-1"),
              SQL_ERROR);
    auto records = Diagnostics();
    ASSERT_EQ(records.size(), 1u) << step;
    EXPECT_EQ(records[0].State, "08001");
    EXPECT_EQ(records[0].Message,
              "[Norvane][ODBC][Microsoft SQL Server]" + failure + " at " + address + " during " + step);
  }
}

// A peer that resets the connection as soon as it accepted it: the reset may
// reach the driver while its connect completes, on the pre-login request's
// write or on the answer's read. Every time the message names the server
// and the step, as the resets above do.
TEST_F(DriverManager, APeerThatResetsAtOnceNamesTheStep) {
  TForeignService resetsOnAccept("", true, false);
  const std::string address = "127.0.0.1:" + std::to_string(resetsOnAccept.Port());
  for (int attempt = 0; attempt < 30; ++attempt) {
    EXPECT_EQ(DriverConnect("DRIVER=Tarnell;Server=127.0.0.1;Port=" + std::to_string(resetsOnAccept.Port()) +
                            ";UID=tarnell;PWD=Tarnell-Test-1"),
              SQL_ERROR);
    auto records = Diagnostics();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].State, "08001");
    const std::string& message = records[0].Message;
    EXPECT_NE(message.find("Connection reset by peer"), std::string::npos) << message;
    EXPECT_NE(message.find(" at " + address), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(" during the pre-login handshake")) << message;
  }
}

// A listener whose queue of accepted connections is full (one connection
// made, none taken): the system drops every further connect request, as a
// firewall does, so a connect to it never completes.
class TFullListener {
 public:
  TFullListener() {
    FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(FListen, reinterpret_cast<sockaddr*>(&address), size);
    listen(FListen, 0);
    getsockname(FListen, reinterpret_cast<sockaddr*>(&address), &size);
    FPort = ntohs(address.sin_port);
    FFiller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(FFiller, reinterpret_cast<sockaddr*>(&address), size);  // the queue's one place
  }
  ~TFullListener() {
    close(FFiller);
    close(FListen);
  }
  TFullListener(const TFullListener&) = delete;
  TFullListener& operator=(const TFullListener&) = delete;
  int Port() const { return FPort; }

 private:
  int FListen = -1, FFiller = -1, FPort = 0;
};

// The login time-out names the server and the step the connect had reached:
// a connect nobody answers (a firewall), a service that takes the connection
// and says nothing, a server that stops answering at the login.
TEST_F(DriverManager, LoginTimeoutNamesTheServerAndTheStep) {
  TFullListener unanswered;
  RawServer silent("read\n");
  RawServer silentAtLogin("read\nreply 00000B0006 0100110001 FF 0F0007D00000 02\nread\n");
  const std::pair<int, std::string> cases[] = {{unanswered.Port(), "the TCP connect"},
                                               {silent.Port(), "the pre-login handshake"},
                                               {silentAtLogin.Port(), "the login"}};
  for (const auto& [port, step] : cases) {
    EXPECT_EQ(DriverConnect("DRIVER=Tarnell;Server=127.0.0.1;Port=" + std::to_string(port) +
                            ";UID=tarnell;PWD=Tarnell-Test-1;Connect Timeout=1"),
              SQL_ERROR)
        << step;
    auto records = Diagnostics();
    ASSERT_EQ(records.size(), 1u) << step;
    EXPECT_EQ(records[0].State, "HYT00") << step;
    EXPECT_EQ(records[0].Message, "[Norvane][ODBC][Microsoft SQL Server]Login timeout expired (1 s) at 127.0.0.1:" +
                                      std::to_string(port) + " during " + step);
  }
}

TEST_F(DriverManager, CatalogAndIsolationAttributes) {
  ASSERT_EQ(DriverConnect(FullConnectionString()), SQL_SUCCESS);
  std::u16string other = Wide("other");
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_CURRENT_CATALOG, Sql(other), SQL_NTS), SQL_SUCCESS);
  SQLWCHAR catalog[64] = {};
  SQLINTEGER length = 0;
  ASSERT_EQ(SQLGetConnectAttrW(FDbc, SQL_ATTR_CURRENT_CATALOG, catalog, sizeof catalog, &length), SQL_SUCCESS);
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(catalog)), "other");
  EXPECT_EQ(length, 10);
  EXPECT_EQ(InfoText(SQL_DATABASE_NAME), "other");
  std::u16string missing = Wide("no_such_db");
  EXPECT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_CURRENT_CATALOG, Sql(missing), SQL_NTS), SQL_ERROR);
  EXPECT_EQ(InfoText(SQL_DATABASE_NAME), "other") << "a refused switch keeps the database";

  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(SQL_TXN_SERIALIZABLE), 0),
            SQL_SUCCESS);
  EXPECT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_TXN_ISOLATION, reinterpret_cast<SQLPOINTER>(32), 0), SQL_ERROR);
  EXPECT_EQ(Diagnostics()[0].State, "HY024");
  SQLUINTEGER level = 0;
  ASSERT_EQ(SQLGetConnectAttrW(FDbc, SQL_ATTR_TXN_ISOLATION, &level, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(level, SQLUINTEGER(SQL_TXN_SERIALIZABLE));
  const std::string log = ReadFile(LogPath);
  EXPECT_NE(log.find("USE [other]"), std::string::npos);
  EXPECT_NE(log.find("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE"), std::string::npos);

  SQLUINTEGER autocommit = 9, timeout = 0;
  ASSERT_EQ(SQLGetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, &autocommit, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(autocommit, SQLUINTEGER(SQL_AUTOCOMMIT_ON));
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(7), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLGetConnectAttrW(FDbc, SQL_ATTR_CONNECTION_TIMEOUT, &timeout, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(timeout, 7u);
  SQLUINTEGER dead = 9;
  ASSERT_EQ(SQLGetConnectAttrW(FDbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(dead, SQLUINTEGER(SQL_CD_FALSE));
}

// The login time-out an application sets before connecting (pyodbc's
// `timeout`) is the one its connect uses, unless the text names its own.
TEST_F(DriverManager, TheLoginTimeoutAttributeOutlivesTheConnectionString) {
  auto loginTimeout = [this] {
    SQLUINTEGER seconds = 0;
    EXPECT_EQ(SQLGetConnectAttrW(FDbc, SQL_ATTR_LOGIN_TIMEOUT, &seconds, 0, nullptr), SQL_SUCCESS);
    return seconds;
  };
  ASSERT_EQ(DriverConnect(FullConnectionString()), SQL_SUCCESS);
  EXPECT_EQ(loginTimeout(), 15u) << "the default";
  ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
  ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(7), 0), SQL_SUCCESS);
  ASSERT_EQ(DriverConnect(FullConnectionString() + "Database=tarnell"), SQL_SUCCESS);
  EXPECT_EQ(loginTimeout(), 7u);
  ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
  ASSERT_EQ(DriverConnect(FullConnectionString() + "Connect Timeout=9"), SQL_SUCCESS);
  EXPECT_EQ(loginTimeout(), 9u);
  ASSERT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
  std::u16string dsn = Wide("Tarnell"), user = Wide(User), password = Wide(Password);
  ASSERT_EQ(SQLConnectW(FDbc, Sql(dsn), SQL_NTS, Sql(user), SQL_NTS, Sql(password), SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(loginTimeout(), 7u);
}

// A catalog set before connecting is kept by unixODBC and handed to the driver
// at connect through its 8-bit entry, whichever form the application called
// (through the wide entry alone, that 8-bit text was read past its end); the
// catalog is the one connected to, also over the database the connection
// string names. A wide value unixODBC converts by the application's locale,
// which this program leaves at "C": its terminated form is ASCII here.
TEST_F(DriverManager, TheCatalogSetBeforeConnectingIsTheDatabase) {
  struct TCatalog {
    std::u16string Wide;
    std::string Utf8;
  };
  const std::vector<TCatalog> catalogs = {{u"other", "other"}, {u"b\u00fccher", "b\xc3\xbc" "cher"}};
  for (const TCatalog& catalog : catalogs) {
    std::u16string wide = catalog.Wide;
    std::string narrow = catalog.Utf8;
    auto* narrowValue = reinterpret_cast<SQLCHAR*>(narrow.data());
    const bool ascii = narrow.size() == wide.size();
    const std::vector<std::pair<const char*, std::function<SQLRETURN(SQLHDBC)>>> forms = {
        {"8-bit, terminated",
         [&](SQLHDBC dbc) { return SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, narrowValue, SQL_NTS); }},
        {"8-bit, with its length",
         [&](SQLHDBC dbc) {
           return SQLSetConnectAttr(dbc, SQL_ATTR_CURRENT_CATALOG, narrowValue, SQLINTEGER(narrow.size()));
         }},
        {"wide, terminated",
         [&](SQLHDBC dbc) { return SQLSetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG, Sql(wide), SQL_NTS); }},
        {"wide, with its length in bytes",
         [&](SQLHDBC dbc) {
           return SQLSetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG, Sql(wide), SQLINTEGER(2 * wide.size()));
         }},
    };
    for (const auto& [form, setCatalog] : forms) {
      if (!ascii && std::string_view(form) == "wide, terminated") continue;
      for (const std::string& database : {std::string(), std::string("Database=tarnell")}) {
        SCOPED_TRACE(catalog.Utf8 + ", " + form + " " + database);
        SQLHDBC dbc = SQL_NULL_HDBC;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &dbc), SQL_SUCCESS);
        ASSERT_EQ(setCatalog(dbc), SQL_SUCCESS);
        std::u16string text = Wide(FullConnectionString() + database);
        EXPECT_EQ(SQLDriverConnectW(dbc, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
                  SQL_SUCCESS);
        SQLWCHAR current[64] = {};
        EXPECT_EQ(SQLGetConnectAttrW(dbc, SQL_ATTR_CURRENT_CATALOG, current, sizeof current, nullptr), SQL_SUCCESS);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(current)), catalog.Wide);
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      }
    }
  }
}

TEST_F(DriverManager, GetInfoAnswers) {
  ASSERT_EQ(DriverConnect(FullConnectionString()), SQL_SUCCESS);
  EXPECT_EQ(InfoText(SQL_DRIVER_VER), "02.04.0900");
  // ODBC's form of the server's version (16.0.1000), as FreeTDS gives it too.
  EXPECT_EQ(InfoText(SQL_DBMS_VER), "16.00.1000");
  EXPECT_EQ(InfoText(SQL_DRIVER_ODBC_VER), "03.51");
  EXPECT_EQ(InfoText(SQL_SCHEMA_TERM), "owner");
  EXPECT_EQ(InfoText(SQL_CATALOG_TERM), "database");
  EXPECT_EQ(InfoText(SQL_SPECIAL_CHARACTERS), "#$");
  EXPECT_EQ(InfoText(SQL_IDENTIFIER_QUOTE_CHAR), "\"");
  EXPECT_EQ(InfoText(SQL_COLLATION_SEQ), "");
  EXPECT_EQ(InfoText(SQL_ROW_UPDATES), "N");
  EXPECT_EQ(InfoText(SQL_PROCEDURES), "Y");

  struct Number {
    SQLUSMALLINT Type;
    SQLUINTEGER Value;
    SQLSMALLINT Size;
  };
  for (const Number& n : {Number{SQL_MAX_COLUMN_NAME_LEN, 128, 2}, Number{SQL_DEFAULT_TXN_ISOLATION, 2, 4},
                          Number{SQL_TXN_CAPABLE, SQL_TC_ALL, 2}, Number{SQL_CURSOR_COMMIT_BEHAVIOR, SQL_CB_CLOSE, 2},
                          Number{SQL_SCROLL_CONCURRENCY, 13, 4}, Number{SQL_BATCH_SUPPORT, 15, 4},
                          Number{SQL_SQL92_FOREIGN_KEY_DELETE_RULE, 0, 4}, Number{SQL_CONVERT_INTEGER, 0xE7FFFF, 4},
                          Number{SQL_MAX_COLUMNS_IN_SELECT, 4096, 2}, Number{SQL_ASYNC_MODE, 0, 4},
                          Number{SQL_STRING_FUNCTIONS, 0xDF7FFF, 4}}) {
    SQLUINTEGER value = 0xFFFFFFFF;
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLGetInfoW(FDbc, n.Type, &value, sizeof value, &length), SQL_SUCCESS) << n.Type;
    if (n.Size == 2) value &= 0xFFFF;
    EXPECT_EQ(value, n.Value) << n.Type;
    EXPECT_EQ(length, n.Size) << n.Type;
  }

  // The keyword list cut into 20 bytes: nine characters and a zero.
  SQLWCHAR shortBuffer[10] = {};
  SQLSMALLINT length = 0;
  ASSERT_EQ(SQLGetInfoW(FDbc, SQL_KEYWORDS, shortBuffer, 20, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(shortBuffer)), "BACKUP,BR");
  EXPECT_EQ(Diagnostics()[0].State, "01004");
  const std::string keywords = InfoText(SQL_KEYWORDS);
  EXPECT_EQ(length, static_cast<SQLSMALLINT>(2 * keywords.size()));
  EXPECT_EQ(keywords.substr(keywords.size() - 15), "WHILE,WRITETEXT");

  SQLUINTEGER value = 0;
  EXPECT_EQ(SQLGetInfoW(FDbc, 10023, &value, sizeof value, &length), SQL_ERROR);
  EXPECT_EQ(Diagnostics()[0].State, "HYC00");

  // Every type of the driver's table passes the Driver Manager and is answered.
  std::vector<SQLUSMALLINT> types = {0, 1, 2, 6, 7, 8, 9, 11, 10000, 10001, 10002, 10003, 10004, 10005, 10021, 10022};
  for (SQLUSMALLINT type = 13; type <= 173; ++type)
    if (type != 76 && type != 135) types.push_back(type);
  for (SQLUSMALLINT type : types) {
    SQLWCHAR buffer[1024] = {};
    EXPECT_EQ(SQLGetInfoW(FDbc, type, buffer, sizeof buffer, &length), SQL_SUCCESS) << type;
  }
}

// SQLBulkOperations, which the driver's SQLGetFunctions denies, fails with a record,
// never a bare error: the Driver Manager answers it itself (IM001).
TEST_F(DriverManager, UnbuiltStatementFunctionsFailWithARecord) {
  ASSERT_EQ(DriverConnect(FullConnectionString()), SQL_SUCCESS);
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
  std::u16string select = Wide("SELECT 1");
  EXPECT_EQ(SQLExecDirectW(stmt, Sql(select), SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(SQLBulkOperations(stmt, SQL_ADD), SQL_ERROR);
  const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, stmt);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].State, "IM001");
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
}

// Cursor names: the driver's own ("SQL_CUR...", one per statement) until one is set. A
// name is refused when empty, too long or in the driver's own form (34000), when another
// statement of the connection has it in any case (3C000), and while a cursor is open
// (24000); a name cut to the buffer is 01004 with its whole length.
TEST_F(DriverManager, CursorNames) {
  ASSERT_EQ(DriverConnect(FullConnectionString()), SQL_SUCCESS);
  SQLHSTMT first = SQL_NULL_HSTMT, second = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &first), SQL_SUCCESS);
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &second), SQL_SUCCESS);
  SQLWCHAR out[160] = {};
  SQLSMALLINT length = 0;
  auto name = [&](SQLHSTMT stmt) {
    EXPECT_EQ(SQLGetCursorNameW(stmt, out, 160, &length), SQL_SUCCESS);
    return Narrow(reinterpret_cast<const char16_t*>(out));
  };
  const std::string generated = name(first);
  EXPECT_EQ(generated.rfind("SQL_CUR", 0), 0u) << generated;
  EXPECT_EQ(length, SQLSMALLINT(generated.size()));
  EXPECT_EQ(name(first), generated);
  EXPECT_NE(name(second), generated);

  std::u16string orders = Wide("Orders");
  ASSERT_EQ(SQLSetCursorNameW(first, Sql(orders), SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(name(first), "Orders");
  EXPECT_EQ(SQLGetCursorNameW(first, out, 4, &length), SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(Narrow(reinterpret_cast<const char16_t*>(out)), "Ord");
  EXPECT_EQ(length, 6);
  EXPECT_EQ(ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, first)[0].State, "01004");

  const struct {
    std::string Name;
    const char* State;
  } refused[] = {{"ORDERS", "3C000"}, {"SQL_CUR1", "34000"}, {"sqlcur", "34000"},
                 {"", "34000"},       {std::string(129, 'c'), "34000"}};
  for (const auto& c : refused) {
    std::u16string text = Wide(c.Name);
    EXPECT_EQ(SQLSetCursorNameW(second, Sql(text), SQL_NTS), SQL_ERROR) << c.Name;
    EXPECT_EQ(ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, second)[0].State, c.State) << c.Name;
  }
  std::u16string longest = Wide(std::string(128, 'c'));
  EXPECT_EQ(SQLSetCursorNameW(second, Sql(longest), SQL_NTS), SQL_SUCCESS);

  std::u16string select = Wide("SELECT 1"), other = Wide("Other");
  ASSERT_EQ(SQLExecDirectW(second, Sql(select), SQL_NTS), SQL_SUCCESS);
  EXPECT_EQ(SQLSetCursorNameW(second, Sql(other), SQL_NTS), SQL_ERROR);
  EXPECT_EQ(ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, second)[0].State, "24000");
  SQLFreeHandle(SQL_HANDLE_STMT, first);
  SQLFreeHandle(SQL_HANDLE_STMT, second);
}

// Windows authentication: the driver's own NTLMv2 against the server's acceptor.
class WindowsAuthentication : public DriverManager {
 protected:
  static constexpr const char* Secret = "Ntlm-Secret-1";

  static void SetUpTestSuite() {
    LogPath = (std::filesystem::temp_directory_path() / ("tarnell-ntlm-" + std::to_string(getpid()) + ".log")).string();
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    config.logPath = LogPath;
    config.ntlmAccount = "CORP\\alice";
    config.ntlmPassword = Secret;
    Server = std::make_unique<tds::TdsTestServer>(config);
    Server->start();
    Port = std::to_string(Server->port());
    Config = std::make_unique<TOdbcConfig>(TARNELL_DRIVER_PATH);
  }

  std::string Windows(const std::string& login) {
    return "DRIVER={Tarnell};Server=127.0.0.1;Port=" + Port + ";Trusted_Connection=Yes" + login;
  }

  std::string SelectText(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    std::u16string text = Wide(sql);
    EXPECT_EQ(SQLExecDirectW(stmt, Sql(text), SQL_NTS), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    char value[64] = {};
    SQLLEN indicator = 0;
    EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &indicator), SQL_SUCCESS);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return value;
  }
};

TEST_F(WindowsAuthentication, LogsInWithADomainLoginAndItsPassword) {
  for (const char* keyword : {";Trusted_Connection=True", ";Trusted_Connection=yes", ";Integrated Security=SSPI", ";Authentication=Windows"}) {
    const std::string text = "DRIVER={Tarnell};Server=127.0.0.1;Port=" + Port + keyword + ";UID=corp\\Alice;PWD=" + Secret;
    ASSERT_EQ(DriverConnect(text), SQL_SUCCESS) << keyword << ": " << (Diagnostics().empty() ? "" : Diagnostics()[0].Message);
    EXPECT_EQ(SelectText("SELECT 'through ' + 'NTLM'"), "through NTLM");
    SQLDisconnect(FDbc);
  }
  const std::string log = ReadFile(LogPath);
  EXPECT_NE(log.find("user=corp\\\\Alice proven"), std::string::npos) << log;
  // LOGIN7's own user and password fields stay empty; no secret is logged.
  EXPECT_EQ(log.find("password=given"), std::string::npos) << log;
  EXPECT_NE(log.find("\"text\":\"user= password=empty"), std::string::npos) << log;
  EXPECT_EQ(log.find(Secret), std::string::npos);
}

TEST_F(WindowsAuthentication, ACredentialFileStandsInForTheLogonSession) {
  const std::string file = Config->Directory() + "/ntlm-credentials";
  std::ofstream(file) << "CORP:alice:" << Secret << "\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  setenv("NTLM_USER_FILE", file.c_str(), 1);
  EXPECT_EQ(DriverConnect(Windows(";UID=alice")), SQL_SUCCESS);
  EXPECT_EQ(SelectText("SELECT 'from the file'"), "from the file");
  SQLDisconnect(FDbc);

  // A file others may read is refused, with a message that says why.
  std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_EQ(DriverConnect(Windows(";UID=alice")), SQL_ERROR);
  EXPECT_NE(Diagnostics()[0].Message.find("readable by no one else"), std::string::npos) << Diagnostics()[0].Message;
  unsetenv("NTLM_USER_FILE");
  std::filesystem::remove(file);
}

TEST_F(WindowsAuthentication, FailuresNameTheirCause) {
  EXPECT_EQ(DriverConnect(Windows(";UID=CORP\\alice;PWD=wrong-secret")), SQL_ERROR);
  auto records = Diagnostics();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].State, "28000");
  EXPECT_NE(records[0].Message.find("Login failed for user 'CORP\\alice'."), std::string::npos) << records[0].Message;
  for (const TDiagRecord& record : records) EXPECT_EQ(record.Message.find("wrong-secret"), std::string::npos);

  EXPECT_EQ(DriverConnect(Windows(";UID=alice")), SQL_ERROR);
  records = Diagnostics();
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records[0].Message.find("NTLM_USER_FILE"), std::string::npos) << records[0].Message;
  // Both given, the login without its domain: that is the fault named.
  EXPECT_EQ(DriverConnect(Windows(";UID=alice;PWD=wrong-secret")), SQL_ERROR);
  records = Diagnostics();
  ASSERT_FALSE(records.empty());
  EXPECT_NE(records[0].Message.find("; the User ID must have the form DOMAIN\\user (the login was 'alice')"),
            std::string::npos)
      << records[0].Message;
  EXPECT_EQ(records[0].Message.find("wrong-secret"), std::string::npos);
  EXPECT_EQ(ReadFile(LogPath).find("wrong-secret"), std::string::npos) << "the server logs no password either";
}


// TLS inside TDS against the test server's OpenSSL: login-only and whole-session
// encryption, and the certificate check of an encrypted session.
class EncryptedLogin : public DriverManager {
 protected:
  static void SetUpTestSuite() {
    Dir = (std::filesystem::temp_directory_path() / ("tarnell-tls-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(Dir);
    ASSERT_TRUE(MakeTestCertificates(Dir));
    Config = std::make_unique<TOdbcConfig>(TARNELL_DRIVER_PATH);
  }
  static void TearDownTestSuite() {
    Config.reset();
    std::filesystem::remove_all(Dir);
  }
  void TearDown() override {
    DriverManager::TearDown();
    if (FServer) FServer->stop();
    unsetenv("SSL_CERT_FILE");
  }

  // A test server answering ENCRYPTION with `encryption` (0 off, 1 on, 3 required), speaking
  // TLS up to `maxVersion` ("1.0", "1.1", "1.2"; empty: OpenSSL's default), presenting the
  // certificates of `certFile` (its own first) with the key of server.key, taking the cipher
  // suites of `ciphers` (OpenSSL's list syntax; empty: its default).
  void StartServer(int encryption, const std::string& maxVersion = "", const std::string& certFile = "server.pem",
                   const std::string& ciphers = "") {
    FLog = Dir + "/server-" + std::to_string(encryption) + maxVersion + ".log";
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    config.logPath = FLog;
    config.encryption = encryption;
    config.tlsCert = Dir + "/" + certFile;
    config.tlsKey = Dir + "/server.key";
    config.tlsMaxVersion = maxVersion;
    config.tlsCiphers = ciphers;
    FServer = std::make_unique<tds::TdsTestServer>(config);
    FServer->start();
  }
  std::string Text(const std::string& host, const std::string& extra) {
    return "DRIVER={Tarnell};Server=" + host + ";Port=" + std::to_string(FServer->port()) + ";UID=" + User +
           ";PWD=" + Password + ";" + extra;
  }
  std::string ConnectError(const std::string& text) {
    if (DriverConnect(text) == SQL_SUCCESS) return "connected";
    const auto records = Diagnostics();
    return records.empty() ? "no diagnostic" : records[0].Message;
  }
  // Rows of a query over the session, joined.
  std::string Rows(const std::string& sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    std::u16string text = Wide(sql);
    EXPECT_EQ(SQLExecDirectW(stmt, Sql(text), SQL_NTS), SQL_SUCCESS) << StatementError(stmt);
    std::string all;
    char value[128];
    SQLLEN indicator = 0;
    while (SQLFetch(stmt) == SQL_SUCCESS) {
      EXPECT_EQ(SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &indicator), SQL_SUCCESS);
      all += value;
      all += ',';
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return all;
  }

  static std::string StatementError(SQLHSTMT stmt) {
    const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, stmt);
    return records.empty() ? std::string() : records[0].Message;
  }
  // Every column of every row of a query as text (NULL as "~"), "|" between columns.
  std::string AllColumns(const std::string& sql, int columns) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    std::u16string text = Wide(sql);
    EXPECT_EQ(SQLExecDirectW(stmt, Sql(text), SQL_NTS), SQL_SUCCESS) << StatementError(stmt);
    std::string all;
    std::vector<char> value(4096);
    SQLLEN indicator = 0;
    while (SQLFetch(stmt) == SQL_SUCCESS) {
      for (SQLUSMALLINT c = 1; c <= columns; ++c) {
        EXPECT_EQ(SQLGetData(stmt, c, SQL_C_CHAR, value.data(), static_cast<SQLLEN>(value.size()), &indicator),
                  SQL_SUCCESS);
        all += indicator == SQL_NULL_DATA ? "~" : value.data();
        all += '|';
      }
      all += '\n';
    }
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return all;
  }

  static std::string Dir;
  std::unique_ptr<tds::TdsTestServer> FServer;
  std::string FLog;
};

std::string EncryptedLogin::Dir;

TEST_F(EncryptedLogin, LoginOnlyEncryptionThenClearTraffic) {
  StartServer(0);
  ASSERT_EQ(ConnectError(Text("127.0.0.1", "")), "connected");
  EXPECT_EQ(Rows("SELECT 'after ' + 'login'"), "after login,");
  EXPECT_NE(ReadFile(FLog).find("login only"), std::string::npos) << ReadFile(FLog);
}

TEST_F(EncryptedLogin, WholeSessionWhenTheServerRequiresIt) {
  StartServer(3);
  ASSERT_EQ(ConnectError(Text("127.0.0.1", "TrustServerCertificate=True")), "connected");
  std::string expected;
  for (int i = 1; i <= 2000; ++i) expected += std::to_string(i) + ",";
  EXPECT_EQ(Rows("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) SELECT i FROM n"),
            expected);
  EXPECT_NE(ReadFile(FLog).find("whole session"), std::string::npos);
}

// TLS 1.2 with a server of OpenSSL's default settings; TLS 1.1 and 1.0 with servers that
// have nothing better, in both commit modes.
TEST_F(EncryptedLogin, TheServersBestTlsVersion) {
  const struct {
    const char* maxVersion;
    const char* logged;
  } cases[] = {{"", "whole session TLSv1.2"}, {"1.1", "whole session TLSv1.1"}, {"1.0", "whole session TLSv1"}};
  for (const auto& c : cases) {
    StartServer(3, c.maxVersion);
    ASSERT_EQ(ConnectError(Text("127.0.0.1", "TrustServerCertificate=True")), "connected") << c.maxVersion;
    for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
      ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0), SQL_SUCCESS);
      EXPECT_EQ(Rows("SELECT 'over ' + 'tls'"), "over tls,") << c.maxVersion;
      if (mode == SQL_AUTOCOMMIT_OFF) {
        EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
      }
    }
    SQLDisconnect(FDbc);
    FServer->stop();
    const std::string log = ReadFile(FLog);
    EXPECT_NE(log.find(std::string("\"") + c.logged + "\""), std::string::npos) << log;
  }
}

// Rows of every kind of column fetched as text through a whole encrypted session equal the
// same rows fetched in clear.
TEST_F(EncryptedLogin, EveryTypeEncryptedEqualsClear) {
  StartServer(0);  // encryption off: login-only unless the client asks for the whole session
  ASSERT_EQ(ConnectError(Text("127.0.0.1", "")), "connected");
  Rows("CREATE TABLE every (i int, b bigint, s smallint, t tinyint, f bit, fl float, r real, d decimal(18,4), "
       "m money, dt date, tm time(3), d2 datetime2(6), dtt datetime, g uniqueidentifier, nv nvarchar(40), "
       "v varchar(40), vb varbinary(40), nm nvarchar(max))");
  Rows("INSERT INTO every SELECT i, i * 100000007, i % 30000, i % 256, i % 2, i / 7.0, i / 3.0, i / 9.0, i / 11.0, "
       "CAST('2024-02-29' AS date), CAST('13:14:15.125' AS time(3)), CAST('2024-02-29 13:14:15.123456' AS "
       "datetime2(6)), CAST('2001-01-01 00:00:00' AS datetime), "
       "CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS uniqueidentifier), N'wide ' + CAST(i AS nvarchar(10)), "
       "'text ' + CAST(i AS varchar(10)), 0x6279746573, "
       "CASE WHEN i % 3 = 0 THEN NULL ELSE N'long ' + CAST(i AS nvarchar(10)) END "
       "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) SELECT i FROM n) AS n");
  const std::string query = "SELECT * FROM every ORDER BY i";
  const std::string clear = AllColumns(query, 18);
  SQLDisconnect(FDbc);
  ASSERT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=yes;TrustServerCertificate=yes")), "connected");
  const std::string encrypted = AllColumns(query, 18);
  EXPECT_GT(clear.size(), 100000u);
  EXPECT_EQ(encrypted, clear);
  const std::string log = ReadFile(FLog);
  EXPECT_NE(log.find("login only"), std::string::npos);
  EXPECT_NE(log.find("whole session"), std::string::npos);
}

// A record spoiled on the way (its MAC fails) is a lost connection, 08S01, in both commit modes.
TEST_F(EncryptedLogin, ASpoiledRecordIsALostConnection) {
  StartServer(3);
  TFaultProxy proxy(FServer->port());
  const std::string text = "DRIVER={Tarnell};Server=127.0.0.1;Port=" + std::to_string(proxy.Port()) + ";UID=" + User +
                           ";PWD=" + Password + ";TrustServerCertificate=True";
  const auto connect = [&](SQLULEN mode) {
    ASSERT_EQ(ConnectError(text), "connected");
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0), SQL_SUCCESS);
  };
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
    // A clean connection measures what the server sends up to the first query.
    proxy.Arm({});
    connect(mode);
    const long long ready = proxy.ServerBytes();
    SQLDisconnect(FDbc);
    // The first answer's twentieth byte lies inside its record's encrypted part.
    proxy.Arm({-1, ready + 20});
    connect(mode);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    std::u16string sql = Wide("SELECT 'spoiled'");
    EXPECT_EQ(SQLExecDirectW(stmt, Sql(sql), SQL_NTS), SQL_ERROR);
    const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, stmt);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "08S01") << records[0].Message << " / " << records.size();
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(FDbc);
  }
}

// A fatal error ends an encrypted session: the server's close_notify follows the
// response, and the statement reports the lost connection (08S01), in both commit modes.
TEST_F(EncryptedLogin, TheServersCloseNotifyEndsTheConnection) {
  StartServer(3);
  for (const SQLULEN mode : {SQL_AUTOCOMMIT_ON, SQL_AUTOCOMMIT_OFF}) {
    ASSERT_EQ(ConnectError(Text("127.0.0.1", "TrustServerCertificate=True")), "connected");
    ASSERT_EQ(SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0), SQL_SUCCESS);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    std::u16string sql = Wide("RAISERROR('fatal error', 20, 1) WITH LOG");
    EXPECT_EQ(SQLExecDirectW(stmt, Sql(sql), SQL_NTS), SQL_ERROR);
    const auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, stmt);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "08S01") << records[0].Message;
    sql = Wide("SELECT 1");
    EXPECT_EQ(SQLExecDirectW(stmt, Sql(sql), SQL_NTS), SQL_ERROR);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(FDbc);
  }
}

// MARS inside a whole encrypted session: the SMP packets travel in TLS records.
TEST_F(EncryptedLogin, MarsSessionsInsideTheEncryptedSession) {
  StartServer(3);
  ASSERT_EQ(ConnectError(Text("127.0.0.1", "TrustServerCertificate=True;MultipleActiveResultSets=True")), "connected");
  SQLHSTMT a = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &a), SQL_SUCCESS);
  std::u16string text =
      Wide("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) SELECT i FROM n");
  ASSERT_EQ(SQLExecDirectW(a, Sql(text), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER value = 0;
  ASSERT_EQ(SQLFetch(a), SQL_SUCCESS);
  // A second statement runs to its end while the first has rows left.
  EXPECT_EQ(Rows("SELECT 'second ' + 'statement'"), "second statement,");
  int next = 1;
  for (SQLRETURN rc = SQL_SUCCESS; rc == SQL_SUCCESS; rc = SQLFetch(a)) {
    ASSERT_EQ(SQLGetData(a, 1, SQL_C_SLONG, &value, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(value, next++);
  }
  EXPECT_EQ(next, 5001);
  SQLFreeHandle(SQL_HANDLE_STMT, a);
  const std::string log = ReadFile(FLog);
  EXPECT_NE(log.find("whole session"), std::string::npos);
  EXPECT_NE(log.find("syn 1"), std::string::npos) << log;
}

TEST_F(EncryptedLogin, EncryptYesChecksTheCertificate) {
  StartServer(1);
  // The test CA is in no store: refused, with the reason.
  EXPECT_NE(ConnectError(Text("127.0.0.1", "Encrypt=True")).find("not trusted"), std::string::npos);
  SQLDisconnect(FDbc);
  // Trust given: accepted.
  EXPECT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=yes;TrustServerCertificate=yes")), "connected");
  SQLDisconnect(FDbc);
  // The CA named by SSL_CERT_FILE: trusted, and the host name must match.
  setenv("SSL_CERT_FILE", (Dir + "/ca.pem").c_str(), 1);
  EXPECT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=True")), "connected");
  EXPECT_EQ(Rows("SELECT 'checked'"), "checked,");
  SQLDisconnect(FDbc);
  EXPECT_EQ(ConnectError(Text("localhost", "Encrypt=True")), "connected");
  SQLDisconnect(FDbc);
  // "127.1" reaches the server too, but as a name it is none of the certificate's:
  // the refusal names what was compared and the way on.
  EXPECT_EQ(ConnectError(Text("127.1", "Encrypt=True")),
            "[Norvane][ODBC][Microsoft SQL Server]The certificate subject name is not complies the server DNS name: "
            "the host name '127.1' is none of the names of the certificate 'CN=server' (alternative names: "
            "'localhost', '127.0.0.1'); connect by one of its names, or TrustServerCertificate=yes skips the "
            "validation");
  SQLDisconnect(FDbc);
  // A folder SSL_CERT_FILE names is read as a folder of certificates.
  std::filesystem::create_directories(Dir + "/trusted");
  std::filesystem::copy_file(Dir + "/ca.pem", Dir + "/trusted/ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  setenv("SSL_CERT_FILE", (Dir + "/trusted").c_str(), 1);
  EXPECT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=True")), "connected");
  SQLDisconnect(FDbc);
}

// Encrypt=yes against a server that does not encrypt (its pre-login answers
// that it has no TLS) names the server and the two ways on; leaving out
// Encrypt=yes connects.
TEST_F(EncryptedLogin, EncryptYesAgainstAServerThatDoesNotEncrypt) {
  StartServer(2);
  const std::string port = std::to_string(FServer->port());
  EXPECT_EQ(DriverConnect(Text("127.0.0.1", "Encrypt=yes")), SQL_ERROR);
  const auto records = Diagnostics();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].State, "08001");
  EXPECT_EQ(records[0].Message, "[Norvane][ODBC][Microsoft SQL Server]SQL Server does not support encryption: the "
                                "server at 127.0.0.1:" + port + " did not agree to encrypt the session; leave out "
                                "Encrypt=yes to connect without encryption, or enable TLS on the server");
  EXPECT_EQ(ConnectError(Text("127.0.0.1", "")), "connected");
  SQLDisconnect(FDbc);
}

// A certificate no CA of the trust file issued, sent alone, is refused
// naming the certificate, its issuer as a CA the server sent no certificate
// for, the trust file looked in (also when it holds no certificate, or is a
// folder) and the way on.
TEST_F(EncryptedLogin, AnUntrustedCertificateNamesItsIssuerAndTheTrustFile) {
  StartServer(1);
  std::filesystem::create_directories(Dir + "/none");
  std::ofstream(Dir + "/empty.pem").flush();
  const std::string untrusted =
      "[Norvane][ODBC][Microsoft SQL Server]The certificate is not trusted by the trust provider: the certificate "
      "'CN=server' was issued by 'CN=TestCA', and the server sent no certificate for that CA (it sent 'CN=server') "
      "nor is it in ";
  const std::string wayOn = "; put that CA's certificate into a trust file SSL_CERT_FILE names or, if that CA is "
                            "not a root, have the server send it too, or TrustServerCertificate=yes skips the "
                            "validation";
  const std::pair<std::string, std::string> cases[] = {
      {Dir + "/server.pem", "the trust file '" + Dir + "/server.pem' (SSL_CERT_FILE)"},
      {Dir + "/empty.pem", "the trust file '" + Dir + "/empty.pem' (SSL_CERT_FILE), which holds no certificate"},
      {Dir + "/none", "the trust folder '" + Dir + "/none' (SSL_CERT_FILE), which holds no certificate"},
  };
  for (const auto& [file, source] : cases) {
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    EXPECT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=True")), untrusted + source + wayOn);
    SQLDisconnect(FDbc);
  }
  unsetenv("SSL_CERT_FILE");
  const std::string system = ConnectError(Text("127.0.0.1", "Encrypt=True"));
  EXPECT_EQ(system.substr(0, untrusted.size()), untrusted) << system;
  EXPECT_NE(system.find("the system's trust file '"), std::string::npos) << system;
  EXPECT_TRUE(system.ends_with(wayOn)) << system;
}

// A server whose certificate a CA between it and the root issued, sending
// its own and the root's but not that CA's: the refusal names that CA as
// the one the server did not send, not the root the trust file holds.
// Without SSL_CERT_FILE the system's trust file is named as such.
TEST_F(EncryptedLogin, AMissingIntermediateIsNamed) {
  const std::string script =
      "cd " + Dir + " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign\\n' > inter.ext"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=TestIntermediate -keyout inter.key -out inter.csr"
      " && openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile inter.ext"
      " -out inter.pem && openssl x509 -req -in server.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2"
      " -extfile server.ext -out leaf.pem && cat leaf.pem ca.pem > gap.pem && cat leaf.pem inter.pem > whole.pem";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  StartServer(1, "", "gap.pem");
  setenv("SSL_CERT_FILE", (Dir + "/ca.pem").c_str(), 1);
  EXPECT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=True")),
            "[Norvane][ODBC][Microsoft SQL Server]The certificate is not trusted by the trust provider: the "
            "certificate 'CN=server' was issued by 'CN=TestIntermediate', and the server sent no certificate for "
            "that CA (it sent 'CN=server', 'CN=TestCA') nor is it in the trust file '" + Dir +
                "/ca.pem' (SSL_CERT_FILE); put that CA's certificate into a trust file SSL_CERT_FILE names or, if "
                "that CA is not a root, have the server send it too, or TrustServerCertificate=yes skips the "
                "validation");
  SQLDisconnect(FDbc);
  unsetenv("SSL_CERT_FILE");
  const std::string system = ConnectError(Text("127.0.0.1", "Encrypt=True"));
  EXPECT_NE(system.find("'CN=TestIntermediate', and the server sent no certificate for that CA"), std::string::npos)
      << system;
  EXPECT_NE(system.find("nor is it in the system's trust file '"), std::string::npos) << system;
  EXPECT_EQ(system.find("(SSL_CERT_FILE)"), std::string::npos) << system;
  SQLDisconnect(FDbc);
  // The same server sending the CA between: accepted.
  FServer->stop();
  StartServer(1, "", "whole.pem");
  setenv("SSL_CERT_FILE", (Dir + "/ca.pem").c_str(), 1);
  EXPECT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=True")), "connected");
  SQLDisconnect(FDbc);
}

// A self-signed server certificate (as a server makes for itself when none is
// configured) that the trust file holds itself is its own trust anchor, with
// or without basic constraints, also with a key usage that does not allow
// signing certificates: the session connects. Its validity and the host name
// are still checked; another self-signed certificate in the file, or a file
// without it, is refused naming the case; a chain whose CA (sent by the
// server) is not marked as one is still refused. `openssl verify` agrees on each.
TEST_F(EncryptedLogin, ASelfSignedCertificateTrustedAsItself) {
  const std::string script =
      "cd " + Dir + " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
      "[none]\\nsubjectAltName=DNS:localhost,IP:127.0.0.1\\n"
      "[no_ca]\\nbasicConstraints=critical,CA:FALSE\\nsubjectAltName=DNS:localhost,IP:127.0.0.1\\n"
      "[usage]\\nkeyUsage=critical,digitalSignature,keyEncipherment\\nextendedKeyUsage=serverAuth\\n"
      "subjectAltName=DNS:localhost\\n[ca_false]\\nbasicConstraints=CA:FALSE\\nkeyUsage=keyCertSign\\n' > self.cnf"
      " && openssl req -x509 -key server.key -subj /CN=localhost -days 2 -config self.cnf -extensions none"
      " -out self-none.pem"
      " && openssl req -x509 -key server.key -subj /CN=localhost -days 2 -config self.cnf -extensions no_ca"
      " -out self-noca.pem"
      " && openssl req -x509 -key server.key -subj /CN=localhost -days 2 -config self.cnf -extensions usage"
      " -out self-usage.pem"
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -subj /CN=localhost -days 2 -config self.cnf"
      " -extensions none -out self-other.pem"
      " && openssl x509 -req -in server.csr -signkey server.key -days -1 -extfile server.ext -out self-expired.pem"
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout notca.key -subj /CN=NotACA -days 2 -config self.cnf"
      " -extensions ca_false -out notca.pem"
      " && openssl x509 -req -in server.csr -CA notca.pem -CAkey notca.key -CAcreateserial -days 2"
      " -extfile server.ext -out below-notca.pem && cat below-notca.pem notca.pem > notca-chain.pem";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  const std::string refused = "[Norvane][ODBC][Microsoft SQL Server]";
  const std::string putItself = "put that certificate itself into a trust file SSL_CERT_FILE names, or "
                                "TrustServerCertificate=yes skips the validation";
  const struct {
    const char *Sent, *Trusted, *Host, *Says;
  } cases[] = {
      {"self-none.pem", "self-none.pem", "127.0.0.1", "connected"},
      {"self-noca.pem", "self-noca.pem", "localhost", "connected"},
      {"self-usage.pem", "self-usage.pem", "localhost", "connected"},
      {"self-none.pem", "self-other.pem", "127.0.0.1",
       "The certificate signature is not valid: the server's certificate 'CN=localhost' is self-signed, and the "
       "trusted certificate of that name is another one, whose key does not verify it; "},
      {"self-noca.pem", "ca.pem", "127.0.0.1",
       "The certificate is not trusted by the trust provider: the server's certificate 'CN=localhost' is "
       "self-signed and is not in the trust file '$DIR/ca.pem' (SSL_CERT_FILE); "},
      {"self-noca.pem", "self-noca.pem", "127.1",
       "The certificate subject name is not complies the server DNS name: the host name '127.1' is none of the "
       "names of the certificate 'CN=localhost' (alternative names: 'localhost', '127.0.0.1'); connect by one of "
       "its names, or TrustServerCertificate=yes skips the validation"},
      {"self-expired.pem", "self-expired.pem", "127.0.0.1",
       "The certificate is not within its validity period: the certificate 'CN=server' issued by 'CN=server' "
       "(host '127.0.0.1') is valid from "},
      {"notca-chain.pem", "notca.pem", "127.0.0.1",
       "The basic constraints of the certificate are not valid, or they are missing: the certificate 'CN=server' "
       "(host '127.0.0.1') was signed by 'CN=NotACA', which is not a CA: its basic constraints do not mark it as "
       "one; put the server's CA (CA:TRUE) in the trust file, or its certificate if self-signed, or "
       "TrustServerCertificate=yes skips the validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Sent) + " trusting " + c.Trusted + " at " + c.Host);
    StartServer(1, "", c.Sent);
    setenv("SSL_CERT_FILE", (Dir + "/" + c.Trusted).c_str(), 1);
    std::string says = c.Says;
    if (const size_t at = says.find("$DIR"); at != std::string::npos) says.replace(at, 4, Dir);
    const std::string result = ConnectError(Text(c.Host, "Encrypt=True"));
    const bool connects = says == "connected";
    if (connects) {
      EXPECT_EQ(result, says);
      EXPECT_EQ(Rows("SELECT 'trusted as itself'"), "trusted as itself,");
    } else {
      EXPECT_TRUE(result.starts_with(refused + says)) << result;
      if (says.ends_with("; ")) {
        EXPECT_TRUE(result.ends_with(putItself)) << result;
      }
    }
    SQLDisconnect(FDbc);
    FServer->stop();
    // openssl's verdict on the same certificate, trust file and name.
    const std::string verify = "openssl verify -purpose sslserver -CAfile " + Dir + "/" + c.Trusted +
                               (std::string(c.Host) == "127.0.0.1" ? " -verify_ip " : " -verify_hostname ") +
                               c.Host + " " + Dir + "/" + c.Sent + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(verify.c_str()) == 0, connects) << verify;
  }
}

// `openssl verify`'s verdict on a certificate: "OK", or its first complaint.
std::string OpenSslVerdict(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) output += line;
    if (pclose(pipe) == 0) return "OK";
  }
  const size_t error = output.find("error ");
  return error == std::string::npos ? output : output.substr(error, output.find('\n', error) - error);
}

// A certificate of the trust file signs another one only as a CA the server
// sends must: basic constraints CA:TRUE, and a key usage, where there is one,
// with keyCertSign. Each issuer below (an ordinary self-signed server
// certificate for another host, CA:FALSE; one of CA:FALSE with keyCertSign; a
// version 1 root; roots without basic constraints, with and without
// keyCertSign; a CA, the control) signs the certificate of 'localhost' that the
// server presents, alone or with the issuer, and the trust file holds the
// issuer: whoever holds the key of one trusted server certificate must not
// pass for every other server. A self-signed server certificate the trust file
// holds itself stays its own anchor; a copy of it whose own signature is
// spoiled is no anchor, CA:TRUE or not, and its refusal says so. `openssl
// verify -purpose sslserver` is printed beside each verdict. It agrees except
// on the version 1 root and the root without basic constraints whose key
// usage has keyCertSign, which OpenSSL takes for CAs; here a CA is marked as
// one, however its certificate arrives.
TEST_F(EncryptedLogin, ATrustFileCertificateSignsOnlyAsACa) {
  const std::string script =
      "cd " + Dir + " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
      "[servera]\\nbasicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n"
      "extendedKeyUsage=serverAuth\\nsubjectAltName=DNS:servera.example\\n"
      "[notaca]\\nbasicConstraints=CA:FALSE\\nkeyUsage=keyCertSign\\n[nobcsign]\\nkeyUsage=keyCertSign\\n"
      "[nobc]\\nsubjectKeyIdentifier=hash\\n[ca]\\nbasicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign\\n"
      "[selfca]\\nbasicConstraints=critical,CA:TRUE\\nsubjectAltName=DNS:localhost\\n"
      "[selfnoca]\\nbasicConstraints=critical,CA:FALSE\\nsubjectAltName=DNS:localhost\\n' > issuers.cnf"
      " && for i in servera notaca nobcsign nobc ca; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $i.key"
      " -subj /CN=$i.example -days 2 -config issuers.cnf -extensions $i -out $i.pem || exit 1; done"
      " && openssl req -newkey rsa:2048 -nodes -keyout v1.key -subj /CN=v1.example -out v1.csr"
      " && openssl x509 -req -in v1.csr -signkey v1.key -days 2 -out v1.pem"
      " && openssl req -new -key server.key -subj /CN=localhost -out localhost.csr"
      " && for i in servera notaca nobcsign nobc ca v1; do openssl x509 -req -in localhost.csr -CA $i.pem"
      " -CAkey $i.key -CAcreateserial -days 2 -extfile server.ext -out leaf-$i.pem"
      " && cat leaf-$i.pem $i.pem > chain-$i.pem || exit 1; done"
      " && for e in selfca selfnoca; do openssl req -x509 -key server.key -subj /CN=localhost -days 2"
      " -config issuers.cnf -extensions $e -out $e.pem && openssl x509 -in $e.pem -outform DER -out $e.der"
      " || exit 1; done";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  // The copies with the signature's last byte changed.
  for (const std::string name : {"selfca", "selfnoca"}) {
    std::ifstream in(Dir + "/" + name + ".der", std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    der.back() = static_cast<char>(der.back() ^ 1);
    std::ofstream(Dir + "/" + name + "-spoiled.der", std::ios::binary) << der;
    ASSERT_EQ(std::system(("openssl x509 -inform DER -in " + Dir + "/" + name + "-spoiled.der -out " + Dir + "/" +
                           name + "-spoiled.pem 2>/dev/null")
                              .c_str()),
              0);
  }
  const std::string localhost = "the certificate 'CN=localhost' (host 'localhost') was signed by ";
  const std::string basic = "The basic constraints of the certificate are not valid, or they are missing: " + localhost;
  const std::string usage = "The certificate key usage extension is not valid: " + localhost;
  const std::string noCa = ", which is not a CA: its basic constraints do not mark it as one";
  const std::string notSigning = ", and its key usage does not allow signing certificates";
  const std::string noConstraints = ", which is not a CA: it has no basic constraints";
  // The way on names the certificate to trust instead.
  const std::string realFix = "; put the server's CA (CA:TRUE) in the trust file, or its certificate if self-signed";
  const std::string spoiled =
      "The certificate signature is not valid: the signature of the certificate 'CN=localhost' from the trust file "
      "'$TRUSTED' (SSL_CERT_FILE), which would vouch for the server's certificate (host 'localhost'), does not "
      "verify with its own key: that copy is not the certificate its issuer made; put the certificate itself into "
      "a trust file SSL_CERT_FILE names";
  const std::string fromTrustFile = " from the trust file '$TRUSTED' (SSL_CERT_FILE)";
  const struct {
    std::string Sent, Trusted, Says;
    bool OpenSslDiffers = false;
  } cases[] = {
      {"leaf-servera.pem", "servera.pem", usage + "'CN=servera.example'" + fromTrustFile + noCa + notSigning + realFix},
      {"chain-servera.pem", "servera.pem", usage + "'CN=servera.example'" + noCa + notSigning + realFix},
      {"leaf-notaca.pem", "notaca.pem", basic + "'CN=notaca.example'" + fromTrustFile + noCa + realFix},
      {"chain-notaca.pem", "notaca.pem", basic + "'CN=notaca.example'" + noCa + realFix},
      {"leaf-v1.pem", "v1.pem",
       basic + "'CN=v1.example'" + fromTrustFile + ", which is not a CA: it is of version 1, which has no basic "
       "constraints" + realFix, true},
      {"chain-v1.pem", "v1.pem",
       basic + "'CN=v1.example', which is not a CA: it is of version 1, which has no basic constraints" + realFix,
       true},
      {"leaf-nobcsign.pem", "nobcsign.pem", basic + "'CN=nobcsign.example'" + fromTrustFile + noConstraints + realFix,
       true},
      {"chain-nobcsign.pem", "nobcsign.pem", basic + "'CN=nobcsign.example'" + noConstraints + realFix, true},
      {"leaf-nobc.pem", "nobc.pem", basic + "'CN=nobc.example'" + fromTrustFile + noConstraints + realFix},
      {"chain-nobc.pem", "nobc.pem", basic + "'CN=nobc.example'" + noConstraints + realFix},
      {"leaf-ca.pem", "ca.pem", "connected"},
      {"chain-ca.pem", "ca.pem", "connected"},
      {"selfnoca.pem", "selfnoca.pem", "connected"},
      {"selfca.pem", "selfca-spoiled.pem", spoiled},
      {"selfnoca.pem", "selfnoca-spoiled.pem", spoiled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sent + " trusting " + c.Trusted);
    StartServer(1, "", c.Sent);
    const std::string trusted = Dir + "/" + c.Trusted;
    setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    std::string says = c.Says;
    if (const size_t at = says.find("$TRUSTED"); at != std::string::npos) says.replace(at, 8, trusted);
    const std::string result = ConnectError(Text("localhost", "Encrypt=True"));
    const bool connects = result == "connected";
    if (says == "connected") {
      EXPECT_EQ(result, says);
      if (connects) {
        EXPECT_EQ(Rows("SELECT 'vouched for'"), "vouched for,");
      }
    } else {
      EXPECT_EQ(result, "[Norvane][ODBC][Microsoft SQL Server]" + says +
                            (says.find("; ") != std::string::npos ? ", or" : ";") +
                            " TrustServerCertificate=yes skips the validation");
    }
    SQLDisconnect(FDbc);
    FServer->stop();
    const std::string openssl =
        OpenSslVerdict("openssl verify -purpose sslserver -verify_hostname localhost -CAfile " + trusted +
                       " -untrusted " + Dir + "/" + c.Sent + " " + Dir + "/" + c.Sent);
    std::printf("%-20s trusting %-21s here: %-9s openssl: %s\n", c.Sent.c_str(), c.Trusted.c_str(),
                connects ? "accepted" : "refused", openssl.c_str());
    EXPECT_EQ(openssl == "OK", connects != c.OpenSslDiffers) << openssl;
  }
}

// A CA vouches only for the names its name constraints allow, however the
// extension is marked, whether the trust file holds it or the server sends
// it: DNS-name and IP-address subtrees, permitted and excluded, against the
// alternative names of the certificates below it, and against the common
// name where the host is matched with it. A constraint of another form
// (directory name, e-mail address, URI) is refused naming the form, as it is
// not checked. The server's key usage, where it has one, must allow what the
// key exchange the server chose does with its key: a digital signature for
// ECDHE, key encipherment for RSA key transport. `openssl verify -purpose
// sslserver` is printed beside each verdict. It agrees except where marked:
// it applies the other forms, reads a common name only when it has a dot,
// and checks a key usage without knowing the key exchange (it takes key
// encipherment or key agreement for ECDHE, and a digital signature for RSA
// key transport).
TEST_F(EncryptedLogin, ACaVouchesOnlyForItsNamesAndAKeyOnlyForItsUse) {
  const std::string script =
      "cd " + Dir + " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n"
      "[nc_root]\\nbasicConstraints=critical,CA:TRUE\\n"
      "[nc_dns]\\nbasicConstraints=critical,CA:TRUE\\nnameConstraints=permitted;DNS:.example.com\\n"
      "[nc_local]\\nbasicConstraints=critical,CA:TRUE\\n"
      "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0\\n"
      "[nc_exdns]\\nbasicConstraints=critical,CA:TRUE\\nnameConstraints=critical,excluded;DNS:localhost\\n"
      "[nc_exip]\\nbasicConstraints=critical,CA:TRUE\\nnameConstraints=excluded;IP:127.0.0.1/255.255.255.255\\n"
      "[nc_dir]\\nbasicConstraints=critical,CA:TRUE\\nnameConstraints=critical,permitted;dirName:dir_sect\\n"
      "[dir_sect]\\nCN=server\\n"
      "[nc_email]\\nbasicConstraints=critical,CA:TRUE\\nnameConstraints=critical,permitted;email:.example.com\\n"
      "[nc_uri]\\nbasicConstraints=critical,CA:TRUE\\nnameConstraints=critical,permitted;URI:.example.com\\n"
      "[cn_only]\\nsubjectKeyIdentifier=hash\\n"
      "[ku_sign]\\nkeyUsage=keyCertSign\\nsubjectAltName=DNS:localhost\\n"
      "[ku_nr]\\nkeyUsage=nonRepudiation\\nsubjectAltName=DNS:localhost\\n"
      "[ku_ds]\\nkeyUsage=critical,digitalSignature\\nsubjectAltName=DNS:localhost\\n"
      "[ku_ke]\\nkeyUsage=critical,keyEncipherment\\nsubjectAltName=DNS:localhost\\n"
      "[ku_ka]\\nkeyUsage=keyAgreement\\nsubjectAltName=DNS:localhost\\n' > nc.cnf"
      " && for i in nc_root nc_dns nc_local nc_exdns nc_exip nc_dir nc_email nc_uri; do openssl req -x509"
      " -newkey rsa:2048 -nodes -keyout $i.key -subj /CN=$i -days 2 -config nc.cnf -extensions $i -out $i.pem"
      " && openssl x509 -req -in server.csr -CA $i.pem -CAkey $i.key -CAcreateserial -days 2 -extfile server.ext"
      " -out leaf-$i.pem || exit 1; done"
      " && openssl req -new -key server.key -subj /CN=localhost -out localhost.csr"
      " && openssl x509 -req -in localhost.csr -CA nc_dns.pem -CAkey nc_dns.key -CAcreateserial -days 2"
      " -extfile nc.cnf -extensions cn_only -out cn-nc_dns.pem"
      " && for i in nc_dns nc_local; do openssl req -newkey rsa:2048 -nodes -keyout inter-$i.key -subj /CN=inter_$i"
      " -out inter-$i.csr && openssl x509 -req -in inter-$i.csr -CA nc_root.pem -CAkey nc_root.key -CAcreateserial"
      " -days 2 -extfile nc.cnf -extensions $i -out inter-$i.pem && openssl x509 -req -in server.csr -CA inter-$i.pem"
      " -CAkey inter-$i.key -CAcreateserial -days 2 -extfile server.ext -out below-$i.pem"
      " && cat below-$i.pem inter-$i.pem > chain-$i.pem || exit 1; done"
      " && for k in ku_sign ku_nr ku_ds ku_ke ku_ka; do openssl x509 -req -in server.csr -CA nc_root.pem"
      " -CAkey nc_root.key -CAcreateserial -days 2 -extfile nc.cnf -extensions $k -out $k.pem || exit 1; done";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  const std::string notValid = "The certificate is not valid: ";
  const std::string fromTrustFile = " from the trust file '$TRUSTED' (SSL_CERT_FILE)";
  const auto outside = [&](const std::string& name, const std::string& certificate, const std::string& host,
                           const std::string& ca, const std::string& subtrees) {
    return notValid + "the " + name + " of the certificate '" + certificate + "' (host '" + host +
           "') is outside the names its CA " + ca + " may vouch for (" + subtrees + ")";
  };
  const auto unchecked = [&](const std::string& ca, const std::string& form) {
    return notValid + "the CA '" + ca + "'" + fromTrustFile + " above the certificate 'CN=server' (host "
           "'localhost') has a name constraint by " + form + ", a form the driver does not check";
  };
  const std::string exampleCom = "permitted: '.example.com'; excluded: none";
  const std::string usage = "The certificate key usage extension is not valid: the certificate 'CN=server' issued "
                            "by 'CN=nc_root' (host 'localhost') has a key usage (";
  const std::string noSignature =
      ") that does not allow digital signatures, which the key exchange the server chose (ECDHE or DHE) makes with "
      "it; have the server's certificate made with a key usage that allows it";
  const std::string noEncipherment =
      ") that does not allow key encipherment, which the key exchange the server chose (RSA) encrypts to it; have "
      "the server's certificate made with a key usage that allows it";
  const std::string rsaKeyTransport = "AES128-GCM-SHA256";
  const struct {
    std::string Sent, Trusted, Host, Ciphers, Says;
    bool OpenSslDiffers = false;
  } cases[] = {
      // Name constraints of the CA in the trust file, not marked critical.
      {"leaf-nc_dns.pem", "nc_dns.pem", "localhost", "",
       outside("DNS name 'localhost'", "CN=server", "localhost", "'CN=nc_dns'" + fromTrustFile, exampleCom)},
      {"leaf-nc_dns.pem", "nc_dns.pem", "127.0.0.1", "",
       outside("DNS name 'localhost'", "CN=server", "127.0.0.1", "'CN=nc_dns'" + fromTrustFile, exampleCom)},
      {"cn-nc_dns.pem", "nc_dns.pem", "localhost", "",
       outside("common name 'localhost'", "CN=localhost", "localhost", "'CN=nc_dns'" + fromTrustFile, exampleCom),
       true},
      // Critical, and met.
      {"leaf-nc_local.pem", "nc_local.pem", "localhost", "", "connected"},
      {"leaf-nc_local.pem", "nc_local.pem", "127.0.0.1", "", "connected"},
      // Excluded subtrees.
      {"leaf-nc_exdns.pem", "nc_exdns.pem", "localhost", "",
       outside("DNS name 'localhost'", "CN=server", "localhost", "'CN=nc_exdns'" + fromTrustFile,
               "permitted: none; excluded: 'localhost'")},
      {"leaf-nc_exip.pem", "nc_exip.pem", "127.0.0.1", "",
       outside("IP address '127.0.0.1'", "CN=server", "127.0.0.1", "'CN=nc_exip'" + fromTrustFile,
               "permitted: none; excluded: 127.0.0.1/255.255.255.255")},
      // Forms not checked.
      {"leaf-nc_dir.pem", "nc_dir.pem", "localhost", "", unchecked("CN=nc_dir", "directory name"), true},
      {"leaf-nc_email.pem", "nc_email.pem", "localhost", "", unchecked("CN=nc_email", "e-mail address"), true},
      {"leaf-nc_uri.pem", "nc_uri.pem", "localhost", "", unchecked("CN=nc_uri", "URI"), true},
      // An intermediate the server sends.
      {"chain-nc_dns.pem", "nc_root.pem", "localhost", "",
       outside("DNS name 'localhost'", "CN=server", "localhost", "'CN=inter_nc_dns'", exampleCom)},
      {"chain-nc_local.pem", "nc_root.pem", "localhost", "", "connected"},
      // The server's key usage against the key exchange.
      {"ku_sign.pem", "nc_root.pem", "localhost", "", usage + "Certificate Signing" + noSignature},
      {"ku_nr.pem", "nc_root.pem", "localhost", "", usage + "Non-Repudiation" + noSignature},
      {"ku_ds.pem", "nc_root.pem", "localhost", "", "connected"},
      {"ku_ke.pem", "nc_root.pem", "localhost", "", usage + "Key Encipherment" + noSignature, true},
      {"ku_ka.pem", "nc_root.pem", "localhost", "", usage + "Key Agreement" + noSignature, true},
      {"ku_ke.pem", "nc_root.pem", "localhost", rsaKeyTransport, "connected"},
      {"ku_ds.pem", "nc_root.pem", "localhost", rsaKeyTransport, usage + "Digital Signature" + noEncipherment, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sent + " trusting " + c.Trusted + " at " + c.Host + " " + c.Ciphers);
    StartServer(1, "", c.Sent, c.Ciphers);
    const std::string trusted = Dir + "/" + c.Trusted;
    setenv("SSL_CERT_FILE", trusted.c_str(), 1);
    std::string says = c.Says;
    if (const size_t at = says.find("$TRUSTED"); at != std::string::npos) says.replace(at, 8, trusted);
    const std::string result = ConnectError(Text(c.Host, "Encrypt=True"));
    const bool connects = result == "connected";
    if (says == "connected") {
      EXPECT_EQ(result, says);
      if (connects) {
        EXPECT_EQ(Rows("SELECT 'within'"), "within,");
      }
    } else {
      EXPECT_EQ(result, "[Norvane][ODBC][Microsoft SQL Server]" + says +
                            (says.ends_with("allows it") ? ", or" : ";") +
                            " TrustServerCertificate=yes skips the validation");
    }
    SQLDisconnect(FDbc);
    FServer->stop();
    const std::string name = (c.Host == "127.0.0.1" ? "-verify_ip " : "-verify_hostname ") + c.Host;
    const std::string openssl = OpenSslVerdict("openssl verify -purpose sslserver " + name + " -CAfile " + trusted +
                                               " -untrusted " + Dir + "/" + c.Sent + " " + Dir + "/" + c.Sent);
    std::printf("%-18s trusting %-13s at %-9s %-17s here: %-9s openssl: %s\n", c.Sent.c_str(), c.Trusted.c_str(),
                c.Host.c_str(), c.Ciphers.c_str(), connects ? "accepted" : "refused", openssl.c_str());
    EXPECT_EQ(openssl == "OK", connects != c.OpenSslDiffers) << openssl;
  }
}

// Certificates with the long names real CAs give (country, organisation,
// units, a long common name): the refusal arrives whole in a record of at most
// 499 bytes, as unixODBC's isql reads one (SQLError into 500 bytes), and ends
// with the way on; the names and paths in it are cut only as much as that
// room needs (one byte more for each would not fit). A server that sends its
// certificate alone (the CA between missing) is told, as one sending the root
// without that CA is, that it sent no certificate for it; a whole chain whose
// root a trust file (empty, or of no certificate) lacks names that root.
TEST_F(EncryptedLogin, ARefusalOfALongChainArrivesWhole) {
  const std::string org = "/C=US/ST=Illinois/L=Springfield/O=Example Corporation International";
  const std::string folder = Dir + "/" + std::string(120, 'f');
  const std::string script =
      "cd " + Dir + " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign\\n' > long-inter.ext"
      " && openssl req -newkey rsa:2048 -nodes -subj '" + org +
      "/OU=Certificate Services Division/CN=Example Corporation Issuing Certification Authority 07'"
      " -keyout long-inter.key -out long-inter.csr"
      " && openssl x509 -req -in long-inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile long-inter.ext -out long-inter.pem"
      " && openssl req -new -key server.key -subj '" + org +
      "/OU=Database Platform Engineering/CN=sqlserver-production-cluster-01.databases.corp.example.com'"
      " -out long-leaf.csr && openssl x509 -req -in long-leaf.csr -CA long-inter.pem -CAkey long-inter.key"
      " -CAcreateserial -days 2 -extfile server.ext -out long-leaf.pem"
      " && cat long-leaf.pem ca.pem > long-gap.pem"
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '" + org +
      "/OU=Trust Services/CN=Example Root Root Certification Authority R3' -keyout long-root.key"
      " -out long-root.pem -addext basicConstraints=critical,CA:TRUE"
      " && openssl x509 -req -in long-inter.csr -CA long-root.pem -CAkey long-root.key -CAcreateserial -days 2"
      " -extfile long-inter.ext -out long-inter2.pem"
      " && openssl x509 -req -in long-leaf.csr -CA long-inter2.pem -CAkey long-inter.key -CAcreateserial -days 2"
      " -extfile server.ext -out long-leaf2.pem && cat long-leaf2.pem long-inter2.pem long-root.pem > long-whole.pem"
      " && mkdir -p " + folder + " && : > " + folder + "/empty.pem && echo 'no certificate here' > " + folder +
      "/junk.pem";
  ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
  const std::string sentNoCa = "; put that CA's certificate into a trust file SSL_CERT_FILE names or, if that CA "
                               "is not a root, have the server send it too, or TrustServerCertificate=yes skips "
                               "the validation";
  const std::string rootLacking = "; put that CA's certificate into a trust file SSL_CERT_FILE names, or "
                                  "TrustServerCertificate=yes skips the validation";
  const struct {
    std::string Sent, Trusted, WayOn, Says;
  } cases[] = {
      {"long-gap.pem", Dir + "/ca.pem", sentNoCa, "', and the server sent no certificate for that CA (it sent "},
      {"long-gap.pem", "", sentNoCa, "', and the server sent no certificate for that CA (it sent "},
      {"long-leaf.pem", Dir + "/ca.pem", sentNoCa, "', and the server sent no certificate for that CA (it sent "},
      {"long-leaf.pem", "", sentNoCa, "', and the server sent no certificate for that CA (it sent "},
      {"long-whole.pem", folder + "/empty.pem", rootLacking, "', none of the CAs of the trust file '"},
      {"long-whole.pem", folder + "/junk.pem", rootLacking, "', none of the CAs of the trust file '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Sent + " trusting " + (c.Trusted.empty() ? "the system's file" : c.Trusted));
    StartServer(1, "", c.Sent);
    if (c.Trusted.empty())
      unsetenv("SSL_CERT_FILE");
    else
      setenv("SSL_CERT_FILE", c.Trusted.c_str(), 1);
    const std::string refusal = ConnectError(Text("127.0.0.1", "Encrypt=True"));
    // As isql reads it: whole, not cut.
    SQLCHAR state[6], text[500];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    EXPECT_EQ(SQLGetDiagRec(SQL_HANDLE_DBC, FDbc, 1, state, &native, text, sizeof text, &length), SQL_SUCCESS);
    EXPECT_EQ(reinterpret_cast<const char*>(text), refusal);
    EXPECT_LE(refusal.size(), 499u) << refusal;
    EXPECT_TRUE(refusal.ends_with(c.WayOn)) << refusal;
    EXPECT_TRUE(refusal.starts_with("[Norvane][ODBC][Microsoft SQL Server]The certificate is not trusted by the "
                                    "trust provider: the certificate '"))
        << refusal;
    EXPECT_NE(refusal.find(c.Says), std::string::npos) << refusal;
    // What is cut ends (or, for a path, starts) with "...": each would take one more byte if there were room.
    size_t cuts = 0;
    for (const char* mark : {"...'", "'..."})
      for (size_t at = refusal.find(mark); at != std::string::npos; at = refusal.find(mark, at + 1)) ++cuts;
    if (cuts > 0) {
      EXPECT_GT(refusal.size() + cuts, 499u) << refusal;
    }
    SQLDisconnect(FDbc);
    FServer->stop();
  }
}

// A trust file SSL_CERT_FILE names that cannot be read is the cause named,
// with its path, not only the certificate found untrusted.
TEST_F(EncryptedLogin, AnUnreadableTrustFileIsNamed) {
  StartServer(1);
  const char* old = getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  const std::pair<std::string, std::string> cases[] = {
      {Dir + "/no-such-bundle.pem", "No such file or directory"},
      {Dir + "/ca.pem/inside", "Not a directory"},
  };
  for (const auto& [path, reason] : cases) {
    setenv("SSL_CERT_FILE", path.c_str(), 1);
    EXPECT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=True")),
              "[Norvane][ODBC][Microsoft SQL Server]The certificate is not trusted by the trust provider: the trust "
              "file '" + path + "' (SSL_CERT_FILE) cannot be read: " + reason +
                  "; TrustServerCertificate=yes skips the validation");
    SQLDisconnect(FDbc);
  }
  // A device is no trust file either.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  EXPECT_EQ(ConnectError(Text("127.0.0.1", "Encrypt=True")),
            "[Norvane][ODBC][Microsoft SQL Server]The certificate is not trusted by the trust provider: the trust "
            "file '/dev/null' (SSL_CERT_FILE) cannot be read: not a file; TrustServerCertificate=yes skips the "
            "validation");
  SQLDisconnect(FDbc);
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

// The schema of a column whose table names none is the server's user name,
// also while the connection's first rows are still being read (the name is
// not asked at connect any more), in both commit modes.
TEST_F(DriverManager, ColumnSchemaWhileTheFirstRowsArePending) {
  SQLHDBC filler = SQL_NULL_HDBC;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &filler), SQL_SUCCESS);
  std::u16string text = Wide(FullConnectionString() + "Database=tarnell;");
  ASSERT_EQ(SQLDriverConnectW(filler, nullptr, Sql(text), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
            SQL_SUCCESS);
  SQLHSTMT fill = SQL_NULL_HSTMT;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, filler, &fill), SQL_SUCCESS);
  std::vector<std::string> statements = {"CREATE TABLE pending (n int, pad nvarchar(400))",
                                         "INSERT INTO pending VALUES (1, REPLICATE(N'x', 400))"};
  for (int i = 0; i < 6; ++i) statements.push_back("INSERT INTO pending SELECT n + 1, pad FROM pending");
  for (const std::string& sql : statements) {
    std::u16string wide = Wide(sql);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecDirectW(fill, Sql(wide), SQL_NTS))) << sql;
  }
  SQLFreeHandle(SQL_HANDLE_STMT, fill);
  SQLDisconnect(filler);
  SQLFreeHandle(SQL_HANDLE_DBC, filler);

  for (const bool autocommit : {true, false}) {
    ASSERT_EQ(DriverConnect(FullConnectionString() + "Database=tarnell;"), SQL_SUCCESS);
    if (!autocommit) {
      ASSERT_EQ(SQLSetConnectAttrW(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
                SQL_SUCCESS);
    }
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt), SQL_SUCCESS);
    std::u16string select = Wide("SELECT n, pad FROM pending");
    ASSERT_EQ(SQLExecDirectW(stmt, Sql(select), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(stmt), SQL_SUCCESS);
    SQLWCHAR schema[64] = {};
    SQLSMALLINT length = 0;
    ASSERT_EQ(SQLColAttributeW(stmt, 1, SQL_DESC_SCHEMA_NAME, schema, sizeof schema, &length, nullptr), SQL_SUCCESS);
    EXPECT_EQ(Narrow(reinterpret_cast<char16_t*>(schema)), "dbo") << autocommit;
    SQLINTEGER n = 0;
    ASSERT_EQ(SQLGetData(stmt, 1, SQL_C_SLONG, &n, 0, nullptr), SQL_SUCCESS);  // the rows read on
    EXPECT_EQ(n, 1);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    if (!autocommit) {
      EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT), SQL_SUCCESS);
    }
    EXPECT_EQ(SQLDisconnect(FDbc), SQL_SUCCESS);
  }
}

}  // namespace
}  // namespace tarnell::test
