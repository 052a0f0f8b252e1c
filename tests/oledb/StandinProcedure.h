// The stand-in server's stored procedures: a procedure created with
// "CREATE PROCEDURE name @a type, @b table_type READONLY AS body" runs its
// body, as SQL of the stand-in's database, when a command calls it
// ("{[? = ]CALL name [(?, ...)]}", sent as RPC): each parameter name of the
// body stands for the call's marker in the same place, a table-valued one
// for the rows of the provider's table-type rowset passed for it.
#pragma once

#include <string>
#include <vector>

#include "StandinSql.h"

namespace standin {

// Runs the body of the procedure `callText` calls with the markers' `values`
// (the return value, when the call has one, first: set to 0). A procedure
// never created on the database is the server's error 2812, even when its
// parameters are known to the schema rowsets. Errors are tds::SqlError.
void RunProcedure(TStandinDatabase& db, const std::u16string& callText, std::vector<TStandinParam>& values,
                  std::vector<TStandinResult>& results);

}  // namespace standin
