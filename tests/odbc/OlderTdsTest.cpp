// Sessions at TDS 7.0 and 7.1, the test server offering no newer version:
// what comes back in RETURNVALUE tokens (a prepared statement's handle,
// output parameters) and a parameter array whose rollback fails after the
// server ended the transaction itself (before 7.2 it reports no transaction
// descriptors, so the driver cannot know).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odbc/OdbcSession.h"
#include "odbc/OdbcTestSupport.h"
#include "odbc/ServerSuite.h"

namespace tarnell::test {
namespace {

class OlderTds : public ServerSuite, public ::testing::WithParamInterface<uint32_t> {
 protected:
  void SetUp() override {
    tds::ServerConfig config;
    config.databases = {{"tarnell", ":memory:"}};
    config.tdsVersion = GetParam();
    FServer = std::make_unique<tds::TdsTestServer>(config);
    FServer->start();
    ASSERT_TRUE(SQL_SUCCEEDED(FSession.Connect(FServer->port()))) << FSession.Diagnostic();
  }
  void TearDown() override {
    FSession.Disconnect();
    FServer->stop();
  }
  void Run(const std::string& sql) {
    const SQLRETURN rc = FSession.Exec(sql);
    ASSERT_TRUE(SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA) << sql << ": " << FSession.Diagnostic();
  }
  std::vector<TDiagRecord> Records() const { return ReadDiagnostics(&SQLGetDiagRecW, SQL_HANDLE_STMT, FSession.Stmt); }

  std::unique_ptr<tds::TdsTestServer> FServer;
  TOdbcSession FSession;
};

INSTANTIATE_TEST_SUITE_P(Versions, OlderTds, ::testing::Values(0x70000000u, 0x71000001u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return info.param == 0x70000000u ? "Tds70" : "Tds71";
                         });

// A prepared INSERT runs twice by its handle (sp_prepare answers the handle
// as an output parameter), and a procedure's output parameters come back.
TEST_P(OlderTds, PreparedStatementsAndOutputParameters) {
  Run("CREATE TABLE old_rows (n int)");
  std::u16string insert = u"INSERT INTO old_rows VALUES (?)";
  ASSERT_EQ(SQLPrepareW(FSession.Stmt, Sql(insert), SQL_NTS), SQL_SUCCESS);
  SQLINTEGER n = 0;
  ASSERT_EQ(SQLBindParameter(FSession.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &n, 0, nullptr),
            SQL_SUCCESS);
  for (n = 1; n <= 2; ++n)
    ASSERT_TRUE(SQL_SUCCEEDED(SQLExecute(FSession.Stmt))) << FSession.Diagnostic();
  SQLFreeStmt(FSession.Stmt, SQL_RESET_PARAMS);

  SQLINTEGER value = 21;
  SQLLEN valueLength = 0, textLength = SQL_NTS;
  char text[32] = "hi";
  SQLBindParameter(FSession.Stmt, 1, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value, 0, &valueLength);
  SQLBindParameter(FSession.Stmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_WVARCHAR, 20, 0, text, sizeof text,
                   &textLength);
  Run("{call tds_in_out(?, ?)}");
  while (SQLMoreResults(FSession.Stmt) == SQL_SUCCESS) {
  }
  EXPECT_EQ(value, 42);
  EXPECT_EQ(std::string(text), "hi!");
  SQLFreeStmt(FSession.Stmt, SQL_RESET_PARAMS);

  Run("SELECT SUM(n) FROM old_rows");
  ASSERT_EQ(SQLFetch(FSession.Stmt), SQL_SUCCESS);
  SQLINTEGER sum = 0;
  ASSERT_EQ(SQLGetData(FSession.Stmt, 1, SQL_C_SLONG, &sum, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(sum, 3);
}

// 8-bit text reads back as it was written: in the session's code page (1252)
// before TDS 7.1, where no collation travels, as 8-bit and as UTF-16 text,
// bound and by SQLGetData.
TEST_P(OlderTds, EightBitTextReadsAsWritten) {
  if (!LocaleIsUtf8()) GTEST_SKIP() << "the locale names a character set other than UTF-8";
  Run("CREATE TABLE old_text (s varchar(20))");
  std::string text = "caf\xC3\xA9\xE2\x82\xAC";  // "café€"
  SQLLEN length = SQLLEN(text.size());
  ASSERT_EQ(SQLBindParameter(FSession.Stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text.data(),
                             length, &length),
            SQL_SUCCESS);
  Run("INSERT INTO old_text VALUES (?)");
  SQLFreeStmt(FSession.Stmt, SQL_RESET_PARAMS);
  for (const bool bound : {true, false}) {
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(std::string(bound ? "bound" : "by SQLGetData") + (wide ? " as SQL_C_WCHAR" : " as SQL_C_CHAR"));
      Run("SELECT s FROM old_text");
      char buffer[64] = {};
      SQLLEN ind = 0;
      const SQLSMALLINT cType = wide ? SQL_C_WCHAR : SQL_C_CHAR;
      if (bound) {
        ASSERT_EQ(SQLBindCol(FSession.Stmt, 1, cType, buffer, sizeof buffer, &ind), SQL_SUCCESS);
      }
      ASSERT_EQ(SQLFetch(FSession.Stmt), SQL_SUCCESS) << FSession.Diagnostic();
      if (!bound) {
        ASSERT_EQ(SQLGetData(FSession.Stmt, 1, cType, buffer, sizeof buffer, &ind), SQL_SUCCESS)
            << FSession.Diagnostic();
      }
      if (wide) {
        EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t*>(buffer)) == u"caf\u00E9\u20AC");
      } else {
        EXPECT_EQ(std::string(buffer), text);
      }
      SQLFreeStmt(FSession.Stmt, SQL_UNBIND);
      SQLFreeStmt(FSession.Stmt, SQL_CLOSE);
    }
  }
}

// Under XACT_ABORT the duplicate key ends the server's transaction, so the
// driver's rollback of the array fails too: the duplicate key stays the
// first record, the rollback's error follows it.
TEST_P(OlderTds, ParameterArrayKeepsItsErrorWhenTheRollbackFails) {
  Run("CREATE TABLE old_keys (n int PRIMARY KEY)");
  Run("SET XACT_ABORT ON");
  SQLINTEGER values[3] = {1, 2, 1};
  SQLUSMALLINT statuses[3] = {};
  ASSERT_EQ(SQLSetStmtAttr(FSession.Stmt, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
  ASSERT_EQ(SQLSetStmtAttr(FSession.Stmt, SQL_ATTR_PARAM_STATUS_PTR, statuses, 0), SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(FSession.Stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, values, 0, nullptr),
            SQL_SUCCESS);
  ASSERT_EQ(FSession.Exec("INSERT INTO old_keys VALUES (?)"), SQL_ERROR);
  const std::vector<TDiagRecord> records = Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].State, "23000") << records[0].Message;
  EXPECT_EQ(records[0].Native, 2627) << records[0].Message;
  bool rollbackReported = false;
  for (size_t i = 1; i < records.size(); ++i) rollbackReported = rollbackReported || records[i].Native == 3903;
  EXPECT_TRUE(rollbackReported) << records.back().State << " " << records.back().Message;
  for (SQLUSMALLINT status : statuses) EXPECT_EQ(status, SQL_PARAM_ERROR);
}

}  // namespace
}  // namespace tarnell::test
