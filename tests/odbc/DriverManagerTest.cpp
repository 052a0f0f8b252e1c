// The built driver through unixODBC's Driver Manager, as an application sees it.
#include <gtest/gtest.h>

#include <memory>

#include "odbc/OdbcTestSupport.h"

namespace tarnell::test {
namespace {

class DriverManager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Config = std::make_unique<TOdbcConfig>(TARNELL_DRIVER_PATH); }
  static void TearDownTestSuite() { Config.reset(); }

  void SetUp() override {
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv), SQL_SUCCESS);
    ASSERT_EQ(SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc), SQL_SUCCESS);
  }
  void TearDown() override {
    SQLFreeHandle(SQL_HANDLE_DBC, FDbc);
    SQLFreeHandle(SQL_HANDLE_ENV, FEnv);
  }

  // The driver's own answer to a connect (no server connection is built yet).
  // The Driver Manager passes it on as it stands, or, for SQLConnect, behind
  // its own "[unixODBC]" tag.
  void ExpectDriverRefusal(const std::string& managerPrefix) {
    auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_DBC, FDbc);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].State, "HYC00");
    EXPECT_EQ(records[0].Message, managerPrefix + "[Norvane][ODBC]Optional feature not implemented");
  }

  static std::unique_ptr<TOdbcConfig> Config;
  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
};

std::unique_ptr<TOdbcConfig> DriverManager::Config;

TEST_F(DriverManager, DriverConnectFailsWithTheDriversDiagnostic) {
  std::u16string in = Wide("DRIVER={Tarnell};SERVER=127.0.0.1");
  SQLWCHAR out[256];
  SQLSMALLINT outLength = 0;
  EXPECT_EQ(SQLDriverConnectW(FDbc, nullptr, Sql(in), SQL_NTS, out, 256, &outLength, SQL_DRIVER_NOPROMPT), SQL_ERROR);
  ExpectDriverRefusal("");
}

TEST_F(DriverManager, ConnectToTheDataSourceFailsWithTheDriversDiagnostic) {
  std::u16string dsn = Wide("Tarnell"), user = Wide("sa"), password = Wide("secret");
  EXPECT_EQ(SQLConnectW(FDbc, Sql(dsn), SQL_NTS, Sql(user), SQL_NTS, Sql(password), SQL_NTS), SQL_ERROR);
  ExpectDriverRefusal("[unixODBC]");
}

TEST_F(DriverManager, UnknownDataSourceIsTheDriverManagersAnswer) {
  std::u16string dsn = Wide("NoSuchSource");
  EXPECT_EQ(SQLConnectW(FDbc, Sql(dsn), SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
  auto records = ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_DBC, FDbc);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].State, "IM002");
}

}  // namespace
}  // namespace tarnell::test
