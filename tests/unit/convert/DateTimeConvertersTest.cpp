// Converters from dates, times, date-times and SQL time stamps.
#include <gtest/gtest.h>

#include <cmath>

#include "ConversionCall.h"
#include "convert/DataConverters.h"
#include "convert/ValueSteps.h"

namespace tarnell {
namespace {

using S = TConvertStatus;
using namespace std::string_literals;

// Prints the fraction with nine digits so that a difference of one nanosecond shows. Nothing is
// validated, so a stamp with month 13 prints as it stands. Even with every field at its widest,
// the text takes 47 characters and fits the buffer.
std::string StampText(const TSQLTimeStamp& ts) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%09u", ts.Year, ts.Month, ts.Day, ts.Hour,
                ts.Minute, ts.Second, ts.Fractions);
  return text;
}

// A source value of one of the four types.
struct Source {
  // Selects which one of the members below holds the value; the others stay zero.
  uint16_t type;
  int32_t number = 0;   // dtDate, dtTime
  double msecs = 0;     // dtDateTime
  TSQLTimeStamp stamp;  // dtSQLTimeStamp
};
// These factories zero the members that are not in use, because the failure messages print the
// number, the milliseconds and the stamp of every row.
Source Date(int32_t day) { return {dtDate, day, 0, {}}; }
Source Time(int32_t ms) { return {dtTime, ms, 0, {}}; }
Source DateTime(double ms) { return {dtDateTime, 0, ms, {}}; }
Source Stamp(TSQLTimeStamp stamp) { return {dtSQLTimeStamp, 0, 0, stamp}; }

// The C++ type of the argument picks the Source overload, and so the width of the value handed to
// the converter: a 32-bit integer for dates and times, a double for date-times, the whole
// structure for stamps.
void SetSource(ConversionCall& call, const Source& source) {
  switch (source.type) {
    case dtDate: case dtTime: call.Source(source.number); break;
    case dtDateTime: call.Source(source.msecs); break;
    default: call.Source(source.stamp); break;
  }
}

// The destination's value as text ("-": untouched).
std::string Result(const ConversionCall& call, std::string_view name) {
  // The suffix of the converter's name decides how the destination is read: DateToDateTime is read
  // as a double, while DateTimeToDate falls through to a 32-bit integer.
  if (call.Untouched()) return "-";
  if (name.ends_with("ToSQLTimeStamp")) return StampText(call.Result<TSQLTimeStamp>());
  // The cast to an integer avoids the six decimals that to_string adds to a double.
  if (name.ends_with("ToDateTime")) return std::to_string(int64_t(call.Result<double>()));
  return std::to_string(call.Result<int32_t>());
}

struct ValueCase {
  const char* name;
  Source source;
  // When set, a failing conversion still reports its status but also writes a substitute value.
  // When clear, a failure in this table leaves the destination untouched.
  bool ignore;
  S status;
  std::string result;
};

