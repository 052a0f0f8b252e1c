/*
 * Turns SQL names into a comparable form (split, quoted, unquoted, case folded) and lists the
 * tables and select-list columns of a query. Both query readers get a fresh lexer from one factory
 * and walk its codes. Tables go into an owning list with two sorted indexes beside it, one by name
 * and one by alias. The indexes are rebuilt rather than patched, so bulk changes are bracketed by
 * BeginUpdate and EndUpdate, and lookups in between scan the list. One process-wide instance is
 * started on demand through the module table.
 */
#include "core/SQLInfo.h"

#include <algorithm>
#include <atomic>

#include "core/MemUtils.h"

namespace tarnell {

namespace {

// With icUpper only A to Z pass, with icLower only a to z; other settings take both. A letter of
// the wrong case therefore counts as one that needs quotes.
bool IsAsciiLetterOfCase(char16_t c, TIdentCase identCase) {
  const bool upper = c >= u'A' && c <= u'Z', lower = c >= u'a' && c <= u'z';
  switch (identCase) {
    case TIdentCase::icUpper: return upper;
    case TIdentCase::icLower: return lower;
    default: return upper || lower;
  }
}

// `text` with every `c` doubled, or with every doubled `c` made single again.
WideString Doubled(WideStringView text, char16_t c) {
  WideString out;
  out.reserve(text.size() + 2);
  for (const char16_t x : text) {
    out += x;
    if (x == c) out += c;
  }
  return out;
}

// Pairs are taken from the left, so three quotes in a row give two: the first swallows the second
// and the third stands alone. A single `c` is kept as it is.
WideString Undoubled(WideStringView text, char16_t c) {
  WideString out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == c && i + 1 < text.size() && text[i + 1] == c) ++i;
  }
  return out;
}

}  // namespace

// A digit, "_" or "$" is refused here although it may stand further in: `a1` passes where `1a`
// needs quotes.
bool TSQLInfo::LeadCharNeedsQuotes(char16_t c, TIdentCase identCase) const {
  return !IsAsciiLetterOfCase(c, identCase);
}

bool TSQLInfo::InnerCharNeedsQuotes(char16_t c, TIdentCase identCase) const {
  return !(c == u'$' || c == u'_' || (c >= u'0' && c <= u'9') || IsAsciiLetterOfCase(c, identCase));
}

// Matching ends are not enough: a right quote inside must be doubled. `"a"."b"` starts and ends
// with a quote, but its inner text `a"."b` holds a single one, so it is two names and answers
// false. Two quotes with nothing between them do count as quoted.
bool TSQLInfo::IsQuotedBy(WideStringView value, char16_t leftQ, char16_t rightQ) {
  if (value.size() < 2 || value.front() != leftQ || value.back() != rightQ) return false;
  const WideStringView inner = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != rightQ) continue;
    if (i + 1 >= inner.size() || inner[i + 1] != rightQ) return false;
    ++i;
  }
  return true;
}

bool TSQLInfo::IsQuoted(WideStringView value) const { return IsQuotedBy(value, LeftQuote(), RightQuote()); }

// The test for an already quoted value uses the object's own quotes, not `leftQ` and `rightQ`.
// Only right quotes are doubled inside, which is what IsQuotedBy and Undoubled expect.
WideString TSQLInfo::Quote(WideStringView value, char16_t leftQ, char16_t rightQ) const {
  if (IsQuoted(value)) return WideString(value);
  return leftQ + Doubled(value, rightQ) + rightQ;
}

WideString TSQLInfo::UnQuote(WideStringView value) const {
  if (!IsQuoted(value)) return WideString(value);
  return Undoubled(value.substr(1, value.size() - 2), value.back());
}

// Looks at characters only, so a reserved word in plain letters needs no quotes by this test. With
// icUpper `EMP` answers false and `Emp` true, because of its "m". An empty name answers false.
bool TSQLInfo::QuotesNeeded(WideStringView value) const {
  if (value.empty()) return false;
  const TIdentCase identCase = IdentCase();
  if (LeadCharNeedsQuotes(value[0], identCase)) return true;
  for (size_t i = 1; i < value.size(); ++i)
    if (InnerCharNeedsQuotes(value[i], identCase)) return true;
  return false;
}

