// SQL Server's database types (provider 300), their names in the type-info
// registry, the one converter manager that serves every SQL Server connection
// of the process (the general matrix, fetch converters of the SQL Server types
// and the xml pairs) and the mapping-rule list of SQL Server connections.
#pragma once

#include <cstdint>

#include "convert/ConverterManager.h"
#include "convert/MapRules.h"
#include "core/KdModules.h"

namespace tarnell {

// SQL Server database type codes. Numeric columns carry msDecimal as well.
constexpr uint16_t msBit = 301;
constexpr uint16_t msTinyint = 302;
constexpr uint16_t msSmallint = 303;
constexpr uint16_t msInt = 304;
constexpr uint16_t msBigint = 305;
constexpr uint16_t msDecimal = 306;
constexpr uint16_t msSmallmoney = 307;
constexpr uint16_t msMoney = 308;
constexpr uint16_t msFloat = 309;
constexpr uint16_t msReal = 310;
constexpr uint16_t msDatetime = 311;
constexpr uint16_t msSmalldatetime = 312;
constexpr uint16_t msDate = 313;
constexpr uint16_t msTime = 314;
constexpr uint16_t msDatetime2 = 315;
constexpr uint16_t msDatetimeoffset = 316;
constexpr uint16_t msChar = 317;
constexpr uint16_t msVarchar = 318;
constexpr uint16_t msText = 319;
constexpr uint16_t msNChar = 320;
constexpr uint16_t msNVarchar = 321;
constexpr uint16_t msNText = 322;
constexpr uint16_t msBinary = 323;
constexpr uint16_t msVarbinary = 324;
constexpr uint16_t msImage = 325;
constexpr uint16_t msTimestamp = 326;
constexpr uint16_t msUniqueIdentifier = 327;
constexpr uint16_t msSqlVariant = 328;
constexpr uint16_t msXml = 329;

class TMSConverterManager : public TConverterManager {
 public:
  // The general matrix, then the fetch converters, the xml pairs and the
  // pairs from time stamps with offset.
  TMSConverterManager();

  WideString DefaultDateFormat() const override;      // "yyyy-mm-dd"
  WideString DefaultTimeFormat() const override;      // "hh:mm:ss.zzz"
  WideString DefaultDateTimeFormat() const override;  // "yyyy-mm-dd hh:mm:ss.zzz"
  int32_t GetDBProvider() const override;             // 300

  // The SQL Server type of an OLE DB column (type code, column flags,
  // length); 0 for a type code it does not know.
  static uint16_t GetDBType(uint16_t sqlType, uint32_t flags, int64_t length);
};

// The mapping rules of SQL Server connections and record sets.
class TMSMapRules : public TKdMapRules {
 public:
  TConverterManager& GetConverterManager() const override;
};

// The process's SQL Server converter manager; the ODBC layer adds its pairs
// to it once during start-up, before first use.
TMSConverterManager& MSConverterManager();

// Registers the SQL Server type names and creates the manager.
extern const TModuleInfo kMSDataTypeMapModule;

}  // namespace tarnell
