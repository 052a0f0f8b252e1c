/*
 * Converts between calendar fields, TDateTime values, day and millisecond stamps and SQL time
 * stamps, and reads a tick counter. On the way in, DaysFromCivil turns a date into a day count and
 * JoinDateTime attaches the time with the sign the day needs. On the way out, SplitDateTime does
 * the range check and the rounding first, so the parts derived from its day and milliseconds agree
 * with each other. Try functions answer false on refused input, and their raising counterparts
 * wrap them through RaiseRange. No state is kept between calls.
 */
#include "core/KdDateUtils.h"

#include <chrono>
#include <cmath>
#include <string>

#include "core/KdExceptions.h"

namespace tarnell {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
  // Years run from March here, which puts the leap day last: January and February count as months
  // 10 and 11 of the year before. 2000-03-01 gives era 5 and day 0 within it, so 5 * 146097 -
  // 719468 = 11017.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) noexcept {
  z += 719468;
  // Division truncates toward zero, so negative day counts are shifted first to get the floor and
  // keep doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. Without the last term the era's final day,
  // 146096, would give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (month <= 2));
}

// Days since 1970-01-01 of 1899-12-30.
constexpr int64_t kEpochOffset = -25569;
// The TDateTime range: 0001-01-01 .. 9999-12-31 23:59:59.999.
constexpr double kMinDateTime = -693593.0;
// Exclusive bound: midnight after the last valid day, 2958465.
constexpr double kMaxDateTime = 2958466.0;

// Chronological day (days since 1899-12-30) and milliseconds of the day.
bool SplitDateTime(TDateTime value, int64_t& day, int64_t& msec) noexcept {
  // The lower test reaches almost one day below kMinDateTime because time is subtracted on
  // negative days: -693593.75 is still 0001-01-01, at 18:00.
  if (!std::isfinite(value) || value <= kMinDateTime - 1 || value >= kMaxDateTime) return false;
  const double whole = std::trunc(value);
  day = static_cast<int64_t>(whole);
  // The sign is dropped because the fraction counts forward from midnight on negative days too:
  // -1.25 gives day -1 and 21600000 ms.
  msec = std::llround(std::fabs(value - whole) * kMSecsPerDay);
  // Rounding can reach a full 86400000 ms, which becomes midnight of the next day; the range is
  // tested again below because this may step past the last one.
  if (msec >= kMSecsPerDay) ++day, msec -= kMSecsPerDay;
  return day >= static_cast<int64_t>(kMinDateTime) && day < static_cast<int64_t>(kMaxDateTime);
}

// Joins a chronological day and a time of day (the time subtracted for negative days).
TDateTime JoinDateTime(double day, double time) noexcept { return day >= 0 ? day + time : day - time; }

[[noreturn]] void RaiseRange() { throw EConvertError("Invalid argument to date encode"); }

}  // namespace

bool IsLeapYear(int year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, since it indexes the table unchecked; TryMakeDate tests it before
  // calling.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryMakeDate(int year, int month, int day, TDateTime& date) noexcept {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  date = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                             kEpochOffset);
  return true;
}

bool TryMakeTime(int hour, int minute, int second, int msec, TDateTime& time) noexcept {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
    return false;
  // The 1000.0 makes this a floating-point division; in integers every time would come out as 0.
  // 18:00 gives 64800000 / 86400000 = 0.75.
  time = (((hour * 60 + minute) * 60 + second) * 1000.0 + msec) / kMSecsPerDay;
  return true;
}

bool TryMakeDateTime(int year, int month, int day, int hour, int minute, int second, int msec,
                     TDateTime& value) noexcept {
  TDateTime date, time;
  if (!TryMakeDate(year, month, day, date) || !TryMakeTime(hour, minute, second, msec, time)) return false;
  // Written only once both halves have passed, so a refused call leaves value as it was.
  value = JoinDateTime(date, time);
  return true;
}

TDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
  TDateTime value;
  if (!TryMakeDateTime(year, month, day, hour, minute, second, msec, value)) RaiseRange();
  return value;
}

