// The stand-in provider's changeable rowsets: a base table opened through
// IOpenRowset or a writable keyset or dynamic cursor, whose changes wait for
// IRowsetUpdate::Update and then go to the SQLite table (by rowid; in the
// session's transaction, if one is open), and the rowset of a table-valued parameter,
// which collects the rows inserted into it. Every change is logged
// ("SetData 2 [3]", "InsertRow [1, 2] 5 'x'", "DeleteRows 2", "Update 2",
// "Undo 2") for the tests to read back.
#pragma once

#include <string>
#include <vector>

#include "SqlTokenizer.h"
#include "StandinRowset.h"

struct sqlite3;

namespace standin {

// The table `name` of the database `db` of `session` (kept alive by the rowset) as a rowset with
// IRowsetChange and IRowsetUpdate; asked to fetch backwards, it moves both ways through its
// position (GetNextRows with a negative offset or count). `maxOpenRows` (DBPROP_MAXOPENROWS,
// 0 for none) limits the row handles held at once.
HRESULT OpenTableRowset(IUnknown* session, sqlite3* db, const std::u16string& name, bool fetchBackwards,
                        int32_t maxOpenRows, const IID& iid, IUnknown** rowset);
// An empty rowset of table type `name` ("[schema.]type") whose rows are inserted by the consumer.
HRESULT OpenTableTypeRowset(IUnknown* session, sqlite3* db, const std::u16string& name, const IID& iid,
                            IUnknown** rowset);
// The rowset of a server cursor over `result`. A keyset or dynamic one asked
// to be `changeable` whose columns come from one table with its whole
// primary key among them takes changes as a base table's rowset does
// (written to the table by rowid); any other is read-only.
TStandinRowset* NewCursorRowset(TStandinResult result, TStandinCursor cursor, bool changeable, IUnknown* session,
                                sqlite3* db);
// The rows a table-valued parameter's rowset holds, for the command that receives it; false for another object.
bool TableTypeRows(IUnknown* rowset, TStandinResult& rows);

// "CREATE TYPE [schema.]name AS TABLE (columns)": the type recorded; false for any other statement.
bool DefineTableType(sqlite3* db, const std::string& source, const std::vector<tds::SqlToken>& statement);

}  // namespace standin