TEST(DateTimeToDateTime, TableOfCases) {
  const int32_t may1 = DayNumber(2024, 5, 1);
  const double may1Ms = double(may1) * kMSecsPerDay;
  // Midnight of 1899-12-30 in milliseconds: day 693594 * 86400000. Invalid sources write it when
  // errors are ignored, and an all-zero time stamp converts to it successfully.
  const std::string nullMs = "59926521600000";
  // A time is a count of milliseconds: 37815250 is 10 h, 30 min, 15 s and 250 ms. Values past one
  // day roll over, so 90000000 becomes 01:00 on the following day, but negative ones are invalid.
  // A date-time converts to a time without loss only on day 0 or day kDateDelta. Stamp fractions
  // are rounded to milliseconds first: 400000 ns becomes 0 ms and passes as a pure date, while
  // 600000 ns becomes 1 ms and counts as truncated data.
  const ValueCase cases[] = {
      {"DateToDateTime", Date(may1), false, S::csSuccess, std::to_string(int64_t(may1Ms))},
      {"DateToDateTime", Date(0), false, S::csInvalidDateTimeValue, "-"},
      {"DateToDateTime", Date(0), true, S::csInvalidDateTimeValue, nullMs},
      {"TimeToDateTime", Time(5000), false, S::csSuccess, std::to_string(int64_t(kDateDelta) * kMSecsPerDay + 5000)},
      {"TimeToDateTime", Time(-1), true, S::csInvalidDateTimeValue, nullMs},
      {"DateToSQLTimeStamp", Date(may1), false, S::csSuccess, "2024-05-01 00:00:00.000000000"},
      {"DateToSQLTimeStamp", Date(-3), true, S::csInvalidDateTimeValue, "1899-12-30 00:00:00.000000000"},
      {"TimeToSQLTimeStamp", Time(37815250), false, S::csSuccess, "1899-12-30 10:30:15.250000000"},
      {"TimeToSQLTimeStamp", Time(90000000), false, S::csSuccess, "1899-12-31 01:00:00.000000000"},
      {"DateTimeToDate", DateTime(may1Ms), false, S::csSuccess, std::to_string(may1)},
      {"DateTimeToDate", DateTime(may1Ms + 43200000), false, S::csDataTruncated, "-"},
      {"DateTimeToDate", DateTime(may1Ms + 43200000), true, S::csDataTruncated, std::to_string(may1)},
      // 0 ms and values beyond the calendar are no date and time.
      {"DateTimeToDate", DateTime(0), false, S::csInvalidDateTimeValue, "-"},
      {"DateTimeToDate", DateTime(-5), true, S::csInvalidDateTimeValue, "693594"},
      {"DateTimeToDate", DateTime(NAN), false, S::csInvalidDateTimeValue, "-"},
      {"DateTimeToDate", DateTime(1e300), false, S::csInvalidDateTimeValue, "-"},
      {"DateTimeToTime", DateTime(1234), false, S::csSuccess, "1234"},
      {"DateTimeToTime", DateTime(double(kDateDelta) * kMSecsPerDay + 1234), false, S::csSuccess, "1234"},
      {"DateTimeToTime", DateTime(may1Ms + 1234), false, S::csDataTruncated, "-"},
      {"DateTimeToTime", DateTime(may1Ms + 1234), true, S::csDataTruncated, "1234"},
      {"DateTimeToTime", DateTime(may1Ms + 0.5), false, S::csDataTruncated, "-"},
      {"DateTimeToSQLTimeStamp", DateTime(may1Ms + 1234), false, S::csSuccess, "2024-05-01 00:00:01.234000000"},
      // A time on day 0 has no calendar date.
      {"DateTimeToSQLTimeStamp", DateTime(1234), false, S::csInvalidDateTimeValue, "-"},
      {"SQLTimeStampToDate", Stamp({2024, 2, 29, 0, 0, 0, 400000}), false, S::csSuccess,
       std::to_string(DayNumber(2024, 2, 29))},
      {"SQLTimeStampToDate", Stamp({2024, 2, 29, 0, 0, 0, 600000}), false, S::csDataTruncated, "-"},
      {"SQLTimeStampToDate", Stamp({2024, 13, 1}), false, S::csInvalidSQLTimeStampValue, "-"},
      {"SQLTimeStampToDate", Stamp({2023, 2, 29}), true, S::csInvalidSQLTimeStampValue, "693594"},
      {"SQLTimeStampToDate", Stamp({2024, 1, 1, 0, 60, 0, 0}), false, S::csInvalidSQLTimeStampValue, "-"},
      {"SQLTimeStampToDate", Stamp({2024, 1, 1, 0, 0, 0, 1000000000}), false, S::csInvalidSQLTimeStampValue, "-"},
      {"SQLTimeStampToTime", Stamp({}), false, S::csSuccess, "0"},
      // A time without a date is a time of day.
      {"SQLTimeStampToTime", Stamp({0, 0, 0, 10, 0, 0, 0}), false, S::csSuccess, "36000000"},
      {"SQLTimeStampToTime", Stamp({2024, 1, 1, 10, 0, 0, 0}), false, S::csDataTruncated, "-"},
      {"SQLTimeStampToDateTime", Stamp({}), false, S::csSuccess, nullMs},
      // Fractions of .9995 s and more carry into the next second (and day).
      {"SQLTimeStampToDateTime", Stamp({2024, 12, 31, 23, 59, 59, 999500000}), false, S::csSuccess,
       std::to_string(int64_t(DayNumber(2025, 1, 1)) * kMSecsPerDay)},
      {"SQLTimeStampToDateTime", Stamp({9999, 12, 31, 23, 59, 59, 999600000}), false,
       S::csInvalidSQLTimeStampValue, "-"},
      {"SQLTimeStampToDateTime", Stamp({2024, 2, 30}), true, S::csInvalidSQLTimeStampValue, nullMs},
  };
  // Each row gets a new ConversionCall, so an untouched destination can't be confused with the
  // result of an earlier row.
  for (const ValueCase& c : cases) {
    ConversionCall call(c.name);
    SetSource(call, c.source);
    call.Ignore(c.ignore);
    EXPECT_EQ(call.Run(), c.status) << c.name << " " << c.source.number << " " << c.source.msecs << " "
                                    << StampText(c.source.stamp);
    EXPECT_EQ(Result(call, c.name), c.result) << c.name << " " << c.source.number << " " << c.source.msecs << " "
                                              << StampText(c.source.stamp);
  }
}

