/*
 * Checks how a list of SQL Server names is built from Browser reply text, registry entries and the
 * answer of a live Browser. The first tests feed hand-made strings and lists straight to the
 * parsing and duplicate-removal functions. The fixture then supplies a registry file through an
 * environment variable and the last test points the enumerator at a loopback server, so both
 * settings must be in place before GetServerList runs.
 */
#include "setup/ServerEnumerator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "TdsTestServer.h"
#include "core/KdStrings.h"

namespace tarnell {
namespace {

// A record as the Browser sends it: twelve fields, the last two empty.
std::string Record(const std::string& host, const std::string& instance) {
  return "ServerName;" + host + ";InstanceName;" + instance + ";IsClustered;No;Version;16.0;tcp;1433;;";
}

std::vector<std::string> Narrow(const std::vector<WideString>& list) {
  std::vector<std::string> out;
  for (const WideString& item : list) out.push_back(Utf16ToUtf8(item));
  return out;
}

TEST(ServerEnumerator, BrowserRepliesGiveHostsAndInstances) {
  std::vector<WideString> list;
  // The reply text keeps a final character past its last record.
  AppendBrowserInstances(Record("dbhost", "MSSQLSERVER") + Record("dbhost", "SQLExpress") + ";", list);
  // Names come back in upper case, and the default instance MSSQLSERVER is listed as the bare
  // host, without a backslash part.
  EXPECT_EQ(Narrow(list), (std::vector<std::string>{"DBHOST", "DBHOST\\SQLEXPRESS"}));
  AppendBrowserInstances(Record("DBHOST", "sqlexpress") + ";", list);  // the same instance again
  AppendBrowserInstances("ServerName;short;InstanceName;X;IsClustered;No;Version;16.0;tcp;", list);  // nine fields
  AppendBrowserInstances("no records here", list);
  EXPECT_EQ(list.size(), 2u);
}

TEST(ServerEnumerator, DuplicatesDifferingInCaseAreListedOnce) {
  std::vector<WideString> list = {u"myhost\\sql1", u"ALPHA", u"MYHOST\\SQL1", u"beta"};
  RemoveDuplicateServers(list);
  // The result is sorted, and of two spellings the one met first in the input stays.
  EXPECT_EQ(Narrow(list), (std::vector<std::string>{"ALPHA", "beta", "myhost\\sql1"}));
}

class RegistryAndBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    FFile = (std::filesystem::temp_directory_path() / ("tarnell-registry-" + std::to_string(getpid()))).string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it. The entry "plain" has no comma in its value and must not reach the list.
    std::ofstream(FFile) << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\MSSQLServer\\Client\\ConnectTo]\n"
                            "zeta=DBMSSOCN,zhost,1433\nplain=justaname\nalias=DBMSSOCN,ahost\n"
                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL]\n"
                            "MSSQLSERVER=MSSQL16.MSSQLSERVER\nREPORTS=MSSQL16.REPORTS\n";
    setenv("TARNELL_REGISTRY_FILE", FFile.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARNELL_REGISTRY_FILE");
    std::filesystem::remove(FFile);
    // The target is shared by the whole process; resetting it keeps a later test from asking a
    // port that is gone.
    TMSServerEnumerator::BrowserTarget() = {};
  }
  std::string FFile;
};

TEST_F(RegistryAndBrowser, TheListJoinsAliasesLocalInstancesAndTheBrowsersAnswer) {
  tds::ServerConfig config;
  config.databases = {{"tarnell", ":memory:"}};
  config.browserPort = 0;
  config.instances = {"MSSQLSERVER", "SQLEXPRESS"};
  tds::TdsTestServer server(config);
  server.start();
  // Requests go to the test server on loopback only, never to the network.
  TMSServerEnumerator::BrowserTarget() = {u"127.0.0.1", server.browserPort()};
  TMSServerEnumerator enumerator;
  std::vector<WideString> list;
  enumerator.GetServerList(list);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string computer = Utf16ToUtf8(AsciiUpperCase(Utf8ToUtf16(host)));
  // Cuts at the first dot or at 15 characters, whichever is shorter: "BUILDHOST.LAN" gives
  // "BUILDHOST". With no dot, find returns npos and 15 wins.
  computer = computer.substr(0, std::min(computer.find('.'), size_t{15}));
  std::vector<std::string> expected = {"alias", "TARNELL-TEST", "TARNELL-TEST\\SQLEXPRESS", "zeta", computer,
                                       computer + "\\REPORTS"};
  // The computer's name differs per machine, so the expected order can only be worked out at run
  // time, ignoring case.
  std::sort(expected.begin(), expected.end(),
            [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  EXPECT_EQ(Narrow(list), expected);
  server.stop();

  // A compact-edition enumerator lists nothing and asks nobody.
  TMSServerEnumerator compact;
  // The list still holds the names from the first call, so ending empty also shows that
  // GetServerList clears it.
  EXPECT_TRUE(compact.SetProp(TMSServerEnumerator::propProvider, Variant(int32_t{3})));
  compact.GetServerList(list);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace tarnell
