// Exact conversions to the storage forms, and the bytes of the tokens written from them.
#include <gtest/gtest.h>

#include "SqlTypes.h"
#include "TdsText.h"
#include "TdsTokens.h"

namespace tds {
namespace {

// Converts cells to the form a declared SQL type is stored in, then checks the row and done tokens
// written from such cells. The helpers build on one another: ErrorOf calls Text, Text calls Store,
// and Store passes the type parsed by T to ConvertValue. T reads a type as a CAST does and
// dereferences the result unchecked, so it must get a valid name. Col and RowBytes do the same for
// tokens, writing one row into a fresh TdsWriter for a given protocol version.
SqlType T(const char* name) { return *SqlType::parse(name, true); }

std::string Store(const Cell& in, const char* type, ConvertMode mode = ConvertMode::Store) {
  Cell c = ConvertValue(in, T(type), mode);
  // An integer result holds its value in i, others are read from text; a binary result is in blob,
  // so those tests call ConvertValue directly.
  if (c.kind == Cell::Integer) return std::to_string(c.i);
  return Utf16ToUtf8(c.text);
}

std::string Text(const char* value, const char* type, ConvertMode mode = ConvertMode::Store) {
  return Store(Cell::str(Utf8ToUtf16(value)), type, mode);
}

int ErrorOf(const char* value, const char* type, ConvertMode mode = ConvertMode::Store) {
  try {
    Text(value, type, mode);
  } catch (const SqlError& e) {
    return e.number;
  }
  // Zero means that nothing was thrown.
  return 0;
}

TEST(SqlTypes, ParseAndName) {
  EXPECT_EQ(T("NVARCHAR ( MAX )").name(), "nvarchar(max)");
  EXPECT_EQ(T("float(24)").name(), "real");
  EXPECT_EQ(T("decimal").name(), "decimal(18,0)");
  EXPECT_EQ(T("datetime2").name(), "datetime2(7)");
  EXPECT_EQ(T("varchar").name(), "varchar(30)");  // in a CAST
  EXPECT_EQ(SqlType::parse("varchar")->name(), "varchar(1)");  // in a declaration
  EXPECT_FALSE(SqlType::parse("decimal(39,2)"));
  EXPECT_FALSE(SqlType::parse("nchar(max)"));
  EXPECT_FALSE(SqlType::parse("nosuchtype"));
}

TEST(SqlTypes, ExactDecimals) {
  EXPECT_EQ(Text("1.005", "decimal(5,2)"), "1.01");  // half away from zero
  EXPECT_EQ(Text("-1.005", "decimal(5,2)"), "-1.01");
  EXPECT_EQ(Text("1234567890123456789012345678.0123456789", "numeric(38,10)"),
            "1234567890123456789012345678.0123456789");
  EXPECT_EQ(Store(Cell::integer(7), "decimal(5,2)"), "7.00");
  // The double nearest to 0.1 is not exactly 0.1, but the result must still be a clean 0.10.
  EXPECT_EQ(Store(Cell::real(0.1), "decimal(5,2)"), "0.10");
  EXPECT_EQ(Text("922337203685477.5807", "money"), "922337203685477.5807");
  // One unit in the last digit above the largest money value, which the line before accepts.
  EXPECT_EQ(ErrorOf("922337203685477.5808", "money"), 8115);
  // Three digits fit before the point of decimal(5,2) and 1000 needs four: 8115 is a number out of
  // range, 8114 a text that is no number.
  EXPECT_EQ(ErrorOf("1000", "decimal(5,2)"), 8115);
  EXPECT_EQ(ErrorOf("abc", "decimal(5,2)"), 8114);
  EXPECT_FALSE(ParseScaled(u"12345678901234567890", 38));  // 58 digits: no overflow, no value
  EXPECT_EQ(FormatScaled(*ParseScaled(u"-0.5", 0), 0), "-1");
}

TEST(SqlTypes, DatesKeepEveryDigit) {
  struct Case {
    const char* in;
    const char* type;
    const char* out;
  } cases[] = {
      {"2024-01-02 03:04:05.998", "datetime", "2024-01-02 03:04:05.997"},
      {"2024-01-02 23:59:59.999", "datetime", "2024-01-03 00:00:00.000"},
      {"2024-12-31 23:59:59.9999", "datetime2(3)", "2025-01-01 00:00:00.0000000"},
      {"0001-01-01T00:00:00.0000001", "datetime2", "0001-01-01 00:00:00.0000001"},
      {"23:59:59.9999999", "time", "23:59:59.9999999"},
      {"20240229", "date", "2024-02-29"},
      {"2024-06-30 12:00:00 -08:00", "datetimeoffset", "2024-06-30 12:00:00.0000000 -08:00"},
      {"2024-01-02 03:04:31", "smalldatetime", "2024-01-02 03:05:00"},
      {"12:30", "datetime", "1900-01-01 12:30:00.000"},
      {"10:00:00.123456749999999999999999", "time", "10:00:00.1234567"},
      {"10:00:00.12345675", "time", "10:00:00.1234568"},
  };
  // A datetime counts 300ths of a second: .998 is 299.4 of them, rounds to 299 and shows as .997,
  // while .999 is 299.7, rounds to 300 and carries into the next day. Rounding to datetime2(3) can
  // carry into the next year, and its stored text still has seven fraction digits. The long time
  // value must be rounded once from all its digits: .12345674999... stays .1234567, whereas
  // .12345675 goes up.
  for (const auto& c : cases) EXPECT_EQ(Text(c.in, c.type), c.out) << c.in << " as " << c.type;
  EXPECT_EQ(ErrorOf("2023-02-29", "date"), 241);
  // The datetime type begins with the year 1753, so this valid date is out of range rather than
  // malformed.
  EXPECT_EQ(ErrorOf("1752-12-31", "datetime"), 8115);
}

TEST(SqlTypes, TextBinaryAndGuid) {
  EXPECT_EQ(Text("a", "char(3)"), "a  ");
  // Storing refuses to lose characters, while the same text in a cast, on the next line, is cut.
  EXPECT_EQ(ErrorOf("abc", "varchar(2)"), 2628);
  EXPECT_EQ(Text("abc", "varchar(2)", ConvertMode::Cast), "ab");
  EXPECT_EQ(Text("ab   ", "varchar(2)"), "ab");  // trailing blanks may be cut
  EXPECT_EQ(Text("é€世", "varchar(10)"), "é€?");  // code page 1252
  EXPECT_EQ(Text("{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "uniqueidentifier"), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_EQ(ErrorOf("zz", "uniqueidentifier"), 8169);
  // The fraction is dropped, not rounded: 12.7 gives 12.
  EXPECT_EQ(Text("12.7", "int"), "12");
  EXPECT_EQ(ErrorOf("256", "tinyint"), 8115);
  EXPECT_EQ(Text("true", "bit"), "1");
  Cell b = ConvertValue(Cell::bytes({1, 2}), T("binary(4)"), ConvertMode::Store);
  EXPECT_EQ(b.blob, (std::vector<uint8_t>{1, 2, 0, 0}));
}

// What storage cannot tell comes from the value's declared type: nvarchar gives UTF-16LE
// bytes (varchar its code page's), and a time type shows its own scale as text.
TEST(SqlTypes, ConversionsByTheDeclaredType) {
  const SqlType nvarchar = T("nvarchar(10)"), varchar = T("varchar(10)");
  const auto bytes = [](const char* type, const SqlType& from) {
    // The source type is passed along because the cell holds the same UTF-16 text for nvarchar and
    // varchar.
    return ConvertValue(Cell::str(u"a\u00e9"), T(type), ConvertMode::Cast, &from).blob;
  };
  EXPECT_EQ(bytes("varbinary(10)", nvarchar), (std::vector<uint8_t>{'a', 0, 0xE9, 0}));
  // The four UTF-16LE bytes are cut to three, in the middle of the second character.
  EXPECT_EQ(bytes("binary(3)", nvarchar), (std::vector<uint8_t>{'a', 0, 0xE9}));
  EXPECT_EQ(bytes("varbinary(10)", varchar), (std::vector<uint8_t>{'a', 0xE9}));
  struct Case {
    const char* stored;
    const char* from;
    const char* out;
  } cases[] = {
      {"12:34:56.1230000", "time(3)", "12:34:56.123"},
      {"12:34:56.0000000", "time(0)", "12:34:56"},
      {"12:34:56.1234567", "time", "12:34:56.1234567"},
      {"2024-01-02 03:04:05.6800000", "datetime2(2)", "2024-01-02 03:04:05.68"},
      {"2024-01-02 03:04:05.3000000 +01:00", "datetimeoffset(1)", "2024-01-02 03:04:05.3 +01:00"},
  };
  for (const auto& c : cases) {
    const SqlType from = T(c.from);
    // The stored text has seven fraction digits whatever the scale, so only the source type tells
    // how many to show; at scale 0 the point goes too.
    const Cell text = ConvertValue(Cell::str(Utf8ToUtf16(c.stored)), T("varchar(40)"), ConvertMode::Cast, &from);
    EXPECT_EQ(Utf16ToUtf8(text.text), c.out) << c.from;
  }
}

ColumnInfo Col(const char* type, bool nullable = true) {
  ColumnInfo c;
  c.name = u"c";
  c.type = T(type);
  c.nullable = nullable;
  return c;
}

std::vector<uint8_t> RowBytes(const std::vector<ColumnInfo>& cols, const std::vector<Cell>& cells, uint32_t version) {
  TdsWriter w;
  TokenWriter(w, version).row(cols, cells);
  return w.bytes();
}

TEST(TdsTokens, ValueEncodings) {
  ColumnInfo dec = Col("decimal(18,4)");
  // The value is scaled to the integer 123456, or 0x1E240, and written low byte first. The length
  // 9 covers a sign byte, 0 for negative, and eight bytes of magnitude.
  EXPECT_EQ(RowBytes({dec}, {Cell::str(u"-12.3456")}, kTds74),
            (std::vector<uint8_t>{0xD1, 9, 0, 0x40, 0xE2, 0x01, 0, 0, 0, 0, 0}));
  ColumnInfo dt2 = Col("datetime2(7)");
  // Length 8 is five bytes of time, here a single 100 ns unit, and three bytes of days since
  // 0001-01-01.
  EXPECT_EQ(RowBytes({dt2}, {Cell::str(u"0001-01-01 00:00:00.0000001")}, kTds74),
            (std::vector<uint8_t>{0xD1, 8, 1, 0, 0, 0, 0, 0, 0, 0}));
  ColumnInfo dt = Col("datetime");
  // Four bytes of days since 1900-01-01, then four of 300ths of a second: one second is 300, or
  // 0x012C.
  EXPECT_EQ(RowBytes({dt}, {Cell::str(u"1900-01-02 00:00:01.000")}, kTds74),
            (std::vector<uint8_t>{0xD1, 8, 1, 0, 0, 0, 0x2C, 0x01, 0, 0}));
  ColumnInfo notNullInt = Col("int", false);
  // A column that is not nullable has a fixed size, so no length byte precedes the four bytes of
  // the value.
  EXPECT_EQ(RowBytes({notNullInt}, {Cell::integer(-2)}, kTds74), (std::vector<uint8_t>{0xD1, 0xFE, 0xFF, 0xFF, 0xFF}));
  ColumnInfo dto = Col("datetimeoffset(0)");
  // 2024-01-01 01:00 +02:00 is 2023-12-31 23:00 UTC: 82800 s, day 738884, offset 120
  EXPECT_EQ(RowBytes({dto}, {Cell::str(u"2024-01-01 01:00:00.0000000 +02:00")}, kTds74),
            (std::vector<uint8_t>{0xD1, 8, 0x70, 0x43, 0x01, 0x44, 0x46, 0x0B, 120, 0}));
}

TEST(TdsTokens, NbcRowFromTds73B) {
  // Nine columns make the null bitmap need a second byte.
  std::vector<ColumnInfo> cols(9, Col("int"));
  std::vector<Cell> cells(9, Cell::integer(1));
  cells[8] = Cell::null();
  auto nbc = RowBytes(cols, cells, kTds74);
  EXPECT_EQ(nbc[0], kTokNbcRow);
  EXPECT_EQ(nbc[1], 0x00);
  EXPECT_EQ(nbc[2], 0x01);  // bit 0 of the second byte: column 8
  // One token byte and two bitmap bytes, then a length byte and four value bytes for each of the
  // eight integers; the null takes no room.
  EXPECT_EQ(nbc.size(), 3u + 8 * 5);
  auto plain = RowBytes(cols, cells, kTds72);
  EXPECT_EQ(plain[0], kTokRow);
  // Without a bitmap the null costs a byte of its own, its length.
  EXPECT_EQ(plain.size(), 1u + 8 * 5 + 1);
}

TEST(TdsTokens, OlderVersionsGetOlderTypes) {
  TdsWriter w;
  TokenWriter tw(w, kTds72);
  EXPECT_EQ(tw.wireType(T("date")).name(), "nvarchar(10)");
  // The longest text has 19 characters of date and time, 4 for the point and three digits, and 7
  // for the offset.
  EXPECT_EQ(tw.wireType(T("datetimeoffset(3)")).name(), "nvarchar(30)");
  EXPECT_EQ(tw.wireType(T("nvarchar(max)")).name(), "nvarchar(max)");
  TokenWriter old(w, kTds71);
  EXPECT_EQ(old.wireType(T("nvarchar(max)")).name(), "ntext");
  EXPECT_EQ(old.wireType(T("xml")).name(), "ntext");
  EXPECT_EQ(old.wireType(T("varbinary(max)")).name(), "image");
  // the nvarchar text of a time keeps the column's own fraction digits
  EXPECT_EQ(RowBytes({Col("time(2)")}, {Cell::str(u"01:02:03.4500000")}, kTds72),
            (std::vector<uint8_t>{0xD1, 22, 0, '0', 0, '1', 0, ':', 0, '0', 0, '2', 0, ':', 0, '0', 0, '3', 0, '.', 0, '4', 0, '5', 0}));
  TokenWriter v70(w, kTds70);
  // Nineteen digits are enough for any bigint.
  EXPECT_EQ(v70.wireType(T("bigint")).name(), "decimal(19,0)");
  EXPECT_EQ(v70.wireType(T("sql_variant")).name(), "nvarchar(4000)");
  EXPECT_EQ(RowBytes({Col("bigint")}, {Cell::integer(-5)}, kTds70),
            (std::vector<uint8_t>{0xD1, 9, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  TdsWriter d71, d74;
  TokenWriter(d71, kTds71).done(kTokDone, kDoneCount, kCmdSelect, 3);
  TokenWriter(d74, kTds74).done(kTokDone, kDoneCount, kCmdSelect, 3);
  // The row count takes four bytes here and eight in the later version, which is the whole
  // difference between 9 and 13.
  EXPECT_EQ(d71.size(), 9u);
  EXPECT_EQ(d74.size(), 13u);
}

}  // namespace
}  // namespace tds
