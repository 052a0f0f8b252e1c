// The lexer behind every analysis of SQL and similar text: `TParser`, the
// general lexer, and `TSQLParser`, its SQL variant with clause order; plus
// the clause functions that read or rewrite the clauses of a SELECT.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"

namespace tarnell {

// Lexeme codes. Listed symbols have the codes 1-28 and keywords 29 and up;
// the classes below are negative.
inline constexpr int lcEnd = 0;
inline constexpr int lcSymbol = -102;  // a symbol character that its lexer does not list
inline constexpr int lcIdent = -103;   // also a quoted identifier, quotes included
inline constexpr int lcNumber = -105;
inline constexpr int lcString = -106;
inline constexpr int lcBlank = -107;    // only when blanks are not omitted
inline constexpr int lcComment = -108;  // only when comments are not omitted

// Symbol codes of the general lexer; the SQL lexer lists only some of them.
inline constexpr int lxExclamation = 1, lxDoubleQuote = 2, lxNumberSign = 3, lxDollar = 4,
                     lxPercent = 5, lxAmpersand = 6, lxQuote = 7, lxLeftBracket = 8,
                     lxRightBracket = 9, lxAsterisk = 10, lxPlus = 11, lxComma = 12, lxMinus = 13,
                     lxPoint = 14, lxSlash = 15, lxColon = 16, lxSemicolon = 17, lxLess = 18,
                     lxEqual = 19, lxMore = 20, lxQuestion = 21, lxAt = 22, lxLeftSqBracket = 23,
                     lxBackSlash = 24, lxRightSqBracket = 25, lxCaret = 26, lxUnderline = 27,
                     lxBackQuote = 28;

// Keywords of the general lexer.
inline constexpr int lxParserAND = 29, lxParserNOT = 30, lxParserOR = 31;

// Keywords of the SQL lexer (122 is a clause code that no word carries).
inline constexpr int lxALL = 100, lxAND = 101, lxAS = 102, lxBEGIN = 103, lxBY = 104, lxCASE = 105,
                     lxCOMMIT = 106, lxDELETE = 108, lxDESC = 109, lxDISTINCT = 110, lxELSE = 111,
                     lxEND = 112, lxEXECUTE = 113, lxFETCH = 114, lxFOR = 115, lxFROM = 116,
                     lxFULL = 117, lxGROUP = 118, lxHAVING = 119, lxINNER = 120, lxINSERT = 121,
                     lxClause122 = 122, lxINTO = 123, lxIS = 124, lxJOIN = 125, lxLEFT = 126,
                     lxLIMIT = 127, lxLOCK = 128, lxMINUS = 129, lxNOT = 130, lxOFFSET = 131,
                     lxON = 132, lxOR = 134, lxORDER = 135, lxOUTER = 137, lxRELEASE = 142,
                     lxRETURNING = 143, lxRIGHT = 144, lxROLLBACK = 145, lxSAVEPOINT = 146,
                     lxSELECT = 147, lxSET = 148, lxTHEN = 149, lxTO = 150, lxTRANSACTION = 151,
                     lxUNION = 152, lxUPDATE = 153, lxWHEN = 154, lxWHERE = 155, lxWITH = 156,
                     lxVALUES = 157, lxWITHIN = 158;

// One entry of a lexeme table: the text (upper case for keywords) and its code.
struct TLexemEntry {
  WideStringView Text;
  int Code;
};

constexpr bool LexemLess(const TLexemEntry& a, const TLexemEntry& b) {
  return CompareTextAscii(a.Text, b.Text) < 0;
}

// Lexeme tables are constants: they are sorted while compiling, so they need
// no start-up and every thread may read them.
template <size_t N>
constexpr std::array<TLexemEntry, N> SortLexems(std::array<TLexemEntry, N> entries) {
  std::sort(entries.begin(), entries.end(), LexemLess);
  return entries;
}

// A dialect's table: a copy of its base table plus its own entries.
template <size_t N, size_t M>
constexpr std::array<TLexemEntry, N + M> JoinLexems(const std::array<TLexemEntry, N>& base,
                                                    const std::array<TLexemEntry, M>& own) {
  std::array<TLexemEntry, N + M> all{};
  std::copy(base.begin(), base.end(), all.begin());
  std::copy(own.begin(), own.end(), all.begin() + N);
  return SortLexems(all);
}

// A sorted table of lexeme texts (keywords or symbols) with the set of the
// characters that begin them. Lookups fold a-z to A-Z and nothing else.
class TLexemTable {
 public:
  constexpr explicit TLexemTable(std::span<const TLexemEntry> sorted) : FEntries(sorted) {
    for (size_t i = 0; i < sorted.size(); ++i) {
      const auto& e = sorted[i];
      if (e.Code < 1 || e.Text.empty() || (i > 0 && !LexemLess(sorted[i - 1], e)))
        RaiseAssertion("Invalid lexeme table", __FILE__, __LINE__);
      if (e.Text[0] < 256) FFirstChars[e.Text[0] >> 6] |= uint64_t{1} << (e.Text[0] & 63);
      FMaxLength = std::max(FMaxLength, e.Text.size());
    }
  }
  // The code of the text, or 0 when it is not listed.
  int Find(WideStringView text) const;
  // The listed text of a code, or empty.
  WideStringView TextOf(int code) const;
  bool StartsLexem(char16_t c) const { return c < 256 && (FFirstChars[c >> 6] >> (c & 63)) & 1; }
  size_t MaxLength() const { return FMaxLength; }

