/*
 * Exercises two lexers, the general TParser and the SQL one, and the functions that find or
 * rewrite clauses of a SELECT text. Most tests are tables: a text goes in, the lexemes or the
 * rewritten text come out, and the failing text is printed. Others step one parser by hand to
 * check positions, line counts, settings and errors. The clause functions receive a parser factory
 * instead of a parser. A last test feeds random text to both lexers and to the clause functions.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/KdParser.h"

using namespace tarnell;

namespace {

// One expected or read lexeme; the defaulted comparison lets whole vectors be checked with a
// single EXPECT_EQ.
struct Lexem {
  int Code;
  WideString Text;
  bool operator==(const Lexem&) const = default;
};

// Lets gtest print a mismatch as the code and the UTF-8 text, for example 3:'abc', instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const Lexem& l) { return os << l.Code << ":'" << Utf16ToUtf8(l.Text) << "'"; }

// Reads from the parser's current state up to lcEnd, which is not stored. Taking the parser by
// reference lets a test change its settings first.
std::vector<Lexem> Lex(TParser& p) {
  std::vector<Lexem> out;
  WideString text;
  for (int code = p.GetNext(text); code != lcEnd; code = p.GetNext(text)) out.push_back({code, text});
  return out;
}

template <class TLexer>
std::vector<Lexem> Lex(WideStringView text) {
  TLexer p(text);
  return Lex(p);
}

}  // namespace

TEST(TSQLParser, LexemeSequences) {
  struct Case {
    WideString text;
    std::vector<Lexem> lexems;
  } cases[] = {
      {u"select Name from T", {{147, u"SELECT"}, {lcIdent, u"Name"}, {116, u"FROM"}, {lcIdent, u"T"}}},
      {u"\"Order\"", {{lcIdent, u"\"Order\""}}},
      {u"12.5", {{lcNumber, u"12.5"}}},
      {u"12.", {{lcNumber, u"12"}, {lxPoint, u"."}}},
      {u"1e5", {{lcNumber, u"1"}, {lcIdent, u"e5"}}},
      {u"-12", {{lcSymbol, u"-"}, {lcNumber, u"12"}}},
      {u"a<>b", {{lcIdent, u"a"}, {lcSymbol, u"<"}, {lcSymbol, u">"}, {lcIdent, u"b"}}},
      {u"'It''s'", {{lcString, u"It"}, {lcString, u"s"}}},
      {u"'open", {{lcString, u"open"}}},
      {u"''", {{lcString, u""}}},
      {u"--c\r\nx", {{lcComment, u"--c"}, {lcIdent, u"x"}}},
      {u"a /* x /* y */ b", {{lcIdent, u"a"}, {lcComment, u"/* x /* y */"}, {lcIdent, u"b"}}},
      {u"a /* open", {{lcIdent, u"a"}, {lcComment, u"/* open"}}},
      {u"a // b", {{lcIdent, u"a"}, {lxSlash, u"/"}, {lxSlash, u"/"}, {lcIdent, u"b"}}},
      {u"? :p1 @v :2", {{lxQuestion, u"?"}, {lxColon, u":"}, {lcIdent, u"p1"}, {lxAt, u"@"},
                         {lcIdent, u"v"}, {lxColon, u":"}, {lcNumber, u"2"}}},
      {u"#tmp $x x$y_1", {{lcIdent, u"#tmp"}, {lcIdent, u"$x"}, {lcIdent, u"x$y_1"}}},
      {u"and Or nOT within", {{lxAND, u"AND"}, {lxOR, u"OR"}, {lxNOT, u"NOT"}, {lxWITHIN, u"WITHIN"}}},
      {u"[a b]", {{lcSymbol, u"["}, {lcIdent, u"a"}, {lcIdent, u"b"}, {lcSymbol, u"]"}}},
      {u"&m", {{lcSymbol, u"&"}, {lcIdent, u"m"}}},
      {u"t.\"c d\"", {{lcIdent, u"t"}, {lxPoint, u"."}, {lcIdent, u"\"c d\""}}},
      {u"\u00e9t\u00e9 x", {{lcIdent, u"\u00e9t\u00e9"}, {lcIdent, u"x"}}},
      {u"f(a,b);", {{lcIdent, u"f"}, {lxLeftBracket, u"("}, {lcIdent, u"a"}, {lxComma, u","},
                    {lcIdent, u"b"}, {lxRightBracket, u")"}, {lxSemicolon, u";"}}},
      {u"\t\r\n ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex<TSQLParser>(c.text), c.lexems) << Utf16ToUtf8(c.text);
}

