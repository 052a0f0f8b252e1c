// The SQL Server connection handle against the in-process test server, its
// exports called directly: manual commit (checked in the server's SQLite
// file), the isolation level, disconnecting inside a transaction, and the
// settings a connection string leaves.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "TdsTestServer.h"
#include "odbc/ODBCMSSQLConnection.h"
#include "odbc/ODBCMSSQLEnvironment.h"
#include "sqlserver/MSSQLConnection.h"
#include "sqlserver/TdsConnector.h"
#include "unit/odbc/ODBCTestHandles.h"

namespace tarnell::test {
namespace {

// Drives a SQL Server connection handle through the ODBC entry points and checks the outcome from
// three sides: the return code with its SQLSTATE, the connection object behind the handle, and
// what the server left in its database file and request log. SetUp starts a server in a fresh
// temporary directory and allocates the handle without connecting it, so a test chooses its own
// connection string and moment to connect. Statements and transactions are started on the inner
// objects, while commit, rollback, attributes and disconnecting go through the exports. TearDown
// drops the environment, then the server, then the directory.
class ODBCConnectionTest : public ODBCUnitTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tarnell-odbcconn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Directory = pattern;
    tds::ServerConfig config;
    config.databases = {{"tarnell", Directory + "/tarnell.db"}};
    config.logPath = Directory + "/requests.log";
    Server = std::make_unique<tds::TdsTestServer>(config);
    Server->start();

    Env = TODBCMSSQLEnvironment::Create();
    // ODBC requires the version to be declared before a connection handle is allocated; without it
    // the SQLAllocHandle below would be refused.
    ASSERT_EQ(SQLSetEnvAttr(Env->Handle(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, Env->Handle(), &Dbc), SQL_SUCCESS);
    Connection = CheckHandle<TODBCMSSQLConnection>(Dbc, false);
    ASSERT_NE(Connection, nullptr);
  }
  void TearDown() override {
    // A test may end with its connection still open, so the environment goes while the server is
    // running. The directory comes last because the server's database and log lie in it.
    if (Env) Env->Destroy();
    Server->stop();
    std::filesystem::remove_all(Directory);
  }

