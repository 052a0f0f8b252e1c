// The SQL Server environment class, the one the driver always instantiates:
// its connections are SQL Server connection handles, and it answers the
// driver's capabilities for SQL Server.
#pragma once

#include "odbc/ODBCEnvironment.h"

namespace tarnell {

class TODBCMSSQLEnvironment : public TODBCEnvironment {
 public:
  static TODBCEnvironment* Create() { return new TODBCMSSQLEnvironment; }
  TODBCConnection* CreateConnection() override;
  WideString DbmsName() const override { return u"Microsoft SQL Server"; }
  WideString DriverVersionText() const override { return u"2.4.9"; }
  uint32_t GetSqlLanguageInfo(SQLUSMALLINT infoType) const override;
  WideString GetSqlLanguageTerm(SQLUSMALLINT infoType) const override;
  uint32_t GetExecutingInfo(SQLUSMALLINT infoType) const override;
};

}  // namespace tarnell
