/*
 * Supports ODBC tests with text conversion, diagnostic reading, a throwaway unixODBC configuration
 * and certificates. A TOdbcConfig writes its ini files before pointing the environment at them, so
 * it has to exist before the driver manager first looks up its configuration. Its objects share
 * one directory per process, named by process id, and a live count decides when that directory is
 * removed.
 */
#include "odbc/OdbcTestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tarnell::test {

std::u16string Wide(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::vector<TDiagRecord> ReadDiagnostics(TGetDiagRecW getDiagRec, SQLSMALLINT handleType, SQLHANDLE handle) {
  std::vector<TDiagRecord> records;
  // Record numbers start at 1; the first call that yields no record, whether SQL_NO_DATA or an
  // error, ends the loop.
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLWCHAR state[6] = {};
    SQLWCHAR message[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // The size counts characters, not bytes. A longer message is cut and returns
    // SQL_SUCCESS_WITH_INFO, so its record is still kept.
    SQLRETURN rc = getDiagRec(handleType, handle, rec, state, &native, message, 1024, &length);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    records.push_back(
        {Narrow(reinterpret_cast<char16_t*>(state)), Narrow(reinterpret_cast<char16_t*>(message)), native});
  }
  return records;
}

namespace {
// unixODBC reads ODBCSYSINI once and keeps that directory for the rest of the process, so
// every configuration of a process writes the same directory; it goes with the last one.
int LiveConfigs = 0;
}  // namespace

TOdbcConfig::TOdbcConfig(const std::string& driverPath, const std::string& dataSourceKeys)
    : FDirectory((std::filesystem::temp_directory_path() / ("tarnell-odbc-" + std::to_string(getpid()))).string()) {
  std::filesystem::create_directories(FDirectory);
  ++LiveConfigs;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // environment names it.
  std::ofstream(FDirectory + "/odbcinst.ini") << "[Tarnell]\n"
                                              << "Description = Tarnell ODBC driver for SQL Server\n"
                                              << "Driver = " << driverPath << "\n"
                                              << "Threading = 0\n"
                                              << "DontDLClose = 1\n";
  std::ofstream(FDirectory + "/odbc.ini") << "[Tarnell]\n"
                                          << "Description = Tarnell test data source\n"
                                          << "Driver = Tarnell\n"
                                          << dataSourceKeys;
  setenv("ODBCSYSINI", FDirectory.c_str(), 1);
  setenv("ODBCINI", (FDirectory + "/odbc.ini").c_str(), 1);
}

TOdbcConfig::~TOdbcConfig() {
  if (--LiveConfigs > 0) return;
  // With an error code, a failed removal is not thrown out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(FDirectory, ignored);
}

bool LocaleIsUtf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, and the next one decides.
    if (value == nullptr || *value == 0) continue;
    const std::string locale(value);
    const size_t dot = locale.find('.');
    if (dot == std::string::npos) return true;
    std::string charset;  // lower case, without '-' and '_'
    // For "de_DE.UTF-8@euro" the dot is at 5 and '@' at 11, so five characters, "UTF-8", become
    // "utf8". Without '@' the length is huge and substr stops at the end.
    for (const char ch : locale.substr(dot + 1, locale.find('@') - dot - 1))
      if (ch != '-' && ch != '_') charset += ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
    return charset == "utf8";
  }
  return true;
}

bool MakeTestCertificates(const std::string& directory) {
  const std::string script =
      "cd " + directory + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout ca.key"
      " -out ca.pem && openssl req -newkey rsa:2048 -nodes -subj /CN=server -keyout server.key -out server.csr"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext"
      " -out server.pem";
  // The parentheses make the redirection cover every command; the && chain gives 0 only if all of
  // them succeed.
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace tarnell::test
