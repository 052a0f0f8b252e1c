/*
 * Checks how a record source lays out its buffer and how native values travel into it and back.
 * Most tests give TestData a list of field specs, which its constructor turns into fields through
 * InitFields, then work on a Record, one initialised buffer that frees its complex values when it
 * goes out of scope. Values enter through PutField or the blob calls and leave through GetField,
 * with one null byte per field behind the data. A Record keeps a reference to its source, so the
 * source is declared first and outlives it. The remaining tests cover field names, open and close,
 * bookmark order and the search for a zero in text.
 */
#include "core/RecordSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/KdDateUtils.h"
#include "core/KdNumeric.h"
#include "core/RecordBuffer.h"
#include "unit/core/RecordSourceFixture.h"

using namespace tarnell;
using tarnell::test::FieldSpec;
using tarnell::test::Record;
using tarnell::test::TestData;

// Text in place needs room for its terminator: 5 characters take 6 bytes, 3 UTF-16 units take 8,
// so the integer starts at 6 + 8 = 14 and the data ends at 18.
TEST(TDataLayout, TheBufferExampleOnX8664) {
  TestData data({{u"A", dtAStr, 5}, {u"B", dtWStr, 3}, {u"C", dtInt32}});
  EXPECT_EQ(data.Field(0).Offset, 0);
  EXPECT_EQ(data.Field(0).Size, 6);
  EXPECT_EQ(data.Field(1).Offset, 6);
  EXPECT_EQ(data.Field(1).Size, 8);
  EXPECT_EQ(data.Field(2).Offset, 14);
  EXPECT_EQ(data.DataSize(), 18);
  EXPECT_EQ(data.RecordSize(), 22);  // three null bytes at 18, 19, 20, then one to round up
  EXPECT_EQ(data.BlockMan().RecordSize, 22);
  {
    Record rec(data);
    // A null byte of 1 means null, and a new record starts with every field null.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rec[18 + i], 1);
  }

  // The same source is given new fields, so offsets and sizes must be worked out afresh. A now
  // ends at 5, and the pad byte moves B to 6, which leaves the total at 18 as before.
  data.SetSpecs({{u"A", dtAStr, 4}, {u"B", dtWStr, 3}, {u"C", dtInt32}});
  EXPECT_EQ(data.Field(0).Size, 5);
  EXPECT_EQ(data.Field(1).Offset, 6);  // one pad byte keeps the UTF-16 text even
  EXPECT_EQ(data.DataSize(), 18);

  // References are native pointers here: heap strings, large values and variants take 8 bytes.
  data.SetSpecs({{u"S", dtExtAStr}, {u"M", dtMemo}, {u"V", dtVariant}, {u"I", dtInt8}, {u"X", dtExtVarBytes}});
  // The declared lengths are 0 here and play no part, since the record holds just the reference.
  for (int i : {0, 1, 2, 4}) EXPECT_EQ(data.Field(i).Size, 8);
  EXPECT_EQ(data.Field(3).Size, 2);
  // Three references end at 24 and the small integer takes 2 more bytes, so this reference starts
  // at 26. It is not aligned to 8, and code that reads it must not assume that it is.
  EXPECT_EQ(data.Field(4).Offset, 26);
  EXPECT_EQ(data.DataSize(), 34);
  // 34 data bytes and 5 null bytes make 39, rounded up to an even 40.
  EXPECT_EQ(data.RecordSize(), 40);
  EXPECT_TRUE(data.HasBlobFields());
  EXPECT_TRUE(data.HasComplexFields());
}

