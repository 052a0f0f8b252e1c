#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "core/KdCodePage.h"
#include "core/KdConnectionString.h"
#include "odbc/ODBCDSN.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own count (glibc's mallinfo2 sees none of it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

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
        << "[national]\nDriver = Tarnell\nDatabase = B\xc3\xbc" "cher\nPWD = \xe6\x97\xa5\xc3\xa9\xe2\x82\xac\n"
        << "[latin]\nDriver = Tarnell\nDatabase = B\xfc" "cher\n"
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

// The ANSI code page for one test, restored after it.
struct TAnsiCodePageFor {
  explicit TAnsiCodePageFor(uint32_t codePage) { SetAnsiCodePage(codePage); }
  ~TAnsiCodePageFor() { SetAnsiCodePage(Saved); }
  uint32_t Saved = AnsiCodePage();
};

// odbc.ini holds text in the locale's character set: values and names beyond
// ASCII are read and written whole, not byte by byte.
TEST_F(ODBCDSNTest, TextBeyondAsciiIsReadAndWrittenWhole) {
  WideString text;
  {
    TAnsiCodePageFor latin(1252);
    ASSERT_TRUE(Store.GetDSNConnectionString(u"latin", text));
    EXPECT_EQ(text, u"Database=B\u00fccher;") << Utf16ToUtf8(text);
  }
  TAnsiCodePageFor utf8(CP_UTF8);
  ASSERT_TRUE(Store.GetDSNConnectionString(u"national", text));
  EXPECT_EQ(text, u"Database=B\u00fccher;PWD=\u65e5\u00e9\u20ac;") << Utf16ToUtf8(text);

  const WideString name = u"Caf\u00e9 \u65e5\u672c";
  ASSERT_TRUE(Store.CheckDSN(name));
  ASSERT_TRUE(Store.CreateDSN(name, u"Tarnell"));
  ASSERT_TRUE(Store.SetDSNConnectionString(name, u"Description", u"\u00c9t\u00e9 \u20ac \U0001F600"));
  ASSERT_TRUE(Store.GetDSNConnectionString(name, text));
  EXPECT_EQ(text, u"Description=\u00c9t\u00e9 \u20ac \U0001F600;") << Utf16ToUtf8(text);
  std::ifstream file(Directory + "/odbc.ini");
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("[Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac]"), std::string::npos) << written;
  EXPECT_NE(written.find("\xc3\x89t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), std::string::npos) << written;
  ASSERT_TRUE(Store.RemoveDSN(name));
  ASSERT_TRUE(Store.GetDSNConnectionString(name, text));
  EXPECT_EQ(text, u"");
}

// The connections of one environment share its store and may read data
// sources on several threads at once, the first of them loading the
// installer library: every one of them reads the keys.
TEST_F(ODBCDSNTest, ThreadsReadThroughOneNewStoreAtOnce) {
  constexpr int Threads = 8, Rounds = 100;
  std::atomic<int> failures{0};
  for (int round = 0; round < Rounds; ++round) {
    TODBCDSN store;
    std::latch start(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        WideString text;
        if (!store.GetDSNConnectionString(u"plain", text) || text != u"Server=host,1444;Database=db;Empty=;")
          ++failures;
      });
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(failures, 0);
}

// The bytes the process's allocator has handed out and not yet taken back.
size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A connect through a data source reads it: the process holds no more after
// hundreds of them than after the first few (the installer library caches
// what it reads, and a read it cannot find again would add to that cache).
TEST_F(ODBCDSNTest, ReadingDataSourcesAgainAndAgainHoldsNoMoreMemory) {
  const auto readAll = [this](int times) {
    for (int i = 0; i < times; ++i)
      for (const WideString dsn : {u"plain", u"long", u"missing"}) {
        WideString text;
        ASSERT_TRUE(Store.GetDSNConnectionString(dsn, text));
      }
  };
  readAll(5);
  const size_t before = HeapBytesInUse();
  readAll(300);
  const size_t after = HeapBytesInUse();
  EXPECT_LT(after, before + 4096) << "grew by " << after - before << " bytes over 900 reads";
}

// The key names are read again whenever odbc.ini changed since, by whatever
// writer: a key another program adds, removes or renames (the file's size
// the same) shows at the next read.
TEST_F(ODBCDSNTest, AChangeOfTheFileShowsAtTheNextRead) {
  struct TCase {
    const char* Name;
    const char* Plain;  // the section's lines after its name
    const char16_t* Expected;
  };
  const TCase cases[] = {
      {"a key added", "Driver = Tarnell\nServer = host,1444\nDatabase = db\nEmpty =\nApp = x\n",
       u"Server=host,1444;Database=db;Empty=;App=x;"},
      {"a key removed", "Driver = Tarnell\nServer = host,1444\nEmpty =\n", u"Server=host,1444;Empty=;"},
      {"a key renamed", "Driver = Tarnell\nServer = host,1444\nEmptx =\n", u"Server=host,1444;Emptx=;"},
      {"the section gone", "", u""},
  };
  for (const TCase& c : cases) {
    WideString text;
    ASSERT_TRUE(Store.GetDSNConnectionString(u"plain", text));
    std::ofstream(Directory + "/odbc.ini") << (*c.Plain ? std::string("[plain]\n") + c.Plain : "");
    ASSERT_TRUE(Store.GetDSNConnectionString(u"plain", text));
    EXPECT_EQ(text, c.Expected) << c.Name;
  }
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