  // The extra text follows the password directly, so it has to begin with a semicolon; without one
  // it would become part of the password.
  SQLRETURN Connect(const std::string& extra = "") {
    std::u16string text = Utf8ToUtf16("DRIVER=Tarnell;Server=127.0.0.1;Port=" + std::to_string(Server->port()) +
                                      ";UID=tarnell;PWD=Tarnell-Test-1" + extra);
    return SQLDriverConnectW(Dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
  }

  // The cast is unchecked: it relies on the handle having been made by the SQL Server environment.
  // SQL run through this object uses no ODBC statement handle, so the tests call StartTransaction
  // themselves.
  TMSSQLConnection& SqlServer() { return static_cast<TMSSQLConnection&>(Connection->DbConnection()); }

  // Reads diagnostic record 1 of the connection and maps its code to the ODBC 3 state; with no
  // record the result is empty.
  std::string FirstState() {
    TODBCError error;
    return Connection->GetErrorInfo(1, error) ? SQLStateInfo(error.Code).ODBC3State : "";
  }

  // The rows of table t as the server's SQLite file holds them.
  int RowsInFile() {
    sqlite3* db = nullptr;
    // Stays -1 when the file, the table or the query fails, so a failure cannot pass for an empty
    // table, which gives 0.
    int count = -1;
    // A separate SQLite connection sees committed rows only, which is what lets the count tell a
    // pending insert from a committed one.
    if (sqlite3_open_v2((Directory + "/tarnell.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW)
        count = sqlite3_column_int(statement, 0);
      // The statement must be finalized before the close, or SQLite refuses to close the database.
      // Both calls accept null, so the failed paths run through here too.
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
  }

  std::string RequestLog() {
    std::ifstream in(Directory + "/requests.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // ODBC passes integer attributes by value inside the pointer argument; the value is not an
  // address.
  SQLRETURN SetAttr(SQLINTEGER attribute, SQLULEN value) {
    return SQLSetConnectAttrW(Dbc, attribute, reinterpret_cast<SQLPOINTER>(value), 0);
  }

  std::string Directory;
  std::unique_ptr<tds::TdsTestServer> Server;
  // Released through Destroy in TearDown, hence a plain pointer.
  TODBCEnvironment* Env = nullptr;
  SQLHDBC Dbc = SQL_NULL_HDBC;
  TODBCMSSQLConnection* Connection = nullptr;
};

TEST_F(ODBCConnectionTest, ManualCommitRollsBackCommitsAndRefusesToDisconnect) {
  ASSERT_EQ(Connect(), SQL_SUCCESS);
  // Created while autocommit is still on, so the rollback below takes back the row but not the
  // table: the count is then 0 and not -1.
  SqlServer().ExecSQL(u"CREATE TABLE t (id int)");
  ASSERT_EQ(SetAttr(SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);

  Connection->StartTransaction();
  SqlServer().ExecSQL(u"INSERT INTO t VALUES (1)");
  EXPECT_EQ(SQLDisconnect(Dbc), SQL_ERROR);
  EXPECT_EQ(FirstState(), "25000");
  EXPECT_TRUE(Connection->Connected());
  // 5 is neither SQL_COMMIT (0) nor SQL_ROLLBACK (1). The refusal must leave the transaction open,
  // because the rollback that follows still needs it.
  EXPECT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, 5), SQL_ERROR) << "an unknown completion type";
  EXPECT_EQ(FirstState(), "HY012");
  EXPECT_TRUE(Connection->InTransaction()) << "nothing was rolled back";
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_ROLLBACK), SQL_SUCCESS);
  EXPECT_FALSE(Connection->InTransaction());
  EXPECT_EQ(RowsInFile(), 0);

  Connection->StartTransaction();
  SqlServer().ExecSQL(u"INSERT INTO t VALUES (2)");
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_COMMIT), SQL_SUCCESS);
  EXPECT_EQ(RowsInFile(), 1);

  // Switching autocommit on inside a transaction commits it.
  Connection->StartTransaction();
  SqlServer().ExecSQL(u"INSERT INTO t VALUES (3)");
  // Row 3 is pending, so the file still shows row 2 alone; after the switch to autocommit the
  // count goes from 1 to 2.
  EXPECT_EQ(RowsInFile(), 1);
  ASSERT_EQ(SetAttr(SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_ON), SQL_SUCCESS);
  EXPECT_FALSE(Connection->InTransaction());
  EXPECT_EQ(RowsInFile(), 2);
  EXPECT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
  EXPECT_FALSE(Connection->Connected());
}

TEST_F(ODBCConnectionTest, IsolationLevelIsCheckedBeforeItIsStored) {
  ASSERT_EQ(Connect(), SQL_SUCCESS);
  // The standard levels are the bits 1, 2, 4 and 8, so 32 is none of them, and the read committed
  // default has to survive the refusal.
  EXPECT_EQ(SetAttr(SQL_ATTR_TXN_ISOLATION, 32), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY024");
  EXPECT_EQ(Connection->TransactionIsolation(), SQLUINTEGER(SQL_TXN_READ_COMMITTED));
  ASSERT_EQ(SetAttr(SQL_ATTR_TXN_ISOLATION, SQL_TXN_REPEATABLE_READ), SQL_SUCCESS);

  // Later transactions start at the stored level.
  ASSERT_EQ(SetAttr(SQL_ATTR_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF), SQL_SUCCESS);
  Connection->StartTransaction();
  // Serializable is a valid level; it is the open transaction that makes the change fail, with
  // HY011 instead of HY024.
  EXPECT_EQ(SetAttr(SQL_ATTR_TXN_ISOLATION, SQL_TXN_SERIALIZABLE), SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY011");
  ASSERT_EQ(SQLEndTran(SQL_HANDLE_DBC, Dbc, SQL_ROLLBACK), SQL_SUCCESS);
  const std::string log = RequestLog();
  EXPECT_NE(log.find("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"), std::string::npos) << log;
  EXPECT_NE(log.find("begin isolation=repeatable"), std::string::npos) << log;
}

TEST_F(ODBCConnectionTest, SettingsOfTheConnectionString) {
  ASSERT_EQ(Connect(";Connection Timeout=9;String Types=Unicode;RegionalNumberSettings=True"), SQL_SUCCESS);
  EXPECT_EQ(Connection->Timeout(), 9);
  EXPECT_EQ(Connection->GetCurrentSchema(), u"dbo") << "the user name the server reported";
  EXPECT_EQ(Connection->GetCurrentCatalog(), u"tarnell") << "the login's default database";
  const WideString text = Connection->GetConnectionString();
  EXPECT_NE(text.find(u"RegionalNumberSettings=True"), WideString::npos);
  EXPECT_NE(text.find(u"Connection Timeout=9"), WideString::npos);
  EXPECT_NE(text.find(u"String Types=Unicode"), WideString::npos);
  EXPECT_EQ(Connection->CustomFormatSettings().DateSeparator, u'-') << "date and time follow the fixed ODBC settings";

  // A different text disconnects first; applying never connects.
  const std::u16string other = u"Server=127.0.0.1;Port=1";
  Connection->SetConnectionString(other);
  EXPECT_FALSE(Connection->Connected());
  // Comparing the whole text also shows that the timeout and string type settings of the earlier
  // string are gone, and that Server is written back as Data Source.
  EXPECT_EQ(Connection->GetConnectionString(), u"Data Source=127.0.0.1;Port=1");
  EXPECT_EQ(Connection->GetCurrentCatalog(), u"master") << "no database: the server's default";
}

// The text written back may be cut (01004) and the connection still opens; a
// negative buffer length is refused before connecting.
TEST_F(ODBCConnectionTest, OutputConnectionStringBuffer) {
  std::u16string text = Utf8ToUtf16("DRIVER=Tarnell;Server=127.0.0.1;Port=" + std::to_string(Server->port()) +
                                    ";UID=tarnell;PWD=Tarnell-Test-1;Packet Size=4096");
  SQLWCHAR out[8] = {};
  SQLSMALLINT length = 0;
  // The same text connects further down, so only the length of -1 can cause this error.
  EXPECT_EQ(SQLDriverConnectW(Dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, out, -1, &length,
                              SQL_DRIVER_NOPROMPT),
            SQL_ERROR);
  EXPECT_EQ(FirstState(), "HY090");
  EXPECT_FALSE(Connection->Connected());

  // Eight units hold seven characters and the terminator, which is exactly "DRIVER=" in the check
  // below.
  ASSERT_EQ(SQLDriverConnectW(Dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, out, 8, &length,
                              SQL_DRIVER_NOPROMPT),
            SQL_SUCCESS_WITH_INFO);
  EXPECT_EQ(FirstState(), "01004");
  EXPECT_TRUE(Connection->Connected());
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out)), u"DRIVER=");
  const WideString written = Connection->GetConnectionString();
  // The reported length is that of the whole string, not of the seven characters that fitted, so a
  // caller can tell how large a buffer it needs.
  EXPECT_EQ(length, static_cast<SQLSMALLINT>(written.size()));
  EXPECT_EQ(written.find(u"Packet Size"), WideString::npos) << "a default is not written";
}

// Without the installer library a DSN cannot be read: SQLDriverConnectW says
// so (IM002); SQLConnectW goes on with what it was given.
TEST_F(ODBCConnectionTest, NoInstallerLibrary) {
  Env->DSN().SetConfigLibraryName("libtarnell-no-such-installer.so");
  std::u16string text = u"DSN=Tarnell;UID=tarnell";
  EXPECT_EQ(SQLDriverConnectW(Dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS, nullptr, 0, nullptr,
                              SQL_DRIVER_NOPROMPT),
            SQL_ERROR);
  EXPECT_EQ(FirstState(), "IM002");
  std::u16string dsn = u"Tarnell";
  EXPECT_EQ(SQLConnectW(Dbc, reinterpret_cast<SQLWCHAR*>(dsn.data()), SQL_NTS, nullptr, 0, nullptr, 0), SQL_ERROR);
  EXPECT_EQ(FirstState(), "08001") << "no server named: the connect itself fails";
  // The data source name is kept although the connect failed.
  EXPECT_EQ(Connection->DataSourceName(), u"Tarnell");
}

// A server that went away: the connection still closes, and reports itself dead.
TEST_F(ODBCConnectionTest, DisconnectAfterTheServerWentAway) {
  ASSERT_EQ(Connect(), SQL_SUCCESS);
  // TearDown stops the server again, so stop has to bear a second call.
  Server->stop();
  EXPECT_TRUE(SQL_SUCCEEDED(SQLDisconnect(Dbc)));
  EXPECT_FALSE(Connection->Connected());
  // Starts as SQL_CD_FALSE (0), so the check passes only if the call really writes the value.
  SQLUINTEGER dead = 0;
  ASSERT_EQ(SQLGetConnectAttrW(Dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
  EXPECT_EQ(dead, SQLUINTEGER(SQL_CD_TRUE));
}

// The connection keeps the password only as long as it needs it: the login's
// protocol drops its copy once the login is sent, SQLDisconnect wipes the
// connection's own, and the next connect (which gives it again) still works.
TEST_F(ODBCConnectionTest, SecretsWipedAtDisconnect) {
  ASSERT_EQ(Connect(), SQL_SUCCESS);
  auto* connector = dynamic_cast<TTDSConnector*>(SqlServer().GetConnector());
  ASSERT_NE(connector, nullptr);
  // An empty password here, beside the full one in the next check, shows that the protocol holds a
  // copy of its own.
  EXPECT_EQ(connector->Protocol().ConnectionSettings().Password, u"");
  EXPECT_EQ(SqlServer().GetPassword(), u"Tarnell-Test-1") << "kept for a reconnect while connected";
  ASSERT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
  EXPECT_EQ(SqlServer().GetPassword(), u"");
  EXPECT_EQ(Connection->GetConnectionString().find(u"Tarnell-Test-1"), WideString::npos);
  EXPECT_EQ(Connect(), SQL_SUCCESS);
  EXPECT_EQ(SQLDisconnect(Dbc), SQL_SUCCESS);
}

// A client that asks the SMS sequence is recognised; one foreign type in
// between is tolerated, two in a row end the detection.
TEST_F(ODBCConnectionTest, MicrosoftSMSDetection) {
  const SQLUSMALLINT sequence[] = {23, 24, 81, 79, 83, 78, 81, 72, 82, 44, 43, 144,
                                   150, 167, 146, 151, 168, 111, 16, 23, 24, 46, 17};
  SQLUINTEGER value = 0;
  // The handle is not connected and the answers are ignored: what counts is the order of the types
  // asked. At i == 5 the foreign type falls between 83 and 78.
  for (size_t i = 0; i < std::size(sequence); ++i) {
    if (i == 5) SQLGetInfoW(Dbc, SQL_DRIVER_VER, nullptr, 0, nullptr);  // one foreign type
    SQLGetInfoW(Dbc, sequence[i], &value, sizeof value, nullptr);
  }
  EXPECT_TRUE(Env->IsMicrosoftSMS());

  // The result is read from the environment, and the first one is already recognised, so the
  // failing case needs a fresh one.
  TODBCEnvironment* second = TODBCMSSQLEnvironment::Create();
  SQLSetEnvAttr(second->Handle(), SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLHDBC dbc = SQL_NULL_HDBC;
  ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DBC, second->Handle(), &dbc), SQL_SUCCESS);
  for (size_t i = 0; i < std::size(sequence); ++i) {
    if (i == 5) {
      SQLGetInfoW(dbc, SQL_DRIVER_VER, nullptr, 0, nullptr);
      SQLGetInfoW(dbc, SQL_DRIVER_NAME, nullptr, 0, nullptr);
    }
    SQLGetInfoW(dbc, sequence[i], &value, sizeof value, nullptr);
  }
  EXPECT_FALSE(second->IsMicrosoftSMS());
  // TearDown knows only Env, so this environment has to be destroyed here.
  second->Destroy();
}

}  // namespace
}  // namespace tarnell::test
