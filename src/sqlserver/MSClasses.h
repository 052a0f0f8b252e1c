// SQL Server's own descriptors beside the generic ones.
#pragma once

#include "sqlserver/MSUDT.h"
#include "sqlserver/SqlClasses.h"

namespace tarnell {

// A column of a SQL Server result: the SQL Server descriptor with the names
// of a CLR user-defined type and, when both the type and its assembly are
// named, the type's dispatcher.
class TMSFieldDesc : public TSqlFieldDesc {
 public:
  using TSqlFieldDesc::TSqlFieldDesc;
  WideString AssemblyTypename;
  WideString UDTSchemaname;
  WideString UDTName;
  WideString UDTCatalogname;
  Ref<TUDTDispatcher> UDTDispatcher;
};

}  // namespace tarnell