bool TryDecodeDateTime(TDateTime value, TDateTimeParts& parts) noexcept {
  int64_t day, msec;
  if (!SplitDateTime(value, day, msec)) return false;
  // Moves the day from the 1899-12-30 base to the 1970 one: day 25569 becomes 0, which decodes to
  // 1970-01-01.
  CivilFromDays(day + kEpochOffset, parts.Year, parts.Month, parts.Day);
  parts.Hour = static_cast<int>(msec / 3600000);
  parts.Minute = static_cast<int>(msec / 60000 % 60);
  parts.Second = static_cast<int>(msec / 1000 % 60);
  parts.MSec = static_cast<int>(msec % 1000);
  return true;
}

TDateTime CheckedTimeStampToDateTime(const TTimeStamp& stamp) {
  if (stamp.Time < 0 || stamp.Date <= 0)
    throw EConvertError("'" + std::to_string(stamp.Date) + "." + std::to_string(stamp.Time) +
                        "' is not a valid timestamp");
  return JoinDateTime(static_cast<double>(stamp.Date) - kDateDelta, static_cast<double>(stamp.Time) / kMSecsPerDay);
}

bool TryDateTimeToTimeStamp(TDateTime value, TTimeStamp& stamp) noexcept {
  int64_t day, msec;
  if (!SplitDateTime(value, day, msec)) return false;
  stamp = TTimeStamp{static_cast<int32_t>(msec), static_cast<int32_t>(day + kDateDelta)};
  return true;
}

TTimeStamp DateTimeToTimeStamp(TDateTime value) {
  TTimeStamp stamp;
  if (!TryDateTimeToTimeStamp(value, stamp)) RaiseRange();
  return stamp;
}

bool TrySQLTimeStampToDateTime(const TSQLTimeStamp& s, TDateTime& value) noexcept {
  // Has to come before the date check, which refuses year 0.
  if (s.Year == 0 && s.Month == 0 && s.Day == 0 && s.Hour == 0 && s.Minute == 0 && s.Second == 0 &&
      s.Fractions == 0) {
    value = 0;
    return true;
  }
  TDateTime date;
  if (s.Fractions >= 1000000000u || s.Hour > 23 || s.Minute > 59 || s.Second > 59 ||
      !TryMakeDate(s.Year, s.Month, s.Day, date))
    return false;
  // Fractions are billionths of a second, rounded half up: 23:59:59.999500000 gives 86399000 +
  // 1000 = 86400000 ms, a full day that the next step carries into the date.
  int64_t msec = ((s.Hour * 60 + s.Minute) * 60 + s.Second) * 1000LL + (s.Fractions + 500000u) / 1000000u;
  // Rounding .9995 s and up carries into the next second, possibly the next day.
  if (msec >= kMSecsPerDay) date += 1, msec -= kMSecsPerDay;
  // The carry may have moved 9999-12-31 on to the bound itself. It also has to precede the join,
  // which picks the sign from the final day.
  if (date >= kMaxDateTime) return false;
  value = JoinDateTime(date, static_cast<double>(msec) / kMSecsPerDay);
  return true;
}

TDateTime SQLTimeStampToDateTime(const TSQLTimeStamp& s) {
  TDateTime value;
  if (!TrySQLTimeStampToDateTime(s, value)) RaiseRange();
  return value;
}

bool TryDateTimeToSQLTimeStamp(TDateTime value, TSQLTimeStamp& stamp) noexcept {
  TDateTimeParts p;
  if (!TryDecodeDateTime(value, p)) return false;
  stamp = TSQLTimeStamp{static_cast<int16_t>(p.Year),   static_cast<uint16_t>(p.Month),
                        static_cast<uint16_t>(p.Day),   static_cast<uint16_t>(p.Hour),
                        static_cast<uint16_t>(p.Minute), static_cast<uint16_t>(p.Second),
                        static_cast<uint32_t>(p.MSec) * 1000000u};
  return true;
}

TSQLTimeStamp DateTimeToSQLTimeStamp(TDateTime value) {
  TSQLTimeStamp stamp;
  if (!TryDateTimeToSQLTimeStamp(value, stamp)) RaiseRange();
  return stamp;
}

uint32_t GetTickCount() noexcept {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so the count wraps after about 49.7 days. Compare ticks
  // through TickDelta: from 4294967290 to 5 it gives 11.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace tarnell
