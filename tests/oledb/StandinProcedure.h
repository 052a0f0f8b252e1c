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
// (the return value, when the call has one, first: set to 0); false, with
// nothing run, when no procedure of that name was created on the database
// (its parameters may still be known to the schema rowsets). Errors of the
// body are tds::SqlError.
bool RunProcedure(TStandinDatabase& db, const std::u16string& callText, std::vector<TStandinParam>& values,
                  std::vector<TStandinResult>& results);

}  // namespace standin
