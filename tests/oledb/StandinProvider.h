// A stand-in OLE DB provider for SQL Server, for the OLE DB family's tests.
// It registers itself in the COM-like layer's class table under the SQL
// Server providers' class identifiers and runs T-SQL on a SQLite database
// through the TDS test server's translator, so changes persist and rows are
// real. Tests steer it through TStandinControl: refuse a property, fail a
// call with SQL Server error records, report given server facts; it logs
// every call it receives for the tests to read back.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/OleDb.h"

namespace standin {

using namespace tarnell::com;

// One SQL Server message a failure carries.
struct TServerMessage {
  TServerMessage(std::u16string text, int32_t number = 50000, uint8_t state = 1, uint8_t severity = 16,
                 uint16_t line = 1, std::u16string server = u"standin", std::u16string procedure = {})
      : Text(std::move(text)),
        Number(number),
        State(state),
        Severity(severity),
        Line(line),
        Server(std::move(server)),
        Procedure(std::move(procedure)) {}
  std::u16string Text;
  int32_t Number = 50000;
  uint8_t State = 1;
  uint8_t Severity = 16;
  uint16_t Line = 1;
  std::u16string Server = u"standin";
  std::u16string Procedure;
};

// How a call fails: its result, the description of the error object (none:
// no error object), and the SQL Server records it carries.
struct TFailure {
  HRESULT Result = E_FAIL;
  bool WithErrorObject = true;
  std::u16string Description;
  std::vector<TServerMessage> Messages;
};

// One parameter of a procedure the stand-in's server knows of.
struct TProcedureParameter {
  TProcedureParameter(std::u16string catalog, std::u16string procedure, std::u16string schema, std::u16string name,
                      int16_t type, DBTYPE dataType = 3, std::u16string typeName = u"int", int32_t maxLength = -1,
                      bool hasDefault = false, std::u16string defaultValue = {})
      : Catalog(std::move(catalog)),
        Procedure(std::move(procedure)),
        Schema(std::move(schema)),
        Name(std::move(name)),
        Type(type),
        DataType(dataType),
        TypeName(std::move(typeName)),
        MaxLength(maxLength),
        HasDefault(hasDefault),
        Default(std::move(defaultValue)) {}
  std::u16string Catalog;
  std::u16string Procedure;
  std::u16string Schema;
  std::u16string Name;  // with its "@"
  int16_t Type;         // 1 input, 2 input-output, 4 return value
  DBTYPE DataType;
  std::u16string TypeName;
  int32_t MaxLength;  // -1: null
  bool HasDefault;
  std::u16string Default;
};

class TStandinControl {
 public:
  static TStandinControl& Instance();

  // Back to a fresh state with the database file `path`.
  void Reset(const std::string& databasePath);
  const std::string& DatabasePath() const { return FDatabasePath; }

  void Log(const std::string& entry);
  std::vector<std::string> TakeLog();
  bool Logged(const std::string& entry);

  // SetProperties marks the property refused (DBPROPSTATUS_NOTSUPPORTED).
  void RefuseProperty(const GUID& set, DBPROPID id);
  bool Refused(const GUID& set, DBPROPID id);
  // The next call of `method` ("Initialize", "StartTransaction", "Execute", ...) fails.
  void FailNext(const std::string& method, TFailure failure);
  // The failure planned for `method`, taken; false when none.
  bool TakeFailure(const std::string& method, TFailure& failure);

  // Server and provider facts the data source reports.
  std::u16string DbmsName = u"Microsoft SQL Server";
  std::u16string DbmsVersion = u"11.00.2100";
  std::u16string ProviderFriendlyName = u"SQL Server Native Client 11.0";
  std::u16string ProviderVersion = u"11.00.2100.60";
  std::u16string ProviderFileName = u"sqlncli11.dll";
  std::u16string CurrentCatalog = u"standin";
  std::u16string ServerEdition = u"Developer Edition (64-bit)";
  // The procedures' parameters (the procedure parameters schema rowset, SQL Azure's procedure).
  std::vector<TProcedureParameter> ProcedureParameters;
  // The server opens static and keyset cursors when asked (a dynamic cursor
  // comes back as a keyset one, with the warning that a property was not
  // set, unless DynamicCursors). Off: every server cursor comes back as a
  // default result set.
  bool ServerCursors = false;
  bool DynamicCursors = false;
  // With unique rows asked for, the last this many columns of a result
  // count as key columns the provider added (a SQL Server provider appends
  // the base table's key columns the select list lacks, marked hidden).
  size_t UniqueRowKeyColumns = 0;
  // The columns rowset as SQL Server Compact's: no base catalog or schema,
  // no key column marked (the consumer asks the server for them).
  bool CompactColumns = false;
  // A server cursor's rowset offers IRowsetLocate.
  bool RowsetLocate = true;
  // GetRowsAt refuses a start that an offset moves past the rows with
  // DB_E_BADSTARTPOSITION, as the version 7 providers do, instead of
  // obtaining no row with DB_S_ENDOFROWSET.
  bool BadStartPastTheRows = false;
  // How long a command takes to start its statement: a cancel meanwhile
  // finds no statement running and is lost.
  std::atomic<int> ExecuteStartDelayMs{0};
  // The isolation levels a transaction may start with.
  std::set<ISOLEVEL> IsolationLevels = {0x100, 0x1000, 0x10000, 0x100000};

 private:
  std::mutex FLock;
  std::string FDatabasePath;
  std::vector<std::string> FLog;
  std::set<std::pair<std::u16string, DBPROPID>> FRefused;
  std::map<std::string, TFailure> FFailures;
};

// Registers the stand-in under every SQL Server provider class identifier
// (or only under `classes` when given).
void RegisterStandinProvider(const std::vector<CLSID>& classes = {});
void RevokeStandinProvider();

struct TStandinResult;
// The parameters of `procedure` (in `catalog` and `schema`, any when empty) as a result.
TStandinResult ProcedureParameterRows(const std::u16string& catalog, const std::u16string& schema,
                                      const std::u16string& procedure);

// Leaves the failure's error object on the thread and answers its result.
HRESULT ReportFailure(const TFailure& failure, const IID& iid);

// The number of stand-in objects alive (data sources, sessions, commands, ...).
int LiveObjects();

}  // namespace standin
