/*
 * Splits UTF-16 text into lexemes and, on top of that, finds and edits the WHERE and ORDER BY
 * clauses of a top-level SELECT. ReadNextLexem moves the position and classifies what it passed;
 * GetNextToken turns that into the lexeme's text and keyword code, and the searches are loops over
 * it. The clause functions make a parser for each call, seek the SELECT, scan on while counting
 * brackets, and then cut the caller's text at the positions noted. Because they cut and never
 * rebuild from lexemes, the rest of the statement keeps its spelling, blanks and comments.
 */
#include "core/KdParser.h"

#include <cstdio>
#include <iterator>

#include "core/MemUtils.h"

namespace tarnell {

// Binary search, so the entries must be sorted in the order of CompareTextAscii. 0 means not
// found, so no entry can use 0 as its code.
int TLexemTable::Find(WideStringView text) const {
  const auto it = std::lower_bound(FEntries.begin(), FEntries.end(), text,
                                   [](const TLexemEntry& e, WideStringView t) { return CompareTextAscii(e.Text, t) < 0; });
  return it != FEntries.end() && SameTextAscii(it->Text, text) ? it->Code : 0;
}

// A linear search, as the entries are ordered by text and not by code. An unknown code gives an
// empty view.
WideStringView TLexemTable::TextOf(int code) const {
  for (const auto& e : FEntries)
    if (e.Code == code) return e.Text;
  return {};
}

// --- TParser ---

TParser::TParser(WideStringView text) : FText(text) { ToBegin(); }

// Copies the text and starts again from its beginning; options, comment brackets and lexeme tables
// stay as set.
void TParser::SetText(WideStringView text) {
  FText = WideString(text);
  ToBegin();
}

// The current lexeme is wiped too, as it holds its own copy of a part of the text.
void TParser::Wipe() noexcept {
  WipeText(FText);
  WipeText(FLexem);
  ToBegin();
}

void TParser::ToBegin() {
  FPos = FOldPos = FOldOldPos = 0;
  FCurrLine = FPrevLine = 0;
  FCurrBegLine = FPrevBegLine = 0;
  FToken = lcBlank;
  FLexem.clear();
  FLexemPos = FLexemLength = 0;
}

void TParser::SetCommentBrackets(WideStringView begin, WideStringView end) {
  FCommentBegin = WideString(begin);
  FCommentEnd = WideString(end);
}

// ASCII punctuation and 127, without the underscore, which counts as a letter.
bool TParser::IsSymbolChar(char16_t c) const {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 94) || c == 96 ||
         (c >= 123 && c <= 127);
}

bool TParser::IsLetterChar(char16_t c) const {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c >= 128;
}

bool TParser::StartsLineComment() const { return TextAt(FPos, u"//"); }

void TParser::SkipToClosingQuote(char16_t quote) {
  while (FPos < FText.size() && FText[FPos] != quote) ++FPos;
}

// Also counts the line breaks inside the quotes, which the plain version leaves out of the line
// number.
void TParser::SkipToClosingQuoteAdvanced(char16_t quote) {
  const size_t from = FPos;
  SkipToClosingQuote(quote);
  CountLineBreaks(from, FPos);
}

// Counts the breaks in [from, to) and notes where the last line begins. A CR LF pair must lie
// inside one range to count once, so callers pass whole runs of blanks, strings or comments.
void TParser::CountLineBreaks(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    const char16_t c = FText[i];
    if (c != u'\r' && c != u'\n') continue;
    if (c == u'\r' && i + 1 < to && FText[i + 1] == u'\n') ++i;  // CR LF is one break
    ++FCurrLine;
    FCurrBegLine = i + 1;
  }
}

// Skips one comment at the position; false when none starts there.
bool TParser::SkipComment() {
  const size_t start = FPos;
  // A line comment stops before its line break, which is then read and counted with the blanks
  // that follow.
  if (!FOmitInlineComment && StartsLineComment()) {
    while (FPos < FText.size() && FText[FPos] != u'\r' && FText[FPos] != u'\n') ++FPos;
  } else if (TextAt(FPos, FCommentBegin)) {
    const size_t end = FText.find(FCommentEnd, FPos + FCommentBegin.size());
    FPos = end == WideString::npos ? FText.size() : end + FCommentEnd.size();
    CountLineBreaks(start, FPos);
  } else {
    return false;
  }
  FLexemPos = start;
  FLexemLength = FPos - start;
  return true;
}

