// Whether a query may be read by key (keyset-driven and dynamic cursors):
// the one shape whose key query and by-key reads give the query's own rows
// in its own order, recognised by the lexer alone before anything is sent.
#include <algorithm>
#include <iterator>
#include <vector>

#include "core/RwSQLGenerator.h"

namespace tarnell {

namespace {

// What a reader below answers for a text outside the shape.
constexpr int kRefused = -1;

struct TLexem {
  int Code;
  WideString Text;
};

bool IsWord(int code, const WideString& text, WideStringView word) {
  return (code == lcIdent || code > lxBackQuote) && SameTextAscii(text, word);
}
bool IsWord(const TSQLParser& parser, WideStringView word) { return IsWord(parser.Token(), parser.Lexem(), word); }
bool IsWord(const TLexem& lexem, WideStringView word) { return IsWord(lexem.Code, lexem.Text, word); }

bool IsSetOperator(const TSQLParser& parser) {
  return parser.Token() == lxUNION || parser.Token() == lxMINUS || IsWord(parser, u"EXCEPT") ||
         IsWord(parser, u"INTERSECT");
}

// The lexemes of the select list, up to the first word at its level that
// ends it (a clause's word, FROM, INTO, ";" or the end), split at its commas.
// The parser is left before that word.
std::vector<std::vector<TLexem>> SelectListItems(TSQLParser& parser) {
  std::vector<std::vector<TLexem>> items(1);
  int depth = 0;
  for (int code = parser.GetNextToken(); code != lcEnd; code = parser.GetNextToken()) {
    const bool ends = code == lxSemicolon || code == lxFROM || code == lxINTO || parser.IsClauseLexem(code);
    if (depth == 0 && ends) {
      parser.Back();
      break;
    }
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket && depth > 0) --depth;
    if (depth == 0 && code == lxComma) items.emplace_back();
    else items.back().push_back({code, parser.Lexem()});
  }
  return items;
}

// Reads past the parentheses whose "(" the parser has just read.
void SkipParenthesized(TSQLParser& parser) {
  for (int depth = 1, code = parser.GetNextToken(); code != lcEnd && depth > 0; code = parser.GetNextToken()) {
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket && --depth == 0) return;
  }
}

// The name a select-list item gives its column: after AS, before "=" (T-SQL's
// `name = expression`), or a name or string right after the expression;
// empty when none.
WideString AliasOf(const std::vector<TLexem>& item) {
  const size_t n = item.size();
  for (size_t i = n; i-- > 1;)
    if (item[i - 1].Code == lxAS) return item[i].Text;
  const bool named = n > 0 && (item[0].Code == lcIdent || item[0].Code == lcString);
  if (n > 2 && named && item[1].Code == lxEqual) return item[0].Text;
  // A word (a keyword too, but CASE's END) or a string after anything but a
  // name's "." (`t.b`); one after an operator (`a + b`) is taken for a name
  // too, which only keeps the query from being read by key.
  const int last = n < 2 ? lcEnd : item[n - 1].Code;
  const bool word = last == lcIdent || last == lcString || (last > lxBackQuote && last != lxEND);
  return word && item[n - 2].Code != lxPoint ? item[n - 1].Text : WideString();
}

// Whether a select-list item gives a value of its own row: outside its
// subqueries no aggregate, window function (OVER), INTO, sequence value
// (NEXT VALUE FOR), nor an assignment to a variable.
bool OwnRowValue(const TSQLParser& parser, const std::vector<TLexem>& item) {
  if (item.empty()) return false;
  if (item[0].Code == lxAt && item.size() > 2 && (item[2].Code == lxEqual || item[2].Code == lcSymbol)) return false;
  std::vector<bool> opened;  // per open parenthesis: whether it holds a subquery
  for (size_t i = 0; i < item.size(); ++i) {
    const int code = item[i].Code;
    const bool followedByBracket = i + 1 < item.size() && item[i + 1].Code == lxLeftBracket;
    if (code == lxLeftBracket) {
      opened.push_back(i + 1 < item.size() && (item[i + 1].Code == lxSELECT || item[i + 1].Code == lxWITH));
    } else if (code == lxRightBracket) {
      if (!opened.empty()) opened.pop_back();
    } else if (std::find(opened.begin(), opened.end(), true) != opened.end()) {
      continue;
    } else if (code == lxINTO || code == lxFOR || IsWord(item[i], u"OVER")) {
      return false;
    } else if (code == lcIdent && followedByBracket && (i == 0 || item[i - 1].Code != lxPoint) &&
               parser.IsAggregateFunction(item[i].Text)) {
      return false;
    }
  }
  return true;
}