// A name that is quoted already also tests as needing quotes, and Quote then hands it back
// unchanged.
WideString TSQLInfo::QuoteIfNeed(WideStringView value) const {
  return QuotesNeeded(value) ? Quote(value) : WideString(value);
}

WideString TSQLInfo::ToStringConst(WideStringView value) { return u'\'' + Doubled(value, u'\'') + u'\''; }

// Reads from the right, because the last part is the name whatever number of parts precede it:
// `a.b.c` gives c, b and a as name, schema and catalog, and `db..t` leaves the schema empty.
// Quotes stay on the parts. Parts left of the third are ignored, and DBLink is only cleared.
void TSQLInfo::SplitObjectName(WideStringView name, TSQLObjectInfo& info) const {
  info.Name.clear();
  info.Schema.clear();
  info.Catalog.clear();
  info.DBLink.clear();
  WideString* parts[] = {&info.Name, &info.Schema, &info.Catalog};
  size_t part = 0;
  bool quoted = false;
  size_t end = name.size();  // the part runs from after a separator to here
  for (size_t i = name.size(); i-- > 0 && part < 3;) {
    const char16_t c = name[i];
    // Going backwards, a right quote opens the quoted run and a left quote closes it. Where both
    // are the same character, a doubled quote closes and reopens the run, so dots inside stay
    // hidden.
    if (!quoted && c == RightQuote()) {
      quoted = true;
    } else if (quoted && c == LeftQuote()) {
      quoted = false;
    } else if (!quoted && c == u'.') {
      *parts[part++] = WideString(name.substr(i + 1, end - i - 1));
      end = i;
      // Keeps a round to one stored part. With `.a.b.c` the third part is stored at index 0;
      // falling through to the test below would write past the end of `parts`.
      continue;
    }
    if (i == 0) *parts[part++] = WideString(name.substr(0, end));
  }
}

}  // namespace tarnell

namespace tarnell {

// --- names ---

namespace {

// The end (index of the closing quote) of a quoted run that starts at 0, a
// doubled right quote counting as text; npos when it never closes.
size_t QuotedRunEnd(WideStringView value, char16_t rightQ) {
  // Starts at 1 because index 0 holds the opening quote.
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] != rightQ) continue;
    if (i + 1 < value.size() && value[i + 1] == rightQ) {
      ++i;
      continue;
    }
    return i;
  }
  return WideStringView::npos;
}

}  // namespace

// Handles the first part and calls itself for the text after its dot. With `quoteNames` false an
// empty part stays empty, so `db..t` keeps both dots.
WideString TSQLInfo::NormalizeName(WideStringView value, char16_t leftQ, char16_t rightQ, bool quoteNames,
                                   bool unQuoteNames) const {
  if (value.empty()) return {};
  // A quoted first part ends at its closing quote, so a "." or a doubled
  // quote inside it splits nothing.
  size_t from = 0;
  if (value.front() == leftQ) {
    const size_t end = QuotedRunEnd(value, rightQ);
    // With no closing quote the search for a dot starts at the end of the text, so the whole value
    // is treated as one part.
    from = end == WideStringView::npos ? value.size() : end + 1;
  }
  const size_t dot = value.find(u'.', from);
  if (dot == WideStringView::npos) return NormalizePart(value, leftQ, rightQ, quoteNames, unQuoteNames);
  return NormalizePart(value.substr(0, dot), leftQ, rightQ, quoteNames, unQuoteNames) + u'.' +
         NormalizeName(value.substr(dot + 1), leftQ, rightQ, quoteNames, unQuoteNames);
}

