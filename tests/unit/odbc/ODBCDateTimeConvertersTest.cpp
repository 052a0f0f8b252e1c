// SQL_DATE_STRUCT, SQL_TIME_STRUCT and SQLGUID against the internal types.
#include <cmath>

#include "core/KdDateUtils.h"
#include "odbc/ODBCDataConverters.h"
#include "unit/odbc/ODBCConverterCall.h"

namespace tarnell::test {
namespace {

// Runs the converters between the ODBC date, time and GUID structures and the internal types, text
// and raw bytes. A test gives a call its source, and where needed a destination length and the
// ignore flag, runs it, and only then reads the status and the destination. The tables share one
// contract: an invalid or lossy value is reported whether or not the flag is set. Without the flag
// the destination stays untouched; with it, a shortened or substitute value is written too. A few
// values outside the internal types' own range throw EConvertError instead.
class ODBCDateTimeConvertersTest : public ODBCUnitTest {};

// Day numbers start at 1 for 0001-01-01, and kDateDelta is the number of 1899-12-30; 2024-01-05
// lies 45296 days after that.
constexpr int32_t kDay20240105 = kDateDelta + 45296;

TEST_F(ODBCDateTimeConvertersTest, DateStructToDayNumber) {
  // A structure of all zeros is valid and gives kDateDelta, whereas {0, 1, 1}, where only the year
  // is zero, is refused.
  struct Case {
    SQL_DATE_STRUCT date;
    bool ignore;
    S status;
    // Zero can mark an untouched destination because the lowest valid day number is 1.
    int32_t day;  // 0: destination untouched
  } cases[] = {
      {{0, 0, 0}, false, S::csSuccess, kDateDelta},
      {{2024, 1, 5}, false, S::csSuccess, kDay20240105},
      {{1, 1, 1}, false, S::csSuccess, 1},
      {{9999, 12, 31}, false, S::csSuccess, 3652059},
      {{2023, 2, 30}, false, S::csInvalidDateTimeValue, 0},
      // Written as day zero, but never silently.
      {{2023, 2, 30}, true, S::csInvalidDateTimeValue, kDateDelta},
      {{2024, 13, 1}, true, S::csInvalidDateTimeValue, kDateDelta},
      {{0, 1, 1}, false, S::csInvalidDateTimeValue, 0},
  };
  for (const Case& c : cases) {
    auto call = ODBCCall("ODBCDateToDate");
    call.Source(c.date).Ignore(c.ignore);
    EXPECT_EQ(call.Run(), c.status) << c.date.year << "-" << c.date.month << "-" << c.date.day;
    if (c.day == 0)
      EXPECT_TRUE(call.Untouched());
    else
      EXPECT_EQ(call.Result<int32_t>(), c.day);
  }
  auto dateTime = ODBCCall("ODBCDateToDateTime");
  EXPECT_EQ(dateTime.Source(SQL_DATE_STRUCT{2024, 1, 5}).Run(), S::csSuccess);
  // A date-time is a double counting milliseconds, so a pure date is its day number times
  // kMSecsPerDay with nothing added.
  EXPECT_EQ(dateTime.Result<double>(), double(kDay20240105) * kMSecsPerDay);
}

TEST_F(ODBCDateTimeConvertersTest, DateAndTimeStructsAsText) {
  struct Case {
    const char* converter;
    SQL_DATE_STRUCT date;
    SQL_TIME_STRUCT time;
    uint16_t type;
    // Room for the text. The date takes 10 characters, so a length of 4 writes nothing by default
    // and "2024" when truncation is ignored.
    int64_t destLen;
    bool ignore;
    S status;
    const char* text;  // nullptr: untouched
  } cases[] = {
      {"ODBCDateToAStr", {2024, 1, 5}, {}, dtAStr, 20, false, S::csSuccess, "2024-01-05"},
      {"ODBCDateToWStr", {2024, 1, 5}, {}, dtWStr, 20, false, S::csSuccess, "2024-01-05"},
      {"ODBCDateToExtAStr", {0, 0, 0}, {}, dtExtAStr, 20, false, S::csSuccess, "1899-12-30"},
      {"ODBCDateToAStr", {2023, 2, 30}, {}, dtAStr, 20, false, S::csInvalidDateTimeValue, nullptr},
      {"ODBCDateToAStr", {2023, 2, 30}, {}, dtAStr, 20, true, S::csInvalidDateTimeValue, "1899-12-30"},
      {"ODBCDateToAStr", {2024, 1, 5}, {}, dtAStr, 4, false, S::csStringTruncated, nullptr},
      {"ODBCDateToAStr", {2024, 1, 5}, {}, dtAStr, 4, true, S::csStringTruncated, "2024"},
      {"ODBCTimeToAStr", {}, {9, 5, 7}, dtAStr, 20, false, S::csSuccess, "09:05:07"},
      {"ODBCTimeToExtWStr", {}, {23, 59, 59}, dtExtWStr, 20, false, S::csSuccess, "23:59:59"},
      {"ODBCTimeToAStr", {}, {24, 0, 0}, dtAStr, 20, true, S::csInvalidDateTimeValue, "00:00:00"},
      {"ODBCTimeToWStr", {}, {1, 60, 0}, dtWStr, 20, false, S::csInvalidDateTimeValue, nullptr},
  };
  for (const Case& c : cases) {
    auto call = ODBCCall(c.converter);
    // Each row has both structures but fills only the one its converter reads, so the name's
    // prefix picks the source.
    if (std::string_view(c.converter).starts_with("ODBCDate"))
      call.Source(c.date);
    else
      call.Source(c.time);
    if (c.type == dtExtAStr || c.type == dtExtWStr) call.HeapDest();
    call.DestLen(c.destLen).Ignore(c.ignore).Settings(ODBCFormatSettings());
    // gtest prints a null character pointer in a message as "(null)", so rows without a text can
    // be streamed as well.
    EXPECT_EQ(call.Run(), c.status) << c.converter << " " << c.text;
    if (c.text)
      EXPECT_EQ(call.Text(c.type), c.text) << c.converter;
    else
      EXPECT_TRUE(call.Untouched()) << c.converter;
  }
}

TEST_F(ODBCDateTimeConvertersTest, TimeStructToTimes) {
  auto time = ODBCCall("ODBCTimeToTime");
  EXPECT_EQ(time.Source(SQL_TIME_STRUCT{10, 11, 12}).Run(), S::csSuccess);
  // 36000 + 660 + 12 = 36672 seconds, held as 36672000 milliseconds.
  EXPECT_EQ(time.Result<int32_t>(), (10 * 3600 + 11 * 60 + 12) * 1000);
  auto dateTime = ODBCCall("ODBCTimeToDateTime");
  EXPECT_EQ(dateTime.Source(SQL_TIME_STRUCT{0, 0, 1}).Run(), S::csSuccess);
  // A time without a date lands on day kDateDelta in a date-time, here one second past its
  // midnight.
  EXPECT_EQ(dateTime.Result<double>(), double(kDateDelta) * kMSecsPerDay + 1000);
  auto stamp = ODBCCall("ODBCTimeToSQLTimeStamp");
  EXPECT_EQ(stamp.Source(SQL_TIME_STRUCT{10, 11, 12}).Run(), S::csSuccess);
  // In a time stamp the missing date stays as zero fields; it does not become 1899-12-30 as in the
  // date-time above.
  EXPECT_EQ(stamp.Result<TSQLTimeStamp>(), (TSQLTimeStamp{0, 0, 0, 10, 11, 12, 0}));
  auto bad = ODBCCall("ODBCTimeToSQLTimeStamp");
  EXPECT_EQ(bad.Source(SQL_TIME_STRUCT{99, 0, 0}).Run(), S::csInvalidDateTimeValue);
  EXPECT_TRUE(bad.Untouched());
  auto dateStamp = ODBCCall("ODBCDateToSQLTimeStamp");
  EXPECT_EQ(dateStamp.Source(SQL_DATE_STRUCT{2024, 1, 5}).Run(), S::csSuccess);
  EXPECT_EQ(dateStamp.Result<TSQLTimeStamp>(), (TSQLTimeStamp{2024, 1, 5, 0, 0, 0, 0}));
  auto badDate = ODBCCall("ODBCDateToSQLTimeStamp");
  EXPECT_EQ(badDate.Source(SQL_DATE_STRUCT{2024, 2, 31}).Ignore().Run(), S::csInvalidDateTimeValue);
  // The substitute for an invalid date is 1899-12-30 spelled out in the fields, unlike the zero
  // date that a plain time gives.
  EXPECT_EQ(badDate.Result<TSQLTimeStamp>(), (TSQLTimeStamp{1899, 12, 30, 0, 0, 0, 0}));
}

TEST_F(ODBCDateTimeConvertersTest, InternalValuesToDateAndTimeStructs) {
  // Noon has both a day and a time of day, so turning it into either structure loses something.
  // Taking the 12 hours off again gives midnight, which converts to a date without loss.
  const double noon = double(kDay20240105) * kMSecsPerDay + 12 * 3600000.0;
  // The row with 3723000.4 milliseconds is 3600 + 2 * 60 + 3 seconds, so 01:02:03, and its last
  // 0.4 is dropped without a truncation status. A time stamp's fraction of 500 does count as loss
  // when only the date is kept. For a time, a stamp dated 1899-12-30 or all zeros counts as having
  // no date to lose.
  struct Case {
    const char* converter;
    TSQLTimeStamp stamp;  // for time-stamp sources
    double msecs;         // for date-time sources
    bool ignore;
    S status;
    SQL_DATE_STRUCT date;  // year 0 with month 99: untouched
    SQL_TIME_STRUCT time;
  } cases[] = {
      {"DateTimeToODBCDate", {}, noon, false, S::csDataTruncated, {0, 99, 0}, {}},
      {"DateTimeToODBCDate", {}, noon, true, S::csDataTruncated, {2024, 1, 5}, {}},
      {"DateTimeToODBCDate", {}, noon - 12 * 3600000.0, false, S::csSuccess, {2024, 1, 5}, {}},
      {"DateTimeToODBCTime", {}, noon, false, S::csDataTruncated, {0, 99, 0}, {}},
      {"DateTimeToODBCTime", {}, double(kDateDelta) * kMSecsPerDay + 3723000.4, false, S::csSuccess, {}, {1, 2, 3}},
      {"DateTimeToODBCDate", {}, -5.0, false, S::csInvalidDateTimeValue, {0, 99, 0}, {}},
      {"SQLTimeStampToODBCDate", {2024, 1, 5, 0, 0, 0, 0}, 0, false, S::csSuccess, {2024, 1, 5}, {}},
      {"SQLTimeStampToODBCDate", {2024, 1, 5, 0, 0, 1, 0}, 0, false, S::csDataTruncated, {0, 99, 0}, {}},
      {"SQLTimeStampToODBCDate", {2024, 1, 5, 0, 0, 0, 500}, 0, true, S::csDataTruncated, {2024, 1, 5}, {}},
      {"SQLTimeStampToODBCTime", {1899, 12, 30, 10, 11, 12, 0}, 0, false, S::csSuccess, {}, {10, 11, 12}},
      {"SQLTimeStampToODBCTime", {0, 0, 0, 10, 11, 12, 0}, 0, false, S::csSuccess, {}, {10, 11, 12}},
      {"SQLTimeStampToODBCTime", {2024, 1, 5, 10, 11, 12, 0}, 0, false, S::csDataTruncated, {0, 99, 0}, {}},
  };
  for (const Case& c : cases) {
    auto call = ODBCCall(c.converter);
    // The stamp and msecs fields are alternatives; the prefix decides which one is the source, and
    // the other is ignored.
    if (std::string_view(c.converter).starts_with("SQLTimeStamp"))
      call.Source(c.stamp);
    else
      call.Source(c.msecs);
    EXPECT_EQ(call.Ignore(c.ignore).Run(), c.status) << c.converter << " " << c.msecs;
    // Has to be tested first: {0, 99, 0} is a marker, not an expected value, and would otherwise
    // be compared as a date, or skipped in favour of the time.
    if (c.date.month == 99)
      EXPECT_TRUE(call.Untouched()) << c.converter;
    else if (std::string_view(c.converter).ends_with("Date"))
      EXPECT_EQ(call.Result<SQL_DATE_STRUCT>(), c.date) << c.converter;
    else
      EXPECT_EQ(call.Result<SQL_TIME_STRUCT>(), c.time) << c.converter;
  }

  auto date = ODBCCall("DateToODBCDate");
  EXPECT_EQ(date.Source(int32_t(kDay20240105)).Run(), S::csSuccess);
  EXPECT_EQ(date.Result<SQL_DATE_STRUCT>(), (SQL_DATE_STRUCT{2024, 1, 5}));
  auto time = ODBCCall("TimeToODBCTime");
  // One second more than a whole day does not fit a time structure. This is reported as
  // truncation, while the negative time below throws.
  EXPECT_EQ(time.Source(int32_t(kMSecsPerDay + 1000)).Run(), S::csDataTruncated);
  EXPECT_TRUE(time.Untouched());
  // Day numbers and times that are no value at all are errors of the caller's data.
  EXPECT_THROW(ODBCCall("DateToODBCDate").Source(int32_t(0)).Run(), EConvertError);
  EXPECT_THROW(ODBCCall("TimeToODBCTime").Source(int32_t(-1)).Run(), EConvertError);
  // 1000 milliseconds fall on day 0, one before the first valid day, and this converter throws. In
  // the table above, -5.0 to a date returns a status instead.
  EXPECT_THROW(ODBCCall("DateTimeToODBCTime").Source(1000.0).Run(), EConvertError);
}

// What the target cannot hold counts as truncation: the time in "2024-01-05 10:00" for a date, the
// date in "2024-01-05 10:11:12" for a time. Text that gives no valid value, such as "x" or
// "25:00", is invalid; when ignored, it becomes 1899-12-30 for a date or 00:00:00 for a time.
TEST_F(ODBCDateTimeConvertersTest, TextToDateAndTimeStructs) {
  struct Case {
    const char* converter;
    // Tells SourceText how to store the text, so it must agree with the source type in the
    // converter's name.
    uint16_t type;
    const char* text;
    bool ignore;
    S status;
    SQL_DATE_STRUCT date;  // month 99: untouched
    SQL_TIME_STRUCT time;
  } cases[] = {
      {"AStrToODBCDate", dtAStr, " 2024-01-05 ", false, S::csSuccess, {2024, 1, 5}, {}},
      // The process's own form (English, United States here) reads as well.
      {"AStrToODBCDate", dtAStr, "1/5/2024", false, S::csSuccess, {2024, 1, 5}, {}},
      {"AStrToODBCTime", dtAStr, "1:02:03 PM", false, S::csSuccess, {}, {13, 2, 3}},
      {"WStrToODBCDate", dtWStr, "2024-01-05", false, S::csSuccess, {2024, 1, 5}, {}},
      {"ExtAStrToODBCDate", dtExtAStr, "2024-01-05 10:00", false, S::csDataTruncated, {0, 99, 0}, {}},
      {"ExtWStrToODBCDate", dtExtWStr, "2024-01-05 10:00", true, S::csDataTruncated, {2024, 1, 5}, {}},
      {"AStrToODBCDate", dtAStr, "x", false, S::csInvalidDateTimeValue, {0, 99, 0}, {}},
      {"AStrToODBCDate", dtAStr, "2023-02-30", true, S::csInvalidDateTimeValue, {1899, 12, 30}, {}},
      {"AStrToODBCTime", dtAStr, "10:11:12", false, S::csSuccess, {}, {10, 11, 12}},
      {"WStrToODBCTime", dtWStr, "2024-01-05 10:11:12", false, S::csDataTruncated, {0, 99, 0}, {}},
      {"WStrToODBCTime", dtWStr, "2024-01-05 10:11:12", true, S::csDataTruncated, {}, {10, 11, 12}},
      {"ExtAStrToODBCTime", dtExtAStr, "25:00", true, S::csInvalidDateTimeValue, {}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto call = ODBCCall(c.converter);
    call.SourceText(c.type, c.text).Ignore(c.ignore);
    EXPECT_EQ(call.Run(), c.status) << c.converter << " " << c.text;
    if (c.date.month == 99)
      EXPECT_TRUE(call.Untouched()) << c.converter;
    else if (std::string_view(c.converter).ends_with("Date"))
      EXPECT_EQ(call.Result<SQL_DATE_STRUCT>(), c.date) << c.converter << " " << c.text;
    else
      EXPECT_EQ(call.Result<SQL_TIME_STRUCT>(), c.time) << c.converter << " " << c.text;
  }
}

TEST_F(ODBCDateTimeConvertersTest, StructuresAsBytes) {
  const SQL_DATE_STRUCT date{2024, 1, 5};
  auto out = ODBCCall("ODBCDateToVarBytes");
  EXPECT_EQ(out.Source(date).DestLen(100).Run(), S::csSuccess);
  // DestLen goes in as the room available, 100, and comes back as the bytes of the structure:
  // three fields of two bytes.
  EXPECT_EQ(out.Info().DestLen, 6);
  // The data follows a two-byte length, which makes 8 bytes to compare: 06 00 is the length, E8 07
  // is 0x07E8 = 2024, then month 1 and day 5, low byte first. The explicit size 8 is needed
  // because the literal contains zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Dest()), 8),
            std::string("\x06\x00\xE8\x07\x01\x00\x05\x00", 8));

  auto in = ODBCCall("BytesToODBCTime");
  EXPECT_EQ(in.SourceImage(std::string("\x0A\x00\x0B\x00\x0C\x00", 6)).Run(), S::csSuccess);
  EXPECT_EQ(in.Result<SQL_TIME_STRUCT>(), (SQL_TIME_STRUCT{10, 11, 12}));
  auto shortBytes = ODBCCall("BytesToODBCDate");
  // Five bytes are one short of the structure's six, so nothing is converted.
  EXPECT_EQ(shortBytes.SourceImage(std::string("\xE8\x07\x01\x00\x05", 5)).Run(), S::csInvalidBinaryValue);
  EXPECT_TRUE(shortBytes.Untouched());
  auto guidBytes = ODBCCall("ExtVarBytesToODBCGuid");
  // 17 bytes are one too many for a GUID. With the flag the first 16 are still copied, but the
  // status remains an error.
  EXPECT_EQ(guidBytes.SourceVarBytes(dtExtVarBytes, std::string(17, '\x01')).Ignore().Run(), S::csInvalidBinaryValue);
  // Compares one byte past the GUID: finding \xCC there shows that the write stopped after 16
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guidBytes.Dest()), 17), std::string(16, '\x01') + "\xCC");
}

