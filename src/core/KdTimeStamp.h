// SQL time stamps (the layouts of SQL_TIMESTAMP_STRUCT and of SQL Server's
// datetimeoffset structure): comparison, the shift to UTC, and formatting by a
// format text with nanosecond fractions.
#pragma once

#include <cstdint>

#include "core/FormatSettings.h"
#include "core/KdStrings.h"

namespace tarnell {

struct TSQLTimeStamp {
  int16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;  // nanoseconds
  friend bool operator==(const TSQLTimeStamp&, const TSQLTimeStamp&) = default;
};
static_assert(sizeof(TSQLTimeStamp) == 16, "SQL_TIMESTAMP_STRUCT layout");

struct TSQLTimeStampOffset {
  int16_t Year = 0;
  uint16_t Month = 0;
  uint16_t Day = 0;
  uint16_t Hour = 0;
  uint16_t Minute = 0;
  uint16_t Second = 0;
  uint32_t Fractions = 0;
  // Offset of the local time from UTC; both carry its sign (-05:30 is -5, -30).
  int16_t TimeZoneHour = 0;
  int16_t TimeZoneMinute = 0;
  friend bool operator==(const TSQLTimeStampOffset&, const TSQLTimeStampOffset&) = default;
};
static_assert(sizeof(TSQLTimeStampOffset) == 20, "SQL_SS_TIMESTAMPOFFSET_STRUCT layout");

// -1, 0 or 1, field by field from the year down to the fraction.
int CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b);
// Both shifted to UTC, then the first non-zero field difference (its sign decides).
int CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b);
// The same instant with a zero offset. Raises "Invalid argument to date encode"
// when the date must move and is not a valid calendar date.
void SQLTimeStampOffsetToUtc(const TSQLTimeStampOffset& source, TSQLTimeStampOffset& utc);
// The time at the offset replaced by the instant's UTC time, the offset kept
// beside it (as a record holds it and a server takes it); false, and the
// stamp unchanged, when that time lies outside the calendar.
bool SQLTimeStampOffsetToUtcFields(TSQLTimeStampOffset& stamp);
// The reverse: `utcFields` holds the UTC time of the instant beside the
// offset (as a server sends it); `local` gets the time at that offset.
void SQLTimeStampOffsetFromUtc(const TSQLTimeStampOffset& utcFields, TSQLTimeStampOffset& local);

// Writes the time stamp by a format text (letters as in the format settings'
// own formats: d m y h n s z t c, am/pm, a/p, ampm, quotes...); an empty
// format means "C".
WideString FormatDateTimeText(WideStringView formatText, const TSQLTimeStamp& timeStamp,
                              const TFormatSettings& settings);

}  // namespace tarnell
