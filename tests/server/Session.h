// One client connection: PRELOGIN and LOGIN7, then SQL batches executed over
// SQLite until the client leaves. Batch execution lives in SessionBatch.cpp.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Catalog.h"
#include "CatalogProcedures.h"
#include "RpcRequest.h"
#include "SqlFunctions.h"
#include "SqlTokenizer.h"
#include "SqlTranslator.h"
#include "TdsChannel.h"
#include "TdsTokens.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tds {

class TdsTestServer;
class RawScript;

// An attention arrived while a request was running.
struct Cancelled {};

// An error of severity 20 or more was sent: the response ends and the server
// closes the connection, as SQL Server ends such a session.
struct SessionEnded {};

// RETURN ended a procedure or batch.
struct Returned {
  int32_t status = 0;
};

// An output parameter's value going back to the caller.
struct OutputValue {
  size_t param;  // index in the call
  SqlType type;  // the declared type
  Cell value;
};

class Session : public FunctionHost {
 public:
  Session(TdsTestServer& server, int fd, int spid);
  ~Session() override;
  void run();

  // Steps of the scripted (raw) mode.
  bool login();
  // Runs the channel's TLS start (inside PRELOGIN, or on the bare socket before it) with a
  // context of the configured certificate and logs the mode and version.
  void startTls(void (TdsChannel::*start)(SSL_CTX*), const std::string& mode);
  void serve();
  // MARS: requests come in SMP sessions, the login too when the client
  // opened a session before it.
  void serveMars(bool loginFirst);
  TdsChannel& channel() { return ch_; }
  // An entry of the request log under this session's spid.
  void log(const std::string& kind, const std::string& text);

  // FunctionHost
  Cell globalValue(const std::string& name) override;
  Cell scopeIdentity() override { return scopeIdentity_; }
  std::u16string databaseName() override { return Utf8(database_); }
  std::u16string userName() override { return u"dbo"; }
  std::u16string serverEdition() override;

 private:
  struct Variable {
    std::string name;  // lower case, with '@'
    SqlType type;
    Cell value;
    std::string table;  // a table-valued parameter: the temporary table holding its rows
  };
  // Runs with other variables in place of the session's, for its lifetime.
  struct VariableScope {
    std::vector<Variable>& session;
    std::vector<Variable>& other;
    VariableScope(std::vector<Variable>& s, std::vector<Variable>& o) : session(s), other(o) { session.swap(other); }
    ~VariableScope() { session.swap(other); }
    VariableScope(const VariableScope&) = delete;
    VariableScope& operator=(const VariableScope&) = delete;
  };
  struct PendingDone {
    bool set = false;
    uint16_t status = 0;
    uint16_t cmd = 0;
    uint64_t count = 0;
    uint8_t token = kTokDone;
  };
  // A parameter of a declaration list (sp_executesql, procedures).
  struct Declared {
    std::string name;     // lower case, with '@'
    std::string spelled;  // as written
    SqlType type;
    bool output = false;
    std::optional<Cell> fallback;
    std::string tableType;  // a table-valued parameter's type (READONLY)
  };
  struct Prepared {
    std::string declarations;
    std::string statement;
  };

  static std::u16string Utf8(const std::string& s);
  // Answers PRELOGIN; returns the encryption the two sides agreed on (0 login only, 1 whole session, 2 none).
  uint8_t sendPreloginResponse(const Message& m);
  bool handleLogin7(const Message& m);
  // Windows authentication: the NTLM exchange that follows a LOGIN7 with
  // integrated security. Answers whether the account was proven; `user`
  // gets the DOMAIN\user the client named.
  bool authenticateNtlm(const Message& login, std::string& user);
  void loginFailed(const std::string& user, int number, const std::string& message);
  void handleRequest(const Message& m);
  void runRequest(const Message& m);

