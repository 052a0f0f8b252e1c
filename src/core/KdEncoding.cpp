/*
 * Defines the code-page module's record, declared extern first so the const has external linkage.
 */
#include "core/KdCodePage.h"
#include "core/KdModules.h"

namespace tarnell {

extern const TModuleInfo kEncodingModule;
const TModuleInfo kEncodingModule = {"CLRClasses", CodePageStartup, CodePageShutdown};

}  // namespace tarnell
