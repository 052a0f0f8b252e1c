// The value fields of SQL_INTERVAL_STRUCT as the interval converters see
// them. The year-month and day-second forms share their first two fields,
// so each field is named by both: the first holds the year or the day, the
// second the month or the hour.
//
// The fraction counts millionths of a second (six digits, ODBC's default
// precision of interval seconds): 500000 is .5 and 50000 is .05.
#pragma once

#include <bit>
#include <cstdint>

#include "odbc/ODBCHeaders.h"

namespace tarnell {

static_assert(sizeof(SQL_INTERVAL_STRUCT) == 28, "SQL_INTERVAL_STRUCT layout");

constexpr int kIntervalFractionDigits = 6;
constexpr uint32_t kIntervalFractionUnit = 1000000;

struct TIntervalFields {
  uint32_t YearOrDay = 0;
  uint32_t MonthOrHour = 0;
  uint32_t Minute = 0;
  uint32_t Second = 0;
  uint32_t Fraction = 0;
};
static_assert(sizeof(TIntervalFields) == sizeof(SQL_INTERVAL_STRUCT::intval));

inline TIntervalFields IntervalFieldsOf(const SQL_INTERVAL_STRUCT& interval) {
  return std::bit_cast<TIntervalFields>(interval.intval);
}
inline void SetIntervalFields(SQL_INTERVAL_STRUCT& interval, const TIntervalFields& f) {
  interval.intval = std::bit_cast<decltype(interval.intval)>(f);
}

constexpr bool IsIntervalCode(int32_t code) { return code >= SQL_IS_YEAR && code <= SQL_IS_MINUTE_TO_SECOND; }
constexpr bool IsSingleFieldIntervalCode(int32_t code) { return code >= SQL_IS_YEAR && code <= SQL_IS_SECOND; }

// The field of a single-field code (Year and Day the first, Month and Hour
// the second, then Minute and Second).
inline uint32_t& SingleField(TIntervalFields& f, int32_t code) {
  switch (code) {
    case SQL_IS_MONTH: case SQL_IS_HOUR: return f.MonthOrHour;
    case SQL_IS_MINUTE: return f.Minute;
    case SQL_IS_SECOND: return f.Second;
    default: return f.YearOrDay;
  }
}
inline void SetSingleField(TIntervalFields& f, int32_t code, uint32_t value) { SingleField(f, code) = value; }

}  // namespace tarnell
