#include "odbc/ODBCModule.h"

#include "odbc/ODBCCommon.h"
#include "odbc/ODBCMSSQLEnvironment.h"
#include "odbc/ODBCObject.h"

namespace tarnell {

namespace {

bool Started = false;

void StartCommonModule() {
  CreateODBCFormatSettings();
  HandleRegistry::Create();
}

void StopCommonModule() noexcept {
  HandleRegistry::Free();
  FreeODBCFormatSettings();
}

void StartMSSQLModule() { RegisterEnvironmentClass(&TODBCMSSQLEnvironment::Create); }
void StopMSSQLModule() noexcept { RegisterEnvironmentClass(nullptr); }

// The library's load and unload hooks.
__attribute__((constructor)) void OnLibraryLoad() noexcept {
  try {
    StartODBCModules();
  } catch (...) {
    // Left unstarted: every export then fails cleanly (no registry, no environment class).
  }
}

__attribute__((destructor)) void OnLibraryUnload() noexcept { StopODBCModules(); }

}  // namespace

void StartODBCModules() {
  if (Started) return;
  StartCommonModule();
  StartMSSQLModule();
  Started = true;
}

void StopODBCModules() noexcept {
  if (!Started) return;
  StopMSSQLModule();
  StopCommonModule();
  Started = false;
}

}  // namespace tarnell
