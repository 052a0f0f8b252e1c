// exit_app: a program that calls exit() while a call of its own, or a thread
// of the driver's, is inside the driver, as scripts, daemon threads and
// crashed pools do. The test (ExitTest.cpp) drives it over the control socket
// named by TARNELL_EXIT_CONTROL, one line at a time:
//   exit_app direct|dm <library> <connection string> fetch|connect|idle|reload on|off
// "direct" opens the driver's library itself, "dm" the Driver Manager's; the
// last argument is autocommit. The program says "ready" once set up (fetch
// and idle: connected); on "go" a worker thread runs its call (fetch: a
// statement on the open connection; connect: a connect, then the statement;
// idle: nothing, the driver's own threads work on); on "exit" the main
// thread calls exit(0). The worker reports "worker ok" or "worker <what
// went wrong>" whenever its call comes back. libexit_last.so, loaded before
// the driver, says "torn-down" once the exit freed what it frees, and waits
// for "done": the program opens it (TARNELL_EXIT_LAST) just before it exits,
// after the driver, so that its finaliser runs after the driver's and after
// those of the libraries the driver loaded. "fetch" runs its statement once
// before "ready" too, as a program that has been working a while has.
// "reload" connects, runs the statement and frees every handle (the Driver
// Manager then unloads the driver), does it again, and exits.
#include <dlfcn.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int Control = -1;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(Control, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(5);
}

std::string Hear() {
  std::string line;
  char c = 0;
  while (::read(Control, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The ODBC functions of the library opened: the driver's own or the Driver Manager's.
struct TApi {
  explicit TApi(const char* path) : Library(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!Library) {
      std::fprintf(stderr, "%s\n", dlerror());
      std::exit(3);
    }
  }
  template <class F>
  F Get(const char* name) const {
    void* address = dlsym(Library, name);
    if (!address) {
      std::fprintf(stderr, "missing %s\n", name);
      std::exit(3);
    }
    return reinterpret_cast<F>(address);
  }
  void* Library;
#define EXIT_APP_FUNCTION(name) decltype(&::name) name = Get<decltype(&::name)>(#name)
  EXIT_APP_FUNCTION(SQLAllocHandle);
  EXIT_APP_FUNCTION(SQLSetEnvAttr);
  EXIT_APP_FUNCTION(SQLSetConnectAttr);
  EXIT_APP_FUNCTION(SQLDriverConnect);
  EXIT_APP_FUNCTION(SQLExecDirect);
  EXIT_APP_FUNCTION(SQLFetch);
  EXIT_APP_FUNCTION(SQLGetData);
  EXIT_APP_FUNCTION(SQLMoreResults);
  EXIT_APP_FUNCTION(SQLEndTran);
  EXIT_APP_FUNCTION(SQLFreeHandle);
  EXIT_APP_FUNCTION(SQLDisconnect);
  EXIT_APP_FUNCTION(SQLGetDiagRec);
#undef EXIT_APP_FUNCTION
};

class TClient {
 public:
  TClient(const TApi& api, std::string connection, bool autocommit)
      : FApi(api), FConnection(std::move(connection)), FAutocommit(autocommit) {}

  std::string Connect() {
    if (!SQL_SUCCEEDED(FApi.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv))) return "no environment";
    FApi.SQLSetEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(FApi.SQLAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc))) return Failure("no connection", SQL_HANDLE_ENV, FEnv);
    const SQLULEN mode = FAutocommit ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
    FApi.SQLSetConnectAttr(FDbc, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(mode), 0);
    std::string text = FConnection;
    const SQLRETURN rc = FApi.SQLDriverConnect(FDbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                               nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    return SQL_SUCCEEDED(rc) ? "" : Failure("connect", SQL_HANDLE_DBC, FDbc);
  }

  // A statement of 8-bit and wide text, read as both, to the end of its results;
  // the transaction ended.
  std::string Run() {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(FApi.SQLAllocHandle(SQL_HANDLE_STMT, FDbc, &stmt))) return Failure("statement", SQL_HANDLE_DBC, FDbc);
    SQLCHAR sql[] = "SELECT 'left open' AS a, N'at exit' AS b";
    if (!SQL_SUCCEEDED(FApi.SQLExecDirect(stmt, sql, SQL_NTS))) return Failure("execute", SQL_HANDLE_STMT, stmt);
    std::string rows;
    while (FApi.SQLFetch(stmt) == SQL_SUCCESS) {
      char narrow[64] = {};
      SQLWCHAR wide[64] = {};
      SQLLEN length = 0;
      if (!SQL_SUCCEEDED(FApi.SQLGetData(stmt, 1, SQL_C_CHAR, narrow, sizeof narrow, &length)) ||
          !SQL_SUCCEEDED(FApi.SQLGetData(stmt, 2, SQL_C_WCHAR, wide, sizeof wide, &length)))
        return Failure("read", SQL_HANDLE_STMT, stmt);
      rows += narrow;
      rows += '|';
      for (const SQLWCHAR* c = wide; *c != 0; ++c) rows += static_cast<char>(*c);
    }
    if (rows != "left open|at exit") return "rows '" + rows + "'";
    if (FApi.SQLMoreResults(stmt) != SQL_NO_DATA) return "a result past the last";
    if (FApi.SQLFreeHandle(SQL_HANDLE_STMT, stmt) != SQL_SUCCESS) return "statement not freed";
    if (!FAutocommit && FApi.SQLEndTran(SQL_HANDLE_DBC, FDbc, SQL_COMMIT) != SQL_SUCCESS)
      return Failure("commit", SQL_HANDLE_DBC, FDbc);
    return "";
  }

  // The statement, then every handle freed.
  std::string RunAndFree() {
    if (std::string failure = Run(); !failure.empty()) return failure;
    if (FApi.SQLDisconnect(FDbc) != SQL_SUCCESS) return Failure("disconnect", SQL_HANDLE_DBC, FDbc);
    if (FApi.SQLFreeHandle(SQL_HANDLE_DBC, FDbc) != SQL_SUCCESS || FApi.SQLFreeHandle(SQL_HANDLE_ENV, FEnv) != SQL_SUCCESS)
      return "handles not freed";
    return "";
  }

 private:
  std::string Failure(const std::string& what, SQLSMALLINT type, SQLHANDLE handle) const {
    SQLCHAR state[6] = {}, message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    FApi.SQLGetDiagRec(type, handle, 1, state, &native, message, sizeof message, &length);
    return what + ": " + reinterpret_cast<char*>(state) + " " + reinterpret_cast<char*>(message);
  }

  const TApi& FApi;
  const std::string FConnection;
  const bool FAutocommit;
  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
};

