#include "odbc/ODBCModule.h"

#include "convert/ConvertModule.h"
#include "convert/MSDataTypeMap.h"
#include "net/KdVioTcp.h"
#include "odbc/ODBCCommon.h"
#include "odbc/ODBCDataTypeMap.h"
#include "odbc/ODBCMSSQLEnvironment.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

namespace {

void StartCommonModule() {
  CreateODBCFormatSettings();
  HandleRegistry::Create();
}

void StopCommonModule() {
  // Handles still alive are not freed: the application may yet hold them.
  HandleRegistry::Free();
  FreeODBCFormatSettings();
}

// The environment class, and the ODBC structures' converter pairs on the
// SQL Server converter manager that every connection's mapping rules use.
void StartMSSQLModule() {
  RegisterEnvironmentClass(&TODBCMSSQLEnvironment::Create);
  TSQLODBCConverterManager::AddSQLODBCConvertersTo(MSConverterManager());
}
void StopMSSQLModule() { RegisterEnvironmentClass(nullptr); }

// The driver's own modules, in dependency order, after the core's.
const TModuleInfo* const kODBCModules[] = {&kODBCCommonModule, &kODBCMSSQLModule};

// The library's load and unload routines.
__attribute__((constructor)) void OnLibraryLoad() noexcept {
  try {
    StartODBCModules();
  } catch (...) {
    // Left unstarted: every export then fails cleanly (no registry, no environment class).
  }
}

// The library is linked never to be unloaded (-z nodelete), so this runs only
// as the process exits, while threads of the application's and the driver's
// own may still be inside the driver: it frees nothing, and the modules'
// state stays as it is (docs/architecture.md, "Exit").
__attribute__((destructor)) void OnLibraryUnload() noexcept { SetTransportsUnloading(true); }

}  // namespace

const TModuleInfo kODBCCommonModule = {"ODBC common", StartCommonModule, StopCommonModule};
const TModuleInfo kODBCMSSQLModule = {"ODBC SQL Server", StartMSSQLModule, StopMSSQLModule};

void StartODBCModules() {
  StartupModules(kCoreModules);
  StartupModules(kConvertModules);
  StartupModules(kODBCModules);
}

}  // namespace tarnell
