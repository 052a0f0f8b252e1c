// ConfigDSNW and its 8-bit form ConfigDSN, the setup library's exports: the
// ODBC installer calls them to add, configure or remove a data source of the
// driver (the dialog of ConnectionForm.h, written to odbc.ini through the
// installer library).
#pragma once

#include "core/KdTypes.h"

namespace tarnell {

// The first text of an attribute list with the first "DSN=" taken out:
// "DSN=Sales" gives "Sales"; a text without "DSN=" comes back whole.
WideString GetDSNFromAttributes(const char16_t* attributes);

// A function of the installer library the host has loaded, or null.
void* InstallerFunction(const char* name);

}  // namespace tarnell
