// What both ODBC harnesses share: text helpers, reading diagnostics back, and
// a private unixODBC configuration that registers the built driver.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <odbcinst.h>

#include <string>
#include <vector>

namespace tarnell::test {

// SQL Server's code of datetimeoffset, as the catalog functions give it.
constexpr SQLSMALLINT kSSTimeStampOffset = -155;

// Test texts are ASCII: widen and narrow without a code page.
std::u16string Wide(std::string_view ascii);
std::string Narrow(std::u16string_view text);
inline SQLWCHAR* Sql(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }
// An integer attribute value as SQLSetEnvAttr, SQLSetConnectAttr and SQLSetStmtAttr take it.
inline SQLPOINTER Int(SQLLEN value) { return reinterpret_cast<SQLPOINTER>(value); }

struct TDiagRecord {
  std::string State;
  std::string Message;
  SQLINTEGER Native = 0;
};

using TGetDiagRecW = decltype(&::SQLGetDiagRecW);

// Every record of a handle, through the given SQLGetDiagRecW.
std::vector<TDiagRecord> ReadDiagnostics(TGetDiagRecW getDiagRec, SQLSMALLINT handleType, SQLHANDLE handle);

// The process's temporary directory with odbcinst.ini (the driver as "Tarnell", Threading = 0,
// DontDLClose = 1) and odbc.ini (data source "Tarnell" with `dataSourceKeys`,
// "key = value" lines); ODBCSYSINI and ODBCINI point at it while the object lives. A newer
// object rewrites both files; the directory goes with the last object.
class TOdbcConfig {
 public:
  explicit TOdbcConfig(const std::string& driverPath, const std::string& dataSourceKeys = "Server = 127.0.0.1\n");
  ~TOdbcConfig();
  TOdbcConfig(const TOdbcConfig&) = delete;
  TOdbcConfig& operator=(const TOdbcConfig&) = delete;
  const std::string& Directory() const { return FDirectory; }

 private:
  std::string FDirectory;
};

// Whether the environment leaves the driver's 8-bit text in UTF-8: the first
// of LC_ALL, LC_CTYPE and LANG that is set names no other character set.
bool LocaleIsUtf8();

// A test CA (ca.pem, ca.key) and a server certificate it signed for localhost
// and 127.0.0.1 (server.pem, server.key), made by the openssl command in `directory`.
bool MakeTestCertificates(const std::string& directory);

}  // namespace tarnell::test
