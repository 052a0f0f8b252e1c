#include <gtest/gtest.h>

#include "core/SQLInfo.h"

using namespace tarnell;

TEST(TSQLInfo, Quoting) {
  const TSQLInfo info;
  EXPECT_EQ(info.Quote(u"a b"), u"\"a b\"");
  EXPECT_EQ(info.Quote(u"a\"b"), u"\"a\"\"b\"");
  EXPECT_EQ(info.Quote(u"\"x\""), u"\"x\"");  // already quoted
  EXPECT_EQ(info.UnQuote(u"\"a\"\"b\""), u"a\"b");
  EXPECT_EQ(info.UnQuote(u"\"a\"b\""), u"\"a\"b\"");  // unbalanced: left as it is
  EXPECT_EQ(info.Quote(u"x", u'`', u'`'), u"`x`");
  EXPECT_EQ(TSQLInfo::ToStringConst(u"It's"), u"'It''s'");
}

TEST(TSQLInfo, QuotesNeeded) {
  const TSQLInfo info;
  struct Case {
    WideString name;
    bool needed;
  } cases[] = {{u"abc", false}, {u"A$_1", false}, {u"_a", true},   {u"1a", true},
               {u"a b", true},  {u"\u00e9t\u00e9", true}, {u"", false}, {u"a-b", true}};
  for (const auto& c : cases) EXPECT_EQ(info.QuotesNeeded(c.name), c.needed) << Utf16ToUtf8(c.name);
  EXPECT_EQ(info.QuoteIfNeed(u"abc"), u"abc");
  EXPECT_EQ(info.QuoteIfNeed(u"a b"), u"\"a b\"");
  EXPECT_TRUE(info.LeadCharNeedsQuotes(u'a', TIdentCase::icUpper));
  EXPECT_FALSE(info.LeadCharNeedsQuotes(u'a', TIdentCase::icLower));
  EXPECT_TRUE(info.InnerCharNeedsQuotes(u'A', TIdentCase::icLower));
}

TEST(TSQLInfo, SplitObjectName) {
  const TSQLInfo info;
  struct Case {
    WideString name, catalog, schema, object;
  } cases[] = {
      {u"srv.db.dbo.t", u"db", u"dbo", u"t"},
      {u"dbo.t", u"", u"dbo", u"t"},
      {u"t", u"", u"", u"t"},
      {u"\"a.b\".\"c\"", u"", u"\"a.b\"", u"\"c\""},
      {u".t", u"", u"", u"t"},
      {u"", u"", u"", u""},
  };
  for (const auto& c : cases) {
    TSQLObjectInfo o;
    o.Name = u"stale";
    info.SplitObjectName(c.name, o);
    EXPECT_EQ(o.Catalog, c.catalog) << Utf16ToUtf8(c.name);
    EXPECT_EQ(o.Schema, c.schema) << Utf16ToUtf8(c.name);
    EXPECT_EQ(o.Name, c.object) << Utf16ToUtf8(c.name);
  }
}
