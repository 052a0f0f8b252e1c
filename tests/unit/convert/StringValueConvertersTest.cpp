// Converters from text to dates and times, text, large values, bytes,
// variants and GUIDs.
#include <gtest/gtest.h>

#include "ConversionCall.h"
#include "convert/DataConverters.h"
#include "convert/SourceText.h"
#include "convert/ValueSteps.h"

namespace tarnell {
namespace {

using S = TConvertStatus;
using namespace std::string_literals;

// Day-first settings, so the German-style texts in the date tables parse the same on a machine
// with another locale. Two tests copy these settings and change single fields.
TFormatSettings GermanSettings() {
  TFormatSettings settings;
  settings.ShortDateFormat = u"dd.mm.yyyy";
  settings.LongTimeFormat = u"hh:nn:ss";
  settings.DateSeparator = u'.';
  return settings;
}

// Writes the fraction as nine digits, so it reads as nanoseconds: 250 ms shows as ".250000000". An
// ordinary stamp takes 29 characters, and snprintf cuts anything that would not fit in the 64.
std::string StampText(const TSQLTimeStamp& ts) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%09u", ts.Year, ts.Month, ts.Day, ts.Hour,
                ts.Minute, ts.Second, ts.Fractions);
  return text;
}

// What a date or time destination holds, as text ("-": untouched).
std::string DateResult(const ConversionCall& call, std::string_view name) {
  // Must come first: an untouched slot holds no converted value, so reading it as a stamp or
  // number would compare filler.
  if (call.Untouched()) return "-";
  if (name.ends_with("ToSQLTimeStamp")) return StampText(call.Result<TSQLTimeStamp>());
  // A date-time slot holds milliseconds as a double. The cast drops any part below a millisecond,
  // so the comparison is on whole milliseconds.
  if (name.ends_with("ToDateTime")) return std::to_string(int64_t(call.Result<double>()));
  // Dates (a day number) and times (milliseconds since midnight) both come back as a 32-bit
  // integer, so one branch serves the two.
  return std::to_string(call.Result<int32_t>());
}

struct DateCase {
  const char* name;
  uint16_t type;
  std::string text;
  // Passed on to Ignore(). It does not change the expected status; it decides whether a failed
  // conversion still writes a replacement value.
  bool ignore;
  S status;
  std::string result;
};

