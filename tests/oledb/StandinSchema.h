// The stand-in provider's schema rowsets and procedures: the OLE DB schema
// rowsets a session answers (catalogs, schemata, tables, columns, indexes,
// table constraints, procedures and their parameters), read from the SQLite
// database's schema through the TDS test server's catalog procedures, and
// CREATE PROCEDURE, which records a procedure in that catalog.
#pragma once

#include <string>
#include <vector>

#include "SqlTokenizer.h"
#include "StandinRowset.h"

struct sqlite3;

namespace standin {

// The schema rowset `schema` under `restrictions` (empty text: none); false
// when the stand-in has no such schema rowset.
bool SchemaRowset(sqlite3* db, const GUID& schema, const std::vector<std::u16string>& restrictions,
                  TStandinResult& result);

// The parameters rowset of procedure `name` (every procedure when empty) in
// `catalog` and `schema`: from the list a test gave the stand-in
// (TStandinControl::ProcedureParameters), else from the database's catalog.
TStandinResult ProcedureParameters(sqlite3* db, const std::u16string& catalog, const std::u16string& schema,
                                   const std::u16string& name, const std::u16string& parameter);

// "CREATE PROC[EDURE] name @a type [= default] [OUTPUT], ... AS body" of the
// batch `source`: the procedure recorded; false for any other statement.
bool DefineProcedure(sqlite3* db, const std::string& source, const std::vector<tds::SqlToken>& statement);

}  // namespace standin