std::string Outcome(const std::string& failure) { return failure.empty() ? "ok" : failure; }

// Opens libexit_last.so and hands it the control socket: from now on it is the
// library loaded last, whose finaliser runs after every other.
void OpenExitLast() {
  const char* path = std::getenv("TARNELL_EXIT_LAST");
  void* library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  void* control = library != nullptr ? dlsym(library, "ExitLastControl") : nullptr;
  if (control == nullptr) {
    std::fprintf(stderr, "cannot open libexit_last.so\n");
    std::_Exit(3);
  }
  reinterpret_cast<void (*)(int)>(control)(Control);
}

}  // namespace

int main(int argc, char** argv) {
  const char* control = std::getenv("TARNELL_EXIT_CONTROL");
  if (argc != 6 || control == nullptr) {
    std::fprintf(stderr, "usage: exit_app direct|dm <library> <connection string> fetch|connect|idle|reload on|off\n");
    return 2;
  }
  Control = std::atoi(control);
  const std::string action = argv[4];
  static const TApi* api = new TApi(argv[2]);  // the worker may use it after main's exit
  static TClient* client = new TClient(*api, argv[3], std::strcmp(argv[5], "on") == 0);

  if (action == "reload") {
    std::string failure = client->Connect();
    if (failure.empty()) failure = client->RunAndFree();
    if (failure.empty()) failure = client->Connect();
    if (failure.empty()) failure = client->RunAndFree();
    Say("worker " + Outcome(failure));
    OpenExitLast();
    return 0;
  }
  if (action != "connect") {
    std::string failure = client->Connect();
    if (failure.empty() && action == "fetch") failure = client->Run();
    if (!failure.empty()) {
      Say("worker " + failure);
      return 4;
    }
  }
  Say("ready");
  if (Hear() != "go") return 4;
  if (action != "idle") {
    std::thread([connect = action == "connect"] {
      std::string failure = connect ? client->Connect() : "";
      if (failure.empty()) failure = client->RunAndFree();
      Say("worker " + Outcome(failure));
    }).detach();
  }
  if (Hear() != "exit") return 4;
  OpenExitLast();
  std::exit(0);
}
