// Start-up of the conversion subsystem: the date and time reader settings and
// the registry of database type names, then the SQL Server types and the
// process's SQL Server converter manager. A library starts these after the
// core's modules (StartupModules(kConvertModules)); the ODBC layer adds its
// converter pairs to the SQL Server manager after that.
#pragma once

#include "core/KdModules.h"

namespace tarnell {

extern const TModuleInfo kConvertModule;
extern const TModuleInfo* const kConvertModules[2];

}  // namespace tarnell
