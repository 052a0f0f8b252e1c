// Date encoding with range checks, and the conversions between TDateTime,
// day/millisecond time stamps and SQL time stamps.
#pragma once

#include <cstdint>

#include "core/KdTimeStamp.h"

namespace tarnell {

// Days since 1899-12-30; the fraction is the time of day. For negative day
// numbers the time fraction is subtracted (-1.25 is 1899-12-29 06:00).
using TDateTime = double;

// Day number of 1899-12-30 counted with 0001-01-01 as day 1.
constexpr int32_t kDateDelta = 693594;
constexpr int32_t kMSecsPerDay = 86400000;

// Milliseconds since midnight and days since 0001-01-01 counted from 1.
struct TTimeStamp {
  int32_t Time = 0;
  int32_t Date = 0;
};

bool IsLeapYear(int year) noexcept;
int DaysInMonth(int year, int month) noexcept;

// Year 1-9999, month 1-12, day within the month.
bool TryMakeDate(int year, int month, int day, TDateTime& date) noexcept;
// Hour 0-23, minute and second 0-59, milliseconds 0-999.
bool TryMakeTime(int hour, int minute, int second, int msec, TDateTime& time) noexcept;
bool TryMakeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                     TDateTime& value) noexcept;
// Raises EConvertError "Invalid argument to date encode".
TDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

// The parts of a date-time, rounded to whole milliseconds. False for values
// outside 0001-01-01 .. 9999-12-31 or not finite.
struct TDateTimeParts {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
};
bool TryDecodeDateTime(TDateTime value, TDateTimeParts& parts) noexcept;

// Raises EConvertError "'<date>.<time>' is not a valid timestamp" when Time
// is negative or Date is 0 or less.
TDateTime CheckedTimeStampToDateTime(const TTimeStamp& stamp);
// Raises EConvertError for a value outside the calendar.
TTimeStamp DateTimeToTimeStamp(TDateTime value);
// The same answering false instead.
bool TryDateTimeToTimeStamp(TDateTime value, TTimeStamp& stamp) noexcept;

// All-zero gives 0 (1899-12-30 00:00); Fractions are rounded to
// milliseconds (a carry moves into the next second). Raises EConvertError for
// a time stamp that is no date.
TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& stamp);
bool TrySQLTimeStampToDateTime(const TSQLTimeStamp& stamp, TDateTime& value) noexcept;
// Raises EConvertError for a value outside the calendar.
TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value);
bool TryDateTimeToSQLTimeStamp(TDateTime value, TSQLTimeStamp& stamp) noexcept;

// Unsigned 32-bit tick difference, right across the counter's wrap.
inline uint32_t TickDelta(uint32_t start, uint32_t finish) noexcept { return finish - start; }
// Milliseconds from a monotonic clock, wrapping at 2^32.
uint32_t GetTickCount() noexcept;

}  // namespace tarnell