 private:
  std::span<const TLexemEntry> FEntries;
  std::array<uint64_t, 4> FFirstChars{};
  size_t FMaxLength = 0;
};

inline constexpr auto ParserSymbolEntries = SortLexems(std::array<TLexemEntry, 28>{{
    {u"!", 1},  {u"\"", 2}, {u"#", 3},  {u"$", 4},  {u"%", 5},  {u"&", 6},  {u"'", 7},
    {u"(", 8},  {u")", 9},  {u"*", 10}, {u"+", 11}, {u",", 12}, {u"-", 13}, {u".", 14},
    {u"/", 15}, {u":", 16}, {u";", 17}, {u"<", 18}, {u"=", 19}, {u">", 20}, {u"?", 21},
    {u"@", 22}, {u"[", 23}, {u"\\", 24}, {u"]", 25}, {u"^", 26}, {u"_", 27}, {u"`", 28},
}});
inline constexpr auto ParserKeywordEntries =
    SortLexems(std::array<TLexemEntry, 3>{{{u"AND", 29}, {u"NOT", 30}, {u"OR", 31}}});
inline constexpr auto SQLSymbolEntries = SortLexems(std::array<TLexemEntry, 11>{{
    {u"(", 8}, {u")", 9}, {u"*", 10}, {u",", 12}, {u".", 14}, {u"/", 15},
    {u":", 16}, {u";", 17}, {u"=", 19}, {u"?", 21}, {u"@", 22},
}});
inline constexpr auto SQLKeywordEntries = SortLexems(std::array<TLexemEntry, 51>{{
    {u"ALL", 100},        {u"AND", 101},     {u"AS", 102},        {u"BEGIN", 103},
    {u"BY", 104},         {u"CASE", 105},    {u"COMMIT", 106},    {u"DELETE", 108},
    {u"DESC", 109},       {u"DISTINCT", 110}, {u"ELSE", 111},     {u"END", 112},
    {u"EXECUTE", 113},    {u"FETCH", 114},   {u"FOR", 115},       {u"FROM", 116},
    {u"FULL", 117},       {u"GROUP", 118},   {u"HAVING", 119},    {u"INNER", 120},
    {u"INSERT", 121},     {u"INTO", 123},    {u"IS", 124},        {u"JOIN", 125},
    {u"LEFT", 126},       {u"LIMIT", 127},   {u"LOCK", 128},      {u"MINUS", 129},
    {u"NOT", 130},        {u"OFFSET", 131},  {u"ON", 132},        {u"OR", 134},
    {u"ORDER", 135},      {u"OUTER", 137},   {u"RELEASE", 142},   {u"RETURNING", 143},
    {u"RIGHT", 144},      {u"ROLLBACK", 145}, {u"SAVEPOINT", 146}, {u"SELECT", 147},
    {u"SET", 148},        {u"THEN", 149},    {u"TO", 150},        {u"TRANSACTION", 151},
    {u"UNION", 152},      {u"UPDATE", 153},  {u"WHEN", 154},      {u"WHERE", 155},
    {u"WITH", 156},       {u"VALUES", 157},  {u"WITHIN", 158},
}});
inline constexpr TLexemTable ParserSymbolLexems{ParserSymbolEntries};
inline constexpr TLexemTable ParserKeywordLexems{ParserKeywordEntries};
inline constexpr TLexemTable SQLSymbolLexems{SQLSymbolEntries};
inline constexpr TLexemTable SQLKeywordLexems{SQLKeywordEntries};

// The general lexer. Defaults: blanks omitted, comments returned, keywords
// looked up and upper-cased, string lexemes without their quotes.
class TParser {
 public:
  explicit TParser(WideStringView text);
  virtual ~TParser() = default;
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;

  void SetText(WideStringView text);
  const WideString& Text() const { return FText; }
  void ToBegin();
  // Overwrites the text and the last lexeme, and starts over on an empty text: a
  // parser that read a secret (a connection text) leaves no copy of it.
  void Wipe() noexcept;

