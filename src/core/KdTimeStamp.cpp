/*
 * Compares timestamps, moves offset timestamps between local time and UTC, and renders a timestamp
 * through a format text. Offset work goes through one routine that shifts the fields by whole
 * minutes and recomputes the date only when the day changes; comparison first brings both sides to
 * UTC. Formatting scans the format once from left to right, appending to a single output, and
 * calls itself for standard formats taken from the settings. What a letter means can depend on the
 * specifier before it or on an am/pm marker further on.
 */
#include "core/KdTimeStamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/KdDateUtils.h"
#include "core/KdExceptions.h"

namespace tarnell {

namespace {

// The first non-zero difference of the fields from the year down to the fraction.
template <typename T>
long long FirstDifference(const T& a, const T& b) {
  // Widening to long long keeps the subtraction exact and lets a difference of unsigned fields go
  // negative. Only the sign is comparable, as the size may be in years or in fractions.
  const long long fa[] = {a.Year, a.Month, a.Day, a.Hour, a.Minute, a.Second, a.Fractions};
  const long long fb[] = {b.Year, b.Month, b.Day, b.Hour, b.Minute, b.Second, b.Fractions};
  for (int i = 0; i < 7; ++i)
    if (fa[i] != fb[i]) return fa[i] - fb[i];
  return 0;
}

// Day 0 is 1899-12-30, a Saturday; 0 = Sunday.
int WeekDay(TDateTime date) { return int(((int64_t(std::floor(date)) % 7) + 7 + 6) % 7); }

}  // namespace

int CompareSQLTimeStamps(const TSQLTimeStamp& a, const TSQLTimeStamp& b) {
  const long long d = FirstDifference(a, b);
  return (d > 0) - (d < 0);
}

namespace {

// The fields moved by `minutes` (either sign), the date with them; the offset stays.
void ShiftSQLTimeStampOffset(TSQLTimeStampOffset& stamp, long minutes) {
  // With no shift the fields pass through unchecked, even when they form no real date.
  if (minutes == 0) return;
  long minuteOfDay = long(stamp.Hour) * 60 + stamp.Minute + minutes;
  // Floor division: an offset from outside may move by more than one day.
  long dayShift = minuteOfDay / 1440;
  // 00:30 moved by -120 gives -90: the quotient is 0 and the remainder -90, which becomes 1350
  // with dayShift -1, so 22:30 on the previous day.
  minuteOfDay %= 1440;
  if (minuteOfDay < 0) {
    minuteOfDay += 1440;
    --dayShift;
  }
  // Going through a day number carries the shift over month and year ends. A failure throws before
  // any field is written, so `stamp` is still whole.
  if (dayShift != 0) {
    TDateTime date;
    TDateTimeParts moved;
    if (!TryMakeDate(stamp.Year, stamp.Month, stamp.Day, date) || !TryDecodeDateTime(date + double(dayShift), moved))
      throw EConvertError("Invalid argument to date encode");
    stamp.Year = int16_t(moved.Year);
    stamp.Month = uint16_t(moved.Month);
    stamp.Day = uint16_t(moved.Day);
  }
  stamp.Hour = uint16_t(minuteOfDay / 60);
  stamp.Minute = uint16_t(minuteOfDay % 60);
}

// Both parts count with their own sign: -5 and -30 make -330 minutes.
long OffsetMinutes(const TSQLTimeStampOffset& stamp) { return long(stamp.TimeZoneHour) * 60 + stamp.TimeZoneMinute; }

}  // namespace

void SQLTimeStampOffsetToUtc(const TSQLTimeStampOffset& source, TSQLTimeStampOffset& utc) {
  // Working on a copy allows `source` and `utc` to be the same object and leaves `utc` untouched
  // if the shift throws.
  TSQLTimeStampOffset out = source;
  out.TimeZoneHour = 0;
  out.TimeZoneMinute = 0;
  // UTC is local time minus the offset: 10:00 at +2:00 becomes 08:00.
  ShiftSQLTimeStampOffset(out, -OffsetMinutes(source));
  utc = out;
}

bool SQLTimeStampOffsetToUtcFields(TSQLTimeStampOffset& stamp) {
  TSQLTimeStampOffset utc;
  try {
    SQLTimeStampOffsetToUtc(stamp, utc);
  } catch (const EConvertError&) {
    return false;
  }
  // The original offset goes back beside the UTC fields, which is the form
  // SQLTimeStampOffsetFromUtc expects. On failure `stamp` keeps its old contents.
  utc.TimeZoneHour = stamp.TimeZoneHour;
  utc.TimeZoneMinute = stamp.TimeZoneMinute;
  stamp = utc;
  return true;
}

void SQLTimeStampOffsetFromUtc(const TSQLTimeStampOffset& utcFields, TSQLTimeStampOffset& local) {
  TSQLTimeStampOffset out = utcFields;
  ShiftSQLTimeStampOffset(out, OffsetMinutes(utcFields));
  local = out;
}

int CompareSQLTimeStampOffsets(const TSQLTimeStampOffset& a, const TSQLTimeStampOffset& b) {
  TSQLTimeStampOffset ua, ub;
  // Equal instants compare as 0 whatever their offsets: 10:00 at +2:00 and 08:00 at 0:00 match. A
  // shift that leaves the date range throws EConvertError from here.
  SQLTimeStampOffsetToUtc(a, ua);
  SQLTimeStampOffsetToUtc(b, ub);
  // Fractions of bad input may differ by more than an int holds: clamped, the sign stays.
  return int(std::clamp<long long>(FirstDifference(ua, ub), -1000000000LL, 1000000000LL));
}

namespace {

// One level of format expansion. Standard formats named inside expand one
// level deeper; a third level writes nothing.
class DateTimeFormatter {
 public:
  DateTimeFormatter(const TSQLTimeStamp& ts, const TFormatSettings& settings) : FTs(ts), FSettings(settings) {}

