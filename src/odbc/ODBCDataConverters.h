// TSQLODBCDataConverters: the converters between the ODBC C structures
// (SQL_DATE_STRUCT, SQL_TIME_STRUCT, SQLGUID, the SQL_C_BIT byte,
// SQL_NUMERIC_STRUCT and SQL_INTERVAL_STRUCT) and the internal types, on top
// of the shared steps of TDataConverters. They follow the conversion rules of
// DataTypes.h: every failure is a status; without IgnoreConvertErrors a
// failing converter leaves the destination unwritten, with it the converter
// writes the substitute its family names and still answers the status.
//
// The statement code calls them with IgnoreConvertErrors set, so a status is
// the only sign of a failure: a structure that holds no date or time answers
// csInvalidDateTimeValue even where a substitute is written.
#pragma once

#include <cstdint>

#include "convert/DataConverters.h"
#include "odbc/ODBCConverterLists.h"
#include "odbc/ODBCHeaders.h"

namespace tarnell {

static_assert(sizeof(SQL_DATE_STRUCT) == 6 && sizeof(SQL_TIME_STRUCT) == 6, "ODBC date and time layouts");
static_assert(sizeof(SQLGUID) == 16, "SQLGUID layout");

class TSQLODBCDataConverters : public TDataConverters {
 public:
  TSQLODBCDataConverters() = delete;

  // Reads GUID text: trimmed, given the braces it lacks when longer than one
  // character, then the registry form "{8-4-4-4-12}" in either case. Text that
  // is no GUID answers csInvalidGUIDValue: `dest` keeps its bytes, or with
  // ignoreConvertErrors receives the all-zero GUID.
  static TConvertStatus TextToODBCGuid(WideStringView text, SQLGUID& dest, bool ignoreConvertErrors);

  KD_ODBC_DATETIME_CONVERTERS(KD_DECLARE_ODBC_CONVERTER)
  KD_ODBC_BIT_CONVERTERS(KD_DECLARE_ODBC_CONVERTER)
};

}  // namespace tarnell