TEST(DateTimeToVariant, DatesAndStatuses) {
  const int32_t may1 = DayNumber(2024, 5, 1);
  ConversionCall date("DateToVariant");
  date.Source(may1).VariantDest();
  EXPECT_EQ(date.Run(), S::csSuccess);
  EXPECT_EQ(date.VariantValue().Type(), varDate);
  // A variant date counts days from 1899-12-30, hence the subtraction of kDateDelta from the day
  // number.
  EXPECT_EQ(date.VariantValue().AsDate(), double(may1 - kDateDelta));

  ConversionCall time("TimeToVariant");
  time.Source(int32_t(43200000)).VariantDest();
  EXPECT_EQ(time.Run(), S::csSuccess);
  // 43200000 ms is half of the 86400000 ms in a day.
  EXPECT_EQ(time.VariantValue().AsDate(), 0.5);

  // Day 0 and negative milliseconds are statuses, not errors.
  for (const char* name : {"DateToVariant", "TimeToVariant", "DateTimeToVariant"}) {
    ConversionCall bad(name);
    // DateTimeToVariant also starts with "Date", so the longer prefix has to be tested first. It
    // needs a double as its source, the other two a 32-bit integer.
    if (std::string_view(name).starts_with("DateTime"))
      bad.Source(0.0);
    else
      bad.Source(int32_t(std::string_view(name).starts_with("Date") ? 0 : -1));
    bad.VariantDest();
    EXPECT_EQ(bad.Run(), S::csInvalidDateTimeValue) << name;
    EXPECT_TRUE(bad.VariantValue().IsEmpty()) << name;
  }
  ConversionCall stamp("SQLTimeStampToVariant");
  stamp.Source(TSQLTimeStamp{2024, 13, 1}).VariantDest().Ignore();
  EXPECT_EQ(stamp.Run(), S::csInvalidSQLTimeStampValue);
  EXPECT_EQ(stamp.VariantValue().Type(), varDate);
  // With errors ignored, the substitute is day 0 of the variant calendar, still typed as a date.
  EXPECT_EQ(stamp.VariantValue().AsDate(), 0.0);
}

struct TextCase {
  const char* name;
  Source source;
  // An empty pattern selects the general form, built from the date and time formats of the
  // settings.
  const char16_t* format;
  // Number of fractional-second digits to append in the general form; 0 appends none.
  int32_t scale;
  // Room in characters, not counting the terminator: "10:30:15" fits in 8.
  int64_t destLen;
  bool ignore;
  S status;
  std::string result;  // without the terminator; "-" when untouched
};

