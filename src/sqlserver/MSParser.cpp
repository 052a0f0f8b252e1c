/*
 * Teaches the core SQL lexer the T-SQL dialect. The constructor installs the keyword table and
 * clause list, and the overrides answer for T-SQL's own words and brackets, handing other cases to
 * TSQLParser.
 */
#include "sqlserver/MSParser.h"

#include <algorithm>
#include <iterator>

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
  // "TOP 10" takes the number along; in "TOP (10)" the parenthesis is put back for the caller to
  // read.
  if (GetNextToken() != lcNumber) Back();
  return true;
}

bool TMSParser::BeginsStatement(int code) const {
  switch (code) {
    case lxEXEC: case lxEXECUTE: case lxDECLARE: case lxCREATE: case lxALTER: case lxSET: case lxBEGIN: return true;
    // Only identifiers go on to the word list below, since its words have no lexem code in the
    // T-SQL keyword table.
    case lcIdent: break;
    default: return TSQLParser::BeginsStatement(code);
  }
  // Words reserved for the statements they begin, and THROW (not reserved:
  // a name so spelled after a query only makes it read as a batch).
  static constexpr WideStringView words[] = {
      u"BACKUP",   u"BREAK",     u"BULK",        u"CHECKPOINT", u"CLOSE",      u"CONTINUE", u"DBCC",
      u"DEALLOCATE", u"DENY",    u"DROP",        u"GOTO",       u"GRANT",      u"IF",       u"KILL",
      u"MERGE",    u"OPEN",      u"PRINT",       u"RAISERROR",  u"READTEXT",   u"RECONFIGURE", u"RESTORE",
      u"RETURN",   u"REVERT",    u"REVOKE",      u"SAVE",       u"SETUSER",    u"SHUTDOWN", u"THROW",
      u"TRUNCATE", u"UPDATETEXT", u"USE",        u"WAITFOR",    u"WHILE",      u"WRITETEXT",
  };
  return std::any_of(std::begin(words), std::end(words), [&](WideStringView w) { return SameTextAscii(Lexem(), w); });
}

bool TMSParser::IsAggregateFunction(WideStringView name) const {
  static constexpr WideStringView names[] = {
      u"APPROX_COUNT_DISTINCT", u"APPROX_PERCENTILE_CONT", u"APPROX_PERCENTILE_DISC", u"CHECKSUM_AGG",
      u"COUNT_BIG", u"GROUPING", u"GROUPING_ID", u"STDEV", u"STDEVP", u"STRING_AGG", u"VAR", u"VARP",
  };
  // The standard aggregates are asked first; the T-SQL names match in either case.
  return TSQLParser::IsAggregateFunction(name) ||
         std::any_of(std::begin(names), std::end(names), [&](WideStringView n) { return SameTextAscii(name, n); });
}

void TMSParser::SkipToClosingQuote(char16_t quote) {
  if (quote != u'[') {
    TSQLParser::SkipToClosingQuote(quote);
    return;
  }
  for (;;) {
    while (FPos < FText.size() && FText[FPos] != u']') ++FPos;
    // Stops on the closing bracket, or at the end of the text if there is none. In "[a]]b]" the
    // doubled bracket is skipped as a pair and the last one ends the name.
    if (FPos + 1 >= FText.size() || FText[FPos + 1] != u']') return;
    FPos += 2;
  }
}

}  // namespace tarnell