// With both flags false and icUpper, `emp` becomes EMP and stays bare, `my col` becomes `"MY
// COL"`, and `"Emp"` keeps its case and quotes. `unQuoteNames` strips the quotes; adding
// `quoteNames` puts them back only where the bare name needs them.
WideString TSQLInfo::NormalizePart(WideStringView part, char16_t leftQ, char16_t rightQ, bool quoteNames,
                                   bool unQuoteNames) const {
  WideString result(part);
  // Case is folded only for names written without quotes, since a quoted name means its exact
  // letters.
  if (!quoteNames && !IsQuoted(part)) {
    if (IdentCase() == TIdentCase::icUpper) result = WideUpperCase(part);
    else if (IdentCase() == TIdentCase::icLower) result = WideLowerCase(part);
  }
  if (unQuoteNames || (!quoteNames && !QuotesNeeded(result))) {
    result = UnQuote(result);
    if (quoteNames && QuotesNeeded(result)) result = Quote(result, leftQ, rightQ);
    return result;
  }
  return Quote(result, leftQ, rightQ);
}

WideString TSQLInfo::NamesFromList(const std::vector<WideString>& list, bool normalizedName,
                                   WideStringView delimiter) const {
  WideString result;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) result += delimiter;
    result += normalizedName ? NormalizeName(list[i]) : list[i];
  }
  return result;
}

// Splits at commas and semicolons outside quotes and replaces what `list` held. Parts that are
// empty after trimming are dropped, so `a, ,b;` gives a and b.
void TSQLInfo::NamesToList(WideStringView value, std::vector<WideString>& list, bool normalizedName) const {
  list.clear();
  const WideString text = Trim(value);
  auto addPart = [&](size_t from, size_t to) {
    WideString part = Trim(WideStringView(text).substr(from, to - from));
    if (normalizedName) part = NormalizeName(part, false, true);
    if (!part.empty()) list.push_back(std::move(part));
  };
  // A separator inside a quoted name belongs to the name.
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (quoted) {
      if (c != RightQuote()) continue;
      // A doubled right quote is text of the name; stepping over both keeps the run open.
      if (i + 1 < text.size() && text[i + 1] == RightQuote()) ++i;
      else quoted = false;
    } else if (c == LeftQuote()) {
      quoted = true;
    } else if (c == u',' || c == u';') {
      addPart(start, i);
      start = i + 1;
    }
  }
  addPart(start, text.size());
}

// --- tables and columns of a query ---

namespace {

// Relies on the order of the lexer's codes: words must be numbered above lxBackQuote and symbols
// not, or symbols would be read as names.
bool IsKeywordCode(int code) { return code > lxBackQuote; }
bool IsNameCode(int code) { return code == lcIdent || IsKeywordCode(code); }

// Reads from just after a "(" to its matching ")" (or the end); answers the code there.
int SkipParenthesised(TSQLParser& p) {
  int depth = 1, code;
  do {
    code = p.GetNextToken();
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket) --depth;
  } while (code != lcEnd && depth > 0);
  return code;
}

// Collects the tables of one FROM clause. Throughout, `code` is the code of the parser's current
// lexeme: ReadReference takes the first code of a reference and answers the first one it did not
// use. Nested join parentheses are read by recursion into the same table list.
class TFromListReader {
 public:
  TFromListReader(const TSQLInfo& info, TSQLParser& p, TKdTablesInfo& tables) : I(info), P(p), T(tables) {}

  // Reads a FROM list from the next lexeme on; stops at ")" (left as the
  // current lexeme), at the end, or at the outer level at a clause word.
  void ReadList(bool outer) {
    int code = P.GetNextToken();
    for (;;) {
      while (code == lxComma || I.IsJoinWord(code)) code = P.GetNextToken();
      if (code == lcEnd || code == lxRightBracket || (outer && EndsList(code))) return;
      if (code == lxLeftBracket) {
        code = P.GetNextToken();
        // A subquery is skipped whole, so its inner tables are not listed.
        if (code == lxSELECT || code == lxWITH) {
          code = SkipParenthesised(P);
        } else {
          // The lexeme after "(" was read only to look at it; ReadList starts by reading the next
          // one, so it must be given back.
          P.Back();
          ReadList(false);
          // The inner call stops at ")" or at the end, and the current token tells which.
          code = P.Token();
        }
        if (code == lcEnd) return;
        code = P.GetNextToken();
      } else {
        code = ReadReference(code);
      }
      // Whatever follows the reference (conditions, hints) up to the next table.
      while (code != lxComma && !IsListJoinWord(code)) {
        if (code == lcEnd || code == lxRightBracket || (outer && EndsList(code))) return;
        // Parentheses in a condition are jumped over, so the comma in `ON f(a, b) = 1` does not
        // start a new table.
        if (code == lxLeftBracket && SkipParenthesised(P) == lcEnd) return;
        code = P.GetNextToken();
      }
      code = P.GetNextToken();
    }
  }

