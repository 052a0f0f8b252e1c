// The ODBC escape clauses that SQL Server reads in any T-SQL text, replaced by
// the plain T-SQL they stand for: {d '...'}, {t '...'}, {ts '...'},
// {guid '...'}, {fn name(...)}, {oj ...}, {escape '...'} and
// {[? =] call name[(...)]}. Clauses nest ({fn UCASE({fn LCASE(x)})}).
#pragma once
#include <vector>

#include "SqlTokenizer.h"

namespace tds {

// Throws SqlError 102 for a malformed or unknown clause (and an unmatched
// brace), 243 for a CONVERT target that names no ODBC type.
std::vector<SqlToken> ExpandOdbcEscapes(std::vector<SqlToken> tokens);

}  // namespace tds
