// Start-up of the OLE DB family: it registers its classes with the SQL Server
// connection, which uses them for every provider but the direct TDS client.
#pragma once

#include "core/KdModules.h"

namespace tarnell {

extern const TModuleInfo kOLEDBModule;
// Starts the family's module unless it runs (for programs without a load routine).
void EnsureOLEDBStarted();

}  // namespace tarnell