  // Batch execution (SessionBatch.cpp).
  void runBatch(const std::u16string& text);
  void runStatements(const std::string& sql);
  void executeStatement(const Statement& st, size_t& index, const std::vector<Statement>& all);
  void runSql(const Statement& st);
  // SET NO_BROWSETABLE ON (SessionBrowse.cpp): the one table a SELECT reads.
  struct BrowseTable {
    std::vector<std::u16string> parts;  // the table's name as the statement writes it
    std::string table;
    std::string alias;                  // how the statement refers to it
    std::vector<std::string> key;       // its primary key
    size_t from = 0;                    // the FROM token
    size_t hidden = 0;                  // key columns appended to the select list
  };
  std::optional<BrowseTable> browseTable(const std::vector<SqlToken>& t);
  Translation withHiddenKeys(const std::vector<SqlToken>& t, Translation tr, BrowseTable& b);
  std::vector<ColumnOrigin> columnOrigins(sqlite3_stmt* stmt, const std::vector<ColumnInfo>& cols, const BrowseTable& b);
  void streamResult(sqlite3_stmt* stmt, int rc, const std::vector<SelectItem>& items, const BrowseTable* browse = nullptr);
  std::vector<ColumnInfo> resultColumns(sqlite3_stmt* stmt, int rc, const std::vector<SelectItem>& items);
  void assignSelect(const Statement& st);
  void declare(const Statement& st);
  void set(const Statement& st);
  void print(const Statement& st);
  void raiserror(const Statement& st);
  void throwError(const Statement& st);
  void waitfor(const Statement& st);
  void transaction(const Statement& st);
  void beginTransaction();
  void saveTransaction(const std::string& name);
  void commitTransaction();
  void rollbackTransaction(const std::string& savepoint);
  void handleTransactionManager(const Message& m, size_t start);
  bool checkDescriptor(const AllHeaders& h);
  void use(const Statement& st);
  bool condition(const Statement& st, size_t begin);
  Cell evaluate(const std::vector<SqlToken>& tokens, size_t begin, size_t end);
  sqlite3_stmt* prepare(const std::string& sql);
  void bindVariables(sqlite3_stmt* stmt);
  void exec(const std::string& sql);
  TranslateContext translateContext();

  // RPC requests (SessionRpc.cpp).
  void handleRpc(const Message& m, size_t start);
  void runCall(RpcCall& call);
  int32_t callProcedure(const RpcCall& call, std::vector<OutputValue>& outputs);
  int32_t executeSql(const RpcCall& call, const std::string& declarations, const std::string& statement,
                     size_t firstValue, bool isProcedure, std::vector<OutputValue>& outputs);
  const RpcParam& param(const RpcCall& call, size_t index, const char* name);
  std::vector<Declared> parseDeclarations(const std::string& declarations);
  // The declared parameters' variables, valued from the call's parameters from firstValue on
  // (declared and source: each declaration and the index of the parameter giving its value).
  std::vector<Variable> bindParameters(const RpcCall& call, const std::string& declarations, const std::string& statement,
                                       size_t firstValue, bool isProcedure, std::vector<Declared>& declared,
                                       std::vector<size_t>& source);
  Variable parameterVariable(const RpcCall& call, const std::string& declarations, const std::string& statement,
                             bool isProcedure, const Declared& declared, size_t source);
  // The stored procedures of a database, then the fixture ones it does not override.
  std::vector<ProcedureDef> procedures(sqlite3* db);
  // Catalog procedures (SessionCatalog.cpp).
  bool catalogProcedure(const RpcCall& call);
  std::vector<UndeclaredParameter> undeclaredParameters(const RpcCall& call);
  // Table types and table-valued parameters (SessionTableTypes.cpp).
  void createType(const Statement& st);
  void dropType(const Statement& st);
  std::string tableFromParameter(const Declared& d, const RpcParam* given);
  void dropTableVariables(const std::vector<Variable>& scope);
  // Server cursors (SessionCursor.cpp).
  struct CursorRow {
    int64_t key = 0;  // the base table's rowid
    std::vector<Cell> cells;
    bool missing = false;  // deleted since the keyset was built
  };
  struct ServerCursor {
    int32_t scroll = 0;       // the kind opened: one scroll option bit, with AUTO_CLOSE
    int32_t concurrency = 0;  // one concurrency option bit
    std::vector<Variable> vars;  // the statement's parameters
    std::string database;        // where it was opened
    std::string select;       // the statement in SQLite; with a base table, its rowid last
    std::string reread;       // one row of the base table by rowid (:key), whatever the WHERE says now
    std::string table;        // the base table of positioned changes; empty: none
    std::vector<std::u16string> tableParts;
    std::vector<ColumnInfo> cols;  // ROWSTAT last
    std::vector<ColumnOrigin> origins;
    std::vector<CursorRow> rows;   // static: the rows; keyset: the keys
    int64_t first = 0;             // the fetch buffer's first row (1-based); 0: before the first row
    std::vector<CursorRow> buffer;
  };
  struct PreparedCursor {
    std::string declarations, statement;
    int32_t scroll = 0, concurrency = 0;
  };
  struct CursorOptions {
    int32_t scroll = 0, concurrency = 0, rowcount = 0;
  };
  bool cursorProcedure(const RpcCall& call, int32_t& status, std::vector<OutputValue>& outputs);
  int32_t openCursor(const RpcCall& call, const std::string& declarations, const std::string& statement,
                     size_t firstValue, CursorOptions& options, int32_t& status);
  ServerCursor& cursor(const RpcCall& call, size_t index);
  std::vector<CursorRow> cursorRows(ServerCursor& c, const std::string& sql, const Cell* key);
  CursorRow rereadRow(ServerCursor& c, int64_t key);
  void sendCursorRows(const ServerCursor& c, const std::vector<CursorRow>& rows, bool withRows);
  int32_t fetchCursor(int32_t handle, int32_t type, int32_t& rownum, int32_t& nrows);
  void positionedChange(const RpcCall& call);
  void runWithVariables(std::vector<Variable>& scope, const std::string& tsql);