// Reads a name of one or more parts; answers the code after it, or
// kRefused when what comes is no name. `parts` counts the name's parts and
// `last` is its last.
int ReadName(TSQLParser& parser, int& parts, WideString& last) {
  parts = 0;
  int code = parser.GetNextToken(), previous = lxPoint;
  for (; code == lxPoint || (code == lcIdent && previous == lxPoint); previous = code, code = parser.GetNextToken()) {
    if (code != lcIdent) continue;
    ++parts;
    last = parser.Lexem();
  }
  return parts == 0 || previous == lxPoint ? kRefused : code;
}

// One table of the FROM clause: its name, an alias (with or without AS) and
// a hint (WITH (...)); a name followed by "(" (a function, or a statement
// that follows) is refused, as a derived table, APPLY, PIVOT or a sample are.
int ReadTable(TSQLParser& parser) {
  int parts = 0;
  WideString name;
  int code = ReadName(parser, parts, name);
  if (code == lxAS) {
    if (parser.GetNextToken() != lcIdent) return kRefused;
    code = parser.GetNextToken();
  } else if (code == lcIdent) {
    code = parser.GetNextToken();
  }
  if (code == lxWITH) {
    if (parser.GetNextToken() != lxLeftBracket) return kRefused;
    SkipParenthesized(parser);
    code = parser.GetNextToken();
  }
  return code == lxLeftBracket ? kRefused : code;
}

bool BeginsJoin(const TSQLParser& parser, int code) {
  return code == lxJOIN || code == lxINNER || code == lxLEFT || code == lxRIGHT || code == lxFULL ||
         IsWord(parser, u"CROSS");
}

// Whether the "(" just read begins a statement that follows the query rather
// than a part of its condition: it stands right after a value, or holds a
// SELECT right after a name that takes no subquery (`... WHERE k = x (SELECT
// ...)`; IN, EXISTS, ANY and SOME take one).
bool StatementFollows(TSQLParser& parser, int previous, const WideString& previousText) {
  if (previous == lcNumber || previous == lcString || previous == lxRightBracket) return true;
  if (previous != lcIdent) return false;
  const bool subquery = parser.GetNextToken() == lxSELECT;
  parser.Back();
  static constexpr WideStringView takers[] = {u"IN", u"EXISTS", u"ANY", u"SOME"};
  return subquery && std::none_of(std::begin(takers), std::end(takers),
                                   [&](WideStringView word) { return SameTextAscii(previousText, word); });
}

// Reads a condition (of WHERE, or of a join's ON with `inFrom`) up to the
// first word at its level that ends it: a clause's word, a set operator, a
// SELECT, ";", or in the FROM clause a comma or a join's word (LEFT and
// RIGHT before "(" being functions). Answers that word's code; a statement
// that follows (StatementFollows) is refused.
int SkipCondition(TSQLParser& parser, bool inFrom) {
  int depth = 0, previous = lcEnd;
  WideString previousText;
  for (int code = parser.GetNextToken(); code != lcEnd;
       previous = code, previousText = parser.Lexem(), code = parser.GetNextToken()) {
    if (code == lxLeftBracket) {
      if (depth == 0 && StatementFollows(parser, previous, previousText)) return kRefused;
      ++depth;
      continue;
    }
    if (code == lxRightBracket && depth > 0) --depth;
    if (depth > 0) continue;
    if (code == lxSemicolon || code == lxSELECT || parser.IsClauseLexem(code) || IsSetOperator(parser)) return code;
    if (!inFrom || (code != lxComma && !BeginsJoin(parser, code))) continue;
    if (code != lxLEFT && code != lxRIGHT) return code;
    if (parser.GetNextToken() != lxLeftBracket) {
      parser.Back();
      return code;
    }
    ++depth;
  }
  return lcEnd;
}