TEST(TParser, LexemeSequences) {
  // The same characters read differently from SQL: // starts a comment while -- is two minus
  // signs, double quotes make a string instead of an identifier, < and > have codes of their own,
  // and # is not part of a name.
  struct Case {
    WideString text;
    std::vector<Lexem> lexems;
  } cases[] = {
      {u"a and b", {{lcIdent, u"a"}, {lxParserAND, u"AND"}, {lcIdent, u"b"}}},
      {u"a // c\nb", {{lcIdent, u"a"}, {lcComment, u"// c"}, {lcIdent, u"b"}}},
      {u"a -- b", {{lcIdent, u"a"}, {lxMinus, u"-"}, {lxMinus, u"-"}, {lcIdent, u"b"}}},
      {u"\"x y\" 'z'", {{lcString, u"x y"}, {lcString, u"z"}}},
      {u"<>#_a", {{lxLess, u"<"}, {lxMore, u">"}, {lxNumberSign, u"#"}, {lcIdent, u"_a"}}},
      {u"{x}", {{lcSymbol, u"{"}, {lcIdent, u"x"}, {lcSymbol, u"}"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex<TParser>(c.text), c.lexems) << Utf16ToUtf8(c.text);
}

TEST(TParser, Settings) {
  TParser p(u"a  and\r\n/*c*/ 'q;r' // x");
  p.SetOmitBlank(false);
  p.SetQuotedString(true);
  p.SetOmitInlineComment(true);
  p.SetOmitKeywords(true);
  // Omitting inline comments does not drop their text: // is then read as two slashes and x as an
  // identifier. Quoted strings keep their quotes, and with keywords omitted, and becomes a plain
  // identifier.
  EXPECT_EQ(Lex(p), (std::vector<Lexem>{{lcIdent, u"a"}, {lcBlank, u"  "}, {lcIdent, u"and"},
                                         {lcBlank, u"\r\n"}, {lcComment, u"/*c*/"}, {lcBlank, u" "},
                                         {lcString, u"'q;r'"}, {lcBlank, u" "}, {lxSlash, u"/"},
                                         {lxSlash, u"/"}, {lcBlank, u" "}, {lcIdent, u"x"}}));

  TSQLParser q(u"a /*c*/ b -- d\ne or");
  q.SetOmitComment(true);
  q.SetUppered(false);
  // Both comments vanish here. Without upper-casing, or keeps its spelling but is still recognised
  // as a keyword.
  EXPECT_EQ(Lex(q), (std::vector<Lexem>{{lcIdent, u"a"}, {lcIdent, u"b"}, {lcIdent, u"e"}, {lxOR, u"or"}}));

  TSQLParser r(u"1,5 1.5");
  r.SetDecSeparator(u',');
  // The separator replaces the point instead of joining it: 1,5 is one number, while 1.5 falls
  // apart into three lexemes.
  EXPECT_EQ(Lex(r), (std::vector<Lexem>{{lcNumber, u"1,5"}, {lcNumber, u"1"}, {lxPoint, u"."}, {lcNumber, u"5"}}));
}

TEST(TParser, UnknownControlCharacter) {
  for (const WideString& text : {WideString(u"a \x01"), WideString(u"x = \x1b[0m")}) {
    TSQLParser p(text);
    // The first lexeme must be read without an error, since the lexer complains only when it
    // reaches the control character.
    p.GetNextToken();
    // The assertion type has its own handler ahead of the general one, so that it fails the test
    // instead of being taken for the expected parser error.
    try {
      Lex(p);
      ADD_FAILURE() << "no error";
    } catch (const EAssertionFailed&) {
      ADD_FAILURE() << "an assertion instead of a plain error";
    } catch (const Exception& e) {
      // Picks out the offending character, which the message shows both as four hex digits and
      // raw.
      const char16_t c = text[text.find_first_of(u"\x01\x1b")];
      WideString expected = c == 1 ? u"Parser: The unknown symbol $0001  '\x01'"
                                   : u"Parser: The unknown symbol $001B  '\x1b'";
      EXPECT_EQ(e.Message(), expected);
    }
  }
  // The NUL is appended separately because a string built from a literal would end at it. The
  // lexer must refuse a NUL inside the text, not take it for the end.
  WideString withNul(u"a");
  withNul += u'\0';
  TParser p(withNul);
  p.GetNextToken();
  EXPECT_THROW(p.GetNextToken(), Exception);
}

TEST(TParser, PositionsLinesAndBack) {
  // Indexes: ab is 0-1, the line break 2-3, two blanks 4-5, cd 6-7, the next break 8, ef 9-10.
  TSQLParser p(u"ab\r\n  cd\nef");
  EXPECT_EQ(p.GetNextToken(), lcIdent);
  EXPECT_EQ(p.CurrPos(), 2);
  EXPECT_EQ(p.GetNextToken(), lcIdent);  // cd
  // Previous positions are where a scan began, not where its lexeme stands: the scan for cd
  // started at 2, before the break and the blanks, while the lexeme itself is at 6.
  EXPECT_EQ(p.PrevPos(), 2);
  EXPECT_EQ(p.PrevPrevPos(), 0);
  EXPECT_EQ(p.CurrLine(), 1);
  EXPECT_EQ(p.PrevLine(), 0);
  EXPECT_EQ(p.CurrCol(), 4);
  EXPECT_EQ(p.LexemPos(), 6);
  // Undoes the last read, line count included, so the next read returns cd again.
  p.Back();
  EXPECT_EQ(p.CurrPos(), 2);
  EXPECT_EQ(p.CurrLine(), 0);
  WideString lexem;
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, u"cd");
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(p.CurrLine(), 2);
  EXPECT_EQ(p.PrevCol(), 4);  // the scan began at the line break that ends line 1
  EXPECT_EQ(p.GetNextToken(), lcEnd);
  EXPECT_EQ(p.Lexem(), u"");
  p.ToBegin();
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, u"ab");
  p.SetText(u"x");
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, u"x");
}

