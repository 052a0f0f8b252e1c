// The built driver loaded with dlopen, its exports called directly: the frame
// cases a Driver Manager would intercept before the driver saw them.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "odbc/OdbcTestSupport.h"

namespace tarnell::test {

// Loads the driver once and hands out its exports as typed function pointers. The library object
// owns the handle; the API struct borrows it and looks up its whole list while being constructed,
// so a missing export throws before a test makes a call. The library must outlive the struct and
// the pointers taken from it, since dlclose may unmap their code.
class TDriverLibrary {
 public:
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call; RTLD_LOCAL keeps the
  // driver's SQL names from satisfying references in libraries loaded afterwards.
  explicit TDriverLibrary(const std::string& path) : FHandle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    // Throwing here skips the destructor, so dlclose never gets a null handle.
    if (!FHandle) throw std::runtime_error(dlerror());
  }
  ~TDriverLibrary() { dlclose(FHandle); }
  // A copy would close the same handle twice.
  TDriverLibrary(const TDriverLibrary&) = delete;
  TDriverLibrary& operator=(const TDriverLibrary&) = delete;

  // Null when the name is not found, where Get throws.
  void* Symbol(const char* name) const { return dlsym(FHandle, name); }

  // The export `name` as a pointer of the ODBC prototype's type; throws when missing.
  template <class F>
  F Get(const char* name) const {
    void* address = Symbol(name);
    if (!address) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F>(address);
  }

 private:
  void* FHandle;
};

// The driver's exports under their ODBC names, typed by unixODBC's prototypes.
#define TARNELL_DRIVER_EXPORT(name) decltype(&::name) name = Library.Get<decltype(&::name)>(#name)

struct TDriverApi {
  explicit TDriverApi(const TDriverLibrary& library) : Library(library) {}
  // Stays ahead of the exports: members initialise in declaration order, and their initialisers
  // read it.
  const TDriverLibrary& Library;
  // Becomes a member SQLAllocHandle initialised by Get with "SQLAllocHandle"; the :: picks the
  // global prototype, which the member's own name hides.
  TARNELL_DRIVER_EXPORT(SQLAllocHandle);
  TARNELL_DRIVER_EXPORT(SQLFreeHandle);
  TARNELL_DRIVER_EXPORT(SQLGetFunctions);
  TARNELL_DRIVER_EXPORT(SQLGetDiagRecW);
  TARNELL_DRIVER_EXPORT(SQLGetDiagFieldW);
  TARNELL_DRIVER_EXPORT(SQLGetEnvAttr);
  TARNELL_DRIVER_EXPORT(SQLSetEnvAttr);
  TARNELL_DRIVER_EXPORT(SQLEndTran);
  TARNELL_DRIVER_EXPORT(SQLGetCursorNameW);
  TARNELL_DRIVER_EXPORT(SQLSetCursorNameW);
  TARNELL_DRIVER_EXPORT(SQLBulkOperations);
  TARNELL_DRIVER_EXPORT(ConfigDSNW);
  TARNELL_DRIVER_EXPORT(SQLGetInfoW);
  TARNELL_DRIVER_EXPORT(SQLGetConnectAttrW);
  TARNELL_DRIVER_EXPORT(SQLSetConnectAttrW);
  TARNELL_DRIVER_EXPORT(SQLConnectW);
  TARNELL_DRIVER_EXPORT(SQLDriverConnectW);
  TARNELL_DRIVER_EXPORT(SQLDisconnect);
  TARNELL_DRIVER_EXPORT(SQLNativeSqlW);
  TARNELL_DRIVER_EXPORT(SQLExecDirectW);
  TARNELL_DRIVER_EXPORT(SQLFetch);
  TARNELL_DRIVER_EXPORT(SQLGetData);
  TARNELL_DRIVER_EXPORT(SQLFreeStmt);
  TARNELL_DRIVER_EXPORT(SQLTablesW);
  TARNELL_DRIVER_EXPORT(SQLGetDescFieldW);
  TARNELL_DRIVER_EXPORT(SQLCopyDesc);
  TARNELL_DRIVER_EXPORT(SQLGetStmtAttrW);
  TARNELL_DRIVER_EXPORT(SQLPrepareW);
  TARNELL_DRIVER_EXPORT(SQLBindParameter);
  TARNELL_DRIVER_EXPORT(SQLExecute);
  TARNELL_DRIVER_EXPORT(SQLParamData);
  TARNELL_DRIVER_EXPORT(SQLPutData);
  TARNELL_DRIVER_EXPORT(SQLCancel);
  TARNELL_DRIVER_EXPORT(SQLCloseCursor);
  TARNELL_DRIVER_EXPORT(SQLRowCount);
  TARNELL_DRIVER_EXPORT(SQLMoreResults);
  TARNELL_DRIVER_EXPORT(SQLNumResultCols);
  TARNELL_DRIVER_EXPORT(SQLFetchScroll);
  TARNELL_DRIVER_EXPORT(SQLBindCol);
  TARNELL_DRIVER_EXPORT(SQLSetStmtAttrW);
};

#undef TARNELL_DRIVER_EXPORT

}  // namespace tarnell::test