TEST(StringToDateTime, TableOfCases) {
  const TFormatSettings german = GermanSettings();
  // Day 1 is 0001-01-01, which makes 31.12.2020 day 737790. The ignored failures below give
  // 693594, which is 1899-12-30.
  const std::string day = std::to_string(DayNumber(2020, 12, 31));
  // Milliseconds on the same day count: 737790 * 86400000 + 37815250 = 63745093815250, where
  // 37815250 is 10:30:15.250. The day is widened to 64 bits before the multiplication because the
  // product is far beyond 32 bits.
  const std::string ms = std::to_string(int64_t(DayNumber(2020, 12, 31)) * kMSecsPerDay + 37815250);
  // A time left over in a date conversion reports csDataTruncated but still writes the day, even
  // without Ignore. Invalid text leaves the slot alone unless Ignore is set; then the zero date or
  // midnight is written and the error status stays. For a date-time that is 693594 * 86400000 =
  // 59926521600000. Surplus fraction digits are cut, not rounded: .9999999999 ends as .999999999
  // and does not carry into the next day.
  const DateCase cases[] = {
      {"AStrToDate", dtAStr, "31.12.2020", false, S::csSuccess, day},
      {"WStrToDate", dtWStr, " 31.12.2020 ", false, S::csSuccess, day},
      {"ExtAStrToDate", dtExtAStr, "31.12.2020 10:30", false, S::csDataTruncated, day},
      {"ExtWStrToDate", dtExtWStr, "31.12.2020 10:30", true, S::csDataTruncated, day},
      {"AStrToDate", dtAStr, "", false, S::csInvalidDateTimeValue, "-"},
      {"AStrToDate", dtAStr, "   ", true, S::csInvalidDateTimeValue, "693594"},
      {"AStrToDate", dtAStr, "31/12/2020", false, S::csInvalidDateTimeValue, "-"},
      {"AStrToTime", dtAStr, "31.12.2020", false, S::csSuccess, "0"},
      {"WStrToTime", dtWStr, "31.12.2020 10:30:15.250", false, S::csSuccess, "37815250"},
      {"ExtAStrToTime", dtExtAStr, "10:30:15", false, S::csSuccess, "37815000"},
      {"ExtWStrToTime", dtExtWStr, "25:00:00", false, S::csInvalidDateTimeValue, "-"},
      {"AStrToTime", dtAStr, "", true, S::csInvalidDateTimeValue, "0"},
      {"AStrToDateTime", dtAStr, "31.12.2020 10:30:15.250", false, S::csSuccess, ms},
      {"WStrToDateTime", dtWStr, "x", false, S::csInvalidDateTimeValue, "-"},
      {"ExtAStrToDateTime", dtExtAStr, " ", true, S::csInvalidDateTimeValue, "59926521600000"},
      {"ExtWStrToDateTime", dtExtWStr, "31.12.2020", false, S::csSuccess,
       std::to_string(int64_t(DayNumber(2020, 12, 31)) * kMSecsPerDay)},
      {"AStrToSQLTimeStamp", dtAStr, "31.12.2020 10:30:15.250", false, S::csSuccess,
       "2020-12-31 10:30:15.250000000"},
      // A time stamp keeps the fraction's digits to the nanosecond; a date-time milliseconds.
      {"AStrToSQLTimeStamp", dtAStr, "31.12.2020 23:59:59.1234567", false, S::csSuccess,
       "2020-12-31 23:59:59.123456700"},
      {"WStrToSQLTimeStamp", dtWStr, "31.12.2020 23:59:59.9999999999", false, S::csSuccess,
       "2020-12-31 23:59:59.999999999"},
      {"AStrToDateTime", dtAStr, "31.12.2020 10:30:15.2509", false, S::csSuccess, ms},
      {"WStrToSQLTimeStamp", dtWStr, "", false, S::csInvalidDateTimeValue, "-"},
      {"ExtAStrToSQLTimeStamp", dtExtAStr, "31.02.2020", true, S::csInvalidDateTimeValue,
       "1899-12-30 00:00:00.000000000"},
      {"ExtWStrToSQLTimeStamp", dtExtWStr, "01.01.0001 00:00:00", false, S::csSuccess,
       "0001-01-01 00:00:00.000000000"},
  };
  for (const DateCase& c : cases) {
    ConversionCall call(c.name);
    call.SourceText(c.type, c.text).Settings(german).Ignore(c.ignore);
    // Run() has to precede DateResult(), which looks at what the conversion left in the slot.
    EXPECT_EQ(call.Run(), c.status) << c.name << " '" << c.text << "'";
    EXPECT_EQ(DateResult(call, c.name), c.result) << c.name << " '" << c.text << "'";
  }
}

// Text into a time stamp with offset: the local time and the offset the
// text ends with ("+hh:mm" or "-hh:mm", after a blank or none), +00:00
// without one. The hours' range is the server's to judge; minutes past 59
// are no offset (and then no time stamp).
TEST(StringToDateTime, TextIntoATimeStampWithOffset) {
  // Keeps the German time format and replaces the date part alone, so that '-' is both the date
  // separator and the sign of a negative offset. The parser has to tell "-29" of the date from
  // "-05:30" at the end.
  TFormatSettings iso = GermanSettings();
  iso.ShortDateFormat = u"yyyy-mm-dd";
  iso.DateSeparator = u'-';
  // Both offset parts carry the sign, so "-05:30" is expected as "-5:-30". The hour needs two
  // digits ("+5:30" fails), and an offset with no date in front of it is no time stamp. An offset
  // of +15:00 passes through unjudged.
  const struct Case {
    std::string text;
    S status;
    std::string result;  // the stamp's fields, then the offset's; "-": untouched
  } cases[] = {
      {"2024-02-29 23:59:59.1234567 +05:30", S::csSuccess, "2024-02-29 23:59:59.123456700 5:30"},
      {"2024-02-29 23:59:59.1234567-05:30 ", S::csSuccess, "2024-02-29 23:59:59.123456700 -5:-30"},
      {"2024-02-29 00:00:00 -14:00", S::csSuccess, "2024-02-29 00:00:00.000000000 -14:0"},
      {"2024-02-29 00:00:00 +15:00", S::csSuccess, "2024-02-29 00:00:00.000000000 15:0"},
      {"2024-02-29 12:00", S::csSuccess, "2024-02-29 12:00:00.000000000 0:0"},
      {"2024-02-29 12:00 +05:60", S::csInvalidDateTimeValue, "-"},
      {"2024-02-29 12:00 +5:30", S::csInvalidDateTimeValue, "-"},
      {"+05:30", S::csInvalidDateTimeValue, "-"},
  };
  for (const char* name : {"AStrToSQLTimeStampOffset", "WStrToSQLTimeStampOffset", "ExtAStrToSQLTimeStampOffset",
                           "ExtWStrToSQLTimeStampOffset"}) {
    // The text kind is read from the converter's name: the first letter gives A or W, and for the
    // "Ext" names the letter at index 3 does.
    const uint16_t type = name[0] == 'A' ? dtAStr : name[0] == 'W' ? dtWStr : name[3] == 'A' ? dtExtAStr : dtExtWStr;
    // Chosen by the same letters as the source type above. The two must agree, or the converter
    // would read the slot as the wrong kind of text.
    const TConvertProcedure proc = name[0] == 'A'   ? &TDataConverters::AStrToSQLTimeStampOffset
                                   : name[0] == 'W' ? &TDataConverters::WStrToSQLTimeStampOffset
                                   : name[3] == 'A' ? &TDataConverters::ExtAStrToSQLTimeStampOffset
                                                    : &TDataConverters::ExtWStrToSQLTimeStampOffset;
    for (const Case& c : cases) {
      ConversionCall call(name, proc);
      call.SourceText(type, c.text).Settings(iso);
      EXPECT_EQ(call.Run(), c.status) << name << " '" << c.text << "'";
      // Stays "-" when the conversion wrote nothing, which is what the failing cases expect.
      std::string result = "-";
      if (!call.Untouched()) {
        const auto stamp = call.Result<TSQLTimeStampOffset>();
        // The braces fill a TSQLTimeStamp by position, so the order must match that type's fields.
        // The offset is appended by hand because StampText knows nothing of it.
        result = StampText({stamp.Year, stamp.Month, stamp.Day, stamp.Hour, stamp.Minute, stamp.Second,
                            stamp.Fractions}) +
                 " " + std::to_string(stamp.TimeZoneHour) + ":" + std::to_string(stamp.TimeZoneMinute);
      }
      EXPECT_EQ(result, c.result) << name << " '" << c.text << "'";
    }
  }
}

