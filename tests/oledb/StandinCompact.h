// The stand-in as SQL Server Compact answers its key-column query: its
// information schema's COLUMNS (with AUTOINC_INCREMENT) and
// REFERENTIAL_CONSTRAINTS, beside the test server's KEY_COLUMN_USAGE.
#pragma once

#include <string>

struct sqlite3;

namespace standin {

// True when the batch `source` names the views below.
bool NamesCompactKeyViews(const std::string& source);
// Fills the views afresh as temporary tables (after RefreshCatalogViews,
// whose KEY_COLUMN_USAGE gives the foreign keys' names).
void RefreshCompactKeyViews(sqlite3* db);

}  // namespace standin
