// ConfigDSNW, the setup library's one export: the ODBC installer calls it to
// add, configure or remove a data source of the driver (the dialog of
// ConnectionForm.h, written to odbc.ini through the installer library).
#pragma once

#include "core/KdTypes.h"

namespace tarnell {

// The first text of an attribute list with the first "DSN=" taken out:
// "DSN=Sales" gives "Sales"; a text without "DSN=" comes back whole.
WideString GetDSNFromAttributes(const char16_t* attributes);

// A function of the installer library the host has loaded, or null.
void* InstallerFunction(const char* name);

}  // namespace tarnell