TEST(TParser, LineBreaksInsideQuotedRuns) {
  TSQLParser p(u"'a\r\nb'\nc");
  p.GetNextToken();
  EXPECT_EQ(p.CurrLine(), 0);  // plain string skipping does not count lines
  TSQLParser q(u"'a\r\nb'\nc");
  q.SetAdvancedStringParsing(true);
  q.GetNextToken();
  EXPECT_EQ(q.CurrLine(), 1);
  q.GetNextToken();
  EXPECT_EQ(q.CurrLine(), 2);
}

TEST(TParser, ToLexem) {
  TSQLParser p(u"SELECT (SELECT x FROM y) FROM z");
  // The flag skips parenthesised parts, so the inner FROM is passed over and the parser stops just
  // behind the outer one.
  EXPECT_EQ(p.ToLexem(lxFROM, true), lxFROM);
  WideString lexem;
  p.GetNext(lexem);
  EXPECT_EQ(lexem, u"z");

  TSQLParser q(u"SELECT (SELECT x FROM y) FROM z");
  // Without the flag the first FROM is taken, even inside parentheses.
  EXPECT_EQ(q.ToLexem(lxFROM), lxFROM);
  q.GetNext(lexem);
  EXPECT_EQ(lexem, u"y");
  // What is left holds no WHERE, so the search runs to the end of the text.
  EXPECT_EQ(q.ToLexem(lxWHERE), lcEnd);

  TSQLParser n(u"a, f(b, c)) , d");
  // Stops after a. The next call skips f(b, c) with its inner comma and ends at the unmatched
  // parenthesis, although that code was not asked for; the third call goes on from there to the
  // comma before d.
  EXPECT_EQ(n.ToLexem({lxComma}), lxComma);
  EXPECT_EQ(n.ToLexem({lxComma, lxWHERE}, true), lxRightBracket);  // the enclosing parenthesis closes
  EXPECT_EQ(n.ToLexem({lxComma}), lxComma);
}