// Length counts only for values held in place: dtBytes adds one byte to it, dtVarBytes adds two
// for its count, and dtWStr doubles it and adds a two-byte terminator. Types held by reference
// take 8 bytes whatever the length is, and so does the unknown type 99.
TEST(TDataLayout, SizesOfEveryStoredType) {
  struct Case {
    uint16_t Type;
    uint16_t Length;
    int32_t Size;
  };
  const Case cases[] = {{dtAStr, 10, 11},     {dtExtAStr, 10, 8},  {dtWStr, 10, 22},     {dtExtWStr, 0, 8},
                        {dtInt8, 0, 2},       {dtInt16, 0, 2},     {dtInt32, 0, 4},      {dtInt64, 0, 8},
                        {dtUInt8, 0, 2},      {dtUInt16, 0, 2},    {dtUInt32, 0, 4},     {dtUInt64, 0, 8},
                        {dtSingle, 0, 4},     {dtFloat, 0, 8},     {dtExtended, 0, 10},  {dtCurrency, 0, 8},
                        {dtBCD, 0, 8},        {dtFMTBCD, 0, 34},   {dtDate, 0, 8},       {dtTime, 0, 8},
                        {dtDateTime, 0, 8},   {dtSQLTimeStamp, 0, 16}, {dtSQLTimeStampOffset, 0, 20},
                        {dtBool, 0, 2},       {dtBytes, 4, 5},     {dtVarBytes, 4, 6},   {dtExtVarBytes, 4, 8},
                        {dtBlob, 0, 8},       {dtMemo, 0, 8},      {dtWideMemo, 0, 8},   {dtVariant, 0, 8},
                        {dtGuid, 0, 39},      {dtODBCDate, 0, 6},  {dtODBCTime, 0, 6},   {dtODBCNumeric, 0, 19},
                        {dtODBCDecimal, 0, 19}, {dtODBCGuid, 0, 16}, {dtODBCBit, 0, 1},  {99, 0, 8}};
  // Without specs the constructor skips InitFields. That is enough here, because the size follows
  // from the type and length passed in.
  TestData data;
  for (const Case& c : cases) EXPECT_EQ(data.GetBufferSize(c.Type, c.Length), c.Size) << c.Type;
}

