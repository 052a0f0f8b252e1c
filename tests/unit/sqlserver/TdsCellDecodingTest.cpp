// Column value decoding: one table of wire bytes per decoder, written by hand
// from the TDS layouts, with the values SQL Server means by them.
#include <gtest/gtest.h>

#include <cstring>

#include "core/Blob.h"
#include "core/KdCodePage.h"
#include "core/KdDateUtils.h"
#include "core/KdFunctions.h"
#include "core/MemData.h"
#include "sqlserver/Tds7Protocol.h"
#include "sqlserver/TdsCommandContext.h"

using namespace tarnell;

namespace {

using Ctx = TTDSCommandContext;

// Checks the decoders that turn the bytes of one TDS cell into numbers, dates, text, blobs and
// variants. FromHex builds the wire bytes from readable tables, the decoders run either as static
// calls through Ctx or on a Context when they depend on its settings, and Message captures the
// exact error text for bad input. Later sections reuse the earlier layouts: sql_variant and output
// parameters wrap the same money, decimal, date and text encodings. The process ANSI code page is
// shared state, and the text tests rely on it being 1252 unless they change it themselves.
Bytes FromHex(const char* hex) {
  Bytes out;
  int high = -1;
  for (const char* p = hex; *p; ++p) {
    const char c = *p;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // high holds the first digit of a pair and is -1 between bytes. For "1A" it becomes 1, then 1
    // << 4 | 10 gives 0x1A. Characters that are no hex digits are skipped, so spaces can group the
    // bytes of a table row; a single digit left at the end is dropped.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// The 5 wire bytes of a collation: locale, comparison flags, SQL sort order.
TTDSCollation Collation(uint16_t lcid, uint8_t sortId = 0) {
  // The locale goes low byte first: 0x0419 gives 19 04 D0 00 00. The same five bytes appear in the
  // sql_variant rows further down, written there by hand.
  const uint8_t bytes[5] = {static_cast<uint8_t>(lcid), static_cast<uint8_t>(lcid >> 8), 0xD0, 0x00, sortId};
  return TTDSCollation::FromWire(bytes);
}

TSQLTimeStamp Stamp(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, uint32_t ns = 0) {
  // The casts are needed because braces do not allow narrowing from int. The defaults give
  // midnight, so a date alone can be written as Stamp(1900, 1, 1).
  return TSQLTimeStamp{static_cast<int16_t>(y), static_cast<uint16_t>(mo), static_cast<uint16_t>(d),
                       static_cast<uint16_t>(h), static_cast<uint16_t>(mi), static_cast<uint16_t>(s), ns};
}

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  // An empty text means that nothing was thrown. Compared with an expected message it fails the
  // test, so a decoder that accepts bad input does not go unnoticed.
  return "";
}

// A context for the decoders that read its settings (no transport needed).
struct Context {
  // The protocol must stay declared before the context, which is built with a pointer to it:
  // members are constructed in this order and destroyed in the reverse one.
  TTDS7Protocol protocol;
  TTDS7CommandContext context{&protocol};
};

// Runs a test with another process ANSI code page and puts 1252 back.
struct ScopedAnsiCodePage {
  explicit ScopedAnsiCodePage(uint32_t page) { SetAnsiCodePage(page); }
  // The destructor also runs when an ASSERT leaves the test early, so the page set for one test
  // does not reach the next.
  ~ScopedAnsiCodePage() { SetAnsiCodePage(1252); }
};

}  // namespace

// ---- money ----

TEST(TdsCellDecoding, MoneyAndSmallMoney) {
  // Money is an integer of ten-thousandths. Eight bytes hold the high 32-bit word first and the
  // low one second, each little-endian, so 01000000 00000000 is 2^32 and not 1. Four bytes are a
  // plain signed 32-bit integer. As a numeric the same value splits into a sign, 1 for positive
  // and 0 for negative, and an unsigned magnitude; that is why the smallest int64 can be shown as
  // 2^63.
  struct Case {
    const char* bytes;
    int64_t currency;
    uint8_t precision, sign;
    uint64_t magnitude;
  } cases[] = {
      {"00000000 10270000", 10000, 19, 1, 10000},                                  // 1.0000: high 0, low 10000
      {"FFFFFF7F FFFFFFFF", INT64_MAX, 19, 1, uint64_t(INT64_MAX)},                // 922337203685477.5807
      {"00000080 00000000", INT64_MIN, 19, 0, uint64_t(1) << 63},                  // -922337203685477.5808
      {"FFFFFFFF FFFFFFFF", -1, 19, 0, 1},                                         // -0.0001
      {"01000000 00000000", int64_t(1) << 32, 19, 1, uint64_t(1) << 32},           // the high word first
      {"FFFFFF7F", INT32_MAX, 10, 1, uint64_t(INT32_MAX)},                         // smallmoney 214748.3647
      {"00000080", INT32_MIN, 10, 0, uint64_t(1) << 31},                           // -214748.3648
      {"FFFFFFFF", -1, 10, 0, 1},
  };
  for (const Case& c : cases) {
    const Bytes b = FromHex(c.bytes);
    EXPECT_EQ(Ctx::GetCurrencyAsBcdFromRow(b.data(), b.size()), c.currency) << c.bytes;
    SqlNumericStruct n;
    Ctx::GetCurrencyAsDBNumericFromRow(b.data(), b.size(), n);
    EXPECT_EQ(n.precision, c.precision) << c.bytes;
    EXPECT_EQ(n.scale, 4);
    EXPECT_EQ(n.sign, c.sign) << c.bytes;
    uint64_t magnitude;
    // The magnitude is stored low byte first, so on a little-endian machine its first 8 bytes can
    // be copied straight into an integer.
    std::memcpy(&magnitude, n.val, 8);
    EXPECT_EQ(magnitude, c.magnitude) << c.bytes;
    // The value needs only half of the 16 bytes. Anything left in the upper half would make the
    // number far larger for a reader of all 128 bits.
    for (int i = 8; i < 16; ++i) EXPECT_EQ(n.val[i], 0);
  }
  // Only 4 and 8 bytes are valid sizes; with 5 the decoder must refuse instead of picking one of
  // the two layouts.
  const Bytes five = FromHex("0000000000");
  EXPECT_EQ(Message([&] { Ctx::GetCurrencyAsBcdFromRow(five.data(), 5); }),
            "Packet reading error: Wrong Currency size 5");
}

// ---- decimals ----

TEST(TdsCellDecoding, DecimalsOfEveryLength) {
  // A decimal is one sign byte, 1 for positive and 0 for negative, and a little-endian integer
  // that the scale divides. 96000000 is 150, at scale 2 that is 1.50, and in ten-thousandths
  // 15000. The rows cover magnitudes of 4, 8, 12 and 16 bytes. At scale 6, 1234550 is 12345.5
  // ten-thousandths and goes to 12346, while 1234549 stays at 12345.
  struct Case {
    int precision, scale;
    const char* bytes;
    const char* text;       // the exact decimal
    int64_t currency;       // ten-thousandths; 0 with overflow
    bool overflow;
  } cases[] = {
      {5, 2, "01 96000000", "1.5", 15000, false},
      {5, 2, "00 96000000", "-1.5", -15000, false},
      {9, 0, "01 FFC99A3B", "999999999", 9999999990000, false},
      // 8 magnitude bytes: a double would not keep these 19 digits.
      {19, 4, "01 1581E97DF4102211", "123456789012345.6789", 1234567890123456789, false},
      {19, 4, "00 1581E97DF4102211", "-123456789012345.6789", -1234567890123456789, false},
      // Rounded half away from zero to ten-thousandths, in integers.
      {10, 6, "01 76D61200", "1.23455", 12346, false},
      {10, 6, "00 76D61200", "-1.23455", -12346, false},
      {10, 6, "01 75D61200", "1.234549", 12345, false},
      // 12 magnitude bytes.
      {28, 10, "00 154567AC8F7A796DEB35FD03", "-123456789012345678.0123456789", 0, true},
      // 16 magnitude bytes: 10^38 - 1 at scale 0 and at scale 38.
      {38, 0, "01 FFFFFFFF3F228A097AC4865AA84C3B4B", "99999999999999999999999999999999999999", 0, true},
      {38, 38, "01 FFFFFFFF3F228A097AC4865AA84C3B4B", "0.99999999999999999999999999999999999999", 10000, false},
      {38, 2, "01 00000000000000000000000000000000", "0", 0, false},
  };
  for (const Case& c : cases) {
    const Bytes b = FromHex(c.bytes);
    SqlNumericStruct n;
    Ctx::GetDBNumericFromRow(c.precision, c.scale, n, b.size(), b.data());
    EXPECT_EQ(n.precision, c.precision);
    EXPECT_EQ(n.scale, c.scale);
    EXPECT_EQ(n.sign, b[0]);
    // The numeric takes the magnitude bytes over unchanged: no arithmetic is done on this path, so
    // precision cannot get lost.
    EXPECT_EQ(0, std::memcmp(n.val, b.data() + 1, b.size() - 1));
    TBcd bcd;
    Ctx::GetDBNumericAsFmtBcdFromRow(c.precision, c.scale, bcd, b.size(), b.data());
    EXPECT_EQ(BcdToText(bcd), c.text) << c.text;
    // The declared scale survives even where the text drops zeros: 150 at (5,2) prints as 1.5 and
    // still has two places. The zero row is left out, so nothing is required of the precision and
    // scale a zero carries.
    if (BcdToText(bcd) != "0") {
      EXPECT_EQ(bcd.Precision, c.precision) << c.text;
      EXPECT_EQ(bcd.Places(), c.scale) << c.text;
    }
    // Currency ends at the range of int64, about 922 trillion with four decimals. A larger decimal
    // must raise an error and not wrap around, although its BCD form above is exact.
    if (c.overflow) {
      EXPECT_EQ(Message([&] { Ctx::GetDBNumericAsBcdFromRow(c.precision, c.scale, b.size(), b.data()); }),
                "Numeric overflow")
          << c.text;
    } else {
      EXPECT_EQ(Ctx::GetDBNumericAsBcdFromRow(c.precision, c.scale, b.size(), b.data()), c.currency) << c.text;
    }
  }
  const Bytes onePointFive = FromHex("01 96000000");
  EXPECT_EQ(Ctx::GetDBNumericAsDoubleFromRow(5, 2, 5, onePointFive.data()), 1.5);
  // One sign byte and at most 16 magnitude bytes make 17, so 18 is the first size past the limit.
  // A size of 0 has not even a sign byte and is refused before the data is looked at.
  const Bytes tooLong(18, 1);
  EXPECT_EQ(Message([&] { Ctx::GetDBNumericAsBcdFromRow(38, 0, tooLong.size(), tooLong.data()); }),
            "Packet reading error: Wrong Decimal size 18");
  EXPECT_EQ(Message([&] { Ctx::GetDBNumericAsBcdFromRow(38, 0, 0, tooLong.data()); }),
            "Packet reading error: Wrong Decimal size 0");
}

// ---- datetime and smalldatetime ----

TEST(TdsCellDecoding, DateTimeAndSmallDateTimeTicks) {
  // The double counts days from 1899-12-30 and the wire from 1900-01-01, hence the + 2. Its
  // fraction is the time of day and moves away from zero: day -3 at noon is -1 - 0.5 = -1.5, not
  // -0.5. Ticks are rounded to whole milliseconds, so 1 tick of 3.33 ms gives 3 and 2 ticks of
  // 6.67 ms give 7. The days of datetime are signed; those of smalldatetime are not, so FFFF is
  // day 65535.
  struct Case {
    const char* bytes;  // days, then ticks (1/300 s) or minutes
    double dateTime;
    TSQLTimeStamp stamp;
  } cases[] = {
      {"00000000 00000000", 2.0, Stamp(1900, 1, 1)},
      // Day -1 + 2 = 1 is not negative: the time is added.
      {"FFFFFFFF 96000000", 1 + 500.0 / 86400000, Stamp(1899, 12, 31, 0, 0, 0, 500000000)},
      // Day -3 + 2 = -1: the time fraction would be subtracted; it is 0.
      {"FDFFFFFF 00000000", -1.0, Stamp(1899, 12, 29)},
      {"FDFFFFFF 00C1C500", -1.5, Stamp(1899, 12, 29, 12)},
      {"46 2E FF FF 00000000", -53690 + 2.0, Stamp(1753, 1, 1)},
      // 9999-12-31 23:59:59.997: the last tick of the last day.
      {"7F 24 2D 00 FF 81 8B 01", 2958465 + 86399997.0 / 86400000, Stamp(9999, 12, 31, 23, 59, 59, 997000000)},
      {"00000000 01000000", 2 + 3.0 / 86400000, Stamp(1900, 1, 1, 0, 0, 0, 3000000)},  // 1 tick = 3 ms
      {"00000000 02000000", 2 + 7.0 / 86400000, Stamp(1900, 1, 1, 0, 0, 0, 7000000)},  // 2 ticks = 7 ms
      {"00000000 2C010000", 2 + 1000.0 / 86400000, Stamp(1900, 1, 1, 0, 0, 1)},
      // smalldatetime: unsigned days and minutes
      {"0000 0000", 2.0, Stamp(1900, 1, 1)},
      {"FFFF 9F05", 65537 + 1439.0 / 1440, Stamp(2079, 6, 6, 23, 59)},
      {"0100 3C00", 3 + 60.0 / 1440, Stamp(1900, 1, 2, 1)},
  };
  for (const Case& c : cases) {
    const Bytes b = FromHex(c.bytes);
    const uint8_t type = b.size() == 4 ? TdsType::DATETIM4TYPE : TdsType::DATETIMETYPE;
    // Every value is decoded twice, under its fixed type and under the nullable type DATETIMNTYPE.
    // The latter has no layout of its own: the length, 4 or 8, decides which of the two applies.
    for (uint8_t asType : {type, TdsType::DATETIMNTYPE}) {
      EXPECT_DOUBLE_EQ(Ctx::GetDateTimeFromRow(asType, 0, b.size(), b.data()), c.dateTime) << c.bytes;
      TSQLTimeStamp stamp;
      Ctx::GetSQLTimeStampFromRow(asType, 0, stamp, b.data(), b.size());
      EXPECT_EQ(stamp, c.stamp) << c.bytes;
    }
  }
  // Both values are exactly one unit too large, 86400 * 300 ticks and 24 * 60 minutes. They must
  // not roll over into the next day.
  const Bytes badTicks = FromHex("00000000 00828B01");  // 25920000 ticks: a whole day
  const Bytes badMinutes = FromHex("0000 A005");        // 1440 minutes
  const Bytes six = FromHex("000000000000");
  TSQLTimeStamp stamp;
  EXPECT_EQ(Message([&] { Ctx::GetSQLTimeStampFromRow(TdsType::DATETIMETYPE, 0, stamp, badTicks.data(), 8); }),
            "Wrong TDS_DATETIMNTYPE ticks 25920000");
  EXPECT_EQ(Message([&] { Ctx::GetDateTimeFromRow(TdsType::DATETIM4TYPE, 0, 4, badMinutes.data()); }),
            "Wrong TDS_DATETIMNTYPE minutes 1440");
  EXPECT_EQ(Message([&] { Ctx::GetDateTimeFromRow(TdsType::DATETIMNTYPE, 0, 6, six.data()); }),
            "Packet reading error: Wrong TDS_DATETIMNTYPE size 6");
  // Four bytes would fit smalldatetime, so it is the type and not the size that has to be refused
  // here.
  EXPECT_EQ(Message([&] { Ctx::GetDateTimeFromRow(TdsType::INT4TYPE, 0, 4, six.data()); }),
            "Packet reading error: DateTime type 56");
}

// ---- date ----

TEST(TdsCellDecoding, DateFromTheFirstDay) {
  // Three little-endian bytes count the days since 0001-01-01. Subtracting 693593 moves the count
  // to the day zero of the double: 5B950A is 693595 and gives 2.0, which is 1900-01-01. The rows
  // for days 58 and 59 go from February 28 straight to March 1.
  struct Case {
    const char* bytes;
    TODBCDate date;
    double dateTime;
  } cases[] = {
      {"000000", {1, 1, 1}, -693593.0},
      {"5B950A", {1900, 1, 1}, 2.0},     // 693595
      {"80460B", {2024, 2, 29}, 738944.0 - 693593},
      {"DAB937", {9999, 12, 31}, 3652058.0 - 693593},
      {"3A0000", {1, 2, 28}, 58.0 - 693593},
      {"3B0000", {1, 3, 1}, 59.0 - 693593},  // year 1 is no leap year
  };
  for (const Case& c : cases) {
    const Bytes b = FromHex(c.bytes);
    TODBCDate date;
    Ctx::GetODBCDateFromRow(b.data(), b.size(), date);
    EXPECT_EQ(date, c.date) << c.bytes;
    // Whole days are exact in a double, so plain equality is enough where the values with a time
    // need EXPECT_DOUBLE_EQ.
    EXPECT_EQ(Ctx::GetDateTimeFromRow(TdsType::DATENTYPE, 0, 3, b.data()), c.dateTime) << c.bytes;
    TSQLTimeStamp stamp;
    Ctx::GetSQLTimeStampFromRow(TdsType::DATENTYPE, 0, stamp, b.data(), 3);
    EXPECT_EQ(stamp, Stamp(c.date.Year, c.date.Month, c.date.Day)) << c.bytes;
  }
  // Three bytes can count up to 16777215 days, far beyond the calendar, so the range needs a check
  // of its own besides the size.
  const Bytes past = FromHex("DBB937");  // the day after 9999-12-31
  TODBCDate date;
  EXPECT_NE(Message([&] { Ctx::GetODBCDateFromRow(past.data(), 3, date); }).find("outside the calendar"),
            std::string::npos);
  EXPECT_EQ(Message([&] { Ctx::GetODBCDateFromRow(past.data(), 2, date); }), "Wrong TDS_DATENTYPE size 2");
}

// Every day of the calendar, 0001-01-01 to 9999-12-31, is the date the
// floating-point calendar of the date functions gives for it.
TEST(TdsCellDecoding, EveryDayAsTheDateFunctionsGiveIt) {
  constexpr uint32_t LastDay = 3652058;  // 9999-12-31, in days since 0001-01-01
  int mismatches = 0;
  // The loop gives up after five mismatches, since one wrong rule for leap years would otherwise
  // report a failure for a huge number of days.
  for (uint32_t d = 0; d <= LastDay && mismatches < 5; ++d) {
    const uint8_t b[3] = {uint8_t(d), uint8_t(d >> 8), uint8_t(d >> 16)};
    TSQLTimeStamp stamp;
    Ctx::GetSQLTimeStampFromRow(TdsType::DATENTYPE, 0, stamp, b, 3);
    TDateTimeParts parts;
    // d is unsigned and has to be cast before the subtraction. Otherwise day 0 would wrap to a
    // large positive number instead of giving -693593.
    ASSERT_TRUE(TryDecodeDateTime(double(int32_t(d) - 693593), parts));
    if (stamp.Year != parts.Year || stamp.Month != parts.Month || stamp.Day != parts.Day) {
      ADD_FAILURE() << "day " << d << ": " << stamp.Year << "-" << stamp.Month << "-" << stamp.Day;
      ++mismatches;
    }
  }
}

// ---- time(0..7), datetime2(0..7), datetimeoffset ----

namespace {

// Little-endian bytes of v, `count` of them.
Bytes Le(uint64_t v, size_t count) {
  Bytes out;
  // Le(45296, 3) gives F0 B0 00. Bytes above count are cut off without notice, so the caller has
  // to pass a width that holds the value.
  for (size_t i = 0; i < count; ++i, v >>= 8) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Indexed by scale: the bytes needed for one day in units of that scale. Scale 2 has 8640000 units
// and fits in 3 bytes, scale 3 has 86400000 and needs 4, and scale 5 has 8640000000 and needs 5.
// Scale 7 still fits in 5.
constexpr size_t TimeBytes[8] = {3, 3, 3, 4, 4, 5, 5, 5};
// Integer powers keep the expected values exact at every scale. n must not be negative, as the
// recursion ends only at 0.
constexpr uint64_t Pow10(int n) { return n == 0 ? 1 : 10 * Pow10(n - 1); }
const Bytes Date2024 = FromHex("80460B");  // 2024-02-29

}  // namespace

TEST(TdsCellDecoding, TimeOfEveryScale) {
  for (int scale = 0; scale <= 7; ++scale) {
    SCOPED_TRACE(scale);
    // 12:34:56.1234567 cut to the scale, and the last unit of the day.
    const uint64_t fraction = 1234567 / Pow10(7 - scale);
    // 45296 is 12:34:56 in seconds. At scale 3 the fraction is 123 and the value 45296123; as
    // nanoseconds the fraction is 123 * 10^6. A time without a date is placed on 1899-12-30, the
    // day zero of the double.
    const uint64_t v = 45296 * Pow10(scale) + fraction;
    const Bytes b = Le(v, TimeBytes[scale]);
    TSQLTimeStamp stamp;
    Ctx::GetSQLTimeStampFromRow(TdsType::TIMENTYPE, scale, stamp, b.data(), b.size());
    EXPECT_EQ(stamp, Stamp(1899, 12, 30, 12, 34, 56, static_cast<uint32_t>(fraction * Pow10(9 - scale))));
    TODBCTime time;
    Ctx::GetODBCTimeFromRow(b.data(), b.size(), scale, time);
    EXPECT_EQ(time, (TODBCTime{12, 34, 56}));
    // The double is expected in milliseconds rounded half up. The fraction is first brought to
    // units of 100 ns, then 5000 is added before dividing by 10000: at scale 7, 1234567 becomes
    // 123, and at scale 2, 12 becomes 120.
    const uint32_t ms = static_cast<uint32_t>((fraction * Pow10(7 - scale) + 5000) / 10000);
    EXPECT_DOUBLE_EQ(Ctx::GetDateTimeFromRow(TdsType::TIMENTYPE, scale, b.size(), b.data()),
                     (45296000.0 + ms) / 86400000);

    const uint64_t last = 86400 * Pow10(scale) - 1;
    const Bytes l = Le(last, TimeBytes[scale]);
    Ctx::GetSQLTimeStampFromRow(TdsType::TIMENTYPE, scale, stamp, l.data(), l.size());
    EXPECT_EQ(stamp, Stamp(1899, 12, 30, 23, 59, 59, static_cast<uint32_t>((Pow10(scale) - 1) * Pow10(9 - scale))));
    // A time that rounds up to midnight stays on its day.
    const double expectedMs = scale <= 2 ? 86399000.0 + 999 / Pow10(3 - scale) * Pow10(3 - scale) : 86399999.0;
    // Up to scale 2 the last unit is a whole number of milliseconds: 0, 900 or 990 past 23:59:59.
    // From scale 4 on, .9999 would round to 1000 ms and so to midnight; the result is held at 999
    // instead, as the date would change otherwise.
    EXPECT_DOUBLE_EQ(Ctx::GetDateTimeFromRow(TdsType::TIMENTYPE, scale, l.size(), l.data()), expectedMs / 86400000);

    // 86400 seconds is the first value past the day. It fits the byte width of every scale, so
    // only a range check can catch it.
    const Bytes midnight = Le(86400 * Pow10(scale), TimeBytes[scale]);
    EXPECT_EQ(Message([&] { Ctx::GetODBCTimeFromRow(midnight.data(), midnight.size(), scale, time); }),
              "a time of 24:00:00, outside 00:00:00 to 23:59:59.9999999");
  }
  // A time past the day, in words: its fraction in the scale's digits.
  const struct {
    uint64_t Units;
    int Scale;
    const char* Words;
  } pastTheDay[] = {
      {864000000000 + 5, 7, "a time of 24:00:00.0000005, outside 00:00:00 to 23:59:59.9999999"},
      {(25 * 3600 + 61) * 100 + 7, 2, "a time of 25:01:01.07, outside 00:00:00 to 23:59:59.9999999"},
      {0xFFFFFF, 0, "a time of 4660:20:15, outside 00:00:00 to 23:59:59.9999999"},
  };
  // The error shows the time as it was sent, with hours past 23 and not reduced to one day.
  // 9006107 hundredths are 90061 seconds and 7 hundredths, so 25:01:01.07; the fraction keeps its
  // leading zero.
  for (const auto& c : pastTheDay) {
    const Bytes b = Le(c.Units, TimeBytes[c.Scale]);
    TODBCTime time;
    EXPECT_EQ(Message([&] { Ctx::GetODBCTimeFromRow(b.data(), b.size(), c.Scale, time); }), c.Words);
  }
  const Bytes b = Le(45296, 3);
  TODBCTime time;
  // The bytes are a valid time at scale 0, so each error comes from the one argument that is
  // wrong, first the scale and then the size.
  EXPECT_EQ(Message([&] { Ctx::GetODBCTimeFromRow(b.data(), 3, 8, time); }), "Wrong TDS_TIMENTYPE scale 8");
  EXPECT_EQ(Message([&] { Ctx::GetODBCTimeFromRow(b.data(), 2, 0, time); }), "Wrong TDS_TIMENTYPE size 2");
}

TEST(TdsCellDecoding, DateTime2OfEveryScale) {
  for (int scale = 0; scale <= 7; ++scale) {
    SCOPED_TRACE(scale);
    const uint64_t fraction = 1234567 / Pow10(7 - scale);
    Bytes b = Le(45296 * Pow10(scale) + fraction, TimeBytes[scale]);
    // The time comes first on the wire and the three date bytes last, so the date's position
    // depends on the scale.
    b.insert(b.end(), Date2024.begin(), Date2024.end());
    ASSERT_EQ(b.size(), TimeBytes[scale] + 3);
    TSQLTimeStamp stamp;
    Ctx::GetSQLTimeStampFromRow(TdsType::DATETIME2NTYPE, scale, stamp, b.data(), b.size());
    EXPECT_EQ(stamp, Stamp(2024, 2, 29, 12, 34, 56, static_cast<uint32_t>(fraction * Pow10(9 - scale))));
    const uint32_t ms = static_cast<uint32_t>((fraction * Pow10(7 - scale) + 5000) / 10000);
    EXPECT_DOUBLE_EQ(Ctx::GetDateTimeFromRow(TdsType::DATETIME2NTYPE, scale, b.size(), b.data()),
                     738944.0 - 693593 + (45296000.0 + ms) / 86400000);
  }
  // Before 1899-12-30 the time fraction is subtracted from the day number.
  Bytes early = Le(12 * 3600, 3);
  const Bytes year1 = FromHex("000000");
  early.insert(early.end(), year1.begin(), year1.end());
  // Noon on day -693593 must come out as -693593 - 0.5. Adding the half day would give a number
  // that reads as a different date.
  EXPECT_DOUBLE_EQ(Ctx::GetDateTimeFromRow(TdsType::DATETIME2NTYPE, 0, 6, early.data()), -693593.5);
  // Scale 0 takes 3 bytes for the time and 3 for the date, so 5 bytes cannot be a whole value.
  EXPECT_EQ(Message([&] { Ctx::GetDateTimeFromRow(TdsType::DATETIME2NTYPE, 0, 5, early.data()); }),
            "Wrong TDS_DATETIME2NTYPE size 5");
}

TEST(TdsCellDecoding, DateTimeOffsetWithNegativeAndPositiveOffsets) {
  struct Case {
    int scale;
    int16_t offset;
    int16_t hour, minute;
  } cases[] = {{7, 330, 5, 30}, {0, -480, -8, 0}, {3, -90, -1, -30}, {5, 840, 14, 0}, {2, -840, -14, 0}, {4, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    const uint64_t fraction = 1234567 / Pow10(7 - c.scale);
    Bytes b = Le(45296 * Pow10(c.scale) + fraction, TimeBytes[c.scale]);
    b.insert(b.end(), Date2024.begin(), Date2024.end());
    // The offset is a signed number of minutes, sent as two bytes in two's complement. Both parts
    // of the result carry its sign: -90 becomes hour -1 and minute -30, not -2 and +30.
    const Bytes offset = Le(static_cast<uint16_t>(c.offset), 2);
    b.insert(b.end(), offset.begin(), offset.end());
    TSQLTimeStampOffset stamp;
    Ctx::GetSQLTimeStampOffsetFromRow(c.scale, b.size(), stamp, b.data());
    // The fields are the UTC value as received; the offset is beside them.
    const uint32_t ns = static_cast<uint32_t>(fraction * Pow10(9 - c.scale));
    EXPECT_EQ(stamp, (TSQLTimeStampOffset{2024, 2, 29, 12, 34, 56, ns, c.hour, c.minute}));
    // The plain time stamp has no place for the offset and gives the UTC time. This differs from
    // GetVariantData and SetOutParamValue, which hand out the time moved to its offset.
    TSQLTimeStamp utc;
    Ctx::GetSQLTimeStampFromRow(TdsType::DATETIMEOFFSETNTYPE, c.scale, utc, b.data(), b.size());
    EXPECT_EQ(utc, Stamp(2024, 2, 29, 12, 34, 56, ns));
  }
  // 14 hours, 840 minutes, is the largest offset in either direction; the loop takes the first
  // value past each end.
  for (int16_t wrong : {841, -841}) {
    Bytes b = Le(0, 3);
    b.insert(b.end(), Date2024.begin(), Date2024.end());
    const Bytes offset = Le(static_cast<uint16_t>(wrong), 2);
    b.insert(b.end(), offset.begin(), offset.end());
    TSQLTimeStampOffset stamp;
    EXPECT_EQ(Message([&] { Ctx::GetSQLTimeStampOffsetFromRow(0, b.size(), stamp, b.data()); }),
              "Wrong TDS_DATETIMEOFFSETNTYPE offset value " + std::to_string(wrong));
  }
}

// ---- text by collation ----

TEST(TdsCellDecoding, StringsInSeveralCollations) {
  Context c;
  struct Case {
    TTDSCollation collation;
    const char* bytes;
    std::u16string text;
  } cases[] = {
      {Collation(0x0409), "43 61 66 E9", u"Caf\u00E9"},           // Latin1_General: 1252
      {Collation(0x0419), "C0 C1 E2", u"\u0410\u0411\u0432"},      // Cyrillic_General: 1251
      {Collation(0x0408), "E1 E2 E3", u"\u03B1\u03B2\u03B3"},      // Greek: 1253
      {Collation(0x0411), "82 A0 82 A2", u"\u3042\u3044"},          // Japanese: 932, two bytes a character
      {Collation(0x0409, 30), "81 9A", u"\u00FC\u00DC"},            // SQL sort order 30 (cp437) wins
      {Collation(0x0405), "8A 9A", u"\u0160\u0161"},                // Czech: 1250
  };
  TTDSFieldInfo field;
  field.TdsFieldType = TdsType::BIGVARCHRTYPE;
  for (const Case& k : cases) {
    // The code page follows from the field's collation and not from the connection, so one context
    // has to decode all of these in turn.
    field.Collation = k.collation;
    const Bytes b = FromHex(k.bytes);
    // Wide text is the exact result. The 8-bit forms below go on from there to the process ANSI
    // page, which lacks some of these characters, so they are compared with WideToAnsi and not
    // with the original bytes.
    EXPECT_EQ(c.context.GetWideStringFromRow(field, b.data(), b.size()), k.text) << k.bytes;
    // 8-bit text ends in the ANSI code page.
    EXPECT_EQ(c.context.GetAnsiStringFromRow(field, b.data(), b.size()), WideToAnsi(k.text)) << k.bytes;
    EXPECT_EQ(c.context.StringCellToVariant(field, b.data(), b.size()).AsAnsiString(), WideToAnsi(k.text));
  }
  // Without translation the bytes stay as they are (and read as ANSI text).
  c.context.SetAutoTranslate(false);
  field.Collation = Collation(0x0419);
  const Bytes cyrillic = FromHex("C0 C1");
  // The Cyrillic collation is now ignored. The 8-bit result is a plain copy, and since wide text
  // still needs some code page, C0 C1 is read as 1252 and gives the accented Latin letters.
  EXPECT_EQ(c.context.GetAnsiStringFromRow(field, cyrillic.data(), 2), "\xC0\xC1");
  EXPECT_EQ(c.context.GetWideStringFromRow(field, cyrillic.data(), 2), u"\u00C0\u00C1");
}

// A cell's text is all of its bytes, U+0000 inside included, in either width.
TEST(TdsCellDecoding, CellTextKeepsItsLengthAndZeros) {
  Context c;
  TTDSFieldInfo field;
  field.Collation = Collation(0x0409);
  field.TdsFieldType = TdsType::BIGCHARTYPE;
  const Bytes padded = FromHex("61 00 62 20 20");  // "a", NUL, "b  "
  // The expected text is built with an explicit length, because a string made from the literal
  // alone would end at the NUL. The trailing blanks of a char column belong to the value as well.
  EXPECT_EQ(c.context.GetAnsiStringFromRow(field, padded.data(), 5), std::string("a\0b  ", 5));
  EXPECT_EQ(c.context.GetWideStringFromRow(field, padded.data(), 5), std::u16string(u"a\0b  ", 5));
  EXPECT_EQ(c.context.GetAnsiStringFromRow(field, padded.data(), 0), "");

  field.TdsFieldType = TdsType::NVARCHARTYPE;
  // The size is in bytes: 8 bytes are 4 UTF-16 units. The type NVARCHARTYPE makes the decoder read
  // them as UTF-16, so the collation set above plays no part.
  const Bytes utf16 = FromHex("1004 0000 1104 6100");  // "А", NUL, "Бa"
  EXPECT_EQ(c.context.GetWideStringFromRow(field, utf16.data(), 8), std::u16string(u"\u0410\0\u0411a", 4));
  EXPECT_EQ(c.context.GetAnsiStringFromRow(field, utf16.data(), 8),
            WideToAnsi(std::u16string(u"\u0410\0\u0411a", 4)));
  EXPECT_EQ(c.context.StringCellToVariant(field, utf16.data(), 8),
            Variant(std::u16string(u"\u0410\0\u0411a", 4)));
}

// ---- large values ----

TEST(TdsCellDecoding, StoreComplexDataTranslatesByBlobKind) {
  Context c;
  TTDSCellValue cell;
  cell.Buf = FromHex("C0 C1");  // "АБ" in 1251
  const TTDSCollation cyrillic = Collation(0x0419);

  Ref<TBlob> wide = MakeShared<TBlob>(true);
  // The old value is longer than the new one, so a blob that was overwritten without being emptied
  // first would show the rest of it.
  wide->SetAsWideString(u"an older and longer value");
  c.context.StoreComplexData(cell, *wide, TStoreBlobType::sbAnsi, cyrillic);
  EXPECT_EQ(wide->AsWideString(), u"\u0410\u0411");  // nothing of the old value is left

  Ref<TBlob> image = MakeShared<TBlob>(false);
  // An image is binary: the same bytes and collation that gave Cyrillic text above must arrive
  // unchanged.
  c.context.StoreComplexData(cell, *image, TStoreBlobType::sbImage, cyrillic);
  EXPECT_EQ(image->AsBytes(), cell.Buf);

  TTDSCellValue utf16;
  utf16.Buf = FromHex("E900 6100");  // "éa"
  Ref<TBlob> ansi = MakeShared<TBlob>(false);
  // The other direction: UTF-16 data for a blob that is not Unicode is converted to the ANSI page,
  // where é is E9. The Cyrillic collation is passed in but must not be used, since 1251 has no
  // such letter.
  c.context.StoreComplexData(utf16, *ansi, TStoreBlobType::sbWide, cyrillic);
  EXPECT_EQ(ansi->AsBytes(), FromHex("E9 61"));

  c.context.SetAutoTranslate(false);
  Ref<TBlob> raw = MakeShared<TBlob>(false);
  c.context.StoreComplexData(cell, *raw, TStoreBlobType::sbAnsi, cyrillic);
  EXPECT_EQ(raw->AsBytes(), cell.Buf);

  TTDSCellValue empty;
  // raw still holds two bytes from the step before. An empty cell has to clear them, not leave the
  // blob as it was.
  c.context.StoreComplexData(empty, *raw, TStoreBlobType::sbAnsi, cyrillic);
  EXPECT_EQ(raw->Size(), 0);
}

// ---- sql_variant ----

TEST(TdsCellDecoding, SqlVariantOfEveryBaseType) {
  Context c;
  TBcd exact, big;
  // The decoder's result has precision 38 and scale 0, so the expected BCD is brought to the same
  // form before it is compared.
  ASSERT_TRUE(TryTextToBcd("99999999999999999999999999999999999999", '.', exact));
  ASSERT_TRUE(RescaleBcd(exact, big, 38, 0));
  // Each value starts with its base type and the number of property bytes, then come the
  // properties and the data. In 6A 02 05 02 01 96000000 the two properties are precision 5 and
  // scale 2, followed by sign and magnitude: 1.50. Text has seven property bytes, five of
  // collation and two of maximum length; binary has only the length. Decimals become currency if
  // they fit and a BCD otherwise.
  struct Case {
    const char* bytes;
    Variant value;
  } cases[] = {
      {"38 00 07000000", Variant(int32_t{7})},
      {"30 00 C8", Variant(uint8_t{200})},
      {"34 00 FEFF", Variant(int16_t{-2})},
      {"7F 00 0000000000000080", Variant(INT64_MIN)},
      {"32 00 01", Variant(true)},
      {"3B 00 0000C03F", Variant(1.5f)},
      {"3E 00 00000000000002C0", Variant(-2.25)},
      {"3C 00 00000000 10270000", Variant::FromCurrency(10000)},
      {"7A 00 FFFFFFFF", Variant::FromCurrency(-1)},
      {"6A 02 05 02 01 96000000", Variant::FromCurrency(15000)},  // decimal(5,2) 1.50
      {"6C 02 13 04 01 1581E97DF4102211", Variant::FromCurrency(1234567890123456789)},
      {"6C 02 26 00 01 FFFFFFFF3F228A097AC4865AA84C3B4B", Variant(big)},  // beyond currency: exact
      {"3D 00 00000000 2C010000", Variant(Stamp(1900, 1, 1, 0, 0, 1))},
      {"3A 00 0100 3C00", Variant(Stamp(1900, 1, 2, 1))},
      {"28 00 80460B", Variant(Stamp(2024, 2, 29))},
      {"29 01 07 87EE977669", Variant(Stamp(1899, 12, 30, 12, 34, 56, 123456700))},
      {"2A 01 03 FB29B302 80460B", Variant(Stamp(2024, 2, 29, 12, 34, 56, 123000000))},
      // The time at its offset: 12:34:56 at UTC is 18:04:56 at +05:30.
      {"2B 01 00 F0B000 80460B 4A01",
       Variant(TSQLTimeStampOffset{2024, 2, 29, 18, 4, 56, 0, 5, 30})},
      {"24 00 78563412 3412 7856 0102030405060708", Variant::FromAnsi("{12345678-1234-5678-0102-030405060708}")},
      {"A5 02 0800 DEADBEEF", Variant::FromBytes(FromHex("DEADBEEF"))},
      {"AD 02 0400 01020304", Variant::FromBytes(FromHex("01020304"))},
      {"A7 07 0904D00000 0800 616263", Variant::FromAnsi("abc")},
      {"AF 07 0904D00000 0400 61622020", Variant::FromAnsi("ab  ")},
      {"E7 07 0904D00000 0800 10041104", Variant(std::u16string(u"\u0410\u0411"))},
      {"EF 07 0904D00000 0400 6100", Variant(std::u16string(u"a"))},
      // Empty values of types with a length are empty, not NULL.
      {"E7 07 0904D00000 0800", Variant(std::u16string())},
      {"A7 07 0904D00000 0800", Variant::FromAnsi("")},
      {"A5 02 0800", Variant::FromBytes(Bytes())},
  };
  for (const Case& k : cases) {
    TTDSCellValue cell;
    cell.Buf = FromHex(k.bytes);
    const Variant v = c.context.GetVariantData(cell);
    EXPECT_FALSE(cell.IsNull) << k.bytes;
    // The variant type is part of the contract: base type 30 has to arrive as a uint8, not just as
    // something equal to 200.
    EXPECT_EQ(v.Type(), k.value.Type()) << k.bytes;
    if (v.IsArray()) {
      EXPECT_EQ(v.Array()->Data, k.value.Array()->Data) << k.bytes;
    } else {
      EXPECT_TRUE(v == k.value) << k.bytes << ": " << Utf16ToUtf8(v.AsString());
    }
  }
  // A cell without any bytes is a NULL sql_variant. The cell does not start out as null;
  // GetVariantData sets the flag, and callers can tell from it after the call.
  TTDSCellValue null;
  EXPECT_TRUE(c.context.GetVariantData(null).IsEmpty());
  EXPECT_TRUE(null.IsNull);
  TTDSCellValue nullText;
  // A maximum length of FFFF marks a NULL text. The same bytes with 0800 in that place are an
  // empty string in the table above, so the two must not be merged.
  nullText.Buf = FromHex("E7 07 0904D00000 FFFF");
  c.context.GetVariantData(nullText);
  EXPECT_TRUE(nullText.IsNull);
}

TEST(TdsCellDecoding, SqlVariantTextUsesItsOwnCollation) {
  Context c;
  // ANSI = UTF-8 makes the translation visible without loss.
  ScopedAnsiCodePage utf8(CP_UTF8);
  struct Case {
    const char* bytes;
    std::u16string text;
  } cases[] = {
      {"A7 07 1904D00000 0800 C0C1", u"\u0410\u0411"},      // Cyrillic collation: 1251
      {"A7 07 0804D00000 0800 E1E2", u"\u03B1\u03B2"},      // Greek collation: 1253
      {"AF 07 0904D0001E 0200 819A", u"\u00FC\u00DC"},      // sort order 30: 437
  };
  // The collation comes from the value itself: no field is passed to GetVariantData. In the last
  // row the final collation byte 1E, sort order 30, takes precedence over the locale, which alone
  // would mean 1252.
  for (const Case& k : cases) {
    TTDSCellValue cell;
    cell.Buf = FromHex(k.bytes);
    EXPECT_EQ(c.context.GetVariantData(cell).AsAnsiString(), Utf16ToUtf8(k.text)) << k.bytes;
  }
}

TEST(TdsCellDecoding, BrokenSqlVariantsAreErrors) {
  Context c;
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"38", "Broken sql_variant value of 1 bytes"},
      {"99 00 00", "Unknown sql_variant base type 153"},
      {"38 01 00 07000000", "Wrong sql_variant property size 1 for INT4TYPE"},
      {"A7 07 0904D000", "Wrong sql_variant property size 7 for BIGVARCHRTYPE"},
      {"38 00 0700", "Wrong sql_variant data length 2 for INT4TYPE"},
      {"7F 00 07000000", "Wrong sql_variant data length 4 for INT8TYPE"},
      {"26 00 070000", "TDS_INTNTYPE: unknown DataLen 3"},
      {"6D 00 070000", "TDS_FLTNTYPE: unknown DataLen 3"},
      {"6E 00 070000", "Packet reading error: Wrong Currency size 3"},
      {"24 00 0102", "Wrong sql_variant data length 2 for GUIDTYPE"},
      {"29 01 09 000000", "Wrong TDS_TIMENTYPE scale 9"},
      {"2B 01 00 000000 80460B 4903", "Wrong TDS_DATETIMEOFFSETNTYPE offset value 841"},
      {"6A 02 26 00 010203040506070809101112131415161718", "Packet reading error: Wrong Decimal size 18"},
      {"F3 00 00", "Unknown LengthType 3 for dtVariant"},
  };
  // The rows break one part at a time: header, base type, property count, data length, then the
  // checks of the wrapped decoders. In A7 07 0904D000 seven property bytes are announced but four
  // are there, so the count must be checked before the properties are read.
  for (const Case& k : cases) {
    TTDSCellValue cell;
    cell.Buf = FromHex(k.bytes);
    EXPECT_EQ(Message([&] { c.context.GetVariantData(cell); }), k.error) << k.bytes;
  }
  TTDSCellValue huge;
  huge.Buf = FromHex("A5 02 2823");  // maximum length 9000
  // Header and data agree here, 9000 bytes announced and 9000 present. What is refused is the size
  // itself, as a sql_variant holds at most 8016 bytes.
  huge.Buf.resize(huge.Buf.size() + 9000, 0xAB);
  EXPECT_EQ(Message([&] { c.context.GetVariantData(huge); }),
            "Broken packet, data length 9000 exceeds field length 8016");
}

// ---- output parameters ----

TEST(TdsCellDecoding, OutputParametersByType) {
  Context c;
  std::vector<std::tuple<int, int, Variant>> values;
  std::vector<bool> nulls;
  // The context does not store parameters; it reports them through these callbacks. The test
  // collects the calls so that it can also tell when no value was handed over.
  c.context.OnParamSetValue = [&](int idx, int item, const Variant& v) { values.emplace_back(idx, item, v); };
  c.context.OnParamSetNull = [&](int, int, bool isNull) { nulls.push_back(isNull); };
  TTDSParamRef ref;
  // Unusual indexes, so that a callback given a default 0 or the two in the wrong order would be
  // noticed.
  ref.ParamIndex = 3;
  ref.ItemIndex = 1;
  TBcd exact, bcd;
  ASSERT_TRUE(TryTextToBcd("-12.50", '.', exact));
  // 1250 at scale 2 is -12.50. The same bytes appear twice in the table: by default they give this
  // BCD, and with the user type utFloat the double -12.5.
  ASSERT_TRUE(RescaleBcd(exact, bcd, 5, 2));
  struct Case {
    uint8_t type;
    const char* bytes;
    Variant value;
    uint32_t userType = 0;
  } cases[] = {
      {TdsType::INT1TYPE, "C8", Variant(uint8_t{200})},
      {TdsType::INT2TYPE, "FEFF", Variant(int16_t{-2})},
      {TdsType::INT4TYPE, "07000000", Variant(int32_t{7})},
      {TdsType::INT8TYPE, "0000000000000080", Variant(INT64_MIN)},
      {TdsType::BITTYPE, "01", Variant(true)},
      {TdsType::FLT4TYPE, "0000C03F", Variant(1.5f)},
      {TdsType::FLT8TYPE, "00000000000002C0", Variant(-2.25)},
      {TdsType::MONEYTYPE, "FFFFFF7F FFFFFFFF", Variant::FromCurrency(INT64_MAX)},  // exact, no double
      {TdsType::MONEY4TYPE, "10270000", Variant::FromCurrency(10000)},
      {TdsType::DECIMALNTYPE, "00 E2040000", Variant(bcd)},
      {TdsType::DECIMALNTYPE, "00 E2040000", Variant(-12.5), utFloat},
      {TdsType::DATETIMETYPE, "00000000 2C010000", Variant(Stamp(1900, 1, 1, 0, 0, 1))},
      {TdsType::DATENTYPE, "80460B", Variant(Stamp(2024, 2, 29))},
      // The time at its offset, not the UTC time the wire carries (07:04:56.12).
      {TdsType::DATETIMEOFFSETNTYPE, "6CE726 36410B 4A01",
       Variant(TSQLTimeStampOffset{2020, 6, 15, 12, 34, 56, 120000000, 5, 30})},
      {TdsType::GUIDTYPE, "78563412 3412 7856 0102030405060708",
       Variant::FromAnsi("{12345678-1234-5678-0102-030405060708}")},
      {TdsType::BIGVARBINTYPE, "DEAD", Variant::FromBytes(FromHex("DEAD"))},
      {TdsType::BIGBINARYTYPE, "BEEF", Variant::FromBytes(FromHex("BEEF"))},
      {TdsType::BIGVARCHRTYPE, "616263", Variant::FromAnsi("abc")},
      {TdsType::BIGCHARTYPE, "61622020", Variant::FromAnsi("ab  ")},
      {TdsType::NVARCHARTYPE, "6100", Variant(std::u16string(u"a"))},
      {TdsType::NCHARTYPE, "62002000", Variant(std::u16string(u"b "))},
      {TdsType::SSVARIANTTYPE, "38 00 07000000", Variant(int32_t{7})},
  };
  for (const Case& k : cases) {
    values.clear();
    TTDSFieldInfo field;
    field.TdsFieldType = k.type;
    // One field description serves all rows. Scale 2 applies to the decimals and also to the
    // datetimeoffset: 6CE726 is 2549612 hundredths of a second, 07:04:56.12 in UTC, and 330
    // minutes later it is 12:34:56.12.
    field.Precision = 5;
    field.Scale = 2;
    field.Collation = Collation(0x0409);
    ref.UserType = k.userType;
    TTDSCellValue cell;
    cell.Buf = FromHex(k.bytes);
    c.context.SetOutParamValue(ref, field, cell);
    ASSERT_EQ(values.size(), 1u) << int(k.type);
    EXPECT_EQ(std::get<0>(values[0]), 3);
    EXPECT_EQ(std::get<1>(values[0]), 1);
    const Variant& v = std::get<2>(values[0]);
    EXPECT_EQ(v.Type(), k.value.Type()) << int(k.type);
    if (v.IsArray())
      EXPECT_EQ(v.Array()->Data, k.value.Array()->Data);
    else
      EXPECT_TRUE(v == k.value) << int(k.type) << ": " << Utf16ToUtf8(v.AsString());
  }
  // nulls is not cleared inside the loop, so this checks that every row reported its null state
  // exactly once, and as false.
  EXPECT_EQ(nulls, std::vector<bool>(std::size(cases), false));

  // NULL hands no value over; zero bytes are an empty byte array, never the
  // value the parameter had.
  values.clear();
  nulls.clear();
  TTDSFieldInfo field;
  field.TdsFieldType = TdsType::INT4TYPE;
  TTDSCellValue null;
  null.IsNull = true;
  // For NULL the only report is the null flag. The type makes no difference, and the missing data
  // must not be decoded as an INT4.
  c.context.SetOutParamValue(ref, field, null);
  EXPECT_TRUE(values.empty());
  field.TdsFieldType = TdsType::BIGVARBINTYPE;
  c.context.SetOutParamValue(ref, field, TTDSCellValue{});
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(std::get<2>(values[0]).Type(), varArray | varByte);
  EXPECT_TRUE(std::get<2>(values[0]).Array()->Data.empty());
  EXPECT_EQ(nulls, (std::vector<bool>{true, false}));

  field.TdsFieldType = TdsType::TABLETYPE;
  TTDSCellValue some;
  some.Buf = {1};
  // The cell holds a byte and is not null, so the call gets as far as choosing a decoder, and a
  // table has none.
  EXPECT_EQ(Message([&] { c.context.SetOutParamValue(ref, field, some); }), "Unknown FieldInfo.TdsFieldType 243");
}

TEST(TdsCellDecoding, LargeOutputParametersGoIntoBlobs) {
  Context c;
  std::vector<Variant> values;
  Ref<TBlob> existing = MakeShared<TBlob>(true);
  existing->EnableRollback();
  TSharedObject* given = nullptr;
  c.context.OnParamSetValue = [&](int, int, const Variant& v) { values.push_back(v); };
  // given is captured by reference: a null pointer says that the parameter has no blob yet, and
  // the assignment further down switches to an existing one without a new callback.
  c.context.OnParamGetObject = [&](int, int) { return given; };
  TTDSParamRef ref;
  TTDSFieldInfo field;
  field.TdsFieldType = TdsType::NTEXTTYPE;
  TTDSCellValue cell;
  cell.Buf = FromHex("6100 6200");

  // No blob yet: a new one is made and handed over.
  c.context.SetOutParamValue(ref, field, cell);
  ASSERT_EQ(values.size(), 1u);
  // A blob travels inside the variant as a shared object. NTEXTTYPE has to produce a Unicode one,
  // or the UTF-16 text would be narrowed.
  auto* made = dynamic_cast<TBlob*>(TSharedObject::FromVariant(values[0]));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->IsUnicode());
  EXPECT_EQ(made->AsWideString(), u"ab");

  // The parameter's own blob is filled in place; its rollback setting stays.
  values.clear();
  given = existing.Get();
  c.context.SetOutParamValue(ref, field, cell);
  // No value is handed over this time, because the parameter already owns the blob that was
  // filled.
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(existing->AsWideString(), u"ab");
  EXPECT_TRUE(existing->RollbackEnabled());
  // Rollback stays enabled, but there is nothing to roll back to: a value loaded from the server
  // does not count as an edit of the blob.
  EXPECT_FALSE(existing->CanRollback());
}