// The FROM clause when it names tables only, joined by commas, by [INNER |
// LEFT | RIGHT | FULL [OUTER]] JOIN ... ON or by CROSS JOIN. Answers the
// code of the word after it.
int ReadTables(TSQLParser& parser) {
  int code = ReadTable(parser);
  while (code != kRefused) {
    if (code == lxComma) {
      code = ReadTable(parser);
      continue;
    }
    if (!BeginsJoin(parser, code)) return code;
    const bool cross = IsWord(parser, u"CROSS");
    if (code != lxJOIN) {
      code = parser.GetNextToken();
      if (code == lxOUTER && !cross) code = parser.GetNextToken();
    }
    if (code != lxJOIN) return kRefused;
    code = ReadTable(parser);
    if (cross || code == kRefused) continue;
    code = code == lxON ? SkipCondition(parser, true) : kRefused;
  }
  return kRefused;
}

// An ORDER BY of columns: names, each with COLLATE, ASC or DESC; none a name
// the select list gives (which sorts by the item, not the column). Answers
// the code of the word after it.
int ReadOrderBy(TSQLParser& parser, const TSQLInfo& info, const std::vector<WideString>& aliases) {
  for (;;) {
    int parts = 0;
    WideString name;
    int code = ReadName(parser, parts, name);
    if (code == kRefused) return kRefused;
    const WideString column = info.UnQuote(name);
    const auto same = [&](const WideString& alias) { return SameTextAscii(alias, column); };
    if (parts == 1 && std::any_of(aliases.begin(), aliases.end(), same)) return kRefused;
    if (IsWord(parser, u"COLLATE")) {
      if (parser.GetNextToken() != lcIdent) return kRefused;
      code = parser.GetNextToken();
    }
    if (code == lxDESC || IsWord(parser, u"ASC")) code = parser.GetNextToken();
    if (code != lxComma) return code;
  }
}

// Whether the text is a batch: a statement follows the first, after a ";"
// or, outside parentheses, begun by a word of the lexer's statements or by a
// SELECT that no set operator joins to the one before. A name's part (after
// "."), a variable or a parameter (after "@" or ":") and FOR's option (FOR
// UPDATE) begin none.
bool HoldsSeveralStatements(TSQLParser& parser) {
  int depth = 0, previous = lcEnd;
  bool selected = false, joined = false;
  for (int code = parser.GetNextToken(); code != lcEnd; previous = code, code = parser.GetNextToken()) {
    if (code == lxSemicolon) {
      while ((code = parser.GetNextToken()) == lxSemicolon) {
      }
      return code != lcEnd;
    }
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket && depth > 0) --depth;
    if (depth > 0) continue;
    if (code == lxSELECT) {
      if (selected && !joined) return true;
      selected = true;
    } else if (previous != lxPoint && previous != lxAt && previous != lxColon && previous != lxFOR &&
               parser.BeginsStatement(code)) {
      return true;
    }
    joined = code == lxALL || IsSetOperator(parser);
  }
  return false;
}

}  // namespace

bool TRwSQLGenerator::KeyOnlySQLKeepsMeaning() {
  const auto parser = ParserClass()(FIRecordSet->OriginalSQL());
  parser->SetOmitComment(true);
  // The key query keeps the text after FROM, later statements and all.
  if (HoldsSeveralStatements(*parser)) return false;
  parser->ToBegin();
  if (parser->GetNextToken() != lxSELECT) return false;
  // TOP and DISTINCT choose rows, and the key query's select list drops them.
  for (int code = parser->GetNextToken(); parser->IsSelectModifier(code); code = parser->GetNextToken())
    if (code != lxALL) return false;
  parser->Back();
  std::vector<WideString> aliases;
  for (const std::vector<TLexem>& item : SelectListItems(*parser)) {
    if (!OwnRowValue(*parser, item)) return false;
    const WideString alias = AliasOf(item);
    if (!alias.empty()) aliases.push_back(SQLInfo().UnQuote(alias));
  }
  if (parser->GetNextToken() != lxFROM) return false;
  int code = ReadTables(*parser);
  if (code == lxWHERE) code = SkipCondition(*parser, false);
  if (code == lxORDER) code = parser->GetNextToken() == lxBY ? ReadOrderBy(*parser, SQLInfo(), aliases) : kRefused;
  while (code == lxSemicolon) code = parser->GetNextToken();
  return code == lcEnd;
}

}  // namespace tarnell
