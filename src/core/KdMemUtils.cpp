/*
 * Defines one module descriptor; extern gives the const object external linkage.
 */
#include "core/KdModules.h"

namespace tarnell {

extern const TModuleInfo kMemUtilsModule;
const TModuleInfo kMemUtilsModule = {"MemUtils", nullptr, nullptr};

}  // namespace tarnell