// From an opening quote at FPos to just after its closing quote; false when
// the text ends first.
bool TParser::SkipQuoted(char16_t quote) {
  ++FPos;
  if (FAdvancedStringParsing)
    SkipToClosingQuoteAdvanced(quote);
  else
    SkipToClosingQuote(quote);
  if (FPos >= FText.size()) return false;
  ++FPos;
  return true;
}

void TParser::RaiseUnknownSymbol(char16_t c) const {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
  WideString message = u"Parser: The unknown symbol $" + W(hex) + u"  '";
  message += c;
  message += u'\'';
  throw Exception(std::move(message));
}

// Reads one lexeme and sets its position, length and code, but not its text. The position and line
// saved first are what Back returns to.
int TParser::ReadNextLexem() {
  FOldOldPos = FOldPos;
  FOldPos = FPos;
  FPrevLine = FCurrLine;
  FPrevBegLine = FCurrBegLine;
  FLexemPos = FPos;
  FLexemLength = 0;
  const size_t len = FText.size();
  // Blanks and comments can alternate, so the loop goes on until something else, or a blank or
  // comment that the options ask for, is found.
  for (;;) {
    if (FPos >= len) return lcEnd;
    const size_t blanks = FPos;
    while (FPos < len && (FText[FPos] == u' ' || FText[FPos] == u'\t' || FText[FPos] == u'\r' ||
                          FText[FPos] == u'\n'))
      ++FPos;
    CountLineBreaks(blanks, FPos);
    if (FPos > blanks && !FOmitBlank) {
      FLexemPos = blanks;
      FLexemLength = FPos - blanks;
      return lcBlank;
    }
    if (FPos >= len) return lcEnd;
    if (!SkipComment()) break;
    if (!FOmitComment) return lcComment;
  }

  const size_t start = FPos;
  const char16_t c = FText[FPos];
  auto finish = [&](size_t from, size_t to, int code) {
    FLexemPos = from;
    FLexemLength = to - from;
    return code;
  };
  // A `$` may continue an identifier even where IsLetterChar does not let it start one.
  if (IsLetterChar(c)) {
    ++FPos;
    while (FPos < len && (IsLetterChar(FText[FPos]) || IsDigitChar(FText[FPos]) || FText[FPos] == u'$'))
      ++FPos;
    return finish(start, FPos, lcIdent);
  }
  if (IsDigitChar(c)) {
    while (FPos < len && IsDigitChar(FText[FPos])) ++FPos;
    // The separator belongs to the number only when a digit follows. With '.', 1.5 is one number,
    // while "1." gives the number 1 and leaves the point for the next read. Exponents are not
    // read: 1e5 gives 1 and then the identifier e5.
    if (CharAt(FPos) == FDecSeparator && FPos + 1 < len && IsDigitChar(FText[FPos + 1])) {
      FPos += 2;
      while (FPos < len && IsDigitChar(FText[FPos])) ++FPos;
    }
    return finish(start, FPos, lcNumber);
  }
  if (!IsSymbolChar(c)) RaiseUnknownSymbol(c);
  if (IsStringQuoteChar(c)) {
    const bool closed = SkipQuoted(c);
    if (FQuotedString) return finish(start, FPos, lcString);
    // Without the quotes: 'ab' at position 10 leaves FPos at 14 and gives the lexeme 11 to 13. An
    // unclosed string has no last quote to take off.
    return finish(start + 1, closed ? FPos - 1 : FPos, lcString);
  }
  // A quoted identifier keeps its quotes in the lexeme, so that it does not match a keyword of the
  // same name.
  if (IsIdentQuoteChar(c)) {
    SkipQuoted(c);
    return finish(start, FPos, lcIdent);
  }
  // The longest run of symbol characters that the symbol list knows.
  if (FSymbolLexems->StartsLexem(c)) {
    size_t run = 1;
    while (run < FSymbolLexems->MaxLength() && start + run < len && IsSymbolChar(FText[start + run])) ++run;
    // Tries the longest run first and shortens it: for "<=-" with only "<" and "<=" listed, the
    // run of three fails and "<=" is taken, leaving "-" for the next read.
    for (; run >= 1; --run) {
      if (const int code = FSymbolLexems->Find(WideStringView(FText).substr(start, run))) {
        FPos = start + run;
        return finish(start, FPos, code);
      }
    }
  }
  // An unlisted symbol is passed as a single character, so the position still moves on.
  ++FPos;
  return finish(start, FPos, lcSymbol);
}

