#include "sqlserver/MSParser.h"

namespace tarnell {

namespace {
constexpr int MSClauses[] = {lxWHERE, lxGROUP, lxHAVING, lxORDER, lxCOMPUTE, lxFOR, lxOPTION};
}

TMSParser::TMSParser(WideStringView text) : TSQLParser(text) {
  SetLexemTables(SQLSymbolLexems, MSKeywordLexems);
  SetClauses(MSClauses);
}

bool TMSParser::IsSelectModifier(int code) {
  if (code != lxTOP) return TSQLParser::IsSelectModifier(code);
  if (GetNextToken() != lcNumber) Back();
  return true;
}

void TMSParser::SkipToClosingQuote(char16_t quote) {
  if (quote != u'[') {
    TSQLParser::SkipToClosingQuote(quote);
    return;
  }
  for (;;) {
    while (FPos < FText.size() && FText[FPos] != u']') ++FPos;
    if (FPos + 1 >= FText.size() || FText[FPos + 1] != u']') return;
    FPos += 2;
  }
}

}  // namespace tarnell