TEST(DateTimeToText, TableOfCases) {
  const int32_t may1 = DayNumber(2024, 5, 1);
  const double may1Ms = double(may1) * kMSecsPerDay;
  // Fractions are cut, not rounded: 78 ms at scale 2 gives .07. A date-time has no more than three
  // such digits even at scale 7, while a stamp can fill all seven. An invalid date, time or
  // date-time gives an empty text even when errors are not ignored, whereas an overflow writes
  // only when they are. The pattern's own length is compared with the room: "hh:nn A/P" has 9
  // characters, so with room for 8 the marker is dropped although "12:00 P" would fit. Without its
  // marker the hour is in 24-hour form, as in 22:30.
  const TextCase cases[] = {
      {"DateToAStr", Date(may1), u"", 0, 20, false, S::csSuccess, "5/1/2024"},
      {"DateToAStr", Date(0), u"", 0, 20, true, S::csInvalidDateTimeValue, ""},
      {"DateToWStr", Date(may1), u"yyyy-mm-dd", 0, 20, false, S::csSuccess, "2024-05-01"},
      {"TimeToWStr", Time(37815250), u"", 0, 20, false, S::csSuccess, "10:30:15 AM"},
      {"TimeToExtAStr", Time(-1), u"", 0, 20, false, S::csInvalidDateTimeValue, ""},
      // Midnight gets its time in the general form.
      {"DateTimeToAStr", DateTime(may1Ms), u"", 0, 30, false, S::csSuccess, "5/1/2024 12:00:00 AM"},
      {"DateTimeToAStr", DateTime(may1Ms), u"yyyy-mm-dd", 0, 30, false, S::csSuccess, "2024-05-01"},
      {"DateTimeToAStr", DateTime(may1Ms + 43200078), u"", 2, 30, false, S::csSuccess, "5/1/2024 12:00:00 PM.07"},
      {"DateTimeToExtWStr", DateTime(may1Ms + 43200078), u"", 7, 30, false, S::csSuccess,
       "5/1/2024 12:00:00 PM.078"},
      {"DateTimeToWStr", DateTime(0), u"", 0, 30, false, S::csInvalidDateTimeValue, ""},
      {"SQLTimeStampToAStr", Stamp({2024, 5, 1, 10, 30, 15, 123456789}), u"", 7, 40, false, S::csSuccess,
       "5/1/2024 10:30:15 AM.1234567"},
      {"SQLTimeStampToAStr", Stamp({2024, 5, 1, 10, 30, 15, 5}), u"", 3, 40, false, S::csSuccess,
       "5/1/2024 10:30:15 AM.000"},
      {"SQLTimeStampToWStr", Stamp({2024, 5, 1}), u"", 0, 40, false, S::csSuccess, "5/1/2024 12:00:00 AM"},
      {"SQLTimeStampToExtAStr", Stamp({2024, 13, 1}), u"yyyy-mm-dd", 0, 40, false, S::csSuccess, "2024-13-01"},
      // Patterns longer than the room lose their AM/PM or their milliseconds.
      {"TimeToAStr", Time(37815250), u"hh:nn:ss.zzz", 0, 8, false, S::csSuccess, "10:30:15"},
      {"TimeToAStr", Time(37815250), u"hh:nn:ss.zzz", 0, 10, false, S::csSuccess, "10:30:15.2"},
      {"TimeToAStr", Time(37815250), u"hh:nn:ss.zzz", 0, 7, false, S::csValueOverflow, "-"},
      {"TimeToAStr", Time(37815250), u"hh:nn:ss.zzz", 0, 7, true, S::csValueOverflow, "10:30:1"},
      {"SQLTimeStampToAStr", Stamp({2024, 5, 1, 22, 30, 0, 0}), u"yyyy-mm-dd hh:nn AM/PM", 0, 16, false,
       S::csSuccess, "2024-05-01 22:30"},
      {"DateTimeToAStr", DateTime(may1Ms + 43200000), u"hh:nn AMPM", 0, 5, false, S::csSuccess, "12:00"},
      {"DateTimeToAStr", DateTime(may1Ms + 43200000), u"hh:nn A/P", 0, 8, false, S::csSuccess, "12:00"},
      {"DateToAStr", Date(may1), u"", 0, 4, false, S::csValueOverflow, "-"},
      {"DateToAStr", Date(may1), u"", 0, 4, true, S::csValueOverflow, "5/1/"},
  };
  for (const TextCase& c : cases) {
    ConversionCall call(c.name);
    SetSource(call, c.source);
    call.DestLen(c.destLen).Ignore(c.ignore);
    call.Info().Format = c.format;
    call.Info().SourceScale = c.scale;
    const std::string_view name(c.name);
    // ExtWStr has to be tested before WStr, since a name with the first suffix also ends with the
    // second.
    const uint16_t dest = name.ends_with("ExtAStr")   ? dtExtAStr
                          : name.ends_with("ExtWStr") ? dtExtWStr
                          : name.ends_with("WStr")    ? dtWStr
                                                      : dtAStr;
    // The Ext types keep their text outside the slot, so the call needs a heap destination before
    // it runs.
    if (dest == dtExtAStr || dest == dtExtWStr) call.HeapDest();
    EXPECT_EQ(call.Run(), c.status) << c.name << " " << c.result;
    const std::string text = call.Rendered(dest);
    // The rendered text includes its terminator, which is cut off for the comparison and checked
    // separately below. The "-" of an untouched destination has none and is compared whole.
    EXPECT_EQ(text == "-" ? text : text.substr(0, text.size() - 1), c.result) << c.name;
    if (text != "-") {
      EXPECT_EQ(text.back(), '\0') << c.name;
    }
  }
}

