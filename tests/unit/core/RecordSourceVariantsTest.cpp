/*
 * Checks the variant form of field access: what PutFieldAsVariant accepts, converts or refuses for
 * each field type, and which kind of variant GetFieldAsVariant returns. Most tests go through
 * RoundTrip, which puts one value into a fresh one-field record and reads it back, or through
 * ErrorOf, which returns the text of the conversion error. Tests that depend on the state of a
 * record, such as null flags, trimming or rollback, build their own source and record. Native ODBC
 * structures are put with PutField and only read as variants.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/KdDateUtils.h"
#include "core/KdNumeric.h"
#include "core/RecordBuffer.h"
#include "unit/core/CommaLocale.h"
#include "unit/core/RecordSourceFixture.h"

using namespace tarnell;
using tarnell::test::Record;
using tarnell::test::TestData;

namespace {

// Puts `value` into a one-field record of the given type, reads it back as a variant.
Variant RoundTrip(uint16_t type, const Variant& value, uint16_t length = 0, uint16_t scale = 0,
                  bool fromDatabase = false) {
  // Source and record are destroyed on return, so callers examine a variant that has outlived the
  // record it was read from.
  TestData data({{u"F", type, length, scale}});
  Record rec(data);
  data.PutFieldAsVariant(data.Field(0), rec, value, fromDatabase);
  Variant out;
  data.GetFieldAsVariant(data.Field(0), rec, out);
  return out;
}

// Returns the message of a conversion error, or an empty string if the value was accepted. An
// exception of another kind is not caught and fails the calling test.
std::string ErrorOf(uint16_t type, const Variant& value, uint16_t length = 0) {
  try {
    RoundTrip(type, value, length);
  } catch (const EConvertError& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The kind that comes back depends on the field type, not on the variant put in: the text 42 in a
// dtInt32 field returns as varInteger, and a double in a dtBCD field as varCurrency, while
// dtCurrency returns varDouble.
TEST(TDataVariants, ReadsEveryStoredTypeAsItsVariantKind) {
  struct Case {
    uint16_t Type;
    uint16_t Length;
    Variant In;
    VarType Kind;
    WideString Text;
  };
  TBcd bcd;
  ASSERT_TRUE(TryTextToBcd("12.345", '.', bcd));
  const Case cases[] = {
      {dtAStr, 10, Variant(u"abc"), varString, u"abc"},
      {dtExtAStr, 10, Variant(u"heap"), varString, u"heap"},
      {dtWStr, 10, Variant(u"w\u00e9"), varUString, u"w\u00e9"},
      {dtExtWStr, 10, Variant(u"\u4e2d"), varUString, u"\u4e2d"},
      {dtInt8, 0, Variant(int32_t(-5)), varShortInt, u"-5"},
      {dtInt16, 0, Variant(int32_t(-300)), varSmallint, u"-300"},
      {dtInt32, 0, Variant(u"42"), varInteger, u"42"},
      {dtInt64, 0, Variant(int64_t(1) << 40), varInt64, u"1099511627776"},
      {dtUInt8, 0, Variant(int32_t(200)), varByte, u"200"},
      {dtUInt16, 0, Variant(int32_t(60000)), varWord, u"60000"},
      {dtUInt32, 0, Variant(int64_t(4000000000)), varLongWord, u"4000000000"},
      {dtUInt64, 0, Variant(uint64_t(1) << 63), varUInt64, u"9223372036854775808"},
      {dtSingle, 0, Variant(1.5), varDouble, u"1.5"},
      {dtFloat, 0, Variant(2.25), varDouble, u"2.25"},
      {dtExtended, 0, Variant(0.75), varDouble, u"0.75"},
      {dtCurrency, 0, Variant(9.5), varDouble, u"9.5"},
      {dtBCD, 0, Variant(1.2345), varCurrency, u"1.2345"},
      {dtFMTBCD, 0, Variant(bcd), varFMTBcd, u"12.345"},
      {dtBool, 0, Variant(true), varBoolean, u"True"},
      {dtGuid, 0, Variant(u"{01234567-89AB-CDEF-0123-456789ABCDEF}"), varString,
       u"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
      {dtMemo, 0, Variant(u"memo"), varUString, u"memo"},
      {dtWideMemo, 0, Variant(u"wide memo"), varUString, u"wide memo"},
      {dtVariant, 0, Variant(int64_t(7)), varInt64, u"7"},
  };
  for (const Case& c : cases) {
    const Variant out = RoundTrip(c.Type, c.In, c.Length);
    EXPECT_EQ(out.Type(), c.Kind) << c.Type;
    EXPECT_EQ(out.AsString(), c.Text) << c.Type;
  }
  // Byte values are checked apart because they come back as arrays and need their content
  // compared. Only the 3 bytes put in return, not the 5 that the field has room for.
  const Variant bytes = RoundTrip(dtVarBytes, Variant::FromBytes(Bytes{1, 2, 3}), 5);
  EXPECT_EQ(bytes.Type(), varArray | varByte);
  EXPECT_EQ(bytes.Array()->Data, (Bytes{1, 2, 3}));
  EXPECT_EQ(RoundTrip(dtBytes, Variant::FromBytes(Bytes{9, 8}), 2).Array()->Data, (Bytes{9, 8}));
  EXPECT_EQ(RoundTrip(dtExtVarBytes, Variant::FromBytes(Bytes{4, 5, 6, 7}), 9).Array()->Data, (Bytes{4, 5, 6, 7}));
  // A dtBlob field takes a text but gives back its bytes as an array, unlike the memo types above,
  // which return text.
  EXPECT_EQ(RoundTrip(dtBlob, Variant::FromAnsi("raw")).Array()->Data, (Bytes{'r', 'a', 'w'}));
  EXPECT_TRUE(RoundTrip(dtBlob, Variant::Null()).IsNull());
}

TEST(TDataVariants, DatesTimesAndTimeStamps) {
  TDateTime when;
  ASSERT_TRUE(TryMakeDateTime(2024, 2, 29, 13, 14, 15, 678, when));
  const Variant date = RoundTrip(dtDate, Variant::FromDate(when));
  EXPECT_EQ(date.Type(), varDate);
  EXPECT_EQ(date.AsDate(), std::floor(when));  // read back through the day number: no time
  // The tolerance is in days: 1e-9 is about 0.09 milliseconds, so an error of a whole millisecond
  // would fail.
  EXPECT_NEAR(RoundTrip(dtTime, Variant::FromDate(when)).AsDate(), when - std::floor(when), 1e-9);
  // The extra 0.4 milliseconds must be rounded away on storing; the tolerance of 1e-10 days, under
  // 0.01 milliseconds, would not let them pass.
  EXPECT_NEAR(RoundTrip(dtDateTime, Variant::FromDate(when + 0.4 / 86400000)).AsDate(), when, 1e-10);
  const TSQLTimeStamp stamp{2024, 2, 29, 13, 14, 15, 123456789};
  EXPECT_EQ(RoundTrip(dtSQLTimeStamp, Variant(stamp)).AsSQLTimeStamp(), stamp);
  const TSQLTimeStampOffset offset{2024, 2, 29, 13, 14, 15, 100, -5, -30};
  const Variant o = RoundTrip(dtSQLTimeStampOffset, Variant(offset));
  EXPECT_EQ(o.Type(), varSQLTimeStampOffset);
  EXPECT_EQ(o.AsSQLTimeStampOffset(), offset);
}

TEST(TDataVariants, OdbcStructuresRead) {
  TestData data({{u"D", dtODBCDate}, {u"T", dtODBCTime}, {u"N", dtODBCNumeric}, {u"G", dtODBCGuid}, {u"B", dtODBCBit}});
  Record rec(data);
  // The second date is February 30, which no year has, and the second time below has hour 25.
  const uint8_t date[6] = {0xE8, 0x07, 2, 0, 29, 0}, badDate[6] = {0xE8, 0x07, 2, 0, 30, 0};
  const uint8_t time[6] = {12, 0, 0, 0, 0, 0}, badTime[6] = {25, 0, 0, 0, 0, 0};
  // The magnitude is stored low byte first: 0x3039 is 12345, scale 2 puts the point before the
  // last two digits, and a sign of 0 means negative.
  const SqlNumericStruct numeric{5, 2, 0, {0x39, 0x30}};  // -123.45
  Variant out;
  // Puts the raw structure as native data and reads the same field as a variant. The result is
  // returned by value, so a later call does not change it.
  auto read = [&](int i, const void* value) {
    data.PutField(data.Field(i), rec, value);
    data.GetFieldAsVariant(data.Field(i), rec, out);
    return out;
  };
  TDateTime expected;
  ASSERT_TRUE(TryMakeDate(2024, 2, 29, expected));
  EXPECT_EQ(read(0, date).AsDate(), expected);
  // An impossible date raises no error but reads as -657434, which is 0100-01-01 in days from
  // 1899-12-30.
  EXPECT_EQ(read(0, badDate).AsDate(), -657434.0);
  EXPECT_EQ(read(1, time).AsDate(), 0.5);
  // An impossible time does not read as a date at all; it comes back as an integer, so callers
  // cannot count on varDate here.
  EXPECT_EQ(read(1, badTime).Type(), varInteger);
  EXPECT_EQ(read(2, &numeric).AsString(), u"-123.45");
  const uint8_t guid[16] = {1, 2, 3};
  EXPECT_EQ(read(3, guid).Array()->Data.size(), 16u);
  const uint8_t bit = 1;
  EXPECT_EQ(read(4, &bit).Type(), varByte);
}

TEST(TDataVariants, PutsRefuseValuesOutsideTheirType) {
  struct Case {
    uint16_t Type;
    Variant Value;
    const char* Error;
  };
  // Overflow means that the value does not fit: -129 and 256 are the first values beyond their
  // one-byte types, and 1e300 exceeds what a single can hold. A refused conversion depends on the
  // kind alone, so the integer 5 is turned down for dtUInt64 although it would fit.
  const Case cases[] = {
      {dtInt8, Variant(int32_t(200)), "Variant overflow"},
      {dtInt8, Variant(int32_t(-129)), "Variant overflow"},
      {dtUInt8, Variant(int32_t(-1)), "Variant overflow"},
      {dtUInt8, Variant(int32_t(256)), "Variant overflow"},
      {dtInt16, Variant(int32_t(40000)), "Variant overflow"},
      {dtUInt16, Variant(int32_t(70000)), "Variant overflow"},
      {dtUInt16, Variant(u"-1"), "Variant overflow"},
      {dtInt32, Variant(int64_t(1) << 31), "Variant overflow"},
      {dtInt32, Variant(u"99999999999"), "Variant overflow"},
      {dtUInt32, Variant(int32_t(-1)), "Variant overflow"},
      {dtUInt32, Variant(int64_t(1) << 32), "Variant overflow"},
      {dtUInt32, Variant(uint64_t(1) << 32), "Variant overflow"},
      {dtBool, Variant(int32_t(65536)), "Variant overflow"},
      {dtODBCBit, Variant(int32_t(256)), "Variant overflow"},
      {dtSingle, Variant(1e300), "Variant overflow"},
      {dtInt32, Variant(true), "Cannot convert type"},
      {dtInt16, Variant::FromDate(1.0), "Cannot convert type"},
      {dtUInt64, Variant(int32_t(5)), "Cannot convert type"},
      {dtFloat, Variant(true), "Cannot convert type"},
      {dtBool, Variant::FromDate(1.0), "Cannot convert type"},
      {99, Variant(int32_t(1)), "Cannot convert type"},
      {dtInt32, Variant(u"4.5"), "4.5'' is not a valid integer value"},
      {dtFloat, Variant(u"1.5x"), "'1.5x' is not a valid floating point value"},
      {dtFMTBCD, Variant(u"12a"), "'12a' is not a valid BCD value"},
  };
  for (const Case& c : cases) {
    TestData data({{u"F", c.Type}});
    Record rec(data);
    // The snapshot takes in the null bytes as well as the data, so a put has to check its value
    // before it changes anything in the record.
    const std::vector<uint8_t> before(rec.Get(), rec.Get() + data.RecordSize());
    try {
      data.PutFieldAsVariant(data.Field(0), rec, c.Value);
      // Reached only when no exception came. It records the failure without leaving the loop, so
      // the other cases still run.
      ADD_FAILURE() << c.Type << " took " << Utf16ToUtf8(c.Value.AsString());
    } catch (const EConvertError& e) {
      // The expected text is searched for inside the message, because the table may hold only a
      // part of it.
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << c.Type << ": " << e.what();
    }
    // The record keeps its value and its null flag.
    EXPECT_EQ(std::vector<uint8_t>(rec.Get(), rec.Get() + data.RecordSize()), before) << c.Type;
  }
}

TEST(TDataVariants, PutsStoreTheValuesTheyAccept) {
  EXPECT_EQ(RoundTrip(dtInt32, Variant(u"42")).AsInteger(), 42);
  // Blanks around a number in text are ignored.
  EXPECT_EQ(RoundTrip(dtInt32, Variant(u" -42 ")).AsInteger(), -42);
  // This and the next lines take the outermost values that still fit, the counterparts of the
  // overflow cases above.
  EXPECT_EQ(RoundTrip(dtInt16, Variant(int32_t(-32768))).AsInteger(), -32768);
  EXPECT_EQ(RoundTrip(dtUInt16, Variant(int32_t(65535))).AsInteger(), 65535);
  EXPECT_EQ(RoundTrip(dtUInt32, Variant(uint64_t(4294967295u))).AsInt64(), 4294967295);
  EXPECT_EQ(RoundTrip(dtUInt64, Variant(u"18446744073709551615")).AsUInt64(), UINT64_MAX);
  EXPECT_EQ(RoundTrip(dtInt8, Variant(int32_t(-128))).AsInteger(), -128);
  EXPECT_EQ(RoundTrip(dtUInt8, Variant(int32_t(255))).AsInteger(), 255);
  // Any non-zero integer that fits the field counts as true, so -1 does too.
  EXPECT_EQ(RoundTrip(dtBool, Variant(int32_t(-1))).AsBoolean(), true);
  EXPECT_EQ(RoundTrip(dtBool, Variant(u"false")).AsBoolean(), false);
  EXPECT_EQ(RoundTrip(dtODBCBit, Variant(true)).AsInteger(), 1);
  // Floats: reals from the application are rounded to the scale, integers are not.
  EXPECT_EQ(RoundTrip(dtFloat, Variant(2.5), 0, 2).AsDouble(), 2.5);
  // The tie at the third decimal goes up to 2.13. The same value marked as coming from the
  // database keeps all its digits, and a number given as text is rounded like a real.
  EXPECT_EQ(RoundTrip(dtFloat, Variant(2.125), 0, 2).AsDouble(), 2.13);
  EXPECT_EQ(RoundTrip(dtFloat, Variant(2.125), 0, 2, true).AsDouble(), 2.125);
  EXPECT_EQ(RoundTrip(dtFloat, Variant(u"2.125"), 0, 2).AsDouble(), 2.13);
  EXPECT_EQ(RoundTrip(dtFloat, Variant(int32_t(7)), 0, 2).AsDouble(), 7.0);
  EXPECT_EQ(RoundTrip(dtSingle, Variant(int32_t(3))).AsDouble(), 3.0);
  // Text that is too long is cut to the field length without an error, whereas byte arrays are
  // refused, as the next test shows.
  EXPECT_EQ(RoundTrip(dtAStr, Variant(u"truncated"), 4).AsString(), u"trun");
  EXPECT_EQ(RoundTrip(dtWStr, Variant(u"truncated"), 4).AsString(), u"trun");
  EXPECT_EQ(RoundTrip(dtFMTBCD, Variant(u"-0.001")).AsString(), u"-0.001");
  EXPECT_EQ(RoundTrip(dtODBCNumeric, Variant(u"123.45")).AsString(), u"123.45");
  EXPECT_EQ(RoundTrip(dtBCD, Variant::FromCurrency(12345)).AsCurrency(), 12345);
}

// A native put of counted bytes cuts them to the field length; a variant put refuses them with an
// error instead.
TEST(TDataVariants, ByteArraysMustFitTheirField) {
  EXPECT_EQ(ErrorOf(dtBytes, Variant::FromBytes(Bytes{1, 2, 3}), 2), "Invalid data size");
  EXPECT_EQ(ErrorOf(dtVarBytes, Variant::FromBytes(Bytes{1, 2, 3}), 2), "Invalid data size");
  EXPECT_EQ(ErrorOf(dtVarBytes, Variant(u"text"), 8), "Invalid VType");
  // The count in front of the bytes has 16 bits, so 70000 bytes cannot be described even in a
  // field that keeps them on the heap.
  EXPECT_EQ(ErrorOf(dtExtVarBytes, Variant::FromBytes(Bytes(70000, 1)), 8), "Invalid data size");
  // An empty array is a value with a count of 0 and not null, so an array still comes back.
  EXPECT_EQ(RoundTrip(dtVarBytes, Variant::FromBytes(Bytes{}), 2).Array()->Data.size(), 0u);
}

TEST(TDataVariants, NullAndEmptyMakeTheFieldNullAndKeepItsBytes) {
  TestData data({{u"I", dtInt32}});
  Record rec(data);
  data.PutFieldAsVariant(data.Field(0), rec, Variant(int32_t(5)));
  // Covers both the explicit null and a default-constructed, empty variant.
  for (const Variant& v : {Variant::Null(), Variant()}) {
    data.PutFieldAsVariant(data.Field(0), rec, v);
    EXPECT_TRUE(data.GetNull(data.Field(0), rec));
    // Only the null flag changes and the old 5 stays in the buffer, so code that reads the bytes
    // directly must test the flag first.
    EXPECT_EQ(LoadValue<int32_t>(rec + data.Field(0).Offset), 5);
    Variant out;
    data.GetFieldAsVariant(data.Field(0), rec, out);
    EXPECT_TRUE(out.IsNull());
  }
}

TEST(TDataVariants, GuidsTrimmingAndUnknownTypes) {
  TestData data({{u"G", dtGuid}, {u"F", dtAStr, 6, 0, true}});
  Record rec(data);
  Variant out;
  // The flag is cleared without any text being put, so the field counts as filled while it holds
  // no GUID. Reading it gives the all-zero GUID rather than an empty string.
  data.SetNull(data.Field(0), rec, false);
  data.GetFieldAsVariant(data.Field(0), rec, out);
  EXPECT_EQ(out.AsString(), u"{00000000-0000-0000-0000-000000000000}");
  data.PutFieldAsVariant(data.Field(1), rec, Variant(u"ab \t "));
  data.SetTrimFixedChar(true);
  data.GetFieldAsVariant(data.Field(1), rec, out);
  // The tab goes together with the blanks, so trimming is not limited to spaces.
  EXPECT_EQ(out.AsString(), u"ab");
  try {
    // Reads by an explicit type number, without a field, which lets the test pass a type that no
    // field has.
    data.GetDataAsVariant(rec, 99, 0, 0, false, false, out, false);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot convert type 99");
  }
}

TEST(TDataVariants, LargeValuesReadTheirRollbackCopyWhenAsked) {
  TestData data({{u"M", dtWideMemo}});
  Record rec(data);
  TBlob* blob = data.GetBlob(data.Field(0), rec);
  blob->SetAsWideString(u"old");
  // Commit makes the present text the state to roll back to; the next assignment changes only the
  // current text.
  blob->Commit();
  blob->SetAsWideString(u"new");  // rollback is on for a created large value
  Variant out;
  // The last argument asks for the committed text. The blob may be switched over only for this one
  // read, which the plain read and the UseRollback check below confirm.
  data.GetFieldAsVariant(data.Field(0), rec, out, true);
  EXPECT_EQ(out.AsString(), u"old");
  data.GetFieldAsVariant(data.Field(0), rec, out, false);
  EXPECT_EQ(out.AsString(), u"new");
  EXPECT_FALSE(blob->UseRollback());
}

using RecordSourceCommaLocale = tarnell::test::CommaLocale;

// Numbers in text use a dot whatever the C library's locale says. A conversion that followed a
// locale with a decimal comma would stop at the dot and yield 2.
TEST_F(RecordSourceCommaLocale, FloatTextKeepsTheSettingsSeparator) {
  EXPECT_EQ(RoundTrip(dtFloat, Variant(u"2.5")).AsDouble(), 2.5);
  // An exponent with an explicit plus sign is accepted too.
  EXPECT_EQ(RoundTrip(dtFloat, Variant(u"1e+3")).AsDouble(), 1000);
}
