// Data sources of the ODBC configuration (odbc.ini as the installer library
// presents it): read a DSN's keys as a connection string, find a DSN by name,
// and create, check, write and remove DSNs. The installer library is unixODBC's
// libodbcinst, loaded by name at first use so the driver does not link against it.
//
// The file holds text in the locale's character set, and the store goes
// through the installer's 8-bit functions with text in the ANSI code page:
// unixODBC's UTF-16 forms widen and narrow every byte on its own, which turns
// anything beyond ASCII into other characters both ways.
#pragma once

#include <mutex>
#include <optional>

#include "core/KdStrings.h"
#include "odbc/ODBCHeaders.h"

namespace tarnell {

class TODBCDSN {
 public:
  TODBCDSN() = default;
  ~TODBCDSN();
  TODBCDSN(const TODBCDSN&) = delete;
  TODBCDSN& operator=(const TODBCDSN&) = delete;

  // The library to load; set before the first use (tests point it elsewhere).
  const std::string& ConfigLibraryName() const { return FConfigLibraryName; }
  void SetConfigLibraryName(std::string value) { FConfigLibraryName = std::move(value); }
  void* ConfigLibrary() const { return FConfigLibrary; }

  // The DSN's keys other than DRIVER as "key=value;" pairs, values brace-quoted
  // where they could be misread. True also for a missing or empty DSN; False
  // when the installer library or its function is missing.
  bool GetDSNConnectionString(const WideString& dsn, WideString& connectionString);
  // The data source of that name, found as the installer finds one (without
  // regard to case): its name as the file has it and its Driver value. None
  // also when the installer library or its function is missing.
  struct TStoredDSN {
    WideString Name;
    WideString Driver;
  };
  std::optional<TStoredDSN> FindDSN(const WideString& dsn);
  // FindDSN among the system data sources alone, whatever the installer's configuration
  // mode (a user request's mode sees only the user's file): the read runs in the system
  // mode, and the caller's mode is set back.
  std::optional<TStoredDSN> FindSystemDSN(const WideString& dsn);
  // The library a data source's Driver value names: the library of the
  // driver registered under that name in odbcinst.ini, else the value itself
  // (a library's path).
  WideString DriverLibrary(const WideString& driver);
  bool CreateDSN(const WideString& dsn, const WideString& driver);
  bool RemoveDSN(const WideString& dsn);
  bool CheckDSN(const WideString& dsn);
  bool SetDSNConnectionString(const WideString& dsn, const WideString& name, const WideString& value);

 private:
  // Loads the library when none is loaded yet; a failed load is tried again next time.
  // The connections of one environment may connect on several threads at once.
  bool InitConfigLibrary();
  // One profile read of `file` (odbc.ini or odbcinst.ini) into a buffer that grows until the
  // answer fits; the bytes as the file has them. A null key reads the section's key names,
  // a null section too the file's section names.
  std::string ReadProfileString(const char* section, const char* key, const char* file = "odbc.ini");
  // The key names of a data source's section, each ended by a zero byte: read once and
  // remembered, process-wide, for as long as the installer's mode and its odbc.ini files
  // stay as they were. The installer caches an answer to a named read, but saves one to a
  // list read without ever finding it again: read at every connect, the lists piled up.
  std::string SectionKeyNames(const std::string& section);

  std::mutex FLock;  // guards the loading: the library and its functions are set together
  void* FConfigLibrary = nullptr;
  std::string FConfigLibraryName = "libodbcinst.so.2";
  decltype(&::SQLWriteDSNToIni) FSQLWriteDSNToIni = nullptr;
  decltype(&::SQLRemoveDSNFromIni) FSQLRemoveDSNFromIni = nullptr;
  decltype(&::SQLValidDSN) FSQLValidDSN = nullptr;
  decltype(&::SQLWritePrivateProfileString) FSQLWritePrivateProfileString = nullptr;
  decltype(&::SQLGetPrivateProfileString) FSQLGetPrivateProfileString = nullptr;
  decltype(&::SQLGetConfigMode) FSQLGetConfigMode = nullptr;
  decltype(&::SQLSetConfigMode) FSQLSetConfigMode = nullptr;
  // unixODBC's own: the user's and the system's odbc.ini path (verify: create the file).
  BOOL (*FUserIniPath)(char* path, BOOL verify) = nullptr;
  BOOL (*FSystemIniPath)(char* path, BOOL verify) = nullptr;
};

}  // namespace tarnell
