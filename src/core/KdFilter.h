// Filters and constraints of a record source.
//
// One small boolean language serves both: comparisons of fields with
// literals or other fields, LIKE patterns, IN lists, BETWEEN, IS [NOT] NULL,
// AND, OR, NOT, TRUE, FALSE, LOWER()/UPPER() of a field or a string. A text
// is parsed once (TCondition.CreateExpression) into a tree of
// TExpressionNode; the record source evaluates a tree against one record
// (TData::Eval, in RecordSourceFilter.cpp). A TFilter hides records; a
// TConstraint refuses a record, a TFieldConstraint a field's value, with the
// constraint's own message.
//
// C++ notes: the nodes of a condition live in one owning list (the
// allocation chain); the tree's links are plain pointers into it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/KdParser.h"
#include "core/KdStrings.h"
#include "core/KdVariant.h"

namespace tarnell {

class TData;
class TFieldDesc;

// Lexeme codes of the filter language.
inline constexpr int lxbEqual = 1, lxbMore = 2, lxbLess = 3, lxbMoreEqual = 4, lxbLessEqual = 5,
                     lxbNoEqual = 6, lxbLeftBracket = 7, lxbRightBracket = 8, lxbMinus = 9, lxbPlus = 10,
                     lxbLeftSqBracket = 11, lxbRightSqBracket = 12;
inline constexpr int lxbAND = 13, lxbFALSE = 14, lxbIS = 15, lxbLIKE = 16, lxbNOT = 17, lxbNULL = 18,
                     lxbOR = 19, lxbTRUE = 20, lxbIN = 21, lxbLOWER = 22, lxbUPPER = 23, lxbBETWEEN = 24;

// The lexer of the filter language: its own symbols and keywords; with
// OmitStringQuote no character starts a string literal; two apostrophes
// inside a literal of either kind belong to it.
class TBoolParser : public TParser {
 public:
  explicit TBoolParser(WideStringView text);
  bool OmitStringQuote = false;

 protected:
  bool IsStringQuoteChar(char16_t c) const override;
  void SkipToClosingQuote(char16_t quote) override;
};

enum class TExpressionType : uint8_t {
  ntEqual, ntMore, ntLess, ntMoreEqual, ntLessEqual, ntNoEqual, ntAnd, ntOr, ntNot, ntField, ntValue,
  ntTrue, ntFalse, ntLike, ntNotLike, ntIn, ntNotIn, ntLower, ntUpper, ntBetween, ntNotBetween,
  ntMatch, ntGlob, ntRegExp,
};

struct TExpressionNode {
  TExpressionType NodeType = TExpressionType::ntTrue;
  TExpressionNode* LeftOperand = nullptr;
  TExpressionNode* RightOperand = nullptr;
  TExpressionNode* NextOperand = nullptr;  // always none here
  TFieldDesc* FieldDesc = nullptr;         // ntField
  Variant Value;                           // ntValue (an IN list is an array of variants)
  bool UseCalculatedFields = false;        // on the root: the tree reads a calculated field
};

class TCondition {
 public:
  TCondition(TData* data, WideStringView text);
  virtual ~TCondition();
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;

  // Parses Text; empty or blank text gives no expression. On an error every
  // node built so far is freed and the error goes on.
  virtual void CreateExpression();
  virtual void FreeExpression();

  TData* Data() const noexcept { return FData; }
  TExpressionNode* Expression() const noexcept { return FExpression; }
  const WideString& Text() const noexcept { return FText; }
  void SetText(WideStringView value) { FText = WideString(value); }

 protected:
  [[noreturn]] virtual void ExpressionError() = 0;
  // The field of a name in the text, or none.
  virtual TFieldDesc* GetField(WideStringView fieldName);

  TData* FData;
  WideString FText;
  TExpressionNode* FExpression = nullptr;

 private:
  // The condition's syntax error (ExpressionError never returns).
  [[noreturn]] void SyntaxError();
  TExpressionNode* AllocNode(TExpressionType type, TExpressionNode* left = nullptr,
                             TExpressionNode* right = nullptr);
  int Next();
  TExpressionNode* OrExpr();
  TExpressionNode* AndExpr();
  TExpressionNode* Condition();
  TExpressionNode* Comparison();
  TExpressionNode* Between(TExpressionNode* left, bool negated);
  TExpressionNode* Argument();
  TExpressionNode* ListArgument();
  TExpressionNode* SignedNumber();
  TExpressionNode* BracketedField();
  TExpressionNode* CaseFunction(TExpressionType marker);
  TExpressionNode* FieldNode(const WideString& name);
  WideString DottedName();
  Variant NumberValue(const WideString& text, char16_t decimalSeparator) const;

  std::vector<std::unique_ptr<TExpressionNode>> FNodes;  // the allocation chain
  std::unique_ptr<TBoolParser> FParser;                  // alive only while parsing
  int FCode = lcEnd;
  WideString FStrLexem;
};

class TFilter : public TCondition {
 public:
  using TCondition::TCondition;

 protected:
  [[noreturn]] void ExpressionError() override;
};

class TConstraint : public TCondition {
 public:
  TConstraint(TData* data, WideStringView text, WideStringView errorMessage, bool useCreateExpression);

  void CreateExpression() override;
  void FreeExpression() override;
  // Frees the expression; clears the message and the text.
  virtual void EmptyConstraint();
  void UpdateConstraint(WideStringView text, WideStringView errorMessage);
  // A general error whose text is the constraint's message.
  [[noreturn]] void ConstraintError() const;

  const WideString& ErrorMessage() const noexcept { return FErrorMessage; }
  // The constraint reads fields other than its own.
  bool ComplexConstraint() const noexcept { return FComplexConstraint; }

 protected:
  [[noreturn]] void ExpressionError() override;

  WideString FErrorMessage;
  WideString FAlias;
  bool FComplexConstraint = false;
};

class TFieldConstraint : public TConstraint {
 public:
  TFieldConstraint(TData* data, WideStringView text, WideStringView errorMessage, TFieldDesc* field,
                   bool useCreateExpression);

  void EmptyConstraint() override;
  void UpdateConstraint(WideStringView text, WideStringView errorMessage, TFieldDesc* field);
  TFieldDesc* Field() const noexcept { return FField; }

 protected:
  // Another field makes the constraint complex; the first unknown name
  // becomes the alias of the constrained field.
  TFieldDesc* GetField(WideStringView fieldName) override;

 private:
  TFieldDesc* FField;
};

// The whole text against the whole pattern: "%" (and "*", unless it ends the
// pattern under noPartialCompare) any run, "_" one character, "\_" a "_".
bool MatchFilterPattern(WideStringView text, WideStringView pattern, bool noPartialCompare = false);

}  // namespace tarnell
