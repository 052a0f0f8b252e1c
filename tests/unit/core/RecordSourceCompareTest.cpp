/*
 * Checks how a native value is compared with a record field, and two fields with each other,
 * across the supported data types. The result is negative when the value, given first, is less
 * than the field, so a field of 7 and a value of 5 give -1. Single-field tests go through a small
 * helper that owns a one-field data set and one record; the others call the data set directly.
 * Options change the rule for case, byte order, prefix or substring matching and the place of
 * nulls, while pairs of types without a rule must raise an exception.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/KdDateUtils.h"
#include "core/KdFunctions.h"
#include "core/KdNumeric.h"
#include "core/RecordBuffer.h"
#include "unit/core/RecordSourceFixture.h"

using namespace tarnell;
using tarnell::test::Record;
using tarnell::test::TestData;
using Opt = TCompareOption;

namespace {

// Compares a native value of `valueType` with a field of `fieldType` holding `fieldValue`.
class Comparer {
 public:
  Comparer(uint16_t fieldType, uint16_t length = 0) : FData({{u"F", fieldType, length}}), FRec(FData) {}
  TestData& Data() { return FData; }
  const TFieldDesc& Field() { return FData.Field(0); }
  // May be called again to replace the value. Until the first call the field is null.
  void Set(const void* fieldValue) { FData.PutField(Field(), FRec, fieldValue); }
  int Compare(const void* value, uint16_t valueType, TCompareOptions options = {}) {
    return FData.CompareFieldValue(value, valueType, Field(), FRec, options, false);
  }
  uint8_t* Rec() { return FRec; }

 private:
  // Must be declared before the record, since members are initialised in this order and the record
  // is built from the data set.
  TestData FData;
  Record FRec;
};

// Reduces a result to -1, 0 or 1 for the tables, which state a direction and not a size.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

TEST(TDataCompare, NullsSortFirstUnlessInverted) {
  TestData data({{u"I", dtInt32}});
  Record a(data), b(data);
  const int32_t seven = 7;
  data.PutField(data.Field(0), b, &seven);
  // The option swaps the side on which a null lands. Two nulls stay equal with or without it, as
  // the comparison of two unset records shows.
  const TCompareOptions invert{Opt::coInvertNullOrder};
  EXPECT_EQ(data.CompareFields(a, b, data.Field(0), {}, false), -1);
  EXPECT_EQ(data.CompareFields(a, b, data.Field(0), invert, false), 1);
  EXPECT_EQ(data.CompareFields(b, a, data.Field(0), {}, false), 1);
  EXPECT_EQ(data.CompareFields(b, a, data.Field(0), invert, false), -1);
  Record c(data);
  EXPECT_EQ(data.CompareFields(a, c, data.Field(0), {}, false), 0);
  EXPECT_EQ(data.CompareFields(a, c, data.Field(0), invert, false), 0);
  data.PutField(data.Field(0), c, &seven);
  EXPECT_EQ(data.CompareFields(b, c, data.Field(0), {}, false), 0);
}

TEST(TDataCompare, TextCaseAndOrdinalRules) {
  Comparer ansi(dtAStr, 10);
  ansi.Set("ABC");
  EXPECT_NE(ansi.Compare("abc", dtAStr), 0);
  EXPECT_EQ(ansi.Compare("abc", dtAStr, {Opt::coCaseInsensitive}), 0);
  EXPECT_GT(ansi.Compare("abc", dtAStr, {Opt::coOrdinalCompare}), 0);  // lower case after upper case by bytes
  EXPECT_LT(ansi.Compare("abc", dtAStr), 0);                           // linguistic: lower case first
  EXPECT_LT(ansi.Compare("ABB", dtAStr), 0);
  EXPECT_GT(ansi.Compare("ABCD", dtAStr), 0);

  Comparer wide(dtWStr, 10);
  // The two texts differ in the case of all three letters, the accented ones included, so folding
  // only ASCII would not make them equal.
  wide.Set(u"\u00c9t\u00e9");
  EXPECT_EQ(wide.Compare(u"\u00e9T\u00c9", dtWStr, {Opt::coCaseInsensitive}), 0);
  EXPECT_NE(wide.Compare(u"\u00e9T\u00c9", dtWStr), 0);
  EXPECT_EQ(wide.Compare(u"\u00c9t\u00e9", dtWStr, {Opt::coOrdinalCompare}), 0);

  Comparer heap(dtExtAStr, 10);
  heap.Set("abc");
  const char* text = "abd";
  EXPECT_GT(heap.Compare(&text, dtExtAStr), 0);  // a heap value is given by its reference
  EXPECT_LT(heap.Compare("abb", dtAStr), 0);
  Comparer wideHeap(dtExtWStr, 10);
  wideHeap.Set(u"abc");
  const char16_t* wtext = u"ABC";
  EXPECT_EQ(wideHeap.Compare(&wtext, dtExtWStr, {Opt::coCaseInsensitive}), 0);
  EXPECT_EQ(wideHeap.Compare("abc", dtAStr), 0);  // 8-bit value against UTF-16 field text
}

TEST(TDataCompare, PartialKeysAndPartialCompare) {
  struct Case {
    const char* Value;
    const char* Field;
    TCompareOptions Options;
    int Expected;  // sign
  };
  const TCompareOptions key{Opt::coPartialKey}, part{Opt::coPartialCompare};
  // With a partial key the value has to be the beginning of the field: "ab" matches "abc" but is
  // greater than "a". With partial compare it may occur anywhere, and not being found gives 1. An
  // empty value matches neither way against "abc", yet equals an empty field.
  const Case cases[] = {
      {"ab", "abc", key, 0},   {"ab", "a", key, 1},    {"", "abc", key, -1}, {"", "", key, 0},
      {"bc", "abc", part, 0},  {"BC", "abc", part, 1}, {"", "abc", part, 1}, {"abcd", "abc", part, 1},
  };
  for (const Case& c : cases) {
    Comparer ansi(dtAStr, 10);
    ansi.Set(c.Field);
    EXPECT_EQ(Sign(ansi.Compare(c.Value, dtAStr, c.Options)), c.Expected) << c.Value << " / " << c.Field;
  }
  Comparer ansi(dtAStr, 10);
  ansi.Set("abc");
  // The same text gave 1 in the table above. Adding the case option to the substring search turns
  // it into a match.
  EXPECT_EQ(ansi.Compare("BC", dtAStr, part.With(Opt::coCaseInsensitive)), 0);
  Comparer wide(dtWStr, 10);
  wide.Set(u"abc");
  EXPECT_EQ(wide.Compare(u"", dtWStr, key), 0);  // an empty UTF-16 key matches every field
  EXPECT_EQ(wide.Compare(u"ab", dtWStr, key), 0);
  // A key longer than the field cannot be its beginning, so it is greater.
  EXPECT_EQ(wide.Compare(u"abcd", dtWStr, key), 1);
  EXPECT_EQ(wide.Compare(u"B", dtWStr, part.With(Opt::coCaseInsensitive)), 0);
}

TEST(TDataCompare, BinaryRules) {
  const uint8_t b0203[] = {2, 3}, b010203[] = {1, 2, 3}, b02[] = {2};
  const TCompareOptions part{Opt::coPartialCompare}, key{Opt::coPartialKey};
  // Two bytes fit into three at offsets 0 and 1, and the match is at 1, where a search that stops
  // one step early would miss it.
  EXPECT_EQ(TData::CompareBinary(b0203, 2, b010203, 3, part), 0);  // found at the last position
  EXPECT_EQ(TData::CompareBinary(b0203, 2, b0203, 2, part), 0);
  EXPECT_EQ(TData::CompareBinary(b0203, 2, b02, 1, part), 1);
  EXPECT_EQ(TData::CompareBinary(b02, 1, b0203, 2, key), 0);
  EXPECT_EQ(TData::CompareBinary(b0203, 2, b02, 1, key), 1);
  EXPECT_EQ(TData::CompareBinary(b02, 1, b0203, 2, {}), -1);  // the longer run is greater
  // The first differing byte decides before the length does: 1 is less than 2, although the first
  // run is longer.
  EXPECT_EQ(TData::CompareBinary(b010203, 3, b0203, 2, {}), -1);
  const uint8_t high[] = {0x80};
  // 0x80 is 128 here. As a signed byte it would be -128 and sort before 2.
  EXPECT_EQ(TData::CompareBinary(high, 1, b02, 1, {}), 1);  // unsigned bytes

  Comparer var(dtVarBytes, 4);
  // The value starts with a two-byte count, low byte first, so this is a count of 3 and then the
  // bytes 1, 2, 3.
  const uint8_t stored[] = {3, 0, 1, 2, 3};
  var.Set(stored);
  const uint8_t shorter[] = {2, 0, 1, 2};
  EXPECT_EQ(var.Compare(shorter, dtVarBytes), -1);
  EXPECT_EQ(var.Compare(shorter, dtVarBytes, key), 0);
  Comparer fixed(dtBytes, 3);
  fixed.Set(b010203);
  // The count is not compared as data: the three bytes after it are matched with the three fixed
  // ones.
  EXPECT_EQ(fixed.Compare(stored, dtVarBytes), 0);  // counted value against fixed bytes
  EXPECT_EQ(fixed.Compare(b010203, dtBytes), 0);
}

TEST(TDataCompare, NumbersReadEachSideInItsOwnWidth) {
  Comparer i32(dtInt32);
  const int32_t seven = 7;
  i32.Set(&seven);
  const int32_t five = 5;
  EXPECT_EQ(i32.Compare(&five, dtInt32), -1);
  const int16_t minusOne = -1;
  EXPECT_EQ(i32.Compare(&minusOne, dtInt16), -1);
  // The low 32 bits of this value are zero, so cutting it to the width of the field would make it
  // less than 7.
  const int64_t big = int64_t(1) << 40;
  EXPECT_EQ(i32.Compare(&big, dtInt64), 1);
  // One byte belongs to the value, and the 0xFF behind it must not be read. Taken as a signed
  // 16-bit number the pair would be -248 and give -1.
  const uint8_t eight[2] = {8, 0xFF};
  EXPECT_EQ(i32.Compare(eight, dtUInt8), 1);
  // Must not be cut to an integer, as 7 would then equal the field.
  const double sevenAndAHalf = 7.5;
  EXPECT_EQ(i32.Compare(&sevenAndAHalf, dtFloat), 1);

  Comparer u64(dtUInt64);
  const uint64_t huge = UINT64_MAX;
  u64.Set(&huge);
  const int64_t minus = -1;
  EXPECT_EQ(u64.Compare(&minus, dtInt64), -1);  // not equal through a wrap
  EXPECT_EQ(u64.Compare(&huge, dtUInt64), 0);

  Comparer single(dtSingle);
  const float quarter = 0.25f;
  single.Set(&quarter);
  const double half = 0.5;
  EXPECT_EQ(single.Compare(&half, dtFloat), 1);

  Comparer bcd(dtBCD);
  const int64_t money = 12345;  // 1.2345
  bcd.Set(&money);
  // The native form counts ten-thousandths, so this is 1.2344, one step below the field.
  const int64_t less = 12344;
  EXPECT_EQ(bcd.Compare(&less, dtBCD), -1);
  // An integer counts whole units, so it is 1.0000 against 1.2345 and not one ten-thousandth.
  const int32_t one = 1;
  EXPECT_EQ(bcd.Compare(&one, dtInt32), -1);
}

TEST(TDataCompare, DecimalsInNumericOrder) {
  // The entries must stay in ascending order, because the expected result of a pair comes from
  // their indexes alone. The list has large exponents of both signs, and 1 next to a number that
  // differs from it in the twentieth decimal, which a double could not tell apart.
  const char* ascending[] = {"-1e30", "-12345.6789", "-1", "-0.5", "-0.25", "0", "0.0001", "0.25",
                             "0.5",   "1",           "1.00000000000000000001", "99999999999999999999", "1e40"};
  const size_t n = std::size(ascending);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      TBcd a, b;
      ASSERT_TRUE(TryTextToBcd(ascending[i], '.', a));
      ASSERT_TRUE(TryTextToBcd(ascending[j], '.', b));
      EXPECT_EQ(CompareBcdValues(a, b), i < j ? -1 : (i > j ? 1 : 0)) << ascending[i] << " " << ascending[j];
    }
  TBcd zero, negZero;
  ASSERT_TRUE(TryTextToBcd("0.00", '.', zero));
  negZero = zero;
  // Sets the sign bit on a zero, which must still equal the plain zero.
  negZero.SignSpecialPlaces |= TBcd::kNegative;
  EXPECT_EQ(CompareBcdValues(zero, negZero), 0);

  Comparer fmt(dtFMTBCD);
  TBcd quarter, half;
  ASSERT_TRUE(TryTextToBcd("0.25", '.', quarter));
  ASSERT_TRUE(TryTextToBcd("0.5", '.', half));
  fmt.Set(&quarter);
  EXPECT_EQ(fmt.Compare(&half, dtFMTBCD), 1);
  // The digits are 25 with a scale of 2, so 25 / 100. The two decimal formats must meet in the
  // same number.
  const SqlNumericStruct numeric{3, 2, 1, {25}};  // 0.25
  EXPECT_EQ(fmt.Compare(&numeric, dtODBCNumeric), 0);
}

TEST(TDataCompare, DatesTimeStampsAndTheirTolerance) {
  Comparer dt(dtDateTime);
  // The value is written in milliseconds: 739000 whole days and one second.
  const double msecs = 739000.0 * 86400000 + 1000;
  dt.Set(&msecs);
  // The record holds days, not the milliseconds that were written. Reading the stored double back
  // lets the offsets below start from exactly what the comparison sees.
  const double stored = LoadValue<double>(dt.Rec() + dt.Field().Offset);
  const double halfMsLater = stored + 0.5 / 86400000;
  // Half a millisecond is within the tolerance and counts as equal, while two milliseconds are
  // not.
  EXPECT_EQ(dt.Compare(&halfMsLater, dtDateTime), 0);
  const double twoMsLater = stored + 2.0 / 86400000;
  EXPECT_EQ(dt.Compare(&twoMsLater, dtDateTime), 1);
  EXPECT_EQ(dt.Compare(&halfMsLater, dtFloat), 0);  // a double against a date field compares as a date

  Comparer ts(dtSQLTimeStamp);
  const TSQLTimeStamp stamp{2024, 2, 29, 10, 0, 0, 500};
  ts.Set(&stamp);
  // The larger unit decides first: the last moment of 2023 is less although its later parts are
  // greater, and 1 March is greater than 29 February although its day is smaller.
  for (auto [other, expected] : {std::pair{TSQLTimeStamp{2024, 2, 29, 10, 0, 0, 499}, -1},
                                 std::pair{TSQLTimeStamp{2024, 2, 29, 10, 0, 0, 500}, 0},
                                 std::pair{TSQLTimeStamp{2023, 12, 31, 23, 59, 59, 999}, -1},
                                 std::pair{TSQLTimeStamp{2024, 3, 1, 0, 0, 0, 0}, 1}})
    EXPECT_EQ(ts.Compare(&other, dtSQLTimeStamp), expected);

  Comparer tso(dtSQLTimeStampOffset);
  const TSQLTimeStampOffset utcTen{2024, 2, 29, 10, 0, 0, 0, 0, 0};
  tso.Set(&utcTen);
  // The last two numbers are the offset in hours and minutes. 15:30 at +5:30 is 10:00 UTC, the
  // same instant as the field, and 10:00 at -1:00 is 11:00 UTC, so the next one is later.
  const TSQLTimeStampOffset sameInstant{2024, 2, 29, 15, 30, 0, 0, 5, 30};
  const TSQLTimeStampOffset laterInstant{2024, 2, 29, 10, 0, 0, 0, -1, 0};
  EXPECT_EQ(tso.Compare(&sameInstant, dtSQLTimeStampOffset), 0);
  EXPECT_EQ(tso.Compare(&laterInstant, dtSQLTimeStampOffset), 1);

  Comparer odbcDate(dtODBCDate);
  // Year, month and day take two bytes each, low byte first. 0x07E8 is 2024, so these are 29
  // February 2024, 1 March 2024 and 1 January of the year 1.
  const uint8_t d1[6] = {0xE8, 0x07, 2, 0, 29, 0}, d2[6] = {0xE8, 0x07, 3, 0, 1, 0}, d0[6] = {0x01, 0x00, 1, 0, 1, 0};
  odbcDate.Set(d1);
  EXPECT_EQ(odbcDate.Compare(d2, dtODBCDate), 1);
  EXPECT_EQ(odbcDate.Compare(d0, dtODBCDate), -1);
  EXPECT_EQ(odbcDate.Compare(d1, dtODBCDate), 0);
}

TEST(TDataCompare, BooleansGuidsAndVariants) {
  Comparer b(dtBool);
  // True has all 16 bits set. Read as a signed number it would be -1 and sort before false, but
  // false must come first.
  const uint16_t yes = 0xFFFF, no = 0;
  b.Set(&yes);
  EXPECT_EQ(b.Compare(&no, dtBool), -1);
  // A one-byte 1 equals the 0xFFFF of the field, so truth is compared and not the stored bits.
  const uint8_t bit = 1;
  EXPECT_EQ(b.Compare(&bit, dtODBCBit), 0);

  Comparer g(dtODBCGuid);
  TGuid field{0x80000000u, 1, 1, {9, 9, 9, 9, 9, 9, 9, 9}};
  g.Set(&field);
  TGuid smaller = field;
  // As signed numbers 0x80000000 would be the smaller one and the result would turn round. The
  // later 0xFF must not matter once the first part differs.
  smaller.D1 = 0x7FFFFFFF;
  smaller.D4[0] = 0xFF;
  EXPECT_EQ(g.Compare(&smaller, dtODBCGuid), -1);  // the first part is unsigned and decides
  TGuid lastBytes = field;
  lastBytes.D4[7] = 10;
  EXPECT_EQ(g.Compare(&lastBytes, dtODBCGuid), 1);

  Comparer guidText(dtGuid);
  guidText.Set("{0000000A-0000-0000-0000-000000000000}");
  EXPECT_EQ(guidText.Compare("{0000000a-0000-0000-0000-000000000000}", dtGuid), 0);  // without case

  TestData data({{u"V", dtVariant}});
  Record rec(data);
  struct Case {
    Variant Value, Field;
    int Expected;
  };
  // Numbers compare by value across types, so the largest unsigned number is above -1. Byte runs
  // compare byte by byte, then by length, and null comes before any bytes.
  const Case cases[] = {
      {Variant(int32_t(5)), Variant(7.5), -1},
      {Variant(uint64_t(UINT64_MAX)), Variant(int64_t(-1)), 1},
      {Variant(u"abc"), Variant(u"abd"), -1},
      {Variant::FromBytes(Bytes{1, 2}), Variant::FromBytes(Bytes{1, 2, 0}), -1},
      {Variant::FromBytes(Bytes{1, 3}), Variant::FromBytes(Bytes{1, 2}), 1},
      {Variant::FromBytes(Bytes{1}), Variant::Null(), 1},
      {Variant::Null(), Variant::FromBytes(Bytes{1}), -1},
      {Variant(true), Variant::FromDate(1.0), 1},  // different kinds, no text: the greater code
      {Variant(u"12"), Variant(int32_t(12)), 0},   // one is text: compared as text
  };
  for (const Case& c : cases) {
    data.PutField(data.Field(0), rec, &c.Field);
    // The field is set from a Variant, but the value to compare is passed as the address of a
    // pointer to an object that wraps one. That object has to live until the comparison is done.
    auto object = MakeShared<TVariantObject>(c.Value);
    void* handle = object.Get();
    EXPECT_EQ(Sign(data.CompareFieldValue(&handle, dtVariant, data.Field(0), rec, {}, false)), c.Expected)
        << Utf16ToUtf8(c.Value.AsString());
  }
}

TEST(TDataCompare, UnsupportedPairsRaiseInsteadOfAnsweringEqual) {
  struct Case {
    uint16_t FieldType;
    uint16_t ValueType;
  };
  const uint8_t zeros[64] = {};
  for (const Case& c : {Case{dtAStr, dtBool}, Case{dtInt32, dtVarBytes}, Case{dtInt32, dtDateTime},
                        Case{dtBool, dtSQLTimeStamp}, Case{dtInt32, dtODBCDate}, Case{dtWStr, dtVariant},
                        Case{dtInt32, dtODBCGuid}, Case{dtBytes, dtInt32}}) {
    // The field is left null on purpose of the setup: the pair of types must be refused even when
    // there is no field value to compare.
    Comparer cmp(c.FieldType, 4);
    EXPECT_THROW(cmp.Compare(zeros, c.ValueType), EConvertError) << c.ValueType << " vs " << c.FieldType;
  }
  // A field without a text form against a text value.
  Comparer boolField(dtBool);
  EXPECT_THROW(boolField.Compare("1", dtAStr), EConvertError);
  Comparer i(dtInt32);
  // The bare type code 99 raises another exception class than the pairs above.
  EXPECT_THROW(i.Compare(zeros, 99), EAssertionFailed);
}

TEST(TDataCompare, TextAgainstOtherFieldTypes) {
  Comparer i(dtInt32);
  const int32_t v = -42;
  i.Set(&v);
  EXPECT_EQ(i.Compare("-42", dtAStr), 0);
  // The number is turned into text, and "-4" is the beginning of "-42". Compared as numbers, the
  // two would not match.
  EXPECT_EQ(i.Compare(u"-4", dtWStr, {Opt::coPartialKey}), 0);
  Comparer f(dtFloat);
  const double d = 2.5;
  f.Set(&d);
  EXPECT_EQ(f.Compare("2.5", dtAStr), 0);
  Comparer bcd(dtFMTBCD);
  TBcd value;
  ASSERT_TRUE(TryTextToBcd("12.50", '.', value));
  bcd.Set(&value);
  // The field was set from "12.50", so its trailing zero must not appear in the text it is
  // compared as.
  EXPECT_EQ(bcd.Compare("12.5", dtAStr), 0);
  Comparer trimmed(dtAStr, 8);
  trimmed.Set("abc   ");
  EXPECT_NE(trimmed.Compare("abc", dtAStr), 0);
  // The option acts at comparison time: the value stored with trailing spaces is not set again,
  // yet now equals "abc".
  trimmed.Data().SetTrimVarChar(true);
  EXPECT_EQ(trimmed.Compare("abc", dtAStr), 0);
  EXPECT_EQ(trimmed.Compare("ab", dtAStr, {Opt::coPartialKey}), 0);
}

TEST(TDataCompare, LargeValuesCompareTheirWholeContent) {
  TestData data({{u"B", dtBlob}, {u"W", dtWideMemo}});
  Record rec(data);
  // The zero byte sits before the only difference, at the fourth byte, so a comparison that treats
  // the content as zero-terminated text would find both equal.
  const char withZero[] = {'a', 'b', 0, 'c'};
  data.GetBlob(data.Field(0), rec)->Write(0, 4, withZero);
  data.GetBlob(data.Field(1), rec)->SetAsWideString(u"wide text");
  auto blob = MakeShared<TBlob>(false);
  const char other[] = {'a', 'b', 0, 'd'};
  blob->Write(0, 4, other);
  void* handle = blob.Get();
  EXPECT_EQ(data.CompareFieldValue(&handle, dtBlob, data.Field(0), rec, {}, false), 1);  // past the zero byte
  blob->Write(0, 4, withZero);
  EXPECT_EQ(data.CompareFieldValue(&handle, dtBlob, data.Field(0), rec, {}, false), 0);
  auto wide = MakeShared<TBlob>(true);
  wide->SetAsWideString(u"WIDE TEXT");
  // Blob values are passed as the address of a pointer to the blob, while the plain text in the
  // last check is passed directly.
  void* wideHandle = wide.Get();
  EXPECT_EQ(data.CompareFieldValue(&wideHandle, dtWideMemo, data.Field(1), rec, {Opt::coCaseInsensitive}, false), 0);
  EXPECT_EQ(data.CompareFieldValue(u"wide", dtWStr, data.Field(1), rec, {Opt::coPartialKey}, false), 0);
}
