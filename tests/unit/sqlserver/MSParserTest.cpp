/*
 * Checks how T-SQL text is split into lexemes, and how clause edits rely on that split. Raw
 * lexemes are read with GetNext until lcEnd, while the modifier tests step with GetNextToken and
 * let IsSelectModifier move the parser on. The last test passes a parser factory to free functions
 * that read or rewrite WHERE and ORDER BY text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sqlserver/MSParser.h"

using namespace tarnell;

namespace {
// Collects code and text pairs up to lcEnd, which is itself left out.
std::vector<std::pair<int, WideString>> Lex(WideStringView text) {
  TMSParser p(text);
  std::vector<std::pair<int, WideString>> out;
  WideString lexem;
  for (int code = p.GetNext(lexem); code != lcEnd; code = p.GetNext(lexem)) out.emplace_back(code, lexem);
  return out;
}
}  // namespace

TEST(TMSParser, Lexemes) {
  using L = std::vector<std::pair<int, WideString>>;
  struct Case {
    WideString text;
    L lexems;
  } cases[] = {
      {u"[My Table]", {{lcIdent, u"[My Table]"}}},
      {u"[a]]b].c", {{lcIdent, u"[a]]b]"}, {lxPoint, u"."}, {lcIdent, u"c"}}},
      {u"[ORDER] \"Top\"", {{lcIdent, u"[ORDER]"}, {lcIdent, u"\"Top\""}}},
      {u"[open", {{lcIdent, u"[open"}}},
      {u"exec proc Top go select", {{lxEXEC, u"EXEC"}, {lxPROC, u"PROC"}, {lxTOP, u"TOP"}, {lxGO, u"GO"},
                                    {lxSELECT, u"SELECT"}}},
      {u"declare @p int", {{lxDECLARE, u"DECLARE"}, {lxAt, u"@"}, {lcIdent, u"p"}, {lcIdent, u"int"}}},
      {u"N'x' -- c", {{lcIdent, u"N"}, {lcString, u"x"}, {lcComment, u"-- c"}}},
  };
  // Keywords come back in upper case, identifiers keep their case and delimiters, and strings lose
  // their quotes. An unclosed bracket runs to the end of the text.
  for (const auto& c : cases) EXPECT_EQ(Lex(c.text), c.lexems) << Utf16ToUtf8(c.text);
}

TEST(TMSParser, TopIsASelectModifier) {
  TMSParser p(u"SELECT TOP 10 a FROM t");
  ASSERT_EQ(p.GetNextToken(), lxSELECT);
  // Accepting TOP also consumes its plain count, so the next token is the column; a bracketed
  // count is left for the caller.
  EXPECT_TRUE(p.IsSelectModifier(p.GetNextToken()));
  EXPECT_EQ(p.GetNextToken(), lcIdent);
  EXPECT_EQ(p.Lexem(), u"a");

  TMSParser q(u"SELECT TOP (5) a");
  q.GetNextToken();
  EXPECT_TRUE(q.IsSelectModifier(q.GetNextToken()));
  EXPECT_EQ(q.GetNextToken(), lxLeftBracket);

  TMSParser r(u"SELECT DISTINCT a");
  r.GetNextToken();
  EXPECT_TRUE(r.IsSelectModifier(r.GetNextToken()));
  EXPECT_FALSE(r.IsSelectModifier(r.GetNextToken()));
}

TEST(TMSParser, ClauseOrder) {
  TMSParser p(u"");
  // A result of 1 means the first clause comes later in a statement than the second.
  EXPECT_EQ(p.CompareClauseLexems(lxOPTION, lxCOMPUTE), 1);
  EXPECT_EQ(p.CompareClauseLexems(lxFOR, lxORDER), 1);
  EXPECT_FALSE(p.IsClauseLexem(lxUNION));

  const TSQLParserClass ms = CreateParser<TMSParser>;
  EXPECT_EQ(ExtractWhereText(u"SELECT a FROM t WHERE x = 1 OPTION (RECOMPILE)", ms), u"x = 1");
  EXPECT_EQ(ExtractWhereText(u"SELECT a FROM t WHERE b = 1 FOR XML AUTO", ms), u"b = 1");
  // Bracketed names must not be taken for the keywords they spell.
  EXPECT_EQ(ExtractWhereText(u"SELECT a FROM [where] WHERE [order] = 1 ORDER BY a", ms), u"[order] = 1");
  EXPECT_EQ(SetOrderByText(u"SELECT a FROM t ORDER BY a FOR XML AUTO", u"b", ms),
            u"SELECT a FROM t ORDER BY b FOR XML AUTO");
  // The new condition has to land before OPTION, which closes the statement.
  EXPECT_EQ(AddWhereCondition(u"SELECT TOP 5 a FROM t OPTION (FAST 1)", u"k = 1", ms),
            u"SELECT TOP 5 a FROM t\r\nWHERE k = 1  OPTION (FAST 1)");
}
