// The Browser lookup against a fake Browser on UDP 127.0.0.1 (a free port, not
// 1434, which may be taken on this machine).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlserver/TdsBrowser.h"
#include "unit/sqlserver/FakeBrowser.h"

using namespace tarnell;
using tarnell::test::FakeBrowser;

namespace {

// Checks how an instance name is turned into a TCP port by asking a SQL Server Browser. The lookup
// tests give a FakeBrowser a script of replies, call GetInstancePort on its port through Lookup
// and, where retries matter, count the requests. The last test passes reply texts straight to the
// parser. Zero stands for no usable port, while a malformed port number is an error.
const std::string TwoInstances =
    "ServerName;DBHOST;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;tcp;50123;;"
    "ServerName;DBHOST;InstanceName;REPORTS;IsClustered;No;Version;16.0.1000.6;tcp;50200;np;\\\\DBHOST\\pipe\\MSSQL$REPORTS\\sql\\query;;";

int Lookup(const FakeBrowser& browser, const WideString& instance, const WideString& host = u"127.0.0.1") {
  return GetInstancePort(host, instance, TIPVersion::ivIPv4, browser.Port());
}

}  // namespace

TEST(TdsBrowser, TwoInstancesEitherOrder) {
  FakeBrowser browser({{TwoInstances}, {TwoInstances}, {TwoInstances}});
  EXPECT_EQ(Lookup(browser, u"reports"), 50200);
  // Names match without regard to case, and "(Local)" reaches the same loopback peer as 127.0.0.1.
  EXPECT_EQ(Lookup(browser, u"SQLExpress", u"(Local)"), 50123);
  EXPECT_EQ(Lookup(browser, u"OTHER"), 0);
}

TEST(TdsBrowser, EmptyInstanceAsksForTheDefault) {
  FakeBrowser browser({{"ServerName;DBHOST;InstanceName;MSSQLSERVER;IsClustered;No;Version;15.0;tcp;1533;;"}});
  EXPECT_EQ(Lookup(browser, u""), 1533);
}

TEST(TdsBrowser, InstanceWithoutTcpGivesZero) {
  FakeBrowser browser(
      {{"ServerName;DBHOST;InstanceName;PIPES;IsClustered;No;Version;15.0;np;\\\\DBHOST\\pipe\\sql\\query;;"}});
  EXPECT_EQ(Lookup(browser, u"PIPES"), 0);  // the connector then refuses the instance
  // A reply that names the instance is an answer even without a TCP port, so it is not asked for
  // again as an unusable one would be.
  EXPECT_EQ(browser.Requests(), 1);
}

TEST(TdsBrowser, ReplyFromAnotherAddressIsIgnored) {
  FakeBrowser browser({{"ServerName;EVIL;InstanceName;SQLEXPRESS;IsClustered;No;Version;1;tcp;6666;;", true},
                       {"no records here"},
                       {TwoInstances}});
  if (!browser.CanSendFromOtherAddress()) GTEST_SKIP() << "127.0.0.2 is not usable here";
  // Port 6666 would come back if the sender's address were not checked.
  EXPECT_EQ(Lookup(browser, u"SQLEXPRESS"), 50123);
  EXPECT_EQ(browser.Requests(), 3);  // asked again after each unusable reply
}

TEST(TdsBrowser, RetriesEndAfterSixteenUnusableReplies) {
  // The script is longer than the limit, so the 16 comes from the lookup's own count and not from
  // the replies running out.
  std::vector<FakeBrowser::Step> script(20, {"nothing that names a server"});
  FakeBrowser browser(script);
  EXPECT_EQ(Lookup(browser, u"SQLEXPRESS"), 0);
  EXPECT_EQ(browser.Requests(), 16);
}

TEST(TdsBrowser, SilenceGivesZero) {
  FakeBrowser browser({});
  EXPECT_EQ(Lookup(browser, u"SQLEXPRESS"), 0);  // after the one-second wait
  EXPECT_EQ(browser.Requests(), 1);
}

TEST(TdsBrowser, ReplyParsing) {
  struct Case {
    std::string text;
    const char16_t* instance;
    int port;
  } cases[] = {
      {TwoInstances, u"REPORTS", 50200},
      {"ServerName;H;InstanceName;A;IsClustered;No;Version;1;TCP;1500;;", u"a", 1500},
      {"ServerName;H;InstanceName;A;IsClustered;No;Version;1;tcp;", u"A", 0},  // too few fields
      {"ServerName;H;InstanceName;A;IsClustered;No;Version;1;tcp;0;;", u"A", 0},
      {"garbage", u"A", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(InstancePortFromBrowserReply(c.text, c.instance), c.port) << c.text;

  // A port field that is present but is no number from 0 to 65535 throws, whereas a missing field
  // or a 0 gives 0.
  for (const char* badPort : {"x1", "", "70000", "-1"}) {
    const std::string text = std::string("ServerName;H;InstanceName;A;IsClustered;No;Version;1;tcp;") + badPort + ";;";
    EXPECT_THROW(InstancePortFromBrowserReply(text, u"A"), EConvertError) << badPort;
  }
}
