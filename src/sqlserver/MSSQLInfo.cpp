#include "sqlserver/MSSQLInfo.h"

namespace tarnell {

bool TMSSQLInfo::IsQuoted(WideStringView value) const {
  return IsQuotedBy(value, u'[', u']') || IsQuotedBy(value, u'"', u'"');
}

void TMSSQLInfo::SplitObjectName(WideStringView name, WideString& dataBase, WideString& objName,
                                 WideString& owner) const {
  TSQLObjectInfo info;
  TSQLInfo::SplitObjectName(name, info);
  dataBase = std::move(info.Catalog);
  objName = std::move(info.Name);
  owner = std::move(info.Schema);
}

}  // namespace tarnell