 private:
  // A join word that ends the lexemes after a reference (OUTER does not).
  bool IsListJoinWord(int code) const { return code != lxOUTER && I.IsJoinWord(code); }
  // A clause word, UNION or ";" ends the outer list.
  bool EndsList(int code) const { return P.IsClauseLexem(code) || code == lxUNION || code == lxSemicolon; }

  // For `s.t x` the name loop joins s, "." and t, then leaves at x because no point precedes it; x
  // becomes the alias.
  int ReadReference(int code) {
    if (I.AcceptsOnlyKeyword() && code == lcIdent && SameTextAscii(P.Lexem(), u"ONLY")) code = P.GetNextToken();
    WideString name;
    while (IsNameCode(code)) {
      name += P.Lexem();
      code = P.GetNextToken();
      if (code != lxPoint) break;
      do {  // "db..t" keeps its empty schema
        name += u'.';
        code = P.GetNextToken();
      } while (code == lxPoint);
    }
    if (I.AcceptsAsBeforeAlias() && code == lxAS) code = P.GetNextToken();
    WideString text = P.Lexem();
    I.ReadExtendedTableInfo(P, code, text, name);
    WideString alias;
    // WITH starts a table hint, never an alias.
    if (code == lcIdent ||
        (IsKeywordCode(code) && code != lxON && code != lxWITH && !I.IsJoinWord(code) && !EndsList(code))) {
      alias = text;
      code = P.GetNextToken();
    }
    // A name directly followed by "(", such as a function call, is not recorded; ReadList then
    // skips its parentheses.
    if (code != lxLeftBracket && !name.empty()) {
      name = I.NormalizeName(name);
      alias = I.NormalizeName(alias);
      // One table under two aliases gives two entries: `emp a, emp b` adds both, while a repeated
      // pair is added once.
      if (!T.FindByNameAndAlias(name, alias)) {
        TKdTableInfo* table = T.Add();
        table->SetTableName(name);
        table->SetTableAlias(alias);
      }
    }
    return code;
  }

  const TSQLInfo& I;
  TSQLParser& P;
  TKdTablesInfo& T;
};

// Two lexemes written next to each other need a blank between them when
// both are words, numbers or strings.
bool IsWordLike(int code) { return IsNameCode(code) || code == lcNumber || code == lcString; }
// Gives `a b` for two words but `a+b` around an operator. `lastCode` carries the previous code
// between calls, so pieces of one expression must go through here in order.
void AppendLexem(WideString& expr, int& lastCode, int code, WideStringView text) {
  if (!expr.empty() && IsWordLike(lastCode) && IsWordLike(code)) expr += u' ';
  expr += text;
  lastCode = code;
}

}  // namespace

bool TSQLInfo::IsJoinWord(int code) const {
  return code == lxFULL || code == lxINNER || code == lxJOIN || code == lxLEFT || code == lxOUTER ||
         code == lxRIGHT;
}

// Leaving out blanks and comments lets the readers compare neighbouring codes directly. An
// FParserClass must be set before a query is parsed.
std::unique_ptr<TSQLParser> TSQLInfo::NewParser(WideStringView sql) const {
  KD_ASSERT(FParserClass != nullptr, "The SQL information has no lexer class");
  auto parser = FParserClass(sql);
  parser->SetOmitBlank(true);
  parser->SetOmitComment(true);
  return parser;
}

