// The stand-in for the Windows registry: a small read-only store. It is empty
// unless TARNELL_REGISTRY_FILE names a file of sections, each a key path in
// brackets ("[HKEY_LOCAL_MACHINE\SOFTWARE\...]"), followed by its values as
// "name=value" lines (UTF-8). Tests fill it; nothing on Linux writes it.
#pragma once

#include <utility>
#include <vector>

#include "core/KdTypes.h"

namespace tarnell {

using TRegistryValues = std::vector<std::pair<WideString, WideString>>;

// The values of a key in file order; false when the key does not exist (a
// key is opened read-only and compared without regard to ASCII case).
bool ReadRegistryKey(WideStringView keyPath, TRegistryValues& values);

}  // namespace tarnell
