// Calls of the ODBC converters by name, through the ODBC catalogue (as the
// registration finds them), with the driver's modules started.
#pragma once

#include <memory>
#include <string_view>

#include "odbc/ODBCCommon.h"
#include "odbc/ODBCDataTypeMap.h"
#include "unit/convert/ConversionCall.h"
#include "unit/odbc/ODBCTestHandles.h"

// The ODBC structures are global types: their comparisons live beside them.
inline bool operator==(const SQL_DATE_STRUCT& a, const SQL_DATE_STRUCT& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}
inline bool operator==(const SQL_TIME_STRUCT& a, const SQL_TIME_STRUCT& b) {
  return a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

namespace tarnell::test {

inline ConversionCall ODBCCall(std::string_view name) { return ConversionCall(name, FindODBCDataConverter(name)); }
// The same on the heap, for helpers that hand a finished call back.
inline std::unique_ptr<ConversionCall> NewODBCCall(std::string_view name) {
  return std::make_unique<ConversionCall>(name, FindODBCDataConverter(name));
}


using S = TConvertStatus;

}  // namespace tarnell::test