TEST(StringToDateTime, FormatAlwaysHasTheBlankAndSettingsDecide) {
  TFormatSettings settings = GermanSettings();
  // With no time format at all, a text holding just a date must still convert.
  settings.LongTimeFormat.clear();
  ConversionCall date("AStrToDate");
  date.SourceText(dtAStr, "31.12.2020").Settings(settings);
  EXPECT_EQ(date.Run(), S::csSuccess);
  EXPECT_EQ(date.Result<int32_t>(), DayNumber(2020, 12, 31));

  // The order of the parts follows the short date format; a '-' in it makes
  // '-' the separator.
  settings.ShortDateFormat = u"yyyy-mm-dd";
  // DateSeparator is still '.' from the German settings, so success here shows that the '-' in the
  // format wins over it.
  ConversionCall iso("WStrToDate");
  iso.SourceText(dtWStr, "2024-02-29").Settings(settings);
  EXPECT_EQ(iso.Run(), S::csSuccess);
  EXPECT_EQ(iso.Result<int32_t>(), DayNumber(2024, 2, 29));
}

TEST(StringToDateTime, NullHeapTextIsEmpty) {
  const TFormatSettings german = GermanSettings();
  for (const char* name : {"ExtAStrToDate", "ExtAStrToTime", "ExtAStrToDateTime", "ExtAStrToSQLTimeStamp"}) {
    ConversionCall call(name);
    // The last argument asks for a null heap pointer instead of an allocated empty text. The
    // outcome must equal that of "" in the table: an error status and an untouched slot.
    call.SourceText(dtExtAStr, "", -1, true).Settings(german);
    EXPECT_EQ(call.Run(), S::csInvalidDateTimeValue) << name;
    EXPECT_TRUE(call.Untouched()) << name;
  }
}

// Text copies: the rendering is the written text with its terminator, or
// "-" when the slot was not written. A given length is the text's whole
// length (zeros inside are characters); -1 reads up to the zero.
struct TextCase {
  const char* name;
  uint16_t source, dest;
  std::string text;
  // Lengths and offsets count characters of their own side, not bytes, and destLen leaves out the
  // terminator: "abc" fits a destLen of 3.
  int64_t sourceLen, sourceOffset, destOffset, destLen;
  bool ignore;
  S status;
  std::string result;
  // The record's lengths after the call. The source length is what remains behind the offset,
  // before the destination's limit cuts it; the destination length is what fits. Ten characters
  // into four give 10 and 4, even when nothing was written.
  int64_t sourceLenAfter, destLenAfter;
};

