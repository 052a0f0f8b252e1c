#include <gtest/gtest.h>

#include <cerrno>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"

using namespace tarnell;

TEST(KdStrings, RoundTripsAllPlanes) {
  const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € 😀
  const WideString wide = Utf8ToUtf16(utf8);
  EXPECT_EQ(wide, (WideString{u'A', 0x00E9, 0x20AC, 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(wide), utf8);
}

TEST(KdStrings, MalformedUtf8) {
  struct Case {
    std::string in;
    WideString lenient;
  } cases[] = {
      {"\xC3", u"\uFFFD"},            // truncated
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"a\xFFz", u"a\uFFFDz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.in), c.lenient) << c.in;
    WideString out;
    EXPECT_FALSE(TryUtf8ToUtf16(c.in, out)) << c.in;
  }
}

TEST(KdStrings, UnpairedSurrogateBecomesReplacement) {
  EXPECT_EQ(Utf16ToUtf8(WideString{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

TEST(KdExceptions, AssertionCarriesFileAndLine) {
  try {
    KD_ASSERT(1 == 2, "Must be overrided");
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Must be overrided"), std::string::npos);
    EXPECT_GT(e.Line(), 0);
    EXPECT_NE(std::string(e.File()).find("KdStringsTest"), std::string::npos);
  }
}

// The system's error number and its text, on one line.
TEST(KdExceptions, SystemErrorIsOneLine) {
  try {
    RaiseLastOSError(ENOENT);
    FAIL() << "no error";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), ENOENT);
    EXPECT_STREQ(e.what(), "System Error.  Code: 2. No such file or directory");
  }
}

// A message naming a long path and a short name: the short one stays whole
// and leaves its room to the path, which is cut only as much as needed (one
// byte wider would not fit); whole when there is room; the narrowest width's
// text when even that does not fit.
TEST(KdExceptions, FittingMessageUsesTheRoomItHas) {
  const std::string path = "/" + std::string(300, 'p') + "/file.pem", name = "CN=Example Root R3";
  const auto make = [&](size_t width) {
    return "the certificate " + QuotedForMessage(name, width) + " is not in " + QuotedForMessage(path, width, true);
  };
  const std::string whole = make(1000);
  EXPECT_EQ(FittingMessage(whole.size(), make), whole);
  for (const size_t longest : {size_t(120), size_t(200), size_t(333)}) {
    SCOPED_TRACE(longest);
    const std::string text = FittingMessage(longest, make);
    EXPECT_NE(text.find("'" + name + "'"), std::string::npos) << text;
    EXPECT_NE(text.find(" is not in '...pp"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("p/file.pem'")) << text;
    EXPECT_EQ(text.size(), longest) << text;
  }
  EXPECT_EQ(FittingMessage(20, make), make(12));
}

TEST(KdStrings, AsciiCaseAndTrim) {
  EXPECT_EQ(AsciiUpperCase(u"abz\u00e9AZ"), u"ABZ\u00e9AZ");  // only a-z fold
  EXPECT_EQ(CompareTextAscii(u"abc", u"ABC"), 0);
  EXPECT_LT(CompareTextAscii(u"AB", u"abc"), 0);  // a prefix sorts first
  EXPECT_GT(CompareTextAscii(u"b", u"ABC"), 0);
  EXPECT_FALSE(SameTextAscii(u"\u00e9", u"\u00c9"));
  EXPECT_EQ(Trim(u" \t\r\n a b \x01"), u"a b");
  EXPECT_EQ(Trim(u"  "), u"");
}
