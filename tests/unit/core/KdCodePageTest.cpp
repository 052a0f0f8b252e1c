#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Encoding.h"
#include "core/KdCodePage.h"
#include "core/KdExceptions.h"

using namespace tarnell;

namespace {

// The single-byte pages of the server's collations, plus 866.
constexpr uint32_t kSingleBytePages[] = {437, 850, 866, 874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

WideString Decode(uint32_t cp, std::string_view bytes) { return CodePageToWide(cp, bytes); }

}  // namespace

TEST(KdCodePage, EveryByteOfEverySingleBytePageRoundTrips) {
  for (uint32_t cp : kSingleBytePages) {
    ASSERT_TRUE(IsSingleByteCodePage(cp)) << cp;
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const WideString wide = Decode(cp, all);
    ASSERT_EQ(wide.size(), 256u) << cp;
    for (int b = 0; b < 256; ++b) EXPECT_NE(wide[b], u'\uFFFD') << cp << " byte " << b;
    EXPECT_EQ(WideToCodePage(cp, wide), all) << cp;  // no byte is lost
  }
}

TEST(KdCodePage, BytesMapAsWindowsMapsThem) {
  struct Case {
    uint32_t cp;
    uint8_t byte;
    char16_t ch;
  } cases[] = {
      // Positions the Windows tables leave unused map to the C1 controls...
      {1252, 0x81, 0x0081}, {1252, 0x8D, 0x008D}, {1252, 0x8F, 0x008F}, {1252, 0x90, 0x0090},
      {1252, 0x9D, 0x009D}, {1250, 0x98, 0x0098}, {1251, 0x98, 0x0098}, {1254, 0x9E, 0x009E},
      {1257, 0x9F, 0x009F}, {1258, 0x8A, 0x008A}, {874, 0x90, 0x0090},
      // ...or to the private use area where the Windows table says so.
      {874, 0xDB, 0xF8C1}, {874, 0xFF, 0xF8C8}, {1253, 0xAA, 0xF8F9}, {1253, 0xFF, 0xF8FB},
      {1255, 0xCA, 0x05BA}, {1255, 0xD9, 0xF88D}, {1255, 0xFF, 0xF896}, {1257, 0xA1, 0xF8FC},
      // Ordinary letters.
      {1252, 0x80, 0x20AC}, {1252, 0x9F, 0x0178}, {1252, 0xE9, 0x00E9}, {866, 0x80, 0x0410},
      {866, 0xFF, 0x00A0}, {437, 0x80, 0x00C7}, {437, 0x7F, 0x007F}, {850, 0xD5, 0x0131},
      {1250, 0x8A, 0x0160}, {1251, 0xC0, 0x0410}, {1253, 0xC1, 0x0391}, {1254, 0xD0, 0x011E},
      {1255, 0xE0, 0x05D0}, {1256, 0x81, 0x067E}, {1257, 0xC0, 0x0104}, {874, 0xA1, 0x0E01},
  };
  for (const auto& c : cases) {
    const char byte = static_cast<char>(c.byte);
    EXPECT_EQ(Decode(c.cp, std::string_view(&byte, 1)), WideString(1, c.ch)) << c.cp << " " << int(c.byte);
  }
}

TEST(KdCodePage, CombiningMarksAreNotComposed) {
  // 1258 0xDE is a combining tilde: Windows keeps base and mark apart.
  EXPECT_EQ(Decode(1258, "A\xDE").size(), 2u);
  EXPECT_EQ(WideToCodePage(1258, Decode(1258, "A\xDE")), "A\xDE");
}

TEST(KdCodePage, DoubleBytePages) {
  struct Case {
    uint32_t cp;
    std::string bytes;
    WideString text;
  } cases[] = {
      {932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},   // 日本
      {932, "\xB1", u"\uFF71"},                      // half-width katakana
      {932, "\x81\x60\x81\x5F\x5C", u"\uFF5E\uFF3C\\"},  // Windows' own forms, not JIS
      {932, "\x87\x40", u"\u2460"},                  // NEC row 13
      {936, "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},    // 中文
      {936, "\x80", u"\u20AC"},
      {949, "\xC7\xD1\xB1\xDB", u"\uD55C\uAE00"},    // 한글
      {950, "\xA4\xA4\xA4\xE5", u"\u4E2D\u6587"},
      {950, "\xA1\x45\xA3\xE1", u"\u2027\u20AC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.cp, c.bytes), c.text) << c.cp;
    EXPECT_EQ(WideToCodePage(c.cp, c.text), c.bytes) << c.cp;
    EXPECT_FALSE(IsSingleByteCodePage(c.cp));
  }
}

TEST(KdCodePage, BadInputBecomesQuestionMarks) {
  EXPECT_EQ(Decode(932, "a\x81"), u"a?");          // lead byte without trail byte
  EXPECT_EQ(Decode(949, "\xFF" "b"), u"?b");
  EXPECT_EQ(WideToCodePage(932, u"x\u00E9\U0001F600y"), "x??y");  // one '?' per character
  EXPECT_EQ(WideToCodePage(1252, u"\u0100\U0001F600"), "??");
  EXPECT_EQ(WideToCodePage(1251, WideString(1, char16_t(0xD800))), "?");
}

// Whether 8-bit text is well-formed in its page, where a character cut short
// by the text's end starts, and where the first byte that is no character
// is: every byte is a character of a single-byte page; UTF-8 refuses stray,
// overlong and surrogate sequences; 932 a lead byte with a bad trail byte.
TEST(KdCodePage, ChecksTextIsWellFormed) {
  using enum TTextCheck;
  const struct Case {
    uint32_t codePage;
    std::string text;
    TTextCheck expected;
    size_t whole;
  } cases[] = {
      {65001, "caf\xC3\xA9 \xF0\x9F\x98\x80", tcValid, 10}, {65001, "", tcValid, 0},
      {65001, "caf\xE9!", tcInvalid, 3},      {65001, "caf\xE9", tcCutShort, 3},
      {65001, "\x80", tcInvalid, 0},          {65001, "\xC3\xA9x\xFFy", tcInvalid, 3},
      {65001, "\xC0\xAF", tcInvalid, 0},     {65001, "ab\xED\xA0\x80", tcInvalid, 2},
      {65001, "\xF4\x90\x80\x80", tcInvalid, 0}, {65001, "a\xC3(b", tcInvalid, 1},
      {65001, "a\xF0\x9F\x98", tcCutShort, 1}, {65001, "\xC3", tcCutShort, 0},
      {65001, "\xC3\xA9\xE6", tcCutShort, 2}, {65001, "\xE9\xC3", tcInvalid, 0},
      {1252, "caf\xE9\x81", tcValid, 5},     {932, "\x93\xFA" "a", tcValid, 3},
      {932, "a\x93", tcCutShort, 1},          {932, "a\x93\x7F", tcInvalid, 1},
  };
  for (const Case& c : cases) {
    size_t whole = 99;
    const TTextCheck check = CheckCodePageText(c.codePage, c.text, whole);
    EXPECT_EQ(check, c.expected) << c.codePage << " " << c.text;
    EXPECT_EQ(whole, c.whole) << c.codePage << " " << c.text;
  }
}

TEST(KdCodePage, AnsiCodePageIsOneSetting) {
  const uint32_t saved = AnsiCodePage();
  SetAnsiCodePage(1252);
  EXPECT_EQ(AnsiToWide("\x80"), u"\u20AC");
  SetAnsiCodePage(1251);
  EXPECT_EQ(AnsiToWide("\xC0"), u"\u0410");
  EXPECT_EQ(&Encoding::GetEncoding(1251), &Encoding::ANSI());
  SetAnsiCodePage(1252);
  EXPECT_THROW(SetAnsiCodePage(4242), EOSError);
  EXPECT_EQ(AnsiCodePage(), 1252u);
  EXPECT_THROW(CodePageToWide(4242, "x"), EOSError);
  SetAnsiCodePage(saved);
}

// The ANSI code page a process starts with: its locale's character set, the
// first of LC_ALL, LC_CTYPE and LANG that is set; UTF-8 where the locale
// names none, or one without a code page.
TEST(KdCodePage, LocaleCharacterSets) {
  const struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    uint32_t codePage;
  } cases[] = {
      {nullptr, nullptr, nullptr, 65001},
      {nullptr, nullptr, "C", 65001},
      {"POSIX", nullptr, "de_DE.ISO-8859-1", 65001},
      {nullptr, nullptr, "C.UTF-8", 65001},
      {nullptr, nullptr, "en_US.utf8", 65001},
      {nullptr, nullptr, "en_US", 65001},
      {"", "", "de_DE.ISO-8859-1", 28591},
      {nullptr, "de_DE.iso88591", "ja_JP.UTF-8", 28591},
      {"de_DE.ISO-8859-15@euro", "ja_JP.UTF-8", nullptr, 28605},
      {nullptr, nullptr, "ru_RU.KOI8-R", 20866},
      {nullptr, nullptr, "ru_RU.CP1251", 1251},
      {nullptr, nullptr, "pl_PL.windows-1250", 1250},
      {nullptr, nullptr, "ja_JP.eucJP", 20932},
      {nullptr, nullptr, "ja_JP.SJIS", 932},
      {nullptr, nullptr, "zh_CN.GB18030", 54936},
      {nullptr, nullptr, "zh_TW.Big5", 950},
      {nullptr, nullptr, "xx_XX.NO-SUCH-CHARSET", 65001},
      {nullptr, nullptr, "xx_XX.ISO-8859-12", 65001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lcAll ? c.lcAll : "-") + " " + (c.lcCtype ? c.lcCtype : "-") + " " +
                 (c.lang ? c.lang : "-"));
    EXPECT_EQ(LocaleCodePage(c.lcAll, c.lcCtype, c.lang), c.codePage);
  }
}

// A cut text ends on a whole character: "é日" in UTF-8 (2 + 3 bytes), "日本a"
// in 932 (2 + 2 + 1), "a日ｱ" and a JIS X 0212 character in EUC-JP (1 + 2 +
// 2 + 3), "a日" and a supplementary character and "b" in GB18030 (1 + 2 +
// 4 + 1); a room smaller than the first character takes its bytes (a part
// read in parts goes on), or none of them for a value cut once.
TEST(KdCodePage, CutsEndOnWholeCharacters) {
  const std::string utf8 = "\xC3\xA9\xE6\x97\xA5";
  const std::string sjis = "\x93\xFA\x96\x7B" "a";
  const std::string eucJp = "a\xC6\xFC\x8E\xB1\x8F\xB0\xA1";
  const std::string gb18030 = "a\xC8\xD5\x95\x32\x82\x36" "b";
  const std::string gbFour = "\x95\x32\x82\x36";
  const struct Case {
    uint32_t codePage;
    const std::string* text;
    size_t limit, expected, whole;  // WholeCharPrefix, WholeCharsWithin
  } cases[] = {
      {65001, &utf8, 5, 5, 5},   {65001, &utf8, 9, 5, 5},   {65001, &utf8, 4, 2, 2},   {65001, &utf8, 3, 2, 2},
      {65001, &utf8, 2, 2, 2},   {65001, &utf8, 1, 1, 0},   {932, &sjis, 3, 2, 2},     {932, &sjis, 4, 4, 4},
      {932, &sjis, 1, 1, 0},     {1252, &utf8, 3, 3, 3},    {1252, &utf8, 1, 1, 1},
      {20932, &eucJp, 2, 1, 1},  {20932, &eucJp, 3, 3, 3},  {20932, &eucJp, 4, 3, 3},  {20932, &eucJp, 5, 5, 5},
      {20932, &eucJp, 6, 5, 5},  {20932, &eucJp, 7, 5, 5},  {20932, &eucJp, 8, 8, 8},
      {54936, &gb18030, 2, 1, 1}, {54936, &gb18030, 3, 3, 3}, {54936, &gb18030, 6, 3, 3}, {54936, &gb18030, 7, 7, 7},
      {54936, &gb18030, 8, 8, 8}, {54936, &gbFour, 3, 3, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WholeCharPrefix(c.codePage, c.text->data(), c.text->size(), c.limit), c.expected)
        << c.codePage << " " << c.limit;
    EXPECT_EQ(WholeCharsWithin(c.codePage, c.text->data(), c.text->size(), c.limit), c.whole)
        << c.codePage << " " << c.limit;
  }
}

TEST(KdCodePage, TablesAreBuiltSafelyUnderThreads) {
  std::vector<std::thread> threads;
  std::vector<WideString> results(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&results, t] { results[t] = CodePageToWide(1257 - t % 2, std::string_view("\xC0", 1)); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], t % 2 ? u"\u06C1" : u"\u0104") << t;  // 1256 / 1257
}

// The pages whose ASCII bytes are ASCII, and EBCDIC pages (500, 1026) whose
// are not, each asked twice and then in turn with 1252, as the parameter
// writer asks the server's page and the application's. The answers are kept
// per page: 500 and 932 share 1252's place, 1026 shares 1250's, and each
// page still gets its own answer, asked first, again, or after the other.
TEST(KdCodePage, KeepsAsciiText) {
  const struct {
    uint32_t cp;
    bool keeps;
  } pages[] = {{1252, true}, {500, false}, {65001, true}, {1026, false}, {1250, true}, {932, true}, {936, true}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& page : pages) {
      EXPECT_EQ(KeepsAsciiText(page.cp), page.keeps) << page.cp;
      EXPECT_EQ(KeepsAsciiText(page.cp), page.keeps) << page.cp << " again";
      EXPECT_TRUE(KeepsAsciiText(1252)) << "after " << page.cp;
    }
  }
}