TEST(StringToText, TableOfCases) {
  // Texts with inner zeros need the s suffix, or the std::string would end at the first one. Wide
  // texts are written as UTF-8 and ANSI texts as raw code page bytes. Length 6 with offset 2
  // leaves "2345"; an offset beyond the end gives an empty text and success, not an error. The
  // euro sign maps to byte 0x80 in 1252, while a character the code page lacks becomes '?'.
  const TextCase cases[] = {
      {"AStrToAStr", dtAStr, dtAStr, "0123456789", -1, 0, 0, 4, false, S::csStringTruncated, "-", 10, 4},
      {"AStrToAStr", dtAStr, dtAStr, "0123456789", -1, 0, 0, 4, true, S::csStringTruncated, "0123\0"s, 10, 4},
      {"AStrToAStr", dtAStr, dtAStr, "0123456789", 6, 2, 0, 10, false, S::csSuccess, "2345\0"s, 4, 4},
      {"AStrToAStr", dtAStr, dtAStr, "ab\0cd"s, 5, 0, 0, 10, false, S::csSuccess, "ab\0cd\0"s, 5, 5},
      {"AStrToAStr", dtAStr, dtAStr, "ab\0cd"s, -1, 0, 0, 10, false, S::csSuccess, "ab\0"s, 2, 2},
      {"AStrToAStr", dtAStr, dtAStr, "abc", -1, 5, 0, 10, false, S::csSuccess, "\0"s, 0, 0},
      {"ExtAStrToAStr", dtExtAStr, dtAStr, "abc", -1, 0, 0, 3, false, S::csSuccess, "abc\0"s, 3, 3},
      {"WStrToWStr", dtWStr, dtWStr, "h\xC3\xA9llo", -1, 1, 0, 10, false, S::csSuccess, "\xC3\xA9llo\0"s, 4, 4},
      {"WStrToWStr", dtWStr, dtWStr, "ab\0cd"s, 5, 0, 0, 4, true, S::csStringTruncated, "ab\0c\0"s, 5, 4},
      {"ExtWStrToWStr", dtExtWStr, dtWStr, "abc", -1, 0, 0, 2, false, S::csStringTruncated, "-", 3, 2},
      // Re-encoding through the ANSI code page (1252): é is one byte there.
      {"AStrToWStr", dtAStr, dtWStr, "caf\xE9", -1, 0, 0, 10, false, S::csSuccess, "caf\xC3\xA9\0"s, 4, 4},
      {"ExtAStrToWStr", dtExtAStr, dtWStr, "caf\xE9!", 4, 1, 0, 10, false, S::csSuccess, "af\xC3\xA9\0"s, 3, 3},
      {"WStrToAStr", dtWStr, dtAStr, "caf\xC3\xA9", -1, 0, 0, 10, false, S::csSuccess, "caf\xE9\0"s, 4, 4},
      {"WStrToAStr", dtWStr, dtAStr, "\xE2\x82\xAC\xE4\xB8\x80", -1, 0, 0, 10, false, S::csSuccess,
       "\x80?\0"s, 2, 2},
      {"ExtWStrToAStr", dtExtWStr, dtAStr, "ab\0cd"s, 5, 0, 0, 10, false, S::csSuccess, "ab\0cd\0"s, 5, 5},
      {"AStrToExtWStr", dtAStr, dtExtWStr, "\0a\0"s, 3, 0, 0, 10, false, S::csSuccess, "\0a\0\0"s, 3, 3},
      {"WStrToAStr", dtWStr, dtAStr, "abcdef", -1, 0, 0, 3, true, S::csStringTruncated, "abc\0"s, 6, 3},
  };
  for (const TextCase& c : cases) {
    ConversionCall call(c.name);
    call.SourceText(c.source, c.text, c.sourceLen).Lengths(c.sourceOffset, c.destOffset, c.destLen).Ignore(c.ignore);
    // Marks the given length as the whole text. Without it the length is just an upper bound and
    // "ab\0cd" would stop after two characters.
    if (c.sourceLen >= 0) call.Whole();
    // A heap string destination is a pointer in the slot, so it needs its own preparation before
    // Run().
    if (IsHeapStringDataType(c.dest)) call.HeapDest();
    const std::string label = std::string(c.name) + " '" + c.text + "'";
    EXPECT_EQ(call.Run(), c.status) << label;
    EXPECT_EQ(call.Rendered(c.dest), c.result) << label;
    // SourceLen and DestLen are both input and output: the call overwrites the limits set above
    // with the actual lengths.
    EXPECT_EQ(call.Info().SourceLen, c.sourceLenAfter) << label;
    EXPECT_EQ(call.Info().DestLen, c.destLenAfter) << label;
  }
}

