#include "sqlserver/TdsSQLRewriting.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/KdExceptions.h"
#include "sqlserver/MSParser.h"
#include "sqlserver/TdsCommandContext.h"

namespace tarnell {

namespace {

struct Lexem {
  int Code;
  size_t Pos;
  size_t Length;
};

bool IsBlankChar(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

WideStringView TrimBlanks(WideStringView s) {
  size_t begin = 0, end = s.size();
  while (begin < end && IsBlankChar(s[begin])) ++begin;
  while (end > begin && IsBlankChar(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::vector<Lexem> ReadLexems(TSQLParserClass parserClass, WideStringView sql) {
  std::unique_ptr<TSQLParser> parser = CreateRewriteParser(parserClass, sql);
  std::vector<Lexem> lexems;
  for (int code = parser->GetNextToken(); code != lcEnd; code = parser->GetNextToken())
    lexems.push_back({code, static_cast<size_t>(parser->LexemPos()), static_cast<size_t>(parser->LexemLength())});
  return lexems;
}

// Rebuilds a text from some of its lexems. Where something was left out
// between two kept lexems (a comment), a blank keeps them apart.
class TextRebuilder {
 public:
  explicit TextRebuilder(WideStringView sql) : FSql(sql) {}
  void Keep(const Lexem& lexem) {
    if (FEnd != 0 && lexem.Pos > FEnd && !FBlankLast && lexem.Code != lcBlank) FOut += u' ';
    FOut.append(FSql.substr(lexem.Pos, lexem.Length));
    FEnd = lexem.Pos + lexem.Length;
    FBlankLast = lexem.Code == lcBlank;
  }
  // Text of our own; the lexem it stands for (if any) counts as kept.
  void Add(WideStringView text, const Lexem* replaced = nullptr) {
    FOut.append(text);
    FBlankLast = !text.empty() && IsBlankChar(text.back());
    if (replaced != nullptr) FEnd = replaced->Pos + replaced->Length;
  }
  void Skip(const Lexem& lexem) { FEnd = lexem.Pos + lexem.Length; }
  WideString Take() { return std::move(FOut); }

 private:
  WideStringView FSql;
  WideString FOut;
  size_t FEnd = 0;
  bool FBlankLast = false;
};

bool EqualsIgnoringCase(WideStringView a, WideStringView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
           auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
           return up(x) == up(y);
         });
}

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

TSQLParserClass DefaultTdsParserClass() { return CreateParser<TMSParser>; }

std::unique_ptr<TSQLParser> CreateRewriteParser(TSQLParserClass parserClass, WideStringView sql) {
  std::unique_ptr<TSQLParser> parser = (parserClass != nullptr ? parserClass : DefaultTdsParserClass())(sql);
  parser->SetOmitBlank(false);
  parser->SetOmitComment(true);
  parser->SetQuotedString(true);
  parser->SetDecSeparator(u'.');
  return parser;
}

namespace {

bool IsBrace(WideStringView sql, const Lexem& lexem, char16_t brace) {
  return lexem.Code == lcSymbol && lexem.Length == 1 && sql[lexem.Pos] == brace;
}

// Index of the lexem after the blanks from `i` on.
size_t SkipBlanks(const std::vector<Lexem>& lexems, size_t i) {
  while (i < lexems.size() && lexems[i].Code == lcBlank) ++i;
  return i;
}

// A call escape between lexems[open] ("{") and lexems[close] ("}"), rewritten
// as "EXEC [ret = ] name args": the parentheses around the arguments give way
// to a blank, any inside them stay. A marker that is a whole argument and
// whose parameter returns a value gets OUTPUT, so that the value comes back
// from inside a batch. `marker` counts the markers of the whole text.
WideString ConvertCall(WideStringView sql, const std::vector<Lexem>& lexems, size_t open, size_t close,
                       size_t& marker, const std::function<bool(size_t)>& isOutputMarker) {
  TextRebuilder out(sql);
  WideString prefix;  // the return-value target before "="
  bool afterCall = false;
  int depth = 0;            // parentheses inside the argument list
  bool argsOpened = false;  // the argument list's own "(" was seen
  // The number of the marker the argument being read holds alone, else noMarker.
  constexpr size_t noMarker = std::numeric_limits<size_t>::max();
  size_t loneMarker = noMarker;
  bool argumentEmpty = true;
  auto endArgument = [&] {
    if (loneMarker != noMarker && isOutputMarker && isOutputMarker(loneMarker)) out.Add(u" OUTPUT");
    loneMarker = noMarker;
    argumentEmpty = true;
  };
  for (size_t i = open + 1; i < close; ++i) {
    const Lexem& lexem = lexems[i];
    const WideStringView text = sql.substr(lexem.Pos, lexem.Length);
    if (lexem.Code == lxQuestion) ++marker;
    if (!afterCall) {
      if (EqualsIgnoringCase(text, u"CALL")) {
        out.Add(prefix.empty() ? WideString(u"EXEC ") : u"EXEC " + prefix + u" = ", &lexem);
        afterCall = true;
      } else if (lexem.Code != lxEqual && lexem.Code != lcBlank) {
        prefix.append(text);
      }
      continue;
    }
    if (lexem.Code == lxLeftBracket && !argsOpened && depth == 0) {
      // "p(?" must not become "p?": a blank in place of the list's "(".
      argsOpened = true;
      depth = 1;
      out.Add(u" ", &lexem);
      continue;
    }
    if (depth == 1 && (lexem.Code == lxComma || lexem.Code == lxRightBracket)) endArgument();
    if (lexem.Code == lxRightBracket && depth == 1) {
      depth = 0;
      out.Skip(lexem);
      continue;
    }
    if (depth == 1 && lexem.Code != lcBlank && lexem.Code != lxComma) {
      loneMarker = argumentEmpty && lexem.Code == lxQuestion ? marker - 1 : noMarker;
      argumentEmpty = false;
    }
    if (lexem.Code == lxLeftBracket && depth > 0) ++depth;
    if (lexem.Code == lxRightBracket && depth > 0) --depth;
    out.Keep(lexem);
  }
  if (depth == 1) endArgument();  // an unclosed list
  return out.Take();
}

// The "}" that closes the escape opened at lexems[open] (nested escapes
// counted), or lexems.size().
size_t EscapeEnd(WideStringView sql, const std::vector<Lexem>& lexems, size_t open) {
  int braces = 0;
  for (size_t i = open; i < lexems.size(); ++i) {
    if (IsBrace(sql, lexems[i], u'{')) ++braces;
    if (IsBrace(sql, lexems[i], u'}') && --braces == 0) return i;
  }
  return lexems.size();
}

// Whether the escape opened at lexems[open] calls a procedure: "{call ...}"
// or "{target = call ...}".
bool IsCallEscape(WideStringView sql, const std::vector<Lexem>& lexems, size_t open) {
  auto word = [&](size_t i) { return i < lexems.size() ? sql.substr(lexems[i].Pos, lexems[i].Length) : WideStringView(); };
  size_t i = SkipBlanks(lexems, open + 1);
  if (EqualsIgnoringCase(word(i), u"CALL")) return true;
  i = SkipBlanks(lexems, i + 1);
  if (i >= lexems.size() || lexems[i].Code != lxEqual) return false;
  return EqualsIgnoringCase(word(SkipBlanks(lexems, i + 1)), u"CALL");
}

}  // namespace

WideString ConvertCallEscape(WideStringView sql, TSQLParserClass parserClass,
                             const std::function<bool(size_t)>& isOutputMarker) {
  const WideStringView trimmed = TrimBlanks(sql);
  const std::vector<Lexem> lexems = trimmed.empty() ? std::vector<Lexem>() : ReadLexems(parserClass, trimmed);
  WideString result;
  size_t copied = 0, marker = 0;
  bool converted = false;
  for (size_t i = 0; i < lexems.size(); ++i) {
    if (lexems[i].Code == lxQuestion) ++marker;
    if (!IsBrace(trimmed, lexems[i], u'{') || !IsCallEscape(trimmed, lexems, i)) continue;
    const size_t close = EscapeEnd(trimmed, lexems, i);
    result.append(trimmed.substr(copied, lexems[i].Pos - copied));
    result += ConvertCall(trimmed, lexems, i, close, marker, isOutputMarker);
    copied = close < lexems.size() ? lexems[close].Pos + lexems[close].Length : trimmed.size();
    converted = true;
    i = close;
  }
  if (converted) return result.append(trimmed.substr(copied));
  // A text wholly in braces that calls nothing loses its braces.
  if (trimmed.size() >= 2 && trimmed.front() == u'{' && trimmed.back() == u'}')
    return WideString(trimmed.substr(1, trimmed.size() - 2));
  return WideString(trimmed);
}

WideString AddTopZero(WideStringView sql, TSQLParserClass parserClass) {
  KD_ASSERT(!sql.empty(), "AddTopZero needs a text");
  const std::vector<Lexem> lexems = ReadLexems(parserClass, sql);
  TextRebuilder out(sql);
  for (size_t i = 0; i < lexems.size(); ++i) {
    out.Keep(lexems[i]);
    if (lexems[i].Code != lxSELECT) continue;
    // TOP follows DISTINCT or ALL: SELECT DISTINCT TOP 0 ... is the valid order.
    size_t next = i + 1;
    while (next < lexems.size() && lexems[next].Code == lcBlank) ++next;
    if (next < lexems.size() && (lexems[next].Code == lxDISTINCT || lexems[next].Code == lxALL)) {
      for (++i; i <= next; ++i) out.Keep(lexems[i]);
      --i;
    }
    out.Add(u" TOP 0 ");
  }
  return out.Take();
}

bool HasKeywordCode(WideStringView sql, std::initializer_list<int> codes, TSQLParserClass parserClass) {
  KD_ASSERT(!sql.empty(), "HasKeywordCode needs a text");
  for (const Lexem& lexem : ReadLexems(parserClass, sql))
    if (std::find(codes.begin(), codes.end(), lexem.Code) != codes.end()) return true;
  return false;
}

bool HasKeyword(WideStringView sql, std::initializer_list<WideStringView> words, TSQLParserClass parserClass) {
  KD_ASSERT(!sql.empty(), "HasKeyword needs a text");
  for (const Lexem& lexem : ReadLexems(parserClass, sql)) {
    const WideStringView text = sql.substr(lexem.Pos, lexem.Length);
    for (WideStringView word : words)
      if (EqualsIgnoringCase(text, word)) return true;
  }
  return false;
}

bool IsPlainParamName(WideStringView name) {
  if (name.empty() || name.size() > 127) return false;
  if (!IsAsciiLetter(name[0]) && name[0] != u'_') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char16_t c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == u'_' || c == u'@' || c == u'#' || c == u'$';
  });
}

// ---- the context's marker renaming ----

WideString TTDS7CommandContext::ExecText() const {
  if (FMarkersNamed) return FSQL;
  return ConvertCallEscape(FSQL, FParserClass, [this](size_t marker) {
    if (marker >= ParamRefs.size()) return false;
    const TParamDirection direction = ParamRefs[marker].ParamDirection;
    return direction == TParamDirection::pdOutput || direction == TParamDirection::pdInputOutput;
  });
}

namespace {

// Texts equal unit for unit (memcmp: char16_t's traits compare one unit at a time).
bool SameUnits(const WideString& a, const WideString& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace

const WideString& TTDS7CommandContext::RequestText() {
  TRequestText& kept = FRequestText;
  const auto given = [](const TTDSParamRef& ref, const std::pair<WideString, TParamDirection>& was) {
    return ref.ParamDirection == was.second && SameUnits(ref.Name, was.first);
  };
  if (kept.Valid && SameUnits(kept.SQL, FSQL) && kept.MarkersNamed == FMarkersNamed &&
      kept.ParserClass == FParserClass && kept.Given.size() == ParamRefs.size() &&
      std::equal(ParamRefs.begin(), ParamRefs.end(), kept.Given.begin(), given)) {
    for (size_t i = 0; i < ParamRefs.size(); ++i) ParamRefs[i].Name = kept.Names[i];
    return kept.Text;
  }
  kept.Valid = false;
  kept.Given.clear();
  for (const TTDSParamRef& ref : ParamRefs) kept.Given.emplace_back(ref.Name, ref.ParamDirection);
  WideString text = ExecText();
  kept.Text = ParamRefs.empty() ? std::move(text) : ParseSQLFixParams(text);
  kept.Names.clear();
  for (const TTDSParamRef& ref : ParamRefs) kept.Names.push_back(ref.Name);
  kept.SQL = FSQL;
  kept.MarkersNamed = FMarkersNamed;
  kept.ParserClass = FParserClass;
  kept.Valid = true;
  return kept.Text;
}

WideString TTDS7CommandContext::ParseSQLFixParams(WideStringView sql) {
  if (FMarkersNamed || ParamRefs.empty() || sql.find(u'?') == WideStringView::npos) return WideString(sql);
  WideString result;
  std::unordered_set<WideString> used;  // upper-cased: variable names ignore case
  size_t copied = 0;
  size_t index = 0;
  for (const Lexem& lexem : ReadLexems(FParserClass, sql)) {
    if (lexem.Code != lxQuestion) continue;
    result.append(sql.substr(copied, lexem.Pos - copied));
    copied = lexem.Pos + lexem.Length;
    if (index >= ParamRefs.size()) throw Exception("ParamIndex " + std::to_string(index) + " out of range");
    const WideString generated = u"P" + Utf8ToUtf16(std::to_string(index));
    WideString name = ParamRefs[index].Name;
    // Only plain identifiers reach the text: anything else (a bracketed
    // name, blanks, quotes, operators) is replaced, so a name cannot carry SQL.
    if (!IsPlainParamName(name)) name = generated;
    if (used.count(AsciiUpperCase(name)) != 0) name += u"_" + Utf8ToUtf16(std::to_string(index));
    if (!IsPlainParamName(name)) name = generated;
    used.insert(AsciiUpperCase(name));
    ParamRefs[index].Name = name;
    result += u'@';
    result += name;
    ++index;
  }
  result.append(sql.substr(copied));
  return result;
}

}  // namespace tarnell