  void Append(WideStringView format, int level) {
    // This limit also ends the recursion when a date format in the settings names itself, for
    // example through "c".
    if (level >= 2) return;
    bool use12Hour = false;  // an am/pm specifier has been written at this level
    char16_t lastToken = 0;  // letter of the last specifier, for "h" then "m" = minutes
    size_t i = 0;
    while (i < format.size()) {
      const char16_t c = format[i];
      if (IsHighSurrogate(c) && i + 1 < format.size() && IsLowSurrogate(format[i + 1])) {
        FOut.append(format.substr(i, 2));
        i += 2;
        // Clearing lastToken makes a following "m" mean the month; the separators, quoted text and
        // other literals below leave it alone.
        lastToken = 0;
        continue;
      }
      const char16_t up = Upper(c);
      const size_t count = RunLength(format, i, up);
      switch (up) {
        case u'G':
          FOut += FSettings.EraName;
          break;
        case u'E':
          if (count <= 2) {
            // For 2005, "e" writes 5, "ee" writes 05 and three or more write 2005.
            const WideString yy = Number(Year() % 100, 2);
            FOut += (count == 1 && yy[0] == u'0') ? yy.substr(1) : yy;
          } else {
            FOut += Number(Year(), 4);
          }
          break;
        case u'Y':
          FOut += count <= 2 ? Number(Year() % 100, 2) : Number(Year(), 4);
          break;
        case u'M':
          // In "hh:mm" the colon keeps lastToken at H, so "mm" is minutes. Three or more letters
          // always name the month.
          if (lastToken == u'H' && count <= 2)
            FOut += Number(FTs.Minute, count);
          else if (count <= 2)
            FOut += Number(FTs.Month, count);
          else
            FOut += MonthName(count == 3 ? FSettings.ShortMonthNames : FSettings.LongMonthNames);
          break;
        case u'D':
          if (count <= 2)
            FOut += Number(FTs.Day, count);
          else if (count <= 4)
            FOut += DayName(count == 3 ? FSettings.ShortDayNames : FSettings.LongDayNames);
          else
            Append(count == 5 ? FSettings.ShortDateFormat : FSettings.LongDateFormat, level + 1);
          break;
        case u'H': {
          unsigned hour = FTs.Hour;
          // Midnight shows as 12 and 13 as 1. The flag covers a marker already passed, the
          // look-ahead one still to come.
          if (use12Hour || AmPmFollows(format, i + count)) hour = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
          FOut += Number(hour, std::min<size_t>(count, 2));
          break;
        }
        case u'N':
          FOut += Number(FTs.Minute, std::min<size_t>(count, 2));
          break;
        case u'S':
          FOut += Number(FTs.Second, std::min<size_t>(count, 2));
          break;
        case u'T':
          Append(count == 1 ? FSettings.ShortTimeFormat : FSettings.LongTimeFormat, level + 1);
          break;
        case u'Z': {
          char nine[16];
          // The fraction is padded to nine digits and cut, not rounded: 5000000 under "zzz" writes
          // 005. At most seven digits are written.
          std::snprintf(nine, sizeof nine, "%09u", FTs.Fractions);
          FOut += W(std::string_view(nine, std::min<size_t>(count, 7)));
          break;
        }
        case u'C':
          Append(FSettings.ShortDateFormat, level + 1);
          // A time of exactly midnight is left out, so only the date appears.
          if (FTs.Hour || FTs.Minute || FTs.Second || FTs.Fractions) {
            FOut += u' ';
            Append(FSettings.LongTimeFormat, level + 1);
          }
          // Only one character is consumed, so "cc" writes the date and time twice.
          i += 1;
          lastToken = up;
          continue;
        case u'A': {
          const size_t used = AppendAmPmOrDayName(format, i);
          if (used == 0) {
            FOut += c;
            ++i;
          } else {
            // The helper also handles day names, which must not switch the hours to the 12-hour
            // form.
            use12Hour = use12Hour || IsAmPmAt(format, i);
            i += used;
            lastToken = up;
          }
          continue;
        }
        case u'/':
          if (FSettings.DateSeparator) FOut += FSettings.DateSeparator;
          ++i;
          continue;
        case u':':
          if (FSettings.TimeSeparator) FOut += FSettings.TimeSeparator;
          ++i;
          continue;
        case u'"':
        case u'\'': {
          const size_t close = format.find(c, i + 1);
          // The closing quote must be the same character as the opening one; without it, the rest
          // of the format is literal text.
          const size_t end = close == WideStringView::npos ? format.size() : close;
          FOut.append(format.substr(i + 1, end - i - 1));
          i = close == WideStringView::npos ? format.size() : close + 1;
          continue;
        }
        default:
          FOut += c;
          ++i;
          continue;
      }
      i += count;
      lastToken = up;
    }
  }