TEST(TParser, Symbols) {
  TSQLParser p(u"");
  EXPECT_TRUE(TParser::IsSymbolCode(1));
  EXPECT_TRUE(TParser::IsSymbolCode(28));
  EXPECT_FALSE(TParser::IsSymbolCode(29));
  EXPECT_EQ(p.GetSymbolByCode(lxComma), u",");
  EXPECT_EQ(p.GetSymbolByCode(lxLess), u"");  // not in the SQL list
  TParser q(u"");
  EXPECT_EQ(q.GetSymbolByCode(lxLess), u"<");
  EXPECT_EQ(SQLKeywordLexems.Find(u"select"), lxSELECT);
  // Only whole words match: neither a longer nor a shorter spelling is found, and 0 means no
  // keyword.
  EXPECT_EQ(SQLKeywordLexems.Find(u"SELECTX"), 0);
  EXPECT_EQ(SQLKeywordLexems.Find(u"SELEC"), 0);
  EXPECT_EQ(SQLKeywordLexems.Find(u"s\u00e9lect"), 0);
}

TEST(TSQLParser, ClauseOrder) {
  TSQLParser p(u"");
  EXPECT_TRUE(p.IsClauseLexem(lxWHERE));
  EXPECT_FALSE(p.IsClauseLexem(lxFROM));
  EXPECT_EQ(p.PosClauseLexem(lxORDER), 6);
  EXPECT_EQ(p.CompareClauseLexems(lxORDER, lxWHERE), 1);
  EXPECT_EQ(p.CompareClauseLexems(lxWHERE, lxGROUP), -1);
  EXPECT_EQ(p.CompareClauseLexems(lxHAVING, lxHAVING), 0);
  // FROM is not a clause lexem, so it has no place in the order; -2 keeps that apart from the
  // ordinary results -1, 0 and 1.
  EXPECT_EQ(p.CompareClauseLexems(lxFROM, lxHAVING), -2);
  EXPECT_TRUE(p.IsSelectModifier(lxDISTINCT));
  EXPECT_FALSE(p.IsSelectModifier(lxSELECT));
  EXPECT_TRUE(p.IsFunctionOrConst(u"NULL"));
  EXPECT_FALSE(p.IsFunctionOrConst(u"COUNT"));
  EXPECT_FALSE(p.IsMacroAllowed(lcString));
}