TEST(DateTimeToText, SettingsOfTheCallerAndTheProcess) {
  TFormatSettings german;
  german.ShortDateFormat = u"dd.mm.yyyy";
  german.LongTimeFormat = u"hh:nn:ss";
  german.DateSeparator = u'.';
  const int32_t may1 = DayNumber(2024, 5, 1);
  ConversionCall general("DateTimeToAStr");
  general.Source(double(may1) * kMSecsPerDay).Settings(german).DestLen(30);
  EXPECT_EQ(general.Run(), S::csSuccess);
  // The s suffix keeps the embedded terminator in the expected string; a plain literal would end
  // before it.
  EXPECT_EQ(general.Rendered(dtAStr), "01.05.2024 00:00:00\0"s);
  // A pattern is written under the process's settings.
  ConversionCall patterned("DateToAStr");
  patterned.Source(may1).Settings(german).DestLen(30);
  // A slash in a pattern stands for the date separator. The German settings would turn it into a
  // dot, so the slashes in the result show that they were not used.
  patterned.Info().Format = u"dd/mm/yyyy";
  EXPECT_EQ(patterned.Run(), S::csSuccess);
  EXPECT_EQ(patterned.Rendered(dtAStr), "01/05/2024\0"s);
}

TEST(DateTimeToBytes, ValueImages) {
  const int32_t day = 0x0A0B0C0D;
  ConversionCall fits("DateToBytes");
  fits.Source(day).DestLen(8);
  EXPECT_EQ(fits.Run(), S::csSuccess);
  // The image is the value's memory, lowest byte first, and the rest of a fixed-size destination
  // is filled with zeros.
  EXPECT_EQ(fits.Rendered(dtBytes, 8), "\x0D\x0C\x0B\x0A\0\0\0\0"s);
  // The conversion records the size of the image in SourceLen and leaves the destination length as
  // it was.
  EXPECT_EQ(fits.Info().SourceLen, 4);
  EXPECT_EQ(fits.Info().DestLen, 8);

  ConversionCall tooSmall("DateToBytes");
  tooSmall.Source(day).DestLen(2);
  // Four bytes don't fit into two, and no partial image is written.
  EXPECT_EQ(tooSmall.Run(), S::csBinaryTruncated);
  EXPECT_TRUE(tooSmall.Untouched());

  const TSQLTimeStamp stamp{2024, 5, 1, 1, 2, 3, 4};
  ConversionCall var("SQLTimeStampToVarBytes");
  var.Source(stamp).DestLen(20);
  EXPECT_EQ(var.Run(), S::csSuccess);
  // A variable-length destination is not padded: the stored length is 16 although there is room
  // for 20.
  EXPECT_EQ(var.Rendered(dtVarBytes, 16), "16:" + std::string(reinterpret_cast<const char*>(&stamp), 16));

  ConversionCall blob("DateTimeToBlob");
  // The earlier content must be replaced, not extended, so exactly the eight bytes of the double
  // are expected afterwards.
  blob.Source(1.5).BlobDest(false, "old");
  EXPECT_EQ(blob.Run(), S::csSuccess);
  const double one5 = 1.5;
  EXPECT_EQ(blob.BlobContent(), std::string(reinterpret_cast<const char*>(&one5), 8));

  ConversionCall heap("TimeToExtVarBytes");
  heap.Source(int32_t(7)).HeapDest().DestLen(10);
  EXPECT_EQ(heap.Run(), S::csSuccess);
  EXPECT_EQ(heap.Rendered(dtExtVarBytes, 4), "4:\x07\0\0\0"s);
}

}  // namespace
}  // namespace tarnell