// A listed symbol takes its text from the table, everything else from the source. An identifier
// found among the keywords gets the keyword's code; only then can FUppered change its case, so
// ordinary names keep their spelling.
int TParser::GetNextToken() {
  int code = ReadNextLexem();
  if (code >= 1) {
    const WideStringView listed = FSymbolLexems->TextOf(code);
    KD_ASSERT(!listed.empty(), "Listed lexeme without text");
    FLexem = WideString(listed);
  } else {
    FLexem.assign(FText, FLexemPos, FLexemLength);  // in place: the lexeme's buffer is reused
  }
  if (code == lcIdent && !FOmitKeywords) {
    if (const int keyword = FKeywordLexems->Find(FLexem)) {
      code = keyword;
      if (FUppered) FLexem = AsciiUpperCase(FLexem);
    }
  }
  FToken = code;
  return code;
}

int TParser::GetNext(WideString& lexem) {
  const int code = GetNextToken();
  lexem = FLexem;
  return code;
}

// Starts with the next lexeme, not the current one, and counts brackets from there. The code is
// compared before the depth changes, so an opening bracket can itself be found at depth 0. When
// nothing matches, the parser is left at the end of the text.
int TParser::ToLexem(int code, bool skipSubQueries) {
  int depth = 0;
  for (int c = GetNextToken(); c != lcEnd; c = GetNextToken()) {
    if (c == code && (!skipSubQueries || depth == 0)) return c;
    if (c == lxLeftBracket) ++depth;
    else if (c == lxRightBracket) --depth;
  }
  return lcEnd;
}

int TParser::ToLexem(std::initializer_list<int> codes, bool isNestedQuery) {
  int depth = 0;
  for (int c = GetNextToken(); c != lcEnd; c = GetNextToken()) {
    // The bracket that closes the surrounding query ends the search and is returned, although it
    // need not be among `codes`.
    if (c == lxRightBracket && depth == 0 && isNestedQuery) return c;
    if (depth == 0 && std::find(codes.begin(), codes.end(), c) != codes.end()) return c;
    if (c == lxLeftBracket) ++depth;
    else if (c == lxRightBracket) --depth;
  }
  return lcEnd;
}

// Undoes one read only: a second call in a row changes nothing more. The position goes back to
// before any blanks that read skipped, while FToken and FLexem keep the values of the lexeme given
// back.
void TParser::Back() {
  FPos = FOldPos;
  FCurrLine = FPrevLine;
  FCurrBegLine = FPrevBegLine;
}

// --- TSQLParser ---

namespace {
// The order matters: CompareClauseLexems compares indexes in this list. FROM is not in it, so a
// scan for WHERE does not stop at FROM.
constexpr int SQLClauses[] = {lxWHERE, lxGROUP, lxHAVING, lxUNION, lxClause122, lxMINUS, lxORDER};
}

TSQLParser::TSQLParser(WideStringView text) : TParser(text) {
  SetLexemTables(SQLSymbolLexems, SQLKeywordLexems);
  SetClauses(SQLClauses);
}

// Unlike the base rule, `#` and `$` count as letters and can start an identifier.
bool TSQLParser::IsLetterChar(char16_t c) const {
  return !(c <= 34 || (c >= 37 && c <= 64) || (c >= 91 && c <= 94) || c == 96 || (c >= 123 && c <= 127));
}

bool TSQLParser::StartsLineComment() const { return TextAt(FPos, u"--"); }