TEST(StringToText, HeapDestinationsAppendInChunks) {
  for (const char* name : {"AStrToExtAStr", "ExtAStrToExtAStr"}) {
    ConversionCall call(name);
    const uint16_t source = std::string_view(name).starts_with("Ext") ? dtExtAStr : dtAStr;
    // Destination offset 3 keeps "abc" of the earlier content and puts the new chunk behind it.
    // The old tail "xyz" must vanish, and the length becomes 3 + 2 = 5.
    call.SourceText(source, "QR").HeapDest("abcxyz").Lengths(0, 3, 10);
    EXPECT_EQ(call.Run(), S::csSuccess) << name;
    EXPECT_EQ(call.Rendered(dtExtAStr), "abcQR\0"s) << name;
    EXPECT_EQ(call.Info().DestLen, 5) << name;
  }
  for (const char* name : {"WStrToExtWStr", "AStrToExtWStr", "ExtWStrToExtWStr", "WStrToExtAStr"}) {
    ConversionCall call(name);
    const std::string_view n(name);
    const uint16_t source = n.starts_with("Ext") ? dtExtWStr : n.starts_with("A") ? dtAStr : dtWStr;
    // Every destination in this list is a heap string, so a name ending in "AStr" means dtExtAStr
    // here, unlike in the next test.
    const uint16_t dest = n.ends_with("AStr") ? dtExtAStr : dtExtWStr;
    // Source offset 1 skips the 't', and no earlier heap text is supplied, so the result is "ext"
    // alone.
    call.SourceText(source, "text").HeapDest().Lengths(1, 0, 10);
    EXPECT_EQ(call.Run(), S::csSuccess) << name;
    EXPECT_EQ(call.Rendered(dest), "ext\0"s) << name;
  }
}

// A length that is only the most to read (not the text's whole length)
// ends the text at its first zero, in either width and either direction.
TEST(StringToText, ALengthNotWholeEndsAtTheZero) {
  for (const char* name : {"AStrToAStr", "AStrToWStr", "WStrToAStr", "ExtWStrToExtWStr"}) {
    ConversionCall call(name);
    const std::string_view n(name);
    const uint16_t source = n.starts_with("Ext") ? dtExtWStr : n.starts_with("A") ? dtAStr : dtWStr;
    // "ExtWStr" is tested first because such a name also ends in "WStr" and would otherwise fall
    // through to the in-place dtWStr.
    const uint16_t dest = n.ends_with("ExtWStr") ? dtExtWStr : n.ends_with("AStr") ? dtAStr : dtWStr;
    // Whole() is left out on purpose: 5 is now a maximum, and the zero at index 2 ends the text,
    // giving a DestLen of 2.
    call.SourceText(source, "ab\0cd"s, 5).Lengths(0, 0, 10);
    if (IsHeapStringDataType(dest)) call.HeapDest();
    EXPECT_EQ(call.Run(), S::csSuccess) << name;
    EXPECT_EQ(call.Info().DestLen, 2) << name;
  }
}

TEST(StringToText, AGivenLengthNeverReadsPastAHeapBuffer) {
  for (const char* name : {"ExtAStrToExtAStr", "ExtWStrToWStr"}) {
    ConversionCall call(name);
    const uint16_t source = std::string_view(name).starts_with("ExtA") ? dtExtAStr : dtExtWStr;
    // The length claims 400 characters where the buffer holds "abc". The destination's limit of
    // 200 lies well above the buffer's capacity, so the status stays csSuccess and the cut must
    // come from the source side.
    call.SourceText(source, "abc", 400).Whole().Lengths(0, 0, 200);
    if (source == dtExtAStr) call.HeapDest();
    EXPECT_EQ(call.Run(), S::csSuccess) << name;
    // At most the buffer's capacity (its size class) is taken.
    EXPECT_GE(call.Info().SourceLen, 4) << name;
    // A range, not an exact number, because the capacity depends on how the allocator rounds the
    // size up.
    EXPECT_LE(call.Info().SourceLen, 16) << name;
    // Whatever was taken is copied in full; with Whole() set, the zeros behind "abc" do not end
    // it.
    EXPECT_EQ(call.Info().DestLen, call.Info().SourceLen) << name;
  }
}