// Adds to what `tablesInfo` already holds. Without a SELECT followed by a FROM, nothing is added.
void TSQLInfo::ParseTablesInfo(WideStringView sql, TKdTablesInfo& tablesInfo) const {
  const auto parser = NewParser(sql);
  TSQLParser& p = *parser;
  tablesInfo.BeginUpdate();
  try {
    int code = p.ToLexem({lxWITH, lxSELECT});
    if (code == lxWITH) code = p.ToLexem(lxSELECT, true);
    if (code == lxSELECT && p.ToLexem(lxFROM, true) == lxFROM) TFromListReader(*this, p, tablesInfo).ReadList(true);
  } catch (...) {
    // The update count must come down on an exception too, or the list would stay in update mode
    // and its indexes would remain stale.
    tablesInfo.EndUpdate();
    throw;
  }
  tablesInfo.EndUpdate();
}

// Appends one column per select-list item up to FROM. An item is first read as a name with an
// optional alias; if something other than a comma, FROM or the end follows, it is reread as an
// expression built on what was taken. `t.a x` gives column a of table t with alias x; `COUNT(*) n`
// gives the expression `COUNT()` with alias n.
void TSQLInfo::ParseColumnsInfo(WideStringView sql, TKdColumnsInfo& columnsInfo) const {
  const auto parser = NewParser(sql);
  TSQLParser& p = *parser;
  p.SetQuotedString(true);
  int code = p.ToLexem({lxWITH, lxSELECT});
  if (code == lcEnd) return;
  // Gives SELECT back so that the search below finds this same one; after WITH the search simply
  // goes on.
  if (code == lxSELECT) p.Back();
  if (p.ToLexem(lxSELECT, true) != lxSELECT) return;

  code = p.GetNextToken();
  while (code != lcEnd && code != lxFROM) {
    while (p.IsSelectModifier(code)) code = p.GetNextToken();
    if (code == lcEnd || code == lxFROM) break;
    WideString name, table, alias, expr;
    bool isExpr = false, aliasAfterAs = false;
    if (code == lcIdent || (IsKeywordCode(code) && code != lxFROM) || code == lxAsterisk) {
      name = p.Lexem();
      code = p.GetNextToken();
      for (int parts = 0; parts < 3 && code == lxPoint; ++parts) {
        code = p.GetNextToken();
        if (!IsNameCode(code) && code != lxAsterisk) break;
        // Each further part moves the earlier name into the qualifier: `s.t.c` goes from table s,
        // name t to table `s.t`, name c.
        table = table.empty() ? name : table + u'.' + name;
        name = p.Lexem();
        code = p.GetNextToken();
      }
      WideString text = p.Lexem();
      ReadExtendedColumnName(p, code, text);
      if (code == lxAS) {
        aliasAfterAs = true;
        code = p.GetNextToken();
        alias = p.Lexem();
        if (code != lcEnd) code = p.GetNextToken();
      } else if (code == lcIdent || (IsKeywordCode(code) && code != lxFROM)) {
        alias = text;
        code = p.GetNextToken();
      }
    }
    if (code != lxComma && code != lxFROM && code != lcEnd) {
      // An expression: its text starts with what was read as a name (and a
      // word taken for an alias).
      isExpr = true;
      expr = table.empty() ? name : table + u'.' + name;
      int lastCode = expr.empty() ? lcEnd : lcIdent;
      // A word taken for an alias turns out to belong to the expression: in `x IS NULL y` IS was
      // read as the alias of x, and the text resumes as `x IS`.
      if (!alias.empty() && !aliasAfterAs) AppendLexem(expr, lastCode, lcIdent, alias);
      alias.clear();
      WideString held;
      int depth = 0;
      // Only a comma or FROM outside parentheses ends the item, so those in function arguments or
      // subqueries do not.
      while (code != lcEnd && !(depth == 0 && (code == lxComma || code == lxFROM))) {
        // The held word was not the last of the item, so it was no alias and joins the text before
        // the next lexeme is handled.
        if (depth == 0 && !held.empty()) {
          AppendLexem(expr, lastCode, lcIdent, held);
          held.clear();
        }
        if (code == lxLeftBracket) {
          // Only the outermost parentheses are written; what stands between them is left out of
          // the expression's text.
          if (depth++ == 0) AppendLexem(expr, lastCode, code, p.Lexem());
        } else if (code == lxRightBracket) {
          if (depth > 0 && --depth == 0) AppendLexem(expr, lastCode, code, p.Lexem());
        } else if (depth == 0 && code != lxAS) {
          const bool followsValue = IsWordLike(lastCode) || lastCode == lxRightBracket;
          // A word right after a value may be the alias, so it waits in `held`. In `a + b c`, b
          // follows an operator and is appended, while c follows b and is held; being last, it
          // becomes the alias.
          if (IsNameCode(code) && followsValue) held = p.Lexem();
          else AppendLexem(expr, lastCode, code, p.Lexem());
        }
        code = p.GetNextToken();
      }
      alias = held;
    } else if (table.empty() && !name.empty() && p.IsFunctionOrConst(AsciiUpperCase(name))) {
      isExpr = true;
      expr = name;
    }
    auto column = std::make_unique<TKdColumnInfo>();
    if (isExpr) {
      column->Expr = std::move(expr);
    } else {
      column->Name = NormalizeName(name, false, true);
      column->Table = NormalizeName(table, false, true);
    }
    column->Alias = NormalizeName(alias, false, true);
    columnsInfo.Add(std::move(column));
    if (code == lxComma) code = p.GetNextToken();
  }
}

