/*
 * Extends the general ODBC connection-string builder for SQL Server: it adds one enumerated
 * parameter to the inherited set and names the SQL Server builder class to chain to.
 */
#include "odbc/ODBCSQLServerConnectionString.h"

#include "sqlserver/MSConnectionString.h"

namespace tarnell {

TODBCMSSQLConnectionStringBuilder::TODBCMSSQLConnectionStringBuilder(TGetConnectionStringParamMethod getPropMethod,
                                                                     TSetConnectionStringParamMethod setPropMethod)
    : TODBCConnectionStringBuilder(std::move(getPropMethod), std::move(setPropMethod)) {
  // Hands over the factory function uncalled; no SQL Server builder is made on this line.
  SetExtStringBuilderClass(CreateBuilder<TMSConnectionStringBuilder>);
}

void TODBCMSSQLConnectionStringBuilder::DefineParams() {
  TODBCConnectionStringBuilder::DefineParams();
  // Numbers and names are paired by hand, so a new TStringTypes value needs its own row here.
  RegisterParam(TConnectionStringParamPriotity::ppNormal, u"String Types", {u"StringTypes"}, propODBCStringTypes,
                varEnumeration, Variant(int32_t{static_cast<int>(TStringTypes::stDefault)}),
                {{static_cast<int>(TStringTypes::stDefault), u"stDefault"},
                 {static_cast<int>(TStringTypes::stAnsi), u"stAnsi"},
                 {static_cast<int>(TStringTypes::stUnicode), u"stUnicode"}},
                u"st");
}

}  // namespace tarnell