TEST(StringToText, LargeValues) {
  {
    // Truncation without Ignore must leave the blob's former content in place, while SourceLen
    // still reports the full ten characters.
    ConversionCall call("AStrToMemo");
    call.SourceText(dtAStr, "0123456789").BlobDest(false, "old").Lengths(0, 0, 4);
    EXPECT_EQ(call.Run(), S::csStringTruncated);
    EXPECT_EQ(call.BlobContent(), "old");
    EXPECT_EQ(call.Info().SourceLen, 10);
  }
  {
    ConversionCall call("AStrToMemo");
    // The same input with Ignore: the first four characters replace "old" completely, since the
    // destination offset is 0.
    call.SourceText(dtAStr, "0123456789").BlobDest(false, "old").Lengths(0, 0, 4).Ignore();
    EXPECT_EQ(call.Run(), S::csStringTruncated);
    EXPECT_EQ(call.BlobContent(), "0123");
    EXPECT_EQ(call.Info().DestLen, 4);
    // The write must leave the blob in a state that can be rolled back.
    EXPECT_TRUE(call.Blob().CanRollback());
  }
  {
    // A later chunk lands after the earlier ones; no limit with DestLen 0.
    ConversionCall call("WStrToMemo");
    // Source offset 1 drops the 'c', destination offset 3 keeps "abc", and é is re-encoded to the
    // single byte 0xE9. Three characters are copied, so DestLen is 3 + 3 = 6.
    call.SourceText(dtWStr, "caf\xC3\xA9").BlobDest(false, "abc").Lengths(1, 3, 0);
    EXPECT_EQ(call.Run(), S::csSuccess);
    EXPECT_EQ(call.BlobContent(), "abcaf\xE9");
    EXPECT_EQ(call.Info().SourceLen, 3);
    EXPECT_EQ(call.Info().DestLen, 6);
  }
  {
    // A DestLen the offset uses up sets no limit either.
    ConversionCall call("ExtAStrToWideMemo");
    // Offsets into a wide blob count characters: offset 1 skips the two bytes of 'x'. DestLen ends
    // as 1 + 4 = 5, although the content compared is ten bytes.
    call.SourceText(dtExtAStr, "caf\xE9").BlobDest(true, "x\0"s).Lengths(0, 1, 1);
    EXPECT_EQ(call.Run(), S::csSuccess);
    EXPECT_EQ(call.BlobContent(), "x\0c\0a\0f\0\xE9\0"s);
    EXPECT_EQ(call.Info().DestLen, 5);
  }
  {
    ConversionCall call("ExtWStrToWideMemo");
    // The source offset lies beyond the three characters, so an empty value is stored and the call
    // still succeeds.
    call.SourceText(dtExtWStr, "abc").BlobDest(true).Lengths(5, 0, 0);
    EXPECT_EQ(call.Run(), S::csSuccess);
    EXPECT_EQ(call.BlobContent(), "");
    EXPECT_EQ(call.Info().SourceLen, 0);
  }
  // A blob of the other width is a programming error.
  ConversionCall wrong("AStrToWideMemo");
  // The second argument width is narrow while the converter writes wide text; this must raise an
  // assertion, not return a status.
  wrong.SourceText(dtAStr, "abc").BlobDest(false);
  EXPECT_THROW(wrong.Run(), EAssertionFailed);
}

struct BytesCase {
  const char* name;
  uint16_t source, dest;
  std::string text;
  // Offsets and lengths count bytes here, for wide sources too. "xy" is the four bytes x 0 y 0, so
  // source offset 1 starts inside the first character and leaves three bytes.
  int64_t sourceOffset, destOffset, destLen;
  bool ignore;
  S status;
  std::string result;
  int64_t destLenAfter;
};