  // The next lexeme's code; its text is then Lexem().
  int GetNextToken();
  int GetNext(WideString& lexem);
  int Token() const { return FToken; }
  const WideString& Lexem() const { return FLexem; }

  // Reads lexemes until one has `code` (with skipSubQueries only outside
  // parentheses); returns the code, or 0 at the end.
  int ToLexem(int code, bool skipSubQueries = false);
  // Reads lexemes until one outside parentheses has one of `codes`; with
  // isNestedQuery a ")" closing the enclosing parenthesis ends the search (9).
  int ToLexem(std::initializer_list<int> codes, bool isNestedQuery = false);
  // Moves back to where the last lexeme's scan began.
  void Back();

  // 0-based offsets: of the next character, of where the last and the
  // one-before-last scans began; lines and columns are 0-based too.
  int CurrPos() const { return static_cast<int>(FPos); }
  // Goes on scanning at `pos` (forward only; lines are not counted across the skip).
  void SkipTo(int pos) {
    KD_ASSERT(pos >= static_cast<int>(FPos) && pos <= static_cast<int>(FText.size()), "Scan position out of range");
    FPos = static_cast<size_t>(pos);
  }
  int PrevPos() const { return static_cast<int>(FOldPos); }
  int PrevPrevPos() const { return static_cast<int>(FOldOldPos); }
  int CurrLine() const { return FCurrLine; }
  int PrevLine() const { return FPrevLine; }
  int CurrCol() const { return static_cast<int>(FPos - FCurrBegLine); }
  int PrevCol() const { return static_cast<int>(FOldPos - FPrevBegLine); }
  // Where the last lexeme's text lies in Text() (inside the quotes of a string).
  int LexemPos() const { return static_cast<int>(FLexemPos); }
  int LexemLength() const { return static_cast<int>(FLexemLength); }

  static bool IsSymbolCode(int code) { return code >= 1 && code <= 28; }
  WideString GetSymbolByCode(int code) const { return WideString(FSymbolLexems->TextOf(code)); }

  bool OmitBlank() const { return FOmitBlank; }
  void SetOmitBlank(bool value) { FOmitBlank = value; }
  bool OmitComment() const { return FOmitComment; }
  void SetOmitComment(bool value) { FOmitComment = value; }
  // True: the line comment is not recognised at all.
  bool OmitInlineComment() const { return FOmitInlineComment; }
  void SetOmitInlineComment(bool value) { FOmitInlineComment = value; }
  bool Uppered() const { return FUppered; }
  void SetUppered(bool value) { FUppered = value; }
  // True: identifiers are never looked up as keywords.
  bool OmitKeywords() const { return FOmitKeywords; }
  void SetOmitKeywords(bool value) { FOmitKeywords = value; }
  // True: string lexemes keep their quote characters.
  bool QuotedString() const { return FQuotedString; }
  void SetQuotedString(bool value) { FQuotedString = value; }
  // True: line breaks inside quoted runs are counted.
  bool AdvancedStringParsing() const { return FAdvancedStringParsing; }
  void SetAdvancedStringParsing(bool value) { FAdvancedStringParsing = value; }
  char16_t DecSeparator() const { return FDecSeparator; }
  void SetDecSeparator(char16_t value) { FDecSeparator = value; }
  void SetCommentBrackets(WideStringView begin, WideStringView end);

 protected:
  virtual bool IsSymbolChar(char16_t c) const;
  virtual bool IsLetterChar(char16_t c) const;
  virtual bool IsDigitChar(char16_t c) const { return c >= u'0' && c <= u'9'; }
  virtual bool IsStringQuoteChar(char16_t c) const { return c == u'\'' || c == u'"'; }
  // Both move from just after an opening quote to its closing quote (or the
  // end); the advanced form also counts the line breaks it passes.
  virtual void SkipToClosingQuoteAdvanced(char16_t quote);
  virtual void SkipToClosingQuote(char16_t quote);
  virtual bool IsIdentQuoteChar(char16_t c) const { return false; }
  virtual bool StartsLineComment() const;

  void SetLexemTables(const TLexemTable& symbols, const TLexemTable& keywords) {
    FSymbolLexems = &symbols;
    FKeywordLexems = &keywords;
  }
  char16_t CharAt(size_t pos) const { return pos < FText.size() ? FText[pos] : u'\0'; }
  bool TextAt(size_t pos, WideStringView what) const {
    return !what.empty() && WideStringView(FText).substr(pos, what.size()) == what;
  }

  WideString FText;
  size_t FPos = 0;

 private:
  int ReadNextLexem();
  bool SkipComment();
  void CountLineBreaks(size_t from, size_t to);
  bool SkipQuoted(char16_t quote);
  [[noreturn]] void RaiseUnknownSymbol(char16_t c) const;