TEST(ClauseFunctions, LocateClauseText) {
  // Called with a text, the factory returns a new parser over it, so a clause function can start
  // its own scan in the wanted dialect.
  const TSQLParserClass sql = CreateParser<TSQLParser>;
  // A clause runs to the next clause of the same SELECT; those within parentheses do not end it. A
  // missing or empty clause gives an empty text, as does an UPDATE. With & as an excluded
  // character, the word after it is no keyword, so &ORDER stays in the condition; without it the
  // clause ends right after the &. An & inside a string has no such effect.
  struct Case {
    WideString text;
    int clause;
    WideString excluded;
    WideString expected;
  } cases[] = {
      {u"SELECT a FROM (SELECT b FROM c WHERE d) x WHERE e = 1 GROUP BY f", lxWHERE, u"", u"e = 1"},
      {u"SELECT a FROM t1, t2 WHERE x = 1", lxFROM, u"", u"t1, t2"},
      {u"select a from t order by a", lxFROM, u"", u"t"},
      {u"WITH c AS (SELECT 1 x FROM d WHERE 1 = 1) SELECT * FROM c WHERE y = 2", lxWHERE, u"", u"y = 2"},
      {u"SELECT a FROM t WHERE", lxWHERE, u"", u""},
      {u"SELECT a FROM t GROUP BY a", lxWHERE, u"", u""},
      {u"UPDATE t SET a = 1 WHERE b = 2", lxWHERE, u"", u""},
      {u"SELECT * FROM t WHERE(a = 1)", lxWHERE, u"", u"(a = 1)"},
      {u"SELECT * FROM t WHERE a = 'ORDER' AND b = &ORDER", lxWHERE, u"&", u"a = 'ORDER' AND b = &ORDER"},
      {u"SELECT * FROM t WHERE a = 'ORDER' AND b = &ORDER", lxWHERE, u"", u"a = 'ORDER' AND b = &"},
      {u"SELECT * FROM t WHERE a = '&' ORDER BY b", lxWHERE, u"&", u"a = '&'"},
      {u"SELECT STRING_AGG(a, ',') WITHIN GROUP (ORDER BY a) FROM t WHERE b = 1", lxFROM, u"", u"t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocateClauseText(c.text, sql, true, c.clause, c.excluded), c.expected) << Utf16ToUtf8(c.text);
  // The flag decides whether a comment at the end of the condition belongs to the result.
  EXPECT_EQ(ExtractWhereText(u"SELECT * FROM t WHERE a = 1 -- x\r\nORDER BY a", sql, false), u"a = 1 -- x");
  EXPECT_EQ(ExtractWhereText(u"SELECT * FROM t WHERE a = 1 -- x\r\nORDER BY a", sql, true), u"a = 1");
  EXPECT_EQ(ExtractFromText(u"SELECT * FROM t", sql), u"t");
}

TEST(ClauseFunctions, AddWhereCondition) {
  const TSQLParserClass sql = CreateParser<TSQLParser>;
  // An existing condition is put in parentheses, because AND binds tighter than OR and would
  // otherwise attach to its last part only. If a line comment ends up inside them, a line break
  // must precede the closing parenthesis, or it would be commented out. A new WHERE goes before
  // GROUP BY or a final semicolon. A blank condition, or a text that is no SELECT, changes
  // nothing.
  struct Case {
    WideString text;
    WideString condition;
    bool omitComments;
    WideString expected;
  } cases[] = {
      {u"SELECT * FROM t WHERE a = 1 ORDER BY b", u"k = 2", true,
       u"SELECT * FROM t WHERE (a = 1) AND k = 2  ORDER BY b"},
      {u"SELECT * FROM t", u"k = 2", true, u"SELECT * FROM t\r\nWHERE k = 2 "},
      {u"SELECT * FROM t;", u"k = 2", true, u"SELECT * FROM t\r\nWHERE k = 2 ;"},
      {u"SELECT * FROM t GROUP BY a", u"k = 2", true, u"SELECT * FROM t\r\nWHERE k = 2  GROUP BY a"},
      {u"SELECT * FROM t WHERE", u"k = 2", true, u"SELECT * FROM t WHERE k = 2"},
      {u"SELECT * FROM t WHERE ORDER BY a", u"k = 2", true, u"SELECT * FROM t WHERE k = 2 ORDER BY a"},
      {u"SELECT * FROM t WHERE a = 1 -- note", u"k = 2", false,
       u"SELECT * FROM t WHERE (a = 1 -- note\r\n) AND k = 2 "},
      {u"SELECT * FROM t WHERE a = 1 -- note", u"k = 2", true, u"SELECT * FROM t WHERE (a = 1) AND k = 2  -- note"},
      {u"SELECT STRING_AGG(a, ',') WITHIN GROUP (ORDER BY a) FROM t", u"k = 2", true,
       u"SELECT STRING_AGG(a, ',') WITHIN GROUP (ORDER BY a) FROM t\r\nWHERE k = 2 "},
      {u"SELECT * FROM t", u"  ", true, u"SELECT * FROM t"},
      {u"UPDATE t SET a = 1", u"k = 2", true, u"UPDATE t SET a = 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddWhereCondition(c.text, c.condition, sql, u"", c.omitComments), c.expected) << Utf16ToUtf8(c.text);
}

TEST(ClauseFunctions, SetOrderByText) {
  const TSQLParserClass sql = CreateParser<TSQLParser>;
  // Semicolons between fields become commas, and no fields at all removes the clause. Trailing
  // blanks, comments, LIMIT and a final semicolon stay behind the new clause. An ORDER BY inside
  // parentheses or a comment is not touched. If the text spans several lines, an added clause gets
  // its own indented line.
  struct Case {
    WideString text;
    WideString fields;
    WideString expected;
  } cases[] = {
      {u"SELECT * FROM t;", u"x;y", u"SELECT * FROM t ORDER BY x,y;"},
      {u"SELECT * FROM t  ", u"x", u"SELECT * FROM t ORDER BY x  "},
      {u"SELECT *\r\nFROM t", u"x", u"SELECT *\r\nFROM t\r\n  ORDER BY x"},
      {u"SELECT * FROM t ORDER BY a", u"x", u"SELECT * FROM t ORDER BY x"},
      {u"SELECT * FROM t ORDER BY a DESC, b LIMIT 5", u"x", u"SELECT * FROM t ORDER BY x LIMIT 5"},
      {u"SELECT * FROM t ORDER BY a;", u"x", u"SELECT * FROM t ORDER BY x;"},
      {u"SELECT * FROM t ORDER BY CASE WHEN a = 1 THEN 0 ELSE 1 END, b", u"c", u"SELECT * FROM t ORDER BY c"},
      {u"SELECT * FROM t ORDER BY a", u"", u"SELECT * FROM t"},
      {u"SELECT * FROM t ORDER BY a LIMIT 5", u"", u"SELECT * FROM t LIMIT 5"},
      {u"SELECT * FROM t ORDER BY a;", u"", u"SELECT * FROM t;"},
      {u"SELECT * FROM t", u"", u"SELECT * FROM t"},
      {u"SELECT * FROM (SELECT a FROM b ORDER BY a) t", u"x", u"SELECT * FROM (SELECT a FROM b ORDER BY a) t ORDER BY x"},
      {u"SELECT * FROM t /* ORDER BY a */", u"x", u"SELECT * FROM t ORDER BY x /* ORDER BY a */"},
      {u"SELECT * FROM t -- ORDER BY a", u"x", u"SELECT * FROM t ORDER BY x -- ORDER BY a"},
      {u"SELECT * FROM t ORDER BY", u"x", u"SELECT * FROM t ORDER BY x"},
      {u"DELETE FROM t", u"x", u"DELETE FROM t"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SetOrderByText(c.text, c.fields, sql), c.expected) << Utf16ToUtf8(c.text);
}

// Arbitrary text never crashes or hangs the lexer or the clause functions:
// it is read to the end or refused with the lexer's error.
TEST(TSQLParser, ArbitraryTextIsReadOrRefused) {
  // Rich in characters that open something (quotes, brackets, comment marks), plus a control
  // character and an unpaired surrogate.
  const WideString alphabet = u"aZ_ 09.'\"[]()-/*;:?@&{}\r\n\t\x01\u00e9\xd800";
  // The fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937 random(6);
  const TSQLParserClass classes[] = {CreateParser<TSQLParser>};
  for (int round = 0; round < 1500; ++round) {
    WideString text;
    const int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    // Every third text is wrapped as a SELECT, so the clause functions also get past their first
    // checks.
    if (round % 3 == 0) text = u"SELECT " + text + u" FROM t WHERE " + text;
    for (const bool plain : {false, true}) {
      std::unique_ptr<TParser> p = plain ? std::make_unique<TParser>(text) : classes[0](text);
      p->SetOmitBlank(round % 2 == 0);
      try {
        int last = 0, steps = 0;
        while (p->GetNextToken() != lcEnd) {
          // A lexeme that consumes nothing would loop forever, so the position must grow with each
          // read.
          ASSERT_GT(p->CurrPos(), last) << Utf16ToUtf8(text);
          ASSERT_LE(p->CurrPos(), static_cast<int>(text.size()));
          last = p->CurrPos();
          // The longest text is 7 + 23 + 14 + 23 = 67 characters, so 100 steps cannot be reached
          // while each read advances.
          ASSERT_LT(++steps, 100);
        }
      } catch (const EAssertionFailed&) {
        FAIL() << "assertion on " << Utf16ToUtf8(text);
      } catch (const Exception&) {
      }
    }
    try {
      // Results are ignored here; what matters is that the calls return or throw the plain error.
      LocateClauseText(text, classes[0], round % 2 == 0, lxWHERE, u"&");
      AddWhereCondition(text, u"k = 1", classes[0], u"", round % 2 == 0);
      SetOrderByText(text, u"x", classes[0]);
      SetOrderByText(text, u"", classes[0]);
    } catch (const EAssertionFailed&) {
      FAIL() << "assertion on " << Utf16ToUtf8(text);
    } catch (const Exception&) {
    }
  }
}