TEST(StringToBytes, TableOfCases) {
  // A fixed bytes destination is padded with zeros up to destLen, yet DestLen reports just the
  // bytes copied: 6 of 10 for wide "abc". The variable kinds render as "length:content", and the
  // length includes the offset, so 4 + 3 gives "7:"; the 0xCC bytes are the part in front of the
  // offset, which stays unwritten. A limit of 3 can split a wide character. The limit applies
  // after the source offset: "abcdef" from 2 fits into 4 exactly and is no truncation.
  const BytesCase cases[] = {
      {"WStrToBytes", dtWStr, dtBytes, "abc", 0, 0, 10, false, S::csSuccess, "a\0b\0c\0\0\0\0\0"s, 6},
      {"AStrToBytes", dtAStr, dtBytes, "abcdef", 0, 0, 4, false, S::csBinaryTruncated, "-", 4},
      {"ExtAStrToBytes", dtExtAStr, dtBytes, "abcdef", 2, 0, 4, true, S::csSuccess, "cdef"s, 4},
      {"ExtWStrToBytes", dtExtWStr, dtBytes, "ab", 0, 0, 3, true, S::csBinaryTruncated, "a\0b"s, 3},
      {"AStrToBytes", dtAStr, dtBytes, "ab", 5, 0, 3, false, S::csSuccess, "\0\0\0"s, 0},
      {"AStrToVarBytes", dtAStr, dtVarBytes, "xyz", 0, 4, 10, false, S::csSuccess, "7:\xCC\xCC\xCC\xCCxyz"s, 7},
      {"WStrToVarBytes", dtWStr, dtVarBytes, "xy", 1, 0, 10, false, S::csSuccess, "3:\0y\0"s, 3},
      {"ExtWStrToVarBytes", dtExtWStr, dtVarBytes, "xy", 0, 0, 3, false, S::csBinaryTruncated, "-", 3},
      {"AStrToExtVarBytes", dtAStr, dtExtVarBytes, "xyz", 0, 0, 10, false, S::csSuccess, "3:xyz", 3},
      {"WStrToExtVarBytes", dtWStr, dtExtVarBytes, "xyz", 0, 0, 4, true, S::csBinaryTruncated, "4:x\0y\0"s, 4},
  };
  for (const BytesCase& c : cases) {
    ConversionCall call(c.name);
    call.SourceText(c.source, c.text).Lengths(c.sourceOffset, c.destOffset, c.destLen).Ignore(c.ignore);
    if (c.dest == dtExtVarBytes) call.HeapDest();
    const std::string label = std::string(c.name) + " '" + c.text + "'";
    EXPECT_EQ(call.Run(), c.status) << label;
    // Fixed bytes store no length of their own, so the full destLen is shown; otherwise the zero
    // padding would go unchecked.
    const int64_t shown = c.dest == dtBytes ? c.destLen : call.Info().DestLen;
    EXPECT_EQ(call.Rendered(c.dest, shown), c.result) << label;
    EXPECT_EQ(call.Info().DestLen, c.destLenAfter) << label;
  }
}

TEST(StringToBytes, ExtVarBytesKeepsTheEarlierChunk) {
  ConversionCall call("ExtAStrToExtVarBytes");
  // As with heap text, offset 3 keeps "abc" and drops "xyz". The stored length must follow the new
  // content, 5, and not remain at the former 6.
  call.SourceText(dtExtAStr, "QR").HeapDest("abcxyz", true).Lengths(0, 3, 10);
  EXPECT_EQ(call.Run(), S::csSuccess);
  EXPECT_EQ(call.Rendered(dtExtVarBytes), "5:abcQR");
}

TEST(StringToVariant, TextKindsAndByteLengths) {
  ConversionCall ansi("AStrToVariant");
  // ANSI text stays ANSI in the variant: the byte 0xE9 must come back as it was, under varString.
  ansi.SourceText(dtAStr, "caf\xE9").VariantDest();
  EXPECT_EQ(ansi.Run(), S::csSuccess);
  EXPECT_EQ(ansi.VariantValue().Type(), varString);
  EXPECT_EQ(ansi.VariantValue().AsAnsiString(), "caf\xE9");
  EXPECT_EQ(ansi.Info().SourceLen, 4);

  ConversionCall wide("ExtWStrToVariant");
  // Given without Whole(), so the zero ends the text and the variant holds "ab". Wide text becomes
  // varOleStr.
  wide.SourceText(dtExtWStr, "ab\0c"s, 4).VariantDest();
  EXPECT_EQ(wide.Run(), S::csSuccess);
  EXPECT_EQ(wide.VariantValue().Type(), varOleStr);
  EXPECT_EQ(wide.VariantValue().AsString(), u"ab");
  EXPECT_EQ(wide.Info().SourceLen, 4);
}

struct GuidCase {
  const char* name;
  uint16_t source;
  std::string text;
  bool ignore;
  S status;
  // The 38 characters expected, without the terminator, or "-" when the slot must stay unwritten.
  std::string result;
};