  bool FOmitBlank = true;
  bool FOmitComment = false;
  bool FOmitInlineComment = false;
  bool FUppered = true;
  bool FOmitKeywords = false;
  bool FQuotedString = false;
  bool FAdvancedStringParsing = false;
  char16_t FDecSeparator = u'.';
  WideString FCommentBegin = u"/*";
  WideString FCommentEnd = u"*/";
  const TLexemTable* FSymbolLexems = &ParserSymbolLexems;
  const TLexemTable* FKeywordLexems = &ParserKeywordLexems;
  int FToken = lcBlank;
  WideString FLexem;
  size_t FLexemPos = 0;
  size_t FLexemLength = 0;
  size_t FOldPos = 0;
  size_t FOldOldPos = 0;
  int FCurrLine = 0;
  int FPrevLine = 0;
  size_t FCurrBegLine = 0;
  size_t FPrevBegLine = 0;
};

// The SQL lexer: SQL symbols and keywords, "--" line comments, "'" strings,
// double-quoted identifiers, and the clause order of a SELECT.
class TSQLParser : public TParser {
 public:
  explicit TSQLParser(WideStringView text);

  bool IsClauseLexem(int code) const { return PosClauseLexem(code) >= 0; }
  // The index of `code` in the clause order, or -1.
  int PosClauseLexem(int code) const;
  // -2 when either is no clause; else 1 when code1 comes later, -1 earlier, 0 equal.
  int CompareClauseLexems(int code1, int code2) const;

  virtual bool IsMacroAllowed(int code) const { return code != lcString; }
  // A word that may stand between SELECT and the select list. A dialect may
  // consume lexemes that belong to the modifier.
  virtual bool IsSelectModifier(int code) { return code == lxALL || code == lxDISTINCT; }
  // Whether the word just read (`code`, its text Lexem()) begins a statement
  // and has no place in a query outside parentheses, so that it begins the
  // next statement of a batch sent without ";" between them.
  virtual bool BeginsStatement(int code) const;
  virtual bool IsNumericMacroNameAllowed() const { return false; }
  virtual bool IsFunctionOrConst(WideStringView upperedName) const { return upperedName == u"NULL"; }
  // A function that reads a group of rows into one value (any letter case).
  virtual bool IsAggregateFunction(WideStringView name) const;
  virtual bool IsQuasiColumn(WideStringView name) const { return false; }

 protected:
  bool IsLetterChar(char16_t c) const override;
  bool IsStringQuoteChar(char16_t c) const override { return c == u'\''; }
  bool IsIdentQuoteChar(char16_t c) const override { return c == u'"'; }
  bool StartsLineComment() const override;

  void SetClauses(std::span<const int> clauses) { FClauses = clauses; }

 private:
  std::span<const int> FClauses;
};

// The class of a SQL lexer, as dialects hand it around: a factory over a text.
using TSQLParserClass = std::unique_ptr<TSQLParser> (*)(WideStringView text);
template <class TLexer>
std::unique_ptr<TSQLParser> CreateParser(WideStringView text) {
  return std::make_unique<TLexer>(text);
}

// Clause functions. `excludedLexem` is a lexeme text (the macro character of
// the update-SQL generators) after which a clause word is not a clause.

// The text of a top-level clause of the first SELECT, or empty.
WideString LocateClauseText(WideStringView sql, TSQLParserClass parserClass, bool omitComments,
                            int clauseCode, WideStringView excludedLexem = {});
WideString ExtractFromText(WideStringView sql, TSQLParserClass parserClass,
                           bool omitComments = true, WideStringView excludedLexem = {});
WideString ExtractWhereText(WideStringView sql, TSQLParserClass parserClass,
                            bool omitComments = true, WideStringView excludedLexem = {});

struct TWhereInsertPoint {
  bool Found = false;           // the text has a top-level SELECT or WITH
  int InsertPos = 0;            // where a condition goes
  int ConditionStart = -1;      // start of the WHERE condition, -1 without WHERE
  bool AfterComment = false;    // the lexeme before InsertPos is a comment
};
TWhereInsertPoint FindWhereInsertPoint(WideStringView sql, TSQLParserClass parserClass,
                                       WideStringView excludedLexem, bool omitComments);
// The SQL with `condition` ANDed to its WHERE clause (or a WHERE added).
WideString AddWhereCondition(WideStringView sql, WideStringView condition, TSQLParserClass parserClass,
                             WideStringView excludedLexem = {}, bool omitComments = true);
// The SQL with its ORDER BY list replaced, removed (empty list) or added.
WideString SetOrderByText(WideStringView sql, WideStringView orderFields, TSQLParserClass parserClass);

}  // namespace tarnell
