// The connection-string builder of an ODBC connection to SQL Server: the ODBC
// keywords and "String Types", chained to the SQL Server keywords.
#pragma once

#include <cstdint>

#include "odbc/ODBCConnectionString.h"

namespace tarnell {

// How character types are mapped to the application.
enum class TStringTypes : uint8_t { stDefault = 0, stAnsi = 1, stUnicode = 2 };

class TODBCMSSQLConnectionStringBuilder : public TODBCConnectionStringBuilder {
 public:
  TODBCMSSQLConnectionStringBuilder(TGetConnectionStringParamMethod getPropMethod,
                                    TSetConnectionStringParamMethod setPropMethod);

 protected:
  void DefineParams() override;
};

}  // namespace tarnell
