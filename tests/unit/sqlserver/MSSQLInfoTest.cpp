#include <gtest/gtest.h>

#include "sqlserver/MSSQLInfo.h"

using namespace tarnell;

TEST(TMSSQLInfo, IsQuotedAcceptsOnlyBalancedQuoting) {
  const TMSSQLInfo info;
  struct Case {
    WideString text;
    bool quoted;
  } cases[] = {
      {u"[My Table]", true}, {u"\"My Table\"", true}, {u"[]", true},       {u"[a]]b]", true},
      {u"[a[b]", true},      {u"[", false},           {u"]", false},        {u"[abc", false},
      {u"abc]", false},      {u"[a]b]", false},       {u"[dbo].[t]", false}, {u"[a]]]", true}, {u"[a]]]]", false},
      {u"\"a\"\"b\"", true}, {u"\"a\"b\"", false},    {u"\"", false},       {u"[a\"", false},
      {u"abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(info.IsQuoted(c.text), c.quoted) << Utf16ToUtf8(c.text);
}

TEST(TMSSQLInfo, QuoteDoublesTheClosingBracket) {
  const TMSSQLInfo info;
  EXPECT_EQ(info.LeftQuote(), u'[');
  EXPECT_EQ(info.RightQuote(), u']');
  EXPECT_EQ(info.ProcedureOverloadSeparator(), u';');
  struct Case {
    WideString name, quoted;
  } cases[] = {
      {u"My Table", u"[My Table]"}, {u"a]b", u"[a]]b]"},  {u"]", u"[]]]"},
      {u"a]", u"[a]]]"},            {u"[x", u"[[x]"},      {u"[a]b]", u"[[a]]b]]]"},
      {u"[t]", u"[t]"},             {u"\"t\"", u"\"t\""}, {u"x'; DROP TABLE t --", u"[x'; DROP TABLE t --]"},
  };
  for (const auto& c : cases) {
    const WideString quoted = info.Quote(c.name);
    EXPECT_EQ(quoted, c.quoted) << Utf16ToUtf8(c.name);
    EXPECT_TRUE(info.IsQuoted(quoted));
    if (!info.IsQuoted(c.name)) {
      EXPECT_EQ(info.UnQuote(quoted), c.name);  // round trip
    }
    // The quoted name reads back as one identifier.
    TMSParser p(quoted);
    EXPECT_EQ(p.GetNextToken(), lcIdent);
    EXPECT_EQ(p.Lexem(), quoted);
    EXPECT_EQ(p.GetNextToken(), lcEnd);
  }
  EXPECT_EQ(info.UnQuote(u"\"a\"\"b\""), u"a\"b");
  EXPECT_EQ(info.UnQuote(u"[a]b]"), u"[a]b]");
}

TEST(TMSSQLInfo, SplitObjectName) {
  const TMSSQLInfo info;
  WideString db = u"x", name = u"x", owner = u"x";
  info.SplitObjectName(u"[my.db].dbo.[t]]x]", db, name, owner);
  EXPECT_EQ(db, u"[my.db]");
  EXPECT_EQ(owner, u"dbo");
  EXPECT_EQ(name, u"[t]]x]");
  info.SplitObjectName(u"t", db, name, owner);
  EXPECT_EQ(db, u"");
  EXPECT_EQ(owner, u"");
  EXPECT_EQ(name, u"t");
}