namespace {

// A native value in the caller's form and the field it goes to.
struct NativeCase {
  uint16_t Type;
  uint16_t Length;
  // The complete buffer as PutField expects it, including a text's terminator or the leading
  // two-byte count of counted bytes.
  std::vector<uint8_t> Value;
};

// Takes the raw bytes of a value, so T must be trivially copyable; padding inside it is copied as
// well.
template <class T>
std::vector<uint8_t> Bytes_(const T& value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace

// Each value is put into a one-field record and must come back byte for byte, whatever form the
// record stores it in.
TEST(TDataNative, GetReturnsWhatPutStoredForEveryType) {
  TSQLTimeStamp stamp{2024, 2, 29, 13, 14, 15, 123456789};
  TSQLTimeStampOffset offset{2024, 2, 29, 13, 14, 15, 0, -5, -30};
  TBcd bcd;
  ASSERT_TRUE(TryTextToBcd("-1234.5678", '.', bcd));
  SqlNumericStruct numeric{10, 2, 0, {0x39, 0x30}};
  const long double extended = 1.5L;
  std::vector<uint8_t> extendedBytes(10);
  // On x86-64 the x87 value fills the first 10 bytes of a 16-byte long double. The other 6 are
  // padding with no defined content and must stay out of the comparison.
  std::memcpy(extendedBytes.data(), &extended, 10);
  // PutField gets a bare pointer and no length, so the text has to carry its own end.
  auto ansi = [](std::string_view text) {
    std::vector<uint8_t> bytes(text.size() + 1, 0);  // the text and its terminating zero
    std::copy(text.begin(), text.end(), bytes.begin());
    return bytes;
  };
  auto wide = [](WideStringView text) {
    std::vector<uint8_t> bytes(text.size() * 2 + 2, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
  };
  // One-byte integers travel as two bytes: FE FF is -2 with its sign extended, while FE 00 is 254.
  // Day 738945 is 2024-02-29, and 45296789 milliseconds are 12:34:56.789. In the ODBC date, E8 07
  // is 2024 with the low byte first.
  const std::vector<NativeCase> cases = {
      {dtAStr, 8, ansi("hello")},
      {dtExtAStr, 8, ansi("heap tx")},
      {dtWStr, 8, wide(u"h\u00e9llo")},
      {dtExtWStr, 20, wide(u"heap \u4e2d")},
      {dtInt8, 0, {0xFE, 0xFF}},
      {dtInt16, 0, Bytes_(int16_t(-12345))},
      {dtInt32, 0, Bytes_(int32_t(-123456789))},
      {dtInt64, 0, Bytes_(int64_t(-1234567890123))},
      {dtUInt8, 0, {0xFE, 0x00}},
      {dtUInt16, 0, Bytes_(uint16_t(65000))},
      {dtUInt32, 0, Bytes_(uint32_t(4000000000u))},
      {dtUInt64, 0, Bytes_(uint64_t(18000000000000000000u))},
      {dtSingle, 0, Bytes_(1.5f)},
      {dtFloat, 0, Bytes_(2.25)},
      {dtExtended, 0, extendedBytes},
      {dtCurrency, 0, Bytes_(3.75)},
      {dtBCD, 0, Bytes_(int64_t(123456789))},
      {dtFMTBCD, 0, Bytes_(bcd)},
      {dtDate, 0, Bytes_(int32_t(738945))},
      {dtTime, 0, Bytes_(int32_t(45296789))},
      {dtDateTime, 0, Bytes_(738945.0 * 86400000 + 45296789)},
      {dtSQLTimeStamp, 0, Bytes_(stamp)},
      {dtSQLTimeStampOffset, 0, Bytes_(offset)},
      {dtBool, 0, Bytes_(uint16_t(1))},
      {dtBytes, 3, {1, 2, 3}},
      {dtVarBytes, 5, {3, 0, 7, 8, 9, 0, 0}},
      {dtExtVarBytes, 5, {4, 0, 1, 0, 2, 0}},
      {dtGuid, 0, ansi("{01234567-89AB-CDEF-0123-456789ABCDEF}")},
      {dtODBCDate, 0, {0xE8, 0x07, 2, 0, 29, 0}},
      {dtODBCTime, 0, {13, 0, 14, 0, 15, 0}},
      {dtODBCNumeric, 0, Bytes_(numeric)},
      {dtODBCGuid, 0, std::vector<uint8_t>(16, 0xA5)},
      {dtODBCBit, 0, {1}},
  };
  for (const NativeCase& c : cases) {
    TestData data({{u"F", c.Type, c.Length}});
    const TFieldDesc& field = data.Field(0);
    Record rec(data);
    bool isBlank = false;
    EXPECT_TRUE(data.GetNull(field, rec));
    // PutField returns true when it had to cut the value, so false means that all of it was
    // stored.
    EXPECT_FALSE(data.PutField(field, rec, c.Value.data())) << c.Type;
    // The filler makes any byte that GetField leaves unwritten differ from the expected one.
    std::vector<uint8_t> out(c.Value.size() + 16, 0xCC);
    data.GetField(field, rec, out.data(), isBlank);
    EXPECT_FALSE(isBlank) << c.Type;
    out.resize(c.Value.size());
    // Nothing is promised about the bytes behind the counted ones, so only the count of 3 and its
    // bytes are compared.
    if (c.Type == dtVarBytes) out.resize(5);  // the count and the three bytes
    std::vector<uint8_t> expected = c.Value;
    if (c.Type == dtVarBytes) expected.resize(5);
    EXPECT_EQ(out, expected) << c.Type;
  }
}

// The caller counts days with 0001-01-01 as day 1, the record stores a double counted from
// 1899-12-30, and the two differ by 693594.
TEST(TDataNative, DatesTravelAsDayNumbersAndMilliseconds) {
  TestData data({{u"D", dtDate}, {u"T", dtTime}, {u"DT", dtDateTime}});
  Record rec(data);
  bool blank;
  int32_t day = 693594;
  data.PutField(data.Field(0), rec, &day);
  EXPECT_EQ(LoadValue<double>(rec + data.Field(0).Offset), 0.0);  // stored as days since 1899-12-30
  // The variable is reset so that a read which writes nothing would be noticed.
  day = 0;
  data.GetField(data.Field(0), rec, &day, blank);
  EXPECT_EQ(day, 693594);
  // Day 1 lies before the stored zero point, so it is held as a negative number and still has to
  // come back exactly.
  day = 1;
  data.PutField(data.Field(0), rec, &day);
  data.GetField(data.Field(0), rec, &day, blank);
  EXPECT_EQ(day, 1);
  // 43200000 of the 86400000 milliseconds in a day give the stored fraction 0.5.
  int32_t noon = 43200000;
  data.PutField(data.Field(1), rec, &noon);
  EXPECT_EQ(LoadValue<double>(rec + data.Field(1).Offset), 0.5);
  // A date-time is rounded to whole milliseconds when stored.
  double msecs = 693595.0 * 86400000 + 1234.4;
  data.PutField(data.Field(2), rec, &msecs);
  // The comparison is exact: 1234.4 must come back as 1234, and the stored form may not lose any
  // whole millisecond.
  data.GetField(data.Field(2), rec, &msecs, blank);
  EXPECT_EQ(msecs, 693595.0 * 86400000 + 1234);
}

TEST(TDataNative, FloatsFromTheApplicationAreRoundedToScale) {
  TestData data({{u"F", dtFloat, 0, 1}});
  Record rec(data);
  bool blank;
  struct Case {
    double Value;
    bool FromDatabase;
    double Stored;
  };
  // With scale 1, ties go away from zero, so 1.25 becomes 1.3 and -1.25 becomes -1.3, while a
  // value from the database stays as it came. At 2^51 neighbouring doubles lie 0.5 apart, too
  // coarse for one decimal, and the value is left alone.
  for (const Case& c : {Case{1.25, false, 1.3}, Case{-1.25, false, -1.3}, Case{1.25, true, 1.25},
                        Case{std::ldexp(1.0, 51) + 0.5, false, std::ldexp(1.0, 51) + 0.5}, Case{0.0, false, 0.0}}) {
    data.PutField(data.Field(0), rec, &c.Value, false, c.FromDatabase);
    double out;
    data.GetField(data.Field(0), rec, &out, blank);
    EXPECT_EQ(out, c.Stored) << c.Value;
  }
  // 2.125 is exact in binary and thus a true tie; rounding half to even would give 2.12. A scale
  // of 0 means no rounding rather than rounding to whole numbers, so 2.5 stays 2.5.
  EXPECT_EQ(TData::RoundToScale(2.125, 2), 2.13);
  EXPECT_EQ(TData::RoundToScale(-2.125, 2), -2.13);
  EXPECT_EQ(TData::RoundToScale(2.5, 0), 2.5);
  EXPECT_EQ(TData::RoundToScale(1e-30, 20), 0.0);
}

TEST(TDataNative, VarBytesAreCutToTheFieldLengthAndReportTruncation) {
  TestData data({{u"B", dtVarBytes, 4}, {u"N", dtInt32}});
  Record rec(data);
  int32_t guard = 0x5A5A5A5A;
  // This field starts at offset 6, right behind the two count bytes and four data bytes of the
  // first. Copying all ten source bytes would overwrite it.
  data.PutField(data.Field(1), rec, &guard);
  uint8_t source[12] = {10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The source announces 10 bytes for a field of 4; true reports the cut, and the stored count has
  // to drop to 4 as well.
  EXPECT_TRUE(data.PutField(data.Field(0), rec, source));
  uint8_t out[6];
  bool blank;
  data.GetField(data.Field(0), rec, out, blank);
  EXPECT_EQ(LoadCount(out), 4);
  EXPECT_EQ(std::vector<uint8_t>(out + 2, out + 6), (std::vector<uint8_t>{1, 2, 3, 4}));
  data.GetField(data.Field(1), rec, &guard, blank);
  EXPECT_EQ(guard, 0x5A5A5A5A);
  // Texts in place are cut the same way and say so.
  TestData text({{u"A", dtAStr, 3}, {u"W", dtWStr, 2}});
  Record rec2(text);
  EXPECT_TRUE(text.PutField(text.Field(0), rec2, "abcdef"));
  // Three characters fill the field exactly. The terminator has its own place, so this is no
  // truncation.
  EXPECT_FALSE(text.PutField(text.Field(0), rec2, "abc"));
  EXPECT_TRUE(text.PutField(text.Field(1), rec2, u"xyz"));
  char16_t wide[3];
  text.GetField(text.Field(1), rec2, wide, blank);
  EXPECT_EQ(WideString(wide), u"xy");
}

TEST(TDataNull, RecordsStartNullAndEmptyStringsMayBeNull) {
  TestData data({{u"S", dtExtAStr, 10}, {u"W", dtWStr, 5}, {u"I", dtInt32}});
  Record rec(data);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(data.GetNull(data.Field(i), rec));
  int32_t value = 7;
  data.PutField(data.Field(2), rec, &value);
  EXPECT_FALSE(data.GetNull(data.Field(2), rec));
  // A null data pointer makes the field null.
  data.PutField(data.Field(2), rec, nullptr);
  EXPECT_TRUE(data.GetNull(data.Field(2), rec));

  data.PutField(data.Field(0), rec, "");
  EXPECT_FALSE(data.GetNull(data.Field(0), rec));
  // With the option on, an empty text makes the field null, both for a heap string and for text
  // held in place; a later non-empty text clears the null flag again.
  data.SetEmptyStrToNull = true;
  data.PutField(data.Field(0), rec, "");
  EXPECT_TRUE(data.GetNull(data.Field(0), rec));
  data.PutField(data.Field(1), rec, u"");
  EXPECT_TRUE(data.GetNull(data.Field(1), rec));
  data.PutField(data.Field(0), rec, "x");
  EXPECT_FALSE(data.GetNull(data.Field(0), rec));
  char out[11] = "untouched";
  bool blank;
  data.PutField(data.Field(0), rec, nullptr);
  // For a null field GetField reports blank and leaves the caller's buffer as it was, so callers
  // must look at the flag before they use the buffer.
  data.GetField(data.Field(0), rec, out, blank);
  EXPECT_TRUE(blank);
  EXPECT_STREQ(out, "untouched");
}

TEST(TDataNull, LargeValuesWithDataAreNotNull) {
  TestData data({{u"M", dtWideMemo}});
  const TFieldDesc& memo = data.Field(0);
  Record rec(data);
  EXPECT_TRUE(data.GetNull(memo, rec));  // an empty blob with its flag set
  // Writing through the blob object goes past the record, so the null byte can disagree with the
  // content. The next line sets the byte by hand to force that state; FieldNo counts from 1, hence
  // the minus 1.
  data.GetBlob(memo, rec)->SetAsWideString(u"text");
  rec[data.DataSize() + memo.FieldNo - 1] = 1;
  // For a large value the content decides, not the null byte.
  EXPECT_FALSE(data.GetNull(memo, rec));
  EXPECT_EQ(rec[data.DataSize() + memo.FieldNo - 1], 0);  // the test clears the flag
  data.SetNull(memo, rec, true);  // and making it null empties the blob
  EXPECT_TRUE(data.GetBlob(memo, rec)->IsEmpty());
  EXPECT_TRUE(data.GetNull(memo, rec));
  bool blank;
  void* handle = nullptr;
  data.GetField(memo, rec, &handle, blank);
  EXPECT_TRUE(blank);
  EXPECT_EQ(handle, data.GetBlob(memo, rec));  // a null large value still hands out its object
  TestData ints({{u"I", dtInt32}});
  Record r2(ints);
  try {
    // Only large values have a blob object, so asking for one on an integer field throws.
    ints.GetBlob(ints.Field(0), r2);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), u"Field is not BLOB");
  }
}

TEST(TDataOwnership, HeapStringsAndVariantsAreFreedOnce) {
  TestData data({{u"A", dtExtAStr, 20}, {u"W", dtExtWStr, 20}, {u"B", dtExtVarBytes, 20}, {u"V", dtVariant}});
  Record rec(data);
  data.PutField(data.Field(0), rec, "first");
  data.PutField(data.Field(0), rec, "second");  // the first buffer goes back to the heap
  data.PutField(data.Field(1), rec, u"wide");
  const uint8_t bytes[] = {2, 0, 0xAB, 0xCD};
  data.PutField(data.Field(2), rec, bytes);
  const Variant value(int32_t(42));
  data.PutField(data.Field(3), rec, &value);

  // A byte copy shares every value; adding references makes the copy an owner.
  uint8_t* copy = data.AllocRecBuf();
  // The target comes straight from AllocRecBuf and holds no values yet, so overwriting it loses
  // nothing. Until references are added, both buffers point at values that only the first one
  // owns.
  std::memcpy(copy, rec.Get(), size_t(data.RecordSize()));
  data.AddRefComplexFields(copy, false);
  // The second holder raises the reference word by one above RefOwned.
  EXPECT_EQ(TStringHeap::ReferenceWord(LoadRef(copy + data.Field(0).Offset)), TStringHeap::RefOwned + 1);
  // This gives back only the copy's reference. The address remains in the buffer, so the copy's
  // complex values must not be freed a second time; FreeRecBuf then releases just the buffer.
  data.FreeComplexFields(copy, true);
  EXPECT_NE(LoadRef(copy + data.Field(0).Offset), nullptr);  // shared: the address stays
  TData::FreeRecBuf(copy);

  // A deep copy owns new heap buffers and an equal variant.
  Record deep(data);
  data.CopyComplexFields(rec, deep, false);
  EXPECT_NE(LoadRef(deep + data.Field(0).Offset), LoadRef(rec + data.Field(0).Offset));
  char text[21];
  bool blank;
  // The deep record starts with every field null. Its null bytes are taken over so that GetField
  // hands out the copied values and does not report blank.
  std::memcpy(deep + data.DataSize(), rec + data.DataSize(), size_t(data.NullIndicatorsSize()));
  data.GetField(data.Field(0), deep, text, blank);
  EXPECT_STREQ(text, "second");
  Variant out;
  data.GetField(data.Field(3), deep, &out, blank);
  EXPECT_EQ(out.AsInteger(), 42);
  // Two count bytes plus the field length of 20; the data starts at index 2, so index 3 is the
  // second byte, CD.
  uint8_t outBytes[22];
  data.GetField(data.Field(2), deep, outBytes, blank);
  EXPECT_EQ(LoadCount(outBytes), 2);
  EXPECT_EQ(outBytes[3], 0xCD);
}

TEST(TDataOwnership, ARecordOwnsOneReferenceToEachLargeValue) {
  TestData data({{u"B", dtBlob}});
  const TFieldDesc& field = data.Field(0);
  // The test keeps one reference of its own, so a count of 2 below means that the record holds
  // exactly one.
  Ref<TBlob> outside = MakeShared<TBlob>(false);
  {
    Record rec(data);
    TBlob* created = data.GetBlob(field, rec);
    EXPECT_TRUE(created->RollbackEnabled());
    data.SetBlob(field, rec, outside);  // the created blob is released, the record shares `outside`
    EXPECT_EQ(outside->RefCount(), 2);
    data.SetBlob(field, rec, outside);  // the same object again changes nothing
    EXPECT_EQ(outside->RefCount(), 2);
    void* handle = outside.Get();
    data.PutField(field, rec, &handle);  // putting the handle it holds changes nothing either
    EXPECT_EQ(outside->RefCount(), 2);
    // The record shares the object, so this write goes into the same blob that the test holds.
    data.WriteBlob(field, rec, 0, 3, "abc", false);
    EXPECT_FALSE(data.GetNull(field, rec));
    EXPECT_EQ(data.GetBlobSize(field, rec, false, false), 3);
  }
  // The end of the scope freed the record's complex values and gave back its reference; only the
  // test's own remains.
  EXPECT_EQ(outside->RefCount(), 1);
}

// The last flag of the blob calls names the caller's form, wide or 8-bit, and the blob converts
// when its own form differs.
TEST(TDataBlobs, ReadAndSizeInTheOtherForm) {
  TestData data({{u"M", dtMemo}, {u"W", dtWideMemo}});
  Record rec(data);
  // The 10 is in bytes of the caller's form, five UTF-16 units, which are stored as five single
  // bytes.
  data.WriteBlob(data.Field(0), rec, 0, 10, u"h\u00e9llo", true);  // UTF-16 into an 8-bit blob
  EXPECT_EQ(data.GetBlob(data.Field(0), rec)->AsAnsiString(), "h\xe9llo");
  EXPECT_EQ(data.GetBlobSize(data.Field(0), rec, false, true), 10);
  char16_t wide[8] = {};
  // Position and count are bytes of the wide form too: position 2 is the second character, and 4
  // bytes cover two characters.
  EXPECT_EQ(data.ReadBlob(data.Field(0), rec, 2, 4, wide, false, true), 4);
  EXPECT_EQ(WideString(wide, 2), u"\u00e9l");
  data.WriteBlob(data.Field(1), rec, 0, 4, "abcd", false);  // 8-bit into a UTF-16 blob
  EXPECT_EQ(data.GetBlob(data.Field(1), rec)->AsWideString(), u"abcd");
  char ansi[8] = {};
  // A count of 0 reads to the end, here the three characters after the first.
  EXPECT_EQ(data.ReadBlob(data.Field(1), rec, 1, 0, ansi, false, false), 3);
  EXPECT_STREQ(ansi, "bcd");
  // The new length is given in 8-bit form, two characters, but the result is the remaining size in
  // stored bytes, two UTF-16 units or 4. Cutting to 0 leaves the field null.
  EXPECT_EQ(data.TruncateBlob(data.Field(1), rec, 2, false), 4);
  EXPECT_EQ(data.GetBlob(data.Field(1), rec)->AsWideString(), u"ab");
  EXPECT_EQ(data.TruncateBlob(data.Field(1), rec, 0, false), 0);
  EXPECT_TRUE(data.GetNull(data.Field(1), rec));
}

TEST(TDataNative, TrimmingAndLineBreaks) {
  TestData data({{u"F", dtAStr, 6, 0, true}, {u"V", dtWStr, 6}});
  Record rec(data);
  bool blank;
  char out[7];
  data.PutField(data.Field(0), rec, "ab   ");
  data.GetField(data.Field(0), rec, out, blank);
  EXPECT_STREQ(out, "ab   ");
  // Trimming is applied on reading: the stored text is not put again, yet it now comes back
  // without its blanks.
  data.SetTrimFixedChar(true);
  data.GetField(data.Field(0), rec, out, blank);
  EXPECT_STREQ(out, "ab");
  data.PutField(data.Field(1), rec, u"x  ");
  char16_t wide[7];
  data.GetField(data.Field(1), rec, wide, blank);
  // The second field is not marked Fixed, so it keeps its blanks until the option for variable
  // text is set.
  EXPECT_EQ(WideString(wide), u"x  ");
  data.SetTrimVarChar(true);
  data.GetField(data.Field(1), rec, wide, blank);
  EXPECT_EQ(WideString(wide), u"x");

  class EolData : public TestData {
   public:
    using TestData::TestData;
    bool NeedConvertEOL() const override { return true; }
  };
  EolData eol({{u"A", dtAStr, 8}, {u"W", dtExtWStr, 8}});
  Record rec2(eol);
  // A lone line feed gains a carriage return, while an existing pair is not doubled. The result
  // has 7 characters and fits the 8 of the field.
  eol.PutField(eol.Field(0), rec2, "a\nb\r\nc");
  char converted[9];
  eol.GetField(eol.Field(0), rec2, converted, blank);
  EXPECT_STREQ(converted, "a\r\nb\r\nc");
  // The 8 characters grow to 9 with the added carriage return, so the last digit is lost.
  eol.PutField(eol.Field(1), rec2, u"\n1234567");
  char16_t wideConverted[9];
  eol.GetField(eol.Field(1), rec2, wideConverted, blank);
  EXPECT_EQ(WideString(wideConverted), u"\r\n123456");  // cut at the length
}

TEST(TDataFields, DuplicateAndEmptyNamesBecomeUnique) {
  struct Case {
    std::vector<WideString> In, Out;
  };
  // Names are compared without regard to case, and a suffix skips names that other columns hold,
  // even later ones: x clashes with X, X_1 is taken by the third column, so x becomes x_2. An
  // unnamed column gets an underscore and its index from 0.
  const Case cases[] = {
      {{u"X", u"X", u"X"}, {u"X", u"X_1", u"X_2"}},
      {{u"X", u"x", u"X_1"}, {u"X", u"x_2", u"X_1"}},
      {{u"", u"", u""}, {u"_0", u"_1", u"_2"}},
      {{u"A", u"B", u"A", u"B"}, {u"A", u"B", u"A_1", u"B_1"}},
      // An unnamed column in front does not rename the first of a run.
      {{u"", u"X", u"X"}, {u"_0", u"X", u"X_1"}},
      // Nor does a run of names that end in a number themselves.
      {{u"X_1", u"X_1"}, {u"X_1", u"X_1_1"}},
  };
  for (const Case& c : cases) {
    std::vector<FieldSpec> specs;
    for (const WideString& name : c.In) specs.push_back({name, dtInt32});
    // The constructor runs InitFields, and that is where the names are made unique; no further
    // call is needed.
    TestData data(specs);
    std::vector<WideString> names;
    for (const TFieldDesc* field : data.Fields()) names.push_back(field->Name);
    EXPECT_EQ(names, c.Out) << Utf16ToUtf8(c.In[0]) << "...";
    // What applications read stays the name the result gave.
    for (size_t i = 0; i < c.In.size(); ++i) {
      EXPECT_EQ(data.Field(int(i)).ActualName, c.In[i]);
      EXPECT_EQ(data.Field(int(i)).ResultName(), c.In[i]);
    }
  }
}

TEST(TDataLifecycle, CloseClearsDataEvenWhenCloseCoreFails) {
  TestData data({{u"S", dtExtAStr, 10}});
  data.Open();
  data.AppendRow([&](uint8_t* rec) { data.PutField(data.Field(0), rec, "row"); });
  EXPECT_EQ(data.RecordCount(), 1);
  // The fixture calls this from CloseCore, so Close fails midway. The exception must still reach
  // the caller, but only after the source is inactive and its rows are gone.
  data.OnCloseCore = [] { throw Exception("close failed"); };
  EXPECT_THROW(data.Close(), Exception);
  EXPECT_FALSE(data.Active());
  EXPECT_EQ(data.RecordCount(), 0);
  EXPECT_EQ(data.FirstItem(), nullptr);
}

TEST(TDataLifecycle, FieldsFollowPrepareAndAutoInit) {
  TestData data({{u"A", dtInt32}});
  int changes = 0;
  // The fields were already set up by the constructor, before this handler was attached, so the
  // count starts with no change seen.
  data.OnFieldsChanged = [&] { ++changes; };
  data.Prepare();
  data.Open();
  data.Close();
  EXPECT_EQ(data.Fields().Count(), 1);  // prepared: the fields stay
  data.UnPrepare();
  EXPECT_EQ(data.Fields().Count(), 0);
  EXPECT_EQ(changes, 1);
  data.InitFields();
  EXPECT_EQ(changes, 2);  // the clearing inside InitFields is not announced
  // With automatic setup off, closing keeps the fields even though the source is no longer
  // prepared.
  data.AutoInitFields = false;
  data.Close();
  EXPECT_EQ(data.Fields().Count(), 1);
}

TEST(TDataBookmarks, MissingBookmarksSortLast) {
  TestData data;
  TRecBookmark a, b;
  a.Order = 3;
  b.Order = 5;
  // The qualified call runs TData's own comparison even if a derived class overrides it. A missing
  // bookmark ranks behind a present one on either side, and two missing ones are equal.
  EXPECT_EQ(data.TData::CompareBookmarks(nullptr, &a), 1);
  EXPECT_EQ(data.TData::CompareBookmarks(&a, nullptr), -1);
  EXPECT_EQ(data.TData::CompareBookmarks(nullptr, nullptr), 0);
  EXPECT_EQ(data.TData::CompareBookmarks(&a, &b), -1);
  EXPECT_EQ(data.TData::CompareBookmarks(&b, &a), 1);
}

// A zero unit is found wherever it lies in text of any length, 8-bit and
// UTF-16; units whose bytes are zero only in part (0x0100, 0x0001) are no zero.
TEST(TDataText, HoldsZeroFindsAZeroUnitAnywhere) {
  for (const bool wide : {false, true}) {
    for (size_t units = 0; units <= 20; ++units) {
      // The buffer has one unit more than is searched, so a length of 0 still has valid memory and
      // must report no zero.
      std::vector<char16_t> text(units + 1, wide ? char16_t(0x0100) : u'a');
      std::string narrow(units + 1, 'a');
      const void* data = wide ? static_cast<const void*>(text.data()) : narrow.data();
      EXPECT_FALSE(TData::TextHoldsZero(data, units, wide)) << units << (wide ? " wide" : " narrow");
      for (size_t at = 0; at < units; ++at) {
        text[at] = 0;
        narrow[at] = 0;
        EXPECT_TRUE(TData::TextHoldsZero(data, units, wide)) << units << " at " << at << (wide ? " wide" : "");
        // The place is filled again with a non-zero unit, so each pass has exactly one zero. Wide
        // units before it are then 0x0001 and those after it 0x0100, which puts half-zero units of
        // both kinds around it.
        text[at] = wide ? char16_t(0x0001) : u'a';
        narrow[at] = 'a';
      }
    }
  }
}