TEST_F(ODBCDateTimeConvertersTest, GuidText) {
  SQLGUID expected{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // Braces are optional, case does not matter and blanks around the text are skipped. The last
  // form has an opening brace without a closing one and is still accepted.
  for (const char* text : {"01234567-89AB-CDEF-0123-456789ABCDEF", "{01234567-89ab-cdef-0123-456789abcdef}",
                           " {01234567-89AB-CDEF-0123-456789ABCDEF "}) {
    auto call = ODBCCall("AStrToODBCGuid");
    EXPECT_EQ(call.SourceText(dtAStr, text).Run(), S::csSuccess) << text;
    EXPECT_EQ(std::memcmp(call.Dest(), &expected, 16), 0) << text;
  }
  auto bad = ODBCCall("WStrToODBCGuid");
  EXPECT_EQ(bad.SourceText(dtWStr, "x").Run(), S::csInvalidGUIDValue);
  EXPECT_TRUE(bad.Untouched());
  auto zero = ODBCCall("ExtAStrToODBCGuid");
  // Too few digits give a GUID of sixteen zero bytes when ignored, not one filled in part from the
  // digits present.
  EXPECT_EQ(zero.SourceText(dtExtAStr, "{0123}").Ignore().Run(), S::csInvalidGUIDValue);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(zero.Dest()), 16), std::string(16, '\0'));

  // As text, ODBC's 36 characters without braces; the cell keeps the registry form.
  const std::string text = "{01234567-89AB-CDEF-0123-456789ABCDEF}";
  auto out = ODBCCall("ODBCGuidToAStr");
  // 32 hexadecimal digits and 4 hyphens make exactly 36 characters, so this is the smallest length
  // that fits.
  EXPECT_EQ(out.Source(expected).DestLen(36).Run(), S::csSuccess);
  EXPECT_EQ(out.Text(dtAStr), text.substr(1, 36));
  auto cut = ODBCCall("ODBCGuidToWStr");
  // One character short leaves the destination untouched, since the flag is not set.
  EXPECT_EQ(cut.Source(expected).DestLen(35).Run(), S::csStringTruncated);
  EXPECT_TRUE(cut.Untouched());
  auto cell = ODBCCall("ODBCGuidToGuid");
  EXPECT_EQ(cell.Source(expected).Run(), S::csSuccess);
  EXPECT_EQ(cell.Text(dtAStr), text);
  auto back = ODBCCall("GuidToODBCGuid");
  // The extra byte passes the terminating zero along as part of the cell's content.
  EXPECT_EQ(back.SourceBytes(text.c_str(), text.size() + 1).Run(), S::csSuccess);
  EXPECT_EQ(std::memcmp(back.Dest(), &expected, 16), 0);
}

// A GUID cell read as text (what a GUID column's text pairs convert with): ODBC's
// form, also for a cell written in lower case.
TEST_F(ODBCDateTimeConvertersTest, GuidCellAsText) {
  const std::string cell = "{01234567-89ab-cdef-0123-456789abcdef}";
  // Here the converter is handed over as a method pointer instead of being found by name alone as
  // in ODBCCall.
  ConversionCall call("GuidToODBCAStr", &TSQLODBCDataConverters::GuidToODBCAStr);
  EXPECT_EQ(call.SourceBytes(cell.c_str(), cell.size() + 1).DestLen(36).Run(), S::csSuccess);
  // The 38 characters of the cell lose their braces and the letters turn to upper case, so 36 are
  // enough.
  EXPECT_EQ(call.Text(dtAStr), "01234567-89AB-CDEF-0123-456789ABCDEF");
  ConversionCall cut("GuidToODBCWStr", &TSQLODBCDataConverters::GuidToODBCWStr);
  // The room is measured against the 36 characters written, not the cell's 38, and 35 is one too
  // few.
  EXPECT_EQ(cut.SourceBytes(cell.c_str(), cell.size() + 1).DestLen(35).Run(), S::csStringTruncated);
}

}  // namespace
}  // namespace tarnell::test
