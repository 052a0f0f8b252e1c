/*
 * Tries out a connection string by making a real connection and closing it at once, then reports
 * the outcome as a flag and a text. The ODBC Driver Manager is loaded at run time, and its
 * functions are looked up by name. A single-use object allocates the environment and connection
 * handles, connects and disconnects; a failing step throws with the diagnostic text. The entry
 * point turns exceptions into a failed result, after unwinding has freed the handles and closed
 * the library.
 */
#include "setup/ConnectionTest.h"

#include <dlfcn.h>

#include "core/KdExceptions.h"
#include "core/KdStrings.h"
#include "odbc/ODBCHeaders.h"

namespace tarnell {

namespace {

constexpr SQLSMALLINT MessageCapacity = 8192;
constexpr SQLULEN LoginTimeout = 15;

// The Driver Manager's functions, bound by name as the test needs them.
class TDriverManager {
 public:
  // A throw here means the destructor won't run, so there is never a null library to close.
  explicit TDriverManager(const std::string& library) : FName(library) {
    FLibrary = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (FLibrary == nullptr) throw Exception("Can not load " + library + " library");
  }
  ~TDriverManager() {
    if (FLibrary != nullptr) dlclose(FLibrary);
  }
  TDriverManager(const TDriverManager&) = delete;
  TDriverManager& operator=(const TDriverManager&) = delete;

  // `symbol` looked up; `shown` is the name a failure quotes.
  template <class F>
  F Bind(const char* symbol, const char* shown) const {
    void* address = dlsym(FLibrary, symbol);
    if (address == nullptr) throw Exception(std::string("API method ") + shown + " is not linked");
    return reinterpret_cast<F>(address);
  }

 private:
  std::string FName;
  void* FLibrary = nullptr;
};

class TConnectionTest {
 public:
  explicit TConnectionTest(const std::string& library) : FManager(library) {
    FGetDiagRec = FManager.Bind<decltype(&::SQLGetDiagRecW)>("SQLGetDiagRecW", "SQLGetDiagRec");
    FFreeHandle = FManager.Bind<decltype(&::SQLFreeHandle)>("SQLFreeHandle", "SQLFreeHandle");
    FAllocHandle = FManager.Bind<decltype(&::SQLAllocHandle)>("SQLAllocHandle", "SQLAllocHandle");
  }
  // The connection handle goes first because ODBC won't free an environment that still has
  // connections. The library is still loaded here: FManager is destroyed after this body.
  ~TConnectionTest() {
    if (FDbc != SQL_NULL_HDBC) FFreeHandle(SQL_HANDLE_DBC, FDbc);
    if (FEnv != SQL_NULL_HENV) FFreeHandle(SQL_HANDLE_ENV, FEnv);
  }
  TConnectionTest(const TConnectionTest&) = delete;
  TConnectionTest& operator=(const TConnectionTest&) = delete;

  void Run(const WideString& connectionString) {
    Check(FAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &FEnv));
    auto setEnvAttr = FManager.Bind<decltype(&::SQLSetEnvAttr)>("SQLSetEnvAttr", "SQLSetEnvAttr");
    // ODBC requires the version to be set before a connection handle is allocated. The integer
    // travels in the pointer argument itself.
    Check(setEnvAttr(FEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0));
    Check(FAllocHandle(SQL_HANDLE_DBC, FEnv, &FDbc));
    auto setConnectAttr = FManager.Bind<decltype(&::SQLSetConnectAttrW)>("SQLSetConnectAttrW", "SQLSetConnectAttrW");
    Check(setConnectAttr(FDbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(LoginTimeout), 0));
    // Bound before connecting, so a missing SQLDisconnect throws while no connection is open.
    auto disconnect = FManager.Bind<decltype(&::SQLDisconnect)>("SQLDisconnect", "SQLDisconnect");
    auto driverConnect = FManager.Bind<decltype(&::SQLDriverConnectW)>("SQLDriverConnectW", "SQLDriverConnectW");
    // A mutable copy, as SQLDriverConnectW takes a non-const pointer.
    WideString text = connectionString;
    SQLSMALLINT outLength = 0;
    Check(driverConnect(FDbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), static_cast<SQLSMALLINT>(text.size()),
                        nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT));
    disconnect(FDbc);
  }

 private:
  // A failing return code raises the first diagnostic of the connection,
  // else of the environment, else "Unknown error.".
  void Check(SQLRETURN rc) {
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) return;
    WideString message;
    // Before the connection handle exists FDbc is null, its lookup fails and the environment's
    // diagnostic is used.
    if (!FirstDiagnostic(SQL_HANDLE_DBC, FDbc, message) && !FirstDiagnostic(SQL_HANDLE_ENV, FEnv, message))
      message = u"Unknown error.";
    throw Exception(message);
  }

  bool FirstDiagnostic(SQLSMALLINT type, SQLHANDLE handle, WideString& message) {
    // Five SQLSTATE characters and the terminator.
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    WideString text(MessageCapacity, u'\0');
    SQLSMALLINT length = 0;
    const SQLRETURN rc = FGetDiagRec(type, handle, 1, state, &native, reinterpret_cast<SQLWCHAR*>(text.data()),
                                     MessageCapacity, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) return false;
    // The length returned is that of the full message, even when truncated. A length of 9000 is
    // cut to 8191, leaving out the terminator; a negative one gives an empty text.
    text.resize(std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), MessageCapacity - 1));
    message = std::move(text);
    return true;
  }

  TDriverManager FManager;
  decltype(&::SQLGetDiagRecW) FGetDiagRec = nullptr;
  decltype(&::SQLFreeHandle) FFreeHandle = nullptr;
  decltype(&::SQLAllocHandle) FAllocHandle = nullptr;
  SQLHENV FEnv = SQL_NULL_HENV;
  SQLHDBC FDbc = SQL_NULL_HDBC;
};

}  // namespace

TConnectionTestResult TestConnectionThroughDriverManager(const WideString& connectionString,
                                                        const std::string& library) {
  try {
    // The temporary is destroyed at the end of this statement, so clean-up precedes the success
    // result.
    TConnectionTest(library).Run(connectionString);
    return {true, u"Connection successful"};
  } catch (const Exception& e) {
    return {false, e.Message()};
  } catch (const std::exception& e) {
    return {false, Utf8ToUtf16(e.what())};
  }
}

}  // namespace tarnell
