// The T-SQL lexer: the SQL lexer with T-SQL's keywords and clause order,
// bracket-quoted identifiers and TOP n as a select modifier.
#pragma once

#include "core/KdParser.h"

namespace tarnell {

inline constexpr int lxDECLARE = 107, lxCALL = 159, lxCREATE = 160, lxEXEC = 161, lxALTER = 1000,
                     lxCOMPUTE = 1001, lxCROSS = 1002, lxDEFAULT = 1003, lxFUNCTION = 1004, lxGO = 1005,
                     lxOPTION = 1006, lxPROC = 1007, lxPROCEDURE = 1008, lxREPLACE = 1009, lxRULE = 1010,
                     lxTABLE = 1011, lxTOP = 1012, lxTRIGGER = 1013, lxVIEW = 1014;

inline constexpr auto MSKeywordEntries = JoinLexems(SQLKeywordEntries, std::array<TLexemEntry, 19>{{
    {u"ALTER", lxALTER},     {u"CALL", lxCALL},         {u"COMPUTE", lxCOMPUTE}, {u"CREATE", lxCREATE},
    {u"CROSS", lxCROSS},     {u"DECLARE", lxDECLARE},   {u"DEFAULT", lxDEFAULT}, {u"EXEC", lxEXEC},
    {u"FUNCTION", lxFUNCTION}, {u"GO", lxGO},           {u"OPTION", lxOPTION},   {u"PROC", lxPROC},
    {u"PROCEDURE", lxPROCEDURE}, {u"REPLACE", lxREPLACE}, {u"RULE", lxRULE},     {u"TABLE", lxTABLE},
    {u"TOP", lxTOP},         {u"TRIGGER", lxTRIGGER},   {u"VIEW", lxVIEW},
}});
inline constexpr TLexemTable MSKeywordLexems{MSKeywordEntries};

class TMSParser : public TSQLParser {
 public:
  explicit TMSParser(WideStringView text);

  // TOP is a modifier; a number right after it is consumed with it.
  bool IsSelectModifier(int code) override;
  // T-SQL's statements, among them those it reads as names (PRINT, IF, THROW ...).
  bool BeginsStatement(int code) const override;
  // T-SQL's aggregates besides the standard ones.
  bool IsAggregateFunction(WideStringView name) const override;

 protected:
  bool IsIdentQuoteChar(char16_t c) const override { return c == u'"' || c == u'[' || c == u']'; }
  // "[" closes with "]", inside which "]]" stands for one "]".
  void SkipToClosingQuote(char16_t quote) override;
};

}  // namespace tarnell
