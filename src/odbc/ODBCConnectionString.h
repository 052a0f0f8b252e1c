// The ODBC keywords of a connection string (driver, data source, file data
// source, save file and the connection's own options), and the sorting of an
// incoming SQLDriverConnectW text into those targets and the remaining pairs.
#pragma once

#include <vector>

#include "core/KdConnectionString.h"

namespace tarnell {

// Codes of the options the ODBC connection keeps itself.
inline constexpr int propODBCDriver = 10001;
inline constexpr int propODBCDSN = 10002;
inline constexpr int propODBCFileDSN = 10003;
inline constexpr int propODBCSaveFile = 10004;
inline constexpr int propODBCConnectionString = 10005;
inline constexpr int propODBCDescription = 10006;
inline constexpr int propODBCAllowNullStringsInMetadata = 10008;
inline constexpr int propODBCEmptyStringsAsNullInMetadata = 10009;
inline constexpr int propODBCRegionalNumberSettings = 10010;
inline constexpr int propODBCRegionalDateTimeSettings = 10011;
inline constexpr int propODBCStringTypes = 10014;

// What DetectConnectionStringType found in a text.
struct TODBCConnectionTargets {
  WideString Driver;
  WideString DSN;
  WideString FileDSN;
  WideString SaveFile;
  // The other pairs in text order; DRIVER stays, DSN/FILEDSN/SAVEFILE and
  // empty values go. Values that could be misread are brace-quoted. Wiped
  // when the targets go: it holds the password.
  WideString OutConnectionString;

  ~TODBCConnectionTargets();
};

class TODBCConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  using TConnectionStringBuilder::TConnectionStringBuilder;

  // The keywords of the last applied text that neither table knows, as
  // written there (reported as a warning naming them).
  const std::vector<WideString>& UnknownParams() const { return FUnknownParams; }
  TODBCConnectionTargets DetectConnectionStringType(WideStringView inConnectionString) const;
  // The settings as SQLDriverConnectW hands them back: the builder's text with
  // the password under ODBC's own keyword PWD, the one the Driver Manager
  // knows as a secret (it leaves it out of the file data source SAVEFILE writes),
  // and without the other secrets, which no Driver Manager knows as such.
  WideString OutConnectionString();

 protected:
  void DefineParams() override;
  void ApplyConnectionText(WideStringView text) override;
  // Every keyword is taken: an unknown one never fails the connection.
  bool ReadUnknownParam(WideStringView name, WideStringView value) override;

 private:
  // The text with the pairs that give a non-text keyword no value left out.
  WideString WithoutBlankSettings(WideStringView text) const;

  std::vector<WideString> FUnknownParams;
};

}  // namespace tarnell
