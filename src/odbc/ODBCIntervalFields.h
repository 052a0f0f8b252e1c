// The value fields of SQL_INTERVAL_STRUCT as the interval converters see
// them. The year-month and day-second forms share their first two fields,
// so each field is named by both: the first holds the year or the day, the
// second the month or the hour.
//
// The fraction counts millionths of a second (six digits, ODBC's default
// precision of interval seconds): 500000 is .5 and 50000 is .05.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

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

// The interval C types with a seconds field, whose fraction the
// application counts in units of its descriptor's precision (SQL_DESC_PRECISION,
// the interval seconds precision, 6 unless set).
constexpr bool IntervalCTypeHasSeconds(SQLSMALLINT cType) {
  return cType == SQL_C_INTERVAL_SECOND || cType == SQL_C_INTERVAL_DAY_TO_SECOND ||
         cType == SQL_C_INTERVAL_HOUR_TO_SECOND || cType == SQL_C_INTERVAL_MINUTE_TO_SECOND;
}

// The application's fraction of `precision` digits (0..9) as the converters'
// millionths: digits past the sixth are cut.
constexpr uint32_t FractionToMicros(uint32_t fraction, int precision) {
  precision = std::clamp(precision, 0, 9);
  uint64_t value = fraction;
  for (int p = precision; p < kIntervalFractionDigits; ++p) value *= 10;
  for (int p = precision; p > kIntervalFractionDigits; --p) value /= 10;
  return uint32_t(std::min<uint64_t>(value, UINT32_MAX));
}

// Millionths as a fraction of `precision` digits; `cut` when digits that
// are not zero were dropped.
constexpr uint32_t FractionFromMicros(uint32_t micros, int precision, bool& cut) {
  precision = std::clamp(precision, 0, 9);
  uint64_t value = micros;
  cut = false;
  for (int p = precision; p < kIntervalFractionDigits; ++p) {
    cut = cut || value % 10 != 0;
    value /= 10;
  }
  for (int p = precision; p > kIntervalFractionDigits; --p) value *= 10;
  return uint32_t(std::min<uint64_t>(value, UINT32_MAX));
}

// The application's structure at `data` (any alignment) with its fraction
// in millionths, for a converter to read.
inline SQL_INTERVAL_STRUCT IntervalInMicros(const void* data, int precision) {
  SQL_INTERVAL_STRUCT interval;
  std::memcpy(&interval, data, sizeof interval);
  TIntervalFields f = IntervalFieldsOf(interval);
  f.Fraction = FractionToMicros(f.Fraction, precision);
  SetIntervalFields(interval, f);
  return interval;
}

// A converter's structure at `data` given the application's precision in
// place; true when fraction digits that are not zero were cut.
inline bool IntervalToPrecision(void* data, int precision) {
  SQL_INTERVAL_STRUCT interval;
  std::memcpy(&interval, data, sizeof interval);
  TIntervalFields f = IntervalFieldsOf(interval);
  bool cut = false;
  f.Fraction = FractionFromMicros(f.Fraction, precision, cut);
  SetIntervalFields(interval, f);
  std::memcpy(data, &interval, sizeof interval);
  return cut;
}

}  // namespace tarnell
