// SQL Server's own descriptors beside the generic ones.
#pragma once

#include "sqlserver/SqlClasses.h"

namespace tarnell {

// A column of a SQL Server result: the SQL Server descriptor with the names
// of a CLR user-defined type.
class TMSFieldDesc : public TSqlFieldDesc {
 public:
  using TSqlFieldDesc::TSqlFieldDesc;
  WideString AssemblyTypename;
  WideString UDTSchemaname;
  WideString UDTName;
  WideString UDTCatalogname;
};

}  // namespace tarnell
