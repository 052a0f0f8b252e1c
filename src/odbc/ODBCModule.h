// Start-up and shutdown of the driver's ODBC modules: the common module (the
// fixed format settings and the live-handle registry), then the SQL Server
// module (the environment class).
// They run when the library is loaded and unloaded; both are idempotent.
#pragma once

namespace tarnell {

void StartODBCModules();
void StopODBCModules() noexcept;

}  // namespace tarnell
