/*
 * Adapts the base dialect rules to SQL Server, mostly by adding cases to the base's answer or
 * fixing an argument it would otherwise take from the caller.
 */
#include "sqlserver/MSSQLInfo.h"

namespace tarnell {

bool TMSSQLInfo::IsQuoted(WideStringView value) const {
  return IsQuotedBy(value, u'[', u']') || IsQuotedBy(value, u'"', u'"');
}

bool TMSSQLInfo::IsJoinWord(int code) const { return code == lxCROSS || TSQLInfo::IsJoinWord(code); }

WideString TMSSQLInfo::NamesFromList(const std::vector<WideString>& list, bool normalizedName,
                                     WideStringView /*delimiter*/) const {
  return TSQLInfo::NamesFromList(list, normalizedName, u",");
}

void TMSSQLInfo::SplitObjectName(WideStringView name, WideString& dataBase, WideString& objName,
                                 WideString& owner) const {
  // The base splits into catalog, schema and name; the catalog is handed out as the database, the
  // schema as the owner.
  TSQLObjectInfo info;
  TSQLInfo::SplitObjectName(name, info);
  dataBase = std::move(info.Catalog);
  objName = std::move(info.Name);
  owner = std::move(info.Schema);
}

}  // namespace tarnell