bool TSQLParser::BeginsStatement(int code) const {
  switch (code) {
    case lxINSERT: case lxUPDATE: case lxDELETE: case lxCOMMIT: case lxROLLBACK: return true;
    default: return false;
  }
}

bool TSQLParser::IsAggregateFunction(WideStringView name) const {
  static constexpr WideStringView names[] = {u"AVG", u"COUNT", u"EVERY", u"MAX", u"MIN", u"SUM"};
  return std::any_of(std::begin(names), std::end(names), [&](WideStringView n) { return SameTextAscii(name, n); });
}

int TSQLParser::PosClauseLexem(int code) const {
  KD_ASSERT(!FClauses.empty(), "The lexer has no clause list");
  const auto it = std::find(FClauses.begin(), FClauses.end(), code);
  return it == FClauses.end() ? -1 : static_cast<int>(it - FClauses.begin());
}

// Gives -1, 0 or 1 by the places in the clause list, and -2 when either code is not in it. WHERE
// against ORDER is index 0 against 6, so -1.
int TSQLParser::CompareClauseLexems(int code1, int code2) const {
  const int pos1 = PosClauseLexem(code1), pos2 = PosClauseLexem(code2);
  if (pos1 < 0 || pos2 < 0) return -2;
  return pos1 > pos2 ? 1 : (pos1 < pos2 ? -1 : 0);
}

// --- Clause functions ---

namespace {

bool IsBlankChar(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// Reads up to the first top-level SELECT; after a WITH, to the SELECT that follows it.
bool SeekTopSelect(TParser& p) {
  // Both searches pass over bracketed text, so in WITH x AS (SELECT 1) SELECT 2 the second SELECT
  // is the one found.
  const int code = p.ToLexem({lxWITH, lxSELECT});
  if (code == lcEnd) return false;
  return code == lxSELECT || p.ToLexem(lxSELECT, true) == lxSELECT;
}

// Two lexemes are remembered, not one, so that a caller can step back over a final semicolon.
struct TClauseScan {
  int ClauseStart = -1;      // first non-blank character after the clause keyword
  int LastEnd = 0;           // end of the last lexeme before the stop
  int LastCode = lcEnd;
  int BeforeLastEnd = 0;     // end of the lexeme before that one
  int BeforeLastCode = lcEnd;
  bool AtEnd = false;        // stopped at the end of the text, not at a clause
};

// Reads on from a top-level SELECT until a top-level clause keyword other
// than `clauseCode`, noting where that clause begins. A clause word directly
// after the excluded lexeme is a macro name, and GROUP after WITHIN belongs
// to an aggregate, so neither counts.
TClauseScan ScanClause(TSQLParser& p, int clauseCode, WideStringView excluded) {
  TClauseScan r;
  r.LastEnd = r.BeforeLastEnd = p.CurrPos();
  r.LastCode = lxSELECT;
  int depth = 0;
  WideString lexem, prevLexem;
  for (;;) {
    const int code = p.GetNext(lexem);
    if (code == lcEnd) {
      r.AtEnd = true;
      break;
    }
    // A string lexeme may come without its quotes, so its code is checked: a literal with the same
    // text as the excluded lexeme must not hide a clause. The comparison is exact, including case.
    const bool afterExcluded = !excluded.empty() && r.LastCode != lcString && prevLexem == excluded;
    if (depth == 0 && !afterExcluded) {
      // Tested before the clause list, because WHERE is in that list and would otherwise end its
      // own scan.
      if (code == clauseCode) {
        r.ClauseStart = p.CurrPos();
        while (r.ClauseStart < static_cast<int>(p.Text().size()) && IsBlankChar(p.Text()[r.ClauseStart]))
          ++r.ClauseStart;
      } else if (p.IsClauseLexem(code) && !(code == lxGROUP && r.LastCode == lxWITHIN)) {
        // Leaving before the updates below keeps LastEnd and LastCode on the lexeme before the
        // stopping clause.
        p.Back();
        break;
      }
    }
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket) --depth;
    r.BeforeLastEnd = r.LastEnd;
    r.BeforeLastCode = r.LastCode;
    r.LastEnd = p.CurrPos();
    r.LastCode = code;
    prevLexem = std::move(lexem);
  }
  return r;
}

std::unique_ptr<TSQLParser> MakeParser(WideStringView sql, TSQLParserClass parserClass, bool omitComments) {
  auto p = parserClass(sql);
  p->SetOmitComment(omitComments);
  return p;
}

}  // namespace

