/*
 * Tests comparing, shifting and formatting of SQL timestamps. Conversion to UTC subtracts the
 * offset and may carry into the day, month or year; conversion from UTC adds it again. Timestamps
 * with offsets are compared as instants, plain ones field by field. Formatting walks a pattern of
 * letters, takes separators and nested patterns from the format settings, and must cope with field
 * values out of range.
 */
#include <gtest/gtest.h>

#include "core/KdExceptions.h"
#include "core/KdTimeStamp.h"

using namespace tarnell;

namespace {
// Seconds and fractions are fixed at values other than zero, so a conversion that dropped them
// would be noticed.
TSQLTimeStampOffset Offset(int y, int mo, int d, int h, int mi, int tzh, int tzm) {
  TSQLTimeStampOffset t;
  t.Year = int16_t(y);
  t.Month = uint16_t(mo);
  t.Day = uint16_t(d);
  t.Hour = uint16_t(h);
  t.Minute = uint16_t(mi);
  t.Second = 7;
  t.Fractions = 123;
  t.TimeZoneHour = int16_t(tzh);
  t.TimeZoneMinute = int16_t(tzm);
  return t;
}
TSQLTimeStamp Stamp(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t f = 0) {
  return {int16_t(y), uint16_t(mo), uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s), f};
}
}  // namespace

TEST(KdTimeStamp, CompareFieldByField) {
  const TSQLTimeStamp base = Stamp(2024, 5, 17, 10, 30, 15, 500);
  EXPECT_EQ(CompareSQLTimeStamps(base, base), 0);
  EXPECT_EQ(CompareSQLTimeStamps(base, Stamp(2024, 5, 17, 10, 30, 15, 501)), -1);
  // The year decides, although each later field is greater on the other side.
  EXPECT_EQ(CompareSQLTimeStamps(base, Stamp(2023, 12, 31, 23, 59, 59, 999999999)), 1);
  EXPECT_EQ(CompareSQLTimeStamps(Stamp(-1, 1, 1), Stamp(1, 1, 1)), -1);
}

TEST(KdTimeStamp, ToUtcAcrossDayMonthAndYear) {
  // UTC is local time minus the offset: 00:10 at +1:00 is 23:10 the day before, and 23:50 at -0:30
  // is 00:20 the day after. Hours and minutes of a negative offset both carry the sign. An offset
  // of 100 hours is 4 days and 4 hours, which takes noon on the 17th to 08:00 on the 13th.
  struct Case {
    TSQLTimeStampOffset in;
    int y, mo, d, h, mi;
  } cases[] = {
      {Offset(2024, 5, 17, 0, 10, 1, 0), 2024, 5, 16, 23, 10},
      {Offset(2024, 5, 17, 23, 50, 0, -30), 2024, 5, 18, 0, 20},
      {Offset(2024, 5, 17, 12, 0, -5, -30), 2024, 5, 17, 17, 30},
      {Offset(2024, 3, 1, 0, 0, 1, 0), 2024, 2, 29, 23, 0},     // leap day
      {Offset(2023, 3, 1, 0, 0, 1, 0), 2023, 2, 28, 23, 0},
      {Offset(2023, 12, 31, 22, 0, -3, 0), 2024, 1, 1, 1, 0},   // new year
      {Offset(2024, 1, 1, 0, 30, 14, 0), 2023, 12, 31, 10, 30},
      {Offset(2024, 5, 17, 12, 0, 0, 0), 2024, 5, 17, 12, 0},   // zero offset: unchanged
      {Offset(2024, 5, 17, 12, 0, 100, 0), 2024, 5, 13, 8, 0},  // offset beyond a day
  };
  for (const auto& c : cases) {
    TSQLTimeStampOffset u;
    SQLTimeStampOffsetToUtc(c.in, u);
    EXPECT_EQ(u.Year, c.y);
    EXPECT_EQ(u.Month, c.mo);
    EXPECT_EQ(u.Day, c.d);
    EXPECT_EQ(u.Hour, c.h);
    EXPECT_EQ(u.Minute, c.mi);
    EXPECT_EQ(u.Second, 7);
    EXPECT_EQ(u.Fractions, 123u);
    EXPECT_EQ(u.TimeZoneHour, 0);
    EXPECT_EQ(u.TimeZoneMinute, 0);
  }
}

// From UTC fields to the time at the offset is the way back: every case
// above returns to its input, offset kept.
TEST(KdTimeStamp, FromUtcIsTheWayBack) {
  for (const TSQLTimeStampOffset& local :
       {Offset(2024, 5, 17, 0, 10, 1, 0), Offset(2024, 5, 17, 23, 50, 0, -30), Offset(2024, 5, 17, 12, 0, -5, -30),
        Offset(2024, 3, 1, 0, 0, 1, 0), Offset(2023, 12, 31, 22, 0, -3, 0), Offset(2024, 5, 17, 12, 0, 100, 0)}) {
    TSQLTimeStampOffset utc, back;
    SQLTimeStampOffsetToUtc(local, utc);
    // The conversion to UTC set the offset to zero; the way back needs it again to know how far to
    // shift.
    utc.TimeZoneHour = local.TimeZoneHour;
    utc.TimeZoneMinute = local.TimeZoneMinute;
    SQLTimeStampOffsetFromUtc(utc, back);
    EXPECT_EQ(back, local);
  }
}

