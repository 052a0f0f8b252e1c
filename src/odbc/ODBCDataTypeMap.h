// The converter pairs of the ODBC structures on a converter manager: every
// pair between an ODBC structure code (151-156, 160-172) and an internal type
// or another structure code that the driver converts, with the
// TSQLODBCDataConverters functions named after the pair. The driver adds them
// once, at start-up, to the SQL Server converter manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "convert/DataTypes.h"

namespace tarnell {

class TConverterManager;

class TSQLODBCConverterManager {
 public:
  TSQLODBCConverterManager() = delete;
  // Adds the 793 pairs. Get of a pair (S, D) is "<name of S>To<name of D>",
  // Put the reverse; the pairs with dtBCD or dtFMTBCD carry
  // TSizeConverters::Size0 as length and scale calculators, except those
  // from a decimal to the bit.
  static void AddSQLODBCConvertersTo(TConverterManager& converterManager);
};

// A type's name in converter names: "Interval" for the interval codes,
// "Numeric" for both numeric codes, "Bit", "ODBCDate", "ODBCTime",
// "ODBCGuid", "Float" for dtCurrency, else the internal type's own name.
std::string ODBCConverterTypeName(uint16_t dataType);
// The TSQLODBCDataConverters converter of that name; null when none.
TConvertProcedure FindODBCDataConverter(std::string_view name);

}  // namespace tarnell