// For SELECT a FROM t WHERE b = 1 ORDER BY a, the start is 22 and the last lexeme before ORDER
// ends at 27, which gives "b = 1". The result is empty when there is no top-level SELECT, no such
// clause, or nothing in it.
WideString LocateClauseText(WideStringView sql, TSQLParserClass parserClass, bool omitComments,
                            int clauseCode, WideStringView excludedLexem) {
  auto p = MakeParser(sql, parserClass, omitComments);
  if (!SeekTopSelect(*p)) return {};
  const TClauseScan scan = ScanClause(*p, clauseCode, excludedLexem);
  if (scan.ClauseStart < 0 || scan.ClauseStart >= scan.LastEnd) return {};
  return WideString(sql.substr(scan.ClauseStart, scan.LastEnd - scan.ClauseStart));
}

WideString ExtractFromText(WideStringView sql, TSQLParserClass parserClass, bool omitComments,
                           WideStringView excludedLexem) {
  return LocateClauseText(sql, parserClass, omitComments, lxFROM, excludedLexem);
}

WideString ExtractWhereText(WideStringView sql, TSQLParserClass parserClass, bool omitComments,
                            WideStringView excludedLexem) {
  return LocateClauseText(sql, parserClass, omitComments, lxWHERE, excludedLexem);
}

TWhereInsertPoint FindWhereInsertPoint(WideStringView sql, TSQLParserClass parserClass,
                                       WideStringView excludedLexem, bool omitComments) {
  TWhereInsertPoint r;
  auto p = MakeParser(sql, parserClass, omitComments);
  if (!SeekTopSelect(*p)) return r;
  const TClauseScan scan = ScanClause(*p, lxWHERE, excludedLexem);
  r.Found = true;
  r.ConditionStart = scan.ClauseStart;
  // In "SELECT 1 FROM t;" the semicolon is the last lexeme, so the insert position is 15, the end
  // of t, and the condition goes before it.
  const bool finalSemicolon = scan.AtEnd && scan.LastCode == lxSemicolon;
  r.InsertPos = finalSemicolon ? scan.BeforeLastEnd : scan.LastEnd;
  // Can be true only when comments are not omitted, since omitted ones never arrive as lexemes.
  r.AfterComment = (finalSemicolon ? scan.BeforeLastCode : scan.LastCode) == lcComment;
  return r;
}

// Returns the text unchanged when the condition is blank or there is no top-level SELECT. The
// condition goes in as given, without brackets of its own.
WideString AddWhereCondition(WideStringView sql, WideStringView condition, TSQLParserClass parserClass,
                             WideStringView excludedLexem, bool omitComments) {
  if (Trim(condition).empty()) return WideString(sql);
  const TWhereInsertPoint pt = FindWhereInsertPoint(sql, parserClass, excludedLexem, omitComments);
  if (!pt.Found) return WideString(sql);
  const WideStringView head = sql.substr(0, pt.InsertPos), tail = sql.substr(pt.InsertPos);
  WideString out;
  if (pt.ConditionStart < 0) {
    // The line break keeps the new WHERE out of a line comment that may end the head.
    out.append(head).append(u"\r\nWHERE ").append(condition).append(u" ").append(tail);
  } else if (pt.InsertPos <= pt.ConditionStart) {  // a WHERE without a condition yet
    out.append(head).append(u" ").append(condition).append(tail);
  } else {
    // Brackets keep an OR in the old condition together: a = 1 OR b = 2 with c = 3 added becomes
    // (a = 1 OR b = 2) AND c = 3. After a comment the closing bracket goes on a new line, or a
    // line comment would swallow it.
    out.append(sql.substr(0, pt.ConditionStart)).append(u"(");
    out.append(sql.substr(pt.ConditionStart, pt.InsertPos - pt.ConditionStart));
    out.append(pt.AfterComment ? u"\r\n) AND " : u") AND ").append(condition).append(u" ").append(tail);
  }
  return out;
}