// --- TKdTableInfo, TKdTablesInfo ---

void TKdTableInfo::SetTableName(WideStringView value) {
  // Keeps the owner's name index in step with the new name. During an update the rebuild is left
  // to EndUpdate, which saves sorting on each change.
  FTableName = WideString(value);
  if (FOwner && FOwner->FUpdateCount == 0) FOwner->RebuildIndex(FOwner->FTableNameList, &TKdTableInfo::TableName);
}

void TKdTableInfo::SetTableAlias(WideStringView value) {
  FTableAlias = WideString(value);
  if (FOwner && FOwner->FUpdateCount == 0)
    FOwner->RebuildIndex(FOwner->FTableAliasList, &TKdTableInfo::TableAlias);
}

bool TKdTablesInfo::SameName(WideStringView a, WideStringView b) const {
  return FCaseSensitive ? a == b : SameTextAscii(a, b);
}

// Must agree with SameName under the same flag: Lookup finds the position by this order and then
// confirms the match by equality.
int TKdTablesInfo::Compare(WideStringView a, WideStringView b) const {
  return FCaseSensitive ? a.compare(b) : CompareTextAscii(a, b);
}

void TKdTablesInfo::SetCaseSensitive(bool value) {
  FCaseSensitive = value;
  // The flag changes the sort order, so indexes sorted under the old one could not be searched.
  RebuildIndexes();
}

// The stable sort keeps equal keys in list order, so a binary search finds the first such table,
// just as a scan of the list does.
void TKdTablesInfo::RebuildIndex(TIndex& index, const WideString& (TKdTableInfo::*key)() const) {
  index.clear();
  for (const auto& table : FList) index.emplace_back((table.get()->*key)(), table.get());
  std::stable_sort(index.begin(), index.end(),
                   [this](const auto& a, const auto& b) { return Compare(a.first, b.first) < 0; });
}

void TKdTablesInfo::RebuildIndexes() {
  RebuildIndex(FTableNameList, &TKdTableInfo::TableName);
  RebuildIndex(FTableAliasList, &TKdTableInfo::TableAlias);
}

int TKdTablesInfo::Lookup(const TIndex& index, const WideString& (TKdTableInfo::*key)() const,
                          WideStringView name) const {
  // Indexes may be stale during an update, so the list itself is scanned.
  if (FUpdateCount > 0) {
    for (const auto& table : FList)
      if (SameName((table.get()->*key)(), name)) return table->FIndex;
    return -1;
  }
  const auto it = std::lower_bound(index.begin(), index.end(), name,
                                   [this](const auto& item, WideStringView n) { return Compare(item.first, n) < 0; });
  return it != index.end() && SameName(it->first, name) ? it->second->FIndex : -1;
}

