/*
 * Tests a growable UTF-16 string buffer: how its capacity grows, how appends, inserts and
 * replacements change the text, and what can be read after the length changes.
 */
#include <gtest/gtest.h>

#include "core/KdExceptions.h"
#include "core/WideStringBuilder.h"

using namespace tarnell;

// When the text does not fit, the new capacity is the added count plus the current length plus
// half the old capacity.
TEST(WideStringBuilder, GrowthRule) {
  WideStringBuilder sb(4);
  sb.Append(u"0123456789");
  EXPECT_EQ(sb.Capacity(), 12);  // 10 + 0 + 4 div 2
  EXPECT_EQ(sb.Length(), 10);
  sb.Append(u'x', 3);  // 2 free: 3 + 10 + 6
  EXPECT_EQ(sb.Capacity(), 19);
  EXPECT_EQ(sb.ToString(), u"0123456789xxx");
}

TEST(WideStringBuilder, AppendForms) {
  WideStringBuilder other(u"tail", 2);
  WideStringBuilder sb(0);
  // The three-argument form takes a zero-based start and a count: from abcdef, 2 and 3 pick cde. A
  // count of 0 adds nothing.
  sb.Append(u"").Append(u"abcdef", 2, 3).Append(u'-').Append(other).Append(u"zz", 0, 0);
  EXPECT_EQ(sb.ToString(), u"cde-tail");
  // Inserting at Length() is allowed and appends; a position beyond it raises an assertion.
  sb.Insert(0, u">>").Insert(sb.Length(), u"<").Insert(4, u"|");
  EXPECT_EQ(sb.ToString(), u">>cd|e-tail<");
  EXPECT_THROW(sb.Insert(99, u"x"), EAssertionFailed);
}

// The search goes on after the inserted text, so replacing a with aa ends. An empty search text
// changes nothing.
TEST(WideStringBuilder, ReplaceDoesNotRescanItsOwnOutput) {
  struct Case {
    const char16_t *text, *from, *to, *expected;
  } cases[] = {
      {u"aXa", u"a", u"aa", u"aaXaa"},
      {u"aaaa", u"aa", u"b", u"bb"},
      {u"abcabc", u"bc", u"", u"aa"},
      {u"abc", u"", u"x", u"abc"},
      {u"abc", u"zz", u"x", u"abc"},
      {u"xx", u"x", u"longer", u"longerlonger"},
  };
  for (const auto& c : cases) {
    WideStringBuilder sb(c.text, 2);
    EXPECT_EQ(sb.Replace(c.from, c.to).ToString(), c.expected) << Utf16ToUtf8(c.text);
    EXPECT_EQ(sb.Length(), static_cast<int>(WideStringView(c.expected).size()));
  }
}

TEST(WideStringBuilder, NothingPastTheLengthShows) {
  WideStringBuilder sb(u"secret", 16);
  sb.SetLength(2);
  EXPECT_EQ(sb.GetChar(1), u'e');
  EXPECT_EQ(sb.GetChar(2), u'\0');  // the old text is not readable past the length
  EXPECT_EQ(sb.GetChar(-1), u'\0');
  sb.SetLength(6);  // lengthening fills with zeros, not the old text
  EXPECT_EQ(sb.ToString(), WideString(u"se\0\0\0\0", 6));
  sb.SetLength(40);
  EXPECT_GE(sb.Capacity(), 40);
  EXPECT_EQ(sb.ToString(), WideString(u"se", 2) + WideString(38, u'\0'));
}