  WideString Result() { return std::move(FOut); }

 private:
  static bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
  static bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
  static char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

  static size_t RunLength(WideStringView f, size_t i, char16_t up) {
    if (up < u'A' || up > u'Z') return 1;
    size_t n = 1;
    while (i + n < f.size() && Upper(f[i + n]) == up) ++n;
    return n;
  }

  static bool StartsNoCase(WideStringView f, size_t i, std::u16string_view word) {
    // `i` never exceeds the size, so the subtraction cannot wrap. `word` must be in upper case, as
    // only the format is folded.
    if (f.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (Upper(f[i + k]) != word[k]) return false;
    return true;
  }

  static bool IsAmPmAt(WideStringView f, size_t i) {
    return StartsNoCase(f, i, u"AM/PM") || StartsNoCase(f, i, u"A/P") || StartsNoCase(f, i, u"AMPM");
  }

  // The next "a" specifier after an hour run, before another "h" and outside
  // quotes, decides the 12-hour form.
  static bool AmPmFollows(WideStringView f, size_t i) {
    while (i < f.size()) {
      const char16_t up = Upper(f[i]);
      if (up == u'H') return false;
      // The first "a" outside quotes settles it, even a day name: "h aaaa am/pm" at 15:00 writes
      // 15.
      if (up == u'A') return IsAmPmAt(f, i);
      if (f[i] == u'"' || f[i] == u'\'') {
        const size_t close = f.find(f[i], i + 1);
        if (close == WideStringView::npos) return false;
        i = close;
      }
      ++i;
    }
    return false;
  }

  // Writes the "a" specifier at i and answers the characters it used (0: none).
  size_t AppendAmPmOrDayName(WideStringView f, size_t i) {
    const bool am = FTs.Hour < 12;
    if (StartsNoCase(f, i, u"AM/PM")) {
      // The letters are copied from the format, so their case is kept: "am/pm" at 15:00 writes pm.
      FOut.append(f.substr(am ? i : i + 3, 2));
      return 5;
    }
    if (StartsNoCase(f, i, u"A/P")) {
      FOut += f[am ? i : i + 2];
      return 3;
    }
    if (StartsNoCase(f, i, u"AMPM")) {
      FOut += am ? FSettings.TimeAMString : FSettings.TimePMString;
      return 4;
    }
    // The longer run is tested first; otherwise "aaa" would match it and leave one "a" over.
    if (StartsNoCase(f, i, u"AAAA")) {
      FOut += DayName(FSettings.LongDayNames);
      return 4;
    }
    if (StartsNoCase(f, i, u"AAA")) {
      FOut += DayName(FSettings.ShortDayNames);
      return 3;
    }
    return 0;
  }

  int Year() const { return FTs.Year < 0 ? -FTs.Year : FTs.Year; }

  static WideString Number(unsigned value, size_t minDigits) {
    char text[16];
    // The width pads but never cuts: 5 with two digits is 05, and a longer value is written whole.
    std::snprintf(text, sizeof text, "%0*u", int(minDigits), value);
    return W(text);
  }

  WideString MonthName(const std::array<WideString, 12>& names) const {
    return (FTs.Month >= 1 && FTs.Month <= 12) ? names[FTs.Month - 1] : WideString();
  }

  WideString DayName(const std::array<WideString, 7>& names) const {
    TDateTime date;
    // Fields that form no valid date write no day name instead of failing the whole format.
    if (!TryMakeDate(FTs.Year, FTs.Month, FTs.Day, date)) return {};
    // WeekDay counts from Sunday, so the name tables must start there: day 1 gives (1 + 7 + 6) % 7
    // = 0.
    return names[size_t(WeekDay(date))];
  }

  const TSQLTimeStamp& FTs;
  const TFormatSettings& FSettings;
  WideString FOut;
};

}  // namespace

WideString FormatDateTimeText(WideStringView formatText, const TSQLTimeStamp& timeStamp,
                              const TFormatSettings& settings) {
  DateTimeFormatter formatter(timeStamp, settings);
  // An empty format acts as "c". Starting at level 0 leaves room for the date format it names and
  // nothing deeper.
  formatter.Append(formatText.empty() ? WideStringView(u"C") : formatText, 0);
  return formatter.Result();
}

}  // namespace tarnell