// Does not touch the indexes: outside an update the new table can be found by name or alias once
// that value is set. The list owns the table; the pointer is only lent.
TKdTableInfo* TKdTablesInfo::Add() {
  FList.push_back(FTableInfoClass(this));
  FList.back()->FOwner = this;
  FList.back()->FIndex = Count() - 1;
  return FList.back().get();
}

void TKdTablesInfo::Clear() {
  FList.clear();
  // Drops the index entries, which would otherwise point to freed tables.
  RebuildIndexes();
}

void TKdTablesInfo::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw Exception(u"List index out of bounds (" + W(std::to_string(index)) + u")");
}

TKdTableInfo* TKdTablesInfo::Items(int index) const {
  CheckIndex(index);
  return FList[static_cast<size_t>(index)].get();
}

// Puts `value` at `index` and hands the former table back to the caller, who then owns it.
std::unique_ptr<TKdTableInfo> TKdTablesInfo::SetItems(int index, std::unique_ptr<TKdTableInfo> value) {
  CheckIndex(index);
  KD_ASSERT(value != nullptr, "A table info is needed");
  value->FOwner = this;
  value->FIndex = index;
  std::swap(FList[static_cast<size_t>(index)], value);
  // After the swap `value` is the table taken out. Clearing its owner keeps later name changes on
  // it from touching this list.
  value->FOwner = nullptr;
  value->FIndex = -1;
  RebuildIndexes();
  return value;
}

// Compares addresses, not names; answers -1 for a table that is not in the list.
int TKdTablesInfo::IndexOf(const TKdTableInfo* tableInfo) const {
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == tableInfo) return static_cast<int>(i);
  return -1;
}

int TKdTablesInfo::IndexByName(WideStringView name) const {
  return Lookup(FTableNameList, &TKdTableInfo::TableName, name);
}

int TKdTablesInfo::IndexByAlias(WideStringView alias) const {
  return Lookup(FTableAliasList, &TKdTableInfo::TableAlias, alias);
}

TKdTableInfo* TKdTablesInfo::FindByName(WideStringView name) const {
  const int index = IndexByName(name);
  return index < 0 ? nullptr : FList[static_cast<size_t>(index)].get();
}

// An entry without an alias matches whatever alias is asked for, so order matters: after `emp`, a
// search for emp with alias b finds it, but after `emp b` a search with an empty alias does not.
TKdTableInfo* TKdTablesInfo::FindByNameAndAlias(WideStringView name, WideStringView alias) const {
  for (const auto& table : FList)
    if (SameName(table->TableName(), name) && (table->TableAlias().empty() || SameName(table->TableAlias(), alias)))
      return table.get();
  return nullptr;
}

void TKdTablesInfo::EndUpdate() {
  // Updates may be nested; only the outermost end rebuilds, and a call with no open update does
  // nothing.
  if (FUpdateCount > 0 && --FUpdateCount == 0) RebuildIndexes();
}

// --- the process-wide instance ---

namespace {
std::atomic<TSQLInfo*> gSQLInfo{nullptr};
// The release store pairs with the acquire loads in GlobalSQLInfo, so a thread that sees the
// pointer also sees the finished object.
void SQLInfoStartup() { gSQLInfo.store(new TSQLInfo, std::memory_order_release); }
// The exchange leaves null behind, so a repeated shutdown deletes nothing.
void SQLInfoShutdown() noexcept { delete gSQLInfo.exchange(nullptr, std::memory_order_acq_rel); }
}  // namespace

const TModuleInfo kSQLInfoModule = {"SQLInfo", SQLInfoStartup, SQLInfoShutdown};

// Starts the module on first use if that has not happened yet, then loads the pointer again
// because startup stores it. The reference is valid only until SQLInfoShutdown deletes the object.
const TSQLInfo& GlobalSQLInfo() {
  TSQLInfo* info = gSQLInfo.load(std::memory_order_acquire);
  if (info == nullptr) {
    static const TModuleInfo* const kModules[] = {&kSQLInfoModule};
    StartupModules(kModules);
    info = gSQLInfo.load(std::memory_order_acquire);
  }
  return *info;
}

}  // namespace tarnell