TEST(KdTimeStamp, ToUtcRefusesAnInvalidDateThatMustMove) {
  TSQLTimeStampOffset u;
  // One hour before 00:10 falls on the previous day, so the date has to be calculated, and
  // February 30 is refused.
  EXPECT_THROW(SQLTimeStampOffsetToUtc(Offset(2023, 2, 30, 0, 10, 1, 0), u), Exception);
  EXPECT_THROW(SQLTimeStampOffsetToUtc(Offset(2023, 13, 1, 0, 10, 1, 0), u), Exception);
  // The date does not move: nothing is checked.
  EXPECT_NO_THROW(SQLTimeStampOffsetToUtc(Offset(2023, 2, 30, 5, 10, 1, 0), u));
}

TEST(KdTimeStamp, OffsetsNamingOneInstantCompareEqual) {
  // All three are 12:00 UTC: 14:00 minus 2:00, 8:00 plus 4:00, and 17:30 minus 5:30.
  const auto paris = Offset(2024, 5, 17, 14, 0, 2, 0);
  const auto newYork = Offset(2024, 5, 17, 8, 0, -4, 0);
  const auto delhi = Offset(2024, 5, 17, 17, 30, 5, 30);
  EXPECT_EQ(CompareSQLTimeStampOffsets(paris, newYork), 0);
  EXPECT_EQ(CompareSQLTimeStampOffsets(paris, delhi), 0);
  EXPECT_LT(CompareSQLTimeStampOffsets(Offset(2024, 5, 17, 13, 59, 2, 0), newYork), 0);
  EXPECT_GT(CompareSQLTimeStampOffsets(Offset(2024, 5, 17, 9, 0, -4, 0), paris), 0);
}

TEST(KdTimeStamp, FormatLetters) {
  TFormatSettings fs;  // English, United States
  fs.DateSeparator = u'-';
  const TSQLTimeStamp ts = Stamp(2024, 5, 7, 13, 5, 9, 5000000);  // a Tuesday
  // An am/pm marker switches the hour to the 12-hour clock and sets the letter case of the result.
  // A slash is written as the date separator. The fraction 5000000 is in nanoseconds, so zzz gives
  // 005; fewer z keep the leading digits, and more than seven still give seven. Quoted text is
  // copied without its quotes, even if the closing one is absent.
  struct Case {
    const char16_t* format;
    const char16_t* text;
  } cases[] = {
      {u"hh:nn am/pm", u"01:05 pm"},
      {u"hh:nn AM/PM", u"01:05 PM"},
      {u"yyyy-mm-dd hh:nn:ss.zzz", u"2024-05-07 13:05:09.005"},
      {u"yyyy-mm-dd hh:mm:ss", u"2024-05-07 13:05:09"},  // m after h is minutes
      {u"d/m/yy", u"7-5-24"},
      {u"ddd dddd", u"Tue Tuesday"},
      {u"mmm mmmm", u"May May"},
      {u"h a/p", u"1 p"},
      {u"h ampm", u"1 PM"},
      {u"H", u"13"},
      {u"aaa aaaa", u"Tue Tuesday"},
      {u"z zz zzzzzzz zzzzzzzzz", u"0 00 0050000 0050000"},
      {u"'yyyy' \"dd\" x", u"yyyy dd x"},
      {u"'unterminated", u"unterminated"},
      {u"e ee eee g", u"24 24 2024 A.D."},
      {u"ddddd", u"5-7-2024"},
      {u"t", u"1:05 PM"},
      {u"tt", u"1:05:09 PM"},
      {u"c", u"5-7-2024 1:05:09 PM"},
      {u"", u"5-7-2024 1:05:09 PM"},  // empty is "C"
      {u"h \U0001F600 m", u"13 \U0001F600 5"},  // a surrogate pair ends the h-m pairing: m is the month
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDateTimeText(c.format, ts, fs), c.text) << Utf16ToUtf8(c.format);

  EXPECT_EQ(FormatDateTimeText(u"c", Stamp(2024, 5, 7), fs), u"5-7-2024");  // no time at midnight
  // Hour 0 is shown as 12 on the 12-hour clock.
  EXPECT_EQ(FormatDateTimeText(u"hh am/pm", Stamp(2024, 5, 7, 0), fs), u"12 am");
  EXPECT_EQ(FormatDateTimeText(u"e", Stamp(2005, 5, 7), fs), u"5");
  // With a zero separator the slash writes nothing.
  fs.DateSeparator = 0;
  EXPECT_EQ(FormatDateTimeText(u"yyyy/mm", ts, fs), u"202405");
}

TEST(KdTimeStamp, FormatNestsTwoLevelsAtMost) {
  TFormatSettings fs;
  fs.ShortDateFormat = u"[c]";  // c inside c: the third level writes nothing
  EXPECT_EQ(FormatDateTimeText(u"c", Stamp(2024, 5, 7), fs), u"[]");
  // The pattern refers to itself: the second level expands ddddd into nothing and writes only the
  // bar, so the recursion ends.
  fs.ShortDateFormat = u"ddddd|";
  EXPECT_EQ(FormatDateTimeText(u"ddddd", Stamp(2024, 5, 7), fs), u"|");
}

TEST(KdTimeStamp, FormatToleratesBadFields) {
  TFormatSettings fs;
  const TSQLTimeStamp bad = Stamp(2024, 13, 40, 30, 70, 80, 4000000000u);
  // Month 13 and day 40 have no names, so both come out empty and just the space between them is
  // left; numeric fields below are written as they are.
  EXPECT_EQ(FormatDateTimeText(u"mmm dddd", bad, fs), u" ");
  EXPECT_EQ(FormatDateTimeText(u"hh:nn:ss", bad, fs), u"30:70:80");
}