// Replaces the list of the first top-level ORDER BY, adds the clause when there is none, or
// removes it when the fields are blank. Fields may be separated by semicolons, which become
// commas.
WideString SetOrderByText(WideStringView sql, WideStringView orderFields, TSQLParserClass parserClass) {
  WideString fields = Trim(orderFields);
  std::replace(fields.begin(), fields.end(), u';', u',');
  auto p = parserClass(sql);
  // Blanks are read as lexemes so that a clause can be cut out together with the blanks before it.
  p->SetOmitBlank(false);
  p->SetOmitComment(true);
  if (!SeekTopSelect(*p)) return WideString(sql);

  int depth = 0, caseDepth = 0;
  bool afterOrder = false;
  int orderStart = -1, listStart = -1, listEnd = -1;
  int blankStart = -1;  // start of the blanks before the current lexeme, -1 when none
  int lastStart = -1, lastEnd = p->CurrPos(), beforeLastEnd = lastEnd, lastCode = lxSELECT;
  for (int code = p->GetNextToken(); code != lcEnd; code = p->GetNextToken()) {
    if (code == lcBlank) {
      // Only the first run is noted, so blanks split by an omitted comment count as one stretch.
      if (blankStart < 0) blankStart = p->LexemPos();
      continue;
    }
    const int start = p->LexemPos();
    // Relies on the code numbering: keywords have codes above lxBackQuote.
    const bool isKeyword = code > lxBackQuote;
    if (listStart >= 0 && depth == 0 && isKeyword) {
      // The list runs to the first keyword outside a CASE ... END other than DESC.
      if (code == lxCASE) {
        ++caseDepth;
      } else if (code == lxEND && caseDepth > 0) {
        --caseDepth;
      } else if (caseDepth == 0 && code != lxDESC) {
        // Ends before the blanks, so the text after the list keeps its own spacing.
        listEnd = blankStart >= 0 ? blankStart : start;
        break;
      }
    }
    // ORDER counts only when BY is the very next lexeme; otherwise its start is forgotten. An
    // ORDER BY in brackets, as in a window function, fails the depth test below.
    if (afterOrder) {
      afterOrder = false;
      if (code == lxBY) listStart = p->CurrPos();
      else orderStart = -1;
    } else if (depth == 0 && listStart < 0 && code == lxORDER) {
      afterOrder = true;
      orderStart = blankStart >= 0 ? blankStart : start;
    }
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket) --depth;
    beforeLastEnd = lastEnd;
    lastStart = start;
    lastEnd = p->CurrPos();
    lastCode = code;
    blankStart = -1;
  }
  const bool finalSemicolon = lastCode == lxSemicolon;

  WideString out;
  if (listStart >= 0) {
    // No keyword ended the list, so it runs to the final semicolon or the end of the text.
    if (listEnd < 0) listEnd = finalSemicolon ? lastStart : static_cast<int>(sql.size());
    listEnd = std::max(listEnd, listStart);
    // From SELECT a FROM t ORDER BY a; blank fields give SELECT a FROM t; and the fields "b;c"
    // give SELECT a FROM t ORDER BY b,c;
    if (fields.empty())
      out.append(sql.substr(0, orderStart));
    else
      out.append(sql.substr(0, listStart)).append(u" ").append(fields);
    return out.append(sql.substr(listEnd));
  }
  if (fields.empty()) return WideString(sql);
  // The end of the last lexeme, not of the text: the clause goes before a trailing line comment,
  // which would otherwise hide it.
  const int insertPos = finalSemicolon ? beforeLastEnd : lastEnd;
  const WideStringView head = sql.substr(0, insertPos);
  // A carriage return in the head means the statement is laid out on several lines, so the clause
  // gets a line of its own.
  out.append(head).append(head.find(u'\r') != WideStringView::npos ? u"\r\n  ORDER BY " : u" ORDER BY ");
  return out.append(fields).append(sql.substr(insertPos));
}

}  // namespace tarnell
