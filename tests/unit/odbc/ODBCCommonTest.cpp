/*
 * Checks how string arguments are taken from an application and handed back to it, which type
 * codes the binding calls accept, and the fixed settings for ODBC text. The string tests run
 * tables of cases and compare the text and the SQLSTATE, and for output also the reported length.
 * The 8-bit tests depend on the ANSI code page, a setting that outlasts a single test, so their
 * fixture switches it to UTF-8 and back to 1252.
 */
#include <gtest/gtest.h>

#include "core/KdCodePage.h"
#include "odbc/ODBCCommon.h"
#include "unit/odbc/ODBCTestHandles.h"

namespace tarnell {
namespace {

// The cast relies on SQLWCHAR being 16 bits wide, like char16_t.
const SQLWCHAR* Sql(const char16_t* text) { return reinterpret_cast<const SQLWCHAR*>(text); }

TEST(GetInString, LengthsAndRefusals) {
  // "ab", a zero inside, then "cd" and the terminating zero.
  const char16_t text[] = u"ab\0cd";
  struct Case {
    const SQLWCHAR* Text;
    SQLLEN Length;
    // True when Length counts bytes, so that 5 means two whole characters.
    bool InBytes;
    WideString Expected;
    TSQLState State;
  };
  // A null pointer is refused with ssHY009 even for length 0. A negative length other than SQL_NTS
  // gives ssHY090, and a refused argument leaves the value empty.
  const Case cases[] = {
      {Sql(text), SQL_NTS, false, u"ab", TSQLState::ssSuccess},
      {Sql(text), 1, false, u"a", TSQLState::ssSuccess},                 // stops before the zero
      {Sql(text), 5, false, WideString(u"ab\0cd", 5), TSQLState::ssSuccess},  // zeros inside stay
      {Sql(text), 0, false, u"", TSQLState::ssSuccess},
      {Sql(text), 5, true, u"ab", TSQLState::ssSuccess},                 // an odd byte count drops its last byte
      {nullptr, 0, false, u"", TSQLState::ssHY009},
      {nullptr, SQL_NTS, false, u"", TSQLState::ssHY009},
      {Sql(text), -1, false, u"", TSQLState::ssHY090},
      {Sql(text), SQL_NULL_DATA, true, u"", TSQLState::ssHY090},
  };
  for (const Case& c : cases) {
    TInString in = GetInString(c.Text, c.Length, c.InBytes);
    EXPECT_EQ(in.Value, c.Expected) << c.Length;
    EXPECT_EQ(in.State, c.State) << c.Length;
  }
}

TEST(PutOutString, CharacterCountedBuffers) {
  const WideString value = u"hello";
  struct Case {
    SQLLEN BufferLength;
    TSQLState State;
    WideString Written;
  };
  // The buffer length includes the terminating zero: "hello" needs 6, and 5 leaves room for four
  // characters and the zero. A length of 0 has no room even for the zero, so the buffer must stay
  // as it was.
  const Case cases[] = {
      {6, TSQLState::ssSuccess, u"hello"},
      {5, TSQLState::ss01004, u"hell"},
      {1, TSQLState::ss01004, u""},
      {0, TSQLState::ss01004, u"?"},   // nothing written
      {-1, TSQLState::ssHY090, u"?"},
  };
  for (const Case& c : cases) {
    // The '?' shows whether the buffer was written at all; the zero after it keeps an untouched
    // buffer readable as a string.
    char16_t buffer[8] = {u'?', 0};
    TOutString out = PutOutString(value, buffer, c.BufferLength, false);
    // The length is that of the whole value, also when the text was cut or the call refused, so a
    // caller can size a second buffer from it.
    EXPECT_EQ(out.Length, 5) << c.BufferLength;
    EXPECT_EQ(out.State, c.State) << c.BufferLength;
    EXPECT_EQ(WideString(buffer), c.Written) << c.BufferLength;
  }
  // A null buffer only asks for the length, so nothing counts as truncated. With the last argument
  // true the length is in bytes: five characters give 10.
  TOutString nullBuffer = PutOutString(value, nullptr, 10, true);
  EXPECT_EQ(nullBuffer.Length, 10);
  EXPECT_EQ(nullBuffer.State, TSQLState::ssSuccess);

  char16_t buffer[2] = {u'?', u'?'};
  EXPECT_EQ(PutOutString(u"", buffer, 1, false).State, TSQLState::ssSuccess);
  // The empty text fits exactly: its terminating zero replaces the '?'.
  EXPECT_EQ(buffer[0], 0);
}

// 8-bit arguments in the application's character set: UTF-8 here (the other
// unit tests keep code page 1252, which every byte is a character of).
class AnsiText : public ::testing::Test {
 protected:
  void SetUp() override { SetAnsiCodePage(CP_UTF8); }
  // Without this the tests that run later would read their 8-bit text as UTF-8.
  void TearDown() override { SetAnsiCodePage(1252); }
};

TEST_F(AnsiText, InStringsMustBeWellFormed) {
  struct Case {
    const char* Text;
    SQLLEN Length;
    WideString Expected;
    TSQLState State;
  };
  // Lengths count bytes, not characters: the emoji takes four, so 5 reaches the "!". Malformed
  // text is refused whole; the valid "caf" in front of a bad byte is not returned.
  const Case cases[] = {
      {"caf\xC3\xA9", SQL_NTS, u"caf\u00E9", TSQLState::ssSuccess},
      {"\xF0\x9F\x98\x80!", 5, u"\U0001F600!", TSQLState::ssSuccess},
      {"caf\xC3\xA9", 3, u"caf", TSQLState::ssSuccess},     // the length ends before the character
      {"caf\xE9", SQL_NTS, u"", TSQLState::ss22018},           // Latin-1, not UTF-8
      {"caf\xC3\xA9", 4, u"", TSQLState::ss22018},            // the length cuts the character short
      {"\xC0\xAF", SQL_NTS, u"", TSQLState::ss22018},          // an overlong form
      {nullptr, SQL_NTS, u"", TSQLState::ssHY009},
  };
  for (const Case& c : cases) {
    TInString in = GetAnsiInString(reinterpret_cast<const SQLCHAR*>(c.Text), c.Length);
    EXPECT_EQ(in.State, c.State) << c.Length;
    EXPECT_EQ(in.Value, c.Expected) << c.Length;
  }
  SetAnsiCodePage(1252);
  // The byte refused as UTF-8 above is "é" in code page 1252: the code page in force at the call
  // decides.
  EXPECT_EQ(GetAnsiInString(reinterpret_cast<const SQLCHAR*>("caf\xE9"), SQL_NTS).Value, u"caf\u00E9");
}

TEST_F(AnsiText, OutStringsCutOnWholeCharacters) {
  // "Grüße" is 7 bytes of UTF-8: G r ü(2) ß(2) e.
  const WideString value = u"Gr\u00FC\u00DFe";
  struct Case {
    SQLLEN BufferLength;
    TSQLState State;
    std::string Written;
  };
  // One byte is reserved for the terminating zero. With 6 there is room for five: "Grü" takes
  // four, and "ß" needs two where one is left, so it is dropped whole.
  const Case cases[] = {
      {8, TSQLState::ssSuccess, "Gr\xC3\xBC\xC3\x9F" "e"},
      {7, TSQLState::ss01004, "Gr\xC3\xBC\xC3\x9F"},
      {6, TSQLState::ss01004, "Gr\xC3\xBC"},  // room for half of "ß"
      {4, TSQLState::ss01004, "Gr"},
      {1, TSQLState::ss01004, ""},
      {0, TSQLState::ss01004, "?"},  // nothing written
      {-1, TSQLState::ssHY090, "?"},
  };
  for (const Case& c : cases) {
    char buffer[16] = "?";
    TOutString out = PutAnsiOutString(value, buffer, c.BufferLength);
    EXPECT_EQ(out.Length, 7) << c.BufferLength;
    EXPECT_EQ(out.State, c.State) << c.BufferLength;
    EXPECT_EQ(std::string(buffer), c.Written) << c.BufferLength;
  }
  // A first character wider than the room leaves the text empty.
  char buffer[4] = "?";
  // The emoji needs four bytes and the zero a fifth, so nothing of it can be written into four.
  EXPECT_EQ(PutAnsiOutString(u"\U0001F600", buffer, 4).State, TSQLState::ss01004);
  EXPECT_EQ(std::string(buffer), "");
  EXPECT_EQ(PutAnsiOutString(u"\U0001F600", nullptr, 0).Length, 4);
}

TEST(TypeCodes, AcceptedByTheBindingCalls) {
  // The C and SQL codes are separate sets: 12 and -1 are accepted only as SQL types, 9 and 11 only
  // as C types.
  for (SQLSMALLINT t : {1, 2, 4, 5, 7, 8, 9, 10, 11, 91, 92, 93, 99, 101, 113, -2, -5, -6, -7, -8, -11, -15, -16,
                        -17, -18, -25, -26, -27, -28})
    EXPECT_TRUE(IsValidCType(t)) << t;
  for (SQLSMALLINT t : {0, 3, 6, 12, 90, 94, 100, 114, -1, -3, -4, -9, -10, -12, -14, -19, -24, -29})
    EXPECT_FALSE(IsValidCType(t)) << t;
  for (SQLSMALLINT t : {1, 8, 12, 91, 93, 101, 113, -1, -11, -150, -152, -1000})
    EXPECT_TRUE(IsValidSqlType(t)) << t;
  // Refused codes lie right beside accepted ones, such as -151 between -150 and -152, so a simple
  // range check would not pass.
  for (SQLSMALLINT t : {0, 9, 11, 13, 90, 94, 100, 114, -12, -151, -153, -999})
    EXPECT_FALSE(IsValidSqlType(t)) << t;
}

class ODBCFormat : public test::ODBCUnitTest {};

TEST_F(ODBCFormat, FixedSettingsForODBCText) {
  const TFormatSettings& settings = ODBCFormatSettings();
  EXPECT_EQ(settings.DecimalSeparator, u'.');
  EXPECT_EQ(settings.ThousandSeparator, u' ');
  EXPECT_EQ(settings.DateSeparator, u'-');
  EXPECT_EQ(settings.TimeSeparator, u':');
  EXPECT_EQ(settings.ShortDateFormat, u"yyyy-mm-dd");
  EXPECT_EQ(settings.LongDateFormat, u"yyyy-mmm-dd");
  EXPECT_EQ(settings.ShortTimeFormat, u"hh:mm");
  EXPECT_EQ(settings.LongTimeFormat, u"hh:mm:ss");
  // The name arrays start at index 0 with January and Sunday.
  EXPECT_EQ(settings.ShortMonthNames[0], u"JAN");
  EXPECT_EQ(settings.ShortMonthNames[11], u"DEC");
  EXPECT_EQ(settings.ShortDayNames[0], u"SUN");
  EXPECT_EQ(settings.TimeAMString, u"AM");
  EXPECT_EQ(settings.LongMonthNames[0], u"January") << "long names keep their case";
}

}  // namespace
}  // namespace tarnell
