// Ordered start-up and shutdown of the modules of a library.
//
// Each module that keeps process-wide state describes itself with a
// TModuleInfo (a constant: name and two functions). A library starts its
// modules once, in dependency order, with StartupModules (from its load
// routine or its first export); ShutdownModules stops them in reverse order
// for tests and tools. The driver never stops them: it is never unloaded, and
// at exit threads may still use their state (docs/architecture.md, "Exit").
// Nothing else in the code base keeps a global with a destructor: state lives
// in objects that a module's start-up creates, or in TKdNeverDestroyed.
//
// The core's own modules start on first use when the library has not
// started them yet (EnsureCoreStarted), so lower layers work in tests and
// tools that have no load routine; they still stop with ShutdownModules.
#pragma once

#include <cstddef>

namespace tarnell {

struct TModuleInfo {
  const char* Name;
  void (*Startup)();   // may be null
  void (*Shutdown)();  // may be null; must not throw
};

// Starts every listed module that is not running yet, in list order. A
// start-up that throws stops the modules started by this call (reverse
// order) and the error propagates.
void StartupModules(const TModuleInfo* const* modules, size_t count);
template <size_t N>
void StartupModules(const TModuleInfo* const (&modules)[N]) {
  StartupModules(modules, N);
}
// Stops every running module, the last started first.
void ShutdownModules() noexcept;
bool IsModuleStarted(const TModuleInfo& module) noexcept;

// The core's modules in their order: common helpers, encodings, memory helpers.
extern const TModuleInfo* const kCoreModules[3];
// Starts the core's modules unless they run.
void EnsureCoreStarted();

}  // namespace tarnell
