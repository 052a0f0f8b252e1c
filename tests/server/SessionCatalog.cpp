// Catalog procedure calls of a session: the database a prefix names
// ("[db]..sp_tables", "db.sys.sp_columns"), the procedures' parameters, and the
// result sent as one result set of the procedure.
#include "CatalogProcedures.h"
#include "Session.h"
#include "TdsTestServer.h"

namespace tds {

bool Session::catalogProcedure(const RpcCall& call) {
  ProcedureName name = SplitProcedureName(call.name);
  if (name.name.rfind("sp_", 0) != 0) return false;
  CatalogScope scope;
  scope.database = database_;
  if (!name.database.empty()) {
    if (!server_.hasDatabase(name.database))
      throw SqlError(911, 16, "Database '" + name.database + "' does not exist. Make sure that the name is entered correctly.");
    scope.database = server_.canonicalDatabaseName(name.database);
  }
  scope.db = openDatabase(scope.database);
  for (const DatabaseSpec& d : server_.config().databases) scope.databases.push_back(d.name);
  scope.open = [this](const std::string& database) { return openDatabase(database); };
  scope.procedures = [this, db = scope.db] {
    std::vector<ProcedureInfo> out;
    for (const ProcedureDef& def : procedures(db)) {
      ProcedureInfo info{def.name, {}};
      for (const Declared& d : parseDeclarations(def.parameters)) info.params.push_back({d.spelled, d.type, d.output});
      out.push_back(std::move(info));
    }
    return out;
  };
  std::optional<ResultSet> result = RunCatalogProcedure(name.name, call, scope);
  if (!result) return false;
  beforeToken();
  tokens().colMetadata(result->columns);
  for (const auto& row : result->rows) {
    tokens().row(result->columns, row);
    rowProduced();
  }
  done(kDoneCount, kCmdSelect, result->rows.size());
  return true;
}

}  // namespace tds
