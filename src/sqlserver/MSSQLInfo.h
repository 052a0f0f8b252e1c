// SQL Server's answers to the dialect questions: square-bracket quoting (the
// double quote is accepted as well) and ";" before a procedure's number.
#pragma once

#include "core/SQLInfo.h"
#include "sqlserver/MSParser.h"

namespace tarnell {

class TMSSQLInfo : public TSQLInfo {
 public:
  explicit TMSSQLInfo(TSQLParserClass parserClass = CreateParser<TMSParser>) : TSQLInfo(parserClass) {}

  char16_t LeftQuote() const override { return u'['; }
  char16_t RightQuote() const override { return u']'; }
  char16_t ProcedureOverloadSeparator() const override { return u';'; }
  // Balanced "[...]" (a "]" inside doubled) or balanced "\"...\"".
  bool IsQuoted(WideStringView value) const override;
  // CROSS joins too.
  bool IsJoinWord(int code) const override;
  // Always joined with ",".
  WideString NamesFromList(const std::vector<WideString>& list, bool normalizedName = true,
                           WideStringView delimiter = u";") const override;

  using TSQLInfo::SplitObjectName;
  // database.owner.name; all three are cleared first and keep their quotes.
  void SplitObjectName(WideStringView name, WideString& dataBase, WideString& objName, WideString& owner) const;
};

}  // namespace tarnell
