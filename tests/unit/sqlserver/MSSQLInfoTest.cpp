/*
 * Checks how TMSSQLInfo treats SQL Server identifiers: quoting and unquoting, splitting and
 * normalizing dotted names, name lists, and the tables and columns of a SELECT. One rule runs
 * through the cases: a closing bracket inside a bracketed name is written twice, and separators
 * inside brackets belong to the name. Quoted names are also read back through TMSParser, so the
 * quoting and the lexer have to agree. Each test builds its own const info object, so their order
 * does not matter.
 */
#include <gtest/gtest.h>

#include "sqlserver/MSSQLInfo.h"

using namespace tarnell;

// The closing quote must be doubled inside the text: "[a]]]" holds one doubled bracket and passes,
// "[a]]]]" leaves a single one over and fails. An opening bracket needs no doubling.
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
    // Quote leaves an already quoted name alone, so UnQuote would turn "[t]" into "t" and not give
    // the input back.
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
  // Text that is not balanced quoting comes back unchanged.
  EXPECT_EQ(info.UnQuote(u"[a]b]"), u"[a]b]");
}

TEST(TMSSQLInfo, SplitObjectName) {
  const TMSSQLInfo info;
  // The non-empty start values show that parts absent from the name are cleared, not left alone.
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

// With both flags set, a part is unquoted first and requoted only where needed, so "[x]" ends as x
// while "[a]]b]" keeps its brackets.
TEST(TMSSQLInfo, NormalizeNameWithBrackets) {
  const TMSSQLInfo info;
  struct Case {
    WideString value;
    bool quote, unquote;
    WideString expected;
  } cases[] = {
      {u"[dbo].[My Table]", false, true, u"dbo.My Table"},
      {u"[dbo].[My Table]", false, false, u"[dbo].[My Table]"},  // quoted parts stay as written
      {u"dbo.My Table", false, false, u"dbo.[My Table]"},
      {u"[dbo].[My Table]", true, false, u"[dbo].[My Table]"},
      {u"dbo.My Table", true, true, u"dbo.[My Table]"},
      {u"srv.[db].dbo.[t 1]", false, true, u"srv.db.dbo.t 1"},
      {u"[a]].b].c", false, true, u"a].b.c"},    // "]]" inside brackets is a "]" of the name
      {u"a]b", true, false, u"[a]]b]"},
      {u"[x].[a]]b]", true, true, u"x.[a]]b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(info.NormalizeName(c.value, c.quote, c.unquote), c.expected) << Utf16ToUtf8(c.value);
}

TEST(TMSSQLInfo, NamesFromListJoinsWithComma) {
  const TMSSQLInfo info;
  EXPECT_EQ(info.NamesFromList({u"[a]", u"b c"}), u"[a],[b c]");
  // The result is joined with a comma even though ";" is passed.
  EXPECT_EQ(info.NamesFromList({u"a", u"b"}, true, u";"), u"a,b");
  std::vector<WideString> list;
  // Both "," and ";" separate names here, but not inside brackets.
  info.NamesToList(u"[a,b], [c]]d];e", list);
  EXPECT_EQ(list, (std::vector<WideString>{u"a,b", u"c]d", u"e"}));
}

TEST(TMSSQLInfo, TablesAndColumnsOfAJoin) {
  const TMSSQLInfo info;
  TKdTablesInfo tables;
  info.ParseTablesInfo(
      u"SELECT TOP 10 o.[Order Id], c.Name AS [Customer] FROM [dbo].[Orders] o WITH (NOLOCK) "
      u"INNER JOIN dbo.[My]]Customers] AS c ON c.Id = o.CustomerId CROSS JOIN Regions r WHERE o.Total > 0",
      tables);
  // Fatal on a wrong count, because the lines below index into the list.
  ASSERT_EQ(tables.Count(), 3);
  EXPECT_EQ(tables.Items(0)->TableName(), u"[dbo].[Orders]");
  EXPECT_EQ(tables.Items(0)->TableAlias(), u"o");
  EXPECT_EQ(tables.Items(1)->TableName(), u"dbo.[My]]Customers]");
  EXPECT_EQ(tables.Items(1)->TableAlias(), u"c");
  EXPECT_EQ(tables.Items(2)->TableName(), u"Regions");
  EXPECT_EQ(tables.Items(2)->TableAlias(), u"r");

  TKdColumnsInfo columns;
  info.ParseColumnsInfo(u"SELECT TOP 10 o.[Order Id], c.Name AS [Customer] FROM [dbo].[Orders] o", columns);
  ASSERT_EQ(columns.Count(), 2);
  // Column names come back unquoted, unlike the table names above.
  EXPECT_EQ(columns[0]->Name, u"Order Id");
  EXPECT_EQ(columns[0]->Table, u"o");
  EXPECT_EQ(columns[1]->Name, u"Name");
  EXPECT_EQ(columns[1]->Alias, u"Customer");
}
