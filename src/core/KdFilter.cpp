/*
 * Turns the text of a filter or constraint into a tree of expression nodes, and matches texts
 * against wildcard patterns. CreateExpression runs a recursive descent: OrExpr calls AndExpr, that
 * calls Condition, and below it Comparison and Argument read operators and operands. The grammar
 * routines share FCode and FStrLexem, the current lexeme: each is entered on its first lexeme and
 * leaves the one after its last as current. FNodes owns the nodes and the tree links them by plain
 * pointers, so they live and go together. Field names are resolved through GetField while parsing,
 * and a field constraint also uses that to learn its alias.
 */
#include "core/KdFilter.h"

#include <charconv>

#include "core/FieldDescs.h"
#include "core/FormatSettings.h"
#include "core/KdExceptions.h"
#include "core/RecordSource.h"

namespace tarnell {

namespace {

// The entries may be listed in any order: SortLexems orders them at compile time.
inline constexpr auto BoolSymbolEntries = SortLexems(std::array<TLexemEntry, 12>{{
    {u"=", lxbEqual}, {u">", lxbMore}, {u"<", lxbLess}, {u">=", lxbMoreEqual}, {u"<=", lxbLessEqual},
    {u"<>", lxbNoEqual}, {u"(", lxbLeftBracket}, {u")", lxbRightBracket}, {u"-", lxbMinus},
    {u"+", lxbPlus}, {u"[", lxbLeftSqBracket}, {u"]", lxbRightSqBracket},
}});
inline constexpr auto BoolKeywordEntries = SortLexems(std::array<TLexemEntry, 12>{{
    {u"AND", lxbAND}, {u"FALSE", lxbFALSE}, {u"IS", lxbIS}, {u"LIKE", lxbLIKE}, {u"NOT", lxbNOT},
    {u"NULL", lxbNULL}, {u"OR", lxbOR}, {u"TRUE", lxbTRUE}, {u"IN", lxbIN}, {u"LOWER", lxbLOWER},
    {u"UPPER", lxbUPPER}, {u"BETWEEN", lxbBETWEEN},
}});
inline constexpr TLexemTable BoolSymbolLexems{BoolSymbolEntries};
inline constexpr TLexemTable BoolKeywordLexems{BoolKeywordEntries};

// A literal's text with doubled apostrophes made single; in a double-quoted
// literal the value ends at a lone apostrophe.
WideString StringLiteralValue(WideStringView lexem, bool doubleQuoted) {
  WideString value;
  for (size_t i = 0; i < lexem.size(); ++i) {
    if (lexem[i] == u'\'') {
      // For x''y the first apostrophe is stepped over and the second appended below, which gives
      // x'y.
      if (i + 1 < lexem.size() && lexem[i + 1] == u'\'') {
        ++i;
      } else if (doubleQuoted) {
        break;
      }
    }
    value += lexem[i];
  }
  return value;
}

// A sign is not a value start, so a bound checked with this cannot be written as -5.
bool IsValueStart(int code) {
  return code == lcString || code == lcNumber;
}

}  // namespace

// ---------------------------------------------------------------- TBoolParser

TBoolParser::TBoolParser(WideStringView text) : TParser(text) {
  SetLexemTables(BoolSymbolLexems, BoolKeywordLexems);
  SetDecSeparator(DefaultFormatSettings().DecimalSeparator);
}

// BracketedField sets OmitStringQuote so that an apostrophe inside [ ] is part of the name and
// opens no literal.
bool TBoolParser::IsStringQuoteChar(char16_t c) const { return !OmitStringQuote && TParser::IsStringQuoteChar(c); }

void TBoolParser::SkipToClosingQuote(char16_t quote) {
  for (; FPos < FText.size(); ++FPos) {
    // The pair is tested before the closing quote, otherwise the first half of '' would end a
    // single-quoted literal. Without a closing quote FPos stops at the end of the text.
    if (FText[FPos] == u'\'' && CharAt(FPos + 1) == u'\'') {
      ++FPos;
      continue;
    }
    if (FText[FPos] == quote) return;
  }
}

// ---------------------------------------------------------------- TCondition

TCondition::TCondition(TData* data, WideStringView text) : FData(data), FText(text) {}

TCondition::~TCondition() = default;

// The parse routines rely on this never returning: several of their branches end here without a
// value or a break. The assertion keeps that true even if an ExpressionError comes back.
void TCondition::SyntaxError() {
  ExpressionError();
  RaiseAssertion("ExpressionError returned", __FILE__, __LINE__);
}

TFieldDesc* TCondition::GetField(WideStringView fieldName) { return FData->FindField(fieldName); }

// The nodes are allocated one by one, so their addresses hold while FNodes grows. A parse that
// fails halfway leaves nothing behind either, since nodes not yet linked to a parent are owned
// here too.
TExpressionNode* TCondition::AllocNode(TExpressionType type, TExpressionNode* left, TExpressionNode* right) {
  auto node = std::make_unique<TExpressionNode>();
  node->NodeType = type;
  node->LeftOperand = left;
  node->RightOperand = right;
  FNodes.push_back(std::move(node));
  return FNodes.back().get();
}

void TCondition::FreeExpression() {
  // FExpression points into FNodes, so the two are always cleared together.
  FNodes.clear();
  FExpression = nullptr;
}

void TCondition::CreateExpression() {
  FreeExpression();
  // A blank text is no error: it leaves FExpression null, which means there is no condition.
  if (Trim(FText).empty()) return;
  FParser = std::make_unique<TBoolParser>(FText);
  try {
    Next();
    TExpressionNode* root = OrExpr();
    // Text left over after a complete expression, as in "a = 1 b", is refused.
    if (FCode != lcEnd) SyntaxError();
    // The mark goes on the root, which is known only now that the whole text is parsed, so the
    // nodes are scanned afterwards.
    for (const auto& node : FNodes)
      if (node->NodeType == TExpressionType::ntField && node->FieldDesc &&
          node->FieldDesc->FieldDescKind == TFieldDescKind::fdkCalculated)
        root->UseCalculatedFields = true;
    // Set only on success: after a failure there is no expression, not a partial one.
    FExpression = root;
  } catch (...) {
    FParser.reset();
    FreeExpression();
    throw;
  }
  FParser.reset();
}

int TCondition::Next() {
  // Each call overwrites FStrLexem, so a caller that still needs the old text, such as a sign,
  // copies it first.
  FCode = FParser->GetNext(FStrLexem);
  return FCode;
}

// Operands come from AndExpr, so AND binds tighter: a OR b AND c becomes a OR (b AND c). The loop
// groups to the left: a OR b OR c becomes (a OR b) OR c.
TExpressionNode* TCondition::OrExpr() {
  TExpressionNode* node = AndExpr();
  while (FCode == lxbOR) {
    Next();
    node = AllocNode(TExpressionType::ntOr, node, AndExpr());
  }
  return node;
}

TExpressionNode* TCondition::AndExpr() {
  TExpressionNode* node = Condition();
  while (FCode == lxbAND) {
    Next();
    node = AllocNode(TExpressionType::ntAnd, node, Condition());
  }
  return node;
}

TExpressionNode* TCondition::Condition() {
  switch (FCode) {
    // A bracket here groups whole conditions, not operands: in "(a) = 1" the a lacks an operator
    // before ")" and the text is refused.
    case lxbLeftBracket: {
      Next();
      TExpressionNode* node = OrExpr();
      if (FCode != lxbRightBracket) SyntaxError();
      Next();
      return node;
    }
    case lxbNOT:
      // NOT takes just the next condition, so NOT a = 1 AND b = 2 is (NOT a = 1) AND b = 2.
      Next();
      return AllocNode(TExpressionType::ntNot, Condition());
    // TRUE and FALSE are complete conditions here and no left operands: "TRUE = a" fails at the
    // "=".
    case lxbTRUE:
      Next();
      return AllocNode(TExpressionType::ntTrue);
    case lxbFALSE:
      Next();
      return AllocNode(TExpressionType::ntFalse);
    case lxbMinus:
    case lxbPlus:
    case lxbLeftSqBracket:
    case lxbLOWER:
    case lxbUPPER:
    case lcString:
    case lcNumber:
    case lcIdent: return Comparison();
    default: SyntaxError();
  }
}

TExpressionNode* TCondition::Comparison() {
  TExpressionNode* left = Argument();
  TExpressionType type;
  switch (FCode) {
    case lxbEqual: type = TExpressionType::ntEqual; break;
    case lxbMore: type = TExpressionType::ntMore; break;
    case lxbLess: type = TExpressionType::ntLess; break;
    case lxbMoreEqual: type = TExpressionType::ntMoreEqual; break;
    case lxbLessEqual: type = TExpressionType::ntLessEqual; break;
    case lxbNoEqual: type = TExpressionType::ntNoEqual; break;
    case lxbIS: {
      // IS NULL becomes an ordinary equality with a Null value, IS NOT NULL an inequality. FCode
      // is left on NULL so that Argument makes that value.
      type = TExpressionType::ntEqual;
      if (Next() == lxbNOT) {
        type = TExpressionType::ntNoEqual;
        Next();
      }
      if (FCode != lxbNULL) SyntaxError();
      return AllocNode(type, left, Argument());
    }
    case lxbLIKE: type = TExpressionType::ntLike; break;
    case lxbIN:
      // The bracket stays current, which sends Argument to ListArgument.
      if (Next() != lxbLeftBracket) SyntaxError();
      return AllocNode(TExpressionType::ntIn, left, Argument());
    case lxbBETWEEN: Next(); return Between(left, false);
    case lxbNOT:
      switch (Next()) {
        case lxbLIKE: Next(); return AllocNode(TExpressionType::ntNotLike, left, Argument());
        case lxbIN:
          if (Next() != lxbLeftBracket) SyntaxError();
          return AllocNode(TExpressionType::ntNotIn, left, Argument());
        case lxbBETWEEN:
          // Stricter than plain BETWEEN, whose lower bound may be any argument: here it must be a
          // string or an unsigned number.
          if (!IsValueStart(Next())) SyntaxError();
          return Between(left, true);
        default: SyntaxError();
      }
    default: SyntaxError();
  }
  // Shared by the operators that only chose a type above: step over the operator to the right
  // operand.
  Next();
  return AllocNode(type, left, Argument());
}

// BETWEEN a AND b is left >= a AND left <= b; NOT BETWEEN is left < a OR
// left > b. The upper bound is a plain string or number.
TExpressionNode* TCondition::Between(TExpressionNode* left, bool negated) {
  TExpressionNode* lower = Argument();
  // The AND is consumed here, so AndExpr does not take it for a connective. Next runs only once
  // the AND has been seen.
  if (FCode != lxbAND || !IsValueStart(Next())) SyntaxError();
  TExpressionNode* upper = Argument();
  // Both comparisons point to the same left node, which is fine because FNodes, not the parents,
  // owns it. x NOT BETWEEN 1 AND 5 gives x < 1 OR x > 5.
  if (negated)
    return AllocNode(TExpressionType::ntOr, AllocNode(TExpressionType::ntLess, left, lower),
                     AllocNode(TExpressionType::ntMore, left, upper));
  return AllocNode(TExpressionType::ntAnd, AllocNode(TExpressionType::ntMoreEqual, left, lower),
                   AllocNode(TExpressionType::ntLessEqual, left, upper));
}

TExpressionNode* TCondition::Argument() {
  // Branches that return have already moved past their operand; those that break are one lexeme
  // long and share the Next at the end.
  TExpressionNode* node;
  switch (FCode) {
    case lxbLeftBracket: return ListArgument();
    case lxbMinus:
    case lxbPlus: return SignedNumber();
    case lxbLeftSqBracket: return BracketedField();
    case lxbFALSE:
    case lxbTRUE:
    case lxbNULL:
      node = AllocNode(TExpressionType::ntValue);
      node->Value = FCode == lxbNULL ? Variant::Null() : Variant(FCode == lxbTRUE);
      break;
    case lxbLOWER: return CaseFunction(TExpressionType::ntLower);
    case lxbUPPER: return CaseFunction(TExpressionType::ntUpper);
    case lcString:
      node = AllocNode(TExpressionType::ntValue);
      // The lexeme excludes its quotes, so the character just before it tells which kind opened
      // the literal.
      node->Value = StringLiteralValue(FStrLexem, FParser->Text()[size_t(FParser->LexemPos()) - 1] == u'"');
      break;
    case lcNumber:
      node = AllocNode(TExpressionType::ntValue);
      node->Value = NumberValue(FStrLexem, FParser->DecSeparator());
      break;
    case lcIdent: return FieldNode(DottedName());
    default: SyntaxError();
  }
  Next();
  return node;
}

// "(" items ")": numbers and strings, each with an optional sign, commas optional.
TExpressionNode* TCondition::ListArgument() {
  const char16_t separator = FParser->DecSeparator();
  // Set before the first Next, which already reads an item: with a decimal comma, (1,5) would
  // otherwise be one number instead of the items 1 and 5.
  FParser->SetDecSeparator(u'.');
  std::vector<Variant> items;
  try {
    for (Next(); FCode != lxbRightBracket; Next()) {
      if (FCode == lcSymbol && FStrLexem == u",") continue;
      WideString sign;
      if (FCode == lxbMinus || FCode == lxbPlus) {
        sign = FStrLexem;
        Next();
      }
      // The sign is joined to the text before conversion, so -5 stays an integer in a list. In
      // front of a string it becomes part of the string: -'a' gives "-a".
      if (FCode == lcNumber) items.push_back(NumberValue(sign + FStrLexem, u'.'));
      else if (FCode == lcString) items.push_back(sign + StringLiteralValue(FStrLexem, false));
      else SyntaxError();
    }
  } catch (...) {
    FParser->SetDecSeparator(separator);
    throw;
  }
  // Put back before the Next below, which reads beyond the list.
  FParser->SetDecSeparator(separator);
  // "()" and "(,)" are both refused, so a list value has at least one item.
  if (items.empty()) SyntaxError();
  TExpressionNode* node = AllocNode(TExpressionType::ntValue);
  node->Value = Variant::FromArray(std::move(items));
  Next();
  return node;
}

TExpressionNode* TCondition::SignedNumber() {
  const WideString sign = FStrLexem;
  if (Next() != lcNumber) SyntaxError();
  TExpressionNode* node = AllocNode(TExpressionType::ntValue);
  // A signed number is always stored as a double: +5 becomes 5.0, while a plain 5 stays an
  // integer.
  node->Value = NumberValue(sign + FStrLexem, FParser->DecSeparator()).AsDouble();
  Next();
  return node;
}

// Everything up to "]" is one name, blanks and quote characters included.
TExpressionNode* TCondition::BracketedField() {
  // Both switches must be set before the first lexeme of the name is read, and undone before the
  // Next that reads past "]". Blanks then arrive as lexemes of their own and are copied from the
  // source text, so their number and kind are kept.
  FParser->SetOmitBlank(false);
  FParser->OmitStringQuote = true;
  WideString name;
  while (Next() != lxbRightSqBracket && FCode != lcEnd)
    name += FCode == lcBlank ? WideString(FParser->Text().substr(size_t(FParser->LexemPos()),
                                                                 size_t(FParser->LexemLength())))
                             : FStrLexem;
  FParser->SetOmitBlank(true);
  FParser->OmitStringQuote = false;
  TExpressionNode* node = FieldNode(name);
  if (FCode == lxbRightSqBracket) Next();
  return node;
}

// The result is the field or value node itself, not a function node: LOWER(Name) is an ntField
// whose LeftOperand is an ntLower marker. Code that walks the tree must not take that LeftOperand
// for an operand.
TExpressionNode* TCondition::CaseFunction(TExpressionType marker) {
  if (Next() != lxbLeftBracket) SyntaxError();
  TExpressionNode* node = nullptr;
  if (Next() == lcString) {
    node = AllocNode(TExpressionType::ntValue);
    node->Value = StringLiteralValue(FStrLexem, FParser->Text()[size_t(FParser->LexemPos()) - 1] == u'"');
    Next();
  } else if (FCode == lcIdent) {
    node = FieldNode(DottedName());
  } else {
    SyntaxError();  // nothing to read a case of: refused rather than left unreadable
  }
  // Both branches above have left the lexeme after the argument current, so one check serves them.
  if (FCode != lxbRightBracket) SyntaxError();
  node->LeftOperand = AllocNode(marker);
  Next();
  return node;
}

// An identifier, then "." identifier pairs; the lexeme after the name is current.
WideString TCondition::DottedName() {
  WideString name = FStrLexem;
  for (;;) {
    // Remembered before the dot is read, so that a dot with no identifier after it can be given
    // back.
    const int afterName = FParser->CurrPos();
    if (Next() != lcSymbol || FStrLexem != u".") {
      return name;
    }
    if (Next() != lcIdent) {
      // In "a.b." the name is a.b and the last dot becomes the current lexeme again, for the
      // caller to judge.
      FParser->SkipTo(afterName);
      Next();
      return name;
    }
    name += u"." + FStrLexem;
  }
}

// `name` names a field or the text fails.
TExpressionNode* TCondition::FieldNode(const WideString& name) {
  TFieldDesc* field = GetField(name);
  if (!field) throw Exception(u"Field " + name + u" not found");
  TExpressionNode* node = AllocNode(TExpressionType::ntField);
  node->FieldDesc = field;
  return node;
}

Variant TCondition::NumberValue(const WideString& text, char16_t decimalSeparator) const {
  std::string ascii;
  // With a decimal comma "1,5" becomes "1.5", the only form from_chars reads.
  for (char16_t c : text) ascii += c == decimalSeparator ? '.' : static_cast<char>(c);
  // from_chars accepts a leading minus but no plus.
  const char* first = ascii.data() + (ascii[0] == '+' ? 1 : 0);
  const char* last = ascii.data() + ascii.size();
  int64_t integer = 0;
  // The integer counts only if it uses up the whole text. "12.5" stops at the dot and
  // 9223372036854775808 overflows int64_t; both go on to be read as a double.
  if (auto r = std::from_chars(first, last, integer); r.ec == std::errc() && r.ptr == last) return integer;
  double real = 0;
  if (auto r = std::from_chars(first, last, real); r.ec == std::errc() && r.ptr == last) return real;
  throw EConvertError(u"'" + text + u"' is not a valid floating point value");
}

// ---------------------------------------------------------------- TFilter, TConstraint

void TFilter::ExpressionError() { throw Exception("Illegal filter expression"); }

TConstraint::TConstraint(TData* data, WideStringView text, WideStringView errorMessage, bool useCreateExpression)
    : TCondition(data, text), FErrorMessage(errorMessage) {
  if (useCreateExpression) CreateExpression();
}

void TConstraint::ExpressionError() { throw Exception("Illegal constraint expression"); }

void TConstraint::CreateExpression() {
  // Cleared before parsing, because GetField may set it again while the names are resolved.
  FComplexConstraint = false;
  TCondition::CreateExpression();
}

void TConstraint::FreeExpression() {
  TCondition::FreeExpression();
  FComplexConstraint = false;
  // The alias was learned from the old text and must not bind the names of the next one.
  FAlias.clear();
}

void TConstraint::EmptyConstraint() {
  FreeExpression();
  FErrorMessage.clear();
  FText.clear();
}

void TConstraint::UpdateConstraint(WideStringView text, WideStringView errorMessage) {
  // The new text is stored before it is parsed: if parsing throws, the constraint keeps that text
  // but has no expression.
  FText = WideString(text);
  FErrorMessage = WideString(errorMessage);
  CreateExpression();
}

void TConstraint::ConstraintError() const { throw Exception(FErrorMessage); }

TFieldConstraint::TFieldConstraint(TData* data, WideStringView text, WideStringView errorMessage,
                                   TFieldDesc* field, bool useCreateExpression)
    : TConstraint(data, text, errorMessage, false), FField(field) {
  // The base gets false and the parsing waits until here: during the base constructor FField is
  // not yet set and this class's GetField cannot be reached.
  if (useCreateExpression) CreateExpression();
}

TFieldDesc* TFieldConstraint::GetField(WideStringView fieldName) {
  if (TFieldDesc* field = TConstraint::GetField(fieldName)) {
    // Naming a real field other than the constrained one makes the constraint complex, as does
    // naming any while there is no constrained field.
    if (!FField || !SameFieldName(field->Name, FField->Name)) FComplexConstraint = true;
    return field;
  }
  // The first unknown name becomes the alias of the constrained field. In "Value > 0 AND Value <
  // 10", with no field called Value, both stand for FField; a second unknown name returns null and
  // the parse fails.
  if (FAlias.empty()) FAlias = WideString(fieldName);
  return SameFieldName(fieldName, FAlias) ? FField : nullptr;
}

void TFieldConstraint::EmptyConstraint() {
  TConstraint::EmptyConstraint();
  FField = nullptr;
}

void TFieldConstraint::UpdateConstraint(WideStringView text, WideStringView errorMessage, TFieldDesc* field) {
  // Set first, since parsing resolves names against FField.
  FField = field;
  TConstraint::UpdateConstraint(text, errorMessage);
}

// ---------------------------------------------------------------- patterns

namespace {

// One pattern position: any run, exactly one character, or this character.
struct TPatternItem {
  // For AnyRun and OneChar the character c is only what the pattern held; matching must go by
  // kind.
  enum Kind : uint8_t { AnyRun, OneChar, Literal } kind;
  char16_t c;
};

std::vector<TPatternItem> CompilePattern(WideStringView pattern, bool noPartialCompare) {
  std::vector<TPatternItem> items;
  for (size_t p = 0; p < pattern.size(); ++p) {
    const char16_t c = pattern[p];
    // With noPartialCompare a "*" at the very end is an ordinary character: "a*b*" is then a, any
    // run, b and a literal "*". The "%" stays a wildcard everywhere.
    if (c == u'%' || (c == u'*' && !(noPartialCompare && p + 1 == pattern.size()))) {
      // Neighbouring runs are merged, so "%%*" takes one item.
      if (items.empty() || items.back().kind != TPatternItem::AnyRun) items.push_back({TPatternItem::AnyRun, c});
    } else if (c == u'_') {
      items.push_back({TPatternItem::OneChar, c});
    } else if (c == u'\\' && p + 1 < pattern.size() && pattern[p + 1] == u'_') {
      // Only the underscore can be escaped. Before anything else the backslash stands for itself,
      // so "\%" is a backslash followed by any run.
      items.push_back({TPatternItem::Literal, pattern[++p]});
    } else {
      items.push_back({TPatternItem::Literal, c});
    }
  }
  return items;
}

}  // namespace

// The classic single-backtrack match: at most text x pattern steps, whatever
// the pattern (a run of wildcards cannot make it exponential).
bool MatchFilterPattern(WideStringView text, WideStringView pattern, bool noPartialCompare) {
  const std::vector<TPatternItem> items = CompilePattern(pattern, noPartialCompare);
  size_t t = 0, p = 0;
  // SIZE_MAX means no run has been met yet, so a mismatch cannot be retried.
  size_t starItem = SIZE_MAX, starText = 0;
  while (t < text.size()) {
    // Runs are tested before characters, because their c could equal the text's own "%" or "*". A
    // run first matches nothing and grows only on a mismatch.
    if (p < items.size() && items[p].kind == TPatternItem::AnyRun) {
      starItem = p++;
      starText = t;
    } else if (p < items.size() && (items[p].kind == TPatternItem::OneChar || items[p].c == text[t])) {
      ++p;
      ++t;
    } else if (starItem != SIZE_MAX) {
      // The latest run swallows one more character and the items after it start over. For "aab"
      // and "%ab" the b fails at index 1, the run takes the first a, and "ab" matches from there.
      // Earlier runs need no retry.
      p = starItem + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < items.size() && items[p].kind == TPatternItem::AnyRun) ++p;
  // Runs left over match nothing, so "ab%" accepts "ab", while any other item left over, as in
  // "ab_", refuses it.
  return p == items.size();
}

}  // namespace tarnell
