/*
 * Rewrites the ODBC escape clauses of a statement text, either into plain SQL or back into
 * normalised escape syntax when KeepEscapeSyntax() says so. ApplyEscapes finds each opening brace
 * and ParseMacro picks a handler by keyword; the handler reads its body through ParseContent,
 * which calls itself for parentheses and ParseNested for inner clauses. They share one lexer, and
 * its state is part of the contract: a handler stops with the closing brace or the end of the text
 * as the current token, and callers go on from there. TODBCMSSQLMacros replaces the date, time and
 * function translations with T-SQL.
 */
#include "odbc/ODBCMacros.h"

#include <array>

#include "core/KdExceptions.h"
#include "odbc/ODBCHeaders.h"
#include "sqlserver/MSParser.h"

namespace tarnell {

namespace {

bool IsSymbol(const TSQLParser& lexer, char16_t symbol) {
  return lexer.Token() == lcSymbol && lexer.Lexem().size() == 1 && lexer.Lexem()[0] == symbol;
}

// A word that can name a function or split a text: an identifier or a keyword.
bool IsWord(int code) { return code == lcIdent || code >= 100; }

// Every nesting of clauses and parentheses passes through ParseContent; a
// text nested deeper than any real statement would exhaust the stack.
constexpr int MaxNestingDepth = 256;
// Counted per thread because the depth measures that thread's own call stack.
thread_local int NestingDepth = 0;

class TNestingGuard {
 public:
  TNestingGuard() {
    // The check comes before the increment: a constructor that throws gets no destructor call, so
    // counting first would leave the depth one too high for good.
    if (NestingDepth >= MaxNestingDepth) throw Exception("Escape clauses or parentheses are nested too deeply");
    ++NestingDepth;
  }
  ~TNestingGuard() { --NestingDepth; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;
};

// Puts the NULL keyword in place of a missing operand, so that a call built from the parts keeps
// its argument count.
WideString OrNull(WideString text) { return text.empty() ? WideString(u"NULL") : text; }

struct TTypeCodeName {
  WideStringView Name;
  int Code;
};

// ConvertTypeCode compares these names exactly after upper-casing its input, so entries have to be
// in upper case.
constexpr std::array<TTypeCodeName, 36> ConvertTypeNames{{
    {u"SQL_BIT", SQL_BIT},
    {u"SQL_TINYINT", SQL_TINYINT},
    {u"SQL_SMALLINT", SQL_SMALLINT},
    {u"SQL_INTEGER", SQL_INTEGER},
    {u"SQL_BIGINT", SQL_BIGINT},
    {u"SQL_REAL", SQL_REAL},
    {u"SQL_FLOAT", SQL_FLOAT},
    {u"SQL_DOUBLE", SQL_DOUBLE},
    {u"SQL_DECIMAL", SQL_DECIMAL},
    {u"SQL_NUMERIC", SQL_NUMERIC},
    {u"SQL_CHAR", SQL_CHAR},
    {u"SQL_VARCHAR", SQL_VARCHAR},
    {u"SQL_LONGVARCHAR", SQL_LONGVARCHAR},
    {u"SQL_WCHAR", SQL_WCHAR},
    {u"SQL_WVARCHAR", SQL_WVARCHAR},
    {u"SQL_WLONGVARCHAR", SQL_WLONGVARCHAR},
    {u"SQL_BINARY", SQL_BINARY},
    {u"SQL_VARBINARY", SQL_VARBINARY},
    {u"SQL_LONGVARBINARY", SQL_LONGVARBINARY},
    {u"SQL_DATE", SQL_DATE},
    {u"SQL_TIME", SQL_TIME},
    {u"SQL_TIMESTAMP", SQL_TIMESTAMP},
    {u"SQL_INTERVAL_YEAR", SQL_INTERVAL_YEAR},
    {u"SQL_INTERVAL_MONTH", SQL_INTERVAL_MONTH},
    {u"SQL_INTERVAL_DAY", SQL_INTERVAL_DAY},
    {u"SQL_INTERVAL_HOUR", SQL_INTERVAL_HOUR},
    {u"SQL_INTERVAL_MINUTE", SQL_INTERVAL_MINUTE},
    {u"SQL_INTERVAL_SECOND", SQL_INTERVAL_SECOND},
    {u"SQL_INTERVAL_YEAR_TO_MONTH", SQL_INTERVAL_YEAR_TO_MONTH},
    {u"SQL_INTERVAL_DAY_TO_HOUR", SQL_INTERVAL_DAY_TO_HOUR},
    {u"SQL_INTERVAL_DAY_TO_MINUTE", SQL_INTERVAL_DAY_TO_MINUTE},
    {u"SQL_INTERVAL_DAY_TO_SECOND", SQL_INTERVAL_DAY_TO_SECOND},
    {u"SQL_INTERVAL_HOUR_TO_MINUTE", SQL_INTERVAL_HOUR_TO_MINUTE},
    {u"SQL_INTERVAL_HOUR_TO_SECOND", SQL_INTERVAL_HOUR_TO_SECOND},
    {u"SQL_INTERVAL_MINUTE_TO_SECOND", SQL_INTERVAL_MINUTE_TO_SECOND},
    {u"SQL_GUID", SQL_GUID},
}};

}  // namespace

// --- TODBCMacros ---

std::unique_ptr<TSQLParser> TODBCMacros::CreateLexer(WideStringView text) const {
  // With comments skipped, a brace inside a comment does not start a clause.
  auto lexer = LexerClass()(text);
  lexer->SetOmitComment(true);
  lexer->SetQuotedString(true);
  return lexer;
}

// Copies the text piecewise: `copied` is the index up to which the source is already in the
// result. With plain output, "SELECT {fn NOW()} x" has its brace at 7; "SELECT " and "NOW()" are
// appended, `copied` becomes 17, just behind the closing brace, and " x" follows at the end.
WideString TODBCMacros::ApplyEscapes(const WideString& text) {
  if (text.find(u'{') == WideString::npos) return text;
  const auto lexer = CreateLexer(text);
  WideString result;
  size_t copied = 0;
  for (int code = lexer->GetNextToken(); code != lcEnd; code = lexer->GetNextToken()) {
    if (code != lcSymbol || lexer->Lexem() != u"{") continue;
    const auto brace = size_t(lexer->LexemPos());
    // An empty answer keeps the clause (a procedure call goes to the command as written).
    const WideString replacement = ParseMacro(*lexer);
    // `copied` stays where it was, so the clause is taken over later with the text around it. The
    // scan goes on inside it, which is how a {d ...} among the arguments of a {call ...} is still
    // translated.
    if (replacement.empty()) continue;
    result.append(text, copied, brace - copied);
    result += replacement;
    copied = size_t(lexer->CurrPos());
  }
  // A replacement moves `copied` past at least one brace, so 0 means that nothing was replaced.
  return copied == 0 ? text : result + text.substr(copied);
}

// Empty both for an unknown keyword and for a known clause that yields no text, such as "{oj}" in
// plain output; ApplyEscapes leaves either as written. Blanks are omitted again afterwards because
// ParseContent turns that off.
WideString TODBCMacros::ParseMacro(TSQLParser& lexer) {
  WideString result;
  ParseKnownMacro(lexer, result);
  lexer.SetOmitBlank(true);
  return result;
}

// Expects the opening brace as the current token. On false the lexer stands on the token after the
// brace, which ParseNested relies on to copy the start of the clause.
bool TODBCMacros::ParseKnownMacro(TSQLParser& lexer, WideString& result) {
  using THandler = WideString (TODBCMacros::*)(TSQLParser&);
  struct TClauseHandler {
    WideStringView Keyword;
    THandler Handler;
  };
  // Keywords are compared whole and without regard to case, so "T" cannot catch "TS" and the order
  // of the entries does not matter.
  static constexpr TClauseHandler Handlers[] = {
      {u"OJ", &TODBCMacros::OuterJoinClause}, {u"ESCAPE", &TODBCMacros::LikeEscapeClause},
      {u"D", &TODBCMacros::DateClause},       {u"T", &TODBCMacros::TimeClause},
      {u"TS", &TODBCMacros::TimestampClause}, {u"GUID", &TODBCMacros::GuidClause},
      {u"FN", &TODBCMacros::FunctionClause},
  };
  lexer.SetOmitBlank(true);
  if (lexer.GetNextToken() != lcIdent) return false;
  for (const auto& h : Handlers) {
    if (SameTextAscii(lexer.Lexem(), h.Keyword)) {
      result = (this->*h.Handler)(lexer);
      return true;
    }
  }
  return false;
}

// An unknown nested clause goes to the server as written: dropping its brace
// and keyword would change the statement's meaning silently.
WideString TODBCMacros::ParseNested(TSQLParser& lexer) {
  // Reading the clause changes the blank setting, while the enclosing ParseContent or ParseParams
  // still needs its own; it is put back before returning.
  const bool omitBlank = lexer.OmitBlank();
  const size_t bracePos = static_cast<size_t>(lexer.LexemPos());
  WideString result;
  if (!ParseKnownMacro(lexer, result)) {
    // Takes the source from the brace through the token behind it, including blanks the lexer
    // skipped. If that token is already the closing brace, as in "{}", the clause is complete and
    // reading on would swallow text behind it.
    result = lexer.Text().substr(bracePos, static_cast<size_t>(lexer.CurrPos()) - bracePos);
    if (lexer.Token() != lcEnd && !IsSymbol(lexer, u'}')) {
      result += ParseContent(lexer, false);
      // ParseContent leaves out the closing brace. It is added only if one was met, so a clause
      // cut off by the end of the text stays open.
      if (IsSymbol(lexer, u'}')) result += u'}';
    }
  }
  lexer.SetOmitBlank(omitBlank);
  return result;
}

// Returns the text up to the closing brace, without it. With `inBrackets` the opening parenthesis
// has been consumed by the caller, and the text ends with its matching ")", which is included. The
// token that stopped the loop stays current, so callers can tell a proper end from a premature
// one.
WideString TODBCMacros::ParseContent(TSQLParser& lexer, bool inBrackets) {
  const TNestingGuard nesting;
  lexer.SetOmitBlank(false);
  WideString text;
  text.reserve(256);
  for (int code = lexer.GetNextToken(); code != lcEnd; code = lexer.GetNextToken()) {
    if (code == lcComment) continue;
    // After ParseNested the current token may be the inner clause's own closing brace; `continue`
    // keeps the test below from taking it for the end of this one.
    if (IsSymbol(lexer, u'{')) {
      text += ParseNested(lexer);
      continue;
    }
    if (IsSymbol(lexer, u'}')) break;
    text += lexer.Lexem();
    if (!inBrackets) continue;
    if (code == lxRightBracket) break;
    // A "}" or the end inside nested parentheses closes the clause too.
    if (code == lxLeftBracket) {
      // Recursion pairs the parentheses: for "a,(b))" the first ")" ends only the inner call, and
      // the second ends this one.
      text += ParseContent(lexer, true);
      if (lexer.Token() != lxRightBracket) break;
    }
  }
  return text;
}

// Reads a parenthesised list into `args`, skipping anything before the opening parenthesis. False
// means that a closing brace or the end came first, and `args` may then hold part of the list.
// Arguments keep their blanks: "(a, b)" gives "a" and " b".
bool TODBCMacros::ParseParams(TSQLParser& lexer, std::vector<WideString>& args) {
  args.clear();
  lexer.SetOmitBlank(false);
  bool inside = false, separatorLast = false, commaSeen = false;
  WideString current;
  for (int code = lexer.GetNextToken();; code = lexer.GetNextToken()) {
    if (code == lcEnd || IsSymbol(lexer, u'}')) return false;
    if (!inside) {
      // The opening parenthesis counts as a separator, so a comma directly behind it closes an
      // empty argument.
      inside = separatorLast = code == lxLeftBracket;
      continue;
    }
    if (code == lxComma || code == lxRightBracket) {
      // A comma always closes an argument, so a leading empty one keeps
      // its place ("(,a)" is NULL, a) instead of shifting the others.
      if (code == lxComma) commaSeen = true;
      // `commaSeen` tells an empty list from an empty argument: "()" gives none, while "(a,)"
      // gives a and NULL.
      if (separatorLast && commaSeen)
        args.emplace_back(u"NULL");
      else if (!current.empty())
        args.push_back(current);
      current.clear();
      if (code == lxRightBracket) return true;
      separatorLast = true;
      continue;
    }
    if (code == lxLeftBracket) {
      current += lexer.Lexem();
      // The inner parentheses are copied as one piece, so their commas do not split: "(f(a,b),c)"
      // gives "f(a,b)" and "c".
      current += ParseContent(lexer, true);
      if (lexer.Token() != lxRightBracket) return false;
    } else if (IsSymbol(lexer, u'{')) {
      current += ParseNested(lexer);
    } else if (code == lcBlank || code == lcComment) {
      // Blanks and comments leave `separatorLast` alone, so "(a, )" still ends in NULL.
      if (code == lcBlank) current += lexer.Lexem();
      continue;
    } else {
      current += lexer.Lexem();
    }
    separatorLast = false;
  }
}

// A list that is not closed properly counts as no arguments at all, so callers don't work with
// half of one.
std::vector<WideString> TODBCMacros::SplitFunctionArgs(WideStringView argsText) {
  const auto lexer = CreateLexer(argsText);
  std::vector<WideString> args;
  if (!ParseParams(*lexer, args)) args.clear();
  return args;
}

// Splits at the first word equal to the keyword, in any case. "'b' IN name" by IN gives "'b'" and
// "name"; without the keyword the trimmed text comes back as a single element, so callers check
// the size.
std::vector<WideString> TODBCMacros::SplitAtKeyword(WideStringView text, WideStringView keyword) const {
  const auto lexer = LexerClass()(text);
  lexer->SetOmitBlank(false);
  lexer->SetQuotedString(true);
  for (int code = lexer->GetNextToken(); code != lcEnd; code = lexer->GetNextToken()) {
    if (IsWord(code) && SameTextAscii(lexer->Lexem(), keyword))
      return {OrNull(Trim(text.substr(0, static_cast<size_t>(lexer->LexemPos())))),
              OrNull(Trim(text.substr(static_cast<size_t>(lexer->CurrPos()))))};
  }
  return {OrNull(Trim(text))};
}

// Separates a type name from its length, which keeps its parentheses: "SQL_VARCHAR(20)" gives the
// code SQL_VARCHAR and "(20)". An unknown name gives code 0.
std::pair<int, WideString> TODBCMacros::ConvertTypeCode(WideStringView typeText) {
  const size_t bracket = typeText.find(u'(');
  const WideString name = AsciiUpperCase(Trim(typeText.substr(0, bracket)));
  WideString length = bracket == WideStringView::npos ? WideString() : Trim(typeText.substr(bracket));
  for (const auto& t : ConvertTypeNames)
    if (t.Name == name) return {t.Code, std::move(length)};
  return {0, std::move(length)};
}

// In plain output the braces and the keyword disappear and only `plainPrefix` is put before the
// body. ESCAPE needs that prefix because the word belongs to the LIKE predicate itself, while a
// date literal stands alone.
WideString TODBCMacros::WrapClause(WideStringView keyword, WideStringView plainPrefix,
                                   WideStringView body) const {
  WideString text;
  if (KeepEscapeSyntax()) {
    text.append(u"{").append(keyword).append(u" ").append(body).append(u"}");
  } else {
    text.append(plainPrefix).append(body);
  }
  return text;
}

// `args` is the rest of the clause with its own parentheses, so it is joined to the name directly.
WideString TODBCMacros::ScalarFunction(const WideString& name, const WideString& args) {
  return KeepEscapeSyntax() ? u"{fn " + name + args + u"}" : name + args;
}

WideString TODBCMacros::ConvertFunction(const WideString& value, const WideString& typeName) {
  const WideString convert = u"CONVERT(" + value + u"," + typeName + u")";
  return KeepEscapeSyntax() ? u"{fn " + convert + u"}" : convert;
}

WideString TODBCMacros::OuterJoinClause(TSQLParser& lexer) { return WrapClause(u"oj", {}, ParseContent(lexer, false)); }

WideString TODBCMacros::LikeEscapeClause(TSQLParser& lexer) {
  return WrapClause(u"escape", u"ESCAPE ", ParseContent(lexer, false));
}

WideString TODBCMacros::DateClause(TSQLParser& lexer) { return WrapClause(u"d", {}, ParseContent(lexer, false)); }

WideString TODBCMacros::TimeClause(TSQLParser& lexer) { return WrapClause(u"t", {}, ParseContent(lexer, false)); }

WideString TODBCMacros::TimestampClause(TSQLParser& lexer) { return WrapClause(u"ts", {}, ParseContent(lexer, false)); }

WideString TODBCMacros::GuidClause(TSQLParser& lexer) { return WrapClause(u"guid", {}, ParseContent(lexer, false)); }

WideString TODBCMacros::FunctionClause(TSQLParser& lexer) {
  lexer.SetOmitBlank(true);
  const int code = lexer.GetNextToken();
  if (IsWord(code)) {
    // Copied before ParseContent moves the lexer on to other tokens. Clauses nested in the
    // arguments are already translated when ScalarFunction sees them.
    const WideString name = lexer.Lexem();
    return ScalarFunction(name, ParseContent(lexer, false));
  }
  // No name: the body as it stands. An empty clause ("{fn}") ends at its own
  // brace instead of taking the text after it as its body.
  WideString text;
  if (code != lcEnd && !IsSymbol(lexer, u'}')) {
    // The first token was consumed while looking for a name, so it has to be put in front of the
    // remaining body.
    text = IsSymbol(lexer, u'{') ? ParseNested(lexer) : lexer.Lexem();
    text += ParseContent(lexer, false);
  }
  return KeepEscapeSyntax() ? u"{fn " + text + u"}" : text;
}

// --- TODBCMSSQLMacros ---

TSQLParserClass TODBCMSSQLMacros::LexerClass() const { return CreateParser<TMSParser>; }

// Does not go through WrapClause, so the result is T-SQL even where escape syntax is kept.
WideString TODBCMSSQLMacros::DateClause(TSQLParser& lexer) {
  return u"CONVERT(DATE, " + ParseContent(lexer, false) + u")";
}

WideString TODBCMSSQLMacros::TimeClause(TSQLParser& lexer) {
  return u"CONVERT(TIME, " + ParseContent(lexer, false) + u")";
}

// Names are matched in upper case, but a function without a rule here goes to the base with its
// name as written.
WideString TODBCMSSQLMacros::ScalarFunction(const WideString& name, const WideString& args) {
  const WideString upper = AsciiUpperCase(name);
  if (upper == u"CHAR_LENGTH" || upper == u"CHARACTER_LENGTH") return u"LEN" + args;
  if (upper == u"CURRENT_DATE" || upper == u"CURDATE") return u"CONVERT(DATE,GETDATE())";
  // The parenthesised precision moves to the type: "CURRENT_TIME(3)" becomes
  // "CONVERT(TIME(3),GETDATE())", while "CURTIME()" has no arguments and gets the bare TIME.
  if (upper == u"CURRENT_TIME" || upper == u"CURTIME")
    return SplitFunctionArgs(args).empty() ? WideString(u"CONVERT(TIME,GETDATE())")
                                           : u"CONVERT(TIME" + args + u",GETDATE())";
  if (upper == u"CURRENT_TIMESTAMP")
    return SplitFunctionArgs(args).empty() ? WideString(u"CURRENT_TIMESTAMP")
                                           : u"CONVERT(DATETIME2" + args + u",GETDATE())";
  if (upper == u"POSITION") {
    const auto parts = SplitFunctionArgs(args);
    // "POSITION('b' IN name)" holds no comma and arrives as one argument, which is split at IN
    // into "CHARINDEX('b',name)". A list already separated by commas is passed on unchanged.
    if (parts.size() == 1) {
      const auto split = SplitAtKeyword(parts[0], u"IN");
      if (split.size() == 2) return u"CHARINDEX(" + split[0] + u"," + split[1] + u")";
    }
    return u"CHARINDEX" + args;
  }
  if (upper == u"CONVERT") {
    const auto parts = SplitFunctionArgs(args);
    if (parts.size() == 2)
      if (WideString text = ConvertFunction(parts[0], parts[1]); !text.empty()) return text;
  }
  return TODBCMacros::ScalarFunction(name, args);
}

// Turns an ODBC type name into the T-SQL type and swaps the operands. "(price, SQL_DECIMAL(10,2))"
// arrives as "price" and " SQL_DECIMAL(10,2)", is split into the code SQL_DECIMAL and "(10,2)",
// and becomes "CONVERT(DECIMAL(10,2),price)".
WideString TODBCMSSQLMacros::ConvertFunction(const WideString& value, const WideString& typeName) {
  const auto [code, length] = ConvertTypeCode(typeName);
  // Decided before the length check, since TIME is complete without one.
  if (code == SQL_TIME) return u"CONVERT(TIME," + value + u")";
  WideStringView target;
  switch (code) {
    case SQL_CHAR: target = u"CHAR"; break;
    case SQL_VARCHAR: target = u"VARCHAR"; break;
    case SQL_WCHAR: target = u"NCHAR"; break;
    case SQL_WVARCHAR: target = u"NVARCHAR"; break;
    case SQL_BINARY: target = u"BINARY"; break;
    case SQL_VARBINARY: target = u"VARBINARY"; break;
    case SQL_NUMERIC: target = u"NUMERIC"; break;
    case SQL_DECIMAL: target = u"DECIMAL"; break;
    // Covers unknown names, whose code is 0, as well as known types without a mapping, such as
    // SQL_INTEGER.
    default: return {};
  }
  // Without a length the server's default would cut the value silently;
  // the escape then goes as it came.
  if (length.empty()) return {};
  return u"CONVERT(" + WideString(target) + length + u"," + value + u")";
}

}  // namespace tarnell