TEST(StringToGuid, TableOfCases) {
  const std::string guid = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
  const std::string zero = "{00000000-0000-0000-0000-000000000000}";
  // Either brace may be missing, and surrounding blanks or tabs are dropped; the result has both
  // braces regardless. The hex digits keep their letter case. The right length is not enough: a
  // misplaced dash or a 'G' fails. With Ignore, a failure writes the zero GUID.
  const GuidCase cases[] = {
      {"AStrToGuid", dtAStr, guid, false, S::csSuccess, guid},
      {"WStrToGuid", dtWStr, "  00112233-4455-6677-8899-AABBCCDDEEFF\t", false, S::csSuccess, guid},
      {"ExtAStrToGuid", dtExtAStr, "{00112233-4455-6677-8899-AABBCCDDEEFF", false, S::csSuccess, guid},
      {"ExtWStrToGuid", dtExtWStr, "00112233-4455-6677-8899-AABBCCDDEEFF}", false, S::csSuccess, guid},
      {"AStrToGuid", dtAStr, "{00112233-4455-6677-8899-aabbccddeeff}", false, S::csSuccess,
       "{00112233-4455-6677-8899-aabbccddeeff}"},
      {"AStrToGuid", dtAStr, "0", false, S::csInvalidGUIDValue, "-"},
      {"AStrToGuid", dtAStr, "", false, S::csInvalidGUIDValue, "-"},
      {"AStrToGuid", dtAStr, "001122334-455-6677-8899-AABBCCDDEEFF", false, S::csInvalidGUIDValue, "-"},
      {"AStrToGuid", dtAStr, "{00112233-4455-6677-8899-AABBCCDDEEFG}", false, S::csInvalidGUIDValue, "-"},
      {"WStrToGuid", dtWStr, "not a guid", true, S::csInvalidGUIDValue, zero},
  };
  for (const GuidCase& c : cases) {
    ConversionCall call(c.name);
    // 7 is far from 38 on purpose, so a converter that used or changed DestLen would be noticed
    // below.
    call.SourceText(c.source, c.text).Ignore(c.ignore).DestLen(7);
    EXPECT_EQ(call.Run(), c.status) << c.name << " '" << c.text << "'";
    // The terminator is added for written slots alone, because "-" is a marker and not slot
    // content.
    EXPECT_EQ(call.Rendered(dtGuid, 38), c.result == "-" ? "-" : c.result + '\0') << c.name << " '" << c.text << "'";
    // The slot is always 38 characters; the record's DestLen is not used.
    EXPECT_EQ(call.Info().DestLen, 7) << c.name;
    if (c.result != "-") {
      // This is the length of the normalized text, not of the input: 36 characters without braces
      // still report 38, and so does the zero GUID written for "not a guid".
      EXPECT_EQ(call.Info().SourceLen, 38) << c.name;
    }
  }
}

TEST(StringToValue, NullHeapTextIsEmptyForEveryDestination) {
  for (const char* dest : {"AStr", "WStr", "ExtAStr", "ExtWStr", "Bytes", "VarBytes", "ExtVarBytes"}) {
    // A null pointer must count as empty even when the record claims five characters, so both
    // lengths are tried.
    for (int64_t sourceLen : {int64_t(-1), int64_t(5)}) {
      const std::string name = std::string("ExtAStrTo") + dest;
      ConversionCall call(name);
      call.SourceText(dtExtAStr, "", sourceLen, true).Lengths(0, 0, 4);
      if (std::string_view(dest).starts_with("Ext")) call.HeapDest();
      // Unlike dates and GUIDs, copying an empty text is no error; both lengths come back as 0.
      EXPECT_EQ(call.Run(), S::csSuccess) << name;
      EXPECT_EQ(call.Info().SourceLen, 0) << name;
      EXPECT_EQ(call.Info().DestLen, 0) << name;
    }
  }
  ConversionCall memo("ExtWStrToMemo");
  // A null source still writes: the blob's "old" is replaced by an empty value.
  memo.SourceText(dtExtWStr, "", 3, true).BlobDest(false, "old");
  EXPECT_EQ(memo.Run(), S::csSuccess);
  EXPECT_EQ(memo.BlobContent(), "");
  ConversionCall variant("ExtWStrToVariant");
  // The claimed length of 3 must not be read here either; the variant receives an empty string.
  variant.SourceText(dtExtWStr, "", 3, true).VariantDest();
  EXPECT_EQ(variant.Run(), S::csSuccess);
  EXPECT_EQ(variant.VariantValue().AsString(), u"");
  ConversionCall guid("ExtAStrToGuid");
  guid.SourceText(dtExtAStr, "", -1, true);
  // Empty text is no GUID, so null fails in the same way as "" does in the GUID table.
  EXPECT_EQ(guid.Run(), S::csInvalidGUIDValue);
}

}  // namespace
}  // namespace tarnell
