// The login password leaves no copy in the process once every handle is freed:
// connecting by connection string, by data source name with the password given
// (each through the wide entry point and through the 8-bit one),
// and by a data source whose odbc.ini section holds UID and PWD (by SQLConnect and
// by "DSN=" in a connection string), with a query run, the driver loaded directly
// and through unixODBC. Only the Driver Manager's own copies may be left (it keeps
// the connection text in blocks it frees without wiping), and where odbc.ini holds
// the password, those of the installer library reading it; they are told apart
// under AddressSanitizer by the code that allocated them. The test
// server runs as a process of its own with a password made for the run, so only the
// client's copies are in this one. The password begins with characters beyond ASCII,
// so every conversion of a text holding it writes characters of several bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "odbc/DriverLibrary.h"
#include "odbc/SecretScan.h"
#include "odbc/ServerProcess.h"

namespace tarnell::test {
namespace {

// The password's first characters, before the masked secret: beyond ASCII.
constexpr char kPasswordHead[] = "P\xC3\xA4ss-\xE2\x82\xAC-";  // "Päss-€-" in UTF-8
constexpr char16_t kPasswordHeadWide[] = u"P\u00E4ss-\u20AC-";

// The test server, a child process whose login password is the secret: only the child
// makes its text.
std::unique_ptr<TServerProcess> StartServer(const TMaskedSecret& password) {
  return std::make_unique<TServerProcess>(std::vector<std::string>{}, [&password] {
    std::string value = kPasswordHead;
    for (size_t i = 0; i < TMaskedSecret::Length; ++i) value += password.At(i);
    setenv("TARNELL_TEST_PASSWORD", value.c_str(), 1);
  });
}

// The few ODBC functions the test calls, from the driver itself or from the Driver Manager.
#define SECRETS_FUNCTION(name) decltype(&::name) name = Library.Get<decltype(&::name)>(#name)
struct TOdbcCalls {
  explicit TOdbcCalls(const TDriverLibrary& library) : Library(library) {}
  const TDriverLibrary& Library;
  SECRETS_FUNCTION(SQLAllocHandle);
  SECRETS_FUNCTION(SQLFreeHandle);
  SECRETS_FUNCTION(SQLSetEnvAttr);
  SECRETS_FUNCTION(SQLConnectW);
  SECRETS_FUNCTION(SQLConnect);
  SECRETS_FUNCTION(SQLDriverConnectW);
  SECRETS_FUNCTION(SQLDriverConnect);
  SECRETS_FUNCTION(SQLDisconnect);
  SECRETS_FUNCTION(SQLExecDirectW);
  SECRETS_FUNCTION(SQLFetch);
  SECRETS_FUNCTION(SQLGetDiagRecW);
};
#undef SECRETS_FUNCTION

// `prefix` followed by the password, in a buffer wiped when it goes: the
// application's own copy, which it hands over and then forgets. UTF-16 for
// the wide entry points (SQLWCHAR), 8-bit for the others (SQLCHAR).
template <class SqlChar>
class TSecretText {
 public:
  TSecretText(const std::string& prefix, const TMaskedSecret& password, const std::string& suffix = "") {
    const std::basic_string_view<Char> head = Head();
    FText.reserve(prefix.size() + head.size() + TMaskedSecret::Length + suffix.size() + 1);  // never moved
    for (char c : prefix) FText.push_back(static_cast<Char>(c));
    FText += head;
    for (size_t i = 0; i < TMaskedSecret::Length; ++i) FText.push_back(static_cast<Char>(password.At(i)));
    for (char c : suffix) FText.push_back(static_cast<Char>(c));
  }
  ~TSecretText() { explicit_bzero(FText.data(), FText.size() * sizeof(Char)); }
  TSecretText(const TSecretText&) = delete;
  TSecretText& operator=(const TSecretText&) = delete;
  SqlChar* Sql() { return reinterpret_cast<SqlChar*>(FText.data()); }