  // Procedures in batches (SessionRpc.cpp).
  bool createProcedure(const std::vector<SqlToken>& t, const std::string& sql);
  void execStatement(const Statement& st);
  void returnStatement(const Statement& st);
  void dropProcedure(const Statement& st);

  // Response assembly.
  TokenWriter tokens() { return TokenWriter(ch_.out(), version_); }
  void beforeToken();
  void done(uint16_t status, uint16_t cmd, uint64_t count);
  void info(int number, const std::string& text, uint8_t state = 1, uint8_t severity = 0, int line = 1);
  void error(const SqlError& e, int line);
  void finishResponse(bool cancelled);
  void rowProduced();

  sqlite3* db();
  sqlite3* openDatabase(const std::string& name);
  void resetSession();

  TdsTestServer& server_;
  bool mars_ = false;          // the PRELOGIN agreed to MARS
  bool smpBeforeLogin_ = false;  // the client's SMP began before its LOGIN7
  TdsChannel ch_;
  int spid_;
  uint32_t version_ = kTds74;
  std::string user_, loginDatabase_, database_, appName_;
  std::map<std::string, sqlite3*> dbs_;
  std::vector<Variable> vars_;
  PendingDone pending_;
  uint8_t statementDone_ = kTokDone;  // DONEINPROC inside procedures
  std::map<int32_t, Prepared> prepared_;
  std::map<int32_t, ServerCursor> cursors_;
  std::map<int32_t, PreparedCursor> preparedCursors_;
  int32_t nextCursor_ = 180150003;
  int32_t nextHandle_ = 1;
  int nextTableVariable_ = 1;
  bool nocount_ = false;
  bool browseMode_ = false;  // SET NO_BROWSETABLE
  std::string identityInsertTable_;  // SET IDENTITY_INSERT ... ON: at most one table per session
  bool xactAbort_ = false;   // SET XACT_ABORT
  static constexpr int kDefaultLockTimeout = 10000;
  int lockTimeout_ = kDefaultLockTimeout;  // SET LOCK_TIMEOUT, in milliseconds
  int64_t lockTimeoutSet_ = -1;            // @@LOCK_TIMEOUT: as set, -1 for the default wait
  bool odbcLogin_ = false;                 // LOGIN7's fODBC: ANSI_DEFAULTS, so quoted identifiers on
  bool quotedIdentifier_ = false;          // SET QUOTED_IDENTIFIER
  int64_t rowcount_ = 0;
  int lastError_ = 0;
  Cell identity_, scopeIdentity_;
  int tranCount_ = 0;
  int isolation_ = 2;  // read committed; SQLite itself is always serializable
  // A transaction at read committed or below opens its SQLite transaction at
  // its first change: until then each read ends its own, so the session
  // holds no read lock another session's change would wait for, as SQL
  // Server's read committed holds none past the read.
  bool sqliteTxnOpen_ = false;
  void openSqliteTransaction();
  uint64_t tranId_ = 0;
  std::set<std::string> savepoints_;
  int skipNext_ = 0;        // IF: statements to skip (a BEGIN ... END counts as one)
  std::optional<bool> lastIf_;
};

}  // namespace tds
