// Object identifiers and their friendly names (CN, sha256RSA, Basic
// Constraints): one constant table sorted by the OID text, read-only and safe
// from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/KdStrings.h"

namespace tarnell {

// The name of the OID, or the empty text when the table has none.
std::string_view OIdToName(std::string_view oid);
// The OID of the first row (in table order) whose name equals `name` without
// regard to ASCII case; the empty text when none does.
std::string_view NameToOId(std::string_view name);

// For the table's own tests.
size_t OIdTableSize();
bool OIdTableIsSorted();

}  // namespace tarnell
