#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/KdConnectionString.h"
#include "odbc/ODBCDSN.h"

namespace tarnell {
namespace {

// A private odbc.ini/odbcinst.ini (ODBCINI, ODBCSYSINI), so nothing of the
// machine's configuration is read or written.
class ODBCDSNTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnell-dsn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Directory = pattern;
    std::ofstream(Directory + "/odbcinst.ini") << "[Tarnell]\nDriver = /nonexistent/libTarnell.so\n";
    std::ofstream(Directory + "/odbc.ini")
        << "[plain]\nDriver = Tarnell\nServer = host,1444\nDatabase = db\nEmpty =\n"
        << "[quoting]\nDRIVER = Tarnell\nPWD = a;b}c\nApp = {x}\n"
        << "[long]\n";
    // Key names past the first 1024-character buffer.
    std::ofstream longSection(Directory + "/odbc.ini", std::ios::app);
    for (int i = 0; i < 80; ++i) longSection << "LongKeyName" << 100 + i << " = " << i << "\n";
    setenv("ODBCSYSINI", Directory.c_str(), 1);
    setenv("ODBCINI", (Directory + "/odbc.ini").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(Directory); }

  std::string Directory;
  TODBCDSN Store;
};

TEST_F(ODBCDSNTest, ReadsTheKeysOtherThanDriver) {
  WideString text = u"left over";
  ASSERT_TRUE(Store.GetDSNConnectionString(u"plain", text));
  EXPECT_EQ(text, u"Server=host,1444;Database=db;Empty=;");
  ASSERT_TRUE(Store.GetDSNConnectionString(u"missing", text));
  EXPECT_EQ(text, u"");
}

TEST_F(ODBCDSNTest, ValuesWithSemicolonsOrBracesAndKeysPastTheFirstBufferArriveIntact) {
  WideString text;
  ASSERT_TRUE(Store.GetDSNConnectionString(u"quoting", text));
  EXPECT_EQ(text, u"PWD={a;b}}c};App={{x}}};");
  TKdConnectionStringBuilder parser([](int) { return Variant::Null(); }, [](int, const Variant&) {});
  const auto pairs = parser.Parse(text, true);
  ASSERT_EQ(pairs->Count(), 2);
  EXPECT_EQ(pairs->GetValue(0), u"a;b}c");
  EXPECT_EQ(pairs->GetValue(1), u"{x}");
  ASSERT_TRUE(Store.GetDSNConnectionString(u"long", text));
  WideString expected;
  for (int i = 0; i < 80; ++i) expected += u"LongKeyName" + W(std::to_string(100 + i)) + u"=" + W(std::to_string(i)) + u";";
  EXPECT_EQ(text, expected);
}

TEST_F(ODBCDSNTest, WritesAndChecksThroughTheInstaller) {
  EXPECT_TRUE(Store.CheckDSN(u"plain"));
  EXPECT_FALSE(Store.CheckDSN(u"bad[name"));
  ASSERT_TRUE(Store.SetDSNConnectionString(u"plain", u"Port", u"1500"));
  WideString text;
  ASSERT_TRUE(Store.GetDSNConnectionString(u"plain", text));
  EXPECT_NE(text.find(u"Port=1500;"), WideString::npos) << Utf16ToUtf8(text);
}

TEST_F(ODBCDSNTest, AMissingLibraryFailsAndIsTriedAgain) {
  Store.SetConfigLibraryName("libtarnell-no-such-installer.so");
  WideString text = u"x";
  EXPECT_FALSE(Store.GetDSNConnectionString(u"plain", text));
  EXPECT_EQ(text, u"");
  EXPECT_FALSE(Store.CheckDSN(u"plain"));
  EXPECT_EQ(Store.ConfigLibrary(), nullptr);
  Store.SetConfigLibraryName("libodbcinst.so.2");
  EXPECT_TRUE(Store.GetDSNConnectionString(u"plain", text));
  EXPECT_NE(Store.ConfigLibrary(), nullptr);
}

}  // namespace
}  // namespace tarnell
