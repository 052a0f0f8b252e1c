// Start-up and shutdown of the driver library: the core's modules, the
// conversion modules, then the ODBC common module (the fixed format settings
// and the live-handle registry) and the SQL Server module of the ODBC layer
// (the environment class and the ODBC converter pairs). They start when the
// library is loaded and are never stopped: the library stays loaded until the
// process ends, and at exit calls in flight may still use their state.
#pragma once

#include "core/KdModules.h"

namespace tarnell {

extern const TModuleInfo kODBCCommonModule;
extern const TModuleInfo kODBCMSSQLModule;

// Starts every module of the driver that is not running yet (idempotent).
void StartODBCModules();

}  // namespace tarnell