 private:
  using Char = std::conditional_t<sizeof(SqlChar) == 2, char16_t, char>;
  static std::basic_string_view<Char> Head() {
    if constexpr (sizeof(Char) == 2) return kPasswordHeadWide;
    else return kPasswordHead;
  }
  std::basic_string<Char> FText;
};

enum class TConnectBy {
  ConnectionString,
  DataSourceName,
  ConnectionString8Bit,
  DataSourceName8Bit,
  StoredDataSource,
  StoredDataSourceInText
};

// The data source whose odbc.ini section holds the login, the password included.
constexpr char kStoredDataSource[] = "TarnellStored";

// Appends that data source to the configuration's odbc.ini through a buffer
// wiped after the write, so the test itself leaves no copy of the password.
bool AppendStoredDataSource(const std::string& odbcIni, int port, const TMaskedSecret& password) {
  char section[256];
  const int head = std::snprintf(section, sizeof section,
                                 "\n[%s]\nDriver = Tarnell\nServer = 127.0.0.1\nPort = %d\nUID = tarnell\nPWD = ",
                                 kStoredDataSource, port);
  if (head < 0 || size_t(head) + sizeof kPasswordHead + TMaskedSecret::Length + 2 > sizeof section) return false;
  size_t length = size_t(head);
  for (const char* c = kPasswordHead; *c; ++c) section[length++] = *c;
  for (size_t i = 0; i < TMaskedSecret::Length; ++i) section[length++] = password.At(i);
  section[length++] = '\n';
  const int fd = open(odbcIni.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const bool written = fd >= 0 && write(fd, section, length) == ssize_t(length);
  if (fd >= 0) close(fd);
  explicit_bzero(section, sizeof section);
  return written;
}

class Secrets : public ::testing::TestWithParam<TConnectBy> {
 protected:
  // One server and one data source for the suite: the Driver Manager reads odbc.ini once.
  static void SetUpTestSuite() {
    // The application's character set, the 8-bit entry points' text: UTF-8.
    ::setenv("LC_ALL", "C.UTF-8", 1);
    Password = new TMaskedSecret;
    Server = StartServer(*Password).release();
    Config = new TOdbcConfig(TARNELL_DRIVER_PATH, "Server = 127.0.0.1\nPort = " + std::to_string(Server->Port()) + "\n");
  }
  static void TearDownTestSuite() {
    delete Config;
    delete Server;
    delete Password;
  }
  void SetUp() override { ASSERT_GT(Server->Port(), 0) << "the test server did not start"; }

  static std::string DiagnosticOf(const TOdbcCalls& odbc, SQLSMALLINT type, SQLHANDLE handle) {
    const auto records = ReadDiagnostics(odbc.SQLGetDiagRecW, type, handle);
    return records.empty() ? "" : records[0].State + " " + records[0].Message;
  }

  // Connects, runs a query, disconnects and frees every handle.
  void ConnectQueryAndFree(const TOdbcCalls& odbc, const std::string& driverKeyword) {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    ASSERT_EQ(odbc.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    odbc.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    ASSERT_EQ(odbc.SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    SQLRETURN rc = SQL_ERROR;
    const std::string connectionText =
        driverKeyword + "Server=127.0.0.1;Port=" + std::to_string(Server->Port()) + ";UID=tarnell;PWD=";
    switch (GetParam()) {
      case TConnectBy::ConnectionString: {
        TSecretText<SQLWCHAR> text(connectionText, *Password, ";Database=master");
        rc = odbc.SQLDriverConnectW(dbc, nullptr, text.Sql(), SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        break;
      }
      case TConnectBy::DataSourceName: {
        std::u16string dsn = u"Tarnell", user = u"tarnell";
        TSecretText<SQLWCHAR> password("", *Password);
        rc = odbc.SQLConnectW(dbc, reinterpret_cast<SQLWCHAR*>(dsn.data()), SQL_NTS,
                              reinterpret_cast<SQLWCHAR*>(user.data()), SQL_NTS, password.Sql(), SQL_NTS);
        break;
      }
      // The completed text is asked for too: the 8-bit entry converts it back.
      case TConnectBy::ConnectionString8Bit: {
        TSecretText<SQLCHAR> text(connectionText, *Password, ";Database=master");
        std::array<SQLCHAR, 512> completed{};
        SQLSMALLINT length = 0;
        rc = odbc.SQLDriverConnect(dbc, nullptr, text.Sql(), SQL_NTS, completed.data(), completed.size(), &length,
                                   SQL_DRIVER_NOPROMPT);
        EXPECT_LT(length, SQLSMALLINT(completed.size()));
        explicit_bzero(completed.data(), completed.size());
        break;
      }
      case TConnectBy::DataSourceName8Bit: {
        std::string dsn = "Tarnell", user = "tarnell";
        TSecretText<SQLCHAR> password("", *Password);
        rc = odbc.SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(dsn.data()), SQL_NTS,
                             reinterpret_cast<SQLCHAR*>(user.data()), SQL_NTS, password.Sql(), SQL_NTS);
        break;
      }
      case TConnectBy::StoredDataSource: {
        std::u16string dsn(kStoredDataSource, kStoredDataSource + sizeof kStoredDataSource - 1);
        rc = odbc.SQLConnectW(dbc, reinterpret_cast<SQLWCHAR*>(dsn.data()), SQL_NTS, nullptr, 0, nullptr, 0);
        break;
      }
      case TConnectBy::StoredDataSourceInText: {
        const std::string text = std::string("DSN=") + kStoredDataSource + ";Database=master";
        std::u16string wide(text.begin(), text.end());
        rc = odbc.SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(wide.data()), SQL_NTS, nullptr, 0,
                                    nullptr, SQL_DRIVER_NOPROMPT);
        break;
      }
    }
    ASSERT_TRUE(SQL_SUCCEEDED(rc)) << DiagnosticOf(odbc, SQL_HANDLE_DBC, dbc);
    ASSERT_EQ(odbc.SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt), SQL_SUCCESS);
    std::u16string query = u"SELECT 6 * 7";
    EXPECT_EQ(odbc.SQLExecDirectW(stmt, reinterpret_cast<SQLWCHAR*>(query.data()), SQL_NTS), SQL_SUCCESS)
        << DiagnosticOf(odbc, SQL_HANDLE_STMT, stmt);
    EXPECT_EQ(odbc.SQLFetch(stmt), SQL_SUCCESS);
    EXPECT_EQ(odbc.SQLFreeHandle(SQL_HANDLE_STMT, stmt), SQL_SUCCESS);
    EXPECT_EQ(odbc.SQLDisconnect(dbc), SQL_SUCCESS);
    EXPECT_EQ(odbc.SQLFreeHandle(SQL_HANDLE_DBC, dbc), SQL_SUCCESS);
    EXPECT_EQ(odbc.SQLFreeHandle(SQL_HANDLE_ENV, env), SQL_SUCCESS);
  }

  // The copies left by code other than the driver: the Driver Manager's own.
  virtual std::vector<std::string> OtherLibraries() const { return {"libodbc.so"}; }

  // Every copy the scan finds, but those of OtherLibraries().
  std::vector<TSecretCopy> CopiesLeftButOthers() const {
    std::vector<TSecretCopy> copies = TSecretScanner(*Password).Scan();
    const std::vector<std::string> others = OtherLibraries();
    std::erase_if(copies, [&](const TSecretCopy& c) {
      return std::any_of(others.begin(), others.end(),
                         [&](const std::string& library) { return c.Allocator.rfind(library, 0) == 0; });
    });
    return copies;
  }

  static void ExpectNone(const std::vector<TSecretCopy>& copies) {
    std::string listed;
    for (const TSecretCopy& c : copies) listed += "\n  " + c.Describe();
    EXPECT_TRUE(copies.empty()) << copies.size() << " copies of the password left:" << listed;
    for (const TSecretCopy& c : copies) c.Explain();
  }

  // The driver's exports called directly.
  void CheckTheDriverAlone() {
    TDriverLibrary driver(TARNELL_DRIVER_PATH);
    TOdbcCalls odbc(driver);
    ConnectQueryAndFree(odbc, "");
    ExpectNone(CopiesLeftButOthers());
  }

  // Through unixODBC, as applications call the driver.
  void CheckThroughTheDriverManager() {
    if (__asan_get_alloc_stack == nullptr) GTEST_SKIP() << "telling the Driver Manager's copies apart needs AddressSanitizer";
    // Kept loaded as by an application that links it: its configuration cache lives on.
    static void* const resident = dlopen("libodbc.so.2", RTLD_NOW | RTLD_NODELETE);
    ASSERT_NE(resident, nullptr) << dlerror();
    TDriverLibrary manager("libodbc.so.2");
    TOdbcCalls odbc(manager);
    ConnectQueryAndFree(odbc, "DRIVER=Tarnell;");
    ExpectNone(CopiesLeftButOthers());
  }

  static TMaskedSecret* Password;
  static TServerProcess* Server;
  static TOdbcConfig* Config;
};

TMaskedSecret* Secrets::Password = nullptr;
TServerProcess* Secrets::Server = nullptr;
TOdbcConfig* Secrets::Config = nullptr;

// A data source whose odbc.ini section holds UID and PWD. The installer library
// reads the file (through the C library's file buffers) and keeps what it read in
// blocks of its own, none of them the driver's: those copies are told apart by
// the code that allocated them, so these cases need AddressSanitizer. They run
// as a process of their own (ctest's odbc_secrets_stored), since once the file
// holds the password every reading of it leaves such copies.
class StoredSecrets : public Secrets {
 protected:
  static void SetUpTestSuite() {
    Secrets::SetUpTestSuite();
    Written = AppendStoredDataSource(Config->Directory() + "/odbc.ini", Server->Port(), *Password);
  }
  void SetUp() override {
    Secrets::SetUp();
    ASSERT_TRUE(Written) << "the data source with the login could not be written";
    if (__asan_get_alloc_stack == nullptr)
      GTEST_SKIP() << "telling the installer library's copies apart needs AddressSanitizer";
  }
  std::vector<std::string> OtherLibraries() const override { return {"libodbc.so", "libodbcinst.so", "libc.so"}; }

  static inline bool Written = false;
};

TEST_P(Secrets, NoCopyLeftByTheDriver) { CheckTheDriverAlone(); }
TEST_P(Secrets, NoCopyLeftThroughTheDriverManager) { CheckThroughTheDriverManager(); }
TEST_P(StoredSecrets, NoCopyLeftByTheDriver) { CheckTheDriverAlone(); }
TEST_P(StoredSecrets, NoCopyLeftThroughTheDriverManager) { CheckThroughTheDriverManager(); }

std::string ConnectByName(const ::testing::TestParamInfo<TConnectBy>& info) {
  switch (info.param) {
    case TConnectBy::ConnectionString: return "ConnectionString";
    case TConnectBy::DataSourceName: return "DataSourceName";
    case TConnectBy::ConnectionString8Bit: return "ConnectionString8Bit";
    case TConnectBy::DataSourceName8Bit: return "DataSourceName8Bit";
    case TConnectBy::StoredDataSource: return "StoredDataSource";
    case TConnectBy::StoredDataSourceInText: return "StoredDataSourceInText";
  }
  return "?";
}

INSTANTIATE_TEST_SUITE_P(ConnectBy, Secrets,
                         ::testing::Values(TConnectBy::ConnectionString, TConnectBy::DataSourceName,
                                           TConnectBy::ConnectionString8Bit, TConnectBy::DataSourceName8Bit),
                         ConnectByName);
INSTANTIATE_TEST_SUITE_P(ConnectBy, StoredSecrets,
                         ::testing::Values(TConnectBy::StoredDataSource, TConnectBy::StoredDataSourceInText),
                         ConnectByName);

}  // namespace
}  // namespace tarnell::test
