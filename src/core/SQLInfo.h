// The questions about a SQL dialect that the data-access core asks: which
// characters quote identifiers, when a name needs quotes, how a dotted object
// name splits into its parts. Dialects derive from `TSQLInfo`.
#pragma once

#include <cstdint>

#include "core/KdParser.h"
#include "core/KdStrings.h"

namespace tarnell {

// How a dialect stores unquoted identifiers.
enum class TIdentCase : uint8_t { icUpper = 0, icLower = 1, icMixed = 2, icMixedCaseSensitive = 3 };

struct TSQLObjectInfo {
  WideString Name;
  WideString Schema;
  WideString Catalog;
  WideString DBLink;
  WideString Synonym;
  uint8_t Flag = 0;
};

class TSQLInfo {
 public:
  // `parserClass` is the dialect's lexer; null for an info used without one.
  explicit TSQLInfo(TSQLParserClass parserClass = nullptr) : FParserClass(parserClass) {}
  virtual ~TSQLInfo() = default;
  TSQLParserClass ParserClass() const { return FParserClass; }

  virtual bool LeadCharNeedsQuotes(char16_t c, TIdentCase identCase) const;
  virtual bool InnerCharNeedsQuotes(char16_t c, TIdentCase identCase) const;
  virtual char16_t LeftQuote() const { return u'"'; }
  virtual char16_t RightQuote() const { return u'"'; }
  virtual TIdentCase IdentCase() const { return TIdentCase::icMixed; }
  virtual bool ParamQuoteAllowed() const { return true; }
  virtual char16_t ProcedureOverloadSeparator() const { return u':'; }

  // Quoting doubles every right quote inside the name, so a quoted name
  // always reads back as one identifier; UnQuote undoes it.
  virtual WideString Quote(WideStringView value, char16_t leftQ, char16_t rightQ) const;
  virtual WideString UnQuote(WideStringView value) const;
  // True only for balanced quoting: the quotes at both ends and every right
  // quote inside doubled.
  virtual bool IsQuoted(WideStringView value) const;
  virtual bool QuotesNeeded(WideStringView value) const;
  virtual void SplitObjectName(WideStringView name, TSQLObjectInfo& info) const;

  WideString Quote(WideStringView value) const { return Quote(value, LeftQuote(), RightQuote()); }
  WideString QuoteIfNeed(WideStringView value) const;
  // A string literal: in single quotes, each one inside doubled.
  static WideString ToStringConst(WideStringView value);

 protected:
  static bool IsQuotedBy(WideStringView value, char16_t leftQ, char16_t rightQ);

 private:
  TSQLParserClass FParserClass;
};

}  // namespace tarnell
